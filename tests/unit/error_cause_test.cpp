// The cause an error carries beside its text: set where a transport or a
// broker answer tells what happened, so callers can branch without reading
// the message.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "dxtrade/handle.h"
#include "dxtrade/http.h"
#include "dxtrade/ws.h"
#include "dxtrade_sim_process.h"
#include "place_text.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;

// A loopback listener; `accepting` false leaves only a closed port behind.
class Listener {
public:
    // Port 0, left by zeroing addr, makes the kernel choose a free port, and getsockname then
    // reads it back. The port is learned before the socket is closed, so the closed form still has
    // an address that a client can try and be refused at.
    explicit Listener(bool accepting) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        if (accepting) ::listen(fd_, 4);
        else {
            ::close(fd_);
            // Marks the descriptor as gone. The destructor would otherwise close the same number a
            // second time, and by then it could belong to another open file.
            fd_ = -1;
        }
    }
    ~Listener() {
        if (fd_ >= 0) ::close(fd_);
    }
    // The URL ends at the port, without a slash: the HTTP test appends its own path and the
    // WebSocket test passes it on as it is.
    std::string url(const char* scheme) const { return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_); }

private:
    int fd_ = -1;
    int port_ = 0;
};

TEST(ErrorCause, CarriedBesideTheTextAndNotPartOfEquality) {
    const Error plain = Error::http("x");
    // with_cause hands back a new error and leaves its source as it was, so plain still reads None
    // after timed was made from it.
    const Error timed = plain.with_cause(Error::Cause::Timeout);
    EXPECT_EQ(plain.cause(), Error::Cause::None);
    EXPECT_EQ(timed.cause(), Error::Cause::Timeout);
    EXPECT_EQ(timed.display(), "HTTP error: x");
    // The two are equal although one carries Timeout and the other None. A test that compares
    // whole errors therefore says nothing about the cause and has to check cause() separately.
    EXPECT_EQ(timed, plain);
    const std::pair<Error::Cause, const char*> names[] = {
        {Error::Cause::None, "None"},         {Error::Cause::Invalid, "Invalid"},
        {Error::Cause::Unsupported, "Unsupported"}, {Error::Cause::Refused, "Refused"},
        {Error::Cause::Timeout, "Timeout"},   {Error::Cause::Disconnected, "Disconnected"},
        {Error::Cause::Rejected, "Rejected"},
    };
    // EXPECT_STREQ compares the characters of the names; EXPECT_EQ on two char pointers would
    // compare addresses. The second check puts every cause on the same error to show that none of
    // them leaks into the text.
    for (const auto& [cause, name] : names) {
        EXPECT_STREQ(cause_name(cause), name);
        EXPECT_EQ(plain.with_cause(cause).display(), "HTTP error: x") << name;
    }
}

TEST(ErrorCause, OnlyA4xxOtherThan408SaysTheServerRefused) {
    // A gateway answers 5xx after the broker acted; 408 is a time-out; a
    // redirect or an odd 3xx tells nothing either.
    const std::pair<int, Error::Cause> table[] = {
        {400, Error::Cause::Rejected}, {401, Error::Cause::Rejected}, {404, Error::Cause::Rejected},
        {409, Error::Cause::Rejected}, {422, Error::Cause::Rejected}, {499, Error::Cause::Rejected},
        {408, Error::Cause::Timeout},  {500, Error::Cause::None},     {502, Error::Cause::None},
        {503, Error::Cause::None},     {504, Error::Cause::None},     {599, Error::Cause::None},
        {307, Error::Cause::None},     {308, Error::Cause::None},     {399, Error::Cause::None},
    };
    // The table holds both ends of the refusing range and their neighbours: 399 gives None, 400
    // and 499 give Rejected, 500 gives None, and 408 is the exception inside the range.
    for (const auto& [status, cause] : table) {
        EXPECT_EQ(http_status_cause(status), cause) << status;
        // The error built from a status must carry the same cause as the free function gives. For
        // 404 the text is "HTTP error: HTTP 404 from u: b", with the URL and body placed behind
        // the status.
        const Error e = Error::http_status(status, "u", "b");
        EXPECT_EQ(e.cause(), cause) << status;
        EXPECT_EQ(e.display(), "HTTP error: HTTP " + std::to_string(status) + " from u: b");
    }
}

TEST(ErrorCause, HttpTransportFailures) {
    const Listener closed(false);
    const Listener silent(true);  // accepts (through the backlog) and never answers
    const dxtrade::HttpClient client(std::chrono::seconds(1));
    // Nothing listens on the port any more, so the connect itself fails and no request is written.
    auto refused = client.send("GET", closed.url("http") + "/x", {}, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().cause(), Error::Cause::Refused) << refused.error().display();
    // Here the connect succeeds, because the kernel completes it from the listen queue without an
    // accept call. The wait for an answer is what fails, and the client made with one second has
    // to end it by itself.
    auto timed_out = client.send("GET", silent.url("http") + "/x", {}, std::nullopt);
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().cause(), Error::Cause::Timeout) << timed_out.error().display();
}

TEST(ErrorCause, WebSocketFailures) {
    const Listener closed(false);
    auto refused = dxtrade::handshake(closed.url("http"), "");
    ASSERT_FALSE(refused);
    // The kind names the layer that failed and the cause names what happened, so a refused connect
    // under a handshake is a WebSocket error with the cause Refused.
    EXPECT_EQ(refused.error().kind(), Error::Kind::WebSocket);
    EXPECT_EQ(refused.error().cause(), Error::Cause::Refused) << refused.error().display();

    // The cause is the last member of WsError, and it is what makes this a time-out; the next
    // error leaves it out and is none, whatever its name says.
    const dxtrade::WsError read_timeout{dxtrade::WsError::Kind::Io, "WouldBlock", "x", Error::Cause::Timeout};
    EXPECT_TRUE(read_timeout.is_timeout());
    const dxtrade::WsError reset{dxtrade::WsError::Kind::Io, "TimedOut", "x"};  // the name alone decides nothing
    EXPECT_FALSE(reset.is_timeout());
    // These two errors are given a kind and no cause, so to_error has to derive the cause from the
    // kind.
    EXPECT_EQ(dxtrade::WsError{dxtrade::WsError::Kind::ConnectionClosed}.to_error().cause(),
              Error::Cause::Disconnected);
    EXPECT_EQ(dxtrade::WsError{dxtrade::WsError::Kind::Http}.to_error().cause(), Error::Cause::Rejected);
}

TEST(ErrorCause, DxtradeAnswersThatRefuseAreRejected) {
    auto sim = test_support::SimProcess::start("ops-errors");
    ASSERT_TRUE(sim) << "simulator did not start";
    // The handle is put together from its fields, without a connect step, so the order below goes
    // straight to the simulator's address.
    dxtrade::DxTradeHandle::Fields f;
    f.base_url = sim->url;
    f.http = std::make_shared<dxtrade::HttpClient>();
    f.cookies = std::make_shared<dxtrade::SharedJar>();
    f.account_id = std::make_shared<dxtrade::SharedAccount>();
    dxtrade::DxTradeHandle handle(std::move(f));
    auto order = test_support::place_text(handle, "AAPL", "BUY", 1, "MARKET", std::nullopt, std::nullopt, "DAY",
                                     std::nullopt, std::nullopt);
    ASSERT_FALSE(order);
    EXPECT_EQ(order.error().cause(), Error::Cause::Rejected) << order.error().display();
    // The same order with a side that does not exist gets Invalid, where the one above got
    // Rejected: callers can tell bad input from a broker's refusal.
    auto side = test_support::place_text(handle, "AAPL", "HOLD", 1, "MARKET", std::nullopt, std::nullopt, "DAY",
                                    std::nullopt, std::nullopt);
    ASSERT_FALSE(side);
    EXPECT_EQ(side.error().cause(), Error::Cause::Invalid);
}

}  // namespace
}  // namespace quorvane
