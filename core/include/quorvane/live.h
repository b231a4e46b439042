// A broker session that lives for hours: it connects, applies every streamed
// event to the state as it arrives, keeps depth and prints per subscribed
// symbol, runs broker operations on a thread of its own, and when the stream
// ends (server close, network loss, TWS restart) reconnects with a growing
// back-off and sends its subscriptions again.
//
// Threads: the owner (a front end's drawing thread) calls everything public
// except where a member says otherwise; the state, books and prints are
// touched only inside poll(), on that thread, so reading them needs no lock.
// A link thread connects and forwards the stream's events; an operations
// thread runs the queued operations. Both are joined by the destructor;
// nothing is detached, no process-wide slot is used, so any number of
// reconnects holds memory and threads flat.
//
// Waking: whatever the threads hand to the owner (an event, a connection
// change, a finished operation) also makes wake_fd() readable, so an owner
// that sleeps in poll(2) on it (with its own descriptors: a socket, a
// terminal) wakes the moment there is something to take in, never on a tick.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "quorvane/broker.h"
#include "quorvane/channel.h"
#include "quorvane/config.h"
#include "quorvane/state.h"
#include "quorvane/stop.h"

namespace quorvane::live {

// The wait before each reconnect: `first` after a connection that had been
// up for at least `healthy`, doubled after every quicker failure, at most `max`.
struct Backoff {
    std::chrono::milliseconds first{1'000};
    std::chrono::milliseconds max{30'000};
    std::chrono::milliseconds healthy{10'000};
};

enum class Link { Connecting, Connected, Down };
const char* link_text(Link link);
// Words for the reason a stream gave for its end ("server_close_frame": "the
// server closed the stream"); an unknown reason as it is.
std::string end_text(std::string_view reason);

// Top of book and the depth of one symbol as last streamed.
struct Book {
    std::vector<ev::DepthLevel> bids;
    std::vector<ev::DepthLevel> asks;
};

// One print with the quote that stood when it arrived.
struct Print {
    ev::TimeAndSale sale;
    std::optional<double> bid;
    std::optional<double> ask;
};

// Connects once (blocking); called on the link thread for every attempt.
using Connector = std::function<Result<BrokerSession>()>;
// The configured broker, with the same IBKR client id on every attempt so
// the orders a session placed stay its own to cancel after a reconnect.
Connector connector_for(Config config);

// What an operation is given: the handle of the connection current when it
// runs (null while down) and that connection's number.
struct Connection {
    std::shared_ptr<BrokerHandle> handle;
    std::uint64_t generation = 0;
};
// Runs on the owner thread inside poll() once its operation finished.
using Done = std::function<void()>;
using Operation = std::function<Done(const Connection&)>;

struct Options {
    Backoff backoff;
    std::size_t max_prints = 200;  // per symbol, newest kept
    std::function<std::int64_t()> clock;  // wall-clock epoch ms; none: the system clock
    // Asked on the link thread before each wait for a reconnect: a wait to
    // use instead of the back-off's when the connector knows the next
    // attempt can succeed sooner (it follows an agent that reconnects by
    // itself); none: the back-off decides. Such a wait does not grow the
    // back-off.
    std::function<std::optional<std::chrono::milliseconds>()> retry_soon;
};

class LiveSession {
public:
    // `first`: a connection already made (its streamer not yet started), so
    // a front end can report a failing first connect before it starts;
    // without it the session connects at once.
    LiveSession(Connector connect, Options options = {}, std::optional<BrokerSession> first = std::nullopt);
    // Stops both threads and the stream, and joins them; an operation or a
    // connect attempt in progress is waited for (each is bounded by its own
    // time-outs).
    ~LiveSession();
    LiveSession(const LiveSession&) = delete;
    LiveSession& operator=(const LiveSession&) = delete;

    // Takes in what arrived since the last call: connection changes, events
    // (each shown to the observer before it is applied) and finished
    // operations (their Done runs here). True when anything changed.
    bool poll();
    // A descriptor (an eventfd) that is readable while poll() has something
    // to take in: include it in the owner's poll(2) set (POLLIN) and call
    // poll() when it is readable. poll() clears it; the owner never reads
    // or closes it. It stays readable when poll() left work for the next
    // call (a flood beyond one call's budget). -1 when none could be made:
    // the owner then calls poll() on a timer.
    int wake_fd() const { return wake_fd_; }
    // Queues `done` to run on the owner thread inside poll(), after what is
    // already queued, and wakes the owner. Safe from any thread; dropped
    // once the session is being destroyed.
    void post(Done done);

    // Sees each event just before it is applied to the state.
    using Observer = std::function<void(const BrokerEvent& event, const AppState& before)>;
    void set_observer(Observer observer) { observer_ = std::move(observer); }

    const AppState& state() const { return state_; }
    Link link() const { return link_; }
    // Why the link is down (end_text of the stream's reason), or the last
    // connect failure; empty when connected.
    const std::string& link_detail() const { return detail_; }
    // When the next connect attempt starts (epoch ms), while down.
    std::optional<std::int64_t> retry_at_ms() const { return retry_at_; }
    // Connections made so far (the first one included).
    std::uint64_t connections() const { return generation_; }
    // The handle of the current connection; null while not connected.
    std::shared_ptr<BrokerHandle> handle() const;
    // The current connection's handle (null while down) and its number, as
    // one pair; safe from any thread (for work run outside run()).
    Connection connection() const;

    // When the symbol's quote last changed (epoch ms); none before the first
    // quote of the current connection.
    std::optional<std::int64_t> quote_time(const std::string& symbol) const;
    // Depth and prints of a symbol whose depth or prints are subscribed.
    const Book* book(const std::string& symbol) const;
    const std::deque<Print>* prints(const std::string& symbol) const;

    // The symbols whose quotes, depth and prints the session keeps: those newly
    // named are sent to the broker now (when connected), the whole set again
    // after every reconnect; those no longer named are unsubscribed (quotes:
    // where the broker can). Only the quotes of symbols named here are kept in
    // the state: a dropped symbol's quote leaves it at once, and quotes of
    // others are not applied.
    void set_quotes(std::vector<std::string> symbols);
    void set_depth(std::vector<std::string> symbols);
    void set_prints(std::vector<std::string> symbols);

    // Queues an operation; operations run one at a time, in order.
    void run(Operation operation);

    // Ends the current connection, or the wait before the next attempt, and
    // connects again at once (the owner found a better way to the broker);
    // an attempt under way is not cut short. The owner sees Connecting, then
    // the new connection, with no Down between.
    void reconnect();

    // What went wrong in the session's own work (a subscription the broker
    // refused) since the last call, oldest first.
    std::vector<std::string> take_problems() { return std::exchange(problems_, {}); }

private:
    struct Connected {
        AppState state;
        std::uint64_t generation;
    };
    struct Down {
        std::string reason;
        std::int64_t retry_at;
    };
    struct Connecting {};
    struct Event {
        BrokerEvent event;
        std::int64_t received_ms;
    };
    using Update = std::variant<Connected, Down, Connecting, Event, Done>;

    void link_loop();
    void operations_loop(Receiver<Operation> operations);
    // Queues `update` for the owner and makes wake_fd() readable.
    void deliver(Sender<Update>& out, Update update);
    void wake();
    std::int64_t now() const;
    void on_event(BrokerEvent& event, std::int64_t received_ms);
    void subscribe_all();
    void send_subscriptions(std::vector<std::string> quotes, std::vector<std::string> depth_add,
                            std::vector<std::string> depth_remove, std::vector<std::string> prints_add,
                            std::vector<std::string> prints_remove, std::vector<std::string> quotes_remove = {});

    Connector connect_;
    Options options_;
    std::optional<BrokerSession> first_;  // the link thread's until it starts

    // Owner thread only.
    AppState state_;
    Link link_ = Link::Connecting;
    std::string detail_;
    std::optional<std::int64_t> retry_at_;
    std::uint64_t generation_ = 0;
    Observer observer_;
    std::map<std::string, std::int64_t> quote_times_;
    std::map<std::string, Book> books_;
    std::map<std::string, std::deque<Print>> prints_;
    std::vector<std::string> quotes_wanted_;  // in the order asked for
    std::set<std::string> quotes_kept_;  // the same, to look up: only their quotes are kept
    std::set<std::string> depth_wanted_, prints_wanted_;
    std::vector<std::string> problems_;

    // Shared with the link and operations threads.
    mutable std::mutex mutex_;
    Connection current_;  // guarded by mutex_

    StopSignal stop_;
    // reconnect(): the link thread's waits end early for it.
    std::mutex wake_mutex_;
    std::condition_variable wake_;
    bool reconnect_ = false;  // guarded by wake_mutex_
    int wake_fd_ = -1;  // the eventfd behind wake_fd(); closed by the destructor
    std::optional<Sender<Update>> updates_tx_;  // the owner's copy; the threads hold their own
    Receiver<Update> updates_;
    std::optional<Sender<Operation>> operations_;
    std::thread link_thread_;
    std::thread operations_thread_;
};

}  // namespace quorvane::live
