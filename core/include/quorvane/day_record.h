// The day's figures from its fills: per symbol and in total the shares
// bought and sold, the realized P&L and the commissions. Every front end
// (the fills command, the screen's top bar, the agent's answer) computes
// them here, so they show the same numbers. Pure and thread-safe.
//
// Realized P&L is FIFO: each fill that reduces a position closes the oldest
// shares first, the position held at the start of the range before any share
// the range's own fills opened. A short and its cover count alike (sold
// first, bought back later). It is gross: commissions are summed apart.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "quorvane/fill.h"
#include "quorvane/types.h"

namespace quorvane {

// What was held in a symbol when the range began.
struct StartPosition {
    std::string symbol;
    double quantity = 0;         // shares; negative when short
    std::optional<double> cost;  // per share; none when it is not known

    friend bool operator==(const StartPosition&, const StartPosition&) = default;
};

struct SymbolDay {
    std::string symbol;
    double start_quantity = 0;  // signed
    std::optional<double> start_cost;
    double bought = 0;
    double sold = 0;
    double end_quantity = 0;  // start_quantity + bought - sold
    // Shares of the start position the range's fills closed.
    double closed_from_start = 0;
    // None when some of the closed shares have no known cost (shares held at
    // the start whose cost is not known).
    std::optional<double> realized_pl;
    // None when a fill of the symbol has no commission.
    std::optional<double> commissions;
    std::size_t fills = 0;

    friend bool operator==(const SymbolDay&, const SymbolDay&) = default;
};

struct DayRecord {
    std::vector<SymbolDay> symbols;  // the symbols that have fills, by symbol
    // For each fill, in the order given: what it realized (0 when it only
    // opened or added), none when it closed shares of unknown cost.
    std::vector<std::optional<double>> fill_realized;
    double bought = 0;
    double sold = 0;
    std::optional<double> realized_pl;  // none when a symbol's is none
    std::optional<double> commissions;  // none when a symbol's is none
    std::size_t fills = 0;
    // Fills left out of every figure (their fill_realized is none): a price
    // or quantity that is not a finite number above 0, or a commission that
    // is not finite, as a broken broker may send, or a time not known.
    std::size_t left_out = 0;

    friend bool operator==(const DayRecord&, const DayRecord&) = default;
};

// The figures of `fills` (any order: they are taken by time, ties in the
// order given) against the positions held at the start. A start position of
// a symbol without fills is not reported. Money is rounded to a millionth,
// which removes binary noise and keeps every cent.
DayRecord day_record(const std::vector<Fill>& fills, const std::vector<StartPosition>& start);

// What was held at the start of the fills `since_start` (every fill from the
// start until now): the quantity now less what those fills bought plus what
// they sold, per symbol of `now` or of the fills. Its cost is the broker's
// cost basis of the position now when the position is still held on the same
// side and the fills only reduced it (so that basis is still the start
// shares'); otherwise it is not known. Symbols held neither now nor at the
// start are left out.
std::vector<StartPosition> start_positions(const std::vector<Position>& now, const std::vector<Fill>& since_start);

}  // namespace quorvane
