// One order as a value: what BrokerHandle::place_order takes, the single
// validation of its free-text form, and what a placed order comes back as.
// Pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "quorvane/error.h"

namespace quorvane {

enum class OrderSide { Buy, Sell };
// TrailingStop: a stop that follows the market by a fixed amount or percent
// (the trail) and then trades as a market order.
enum class OrderType { Market, Limit, StopMarket, StopLimit, TrailingStop };
enum class TimeInForce { Day, Gtc, Ioc };
enum class PositionEffect { Opening, Closing };

// The texts a broker's order entry uses for each value: "BUY" "SELL";
// "MARKET" "LIMIT" "STOP_MARKET" "STOP_LIMIT" "TRAILING_STOP"; "DAY" "GTC" "IOC";
// "OPENING" "CLOSING".
const char* to_text(OrderSide side);
const char* to_text(OrderType type);
const char* to_text(TimeInForce tif);
const char* to_text(PositionEffect effect);

// An order's status as the brokers' texts name it (in any case): DXtrade's
// and the normalised IBKR ones. COMPLETED and FILLED are Filled, CANCELED
// and CANCELLED Cancelled; a text it does not know is Other.
enum class OrderStatus { Pending, Working, PartiallyFilled, Filled, Cancelled, Rejected, Expired, Other };
OrderStatus order_status(std::string_view text);
// The one rule of which orders are over: filled, cancelled, rejected or expired.
bool is_final(OrderStatus status);

// A single-leg order. Which prices an adapter sends depends on the type
// (a limit price for Limit and StopLimit, a stop price for StopMarket and
// StopLimit, the trail for TrailingStop: an amount or a percent, one of the
// two); each adapter says which types and fields it supports.
struct OrderRequest {
    std::string symbol;
    OrderSide side = OrderSide::Buy;
    double quantity = 0;  // shares; its sign is ignored, the side decides
    OrderType type = OrderType::Market;
    std::optional<double> limit_price;
    std::optional<double> stop_price;
    TimeInForce time_in_force = TimeInForce::Day;
    std::optional<PositionEffect> position_effect;  // absent: the broker's default (opening)
    std::optional<std::int64_t> instrument_id;       // the broker's instrument id, when known
    std::optional<double> trail_amount;              // TrailingStop: the stop trails by this much
    std::optional<double> trail_percent;             // TrailingStop: or by this percent of the price

    friend bool operator==(const OrderRequest&, const OrderRequest&) = default;
};

// An entry with its two exits, a one-cancels-the-other pair that protects
// what the entry fills: a stop-loss (StopMarket) and a take-profit (Limit),
// both on the opposite side, each of the entry's quantity.
struct BracketRequest {
    OrderRequest entry;
    OrderRequest stop_loss;
    OrderRequest take_profit;

    friend bool operator==(const BracketRequest&, const BracketRequest&) = default;
};

// A bracket handed to a holder (the agent) for a broker that does not link
// orders: the entry to place now, and the exits the holder places as the
// entry fills. `id` names the bracket in the holder's listing and audit
// lines (the entry's audit intent id); `command` is the entry's ("buy"), the
// exits go out as "{command} stop-loss" and "{command} take-profit".
struct HeldBracketRequest {
    BracketRequest orders;
    std::string id;
    std::string command;

    friend bool operator==(const HeldBracketRequest&, const HeldBracketRequest&) = default;
};

// The ids a broker sent a bracket's three orders under.
struct BracketAck {
    std::int64_t entry = 0;
    std::int64_t stop_loss = 0;
    std::int64_t take_profit = 0;

    friend bool operator==(const BracketAck&, const BracketAck&) = default;
};

// What the broker answered to a placed order.
struct OrderAck {
    // DXtrade: the order reply's body, unread (any status below 400).
    struct ReplyBody {
        std::string text;
        friend bool operator==(const ReplyBody&, const ReplyBody&) = default;
    };
    // IBKR: the order id the order was sent under; TWS reports its fate on
    // the order stream.
    struct OrderId {
        std::int64_t id = 0;
        friend bool operator==(const OrderId&, const OrderId&) = default;
    };
    std::variant<ReplyBody, OrderId> value;

    // The confirmation text: the reply body, or "Order {id} submitted".
    std::string confirmation() const;
    friend bool operator==(const OrderAck&, const OrderAck&) = default;
};

// What a holder answered to a held bracket: the broker's answer to the
// entry, and whether the holder keeps the exits from now on (else why not:
// the entry then works without them).
struct HeldBracketAck {
    OrderAck entry;
    bool held = false;
    std::string not_held;

    friend bool operator==(const HeldBracketAck&, const HeldBracketAck&) = default;
};

// "BUY" or "SELL" in any ASCII case. Anything else is the Config error
// `Invalid order side "{side}": expected BUY or SELL` (cause Invalid).
Result<OrderSide> parse_side(std::string_view side);
// The wire text of parse_side's result ("BUY" / "SELL"), or its error.
Result<std::string> normalise_side(std::string_view side);
// An optional sign then decimal digits within the signed 64-bit range;
// anything else gives none.
std::optional<std::int64_t> parse_instrument_id(std::string_view text);

// Reads the free-text form of an order, checking in this order:
// - side: as parse_side;
// - order type: exactly "MARKET", "LIMIT", "STOP_MARKET" or "STOP_LIMIT",
//   else "Unsupported order type: {text}";
// - time in force: "DAY", "GTC" or "IOC" in any case, else
//   "Unsupported time in force: {text}";
// - position effect: exactly "OPENING" or "CLOSING" when given, else
//   "Unsupported position effect: {text}";
// - instrument id: as parse_instrument_id; unreadable ids are left out.
// Every refusal is a Config error with cause Invalid; quantity and prices
// are taken as they are.
Result<OrderRequest> parse_order_request(const std::string& symbol, const std::string& side, double quantity,
                                         const std::string& order_type, std::optional<double> limit_price,
                                         std::optional<double> stop_price, const std::string& time_in_force,
                                         const std::optional<std::string>& position_effect,
                                         const std::optional<std::string>& instrument_id);

}  // namespace quorvane
