// The core's connect: the configured broker, chosen by one parse of its name,
// with the live-account guard of the adapter.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "fake_tws_process.h"
#include "quorvane/connect.h"

namespace quorvane {
namespace {

// Returns a new JSON value on each call, so the live variant below can be edited without touching
// the scenario of the first process.
nlohmann::json basic_scenario() { return test_support::FakeTwsProcess::scenario("basic"); }

TEST(CoreConnect, BrokerNamesAreReadOnce) {
    EXPECT_EQ(parse_broker_type("ibkr"), BrokerType::Ibkr);
    EXPECT_EQ(parse_broker_type("dxtrade"), BrokerType::Dxtrade);
    EXPECT_EQ(parse_broker_type("IBKR"), std::nullopt);
    EXPECT_EQ(parse_broker_type(""), std::nullopt);
    EXPECT_STREQ(broker_type_name(BrokerType::Ibkr), "ibkr");
    EXPECT_STREQ(broker_type_name(BrokerType::Dxtrade), "dxtrade");
}

TEST(CoreConnect, FollowsTheConfiguredBrokerAndItsLiveGuard) {
    test_support::FakeTwsProcess fake(basic_scenario());
    ::testing::internal::CaptureStderr();
    // Both results are checked only after the capture of stderr has ended, because a failed ASSERT
    // leaves the test at once and would leave the capture running.
    auto s = connect(fake.config(7200));
    auto live = basic_scenario();
    live["accounts"] = {"U1234567", "DU1234567"};
    // The reply has empty entries between its commas. They must not count as accounts, since the
    // guard has to name U1234567, the one without the DU prefix of paper accounts.
    live["managed_accounts_reply"] = ",U1234567,,DU1234567,";
    test_support::FakeTwsProcess live_fake(live);
    auto guarded = connect(live_fake.config(7201));
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(s) << s.error().display();
    EXPECT_STREQ(s->handle->broker_name(), "ibkr");
    ASSERT_FALSE(guarded);
    EXPECT_EQ(guarded.error(), Error::live_account_guard("U1234567", false));
}

}  // namespace
}  // namespace quorvane
