/*
 * Runs the push channel on a thread of its own and turns what arrives into events for a consumer.
 * DxTradeStreamer::start gives up the channel to that thread, whose loop makes one read per pass,
 * handles the result and then checks the keepalive, refresh and statistics timers. The loop ends
 * on a stop request, a read error, a server close or a vanished receiver, and its reason text
 * becomes the final Disconnected event. Statistics belong to the loop alone, while the cookie jar
 * is shared with other threads and is touched only under its mutex.
 */
#include "dxtrade/stream.h"

#include <cstdlib>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "dxtrade/decode.h"
#include "dxtrade/events.h"
#include "quorvane/debug.h"

namespace quorvane::dxtrade {

namespace {

using Clock = std::chrono::steady_clock;

// For the START line: 30 s gives "30", while zero or a negative interval gives "DISABLED",
// matching what due() treats as off.
std::string interval_text(std::chrono::seconds interval) {
    return interval.count() > 0 ? std::to_string(interval.count()) : "DISABLED";
}

// With a 30 s interval the answer is false at 29.9 s and true at 30 s. Without the test for a
// positive interval, a zero setting would be due on every pass.
bool due(std::chrono::seconds interval, Clock::time_point since, Clock::time_point now) {
    return interval.count() > 0 && now - since >= interval;
}

// Returns -1 when there is no earlier time, so a log reader can tell "never" from "just now";
// fractions are cut off, so 4.9 s gives 4.
std::int64_t whole_seconds_since(const std::optional<Clock::time_point>& at, Clock::time_point now) {
    if (!at) return -1;
    return std::chrono::duration_cast<std::chrono::seconds>(now - *at).count();
}

void send_keepalive(WsChannel& channel, SessionStats& stats) {
    const auto now = Clock::now();
    // Taken before the send, because a success overwrites last_x and the gap would then read as
    // zero.
    const std::int64_t elapsed = whole_seconds_since(stats.last_x, now);
    if (auto sent = ws_send(channel, WsMessage::text("X")); sent) {
        stats.last_x = Clock::now();
        stats.last_send = stats.last_x;
        ++stats.x_sent;
        log_always(fmt::format("[ws/diag] keepalive X sent session_age={}s elapsed_since_last_X={}s total_X={}",
                               stats.session_age_secs(), elapsed, stats.x_sent));
    } else {
        // Leaves last_x and last_send alone, so the next elapsed time still counts from the last X
        // that went out. The loop isn't ended here either; a broken connection is left for ws_read
        // to report.
        ++stats.x_fail;
        log_always(fmt::format("[ws/diag] keepalive X SEND FAILED session_age={}s err={}", stats.session_age_secs(),
                               sent.error().display()));
    }
}

// The two ways out for a vanished receiver: dump, local close line, close.
void end_receiver_gone(WsChannel& channel, const SessionStats& stats, std::string_view label, std::string_view reason) {
    stats.dump(label);
    log_ws_close_local(reason);
    close_channel(channel);
}

// The two ways out for a finished connection: dump, EXIT line, local close line, close.
void end_disconnected(WsChannel& channel, const SessionStats& stats, std::string_view label, std::string_view reason) {
    stats.dump(label);
    log_always(fmt::format("[ws/diag] stream EXIT reason={} session_age={}s", reason, stats.session_age_secs()));
    // The prefix sets these closes apart from a vanished receiver's: a read error is logged as
    // "stream_exit/read_error".
    log_ws_close_local(fmt::format("stream_exit/{}", reason));
    close_channel(channel);
}

}  // namespace

// The default settings give DISABLED, DISABLED and 30.
std::string stream_start_line(const StreamSettings& settings) {
    return fmt::format("[ws/diag] stream START keepalive_secs={} http_refresh_secs={} periodic_log_secs={}",
                       interval_text(settings.keepalive_interval), interval_text(settings.http_refresh_interval),
                       interval_text(settings.periodic_log_interval));
}

// `cookies` must not be null, as refresh() locks its mutex without a check.
SessionRefresher::SessionRefresher(std::string base_url, std::string csrf_token, std::string tracking_id,
                                   std::shared_ptr<SharedJar> cookies, std::shared_ptr<SharedAccount> account_id)
    : base_url_(std::move(base_url)),
      csrf_token_(std::move(csrf_token)),
      tracking_id_(std::move(tracking_id)),
      cookies_(std::move(cookies)),
      account_id_(std::move(account_id)) {}

// Runs on the stream thread between two reads, so no push message is handled until it returns;
// `time_limit` is there to bound that pause.
void SessionRefresher::refresh(SessionStats& stats, std::chrono::seconds time_limit) const {
    const auto began = Clock::now();
    std::string cookie;
    {
        // The header text is copied under the lock and the lock released before the request, so
        // other users of the jar don't wait on the network.
        std::lock_guard g(cookies_->mutex);
        cookie = cookies_->jar.to_header_string();
    }
    HttpClient client(time_limit);
    const std::string url = base_url_ + "/api/users/settings";
    const Headers headers{
        {"Accept", "application/json"},
        {"X-Requested-With", "XMLHttpRequest"},
        {"X-CSRF-Token", csrf_token_},
        {"X-Atmosphere-tracking-id", tracking_id_},
        {"Cookie", cookie},
        {"Sec-Fetch-Dest", "empty"},
        {"Sec-Fetch-Mode", "cors"},
        {"Sec-Fetch-Site", "same-origin"},
    };
    log_http_tx("GET", url, headers, std::nullopt);
    auto response = client.send("GET", url, headers, std::nullopt);
    if (!response) {
        log_always(fmt::format("[ws] HTTP session refresh FAILED: {} (connection/timeout error)",
                               response.error().message()));
    } else {
        Consumed consumed = http_consume_logged(std::move(*response));
        std::size_t merged = 0;
        {
            // Locked again only once the answer has been consumed, and held over all its headers
            // so that they are merged as one step.
            std::lock_guard g(cookies_->mutex);
            for (const auto& [name, value] : consumed.headers) {
                // The comparison is case-sensitive and so relies on lower-case header names; 10 is
                // the length of "set-cookie".
                if (name.size() == 10 && name == "set-cookie") {
                    cookies_->jar.merge_set_cookie_header(value);
                    ++merged;
                }
            }
        }
        // Cookies were merged before the status is looked at, so those sent with an error answer
        // are kept too. A 2xx answer without cookies logs no line of its own here.
        if (consumed.status >= 200 && consumed.status < 300) {
            if (merged > 0) log_always(fmt::format("[ws] HTTP session refresh: {} Set-Cookie headers merged", merged));
        } else {
            log_always(fmt::format("[ws] HTTP session refresh FAILED: HTTP {} (cookies updated: {})", consumed.status,
                                   merged > 0));
        }
    }
    // Reached after a failed request as well, so last_send marks an attempt and not a success.
    stats.last_send = began;
    log_always(fmt::format(
        "[ws/diag] http_refresh complete session_age={}s elapsed_ms={}", stats.session_age_secs(),
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count()));
}

void run_stream(std::unique_ptr<WsChannel> channel, Sender<BrokerEvent> events,
                std::optional<SessionRefresher> refresher, StreamSettings settings) {
    (void)run_stream_until(std::move(channel), std::move(events), std::move(refresher), settings, nullptr);
}

// A pass makes a single read and then checks the timers, so a timer can fire late by as long as
// that read blocks: with a 5 s time-out, a 30 s interval that runs out just after a read begins on
// a quiet channel is noticed near 35 s. Null `stop` or `history` switches that feature off.
std::string run_stream_until(std::unique_ptr<WsChannel> channel, Sender<BrokerEvent> events,
                             std::optional<SessionRefresher> refresher, StreamSettings settings,
                             std::shared_ptr<StopSignal> stop, std::shared_ptr<HistoryTap> history) {
    SessionStats stats;
    stats.started = Clock::now();
    auto keepalive_timer = stats.started;
    auto periodic_timer = stats.started;
    // Starting 15 s in the past brings only the first refresh forward: a 60 s interval would first
    // be due 45 s after the start, then 60 s after each refresh ends.
    auto refresh_timer = stats.started - std::chrono::seconds(15);

    const auto stopped = [&] {
        end_disconnected(*channel, stats, "STOP_REQUESTED", "stop_requested");
        return std::string("stop_requested");
    };
    for (;;) {
        // Catches a request made while the last pass was handling messages or timers, before the
        // loop blocks in another read.
        if (stop && stop->requested()) return stopped();
        auto message = ws_read(*channel);
        if (!message) {
            const WsError& err = message.error();
            // An interrupted read is either the stop signal or something unrelated; the second
            // case simply reads again, without running the timers.
            if (err.interrupted && stop && stop->requested()) return stopped();
            if (err.interrupted) continue;
            if (err.is_timeout()) {
                // Besides telling the consumer that the channel is quiet, this send reveals
                // whether the consumer is still there. Without it, a silent server would keep the
                // thread running after the receiver had gone.
                if (!events.send(ev::Idle{})) {
                    end_receiver_gone(*channel, stats, "CHANNEL_DISCONNECTED_ON_TIMEOUT",
                                      "channel_disconnected_on_timeout");
                    return "channel_disconnected_on_timeout";
                }
            } else {
                // Any error other than an interruption or a time-out is final: the loop does not
                // reconnect.
                log_always(fmt::format("[ws/diag] DISCONNECT_CAUSE=read_error category={} err={}", err.category(),
                                       err.display()));
                end_disconnected(*channel, stats, "DISCONNECT_READ_ERR", "read_error");
                return "read_error";
            }
        } else {
            switch (message->kind) {
            case WsMessage::Kind::Text: {
                const std::uint64_t frame_bytes = message->payload.size();
                ParsedFrame frame = parse_atmosphere_frame(message->payload);
                // A frame that decodes to nothing still counts as one received record, without a
                // kind, so the byte total and the gaps stay right.
                if (frame.messages.empty()) {
                    stats.record_recv(std::nullopt, frame_bytes);
                }
                bool first = true;
                for (auto& decoded : frame.messages) {
                    // The frame's size is charged to its first message only: 900 bytes holding
                    // three messages are recorded as 900, 0 and 0, so msgs grows by 3 and bytes by
                    // 900. The kind is read here because the next step moves the message away.
                    stats.record_recv(decoded.kind_name(), first ? frame_bytes : 0);
                    first = false;
                    for (auto& event : into_broker_events(std::move(decoded))) {
                        // A list pushed while a history request waits may be
                        // its answer or the account's own list: the broker
                        // sends both alike. The request takes it, and it
                        // travels as history, which leaves the working list
                        // be; its orders travel again as changes, merged by
                        // id, so an order that fills or ends meanwhile is
                        // still seen by whoever follows it.
                        auto* orders = std::get_if<ev::Orders>(&event);
                        // The order of the tests matters: offer() is called for every order list
                        // when there is a tap, whatever its scope, but only a list that was taken
                        // and is Complete gets split in two.
                        if (orders && history && history->offer(orders->orders) &&
                            orders->scope == ev::Orders::Scope::Complete) {
                            // Sends a copy of the orders, since `event` still needs them for the
                            // second send.
                            if (!events.send(ev::Orders{orders->account_id, orders->orders,
                                                        ev::Orders::Scope::History})) {
                                end_receiver_gone(*channel, stats, "CHANNEL_DISCONNECTED", "channel_disconnected");
                                return "channel_disconnected";
                            }
                            // Changes `event` itself through the pointer, so the send below
                            // delivers the same orders with the Changed scope.
                            orders->scope = ev::Orders::Scope::Changed;
                        }
                        // A failed send ends the stream at once, dropping the rest of the frame,
                        // as nobody is left to receive it.
                        if (!events.send(std::move(event))) {
                            end_receiver_gone(*channel, stats, "CHANNEL_DISCONNECTED", "channel_disconnected");
                            return "channel_disconnected";
                        }
                    }
                }
                break;
            }
            case WsMessage::Kind::Ping: {
                ++stats.pings;
                // The pong returns the ping's payload unchanged, as the WebSocket protocol
                // requires. A failed send shows only as pong_sent=false and does not end the loop.
                const bool sent = ws_send(*channel, WsMessage::pong(message->payload)).has_value();
                stats.last_send = Clock::now();
                log_always(fmt::format("[ws/diag] WS_PING received ping#{} session_age={}s pong_sent={}", stats.pings,
                                       stats.session_age_secs(), sent));
                break;
            }
            case WsMessage::Kind::Pong:
                log_always(fmt::format("[ws/diag] WS_PONG received session_age={}s", stats.session_age_secs()));
                break;
            case WsMessage::Kind::Close: {
                // A close may come without a code or reason, in which case there is no payload to
                // render.
                const std::string frame = message->close ? ws_message_payload(*message).second : "(no frame)";
                log_always(fmt::format("[ws/diag] DISCONNECT_CAUSE=server_close_frame {}", frame));
                end_disconnected(*channel, stats, "DISCONNECT_SERVER_CLOSE", "server_close_frame");
                return "server_close_frame";
            }
            // Neither counted nor decoded, but the timers below still run for this pass.
            case WsMessage::Kind::Binary:
            case WsMessage::Kind::Frame: break;
            }
        }

        // One time serves all three checks, while each timer restarts from the clock after its own
        // work. Intervals thus run from the end of the work, and a slow step causes no burst of
        // catch-up runs.
        const auto now = Clock::now();
        if (due(settings.keepalive_interval, keepalive_timer, now)) {
            send_keepalive(*channel, stats);
            keepalive_timer = Clock::now();
        }
        if (due(settings.http_refresh_interval, refresh_timer, now)) {
            if (refresher) refresher->refresh(stats, settings.refresh_time_limit);
            // Restarts even when there is no refresher; otherwise the timer would stay due on
            // every pass.
            refresh_timer = Clock::now();
        }
        if (due(settings.periodic_log_interval, periodic_timer, now)) {
            stats.dump("PERIODIC");
            periodic_timer = Clock::now();
        }
    }
}

DxTradeStreamer::DxTradeStreamer(std::unique_ptr<WsChannel> channel, std::optional<SessionRefresher> refresher,
                                 StreamSettings settings, std::shared_ptr<HistoryTap> history)
    : channel_(std::move(channel)), refresher_(std::move(refresher)), settings_(settings),
      history_(std::move(history)) {}

Result<EventStream> DxTradeStreamer::start() {
    // The move into the thread below leaves channel_ null, which is how a second call is
    // recognised.
    if (!channel_) return fail(Error::websocket("stream already started"));
    // The time-out and the interrupt descriptor are set while this thread still owns the channel;
    // afterwards only the stream thread touches it.
    set_read_timeout(*channel_, settings_.read_timeout);
    auto [sender, receiver] = make_channel<BrokerEvent>();
    log_always(stream_start_line(settings_));
    auto stop = std::make_shared<StopSignal>();
    // Lets a stop request wake a read that is blocking, instead of waiting for its time-out.
    channel_->set_interrupt(stop->fd());
    try {
        // Comes before the thread exists, so that stream_ended() can't overtake it when the stream
        // ends at once.
        if (history_) history_->stream_started();
        // Everything the loop needs is moved or copied into the lambda, so the thread doesn't
        // depend on the streamer staying alive. It is mutable because the captures are moved on
        // into run_stream_until.
        std::thread thread([channel = std::move(channel_), sender = std::move(sender),
                            refresher = std::move(refresher_), settings = settings_, stop,
                            history = history_]() mutable {
            Sender<BrokerEvent> last = sender;  // outlives the loop's sender for the final event
            std::string reason = run_stream_until(std::move(channel), std::move(sender), std::move(refresher),
                                                  settings, stop, history);
            // Done before the final event, so a consumer that sees Disconnected finds the tap
            // already told that the stream is over.
            if (history) history->stream_ended();
            (void)last.send(ev::Disconnected{std::move(reason)});
        });
        std::vector<std::thread> threads;
        threads.push_back(std::move(thread));
        // The returned StreamThread shares the stop signal with the running loop, which is what
        // lets its owner end the thread.
        return EventStream{std::move(receiver), StreamThread(std::move(threads), std::move(stop))};
    } catch (const std::system_error& e) {
        // By now the channel may already have moved out of the streamer, so a retry could not
        // work; the process ends here and no error is returned.
        to_diagnostics(fmt::format("fatal: cannot spawn the DXtrade stream thread: {}\n", e.what()));
        std::abort();
    }
}

}  // namespace quorvane::dxtrade
