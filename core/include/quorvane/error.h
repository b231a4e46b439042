// The one error type of the core library and the Result alias every fallible
// operation returns. Errors are values: nothing in the core throws past its
// own boundary.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>

namespace quorvane {

class Error {
public:
    // Which family the error belongs to; decides the display prefix.
    enum class Kind { Config, Login, Http, WebSocket, Json, Io, LiveAccountGuard };

    // What happened, for callers that must decide (retry, reconnect, give up,
    // report an unknown outcome). Set where an adapter knows it; the displayed
    // text does not depend on it.
    enum class Cause {
        None,          // nothing more is known
        Invalid,       // refused here before anything was sent: a bad request
        Unsupported,   // the broker or this build cannot do it; nothing was sent
        Refused,       // the broker could not be reached (connection refused, unreachable,
                       // unresolvable, TLS failed); nothing was sent
        Timeout,       // no answer in time: the outcome of the request is unknown
        Disconnected,  // the connection is gone or broke; a request in flight has an unknown outcome
        Rejected,      // the broker answered and refused the request
    };

    static Error config(std::string message) { return {Kind::Config, std::move(message)}; }
    static Error login(std::string message) { return {Kind::Login, std::move(message)}; }
    static Error http(std::string message) { return {Kind::Http, std::move(message)}; }
    static Error websocket(std::string message) { return {Kind::WebSocket, std::move(message)}; }
    static Error json(std::string reader_message) { return {Kind::Json, std::move(reader_message)}; }
    static Error io(std::string os_message) { return {Kind::Io, std::move(os_message)}; }
    static Error live_account_guard(std::string account, std::optional<bool> paper_money);
    // The Http error for a reply with an error status: "HTTP {status} from {url}: {body}",
    // its cause decided by http_status_cause.
    static Error http_status(int status, std::string_view url, std::string_view body);

    Kind kind() const { return kind_; }
    Cause cause() const { return cause_; }
    // The same error carrying `cause`.
    Error with_cause(Cause cause) const& {
        Error e = *this;
        e.cause_ = cause;
        return e;
    }
    Error with_cause(Cause cause) && {
        cause_ = cause;
        return std::move(*this);
    }
    // The payload text (for LiveAccountGuard: the account).
    const std::string& message() const { return message_; }
    const std::optional<bool>& paper_money() const { return paper_money_; }
    // The user-facing text, e.g. "config error: {message}".
    std::string display() const;

    // Errors are equal when they say the same: kind, payload and flag. The
    // cause is extra knowledge and takes no part.
    friend bool operator==(const Error& a, const Error& b) {
        return a.kind_ == b.kind_ && a.message_ == b.message_ && a.paper_money_ == b.paper_money_;
    }

private:
    Error(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

    Kind kind_;
    std::string message_;
    std::optional<bool> paper_money_;
    Cause cause_ = Cause::None;
};

// What an HTTP status that is not a success says about the request: a 4xx
// (other than 408) is the server refusing it -> Rejected; 408 -> Timeout; any
// other status (3xx, 5xx: a gateway or proxy may answer so after the broker
// acted) says nothing of the outcome -> None.
Error::Cause http_status_cause(int status);

// "None", "Invalid", "Unsupported", "Refused", "Timeout", "Disconnected", "Rejected".
const char* cause_name(Error::Cause cause);

template <typename T>
using Result = std::expected<T, Error>;

// Shorthand for returning an error from a function that returns Result<T>.
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace quorvane
