#include "dxtrade/history_tap.h"

#include <algorithm>
#include <utility>

namespace quorvane::dxtrade {

void HistoryTap::stream_started() {
    std::lock_guard g(mutex_);
    streaming_ = true;
}

void HistoryTap::stream_ended() {
    std::lock_guard g(mutex_);
    streaming_ = false;
    changed_.notify_all();
}

bool HistoryTap::streaming() const {
    std::lock_guard g(mutex_);
    return streaming_;
}

void HistoryTap::arm() {
    std::lock_guard g(mutex_);
    armed_ = true;
    offered_.clear();
}

void HistoryTap::disarm() {
    std::lock_guard g(mutex_);
    armed_ = false;
    offered_.clear();
}

bool HistoryTap::offer(const std::vector<Order>& orders) {
    std::lock_guard g(mutex_);
    if (!armed_) return false;
    offered_.push_back(orders);
    changed_.notify_all();
    return true;
}

std::vector<std::vector<Order>> HistoryTap::wait(std::chrono::milliseconds quiet,
                                                 std::chrono::steady_clock::time_point deadline) {
    std::unique_lock g(mutex_);
    std::size_t seen = 0;
    for (;;) {
        const auto until = offered_.empty() ? deadline : std::min(deadline, std::chrono::steady_clock::now() + quiet);
        changed_.wait_until(g, until, [&] { return offered_.size() != seen || !streaming_; });
        if (!streaming_ || std::chrono::steady_clock::now() >= deadline) break;
        if (offered_.size() == seen) {
            if (!offered_.empty()) break;  // quiet for `quiet` after the last list
            continue;
        }
        seen = offered_.size();
    }
    return std::exchange(offered_, {});
}

}  // namespace quorvane::dxtrade
