// JSON forms of the domain records as the DXtrade server sends them: Order,
// OrderLeg, Position, PositionKey, Instrument and AccountMetrics, each a field
// table for json::read_record. Every key may be missing or null (the field
// stays absent), unknown keys are ignored, a listed key given twice or a value
// of the wrong type fails the record; `nan_as_none` and `string_or_number`
// fields never fail. Also the two REST replies read whole: instrument details
// and symbol suggestions.
#pragma once

#include <string_view>
#include <vector>

#include "dxtrade/json_fields.h"
#include "quorvane/error.h"
#include "quorvane/types.h"

namespace quorvane::dxtrade {

// Instrument details body -> Instrument. Trailing text after the document is an
// error. The error is Error::json whose message is the reader's text naming the
// problem with its line and column.
Result<Instrument> parse_instrument_json(std::string_view body);

// Suggestion body {"root": {"suggests": [...]}} -> one SymbolSuggest per
// suggestion in order (id via value_to_string); errors as above.
Result<std::vector<SymbolSuggest>> parse_suggestions_json(std::string_view body);

// One suggestion of the suggestion service.
struct DxTradeSuggest {
    // Kept as JSON so that the id may be of any kind; parse_suggestions_json turns it into text,
    // so the number 42 and the string "42" both come out as 42.
    std::optional<Json> id;
    OptText name;
    OptText description;
    OptText type;
    OptText exchange;
    // Read as Number, so unlike a NanAsNone field a value of the wrong type fails the record.
    OptF64 tick_size;
};

// The object under "root". An empty list gives an empty result from parse_suggestions_json, not an
// error.
struct MultiAssetRoot {
    std::vector<DxTradeSuggest> suggests;
};

// The outermost object of the reply: from {"root":{"suggests":[{"name":"ABC"}]}}
// root.suggests[0].name becomes ABC, which parse_suggestions_json hands on as the symbol.
struct SuggestResponse {
    MultiAssetRoot root;
};

}  // namespace quorvane::dxtrade

namespace quorvane::dxtrade::json {

// Comes before Table<Order>, whose legs field names RecordOf<OrderLeg>: a specialization has to be
// declared ahead of any use that would instantiate the template for that type.
template <>
struct Table<OrderLeg> {
    static constexpr std::string_view name = "struct OrderLeg";
    // Each entry ties a member, the reader for its value and the JSON key together. std::array
    // deduces its length from this list and needs the entries to share one type, so each call has
    // to return the same type whatever member and reader it names.
    static constexpr std::array fields{
        optional<&OrderLeg::instrument, Text>("instrument"),
        optional<&OrderLeg::position_effect, Text>("positionEffect"),
        optional<&OrderLeg::price, NanAsNone>("price"),
        optional<&OrderLeg::leg_ratio, NanAsNone>("legRatio"),
        optional<&OrderLeg::quantity, NanAsNone>("quantity"),
        optional<&OrderLeg::filled_quantity, NanAsNone>("filledQuantity"),
        optional<&OrderLeg::remaining_quantity, NanAsNone>("remainingQuantity"),
        optional<&OrderLeg::average_price, NanAsNone>("averagePrice"),
    };
};

// Keys and members do not match one to one by name: "type" fills order_type. "tif" and
// "timeInForce" are separate keys with separate members, so a value in one does not fill the
// other.
template <>
struct Table<Order> {
    static constexpr std::string_view name = "struct Order";
    // The reader chosen sets how strict a field is. Prices and quantities use NanAsNone, so an
    // unusable limitPrice is left absent and the rest of the order still arrives, while version,
    // legCount and createdTime use I64 and fail the order on a wrong type. The two ids read with
    // StringOrNumber accept either form.
    static constexpr std::array fields{
        optional<&Order::account, Text>("account"),
        optional<&Order::order_id, StringOrNumber>("orderId"),
        optional<&Order::order_code, Text>("orderCode"),
        optional<&Order::version, I64>("version"),
        optional<&Order::client_order_id, Text>("clientOrderId"),
        optional<&Order::action_code, Text>("actionCode"),
        optional<&Order::leg_count, I64>("legCount"),
        optional<&Order::order_type, Text>("type"),
        optional<&Order::instrument, Text>("instrument"),
        optional<&Order::status, Text>("status"),
        optional<&Order::final_status, Bool>("finalStatus"),
        optional<&Order::side, Text>("side"),
        optional<&Order::tif, Text>("tif"),
        optional<&Order::legs, ListOf<RecordOf<OrderLeg>>>("legs"),
        optional<&Order::issue_time, Text>("issueTime"),
        optional<&Order::transaction_time, Text>("transactionTime"),
        optional<&Order::order_chain_id, StringOrNumber>("orderChainId"),
        optional<&Order::quantity, NanAsNone>("quantity"),
        optional<&Order::limit_price, NanAsNone>("limitPrice"),
        optional<&Order::average_price, NanAsNone>("averagePrice"),
        optional<&Order::filled_quantity, NanAsNone>("filledQuantity"),
        optional<&Order::remaining_quantity, NanAsNone>("remainingQuantity"),
        optional<&Order::reject_reason, Text>("rejectReason"),
        optional<&Order::time_in_force, Text>("timeInForce"),
        optional<&Order::instruments, AnyJson>("instruments"),
        optional<&Order::created_time, I64>("createdTime"),
        optional<&Order::modified_time, I64>("modifiedTime"),
        optional<&Order::last_fill_time, I64>("lastFillTime"),
        optional<&Order::stop_price, NanAsNone>("stopPrice"),
    };
};

// Declared ahead of Table<Position>, which reads it as a nested record under "positionKey".
template <>
struct Table<PositionKey> {
    static constexpr std::string_view name = "struct PositionKey";
    // instrumentId is read as Text, so a bare JSON number here is a wrong type and fails the
    // record, unlike orderId in the Order table.
    static constexpr std::array fields{
        optional<&PositionKey::instrument_id, Text>("instrumentId"),
        optional<&PositionKey::position_code, Text>("positionCode"),
    };
};

template <>
struct Table<Position> {
    static constexpr std::string_view name = "struct Position";
    // Amounts use Number, not the NanAsNone of orders: a quantity of the wrong type fails the
    // position instead of leaving it without one. takeProfit and stopLoss are kept as JSON, so
    // their shape is not checked here.
    static constexpr std::array fields{
        optional<&Position::uid, Text>("uid"),
        optional<&Position::account_id, Text>("accountId"),
        optional<&Position::position_key, RecordOf<PositionKey>>("positionKey"),
        optional<&Position::quantity, Number>("quantity"),
        optional<&Position::cost, Number>("cost"),
        optional<&Position::cost_basis, Number>("costBasis"),
        optional<&Position::open_cost, Number>("openCost"),
        optional<&Position::margin_rate, Number>("marginRate"),
        optional<&Position::time, I64>("time"),
        optional<&Position::modified_time, I64>("modifiedTime"),
        optional<&Position::user_login, Text>("userLogin"),
        optional<&Position::take_profit, AnyJson>("takeProfit"),
        optional<&Position::stop_loss, AnyJson>("stopLoss"),
        optional<&Position::symbol, Text>("symbol"),
    };
};

template <>
struct Table<Instrument> {
    static constexpr std::string_view name = "struct Instrument";
    // This table serves parse_instrument_json, so a failing field turns the whole reply into an
    // error. The keys inside additionalFields are not fixed here; its values are read as Text.
    static constexpr std::array fields{
        optional<&Instrument::id, Text>("id"),
        optional<&Instrument::symbol, Text>("symbol"),
        optional<&Instrument::description, Text>("description"),
        optional<&Instrument::instrument_type, Text>("type"),
        optional<&Instrument::subtype, Text>("subtype"),
        optional<&Instrument::currency, Text>("currency"),
        optional<&Instrument::currency_precision, I32>("currencyPrecision"),
        optional<&Instrument::precision, I32>("precision"),
        optional<&Instrument::pips_size, Number>("pipsSize"),
        optional<&Instrument::quantity_increment, Number>("quantityIncrement"),
        optional<&Instrument::quantity_precision, I32>("quantityPrecision"),
        optional<&Instrument::price_increment, Number>("priceIncrement"),
        optional<&Instrument::lot_size, Number>("lotSize"),
        optional<&Instrument::multiplier, Number>("multiplier"),
        optional<&Instrument::open, Bool>("open"),
        optional<&Instrument::trading_hours, Text>("tradingHours"),
        optional<&Instrument::additional_fields, MapOf<Text>>("additionalFields"),
    };
};

template <>
struct Table<AccountMetrics> {
    static constexpr std::string_view name = "struct AccountMetrics";
    // Every figure uses Number, so one value of the wrong type fails the whole set. A missing
    // figure stays absent and is not turned into zero, which lets a reader tell "not sent" from a
    // real 0.
    static constexpr std::array fields{
        optional<&AccountMetrics::available_funds, Number>("availableFunds"),
        optional<&AccountMetrics::open_pl, Number>("openPl"),
        optional<&AccountMetrics::equity, Number>("equity"),
        optional<&AccountMetrics::initial_margin, Number>("initialMargin"),
        optional<&AccountMetrics::maintenance_margin, Number>("maintenanceMargin"),
        optional<&AccountMetrics::net_liquidation, Number>("netLiquidation"),
        optional<&AccountMetrics::cash_without_loan, Number>("cashWithoutLoan"),
        optional<&AccountMetrics::stock_buying_power, Number>("stockBuyingPower"),
        optional<&AccountMetrics::settled_funds, Number>("settledFunds"),
        optional<&AccountMetrics::day_closed_pl, Number>("dayClosedPl"),
        optional<&AccountMetrics::day_net_pl, Number>("dayNetPl"),
        optional<&AccountMetrics::day_open_pl, Number>("dayOpenPl"),
    };
};

// The three suggestion tables run from the innermost record outwards, because each of the next two
// names the one before it in a RecordOf.
template <>
struct Table<DxTradeSuggest> {
    static constexpr std::string_view name = "struct DxTradeSuggest";
    static constexpr std::array fields{
        optional<&DxTradeSuggest::id, AnyJson>("id"),
        optional<&DxTradeSuggest::name, Text>("name"),
        optional<&DxTradeSuggest::description, Text>("description"),
        optional<&DxTradeSuggest::type, Text>("type"),
        optional<&DxTradeSuggest::exchange, Text>("exchange"),
        optional<&DxTradeSuggest::tick_size, Number>("tickSize"),
    };
};

template <>
struct Table<MultiAssetRoot> {
    static constexpr std::string_view name = "struct MultiAssetRoot";
    // Uses defaulted where the tables above use optional: suggests is a plain vector and has no
    // absent state to hold.
    static constexpr std::array fields{
        defaulted<&MultiAssetRoot::suggests, ListOf<RecordOf<DxTradeSuggest>>>("suggests"),
    };
};

// Entry point of the suggestion read: parse_suggestions_json passes a SuggestResponse to
// read_whole, and this table leads through root to the list and on to the fields of each
// suggestion.
template <>
struct Table<SuggestResponse> {
    static constexpr std::string_view name = "struct SuggestResponse";
    static constexpr std::array fields{
        defaulted<&SuggestResponse::root, RecordOf<MultiAssetRoot>>("root"),
    };
};

}  // namespace quorvane::dxtrade::json
