// Sending an order, cancel or close exactly once within a bounded wait, and
// recognising the order on the broker's event stream afterwards.
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "quorvane/ascii.h"
#include "quorvane/format.h"
#include "quorvane/trading.h"
#include "trading/plan_detail.h"

namespace quorvane::trading {
namespace {

// One send shares this between the caller's thread and the detached sending thread. Both hold it
// through a shared_ptr, so whichever finishes last frees it, and the mutex settles which comes
// first: the answer or the giving up.
struct Pending {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<SendResult> result;  // guarded by mutex
    bool abandoned = false;            // guarded by mutex: the waiter gave up
};

// Runs `send` alone so the wait stays bounded whatever the transport does; a
// call that outlives the wait finishes unobserved (never retried) and hands
// its result to `late`. `wait` is what the caller asked for (the text says
// it), `extra` the time a bound handle takes beyond it to say what became of
// the call.
SendResult send_answer(std::function<SendResult()> send, std::chrono::milliseconds wait,
                       std::chrono::milliseconds extra, LateAnswer late) {
    // Heap-allocated and shared because after a timeout this function returns while the sending
    // thread still has to lock the mutex and store its result.
    auto pending = std::make_shared<Pending>();
    std::thread([pending, send = std::move(send), late = std::move(late)] {
        SendResult r = send();
        bool abandoned = false;
        {
            // Reading `abandoned` and storing the result under one lock gives the answer a single
            // destination. If the waiter gave up first, the flag is already set and `late` gets
            // the result; otherwise the waiter finds the result in place.
            std::lock_guard lock(pending->mutex);
            abandoned = pending->abandoned;
            pending->result = r;
        }
        pending->done.notify_all();
        // Runs on the sending thread with the lock released, so `late` may take its time without
        // blocking anyone here. An empty `late` is allowed, and a late result is then dropped.
        if (abandoned && late) late(r);
    }).detach();
    std::unique_lock lock(pending->mutex);
    // The predicate covers an answer stored before the wait began as well as spurious wake-ups, so
    // only a missing result counts as a timeout.
    if (!pending->done.wait_for(lock, wait + extra, [&] { return pending->result.has_value(); })) {
        // Set while the lock is still held from the wait, so no result can slip in between the
        // failed check and this flag.
        pending->abandoned = true;
        // Unknown rather than Failed, because the call is still running and may yet reach the
        // broker. The text gives only the caller's wait: with a wait of 1500 ms and an extra of
        // 750 ms it says 1.5 s, although 2.25 s have passed.
        return {SendResult::Kind::Unknown, fmt::format("no answer within {} s", wait.count() / 1000.0)};
    }
    return *pending->result;
}

// A bound handle returns within settles_within of the deadline; the wait
// allows a little more, so its own account of the call always comes first.
constexpr std::chrono::milliseconds kBoundMargin{250};

// The handle a desk send uses: bound to the terms where the handle hands
// calls on, and the time beyond the wait that the bound one may take.
std::pair<std::shared_ptr<BrokerHandle>, std::chrono::milliseconds> bound(std::shared_ptr<BrokerHandle> handle,
                                                                          const SendTerms& terms) {
    // The deadline is fixed here, before the sending thread starts, so starting the thread counts
    // against the wait.
    auto b = handle->bind(CallTerms{std::chrono::steady_clock::now() + terms.wait, terms.record});
    // Without a bound handle the original one is used and gets no extra time; the waiter then
    // gives up exactly at `wait`.
    if (!b || !b->handle) return {std::move(handle), std::chrono::milliseconds(0)};
    // With settles_within at 500 ms the extra is 750 ms, so for a wait of 5 s the waiter gives up
    // after 5.75 s, while the bound handle should have reported by 5.5 s.
    return {std::move(b->handle), b->settles_within + kBoundMargin};
}

// A failed call's result, classified by outcome_of.
SendResult failed(const Error& error) {
    // The display text is for reading; the error itself is kept beside it so a caller can still
    // examine its cause and kind.
    SendResult r{outcome_of(error), error.display()};
    r.error = error;
    return r;
}

}  // namespace

// The ack holds either a numeric id, turned into decimal text, or a raw reply that is searched for
// one. The result stays Sent even if the reply yields no id, since the broker did accept the call.
SendResult result_of(const Result<OrderAck>& ack) {
    if (!ack) return failed(ack.error());
    SendResult r{SendResult::Kind::Sent, ack->confirmation()};
    if (const auto* id = std::get_if<OrderAck::OrderId>(&ack->value)) r.order_id = std::to_string(id->id);
    else r.order_id = order_id_from_reply(std::get<OrderAck::ReplyBody>(ack->value).text);
    return r;
}

// `names_order` says whether the reply is expected to name a new order. Closing a position passes
// true; a cancel and send_once pass false, so their text is never searched for an id.
SendResult result_of(const Result<std::string>& reply, bool names_order) {
    if (!reply) return failed(reply.error());
    SendResult r{SendResult::Kind::Sent, *reply};
    if (names_order) r.order_id = order_id_from_reply(*reply);
    return r;
}

SendResult result_of(const Result<BracketAck>& ack) {
    if (!ack) return failed(ack.error());
    SendResult r{SendResult::Kind::Sent, fmt::format("Bracket {} submitted (stop-loss {}, take-profit {})", ack->entry,
                                                     ack->stop_loss, ack->take_profit)};
    r.order_id = std::to_string(ack->entry);
    // The order matters to readers of child_ids: stop-loss first, take-profit second, the same as
    // in the text above.
    r.child_ids = {std::to_string(ack->stop_loss), std::to_string(ack->take_profit)};
    return r;
}

SendResult result_of(const Result<HeldBracketAck>& ack) {
    if (!ack) return failed(ack.error());
    // Wrapping the entry's ack in a Result reuses the plain order overload, so text and id are
    // extracted the same way as for a single order.
    SendResult r = result_of(Result<OrderAck>(ack->entry));
    r.holding = SendResult::Holding{ack->held, ack->not_held};
    return r;
}

// Success carries no text and no order id, because the call returns nothing to take them from.
SendResult result_of(const Result<void>& done) {
    if (!done) return failed(done.error());
    return {SendResult::Kind::Sent, std::string()};
}

// For a call made without binding a handle: there is no settling time to allow for, so the extra
// is zero and `wait` is the whole bound.
SendResult send_once(std::function<Result<std::string>()> send, std::chrono::milliseconds wait, LateAnswer late) {
    return send_answer([send = std::move(send)] { return result_of(send(), false); }, wait,
                       std::chrono::milliseconds(0), std::move(late));
}

// Separates a broker's no (Rejected) and calls refused as invalid, unsupported or guarded (Failed)
// from errors that leave the outcome open. Anything unlisted falls to Unknown, so a newly added
// cause is not reported as a definite failure until someone lists it here.
SendResult::Kind outcome_of(const Error& e) {
    if (e.cause() == Error::Cause::Rejected) return SendResult::Kind::Rejected;
    if (e.cause() == Error::Cause::Invalid || e.cause() == Error::Cause::Unsupported ||
        e.cause() == Error::Cause::Refused || e.kind() == Error::Kind::LiveAccountGuard)
        return SendResult::Kind::Failed;
    return SendResult::Kind::Unknown;
}

// Sent maps to "unknown" together with Unknown, so callers must not take this word to mean that
// the call went unanswered. The switch has no default label, which lets a compiler warning point
// out a newly added kind.
const char* audit_outcome(SendResult::Kind kind) {
    switch (kind) {
    case SendResult::Kind::Rejected: return "rejected";
    case SendResult::Kind::Failed: return "failed";
    case SendResult::Kind::Unknown:
    case SendResult::Kind::Sent: break;
    }
    return "unknown";
}

SendResult send_order(std::shared_ptr<BrokerHandle> handle, const OrderPlan& plan, const SendTerms& terms) {
    auto [h, extra] = bound(std::move(handle), terms);
    // The request is copied into the lambda and `h` keeps the handle alive, because the sending
    // thread may outlive this call and with it the caller's `plan`.
    return send_answer([h, request = plan.request] { return result_of(h->place_order(request)); }, terms.wait, extra,
                       terms.late);
}

// A close takes one of two routes: a plan for part of a position is an ordinary order, and only a
// whole-position plan uses the broker's own close call, whose reply is searched for the order id.
SendResult send_close(std::shared_ptr<BrokerHandle> handle, const ClosePlan& plan, const SendTerms& terms) {
    if (!plan.whole_position) return send_order(std::move(handle), plan.order, terms);
    auto [h, extra] = bound(std::move(handle), terms);
    return send_answer([h, code = plan.position_code, symbol = plan.order.intent.symbol] {
        return result_of(h->close_position(code, symbol), true);
    }, terms.wait, extra, terms.late);
}

SendResult send_cancel(std::shared_ptr<BrokerHandle> handle, const std::string& account, const std::string& id,
                       const SendTerms& terms) {
    auto [h, extra] = bound(std::move(handle), terms);
    // Account and id are captured by value for the same lifetime reason as in send_order. The
    // reply is not searched for an id, since a cancel creates no order.
    return send_answer([h, account, id] { return result_of(h->cancel_order(account, id), false); }, terms.wait,
                       extra, terms.late);
}

SendResult send_modify(std::shared_ptr<BrokerHandle> handle, const ModifyPlan& plan, const SendTerms& terms) {
    auto [h, extra] = bound(std::move(handle), terms);
    return send_answer(
        [h, id = plan.target_id, request = plan.changed.request] {
            auto ack = h->modify_order(id, request);
            if (!ack) return failed(ack.error());
            SendResult r{SendResult::Kind::Sent, fmt::format("Order {} modified", id)};
            // The result names the order that was asked to change; the ack is used only to tell
            // success from failure.
            r.order_id = id;
            return r;
        },
        terms.wait, extra, terms.late);
}

SendResult send_bracket(std::shared_ptr<BrokerHandle> handle, const BracketPlan& plan, const SendTerms& terms) {
    auto [h, extra] = bound(std::move(handle), terms);
    // bracket_request runs in the capture, on the caller's thread, so `plan` is no longer needed
    // once the sending thread starts.
    return send_answer([h, request = bracket_request(plan)] { return result_of(h->place_bracket(request)); },
                       terms.wait, extra, terms.late);
}

SendResult send_held_bracket(std::shared_ptr<BrokerHandle> handle, const BracketPlan& plan, std::string id,
                             const SendTerms& terms) {
    auto [h, extra] = bound(std::move(handle), terms);
    return send_answer(
        [h, request = held_bracket_request(plan, std::move(id))] { return result_of(h->place_held_bracket(request)); },
        terms.wait, extra, terms.late);
}

SendResult send_locate_answer(std::shared_ptr<BrokerHandle> handle, const std::string& locate_id, bool accept,
                              const SendTerms& terms) {
    auto [h, extra] = bound(std::move(handle), terms);
    // Exactly one of the two calls is made, picked by the copied flag on the sending thread.
    return send_answer([h, locate_id, accept] {
        return result_of(accept ? h->accept_short_locate(locate_id) : h->decline_short_locate(locate_id));
    }, terms.wait, extra, terms.late);
}

// Understands two reply forms: the sentence "Order 42 submitted" and a JSON object with an
// "orderId" member. Anything else gives no id.
std::optional<std::string> order_id_from_reply(std::string_view reply) {
    constexpr std::string_view kIbkr = "Order ";
    if (reply.starts_with(kIbkr) && reply.ends_with(" submitted")) {
        // The 10 is the length of " submitted". For "Order 42 submitted", 18 characters, the id is
        // 18 - 6 - 10 = 2 characters long: "42".
        const std::string_view id = reply.substr(kIbkr.size(), reply.size() - kIbkr.size() - 10);
        if (!id.empty()) return std::string(id);
    }
    // The false turns off exceptions: text that is not JSON gives a discarded value, which is not
    // an object, so it ends in nullopt on the next line.
    const auto body = nlohmann::json::parse(reply, nullptr, false);
    if (!body.is_object()) return std::nullopt;
    const auto it = body.find("orderId");
    if (it == body.end()) return std::nullopt;
    if (it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
    // dump() writes an integer as its plain digits, so 12345 and "12345" give the same id.
    // Fractions, null and other types give none.
    if (it->is_number_integer()) return it->dump();
    return std::nullopt;
}

// `before` is the set of orders known before the send. Their ids are remembered so an older order
// with the same symbol and side is not taken for the new one; orders without an id cannot be
// remembered and are skipped.
AckMatcher::AckMatcher(std::string symbol, OrderSide side, const std::vector<Order>& before)
    : symbol_(std::move(symbol)), side_(to_text(side)) {
    for (const auto& o : before)
        if (o.order_id) before_.insert(*o.order_id);
}

// Until a view exists, a known id replaces the comparison by symbol and side in ours(), so it is
// best given as soon as the ack supplies it.
void AckMatcher::expect_id(std::string order_id) { id_ = std::move(order_id); }

// Uses the strongest evidence available: the order already being followed, then the expected id,
// matched against the order id or the chain id, and last a new id with the same symbol and side,
// ignoring case.
bool AckMatcher::ours(const Order& o) const {
    if (view_) return o.order_id == view_->order.order_id;
    if (id_) return (o.order_id && *o.order_id == *id_) || (o.order_chain_id && *o.order_chain_id == *id_);
    return o.order_id && !before_.contains(*o.order_id) && o.instrument && ascii::iequals(*o.instrument, symbol_) &&
           o.side && ascii::iequals(*o.side, side_);
}

namespace detail {
namespace {

// How far along an order is: not yet working, working, partly filled, over.
int stage(const Order& o) {
    // Tested first, so an order that is over counts as 3 whatever its status text would map to
    // below.
    if (order_is_over(o)) return 3;
    if (!o.status) return 0;
    switch (order_status(*o.status)) {
    case OrderStatus::Pending: return 0;
    case OrderStatus::PartiallyFilled: return 2;
    default: return 1;
    }
}

}  // namespace

// Either sign is enough. If the latest view is partly filled with 60, a snapshot that is merely
// working is behind, and so is a partly filled one with 40. Equal stage and fill is not behind, so
// other changes get through; a missing fill counts as 0.
bool behind(const Order& o, const Order& latest) {
    return stage(o) < stage(latest) || o.filled_quantity.value_or(0) < latest.filled_quantity.value_or(0);
}

}  // namespace detail

// Returns the updated view only if the event concerns our order, else nullopt. It keeps state
// between calls, since the rejection notice and the order's own record may arrive in either order.
std::optional<OrderView> AckMatcher::observe(const BrokerEvent& event) {
    if (const auto* orders = live_orders(event)) {
        for (const auto& o : orders->orders) {
            if (!ours(o)) continue;
            // A stale snapshot is dropped so the view never moves backwards.
            if (view_ && detail::behind(o, view_->order)) return std::nullopt;
            if (!view_) view_ = OrderView{};
            // Only the order is replaced; a rejection flag or reason learnt earlier stays in the
            // view.
            view_->order = o;
            if (o.status && order_status(*o.status) == OrderStatus::Rejected) {
                view_->rejected = true;
                // The order's own reason wins; failing that, the one from a rejection notice that
                // came before the order was first seen.
                if (o.reject_reason && !o.reject_reason->empty()) view_->reason = *o.reject_reason;
                else if (pending_reason_) view_->reason = *pending_reason_;
            }
            return view_;
        }
        return std::nullopt;
    }
    if (const auto* r = std::get_if<ev::OrderRejection>(&event)) {
        // An empty order code names nothing, so it can never match an id by accident.
        auto names = [&](const std::optional<std::string>& id) { return id && !r->order_code.empty() && *id == r->order_code; };
        if (view_) {
            // A notice without an order code is accepted on the symbol alone only if our order
            // already shows as rejected. Otherwise another order in the same symbol could mark
            // ours as rejected.
            const bool mine = names(view_->order.order_id) || names(view_->order.order_code) ||
                              (r->order_code.empty() && ascii::iequals(r->symbol, symbol_) && view_->rejected);
            if (!mine) return std::nullopt;
            view_->rejected = true;
            view_->reason = r->reason;
            return view_;
        }
        // No order has been seen yet, so the reason is only put aside for the branch above, and
        // nothing is reported.
        if (names(id_) || (r->order_code.empty() && ascii::iequals(r->symbol, symbol_))) pending_reason_ = r->reason;
    }
    return std::nullopt;
}

std::string describe_order(const BrokerHandle& handle, const OrderPlan& plan) {
    // The handle's own wording takes precedence; the text below is the fallback when it has none.
    if (auto text = handle.describe_order(plan.request)) return *text;
    // Each price piece brings its own leading space, so an order without prices leaves no gap in
    // the sentence.
    std::string prices;
    if (plan.intent.limit_price) prices += " limit " + fmtx::display_f64(*plan.intent.limit_price);
    if (plan.intent.stop_price) prices += " stop " + fmtx::display_f64(*plan.intent.stop_price);
    if (plan.intent.trail) prices += " trail " + trail_display(*plan.intent.trail);
    return fmt::format("place order: {} {} {} (stock, SMART, USD) {}{} {} on account {}", to_text(plan.request.side),
                       plan.intent.quantity, plan.intent.symbol, to_text(plan.request.type), prices,
                       to_text(plan.request.time_in_force), plan.venue.account);
}

// A whole-position close for which the handle has no wording falls through to the description of
// the equivalent order.
std::string describe_close(const BrokerHandle& handle, const ClosePlan& plan) {
    if (plan.whole_position) {
        if (auto text = handle.describe_close(plan.position_code, plan.order.intent.symbol)) return *text;
    }
    return describe_order(handle, plan.order);
}

std::string describe_cancel(const BrokerHandle& handle, const std::string& account, const Order& order) {
    // The id depends on the handle's capabilities, so it may differ from the order id shown
    // elsewhere.
    const std::string id = cancel_id(handle.capabilities(), order);
    if (auto text = handle.describe_cancel(account, id)) return *text;
    return fmt::format("cancel order {}", id);
}

// Without in-place modification the text describes two steps, a cancel of the old order and a new
// order for the unfilled rest, so the reader knows the two are not simultaneous.
std::string describe_modify(const BrokerHandle& handle, const ModifyPlan& plan) {
    if (plan.in_place) return fmt::format("modify order {}: {}", plan.target_id, describe_order(handle, plan.changed));
    return fmt::format("{}\nthen, once it shows ended, for what is left unfilled (now {} shares):\n{}",
                       describe_cancel(handle, plan.changed.venue.account, plan.order),
                       plan.changed.intent.quantity, describe_order(handle, plan.changed));
}

std::string describe_bracket(const BrokerHandle& handle, const BracketPlan& plan) {
    // The same phrase serves both exits, since they are either both sent with the entry or both
    // placed afterwards.
    const char* when = plan.native ? "sent with it" : "placed by the agent for what the entry fills";
    return fmt::format("{}\nstop-loss, {}: {}\ntake-profit, {}: {}", describe_order(handle, plan.entry), when,
                       describe_order(handle, plan.stop_loss), when, describe_order(handle, plan.take_profit));
}

}  // namespace quorvane::trading
