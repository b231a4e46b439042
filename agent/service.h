// The agent's answers: one live session, served to local front ends over the
// agent socket. Runs on the thread that owns the session (between polls), so
// it reads the state without locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quorvane/agent.h"
#include "quorvane/agent_protocol.h"
#include "quorvane/day_record.h"
#include "quorvane/fill_book.h"
#include "quorvane/live.h"

namespace quorvane::agent {

class Service {
public:
    // `clock`: wall-clock epoch ms. `server`: where streams and late answers
    // go; none: only requests answered at once are served.
    Service(live::LiveSession& session, Identity identity, std::int64_t started_ms,
            std::function<std::int64_t()> clock, Server* server = nullptr);
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Called after every poll of the session: notes when the link went down
    // and the capabilities of the connection while it is up, ends the
    // streams of a connection that is gone, sends what subscribers asked to
    // be sent again, and gives up the queued calls whose callers have left.
    void observe();
    // Called once before the agent stops: every call still queued is given
    // up and its caller told that nothing was sent; later calls are refused.
    void finish();
    // One answer for one request line; never throws.
    Answer dispatch(ConnectionId connection, std::string_view request);
    // The answer of a request answered at once (hello, state, stop, errors).
    std::string answer(std::string_view request);
    bool stop_requested() const { return stop_; }

private:
    // A queued call's fate, decided once: the operations thread runs it, or
    // the agent gives it up (its caller left, or the agent stops); never both.
    // A caller that gave up waiting has reported the outcome unknown; its
    // call must not be sent later, behind its back.
    enum class Fate { Queued, Running, GivenUp };
    using SharedFate = std::shared_ptr<std::atomic<Fate>>;

    struct Subscriber {
        ConnectionId connection;
        std::uint64_t generation;
    };

    Json link_json() const;
    // The error answer for a request whose identity is missing or not the
    // one served; none when it is the one.
    std::optional<std::string> refusal_of_identity(const Json& request) const;
    Answer attach(ConnectionId connection, const Json& request);
    Answer call(ConnectionId connection, const Json& request);
    void broadcast(const BrokerEvent& event);
    // fetch_fills: from the fills kept when the broker was asked once, on
    // this connection, from the range's start; else the broker is asked.
    Answer fills_call(ConnectionId connection, const Json& args, std::uint64_t generation);
    void subscribe(const std::string& method, const std::vector<std::string>& symbols, std::uint64_t stream);

    live::LiveSession& session_;
    Identity identity_;
    std::int64_t started_ms_;
    std::function<std::int64_t()> clock_;
    Server* server_;
    std::optional<Capabilities> caps_;
    std::optional<std::int64_t> down_since_ms_;
    bool stop_ = false;
    bool finished_ = false;
    // The calls queued on the session, by the connection waiting for each.
    std::map<ConnectionId, SharedFate> calls_;
    std::vector<Subscriber> subscribers_;
    // What every front end together asked for: kept until the agent stops.
    std::set<std::string> quotes_, depth_, prints_;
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
    // Streams to be sent the current quote or book of symbols they subscribed.
    std::vector<std::pair<ConnectionId, std::vector<std::string>>> quote_replays_, depth_replays_;
};

}  // namespace quorvane::agent
