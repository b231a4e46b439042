// The push channel and the session refresh against the bundled simulator.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "dxtrade/stream.h"
#include "dxtrade/ws.h"
#include "dxtrade_sim_process.h"
#include "quorvane/debug.h"

namespace quorvane::dxtrade {
namespace {

using quorvane::test_support::ScopedEnv;
using quorvane::test_support::SimProcess;

TEST(WsAgainstSimulator, WssHandshakeTrustsOnlyTheConfiguredCa) {
    auto sim = SimProcess::start("demo", /*tls=*/true);
    ASSERT_TRUE(sim) << "simulator did not start";
    {
        // With no CA file and a directory that does not exist, the TLS library has nothing to
        // check the simulator's certificate against, so the handshake must fail. The block ends
        // both overrides before the simulator's own CA is set.
        ScopedEnv no_file("SSL_CERT_FILE", std::nullopt);
        ScopedEnv no_dir("SSL_CERT_DIR", "/nonexistent");
        auto refused = handshake(sim->url, "");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind(), Error::Kind::WebSocket);
        // The failure is reported as a WebSocket error, so the text is what shows that TLS was the
        // cause.
        EXPECT_NE(refused.error().message().find("TLS error"), std::string::npos) << refused.error().message();
    }
    ScopedEnv trust("SSL_CERT_FILE", sim->ca_file);
    auto opened = handshake(sim->url, "JSESSIONID=sess-1");
    ASSERT_TRUE(opened) << opened.error().display();
    // 36 characters is the length of a UUID in its usual text form.
    EXPECT_EQ(opened->tracking_id.size(), 36u);
    EXPECT_EQ(opened->state.current_account_id(), std::optional<std::string>("D1001"));
    EXPECT_EQ(opened->state.short_locate_destinations, (std::vector<std::string>{"LOCA", "LOCB"}));
    close_channel(*opened->channel);
}

TEST(WsAgainstSimulator, SessionRefreshSendsTheRefreshHeaderSet) {
    auto sim = SimProcess::start("demo");
    ASSERT_TRUE(sim) << "simulator did not start";
    auto jar = std::make_shared<SharedJar>();
    // The Path attribute steers the jar and is not sent: the Cookie header expected below holds
    // the name and value alone.
    jar->jar.merge_set_cookie_header("JSESSIONID=sess-1; Path=/");
    // The process id in the name keeps test runs that go on at the same time out of each other's
    // log.
    const std::string log_path = ::testing::TempDir() + "ws_sim_refresh_" + std::to_string(::getpid()) + ".log";
    std::remove(log_path.c_str());
    set_log_file(log_path);
    SessionRefresher refresher(sim->url, "tok-1", "trk-1", jar, std::make_shared<SharedAccount>());
    SessionStats stats;
    refresher.refresh(stats, std::chrono::seconds(10));
    // Nothing is expected to listen on port 1, so this refresh fails to connect. It returns
    // normally and reports the failure in the log, next to the success line of the first.
    SessionRefresher unreachable("http://127.0.0.1:1", "tok-1", "trk-1", jar, std::make_shared<SharedAccount>());
    unreachable.refresh(stats, std::chrono::seconds(10));
    // Logging to the file is switched off before the file is read and removed.
    set_log_file(std::nullopt);
    std::ifstream in(log_path);
    std::stringstream text;
    text << in.rdbuf();
    std::remove(log_path.c_str());

    EXPECT_TRUE(stats.last_send.has_value());
    const auto requests = sim->http_requests();
    // One request, because the second refresher was pointed away from the simulator.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["method"], "GET");
    EXPECT_EQ(requests[0]["path"], "/api/users/settings");
    std::vector<std::pair<std::string, std::string>> ours;
    for (const auto& h : requests[0]["headers"]) {
        const std::string name = h[0];
        // Host depends on where the simulator runs and User-Agent is not part of this check, so
        // both are left out.
        if (name != "Host" && name != "User-Agent") ours.emplace_back(name, h[1]);
    }
    // Comparing whole lists checks the order of the headers too, and fails on any extra or
    // repeated one.
    EXPECT_EQ(ours, (std::vector<std::pair<std::string, std::string>>{
                        {"Accept", "application/json"},
                        {"X-Requested-With", "XMLHttpRequest"},
                        {"X-CSRF-Token", "tok-1"},
                        {"X-Atmosphere-tracking-id", "trk-1"},
                        {"Cookie", "JSESSIONID=sess-1"},
                        {"Sec-Fetch-Dest", "empty"},
                        {"Sec-Fetch-Mode", "cors"},
                        {"Sec-Fetch-Site", "same-origin"},
                    }));
    // The text is matched up to the equals sign because the elapsed time differs from run to run.
    EXPECT_NE(text.str().find("[ws/diag] http_refresh complete session_age=0s elapsed_ms="), std::string::npos)
        << text.str();
    EXPECT_NE(text.str().find("[ws] HTTP session refresh FAILED: "), std::string::npos);
    EXPECT_NE(text.str().find("(connection/timeout error)"), std::string::npos);
    // The CSRF token was sent as a header but must not appear in the log, neither for the refresh
    // that worked nor for the one that failed.
    EXPECT_EQ(text.str().find("tok-1"), std::string::npos);
}

}  // namespace
}  // namespace quorvane::dxtrade
