/*
 * Exercises a channel through its sender and receiver halves: which values arrive, what status a
 * receive reports, and how one side learns that the other is gone. Each test ends a half's life at
 * a chosen point by moving it into a short-lived local.
 */
#include "quorvane/channel.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace quorvane {
namespace {

using namespace std::chrono_literals;

TEST(Channel, ManyProducersDeliverEverythingThenDisconnect) {
    auto [tx, rx] = make_channel<int>();
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p) {
        // Each thread holds its own copy of the sender, so tx must be dropped as well; while it
        // lived, the loop below would never see Disconnected.
        producers.emplace_back([sender = tx, p]() mutable {
            for (int i = 0; i < 1000; ++i) ASSERT_TRUE(sender.send(p * 1000 + i));
        });
    }
    { auto drop = std::move(tx); }
    long long sum = 0;
    int count = 0;
    for (;;) {
        auto r = rx.recv();
        if (r.status == RecvStatus::Disconnected) break;
        ASSERT_EQ(r.status, RecvStatus::Ok);
        sum += *r.value;
        ++count;
    }
    for (auto& t : producers) t.join();
    EXPECT_EQ(count, 4000);
    // Producer p sends p * 1000 to p * 1000 + 999, so together they cover 0 to 3999 once each.
    EXPECT_EQ(sum, 3999LL * 4000 / 2);
}

TEST(Channel, ReceiveModes) {
    auto [tx, rx] = make_channel<int>();
    EXPECT_EQ(rx.try_recv().status, RecvStatus::Empty);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(rx.recv_timeout(50ms).status, RecvStatus::Timeout);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
    tx.send(7);
    auto r = rx.recv_timeout(1s);
    ASSERT_EQ(r.status, RecvStatus::Ok);
    EXPECT_EQ(*r.value, 7);
    // Queued values are still delivered after the last sender is gone.
    tx.send(8);
    { auto drop = std::move(tx); }
    EXPECT_EQ(*rx.try_recv().value, 8);
    EXPECT_EQ(rx.try_recv().status, RecvStatus::Disconnected);
    EXPECT_EQ(rx.recv_timeout(1s).status, RecvStatus::Disconnected);
}

TEST(Channel, SendFailsOnceReceiverIsGone) {
    auto [tx, rx] = make_channel<int>();
    { auto drop = std::move(rx); }
    EXPECT_FALSE(tx.send(1));
}

TEST(Channel, BlockedReceiverWakesWhenLastSenderLeaves) {
    auto [tx, rx] = make_channel<int>();
    std::thread t([sender = std::move(tx)]() mutable {
        std::this_thread::sleep_for(20ms);
        auto drop = std::move(sender);
    });
    // The limit far exceeds the 20ms sleep, so a missed wake-up shows as Timeout.
    EXPECT_EQ(rx.recv_timeout(5s).status, RecvStatus::Disconnected);
    t.join();
}

}  // namespace
}  // namespace quorvane
