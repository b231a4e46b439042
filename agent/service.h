// The agent's answers: one live session, served to local front ends over the
// agent socket. Runs on the thread that owns the session (between polls), so
// it reads the state without locks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "bracket_holder.h"
#include "call_pool.h"
#include "quorvane/agent.h"
#include "quorvane/agent_protocol.h"
#include "quorvane/day_record.h"
#include "quorvane/fill_book.h"
#include "quorvane/live.h"
#include "quorvane/trading.h"

namespace quorvane::agent {

class Service {
public:
    // `clock`: wall-clock epoch ms. `server`: where streams and late answers
    // go; none: only requests answered at once are served. Broker calls run
    // on `call_threads` threads of the service's own.
    Service(live::LiveSession& session, Identity identity, std::int64_t started_ms,
            std::function<std::int64_t()> clock, Server* server = nullptr, std::size_t call_threads = 4);
    // Waits for the calls under way (see CallPool).
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Called after every poll of the session: notes when the link went down
    // and the capabilities of the connection while it is up, ends the
    // streams of a connection that is gone, sends what subscribers asked to
    // be sent again, and gives up the queued calls whose callers have left.
    void observe();
    // Called once before the agent stops: every stream gets a last
    // Disconnected event ("agent_stopped"), every call still queued is given
    // up and its caller told that nothing was sent; later calls and attaches
    // are refused. The calls already at the broker are still answered when
    // they end.
    void finish();
    // Holds the brackets of a broker that does not link orders, kept beside
    // the agent's audit trail at `audit_path` (BracketHolder). Without it, or
    // when it fails (the error says why; agent status says it too), the
    // agent holds none and a bracket on such a broker is refused.
    Result<void> hold_brackets(const std::string& audit_path);
    const BracketHolder* holder() const { return holder_.get(); }
    // One answer for one request line; never throws. A line from a
    // connection whose call is pending withdraws that call.
    Answer dispatch(ConnectionId connection, std::string_view request);
    // The answer of a request answered at once (hello, state, stop, errors).
    std::string answer(std::string_view request);
    bool stop_requested() const { return stop_; }
    // Calls at the broker, and the latest time one of them can still end:
    // those whose callers wait end by their deadlines; those whose callers
    // stopped waiting (withdrew them or left) before the stop was asked for
    // by their deadlines plus kLongestBrokerRequest, and their answers are
    // still written down; those given up once stopping by their deadlines,
    // as the stop's answer (waitMs) said.
    std::size_t calls_running() const;
    std::optional<std::chrono::steady_clock::time_point> last_deadline() const;
    // Late answers handed to a call thread and not yet in their audit trail.
    std::size_t late_writes() const { return *late_writes_; }
    // No call thread has work: nothing at the broker, nothing queued.
    bool idle() const;
    // How long past the last deadline a stopping agent still waits for its
    // calls' answers (the callers' withdrawals take a moment to arrive).
    static constexpr std::chrono::milliseconds kStopGrace{1'000};
    // The longest one broker request runs once started (DXtrade's HTTP time
    // limit; TWS's waits are shorter), a call's deadline notwithstanding.
    static constexpr std::chrono::milliseconds kLongestBrokerRequest{30'000};

private:
    // A call's fate, decided once: a call thread runs it, or the agent gives
    // it up (its caller left or withdrew it, its deadline passed, the agent
    // stops); never both. A caller that gave up waiting has reported the
    // outcome unknown; its call must not be sent later, behind its back.
    enum class Fate { Queued, Running, GivenUp };
    using SharedFate = std::shared_ptr<std::atomic<Fate>>;

    struct PendingCall {
        SharedFate fate;
        std::chrono::steady_clock::time_point deadline;
        bool late_recorded = false;  // its caller said where a late answer goes
    };

    struct Subscriber {
        ConnectionId connection;
        std::uint64_t generation;
    };

    Json link_json() const;
    // The capabilities front ends are told: the connection's, and whether
    // this agent holds brackets the broker does not link.
    Capabilities served_caps() const;
    // The broker and account served (as the state last had them while the link is down).
    trading::Venue served_venue() const;
    // What the holder keeps, for hello and stop answers.
    Json brackets_json() const;
    // On the serving thread: a held bracket's entry went out (`outcome`);
    // the holder takes its exits, and the answer says whether it did.
    std::string held_answer(const HeldBracketRequest& request, trading::SendResult& outcome, const OrderAck& ack);
    // The error answer for a request whose identity is missing or not the
    // one served; none when it is the one.
    std::optional<std::string> refusal_of_identity(const Json& request) const;
    Answer attach(ConnectionId connection, const Json& request);
    Answer call(ConnectionId connection, const Json& request);
    Answer withdraw(ConnectionId connection);
    // A call at the broker whose caller stopped waiting: kept until it ends.
    void let_run(const PendingCall& call);
    // A call ended: it is no longer pending (nor running unwaited for).
    // False when its caller no longer waits for the answer.
    bool settle(ConnectionId connection, const SharedFate& fate);
    // On the serving thread once a call thread is done with a call: its
    // answer goes to its caller, or, when the caller is gone or withdrew it
    // while it ran, the broker's answer is written down as a late one.
    // A held bracket's entry also carries its request and the broker's
    // answer (`hold`): the bracket is held before the answer goes out,
    // whether or not its caller still waits.
    struct Hold {
        HeldBracketRequest request;
        std::optional<OrderAck> ack;
    };
    void finished(ConnectionId connection, const SharedFate& fate, std::string answer, bool ran,
                  std::optional<trading::SendResult> outcome, std::optional<CallTerms::Record> record,
                  std::uint64_t key, std::optional<Hold> hold);
    void broadcast(const BrokerEvent& event);
    // fetch_fills: from the fills kept when the broker was asked once, on
    // this connection, from the range's start; else the broker is asked.
    Answer fills_call(ConnectionId connection, const Json& req, const Json& args, std::uint64_t generation);
    // A subscription call of the front end reading `stream`: what it wants
    // changes, and the session's subscriptions follow what all want.
    std::string subscription(const std::string& method, const Json& args, ConnectionId stream);
    // Lets go of what streams no longer attached wanted.
    void forget_gone_streams();
    // Sends the session what every attached front end together wants.
    void resubscribe();

    live::LiveSession& session_;
    Identity identity_;
    std::int64_t started_ms_;
    std::function<std::int64_t()> clock_;
    Server* server_;
    std::optional<Capabilities> caps_;
    std::optional<std::int64_t> down_since_ms_;
    bool stop_ = false;
    bool finished_ = false;
    // The calls handed over and not yet answered, by the connection waiting for each.
    std::map<ConnectionId, PendingCall> calls_;
    // Calls still at the broker whose callers stopped waiting, each with the
    // latest time it can end.
    std::vector<std::pair<SharedFate, std::chrono::steady_clock::time_point>> unwaited_;
    // Late answers queued or being written (shared with the call threads).
    std::shared_ptr<std::atomic<std::size_t>> late_writes_ = std::make_shared<std::atomic<std::size_t>>(0);
    std::vector<Subscriber> subscribers_;
    // The fills the session has seen (live and as answers), and since when on
    // which connection they are known to be complete.
    FillBook fills_;
    std::optional<std::pair<std::int64_t, std::uint64_t>> fills_complete_since_;
    // What those fills and the positions said was held at that start: a
    // position that moves so that this changes moved by a fill the stream did
    // not tell (another program's order), and the broker is asked again.
    std::vector<StartPosition> start_as_told_;
    bool positions_changed_ = false;
    std::vector<StartPosition> start_since(std::int64_t from) const;
    // What each attached front end asked for, by its stream; the session
    // keeps what any of them wants, and a symbol no longer wanted is dropped.
    struct Wants {
        std::set<std::string> quotes, depth, prints;
    };
    using Feed = std::set<std::string> Wants::*;
    std::set<std::string> wanted_by_any(Feed feed) const;
    std::map<ConnectionId, Wants> wants_;
    // Streams to be sent the current quote or book of symbols they subscribed.
    std::vector<std::pair<ConnectionId, std::vector<std::string>>> quote_replays_, depth_replays_;
    std::unique_ptr<BracketHolder> holder_;
    std::string holder_problem_;  // why there is no holder, once asked for one
    std::uint64_t holder_generation_ = 0;  // the connection whose state the holder has seen
    // Lets a call thread's result reach the service only while it lives.
    std::shared_ptr<Service*> self_;
    CallPool pool_;  // last: its threads end before anything they use
};

}  // namespace quorvane::agent
