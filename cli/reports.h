// The account reports: pure renderings of the state captured at connect.
#pragma once

#include <optional>
#include <string>

#include "quorvane/state.h"
#include "quorvane/trading.h"

namespace quorvane::cli {

std::string render_status(const AppState& state);
std::string render_positions(const AppState& state);

// The name a position is shown and quoted under: its symbol, else its
// position code, else "?".
std::string position_symbol(const Position& position);
// The last price of the position's symbol in the state's quotes, if any.
std::optional<double> last_price(const AppState& state, const Position& position);
// The sums over every position; each none when any position lacks its value
// (an unquoted symbol): a partial sum is never shown as the total.
struct PositionTotals {
    std::optional<double> market_value;
    std::optional<double> open_pl;
};
PositionTotals position_totals(const AppState& state);
// positions --long: the positions table plus each position's last price,
// market value and open P&L from the state's quotes ("--" without a quote),
// and their totals.
std::string render_positions_long(const AppState& state);
std::string render_orders(const AppState& state);
std::string render_accounts(const AppState& state);
// orders --long: the orders table plus the stop price, the order id and,
// when `chain_ids` (DXtrade), the chain id; either id is what cancel takes.
std::string render_orders_long(const AppState& state, bool chain_ids);
// The brackets the agent holds, printed after the orders table; empty
// (nothing printed) when there are none.
std::string render_held_brackets(const std::vector<trading::BracketListing>& brackets);

}  // namespace quorvane::cli
