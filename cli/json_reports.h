// The JSON documents of the reporting commands and the JSON forms of the
// records they hold (docs/JSON.md describes each shape). Orders use the
// core's order form, the one order-history -o json writes, plus stopPrice.
// Pure; thread-safe.
#pragma once

#include <vector>

#include "json_output.h"
#include "quorvane/state.h"

namespace quorvane::cli::json {

Value account_json(const Account& account);
Value metrics_json(const AccountMetrics& metrics);
Value position_json(const Position& position);
Value locate_json(const ShortLocateRequest& request);
Value order_json(const Order& order);
Value orders_json(const std::vector<Order>& orders);

Value status_document(const AppState& state);
Value positions_document(const AppState& state);
// positions --long: each position adds last, marketValue and openPl; the
// document adds totalMarketValue and totalOpenPl.
Value positions_long_document(const AppState& state);
Value orders_document(const AppState& state);
Value accounts_document(const AppState& state);
Value locate_destinations_document(const AppState& state);
Value locate_list_document(const AppState& state);

}  // namespace quorvane::cli::json
