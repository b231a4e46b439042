// Where the stream thread hands pushed order lists to a request that waits
// for them: the broker answers a history request only on the push channel,
// which the stream thread owns. Thread-safe: the stream thread offers, one
// request at a time waits (its caller serialises the requests).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

// error.h must precede types.h: its Error::Kind::Json would otherwise shadow
// quorvane::Json under -Wshadow.
#include "quorvane/error.h"
#include "quorvane/types.h"

namespace quorvane::dxtrade {

class HistoryTap {
public:
    // The stream thread says when it reads the channel: only then can pushed
    // lists arrive.
    void stream_started();
    void stream_ended();
    bool streaming() const;

    // Keeps every list offered from now until disarm.
    void arm();
    void disarm();
    // The stream thread, for every pushed order list; copied only while
    // armed, and then true: the list is taken as the request's answer.
    bool offer(const std::vector<Order>& orders);

    // Waits for the lists offered since arm: returns once the first came and
    // `quiet` then passed without another, at `deadline`, or when the stream
    // ends; the lists in arrival order (empty when none came).
    std::vector<std::vector<Order>> wait(std::chrono::milliseconds quiet,
                                         std::chrono::steady_clock::time_point deadline);

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool streaming_ = false;                    // guarded by mutex_
    bool armed_ = false;                        // guarded by mutex_
    std::vector<std::vector<Order>> offered_;   // guarded by mutex_
};

}  // namespace quorvane::dxtrade
