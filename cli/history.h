// order-history and probe-history: ask the broker to push order history and
// collect the pushed orders for a fixed window.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "output.h"
#include "quorvane/record_rules.h"
#include "quorvane/state.h"

namespace quorvane::cli {

struct HistoryArgs {
    std::optional<std::string> account;
    std::optional<std::string> from;
    std::optional<std::string> to;
    std::string output = "table";
};

// "2024-03-11 03:59:59.999 UTC" (fraction only when non-zero); empty when unrepresentable.
std::string render_utc_instant(std::int64_t epoch_ms);

// Stable ascending sort by transaction_time, else issue_time, else "" (byte-wise).
void sort_history(std::vector<Order>& orders);
// The orders of all batches, in batch order, sorted as sort_history sorts;
// the pointers stay valid while `batches` is unchanged.
std::vector<const Order*> history_sequence(const std::vector<std::vector<Order>>& batches);

std::string render_history_json(const std::vector<Order>& orders);
std::string render_history_csv(const std::vector<Order>& orders);
std::string render_history_table(const std::vector<Order>& orders);
std::string render_history_json(const std::vector<const Order*>& orders);
std::string render_history_csv(const std::vector<const Order*>& orders);
std::string render_history_table(const std::vector<const Order*>& orders);

// The order-history arguments as checked before anything connects: the
// range in epoch milliseconds, `to` none for "now, when the request goes out".
struct HistoryRange {
    std::int64_t from = 0;
    std::optional<std::int64_t> to;
};
// Start of "today" at `now` (ms since the epoch): the local date at 00:00 ET,
// or New York's own date when the local one is already ahead of it, so the
// day always contains `now`.
std::int64_t today_start(std::int64_t now);

// Checks --output (table, csv or json) and the dates: each must be a date and
// the range must not end before it starts. The error is the line to print; it
// is a usage error.
std::expected<HistoryRange, std::string> check_history_args(const HistoryArgs& args);
// The dates alone: a range without `from` starts at `day_start`; one
// without `to` ends at `now`.
std::expected<HistoryRange, std::string> check_dates(const std::optional<std::string>& from,
                                                     const std::optional<std::string>& to, std::int64_t day_start,
                                                     std::int64_t now);

// Asks for the range's history and prints the pushed orders whose time lies
// in it (an order without a readable time is kept). Bad arguments are refused
// as check_history_args says, with exit status 2.
int run_order_history(BrokerSession& session, const HistoryArgs& args, const Output& out);
int run_probe_history(BrokerSession& session, const Output& out);

}  // namespace quorvane::cli
