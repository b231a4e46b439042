/*
 * Exercises the WebSocket client, the session handshake and the stream loop against raw bytes from
 * a loopback socket, after some socket-free tests of URLs, names and headers. In the socket tests
 * a script on the peer's thread writes hand-built frames, the client reads them through a channel,
 * handshake() or run_stream, and the assertions look at messages, events or the captured log.
 * Where a test asserts on a variable that its script assigns, it does so after the block holding
 * the peer has ended, because the peer's destructor joins the script thread. Log text is likewise
 * read after the stream thread has been joined.
 */
#include "dxtrade/ws.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "dxtrade/stream.h"
#include "quorvane/debug.h"

namespace quorvane::dxtrade {
namespace {

using namespace std::chrono_literals;

// --- URL, Host and names -----------------------------------------------------

TEST(WsUrl, HttpsBaseGivesWssConnectorWithTrackingIdZero) {
    const std::string url = channel_url("https://trade.example.com", "0");
    // The content type is form-encoded inside the query: "/" becomes %2F, ";" becomes %3B, the
    // space becomes "+" and "=" becomes %3D.
    EXPECT_EQ(url,
              "wss://trade.example.com/client/connector?X-Atmosphere-tracking-id=0&X-Atmosphere-Framework=2.3.2-"
              "javascript&X-Atmosphere-Transport=websocket&X-Atmosphere-TrackMessageSize=true&Content-Type=text%2Fx-"
              "gwt-rpc%3B+charset%3DUTF-8&X-atmo-protocol=true&sessionState=dx-new&guest-mode=false");
    EXPECT_EQ(host_header("https://trade.example.com"), "trade.example.com");
    auto parsed = parse_ws_url(url);
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->tls);
    EXPECT_EQ(parsed->host, "trade.example.com");
    // The URL names no port, so this is the default for wss; a bare ws URL gives 80 in the next
    // test.
    EXPECT_EQ(parsed->port, 443);
    EXPECT_TRUE(parsed->target.starts_with("/client/connector?X-Atmosphere-tracking-id=0&"));
}

TEST(WsUrl, HttpBaseWithPortAndPrefix) {
    const std::string url = channel_url("http://host.local:8080/x", "0");
    EXPECT_TRUE(url.starts_with("ws://host.local:8080/x/client/connector?X-Atmosphere-tracking-id=0&")) << url;
    // The port belongs in the Host value but the path prefix does not, although the prefix stays
    // in the connector URL.
    EXPECT_EQ(host_header("http://host.local:8080/x"), "host.local:8080");
    EXPECT_EQ(host_header("host.local/y"), "host.local");
    auto parsed = parse_ws_url(url);
    ASSERT_TRUE(parsed);
    EXPECT_FALSE(parsed->tls);
    EXPECT_EQ(parsed->host, "host.local");
    EXPECT_EQ(parsed->port, 8080);
    EXPECT_TRUE(parsed->target.starts_with("/x/client/connector?"));
    EXPECT_EQ(parse_ws_url("ws://h")->port, 80);
    EXPECT_FALSE(parse_ws_url("ftp://h"));
    // 99999 does not fit a 16-bit port and must be refused, not wrapped to another number.
    EXPECT_FALSE(parse_ws_url("ws://h:99999/"));
}

TEST(WsNames, CloseCodes) {
    // Besides the named codes, the table probes the edges of the ranges: 2999 is still reserved
    // while 3000 is Iana, 4999 is Library, and 999 and 5000 fall outside on either side. Names for
    // such codes keep the number, so a log line loses nothing.
    const std::vector<std::pair<std::uint16_t, std::string>> cases = {
        {1000, "Normal"},   {1001, "Away"},        {1002, "Protocol"},     {1003, "Unsupported"},
        {1005, "Status"},   {1006, "Abnormal"},    {1007, "Invalid"},      {1008, "Policy"},
        {1009, "Size"},     {1010, "Extension"},   {1011, "Error"},        {1012, "Restart"},
        {1013, "Again"},    {1015, "Tls"},         {1004, "Reserved(1004)"}, {2999, "Reserved(2999)"},
        {3000, "Iana(3000)"}, {4999, "Library(4999)"}, {999, "Bad(999)"},  {5000, "Bad(5000)"},
    };
    for (const auto& [code, name] : cases) EXPECT_EQ(close_code_name(code), name) << code;
}

TEST(WsNames, MessagePayloads) {
    WsMessage close{WsMessage::Kind::Close, "", CloseFrame{1000, "bye"}};
    const auto [kind, payload] = ws_message_payload(close);
    EXPECT_EQ(kind, "Close");
    EXPECT_EQ(payload, "code=Normal reason=\"bye\"");
    // 11 characters for code=Normal, one space and 12 for the quoted reason make 24. The stream
    // test further down expects the same figure as len=24 in its log.
    EXPECT_EQ(payload.size(), 24u);
    EXPECT_EQ(ws_message_payload(WsMessage{WsMessage::Kind::Close, "", std::nullopt}).second, "");
    EXPECT_EQ(ws_message_payload(WsMessage::ping("p")).first, "Ping");
    EXPECT_EQ(ws_message_payload(WsMessage::pong("p")).first, "Pong");
    EXPECT_EQ(ws_message_payload(WsMessage{WsMessage::Kind::Binary, "\x01", std::nullopt}).first, "Binary");
    // The payload of a raw frame is dropped: "zz" goes in and an empty string comes out.
    EXPECT_EQ(ws_message_payload(WsMessage{WsMessage::Kind::Frame, "zz", std::nullopt}), std::make_pair(std::string("Frame"), std::string()));
}

TEST(WsHandshake, HeadersInWireOrderAndCookieMaskedInLog) {
    const Headers headers = handshake_headers("https://h.example:8443/p", "JSESSIONID=secret1", "a2V5a2V5a2V5a2V5a2V5aw==");
    std::vector<std::string> names;
    for (const auto& [n, v] : headers) names.push_back(n);
    // Comparing the whole vector pins the order as well as the names; the lookups by index below
    // depend on that order.
    EXPECT_EQ(names, (std::vector<std::string>{"Host", "Cookie", "Origin", "Connection", "Upgrade",
                                               "Sec-WebSocket-Version", "Sec-WebSocket-Key"}));
    EXPECT_EQ(headers[0].second, "h.example:8443");
    // Origin is the base URL unchanged, prefix included, whereas Host above has lost the /p.
    EXPECT_EQ(headers[2].second, "https://h.example:8443/p");
    const std::string logged = handshake_header_list(headers);
    // The log form must still show that a cookie was sent, but not its value.
    EXPECT_EQ(logged.find("secret1"), std::string::npos) << logged;
    EXPECT_NE(logged.find("host=\"h.example:8443\""), std::string::npos) << logged;
    EXPECT_NE(logged.find("cookie="), std::string::npos) << logged;
    // Bytes that are not readable text are replaced by a marker, and the header name is
    // lowercased.
    EXPECT_EQ(handshake_header_list({{"X-Bin", std::string("\xff\xfe")}}), "x-bin=<binary>");
}

TEST(WsHandshake, BadHeaderValueFailsToBuild) {
    // A line break inside the cookie would start a new header line in the request. The message
    // prefix checked below shows that the failure comes from building the request and not from
    // connecting to port 1.
    auto result = handshake("http://127.0.0.1:1", "a=b\r\nEvil: 1");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), Error::Kind::WebSocket);
    EXPECT_TRUE(result.error().message().starts_with("Failed to build WS request: ")) << result.error().message();
}

// --- A loopback peer -----------------------------------------------------------

// A one-connection RFC 6455 server on 127.0.0.1. `script` runs on its own
// thread after the upgrade with the accepted socket; it writes raw frames.
class LoopbackPeer {
public:
    // Binds and listens before the thread starts, so base_url() is valid and a client can connect
    // as soon as the constructor returns, even if accept() has not run yet. With a status other
    // than 101 the peer answers with that refusal and the script is not run.
    explicit LoopbackPeer(std::function<void(int fd)> script, int status = 101) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // Zero initialisation leaves the port at 0, which asks the kernel for a free one;
        // getsockname() then tells which it chose.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(listen_fd_, 1), 0);
        socklen_t len = sizeof addr;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this, script = std::move(script), status] {
            pollfd p{listen_fd_, POLLIN, 0};
            // The limit of 10 s lets the destructor's join finish when a test fails before it has
            // connected.
            if (::poll(&p, 1, 10000) != 1) return;
            fd_ = ::accept(listen_fd_, nullptr, nullptr);
            std::string request;
            std::array<char, 4096> buf{};
            // TCP may deliver the request in pieces, so reading goes on until the blank line that
            // ends the headers.
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
                if (n <= 0) return;
                request.append(buf.data(), static_cast<std::size_t>(n));
            }
            // Stored before the reply goes out, so a test whose open() has succeeded can read
            // request() while the script is still running.
            request_ = request;
            if (status != 101) {
                write_all("HTTP/1.1 " + std::to_string(status) + " Nope\r\nContent-Length: 0\r\n\r\n");
                return;
            }
            // 19 is the length of the header name with its colon and space, so key_at points at
            // the first character of the key.
            const auto key_at = request.find("Sec-WebSocket-Key: ") + 19;
            const std::string key = request.substr(key_at, request.find("\r\n", key_at) - key_at);
            // RFC 6455 defines the accept value as the Base64 form of the SHA-1 of the key
            // followed by this fixed GUID. The client can check it to know that the peer really
            // speaks WebSocket.
            const std::string magic = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
            std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
            SHA1(reinterpret_cast<const unsigned char*>(magic.data()), magic.size(), digest.data());
            // The 20-byte digest encodes to 28 characters, and EVP_EncodeBlock adds a terminating
            // zero, which lets the buffer be read as a C string below.
            std::array<unsigned char, 64> accept{};
            EVP_EncodeBlock(accept.data(), digest.data(), static_cast<int>(digest.size()));
            write_all("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Accept: " + std::string(reinterpret_cast<char*>(accept.data())) + "\r\n\r\n");
            // The socket stays open when the script returns and is closed by the destructor. A
            // script that wants the client to see the end of the connection has to call shutdown()
            // itself.
            script(fd_);
        });
    }
    // Joining first keeps both descriptors valid while the script runs, and makes what the script
    // wrote visible to the test thread. It also means that destruction waits for the script to
    // end.
    ~LoopbackPeer() {
        thread_.join();
        if (fd_ >= 0) ::close(fd_);
        ::close(listen_fd_);
    }

    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    const std::string& request() const { return request_; }

    // Repeats after partial sends. MSG_NOSIGNAL turns a write to a closed connection into an error
    // return, where SIGPIPE would end the whole test program.
    void write_all(std::string_view bytes) const {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // Builds an unmasked frame, as servers send them. For opcode 0x1 and "hello world" the result
    // is 0x81, 0x0B and the 11 bytes of text, 13 bytes in all. Clearing fin makes a fragment to be
    // continued by opcode 0x0. The payload must stay below 65536 bytes, since the 8-byte length
    // form is not produced.
    static std::string frame(unsigned opcode, std::string_view payload, bool fin = true) {
        std::string out;
        out.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
        if (payload.size() < 126) {
            out.push_back(static_cast<char>(payload.size()));
        } else {
            // 126 announces a 16-bit length, high byte first: 300 bytes are written as 126, 1, 44.
            out.push_back(126);
            out.push_back(static_cast<char>(payload.size() >> 8));
            out.push_back(static_cast<char>(payload.size() & 0xFF));
        }
        out += payload;
        return out;
    }

    // Reads one masked client frame; returns (opcode, unmasked payload).
    static std::pair<unsigned, std::string> read_client_frame(int fd) {
        // Collects exactly n bytes, or returns fewer after 5 s without data, an error or the end
        // of the connection. Each recv() is capped at what is still missing, so bytes of a
        // following frame stay in the socket.
        auto read_n = [fd](std::size_t n) {
            std::string out;
            std::array<char, 4096> buf{};
            while (out.size() < n) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 5000) != 1) return out;
                const ssize_t got = ::recv(fd, buf.data(), std::min(buf.size(), n - out.size()), 0);
                if (got <= 0) return out;
                out.append(buf.data(), static_cast<std::size_t>(got));
            }
            return out;
        };
        const std::string head = read_n(2);
        // An opcode has four bits, so 0xFF cannot be confused with a real one and marks that no
        // frame came.
        if (head.size() < 2) return {0xFF, ""};
        // The top bit is the mask flag, which client frames carry; the other seven hold the length
        // or the 126 marker.
        std::size_t len = static_cast<unsigned char>(head[1]) & 0x7F;
        if (len == 126) {
            const std::string ext = read_n(2);
            len = (static_cast<std::size_t>(static_cast<unsigned char>(ext[0])) << 8) | static_cast<unsigned char>(ext[1]);
        }
        const std::string mask = read_n(4);
        std::string payload = read_n(len);
        // The four mask bytes repeat over the payload, and applying XOR a second time restores the
        // original bytes.
        for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
        // Keeping the low four bits drops the FIN flag: a first byte of 0x8A gives opcode 0xA, a
        // pong.
        return {static_cast<unsigned>(head[0]) & 0x0F, payload};
    }

private:
    int listen_fd_ = -1;
    // Stays -1 when no client was accepted, which the destructor checks before closing.
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::string request_;
    std::thread thread_;
};

// Returns null after recording a failure. GoogleTest's ASSERT macros need a function returning
// void, so this uses EXPECT and each caller asserts on the pointer.
std::unique_ptr<WsChannel> open_to(const LoopbackPeer& peer) {
    auto opened = WsChannel::open(channel_url(peer.base_url(), "0"),
                                  handshake_headers(peer.base_url(), "a=1", "dGhlIHNhbXBsZSBub25jZQ=="));
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().display());
    return opened ? std::move(*opened) : nullptr;
}

TEST(WsChannel, TimeoutKeepsAPartlyReceivedFrame) {
    LoopbackPeer peer([](int fd) {
        // The frame has 13 bytes. The first 5 are the two header bytes and "hel"; the other 8
        // follow 400 ms later, well after the 150 ms read time-out set below.
        const std::string f = LoopbackPeer::frame(0x1, "hello world");
        ::send(fd, f.data(), 5, MSG_NOSIGNAL);
        std::this_thread::sleep_for(400ms);
        ::send(fd, f.data() + 5, f.size() - 5, MSG_NOSIGNAL);
        std::this_thread::sleep_for(200ms);
    });
    auto channel = open_to(peer);
    ASSERT_TRUE(channel);
    EXPECT_EQ(channel->response_status, 101);
    channel->set_read_timeout(150ms);
    const auto t0 = std::chrono::steady_clock::now();
    auto first = channel->read();
    ASSERT_FALSE(first);
    EXPECT_TRUE(first.error().is_timeout()) << first.error().display();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    channel->set_read_timeout(2000ms);
    // Succeeds only if the 5 bytes already received were kept. Had the time-out discarded them,
    // the reader would take the rest, "lo world", for a new frame header.
    auto second = channel->read();
    ASSERT_TRUE(second) << second.error().display();
    EXPECT_EQ(second->kind, WsMessage::Kind::Text);
    EXPECT_EQ(second->payload, "hello world");
    EXPECT_NE(peer.request().find("GET /client/connector?X-Atmosphere-tracking-id=0&"), std::string::npos);
    EXPECT_EQ(peer.request().find("User-Agent"), std::string::npos);
}

// Sends five frames in a single write, so the client has to split them by their lengths. The ping
// sits between the two halves of the text "parts", which the protocol allows for control frames.
// The close payload starts with the bytes 03 E8, which is 3 * 256 + 232 = 1000.
TEST(WsChannel, FragmentsControlFramesAndServerClose) {
    std::pair<unsigned, std::string> pong;
    {
    LoopbackPeer peer([&](int fd) {
        std::string bytes = LoopbackPeer::frame(0x1, "par", false) + LoopbackPeer::frame(0x9, "pp") +
                            LoopbackPeer::frame(0x0, "ts") + LoopbackPeer::frame(0x2, std::string("\x00\x01", 2)) +
                            LoopbackPeer::frame(0x8, std::string("\x03\xe8", 2) + "bye");
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        pong = LoopbackPeer::read_client_frame(fd);
    });
    auto channel = open_to(peer);
    ASSERT_TRUE(channel);
    channel->set_read_timeout(2000ms);
    // The ping comes out first although "par" arrived before it: the text is not complete until
    // its continuation has been read.
    auto ping = channel->read();
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->kind, WsMessage::Kind::Ping);
    EXPECT_EQ(ping->payload, "pp");
    // The script reads a single client frame, and it must be this pong.
    ASSERT_TRUE(channel->send(WsMessage::pong(ping->payload)));
    auto text = channel->read();
    ASSERT_TRUE(text);
    EXPECT_EQ(text->payload, "parts");
    auto binary = channel->read();
    ASSERT_TRUE(binary);
    EXPECT_EQ(binary->kind, WsMessage::Kind::Binary);
    auto close = channel->read();
    ASSERT_TRUE(close);
    EXPECT_EQ(close->kind, WsMessage::Kind::Close);
    ASSERT_TRUE(close->close);
    EXPECT_EQ(close->close->code, 1000);
    EXPECT_EQ(close->close->reason, "bye");
    // Once the close has been delivered, a further read reports a closed connection and not a
    // time-out.
    auto after = channel->read();
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().category(), "ConnectionClosed");
    }
    // The peer (joined above) saw our pong carrying the ping's payload.
    EXPECT_EQ(pong.first, 0xAu);
    EXPECT_EQ(pong.second, "pp");
}

TEST(WsChannel, UpgradeRefusedIsAnError) {
    LoopbackPeer peer([](int) {}, 403);
    auto opened = WsChannel::open(channel_url(peer.base_url(), "0"), handshake_headers(peer.base_url(), "", "a2V5"));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, WsError::Kind::Http);
    EXPECT_NE(opened.error().display().find("403"), std::string::npos);
}

TEST(WsChannel, PeerResetIsAReadErrorNotATimeout) {
    // Ends the connection without a Close frame, which the client must tell apart from silence.
    LoopbackPeer peer([](int fd) { ::shutdown(fd, SHUT_RDWR); });
    auto channel = open_to(peer);
    ASSERT_TRUE(channel);
    channel->set_read_timeout(2000ms);
    auto r = channel->read();
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().is_timeout());
    EXPECT_EQ(r.error().category(), "Io/UnexpectedEof");
}

}  // namespace
}  // namespace quorvane::dxtrade

namespace quorvane::dxtrade {
namespace {

// Captures log_always lines in a temporary file for one test.
class LogCapture {
public:
    // The path depends only on the process id, so two captures alive at once would share one file.
    // In the tests the capture is declared before the peer and the stream thread, so it outlives
    // them and gets their last lines.
    LogCapture() : path_(::testing::TempDir() + "ws_test_log_" + std::to_string(::getpid()) + ".txt") {
        std::remove(path_.c_str());
        set_log_file(path_);
    }
    ~LogCapture() {
        // Logging is detached before the file is deleted.
        set_log_file(std::nullopt);
        std::remove(path_.c_str());
    }
    std::string text() const {
        std::ifstream in(path_);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

private:
    std::string path_;
};

StreamSettings fast_settings() {
    StreamSettings s;
    s.read_timeout = 100ms;
    return s;
}

TEST(StreamThread, QuietChannelGivesIdleEventsAndEndsWhenTheReceiverIsGone) {
    LogCapture log;
    std::pair<unsigned, std::string> closing;
    {
        // The script stays silent and waits up to 5 s for the first client frame. Thirteen quiet
        // reads of about 100 ms take some 1.3 s, so the Close arrives within that limit.
        LoopbackPeer peer([&](int fd) { closing = LoopbackPeer::read_client_frame(fd); });
        auto channel = open_to(peer);
        ASSERT_TRUE(channel);
        channel->set_read_timeout(fast_settings().read_timeout);  // what start() does
        auto [sender, receiver] = make_channel<BrokerEvent>();
        StreamSettings settings = fast_settings();
        settings.periodic_log_interval = 1s;
        // The thread takes over both the channel and the sender. When run_stream ends, the sender
        // goes with it, which is how the receiver learns of the end.
        std::thread stream(run_stream, std::move(channel), std::move(sender), std::nullopt, settings);
        // One Idle per quiet read; about 13 reads span the first periodic dump.
        for (int i = 0; i < 13; ++i) {
            auto got = receiver.recv_timeout(2s);
            ASSERT_EQ(got.status, RecvStatus::Ok);
            EXPECT_TRUE(std::holds_alternative<ev::Idle>(*got.value));
        }
        { auto gone = std::move(receiver); }
        // With the receiver destroyed, the stream finds out at its next quiet read, when the Idle
        // cannot be delivered, and returns. Without that check the join would hang.
        stream.join();
    }
    EXPECT_EQ(closing.first, 0x8u);
    EXPECT_EQ(closing.second, "");  // Close frame without code
    const std::string text = log.text();
    // An age of -1s stands for something that has not happened yet. Quiet reads leave every
    // counter at zero.
    EXPECT_NE(text.find("[ws/diag] PERIODIC session_age=1s last_recv_age=-1s last_send_age=-1s last_X_age=-1s msgs=0 "
                        "bytes=0 pings=0 X_sent=0 X_fail=0 gaps[<1s,1-5,5-15,15-30,30-60,>60s]=[0, 0, 0, 0, 0, 0] "
                        "top_types=[]"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("[ws/diag] CHANNEL_DISCONNECTED_ON_TIMEOUT session_age=1s last_recv_age=-1s"), std::string::npos)
        << text;
    EXPECT_NE(text.find("[wire/ws-tx] opcode=Close len=0 local_initiated reason=channel_disconnected_on_timeout"),
              std::string::npos);
    // This way out has its own label and writes no EXIT line, unlike a server close or a read
    // error.
    EXPECT_EQ(text.find("stream EXIT"), std::string::npos);
}

TEST(StreamThread, PingIsAnsweredFramesBecomeEventsAndServerCloseEndsTheStream) {
    LogCapture log;
    std::pair<unsigned, std::string> pong;
    {
        LoopbackPeer peer([&](int fd) {
            const std::string ping = LoopbackPeer::frame(0x9, "hb");
            ::send(fd, ping.data(), ping.size(), MSG_NOSIGNAL);
            // The script holds back the text and the close until it has the pong, which fixes the
            // order of the log lines compared below.
            pong = LoopbackPeer::read_client_frame(fd);
            const std::string body = R"({"type":"ACCOUNT_SWITCHED","body":{"accountId":"A1"}})";
            // Messages carry their length in front: this body has 53 characters, so the text
            // starts with "53|".
            const std::string text = LoopbackPeer::frame(0x1, std::to_string(body.size()) + "|" + body);
            const std::string close = LoopbackPeer::frame(0x8, std::string("\x03\xe8", 2) + "bye");
            ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
            ::send(fd, close.data(), close.size(), MSG_NOSIGNAL);
            (void)LoopbackPeer::read_client_frame(fd);  // our answer to the close
        });
        auto channel = open_to(peer);
        ASSERT_TRUE(channel);
        channel->set_read_timeout(fast_settings().read_timeout);  // what start() does
        auto [sender, receiver] = make_channel<BrokerEvent>();
        std::thread stream(run_stream, std::move(channel), std::move(sender), std::nullopt, fast_settings());
        std::optional<BrokerEvent> switched;
        // Normally the loop ends at Disconnected, after the server's close. The bound keeps a
        // stream that only produces Idle events from holding the test forever.
        for (int i = 0; i < 50; ++i) {
            auto got = receiver.recv_timeout(2s);
            if (got.status != RecvStatus::Ok) {
                EXPECT_EQ(got.status, RecvStatus::Disconnected);
                break;
            }
            if (!std::holds_alternative<ev::Idle>(*got.value)) switched = std::move(got.value);
        }
        stream.join();
        ASSERT_TRUE(switched);
        ASSERT_TRUE(std::holds_alternative<ev::AccountSwitched>(*switched));
        EXPECT_EQ(std::get<ev::AccountSwitched>(*switched).account_id, "A1");
    }
    EXPECT_EQ(pong.first, 0xAu);
    EXPECT_EQ(pong.second, "hb");
    const std::string text = log.text();
    const auto ping_line = text.find("[ws/diag] WS_PING received ping#1 session_age=0s pong_sent=true");
    const auto cause = text.find("[ws/diag] DISCONNECT_CAUSE=server_close_frame code=Normal reason=\"bye\"");
    const auto dump = text.find("[ws/diag] DISCONNECT_SERVER_CLOSE session_age=0s");
    const auto exit_line = text.find("[ws/diag] stream EXIT reason=server_close_frame session_age=0s");
    const auto local = text.find("[wire/ws-tx] opcode=Close len=0 local_initiated reason=stream_exit/server_close_frame");
    // The positions are asserted before they are compared, because npos is the largest value and a
    // missing line could pass as a late one.
    ASSERT_NE(ping_line, std::string::npos) << text;
    ASSERT_NE(cause, std::string::npos) << text;
    ASSERT_NE(dump, std::string::npos) << text;
    ASSERT_NE(exit_line, std::string::npos) << text;
    ASSERT_NE(local, std::string::npos) << text;
    EXPECT_LT(ping_line, cause);
    EXPECT_LT(cause, dump);
    EXPECT_LT(dump, exit_line);
    EXPECT_LT(exit_line, local);
    // The ping and the close are not part of msgs; the ping has its own counter.
    EXPECT_NE(text.find("msgs=1 "), std::string::npos) << text;
    EXPECT_NE(text.find("pings=1 "), std::string::npos);
    EXPECT_NE(text.find("top_types=[AccountSwitched=1]"), std::string::npos);
    // The length is that of the readable text, 24, not of the 5 payload bytes on the wire (a
    // 2-byte code and "bye").
    EXPECT_NE(text.find("[wire/ws-rx] opcode=Close len=24 text=\"code=Normal reason=\\\"bye\\\"\""), std::string::npos)
        << text;
}

TEST(StreamThread, ReceiverGoneWhileForwardingAndReadErrorsEndTheStream) {
    struct Case {
        const char* name;
        bool drop_receiver;
        std::string label;
        std::string local_reason;
        // Whether a "stream EXIT" line is expected: a lost receiver ends the stream without one, a
        // read error writes it.
        bool exit_line;
    };
    // The blank after CHANNEL_DISCONNECTED matters: it keeps the first label from matching the
    // ON_TIMEOUT variant of the quiet-channel test.
    const Case cases[] = {
        {"receiver gone", true, "[ws/diag] CHANNEL_DISCONNECTED session_age=0s",
         "local_initiated reason=channel_disconnected", false},
        {"peer vanished", false, "[ws/diag] DISCONNECT_READ_ERR session_age=0s",
         "local_initiated reason=stream_exit/read_error", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        {
            LoopbackPeer peer([&](int fd) {
                // Gives the test time to drop the receiver before the message arrives.
                std::this_thread::sleep_for(300ms);
                if (c.drop_receiver) {
                    const std::string body = R"({"type":"ACCOUNT_SWITCHED","body":{"accountId":"A1"}})";
                    const std::string text = LoopbackPeer::frame(0x1, std::to_string(body.size()) + "|" + body);
                    ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
                    (void)LoopbackPeer::read_client_frame(fd);
                } else {
                    ::shutdown(fd, SHUT_RDWR);
                }
            });
            auto channel = open_to(peer);
            ASSERT_TRUE(channel);
            // Longer than the script's 300 ms pause, so no read times out first. A time-out would
            // take the ON_TIMEOUT exit in the first case and deliver an Idle before the disconnect
            // in the second.
            channel->set_read_timeout(2s);
            auto [sender, receiver] = make_channel<BrokerEvent>();
            StreamSettings settings;
            settings.read_timeout = 2s;
            std::thread stream(run_stream, std::move(channel), std::move(sender), std::nullopt, settings);
            if (c.drop_receiver) {
                auto gone = std::move(receiver);
            } else {
                // The first result must already be Disconnected: a read error closes the event
                // channel without sending an event.
                EXPECT_EQ(receiver.recv_timeout(5s).status, RecvStatus::Disconnected);
            }
            stream.join();
        }
        const std::string text = log.text();
        EXPECT_NE(text.find(c.label), std::string::npos) << text;
        EXPECT_NE(text.find(c.local_reason), std::string::npos) << text;
        EXPECT_EQ(text.find("stream EXIT") != std::string::npos, c.exit_line) << text;
        if (c.exit_line) {
            EXPECT_NE(text.find("[ws/diag] DISCONNECT_CAUSE=read_error category=Io/UnexpectedEof err="),
                      std::string::npos)
                << text;
        }
    }
}

TEST(StreamThread, StartLineShowsDisabledIntervals) {
    // Intervals left unset print as DISABLED, while the periodic dump has a default of 30 s.
    EXPECT_EQ(stream_start_line(StreamSettings{}),
              "[ws/diag] stream START keepalive_secs=DISABLED http_refresh_secs=DISABLED periodic_log_secs=30");
}

}  // namespace
}  // namespace quorvane::dxtrade

namespace quorvane::dxtrade {
namespace {

const std::string kTrackingId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The body has 127 characters, so with the prefix "127|" the piece is 131 bytes long. That is
// above 125, so frame() uses its 16-bit length form here.
std::string accounts_piece() {
    const std::string body =
        R"({"type":"ACCOUNTS","body":{"currentAccount":{"id":"A1","paperMoney":true},"availableAccounts":[{"id":"A1","paperMoney":true}]}})";
    return std::to_string(body.size()) + "|" + body;
}

TEST(WsHandshake, ReturnsAboutThreeSecondsAfterTheAccountsWithTheFirstTrackingId) {
    std::pair<unsigned, std::string> closing;
    // Lives outside the block so it can be checked after the peer is gone, and holds a placeholder
    // error until handshake() has run.
    Result<Handshake> result = fail(Error::io("not run"));
    std::chrono::steady_clock::duration took{};
    {
        LoopbackPeer peer([&](int fd) {
            // The first tracking id, the accounts and a second id arrive together, so the later id
            // is already there while the handshake is still listening.
            const std::string bytes = LoopbackPeer::frame(0x1, "36|" + kTrackingId + "|") +
                                      LoopbackPeer::frame(0x1, accounts_piece()) +
                                      LoopbackPeer::frame(0x1, "36|1f8fad5b-d9cb-469f-a165-70867728950e|");
            ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            closing = LoopbackPeer::read_client_frame(fd);
        });
        const auto t0 = std::chrono::steady_clock::now();
        result = handshake(peer.base_url(), "a=1");
        took = std::chrono::steady_clock::now() - t0;
        ASSERT_TRUE(result) << result.error().display();
        // The result outlives the peer, so the channel would still be open when the peer's
        // destructor joins. Closing it here lets the script's pending read end early instead of
        // running into its 5 s limit.
        close_channel(*result->channel);
    }
    // The lower bound leaves 100 ms of slack under the three seconds, the upper one leaves room
    // for a slow machine.
    EXPECT_GE(took, 2900ms);
    EXPECT_LT(took, 4500ms);
    EXPECT_EQ(result->tracking_id, kTrackingId);  // a later id is not taken
    EXPECT_EQ(result->state.connection_status, "Connected");
    EXPECT_EQ(result->state.current_account_id(), std::optional<std::string>("A1"));
}

// A tracking id alone is not enough: the close comes before any accounts, so the handshake fails.
// In the next test the accounts come first, and the same close no longer matters.
TEST(WsHandshake, CloseDuringTheFirstDrainIsAStaleSession) {
    LoopbackPeer peer([](int fd) {
        const std::string bytes = LoopbackPeer::frame(0x1, "36|" + kTrackingId + "|") +
                                  LoopbackPeer::frame(0x8, std::string("\x03\xe8", 2));
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        (void)LoopbackPeer::read_client_frame(fd);
    });
    auto result = handshake(peer.base_url(), "");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "WebSocket error: server closed connection during handshake (stale session)");
}

TEST(WsHandshake, CloseDuringTheSecondDrainStillSucceeds) {
    LoopbackPeer peer([](int fd) {
        const std::string bytes = LoopbackPeer::frame(0x1, accounts_piece()) +
                                  LoopbackPeer::frame(0x8, std::string("\x03\xe8", 2));
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        (void)LoopbackPeer::read_client_frame(fd);
    });
    const auto t0 = std::chrono::steady_clock::now();
    auto result = handshake(peer.base_url(), "");
    ASSERT_TRUE(result) << result.error().display();
    // The close cuts the wait of about three seconds short.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    // No tracking id was sent, and the handshake accepts that and leaves the field empty.
    EXPECT_EQ(result->tracking_id, "");
    EXPECT_EQ(result->state.accounts.size(), 1u);
}

}  // namespace
}  // namespace quorvane::dxtrade
