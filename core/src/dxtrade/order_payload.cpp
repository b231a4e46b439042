/*
 * Turns a typed order or a close request into the JSON text sent to the server. A typed request
 * goes through wire_texts first; order_payload then writes the result with the side, account,
 * route and request id the caller passes, and make_request_id can supply that id from a fresh
 * UUID. The JSON is assembled by hand in a fixed key order, so strings go through json_string for
 * quoting and escaping and prices through fmtx::json_f64. No state is kept between calls.
 */
#include "dxtrade/order_payload.h"

#include <openssl/rand.h>

#include <cmath>
#include <random>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "quorvane/format.h"

namespace quorvane::dxtrade {
namespace {

// Integer form when the value is a non-zero whole number that fits in 64 bits,
// else the JSON float form (null when not finite).
std::string quantity_json(double signed_quantity, double given) {
    // 2^63 is exact as a double while the largest int64 is not, so the upper test is strict and
    // the lower one inclusive; the cast is then in range.
    constexpr double kLimit = 9223372036854775808.0;  // 2^63
    // A sell of 100 gives -100 and 1.5 takes the float path. So does a zero quantity, whose sell
    // form is -0.0 and would lose its sign as an integer.
    if (given != 0 && std::isfinite(signed_quantity) && signed_quantity == std::floor(signed_quantity) &&
        signed_quantity >= -kLimit && signed_quantity < kLimit)
        return std::to_string(static_cast<std::int64_t>(signed_quantity));
    return fmtx::json_f64(signed_quantity);
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // Any other character counts as digit 0, so in request_number it still shifts the remainder.
    return 0;
}

}  // namespace

OrderRequest wire_texts(const quorvane::OrderRequest& request) {
    OrderRequest wire;
    wire.symbol = request.symbol;
    wire.side = to_text(request.side);
    wire.quantity = request.quantity;
    wire.order_type = to_text(request.type);
    wire.limit_price = request.limit_price;
    wire.stop_price = request.stop_price;
    wire.time_in_force = to_text(request.time_in_force);
    if (request.position_effect) wire.position_effect = to_text(*request.position_effect);
    if (request.instrument_id) wire.instrument_id = std::to_string(*request.instrument_id);
    return wire;
}

std::string random_uuid() {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) {
        // The generator failing is not worth failing an order over: fall back
        // to the C++ random device.
        std::random_device rd;
        for (auto& x : b) x = static_cast<unsigned char>(rd());
    }
    // Version nibble 4: 0xAB becomes 0x4B. The next line sets the variant bits to 10, so 0xFF
    // becomes 0xBF.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                       b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                       b[15]);
}

int request_number(std::string_view uuid_text) {
    unsigned remainder = 0;
    for (char c : uuid_text) {
        if (c == '-') continue;
        // Reducing after each digit keeps the product below 144000, so it cannot overflow, and
        // gives the same remainder as the full 128-bit number. A UUID of zeros ending in 2710 is
        // 10000, which leaves 1000 here and returns 2000.
        remainder = (remainder * 16 + static_cast<unsigned>(hex_value(c))) % 9000;
    }
    return static_cast<int>(remainder) + 1000;
}

std::string make_request_id(std::string_view suffix) {
    return fmt::format("gwt-uid-{}-{}", request_number(random_uuid()), suffix);
}

std::string json_string(std::string_view text) {
    // The library's default handler throws on invalid UTF-8; replace writes U+FFFD instead.
    // Non-ASCII text stays as UTF-8.
    return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string order_payload(const OrderRequest& request, std::string_view side, std::string_view account_id,
                          const std::optional<std::string>& stock_route, std::string_view request_id) {
    const bool sell = side == "SELL";
    // The sign of the input is dropped and the side decides: -5 with BUY is sent as 5, and 5 with
    // SELL as -5.
    const double magnitude = std::fabs(request.quantity);
    const double signed_quantity = sell ? -magnitude : magnitude;

    std::string leg = "{";
    // An id that does not parse leaves the key out; the order is still built.
    if (request.instrument_id)
        if (auto id = parse_instrument_id(*request.instrument_id)) leg += fmt::format("\"instrumentId\":{},", *id);
    leg += fmt::format("\"positionEffect\":{},\"ratioQuantity\":1,\"symbol\":{}}}",
                       json_string(request.position_effect.value_or("OPENING")), json_string(request.symbol));

    std::string out = fmt::format("{{\"accountId\":{}", json_string(account_id));
    if (stock_route) out += fmt::format(",\"additionalParameters\":{{\"DXBRO_ROUTING\":{}}}", json_string(*stock_route));
    out += fmt::format(",\"legs\":[{}]", leg);
    if (request.limit_price && (request.order_type == "LIMIT" || request.order_type == "STOP_LIMIT"))
        out += fmt::format(",\"limitPrice\":{}", fmtx::json_f64(*request.limit_price));
    out += fmt::format(",\"orderSide\":{},\"orderType\":{},\"quantity\":{},\"requestId\":{}", json_string(side),
                       json_string(request.order_type), quantity_json(signed_quantity, request.quantity),
                       json_string(request_id));
    // A stop price set on a MARKET or LIMIT order is left out, as a limit price is above for types
    // that do not use it.
    if (request.stop_price && (request.order_type == "STOP_MARKET" || request.order_type == "STOP_LIMIT"))
        out += fmt::format(",\"stopPrice\":{}", fmtx::json_f64(*request.stop_price));
    out += fmt::format(",\"timeInForce\":{}}}", json_string(request.time_in_force));
    return out;
}

std::string close_position_body(const std::optional<std::string>& account_id, std::string_view position_code,
                                std::string_view symbol, std::string_view request_id) {
    std::string key = "{";
    if (account_id) key += fmt::format("\"accountId\":{},", json_string(*account_id));
    key += fmt::format("\"positionCode\":{},\"symbol\":{}}}", json_string(position_code), json_string(symbol));
    return fmt::format("{{\"positionKey\":{},\"requestId\":{}}}", key, json_string(request_id));
}

}  // namespace quorvane::dxtrade
