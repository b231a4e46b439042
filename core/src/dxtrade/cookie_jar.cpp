/*
 * Folds Set-Cookie values one at a time into a name-ordered map and writes that map out as one
 * Cookie header value.
 */
#include "dxtrade/cookie_jar.h"

#include "quorvane/ascii.h"

namespace quorvane::dxtrade {

void CookieJar::merge_set_cookie_header(std::string_view value) {
    // Without a ';' find gives npos, and substr then takes the whole value.
    const auto pair = value.substr(0, value.find(';'));
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos) return;
    const auto name = ascii::trim(pair.substr(0, eq));
    const auto val = ascii::trim(pair.substr(eq + 1));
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
