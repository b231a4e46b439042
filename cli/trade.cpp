/*
 * Carries out the trading, quote and locate-answer commands, from checked arguments to an exit
 * status. An order, close, cancel, change or flatten opens a Run, which starts the event stream,
 * brings the session state up to date and sets up the desk and its audit trail. The command then
 * plans against a Market, shows a preview on stderr, stops there on a dry run, asks for
 * confirmation, sends through the desk and reads the stream until the outcome is known or the wait
 * ends. An unknown outcome has its own exit status and is not retried. Quote and locate-answer do
 * without Run.
 */
#include "trade.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <map>

#include <fmt/format.h>

#include "quorvane/ascii.h"
#include "lookup.h"
#include "quorvane/format.h"
#include "quorvane/live.h"
#include "quorvane/utf8.h"
#include "wait_loop.h"

namespace quorvane::cli {
namespace {

using trading::AckMatcher;
using trading::OrderView;
using trading::Refusal;
using trading::SendResult;
using Clock = std::chrono::steady_clock;

// How long run_quote waits for the first quotes. Its "no quote within 5 s" line spells the number
// out, so the two have to change together.
constexpr auto kQuoteWindow = std::chrono::seconds(5);
// The most events a watch takes in before it prints what they changed.
constexpr int kWatchBatch = 1024;
// How long a cancel the broker confirmed waits for the stream's record of it.
constexpr auto kConfirmedCancelRecord = std::chrono::seconds(1);
// How long an order waits for the symbol's quote before its checks run
// (bounded by --wait too): the price guard and the value estimate use it.
constexpr auto kReferenceQuoteWait = std::chrono::seconds(2);

std::string price_text(const std::optional<double>& v) { return v ? fmtx::display_f64(*v) : std::string("--"); }

// Wrong usage exits with 2, any other refusal with 1.
int refusal_status(const Refusal& r) { return r.kind == Refusal::Kind::Usage ? 2 : 1; }

constexpr std::string_view kNobodyToConfirm =
    "Not sent: standard input is not a terminal, so nobody can confirm. Pass --yes to send without asking.\n";

// The intent goes along so that command_line_text can word the refusal for the command the user
// typed.
int refuse_plan(const Output& out, const Refusal& r, const trading::OrderIntent& intent) {
    return out.fail(ErrorKind::Usage, fmt::format("Refused: {}\n", trading::command_line_text(r, intent)),
                    refusal_status(r));
}

// Copies the arguments into the form the planner takes. The stop-loss and take-profit of a bracket
// are not part of it; run_order hands those to run_bracket separately. The command name is derived
// from the action and later becomes the "command" of the JSON document.
trading::OrderIntent intent_of(const OrderArgs& args, const TradeOptions& options) {
    trading::OrderIntent intent;
    intent.action = args.action;
    intent.symbol = args.symbol;
    intent.quantity = args.quantity;
    intent.limit_price = args.limit_price;
    intent.stop_price = args.stop_price;
    intent.trail = args.trail;
    intent.time_in_force = args.time_in_force;
    intent.force = options.force;
    intent.command = args.action == trading::Action::Buy ? "buy" : args.action == trading::Action::Sell ? "sell" : "short";
    return intent;
}

std::string now_iso_ms() { return epoch_ms_to_iso_ms(trading::system_now_ms()); }

// One trading command's session: the stream started, its events applied to
// the state so positions, orders, locates and quotes are current, and the
// desk every action goes out through.
class Run {
public:
    // Options and output are kept as references, so both have to outlive the Run; the commands
    // below keep it as a local beside them.
    Run(BrokerSession& session, const TradeOptions& options, const Output& out)
        : session_(session), options_(options), out_(out), console_(out.console()) {}

    // Starts the stream and takes in what is queued. False: reported, exit 1.
    bool open() {
        // The order of these steps matters: the queued events are applied first because venue_of
        // reads the state they fill. start_stream gets the console for its own reporting, so
        // nothing more is printed when it returns none.
        stream_ = start_stream(session_, console_);
        if (!stream_) return false;
        drain(stream_->events, [this](BrokerEvent& e) { session_.state.apply(std::move(e)); });
        venue_ = trading::venue_of(*session_.handle, session_.state);
        // Without a place for the audit trail the command ends here, before anything can be sent.
        // This holds for a dry run too, since open() comes before the dry-run test in each
        // command.
        auto path = trading::audit_path(options_.audit_path);
        if (!path) {
            out_.fail(ErrorKind::Config,
                      fmt::format("Cannot locate the audit trail: {}. Nothing was sent.\n", path.error().display()));
            return false;
        }
        // desk() and market() dereference this optional unchecked, so they may be called only
        // after open() has returned true.
        desk_.emplace(std::make_shared<trading::AuditTrail>(*path));
        return true;
    }

    AppState& state() { return session_.state; }
    BrokerHandle& handle() { return *session_.handle; }
    std::shared_ptr<BrokerHandle> shared_handle() { return session_.handle; }
    const trading::Venue& venue() const { return venue_; }
    trading::Desk& desk() { return *desk_; }
    Console& console() { return console_; }
    const Output& out() const { return out_; }
    const TradeOptions& options() const { return options_; }

    // Reads events until `done` says so or `deadline` passes, applying each
    // to the state after `done` has seen it. False when the stream closed.
    bool pump(Clock::time_point deadline, const std::function<bool(const BrokerEvent&)>& done) {
        // The deadline is looked at on every turn, so a busy stream cannot stretch the wait, and a
        // deadline already past returns without reading. True means either finished or timed out;
        // a caller that needs to know which keeps its own variable in `done`, as the cancel does
        // with `seen`. Idle events are dropped before `done` sees them.
        for (;;) {
            const auto now = Clock::now();
            if (now >= deadline) return true;
            auto r = stream_->events.recv_timeout(deadline - now);
            if (r.status == RecvStatus::Timeout) return true;
            if (r.status == RecvStatus::Disconnected) return false;
            if (std::holds_alternative<ev::Idle>(*r.value)) continue;
            // `done` runs before apply because apply takes the event by move. Inside `done` the
            // state is therefore still the one before this event.
            const bool finished = done(*r.value);
            session_.state.apply(std::move(*r.value));
            if (finished) return true;
        }
    }

    // Subscribes the symbol's quotes and waits briefly for one.
    void fetch_quote(const std::string& symbol) {
        // A price already in the state makes the subscription and the wait unnecessary.
        if (trading::reference_price(state(), symbol)) return;
        (void)handle().subscribe_quotes({symbol});
        // The shorter limit wins: with a wait of 10 s this is 2 s, with a wait of 500 ms it is 500
        // ms. The subscription's result is ignored and running out of time is no error; the
        // planner then works with whatever the state holds.
        const auto wait = std::min<Clock::duration>(kReferenceQuoteWait, options_.wait);
        pump(Clock::now() + wait, [&](const BrokerEvent& e) {
            const auto* p = std::get_if<ev::PriceUpdate>(&e);
            // An update without bid, ask or last, such as one carrying only the previous close,
            // does not end the wait.
            return p && p->quote.symbol == symbol && (p->quote.bid || p->quote.ask || p->quote.last);
        });
    }

    // A snapshot of what the planner checks against. The instrument starts as none and is filled
    // in by commands that need it. The audit trail is passed as a pointer for the repeat guard,
    // which callers switch off by setting `recent` to null; it points into this Run's desk and
    // must not outlive it.
    trading::Market market(const TradingConfig& limits) {
        trading::Market m{state(), venue_, limits, std::nullopt, &desk_->audit(), trading::system_now_ms};
        return m;
    }

    // The preview was shown; asks unless --yes. 0: go ahead; else the exit status.
    int confirm() {
        // The callback has three answers: none when nobody can be asked, false for no, true for
        // yes. The first two both end the command with status 1 and their own text.
        if (options_.yes) return 0;
        const auto answer = options_.confirm(console_);
        if (!answer) return out_.fail(ErrorKind::Usage, kNobodyToConfirm);
        if (!*answer) {
            return out_.fail(ErrorKind::Usage, "Not sent.\n");
        }
        return 0;
    }

    // Reports the desk's refusal to send (the audit trail cannot take the
    // intent, or the same order went out meanwhile); returns the exit status.
    // `sent`: what this command already sent, as the report says it.
    int refused(const Refusal& r, const trading::OrderIntent& intent, const std::string& sent = "Nothing was sent.") {
        // An audit trail that cannot take the intent is a configuration error with status 1. Other
        // refusals are worded for the command line and take the status of their kind. `sent`
        // matters when a command has several steps: by default it says nothing went out, which
        // would be untrue after an earlier cancel.
        if (r.code == Refusal::Code::AuditTrail)
            return out_.fail(ErrorKind::Config, fmt::format("{}. {}\n", r.message, sent));
        return out_.fail(ErrorKind::Usage, fmt::format("Refused: {}\n", trading::command_line_text(r, intent)),
                         refusal_status(r));
    }

    // By the time this runs the request has already gone out, so a failed write is only warned
    // about and does not change the exit status.
    void outcome(const trading::Desk::Sent& sent, const std::string& what, const nlohmann::ordered_json& details) {
        if (auto r = desk_->record(sent, what, details); !r)
            console_.err(fmt::format("Warning: cannot write the outcome to the audit trail {}: {}\n",
                                     desk_->audit().path(), r.error().display()));
    }

private:
    BrokerSession& session_;
    const TradeOptions& options_;
    const Output& out_;
    Console& console_;
    // Empty until open() fills it; pump() dereferences it without a test.
    std::optional<EventStream> stream_;
    trading::Venue venue_;
    std::optional<trading::Desk> desk_;
};

// `wait`: how long the acknowledgement was followed, when that is what ran
// out; a send that ended otherwise (a time-out, a gateway error, a cut
// connection) says so in `detail`.
std::string unknown_text(const std::string& what, std::optional<std::chrono::milliseconds> wait,
                         const std::string& detail) {
    // A wait of 2500 ms reads " within 2.5 s". With no wait the phrase disappears, because the
    // detail then says what cut the send short.
    const std::string within =
        wait ? fmt::format(" within {} s", fmtx::display_f64(static_cast<double>(wait->count()) / 1000)) : "";
    return fmt::format(
        "The {} was sent, but no acknowledgement arrived{} ({}): its outcome is UNKNOWN. It was not "
        "retried. Check with 'quorvane-cli orders --long' (and 'positions') before sending anything again.\n",
        what, within, detail);
}

nlohmann::ordered_json order_details(const Order& o) {
    // The snake_case form written to the audit trail. A value the broker did not give is stored as
    // null rather than left out, so the keys are the same for each order; outcome_json is the
    // camelCase counterpart for the document.
    nlohmann::ordered_json d;
    d["order_id"] = o.order_id ? nlohmann::ordered_json(*o.order_id) : nullptr;
    d["order_chain_id"] = o.order_chain_id ? nlohmann::ordered_json(*o.order_chain_id) : nullptr;
    d["status"] = o.status ? nlohmann::ordered_json(*o.status) : nullptr;
    d["filled_quantity"] = o.filled_quantity ? nlohmann::ordered_json(*o.filled_quantity) : nullptr;
    d["average_price"] = o.average_price ? nlohmann::ordered_json(*o.average_price) : nullptr;
    return d;
}

// What the outcome line of a bracket's entry adds: its linked exits' ids, or
// whether the holder took its exits.
void add_bracket_details(nlohmann::ordered_json& d, const SendResult& sent) {
    // Adds nothing for an ordinary order, which has neither child ids nor a holding, so follow can
    // call it in each of its branches.
    if (!sent.child_ids.empty()) d["child_ids"] = sent.child_ids;
    if (sent.holding) {
        d["held"] = sent.holding->held;
        if (!sent.holding->held) d["not_held"] = sent.holding->not_held;
    }
}

// An order's outcome as the JSON document carries it: "filled" once the whole
// quantity is filled, else "acknowledged" (a partial fill shows in filledQuantity).
json::Value outcome_json(const Order& o) {
    json::Value v;
    // The test for a quantity above zero keeps an order of 0 shares with 0 filled from counting as
    // filled. For 100 shares, 40 filled gives "acknowledged" and 100 filled gives "filled".
    const bool filled = o.quantity && o.filled_quantity && *o.quantity > 0 && *o.filled_quantity >= *o.quantity;
    v["result"] = filled ? "filled" : "acknowledged";
    v["orderId"] = json::text(o.order_id);
    v["orderChainId"] = json::text(o.order_chain_id);
    v["status"] = json::text(o.status);
    v["filledQuantity"] = json::number(o.filled_quantity);
    v["averagePrice"] = json::number(o.average_price);
    return v;
}

// The id is null when the broker turned the request down at once, before the stream showed an
// order.
json::Value rejected_json(const std::optional<std::string>& order_id, const std::string& reason) {
    json::Value v;
    v["result"] = "rejected";
    v["orderId"] = json::text(order_id);
    v["reason"] = reason;
    return v;
}

// The audit trail's order fields (snake_case) under the document's camelCase
// keys, nested objects too.
json::Value camel_keys(const nlohmann::ordered_json& fields) {
    // The key "time_in_force" becomes "timeInForce". Nested objects are converted by recursion,
    // while arrays are copied as they are, so keys of objects inside an array keep their form.
    json::Value v = json::Value::object();
    for (const auto& [key, value] : fields.items()) {
        std::string name;
        bool upper = false;
        // An underscore is dropped and raises a flag that upper-cases the next character and is
        // then cleared. The arithmetic expects a lowercase ASCII letter after each underscore.
        for (const char c : key) {
            if (c == '_') upper = true;
            else name += upper ? static_cast<char>(c - 'a' + 'A') : c, upper = false;
        }
        v[name] = value.is_object() ? camel_keys(value) : json::Value(value);
    }
    return v;
}

// Gives for example "filled 40 of 100 at 189.5". The average price is left out while nothing is
// filled, and a missing quantity reads as 0.
std::string fill_text(const Order& o) {
    const double filled = o.filled_quantity.value_or(0);
    std::string out = fmt::format("filled {} of {}", fmtx::display_f64(filled),
                                  fmtx::display_f64(o.quantity.value_or(0)));
    if (filled > 0 && o.average_price) out += " at " + fmtx::display_f64(*o.average_price);
    return out;
}

// After a successful send: follows the stream until the order is final or
// the wait ends, printing the acknowledgement and the fills.
// `result`: the outcome for the JSON document.
int follow(Run& desk, AckMatcher& matcher, const trading::Desk::Sent& sending, Clock::time_point deadline,
           const std::string& what, json::Value& result) {
    Console& console = desk.console();
    const Output& out = desk.out();
    const SendResult& sent = sending.result;
    // Has to happen before the first event is read, so the matcher can recognise the order by the
    // id the broker returned.
    if (sent.order_id) matcher.expect_id(*sent.order_id);
    std::optional<OrderView> last;
    // A value no fill can have, so the first fill above zero counts as a change.
    double shown_fill = -1;
    std::optional<std::string> shown_status;
    bool rejected = false;
    // Set at the first rejection without a reason, and from then on a second limit beside
    // `deadline`. It is looked at as events come in, and `deadline` still bounds the whole wait.
    std::optional<Clock::time_point> reason_deadline;
    std::string ended;  // why the stream ended, when it said
    // The callback keeps what it learns in the locals above, since pump only tells whether the
    // stream stayed open. Returning true ends the following.
    const bool open = desk.pump(deadline, [&](const BrokerEvent& e) {
        if (const auto* end = std::get_if<ev::Disconnected>(&e)) ended = end->reason;
        auto view = matcher.observe(e);
        // Events that say nothing new about this order end the following only when a rejection has
        // waited its second for a reason.
        if (!view) return reason_deadline && Clock::now() >= *reason_deadline;
        last = view;
        const Order& o = view->order;
        const std::string id = o.order_id.value_or("?");
        if (view->rejected) {
            rejected = true;
            if (!view->reason.empty()) return true;
            // The reason may follow in its own notice; wait a moment for it.
            if (!reason_deadline) reason_deadline = Clock::now() + std::chrono::seconds(1);
            return Clock::now() >= *reason_deadline;
        }
        // Each change once, in the order it happened: the acknowledgement
        // first, then within one update the fill before the status it led to.
        // (The matcher passes only updates that move the order on.)
        const double filled = o.filled_quantity.value_or(0);
        // A fill line needs a changed amount above zero. When an update takes a working order from
        // 0 to 40 filled and changes its status too, the fill is printed first and the new status
        // after it; a repeat with the same fill and status prints nothing.
        const bool fill_moved = filled != shown_fill && filled > 0;
        if (!shown_status) {
            out.result(fmt::format("{} {} acknowledged: {}\n", what, id, o.status.value_or("?")));
            if (fill_moved) out.result(fmt::format("{} {} {}\n", what, id, fill_text(o)));
        } else {
            if (fill_moved) out.result(fmt::format("{} {} {}\n", what, id, fill_text(o)));
            if (o.status != shown_status) out.result(fmt::format("{} {} {}\n", what, id, o.status.value_or("?")));
        }
        shown_status = o.status;
        shown_fill = filled;
        console.flush();
        // A final status ends the following. Without an explicit --wait a resting order ends it
        // too, as it may stay unfilled for long; with --wait the stream is read until the order is
        // final or the time is up.
        return trading::is_final_status(o.status) || (!desk.options().wait_given && trading::is_resting(o));
    });
    // Tested before the other endings because a rejection also sets `last`. The reason goes to
    // stderr, the audit trail and the JSON result, and the status is 1.
    if (rejected && last) {
        const std::string reason = last->reason.empty() ? "no reason given" : last->reason;
        console.err(fmt::format("{} {} rejected: {}\n", what, last->order.order_id.value_or("?"), reason));
        auto d = order_details(last->order);
        d["reason"] = reason;
        add_bracket_details(d, sent);
        desk.outcome(sending, "rejected", d);
        result = rejected_json(last->order.order_id, reason);
        return 1;
    }
    // The broker accepted the request but no event matched the order, so its fate is not known.
    // The reply, cut to 500, is kept in the audit trail as the remaining evidence. `result` stays
    // null, and so finish writes no document after the error object.
    if (!last) {
        nlohmann::ordered_json d;
        d["reply"] = std::string(utf8::prefix(sent.text, 500));
        add_bracket_details(d, sent);
        desk.outcome(sending, "unknown", d);
        return out.fail(ErrorKind::UnknownOutcome,
                        unknown_text(ascii::lower(what), desk.options().wait,
                                     open ? "the broker took the request but the order never showed"
                                          : "the stream closed"),
                        kExitUnknownOutcome);
    }
    // Reached when the order was shown and not rejected: final, resting, or still working when the
    // time or the stream ended. All of these exit with 0 and are recorded as acknowledged, with
    // the last fill and status seen.
    const Order& o = last->order;
    result = outcome_json(o);
    out.result(fmt::format("{} {} is {}: {}\n", what, o.order_id.value_or("?"), o.status.value_or("?"), fill_text(o)));
    // Acknowledged, then the stream went before the order ended: what it
    // does from here on is not seen.
    if (!open && !trading::is_final_status(o.status))
        console.err(fmt::format("Stopped following {} {}: the stream ended ({}); the status above is the last one "
                                "seen. Check with 'quorvane-cli orders --long'.\n",
                                ascii::lower(what), o.order_id.value_or("?"),
                                ended.empty() ? "it closed" : live::end_text(ended)));
    auto details = order_details(o);
    add_bracket_details(details, sent);
    desk.outcome(sending, "acknowledged", details);
    return 0;
}

// Hands the order (or close) to the desk through `send` and follows the
// result. `what`: "Order" / "Close order". `result`: the outcome for the JSON
// document (left null when the command failed with an error object instead).
int send_and_follow(Run& desk, const trading::OrderPlan& plan, const std::string& what,
                    const std::function<trading::Desk::Sending(std::chrono::milliseconds)>& send,
                    json::Value& result, const std::string& sent_before = "Nothing was sent.") {
    // Shared by orders, closes, brackets and replacements, which differ in the `send` callback.
    // `sent_before` tells what the command had already sent, for a refusal that comes at this late
    // point.
    Console& console = desk.console();
    // Built before the send because it takes the orders known so far. Created afterwards, it could
    // already include the new order among them.
    AckMatcher matcher(plan.intent.symbol, plan.request.side, desk.state().orders);
    // The clock starts before the send, so time spent on the request counts against the wait: with
    // 10 s given and 3 s used by the send, 7 s remain for following.
    const auto deadline = Clock::now() + desk.options().wait;
    const auto sending = send(desk.options().wait);
    // The desk itself declined, so nothing of this step reached the broker.
    if (!sending) return desk.refused(sending.error(), plan.intent, sent_before);
    const SendResult& sent = sending->result;
    // Only this kind goes on to follow, which also records the outcome. The other three end here,
    // and of them only a rejection fills `result`.
    if (sent.kind == SendResult::Kind::Sent) return follow(desk, matcher, *sending, deadline, what, result);
    if (sent.kind == SendResult::Kind::Unknown)
        return desk.out().fail(ErrorKind::UnknownOutcome, unknown_text(ascii::lower(what), std::nullopt, sent.text),
                               kExitUnknownOutcome);
    if (sent.kind == SendResult::Kind::Failed)
        return desk.out().fail(ErrorKind::Broker, fmt::format("{} not sent: {}\n", what, sent.text));
    // The broker answered no before any order appeared, hence a rejection without an order id.
    console.err(fmt::format("{} rejected: {}\n", what, sent.text));
    result = rejected_json(std::nullopt, sent.text);
    return 1;
}

// What a cancel run stopped before its target `stopped` has sent: the cancels
// before it that went out (whatever came of them); it, those after it and
// those refused before sending did not.
std::string cancels_sent(const std::vector<Order>& targets, const std::vector<bool>& went_out, std::size_t stopped) {
    // `went_out` runs parallel to `targets`. With orders 11, 12, 13 and 14, only 11 gone out and
    // the run stopped at index 2, the text is "Sent: the cancel of order 11 (outcome above). Not
    // sent: the cancel of orders 12, 13, 14."
    std::vector<std::string> sent, not_sent;
    for (std::size_t i = 0; i < targets.size(); ++i)
        (i < stopped && went_out[i] ? sent : not_sent).push_back(targets[i].order_id.value_or("?"));
    if (sent.empty()) return "Nothing was sent.";
    auto orders = [](const std::vector<std::string>& ids) {
        return fmt::format("{} {}", ids.size() == 1 ? "order" : "orders", fmt::join(ids, ", "));
    };
    return fmt::format("Sent: the cancel of {} (outcome above). Not sent: the cancel of {}.", orders(sent),
                       orders(not_sent));
}

// Goes to stderr like the previews, which leaves stdout to the JSON document.
void dry_run(Console& console, const std::string& request) {
    console.err("Dry run: nothing was sent. The request would be:\n");
    console.err(request + "\n");
}

// A dry run of one order's request ends here: shown, and in the document.
int end_dry_run(Console& console, const Output& out, json::Value& doc, const std::string& request) {
    dry_run(console, request);
    doc["request"] = request;
    out.document(doc);
    return 0;
}

// The order command's document: the order fields, the dry-run request or the
// outcome. Written only once the command has a result to report; a command that
// failed wrote its error object instead.
json::Value order_document(const std::string& command, const nlohmann::ordered_json& fields, bool dry_run) {
    // Request and outcome are set to null up front so both keys are present whichever of them the
    // command later fills.
    json::Value doc = json::document(command);
    doc["dryRun"] = dry_run;
    doc["order"] = camel_keys(fields);
    doc["request"] = nullptr;
    doc["outcome"] = nullptr;
    return doc;
}

// A null result means that the command failed and has already reported it, so no document may
// follow. The status is handed back unchanged, which lets commands end with this call.
int finish(const Output& out, json::Value& doc, const json::Value& result, int status) {
    if (!result.is_null()) {
        doc["outcome"] = result;
        out.document(doc);
    }
    return status;
}

// An order's prices as the cancel preview shows them: its limit, and a stop
// order's stop ("stop 110", "109.5 stop 110"); "--" when it has neither.
std::string prices_text(const Order& o) {
    if (!o.stop_price) return price_text(o.limit_price);
    const std::string stop = "stop " + fmtx::display_f64(*o.stop_price);
    return o.limit_price ? price_text(o.limit_price) + " " + stop : stop;
}

// One working order as the close preview lists it: a stop's price is its stop.
std::string order_line(const Order& o) {
    // A stop or trailing order shows its stop price. STOP_LIMIT is excepted and shows its limit,
    // and an order without a limit falls back to its stop. The size listed is the remaining
    // shares, not the original quantity, because that is what can still fill.
    const std::string type = ascii::upper(o.order_type.value_or(""));
    const bool stops = (type.starts_with("STOP") || type.starts_with("TRAIL")) && type != "STOP_LIMIT" && o.stop_price;
    return fmt::format("order {} {} {} {} {} ({})", o.order_id.value_or("?"), o.side.value_or("?"),
                       fmtx::display_f64(trading::remaining_shares(o)), o.order_type.value_or("?"),
                       price_text(stops || !o.limit_price ? o.stop_price : o.limit_price), o.status.value_or("?"));
}

// A whole close with working exits: cancels them, waits until none of them
// can still fill (giving up after trading::kCloseWaitMs), then plans the close
// again on the position of that moment. The error is the exit status, reported.
std::expected<trading::ClosePlan, int> cancel_exits_first(Run& desk, const trading::ClosePlan& plan,
                                                          trading::Market market) {
    // Returns a fresh plan on success. On failure the message has already been written and the
    // error carries the exit status, so the caller just returns it.
    const Output& out = desk.out();
    const std::string& symbol = plan.order.intent.symbol;
    std::vector<std::string> sent;
    // Evaluated at the moment of a failure, so it names exactly the cancels that the broker had
    // taken by then.
    const auto sent_text = [&] {
        return sent.empty() ? std::string("Nothing was sent.")
                            : fmt::format("Sent: the cancel of {} {}. The close was not sent.",
                                          sent.size() == 1 ? "order" : "orders", fmt::join(sent, ", "));
    };
    // Stored with each cancel in the audit trail so that these cancels can be told from ones the
    // user asked for.
    nlohmann::ordered_json why;
    why["reason"] = "close";
    for (const auto& o : plan.cancels) {
        const std::string shown = o.order_id.value_or("?");
        auto sending = desk.desk().send_cancel(desk.shared_handle(), desk.venue(), o, why, desk.options().wait);
        if (!sending) return std::unexpected(desk.refused(sending.error(), plan.order.intent, sent_text()));
        const SendResult& r = sending->result;
        // An exit whose cancel has no known result may still fill. Closing on top of it could sell
        // or buy the same shares twice, so the close is abandoned at once.
        if (r.kind == SendResult::Kind::Unknown)
            return std::unexpected(out.fail(ErrorKind::UnknownOutcome,
                                            unknown_text("cancel of order " + shown, std::nullopt, r.text) +
                                                "The close was not sent.\n",
                                            kExitUnknownOutcome));
        // A rejected or unsent cancel ends the run as well; the exits after it are left as they
        // are.
        if (r.kind != SendResult::Kind::Sent)
            return std::unexpected(out.fail(
                ErrorKind::Broker, fmt::format("Cancel of order {} {}: {}. {}\n", shown,
                                               r.kind == SendResult::Kind::Rejected ? "rejected" : "not sent", r.text,
                                               sent_text())));
        sent.push_back(shown);
    }
    out.progress(fmt::format("Cancelled {} exit order{} of {}; the close follows once none can fill.\n",
                             plan.cancels.size(), plan.cancels.size() == 1 ? "" : "s", symbol));
    // Created after the last cancel, so the time allowed for the exits to end is not used up by
    // sending the cancels.
    trading::CloseSequence sequence(symbol, plan.cancels, trading::system_now_ms());
    // Alternates between judging the state and taking in one event. The 250 ms limit on the pump
    // brings the loop back to advance on a quiet stream too, which is what lets it give up in
    // time.
    for (;;) {
        const auto step = sequence.advance(desk.state(), trading::system_now_ms());
        if (step == trading::CloseSequence::Step::Ready) break;
        if (step == trading::CloseSequence::Step::GaveUp)
            return std::unexpected(out.fail(
                ErrorKind::Broker, fmt::format("Close not sent: {} exit order(s) still working after {} s. {}\n",
                                               sequence.still_working(), sequence.wait_ms() / 1000, sent_text())));
        // One event at a time, so each is applied before the next look.
        if (!desk.pump(Clock::now() + std::chrono::milliseconds(250), [](const BrokerEvent&) { return true; }))
            return std::unexpected(
                out.fail(ErrorKind::Connection, fmt::format("The stream closed while the exits were cancelled. {}\n",
                                                            sent_text())));
    }
    // This close was confirmed: the repeat guard has nothing more to say,
    // except at sending of the same close written since it was first planned.
    market.recent = nullptr;
    // The position may have changed since the preview, since an exit can fill before its cancel
    // takes effect: with 100 shares held and 40 sold that way, a close of the original 100 would
    // go past zero. Market is passed by value, so clearing its repeat guard leaves the caller's
    // copy alone.
    auto again = trading::replan_close(symbol, market, plan.order.intent.trail);
    if (!again)
        return std::unexpected(out.fail(ErrorKind::Usage,
                                        fmt::format("Refused: {} {}\n", trading::command_line_text(again.error(), {}),
                                                    sent_text())));
    // The new plan keeps the trail mark of the plan the user confirmed.
    again->order.trail_mark = plan.order.trail_mark;
    return std::move(*again);
}

// An entry with its exits. Linked by the broker: one send of all three, the
// entry followed as any order, the exits named. Otherwise the agent holds
// them: the entry goes out through it and it places the exits as the entry
// fills (a broker without linked orders and no agent: plan_bracket refuses).
int run_bracket(Run& desk, const trading::OrderIntent& intent, double stop_loss, double take_profit,
                const trading::Market& market) {
    // Takes both exit prices; run_order calls it only when stop-loss and take-profit are both
    // given.
    Console& console = desk.console();
    const Output& out = desk.out();
    // The last argument tells the planner whether held brackets are possible here. The plan's
    // `native` flag then decides which of the two sends is used.
    auto plan = trading::plan_bracket(intent, stop_loss, take_profit, market, market.venue.caps.held_brackets);
    if (!plan)
        return out.fail(ErrorKind::Usage, fmt::format("Refused: {}\n", trading::command_line_text(plan.error(), intent)),
                        refusal_status(plan.error()));
    console.err(trading::bracket_preview(*plan));
    json::Value doc = order_document(intent.command, trading::bracket_audit_fields(*plan), desk.options().dry_run);
    if (desk.options().dry_run) return end_dry_run(console, out, doc, trading::describe_bracket(desk.handle(), *plan));
    if (int status = desk.confirm()) return status;
    auto handle = desk.shared_handle();
    json::Value result;
    // send_and_follow returns just a status, so the send callback copies out what the reports
    // further down need: the exits' ids for a linked bracket, the whole send for a held one.
    std::vector<std::string> exits;
    std::optional<trading::Desk::Sent> held;
    int status = send_and_follow(
        desk, plan->entry, "Order",
        [&](std::chrono::milliseconds wait) {
            // One of the two sends is made. `held` is set only on this path and `exits` only on
            // the other, so the tests below can tell them apart.
            if (!plan->native) {
                auto sending = desk.desk().send_held_bracket(handle, *plan, wait, trading::Desk::Record::Later);
                if (sending) held = *sending;
                return sending;
            }
            auto sending = desk.desk().send_bracket(handle, *plan, wait, trading::Desk::Record::Later);
            if (sending) exits = sending->result.child_ids;
            return sending;
        },
        result);
    // Two ids mean the broker created both exits; the first is reported as the stop-loss and the
    // second as the take-profit. `result` is null when the entry ended in an error object, hence
    // the test before adding to it.
    if (exits.size() == 2) {
        out.result(fmt::format("Stop-loss order {} and take-profit order {} work once the entry fills, for what "
                               "fills; one cancels the other.\n",
                               exits[0], exits[1]));
        if (result.is_object()) result["childOrderIds"] = exits;
    }
    // The failure itself was reported by send_and_follow. This line adds where to look for the
    // exits, since it is not known whether the agent took them.
    if (held && held->result.kind == SendResult::Kind::Unknown) {
        console.err("The agent holds its exits only if the order reached the broker and the agent had its answer; "
                    "'quorvane-cli orders' lists the brackets it holds.\n");
    } else if (held && held->result.holding &&
               !(result.is_object() && result.value("result", "") == "rejected")) {  // a rejected entry needs no exits
        const auto& holding = *held->result.holding;
        if (holding.held) {
            out.result(fmt::format("The agent holds the exits (bracket {}): a stop-loss at {} and a take-profit at {}, "
                                   "placed for what the entry fills; one cancels the other.\n",
                                   held->intent_id, trading::price_display(stop_loss),
                                   trading::price_display(take_profit)));
        } else {
            // The entry is live but has no exits, which the user must hear about even though the
            // order went well: a status of 0 is raised to 1, while an unknown outcome keeps its
            // own status.
            console.err(fmt::format("The agent did not take the exits ({}): order {} works WITHOUT its stop-loss and "
                                    "take-profit.\n",
                                    holding.not_held, held->result.order_id.value_or("?")));
            if (status == 0) status = 1;
        }
        // Exactly one of the two members has a value: the bracket's id when held, the reason when
        // not. The id is the intent id of the send, the same one the line above prints.
        if (result.is_object()) {
            result["heldBracket"] = holding.held ? json::Value(held->intent_id) : json::Value(nullptr);
            result["notHeld"] = holding.held ? json::Value(nullptr) : json::Value(holding.not_held);
        }
    }
    return finish(out, doc, result, status);
}

// SIGINT ends `quote --watch`.
std::atomic<bool> g_interrupted{false};
// Storing to the atomic flag is all the handler does, because little else may be done inside a
// signal handler. The watch loop reads the flag between waits.
extern "C" void on_sigint(int) { g_interrupted.store(true); }

}  // namespace

// None means nobody can be asked, which callers must keep apart from false, an actual no.
std::optional<bool> confirm_on_terminal(Console& console) {
    if (!terminal_can_confirm()) return std::nullopt;
    // Only an answer typed after the preview counts: keys pressed while the
    // command connected (a "y" and Enter typed ahead) are thrown away.
    (void)::tcflush(STDIN_FILENO, TCIFLUSH);
    console.err("Send? [y/N] ");
    char buf[64] = {};
    // End of input counts as no.
    if (!std::fgets(buf, sizeof buf, stdin)) return false;
    // Lower-cases the answer and trims spaces and line ends at its end, so "Y" and "Yes " are
    // accepted. An empty line is a no, and so is an answer with a space in front.
    std::string answer = ascii::lower(buf);
    while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r' || answer.back() == ' '))
        answer.pop_back();
    return answer == "y" || answer == "yes";
}

// Looks at standard input alone, so output may be redirected and the question can still be
// answered.
bool terminal_can_confirm() { return ::isatty(STDIN_FILENO) == 1; }

// Catches what can be refused without a connection; none means go on. `order` is null for commands
// that carry no order arguments. The order is checked first, so a bad one is reported as such even
// when nobody could confirm it.
std::optional<int> refuse_before_connecting(const OrderArgs* order, const TradeOptions& options, const Output& out) {
    if (order) {
        const trading::OrderIntent intent = intent_of(*order, options);
        if (auto refused = trading::check_without_broker(intent)) return refuse_plan(out, *refused, intent);
    }
    // A dry run sends nothing and therefore needs neither --yes nor a terminal.
    if (!options.yes && !options.dry_run && !options.can_confirm()) return out.fail(ErrorKind::Usage, kNobodyToConfirm);
    return std::nullopt;
}

// The plain path through this code: open, quote, market, plan, preview, confirm, send, follow. A
// dry run leaves after the preview, and an order with both exits is handed to run_bracket before
// planning.
int run_order(BrokerSession& session, const TradingConfig& limits, const OrderArgs& args, const TradeOptions& options,
              const Output& out) {
    Console& console = out.console();
    Run desk(session, options, out);
    if (!desk.open()) return 1;
    const trading::OrderIntent intent = intent_of(args, options);

    // Comes before the plan so that the price checks have a price to compare with.
    desk.fetch_quote(intent.symbol);
    auto market = desk.market(limits);
    // The instrument gives the tick a typed price must be on and a short's borrow flag.
    if (intent.limit_price || intent.stop_price || intent.trail || args.stop_loss ||
        (intent.action == trading::Action::Short && !intent.force)) {
        // A failed lookup is not an error here; the planner then runs with no instrument.
        if (auto info = desk.handle().get_instrument_info(intent.symbol)) market.instrument = std::move(*info);
    }
    if (args.stop_loss && args.take_profit) return run_bracket(desk, intent, *args.stop_loss, *args.take_profit, market);
    auto plan = trading::plan_order(intent, market);
    if (!plan) return refuse_plan(out, plan.error(), intent);
    console.err(trading::preview(*plan));
    json::Value doc = order_document(intent.command, trading::audit_fields(*plan), options.dry_run);
    if (options.dry_run) return end_dry_run(console, out, doc, trading::describe_order(desk.handle(), *plan));
    // confirm returns 0 to go ahead, so any other value is the exit status itself.
    if (int status = desk.confirm()) return status;
    auto handle = desk.shared_handle();
    json::Value result;
    // Record::Later leaves the outcome line of the audit trail to follow, which writes it once the
    // stream has shown what became of the order.
    const int status = send_and_follow(
        desk, *plan, "Order",
        [&](std::chrono::milliseconds wait) {
            return desk.desk().send_order(handle, *plan, wait, trading::Desk::Record::Later);
        },
        result);
    return finish(out, doc, result, status);
}

// Closes a position whole, in part, by half or through a trailing stop. plan_close chooses the
// way; this function shows it, clears working exits out of the way when the plan lists some, and
// sends it.
int run_close(BrokerSession& session, const TradingConfig& limits, const std::string& symbol,
              std::optional<std::int64_t> quantity, bool half, const TradeOptions& options, const Output& out,
              std::optional<trading::Trail> trail) {
    Console& console = out.console();
    Run desk(session, options, out);
    if (!desk.open()) return 1;
    desk.fetch_quote(symbol);
    auto market = desk.market(limits);
    // Only a trailing close carries a typed distance, so only then is the instrument fetched.
    if (trail) {
        if (auto info = desk.handle().get_instrument_info(symbol)) market.instrument = std::move(*info);
    }
    trading::ClosePlan plan;
    {
        // Planned with the repeat guard first, also under --force, and planned again without it
        // only if that failed. A refusal for another reason comes back on the second try and still
        // stops the command.
        auto checked = trading::plan_close(symbol, quantity, half, market, trail);
        if (!checked) {
            // The repeat guard is the only check --force lifts for a close.
            if (options.force) {
                market.recent = nullptr;
                checked = trading::plan_close(symbol, quantity, half, market, trail);
            }
            if (!checked) {
                // A failed plan has no intent to show, so a minimal one with the trail is made for
                // the wording of the refusal.
                trading::OrderIntent shown;
                shown.trail = trail;
                return out.fail(ErrorKind::Usage,
                                fmt::format("Refused: {}\n", trading::command_line_text(checked.error(), shown)),
                                refusal_status(checked.error()));
            }
        }
        plan = std::move(*checked);
    }
    // plan_close is not told about --force, so the flag is put on the intent here for the desk to
    // see when it sends.
    plan.order.intent.force = options.force;
    console.err(plan.whole_position ? "Close the whole position (the broker's position close)\n"
                : trail             ? "Close through a trailing stop\n"
                                    : "Close through an opposite market order\n");
    console.err(trading::preview(plan.order));
    for (const auto& o : plan.cancels) console.err(fmt::format("  Cancel first:    {}\n", order_line(o)));
    const auto fields = trading::close_audit_fields(plan);
    json::Value doc = order_document("close", fields, options.dry_run);
    if (options.dry_run) {
        // Lists the requests in the order a real run would send them: the cancels first, one per
        // line, then the close.
        std::string request;
        for (const auto& o : plan.cancels)
            request += trading::describe_cancel(desk.handle(), desk.venue().account, o) + "\n";
        request += trading::describe_close(desk.handle(), plan);
        return end_dry_run(console, out, doc, request);
    }
    if (int status = desk.confirm()) return status;
    auto handle = desk.shared_handle();
    std::string sent_before = "Nothing was sent.";
    // Exits still working could fill alongside the close, so they are cancelled and seen to end
    // before it goes out.
    if (!plan.cancels.empty()) {
        auto closing = cancel_exits_first(desk, plan, market);
        if (!closing) return closing.error();
        // The new plan replaces the one shown, sized to the position as it now stands. It was
        // built afresh, so the force flag has to be set on it again.
        plan = std::move(*closing);
        plan.order.intent.force = options.force;
        // From here on a refusal must not claim that nothing was sent.
        sent_before = "The exit orders were cancelled.";
    }
    json::Value result;
    const int status = send_and_follow(
        desk, plan.order, "Close order",
        [&](std::chrono::milliseconds wait) {
            // Captures the plan by reference and so sends the replanned close when exits were
            // cancelled.
            return desk.desk().send_close(handle, plan, wait, trading::Desk::Record::Later);
        },
        result, sent_before);
    return finish(out, doc, result, status);
}

// Cancels one order after another and follows each to its end before the next. A failed one does
// not stop the rest; only the desk declining to send does.
int run_cancel(BrokerSession& session, const std::vector<std::string>& ids, bool all,
               const std::optional<std::string>& symbol, const TradeOptions& options, const Output& out) {
    Console& console = out.console();
    Run desk(session, options, out);
    if (!desk.open()) return 1;
    // Picks the orders out of the current state by id, or all of them, optionally for one symbol.
    // An unusable choice comes back as a refusal.
    auto targets = trading::cancel_targets(desk.state(), ids, all, symbol);
    if (!targets) {
        return out.fail(ErrorKind::Usage, fmt::format("Refused: {}\n", trading::command_line_text(targets.error(), {})),
                        refusal_status(targets.error()));
    }
    // The JSON document: one entry per order to cancel, with its outcome.
    json::Value doc = json::document("cancel");
    doc["dryRun"] = options.dry_run;
    doc["cancels"] = json::Value::array();
    // Describes the order as it stood when the targets were chosen. A null result is used for the
    // dry run.
    auto entry = [](const Order& o, const char* result) {
        json::Value e;
        e["orderId"] = json::text(o.order_id);
        e["orderChainId"] = json::text(o.order_chain_id);
        e["symbol"] = json::text(o.instrument);
        e["side"] = json::text(o.side);
        e["quantity"] = json::number(o.quantity);
        e["result"] = result ? json::Value(result) : json::Value(nullptr);
        return e;
    };
    // Having nothing to cancel is a success: status 0 and a document whose "cancels" array is
    // empty.
    if (targets->empty()) {
        out.result(symbol ? fmt::format("No working {} orders to cancel.\n", *symbol)
                          : std::string("No working orders to cancel.\n"));
        out.document(doc);
        return 0;
    }
    const auto& venue = desk.venue();
    console.err(fmt::format("Cancel preview\n  {:<16} {}\n  {:<16} {} ({})\n", "Broker:", venue.broker, "Account:",
                            venue.account.empty() ? "?" : venue.account, venue.paper ? "Paper" : "Live"));
    for (const auto& o : *targets)
        console.err(fmt::format("  cancel {} {} {} {} {} {} ({})\n", o.order_id.value_or("?"), o.instrument.value_or("?"),
                                o.side.value_or("?"), fmtx::display_f64(o.quantity.value_or(0)),
                                o.order_type.value_or("?"), prices_text(o), o.status.value_or("?")));
    // Each entry of the document carries its own request, while the text on stderr joins them with
    // line feeds.
    if (options.dry_run) {
        std::string requests;
        for (const auto& o : *targets) {
            const std::string request = trading::describe_cancel(desk.handle(), venue.account, o);
            requests += (requests.empty() ? "" : "\n") + request;
            auto e = entry(o, nullptr);
            e["request"] = request;
            doc["cancels"].push_back(std::move(e));
        }
        dry_run(console, requests);
        out.document(doc);
        return 0;
    }
    if (int status = desk.confirm()) return status;

    // The gravest status so far. An unknown outcome outranks a failure and is not lowered again:
    // rejected, unknown, filled gives 1, then the unknown status, and that one stays.
    int worst = 0;
    std::string unknown_message;  // the last unknown outcome's text: the JSON error object's message
    auto handle = desk.shared_handle();
    // Marks the cancels that may have reached the broker; cancels_sent reads it if the run is cut
    // short.
    std::vector<bool> went_out(targets->size(), false);
    for (std::size_t i = 0; i < targets->size(); ++i) {
        const Order& o = (*targets)[i];
        const std::string shown = o.order_id.value_or("?");
        // Set anew for each order, so one slow cancel does not eat into the next one's time. Three
        // cancels with a wait of 10 s can therefore take about 30 s.
        const auto deadline = Clock::now() + options.wait;
        const auto sending = desk.desk().send_cancel(handle, venue, o, nlohmann::ordered_json::object(), options.wait,
                                                     trading::Desk::Record::Later);
        // The desk would not send, so the remaining orders are not tried. The error text lists
        // what had gone out, and no document follows it.
        if (!sending) {
            desk.refused(sending.error(), {}, cancels_sent(*targets, went_out, i));
            return std::max(worst, 1);
        }
        const SendResult& sent = sending->result;
        // A rejected cancel and one without an answer both count as sent; only a failed send did
        // not leave.
        went_out[i] = sent.kind != SendResult::Kind::Failed;
        if (sent.kind != SendResult::Kind::Sent) {
            const bool unknown = sent.kind == SendResult::Kind::Unknown;
            if (unknown) {
                unknown_message = unknown_text("cancel of order " + shown, std::nullopt, sent.text);
                // With JSON the text is kept for the single error object at the end, since a
                // failure may write only one.
                if (!out.json()) console.err(unknown_message);
            } else console.err(fmt::format("Cancel of order {} {}: {}\n", shown,
                                         sent.kind == SendResult::Kind::Rejected ? "rejected" : "not sent", sent.text));
            worst = unknown ? kExitUnknownOutcome : std::max(worst, 1);
            auto e = entry(o, trading::audit_outcome(sent.kind));
            e["reason"] = sent.text;
            doc["cancels"].push_back(std::move(e));
            continue;
        }
        // Wait for the order to show cancelled (or to end otherwise). Where
        // the broker's cancel returns only once it confirmed the cancel
        // (cancel_confirmed_on_return), its word is the outcome already and
        // the stream's record is awaited briefly for the fills; an order
        // merely missing from a list is never taken for cancelled.
        std::optional<Order> seen;
        // Orders without an id match nothing, so two missing ids are not taken for the same order.
        auto is_it = [&](const Order& x) { return x.order_id && o.order_id && *x.order_id == *o.order_id; };
        const bool confirmed = venue.caps.cancel_confirmed_on_return;
        // Where the broker has already confirmed, at most one second is spent, and never more than
        // the time left: with 400 ms to go it is 400 ms. Otherwise the whole remaining wait is
        // used.
        desk.pump(confirmed ? std::min(deadline, Clock::now() + kConfirmedCancelRecord) : deadline,
                  [&](const BrokerEvent& e) {
                      // Events that carry no live orders are passed over. Only a record of this
                      // order with a final status ends the wait.
                      const auto* orders = live_orders(e);
                      if (!orders) return false;
                      for (const auto& x : orders->orders)
                          if (is_it(x) && trading::is_final_status(x.status)) {
                              seen = x;
                              return true;
                          }
                      return false;
                  });
        // The broker's word settles the cancel, so the missing record is put together: the order
        // as first listed, replaced by the newest one in the state for its fills, with the status
        // set to cancelled.
        if (!seen && confirmed) {
            seen = o;
            for (const auto& x : desk.state().orders)
                if (is_it(x)) seen = x;  // the latest record the stream gave
            seen->status = "CANCELLED";
        }
        // No confirmation and no final record: the cancel may or may not have worked. This is
        // recorded as unknown and the next order is taken.
        if (!seen) {
            unknown_message = unknown_text("cancel of order " + shown, options.wait, "the order never showed cancelled");
            if (!out.json()) console.err(unknown_message);
            desk.outcome(*sending, "unknown", nlohmann::ordered_json::object());
            worst = kExitUnknownOutcome;
            doc["cancels"].push_back(entry(o, "unknown"));
            continue;
        }
        // The order did end, but maybe not through the cancel. One that filled first is reported
        // as failed, with its actual status and fills beside it.
        auto e = entry(o, trading::is_cancelled_status(seen->status) ? "cancelled" : "failed");
        e["status"] = json::text(seen->status);
        e["filledQuantity"] = json::number(seen->filled_quantity);
        e["averagePrice"] = json::number(seen->average_price);
        doc["cancels"].push_back(std::move(e));
        if (trading::is_cancelled_status(seen->status)) {
            out.result(fmt::format("Order {} cancelled ({}).\n", shown, fill_text(*seen)));
            desk.outcome(*sending, "cancelled", order_details(*seen));
        } else {
            console.err(fmt::format("Order {} ended {} before the cancel took effect ({}).\n", shown,
                                    seen->status.value_or("?"), fill_text(*seen)));
            desk.outcome(*sending, "failed", order_details(*seen));
            // Keeps an unknown outcome of an earlier order from being lowered to a plain failure.
            if (worst != kExitUnknownOutcome) worst = 1;
        }
    }
    // An unknown outcome is the command's error; otherwise the document tells each result.
    if (worst == kExitUnknownOutcome && out.json())
        return out.fail(ErrorKind::UnknownOutcome, unknown_message, kExitUnknownOutcome);
    out.document(doc);
    return worst;
}

namespace {

// The order a change names, for its symbol (its quote and tick).
const Order* named_order(const AppState& state, const std::string& id) {
    // Accepts either the order id or the chain id and returns the first match. The pointer leads
    // into the state's order list, so it must not be used after further events have been applied.
    for (const auto& o : state.orders)
        if ((o.order_id && *o.order_id == id) || (o.order_chain_id && *o.order_chain_id == id)) return &o;
    return nullptr;
}

// A change in place: one send; the handle returns once the broker reported
// the new values.
int modify_in_place(Run& desk, const trading::ModifyPlan& plan, json::Value& doc) {
    // Writes the document itself for a change or a rejection. The unknown and failed cases report
    // an error object instead and leave the document unwritten.
    const Output& out = desk.out();
    const std::string shown = plan.order.order_id.value_or("?");
    auto sending = desk.desk().send_modify(desk.shared_handle(), plan, desk.options().wait, trading::Desk::Record::Later);
    if (!sending) return desk.refused(sending.error(), plan.changed.intent);
    const SendResult& r = sending->result;
    // Only a sent change goes on past the switch. A rejection has a definite answer and so becomes
    // the document's outcome, with status 1.
    switch (r.kind) {
    case SendResult::Kind::Unknown:
        return out.fail(ErrorKind::UnknownOutcome,
                        unknown_text("modification of order " + shown, std::nullopt, r.text), kExitUnknownOutcome);
    case SendResult::Kind::Failed:
        return out.fail(ErrorKind::Broker, fmt::format("Modification of order {} not sent: {}\n", shown, r.text));
    case SendResult::Kind::Rejected:
        desk.console().err(fmt::format("Modification of order {} rejected: {}\n", shown, r.text));
        doc["outcome"] = rejected_json(plan.order.order_id, r.text);
        out.document(doc);
        return 1;
    case SendResult::Kind::Sent: break;
    }
    // Take in what the stream already told of it, so the report shows its status.
    std::optional<Order> seen;
    // The change is already confirmed, so this half second only serves a fresher report. If no
    // record shows the new values in time, the order as planned on is used and the command still
    // succeeds.
    desk.pump(Clock::now() + std::chrono::milliseconds(500), [&](const BrokerEvent& e) {
        if (const auto* orders = live_orders(e))
            for (const auto& o : orders->orders)
                if (trading::shows_change(o, plan)) seen = o;
        return seen.has_value();
    });
    Order now = seen.value_or(plan.order);
    out.result(fmt::format("Order {} modified: {}.\n", shown, trading::change_text(plan, price_text)));
    auto d = order_details(now);
    desk.outcome(*sending, "modified", d);
    // outcome_json would name the result after the fill, so it is overwritten; the fill and status
    // members stay.
    json::Value v = outcome_json(now);
    v["result"] = "modified";
    doc["outcome"] = v;
    out.document(doc);
    return 0;
}

// A change as cancel-then-new: the cancel, the wait until the order shows
// ended, then the rest placed with the new values and followed as an order.
int modify_by_replacing(Run& desk, const trading::ModifyPlan& plan, const trading::Market& market, json::Value& doc) {
    // The order can fill while its cancel is under way, so nothing new is placed until the
    // sequence says how the old order ended. ReplaceSequence makes that decision; this function
    // feeds it the send's result, the state and the events.
    const Output& out = desk.out();
    const std::string shown = plan.order.order_id.value_or("?");
    trading::ReplaceSequence seq(plan);
    // Sent with Record::Later because the cancel's outcome line is written further down, when it
    // is known what took the order's place.
    auto cancel = desk.desk().send_cancel(desk.shared_handle(), desk.venue(), plan.order, seq.cancel_audit(),
                                          desk.options().wait, trading::Desk::Record::Later);
    if (!cancel) return desk.refused(cancel.error(), plan.changed.intent);
    const SendResult& r = cancel->result;
    // Also called for a cancel that was refused or got no answer; the sequence turns the kind of
    // result into its next step.
    seq.cancel_sent(r.kind, trading::system_now_ms());
    if (seq.step() == trading::ReplaceSequence::Step::Waiting)
        out.progress(fmt::format("Cancel of order {} sent; the new order follows once it shows ended.\n", shown));
    bool open = true;
    // advance judges the state and the clock, observe sees the single event before pump applies
    // it. The 250 ms limit keeps the clock being checked while the stream is quiet.
    while (seq.step() == trading::ReplaceSequence::Step::Waiting) {
        if (seq.advance(desk.state(), trading::system_now_ms()) != trading::ReplaceSequence::Step::Waiting) break;
        open = desk.pump(Clock::now() + std::chrono::milliseconds(250), [&](const BrokerEvent& e) {
            seq.observe(e);
            return true;
        });
        if (!open) break;
    }
    using Step = trading::ReplaceSequence::Step;
    const std::string nothing = "Nothing new was placed.";
    // If the stream closes while the end of the order is still awaited, nobody can tell whether it
    // was cancelled. A replacement could then double the order, so none is sent.
    if (!open && seq.step() == Step::Waiting) {
        if (r.kind == SendResult::Kind::Sent) desk.outcome(*cancel, "unknown", nlohmann::ordered_json::object());
        return out.fail(ErrorKind::UnknownOutcome,
                        unknown_text("cancel of order " + shown, std::nullopt, "the stream closed") + nothing + "\n",
                        kExitUnknownOutcome);
    }
    switch (seq.step()) {
    // Two cases meet here: a cancel that went out but whose order did not show ended within
    // kCloseWaitMs, and a send that itself got no clear answer. The first names the time waited,
    // the second repeats the send's text.
    case Step::Unknown:
        if (r.kind == SendResult::Kind::Sent) desk.outcome(*cancel, "unknown", nlohmann::ordered_json::object());
        return out.fail(ErrorKind::UnknownOutcome,
                        unknown_text("cancel of order " + shown,
                                     r.kind == SendResult::Kind::Sent ? std::optional(std::chrono::milliseconds(trading::kCloseWaitMs))
                                                                      : std::nullopt,
                                     r.kind == SendResult::Kind::Sent ? "the order never showed ended" : r.text) +
                            nothing + "\n",
                        kExitUnknownOutcome);
    // The old order is untouched, and the message says so.
    case Step::Refused:
        return out.fail(ErrorKind::Broker,
                        fmt::format("Order {} was not changed: its cancel {} ({}). {} The order works on as it was.\n",
                                    shown, r.kind == SendResult::Kind::Failed ? "was not sent" : "was refused",
                                    r.text, nothing));
    // The fill came before the cancel, which leaves nothing to replace. The cancel is recorded as
    // failed, with the shares filled.
    case Step::Filled: {
        nlohmann::ordered_json d;
        d["filled_quantity"] = seq.filled();
        if (r.kind == SendResult::Kind::Sent) desk.outcome(*cancel, "failed", d);
        return out.fail(ErrorKind::Broker,
                        fmt::format("Order {} filled ({} shares) before the cancel took. {}\n", shown,
                                    fmtx::display_f64(seq.filled()), nothing));
    }
    case Step::Place:
    case Step::Cancel:
    case Step::Waiting: break;
    }
    // Planned only now, because its size depends on what the old order filled before it ended.
    auto next = seq.replacement(market);
    // The old order is already gone at this point, so the message has to say both things: it was
    // cancelled, and no new one took its place. The audit trail keeps the refusal beside the
    // cancel.
    if (!next) {
        nlohmann::ordered_json d;
        d["filled_quantity"] = seq.filled();
        d["not_replaced"] = next.error().message;
        desk.outcome(*cancel, "cancelled", d);
        return out.fail(ErrorKind::Usage,
                        fmt::format("Order {} was cancelled (filled {}), but the new order was refused: {} {}\n", shown,
                                    fmtx::display_f64(seq.filled()),
                                    trading::command_line_text(next.error(), plan.changed.intent), nothing),
                        refusal_status(next.error()));
    }
    out.progress(fmt::format("Order {} cancelled (filled {} of {}); placing the rest: {} shares.\n", shown,
                             fmtx::display_f64(seq.filled()), plan.old_quantity, seq.rest()));
    // The size actually placed may differ from the one in the preview, so the document gets it as
    // a member of its own.
    doc["order"]["replacementQuantity"] = seq.rest();
    auto handle = desk.shared_handle();
    json::Value result;
    std::string new_intent;
    const int status = send_and_follow(
        desk, *next, "New order",
        [&](std::chrono::milliseconds wait) {
            // The cancel's intent id is written with the new order, and the new order's id goes
            // into the cancel's outcome below, so each can be found from the other.
            auto sending = desk.desk().send_order(handle, *next, wait, trading::Desk::Record::Later,
                                                  seq.replacement_audit(cancel->intent_id));
            if (sending) new_intent = sending->intent_id;
            return sending;
        },
        result, fmt::format("Sent: the cancel of order {}.", shown));
    // Written after the new order was sent so that it can name it. An empty id means the desk
    // declined the send, and is stored as null.
    nlohmann::ordered_json d;
    d["filled_quantity"] = seq.filled();
    d["replaced_by"] = new_intent.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(new_intent);
    desk.outcome(*cancel, "cancelled", d);
    return finish(out, doc, result, status);
}

}  // namespace

// Works out which order is meant, plans the change, and hands over to one of two ways: in place
// where the plan allows it, else cancel and replace.
int run_modify(BrokerSession& session, const TradingConfig& limits, const ModifyArgs& args,
               const TradeOptions& options, const Output& out) {
    Console& console = out.console();
    Run desk(session, options, out);
    if (!desk.open()) return 1;
    trading::ModifyIntent change{args.order_id, args.limit_price, args.stop_price, args.quantity, options.force};
    std::optional<std::string> symbol;
    bool a_short = false;
    trading::OrderIntent hint;  // what a refusal's hint names: the order's side and symbol
    // An order not found here leaves symbol and hint empty and skips the lookups; the decision
    // about it is left to plan_modify. Symbol and side are copied because fetch_quote applies
    // events, which may change the list the pointer leads into.
    if (const Order* o = named_order(desk.state(), args.order_id); o && o->instrument) {
        symbol = *o->instrument;
        hint.symbol = *o->instrument;
        // A side other than BUY counts as a sell.
        hint.action = ascii::iequals(o->side.value_or(""), "BUY") ? trading::Action::Buy : trading::Action::Sell;
        // Selling without a long position is a short: SELL at position 0 or -50 counts as one, at
        // position 100 it does not. The flag only decides whether the instrument is fetched.
        a_short = hint.action == trading::Action::Sell && trading::position_of(desk.state(), *symbol) <= 0;
    }
    if (symbol) desk.fetch_quote(*symbol);
    auto market = desk.market(limits);
    // The instrument gives the tick a typed price must be on and a short's borrow flag.
    if (symbol && (args.limit_price || args.stop_price || (a_short && !options.force))) {
        if (auto info = desk.handle().get_instrument_info(*symbol)) market.instrument = std::move(*info);
    }
    // Read from the audit trail, so the planner also knows about orders held outside this command.
    market.held = trading::held_orders(desk.desk().audit().path(), desk.venue());
    auto plan = trading::plan_modify(change, market);
    if (!plan)
        return out.fail(ErrorKind::Usage, fmt::format("Refused: {}\n", trading::command_line_text(plan.error(), hint)),
                        refusal_status(plan.error()));
    console.err(trading::modify_preview(*plan));
    json::Value doc = json::document("modify");
    doc["dryRun"] = options.dry_run;
    doc["inPlace"] = plan->in_place;
    doc["order"] = camel_keys(trading::modify_audit_fields(*plan));
    doc["request"] = nullptr;
    doc["outcome"] = nullptr;
    if (options.dry_run) return end_dry_run(console, out, doc, trading::describe_modify(desk.handle(), *plan));
    if (int status = desk.confirm()) return status;
    // Both ways take the prepared document and write it themselves if they have a result.
    return plan->in_place ? modify_in_place(desk, *plan, doc) : modify_by_replacing(desk, *plan, market, doc);
}

// Works in two stages with a wait between them: cancel the working orders, see that none can fill,
// then close the positions at the size they have by then. FlattenSequence keeps the result of each
// step for the closing report.
int run_flatten(BrokerSession& session, const TradingConfig& limits, const std::vector<std::string>& symbols,
                const TradeOptions& options, const Output& out) {
    Console& console = out.console();
    Run desk(session, options, out);
    if (!desk.open()) return 1;
    // Quotes are fetched one after another for the symbols named on the command line; without
    // names this step does nothing.
    for (const auto& s : symbols) desk.fetch_quote(s);
    auto market = desk.market(limits);
    if (options.force) market.recent = nullptr;  // the repeat guard is the check --force lifts
    auto plan = trading::plan_flatten(symbols, market);
    if (!plan)
        return out.fail(ErrorKind::Usage, fmt::format("Refused: {}\n", trading::command_line_text(plan.error(), {})),
                        refusal_status(plan.error()));
    json::Value doc = json::document("flatten");
    doc["dryRun"] = options.dry_run;
    doc["symbols"] = symbols;
    doc["cancels"] = json::Value::array();
    doc["closes"] = json::Value::array();
    doc["report"] = json::Value::array();
    const std::string scope = symbols.empty() ? std::string() : fmt::format(" of {}", fmt::join(symbols, ", "));
    // Success with an empty document; the three arrays were created above so that their keys are
    // present here too.
    if (plan->cancels.empty() && plan->closes.empty()) {
        out.result(fmt::format("Nothing to flatten: no working orders and no positions{}.\n", scope));
        out.document(doc);
        return 0;
    }
    const auto& venue = desk.venue();
    console.err(fmt::format("Flatten preview\n  {:<16} {}\n  {:<16} {} ({})\n", "Broker:", venue.broker, "Account:",
                            venue.account.empty() ? "?" : venue.account, venue.paper ? "Paper" : "Live"));
    for (const auto& o : plan->cancels) console.err(fmt::format("  1. cancel  {} {}\n", o.instrument.value_or("?"), order_line(o)));
    for (const auto& c : plan->closes)
        console.err(fmt::format("  2. close   {} {} {} ({}; sized to the position once nothing can fill)\n",
                                c.order.intent.symbol, to_text(c.order.request.side), c.order.intent.quantity,
                                c.whole_position ? "the broker's position close" : "a market order"));
    console.err("  The closes go out only once none of the cancelled orders can still fill.\n");
    // The entries are added in plan order with a null result. The send loop later fills them in by
    // index, so the order must match that of seq.cancels().
    for (const auto& o : plan->cancels) {
        json::Value e;
        e["orderId"] = json::text(o.order_id);
        e["symbol"] = json::text(o.instrument);
        e["side"] = json::text(o.side);
        e["quantity"] = json::number(o.quantity);
        e["result"] = nullptr;
        doc["cancels"].push_back(std::move(e));
    }
    for (const auto& c : plan->closes) {
        json::Value e;
        e["symbol"] = c.order.intent.symbol;
        e["side"] = to_text(c.order.request.side);
        e["quantity"] = c.order.intent.quantity;
        e["result"] = nullptr;
        doc["closes"].push_back(std::move(e));
    }
    if (options.dry_run) {
        std::string requests;
        for (const auto& o : plan->cancels) requests += trading::describe_cancel(desk.handle(), venue.account, o) + "\n";
        for (const auto& c : plan->closes) requests += trading::describe_close(desk.handle(), c) + "\n";
        // Drops the last line feed. The text cannot be empty here, because a plan without cancels
        // and closes has already returned.
        requests.pop_back();
        dry_run(console, requests);
        out.document(doc);
        return 0;
    }
    if (int status = desk.confirm()) return status;

    using Outcome = trading::FlattenSequence::Outcome;
    trading::FlattenSequence seq(*plan);
    auto handle = desk.shared_handle();
    nlohmann::ordered_json why;
    why["reason"] = "flatten";
    bool stopped = false;
    // A cancel that is rejected or unanswered does not stop the others, as taking down as many
    // orders as possible is still useful. The sequence notes each result by index.
    for (std::size_t i = 0; i < seq.cancels().size(); ++i) {
        const Order& o = seq.cancels()[i];
        const std::string shown = o.order_id.value_or("?");
        auto sending = desk.desk().send_cancel(handle, venue, o, why, options.wait);
        // The one case that ends the loop: the desk would not send. No close is sent after it,
        // because orders may still be working.
        if (!sending) {
            console.err(fmt::format("Cancel of order {} not sent: {}\n", shown, sending.error().message));
            stopped = true;
            break;
        }
        const SendResult& r = sending->result;
        seq.cancel_sent(i, r.kind, r.text);
        doc["cancels"][i]["result"] = r.kind == SendResult::Kind::Sent ? "sent" : trading::audit_outcome(r.kind);
        if (r.kind == SendResult::Kind::Sent) out.progress(fmt::format("Cancel of order {} sent.\n", shown));
        else if (r.kind == SendResult::Kind::Unknown)
            console.err(fmt::format("Cancel of order {}: no answer ({}): its outcome is UNKNOWN.\n", shown, r.text));
        else
            console.err(fmt::format("Cancel of order {} {}: {}\n", shown,
                                    r.kind == SendResult::Kind::Rejected ? "rejected" : "not sent", r.text));
    }
    // Starts the waiting time after the last cancel, not after the first.
    seq.cancels_done(trading::system_now_ms());
    auto step = trading::FlattenSequence::Step::Waiting;
    bool open = true;
    // Skipped altogether after a stop. Otherwise it looks at the state, takes in one event or
    // waits 250 ms, and looks again until the step changes or the stream closes.
    while (!stopped) {
        step = seq.advance(desk.state(), trading::system_now_ms());
        if (step != trading::FlattenSequence::Step::Waiting) break;
        open = desk.pump(Clock::now() + std::chrono::milliseconds(250), [](const BrokerEvent&) { return true; });
        if (!open) break;
    }
    int worst = 0;
    // Closing while an order can still fill could leave a new position behind, so a stop, a closed
    // stream and a time-out all end without a close. gave_up tells the sequence, so its report
    // covers the closes that were left out.
    if (stopped || !open || step != trading::FlattenSequence::Step::Ready) {
        seq.gave_up();
        console.err(stopped ? "Flatten stopped: a cancel could not be audited, so no close was sent.\n"
                    : !open ? "The stream closed while the orders were cancelled: no close was sent.\n"
                            : fmt::format("Orders still working after {} s: no close was sent.\n",
                                          trading::kCloseWaitMs / 1000));
    } else {
        // A new Market is made because time and state have moved on since the preview. The closes
        // are then planned again and may differ in size and number from those shown.
        auto now_market = desk.market(limits);
        if (options.force) now_market.recent = nullptr;
        for (auto& [symbol, close] : seq.closes(now_market)) {
            json::Value e;
            e["symbol"] = symbol;
            // A close that cannot be planned is noted and the next symbol still gets its turn.
            if (!close) {
                const std::string why_not = trading::command_line_text(close.error(), {});
                console.err(fmt::format("Close of {} not sent: {}\n", symbol, why_not));
                seq.close_result(symbol, Outcome::NotDone, why_not);
                e["result"] = "refused";
                e["reason"] = why_not;
            } else {
                close->order.intent.force = options.force;
                json::Value result;
                // One close is followed to its end before the next is sent. The last argument
                // keeps a late refusal from claiming that nothing had gone out.
                const int status = send_and_follow(
                    desk, close->order, "Close order",
                    [&](std::chrono::milliseconds wait) {
                        return desk.desk().send_close(handle, *close, wait, trading::Desk::Record::Later);
                    },
                    result, "The cancels were sent.");
                // Translates the exit status back into an outcome: 0 is done, the unknown status
                // stays unknown, and the rest is not done.
                const Outcome outcome = status == 0                   ? Outcome::Done
                                        : status == kExitUnknownOutcome ? Outcome::Unknown
                                                                        : Outcome::NotDone;
                seq.close_result(symbol, outcome,
                                 outcome == Outcome::Done      ? "sent and acknowledged"
                                 : outcome == Outcome::Unknown ? "sent; its outcome is unknown"
                                                               : "not done");
                e["side"] = to_text(close->order.request.side);
                e["quantity"] = close->order.intent.quantity;
                e["result"] = outcome == Outcome::Done ? "acknowledged" : outcome == Outcome::Unknown ? "unknown" : "failed";
                // Null when the close failed without a rejection. The member is present all the
                // same, and the filter below relies on that.
                e["outcome"] = result;
            }
            doc["closes"].push_back(std::move(e));
        }
    }
    // The closes planned at the preview are replaced by those of the moment.
    json::Value closes = json::Value::array();
    // Entries from the preview have neither an outcome nor a reason, while those added after
    // sending have one of the two. The preview ones drop out, so the array is empty when no close
    // was attempted.
    for (auto& c : doc["closes"])
        if (c.contains("outcome") || c.contains("reason")) closes.push_back(c);
    doc["closes"] = closes;
    std::string report = "Flatten report\n";
    // The same lines go into the printed table and the document, with the outcome spelled for
    // each.
    for (const auto& line : seq.report()) {
        const char* word = line.outcome == Outcome::Done ? "done" : line.outcome == Outcome::Unknown ? "UNKNOWN" : "not done";
        report += fmt::format("  {:<9} {}: {}\n", word, line.what, line.detail);
        json::Value l;
        l["what"] = line.what;
        l["outcome"] = line.outcome == Outcome::Done ? "done" : line.outcome == Outcome::Unknown ? "unknown" : "not_done";
        l["detail"] = line.detail;
        doc["report"].push_back(std::move(l));
    }
    out.result(report);
    // Derived from the recorded steps, cancels as well as closes. One unknown step outweighs any
    // number that were not done.
    if (seq.any(Outcome::Unknown)) worst = kExitUnknownOutcome;
    else if (seq.any(Outcome::NotDone)) worst = 1;
    // With JSON the report travels inside the error message, because the document is not written
    // in this case. A plain run has already printed it and just takes the status.
    if (worst == kExitUnknownOutcome && out.json())
        return out.fail(ErrorKind::UnknownOutcome,
                        "Flatten: an outcome is UNKNOWN. Check with 'quorvane-cli orders --long' and 'positions' "
                        "before sending anything again.\n" + report,
                        kExitUnknownOutcome);
    out.document(doc);
    return worst;
}

namespace {

// The sizes at the top of the symbol's order book.
struct QuoteRow {
    std::optional<double> bid_size, ask_size;
};

// The sizes a quote line shows: the book's top where the book has come,
// else the quote's own (a quote may come before the book, or without one).
QuoteRow shown_sizes(const PriceQuote* q, const QuoteRow& book) {
    // Bid and ask are filled in separately. A book with bid size 300 and no ask, and a quote with
    // sizes 200 and 100, give 300 and 100. A null quote leaves the book's sizes alone.
    QuoteRow out = book;
    if (q && !out.bid_size) out.bid_size = q->bid_size;
    if (q && !out.ask_size) out.ask_size = q->ask_size;
    return out;
}

// What one quote line shows besides its time: a watch prints a line only
// when this changed.
struct ShownQuote {
    // Compared member by member, so two lines that would differ only in their time count as equal
    // and are not printed twice.
    std::optional<double> bid, ask, bid_size, ask_size, last;
    friend bool operator==(const ShownQuote&, const ShownQuote&) = default;
};

// Uses the sizes as shown_sizes picks them, so a change that the line would not show does not
// cause a new line.
ShownQuote shown_quote(const PriceQuote& q, const QuoteRow& book) {
    const QuoteRow sizes = shown_sizes(&q, book);
    return {q.bid, q.ask, sizes.bid_size, sizes.ask_size, q.last};
}

std::string quote_header() {
    return fmt::format("{:<24}  {:<8} {:>10} {:>10} {:>8} {:>8} {:>10}\n", "Time", "Symbol", "Bid", "Ask", "BidSize",
                       "AskSize", "Last");
}

// A quoted price with at least the decimals of its tick (189.80, 0.1234;
// the screen shows them so too), more where the broker gave more: the
// columns line up and no digit is hidden.
std::string quote_price_text(const std::optional<double>& v) {
    if (!v) return "--";
    const std::string shortest = fmtx::display_f64(*v);
    // Text in exponent form or a value that is not finite has no decimals to count and is returned
    // as it is.
    if (!std::isfinite(*v) || shortest.find_first_of("eE") != std::string::npos) return shortest;
    const auto dot = shortest.find('.');
    // Counts the digits behind the point: "189.8" has 1 and, with a tick of two decimals, is
    // printed as "189.80"; "0.1234" has 4 and is left alone when its tick needs no more than that.
    const int has = dot == std::string::npos ? 0 : static_cast<int>(shortest.size() - dot - 1);
    const int tick = trading::tick_decimals(trading::tick_size(*v, std::nullopt));
    return has >= tick ? shortest : fmtx::fixed(*v, tick);
}

// The time is that of printing, not one the quote brought along.
std::string quote_line(const PriceQuote& q, const QuoteRow& book) {
    const QuoteRow sizes = shown_sizes(&q, book);
    return fmt::format("{:<24}  {:<8} {:>10} {:>10} {:>8} {:>8} {:>10}\n", now_iso_ms(), q.symbol,
                       quote_price_text(q.bid), quote_price_text(q.ask), price_text(sizes.bid_size),
                       price_text(sizes.ask_size), quote_price_text(q.last));
}

// One symbol's quote for the JSON output; all values null when there is none.
json::Value quote_json(const std::string& symbol, const PriceQuote* q, const QuoteRow& book) {
    const QuoteRow sizes = shown_sizes(q, book);
    json::Value v;
    v["symbol"] = symbol;
    v["bid"] = json::number(q ? q->bid : std::nullopt);
    v["ask"] = json::number(q ? q->ask : std::nullopt);
    v["bidSize"] = json::number(sizes.bid_size);
    v["askSize"] = json::number(sizes.ask_size);
    v["last"] = json::number(q ? q->last : std::nullopt);
    // The moment the document is made, or null when the symbol has no quote.
    v["time"] = q ? json::utc_time(trading::system_now_ms()) : json::Value(nullptr);
    return v;
}

// Decides whether a symbol can be shown at all; one of the three prices is enough. Callers test it
// before they take the quote with at(), which throws for a missing symbol.
bool has_price(const AppState& state, const std::string& symbol) {
    const auto it = state.quotes.find(symbol);
    return it != state.quotes.end() && (it->second.bid || it->second.ask || it->second.last);
}

// Bid, ask and last all known (brokers that send them one by one fill them in turn).
bool fully_quoted(const AppState& state, const std::string& symbol) {
    const auto it = state.quotes.find(symbol);
    return it != state.quotes.end() && it->second.bid && it->second.ask && it->second.last;
}

}  // namespace

// Runs in two phases: wait up to kQuoteWindow for the symbols to be quoted and print what is
// there, then, with `watch`, print further lines as quotes change until interrupted.
int run_quote(BrokerSession& session, const std::vector<std::string>& symbols, bool watch, const Output& out) {
    Console& console = out.console();
    auto stream = start_stream(session, console);
    if (!stream) return 1;
    AppState& state = session.state;
    drain(stream->events, [&](BrokerEvent& e) { state.apply(std::move(e)); });
    std::map<std::string, QuoteRow> rows;
    // Creates an empty row for each symbol. The row's presence is also how `take` knows that an
    // event concerns a requested symbol.
    for (const auto& s : symbols) rows[s];
    // The order book's top level gives the sizes, the quote feed the prices.
    if (auto r = session.handle->subscribe_depth(symbols, {}); !r)
        console.err(fmt::format("Depth subscription failed: {}\n", r.error().display()));
    // Prices are essential, so this failure ends the command, whereas a failed depth subscription
    // is only reported and the sizes then come from the quote.
    if (auto r = session.handle->subscribe_quotes(symbols); !r) {
        console.err(fmt::format("Quote subscription failed: {}\n", r.error().display()));
        return 1;
    }
    // Returns the symbol an event changed, if it is one of ours.
    auto take = [&](BrokerEvent& e) -> std::optional<std::string> {
        // Works on the event before it is applied, since apply takes it by move. The name is
        // copied for the same reason.
        std::optional<std::string> changed;
        if (auto* p = std::get_if<ev::PriceUpdate>(&e)) {
            // A previous close alone changes nothing the quote shows.
            const PriceQuote& q = p->quote;
            // True when the update brings a previous close and none of the other fields tested
            // here.
            const bool close_only = q.prev_close && !q.bid && !q.ask && !q.last && !q.timestamp && !q.volume;
            if (rows.contains(q.symbol) && !close_only) changed = q.symbol;
        } else if (auto* d = std::get_if<ev::MarketDepth>(&e)) {
            if (auto it = rows.find(d->symbol); it != rows.end()) {
                // Only the best level of each side is used. A side that comes empty keeps the size
                // last seen.
                QuoteRow next = it->second;
                if (!d->bids.empty()) next.bid_size = static_cast<double>(d->bids.front().size);
                if (!d->asks.empty()) next.ask_size = static_cast<double>(d->asks.front().size);
                if (next.bid_size != it->second.bid_size || next.ask_size != it->second.ask_size) {
                    it->second = next;
                    // A new size is stored either way but reported only once the symbol has a
                    // price, since without one no line can be printed.
                    if (has_price(state, d->symbol)) changed = d->symbol;
                }
            }
        }
        state.apply(std::move(e));
        return changed;
    };
    // Asks for bid, ask and last, stricter than has_price. Symbols that get only some of them use
    // up the window and are then shown with what they have.
    auto all_quoted = [&] {
        for (const auto& s : symbols)
            if (!fully_quoted(state, s)) return false;
        return true;
    };
    const auto end = wait_for_events(stream->events, kQuoteWindow, [&](BrokerEvent& e) {
        take(e);
        return all_quoted() ? Step::Finish : Step::Continue;
    });
    // A JSON run must not write a document and then an error for the same failure, so it stops
    // here. The plain run prints the quotes it got first and reports the closed stream after them.
    if (end == WaitEnd::Closed && out.json()) return out.fail(ErrorKind::Connection, "Quote stream closed.\n");
    // With --watch every JSON line is one quote (JSON Lines), the first ones
    // for the symbols quoted so far; without, one document lists them all.
    auto quote_document = [&](const std::string& s) {
        json::Value doc = json::document("quote");
        // Precondition: the symbol has a quote, as at() throws otherwise. Both callers check
        // has_price first.
        doc.update(quote_json(s, &state.quotes.at(s), rows[s]));
        return doc;
    };
    if (out.json() && watch) {
        for (const auto& s : symbols)
            if (has_price(state, s)) out.document(quote_document(s));
    } else if (out.json()) {
        json::Value doc = json::document("quote");
        doc["quotes"] = json::Value::array();
        for (const auto& s : symbols)
            doc["quotes"].push_back(quote_json(s, has_price(state, s) ? &state.quotes.at(s) : nullptr, rows[s]));
        out.document(doc);
    }
    // The last line printed per symbol: a watch prints only what changed.
    std::map<std::string, ShownQuote> shown;
    // Filled from the same state as the first lines, so the watch does not repeat them when
    // nothing has changed.
    for (const auto& s : symbols)
        if (has_price(state, s)) shown[s] = shown_quote(state.quotes.at(s), rows[s]);
    out.result(quote_header());
    for (const auto& s : symbols) {
        if (has_price(state, s)) out.result(quote_line(state.quotes.at(s), rows[s]));
        else out.result(fmt::format("{:<24}  {:<8} no quote within 5 s\n", now_iso_ms(), s));
    }
    console.flush();
    // Only plain output gets this far with a closed stream.
    if (end == WaitEnd::Closed) {
        console.err("Quote stream closed.\n");
        return 1;
    }
    if (!watch) return 0;

    // Installed only for the watch, so until this point an interrupt has its usual effect.
    struct sigaction action{};
    action.sa_handler = on_sigint;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    // The wait is cut into 200 ms pieces so that an interrupt is noticed soon even if no event
    // arrives. An interrupted watch ends with status 0.
    while (!g_interrupted.load()) {
        auto r = stream->events.recv_timeout(std::chrono::milliseconds(200));
        if (r.status == RecvStatus::Timeout) continue;
        if (r.status == RecvStatus::Disconnected) return out.fail(ErrorKind::Connection, "Quote stream closed.\n");
        // What has arrived together is one change: each symbol it moved
        // prints once, as it then stands, not once per field.
        std::vector<std::string> changed;
        // Collects each symbol once, in the order it first changed within the batch.
        auto note = [&](BrokerEvent& e) {
            if (auto symbol = take(e); symbol && std::ranges::find(changed, *symbol) == changed.end())
                changed.push_back(*symbol);
        };
        note(*r.value);
        // Takes in what is already queued without waiting. The bound makes sure that lines are
        // printed even when events arrive as fast as they are read.
        for (int n = 0; n < kWatchBatch; ++n) {
            auto more = stream->events.try_recv();
            if (more.status != RecvStatus::Ok) break;
            note(*more.value);
        }
        for (const auto& symbol : changed) {
            // An update may name one of our symbols and still bring no price to show.
            if (!has_price(state, symbol)) continue;
            const ShownQuote now = shown_quote(state.quotes.at(symbol), rows[symbol]);
            // A move that was undone within the batch leaves the line as it was: bid 10.01, 10.02
            // and back to 10.01 prints nothing.
            if (const auto it = shown.find(symbol); it != shown.end() && it->second == now) continue;
            shown[symbol] = now;
            if (out.json()) out.document(quote_document(symbol));
            else console.out(quote_line(state.quotes.at(symbol), rows[symbol]));
        }
        console.flush();
    }
    return 0;
}

// Accepts or declines one locate offer. It needs no event stream, because the desk's answer
// already carries the result and the locate is looked up in the state captured at connect.
int run_locate_answer(BrokerSession& session, const std::string& locate_id, bool accept,
                      std::optional<double> max_fee, const TradeOptions& options, const Output& out) {
    Console& console = out.console();
    // Checked before the dry run, so a dry run also shows a fee that is over the limit. Without a
    // limit the fee is not looked at.
    if (max_fee) {
        auto fee = trading::check_locate_fee(session.state, locate_id, *max_fee);
        if (!fee) {
            console.err(fmt::format("Refused: {}\n", fee.error().message));
            return refusal_status(fee.error());
        }
    }
    if (options.dry_run) {
        console.err(fmt::format("Dry run: nothing was sent. Would {} locate {}.\n", accept ? "accept" : "decline",
                                locate_id));
        return 0;
    }
    const trading::Venue venue = trading::venue_of(*session.handle, session.state);
    auto path = trading::audit_path(options.audit_path);
    if (!path) {
        console.err(fmt::format("Cannot locate the audit trail: {}. Nothing was sent.\n", path.error().display()));
        return 1;
    }
    trading::Desk desk(std::make_shared<trading::AuditTrail>(*path));
    // What the audit trail stores with the answer; the fee limit is included only when one was
    // given.
    nlohmann::ordered_json fields;
    fields["locate_id"] = locate_id;
    if (max_fee) fields["max_fee"] = *max_fee;
    const auto sending = desk.answer_locate(session.handle, venue, locate_id, accept, fields, options.wait);
    // Nothing reached the broker in this case, so no decision is reported.
    if (!sending) {
        console.err(fmt::format("{}. Nothing was sent.\n", sending.error().message));
        return 1;
    }
    const SendResult& r = sending->result;
    // Starts as success and is replaced unless the answer was sent. A result without an error of
    // its own becomes one made from its text, with a time-out as the cause, so
    // report_locate_decision has an error to work with in each case.
    Result<void> reply;
    if (r.kind != SendResult::Kind::Sent)
        reply = fail(r.error ? *r.error : Error::io(r.text).with_cause(Error::Cause::Timeout));
    return report_locate_decision(reply, accept, locate_id, out);
}

}  // namespace quorvane::cli
