// The seam between the front end and the broker adapters: the normalised
// event stream (BrokerEvent), the request operations (BrokerHandle), the push
// stream starter (BrokerStreamer) and the bundle a connect returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "quorvane/channel.h"
#include "quorvane/error.h"
#include "quorvane/fill.h"
#include "quorvane/order_request.h"
#include "quorvane/stop.h"
#include "quorvane/types.h"

namespace quorvane {

using RouteMap = std::map<std::string, std::map<std::string, std::string>>;
using SettingsMap = std::map<std::string, std::string>;

namespace ev {
struct Accounts {
    std::vector<Account> accounts;
    std::optional<Account> current;
};
struct AccountSwitched {
    std::string account_id;
};
struct AccountMetrics {
    quorvane::AccountMetrics metrics;
    std::string account_id;
};
// Orders of one account. Complete: the account's whole order list (DXtrade
// pushes it so; a listing at connect). Changed: only orders that changed,
// to be merged by order id into what is known (TWS reports one order at a
// time, the account's and other clients' alike). History: orders a history
// request was answered with (DXtrade pushes them as order lists too), not
// the account's working list, which they leave as it is.
struct Orders {
    enum class Scope { Complete, Changed, History };
    std::string account_id;
    std::vector<Order> orders;
    Scope scope = Scope::Complete;
};
struct Positions {
    std::string account_id;
    std::vector<Position> positions;
};
struct Instruments {
    std::vector<Instrument> instruments;
};
struct PriceUpdate {
    PriceQuote quote;
};
struct ShortLocateDestinations {
    std::vector<std::string> destinations;
};
struct ShortLocateUpdate {
    ShortLocateRequest request;
};
struct OrderRejection {
    std::string order_code;
    std::string symbol;
    std::string reason;
};
struct DepthVenue {
    std::string exchange_code;
    std::int64_t size = 0;
};
struct DepthLevel {
    double price = 0;
    std::int64_t size = 0;
    std::vector<DepthVenue> participants;
};
struct MarketDepth {
    std::string symbol;
    std::vector<DepthLevel> bids;
    std::vector<DepthLevel> asks;
};
struct TimeAndSale {
    std::string symbol;
    std::string exchange_code;
    std::int64_t time = 0;
    double price = 0;
    double size = 0;
};
struct DefaultRoutes {
    RouteMap routes;
};
struct UserSettings {
    SettingsMap settings;
};
struct Idle {};
// The last event of every stream: why it ended ("stop_requested",
// "server_close_frame", "read_error", "connection_lost", ...).
struct Disconnected {
    std::string reason;
};
// Executions as they happen (TWS: each execution, and again once its
// commission report came), or the broker's answer to a request for them.
struct Fills {
    std::string account_id;
    std::vector<Fill> fills;
};
// Words for the trader from the agent, not the broker (a bracket it holds
// stopped): the front ends attached to it show them as they come.
struct Notice {
    std::string text;
};
}  // namespace ev

// The variant index is the event's discriminant (printed as "Discriminant(n)");
// new variants go at the end, so the others keep their numbers.
using BrokerEvent =
    std::variant<ev::Accounts, ev::AccountSwitched, ev::AccountMetrics, ev::Orders, ev::Positions, ev::Instruments,
                 ev::PriceUpdate, ev::ShortLocateDestinations, ev::ShortLocateUpdate, ev::OrderRejection,
                 ev::MarketDepth, ev::TimeAndSale, ev::DefaultRoutes, ev::UserSettings, ev::Idle, ev::Disconnected,
                 ev::Fills, ev::Notice>;

// The event's orders when they are the account's (a complete list or
// changes); none for other events and for a history request's answer, which
// says nothing of what works now.
inline const ev::Orders* live_orders(const BrokerEvent& event) {
    const auto* orders = std::get_if<ev::Orders>(&event);
    return orders && orders->scope != ev::Orders::Scope::History ? orders : nullptr;
}

// What a broker can do, as data: the order rules and the front ends read
// this instead of testing the broker's name.
struct Capabilities {
    // Takes stop and stop-limit orders (otherwise MARKET and LIMIT only).
    bool stop_orders = true;
    // cancel_order takes the order's chain id where it has one (else its id).
    bool cancel_by_chain_id = false;
    // Closes a whole position in one request (close_position).
    bool whole_position_close = false;
    // Short locates can be requested, and a short needs one unless the
    // instrument says it is easy to borrow.
    bool locates = false;
    // cancel_order returns only once the broker confirmed the cancel.
    bool cancel_confirmed_on_return = false;
    // Only the connection that placed an order (TWS: its client id) can
    // cancel it; otherwise any connection to the account can.
    bool orders_owned_by_connection = false;
    // Takes trailing stops (OrderType::TrailingStop, by an amount or a percent).
    bool trailing_stops = false;
    // modify_order changes a working order in place (the same id, its queue
    // kept where the broker keeps it) and returns once the broker reported the
    // new values. Without it a change is a cancel and a new order.
    bool native_modify = false;
    // place_bracket sends an entry with its two exits linked to it, the exits
    // one-cancels-the-other, nothing working before all three are in.
    bool native_brackets = false;
    // place_held_bracket is served: a holder (the agent) places the exits of
    // a bracket the broker does not link as its entry fills, and keeps them
    // across its restarts.
    bool held_brackets = false;
    // Fills come with the broker's commissions.
    bool commissions = false;
    // Fills are told only inside the orders (each order's filled quantity at
    // its average price), not as executions of their own.
    bool fills_in_orders = false;
    // The broker's name as the screen shows it.
    std::string display_name;
};

// What the two brokers this program speaks can do (their handles return these).
Capabilities dxtrade_capabilities();
Capabilities ibkr_capabilities();

class BrokerHandle;

// What the caller of one operation (an order, cancel, close or locate answer
// sent by the desk) says besides its arguments.
struct CallTerms {
    // When the caller stops waiting, on the machine's monotonic clock (the
    // same in every process): nothing is started after it.
    std::chrono::steady_clock::time_point deadline;
    // Where an answer that comes after the caller stopped waiting is written
    // down: the audit trail, the intent line it answers and that intent's
    // venue, and the trail's word for a success ("acknowledged", "cancelled").
    struct Record {
        std::string audit_path;
        std::string intent_id;
        std::string broker;
        std::string account;
        bool paper = false;
        std::string sent_outcome;
    };
    std::optional<Record> late;
};

// A handle whose operations keep one call's terms, and how long after the
// deadline they may take to return with what became of them.
struct BoundHandle {
    std::shared_ptr<BrokerHandle> handle;
    std::chrono::milliseconds settles_within{0};
};

// Request/response operations of one broker session. Shared between the caller
// and the adapter's threads; every implementation is safe to call from any thread.
class BrokerHandle {
public:
    virtual ~BrokerHandle() = default;

    // Places one order; returns once the broker took it (what that means is
    // the adapter's: DXtrade answers the request, TWS only receives it).
    virtual Result<OrderAck> place_order(const OrderRequest& request) = 0;
    virtual Result<std::string> cancel_order(const std::string& account_id, const std::string& order_id) = 0;
    // Changes the working order `order_id` to `request` (its new quantity,
    // the whole order's, and prices; symbol, side and type unchanged) and
    // returns once the broker reported the new values. By default: not
    // supported (cause Unsupported, nothing sent); see Capabilities::native_modify.
    virtual Result<OrderAck> modify_order(const std::string& order_id, const OrderRequest& request);
    // Places an entry and its exits as one linked group (see BracketRequest);
    // returns once all three were sent, with their ids. By default: not
    // supported; see Capabilities::native_brackets.
    virtual Result<BracketAck> place_bracket(const BracketRequest& request);
    // Places the entry of a bracket whose exits a holder keeps (see
    // HeldBracketRequest) and, once the broker took it, hands the holder the
    // bracket before it returns. By default: not supported; see
    // Capabilities::held_brackets.
    virtual Result<HeldBracketAck> place_held_bracket(const HeldBracketRequest& request);
    virtual Result<std::string> close_position(const std::string& position_code, const std::string& symbol) = 0;
    virtual Result<std::vector<SymbolSuggest>> search_symbol(const std::string& query) = 0;
    virtual Result<Instrument> get_instrument_info(const std::string& symbol) = 0;
    virtual Result<void> switch_account(const std::string& account_id) = 0;
    // The subscriptions and listings below answer "not supported" (a Config
    // error, cause Unsupported: nothing was sent) where an adapter does not
    // provide them, never an empty success.
    virtual Result<void> subscribe_quotes(const std::vector<std::string>& symbols);
    // Stops the quotes of `symbols`, subscribed before. By default: not
    // supported (Cause::Unsupported); the quotes keep coming.
    virtual Result<void> unsubscribe_quotes(const std::vector<std::string>& symbols);
    virtual Result<void> subscribe_depth(const std::vector<std::string>& add, const std::vector<std::string>& remove);
    virtual Result<void> subscribe_timeandsale(const std::vector<std::string>& add,
                                               const std::vector<std::string>& remove);
    virtual Result<std::vector<Position>> get_positions();
    virtual Result<std::vector<Order>> get_orders();
    virtual const char* broker_name() const = 0;
    // By default: stop orders, cancels by order id, nothing else.
    virtual Capabilities capabilities() const;
    // Whether the quotes' price updates carry the previous close (so a
    // change on the day can be shown).
    virtual bool quotes_carry_close() const { return false; }
    virtual Result<void> request_order_history(std::int64_t from_ms, std::int64_t to_ms);
    // The current account's fills timed within [from_ms, to_ms], oldest
    // first, as the broker reports them when asked. By default the Config
    // error "Fills are not supported by this broker" (Unsupported).
    virtual Result<std::vector<Fill>> fetch_fills(std::int64_t from_ms, std::int64_t to_ms);
    virtual Result<void> request_short_locate(const std::string& symbol, std::int64_t quantity,
                                              const std::string& destination);
    virtual Result<void> accept_short_locate(const std::string& locate_id);
    virtual Result<void> decline_short_locate(const std::string& locate_id);
    virtual void disconnect();

    // The same session with its operations bound to `terms`, for a handle
    // that hands them to another process (the agent's): an operation not
    // started by the deadline is never started (it fails as not sent), one
    // still running then is given up (its outcome unknown, its late answer
    // written down as terms.late says), and each returns by the deadline
    // plus settles_within. None (the default): the operations run in this
    // process, bounded by the adapter's own time limits.
    virtual std::optional<BoundHandle> bind(const CallTerms& terms) const;

    // Dry runs: the exact request place_order, cancel_order or close_position
    // would send with these arguments (method, URL and body), without sending
    // anything; none when the broker has no text form of its requests.
    virtual std::optional<std::string> describe_order(const OrderRequest& request) const;
    virtual std::optional<std::string> describe_cancel(const std::string& account_id,
                                                       const std::string& order_id) const;
    virtual std::optional<std::string> describe_close(const std::string& position_code,
                                                      const std::string& symbol) const;
};

// The threads feeding an event stream. Their owner may ask them to stop and
// join them: request_stop returns at once, stop also waits, which for the
// adapters' streams takes well under a second. Destroying it without stop
// detaches whatever still runs (a one-shot program that ends with _Exit
// relies on that); a long-lived owner calls stop.
class StreamThread {
public:
    StreamThread() = default;
    // One thread that cannot be asked to stop; stop only joins it.
    explicit StreamThread(std::thread thread);
    StreamThread(std::vector<std::thread> threads, std::shared_ptr<StopSignal> stop);
    StreamThread(StreamThread&&) noexcept = default;
    StreamThread& operator=(StreamThread&& other) noexcept;
    StreamThread(const StreamThread&) = delete;
    StreamThread& operator=(const StreamThread&) = delete;
    ~StreamThread() { release(); }

    void request_stop();
    // Requests the stop, then joins every thread. Not from one of its threads.
    void stop();
    bool running() const;

private:
    void release();
    std::vector<std::thread> threads_;
    std::shared_ptr<StopSignal> stop_;
};

struct EventStream {
    Receiver<BrokerEvent> events;
    StreamThread thread;
};

// Starts a broker's push stream. Consumed by start (call it once).
class BrokerStreamer {
public:
    virtual ~BrokerStreamer() = default;
    virtual Result<EventStream> start() = 0;
};

}  // namespace quorvane
