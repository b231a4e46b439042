/*
 * Turns failures into Error values and Error values into text. An HTTP failure gets its cause from
 * the status code alone, while display() puts a prefix for the error's kind before the stored
 * message, or builds a whole sentence around it for the live account guard.
 */
#include "quorvane/error.h"

#include <fmt/format.h>

#include "quorvane/format.h"

namespace quorvane {

Error Error::live_account_guard(std::string account, std::optional<bool> paper_money) {
    // The message holds the bare account, not a sentence; display() inserts it into the guard
    // text, so anything added here would appear inside that sentence.
    Error e{Kind::LiveAccountGuard, std::move(account)};
    e.paper_money_ = paper_money;
    return e;
}

Error Error::http_status(int status, std::string_view url, std::string_view body) {
    return http(fmt::format("HTTP {} from {}: {}", status, url, body)).with_cause(http_status_cause(status));
}

Error::Cause http_status_cause(int status) {
    // Must precede the 4xx range, which would otherwise make 408 Rejected. A 503 matches neither
    // test and yields None.
    if (status == 408) return Error::Cause::Timeout;
    if (status >= 400 && status < 500) return Error::Cause::Rejected;
    return Error::Cause::None;
}

const char* cause_name(Error::Cause cause) {
    switch (cause) {
    case Error::Cause::None: return "None";
    case Error::Cause::Invalid: return "Invalid";
    case Error::Cause::Unsupported: return "Unsupported";
    case Error::Cause::Refused: return "Refused";
    case Error::Cause::Timeout: return "Timeout";
    case Error::Cause::Disconnected: return "Disconnected";
    case Error::Cause::Rejected: return "Rejected";
    }
    return "None";
}

std::string Error::display() const {
    switch (kind_) {
    case Kind::Config: return "config error: " + message_;
    case Kind::Login: return "login failed: " + message_;
    case Kind::Http: return "HTTP error: " + message_;
    case Kind::WebSocket: return "WebSocket error: " + message_;
    case Kind::Json: return "JSON error: " + message_;
    case Kind::Io: return "IO error: " + message_;
    case Kind::LiveAccountGuard:
        // An unset flag prints as paperMoney=None, a set one as Some(true) or Some(false).
        return fmt::format(
            "live account guard: account {} is not a paper account (paperMoney={}). "
            "Set allow_live = true to trade on live accounts.",
            message_, fmtx::debug(paper_money_));
    }
    return message_;
}

}  // namespace quorvane
