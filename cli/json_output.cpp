/*
 * Builds the shared parts of a --json document: the opening members, conversions that turn absent
 * optionals into null, and the final text line. A caller starts from document, appends its own
 * members in the order they should print, since ordered_json keeps insertion order, and hands the
 * result to line.
 */
#include "json_output.h"

#include <cmath>

#include <fmt/format.h>

#include "quorvane/types.h"

namespace quorvane::cli::json {

Value document(std::string_view command) {
    Value doc = Value::object();
    doc["schema"] = kSchemaVersion;
    doc["command"] = command;
    return doc;
}

Value error_document(ErrorKind kind, std::string_view message) {
    Value doc = Value::object();
    doc["schema"] = kSchemaVersion;
    doc["error"] = Value{{"kind", kind_name(kind)}, {"message", message}};
    return doc;
}

Value number(const std::optional<double>& value) { return nan_as_none(value); }

// The test is on the optional and not on the number, so a stored 0 prints as 0.
Value number(const std::optional<std::int64_t>& value) { return value ? Value(*value) : Value(nullptr); }

Value text(const std::optional<std::string>& value) { return value ? Value(*value) : Value(nullptr); }

Value text_or_null(std::string_view value) { return value.empty() ? Value(nullptr) : Value(value); }

Value flag(const std::optional<bool>& value) { return value ? Value(*value) : Value(nullptr); }

Value utc_time(const std::optional<std::int64_t>& epoch_ms) {
    if (!epoch_ms) return nullptr;
    const std::string text = epoch_ms_to_iso_ms(*epoch_ms);  // empty out of range
    if (text.empty()) return nullptr;
    return text;
}

// An indent of -1 keeps the dump on one line, and the replace handler stops dump from throwing on
// bad UTF-8 as its default strict handler would.
std::string line(const Value& value) {
    return value.dump(-1, ' ', false, Value::error_handler_t::replace) + "\n";
}

}  // namespace quorvane::cli::json
