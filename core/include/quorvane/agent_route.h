// How a long-lived front end (the screen) reaches its broker: through the
// agent that serves its configuration whenever one does, else on a direct
// connection of its own, which must not take the client id the agent and
// the commands use (TWS refuses a second connection under an id in use).
//
// The connector (for live::LiveSession) attaches on every attempt until the
// front end's own connection has been made. While the agent serves the
// configuration but its own broker stream is down, the attempt fails and
// retry_soon() asks for the next one kFollowWait later, so the front end is
// back within that of the agent, with no connection of its own beside the
// agent's meanwhile. With no agent, one serving another configuration or
// still connecting, or an unsafe socket, it connects directly.
//
// Once a direct connection was made, every later attempt connects directly
// again, since orders placed there may be cancellable only there. While
// direct, a watcher thread waits for an agent to appear (inotify on the
// socket's directory; no timer while nothing changes there) and asks it for
// this configuration's state; state().agent_serving turns true once an agent
// serves it with its stream up. Moving there is the front end's decision:
// move_to_agent(), then live::LiveSession::reconnect.
//
// Thread-safe: the connector runs on the session's link thread, state() on
// any thread. The destructor stops and joins the watcher; a connector still
// held by a session keeps working (it shares the route's state).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "quorvane/config.h"
#include "quorvane/live.h"

namespace quorvane::agent {

// Between attaches while the agent's own stream is down, and between looks
// at an agent of this configuration that is not up yet.
inline constexpr std::chrono::milliseconds kFollowWait{250};

enum class Via {
    Agent,      // attached to the agent
    AgentDown,  // the agent serves the configuration, its stream is down: waiting for it
    Direct,     // on the front end's own connection
};

struct RouteState {
    Via via = Via::Direct;       // what the last connect attempt reached
    bool agent_serving = false;  // while Direct: an agent serves the configuration, its stream up
    pid_t agent_pid = 0;         // the agent last attached to
};

class Route {
public:
    // `config`: what the agent must serve. `direct`: the front end's own
    // connection. `first`: how the connection made before the session
    // started was reached (Direct when there was none).
    Route(Config config, live::Connector direct, Via first, pid_t first_pid = 0);
    ~Route();
    Route(const Route&) = delete;
    Route& operator=(const Route&) = delete;

    live::Connector connector();
    // The front end's own connection was made before the session started:
    // the connector keeps to it (the route marks the ones it makes itself).
    void keep_direct();
    // The next attempt attaches to the agent again; an attempt that ends on
    // a direct connection keeps to it once more.
    void move_to_agent();
    // For live::Options::retry_soon: kFollowWait while following the agent
    // (the last attempt attached, or found its stream down); none when
    // direct (the back-off decides).
    std::optional<std::chrono::milliseconds> retry_soon() const;
    RouteState state() const;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
    std::thread watcher_;
};

}  // namespace quorvane::agent
