// The kinds of failure a run reports, named for scripts: the JSON error object
// carries the kind's name. The kind says where the run failed and why, so a
// script can tell a refused connection from a refused request; the exit status
// stays that of the plain run.
#pragma once

#include <string_view>

#include "quorvane/error.h"

namespace quorvane::cli {

enum class ErrorKind {
    Usage,           // the command line or an argument's value is wrong
    Config,          // the configuration file cannot be loaded
    Credentials,     // the keyring holds no usable credentials, or the login was refused
    Connection,      // the broker cannot be reached or the connection broke
    LiveGuard,       // the account is live and allow_live is not set
    Broker,          // the broker refused or failed a request
    Timeout,         // a wait that must be answered was not answered in time
    UnknownOutcome,  // an order was sent and its outcome is unknown
};

// "usage", "config", "credentials", "connection", "live_guard", "broker",
// "timeout", "unknown_outcome".
std::string_view kind_name(ErrorKind kind);

// The kind of a failed connect: the live-account guard, the credential lookup
// and a login the server rejected have their own kinds; everything else
// (unreachable, refused, timed out, broken) is a connection failure.
ErrorKind connect_failure_kind(const Error& error);

// The kind of a failed request on an established session, from the error's
// cause: a time-out is a timeout, an unreachable or broken connection a
// connection failure, a refusal (the broker's or ours) the broker's. Without
// a cause a WebSocket or I/O error is the connection's, the rest the broker's.
ErrorKind request_failure_kind(const Error& error);

}  // namespace quorvane::cli
