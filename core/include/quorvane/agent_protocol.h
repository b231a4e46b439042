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
#include "quorvane/error.h"
#include "quorvane/types.h"

namespace quorvane::agent {

// The part of a configuration that decides which account a command reaches
// and whether it may: an agent serves a command only when they match (serves).
struct Identity {
    std::string broker;                  // "dxtrade" or "ibkr"
    std::string server;                  // the DXtrade base URL or the TWS address
    std::optional<std::string> account;  // the configured account, if any
    bool allow_live = false;
    // DXtrade: who logs in, as login_digest of the user name under the serving
    // agent's login_key, so the name itself never crosses the socket. None for
    // IBKR, whose login is TWS's own (the agent and a command reach the same
    // TWS at `server` and the same `account`).
    std::optional<std::string> login;
    // The agent's own: the random key of its digest, made when it starts and
    // published in its hello, so a command can make its digest to compare.
    std::optional<std::string> login_key;

    friend bool operator==(const Identity&, const Identity&) = default;
};

// The configuration's identity without a login (IBKR's whole identity).
Identity identity_of(const Config& config);
// Whether the configuration's login is part of its identity (DXtrade).
bool has_login(const Config& config);
// Hex HMAC-SHA256 of `username` under the hex `key`; nullopt when the key is
// not 64 hex digits. A digest under a key that lives only as long as one agent
// tells nothing once that agent is gone, and its key is not a guess list's.
std::optional<std::string> login_digest(std::string_view key, std::string_view username);
// The agent's identity: identity_of(config) and, for DXtrade, a fresh random
// key with the digest of `username` (the name it logged in with) under it.
// Fails only when the kernel gives no random bytes.
Result<Identity> serving_identity(const Config& config, std::string_view username);
// Whether an agent of identity `served` answers a command of identity
// `asked`: the same broker, server, account and allow_live, and the same
// login whenever the command names one (every command of ours does for
// DXtrade; a hand-made probe that names none reads the state as before).
bool serves(const Identity& served, const Identity& asked);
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
