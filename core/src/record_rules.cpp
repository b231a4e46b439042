/*
 * Works out quantities, prices and values from orders and positions, upper-cases UTF-8 text, and
 * converts dates and timestamps to epoch milliseconds. The two text parsers share read_number and
 * expect_char, which move one index through the input and stop at the first mismatch. The
 * functions for Eastern day bounds all end in eastern_to_epoch_ms, so a missing zone or a skipped
 * local time gives an empty result from each of them. The locale and the zone are looked up once,
 * on first use, and then kept.
 */
#include "quorvane/record_rules.h"

#include <locale.h>
#include <wctype.h>

#include <chrono>
#include <cmath>


#include "quorvane/time_zone.h"
#include "quorvane/utf8.h"

namespace quorvane {
namespace {

// Built once under the thread-safe initialisation of a local static, and never freed. If C.UTF-8
// cannot be loaded the plain C locale stands in, where case mapping outside ASCII may do nothing.
locale_t utf8_locale() {
    static const locale_t loc = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        return l ? l : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(nullptr));
    }();
    return loc;
}

// Reads up to `max_digits` digits (at least one); false when none is there.
bool read_number(std::string_view s, std::size_t& i, int max_digits, long long& value, std::string& error) {
    if (i >= s.size()) {
        error = "premature end of input";
        return false;
    }
    // Stopping at max_digits leaves the rest for the next check: with a limit of 2, "123-" yields
    // 12 and the '3' is then refused by expect_char. The limits used here are at most 9 digits,
    // which keeps value far from overflow.
    const std::size_t start = i;
    value = 0;
    while (i < s.size() && static_cast<int>(i - start) < max_digits && s[i] >= '0' && s[i] <= '9') {
        value = value * 10 + (s[i] - '0');
        ++i;
    }
    if (i == start) {
        error = "input contains invalid characters";
        return false;
    }
    return true;
}

bool expect_char(std::string_view s, std::size_t& i, char c, std::string& error) {
    if (i >= s.size()) {
        error = "premature end of input";
        return false;
    }
    if (s[i] != c) {
        error = "input contains invalid characters";
        return false;
    }
    ++i;
    return true;
}

}  // namespace

// The first leg speaks for the whole order. The order's own quantity is used when there is no leg
// or that leg has no quantity, and 0 when both are missing.
double report_quantity(const Order& order) {
    if (order.legs && !order.legs->empty() && order.legs->front().quantity) return *order.legs->front().quantity;
    return order.quantity.value_or(0);
}

double report_price(const Order& order) {
    if (order.legs && !order.legs->empty() && order.legs->front().price) return *order.legs->front().price;
    // Goes through order_limit_price so that an order with stop 95 and limit 0.0 reports 95, not
    // 0.
    if (const auto limit = order_limit_price(order)) return *limit;
    return order.stop_price.value_or(0);
}

std::optional<double> order_limit_price(const Order& order) {
    // IBKR sends a stop order's limit price as 0.0: that order has no limit.
    if (order.stop_price && order.limit_price && *order.limit_price == 0) return std::nullopt;
    // Without a stop price, a limit of 0 is returned as it is.
    return order.limit_price;
}

// A missing, NaN or infinite quantity or last price leaves both results empty; such a cost basis
// leaves out only open_pl. cost_basis is per unit: 10 held at 11.5 with last at 12 gives a market
// value of 120 and an open_pl of 5, and a quantity of -10 gives -120 and -5.
PositionValue position_value(const Position& position, std::optional<double> last) {
    const auto finite = [](const std::optional<double>& v) { return v && std::isfinite(*v); };
    PositionValue value;
    if (!finite(position.quantity) || !finite(last)) return value;
    value.market_value = *position.quantity * *last;
    if (finite(position.cost_basis)) value.open_pl = *position.quantity * (*last - *position.cost_basis);
    return value;
}

BorrowStatus borrow_status(const Instrument& instrument) {
    if (!instrument.additional_fields) return {};
    const auto& fields = *instrument.additional_fields;
    // The first key present decides, even when its value is not recognised; the other spellings
    // are then not looked at. Values match by exact case, so "TRUE" comes back as Other with its
    // text kept.
    for (const char* key : {"EASY_TO_BORROW", "easyToBorrow", "easy_to_borrow"}) {
        const auto it = fields.find(key);
        if (it == fields.end()) continue;
        const std::string& v = it->second;
        if (v == "true" || v == "1" || v == "Y") return {BorrowStatus::Kind::Easy, v};
        if (v == "false" || v == "0" || v == "N") return {BorrowStatus::Kind::Hard, v};
        return {BorrowStatus::Kind::Other, v};
    }
    return {};
}

std::string to_upper(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t at = i;
        char32_t cp = 0;
        // A byte that does not decode is copied unchanged, so malformed text passes through. The
        // loop needs next_code_point to move i even when it fails, or it would not end.
        if (!utf8::next_code_point(s, i, cp)) {
            out += s[at];
            continue;
        }
        // Characters whose upper case is more than one character.
        switch (cp) {
        case 0xDF: out += "SS"; continue;       // sharp s
        case 0xFB00: out += "FF"; continue;     // ligatures
        case 0xFB01: out += "FI"; continue;
        case 0xFB02: out += "FL"; continue;
        case 0xFB03: out += "FFI"; continue;
        case 0xFB04: out += "FFL"; continue;
        case 0xFB05:
        case 0xFB06: out += "ST"; continue;
        // The literal is U+02BC in UTF-8 followed by N. N is not a hex digit, so it ends the
        // escape before it.
        case 0x149: out += "\xCA\xBCN"; continue;  // n preceded by apostrophe
        default: break;
        }
        // towupper_l maps one character to one, which is why the longer results above are written
        // out; with them "straße" becomes "STRASSE".
        utf8::append(out, static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), utf8_locale())));
    }
    return out;
}

// Takes an optional sign, a year of up to 9 digits, and a month and day of one or two digits, so
// "2024-2-9" is accepted. A wrong shape is reported before a wrong range.
std::expected<CivilDate, std::string> parse_date(std::string_view s) {
    std::size_t i = 0;
    std::string error;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        negative = s[i] == '-';
        ++i;
    }
    long long year = 0, month = 0, day = 0;
    if (!read_number(s, i, 9, year, error) || !expect_char(s, i, '-', error) ||
        !read_number(s, i, 2, month, error) || !expect_char(s, i, '-', error) || !read_number(s, i, 2, day, error))
        return std::unexpected(error);
    if (i != s.size()) return std::unexpected(std::string("trailing input"));
    if (negative) year = -year;
    // std::chrono::year holds only -32767 to 32767, so this test must come before the year is
    // narrowed into one.
    if (month < 1 || month > 12 || day < 1 || day > 31 || year < -32767 || year > 32767)
        return std::unexpected(std::string("input is out of range"));
    const std::chrono::year_month_day ymd{std::chrono::year(static_cast<int>(year)),
                                          std::chrono::month(static_cast<unsigned>(month)),
                                          std::chrono::day(static_cast<unsigned>(day))};
    // Catches days the month does not have, such as 2023-02-29.
    if (!ymd.ok()) return std::unexpected(std::string("input is out of range"));
    return CivilDate{static_cast<int>(year), static_cast<unsigned>(month), static_cast<unsigned>(day)};
}

const tz::Zone* eastern_zone() {
    // A failed lookup is kept too, as null, and the callers here test for it.
    static const tz::Zone* const zone = tz::locate("America/New_York");
    return zone;
}

std::optional<std::int64_t> eastern_to_epoch_ms(const CivilDate& d, int hours, int minutes, int seconds, int millis) {
    const tz::Zone* zone = eastern_zone();
    if (!zone) return std::nullopt;
    const auto day = std::chrono::sys_days{std::chrono::year(d.year) / std::chrono::month(d.month) /
                                           std::chrono::day(d.day)};
    // Seconds on the local wall clock, counted as if it were UTC. For 2024-01-15 09:30 this is
    // 1705311000; taking off the offset of -18000 gives 1705329000, which is 14:30 UTC.
    const std::int64_t local = std::int64_t{day.time_since_epoch().count()} * 86400 + hours * 3600 + minutes * 60 + seconds;
    const tz::LocalInfo info = zone->resolve(local);
    // Ambiguous: `first` is the earlier instant.
    if (info.kind == tz::LocalInfo::Kind::Nonexistent) return std::nullopt;
    return (local - info.first.offset) * 1000 + millis;
}

std::optional<std::int64_t> eastern_day_start(const CivilDate& date) { return eastern_to_epoch_ms(date, 0, 0, 0, 0); }

// Gives the last millisecond of the day, so a range that ends here must include its end.
std::optional<std::int64_t> eastern_day_end(const CivilDate& date) {
    return eastern_to_epoch_ms(date, 23, 59, 59, 999);
}

std::optional<std::int64_t> eastern_day_start_at(std::int64_t now_ms) {
    const tz::Zone* zone = eastern_zone();
    if (!zone) return std::nullopt;
    // Rounds down rather than towards zero, so -1 ms falls in second -1 and not in second 0.
    const std::int64_t now = now_ms / 1000 - (now_ms % 1000 < 0 ? 1 : 0);
    // The zone's local seconds are read as a calendar date: 03:00 UTC on 15 January is 22:00 on
    // the 14th in New York, so the result is the start of the 14th.
    const std::chrono::year_month_day ymd{
        std::chrono::floor<std::chrono::days>(std::chrono::sys_seconds{std::chrono::seconds{zone->to_local(now)}})};
    return eastern_day_start(
        {static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day())});
}

// Unlike parse_date, this needs full-width fields and an explicit Z or signed hh:mm offset. Text
// without one gives nothing, since its instant would be unknown.
std::optional<std::int64_t> parse_instant_ms(std::string_view s) {
    std::size_t i = 0;
    std::string ignored;
    // Exactly `n` digits.
    const auto digits = [&](int n, long long& value) {
        const std::size_t start = i;
        return read_number(s, i, n, value, ignored) && i - start == static_cast<std::size_t>(n);
    };
    long long year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!digits(4, year) || !expect_char(s, i, '-', ignored) || !digits(2, month) || !expect_char(s, i, '-', ignored) ||
        !digits(2, day) || !expect_char(s, i, 'T', ignored) || !digits(2, hour) || !expect_char(s, i, ':', ignored) ||
        !digits(2, minute) || !expect_char(s, i, ':', ignored) || !digits(2, second))
        return std::nullopt;
    long long millis = 0;
    if (i < s.size() && s[i] == '.') {
        ++i;
        int count = 0;
        // Digits after the third are counted but dropped, so .1239 gives 123. The padding loop
        // below fills short fractions, so .5 gives 500.
        for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++count)
            if (count < 3) millis = millis * 10 + (s[i] - '0');
        if (count == 0) return std::nullopt;
        for (; count < 3; ++count) millis *= 10;
    }
    long long offset_minutes = 0;
    if (i < s.size() && s[i] == 'Z') {
        ++i;
    } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        const bool negative = s[i++] == '-';
        long long oh = 0, om = 0;
        if (!digits(2, oh) || !expect_char(s, i, ':', ignored) || !digits(2, om) || oh > 23 || om > 59)
            return std::nullopt;
        offset_minutes = (negative ? -1 : 1) * (oh * 60 + om);
    } else {
        return std::nullopt;
    }
    // A second of 60 is let through, as in a leap second, and rolls over in the sum below:
    // 23:59:60 gives the first second of the next day.
    if (i != s.size() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
    const std::chrono::year_month_day ymd{std::chrono::year(static_cast<int>(year)),
                                          std::chrono::month(static_cast<unsigned>(month)),
                                          std::chrono::day(static_cast<unsigned>(day))};
    if (!ymd.ok()) return std::nullopt;
    const long long days = std::chrono::sys_days(ymd).time_since_epoch().count();
    // A positive offset is ahead of UTC and is subtracted: 1970-01-01T02:00:00.5+02:00 gives 7200
    // - 7200 = 0 seconds and a result of 500.
    const long long seconds = days * 86400 + hour * 3600 + minute * 60 + second - offset_minutes * 60;
    return seconds * 1000 + millis;
}

}  // namespace quorvane
