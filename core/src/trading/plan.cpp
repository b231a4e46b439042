// Reading the trader's input and the checks an order passes before sending.
#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "quorvane/ascii.h"
#include "quorvane/format.h"
#include "quorvane/record_rules.h"
#include "quorvane/trading.h"
#include "trading/plan_detail.h"

namespace quorvane::trading {
namespace {

// Parses what the trader types and decides whether an order may be sent. The parse functions give
// values or usage refusals; plan_with turns an intent and a market snapshot into an order, running
// its checks in a fixed order and returning the first refusal. plan_order, plan_close and the
// change of a working order go through it with different counts of working shares, so they share
// one set of rules. Position, working shares and located shares are recomputed from the state on
// each call. CloseSequence then waits for cancelled orders to end, and the functions after it
// choose what to cancel and check a locate's cost.
Refusal usage(std::string message) { return {Refusal::Kind::Usage, std::move(message)}; }
Refusal refused(std::string message) { return {Refusal::Kind::Refused, std::move(message)}; }
// `by` names what would lift the refusal, so that a caller can offer it; by default nothing does.
Refusal refused(Refusal::Code code, std::string message, Refusal::Override by = Refusal::Override::None) {
    return {Refusal::Kind::Refused, std::move(message), code, by};
}

// Two decimals; a value no order of this program reaches (a broken quote
// times a quantity) in six significant digits, so no text is unbounded.
std::string money(double value) {
    return std::abs(value) < 1e15 ? fmtx::fixed(value, 2) : fmt::format("{:.6g}", value);
}
// Works like money, but switches to significant digits from 1e6 on.
std::string percent(double value) {
    return std::abs(value) < 1e6 ? fmtx::fixed(value, 1) : fmt::format("{:.6g}", value);
}
std::string shares(double value) { return fmtx::display_f64(value); }

// Falls back to the position code when the record has no symbol. With neither, the result is
// empty.
std::string symbol_of(const Position& p) {
    if (p.symbol) return *p.symbol;
    if (p.position_key && p.position_key->position_code) return *p.position_key->position_code;
    return "";
}

}  // namespace

Checked<std::string> parse_symbol(std::string_view text) {
    if (text.empty()) return std::unexpected(usage("SYMBOL must not be empty"));
    // Read as unsigned so that bytes from 0x80 up do not turn negative and get caught with the
    // control characters. Spaces, controls and DEL are refused.
    for (unsigned char c : text)
        if (c <= 0x20 || c == 0x7F)
            return std::unexpected(usage(fmt::format("Invalid symbol {}", fmtx::quote(text))));
    return to_upper(text);  // the one upper-casing of symbols, lookup's too
}

Checked<std::int64_t> parse_quantity(std::string_view text) {
    std::string_view digits = text;
    // std::from_chars takes no leading plus, so one is removed: "+100" reads as 100, while "++100"
    // is still refused.
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    std::int64_t value = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The parse must use up the text: "100x" and "1.5" stop early, and a number too large for 64
    // bits sets the error code.
    const bool whole = !digits.empty() && digits[0] != '-' && ec == std::errc() && ptr == digits.data() + digits.size();
    if (!whole || value <= 0)
        return std::unexpected(
            usage(fmt::format("Invalid quantity {}: expected a positive whole number of shares", fmtx::quote(text))));
    return value;
}

Checked<double> parse_price(std::string_view text, std::string_view what) {
    double value = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // std::from_chars accepts "inf" and "nan", which is why finiteness is tested apart. An
    // exponent is fine: "1e2" is 100.
    if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || !std::isfinite(value) || value <= 0)
        return std::unexpected(
            usage(fmt::format("Invalid {} {}: expected a positive finite number", what, fmtx::quote(text))));
    return value;
}

Checked<TimeInForce> parse_tif(std::string_view text) {
    const std::string upper = ascii::upper(text);
    if (upper == "DAY") return TimeInForce::Day;
    if (upper == "GTC") return TimeInForce::Gtc;
    if (upper == "IOC") return TimeInForce::Ioc;
    return std::unexpected(usage(fmt::format("Invalid time in force {}: expected day, gtc or ioc", fmtx::quote(text))));
}

// A trailing percent sign selects the kind: "1.5%" is 1.5 percent, "0.50" an amount per share.
Checked<Trail> parse_trail(std::string_view text) {
    Trail trail;
    std::string_view number = text;
    if (number.ends_with('%')) {
        trail.percent = true;
        number.remove_suffix(1);
    }
    const auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), trail.value);
    const bool read = !number.empty() && ec == std::errc() && ptr == number.data() + number.size() &&
                      std::isfinite(trail.value) && trail.value > 0;
    // A percent of 100 or more would put a sell's stop at zero or below, so it is refused; an
    // amount has no such bound here.
    if (!read || (trail.percent && trail.value >= 100))
        return std::unexpected(usage(fmt::format(
            "Invalid trail {}: expected an amount (0.50) or a percent below 100 (1.5%)", fmtx::quote(text))));
    return trail;
}

// Also part of signature, where the percent sign keeps a trail of 2% apart from one of 2.
std::string trail_display(const Trail& trail) {
    return price_display(trail.value) + (trail.percent ? "%" : "");
}

// Sell and Short both become a sell on the wire. What still tells them apart is the position
// effect that plan_with sets.
OrderSide side_of(Action action) { return action == Action::Buy ? OrderSide::Buy : OrderSide::Sell; }

// The order of the tests decides: both prices must be looked at before either alone. A trail wins
// over prices, and trail_refusal later rejects the mix.
OrderType order_type_of(const OrderIntent& intent) {
    if (intent.trail) return OrderType::TrailingStop;
    if (intent.limit_price && intent.stop_price) return OrderType::StopLimit;
    if (intent.stop_price) return OrderType::StopMarket;
    if (intent.limit_price) return OrderType::Limit;
    return OrderType::Market;
}

Venue venue_of(const BrokerHandle& handle, const AppState& state) {
    Venue v;
    v.broker = handle.broker_name();
    v.caps = handle.capabilities();
    if (state.current_account) {
        v.account = state.current_account->id;
        // An account that does not say whether it is paper is treated as live.
        v.paper = state.current_account->paper.value_or(false);
    }
    return v;
}

// Signed and summed over the symbol's records: +100 and -30 make 70. The symbol must match
// exactly, case included, and a record without a quantity adds 0.
double position_of(const AppState& state, const std::string& symbol) {
    double total = 0;
    for (const auto& p : state.positions)
        if (symbol_of(p) == symbol) total += p.quantity.value_or(0);
    return total;
}

// Shares that can still fill. They are worked out from size and fills where a size is known, 100
// less 40 being 60; the reported remainder is used only without one.
double remaining_shares(const Order& o) {
    const OrderLeg* leg = o.legs && !o.legs->empty() ? &o.legs->front() : nullptr;
    const OptF64 quantity = leg && leg->quantity ? leg->quantity : o.quantity;
    const OptF64 filled = leg && leg->filled_quantity ? leg->filled_quantity : o.filled_quantity;
    // An overfilled record gives 0 rather than a negative count, which would hide other orders in
    // a sum.
    if (quantity) return std::max(0.0, std::abs(*quantity) - std::abs(filled.value_or(0)));
    const OptF64 left = leg && leg->remaining_quantity ? leg->remaining_quantity : o.remaining_quantity;
    return std::max(0.0, left.value_or(0));
}

namespace {

bool of_symbol(const Order& o, const std::string& symbol) {
    return o.instrument && ascii::iequals(*o.instrument, symbol);
}
// An order without a side counts on both sides, so a check errs toward refusing.
bool on_side(const Order& o, OrderSide side) { return !o.side || ascii::iequals(*o.side, to_text(side)); }

}  // namespace

// The sum of what may still fill on one side; the no-flip rule treats these shares as if they had
// filled.
double working_shares(const AppState& state, const std::string& symbol, OrderSide side) {
    double total = 0;
    for (const auto& o : state.orders)
        if (is_working(o) && of_symbol(o, symbol) && on_side(o, side)) total += remaining_shares(o);
    return total;
}

// The working orders that would reduce the position: sells for a long, buys for a short, none when
// flat. Orders without a side are included.
std::vector<Order> working_exits(const AppState& state, const std::string& symbol, double position) {
    std::vector<Order> out;
    if (position == 0) return out;
    const OrderSide exit = position > 0 ? OrderSide::Sell : OrderSide::Buy;
    for (const auto& o : state.orders)
        if (is_working(o) && of_symbol(o, symbol) && on_side(o, exit)) out.push_back(o);
    return out;
}

// Prefers the last trade, then the midpoint, then whichever side is quoted. Without a last price,
// 9.98 bid and 10.02 ask give 10.00.
std::optional<double> reference_price(const AppState& state, const std::string& symbol) {
    const auto it = state.quotes.find(symbol);
    if (it == state.quotes.end()) return std::nullopt;
    const PriceQuote& q = it->second;
    // Zero, negative and non-finite quotes are passed over. plan_with divides by the result, so it
    // has to be positive.
    auto usable = [](const std::optional<double>& v) { return v && std::isfinite(*v) && *v > 0; };
    if (usable(q.last)) return *q.last;
    if (usable(q.bid) && usable(q.ask)) return (*q.bid + *q.ask) / 2;
    if (usable(q.ask)) return *q.ask;
    if (usable(q.bid)) return *q.bid;
    return std::nullopt;
}

// Three answers: yes, no, and unknown when the field is missing or unreadable. Callers treat
// unknown as not easy.
std::optional<bool> easy_to_borrow(const Instrument& instrument) {
    if (!instrument.additional_fields) return std::nullopt;
    for (const char* key : {"EASY_TO_BORROW", "easyToBorrow", "easy_to_borrow"}) {
        const auto it = instrument.additional_fields->find(key);
        if (it == instrument.additional_fields->end()) continue;
        if (it->second == "true" || it->second == "1" || it->second == "Y") return true;
        if (it->second == "false" || it->second == "0" || it->second == "N") return false;
        // The first key present decides. Text outside the lists, such as "True", means unknown and
        // the later keys are not tried.
        return std::nullopt;
    }
    return std::nullopt;
}

// Wall-clock time, which can step back; repeat_age_ms allows for that.
std::int64_t system_now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The text by which a repeated order is recognised. Symbol, side and quantity must stay the first
// three fields, because same_order cuts there. Time in force is not part of it, so the same order
// as day and as GTC still counts as a repeat.
std::string signature(const OrderPlan& plan) {
    auto price = [](const std::optional<double>& v) { return v ? fmtx::display_f64(*v) : std::string("-"); };
    std::string s = fmt::format("{}|{}|{}|{}|{}|{}", plan.intent.symbol, to_text(plan.request.side),
                                plan.intent.quantity, to_text(plan.request.type), price(plan.intent.limit_price),
                                price(plan.intent.stop_price));
    if (plan.intent.trail) s += "|" + trail_display(*plan.intent.trail);
    return s;
}

bool same_order(std::string_view a, std::string_view b, RepeatMatch match) {
    if (match == RepeatMatch::Exact) return a == b;
    // symbol|side|quantity|: the first three fields with their separators.
    const auto head = [](std::string_view s) {
        std::size_t at = 0;
        for (int field = 0; field < 3; ++field) {
            at = s.find('|', at);
            // A text with fewer than three separators is compared whole.
            if (at == std::string_view::npos) return s;
            ++at;
        }
        // The third separator is kept, so XYZ|BUY|100|LIMIT and XYZ|BUY|100|MARKET both give
        // XYZ|BUY|100| and match.
        return s.substr(0, at);
    };
    return head(a) == head(b);
}

// Accepted locates of the symbol still in the state: the shares they cover.
std::int64_t located_shares(const AppState& state, const std::string& symbol) {
    std::int64_t total = 0;
    for (const auto& l : state.short_locates)
        if (l.status == ShortLocateStatus::Accepted && ascii::iequals(l.symbol, symbol))
            total += l.quote ? l.quote->available_quantity : l.requested_quantity;
    return total;
}

// The located shares already spoken for. A short of 300 with 200 more working to sell uses 500.
std::int64_t located_in_use(const AppState& state, const std::string& symbol) {
    const double position = position_of(state, symbol);
    // Sells against a long close it and borrow nothing.
    if (position > 0) return 0;
    const double used = -position + working_shares(state, symbol, OrderSide::Sell);
    // Part of a share takes a whole located one, hence the rounding up.
    return static_cast<std::int64_t>(std::ceil(used));
}

namespace {

// The shares of a short of `quantity` no free located share covers; `in_use`
// of the located shares are taken.
std::int64_t shortfall(const std::string& symbol, std::int64_t quantity, const Market& market, std::int64_t in_use) {
    // A broker without locates has nothing to fall short of, so 0 here is no statement that the
    // shares can be borrowed; borrow_refusal decides that case itself.
    if (!market.venue.caps.locates) return 0;
    if (market.instrument && easy_to_borrow(*market.instrument) == std::optional<bool>(true)) return 0;
    // With 500 located and 300 in use, 200 are free, so a short of 250 falls 50 short. More in use
    // than located counts as none free, not as a debt.
    const std::int64_t free = std::max<std::int64_t>(0, located_shares(market.state, symbol) - in_use);
    return std::max<std::int64_t>(0, quantity - free);
}

}  // namespace

// What a new short lacks after the shares already in use are set aside.
std::int64_t borrow_shortfall(const std::string& symbol, std::int64_t quantity, const Market& market) {
    return shortfall(symbol, quantity, market, located_in_use(market.state, symbol));
}

// Measures against all located shares, as if none were in use. With 500 located and 300 in use,
// 400 shares give 0 here and 200 in borrow_shortfall.
std::int64_t locate_shortfall(const std::string& symbol, std::int64_t quantity, const Market& market) {
    return shortfall(symbol, quantity, market, 0);
}

// How far existing shorts and working sells outrun the locates: 500 in use with 300 located gives
// 200.
std::int64_t uncovered_in_use(const std::string& symbol, const Market& market) {
    return shortfall(symbol, located_in_use(market.state, symbol), market, 0);
}

namespace {

// `freed`: located shares in use that the order itself frees (a change).
std::optional<Refusal> borrow_refusal(const OrderIntent& intent, const Market& market, std::int64_t freed) {
    if (market.instrument) {
        if (auto etb = easy_to_borrow(*market.instrument); etb && *etb) return std::nullopt;
    }
    // Kept unless the instrument plainly says no, so the message does not call a stock hard to
    // borrow on missing data.
    std::string why = "its borrow status is unknown";
    if (market.instrument && easy_to_borrow(*market.instrument) == std::optional<bool>(false))
        why = "it is hard to borrow";
    if (market.venue.caps.locates) {
        // A changed short gives its own remaining shares back: with 300 in use and 100 of them its
        // own, 200 count as taken.
        const std::int64_t taken = std::max<std::int64_t>(0, located_in_use(market.state, intent.symbol) - freed);
        if (shortfall(intent.symbol, intent.quantity, market, taken) == 0) return std::nullopt;
        const std::int64_t located = located_shares(market.state, intent.symbol);
        // Capped for the message, since more shares can be in use than were located.
        const std::int64_t in_use = std::min(located, taken);
        const std::string used =
            in_use > 0 ? fmt::format(", {} of them already used by the short position and working shorts", in_use)
                       : std::string();
        return refused(Refusal::Code::Borrow,
                       fmt::format("Cannot short {} {}: {} and accepted locates cover {} shares{}", intent.quantity,
                                   intent.symbol, why, located, used),
                       Refusal::Override::Locate);
    }
    // Without locates at this broker, only force lifts the refusal; plan_with then skips this
    // check altogether.
    return refused(Refusal::Code::Borrow, fmt::format("Cannot short {} {}: {}", intent.quantity, intent.symbol, why),
                   Refusal::Override::Force);
}

// The no-flip rule: `working` shares on the order's side count as filled;
// with `adds_none` (a change that adds no shares) only the position's side is
// checked.
std::optional<Refusal> flip_refusal(const OrderIntent& intent, double position, double working, bool adds_none) {
    const double qty = static_cast<double>(intent.quantity);
    const auto already = [&](const char* verb) {
        return working > 0 ? fmt::format(", {} of them already working to {},", shares(working), verb) : std::string();
    };
    switch (intent.action) {
    case Action::Sell:
        // Tested even when the change adds no shares: once the long is gone, a sell would open a
        // short.
        if (position <= 0)
            return refused(Refusal::Code::NoLong, fmt::format("Cannot sell {} {}: there is no long position to sell",
                                                              intent.quantity, intent.symbol));
        // With a long of 100 and 60 already working, a sell of 50 makes 110 and is refused.
        // at_most then says 40.
        if (!adds_none && qty + working > position) {
            Refusal r = refused(Refusal::Code::Flip,
                                fmt::format("Cannot sell {} {}: the long position is {} shares{} and sell never "
                                            "turns it short",
                                            intent.quantity, intent.symbol, shares(position), already("sell")));
            r.at_most = std::max(0.0, position - working);
            return r;
        }
        break;
    case Action::Short:
        // Flat and short accounts may short any size here; the borrow check and the trading limits
        // bound it elsewhere.
        if (position > 0)
            return refused(Refusal::Code::ShortOverLong,
                           fmt::format("Cannot short {}: the account holds a long position of {} shares",
                                       intent.symbol, shares(position)));
        break;
    case Action::Buy:
        // The cap holds only against a short: at -100 with 30 working, a buy of 80 makes 110 and
        // is refused with at most 70. From flat or long, a buy opens or adds and passes.
        if (position < 0 && !adds_none && qty + working > -position) {
            Refusal r = refused(Refusal::Code::Flip,
                                fmt::format("Cannot buy {} {}: the short position is {} shares{} and buy never "
                                            "turns it long",
                                            intent.quantity, intent.symbol, shares(-position), already("buy")));
            r.at_most = std::max(0.0, -position - working);
            return r;
        }
        break;
    }
    return std::nullopt;
}

// A trailing stop's trail as the broker takes it; refused when the broker
// takes none or it would not protect a position.
std::optional<Refusal> trail_refusal(const OrderIntent& intent, const Market& market, double position,
                                     std::optional<double> increment, OrderRequest& req) {
    const Trail& trail = *intent.trail;
    if (intent.limit_price || intent.stop_price)
        return usage("A trailing stop takes no limit or stop price: its stop follows the market");
    if (!market.venue.caps.trailing_stops)
        return refused(Refusal::Code::NotSupported,
                       fmt::format("{} takes no trailing stops; TRAILING_STOP orders are not sent",
                                   market.venue.caps.display_name));
    if (intent.action == Action::Short)
        return refused("A trailing stop protects a position: use it with sell, buy (to cover) or close");
    // flip_refusal lets a buy through on a flat account, so this case needs its own test. A sell
    // without a long is refused there.
    if (intent.action == Action::Buy && position >= 0)
        return refused(Refusal::Code::Other,
                       fmt::format("A trailing buy only covers a short, and there is no short position in {}.",
                                   intent.symbol));
    // A percent goes through as given; an amount must fit the instrument's tick.
    if (trail.percent) {
        req.trail_percent = trail.value;
    } else {
        // On the instrument's tick at its price, not on the tick of a price as small as the amount.
        const double tick = tick_size(reference_price(market.state, intent.symbol).value_or(1.0), increment);
        if (auto checked = check_price(trail.value, tick, "Trailing amount", intent.symbol); !checked)
            return checked.error();
        req.trail_amount = trail.value;
    }
    return std::nullopt;
}

// The intent's prices, each with the name its messages give it.
std::array<std::pair<std::optional<double>, const char*>, 2> priced(const OrderIntent& intent) {
    return {{{intent.limit_price, "Limit price"}, {intent.stop_price, "Stop price"}}};
}

}  // namespace

// Checks only the price ranges, which need no quote, account or instrument, so it can run before a
// broker is involved. plan_with runs it again first.
std::optional<Refusal> check_without_broker(const OrderIntent& intent) {
    for (const auto& [price, what] : priced(intent)) {
        if (!price) continue;
        if (auto checked = check_price_range(*price, what); !checked) return checked.error();
    }
    return std::nullopt;
}

// The ordinary entry: each working order on the same side counts in full against the position. A
// change or a close passes its own counts to plan_with instead.
Checked<OrderPlan> plan_order(const OrderIntent& intent, const Market& market) {
    return detail::plan_with(intent, market,
                             {.working = working_shares(market.state, intent.symbol, side_of(intent.action))});
}

namespace detail {

// `counted` says which shares the caller has already accounted for. The checks run from the price
// outward and stop at the first refusal, so later ones can rely on earlier ones.
Checked<OrderPlan> plan_with(const OrderIntent& intent, const Market& market, const Counted& counted) {
    OrderPlan plan;
    plan.intent = intent;
    plan.venue = market.venue;
    OrderRequest& req = plan.request;
    req.symbol = intent.symbol;
    req.side = side_of(intent.action);
    req.quantity = static_cast<double>(intent.quantity);
    req.type = order_type_of(intent);
    req.limit_price = intent.limit_price;
    req.stop_price = intent.stop_price;
    req.time_in_force = intent.time_in_force;
    plan.position = position_of(market.state, intent.symbol);
    plan.reference = reference_price(market.state, intent.symbol);
    plan.planned_ms = market.now();
    // Before the repeat check reads the trail: a line written meanwhile is
    // then past the mark, and the desk sees it at sending.
    if (market.recent) plan.trail_mark = market.recent->mark();

    if (auto r = check_without_broker(intent)) return std::unexpected(*r);
    // Stays empty without an instrument or when it gives no increment; check_price and tick_size
    // are then called without one.
    const std::optional<double> increment =
        market.instrument ? market.instrument->price_increment : std::optional<double>();
    for (const auto& [price, what] : priced(intent)) {
        if (!price) continue;
        if (auto checked = check_price(*price, increment, what, intent.symbol); !checked)
            return std::unexpected(checked.error());
    }

    if (intent.trail) {
        // Runs ahead of the no-flip rule and also writes the trail into the request.
        if (auto r = trail_refusal(intent, market, plan.position, increment, req)) return std::unexpected(*r);
    }
    if (!market.venue.caps.stop_orders && (req.type == OrderType::StopMarket || req.type == OrderType::StopLimit))
        return std::unexpected(refused(Refusal::Code::NotSupported,
                                       fmt::format("{} takes MARKET and LIMIT orders only; {} orders are not sent",
                                                   market.venue.caps.display_name, to_text(req.type))));

    if (auto r = flip_refusal(intent, plan.position, counted.working, counted.adds_none)) return std::unexpected(*r);
    // A change that adds no shares needs no new borrow, and force leaves the borrow to the trader.
    if (intent.action == Action::Short && !intent.force && !counted.adds_none) {
        if (auto r = borrow_refusal(intent, market, counted.freed_located)) return std::unexpected(*r);
    }
    // Past the no-flip rule, a sell of a long or a buy of a short only reduces it.
    const bool reduces = (req.side == OrderSide::Buy && plan.position < 0) ||
                         (req.side == OrderSide::Sell && plan.position > 0 && intent.action == Action::Sell);
    // Shorts, and buys from flat or long, count as opening and are held to the trading limits
    // below.
    req.position_effect = reduces ? PositionEffect::Closing : PositionEffect::Opening;

    const double qty = static_cast<double>(intent.quantity);
    // The price the order can fill at: its limit, else its stop.
    const std::optional<double> fill_price = intent.limit_price ? intent.limit_price : intent.stop_price;
    // A limit of 10.50 for 200 shares gives 2100. A market or trailing order has no such price and
    // falls back to the quote; with neither, the value stays unknown.
    if (fill_price) plan.estimated_value = qty * *fill_price;
    else if (plan.reference) plan.estimated_value = qty * *plan.reference;

    // The size and value limits bind only orders that open or add, so a large position can still
    // be closed. Force does not lift them.
    if (!reduces) {
        if (market.limits.max_order_quantity && intent.quantity > *market.limits.max_order_quantity)
            return std::unexpected(refused(Refusal::Code::Limit,
                                           fmt::format("Order quantity {} is above max_order_quantity {} ([trading]).",
                                                       intent.quantity, *market.limits.max_order_quantity)));
        if (market.limits.max_order_value) {
            // A value that cannot be worked out is refused, since letting it pass would bypass the
            // limit.
            if (!plan.estimated_value)
                return std::unexpected(refused(
                    Refusal::Code::ValueUnknown,
                    fmt::format("The value of this order cannot be estimated (no limit price and no quote for {}), so "
                                "max_order_value {} ([trading]) cannot be checked",
                                intent.symbol, money(*market.limits.max_order_value))));
            if (*plan.estimated_value > *market.limits.max_order_value)
                return std::unexpected(refused(Refusal::Code::Limit,
                                               fmt::format("Order value {} is above max_order_value {} ([trading]).",
                                                           money(*plan.estimated_value),
                                                           money(*market.limits.max_order_value))));
        }
    }
    if (!intent.force && fill_price && plan.reference) {
        // The distance is measured against the quote: a limit of 11.00 on a quote of 10.00 gives
        // 0.1, that is 10%. It counts in both directions, so a limit far on the harmless side is
        // held back too.
        const double off = std::abs(*fill_price - *plan.reference) / *plan.reference;
        if (off > kPriceBand)
            return std::unexpected(refused(
                Refusal::Code::PriceBand,
                fmt::format("{} {} is {}% away from the last quote {} of {} (more than {}%)",
                            intent.limit_price ? "Limit" : "Stop", price_display(*fill_price), percent(off * 100),
                            price_display(*plan.reference), intent.symbol, static_cast<int>(kPriceBand * 100)),
                Refusal::Override::Force));
    }
    // Comes last, so an order refused for another reason is not reported as a repeat.
    if (!intent.force) {
        if (auto ago = repeat_age_ms(plan, market)) return std::unexpected(repeat_refusal(plan, *ago, false));
    }
    return plan;
}

}  // namespace detail

// Used for both checks: at planning, and with `since_planned` when the match turned up afterwards.
// An age of 2500 ms reads as 2.5 s.
Refusal repeat_refusal(const OrderPlan& plan, std::int64_t ago_ms, bool since_planned) {
    return refused(Refusal::Code::Repeat,
                   fmt::format("The same order ({} {} {} {}) was sent {:.1f} s ago on this account{}",
                               to_text(plan.request.side), plan.intent.quantity, plan.intent.symbol,
                               to_text(plan.request.type), static_cast<double>(ago_ms) / 1000,
                               since_planned ? ", after this one was prepared" : ""),
                   Refusal::Override::Force);
}

// Adds the advice that fits a command line, such as flags and commands, which the bare message
// leaves out. Messages returned as they are must bring their own full stop; the others must not
// end in one, since text is appended.
std::string command_line_text(const Refusal& r, const OrderIntent& intent) {
    using Code = Refusal::Code;
    switch (r.code) {
    case Code::Other:
    case Code::Limit:       // complete with its period: it names only the limit
    case Code::NoPosition: return r.message;
    case Code::NotSupported: return r.message + (intent.trail ? " (drop --trail)." : " (drop --stop).");
    case Code::NoHolder:
        return r.message + ". Start one with 'quorvane-cli agent start', or place the exits yourself.";
    case Code::Flip:
        // Less than one share of room means working orders take up the position: a long of 100
        // with 100 working to sell leaves 0, so cancelling is the way on.
        if (r.at_most < 1)
            return fmt::format("{}. Cancel the working {} first, or close and open separately.", r.message,
                               intent.action == Action::Buy ? "buys" : "sells");
        return intent.action == Action::Buy
                   ? fmt::format("{}. Buy at most {} to cover it, then buy again to open a long position.", r.message,
                                 shares(r.at_most))
                   : fmt::format("{}. Sell at most {}, or use 'short' to open a short position.", r.message,
                                 shares(r.at_most));
    case Code::NoLong: return r.message + ". Use 'short' to open a short position.";
    case Code::ShortOverLong: return r.message + ". Sell it first with 'sell'.";
    case Code::Borrow:
        // Where the broker grants locates, requesting one comes first and force is the
        // alternative.
        if (r.override_by == Refusal::Override::Locate)
            return fmt::format("{}. Request one with 'quorvane-cli locate request {} {}', or pass --force if your "
                               "broker locates on its own.",
                               r.message, intent.symbol, intent.quantity);
        return r.message + ". Pass --force if your broker locates on its own.";
    case Code::ValueUnknown: return r.message + ". Give a --limit price.";
    case Code::PriceBand: return r.message + ". Pass --force if you mean it.";
    case Code::Repeat: return r.message + ". Pass --force to send it again.";
    case Code::NoSuchOrder: return r.message + " (see 'orders --long').";
    case Code::AuditTrail: break;
    }
    return r.message + ".";
}

// Gives the age of a matching order sent through the same venue. Nullopt means no repeat: no
// record to ask, no match, or one too old.
std::optional<std::int64_t> repeat_age_ms(const OrderPlan& plan, const Market& market, RepeatMatch match) {
    if (!market.recent) return std::nullopt;
    const auto last = market.recent->last_sent(market.venue, signature(plan), match);
    if (!last) return std::nullopt;
    // An intent stamped ahead of now (written after this plan's clock was
    // read, or the clock stepped back) was just written: a repeat, as the
    // desk's check at sending counts it. Taken for an old one, it would let
    // the same order out twice: its line is before this plan's trail mark.
    const std::int64_t ago = std::max<std::int64_t>(0, market.now() - *last);
    // The window is open at its end: an age equal to kRepeatWindowMs is no longer a repeat.
    if (ago >= kRepeatWindowMs) return std::nullopt;
    return ago;
}

std::string preview(const OrderPlan& plan) {
    auto price = [](const std::optional<double>& v) { return v ? price_display(*v) : std::string("--"); };
    std::string out;
    auto line = [&out](std::string_view label, const std::string& value) {
        // The colon joins the label before the padding, so the values line up whatever the label's
        // length.
        out += fmt::format("  {:<16} {}\n", fmt::format("{}:", label), value);
    };
    out += "Order preview\n";
    line("Broker", plan.venue.broker);
    line("Account", fmt::format("{} ({})", plan.venue.account.empty() ? "?" : plan.venue.account,
                                plan.venue.paper ? "Paper" : "Live"));
    line("Symbol", plan.intent.symbol);
    // The request says only sell, so the short is spelled out from the intent.
    line("Side", plan.intent.action == Action::Short ? "SELL (short)" : to_text(plan.request.side));
    line("Quantity", std::to_string(plan.intent.quantity));
    line("Type", to_text(plan.request.type));
    line("Limit price", price(plan.intent.limit_price));
    line("Stop price", price(plan.intent.stop_price));
    if (plan.intent.trail) line("Trail", trail_display(*plan.intent.trail));
    line("Time in force", to_text(plan.request.time_in_force));
    line("Position effect", plan.request.position_effect ? to_text(*plan.request.position_effect) : "--");
    line("Position now", shares(plan.position));
    std::string value = "--";
    if (plan.estimated_value)
        value = plan.intent.limit_price ? money(*plan.estimated_value)
                                        : fmt::format("{} (at the last quote {})", money(*plan.estimated_value),
                                                      price_display(*plan.reference));
    line("Estimated value", value);
    return out;
}

// Plans a market or trailing order that closes all, half or a given number of shares. Orders
// already working to close limit a partial close and are listed for cancelling in a whole one.
Checked<ClosePlan> plan_close(const std::string& symbol, std::optional<std::int64_t> quantity, bool half,
                              const Market& market, std::optional<Trail> trail) {
    const double position = position_of(market.state, symbol);
    const double size = std::abs(position);
    if (size < 1)
        return std::unexpected(refused(Refusal::Code::NoPosition, fmt::format("No open position in {} to close.", symbol)));
    const std::vector<Order> exits = working_exits(market.state, symbol, position);
    double exiting = 0;
    for (const auto& o : exits) exiting += remaining_shares(o);
    // The part no working exit covers: 100 held with 40 working to sell leaves 60.
    const double open = std::max(0.0, size - exiting);
    const auto not_working = [&] {
        return exiting > 0 ? fmt::format(" ({} of them already working to close)", shares(exiting)) : std::string();
    };
    // Whole shares only: a position of 100.5 closes 100.
    std::int64_t qty = static_cast<std::int64_t>(std::floor(size));
    bool whole = true;
    if (half) {
        // Half of the uncovered part, not of the position: 60 gives 30, 65 gives 32.
        qty = static_cast<std::int64_t>(std::floor(open / 2));
        whole = false;
        if (qty < 1)
            return std::unexpected(refused(
                exiting > 0 ? fmt::format("Half of the {} {} not already working to close is less than one share.",
                                          shares(open), symbol)
                            : fmt::format("Half of the {} position ({}) is less than one share.", symbol,
                                          shares(position))));
    } else if (quantity) {
        // Naming the exact size is a whole close, so the exits get cancelled and do not limit it.
        // With 100 held and 40 working, 100 passes, 70 is refused and 60 is the most a partial
        // close can take.
        whole = static_cast<double>(*quantity) == size;
        if (!whole && static_cast<double>(*quantity) > open)
            return std::unexpected(refused(fmt::format("Cannot close {} of {}: the position is {} shares{}.",
                                                       *quantity, symbol, shares(size), not_working())));
        qty = *quantity;
    }
    OrderIntent intent;
    // A negative position is closed by buying it back.
    intent.action = position > 0 ? Action::Sell : Action::Buy;
    intent.symbol = symbol;
    intent.quantity = qty;
    intent.trail = trail;
    intent.command = "close";
    // A close is a market order; the repeat guard still applies, the borrow
    // check does not (it never opens a short). A whole close goes out once
    // its exits are cancelled, so they do not count against it.
    auto order = detail::plan_with(intent, market, {.working = whole ? 0 : exiting});
    if (!order) return std::unexpected(order.error());
    ClosePlan plan;
    plan.order = std::move(*order);
    // The broker's own whole-position close is used only without a trail, which has to go out as
    // an order.
    plan.whole_position = whole && market.venue.caps.whole_position_close && !trail;
    plan.position_code = symbol;
    // A partial close leaves the exits alone; it was planned around them.
    if (whole) plan.cancels = exits;
    // The symbol stands in unless a record of this position carries a broker code; with several,
    // the last one wins.
    for (const auto& p : market.state.positions)
        if (symbol_of(p) == symbol && p.position_key && p.position_key->position_code)
            plan.position_code = *p.position_key->position_code;
    return plan;
}

// Run after the cancels have ended. Whatever plan_close still wants cancelled must therefore be a
// newcomer, and sending beside it could sell or buy more than the position.
Checked<ClosePlan> replan_close(const std::string& symbol, const Market& market, std::optional<Trail> trail) {
    auto plan = plan_close(symbol, std::nullopt, false, market, trail);
    // A plan without cancels is ready to send, and a refusal from plan_close is passed on as it
    // is.
    if (!plan || plan->cancels.empty()) return plan;
    std::vector<std::string> ids;
    for (const auto& o : plan->cancels) ids.push_back(o.order_id.value_or("?"));
    return std::unexpected(refused(fmt::format(
        "Orders that reduce the {} position appeared while the others were cancelled ({} {}): the close is not sent, "
        "since they could still fill after it.",
        symbol, ids.size() == 1 ? "order" : "orders", fmt::join(ids, ", "))));
}

// Waits for a set of orders to end, known by id alone, until a deadline fixed here from the
// caller's clock.
CloseSequence::CloseSequence(std::string symbol, const std::vector<Order>& cancels, std::int64_t now_ms,
                             std::int64_t wait_ms)
    : symbol_(std::move(symbol)), deadline_ms_(now_ms + wait_ms), wait_ms_(wait_ms) {
    for (const auto& o : cancels)
        if (o.order_id) waiting_.insert(*o.order_id);
}

CloseSequence::Step CloseSequence::advance(const AppState& state, std::int64_t now_ms) {
    // An id seen as ended is dropped for good, so a later stale record cannot bring the wait back.
    std::erase_if(waiting_, [&](const std::string& id) {
        for (const auto& o : state.orders)
            if (o.order_id == id) return !is_working(o);
        return true;  // gone from the account's working orders
    });
    // Tested ahead of the deadline, so orders that end at the last moment still count. With
    // nothing to wait for, the first call is ready.
    if (waiting_.empty()) return Step::Ready;
    return now_ms >= deadline_ms_ ? Step::GaveUp : Step::Waiting;
}

// A missing status is not final, so an order nothing is known about is not taken as ended.
bool is_final_status(const std::optional<std::string>& status) { return status && is_final(order_status(*status)); }

bool is_cancelled_status(const std::optional<std::string>& status) {
    return status && order_status(*status) == OrderStatus::Cancelled;
}

// The single test behind the share counts, the waits and the cancel targets; changing it moves
// them together.
bool is_working(const Order& order) { return !order_is_over(order); }

// Narrower than is_working: the order must also have a status that shows it waiting at its price.
// An order without a status is working but not resting.
bool is_resting(const Order& order) {
    if (!is_working(order) || !order.status) return false;
    const std::string type = ascii::upper(order.order_type.value_or(""));
    if (type == "MARKET") return false;
    const OrderStatus status = order_status(*order.status);
    if (status == OrderStatus::Working || status == OrderStatus::PartiallyFilled) return true;
    // A stop or trailing order may sit as pending until its trigger, so that counts as resting; a
    // pending limit order does not.
    return (type.starts_with("STOP") || type.starts_with("TRAIL")) && status == OrderStatus::Pending;
}

// With `all`, the ids are ignored and finding nothing is no error. With ids, one that is unknown
// or ended refuses the whole request, and `symbol` is not looked at.
Checked<std::vector<Order>> cancel_targets(const AppState& state, const std::vector<std::string>& ids, bool all,
                                           const std::optional<std::string>& symbol) {
    std::vector<Order> out;
    if (all) {
        for (const auto& o : state.orders)
            if (is_working(o) && (!symbol || (o.instrument && ascii::iequals(*o.instrument, *symbol)))) out.push_back(o);
        return out;
    }
    for (const auto& id : ids) {
        // The search runs to the end, so when several records share a chain id the last one is
        // taken.
        const Order* found = nullptr;
        for (const auto& o : state.orders)
            if ((o.order_id && *o.order_id == id) || (o.order_chain_id && *o.order_chain_id == id)) found = &o;
        if (!found)
            return std::unexpected(refused(Refusal::Code::NoSuchOrder, fmt::format("No order {} in this account", id)));
        if (!is_working(*found))
            return std::unexpected(refused(fmt::format("Order {} is no longer working (status {}).", id,
                                                       found->status.value_or("?"))));
        out.push_back(*found);
    }
    return out;
}

// Uses the chain id where the broker cancels by it. If the preferred id is missing the other one
// is tried, and an order with neither gives an empty result.
std::string cancel_id(const Capabilities& caps, const Order& order) {
    if (caps.cancel_by_chain_id && order.order_chain_id) return *order.order_chain_id;
    return order.order_id.value_or(order.order_chain_id.value_or(""));
}

// Returns the quoted cost when it is within the limit. A locate that is missing or not yet quoted
// is refused, since its cost cannot be compared.
Checked<double> check_locate_fee(const AppState& state, const std::string& locate_id, double max_fee) {
    for (const auto& l : state.short_locates) {
        if (l.id != locate_id) continue;
        if (!l.quote)
            return std::unexpected(refused(fmt::format(
                "Locate {} has no quoted cost yet, so --max-fee {} cannot be checked; nothing was sent.", locate_id,
                money(max_fee))));
        // The limit itself is allowed: a cost of 12.50 passes with a maximum of 12.50.
        if (l.quote->total_cost > max_fee)
            return std::unexpected(refused(fmt::format("Locate {} costs {}, above --max-fee {}; nothing was sent.",
                                                       locate_id, money(l.quote->total_cost), money(max_fee))));
        return l.quote->total_cost;
    }
    return std::unexpected(refused(fmt::format(
        "Locate {} is not among this account's locates, so its cost is unknown and --max-fee {} cannot be "
        "checked; nothing was sent.",
        locate_id, money(max_fee))));
}

}  // namespace quorvane::trading
