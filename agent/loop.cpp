/*
 * Runs the session, the service and the socket server in turn on one thread. run() repeats rounds
 * until a stop is asked for; stop() then goes on with the same cycle only while some answer or
 * write is still worth waiting for.
 */
#include "loop.h"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <optional>

namespace quorvane::agent {

bool readable(int fd) {
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    // The zero timeout makes this a check, not a wait. A descriptor that shows only an error or a
    // hang-up does not count.
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

Loop::Loop(Server& server, live::LiveSession& session, Service& service, std::function<void(const std::string&)> say)
    : server_(server), session_(session), service_(service), say_(std::move(say)),
      dispatch_([this](ConnectionId connection, std::string_view request) {
          return service_.dispatch(connection, request);
      }) {}

bool Loop::round(std::chrono::milliseconds longest, int stop_fd) {
    take_in();
    return wait(longest, stop_fd);
}

void Loop::take_in() {
    session_.poll();
    service_.observe();
    for (const auto& problem : session_.take_problems())
        if (say_) say_(problem);
}

bool Loop::wait(std::chrono::milliseconds longest, int stop_fd) {
    if (service_.stop_requested() || readable(stop_fd)) return true;
    serve(longest, stop_fd);
    return service_.stop_requested() || readable(stop_fd);
}

void Loop::serve(std::chrono::milliseconds longest, int stop_fd) {
    ++rounds_;
    // Without a wake descriptor the session can only be polled on a timer.
    const int wake = session_.wake_fd();
    const auto wait = wake >= 0 ? longest : std::min(longest, std::chrono::milliseconds(50));
    const std::array<int, 2> fds{wake, stop_fd};
    server_.serve(wait, dispatch_, fds);
}

void Loop::run(int stop_fd) {
    while (!round(kLongestWait, stop_fd)) {
    }
}

void Loop::stop(int stop_fd) {
    using Steady = std::chrono::steady_clock;
    service_.finish();
    server_.stop_accepting();
    // The signal that started the stop is taken, so only another one shows.
    if (stop_fd >= 0) {
        // Reading an eventfd takes its whole count and resets it to zero, so signals that came
        // before this point count as one.
        std::uint64_t count = 0;
        (void)!::read(stop_fd, &count, sizeof count);
    }
    const auto linger_until = Steady::now() + kLinger;
    std::optional<Steady::time_point> writes_until;
    for (;;) {
        take_in();
        const auto now = Steady::now();
        std::optional<Steady::time_point> until;
        // Keeps the latest time still ahead: waits ending in 200 ms and 3 s give 3 s. Times
        // already past are ignored, so until stays empty once all have run out, and the loop ends.
        const auto at_least = [&](Steady::time_point t) {
            if (now < t && (!until || t > *until)) until = t;
        };
        if (server_.awaiting_requests() > 0) at_least(linger_until);
        if (service_.calls_running() > 0) at_least(*service_.last_deadline() + Service::kStopGrace);
        // A late answer that came in is written before the process ends.
        if (service_.late_writes() == 0) writes_until.reset();
        else if (!writes_until) writes_until = now + kLateWriteWait;
        // The limit is set when late writes are first seen, and more of them do not extend it
        // unless the count reaches zero in between.
        if (writes_until) at_least(*writes_until);
        if (!until || readable(stop_fd)) break;
        // Rounded up, so that a remaining 0.4 ms sleeps 1 ms instead of spinning with a zero wait.
        serve(std::chrono::ceil<std::chrono::milliseconds>(*until - now), stop_fd);
    }
    serve(std::chrono::milliseconds(0), -1);  // what the last answers left unwritten
}

}  // namespace quorvane::agent
