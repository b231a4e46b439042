// The agent's answers: one live session, served to local front ends over the
// agent socket. Runs on the thread that owns the session (between polls), so
// it reads the state without locks.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "quorvane/agent_protocol.h"
#include "quorvane/live.h"

namespace quorvane::agent {

class Service {
public:
    // `clock`: wall-clock epoch ms.
    Service(live::LiveSession& session, Identity identity, std::int64_t started_ms,
            std::function<std::int64_t()> clock);

    // Called after every poll of the session: notes when the link went down
    // and the capabilities of the connection while it is up.
    void observe();
    // One answer line for one request line; never throws.
    std::string answer(std::string_view request);
    bool stop_requested() const { return stop_; }

private:
    Json link_json() const;

    live::LiveSession& session_;
    Identity identity_;
    std::int64_t started_ms_;
    std::function<std::int64_t()> clock_;
    std::optional<Capabilities> caps_;
    std::optional<std::int64_t> down_since_ms_;
    bool stop_ = false;
};

}  // namespace quorvane::agent
