// Stopping a running stream: both adapters' threads end and are joined well
// within a second, and the consumer's last event says why the stream ended.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "dxtrade/stream.h"
#include "dxtrade/ws.h"
#include "dxtrade_sim_process.h"
#include "fake_tws_process.h"
#include "quorvane/ibkr.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Reads what is left after a stop: the last event must be Disconnected, then
// the channel reports the end.
std::optional<std::string> final_reason(Receiver<BrokerEvent>& events) {
    std::string reason;
    bool last_was_disconnected = false;
    for (int i = 0; i < 10000; ++i) {
        auto r = events.recv_timeout(1s);
        if (r.status != RecvStatus::Ok) {
            if (r.status == RecvStatus::Disconnected && last_was_disconnected) return reason;
            return std::nullopt;
        }
        const auto* d = std::get_if<ev::Disconnected>(&*r.value);
        last_was_disconnected = d != nullptr;
        if (d) reason = d->reason;
    }
    return std::nullopt;
}

// Stops the stream and returns how long stop() took.
Clock::duration stop_and_join(StreamThread& thread) {
    const auto began = Clock::now();
    thread.stop();
    return Clock::now() - began;
}

TEST(StreamStop, DxtradeStreamEndsAtOnceAndSaysWhy) {
    auto sim = test_support::SimProcess::start("demo");
    ASSERT_TRUE(sim) << "simulator did not start";
    auto opened = dxtrade::handshake(sim->url, "JSESSIONID=s1");
    ASSERT_TRUE(opened) << opened.error().display();
    dxtrade::DxTradeStreamer streamer(std::move(opened->channel), std::nullopt);
    auto stream = streamer.start();
    ASSERT_TRUE(stream) << stream.error().display();
    std::this_thread::sleep_for(200ms);  // inside a 5-second read by now
    ASSERT_TRUE(stream->thread.running());

    const auto took = stop_and_join(stream->thread);
    EXPECT_LT(took, 1s);
    EXPECT_FALSE(stream->thread.running());
    EXPECT_EQ(final_reason(stream->events), "stop_requested");
}

TEST(StreamStop, IbkrStreamEndsAtOnceAndSaysWhy) {
    test_support::FakeTwsProcess fake(test_support::FakeTwsProcess::scenario("basic"));
    auto session = ibkr::connect(fake.config(7300));
    ASSERT_TRUE(session) << session.error().display();
    auto stream = session->streamer->start();
    ASSERT_TRUE(stream) << stream.error().display();
    auto first = stream->events.recv_timeout(5s);  // the P&L update sent at subscription
    ASSERT_EQ(first.status, RecvStatus::Ok);

    ::testing::internal::CaptureStderr();
    const auto took = stop_and_join(stream->thread);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_LT(took, 1s);
    EXPECT_NE(err.find("[ibkr] position polling thread exited\n"), std::string::npos) << err;
    EXPECT_EQ(final_reason(stream->events), "stop_requested");
    // The handle outlives its stream.
    EXPECT_TRUE(session->handle->get_positions());
}

}  // namespace
}  // namespace quorvane
