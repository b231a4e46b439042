// The Atmosphere layer on the push channel: the connector URL, the opening
// handshake with its logged request and answer, and the initial drain that
// builds the first AppState from the pushes.
#include "dxtrade/ws.h"

#include <chrono>

#include <fmt/format.h>

#include "dxtrade/decode.h"
#include "dxtrade/events.h"
#include "quorvane/debug.h"

namespace quorvane::dxtrade {

// --- URL pieces ----------------------------------------------------------------

std::string channel_url(std::string_view base_url, std::string_view tracking_id) {
    std::string base(base_url);
    if (base.starts_with("https://")) {
        base.replace(0, 8, "wss://");
    } else if (base.starts_with("http://")) {
        base.replace(0, 7, "ws://");
    }
    return fmt::format(
        "{}/client/connector?X-Atmosphere-tracking-id={}&X-Atmosphere-Framework=2.3.2-javascript"
        "&X-Atmosphere-Transport=websocket&X-Atmosphere-TrackMessageSize=true"
        "&Content-Type=text%2Fx-gwt-rpc%3B+charset%3DUTF-8&X-atmo-protocol=true&sessionState=dx-new&guest-mode=false",
        base, tracking_id);
}

// --- Handshake and initial drain ------------------------------------------------

namespace {

using Clock = std::chrono::steady_clock;

// Ceiling for a single read. During the drain the time left in the window (12 s or 3 s) is
// shorter, so ws_read_within waits for that instead.
constexpr std::chrono::milliseconds kHandshakeReadTimeout{15000};

// Continue also stands for a read time-out and for non-text messages; Stop is any other read error
// and ends the drain without failing the handshake.
enum class DrainStep { Continue, Accounts, Stop, Closed };

// Reads one message and applies it; tells the drain loop what happened.
DrainStep drain_one(WsChannel& channel, AppState& state, std::string& tracking_id, bool take_id_only_if_empty,
                    Clock::time_point deadline) {
    auto message = ws_read_within(channel, kHandshakeReadTimeout, deadline);
    if (!message) return message.error().is_timeout() ? DrainStep::Continue : DrainStep::Stop;
    switch (message->kind) {
    case WsMessage::Kind::Text: {
        ParsedFrame frame = parse_atmosphere_frame(message->payload);
        // In the first window a later id replaces an earlier one; in the second an id is taken
        // only when none is known yet.
        if (frame.tracking_id && (!take_id_only_if_empty || tracking_id.empty())) tracking_id = *frame.tracking_id;
        bool accounts = false;
        for (auto& m : frame.messages) {
            // Must be asked before the move below, which may leave m empty.
            accounts = accounts || m.is_accounts();
            apply_message(state, std::move(m));
        }
        return accounts ? DrainStep::Accounts : DrainStep::Continue;
    }
    case WsMessage::Kind::Close: return DrainStep::Closed;
    default: return DrainStep::Continue;
    }
}

}  // namespace

Result<Handshake> handshake(std::string_view base_url, std::string_view cookie_header) {
    const std::string url = channel_url(base_url, "0");
    const Headers headers = handshake_headers(base_url, cookie_header, random_handshake_key());
    for (const auto& [name, value] : headers) {
        // The explicit length makes the NUL part of the set. Checking here lets the error name the
        // header before anything is logged or connected.
        if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
            return fail(Error::websocket(fmt::format("Failed to build WS request: invalid value for header {}", name)));
        }
    }
    if (auto parsed = parse_ws_url(url); !parsed) {
        return fail(Error::websocket(fmt::format("Failed to build WS request: {}", parsed.error().display())));
    }
    log_line(Level::Wire,
             fmt::format("[wire/ws-handshake-tx] url={} headers=[{}]", url, handshake_header_list(headers)));
    auto opened = WsChannel::open(url, headers);
    if (!opened) return fail(opened.error().to_error());
    std::unique_ptr<WsChannel> channel = std::move(*opened);
    log_line(Level::Wire, fmt::format("[wire/ws-handshake] status={} headers=[{}]", channel->response_status,
                                      handshake_header_list(channel->response_headers)));

    Handshake out;
    set_read_timeout(*channel, kHandshakeReadTimeout);
    const auto first_deadline = Clock::now() + std::chrono::seconds(12);
    while (Clock::now() < first_deadline) {
        const DrainStep step = drain_one(*channel, out.state, out.tracking_id, false, first_deadline);
        // The channel is still local, so this return also closes the socket.
        if (step == DrainStep::Closed) {
            return fail(Error::websocket("server closed connection during handshake (stale session)")
                            .with_cause(Error::Cause::Disconnected));
        }
        if (step == DrainStep::Stop) break;
        // The second window starts when the accounts arrive and may outlast the first: accounts at
        // 11 s mean reading until 14 s.
        if (step == DrainStep::Accounts) {
            const auto second_deadline = Clock::now() + std::chrono::seconds(3);
            while (Clock::now() < second_deadline) {
                const DrainStep again = drain_one(*channel, out.state, out.tracking_id, true, second_deadline);
                // A Close is no failure here: the accounts are already in the state, and the
                // handshake returns what it has.
                if (again == DrainStep::Closed || again == DrainStep::Stop) break;
            }
            break;
        }
    }
    // ws_read_within left its last, shortened time-out on the channel; later plain reads need the
    // full one.
    set_read_timeout(*channel, kHandshakeReadTimeout);
    out.state.connection_status = "Connected";
    out.channel = std::move(channel);
    return out;
}

}  // namespace quorvane::dxtrade
