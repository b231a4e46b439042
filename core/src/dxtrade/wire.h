// Records of the pushed message bodies, each declared as a field table (see
// json_fields.h for the shared rules: duplicates, presence, integer and
// positional forms). They live only while one message is decoded: built from a
// body, converted into domain records or carried to event normalisation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dxtrade/json_fields.h"
#include "dxtrade/records.h"
#include "quorvane/broker.h"
#include "quorvane/types.h"

namespace quorvane::dxtrade {

// One pushed message. `account_id` and `body` borrow from the document the
// envelope was read from (a null ref when the key is absent).
struct WsEnvelope {
    // The one key an envelope must have; the two refs may stay null.
    std::string type;
    // A ref into the document, not a copy, so the document has to outlive every use of it.
    json::ValueRef account_id;
    json::ValueRef body;
};

// Apart from the id, each member can be none, so an account with nothing but an id still decodes
// and the gaps reach the normalised account.
struct DxTradeAccount {
    Json id;  // number or text on the wire
    OptText account_code;
    // Three states: paper, not paper, and not stated. Reading none as false would claim something
    // the message did not say.
    std::optional<bool> paper_money;
    OptText cash_type;
    std::optional<std::vector<std::string>> trade_asset_types;
    OptText currency;

    // The broker-neutral account: id through value_to_string, the rest as is.
    Account into_normalized() &&;
};

// The two members are independent: there may be a list without a current account, or the reverse.
// Code that takes the current account must check for none first.
struct AccountsBody {
    std::optional<DxTradeAccount> current_account;
    std::vector<DxTradeAccount> available_accounts;
};

// A body without metrics is valid and leaves none, which differs from metrics whose values are
// zero.
struct AccountMetricsBody {
    std::optional<AccountMetrics> all_metrics;
};

// Each member may be missing. A message with just symbol and bid leaves ask as none, so a user of
// the record can tell "not sent" from a price of 0.
struct QuoteWire {
    OptText symbol;
    OptF64 bid;
    OptF64 ask;
    OptF64 mark_price;
    OptI64 date;
};

// The price is a floating-point number, while volume, quantity, time and direction are signed
// 64-bit integers. The symbol is optional too, so check it before using it as a key.
struct TradeWire {
    OptText symbol;
    OptF64 last;
    OptI64 volume;
    OptI64 quantity;
    OptI64 time;
    OptI64 last_direction;
};

// The five price members read NaN as none, so a value present here came as a number or numeric
// text. The two integer members do not have that tolerance.
struct SummaryWire {
    OptText symbol;
    OptF64 day_high;
    OptF64 day_low;
    OptF64 day_open;
    OptF64 day_close_price;
    OptF64 prev_day_close;
    OptI64 open_interest;
    OptI64 quantity;
};

// An empty list stands both for "no destinations" and for a missing key.
struct ShortLocateDestinationsBody {
    std::vector<std::string> destination_codes;
};

// Uses plain members with defaults, so a missing quantity or price looks the same as a sent 0, and
// a missing text the same as an empty one. The exceptions are order_id, which must be sent, and
// reject_reason, where none means that no reason was given.
struct ShortLocateOrderWire {
    std::int64_t order_id = 0;
    std::string account_id;
    std::string account_code;
    std::int64_t created_time = 0;
    std::string state;
    std::string symbol;
    std::int64_t requested_quantity = 0;
    std::int64_t offer_quantity = 0;
    std::int64_t filled_quantity = 0;
    double offer_price = 0;
    double fill_price = 0;
    double total_price = 0;
    std::string provider;
    std::int64_t expires_in = 0;
    OptText reject_reason;
};

// Unlike the order record above, every member is optional, so a partial update can be told from
// one that sets a value to 0. Test each member before applying it.
struct ShortLocateUpdateBody {
    OptText id;
    OptText request_id;
    OptText symbol;
    OptI64 requested_quantity;
    OptI64 quantity;
    OptText destination;
    OptText status;
    OptI64 available_quantity;
    // rate, rate_per_share and total_cost are read independently; nothing here derives one from
    // another or checks that they agree.
    OptF64 rate;
    OptF64 rate_per_share;
    OptF64 total_cost;
    OptText expires_at;
    OptI64 expiration_time;
    OptI64 created_time;
    OptText message;
};

// The map is nested: an outer key leads to an inner map of texts. It may be empty, but its key
// must be present.
struct DefaultRoutesBody {
    RouteMap default_routes;
};

// Values are kept as texts, so a number or a flag among the settings has to be interpreted by
// whoever reads it.
struct UserSettingsBody {
    SettingsMap settings;
};

// Identifies a book by two texts, both of which must be present.
struct LadderSymbolWire {
    std::string symbol;
    std::string model_filter;
};

// One exchange's share of a price level. An entry without a size counts as 0.
struct LadderExchangeWire {
    std::string exchange_code;
    std::int64_t size = 0;
};

// The level has its own size beside the per-exchange entries; the two are read separately and
// their sums are not compared here.
struct LadderLevelWire {
    double price = 0;
    std::int64_t size = 0;
    std::vector<LadderExchangeWire> market_maker_tos;
};

// Either side may be empty, so a one-sided book is valid. The levels stay in the order received;
// no sorting takes place here.
struct LadderBookWire {
    LadderSymbolWire order_book_symbol;
    std::vector<LadderLevelWire> bids;
    std::vector<LadderLevelWire> asks;
};

// The size is a floating-point number here, whereas ladder sizes are integers. Time, price and
// size must be present, so a user of the entry need not test them for absence.
struct TimeAndSaleEntryWire {
    std::int64_t time = 0;
    OptText exchange_code;
    double price = 0;
    double size = 0;
    OptText type;
};

// Groups the entries under one symbol; the entries themselves carry none, so keep the symbol at
// hand when splitting the list.
struct TimeAndSaleSymbolWire {
    std::string symbol;
    std::vector<TimeAndSaleEntryWire> list;
};

// Built from a "MESSAGE" trade-log entry, not read by key.
struct OrderRejection {
    // Plain texts without an absent state, so a part that could not be filled can show only as an
    // empty text.
    std::string order_code;
    std::string symbol;
    std::string reason;
};

// A NaN-tolerant number: null -> none; a number -> its value (NaN -> none);
// "NaN" / "nan" -> none; another string parsed as a decimal float, its parse
// error ("invalid float literal") otherwise; bool, array, object -> "invalid type".
bool deserialize_nan_as_none(json::ValueRef value, std::optional<double>& out, json::ReadError& error);

// The text of a JSON value: null -> "", a string -> its contents, a number -> its
// JSON text, anything else -> its compact JSON text.
using json::value_to_string;

}  // namespace quorvane::dxtrade

namespace quorvane::dxtrade::json {

// Lets a field table use the tolerant reader by wrapping document and index in a ValueRef for the
// duration of the call. It is inline because the header may be included in several source files.
inline bool NanTolerant::read(const Document& doc, std::uint32_t index, std::optional<double>& out,
                              ReadError& error) {
    return deserialize_nan_as_none(ValueRef{&doc, index}, out, error);
}

// Ties JSON keys to members. The key text is what appears on the wire, so a member can be renamed
// freely while its key must stay. std::array deduces its length from the entries, so adding a row
// needs no count; as in the tables below, all entries must have one common type.
template <>
struct Table<WsEnvelope> {
    static constexpr std::string_view name = "struct WsEnvelope";
    static constexpr std::array fields{
        required<&WsEnvelope::type, Text>("type"),
        defaulted<&WsEnvelope::account_id, AnyRef>("accountId"),
        defaulted<&WsEnvelope::body, AnyRef>("body"),
    };
};

// Stands before the accounts body's table, which refers to this record: a specialisation must be
// declared before the first use that would instantiate it. The same order holds for the nested
// ladder and time-and-sale records.
template <>
struct Table<DxTradeAccount> {
    static constexpr std::string_view name = "struct DxTradeAccount";
    static constexpr std::array fields{
        required<&DxTradeAccount::id, AnyJson>("id"),
        optional<&DxTradeAccount::account_code, Text>("accountCode"),
        optional<&DxTradeAccount::paper_money, Bool>("paperMoney"),
        optional<&DxTradeAccount::cash_type, Text>("cashType"),
        optional<&DxTradeAccount::trade_asset_types, ListOf<Text>>("tradeAssetTypes"),
        optional<&DxTradeAccount::currency, Text>("currency"),
    };
};

// A missing "availableAccounts" gives an empty list, while a missing "currentAccount" gives none.
// Each list element is read through the account table, so an element without an id breaks that
// table's rule.
template <>
struct Table<AccountsBody> {
    static constexpr std::string_view name = "struct AccountsBody";
    static constexpr std::array fields{
        optional<&AccountsBody::current_account, RecordOf<DxTradeAccount>>("currentAccount"),
        defaulted<&AccountsBody::available_accounts, ListOf<RecordOf<DxTradeAccount>>>("availableAccounts"),
    };
};

// The nested record is read by its own table; this one adds nothing but the enclosing key.
template <>
struct Table<AccountMetricsBody> {
    static constexpr std::string_view name = "struct AccountMetricsBody";
    static constexpr std::array fields{
        optional<&AccountMetricsBody::all_metrics, RecordOf<AccountMetrics>>("allMetrics"),
    };
};

// Prices use the plain Number reader, not NanTolerant as in the summary table. Changing one of
// them changes which values the message may carry.
template <>
struct Table<QuoteWire> {
    static constexpr std::string_view name = "struct QuoteWire";
    static constexpr std::array fields{
        optional<&QuoteWire::symbol, Text>("symbol"),
        optional<&QuoteWire::bid, Number>("bid"),
        optional<&QuoteWire::ask, Number>("ask"),
        optional<&QuoteWire::mark_price, Number>("markPrice"),
        optional<&QuoteWire::date, I64>("date"),
    };
};

// "lastDirection" is read as a plain integer and kept as received; its meaning is left to the code
// that uses it.
template <>
struct Table<TradeWire> {
    static constexpr std::string_view name = "struct TradeWire";
    static constexpr std::array fields{
        optional<&TradeWire::symbol, Text>("symbol"),
        optional<&TradeWire::last, Number>("last"),
        optional<&TradeWire::volume, I64>("volume"),
        optional<&TradeWire::quantity, I64>("quantity"),
        optional<&TradeWire::time, I64>("time"),
        optional<&TradeWire::last_direction, I64>("lastDirection"),
    };
};

// NanTolerant routes these prices through deserialize_nan_as_none: "dayHigh": "NaN" leaves
// day_high as none, and "dayHigh": "12.5" stores 12.5.
template <>
struct Table<SummaryWire> {
    static constexpr std::string_view name = "struct SummaryWire";
    static constexpr std::array fields{
        optional<&SummaryWire::symbol, Text>("symbol"),
        optional<&SummaryWire::day_high, NanTolerant>("dayHigh"),
        optional<&SummaryWire::day_low, NanTolerant>("dayLow"),
        optional<&SummaryWire::day_open, NanTolerant>("dayOpen"),
        optional<&SummaryWire::day_close_price, NanTolerant>("dayClosePrice"),
        optional<&SummaryWire::prev_day_close, NanTolerant>("prevDayClose"),
        optional<&SummaryWire::open_interest, I64>("openInterest"),
        optional<&SummaryWire::quantity, I64>("quantity"),
    };
};

// With the key missing, the member keeps its initial empty list.
template <>
struct Table<ShortLocateDestinationsBody> {
    static constexpr std::string_view name = "struct ShortLocateDestinationsBody";
    static constexpr std::array fields{
        defaulted<&ShortLocateDestinationsBody::destination_codes, ListOf<Text>>("destinationCodes"),
    };
};

// "orderId" is the sole required key: {"orderId": 7} decodes to order 7 with zero amounts, empty
// texts and no reject reason.
template <>
struct Table<ShortLocateOrderWire> {
    static constexpr std::string_view name = "struct ShortLocateOrderWire";
    static constexpr std::array fields{
        required<&ShortLocateOrderWire::order_id, I64>("orderId"),
        defaulted<&ShortLocateOrderWire::account_id, Text>("accountId"),
        defaulted<&ShortLocateOrderWire::account_code, Text>("accountCode"),
        defaulted<&ShortLocateOrderWire::created_time, I64>("createdTime"),
        defaulted<&ShortLocateOrderWire::state, Text>("state"),
        defaulted<&ShortLocateOrderWire::symbol, Text>("symbol"),
        defaulted<&ShortLocateOrderWire::requested_quantity, I64>("requestedQuantity"),
        defaulted<&ShortLocateOrderWire::offer_quantity, I64>("offerQuantity"),
        defaulted<&ShortLocateOrderWire::filled_quantity, I64>("filledQuantity"),
        defaulted<&ShortLocateOrderWire::offer_price, Number>("offerPrice"),
        defaulted<&ShortLocateOrderWire::fill_price, Number>("fillPrice"),
        defaulted<&ShortLocateOrderWire::total_price, Number>("totalPrice"),
        defaulted<&ShortLocateOrderWire::provider, Text>("provider"),
        defaulted<&ShortLocateOrderWire::expires_in, I64>("expiresIn"),
        optional<&ShortLocateOrderWire::reject_reason, Text>("rejectReason"),
    };
};

// No key is required, so even an empty object gives a valid record with all members none. Code
// that needs an id must test for it.
template <>
struct Table<ShortLocateUpdateBody> {
    static constexpr std::string_view name = "struct ShortLocateUpdateBody";
    static constexpr std::array fields{
        optional<&ShortLocateUpdateBody::id, Text>("id"),
        optional<&ShortLocateUpdateBody::request_id, Text>("requestId"),
        optional<&ShortLocateUpdateBody::symbol, Text>("symbol"),
        optional<&ShortLocateUpdateBody::requested_quantity, I64>("requestedQuantity"),
        optional<&ShortLocateUpdateBody::quantity, I64>("quantity"),
        optional<&ShortLocateUpdateBody::destination, Text>("destination"),
        optional<&ShortLocateUpdateBody::status, Text>("status"),
        optional<&ShortLocateUpdateBody::available_quantity, I64>("availableQuantity"),
        optional<&ShortLocateUpdateBody::rate, Number>("rate"),
        optional<&ShortLocateUpdateBody::rate_per_share, Number>("ratePerShare"),
        optional<&ShortLocateUpdateBody::total_cost, Number>("totalCost"),
        optional<&ShortLocateUpdateBody::expires_at, Text>("expiresAt"),
        optional<&ShortLocateUpdateBody::expiration_time, I64>("expirationTime"),
        optional<&ShortLocateUpdateBody::created_time, I64>("createdTime"),
        optional<&ShortLocateUpdateBody::message, Text>("message"),
    };
};

// The readers nest like the data: {"defaultRoutes": {"A": {"B": "C"}}} stores the text C under A
// and then B. A number in place of C is not what the innermost Text reader describes.
template <>
struct Table<DefaultRoutesBody> {
    static constexpr std::string_view name = "struct DefaultRoutesBody";
    static constexpr std::array fields{
        required<&DefaultRoutesBody::default_routes, MapOf<MapOf<Text>>>("defaultRoutes"),
    };
};

// The map is required, so a body without "settings" is an error and not an empty set of settings.
template <>
struct Table<UserSettingsBody> {
    static constexpr std::string_view name = "struct UserSettingsBody";
    static constexpr std::array fields{
        required<&UserSettingsBody::settings, MapOf<Text>>("settings"),
    };
};

// Both keys are required, so a book cannot decode with half of its identification.
template <>
struct Table<LadderSymbolWire> {
    static constexpr std::string_view name = "struct LadderSymbolWire";
    static constexpr std::array fields{
        required<&LadderSymbolWire::symbol, Text>("symbol"),
        required<&LadderSymbolWire::model_filter, Text>("modelFilter"),
    };
};

// The code is required because a size without its exchange could not be attributed; the size may
// be left out.
template <>
struct Table<LadderExchangeWire> {
    static constexpr std::string_view name = "struct LadderExchangeWire";
    static constexpr std::array fields{
        required<&LadderExchangeWire::exchange_code, Text>("exchangeCode"),
        defaulted<&LadderExchangeWire::size, I64>("size"),
    };
};

// {"price": 10.5, "size": 300} is complete and leaves the exchange list empty. The key
// "marketMakerTOs" has a capital TO, unlike the member's name.
template <>
struct Table<LadderLevelWire> {
    static constexpr std::string_view name = "struct LadderLevelWire";
    static constexpr std::array fields{
        required<&LadderLevelWire::price, Number>("price"),
        required<&LadderLevelWire::size, I64>("size"),
        defaulted<&LadderLevelWire::market_maker_tos, ListOf<RecordOf<LadderExchangeWire>>>("marketMakerTOs"),
    };
};

// The symbol is required, but either side may be left out: a book with bids alone decodes with an
// empty asks list.
template <>
struct Table<LadderBookWire> {
    static constexpr std::string_view name = "struct LadderBookWire";
    static constexpr std::array fields{
        required<&LadderBookWire::order_book_symbol, RecordOf<LadderSymbolWire>>("orderBookSymbol"),
        defaulted<&LadderBookWire::bids, ListOf<RecordOf<LadderLevelWire>>>("bids"),
        defaulted<&LadderBookWire::asks, ListOf<RecordOf<LadderLevelWire>>>("asks"),
    };
};

// The exchange code and the type are extra details and may be missing; the three numbers make up
// the entry and may not.
template <>
struct Table<TimeAndSaleEntryWire> {
    static constexpr std::string_view name = "struct TimeAndSaleEntryWire";
    static constexpr std::array fields{
        required<&TimeAndSaleEntryWire::time, I64>("time"),
        optional<&TimeAndSaleEntryWire::exchange_code, Text>("exchangeCode"),
        required<&TimeAndSaleEntryWire::price, Number>("price"),
        required<&TimeAndSaleEntryWire::size, Number>("size"),
        optional<&TimeAndSaleEntryWire::type, Text>("type"),
    };
};

// A symbol without "list" is valid and has no entries, so loops over the list must expect it to be
// empty.
template <>
struct Table<TimeAndSaleSymbolWire> {
    static constexpr std::string_view name = "struct TimeAndSaleSymbolWire";
    static constexpr std::array fields{
        required<&TimeAndSaleSymbolWire::symbol, Text>("symbol"),
        defaulted<&TimeAndSaleSymbolWire::list, ListOf<RecordOf<TimeAndSaleEntryWire>>>("list"),
    };
};

}  // namespace quorvane::dxtrade::json
