// The one pass the wire log makes over a whole received body. Pure and
// thread-safe.
#pragma once

#include <cstddef>
#include <string_view>

namespace quorvane::dxtrade {

// What marks a page's csrf meta tag; its token is the next content="...".
inline constexpr std::string_view kCsrfMarker = R"(name="csrf")";

struct BodyScan {
    bool utf8 = true;              // well-formed UTF-8 (the pass stops at the first byte that is not)
    std::size_t line_breaks = 0;   // LF and CR bytes; 0 when not UTF-8
    std::size_t csrf_marker = std::string_view::npos;  // offset of the first kCsrfMarker, when asked for
};

// Vector width of the pass: the widest this CPU runs (32 bytes with AVX2), or
// the 16 bytes every x86-64 has (tests compare the two).
enum class ScanWidth { Widest, Narrow };

// Reads `body` once, 64 bytes at a time: whether it is well-formed UTF-8,
// how many line breaks it holds and, with `find_csrf_marker`, where the first
// csrf marker starts. Cost per byte is a few vector instructions whatever the
// body holds, except for characters of three and four bytes, which are
// decoded one by one.
BodyScan scan_body(std::string_view body, bool find_csrf_marker, ScanWidth width = ScanWidth::Widest);

}  // namespace quorvane::dxtrade
