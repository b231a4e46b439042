/*
 * Latches a single stop request under a mutex, then wakes timed waiters through a condition
 * variable and leaves an eventfd readable.
 */
#include "quorvane/stop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace quorvane {

StopSignal::StopSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

StopSignal::~StopSignal() {
    if (fd_ >= 0) ::close(fd_);
}

void StopSignal::request(std::string_view reason) {
    {
        std::lock_guard g(mutex_);
        // The first reason wins; later calls change and signal nothing.
        if (requested_) return;
        requested_ = true;
        reason_ = reason;
    }
    changed_.notify_all();
    // Without an eventfd, waiters are still woken above.
    if (fd_ >= 0) {
        const std::uint64_t one = 1;
        (void)!::write(fd_, &one, sizeof one);  // stays readable: nobody reads it back
    }
}

bool StopSignal::requested() const {
    std::lock_guard g(mutex_);
    return requested_;
}

std::string StopSignal::reason() const {
    std::lock_guard g(mutex_);
    return reason_;
}

bool StopSignal::wait_for(std::chrono::steady_clock::duration timeout) const {
    std::unique_lock g(mutex_);
    // The predicate makes an earlier request return true at once.
    return changed_.wait_for(g, timeout, [&] { return requested_; });
}

}  // namespace quorvane
