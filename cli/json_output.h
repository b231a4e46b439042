// The machine-readable form of the front end's output. With --json every
// command writes exactly one document to stdout and a failure writes one
// error object to stderr, each as one compact line. Every document starts
// with "schema" (kSchemaVersion) so a script can detect a change of shape.
// Value rules: numbers in the shortest form that reads back to the same
// value, an absent value is null (never 0, "" or false), times are ISO 8601
// UTC ending in "Z". Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error_kind.h"

namespace quorvane::cli::json {

using Value = nlohmann::ordered_json;

inline constexpr int kSchemaVersion = 1;

// {"schema": 1, "command": command}; the command adds its own members after these.
Value document(std::string_view command);

// {"schema": 1, "error": {"kind": ..., "message": message}}.
Value error_document(ErrorKind kind, std::string_view message);

// Absent, NaN or infinite -> null; otherwise the number.
Value number(const std::optional<double>& value);
Value number(const std::optional<std::int64_t>& value);
Value text(const std::optional<std::string>& value);
// A text the broker may leave empty: empty -> null.
Value text_or_null(std::string_view value);
Value flag(const std::optional<bool>& value);
// Epoch milliseconds as "2024-05-01T14:03:07.123Z" (always three decimals);
// null when absent or outside the years 0001..9999.
Value utc_time(const std::optional<std::int64_t>& epoch_ms);

// The value as one compact line followed by "\n"; text that is not UTF-8 is
// written with U+FFFD in place of the bad bytes.
std::string line(const Value& value);

}  // namespace quorvane::cli::json
