#include "quorvane/state.h"

#include <gtest/gtest.h>

#include "quorvane/error.h"

namespace quorvane {
namespace {

Account account(const std::string& id, std::optional<bool> paper = true) {
    Account a;
    a.id = id;
    a.account_code = id + "-code";
    a.paper = paper;
    return a;
}

Order order(const std::string& id, const std::string& symbol = "AAPL") {
    Order o;
    o.order_id = id;
    o.instrument = symbol;
    return o;
}

AccountMetrics equity(double value) {
    AccountMetrics m;
    m.equity = value;
    return m;
}

// current need not be A or B: the last AppState test passes ACC1, which is then current without
// being in the list.
ev::Accounts accounts_with_current(const std::string& current) {
    return ev::Accounts{{account("A"), account("B")}, account(current)};
}

TEST(AppState, OrdersForAnotherAccountAreDropped) {
    AppState s;
    s.apply(accounts_with_current("A"));
    s.apply(ev::Orders{"A", {order("1")}});
    s.apply(ev::Orders{"B", {order("2"), order("3")}});
    ASSERT_EQ(s.orders.size(), 1u);
    EXPECT_EQ(s.orders[0].order_id, "1");
    // An empty snapshot for the current account empties the list.
    s.apply(ev::Orders{"A", {}});
    EXPECT_TRUE(s.orders.empty());
}

TEST(AppState, SnapshotsBeforeAnyAccountAreBufferedPerAccount) {
    AppState s;
    s.apply(ev::Orders{"B", {order("1")}});
    s.apply(ev::Positions{"B", {Position{.uid = "p1"}}});
    s.apply(ev::Positions{"B", {Position{.uid = "p2"}, Position{.uid = "p3"}}});  // replaces the first
    s.apply(ev::Orders{"C", {order("9")}});
    // Making B current releases what was held for it: its one order and the two positions of the
    // second snapshot.
    s.apply(accounts_with_current("B"));
    ASSERT_EQ(s.orders.size(), 1u);
    ASSERT_EQ(s.positions.size(), 2u);
    EXPECT_EQ(s.positions[0].uid, "p2");
    EXPECT_FALSE(s.pending_orders.contains("B"));
    EXPECT_TRUE(s.pending_orders.contains("C"));  // other accounts stay buffered
    // With no account current, an empty account id applies directly.
    AppState t;
    t.apply(ev::Orders{"", {order("5")}});
    EXPECT_EQ(t.orders.size(), 1u);
}

Order with_status(Order o, const std::string& status) {
    o.status = status;
    return o;
}

std::vector<std::string> ids_of(const std::vector<Order>& list) {
    std::vector<std::string> ids;
    for (const auto& o : list) ids.push_back(o.order_id.value_or("-"));
    return ids;
}

// TWS reports one order at a time: every other order stays, a known one is
// updated in place, and one is dropped only once it is over.
TEST(AppState, ChangedOrdersMergeByIdAndLeaveOnlyWhenOver) {
    constexpr auto kChanged = ev::Orders::Scope::Changed;
    AppState s;
    s.apply(accounts_with_current("A"));
    // The listing at connect: the account's own orders and another client's.
    s.apply(ev::Orders{"A", {with_status(order("1"), "WORKING"), with_status(order("7", "MSFT"), "WORKING")}});
    s.apply(ev::Orders{"A", {with_status(order("2"), "PENDING")}, kChanged});
    s.apply(ev::Orders{"A", {with_status(order("3", "TSLA"), "WORKING")}, kChanged});
    EXPECT_EQ(ids_of(s.orders), (std::vector<std::string>{"1", "7", "2", "3"}));

    Order partly = with_status(order("2"), "WORKING");
    partly.filled_quantity = 4;
    s.apply(ev::Orders{"A", {partly}, kChanged});
    EXPECT_EQ(ids_of(s.orders), (std::vector<std::string>{"1", "7", "2", "3"}));
    EXPECT_EQ(s.orders[2], partly);

    s.apply(ev::Orders{"A", {with_status(order("1"), "FILLED")}, kChanged});
    s.apply(ev::Orders{"A", {with_status(order("3", "TSLA"), "CANCELLED")}, kChanged});
    Order flagged = with_status(order("7", "MSFT"), "WORKING");
    flagged.final_status = true;
    s.apply(ev::Orders{"A", {flagged}, kChanged});
    // An order first heard of when it is already over adds nothing.
    s.apply(ev::Orders{"A", {with_status(order("9"), "REJECTED")}, kChanged});
    EXPECT_EQ(ids_of(s.orders), (std::vector<std::string>{"2"}));

    // Another account's update is dropped; a complete list still replaces all.
    s.apply(ev::Orders{"B", {with_status(order("5"), "WORKING")}, kChanged});
    EXPECT_EQ(ids_of(s.orders), (std::vector<std::string>{"2"}));
    s.apply(ev::Orders{"A", {with_status(order("8"), "WORKING")}});
    EXPECT_EQ(ids_of(s.orders), (std::vector<std::string>{"8"}));
}

// A history request's answer tells old states of orders, not what works now.
// TWS numbers orders per API client: two clients' orders may share an id.
// An update names its order by permanent id, else by its client and id, so
// it never replaces or ends the other client's order of the same id; the
// first record of an order this session placed (no permanent id yet) and
// TWS's later ones (with it) are still one order.
TEST(AppState, ChangedOrdersOfTwoClientsSharingAnIdStayApart) {
    constexpr auto kChanged = ev::Orders::Scope::Changed;
    const auto of = [](std::int64_t client, std::optional<std::int64_t> perm, const std::string& status,
                       const char* symbol) {
        Order o = with_status(order("900000", symbol), status);
        o.api_client_id = client;
        o.perm_id = perm;
        return o;
    };
    AppState s;
    s.apply(accounts_with_current("A"));
    // The listing at connect holds every client's open orders.
    s.apply(ev::Orders{"A", {of(0, 5001, "WORKING", "MSFT"), of(7, 5002, "WORKING", "AAPL")}});
    s.apply(ev::Orders{"A", {of(7, std::nullopt, "WORKING", "AAPL")}, kChanged});
    s.apply(ev::Orders{"A", {of(7, 5002, "FILLED", "AAPL")}, kChanged});
    ASSERT_EQ(s.orders.size(), 1u);
    EXPECT_EQ(s.orders[0].instrument, "MSFT");
    EXPECT_EQ(s.orders[0].api_client_id, 0);

    // A client's order placed now: its first record, then TWS's.
    s.apply(ev::Orders{"A", {of(7, std::nullopt, "PENDING", "TSLA")}, kChanged});
    s.apply(ev::Orders{"A", {of(7, 5003, "WORKING", "TSLA")}, kChanged});
    ASSERT_EQ(s.orders.size(), 2u);
    EXPECT_EQ(s.orders[1].perm_id, 5003);
    s.apply(ev::Orders{"A", {of(0, 5001, "CANCELLED", "MSFT")}, kChanged});
    ASSERT_EQ(s.orders.size(), 1u);
    EXPECT_EQ(s.orders[0].instrument, "TSLA");
}

TEST(AppState, AHistoryAnswerLeavesTheWorkingOrdersAsTheyAre) {
    AppState s;
    s.apply(accounts_with_current("A"));
    s.apply(ev::Orders{"A", {with_status(order("1"), "WORKING")}});
    s.apply(ev::Orders{"A", {}, ev::Orders::Scope::History});
    s.apply(ev::Orders{"A", {with_status(order("1"), "PENDING"), with_status(order("2"), "FILLED")},
                       ev::Orders::Scope::History});
    ASSERT_EQ(ids_of(s.orders), (std::vector<std::string>{"1"}));
    EXPECT_EQ(s.orders[0].status, "WORKING");
}

TEST(AppState, ChangedOrdersBeforeAnyAccountAreMergedIntoTheBuffer) {
    constexpr auto kChanged = ev::Orders::Scope::Changed;
    AppState s;
    s.apply(ev::Orders{"B", {with_status(order("1"), "WORKING")}});
    s.apply(ev::Orders{"B", {with_status(order("2"), "WORKING")}, kChanged});
    s.apply(ev::Orders{"B", {with_status(order("1"), "CANCELLED")}, kChanged});
    s.apply(ev::Orders{"C", {with_status(order("4"), "WORKING")}, kChanged});
    s.apply(accounts_with_current("B"));
    EXPECT_EQ(ids_of(s.orders), (std::vector<std::string>{"2"}));
    EXPECT_EQ(ids_of(s.pending_orders.at("C")), (std::vector<std::string>{"4"}));
}

TEST(AppState, MetricsAreCachedPerAccountAndRestoredOnSwitch) {
    AppState s;
    s.apply(accounts_with_current("A"));
    s.apply(ev::AccountMetrics{equity(100), "A"});
    // B is not current, so this reaches only the cache: the visible equity stays 100 and becomes
    // 200 on the switch.
    s.apply(ev::AccountMetrics{equity(200), "B"});
    EXPECT_EQ(s.metrics->equity, 100);
    s.apply(ev::AccountSwitched{"B"});
    EXPECT_EQ(s.current_account_id(), "B");
    EXPECT_EQ(s.metrics->equity, 200);
    // An empty account id is neither cached nor applied while an account is current.
    s.apply(ev::AccountMetrics{equity(300), ""});
    EXPECT_EQ(s.metrics->equity, 200);
    EXPECT_FALSE(s.metrics_cache.contains(""));
    // With no current account it is applied but not cached.
    AppState t;
    t.apply(ev::AccountMetrics{equity(5), ""});
    EXPECT_EQ(t.metrics->equity, 5);
    EXPECT_TRUE(t.metrics_cache.empty());
}

TEST(AppState, AccountSwitchedRules) {
    AppState s;
    s.apply(accounts_with_current("A"));
    s.apply(ev::Orders{"A", {order("1")}});
    s.apply(ev::AccountMetrics{equity(100), "A"});
    // Emptying the cache by hand tells two outcomes apart: with the entry in place, keeping the
    // metrics and reloading them would both give 100.
    s.metrics_cache.clear();
    // Same account: lists kept, metrics replaced by the (absent) cached copy.
    s.apply(ev::AccountSwitched{"A"});
    EXPECT_EQ(s.orders.size(), 1u);
    EXPECT_FALSE(s.metrics.has_value());
    // Unknown id: nothing changes.
    s.apply(ev::AccountSwitched{"Z"});
    EXPECT_EQ(s.current_account_id(), "A");
    EXPECT_EQ(s.orders.size(), 1u);
    // Another account: lists cleared.
    s.apply(ev::AccountSwitched{"B"});
    EXPECT_TRUE(s.orders.empty());
}

TEST(AppState, AccountsChangeClearsListsAndUsesCache) {
    AppState s;
    s.apply(accounts_with_current("A"));
    s.apply(ev::AccountMetrics{equity(1), "B"});
    s.apply(ev::Orders{"A", {order("1")}});
    s.apply(accounts_with_current("B"));
    EXPECT_TRUE(s.orders.empty());
    EXPECT_EQ(s.metrics->equity, 1);
    // With no current account there is no cache entry to choose, so the metrics are cleared and
    // B's are not left standing.
    s.apply(ev::Accounts{{account("A")}, std::nullopt});
    EXPECT_FALSE(s.current_account_id());
    EXPECT_FALSE(s.metrics.has_value());
}

TEST(AppState, PositionSymbolsFilledFromKnownInstruments) {
    AppState s;
    s.apply(accounts_with_current("A"));
    Position p;
    p.position_key = PositionKey{"42", std::nullopt};
    s.apply(ev::Positions{"A", {p}});
    EXPECT_FALSE(s.positions[0].symbol.has_value());  // instrument not known yet
    Instrument inst;
    inst.id = "42";
    inst.symbol = "MSFT";
    s.apply(ev::Instruments{{inst}});
    // The lookup goes by id, 42 in both the position key and the instrument. The snapshot is sent
    // again, so this does not show whether positions already held would be updated.
    s.apply(ev::Positions{"A", {p}});
    EXPECT_EQ(s.positions[0].symbol, "MSFT");
}

// The symbol decides, not the id: id 2 takes the place of id 1 because both are AAPL. Two
// instruments without a symbol also count as the same, so 4 replaces 3 and two entries remain of
// the four.
TEST(AppState, InstrumentsReplaceBySymbol) {
    AppState s;
    Instrument a{.id = "1", .symbol = "AAPL"};
    Instrument b{.id = "2", .symbol = "AAPL"};
    Instrument none1{.id = "3"};
    Instrument none2{.id = "4"};
    s.apply(ev::Instruments{{a, none1}});
    s.apply(ev::Instruments{{b, none2}});
    ASSERT_EQ(s.instruments.size(), 2u);
    EXPECT_EQ(s.instruments[0].id, "2");
    EXPECT_EQ(s.instruments[1].id, "4");
}

// The second update carries only a bid: 1 becomes 1.5, while the absent ask and last leave the
// stored 2 and 3 alone.
TEST(AppState, PriceUpdatesMergeField) {
    AppState s;
    s.apply(ev::PriceUpdate{PriceQuote{.symbol = "AAPL", .bid = 1, .ask = 2, .last = 3}});
    s.apply(ev::PriceUpdate{PriceQuote{.symbol = "AAPL", .bid = 1.5}});
    const auto& q = s.quotes.at("AAPL");
    EXPECT_EQ(q.bid, 1.5);
    EXPECT_EQ(q.ask, 2);
    EXPECT_EQ(q.last, 3);
}

// The repeated L1 replaces its entry in place and keeps index 0, and L2 is added after it.
TEST(AppState, ShortLocatesReplaceById) {
    AppState s;
    ShortLocateRequest r{.id = "L1", .symbol = "AAPL"};
    s.apply(ev::ShortLocateUpdate{r});
    r.status = ShortLocateStatus::Quoted;
    s.apply(ev::ShortLocateUpdate{r});
    s.apply(ev::ShortLocateUpdate{ShortLocateRequest{.id = "L2"}});
    ASSERT_EQ(s.short_locates.size(), 2u);
    EXPECT_EQ(s.short_locates[0].status, ShortLocateStatus::Quoted);
}

// The first text of a rejection is compared with an order's code and also with its order id. The
// symbol, the second text, serves when the first is empty, and then only for orders whose status
// is REJECTED: MSFT marks the third order and leaves the fourth, which is WORKING.
TEST(AppState, OrderRejectionMatching) {
    struct Case {
        const char* name;
        ev::OrderRejection rejection;
        std::vector<bool> marked;  // per order: code "C1" / id "7" / REJECTED MSFT / WORKING MSFT
    };
    const Case cases[] = {
        {"by order code", {"C1", "", "r"}, {true, false, false, false}},
        {"by order id", {"7", "", "r"}, {false, true, false, false}},
        {"by symbol, rejected only", {"", "MSFT", "r"}, {false, false, true, false}},
        {"nothing to match", {"", "", "r"}, {false, false, false, false}},
    };
    for (const auto& c : cases) {
        AppState s;
        Order a = order("1");
        a.order_code = "C1";
        Order b = order("7");
        Order d = order("8", "MSFT");
        d.status = "REJECTED";
        Order e = order("9", "MSFT");
        e.status = "WORKING";
        s.orders = {a, b, d, e};
        s.apply(c.rejection);
        for (std::size_t i = 0; i < c.marked.size(); ++i)
            EXPECT_EQ(s.orders[i].reject_reason.has_value(), c.marked[i]) << c.name << " order " << i;
    }
}

// While no account is current, an empty id counts as the current one, which agrees with the
// empty-id snapshots applied at once in the tests above. As soon as ACC1 is current, the empty id
// no longer matches.
TEST(AppState, UserRouteAndCurrentAccountQueries) {
    AppState s;
    EXPECT_TRUE(s.is_current_account(""));
    EXPECT_FALSE(s.has_user_route());
    s.apply(accounts_with_current("ACC1"));
    EXPECT_FALSE(s.is_current_account(""));
    EXPECT_TRUE(s.is_current_account("ACC1"));
    s.apply(ev::UserSettings{{{"DEFAULT_ORDER_ROUTE_ACC1 STOCK", "SMART"}}});
    EXPECT_TRUE(s.has_user_route());
}

// A paper flag that is not known prints as None and a known false as Some(false); the rest of the
// guard message is the same for both.
TEST(ErrorDisplay, Texts) {
    EXPECT_EQ(Error::config("x").display(), "config error: x");
    EXPECT_EQ(Error::http("Short locate not supported").display(), "HTTP error: Short locate not supported");
    EXPECT_EQ(Error::live_account_guard("A1", std::nullopt).display(),
              "live account guard: account A1 is not a paper account (paperMoney=None). Set allow_live = true to "
              "trade on live accounts.");
    EXPECT_EQ(Error::live_account_guard("A1", false).display(),
              "live account guard: account A1 is not a paper account (paperMoney=Some(false)). Set allow_live = true "
              "to trade on live accounts.");
    EXPECT_EQ(Error::http_status(404, "http://x/y", "nope").display(), "HTTP error: HTTP 404 from http://x/y: nope");
}

}  // namespace
}  // namespace quorvane
