// The screen's route to the broker against an agent of the test's own on a
// private socket: it attaches while the agent serves, waits for it (soon,
// and never on a connection beside it) while the agent's stream is down,
// connects directly only when no agent serves the configuration, and while
// direct it notices an agent that comes to serve it.
#include "quorvane/agent_route.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "quorvane/agent.h"
#include "quorvane/agent_protocol.h"
#include "quorvane/state_codec.h"

namespace quorvane::agent {
namespace {

using namespace std::chrono_literals;

Config ibkr_config() {
    Config config;
    config.broker.broker_type = BrokerType::Ibkr;
    config.broker.base_url = "http://unused.invalid";
    config.broker.gateway_address = "127.0.0.1:4002";
    return config;
}

// An agent as the route sees one: it answers "attach" and "state" for this
// configuration (or refuses it as another one) with its link as set.
class FakeAgent {
public:
    FakeAgent(bool ours, std::string link) : ours_(ours), link_(std::move(link)) {
        auto server = Server::open(socket_path());
        EXPECT_TRUE(server) << server.error().message();
        if (!server) return;
        loop_ = std::thread([this, server = std::move(*server)]() mutable {
            const Server::Dispatcher dispatch = [this](ConnectionId c, std::string_view r) { return answer(c, r); };
            while (!stop_) server.serve(5ms, dispatch);
        });
    }
    ~FakeAgent() {
        stop_ = true;
        if (loop_.joinable()) loop_.join();
    }
    void set_link(std::string link) {
        std::lock_guard g(mutex_);
        link_ = std::move(link);
    }
    int attaches() const { return attaches_; }

private:
    Answer answer(ConnectionId connection, std::string_view request) {
        const Json req = Json::parse(request, nullptr, false);
        const std::string op = req.value("op", "");
        if (!ours_) return Answer{error_answer("other-configuration", "the agent serves another configuration")};
        std::string link;
        {
            std::lock_guard g(mutex_);
            link = link_;
        }
        const Json link_json{{"state", link}, {"connections", 1}};
        if (op == "state") return Answer{to_line(Json{{"ok", true}, {"state", Json::object()}, {"link", link_json}})};
        if (op != "attach") return Answer{error_answer("unknown-op", "unknown op")};
        ++attaches_;
        if (link != "Connected")
            return Answer{error_answer("stream-down", "the agent's broker stream is down (the connection dropped)")};
        return Answer{to_line(Json{{"ok", true},
                                   {"state", state_to_json(AppState{})},
                                   {"capabilities", capabilities_to_json(Capabilities{})},
                                   {"broker", "ibkr"},
                                   {"connection", 1},
                                   {"stream", connection},
                                   {"link", link_json}}),
                      Answer::Mode::Stream};
    }

    const bool ours_;
    std::mutex mutex_;
    std::string link_;  // guarded by mutex_
    std::atomic<int> attaches_{0};
    std::atomic<bool> stop_{false};
    std::thread loop_;
};

class RouteTest : public testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("quorvane-route-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
        if (const char* saved = std::getenv("XDG_RUNTIME_DIR")) saved_ = saved;
        ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    }
    void TearDown() override {
        if (saved_) ::setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
        else ::unsetenv("XDG_RUNTIME_DIR");
        std::filesystem::remove_all(dir_);
    }
    // The front end's own connection: counted, and failing (the route only passes it on).
    live::Connector direct() {
        return [this]() -> Result<BrokerSession> {
            ++direct_calls_;
            return fail(Error::config("the direct connection").with_cause(Error::Cause::Refused));
        };
    }
    static bool within(std::chrono::milliseconds limit, const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (done()) return true;
            std::this_thread::sleep_for(5ms);
        }
        return done();
    }

    // The front end's own connection, made (an empty session: the route only passes it on).
    live::Connector direct_made() {
        return [this]() -> Result<BrokerSession> {
            ++direct_calls_;
            return BrokerSession{};
        };
    }

    std::filesystem::path dir_;
    std::optional<std::string> saved_;
    std::atomic<int> direct_calls_{0};
};

TEST_F(RouteTest, FollowsTheAgentAndGoesDirectOnlyWithoutOne) {
    Route route(ibkr_config(), direct(), Via::Direct);
    auto connect = route.connector();
    {
        // The agent's own stream is down: no connection beside it, and the next attempt soon.
        FakeAgent agent(true, "Down");
        auto down = connect();
        ASSERT_FALSE(down);
        EXPECT_EQ(down.error().cause(), Error::Cause::Disconnected);
        EXPECT_NE(down.error().message().find("the agent's broker stream is down"), std::string::npos);
        EXPECT_EQ(direct_calls_, 0);
        EXPECT_EQ(route.state().via, Via::AgentDown);
        EXPECT_EQ(route.retry_soon(), kFollowWait);

        agent.set_link("Connected");
        auto attached = connect();
        ASSERT_TRUE(attached) << attached.error().message();
        EXPECT_EQ(attached->handle->broker_name(), std::string("ibkr"));
        EXPECT_EQ(route.state().via, Via::Agent);
        EXPECT_EQ(route.state().agent_pid, ::getpid());
        EXPECT_EQ(route.retry_soon(), kFollowWait);
        EXPECT_EQ(direct_calls_, 0);
    }
    // The agent is gone: the front end's own connection, and the back-off decides.
    EXPECT_FALSE(connect());
    EXPECT_EQ(direct_calls_, 1);
    EXPECT_EQ(route.state().via, Via::Direct);
    EXPECT_EQ(route.retry_soon(), std::nullopt);
    EXPECT_FALSE(route.state().agent_serving);
    {
        // An agent of another configuration is no way to this one's broker.
        FakeAgent other(false, "Connected");
        EXPECT_FALSE(within(800ms, [&] { return route.state().agent_serving; }));
        EXPECT_FALSE(connect());
        EXPECT_EQ(direct_calls_, 2);
    }
}

// While direct, an agent that starts and then comes up for this
// configuration is seen without the front end asking.
TEST_F(RouteTest, WhileDirectAnAgentThatComesToServeIsSeen) {
    Route route(ibkr_config(), direct(), Via::Direct);
    EXPECT_FALSE(within(300ms, [&] { return route.state().agent_serving; }));
    FakeAgent agent(true, "Connecting");
    EXPECT_FALSE(within(600ms, [&] { return route.state().agent_serving; })) << "not up yet";
    agent.set_link("Connected");
    EXPECT_TRUE(within(3s, [&] { return route.state().agent_serving; }));
    EXPECT_EQ(agent.attaches(), 0) << "looking never attaches";
    // Once the route attaches, it is no longer direct.
    ASSERT_TRUE(route.connector()());
    EXPECT_EQ(route.state().via, Via::Agent);
    EXPECT_FALSE(route.state().agent_serving);
}

// Once the front end's own connection was made (orders placed there may be
// cancellable only there), a reconnect keeps to it though an agent serves:
// only move_to_agent() sends the next attempt to the agent.
TEST_F(RouteTest, AMadeDirectConnectionIsKeptUntilTheFrontEndMoves) {
    {
        Route route(ibkr_config(), direct_made(), Via::Direct);
        auto connect = route.connector();
        ASSERT_TRUE(connect());  // no agent: its own connection
        EXPECT_EQ(direct_calls_, 1);
        FakeAgent agent(true, "Connected");
        ASSERT_TRUE(within(3s, [&] { return route.state().agent_serving; }));
        ASSERT_TRUE(connect());  // the link dropped: reconnected
        EXPECT_EQ(direct_calls_, 2);
        EXPECT_EQ(agent.attaches(), 0);
        EXPECT_EQ(route.state().via, Via::Direct);
        EXPECT_TRUE(route.state().agent_serving);

        route.move_to_agent();
        ASSERT_TRUE(connect());
        EXPECT_EQ(agent.attaches(), 1);
        EXPECT_EQ(direct_calls_, 2);
        EXPECT_EQ(route.state().via, Via::Agent);
    }
    // The connection made before the session started, told by the front end.
    FakeAgent agent(true, "Connected");
    Route route(ibkr_config(), direct_made(), Via::Direct);
    route.keep_direct();
    ASSERT_TRUE(route.connector()());
    EXPECT_EQ(agent.attaches(), 0);
    EXPECT_EQ(direct_calls_, 3);
    EXPECT_EQ(route.state().via, Via::Direct);
}

}  // namespace
}  // namespace quorvane::agent
