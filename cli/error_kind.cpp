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
    switch (error.kind()) {
    case Error::Kind::LiveAccountGuard: return ErrorKind::LiveGuard;
    case Error::Kind::Config:
        // The two failures of the keyring lookup (see credentials.cpp).
        if (starts_with(error.message(), "Failed to load credentials: ") ||
            starts_with(error.message(), "Failed to load password from keyring: "))
            return ErrorKind::Credentials;
        return ErrorKind::Connection;
    case Error::Kind::Login:
        // The server answered the login and said no; an unreadable answer is not about the credentials.
        if (starts_with(error.message(), "Login failed: ")) return ErrorKind::Credentials;
        return ErrorKind::Connection;
    default: return ErrorKind::Connection;
    }
}

ErrorKind request_failure_kind(const Error& error) {
    switch (error.kind()) {
    case Error::Kind::WebSocket:
    case Error::Kind::Io: return ErrorKind::Connection;
    default: return ErrorKind::Broker;
    }
}

}  // namespace quorvane::cli
