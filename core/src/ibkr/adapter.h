// The IBKR adapter: the broker handle and streamer over our TWS API client,
// and the fetch operations shared by connect, the handle and the threads.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "quorvane/broker.h"
#include "ibkr/market_data.h"
#include "tws/client.h"

namespace quorvane::ibkr {

using Client = std::shared_ptr<tws::TwsClient>;
// How long a stream thread waits on its subscription before it looks at the
// stop request again: the bound on how long a stop takes.
inline constexpr std::chrono::milliseconds kStopSlice{100};
// The session's stop request: set by disconnect (reason "disconnected") or by
// stopping the stream; the stream threads end on it.
using ShutdownFlag = std::shared_ptr<StopSignal>;

// Process-wide: every connect adds one, so a second connect uses the next client id.
extern std::atomic<std::int32_t> CLIENT_ID_OFFSET;

// The BrokerHandle of an IBKR session. Thread-safe; shared by the session and
// the streamer's threads. The client is present from connect until disconnect.
class IbkrHandle : public BrokerHandle {
public:
    IbkrHandle(ShutdownFlag shutdown, Client client, std::string account);

    // The shared client, or the Config error "IBKR client disconnected".
    Result<Client> client() const;
    // The current account code (copied under the read lock).
    std::string account() const;
    const ShutdownFlag& shutdown_flag() const { return shutdown_; }
    // The session's market-data registry, shared with the market-data thread.
    const std::shared_ptr<MarketData>& market() const { return market_; }

    // Market, limit, stop, stop-limit and trailing-stop orders, each with its
    // prices (STP and STP LMT carry the stop as the auxiliary price, TRAIL its
    // trailing amount there or a trailing percent); the position effect and
    // instrument id are not used. Returns once the order was sent, with the
    // order id it went under.
    Result<OrderAck> place_order(const OrderRequest& request) override;
    // The same order id sent again with the new quantity and prices (its
    // links kept); returns once TWS reports the new values, fails Rejected on
    // TWS's error for it, Timeout when neither comes within 10 s.
    Result<OrderAck> modify_order(const std::string& order_id, const OrderRequest& request) override;
    // The parent (transmit false), the stop-loss and the take-profit (parentId
    // the parent, one OCA group that reduces on fill, the last one transmit true).
    Result<BracketAck> place_bracket(const BracketRequest& request) override;
    Result<std::string> cancel_order(const std::string& account_id, const std::string& order_id) override;
    Result<std::string> close_position(const std::string& position_code, const std::string& symbol) override;
    Result<std::vector<SymbolSuggest>> search_symbol(const std::string& query) override;
    Result<Instrument> get_instrument_info(const std::string& symbol) override;
    Result<void> switch_account(const std::string& account_id) override;
    // Start (and for removals cancel) TWS market-data requests; the data
    // arrives on the event stream as PriceUpdate, MarketDepth and TimeAndSale.
    Result<void> subscribe_quotes(const std::vector<std::string>& symbols) override;
    Result<void> unsubscribe_quotes(const std::vector<std::string>& symbols) override;
    Result<void> subscribe_depth(const std::vector<std::string>& add, const std::vector<std::string>& remove) override;
    Result<void> subscribe_timeandsale(const std::vector<std::string>& add,
                                       const std::vector<std::string>& remove) override;
    Result<std::vector<Position>> get_positions() override;
    Result<std::vector<Order>> get_orders() override;
    // Asks TWS for the day's executions and its completed orders (servers
    // from version 150); the current account's completed orders, and the
    // executions of the orders they do not name, go out on the order stream
    // as one Orders event (none when there are none). Returns once TWS answered.
    Result<void> request_order_history(std::int64_t from_ms, std::int64_t to_ms) override;
    // The current account's executions TWS has (the day's), with their
    // commission reports.
    Result<std::vector<Fill>> fetch_fills(std::int64_t from_ms, std::int64_t to_ms) override;
    const char* broker_name() const override { return "ibkr"; }
    Capabilities capabilities() const override { return ibkr_capabilities(); }
    bool quotes_carry_close() const override { return true; }  // the close tick of every quote request
    void disconnect() override;

    // The orders this session placed, kept as TWS describes an open order
    // until the order stream takes them: TWS may answer an order it refuses
    // with nothing but error 201 and an Inactive status, and the stream must
    // still report which order that was. `client_id`: this session's, which
    // placed it.
    void remember_placed(tws::OpenOrder order, std::int64_t client_id);
    std::optional<tws::OpenOrder> take_placed(std::int64_t order_id);
    // The order history lists request_order_history found, for the order
    // stream thread to send; oldest first.
    std::vector<std::vector<Order>> take_history();

private:
    ShutdownFlag shutdown_;
    mutable std::mutex client_mutex_;
    Client client_;  // guarded by client_mutex_
    mutable std::shared_mutex account_mutex_;
    std::string account_;  // guarded by account_mutex_
    std::shared_ptr<MarketData> market_ = std::make_shared<MarketData>();
    // Held from taking a new order's id until its frame is written (a
    // bracket's three ids and frames at once): TWS takes a client's new ids
    // only in increasing order, and calls place orders side by side.
    std::mutex placing_mutex_;
    std::mutex placed_mutex_;
    std::map<std::int64_t, tws::OpenOrder> placed_;  // guarded by placed_mutex_
    std::mutex history_mutex_;
    std::vector<std::vector<Order>> history_;  // guarded by history_mutex_
};

// Owns the two subscriptions opened at connect until start hands them to the threads.
class IbkrStreamer : public BrokerStreamer {
public:
    IbkrStreamer(tws::Subscription order_updates, tws::Subscription pnl, std::shared_ptr<IbkrHandle> handle,
                 ShutdownFlag shutdown);
    // Spawns the order stream, P&L and position polling threads; the last of
    // them to end sends the final Disconnected event. Stopping the stream
    // sets the session's shutdown flag. Call once.
    Result<EventStream> start() override;

private:
    std::optional<tws::Subscription> order_updates_;
    std::optional<tws::Subscription> pnl_;
    std::shared_ptr<IbkrHandle> handle_;
    ShutdownFlag shutdown_;
};

// Account summary of `account` (group "All", the 30 tags), cancelled after
// its end marker; nothing when no numeric value arrived or the request failed.
std::optional<AccountMetrics> fetch_account_summary(tws::TwsClient& client, const std::string& account);
// Non-zero positions of `account` in arrival order; never fails (prints and
// returns an empty list).
std::vector<Position> fetch_positions(tws::TwsClient& client, const std::string& account);
// Every open order the session sees, each with the status known when it
// arrived; never fails (prints and returns an empty list).
std::vector<Order> fetch_open_orders(tws::TwsClient& client);
// One of TWS's open-order records, with the status TWS sent before it.
struct OpenOrderRecord {
    tws::OpenOrder open;
    std::optional<tws::OrderStatus> status;
};
// TWS's open-order records (every client's) as they came, read up to the end
// marker, within `wait` when one is given; fails when the request cannot be
// sent, the connection ends first (ConnectionReset) or the time runs out
// (Timeout).
tws::ClientResult<std::vector<OpenOrderRecord>> read_open_orders(
    tws::TwsClient& client, std::optional<std::chrono::steady_clock::duration> wait);

// Thread bodies (exposed for tests). Each ends within about 100 ms of a stop
// request and returns why it ended: "stop_requested", "connection_lost",
// "client_disconnected" or "receiver_gone".
std::string stream_order_updates(tws::Subscription updates, std::shared_ptr<IbkrHandle> handle,
                                 Sender<BrokerEvent> tx, ShutdownFlag shutdown);
std::string stream_pnl(tws::Subscription pnl, std::shared_ptr<IbkrHandle> handle, Sender<BrokerEvent> tx,
                       ShutdownFlag shutdown);
std::string poll_positions(std::shared_ptr<IbkrHandle> handle, Sender<BrokerEvent> tx, ShutdownFlag shutdown);
// Converts market-data feed items into events until the feed ends
// (disconnect), a stop is requested or the receiver is gone; returns why.
// Depth rows already queued are applied together, so a consumer never sees
// a half-applied (even crossed) book.
std::string stream_market_data(tws::Subscription feed, std::shared_ptr<MarketData> market, Sender<BrokerEvent> tx,
                               ShutdownFlag shutdown);

}  // namespace quorvane::ibkr
