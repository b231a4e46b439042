// The browser-like HTTP exchange of a DXtrade session: the libcurl client, the
// Chrome header sets, response reading and the wire log with its secret masks.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dxtrade/cookie_jar.h"
#include "quorvane/error.h"

namespace quorvane::dxtrade {

// (name, value) pairs in wire order.
using Headers = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/133.0.0.0 Safari/537.36";
// What the wire log shows in place of a secret.
inline constexpr std::string_view kRedacted = "<redacted>";
// Byte cap of a rendered payload.
inline constexpr std::size_t kPayloadLimit = 16384;

// Merges every header named "set-cookie" (ASCII case ignored) into the jar.
void merge_set_cookies(CookieJar& jar, const Headers& headers);
// The jar's cookie names in list form, ["a", "b"]; an empty jar gives [""].
std::string cookie_names_list(const CookieJar& jar);
// Writes "[sls] Cookie keys: {names} (len={bytes})" through log_always.
void log_cookie_keys(const CookieJar& jar);

// The cookie jar and the current account of one session, each behind its own
// mutex; never hold both at once.
struct SharedJar {
    std::mutex mutex;
    CookieJar jar;  // guarded by mutex
};
struct SharedAccount {
    std::mutex mutex;
    std::optional<std::string> id;  // guarded by mutex
};

// A response as received; header names lower-cased, in wire order; the body
// gzip-decoded when the server said so.
struct RawResponse {
    int status = 0;
    Headers headers;
    std::string body;
};

// Blocking HTTP/1.1 client on libcurl. Thread-safe (one easy handle per
// request). Sends exactly the given headers after Host, in the given order,
// plus the browser User-Agent; decodes gzip and no other content encoding;
// TLS is always verified, against SSL_CERT_FILE / SSL_CERT_DIR when set (read
// when the client is built).
// Redirects: a GET follows at most 5 in a row, each within the origin
// (scheme, host, port) of the one before; a redirect elsewhere (https to http
// included) fails the request. POST, PUT and DELETE never follow one: the
// 3xx comes back as the response, so a body is never sent twice or to
// another server.
// A body larger than kMaxBodyBytes, as received or once gzip-decoded, fails
// the request ("... is larger than 64 MiB", cause None: the request went out).
class HttpClient {
public:
    explicit HttpClient(std::chrono::seconds time_limit = std::chrono::seconds(30));

    // GET and DELETE never carry a body; POST and PUT send `body` (empty when
    // absent); any other method is sent as GET. A failure before a status
    // line (connection, TLS, time limit) -> Error::http with the client's
    // text and its cause (Refused: never reached the server; Timeout: the
    // time limit passed; Disconnected: the connection broke). Error statuses
    // come back as responses.
    Result<RawResponse> send(std::string_view method, const std::string& url, const Headers& headers,
                             const std::optional<std::string>& body) const;

private:
    std::chrono::seconds time_limit_;
    std::optional<std::string> ca_file_;
    std::optional<std::string> ca_dir_;
};

// Header sets, in wire order. `cookie` is the jar's header string.
Headers api_headers(std::string_view base_url, std::string_view csrf, std::string_view tracking_id,
                    std::string_view cookie);
Headers login_headers(std::string_view base_url, std::string_view cookie);
Headers switch_headers(std::string_view base_url, std::string_view csrf, std::string_view cookie);
Headers page_headers();
// The user-settings REST fallback: Content-Type, X-CSRF-Token, Cookie.
Headers settings_headers(std::string_view csrf, std::string_view cookie);

// The printable form of a payload: "text=..." for UTF-8 (line breaks escaped,
// then quoted), "hex=..." otherwise; capped at kPayloadLimit bytes, the cut
// never inside a UTF-8 character.
std::string render_payload(std::string_view bytes);
// name=quoted value, joined ", "; Cookie, Set-Cookie and X-CSRF-Token values masked.
std::string header_list(const Headers& headers);
// `text` with every occurrence of each non-empty secret replaced by kRedacted
// (the longer secrets first).
std::string mask_secrets(std::string_view text, std::initializer_list<std::string_view> secrets);
// The content of the first csrf meta tag of a page, "" when there is none.
std::string scrape_csrf_token(std::string_view page);

// Writes "[wire/http-tx] ..." through log_always. `body` is logged as given:
// callers mask secrets inside it first.
void log_http_tx(std::string_view method, std::string_view url, const Headers& headers,
                 const std::optional<std::string_view>& body);

struct Consumed {
    Headers headers;
    int status = 0;
    std::string body;
};
// Takes the response apart and writes "[wire/http-rx] ..." through
// log_always. A body that is not UTF-8 becomes empty. The logged body has a
// page's csrf token, `secret` and `other_secret` (when non-empty) masked.
Consumed http_consume_logged(RawResponse response, std::string_view secret = {}, std::string_view other_secret = {});

// 301, 302, 303, 307 or 308: the statuses a GET follows (HttpClient::send).
bool is_redirect_status(int status);

// The value of the first header named `name` (ASCII case ignored); empty when none is.
std::string header_value(const Headers& headers, std::string_view name);

// True when `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// Percent-encoding of a URL query value: A-Z a-z 0-9 - . _ ~ kept, every other
// byte as %XX.
std::string percent_encode(std::string_view value);

}  // namespace quorvane::dxtrade
