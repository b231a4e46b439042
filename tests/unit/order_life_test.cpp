// The order's life after it is sent, in the desk: trailing stops, changes of
// a working order (in place, or cancel-then-new as an event-driven
// sequence), brackets (linked by the broker, or held: the event table of
// what the holder places and cancels, and its file), and flatten.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli_fakes.h"
#include "quorvane/trading.h"

namespace quorvane::trading {
namespace {

using Code = Refusal::Code;

// A signed quantity tells long from short: 100 is long, -10 is short. Only the symbol and the
// quantity are filled in, so what the planners derive in these tests comes from those two, the
// quotes and the orders.
Position pos(const std::string& symbol, double qty) {
    Position p;
    p.symbol = symbol;
    p.quantity = qty;
    return p;
}

// Builds a broker record as the state would hold it. The defaults describe an untouched working
// order; status and filled are passed when a test needs a later stage, and filled is the running
// total, so 4 of 10 leaves 6.
Order order(const std::string& id, const std::string& symbol, const std::string& side, double qty, const char* type,
            std::optional<double> limit = {}, std::optional<double> stop = {}, const char* status = "WORKING",
            double filled = 0) {
    Order o;
    o.order_id = id;
    // The chain id differs from the order id on purpose: order "7" gets "c7", so a test can tell
    // which of the two a plan or a cancel carries.
    o.order_chain_id = "c" + id;
    o.instrument = symbol;
    o.side = side;
    o.quantity = qty;
    o.order_type = type;
    o.limit_price = limit;
    o.stop_price = stop;
    o.status = status;
    o.filled_quantity = filled;
    // GTC is a time in force that a change can keep, so the modify tests are not refused for it
    // unless they set another one.
    o.time_in_force = "GTC";
    return o;
}

// These two profiles pick the path a plan takes. With the first, changes go in place and brackets
// are linked by the broker; with the second, a change becomes cancel-then-new and a bracket needs
// a holder. The tests swap them to run one order through both paths.
Capabilities ibkr() { return ibkr_capabilities(); }
Capabilities dxtrade() { return dxtrade_capabilities(); }

// AAPL long 100 quoted at 100, MSFT short 10 quoted at 400, GME flat at 25.
struct Book {
    AppState state;
    // Tests overwrite the capabilities, the instrument and the state after construction, then ask
    // for a new Market. The venue's name and account stay "ibkr" and "ACC1" even with the DXtrade
    // capabilities.
    Capabilities caps = ibkr();
    std::optional<Instrument> instrument;
    Book() {
        state.positions = {pos("AAPL", 100), pos("MSFT", -10)};
        state.quotes["AAPL"] = PriceQuote{.symbol = "AAPL", .last = 100.0};
        state.quotes["MSFT"] = PriceQuote{.symbol = "MSFT", .last = 400.0};
        state.quotes["GME"] = PriceQuote{.symbol = "GME", .last = 25.0};
    }
    // Call this again after each change to the book's capabilities or instrument, because both are
    // taken when the Market is built. Passing `recent` brings in the orders already sent, which
    // the repeat guard needs; the null default plans without any history.
    Market market(const RecentOrders* recent = nullptr) {
        Market m{state, Venue{"ibkr", "ACC1", true, caps}, {}, instrument, recent};
        m.venue.caps.display_name = caps.display_name;
        return m;
    }
};

// Leaving out the limit makes a market order, which is how the bracket table gets an entry that
// has no price of its own.
OrderIntent intent(Action action, const std::string& symbol, std::int64_t qty, std::optional<double> limit = {}) {
    OrderIntent i;
    i.action = action;
    i.symbol = symbol;
    i.quantity = qty;
    i.limit_price = limit;
    // An action other than Buy or Sell gets the command "short"; the audit lines in the desk test
    // repeat this text as their command.
    i.command = action == Action::Buy ? "buy" : action == Action::Sell ? "sell" : "short";
    return i;
}

// ---- trailing stops ----------------------------------------------------------

TEST(OrderLifeTrail, ParsedAsAnAmountOrAPercent) {
    // The percent sign decides the flag, and the number is kept as typed: "1.5%" is 1.5 with the
    // flag set, not 0.015.
    EXPECT_EQ(*parse_trail("0.5"), (Trail{0.5, false}));
    EXPECT_EQ(*parse_trail("1.5%"), (Trail{1.5, true}));
    // "nan" and "inf" are here because the usual text-to-double conversions accept them, and a
    // plain "not above zero" check lets both through. A trail of 100% would put a long's stop at
    // zero. "1.5%%" checks that one sign is taken off and the remainder must still be a number.
    for (const char* bad : {"", "0", "-1", "%", "100%", "x", "1.5%%", "nan", "inf"}) {
        auto r = parse_trail(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().kind, Refusal::Kind::Usage) << bad;
    }
}

TEST(OrderLifeTrail, ProtectsAPositionWhereTheBrokerTakesThem) {
    // An empty `refused` means the plan must succeed. Otherwise `says` is a piece of the text to
    // find, so a row can name just the part that matters to it.
    struct Case {
        const char* name;
        Action action;
        const char* symbol;
        Trail trail;
        Capabilities caps;
        std::optional<Code> refused;
        const char* says;
    };
    const Case cases[] = {
        {"a sell of the long by an amount", Action::Sell, "AAPL", {1.0, false}, ibkr(), {}, ""},
        {"a cover of the short by a percent", Action::Buy, "MSFT", {2.0, true}, ibkr(), {}, ""},
        {"a broker without trailing stops", Action::Sell, "AAPL", {1.0, false}, dxtrade(), Code::NotSupported,
         "DXtrade takes no trailing stops; TRAILING_STOP orders are not sent (drop --trail)."},
        {"a buy that would open a long", Action::Buy, "GME", {1.0, false}, ibkr(), Code::Other,
         "A trailing buy only covers a short, and there is no short position in GME."},
        {"a sell beyond the long", Action::Sell, "AAPL", {1.0, false}, ibkr(), Code::Flip, "never turns it short"},
        {"an amount off the tick", Action::Sell, "AAPL", {0.005, false}, ibkr(), Code::Other, "not on the tick"},
    };
    for (const auto& c : cases) {
        Book b;
        b.caps = c.caps;
        // The flip row asks for 101 shares against a long of 100, one too many. The other rows use
        // 10, which fits within AAPL's 100 and equals the whole MSFT short.
        auto i = intent(c.action, c.symbol, c.refused == Code::Flip ? 101 : 10);
        i.trail = c.trail;
        auto plan = plan_order(i, b.market());
        if (!c.refused) {
            ASSERT_TRUE(plan) << c.name << ": " << plan.error().message;
            EXPECT_EQ(plan->request.type, OrderType::TrailingStop) << c.name;
            EXPECT_EQ(plan->request.position_effect, PositionEffect::Closing) << c.name;
            // Exactly one of the two trail fields may be set, matching the flag. The next check
            // requires the other to be empty, so a 2% trail cannot also go out as an amount of 2.
            EXPECT_EQ(c.trail.percent ? plan->request.trail_percent : plan->request.trail_amount, c.trail.value);
            EXPECT_FALSE(c.trail.percent ? plan->request.trail_amount : plan->request.trail_percent);
            continue;
        }
        ASSERT_FALSE(plan) << c.name;
        EXPECT_EQ(plan.error().code, *c.refused) << c.name;
        // The text is compared as command_line_text renders it for this intent, since the expected
        // wording includes the command-line flag to drop.
        EXPECT_NE(command_line_text(plan.error(), i).find(c.says), std::string::npos)
            << c.name << ": " << command_line_text(plan.error(), i);
    }
    // Two trails are two orders to the repeat guard; the preview shows the trail.
    Book b;
    // The two orders differ in the percent flag alone. At AAPL's last price of 100 both trails
    // even start at the same distance, 1.00, yet they part as the price moves, so a signature
    // built from the number without the flag would take the second for a repeat of the first.
    auto one = intent(Action::Sell, "AAPL", 10);
    one.trail = Trail{1.0, false};
    auto two = one;
    two.trail = Trail{1.0, true};
    EXPECT_NE(signature(*plan_order(one, b.market())), signature(*plan_order(two, b.market())));
    EXPECT_NE(preview(*plan_order(two, b.market())).find("  Trail:           1%\n"), std::string::npos);
    // A trailing close is an order, never the broker's whole-position close.
    b.caps = dxtrade();
    // Trailing stops are switched on for the DXtrade profile so that the plan gets past the
    // refusal in the table above and reaches the choice between an order and a whole-position
    // close.
    b.caps.trailing_stops = true;
    auto close = plan_close("AAPL", std::nullopt, false, b.market(), Trail{1.0, false});
    ASSERT_TRUE(close) << close.error().message;
    EXPECT_FALSE(close->whole_position);
    EXPECT_EQ(close->order.request.type, OrderType::TrailingStop);
}

// ---- changing a working order ---------------------------------------------------

TEST(OrderLifeModify, RulesCountTheChangedOrderAsReplaced) {
    struct Case {
        const char* name;
        Order working;
        ModifyIntent change;
        Capabilities caps;
        std::optional<Code> refused;
        const char* says;
    };
    // The change is addressed to order 7 in each row. The last row's working order is number 8,
    // which is how it reaches the "no such order" refusal.
    auto change = [](std::optional<double> limit, std::optional<double> stop = {},
                     std::optional<std::int64_t> qty = {}) { return ModifyIntent{"7", limit, stop, qty, false}; };
    const Case cases[] = {
        // The whole long is already working to sell: without counting the
        // order as replaced, moving its limit would be refused as a flip.
        {"moving the limit of a sell of the whole long", order("7", "AAPL", "SELL", 100, "LIMIT", 105.0),
         change(104.5), ibkr(), {}, ""},
        {"raising a sell beyond the long", order("7", "AAPL", "SELL", 100, "LIMIT", 105.0), change({}, {}, 101),
         ibkr(), Code::Flip, "never turns it short"},
        {"a limit far from the quote", order("7", "AAPL", "SELL", 100, "LIMIT", 105.0), change(120.0), ibkr(),
         Code::PriceBand, "Limit 120 is 20.0% away"},
        {"a limit price on a stop", order("7", "AAPL", "SELL", 10, "STOP", {}, 95.0), change(94.0), ibkr(),
         Code::Other, "Order 7 is a STOP_MARKET order: it has no limit price to change."},
        {"a stop price on a limit", order("7", "AAPL", "SELL", 10, "LIMIT", 105.0), change({}, 94.0), ibkr(),
         Code::Other, "it has no stop price to change"},
        {"nothing new", order("7", "AAPL", "SELL", 10, "LIMIT", 105.0), change(105.0), ibkr(), Code::Other,
         "Nothing to change: order 7 already has these values."},
        {"a quantity at what is filled", order("7", "AAPL", "SELL", 10, "LIMIT", 105.0, {}, "PARTIALLY_FILLED", 4),
         change({}, {}, 4), ibkr(), Code::Other, "Order 7 has filled 4 of 10 shares"},
        {"a trailing stop", order("7", "AAPL", "SELL", 10, "TRAIL"), change({}, {}, 5), ibkr(), Code::Other,
         "cancel it and place a new one"},
        {"an order the account does not have", order("8", "AAPL", "SELL", 10, "LIMIT", 105.0), change(104.0),
         ibkr(), Code::NoSuchOrder, "No order 7 in this account"},
    };
    // The book's AAPL is long 100 and quoted at 100. A limit of 104.5 is 4.5% away and passes,
    // while 120 is 20% away and falls outside the price band. Raising the sell to 101 exceeds the
    // long by one share even with the old order left out of the count.
    for (const auto& c : cases) {
        Book b;
        b.caps = c.caps;
        // The working order replaces the book's whole order list, so no other order can add to the
        // shares counted against the position.
        b.state.orders = {c.working};
        auto plan = plan_modify(c.change, b.market());
        if (!c.refused) {
            ASSERT_TRUE(plan) << c.name << ": " << plan.error().message;
            continue;
        }
        ASSERT_FALSE(plan) << c.name;
        EXPECT_EQ(plan.error().code, *c.refused) << c.name;
        EXPECT_NE(plan.error().message.find(c.says), std::string::npos) << c.name << ": " << plan.error().message;
    }
}

// The changed order lives as long as the old one: a time in force this
// program cannot send is refused, never turned into DAY; none shown is DAY,
// as an order sent without one is.
TEST(OrderLifeModify, KeepsTheOrdersTimeInForceOrRefuses) {
    // An empty `kept` marks a refusal, and `says` is then the whole message, compared for
    // equality. The "gtc" row shows that letter case does not matter.
    struct Case {
        const char* tif;
        std::optional<TimeInForce> kept;
        const char* says;
    };
    const Case cases[] = {
        {"DAY", TimeInForce::Day, ""},
        {"gtc", TimeInForce::Gtc, ""},
        {"GTD", {}, "Order 7 has time in force GTD, which a change could not keep: cancel it and place a new one."},
        {"FOK", {}, "Order 7 has time in force FOK, which a change could not keep: cancel it and place a new one."},
        {"", TimeInForce::Day, ""},
    };
    for (const auto& c : cases) {
        // Both profiles are run because the replaced order is sent differently on each, in place
        // or as a new order, and the time in force has to survive either way.
        for (const Capabilities& caps : {ibkr(), dxtrade()}) {
            SCOPED_TRACE(fmt::format("{} on {}", c.tif, caps.native_modify ? "IBKR" : "DXtrade"));
            Book b;
            b.caps = caps;
            Order o = order("7", "AAPL", "SELL", 10, "LIMIT", 105.0);
            // Both text fields of the record are set. order() has already written GTC into the
            // first, and leaving it there would let the FOK, GTD and empty rows pass through as
            // GTC.
            o.time_in_force = c.tif;
            o.tif = c.tif;
            b.state.orders = {o};
            auto plan = plan_modify({"7", 104.5, {}, {}, false}, b.market());
            if (c.kept) {
                ASSERT_TRUE(plan) << plan.error().message;
                EXPECT_EQ(plan->changed.request.time_in_force, *c.kept);
                continue;
            }
            ASSERT_FALSE(plan);
            EXPECT_EQ(plan.error().message, c.says);
        }
    }
}

// A bracket's exits both work for the whole long (one cancels the other):
// moving one, or cutting it, adds no shares and is not a flip; more shares
// are. A new order (cancel-then-new) is checked as the replacement will be,
// with the sibling still working.
TEST(OrderLifeModify, AnExitOfAPairMovesWithoutCountingItsSibling) {
    // The rows are checked against a long of 20 with two exits of 20 each, which is why a quantity
    // of 21 is one share too many and 10 is a cut.
    struct Case {
        const char* name;
        Capabilities caps;
        ModifyIntent change;
        std::optional<Code> refused;
    };
    const Case cases[] = {
        {"trailing the stop-loss up", ibkr(), {"21", {}, 97.5, {}, true}, {}},
        {"moving the take-profit", ibkr(), {"22", 104.0, {}, {}, true}, {}},
        {"cutting the stop-loss", ibkr(), {"21", {}, {}, 10, true}, {}},
        {"raising the stop-loss", ibkr(), {"21", {}, {}, 21, true}, Code::Flip},
        {"a new order beside the sibling", dxtrade(), {"21", {}, 97.5, {}, true}, Code::Flip},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Book b;
        b.caps = c.caps;
        // The long is set to 20 so that each exit covers it whole. In place, the changed order and
        // its sibling count as one exit of 20. With cancel-then-new the replacement's 20 stand
        // beside the sibling's 20, 40 against 20 shares, and the change is refused as a flip.
        b.state.positions = {pos("AAPL", 20)};
        b.state.orders = {order("21", "AAPL", "SELL", 20, "STOP", {}, 97.0), order("22", "AAPL", "SELL", 20, "LIMIT", 105.0)};
        auto plan = plan_modify(c.change, b.market());
        if (!c.refused) {
            EXPECT_TRUE(plan) << plan.error().message;
            continue;
        }
        ASSERT_FALSE(plan);
        EXPECT_EQ(plan.error().code, *c.refused) << plan.error().message;
    }
}

// A working short's own shares are what it is changed from: moving or
// cutting it needs no further borrow, and the locate it holds counts for its
// new values. GME is flat; one accepted locate covers 100 shares.
TEST(OrderLifeModify, AWorkingShortCountsItsOwnLocatedShares) {
    // A null `refused` means the plan must succeed; otherwise it is the full message, compared for
    // equality.
    struct Case {
        const char* name;
        Capabilities caps;
        std::optional<Instrument> instrument;
        ModifyIntent change;
        const char* refused;  // the message, or none
    };
    // The borrow status comes from a text entry in the instrument's additional fields. Rows
    // without an instrument leave it unknown, and then growing the short depends on what the
    // located shares cover.
    Instrument easy;
    easy.additional_fields = std::map<std::string, std::string>{{"EASY_TO_BORROW", "true"}};
    const Case cases[] = {
        {"DXtrade: moving the limit", dxtrade(), {}, {"31", 25.5, {}, {}, false}, nullptr},
        {"DXtrade: cutting it", dxtrade(), {}, {"31", {}, {}, 50, false}, nullptr},
        {"DXtrade: beyond the locate", dxtrade(), {}, {"31", {}, {}, 150, false},
         "Cannot short 150 GME: its borrow status is unknown and accepted locates cover 100 shares"},
        {"IBKR: cutting it, borrow status unknown", ibkr(), {}, {"31", {}, {}, 50, false}, nullptr},
        {"IBKR: more shares, borrow status unknown", ibkr(), {}, {"31", {}, {}, 150, false},
         "Cannot short 150 GME: its borrow status is unknown"},
        {"IBKR: more shares, easy to borrow", ibkr(), easy, {"31", {}, {}, 150, false}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Book b;
        b.caps = c.caps;
        b.instrument = c.instrument;
        // One accepted locate of 100 stands beside a working short of 100. Moving the limit or
        // cutting to 50 stays within those shares. On DXtrade 150 goes beyond the locate, and the
        // message names the 100 it covers; on IBKR the growth to 150 passes once the instrument
        // says the stock is easy to borrow.
        b.state.short_locates = {ShortLocateRequest{.id = "L1", .symbol = "GME", .requested_quantity = 100,
                                                    .status = ShortLocateStatus::Accepted}};
        // The side is a plain SELL. GME has no position in the book, so the order opens a short
        // and the borrow rules apply to it.
        b.state.orders = {order("31", "GME", "SELL", 100, "LIMIT", 25.0)};
        auto plan = plan_modify(c.change, b.market());
        if (!c.refused) {
            EXPECT_TRUE(plan) << plan.error().message;
            continue;
        }
        ASSERT_FALSE(plan);
        EXPECT_EQ(plan.error().code, Code::Borrow);
        EXPECT_EQ(plan.error().message, c.refused);
    }
}

// One partly filled order is changed in both ways, because the quantity sent differs: an in-place
// change names the order's new total, a replacement names the shares still to fill.
TEST(OrderLifeModify, InPlaceSendsTheWholeQuantityElseTheRest) {
    Book b;
    // Ten ordered and four filled. Asking for 12 in place sends 12 to the broker and gives the
    // rules 12 - 4 = 8; replacing without a new quantity sends 10 - 4 = 6.
    b.state.orders = {order("7", "AAPL", "SELL", 10, "STOP_LIMIT", 94.0, 95.0, "PARTIALLY_FILLED", 4)};
    auto in_place = plan_modify({"7", {}, 95.5, 12, false}, b.market());
    ASSERT_TRUE(in_place) << in_place.error().message;
    EXPECT_TRUE(in_place->in_place);
    EXPECT_EQ(in_place->target_id, "7");
    EXPECT_EQ(in_place->changed.request.quantity, 12);  // TWS takes the whole order's quantity
    EXPECT_EQ(in_place->changed.intent.quantity, 8);    // the rules see what is left to fill
    // The change names no limit, so the working order's 94 is carried over. An in-place change
    // sends the full set of values, not just the ones that moved.
    EXPECT_EQ(in_place->changed.request.limit_price, 94.0);
    EXPECT_EQ(in_place->changed.request.stop_price, 95.5);
    Order shown = b.state.orders[0];
    // The sent change counts as shown once the broker's record carries the new values. The record
    // as it stood before, with quantity 10 and stop 95, must not count, or the change would look
    // confirmed before the broker had taken it up.
    EXPECT_FALSE(shows_change(shown, *in_place));
    shown.quantity = 12;
    shown.stop_price = 95.5;
    EXPECT_TRUE(shows_change(shown, *in_place));
    const std::string text = modify_preview(*in_place);
    for (const char* line : {"  How:             changed in place", "  Quantity:        10 -> 12\n",
                             "  Limit price:     94 (unchanged)\n", "  Stop price:      95 -> 95.5\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;

    b.caps = dxtrade();
    // The order is found by its chain id as well as by its own id, and the plan keeps that chain
    // id as the target of the cancel.
    auto replaced = plan_modify({"c7", {}, 95.5, {}, false}, b.market());  // DXtrade names the chain
    ASSERT_TRUE(replaced) << replaced.error().message;
    EXPECT_FALSE(replaced->in_place);
    EXPECT_EQ(replaced->target_id, "c7");
    EXPECT_EQ(replaced->changed.request.quantity, 6);
    EXPECT_NE(modify_preview(*replaced).find("its place in the queue is lost"), std::string::npos);
}

// One tick towards the market: a limit buy up, a limit sell down, a stop the
// other way (towards the price it waits for), a stop-limit's two prices
// together; away the opposite. The tick is the price's own, the smaller one
// where a move down crosses $1; a price off the tick lands on the next one.
TEST(OrderLifeModify, ATickTowardsOrAwayFromTheMarket) {
    // `increment` is the instrument's own price step; left empty, the step is chosen from the
    // price. An empty `limit` or `stop` means that the change must leave that price unset.
    struct Case {
        const char* name;
        Order order;
        bool toward;
        std::optional<double> increment;
        std::optional<double> limit, stop;
    };
    // The default step is 0.01 from $1 up and 0.0001 below it, so 1.00 moves down to 0.9999 rather
    // than 0.99, and 0.9999 moves up to 1.00. An increment of 0.05 takes 10.50 to 10.55. From
    // 10.503 the move ends on 10.51 or 10.50, not on 10.513 or 10.493.
    const Case cases[] = {
        {"limit buy towards", order("1", "AAPL", "BUY", 10, "LIMIT", 10.50), true, {}, 10.51, {}},
        {"limit buy away", order("1", "AAPL", "BUY", 10, "LIMIT", 10.50), false, {}, 10.49, {}},
        {"limit sell towards", order("1", "AAPL", "SELL", 10, "LIMIT", 10.50), true, {}, 10.49, {}},
        {"stop sell towards", order("1", "AAPL", "SELL", 10, "STOP", {}, 9.80), true, {}, {}, 9.81},
        {"stop buy towards", order("1", "AAPL", "BUY", 10, "STP", {}, 11.20), true, {}, {}, 11.19},
        {"stop-limit sell towards", order("1", "AAPL", "SELL", 10, "STOP_LIMIT", 9.70, 9.80), true, {}, 9.71, 9.81},
        {"the instrument's increment", order("1", "AAPL", "BUY", 10, "LMT", 10.50), true, 0.05, 10.55, {}},
        {"down across $1", order("1", "GME", "BUY", 10, "LIMIT", 1.00), false, {}, 0.9999, {}},
        {"up from below $1", order("1", "GME", "BUY", 10, "LIMIT", 0.9999), true, {}, 1.00, {}},
        {"off the tick up", order("1", "AAPL", "BUY", 10, "LIMIT", 10.503), true, {}, 10.51, {}},
        {"off the tick down", order("1", "AAPL", "BUY", 10, "LIMIT", 10.503), false, {}, 10.50, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto change = tick_change(c.order, c.toward, c.increment);
        ASSERT_TRUE(change.has_value()) << change.error().message;
        EXPECT_EQ(change->order_id, "1");
        // Prices are compared exactly, so a result must be the same double as the written decimal.
        // A sum that kept a small binary remainder would fail here.
        EXPECT_EQ(change->limit_price, c.limit);
        EXPECT_EQ(change->stop_price, c.stop);
        // A price move leaves the quantity unset, so the later plan keeps the order's own size.
        EXPECT_FALSE(change->quantity);
    }
    // An order without a price gives an error rather than an empty change, which could otherwise
    // be passed on to plan_modify as though something had been asked.
    const auto market = tick_change(order("2", "AAPL", "BUY", 10, "MARKET"), true, std::nullopt);
    ASSERT_FALSE(market.has_value());
    EXPECT_EQ(market.error().message, "Order 2 is a MARKET order: it has no price to move.");
    // A typed price is the limit where there is one, else the stop.
    EXPECT_EQ(price_change(order("3", "AAPL", "SELL", 10, "STOP_LIMIT", 9.7, 9.8), 9.75).limit_price, 9.75);
    // This order has a stop and no limit, so the typed 9.75 becomes the stop. For the stop-limit
    // above, the same number becomes the limit.
    EXPECT_EQ(price_change(order("3", "AAPL", "SELL", 10, "STOP", {}, 9.8), 9.75).stop_price, 9.75);
}

// Drives the cancel-then-new sequence through its calls in order: cancel_sent with the broker's
// answer and the time, observe for each record that comes in, advance for the next step, and
// replacement once that step is Place.
TEST(OrderLifeReplace, CancelThenTheRestAsAnEventTable) {
    // The sequence's steps for what the broker answers and shows.
    struct Case {
        // `rest` is what is left to place after the fills seen. It is checked in each row and is
        // zero unless the step is Place. Times count in milliseconds from the cancel at 0.
        const char* name;
        SendResult::Kind cancel;
        std::vector<Order> shown;  // records of the order, in order
        std::int64_t at_ms;        // when advance is asked (cancel at 0)
        ReplaceSequence::Step step;
        std::int64_t rest;
    };
    const auto rec = [](const char* status, double filled) {
        return order("7", "AAPL", "SELL", 10, "LIMIT", 105.0, {}, status, filled);
    };
    // The order is for 10. Records of 3 and then 4 filled leave 10 - 4 = 6, since the later total
    // replaces the earlier one. The wait ends at exactly 10,000: one millisecond before it is
    // still Waiting, at it the outcome is Unknown. An unanswered cancel stays Unknown even when a
    // CANCELED record is seen, so nothing new is placed on a guess.
    const Case cases[] = {
        {"cancelled untouched", SendResult::Kind::Sent, {rec("CANCELED", 0)}, 100, ReplaceSequence::Step::Place, 10},
        {"cancelled after a part filled", SendResult::Kind::Sent, {rec("PARTIALLY_FILLED", 3), rec("CANCELED", 4)},
         100, ReplaceSequence::Step::Place, 6},
        {"filled before the cancel took", SendResult::Kind::Sent, {rec("COMPLETED", 10)}, 100,
         ReplaceSequence::Step::Filled, 0},
        {"still working, not yet late", SendResult::Kind::Sent, {rec("WORKING", 0)}, 9'999,
         ReplaceSequence::Step::Waiting, 0},
        {"still working at the deadline", SendResult::Kind::Sent, {rec("WORKING", 0)}, 10'000,
         ReplaceSequence::Step::Unknown, 0},
        {"cancel unanswered", SendResult::Kind::Unknown, {rec("CANCELED", 0)}, 100, ReplaceSequence::Step::Unknown, 0},
        {"cancel refused: it had just filled", SendResult::Kind::Rejected, {rec("COMPLETED", 10)}, 100,
         ReplaceSequence::Step::Filled, 0},
        {"cancel refused, the order works on", SendResult::Kind::Rejected, {rec("WORKING", 0)}, 2'000,
         ReplaceSequence::Step::Refused, 0},
        {"cancel not sent", SendResult::Kind::Failed, {}, 100, ReplaceSequence::Step::Refused, 0},
    };
    for (const auto& c : cases) {
        Book b;
        b.caps = dxtrade();
        b.state.orders = {rec("WORKING", 0)};
        auto plan = plan_modify({"7", 104.0, {}, {}, false}, b.market());
        ASSERT_TRUE(plan) << plan.error().message;
        ReplaceSequence seq(*plan);
        EXPECT_EQ(seq.step(), ReplaceSequence::Step::Cancel);
        seq.cancel_sent(c.cancel, 0);
        // The final record comes as an event; the state drops a final order.
        for (const auto& o : c.shown) seq.observe(ev::Orders{"ACC1", {o}});
        // The state passed to advance no longer lists the order, in the rows that end as well as
        // in those still working. The sequence therefore has to judge by the records it observed,
        // and an order missing from the state is not by itself taken as ended.
        AppState after = b.state;
        after.orders.clear();
        EXPECT_EQ(seq.advance(after, c.at_ms), c.step) << c.name;
        EXPECT_EQ(seq.rest(), c.rest) << c.name;
        if (c.step == ReplaceSequence::Step::Place) {
            // The replacement is planned against the state of this moment, without the old order,
            // so the checks do not count the cancelled shares next to the new ones.
            auto next = seq.replacement(Market{after, b.market().venue, {}, std::nullopt, nullptr});
            ASSERT_TRUE(next) << next.error().message;
            EXPECT_EQ(next->request.quantity, c.rest);
            EXPECT_EQ(next->request.limit_price, 104.0);
            EXPECT_EQ(next->request.side, OrderSide::Sell);
            // The new order's audit entry names the order it replaces and the intent that
            // cancelled it, so the two sends can be joined when the trail is read later.
            EXPECT_EQ(seq.replacement_audit("I1")["replaces"]["order_id"], "7");
            EXPECT_EQ(seq.replacement_audit("I1")["replaces"]["cancel_intent"], "I1");
        }
    }
}

// A broker may repeat a record a step behind (TWS's two kinds of order
// message): WORKING after CANCELED is stale, and the rest is placed.
TEST(OrderLifeReplace, ARecordBehindTheFinalOneIsStale) {
    Book b;
    b.caps = dxtrade();
    b.state.orders = {order("7", "AAPL", "SELL", 10, "LIMIT", 105.0)};
    auto plan = plan_modify({"7", 104.0, {}, {}, false}, b.market());
    ASSERT_TRUE(plan) << plan.error().message;
    ReplaceSequence seq(*plan);
    seq.cancel_sent(SendResult::Kind::Sent, 0);
    // A final status sticks. The CANCELED record fixes 3 filled of 10, and the late WORKING record
    // must neither reopen the order nor keep the sequence waiting, so 7 are left to place.
    seq.observe(ev::Orders{"ACC1", {order("7", "AAPL", "SELL", 10, "LIMIT", 105.0, {}, "CANCELED", 3)}});
    seq.observe(ev::Orders{"ACC1", {order("7", "AAPL", "SELL", 10, "LIMIT", 105.0, {}, "WORKING", 3)}});
    AppState after = b.state;
    after.orders.clear();
    EXPECT_EQ(seq.advance(after, 100), ReplaceSequence::Step::Place);
    EXPECT_EQ(seq.rest(), 7);
}

// ---- brackets -------------------------------------------------------------------------

TEST(OrderLifeBracket, ExitsOnTheOtherSideAroundTheEntry) {
    Book b;
    // For a buy the stop-loss sits below the entry and the take-profit above it: 24 < 25 < 27.5.
    // The exits become a stop-market and a limit order, both on the selling side and both for the
    // entry's full 10 shares.
    auto buy = plan_bracket(intent(Action::Buy, "GME", 10, 25.0), 24.0, 27.5, b.market());
    ASSERT_TRUE(buy) << buy.error().message;
    EXPECT_TRUE(buy->native);
    EXPECT_EQ(buy->stop_loss.request.side, OrderSide::Sell);
    EXPECT_EQ(buy->stop_loss.request.type, OrderType::StopMarket);
    EXPECT_EQ(buy->stop_loss.request.stop_price, 24.0);
    EXPECT_EQ(buy->take_profit.request.type, OrderType::Limit);
    EXPECT_EQ(buy->take_profit.request.limit_price, 27.5);
    EXPECT_EQ(buy->take_profit.request.quantity, 10);
    // Marked as closing although the book holds no GME yet: the exit is planned for the shares the
    // entry will bring.
    EXPECT_EQ(buy->take_profit.request.position_effect, PositionEffect::Closing);
    const auto req = bracket_request(*buy);
    EXPECT_EQ(req.entry.limit_price, 25.0);
    EXPECT_EQ(bracket_audit_fields(*buy)["bracket"]["stop_loss"]["stop_price"], 24.0);

    // `held` says whether a holder is there to work the exits. `says` is a part of the refusal,
    // and an empty `refused` means the plan must succeed.
    struct Case {
        const char* name;
        OrderIntent entry;
        double stop_loss, take_profit;
        Capabilities caps;
        bool held;
        std::optional<Code> refused;
        const char* says;
    };
    auto forced = [](OrderIntent i) {  // a short the borrow check lets through
        i.force = true;
        return i;
    };
    // Without a limit, the entry's last quote of 25 is the middle that the exits must stand
    // around: 24 and 26 pass for a buy, while a short's take-profit at 25.5 is on the wrong side
    // of it. A short's order is mirrored, with the stop-loss at 26 above and the take-profit at 23
    // below.
    const Case cases[] = {
        {"a short's exits above and below", forced(intent(Action::Short, "GME", 10, 25.0)), 26.0, 23.0, ibkr(), false,
         {}, ""},
        {"a market entry is placed around the quote", intent(Action::Buy, "GME", 10), 24.0, 26.0, ibkr(), false, {},
         ""},
        {"a buy's stop-loss above the entry", intent(Action::Buy, "GME", 10, 25.0), 25.5, 27.0, ibkr(), false,
         Code::Other,
         "A buy bracket's stop-loss must be below and its take-profit above the entry's limit 25: stop-loss 25.5, "
         "take-profit 27."},
        {"a short's take-profit above the quote", forced(intent(Action::Short, "GME", 10)), 26.0, 25.5, ibkr(), false,
         Code::Other, "the entry's last quote 25"},
        {"an exit off the tick", intent(Action::Buy, "GME", 10, 25.0), 24.005, 27.0, ibkr(), false, Code::Other,
         "Stop-loss price 24.005 is not on the tick"},
        {"DXtrade with no holder", intent(Action::Buy, "GME", 10, 25.0), 24.0, 27.0, dxtrade(), false, Code::NoHolder,
         "A DXtrade bracket needs a running agent"},
        {"DXtrade held by the agent", intent(Action::Buy, "GME", 10, 25.0), 24.0, 27.0, dxtrade(), true, {}, ""},
    };
    for (const auto& c : cases) {
        Book b2;
        b2.caps = c.caps;
        auto plan = plan_bracket(c.entry, c.stop_loss, c.take_profit, b2.market(), c.held);
        if (!c.refused) {
            ASSERT_TRUE(plan) << c.name << ": " << plan.error().message;
            // A plan that succeeds takes its form from the broker's capability, not from the
            // caller: the DXtrade row is accepted with `native` false because a holder is there.
            EXPECT_EQ(plan->native, c.caps.native_brackets) << c.name;
            continue;
        }
        ASSERT_FALSE(plan) << c.name;
        EXPECT_EQ(plan.error().code, *c.refused) << c.name;
        EXPECT_NE(plan.error().message.find(c.says), std::string::npos) << c.name << ": " << plan.error().message;
    }
}

// One bracket held through a day: what each record it sees makes it do.
class HeldBracketTable : public ::testing::Test {
protected:
    // Builds bracket B1 for a buy of 10 GME at 25, with exits at 24 and 27 and the entry already
    // known as order E1. One test calls this again in its middle to start on a new bracket.
    void SetUp() override {
        Book b;
        b.caps = dxtrade();
        auto plan = plan_bracket(intent(Action::Buy, "GME", 10, 25.0), 24.0, 27.0, b.market(), true);
        ASSERT_TRUE(plan) << plan.error().message;
        bracket_.emplace("B1", *plan, "E1");
    }
    // Feeds one record and returns the actions it sets off, as text.
    std::vector<std::string> see(const Order& o) {
        // The order matters: observe updates the bracket from the record, and the actions are
        // asked for afterwards, so the result shows what this record set off, together with
        // anything not yet handed out.
        bracket_->observe(o);
        return actions();
    }
    // Turns the actions into short texts such as "place SL1 SELL 4". Pairs are numbered from 0 in
    // the bracket and from 1 in the text. Asking has an effect: an action handed out is not
    // offered again, so a caller has to carry out what it receives.
    std::vector<std::string> actions() {
        std::vector<std::string> out;
        for (auto& a : bracket_->next_actions()) {
            const char* leg = a.leg == HeldBracket::Leg::StopLoss ? "SL" : "TP";
            if (a.kind == HeldBracket::Action::Kind::Place) {
                out.push_back(fmt::format("place {}{} {} {}", leg, a.pair + 1, to_text(a.order.request.side),
                                          a.order.intent.quantity));
                EXPECT_TRUE(a.order.intent.force) << "the holder places each exit once";
                EXPECT_EQ(a.audit["bracket"], "B1");
            } else {
                // The fallback "?" makes a cancel without a known order id show up as a mismatch
                // in the expected text.
                out.push_back(fmt::format("cancel {}{} {}", leg, a.pair + 1, a.target.order_id.value_or("?")));
            }
            pending_.push_back(a);
        }
        return out;
    }
    // The broker's positive answer to a placement or a cancel. Its id is what the bracket uses to
    // recognise that exit's later records.
    SendResult sent(const std::string& id) { return {SendResult::Kind::Sent, "ok", id, {}, std::nullopt}; }
    // The filled quantity is the total so far, not the size of the latest fill: 4 and later 10
    // means that 6 more shares came in.
    static Order entry(double filled, const char* status = "PARTIALLY_FILLED") {
        return order("E1", "GME", "BUY", 10, "LIMIT", 25.0, {}, status, filled);
    }
    // Each exit record has the shape of a sell limit at 27, even when it stands for a stop-loss.
    // The bracket tells its legs apart by order id, so "S1" is the stop-loss whatever its type
    // says.
    static Order exit(const std::string& id, double qty, double filled, const char* status) {
        return order(id, "GME", "SELL", qty, "LIMIT", 27.0, {}, status, filled);
    }
    std::optional<HeldBracket> bracket_;
    // The full actions behind the texts, added to on each call, for checks on what the text leaves
    // out, such as the chain id of a cancel's target.
    std::vector<HeldBracket::Action> pending_;
};

TEST_F(HeldBracketTable, ExitsFollowTheFillsAndCancelEachOther) {
    using V = std::vector<std::string>;
    // An entry that is working but unfilled sets off nothing. Exits sent now would sell shares the
    // account does not have yet.
    EXPECT_EQ(see(entry(0, "WORKING")), V{});
    EXPECT_EQ(see(entry(4)), (V{"place SL1 SELL 4", "place TP1 SELL 4"}));
    EXPECT_EQ(actions(), V{}) << "each action is handed out once";
    bracket_->placed(0, HeldBracket::Leg::StopLoss, sent("S1"));
    bracket_->placed(0, HeldBracket::Leg::TakeProfit, sent("T1"));
    // The total rises from 4 to 10, so a second pair covers the 6 new shares and the first pair
    // keeps its 4.
    EXPECT_EQ(see(entry(10, "COMPLETED")), (V{"place SL2 SELL 6", "place TP2 SELL 6"}));
    bracket_->placed(1, HeldBracket::Leg::StopLoss, sent("S2"));
    bracket_->placed(1, HeldBracket::Leg::TakeProfit, sent("T2"));
    // Pair 1's take-profit fills whole: its stop-loss is cancelled (by the
    // chain its record names, which DXtrade's cancel takes).
    EXPECT_EQ(see(exit("S1", 4, 0, "WORKING")), V{});
    EXPECT_EQ(see(exit("T1", 4, 4, "COMPLETED")), (V{"cancel SL1 S1"}));
    EXPECT_EQ(pending_.back().target.order_chain_id, "cS1");
    bracket_->cancelled(0, HeldBracket::Leg::StopLoss, sent("S1"));
    // The bracket asked for this cancel, so the CANCELED record is expected and the bracket goes
    // on. The same record without a cancel of its own stops it, as the next test shows.
    EXPECT_EQ(see(exit("S1", 4, 0, "CANCELED")), V{});
    // Pair 2's take-profit fills 2 of 6: its stop-loss is cut to 4 (cancelled, then placed again).
    EXPECT_EQ(see(exit("T2", 6, 2, "PARTIALLY_FILLED")), (V{"cancel SL2 S2"}));
    bracket_->cancelled(1, HeldBracket::Leg::StopLoss, sent("S2"));
    // The smaller stop-loss goes out once the old one shows ended, for 6 - 2 = 4 shares. Placing
    // it at the time of the cancel would leave stops for 6 and 4 working over 4 shares.
    EXPECT_EQ(see(exit("S2", 6, 0, "CANCELED")), (V{"place SL2 SELL 4"}));
    bracket_->placed(1, HeldBracket::Leg::StopLoss, sent("S3"));
    EXPECT_EQ(bracket_->state(), HeldBracket::State::Active);
    // The new stop-loss fills the 4 left: the take-profit's rest is cancelled, and the bracket is done.
    EXPECT_EQ(see(exit("S3", 4, 4, "COMPLETED")), (V{"cancel TP2 T2"}));
    bracket_->cancelled(1, HeldBracket::Leg::TakeProfit, sent("T2"));
    // Pair 2 is closed out, 2 by the take-profit and 4 by the new stop-loss. The bracket is done
    // when this last exit shows ended, not when its cancel was sent.
    EXPECT_EQ(see(exit("T2", 6, 2, "CANCELED")), V{});
    EXPECT_EQ(bracket_->state(), HeldBracket::State::Done);
}

TEST_F(HeldBracketTable, AnUnknownOutcomeOrAnExitEndedElsewhereStopsIt) {
    (void)see(entry(10, "COMPLETED"));
    // With no answer, the stop-loss may or may not be working. Placing it again could sell the 10
    // shares twice, so the bracket stops and keeps the reason for a person to read.
    bracket_->placed(0, HeldBracket::Leg::StopLoss, {SendResult::Kind::Unknown, "no answer within 10 s", {}, {}, {}});
    EXPECT_EQ(bracket_->state(), HeldBracket::State::Stopped);
    EXPECT_EQ(bracket_->stop_reason(),
              "the stop_loss of pair 1 (10 shares): its outcome is unknown (no answer within 10 s)");
    // An answer that arrives after the stop is still accepted, but it does not start the bracket
    // again.
    bracket_->placed(0, HeldBracket::Leg::TakeProfit, sent("T1"));
    EXPECT_TRUE(actions().empty()) << "a stopped bracket asks for nothing more";

    // A new bracket replaces the stopped one for the second scenario.
    SetUp();
    (void)see(entry(10, "COMPLETED"));
    bracket_->placed(0, HeldBracket::Leg::StopLoss, sent("S1"));
    bracket_->placed(0, HeldBracket::Leg::TakeProfit, sent("T1"));
    // The stop-loss ended although the bracket never asked for it. The result is empty, so the
    // take-profit is left working and no new stop-loss is placed.
    EXPECT_TRUE(see(order("S1", "GME", "SELL", 10, "STOP_MARKET", {}, 24.0, "CANCELED", 0)).empty());
    EXPECT_EQ(bracket_->state(), HeldBracket::State::Stopped);
    EXPECT_EQ(bracket_->stop_reason(), "the stop_loss of pair 1 (order S1) ended CANCELED outside the bracket");
}

TEST_F(HeldBracketTable, SurvivesItsHoldersRestartInAFile) {
    (void)see(entry(4));
    // The take-profit was handed out by next_actions but has no answer yet. This is the state in
    // which saving and loading is hardest to get right.
    bracket_->placed(0, HeldBracket::Leg::StopLoss, sent("S1"));  // the take-profit is still being placed
    // The process id keeps test processes that run at the same time out of each other's directory;
    // the removal below clears what an earlier run may have left.
    const auto dir = std::filesystem::temp_directory_path() / ("quorvane-held-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    const std::string path = bracket_file_path((dir / "audit.jsonl").string());
    EXPECT_EQ(std::filesystem::path(path).filename(), "brackets.json");
    EXPECT_TRUE(load_brackets(path)->empty()) << "no file: nothing held";
    ASSERT_TRUE(save_brackets(path, {*bracket_}));
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The file may be read and written by its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto loaded = load_brackets(path);
    ASSERT_TRUE(loaded) << loaded.error().display();
    ASSERT_EQ(loaded->size(), 1u);
    const HeldBracket& back = loaded->front();
    EXPECT_EQ(back.id(), "B1");
    EXPECT_EQ(back.entry_order_id(), "E1");
    EXPECT_EQ(back.entry_filled(), 4);
    // The placement handed out before the restart may have gone out: it stops, saying so.
    EXPECT_EQ(back.state(), HeldBracket::State::Stopped);
    EXPECT_EQ(back.stop_reason(),
              "the take_profit of pair 1 was being placed when its holder stopped: its outcome is unknown");

    // With both answers in before the save, nothing is in doubt, so the loaded bracket is Active
    // and carries on from the file: T1 filling 4 of 4 makes it ask for the cancel of S1.
    bracket_->placed(0, HeldBracket::Leg::TakeProfit, sent("T1"));
    ASSERT_TRUE(save_brackets(path, {*bracket_}));
    auto again = load_brackets(path);
    ASSERT_TRUE(again);
    HeldBracket resumed = again->front();
    EXPECT_EQ(resumed.state(), HeldBracket::State::Active);
    resumed.observe(exit("T1", 4, 4, "COMPLETED"));
    const auto next = resumed.next_actions();
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].kind, HeldBracket::Action::Kind::Cancel);
    EXPECT_EQ(next[0].target.order_id, "S1");

    // A missing file and a broken one must give different results. The first means that no bracket
    // is held; taking the second the same way would forget exits that are still owed.
    std::ofstream(path) << "{not json";
    EXPECT_FALSE(load_brackets(path)) << "an unreadable file is an error, never an empty hold";
    std::filesystem::remove(path);
    // The path now is a link to a file that does not exist. The save must fail instead of writing
    // through the link, and the check after it makes sure that no target was created.
    std::filesystem::create_symlink(dir / "elsewhere.json", path);
    EXPECT_FALSE(save_brackets(path, {*bracket_}));
    EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere.json"));
    std::filesystem::remove_all(dir);
}

// A sibling's cancel handed out before a restart may never have reached the
// broker: it is handed out again (a cancel sent twice is harmless, a missing
// one leaves an exit working on a flat account).
TEST_F(HeldBracketTable, ACancelInFlightAtARestartIsHandedOutAgain) {
    (void)see(entry(10, "COMPLETED"));
    bracket_->placed(0, HeldBracket::Leg::StopLoss, sent("S1"));
    bracket_->placed(0, HeldBracket::Leg::TakeProfit, sent("T1"));
    // The stop-loss fills all 10, and the cancel of T1 is handed out. cancelled() is not called
    // before the save, so the file holds a cancel whose outcome is open.
    ASSERT_EQ(see(order("S1", "GME", "SELL", 10, "STOP_MARKET", {}, 24.0, "COMPLETED", 10)),
              std::vector<std::string>{"cancel TP1 T1"});
    const auto dir = std::filesystem::temp_directory_path() / ("quorvane-held-cancel-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    const std::string path = bracket_file_path((dir / "audit.jsonl").string());
    ASSERT_TRUE(save_brackets(path, {*bracket_}));
    auto loaded = load_brackets(path);
    // Removed before the checks, because a failed ASSERT leaves the test at once and would leave
    // the directory behind.
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(loaded) << loaded.error().display();
    HeldBracket& back = loaded->front();
    EXPECT_EQ(back.state(), HeldBracket::State::Active);
    // A cancel in doubt is handled differently from a placement in doubt, which stops the bracket
    // in the test before: here the loaded bracket stays Active and asks for T1's cancel again.
    const auto again = back.next_actions();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].kind, HeldBracket::Action::Kind::Cancel);
    EXPECT_EQ(again[0].target.order_id, "T1");
    back.observe(exit("T1", 10, 0, "CANCELED"));
    EXPECT_EQ(back.state(), HeldBracket::State::Done);
}

// A change by cancel-then-new would end the bracket: the holder follows its
// orders by id, so a replacement entry would fill without exits.
TEST_F(HeldBracketTable, ItsOrdersAreNotChangedWhileItIsHeld) {
    (void)see(entry(4));
    bracket_->placed(0, HeldBracket::Leg::StopLoss, sent("S1"));
    bracket_->placed(0, HeldBracket::Leg::TakeProfit, sent("T1"));
    const auto dir = std::filesystem::temp_directory_path() / ("quorvane-held-modify-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    const std::string audit = (dir / "audit.jsonl").string();
    ASSERT_TRUE(save_brackets(bracket_file_path(audit), {*bracket_}));

    Book b;
    b.caps = dxtrade();
    // The 4 filled shares are added as a position, so the exits count as closing it and the
    // refusal below comes from the bracket rather than from the short-selling rules.
    b.state.positions.push_back(pos("GME", 4));
    b.state.orders = {entry(4), order("S1", "GME", "SELL", 4, "STOP", {}, 24.0),
                      order("T1", "GME", "SELL", 4, "LIMIT", 27.0), order("9", "AAPL", "SELL", 10, "LIMIT", 105.0)};
    Market market = b.market();
    // market() fills in no held orders, so a caller has to add them from the bracket file for the
    // planner to know about them. The lookup is by venue, which must be the one the bracket was
    // planned for.
    market.held = held_orders(audit, bracket_->venue());
    // The entry and both exits are each refused: the two exits are named by the ids their
    // placements returned, and the entry by the id the bracket was built with.
    const ModifyIntent changes[] = {{"E1", 25.01, {}, {}, true}, {"S1", {}, 24.5, {}, true}, {"T1", 27.5, {}, {}, true}};
    for (const auto& change : changes) {
        auto plan = plan_modify(change, market);
        ASSERT_FALSE(plan) << change.order_id;
        EXPECT_EQ(plan.error().message,
                  fmt::format("Order {} belongs to held bracket B1, which a change would end and leave its shares "
                              "unprotected: cancel it and place the bracket again.",
                              change.order_id));
    }
    EXPECT_TRUE(plan_modify({"9", 104.5, {}, {}, false}, market)) << "an order of no bracket is changed";
    Market elsewhere = b.market();
    // The venue differs from the bracket's in the account alone, ACC2 instead of ACC1, and that is
    // enough for B1 not to apply.
    elsewhere.held = held_orders(audit, Venue{"ibkr", "ACC2", true, dxtrade()});
    EXPECT_TRUE(plan_modify({"E1", 25.01, {}, {}, true}, elsewhere)) << "another account's brackets";

    // A file that does not read: nothing is changed by cancel-then-new.
    std::ofstream(bracket_file_path(audit)) << "{not json";
    // Order 9 belongs to no bracket and was changed without trouble above. With the file
    // unreadable there is no way to tell which orders are held, so it is refused too.
    market.held = held_orders(audit, bracket_->venue());
    auto blind = plan_modify({"9", 104.5, {}, {}, false}, market);
    ASSERT_FALSE(blind);
    EXPECT_NE(blind.error().message.find("Order 9 is not changed: the held brackets' file does not read"),
              std::string::npos)
        << blind.error().message;
    std::filesystem::remove_all(dir);
}

// ---- flatten --------------------------------------------------------------------------

TEST(OrderLifeFlatten, CancelsFirstThenClosesThePositionsOfThatMoment) {
    Book b;
    b.state.orders = {order("1", "AAPL", "SELL", 50, "LIMIT", 105.0), order("2", "GME", "BUY", 10, "LIMIT", 24.0),
                      order("3", "MSFT", "BUY", 10, "LIMIT", 390.0, {}, "COMPLETED", 10)};
    auto plan = plan_flatten({}, b.market());
    ASSERT_TRUE(plan) << plan.error().message;
    // Order 3 is COMPLETED, so it has nothing left to cancel and is left out.
    ASSERT_EQ(plan->cancels.size(), 2u);  // the working ones
    ASSERT_EQ(plan->closes.size(), 2u);
    EXPECT_EQ(plan->closes[0].order.request.side, OrderSide::Sell);  // AAPL long
    EXPECT_EQ(plan->closes[1].order.request.side, OrderSide::Buy);   // MSFT short
    // An empty list means the whole account. A named symbol is matched without regard to case and
    // limits both the cancels and the closes to it.
    auto only_aapl = plan_flatten({"aapl"}, b.market());
    ASSERT_TRUE(only_aapl);
    EXPECT_EQ(only_aapl->cancels.size(), 1u);
    EXPECT_EQ(only_aapl->closes.size(), 1u);

    // The calls run in order: cancel_sent for each entry of the plan's cancels by its index,
    // cancels_done to start the wait, advance until the step is no longer Waiting, then closes,
    // and close_result for each symbol.
    FlattenSequence seq(*plan);
    seq.cancel_sent(0, SendResult::Kind::Sent, "ok");
    seq.cancel_sent(1, SendResult::Kind::Unknown, "no answer within 10 s");
    seq.cancels_done(0);
    // Both orders still show WORKING in the state. The broker's "ok" to a cancel is not enough, as
    // the order can still fill until its record shows it ended.
    EXPECT_EQ(seq.advance(b.state, 100), FlattenSequence::Step::Waiting);
    // The GME buy filled before its cancel reached the broker: GME is now a
    // position too, and AAPL's sell took 20 first.
    b.state.orders[0].status = "CANCELED";
    b.state.orders[0].filled_quantity = 20;
    b.state.orders[1].status = "COMPLETED";
    b.state.positions = {pos("AAPL", 80), pos("MSFT", -10), pos("GME", 10)};
    // Ready although one cancel had no answer: its order shows COMPLETED, and the order's record
    // settles what the missing answer left open.
    EXPECT_EQ(seq.advance(b.state, 200), FlattenSequence::Step::Ready);
    const auto closes = seq.closes(b.market());
    // Closes are planned from the positions at this moment, not from the first plan. AAPL is down
    // from 100 to 80 after its sell took 20, and GME, flat before, now has 10 to close. The first
    // plan's two closes would have sold 20 shares too many and left GME open.
    ASSERT_EQ(closes.size(), 3u);
    EXPECT_EQ(closes[0].first, "AAPL");
    ASSERT_TRUE(closes[0].second);
    EXPECT_EQ(closes[0].second->order.intent.quantity, 80);
    EXPECT_TRUE(closes[0].second->cancels.empty());
    EXPECT_EQ(closes[2].first, "GME");
    for (const auto& [symbol, close] : closes) seq.close_result(symbol, FlattenSequence::Outcome::Done, "filled");
    EXPECT_FALSE(seq.any(FlattenSequence::Outcome::Unknown)) << "the unanswered cancel's order shows ended";
    // One line for each cancel and each close: 2 + 3 = 5, with the cancels first.
    EXPECT_EQ(seq.report().size(), 5u);
    EXPECT_EQ(seq.report()[0].what, "cancel order 1 (AAPL SELL)");

    // A cancel refused because the order had just filled (or ended with its
    // parent) is done once the order shows ended.
    Book late;
    late.state.orders = {order("1", "AAPL", "SELL", 50, "LIMIT", 105.0)};
    FlattenSequence filled_first(*plan_flatten({"AAPL"}, late.market()));
    // The broker says no to this cancel, yet the aim is met, since the order no longer works. The
    // report turns this into Done and keeps the broker's words in the detail.
    filled_first.cancel_sent(0, SendResult::Kind::Rejected, "Cancel rejected: HTTP 400 already FILLED");
    filled_first.cancels_done(0);
    late.state.orders[0].status = "COMPLETED";
    EXPECT_EQ(filled_first.advance(late.state, 100), FlattenSequence::Step::Ready);
    EXPECT_EQ(filled_first.report()[0].outcome, FlattenSequence::Outcome::Done);
    EXPECT_EQ(filled_first.report()[0].detail,
              "the order had ended already (Cancel rejected: HTTP 400 already FILLED)");

    // An order still working at the deadline: no close goes out.
    Book still;
    still.state.orders = {order("1", "AAPL", "SELL", 50, "LIMIT", 105.0)};
    FlattenSequence stuck(*plan_flatten({}, still.market()));
    stuck.cancel_sent(0, SendResult::Kind::Unknown, "no answer");
    stuck.cancels_done(0);
    // The wait counts from the time given to cancels_done, 0 here, and reaches its limit at
    // exactly kCloseWaitMs. Selling now could double up with the order that still works.
    EXPECT_EQ(stuck.advance(still.state, kCloseWaitMs), FlattenSequence::Step::GaveUp);
    // Gives the closes that were not sent their own lines as NotDone, so the report still names
    // the positions left open; the unanswered cancel stays Unknown.
    stuck.gave_up();
    EXPECT_TRUE(stuck.any(FlattenSequence::Outcome::Unknown));
    EXPECT_EQ(stuck.report().back().what, "close MSFT");
    EXPECT_EQ(stuck.report().back().outcome, FlattenSequence::Outcome::NotDone);
}

// Orders that reduce a position and appear while the others are cancelled
// (a replacement, another front end's exit) could fill after the close: the
// close planned again after the wait is refused, whole close and flatten alike.
TEST(OrderLifeFlatten, NoCloseWhenNewExitsAppearedDuringTheWait) {
    // A long of 100 with one sell of 40, which the plan cancels. While it waits, a second sell of
    // 40 appears that the plan knows nothing about.
    Book b;
    b.state.positions = {pos("AAPL", 100)};
    b.state.orders = {order("1", "AAPL", "SELL", 40, "LIMIT", 105.0)};
    auto plan = plan_flatten({}, b.market());
    ASSERT_TRUE(plan) << plan.error().message;
    FlattenSequence seq(*plan);
    seq.cancel_sent(0, SendResult::Kind::Sent, "ok");
    seq.cancels_done(0);
    b.state.orders = {order("1", "AAPL", "SELL", 40, "LIMIT", 105.0, {}, "CANCELED"),
                      order("2", "AAPL", "SELL", 40, "LIMIT", 105.01)};
    // The wait is over as soon as the plan's own cancel shows ended. The new order does not
    // prolong it; it is caught when the close is planned.
    ASSERT_EQ(seq.advance(b.state, 100), FlattenSequence::Step::Ready);
    const auto closes = seq.closes(b.market());
    ASSERT_EQ(closes.size(), 1u);
    // The refusal sits in the symbol's own entry, so another symbol's close could still go ahead.
    // If 100 were sold here and order 2 then filled its 40, the account would end 40 short.
    ASSERT_FALSE(closes[0].second);
    const std::string says =
        "Orders that reduce the AAPL position appeared while the others were cancelled (order 2): the close is not "
        "sent, since they could still fill after it.";
    EXPECT_EQ(closes[0].second.error().message, says);
    auto again = replan_close("AAPL", b.market());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, says);
    // Takes away order 2. The cancelled order 1 stays in the list and does not stand in the way.
    b.state.orders.pop_back();
    EXPECT_TRUE(replan_close("AAPL", b.market())) << "nothing working: the close goes";
}

// ---- through the desk -------------------------------------------------------------------

class LinkingHandle : public testing_fakes::FakeHandle {
public:
    // Each method records what it received before it answers, so a test can count the sends as
    // well as look at their content. The id must be numeric here, because std::stoll throws on one
    // such as "c7".
    Result<OrderAck> modify_order(const std::string& id, const OrderRequest& request) override {
        modified.emplace_back(id, request);
        return OrderAck{OrderAck::OrderId{std::stoll(id)}};
    }
    Result<BracketAck> place_bracket(const BracketRequest& request) override {
        brackets.push_back(request);
        return BracketAck{41, 42, 43};
    }
    Result<HeldBracketAck> place_held_bracket(const HeldBracketRequest& request) override {
        held.push_back(request);
        // The entry is accepted as order 51, given in the broker's reply body instead of as a
        // plain number, but the holder did not take the exits and says why. The desk has to pass
        // on both facts.
        return HeldBracketAck{OrderAck{OrderAck::ReplyBody{R"({"orderId":51})"}}, false, "the file is full"};
    }
    std::vector<std::pair<std::string, OrderRequest>> modified;
    std::vector<BracketRequest> brackets;
    std::vector<HeldBracketRequest> held;
};

TEST(OrderLifeDesk, ChangesAndBracketsAreAuditedAndSentOnce) {
    const auto dir = std::filesystem::temp_directory_path() / ("quorvane-life-desk-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    const std::string path = (dir / "audit.jsonl").string();
    Desk desk(std::make_shared<AuditTrail>(path));
    auto handle = std::make_shared<LinkingHandle>();
    Book b;
    b.state.orders = {order("7", "AAPL", "SELL", 100, "LIMIT", 105.0)};
    // Passing the desk's audit trail gives the planner what has already been sent, which the
    // repeat check further down depends on.
    auto change = plan_modify({"7", 104.5, {}, {}, false}, b.market(&desk.audit()));
    ASSERT_TRUE(change) << change.error().message;
    auto modified = desk.send_modify(handle, *change, std::chrono::seconds(5));
    ASSERT_TRUE(modified);
    EXPECT_EQ(modified->result.kind, SendResult::Kind::Sent);
    ASSERT_EQ(handle->modified.size(), 1u);
    EXPECT_EQ(handle->modified[0].first, "7");
    EXPECT_EQ(handle->modified[0].second.limit_price, 104.5);

    auto bracket = plan_bracket(intent(Action::Buy, "GME", 10, 25.0), 24.0, 27.0, b.market(&desk.audit()));
    ASSERT_TRUE(bracket);
    auto sent = desk.send_bracket(handle, *bracket, std::chrono::seconds(5));
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->result.order_id, "41");
    EXPECT_EQ(sent->result.child_ids, (std::vector<std::string>{"42", "43"}));
    ASSERT_EQ(handle->brackets.size(), 1u);
    EXPECT_EQ(handle->brackets[0].take_profit.limit_price, 27.0);
    // The same bracket again is the same order to the repeat guard.
    EXPECT_FALSE(plan_bracket(intent(Action::Buy, "GME", 10, 25.0), 24.0, 27.0, b.market(&desk.audit())));

    std::vector<nlohmann::json> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    // Two lines for each send, the intent and then its outcome. The repeated bracket was refused
    // while planning and left no line.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0]["command"], "modify");
    EXPECT_EQ(lines[0]["modifies"], "7");
    EXPECT_EQ(lines[0]["was"]["limit_price"], 105.0);
    EXPECT_EQ(lines[0]["limit_price"], 104.5);
    EXPECT_EQ(lines[1]["outcome"], "modified");
    EXPECT_EQ(lines[2]["command"], "buy");
    EXPECT_EQ(lines[2]["bracket"]["take_profit"]["limit_price"], 27.0);
    EXPECT_EQ(lines[3]["child_ids"], (nlohmann::json{"42", "43"}));

    // Held: one send of the entry, handed to the holder under the intent's
    // id; the outcome line says whether the holder took the exits.
    b.caps = dxtrade();
    // The quantity is 5 instead of 10, so the repeat guard does not take this for the bracket sent
    // before.
    auto held = plan_bracket(intent(Action::Buy, "GME", 5, 25.0), 24.0, 27.0, b.market(&desk.audit()), true);
    ASSERT_TRUE(held) << held.error().message;
    auto entry = desk.send_held_bracket(handle, *held, std::chrono::seconds(5));
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->result.order_id, "51");
    ASSERT_TRUE(entry->result.holding);
    // The send itself worked and has an order id, while `held` is false: the entry is out without
    // exits. The caller has to look at `holding` as well as at the result's kind.
    EXPECT_FALSE(entry->result.holding->held);
    ASSERT_EQ(handle->held.size(), 1u);
    // Using the intent's id as the bracket's id ties what the holder keeps to the line in the
    // audit trail.
    EXPECT_EQ(handle->held[0].id, entry->intent_id);
    EXPECT_EQ(handle->held[0].command, "buy");
    EXPECT_EQ(handle->held[0].orders, bracket_request(*held));
    std::ifstream again(path);
    lines.clear();
    for (std::string line; std::getline(again, line);) lines.push_back(nlohmann::json::parse(line));
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[4]["bracket"]["native"], false);
    EXPECT_EQ(lines[5]["held"], false);
    EXPECT_EQ(lines[5]["not_held"], "the file is full");
    std::filesystem::remove_all(dir);
}

// A cancel the broker refused has its outcome line at once; a caller that
// follows the order (it then showed CANCELED, and the rest was placed) adds
// no second one.
TEST(OrderLifeDesk, ARefusedSendKeepsItsOneOutcomeLine) {
    class RefusingHandle : public testing_fakes::FakeHandle {
    public:
        // The cause set on the error is what makes the desk report Rejected.
        Result<std::string> cancel_order(const std::string&, const std::string&) override {
            return fail(Error::http("HTTP 400 order is not working").with_cause(Error::Cause::Rejected));
        }
    };
    const auto dir = std::filesystem::temp_directory_path() / ("quorvane-life-once-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    const std::string path = (dir / "audit.jsonl").string();
    Desk desk(std::make_shared<AuditTrail>(path));
    const Venue venue{"dxtrade", "ACC1", true, dxtrade()};
    // Record::Later leaves the outcome line to the caller, who may learn more from the order's
    // later records. A refusal is already final for this send, so it is written at once in spite
    // of that.
    auto sent = desk.send_cancel(std::make_shared<RefusingHandle>(), venue, order("7", "AAPL", "SELL", 10, "LIMIT", 105.0),
                                 nlohmann::ordered_json{{"reason", "modify"}}, std::chrono::seconds(5),
                                 Desk::Record::Later);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->result.kind, SendResult::Kind::Rejected);
    // The call reports success although it adds nothing, so a caller can make it without first
    // checking what the send wrote.
    EXPECT_TRUE(desk.record(*sent, "cancelled", nlohmann::ordered_json::object()));
    std::vector<nlohmann::json> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    std::filesystem::remove_all(dir);
    // The intent and the one outcome, "rejected"; the later "cancelled" has not replaced it.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1]["outcome"], "rejected");
}

TEST(OrderLifeBracket, AHolderRebuildsOnlyABracketFromWhatItIsHanded) {
    Book b;
    b.caps = dxtrade();
    auto plan = plan_bracket(intent(Action::Buy, "GME", 10, 25.0), 24.0, 27.0, b.market(), true);
    ASSERT_TRUE(plan);
    // The venue is the holder's own and not part of the request. It differs from the plan's ACC1,
    // so the account check below shows where the rebuilt orders get theirs.
    const Venue venue{"dxtrade", "D1001", true, dxtrade()};
    const HeldBracketRequest good = held_bracket_request(*plan, "B1");
    auto rebuilt = held_bracket_plan(good, venue);
    ASSERT_TRUE(rebuilt) << rebuilt.error().message();
    // The exits must come back with the same audit fields as in the plan they were made from, so
    // that what the holder logs agrees with what was asked.
    EXPECT_EQ(audit_fields(rebuilt->stop_loss), audit_fields(plan->stop_loss));
    EXPECT_EQ(audit_fields(rebuilt->take_profit), audit_fields(plan->take_profit));
    EXPECT_EQ(rebuilt->take_profit.intent.command, "buy take-profit");
    EXPECT_EQ(rebuilt->stop_loss.venue.account, "D1001");

    struct Case {
        // Each row spoils one rule in a copy of a good request and expects that rule's own
        // message.
        const char* why;
        std::function<void(HeldBracketRequest&)> spoil;
    };
    const Case cases[] = {
        {"it has no id", [](HeldBracketRequest& r) { r.id.clear(); }},
        {"its orders name different symbols", [](HeldBracketRequest& r) { r.orders.take_profit.symbol = "AMC"; }},
        {"an exit is on the entry's side", [](HeldBracketRequest& r) { r.orders.stop_loss.side = OrderSide::Buy; }},
        {"its exits are not a stop-loss stop and a take-profit limit",
         [](HeldBracketRequest& r) { r.orders.stop_loss.type = OrderType::Market; }},
        {"its exits are not of the entry's whole quantity",
         [](HeldBracketRequest& r) { r.orders.stop_loss.quantity = 11; }},
        {"its exits are not of the entry's whole quantity", [](HeldBracketRequest& r) {
             // All three quantities are changed together, so they still agree with each other, and
             // the refusal comes from 2.5 not being a whole number of shares.
             r.orders.entry.quantity = r.orders.stop_loss.quantity = r.orders.take_profit.quantity = 2.5;
         }},
        {"its stop-loss is not on the losing side of its take-profit",
         [](HeldBracketRequest& r) { r.orders.stop_loss.stop_price = 28.0; }},
    };
    for (const auto& c : cases) {
        HeldBracketRequest bad = good;
        c.spoil(bad);
        auto refused = held_bracket_plan(bad, venue);
        ASSERT_FALSE(refused) << c.why;
        EXPECT_EQ(refused.error().message(), std::string("Not a bracket to hold: ") + c.why);
        EXPECT_EQ(refused.error().cause(), Error::Cause::Invalid);
    }

    // What a holder lists travels as JSON and back unchanged.
    HeldBracket bracket("B1", *plan, "E1");
    Order filled = order("E1", "GME", "BUY", 10, "LIMIT", 25.0, {}, "PARTIALLY_FILLED", 4);
    // Four shares filled give one pair. Its exits are "placing" because next_actions has handed
    // them out and no answer has been recorded.
    bracket.observe(filled);
    (void)bracket.next_actions();
    const BracketListing listed = bracket.listing();
    ASSERT_EQ(listed.pairs.size(), 1u);
    EXPECT_EQ(listed.pairs[0].stop_loss.phase, "placing");
    // Goes through the dumped text and back, as it would between two processes, so a value lost in
    // the writing would show.
    const auto back = listing_from_json(nlohmann::json::parse(listing_to_json(listed).dump()));
    ASSERT_TRUE(back);
    EXPECT_EQ(listing_to_json(*back), listing_to_json(listed));
    // A listing that lacks its other fields is refused, not filled up with defaults.
    EXPECT_FALSE(listing_from_json(nlohmann::json{{"id", "B1"}}));
}

}  // namespace
}  // namespace quorvane::trading
