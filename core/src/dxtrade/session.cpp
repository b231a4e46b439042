// dxtrade::connect: the session bootstrap. Logs in like a browser, opens and
// drains the push channel, moves to the configured account (reopening the
// channel when the account changes), applies the live-account guard, makes
// sure a default stock route exists, and assembles the BrokerSession. Runs on
// the caller's thread; a failure drops everything built so far.
#include <chrono>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "dxtrade/auth.h"
#include "dxtrade/decode.h"
#include "dxtrade/handle.h"
#include "dxtrade/events.h"
#include "dxtrade/http.h"
#include "dxtrade/stream.h"
#include "dxtrade/ws.h"
#include "quorvane/credentials.h"
#include "quorvane/debug.h"
#include "quorvane/dxtrade.h"
#include "quorvane/format.h"

namespace quorvane::dxtrade {

namespace {

// Adds the newline itself, so callers pass a bare line.
void say(std::string_view line) { to_diagnostics(fmt::format("{}\n", line)); }

std::string optional_id(const std::optional<std::string>& id) { return fmtx::debug(id); }

// The post-switch drain: 2 s of reads with a 500 ms time-out; tracking ids
// found here are not used; a Close or any other error ends it.
void drain_after_switch(WsChannel& channel, AppState& state) {
    // Each read may block for at most half a second, so a quiet channel costs about four timed-out
    // reads (4 x 500 ms) before the 2 s deadline ends the loop.
    set_read_timeout(channel, std::chrono::milliseconds(500));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < deadline) {
        auto message = ws_read_within(channel, std::chrono::milliseconds(500), deadline);
        if (!message) {
            // A time-out only means that nothing was pushed just now, so the loop goes on to the
            // deadline. Other errors end the drain without telling connect, which carries on with
            // what `state` holds by then.
            if (message.error().is_timeout()) continue;
            break;
        }
        if (message->kind == WsMessage::Kind::Close) break;
        if (message->kind != WsMessage::Kind::Text) continue;
        for (auto& m : parse_atmosphere_frame(message->payload).messages) apply_message(state, std::move(m));
    }
    // Applies on each way out of the loop, so later reads don't inherit the short time-out;
    // DxTradeStreamer::start sets its own value again.
    set_read_timeout(channel, std::chrono::seconds(15));
}

// Writes "DEFAULT_ORDER_ROUTE_{account} STOCK" = route over the push channel,
// falling back to the REST settings PUT. Failures only warn.
void write_default_route(WsChannel& channel, const HttpClient& http, std::string_view base_url, std::string_view csrf,
                         const CookieJar& jar, const std::string& account, const std::string& route) {
    // For account "A1" the key is "DEFAULT_ORDER_ROUTE_A1 STOCK"; the space before STOCK is part
    // of it.
    const std::string key = fmt::format("DEFAULT_ORDER_ROUTE_{} STOCK", account);
    nlohmann::json settings = nlohmann::json::object();
    settings[key] = route;
    const nlohmann::json message = {{"body", {{"settings", settings}}}, {"type", "SAVE_USER_SETTINGS"}};
    // A successful send counts as success: no answer is read, and the half-second pause is all the
    // time given before connect moves on. The REST path below runs only when the send itself
    // fails.
    if (ws_send(channel, WsMessage::text(message.dump()))) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        return;
    }
    const std::string url = std::string(base_url) + "/api/users/settings";
    // Here "settings" is the top-level key, without the "body" and "type" wrapping of the push
    // message.
    const std::string body = nlohmann::json{{"settings", settings}}.dump();
    const Headers headers = settings_headers(csrf, jar.to_header_string());
    log_http_tx("PUT", url, headers, std::string_view(body));
    auto response = http.send("PUT", url, headers, body);
    if (!response) {
        say(fmt::format("[connect] WARNING: Could not set default stock route via REST: {}", response.error().message()));
        return;
    }
    Consumed consumed = http_consume_logged(std::move(*response));
    // A refused write warns just as a failed request does, and nothing is returned, so the caller
    // can't tell whether the route was stored.
    if (consumed.status >= 400) {
        say(fmt::format("[connect] WARNING: userSettings REST {} {}", consumed.status, consumed.body));
    }
}

// Looks up account first, then "STOCK" within that account's routes. No account, an account
// without routes and routes without a "STOCK" entry all give nullopt, so callers can supply their
// own fallback.
std::optional<std::string> stock_route_for(const AppState& state, const std::optional<std::string>& account) {
    if (!account) return std::nullopt;
    const auto routes = state.default_routes.find(*account);
    if (routes == state.default_routes.end()) return std::nullopt;
    const auto stock = routes->second.find("STOCK");
    if (stock == routes->second.end()) return std::nullopt;
    return stock->second;
}

}  // namespace

// Each step feeds the next: the jar filled by preflight and login supplies the cookies for the
// handshake, the handshake supplies the account state, and that state decides the switch, the
// guard and the route. The channel stays owned here until the streamer takes it, so an early
// return releases it with the other locals.
Result<BrokerSession> connect(const Config& config, const ConnectOptions&) {
    auto http = std::make_shared<HttpClient>(std::chrono::seconds(30));
    // Trailing slashes go because paths are appended with a leading one: a base ending in "//"
    // loses both, and "/api/users/settings" then follows with a single slash.
    std::string base_url = config.broker.base_url;
    while (base_url.ends_with('/')) base_url.pop_back();

    // Loaded before any request is made, so missing credentials fail without network traffic.
    auto credentials = load_credentials(config.broker.session_username, config.broker.session_password);
    if (!credentials) return fail(credentials.error());

    CookieJar jar;
    auto csrf = auth::preflight(*http, base_url, jar);
    if (!csrf) return fail(csrf.error());
    if (auto logged_in = auth::login(*http, base_url, credentials->username, credentials->password, jar, *csrf);
        !logged_in) {
        return fail(logged_in.error());
    }

    auto opened = handshake(base_url, jar.to_header_string());
    if (!opened) return fail(opened.error());
    AppState state = std::move(opened->state);
    std::string tracking_id = std::move(opened->tracking_id);
    std::unique_ptr<WsChannel> channel = std::move(opened->channel);

    // The configured account wins over the one the server reports. With neither, `target` is
    // empty, and both the switch and the route write further down are skipped.
    const std::optional<std::string> target = config.account.id ? config.account.id : state.current_account_id();
    if (target) {
        const auto current = state.current_account_id();
        // Compares two optionals, so having no current account also counts as different. Without a
        // configured id, target equals current and the channel is kept, yet switch_account is
        // still called.
        const bool needs_new_ws = current != target;
        say(fmt::format("[connect] Account switch: target={}, current={}, needs_new_ws={}", *target,
                        optional_id(current), needs_new_ws));
        say(fmt::format("[connect] Pre-drain short locate: {} destinations, {} requests",
                        state.short_locate_destinations.size(), state.short_locates.size()));
        if (auto switched = auth::switch_account(*http, base_url, *csrf, *target, jar); !switched) {
            return fail(switched.error());
        }
        // Gives the server time to push the new account's data; the drain that follows then reads
        // for up to 2 s more.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        drain_after_switch(*channel, state);
        say(fmt::format("[connect] Post-drain short locate: {} destinations, {} requests",
                        state.short_locate_destinations.size(), state.short_locates.size()));
        if (needs_new_ws) {
            // Copied because the reopened handshake replaces `state` as a whole, which would lose
            // the short-locate data gathered so far.
            auto saved_destinations = state.short_locate_destinations;
            auto saved_locates = state.short_locates;
            say(fmt::format("[connect] Saved {} destinations and {} locates before new WS", saved_destinations.size(),
                            saved_locates.size()));
            log_ws_close_local("account_switch");
            // The old channel is closed before the new handshake, so the two are not open side by
            // side. If that handshake fails, connect returns its error with no channel to fall
            // back on.
            close_channel(*channel);
            auto reopened = handshake(base_url, jar.to_header_string());
            if (!reopened) return fail(reopened.error());
            state = std::move(reopened->state);
            // Replaced together with the channel, since the refresher and the handle built below
            // must carry the id of the connection in use.
            tracking_id = std::move(reopened->tracking_id);
            channel = std::move(reopened->channel);
            say(fmt::format("[connect] New WS handshake: {} destinations, {} requests",
                            state.short_locate_destinations.size(), state.short_locates.size()));
            // Saved data only fills a gap: 3 saved destinations are restored when the new
            // handshake brought none, but if it brought 2, those 2 stay and the lists are not
            // merged. Locates are judged separately by the same rule.
            if (state.short_locate_destinations.empty() && !saved_destinations.empty()) {
                state.short_locate_destinations = std::move(saved_destinations);
            }
            if (state.short_locates.empty() && !saved_locates.empty()) state.short_locates = std::move(saved_locates);
        }
        say(fmt::format("[connect] Final short locate: {} destinations, {} requests",
                        state.short_locate_destinations.size(), state.short_locates.size()));
    }

    // Checked after the switch, so it judges the account the session will use, and before the
    // default route is written to that account.
    if (!config.account.allow_live) {
        if (!state.current_account) return fail(Error::live_account_guard("unknown", std::nullopt));
        // Only an explicit true passes: a flag that is unset is refused just as false is.
        if (state.current_account->paper != true) {
            return fail(Error::live_account_guard(state.current_account->id, state.current_account->paper));
        }
    }

    // Read for the account the state now reports, while the fallback below looks up `target`; the
    // two can differ if the state did not follow the switch.
    std::optional<std::string> default_stock_route = stock_route_for(state, state.current_account_id());
    if (target && !state.has_user_route()) {
        // If the target has no stored STOCK route, "SMART" is what gets written.
        const std::string route = stock_route_for(state, target).value_or("SMART");
        write_default_route(*channel, *http, base_url, *csrf, jar, *target, route);
        // Fills in the session's route only when none was found above, and does so whether or not
        // the write succeeded.
        if (!default_stock_route) default_stock_route = route;
    }

    log_always(fmt::format("[connect] Final cookie keys: {}", cookie_names_list(jar)));
    // The session is established (the handle below keeps it); the log marks the point.
    log_always("[ws/diag] persisted session saved");

    // From here the cookies live in one jar behind a mutex, shared by the refresher and the
    // handle, so cookies merged by a refresh on the stream thread reach the handle's requests too.
    auto shared_jar = std::make_shared<SharedJar>();
    shared_jar->jar = std::move(jar);
    auto shared_account = std::make_shared<SharedAccount>();
    shared_account->id = config.account.id ? config.account.id : state.current_account_id();

    // Takes copies of the shared pointers, which must happen before the handle's initialiser moves
    // them away.
    SessionRefresher refresher(base_url, *csrf, tracking_id, shared_jar, shared_account);
    auto history = std::make_shared<HistoryTap>();
    // The streamer now owns the channel, but no thread runs until its start() is called. The
    // default settings leave the refresh interval at zero, so the refresher is carried without
    // being used.
    auto streamer = std::make_unique<DxTradeStreamer>(std::move(channel), std::move(refresher), StreamSettings{},
                                                      history);
    auto handle = std::make_shared<DxTradeHandle>(DxTradeHandle::Fields{
        .base_url = base_url,
        .csrf_token = *csrf,
        .tracking_id = tracking_id,
        .default_stock_route = std::move(default_stock_route),
        .http = std::move(http),
        .cookies = std::move(shared_jar),
        .account_id = std::move(shared_account),
        .allow_live = config.account.allow_live,
        .history = std::move(history),
    });
    return BrokerSession{std::move(state), std::move(handle), std::move(streamer)};
}

}  // namespace quorvane::dxtrade
