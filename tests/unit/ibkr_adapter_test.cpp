// The IBKR adapter end to end against the fake TWS: connect, snapshots, the
// live-account guard, handle operations and the streamer's threads.
#include "ibkr/adapter.h"
#include "ibkr/convert.h"
#include "quorvane/ibkr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "fake_tws_process.h"
#include "place_text.h"

namespace quorvane::ibkr {
namespace {

using quorvane::test_support::FakeTwsProcess;
using quorvane::test_support::place_text;
using namespace std::chrono_literals;

// The file is parsed anew on each call, so a test may change its copy without touching the
// scenario of another.
nlohmann::json basic_scenario() {
    const auto path = std::filesystem::path(QUORVANE_SOURCE_DIR) /
                      "tools/fake-tws/scenarios/basic.json";
    return nlohmann::json::parse(std::ifstream(path));
}

// client_id is a base, not the number TWS sees: connect adds CLIENT_ID_OFFSET to it, so tests that
// expect a certain id have to add the offset too.
Config config_for(const FakeTwsProcess& fake, std::int32_t client_id = 5000) {
    Config c;
    c.broker.broker_type = BrokerType::Ibkr;
    c.broker.gateway_address = fmt::format("127.0.0.1:{}", fake.port());
    c.broker.client_id = client_id;
    return c;
}

// ASSERT macros return void and cannot be used in a function with a result, so a failed connect is
// recorded with ADD_FAILURE and an empty session is returned. Callers then stop at
// ASSERT_TRUE(s.handle) instead of using a null handle.
BrokerSession connect_ok(const Config& config) {
    auto s = connect(config);
    if (!s) ADD_FAILURE() << s.error().display();
    return s ? std::move(*s) : BrokerSession{};
}

// A cancel is done only on TWS's word: the connection ending before TWS
// confirmed it leaves its outcome unknown, never "cancelled".
TEST(IbkrAdapter, ACancelTwsNeverConfirmedIsAnUnknownOutcome) {
    auto scenario = basic_scenario();
    // The fake answers the cancel by closing the connection, so the handle has neither a
    // confirmation nor a refusal to report.
    scenario["close_on_cancel"] = true;
    FakeTwsProcess fake(scenario);
    auto s = connect_ok(config_for(fake));
    ASSERT_TRUE(s.handle);
    ::testing::internal::CaptureStderr();
    const auto r = s.handle->cancel_order("", "7");
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r) << *r;
    EXPECT_EQ(r.error(), Error::config("Cancel outcome unknown: the connection to TWS ended before it confirmed the "
                                       "cancel of order 7"));
    // Equality of errors leaves the cause out, so the comparison above would pass with any cause;
    // this line pins it.
    EXPECT_EQ(r.error().cause(), Error::Cause::Disconnected);
}

TEST(IbkrAdapter, ConnectFillsTheStateFromTheSnapshots) {
    FakeTwsProcess fake(basic_scenario());
    // Read before connecting, because each connect moves the offset on by one. With an offset of 3
    // the first session sends 5003 and the second, further down, 5004.
    const auto offset = CLIENT_ID_OFFSET.load();
    auto s = connect_ok(config_for(fake));
    ASSERT_TRUE(s.handle);
    EXPECT_STREQ(s.handle->broker_name(), "ibkr");
    EXPECT_EQ(s.state.current_account_id(), "DU1234567");
    // Both accounts are kept for a later switch, although the positions and metrics below belong
    // to the current one.
    ASSERT_EQ(s.state.accounts.size(), 2u);
    EXPECT_EQ(s.state.accounts[1].id, "DU7654321");

    // Only the current account's non-zero positions, in arrival order.
    ASSERT_EQ(s.state.positions.size(), 2u);
    EXPECT_EQ(s.state.positions[0].symbol, "AAPL");
    EXPECT_EQ(s.state.positions[1].uid, "DU1234567-76792991");
    EXPECT_EQ(s.state.positions[1].cost, 1250.0);

    // An ASSERT and not an EXPECT, since the indexes used below would run past the end of a
    // shorter list.
    ASSERT_EQ(s.state.orders.size(), 3u);
    const auto& stop_limit = s.state.orders[1];
    EXPECT_EQ(stop_limit.order_type, "STOP_LIMIT");
    EXPECT_EQ(stop_limit.side, "SELL");
    EXPECT_EQ(stop_limit.tif, "DAY");
    EXPECT_EQ(stop_limit.status, "PENDINGCANCEL");
    EXPECT_EQ(stop_limit.average_price, 201.5);  // its status arrived before the open order
    EXPECT_EQ(s.state.orders[0].filled_quantity, std::nullopt);  // a status after its open order changes nothing
    EXPECT_EQ(s.state.orders[0].status, "WORKING");
    EXPECT_EQ(s.state.orders[0].limit_price, 140.5);
    EXPECT_EQ(s.state.orders[2].order_type, "MARKET");
    EXPECT_EQ(s.state.orders[2].limit_price, 0.0);  // TWS sends 0.0 for a market order

    ASSERT_TRUE(s.state.metrics);
    const auto& m = *s.state.metrics;
    EXPECT_EQ(m.net_liquidation, 100250.5);  // not the other account's 777
    EXPECT_EQ(m.open_pl, 250.0);             // from the $LEDGER:ALL rows
    EXPECT_EQ(m.day_closed_pl, 12.0);
    EXPECT_EQ(m.stock_buying_power, 400000.0);
    // A value that is not known stays empty, which callers can tell from a balance of zero.
    EXPECT_EQ(m.settled_funds, std::nullopt);

    // What TWS was asked: our client id, group "All" with the 30 tags, and a
    // cancel after every end marker.
    EXPECT_EQ(fake.records("startApi").at(0)["named"]["client_id"], std::to_string(5000 + offset));
    auto summary = fake.records("reqAccountSummary").at(0)["named"];
    EXPECT_EQ(summary["group"], "All");
    EXPECT_EQ(summary["tags"], kSummaryTags);
    const std::string tags = kSummaryTags;
    // 29 commas separate 30 tags, so a tag added to or dropped from kSummaryTags shows up here.
    EXPECT_EQ(std::count(tags.begin(), tags.end(), ','), 29);
    // connect can return before the fake has read its last request. Once reqPnL, the last of the
    // sequence, is recorded, the ones before it are in the file too.
    fake.wait_records("reqPnL", 1);
    std::vector<std::string> sequence;
    for (auto& r : fake.records()) {
        const std::string t = r["type"];
        // The start-up messages are left out. What remains is compared as a whole list, so an
        // extra, missing, repeated or reordered request fails the test.
        if (t != "handshake" && t != "startApi" && t != "reqManagedAccts") sequence.push_back(t);
    }
    EXPECT_EQ(sequence, (std::vector<std::string>{"reqPositions", "cancelPositions", "reqAllOpenOrders",
                                                  "reqAccountSummary", "cancelAccountSummary", "reqPnL"}));
    // A cancel names its subscription by request id; with another number the account summary would
    // go on.
    EXPECT_EQ(fake.records("cancelAccountSummary").at(0)["named"]["req_id"], summary["req_id"]);
    EXPECT_EQ(fake.records("reqPnL").at(0)["named"]["account"], "DU1234567");
    EXPECT_EQ(fake.records("reqPnL").at(0)["named"]["model_code"], "");

    // The first session is still open, so a second one from the same configuration needs its own
    // client id: the base stays 5000 and the offset has gone up by one.
    auto second = connect_ok(config_for(fake));
    EXPECT_EQ(fake.wait_records("startApi", 2).at(1)["named"]["client_id"], std::to_string(5001 + offset));
}

TEST(IbkrAdapter, AccountChoiceAndTheLiveAccountGuard) {
    FakeTwsProcess fake(basic_scenario());
    auto cfg = config_for(fake);
    cfg.account.id = "DU7654321";
    // The session is a temporary and goes away at the end of the statement, before the next
    // connect to the same fake.
    EXPECT_EQ(connect_ok(cfg).state.current_account_id(), "DU7654321");
    cfg.account.id = "DU0000000";  // not listed: silently the first
    EXPECT_EQ(connect_ok(cfg).state.current_account_id(), "DU1234567");

    auto live = basic_scenario();
    // The live account comes first and no id is configured, so it is the one chosen. The guard
    // refuses it although a paper account is listed as well: what counts is the chosen account.
    live["accounts"] = {"U1234567", "DU1234567"};
    // Leading, doubled and trailing commas give empty entries that must be dropped: this reply
    // yields two accounts, as the size check below shows.
    live["managed_accounts_reply"] = ",U1234567,,DU1234567,";
    FakeTwsProcess live_fake(live);
    auto refused = connect(config_for(live_fake));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), Error::live_account_guard("U1234567", false));
    EXPECT_EQ(live_fake.records("reqPositions").size(), 0u);  // nothing after the guard
    auto allowed_cfg = config_for(live_fake);
    // The same fake accepts the connect once the setting allows live accounts, so the refusal came
    // from the guard and not from the scenario.
    allowed_cfg.account.allow_live = true;
    auto allowed = connect_ok(allowed_cfg);
    EXPECT_EQ(allowed.state.current_account_id(), "U1234567");
    EXPECT_EQ(allowed.state.accounts.size(), 2u);

    auto none = basic_scenario();
    // Splitting this reply gives nothing but empty entries, so no account is left to choose and
    // connect has to fail with its own message.
    none["managed_accounts_reply"] = ",,";
    FakeTwsProcess none_fake(none);
    auto empty = connect(config_for(none_fake));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), Error::config("No managed accounts returned by TWS"));
}

TEST(IbkrAdapter, ConnectFailuresGiveHints) {
    int port = 0;
    {
        // A fake is started and ended just to learn a port that was free a moment ago. Its
        // destructor waits for the process to exit, so nothing listens there when connect tries
        // it.
        FakeTwsProcess gone(basic_scenario());
        port = gone.port();
    }
    Config cfg;
    cfg.broker.gateway_address = fmt::format("127.0.0.1:{}", port);
    cfg.broker.client_id = 7;
    // Taken before the first of the connects in this test; the ids expected below are counted from
    // it.
    const auto offset = CLIENT_ID_OFFSET.load();
    auto refused = connect(cfg);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              Error::config(fmt::format("Failed to connect to TWS/Gateway at 127.0.0.1:{} (client_id={}): Connection "
                                        "refused (os error 111) — is TWS/Gateway running and accepting API connections?",
                                        port, 7 + offset)));

    auto scenario = basic_scenario();
    // The refused attempt above used up an offset although it failed, hence the 1. With an offset
    // of 3 it went out as 10, and this one goes out as 9004, the id the fake must hold as taken.
    scenario["duplicate_client_ids"] = {9000 + offset + 1};
    FakeTwsProcess fake(scenario);
    auto dup = connect(config_for(fake, 9000));
    ASSERT_FALSE(dup);
    // The text joins three parts: the failed connect with address and id, the reason TWS gave
    // before it closed, and the hint for the user. Losing the middle part would hide the duplicate
    // id.
    EXPECT_EQ(dup.error().message(),
              fmt::format("Failed to connect to TWS/Gateway at 127.0.0.1:{} (client_id={}): connection reset: Unable to "
                          "connect as the client id is already in use. Retry with a unique client id. (error 326) — "
                          "TWS/Gateway may have rejected the connection (duplicate client_id, or handshake failed). "
                          "Check that TWS is running and API connections are enabled.",
                          fake.port(), 9000 + offset + 1));

    // A reset during the managed-accounts request is retried, then reported.
    auto resetting = basic_scenario();
    resetting["close_on_managed_accounts"] = true;
    FakeTwsProcess reset_fake(resetting);
    auto reset = connect(config_for(reset_fake));
    ASSERT_FALSE(reset);
    EXPECT_EQ(reset.error(),
              Error::config("Failed to get managed accounts: connection reset: server closed the connection"));
    // The close is recorded after the request that led to it, so waiting for it makes sure the
    // count on the next line is not read too early.
    EXPECT_EQ(reset_fake.wait_records("closed", 1).size(), 1u);
    EXPECT_EQ(reset_fake.records("reqManagedAccts").size(), 1u);
}

// modify reads TWS's open orders first: a TWS that never ends that list
// fails the modify in its wait, told as the failed read it is, and nothing
// is sent.
TEST(IbkrAdapter, AModifyWhoseOpenOrderReadNeverEndsFailsInTime) {
    auto scenario = basic_scenario();
    scenario["open_orders_end_after"] = 1;  // the list at connect ends; the next does not
    FakeTwsProcess fake(scenario);
    auto s = connect_ok(config_for(fake));
    ASSERT_TRUE(s.handle);
    OrderRequest request;
    request.symbol = "AAPL";
    request.side = OrderSide::Buy;
    request.quantity = 10;
    request.type = OrderType::Limit;
    request.limit_price = 140.0;
    // The steady clock does not jump when the system time is set, so the measured time is the real
    // wait.
    const auto started = std::chrono::steady_clock::now();
    const auto modified = s.handle->modify_order("7", request);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(modified);
    // Timeout, not Disconnected: the connection is still up and just the end of the list is
    // missing.
    EXPECT_EQ(modified.error().cause(), Error::Cause::Timeout);
    EXPECT_EQ(modified.error().display(), "config error: Failed to read TWS's open orders: TWS did not list its open "
                                          "orders within 10 s; nothing was sent");
    // Two seconds on top of the 10 s named in the message leave room for a slow machine, yet a
    // wait that ran twice would be caught.
    EXPECT_LT(took, 12s);
    EXPECT_EQ(fake.records("placeOrder").size(), 0u);
}

// An order TWS holds as fill-or-kill reads as a day order in the records: a
// change in place would send it back as DAY, so it is refused unsent.
TEST(IbkrAdapter, AModifyNeverChangesTheTimeInForceTwsHolds) {
    auto scenario = basic_scenario();
    // Read before the connect and built on the same base, 2001, that config_for gets below. The
    // stored order thereby carries the id of the client that changes it, so the refusal comes from
    // its time in force and not from its owner.
    const std::int32_t client_id = 2001 + CLIENT_ID_OFFSET.load();  // the id the next connect uses
    scenario["open_orders"][0]["tif"] = "FOK";
    scenario["open_orders"][0]["client_id"] = client_id;
    FakeTwsProcess fake(scenario);
    auto s = connect_ok(config_for(fake, 2001));
    ASSERT_TRUE(s.handle);
    // The request sets no time in force, so only the record at TWS can reveal that the order is
    // fill-or-kill.
    OrderRequest request;
    request.symbol = "AAPL";
    request.side = OrderSide::Buy;
    request.quantity = 10;
    request.type = OrderType::Limit;
    request.limit_price = 140.0;
    const auto modified = s.handle->modify_order("7", request);
    ASSERT_FALSE(modified);
    // Invalid marks a request that cannot be carried out as given; trying it again would end the
    // same way.
    EXPECT_EQ(modified.error().cause(), Error::Cause::Invalid);
    EXPECT_EQ(modified.error().display(), "config error: Order 7 is FOK at TWS; changed here it would become DAY: "
                                          "cancel it and place a new one; nothing was sent");
    EXPECT_EQ(fake.records("placeOrder").size(), 0u);
}

TEST(IbkrAdapter, OrderEntryAndCancels) {
    FakeTwsProcess fake(basic_scenario());
    auto s = connect_ok(config_for(fake));
    ASSERT_TRUE(s.handle);
    auto& h = *s.handle;
    // Fixes the symbol, the quantity and the empty stop price, so the cases below differ just in
    // what they test.
    auto place = [&](const char* side, const char* type, std::optional<double> price, const char* tif) {
        return place_text(h, "AAPL", side, 10, type, price, std::nullopt, tif, std::nullopt, std::nullopt);
    };
    // Refusals happen before anything is sent.
    struct Refusal { const char* side; const char* type; std::optional<double> price; const char* message; };
    // Where the type is at fault a price is given, so a missing price cannot be the reason. Order
    // types are matched exactly, "limit" is refused, while the side and the time in force are
    // taken in either case, as "buy", "Sell" and "day" show below.
    const Refusal refusals[] = {
        {"BUY", "LIMIT", std::nullopt, "Limit price required for LIMIT orders"},
        {"BUY", "STOP", 1.0, "Unsupported order type: STOP"},
        {"BUY", "limit", 1.0, "Unsupported order type: limit"},
        {"HOLD", "MARKET", std::nullopt, "Invalid order side \"HOLD\": expected BUY or SELL"},
        {"", "MARKET", std::nullopt, "Invalid order side \"\": expected BUY or SELL"},
    };
    for (const auto& r : refusals) EXPECT_EQ(place(r.side, r.type, r.price, "DAY").error(), Error::config(r.message));
    // A time in force it does not take is refused, never sent as a day order.
    EXPECT_EQ(place("BUY", "MARKET", std::nullopt, "FOK").error(), Error::config("Unsupported time in force: FOK"));
    // The refusals must come from checks on this side of the connection; a single recorded order
    // would mean that one of them reached TWS first.
    EXPECT_EQ(fake.records("placeOrder").size(), 0u);

    // The number in the text is the id the order was sent under. It goes up by one per order, and
    // the refused calls above used none up, or this would not be 101.
    EXPECT_EQ(*place("buy", "LIMIT", 140.5, "GTC"), "Order 101 submitted");
    EXPECT_EQ(*place("Sell", "MARKET", std::nullopt, "day"), "Order 102 submitted");
    // place_order returns without waiting for the fake to record the message, so the test waits
    // for both.
    auto placed = fake.wait_records("placeOrder", 2);
    ASSERT_EQ(placed.size(), 2u);
    EXPECT_EQ(placed[0]["named"]["action"], "BUY");
    EXPECT_EQ(placed[0]["named"]["order_type"], "LMT");
    EXPECT_EQ(placed[0]["named"]["lmt_price"], "140.5");
    EXPECT_EQ(placed[0]["named"]["tif"], "GTC");
    EXPECT_EQ(placed[0]["named"]["account"], "DU1234567");
    EXPECT_EQ(placed[0]["named"]["exchange"], "SMART");
    EXPECT_EQ(placed[1]["named"]["action"], "SELL");
    EXPECT_EQ(placed[1]["named"]["order_type"], "MKT");
    // A market order sends its limit price as an empty field and not as 0, so that no price is
    // stated at all.
    EXPECT_EQ(placed[1]["named"]["lmt_price"], "");
    EXPECT_EQ(placed[1]["named"]["tif"], "DAY");
    EXPECT_EQ(placed[0]["fields"].size(), 115u);  // the count a published client sends at version 176

    struct Cancel { const char* id; Result<std::string> result; };
    // "+101" is read as 101 and reported without its sign. 99999999999 is a number but does not
    // fit 32 bits, whose largest signed value is 2147483647, so it is refused like "abc". For 4242
    // and 9 the refusal of TWS is passed on with its error number.
    const Cancel cancels[] = {
        {"7", std::string("Order 7 cancelled")},
        {"+101", std::string("Order 101 cancelled")},
        {"4242", fail(Error::config("Failed to cancel order: TWS error 10147: OrderId 4242 that needs to be "
                                    "cancelled is not found."))},
        {"9", fail(Error::config("Failed to cancel order: TWS error 10148: OrderId 9 that needs to be cancelled "
                                 "cannot be cancelled, state: Filled."))},
        {"abc", fail(Error::config("Invalid order ID: abc"))},
        {"99999999999", fail(Error::config("Invalid order ID: 99999999999"))},
    };
    // Whole results are compared, so a cancel that should fail but succeeds is caught as well as a
    // wrong text.
    for (const auto& c : cancels) EXPECT_EQ(h.cancel_order("DU1234567", c.id), c.result) << c.id;
    // Four of the six ids are valid numbers: 7, 101, 4242 and 9. Those TWS refuses were still
    // sent.
    EXPECT_EQ(fake.records("cancelOrder").size(), 4u);  // nothing sent for the invalid ids
    EXPECT_EQ(h.close_position("x", "AAPL").error(), Error::config("Use close_symbol_position for AAPL instead"));
}

TEST(IbkrAdapter, FirstOrderStepsOverTheOrdersReportedAtConnect) {
    auto scenario = basic_scenario();
    // The id has to be above both the number TWS offers and the highest order known from the
    // connect: the larger of 1 and 9 + 1 gives 10. Sending 7 again would address the existing
    // order instead of placing a new one.
    scenario["next_valid_id"] = 1;  // a stale number: orders 7, 8 and 9 exist
    FakeTwsProcess fake(scenario);
    auto s = connect_ok(config_for(fake));
    ASSERT_TRUE(s.handle);
    EXPECT_EQ(*place_text(*s.handle, "AAPL", "BUY", 1, "MARKET", std::nullopt, std::nullopt, "DAY", std::nullopt,
                          std::nullopt),
              "Order 10 submitted");
}

// TWS takes a client's new order ids only in increasing order. Orders and
// brackets placed from several threads at once (the agent's calls of
// different front ends) reach it so: each id taken and its order written as
// one step, a bracket's three as one.
TEST(IbkrAdapter, OrdersPlacedSideBySideReachTwsInTheOrderOfTheirIds) {
    FakeTwsProcess fake(basic_scenario());
    auto s = connect_ok(config_for(fake));
    ASSERT_TRUE(s.handle);
    // Threads with an even number place single orders and those with an odd number place brackets,
    // so the two paths compete for ids with each other as well as with themselves.
    constexpr int kThreads = 6, kEach = 20;
    const OrderRequest buy{.symbol = "AAPL", .side = OrderSide::Buy, .quantity = 1, .type = OrderType::Limit,
                           .limit_price = 100};
    OrderRequest sell = buy;
    sell.side = OrderSide::Sell;
    // An entry and two exits. The exits share one price because the test looks at ids and not at
    // fills.
    const BracketRequest bracket{buy, sell, sell};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const bool ok = t % 2 == 0 ? s.handle->place_order(buy).has_value()
                                           : s.handle->place_bracket(bracket).has_value();
                // Counted in an atomic, as several threads may fail at once, and checked in one
                // place after the join.
                if (!ok) ++failures;
            }
        });
    // The threads refer to locals of this test, so they must end before those are read or go out
    // of scope.
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);
    // Three threads place 20 orders each, 60, and three place 20 brackets of three orders each,
    // 180. Together that is 240, which is 3 * 20 * 4.
    const std::size_t sent = kThreads / 2 * kEach * 4;  // an order, or a bracket's three
    const auto placed = fake.wait_records("placeOrder", sent);
    ASSERT_EQ(placed.size(), sent);
    std::vector<long> ids;
    // The records are in order of arrival and hold the ids as text. They are turned into numbers
    // first, since as text "99" would sort behind "101".
    for (const auto& p : placed) ids.push_back(std::stol(p["named"]["order_id"].get<std::string>()));
    // is_sorted lets equal neighbours pass, so adjacent_find has to rule out duplicates; together
    // they demand strictly rising ids. Gaps are allowed.
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()) && std::adjacent_find(ids.begin(), ids.end()) == ids.end())
        << fmt::format("{}", fmt::join(ids, " "));
}

TEST(IbkrAdapter, LookupsAndDisconnect) {
    FakeTwsProcess fake(basic_scenario());
    auto s = connect_ok(config_for(fake));
    ASSERT_TRUE(s.handle);
    auto& h = *s.handle;
    auto found = h.search_symbol("AAP");
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 2u);
    EXPECT_EQ((*found)[0], (SymbolSuggest{std::nullopt, "265598", "AAPL", "APPLE INC", "Stock", "NASDAQ"}));
    // Details TWS leaves out arrive as empty optionals and not as empty strings, here the
    // description and the exchange of the CFD.
    EXPECT_EQ((*found)[1], (SymbolSuggest{std::nullopt, "38708077", "AAPL", std::nullopt, "CFD", std::nullopt}));

    auto info = h.get_instrument_info("AAPL");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->id, "265598");
    EXPECT_EQ(info->description, "APPLE INC");
    EXPECT_EQ(info->instrument_type, "Stock");
    EXPECT_EQ(info->currency, "USD");
    EXPECT_EQ(info->price_increment, 0.01);
    EXPECT_EQ(info->trading_hours, "20261215:0400-20261215:2000; 20261216:0400-20261216:2000");
    // An unknown symbol is an error with its own text, not an instrument with empty fields.
    EXPECT_EQ(h.get_instrument_info("ZZZZ").error(), Error::config("No contract found for ZZZZ"));

    EXPECT_EQ(h.get_positions()->size(), 2u);
    // The switch changes which account the position list is filtered by: two positions before, one
    // after. The order list is not filtered by it and keeps its three entries.
    ASSERT_TRUE(h.switch_account("DU7654321"));
    auto other = h.get_positions();
    ASSERT_EQ(other->size(), 1u);
    EXPECT_EQ((*other)[0].symbol, "NVDA");
    EXPECT_EQ(h.get_orders()->size(), 3u);

    ::testing::internal::CaptureStderr();
    h.disconnect();
    // A second disconnect must do no harm. It sets the flag again, finds the client gone and says
    // so, which is why the expected text has four lines.
    h.disconnect();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "[ibkr] disconnect: setting shutdown flag\n[ibkr] disconnect: client dropped, subscriptions will unblock\n"
              "[ibkr] disconnect: setting shutdown flag\n[ibkr] disconnect: client already gone\n");
    // The handle outlives its client, so calls after the disconnect have to return this error
    // instead of reaching for a client that was dropped.
    EXPECT_EQ(h.get_positions().error(), Error::config("IBKR client disconnected"));
    EXPECT_EQ(h.search_symbol("A").error(), Error::config("IBKR client disconnected"));
    // Order checks come before the client check.
    EXPECT_EQ(place_text(h, "A", "BUY", 1, "LIMIT", std::nullopt, std::nullopt, "DAY", std::nullopt, std::nullopt).error(),
              Error::config("Limit price required for LIMIT orders"));
    // The same order without the missing price passes the order checks and so gets as far as the
    // missing client.
    EXPECT_EQ(place_text(h, "A", "BUY", 1, "MARKET", std::nullopt, std::nullopt, "DAY", std::nullopt, std::nullopt).error(),
              Error::config("IBKR client disconnected"));
}

TEST(IbkrAdapter, ErrorsCarryWhatHappened) {
    Config nowhere;
    nowhere.broker.broker_type = BrokerType::Ibkr;
    // Nothing is expected to listen on port 1 of the loopback, so the connect is refused at once,
    // without a fake.
    nowhere.broker.gateway_address = "127.0.0.1:1";
    EXPECT_EQ(connect(nowhere).error().cause(), Error::Cause::Refused);
    // An address without a port cannot be tried at all, so it counts as bad input and not as a
    // failed connection.
    nowhere.broker.gateway_address = "no-port";
    EXPECT_EQ(connect(nowhere).error().cause(), Error::Cause::Invalid);

    FakeTwsProcess fake(basic_scenario());
    auto s = connect_ok(config_for(fake));
    ASSERT_TRUE(s.handle);
    auto& h = *s.handle;
    EXPECT_EQ(place_text(h, "A", "HOLD", 1, "MARKET", std::nullopt, std::nullopt, "DAY", std::nullopt, std::nullopt)
                  .error()
                  .cause(),
              Error::Cause::Invalid);
    // What TWS is never asked through this handle: nothing is sent.
    const auto stop =
        place_text(h, "A", "BUY", 1, "STOP_MARKET", std::nullopt, std::nullopt, "DAY", std::nullopt, std::nullopt);
    EXPECT_EQ(stop.error(), Error::config("Stop price required for STOP_MARKET orders"));
    EXPECT_EQ(stop.error().cause(), Error::Cause::Invalid);
    // Unsupported differs from Invalid: the request is well formed, but this handle does not offer
    // the operation, so other arguments would not help.
    EXPECT_EQ(h.close_position("x", "A").error().cause(), Error::Cause::Unsupported);
    const auto locate = h.request_short_locate("A", 1, "D");
    // The text starts with "HTTP error" although this adapter speaks to a socket. Callers should
    // branch on the cause, as the next line does.
    EXPECT_EQ(locate.error().display(), "HTTP error: Short locate not supported");
    EXPECT_EQ(locate.error().cause(), Error::Cause::Unsupported);
    EXPECT_EQ(h.accept_short_locate("L").error().cause(), Error::Cause::Unsupported);
    EXPECT_EQ(h.decline_short_locate("L").error().cause(), Error::Cause::Unsupported);
    // Read before the cancel below, so it covers the refusals above: none of them placed an order.
    EXPECT_EQ(fake.records("placeOrder").size(), 0u);
    // TWS received this cancel and said no, which makes it Rejected; the same holds for the
    // unknown symbol on the next line.
    EXPECT_EQ(h.cancel_order("", "4242").error().cause(), Error::Cause::Rejected);
    EXPECT_EQ(h.get_instrument_info("ZZZZ").error().cause(), Error::Cause::Rejected);
    ::testing::internal::CaptureStderr();
    h.disconnect();
    (void)::testing::internal::GetCapturedStderr();
    // The same kind of call that worked while connected now fails for the lost client, and the
    // cause lets callers tell that from a refusal.
    EXPECT_EQ(h.search_symbol("A").error().cause(), Error::Cause::Disconnected);
}

// index is the position of the wanted type in the BrokerEvent variant: 2 is read as AccountMetrics
// and 3 as Orders below, so reordering the variant breaks the callers. Other events are thrown
// away, and a test has to ask for events in the order they arrive.
std::optional<BrokerEvent> next_event(Receiver<BrokerEvent>& rx, std::size_t index) {
    // 50 turns of up to 200 ms give about 10 s when nothing comes. An unwanted event uses up a
    // turn too, so a flood of them ends the search sooner.
    for (int i = 0; i < 50; ++i) {
        auto r = rx.recv_timeout(200ms);
        if (r.status == RecvStatus::Ok && r.value->index() == index) return std::move(r.value);
        // A closed channel brings nothing more, so waiting on would just delay the failure.
        if (r.status == RecvStatus::Disconnected) break;
    }
    return std::nullopt;
}

TEST(IbkrAdapter, StreamerReportsPnlAndOrderUpdates) {
    struct Case { int server_version; OptF64 open_pl; double day_closed_pl; };
    // With server version 128 the P&L update fills just the daily figure: open_pl stays empty and
    // day_closed_pl is 0.0, while day_net_pl is 42.5 in both cases.
    for (const auto& c : {Case{176, 250.0, 12.0}, Case{128, std::nullopt, 0.0}}) {
        auto scenario = basic_scenario();
        scenario["server_version"] = c.server_version;
        FakeTwsProcess fake(scenario);
        auto s = connect_ok(config_for(fake));
        ASSERT_TRUE(s.streamer);
        auto stream = s.streamer->start();
        ASSERT_TRUE(stream);
        auto metrics = next_event(stream->events, 2);  // the P&L update sent at subscription
        ASSERT_TRUE(metrics) << c.server_version;
        const auto& m = std::get<ev::AccountMetrics>(*metrics);
        EXPECT_EQ(m.account_id, "DU1234567");
        EXPECT_EQ(m.metrics.day_net_pl, 42.5);
        EXPECT_EQ(m.metrics.open_pl, c.open_pl);
        EXPECT_EQ(m.metrics.day_closed_pl, c.day_closed_pl);
        EXPECT_EQ(m.metrics.net_liquidation, 100250.5);  // from the summary round trip

        // Placing an order through the handle is what makes the streamer report; the result is
        // checked first, so a refused order is not mistaken for a silent stream.
        ASSERT_TRUE(place_text(*s.handle, "AAPL", "BUY", 3, "LIMIT", 99.5, std::nullopt, "DAY", std::nullopt,
                               std::nullopt));
        auto orders = next_event(stream->events, 3);
        ASSERT_TRUE(orders);
        const auto& o = std::get<ev::Orders>(*orders);
        EXPECT_EQ(o.account_id, "DU1234567");
        // The event holds the new order alone and not the three known from the connect, so a
        // receiver has to merge it into its list and must not replace the list with it.
        ASSERT_EQ(o.orders.size(), 1u);
        EXPECT_EQ(o.orders[0].order_id, "101");
        EXPECT_EQ(o.orders[0].limit_price, 99.5);
        ::testing::internal::CaptureStderr();
        s.handle->disconnect();
        std::this_thread::sleep_for(300ms);  // the order thread notices within 100 ms, the P&L thread at once
        const std::string err = ::testing::internal::GetCapturedStderr();
        // Searched for and not compared as a whole: the two threads may end in either order, and
        // disconnect writes its own lines to the same stream.
        EXPECT_NE(err.find("[ibkr] order stream thread exited\n"), std::string::npos) << err;
        EXPECT_NE(err.find("[ibkr] P&L stream thread exited\n"), std::string::npos) << err;
    }
}

}  // namespace
}  // namespace quorvane::ibkr

namespace quorvane::ibkr {
namespace {

// Older servers use other layouts (versioned open orders and statuses, contract
// data with a version field, symbol samples without descriptions); the fake's
// layouts at these versions were checked with a published client.
TEST(IbkrAdapter, OlderServerVersionsDecodeTheSame) {
    // One version per layout. The expected values repeat those of the connect test, so whatever
    // the layout, the caller sees the same state.
    for (int version : {140, 163}) {
        auto scenario = basic_scenario();
        scenario["server_version"] = version;
        FakeTwsProcess fake(scenario);
        auto s = connect_ok(config_for(fake));
        ASSERT_TRUE(s.handle) << version;
        EXPECT_EQ(s.state.positions.size(), 2u) << version;
        ASSERT_EQ(s.state.orders.size(), 3u) << version;
        // The status and the average price come from different messages, the open order and its
        // status, so both layouts have to decode correctly for these two lines to pass.
        EXPECT_EQ(s.state.orders[1].status, "PENDINGCANCEL") << version;
        EXPECT_EQ(s.state.orders[1].average_price, 201.5) << version;
        ASSERT_TRUE(s.state.metrics) << version;
        EXPECT_EQ(s.state.metrics->net_liquidation, 100250.5) << version;
        auto info = s.handle->get_instrument_info("AAPL");
        ASSERT_TRUE(info) << version;
        EXPECT_EQ(info->description, "APPLE INC") << version;
        auto found = s.handle->search_symbol("AAP");
        ASSERT_TRUE(found) << version;
        EXPECT_EQ(found->at(0).description, std::nullopt) << version;  // descriptions arrive from 176 only
        EXPECT_EQ(*s.handle->cancel_order("", "7"), "Order 7 cancelled") << version;
        // The last field is the order id. The whole list is compared, so a field added for newer
        // servers must not be sent to these versions.
        EXPECT_EQ(fake.wait_records("cancelOrder", 1).at(0)["fields"], nlohmann::json({"4", "1", "7"})) << version;
    }
}

}  // namespace
}  // namespace quorvane::ibkr
