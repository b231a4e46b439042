/*
 * Converts state, events, orders and acknowledgements to JSON and back by walking compile-time
 * descriptions of their types. fields_of lists a record's members, names_of the names of a
 * variant's alternatives and values_of an enumeration's values; encode and decode choose a branch
 * by type and recurse, so a nested type needs only its own entry. Decoding stops at the first bad
 * value and returns a Fault, whose path grows as it passes back through the containers, and
 * decoded turns that into an Error. The codec templates are defined here, so the types others can
 * use are those instantiated at the end.
 */
#include "quorvane/state_codec.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "quorvane/utf8.h"

namespace quorvane {
namespace {

// One (key, member) pair of a record. The key is the member's own name.
template <class T, class M>
struct Field {
    // Points to a string literal made by QV_FIELD, so it stays valid for the whole run.
    const char* key;
    // Names the member, not a value; encode and decode apply it to the record at hand with .* to
    // read or fill it.
    M T::*member;
};

// Lets the compiler deduce both types from the member pointer, so the lists below need not spell
// out member types.
template <class T, class M>
constexpr Field<T, M> field(const char* key, M T::*member) {
    return {key, member};
}

// QV_FIELD(Order, tif) becomes field("tif", &Order::tif). Renaming a member therefore renames its
// JSON key: under the old key a required member is reported missing, and an optional one comes
// back empty without an error.
#define QV_FIELD(T, m) field(#m, &T::m)

// The fields of each record that travels, listed once: encoding and decoding
// both walk these lists, so the two directions cannot disagree.
constexpr auto fields_of(std::type_identity<OrderLeg>) {
    // type_identity is an empty tag that selects the overload without needing an object. Decoding
    // checks members in the order listed, so with several bad ones the first in this list is
    // reported.
    return std::tuple{
        QV_FIELD(OrderLeg, instrument),
        QV_FIELD(OrderLeg, position_effect),
        QV_FIELD(OrderLeg, price),
        QV_FIELD(OrderLeg, leg_ratio),
        QV_FIELD(OrderLeg, quantity),
        QV_FIELD(OrderLeg, filled_quantity),
        QV_FIELD(OrderLeg, remaining_quantity),
        QV_FIELD(OrderLeg, average_price),
    };
}

// A member added to Order but not listed here still compiles; it is then left out of the JSON and
// comes back with its default value. The same holds for every list of this kind.
constexpr auto fields_of(std::type_identity<Order>) {
    return std::tuple{
        QV_FIELD(Order, account),
        QV_FIELD(Order, order_id),
        QV_FIELD(Order, order_code),
        QV_FIELD(Order, version),
        QV_FIELD(Order, client_order_id),
        QV_FIELD(Order, action_code),
        QV_FIELD(Order, leg_count),
        QV_FIELD(Order, order_type),
        QV_FIELD(Order, instrument),
        QV_FIELD(Order, status),
        QV_FIELD(Order, final_status),
        QV_FIELD(Order, side),
        QV_FIELD(Order, tif),
        QV_FIELD(Order, legs),
        QV_FIELD(Order, issue_time),
        QV_FIELD(Order, transaction_time),
        QV_FIELD(Order, order_chain_id),
        QV_FIELD(Order, quantity),
        QV_FIELD(Order, limit_price),
        QV_FIELD(Order, average_price),
        QV_FIELD(Order, filled_quantity),
        QV_FIELD(Order, remaining_quantity),
        QV_FIELD(Order, reject_reason),
        QV_FIELD(Order, time_in_force),
        QV_FIELD(Order, instruments),
        QV_FIELD(Order, created_time),
        QV_FIELD(Order, modified_time),
        QV_FIELD(Order, last_fill_time),
        QV_FIELD(Order, stop_price),
        QV_FIELD(Order, perm_id),
        QV_FIELD(Order, api_client_id),
    };
}

// Travels as an object nested in its position, so a fault inside it has a path such as
// ".position_key.instrument_id".
constexpr auto fields_of(std::type_identity<PositionKey>) {
    return std::tuple{QV_FIELD(PositionKey, instrument_id), QV_FIELD(PositionKey, position_code)};
}

constexpr auto fields_of(std::type_identity<Position>) {
    return std::tuple{
        QV_FIELD(Position, uid),           QV_FIELD(Position, account_id),  QV_FIELD(Position, position_key),
        QV_FIELD(Position, quantity),      QV_FIELD(Position, cost),        QV_FIELD(Position, cost_basis),
        QV_FIELD(Position, open_cost),     QV_FIELD(Position, margin_rate), QV_FIELD(Position, time),
        QV_FIELD(Position, modified_time), QV_FIELD(Position, user_login),  QV_FIELD(Position, take_profit),
        QV_FIELD(Position, stop_loss),     QV_FIELD(Position, symbol),
    };
}

constexpr auto fields_of(std::type_identity<Instrument>) {
    return std::tuple{
        QV_FIELD(Instrument, id),
        QV_FIELD(Instrument, symbol),
        QV_FIELD(Instrument, description),
        QV_FIELD(Instrument, instrument_type),
        QV_FIELD(Instrument, subtype),
        QV_FIELD(Instrument, currency),
        QV_FIELD(Instrument, currency_precision),
        QV_FIELD(Instrument, precision),
        QV_FIELD(Instrument, pips_size),
        QV_FIELD(Instrument, quantity_increment),
        QV_FIELD(Instrument, quantity_precision),
        QV_FIELD(Instrument, price_increment),
        QV_FIELD(Instrument, lot_size),
        QV_FIELD(Instrument, multiplier),
        QV_FIELD(Instrument, open),
        QV_FIELD(Instrument, trading_hours),
        QV_FIELD(Instrument, additional_fields),
    };
}

constexpr auto fields_of(std::type_identity<Account>) {
    return std::tuple{
        QV_FIELD(Account, id),        QV_FIELD(Account, account_code),
        QV_FIELD(Account, cash_type), QV_FIELD(Account, trade_asset_types),
        QV_FIELD(Account, currency),  QV_FIELD(Account, paper),
    };
}

constexpr auto fields_of(std::type_identity<AccountMetrics>) {
    return std::tuple{
        QV_FIELD(AccountMetrics, available_funds),
        QV_FIELD(AccountMetrics, open_pl),
        QV_FIELD(AccountMetrics, equity),
        QV_FIELD(AccountMetrics, initial_margin),
        QV_FIELD(AccountMetrics, maintenance_margin),
        QV_FIELD(AccountMetrics, net_liquidation),
        QV_FIELD(AccountMetrics, cash_without_loan),
        QV_FIELD(AccountMetrics, stock_buying_power),
        QV_FIELD(AccountMetrics, settled_funds),
        QV_FIELD(AccountMetrics, day_closed_pl),
        QV_FIELD(AccountMetrics, day_net_pl),
        QV_FIELD(AccountMetrics, day_open_pl),
    };
}

constexpr auto fields_of(std::type_identity<PriceQuote>) {
    return std::tuple{
        QV_FIELD(PriceQuote, symbol),     QV_FIELD(PriceQuote, bid),       QV_FIELD(PriceQuote, ask),
        QV_FIELD(PriceQuote, last),       QV_FIELD(PriceQuote, timestamp), QV_FIELD(PriceQuote, volume),
        QV_FIELD(PriceQuote, prev_close),
        QV_FIELD(PriceQuote, bid_size),
        QV_FIELD(PriceQuote, ask_size),
    };
}

constexpr auto fields_of(std::type_identity<ShortLocateQuote>) {
    return std::tuple{
        QV_FIELD(ShortLocateQuote, available_quantity),
        QV_FIELD(ShortLocateQuote, rate_per_share),
        QV_FIELD(ShortLocateQuote, total_cost),
        QV_FIELD(ShortLocateQuote, expires_at),
    };
}

constexpr auto fields_of(std::type_identity<ShortLocateRequest>) {
    return std::tuple{
        QV_FIELD(ShortLocateRequest, id),
        QV_FIELD(ShortLocateRequest, symbol),
        QV_FIELD(ShortLocateRequest, requested_quantity),
        QV_FIELD(ShortLocateRequest, destination),
        QV_FIELD(ShortLocateRequest, status),
        QV_FIELD(ShortLocateRequest, quote),
        QV_FIELD(ShortLocateRequest, created_at),
    };
}

constexpr auto fields_of(std::type_identity<SymbolSuggest>) {
    return std::tuple{
        QV_FIELD(SymbolSuggest, tick_size),       QV_FIELD(SymbolSuggest, id),       QV_FIELD(SymbolSuggest, symbol),
        QV_FIELD(SymbolSuggest, description),     QV_FIELD(SymbolSuggest, instrument_type),
        QV_FIELD(SymbolSuggest, exchange),
    };
}

constexpr auto fields_of(std::type_identity<OrderRequest>) {
    return std::tuple{
        QV_FIELD(OrderRequest, symbol),        QV_FIELD(OrderRequest, side),
        QV_FIELD(OrderRequest, quantity),      QV_FIELD(OrderRequest, type),
        QV_FIELD(OrderRequest, limit_price),   QV_FIELD(OrderRequest, stop_price),
        QV_FIELD(OrderRequest, time_in_force), QV_FIELD(OrderRequest, position_effect),
        QV_FIELD(OrderRequest, instrument_id), QV_FIELD(OrderRequest, trail_amount),
        QV_FIELD(OrderRequest, trail_percent),
    };
}

constexpr auto fields_of(std::type_identity<BracketRequest>) {
    return std::tuple{QV_FIELD(BracketRequest, entry), QV_FIELD(BracketRequest, stop_loss),
                      QV_FIELD(BracketRequest, take_profit)};
}
constexpr auto fields_of(std::type_identity<BracketAck>) {
    return std::tuple{QV_FIELD(BracketAck, entry), QV_FIELD(BracketAck, stop_loss), QV_FIELD(BracketAck, take_profit)};
}

constexpr auto fields_of(std::type_identity<OrderAck::ReplyBody>) { return std::tuple{QV_FIELD(OrderAck::ReplyBody, text)}; }
constexpr auto fields_of(std::type_identity<OrderAck::OrderId>) { return std::tuple{QV_FIELD(OrderAck::OrderId, id)}; }
// An acknowledgement that holds an order id becomes {"value": {"type": "orderId", "value": {"id":
// ...}}}: the outer "value" is this member's key, the inner one belongs to the variant's form.
constexpr auto fields_of(std::type_identity<OrderAck>) { return std::tuple{QV_FIELD(OrderAck, value)}; }
constexpr auto fields_of(std::type_identity<HeldBracketRequest>) {
    return std::tuple{QV_FIELD(HeldBracketRequest, orders), QV_FIELD(HeldBracketRequest, id),
                      QV_FIELD(HeldBracketRequest, command)};
}
constexpr auto fields_of(std::type_identity<HeldBracketAck>) {
    return std::tuple{QV_FIELD(HeldBracketAck, entry), QV_FIELD(HeldBracketAck, held),
                      QV_FIELD(HeldBracketAck, not_held)};
}

// The stream's events, one list per kind.
constexpr auto fields_of(std::type_identity<ev::Accounts>) {
    return std::tuple{QV_FIELD(ev::Accounts, accounts), QV_FIELD(ev::Accounts, current)};
}
constexpr auto fields_of(std::type_identity<ev::AccountSwitched>) {
    return std::tuple{QV_FIELD(ev::AccountSwitched, account_id)};
}
constexpr auto fields_of(std::type_identity<ev::AccountMetrics>) {
    return std::tuple{QV_FIELD(ev::AccountMetrics, metrics), QV_FIELD(ev::AccountMetrics, account_id)};
}
// The scope has to travel with the list, because AppState treats the same orders differently by
// it: it replaces its list for a complete one, merges changed ones and ignores history.
constexpr auto fields_of(std::type_identity<ev::Orders>) {
    return std::tuple{QV_FIELD(ev::Orders, account_id), QV_FIELD(ev::Orders, orders), QV_FIELD(ev::Orders, scope)};
}
constexpr auto fields_of(std::type_identity<ev::Positions>) {
    return std::tuple{QV_FIELD(ev::Positions, account_id), QV_FIELD(ev::Positions, positions)};
}
constexpr auto fields_of(std::type_identity<ev::Instruments>) {
    return std::tuple{QV_FIELD(ev::Instruments, instruments)};
}
constexpr auto fields_of(std::type_identity<ev::PriceUpdate>) { return std::tuple{QV_FIELD(ev::PriceUpdate, quote)}; }
constexpr auto fields_of(std::type_identity<ev::ShortLocateDestinations>) {
    return std::tuple{QV_FIELD(ev::ShortLocateDestinations, destinations)};
}
constexpr auto fields_of(std::type_identity<ev::ShortLocateUpdate>) {
    return std::tuple{QV_FIELD(ev::ShortLocateUpdate, request)};
}
constexpr auto fields_of(std::type_identity<ev::OrderRejection>) {
    return std::tuple{QV_FIELD(ev::OrderRejection, order_code), QV_FIELD(ev::OrderRejection, symbol),
                      QV_FIELD(ev::OrderRejection, reason)};
}
constexpr auto fields_of(std::type_identity<ev::DepthVenue>) {
    return std::tuple{QV_FIELD(ev::DepthVenue, exchange_code), QV_FIELD(ev::DepthVenue, size)};
}
constexpr auto fields_of(std::type_identity<ev::DepthLevel>) {
    return std::tuple{QV_FIELD(ev::DepthLevel, price), QV_FIELD(ev::DepthLevel, size),
                      QV_FIELD(ev::DepthLevel, participants)};
}
constexpr auto fields_of(std::type_identity<ev::MarketDepth>) {
    return std::tuple{QV_FIELD(ev::MarketDepth, symbol), QV_FIELD(ev::MarketDepth, bids),
                      QV_FIELD(ev::MarketDepth, asks)};
}
constexpr auto fields_of(std::type_identity<ev::TimeAndSale>) {
    return std::tuple{QV_FIELD(ev::TimeAndSale, symbol), QV_FIELD(ev::TimeAndSale, exchange_code),
                      QV_FIELD(ev::TimeAndSale, time), QV_FIELD(ev::TimeAndSale, price),
                      QV_FIELD(ev::TimeAndSale, size)};
}
constexpr auto fields_of(std::type_identity<ev::DefaultRoutes>) { return std::tuple{QV_FIELD(ev::DefaultRoutes, routes)}; }
constexpr auto fields_of(std::type_identity<ev::UserSettings>) {
    return std::tuple{QV_FIELD(ev::UserSettings, settings)};
}
// The empty tuple still makes this a Record. It is written as {"type": "idle", "value": {}}, and
// decoding insists on the empty object.
constexpr auto fields_of(std::type_identity<ev::Idle>) { return std::tuple{}; }
constexpr auto fields_of(std::type_identity<ev::Disconnected>) {
    return std::tuple{QV_FIELD(ev::Disconnected, reason)};
}
constexpr auto fields_of(std::type_identity<Fill>) {
    return std::tuple{
        QV_FIELD(Fill, id),       QV_FIELD(Fill, account),    QV_FIELD(Fill, symbol),
        QV_FIELD(Fill, side),     QV_FIELD(Fill, quantity),   QV_FIELD(Fill, price),
        QV_FIELD(Fill, time_ms),  QV_FIELD(Fill, order_id),   QV_FIELD(Fill, commission),
        QV_FIELD(Fill, broker_realized_pl),                    QV_FIELD(Fill, whole_order),
        QV_FIELD(Fill, time_unknown),
    };
}
constexpr auto fields_of(std::type_identity<ev::Fills>) {
    return std::tuple{QV_FIELD(ev::Fills, account_id), QV_FIELD(ev::Fills, fills)};
}
constexpr auto fields_of(std::type_identity<ev::Notice>) { return std::tuple{QV_FIELD(ev::Notice, text)}; }

// The name each alternative of a variant travels under, in index order.
constexpr std::array<const char*, std::variant_size_v<BrokerEvent>> names_of(std::type_identity<BrokerEvent>) {
    // Entry i must name alternative i of BrokerEvent, or events travel under another kind's name.
    // Too many names fail to compile, but too few leave null pointers at the end, so a new
    // alternative needs its name added at the matching place.
    return {"accounts",    "accountSwitched", "accountMetrics", "orders",         "positions",
            "instruments", "priceUpdate",     "shortLocateDestinations",          "shortLocateUpdate",
            "orderRejection", "marketDepth",  "timeAndSale",    "defaultRoutes",  "userSettings",
            "idle",        "disconnected",    "fills",          "notice"};
}
// The size is written out rather than taken from the variant, so a further alternative in OrderAck
// needs both the 2 and the list extended.
constexpr std::array<const char*, 2> names_of(std::type_identity<decltype(OrderAck::value)>) {
    return {"replyBody", "orderId"};
}

// The carried parts of the state; caches, routes, settings and the pending
// per-account buffers stay behind and decode as their defaults.
auto fields_of(std::type_identity<AppState>) {
    // As user_settings is not carried, has_user_route has no route key to find in a decoded state
    // until a UserSettings event arrives.
    return std::tuple{
        QV_FIELD(AppState, metrics),
        QV_FIELD(AppState, accounts),
        QV_FIELD(AppState, current_account),
        QV_FIELD(AppState, positions),
        QV_FIELD(AppState, orders),
        QV_FIELD(AppState, instruments),
        QV_FIELD(AppState, connection_status),
        QV_FIELD(AppState, short_locate_destinations),
        QV_FIELD(AppState, short_locates),
        QV_FIELD(AppState, quotes),
    };
}

#undef QV_FIELD

// Holds for a type with a fields_of overload visible here. The overloads are in an unnamed
// namespace, which argument-dependent lookup does not search, so a new one must stand above this
// point.
template <class T>
concept Record = requires {
    fields_of(std::type_identity<T>{});
};

// The specialisation matches the bare type only; a const or reference type counts as not optional,
// which is why callers strip those first.
template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;

template <class T>
inline constexpr bool is_vector = false;
template <class T>
inline constexpr bool is_vector<std::vector<T>> = true;

// JSON object keys are strings, so only maps keyed by std::string qualify. A map with its own
// comparator or hash does not match and ends at the static_assert in encode.
template <class T>
inline constexpr bool is_text_map = false;
template <class V>
inline constexpr bool is_text_map<std::map<std::string, V>> = true;
template <class V>
inline constexpr bool is_text_map<std::unordered_map<std::string, V>> = true;

// bool is an integral type in C++ and would otherwise be taken for a number; it has its own JSON
// form.
template <class T>
inline constexpr bool is_plain_integer = std::is_integral_v<T> && !std::is_same_v<T, bool>;

template <class T>
inline constexpr bool is_variant = false;
template <class... A>
inline constexpr bool is_variant<std::variant<A...>> = true;

// Enumerations travel as their texts; every value is listed, so decoding
// knows them all and refuses any other text.
constexpr std::array kLocateStatuses{
    ShortLocateStatus::Pending,  ShortLocateStatus::Quoted,  ShortLocateStatus::Accepted,
    ShortLocateStatus::Declined, ShortLocateStatus::Expired, ShortLocateStatus::Failed,
};
// Nothing compares the array with the enumeration: a value left out of it would still be encoded,
// but decode_enum would refuse its text.
constexpr const auto& values_of(std::type_identity<ShortLocateStatus>) { return kLocateStatuses; }
// Being an ordinary function, this is preferred to the text_of template further down, which would
// call to_text.
const char* text_of(ShortLocateStatus status) { return debug_text(status); }
constexpr std::array kSides{OrderSide::Buy, OrderSide::Sell};
constexpr const auto& values_of(std::type_identity<OrderSide>) { return kSides; }
constexpr std::array kTypes{OrderType::Market, OrderType::Limit, OrderType::StopMarket, OrderType::StopLimit,
                            OrderType::TrailingStop};
constexpr const auto& values_of(std::type_identity<OrderType>) { return kTypes; }
constexpr std::array kTifs{TimeInForce::Day, TimeInForce::Gtc, TimeInForce::Ioc};
constexpr const auto& values_of(std::type_identity<TimeInForce>) { return kTifs; }
constexpr std::array kEffects{PositionEffect::Opening, PositionEffect::Closing};
constexpr const auto& values_of(std::type_identity<PositionEffect>) { return kEffects; }
constexpr std::array kOrderScopes{ev::Orders::Scope::Complete, ev::Orders::Scope::Changed,
                                  ev::Orders::Scope::History};
constexpr const auto& values_of(std::type_identity<ev::Orders::Scope>) { return kOrderScopes; }
// These words are part of the JSON form; encoding and decoding both take them from here, so
// changing one makes JSON written earlier undecodable.
const char* text_of(ev::Orders::Scope scope) {
    switch (scope) {
    case ev::Orders::Scope::Complete: return "complete";
    case ev::Orders::Scope::Changed: return "changed";
    case ev::Orders::Scope::History: return "history";
    }
    // Reached only by a value outside the three scopes; decode_enum knows no such text and refuses
    // it.
    return "?";
}
template <class E>
const char* text_of(E value) { return to_text(value); }
// What a value of each enumeration is called in a decoding error.
constexpr const char* name_of(std::type_identity<ShortLocateStatus>) { return "locate status"; }
constexpr const char* name_of(std::type_identity<OrderSide>) { return "order side"; }
constexpr const char* name_of(std::type_identity<OrderType>) { return "order type"; }
constexpr const char* name_of(std::type_identity<TimeInForce>) { return "time in force"; }
constexpr const char* name_of(std::type_identity<PositionEffect>) { return "position effect"; }
constexpr const char* name_of(std::type_identity<ev::Orders::Scope>) { return "orders scope"; }

// An enumeration without a values_of overload is no TextEnum, and using it in a record stops the
// build at the static_assert.
template <class T>
concept TextEnum = std::is_enum_v<T> && requires { values_of(std::type_identity<T>{}); };

// Finite doubles are JSON numbers (written in their shortest exact form);
// NaN and the infinities, which JSON numbers cannot hold, are words.
Json encode_double(double value) {
    // Written as a number, NaN would turn into null in the JSON text, and decoding would then
    // refuse it or read an absent optional.
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    return value;
}

// Text is a JSON string when it is UTF-8. Other bytes (a broker may send
// Latin-1) cannot go in a JSON string, so such text travels as
// {"bytes": "<lowercase hex>"} and decodes back to the same bytes.
Json encode_text(const std::string& text) {
    if (utf8::valid(text)) return text;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(text.size() * 2);
    for (const char c : text) {
        // char may be signed, and a byte such as 0xE9 would then give a negative index into kHex.
        const auto byte = static_cast<unsigned char>(c);
        // The high half goes first: 0xE9 gives 14 and 9, hence "e9", so the four bytes 63 61 66 E9
        // become "636166e9".
        hex += kHex[byte >> 4];
        hex += kHex[byte & 0x0F];
    }
    return Json{{"bytes", hex}};
}

template <class T>
Json encode(const T& value) {
    // The type is settled at compile time and only the matching branch is compiled for it. The
    // basic types and containers come before the record branch, which takes whatever is left.
    if constexpr (std::is_same_v<T, double>) {
        return encode_double(value);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return encode_text(value);
    } else if constexpr (std::is_same_v<T, bool> || is_plain_integer<T> || std::is_same_v<T, Json>) {
        // A Json member is passed through as it is, whatever it holds.
        return value;
    } else if constexpr (TextEnum<T>) {
        return text_of(value);
    } else if constexpr (is_variant<T>) {
        constexpr auto names = names_of(std::type_identity<T>{});
        // The index picks the name and visit the content: a switch to account A1 becomes {"type":
        // "accountSwitched", "value": {"account_id": "A1"}}.
        return std::visit([&](const auto& alternative) { return Json{{"type", names[value.index()]},
                                                                     {"value", encode(alternative)}}; },
                          value);
    } else if constexpr (is_vector<T>) {
        // Starting from an explicit array makes an empty vector come out as [] and not as null,
        // which decode would refuse.
        Json out = Json::array();
        for (const auto& item : value) out.push_back(encode(item));
        return out;
    } else if constexpr (is_text_map<T>) {
        // For the same reason an empty map must be {}, so the object is made before any entry is
        // added.
        Json out = Json::object();
        for (const auto& [key, item] : value) out[key] = encode(item);
        return out;
    } else {
        static_assert(Record<T>, "no JSON form for this type");
        Json out = Json::object();
        // An absent optional writes no key; a present one writes its value,
        // even a Json null, so the two stay apart.
        auto put = [&](const auto& f) {
            const auto& member = value.*f.member;
            // member is a reference to const here, and is_optional would be false for it without
            // the remove_cvref_t.
            if constexpr (is_optional<std::remove_cvref_t<decltype(member)>>) {
                if (member) out[f.key] = encode(*member);
            } else {
                out[f.key] = encode(member);
            }
        };
        // Unpacks the tuple and calls put for each field in listed order; for an empty list
        // nothing runs and the object stays {}.
        std::apply([&](const auto&... f) { (put(f), ...); }, fields_of(std::type_identity<T>{}));
        return out;
    }
}

// A decoding failure: what was wrong and where, the path built outward from
// the failing value as the failure returns through its containers.
struct Bad {
    // Segments such as ".orders" and "[1]" joined together; empty while the fault is still at the
    // value that failed.
    std::string path;
    std::string what;
};
using Fault = std::optional<Bad>;

// Starts with an empty path, since the failing value does not know where it sits; its callers add
// that with at.
Fault bad(std::string what) { return Bad{"", std::move(what)}; }

// Text quoted for an error message; bytes that are not UTF-8 become U+FFFD.
std::string quoted(const std::string& text) { return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace); }

Fault at(Fault fault, const std::string& segment) {
    // Goes in front because the outer containers add theirs last: a wrong order_id in the second
    // order grows from ".order_id" to "[1].order_id" to ".orders[1].order_id". No fault passes
    // through unchanged, so at can be wrapped straight around a decode.
    if (fault) fault->path.insert(0, segment);
    return fault;
}

template <class I>
Fault decode_integer(const Json& json, I& out) {
    // Non-negative numbers parse as unsigned, so both kinds are range-checked.
    if (json.is_number_unsigned()) {
        const auto value = json.get<std::uint64_t>();
        // in_range compares the true values whatever the signs, so 3000000000 is refused for a
        // 32-bit signed member instead of wrapping to a negative number.
        if (!std::in_range<I>(value)) return bad("integer out of range");
        out = static_cast<I>(value);
        return {};
    }
    // From parsed text only negative numbers get here; -1 for an unsigned member is refused rather
    // than becoming a huge value.
    if (json.is_number_integer()) {
        const auto value = json.get<std::int64_t>();
        if (!std::in_range<I>(value)) return bad("integer out of range");
        out = static_cast<I>(value);
        return {};
    }
    // A number written with a fraction is refused even when it is whole, such as 5.0.
    return bad("expected an integer");
}

Fault decode_double(const Json& json, double& out) {
    // Integers count as well, so 5 is accepted for 5.0; those beyond 2^53 may be rounded to the
    // nearest double.
    if (json.is_number()) {
        out = json.get<double>();
        return {};
    }
    if (json.is_string()) {
        const auto& text = json.get_ref<const std::string&>();
        // Only the three words that encode_double writes are known, in that exact case. A number
        // inside a string, such as "1.5", is refused.
        if (text == "nan")
            out = std::numeric_limits<double>::quiet_NaN();
        else if (text == "inf")
            out = std::numeric_limits<double>::infinity();
        else if (text == "-inf")
            out = -std::numeric_limits<double>::infinity();
        else
            return bad("expected a number");
        return {};
    }
    return bad("expected a number");
}

Fault decode_text(const Json& json, std::string& out) {
    if (json.is_string()) {
        out = json.get_ref<const std::string&>();
        return {};
    }
    // The tests run from left to right, and contains has to come before the lookup, because [] on
    // a const Json requires the key to exist. An object with further keys beside "bytes" is
    // refused.
    if (!json.is_object() || json.size() != 1 || !json.contains("bytes") || !json["bytes"].is_string())
        return bad("expected a string");
    const auto& digits = json["bytes"].get_ref<const std::string&>();
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        // Only lowercase digits are taken, the form encode_text writes; "E9" is refused.
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    // The loop reads digits in pairs, and with an odd count the last digits[i + 1] would not be a
    // digit.
    if (digits.size() % 2 != 0) return bad("bad hex in bytes");
    std::string bytes;
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        const int high = nibble(digits[i]);
        const int low = nibble(digits[i + 1]);
        if (high < 0 || low < 0) return bad("bad hex in bytes");
        // For "e9" this is 14 * 16 + 9 = 233, the byte 0xE9.
        bytes += static_cast<char>(high * 16 + low);
    }
    // Assigned only after all digits have passed, so bad hex leaves out as it was.
    out = std::move(bytes);
    return {};
}

template <TextEnum E>
Fault decode_enum(const Json& json, E& out) {
    if (!json.is_string()) return bad("expected a string");
    const auto& text = json.get_ref<const std::string&>();
    // Compares with the same texts that encode writes, so no second table has to be kept in step.
    for (const auto value : values_of(std::type_identity<E>{})) {
        if (text == text_of(value)) {
            out = value;
            return {};
        }
    }
    // For an order side of "hold" the message reads: unknown order side "hold".
    return bad(std::string("unknown ") + name_of(std::type_identity<E>{}) + " " + quoted(text));
}

// Declared ahead because decode_variant calls decode and decode calls decode_variant for a variant
// member.
template <class T>
Fault decode(const Json& json, T& out);

// {"type": name, "value": ...}: the alternative the name gives, decoded.
template <class V, std::size_t... I>
Fault decode_variant(const Json& json, V& out, std::index_sequence<I...>) {
    if (!json.is_object()) return bad("expected an object");
    const auto type = json.find("type");
    const auto value = json.find("value");
    if (type == json.end() || !type->is_string()) return at(bad("missing"), ".type");
    if (value == json.end()) return at(bad("missing"), ".value");
    constexpr auto names = names_of(std::type_identity<V>{});
    const auto& name = type->get_ref<const std::string&>();
    // Starts as the unknown-type fault and is overwritten if a name matches. The fold then
    // compares the name with each entry; for "fills", entry 16, it puts a default-made alternative
    // 16 into out and decodes the value into that, so fault ends up empty or holds what went wrong
    // inside.
    Fault fault = at(bad("unknown type " + quoted(name)), ".type");
    ((name == names[I] ? (void)(fault = at(decode(*value, out.template emplace<I>()), ".value")) : void()), ...);
    return fault;
}

// Every value's type is checked before it is read, so nothing here throws.
template <class T>
Fault decode(const Json& json, T& out) {
    if constexpr (std::is_same_v<T, double>) {
        return decode_double(json, out);
    } else if constexpr (is_plain_integer<T>) {
        return decode_integer(json, out);
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!json.is_boolean()) return bad("expected a boolean");
        out = json.get<bool>();
        return {};
    } else if constexpr (std::is_same_v<T, std::string>) {
        return decode_text(json, out);
    } else if constexpr (std::is_same_v<T, Json>) {
        // Takes any JSON value, null included, so this branch cannot fail.
        out = json;
        return {};
    } else if constexpr (TextEnum<T>) {
        return decode_enum(json, out);
    } else if constexpr (is_variant<T>) {
        return decode_variant(json, out, std::make_index_sequence<std::variant_size_v<T>>{});
    } else if constexpr (is_vector<T>) {
        if (!json.is_array()) return bad("expected an array");
        // Old elements are dropped, so decoding replaces the list and does not append to it.
        out.clear();
        out.reserve(json.size());
        for (std::size_t i = 0; i < json.size(); ++i) {
            // The element is made first and filled in place. On a fault the unfinished element
            // stays in the vector, and the caller is expected to discard the whole value, as
            // decoded does.
            if (auto fault = decode(json[i], out.emplace_back()))
                return at(std::move(fault), "[" + std::to_string(i) + "]");
        }
        return {};
    } else if constexpr (is_text_map<T>) {
        if (!json.is_object()) return bad("expected an object");
        out.clear();
        for (const auto& [key, item] : json.items()) {
            // out[key] makes the entry before it is decoded. The key is quoted in the path, as in
            // .quotes["XYZ"].bid.
            if (auto fault = decode(item, out[key])) return at(std::move(fault), "[" + quoted(key) + "]");
        }
        return {};
    } else {
        static_assert(Record<T>, "no JSON form for this type");
        if (!json.is_object()) return bad("expected an object");
        Fault fault;
        // Absent key: an optional stays nullopt, anything else is missing. A
        // null is nullopt, except for an optional Json, which holds the null.
        auto get = [&](const auto& f) -> Fault {
            auto& member = out.*f.member;
            using M = std::remove_cvref_t<decltype(member)>;
            // The lookup goes from listed field to JSON, so keys in the JSON that no field has are
            // ignored.
            const auto it = json.find(f.key);
            // An absent optional is left untouched, not cleared, so out has to be newly made;
            // decoded and the container branches see to that.
            if (it == json.end()) {
                if constexpr (is_optional<M>)
                    return {};
                else
                    return at(bad("missing"), std::string(".") + f.key);
            }
            if constexpr (is_optional<M>) {
                // Without this test a null stored in an optional Json would come back as no value
                // at all.
                if constexpr (!std::is_same_v<typename M::value_type, Json>) {
                    if (it->is_null()) {
                        member.reset();
                        return {};
                    }
                }
                // emplace creates the contained value and decode fills it in place, so a fault
                // leaves the optional set.
                return at(decode(*it, member.emplace()), std::string(".") + f.key);
            } else {
                return at(decode(*it, member), std::string(".") + f.key);
            }
        };
        // The || fold runs get in listed order and stops at the first fault, which stays in fault;
        // if all fields decode, the last assignment leaves it empty.
        std::apply([&](const auto&... f) { (void)(static_cast<bool>(fault = get(f)) || ...); },
                   fields_of(std::type_identity<T>{}));
        return fault;
    }
}

}  // namespace

Json state_to_json(const AppState& state) { return codec::to_json(state); }

namespace {

// `root` names the whole value in an error about the value itself.
template <class T>
Result<T> decoded(const Json& json, const char* root) {
    // Newly made for each call, so members that are not carried have their defaults and a failed
    // decoding leaves nothing behind for the caller.
    T value{};
    if (auto fault = decode(json, value)) {
        // Removes the dot in front of the first member, so ".orders[1].order_id" is reported as
        // "orders[1].order_id". A path that begins with an index is kept.
        std::string path = fault->path.starts_with('.') ? fault->path.substr(1) : fault->path;
        // A fault in the outermost value has no path, so the root name stands in: "state: expected
        // an object".
        if (path.empty()) path = root;
        return fail(Error::json(path + ": " + fault->what));
    }
    return value;
}

}  // namespace

Result<AppState> state_from_json(const Json& json) { return decoded<AppState>(json, "state"); }

namespace codec {

template <class T>
Json to_json(const T& value) {
    return encode(value);
}

template <class T>
Result<T> from_json(const Json& json) {
    return decoded<T>(json, "value");
}

// Makes the compiler emit both functions for T here. Code elsewhere sees only declarations, so
// using a type that is not in this list fails at link time.
#define QV_CODEC(T)                    \
    template Json to_json(const T&); \
    template Result<T> from_json(const Json&);
// A vector needs an entry of its own; listing its element type, or a record that contains such a
// vector, does not make it available to callers.
QV_CODEC(AppState)
QV_CODEC(BrokerEvent)
QV_CODEC(OrderRequest)
QV_CODEC(OrderAck)
QV_CODEC(BracketRequest)
QV_CODEC(BracketAck)
QV_CODEC(HeldBracketRequest)
QV_CODEC(HeldBracketAck)
QV_CODEC(Instrument)
QV_CODEC(std::vector<SymbolSuggest>)
QV_CODEC(std::vector<Position>)
QV_CODEC(std::vector<Order>)
QV_CODEC(std::vector<Fill>)
#undef QV_CODEC

}  // namespace codec

}  // namespace quorvane
