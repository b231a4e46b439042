// The one path every action takes to the broker: audited, sent once, and for
// an order checked once more against what went out since it was planned.
#include <algorithm>

#include <fmt/format.h>

#include "quorvane/trading.h"
#include "quorvane/utf8.h"

namespace quorvane::trading {

nlohmann::ordered_json result_details(const SendResult& r) {
    nlohmann::ordered_json d;
    const char* key = r.kind == SendResult::Kind::Sent       ? "reply"
                      : r.kind == SendResult::Kind::Rejected ? "reason"
                                                             : "error";
    d[key] = std::string(utf8::prefix(r.text, 500));
    if (r.order_id) d["order_id"] = *r.order_id;
    if (!r.child_ids.empty()) d["child_ids"] = r.child_ids;
    if (r.holding) {
        d["held"] = r.holding->held;
        if (!r.holding->held) d["not_held"] = r.holding->not_held;
    }
    return d;
}

Desk::Desk(std::shared_ptr<AuditTrail> audit, RepeatMatch match) : audit_(std::move(audit)), match_(match) {}

Desk::Sending Desk::audited(const Venue& venue, const std::string& command, const nlohmann::ordered_json& fields,
                            const AuditTrail::Guard& guard, const Call& call, std::chrono::milliseconds wait,
                            const char* sent_outcome, Record record, const Details& details) {
    auto id = audit_->intent(venue, command, fields, guard);
    if (!id) {
        if (id.error().cause() == Error::Cause::Invalid)
            return std::unexpected(
                Refusal{Refusal::Kind::Refused, id.error().message(), Refusal::Code::Repeat, Refusal::Override::Force});
        return std::unexpected(Refusal{Refusal::Kind::Refused,
                                       fmt::format("Cannot write the audit trail {}: {}", audit_->path(),
                                                   id.error().display()),
                                       Refusal::Code::AuditTrail});
    }
    // An answer after the wait is a later outcome line of this intent,
    // written here or, where the call was handed on, by whoever ran it.
    const CallTerms::Record late{audit_->path(), *id, venue.broker, venue.account, venue.paper, sent_outcome};
    Sent sent{*id, venue, call(SendTerms{wait, late, [audit = audit_, late](const SendResult& r) {
                                   (void)record_late(*audit, late, r);
                               }})};
    if (sent.result.kind != SendResult::Kind::Sent)
        (void)audit_->outcome(sent.intent_id, venue, audit_outcome(sent.result.kind), details(sent.result));
    else if (record == Record::Now)
        (void)audit_->outcome(sent.intent_id, venue, sent_outcome, details(sent.result));
    return sent;
}

namespace {

// Refuses an order when the same one went out after it was planned: another
// program sent it while this one waited. Runs under the trail's lock, so the
// check and this order's intent line are one step: of two programs sending
// the same order at once, the second sees the first's line. What counts is
// what the trail holds past the plan's mark; a plan without one falls back
// to the lines' times.
AuditTrail::Guard repeat_guard(const AuditTrail& audit, const OrderPlan& plan, RepeatMatch match) {
    if (plan.intent.force) return {};
    return [&audit, &plan, match](std::int64_t now) -> std::optional<std::string> {
        std::optional<std::int64_t> last;
        if (plan.trail_mark) {
            last = audit.sent_since(*plan.trail_mark, plan.venue, signature(plan), match);
        } else {
            last = audit.last_sent(plan.venue, signature(plan), match);
            if (last && *last <= plan.planned_ms) last.reset();
        }
        if (!last) return std::nullopt;
        // A line past the mark stamped ahead of now (the clock stepped back) was still just written.
        const std::int64_t ago = std::max<std::int64_t>(0, now - *last);
        if (ago >= kRepeatWindowMs) return std::nullopt;
        return repeat_refusal(plan, ago, true).message;
    };
}

}  // namespace

Desk::Sending Desk::send_order(const std::shared_ptr<BrokerHandle>& handle, const OrderPlan& plan,
                               std::chrono::milliseconds wait, Record record, const nlohmann::ordered_json& extra) {
    auto fields = audit_fields(plan);
    for (const auto& [k, v] : extra.items()) fields[k] = v;
    return audited(plan.venue, plan.intent.command, fields, repeat_guard(*audit_, plan, match_),
                   [&](const SendTerms& terms) { return trading::send_order(handle, plan, terms); }, wait,
                   "acknowledged", record);
}

Desk::Sending Desk::send_modify(const std::shared_ptr<BrokerHandle>& handle, const ModifyPlan& plan,
                                std::chrono::milliseconds wait, Record record) {
    return audited(plan.changed.venue, "modify", modify_audit_fields(plan), repeat_guard(*audit_, plan.changed, match_),
                   [&](const SendTerms& terms) { return trading::send_modify(handle, plan, terms); }, wait,
                   "modified", record);
}

Desk::Sending Desk::send_bracket(const std::shared_ptr<BrokerHandle>& handle, const BracketPlan& plan,
                                 std::chrono::milliseconds wait, Record record) {
    return audited(plan.entry.venue, plan.entry.intent.command, bracket_audit_fields(plan),
                   repeat_guard(*audit_, plan.entry, match_),
                   [&](const SendTerms& terms) { return trading::send_bracket(handle, plan, terms); }, wait,
                   "acknowledged", record);
}

Desk::Sending Desk::send_held_bracket(const std::shared_ptr<BrokerHandle>& handle, const BracketPlan& plan,
                                      std::chrono::milliseconds wait, Record record) {
    return audited(plan.entry.venue, plan.entry.intent.command, bracket_audit_fields(plan),
                   repeat_guard(*audit_, plan.entry, match_),
                   [&](const SendTerms& terms) {
                       // The bracket is named after its intent line.
                       std::string id = terms.record ? terms.record->intent_id : std::string();
                       return trading::send_held_bracket(handle, plan, std::move(id), terms);
                   },
                   wait, "acknowledged", record);
}

Desk::Sending Desk::send_close(const std::shared_ptr<BrokerHandle>& handle, const ClosePlan& plan,
                               std::chrono::milliseconds wait, Record record) {
    return audited(plan.order.venue, plan.order.intent.command, close_audit_fields(plan), repeat_guard(*audit_, plan.order, match_),
                   [&](const SendTerms& terms) { return trading::send_close(handle, plan, terms); }, wait,
                   "acknowledged", record);
}

Desk::Sending Desk::send_cancel(const std::shared_ptr<BrokerHandle>& handle, const Venue& venue, const Order& order,
                                const nlohmann::ordered_json& extra, std::chrono::milliseconds wait, Record record) {
    auto fields = cancel_audit_fields(order);
    for (const auto& [k, v] : extra.items()) fields[k] = v;
    const std::string id = cancel_id(venue.caps, order);
    return audited(venue, "cancel", fields, {},
                   [&](const SendTerms& terms) { return trading::send_cancel(handle, venue.account, id, terms); }, wait,
                   "cancelled", record);
}

Desk::Sending Desk::answer_locate(const std::shared_ptr<BrokerHandle>& handle, const Venue& venue,
                                  const std::string& locate_id, bool accept, const nlohmann::ordered_json& fields,
                                  std::chrono::milliseconds wait) {
    return audited(
        venue, accept ? "locate accept" : "locate decline", fields, {},
        [&](const SendTerms& terms) { return send_locate_answer(handle, locate_id, accept, terms); }, wait,
        accept ? "accepted" : "declined", Record::Now, [](const SendResult& r) {
            // The outcome line carries the reason the trader was told, whatever the failure.
            nlohmann::ordered_json d = nlohmann::ordered_json::object();
            if (r.kind != SendResult::Kind::Sent) d["reason"] = std::string(utf8::prefix(r.text, 500));
            return d;
        });
}

Result<void> record_late(AuditTrail& trail, const CallTerms::Record& record, const SendResult& result) {
    if (result.kind == SendResult::Kind::Unknown) return {};
    nlohmann::ordered_json d;
    d["result"] = result.kind == SendResult::Kind::Sent ? record.sent_outcome : audit_outcome(result.kind);
    const nlohmann::ordered_json details = result_details(result);
    for (const auto& [k, v] : details.items()) d[k] = v;
    return trail.outcome(record.intent_id, Venue{record.broker, record.account, record.paper, {}}, "late", d);
}

Result<void> Desk::dropped(const Venue& venue, const std::string& command, const nlohmann::ordered_json& fields,
                           const std::string& why) {
    // Records an action that was given up before reaching the broker: an intent followed at once
    // by a "failed" outcome, with no call between.
    auto id = audit_->intent(venue, command, fields);
    if (!id) return fail(id.error());
    nlohmann::ordered_json d;
    d["error"] = why;
    return audit_->outcome(*id, venue, "failed", d);
}

Result<void> Desk::record(const Sent& sent, const std::string& outcome, const nlohmann::ordered_json& details) {
    // Refused, failed and unknown sends had their outcome line at once.
    if (sent.result.kind != SendResult::Kind::Sent) return {};
    return audit_->outcome(sent.intent_id, sent.venue, outcome, details);
}

}  // namespace quorvane::trading
