// A stop request shared by the owner of background threads and the threads
// themselves. Thread-safe; share it by shared_ptr.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>

namespace quorvane {

class StopSignal {
public:
    StopSignal();
    ~StopSignal();
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    // Requests the stop and wakes every waiter; the first reason is kept.
    void request(std::string_view reason = "stop_requested");
    bool requested() const;
    // The first request's reason; empty while none was made.
    std::string reason() const;
    // Waits up to `timeout`; true when the stop is (or becomes) requested.
    bool wait_for(std::chrono::steady_clock::duration timeout) const;
    // A descriptor that turns readable once the stop is requested, for
    // threads that wait in poll(); -1 when none could be made.
    int fd() const { return fd_; }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool requested_ = false;  // guarded by mutex_
    std::string reason_;      // guarded by mutex_
    int fd_ = -1;             // an eventfd, written once on request
};

}  // namespace quorvane
