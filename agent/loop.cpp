#include "loop.h"

#include <poll.h>

#include <array>

namespace quorvane::agent {

bool readable(int fd) {
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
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
    ++rounds_;
    if (service_.stop_requested() || readable(stop_fd)) return true;
    // Without a wake descriptor the session can only be polled on a timer.
    const int wake = session_.wake_fd();
    const auto wait = wake >= 0 ? longest : std::min(longest, std::chrono::milliseconds(50));
    const std::array<int, 2> fds{wake, stop_fd};
    server_.serve(wait, dispatch_, fds);
    return service_.stop_requested() || readable(stop_fd);
}

void Loop::run(int stop_fd) {
    while (!round(kLongestWait, stop_fd)) {
    }
}

}  // namespace quorvane::agent
