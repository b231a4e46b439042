// WebSocket transport design: a small RFC 6455 client framer of our own over a
// non-blocking TCP socket, with OpenSSL for wss:. Every read first drains what
// the SSL object (or our receive buffer) already holds and only then poll()s
// the descriptor for the remaining time, so a read time-out never loses bytes:
// a partly received frame stays in the receive buffer for the next call and
// the channel stays usable. Verification is always on; the trust store comes
// from OpenSSL's default paths, which honour SSL_CERT_FILE and SSL_CERT_DIR.
#include "dxtrade/ws_channel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "dxtrade/limits.h"
#include "quorvane/ascii.h"
#include "quorvane/utf8.h"
#include "quorvane/debug.h"
#include "quorvane/format.h"

namespace quorvane::dxtrade {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxMessageBytes = kMaxBodyBytes;  // one message, all fragments
constexpr std::size_t kMaxResponseHead = 64u << 10;   // handshake answer headers
// Budget for one pass of open(): TCP connect, TLS handshake and the wait for the answer share one
// deadline, and a redirect starts a new one. Sending the request runs under kWriteLimit.
constexpr auto kConnectLimit = std::chrono::seconds(30);
// Bounds a whole write_all() call, not each wait inside it.
constexpr auto kWriteLimit = std::chrono::seconds(30);
constexpr int kMaxRedirects = 3;

std::string base64(const unsigned char* data, std::size_t len) {
    // Four characters for each started group of three bytes, plus one for the NUL that
    // EVP_EncodeBlock appends and the resize cuts off again. 16 bytes give 24 characters, a
    // 20-byte SHA-1 digest gives 28.
    std::string out(4 * ((len + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(len));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// The name ends up behind "Io/" in WsError::category(), so changing one changes the category text.
std::string io_kind_of(int err) {
    switch (err) {
    case EAGAIN: return "WouldBlock";
    case ETIMEDOUT: return "TimedOut";
    case ECONNRESET: return "ConnectionReset";
    case ECONNREFUSED: return "ConnectionRefused";
    case ECONNABORTED: return "ConnectionAborted";
    case EPIPE: return "BrokenPipe";
    case ENOTCONN: return "NotConnected";
    case EHOSTUNREACH: return "HostUnreachable";
    case ENETUNREACH: return "NetworkUnreachable";
    case EADDRNOTAVAIL: return "AddrNotAvailable";
    case EINTR: return "Interrupted";
    default: return "Other";
    }
}

// Refused groups the errors where no connection came about, Disconnected those that end an
// existing one. An errno outside the list keeps None, and to_error() adds nothing to that for the
// Io kind.
Error::Cause os_error_cause(int err) {
    switch (err) {
    case EAGAIN:
    case ETIMEDOUT: return Error::Cause::Timeout;
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EADDRNOTAVAIL: return Error::Cause::Refused;
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE:
    case ENOTCONN: return Error::Cause::Disconnected;
    default: return Error::Cause::None;
    }
}

WsError os_error(int err) {
    return {WsError::Kind::Io, io_kind_of(err), fmt::format("{} (os error {})", std::strerror(err), err),
            os_error_cause(err)};
}

// poll() reports a time-out by returning 0 and sets no errno, so EAGAIN stands in for it. The
// result has the category "Io/WouldBlock" and the cause Timeout.
WsError timed_out() { return os_error(EAGAIN); }

WsError eof_error() {
    return {WsError::Kind::Io, "UnexpectedEof", "connection closed by peer without a close frame",
            Error::Cause::Disconnected};
}

std::string ssl_error_text() {
    std::string out;
    // ERR_get_error removes what it returns, so this empties the thread's OpenSSL error queue,
    // oldest entry first. A second call for the same failure would find only the fallback text.
    while (const unsigned long e = ERR_get_error()) {
        std::array<char, 256> buf{};
        ERR_error_string_n(e, buf.data(), buf.size());
        if (!out.empty()) out += "; ";
        out += buf.data();
    }
    return out.empty() ? "unknown TLS failure" : out;
}

// Rounded up, so a wait never ends before its deadline.
int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // A passed deadline gives 0, which makes poll() check once without waiting; a negative value
    // would make it wait without limit. The cap keeps far deadlines within int.
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Waits until `fd` is ready for `events` or the deadline passes.
WsResult<void> wait_fd(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        const int rc = ::poll(&p, 1, remaining_ms(deadline));
        // Also taken when poll() flags an error or a hang-up. The socket call that follows then
        // reports the actual cause.
        if (rc > 0) return {};
        if (rc == 0) return std::unexpected(timed_out());
        // After a signal the loop polls again with the time left computed afresh, so signals
        // cannot stretch the wait past the deadline.
        if (errno != EINTR) return std::unexpected(os_error(errno));
    }
}

}  // namespace

// --- Errors and names ----------------------------------------------------------

Error WsError::to_error() const {
    // A cause set where the error arose wins; the kind only fills a gap. Protocol, Capacity, Utf8,
    // Url and HttpFormat errors have no default and stay at None.
    Error::Cause c = cause;
    if (c == Error::Cause::None) {
        switch (kind) {
        case Kind::ConnectionClosed:
        case Kind::AlreadyClosed: c = Error::Cause::Disconnected; break;
        case Kind::Tls: c = Error::Cause::Refused; break;  // TLS fails before any request goes out
        case Kind::Http: c = Error::Cause::Rejected; break;  // the server answered the upgrade with a status
        default: break;
        }
    }
    return Error::websocket(display()).with_cause(c);
}

std::string WsError::category() const {
    switch (kind) {
    case Kind::ConnectionClosed: return "ConnectionClosed";
    case Kind::AlreadyClosed: return "AlreadyClosed";
    // Io is the one kind with a sub-name: a reset connection reads "Io/ConnectionReset".
    case Kind::Io: return "Io/" + io_kind;
    case Kind::Protocol: return "Protocol";
    case Kind::Tls: return "Tls";
    case Kind::Capacity: return "Capacity";
    case Kind::Utf8: return "Utf8";
    case Kind::Url: return "Url";
    case Kind::Http: return "Http";
    case Kind::HttpFormat: return "HttpFormat";
    }
    return "Other";
}

// The two closed kinds and Utf8 have a fixed text and ignore detail, which is why they are built
// with an empty one.
std::string WsError::display() const {
    switch (kind) {
    case Kind::ConnectionClosed: return "connection closed";
    case Kind::AlreadyClosed: return "connection already closed";
    case Kind::Io: return "I/O error: " + detail;
    case Kind::Protocol: return "protocol error: " + detail;
    case Kind::Tls: return "TLS error: " + detail;
    case Kind::Capacity: return "message too large: " + detail;
    case Kind::Utf8: return "invalid UTF-8 in a text message";
    case Kind::Url: return "invalid URL: " + detail;
    case Kind::Http: return "HTTP error: " + detail;
    case Kind::HttpFormat: return "malformed HTTP answer: " + detail;
    }
    return detail;
}

std::string close_code_name(std::uint16_t code) {
    switch (code) {
    case 1000: return "Normal";
    case 1001: return "Away";
    case 1002: return "Protocol";
    case 1003: return "Unsupported";
    case 1005: return "Status";
    case 1006: return "Abnormal";
    case 1007: return "Invalid";
    case 1008: return "Policy";
    case 1009: return "Size";
    case 1010: return "Extension";
    case 1011: return "Error";
    case 1012: return "Restart";
    case 1013: return "Again";
    case 1015: return "Tls";
    default: break;
    }
    // Reached only by codes without a name above, so 1004 gives "Reserved(1004)" and 3000 gives
    // "Iana(3000)". Codes below 1000 or from 5000 up, which no range covers, end as "Bad(...)".
    if (code >= 1000 && code <= 2999) return fmt::format("Reserved({})", code);
    if (code >= 3000 && code <= 3999) return fmt::format("Iana({})", code);
    if (code >= 4000 && code <= 4999) return fmt::format("Library({})", code);
    return fmt::format("Bad({})", code);
}

// Gives the log its opcode name and text. A Close is rendered as readable text, so the length
// logged for it is that of the text, not of the payload on the wire.
std::pair<std::string, std::string> ws_message_payload(const WsMessage& message) {
    switch (message.kind) {
    case WsMessage::Kind::Text: return {"Text", message.payload};
    case WsMessage::Kind::Binary: return {"Binary", message.payload};
    case WsMessage::Kind::Ping: return {"Ping", message.payload};
    case WsMessage::Kind::Pong: return {"Pong", message.payload};
    case WsMessage::Kind::Close:
        if (!message.close) return {"Close", ""};
        return {"Close",
                fmt::format("code={} reason={}", close_code_name(message.close->code), fmtx::quote(message.close->reason))};
    case WsMessage::Kind::Frame: return {"Frame", ""};
    }
    return {"Frame", ""};
}

// --- URL pieces ----------------------------------------------------------------

std::string host_header(std::string_view base_url) {
    std::string_view rest = base_url;
    if (const auto p = rest.find("://"); p != std::string_view::npos) rest.remove_prefix(p + 3);
    return std::string(rest.substr(0, rest.find('/')));
}

WsResult<ParsedWsUrl> parse_ws_url(std::string_view url) {
    ParsedWsUrl out;
    const auto sep = url.find("://");
    if (sep == std::string_view::npos) return std::unexpected(WsError{WsError::Kind::Url, "", "no scheme"});
    // Schemes compare without regard to case. The http forms are accepted next to the ws forms and
    // differ from them in name only; tls decides the transport and the default port.
    const std::string scheme = ascii::lower(url.substr(0, sep));
    if (scheme == "wss" || scheme == "https") {
        out.tls = true;
    } else if (scheme != "ws" && scheme != "http") {
        return std::unexpected(WsError{WsError::Kind::Url, "", "unsupported scheme " + scheme});
    }
    std::string_view rest = url.substr(sep + 3);
    const auto path_at = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, path_at);
    out.target = path_at == std::string_view::npos ? "/" : std::string(rest.substr(path_at));
    if (out.target.starts_with("?")) out.target.insert(0, "/");
    // Drops user information up to the last '@'; otherwise it would be taken for part of the host.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view port_text;
    // An IPv6 literal has colons of its own, so the port is looked for only behind the bracket.
    // The host is stored without brackets, the form getaddrinfo and inet_pton expect;
    // resolve_location puts them back.
    if (authority.starts_with("[")) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::unexpected(WsError{WsError::Kind::Url, "", "bad IPv6 host"});
        out.host = std::string(authority.substr(1, close - 1));
        if (close + 1 < authority.size() && authority[close + 1] == ':') port_text = authority.substr(close + 2);
    } else {
        const auto colon = authority.find(':');
        out.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
    }
    if (out.host.empty()) return std::unexpected(WsError{WsError::Kind::Url, "", "empty host"});
    out.port = out.tls ? 443 : 80;
    // Empty both without a colon and for "h:", and in either case the default port stays.
    if (!port_text.empty()) {
        unsigned value = 0;
        for (const char c : port_text) {
            // Testing the value before the next digit is added keeps it from overflowing on long
            // input. For "655360" it is 65536 after five digits, so the sixth is refused; "70000"
            // ends the loop at 70000 and fails the range test below.
            if (c < '0' || c > '9' || value > 65535) return std::unexpected(WsError{WsError::Kind::Url, "", "bad port"});
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value == 0 || value > 65535) return std::unexpected(WsError{WsError::Kind::Url, "", "bad port"});
        out.port = static_cast<std::uint16_t>(value);
    }
    return out;
}

// --- The channel ---------------------------------------------------------------

struct WsChannel::Impl {
    // -1 means no socket yet. The descriptor belongs to this struct, which closes it in the
    // destructor.
    int fd = -1;
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    std::string rbuf;          // received bytes not yet consumed as frames
    std::chrono::milliseconds timeout{15000};
    // Set by a first data frame without the final bit and cleared by the final continuation. While
    // it is set, fragment holds the payload collected so far.
    std::optional<WsMessage::Kind> fragment_kind;  // data message being assembled
    std::string fragment;
    // Set before a Close frame goes out, be it our own or the answer to the server's. From then on
    // send() refuses and no second Close is written.
    bool close_sent = false;
    // After the Close message has been handed out, later reads fail with ConnectionClosed.
    bool close_received = false;
    bool broken = false;       // a fatal error was returned; nothing more is read
    bool consumed = false;     // take_frame used a frame (a fragment may not complete a message)
    int interrupt_fd = -1;     // readable: stop waiting for data

    ~Impl() {
        // Each handle is tested because open() can drop a half-built Impl after a failed step.
        // SSL_set_fd does not pass on ownership of the descriptor, so it is closed here, once the
        // SSL object that uses it is gone.
        if (ssl) SSL_free(ssl);
        if (ctx) SSL_CTX_free(ctx);
        if (fd >= 0) ::close(fd);
    }

    // Appends at least one byte to rbuf, or fails (time-out: nothing lost).
    WsResult<void> fill(Clock::time_point deadline) {
        std::array<char, 16384> buf{};
        for (;;) {
            if (ssl) {
                // SSL_get_error also looks at the thread's error queue; an old entry there could
                // turn a plain "want read" into a reported failure.
                ERR_clear_error();
                const int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
                if (n > 0) {
                    rbuf.append(buf.data(), static_cast<std::size_t>(n));
                    return {};
                }
                const int err = SSL_get_error(ssl, n);
                if (err == SSL_ERROR_WANT_READ) {
                    if (auto w = wait_readable(deadline); !w) return w;
                    continue;
                }
                // TLS may have to send something before it can go on reading, so a read can wait
                // for the socket to become writable. The same SSL_read is then repeated.
                if (err == SSL_ERROR_WANT_WRITE) {
                    if (auto w = wait_fd(fd, POLLOUT, deadline); !w) return w;
                    continue;
                }
                // The peer ended the TLS session properly but sent no WebSocket Close frame, so
                // this counts as an unexpected end, like recv() returning 0 below.
                if (err == SSL_ERROR_ZERO_RETURN) return std::unexpected(eof_error());
                if (err == SSL_ERROR_SYSCALL) {
                    // Saved at once, because later library calls may change errno.
                    const int e = errno;
                    if (ERR_peek_error() != 0) return std::unexpected(WsError{WsError::Kind::Tls, "", ssl_error_text()});
                    // No queued error and no errno means that the peer cut the connection without
                    // ending the TLS session.
                    if (n == 0 || e == 0) return std::unexpected(eof_error());
                    return std::unexpected(os_error(e));
                }
                return std::unexpected(WsError{WsError::Kind::Tls, "", ssl_error_text()});
            }
            const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
            if (n > 0) {
                rbuf.append(buf.data(), static_cast<std::size_t>(n));
                return {};
            }
            if (n == 0) return std::unexpected(eof_error());
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (auto w = wait_readable(deadline); !w) return w;
                continue;
            }
            return std::unexpected(os_error(errno));
        }
    }

    // Waits for data, or for the interrupt descriptor.
    WsResult<void> wait_readable(Clock::time_point deadline) {
        // The interrupt is looked at only when a wait is needed. Data that is already buffered or
        // can be read at once is still delivered first.
        if (interrupt_fd < 0) return wait_fd(fd, POLLIN, deadline);
        for (;;) {
            pollfd p[2] = {{fd, POLLIN, 0}, {interrupt_fd, POLLIN, 0}};
            const int rc = ::poll(p, 2, remaining_ms(deadline));
            // Tested before the data descriptor, so the interrupt wins when both are ready; the
            // data stays in the socket for the next read. The descriptor is polled but never read
            // here, so later waits also end at once until its owner clears it. The last field
            // marks the error as interrupted, which keeps read() from marking the channel broken.
            if (rc > 0 && (p[1].revents & POLLIN) != 0)
                return std::unexpected(
                    WsError{WsError::Kind::Io, "Interrupted", "read interrupted", Error::Cause::None, true});
            if (rc > 0) return {};
            if (rc == 0) return std::unexpected(timed_out());
            if (errno != EINTR) return std::unexpected(os_error(errno));
        }
    }

    WsResult<void> write_all(std::string_view bytes) {
        // One deadline for the whole buffer: progress on a part of it does not extend the time.
        const auto deadline = Clock::now() + kWriteLimit;
        std::size_t off = 0;
        while (off < bytes.size()) {
            const std::string_view rest = bytes.substr(off);
            if (ssl) {
                ERR_clear_error();
                // SSL_write takes an int length, hence the cap of 1 MiB a call; the loop sends the
                // rest. When it asks to wait, off has not moved, so the retry passes the same
                // bytes again, as OpenSSL requires.
                const int n = SSL_write(ssl, rest.data(), static_cast<int>(std::min<std::size_t>(rest.size(), 1 << 20)));
                if (n > 0) {
                    off += static_cast<std::size_t>(n);
                    continue;
                }
                const int err = SSL_get_error(ssl, n);
                if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) {
                    if (auto w = wait_fd(fd, err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN, deadline); !w) return w;
                    continue;
                }
                if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && errno != 0) {
                    return std::unexpected(os_error(errno));
                }
                return std::unexpected(WsError{WsError::Kind::Tls, "", ssl_error_text()});
            }
            // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise
            // SIGPIPE, which ends the process by default. With it the call returns EPIPE, which
            // maps to Disconnected.
            const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
            if (n >= 0) {
                off += static_cast<std::size_t>(n);
                continue;
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (auto w = wait_fd(fd, POLLOUT, deadline); !w) return w;
                continue;
            }
            return std::unexpected(os_error(errno));
        }
        return {};
    }

    // Sends the payload as one unfragmented frame: header, mask and masked payload are built in
    // one buffer and handed to write_all() together.
    WsResult<void> send_frame(unsigned opcode, std::string_view payload) {
        std::string frame;
        // 14 is the longest header: 2 bytes, 8 of extended length and 4 of mask.
        frame.reserve(payload.size() + 14);
        frame.push_back(static_cast<char>(0x80 | opcode));
        const std::size_t len = payload.size();
        // In the second byte 0x80 is the mask bit, which a client must set, and the low seven bits
        // hold the length or a marker. Length 5 gives 85; 300 gives FE 01 2C; 70000 gives FF 00 00
        // 00 00 00 01 11 70. The longer forms are big-endian.
        if (len < 126) {
            frame.push_back(static_cast<char>(0x80 | len));
        } else if (len <= 0xFFFF) {
            frame.push_back(static_cast<char>(0x80 | 126));
            frame.push_back(static_cast<char>((len >> 8) & 0xFF));
            frame.push_back(static_cast<char>(len & 0xFF));
        } else {
            frame.push_back(static_cast<char>(0x80 | 127));
            for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((len >> shift) & 0xFF));
        }
        // The protocol asks for a new, unpredictable mask for each frame. It travels in the
        // header, and the server applies the same XOR to get the payload back.
        std::array<unsigned char, 4> mask{};
        RAND_bytes(mask.data(), static_cast<int>(mask.size()));
        frame.append(reinterpret_cast<const char*>(mask.data()), mask.size());
        for (std::size_t i = 0; i < len; ++i) frame.push_back(static_cast<char>(payload[i] ^ static_cast<char>(mask[i % 4])));
        return write_all(frame);
    }

    // Parses one complete frame from rbuf. Returns nullopt when more bytes are
    // needed; a message when one is complete; an error for a protocol fault.
    WsResult<std::optional<WsMessage>> take_frame() {
        // Nothing leaves rbuf until the whole frame is there. An early nullopt keeps the bytes,
        // and the next call parses the header again from the start.
        if (rbuf.size() < 2) return std::optional<WsMessage>{};
        const auto b0 = static_cast<unsigned char>(rbuf[0]);
        const auto b1 = static_cast<unsigned char>(rbuf[1]);
        const bool fin = (b0 & 0x80) != 0;
        const unsigned opcode = b0 & 0x0F;
        // These bits have a meaning only with a negotiated extension, and handshake_headers()
        // offers none.
        if ((b0 & 0x70) != 0) return protocol("reserved bits set");
        // Only the client masks its frames; the protocol requires a masked frame from the server
        // to be refused.
        if ((b1 & 0x80) != 0) return protocol("masked frame from server");
        std::size_t header = 2;
        // Up to 125 this is the length itself; 126 and 127 announce a 16-bit or 64-bit length in
        // the following bytes. The bytes 81 7E 01 2C start a final text frame with 300 bytes of
        // payload and a 4-byte header.
        std::uint64_t len = b1 & 0x7F;
        if (len == 126) {
            if (rbuf.size() < 4) return std::optional<WsMessage>{};
            len = (static_cast<std::uint64_t>(static_cast<unsigned char>(rbuf[2])) << 8) |
                  static_cast<unsigned char>(rbuf[3]);
            header = 4;
        } else if (len == 127) {
            if (rbuf.size() < 10) return std::optional<WsMessage>{};
            len = 0;
            for (int i = 2; i < 10; ++i) len = (len << 8) | static_cast<unsigned char>(rbuf[static_cast<std::size_t>(i)]);
            header = 10;
        }
        // Judged by the announced length, before the payload is awaited, so an oversized frame is
        // not collected first. The first test also keeps the sum in the second from wrapping when
        // the 64-bit length is huge.
        if (len > kMaxMessageBytes || fragment.size() + len > kMaxMessageBytes) {
            return std::unexpected(WsError{WsError::Kind::Capacity, "", fmt::format("{} bytes", len)});
        }
        // Control frames may arrive between the fragments of a message, so the protocol keeps them
        // short and in one piece.
        if (opcode >= 8 && (!fin || len > 125)) return protocol("fragmented or oversized control frame");
        if (rbuf.size() < header + len) return std::optional<WsMessage>{};
        std::string payload = rbuf.substr(header, static_cast<std::size_t>(len));
        rbuf.erase(0, header + static_cast<std::size_t>(len));
        consumed = true;

        switch (opcode) {
        case 0x0:
            if (!fragment_kind) return protocol("continuation without a started message");
            fragment += payload;
            // Here nullopt means that a frame was used but the message is unfinished. consumed
            // tells read() to try the buffer again before it waits on the socket.
            if (!fin) return std::optional<WsMessage>{};
            // Both exchanges reset the assembly state, so the next data frame starts a new
            // message.
            return finish_data(*std::exchange(fragment_kind, std::nullopt), std::exchange(fragment, {}));
        case 0x1:
        case 0x2: {
            // Between fragments only control frames are allowed. A second data frame would leave
            // it unclear to which message later continuations belong.
            if (fragment_kind) return protocol("new data frame inside a fragmented message");
            const auto kind = opcode == 0x1 ? WsMessage::Kind::Text : WsMessage::Kind::Binary;
            if (!fin) {
                fragment_kind = kind;
                fragment = std::move(payload);
                return std::optional<WsMessage>{};
            }
            return finish_data(kind, std::move(payload));
        }
        case 0x8: {
            WsMessage m{WsMessage::Kind::Close, "", std::nullopt};
            // A close code takes two bytes. An empty payload is allowed and leaves m.close unset;
            // a single byte cannot be a code.
            if (payload.size() == 1) return protocol("close frame with a one-byte payload");
            if (payload.size() >= 2) {
                CloseFrame cf;
                // Big-endian: 03 E8 is 1000.
                cf.code = static_cast<std::uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                                     static_cast<unsigned char>(payload[1]));
                cf.reason = payload.substr(2);
                if (!utf8::valid(cf.reason)) return std::unexpected(WsError{WsError::Kind::Utf8, "", ""});
                m.close = std::move(cf);
            }
            close_received = true;
            if (!close_sent) {
                // Answer the closing handshake; the connection is finished either way.
                close_sent = true;
                // Only the code goes back, without the reason; a Close without a code gets an
                // empty one in return.
                std::string echo = m.close ? payload.substr(0, 2) : std::string();
                (void)send_frame(0x8, echo);
            }
            return std::optional<WsMessage>{std::move(m)};
        }
        // Passed up as it came: no Pong is sent at this level, so answering is up to the caller,
        // through send().
        case 0x9: return std::optional<WsMessage>{WsMessage{WsMessage::Kind::Ping, std::move(payload), std::nullopt}};
        case 0xA: return std::optional<WsMessage>{WsMessage{WsMessage::Kind::Pong, std::move(payload), std::nullopt}};
        default: return protocol(fmt::format("unknown opcode {}", opcode));
        }
    }

    WsResult<std::optional<WsMessage>> finish_data(WsMessage::Kind kind, std::string payload) {
        // Checked on the assembled message and not on each fragment, because a multi-byte
        // character may be split between two frames. Binary payloads are not checked.
        if (kind == WsMessage::Kind::Text && !utf8::valid(payload)) {
            return std::unexpected(WsError{WsError::Kind::Utf8, "", ""});
        }
        return std::optional<WsMessage>{WsMessage{kind, std::move(payload), std::nullopt}};
    }

    static WsResult<std::optional<WsMessage>> protocol(std::string what) {
        return std::unexpected(WsError{WsError::Kind::Protocol, "", std::move(what)});
    }
};

WsChannel::WsChannel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete; unique_ptr needs the full type to delete it.
WsChannel::~WsChannel() = default;

WsResult<WsMessage> WsChannel::read() {
    Impl& s = *impl_;
    // After a server Close the error stays ConnectionClosed, even if close() has also marked the
    // channel broken since.
    if (s.close_received || s.broken) {
        return std::unexpected(WsError{s.close_received ? WsError::Kind::ConnectionClosed : WsError::Kind::AlreadyClosed,
                                       "", ""});
    }
    // One deadline for the whole message: fragments that trickle in do not renew it.
    const auto deadline = Clock::now() + s.timeout;
    for (;;) {
        s.consumed = false;
        auto frame = s.take_frame();
        if (!frame) {
            // After a protocol fault the position in the byte stream can no longer be relied on,
            // so the channel is given up for good.
            s.broken = true;
            return std::unexpected(frame.error());
        }
        if (*frame) return std::move(**frame);
        if (s.consumed) continue;  // a fragment was taken; more frames may already be buffered
        if (auto r = s.fill(deadline); !r) {
            // A time-out or an interrupt leaves rbuf and the fragment state intact, and the next
            // read() goes on from there. Other errors are final.
            if (!r.error().is_timeout() && !r.error().interrupted) s.broken = true;
            return std::unexpected(r.error());
        }
    }
}

WsResult<void> WsChannel::send(const WsMessage& message) {
    Impl& s = *impl_;
    // No frame may follow a Close, and close_sent is also set when take_frame() has answered the
    // server's Close.
    if (s.close_sent || s.broken) return std::unexpected(WsError{WsError::Kind::AlreadyClosed, "", ""});
    switch (message.kind) {
    case WsMessage::Kind::Text: return s.send_frame(0x1, message.payload);
    case WsMessage::Kind::Binary: return s.send_frame(0x2, message.payload);
    case WsMessage::Kind::Ping: return s.send_frame(0x9, message.payload);
    case WsMessage::Kind::Pong: return s.send_frame(0xA, message.payload);
    case WsMessage::Kind::Close: {
        s.close_sent = true;
        std::string body;
        if (message.close) {
            // High byte first, the reverse of the parsing in take_frame(): 1000 goes out as 03 E8.
            // Without a code the body stays empty.
            body.push_back(static_cast<char>(message.close->code >> 8));
            body.push_back(static_cast<char>(message.close->code & 0xFF));
            body += message.close->reason;
        }
        return s.send_frame(0x8, body);
    }
    // This kind has no wire form here; it is skipped and reported as success.
    case WsMessage::Kind::Frame: return {};
    }
    return {};
}

void WsChannel::close() {
    Impl& s = *impl_;
    // Sends a Close only if none went out before and the channel still works. A failure to send it
    // is ignored, since the connection ends in any case.
    if (!s.close_sent && !s.broken && s.fd >= 0) {
        s.close_sent = true;
        (void)s.send_frame(0x8, "");
    }
    if (s.ssl) (void)SSL_shutdown(s.ssl);
    // Ends both directions but keeps the descriptor open until the Impl is destroyed, so its
    // number cannot be reused while the channel still refers to it.
    if (s.fd >= 0) ::shutdown(s.fd, SHUT_RDWR);
    s.broken = true;
}

// The descriptor is only borrowed: the channel does not close it, so it must outlive the waits
// that use it. A negative value switches the interrupt off.
void WsChannel::set_interrupt(int fd) { impl_->interrupt_fd = fd; }

void WsChannel::set_read_timeout(std::chrono::milliseconds timeout) {
    // read() turns this into a deadline when it starts, so a change takes effect from the next
    // read on.
    impl_->timeout = timeout;
    if (impl_->fd >= 0) {
        timeval tv{};
        // Splits the milliseconds into seconds and microseconds: 1500 ms become 1 s and 500000 us.
        tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
        tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
        (void)::setsockopt(impl_->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
}

namespace {

// Tries the resolved addresses in order under one shared deadline and returns the first that
// connects. The caller owns the returned descriptor, which stays non-blocking; the waits in Impl
// depend on that.
WsResult<int> tcp_connect(const ParsedWsUrl& url, Clock::time_point deadline) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const std::string port = std::to_string(url.port);
    if (const int rc = ::getaddrinfo(url.host.c_str(), port.c_str(), &hints, &list); rc != 0) {
        return std::unexpected(WsError{WsError::Kind::Io, "Other",
                                       fmt::format("cannot resolve {}: {}", url.host, ::gai_strerror(rc)),
                                       Error::Cause::Refused});
    }
    // Each failed address overwrites this, so the caller sees the last failure. The initial value
    // would show only if the list held no address.
    WsError last = os_error(ECONNREFUSED);
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
        const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            last = os_error(errno);
            continue;
        }
        int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
        // A non-blocking connect usually is still under way here. The socket turns writable when
        // the attempt ends, whether it worked or not, and SO_ERROR then tells which.
        if (rc != 0 && errno == EINPROGRESS) {
            if (auto w = wait_fd(fd, POLLOUT, deadline); !w) {
                // Renamed so that a connect time-out reads "Io/TimedOut" and not "Io/WouldBlock";
                // the cause is Timeout either way.
                last = w.error().is_timeout() ? os_error(ETIMEDOUT) : w.error();
                ::close(fd);
                continue;
            }
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            rc = err == 0 ? 0 : -1;
            // Puts the result where a connect that failed at once leaves it, so the check below
            // serves both cases.
            errno = err;
        }
        if (rc != 0) {
            // Read before the close, which may overwrite errno.
            last = os_error(errno);
            ::close(fd);
            continue;
        }
        // Turns off Nagle's algorithm, so small frames go out without waiting for earlier data to
        // be acknowledged.
        int one = 1;
        (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::freeaddrinfo(list);
        return fd;
    }
    ::freeaddrinfo(list);
    return std::unexpected(last);
}

WsResult<void> tls_connect(WsChannel::Impl& s, const ParsedWsUrl& url, Clock::time_point deadline) {
    // The context and the SSL object are stored in s as soon as they exist, so the error returns
    // below need no cleanup: the destructor of Impl frees them.
    s.ctx = SSL_CTX_new(TLS_client_method());
    if (!s.ctx) return std::unexpected(WsError{WsError::Kind::Tls, "", ssl_error_text()});
    SSL_CTX_set_default_verify_paths(s.ctx);
    // Makes SSL_connect fail when the certificate chain does not verify. The names are compared
    // only because of the host settings below.
    SSL_CTX_set_verify(s.ctx, SSL_VERIFY_PEER, nullptr);
    // Partial writes let SSL_write return after a part of the data, which write_all() follows with
    // its offset. The second mode allows a retry from a different buffer address.
    SSL_CTX_set_mode(s.ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    s.ssl = SSL_new(s.ctx);
    if (!s.ssl) return std::unexpected(WsError{WsError::Kind::Tls, "", ssl_error_text()});
    SSL_set_fd(s.ssl, s.fd);
    // Large enough for either address family. Only the yes or no of the parse is used, not the
    // address.
    in6_addr probe{};
    const bool is_ip = ::inet_pton(AF_INET, url.host.c_str(), &probe) == 1 || ::inet_pton(AF_INET6, url.host.c_str(), &probe) == 1;
    if (is_ip) {
        // An IP literal is matched against the address entries of the certificate; SNI is left out
        // because it carries host names only.
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s.ssl), url.host.c_str());
    } else {
        SSL_ctrl(s.ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                 const_cast<char*>(url.host.c_str()));  // SNI
        // SNI above only tells the server which certificate to present. This call makes
        // verification compare the name; without it a valid certificate for another host would
        // pass.
        SSL_set1_host(s.ssl, url.host.c_str());
    }
    for (;;) {
        ERR_clear_error();
        const int rc = SSL_connect(s.ssl);
        if (rc == 1) return {};
        const int err = SSL_get_error(s.ssl, rc);
        // On a non-blocking socket the TLS handshake takes several rounds. Each one waits for the
        // direction OpenSSL asks for, under the deadline shared with the TCP connect.
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            if (auto w = wait_fd(s.fd, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline); !w) return w;
            continue;
        }
        std::string text = ssl_error_text();
        const long verify = SSL_get_verify_result(s.ssl);
        // The error queue says only that verification failed; the verify result adds the reason,
        // such as an expired certificate.
        if (verify != X509_V_OK) text += fmt::format(" (certificate verify failed: {})", X509_verify_cert_error_string(verify));
        return std::unexpected(WsError{WsError::Kind::Tls, "", text});
    }
}

// Resolves a redirect target against the URL it came from; http(s) becomes ws(s).
std::string resolve_location(const std::string& from, const ParsedWsUrl& from_parsed, std::string location) {
    if (location.find("://") != std::string::npos) {
        if (location.starts_with("https://")) location.replace(0, 8, "wss://");
        if (location.starts_with("http://")) location.replace(0, 7, "ws://");
        return location;
    }
    const std::string scheme = from.substr(0, from.find("://"));
    // Restores the brackets that parse_ws_url removed, or the colons of an IPv6 host would run
    // into the port.
    std::string authority = from_parsed.host.find(':') != std::string::npos ? "[" + from_parsed.host + "]" : from_parsed.host;
    authority += ":" + std::to_string(from_parsed.port);
    if (location.starts_with("/")) return scheme + "://" + authority + location;
    std::string dir = from_parsed.target.substr(0, from_parsed.target.find('?'));
    dir = dir.substr(0, dir.rfind('/') + 1);
    return scheme + "://" + authority + dir + location;
}

}  // namespace

WsResult<std::unique_ptr<WsChannel>> WsChannel::open(const std::string& url_text, const Headers& headers_in) {
    // Each pass of the loop below connects, sends the upgrade and judges the answer with an Impl
    // of its own. A return or a redirect destroys that Impl and with it the socket; only an
    // accepted upgrade moves it into a WsChannel.
    std::string url = url_text;
    Headers headers = headers_in;
    for (const auto& [name, value] : headers) {
        // A line break in a value would begin another header line in the request, so it is refused
        // before connecting. Names may not hold a colon or a space either. The explicit lengths
        // make the NUL count.
        if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos ||
            name.find_first_of(std::string_view(":\r\n \0", 5)) != std::string::npos) {
            return std::unexpected(WsError{WsError::Kind::HttpFormat, "", "invalid header " + name});
        }
    }
    // Kept for checking the answer. The headers are sent unchanged after a redirect, so the same
    // key holds for each pass.
    const std::string key = header_value(headers, "Sec-WebSocket-Key");
    for (int redirects = 0;; ++redirects) {
        auto parsed = parse_ws_url(url);
        if (!parsed) return std::unexpected(parsed.error());
        const auto deadline = Clock::now() + kConnectLimit;
        auto impl = std::make_unique<Impl>();
        auto fd = tcp_connect(*parsed, deadline);
        if (!fd) return std::unexpected(fd.error());
        impl->fd = *fd;
        if (parsed->tls) {
            if (auto t = tls_connect(*impl, *parsed, deadline); !t) return std::unexpected(t.error());
        }
        std::string request = fmt::format("GET {} HTTP/1.1\r\n", parsed->target);
        // Nothing is added here: Host, Upgrade, the key and the rest must come from the caller, as
        // handshake_headers() builds them.
        for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
        request += "\r\n";
        if (auto w = impl->write_all(request); !w) return std::unexpected(w.error());

        std::size_t end = std::string::npos;
        while ((end = impl->rbuf.find("\r\n\r\n")) == std::string::npos) {
            // Tested before each fill, so the buffer can exceed the limit by at most one read of
            // 16 KiB. No interrupt descriptor is set yet, so only the deadline ends this wait
            // early.
            if (impl->rbuf.size() > kMaxResponseHead) {
                return std::unexpected(WsError{WsError::Kind::HttpFormat, "", "answer headers too long"});
            }
            if (auto r = impl->fill(deadline); !r) return std::unexpected(r.error());
        }
        const std::string head = impl->rbuf.substr(0, end);
        impl->rbuf.erase(0, end + 4);  // frames sent right after the answer stay buffered

        std::size_t line_end = head.find("\r\n");
        const std::string status_line = head.substr(0, line_end);
        // "HTTP/1.1 101" has 12 characters: the version in 0 to 7, a space, and the status digits
        // in 9 to 11, which the loop below reads.
        if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12) {
            return std::unexpected(WsError{WsError::Kind::HttpFormat, "", "bad status line"});
        }
        int status = 0;
        for (std::size_t i = 9; i < 12; ++i) {
            if (status_line[i] < '0' || status_line[i] > '9') {
                return std::unexpected(WsError{WsError::Kind::HttpFormat, "", "bad status line"});
            }
            status = status * 10 + (status_line[i] - '0');
        }
        Headers response;
        // line_end points at the break before the next line, hence the offset of 2. The last
        // header has no break behind it, since head stops before the blank line; next is then
        // npos, which takes the rest and ends the loop.
        while (line_end != std::string::npos) {
            const std::size_t next = head.find("\r\n", line_end + 2);
            const std::string line = head.substr(line_end + 2, next == std::string::npos ? std::string::npos : next - line_end - 2);
            line_end = next;
            const auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string value = line.substr(colon + 1);
            const auto first = value.find_first_not_of(" \t");
            const auto last = value.find_last_not_of(" \t");
            // A value of blanks only has no first character to keep and becomes empty.
            value = first == std::string::npos ? "" : value.substr(first, last - first + 1);
            // Names are stored in lower case, the form the lookups below use. Repeated headers
            // stay separate entries.
            response.emplace_back(ascii::lower(line.substr(0, colon)), std::move(value));
        }

        if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
            const std::string location = header_value(response, "location");
            // A redirect status without a location falls through to the check for 101 and is
            // reported as an HTTP error.
            if (!location.empty()) {
                // Allows the first request plus three redirects, four connections in all; a fourth
                // redirect fails.
                if (redirects >= kMaxRedirects) {
                    return std::unexpected(WsError{WsError::Kind::Http, "", "too many redirects"});
                }
                url = resolve_location(url, *parsed, location);
                // Within the origin only: the upgrade carries the session
                // cookies, which must not go to another host or in clear.
                if (auto next = parse_ws_url(url);
                    !next || next->tls != parsed->tls || !ascii::iequals(next->host, parsed->host) ||
                    next->port != parsed->port) {
                    return std::unexpected(
                        WsError{WsError::Kind::Http, "", "redirect to another origin not followed"});
                }
                continue;  // same host and port: the Host header stands
            }
        }
        if (status != 101) {
            const std::string reason = status_line.size() > 13 ? status_line.substr(13) : "";
            return std::unexpected(WsError{WsError::Kind::Http, "", fmt::format("{} {}", status, reason)});
        }
        if (!ascii::iequals(header_value(response, "upgrade"), "websocket")) {
            return std::unexpected(WsError{WsError::Kind::Protocol, "", "answer lacks Upgrade: websocket"});
        }
        // RFC 6455 has the server append this fixed text to the key and return the base64 of its
        // SHA-1. A match shows that the answer belongs to this upgrade request and not to a plain
        // HTTP reply.
        const std::string magic = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
        std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
        SHA1(reinterpret_cast<const unsigned char*>(magic.data()), magic.size(), digest.data());
        if (header_value(response, "sec-websocket-accept") != base64(digest.data(), digest.size())) {
            return std::unexpected(WsError{WsError::Kind::Protocol, "", "bad Sec-WebSocket-Accept"});
        }
        auto channel = std::unique_ptr<WsChannel>(new WsChannel(std::move(impl)));
        channel->response_status = status;
        channel->response_headers = std::move(response);
        return channel;
    }
}

// --- Logged primitives ---------------------------------------------------------

WsResult<WsMessage> ws_read(WsChannel& channel) {
    auto message = channel.read();
    // Only messages that arrived are logged; time-outs and errors go back to the caller without a
    // line.
    if (message) {
        const auto [kind, payload] = ws_message_payload(*message);
        log_line(Level::Wire,
                 fmt::format("[wire/ws-rx] opcode={} len={} {}", kind, payload.size(), render_payload(payload)));
    }
    return message;
}

WsResult<void> ws_send(WsChannel& channel, const WsMessage& message) {
    const auto [kind, payload] = ws_message_payload(message);
    // Written before the send, so the line also appears for a message that then fails to go out.
    log_line(Level::Wire,
             fmt::format("[wire/ws-tx] opcode={} len={} {}", kind, payload.size(), render_payload(payload)));
    return channel.send(message);
}

void set_read_timeout(WsChannel& channel, std::chrono::milliseconds timeout) { channel.set_read_timeout(timeout); }

WsResult<WsMessage> ws_read_within(WsChannel& channel, std::chrono::milliseconds timeout,
                                   std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    // With 40 s left and a 15 s time-out it waits 15 s, with 2 s left 2 s, and after the deadline
    // 1 ms, which still picks up buffered messages. The time-out must be at least 1 ms for the
    // clamp to be valid. The chosen value stays on the channel after the call.
    set_read_timeout(channel, std::clamp(left, std::chrono::milliseconds(1), timeout));
    return ws_read(channel);
}

// Writes the log line only; the connection itself is ended by close_channel().
void log_ws_close_local(std::string_view reason) {
    log_line(Level::Wire, fmt::format("[wire/ws-tx] opcode=Close len=0 local_initiated reason={}", reason));
}

void close_channel(WsChannel& channel) { channel.close(); }

Headers handshake_headers(std::string_view base_url, std::string_view cookie_header, std::string_view key) {
    // open() sends these in this order. Origin keeps the base URL with its own scheme, while Host
    // is cut down to host and port.
    return {
        {"Host", host_header(base_url)},
        {"Cookie", std::string(cookie_header)},
        {"Origin", std::string(base_url)},
        {"Connection", "Upgrade"},
        {"Upgrade", "websocket"},
        {"Sec-WebSocket-Version", "13"},
        {"Sec-WebSocket-Key", std::string(key)},
    };
}

std::string handshake_header_list(const Headers& headers) {
    std::string out;
    for (const auto& [name, value] : headers) {
        if (!out.empty()) out += ", ";
        const std::string lname = ascii::lower(name);
        // The log line is text, so a value that is not valid UTF-8 is replaced by a marker. The
        // others go through header_list() one at a time.
        if (!utf8::valid(value)) {
            out += lname + "=<binary>";
        } else {
            out += header_list(Headers{{lname, value}});
        }
    }
    return out;
}

std::string random_handshake_key() {
    // The protocol asks for 16 random bytes, which encode to 24 characters ending in "==". Each
    // connection attempt needs a new key.
    std::array<unsigned char, 16> raw{};
    RAND_bytes(raw.data(), static_cast<int>(raw.size()));
    return base64(raw.data(), raw.size());
}

}  // namespace quorvane::dxtrade
