// How often the screen draws: a budget of frames that refills one per
// `refresh` up to `burst` frames. News that arrives after a quiet moment (a
// quote, an order's answer and its fill just after a key) is drawn at once,
// and a stream that keeps the screen busy is held to one frame per refresh
// on average. A key's frame is drawn at once whatever the budget, and counts
// against it. Plain value; not thread-safe.
#pragma once

#include <algorithm>
#include <chrono>

namespace quorvane::tui {

class FramePacer {
public:
    using Clock = std::chrono::steady_clock;

    FramePacer(std::chrono::milliseconds refresh, int burst)
        : refresh_(refresh), slack_(refresh * std::max(0, burst - 1)) {}

    // When the next frame may be drawn (now or earlier: at once).
    Clock::time_point free_at() const { return due_ - slack_; }
    bool may_draw(Clock::time_point now) const { return now >= free_at(); }
    // A frame was drawn at `now`.
    void drew(Clock::time_point now) { due_ = std::max(due_, now) + refresh_; }

private:
    std::chrono::milliseconds refresh_;
    std::chrono::milliseconds slack_;  // the burst beyond one frame
    Clock::time_point due_{};          // when the budget is whole again
};

}  // namespace quorvane::tui
