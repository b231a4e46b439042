#include "dxtrade/auth.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "quorvane/debug.h"

namespace quorvane::dxtrade::auth {
namespace {

std::string login_body(std::string_view user, std::string_view password) {
    nlohmann::json body = {{"password", std::string(password)}, {"username", std::string(user)}};
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string readable(const std::string& body) { return is_valid_utf8(body) ? body : std::string(); }

}  // namespace

Result<std::string> preflight(HttpClient& http, std::string_view base_url, CookieJar& jar) {
    const std::string url(base_url);
    const Headers headers = page_headers();
    log_http_tx("GET", url, headers, std::nullopt);
    auto response = http.send("GET", url, headers, std::nullopt);
    if (!response) return fail(response.error());
    if (response->status >= 400) return fail(Error::http_status(response->status, url, readable(response->body)));
    Consumed consumed = http_consume_logged(std::move(*response));
    merge_set_cookies(jar, consumed.headers);
    return scrape_csrf_token(consumed.body);
}

Result<void> login(HttpClient& http, std::string_view base_url, std::string_view user, std::string_view password,
                   CookieJar& jar) {
    const std::string url = std::string(base_url) + "/api/auth/login";
    const std::string body = login_body(user, password);
    const Headers headers = login_headers(base_url, jar.to_header_string());
    log_http_tx("POST", url, headers, std::string_view(login_body(user, kRedacted)));
    auto response = http.send("POST", url, headers, body);
    if (!response) return fail(response.error());
    if (response->status >= 400) return fail(Error::http_status(response->status, url, readable(response->body)));
    Consumed consumed = http_consume_logged(std::move(*response), password);
    merge_set_cookies(jar, consumed.headers);

    nlohmann::json answer;
    try {
        answer = nlohmann::json::parse(consumed.body);
    } catch (const nlohmann::json::exception& e) {
        return fail(Error::login(fmt::format("Failed to parse login response: {}", e.what())));
    }
    const auto* info = answer.is_object() && answer.contains("loginInfoTO") ? &answer["loginInfoTO"] : nullptr;
    if (info != nullptr && info->is_object() && info->contains("successful") && (*info)["successful"].is_boolean() &&
        (*info)["successful"].get<bool>())
        return {};
    return fail(Error::login(fmt::format("Login failed: {}",
                                         answer.dump(2, ' ', false, nlohmann::json::error_handler_t::replace)))
                    .with_cause(Error::Cause::Rejected));
}

Result<void> switch_account(HttpClient& http, std::string_view base_url, std::string_view csrf,
                            std::string_view account_id, CookieJar& jar, SwitchStatusPolicy policy) {
    const std::string url = fmt::format("{}/api/accounts/switch?accountId={}", base_url, percent_encode(account_id));
    const Headers headers = switch_headers(base_url, csrf, jar.to_header_string());
    log_http_tx("POST", url, headers, std::nullopt);
    auto response = http.send("POST", url, headers, std::nullopt);
    if (!response) return fail(response.error());
    Consumed consumed = http_consume_logged(std::move(*response), csrf);
    merge_set_cookies(jar, consumed.headers);
    if (consumed.status >= 400) {
        if (policy == SwitchStatusPolicy::Strict) return fail(Error::http_status(consumed.status, url, consumed.body));
        write_stderr(fmt::format("[auth] switch_account got {} for account {}: {}\n", consumed.status, account_id,
                                 consumed.body));
    }
    return {};
}

}  // namespace quorvane::dxtrade::auth
