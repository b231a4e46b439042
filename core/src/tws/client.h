// Our TWS API client: one TCP connection to TWS / IB Gateway, a reader
// thread that decodes every message and routes it to the subscription that
// asked for it, and the request operations the IBKR adapter uses.
//
// Thread safety: every operation may be called from any thread. Ownership:
// share the client by shared_ptr; dropping the last reference closes the
// socket, stops the reader thread and ends every open subscription (their
// receives then report Disconnected).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "quorvane/channel.h"
#include "tws/messages.h"

namespace quorvane::tws {

// A failure of the client, kept apart by kind so callers can retry a reset.
struct ClientError {
    enum class Kind {
        Io,              // socket-level failure (refused, unreachable, ...): the OS text
        ConnectionReset, // the connection closed or was reset
        ServerVersion,   // the server is too old for the request
        Server,          // TWS answered the request with an error message
        Timeout,         // no answer in time
        Protocol,        // the server sent something we cannot read
    };
    Kind kind;
    std::string message;  // complete text, e.g. "TWS error 200: No security definition..."
    std::int64_t code = 0;  // TWS error code for Kind::Server

    const std::string& text() const { return message; }
};

template <typename T>
using ClientResult = std::expected<T, ClientError>;

// The answer to an executions request: the executions, and the commission
// reports that came for them (by execution id), in arrival order.
struct Executions {
    std::vector<Execution> executions;
    std::vector<CommissionReport> commissions;
};

namespace detail {
struct Core;
enum class RouteKind : int;
}  // namespace detail

// The receiving end of one request's replies (or of the order-update stream).
// Not thread-safe: one thread reads it. Dropping it unregisters its route.
class Subscription {
public:
    Subscription(std::shared_ptr<detail::Core> core, std::uint64_t route, std::int64_t id,
                 Receiver<Incoming> receiver);
    Subscription(Subscription&&) noexcept = default;
    Subscription& operator=(Subscription&& other) noexcept;
    ~Subscription() { release(); }

    // The request id (or order id for a cancel; -1 where TWS uses none).
    std::int64_t id() const { return id_; }
    // Ok with an item; Disconnected once the request ended (end marker already
    // delivered, an error delivered, or the connection gone).
    Received<Incoming> recv() { return receiver_.recv(); }
    Received<Incoming> recv_timeout(std::chrono::steady_clock::duration d) { return receiver_.recv_timeout(d); }
    Received<Incoming> try_recv() { return receiver_.try_recv(); }

private:
    void release() noexcept;

    std::weak_ptr<detail::Core> core_;
    std::uint64_t route_;
    std::int64_t id_;
    Receiver<Incoming> receiver_;
};

class TwsClient {
public:
    // Connects, performs the handshake and the start-API request, and waits
    // (up to `timeout`) for the first next-valid-id. A server error such as a
    // duplicate client id (326) followed by a close fails with its text and
    // "connection reset".
    static ClientResult<std::shared_ptr<TwsClient>> connect(const std::string& host, int port,
                                                            std::int64_t client_id,
                                                            std::chrono::milliseconds timeout = std::chrono::seconds(10));
    ~TwsClient();
    TwsClient(const TwsClient&) = delete;
    TwsClient& operator=(const TwsClient&) = delete;

    int server_version() const;
    const std::string& connection_time() const { return connection_time_; }
    std::int64_t client_id() const { return client_id_; }
    bool is_connected() const;

    // Request 17: the comma-separated account codes.
    ClientResult<std::string> managed_accounts(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Request 62: rows until AccountSummaryEnd; stays open until cancelled.
    ClientResult<Subscription> account_summary(std::string_view group, std::string_view tags);
    ClientResult<void> cancel_account_summary(std::int64_t req_id);
    // Request 61: rows until PositionEnd; then cancel.
    ClientResult<Subscription> positions();
    ClientResult<void> cancel_positions();
    // Request 16: OpenOrder and OrderStatus items until OpenOrderEnd.
    ClientResult<Subscription> all_open_orders();
    // The order-update stream: OpenOrder, OrderStatus, Execution, CommissionReport
    // and ServerError notices not tied to a request. Never ends on its own.
    ClientResult<Subscription> order_updates();
    // The market-data stream: every tick, depth row and trade print of the
    // market-data requests below, and the errors TWS answers them with (such as
    // 200 for an unknown contract or 354 for data not subscribed; a failing
    // error ends that request). Never ends on its own; open one per session.
    ClientResult<Subscription> market_feed();
    // Request 1 (streaming, not a snapshot): the request id, whose TickPrice,
    // TickSize, TickGeneric and TickString items arrive on the market feed.
    ClientResult<std::int64_t> req_market_data(const Contract& contract, std::string_view generic_ticks = "");
    ClientResult<void> cancel_market_data(std::int64_t req_id);
    // Request 10: DepthRow items for up to `rows` levels a side.
    ClientResult<std::int64_t> req_market_depth(const Contract& contract, int rows);
    ClientResult<void> cancel_market_depth(std::int64_t req_id);
    // Request 97 (servers from version 137): TickByTickTrade items; tick_type "Last" or "AllLast".
    ClientResult<std::int64_t> req_tick_by_tick(const Contract& contract, std::string_view tick_type);
    ClientResult<void> cancel_tick_by_tick(std::int64_t req_id);
    // Request 92: PnlUpdate items until cancelled.
    ClientResult<Subscription> pnl(std::string_view account, std::string_view model_code);
    ClientResult<void> cancel_pnl(std::int64_t req_id);
    // A fresh order id: the larger of TWS's next-valid-id and one above every
    // order id seen so far (open orders and statuses), counted up per call.
    std::int64_t next_order_id();
    ClientResult<void> place_order(std::int64_t order_id, const Contract& contract, const OrderFields& order);
    // Places (or, with the id of a working order, modifies) an order and
    // follows it: every OpenOrder and OrderStatus of that id, and every error
    // naming it (which then no longer reaches the order-update stream), until
    // the subscription is dropped.
    ClientResult<Subscription> place_order_watched(std::int64_t order_id, const Contract& contract,
                                                   const OrderFields& order);
    // Request 4: OrderStatus and ServerError items for that order id; the
    // subscription ends after a cancelled status or a failing error.
    ClientResult<Subscription> cancel_order(std::int64_t order_id);
    // Contract details until the end marker; an error for the request fails it.
    ClientResult<std::vector<ContractDetails>> contract_details(const Contract& contract,
                                                                std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Request 7: the executions the filter matches (TWS keeps the day's),
    // until their end marker and then up to `commission_grace` for the
    // commission reports still missing. An error for the request fails it.
    ClientResult<Executions> executions(const ExecutionFilter& filter,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(20),
                                        std::chrono::milliseconds commission_grace = std::chrono::seconds(1));
    // Request 99 (servers from version 150): the orders that ended, until the end marker.
    ClientResult<std::vector<CompletedOrder>> completed_orders(bool api_only,
                                                               std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Request 81: the one reply with contract descriptions.
    ClientResult<std::vector<ContractDescription>> matching_symbols(std::string_view pattern,
                                                                    std::chrono::milliseconds timeout = std::chrono::seconds(20));

private:
    TwsClient() = default;
    ClientResult<void> send(const std::string& body);
    // Registers a route for the replies, then sends `body`; the route goes away
    // with the returned subscription (or at once when sending fails).
    ClientResult<Subscription> request(detail::RouteKind kind, std::int64_t id, const std::string& body);
    // A route that is not tied to one request (order updates, market feed).
    ClientResult<Subscription> open_stream(detail::RouteKind kind);
    // Sends a market-data request whose replies go to the market feed.
    ClientResult<std::int64_t> market_request(std::int64_t id, const std::string& body);
    ClientResult<void> market_cancel(std::int64_t id, const std::string& body);
    ClientResult<void> require(int min_version, std::string_view feature) const;

    std::shared_ptr<detail::Core> core_;
    std::string connection_time_;
    std::int64_t client_id_ = 0;
};

}  // namespace quorvane::tws
