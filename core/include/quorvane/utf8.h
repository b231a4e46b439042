// UTF-8 helpers shared by every module that checks or walks outside text.
// Pure, header-only (the fuzz builds compile single modules) and thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvane::utf8 {

// Decodes the code point at `i` and advances past it. On an invalid sequence
// (bad lead or continuation byte, truncation, overlong form, surrogate, value
// above U+10FFFF) returns false and advances by one byte.
inline bool next_code_point(std::string_view s, std::size_t& i, char32_t& cp) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    if (b0 < 0x80) {
        cp = b0;
        i += 1;
        return true;
    }
    if ((b0 & 0xE0) == 0xC0) { len = 2; cp = b0 & 0x1F; }
    else if ((b0 & 0xF0) == 0xE0) { len = 3; cp = b0 & 0x0F; }
    else if ((b0 & 0xF8) == 0xF0) { len = 4; cp = b0 & 0x07; }
    else { i += 1; return false; }
    if (i + len > s.size()) { i += 1; return false; }
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) { i += 1; return false; }
        cp = (cp << 6) | (b & 0x3F);
    }
    const bool overlong = (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) { i += 1; return false; }
    i += len;
    return true;
}

inline bool valid(std::string_view s) {
    std::size_t i = 0;
    char32_t cp = 0;
    while (i < s.size())
        if (!next_code_point(s, i, cp)) return false;
    return true;
}

// Whether `c` continues a multi-byte character (10xxxxxx) rather than
// starting one.
inline bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The first `n` bytes of `s`, moved back to a character boundary so no
// character is cut in two (the whole of `s` when it is not longer). The one
// way to shorten text a user or a JSON document will see.
inline std::string_view prefix(std::string_view s, std::size_t n) {
    if (s.size() <= n) return s;
    while (n > 0 && is_continuation(s[n])) --n;
    return s.substr(0, n);
}

inline void append(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Whether `cp` must not reach a terminal as it is: C0 and C1 control
// characters, DEL, and the bidirectional marks that reorder what follows them
// (U+061C, U+200E/F, U+202A..U+202E, U+2066..U+2069).
inline bool unsafe_on_terminal(char32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
           (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

// `s` made safe to print on a terminal: every character `unsafe_on_terminal`
// names and every invalid byte becomes '?', one each, so outside text can
// neither move the cursor, ring the bell nor reorder a line, and a table
// column keeps its width. Text without such characters comes back as it was.
inline std::string printable(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t start = i;
        char32_t cp = 0;
        if (!next_code_point(s, i, cp) || unsafe_on_terminal(cp))
            out += '?';
        else
            out.append(s.substr(start, i - start));
    }
    return out;
}

// `printable` for text of several lines: each line feed stays, everything
// between them is made safe as `printable` does.
inline std::string printable_lines(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (;;) {
        const std::size_t end = s.find('\n');
        out += printable(s.substr(0, end));
        if (end == std::string_view::npos) return out;
        out += '\n';
        s.remove_prefix(end + 1);
    }
}

}  // namespace quorvane::utf8
