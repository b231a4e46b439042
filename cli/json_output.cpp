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

Value number(const std::optional<std::int64_t>& value) { return value ? Value(*value) : Value(nullptr); }

Value text(const std::optional<std::string>& value) { return value ? Value(*value) : Value(nullptr); }

Value text_or_null(std::string_view value) { return value.empty() ? Value(nullptr) : Value(value); }

Value flag(const std::optional<bool>& value) { return value ? Value(*value) : Value(nullptr); }

Value utc_time(const std::optional<std::int64_t>& epoch_ms) {
    if (!epoch_ms) return nullptr;
    const std::string seconds = epoch_ms_to_iso(*epoch_ms);  // "...:SSZ", or empty out of range
    if (seconds.empty()) return nullptr;
    const std::int64_t millis = ((*epoch_ms % 1000) + 1000) % 1000;
    return fmt::format("{}.{:03}Z", std::string_view(seconds).substr(0, seconds.size() - 1), millis);
}

std::string line(const Value& value) {
    return value.dump(-1, ' ', false, Value::error_handler_t::replace) + "\n";
}

}  // namespace quorvane::cli::json
