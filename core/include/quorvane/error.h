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
    enum class Kind { Config, Login, Http, WebSocket, Json, Io, LiveAccountGuard };

    static Error config(std::string message) { return {Kind::Config, std::move(message)}; }
    static Error login(std::string message) { return {Kind::Login, std::move(message)}; }
    static Error http(std::string message) { return {Kind::Http, std::move(message)}; }
    static Error websocket(std::string message) { return {Kind::WebSocket, std::move(message)}; }
    static Error json(std::string reader_message) { return {Kind::Json, std::move(reader_message)}; }
    static Error io(std::string os_message) { return {Kind::Io, std::move(os_message)}; }
    static Error live_account_guard(std::string account, std::optional<bool> paper_money);
    // The Http error for a reply with an error status: "HTTP {status} from {url}: {body}".
    static Error http_status(int status, std::string_view url, std::string_view body);

    Kind kind() const { return kind_; }
    // The payload text (for LiveAccountGuard: the account).
    const std::string& message() const { return message_; }
    const std::optional<bool>& paper_money() const { return paper_money_; }
    // The user-facing text, e.g. "config error: {message}".
    std::string display() const;

    friend bool operator==(const Error&, const Error&) = default;

private:
    Error(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

    Kind kind_;
    std::string message_;
    std::optional<bool> paper_money_;
};

template <typename T>
using Result = std::expected<T, Error>;

// Shorthand for returning an error from a function that returns Result<T>.
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace quorvane
