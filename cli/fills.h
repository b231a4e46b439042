// fills: the executions of a date range and the day's figures (FIFO
// realized P&L against the position held at the start, commissions), as a
// table, CSV (RFC 4180) or the JSON document.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "history.h"
#include "json_output.h"
#include "output.h"
#include "quorvane/day_record.h"
#include "quorvane/state.h"

namespace quorvane::cli {

struct FillsArgs {
    std::optional<std::string> from;
    std::optional<std::string> to;
    std::string output = "table";
    std::vector<std::string> symbols;
};

// What the command shows, computed once for every output form.
struct FillsReport {
    std::int64_t from = 0;
    std::int64_t to = 0;
    std::vector<Fill> fills;  // of the range (and the symbols asked), oldest first
    std::vector<StartPosition> start;
    DayRecord record;  // fill_realized follows `fills`
    bool commissions = false;       // the broker gives commissions
    bool whole_orders = false;      // the broker tells fills per order
    std::optional<double> broker_day_realized;  // the broker's own figure, for a range that is today
};

// The report of `fetched` (every fill from the range's start until now) with
// the positions held now: the range's fills (up to `to`, of `symbols` when
// any are given, upper-cased) and the figures.
FillsReport make_fills_report(std::int64_t from, std::int64_t to, const std::vector<Fill>& fetched,
                              const std::vector<Position>& now, const std::vector<std::string>& symbols,
                              const Capabilities& caps);

std::string render_fills_table(const FillsReport& report);
std::string render_fills_csv(const FillsReport& report);
json::Value fills_document(const FillsReport& report);

// Checks --output (table or csv) and the dates as order-history does; a
// range without --from starts at the start of the US Eastern day of `now`,
// the day the screen and the agent count.
std::expected<HistoryRange, std::string> check_fills_args(const FillsArgs& args, std::int64_t now);

int run_fills(BrokerSession& session, const FillsArgs& args, const Output& out);

}  // namespace quorvane::cli
