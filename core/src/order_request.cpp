/*
 * Turns the loose text and numbers of an order into a typed OrderRequest, and turns typed values
 * back into their upper-case words. parse_order_request drives the parsing: it takes the side
 * through parse_side and the instrument id through parse_instrument_id, matches the other words
 * itself, and returns an error at the first side, type, time in force or effect it does not
 * accept. order_status and is_final read the other direction, from a reported status word to an
 * enum and then to whether the order is finished. Nothing here keeps state between calls.
 */
#include "quorvane/order_request.h"

#include <charconv>

#include <fmt/format.h>

#include "quorvane/ascii.h"
#include "quorvane/format.h"

namespace quorvane {
namespace {

Error invalid(std::string message) { return Error::config(std::move(message)).with_cause(Error::Cause::Invalid); }

}  // namespace

const char* to_text(OrderSide side) { return side == OrderSide::Buy ? "BUY" : "SELL"; }

const char* to_text(OrderType type) {
    switch (type) {
    case OrderType::Market: return "MARKET";
    case OrderType::Limit: return "LIMIT";
    case OrderType::StopMarket: return "STOP_MARKET";
    case OrderType::StopLimit: return "STOP_LIMIT";
    case OrderType::TrailingStop: return "TRAILING_STOP";
    }
    // Reached only by a value outside the enumerators. Leaving out a default case lets the
    // compiler warn when a new type is added without a word for it.
    return "MARKET";
}

const char* to_text(TimeInForce tif) {
    switch (tif) {
    case TimeInForce::Day: return "DAY";
    case TimeInForce::Gtc: return "GTC";
    case TimeInForce::Ioc: return "IOC";
    }
    return "DAY";
}

const char* to_text(PositionEffect effect) { return effect == PositionEffect::Opening ? "OPENING" : "CLOSING"; }

// The reply's own text wins when the ack carries a body; otherwise the message is built from the
// id, as in "Order 17 submitted" for id 17. std::get throws if value holds neither of the two.
std::string OrderAck::confirmation() const {
    if (const auto* body = std::get_if<ReplyBody>(&value)) return body->text;
    return fmt::format("Order {} submitted", std::get<OrderId>(value).id);
}

Result<OrderSide> parse_side(std::string_view side) {
    if (ascii::iequals(side, "BUY")) return OrderSide::Buy;
    if (ascii::iequals(side, "SELL")) return OrderSide::Sell;
    return fail(invalid(fmt::format("Invalid order side {}: expected BUY or SELL", fmtx::quote(side))));
}

// Goes through the enum, so an accepted spelling such as "buy" comes back as exactly "BUY".
Result<std::string> normalise_side(std::string_view side) {
    auto parsed = parse_side(side);
    if (!parsed) return fail(parsed.error());
    return std::string(to_text(*parsed));
}

std::optional<std::int64_t> parse_instrument_id(std::string_view text) {
    std::string_view digits = text;
    const bool negative = !digits.empty() && digits.front() == '-';
    // Only one sign is taken off: "+-5" leaves "-5", whose '-' then fails the digit check. A bare
    // sign or empty text leaves nothing and gives no id.
    if (!digits.empty() && (digits.front() == '+' || negative)) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    // from_chars reads a leading '-' but not a '+'.
    const std::string_view number = negative ? text : digits;
    std::int64_t value = 0;
    const auto res = std::from_chars(number.data(), number.data() + number.size(), value);
    // A number too large for 64 bits sets ec and gives no id rather than a clipped one. The '-' is
    // parsed together with the digits, so the lowest int64 value still fits.
    if (res.ec != std::errc() || res.ptr != number.data() + number.size()) return std::nullopt;
    return value;
}

// Upper-casing first makes the match ignore case, and synonyms fold together: "completed" gives
// Filled and "canceled" gives Cancelled. An unknown word becomes Other rather than an error.
OrderStatus order_status(std::string_view text) {
    const std::string s = ascii::upper(text);
    if (s == "PENDING") return OrderStatus::Pending;
    if (s == "WORKING") return OrderStatus::Working;
    if (s == "PARTIALLY_FILLED") return OrderStatus::PartiallyFilled;
    if (s == "FILLED" || s == "COMPLETED") return OrderStatus::Filled;
    if (s == "CANCELED" || s == "CANCELLED") return OrderStatus::Cancelled;
    if (s == "REJECTED") return OrderStatus::Rejected;
    if (s == "EXPIRED") return OrderStatus::Expired;
    return OrderStatus::Other;
}

// Other counts as not final, so an order whose status word is unknown is still taken as open.
bool is_final(OrderStatus status) {
    switch (status) {
    case OrderStatus::Filled:
    case OrderStatus::Cancelled:
    case OrderStatus::Rejected:
    case OrderStatus::Expired: return true;
    case OrderStatus::Pending:
    case OrderStatus::Working:
    case OrderStatus::PartiallyFilled:
    case OrderStatus::Other: break;
    }
    return false;
}

// Order type and position effect must match exactly in upper case, while side and time in force
// ignore case. Prices and quantity are copied without being checked against the order type.
Result<OrderRequest> parse_order_request(const std::string& symbol, const std::string& side, double quantity,
                                         const std::string& order_type, std::optional<double> limit_price,
                                         std::optional<double> stop_price, const std::string& time_in_force,
                                         const std::optional<std::string>& position_effect,
                                         const std::optional<std::string>& instrument_id) {
    OrderRequest r;
    r.symbol = symbol;
    auto parsed_side = parse_side(side);
    if (!parsed_side) return fail(parsed_side.error());
    r.side = *parsed_side;
    r.quantity = quantity;
    if (order_type == "MARKET") r.type = OrderType::Market;
    else if (order_type == "LIMIT") r.type = OrderType::Limit;
    else if (order_type == "STOP_MARKET") r.type = OrderType::StopMarket;
    else if (order_type == "STOP_LIMIT") r.type = OrderType::StopLimit;
    else return fail(invalid(fmt::format("Unsupported order type: {}", order_type)));
    r.limit_price = limit_price;
    r.stop_price = stop_price;
    // An order never goes out for longer (or shorter) than was asked: a time
    // in force this program does not know is refused, not turned into DAY.
    const std::string tif = ascii::upper(time_in_force);
    if (tif == "DAY") r.time_in_force = TimeInForce::Day;
    else if (tif == "GTC") r.time_in_force = TimeInForce::Gtc;
    else if (tif == "IOC") r.time_in_force = TimeInForce::Ioc;
    else return fail(invalid(fmt::format("Unsupported time in force: {}", time_in_force)));
    if (position_effect) {
        if (*position_effect == "OPENING") r.position_effect = PositionEffect::Opening;
        else if (*position_effect == "CLOSING") r.position_effect = PositionEffect::Closing;
        else return fail(invalid(fmt::format("Unsupported position effect: {}", *position_effect)));
    }
    // Text that is not a 64-bit integer leaves the id empty; it does not fail the request.
    if (instrument_id) r.instrument_id = parse_instrument_id(*instrument_id);
    return r;
}

}  // namespace quorvane
