/*
 * Renders numbers, strings, containers and times as text. Apart from fixed, the floating-point
 * writers share one path: non-finite values and zero are answered first, then shortest_digits
 * splits the magnitude into digits and a point position, and positional or exponent_form lays them
 * out. They differ in when they switch to an exponent and in whether whole values get ".0". The
 * debug overloads build on quote and debug_f64 and wrap optionals as Some(...) or None.
 */
#include "quorvane/format.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "quorvane/utf8.h"

namespace quorvane::fmtx {
namespace {

// Code points rejected here are written by quote as escapes, so control sequences and invisible
// characters show up in the output instead of acting on the terminal.
bool printable(char32_t cp) {
    if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return false;
    // Format and separator characters that terminals do not show.
    if (cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
        (cp >= 0x2060 && cp <= 0x2064) || cp == 0xFEFF)
        return false;
    return true;
}

// Shortest round-trip digits of a finite, non-zero |value| and the decimal
// exponent of the first digit: value = 0.d1d2d3... * 10^point.
struct Digits {
    std::string digits;
    int point = 0;
};

Digits shortest_digits(double value) {
    char buf[64];
    // Without a precision argument to_chars gives the shortest text that reads back as the same
    // double: 1234.5 becomes "1.2345e+03", hence digits 12345 and point 4.
    auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
    std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
    const auto e_pos = text.find('e');
    Digits d;
    for (char c : text.substr(0, e_pos))
        if (c != '.') d.digits += c;
    int exp10 = 0;
    const auto exp_text = text.substr(e_pos + 1);
    // from_chars does not accept a leading plus sign, so it is stepped over; a minus is parsed
    // normally.
    std::from_chars(exp_text.data() + (exp_text[0] == '+' ? 1 : 0), exp_text.data() + exp_text.size(), exp10);
    while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
    // Scientific form has one digit before the point and Digits has none, hence the plus one: 0.05
    // is 5e-02, which gives point -1.
    d.point = exp10 + 1;
    return d;
}

// Positional notation of the digits; `min_fraction` forces ".0" on whole values.
std::string positional(const Digits& d, bool negative, bool min_fraction) {
    std::string out = negative ? "-" : "";
    const int n = static_cast<int>(d.digits.size());
    // Three cases by where the point falls: digits 5 with point -1 give 0.05, digits 15 with point
    // 4 give 1500, and digits 125 with point 2 give 12.5.
    if (d.point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-d.point), '0');
        out += d.digits;
    } else if (d.point >= n) {
        out += d.digits;
        out.append(static_cast<std::size_t>(d.point - n), '0');
        if (min_fraction) out += ".0";
    } else {
        out += d.digits.substr(0, static_cast<std::size_t>(d.point));
        out += '.';
        out += d.digits.substr(static_cast<std::size_t>(d.point));
    }
    return out;
}

std::string exponent_form(const Digits& d, bool negative) {
    std::string out = negative ? "-" : "";
    out += d.digits[0];
    if (d.digits.size() > 1) {
        out += '.';
        out += d.digits.substr(1);
    }
    out += 'e';
    // One digit stands before the point here, so the exponent is one less than point; it gets no
    // plus sign or padding, as in 2.5e-5.
    out += std::to_string(d.point - 1);
    return out;
}

std::string non_finite(double value) {
    if (std::isnan(value)) return "NaN";
    return value < 0 ? "-inf" : "inf";
}

}  // namespace

std::string quote(std::string_view text) {
    std::string out = "\"";
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t cp = 0;
        // A malformed sequence comes out as U+FFFD; the loop relies on next_code_point moving i
        // forward in that case too.
        if (!utf8::next_code_point(text, i, cp)) cp = 0xFFFD;
        switch (cp) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        default:
            if (printable(cp)) utf8::append(out, cp);
            else out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        }
    }
    out += '"';
    return out;
}

std::string fixed(double value, int precision) {
    if (!std::isfinite(value)) return non_finite(value);
    return fmt::format("{:.{}f}", value, precision);
}

// Never uses an exponent, so 1e20 prints as 1 and twenty zeros, and whole values stay without
// ".0". Negative zero keeps its sign.
std::string display_f64(double value) {
    if (!std::isfinite(value)) return non_finite(value);
    if (value == 0) return std::signbit(value) ? "-0" : "0";
    return positional(shortest_digits(value), value < 0, false);
}

std::string debug_f64(double value) {
    if (!std::isfinite(value)) return non_finite(value);
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
    const double a = std::fabs(value);
    const Digits d = shortest_digits(value);
    // The lower bound is inclusive for positional form: 0.0001 stays as it is, 0.00001 becomes
    // 1e-5, and 1e16 is the first large value written with an exponent.
    if (a < 1e-4 || a >= 1e16) return exponent_form(d, value < 0);
    return positional(d, value < 0, true);
}

std::string json_f64(double value) {
    // JSON has no notation for NaN or infinity.
    if (!std::isfinite(value)) return "null";
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
    const Digits d = shortest_digits(value);
    // In terms of point, the exponent starts at 1e16 (point 17) and below 1e-5. 0.00001 has point
    // -4 and stays positional here, unlike in debug_f64.
    if (d.point > 16 || d.point <= -5) return exponent_form(d, value < 0);
    return positional(d, value < 0, true);
}

std::string debug(const std::optional<std::string>& value) {
    return value ? "Some(" + quote(*value) + ")" : "None";
}
std::string debug(const std::optional<double>& value) {
    return value ? "Some(" + debug_f64(*value) + ")" : "None";
}
std::string debug(const std::optional<bool>& value) {
    return value ? std::string(*value ? "Some(true)" : "Some(false)") : "None";
}
std::string debug(const std::optional<std::int64_t>& value) {
    return value ? "Some(" + std::to_string(*value) + ")" : "None";
}

std::string debug(const std::vector<std::string>& values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) out += ", ";
        out += quote(values[i]);
    }
    return out + "]";
}

// std::map iterates in key order, so equal maps give the same text.
std::string debug(const std::map<std::string, std::string>& values) {
    std::string out = "{";
    bool first = true;
    for (const auto& [k, v] : values) {
        if (!first) out += ", ";
        first = false;
        out += quote(k) + ": " + quote(v);
    }
    return out + "}";
}

std::string debug(const std::optional<std::map<std::string, std::string>>& values) {
    return values ? "Some(" + debug(*values) + ")" : "None";
}

std::string debug(const std::map<std::string, std::map<std::string, std::string>>& values) {
    std::string out = "{";
    bool first = true;
    for (const auto& [k, v] : values) {
        if (!first) out += ", ";
        first = false;
        out += quote(k) + ": " + debug(v);
    }
    return out + "}";
}

std::string list(const std::vector<std::uint64_t>& values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(values[i]);
    }
    return out + "]";
}

std::string time_of_day(std::int64_t seconds) {
    // The remainder takes the sign of the dividend, so a day is added and reduced again: -1 gives
    // 86399, which is 23:59:59.
    const std::int64_t of_day = ((seconds % 86400) + 86400) % 86400;
    return fmt::format("{:02}:{:02}:{:02}", of_day / 3600, of_day / 60 % 60, of_day % 60);
}

std::string date_time(std::int64_t seconds) {
    using namespace std::chrono;
    // floor rounds towards the past, so second -1 falls on 1969-12-31, in step with time_of_day; a
    // truncating cast would give 1970-01-01.
    const auto day = floor<days>(sys_seconds{std::chrono::seconds{seconds}});
    const year_month_day date{day};
    const int year = static_cast<int>(date.year());
    // The sign is written separately so that it does not use up one of the four padded year
    // digits.
    return fmt::format("{}{:04}-{:02}-{:02} {}", year < 0 ? "-" : "", year < 0 ? -year : year,
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time_of_day(seconds));
}

}  // namespace quorvane::fmtx
