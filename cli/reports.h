// The account reports: pure renderings of the state captured at connect.
#pragma once

#include <string>

#include "quorvane/state.h"

namespace quorvane::cli {

std::string render_status(const AppState& state);
std::string render_positions(const AppState& state);
std::string render_orders(const AppState& state);
std::string render_accounts(const AppState& state);

}  // namespace quorvane::cli
