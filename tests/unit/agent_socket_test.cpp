// The agent's Unix socket: a private, bounded line channel between the agent
// and its front ends. Each test works in its own temporary directory and runs
// the server on a thread in bounded rounds.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "quorvane/agent.h"

namespace quorvane::agent {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string echo(std::string_view request) { return "re:" + std::string(request); }

mode_t mode_of(const fs::path& p) {
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode;
}

// Polls `done` every 10 ms for at most 3 s.
bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 300; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

// A socket connected to `path` without any of the client's checks, reading
// with a 3 s limit per call.
class RawConnection {
public:
    explicit RawConnection(const fs::path& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        timeval limit{3, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~RawConnection() { ::close(fd_); }
    bool connected() const { return connected_; }
    bool send(std::string_view data) {
        return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
    }
    // Everything until end of stream, or until `want` bytes have come.
    std::string read(std::size_t want = SIZE_MAX) {
        std::string got;
        char buf[4096];
        while (got.size() < want) {
            const ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, want - got.size()), 0);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        return got;
    }

private:
    int fd_;
    bool connected_ = false;
};

// Binds a socket at `path` and closes it without removing the file, as a
// crashed agent leaves it.
void leave_stale_socket(const fs::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    ::chmod(path.c_str(), 0600);
    ::close(fd);
}

// Runs serve() on its own thread until destroyed (10 ms rounds, at most 3000).
class Serving {
public:
    Serving(Server& server, Server::Handler handler)
        : thread_([this, &server, handler = std::move(handler)] {
              for (int round = 0; round < 3000 && !stop_; ++round) server.serve(10ms, handler);
          }) {}
    ~Serving() {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class AgentSocket : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = "/tmp/qv-agent-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr) << std::strerror(errno);
        root_ = tmpl;
        sock_ = root_ / "q" / "agent.sock";
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    Server open(Limits limits = {}) {
        auto server = Server::open(sock_, limits);
        EXPECT_TRUE(server.has_value()) << (server ? "" : server.error().display());
        return std::move(server).value();  // throws, failing the test, when it did not open
    }
    Client connect(Limits limits = {}) {
        auto client = Client::connect(sock_, 1s, limits);
        EXPECT_TRUE(client.has_value()) << (client ? "" : client.error().display());
        return std::move(client).value();
    }

    fs::path root_;
    fs::path sock_;
};

TEST(AgentSocketPath, FollowsAnAbsoluteRuntimeDirectoryElseTmp) {
    struct Case {
        const char* runtime_dir;
        uid_t uid;
        const char* expected;
    };
    const Case cases[] = {
        {"/run/user/1000", 1000, "/run/user/1000/quorvane/agent.sock"},
        {"/run/user/1000/", 1000, "/run/user/1000/quorvane/agent.sock"},
        {nullptr, 1000, "/tmp/quorvane-1000/agent.sock"},
        {"", 42, "/tmp/quorvane-42/agent.sock"},
        {"run/user/42", 42, "/tmp/quorvane-42/agent.sock"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(socket_path(c.runtime_dir, c.uid), fs::path(c.expected)) << (c.runtime_dir ? c.runtime_dir : "unset");

    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    const std::string kept = saved ? saved : "";
    ::setenv("XDG_RUNTIME_DIR", "/x/rt", 1);
    EXPECT_EQ(socket_path(), fs::path("/x/rt/quorvane/agent.sock"));
    ::unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(socket_path(), fs::path("/tmp/quorvane-" + std::to_string(::geteuid()) + "/agent.sock"));
    if (saved) ::setenv("XDG_RUNTIME_DIR", kept.c_str(), 1);
}

TEST_F(AgentSocket, AnswersRequestsInOrderOnEachOfSeveralConnections) {
    Server server = open();
    EXPECT_EQ(mode_of(sock_.parent_path()) & 07777, 0700u);
    EXPECT_TRUE(S_ISSOCK(mode_of(sock_)));
    EXPECT_EQ(mode_of(sock_) & 07777, 0600u);
    Serving serving(server, echo);

    Client a = connect();
    Client b = connect();
    EXPECT_EQ(a.peer_pid(), ::getpid());
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(a.call("a" + std::to_string(i), 1s).value_or("failed"), "re:a" + std::to_string(i));
        EXPECT_EQ(b.call("b" + std::to_string(i), 1s).value_or("failed"), "re:b" + std::to_string(i));
    }
    EXPECT_TRUE(eventually([&] { return server.clients() == 2; }));

    // A request with a line break is refused before anything is sent; the connection stays usable.
    const auto two_lines = a.call("x\ny", 1s);
    ASSERT_FALSE(two_lines.has_value());
    EXPECT_EQ(two_lines.error().cause(), Error::Cause::Invalid);
    EXPECT_EQ(a.call("", 1s).value_or("failed"), "re:");

    // Requests sent together, even in one write, are answered one by one in order.
    RawConnection raw(sock_);
    ASSERT_TRUE(raw.connected());
    ASSERT_TRUE(raw.send("1\n2\n3\n"));
    EXPECT_EQ(raw.read(15), "re:1\nre:2\nre:3\n");
}

TEST_F(AgentSocket, NoAgentIsRefused) {
    // No directory, no socket, a socket nobody listens on.
    const auto missing_dir = Client::connect(sock_, 200ms);
    ASSERT_FALSE(missing_dir.has_value());
    EXPECT_EQ(missing_dir.error().cause(), Error::Cause::Refused) << missing_dir.error().display();

    ASSERT_EQ(::mkdir(sock_.parent_path().c_str(), 0700), 0);
    const auto missing_socket = Client::connect(sock_, 200ms);
    ASSERT_FALSE(missing_socket.has_value());
    EXPECT_EQ(missing_socket.error().cause(), Error::Cause::Refused) << missing_socket.error().display();

    leave_stale_socket(sock_);
    const auto nobody = Client::connect(sock_, 200ms);
    ASSERT_FALSE(nobody.has_value());
    EXPECT_EQ(nobody.error().cause(), Error::Cause::Refused) << nobody.error().display();
}

TEST_F(AgentSocket, ReplacesTheSocketADeadAgentLeft) {
    ASSERT_EQ(::mkdir(sock_.parent_path().c_str(), 0700), 0);
    leave_stale_socket(sock_);
    Server server = open();
    Serving serving(server, echo);
    Client client = connect();
    EXPECT_EQ(client.call("alive", 1s).value_or("failed"), "re:alive");
}

TEST_F(AgentSocket, OneAgentPerSocketAndItsFilesGoWithIt) {
    fs::path lock = sock_;
    lock += ".lock";
    {
        Server first = open();
        const auto second = Server::open(sock_);
        ASSERT_FALSE(second.has_value());
        EXPECT_EQ(second.error().message(), "another agent is already serving " + sock_.string());

        // The refused starter left the running agent's socket alone.
        Serving serving(first, echo);
        Client client = connect();
        EXPECT_EQ(client.call("still here", 1s).value_or("failed"), "re:still here");
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(sock_)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(lock)));
    const auto third = Server::open(sock_);
    EXPECT_TRUE(third.has_value()) << (third ? "" : third.error().display());
}

TEST_F(AgentSocket, RefusesAnUnsafeDirectoryAndLeavesItAlone) {
    const fs::path real = root_ / "real";
    ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        std::string expected_text;
        mode_t mode_after;  // the refused entry's mode, unchanged (0: not checked)
    };
    const Case cases[] = {
        {"wide", [](const fs::path& d) {
             ::mkdir(d.c_str(), 0700);
             ::chmod(d.c_str(), 0755);
         },
         "is accessible by other users (mode 0755)", S_IFDIR | 0755},
        {"group", [](const fs::path& d) {
             ::mkdir(d.c_str(), 0700);
             ::chmod(d.c_str(), 0750);
         },
         "is accessible by other users (mode 0750)", S_IFDIR | 0750},
        {"link", [&](const fs::path& d) { fs::create_directory_symlink(real, d); }, "is a symbolic link", 0},
        {"file", [](const fs::path& d) { ::close(::creat(d.c_str(), 0600)); }, "is not a directory", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = root_ / c.name;
        c.make(dir);
        const auto server = Server::open(dir / "agent.sock");
        ASSERT_FALSE(server.has_value());
        EXPECT_EQ(server.error().cause(), Error::Cause::Invalid);
        EXPECT_NE(server.error().message().find(dir.string() + " " + c.expected_text), std::string::npos)
            << server.error().message();
        if (c.mode_after != 0) {
            EXPECT_EQ(mode_of(dir), c.mode_after);
        }
    }
    EXPECT_TRUE(fs::is_empty(real));
}

TEST_F(AgentSocket, ClientRefusesASocketOthersCouldReach) {
    Server server = open();
    const fs::path dir = sock_.parent_path();
    const fs::path file = dir / "file.sock";
    ::close(::creat(file.c_str(), 0600));
    struct Case {
        const char* name;
        fs::path path;
        std::function<void()> before, after;
        std::string expected_text;
    };
    const Case cases[] = {
        {"open socket", sock_, [&] { ::chmod(sock_.c_str(), 0666); }, [&] { ::chmod(sock_.c_str(), 0600); },
         sock_.string() + " is accessible by other users (mode 0666)"},
        {"group socket", sock_, [&] { ::chmod(sock_.c_str(), 0660); }, [&] { ::chmod(sock_.c_str(), 0600); },
         sock_.string() + " is accessible by other users (mode 0660)"},
        {"not a socket", file, [] {}, [] {}, file.string() + " is not a socket"},
        {"shared directory", sock_, [&] { ::chmod(dir.c_str(), 0777); }, [&] { ::chmod(dir.c_str(), 0700); },
         dir.string() + " is writable by other users (mode 0777)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.before();
        const auto client = Client::connect(c.path, 200ms);
        c.after();
        ASSERT_FALSE(client.has_value());
        EXPECT_EQ(client.error().cause(), Error::Cause::Invalid);
        EXPECT_EQ(client.error().message(), c.expected_text);
    }
    EXPECT_TRUE(Client::connect(sock_, 200ms).has_value());
}

TEST_F(AgentSocket, OversizedRequestIsAnsweredThenDroppedWhileOthersAreServed) {
    const std::string too_large = R"({"ok":false,"error":"request too large"})";
    Server server = open(Limits{.max_request_bytes = 1024});
    Serving serving(server, [](std::string_view r) { return "len:" + std::to_string(r.size()); });
    Client other = connect();
    EXPECT_EQ(other.call("x", 1s).value_or("failed"), "len:1");

    Client big = connect();
    EXPECT_EQ(big.call(std::string(1024, 'x'), 1s).value_or("failed"), "len:1024");
    EXPECT_EQ(big.call(std::string(1025, 'x'), 1s).value_or("failed"), too_large);
    std::this_thread::sleep_for(100ms);  // the agent closes it right after the answer
    // Nothing can be taken on a closed connection, and the client says so.
    const auto after = big.call("x", 1s);
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(after.error().cause(), Error::Cause::Refused) << after.error().display();

    // A line that never ends is cut off once past the limit, not buffered on.
    RawConnection endless(sock_);
    ASSERT_TRUE(endless.connected());
    ASSERT_TRUE(endless.send(std::string(3000, 'y')));
    EXPECT_EQ(endless.read(), too_large + "\n");

    EXPECT_EQ(other.call("still", 1s).value_or("failed"), "len:5");
}

TEST_F(AgentSocket, DropsSilentAndNonReadingClientsAfterIdle) {
    Server server = open(Limits{.idle = 200ms});
    Serving serving(server, [](std::string_view r) { return r == "big" ? std::string(8 << 20, 'z') : echo(r); });

    // Idle counts from the last answer: a client asking every 50 ms stays past it.
    Client silent = connect();
    Client active = connect();
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(active.call("ping", 1s).value_or("failed"), "re:ping") << "call " << i;
        std::this_thread::sleep_for(50ms);
    }
    const auto dropped = silent.call("late", 1s);
    ASSERT_FALSE(dropped.has_value());
    EXPECT_EQ(dropped.error().cause(), Error::Cause::Refused) << dropped.error().display();

    // Half a request is no request; an answer nobody reads is not kept forever.
    RawConnection partial(sock_);
    RawConnection deaf(sock_);
    ASSERT_TRUE(partial.connected() && deaf.connected());
    ASSERT_TRUE(partial.send("no newline"));
    ASSERT_TRUE(deaf.send("big\n"));
    EXPECT_TRUE(eventually([&] { return server.clients() >= 2; }));
    EXPECT_TRUE(eventually([&] { return server.clients() == 0; }));
    EXPECT_EQ(partial.read(), "");
    EXPECT_LT(deaf.read().size(), std::size_t{8 << 20});
}

TEST_F(AgentSocket, ConnectionsBeyondTheLimitAreToldBusyAndClosed) {
    Server server = open(Limits{.max_clients = 1});
    Serving serving(server, echo);
    Client first = connect();
    EXPECT_EQ(first.call("1", 1s).value_or("failed"), "re:1");
    // The kernel completes the connect; the agent says it is busy and closes
    // it. The client learns that nothing was taken: from that answer, or, when
    // the close came before its request, from the failed write.
    Client second = connect();
    const auto refused = second.call("2", 1s);
    if (refused) EXPECT_EQ(*refused, R"({"ok":false,"code":"busy","error":"the agent serves too many connections"})");
    else EXPECT_EQ(refused.error().cause(), Error::Cause::Refused) << refused.error().display();
    Client third = connect();
    std::this_thread::sleep_for(100ms);
    const auto late = third.call("3", 1s);  // closed by now: the write fails
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error().cause(), Error::Cause::Refused) << late.error().display();
    EXPECT_EQ(first.call("4", 1s).value_or("failed"), "re:4");
}

TEST_F(AgentSocket, ACallThatFailsLeavesTheConnectionUnused) {
    Server server = open();
    Serving serving(server, [](std::string_view r) {
        if (r == "slow") std::this_thread::sleep_for(300ms);
        return r == "long" ? std::string(1000, 'l') : echo(r);
    });

    // The late answer to "slow" must not be taken for the answer to the next request.
    Client timed_out = connect();
    const auto slow = timed_out.call("slow", 50ms);
    ASSERT_FALSE(slow.has_value());
    EXPECT_EQ(slow.error().cause(), Error::Cause::Timeout);
    std::this_thread::sleep_for(350ms);
    const auto next = timed_out.call("next", 1s);
    ASSERT_FALSE(next.has_value());
    EXPECT_EQ(next.error().cause(), Error::Cause::Disconnected);

    Client small = connect(Limits{.max_answer_bytes = 100});
    const auto too_long = small.call("long", 1s);
    ASSERT_FALSE(too_long.has_value());
    EXPECT_NE(too_long.error().message().find("exceeds 100 bytes"), std::string::npos) << too_long.error().display();
    EXPECT_FALSE(small.call("short", 1s).has_value());
}

// Late answers and streams: the serving loop runs here, the clients on
// threads of their own, so reply() and push() are called between rounds as
// the agent calls them.
TEST_F(AgentSocket, LateAnswersAndStreamsOutliveIdleAndEndWhenTheirReaderDoes) {
    Server server = open(Limits{.idle = 100ms, .max_stream_backlog = 64 * 1024});
    std::optional<ConnectionId> waiting, streaming;
    const Server::Dispatcher dispatch = [&](ConnectionId id, std::string_view request) {
        if (request == "later") {
            waiting = id;
            return Answer{{}, Answer::Mode::Later};
        }
        if (request == "stream") {
            streaming = id;
            return Answer{"first", Answer::Mode::Stream};
        }
        return Answer{echo(request)};
    };
    const auto serve_until = [&](const std::function<bool()>& done) {
        for (int round = 0; round < 300 && !done(); ++round) server.serve(10ms, dispatch);
        return done();
    };

    // A late answer comes after three idle periods, and the connection goes on serving.
    Client asking = connect();
    auto late = std::async(std::launch::async, [&] {
        auto first = asking.call("later", 3s);
        auto second = asking.call("again", 1s);
        return std::pair{first.value_or("failed"), second.value_or("failed")};
    });
    ASSERT_TRUE(serve_until([&] { return waiting.has_value(); }));
    const auto until = std::chrono::steady_clock::now() + 300ms;
    serve_until([&] { return std::chrono::steady_clock::now() >= until; });
    EXPECT_FALSE(server.reply(*waiting + 100, "nobody"));
    EXPECT_TRUE(server.reply(*waiting, "done"));
    EXPECT_FALSE(server.reply(*waiting, "twice"));
    serve_until([&] { return late.wait_for(0ms) == std::future_status::ready; });
    EXPECT_EQ(late.get(), (std::pair<std::string, std::string>{"done", "re:again"}));

    // A stream gets its lines in order and ends with the last one.
    Client reader = connect();
    auto lines = std::async(std::launch::async, [&] {
        std::vector<std::string> got{reader.call("stream", 3s).value_or("failed")};
        for (;;) {
            auto line = reader.next(3s);
            if (!line) {
                got.push_back(line.error().cause() == Error::Cause::Disconnected ? "<end>" : "<timeout>");
                return got;
            }
            got.push_back(*line);
        }
    });
    ASSERT_TRUE(serve_until([&] { return streaming.has_value(); }));
    const auto quiet = std::chrono::steady_clock::now() + 300ms;
    serve_until([&] { return std::chrono::steady_clock::now() >= quiet; });  // past idle: still there
    EXPECT_TRUE(server.push(*streaming, "one"));
    EXPECT_TRUE(server.push(*streaming, "two", true));
    EXPECT_FALSE(server.push(*streaming, "after the last"));
    serve_until([&] { return lines.wait_for(0ms) == std::future_status::ready; });
    EXPECT_EQ(lines.get(), (std::vector<std::string>{"first", "one", "two", "<end>"}));

    // A reader that stops reading is let go once it is a backlog behind.
    RawConnection deaf(sock_);
    ASSERT_TRUE(deaf.connected() && deaf.send("stream\n"));
    streaming.reset();
    ASSERT_TRUE(serve_until([&] { return streaming.has_value(); }));
    const std::string line(1024, 'x');
    int pushed = 0;
    while (pushed < 10'000 && server.push(*streaming, line)) ++pushed;
    EXPECT_LT(pushed, 10'000);
    // Every connection is gone: the deaf reader, the ended stream, the asker now idle.
    EXPECT_TRUE(serve_until([&] { return server.clients() == 0; }));
    EXPECT_LT(deaf.read().size(), static_cast<std::size_t>(pushed) * (line.size() + 1));
}

// Stopping: a connection the kernel had queued before the stop is still read
// and answered (never reset unread); one that comes after is refused at once.
TEST_F(AgentSocket, AStopAnswersWhatWasQueuedAndRefusesNewConnections) {
    Server server = open();
    RawConnection queued(sock_);
    ASSERT_TRUE(queued.connected() && queued.send("before\n"));
    server.stop_accepting();
    RawConnection after(sock_);
    EXPECT_FALSE(after.connected());
    const auto refused = Client::connect(sock_, 1s);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().cause(), Error::Cause::Refused) << refused.error().display();
    for (int round = 0; round < 10 && server.awaiting_requests() > 0; ++round) server.serve(10ms, echo);
    EXPECT_EQ(queued.read(10), "re:before\n");
}

// Readers that stop reading, several at once: together they hold no more
// than the total backlog (each stays under its own limit the while), the
// one furthest behind is let go first, and what they held goes with them.
TEST_F(AgentSocket, StalledStreamsTogetherHoldNoMoreThanTheTotalBacklog) {
    const Limits limits{.max_stream_backlog = 2 << 20, .max_total_backlog = 3 << 20};
    Server server = open(limits);
    std::vector<ConnectionId> streaming;
    const Server::Dispatcher dispatch = [&](ConnectionId id, std::string_view) {
        streaming.push_back(id);
        return Answer{"first", Answer::Mode::Stream};
    };
    std::vector<std::unique_ptr<RawConnection>> deaf;
    for (int i = 0; i < 8; ++i) {
        deaf.push_back(std::make_unique<RawConnection>(sock_));
        ASSERT_TRUE(deaf.back()->connected() && deaf.back()->send("stream\n"));
    }
    for (int round = 0; round < 300 && streaming.size() < 8; ++round) server.serve(10ms, dispatch);
    ASSERT_EQ(streaming.size(), 8u);

    // Lines to every reader in turn until one is let go: that is the total
    // biting, long before any reader reached its own limit.
    const std::string line(1024, 'x');
    std::size_t most = 0;
    int pushed = 0;
    std::vector<bool> open(8, true);
    for (; pushed < 8 * 2048 && std::count(open.begin(), open.end(), true) == 8; ++pushed) {
        const std::size_t i = static_cast<std::size_t>(pushed) % 8;
        open[i] = server.push(streaming[i], line);
        most = std::max(most, server.backlog());
    }
    EXPECT_EQ(std::count(open.begin(), open.end(), true), 7);
    EXPECT_LT(static_cast<std::size_t>(pushed / 8) * line.size(), limits.max_stream_backlog);
    // Lines on to one reader do not lift the total either.
    const auto last = static_cast<std::size_t>(std::find(open.begin(), open.end(), true) - open.begin());
    for (int n = 0; n < 4096 && open[last]; ++n) {
        open[last] = server.push(streaming[last], line);
        most = std::max(most, server.backlog());
    }
    EXPECT_LE(most, limits.max_total_backlog);
    server.serve(0ms, dispatch);
    EXPECT_EQ(server.streams(), static_cast<std::size_t>(std::count(open.begin(), open.end(), true)));
    EXPECT_LE(server.backlog(), limits.max_total_backlog);

    deaf.clear();  // the readers leave: the rest is let go and the total falls to nothing
    for (int round = 0; round < 300 && server.streams() > 0; ++round) server.serve(10ms, dispatch);
    EXPECT_EQ(server.streams(), 0u);
    EXPECT_EQ(server.backlog(), 0u);
}

}  // namespace
}  // namespace quorvane::agent
