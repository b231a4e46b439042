/*
 * Counts what one session receives and renders the counters as a single log line. record_recv
 * measures the gap from last_recv before moving it on, while the dump functions only read, so
 * dumping twice changes no figure. The send times and the ping and X counters are written straight
 * into the public fields by the stream code.
 */
#include "dxtrade/stats.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "quorvane/debug.h"
#include "quorvane/format.h"

namespace quorvane::dxtrade {

namespace {

// -1 means "has not happened yet", which keeps it apart from 0, an event less than a second old.
// Fractions are cut off, so 4.9 s gives 4.
std::int64_t age_or_minus_one(const std::optional<SessionStats::Clock::time_point>& at,
                              SessionStats::Clock::time_point now) {
    if (!at) return -1;
    return std::chrono::duration_cast<std::chrono::seconds>(now - *at).count();
}

}  // namespace

// Each limit belongs to the bucket above it: 4.99 gives 1, exactly 5 gives 2, and 60 or more gives
// 5, the last index of the six-slot gaps array.
std::size_t gap_bucket(double seconds) {
    if (seconds < 1) return 0;
    if (seconds < 5) return 1;
    if (seconds < 15) return 2;
    if (seconds < 30) return 3;
    if (seconds < 60) return 4;
    return 5;
}

void SessionStats::record_recv(const std::optional<std::string>& kind, std::uint64_t byte_count, Clock::time_point now) {
    // The first record has no predecessor to measure from, so the gap counts add up to msgs - 1.
    if (last_recv) {
        ++gaps[gap_bucket(std::chrono::duration<double>(now - *last_recv).count())];
    }
    last_recv = now;
    ++msgs;
    bytes += byte_count;
    if (kind) ++type_counts[*kind];
}

std::int64_t SessionStats::session_age_secs(Clock::time_point now) const {
    return std::chrono::duration_cast<std::chrono::seconds>(now - started).count();
}

std::string SessionStats::dump_line(std::string_view label, Clock::time_point now) const {
    std::vector<std::pair<std::string, std::uint64_t>> top(type_counts.begin(), type_counts.end());
    // The map delivers names in ascending order and the stable sort keeps that order among equal
    // counts, so the line is reproducible: A=2, B=5, C=2 prints as "B=5,A=2,C=2".
    std::stable_sort(top.begin(), top.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    if (top.size() > 8) top.resize(8);
    std::string types;
    for (const auto& [name, count] : top) {
        if (!types.empty()) types += ',';
        types += fmt::format("{}={}", name, count);
    }
    return fmt::format(
        "[ws/diag] {} session_age={}s last_recv_age={}s last_send_age={}s last_X_age={}s msgs={} bytes={} pings={} "
        "X_sent={} X_fail={} gaps[<1s,1-5,5-15,15-30,30-60,>60s]={} top_types=[{}]",
        label, session_age_secs(now), age_or_minus_one(last_recv, now), age_or_minus_one(last_send, now),
        age_or_minus_one(last_x, now), msgs, bytes, pings, x_sent, x_fail,
        fmtx::list(std::vector<std::uint64_t>(gaps.begin(), gaps.end())), types);
}

void SessionStats::dump(std::string_view label) const { log_always(dump_line(label)); }

}  // namespace quorvane::dxtrade
