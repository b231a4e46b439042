// The audit trail's intent ids: "<time>-<8 hex digits>", distinct, and drawn
// without OpenSSL (whose random generator's start-up costs milliseconds before
// an order goes out). The binary is linked with --wrap=RAND_bytes (OpenSSL may
// be linked from its archive, where no run-time interposition reaches it):
// every call to RAND_bytes comes here, is counted and handed on, so a call from
// the trail shows while everything else that needs OpenSSL's randomness still
// gets it.
#include <atomic>
#include <filesystem>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "quorvane/trading.h"

namespace {
std::atomic<int> g_rand_bytes_calls{0};
}  // namespace

extern "C" int __real_RAND_bytes(unsigned char* buf, int num);

extern "C" int __wrap_RAND_bytes(unsigned char* buf, int num) {
    ++g_rand_bytes_calls;
    return __real_RAND_bytes(buf, num);
}

namespace quorvane::trading {
namespace {

TEST(AuditIds, DistinctAndDrawnWithoutOpenSsl) {
    const auto dir = std::filesystem::temp_directory_path() / ("quorvane-audit-id-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    AuditTrail audit((dir / "audit.jsonl").string(), [] { return std::int64_t{1700000000123}; });
    const int before = g_rand_bytes_calls.load();
    std::set<std::string> ids;
    for (int i = 0; i < 200; ++i) {
        auto id = audit.intent(Venue{}, "buy", nlohmann::ordered_json::object());
        ASSERT_TRUE(id) << id.error().display();
        EXPECT_TRUE(std::regex_match(*id, std::regex("1700000000123-[0-9a-f]{8}"))) << *id;
        ids.insert(*id);
    }
    EXPECT_EQ(ids.size(), 200u) << "ids of one millisecond still differ";
    EXPECT_EQ(g_rand_bytes_calls.load(), before) << "the trail drew its ids through OpenSSL";
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quorvane::trading
