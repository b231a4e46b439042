// The DXtrade handle's REST operations against the simulator's scripted
// answers: what is sent, and how each answer is judged.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "dxtrade/handle.h"
#include "dxtrade_sim_process.h"
#include "place_text.h"
#include "quorvane/debug.h"

namespace quorvane::dxtrade {
namespace {

using quorvane::test_support::place_text;
using quorvane::test_support::SimProcess;
using Json = nlohmann::json;

// Binds to port 0 so that the kernel picks a free port, reads the number back while the socket is
// open, then closes it. Nothing listens there afterwards, so a request to this base URL fails at
// the connection and never gets a status.
std::string unreachable_url() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(s);
    return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

// The "[order]" lines of a captured stderr (the wire log goes there too).
std::string order_lines(const std::string& captured) {
    // getline strips the line break and the loop puts one back, so the kept lines can be compared
    // as one string. A last line without a break gains one.
    std::istringstream in(captured);
    std::string out;
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("[order]")) out += line + "\n";
    return out;
}

// base_ is kept apart from sim_->url: start() sets it to the simulator, and a test can then point
// it at an unreachable address before building another handle. SetUp directs the log to a file
// before the test body runs, so log_text() covers the whole test. sim_ is null until start() has
// been called.
class Ops : public ::testing::Test {
protected:
    void start(const std::string& scenario) {
        sim_ = SimProcess::start(scenario);
        ASSERT_TRUE(sim_) << "simulator did not start";
        base_ = sim_->url;
    }
    // Each handle gets its own client, jar and account slot, so nothing carries over from one
    // handle to the next within a test. Passing std::nullopt as the account builds a handle with
    // no current account.
    std::shared_ptr<DxTradeHandle> handle(std::optional<std::string> account = "D1001",
                                          std::optional<std::string> route = std::nullopt) {
        DxTradeHandle::Fields f;
        f.base_url = base_;
        f.csrf_token = "csrf-1";
        f.tracking_id = "trk-9";
        f.default_stock_route = std::move(route);
        f.http = std::make_shared<HttpClient>();
        f.cookies = std::make_shared<SharedJar>();
        f.account_id = std::make_shared<SharedAccount>();
        f.account_id->id = std::move(account);
        return std::make_shared<DxTradeHandle>(std::move(f));
    }
    Json requests() { return sim_->http_requests(); }
    // Reads the file from the beginning each time, so text from earlier handles in the same test
    // is included.
    std::string log_text() {
        std::ifstream in(log_path_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    void SetUp() override {
        log_path_ = std::filesystem::temp_directory_path() / ("dxtrade-ops-" + std::to_string(::getpid()));
        // Tests in one process share this path, so whatever an earlier run left behind is removed
        // before the log opens it.
        std::filesystem::remove(log_path_);
        set_log_file(log_path_.string());
    }
    // GoogleTest runs this even after a failed ASSERT in the test body, so the next test does not
    // inherit the log file.
    void TearDown() override {
        set_log_file(std::nullopt);
        std::filesystem::remove(log_path_);
    }

    std::unique_ptr<SimProcess> sim_;
    std::string base_;
    std::filesystem::path log_path_;
};

TEST_F(Ops, PlaceOrderPostsPrecheckThenTheSamePayload) {
    start("demo");
    ::testing::internal::CaptureStderr();
    // The side is given in lower case and the quantity as a positive 100. The payload below
    // carries "SELL" and -100, so the sign is derived from the side.
    auto reply = place_text(*handle("D1001", "SMART"), "AAPL", "sell", 100, "LIMIT", 150.0, std::nullopt, "DAY",
                            std::nullopt, "7");
    const std::string err = order_lines(::testing::internal::GetCapturedStderr());
    ASSERT_TRUE(reply.has_value()) << reply.error().message();
    EXPECT_EQ(*reply, R"({"orderId": 5001})");

    const Json sent = requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["path"], "/api/prospectiveMetrics/orders/single");
    EXPECT_EQ(sent[1]["path"], "/api/orders/single");
    // Equal bodies include an equal requestId, whose digits vary between orders, so the payload
    // has to be built once and sent twice.
    EXPECT_EQ(sent[0]["body"], sent[1]["body"]);
    const std::string payload = sent[1]["body"];
    // A pattern is needed only for the four digits in requestId, the first of which is never zero;
    // the rest is spelled out literally. Since regex_match must cover the whole payload, an extra
    // or reordered key fails the test.
    const std::regex shape(
        R"(\{"accountId":"D1001","additionalParameters":\{"DXBRO_ROUTING":"SMART"\},"legs":\[\{"instrumentId":7,)"
        R"("positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"\}\],"limitPrice":150\.0,"orderSide":"SELL",)"
        R"("orderType":"LIMIT","quantity":-100,"requestId":"gwt-uid-[1-9][0-9]{3}-trk-9","timeInForce":"DAY"\})");
    EXPECT_TRUE(std::regex_match(payload, shape)) << payload;

    // The complete text is compared, which also fixes the order: the payload first, then the
    // pre-check with its summary, then the order itself.
    EXPECT_EQ(err, "[order] payload: " + payload + "\n[order] POST " + base_ +
                       "/api/prospectiveMetrics/orders/single (pre-check)\n"
                       "[order] pre-check (200): resultingBP=25000.00, estimatedBPEffect=-1503.5000, PDT=false\n"
                       "[order] POST " + base_ + "/api/orders/single (order)\n");
    EXPECT_EQ(sim_->pushes()["anonymous"][0]["type"], "ORDERS");
}

TEST_F(Ops, PlaceOrderRefusesAnUnknownSideBeforeSending) {
    start("demo");
    auto reply = place_text(*handle(), "AAPL", "SHORT", 1, "MARKET", std::nullopt, std::nullopt, "DAY", std::nullopt,
                            std::nullopt);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().kind(), Error::Kind::Config);
    // An empty record means that not even the pre-check went out, so the side is judged before the
    // first request.
    EXPECT_TRUE(requests().empty());
}

TEST_F(Ops, PrecheckNeverStopsTheOrder) {
    start("ops-errors");
    ::testing::internal::CaptureStderr();
    // The pre-check is answered with 500 and the order with 400. The caller sees only the order's
    // rejection; the pre-check's answer goes to stderr.
    auto rejected = place_text(*handle(), "AAPL", "BUY", 1, "MARKET", std::nullopt, std::nullopt, "DAY",
                               std::nullopt, std::nullopt);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(rejected.has_value());
    EXPECT_EQ(rejected.error().display(), "HTTP error: Order rejected: HTTP 400 bad");
    EXPECT_NE(err.find("[order] pre-check response (500): <html><body>Internal error</body></html>\n"),
              std::string::npos) << err;
    // Two recorded requests show that the order was sent in spite of the failed pre-check.
    EXPECT_EQ(requests().size(), 2u);

    // Now both requests fail at the connection. Nothing reaches the simulator's record, so the
    // "(order)" line on stderr is the sign that the order was still attempted.
    base_ = unreachable_url();
    ::testing::internal::CaptureStderr();
    auto offline = place_text(*handle(), "AAPL", "BUY", 1, "MARKET", std::nullopt, std::nullopt, "DAY",
                              std::nullopt, std::nullopt);
    const std::string err2 = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(offline.has_value());
    EXPECT_EQ(offline.error().kind(), Error::Kind::Http);
    EXPECT_NE(err2.find("[order] pre-check failed (continuing): "), std::string::npos) << err2;
    EXPECT_NE(err2.find("(order)\n"), std::string::npos) << err2;
}

TEST_F(Ops, CancelAndClose) {
    start("demo");
    // The handle has no current account, so the accountId in the cancel query can only come from
    // the argument "ACC-X".
    auto h = handle(std::nullopt);
    ASSERT_TRUE(h->cancel_order("ACC-X", "55 1").has_value());
    ASSERT_TRUE(h->close_position("AAPL-pos", "AAPL").has_value());
    const Json sent = requests();
    EXPECT_EQ(sent[0]["method"], "DELETE");
    // The space in the order id "55 1" is percent-encoded as %20.
    EXPECT_EQ(sent[0]["query"], "accountId=ACC-X&orderChainId=55%201");
    EXPECT_EQ(sent[0]["body"], "");
    const Json close = Json::parse(sent[1]["body"].get<std::string>());
    EXPECT_EQ(close["positionKey"], (Json{{"positionCode", "AAPL-pos"}, {"symbol", "AAPL"}}));
    // Here the requestId ends in a random version 4 UUID, while a placed order uses the handle's
    // tracking id in that position. The fixed 4 and the [89ab] are the UUID's version and variant
    // digits.
    EXPECT_TRUE(std::regex_match(close["requestId"].get<std::string>(),
                                 std::regex("gwt-uid-[1-9][0-9]{3}-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-"
                                            "[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << close["requestId"];
}

TEST_F(Ops, CancelAndCloseRejections) {
    start("ops-errors");
    auto h = handle();
    const auto cancel = h->cancel_order("A", "1");
    EXPECT_EQ(cancel.error().message(), "Cancel rejected: HTTP 404 no such order");
    // The cause is what tells a definite refusal from an open outcome: the 404 gets Rejected, and
    // the 500 below must not.
    EXPECT_EQ(cancel.error().cause(), Error::Cause::Rejected);
    // A 500 does not say the close was refused: a gateway may answer so after the broker closed.
    const auto close = h->close_position("P", "S");
    EXPECT_EQ(close.error().message(), "Close outcome unknown: HTTP 500 x");
    EXPECT_EQ(close.error().cause(), Error::Cause::None);
}

TEST_F(Ops, SearchAndInstrumentInfo) {
    start("demo");
    auto h = handle();
    auto found = h->search_symbol("AAPL");
    ASSERT_TRUE(found.has_value()) << found.error().message();
    ASSERT_EQ(found->size(), 2u);
    EXPECT_EQ((*found)[0].id, "1101");
    EXPECT_EQ((*found)[0].symbol, "AAPL");
    EXPECT_EQ((*found)[1].instrument_type, "ETF");
    EXPECT_EQ((*found)[0].tick_size, 0.01);

    auto gme = h->get_instrument_info("GME");
    ASSERT_TRUE(gme.has_value()) << gme.error().message();
    EXPECT_EQ(gme->symbol, "GME");
    // Comparing the whole map also proves that no other additional field was picked up.
    EXPECT_EQ(gme->additional_fields, (std::map<std::string, std::string>{{"EASY_TO_BORROW", "false"}}));

    const Json sent = requests();
    // Several instrument types are sent by repeating the parameter, not as one comma-separated
    // value.
    EXPECT_EQ(sent[0]["query"], "text=AAPL&instrumentTypes=STOCK&instrumentTypes=ETF&groupBy=NONE");
    EXPECT_EQ(sent[1]["query"], "symbol=GME&timezoneOffset=-300&withExDividends=true");
}

TEST_F(Ops, SearchAndInstrumentFailures) {
    start("ops-errors");
    auto h = handle();
    EXPECT_EQ(h->search_symbol("A B").error().message(), "search_symbol HTTP 400 bad query");
    EXPECT_EQ(requests()[0]["query"], "text=A%20B&instrumentTypes=STOCK&instrumentTypes=ETF&groupBy=NONE");
    auto info = h->get_instrument_info("AAPL");
    ASSERT_FALSE(info.has_value());
    EXPECT_EQ(info.error().kind(), Error::Kind::Http);
    // Only the start of the message is compared, because the rest comes from the parser.
    EXPECT_TRUE(info.error().message().starts_with("get_instrument_info parse error: ")) << info.error().message();
}

TEST_F(Ops, StatusBelow400IsSuccessAndBodiesAreReadStrictly) {
    start("ops-edge");
    auto h = handle();
    auto found = h->search_symbol("AAPL");
    ASSERT_TRUE(found.has_value()) << found.error().message();
    // An empty list is a successful search. Callers must not take it for a failure.
    EXPECT_TRUE(found->empty());
    auto info = h->get_instrument_info("X");
    ASSERT_FALSE(info.has_value());
    EXPECT_TRUE(info.error().message().starts_with("get_instrument_info parse error: ")) << info.error().message();

    ::testing::internal::CaptureStderr();
    auto placed = place_text(*h, "X", "BUY", 0, "MARKET", std::nullopt, std::nullopt, "DAY", std::nullopt,
                             std::nullopt);
    const std::string err = order_lines(::testing::internal::GetCapturedStderr());
    ASSERT_TRUE(placed.has_value());
    // The reply text is handed to the caller as it came, without being parsed as JSON.
    EXPECT_EQ(*placed, "accepted-ish");
    EXPECT_NE(err.find("[order] pre-check (200): resultingBP=25000.00, estimatedBPEffect=0.0000, PDT=false\n"),
              std::string::npos) << err;
    // Index 2 is the order's pre-check, after the search and the instrument query. A zero quantity
    // is written as 0.0, whereas the sale of 100 in the earlier test was written as the integer
    // -100.
    EXPECT_NE(requests()[2]["body"].get<std::string>().find("\"quantity\":0.0,"), std::string::npos);
}

TEST_F(Ops, SubscriptionsSendTheirBodiesAndAlwaysSucceed) {
    start("ops-errors");
    auto h = handle();
    EXPECT_TRUE(h->subscribe_quotes({"AAPL", "MSFT"}).has_value());
    EXPECT_TRUE(h->subscribe_depth({"AAPL"}, {}).has_value());
    EXPECT_TRUE(h->subscribe_timeandsale({}, {"X"}).has_value());
    const Json sent = requests();
    // Three calls make four requests, because subscribe_quotes sends two: one to subscribe the
    // instruments and one for the market data.
    ASSERT_EQ(sent.size(), 4u);
    // The rows stand in sending order. For depth, one symbol turns into two entries, one with the
    // ORDER filter and one with COMPOSITE_REGIONAL.
    const std::pair<const char*, const char*> expected[] = {
        {"/api/instruments/subscribeInstrumentSymbols", R"({"instruments":["AAPL","MSFT"]})"},
        {"/api/marketdata", R"({"symbolsToAdd":["AAPL","MSFT"],"symbolsToRemove":[]})"},
        {"/api/marketdepth",
         R"({"symbolsToAdd":[{"modelFilter":"ORDER","symbol":"AAPL"},{"modelFilter":"COMPOSITE_REGIONAL","symbol":"AAPL"}],"symbolsToRemove":[]})"},
        {"/api/timeandsale", R"({"symbolsToAdd":[],"symbolsToRemove":["X"]})"},
    };
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(sent[i]["method"], "PUT");
        EXPECT_EQ(sent[i]["path"], expected[i].first);
        EXPECT_EQ(sent[i]["body"], expected[i].second);
    }
    // Even a server that cannot be reached does not turn a subscription into an error, so success
    // here does not mean that quotes will arrive.
    base_ = unreachable_url();
    EXPECT_TRUE(handle()->subscribe_quotes({}).has_value());
}

// Unlike a subscription, a removal says when it did not go through: the
// quotes would keep coming.
TEST_F(Ops, QuotesAreStoppedByTheirRemovalAndAFailureSaysSo) {
    start("demo");
    EXPECT_TRUE(handle()->unsubscribe_quotes({"AAPL", "MSFT"}).has_value());
    const Json sent = requests();
    // A removal is a single request to the market data path, with the symbols in the remove list.
    // The instrument subscription sent by subscribe_quotes has no counterpart here.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["method"], "PUT");
    EXPECT_EQ(sent[0]["path"], "/api/marketdata");
    EXPECT_EQ(sent[0]["body"], R"({"symbolsToAdd":[],"symbolsToRemove":["AAPL","MSFT"]})");
    base_ = unreachable_url();
    EXPECT_FALSE(handle()->unsubscribe_quotes({"AAPL"}).has_value());
}

TEST_F(Ops, ShortLocateRequestsAndLog) {
    start("demo");
    auto h = handle();
    ASSERT_TRUE(h->request_short_locate("AAPL", 100, "LOCATE-DEST").has_value());
    ASSERT_TRUE(h->accept_short_locate("SL-7001").has_value());
    ASSERT_TRUE(h->decline_short_locate("SL-7002").has_value());
    const Json sent = requests();
    // The destination "LOCATE-DEST" does not appear in the request; the query holds the account,
    // symbol and quantity alone.
    EXPECT_EQ(sent[0]["query"], "accountId=D1001&symbol=AAPL&quantity=100");
    // Accept and decline name the same kind of id differently, shortLocateOrderId against
    // locateId, so the two queries cannot be built by one shared helper without a parameter for
    // the name.
    EXPECT_EQ(sent[1]["query"], "accountId=D1001&shortLocateOrderId=SL-7001");
    EXPECT_EQ(sent[2]["query"], "accountId=D1001&locateId=SL-7002");
    for (const auto& r : sent) EXPECT_EQ(r["body"], "");

    const std::string log = log_text();
    EXPECT_NE(log.find("] [sls] POST " + base_ + "/api/shortlocate/issue?accountId=D1001&symbol=AAPL&quantity=100 "
                       "(issue)\n"), std::string::npos) << log;
    // An empty Cookie string is logged as one empty key with length 0, not as an empty list.
    EXPECT_NE(log.find("] [sls] Cookie keys: [\"\"] (len=0)\n"), std::string::npos);
    EXPECT_NE(log.find("] [sls] issue response (200): {\"status\": \"OK\"}\n"), std::string::npos);
    const Json queued = sim_->pushes()["anonymous"];
    ASSERT_EQ(queued.size(), 4u);
    // The offer for the 100 shares is the second of the four queued pushes, hence index 1.
    EXPECT_EQ(queued[1]["body"]["availableQuantity"], 100);
    EXPECT_EQ(queued[1]["body"]["symbol"], "AAPL");
}

TEST_F(Ops, ShortLocateRejections) {
    start("ops-errors");
    auto h = handle(std::nullopt);
    // A refusal for which the server names a reason starts with "REJECTED: " and quotes that
    // reason in brackets. The decline further down has just a status to report, so its message
    // reads differently.
    EXPECT_EQ(h->request_short_locate("AAPL", 5, "D").error().message(),
              "REJECTED: Short locate for AAPL rejected by broker (No inventory)");
    EXPECT_EQ(h->accept_short_locate("SL-1").error().message(),
              "REJECTED: Short locate accept (SL-1) rejected by broker (LOCATE_EXPIRED)");
    EXPECT_EQ(h->decline_short_locate("SL-2").error().message(), "Short locate decline failed: HTTP 403");
    // Without a current account the parameter is still sent, with an empty value, and the request
    // is not held back.
    EXPECT_EQ(requests()[0]["query"], "accountId=&symbol=AAPL&quantity=5");
    EXPECT_NE(log_text().find("] [sls] issue REJECTED by server: No inventory\n"), std::string::npos);

    base_ = unreachable_url();
    auto offline = handle()->request_short_locate("AAPL", 5, "D");
    ASSERT_FALSE(offline.has_value());
    EXPECT_TRUE(offline.error().message().starts_with("Short locate issue failed: ")) << offline.error().message();
    // The log keeps a network failure ("FAILED") apart from the server's refusal ("REJECTED")
    // checked above.
    EXPECT_NE(log_text().find("] [sls] issue FAILED (network): "), std::string::npos);
}

TEST_F(Ops, OrderHistoryReportsFailures) {
    start("demo");
    ASSERT_TRUE(handle()->request_order_history(1700000000000, 1700086400000).has_value());
    // The two times go into the query unchanged. They are in milliseconds, one day (86,400,000)
    // apart, and too large for a 32-bit integer.
    EXPECT_EQ(requests()[0]["query"], "from=1700000000000&to=1700086400000");
    EXPECT_EQ(requests()[0]["method"], "POST");

    // The first simulator is ended before the second starts. start() then resets base_ and the
    // record is new, so the next handle talks to the error scenario.
    sim_.reset();
    start("ops-errors");
    auto failed = handle()->request_order_history(1, 2);
    ASSERT_FALSE(failed.has_value());
    // display() puts the error kind in front of the message, and the message names the full URL
    // with its query.
    EXPECT_EQ(failed.error().display(),
              "HTTP error: HTTP 500 from " + base_ + "/api/orders/historyToOrders?from=1&to=2: boom");

    base_ = unreachable_url();
    auto offline = handle()->request_order_history(1, 2);
    ASSERT_FALSE(offline.has_value());
    EXPECT_EQ(offline.error().kind(), Error::Kind::Http);
}

TEST_F(Ops, SwitchAccountReplacesTheSlotAndNameIsDxtrade) {
    start("demo");
    auto h = handle("D1001");
    ASSERT_TRUE(h->switch_account("D1002").has_value());
    EXPECT_EQ(h->current_account(), "D1002");
    EXPECT_EQ(sim_->state()["current_account"], "D1002");
    EXPECT_STREQ(h->broker_name(), "dxtrade");

    // A new handle is built for the unreachable address. Its slot must still read D1001
    // afterwards, since the account is replaced only when the switch went through.
    base_ = unreachable_url();
    auto offline = handle("D1001");
    EXPECT_FALSE(offline->switch_account("D1002").has_value());
    EXPECT_EQ(offline->current_account(), "D1001");
}

}  // namespace
}  // namespace quorvane::dxtrade
