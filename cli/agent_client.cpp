/*
 * Lets a command talk to a local agent process over its socket, and start, stop or show that
 * process. Requests go out through ask as JSON and come back as parsed objects, from which the
 * other functions read their fields. state_from_agent gives up with an empty result when a step
 * fails, so its caller can connect to the broker itself, whereas the agent subcommands turn a
 * failure into a message and an exit status. Start launches the process, keeps its output on a
 * pipe and polls the socket until the agent reports a connected stream; stop sends a request, then
 * watches the process until it is gone.
 */
#include "agent_client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "exit_status.h"
#include "json_output.h"
#include "quorvane/agent.h"
#include "quorvane/agent_broker.h"
#include "quorvane/agent_protocol.h"
#include "quorvane/format.h"
#include "quorvane/state_codec.h"

namespace quorvane::cli {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Limits for opening the socket, for one request, for a new agent to reach a connected stream, and
// for an agent to exit once told to. kStopWait is a base: stop adds the time the agent says its
// running broker requests may still take.
constexpr milliseconds kConnectWait{1'000};
constexpr milliseconds kCallWait{5'000};
constexpr milliseconds kStartWait{60'000};
constexpr milliseconds kStopWait{10'000};

// One request and its parsed answer object.
Result<Json> ask(agent::Client& client, const Json& request) {
    auto text = client.call(agent::to_line(request), kCallWait);
    if (!text) return fail(text.error());
    // Exceptions are off, so malformed text gives a discarded value, and the object test turns
    // that away together with arrays, numbers and null. Callers rely on this: they read the result
    // with value(), which throws on anything but an object.
    Json answer = Json::parse(*text, nullptr, false);
    if (!answer.is_object()) return fail(Error::json("the agent's answer is not a JSON object"));
    return answer;
}

std::string answer_error(const Json& answer) {
    const auto it = answer.find("error");
    return it != answer.end() && it->is_string() ? it->get<std::string>() : std::string("no reason given");
}

}  // namespace

// Works through connect, identity, request and decoding in that order, and a step that fails ends
// in an empty result. Nothing partial is handed back: one unreadable bracket discards a state that
// was itself decoded, so the caller does not show a list with silent gaps.
std::optional<AgentState> state_from_agent(const Config& config, const Output& out) {
    const fs::path socket = agent::socket_path();
    auto client = agent::Client::connect(socket, kConnectWait);
    if (!client) {
        // Refused means nothing is listening, the ordinary case when no agent is used, so it
        // passes without a line; another cause is shown as progress.
        if (client.error().cause() != Error::Cause::Refused)
            out.progress(fmt::format("Not using the agent: {}\n", client.error().message()));
        return std::nullopt;
    }
    auto identity = agent::identity_for(*client, config, kCallWait);
    if (!identity) {
        // A login that cannot be read is the direct connect's to report.
        if (identity.error().kind() != Error::Kind::Config)
            out.progress(fmt::format("Not using the agent: {}\n", identity.error().message()));
        return std::nullopt;
    }
    // The identity goes with the request so that the agent can tell whether it serves this
    // configuration; if it does not, it answers with the code tested below.
    auto answer = ask(*client, Json{{"op", "state"}, {"identity", agent::identity_to_json(*identity)}});
    if (!answer) {
        out.progress(fmt::format("Not using the agent: {}\n", answer.error().message()));
        return std::nullopt;
    }
    if (answer->value("ok", false) != true) {
        // Another configuration's agent is not this command's business.
        if (answer->value("code", "") != "other-configuration")
            out.progress(fmt::format("Not using the agent: {}\n", answer_error(*answer)));
        return std::nullopt;
    }
    const auto found = answer->find("state");  // read in place: a state can be large
    // A missing state becomes an error of the same Result type, so absence and a failed decode
    // share the one message below.
    auto state = found == answer->end() ? Result<AppState>(fail(Error::json("the answer has no state")))
                                        : state_from_json(*found);
    if (!state) {
        out.progress(fmt::format("Not using the agent: its state is unreadable ({})\n", state.error().message()));
        return std::nullopt;
    }
    // The values follow the field order of AgentState: the last three stand for down_for_ms,
    // down_detail and brackets, and a field added in the middle of the struct would shift them.
    // Capabilities missing from the answer are decoded from an empty object.
    AgentState result{std::move(*state), agent::capabilities_from_json(answer->value("capabilities", Json::object())),
                      std::nullopt, {}, {}};
    if (const auto held = answer->find("brackets"); held != answer->end() && held->is_array()) {
        for (const auto& b : *held) {
            auto listing = trading::listing_from_json(b);
            if (!listing) {
                out.progress("Not using the agent: its list of held brackets is unreadable\n");
                return std::nullopt;
            }
            result.brackets.push_back(std::move(*listing));
        }
    }
    const Json link = answer->value("link", Json::object());
    // The presence of this integer marks the stream as down, not its size: 0 counts as down too,
    // and an empty down_for_ms means no outage was reported.
    if (const auto it = link.find("downForMs"); it != link.end() && it->is_number_integer()) {
        result.down_for_ms = it->get<std::int64_t>();
        result.down_detail = link.value("detail", "");
    }
    out.progress(fmt::format("Answered by the agent (pid {}) on {}\n", client->peer_pid(), socket.string()));
    return result;
}

std::string stale_warning(const AgentState& state) {
    // 2500 ms becomes 2.5 and prints as "2.5 s old". The fallback to 0 keeps the function defined
    // for a state without an outage.
    const double seconds = static_cast<double>(state.down_for_ms.value_or(0)) / 1000.0;
    return fmt::format("Warning: the agent's broker stream is down ({}); this state is {:.1f} s old\n",
                       state.down_detail.empty() ? "no detail" : state.down_detail, seconds);
}

namespace {

// quorvane-agent beside this program (installed), in the build tree's
// agent/ folder, else on PATH.
std::string agent_program() {
    std::error_code ec;
    // The link gives this program's real location, whatever name started it. For
    // /opt/q/bin/quorvane-cli the tries are /opt/q/bin/quorvane-agent, then
    // /opt/q/agent/quorvane-agent. Failing both, the bare name is returned, which execvp in
    // spawn_agent looks up on PATH.
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        for (const fs::path& candidate :
             {self.parent_path() / "quorvane-agent", self.parent_path().parent_path() / "agent" / "quorvane-agent"}) {
            if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
        }
    }
    return "quorvane-agent";
}

struct Spawned {
    pid_t pid = -1;
    int output = -1;  // the agent's stderr and stdout until it answers
};

// Success means that the fork worked, not that the agent runs: a failed exec shows up later as an
// exit with status 127 and a line in the pipe, which start picks up through waitpid and last_line.
// The caller owns the returned descriptor; start closes it on each way out after the launch.
Result<Spawned> spawn_agent(const std::optional<std::string>& config_path,
                            const std::optional<std::string>& broker_override) {
    int pipe_fds[2];
    // Close-on-exec keeps both original descriptors out of the agent. The copies that dup2 makes
    // on stdout and stderr do not carry the flag, so they survive the exec.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail(Error::io(fmt::format("pipe: {}", std::strerror(errno))));
    std::vector<std::string> args{agent_program()};
    if (config_path) {
        std::error_code ec;
        // Resolved against this command's current directory, so the path does not depend on where
        // the agent works: conf/a.toml given in /home/u becomes /home/u/conf/a.toml. If that
        // fails, the text is passed on as given.
        const fs::path absolute = fs::absolute(*config_path, ec);
        args.insert(args.end(), {"--config", ec ? *config_path : absolute.string()});
    }
    if (broker_override) args.insert(args.end(), {"--broker", *broker_override});
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not change from here until the exec.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return fail(Error::io(fmt::format("fork: {}", std::strerror(errno))));
    if (pid == 0) {
        // The agent outlives this command: its own session, no terminal.
        ::setsid();
        const int null = ::open("/dev/null", O_RDONLY);
        if (null >= 0) ::dup2(null, STDIN_FILENO);
        ::dup2(pipe_fds[1], STDOUT_FILENO);
        ::dup2(pipe_fds[1], STDERR_FILENO);
        ::execvp(argv[0], argv.data());
        // Reached when execvp failed, as it does not return otherwise. Standard error is the pipe
        // by now, so start can show this line as the reason; _exit then ends the child without
        // flushing stdio buffers copied from the parent.
        const std::string why = fmt::format("cannot run {}: {}\n", argv[0], std::strerror(errno));
        [[maybe_unused]] auto n = ::write(STDERR_FILENO, why.data(), why.size());
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    ::fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
    // The parent has closed its copy of the write end, so a read can meet end of file once the
    // agent's side closes. The read end is non-blocking because drain reads until nothing is left.
    return Spawned{pid, pipe_fds[0]};
}

// Stops when the pipe is empty, at its end or failing, which all show as a count of 0 or less; on
// a blocking descriptor it would hang. Beyond about 64 KiB the text is still read but dropped, so
// a talkative agent does not block on a full pipe while start polls. The earliest output is what
// is kept.
void drain(int fd, std::string& into) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return;
        if (into.size() < 64 * 1024) into.append(buffer, static_cast<std::size_t>(n));
    }
}

// Trailing newlines go first, or the last line of text that ends in one would be empty. Text of
// newlines alone gives an empty string, which start replaces with its own words.
std::string last_line(const std::string& text) {
    std::string t = text;
    while (!t.empty() && t.back() == '\n') t.pop_back();
    const auto at = t.rfind('\n');
    return at == std::string::npos ? t : t.substr(at + 1);
}

// The agent's hello, or why there is none: no agent (Cause::Refused), or
// the check of the socket or of the agent's answer failed.
Result<Json> hello_of(const fs::path& socket) {
    auto client = agent::Client::connect(socket, kConnectWait);
    if (!client) return fail(client.error());
    auto answer = ask(*client, Json{{"op", "hello"}});
    if (!answer) return fail(answer.error());
    if (answer->value("ok", false) != true || !answer->contains("agent") || !(*answer)["agent"].is_object())
        return fail(Error::io(fmt::format("the agent did not say hello: {}", answer_error(*answer))));
    return (*answer)["agent"];
}

// "No agent is running on SOCKET" when nothing listens there, else what
// kept the command from the agent (a socket or directory another user holds
// or may write, an agent that does not answer).
std::string no_agent_text(const fs::path& socket, const Error& why) {
    if (why.cause() == Error::Cause::Refused) return fmt::format("No agent is running on {}\n", socket.string());
    return fmt::format("No usable agent on {}: {}\n", socket.string(), why.message());
}

// What the agent said of the brackets it holds: each one's listing, the
// file and, when it holds none because it cannot, why.
struct HeldSummary {
    std::vector<trading::BracketListing> brackets;
    std::string file;
    std::string problem;
    std::size_t active() const {
        return static_cast<std::size_t>(
            std::count_if(brackets.begin(), brackets.end(), [](const auto& b) { return b.state == "active"; }));
    }
};

// Takes the object that has the brackets member: the whole answer in stop, the agent part of the
// hello in status. An empty result means the agent said nothing about brackets, which differs from
// holding none. Listings that cannot be decoded are left out here, whereas state_from_agent
// rejects the whole answer for one.
std::optional<HeldSummary> held_summary(const Json& owner) {
    const auto it = owner.find("brackets");
    if (it == owner.end() || !it->is_object()) return std::nullopt;
    HeldSummary s;
    s.file = it->value("file", "");
    if (const auto p = it->find("problem"); p != it->end() && p->is_string()) s.problem = p->get<std::string>();
    if (const auto list = it->find("brackets"); list != it->end() && list->is_array())
        for (const auto& b : *list)
            if (auto l = trading::listing_from_json(b)) s.brackets.push_back(std::move(*l));
    return s;
}

// agent stop's word on what happens to the brackets while no agent runs.
std::string held_while_stopped(const HeldSummary& held) {
    const std::size_t n = held.active();
    if (n == 0) return "";
    return fmt::format(
        "It holds {} bracket{}, kept in {}: they go on at its next start. Until then nothing watches them: an exit "
        "is not placed when an entry fills, and an exit is not cancelled when the other one fills. At its next "
        "start it catches up from the broker's order records and places what is due, once.\n",
        n, n == 1 ? "" : "s", held.file);
}

// Empty when the agent names no link or state, so it cannot equal the "Connected" that start waits
// for.
std::string link_state(const Json& agent) { return agent.value("link", Json::object()).value("state", ""); }

// What an agent's hello says it serves: "dxtrade https://... account D1001".
std::string serving_text(const Json& agent) {
    const Json account = agent.value("account", Json());
    return fmt::format("{} {} account {}", agent.value("broker", ""), agent.value("server", ""),
                       account.is_string() ? account.get<std::string>() : std::string("(the login's)"));
}

// Whether the agent of `hello` serves the configuration at `config_path`
// (with the --broker override); none when it cannot be loaded.
std::optional<bool> serves(const Json& hello, const std::optional<std::string>& config_path,
                           const std::optional<std::string>& broker_override) {
    // There are three outcomes: true or false when the two sides can be compared, empty when the
    // configuration or its login cannot be read. A hello without a readable identity counts as
    // false.
    auto config = Config::load(config_path);
    if (!config) return std::nullopt;
    if (broker_override) {
        if (const auto type = parse_broker_type(*broker_override)) config->broker.broker_type = *type;
    }
    // A login that cannot be read leaves it unknown.
    const auto served = agent::identity_from_json(hello);
    if (!served) return false;
    const auto asked = agent::identity_under(*served, *config);
    if (!asked) return std::nullopt;
    return agent::serves(*served, *asked);
}

int start(const std::optional<std::string>& config_path, const std::optional<std::string>& broker_override,
          const Output& out) {
    const fs::path socket = agent::socket_path();
    if (const auto running = hello_of(socket)) {
        const auto ours = serves(*running, config_path, broker_override);
        const std::int64_t pid = running->value("pid", 0);
        // What was asked for is there already: an agent serving this configuration.
        if (ours && *ours) {
            out.progress(fmt::format("An agent is already running (pid {}) on {} and serves this configuration\n", pid,
                                     socket.string()));
            json::Value doc = json::document("agent start");
            doc["pid"] = pid;
            doc["socket"] = socket.string();
            doc["alreadyRunning"] = true;
            out.document(doc);
            return kExitDone;
        }
        // When the comparison could not be made, the message stops at the pid and socket and makes
        // no claim about what that agent serves.
        const std::string which =
            !ours ? std::string()
                  : fmt::format(" for another configuration ({}); stop it first with 'quorvane-cli agent stop'",
                                serving_text(*running));
        return out.fail(ErrorKind::Connection,
                        fmt::format("An agent is already running (pid {}) on {}{}\n", pid, socket.string(), which));
    }
    auto spawned = spawn_agent(config_path, broker_override);
    if (!spawned) return out.fail(ErrorKind::Connection, fmt::format("Cannot start the agent: {}\n", spawned.error().message()));
    std::string said;
    const auto deadline = std::chrono::steady_clock::now() + kStartWait;
    // Each round waits up to 200 ms for output, empties the pipe, looks for an early exit, then
    // asks for a hello. The deadline is checked between rounds and a hello has limits of its own,
    // so the real wait can run somewhat past 60 s.
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{spawned->output, POLLIN, 0};
        ::poll(&p, 1, 200);
        drain(spawned->output, said);
        int status = 0;
        // With WNOHANG the call returns 0 while the child lives, so equality means it has exited
        // and is now reaped.
        if (::waitpid(spawned->pid, &status, WNOHANG) == spawned->pid) {
            ::close(spawned->output);
            return out.fail(ErrorKind::Connection,
                            fmt::format("The agent did not start: {}\n", last_line(said).empty() ? "it exited" : last_line(said)));
        }
        // A hello alone is not enough, as an agent may answer before its stream is connected. A
        // failed hello becomes a null value here and simply leads to another round.
        const Json agent = hello_of(socket).value_or(Json());
        if (agent.is_object() && link_state(agent) == "Connected") {
            ::close(spawned->output);  // from now on the agent's lines go nowhere (systemd keeps a journal)
            if (out.json()) {
                json::Value doc = json::document("agent start");
                doc["pid"] = agent.value("pid", 0);
                doc["socket"] = socket.string();
                doc["alreadyRunning"] = false;
                out.document(doc);
            } else {
                out.result(fmt::format("Agent started (pid {}) on {}\n", agent.value("pid", 0), socket.string()));
            }
            return kExitDone;
        }
    }
    ::kill(spawned->pid, SIGTERM);
    ::close(spawned->output);
    return out.fail(ErrorKind::Timeout,
                    fmt::format("The agent did not answer within {} s; stopped it\n", kStartWait.count() / 1000));
}

// Whether the process runs: a zombie (exited, not yet reaped by its parent,
// such as a shell that started it) has stopped.
bool running(pid_t pid) {
    if (::kill(pid, 0) != 0) return false;
    std::FILE* f = std::fopen(fmt::format("/proc/{}/stat", pid).c_str(), "r");
    if (!f) return true;
    char buffer[512] = {};
    const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, f);
    std::fclose(f);
    const std::string_view stat(buffer, n);
    // The state letter follows the command name, which stands in parentheses and may itself
    // contain spaces or ')', hence the search from the end. In "1234 (sh) Z 1" the last ')' is at
    // index 8 and the letter at 10. Text too short to tell counts as running.
    const auto close = stat.rfind(')');
    return close == std::string_view::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

int stop(const Output& out) {
    const fs::path socket = agent::socket_path();
    auto client = agent::Client::connect(socket, kConnectWait);
    if (!client) return out.fail(ErrorKind::Connection, no_agent_text(socket, client.error()));
    const pid_t pid = client->peer_pid();
    auto answer = ask(*client, Json{{"op", "stop"}});
    if (!answer || answer->value("ok", false) != true)
        return out.fail(ErrorKind::Connection, fmt::format("The agent did not take the stop: {}\n",
                                                           answer ? answer_error(*answer) : answer.error().message()));
    // A stopping agent first answers the broker requests under way, until
    // their callers stop waiting; it says how long that may take.
    const auto calls = milliseconds(std::max<std::int64_t>(0, answer->value("waitMs", std::int64_t{0})));
    // A missing or negative waitMs has become 0 and prints nothing. Otherwise the limit is rounded
    // up to whole seconds, so 2500 ms shows as 3.
    if (calls.count() > 0)
        out.progress(fmt::format("Waiting for the broker requests under way (at most {} s)\n",
                                 fmtx::display_f64(std::ceil(static_cast<double>(calls.count()) / 1000))));
    // Stopped once the process is gone (it removes its socket on the way).
    const auto wait = kStopWait + calls;
    // With a waitMs of 2500 the limit is 12.5 s, which the timeout message rounds up to 13. The
    // check after the loop decides, so an exit during the final sleep still counts as stopped.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (running(pid) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(milliseconds(50));
    if (running(pid))
        return out.fail(ErrorKind::Timeout, fmt::format("The agent (pid {}) has not stopped within {} s\n", pid,
                                                        std::chrono::ceil<std::chrono::seconds>(wait).count()));
    // Read from the answer that was given before the process ended, since there is no agent left
    // to ask by now.
    const auto held = held_summary(*answer);
    if (out.json()) {
        json::Value doc = json::document("agent stop");
        doc["pid"] = pid;
        doc["heldBrackets"] = held ? json::Value(held->active()) : json::Value(nullptr);
        doc["bracketsFile"] = held && !held->file.empty() ? json::Value(held->file) : json::Value(nullptr);
        out.document(doc);
    } else {
        out.result(fmt::format("Agent stopped (pid {})\n", pid) + (held ? held_while_stopped(*held) : ""));
    }
    return kExitDone;
}

int status(const std::optional<std::string>& config_path, const std::optional<std::string>& broker_override,
           const Output& out) {
    const fs::path socket = agent::socket_path();
    const auto hello = hello_of(socket);
    if (!hello) return out.fail(ErrorKind::Connection, no_agent_text(socket, hello.error()));
    const Json& agent = *hello;
    const std::optional<bool> ours = serves(agent, config_path, broker_override);
    const Json link = agent.value("link", Json::object());
    if (out.json()) {
        json::Value doc = json::document("agent status");
        doc["pid"] = agent.value("pid", 0);
        doc["socket"] = socket.string();
        doc["broker"] = agent.value("broker", "");
        doc["server"] = agent.value("server", "");
        doc["account"] = agent.value("account", Json());
        doc["since"] = agent.value("since", "");
        doc["stream"] = link.value("state", "");
        // Null when the comparison could not be made; the plain text leaves its line out in that
        // case.
        doc["servesThisConfiguration"] = ours ? json::Value(*ours) : json::Value(nullptr);
        doc["heldBrackets"] = nullptr;
        // Without a report on brackets the field stays null. Here count covers all listings and
        // active a part of them, so 3 and 2 mean that one is in another state.
        if (const auto held = held_summary(agent)) {
            json::Value h;
            h["count"] = held->brackets.size();
            h["active"] = held->active();
            h["file"] = held->file.empty() ? json::Value(nullptr) : json::Value(held->file);
            h["problem"] = held->problem.empty() ? json::Value(nullptr) : json::Value(held->problem);
            h["brackets"] = json::Value::array();
            for (const auto& b : held->brackets) h["brackets"].push_back(trading::listing_to_json(b));
            doc["heldBrackets"] = std::move(h);
        }
        out.document(doc);
        return kExitDone;
    }
    std::string text = fmt::format("Agent pid {} on {}\n", agent.value("pid", 0), socket.string());
    text += fmt::format("Serving: {}\n", serving_text(agent));
    text += fmt::format("Since: {}\n", agent.value("since", ""));
    text += fmt::format("Stream: {}{}\n", link.value("state", ""),
                        link.contains("detail") ? fmt::format(" ({})", link.value("detail", "")) : std::string());
    if (ours) text += fmt::format("Serves this configuration: {}\n", *ours ? "yes" : "no");
    if (const auto held = held_summary(agent)) {
        if (!held->problem.empty()) {
            text += fmt::format("Held brackets: none; it cannot hold any ({})\n", held->problem);
        } else {
            // Stopped brackets are part of the first number too: three held with one stopped print
            // as "3, 1 stopped".
            const std::size_t stopped = static_cast<std::size_t>(std::count_if(
                held->brackets.begin(), held->brackets.end(), [](const auto& b) { return b.state == "stopped"; }));
            text += fmt::format("Held brackets: {}{}\n", held->brackets.size(),
                                stopped ? fmt::format(", {} stopped", stopped) : std::string());
            for (const auto& b : held->brackets)
                text += fmt::format("  Bracket {} ({} {}, entry order {}): {}\n", b.id, b.account, b.symbol,
                                    b.entry_order_id,
                                    b.state == "stopped" ? "STOPPED: " + b.stop_reason : b.state);
        }
    }
    out.result(text);
    return kExitDone;
}

}  // namespace

// Stop acts on whichever agent answers at the socket, so it takes no configuration; start and
// status need one to compare with what is served. The last return is for a value outside the enum.
int run_agent_command(AgentAction action, const std::optional<std::string>& config_path,
                      const std::optional<std::string>& broker_override, const Output& out) {
    switch (action) {
    case AgentAction::Start: return start(config_path, broker_override, out);
    case AgentAction::Stop: return stop(out);
    case AgentAction::Status: return status(config_path, broker_override, out);
    }
    return kExitUsage;
}

}  // namespace quorvane::cli
