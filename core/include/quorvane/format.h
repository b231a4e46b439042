// Text renderings that the program's output depends on: quoted strings, the
// debug forms of optional values, lists and maps, and the number forms
// (fixed precision, shortest round-trip, JSON). Every output path uses these
// so a rendering is decided in exactly one place. Pure and thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::fmtx {

// The text between double quotes with \\ \" \t \r \n escaped, other control and
// non-printable characters as \u{hex}; invalid UTF-8 bytes become U+FFFD.
std::string quote(std::string_view text);

// Fixed-point with `precision` decimals; NaN and infinities as NaN, inf, -inf.
std::string fixed(double value, int precision);
// Shortest text that reads back to the same value, never in exponent form;
// whole values without a fraction (1 -> "1", 0.01 -> "0.01").
std::string display_f64(double value);
// Debug form: shortest round-trip with at least one decimal ("1.0", "0.5"),
// exponent form below 1e-4 and from 1e16 on ("1e16", "1e-5").
std::string debug_f64(double value);
// JSON number form: shortest round-trip, ".0" on whole values ("150.0"),
// exponent form outside [1e-5, 1e16) ("1e21", "1.5e-7"). Non-finite gives "null".
std::string json_f64(double value);

// Debug renderings of optional and container values.
std::string debug(const std::optional<std::string>& value);   // None | Some("x")
std::string debug(const std::optional<double>& value);        // None | Some(1.5)
std::string debug(const std::optional<bool>& value);          // None | Some(true)
std::string debug(const std::optional<std::int64_t>& value);  // None | Some(7)
std::string debug(const std::vector<std::string>& values);    // ["a", "b"]
std::string debug(const std::map<std::string, std::string>& values);  // {"k": "v"}
std::string debug(const std::optional<std::map<std::string, std::string>>& values);
std::string debug(const std::map<std::string, std::map<std::string, std::string>>& values);

// "[1, 2, 3]" for a list of counters.
std::string list(const std::vector<std::uint64_t>& values);

// A clock reading (seconds since 1970-01-01 00:00, local time counted as if it
// were UTC) as "%Y-%m-%d %H:%M:%S": the year in at least four digits, a minus
// sign before them when negative.
std::string date_time(std::int64_t seconds);
// The same reading as "%H:%M:%S".
std::string time_of_day(std::int64_t seconds);

}  // namespace quorvane::fmtx
