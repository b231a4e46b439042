// Test helper: runs tools/fake-tws/fake_tws.py on a loopback port with a
// scenario, and reads back what it recorded. One process per instance,
// terminated by the destructor.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quorvane/config.h"

// POSIX leaves this declaration to the program. It stands outside the namespace so that it names
// the C library's variable, which posix_spawn passes on as the child's environment.
extern char** environ;

namespace quorvane::test_support {

// The constructor returns once the child has printed its port, so a test can connect at once.
// Copying is deleted because two owners would signal the same process and remove the same
// directory.
class FakeTwsProcess {
public:
    // `extra` goes on the command line, e.g. {"--market", "--seed", "7"}.
    explicit FakeTwsProcess(const nlohmann::json& scenario, const std::vector<std::string>& extra = {}) {
        namespace fs = std::filesystem;
        const fs::path root = fs::path(QUORVANE_SOURCE_DIR);
        char tmpl[] = "/tmp/fake-tws-XXXXXX";
        // mkdtemp writes the chosen name over the X characters, which is why the template is a
        // writable array. A directory per instance keeps the files of fakes that run side by side
        // apart.
        dir_ = mkdtemp(tmpl);
        scenario_path_ = dir_ + "/scenario.json";
        record_path_ = dir_ + "/record.jsonl";
        // The temporary stream closes at the end of this statement, so the scenario is completely
        // written before the child starts and reads it.
        std::ofstream(scenario_path_) << scenario.dump();
        const std::string script = (root / "tools/fake-tws/fake_tws.py").string();

        int out[2];
        if (pipe(out) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // The child's standard output becomes the write end of the pipe, where its first line is
        // awaited below.
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        // Port 0 lets the system choose, so several fakes can run at once; the port really used
        // comes back in the LISTENING line.
        std::vector<std::string> args = {"/usr/bin/python3", script, "--scenario", scenario_path_, "--port", "0",
                                         "--record", record_path_};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        // argv points into the strings of args, so args must be complete before this loop and stay
        // unchanged until the spawn. The null pointer after it ends the list.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("cannot start the fake TWS");
        posix_spawn_file_actions_destroy(&fa);
        // Without closing the parent's copy of the write end, a child that dies early would not
        // bring end of file, and the loop would wait out its ten seconds.
        close(out[1]);
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // One read may bring just part of the line, so pieces are joined until the newline. The
        // short poll lets the deadline be looked at again while nothing arrives.
        while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{out[0], POLLIN, 0};
            if (poll(&p, 1, 200) <= 0) continue;
            char buf[128];
            const ssize_t n = read(out[0], buf, sizeof buf);
            if (n <= 0) break;
            line.append(buf, static_cast<std::size_t>(n));
        }
        close(out[0]);
        if (line.rfind("LISTENING ", 0) != 0) throw std::runtime_error("fake TWS did not start: " + line);
        // The prefix "LISTENING " is 10 characters and " CONTROL " is 9, and stoi stops at the
        // first character that is no digit: "LISTENING 4001 CONTROL 4002" gives 4001 and 4002.
        port_ = std::stoi(line.substr(10));
        if (auto at = line.find(" CONTROL "); at != std::string::npos) control_port_ = std::stoi(line.substr(at + 9));
    }
    ~FakeTwsProcess() {
        kill(pid_, SIGTERM);
        int status = 0;
        // Waiting reaps the child and makes sure it has ended, with its port closed, before its
        // directory is removed. ConnectFailuresGiveHints relies on this to get a port where
        // nothing listens.
        waitpid(pid_, &status, 0);
        std::filesystem::remove_all(dir_);
    }
    FakeTwsProcess(const FakeTwsProcess&) = delete;
    FakeTwsProcess& operator=(const FakeTwsProcess&) = delete;

    int port() const { return port_; }

    // tools/fake-tws/scenarios/{name}.json.
    static nlohmann::json scenario(const std::string& name) {
        const auto root = std::filesystem::path(QUORVANE_SOURCE_DIR);
        return nlohmann::json::parse(std::ifstream(root / "tools/fake-tws/scenarios" / (name + ".json")));
    }
    // An IBKR configuration that connects to this fake as `client_id`.
    quorvane::Config config(std::int32_t client_id) const {
        quorvane::Config c;
        c.broker.broker_type = quorvane::BrokerType::Ibkr;
        c.broker.gateway_address = "127.0.0.1:" + std::to_string(port_);
        c.broker.client_id = client_id;
        return c;
    }

    // Market mode: sends one control request ({"op": ...}) and returns the
    // answer; waits at most 5 s.
    nlohmann::json control(const nlohmann::json& request) const {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) throw std::runtime_error("socket");
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(control_port_));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval tv{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            close(fd);
            throw std::runtime_error("cannot reach the fake TWS control port");
        }
        const std::string line = request.dump() + "\n";
        if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            close(fd);
            throw std::runtime_error("control write failed");
        }
        std::string answer;
        // Byte by byte, the read stops exactly at the newline that ends an answer. If the time
        // limit or a close leaves the text empty or cut short, the parse below throws.
        char c;
        while (read(fd, &c, 1) == 1 && c != '\n') answer.push_back(c);
        close(fd);
        return nlohmann::json::parse(answer);
    }

    // Every recorded client message, in order.
    std::vector<nlohmann::json> records() const {
        std::vector<nlohmann::json> out;
        // The file is opened and read from its start on each call, so the result is a snapshot;
        // wait_records calls this again to see later messages.
        std::ifstream in(record_path_);
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) out.push_back(nlohmann::json::parse(line));
        return out;
    }
    // The recorded messages of one type ("reqAccountSummary", "cancelPositions", ...).
    std::vector<nlohmann::json> records(const std::string& type) const {
        std::vector<nlohmann::json> out;
        for (auto& r : records())
            if (r["type"] == type) out.push_back(r);
        return out;
    }

    // Waits (up to 5 s) until at least `count` messages of `type` were recorded:
    // the fake records a message only after reading it, so a test that just
    // sent one must give it a moment.
    std::vector<nlohmann::json> wait_records(const std::string& type, std::size_t count) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        auto found = records(type);
        while (found.size() < count && std::chrono::steady_clock::now() < deadline) {
            usleep(20000);
            found = records(type);
        }
        // After the deadline this returns what there is, possibly fewer than count, without
        // failing. Callers check the size or index with at().
        return found;
    }

private:
    pid_t pid_ = -1;
    int port_ = 0;
    // Stays 0 when the start line names no control port; control() needs a fake that printed one.
    int control_port_ = 0;
    std::string dir_, scenario_path_, record_path_;
};

}  // namespace quorvane::test_support
