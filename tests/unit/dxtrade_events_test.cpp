// Decoded messages to broker events, and apply_message on an AppState.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dxtrade/events.h"

namespace quorvane::dxtrade {
namespace {

// Wraps the JSON in the length-prefixed form parse_atmosphere_frame reads. size() counts bytes, so
// {"type":"WHATEVER"} is sent as 19| followed by the text. No closing bar follows the single piece
// here, while the multi-piece frame in FirstFramesBuildTheState puts one after each piece.
std::vector<DxTradeMessage> decode(const std::string& envelope_json) {
    return parse_atmosphere_frame(std::to_string(envelope_json.size()) + "|" + envelope_json).messages;
}

// Takes one envelope from text to broker events. It uses EXPECT rather than ASSERT because the
// fatal gtest macros need a function returning void; the early return then keeps front() from
// running on an empty vector, and the caller's own size check fails as well.
std::vector<BrokerEvent> events_of(const std::string& envelope_json) {
    auto messages = decode(envelope_json);
    EXPECT_EQ(messages.size(), 1u) << envelope_json;
    if (messages.empty()) return {};
    return into_broker_events(std::move(messages.front()));
}

TEST(BrokerEvents, AccountsNormalised) {
    // The first available account has a numeric id and the second a string id. Both must come out
    // as strings, so 1234 is compared with "1234" below.
    const auto events = events_of(R"({"type":"ACCOUNTS","body":{"currentAccount":{"id":"5678","paperMoney":true},
        "availableAccounts":[{"id":1234,"accountCode":"C1","cashType":"MARGIN","tradeAssetTypes":["STOCK"],
        "currency":"USD","paperMoney":false},{"id":"5678","paperMoney":true}]}})");
    ASSERT_EQ(events.size(), 1u);
    // std::get throws when the variant holds another alternative, so an event of the wrong type
    // fails the test here instead of being misread.
    const auto& accounts = std::get<ev::Accounts>(events[0]);
    ASSERT_EQ(accounts.accounts.size(), 2u);
    EXPECT_EQ(accounts.accounts[0],
              (Account{"1234", "C1", "MARGIN", std::vector<std::string>{"STOCK"}, "USD", false}));
    EXPECT_EQ(accounts.accounts[1].id, "5678");
    ASSERT_TRUE(accounts.current);
    EXPECT_EQ(accounts.current->id, "5678");
    EXPECT_EQ(accounts.current->paper, true);

    // An empty body still produces one event, with no current account and an empty list. Contrast
    // a QUOTE with an empty list, which produces no event at all.
    const auto no_current = events_of(R"({"type":"ACCOUNTS","body":{}})");
    ASSERT_EQ(no_current.size(), 1u);
    EXPECT_FALSE(std::get<ev::Accounts>(no_current[0]).current);
    EXPECT_TRUE(std::get<ev::Accounts>(no_current[0]).accounts.empty());
}

TEST(BrokerEvents, LadderKeepsOnlyOrderBooks) {
    // Both entries are for AAPL and differ in modelFilter. Only the ORDER entry may become a
    // MarketDepth event, so the one-level QUOTE book must neither add a second event nor mix its
    // bid of 1 into the depth.
    const auto events = events_of(R"({"type":"LADDER","body":[
        {"orderBookSymbol":{"symbol":"AAPL","modelFilter":"ORDER"},
         "bids":[{"price":187.5,"size":300,"marketMakerTOs":[{"exchangeCode":"ARCA","size":100},{"exchangeCode":"NSDQ"}]},
                 {"price":187.4,"size":5}],
         "asks":[{"price":187.6,"size":200}]},
        {"orderBookSymbol":{"symbol":"AAPL","modelFilter":"QUOTE"},"bids":[{"price":1,"size":1}]}]})");
    ASSERT_EQ(events.size(), 1u);
    const auto& depth = std::get<ev::MarketDepth>(events[0]);
    EXPECT_EQ(depth.symbol, "AAPL");
    ASSERT_EQ(depth.bids.size(), 2u);
    EXPECT_EQ(depth.bids[0].price, 187.5);
    EXPECT_EQ(depth.bids[0].size, 300);
    ASSERT_EQ(depth.bids[0].participants.size(), 2u);
    EXPECT_EQ(depth.bids[0].participants[0].exchange_code, "ARCA");
    EXPECT_EQ(depth.bids[0].participants[0].size, 100);
    // The NSDQ participant has no size in the JSON; it is kept with size 0 rather than dropped.
    EXPECT_EQ(depth.bids[0].participants[1].size, 0);
    EXPECT_EQ(depth.bids[1].price, 187.4);
    ASSERT_EQ(depth.asks.size(), 1u);
    EXPECT_EQ(depth.asks[0].size, 200);
}

TEST(BrokerEvents, TimeAndSaleOnePerPrintInOrder) {
    // Events follow the order of the symbols and, within a symbol, the order of its list: two for
    // AAPL, three for MSFT and none for EMPTY, which has no list, giving five.
    const auto events = events_of(R"({"type":"TIME_AND_SALE","body":[
        {"symbol":"AAPL","list":[{"time":1,"exchangeCode":"ARCA","price":1.5,"size":100,"type":"T"},
                                 {"time":2,"price":1.6,"size":50.5}]},
        {"symbol":"MSFT","list":[{"time":3,"price":3,"size":1},{"time":4,"price":4,"size":1},
                                 {"time":5,"price":5,"size":1}]},
        {"symbol":"EMPTY"}]})");
    ASSERT_EQ(events.size(), 5u);
    std::vector<std::string> order;
    for (const auto& e : events) {
        const auto& t = std::get<ev::TimeAndSale>(e);
        order.push_back(t.symbol + "@" + std::to_string(t.time));
    }
    EXPECT_EQ(order, (std::vector<std::string>{"AAPL@1", "AAPL@2", "MSFT@3", "MSFT@4", "MSFT@5"}));
    const auto& first = std::get<ev::TimeAndSale>(events[0]);
    EXPECT_EQ(first.exchange_code, "ARCA");
    EXPECT_EQ(first.price, 1.5);
    EXPECT_EQ(first.size, 100.0);
    // The second AAPL print leaves out exchangeCode, which reads as an empty string. Its size of
    // 50.5 shows that fractional sizes survive.
    EXPECT_EQ(std::get<ev::TimeAndSale>(events[1]).exchange_code, "");
    EXPECT_EQ(std::get<ev::TimeAndSale>(events[1]).size, 50.5);
}

TEST(BrokerEvents, OneEventPerListEntryWhereTheTableSaysSo) {
    struct Case {
        std::string envelope;
        // The numbers are positions of the alternatives inside the BrokerEvent variant, so adding
        // or moving an alternative there means renumbering this table.
        std::vector<std::size_t> variants;  // BrokerEvent discriminants in order
    };
    // QUOTE gives one event per entry and none for an empty list, whereas INSTRUMENTS gives a
    // single event for its two entries, and ORDERS gives one even for an empty list. QUOTE and
    // TRADE share alternative 6.
    const Case cases[] = {
        {R"({"type":"QUOTE","body":[{"symbol":"A","bid":1},{"symbol":"B"}]})", {6, 6}},
        {R"({"type":"TRADE","body":[{"symbol":"A","last":1}]})", {6}},
        {R"({"type":"QUOTE","body":[]})", {}},
        {R"({"type":"SUMMARY","body":[{"symbol":"A","dayHigh":1}]})", {}},
        {R"({"type":"SHORT_LOCATE_ORDER","body":[{"orderId":1},{"orderId":2},{"orderId":3}]})", {8, 8, 8}},
        {R"({"type":"SHORT_LOCATE_UPDATE","body":{"id":"1"}})", {8}},
        {R"({"type":"SHORT_LOCATE_DESTINATIONS","body":{"destinationCodes":["L"]}})", {7}},
        {R"({"type":"ORDERS","accountId":"A","body":[]})", {3}},
        {R"({"type":"POSITIONS","accountId":"A","body":[{}]})", {4}},
        {R"({"type":"INSTRUMENTS","body":[{},{}]})", {5}},
        {R"({"type":"ACCOUNT_SWITCHED","body":{"accountId":"A"}})", {1}},
        {R"({"type":"ACCOUNT_METRICS","accountId":"A","body":{"allMetrics":{}}})", {2}},
        {R"({"type":"CMEG_DEFAULT_BROKERAGE_ROUTING","body":{"defaultRoutes":{}}})", {12}},
        {R"({"type":"USER_SETTINGS","body":{"settings":{}}})", {13}},
        {R"({"type":"MESSAGE","body":[{"messageCategory":"TRADE_LOG","parametersTO":{"orderStatus":"REJECTED",
            "rejectReason":"r1","orderCode":"C1"}},{"messageCategory":"TRADE_LOG","parametersTO":{
            "orderStatus":"REJECTED","rejectReason":"r2"}}]})", {9, 9}},
        {R"({"type":"SOMETHING_ELSE","body":[1,2,3]})", {}},
    };
    testing::internal::CaptureStderr();  // the MESSAGE case announces its rejections
    for (const auto& c : cases) {
        std::vector<std::size_t> variants;
        for (const auto& e : events_of(c.envelope)) variants.push_back(e.index());
        EXPECT_EQ(variants, c.variants) << c.envelope;
    }
    testing::internal::GetCapturedStderr();
}

TEST(BrokerEvents, PayloadsCarriedThrough) {
    const auto metrics = events_of(R"({"type":"ACCOUNT_METRICS","accountId":1234,"body":{"allMetrics":{"equity":9}}})");
    // at(0) throws if no event came back, where operator[] would be undefined. The numeric
    // accountId 1234 is expected as text.
    EXPECT_EQ(std::get<ev::AccountMetrics>(metrics.at(0)).account_id, "1234");
    EXPECT_EQ(std::get<ev::AccountMetrics>(metrics.at(0)).metrics.equity, 9.0);

    const auto quote = events_of(R"({"type":"QUOTE","body":[{"symbol":"A","bid":1,"ask":2,"markPrice":1.5,"date":7}]})");
    // The whole struct is compared, so the last field, absent from this envelope, must stay
    // nullopt instead of becoming zero.
    EXPECT_EQ(std::get<ev::PriceUpdate>(quote.at(0)).quote, (PriceQuote{"A", 1.0, 2.0, 1.5, 7, std::nullopt}));

    testing::internal::CaptureStderr();
    const auto rejection = events_of(R"({"type":"MESSAGE","body":[{"messageCategory":"TRADE_LOG","parametersTO":{
        "orderStatus":"REJECTED","rejectReason":"No funds","symbol":"AAPL","orderCode":"C1"}}]})");
    testing::internal::GetCapturedStderr();
    const auto& r = std::get<ev::OrderRejection>(rejection.at(0));
    EXPECT_EQ(r.order_code, "C1");
    EXPECT_EQ(r.symbol, "AAPL");
    EXPECT_EQ(r.reason, "No funds");
}

TEST(ApplyMessage, FirstFramesBuildTheState) {
    AppState state;
    // Unlike decode, each piece ends in a bar so that several can be joined in one frame.
    // {"type":"NOPE","body":1} becomes 24|{"type":"NOPE","body":1}| here.
    const auto piece = [](const std::string& json) { return std::to_string(json.size()) + "|" + json + "|"; };
    // The order of the pieces matters: ORDERS for ACC1 precedes the ACCOUNTS message that makes
    // ACC1 current, so the order must be held back and released later. The leading id takes up a
    // field of its own and is not counted as a message.
    const std::string frame =
        std::string("0f8fad5b-d9cb-469f-a165-70867728950e|") +
        piece(R"({"type":"ORDERS","accountId":"ACC1","body":[{"orderId":1,"quantity":-5}]})") +
        piece(R"({"type":"ACCOUNTS","body":{"currentAccount":{"id":"ACC1"},"availableAccounts":[{"id":"ACC1"},{"id":2}]}})") +
        piece(R"({"type":"ACCOUNT_METRICS","accountId":"ACC1","body":{"allMetrics":{"equity":1000}}})") +
        piece(R"({"type":"SUMMARY","body":[{"symbol":"A"}]})") + piece(R"({"type":"NOPE","body":1})");
    auto parsed = parse_atmosphere_frame(frame);
    ASSERT_EQ(parsed.messages.size(), 5u);
    // Messages are applied in frame order and moved from, so parsed.messages must not be read
    // after this loop.
    for (auto& m : parsed.messages) apply_message(state, std::move(m));
    ASSERT_TRUE(state.current_account);
    EXPECT_EQ(state.current_account->id, "ACC1");
    ASSERT_EQ(state.accounts.size(), 2u);
    EXPECT_EQ(state.accounts[1].id, "2");
    ASSERT_EQ(state.orders.size(), 1u);  // buffered before the account was current
    EXPECT_EQ(state.orders[0].order_id, "1");
    // The body gives no side; it follows from the sign of the quantity, and -5 means SELL.
    EXPECT_EQ(state.orders[0].side, "SELL");
    EXPECT_EQ(state.orders[0].account, "ACC1");
    ASSERT_TRUE(state.metrics);
    EXPECT_EQ(state.metrics->equity, 1000.0);
    EXPECT_TRUE(state.quotes.empty());
}

TEST(ApplyMessage, UnknownAndSummariesLeaveTheStateUnchanged) {
    AppState state;
    state.connection_status = "Connected";
    state.user_settings["k"] = "v";
    const auto before_settings = state.user_settings;
    // The three cases are a summary, an ORDERS body that is an object instead of a list, and an
    // unknown type with no body.
    for (const char* envelope : {R"({"type":"SUMMARY","body":[{"symbol":"A","dayHigh":2}]})",
                                 R"({"type":"ORDERS","body":{"not":"a list"}})", R"({"type":"WHATEVER"})"}) {
        auto messages = decode(envelope);
        // Each envelope must still decode to one message, which shows that the state stays
        // untouched because of apply_message and not because nothing arrived.
        ASSERT_EQ(messages.size(), 1u);
        apply_message(state, std::move(messages.front()));
    }
    EXPECT_EQ(state.user_settings, before_settings);
    EXPECT_TRUE(state.orders.empty());
    EXPECT_TRUE(state.quotes.empty());
    EXPECT_TRUE(state.pending_orders.empty());
    EXPECT_FALSE(state.current_account);
}

}  // namespace
}  // namespace quorvane::dxtrade
