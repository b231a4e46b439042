// One CSV field as RFC 4180 writes it: a field holding a comma, a double
// quote, CR or LF is quoted with its inner quotes doubled; any other field
// is written as it is. Pure.
#pragma once

#include <string>
#include <string_view>

namespace quorvane::cli {

inline std::string csv_field(std::string_view value) {
    if (value.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(value);
    std::string out = "\"";
    for (char c : value) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

}  // namespace quorvane::cli
