// The Atmosphere push protocol on top of the WebSocket channel (ws_channel.h):
// the connector URL and the handshake with the initial drain into a fresh
// AppState.
#pragma once

#include <memory>
#include <string>
#include <string_view>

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

}  // namespace quorvane::dxtrade
