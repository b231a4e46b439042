#include "dxtrade/http.h"

#include "dxtrade/body_scan.h"
#include "dxtrade/curl_loader.h"
#include "dxtrade/limits.h"

#include <curl/curl.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "quorvane/ascii.h"
#include "quorvane/utf8.h"
#include "quorvane/debug.h"
#include "quorvane/format.h"

namespace quorvane::dxtrade {
namespace {

// Shared by the API and page headers, so one session shows the same browser in both.
constexpr std::string_view kSecChUa = R"("Not(A:Brand";v="99", "Google Chrome";v="133", "Chromium";v="133")";
constexpr std::string_view kSecChUaPlatform = R"("Linux")";
// Redirects of a GET followed in a row; the request after the last is an error.
constexpr int kMaxRedirects = 5;

// Blanks around a header's name and value, and the line end curl leaves on it.
constexpr std::string_view kHeaderSpace = " \t\r\n";

// The two failures are kept apart because send treats them differently: unreadable data becomes an
// empty body, data that is too large becomes an error.
enum class Gunzip { Ok, Unreadable, TooLarge };

// Inflates `data` into `out`, stopping as soon as the decoded size would pass
// kMaxBodyBytes (a small bomb never inflates beyond the cap).
Gunzip gunzip(std::string_view data, std::string& out) {
    z_stream zs{};
    // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of the zlib
    // format.
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return Gunzip::Unreadable;
    out.clear();
    bool too_large = false;
    char buffer[65536];
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        zs.next_out = reinterpret_cast<Bytef*>(buffer);
        zs.avail_out = sizeof buffer;
        rc = inflate(&zs, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) break;
        // inflate lowers avail_out by what it wrote: with 60000 bytes left of 65536, it produced
        // 5536. The limit is tested before the append, so `out` never grows past it.
        const std::size_t produced = sizeof buffer - zs.avail_out;
        if (out.size() + produced > kMaxBodyBytes) {
            too_large = true;
            break;
        }
        out.append(buffer, produced);
        // With the input used up and room left in the buffer, nothing more can come; `rc` is still
        // Z_OK, so the result is Unreadable. A full buffer may mean that output is still waiting,
        // so the loop then goes on.
        if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) break;  // truncated stream
    }
    // The loop is left by break and never by return, so that zlib's state is freed on each path.
    inflateEnd(&zs);
    if (too_large) return Gunzip::TooLarge;
    return rc == Z_STREAM_END ? Gunzip::Ok : Gunzip::Unreadable;
}

std::optional<std::string> env_path(const char* name) {
    const char* v = std::getenv(name);
    // A variable that is set but empty counts as not set.
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::string(v);
}

void ensure_curl_global() {
    // A static local is initialised once even when several threads build clients at the same time.
    static const bool initialised = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
    (void)initialised;
}

struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// What the callbacks gather for one response; send starts a new one for each request of a redirect
// chain.
struct Collected {
    Headers headers;
    std::string body;
    bool too_large = false;  // the body passed kMaxBodyBytes; the transfer was stopped
};

// curl calls this once per header line, and the data is not NUL-terminated. It has to return the
// full length, or curl aborts the transfer. "Set-Cookie: a=b\r\n" is stored as "set-cookie" and
// "a=b"; the split is at the first colon, so a value may contain more of them.
std::size_t on_header(char* data, std::size_t size, std::size_t nitems, void* user) {
    auto* c = static_cast<Collected*>(user);
    const std::size_t n = size * nitems;
    const std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        c->headers.clear();  // a new response (redirect, 100 Continue) starts
        return n;
    }
    const auto colon = line.find(':');
    // The blank line that ends the headers has no colon and is skipped, but still reported as
    // consumed.
    if (colon == std::string_view::npos) return n;
    c->headers.emplace_back(ascii::lower(ascii::trim(line.substr(0, colon), kHeaderSpace)),
                            std::string(ascii::trim(line.substr(colon + 1), kHeaderSpace)));
    return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t nmemb, void* user) {
    auto* c = static_cast<Collected*>(user);
    const std::size_t n = size * nmemb;
    // The body arrives in pieces, so the limit is tested against the sum. This also covers answers
    // that do not announce their length, which CURLOPT_MAXFILESIZE_LARGE cannot stop beforehand.
    if (c->body.size() + n > kMaxBodyBytes) {
        c->too_large = true;
        return 0;  // curl stops the transfer (CURLE_WRITE_ERROR)
    }
    c->body.append(data, n);
    return n;
}

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// scheme://host:port of an absolute URL (scheme and host lower-cased, the
// scheme's default port filled in); nullopt when it does not parse.
std::optional<std::string> origin_of(const std::string& url) {
    std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
    auto part = [&](CURLUPart which, unsigned int flags) -> std::optional<std::string> {
        char* value = nullptr;
        if (curl_url_get(u.get(), which, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
        // The text belongs to curl and must go back through curl_free, so it is copied first.
        std::string out(value);
        curl_free(value);
        return out;
    };
    const auto scheme = part(CURLUPART_SCHEME, 0);
    const auto host = part(CURLUPART_HOST, 0);
    const auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host || !port) return std::nullopt;
    return ascii::lower(*scheme) + "://" + ascii::lower(*host) + ":" + *port;
}

std::string too_large_text(const std::string& url, std::string_view what) {
    // The shift by 20 bits turns bytes into MiB.
    return fmt::format("request to {} failed: the {} is larger than {} MiB", url, what, kMaxBodyBytes >> 20);
}

bool has_header(const Headers& headers, std::string_view name) {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return ascii::iequals(h.first, name); });
}

// Names whose values header_list hides. Case is ignored because request headers keep their mixed
// case while those of answers are lower-cased.
bool is_secret_header(std::string_view name) {
    return ascii::iequals(name, "cookie") || ascii::iequals(name, "set-cookie") || ascii::iequals(name, "x-csrf-token");
}

void append_hex(std::string& out, std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    out.reserve(out.size() + bytes.size() * 2);
    // The bytes are read as unsigned: a signed 0xE2 would be negative and index outside kDigits.
    // As unsigned it gives 'e' and then '2'.
    for (unsigned char b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0x0F];
    }
}

}  // namespace

bool is_redirect_status(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string header_value(const Headers& headers, std::string_view name) {
    // The first match wins. A missing header and one with an empty value both give an empty text.
    for (const auto& [n, v] : headers)
        if (ascii::iequals(n, name)) return v;
    return {};
}

void merge_set_cookies(CookieJar& jar, const Headers& headers) {
    // Each Set-Cookie header is merged by itself, in the order received. They cannot be joined
    // into one comma-separated line, since a cookie's Expires date contains a comma.
    for (const auto& [name, value] : headers)
        if (ascii::iequals(name, "set-cookie")) jar.merge_set_cookie_header(value);
}

std::string cookie_names_list(const CookieJar& jar) {
    const std::string header = jar.to_header_string();
    std::string out = "[";
    std::size_t start = 0;
    bool first = true;
    while (true) {
        const auto end = header.find("; ", start);
        // Cuts out one "name=value" pair, of which only the part before '=' goes into the list, so
        // values stay out of the log. "a=1; b=2" gives the names a and b. The last pair has no ";
        // " after it and runs to the end of the text.
        const std::string_view piece =
            std::string_view(header).substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!first) out += ", ";
        first = false;
        out += fmtx::quote(piece.substr(0, piece.find('=')));
        if (end == std::string::npos) break;
        start = end + 2;
    }
    out += "]";
    return out;
}

void log_cookie_keys(const CookieJar& jar) {
    log_always(fmt::format("[sls] Cookie keys: {} (len={})", cookie_names_list(jar), jar.to_header_string().size()));
}

namespace {

// What a transport failure means for the request: never reached the server,
// no answer in time, or the connection broke while the request was out.
Error::Cause transport_cause(CURLcode rc) {
    // Refused says that the request cannot have been acted on, so a code belongs there only if it
    // arises before the request is sent. A receive error must stay out of that group: the server
    // may have carried out an order whose answer was lost.
    switch (rc) {
    case CURLE_OPERATION_TIMEDOUT: return Error::Cause::Timeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT: return Error::Cause::Refused;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE: return Error::Cause::Disconnected;
    default: return Error::Cause::None;
    }
}

}  // namespace

HttpClient::HttpClient(std::chrono::seconds time_limit)
    : time_limit_(time_limit), ca_file_(env_path("SSL_CERT_FILE")), ca_dir_(env_path("SSL_CERT_DIR")) {
    // The environment is read once per client, in the initialisers above; changing the variables
    // later does not affect it.
    ensure_curl_global();
}

Result<RawResponse> HttpClient::send(std::string_view method, const std::string& url, const Headers& headers,
                                     const std::optional<std::string>& body) const {
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return fail(Error::http(fmt::format("request to {} failed: could not create an HTTP handle{}", url,
                                                     curl_unavailable_reason())));
    CURL* h = easy.get();

    const bool is_post = method == "POST";
    const bool is_put = method == "PUT";
    const bool is_delete = method == "DELETE";
    const bool sends_body = is_post || is_put;

    // Our headers exactly, in order, after Host. curl's own defaults (Accept,
    // Expect, Content-Type) are switched off so that nothing is added between
    // or before them; an empty value is sent with the "Name;" form.
    curl_slist* raw_list = nullptr;
    auto add = [&raw_list](const std::string& line) { raw_list = curl_slist_append(raw_list, line.c_str()); };
    add(fmt::format("User-Agent: {}", kUserAgent));
    for (const auto& [name, value] : headers) add(value.empty() ? name + ";" : name + ": " + value);
    if (!has_header(headers, "Accept")) add("Accept:");
    if (sends_body && !has_header(headers, "Content-Type")) add("Content-Type:");
    add("Expect:");
    std::unique_ptr<curl_slist, SlistDeleter> list(raw_list);

    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(time_limit_.count()));
    // Redirects are followed below, for a GET only and only within its origin:
    // curl's own following would re-send a POST body (an order, the
    // password) and the Cookie and X-CSRF-Token headers to wherever the
    // Location points, https to http included.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxBodyBytes));
    curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);  // gzip is decoded below, nothing else
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (ca_file_) curl_easy_setopt(h, CURLOPT_CAINFO, ca_file_->c_str());
    if (ca_dir_) curl_easy_setopt(h, CURLOPT_CAPATH, ca_dir_->c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);

    const std::string empty;
    const std::string& payload = body ? *body : empty;
    if (is_post) {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
    } else if (is_put) {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PUT");
    } else if (is_delete) {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "DELETE");
    } else {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }
    if (sends_body) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload.data());
    }

    const bool follows = !is_post && !is_put && !is_delete;  // a GET
    std::string current = url;
    Collected collected;
    long status = 0;
    for (int redirects = 0;; ++redirects) {
        collected = Collected{};
        errbuf[0] = '\0';
        curl_easy_setopt(h, CURLOPT_URL, current.c_str());
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &collected);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &collected);
        const CURLcode rc = curl_easy_perform(h);
        // The request went out and an answer started: its outcome is as
        // unknown as with a broken transfer.
        if (collected.too_large || rc == CURLE_FILESIZE_EXCEEDED)
            return fail(Error::http(too_large_text(url, "answer")).with_cause(Error::Cause::None));
        if (rc != CURLE_OK) {
            const std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
            return fail(
                Error::http(fmt::format("request to {} failed: {}", url, detail)).with_cause(transport_cause(rc)));
        }
        status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        if (status <= 0)
            return fail(Error::http(fmt::format("request to {} failed: no status line received", url))
                            .with_cause(Error::Cause::Disconnected));
        if (!follows || !is_redirect_status(static_cast<int>(status))) break;
        char* location = nullptr;
        curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
        if (location == nullptr) break;  // no Location: the 3xx is the answer
        const std::string next(location);
        const auto from = origin_of(current);
        const auto to = origin_of(next);
        if (!from || !to || *from != *to)
            return fail(Error::http(fmt::format("request to {} failed: redirect to another origin ({}) not followed",
                                                url, to.value_or("unreadable location"))));
        if (redirects == kMaxRedirects)
            return fail(Error::http(
                fmt::format("request to {} failed: Maximum ({}) redirects followed", url, kMaxRedirects)));
        current = next;
    }

    RawResponse response;
    response.status = static_cast<int>(status);
    const std::string encoding =
        ascii::lower(ascii::trim(header_value(collected.headers, "content-encoding"), kHeaderSpace));
    if (encoding == "gzip" && !collected.body.empty()) {
        switch (gunzip(collected.body, response.body)) {
        case Gunzip::Ok: break;
        case Gunzip::Unreadable: response.body.clear(); break;
        case Gunzip::TooLarge:
            return fail(Error::http(too_large_text(url, "decoded answer")).with_cause(Error::Cause::None));
        }
    } else {
        response.body = std::move(collected.body);
    }
    response.headers = std::move(collected.headers);
    return response;
}

Headers api_headers(std::string_view base_url, std::string_view csrf, std::string_view tracking_id,
                    std::string_view cookie) {
    // send writes the headers in the order of this list, so moving an entry changes what goes over
    // the wire.
    return {
        {"Content-Type", "application/json; charset=UTF-8"},
        {"Accept", "*/*"},
        {"Accept-Language", "en-US,en;q=0.9"},
        {"Accept-Encoding", "gzip, deflate, br, zstd"},
        {"X-Requested-With", "XMLHttpRequest"},
        {"X-CSRF-Token", std::string(csrf)},
        {"X-Atmosphere-tracking-id", std::string(tracking_id)},
        {"Sec-CH-UA", std::string(kSecChUa)},
        {"Sec-CH-UA-Mobile", "?0"},
        {"Sec-CH-UA-Platform", std::string(kSecChUaPlatform)},
        {"Sec-Fetch-Dest", "empty"},
        {"Sec-Fetch-Mode", "cors"},
        {"Sec-Fetch-Site", "same-origin"},
        {"Origin", std::string(base_url)},
        {"Referer", std::string(base_url) + "/"},
        {"Cookie", std::string(cookie)},
    };
}

namespace {
Headers without(Headers headers, std::initializer_list<std::string_view> names) {
    // Names are compared with their case, so they must be spelled as in api_headers, or nothing is
    // removed.
    std::erase_if(headers, [&](const auto& h) {
        return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return h.first == n; });
    });
    return headers;
}
}  // namespace

Headers login_headers(std::string_view base_url, std::string_view cookie) {
    // Both headers are taken out altogether; left in with empty values, send would still put them
    // on the wire.
    return without(api_headers(base_url, "", "", cookie), {"X-CSRF-Token", "X-Atmosphere-tracking-id"});
}

Headers switch_headers(std::string_view base_url, std::string_view csrf, std::string_view cookie) {
    return without(api_headers(base_url, csrf, "", cookie), {"X-Atmosphere-tracking-id"});
}

Headers page_headers() {
    return {
        {"Accept",
         "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/*;q=0.8"},
        {"Accept-Language", "en-US,en;q=0.9"},
        {"Accept-Encoding", "gzip, deflate, br, zstd"},
        {"Sec-CH-UA", std::string(kSecChUa)},
        {"Sec-CH-UA-Mobile", "?0"},
        {"Sec-CH-UA-Platform", std::string(kSecChUaPlatform)},
        {"Sec-Fetch-Dest", "document"},
        {"Sec-Fetch-Mode", "navigate"},
        {"Sec-Fetch-Site", "none"},
        {"Sec-Fetch-User", "?1"},
        {"Upgrade-Insecure-Requests", "1"},
    };
}

Headers settings_headers(std::string_view csrf, std::string_view cookie) {
    return {
        {"Content-Type", "application/json; charset=UTF-8"},
        {"X-CSRF-Token", std::string(csrf)},
        {"Cookie", std::string(cookie)},
    };
}

namespace {

// The text form of render_payload for UTF-8 input. `total` is the escaped
// length reported when truncated.
std::string render_text(std::string_view text, std::size_t total) {
    std::string escaped;
    escaped.reserve(std::min(total, kPayloadLimit) + 2);
    for (char c : text) {
        // Stops once the limit is passed, so a large body is not escaped to its end. `escaped` may
        // run over by a byte or two, and that surplus marks it as truncated below.
        if (escaped.size() > kPayloadLimit) break;
        // Line breaks are written as two characters, so that a payload stays on one log line.
        if (c == '\n') escaped += "\\n";
        else if (c == '\r') escaped += "\\r";
        else escaped += c;
    }
    if (total <= kPayloadLimit && escaped.size() <= kPayloadLimit) return "text=" + fmtx::quote(escaped);
    // The larger of the two lengths is reported, because masking can make the text longer than
    // `total`. utf8::prefix makes the cut without splitting a character.
    return fmt::format("text(truncated {}/{})={}", kPayloadLimit, std::max(total, escaped.size()),
                       fmtx::quote(utf8::prefix(escaped, kPayloadLimit)));
}

// render_payload of a UTF-8 text with secrets masked. Large texts are masked
// only in the prefix that can reach the log (the first kPayloadLimit bytes,
// and more than any secret's length beyond), so logging stays cheap; the
// reported total is then the escaped length of the text as received.
// `line_breaks` is the LF and CR count of `text` (from scan_body).
std::string render_masked_text(std::string_view text, std::size_t line_breaks,
                               std::initializer_list<std::string_view> secrets) {
    constexpr std::size_t kFullMaskLimit = 4 * kPayloadLimit;
    if (text.size() <= kFullMaskLimit) {
        const std::string masked = mask_secrets(text, secrets);
        // LF and CR each grow from one byte to two when escaped, so the escaped length is the size
        // plus their count: "a\nb" has 3 bytes and 1 break, which gives 4.
        return render_text(masked, masked.size() + scan_body(masked, false).line_breaks);
    }
    // Masking comes before the final cut. The other way round, a secret lying across the limit
    // would be cut in two and its first part no longer found.
    return render_text(mask_secrets(utf8::prefix(text, 2 * kPayloadLimit), secrets), text.size() + line_breaks);
}

}  // namespace

std::string render_payload(std::string_view bytes) {
    const BodyScan scan = scan_body(bytes, false);
    if (!scan.utf8) {
        std::string out = bytes.size() <= kPayloadLimit ? "hex=" : fmt::format("hex(truncated {}/{})=", kPayloadLimit,
                                                                                 bytes.size());
        // The limit counts input bytes, so the hex text can be twice as long. The bytes FF 00 give
        // "hex=ff00".
        append_hex(out, bytes.substr(0, std::min(bytes.size(), kPayloadLimit)));
        return out;
    }
    return render_text(bytes, bytes.size() + scan.line_breaks);
}

std::string header_list(const Headers& headers) {
    std::string out;
    for (const auto& [name, value] : headers) {
        if (!out.empty()) out += ", ";
        out += name;
        out += '=';
        out += fmtx::quote(is_secret_header(name) ? kRedacted : std::string_view(value));
    }
    return out;
}

std::string mask_secrets(std::string_view text, std::initializer_list<std::string_view> secrets) {
    // Longest first: a secret inside another (a password that ends a token)
    // must not break the longer one apart before it is found.
    std::vector<std::string_view> ordered(secrets);
    std::stable_sort(ordered.begin(), ordered.end(), [](auto a, auto b) { return a.size() > b.size(); });
    std::string out(text);
    for (std::string_view secret : ordered) {
        // An empty secret, such as a token that was not found, would match at each position, and
        // the loop below would never end.
        if (secret.empty()) continue;
        std::size_t pos = 0;
        while ((pos = out.find(secret, pos)) != std::string::npos) {
            out.replace(pos, secret.size(), kRedacted);
            // Continues after the inserted text, so that a secret which also occurs in the
            // replacement is not found again without end.
            pos += kRedacted.size();
        }
    }
    return out;
}

namespace {

// The token of the csrf meta tag whose marker starts at `marker`.
std::string csrf_token_at(std::string_view page, std::size_t marker) {
    if (marker == std::string_view::npos) return {};
    constexpr std::string_view kContent = R"(content=")";
    // The search starts at the marker, so the content attribute must follow it: content="abc"
    // after the marker gives abc. If the attribute or its closing quote is missing, the result is
    // empty.
    const auto content = page.find(kContent, marker);
    if (content == std::string_view::npos) return {};
    const auto start = content + kContent.size();
    const auto end = page.find('"', start);
    if (end == std::string_view::npos) return {};
    return std::string(page.substr(start, end - start));
}

}  // namespace

std::string scrape_csrf_token(std::string_view page) {
    const void* hit =
        page.empty() ? nullptr : ::memmem(page.data(), page.size(), kCsrfMarker.data(), kCsrfMarker.size());
    if (hit == nullptr) return {};
    // The distance from the start of the page turns the found pointer into an offset.
    return csrf_token_at(page, static_cast<std::size_t>(static_cast<const char*>(hit) - page.data()));
}

void log_http_tx(std::string_view method, std::string_view url, const Headers& headers,
                 const std::optional<std::string_view>& body) {
    log_line(Level::Wire, fmt::format("[wire/http-tx] method={} url={} headers=[{}] {}", method, url,
                                      header_list(headers), body ? render_payload(*body) : std::string("<no-body>")));
}

Consumed http_consume_logged(RawResponse response, std::string_view secret, std::string_view other_secret) {
    Consumed out;
    out.status = response.status;
    out.headers = std::move(response.headers);
    for (auto& h : out.headers) h.first = ascii::lower(h.first);
    // One pass decides UTF-8, counts line breaks and finds the csrf marker.
    const BodyScan scan = scan_body(response.body, true);
    // Only UTF-8 is passed on; other bytes leave the body empty, and the log line then shows an
    // empty text.
    if (scan.utf8) out.body = std::move(response.body);
    // The marker's offset was found before the move and still fits, as the bytes are the same. The
    // page's own token is masked too, because a caller fetching it for the first time cannot name
    // it as a secret.
    const std::string token = scan.utf8 ? csrf_token_at(out.body, scan.csrf_marker) : std::string();
    log_line(Level::Wire,
             fmt::format("[wire/http-rx] status={} headers=[{}] {}", out.status, header_list(out.headers),
                         render_masked_text(out.body, scan.utf8 ? scan.line_breaks : 0, {token, secret, other_secret})));
    return out;
}

bool is_valid_utf8(std::string_view bytes) { return scan_body(bytes, false).utf8; }

std::string percent_encode(std::string_view value) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    // Works byte by byte, so a character of several bytes gives several escapes: "a b" becomes
    // "a%20b" and "é" becomes "%C3%A9". A space is never written as '+'.
    for (unsigned char c : value) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kDigits[c >> 4];
            out += kDigits[c & 0x0F];
        }
    }
    return out;
}

}  // namespace quorvane::dxtrade
