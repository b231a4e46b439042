// libFuzzer target for the cookie jar's Set-Cookie merge. Each input line is
// one Set-Cookie value; the jar must keep its invariants whatever arrives.
// Build and run with fuzz/run.sh.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "dxtrade/cookie_jar.h"

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    quorvane::dxtrade::CookieJar jar;
    std::size_t lines = 0;
    std::size_t start = 0;
    while (start <= input.size()) {
        const auto end = input.find('\n', start);
        const auto line = input.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        ++lines;
        const std::string before = jar.to_header_string();
        jar.merge_set_cookie_header(line);
        const std::string after = jar.to_header_string();
        // A value without '=' before its first ';' changes nothing; merging twice equals merging once.
        if (line.substr(0, line.find(';')).find('=') == std::string_view::npos) check(before == after);
        jar.merge_set_cookie_header(line);
        check(jar.to_header_string() == after);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    check(jar.size() <= lines);
    std::size_t expected_length = 0;
    for (const auto& [name, value] : jar.entries()) {
        check(name.find('=') == std::string::npos && name.find(';') == std::string::npos);
        check(value.find(';') == std::string::npos);
        check(name.empty() || (!is_space(name.front()) && !is_space(name.back())));
        check(value.empty() || (!is_space(value.front()) && !is_space(value.back())));
        expected_length += name.size() + 1 + value.size();
    }
    if (jar.size() > 1) expected_length += 2 * (jar.size() - 1);
    check(jar.to_header_string().size() == expected_length);
    return 0;
}
