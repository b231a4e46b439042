// The application state, the stream's events and the broker calls' values
// as JSON and back, losslessly, for handing them from the agent to a front
// end that runs its own code on them. Only the
// parts front ends render travel: accounts and the current account, metrics,
// positions, orders (every field, stop price included), instruments, quotes,
// short-locate destinations and requests, and the connection status. Nothing
// secret is in them. Numbers keep their exact value (non-finite ones too).
#pragma once

#include "quorvane/broker.h"
#include "quorvane/error.h"
#include "quorvane/order_request.h"
#include "quorvane/state.h"
#include "quorvane/types.h"

namespace quorvane {

Json state_to_json(const AppState& state);
// A Json error naming the first field that is missing or of the wrong type.
Result<AppState> state_from_json(const Json& json);

namespace codec {
// For AppState, BrokerEvent, OrderRequest, OrderAck, BracketRequest,
// BracketAck, HeldBracketRequest, HeldBracketAck, Instrument and vectors
// of SymbolSuggest, Position, Order and Fill. Enumerations travel as their texts,
// a variant as {"type": name, "value": ...}. from_json fails (Json error,
// naming the field) on anything missing, mistyped or unknown.
template <class T>
Json to_json(const T& value);
template <class T>
Result<T> from_json(const Json& json);
}  // namespace codec

}  // namespace quorvane
