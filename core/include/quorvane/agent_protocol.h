// What the agent and its clients say to each other over the agent socket
// (agent.h). Requests and answers are JSON objects, one per line:
//   {"op":"hello"}                   -> {"ok":true,"agent":{...}}  who serves what, since when, the link
//   {"op":"state","identity":{...}}  -> {"ok":true,"state":{...},"capabilities":{...},"link":{...}}
//                                       or {"ok":false,"code":"other-configuration",...}
//   {"op":"stop"}                    -> {"ok":true}, then the agent exits
//   {"op":"attach","identity":{...},"protocol":N}
//                                    -> {"ok":true,"state":{...},"connection":G,"stream":S,...}
//                                       then {"event":{...}} lines, each event of the
//                                       agent's broker stream as it arrives; the last
//                                       is a "disconnected" event when its link drops
//   {"op":"call","identity":{...},"connection":G,"stream":S,"method":"...","args":{...},
//    "deadline":D,"late":{"audit":P,"intent":I,"broker":B,"account":A,"paper":X,"sentOutcome":W}}
//                                    -> {"ok":true,"value":...} or
//                                       {"ok":false,"code":"broker-error","failure":{...}}
//                                       one broker operation, run once on connection G
//                                       only (nothing is sent on any other), never
//                                       started at or after D (ms of the monotonic
//                                       clock); calls naming the same stream S run in
//                                       order. "late" (optional): the audit trail line
//                                       an answer that reaches no caller is written to.
//   {"op":"withdraw"}                on the connection of a pending call, in place of
//                                       waiting on: the call's one answer comes at once,
//                                       "not sent" (cause refused) if it had not started,
//                                       else its result if it had one, else cause timeout
//   {"op":"stop"}'s answer carries "waitMs" while calls are at the broker: how long the
//                                       agent may still wait for them
// A failure is {"ok":false,"error":"...","code":"..."}. Nothing secret travels:
// no password, cookie, token or session id is in any of them.
#pragma once

#include <optional>
#include <string>

#include "quorvane/broker.h"
#include "quorvane/config.h"
#include "quorvane/types.h"

namespace quorvane::agent {

// The part of a configuration that decides which account a command reaches
// and whether it may: an agent serves a command only when they are equal.
struct Identity {
    std::string broker;                  // "dxtrade" or "ibkr"
    std::string server;                  // the DXtrade base URL or the TWS address
    std::optional<std::string> account;  // the configured account, if any
    bool allow_live = false;

    friend bool operator==(const Identity&, const Identity&) = default;
};

Identity identity_of(const Config& config);
Json identity_to_json(const Identity& identity);
std::optional<Identity> identity_from_json(const Json& json);

Json capabilities_to_json(const Capabilities& caps);
// Missing or mistyped fields keep their defaults.
Capabilities capabilities_from_json(const Json& json);

// A request or answer as one line: compact, and text that is not UTF-8
// replaced rather than thrown on (broker texts are not checked).
std::string to_line(const Json& json);

// {"ok":false,"error":message,"code":code}, as one line.
std::string error_answer(std::string_view code, std::string_view message);

// The version of the attach and call messages; an agent of another one is
// not used.
constexpr int kProtocol = 1;

// An error as it travels: kind, cause and message, so the front end
// classifies and shows it as it would its own broker's.
Json error_to_json(const Error& error);
Error error_from_json(const Json& json);

// False when QUORVANE_NO_AGENT is set to anything but "" or "0".
bool allowed_by_environment();

}  // namespace quorvane::agent
