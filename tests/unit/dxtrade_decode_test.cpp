// Frame splitting, envelope dispatch and the per-type conversions.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dxtrade/decode.h"

namespace quorvane::dxtrade {
namespace {

// Feeds hand-written server frames to parse_atmosphere_frame and checks the typed messages that
// come out. Small builders wrap a JSON body in an envelope and a length-prefixed frame, and two
// unpacking helpers reduce the result to a single message and then to the expected variant type.
// The first tests cover how a frame is cut into messages, the next ones how each message type is
// converted and which fields are filled in, and the last one large or malformed input. A body that
// does not fit its type is mostly expected back as Unknown with its JSON intact.
constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// "len|json" for each message, joined by '|' as the server writes them.
std::string frame(const std::vector<std::string>& messages) {
    // The prefix is the size of the message in bytes, so frame({"{}", "{}"}) gives "2|{}|2|{}".
    // There is no trailing separator; tests that need one add it themselves.
    std::string out;
    for (const auto& m : messages) {
        if (!out.empty()) out += '|';
        out += std::to_string(m.size()) + "|" + m;
    }
    return out;
}

// The body and account are pasted in as raw JSON, so a text account must bring its own quotes:
// R"("ACC1")" is a string, while "1234" becomes a number and the default is a JSON null.
std::string envelope(const std::string& type, const std::string& body, const std::string& account = "null") {
    return R"({"type":")" + type + R"(","accountId":)" + account + R"(,"body":)" + body + "}";
}

// The one message a frame holding a single envelope decodes to.
DxTradeMessage only(const std::string& type, const std::string& body, const std::string& account = "null") {
    auto parsed = parse_atmosphere_frame(frame({envelope(type, body, account)}));
    // EXPECT rather than ASSERT, because a gtest ASSERT can only be used in a function returning
    // void. The placeholder below then keeps front() from being called on an empty vector.
    EXPECT_EQ(parsed.messages.size(), 1u) << type << " " << body;
    if (parsed.messages.empty()) return {msg::Unknown{"<none>", nullptr}};
    return std::move(parsed.messages.front());
}

// Moves the alternative T out of the message. On a mismatch it records the failure with the actual
// kind and returns an empty T, so std::get does not throw and the caller's remaining checks still
// run.
template <typename T>
T expect_kind(DxTradeMessage m) {
    EXPECT_TRUE(std::holds_alternative<T>(m.value)) << "got " << m.kind_name();
    if (!std::holds_alternative<T>(m.value)) return T{};
    return std::get<T>(std::move(m.value));
}

// For an Unknown message the kind name is the type text from the envelope, so unlisted types can
// be told apart in the expected lists.
std::vector<std::string> kinds(const ParsedFrame& parsed) {
    std::vector<std::string> out;
    for (const auto& m : parsed.messages) out.push_back(m.kind_name());
    return out;
}

// Both messages are 53 bytes long, so frame gives them the prefix "53|".
const std::string kSwitchA1 = R"({"type":"ACCOUNT_SWITCHED","body":{"accountId":"A1"}})";
const std::string kSwitchB2 = R"({"type":"ACCOUNT_SWITCHED","body":{"accountId":"B2"}})";

TEST(FrameSplitting, LengthPrefixedEnvelope) {
    const auto parsed = parse_atmosphere_frame(frame({kSwitchA1}));
    EXPECT_FALSE(parsed.tracking_id);
    ASSERT_EQ(parsed.messages.size(), 1u);
    EXPECT_EQ(expect_kind<msg::AccountSwitched>(parsed.messages[0]).account_id, "A1");
}

TEST(FrameSplitting, TrackingIdTakenOnceLaterIdsDropped) {
    // The frame is id, length, document, id and a trailing bar. The second id must neither replace
    // the first nor show up as a message.
    const std::string text = std::string(kId) + "|" + frame({kSwitchA1}) + "|" + kId + "|";
    const auto parsed = parse_atmosphere_frame(text);
    EXPECT_EQ(parsed.tracking_id, kId);
    EXPECT_EQ(kinds(parsed), std::vector<std::string>{"AccountSwitched"});
    // 35 or 37 characters, or a non-hex letter, is not an id.
    for (const std::string& piece : {std::string(kId).substr(1), std::string(kId) + "0",
                                    std::string("0f8fad5b-d9cb-469f-a165-70867728950g")}) {
        EXPECT_FALSE(parse_atmosphere_frame(piece + "|").tracking_id) << piece;
    }
}

TEST(FrameSplitting, DocumentsAfterLengthPrefixesKeepEveryMessage) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> account_ids;
    };
    // Cutting the text at each bar would break this message inside "A|1". It survives only when a
    // length prefix announces a whole JSON document.
    const std::string with_bar = R"({"type":"ACCOUNT_SWITCHED","body":{"accountId":"A|1"}})";
    // The prefix says that a document starts here, but its number is not used to find the end: 3
    // and 999 both work for 53-byte messages. The end comes from the JSON itself, which is why the
    // packed row "53|{...}53|{...}" needs no bar between its messages. In the rows that fall back
    // to the plain split, only the damaged piece is lost and the message after it still decodes.
    const Case cases[] = {
        {"packed without separator", std::to_string(kSwitchA1.size()) + "|" + kSwitchA1 +
                                         std::to_string(kSwitchB2.size()) + "|" + kSwitchB2, {"A1", "B2"}},
        {"bar inside a string", frame({with_bar, kSwitchB2}), {"A|1", "B2"}},
        {"trailing separator", frame({kSwitchA1}) + "|", {"A1"}},
        {"white space around the document", "5| " + kSwitchA1 + " \n|" + frame({kSwitchB2}), {"A1", "B2"}},
        {"declared length ignored", "3|" + kSwitchA1 + "|999|" + kSwitchB2, {"A1", "B2"}},
        {"unprefixed pieces split at bars", kSwitchA1 + "|" + kSwitchB2, {"A1", "B2"}},
        // What follows a document must be the end, a '|' or a length prefix;
        // otherwise the plain split applies and that piece is dropped.
        {"junk after document", "5|" + kSwitchA1 + "junk|" + frame({kSwitchB2}), {"B2"}},
        {"bar in an unprefixed message", with_bar + "|" + frame({kSwitchB2}), {"B2"}},
        {"broken document", "5|{\"type\":|" + frame({kSwitchB2}), {"B2"}},
        {"empty and digit pieces", "||12||" + frame({kSwitchA1}) + "||", {"A1"}},
        {"garbage pieces", "hello|[1,2]|\"x\"|" + frame({kSwitchA1}) + "|{nope", {"A1"}},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_atmosphere_frame(c.text);
        std::vector<std::string> ids;
        for (const auto& m : parsed.messages) {
            if (const auto* s = std::get_if<msg::AccountSwitched>(&m.value)) ids.push_back(s->account_id);
            else ids.push_back("<" + m.kind_name() + ">");
        }
        EXPECT_EQ(ids, c.account_ids) << c.name << ": " << c.text;
    }
}

TEST(FrameSplitting, EnvelopeRules) {
    // No type: dropped. Unlisted type: Unknown with the body. Array form accepted.
    const auto parsed = parse_atmosphere_frame(frame({R"({"body":{"accountId":"A1"}})",
                                                      R"({"type":"NEW_THING","body":{"x":[1,2]}})",
                                                      R"(["ACCOUNT_SWITCHED",null,{"accountId":"C3"}])",
                                                      R"({"type":"A","type":"B"})"}));
    // Four messages go in and two come out: the one without a type and the one that names its type
    // twice are both dropped. In the array form the body is the third element.
    ASSERT_EQ(kinds(parsed), (std::vector<std::string>{"NEW_THING", "AccountSwitched"}));
    const auto unknown = std::get<msg::Unknown>(parsed.messages[0].value);
    EXPECT_EQ(unknown.raw, Json::parse(R"({"x":[1,2]})"));
    EXPECT_EQ(std::get<msg::AccountSwitched>(parsed.messages[1].value).account_id, "C3");
}

// Unlike the types in the next test, a bad body here still gives an AccountSwitched, with an empty
// id. That holds for an id that is a number, a body that is an array and a null body.
TEST(Dispatch, AccountSwitchedNeverUnknown) {
    EXPECT_EQ(expect_kind<msg::AccountSwitched>(only("ACCOUNT_SWITCHED", R"({"accountId":5})")).account_id, "");
    EXPECT_EQ(expect_kind<msg::AccountSwitched>(only("ACCOUNT_SWITCHED", "[1]")).account_id, "");
    EXPECT_EQ(expect_kind<msg::AccountSwitched>(only("ACCOUNT_SWITCHED", "null")).account_id, "");
}

TEST(Dispatch, BodiesThatFailBecomeUnknownWithTheirBody) {
    struct Case {
        const char* type;
        const char* body;
    };
    // Each body is valid JSON that breaks one expectation of its type, such as a number given as
    // text or a required field left out. Some limits are narrow: 1.7e12 is a whole number but is
    // written as a floating-point one, so it fails as a date, and a null availableAccounts fails
    // although an ACCOUNTS body of {} is accepted.
    const Case cases[] = {
        {"ORDERS", R"({"orderId":1})"},
        {"ORDERS", R"([{"status":5}])"},
        {"POSITIONS", R"([{"quantity":"5"}])"},
        {"ACCOUNTS", R"({"availableAccounts":null})"},
        {"ACCOUNTS", R"({"availableAccounts":[{"accountCode":"no id"}]})"},
        {"ACCOUNT_METRICS", R"({"allMetrics":null})"},
        {"ACCOUNT_METRICS", R"({})"},
        {"QUOTE", R"([{"symbol":"AAPL","date":1.7e12}])"},
        {"TRADE", R"([{"symbol":"AAPL","volume":"10"}])"},
        {"SUMMARY", R"([{"symbol":"AAPL","dayHigh":"abc"}])"},
        {"SHORT_LOCATE_ORDER", R"([{"symbol":"AAPL"}])"},
        {"SHORT_LOCATE_UPDATE", R"({"symbol":"AAPL","rate":0.1})"},
        {"SHORT_LOCATE_QUOTE", R"({"id":7})"},
        {"SHORT_LOCATE_DESTINATIONS", R"({"destinationCodes":[1]})"},
        {"USER_SETTINGS", R"({"settings":{"a":"1","b":2}})"},
        {"CMEG_DEFAULT_BROKERAGE_ROUTING", R"({})"},
        {"LADDER", R"([{"bids":[]}])"},
        {"TIME_AND_SALE", R"([{"symbol":"AAPL","list":[{"time":1,"price":1}]}])"},
        {"MESSAGE", R"({"messageCategory":"TRADE_LOG"})"},
        {"INSTRUMENTS", R"([{"precision":1.5}])"},
    };
    for (const auto& c : cases) {
        const auto m = expect_kind<msg::Unknown>(only(c.type, c.body));
        EXPECT_EQ(m.msg_type, c.type) << c.body;
        EXPECT_EQ(m.raw, Json::parse(c.body)) << c.type;
    }
    // An absent body is null.
    const auto parsed = parse_atmosphere_frame(frame({R"({"type":"ORDERS"})"}));
    ASSERT_EQ(parsed.messages.size(), 1u);
    EXPECT_TRUE(std::get<msg::Unknown>(parsed.messages[0].value).raw.is_null());
}

TEST(Dispatch, OrderFillIns) {
    // The first two orders and the last leave fields out so that they must be derived. The third
    // gives each field directly along with a conflicting source, to show which of the two wins.
    const auto orders = expect_kind<msg::Orders>(only("ORDERS", R"([
        {"quantity":-100,"instruments":{"b":1,"B":2,"a":3},"timeInForce":"GTC","createdTime":1709649000000,
         "modifiedTime":1709649060999},
        {"quantity":0,"lastFillTime":1709649120000,"modifiedTime":1709649060000},
        {"account":"OWN","instrument":"X","side":"buy","tif":"DAY","timeInForce":"GTC","issueTime":"t0",
         "transactionTime":"t1","createdTime":1,"modifiedTime":2,"quantity":-1},
        {"instruments":{}}
    ])", R"("ACC1")"));
    EXPECT_EQ(orders.account_id, "ACC1");
    ASSERT_EQ(orders.orders.size(), 4u);
    const Order& a = orders.orders[0];
    EXPECT_EQ(a.account, "ACC1");
    EXPECT_EQ(a.instrument, "B");  // ascending byte order: upper case first
    // The side follows the sign of the quantity: -100 gives SELL, and 0 in the next order counts
    // as BUY. The last order has no quantity, so its side stays empty.
    EXPECT_EQ(a.side, "SELL");
    EXPECT_EQ(a.tif, "GTC");
    EXPECT_EQ(a.issue_time, "2024-03-05T14:30:00Z");
    // 1709649060999 is 14:31:00.999, so the milliseconds are cut off and not rounded up to
    // 14:31:01.
    EXPECT_EQ(a.transaction_time, "2024-03-05T14:31:00Z");
    const Order& b = orders.orders[1];
    EXPECT_EQ(b.side, "BUY");
    EXPECT_FALSE(b.tif);
    // This order has a modified time but no created time, and the one does not stand in for the
    // other.
    EXPECT_FALSE(b.issue_time);
    EXPECT_EQ(b.transaction_time, "2024-03-05T14:32:00Z");  // last fill wins over modified
    const Order& c = orders.orders[2];
    EXPECT_EQ(c.account, "OWN");
    EXPECT_EQ(c.instrument, "X");
    // The given side is kept as written, lower case included, even though the quantity of -1 would
    // have made it SELL.
    EXPECT_EQ(c.side, "buy");
    EXPECT_EQ(c.tif, "DAY");
    EXPECT_EQ(c.issue_time, "t0");
    EXPECT_EQ(c.transaction_time, "t1");
    const Order& d = orders.orders[3];
    EXPECT_FALSE(d.side);
    EXPECT_FALSE(d.instrument);

    // Numeric account ids become text; without an account id nothing is filled.
    EXPECT_EQ(expect_kind<msg::Orders>(only("ORDERS", "[{}]", "1234")).orders[0].account, "1234");
    EXPECT_FALSE(expect_kind<msg::Orders>(only("ORDERS", "[{}]")).orders[0].account);
}

TEST(Dispatch, SimpleBodies) {
    const auto metrics = expect_kind<msg::AccountMetrics>(only("ACCOUNT_METRICS", R"({"allMetrics":{"equity":5}})", "77"));
    EXPECT_EQ(metrics.account_id, "77");
    // The body holds the integer 5, which must also be accepted for a floating-point metric.
    EXPECT_EQ(metrics.metrics.equity, 5.0);

    const auto positions = expect_kind<msg::Positions>(only("POSITIONS", R"([{"symbol":"AAPL","quantity":3}])", R"("A")"));
    EXPECT_EQ(positions.account_id, "A");
    ASSERT_EQ(positions.positions.size(), 1u);
    EXPECT_EQ(positions.positions[0].symbol, "AAPL");

    EXPECT_EQ(expect_kind<msg::ShortLocateDestinations>(
                  only("SHORT_LOCATE_DESTINATIONS", R"({"destinationCodes":["LOC1","LOC2"]})"))
                  .destinations,
              (std::vector<std::string>{"LOC1", "LOC2"}));
    // A missing list is read as empty here, while the list holding a number in the failure table
    // above turns the message into Unknown.
    EXPECT_TRUE(expect_kind<msg::ShortLocateDestinations>(only("SHORT_LOCATE_DESTINATIONS", "{}")).destinations.empty());

    const auto routes = expect_kind<msg::DefaultRoutes>(
        only("CMEG_DEFAULT_BROKERAGE_ROUTING", R"({"defaultRoutes":{"ACC1":{"STOCK":"SMART"}}})"));
    EXPECT_EQ(routes.routes.at("ACC1").at("STOCK"), "SMART");

    const auto settings = expect_kind<msg::UserSettings>(only("USER_SETTINGS", R"({"settings":{"k":"v"}})"));
    EXPECT_EQ(settings.settings.at("k"), "v");

    const auto instruments = expect_kind<msg::Instruments>(only("INSTRUMENTS", R"([{"symbol":"AAPL","id":"1"}])"));
    ASSERT_EQ(instruments.instruments.size(), 1u);
    EXPECT_EQ(instruments.instruments[0].id, "1");

    const auto ladder = expect_kind<msg::Ladder>(only("LADDER", R"([{"orderBookSymbol":{"symbol":"AAPL",
        "modelFilter":"ORDER"},"bids":[{"price":1.5,"size":100,"marketMakerTOs":[{"exchangeCode":"ARCA"}]}]}])"));
    ASSERT_EQ(ladder.books.size(), 1u);
    EXPECT_EQ(ladder.books[0].bids[0].market_maker_tos[0].exchange_code, "ARCA");

    // Summaries carry no quotes even when valid.
    EXPECT_TRUE(expect_kind<msg::Summaries>(only("SUMMARY", R"([{"symbol":"AAPL","dayHigh":"NaN","dayLow":"12.5"}])"))
                    .quotes.empty());
}

TEST(Dispatch, QuoteAndTradeConversion) {
    const auto quotes = expect_kind<msg::Quotes>(only("QUOTE", R"([{"symbol":"AAPL","bid":1,"ask":2.5,
        "markPrice":2,"date":1714572187123},{"bid":9},{"symbol":"MSFT"}])"));
    // Three entries give two quotes. The one without a symbol is skipped without spoiling the
    // others, while MSFT is kept although it has no prices at all.
    ASSERT_EQ(quotes.quotes.size(), 2u);
    EXPECT_EQ(quotes.quotes[0], (PriceQuote{"AAPL", 1.0, 2.5, 2.0, 1714572187123, std::nullopt}));
    EXPECT_EQ(quotes.quotes[1], (PriceQuote{"MSFT", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}));

    const auto trades = expect_kind<msg::Trades>(only("TRADE", R"([{"symbol":"AAPL","last":3.5,"volume":1000,
        "quantity":5,"time":17,"lastDirection":1},{"last":1}])"));
    ASSERT_EQ(trades.quotes.size(), 1u);
    // The fourth field holds the last price for a trade and the mark price for a quote. The volume
    // of 1000 is the one stored, not the quantity of 5.
    EXPECT_EQ(trades.quotes[0], (PriceQuote{"AAPL", std::nullopt, std::nullopt, 3.5, 17, 1000}));
}

// The text is the current UTC time (this second or the one before).
bool looks_like_now(const std::string& text) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
    // The clock may tick between decoding and this check: a text made at 10.999 s reads as second
    // 10, while the check at 11.001 s computes 11. Accepting the second before as well covers
    // that.
    return text == epoch_ms_to_iso(secs * 1000) || text == epoch_ms_to_iso((secs - 1) * 1000);
}

TEST(Dispatch, LocateOrderConversion) {
    const auto orders = expect_kind<msg::ShortLocateOrders>(only("SHORT_LOCATE_ORDER", R"([
        {"orderId":-12,"symbol":"AAPL","provider":"LOC1","requestedQuantity":500,"state":"LOCATE_OFFER_RECEIVED",
         "createdTime":1709649000000,"offerQuantity":500,"offerPrice":0.02,"totalPrice":10,"expiresIn":0},
        {"orderId":13,"state":"LOCATE_FILLED","offerQuantity":0,"offerPrice":0.05,"expiresIn":1709649060000},
        {"orderId":14,"offerQuantity":1,"expiresIn":1709649060000,"state":"SOMETHING"}
    ])"));
    ASSERT_EQ(orders.requests.size(), 3u);
    const auto& a = orders.requests[0];
    // The numeric order id becomes text with its sign kept.
    EXPECT_EQ(a.id, "-12");
    EXPECT_EQ(a.symbol, "AAPL");
    EXPECT_EQ(a.destination, "LOC1");
    EXPECT_EQ(a.requested_quantity, 500);
    EXPECT_EQ(a.status, ShortLocateStatus::Quoted);
    EXPECT_EQ(a.created_at, "2024-03-05T14:30:00Z");
    ASSERT_TRUE(a.quote);
    // An expiresIn of 0 means no expiry, so the text is empty and not a date in 1970.
    EXPECT_EQ(*a.quote, (ShortLocateQuote{500, 0.02, 10.0, ""}));
    EXPECT_EQ(orders.requests[1].status, ShortLocateStatus::Accepted);
    EXPECT_FALSE(orders.requests[1].quote);  // no offered quantity, no quote
    // This order has no createdTime, so the time of decoding is used instead.
    EXPECT_TRUE(looks_like_now(orders.requests[1].created_at)) << orders.requests[1].created_at;
    EXPECT_EQ(orders.requests[2].status, ShortLocateStatus::Pending);
    // Despite its name, expiresIn is read as milliseconds since the epoch and not as a duration:
    // 1709649060000 gives 14:31:00Z.
    EXPECT_EQ(orders.requests[2].quote->expires_at, "2024-03-05T14:31:00Z");

    struct Case {
        const char* state;
        ShortLocateStatus status;
    };
    // States are compared with their case, so "expired" is not recognised and falls back to
    // Pending, as "SOMETHING" does above.
    for (const Case c : {Case{"PRICE_INQUIRED", ShortLocateStatus::Pending},
                         Case{"LOCATE_OFFER_ACCEPTED", ShortLocateStatus::Accepted},
                         Case{"REJECTED", ShortLocateStatus::Failed}, Case{"EXPIRED", ShortLocateStatus::Expired},
                         Case{"expired", ShortLocateStatus::Pending}}) {
        const auto m = expect_kind<msg::ShortLocateOrders>(
            only("SHORT_LOCATE_ORDER", std::string(R"([{"orderId":1,"state":")") + c.state + "\"}]"));
        EXPECT_EQ(m.requests.at(0).status, c.status) << c.state;
    }
}

TEST(Dispatch, LocateUpdateConversion) {
    const auto only_rate =
        expect_kind<msg::ShortLocateUpdate>(only("SHORT_LOCATE_UPDATE", R"({"requestId":"R1","symbol":"AAPL","rate":0.03})"))
            .request;
    // With no id in the body, requestId takes its place. When both are present, as in the next
    // body, id wins.
    EXPECT_EQ(only_rate.id, "R1");
    EXPECT_EQ(only_rate.destination, "");
    EXPECT_EQ(only_rate.requested_quantity, 0);
    EXPECT_EQ(only_rate.status, ShortLocateStatus::Pending);
    ASSERT_TRUE(only_rate.quote);
    // The rate alone is enough to create a quote. The quantity, total and expiry that the body
    // lacks become 0, 0.0 and an empty text.
    EXPECT_EQ(*only_rate.quote, (ShortLocateQuote{0, 0.03, 0.0, ""}));
    EXPECT_TRUE(looks_like_now(only_rate.created_at)) << only_rate.created_at;

    const auto full = expect_kind<msg::ShortLocateUpdate>(
                          only("SHORT_LOCATE_QUOTE", R"({"id":"I1","requestId":"R1","quantity":300,"rate":0.5,
                              "ratePerShare":0.02,"status":"OFFER","expirationTime":1709649060000,
                              "createdTime":1709649000000,"destination":"LOC1","message":"m"})"))
                          .request;
    EXPECT_EQ(full.id, "I1");
    EXPECT_EQ(full.requested_quantity, 300);
    EXPECT_EQ(full.status, ShortLocateStatus::Quoted);
    EXPECT_EQ(full.created_at, "2024-03-05T14:30:00Z");
    ASSERT_TRUE(full.quote);
    // ratePerShare (0.02) wins over rate (0.5). The body has no total, so it is computed as
    // quantity times price, about 6. Writing the same product here gives the same floating-point
    // rounding as the decoder's result.
    EXPECT_EQ(*full.quote, (ShortLocateQuote{300, 0.02, 300 * 0.02, "2024-03-05T14:31:00Z"}));

    const auto given = expect_kind<msg::ShortLocateUpdate>(
                           only("SHORT_LOCATE_STATUS", R"({"id":"I2","requestedQuantity":10,"quantity":99,
                               "availableQuantity":7,"totalCost":1.25,"expiresAt":"later","status":"DONE"})"))
                           .request;
    EXPECT_EQ(given.requested_quantity, 10);
    EXPECT_EQ(given.status, ShortLocateStatus::Pending);
    // The quote takes availableQuantity (7) over quantity (99), while the request above keeps
    // requestedQuantity (10). The given totalCost of 1.25 stands although the price is 0.0, and an
    // expiry that is already text is passed through unchanged.
    EXPECT_EQ(*given.quote, (ShortLocateQuote{7, 0.0, 1.25, "later"}));

    const auto no_quote =
        expect_kind<msg::ShortLocateUpdate>(only("SHORT_LOCATE_REQUEST", R"({"id":"I3","totalCost":5})")).request;
    // A total cost on its own does not create a quote.
    EXPECT_FALSE(no_quote.quote);

    struct Case {
        const char* status;
        ShortLocateStatus expected;
    };
    // Statuses are matched as whole words: REJECTED_BY_USER is Declined, while plain REJECTED is
    // Failed. Lower-case "quoted" is unknown and becomes Pending.
    for (const Case c : {Case{"PENDING", ShortLocateStatus::Pending}, Case{"PROCESSING", ShortLocateStatus::Pending},
                         Case{"AVAILABLE", ShortLocateStatus::Quoted}, Case{"CONFIRMED", ShortLocateStatus::Accepted},
                         Case{"REJECTED_BY_USER", ShortLocateStatus::Declined},
                         Case{"TIMEOUT", ShortLocateStatus::Expired}, Case{"ERROR", ShortLocateStatus::Failed},
                         Case{"REJECTED", ShortLocateStatus::Failed}, Case{"quoted", ShortLocateStatus::Pending}}) {
        const auto m = expect_kind<msg::ShortLocateUpdate>(
            only("SHORT_LOCATE_UPDATE", std::string(R"({"id":"X","status":")") + c.status + "\"}"));
        EXPECT_EQ(m.request.status, c.expected) << c.status;
    }
}

TEST(Dispatch, TradeLogRejections) {
    // Decoding a rejection also writes a line to stderr. The capture must be read before the
    // second one starts below, since gtest allows only one stderr capture at a time.
    testing::internal::CaptureStderr();
    // Only the first two of the seven elements count as rejections. The others have an empty
    // reason, a status other than REJECTED, another category, no parameters, or are not objects,
    // and they are skipped without failing the message.
    const auto m = expect_kind<msg::OrderRejectReasons>(only("MESSAGE", R"([
        {"messageCategory":"TRADE_LOG","parametersTO":{"orderStatus":"REJECTED","rejectReason":"No funds",
         "symbol":"AAPL","orderKey":"K1","orderCode":"C1"}},
        {"messageCategory":"TRADE_LOG","parametersTO":{"orderStatus":"REJECTED","rejectReason":"Halted",
         "orderKey":5,"orderCode":"C2"}},
        {"messageCategory":"TRADE_LOG","parametersTO":{"orderStatus":"REJECTED","rejectReason":"","symbol":"X"}},
        {"messageCategory":"TRADE_LOG","parametersTO":{"orderStatus":"FILLED","rejectReason":"r"}},
        {"messageCategory":"OTHER","parametersTO":{"orderStatus":"REJECTED","rejectReason":"r"}},
        {"messageCategory":"TRADE_LOG"},
        7
    ])"));
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(m.rejections.size(), 2u);
    // orderKey is preferred over orderCode, but only when it is text: the second rejection has the
    // number 5 as its key, so C2 is used.
    EXPECT_EQ(m.rejections[0].order_code, "K1");
    EXPECT_EQ(m.rejections[0].symbol, "AAPL");
    EXPECT_EQ(m.rejections[0].reason, "No funds");
    EXPECT_EQ(m.rejections[1].order_code, "C2");
    EXPECT_EQ(m.rejections[1].symbol, "");
    EXPECT_EQ(err,
              "[ws] ORDER REJECTED: symbol=AAPL reason=No funds\n"
              "[ws] ORDER REJECTED: symbol= reason=Halted\n");

    testing::internal::CaptureStderr();
    const auto none = only("MESSAGE", R"([{"messageCategory":"TRADE_LOG","parametersTO":{"orderStatus":"FILLED",
        "rejectReason":"r"}},{"messageCategory":"TRADE_LOG","parametersTO":{"orderStatus":"REJECTED"}}])");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // When no element qualifies, the message becomes Unknown instead of an empty list of
    // rejections, and nothing is printed.
    EXPECT_EQ(expect_kind<msg::Unknown>(none).msg_type, "MESSAGE");
}

TEST(Dispatch, KindNames) {
    EXPECT_EQ(only("ACCOUNTS", "{}").kind_name(), "Accounts");
    EXPECT_TRUE(only("ACCOUNTS", "{}").is_accounts());
    EXPECT_FALSE(only("ORDERS", "[]").is_accounts());
    EXPECT_EQ(only("ORDERS", "[]").kind_name(), "Orders");
    EXPECT_EQ(only("SHORT_LOCATE_ORDER", "[]").kind_name(), "ShortLocateOrders");
    EXPECT_EQ(only("TIME_AND_SALE", "[]").kind_name(), "TimeAndSale");
    // Type names are matched with their case, so "orders" is an unlisted type and its own text
    // comes back as the kind name.
    EXPECT_EQ(only("orders", "[]").kind_name(), "orders");
}

// Inputs that once broke the decoder or that stress its bounds; each must
// decode (to nothing in particular) without crashing or going quadratic.
TEST(FrameSplitting, HostileInputsDecodeQuietly) {
    // The long runs of brackets would exhaust the stack of a parser that recurses once per level.
    // The row with bytes that are not valid UTF-8 is followed by a sound message.
    std::vector<std::string> inputs = {
        std::string(10'000'000, '7'),
        "1|" + std::string(10'000'000, '1'),
        "1|[" + std::string(1'000'000, '1'),
        "5|" + std::string(200'000, '['),
        "5|" + std::string(200'000, '{'),
        std::string("5|\"\xff\xfe\"|") + frame({kSwitchA1}),
        "5|{\"type\":\"ORDERS\",\"body\":[" + std::string(100'000, ' ') + "]}",
    };
    std::string bars;
    // Each repeat offers a new length prefix after three bytes. Rescanning the rest of the input
    // from each of the 200,000 starts would mean tens of billions of byte reads.
    for (int i = 0; i < 200'000; ++i) bars += "1|\"";
    inputs.push_back(bars);
    std::string nested_prefixes;
    for (int i = 0; i < 100'000; ++i) nested_prefixes += "1|[\"a|";
    inputs.push_back(nested_prefixes);
    std::string dup = R"({"type":"X")";
    // Comparing each repeated key with all earlier ones would take about five billion comparisons.
    // Unlike a repeated type, a repeated "x" does not drop the message, as the last check shows.
    for (int i = 0; i < 100'000; ++i) dup += R"(,"x":1)";
    inputs.push_back("9|" + dup + "}");
    const auto start = std::chrono::steady_clock::now();
    for (const auto& input : inputs) {
        const auto parsed = parse_atmosphere_frame(input);
        EXPECT_LE(parsed.messages.size(), 2u);
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // The limit covers all inputs together and leaves room for slow machines. The inputs are built
    // before the clock starts, so only decoding and the size check are timed.
    EXPECT_LT(elapsed, std::chrono::seconds(20)) << "decoding is no longer linear in the input size";
    const auto last = parse_atmosphere_frame("9|" + dup + "}");
    ASSERT_EQ(last.messages.size(), 1u);
    EXPECT_EQ(last.messages[0].kind_name(), "X");
}

}  // namespace
}  // namespace quorvane::dxtrade
