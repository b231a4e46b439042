// Places an order given as free texts: parse_order_request's refusals come
// back unsent, otherwise the handle's answer, as the ack's confirmation text.
#pragma once

#include <optional>
#include <string>

#include "quorvane/broker.h"

namespace quorvane::test_support {

inline Result<std::string> place_text(BrokerHandle& handle, const std::string& symbol, const std::string& side,
                                      double quantity, const std::string& order_type,
                                      std::optional<double> limit_price, std::optional<double> stop_price,
                                      const std::string& time_in_force,
                                      const std::optional<std::string>& position_effect,
                                      const std::optional<std::string>& instrument_id) {
    auto request = parse_order_request(symbol, side, quantity, order_type, limit_price, stop_price, time_in_force,
                                       position_effect, instrument_id);
    if (!request) return fail(request.error());
    auto ack = handle.place_order(*request);
    if (!ack) return fail(ack.error());
    return ack->confirmation();
}

}  // namespace quorvane::test_support
