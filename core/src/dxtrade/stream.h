// The DXtrade push stream: DxTradeStreamer hands the push channel to a
// stream thread that reads it with a 5-second time-out, decodes every frame
// into BrokerEvents for the consumer, answers pings, logs why it ended and
// sends that reason as the last event. A stop request ends a read at once. SessionRefresher carries what the (disabled) HTTP session refresh
// needs; its jar and account slots are shared with the DxTradeHandle.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "dxtrade/history_tap.h"
#include "dxtrade/http.h"
#include "dxtrade/stats.h"
#include "dxtrade/ws.h"
#include "quorvane/broker.h"

namespace quorvane::dxtrade {

// Fixed stream settings; a zero interval is disabled (never due).
struct StreamSettings {
    std::chrono::milliseconds read_timeout{5000};
    std::chrono::seconds keepalive_interval{0};
    std::chrono::seconds http_refresh_interval{0};
    std::chrono::seconds periodic_log_interval{30};
    std::chrono::seconds refresh_time_limit{10};
};

// "[ws/diag] stream START keepalive_secs=... http_refresh_secs=... periodic_log_secs=..."
std::string stream_start_line(const StreamSettings& settings);

class SessionRefresher {
public:
    SessionRefresher(std::string base_url, std::string csrf_token, std::string tracking_id,
                     std::shared_ptr<SharedJar> cookies, std::shared_ptr<SharedAccount> account_id);

    // GET {base_url}/api/users/settings with the refresh header set; merges the
    // answer's cookies into the shared jar. Never fails: outcomes are logged.
    // Sets stats.last_send to the time the refresh began.
    void refresh(SessionStats& stats, std::chrono::seconds time_limit) const;

    const std::string& base_url() const { return base_url_; }

private:
    std::string base_url_;
    std::string csrf_token_;
    std::string tracking_id_;
    std::shared_ptr<SharedJar> cookies_;
    std::shared_ptr<SharedAccount> account_id_;  // carried for the handle; not read by the refresh
};

class DxTradeStreamer final : public BrokerStreamer {
public:
    // `history`: where the pushed order lists also go while a history
    // request waits for them (shared with the handle); may be null.
    DxTradeStreamer(std::unique_ptr<WsChannel> channel, std::optional<SessionRefresher> refresher,
                    StreamSettings settings = {}, std::shared_ptr<HistoryTap> history = nullptr);

    // Consumes the channel: sets the 5-second read time-out, logs the START
    // line and spawns the stream thread, which its StreamThread can stop and
    // join. Call once.
    Result<EventStream> start() override;

private:
    std::unique_ptr<WsChannel> channel_;
    std::optional<SessionRefresher> refresher_;
    StreamSettings settings_;
    std::shared_ptr<HistoryTap> history_;
};

// The stream thread's body; runs until one of the four exit causes or, when
// `stop` is given, a stop request ("stop_requested": the channel is closed
// with a Close frame). Returns the reason text. Exposed so tests can drive it
// on a thread of their own. Every pushed order list is also offered to
// `history` when one is given.
std::string run_stream_until(std::unique_ptr<WsChannel> channel, Sender<BrokerEvent> events,
                             std::optional<SessionRefresher> refresher, StreamSettings settings,
                             std::shared_ptr<StopSignal> stop, std::shared_ptr<HistoryTap> history = nullptr);
// run_stream_until without a stop request.
void run_stream(std::unique_ptr<WsChannel> channel, Sender<BrokerEvent> events,
                std::optional<SessionRefresher> refresher, StreamSettings settings);

}  // namespace quorvane::dxtrade
