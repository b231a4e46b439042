/*
 * Runs jobs on a fixed set of threads so that no two jobs of one key overlap. submit() queues a
 * job under its key, and work() takes the key at the front, runs its oldest job with the mutex
 * released, and puts the key at the back if it has more. With A1, A2 and B1 queued, one thread
 * runs A1, B1, A2.
 */
#include "call_pool.h"

#include <utility>

namespace quorvane::agent {

CallPool::CallPool(std::size_t threads) {
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

CallPool::~CallPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        queued_.clear();
        runnable_.clear();
    }
    ready_.notify_all();
    for (auto& t : threads_) t.join();
}

void CallPool::submit(std::uint64_t key, Job job) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        auto& queue = queued_[key];
        queue.push_back(std::move(job));
        ++pending_;
        // A key already running or waiting its turn is taken up again when its job ends.
        if (queue.size() == 1 && !running_.contains(key)) runnable_.push_back(key);
    }
    ready_.notify_one();
}

std::size_t CallPool::pending() const {
    std::lock_guard lock(mutex_);
    return pending_;
}

void CallPool::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ready_.wait(lock, [&] { return stopping_ || !runnable_.empty(); });
        if (stopping_) return;
        const std::uint64_t key = runnable_.front();
        runnable_.pop_front();
        auto it = queued_.find(key);
        Job job = std::move(it->second.front());
        // The queue stays in the map even when now empty, so the lookup after the job finds it.
        it->second.pop_front();
        running_.insert(key);
        lock.unlock();
        job();
        job = nullptr;  // what it holds goes before the next job is taken
        lock.lock();
        running_.erase(key);
        --pending_;
        // Must come before the lookup: the destructor has cleared queued_.
        if (stopping_) continue;
        it = queued_.find(key);
        if (it->second.empty()) queued_.erase(it);
        else runnable_.push_back(key);
        ready_.notify_one();
    }
}

}  // namespace quorvane::agent
