// The Atmosphere push protocol on top of the WebSocket channel (ws_channel.h):
// the connector URL, the handshake with the initial drain into a fresh
// AppState, and the process-wide record of the last established session.
// PERSISTED_SESSION is guarded by its own mutex.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "dxtrade/cookie_jar.h"
#include "dxtrade/ws_channel.h"
#include "quorvane/error.h"
#include "quorvane/state.h"

namespace quorvane::dxtrade {

// "{wss|ws base}/client/connector?X-Atmosphere-tracking-id={tracking_id}&..."
std::string channel_url(std::string_view base_url, std::string_view tracking_id);

struct Handshake {
    AppState state;
    std::string tracking_id;
    std::unique_ptr<WsChannel> channel;
};

// Opens the push channel and drains the first pushes into a fresh AppState
// (12 s, or until 3 s after the accounts arrived). WebSocket errors on failure,
// including a server Close during the first drain.
Result<Handshake> handshake(std::string_view base_url, std::string_view cookie_header);

// --- Persisted session ---------------------------------------------------------

struct PersistedSession {
    std::string tracking_id;
    std::string csrf_token;
    CookieJar cookies;
};

struct PersistedSessionSlot {
    std::mutex mutex;
    std::optional<PersistedSession> session;  // guarded by mutex
};

// The last established session of this process; in memory only.
extern PersistedSessionSlot PERSISTED_SESSION;

// Replaces the slot's content and logs "[ws/diag] persisted session saved".
void persist_session(PersistedSession session);

}  // namespace quorvane::dxtrade
