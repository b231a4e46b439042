// ASCII-only helpers for protocol texts (header names, schemes, order sides,
// cookies) where other letters must never match. Header-only and thread-safe.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace quorvane::ascii {

inline char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
inline char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

inline std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = lower(c);
    return out;
}

inline std::string upper(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = upper(c);
    return out;
}

inline bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// White space as the C locale's isspace has it.
inline constexpr std::string_view kSpace = " \t\n\v\f\r";

// `s` without the characters of `space` at either end.
inline std::string_view trim(std::string_view s, std::string_view space = kSpace) {
    const auto first = s.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(space) - first + 1);
}

}  // namespace quorvane::ascii
