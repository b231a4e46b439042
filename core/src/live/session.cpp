/*
 * Keeps a broker connection alive in the background and brings everything it yields to the owner's
 * thread. The link thread connects, forwards stream events and retries with growing delays; the
 * operations thread runs broker calls one after another on whichever connection is current. Both
 * put updates into one queue and signal an eventfd, and poll() empties that queue on the owner's
 * thread, where state, quotes, books and prints are changed without a lock. The threads share the
 * current connection under mutex_ and the reconnect request under wake_mutex_. A generation number
 * ties each subscription change to the connection it was meant for.
 */
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "quorvane/connect.h"
#include "quorvane/debug.h"
#include "quorvane/live.h"

namespace quorvane::live {
namespace {

// How often the link thread looks up from the stream to see a stop request.
constexpr auto kStopSlice = std::chrono::milliseconds(100);
// Updates taken in by one poll, so a flood cannot hold the owner's thread.
constexpr int kPollBudget = 20'000;

std::int64_t system_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The elements of a that are not in b: {A, B} minus {B, C} gives {A}. set_difference needs sorted
// input, which std::set provides.
std::vector<std::string> minus(const std::set<std::string>& a, const std::set<std::string>& b) {
    std::vector<std::string> out;
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
    return out;
}

}  // namespace

const char* link_text(Link link) {
    switch (link) {
    case Link::Connecting: return "Connecting";
    case Link::Connected: return "Connected";
    case Link::Down: return "Down";
    }
    return "?";
}

// Turns a stream's reason code into words for the owner. A reason not in the table comes back as
// it is, which is how link_loop's own "the stream closed" passes through.
std::string end_text(std::string_view reason) {
    static constexpr std::pair<std::string_view, std::string_view> kTexts[] = {
        {"server_close_frame", "the server closed the stream"},
        {"read_error", "the stream could not be read"},
        {"channel_disconnected", "the connection dropped"},
        {"channel_disconnected_on_timeout", "the stream went silent"},
        {"connection_lost", "the connection was lost"},
        {"client_disconnected", "the connection was closed"},
        {"stop_requested", "stopped"},
        {"disconnected", "the connection was closed"},
        {"receiver_gone", "nothing was reading the stream"},
        {"start_failed", "the stream could not start"},
        {"agent_connection_lost", "the connection to the agent was lost"},
        {"agent_reconnected", "the agent reconnected to the broker"},
        {"agent_stopped", "the agent stopped"},
    };
    for (const auto& [code, text] : kTexts)
        if (code == reason) return std::string(text);
    return std::string(reason);
}

Connector connector_for(Config config) {
    return [config = std::move(config)] { return connect(config, ConnectOptions{.same_client_id = true}); };
}

// When `first` is given, the link thread uses it for its first round instead of calling connect.
// If the eventfd cannot be made, wake() does nothing, but updates still queue and poll() still
// takes them in.
LiveSession::LiveSession(Connector connect, Options options, std::optional<BrokerSession> first)
    : connect_(std::move(connect)), options_(std::move(options)), first_(std::move(first)),
      wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), updates_(nullptr) {
    auto [updates_tx, updates_rx] = make_channel<Update>();
    updates_ = std::move(updates_rx);
    updates_tx_.emplace(std::move(updates_tx));
    auto [ops_tx, ops_rx] = make_channel<Operation>();
    operations_.emplace(std::move(ops_tx));
    // Started last: both loops copy updates_tx_ as they begin, so the channels must exist by then.
    link_thread_ = std::thread([this] { link_loop(); });
    operations_thread_ = std::thread([this, rx = std::move(ops_rx)]() mutable { operations_loop(std::move(rx)); });
}

LiveSession::~LiveSession() {
    stop_.request();
    {
        // stop_ is set outside this mutex. Taking the lock before notifying means a link thread
        // about to sleep has either seen the stop already or is waiting and gets the signal;
        // otherwise it could sleep out its whole retry delay.
        std::lock_guard g(wake_mutex_);
        wake_.notify_all();
    }
    operations_.reset();  // the operations thread ends after the one it runs
    if (operations_thread_.joinable()) operations_thread_.join();
    if (link_thread_.joinable()) link_thread_.join();
    // Closed only after both joins, because both threads write to it through deliver().
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

// Wake-ups add up in the eventfd's counter: three writes before the owner looks leave 3, and one
// read clears them all.
void LiveSession::wake() {
    if (wake_fd_ < 0) return;
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);  // a full counter is still readable
}

// Queued first and signalled second, so an owner that wakes finds the update waiting.
void LiveSession::deliver(Sender<Update>& out, Update update) {
    if (out.send(std::move(update))) wake();
}

// Has `done` run on the owner's thread by a later poll(), in queue order with the other updates.
// An empty function is dropped.
void LiveSession::post(Done done) {
    if (done && updates_tx_) deliver(*updates_tx_, std::move(done));
}

std::int64_t LiveSession::now() const { return options_.clock ? options_.clock() : system_ms(); }

// Null while no stream is up. The caller shares ownership, so the object outlives a dropped link,
// though it has then been disconnected.
std::shared_ptr<BrokerHandle> LiveSession::handle() const {
    std::lock_guard g(mutex_);
    return current_.handle;
}

// Cuts a retry wait short at once; a running stream notices within kStopSlice. Several requests
// before the link thread looks count as one.
void LiveSession::reconnect() {
    std::lock_guard g(wake_mutex_);
    reconnect_ = true;
    wake_.notify_all();
}

// Handle and generation are copied under one lock, so they belong to the same connection.
Connection LiveSession::connection() const {
    std::lock_guard g(mutex_);
    return current_;
}

void LiveSession::link_loop() {
    Sender<Update> out(*updates_tx_);
    auto delay = options_.backoff.first;
    const auto take_reconnect = [&] {
        std::lock_guard g(wake_mutex_);
        return std::exchange(reconnect_, false);
    };
    // Reports Down with the time of the next attempt, then sleeps; false means a stop was
    // requested. The delay doubles up to its maximum: starting at 1 s with a maximum of 5 s, the
    // waits are 1, 2, 4, 5 and 5 s. A wait given by retry_soon replaces the delay once and does
    // not double it.
    auto wait_before_retry = [&](std::string reason) {
        const auto soon = options_.retry_soon ? options_.retry_soon() : std::nullopt;
        const auto wait = soon.value_or(delay);
        deliver(out, Down{std::move(reason), now() + wait.count()});
        {
            std::unique_lock lock(wake_mutex_);
            // The condition is tested before sleeping too, so a request made just before this
            // point is not missed.
            wake_.wait_for(lock, wait, [&] { return reconnect_ || stop_.requested(); });
            reconnect_ = false;
        }
        if (stop_.requested()) return false;
        if (!soon) delay = std::min(delay * 2, options_.backoff.max);
        return true;
    };
    std::uint64_t generation = 0;
    while (!stop_.requested()) {
        // A placeholder failure, replaced in both branches below.
        Result<BrokerSession> session = fail(Error::config("not connected"));
        if (first_) {
            session = std::move(*first_);
            first_.reset();
        } else {
            // A request that arrives while connect_() runs is kept: it ends the new stream at its
            // first check, or skips the wait if the attempt fails.
            deliver(out, Connecting{});
            (void)take_reconnect();  // this attempt is the one asked for
            session = connect_();
        }
        if (!session) {
            if (!wait_before_retry(session.error().display())) break;
            continue;
        }
        // A session without a streamer is treated like one whose stream failed to start: it is
        // disconnected and retried.
        auto stream = session->streamer ? session->streamer->start()
                                        : Result<EventStream>(fail(Error::config("no event stream")));
        if (!stream) {
            session->handle->disconnect();
            if (!wait_before_retry(stream.error().display())) break;
            continue;
        }
        // Counts started streams only, so failed attempts leave no gaps and the first connection
        // is 1.
        ++generation;
        {
            std::lock_guard g(mutex_);
            // Set before Connected is delivered: on taking that in, the owner queues its
            // subscriptions, and they are dropped unless they find this generation here.
            current_ = Connection{session->handle, generation};
        }
        deliver(out, Connected{std::move(session->state), generation});
        const auto up_since = std::chrono::steady_clock::now();

        std::string reason = "stop_requested";
        bool asked = false;  // the owner asked for another connection
        while (!stop_.requested()) {
            if ((asked = take_reconnect())) break;
            auto r = stream->events.recv_timeout(kStopSlice);
            if (r.status == RecvStatus::Timeout) continue;
            if (r.status == RecvStatus::Disconnected) {
                reason = "the stream closed";
                break;
            }
            if (std::holds_alternative<ev::Idle>(*r.value)) continue;
            // Not forwarded as an event: the reason reaches the owner through the Down update
            // instead.
            if (auto* end = std::get_if<ev::Disconnected>(&*r.value)) {
                reason = end->reason;
                break;
            }
            // Stamped on receipt, so the time an update waits in the queue does not make a quote
            // look newer than it is.
            deliver(out, Event{std::move(*r.value), now()});
        }
        {
            // Withdrawn before the connection is closed, so operations that start from here on see
            // a null handle. One already running holds its own copy.
            std::lock_guard g(mutex_);
            current_ = Connection{nullptr, generation};
        }
        stream->thread.stop();
        session->handle->disconnect();
        session = fail(Error::config("closed"));  // the last reference to the old connection goes here
        if (stop_.requested()) break;
        // Only a connection that lasted resets the delay. With a healthy time of 60 s, one that
        // drops after 5 s leaves the delay where it had grown to, so a flapping link is not
        // retried at full speed.
        if (std::chrono::steady_clock::now() - up_since >= options_.backoff.healthy) delay = options_.backoff.first;
        // No wait and no Down here: the owner next sees Connecting.
        if (asked) {
            log_always("[live] connecting again as the owner asked");
            continue;
        }
        log_always(fmt::format("[live] stream ended ({}); reconnecting", reason));
        if (!wait_before_retry(end_text(reason))) break;
    }
}

// Operations run in the order they were queued, and recv() blocks until one comes or the
// destructor drops the sender.
void LiveSession::operations_loop(Receiver<Operation> operations) {
    Sender<Update> out(*updates_tx_);
    for (;;) {
        auto op = operations.recv();
        if (op.status != RecvStatus::Ok) return;
        Connection connection;
        {
            // The lock covers only the copy. Held during the operation, a slow broker call would
            // block handle() and the link thread.
            std::lock_guard g(mutex_);
            connection = current_;
        }
        Done done = (*op.value)(connection);
        // What the operation returns is run by poll(), so it may touch the owner's data; the
        // operation itself may not.
        if (done) deliver(out, std::move(done));
    }
}

void LiveSession::run(Operation operation) {
    if (operations_) (void)operations_->send(std::move(operation));
}

// To be called on the owner's thread when the eventfd is readable. Returns whether any update was
// taken in.
bool LiveSession::poll() {
    // Cleared before the queue is read: an update queued from here on wakes
    // the owner again, so none waits for a later, unrelated wake-up.
    if (wake_fd_ >= 0) {
        // One read resets the counter to zero. The descriptor is non-blocking, so with nothing
        // signalled the read fails at once and poll() goes on.
        std::uint64_t count = 0;
        (void)!::read(wake_fd_, &count, sizeof count);
    }
    bool changed = false;
    for (int budget = kPollBudget;; --budget) {
        // Reached after 20,000 updates, without looking whether more are queued; at exactly that
        // number the extra wake-up leads to one empty poll.
        if (budget == 0) {
            wake();  // more is queued than one call takes in: come back at once
            break;
        }
        auto r = updates_.try_recv();
        if (r.status != RecvStatus::Ok) break;
        changed = true;
        std::visit(
            [this](auto& u) {
                using T = std::decay_t<decltype(u)>;
                // The new state replaces the old one whole, while the print tapes are kept across
                // reconnects. generation_ must be set before subscribe_all(), which stamps its
                // request with it.
                if constexpr (std::is_same_v<T, Connected>) {
                    state_ = std::move(u.state);
                    generation_ = u.generation;
                    link_ = Link::Connected;
                    detail_.clear();
                    retry_at_.reset();
                    // Quotes and books of the old connection are no longer current.
                    quote_times_.clear();
                    // Emptied rather than erased, so book() gives an empty book until fresh depth
                    // arrives.
                    for (auto& [symbol, book] : books_) book = Book{};
                    subscribe_all();
                } else if constexpr (std::is_same_v<T, Down>) {
                    // Only the status text in state_ changes; the other values stay as last seen
                    // until the next Connected replaces them.
                    link_ = Link::Down;
                    detail_ = std::move(u.reason);
                    retry_at_ = u.retry_at;
                    state_.connection_status = "Disconnected";
                } else if constexpr (std::is_same_v<T, Connecting>) {
                    // detail_ is left alone, so the reason for the last failure stays readable
                    // during the new attempt.
                    link_ = Link::Connecting;
                    retry_at_.reset();
                } else if constexpr (std::is_same_v<T, Event>) {
                    on_event(u.event, u.received_ms);
                } else {
                    // A Done from post() or from an operation, run here on the owner's thread.
                    u();
                }
            },
            *r.value);
    }
    return changed;
}

void LiveSession::on_event(BrokerEvent& event, std::int64_t received_ms) {
    // The observer sees each event before any filtering, together with the state as it was before
    // the event.
    if (observer_) observer_(event, state_);
    if (auto* depth = std::get_if<ev::MarketDepth>(&event)) {
        // Each depth event replaces the whole book. One for a symbol no longer wanted is dropped,
        // or it would bring back a book that set_depth() erased.
        if (depth_wanted_.contains(depth->symbol)) books_[depth->symbol] = Book{depth->bids, depth->asks};
        return;
    }
    if (auto* sale = std::get_if<ev::TimeAndSale>(&event)) {
        if (!prints_wanted_.contains(sale->symbol)) return;
        // The sale is kept with the bid and ask in the state at this moment, or with none when the
        // symbol has no quote.
        Print print{*sale, std::nullopt, std::nullopt};
        if (const auto q = state_.quotes.find(sale->symbol); q != state_.quotes.end()) {
            print.bid = q->second.bid;
            print.ask = q->second.ask;
        }
        auto& tape = prints_[sale->symbol];
        // Newest first: with max_prints at 3, a fourth sale pushes out the oldest.
        tape.push_front(std::move(print));
        while (tape.size() > options_.max_prints) tape.pop_back();
        return;
    }
    if (auto* price = std::get_if<ev::PriceUpdate>(&event)) {
        // One sent before the broker took an unsubscription in, or from a
        // broker that cannot stop quotes, would stay in the state frozen.
        if (!quotes_kept_.contains(price->quote.symbol)) return;
        quote_times_[price->quote.symbol] = received_ms;
    }
    // Moves the event away, so everything that reads it comes earlier. Depth and sales have
    // already returned and do not reach the state.
    state_.apply(std::move(event));
}

// None until a quote arrives on the current connection, and again after set_quotes() drops the
// symbol.
std::optional<std::int64_t> LiveSession::quote_time(const std::string& symbol) const {
    const auto it = quote_times_.find(symbol);
    if (it == quote_times_.end()) return std::nullopt;
    return it->second;
}

// Null until the first depth for the symbol. The pointer leads into books_: later polls change
// what it shows, and it ends when set_depth() drops the symbol.
const Book* LiveSession::book(const std::string& symbol) const {
    const auto it = books_.find(symbol);
    return it == books_.end() ? nullptr : &it->second;
}

const std::deque<Print>* LiveSession::prints(const std::string& symbol) const {
    const auto it = prints_.find(symbol);
    return it == prints_.end() ? nullptr : &it->second;
}

void LiveSession::set_quotes(std::vector<std::string> symbols) {
    // Order counts in this comparison, but a mere reordering adds and drops nothing, so nothing is
    // sent for it.
    if (symbols == quotes_wanted_) return;
    auto dropped = minus({quotes_wanted_.begin(), quotes_wanted_.end()}, {symbols.begin(), symbols.end()});
    // A quote no longer streamed would freeze where it stood: gone with its
    // subscription, so nothing prices an order on it.
    for (const auto& s : dropped) {
        quote_times_.erase(s);
        state_.quotes.erase(s);
    }
    // Only the difference goes out (subscriptions are incremental at both
    // brokers); after a reconnect subscribe_all sends the whole set.
    std::set<std::string> next(symbols.begin(), symbols.end());
    // Going from [A, B] to [B, C] drops A and adds C. The insert below also filters duplicates, so
    // [C, C] adds C once.
    std::vector<std::string> added;
    for (const auto& s : symbols)
        if (quotes_kept_.insert(s).second) added.push_back(s);  // replaced by `next` below
    quotes_wanted_ = std::move(symbols);
    quotes_kept_ = std::move(next);
    // While the link is not up the wish is only recorded; subscribe_all() sends it on the next
    // Connected.
    if (link_ == Link::Connected && (!added.empty() || !dropped.empty()))
        send_subscriptions(std::move(added), {}, {}, {}, {}, std::move(dropped));
}

namespace {

// Replaces `wanted` with `symbols`; returns what was added and what removed.
std::pair<std::vector<std::string>, std::vector<std::string>> replace(std::set<std::string>& wanted,
                                                                      const std::vector<std::string>& symbols) {
    std::set<std::string> next(symbols.begin(), symbols.end());
    // Both differences are taken before `wanted` is overwritten: {A, B} replaced with [B, C] gives
    // C added and A removed.
    auto change = std::pair(minus(next, wanted), minus(wanted, next));
    wanted = std::move(next);
    return change;
}

}  // namespace

void LiveSession::set_depth(std::vector<std::string> symbols) {
    auto [add, remove] = replace(depth_wanted_, symbols);
    // Erased at once, so book() returns null without waiting for the broker to act on the removal.
    for (const auto& s : remove) books_.erase(s);
    if (link_ == Link::Connected && (!add.empty() || !remove.empty()))
        send_subscriptions({}, std::move(add), std::move(remove), {}, {});
}

void LiveSession::set_prints(std::vector<std::string> symbols) {
    auto [add, remove] = replace(prints_wanted_, symbols);
    for (const auto& s : remove) prints_.erase(s);
    if (link_ == Link::Connected && (!add.empty() || !remove.empty()))
        send_subscriptions({}, {}, {}, std::move(add), std::move(remove));
}

// Sends no removals, since a new connection starts without subscriptions.
void LiveSession::subscribe_all() {
    send_subscriptions(quotes_wanted_, {depth_wanted_.begin(), depth_wanted_.end()}, {},
                       {prints_wanted_.begin(), prints_wanted_.end()}, {});
}

// A subscription change is sent on the connection current when it was asked
// for; after a reconnect, subscribe_all sends the whole set again instead.
void LiveSession::send_subscriptions(std::vector<std::string> quotes, std::vector<std::string> depth_add,
                                     std::vector<std::string> depth_remove, std::vector<std::string> prints_add,
                                     std::vector<std::string> prints_remove, std::vector<std::string> quotes_remove) {
    // Read here on the owner's thread and copied into the operation, which runs on another thread
    // and must not read generation_ itself.
    const std::uint64_t generation = generation_;
    run([=, this](const Connection& c) -> Done {
        // Asked for under generation 3 but run under 4, the change is dropped without a problem
        // being noted, as the full set goes out for 4 anyway.
        if (!c.handle || c.generation != generation) return {};
        // Failures are collected rather than returned at the first, so refused quotes do not keep
        // depth or prints from being requested.
        std::vector<std::string> failures;
        if (!quotes.empty())
            if (auto r = c.handle->subscribe_quotes(quotes); !r) failures.push_back("quotes: " + r.error().display());
        // A broker that cannot stop quotes keeps sending them; on_event drops them.
        if (!quotes_remove.empty())
            if (auto r = c.handle->unsubscribe_quotes(quotes_remove);
                !r && r.error().cause() != Error::Cause::Unsupported)
                failures.push_back("quotes: " + r.error().display());
        if (!depth_add.empty() || !depth_remove.empty())
            if (auto r = c.handle->subscribe_depth(depth_add, depth_remove); !r)
                failures.push_back("depth: " + r.error().display());
        if (!prints_add.empty() || !prints_remove.empty())
            if (auto r = c.handle->subscribe_timeandsale(prints_add, prints_remove); !r)
                failures.push_back("prints: " + r.error().display());
        if (failures.empty()) return {};
        // problems_ belongs to the owner's thread, so the texts are carried back and added by
        // poll().
        return [this, failures = std::move(failures)] {
            for (const auto& f : failures) problems_.push_back("subscription failed: " + f);
        };
    });
}

}  // namespace quorvane::live
