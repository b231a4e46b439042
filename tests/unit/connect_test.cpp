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

nlohmann::json basic_scenario() {
    return nlohmann::json::parse(
        std::ifstream(std::filesystem::path(QUORVANE_SOURCE_DIR) / "tools/fake-tws/scenarios/basic.json"));
}

Config ibkr_config(const testing::FakeTwsProcess& fake) {
    Config c;
    c.broker.broker_type = BrokerType::Ibkr;
    c.broker.gateway_address = fmt::format("127.0.0.1:{}", fake.port());
    c.broker.client_id = 7200;
    return c;
}

TEST(CoreConnect, BrokerNamesAreReadOnce) {
    EXPECT_EQ(parse_broker_type("ibkr"), BrokerType::Ibkr);
    EXPECT_EQ(parse_broker_type("dxtrade"), BrokerType::Dxtrade);
    EXPECT_EQ(parse_broker_type("IBKR"), std::nullopt);
    EXPECT_EQ(parse_broker_type(""), std::nullopt);
    EXPECT_STREQ(broker_type_name(BrokerType::Ibkr), "ibkr");
    EXPECT_STREQ(broker_type_name(BrokerType::Dxtrade), "dxtrade");
}

TEST(CoreConnect, FollowsTheConfiguredBrokerAndItsLiveGuard) {
    testing::FakeTwsProcess fake(basic_scenario());
    ::testing::internal::CaptureStderr();
    auto s = connect(ibkr_config(fake));
    auto live = basic_scenario();
    live["accounts"] = {"U1234567", "DU1234567"};
    live["managed_accounts_reply"] = ",U1234567,,DU1234567,";
    testing::FakeTwsProcess live_fake(live);
    auto guarded = connect(ibkr_config(live_fake));
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(s) << s.error().display();
    EXPECT_STREQ(s->handle->broker_name(), "ibkr");
    ASSERT_FALSE(guarded);
    EXPECT_EQ(guarded.error(), Error::live_account_guard("U1234567", false));
}

}  // namespace
}  // namespace quorvane
