// The three exchanges that open and steer a web session before the push
// channel exists: the start-page fetch (cookies and CSRF token), the login
// post and the account switch. Each has exclusive use of the jar it is given.
#pragma once

#include <string>
#include <string_view>

#include "dxtrade/http.h"
#include "quorvane/error.h"

namespace quorvane::dxtrade::auth {

// Fetches the start page, merges its cookies and returns the csrf meta tag's
// content ("" when the page has none). Transport failure or an error status
// -> Http error; on failure the jar is left alone.
Result<std::string> preflight(HttpClient& http, std::string_view base_url, CookieJar& jar);

// Posts the credentials. Transport failure, an error status or a redirect
// (never followed: it would post the password again) -> Http error with the
// reply as shown_reply_body shows it; otherwise judge_login_answer decides.
// `csrf` (the start page's token) is masked wherever the reply is shown.
Result<void> login(HttpClient& http, std::string_view base_url, std::string_view user, std::string_view password,
                   CookieJar& jar, std::string_view csrf = {});

// What a login error shows of the server's reply at most, in bytes, and how
// deep a login answer is read: a hostile reply can be any size or depth, and
// the error text reaches the terminal and the --json document.
inline constexpr std::size_t kShownReplyBytes = 4096;
inline constexpr std::size_t kShownReplyDepth = 32;

// An error reply's body as an error text shows it: "" when not UTF-8; else the
// first kShownReplyBytes (cut at a character) with every secret masked, and
// " [cut: {shown} of {total} bytes shown]" when longer. A short reply without
// secrets is shown unchanged.
std::string shown_reply_body(std::string_view body, std::initializer_list<std::string_view> secrets);

// Success when the answer's loginInfoTO.successful is true. Not JSON -> Login
// "Failed to parse login response: {reader message}"; any other answer ->
// Login "Login failed: {answer}" (cause Rejected), the answer written as
// dump(2) writes it (two spaces a level, keys ascending) with: the values of
// members named like password, token, secret, cookie or session masked;
// `password` and `csrf` masked wherever they occur; levels below
// kShownReplyDepth replaced by "[cut: nested deeper than 32 levels]"; the
// text cut after kShownReplyBytes and marked "\n[cut: only the first 4096
// bytes are shown]". Cost is linear in the body, whatever its nesting.
Result<void> judge_login_answer(std::string_view body, std::string_view password, std::string_view csrf);

// How an error status of the switch is judged. The session bootstrap only
// notes it on stderr and goes on; the handle's own switch fails with it.
enum class SwitchStatusPolicy { Lenient, Strict };

// Switches the session to `account_id`. Transport failure -> Http error. An
// error status: Lenient prints "[auth] switch_account got ..." and succeeds;
// Strict fails with Http "HTTP {status} from {url}: {body}". Cookies of any
// answer are merged.
Result<void> switch_account(HttpClient& http, std::string_view base_url, std::string_view csrf,
                            std::string_view account_id, CookieJar& jar,
                            SwitchStatusPolicy policy = SwitchStatusPolicy::Lenient);

}  // namespace quorvane::dxtrade::auth
