// Who a command logs in as is part of the identity an agent serves: compared
// as a digest under the agent's own random key, never as the name itself.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "quorvane/agent.h"
#include "quorvane/agent_broker.h"
#include "quorvane/agent_protocol.h"

namespace quorvane::agent {
namespace {

Config dxtrade_as(const std::string& user) {
    Config config;
    config.broker.broker_type = BrokerType::Dxtrade;
    config.broker.base_url = "https://broker.test/";
    // Both session fields set: the login is theirs and the keyring is not read.
    config.broker.session_username = user;
    config.broker.session_password = "pw";
    return config;
}

TEST(AgentIdentity, TheAgentNamesItsLoginOnlyAsADigestUnderAFreshKey) {
    const auto first = serving_identity(dxtrade_as("alice"), "alice");
    const auto second = serving_identity(dxtrade_as("alice"), "alice");
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(first->login_key && first->login);
    EXPECT_EQ(first->login_key->size(), 64u);
    EXPECT_EQ(first->login, login_digest(*first->login_key, "alice"));
    EXPECT_NE(first->login_key, second->login_key);  // a digest says nothing beyond its agent's life
    EXPECT_NE(first->login, second->login);
    const std::string line = to_line(identity_to_json(*first));
    EXPECT_EQ(line.find("alice"), std::string::npos) << line;
    EXPECT_EQ(identity_from_json(identity_to_json(*first)), *first);

    Config ibkr;
    ibkr.broker.broker_type = BrokerType::Ibkr;
    const auto tws = serving_identity(ibkr, "");
    ASSERT_TRUE(tws);
    EXPECT_FALSE(tws->login || tws->login_key);  // TWS holds its own login
}

TEST(AgentIdentity, ACommandIsServedOnlyUnderTheSameLogin) {
    const auto served = serving_identity(dxtrade_as("alice"), "alice");
    ASSERT_TRUE(served);
    struct Case {
        const char* what;
        Config config;
        bool served;
    };
    Config other_server = dxtrade_as("alice");
    other_server.broker.base_url = "https://elsewhere.test/";
    const Case cases[] = {
        {"same login", dxtrade_as("alice"), true},
        {"another login", dxtrade_as("bob"), false},
        {"a login that differs in case", dxtrade_as("Alice"), false},
        {"another server", other_server, false},
    };
    for (const auto& c : cases) {
        const auto asked = identity_under(*served, c.config);
        ASSERT_TRUE(asked) << c.what << ": " << asked.error().message();
        EXPECT_EQ(serves(*served, *asked), c.served) << c.what;
        // What crosses the socket names neither the login nor the password.
        const std::string line = to_line(identity_to_json(*asked));
        EXPECT_EQ(line.find(*c.config.broker.session_username), std::string::npos) << c.what;
        EXPECT_EQ(line.find("\"pw\""), std::string::npos) << c.what;
    }
    // A request that names no login (a probe by hand) is compared on the rest.
    EXPECT_TRUE(serves(*served, identity_of(dxtrade_as("bob"))));
    // An agent that gives no key (an earlier version) is asked without a login.
    Identity keyless = *served;
    keyless.login_key.reset();
    const auto asked = identity_under(keyless, dxtrade_as("bob"));
    ASSERT_TRUE(asked);
    EXPECT_FALSE(asked->login);
    // A key that is not one is no digest.
    Identity garbled = *served;
    garbled.login_key = "not-a-key";
    EXPECT_FALSE(identity_under(garbled, dxtrade_as("alice")));
}

TEST(AgentIdentity, MalformedKeysAndLoginsAreNoIdentity) {
    for (const char* key : {"", "abc", "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF",
                            "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdeg"})
        EXPECT_FALSE(login_digest(key, "alice")) << key;
    Json json = identity_to_json(identity_of(dxtrade_as("alice")));
    json["login"] = 42;
    EXPECT_FALSE(identity_from_json(json));
    json["login"] = nullptr;
    EXPECT_TRUE(identity_from_json(json));
}

// What a command sends depends on the agent's hello: its key for a digest,
// a login that matches none while it is not ready (its next answer says
// so), an error when the hello is garbled.
TEST(AgentIdentity, TheHelloDecidesTheLoginACommandSends) {
    using namespace std::chrono_literals;
    std::string dir = "/tmp/qv-identity-XXXXXX";
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    const auto socket = std::filesystem::path(dir) / "q" / "agent.sock";
    auto server = Server::open(socket);
    ASSERT_TRUE(server) << server.error().message();
    const auto served = serving_identity(dxtrade_as("alice"), "alice");
    ASSERT_TRUE(served);
    std::mutex mutex;
    std::string hello;
    std::atomic<bool> stop{false};
    std::thread loop([&] {
        const Server::Handler answer = [&](std::string_view) {
            std::lock_guard lock(mutex);
            return hello;
        };
        for (int round = 0; round < 3000 && !stop; ++round) server->serve(10ms, answer);
    });
    const auto ask = [&](const std::string& said, const std::string& user) {
        {
            std::lock_guard lock(mutex);
            hello = said;
        }
        auto client = Client::connect(socket, 1s);
        EXPECT_TRUE(client);
        return identity_for(*client, dxtrade_as(user), 5s);
    };
    const std::string ready = to_line(Json{{"ok", true}, {"agent", identity_to_json(*served)}});
    const auto same = ask(ready, "alice");
    ASSERT_TRUE(same) << same.error().message();
    EXPECT_TRUE(serves(*served, *same));
    const auto other = ask(ready, "bob");
    ASSERT_TRUE(other);
    EXPECT_FALSE(serves(*served, *other));
    const auto early = ask(error_answer("not-ready", "the agent has not connected yet"), "alice");
    ASSERT_TRUE(early);
    EXPECT_EQ(early->login, std::string());
    EXPECT_FALSE(serves(*served, *early));
    EXPECT_FALSE(ask(R"({"ok":true})", "alice"));
    stop = true;
    loop.join();
    std::filesystem::remove_all(dir);
}

// A front end on the agent's session decides by the broker's capabilities
// (a change in place or cancel-then-new, a bracket linked or held): every one
// must arrive as the agent has it, each flipped from its default.
TEST(AgentIdentity, TheBrokersCapabilitiesCrossTheSocketEachAsSent) {
    const Capabilities defaults;
    Capabilities sent;
    sent.stop_orders = !defaults.stop_orders;
    sent.cancel_by_chain_id = !defaults.cancel_by_chain_id;
    sent.whole_position_close = !defaults.whole_position_close;
    sent.locates = !defaults.locates;
    sent.cancel_confirmed_on_return = !defaults.cancel_confirmed_on_return;
    sent.orders_owned_by_connection = !defaults.orders_owned_by_connection;
    sent.trailing_stops = !defaults.trailing_stops;
    sent.native_modify = !defaults.native_modify;
    sent.native_brackets = !defaults.native_brackets;
    sent.held_brackets = !defaults.held_brackets;
    sent.commissions = !defaults.commissions;
    sent.fills_in_orders = !defaults.fills_in_orders;
    sent.display_name = "Broker \"one\"";
    const Capabilities got = capabilities_from_json(Json::parse(to_line(capabilities_to_json(sent))));
    EXPECT_EQ(got.stop_orders, sent.stop_orders);
    EXPECT_EQ(got.cancel_by_chain_id, sent.cancel_by_chain_id);
    EXPECT_EQ(got.whole_position_close, sent.whole_position_close);
    EXPECT_EQ(got.locates, sent.locates);
    EXPECT_EQ(got.cancel_confirmed_on_return, sent.cancel_confirmed_on_return);
    EXPECT_EQ(got.orders_owned_by_connection, sent.orders_owned_by_connection);
    EXPECT_EQ(got.trailing_stops, sent.trailing_stops);
    EXPECT_EQ(got.native_modify, sent.native_modify);
    EXPECT_EQ(got.native_brackets, sent.native_brackets);
    EXPECT_EQ(got.held_brackets, sent.held_brackets);
    EXPECT_EQ(got.commissions, sent.commissions);
    EXPECT_EQ(got.fills_in_orders, sent.fills_in_orders);
    EXPECT_EQ(got.display_name, sent.display_name);
}

}  // namespace
}  // namespace quorvane::agent
