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

// Posts the credentials. Transport failure or error status -> Http error; an
// answer that is not JSON -> Login "Failed to parse login response: ..."; an
// answer without loginInfoTO.successful == true -> Login "Login failed: ..."
// with the answer as indented, key-sorted JSON.
Result<void> login(HttpClient& http, std::string_view base_url, std::string_view user, std::string_view password,
                   CookieJar& jar);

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
