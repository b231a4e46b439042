// The wire forms of order entry: request ids, the single-order payload and
// the close-position body. Pure apart from the random draws of the ids.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quorvane/error.h"
#include "quorvane/order_request.h"

namespace quorvane::dxtrade {

// An order as the payload writes it: its texts as they go on the wire
// (quorvane::OrderRequest is the typed request that wire_texts renders).
struct OrderRequest {
    std::string symbol;
    std::string side;
    double quantity = 0;
    std::string order_type;
    std::optional<double> limit_price;
    std::optional<double> stop_price;
    std::string time_in_force;
    std::optional<std::string> position_effect;
    std::optional<std::string> instrument_id;
};

// The wire texts of a typed request: BUY/SELL, MARKET/LIMIT/STOP_MARKET/
// STOP_LIMIT, DAY/GTC/IOC, OPENING/CLOSING, the instrument id in decimal.
OrderRequest wire_texts(const quorvane::OrderRequest& request);

// A random version-4 UUID in hyphenated lower-case form (OpenSSL RAND_bytes).
std::string random_uuid();
// The number part of a request id: the UUID's 16 bytes as a big-endian
// integer, modulo 9000, plus 1000.
int request_number(std::string_view uuid_text);
// "gwt-uid-{1000..9999}-{suffix}" from a fresh UUID.
std::string make_request_id(std::string_view suffix);

// The compact order payload, keys in ascending order, optional keys omitted.
// `side` must already be normalised (BUY or SELL).
std::string order_payload(const OrderRequest& request, std::string_view side, std::string_view account_id,
                          const std::optional<std::string>& stock_route, std::string_view request_id);

// {"positionKey":{"accountId":..,"positionCode":..,"symbol":..},"requestId":..};
// accountId omitted when there is no account.
std::string close_position_body(const std::optional<std::string>& account_id, std::string_view position_code,
                                std::string_view symbol, std::string_view request_id);

// A JSON string literal for `text` (invalid UTF-8 replaced).
std::string json_string(std::string_view text);

}  // namespace quorvane::dxtrade
