// Rules that read the domain records, kept in the core so every front end
// shows the same numbers: the orders report's quantity and price, the borrow
// status of an instrument, symbol upper-casing and the US Eastern day window
// of the order history. Pure and thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

// error.h must precede types.h: its Error::Kind::Json would otherwise shadow
// quorvane::Json under -Wshadow.
#include "quorvane/error.h"
#include "quorvane/types.h"

namespace quorvane::tz {
class Zone;
}

namespace quorvane {

// Each on its own: the first leg's value, else the order's own (quantity /
// limit_price), else 0. Orders without legs, as every IBKR order, so show
// their own values. A stop order without a limit price shows its stop price
// (IBKR's 0.0 limit of a stop order counts as none).
double report_quantity(const Order& order);
double report_price(const Order& order);
// The order's limit price; none for a stop order whose limit is IBKR's 0.0
// placeholder (a stop-market order has no limit).
std::optional<double> order_limit_price(const Order& order);

// A position marked at `last`: market value quantity x last, open P&L
// quantity x (last - cost_basis) (both adapters give the cost basis as the
// average opening price per share). Each none when a value it needs is
// missing or not finite.
struct PositionValue {
    std::optional<double> market_value;
    std::optional<double> open_pl;
};
PositionValue position_value(const Position& position, std::optional<double> last);

// Whether a stock is easy or hard to borrow, from the first of the fields
// EASY_TO_BORROW, easyToBorrow, easy_to_borrow that the instrument carries:
// "true" "1" "Y" easy, "false" "0" "N" hard (exact, case-sensitive), any
// other value Other with the value kept; Unknown when none is there.
struct BorrowStatus {
    enum class Kind { Unknown, Easy, Hard, Other };
    Kind kind = Kind::Unknown;
    std::string value;  // the field's text, for Other
};
BorrowStatus borrow_status(const Instrument& instrument);

// Full Unicode upper-casing of UTF-8 text, as symbols are sent (ß -> SS);
// invalid bytes kept as they are.
std::string to_upper(std::string_view text);

// A calendar date as given on the command line.
struct CivilDate {
    int year;
    unsigned month;
    unsigned day;
};

// Parses "%Y-%m-%d"; the error is the parser's reason ("input is out of range", ...).
std::expected<CivilDate, std::string> parse_date(std::string_view text);

// US Eastern time (America/New_York), the exchanges' clock, from the
// time-zone database; looked up once, null when the database lacks it.
const tz::Zone* eastern_zone();

// The instant of `date` at hh:mm:ss.mmm US Eastern time (America/New_York);
// the earlier instant when ambiguous, nothing when that local time does not
// exist (or the zone is unknown).
std::optional<std::int64_t> eastern_to_epoch_ms(const CivilDate& date, int hours, int minutes, int seconds,
                                                int millis);
// The order-history day window: 00:00:00.000 and 23:59:59.999 ET of `date`.
std::optional<std::int64_t> eastern_day_start(const CivilDate& date);
std::optional<std::int64_t> eastern_day_end(const CivilDate& date);
// 00:00 ET of the US Eastern day that `now_ms` falls on: the trading day's start.
std::optional<std::int64_t> eastern_day_start_at(std::int64_t now_ms);

// The instant a broker's time text names, in epoch milliseconds:
// "YYYY-MM-DDTHH:MM:SS", optional fraction (digits past the milliseconds are
// dropped), then "Z" or an offset "+HH:MM" / "-HH:MM". None for any other
// text (also a time without a zone: its instant is not known).
std::optional<std::int64_t> parse_instant_ms(std::string_view text);

}  // namespace quorvane
