// quorvane-agent: holds one live broker session in the foreground and serves
// it to the front ends of the same user over the agent socket.
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <openssl/crypto.h>

#include "quorvane/agent.h"
#include "quorvane/agent_protocol.h"
#include "quorvane/config.h"
#include "quorvane/connect.h"
#include "quorvane/credentials.h"
#include "quorvane/debug.h"
#include "quorvane/trading.h"
#include "loop.h"
#include "service.h"

namespace {

using namespace quorvane;

// Readable once a stop signal arrived: the serving loop polls it with the
// socket, so a signal wakes it whenever it comes (not only while it sleeps).
int g_stop_fd = -1;

void on_signal(int) {
    const std::uint64_t one = 1;
    (void)!::write(g_stop_fd, &one, sizeof one);  // async-signal-safe
}

// Without SA_RESTART, so a poll under way returns at once.
void catch_stop_signals() {
    g_stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, nullptr);
}

void say(const std::string& line) { std::fputs(line.c_str(), stderr); }

// A first connect that may work later (the network or the broker not up yet)
// ends with EX_TEMPFAIL, which the systemd unit restarts; a refused login or
// a live account without allow_live ends with 1, which it does not, so a
// wrong password is never retried into a locked account.
constexpr int kExitTemporary = 75;

int exit_status_of(const Error& error) {
    if (error.kind() == Error::Kind::Login || error.kind() == Error::Kind::LiveAccountGuard) return 1;
    switch (error.cause()) {
    case Error::Cause::Refused:
    case Error::Cause::Timeout:
    case Error::Cause::Disconnected: return kExitTemporary;
    default: return 1;
    }
}

int run(int argc, char** argv) {
    std::optional<std::string> config_path;
    std::optional<std::string> broker;
    CLI::App app{"Quorvane Trader agent: keeps one broker connection and serves it to quorvane-cli and quorvane-tui",
                 "quorvane-agent"};
    app.set_version_flag("-V,--version", fmt::format("quorvane-agent {} ({})", QUORVANE_VERSION, QUORVANE_REVISION));
    app.add_option_function<std::string>("-c,--config", [&](const std::string& v) { config_path = v; },
                                          "Path to config file")
        ->type_name("CONFIG");
    app.add_option_function<std::string>("-b,--broker", [&](const std::string& v) { broker = v; },
                                          "Override broker type (dxtrade or ibkr)")
        ->type_name("BROKER");
    CLI11_PARSE(app, argc, argv);

    auto config = Config::load(config_path);
    if (!config) {
        say(fmt::format("Error loading config: {}\n", config.error().display()));
        return 1;
    }
    if (broker) {
        const auto type = parse_broker_type(*broker);
        if (!type) {
            say(fmt::format("Unknown broker type '{}' (expected: dxtrade, ibkr)\n", *broker));
            return 2;
        }
        config->broker.broker_type = *type;
    }
    catch_stop_signals();
    // The socket first: a second agent stops here, before it logs in.
    auto server = agent::Server::open(agent::socket_path());
    if (!server) {
        say(fmt::format("quorvane-agent: {}\n", server.error().message()));
        return 1;
    }
    const std::int64_t started = trading::system_now_ms();
    say(fmt::format("Connecting to {} ({})...\n", config->broker.base_url, debug_text(config->broker.broker_type)));

    // Clients are answered ("not ready") while the first connect runs; a
    // failing first connect ends the agent, as it ends the screen. The
    // connect's end makes `connected_fd` readable, which ends the wait.
    const int connected_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    auto first = std::async(std::launch::async, [&config, connected_fd] {
        auto session = quorvane::connect(*config, ConnectOptions{.same_client_id = true});
        const std::uint64_t one = 1;
        (void)!::write(connected_fd, &one, sizeof one);
        return session;
    });
    const agent::Server::Dispatcher not_ready = [](agent::ConnectionId, std::string_view) {
        return agent::Answer{agent::error_answer("not-ready", "the agent has not connected yet")};
    };
    const int waking[] = {connected_fd, g_stop_fd};
    while (first.wait_for(std::chrono::seconds(0)) != std::future_status::ready && !agent::readable(g_stop_fd))
        server->serve(connected_fd >= 0 ? agent::Loop::kLongestWait : std::chrono::milliseconds(50), not_ready, waking);
    auto connected = first.get();
    if (connected_fd >= 0) ::close(connected_fd);
    if (!connected) {
        say(fmt::format("Connection failed: {}\n", connected.error().display()));
        return exit_status_of(connected.error());
    }
    if (agent::readable(g_stop_fd)) return 0;

    // Who it logged in as is part of what it serves: the same name the
    // connect just used (DXtrade), kept only as a keyed digest.
    std::string login_name;
    if (agent::has_login(*config)) {
        auto name = load_login_name(config->broker.session_username, config->broker.session_password);
        if (!name) {
            say(fmt::format("Connection failed: {}\n", name.error().display()));
            return exit_status_of(name.error());
        }
        login_name = std::move(*name);
    }
    auto identity = agent::serving_identity(*config, login_name);
    OPENSSL_cleanse(login_name.data(), login_name.size());
    if (!identity) {
        say(fmt::format("quorvane-agent: {}\n", identity.error().message()));
        return 1;
    }
    live::LiveSession session(live::connector_for(*config), live::Options{}, std::move(*connected));
    agent::Service service(session, std::move(*identity), started, trading::system_now_ms, &*server);
    // The brackets it holds live beside its audit trail, where the exits' audit lines go.
    const auto trail = trading::audit_path(std::nullopt);
    const auto held = trail ? service.hold_brackets(*trail) : Result<void>(fail(trail.error()));
    if (!held) say(fmt::format("quorvane-agent: holds no brackets: {}\n", held.error().display()));
    say(fmt::format("quorvane-agent: serving on {}\n", server->socket().string()));
    agent::Loop loop(*server, session, service,
                     [](const std::string& problem) { say(fmt::format("quorvane-agent: {}\n", problem)); });
    loop.run(g_stop_fd);
    loop.stop(g_stop_fd);
    if (!service.idle()) {
        // A broker request that outlived every wait of the stop (or a
        // second signal cut it short): its thread cannot be cut short. The socket and the lock
        // go first (the server's destructor), then the process, with it.
        say("quorvane-agent: stopped; a broker request that never answered is left behind\n");
        server = fail(Error::io("stopped"));
        std::fflush(stderr);
        std::_Exit(0);
    }
    say("quorvane-agent: stopped\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
