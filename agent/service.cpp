/*
 * Serves front ends from one live broker session: a request line enters through dispatch, which
 * takes back a pending call, attaches a stream, starts a call, or falls through to the plain ops
 * in answer. Most broker operations run on pool threads and post their results back through the
 * session, where finished replies or writes a late record. An atomic fate shared by the job and
 * the call table leaves Queued once, to Running or to GivenUp, and whoever makes that change
 * decides whether the broker is contacted. Session events are broadcast to subscribers as they
 * come. Work that follows from a changed link, a departed caller or a new subscription waits for
 * observe, which therefore has to be run again after such changes.
 */
#include "service.h"

#include <unistd.h>

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "quorvane/debug.h"
#include "quorvane/state_codec.h"

namespace quorvane::agent {
namespace {

// Gives a pointer into the given JSON, valid while that JSON lives unchanged. A missing key gives
// null, and so does a value that is not an object, because find then returns end(). A key holding
// JSON null gives a real pointer, so callers for whom null differs from absent test for it.
const Json* member(const Json& json, const char* key) {
    const auto it = json.find(key);
    return it == json.end() ? nullptr : &*it;
}

// Nothing is converted: the number 5 gives nullopt like a missing key. An empty string counts as
// present.
std::optional<std::string> text_arg(const Json& args, const char* key) {
    const Json* v = member(args, key);
    return v && v->is_string() ? std::optional(v->get<std::string>()) : std::nullopt;
}

// One element that is not a string refuses the whole list, so a caller never acts on half of what
// was asked. An empty array is a valid empty list, and duplicates are kept.
std::optional<std::vector<std::string>> symbols_arg(const Json& args, const char* key) {
    const Json* v = member(args, key);
    if (!v || !v->is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& s : *v) {
        if (!s.is_string()) return std::nullopt;
        out.push_back(s.get<std::string>());
    }
    return out;
}

std::string value_answer(Json value) { return to_line(Json{{"ok", true}, {"value", std::move(value)}}); }

// The code is the same for a broker's failure and for a call refused here before sending; the
// encoded error under "failure" is what carries the difference.
std::string failure_answer(const Error& error) {
    return to_line(Json{{"ok", false}, {"code", "broker-error"}, {"error", error.message()},
                        {"failure", error_to_json(error)}});
}

// A refusal of a call that was not sent to the broker.
Error not_sent(std::string_view why) {
    // The suffix is a promise to the caller that repeating the call cannot double an order, so use
    // this just where no broker operation was started. For example, "the agent is stopping"
    // becomes "the agent is stopping; nothing was sent".
    return Error::io(fmt::format("{}; nothing was sent", why)).with_cause(Error::Cause::Refused);
}

template <class T>
std::string result_answer(const Result<T>& result) {
    // The branches are chosen at compile time because they do not all compile for every T: a void
    // result has no value to dereference and answers null, and a string goes out as it is, without
    // the codec.
    if (!result) return failure_answer(result.error());
    if constexpr (std::is_void_v<T>) return value_answer(nullptr);
    else if constexpr (std::is_same_v<T, std::string>) return value_answer(*result);
    else return value_answer(codec::to_json(*result));
}

constexpr const char* kBadArgs = "the call's arguments are missing or mistyped";
constexpr const char* kConnectionGone = "the agent's broker connection changed or is down";
constexpr const char* kStopping = "the agent is stopping";
// A call whose request names no deadline (an older client) is given this long.
constexpr std::chrono::seconds kDefaultDeadline{60};

using Steady = std::chrono::steady_clock;

// The deadline a call names: milliseconds of the machine's monotonic clock,
// which every process on it shares.
std::optional<Steady::time_point> deadline_arg(const Json& request) {
    // A missing deadline means 60 seconds from now, but one that is null, negative or fractional
    // gives nullopt, which callers answer as malformed. The number is a point on the clock, not a
    // duration: 5000 means five seconds after the clock's epoch, not five seconds from now.
    const Json* v = member(request, "deadline");
    if (!v) return Steady::now() + kDefaultDeadline;
    if (!v->is_number_unsigned()) return std::nullopt;
    return Steady::time_point(std::chrono::milliseconds(v->get<std::uint64_t>()));
}

// Where a late answer to the call is written, when its caller said so.
// False when the request holds something other than a complete record.
bool late_arg(const Json& request, std::optional<CallTerms::Record>& record) {
    // Absent and null both mean that no late record is wanted: the result is true and the record
    // stays empty. An object must be complete, and its audit path absolute, since a relative one
    // would resolve against the agent's working directory instead of the caller's. So "log/audit"
    // is refused and "/log/audit" is taken.
    const Json* v = member(request, "late");
    if (!v || v->is_null()) return true;
    if (!v->is_object()) return false;
    const auto audit = text_arg(*v, "audit");
    const auto intent = text_arg(*v, "intent");
    const auto broker = text_arg(*v, "broker");
    const auto account = text_arg(*v, "account");
    const auto sent = text_arg(*v, "sentOutcome");
    const Json* paper = member(*v, "paper");
    if (!audit || !audit->starts_with('/') || !intent || !broker || !account || !sent || !paper ||
        !paper->is_boolean())
        return false;
    record = CallTerms::Record{*audit, *intent, *broker, *account, paper->get<bool>(), *sent};
    return true;
}
// What the attached front ends together keep subscribed, per feed.
constexpr std::size_t kMaxSymbols = 1000;

// A call's answer line and, for an order, cancel, close or locate answer,
// its result as the desk would classify it (a late answer is recorded so).
struct Performed {
    std::string answer;
    // Empty for reads and for requests that did not decode; finished then writes no late record.
    std::optional<trading::SendResult> outcome;
    std::optional<OrderAck> ack;  // a held bracket's entry that the broker took
};

// The caller classifies the result itself, because result_of takes a further argument for cancels
// and closes.
template <class T>
Performed with_outcome(const Result<T>& result, trading::SendResult outcome) {
    return {result_answer(result), std::move(outcome)};
}

// One broker operation on the handle, on a call thread. Arguments were
// checked before it was queued, so reading them cannot fail.
Performed perform(BrokerHandle& handle, const std::string& method, const Json& args) {
    // The empty fallback is not expected to be used, since valid_args has already required each
    // text key read through here.
    const auto text = [&](const char* key) { return text_arg(args, key).value_or(""); };
    if (method == "place_order") {
        auto request = codec::from_json<OrderRequest>(args.at("request"));
        // For this method valid_args checked just that "request" is present, so decoding can still
        // fail here. The broker has not been called at that point, and the missing outcome keeps a
        // late record from being written.
        if (!request) return {error_answer("malformed", kBadArgs), std::nullopt};
        const auto placed = handle.place_order(*request);
        return with_outcome(placed, trading::result_of(placed));
    }
    if (method == "place_held_bracket") {
        // Only the entry goes out here; its exits are the holder's, on the serving thread.
        auto request = codec::from_json<HeldBracketRequest>(args.at("request"));
        if (!request) return {error_answer("malformed", kBadArgs), std::nullopt};
        const auto placed = handle.place_order(request->orders.entry);
        Performed p = with_outcome(placed, trading::result_of(placed));
        // The ack is set on success alone; finished takes it as the sign that there is an entry
        // whose exits need holding.
        if (placed) p.ack = *placed;
        return p;
    }
    if (method == "cancel_order") {
        const auto r = handle.cancel_order(text("account_id"), text("order_id"));
        return with_outcome(r, trading::result_of(r, false));
    }
    if (method == "modify_order") {
        auto request = codec::from_json<OrderRequest>(args.at("request"));
        if (!request) return {error_answer("malformed", kBadArgs), std::nullopt};
        const auto r = handle.modify_order(text("order_id"), *request);
        return with_outcome(r, trading::result_of(r));
    }
    if (method == "place_bracket") {
        auto request = codec::from_json<BracketRequest>(args.at("request"));
        if (!request) return {error_answer("malformed", kBadArgs), std::nullopt};
        const auto r = handle.place_bracket(*request);
        return with_outcome(r, trading::result_of(r));
    }
    if (method == "close_position") {
        const auto r = handle.close_position(text("position_code"), text("symbol"));
        return with_outcome(r, trading::result_of(r, true));
    }
    if (method == "accept_short_locate" || method == "decline_short_locate") {
        const auto r = method == "accept_short_locate" ? handle.accept_short_locate(text("locate_id"))
                                                       : handle.decline_short_locate(text("locate_id"));
        return with_outcome(r, trading::result_of(r));
    }
    if (method == "search_symbol") return {result_answer(handle.search_symbol(text("query"))), std::nullopt};
    if (method == "get_instrument_info") return {result_answer(handle.get_instrument_info(text("symbol"))), std::nullopt};
    if (method == "get_positions") return {result_answer(handle.get_positions()), std::nullopt};
    if (method == "get_orders") return {result_answer(handle.get_orders()), std::nullopt};
    // The unchecked read of quantity relies on valid_args having seen an integer there; without
    // that check, at or get would throw on the pool thread.
    if (method == "request_short_locate")
        return {result_answer(handle.request_short_locate(text("symbol"), args.at("quantity").get<std::int64_t>(),
                                                          text("destination"))),
                std::nullopt};
    // Queued calls have passed valid_args, which refuses names it does not list, so this is
    // reached if a method is listed there but not handled here. A new method has to be added in
    // both places.
    return {error_answer("unknown-method", "unknown method"), std::nullopt};
}

// The arguments each queued operation reads, checked before it is queued.
bool valid_args(const std::string& method, const Json& args) {
    // True when each named key holds a string; empty strings pass.
    const auto texts = [&](std::initializer_list<const char*> keys) {
        return std::all_of(keys.begin(), keys.end(), [&](const char* k) { return text_arg(args, k).has_value(); });
    };
    if (method == "place_order") return member(args, "request") != nullptr;
    if (method == "cancel_order") return texts({"account_id", "order_id"});
    if (method == "modify_order") return texts({"order_id"}) && member(args, "request") != nullptr;
    if (method == "place_bracket") return member(args, "request") != nullptr;
    // Decoded in full here, unlike the other requests, because the queued job later dereferences a
    // second decoding of the same arguments without testing it.
    if (method == "place_held_bracket")
        return member(args, "request") && codec::from_json<HeldBracketRequest>(args.at("request")).has_value();
    if (method == "close_position") return texts({"position_code", "symbol"});
    if (method == "search_symbol") return texts({"query"});
    if (method == "get_instrument_info") return texts({"symbol"});
    if (method == "get_positions" || method == "get_orders") return true;
    if (method == "request_short_locate") {
        const Json* q = member(args, "quantity");
        return texts({"symbol", "destination"}) && q && q->is_number_integer();
    }
    if (method == "accept_short_locate" || method == "decline_short_locate") return texts({"locate_id"});
    return false;
}

}  // namespace

// The server may be null, in which case no streams or calls are served and dispatch sends
// everything to answer. self_ is a shared cell holding this object's address: call jobs keep a
// weak pointer to it, so a completion that arrives after destruction finds nothing to call.
Service::Service(live::LiveSession& session, Identity identity, std::int64_t started_ms,
                 std::function<std::int64_t()> clock, Server* server, std::size_t call_threads)
    : session_(session), identity_(std::move(identity)), started_ms_(started_ms), clock_(std::move(clock)),
      server_(server), self_(std::make_shared<Service*>(this)), pool_(call_threads) {
    session_.set_observer([this](const BrokerEvent& event, const AppState&) {
        // The holder and the fill log take the event before it is broadcast, so a front end
        // reacting to it meets records that already include it.
        if (holder_) holder_->observe(event);
        fills_.note(event, caps_ && caps_->fills_in_orders);
        // Only noted here; observe compares the positions with the fill log later, once for
        // however many such events came in between.
        if (std::holds_alternative<ev::Positions>(event)) positions_changed_ = true;
        broadcast(event);
    });
    // The session may already be connected, so capabilities and link state are picked up at once
    // instead of at the next change.
    observe();
}

// The observer captures this object, so it is detached before anything is torn down. finish then
// ends the streams and answers queued calls if that has not happened yet, and clearing the shared
// cell turns call completions still to come into no-ops.
Service::~Service() {
    session_.set_observer({});
    finish();
    *self_ = nullptr;
}

void Service::finish() {
    if (holder_) holder_->finish();
    // The farewell goes out once: the destructor calls finish again, and by then finished_ is set.
    if (!finished_ && server_) {
        // Every stream ends with its own word, not with a broken socket.
        for (const Subscriber& s : subscribers_)
            server_->push(s.connection,
                          to_line(Json{{"event", codec::to_json(BrokerEvent(ev::Disconnected{"agent_stopped"}))}}),
                          true);
        subscribers_.clear();
        wants_.clear();  // nothing is unsubscribed: the session ends with the agent
    }
    finished_ = true;
    // Queued calls are answered and dropped. A call that is already Running fails the exchange and
    // stays in the table, so that its real answer can still reach its caller through finished.
    std::erase_if(calls_, [&](const auto& call) {
        auto queued = Fate::Queued;
        if (!call.second.fate->compare_exchange_strong(queued, Fate::GivenUp)) return false;
        if (server_) server_->reply(call.first, failure_answer(not_sent(kStopping)));
        return true;
    });
}

bool Service::idle() const { return pool_.pending() == 0; }

// Adds up three groups: running calls whose callers wait, running calls whose callers gave up, and
// the holder's own sends. Queued calls do not count. With two running and one queued in calls_,
// one in unwaited_ and no holder, the result is 3.
std::size_t Service::calls_running() const {
    return static_cast<std::size_t>(std::count_if(calls_.begin(), calls_.end(), [](const auto& call) {
               return call.second.fate->load() == Fate::Running;
           })) +
           unwaited_.size() + (holder_ ? holder_->in_flight() : 0);
}

// The latest deadline over the same three groups that calls_running counts, or nullopt when there
// are none. The stop op dereferences this once the count is above zero, so the two functions must
// keep covering the same calls.
std::optional<std::chrono::steady_clock::time_point> Service::last_deadline() const {
    std::optional<Steady::time_point> last = holder_ ? holder_->last_deadline() : std::nullopt;
    const auto later = [&](Steady::time_point t) {
        if (!last || t > *last) last = t;
    };
    for (const auto& [connection, call] : calls_)
        if (call.fate->load() == Fate::Running) later(call.deadline);
    for (const auto& [fate, until] : unwaited_) later(until);
    return last;
}

void Service::let_run(const PendingCall& call) {
    // A call that never reached Running has nothing at the broker to wait for.
    if (call.fate->load() != Fate::Running) return;
    // Once the stop has said how long it takes, a call given up since keeps
    // to the wait its caller's deadline set: the stop never outlasts its word.
    const bool stopping = stop_ || finished_;
    // With a deadline at second 10, a call given up in normal running is tracked until second 10
    // plus kLongestBrokerRequest; during a stop it is tracked until second 10 exactly. The entry
    // goes away earlier if settle sees the call end.
    unwaited_.emplace_back(call.fate, call.deadline + (stopping ? std::chrono::milliseconds(0) : kLongestBrokerRequest));
}

// Closes the books on a call that ended, and tells whether its caller is still waiting for it. The
// fates are compared because the connection may have withdrawn this call and made another since; a
// match by connection alone would hand the old answer to the new call and drop the new call's
// entry.
bool Service::settle(ConnectionId connection, const SharedFate& fate) {
    std::erase_if(unwaited_, [&](const auto& u) { return u.first == fate; });
    const auto it = calls_.find(connection);
    if (it == calls_.end() || it->second.fate != fate) return false;
    calls_.erase(it);
    return true;
}

// Combines the positions held now with every logged fill since the given time to get what was held
// then. The upper bound is the largest integer so that no later fill is left out. Costs are
// cleared so that comparing two results looks at holdings alone.
std::vector<StartPosition> Service::start_since(std::int64_t from) const {
    auto start = start_positions(session_.state().positions,
                                 fills_.between(from, std::numeric_limits<std::int64_t>::max()));
    for (auto& s : start) s.cost.reset();  // what was held, not at which cost
    return start;
}

void Service::observe() {
    // If positions moved in a way the logged fills do not explain, a fill was missed and the log
    // no longer counts as complete. Suppose the start was 100 and a fill of 50 makes 150: the
    // start still computes to 100. A position of 170 with the same fills gives 120, so the claim
    // is dropped and the next fetch_fills asks the broker. The flag is cleared first, whether or
    // not there is a claim to test.
    if (std::exchange(positions_changed_, false) && fills_complete_since_ &&
        start_since(fills_complete_since_->first) != start_as_told_)
        fills_complete_since_.reset();
    if (session_.link() == live::Link::Connected) {
        down_since_ms_.reset();
        if (auto handle = session_.handle()) {
            // Kept when the link drops, so state requests can still report capabilities while the
            // broker is away.
            caps_ = handle->capabilities();
            if (holder_) {
                // A new connection's state came whole, not as events: the
                // holder catches up from its records (what filled while no
                // connection, or no agent, watched is due now).
                if (std::exchange(holder_generation_, session_.connections()) != session_.connections())
                    if (const auto& current = session_.state().current_account)
                        holder_->observe(session_.state().orders, current->id);
                // Runs after the catch-up above, so the holder decides on current orders. Once
                // finish has run it is no longer driven and starts nothing new from here.
                if (!finished_) holder_->drive(trading::venue_of(*handle, session_.state()), session_.connections());
            }
        }
    } else if (!down_since_ms_) {
        // Set at the first observe that finds the link down and left alone by later ones, so the
        // outage is measured from its start.
        down_since_ms_ = clock_();
    }
    // What follows concerns callers and streams, which do not exist without a server.
    if (!server_) return;
    // A caller that left has stopped waiting: a queued call of its is never
    // started, and one at the broker is answered into the audit trail.
    std::erase_if(calls_, [&](const auto& call) {
        if (server_->connected(call.first)) return false;
        auto queued = Fate::Queued;
        // A failed exchange means the job had already started. The entry still leaves calls_, but
        // let_run keeps the call counted, so a stop goes on waiting for it.
        if (!call.second.fate->compare_exchange_strong(queued, Fate::GivenUp)) let_run(call.second);
        return true;
    });
    // A stream belongs to the connection its state came from: once that is
    // gone, its subscribers are told and let go; they attach again.
    const bool up = session_.link() == live::Link::Connected;
    std::erase_if(subscribers_, [&](const Subscriber& s) {
        // Being connected is not enough: a stream attached on connection 3 is let go when the link
        // is up again as connection 4, because its state snapshot and the events it saw belong to
        // 3.
        if (up && s.generation == session_.connections()) return false;
        const std::string reason = up ? "agent_reconnected" : session_.link_detail();
        server_->push(s.connection, to_line(Json{{"event", codec::to_json(BrokerEvent(ev::Disconnected{reason}))}}),
                      true);
        return true;
    });
    // A front end that left (its stream's connection closed) wants nothing more.
    std::erase_if(subscribers_, [&](const Subscriber& s) { return !server_->connected(s.connection); });
    // Has to follow both removals above, since it keeps wants just for connections still among the
    // subscribers.
    forget_gone_streams();
    // Gives a new subscription the value already known, which broadcast would not send until the
    // next change. It goes to the asking stream alone. A symbol with no data yet is skipped and
    // not retried, as its first live event will reach the stream anyway.
    const auto replay = [&](auto& replays, const auto& event_of) {
        for (const auto& [connection, symbols] : replays)
            for (const auto& symbol : symbols)
                if (auto event = event_of(symbol))
                    server_->push(connection, to_line(Json{{"event", codec::to_json(BrokerEvent(*event))}}));
        replays.clear();
    };
    replay(quote_replays_, [&](const std::string& symbol) -> std::optional<ev::PriceUpdate> {
        const auto it = session_.state().quotes.find(symbol);
        if (it == session_.state().quotes.end()) return std::nullopt;
        return ev::PriceUpdate{it->second};
    });
    replay(depth_replays_, [&](const std::string& symbol) -> std::optional<ev::MarketDepth> {
        const live::Book* book = session_.book(symbol);
        // A book with one empty side is still sent; only one with nothing on either side is held
        // back.
        if (!book || (book->bids.empty() && book->asks.empty())) return std::nullopt;
        return ev::MarketDepth{symbol, book->bids, book->asks};
    });
}

// Market data goes to the front ends that asked for its symbol; everything
// else (orders, positions, balances, accounts, locates, rejections, the end
// of the stream) is the account's and goes to all.
void Service::broadcast(const BrokerEvent& event) {
    if (subscribers_.empty() || std::holds_alternative<ev::Idle>(event)) return;
    // Pairs the member of Wants to look in with the symbol to look for. It stays empty for account
    // events. The symbol pointer leads into the event, so it must not outlive this call.
    std::optional<std::pair<Feed, const std::string*>> market;
    if (const auto* p = std::get_if<ev::PriceUpdate>(&event)) market.emplace(&Wants::quotes, &p->quote.symbol);
    else if (const auto* d = std::get_if<ev::MarketDepth>(&event)) market.emplace(&Wants::depth, &d->symbol);
    else if (const auto* t = std::get_if<ev::TimeAndSale>(&event)) market.emplace(&Wants::prints, &t->symbol);
    // A stream that has never subscribed has no entry in wants_ and gets no market data, though it
    // still gets account events.
    const auto wants = [&](const Subscriber& s) {
        if (!market) return true;
        const auto it = wants_.find(s.connection);
        return it != wants_.end() && (it->second.*market->first).contains(*market->second);
    };
    std::optional<std::string> line;  // encoded once, for the first front end that gets it
    std::erase_if(subscribers_, [&](const Subscriber& s) {
        if (!wants(s)) return false;
        if (!line) line = to_line(Json{{"event", codec::to_json(event)}});
        // A failed push drops the subscriber at once, but its wants stay until observe runs
        // forget_gone_streams, so the broker subscriptions are not changed in the middle of an
        // event.
        return !server_->push(s.connection, *line);
    });
}

Result<void> Service::hold_brackets(const std::string& audit_path) {
    BracketHolder::Seams seams;
    // A bracket's sends take a key of their own in the call pool, apart from every front end's.
    seams.submit = [this](std::uint64_t key, std::function<void()> job) {
        // Counts down from the top of the key range while front ends use their stream numbers: key
        // 0 becomes the largest 64-bit value and key 1 the one below it. Sharing a key would make
        // a bracket's exit queue behind a front end's slow call.
        pool_.submit(std::numeric_limits<std::uint64_t>::max() - key, std::move(job));
    };
    seams.post = [this](live::Done done) { session_.post(std::move(done)); };
    seams.connection = [this] { return session_.connection(); };
    seams.notify = [this](std::string text) { broadcast(ev::Notice{std::move(text)}); };
    auto holder = BracketHolder::open(audit_path, std::move(seams));
    if (!holder) {
        // Kept so that hello can report why nothing is held and a refused place_held_bracket can
        // name the reason.
        holder_problem_ = holder.error().display();
        return fail(holder.error());
    }
    holder_ = std::move(*holder);
    // Zero makes the observe below treat an existing connection as new, so the holder is shown the
    // account's present orders straight away instead of after the next reconnect.
    holder_generation_ = 0;
    observe();
    return {};
}

// Holding is offered when there is a holder and the broker does not link brackets itself. call
// refuses place_held_bracket by this same result, so what clients are told and what is accepted
// agree.
Capabilities Service::served_caps() const {
    Capabilities caps = caps_.value_or(Capabilities{});
    caps.held_brackets = holder_ != nullptr && !caps.native_brackets;
    return caps;
}

Json Service::brackets_json() const {
    // The problem is null when opening a holder has not failed, and the error text when it has.
    if (!holder_) return Json{{"held", 0}, {"problem", holder_problem_.empty() ? Json() : Json(holder_problem_)}};
    Json list = Json::array();
    std::size_t active = 0;
    for (const auto& l : holder_->listing()) {
        if (l.state == "active") ++active;
        list.push_back(Json(trading::listing_to_json(l)));
    }
    // "held" counts all listed brackets and "active" just those in that state: three listed with
    // one active give 3 and 1. Braced initialisers are evaluated left to right, so the size is
    // read before the list is moved from; the list has to stay after it.
    return Json{{"held", list.size()}, {"active", active}, {"file", holder_->file()}, {"brackets", std::move(list)}};
}

trading::Venue Service::served_venue() const {
    if (const auto handle = session_.handle()) return trading::venue_of(*handle, session_.state());
    // While the link is down: the same broker and account, as the state last had them.
    trading::Venue venue;
    venue.broker = identity_.broker;
    if (const auto& current = session_.state().current_account) {
        venue.account = current->id;
        // An account whose paper flag is unknown is reported as not paper.
        venue.paper = current->paper.value_or(false);
    }
    venue.caps = caps_.value_or(Capabilities{});
    return venue;
}

// Asks the holder to take over the exits of an entry that has gone out. The answer is a success
// even when holding fails, because the entry is at the broker and the caller must not send it
// again; the reason then stands in not_held. The checks run in order: a holder, an order id to
// follow, then the holder's own verdict.
std::string Service::held_answer(const HeldBracketRequest& request, trading::SendResult& outcome, const OrderAck& ack) {
    HeldBracketAck answer{ack, false, {}};
    if (!holder_) answer.not_held = "the agent holds no brackets";
    else if (!outcome.order_id) answer.not_held = "the broker's answer named no order id to follow";
    else if (auto problem = holder_->hold(request, *outcome.order_id, served_venue())) answer.not_held = *problem;
    else answer.held = true;
    if (!answer.held)
        log_always(fmt::format("[agent] bracket {}: entry order {} went out, its exits are NOT held: {}", request.id,
                               outcome.order_id.value_or("?"), answer.not_held));
    // Stored in the caller's outcome, so that a late audit record also says whether the exits are
    // held.
    outcome.holding = trading::SendResult::Holding{answer.held, answer.not_held};
    return value_answer(codec::to_json(answer));
}

Json Service::link_json() const {
    Json link{{"state", live::link_text(session_.link())}, {"connections", session_.connections()}};
    // These fields depend on observe having noticed the outage, so for a moment a link can show as
    // down without them. Down since 1000 with the clock at 4500 gives a downForMs of 3500.
    if (down_since_ms_) {
        link["downSince"] = epoch_ms_to_iso_ms(*down_since_ms_);
        link["downForMs"] = clock_() - *down_since_ms_;
        link["detail"] = session_.link_detail();
    }
    return link;
}

Answer Service::dispatch(ConnectionId connection, std::string_view request) {
    // Whatever a caller says while its call is pending takes the call back
    // (the client sends {"op":"withdraw"} once it stops waiting).
    if (calls_.contains(connection)) return withdraw(connection);
    // Parsing without exceptions yields a discarded value for bad text. That is not an object, so
    // the request falls through to answer, which reports it as malformed.
    const Json req = Json::parse(request, nullptr, false);
    if (server_ && req.is_object()) {
        const Json* op = member(req, "op");
        if (op && *op == "attach") return attach(connection, req);
        if (op && *op == "call") return call(connection, req);
    }
    return Answer{answer(request)};
}

// Returns nothing when the request may go on, and otherwise the finished refusal line. attach,
// call and the state op ask this first; hello and stop do not.
std::optional<std::string> Service::refusal_of_identity(const Json& req) const {
    const Json* wanted = member(req, "identity");
    const auto identity = wanted ? identity_from_json(*wanted) : std::nullopt;
    if (!identity) return error_answer("malformed", "the request has no valid \"identity\"");
    if (!serves(identity_, *identity)) return error_answer("other-configuration", "the agent serves another configuration");
    return std::nullopt;
}

Answer Service::attach(ConnectionId connection, const Json& req) {
    if (auto refused = refusal_of_identity(req)) return Answer{std::move(*refused)};
    if (finished_) return Answer{error_answer("stopping", kStopping)};
    const Json* protocol = member(req, "protocol");
    if (!protocol || *protocol != kProtocol)
        return Answer{error_answer("protocol", "the agent speaks another protocol version")};
    // Capabilities are first set when observe finds a connection, so this refuses clients until
    // the broker has been reached once.
    if (!caps_) return Answer{error_answer("not-ready", "the agent has not connected yet")};
    // Streams take only their share of the connections: the rest stay free
    // for the calls of the front ends already attached.
    if (const std::size_t streams = server_->streams(); streams >= server_->limits().max_streams)
        return Answer{error_answer("busy", fmt::format("the agent has {} front ends attached, the most it takes "
                                                       "beside their orders",
                                                       streams))};
    const auto handle = session_.handle();
    if (session_.link() != live::Link::Connected || !handle)
        return Answer{error_answer("stream-down", "the agent's broker stream is down (" + session_.link_detail() + ")")};
    // The subscriber is added in the same step that takes the state snapshot below, so no event
    // can fall between the two. The connection count stored with it is what observe later compares
    // to end the stream.
    subscribers_.push_back({connection, session_.connections()});
    // The client sends two of these numbers back with each call: "connection" proves which broker
    // connection its state came from, and "stream" names whose subscriptions and whose queue the
    // call belongs to.
    return Answer{to_line(Json{{"ok", true},
                               {"state", state_to_json(session_.state())},
                               {"capabilities", capabilities_to_json(served_caps())},
                               {"broker", handle->broker_name()},
                               {"quotesCarryClose", handle->quotes_carry_close()},
                               {"connection", session_.connections()},
                               {"stream", connection},
                               {"link", link_json()}}),
                  Answer::Mode::Stream};
}

// A set, so a symbol wanted by several front ends is subscribed once and stays until the last of
// them drops it.
std::set<std::string> Service::wanted_by_any(Feed feed) const {
    std::set<std::string> all;
    for (const auto& [stream, w] : wants_) all.insert((w.*feed).begin(), (w.*feed).end());
    return all;
}

// Hands the session the full list for each feed rather than a change; a symbol is dropped by no
// longer being in it.
void Service::resubscribe() {
    const auto list = [&](Feed feed) {
        const auto all = wanted_by_any(feed);
        return std::vector<std::string>(all.begin(), all.end());
    };
    session_.set_quotes(list(&Wants::quotes));
    session_.set_depth(list(&Wants::depth));
    session_.set_prints(list(&Wants::prints));
}

void Service::forget_gone_streams() {
    const auto gone = std::erase_if(wants_, [&](const auto& w) {
        return std::none_of(subscribers_.begin(), subscribers_.end(),
                            [&](const Subscriber& s) { return s.connection == w.first; });
    });
    // The session's lists are sent again just when an entry was removed, as observe comes through
    // here on each pass with a server.
    if (gone > 0) resubscribe();
}

std::string Service::subscription(const std::string& method, const Json& args, ConnectionId stream) {
    const auto symbols = symbols_arg(args, "symbols");
    // A missing "remove" is an empty list, while one that is present but mistyped refuses the
    // call.
    const auto remove = member(args, "remove") ? symbols_arg(args, "remove") : std::vector<std::string>{};
    if (!symbols || !remove) return error_answer("malformed", kBadArgs);
    // A subscription belongs to the front end whose stream it names; one no
    // longer attached has nothing to keep.
    if (std::none_of(subscribers_.begin(), subscribers_.end(),
                     [&](const Subscriber& s) { return s.connection == stream; }))
        return failure_answer(not_sent("the call names no stream attached to the agent"));
    // Both quote methods land on the last branch; call lets no other method names through to here.
    const Feed feed = method == "subscribe_depth"         ? &Wants::depth
                      : method == "subscribe_timeandsale" ? &Wants::prints
                                                          : &Wants::quotes;
    const bool stopping = method == "unsubscribe_quotes";
    // For unsubscribe_quotes the "symbols" list holds what to drop, and "remove" is not used. The
    // conditional yields a temporary copy, which the reference keeps alive to the end of the
    // function.
    const std::vector<std::string>& adds = stopping ? std::vector<std::string>{} : *symbols;
    const std::vector<std::string>& drops = stopping ? *symbols : *remove;
    // The bound is on what would be live: the symbols asked for (as many as
    // were named) and those others want besides.
    const std::set<std::string> asked(adds.begin(), adds.end());
    // Asking for A, A and B while B and C are already wanted counts 3 for the request, as
    // duplicates are not merged, and 1 for C, which makes 4.
    std::size_t live = adds.size();
    for (const auto& symbol : wanted_by_any(feed)) live += asked.contains(symbol) ? 0 : 1;
    // A request that only drops symbols passes whatever the count, so a front end can always get
    // back under the bound.
    if (!adds.empty() && live > kMaxSymbols)
        return failure_answer(
            Error::config(fmt::format("the agent keeps at most {} symbols per feed", kMaxSymbols))
                .with_cause(Error::Cause::Invalid));
    // Creates the entry on first use. The check for an attached stream above matters here, because
    // an entry is cleaned up by noticing that its stream has gone.
    std::set<std::string>& mine = wants_[stream].*feed;
    // Additions go in before removals, so a symbol named in both lists ends up unsubscribed.
    mine.insert(adds.begin(), adds.end());
    for (const auto& symbol : drops) mine.erase(symbol);
    resubscribe();
    // Queued for observe to deliver. Quotes and depth have a current value to repeat; prints are
    // single events and get no replay.
    if (!adds.empty() && feed == &Wants::quotes) quote_replays_.emplace_back(stream, adds);
    if (!adds.empty() && feed == &Wants::depth) depth_replays_.emplace_back(stream, adds);
    return value_answer(nullptr);
}

// Checks a call in full before anything is queued, then either answers it here or hands it to the
// pool and returns Later. Subscriptions and descriptions are answered at once. fetch_fills and
// these methods must be handled ahead of valid_args, which does not list them and would refuse
// them.
Answer Service::call(ConnectionId connection, const Json& req) {
    if (auto refused = refusal_of_identity(req)) return Answer{std::move(*refused)};
    const Json* method_json = member(req, "method");
    const Json* generation = member(req, "connection");
    const Json* stream = member(req, "stream");
    const Json* args_json = member(req, "args");
    if (!method_json || !method_json->is_string() || !generation || !generation->is_number_unsigned() || !stream ||
        !stream->is_number_unsigned() || !args_json || !args_json->is_object())
        return Answer{error_answer("malformed", "the call lacks its connection, method or arguments")};
    const std::string method = method_json->get<std::string>();
    const Json& args = *args_json;
    const auto handle = session_.handle();
    if (finished_) return Answer{failure_answer(not_sent(kStopping))};
    // Only on the connection the caller's state came from: after a
    // reconnect nothing is sent on what it saw before.
    if (!handle || session_.link() != live::Link::Connected || generation->get<std::uint64_t>() != session_.connections())
        return Answer{failure_answer(not_sent(kConnectionGone))};
    if (method == "subscribe_quotes" || method == "unsubscribe_quotes" || method == "subscribe_depth" ||
        method == "subscribe_timeandsale")
        return Answer{subscription(method, args, stream->get<std::uint64_t>())};
    if (method == "describe_order") {
        auto request = member(args, "request") ? codec::from_json<OrderRequest>(args["request"])
                                               : Result<OrderRequest>(fail(Error::json(kBadArgs)));
        if (!request) return Answer{error_answer("malformed", kBadArgs)};
        const auto text = handle->describe_order(*request);
        // A broker handle with no description gives a null value in a successful answer, not an
        // error.
        return Answer{value_answer(text ? Json(*text) : Json())};
    }
    if (method == "describe_cancel" || method == "describe_close") {
        const bool cancel = method == "describe_cancel";
        const auto a = text_arg(args, cancel ? "account_id" : "position_code");
        const auto b = text_arg(args, cancel ? "order_id" : "symbol");
        if (!a || !b) return Answer{error_answer("malformed", kBadArgs)};
        const auto text = cancel ? handle->describe_cancel(*a, *b) : handle->describe_close(*a, *b);
        return Answer{value_answer(text ? Json(*text) : Json())};
    }
    if (method == "fetch_fills") return fills_call(connection, req, args, generation->get<std::uint64_t>());
    if (method == "place_held_bracket" && !served_caps().held_brackets)
        return Answer{failure_answer(not_sent(holder_ ? "the broker links brackets itself"
                                                      : "the agent holds no brackets (" + holder_problem_ + ")"))};
    if (!valid_args(method, args)) return Answer{error_answer("malformed", "an unknown method, or its arguments are missing or mistyped")};
    const auto deadline = deadline_arg(req);
    std::optional<CallTerms::Record> record;
    if (!deadline || !late_arg(req, record))
        return Answer{error_answer("malformed", "the call's deadline or late-answer record is mistyped")};
    // Tested again when the job starts, since the call may wait behind others with the same key.
    if (Steady::now() >= *deadline)
        return Answer{failure_answer(not_sent("its caller's deadline had passed when the agent read it"))};
    const std::uint64_t wanted_generation = generation->get<std::uint64_t>();
    // Each front end's calls in the order it made them; different front
    // ends' calls side by side.
    const std::uint64_t key = stream->get<std::uint64_t>();
    auto fate = std::make_shared<std::atomic<Fate>>(Fate::Queued);
    // Entered before the job is submitted, so its completion finds the entry. dispatch has already
    // made sure that this connection has no other call that the assignment could overwrite.
    calls_[connection] = PendingCall{fate, *deadline, record.has_value()};
    // The method and arguments are copied because the parsed request is gone by the time the job
    // runs. The fate is shared with the table, so finish, observe or withdraw can stop the job
    // while it is still queued.
    pool_.submit(key, [this, self = std::weak_ptr(self_), connection, method, args, wanted_generation, fate,
                       deadline = *deadline, record = std::move(record), key]() mutable {
        auto queued = Fate::Queued;
        std::string answer;
        bool ran = false;
        std::optional<trading::SendResult> outcome;
        std::optional<Hold> hold;
        // If the exchange fails here, someone else gave the call up first, removed its entry and
        // answered it where an answer was due. The text stays empty, and settle keeps it from
        // being sent.
        if (Steady::now() >= deadline) {
            if (fate->compare_exchange_strong(queued, Fate::GivenUp))
                answer = failure_answer(not_sent("its caller's deadline passed before it could start"));
        } else if (!fate->compare_exchange_strong(queued, Fate::Running)) {
            answer = failure_answer(not_sent("the call was given up before it ran"));
        } else if (const live::Connection c = session_.connection();
                   !c.handle || c.generation != wanted_generation) {  // the link dropped since it was queued
            // The fate is already Running here although nothing was sent; ran stays false, so no
            // late record will claim that the broker answered.
            answer = failure_answer(not_sent(kConnectionGone));
        } else {
            // From here on a withdrawal can no longer say that nothing was sent. The connection is
            // held in a local, so the operation uses the very handle whose generation was just
            // checked.
            Performed performed = perform(*c.handle, method, args);
            answer = std::move(performed.answer);
            outcome = std::move(performed.outcome);
            // Decoding succeeded in valid_args on the same arguments, which makes the dereference
            // valid.
            if (method == "place_held_bracket")
                hold = Hold{*codec::from_json<HeldBracketRequest>(args.at("request")), std::move(performed.ack)};
            ran = true;
        }
        // Goes back through the session because finished changes the call table and the
        // subscribers, which pool threads must not touch.
        session_.post([self, connection, fate, answer = std::move(answer), ran, outcome = std::move(outcome),
                       record = std::move(record), key, hold = std::move(hold)]() mutable {
            if (const auto service = self.lock(); service && *service)
                (*service)->finished(connection, fate, std::move(answer), ran, std::move(outcome), std::move(record),
                                     key, std::move(hold));
        });
    });
    return Answer{{}, Answer::Mode::Later};
}

Answer Service::fills_call(ConnectionId connection, const Json& req, const Json& args, std::uint64_t generation) {
    const Json* from_json = member(args, "from_ms");
    const Json* to_json = member(args, "to_ms");
    if (!from_json || !from_json->is_number_integer() || !to_json || !to_json->is_number_integer())
        return Answer{error_answer("malformed", kBadArgs)};
    const auto from = from_json->get<std::int64_t>();
    const auto to = to_json->get<std::int64_t>();
    const auto& known = fills_complete_since_;
    // The log can answer alone if it is complete from an earlier or equal time on this same
    // connection. Complete since 1000, a request from 1500 is answered here, while one from 500
    // goes to the broker.
    if (known && known->second == session_.connections() && known->first <= from)
        return Answer{value_answer(codec::to_json(fills_.between(from, to)))};
    const auto deadline = deadline_arg(req);
    if (!deadline) return Answer{error_answer("malformed", "the call's deadline is mistyped")};
    auto fate = std::make_shared<std::atomic<Fate>>(Fate::Queued);
    calls_[connection] = PendingCall{fate, *deadline, false};
    // Taken before the broker is asked, so that time spent waiting for its answer counts as
    // covered by the stream and not by the answer.
    const std::int64_t asked_at = clock_();
    session_.run([this, connection, from, to, generation, asked_at, fate](const live::Connection& c) -> live::Done {
        auto queued = Fate::Queued;
        std::optional<Result<std::vector<Fill>>> result;
        // The result stays empty if the call was given up while queued or the connection has
        // changed, and the completion below then says that nothing was sent.
        if (fate->compare_exchange_strong(queued, Fate::Running) && c.handle && c.generation == generation)
            result = c.handle->fetch_fills(from, to);
        return [this, connection, from, to, generation, asked_at, fate, result = std::move(result)]() mutable {
            std::string answer;
            if (!result) {
                answer = failure_answer(not_sent(kConnectionGone));
            } else if (!*result) {
                answer = failure_answer(result->error());
            } else {
                // Kept even if the caller has left, as later requests can use it. The answer is
                // then read from the log, so it also includes fills that came in on the stream
                // while the broker was answering.
                fills_.add(std::move(**result));
                // Up to now the broker's answer, from now the stream: complete
                // from `from` while this connection lasts.
                if (to >= asked_at && generation == session_.connections()) {
                    // Needs a range reaching at least to the moment of asking. Asked at 5000 with
                    // an end of 4000, fills between the two could be in neither the answer nor the
                    // log, so no claim is made.
                    fills_complete_since_ = {from, generation};
                    // The baseline that observe compares with after each change of positions.
                    start_as_told_ = start_since(from);
                }
                answer = value_answer(codec::to_json(fills_.between(from, to)));
            }
            // Nothing goes into the audit trail when the caller has left: this is a read, with no
            // outcome to record.
            if (settle(connection, fate)) server_->reply(connection, answer);
        };
    });
    return Answer{{}, Answer::Mode::Later};
}

// The connection must have an entry, which dispatch has just tested. Winning the exchange proves
// that the job never started, so the caller is told that nothing was sent; losing it means the
// outcome is unknown and must not be reported as a failure to send.
Answer Service::withdraw(ConnectionId connection) {
    const auto it = calls_.find(connection);
    // Copied, because the entry is erased before its fate and deadline are used.
    const PendingCall call = it->second;
    calls_.erase(it);
    auto queued = Fate::Queued;
    if (call.fate->compare_exchange_strong(queued, Fate::GivenUp))
        return Answer{failure_answer(not_sent("its caller withdrew it before it started"))};
    let_run(call);
    // At the broker already: what it answers is written down when it comes.
    return Answer{failure_answer(
        Error::io(fmt::format("the call was at the broker when its caller stopped waiting: its outcome is unknown{}",
                              call.late_recorded ? " (its late answer is written to the audit trail)" : ""))
            .with_cause(Error::Cause::Timeout))};
}

void Service::finished(ConnectionId connection, const SharedFate& fate, std::string answer, bool ran,
                       std::optional<trading::SendResult> outcome, std::optional<CallTerms::Record> record,
                       std::uint64_t key, std::optional<Hold> hold) {
    // The entry is out: its exits are held now, even when nobody waits for
    // the answer any more (a late answer still protects what fills).
    if (hold && hold->ack && outcome && outcome->kind == trading::SendResult::Kind::Sent)
        answer = held_answer(hold->request, *outcome, *hold->ack);
    // settle comes first because it must run in any case: it also clears the entry of a call
    // nobody waits for, which would otherwise keep a stop waiting. A reply that cannot be
    // delivered falls through to the late record.
    if (settle(connection, fate) && server_ && server_->reply(connection, answer)) return;
    // Its caller left, or withdrew it while it ran: the broker's answer
    // reached nobody, so it goes into the trail as a later outcome line.
    if (!ran || !outcome || !record) return;
    // Counted until written, so a stopping agent waits for it; its end wakes the serving thread.
    ++*late_writes_;
    // Written on a pool thread so that a slow disk does not hold up serving. The job captures the
    // shared counter and the session instead of this object.
    pool_.submit(key, [record = std::move(*record), outcome = std::move(*outcome), writes = late_writes_,
                       session = &session_] {
        trading::AuditTrail trail(record.audit_path);
        if (auto written = trading::record_late(trail, record, outcome); !written)
            log_always(fmt::format("[agent] cannot write a late answer to {}: {}", record.audit_path,
                                   written.error().display()));
        // Lowered before the empty post, so the thread it wakes already sees the new count.
        --*writes;
        session->post([] {});
    });
}

std::string Service::answer(std::string_view request) {
    const Json req = Json::parse(request, nullptr, false);
    // dispatch passes on the raw text, so it is parsed again here and each kind of bad request
    // gets its own message.
    if (req.is_discarded() || !req.is_object()) return error_answer("malformed", "the request is not a JSON object");
    const auto op = req.find("op");
    if (op == req.end() || !op->is_string()) return error_answer("malformed", "the request has no \"op\"");
    const std::string name = op->get<std::string>();
    // Answered without an identity check, so a client can find out which configuration is served
    // before asking for more.
    if (name == "hello") {
        Json agent = identity_to_json(identity_);
        agent["pid"] = static_cast<std::int64_t>(::getpid());
        agent["since"] = epoch_ms_to_iso_ms(started_ms_);
        agent["link"] = link_json();
        agent["brackets"] = brackets_json();
        return to_line(Json{{"ok", true}, {"agent", std::move(agent)}});
    }
    if (name == "state") {
        if (auto refused = refusal_of_identity(req)) return *refused;
        if (!caps_) return error_answer("not-ready", "the agent has not connected yet");
        Json answer{{"ok", true},
                    {"state", state_to_json(session_.state())},
                    {"capabilities", capabilities_to_json(served_caps())},
                    {"link", link_json()}};
        // The brackets held on the account this state is of.
        if (holder_) {
            const trading::Venue venue = served_venue();
            Json list = Json::array();
            for (const auto& l : holder_->listing(&venue)) list.push_back(Json(trading::listing_to_json(l)));
            answer["brackets"] = std::move(list);
        }
        return to_line(answer);
    }
    if (name == "stop") {
        // Just sets the flag; nothing is ended here. From now on let_run grants abandoned calls no
        // extra time, which keeps the wait announced below true.
        stop_ = true;
        // How long the stop may take: the calls at the broker are answered
        // until their callers stop waiting.
        Json answer{{"ok", true}};
        if (holder_) answer["brackets"] = brackets_json();
        if (calls_running() > 0) {
            // With the last deadline 2000 ms away and a grace of 500 ms, waitMs is 2500. Fractions
            // are rounded up so the announced wait is not too short, and a time already past gives
            // 0. The field is absent when nothing is running.
            const auto left = *last_deadline() + kStopGrace - Steady::now();
            answer["waitMs"] = std::max<std::int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(left).count());
        }
        return to_line(answer);
    }
    return error_answer("unknown-op", "unknown op");
}

}  // namespace quorvane::agent
