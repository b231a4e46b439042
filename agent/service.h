// The agent's answers: one live session, served to local front ends over the
// agent socket. Runs on the thread that owns the session (between polls), so
// it reads the state without locks.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quorvane/agent.h"
#include "quorvane/agent_protocol.h"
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
    // streams of a connection that is gone and sends what subscribers asked
    // to be sent again.
    void observe();
    // One answer for one request line; never throws.
    Answer dispatch(ConnectionId connection, std::string_view request);
    // The answer of a request answered at once (hello, state, stop, errors).
    std::string answer(std::string_view request);
    bool stop_requested() const { return stop_; }

private:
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
    void subscribe(const std::string& method, const std::vector<std::string>& symbols, std::uint64_t stream);

    live::LiveSession& session_;
    Identity identity_;
    std::int64_t started_ms_;
    std::function<std::int64_t()> clock_;
    Server* server_;
    std::optional<Capabilities> caps_;
    std::optional<std::int64_t> down_since_ms_;
    bool stop_ = false;
    std::vector<Subscriber> subscribers_;
    // What every front end together asked for: kept until the agent stops.
    std::set<std::string> quotes_, depth_, prints_;
    // Streams to be sent the current quote or book of symbols they subscribed.
    std::vector<std::pair<ConnectionId, std::vector<std::string>>> quote_replays_, depth_replays_;
};

}  // namespace quorvane::agent
