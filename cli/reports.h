// The account reports: pure renderings of the state captured at connect.
#pragma once

#include <string>

#include "quorvane/state.h"

namespace quorvane::cli {

std::string render_status(const AppState& state);
std::string render_positions(const AppState& state);
std::string render_orders(const AppState& state);
std::string render_accounts(const AppState& state);
// orders --long: the orders table plus the order id and, when `chain_ids`
// (DXtrade), the chain id; either is what cancel takes.
std::string render_orders_long(const AppState& state, bool chain_ids);

}  // namespace quorvane::cli
