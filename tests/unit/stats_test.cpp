/*
 * Checks the buckets for gaps between received frames, the counters SessionStats keeps and the
 * one-line dump made from them. Times are passed in as offsets from stats.started, so no test has
 * to wait.
 */
#include "dxtrade/stats.h"

#include <gtest/gtest.h>

namespace quorvane::dxtrade {
namespace {

using namespace std::chrono_literals;

// A lower edge belongs to the bucket it opens: 0.999 falls in 0 and 1.0 in 1. Bucket 5 has no
// upper end.
TEST(SessionStats, GapBucketEdges) {
    const std::vector<std::pair<double, std::size_t>> cases = {
        {0.0, 0}, {0.999, 0}, {1.0, 1}, {4.99, 1}, {5.0, 2}, {14.9, 2}, {15.0, 3},
        {29.9, 3}, {30.0, 4}, {59.9, 4}, {60.0, 5}, {3600.0, 5},
    };
    for (const auto& [secs, bucket] : cases) EXPECT_EQ(gap_bucket(secs), bucket) << secs;
}

TEST(SessionStats, FreshDumpShowsMinusOneForNeverSetInstants) {
    SessionStats stats;
    const auto now = stats.started + 42s;
    EXPECT_EQ(stats.dump_line("PERIODIC", now),
              "[ws/diag] PERIODIC session_age=42s last_recv_age=-1s last_send_age=-1s last_X_age=-1s msgs=0 bytes=0 "
              "pings=0 X_sent=0 X_fail=0 gaps[<1s,1-5,5-15,15-30,30-60,>60s]=[0, 0, 0, 0, 0, 0] top_types=[]");
}

// The first call has no gap before it. The later gaps are 0.1, 0.1, 6.8, 70 and 2 seconds, which
// fill the buckets as 2, 1, 1, 0, 0, 1. The call without a kind adds to msgs and bytes but not to
// top_types, so the kinds add up to 5 of the 6.
TEST(SessionStats, RecordRecvCountsGapsMessagesBytesAndKinds) {
    SessionStats stats;
    const auto t0 = stats.started;
    // One frame with three messages: bytes counted once, msgs three times.
    stats.record_recv("Orders", 300, t0);
    stats.record_recv("Orders", 0, t0 + 100ms);
    stats.record_recv("Quotes", 0, t0 + 200ms);
    stats.record_recv(std::nullopt, 10, t0 + 7s);   // a frame without messages: no kind
    stats.record_recv("Quotes", 5, t0 + 77s);
    stats.record_recv("Quotes", 5, t0 + 79s);
    stats.last_send = t0 + 70s;
    EXPECT_EQ(stats.msgs, 6u);
    EXPECT_EQ(stats.bytes, 320u);
    EXPECT_EQ(stats.dump_line("X", t0 + 80s),
              "[ws/diag] X session_age=80s last_recv_age=1s last_send_age=10s last_X_age=-1s msgs=6 bytes=320 "
              "pings=0 X_sent=0 X_fail=0 gaps[<1s,1-5,5-15,15-30,30-60,>60s]=[2, 1, 1, 0, 0, 1] "
              "top_types=[Quotes=3,Orders=2]");
}

// Kind Tk is received k + 1 times, so T0 with 1 and T1 with 2 are the two left out.
TEST(SessionStats, TopTypesKeepsTheEightLargest) {
    SessionStats stats;
    for (int k = 0; k < 10; ++k) {
        for (int n = 0; n <= k; ++n) stats.record_recv("T" + std::to_string(k), 1, stats.started);
    }
    const std::string line = stats.dump_line("L", stats.started);
    EXPECT_NE(line.find("top_types=[T9=10,T8=9,T7=8,T6=7,T5=6,T4=5,T3=4,T2=3]"), std::string::npos) << line;
}

}  // namespace
}  // namespace quorvane::dxtrade
