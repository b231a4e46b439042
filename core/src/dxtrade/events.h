// Decoded push messages to broker-neutral events, and the shortcut that
// applies them to an AppState. Pure: no I/O, no state of its own.
#pragma once

#include <vector>

#include "dxtrade/decode.h"
#include "quorvane/broker.h"
#include "quorvane/state.h"

namespace quorvane::dxtrade {

// Zero or more events for one message, in message order; Unknown gives none.
std::vector<BrokerEvent> into_broker_events(DxTradeMessage message);

// Applies every event of into_broker_events(message) to `state`, in order.
void apply_message(AppState& state, DxTradeMessage message);

}  // namespace quorvane::dxtrade
