// The application state as JSON and back, losslessly, for handing a state
// from the agent to a front end that renders it with its own code. Only the
// parts front ends render travel: accounts and the current account, metrics,
// positions, orders (every field, stop price included), instruments, quotes,
// short-locate destinations and requests, and the connection status. Nothing
// secret is in them. Numbers keep their exact value (non-finite ones too).
#pragma once

#include "quorvane/error.h"
#include "quorvane/state.h"
#include "quorvane/types.h"

namespace quorvane {

Json state_to_json(const AppState& state);
// A Json error naming the first field that is missing or of the wrong type.
Result<AppState> state_from_json(const Json& json);

}  // namespace quorvane
