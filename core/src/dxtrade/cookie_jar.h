// The session's cookie jar: name -> value, nothing else. Attributes (Path,
// Expires, ...) are dropped and nothing expires; a later value for a name
// replaces the earlier one. Not thread-safe: shared users go through SharedJar.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace quorvane::dxtrade {

class CookieJar {
public:
    // Stores the name/value pair of one Set-Cookie header value: the text
    // before the first ';', split at its first '=' (both sides trimmed). A value
    // without '=' is ignored; empty names and values are kept.
    void merge_set_cookie_header(std::string_view value);
    // The Cookie request header value, "a=1; b=2"; empty for an empty jar.
    std::string to_header_string() const;
    bool empty() const { return cookies_.empty(); }
    std::size_t size() const { return cookies_.size(); }
    const std::map<std::string, std::string, std::less<>>& entries() const { return cookies_; }

private:
    std::map<std::string, std::string, std::less<>> cookies_;
};

}  // namespace quorvane::dxtrade
