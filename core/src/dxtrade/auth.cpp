/*
 * Opens a web session and steers it to an account. The start page yields cookies and a CSRF token,
 * the login post sends those cookies with the credentials, and the switch sends both cookies and
 * token; the caller's jar carries the cookies from one exchange to the next. A login answer is
 * parsed into a depth-limited document, judged, and on refusal written out with secrets masked and
 * its length capped.
 */
#include "dxtrade/auth.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <vector>

#include "quorvane/ascii.h"
#include "quorvane/debug.h"
#include "quorvane/utf8.h"

namespace quorvane::dxtrade::auth {
namespace {

// Also called with the mask in place of the password, to build the body that is logged. Invalid
// UTF-8 is replaced, since dump would otherwise throw.
std::string login_body(std::string_view user, std::string_view password) {
    nlohmann::json body = {{"password", std::string(password)}, {"username", std::string(user)}};
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

using Json = nlohmann::json;

std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// `text` cut to `limit` bytes with every secret masked; `cut` set when
// something was left out. Only the part that can be shown is masked, with
// room for a secret that straddles the cut.
std::string masked_prefix(std::string_view text, std::size_t limit, std::initializer_list<std::string_view> secrets,
                          bool& cut) {
    std::size_t longest = 0;
    for (auto secret : secrets) longest = std::max(longest, secret.size());
    // Masking must come before the final cut. With limit 10 and a 6-byte secret starting at offset
    // 8, 16 bytes are taken and the whole secret is masked; cutting first would show its first two
    // bytes.
    const std::string masked = mask_secrets(utf8::prefix(text, limit + longest), secrets);
    // Masking changes the length, so both sizes count: with limit 10 and a longest secret of 6, a
    // 17-byte text is cut regardless, a 14-byte one only if its masked form exceeds 10.
    cut = text.size() > limit + longest || masked.size() > limit;
    return std::string(utf8::prefix(masked, limit));
}

// A member whose name says it holds a secret shows only the mask.
bool secret_name(std::string_view key) {
    const std::string name = ascii::lower(key);
    for (std::string_view word : {"password", "token", "secret", "cookie", "session"})
        if (name.find(word) != std::string::npos) return true;
    return false;
}

// Builds the answer document down to kShownReplyDepth levels; a deeper value
// becomes a marker text, the rest of it only checked for syntax (the parser
// itself keeps one bit per level), so nesting costs neither stack nor memory.
class BoundedDom {
public:
    Json root;
    std::string error;  // the parser's message when the text is not JSON

    bool null() { return value(Json(nullptr)); }
    bool boolean(bool v) { return value(Json(v)); }
    bool number_integer(Json::number_integer_t v) { return value(Json(v)); }
    bool number_unsigned(Json::number_unsigned_t v) { return value(Json(v)); }
    bool number_float(Json::number_float_t v, const std::string&) { return value(Json(v)); }
    bool string(std::string& v) { return value(Json(std::move(v))); }
    bool binary(Json::binary_t&) { return value(Json(nullptr)); }
    // Holds the name until the member's value arrives and `place` uses it; inside a skipped
    // container nothing is placed, so names are dropped.
    bool key(std::string& k) {
        if (skipping_ == 0) key_ = std::move(k);
        return true;
    }
    bool start_object(std::size_t) { return open(Json::value_t::object); }
    bool start_array(std::size_t) { return open(Json::value_t::array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        error = e.what();
        return false;
    }

private:
    // Stores a value under the innermost open container, or as the root when none is open, and
    // returns its address so that `open` can push it.
    Json* place(Json v) {
        if (stack_.empty()) {
            root = std::move(v);
            return &root;
        }
        Json& parent = *stack_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(v));
            return &parent.back();
        }
        // A repeated key overwrites the earlier value, so the last one wins.
        Json& slot = parent[key_];
        slot = std::move(v);
        return &slot;
    }
    bool value(Json v) {
        if (skipping_ == 0) place(std::move(v));
        return true;
    }
    bool open(Json::value_t type) {
        // With 32 containers open, the 33rd is replaced by one marker and sets skipping_ to 1;
        // containers inside it only raise the count, and each end lowers it until storing resumes.
        if (skipping_ > 0 || stack_.size() >= kShownReplyDepth) {
            if (skipping_++ == 0) {
                place(Json(fmt::format("[cut: nested deeper than {} levels]", kShownReplyDepth)));
            }
            return true;
        }
        stack_.push_back(place(Json(type)));
        return true;
    }
    bool close() {
        if (skipping_ > 0) --skipping_;
        else stack_.pop_back();
        return true;
    }

    // Open containers, outermost first. The pointers stay valid because a parent gains no new
    // element until its open child has been closed and popped.
    std::vector<Json*> stack_;
    std::string key_;
    std::size_t skipping_ = 0;
};

// Writes a document as dump(2) does (two spaces a level, one member a line,
// keys in ascending order), stopping at kShownReplyBytes, with secrets masked.
class ShownDocument {
public:
    // Keeps views only, so both secrets must outlive this object.
    ShownDocument(std::string_view password, std::string_view csrf) : password_(password), csrf_(csrf) {}

    // Callable only on an rvalue, as it gives its buffer away. The cut note is added after the
    // limit was applied, so the result can exceed kShownReplyBytes by the note's length.
    std::string text(const Json& doc) && {
        write(doc, 0);
        if (cut_) out_ += fmt::format("\n[cut: only the first {} bytes are shown]", kShownReplyBytes);
        return std::move(out_);
    }

private:
    bool put(std::string_view piece) {
        // Once something was cut, each later piece is refused, so output cannot resume after a
        // gap.
        if (cut_) return false;
        if (out_.size() + piece.size() <= kShownReplyBytes) {
            out_ += piece;
            return true;
        }
        out_ += utf8::prefix(piece, kShownReplyBytes - out_.size());
        cut_ = true;
        return false;
    }
    // Puts `text` in quoted form; only what can still be shown is escaped,
    // and a text that does not fit ends without its closing quote.
    bool put_quoted(std::string_view text) {
        bool cut = false;
        const std::size_t room = kShownReplyBytes - std::min(out_.size(), kShownReplyBytes);
        // One byte more than the room is enough: quoting adds at least two, so a text filling it
        // cannot fit and `put` cuts it.
        std::string quoted = dump(Json(masked_prefix(text, room + 1, {password_, csrf_}, cut)));
        if (!cut) return put(quoted);
        quoted.pop_back();
        put(quoted);
        // Set explicitly, because the shortened text may still fit: with room 10, a 4-byte
        // character straddling the 11-byte limit leaves 8 bytes, 9 with the opening quote.
        cut_ = true;
        return false;
    }
    // Recursion is bounded by the depth BoundedDom stores. A nested call reports nothing back; if
    // it was cut, the next `put` returns false and ends the loop.
    void write(const Json& v, std::size_t level) {
        const std::string inner((level + 1) * 2, ' ');
        if (v.is_object() || v.is_array()) {
            const bool object = v.is_object();
            if (v.empty()) {
                put(object ? "{}" : "[]");
                return;
            }
            if (!put(object ? "{\n" : "[\n")) return;
            std::size_t left = v.size();
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!put(inner)) return;
                if (object) {
                    if (!put_quoted(it.key()) || !put(": ")) return;
                    // The whole value is replaced, even an object or array, and is not descended
                    // into.
                    if (secret_name(it.key())) put(dump(Json(kRedacted)));
                    else write(it.value(), level + 1);
                } else {
                    write(it.value(), level + 1);
                }
                if (!put(--left > 0 ? ",\n" : "\n")) return;
            }
            put(std::string(level * 2, ' '));
            put(object ? "}" : "]");
            return;
        }
        if (v.is_string()) put_quoted(v.get_ref<const std::string&>());
        else put(dump(v));
    }

    std::string_view password_;
    std::string_view csrf_;
    std::string out_;
    bool cut_ = false;
};

}  // namespace

std::string shown_reply_body(std::string_view body, std::initializer_list<std::string_view> secrets) {
    if (!is_valid_utf8(body)) return {};
    bool cut = false;
    std::string shown = masked_prefix(body, kShownReplyBytes, secrets, cut);
    // The first number is the length after masking, taken before the note is appended: 5000 ASCII
    // bytes without a secret give " [cut: 4096 of 5000 bytes shown]".
    if (cut) shown += fmt::format(" [cut: {} of {} bytes shown]", shown.size(), body.size());
    return shown;
}

Result<void> judge_login_answer(std::string_view body, std::string_view password, std::string_view csrf) {
    BoundedDom dom;
    // The parser's message can quote the input it stopped at, so it is masked and capped like a
    // reply.
    if (!Json::sax_parse(body, &dom))
        return fail(Error::login(
            fmt::format("Failed to parse login response: {}", shown_reply_body(dom.error, {password, csrf}))));
    const Json& answer = dom.root;
    const auto* info = answer.is_object() && answer.contains("loginInfoTO") ? &answer["loginInfoTO"] : nullptr;
    // Each type and presence check guards the access after it, as the const operator[] requires an
    // existing key. Only a boolean true passes; the string "true" is a rejection.
    if (info != nullptr && info->is_object() && info->contains("successful") && (*info)["successful"].is_boolean() &&
        (*info)["successful"].get<bool>())
        return {};
    return fail(Error::login(fmt::format("Login failed: {}", ShownDocument(password, csrf).text(answer)))
                    .with_cause(Error::Cause::Rejected));
}

Result<std::string> preflight(HttpClient& http, std::string_view base_url, CookieJar& jar) {
    const std::string url(base_url);
    const Headers headers = page_headers();
    log_http_tx("GET", url, headers, std::nullopt);
    auto response = http.send("GET", url, headers, std::nullopt);
    if (!response) return fail(response.error());
    if (response->status >= 400) {
        // The error page may carry a token of its own, which is scraped just to mask it in the
        // error text.
        const std::string token = scrape_csrf_token(response->body);
        return fail(Error::http_status(response->status, url, shown_reply_body(response->body, {token})));
    }
    Consumed consumed = http_consume_logged(std::move(*response));
    merge_set_cookies(jar, consumed.headers);
    return scrape_csrf_token(consumed.body);
}

Result<void> login(HttpClient& http, std::string_view base_url, std::string_view user, std::string_view password,
                   CookieJar& jar, std::string_view csrf) {
    const std::string url = std::string(base_url) + "/api/auth/login";
    const std::string body = login_body(user, password);
    const Headers headers = login_headers(base_url, jar.to_header_string());
    // The log gets a body built with the mask, while the real one goes only to `send`.
    log_http_tx("POST", url, headers, std::string_view(login_body(user, kRedacted)));
    auto response = http.send("POST", url, headers, body);
    if (!response) return fail(response.error());
    // A redirect is not followed (that would post the password again,
    // wherever it points): like an error status, it fails the login.
    if (response->status >= 400 || is_redirect_status(response->status))
        return fail(
            Error::http_status(response->status, url, shown_reply_body(response->body, {password, csrf})));
    Consumed consumed = http_consume_logged(std::move(*response), password, csrf);
    // Cookies are merged before the answer is judged, so a rejected login still changes the jar.
    merge_set_cookies(jar, consumed.headers);
    return judge_login_answer(consumed.body, password, csrf);
}

Result<void> switch_account(HttpClient& http, std::string_view base_url, std::string_view csrf,
                            std::string_view account_id, CookieJar& jar, SwitchStatusPolicy policy) {
    // The account id is percent-encoded so that characters such as & or # cannot alter the query.
    const std::string url = fmt::format("{}/api/accounts/switch?accountId={}", base_url, percent_encode(account_id));
    const Headers headers = switch_headers(base_url, csrf, jar.to_header_string());
    log_http_tx("POST", url, headers, std::nullopt);
    auto response = http.send("POST", url, headers, std::nullopt);
    if (!response) return fail(response.error());
    Consumed consumed = http_consume_logged(std::move(*response), csrf);
    // Merging precedes the status check, so cookies from an error answer are kept under both
    // policies.
    merge_set_cookies(jar, consumed.headers);
    if (consumed.status >= 400) {
        if (policy == SwitchStatusPolicy::Strict) return fail(Error::http_status(consumed.status, url, consumed.body));
        to_diagnostics(fmt::format("[auth] switch_account got {} for account {}: {}\n", consumed.status, account_id,
                                   consumed.body));
    }
    return {};
}

}  // namespace quorvane::dxtrade::auth
