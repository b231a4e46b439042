/*
 * Turns the trader's requests into broker sends, and the broker's event stream into the view model
 * the screen draws. A request is first built into a ticket kept in tickets_; send() takes it out,
 * checks it again and hands the work to session_.run as a closure that gets the live connection
 * and works on captured copies, and the closure it returns brings the answer back to the
 * controller's members. poll() drives the rest: it drains the session, moves the waiting sequences
 * (a close, changes of orders, a flatten) on by what the broker's state now shows, and refills the
 * view when something changed. Those sequences cancel first and place the next order only after
 * the stream shows what became of the cancelled ones. The members that hold this work under way
 * also decide which new tickets are refused and when the screen may move to an agent.
 */
#include "tui/session_controller.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "quorvane/ascii.h"
#include "quorvane/day_record.h"
#include "quorvane/format.h"
#include "quorvane/record_rules.h"

namespace quorvane::tui {
namespace {

// A soft limit: above it log() removes one old line for each line it adds, but it passes over
// rejections not yet acknowledged. A list made up of nothing else therefore grows past 500 rather
// than lose one.
constexpr std::size_t kMaxMessages = 500;
// While a flatten runs nothing new goes out beside it: it could work on the flat account.
constexpr const char* kFlattenUnderWay = "a flatten is under way";

// Makes one pane row from a broker order. Fields the broker left out become "?" or 0, so even an
// order without id, side or legs gives a row, and no error is raised here. order_step() builds on
// the same row, so a flatten ticket and the orders pane show the same numbers.
OrderRow order_row(const Order& o) {
    OrderRow row;
    // The order id comes before the order code, the same preference prepare_modify() and
    // cancel_order() use when they look an order up, so the id of a row can be handed back to
    // them. The "?" of an order with neither is for display; those lookups compare with an empty
    // string instead.
    row.id = o.order_id.value_or(o.order_code.value_or("?"));
    row.symbol = o.instrument.value_or("?");
    row.side = ascii::upper(o.side.value_or("?"));
    row.type = o.order_type.value_or("?");
    // The first leg's values win over the order's own, field by field: a leg quantity of 40 on an
    // order that says 100 shows 40, while a leg without a fill count leaves the order's count in
    // place. Further legs are not looked at. An absent or empty leg list gives null, which each
    // use below tests.
    const OrderLeg* leg = o.legs && !o.legs->empty() ? &o.legs->front() : nullptr;
    row.quantity = leg && leg->quantity ? *leg->quantity : o.quantity.value_or(0);
    row.filled = leg && leg->filled_quantity ? *leg->filled_quantity : o.filled_quantity.value_or(0);
    row.price = leg && leg->price ? leg->price : order_limit_price(o);
    row.status = o.status.value_or("?");
    row.stop = o.stop_price;
    return row;
}

std::vector<DepthRow> depth_rows(const std::vector<ev::DepthLevel>& levels) {
    std::vector<DepthRow> rows;
    rows.reserve(levels.size());
    // Keeps the order of the levels as the book has them. The third column is the number of
    // participants quoting at the level, not a size.
    for (const auto& l : levels) rows.push_back({l.price, l.size, static_cast<int>(l.participants.size())});
    return rows;
}

std::string shares(double v) { return fmtx::display_f64(v); }

// A price as the ticket shows it: at least two decimals, and as many more as it has.
std::string price_text(std::optional<double> v) {
    if (!v) return "?";
    std::string text = fmtx::display_f64(*v);
    const auto dot = text.find('.');
    if (dot == std::string::npos) return text + ".00";
    // One digit after the dot gets a zero: "10.5" has length 4 and its dot at 2, so 4 - 2 - 1 = 1
    // and it becomes "10.50". "10.125" has three digits and stays as it is, so a price finer than
    // a cent is not rounded on a ticket the trader is about to confirm.
    if (text.size() - dot - 1 < 2) text += '0';
    return text;
}

// The log line of a send's result, and the audit outcome it is recorded as.
struct Reported {
    // Starts as an error, so a result that is not filled in further does not look like a success
    // in the log.
    MessageKind kind = MessageKind::Error;
    std::string text;
};
Reported report(const trading::SendResult& r, const std::string& what) {
    using Kind = trading::SendResult::Kind;
    switch (r.kind) {
    case Kind::Sent:
        return {MessageKind::Ack, r.order_id ? fmt::format("{}: accepted, order {}", what, *r.order_id)
                                             : what + ": accepted"};
    case Kind::Rejected: return {MessageKind::Rejection, fmt::format("{}: rejected: {}", what, r.text)};
    case Kind::Failed: return {MessageKind::Error, fmt::format("{}: not sent: {}", what, r.text)};
    case Kind::Unknown: break;
    }
    // Unknown leaves the switch and ends here. The order may be live at the broker, so the line
    // must not read like "not sent", which would invite the trader to send it a second time.
    return {MessageKind::Error, fmt::format("{}: OUTCOME UNKNOWN ({}); not retried: check the orders pane before "
                                            "sending again",
                                            what, r.text)};
}

// A reason from the core as a log line goes on after it: without its period.
std::string reason(std::string text) {
    if (text.ends_with('.')) text.pop_back();
    return text;
}

// What the desk's answer to a send means for the log.
Reported report(const trading::Desk::Sending& sending, const std::string& what) {
    // No value means the desk refused, so there is no broker result to look at; with a value the
    // broker's side is told by the SendResult. Both can read "not sent", the first with the desk's
    // reason and the second with the text of a failed send.
    if (!sending) return {MessageKind::Error, fmt::format("{}: not sent: {}", what, reason(sending.error().message))};
    return report(sending->result, what);
}

// What a change changes: "limit 10.50 -> 10.51", "quantity 40 -> 60".
std::string change_text(const trading::ModifyPlan& plan) { return trading::change_text(plan, price_text); }

// The ticket line of a change: the order, what changes, and how it is done.
std::string modify_summary(const trading::ModifyPlan& plan) {
    // The parentheses show the old quantity because change_text() tells the new one: a change from
    // 40 to 60 reads as an order of 40 followed by "quantity 40 -> 60".
    const trading::OrderPlan& c = plan.changed;
    const std::string what = fmt::format("order {} ({} {} {})", plan.order.order_id.value_or("?"),
                                         to_text(c.request.side), plan.old_quantity, c.intent.symbol);
    if (plan.in_place) return fmt::format("MODIFY {}: {}", what, change_text(plan));
    return fmt::format("REPLACE {}: {} -- cancel, then a new order: its place in the queue is lost", what,
                       change_text(plan));
}

// One step of flatten as its ticket lists it.
std::string order_step(const Order& o) {
    // The quantity listed is what the cancel can still stop: an order of 100 with 30 filled is
    // listed as 70. The price and the stop are added only where the order has them, so a market
    // order ends with its type.
    const OrderRow row = order_row(o);
    std::string text = fmt::format("cancel order {}: {} {} {} {}", row.id, row.side, shares(row.quantity - row.filled),
                                   row.symbol, row.type);
    if (row.price) text += " " + price_text(row.price);
    if (row.stop) text += " stop " + price_text(row.stop);
    return text;
}

}  // namespace

// Turns the desk's answer into what finished() needs. The order id is passed on only for a send
// the broker accepted, and the unknown flag lets finished() note an order that may exist without
// an id. The connection stays 0 here; run_send() and the replacing send in advance_replaces() fill
// it in afterwards.
SessionController::Outcome SessionController::outcome(const trading::Desk::Sending& sending, const std::string& what) {
    const Reported line = report(sending, what);
    Outcome out{line.kind, line.text, std::nullopt, 0, false};
    if (sending && sending->result.kind == trading::SendResult::Kind::Sent) out.order_id = sending->result.order_id;
    out.unknown = sending && sending->result.kind == trading::SendResult::Kind::Unknown;
    return out;
}

// ---- repeat memory ----------------------------------------------------------------

void SessionController::SentMemory::remember(const trading::Venue& venue, const std::string& signature,
                                             std::int64_t now_ms) {
    // Entries that have reached the repeat window are dropped before the new one is added, so the
    // list holds no more than the sends of one window. An entry exactly kRepeatWindowMs old
    // already goes.
    std::erase_if(sent_, [&](const Sent& s) { return now_ms - s.at_ms >= trading::kRepeatWindowMs; });
    sent_.push_back(Sent{venue.broker + "|" + venue.account, signature, now_ms});
}

std::optional<std::int64_t> SessionController::SentMemory::last_sent(const trading::Venue& venue,
                                                                     const std::string& signature,
                                                                     trading::RepeatMatch match) const {
    // Takes the latest matching send from two sources: the memory, which has a send from the
    // moment it is handed over, and the audit trail, which may know sends this memory does not
    // hold. Pruning happens only in remember(), so the time returned can lie before the repeat
    // window; whether it is recent enough is not decided here.
    std::optional<std::int64_t> last;
    const std::string where = venue.broker + "|" + venue.account;
    for (const auto& s : sent_)
        if (s.venue == where && trading::same_order(s.signature, signature, match))
            last = std::max(last.value_or(s.at_ms), s.at_ms);
    if (audit_)
        if (auto logged = audit_->last_sent(venue, signature, match); logged && (!last || *logged > *last)) last = logged;
    return last;
}

// ---- life ---------------------------------------------------------------------------

SessionController::SessionController(live::Connector connect, SessionSettings settings,
                                     std::optional<BrokerSession> first)
    : settings_(std::move(settings)), session_(std::move(connect), settings_.live, std::move(first)) {
    // Without a place for the audit trail desk_ stays null and audit_problem holds the reason. The
    // screen still runs and shows data, but the prepare methods, send_cancel() and answer_locate()
    // test desk_ and refuse. With a place, recent_ and desk_ share one trail, so the repeat check
    // reads what the desk writes.
    auto path = trading::audit_path(settings_.audit_path);
    if (path) {
        auto audit = std::make_shared<trading::AuditTrail>(*path);
        recent_.use(audit);
        // A key pressed twice is caught although the quote moved between the presses.
        desk_ = std::make_shared<trading::Desk>(std::move(audit), trading::RepeatMatch::AnyPrice);
    } else {
        audit_problem = path.error().display();
    }
    // The observer captures this, as do the closures given to session_.run, so a controller must
    // stay at the same address for its whole life.
    session_.set_observer([this](const BrokerEvent& event, const AppState&) { on_event(event); });
}

SessionController::~SessionController() = default;

void SessionController::log(MessageKind kind, std::string text, std::int64_t now_ms, std::uint64_t ticket) {
    dirty_ = true;
    // Ids rise by one per line and are what acknowledge() looks for. The ticket ties a line to the
    // ticket it answers; callers pass 0 for a line that answers none.
    messages_.push_back(Message{next_message_++, now_ms, kind, std::move(text), false, ticket});
    if (messages_.size() > kMaxMessages) {
        // Drop the oldest line that is not a rejection still waiting for acknowledgement.
        const auto it = std::find_if(messages_.begin(), messages_.end(), [](const Message& m) {
            return m.kind != MessageKind::Rejection || m.acknowledged;
        });
        if (it != messages_.end()) messages_.erase(it);
    }
}

// ---- the stream ---------------------------------------------------------------------

// A connection's state at connect is what it reports, not news: its fills
// count as seen, and so do its rejections, except, on a later connection,
// those of this screen's own orders it has not shown yet (refused while it
// was not connected; the trader must still see them). Runs once per
// connection, before the first of its events is shown.
void SessionController::take_in_connection() {
    // Both on_event() and on_connection_change() come through here, whichever sees the new
    // connection first; comparing the connection count makes the second call do nothing.
    const std::uint64_t connection = session_.connections();
    if (connection == taken_in_) return;
    const bool first = taken_in_ == 0;
    taken_in_ = connection;
    for (const auto& o : session_.state().orders) {
        const auto id = o.order_id ? o.order_id : o.order_code;
        if (!id) continue;
        // Overwrites whatever was remembered, so the broker's count at connect becomes the base
        // for later fills: an order that shows 30 filled now and 50 later is logged as a fill of
        // 20. Fills made while the screen was away are not logged one by one; the day's fills
        // fetched on connecting bring them.
        filled_[*id] = o.filled_quantity.value_or(0);
        if (!ascii::iequals(o.status.value_or(""), "REJECTED")) continue;
        // Looked up under both names, because the id a send returned can turn up as either the
        // order id or the order code in the broker's records.
        const bool own = own_orders_.contains(*id) || (o.order_code && own_orders_.contains(*o.order_code));
        const bool shown = rejections_seen_.contains(*id) || (o.order_code && rejections_seen_.contains(*o.order_code));
        // Marked as seen before deciding whether to show it, so a later event about the same order
        // does not log it again. The code is stored too because a rejection event names the order
        // by its code alone.
        rejections_seen_.insert(*id);
        if (o.order_code) rejections_seen_.insert(*o.order_code);
        if (first || !own || shown) continue;
        log(MessageKind::Rejection,
            fmt::format("order {} {} rejected while the screen was not connected: {}", *id, o.instrument.value_or("?"),
                        o.reject_reason.value_or("no reason given")),
            now_ms_);
    }
}

void SessionController::on_event(const BrokerEvent& event) {
    // Must come first: it sets the base counts in filled_ and rejections_seen_ from the state as
    // it is before this event. Without it, the first order event after a connect would report old
    // fills and old rejections as news.
    take_in_connection();
    // Seen before the state applies it: an order's last record stays known once it is final.
    for (auto& [id, r] : replacing_) r.sequence.observe(event);
    fills_.note(event, fills_in_orders_);
    if (std::holds_alternative<ev::Fills>(event)) dirty_ = true;
    // Only flagged here, since the state has not applied the event yet. poll() compares the
    // positions with the known fills once the session is drained.
    if (std::holds_alternative<ev::Positions>(event)) positions_changed_ = true;
    if (const auto* notice = std::get_if<ev::Notice>(&event)) {
        log(MessageKind::Error, notice->text, now_ms_);
        return;
    }
    if (const auto* rejection = std::get_if<ev::OrderRejection>(&event)) {
        // insert() reports true only for a code not seen before, so a rejection the broker repeats
        // is logged once, and a later order record with the same code finds it known and stays
        // silent.
        if (rejections_seen_.insert(rejection->order_code).second)
            log(MessageKind::Rejection,
                fmt::format("order {} {} rejected: {}", rejection->order_code, rejection->symbol, rejection->reason),
                now_ms_);
        return;
    }
    if (std::holds_alternative<ev::Orders>(event)) {
        // A history answer tells old fills, which the day's fills already hold.
        const auto* orders = live_orders(event);
        // Orders of another account are left out as well: their fills and rejections would
        // otherwise appear in the log as those of the account on screen.
        if (!orders || !session_.state().is_current_account(orders->account_id)) return;
        for (const auto& o : orders->orders) {
            const std::string id = o.order_id.value_or(o.order_code.value_or(""));
            if (id.empty()) continue;
            const double filled = o.filled_quantity.value_or(0);
            // An order met for the first time starts at 0, so all it has filled so far is logged
            // as one fill. One already known keeps its last count.
            auto [it, fresh] = filled_.try_emplace(id, 0.0);
            // Only a rise is news. A record that repeats the count, or arrives late with a lower
            // one, changes nothing and cannot lead to a second report. With 30 known and 50
            // reported, the line says 20 shares and "50 of 100 filled" for an order of 100; its
            // price is the order's average price.
            if (filled > it->second) {
                log(MessageKind::Fill,
                    fmt::format("{} {} {} @ {} (order {}: {} of {} filled)", ascii::upper(o.side.value_or("?")),
                                shares(filled - it->second), o.instrument.value_or("?"), price_text(o.average_price),
                                id, shares(filled), shares(o.quantity.value_or(0))),
                    now_ms_);
                it->second = filled;
            }
            (void)fresh;
            if (ascii::iequals(o.status.value_or(""), "REJECTED")) {
                // Tested by code first, because the rejection event may have come before this
                // record and stored only the code. Testing the id alone would then log the same
                // rejection twice.
                const bool known = (o.order_code && rejections_seen_.contains(*o.order_code));
                if (!known && rejections_seen_.insert(id).second) {
                    if (o.order_code) rejections_seen_.insert(*o.order_code);
                    log(MessageKind::Rejection,
                        fmt::format("order {} {} rejected: {}", id, o.instrument.value_or("?"),
                                    o.reject_reason.value_or("no reason given")),
                        now_ms_);
                }
            }
        }
        return;
    }
    if (const auto* locate = std::get_if<ev::ShortLocateUpdate>(&event)) {
        const auto& r = locate->request;
        // A quoted locate can be updated more than once, so the offer is logged on the first
        // update that carries a quote and not again for the same id.
        if (r.status == ShortLocateStatus::Quoted && r.quote && locates_quoted_.insert(r.id).second)
            log(MessageKind::Info,
                fmt::format("locate {} {}: {} shares at ${}/share, total ${} (a accepts, d declines)", r.id,
                            r.symbol, r.quote->available_quantity, fmtx::fixed(r.quote->rate_per_share, 4),
                            fmtx::fixed(r.quote->total_cost, 2)),
                now_ms_);
    }
}

// With no route configured the screen connects by itself, so it counts as direct and the agent
// messages and the move to an agent do not apply.
agent::Via SessionController::route_via() const {
    return settings_.route ? settings_.route().via : agent::Via::Direct;
}

void SessionController::on_connection_change(std::int64_t now_ms) {
    const live::Link link = session_.link();
    const std::uint64_t connections = session_.connections();
    // Compares with what was last shown. The connection count matters as well as the link: a loss
    // and a reconnect between two polls leave the link at Connected both times, but the count has
    // grown and the new connection is still handled.
    if (link == shown_link_ && connections == shown_connections_) return;
    if (connections != shown_connections_) {
        if (const auto handle = session_.handle()) fills_in_orders_ = handle->capabilities().fills_in_orders;
        // Asked for on every new connection, because fills made while the screen was away did not
        // come through its stream.
        fetch_day_fills();
        take_in_connection();
        // A connection the agent found down meanwhile was still the agent's.
        const agent::Via via = route_via() == agent::Via::Direct ? agent::Via::Direct : agent::Via::Agent;
        // Notes which connection numbers were the screen's own. finished() looks up the number a
        // send went out on, which may no longer be the current one when its answer arrives.
        if (via == agent::Via::Direct) own_connections_.insert(connections);
        // The first connection is not a reconnect, so none of the messages about a change of route
        // or subscribing again are written for it.
        if (shown_connections_ > 0) {
            if (via == agent::Via::Agent && shown_via_ == agent::Via::Direct) {
                log(MessageKind::Info, fmt::format("attached to the agent (pid {})", settings_.route().agent_pid),
                    now_ms);
            } else if (via == agent::Via::Direct && shown_via_ == agent::Via::Agent) {
                const auto handle = session_.handle();
                if (handle && handle->capabilities().orders_owned_by_connection) {
                    log(MessageKind::Info,
                        fmt::format("agent gone: the screen connects with client id {}", settings_.own_client_id),
                        now_ms);
                    log(MessageKind::Info, "orders sent through the agent: only the agent can cancel them", now_ms);
                } else {
                    log(MessageKind::Info, "agent gone: the screen connects by itself", now_ms);
                }
            }
            log(MessageKind::Info, "reconnected: quotes, depth and prints subscribed again", now_ms);
            // Symbols watched while no connection could tell their instrument.
            for (const auto& symbol : watch_)
                if (!instruments_.contains(symbol)) fetch_instrument(symbol);
        }
        shown_via_ = via;
        // A new connection ends a move to the agent that was under way and lets follow_route()
        // tell its reason for staying once more.
        moving_ = false;
        told_staying_ = false;
    }
    // Emptied once connected, so that the next loss is logged even if its detail is the same as
    // the last one's.
    if (link == live::Link::Connected) lost_logged_.clear();
    // Once per loss, and again for another failure of the screen's own
    // connect; following the agent, its retries say nothing new.
    if (link == live::Link::Down && shown_link_ != live::Link::Down) {
        const std::string& detail = session_.link_detail();
        const agent::Via via = route_via();
        if (lost_logged_.empty() || (detail != lost_logged_ && via == agent::Via::Direct)) {
            log(MessageKind::Error,
                via == agent::Via::AgentDown && shown_connections_ == 0
                    ? fmt::format("waiting for the agent: {}", detail)
                    : fmt::format("connection lost ({}); reconnecting", detail),
                now_ms);
            lost_logged_ = detail.empty() ? " " : detail;
        }
    }
    // Stored last, because the code above compares the new values with the old ones to tell a
    // first connection, a change of route and a fresh loss apart.
    shown_link_ = link;
    shown_connections_ = connections;
}

// Names what is under way as text, such as "a flatten, the change of order 17", or gives no value
// when nothing is. reason_to_stay() uses it to keep the connection while a sequence or an answer
// still depends on it.
std::optional<std::string> SessionController::under_way() const {
    std::vector<std::string> work;
    if (flattening_) work.push_back("a flatten");
    for (const auto& [id, r] : replacing_) work.push_back(fmt::format("the change of order {}", id));
    if (pending_close_) work.push_back(fmt::format("the close of {}", pending_close_->sequence.symbol()));
    // The rest are sends of their own (a flatten's and a change's are named above).
    if (work.empty() && in_flight_ > 0) work.push_back(fmt::format("{} send(s) whose answer is not in", in_flight_));
    if (work.empty()) return std::nullopt;
    return fmt::format("{}", fmt::join(work, ", "));
}

// Three answers: no value means the screen may move, an empty string means it stays for now
// without telling the trader, because work under way ends by itself, and a text means it stays for
// a reason worth a log line.
std::optional<std::string> SessionController::reason_to_stay() const {
    if (under_way()) return std::string();
    // When the broker does not tie orders to the connection that placed them, any connection can
    // cancel them and nothing else holds the screen here.
    if (!orders_owned_) return std::nullopt;
    const std::int32_t id = settings_.own_client_id;
    // Comes before the count, because an order whose outcome is unknown has no id and so could not
    // be counted. finished() only ever raises this flag, so one unknown send is enough to keep the
    // screen on its client id.
    if (unknown_on_own_) return fmt::format("an order sent on client id {} has an unknown outcome", id);
    std::size_t working = 0;
    for (const auto& o : session_.state().orders) {
        const auto order_id = o.order_id ? o.order_id : o.order_code;
        // Both conditions are needed: the order went out on one of the screen's own connections,
        // and it still works. A filled or cancelled order no longer needs the connection that
        // placed it.
        if (order_id && placed_on_own_.contains(*order_id) && trading::is_working(o)) ++working;
    }
    if (working == 0) return std::nullopt;
    if (working == 1) return fmt::format("1 order of client id {} works and only it can cancel it", id);
    return fmt::format("{} orders of client id {} work and only it can cancel them", working, id);
}

void SessionController::follow_route(std::int64_t now_ms) {
    // Known from the last connection, so a screen whose own connection is down keeps its orders in mind.
    if (const auto handle = session_.handle()) orders_owned_ = handle->capabilities().orders_owned_by_connection;
    // A move is considered only by a screen that is on its own connection and not already moving.
    // moving_ stays set until on_connection_change() sees the next connection, so the polls in
    // between do not ask for another reconnect.
    if (!settings_.route || moving_ || shown_via_ != agent::Via::Direct) return;
    const agent::RouteState route = settings_.route();
    if (route.via != agent::Via::Direct || !route.agent_serving) return;
    // Asked on every poll while an agent serves, so the move happens by itself once the last
    // reason is gone. told_staying_ keeps the explanation to once per connection.
    if (const auto why = reason_to_stay()) {
        if (!why->empty() && !told_staying_) {
            log(MessageKind::Info,
                fmt::format("an agent serves again; the screen stays on client id {}", settings_.own_client_id),
                now_ms);
            log(MessageKind::Info, *why, now_ms);
            told_staying_ = true;
        }
        return;
    }
    log(MessageKind::Info, "an agent serves again: the screen moves to it", now_ms);
    moving_ = true;
    // The callback runs before reconnect() starts the next connection, so whoever chooses the
    // route knows of the move by then.
    if (settings_.move_to_agent) settings_.move_to_agent();
    session_.reconnect();
}

bool SessionController::poll(ViewModel& vm, std::int64_t now_ms) {
    // Set before the session is drained: on_event() runs during that call and stamps its log lines
    // with now_ms_.
    now_ms_ = now_ms;
    bool changed = session_.poll();
    // The positions at the start of the day are worked back from the present ones and the known
    // fills. If 100 were held and a purchase of 50 is known, a position of 150 still gives 100;
    // without that fill the result is 150, which differs from start_as_told_, so a fill is missing
    // and the day's fills are read again. The exchange clears the flag, so one change is looked at
    // once.
    if (std::exchange(positions_changed_, false) && fills_known_on_ && !fills_asked_ &&
        session_.link() == live::Link::Connected && start_now() != start_as_told_)
        fetch_day_fills();
    on_connection_change(now_ms);
    for (auto& problem : session_.take_problems()) log(MessageKind::Error, std::move(problem), now_ms);
    // The sequences run after the session was drained, so they decide on the newest state, and
    // before the view is filled, so their log lines appear in the same frame.
    advance_close(now_ms);
    advance_replaces(now_ms);
    advance_flatten(now_ms);
    // Last of the steps, so that a sequence which ended in this poll no longer keeps the screen
    // from moving.
    follow_route(now_ms);
    // While down, the retry countdown changes every second.
    changed = changed || dirty_ || session_.link() == live::Link::Down;
    // A poll without news leaves the view model as it was and returns false. dirty_ is cleared
    // only after the view has been filled, so no change made during this poll is lost.
    if (changed) fill(vm);
    dirty_ = false;
    return changed;
}

// ---- the view -----------------------------------------------------------------------

void SessionController::fill(ViewModel& vm) const {
    const AppState& state = session_.state();
    const auto handle = session_.handle();
    // Without a connection there is no handle to ask, and the name from the last one stays in the
    // view.
    if (handle) vm.broker = handle->capabilities().display_name;
    else if (vm.broker.empty()) vm.broker = "DXtrade";
    vm.account = state.current_account ? state.current_account->id : "";
    vm.paper = state.current_account ? state.current_account->paper : std::nullopt;
    switch (session_.link()) {
    case live::Link::Connected:
        vm.connection = ConnectionState::Connected;
        vm.connection_detail.clear();
        break;
    case live::Link::Connecting:
        vm.connection = session_.connections() > 0 ? ConnectionState::Reconnecting : ConnectionState::Connecting;
        vm.connection_detail = "connecting";
        break;
    case live::Link::Down: {
        vm.connection = ConnectionState::Reconnecting;
        const auto at = session_.retry_at_ms().value_or(now_ms_);
        // Rounded up to whole seconds: with 1 ms left, (1 + 999) / 1000 gives 1, and 2000 ms give
        // 2, so the countdown shows 0 only when the time has come. A retry time already past is
        // held at 0.
        vm.connection_detail = fmt::format("retry in {} s", std::max<std::int64_t>(0, (at - now_ms_ + 999) / 1000));
        break;
    }
    }
    // Following the agent, the screen is back when the agent is: no countdown of its own.
    if (session_.link() != live::Link::Connected && route_via() == agent::Via::AgentDown)
        vm.connection_detail = "waiting for the agent";
    // Cleared first, so an account without metrics shows no figures rather than those of the last
    // fill of the view.
    vm.equity = vm.cash = vm.available_funds = vm.open_pl = std::nullopt;
    if (state.metrics) {
        vm.equity = state.metrics->equity;
        vm.cash = state.metrics->cash_without_loan;
        vm.available_funds = state.metrics->available_funds;
    }
    vm.quotes.clear();
    for (const auto& symbol : watch_) {
        QuoteRow row;
        if (const auto b = borrow_.find(symbol); b != borrow_.end()) row.borrow = b->second;
        if (const auto q = state.quotes.find(symbol); q != state.quotes.end()) {
            row.bid = q->second.bid;
            row.ask = q->second.ask;
            row.last = q->second.last;
            row.volume = q->second.volume;
            // The day's change needs both prices: a last of 10.50 against a previous close of
            // 10.00 gives 0.50. If either is missing the change stays absent instead of reading as
            // zero.
            if (row.last && q->second.prev_close) row.change = *row.last - *q->second.prev_close;
        }
        vm.quotes[symbol] = row;
    }
    // Kept while down, so the column does not come and go with the link.
    if (handle) vm.quotes_carry_close = handle->quotes_carry_close();
    vm.bids.clear();
    vm.asks.clear();
    // Both sides were cleared above, so when there is no book for the symbol in focus the ladder
    // is empty and does not keep the levels of the one before.
    if (const live::Book* book = session_.book(focus_)) {
        vm.bids = depth_rows(book->bids);
        vm.asks = depth_rows(book->asks);
    }
    vm.prints.clear();
    // Each print is classed by the bid and ask stored with it, not by the present quote, so its
    // class does not change as the market moves on.
    if (const auto* tape = session_.prints(focus_))
        for (const auto& p : *tape)
            vm.prints.push_back(Print{p.sale.time, p.sale.price, p.sale.size, p.sale.exchange_code,
                                      classify_print(p.sale.price, p.bid, p.ask)});
    vm.positions.clear();
    for (const auto& p : state.positions) {
        // A position without a symbol is shown by its instrument id with "#" in front, or as "?".
        // Neither is expected in the watch list, so such a row gets no last price from the quotes.
        const std::string symbol = p.symbol                                         ? *p.symbol
                                   : p.position_key && p.position_key->instrument_id ? "#" + *p.position_key->instrument_id
                                                                                     : "?";
        PositionRow row{symbol, p.quantity.value_or(0), p.cost_basis, std::nullopt, std::nullopt};
        // Only a watched symbol's quote is live: an unwatched one's last quote is frozen.
        const bool watched = std::find(watch_.begin(), watch_.end(), row.symbol) != watch_.end();
        if (const auto q = state.quotes.find(row.symbol); watched && q != state.quotes.end()) row.last = q->second.last;
        // Rounded row by row, and the total below is made from these rows, so the figure at the
        // top agrees with the sum of what the pane shows.
        row.open_pl = whole_cents(position_value(p, row.last).open_pl);
        vm.positions.push_back(std::move(row));
    }
    vm.open_pl = open_pl_total(vm.positions);
    vm.orders.clear();
    for (const auto& o : state.orders)
        if (trading::is_working(o)) vm.orders.push_back(order_row(o));
    vm.locates.clear();
    for (const auto& l : state.short_locates)
        vm.locates.push_back({l.id, l.symbol, debug_text(l.status),
                              l.quote ? std::optional(l.quote->available_quantity) : std::nullopt,
                              l.quote ? std::optional(l.quote->rate_per_share) : std::nullopt,
                              l.quote ? std::optional(l.quote->total_cost) : std::nullopt});
    vm.locate_need.clear();
    // The need is worked out for watched symbols only, with the locates and orders as they are at
    // this moment.
    for (const auto& symbol : watch_)
        if (const auto need = locate_need(symbol)) vm.locate_need[symbol] = *need;
    vm.messages = messages_;
    vm.symbol_checks = checks_;

    // The day's figures: the same computation as the fills command.
    vm.fills.clear();
    vm.realized_pl = vm.day_pl = std::nullopt;
    const auto today = day_fills();
    // The record needs the positions held at the start of the day, or a sale of shares bought
    // earlier would have no cost to be measured against. They are derived from the same list of
    // fills, so both arguments must come from one call of day_fills().
    const DayRecord record = day_record(today, start_positions(state.positions, today));
    // Runs from the back so that the last fill stands first. Testing i-- > 0 also lets an empty
    // day run zero times, where counting down from size() - 1 would wrap the unsigned index.
    // fill_realized is read with the same index, so the two lists must line up.
    for (std::size_t i = today.size(); i-- > 0;) {
        const Fill& f = today[i];
        vm.fills.push_back({f.time_ms, f.symbol, to_text(f.side), f.quantity, f.price, record.fill_realized[i]});
    }
    // Totals appear only once the broker's list of the day's fills has been read. Before that the
    // fills seen on the stream may be just a part of the day, and a sum over them would look
    // complete. The day's figure also needs the open one: 120.25 realized and -20.10 open give
    // 100.15.
    if (fills_known_on_) {
        vm.realized_pl = whole_cents(record.realized_pl);
        if (vm.realized_pl && vm.open_pl) vm.day_pl = whole_cents(*vm.realized_pl + *vm.open_pl);
    }
}

// ---- watching -----------------------------------------------------------------------

void SessionController::look_up(const std::string& symbol) {
    checks_.erase(symbol);  // asked again: the old answer may be out of date
    dirty_ = true;
    session_.run([this, symbol](const live::Connection& c) -> live::Done {
        // Each way through this closure ends in answer(), so the symbol does not stay without a
        // result. A missing connection says nothing about the symbol and gives Unchecked, not
        // Unknown.
        if (!c.handle) return [this, symbol] { answer(symbol, SymbolCheck::Unchecked); };
        auto info = c.handle->get_instrument_info(symbol);
        if (!info) {
            // Only the broker's refusal says the symbol does not exist; anything else tells nothing.
            const SymbolCheck check =
                info.error().cause() == Error::Cause::Rejected ? SymbolCheck::Unknown : SymbolCheck::Unchecked;
            return [this, symbol, check] { answer(symbol, check); };
        }
        return [this, symbol, info = std::move(*info)] {
            // Keeping the instrument here spares watch() a second request for a symbol that was
            // just checked.
            keep_instrument(symbol, info);
            answer(symbol, SymbolCheck::Known);
        };
    });
}

void SessionController::answer(const std::string& symbol, SymbolCheck check) {
    checks_[symbol] = check;
    dirty_ = true;
}

void SessionController::watch(const std::string& symbol) {
    if (std::find(watch_.begin(), watch_.end(), symbol) != watch_.end()) return;
    watch_.push_back(symbol);
    dirty_ = true;
    // The session is given the whole list each time, not the one symbol that was added. A symbol
    // already watched returns above, so the list has no duplicates and no needless subscription is
    // sent.
    session_.set_quotes(watch_);
    if (!instruments_.contains(symbol)) fetch_instrument(symbol);
}

void SessionController::unwatch(const std::string& symbol) {
    const auto it = std::find(watch_.begin(), watch_.end(), symbol);
    if (it == watch_.end()) return;
    watch_.erase(it);
    dirty_ = true;
    session_.set_quotes(watch_);
    // The symbol in focus also has depth and prints subscribed. They are dropped with it, or its
    // book and tape would go on arriving for a symbol that is no longer on the screen.
    if (focus_ == symbol) {
        focus_.clear();
        session_.set_depth({});
        session_.set_prints({});
    }
}

// The instrument gives the borrow status and the price increment.
std::vector<Fill> SessionController::day_fills() const {
    // Before the first poll now_ms_ is 0, which would mean a day in 1970, so the system clock is
    // used then. If the start of the day cannot be worked out, the lower bound is 0 and all known
    // fills count. The open upper bound keeps fills stamped a little ahead of this clock.
    const std::int64_t day = eastern_day_start_at(now_ms_ ? now_ms_ : trading::system_now_ms()).value_or(0);
    return fills_.between(day, std::numeric_limits<std::int64_t>::max());
}

std::vector<StartPosition> SessionController::start_now() const {
    auto start = start_positions(session_.state().positions, day_fills());
    // poll() compares two of these lists for equality. A cost the broker states differently would
    // make them unequal and set off a new read although no fill is missing.
    for (auto& s : start) s.cost.reset();  // what was held, not at which cost
    return start;
}

void SessionController::fetch_day_fills() {
    // Keeps poll() from asking again while this answer is still awaited.
    fills_asked_ = true;
    const std::int64_t now = trading::system_now_ms();
    // If the start of the exchange's day cannot be worked out, the last 24 hours are asked for: 24
    // * 3600 * 1000 = 86,400,000 ms. That may bring fills of the day before, which day_fills()
    // sorts out when they are read.
    const std::int64_t from = eastern_day_start_at(now).value_or(now - 24 * 3600 * 1000);
    session_.run([this, from](const live::Connection& c) -> live::Done {
        if (!c.handle) return {};
        // The end lies a day ahead, so fills stamped by a clock that runs before this one are not
        // cut off.
        auto fills = c.handle->fetch_fills(from, trading::system_now_ms() + 24 * 3600 * 1000);
        if (!fills) {
            // A broker that cannot list fills is not an error for the trader, so nothing is
            // logged. fills_known_on_ is left as it was, and if no list was ever read the realized
            // and day figures stay absent.
            if (fills.error().cause() == Error::Cause::Unsupported) return [this] { fills_asked_ = false; };
            return [this, why = fills.error().display()] {
                fills_asked_ = false;
                log(MessageKind::Error, fmt::format("the day's fills could not be read: {}", why), now_ms_);
            };
        }
        return [this, fills = std::move(*fills), generation = c.generation]() mutable {
            // The fills go in first, because start_now() below reads them. Taken before the add,
            // start_as_told_ would describe the old list and the next position event would look
            // like a missing fill.
            fills_.add(std::move(fills));
            fills_known_on_ = generation;
            fills_asked_ = false;
            start_as_told_ = start_now();
            dirty_ = true;
        };
    });
}

void SessionController::fetch_instrument(const std::string& symbol) {
    session_.run([this, symbol](const live::Connection& c) -> live::Done {
        if (!c.handle) return {};
        auto info = c.handle->get_instrument_info(symbol);
        // A failure is silent and leaves the symbol out of instruments_; after a reconnect
        // on_connection_change() asks again for watched symbols that are missing there.
        if (!info) return {};
        return [this, symbol, info = std::move(*info)] { keep_instrument(symbol, info); };
    });
}

void SessionController::keep_instrument(const std::string& symbol, const Instrument& info) {
    const auto status = borrow_status(info).kind;
    borrow_[symbol] = status == BorrowStatus::Kind::Easy   ? Borrow::Easy
                      : status == BorrowStatus::Kind::Hard ? Borrow::Hard
                                                           : Borrow::Unknown;
    instruments_[symbol] = info;
    dirty_ = true;
}

void SessionController::focus(const std::string& symbol) {
    focus_ = symbol;
    // Depth and prints follow one symbol at a time: each list replaces the last, so the former
    // symbol's subscriptions end here.
    session_.set_depth({symbol});
    session_.set_prints({symbol});
    dirty_ = true;
}

// ---- orders -------------------------------------------------------------------------

trading::Venue SessionController::venue() const {
    trading::Venue v;
    // Without a connection the result is a default Venue with no account in it. The modify and
    // flatten tickets therefore test the link first, and prepare() passes the link's state on to
    // the builder.
    if (const auto handle = session_.handle()) v = trading::venue_of(*handle, session_.state());
    return v;
}

std::optional<Instrument> SessionController::instrument(const std::string& symbol) const {
    // An instrument fetched for this symbol comes before the session's own list. When neither has
    // it the result is empty, and plans are made without a price increment or borrow status.
    if (const auto it = instruments_.find(symbol); it != instruments_.end()) return it->second;
    for (const auto& i : session_.state().instruments)
        if (i.symbol == symbol) return i;
    return std::nullopt;
}

trading::Market SessionController::market_for(const std::string& symbol, const trading::RecentOrders* recent) const {
    // An empty symbol is for plans over the whole account, such as a flatten, which have no single
    // instrument.
    return trading::Market{session_.state(), venue(), settings_.limits,
                           symbol.empty() ? std::nullopt : instrument(symbol), recent, trading::system_now_ms};
}

std::uint64_t SessionController::open_ticket(OpenTicket ticket) {
    // The plan itself stays here under its id; the screen gets only the id and the text. What is
    // sent is thus exactly what was built when the trader saw the summary.
    const std::uint64_t id = next_ticket_++;
    tickets_.emplace(id, std::move(ticket));
    return id;
}

std::expected<OrderTicket, std::string> SessionController::prepare(const HotkeyRequest& request) {
    if (!desk_) return std::unexpected("the audit trail has no place (" + audit_problem + ")");
    if (flattening_) return std::unexpected(std::string(kFlattenUnderWay));
    const bool up = session_.link() == live::Link::Connected;
    // A lost link is not refused here but passed on with the quote's time, so build_hotkey_order()
    // makes the decision and words the refusal.
    HotkeyContext context{market_for(request.symbol, &recent_), session_.quote_time(request.symbol), up};
    // A bracket the broker does not link needs a holder: the agent's, when
    // the screen is on its session; else plan_bracket refuses it.
    context.bracket_holder = context.market.venue.caps.held_brackets;
    auto built = build_hotkey_order(request, context);
    // Before the test for failure, since an order refused for want of located shares is the very
    // case it has to remember.
    note_locate_need(request);
    if (!built) return std::unexpected(built.error());
    // Copied out before built is moved into the ticket two lines down; the ticket that is returned
    // needs both values after that.
    const std::string summary = built->summary;
    const bool repeat = built->repeat;
    const std::uint64_t id = open_ticket(OpenTicket{std::move(*built), trading::system_now_ms(), summary});
    return OrderTicket{id, summary, repeat};
}

std::expected<OrderTicket, std::string> SessionController::prepare_modify(const ModifyRequest& request) {
    if (!desk_) return std::unexpected("the audit trail has no place (" + audit_problem + ")");
    // The change is planned from the order as the broker last showed it.
    if (session_.link() != live::Link::Connected) return std::unexpected(std::string("not connected"));
    if (flattening_) return std::unexpected(std::string(kFlattenUnderWay));
    // One change at a time for each order. The id stays in changing_ from the moment a change is
    // sent until its final answer, so a second change is not planned on values the first is about
    // to replace.
    if (changing_.contains(request.order_id))
        return std::unexpected(fmt::format("a change of order {} is under way", request.order_id));
    // Points into the session's own list of orders. It is good for this call only, as the next
    // poll may rebuild that list; the plan made from it is what the ticket keeps.
    const Order* order = nullptr;
    for (const auto& o : session_.state().orders)
        if (o.order_id.value_or(o.order_code.value_or("")) == request.order_id) order = &o;
    if (!order) return std::unexpected(fmt::format("order {} is not in this account", request.order_id));
    if (!trading::is_working(*order))
        return std::unexpected(fmt::format("order {} is no longer working", request.order_id));
    trading::Market market = market_for(order->instrument.value_or(""), &recent_);
    // Orders held for a bracket are read from the audit trail, so the planner can take them into
    // account beside those in the broker's state.
    market.held = trading::held_orders(desk_->audit().path(), market.venue);
    trading::ModifyIntent change;
    switch (request.change) {
    case ModifyRequest::Change::TickToward:
    case ModifyRequest::Change::TickAway: {
        // The step is the instrument's price increment. While the instrument is unknown no
        // increment is passed, and tick_change() either copes with that or refuses with a reason.
        auto tick = trading::tick_change(*order, request.change == ModifyRequest::Change::TickToward,
                                         market.instrument ? market.instrument->price_increment : std::nullopt);
        if (!tick) return std::unexpected(reason(tick.error().message));
        change = std::move(*tick);
        break;
    }
    case ModifyRequest::Change::Price:
        if (!request.price) return std::unexpected(std::string("no price given"));
        change = trading::price_change(*order, *request.price);
        break;
    case ModifyRequest::Change::Quantity:
        if (!request.quantity) return std::unexpected(std::string("no quantity given"));
        change.order_id = order->order_id.value_or(request.order_id);
        change.quantity = request.quantity;
        break;
    }
    // The planner also decides how the change is made: in_place set means one modify, otherwise a
    // cancel followed by a new order. The summary tells the trader which, and send() takes the
    // matching path.
    auto plan = trading::plan_modify(change, market);
    if (!plan) return std::unexpected(reason(plan.error().message));
    const std::string summary = modify_summary(*plan);
    const std::uint64_t id = open_ticket(OpenTicket{std::move(*plan), trading::system_now_ms(), summary});
    return OrderTicket{id, summary, false};
}

std::expected<OrderTicket, std::string> SessionController::prepare_flatten() {
    if (!desk_) return std::unexpected("the audit trail has no place (" + audit_problem + ")");
    // Everything it lists must be what the broker shows now.
    if (session_.link() != live::Link::Connected) return std::unexpected(std::string("not connected"));
    if (flattening_) return std::unexpected(std::string(kFlattenUnderWay));
    auto plan = trading::plan_flatten({}, market_for("", &recent_));
    if (!plan) return std::unexpected(reason(plan.error().message));
    // A flatten with nothing to do is refused here, so a started one has at least one step to
    // report.
    if (plan->cancels.empty() && plan->closes.empty())
        return std::unexpected(std::string("nothing to flatten: no working orders and no positions"));
    const trading::Venue v = venue();
    const std::string summary =
        fmt::format("FLATTEN {} ({}): cancel {} order(s), then close {} position(s)",
                    v.account.empty() ? "?" : v.account, v.paper ? "paper" : "LIVE", plan->cancels.size(),
                    plan->closes.size());
    std::vector<std::string> details;
    for (const auto& o : plan->cancels) details.push_back(order_step(o));
    // The quantities are those of this moment. advance_flatten() asks the sequence for the closes
    // again after the cancels have ended: if 100 are held and a sell order fills 30 before its
    // cancel, what is left to close is 70.
    for (const auto& c : plan->closes)
        details.push_back(fmt::format("close {}: {} {} ({}), sized to the position once nothing can fill",
                                      c.order.intent.symbol, to_text(c.order.request.side), c.order.intent.quantity,
                                      c.whole_position ? "the broker's position close" : "a market order"));
    details.push_back("The closes go out only once none of the cancelled orders can still fill.");
    const std::uint64_t id = open_ticket(OpenTicket{std::move(*plan), trading::system_now_ms(), summary});
    return OrderTicket{id, summary, false, std::move(details)};
}

void SessionController::drop(const OrderTicket& ticket) { tickets_.erase(ticket.id); }

// Takes the ticket out and hands its work over. A return without error means only that the send is
// on its way; what the broker says arrives later as a log line that carries the ticket's id. Each
// test of prepare that time can upset (age, link, flatten) is made again here.
std::expected<void, std::string> SessionController::send(const OrderTicket& ticket) {
    const auto it = tickets_.find(ticket.id);
    if (it == tickets_.end()) return std::unexpected(std::string("the ticket is no longer open"));
    OpenTicket open = std::move(it->second);
    const std::int64_t age = trading::system_now_ms() - open.built_ms;
    // Removed before the tests below, so a ticket goes out at most once, and one that is refused
    // for its age or a lost link cannot be tried again with old prices.
    tickets_.erase(it);
    const bool hotkey = std::holds_alternative<HotkeyOrder>(open.what);
    // Exactly the allowed life still passes. The age is shown with one decimal, so 1540 ms reads
    // "1.5 s".
    if (age > settings_.ticket_life.count())
        return std::unexpected(fmt::format("the ticket is {:.1f} s old; press the key again{}",
                                           static_cast<double>(age) / 1000, hotkey ? " for a fresh price" : ""));
    if (session_.link() != live::Link::Connected) return std::unexpected(std::string("not connected"));
    // A ticket built before the flatten began: nothing new goes out beside it.
    if (flattening_) return std::unexpected(std::string(kFlattenUnderWay));
    if (auto* plan = std::get_if<trading::ModifyPlan>(&open.what)) {
        if (plan->in_place) send_modify(std::move(*plan), ticket.id);
        else start_replace(std::move(*plan), ticket.id);
        return {};
    }
    if (auto* plan = std::get_if<trading::FlattenPlan>(&open.what)) {
        start_flatten(std::move(*plan), open.summary, ticket.id);
        return {};
    }
    HotkeyOrder order = std::move(std::get<HotkeyOrder>(open.what));
    const std::string command = fmt::format("hotkey {}", action_name(order.action));
    // The answer to the ticket is the order's (or the close's); for
    // cancel_all, which sends only cancels, the cancels' answers.
    const bool cancels_only = !order.order && !order.close && !order.bracket;
    // The cancels are handed to the session before the order that goes with them. Passing 0 keeps
    // their log lines from being taken for the answer to the ticket.
    for (const auto& o : order.cancels) send_cancel(o, command, cancels_only ? ticket.id : 0);
    if (order.order) {
        order.order->intent.command = command;
        send_order(std::move(*order.order), order.summary, ticket.id);
    }
    if (order.bracket) {
        // The three parts get different commands, so the audit trail can tell the entry from its
        // two exits.
        order.bracket->entry.intent.command = command;
        order.bracket->stop_loss.intent.command = command + " stop-loss";
        order.bracket->take_profit.intent.command = command + " take-profit";
        send_bracket(std::move(*order.bracket), order.summary, ticket.id);
    }
    if (order.close) {
        order.close->order.intent.command = command;
        // With no exits to cancel the close can go at once. Otherwise it waits in pending_close_,
        // and advance_close() sends it or gives up after close_wait; until then the trader sees
        // the waiting line below instead of an answer.
        if (order.cancels.empty()) {
            send_close(std::move(*order.close), order.summary, ticket.id);
        } else {
            pending_close_.emplace(PendingClose{
                trading::CloseSequence(order.symbol, order.cancels, now_ms_, settings_.close_wait.count()),
                order.summary, ticket.id});
            log(MessageKind::Info, fmt::format("{}: waiting for the exits to be cancelled", order.summary), now_ms_);
        }
    }
    return {};
}

// The whole position closes only once no exit order of it can still fill,
// so the close can never add to a fill of an exit and flip the position.
void SessionController::advance_close(std::int64_t now_ms) {
    // Called on every poll; there is nothing to do until the sequence says the exits have ended or
    // the wait is over.
    if (!pending_close_) return;
    PendingClose& pending = *pending_close_;
    const auto step = pending.sequence.advance(session_.state(), now_ms);
    if (step == trading::CloseSequence::Step::Waiting) return;
    // Copied, because pending refers into pending_close_, which is reset before these values are
    // last used.
    const std::string summary = pending.summary;
    const std::uint64_t ticket = pending.ticket;
    if (step == trading::CloseSequence::Step::GaveUp) {
        log(MessageKind::Error,
            fmt::format("{}: not sent: {} exit order(s) still working after {} s", summary,
                        pending.sequence.still_working(), pending.sequence.wait_ms() / 1000),
            now_ms, ticket);
        pending_close_.reset();
        return;
    }
    // Planned again now: the exits may have filled in part meanwhile.
    trading::Market market{session_.state(), venue(), settings_.limits, instrument(pending.sequence.symbol()),
                           nullptr, trading::system_now_ms};
    // The quantity comes from the position as it is now. If 100 were held and an exit filled 40
    // before its cancel took, the close is for 60; the original 100 would leave a short of 40. If
    // nothing is left to close, the planner's refusal is logged.
    auto plan = trading::replan_close(pending.sequence.symbol(), market);
    pending_close_.reset();
    if (!plan) {
        log(MessageKind::Error, fmt::format("{}: not sent: {}", summary, reason(plan.error().message)), now_ms, ticket);
        return;
    }
    plan->order.intent.command = fmt::format("hotkey {}", action_name(HotkeyAction::ClosePosition));
    send_close(std::move(*plan), summary, ticket);
}

namespace {

// Why an action handed to the operations thread must not go out after all:
// the connection it was made on ended (a new one may hold other orders and
// prices), or it waited past its deadline to go out.
std::optional<std::string> stale_send(const live::Connection& c, std::uint64_t generation, std::int64_t deadline_ms) {
    if (!c.handle) return "not connected";
    // Each connection has its own number, so a reconnect between the key press and the send is
    // noticed even though a handle is there again.
    if (c.generation != generation) return "the connection it was made on ended";
    // The deadline itself still counts as in time. It is set when the work is queued, so it covers
    // the wait behind other work and not the broker's answer.
    if (trading::system_now_ms() > deadline_ms) return "it could not go out before its deadline";
    return std::nullopt;
}

}  // namespace

// The common path of orders, closes, brackets and changes in place. It counts the send at once and
// finished() takes it off again, so under_way() sees it for the whole time. The connection number
// and the deadline are taken now, when the trader acted, and tested on the operations thread just
// before the send. The optional done callback runs before the result is logged.
void SessionController::run_send(PlannedSend planned, std::uint64_t ticket, std::function<void()> done) {
    ++in_flight_;
    session_.run([this, desk = desk_, planned = std::move(planned), ticket, done = std::move(done),
                  generation = session_.connections(), deadline = trading::system_now_ms() + settings_.send_wait.count(),
                  wait = settings_.send_wait](const live::Connection& c) -> live::Done {
        Outcome out;
        // A send that is too late is recorded in the audit trail as dropped with the fields it
        // would have had, so the trail shows the attempt as well as the sends.
        if (auto why = stale_send(c, generation, deadline)) {
            (void)desk->dropped(planned.venue, planned.command, planned.fields, *why);
            out = {MessageKind::Error, fmt::format("{}: not sent: {}", planned.what, *why), std::nullopt, 0, false};
        } else {
            out = planned.send(*desk, c.handle, wait);
        }
        // The connection the work really ran on, which finished() uses to tell whether the order
        // belongs to the screen's own client id.
        out.connection = c.generation;
        return [this, out, ticket, done] {
            if (done) done();
            finished(out, ticket);
        };
    });
}

void SessionController::send_order(trading::OrderPlan plan, std::string summary, std::uint64_t ticket) {
    // Remembered before the broker has answered, so a second press of the key while this send is
    // under way is already recognised as a repeat.
    recent_.remember(plan.venue, trading::signature(plan), trading::system_now_ms());
    // Everything the audit and the log need is copied out of the plan here, because the plan
    // itself is moved into the closure on the next line.
    PlannedSend planned{plan.venue, plan.intent.command, trading::audit_fields(plan), summary, {}};
    planned.send = [plan = std::move(plan), summary](trading::Desk& desk, const std::shared_ptr<BrokerHandle>& handle,
                                                     std::chrono::milliseconds wait) {
        return outcome(desk.send_order(handle, plan, wait), summary);
    };
    run_send(std::move(planned), ticket);
}

void SessionController::send_close(trading::ClosePlan plan, std::string summary, std::uint64_t ticket) {
    recent_.remember(plan.order.venue, trading::signature(plan.order), trading::system_now_ms());
    PlannedSend planned{plan.order.venue, plan.order.intent.command, trading::close_audit_fields(plan), summary, {}};
    planned.send = [plan = std::move(plan), summary](trading::Desk& desk, const std::shared_ptr<BrokerHandle>& handle,
                                                     std::chrono::milliseconds wait) {
        return outcome(desk.send_close(handle, plan, wait), summary);
    };
    run_send(std::move(planned), ticket);
}

void SessionController::send_bracket(trading::BracketPlan plan, std::string summary, std::uint64_t ticket) {
    recent_.remember(plan.entry.venue, trading::signature(plan.entry), trading::system_now_ms());
    PlannedSend planned{plan.entry.venue, plan.entry.intent.command, trading::bracket_audit_fields(plan), summary, {}};
    planned.send = [plan = std::move(plan), summary](trading::Desk& desk, const std::shared_ptr<BrokerHandle>& handle,
                                                     std::chrono::milliseconds wait) {
        // A broker that links the three orders itself gets them in one native bracket; otherwise
        // the entry is sent and the exits are handed to a holder. The two ways come back with
        // different extras, child ids for the first and holding for the second, which the code
        // below adds to the text.
        const auto sending = plan.native ? desk.send_bracket(handle, plan, wait) : desk.send_held_bracket(handle, plan, wait);
        Outcome out = outcome(sending, summary);
        const bool sent = sending && sending->result.kind == trading::SendResult::Kind::Sent;
        if (sent && sending->result.child_ids.size() == 2)
            out.text += fmt::format("; its stop-loss {} and take-profit {} work once it fills, one cancelling "
                                    "the other",
                                    sending->result.child_ids[0], sending->result.child_ids[1]);
        if (sent && sending->result.holding) {
            if (sending->result.holding->held) {
                out.text += fmt::format("; the agent holds its exits (bracket {}), placed for what fills",
                                        sending->intent_id);
            } else {
                // Working without its protection: the trader must see it as an error.
                out.kind = MessageKind::Error;
                out.text += fmt::format("; WITHOUT its stop-loss and take-profit: the agent did not take them ({})",
                                        sending->result.holding->not_held);
            }
        }
        return out;
    };
    run_send(std::move(planned), ticket);
}

// In place: one send; the broker's answer comes once it shows the new values.
void SessionController::send_modify(trading::ModifyPlan plan, std::uint64_t ticket) {
    const std::string id = plan.order.order_id.value_or("");
    // Blocks another change of the same order until the callback given to run_send() below removes
    // the id. That callback runs for a dropped or failed send too, so the order does not stay
    // blocked.
    changing_.insert(id);
    recent_.remember(plan.changed.venue, trading::signature(plan.changed), trading::system_now_ms());
    // The log line leads with the result: the pane may cut the rest.
    PlannedSend planned{plan.changed.venue, "modify", trading::modify_audit_fields(plan),
                        fmt::format("change of order {}", id), {}};
    planned.send = [plan = std::move(plan), id, what = planned.what](
                       trading::Desk& desk, const std::shared_ptr<BrokerHandle>& handle, std::chrono::milliseconds wait) {
        const auto sending = desk.send_modify(handle, plan, wait);
        Outcome out = outcome(sending, what);
        // Only a change that was accepted gets the new text with the old and new values; all other
        // results keep the wording of outcome().
        if (sending && sending->result.kind == trading::SendResult::Kind::Sent)
            out.text = fmt::format("order {} modified: {}", id, change_text(plan));
        return out;
    };
    run_send(std::move(planned), ticket, [this, id] { changing_.erase(id); });
}

// Cancel-then-new: the cancel goes out now; the stream's events decide what
// follows (advance_replaces).
void SessionController::start_replace(trading::ModifyPlan plan, std::uint64_t ticket) {
    const std::string id = plan.order.order_id.value_or("");
    // Copied before the plan is moved into the sequence; the cancel on the operations thread needs
    // the order itself.
    const Order order = plan.order;
    changing_.insert(id);
    const auto [it, fresh] = replacing_.insert_or_assign(
        id, Replacing{trading::ReplaceSequence(std::move(plan), settings_.close_wait.count()), ticket, std::nullopt,
                      false});
    (void)fresh;
    const nlohmann::ordered_json audit = it->second.sequence.cancel_audit();
    session_.run([this, desk = desk_, v = venue(), order, audit, id,
                  wait = settings_.send_wait](const live::Connection& c) -> live::Done {
        trading::Desk::Sending sending =
            std::unexpected(trading::Refusal{trading::Refusal::Kind::Refused, "not connected"});
        // The cancel's outcome is recorded later because the broker's acceptance does not settle
        // it: the order can still fill before the cancel takes. advance_replaces() writes it once
        // the stream shows which came first. There is no test for staleness, since a late cancel
        // adds no risk.
        if (c.handle) sending = desk->send_cancel(c.handle, v, order, audit, wait, trading::Desk::Record::Later);
        return [this, id, sending] { replace_cancel_answered(id, sending); };
    });
}

void SessionController::replace_cancel_answered(const std::string& order_id, const trading::Desk::Sending& sending) {
    const auto it = replacing_.find(order_id);
    if (it == replacing_.end()) return;
    Replacing& r = it->second;
    // The desk did not let the cancel go out, so the old order is untouched and the change simply
    // ends.
    if (!sending) {
        end_replace(order_id, MessageKind::Error,
                    fmt::format("change of order {}: not sent: {}", order_id, reason(sending.error().message)));
        return;
    }
    // From here on advance_replaces() follows this change; until the cancel has an answer it
    // passes over it. The new order is not placed here even after an acceptance, because only the
    // stream shows that the old order has ended.
    r.cancel = *sending;
    if (r.sequence.cancel_sent(sending->result.kind, trading::system_now_ms()) ==
        trading::ReplaceSequence::Step::Waiting)
        log(MessageKind::Info,
            fmt::format("cancel of order {} sent; the new order follows once it shows ended", order_id), now_ms_);
}

void SessionController::record_cancel(const trading::Desk::Sent& cancel, std::string outcome,
                                      nlohmann::ordered_json details) {
    // Goes through the session like a send, so the write happens in order with the other work on
    // the operations thread. It needs no connection, so it is done while the link is down as well.
    session_.run([desk = desk_, cancel, outcome = std::move(outcome),
                  details = std::move(details)](const live::Connection&) -> live::Done {
        (void)desk->record(cancel, outcome, details);
        return {};
    });
}

void SessionController::end_replace(const std::string& order_id, MessageKind kind, const std::string& text) {
    const auto it = replacing_.find(order_id);
    if (it == replacing_.end()) return;
    // Logged before the entry is erased, since the ticket is read from it. Clearing changing_ as
    // well makes the order free for another change.
    log(kind, text, now_ms_, it->second.ticket);
    replacing_.erase(it);
    changing_.erase(order_id);
}

// Each change as far as the stream tells: the rest placed once the old order
// shows ended, nothing after a fill, an unknown outcome or a refused cancel.
void SessionController::advance_replaces(std::int64_t) {
    using Step = trading::ReplaceSequence::Step;
    using Kind = trading::SendResult::Kind;
    for (auto it = replacing_.begin(); it != replacing_.end();) {
        // A copy, not a reference: end_replace() erases the entry the key belongs to and uses the
        // id after that.
        const std::string id = it->first;
        Replacing& r = it->second;
        ++it;  // end_replace erases this one
        // Two states have nothing to decide: the cancel has no answer yet, or the new order is
        // already handed over and its own answer will end the change.
        if (!r.cancel || r.placing) continue;
        const Step step = r.sequence.advance(session_.state(), trading::system_now_ms());
        const trading::SendResult& sent = r.cancel->result;
        nlohmann::ordered_json details;
        details["filled_quantity"] = r.sequence.filled();
        switch (step) {
        case Step::Cancel:
        case Step::Waiting: continue;
        case Step::Filled:
            // An order that filled means the cancel did not do its work, so it is recorded as
            // failed. This is written only when the broker had accepted the cancel, which is the
            // case whose outcome was left open.
            if (sent.kind == Kind::Sent) record_cancel(*r.cancel, "failed", details);
            end_replace(id, MessageKind::Error,
                        fmt::format("order {} filled ({} shares) before its cancel took; nothing new was placed", id,
                                    shares(r.sequence.filled())));
            continue;
        case Step::Unknown:
            if (sent.kind == Kind::Sent) record_cancel(*r.cancel, "unknown", nlohmann::ordered_json::object());
            end_replace(id, MessageKind::Error,
                        fmt::format("the cancel of order {} has an UNKNOWN outcome ({}); nothing new was placed: "
                                    "check the orders pane",
                                    id, sent.kind == Kind::Sent ? "the order never showed ended" : sent.text));
            continue;
        // The broker did not take the cancel or it was not sent, so the old order keeps working
        // with its old values and the trader is told so. Nothing is placed, as two orders would
        // then be working for one intent.
        case Step::Refused:
            end_replace(id, MessageKind::Error,
                        fmt::format("order {} not changed: its cancel {} ({}); it works on as it was", id,
                                    sent.kind == Kind::Failed ? "was not sent" : "was refused", sent.text));
            continue;
        case Step::Place: break;
        }
        // A change stopped by a flatten is still followed until its old order has ended, so the
        // cancel gets its record, but a new order would work against the flatten.
        if (r.stopped) {
            details["replaced_by"] = nullptr;
            details["not_replaced"] = "stopped by flatten";
            record_cancel(*r.cancel, "cancelled", details);
            end_replace(id, MessageKind::Info,
                        fmt::format("order {} cancelled (filled {}); no new order: a flatten stopped the change", id,
                                    shares(r.sequence.filled())));
            continue;
        }
        // What is left, planned on the account as it is now.
        auto next = r.sequence.replacement(market_for(r.sequence.plan().changed.intent.symbol, &recent_));
        // The old order is gone by now and cannot be brought back, so the message says both: what
        // was cancelled and that nothing took its place.
        if (!next) {
            details["not_replaced"] = next.error().message;
            record_cancel(*r.cancel, "cancelled", details);
            end_replace(id, MessageKind::Error,
                        fmt::format("order {} cancelled (filled {}), but the new order was refused: {}; nothing new "
                                    "was placed",
                                    id, shares(r.sequence.filled()), reason(next.error().message)));
            continue;
        }
        // Set before the hand-over, so the polls that run until the answer arrives do not place
        // the new order a second time.
        r.placing = true;
        ++in_flight_;
        recent_.remember(next->venue, trading::signature(*next), trading::system_now_ms());
        // The closure gets copies of the cancel and of the audit fields, because r lives in the
        // map and the closure runs on another thread.
        session_.run([this, desk = desk_, plan = std::move(*next), cancel = *r.cancel,
                      extra = r.sequence.replacement_audit(r.cancel->intent_id), filled = r.sequence.filled(), id,
                      generation = session_.connections(),
                      deadline = trading::system_now_ms() + settings_.send_wait.count(),
                      wait = settings_.send_wait](const live::Connection& c) -> live::Done {
            Outcome out;
            nlohmann::ordered_json done;
            done["filled_quantity"] = filled;
            const std::string what =
                fmt::format("order {} cancelled; the new order of {} at {}", id, plan.intent.quantity,
                            price_text(plan.intent.limit_price ? plan.intent.limit_price : plan.intent.stop_price));
            if (auto why = stale_send(c, generation, deadline)) {
                auto fields = trading::audit_fields(plan);
                // The link to the cancel is added to the dropped order's fields by hand; on the
                // normal path the desk gets the same fields as extra.
                for (const auto& [k, v] : extra.items()) fields[k] = v;
                (void)desk->dropped(plan.venue, plan.intent.command, fields, *why);
                done["replaced_by"] = nullptr;
                out = {MessageKind::Error, fmt::format("{}: not sent: {}", what, *why), std::nullopt, 0, false};
            } else {
                const auto sending = desk->send_order(c.handle, plan, wait, trading::Desk::Record::Now, extra);
                // Ties the cancel's record to the intent id of the order that took its place, so
                // the two can be read as one change. It is null when the desk refused the new
                // order.
                done["replaced_by"] =
                    sending ? nlohmann::ordered_json(sending->intent_id) : nlohmann::ordered_json(nullptr);
                out = outcome(sending, what);
            }
            (void)desk->record(cancel, "cancelled", done);
            out.connection = c.generation;
            return [this, out, id] {
                const auto found = replacing_.find(id);
                // The ticket is read before the entry is erased. If the entry is already gone, the
                // line is logged without a ticket.
                const std::uint64_t ticket = found != replacing_.end() ? found->second.ticket : 0;
                replacing_.erase(id);
                changing_.erase(id);
                finished(out, ticket);
            };
        });
    }
}

// ---- flatten ------------------------------------------------------------------------

void SessionController::start_flatten(trading::FlattenPlan plan, std::string summary, std::uint64_t ticket) {
    // Copied before the plan is moved into the sequence. The position of an order in this list is
    // the index its answer is reported under.
    const std::vector<Order> cancels = plan.cancels;
    flattening_.emplace(Flattening{trading::FlattenSequence(std::move(plan), settings_.close_wait.count()),
                                   std::move(summary), ticket, cancels.size()});
    log(MessageKind::Info, fmt::format("{}: started", flattening_->summary), now_ms_);
    // What was under way places nothing more: a change whose new order is not
    // yet handed out ends with its old order (its cancel's outcome written
    // once the stream tells it), and a whole close waiting for its exits is
    // the flatten's to do.
    for (auto& [id, r] : replacing_) {
        if (r.placing || r.stopped) continue;
        r.stopped = true;
        log(MessageKind::Info, fmt::format("change of order {} stopped by the flatten: nothing new is placed", id),
            now_ms_);
    }
    if (pending_close_) {
        log(MessageKind::Info, fmt::format("{}: not sent: the flatten closes the position", pending_close_->summary),
            now_ms_, pending_close_->ticket);
        pending_close_.reset();
    }
    // With nothing to cancel no answer would ever arrive to start the second half, so the step
    // that flatten_cancel_answered() takes after its last answer is taken here.
    if (cancels.empty()) {
        flattening_->sequence.cancels_done(trading::system_now_ms());
        flattening_->waiting = true;
        return;
    }
    nlohmann::ordered_json why;
    why["reason"] = "flatten";
    for (std::size_t i = 0; i < cancels.size(); ++i) {
        ++in_flight_;
        session_.run([this, desk = desk_, v = venue(), order = cancels[i], why, i,
                      wait = settings_.send_wait](const live::Connection& c) -> live::Done {
            std::optional<trading::Desk::Sending> sending;
            if (c.handle) sending = desk->send_cancel(c.handle, v, order, why, wait);
            return [this, i, sending] {
                --in_flight_;
                // No value means there was no connection, which counts as a failed cancel: the
                // flatten goes on and the sequence judges by the state whether that order can
                // still fill. A refusal by the desk is different and stops the flatten.
                if (sending) {
                    flatten_cancel_answered(i, *sending);
                } else {
                    trading::SendResult none;
                    none.kind = trading::SendResult::Kind::Failed;
                    none.text = "not connected";
                    flatten_cancel_answered(i, trading::Desk::Sent{"", {}, none});
                }
            };
        });
    }
}

void SessionController::flatten_cancel_answered(std::size_t index, const trading::Desk::Sending& sending) {
    if (!flattening_) return;
    Flattening& f = *flattening_;
    if (sending) {
        f.sequence.cancel_sent(index, sending->result.kind, sending->result.text);
    } else {
        // The desk would not send it (the audit trail cannot take it): no close may follow.
        f.stopped = true;
        f.sequence.cancel_sent(index, trading::SendResult::Kind::Failed, reason(sending.error().message));
    }
    // The answers are counted, not their order: with three cancels the first two return here and
    // the third brings the count to 0. Only then does the wait for the orders to end begin, so
    // slow answers do not use up its time.
    if (--f.cancels_left > 0) return;
    f.sequence.cancels_done(trading::system_now_ms());
    if (f.stopped) {
        // Stopped by the desk: the remaining steps are marked as given up so that the report lists
        // them, and no close is sent.
        f.sequence.gave_up();
        end_flatten();
        return;
    }
    f.waiting = true;
}

// Once none of the cancelled orders can fill, every position of that moment
// is closed; orders that may still fill at the deadline stop it, nothing closed.
void SessionController::advance_flatten(std::int64_t) {
    // waiting is set when all the cancels are answered and closing when the closes are handed
    // over, so the part below does its work once, however often poll() comes by.
    if (!flattening_ || !flattening_->waiting || flattening_->closing) return;
    Flattening& f = *flattening_;
    using Step = trading::FlattenSequence::Step;
    using Result = trading::FlattenSequence::Outcome;
    const Step step = f.sequence.advance(session_.state(), trading::system_now_ms());
    if (step == Step::Waiting) return;
    if (step == Step::GaveUp) {
        f.sequence.gave_up();
        end_flatten();
        return;
    }
    f.closing = true;
    for (auto& [symbol, close] : f.sequence.closes(market_for("", &recent_))) {
        // A close that cannot be planned is entered as not done and the others still go out; one
        // position must not hold back the rest.
        if (!close) {
            f.sequence.close_result(symbol, Result::NotDone, reason(close.error().message));
            continue;
        }
        ++f.closes_left;
        ++in_flight_;
        recent_.remember(close->order.venue, trading::signature(close->order), trading::system_now_ms());
        session_.run([this, desk = desk_, plan = std::move(*close), symbol = symbol,
                      generation = session_.connections(),
                      deadline = trading::system_now_ms() + settings_.send_wait.count(),
                      wait = settings_.send_wait](const live::Connection& c) -> live::Done {
            // Starts as not done, which is what a stale, refused, rejected or failed close
            // remains; only an acceptance or an unknown outcome changes it.
            Result result = Result::NotDone;
            std::string detail;
            if (auto why = stale_send(c, generation, deadline)) {
                (void)desk->dropped(plan.order.venue, plan.order.intent.command, trading::close_audit_fields(plan),
                                    *why);
                detail = "not sent: " + *why;
            } else if (const auto sending = desk->send_close(c.handle, plan, wait); !sending) {
                detail = "not sent: " + reason(sending.error().message);
            } else {
                const trading::SendResult& r = sending->result;
                switch (r.kind) {
                case trading::SendResult::Kind::Sent:
                    result = Result::Done;
                    detail = r.order_id ? fmt::format("sent and accepted, order {}", *r.order_id)
                                        : std::string("sent and accepted");
                    break;
                case trading::SendResult::Kind::Unknown:
                    result = Result::Unknown;
                    detail = fmt::format("sent; its outcome is unknown ({})", r.text);
                    break;
                case trading::SendResult::Kind::Rejected: detail = "rejected: " + r.text; break;
                case trading::SendResult::Kind::Failed: detail = "not sent: " + r.text; break;
                }
            }
            return [this, symbol, result, detail] {
                --in_flight_;
                if (!flattening_) return;
                flattening_->sequence.close_result(symbol, result, detail);
                // The last close to be answered ends the flatten and writes the report, in
                // whatever order the answers come.
                if (--flattening_->closes_left == 0) end_flatten();
            };
        });
    }
    // Reached with 0 when there was no position left or no close could be planned. No answer will
    // come then, so the report is written now.
    if (f.closes_left == 0) end_flatten();
}

// The report: a line for each step, what was done and what was not.
void SessionController::end_flatten() {
    using Result = trading::FlattenSequence::Outcome;
    // Moved out and reset first, so the flatten is over by the time its report is logged and new
    // tickets are accepted again.
    const Flattening f = std::move(*flattening_);
    flattening_.reset();
    std::size_t done = 0, not_done = 0, unknown = 0;
    for (const auto& line : f.sequence.report()) {
        const char* word = line.outcome == Result::Done ? "done" : line.outcome == Result::Unknown ? "UNKNOWN" : "not done";
        (line.outcome == Result::Done ? done : line.outcome == Result::Unknown ? unknown : not_done) += 1;
        log(line.outcome == Result::Done ? MessageKind::Ack : MessageKind::Error,
            fmt::format("flatten: {} {}: {}", word, line.what, line.detail), now_ms_);
    }
    // The only line of the report that carries the ticket, so the ticket gets one answer. A single
    // step that is unknown or not done makes it an error: 3 done and 1 not done is not a clean
    // finish.
    log(unknown || not_done ? MessageKind::Error : MessageKind::Info,
        fmt::format("flatten finished: {} done, {} not done, {} unknown{}", done, not_done, unknown,
                    unknown ? "; check the orders and positions before sending anything again" : ""),
        now_ms_, f.ticket);
}

void SessionController::finished(const Outcome& out, std::uint64_t ticket) {
    --in_flight_;
    // take_in_connection() uses this to find out, after a reconnect, which rejected orders came
    // from this screen.
    if (out.order_id) own_orders_.insert(*out.order_id);
    // Judged by the connection the send went out on, not by the present one, as the screen may
    // have moved to the agent before the answer came. reason_to_stay() works from these two notes.
    if (own_connections_.contains(out.connection)) {
        if (out.order_id) placed_on_own_.insert(*out.order_id);
        unknown_on_own_ = unknown_on_own_ || out.unknown;
    }
    log(out.kind, out.text, now_ms_, ticket);
}

void SessionController::send_cancel(const Order& order, std::string why, std::uint64_t ticket) {
    const trading::Venue v = venue();
    // Built now, while the order is at hand; the closure needs only the finished text. An order
    // without an id is named by the id its cancel would use.
    const std::string what = fmt::format("cancel of order {} ({} {})", order.order_id.value_or(trading::cancel_id(v.caps, order)),
                                         ascii::upper(order.side.value_or("?")), order.instrument.value_or("?"));
    if (!desk_) {
        log(MessageKind::Error, what + ": not sent: the audit trail has no place", now_ms_, ticket);
        return;
    }
    // A cancel takes no risk: it may go out on any connection, late or not.
    ++in_flight_;
    session_.run([this, desk = desk_, v, order, what, why = std::move(why), ticket,
                  wait = settings_.send_wait](const live::Connection& c) -> live::Done {
        Reported r{MessageKind::Error, what + ": not sent: not connected"};
        // Does not go through run_send(), which would drop a send from an earlier connection or
        // past its deadline. Only a missing connection stops a cancel.
        if (c.handle) {
            nlohmann::ordered_json extra;
            extra["reason"] = why;
            r = report(desk->send_cancel(c.handle, v, order, extra, wait), what);
        }
        return [this, r, ticket] {
            --in_flight_;
            log(r.kind, r.text, now_ms_, ticket);
        };
    });
}

void SessionController::cancel_order(const std::string& order_id) {
    for (const auto& o : session_.state().orders) {
        if (o.order_id.value_or(o.order_code.value_or("")) != order_id) continue;
        // The pane may still show an order that has ended since it was drawn, so its state is
        // checked at the key press. A running flatten is not checked, so a single order can be
        // cancelled beside it.
        if (!trading::is_working(o)) {
            log(MessageKind::Error, fmt::format("order {} is no longer working", order_id), now_ms_);
            return;
        }
        send_cancel(o, "cancel key");
        return;
    }
    log(MessageKind::Error, fmt::format("order {} is not in this account", order_id), now_ms_);
}

// ---- locates ------------------------------------------------------------------------

// A sell hotkey on a flat or short position is a short: one the borrow check
// stops for want of located shares is remembered, so the locate prompt
// offers what it lacks. What it lacks is the borrow check's own count
// (borrow_shortfall): located shares the short position and the working
// shorts already use cover nothing more.
void SessionController::note_locate_need(const HotkeyRequest& request) {
    const bool sell = request.action == HotkeyAction::LimitSell || request.action == HotkeyAction::MarketSell;
    const AppState& state = session_.state();
    // The range test is written as a negation so that a quantity that is not a number fails it
    // too. The upper limit keeps the conversion to a 64-bit integer below in range. A sale from a
    // long position ends here, as it needs no located shares.
    if (!sell || !request.quantity || !(*request.quantity >= 1 && *request.quantity < 1e12) ||
        trading::position_of(state, request.symbol) > 0)
        return;
    const trading::Market market{state, venue(), settings_.limits, instrument(request.symbol), nullptr,
                                 trading::system_now_ms};
    // Rounded up, since a part of a share still needs a whole one located: 100.5 counts as 101.
    const auto shares = static_cast<std::int64_t>(std::ceil(*request.quantity));
    // What is stored is the size of the sale, not what it lacks. locate_need() works the shortfall
    // out afresh: a short of 300 with 200 free located shares lacks 100, and after another 100 are
    // accepted it lacks none. A sale that is covered removes the entry.
    if (trading::borrow_shortfall(request.symbol, shares, market) > 0) uncovered_short_[request.symbol] = shares;
    else uncovered_short_.erase(request.symbol);
    dirty_ = true;
}

// What the last uncovered short of the symbol still lacks (locates accepted
// since then count), else the part of the short position and the working
// shorts no locate covers.
std::optional<std::int64_t> SessionController::locate_need(const std::string& symbol) const {
    const AppState& state = session_.state();
    const trading::Market market{state, venue(), settings_.limits, instrument(symbol), nullptr,
                                 trading::system_now_ms};
    // When the remembered sale is covered by now, the search goes on to the shares already in use
    // instead of ending with no need.
    if (const auto it = uncovered_short_.find(symbol); it != uncovered_short_.end())
        if (const auto need = trading::borrow_shortfall(symbol, it->second, market); need > 0) return need;
    if (const auto need = trading::uncovered_in_use(symbol, market); need > 0) return need;
    return std::nullopt;
}

void SessionController::request_locate(const std::string& symbol, std::int64_t quantity) {
    const auto& destinations = session_.state().short_locate_destinations;
    if (destinations.empty()) {
        log(MessageKind::Error, fmt::format("no locate destination for {}", symbol), now_ms_);
        return;
    }
    // The first destination the broker lists is used; the log line names it, so the trader sees
    // where the request went.
    const std::string destination = destinations.front();
    session_.run([this, symbol, quantity, destination](const live::Connection& c) -> live::Done {
        if (!c.handle)
            return [this, symbol] {
                log(MessageKind::Error, fmt::format("locate request for {} not sent: not connected", symbol), now_ms_);
            };
        // This only asks for a quote, so it goes straight to the handle. Accepting the quote goes
        // through the desk in answer_locate(). The quote itself arrives later on the stream and is
        // logged by on_event().
        auto r = c.handle->request_short_locate(symbol, quantity, destination);
        Reported out = r ? Reported{MessageKind::Ack, fmt::format("locate requested: {} {} via {}; waiting for the "
                                                                  "quote",
                                                                  quantity, symbol, destination)}
                         : Reported{MessageKind::Error, fmt::format("locate request for {} failed: {}", symbol,
                                                                    r.error().display())};
        return [this, out] { log(out.kind, out.text, now_ms_); };
    });
}

void SessionController::answer_locate(const std::string& locate_id, bool accept) {
    // Taken at the key press, so the audit entry names the account that was on the screen then.
    const trading::Venue v = venue();
    const char* verb = accept ? "accept" : "decline";
    const std::string what = fmt::format("{} of locate {}", verb, locate_id);
    if (!desk_) {
        log(MessageKind::Error, what + ": not sent: the audit trail has no place", now_ms_);
        return;
    }
    session_.run([this, desk = desk_, v, locate_id, accept, what,
                  wait = settings_.send_wait](const live::Connection& c) -> live::Done {
        Reported r{MessageKind::Error, what + ": not sent: not connected"};
        if (c.handle) {
            nlohmann::ordered_json fields;
            fields["locate_id"] = locate_id;
            r = report(desk->answer_locate(c.handle, v, locate_id, accept, fields, wait), what);
        }
        return [this, r] { log(r.kind, r.text, now_ms_); };
    });
}

void SessionController::acknowledge(std::uint64_t message_id) {
    for (auto& m : messages_)
        if (m.id == message_id) m.acknowledged = true;
    dirty_ = true;
}

void SessionController::not_acted(MessageKind kind, const std::string& why) { log(kind, why, now_ms_); }

void SessionController::armed_changed(bool armed) {
    log(MessageKind::Info, armed ? "armed: hotkeys send at once" : "unarmed: hotkeys build a ticket", now_ms_);
}

}  // namespace quorvane::tui
