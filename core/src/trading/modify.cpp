// Changing a working order: the plan of the change (its rules are plan_order's,
// the order counted as replaced), in place where the broker modifies, else
// the cancel-then-new sequence.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "quorvane/ascii.h"
#include "quorvane/format.h"
#include "quorvane/trading.h"
#include "trading/plan_detail.h"

namespace quorvane::trading {
namespace {

// Turns a requested change into a checked order and, where the broker cannot modify in place,
// carries it through a cancel and a replacement. tick_change and price_change build the request;
// plan_modify finds the order, refuses what a change could not keep, and has detail::plan_with
// check an intent for the unfilled remainder. ReplaceSequence then takes the cancel's result in
// cancel_sent, follows the order through observe and advance until it ends, and replacement plans
// what is left against the market of that moment. The preview, text and audit functions read from
// the finished plan.
Refusal refused(std::string message) { return {Refusal::Kind::Refused, std::move(message)}; }

// How long a refused cancel waits to see whether the order just ended.
constexpr std::int64_t kRefusedCancelSettleMs = 2'000;

// Reads several spellings of each type, in either case. A missing or unlisted type gives nullopt,
// which plan_modify and tick_change refuse rather than guess.
std::optional<OrderType> type_of(const Order& o) {
    const std::string t = ascii::upper(o.order_type.value_or(""));
    if (t == "MARKET" || t == "MKT") return OrderType::Market;
    if (t == "LIMIT" || t == "LMT") return OrderType::Limit;
    if (t == "STOP" || t == "STOP_MARKET" || t == "STP") return OrderType::StopMarket;
    if (t == "STOP_LIMIT" || t == "STP LMT") return OrderType::StopLimit;
    if (t == "TRAIL" || t == "TRAILING_STOP") return OrderType::TrailingStop;
    return std::nullopt;
}
// A stop-limit answers yes here and to has_stop; market and trailing orders answer no to both.
bool has_limit(OrderType t) { return t == OrderType::Limit || t == OrderType::StopLimit; }
bool has_stop(OrderType t) { return t == OrderType::StopMarket || t == OrderType::StopLimit; }

// The pointer leads into `o`, so it must not outlive that order. It is null when the legs are
// absent or empty.
const OrderLeg* first_leg(const Order& o) { return o.legs && !o.legs->empty() ? &o.legs->front() : nullptr; }
// The whole size of the order, filled shares included. The first leg's figure wins over the
// order's own; with neither, the size is 0.
double quantity_of(const Order& o) {
    const OrderLeg* leg = first_leg(o);
    return std::abs((leg && leg->quantity ? leg->quantity : o.quantity).value_or(0));
}
// The leg is tried for this field on its own, so a leg that has a quantity but no filled count
// still falls back to the order's count.
double filled_of(const Order& o) {
    const OrderLeg* leg = first_leg(o);
    return std::abs((leg && leg->filled_quantity ? leg->filled_quantity : o.filled_quantity).value_or(0));
}
// None for a time in force this program cannot send (GTD, FOK): the changed
// order must not live longer or shorter. A record that names none is a day
// order, as an order sent without one is.
std::optional<TimeInForce> tif_of(const Order& o) {
    const std::string t = ascii::upper(o.time_in_force.value_or(o.tif.value_or("")));
    if (t.empty() || t == "DAY") return TimeInForce::Day;
    if (t == "GTC") return TimeInForce::Gtc;
    if (t == "IOC") return TimeInForce::Ioc;
    return std::nullopt;
}
// A sell that closes (its leg says so, else the account is long) is a sell;
// any other sell is a short.
Action action_of(const Order& o, double position) {
    if (ascii::iequals(o.side.value_or(""), "BUY")) return Action::Buy;
    const OrderLeg* leg = first_leg(o);
    // Any effect other than CLOSING makes the sell a short. The position is consulted only when
    // the leg says nothing, and a flat account then gives a short too.
    if (leg && leg->position_effect) return ascii::iequals(*leg->position_effect, "CLOSING") ? Action::Sell : Action::Short;
    return position > 0 ? Action::Sell : Action::Short;
}
// Two missing values are the same, one missing is a difference. The tolerance grows with the value
// above 1: at 200 it is 2e-7, at 0.5 it is 1e-9, so rounding noise is not taken for a change.
bool same(const std::optional<double>& a, const std::optional<double>& b) {
    if (!a || !b) return a.has_value() == b.has_value();
    return std::abs(*a - *b) <= 1e-9 * std::max(1.0, std::abs(*b));
}
std::string price_text(const std::optional<double>& v) { return v ? price_display(*v) : std::string("--"); }
// A missing price is written as null, which keeps it apart from a real 0.
nlohmann::ordered_json number(const std::optional<double>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

Checked<ModifyPlan> plan_modify(const ModifyIntent& change, const Market& market) {
    // Refuses an unknown or ended order, so on success there is exactly one target and front()
    // below is valid. The id may also be a chain id, hence `shown` prefers the order's own id.
    auto targets = cancel_targets(market.state, {change.order_id}, false, std::nullopt);
    if (!targets) return std::unexpected(targets.error());
    const Order& o = targets->front();
    const std::string shown = o.order_id.value_or(change.order_id);
    if (!change.limit_price && !change.stop_price && !change.quantity)
        return std::unexpected(Refusal{Refusal::Kind::Usage, "Nothing to change: give --limit, --stop or --quantity."});
    // A held bracket follows its orders by id: a changed order is one it no
    // longer knows (cancel-then-new ends its entry or exit), so what fills
    // next would have no exits, or two exits with no link between them.
    const auto held = o.order_id ? market.held.bracket_of.find(*o.order_id) : market.held.bracket_of.end();
    if (held != market.held.bracket_of.end())
        return std::unexpected(refused(fmt::format(
            "Order {} belongs to held bracket {}, which a change would end and leave its shares unprotected: cancel "
            "it and place the bracket again.",
            shown, held->second)));
    // With the file unreadable, an empty lookup above proves nothing. Only a change that has to
    // cancel the order is stopped here; a native modify goes ahead.
    if (!market.venue.caps.native_modify && !market.held.unreadable.empty())
        return std::unexpected(refused(fmt::format(
            "Order {} is not changed: the held brackets' file does not read ({}), so whether the order belongs to a "
            "held bracket is unknown.",
            shown, market.held.unreadable)));
    const auto type = type_of(o);
    if (!type || *type == OrderType::Market || *type == OrderType::TrailingStop)
        return std::unexpected(refused(fmt::format(
            "Order {} is a {} order, which this program does not change: cancel it and place a new one.", shown,
            o.order_type.value_or("?"))));
    // The type is later derived from the prices present, so a limit given to a plain stop would
    // turn it into a stop-limit. The same holds for a stop given to a limit order.
    if (change.limit_price && !has_limit(*type))
        return std::unexpected(
            refused(fmt::format("Order {} is a {} order: it has no limit price to change.", shown, to_text(*type))));
    if (change.stop_price && !has_stop(*type))
        return std::unexpected(
            refused(fmt::format("Order {} is a {} order: it has no stop price to change.", shown, to_text(*type))));

    const auto tif = tif_of(o);
    if (!tif)
        return std::unexpected(refused(fmt::format(
            "Order {} has time in force {}, which a change could not keep: cancel it and place a new one.", shown,
            o.time_in_force.value_or(o.tif.value_or("")))));

    const auto old_quantity = static_cast<std::int64_t>(std::llround(quantity_of(o)));
    const double filled = filled_of(o);
    // The new quantity is a total that includes what has filled. With 40 of 100 filled, a request
    // for 40 is refused below, and one for 41 leaves 1 share to fill.
    const std::int64_t new_quantity = change.quantity.value_or(old_quantity);
    if (static_cast<double>(new_quantity) <= filled)
        return std::unexpected(refused(fmt::format(
            "Order {} has filled {} of {} shares: its new quantity must be above what is filled.", shown,
            fmtx::display_f64(filled), old_quantity)));
    // A price the type does not use is dropped: a stop price recorded on a limit order would
    // otherwise make the new order a stop-limit.
    const std::optional<double> old_limit = has_limit(*type) ? o.limit_price : std::nullopt;
    const std::optional<double> old_stop = has_stop(*type) ? o.stop_price : std::nullopt;
    const std::optional<double> new_limit = change.limit_price ? change.limit_price : old_limit;
    const std::optional<double> new_stop = change.stop_price ? change.stop_price : old_stop;
    // Without this, a missing price would change the type without notice: a limit order lacking
    // its limit would go out as a market order, a stop-limit lacking it as a plain stop.
    if ((has_limit(*type) && !new_limit) || (has_stop(*type) && !new_stop))
        return std::unexpected(refused(fmt::format(
            "Order {} shows no {} price, so it cannot be sent again: give {}.", shown,
            has_limit(*type) && !new_limit ? "limit" : "stop", has_limit(*type) && !new_limit ? "--limit" : "--stop")));
    if (new_quantity == old_quantity && same(new_limit, old_limit) && same(new_stop, old_stop))
        return std::unexpected(refused(fmt::format("Nothing to change: order {} already has these values.", shown)));

    // position_of compares symbols exactly, so the case is settled before the lookup.
    const std::string symbol = ascii::upper(o.instrument.value_or(""));
    OrderIntent intent;
    intent.action = action_of(o, position_of(market.state, symbol));
    intent.symbol = symbol;
    // The checks see just the shares still to fill: a new total of 150 with 40 filled makes an
    // intent for 110.
    intent.quantity = new_quantity - static_cast<std::int64_t>(std::llround(filled));
    intent.limit_price = new_limit;
    intent.stop_price = new_stop;
    intent.time_in_force = *tif;
    intent.force = change.force;
    intent.command = "modify";
    // The order being changed is replaced, not added to: its shares do not
    // count among the working ones on its side. Changed in place without
    // more shares to fill, it turns no position further than it already
    // could. A new order (cancel-then-new) is checked as the replacement
    // will be once the old one ended.
    // A short's own remaining shares are among the located ones in use: they
    // are free for its new values.
    double working = working_shares(market.state, symbol, side_of(intent.action));
    // A record without a side counts as being on the order's side, as it does in working_shares,
    // so what is taken off below was included in the sum.
    const bool same_side =
        ascii::iequals(o.side.value_or(to_text(side_of(intent.action))), to_text(side_of(intent.action)));
    if (same_side) working -= remaining_shares(o);
    const bool in_place = market.venue.caps.native_modify;
    // With 100 ordered and 40 filled, 60 remain: a new total of 90 asks for 50 and adds none, one
    // of 110 asks for 70 and gets the full checks. The small allowance absorbs rounding.
    const bool adds_none = in_place && static_cast<double>(intent.quantity) <= remaining_shares(o) + 1e-9;
    // Located shares are whole, so the remainder is floored; the allowance keeps 59.9999999999
    // from becoming 59.
    const auto freed = intent.action == Action::Short && same_side
                           ? static_cast<std::int64_t>(std::floor(remaining_shares(o) + 1e-9))
                           : std::int64_t{0};
    // The clamp keeps a rounding error from making the working count negative, which would widen
    // the room the no-flip rule leaves.
    auto planned = detail::plan_with(
        intent, market, {.working = std::max(0.0, working), .adds_none = adds_none, .freed_located = freed});
    if (!planned) return std::unexpected(planned.error());

    ModifyPlan plan;
    plan.order = o;
    plan.in_place = in_place;
    // A cancel may need the chain id instead of the order id, so cancel_id chooses by the broker's
    // capabilities.
    plan.target_id = plan.in_place ? o.order_id.value_or(change.order_id) : cancel_id(market.venue.caps, o);
    plan.changed = std::move(*planned);
    // An in-place request carries the total, while the intent keeps the remainder: 150 against 110
    // when 40 have filled. It is set after plan_with so that the checks ran on the 110.
    if (plan.in_place) plan.changed.request.quantity = static_cast<double>(new_quantity);
    plan.old_quantity = old_quantity;
    plan.new_quantity = new_quantity;
    plan.filled = filled;
    return plan;
}

// Moves the order's prices by one tick, toward the market or away from it. The direction comes
// from side and type alone, so no quote is needed.
Checked<ModifyIntent> tick_change(const Order& order, bool toward, std::optional<double> increment) {
    const std::string shown = order.order_id.value_or(order.order_code.value_or("?"));
    const auto type = type_of(order);
    if (!type || *type == OrderType::Market || *type == OrderType::TrailingStop)
        return std::unexpected(
            refused(fmt::format("Order {} is a {} order: it has no price to move.", shown, order.order_type.value_or("?"))));
    // A limit waits below the market to buy and above it to sell; a stop the other way round.
    const bool buy = ascii::iequals(order.side.value_or(""), "BUY");
    // Toward the market, a buy limit goes up and a sell limit down; a buy stop goes down and a
    // sell stop up. A stop-limit follows the stop rule for both of its prices.
    const bool up = (buy != has_stop(*type)) == toward;
    auto moved = [&](double price) {
        double tick = tick_size(price, increment);
        // Going down may cross into a range with a finer tick. If the tick is 0.01 at 1.00 and
        // 0.0001 below it, one step down from 1.00 is 0.9999, not 0.99.
        if (!up) tick = std::min(tick, tick_size(price - tick, increment));
        // The side passed on follows the direction of the move, not the side of the order.
        return round_to_tick(up ? price + tick : price - tick, up ? OrderSide::Buy : OrderSide::Sell, increment);
    };
    ModifyIntent change;
    change.order_id = order.order_id.value_or(order.order_code.value_or(""));
    if (has_limit(*type)) {
        if (!order.limit_price) return std::unexpected(refused(fmt::format("Order {} shows no limit price.", shown)));
        change.limit_price = moved(*order.limit_price);
    }
    if (has_stop(*type)) {
        if (!order.stop_price) return std::unexpected(refused(fmt::format("Order {} shows no stop price.", shown)));
        change.stop_price = moved(*order.stop_price);
    }
    return change;
}

ModifyIntent price_change(const Order& order, double price) {
    ModifyIntent change;
    change.order_id = order.order_id.value_or(order.order_code.value_or(""));
    const auto type = type_of(order);
    // Only a plain stop takes the price as its stop; a stop-limit takes it as its limit. Types
    // without either price also get a limit here, and plan_modify then refuses them.
    if (type && !has_limit(*type) && has_stop(*type)) change.stop_price = price;
    else change.limit_price = price;
    return change;
}

std::string modify_preview(const ModifyPlan& plan) {
    const OrderPlan& c = plan.changed;
    std::string out;
    auto line = [&out](std::string_view label, const std::string& value) {
        out += fmt::format("  {:<16} {}\n", fmt::format("{}:", label), value);
    };
    // Compares the texts, not the numbers, so a difference too small to display reads as
    // unchanged.
    auto change = [](const std::string& was, const std::string& now) {
        return was == now ? fmt::format("{} (unchanged)", now) : fmt::format("{} -> {}", was, now);
    };
    out += "Modify preview\n";
    line("Broker", c.venue.broker);
    line("Account", fmt::format("{} ({})", c.venue.account.empty() ? "?" : c.venue.account,
                                c.venue.paper ? "Paper" : "Live"));
    line("Order", fmt::format("{} {} {} {} ({}, filled {} of {})", plan.order.order_id.value_or("?"),
                              to_text(c.request.side), c.intent.symbol, to_text(c.request.type),
                              plan.order.status.value_or("?"), fmtx::display_f64(plan.filled), plan.old_quantity));
    line("How", plan.in_place
                    ? std::string("changed in place: the same order, sent again with the new values")
                    : std::string("cancel, then a new order: the order is cancelled and, once the broker shows it "
                                  "ended, a new one is placed for what is left unfilled; its place in the queue is "
                                  "lost"));
    line("Quantity", change(std::to_string(plan.old_quantity), std::to_string(plan.new_quantity)));
    if (c.request.type == OrderType::Limit || c.request.type == OrderType::StopLimit)
        line("Limit price", change(price_text(plan.order.limit_price), price_text(c.intent.limit_price)));
    if (c.request.type == OrderType::StopMarket || c.request.type == OrderType::StopLimit)
        line("Stop price", change(price_text(plan.order.stop_price), price_text(c.intent.stop_price)));
    // This count can still shrink: shares that fill before the cancel takes effect are taken off
    // the replacement.
    if (!plan.in_place) line("New order", fmt::format("{} shares (what is unfilled now)", c.intent.quantity));
    line("Time in force", to_text(c.request.time_in_force));
    line("Position now", fmtx::display_f64(c.position));
    return out;
}

std::string change_text(const ModifyPlan& plan, const std::function<std::string(std::optional<double>)>& price) {
    std::vector<std::string> parts;
    if (plan.new_quantity != plan.old_quantity)
        parts.push_back(fmt::format("quantity {} -> {}", plan.old_quantity, plan.new_quantity));
    const auto moved = [&](const char* what, const std::optional<double>& was, const std::optional<double>& now) {
        // A price the new order does not carry is skipped, so a stop price recorded on a limit
        // order does not show up as a change.
        if (now && !same(now, was)) parts.push_back(fmt::format("{} {} -> {}", what, price(was), price(now)));
    };
    moved("limit", plan.order.limit_price, plan.changed.intent.limit_price);
    moved("stop", plan.order.stop_price, plan.changed.intent.stop_price);
    return fmt::format("{}", fmt::join(parts, ", "));
}

nlohmann::ordered_json modify_audit_fields(const ModifyPlan& plan) {
    auto f = audit_fields(plan.changed);
    f["modifies"] = plan.order.order_id.value_or("?");
    f["in_place"] = plan.in_place;
    // The total after the change; the order's own fields, from audit_fields, are built from a plan
    // whose intent holds just the remainder.
    f["new_quantity"] = plan.new_quantity;
    nlohmann::ordered_json was;
    was["quantity"] = plan.old_quantity;
    was["filled_quantity"] = plan.filled;
    was["limit_price"] = number(plan.order.limit_price);
    was["stop_price"] = number(plan.order.stop_price);
    f["was"] = was;
    return f;
}

// Tells whether a broker record already carries the planned values. It compares totals with
// totals, so fills in the meantime do not matter.
bool shows_change(const Order& order, const ModifyPlan& plan) {
    // Two missing ids would compare equal, so a record without an id is turned away first.
    if (!order.order_id || order.order_id != plan.order.order_id) return false;
    const OrderType type = plan.changed.request.type;
    return same(quantity_of(order), static_cast<double>(plan.new_quantity)) &&
           (!has_limit(type) || same(order.limit_price, plan.changed.intent.limit_price)) &&
           (!has_stop(type) || same(order.stop_price, plan.changed.intent.stop_price));
}

// The wait is kept as a length because its clock starts when cancel_sent learns the cancel's fate,
// not here.
ReplaceSequence::ReplaceSequence(ModifyPlan plan, std::int64_t wait_ms) : plan_(std::move(plan)), wait_ms_(wait_ms) {}

ReplaceSequence::Step ReplaceSequence::cancel_sent(SendResult::Kind kind, std::int64_t now_ms) {
    // A second report changes nothing and returns the step reached so far.
    if (step_ != Step::Cancel) return step_;
    switch (kind) {
    case SendResult::Kind::Sent:
        step_ = Step::Waiting;
        deadline_ms_ = now_ms + wait_ms_;
        break;
    case SendResult::Kind::Rejected:
        // Often the order has just ended (filled): look before giving up.
        cancel_refused_ = true;
        step_ = Step::Waiting;
        // A wait of 10'000 is cut to 2'000 here, while one of 500 stays 500.
        deadline_ms_ = now_ms + std::min(wait_ms_, kRefusedCancelSettleMs);
        break;
    case SendResult::Kind::Failed: step_ = Step::Refused; break;
    // An unknown cancel ends the sequence at once: the old order may still be working, and a
    // replacement could fill beside it.
    case SendResult::Kind::Unknown: step_ = Step::Unknown; break;
    }
    return step_;
}

// Keeps the newest record of the order from broker events. advance prefers it to the state, so
// events should reach this method while the sequence runs.
void ReplaceSequence::observe(const BrokerEvent& event) {
    const auto* orders = live_orders(event);
    if (!orders) return;
    // A record a step behind the latest (TWS repeats one) is stale.
    for (const auto& o : orders->orders)
        if (o.order_id && o.order_id == plan_.order.order_id && !(latest_ && detail::behind(o, *latest_))) latest_ = o;
}

ReplaceSequence::Step ReplaceSequence::advance(const AppState& state, std::int64_t now_ms) {
    if (step_ != Step::Waiting) return step_;
    const Order* record = latest_ ? &*latest_ : nullptr;
    if (!record) {
        for (const auto& o : state.orders)
            if (o.order_id == plan_.order.order_id) record = &o;
    }
    // The order must be seen to have ended. One that is simply absent keeps the wait going,
    // because the size of the replacement depends on its final filled count.
    if (record && !is_working(*record)) {
        filled_ = filled_of(*record);
        rest_ = plan_.new_quantity - static_cast<std::int64_t>(std::llround(filled_));
        const bool filled = record->status && order_status(*record->status) == OrderStatus::Filled;
        // An order that filled completely is not topped up: raising 100 to 150 when all 100 filled
        // leaves a rest of 50, yet nothing is placed. A cut to 60 after 70 filled gives -10 and
        // ends the same way.
        step_ = filled || rest_ <= 0 ? Step::Filled : Step::Place;
    } else if (now_ms >= deadline_ms_) {
        // After a refused cancel the order is still working, so the change did not happen. After
        // an accepted one its fate is open.
        step_ = cancel_refused_ ? Step::Refused : Step::Unknown;
    }
    return step_;
}

// Valid once advance has returned Place, which is when rest_ is set. All checks of plan_order run
// again, as the position and quotes may have moved during the wait.
Checked<OrderPlan> ReplaceSequence::replacement(const Market& market) const {
    OrderIntent intent = plan_.changed.intent;
    intent.quantity = rest_;
    return plan_order(intent, market);
}

nlohmann::ordered_json ReplaceSequence::cancel_audit() const {
    nlohmann::ordered_json f;
    f["reason"] = "modify";
    nlohmann::ordered_json next;
    // The intended total, since the final filled count is not known when the cancel is recorded.
    next["quantity"] = plan_.new_quantity;
    next["limit_price"] = number(plan_.changed.intent.limit_price);
    next["stop_price"] = number(plan_.changed.intent.stop_price);
    f["replace_with"] = next;
    return f;
}

// Ties the new order to the one it replaces by order, chain and cancel intent. The filled count is
// the one advance read from the ended order.
nlohmann::ordered_json ReplaceSequence::replacement_audit(const std::string& cancel_intent_id) const {
    nlohmann::ordered_json replaces;
    replaces["order_id"] = plan_.order.order_id.value_or("?");
    replaces["order_chain_id"] = plan_.order.order_chain_id ? nlohmann::ordered_json(*plan_.order.order_chain_id)
                                                             : nlohmann::ordered_json(nullptr);
    replaces["cancel_intent"] = cancel_intent_id;
    replaces["filled_quantity"] = filled_;
    nlohmann::ordered_json f;
    f["replaces"] = replaces;
    return f;
}

}  // namespace quorvane::trading
