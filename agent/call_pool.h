// The threads the agent runs its broker calls on, so that one hung request
// holds up only its own caller: jobs of one key (one front end) run one at a
// time in the order they were given, jobs of different keys side by side, at
// most `threads` at once. An idle pool's threads sleep on a condition
// variable (no tick). Thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace quorvane::agent {

class CallPool {
public:
    using Job = std::function<void()>;

    explicit CallPool(std::size_t threads);
    // Drops the jobs not yet started and joins the threads, waiting for the
    // jobs under way (each bounded by its broker call's own time limits).
    ~CallPool();
    CallPool(const CallPool&) = delete;
    CallPool& operator=(const CallPool&) = delete;

    void submit(std::uint64_t key, Job job);
    // Jobs running or queued now.
    std::size_t pending() const;

private:
    void work();

    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::map<std::uint64_t, std::deque<Job>> queued_;  // guarded by mutex_; by key, oldest first
    std::deque<std::uint64_t> runnable_;               // guarded by mutex_; keys with a job and none running
    std::set<std::uint64_t> running_;                  // guarded by mutex_
    std::size_t pending_ = 0;                          // guarded by mutex_
    bool stopping_ = false;                            // guarded by mutex_
    std::vector<std::thread> threads_;
};

}  // namespace quorvane::agent
