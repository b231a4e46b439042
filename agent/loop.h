// The agent's serving thread: the one thread that owns the live session, the
// service and the socket. Each round takes in what the session has, lets the
// service act on it, then sleeps in one poll(2) on the clients, the session's
// wake descriptor and the stop descriptor. An answer or a pushed event goes
// out the moment it exists; an idle agent sleeps until something happens.
// Not thread-safe: every member runs on the serving thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "quorvane/agent.h"
#include "quorvane/live.h"
#include "service.h"

namespace quorvane::agent {

class Loop {
public:
    // `say`: where the session's problems go (a line each, no newline).
    Loop(Server& server, live::LiveSession& session, Service& service,
         std::function<void(const std::string&)> say = {});

    // One round: take_in(), then wait(). Returns whether the agent is to
    // stop: `stop_fd` (-1: none) is readable or a client asked for it.
    bool round(std::chrono::milliseconds longest, int stop_fd = -1);
    // What the session has: its updates, then the service's look at them.
    void take_in();
    // Serves the clients, sleeping at most `longest` unless a client, the
    // session's wake descriptor or `stop_fd` wakes it first.
    bool wait(std::chrono::milliseconds longest, int stop_fd = -1);
    // Rounds until one says stop.
    void run(int stop_fd);
    // Stops serving, in this order: the streams end and the queued calls are
    // given up (their callers told nothing was sent), no new connection is
    // taken (those already queued are read and answered, never reset
    // unread), requests under way get their answers (for up to kLinger), and
    // the calls at the broker theirs until their callers stop waiting (their
    // deadlines plus Service::kStopGrace; those whose callers stopped waiting
    // until they end, see Service::last_deadline), and the late answers that
    // came in are written to their audit trails (for up to kLateWriteWait).
    // `stop_fd` turning readable again (a second signal) cuts the waiting
    // short. Calls the broker never answers are left to the call threads: see
    // Service::idle().
    void stop(int stop_fd = -1);

    // How long a stopping agent still reads requests that had begun to arrive.
    static constexpr std::chrono::milliseconds kLinger{500};
    // How long it waits for late answers to be written down.
    static constexpr std::chrono::milliseconds kLateWriteWait{5'000};

    // Rounds so far (each is one wake-up of the thread).
    std::uint64_t rounds() const { return rounds_; }

    // The longest sleep of run(): nothing the agent waits for needs a tick,
    // so this only bounds how long a lost wake-up could go unnoticed.
    static constexpr std::chrono::milliseconds kLongestWait{std::chrono::minutes(1)};

private:
    void serve(std::chrono::milliseconds longest, int stop_fd);

    Server& server_;
    live::LiveSession& session_;
    Service& service_;
    std::function<void(const std::string&)> say_;
    Server::Dispatcher dispatch_;
    std::uint64_t rounds_ = 0;
};

// Whether `fd` is readable now (never waits); false for -1.
bool readable(int fd);

}  // namespace quorvane::agent
