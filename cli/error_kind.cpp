#include "error_kind.h"

namespace quorvane::cli {
namespace {

bool starts_with(const std::string& text, std::string_view prefix) { return text.starts_with(prefix); }

}  // namespace

std::string_view kind_name(ErrorKind kind) {
    switch (kind) {
    case ErrorKind::Usage: return "usage";
    case ErrorKind::Config: return "config";
    case ErrorKind::Credentials: return "credentials";
    case ErrorKind::Connection: return "connection";
    case ErrorKind::LiveGuard: return "live_guard";
    case ErrorKind::Broker: return "broker";
    case ErrorKind::Timeout: return "timeout";
    case ErrorKind::UnknownOutcome: return "unknown_outcome";
    }
    return "broker";
}

ErrorKind connect_failure_kind(const Error& error) {
    if (error.kind() == Error::Kind::LiveAccountGuard) return ErrorKind::LiveGuard;
    // The server answered the login and said no.
    if (error.kind() == Error::Kind::Login && error.cause() == Error::Cause::Rejected) return ErrorKind::Credentials;
    // The two failures of the keyring lookup, which carry no cause of their own.
    if (error.kind() == Error::Kind::Config && error.cause() == Error::Cause::None &&
        (starts_with(error.message(), "Failed to load credentials: ") ||
         starts_with(error.message(), "Failed to load password from keyring: ")))
        return ErrorKind::Credentials;
    return ErrorKind::Connection;
}

ErrorKind request_failure_kind(const Error& error) {
    switch (error.cause()) {
    case Error::Cause::Timeout: return ErrorKind::Timeout;
    case Error::Cause::Refused:
    case Error::Cause::Disconnected: return ErrorKind::Connection;
    case Error::Cause::Rejected:
    case Error::Cause::Invalid:
    case Error::Cause::Unsupported: return ErrorKind::Broker;
    case Error::Cause::None: break;
    }
    // Nothing more known: a broken channel is the connection's, the rest the broker's.
    switch (error.kind()) {
    case Error::Kind::WebSocket:
    case Error::Kind::Io: return ErrorKind::Connection;
    default: return ErrorKind::Broker;
    }
}

}  // namespace quorvane::cli
