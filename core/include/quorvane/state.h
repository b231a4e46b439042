// The in-memory picture of one broker session, updated only by apply().
// Data for an account is shown only while that account is current: snapshots
// arriving before any account is current are buffered per account, snapshots
// for another account are dropped, balances are cached per account.
// Not thread-safe: one thread owns it at a time.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "quorvane/broker.h"
#include "quorvane/types.h"

namespace quorvane {

class AppState {
public:
    std::optional<AccountMetrics> metrics;
    std::vector<Account> accounts;
    std::vector<Position> positions;
    std::vector<Order> orders;
    std::vector<Instrument> instruments;
    std::string connection_status = "Disconnected";
    std::vector<std::string> short_locate_destinations;
    std::vector<ShortLocateRequest> short_locates;
    std::optional<Account> current_account;
    std::unordered_map<std::string, PriceQuote> quotes;
    std::unordered_map<std::string, AccountMetrics> metrics_cache;
    RouteMap default_routes;
    SettingsMap user_settings;
    std::unordered_map<std::string, std::vector<Position>> pending_positions;
    std::unordered_map<std::string, std::vector<Order>> pending_orders;

    // Consumes one event. With QUORVANE_DEBUG set, writes "[state] ..." lines to stderr.
    void apply(BrokerEvent event);

    std::optional<std::string> current_account_id() const;
    // True when no account is current; otherwise `account_id` is non-empty and the current id.
    bool is_current_account(const std::string& account_id) const;
    // True when user_settings holds "DEFAULT_ORDER_ROUTE_{current id} STOCK".
    bool has_user_route() const;

private:
    void on(ev::Accounts e);
    void on(ev::AccountSwitched e);
    void on(ev::AccountMetrics e);
    void on(ev::Orders e);
    void on(ev::Positions e);
    void on(ev::Instruments e);
    void on(ev::PriceUpdate e);
    void on(ev::ShortLocateDestinations e);
    void on(ev::ShortLocateUpdate e);
    void on(ev::OrderRejection e);
    void on(ev::DefaultRoutes e);
    void on(ev::UserSettings e);
    void on(ev::MarketDepth) {}
    void on(ev::TimeAndSale) {}
    void on(ev::Idle) {}
    void on(ev::Disconnected) {}
    void on(ev::Fills) {}  // the fills are kept by their consumers (FillBook), not here
    void on(ev::Notice) {}

    void fill_missing_symbols(std::vector<Position>& list) const;
};

// Whether an order is over: flagged final by the broker, or in a final
// status (filled, cancelled, rejected, expired; see is_final). The state
// keeps an order merged by id until then; the order checks count it as
// working until then.
bool order_is_over(const Order& order);

// What a connect operation returns: the state after connecting, the shared
// handle, and the streamer (not yet started).
struct BrokerSession {
    AppState state;
    std::shared_ptr<BrokerHandle> handle;
    std::unique_ptr<BrokerStreamer> streamer;
};

}  // namespace quorvane
