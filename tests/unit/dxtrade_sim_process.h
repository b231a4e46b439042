// Runs tools/dxtrade-sim/sim.py as a child process for one test and reads
// its request record. Start-up and every read are bounded; the child is
// terminated (then killed) when the object goes away.
#pragma once

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvane::test_support {

// Starts the simulator script and talks to it over two channels: its standard output, read only
// during start-up, and HTTP for everything after. Both public start variants build arguments for
// start_with, which forks, reads the printed URL (and the CA line under TLS) and hands back an
// object that owns the child and the read end of the pipe. The HTTP helpers all go through
// get_json, which depends on the URL and CA path stored then. ScopedEnv stands apart and restores
// an environment variable at scope end.
class SimProcess {
public:
    // nullptr when the simulator did not print its URL within 30 seconds.
    static std::unique_ptr<SimProcess> start(const std::string& scenario, bool tls = false) {
        std::vector<std::string> args = {"--scenario", scenario};
        if (tls) args.push_back("--tls");
        // The flag goes along twice: as an argument for the script, and here so that start_with
        // expects a second output line.
        return start_with(args, tls);
    }

    // The market mode with a fixed seed (repeatable prices and fills).
    static std::unique_ptr<SimProcess> start_market(int seed, double rate = 5.0) {
        return start_with({"--market", "--seed", std::to_string(seed), "--rate", std::to_string(rate)}, false);
    }

    static std::unique_ptr<SimProcess> start_with(const std::vector<std::string>& extra, bool tls) {
        const auto script =
            std::filesystem::path(QUORVANE_SOURCE_DIR) / "tools/dxtrade-sim/sim.py";
        std::vector<std::string> args = {"python3", script.string(), "--port", "0"};
        args.insert(args.end(), extra.begin(), extra.end());
        // execv wants a null-terminated array of mutable pointers. They point into args, so args
        // must not change after this.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int fds[2];
        // Close-on-exec drops both pipe ends in the child at execv; the dup2 copy on standard
        // output does not inherit the flag and stays open.
        if (::pipe2(fds, O_CLOEXEC) != 0) return nullptr;
        const pid_t pid = ::fork();
        if (pid < 0) return nullptr;
        if (pid == 0) {
            ::dup2(fds[1], STDOUT_FILENO);
            ::execv("/usr/bin/python3", argv.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        // The object owns the child from here, so each later return of nullptr also stops and
        // reaps it. The parent has closed its write end, so a child that dies early shows up as
        // end of file.
        std::unique_ptr<SimProcess> sim(new SimProcess(pid, fds[0]));
        auto url = sim->read_line();
        if (!url) return nullptr;
        sim->url = *url;
        if (tls) {
            auto ca = sim->read_line();
            if (!ca || !ca->starts_with("ca_file=")) return nullptr;
            sim->ca_file = ca->substr(8);
        }
        return sim;
    }

    ~SimProcess() {
        ::kill(pid_, SIGTERM);
        // Polls for up to 100 x 50 ms, about 5 seconds, before the forced kill.
        for (int i = 0; i < 100; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                ::close(fd_);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        ::close(fd_);
    }
    // A copy would signal the same process and close the same descriptor twice.
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    // Everything the simulator received, read with a plain curl call that
    // trusts the simulator's CA.
    nlohmann::json record() const { return get_json("/__sim/record"); }
    nlohmann::json http_requests() const {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& e : record())
            if (e.value("kind", "") == "http") out.push_back(e);
        return out;
    }
    nlohmann::json state() const { return get_json("/__sim/state"); }
    // Push messages queued by scripted answers, per session, not drained.
    nlohmann::json pushes() const { return get_json("/__sim/pushes"); }
    // POSTs `body` to a test control (such as "/__sim/market/price"); its JSON answer, null on failure.
    nlohmann::json control(const std::string& path, const nlohmann::json& body = nlohmann::json::object()) const {
        return get_json(path, body.dump());
    }

    std::string url;
    std::string ca_file;

private:
    SimProcess(pid_t pid, int fd) : pid_(pid), fd_(fd) {}

    // One read may deliver several lines: what follows the newline stays in pending_ for the next
    // call. The deadline covers the whole line, not each read; timeout and end of file both give
    // nullopt.
    std::optional<std::string> read_line() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (pending_.find('\n') == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            // A negative timeout would make poll wait forever.
            if (left.count() <= 0) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char buf[4096];
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) return std::nullopt;
            pending_.append(buf, static_cast<std::size_t>(n));
        }
        const auto nl = pending_.find('\n');
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return line;
    }

    // A GET, or a POST of `post` when given.
    nlohmann::json get_json(const std::string& path, const std::optional<std::string>& post = std::nullopt) const {
        // The search starts past the scheme's slashes, so it finds the path's slash; with no path,
        // npos keeps the whole URL.
        const std::string origin = url.substr(0, url.find('/', url.find("//") + 2));
        CURL* h = curl_easy_init();
        std::string body;
        curl_easy_setopt(h, CURLOPT_URL, (origin + path).c_str());
        if (post) curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, post->c_str());
        curl_easy_setopt(h, CURLOPT_TIMEOUT, 10L);
        if (!ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());
        // The unary plus turns the lambda into a plain function pointer, which the variadic setopt
        // needs. Returning less than s * n would abort the transfer.
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char* d, std::size_t s, std::size_t n, void* u) {
            static_cast<std::string*>(u)->append(d, s * n);
            return s * n;
        });
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
        const CURLcode rc = curl_easy_perform(h);
        curl_easy_cleanup(h);
        if (rc != CURLE_OK) return nullptr;
        return nlohmann::json::parse(body, nullptr, false);
    }

    pid_t pid_;
    int fd_;
    std::string pending_;
};

// Sets (or clears) an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        // Copied into a string because setenv may invalidate the pointer from getenv.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    // An empty old_ means the variable was not set before, so it is removed, not set to an empty
    // string.
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    // Only the pointer is kept, so the name must outlive this object; a string literal does.
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace quorvane::test_support
