#include "dxtrade/cookie_jar.h"

namespace quorvane::dxtrade {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

void CookieJar::merge_set_cookie_header(std::string_view value) {
    const auto pair = value.substr(0, value.find(';'));
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos) return;
    const auto name = trim(pair.substr(0, eq));
    const auto val = trim(pair.substr(eq + 1));
    cookies_.insert_or_assign(std::string(name), std::string(val));
}

std::string CookieJar::to_header_string() const {
    std::string out;
    for (const auto& [name, value] : cookies_) {
        if (!out.empty()) out += "; ";
        out += name;
        out += '=';
        out += value;
    }
    return out;
}

}  // namespace quorvane::dxtrade
