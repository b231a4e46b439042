// Broker-neutral domain records. Plain value types: every field public, almost
// every field optional (absent in the source), freely copied. Field order is
// the declaration order the debug renderings and JSON forms follow.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvane {

using Json = nlohmann::json;
using OptText = std::optional<std::string>;
using OptF64 = std::optional<double>;
using OptI64 = std::optional<std::int64_t>;

struct OrderLeg {
    OptText instrument;
    OptText position_effect;
    OptF64 price;
    OptF64 leg_ratio;
    OptF64 quantity;
    OptF64 filled_quantity;
    OptF64 remaining_quantity;
    OptF64 average_price;

    friend bool operator==(const OrderLeg&, const OrderLeg&) = default;
};

struct Order {
    OptText account;
    OptText order_id;  // read via string_or_number
    OptText order_code;
    OptI64 version;
    OptText client_order_id;
    OptText action_code;
    OptI64 leg_count;
    OptText order_type;  // JSON key "type"
    OptText instrument;
    OptText status;
    std::optional<bool> final_status;
    OptText side;
    OptText tif;
    std::optional<std::vector<OrderLeg>> legs;
    OptText issue_time;
    OptText transaction_time;
    OptText order_chain_id;  // read via string_or_number
    OptF64 quantity;
    OptF64 limit_price;
    OptF64 average_price;
    OptF64 filled_quantity;
    OptF64 remaining_quantity;
    OptText reject_reason;
    OptText time_in_force;
    std::optional<Json> instruments;
    OptI64 created_time;
    OptI64 modified_time;
    OptI64 last_fill_time;
    // The trigger price of a stop order (DXtrade "stopPrice", IBKR the
    // auxPrice of STP and STP LMT). Not in the order's JSON form
    // (order_to_json), whose keys are fixed.
    OptF64 stop_price;
    // What tells the order apart where its id alone does not (TWS numbers
    // orders per API client, so two clients' orders can share an id): the
    // broker's permanent id, once it gave one, and the id of the client that
    // placed it. The order id stays what is shown and what a cancel names.
    // Not in order_to_json.
    OptI64 perm_id;
    OptI64 api_client_id;

    friend bool operator==(const Order&, const Order&) = default;
};

struct PositionKey {
    OptText instrument_id;
    OptText position_code;

    friend bool operator==(const PositionKey&, const PositionKey&) = default;
};

struct Position {
    OptText uid;
    OptText account_id;
    std::optional<PositionKey> position_key;
    OptF64 quantity;
    OptF64 cost;
    OptF64 cost_basis;
    OptF64 open_cost;
    OptF64 margin_rate;
    OptI64 time;
    OptI64 modified_time;
    OptText user_login;
    std::optional<Json> take_profit;
    std::optional<Json> stop_loss;
    OptText symbol;

    friend bool operator==(const Position&, const Position&) = default;
};

struct Instrument {
    OptText id;
    OptText symbol;
    OptText description;
    OptText instrument_type;  // JSON key "type"
    OptText subtype;
    OptText currency;
    std::optional<std::int32_t> currency_precision;
    std::optional<std::int32_t> precision;
    OptF64 pips_size;
    OptF64 quantity_increment;
    std::optional<std::int32_t> quantity_precision;
    OptF64 price_increment;
    OptF64 lot_size;
    OptF64 multiplier;
    std::optional<bool> open;
    OptText trading_hours;
    std::optional<std::map<std::string, std::string>> additional_fields;

    friend bool operator==(const Instrument&, const Instrument&) = default;
};

struct Account {
    std::string id;
    OptText account_code;
    OptText cash_type;
    std::optional<std::vector<std::string>> trade_asset_types;
    OptText currency;
    std::optional<bool> paper;

    friend bool operator==(const Account&, const Account&) = default;
};

struct AccountMetrics {
    OptF64 available_funds;
    OptF64 open_pl;
    OptF64 equity;
    OptF64 initial_margin;
    OptF64 maintenance_margin;
    OptF64 net_liquidation;
    OptF64 cash_without_loan;
    OptF64 stock_buying_power;
    OptF64 settled_funds;
    OptF64 day_closed_pl;
    OptF64 day_net_pl;
    OptF64 day_open_pl;

    friend bool operator==(const AccountMetrics&, const AccountMetrics&) = default;
};

struct PriceQuote {
    std::string symbol;
    OptF64 bid;
    OptF64 ask;
    OptF64 last;
    OptI64 timestamp;
    OptI64 volume;
    // The previous session's closing price, where the broker sends one (IBKR).
    OptF64 prev_close = std::nullopt;
    // The sizes at the bid and the ask, where the broker's quote carries them
    // (IBKR: with each bid and ask price tick; DXtrade's quote has none: its
    // order book gives them).
    OptF64 bid_size = std::nullopt;
    OptF64 ask_size = std::nullopt;

    friend bool operator==(const PriceQuote&, const PriceQuote&) = default;
};

struct SymbolSuggest {
    OptF64 tick_size;
    OptText id;
    OptText symbol;
    OptText description;
    OptText instrument_type;
    OptText exchange;

    friend bool operator==(const SymbolSuggest&, const SymbolSuggest&) = default;
};

enum class ShortLocateStatus { Pending, Quoted, Accepted, Declined, Expired, Failed };

// "Pending", "Quoted", ... as shown to users.
const char* debug_text(ShortLocateStatus status);

struct ShortLocateQuote {
    std::int64_t available_quantity = 0;
    double rate_per_share = 0;
    double total_cost = 0;
    std::string expires_at;

    friend bool operator==(const ShortLocateQuote&, const ShortLocateQuote&) = default;
};

struct ShortLocateRequest {
    std::string id;
    std::string symbol;
    std::int64_t requested_quantity = 0;
    std::string destination;
    ShortLocateStatus status = ShortLocateStatus::Pending;
    std::optional<ShortLocateQuote> quote;
    std::string created_at;

    friend bool operator==(const ShortLocateRequest&, const ShortLocateRequest&) = default;
};

// The JSON form of an order: every key present in fixed order, absent values
// as null, legs null when absent; instruments and the epoch times never written.
nlohmann::ordered_json order_to_json(const Order& order);

// nan_as_none writing: absent, NaN or infinite -> null, otherwise the number.
nlohmann::ordered_json nan_as_none(const OptF64& value);

// Epoch milliseconds as "%Y-%m-%dT%H:%M:%SZ" (UTC, milliseconds dropped, not
// rounded); empty text outside the representable range.
std::string epoch_ms_to_iso(std::int64_t ms);
// The same with its milliseconds: "%Y-%m-%dT%H:%M:%S.mmmZ".
std::string epoch_ms_to_iso_ms(std::int64_t ms);

}  // namespace quorvane
