// The day's record on IBKR: TWS executions and commission reports as Fill
// records, TWS's time texts, and the order history built from completed
// orders, open orders and executions. Pure except LiveFills (one owner
// thread).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// error.h (through messages.h) must precede types.h: its Error::Kind::Json
// would otherwise shadow quorvane::Json under -Wshadow.
#include "tws/client.h"
#include "tws/messages.h"
#include "quorvane/fill.h"
#include "quorvane/types.h"

namespace quorvane::ibkr {

// An instant TWS writes as text, in epoch milliseconds: "yyyymmdd-hh:mm:ss"
// (UTC), or "yyyymmdd hh:mm:ss" (one or two spaces) followed by a zone name
// ("US/Eastern", "America/New_York") or abbreviation (EST, EDT, CST, ...,
// UTC, GMT); without a zone the time is this machine's local time (TWS's,
// which runs beside it). None for any other text or an unknown zone.
std::optional<std::int64_t> parse_tws_time(std::string_view text);

// The id a fill keeps through TWS's corrections: a correction repeats the
// execution with only the digits after the last point changed.
std::string execution_key(std::string_view exec_id);

// An execution as a Fill (id: execution_key), with its commission report
// when one is given; none for a side other than BOT / SLD or an unreadable
// share count. An unreadable time gives a fill marked time_unknown, timed 0.
std::optional<Fill> fill_from_execution(const tws::Execution& e, const tws::CommissionReport* report);

// The fills of an executions answer for `account` within [from_ms, to_ms],
// oldest first: one per execution key (a correction replaces the execution
// it corrects), each with its commission report when it came. One whose
// time cannot be read is kept, timed at from_ms and marked time_unknown:
// TWS was asked for the range, so it belongs to it.
std::vector<Fill> fills_from_executions(const tws::Executions& answer, const std::string& account,
                                        std::int64_t from_ms, std::int64_t to_ms);

// The order history of `account` as TWS keeps it: each completed order (its
// order id from its executions, its average price and time from its last
// execution, else its completed time), then one order for the executions of
// each order the completed orders do not name (a working order, or any order
// of a server without completed orders; its status left out: whether it is
// done is not known). Transaction times are ISO 8601 UTC with milliseconds.
std::vector<Order> orders_from_history(const std::vector<tws::CompletedOrder>& completed,
                                       const tws::Executions& executions, const std::string& account);

// The live executions of the order stream as fills: each execution when it
// comes, and again with its commission once the report for it came. Keeps
// the last kKept executions for their reports. Not thread-safe.
class LiveFills {
public:
    static constexpr std::size_t kKept = 10'000;
    std::optional<Fill> on_execution(const tws::Execution& e);
    std::optional<Fill> on_commission(const tws::CommissionReport& report);

private:
    std::map<std::string, Fill> by_exec_id_;
    std::deque<std::string> order_;  // exec ids, oldest first, for the bound
};

}  // namespace quorvane::ibkr
