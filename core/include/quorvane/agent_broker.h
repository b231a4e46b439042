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

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

#include "quorvane/agent_protocol.h"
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

class Client;
// The identity a command sends on `client`: identity_of(config) and, when the
// configuration has a login (has_login) and the agent serves the rest of it,
// the digest of the user name this configuration logs in with under the key
// the agent's hello gives. One hello round trip for DXtrade, and the keyring
// read only when the rest matches. An agent whose hello gives no login key
// (one from before logins were compared) is asked without a login, as then.
// Fails with the keyring's Config error when the name cannot be read (a
// direct connect then reports it), and with an Io error when the agent's
// hello is unusable.
Result<Identity> identity_for(Client& client, const Config& config, std::chrono::milliseconds timeout);
// The same, for the agent whose hello said `served`.
Result<Identity> identity_under(const Identity& served, const Config& config);

}  // namespace quorvane::agent
