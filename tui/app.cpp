#include "tui/app.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <fcntl.h>
#include <unistd.h>

#include "tui/frame_pacer.h"
#include "tui/key_decoder.h"
#include "quorvane/config.h"
#include "quorvane/agent_broker.h"
#include "quorvane/agent_protocol.h"
#include "quorvane/agent_route.h"
#include "quorvane/connect.h"
#include "quorvane/debug.h"
#include "quorvane/trading.h"
#include "tui/screen.h"
#include "tui/session_controller.h"

namespace quorvane::tui {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr auto kEscDelay = std::chrono::milliseconds(30);
// Frames drawn at once after a quiet moment before the refresh paces them.
constexpr int kBurstFrames = 4;
// For this long after a key every change is drawn as it arrives, whatever
// the budget: the trader is acting, and the answer, the order's updates and
// its fills must show the moment they come.
constexpr auto kAnswerWindow = std::chrono::seconds(1);

std::int64_t wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Diagnostics while the screen is up go to the [tui] debug_log file
// (appended, mode 0600), or nowhere when none is set or it cannot be opened.
// The core's lines reach it through an installed sink that writes the file
// itself. Descriptor 2 is moved there too, only for libraries that write to it
// directly: the tz library echoes leap-second lines it does not recognise to
// std::cerr when its database loads (at the first clock drawn), and libdbus can
// print warnings from a reconnect's keyring read; either would write over the
// screen. Both come back when the screen closes.
class LogSink final : public DiagnosticSink {
public:
    explicit LogSink(int fd) : fd_(fd) {}
    ~LogSink() override {
        if (fd_ >= 0) ::close(fd_);
    }
    LogSink(const LogSink&) = delete;
    LogSink& operator=(const LogSink&) = delete;
    void write(Line, std::string_view text) override {
        if (fd_ < 0) return;
        std::lock_guard lock(mutex_);
        while (!text.empty()) {
            const ssize_t n = ::write(fd_, text.data(), text.size());
            if (n <= 0) return;  // a full disk loses the line, never the screen
            text.remove_prefix(static_cast<std::size_t>(n));
        }
    }

private:
    std::mutex mutex_;
    int fd_;
};

class StderrRedirect {
public:
    explicit StderrRedirect(const std::optional<std::string>& path) {
        std::fflush(stderr);
        // A log that cannot be opened (a symbolic link is refused) is nowhere too.
        int target = path ? open_private_log(*path) : -1;
        set_diagnostic_sink(std::make_shared<LogSink>(target >= 0 ? ::fcntl(target, F_DUPFD_CLOEXEC, 0) : -1));
        if (target < 0) target = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (target < 0) return;
        saved_ = ::dup(STDERR_FILENO);
        if (saved_ >= 0) ::dup2(target, STDERR_FILENO);
        ::close(target);
    }
    ~StderrRedirect() {
        set_diagnostic_sink(nullptr);
        if (saved_ < 0) return;
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
    }
    StderrRedirect(const StderrRedirect&) = delete;
    StderrRedirect& operator=(const StderrRedirect&) = delete;

private:
    int saved_ = -1;
};

int ms_until(SteadyClock::time_point when, SteadyClock::time_point now) {
    const auto d = std::chrono::duration_cast<std::chrono::milliseconds>(when - now).count();
    return d < 0 ? 0 : static_cast<int>(d);
}

}  // namespace

std::variant<TuiArgs, int> parse_args(int argc, char** argv, std::string& out, std::string& err) {
    TuiArgs args;
    CLI::App app{"Quorvane Trader terminal screen: account, quotes, depth, tape and hotkeys", "quorvane-tui"};
    app.set_version_flag("-V,--version", fmt::format("quorvane-tui {} ({})", QUORVANE_VERSION, QUORVANE_REVISION));
    app.add_option_function<std::string>("-c,--config", [&](const std::string& v) { args.config = v; },
                                         "Path to config file")
        ->type_name("CONFIG");
    app.add_option_function<std::string>("-b,--broker", [&](const std::string& v) { args.broker = v; },
                                         "Override broker type (dxtrade or ibkr)")
        ->type_name("BROKER")
        ->check(CLI::IsMember({"dxtrade", "ibkr"}));
    app.add_flag("--no-agent", args.no_agent,
                 "Connect directly even when quorvane-agent serves this configuration (also QUORVANE_NO_AGENT=1)");
    // The one rule for symbols every front end uses (full Unicode upper-casing).
    app.add_option("SYMBOL", args.symbols, "Symbols to watch; the first is focused")
        ->check(CLI::Validator(
            [](std::string& text) -> std::string {
                auto symbol = trading::parse_symbol(text);
                return symbol ? std::string() : symbol.error().message;
            },
            "", "SYMBOL"));
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        std::ostringstream o, r;
        const int code = app.exit(e, o, r);
        out = o.str();
        err = r.str();
        return code == 0 ? 0 : 2;
    }
    for (auto& s : args.symbols) s = *trading::parse_symbol(s);
    return args;
}

int run_screen(TerminalBackend& terminal, Keyboard& keyboard, ViewSource& source, std::chrono::milliseconds refresh) {
    KeyDecoder decoder(kEscDelay);
    ViewModel vm;
    const int wake = source.wake_fd();
    source.poll(vm, wall_ms());
    FramePacer pacer(refresh, kBurstFrames);
    bool dirty = true;
    bool keyed = true;  // a key (or a resize) waits for its frame: drawn at once
    auto answers_until = SteadyClock::now() + kAnswerWindow;
    std::int64_t drawn_second = -1;
    while (!keyboard.state().quit) {
        if (terminal.stop_requested()) return 130;
        auto now = SteadyClock::now();
        // With nothing to draw, the loop sleeps until a key, until the data
        // has news (its wake descriptor) or until the top bar's clock turns;
        // a source without a descriptor is looked at every refresh.
        int timeout = wake >= 0 ? static_cast<int>(1000 - wall_ms() % 1000) : static_cast<int>(refresh.count());
        if (const auto due = decoder.deadline()) timeout = std::min(timeout, ms_until(*due, now));
        const bool at_once = keyed || now < answers_until;
        if (dirty) timeout = std::min(timeout, at_once ? 0 : ms_until(pacer.free_at(), now));
        const auto input = terminal.read(timeout, wake);
        now = SteadyClock::now();
        std::vector<Key> keys;
        if (input) keys = decoder.feed(*input, now);
        else if (const auto esc = decoder.flush(now)) keys.push_back(*esc);
        for (const Key& key : keys) {
            keyboard.state().too_small = !screen_fits(terminal.width(), terminal.height());
            keyboard.handle(key, vm);
            dirty = keyed = true;
            answers_until = now + kAnswerWindow;
        }
        const std::int64_t wall = wall_ms();
        if (source.poll(vm, wall)) {
            keyboard.settle(vm);
            dirty = true;
        }
        if (wall / 1000 != drawn_second) dirty = true;  // the top bar's clock
        if (dirty && (keyed || now < answers_until || pacer.may_draw(now))) {
            keyboard.clamp(vm);
            Grid grid(terminal.width(), terminal.height());
            render(vm, keyboard.state(), keyboard.hotkeys(), wall, grid);
            terminal.draw(grid);
            pacer.drew(now);
            drawn_second = wall / 1000;
            dirty = keyed = false;
        }
    }
    return 0;
}

int run(int argc, char** argv, const OpenTerminal& open_terminal) {
    std::string out, err;
    auto parsed = parse_args(argc, argv, out, err);
    std::fputs(out.c_str(), stdout);
    std::fputs(err.c_str(), stderr);
    if (const int* code = std::get_if<int>(&parsed)) return *code;
    const TuiArgs& args = std::get<TuiArgs>(parsed);

    auto config = Config::load(args.config);
    if (!config) {
        std::fputs(fmt::format("Error loading config: {}\n", config.error().display()).c_str(), stderr);
        return 1;
    }
    if (args.broker) config->broker.broker_type = parse_broker_type(*args.broker).value_or(config->broker.broker_type);
    if (!::isatty(STDIN_FILENO) || !::isatty(STDOUT_FILENO)) {
        std::fputs("quorvane-tui needs a terminal (standard input and output)\n", stderr);
        return 1;
    }
    const char* no_color = std::getenv("NO_COLOR");
    const ThemeChoice theme = choose_theme(config->theme, no_color != nullptr && *no_color != '\0');
    HotkeyTable hotkeys = load_hotkeys(config->hotkeys, config->tui.keys);

    // The screen's own connection has a client id of its own, so it never
    // takes the one the agent and the commands need.
    Config direct = *config;
    direct.broker.client_id = screen_client_id(*config);
    if (*direct.broker.client_id == config->broker.client_id.value_or(kDefaultClientId)) {
        std::fputs(fmt::format("[tui] client_id {} is the [broker] client_id the agent and the commands use; "
                               "choose another\n",
                               *direct.broker.client_id)
                       .c_str(),
                   stderr);
        return 1;
    }

    // With an agent serving this configuration the screen shares its
    // connection and follows it (agent::Route); else it connects.
    const bool through_agent = !args.no_agent && agent::allowed_by_environment();
    std::optional<BrokerSession> first;
    agent::Via via = agent::Via::Direct;
    pid_t agent_pid = 0;
    if (through_agent) {
        if (auto attached = agent::attach(*config)) {
            std::fputs(fmt::format("Attached to the agent (pid {}) on {}\n", attached->pid,
                                   attached->socket.string())
                           .c_str(),
                       stderr);
            via = agent::Via::Agent;
            agent_pid = attached->pid;
            first.emplace(std::move(attached->session));
        } else if (attached.error().why == agent::AttachFailure::Why::StreamDown) {
            // Never a connection beside the agent's: the screen opens and waits for it.
            std::fputs(fmt::format("Waiting for the agent: {}\n", attached.error().message).c_str(), stderr);
            via = agent::Via::AgentDown;
        } else if (attached.error().why == agent::AttachFailure::Why::Unusable) {
            std::fputs(fmt::format("Not using the agent: {}\n", attached.error().message).c_str(), stderr);
        }
    }
    if (via == agent::Via::Direct) {
        std::fputs(fmt::format("Connecting to {} ({})...\n", config->broker.base_url,
                               debug_text(config->broker.broker_type))
                       .c_str(),
                   stderr);
        // The first connect happens before the screen opens, so a wrong address
        // or login is reported plainly; the live session reconnects after that.
        auto connected = quorvane::connect(direct, ConnectOptions{.same_client_id = true});
        if (!connected) {
            std::fputs(fmt::format("Connection failed: {}\n", connected.error().display()).c_str(), stderr);
            return 1;
        }
        first.emplace(std::move(*connected));
    }
    SessionSettings settings;
    settings.limits = config->trading;
    settings.own_client_id = *direct.broker.client_id;
    live::Connector connector = live::connector_for(direct);
    if (through_agent) {
        auto route = std::make_shared<agent::Route>(*config, std::move(connector), via, agent_pid);
        // Made on the screen's own connection: it stays there until follow_route moves it.
        if (via == agent::Via::Direct) route->keep_direct();
        connector = route->connector();
        settings.move_to_agent = [route] { route->move_to_agent(); };
        settings.live.retry_soon = [route] { return route->retry_soon(); };
        settings.route = [route] { return route->state(); };
    }
    auto controller = std::make_unique<SessionController>(std::move(connector), settings, std::move(first));
    SessionController& c = *controller;
    const std::int64_t now = wall_ms();
    if (!theme.notice.empty()) c.log(MessageKind::Error, theme.notice, now);
    for (const auto& p : hotkeys.problems) c.log(MessageKind::Error, p, now);

    std::optional<StderrRedirect> quiet;
    quiet.emplace(config->tui.debug_log);
    auto terminal = open_terminal(theme.theme);
    if (!terminal) {
        quiet.reset();
        std::fputs("Cannot start the full-screen terminal\n", stderr);
        return 1;
    }
    Keyboard keyboard(std::move(hotkeys), c);
    keyboard.set_confirm_live(config->tui.confirm_live);
    if (!keyboard.state().startup_problems.empty())
        keyboard.state().notice = fmt::format("{} hotkey(s) ignored: ? lists them",
                                              keyboard.state().startup_problems.size());
    for (const auto& symbol : args.symbols) keyboard.watch(symbol);
    const auto refresh = std::chrono::milliseconds(std::clamp<std::uint64_t>(config->tui.refresh_ms, 10, 60'000));
    const int status = run_screen(*terminal, keyboard, c, refresh);
    terminal.reset();  // restores the terminal before anything else is printed
    // Stops the session (its threads and the stream are joined) while its
    // diagnostics still go to the debug log; a connect attempt under way
    // ends on its own time-outs first.
    const bool waits = controller->connecting();
    quiet.reset();
    if (waits) std::fputs("Waiting for the connect attempt under way to end...\n", stderr);
    quiet.emplace(config->tui.debug_log);
    controller.reset();
    quiet.reset();
    return status;
}

}  // namespace quorvane::tui
