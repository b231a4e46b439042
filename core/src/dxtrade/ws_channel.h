// The WebSocket channel under the push stream: an RFC 6455 client over TCP
// (TLS for wss:), its messages and errors, close-code names, the opening
// handshake's headers and the "[wire/ws-*]" log of what crosses it. It knows
// nothing of the application state; the Atmosphere layer (ws.h) sits on top.
//
// A WsChannel is owned by one thread at a time and is not thread-safe; it is
// moved from the bootstrap to the stream thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dxtrade/http.h"
#include "quorvane/error.h"

namespace quorvane::dxtrade {

// --- Messages and errors -----------------------------------------------------

struct CloseFrame {
    std::uint16_t code = 0;
    std::string reason;
};

struct WsMessage {
    enum class Kind { Text, Binary, Ping, Pong, Close, Frame };
    Kind kind = Kind::Text;
    std::string payload;                  // text, binary, ping or pong bytes
    std::optional<CloseFrame> close;      // Close only: the frame, when one was received

    static WsMessage text(std::string s) { return {Kind::Text, std::move(s), std::nullopt}; }
    static WsMessage pong(std::string s) { return {Kind::Pong, std::move(s), std::nullopt}; }
    static WsMessage ping(std::string s) { return {Kind::Ping, std::move(s), std::nullopt}; }
};

// A failure of the WebSocket client. Read time-outs are Io errors of kind
// "WouldBlock" or "TimedOut", marked as such when they are made (is_timeout()).
struct WsError {
    enum class Kind { ConnectionClosed, AlreadyClosed, Io, Protocol, Tls, Capacity, Utf8, Url, Http, HttpFormat };
    Kind kind = Kind::Io;
    std::string io_kind;   // Io only: WouldBlock, TimedOut, ConnectionReset, UnexpectedEof, BrokenPipe, ...
    std::string detail;    // human-readable description
    Error::Cause cause = Error::Cause::None;  // Timeout exactly for a read or wait time-out
    bool interrupted = false;  // a read ended by the channel's interrupt descriptor

    bool is_timeout() const { return cause == Error::Cause::Timeout; }
    // This failure as the core's WebSocket error (display text as the message).
    Error to_error() const;
    // The category written on a read-error exit: ConnectionClosed, AlreadyClosed, Io/{kind}, Protocol, ...
    std::string category() const;
    std::string display() const;
};

template <typename T>
using WsResult = std::expected<T, WsError>;

// "Normal", "Away", ... for the listed codes; "Reserved(n)", "Iana(n)",
// "Library(n)" or "Bad(n)" otherwise.
std::string close_code_name(std::uint16_t code);

// (kind name, payload bytes) as written in the wire log; a Close with a frame
// shows "code={name} reason={quoted reason}".
std::pair<std::string, std::string> ws_message_payload(const WsMessage& message);

// --- URL pieces --------------------------------------------------------------

// The text after the first "://" (or all of it) up to the first "/".
std::string host_header(std::string_view base_url);

struct ParsedWsUrl {
    bool tls = false;
    std::string host;      // without port or brackets
    std::uint16_t port = 0;
    std::string target;    // path and query, starting with "/"
};
WsResult<ParsedWsUrl> parse_ws_url(std::string_view url);

// --- The channel ---------------------------------------------------------------

class WsChannel {
public:
    // Performs the opening handshake with `headers` (wire order), following up
    // to three redirects, each within the origin (scheme, host, port) of the
    // URL (another origin fails the handshake: the cookies stay). On success the answer's status and headers (names
    // lower-cased) are in `response_status` / `response_headers`.
    static WsResult<std::unique_ptr<WsChannel>> open(const std::string& url, const Headers& headers);

    ~WsChannel();
    WsChannel(const WsChannel&) = delete;
    WsChannel& operator=(const WsChannel&) = delete;

    // Next complete message, waiting at most the read time-out. A time-out
    // leaves any partly received frame buffered for the next call.
    WsResult<WsMessage> read();
    // Sends one message (masked) and flushes it.
    WsResult<void> send(const WsMessage& message);
    // Sends a Close frame without code (when still open) and shuts the socket.
    void close();
    void set_read_timeout(std::chrono::milliseconds timeout);
    // A descriptor whose readability ends any wait of read() at once with an
    // "Interrupted" error (cause None) that leaves the channel usable; -1 for
    // none. The descriptor must outlive the channel's reads.
    void set_interrupt(int fd);

    int response_status = 0;
    Headers response_headers;

    struct Impl;

private:
    explicit WsChannel(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Reads the next message and writes its "[wire/ws-rx]" line.
WsResult<WsMessage> ws_read(WsChannel& channel);
// ws_read with the read time-out set to `timeout`, shortened so that the
// read ends by `deadline`: a drain of fixed length never overruns it.
WsResult<WsMessage> ws_read_within(WsChannel& channel, std::chrono::milliseconds timeout,
                                   std::chrono::steady_clock::time_point deadline);
// Writes the "[wire/ws-tx]" line, then sends and flushes.
WsResult<void> ws_send(WsChannel& channel, const WsMessage& message);
// Failures to set the time-out are ignored.
void set_read_timeout(WsChannel& channel, std::chrono::milliseconds timeout);
// "[wire/ws-tx] opcode=Close len=0 local_initiated reason={reason}"
void log_ws_close_local(std::string_view reason);
// Closes with a Close frame without code; the result is ignored.
void close_channel(WsChannel& channel);

// The handshake request's headers in wire order (Host, Cookie, Origin,
// Connection, Upgrade, Sec-WebSocket-Version, Sec-WebSocket-Key).
Headers handshake_headers(std::string_view base_url, std::string_view cookie_header, std::string_view key);
// Header list for the handshake log lines: lower-case names, "<binary>" for
// values that are not text, secrets masked.
std::string handshake_header_list(const Headers& headers);

// A fresh Sec-WebSocket-Key: 16 random bytes in base64.
std::string random_handshake_key();

}  // namespace quorvane::dxtrade
