// A broker session reached through the agent: the agent's state, its event
// stream and its broker operations, behind the same BrokerSession every
// command already runs on. The command keeps running its own code (its
// desk, its checks, its output); only the wire is the agent's connection.
//
// An operation handed to the agent runs once, on the connection the session
// was attached to, or not at all (the agent reconnected meanwhile: refused,
// nothing sent). The agent going away after an operation was handed over is
// Cause::Disconnected: its outcome is unknown and it is never sent again.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>

#include "quorvane/config.h"
#include "quorvane/live.h"
#include "quorvane/state.h"

namespace quorvane::agent {

struct AttachFailure {
    enum class Why {
        NoAgent,     // nothing listens on the socket
        NotServing,  // the agent serves another configuration, is still connecting, or speaks another version
        StreamDown,  // the agent serves this configuration, but its broker stream is down
        Unusable,    // the socket is not safe to use, or the agent broke off
    };
    Why why = Why::NoAgent;
    std::string message;
};

struct Attached {
    BrokerSession session;  // its streamer streams the agent's events from the moment of the state
    pid_t pid = 0;
    std::filesystem::path socket;
};

std::expected<Attached, AttachFailure> attach(const Config& config);

}  // namespace quorvane::agent
