// The TWS API client against the fake TWS on loopback.
#include "tws/client.h"

#include <gtest/gtest.h>

#include <map>

#include <filesystem>
#include <fstream>

#include "fake_tws_process.h"

namespace quorvane::tws {
namespace {

using quorvane::test_support::FakeTwsProcess;
using namespace std::chrono_literals;

// Parses the file anew on every call, so a test can change its own copy before starting a fake
// with it. The path is built from QUORVANE_SOURCE_DIR and so does not depend on the working
// directory; a file that cannot be read makes the parse throw, which fails the test.
nlohmann::json basic_scenario() {
    const auto path = std::filesystem::path(QUORVANE_SOURCE_DIR) /
                      "tools/fake-tws/scenarios/basic.json";
    return nlohmann::json::parse(std::ifstream(path));
}

// A failed connect is recorded with EXPECT and returned as null, because gtest's ASSERT macros
// cannot be used in a function that returns a value. Every caller must therefore check the pointer
// with ASSERT_TRUE before using it.
std::shared_ptr<TwsClient> connect_to(const FakeTwsProcess& fake, std::int64_t client_id = 2001) {
    auto c = TwsClient::connect("127.0.0.1", fake.port(), client_id, 5s);
    EXPECT_TRUE(c) << (c ? "" : c.error().text());
    return c ? *c : nullptr;
}

// Reads items until the subscription ends or `stop` says so; bounded by a time-out.
template <typename Stop>
std::vector<Incoming> drain(Subscription& sub, Stop stop) {
    std::vector<Incoming> out;
    // The time-out below applies to each item, not to the whole read, so a stream that keeps
    // sending would never run into it. The cap of 1000 items ends the loop in that case.
    for (int i = 0; i < 1000; ++i) {
        auto r = sub.recv_timeout(5s);
        // Any status but Ok ends the read, so a time-out and a disconnect look the same to the
        // caller. Tests that care which it was look at the last item or call recv_timeout again.
        if (r.status != RecvStatus::Ok) break;
        // The item is stored before `stop` sees it, so the one that ends the read is the last
        // element of the result.
        out.push_back(std::move(*r.value));
        if (stop(out.back())) break;
    }
    return out;
}

TEST(TwsClient, HandshakeAccountsAndNextOrderId) {
    FakeTwsProcess fake(basic_scenario());
    auto c = connect_to(fake);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->server_version(), 176);
    EXPECT_EQ(c->connection_time(), "20261215 09:30:00 EST");
    EXPECT_EQ(*c->managed_accounts(), "DU1234567,DU7654321");
    // Each call uses up an id, so two calls in a row give 101 and then 102.
    EXPECT_EQ(c->next_order_id(), 101);
    EXPECT_EQ(c->next_order_id(), 102);
    auto hs = fake.records("handshake");
    ASSERT_EQ(hs.size(), 1u);
    EXPECT_EQ(hs[0]["versions"], "v100..176");
    auto start = fake.records("startApi");
    ASSERT_EQ(start.size(), 1u);
    // The third field is the client id, here the default of connect_to.
    EXPECT_EQ(start[0]["fields"], nlohmann::json({"71", "2", "2001", ""}));
}

TEST(TwsClient, SummaryRowsEndAndTheThirdLiveSubscriptionIsRefused) {
    FakeTwsProcess fake(basic_scenario());
    auto c = connect_to(fake);
    ASSERT_TRUE(c);
    auto s1 = c->account_summary("All", "NetLiquidation,$LEDGER:ALL");
    ASSERT_TRUE(s1);
    // Reading stops at the end marker, but the subscription is not cancelled and still counts as
    // live. The checks on the third request below depend on that.
    auto items = drain(*s1, [](const Incoming& m) { return std::holds_alternative<AccountSummaryEnd>(m); });
    ASSERT_FALSE(items.empty());
    EXPECT_TRUE(std::holds_alternative<AccountSummaryEnd>(items.back()));
    std::vector<std::string> tags;
    for (auto& m : items)
        if (auto* row = std::get_if<AccountSummaryRow>(&m)) tags.push_back(row->tag + "/" + row->currency);
    // Tags are compared in order of arrival, with the currency joined on because the same tag
    // comes once in BASE and once in USD.
    EXPECT_EQ(tags, (std::vector<std::string>{"NetLiquidation/USD", "NetLiquidation/USD", "UnrealizedPnL/BASE",
                                              "RealizedPnL/BASE", "UnrealizedPnL/USD", "RealizedPnL/USD"}));

    auto s2 = c->account_summary("All", "NetLiquidation");
    ASSERT_TRUE(s2);
    // Read to its end marker so that the request is known to be accepted; s1 and s2 are now both
    // live.
    drain(*s2, [](const Incoming& m) { return std::holds_alternative<AccountSummaryEnd>(m); });
    auto s3 = c->account_summary("All", "NetLiquidation");
    ASSERT_TRUE(s3);
    // The predicate never stops the read, so it goes on until the subscription yields something
    // other than an item. Exactly one element then means that no row came before the error and
    // nothing came after it.
    auto refused = drain(*s3, [](const Incoming&) { return false; });
    ASSERT_EQ(refused.size(), 1u);  // the error ends the request
    EXPECT_EQ(std::get<ServerError>(refused[0]).code, 322);

    // Cancelling s1 leaves s2 as the one live subscription, so the next request is the second
    // again and gets its rows and end marker.
    ASSERT_TRUE(c->cancel_account_summary(s1->id()));
    auto s4 = c->account_summary("All", "NetLiquidation");
    ASSERT_TRUE(s4);
    auto again = drain(*s4, [](const Incoming& m) { return std::holds_alternative<AccountSummaryEnd>(m); });
    EXPECT_TRUE(std::holds_alternative<AccountSummaryEnd>(again.back()));
}

TEST(TwsClient, ContractLookupsEndOnErrorsWithoutAnEndMarker) {
    FakeTwsProcess fake(basic_scenario());
    auto c = connect_to(fake);
    ASSERT_TRUE(c);
    auto aapl = c->contract_details(stock_contract("AAPL"), 5s);
    ASSERT_TRUE(aapl);
    ASSERT_EQ(aapl->size(), 1u);
    EXPECT_EQ((*aapl)[0].contract.con_id, 265598);
    EXPECT_EQ((*aapl)[0].long_name, "APPLE INC");
    EXPECT_EQ((*aapl)[0].contract.primary_exchange, "NASDAQ");
    EXPECT_EQ((*aapl)[0].min_tick, 0.01);

    // The clock shows that the error itself ended the lookup. Had the client waited for an end
    // marker, the call would have taken its full 5 s; the limit of 2 s lies well below that.
    const auto start = std::chrono::steady_clock::now();
    auto unknown = c->contract_details(stock_contract("ZZZZ"), 5s);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind, ClientError::Kind::Server);
    EXPECT_EQ(unknown.error().code, 200);
    EXPECT_EQ(unknown.error().text(), "TWS error 200: No security definition has been found for the request");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

    auto matches = c->matching_symbols("aap", 5s);
    ASSERT_TRUE(matches);
    ASSERT_EQ(matches->size(), 2u);
    EXPECT_EQ((*matches)[1].contract.sec_type, "CFD");
    // The fake's record shows the pattern as it was sent, in lower case as typed. If nothing was
    // recorded, at(0) throws and the test fails.
    EXPECT_EQ(fake.records("reqMatchingSymbols").at(0)["named"]["pattern"], "aap");
}

TEST(TwsClient, OpenOrdersStatusesAndCancels) {
    FakeTwsProcess fake(basic_scenario());
    auto c = connect_to(fake, 3000);  // owns none of the orders, so nothing arrives unasked
    ASSERT_TRUE(c);
    // Opened before the snapshot is requested, so that the snapshot's replies can be looked for on
    // this stream as well.
    auto stream = c->order_updates();
    ASSERT_TRUE(stream);
    auto snap = c->all_open_orders();
    ASSERT_TRUE(snap);
    auto items = drain(*snap, [](const Incoming& m) { return std::holds_alternative<OpenOrderEnd>(m); });
    // Seven items fit an order and a status for each of the open orders 7, 8 and 9, plus the end
    // marker: 3 * 2 + 1. The fixed positions below rely on this order of arrival.
    ASSERT_EQ(items.size(), 7u);
    EXPECT_EQ(std::get<OrderStatus>(items[2]).order_id, 8);  // this one's status comes first
    const auto& o = std::get<OpenOrder>(items[3]);
    EXPECT_EQ(o.order_id, 8);
    EXPECT_EQ(o.order.action, "SSHORT");
    EXPECT_EQ(o.order.order_type, "STP LMT");
    EXPECT_EQ(o.order.lmt_price, 199.0);
    EXPECT_EQ(o.order.tif, "FOK");
    EXPECT_EQ(o.order.total_quantity, 5.0);
    EXPECT_EQ(o.state_status, "PendingCancel");
    EXPECT_EQ(std::get<OrderStatus>(items[2]).filled, 2.0);
    // The snapshot's replies reach the order-update stream too (after the connect notices).
    auto streamed = drain(*stream, [](const Incoming& m) { return std::holds_alternative<OpenOrder>(m); });
    ASSERT_FALSE(streamed.empty());
    // The read stopped at the first OpenOrder on the stream, which is order 7, the first of the
    // snapshot.
    EXPECT_EQ(std::get<OpenOrder>(streamed.back()).order_id, 7);

    struct Case { std::int64_t order_id; std::int64_t code; const char* status; };
    // Three outcomes of a cancel: order 7 is cancelled and answers with a status, order 9 is
    // refused with 10148, and 4242, which is no open order, gets 10147. A null status selects the
    // check of the error code; with a status given, the code is not compared.
    for (const auto& k : {Case{7, 202, "Cancelled"}, Case{9, 10148, nullptr}, Case{4242, 10147, nullptr}}) {
        auto sub = c->cancel_order(k.order_id);
        ASSERT_TRUE(sub);
        // Nothing stops this read early, so it collects replies until the subscription ends or
        // stays quiet for 5 s. The checks look at the first reply, and std::get throws if that is
        // of another type.
        auto replies = drain(*sub, [](const Incoming&) { return false; });
        ASSERT_FALSE(replies.empty()) << k.order_id;
        if (k.status) EXPECT_EQ(std::get<OrderStatus>(replies.front()).status, k.status);
        else EXPECT_EQ(std::get<ServerError>(replies.front()).code, k.code);
    }
    // Record 0 belongs to the first case of the loop, so the third field is order id 7.
    EXPECT_EQ(fake.records("cancelOrder").at(0)["fields"], nlohmann::json({"4", "1", "7", ""}));
}

// An executions request ends with its end marker and the commission reports
// that came by then (one that never comes is waited for only briefly); an
// error for its id fails it, as TWS ends a refused request without an end.
TEST(TwsClient, ExecutionsWithTheirReportsOrTheErrorThatEndsThem) {
    auto scenario = basic_scenario();
    // The second execution has no commission, so its report never comes. That makes the request
    // run through the short wait for late reports.
    scenario["executions"] = nlohmann::json::parse(R"([
        {"exec_id": "0001.a.01.01", "order_id": 7, "symbol": "AAPL", "side": "BOT", "shares": 10, "price": 190.01,
         "time": "20261215 09:31:00 US/Eastern", "account": "DU1234567", "perm_id": 1007, "commission": 1.0},
        {"exec_id": "0001.b.01.01", "order_id": 8, "symbol": "AAPL", "side": "SLD", "shares": 5, "price": 191.0,
         "time": "20261215 09:32:00 US/Eastern", "account": "DU1234567", "perm_id": 1008}])");
    FakeTwsProcess fake(scenario);
    auto c = connect_to(fake, 3001);
    ASSERT_TRUE(c);
    const auto started = std::chrono::steady_clock::now();
    // The 5 s bound the request and the 300 ms the wait for reports after the end marker. One
    // report is missing, so that wait runs out; finishing within 3 s shows that the longer limit
    // was not used up.
    auto answer = c->executions(ExecutionFilter{.account = "DU1234567"}, 5s, 300ms);
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    ASSERT_EQ(answer->executions.size(), 2u);
    EXPECT_EQ(answer->executions[1].side, "SLD");
    EXPECT_EQ(answer->executions[1].perm_id, 1008);
    EXPECT_EQ(answer->executions[0].time, "20261215 09:31:00 US/Eastern");
    // The missing report leaves a gap and not an error: two executions come back with one
    // commission, which is matched by its exec_id and not by its position.
    ASSERT_EQ(answer->commissions.size(), 1u);
    EXPECT_EQ(answer->commissions[0].exec_id, "0001.a.01.01");
    EXPECT_EQ(answer->commissions[0].realized_pnl, std::nullopt);  // TWS's unset value
    // The account set in the filter is sent in the fifth field, and the fields after it, left
    // unset in the filter, go out as empty strings.
    EXPECT_EQ(fake.records("reqExecutions").at(0)["fields"],
              nlohmann::json({"7", "3", "1500000000", "0", "DU1234567",
                              "", "", "", "", ""}));

    // The executions stay in the scenario, so the failure below comes from the added error and not
    // from an empty answer. A second fake is started because the first one was given the scenario
    // before this change.
    scenario["executions_error"] = {{"code", 321}, {"message", "Error validating request"}};
    FakeTwsProcess refusing(scenario);
    auto r = connect_to(refusing, 3001);
    ASSERT_TRUE(r);
    auto refused = r->executions(ExecutionFilter{}, 5s);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ClientError::Kind::Server);
    EXPECT_EQ(refused.error().text(), "TWS error 321: Error validating request");
}

// TWS's next valid id is only a floor: an order id already held by an open
// order (ours, reported at connect, or any other seen) is never handed out.
TEST(TwsClient, OrderIdsStepOverEveryOrderSeen) {
    auto scenario = basic_scenario();
    scenario["next_valid_id"] = 1;  // below the open orders 7, 8 and 9
    FakeTwsProcess fake(scenario);
    auto c = connect_to(fake, 3000);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->next_order_id(), 1) << "nothing seen yet but TWS's own number";
    auto snap = c->all_open_orders();
    ASSERT_TRUE(snap);
    // Reading up to the end marker makes sure that all the open orders have arrived before the
    // next id is asked for.
    drain(*snap, [](const Incoming& m) { return std::holds_alternative<OpenOrderEnd>(m); });
    // Id 1 was used above, so counting on would give 2. Order 9 has been seen since, so the next
    // id is 9 + 1 = 10, and the free numbers between are passed over.
    EXPECT_EQ(c->next_order_id(), 10);
    EXPECT_EQ(c->next_order_id(), 11);
}

// The fake numbers orders per client id as TWS does and refuses a reused id
// (error 103), so a client that reuses one is caught.
TEST(TwsClient, FakeTwsHandsOutIdsPerClientAndRefusesDuplicates) {
    auto scenario = basic_scenario();
    scenario["next_valid_id"] = 1;
    FakeTwsProcess fake(scenario);
    OrderFields order;
    order.action = "BUY";
    order.total_quantity = 1;
    order.order_type = "MKT";
    order.tif = "DAY";
    {
        // The client lives in its own block so that its connection closes at the end of it; client
        // id 3000 could not connect again while it was in use.
        auto first = connect_to(fake, 3000);
        ASSERT_TRUE(first);
        EXPECT_EQ(first->next_order_id(), 1);
        ASSERT_TRUE(first->place_order(1, stock_contract("AAPL"), order));
        // Waits until the fake has received the order. Without this the client could be dropped
        // before id 1 counts as used, and the later duplicate would not be refused.
        ASSERT_EQ(fake.wait_records("placeOrder", 1).size(), 1u);
    }
    ASSERT_EQ(fake.wait_records("closed", 1).size(), 1u);  // the client id is free again
    auto again = connect_to(fake, 3000);
    ASSERT_TRUE(again);
    // The stream must be open before the order is sent, because place_order succeeds here and the
    // refusal arrives later as an item on this stream.
    auto stream = again->order_updates();
    ASSERT_TRUE(stream);
    ASSERT_TRUE(again->place_order(1, stock_contract("AAPL"), order));
    // Stops at the error about order id 1 and passes over errors with other ids and all other
    // items.
    auto replies = drain(*stream, [](const Incoming& m) { return std::holds_alternative<ServerError>(m) &&
                                                                 std::get<ServerError>(m).id == 1; });
    ASSERT_FALSE(replies.empty());
    const auto* refused = std::get_if<ServerError>(&replies.back());
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, 103);
    EXPECT_EQ(refused->message, "Duplicate order id");
    // Id 1 was used by this client id on its earlier connection, so numbering goes on at 2
    // although this is a new client object.
    EXPECT_EQ(again->next_order_id(), 2);
    auto other = connect_to(fake, 3001);  // another client id has used nothing
    ASSERT_TRUE(other);
    EXPECT_EQ(other->next_order_id(), 1);
}

TEST(TwsClient, ConnectFailuresCarryTheirCause) {
    // Refused: nothing listens on the port any more.
    int port = 0;
    {
        // Started just to obtain a port; the process is gone at the end of the block, so the
        // connect below finds no listener there.
        FakeTwsProcess gone(basic_scenario());
        port = gone.port();
    }
    auto refused = TwsClient::connect("127.0.0.1", port, 1, 2s);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text().find("Connection refused"), std::string::npos) << refused.error().text();

    auto scenario = basic_scenario();
    // The fake treats client id 7 as taken from the start, with no other connection needed.
    scenario["duplicate_client_ids"] = {7};
    FakeTwsProcess fake(scenario);
    auto dup = TwsClient::connect("127.0.0.1", fake.port(), 7, 5s);
    ASSERT_FALSE(dup);
    // The error that TWS sends before closing is kept: the kind reports the reset, while the text
    // carries the message and its code 326.
    EXPECT_EQ(dup.error().kind, ClientError::Kind::ConnectionReset);
    EXPECT_EQ(dup.error().text(),
              "connection reset: Unable to connect as the client id is already in use. Retry with a unique client id. "
              "(error 326)");

    // A live connection's id is in use for a second one too.
    auto first = connect_to(fake, 8);
    ASSERT_TRUE(first);
    // `first` must stay alive up to here, since its connection is what holds id 8. The scenario
    // lists just 7 as taken.
    EXPECT_FALSE(TwsClient::connect("127.0.0.1", fake.port(), 8, 5s));

    auto closing = basic_scenario();
    closing["close_after_handshake"] = true;
    FakeTwsProcess closer(closing);
    auto hs = TwsClient::connect("127.0.0.1", closer.port(), 1, 5s);
    ASSERT_FALSE(hs);
    EXPECT_EQ(hs.error().text(), "connection reset: server closed the connection during the handshake");
}

TEST(TwsClient, ConnectionLossEndsSubscriptionsAndBadMessagesAreSkipped) {
    auto scenario = basic_scenario();
    scenario["malformed_position"] = true;
    // Two good rows are sent before the connection drops, so the count of two below shows that the
    // malformed row was neither delivered nor allowed to end the subscription.
    scenario["drop_during_positions_after"] = 2;
    FakeTwsProcess fake(scenario);
    auto c = connect_to(fake);
    ASSERT_TRUE(c);
    auto pnl = c->pnl("DU1234567", "");
    ASSERT_TRUE(pnl);
    // Receiving one update first proves that this subscription was live, so its later Disconnected
    // status comes from the lost connection.
    auto update = pnl->recv_timeout(5s);
    ASSERT_EQ(update.status, RecvStatus::Ok);
    EXPECT_EQ(std::get<PnlUpdate>(*update.value).daily_pnl, 42.5);

    auto pos = c->positions();
    ASSERT_TRUE(pos);
    // No item stops the read; the dropped connection does.
    auto rows = drain(*pos, [](const Incoming&) { return false; });
    ASSERT_EQ(rows.size(), 2u);  // the malformed row was skipped, then the drop
    EXPECT_EQ(std::get<PositionRow>(rows[0]).contract.symbol, "AAPL");
    EXPECT_EQ(pnl->recv_timeout(5s).status, RecvStatus::Disconnected);
    EXPECT_FALSE(c->is_connected());
    // A request made after the loss fails with the cause of the loss, not with a time-out.
    auto after = c->managed_accounts(1s);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().kind, ClientError::Kind::ConnectionReset);
}

TEST(TwsClient, OversizedFrameClosesAndDroppingTheClientEndsSubscriptions) {
    auto scenario = basic_scenario();
    scenario["oversized_after_start"] = true;
    FakeTwsProcess fake(scenario);
    auto c = TwsClient::connect("127.0.0.1", fake.port(), 1, 5s);
    // The oversized frame comes so early that connect itself fails, and no client is ever
    // returned.
    ASSERT_FALSE(c);
    EXPECT_NE(c.error().text().find("protocol error: declared message length"), std::string::npos) << c.error().text();

    FakeTwsProcess plain(basic_scenario());
    auto client = connect_to(plain);
    ASSERT_TRUE(client);
    auto pnl = client->pnl("DU1234567", "");
    ASSERT_TRUE(pnl);
    ASSERT_EQ(pnl->recv_timeout(5s).status, RecvStatus::Ok);
    // The subscription outlives the client pointer and can still be read. Releasing the pointer
    // must be enough to end it, so a reader is told of the end and does not wait out its time-out.
    client.reset();
    EXPECT_EQ(pnl->recv_timeout(5s).status, RecvStatus::Disconnected);
}

TEST(TwsClient, MarketFeedCarriesTicksAndTheErrorsThatEndARequest) {
    FakeTwsProcess fake(nlohmann::json{{"not_subscribed", {"TSLA"}}}, {"--market", "--seed", "3", "--rate", "20"});
    auto c = connect_to(fake);
    ASSERT_TRUE(c);
    // Taken before any request is made, so that the first ticks and the errors are not missed. All
    // four requests answer on this one feed, and the ids returned below tell their items apart.
    auto feed = c->market_feed();
    ASSERT_TRUE(feed);
    auto aapl = c->req_market_data(stock_contract("AAPL"));
    auto unknown = c->req_market_data(stock_contract("ZZZZ"));
    // TSLA is listed as not subscribed in the fake's scenario, so this depth request should bring
    // error 354 and no rows.
    auto tsla = c->req_market_depth(stock_contract("TSLA"), 5);
    auto prints = c->req_tick_by_tick(stock_contract("AAPL"), "AllLast");
    ASSERT_TRUE(aapl && unknown && tsla && prints);

    std::map<std::int64_t, std::int64_t> errors;  // request id -> TWS code
    bool bid = false, depth_or_print_for_tsla = false, print = false;
    // The items of the four requests may come in any order, so each is noted by its request id and
    // the read stops once a bid, a print and errors for two different ids are in. Errors are kept
    // in a map, so a repeated one does not count twice.
    drain(*feed, [&](const Incoming& item) {
        if (const auto* e = std::get_if<ServerError>(&item)) errors[e->id] = e->code;
        if (const auto* t = std::get_if<TickPrice>(&item); t && t->req_id == *aapl && t->tick_type == tick::kBid)
            bid = t->price > 0;
        if (const auto* d = std::get_if<DepthRow>(&item); d && d->req_id == *tsla) depth_or_print_for_tsla = true;
        if (const auto* p = std::get_if<TickByTickTrade>(&item); p && p->req_id == *prints) print = p->price > 0;
        return bid && print && errors.size() == 2;
    });
    EXPECT_TRUE(bid);
    EXPECT_TRUE(print);
    EXPECT_EQ(errors, (std::map<std::int64_t, std::int64_t>{{*unknown, 200}, {*tsla, 354}}));
    // Covers the items read up to the stop above, not what the feed brings afterwards.
    EXPECT_FALSE(depth_or_print_for_tsla);

    EXPECT_TRUE(c->cancel_market_data(*aapl));
    EXPECT_TRUE(c->cancel_tick_by_tick(*prints));
    // The cancel calls return before the fake is sure to have recorded them, so the records are
    // waited for.
    auto cancels = fake.wait_records("cancelMktData", 1);
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(cancels[0]["named"]["req_id"], std::to_string(*aapl));
    EXPECT_EQ(fake.wait_records("cancelTickByTickData", 1).size(), 1u);

    // The server going away ends the feed.
    ASSERT_TRUE(fake.control({{"op", "disconnect"}})["ok"]);
    Received<Incoming> r{RecvStatus::Empty, std::nullopt};
    // Ticks that were already on their way can still come out as Ok after the disconnect, so they
    // are read past until another status appears. The cap ends the loop if none does.
    for (int i = 0; i < 1000; ++i) {
        r = feed->recv_timeout(5s);
        if (r.status != RecvStatus::Ok) break;
    }
    EXPECT_EQ(r.status, RecvStatus::Disconnected);
    EXPECT_FALSE(c->is_connected());
}

TEST(TwsClient, TickByTickNeedsVersion137) {
    // 136 is one below the version that tick-by-tick data needs, so this tests the edge.
    // Connecting still works; the failure belongs to the one request.
    FakeTwsProcess fake(nlohmann::json::object(), {"--market", "--server-version", "136"});
    auto c = connect_to(fake);
    ASSERT_TRUE(c);
    auto prints = c->req_tick_by_tick(stock_contract("AAPL"), "AllLast");
    ASSERT_FALSE(prints);
    EXPECT_EQ(prints.error().kind, ClientError::Kind::ServerVersion);
    EXPECT_EQ(prints.error().text(), "server version 136 does not support tick-by-tick data (needs 137)");
}

}  // namespace
}  // namespace quorvane::tws
