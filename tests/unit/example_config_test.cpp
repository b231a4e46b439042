// The shipped example configuration loads and documents the defaults.
#include <gtest/gtest.h>

#include "quorvane/config.h"

namespace quorvane {
namespace {

TEST(ExampleConfig, LoadsWithTheDefaults) {
    auto cfg = Config::load(std::string(QUORVANE_SOURCE_DIR "/config.example.toml"));
    ASSERT_TRUE(cfg) << cfg.error().display();
    EXPECT_EQ(cfg->broker.broker_type, BrokerType::Dxtrade);
    EXPECT_EQ(cfg->hotkeys, default_hotkeys());
    EXPECT_EQ(cfg->tui.refresh_ms, 100u);
    EXPECT_FALSE(cfg->account.allow_live);
}

}  // namespace
}  // namespace quorvane
