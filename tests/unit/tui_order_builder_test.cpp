// Hotkey orders: what each action builds from the position, the working
// orders and the quote, and why it refuses; and the tick rounding behind the
// prices.
#include <cmath>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quorvane/format.h"
#include "tui/order_builder.h"

namespace quorvane::tui {
namespace {

using testing::HasSubstr;
using trading::Action;

// A positive instrument increment wins at both price levels; without one the price decides, and
// exactly 1.0 already takes the cent. An increment of zero or below counts as absent, so 0.5 with
// -1.0 falls back to 0.0001.
TEST(Tick, SizeFollowsTheInstrumentElseThePrice) {
    EXPECT_EQ(trading::tick_size(187.43, std::nullopt), 0.01);
    EXPECT_EQ(trading::tick_size(1.0, std::nullopt), 0.01);
    EXPECT_EQ(trading::tick_size(0.9999, std::nullopt), 0.0001);
    EXPECT_EQ(trading::tick_size(20.0, 0.05), 0.05);
    // The increment also holds below $1, where the price alone would have given 0.0001.
    EXPECT_EQ(trading::tick_size(0.5, 0.05), 0.05);
    EXPECT_EQ(trading::tick_size(20.0, 0.0), 0.01);   // no usable increment
    EXPECT_EQ(trading::tick_size(0.5, -1.0), 0.0001);
}

TEST(Tick, BuysRoundDownSellsUpToTheExactDecimal) {
    struct Case {
        double price;
        // Empty means the tick comes from the price. With 0.05, the price 20.12 lies between 20.10
        // and 20.15, and those are the two expected results.
        std::optional<double> increment;
        double buy;
        double sell;
    } cases[] = {
        {187.43, {}, 187.43, 187.43},
        {187.4300000001, {}, 187.43, 187.43},  // binary noise is on the tick
        {187.4299999999, {}, 187.43, 187.43},
        {187.437, {}, 187.43, 187.44},
        {1.151, {}, 1.15, 1.16},        // 115 * 0.01 is 1.1500000000000001
        {1.005, {}, 1.00, 1.01},        // 1.005 is 1.00499999... in binary
        {0.51236, {}, 0.5123, 0.5124},  // below $1: 0.0001
        {0.99995, {}, 0.9999, 1.0},
        {0.1 + 0.2, {}, 0.3, 0.3},
        {20.12, 0.05, 20.10, 20.15},
        {20.15 - 0.05, 0.05, 20.10, 20.10},
        {0.37, 0.25, 0.25, 0.5},
    };
    for (const auto& c : cases) {
        // Names the price in a failure message, since the loop runs the same checks for every row.
        SCOPED_TRACE(fmtx::display_f64(c.price));
        const double buy = trading::round_to_tick(c.price, OrderSide::Buy, c.increment);
        const double sell = trading::round_to_tick(c.price, OrderSide::Sell, c.increment);
        // Exact equality is intended. The result must be the double that the decimal literal
        // gives, so a plain multiple of the tick is not enough: 115 * 0.01 differs from 1.15 in
        // the last bits.
        EXPECT_EQ(buy, c.buy);
        EXPECT_EQ(sell, c.sell);
        // What the audit trail and the repeat signature write.
        EXPECT_EQ(fmtx::display_f64(buy), fmtx::display_f64(c.buy));
        EXPECT_EQ(fmtx::display_f64(sell), fmtx::display_f64(c.sell));
    }
    // NaN must come through rather than turn into a price. It needs isnan because NaN does not
    // compare equal to itself.
    EXPECT_TRUE(std::isnan(trading::round_to_tick(NAN, OrderSide::Buy, std::nullopt)));
    // The decimals needed to write the tick: 0.05 needs two, and a whole-number tick needs none.
    EXPECT_EQ(trading::tick_decimals(0.05), 2);
    EXPECT_EQ(trading::tick_decimals(0.0001), 4);
    EXPECT_EQ(trading::tick_decimals(1.0), 0);
}

// The fixed clock of these tests. Quote times and sent times are made by subtracting an age from
// it, so results do not depend on when the tests run.
constexpr std::int64_t kNow = 1'800'000'000'000;

// An in-memory repeat memory. The comparison itself is left to trading::same_order, so the repeat
// cases exercise the real matching rules and the fake supplies just the times.
class FakeRecent final : public trading::RecentOrders {
public:
    // Keyed by signature, so a signature holds one time and a later write replaces it.
    std::map<std::string, std::int64_t> sent;  // signature -> epoch ms
    // Scans the whole map, because under a loose match several different signatures may count as
    // the same order. The venue is ignored, and no match gives nullopt.
    std::optional<std::int64_t> last_sent(const trading::Venue&, const std::string& signature,
                                          trading::RepeatMatch match) const override {
        // The first match is compared with itself through value_or(at), and later matches can only
        // raise the time, so the newest one is returned.
        std::optional<std::int64_t> last;
        for (const auto& [s, at] : sent)
            if (trading::same_order(s, signature, match)) last = std::max(last.value_or(at), at);
        return last;
    }
};

// Everything around the request, for the request's symbol.
struct Setup {
    // Signed: above zero is long, below zero is short. Zero adds no position entry to the state at
    // all.
    double position = 0;
    std::vector<Order> orders;
    // With these defaults a limit buy without offset is priced at 187.45 and a limit sell at
    // 187.43. Clearing one side tests a quote that has just the other.
    std::optional<double> bid = 187.43;
    std::optional<double> ask = 187.45;
    // Clearing it removes both the quote in the state and its time in the context, so the two
    // cannot disagree.
    std::optional<std::int64_t> quote_age_ms = 100;  // none: no quote yet
    bool stream_up = true;
    // Also selects the capabilities: "ibkr" gets ibkr_capabilities(), and any other name gets
    // dxtrade_capabilities().
    const char* broker = "ibkr";
    // Three states matter here: true is easy to borrow, false is hard to borrow, and unset means
    // the status is unknown, which refuses a short with its own reason.
    std::optional<bool> easy_to_borrow;  // the instrument's flag
    std::optional<double> increment;     // the instrument's price increment
    // Zero adds no locate request to the state.
    std::int64_t located = 0;            // shares of accepted locates
    TradingConfig limits;
    // Must match the field layout of a real signature, such as "AAPL|BUY|100|LIMIT|187.45|-". Null
    // leaves the memory empty, and sent_ago_ms is then unused.
    const char* sent_signature = nullptr;  // in the repeat memory, sent_ago_ms ago
    std::int64_t sent_ago_ms = 0;
};

// Builds a working AAPL order unless told otherwise. The part that still counts is quantity less
// filled: 30 with 20 filled leaves 10 working.
Order order(const char* id, const char* side, double quantity, double filled = 0, const char* status = "WORKING",
            const char* symbol = "AAPL") {
    Order o;
    o.order_id = id;
    o.instrument = symbol;
    // A null side leaves the field unset, which is how a case makes an order of unknown side.
    if (side) o.side = side;
    o.quantity = quantity;
    o.filled_quantity = filled;
    o.status = status;
    return o;
}

// Leaves allow_short at its default, so a sell made here is refused when there is no long position
// to sell.
HotkeyRequest req(HotkeyAction action, std::optional<double> quantity = {}, std::optional<double> offset = {},
                  const char* symbol = "AAPL") {
    return HotkeyRequest{.action = action, .symbol = symbol, .quantity = quantity, .price_offset = offset};
}

// A sell binding with allow_short = true.
HotkeyRequest req_short(HotkeyAction action, std::optional<double> quantity, std::optional<double> offset = {},
                        const char* symbol = "AAPL") {
    HotkeyRequest r = req(action, quantity, offset, symbol);
    r.allow_short = true;
    return r;
}

// Turns a Setup into the state, instrument, repeat memory and clock that build_hotkey_order reads,
// then runs it. Position, quote, locate and instrument take the request's symbol, while the orders
// keep their own, so a case can place orders of another symbol beside them.
std::expected<HotkeyOrder, std::string> build(const Setup& s, const HotkeyRequest& request) {
    AppState state;
    if (s.position != 0) state.positions.push_back(Position{.quantity = s.position, .symbol = request.symbol});
    state.orders = s.orders;
    if (s.quote_age_ms) state.quotes[request.symbol] = PriceQuote{.symbol = request.symbol, .bid = s.bid, .ask = s.ask};
    if (s.located)
        state.short_locates.push_back(ShortLocateRequest{.id = "L1",
                                                         .symbol = request.symbol,
                                                         .requested_quantity = s.located,
                                                         .status = ShortLocateStatus::Accepted});
    std::optional<Instrument> instrument;
    // With neither field set there is no instrument at all, so the tick follows the price and the
    // borrow status is unknown. An increment alone still leaves the borrow status unknown.
    if (s.easy_to_borrow || s.increment) {
        instrument = Instrument{.symbol = request.symbol, .price_increment = s.increment};
        if (s.easy_to_borrow)
            instrument->additional_fields = {{{"EASY_TO_BORROW", *s.easy_to_borrow ? "true" : "false"}}};
    }
    FakeRecent recent;
    // An age of 3'000 stores kNow - 3'000, so the builder, reading the same fixed clock, sees
    // exactly 3 s.
    if (s.sent_signature) recent.sent[s.sent_signature] = kNow - s.sent_ago_ms;
    // The context points at the local `recent`, so it must not outlive this call. The broker is
    // compared through string_view because comparing two char pointers would compare addresses,
    // not text.
    const HotkeyContext context{
        trading::Market{state, trading::Venue{s.broker, "ACC1", true, std::string_view(s.broker) == "ibkr" ? ibkr_capabilities() : dxtrade_capabilities()}, s.limits, instrument, &recent,
                        [] { return kNow; }},
        s.quote_age_ms ? std::optional(kNow - *s.quote_age_ms) : std::nullopt, s.stream_up};
    return build_hotkey_order(request, context);
}

// The parts of a built order that a case checks. `limit` stays empty for a market order, which
// must carry no limit price.
struct Sent {
    Action action;
    std::int64_t quantity;
    OrderType type;
    std::optional<double> limit;
};

// The expected result of a request that succeeds. An empty `order` is itself a check: the builder
// must then produce no order, as for cancel_all.
struct Want {
    std::optional<Sent> order;         // the order, or the close's order
    std::vector<std::string> cancels;  // ids of the orders cancelled first
    bool repeat = false;
    const char* summary = nullptr;  // compared when given
};

// One row of a table test. When `refusal` is set, `want` is not looked at, so those rows pass {}
// for it.
struct Case {
    const char* name;
    Setup setup;
    HotkeyRequest request;
    Want want;
    const char* refusal = nullptr;  // a part of the reason when it must refuse
};

// Runs each row through build() and compares the outcome. A failed ASSERT returns from this
// function, so the later rows of that table do not run, while a failed EXPECT lets them go on.
void check(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = build(c.setup, c.request);
        if (c.refusal) {
            // The summary is read just when the assertion fails, which is when `got` holds an
            // order. On a refusal there is no value to read.
            ASSERT_FALSE(got) << got->summary;
            EXPECT_THAT(got.error(), HasSubstr(c.refusal));
            // A message line, not the command line's hints.
            EXPECT_THAT(got.error(), testing::Not(HasSubstr("--force")));
            continue;
        }
        // Must come before the checks below, which all read through `got`.
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(got->action, c.request.action);
        // A plain entry keeps its plan in `order` and a close keeps it in `close`, so both kinds
        // share the checks below. Null means that the action sends no order, only cancels.
        const trading::OrderPlan* plan = got->order ? &*got->order : got->close ? &got->close->order : nullptr;
        if (c.want.order) {
            // Stops here on a missing plan, since the next lines read through the pointer.
            ASSERT_NE(plan, nullptr);
            EXPECT_EQ(plan->intent.symbol, c.request.symbol);
            EXPECT_EQ(plan->intent.action, c.want.order->action);
            EXPECT_EQ(plan->intent.quantity, c.want.order->quantity);
            EXPECT_EQ(plan->request.type, c.want.order->type);
            EXPECT_EQ(plan->request.limit_price, c.want.order->limit);
        } else {
            EXPECT_EQ(plan, nullptr);
        }
        std::vector<std::string> cancels;
        // An order without an id shows as "?" and fails the comparison instead of dropping out
        // unseen.
        for (const auto& o : got->cancels) cancels.push_back(o.order_id.value_or("?"));
        // Compares the sequence too, so cancels must come in the order in which the working orders
        // were listed.
        EXPECT_EQ(cancels, c.want.cancels);
        EXPECT_EQ(got->repeat, c.want.repeat);
        if (c.want.summary) {
            EXPECT_EQ(got->summary, c.want.summary);
        }
    }
}

using HA = HotkeyAction;
constexpr auto kBuy = Action::Buy;
constexpr auto kSell = Action::Sell;
constexpr auto kShort = Action::Short;
constexpr auto kLmt = OrderType::Limit;
constexpr auto kMkt = OrderType::Market;

// A buy starts at the ask and adds the offset, a sell starts at the bid and subtracts it, so a
// positive offset makes either more willing to trade. Rounding comes last: 187.45 + 0.037 is
// 187.487 and goes down to 187.48, while 187.43 - 0.033 is 187.397 and goes up to 187.40. The
// summary keeps the unrounded offset, so the trader can see how the limit came about.
TEST(OrderBuilder, EntriesArePricedFromTheQuoteOnTheTick) {
    check({
        {"limit buy at the ask", {}, req(HA::LimitBuy, 100), {Sent{kBuy, 100, kLmt, 187.45}, {}, false,
                                                              "BUY 100 AAPL LMT 187.45 (ask 187.45 + 0.00)"}},
        {"limit buy offset rounds down", {}, req(HA::LimitBuy, 100, 0.037),
         {Sent{kBuy, 100, kLmt, 187.48}, {}, false, "BUY 100 AAPL LMT 187.48 (ask 187.45 + 0.037)"}},
        {"limit buy below the ask", {}, req(HA::LimitBuy, 100, -0.10),
         {Sent{kBuy, 100, kLmt, 187.35}, {}, false, "BUY 100 AAPL LMT 187.35 (ask 187.45 - 0.10)"}},
        {"limit sell of a long rounds up", {.position = 100}, req(HA::LimitSell, 50, 0.033),
         {Sent{kSell, 50, kLmt, 187.40}, {}, false, "SELL 50 AAPL LMT 187.40 (bid 187.43 - 0.033)"}},
        {"limit sell when flat is a short if allowed", {.easy_to_borrow = true}, req_short(HA::LimitSell, 10, 0.05),
         {Sent{kShort, 10, kLmt, 187.38}, {}, false, "SHORT 10 AAPL LMT 187.38 (bid 187.43 - 0.05)"}},
        {"limit sell adds to a short if allowed", {.position = -20, .easy_to_borrow = true},
         req_short(HA::LimitSell, 10),
         {Sent{kShort, 10, kLmt, 187.43}}},
        {"market buy", {}, req(HA::MarketBuy, 100), {Sent{kBuy, 100, kMkt, {}}, {}, false, "BUY 100 AAPL MKT"}},
        {"market sell of a long", {.position = 100}, req(HA::MarketSell, 50),
         {Sent{kSell, 50, kMkt, {}}, {}, false, "SELL 50 AAPL MKT"}},
        {"market sell when flat shorts if allowed", {.easy_to_borrow = true}, req_short(HA::MarketSell, 5),
         {Sent{kShort, 5, kMkt, {}}, {}, false, "SHORT 5 AAPL MKT"}},
        {"below $1 the tick is 0.0001", {.bid = 0.51234, .ask = 0.51236}, req(HA::LimitBuy, 1000, {}, "PENY"),
         {Sent{kBuy, 1000, kLmt, 0.5123}, {}, false, "BUY 1000 PENY LMT 0.5123 (ask 0.51236 + 0.0000)"}},
        {"below $1 a sell rounds up", {.bid = 0.51234, .ask = 0.51236, .easy_to_borrow = true},
         req_short(HA::LimitSell, 1000, {}, "PENY"), {Sent{kShort, 1000, kLmt, 0.5124}}},
        {"instrument increment, sell", {.bid = 20.15, .ask = 20.17, .easy_to_borrow = true, .increment = 0.05},
         req_short(HA::LimitSell, 1, 0.05, "GME"),
         {Sent{kShort, 1, kLmt, 20.10}, {}, false, "SHORT 1 GME LMT 20.10 (bid 20.15 - 0.05)"}},
        {"instrument increment, buy", {.bid = 20.15, .ask = 20.17, .increment = 0.05}, req(HA::LimitBuy, 1, {}, "GME"),
         {Sent{kBuy, 1, kLmt, 20.15}}},
        {"binary noise stays on the tick", {.ask = 187.4300000001}, req(HA::LimitBuy, 1),
         {Sent{kBuy, 1, kLmt, 187.43}, {}, false, "BUY 1 AAPL LMT 187.43 (ask 187.43 + 0.00)"}},
    });
}

// The age limit is inclusive: a quote of exactly kStaleQuoteMs still passes. Market orders need a
// fresh quote as well, with a price on the side they trade against. The sells on a down stream and
// a missing bid hold a long of 100, so the lack of a position cannot be what refuses them. A limit
// of 0.03 - 0.05 is -0.02 and is refused rather than sent.
TEST(OrderBuilder, RefusesStaleQuotesAndBadBindings) {
    check({
        {"quote too old", {.quote_age_ms = 7'200}, req(HA::LimitBuy, 100), {}, "quote is 7.2 s old"},
        {"quote just young enough", {.quote_age_ms = kStaleQuoteMs}, req(HA::LimitBuy, 100),
         {Sent{kBuy, 100, kLmt, 187.45}}},
        {"no quote yet", {.quote_age_ms = {}}, req(HA::MarketBuy, 100), {}, "no quote for AAPL"},
        {"stream down", {.position = 100, .stream_up = false}, req(HA::MarketSell, 10), {}, "the stream is down"},
        {"no ask", {.ask = {}}, req(HA::LimitBuy, 100), {}, "no ask for AAPL"},
        {"no bid, market too", {.position = 100, .bid = {}}, req(HA::MarketSell, 10), {}, "no bid for AAPL"},
        {"close_half on a stale quote", {.position = 100, .quote_age_ms = 60'000}, req(HA::CloseHalf), {},
         "quote is 60.0 s old"},
        {"no quantity", {}, req(HA::LimitBuy), {}, "limit_buy has no quantity"},
        {"fractional quantity", {}, req(HA::MarketBuy, 1.5), {}, "quantity 1.5 of market_buy is not a whole number"},
        {"zero quantity", {}, req(HA::LimitBuy, 0.0), {}, "is not a whole number"},
        {"a limit of zero or below", {.bid = 0.03, .ask = 0.04, .easy_to_borrow = true},
         req_short(HA::LimitSell, 10, 0.05),
         {}, "the limit would be -0.0200 (bid 0.0300 - 0.0500)"},
        {"no symbol in focus", {}, req(HA::CancelAll, {}, {}, ""), {}, "no symbol in focus"},
    });
}

// The room for an order is the position less the unfilled working orders on the same side. A short
// of 50 with 20 working to buy leaves 30, so a buy of 30 passes and one of 40 is refused. Without
// counting them, both buys could fill and leave the account long.
TEST(OrderBuilder, NoActionTurnsAPositionAroundCountingWorkingOrders) {
    const Order working_buy_20 = order("B1", "BUY", 20);
    // Of these four just B1 counts, with 30 - 20 = 10 left. A short of 50 then has room for 40,
    // which is why a buy of 40 passes and 41 fails.
    const std::vector<Order> part_filled = {order("B1", "BUY", 30, 20), order("B2", "BUY", 30, 30, "FILLED"),
                                            order("B3", "BUY", 50, 0, "CANCELLED"), [] {
                                                Order o = order("B4", "BUY", 50);
                                                // The status text still says WORKING, so this shows
                                                // that the final flag alone takes an order out of
                                                // the count.
                                                o.final_status = true;
                                                return o;
                                            }()};
    // An order of unknown side is counted against a cover, because it might be a buy: 50 - 20
    // leaves 30, too little for 40. The lower-case "buy" must still read as a buy, so that it
    // takes nothing from the room to sell. The MSFT sell takes nothing either, and the full 100
    // can be sold.
    check({
        {"cover plus working buys past the short", {.position = -50, .orders = {working_buy_20}},
         req(HA::LimitBuy, 40), {}, "the short position is 50 shares, 20 of them already working to buy, and buy never turns it long"},
        {"cover that fits beside the working buys", {.position = -50, .orders = {working_buy_20}},
         req(HA::LimitBuy, 30), {Sent{kBuy, 30, kLmt, 187.45}}},
        {"only the unfilled rest of working orders counts", {.position = -50, .orders = part_filled},
         req(HA::MarketBuy, 40), {Sent{kBuy, 40, kMkt, {}}}},
        {"one share too many", {.position = -50, .orders = part_filled}, req(HA::MarketBuy, 41), {},
         "the short position is 50 shares, 10 of them already working to buy, and buy never turns it long"},
        {"a working order of unknown side counts", {.position = -50, .orders = {order("X", nullptr, 20)}},
         req(HA::LimitBuy, 40), {}, "20 of them already working to buy"},
        {"sell plus working sells past the long", {.position = 100, .orders = {order("S1", "SELL", 60)}},
         req(HA::MarketSell, 50), {}, "the long position is 100 shares, 60 of them already working to sell, and sell never turns it short"},
        {"sell past the long", {.position = 100}, req(HA::LimitSell, 150), {}, "the long position is 100 shares and sell never turns it short"},
        {"working buys and other symbols do not limit a sell",
         {.position = 100, .orders = {order("B1", "buy", 60), order("M1", "SELL", 100, 0, "WORKING", "MSFT")}},
         req(HA::LimitSell, 100), {Sent{kSell, 100, kLmt, 187.43}}},
        {"exact cover", {.position = -50}, req(HA::MarketBuy, 50), {Sent{kBuy, 50, kMkt, {}}}},
    });
}

// The refused sells without a long are easy to borrow, so the binding is the reason and not the
// borrow check. Permission to short does not let one order cross zero: 150 against a long of 100
// is refused, not split into a sell of 100 and a short of 50.
TEST(OrderBuilder, ASellKeyShortsOnlyWhenItsBindingAllowsIt) {
    check({
        {"limit sell when flat", {.easy_to_borrow = true}, req(HA::LimitSell, 1, 0.05), {},
         "no long position in AAPL to sell; the key does not short (allow_short = true on its binding lets it)"},
        {"market sell when flat", {.easy_to_borrow = true}, req(HA::MarketSell, 5), {},
         "no long position in AAPL to sell; the key does not short (allow_short = true on its binding lets it)"},
        {"limit sell on a short", {.position = -20, .easy_to_borrow = true}, req(HA::LimitSell, 10), {},
         "would add to the short of 20; the key does not short (allow_short = true on its binding lets it)"},
        {"allowed: a sell of a long is still a sell", {.position = 100}, req_short(HA::LimitSell, 50),
         {Sent{kSell, 50, kLmt, 187.43}}},
        {"allowed: no sell past the long", {.position = 100}, req_short(HA::LimitSell, 150), {},
         "the long position is 100 shares and sell never turns it short"},
    });
}

TEST(OrderBuilder, BorrowLimitsAndRepeatMemory) {
    check({
        {"hard to borrow", {.easy_to_borrow = false}, req_short(HA::LimitSell, 100), {}, "it is hard to borrow"},
        {"borrow unknown", {}, req_short(HA::MarketSell, 100), {}, "its borrow status is unknown"},
        {"hard to borrow, accepted locate covers it", {.broker = "dxtrade", .easy_to_borrow = false, .located = 100},
         req_short(HA::LimitSell, 100), {Sent{kShort, 100, kLmt, 187.43}}},
        {"hard to borrow, locate too small", {.broker = "dxtrade", .easy_to_borrow = false, .located = 50},
         req_short(HA::LimitSell, 100), {}, "accepted locates cover 50 shares"},
        {"selling a long needs no borrow", {.position = 100, .easy_to_borrow = false}, req(HA::LimitSell, 50),
         {Sent{kSell, 50, kLmt, 187.43}}},
        {"max_order_quantity", {.limits = {.max_order_quantity = 50}}, req(HA::LimitBuy, 100), {},
         "above max_order_quantity 50"},
        {"max_order_value", {.limits = {.max_order_value = 10'000}}, req(HA::LimitBuy, 100), {},
         "Order value 18745.00 is above max_order_value 10000.00"},
        {"within max_order_value", {.limits = {.max_order_value = 20'000}}, req(HA::LimitBuy, 100),
         {Sent{kBuy, 100, kLmt, 187.45}}},
        {"same order 3 s ago asks for a second press",
         {.sent_signature = "AAPL|BUY|100|LIMIT|187.45|-", .sent_ago_ms = 3'000}, req(HA::LimitBuy, 100),
         {Sent{kBuy, 100, kLmt, 187.45}, {}, true}},
        {"same order 10 s ago is no repeat", {.sent_signature = "AAPL|BUY|100|LIMIT|187.45|-", .sent_ago_ms = 10'000},
         req(HA::LimitBuy, 100), {Sent{kBuy, 100, kLmt, 187.45}, {}, false}},
        {"the quote moved between two presses: still a repeat",
         {.sent_signature = "AAPL|BUY|100|LIMIT|187.49|-", .sent_ago_ms = 1'000}, req(HA::LimitBuy, 100),
         {Sent{kBuy, 100, kLmt, 187.45}, {}, true}},
        {"a market order after a limit of the same size is a repeat",
         {.sent_signature = "AAPL|BUY|100|LIMIT|187.49|-", .sent_ago_ms = 1'000}, req(HA::MarketBuy, 100),
         {Sent{kBuy, 100, kMkt, {}}, {}, true}},
        {"another quantity is no repeat", {.sent_signature = "AAPL|BUY|10|LIMIT|187.45|-", .sent_ago_ms = 1'000},
         req(HA::LimitBuy, 100), {Sent{kBuy, 100, kLmt, 187.45}, {}, false}},
        {"another side is no repeat", {.position = 100, .sent_signature = "AAPL|BUY|100|LIMIT|187.45|-",
                                       .sent_ago_ms = 1'000},
         req(HA::LimitSell, 100), {Sent{kSell, 100, kLmt, 187.43}, {}, false}},
        {"another symbol is no repeat", {.sent_signature = "AAPLX|BUY|100|LIMIT|187.45|-", .sent_ago_ms = 1'000},
         req(HA::LimitBuy, 100), {Sent{kBuy, 100, kLmt, 187.45}, {}, false}},
        {"close repeat", {.position = 100, .sent_signature = "AAPL|SELL|100|MARKET|-|-", .sent_ago_ms = 1'000},
         req(HA::ClosePosition), {Sent{kSell, 100, kMkt, {}}, {}, true}},
    });
}

// close_half leaves working exits in place and halves what they do not cover, rounding down: a
// short of 101 with 31 working leaves 70, so it buys 35. A long of 100 with 99 working leaves 1,
// and half of that is no whole share, so it refuses. close_position cancels the exits first and
// can therefore trade the whole position.
TEST(OrderBuilder, ClosesAndCancels) {
    // The live AAPL orders are S1, S2 and B1. S3 is filled and M1 belongs to another symbol, so
    // neither may appear among the cancels. S2 is partly filled and must still be cancelled for
    // its remaining 15.
    const std::vector<Order> book = {order("S1", "SELL", 30), order("S2", "SELL", 20, 5), order("B1", "BUY", 10),
                                     order("S3", "SELL", 40, 40, "FILLED"),
                                     order("M1", "SELL", 100, 0, "WORKING", "MSFT")};
    // The actions differ in what they need. close_half is a limit order and needs a fresh quote,
    // while close_position goes at market and works without one, but refuses while the stream is
    // down. cancel_all still works then, since it needs neither a price nor a position. The value
    // limit of 1 shows that a full close passes even where an entry of that size would not.
    check({
        {"half of an odd long", {.position = 101}, req(HA::CloseHalf),
         {Sent{kSell, 50, kLmt, 187.38}, {}, false, "CLOSE HALF: SELL 50 AAPL LMT 187.38 (bid 187.43 - 0.05)"}},
        {"half of a short beside its working exits", {.position = -101, .orders = {order("B1", "BUY", 31)}},
         req(HA::CloseHalf),
         {Sent{kBuy, 35, kLmt, 187.50}, {}, false, "CLOSE HALF: BUY 35 AAPL LMT 187.50 (ask 187.45 + 0.05)"}},
        {"the binding's offset replaces 0.05", {.position = 10}, req(HA::CloseHalf, {}, 0.10),
         {Sent{kSell, 5, kLmt, 187.33}}},
        {"half of the rest is one share", {.position = 3, .orders = {order("S1", "SELL", 1)}}, req(HA::CloseHalf),
         {Sent{kSell, 1, kLmt, 187.38}}},
        {"exits cover nearly all", {.position = 100, .orders = {order("S1", "SELL", 99)}}, req(HA::CloseHalf), {},
         "Half of the 1 AAPL not already working to close is less than one share"},
        {"half of nothing", {}, req(HA::CloseHalf), {}, "No open position in AAPL to close"},
        {"close cancels only the exits", {.position = 100, .orders = book}, req(HA::ClosePosition),
         {Sent{kSell, 100, kMkt, {}}, {"S1", "S2"}, false, "CLOSE AAPL: cancel 2 exits, then SELL 100 MKT"}},
        {"close of a short", {.position = -40, .orders = book}, req(HA::ClosePosition),
         {Sent{kBuy, 40, kMkt, {}}, {"B1"}, false, "CLOSE AAPL: cancel 1 exit, then BUY 40 MKT"}},
        {"close needs no fresh quote", {.position = 100, .quote_age_ms = {}}, req(HA::ClosePosition),
         {Sent{kSell, 100, kMkt, {}}, {}, false, "CLOSE AAPL: SELL 100 MKT"}},
        {"a close is exempt from the value limit", {.position = 100, .quote_age_ms = {},
                                                    .limits = {.max_order_value = 1}},
         req(HA::ClosePosition), {Sent{kSell, 100, kMkt, {}}, {}, false, "CLOSE AAPL: SELL 100 MKT"}},
        {"close with the stream down", {.position = 100, .stream_up = false}, req(HA::ClosePosition), {},
         "the stream is down"},
        {"close of nothing", {}, req(HA::ClosePosition), {}, "No open position in AAPL to close"},
        {"cancel all of the symbol", {.orders = book}, req(HA::CancelAll),
         {{}, {"S1", "S2", "B1"}, false, "CANCEL ALL AAPL: 3 orders"}},
        {"cancel all with the stream down", {.orders = {order("B1", "BUY", 10)}, .stream_up = false},
         req(HA::CancelAll), {{}, {"B1"}, false, "CANCEL ALL AAPL: 1 order"}},
        {"cancel all of nothing", {.orders = {order("M1", "SELL", 100, 0, "WORKING", "MSFT")}}, req(HA::CancelAll),
         {}, "no working orders of AAPL"},
    });
}

}  // namespace
}  // namespace quorvane::tui
