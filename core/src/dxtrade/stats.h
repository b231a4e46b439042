// Counters of one streaming session, kept by the stream thread alone (not
// thread-safe). dump() writes them as one "[ws/diag]" line.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::dxtrade {

struct SessionStats {
    using Clock = std::chrono::steady_clock;

    // Gap buckets: <1 s, 1-5, 5-15, 15-30, 30-60, >=60 s between received records.
    std::array<std::uint64_t, 6> gaps{};
    std::map<std::string, std::uint64_t> type_counts;
    std::uint64_t msgs = 0;
    std::uint64_t bytes = 0;
    std::uint64_t pings = 0;
    std::uint64_t x_sent = 0;
    std::uint64_t x_fail = 0;
    Clock::time_point started = Clock::now();
    std::optional<Clock::time_point> last_recv;
    std::optional<Clock::time_point> last_send;
    std::optional<Clock::time_point> last_x;

    // Counts one received record at `now`: the gap bucket (when a record came
    // before), msgs, bytes and, when a kind is given, its type count.
    void record_recv(const std::optional<std::string>& kind, std::uint64_t byte_count, Clock::time_point now = Clock::now());
    std::int64_t session_age_secs(Clock::time_point now = Clock::now()) const;
    // "[ws/diag] {label} session_age=...s ... top_types=[...]"
    std::string dump_line(std::string_view label, Clock::time_point now = Clock::now()) const;
    // Writes dump_line through log_always.
    void dump(std::string_view label) const;
};

// Index of the gap bucket for a gap of `seconds`.
std::size_t gap_bucket(double seconds);

}  // namespace quorvane::dxtrade
