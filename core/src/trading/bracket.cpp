// Brackets: an entry with a stop-loss and a take-profit, one cancelling the
// other. Linked by the broker where it can (one send), otherwise held: the
// HeldBracket below says what its holder places and cancels as orders fill,
// and keeps what it holds in a file beside the audit trail.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "quorvane/format.h"
#include "quorvane/trading.h"

namespace quorvane::trading {
namespace {

Refusal refused(std::string message, Refusal::Code code = Refusal::Code::Other) {
    return {Refusal::Kind::Refused, std::move(message), code};
}

OrderSide opposite(OrderSide side) { return side == OrderSide::Buy ? OrderSide::Sell : OrderSide::Buy; }

// An exit of `entry`: the other side, the entry's quantity, closing what the
// entry opens (or opening what it closes), placed once by its holder.
OrderPlan exit_of(const OrderPlan& entry, OrderType type, double price) {
    // Starting from a copy keeps the entry's venue, symbol and quantity. What differs for an exit
    // is then overwritten, first in the intent and then in the request, because previews read
    // prices from the intent while the broker gets the request.
    OrderPlan exit = entry;
    exit.intent.action = entry.request.side == OrderSide::Buy ? Action::Sell : Action::Buy;
    // The entry's own prices must go first. Afterwards exactly one price is set, by type, and
    // later code tells a stop from a limit by which of the two is present.
    exit.intent.limit_price.reset();
    exit.intent.stop_price.reset();
    exit.intent.trail.reset();
    (type == OrderType::Limit ? exit.intent.limit_price : exit.intent.stop_price) = price;
    exit.intent.force = true;
    // An immediate-or-cancel exit would end at once instead of resting until its price is reached,
    // so it becomes a day order. Other times in force carry over from the entry.
    if (exit.intent.time_in_force == TimeInForce::Ioc) exit.intent.time_in_force = TimeInForce::Day;
    exit.request.side = opposite(entry.request.side);
    exit.request.type = type;
    exit.request.limit_price = exit.intent.limit_price;
    exit.request.stop_price = exit.intent.stop_price;
    exit.request.time_in_force = exit.intent.time_in_force;
    // An entry that names no position effect counts as opening, so its exits are marked closing.
    exit.request.position_effect = entry.request.position_effect == PositionEffect::Closing ? PositionEffect::Opening
                                                                                            : PositionEffect::Closing;
    // The copied estimate was worked out for the entry's price. 100 shares with a stop at 95 give
    // 9500 here.
    exit.estimated_value = static_cast<double>(exit.intent.quantity) * price;
    return exit;
}

// These names are also the keys of a pair's exits in the saved file: from_json looks each exit up
// by leg_name, so a changed name makes existing files unreadable.
const char* leg_name(HeldBracket::Leg leg) { return leg == HeldBracket::Leg::StopLoss ? "stop_loss" : "take_profit"; }

}  // namespace

// Checks a bracket and builds its three orders without sending anything. The checks run from the
// request's form, through the entry by itself and the two exit prices, to how the prices lie to
// each other, and last whether anyone can link or hold the exits. The first failure is returned as
// the refusal.
Checked<BracketPlan> plan_bracket(const OrderIntent& entry, double stop_loss, double take_profit, const Market& market,
                                  bool held) {
    if (entry.stop_price || entry.trail)
        return std::unexpected(
            Refusal{Refusal::Kind::Usage, "A bracket's entry is a market or limit order (no --stop or --trail)."});
    // The entry passes the same planning as a single order, and a refusal from there goes back
    // unchanged.
    auto planned = plan_order(entry, market);
    if (!planned) return std::unexpected(planned.error());
    // Without instrument data there is no increment to hand to check_price, which then gets an
    // empty value.
    const std::optional<double> increment =
        market.instrument ? market.instrument->price_increment : std::optional<double>();
    for (const auto& [price, what] : {std::pair{stop_loss, "Stop-loss price"}, {take_profit, "Take-profit price"}}) {
        if (auto checked = check_price(price, increment, what, entry.symbol); !checked)
            return std::unexpected(checked.error());
    }
    const bool buys = planned->request.side == OrderSide::Buy;
    // The price the exits must surround: the entry's limit, or for a market entry the planned
    // reference. It stays empty when neither is known.
    const std::optional<double> at = entry.limit_price ? entry.limit_price : planned->reference;
    const auto order_text = [&] {
        return at ? fmt::format("the entry's {} {}", entry.limit_price ? "limit" : "last quote", price_display(*at))
                  : std::string("the take-profit");
    };
    // Sorting the exits into low and high lets one comparison serve both sides. A buy at 100 with
    // stop 95 and target 110 gives 95 < 100 < 110. A sell at 100 with stop 105 and target 90 gives
    // 90 < 100 < 105. Equal prices are refused, and with no entry price only the exits are
    // compared with each other.
    const double low = buys ? stop_loss : take_profit, high = buys ? take_profit : stop_loss;
    const bool ordered = at ? (low < *at && *at < high) : low < high;
    if (!ordered)
        return std::unexpected(refused(fmt::format(
            "A {} bracket's stop-loss must be {} and its take-profit {} {}: stop-loss {}, take-profit {}.",
            buys ? "buy" : "sell", buys ? "below" : "above", buys ? "above" : "below", order_text(),
            price_display(stop_loss), price_display(take_profit))));
    // Exits that the broker can't link need a holder that outlives this call. The separate code
    // NoHolder lets a caller tell this refusal from one about the prices.
    if (!market.venue.caps.native_brackets && !held)
        return std::unexpected(refused(fmt::format("A {} bracket needs a running agent to hold its exits; nothing "
                                                   "was sent",
                                                   market.venue.caps.display_name),
                                       Refusal::Code::NoHolder));
    BracketPlan plan;
    // Both exits and their commands are derived from the planned entry, so this must come before
    // the entry is moved into the plan below.
    plan.stop_loss = exit_of(*planned, OrderType::StopMarket, stop_loss);
    plan.take_profit = exit_of(*planned, OrderType::Limit, take_profit);
    plan.stop_loss.intent.command = planned->intent.command + " stop-loss";
    plan.take_profit.intent.command = planned->intent.command + " take-profit";
    plan.entry = std::move(*planned);
    // The broker's own linking takes precedence: when the venue has it, the plan is native even if
    // a holder is available.
    plan.native = market.venue.caps.native_brackets;
    return plan;
}

// Only the requests are taken, in the order entry, stop-loss, take-profit. Intents, estimates and
// venue stay behind in the plan.
BracketRequest bracket_request(const BracketPlan& plan) {
    return {plan.entry.request, plan.stop_loss.request, plan.take_profit.request};
}

std::string bracket_preview(const BracketPlan& plan) {
    std::string out = preview(plan.entry);
    // Each exit must carry a limit or a stop price, since the stop price is read without a check
    // when there is no limit. exit_of and held_bracket_plan both ensure this.
    auto exit = [&](const char* label, const OrderPlan& e) {
        out += fmt::format("  {:<16} {} {} {} {}{}\n", fmt::format("{}:", label), to_text(e.request.side),
                           e.intent.quantity, to_text(e.request.type),
                           price_display(e.intent.limit_price ? *e.intent.limit_price : *e.intent.stop_price),
                           " (one cancels the other)");
    };
    exit("Stop-loss", plan.stop_loss);
    exit("Take-profit", plan.take_profit);
    out += fmt::format("  {:<16} {}\n", "Exits:",
                       plan.native ? "linked to the entry by the broker; they work once it fills, sized to what filled"
                                   : "held by the agent: placed once the entry fills, sized to what filled");
    return out;
}

// The entry's fields stay at the top level, so the line's signature is the entry's and the search
// for repeated orders finds a bracket by its entry. The exits are nested under "bracket", where
// that search doesn't look.
nlohmann::ordered_json bracket_audit_fields(const BracketPlan& plan) {
    auto f = audit_fields(plan.entry);
    nlohmann::ordered_json b;
    b["stop_loss"] = audit_fields(plan.stop_loss);
    b["take_profit"] = audit_fields(plan.take_profit);
    b["native"] = plan.native;
    f["bracket"] = b;
    return f;
}

// Changes the quantity in both the intent and the request, then the estimate that depends on it.
// An exit of 100 at 95 sized to 40 is worth 3800 instead of 9500. The given plan stays untouched,
// so a held bracket can use it as a template again and again.
OrderPlan sized(const OrderPlan& exit, std::int64_t quantity) {
    OrderPlan out = exit;
    out.intent.quantity = quantity;
    out.request.quantity = static_cast<double>(quantity);
    const std::optional<double> price = exit.intent.limit_price ? exit.intent.limit_price : exit.intent.stop_price;
    if (price) out.estimated_value = static_cast<double>(quantity) * *price;
    return out;
}

// The entry's command travels with the orders, because held_bracket_plan derives the exits'
// commands from it on the holder's side.
HeldBracketRequest held_bracket_request(const BracketPlan& plan, std::string id) {
    return {bracket_request(plan), std::move(id), plan.entry.intent.command};
}

namespace {

// An order as its request says it, on `venue`, forced (placed once by its holder).
OrderPlan plan_of(const OrderRequest& request, const Venue& venue, std::string command) {
    OrderPlan p;
    p.venue = venue;
    p.request = request;
    p.intent.action = request.side == OrderSide::Buy ? Action::Buy : Action::Sell;
    p.intent.symbol = request.symbol;
    // The cast drops any fraction and needs a value in range. held_bracket_plan has checked both
    // before it calls this.
    p.intent.quantity = static_cast<std::int64_t>(request.quantity);
    p.intent.limit_price = request.limit_price;
    p.intent.stop_price = request.stop_price;
    p.intent.time_in_force = request.time_in_force;
    p.intent.force = true;
    p.intent.command = std::move(command);
    const std::optional<double> price = request.limit_price ? request.limit_price : request.stop_price;
    // A market order has no price, so its estimate stays empty rather than zero.
    if (price) p.estimated_value = request.quantity * *price;
    return p;
}

// Turns away an absent price as well as NaN, infinity, zero and negative values.
bool usable_price(const std::optional<double>& price) { return price && std::isfinite(*price) && *price > 0; }

}  // namespace

// The holder's counterpart of held_bracket_request: it rebuilds the plan from the bare requests.
// The requests are checked again here, before any plan is made, and a failure is reported with the
// cause Invalid.
Result<BracketPlan> held_bracket_plan(const HeldBracketRequest& request, const Venue& venue) {
    const auto bad = [](const char* why) {
        return fail(Error::config(fmt::format("Not a bracket to hold: {}", why)).with_cause(Error::Cause::Invalid));
    };
    const OrderRequest& entry = request.orders.entry;
    const OrderRequest& sl = request.orders.stop_loss;
    const OrderRequest& tp = request.orders.take_profit;
    if (request.id.empty()) return bad("it has no id");
    // Comparing both exits with the entry is enough to prove that the three symbols are the same.
    if (entry.symbol.empty() || sl.symbol != entry.symbol || tp.symbol != entry.symbol)
        return bad("its orders name different symbols");
    if (entry.type != OrderType::Market && entry.type != OrderType::Limit)
        return bad("its entry is not a market or limit order");
    if (sl.side == entry.side || tp.side == entry.side) return bad("an exit is on the entry's side");
    if (sl.type != OrderType::StopMarket || !usable_price(sl.stop_price) || tp.type != OrderType::Limit ||
        !usable_price(tp.limit_price))
        return bad("its exits are not a stop-loss stop and a take-profit limit");
    const double q = entry.quantity;
    // Written as a negated range so that NaN, for which each comparison is false, is refused too.
    // The upper bound keeps the number exact as a double and within the integer type it is cast
    // to. 10.5 fails because its floor is 10.
    if (!(q >= 1 && q <= 1e12 && std::floor(q) == q) || sl.quantity != q || tp.quantity != q)
        return bad("its exits are not of the entry's whole quantity");
    const bool exits_sell = sl.side == OrderSide::Sell;
    // Exits that sell need the stop below the target, such as 95 and 110. Exits that buy need it
    // above, such as 105 and 90. Equal prices fail either way.
    if (exits_sell ? !(*sl.stop_price < *tp.limit_price) : !(*sl.stop_price > *tp.limit_price))
        return bad("its stop-loss is not on the losing side of its take-profit");
    BracketPlan plan;
    plan.entry = plan_of(entry, venue, request.command);
    plan.stop_loss = plan_of(sl, venue, request.command + " stop-loss");
    plan.take_profit = plan_of(tp, venue, request.command + " take-profit");
    plan.native = false;
    return plan;
}

// ---- the held bracket ---------------------------------------------------------

HeldBracket::HeldBracket(std::string id, const BracketPlan& plan, std::string entry_order_id)
    : id_(std::move(id)), entry_id_(std::move(entry_order_id)), stop_loss_(plan.stop_loss),
      take_profit_(plan.take_profit) {}

// The first reason is kept, and a finished bracket can't become a stopped one. Once stopped,
// observe, settle and next_actions do nothing, so no further order or cancel is handed out and
// exits still working at the broker are left as they are.
void HeldBracket::stop(std::string why) {
    if (state_ != State::Active) return;
    state_ = State::Stopped;
    stop_reason_ = std::move(why);
}

// Takes in one order record from the broker. It is matched by order id to the entry or to one
// exit, its fill and end are noted, and settle then works out what follows. Records of other
// orders are ignored, and the resulting work is fetched with next_actions.
void HeldBracket::observe(const Order& order) {
    if (state_ != State::Active || !order.order_id) return;
    // The first leg's fill is preferred and the order's own total is the fallback. The sign is
    // dropped, and a record without either counts as nothing filled.
    const OrderLeg* leg = order.legs && !order.legs->empty() ? &order.legs->front() : nullptr;
    const double filled =
        std::abs((leg && leg->filled_quantity ? leg->filled_quantity : order.filled_quantity).value_or(0));
    if (*order.order_id == entry_id_) {
        // Fills only grow and an end is never taken back, so a stale record that arrives late
        // can't undo what a newer one showed.
        entry_filled_ = std::max(entry_filled_, filled);
        entry_ended_ = entry_ended_ || !is_working(order);
        settle();
        return;
    }
    for (std::size_t p = 0; p < pairs_.size(); ++p) {
        for (const Leg which : {Leg::StopLoss, Leg::TakeProfit}) {
            Exit& e = exit_of(pairs_[p], which);
            // An exit can be matched only after placed has given it its order id. One that ended
            // is skipped, so a repeated final record isn't handled twice.
            if (e.order_id != order.order_id || e.phase == Phase::Ended) continue;
            // The chain id may first appear in a record. It is kept for a later cancel, which uses
            // the order id as long as no chain id is known.
            if (order.order_chain_id) e.chain_id = order.order_chain_id;
            e.filled = std::max(e.filled, filled);
            if (!is_working(order)) {
                const OrderStatus status = order.status ? order_status(*order.status) : OrderStatus::Other;
                // Read before the phase is overwritten, because an end during a cancel is expected
                // while any other early end is not.
                const bool cancelling = e.phase == Phase::Cancelling;
                e.phase = Phase::Ended;
                // The flag changes meaning here. While cancelling it says the cancel was handed
                // out; once ended it says the order was cut by the bracket, which lets settle send
                // out the rest again.
                e.ours = cancelling;
                // A rejection stops the bracket even during a cancel. Otherwise an exit that ended
                // short of its quantity without a cancel by this bracket, for example 30 of 100,
                // was ended by something else, and replacing it could go against that. A complete
                // fill is a normal end; the small margin absorbs rounding in the fill.
                if (status == OrderStatus::Rejected)
                    stop(fmt::format("the {} of pair {} (order {}) was rejected: {}", leg_name(which), p + 1,
                                     *order.order_id, order.reject_reason.value_or("no reason given")));
                else if (!cancelling && e.filled + 1e-9 < static_cast<double>(e.quantity))
                    stop(fmt::format("the {} of pair {} (order {}) ended {} outside the bracket", leg_name(which),
                                     p + 1, *order.order_id, order.status.value_or("?")));
            }
            // If the bracket was stopped just above, this returns at once.
            settle();
            return;
        }
    }
}

// What the records seen so far ask for: a pair for every part of the entry
// that filled, a cancel of an exit that covers more than its pair still
// holds (its sibling filled), another order for what a cut exit still has
// to cover, and the end once the entry ended and every exit did.
void HeldBracket::settle() {
    if (state_ != State::Active) return;
    // Pairs are never resized, so the sum of their quantities is the part of the entry that
    // already has exits.
    double covered = 0;
    for (const auto& p : pairs_) covered += static_cast<double>(p.quantity);
    // Whole shares only: with 100 filled and a pair of 60, a new pair of 40 is added. At 60.5
    // filled the half share waits until later fills complete it. The margin keeps a sum such as
    // 59.9999999999 from being floored to 59.
    const auto unprotected = static_cast<std::int64_t>(std::floor(entry_filled_ - covered + 1e-9));
    if (unprotected >= 1) {
        Pair pair;
        pair.quantity = unprotected;
        pairs_.push_back(pair);
    }
    // An entry that ended with no fill has no pairs, so the bracket is done at once.
    bool finished = entry_ended_;
    for (auto& p : pairs_) {
        // Shares of this pair that neither exit has sold or bought back yet. With a pair of 100
        // and 30 filled by the take-profit, 70 are left.
        const double left = static_cast<double>(p.quantity) - p.stop_loss.total() - p.take_profit.total();
        for (const Leg leg : {Leg::StopLoss, Leg::TakeProfit}) {
            Exit& e = exit_of(p, leg);
            // Compares what the order could still fill with what is left. In that example the
            // stop-loss is open for 100 against 70 and must be cut, while the take-profit is open
            // for exactly 70 and keeps working.
            if (e.phase == Phase::Working && static_cast<double>(e.quantity) - e.filled > left + 1e-9) {
                e.phase = Phase::Cancelling;  // next_actions hands the cancel out
                e.ours = false;
            }
            // Only an exit that ended through the bracket's own cancel is sent again, and only if
            // a whole share remains.
            if (e.phase == Phase::Ended && e.ours && left >= 1) {  // cut: the rest goes out again
                // The fill moves to the earlier orders' count before the reset. Otherwise it would
                // be lost from the pair's sum, or the next order's fills, which start at zero,
                // would be hidden behind it by the maximum in observe.
                e.filled_before += e.filled;
                e.filled = 0;
                // The old id must go, so that late records of the cancelled order no longer match
                // this exit.
                e.order_id.reset();
                e.chain_id.reset();
                e.ours = false;
                e.phase = Phase::ToPlace;
            }
            // The sibling may have filled the pair before this exit was sent, in which case there
            // is nothing to place.
            if (e.phase == Phase::ToPlace && left < 1) e.phase = Phase::Ended;
            if (e.phase != Phase::Ended) finished = false;
        }
    }
    if (finished) state_ = State::Done;
}

// Hands out the work that is due and marks it as handed out, so a second call doesn't repeat it.
// The holder must report back: placed after a placement, cancelled after a cancel, or withheld
// when it didn't send the action. Within a pair the stop-loss comes before the take-profit.
std::vector<HeldBracket::Action> HeldBracket::next_actions() {
    std::vector<Action> out;
    if (state_ != State::Active) return out;
    for (std::size_t p = 0; p < pairs_.size(); ++p) {
        Pair& pair = pairs_[p];
        const double left = static_cast<double>(pair.quantity) - pair.stop_loss.total() - pair.take_profit.total();
        for (const Leg leg : {Leg::StopLoss, Leg::TakeProfit}) {
            Exit& e = exit_of(pair, leg);
            Action a;
            a.pair = p;
            a.leg = leg;
            a.audit["bracket"] = id_;
            // Counted from one for readers of the audit trail, as in the stop reasons. The
            // action's own pair field stays a zero-based index, which placed and cancelled expect
            // back.
            a.audit["pair"] = p + 1;
            a.audit["leg"] = leg_name(leg);
            if (e.phase == Phase::ToPlace && left >= 1) {
                a.kind = Action::Kind::Place;
                // The quantity is fixed only now, from what is left at this moment: a cut
                // stop-loss of a pair of 100 with 30 filled goes out again for 70.
                e.quantity = static_cast<std::int64_t>(std::floor(left + 1e-9));
                a.order = sized(leg == Leg::StopLoss ? stop_loss_ : take_profit_, e.quantity);
                e.phase = Phase::Placing;
                out.push_back(std::move(a));
            } else if (e.phase == Phase::Cancelling && !e.ours) {
                a.kind = Action::Kind::Cancel;
                a.target.order_id = e.order_id;
                // An order that was never changed may have no chain id on record, so its order id
                // stands in.
                a.target.order_chain_id = e.chain_id ? e.chain_id : e.order_id;
                a.target.instrument = symbol();
                a.target.side = to_text((leg == Leg::StopLoss ? stop_loss_ : take_profit_).request.side);
                a.target.quantity = static_cast<double>(e.quantity);
                // Without this mark the next call would hand the same cancel out again. The phase
                // stays Cancelling until a record shows the order's end.
                e.ours = true;
                out.push_back(std::move(a));
            }
        }
    }
    return out;
}

// Reports how a placement went. Only an exit in the phase Placing accepts it, so a repeated report
// or one for an unknown pair changes nothing.
void HeldBracket::placed(std::size_t pair, Leg leg, const SendResult& result) {
    if (pair >= pairs_.size()) return;
    Exit& e = exit_of(pairs_[pair], leg);
    if (e.phase != Phase::Placing) return;
    // An order id is required as well as a successful send, because observe could never match the
    // order's fills without it.
    if (result.kind == SendResult::Kind::Sent && result.order_id) {
        e.order_id = result.order_id;
        e.phase = Phase::Working;
        // The sibling may have filled while this order was on its way. Settling now marks the new
        // order for a cancel if it covers too much.
        settle();
        return;
    }
    // Any other result stops the bracket, and nothing is tried again: after an unknown outcome the
    // order may be working, and a second one could close the position twice.
    e.phase = Phase::Ended;
    const char* what = result.kind == SendResult::Kind::Unknown  ? "its outcome is unknown"
                       : result.kind == SendResult::Kind::Sent   ? "the broker named no order id"
                       : result.kind == SendResult::Kind::Rejected ? "it was rejected"
                                                                   : "it was not sent";
    stop(fmt::format("the {} of pair {} ({} shares): {} ({})", leg_name(leg), pair + 1, e.quantity, what,
                     result.text));
}

// Reports how a cancel went. If the order's final record came first, its phase is already Ended
// and a late refusal is ignored here.
void HeldBracket::cancelled(std::size_t pair, Leg leg, const SendResult& result) {
    if (pair >= pairs_.size()) return;
    Exit& e = exit_of(pairs_[pair], leg);
    if (e.phase != Phase::Cancelling || !e.ours) return;
    if (result.kind == SendResult::Kind::Sent) return;  // ends once its record shows it
    // A refused or unknown cancel leaves it open whether the exit still works next to its sibling,
    // so the bracket stops instead of acting on a guess.
    stop(fmt::format("the cancel of the {} of pair {} (order {}): {} ({})", leg_name(leg), pair + 1,
                     e.order_id.value_or("?"),
                     result.kind == SendResult::Kind::Unknown ? "its outcome is unknown" : "it was refused",
                     result.text));
}

// Takes back an action that wasn't sent, so next_actions offers it again. A placement gets its
// quantity worked out anew then, since fills may have come in between.
void HeldBracket::withheld(const Action& action) {
    if (action.pair >= pairs_.size()) return;
    Exit& e = exit_of(pairs_[action.pair], action.leg);
    if (action.kind == Action::Kind::Place && e.phase == Phase::Placing) e.phase = Phase::ToPlace;
    if (action.kind == Action::Kind::Cancel && e.phase == Phase::Cancelling) e.ours = false;
}

namespace {

// Indexed by the phase's number, so the names must follow the order of the enumerators. They are
// also written to the file, and the index isn't checked.
const char* phase_name(int phase) {
    static const char* const names[] = {"to_place", "placing", "working", "cancelling", "ended"};
    return names[phase];
}

// The inverse of phase_name, and -1 for an unknown name, which from_json refuses. The bound must
// equal the number of names.
int phase_of(const std::string& name) {
    for (int i = 0; i < 5; ++i)
        if (name == phase_name(i)) return i;
    return -1;
}

// Keeps what plan_from_json needs to rebuild an exit. One price is enough, because the type says
// whether it is a limit or a stop. Of the venue's capabilities only the display name is saved; the
// others are at their defaults after loading.
nlohmann::json plan_json(const OrderPlan& p) {
    return {{"venue", {{"broker", p.venue.broker}, {"account", p.venue.account}, {"paper", p.venue.paper},
                       {"display_name", p.venue.caps.display_name}}},
            {"symbol", p.intent.symbol},
            {"side", to_text(p.request.side)},
            {"type", to_text(p.request.type)},
            {"quantity", p.intent.quantity},
            {"price", p.intent.limit_price ? *p.intent.limit_price : p.intent.stop_price.value_or(0)},
            {"time_in_force", to_text(p.request.time_in_force)},
            {"position_effect", p.request.position_effect ? to_text(*p.request.position_effect) : "OPENING"},
            {"command", p.intent.command}};
}

Result<OrderPlan> plan_from_json(const nlohmann::json& j) {
    const auto bad = [](const char* what) { return fail(Error::json(fmt::format("held bracket: {}", what))); };
    if (!j.is_object()) return bad("an exit is not an object");
    // A missing key or a value of the wrong type throws inside, and the handler at the end turns
    // it into an ordinary error.
    try {
        OrderPlan p;
        const auto& v = j.at("venue");
        p.venue.broker = v.at("broker").get<std::string>();
        p.venue.account = v.at("account").get<std::string>();
        p.venue.paper = v.at("paper").get<bool>();
        p.venue.caps.display_name = v.at("display_name").get<std::string>();
        p.intent.symbol = j.at("symbol").get<std::string>();
        auto side = parse_side(j.at("side").get<std::string>());
        if (!side) return bad("an exit's side");
        p.request.side = *side;
        p.intent.action = *side == OrderSide::Buy ? Action::Buy : Action::Sell;
        const std::string type = j.at("type").get<std::string>();
        // An exit is only ever one of these two types. The check must precede the price below, as
        // the type decides which field the price goes into.
        if (type != "STOP_MARKET" && type != "LIMIT") return bad("an exit's type");
        p.request.type = type == "LIMIT" ? OrderType::Limit : OrderType::StopMarket;
        const double price = j.at("price").get<double>();
        (p.request.type == OrderType::Limit ? p.intent.limit_price : p.intent.stop_price) = price;
        p.request.limit_price = p.intent.limit_price;
        p.request.stop_price = p.intent.stop_price;
        const std::string tif = j.at("time_in_force").get<std::string>();
        // Anything but GTC is read as a day order, which fits the exits plan_bracket makes, since
        // those are never immediate-or-cancel.
        p.intent.time_in_force = tif == "GTC" ? TimeInForce::Gtc : TimeInForce::Day;
        p.request.time_in_force = p.intent.time_in_force;
        p.request.position_effect = j.at("position_effect").get<std::string>() == "CLOSING" ? PositionEffect::Closing
                                                                                            : PositionEffect::Opening;
        p.intent.command = j.at("command").get<std::string>();
        // Not stored in the file, as a held exit is always forced.
        p.intent.force = true;
        p.request.symbol = p.intent.symbol;
        // Sets the quantity in both places and works out the estimate, so neither the second
        // quantity nor the estimate has to be saved.
        return sized(p, j.at("quantity").get<std::int64_t>());
    } catch (const nlohmann::json::exception& e) {
        return fail(Error::json(fmt::format("held bracket: {}", e.what())));
    }
}

}  // namespace

// Writes the complete state, including phases and the ours flags, so that from_json can resume in
// the middle of a placement or a cancel. Ids that aren't known yet are written as null.
nlohmann::json HeldBracket::to_json() const {
    nlohmann::json pairs = nlohmann::json::array();
    for (const auto& p : pairs_) {
        auto exit = [](const Exit& e) {
            return nlohmann::json{{"phase", phase_name(static_cast<int>(e.phase))},
                                  {"order_id", e.order_id ? nlohmann::json(*e.order_id) : nlohmann::json(nullptr)},
                                  {"chain_id", e.chain_id ? nlohmann::json(*e.chain_id) : nlohmann::json(nullptr)},
                                  {"quantity", e.quantity},
                                  {"filled", e.filled},
                                  {"filled_before", e.filled_before},
                                  {"ours", e.ours}};
        };
        pairs.push_back({{"quantity", p.quantity}, {"stop_loss", exit(p.stop_loss)}, {"take_profit", exit(p.take_profit)}});
    }
    // Indexed by the state's number, so the order must follow the enumerators. from_json compares
    // against the same words.
    static const char* const states[] = {"active", "done", "stopped"};
    return {{"id", id_},
            {"entry_order_id", entry_id_},
            {"stop_loss", plan_json(stop_loss_)},
            {"take_profit", plan_json(take_profit_)},
            {"entry_filled", entry_filled_},
            {"entry_ended", entry_ended_},
            {"pairs", pairs},
            {"state", states[static_cast<int>(state_)]},
            {"stop_reason", stop_reason_}};
}

// Rebuilds a bracket and then adjusts the actions that were under way when it was saved. Nothing
// partial is returned: one missing key, wrong type or unknown phase fails the whole bracket.
Result<HeldBracket> HeldBracket::from_json(const nlohmann::json& json) {
    const auto bad = [](std::string what) { return fail(Error::json("held bracket: " + what)); };
    if (!json.is_object()) return bad("not an object");
    try {
        HeldBracket b;
        b.id_ = json.at("id").get<std::string>();
        b.entry_id_ = json.at("entry_order_id").get<std::string>();
        auto sl = plan_from_json(json.at("stop_loss"));
        if (!sl) return fail(sl.error());
        auto tp = plan_from_json(json.at("take_profit"));
        if (!tp) return fail(tp.error());
        b.stop_loss_ = std::move(*sl);
        b.take_profit_ = std::move(*tp);
        b.entry_filled_ = json.at("entry_filled").get<double>();
        b.entry_ended_ = json.at("entry_ended").get<bool>();
        for (const auto& pj : json.at("pairs")) {
            Pair p;
            p.quantity = pj.at("quantity").get<std::int64_t>();
            for (const Leg leg : {Leg::StopLoss, Leg::TakeProfit}) {
                const auto& ej = pj.at(leg_name(leg));
                Exit& e = b.exit_of(p, leg);
                const int phase = phase_of(ej.at("phase").get<std::string>());
                if (phase < 0) return bad("an exit's phase");
                e.phase = static_cast<Phase>(phase);
                if (!ej.at("order_id").is_null()) e.order_id = ej.at("order_id").get<std::string>();
                if (!ej.at("chain_id").is_null()) e.chain_id = ej.at("chain_id").get<std::string>();
                e.quantity = ej.at("quantity").get<std::int64_t>();
                e.filled = ej.at("filled").get<double>();
                e.filled_before = ej.at("filled_before").get<double>();
                e.ours = ej.at("ours").get<bool>();
            }
            b.pairs_.push_back(p);
        }
        // The state has to be restored before the loop over the exits, since stop acts only on an
        // active bracket. One that was already done or stopped thereby keeps its state and its
        // first reason.
        const std::string state = json.at("state").get<std::string>();
        const std::string reason = json.at("stop_reason").get<std::string>();
        if (state == "done") b.state_ = State::Done;
        else if (state == "stopped") {
            b.state_ = State::Stopped;
            b.stop_reason_ = reason;
        } else if (state != "active") return bad("its state");
        // A placement handed out before its holder stopped has an outcome
        // nobody recorded: it may have gone out, so nothing more is placed.
        // A cancel handed out may never have reached the broker: it is
        // handed out again (a second cancel is refused at worst; a missing
        // one leaves the exit working after its sibling filled).
        for (std::size_t i = 0; i < b.pairs_.size(); ++i)
            for (const Leg leg : {Leg::StopLoss, Leg::TakeProfit}) {
                Exit& e = b.exit_of(b.pairs_[i], leg);
                if (e.phase == Phase::Cancelling) e.ours = false;
                // The phase stays Placing, so the listing still shows which exit was in doubt.
                if (e.phase == Phase::Placing)
                    b.stop(fmt::format("the {} of pair {} was being placed when its holder stopped: its outcome is "
                                       "unknown",
                                       leg_name(leg), i + 1));
            }
        return b;
    } catch (const nlohmann::json::exception& e) {
        return bad(e.what());
    }
}

// A flat copy for display, independent of the bracket's later changes.
BracketListing HeldBracket::listing() const {
    static const char* const states[] = {"active", "done", "stopped"};
    BracketListing l;
    l.id = id_;
    l.account = venue().account;
    l.symbol = symbol();
    // The side of the exits, not of the entry: a bracket that buys is listed with the sell side.
    l.side = to_text(stop_loss_.request.side);
    l.stop_loss_price = stop_loss_.intent.stop_price.value_or(0);
    l.take_profit_price = take_profit_.intent.limit_price.value_or(0);
    l.entry_order_id = entry_id_;
    l.entry_filled = entry_filled_;
    l.state = states[static_cast<int>(state_)];
    l.stop_reason = stop_reason_;
    for (const auto& p : pairs_) {
        const auto exit = [](const Exit& e) {
            // The fill shown is the exit's total across its orders, while the quantity is that of
            // its latest order. After a cut it can therefore be 30 filled beside a quantity of 70.
            return BracketListing::Exit{e.order_id, e.quantity, e.total(), phase_name(static_cast<int>(e.phase))};
        };
        l.pairs.push_back({p.quantity, exit(p.stop_loss), exit(p.take_profit)});
    }
    return l;
}

// The keys must match those listing_from_json reads. They differ from the saved file's keys, so
// the two formats can't be exchanged.
nlohmann::ordered_json listing_to_json(const BracketListing& l) {
    const auto exit = [](const BracketListing::Exit& e) {
        nlohmann::ordered_json j;
        j["orderId"] = e.order_id ? nlohmann::ordered_json(*e.order_id) : nullptr;
        j["quantity"] = e.quantity;
        j["filledQuantity"] = e.filled;
        j["phase"] = e.phase;
        return j;
    };
    nlohmann::ordered_json j;
    j["id"] = l.id;
    j["account"] = l.account;
    j["symbol"] = l.symbol;
    j["side"] = l.side;
    j["stopLossPrice"] = l.stop_loss_price;
    j["takeProfitPrice"] = l.take_profit_price;
    j["entryOrderId"] = l.entry_order_id;
    j["entryFilledQuantity"] = l.entry_filled;
    j["state"] = l.state;
    // An empty reason becomes null, and listing_from_json turns null back into an empty string.
    j["stopReason"] = l.stop_reason.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(l.stop_reason);
    // Created before the loop so that a bracket without pairs gets an empty array. A missing key
    // would make listing_from_json reject the listing.
    j["pairs"] = nlohmann::ordered_json::array();
    for (const auto& p : l.pairs) {
        nlohmann::ordered_json pj;
        pj["quantity"] = p.quantity;
        pj["stopLoss"] = exit(p.stop_loss);
        pj["takeProfit"] = exit(p.take_profit);
        j["pairs"].push_back(std::move(pj));
    }
    return j;
}

// Gives a complete listing or none: a missing key or a wrong type anywhere, also inside a pair,
// ends in nullopt.
std::optional<BracketListing> listing_from_json(const nlohmann::json& j) {
    if (!j.is_object()) return std::nullopt;
    try {
        const auto exit = [](const nlohmann::json& e) {
            BracketListing::Exit x;
            if (!e.at("orderId").is_null()) x.order_id = e.at("orderId").get<std::string>();
            x.quantity = e.at("quantity").get<std::int64_t>();
            x.filled = e.at("filledQuantity").get<double>();
            x.phase = e.at("phase").get<std::string>();
            return x;
        };
        BracketListing l;
        l.id = j.at("id").get<std::string>();
        l.account = j.at("account").get<std::string>();
        l.symbol = j.at("symbol").get<std::string>();
        l.side = j.at("side").get<std::string>();
        l.stop_loss_price = j.at("stopLossPrice").get<double>();
        l.take_profit_price = j.at("takeProfitPrice").get<double>();
        l.entry_order_id = j.at("entryOrderId").get<std::string>();
        l.entry_filled = j.at("entryFilledQuantity").get<double>();
        l.state = j.at("state").get<std::string>();
        if (!j.at("stopReason").is_null()) l.stop_reason = j.at("stopReason").get<std::string>();
        for (const auto& p : j.at("pairs"))
            l.pairs.push_back({p.at("quantity").get<std::int64_t>(), exit(p.at("stopLoss")), exit(p.at("takeProfit"))});
        return l;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

// ---- the file -------------------------------------------------------------------

std::string bracket_file_path(const std::string& audit_path) {
    // An audit trail at /data/audit.jsonl gives /data/brackets.json. A bare file name has no
    // parent, so the result is then relative to the working directory.
    return (std::filesystem::path(audit_path).parent_path() / "brackets.json").string();
}

// Replaces the whole file with the given list. The text goes to a temporary file, is flushed and
// then renamed over the old one, so a reader finds either the old list or the new one, and a
// failure before the rename leaves the old file in place.
Result<void> save_brackets(const std::string& path, const std::vector<HeldBracket>& brackets) {
    nlohmann::json doc{{"schema", 1}, {"brackets", nlohmann::json::array()}};
    for (const auto& b : brackets) doc["brackets"].push_back(b.to_json());
    const std::string text = doc.dump(1) + "\n";
    // In the same directory and thus on the same file system, which an atomic rename requires.
    const std::string temp = path + ".tmp";
    const auto os_error = [](const char* what, const std::string& p, int err) {
        return fail(Error::io(fmt::format("cannot {} {}: {} (os error {})", what, p, std::strerror(err), err)));
    };
    std::error_code ec;
    // The error isn't looked at here: if the directory is missing, creating the temporary file
    // fails and reports it.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    (void)::unlink(temp.c_str());
    // O_EXCL demands a new file, which is why a leftover from an interrupted save is removed just
    // before. The mode keeps the orders readable by their owner only.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return os_error("create", temp, errno);
    std::string_view rest = text;
    // A single write may take only part of the text, so it repeats with the rest until nothing
    // remains.
    while (!rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Saved first, because closing and removing the file can overwrite errno.
            const int err = errno;
            ::close(fd);
            (void)::unlink(temp.c_str());
            return os_error("write", temp, err);
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // Must come before the rename. Otherwise a crash could leave the final name pointing at
    // contents that never reached the disk.
    if (::fsync(fd) != 0) {
        const int err = errno;
        ::close(fd);
        (void)::unlink(temp.c_str());
        return os_error("flush", temp, err);
    }
    ::close(fd);
    struct stat st{};
    // A rename would replace the link itself and leave its target with the old list, so a link is
    // refused instead.
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        (void)::unlink(temp.c_str());
        return fail(Error::io(fmt::format("{} is a symbolic link; the held brackets' file must be a regular file", path)));
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        (void)::unlink(temp.c_str());
        return os_error("replace", path, err);
    }
    return {};
}

// Reads back what save_brackets wrote. The result is complete or an error, so a caller never takes
// a damaged file for an empty one.
Result<std::vector<HeldBracket>> load_brackets(const std::string& path) {
    std::vector<HeldBracket> out;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // No file means that nothing has been held yet, which is a normal start. Other failures, a
        // symbolic link among them, are errors.
        if (errno == ENOENT) return out;
        return fail(Error::io(fmt::format("cannot open {}: {} (os error {})", path, std::strerror(errno), errno)));
    }
    std::string text;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        // Bounds the memory to 16,777,216 bytes plus at most one buffer.
        if (text.size() > (16u << 20)) break;  // far beyond what any holder writes
    }
    ::close(fd);
    // Parsing without exceptions gives a discarded value for broken text, and that isn't an
    // object, so the check below catches it together with an empty file.
    const auto doc = nlohmann::json::parse(text, nullptr, false);
    if (!doc.is_object() || !doc.contains("brackets") || !doc["brackets"].is_array())
        return fail(Error::json(fmt::format("{} does not read as the held brackets' file", path)));
    for (const auto& b : doc["brackets"]) {
        auto held = HeldBracket::from_json(b);
        // One unreadable bracket fails the whole load. Skipping it would lose it for good at the
        // next save.
        if (!held) return fail(held.error());
        out.push_back(std::move(*held));
    }
    return out;
}

// Maps the order ids of active brackets to their bracket's id, so a caller can see that an order
// belongs to one. It reads the saved file and thus knows the state of the last save.
HeldOrders held_orders(const std::string& audit_path, const Venue& venue) {
    HeldOrders held;
    auto brackets = load_brackets(bracket_file_path(audit_path));
    if (!brackets) {
        // Keeps the reason in the result, which tells "no held orders" apart from "could not find
        // out".
        held.unreadable = brackets.error().display();
        return held;
    }
    for (const auto& b : *brackets) {
        // Done and stopped brackets no longer act on their orders, so those don't count as held.
        if (b.state() != HeldBracket::State::Active || b.venue().broker != venue.broker ||
            b.venue().account != venue.account)
            continue;
        const BracketListing l = b.listing();
        held.bracket_of.emplace(l.entry_order_id, l.id);
        // An exit that has no order at the broker yet has no id and is left out. One that ended
        // keeps its id and is included as long as the bracket is active.
        for (const auto& p : l.pairs)
            for (const auto* e : {&p.stop_loss, &p.take_profit})
                if (e->order_id) held.bracket_of.emplace(*e->order_id, l.id);
    }
    return held;
}

}  // namespace quorvane::trading
