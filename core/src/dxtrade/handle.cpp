/*
 * Turns trading calls into HTTP requests to the DXtrade web API and their replies into results or
 * typed errors. Apart from switch_account, which goes through auth, requests pass through
 * http_send_logged, which builds the headers from the shared cookie jar and merges the reply's
 * cookies back into it. Orders, cancels and closes separate a refusal from an unknown outcome, and
 * the describe methods build the same texts without sending them. The cookie jar and the account
 * id are shared state, each under its own mutex. Fills take a detour: the request goes out over
 * HTTP, but the orders arrive on the push stream.
 */
#include "dxtrade/handle.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "dxtrade/auth.h"
#include "dxtrade/order_payload.h"
#include "dxtrade/records.h"
#include "quorvane/debug.h"
#include "quorvane/format.h"
#include "quorvane/utf8.h"

namespace quorvane::dxtrade {
namespace {

using Json = nlohmann::json;

// Malformed or empty text gives nullopt instead of an exception. Any valid JSON value passes, a
// bare number or null included, so callers test is_object() before looking up keys.
std::optional<Json> parse_json(std::string_view body) {
    try {
        return Json::parse(body);
    } catch (const Json::exception&) {
        return std::nullopt;
    }
}

// The Http error for an answer that refuses the request.
Error rejected(std::string message) { return Error::http(std::move(message)).with_cause(Error::Cause::Rejected); }

// The Http error for a reply with a status that is not a success, its cause
// decided by the status (only a 4xx refuses).
Error status_error(int status, std::string message) {
    return Error::http(std::move(message)).with_cause(http_status_cause(status));
}

// Whether an order, cancel or close answered with `status` failed: 400 and
// up, or a redirect (never followed for these).
bool action_failed(int status) { return status >= 400 || is_redirect_status(status); }

// The failure of an order, cancel or close answered with `status`. A refusal
// keeps its "{what} rejected: HTTP ..." text; any other status (a 5xx from a
// gateway that may stand in front of a broker that acted, a redirect, a 408)
// leaves the outcome unknown and says so.
Error action_error(std::string_view what, int status, std::string_view body) {
    const Error::Cause cause = http_status_cause(status);
    if (cause == Error::Cause::Rejected) return rejected(fmt::format("{} rejected: HTTP {} {}", what, status, body));
    return Error::http(fmt::format("{} outcome unknown: HTTP {} {}", what, status, body)).with_cause(cause);
}

// Compact, on one line. Bytes that are not valid UTF-8 are replaced by U+FFFD; with the default
// handler dump would throw on them.
std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The pre-check's outcome, as one "[order] ..." line; it never stops the order.
std::string describe_precheck(int status, const std::string& body) {
    // A numeric resultingBP is what selects the structured line. The other two fields are optional
    // and read as 0 and false when absent or of another type; the type tests come before get,
    // which throws on a mismatch. Any other reply is shown as raw text.
    if (auto doc = parse_json(body); doc && doc->is_object()) {
        const auto bp = doc->find("resultingBP");
        if (bp != doc->end() && bp->is_number()) {
            const auto effect = doc->find("estimatedBPEffect");
            const double effect_value = effect != doc->end() && effect->is_number() ? effect->get<double>() : 0.0;
            bool pdt = false;
            if (const auto metrics = doc->find("metrics"); metrics != doc->end() && metrics->is_object()) {
                const auto flag = metrics->find("potentialDayTrader");
                if (flag != metrics->end() && flag->is_boolean()) pdt = flag->get<bool>();
            }
            return fmt::format("[order] pre-check ({}): resultingBP={}, estimatedBPEffect={}, PDT={}\n", status,
                               fmtx::fixed(bp->get<double>(), 2), fmtx::fixed(effect_value, 4), pdt);
        }
    }
    return fmt::format("[order] pre-check response ({}): {}\n", status, first_chars(body, 500));
}

}  // namespace

// Counts characters, not bytes, and never cuts one in half: each step takes one byte and the
// continuation bytes after it. For "aéb" and a count of 2 the index goes 0, 1, 3, so three bytes
// are returned. Text shorter than the count comes back whole.
std::string first_chars(std::string_view text, std::size_t count) {
    std::size_t i = 0;
    for (std::size_t n = 0; n < count && i < text.size(); ++n) {
        ++i;
        while (i < text.size() && utf8::is_continuation(text[i])) ++i;
    }
    return std::string(text.substr(0, i));
}

// Looks for the broker's own reason, "message" before "error"; a key that is missing, empty or not
// text counts as absent. {"message":"","error":"No shares"} with what = "Short locate for ABC"
// gives "REJECTED: Short locate for ABC rejected by broker (No shares)". Returns nullopt when
// there is no such reason or the body is not a JSON object, and short_locate then falls back to
// the bare status.
std::optional<std::string> parse_sls_error(std::string_view body, std::string_view what) {
    const auto doc = parse_json(body);
    if (!doc || !doc->is_object()) return std::nullopt;
    auto non_empty_text = [&](const char* key) -> std::optional<std::string> {
        const auto it = doc->find(key);
        if (it == doc->end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
        return it->get<std::string>();
    };
    auto reason = non_empty_text("message");
    if (!reason) reason = non_empty_text("error");
    if (!reason) return std::nullopt;
    return fmt::format("REJECTED: {} rejected by broker ({})", what, *reason);
}

// The methods dereference http, cookies and account_id without a test, so these must be set.
// history may be null; fetch_fills checks for it.
DxTradeHandle::DxTradeHandle(Fields fields) : fields_(std::move(fields)) {}

// Returns a copy made under the lock, so a later switch_account does not change what the caller
// holds. An operation that needs one consistent account should read it once and keep it.
std::optional<std::string> DxTradeHandle::current_account() const {
    std::lock_guard lock(fields_.account_id->mutex);
    return fields_.account_id->id;
}

// An error here means that no reply came back. A reply of whatever status, 500 included, is a
// successful Result, so each caller has to judge the status itself.
Result<DxTradeHandle::Reply> DxTradeHandle::http_send_logged(std::string_view method, const std::string& url,
                                                            const std::string& body) {
    Headers headers;
    {
        // The lock covers building the headers but not the network call, so a slow request does
        // not hold up others. It is taken again after the reply, so a caller must not hold it when
        // calling this method.
        std::lock_guard lock(fields_.cookies->mutex);
        headers = api_headers(fields_.base_url, fields_.csrf_token, fields_.tracking_id,
                              fields_.cookies->jar.to_header_string());
    }
    log_http_tx(method, url, headers, body.empty() ? std::nullopt : std::optional<std::string_view>(body));

    // A method other than POST, PUT or DELETE goes out as GET. POST and PUT pass a body even when
    // it is empty, whereas the log line above shows an empty body as none.
    std::string_view wire_method = "GET";
    if (method == "POST" || method == "PUT" || method == "DELETE") wire_method = method;
    const bool with_body = wire_method == "POST" || wire_method == "PUT";
    auto response = fields_.http->send(wire_method, url, headers, with_body ? std::optional(body) : std::nullopt);
    if (!response) return fail(response.error());

    Consumed consumed = http_consume_logged(std::move(*response), fields_.csrf_token);
    {
        // Cookies are merged before any caller looks at the status, so an error reply can renew
        // the session too. When requests overlap, the reply merged last wins for a cookie name.
        std::lock_guard lock(fields_.cookies->mutex);
        merge_set_cookies(fields_.cookies->jar, consumed.headers);
    }
    return Reply{consumed.status, std::move(consumed.body)};
}

// Shared by place_order and describe_order, so the described text has the form of the one that is
// sent. Without a current account the account id is passed as empty text.
std::string DxTradeHandle::order_payload_text(const quorvane::OrderRequest& order) const {
    const OrderRequest wire = wire_texts(order);
    return order_payload(wire, wire.side, current_account().value_or(""), fields_.default_stock_route,
                         make_request_id(fields_.tracking_id));
}

// The order id travels as orderChainId, so callers must pass the chain's id. Encoding keeps an id
// containing '&' or '=' inside its own parameter.
std::string DxTradeHandle::cancel_url(const std::string& account_id, const std::string& order_id) const {
    return fmt::format("{}/api/orders/cancel?accountId={}&orderChainId={}", fields_.base_url,
                       percent_encode(account_id), percent_encode(order_id));
}

// Unlike an order payload, this passes the account on as an optional, and the request id is made
// from a fresh random UUID instead of the tracking id.
std::string DxTradeHandle::close_body(const std::string& position_code, const std::string& symbol) const {
    return close_position_body(current_account(), position_code, symbol, make_request_id(random_uuid()));
}

Result<OrderAck> DxTradeHandle::place_order(const quorvane::OrderRequest& order) {
    // The order entry has no trailing type; never sent as something else.
    if (order.type == OrderType::TrailingStop)
        return fail(Error::config("Unsupported order type: TRAILING_STOP").with_cause(Error::Cause::Unsupported));
    // Built once, so the pre-check and the order carry identical text, even if another thread
    // switches the account between the two requests.
    const std::string payload = order_payload_text(order);
    to_diagnostics(fmt::format("[order] payload: {}\n", payload));

    const std::string precheck_url = fields_.base_url + "/api/prospectiveMetrics/orders/single";
    to_diagnostics(fmt::format("[order] POST {} (pre-check)\n", precheck_url));
    if (auto pre = http_send_logged("POST", precheck_url, payload); !pre)
        to_diagnostics(fmt::format("[order] pre-check failed (continuing): {}\n", pre.error().message()));
    else
        to_diagnostics(describe_precheck(pre->status, pre->body));

    const std::string order_url = fields_.base_url + "/api/orders/single";
    to_diagnostics(fmt::format("[order] POST {} (order)\n", order_url));
    auto reply = http_send_logged("POST", order_url, payload);
    // With no reply it is not known here whether the order reached the broker; the error is passed
    // on unchanged, with the cause the HTTP layer gave it.
    if (!reply) return fail(reply.error());
    if (action_failed(reply->status)) return fail(action_error("Order", reply->status, reply->body));
    // The reply body is moved into the acknowledgement unparsed.
    return OrderAck{OrderAck::ReplyBody{std::move(reply->body)}};
}

// Fails under the same status rules as place_order, so a 502 reads "Cancel outcome unknown: HTTP
// 502 ..." and not as a refusal. On success the raw reply body is returned.
Result<std::string> DxTradeHandle::cancel_order(const std::string& account_id, const std::string& order_id) {
    auto reply = http_send_logged("DELETE", cancel_url(account_id, order_id), "");
    if (!reply) return fail(reply.error());
    if (action_failed(reply->status)) return fail(action_error("Cancel", reply->status, reply->body));
    return std::move(reply->body);
}

// Closes by position code and symbol; the body names no quantity supplied by the caller. Errors
// are sorted as for orders and begin with "Close".
Result<std::string> DxTradeHandle::close_position(const std::string& position_code, const std::string& symbol) {
    auto reply = http_send_logged("POST", fields_.base_url + "/api/positions/close", close_body(position_code, symbol));
    if (!reply) return fail(reply.error());
    if (action_failed(reply->status)) return fail(action_error("Close", reply->status, reply->body));
    return std::move(reply->body);
}

// Shows only the order request, not the pre-check that place_order sends before it.
std::optional<std::string> DxTradeHandle::describe_order(const quorvane::OrderRequest& order) const {
    return fmt::format("POST {}/api/orders/single\n{}", fields_.base_url, order_payload_text(order));
}

// Uses the URL builder of cancel_order, so a change to the URL shows up in both. There is no body
// to show.
std::optional<std::string> DxTradeHandle::describe_cancel(const std::string& account_id,
                                                          const std::string& order_id) const {
    return "DELETE " + cancel_url(account_id, order_id);
}

// The request id in this body comes from a new random UUID, so it differs from the one a later
// close_position sends.
std::optional<std::string> DxTradeHandle::describe_close(const std::string& position_code,
                                                         const std::string& symbol) const {
    return fmt::format("POST {}/api/positions/close\n{}", fields_.base_url, close_body(position_code, symbol));
}

// The repeated instrumentTypes key carries a list of two types. Unlike the order calls, only a
// status of 400 or more fails here; anything lower goes to the parser, whose error is reported
// under the "search_symbol parse error" prefix.
Result<std::vector<SymbolSuggest>> DxTradeHandle::search_symbol(const std::string& query) {
    const std::string url =
        fmt::format("{}/api/suggest/multiasset?text={}&instrumentTypes=STOCK&instrumentTypes=ETF&groupBy=NONE",
                    fields_.base_url, percent_encode(query));
    auto reply = http_send_logged("GET", url, "");
    if (!reply) return fail(reply.error());
    if (reply->status >= 400)
        return fail(status_error(reply->status, fmt::format("search_symbol HTTP {} {}", reply->status, reply->body)));
    auto parsed = parse_suggestions_json(reply->body);
    if (!parsed) return fail(Error::http(fmt::format("search_symbol parse error: {}", parsed.error().message())));
    return parsed;
}

// Follows the same steps as search_symbol: send, test the status, parse. The time zone offset is
// fixed and does not follow the local clock.
Result<Instrument> DxTradeHandle::get_instrument_info(const std::string& symbol) {
    const std::string url = fmt::format("{}/api/instruments/info?symbol={}&timezoneOffset=-300&withExDividends=true",
                                        fields_.base_url, percent_encode(symbol));
    auto reply = http_send_logged("GET", url, "");
    if (!reply) return fail(reply.error());
    if (reply->status >= 400)
        return fail(status_error(reply->status,
                                 fmt::format("get_instrument_info HTTP {} {}", reply->status, reply->body)));
    auto parsed = parse_instrument_json(reply->body);
    if (!parsed)
        return fail(Error::http(fmt::format("get_instrument_info parse error: {}", parsed.error().message())));
    return parsed;
}

Result<void> DxTradeHandle::switch_account(const std::string& account_id) {
    {
        // Held through the whole network exchange, because auth works on the jar itself. Other
        // requests wait for their headers until the switch is done.
        std::lock_guard lock(fields_.cookies->mutex);
        auto switched = auth::switch_account(*fields_.http, fields_.base_url, fields_.csrf_token, account_id,
                                             fields_.cookies->jar, auth::SwitchStatusPolicy::Strict);
        if (!switched) return switched;
    }
    // Reached only after a successful switch, so a failure leaves the old account current. The
    // cookie lock is already released here, and the two are never held together, so they need no
    // locking order.
    std::lock_guard lock(fields_.account_id->mutex);
    fields_.account_id->id = account_id;
    return {};
}

// Sends both requests and drops both results. Success therefore means that they were attempted,
// not that the server accepted them.
Result<void> DxTradeHandle::subscribe_quotes(const std::vector<std::string>& symbols) {
    (void)http_send_logged("PUT", fields_.base_url + "/api/instruments/subscribeInstrumentSymbols",
                           dump(Json{{"instruments", symbols}}));
    (void)http_send_logged("PUT", fields_.base_url + "/api/marketdata",
                           dump(Json{{"symbolsToAdd", symbols}, {"symbolsToRemove", Json::array()}}));
    return {};
}

// Unlike subscribing, this reports a network error or a status of 400 and up to the caller.
Result<void> DxTradeHandle::unsubscribe_quotes(const std::vector<std::string>& symbols) {
    const std::string url = fields_.base_url + "/api/marketdata";
    // Json::array() makes the unused side an empty list; a plain {} would be sent as null.
    auto reply = http_send_logged("PUT", url, dump(Json{{"symbolsToAdd", Json::array()}, {"symbolsToRemove", symbols}}));
    if (!reply) return fail(reply.error());
    if (reply->status >= 400) return fail(Error::http_status(reply->status, url, reply->body));
    return {};
}

// Adds and removes in one request, whose result is dropped as in subscribe_quotes.
Result<void> DxTradeHandle::subscribe_depth(const std::vector<std::string>& add,
                                            const std::vector<std::string>& remove) {
    auto entries = [](const std::vector<std::string>& symbols) {
        Json list = Json::array();
        // Each symbol becomes two entries, one per model filter, so removing must name both just
        // as adding does. "ABC" gives {"modelFilter":"ORDER","symbol":"ABC"} and the same with
        // COMPOSITE_REGIONAL; an empty list stays [].
        for (const auto& s : symbols) {
            list.push_back(Json{{"modelFilter", "ORDER"}, {"symbol", s}});
            list.push_back(Json{{"modelFilter", "COMPOSITE_REGIONAL"}, {"symbol", s}});
        }
        return list;
    };
    (void)http_send_logged("PUT", fields_.base_url + "/api/marketdepth",
                           dump(Json{{"symbolsToAdd", entries(add)}, {"symbolsToRemove", entries(remove)}}));
    return {};
}

// Takes plain symbol lists, without the model filters of the depth request, and likewise drops the
// result.
Result<void> DxTradeHandle::subscribe_timeandsale(const std::vector<std::string>& add,
                                                  const std::vector<std::string>& remove) {
    (void)http_send_logged("PUT", fields_.base_url + "/api/timeandsale",
                           dump(Json{{"symbolsToAdd", add}, {"symbolsToRemove", remove}}));
    return {};
}

// Only triggers the history: success means the request was accepted, while the orders themselves
// arrive on the push stream. The range goes in the query string in milliseconds, and the POST body
// is empty.
Result<void> DxTradeHandle::request_order_history(std::int64_t from_ms, std::int64_t to_ms) {
    const std::string url = fmt::format("{}/api/orders/historyToOrders?from={}&to={}", fields_.base_url,
                                        percent_encode(std::to_string(from_ms)), percent_encode(std::to_string(to_ms)));
    auto reply = http_send_logged("POST", url, "");
    if (!reply) return fail(reply.error());
    if (reply->status >= 400) return fail(Error::http_status(reply->status, url, reply->body));
    return {};
}

Result<std::vector<Fill>> DxTradeHandle::fetch_fills(std::int64_t from_ms, std::int64_t to_ms) {
    using namespace std::chrono_literals;
    // These are the quiet span and the overall limit handed to the tap's wait. The timeout message
    // below names the 15 seconds in words, so change both together.
    constexpr auto kQuiet = 1500ms;
    constexpr auto kLongest = 15s;
    const auto& tap = fields_.history;
    // Checked before anything is sent: without a running stream no list could arrive, and the wait
    // would be pointless.
    if (!tap || !tap->streaming())
        return fail(Error::config("the push stream is not running: the order history arrives on it")
                        .with_cause(Error::Cause::Invalid));
    // One fetch at a time, because the tap is shared and a second caller's arm or disarm would
    // disturb this one. The lock lasts until the return, and the account and cookie locks are
    // taken inside it; keep that order.
    std::lock_guard one(history_mutex_);
    // Armed before the request goes out, so that a list pushed ahead of the HTTP reply is not
    // missed. Each way out from here on has to disarm.
    tap->arm();
    if (auto asked = request_order_history(from_ms, to_ms); !asked) {
        tap->disarm();
        return fail(asked.error());
    }
    auto lists = tap->wait(kQuiet, std::chrono::steady_clock::now() + kLongest);
    tap->disarm();
    // Only the absence of any list is a timeout. Lists without orders in them go on and give an
    // empty result.
    if (lists.empty())
        return fail(Error::http("no order history arrived within 15 s").with_cause(Error::Cause::Timeout));
    // The last state of each order: a push may repeat an order that is still filling.
    std::vector<Order> orders;
    // Maps an order's id to its index in orders, not to its address, since push_back may move the
    // elements.
    std::map<std::string, std::size_t> at;
    for (auto& list : lists) {
        for (auto& o : list) {
            // The order id is preferred and the chain id is the fallback; an order with neither
            // cannot be matched and is skipped. The reference points into o, so it must not be
            // used once o has been moved.
            const auto& id = o.order_id ? o.order_id : o.order_chain_id;
            if (!id) continue;
            const auto [it, fresh] = at.try_emplace(*id, orders.size());
            // A repeated order replaces the stored one unless it has filled less; a missing
            // quantity counts as 0. With 40, 100 and 60 filled in turn, 100 replaces 40 and 60 is
            // dropped. On a tie the later state wins, so other changed fields are kept up to date.
            if (fresh) orders.push_back(std::move(o));
            else if (o.filled_quantity.value_or(0) >= orders[it->second].filled_quantity.value_or(0))
                orders[it->second] = std::move(o);
        }
    }
    const auto account = current_account();
    std::vector<Fill> out;
    for (auto& f : fills_from_orders(orders)) {
        // Drops fills of other accounts. A fill that names no account is kept and given the
        // current one below; with no current account nothing is filtered.
        if (account && !f.account.empty() && f.account != *account) continue;
        // Tests the time of the fill itself, both ends included: from 1000 to 2000 keeps a fill at
        // 2000 and drops one at 2001.
        if (f.time_ms < from_ms || f.time_ms > to_ms) continue;
        if (f.account.empty() && account) f.account = *account;
        out.push_back(std::move(f));
    }
    // Stable, so fills of the same millisecond keep the order in which fills_from_orders gave
    // them.
    std::stable_sort(out.begin(), out.end(), [](const Fill& a, const Fill& b) { return a.time_ms < b.time_ms; });
    return out;
}

// What differs between the three locate calls. They fill it by position, and the first three
// fields are all strings, so reordering them would compile and swap the texts.
struct DxTradeHandle::LocateTexts {
    std::string op;             // issue, accept, decline
    std::string what;           // the request as parse_sls_error names it
    std::string failure;        // prefix of the network and HTTP failure texts
    std::function<std::string(const std::string&)> rejection;  // 2xx answer with a FAILED/ERROR status
};

// Common path of the three locate calls, with three ways to fail: no reply, a reply below 400
// whose JSON reports a failure, and a status of 400 or more. Unlike the order calls, it looks into
// the body of an accepted request.
Result<void> DxTradeHandle::short_locate(const std::string& url, const LocateTexts& t) {
    log_always(fmt::format("[sls] POST {} ({})", url, t.op));
    {
        // Scoped so that the lock is released before http_send_logged takes the same mutex.
        std::lock_guard lock(fields_.cookies->mutex);
        log_cookie_keys(fields_.cookies->jar);
    }
    auto reply = http_send_logged("POST", url, "");
    if (!reply) {
        log_always(fmt::format("[sls] {} FAILED (network): {}", t.op, reply.error().message()));
        // The text is wrapped, but the cause is carried over, so callers can still tell one kind
        // of network failure from another.
        return fail(Error::http(fmt::format("{}: {}", t.failure, reply.error().message())).with_cause(reply.error().cause()));
    }
    log_always(fmt::format("[sls] {} response ({}): {}", t.op, reply->status, first_chars(reply->body, 500)));
    if (reply->status < 400) {
        const auto doc = parse_json(reply->body);
        // A body that is not a JSON object, or has no textual status, counts as success. Below,
        // just the exact words FAILED and ERROR refuse: {"status":"FAILED","message":"No shares"}
        // fails even with HTTP 200.
        if (!doc || !doc->is_object()) return {};
        const auto status = doc->find("status");
        if (status == doc->end() || !status->is_string()) return {};
        const auto& status_text = status->get_ref<const std::string&>();
        if (status_text != "FAILED" && status_text != "ERROR") return {};
        const auto message_it = doc->find("message");
        const std::string message =
            message_it != doc->end() && message_it->is_string() ? message_it->get<std::string>() : "unknown error";
        if (t.op == "issue") log_always(fmt::format("[sls] issue REJECTED by server: {}", message));
        // The cause is set to Rejected by hand, because the HTTP status of this reply signals no
        // failure.
        return fail(rejected(t.rejection(message)));
    }
    // Prefers the broker's reason; without one the text is like "Short locate accept failed: HTTP
    // 500". In both cases the status decides the cause.
    if (auto reason = parse_sls_error(reply->body, t.what)) return fail(status_error(reply->status, std::move(*reason)));
    return fail(status_error(reply->status, fmt::format("{}: HTTP {}", t.failure, reply->status)));
}

Result<void> DxTradeHandle::request_short_locate(const std::string& symbol, std::int64_t quantity,
                                                 const std::string& /*destination: the server takes none*/) {
    const std::string url = fmt::format("{}/api/shortlocate/issue?accountId={}&symbol={}&quantity={}",
                                        fields_.base_url, percent_encode(current_account().value_or("")),
                                        percent_encode(symbol), percent_encode(std::to_string(quantity)));
    // The lambda captures symbol by reference, which holds because short_locate calls it before
    // returning.
    return short_locate(url, {"issue", fmt::format("Short locate for {}", symbol), "Short locate issue failed",
                              [&](const std::string& message) {
                                  return fmt::format("REJECTED: Short locate for {} rejected by broker ({})", symbol,
                                                     message);
                              }});
}

// The id goes out as shortLocateOrderId here but as locateId when declining; the two endpoints
// name the parameter differently.
Result<void> DxTradeHandle::accept_short_locate(const std::string& locate_id) {
    const std::string url = fmt::format("{}/api/shortlocate/accept?accountId={}&shortLocateOrderId={}",
                                        fields_.base_url, percent_encode(current_account().value_or("")),
                                        percent_encode(locate_id));
    return short_locate(url, {"accept", fmt::format("Short locate accept ({})", locate_id),
                              "Short locate accept failed", [](const std::string& message) {
                                  return fmt::format("Short locate accept rejected: {}", message);
                              }});
}

// Sends the current account, or an empty accountId when there is none, just as issue and accept
// do.
Result<void> DxTradeHandle::decline_short_locate(const std::string& locate_id) {
    const std::string url =
        fmt::format("{}/api/shortlocate/decline?accountId={}&locateId={}", fields_.base_url,
                    percent_encode(current_account().value_or("")), percent_encode(locate_id));
    return short_locate(url, {"decline", fmt::format("Short locate decline ({})", locate_id),
                              "Short locate decline failed", [](const std::string& message) {
                                  return fmt::format("Short locate decline rejected: {}", message);
                              }});
}

}  // namespace quorvane::dxtrade

namespace quorvane {

// Cancels name the order chain, a whole position closes in one request, a
// short needs a locate unless the instrument is easy to borrow, and fills are
// told inside the orders, without commissions.
Capabilities dxtrade_capabilities() {
    // Capabilities not set below keep the defaults of the type.
    Capabilities c;
    // Goes with cancel_url, which sends the id as orderChainId.
    c.cancel_by_chain_id = true;
    c.whole_position_close = true;
    c.locates = true;
    // Goes with fetch_fills, which derives the fills from the orders of the history.
    c.fills_in_orders = true;
    c.display_name = "DXtrade";
    return c;
}

}  // namespace quorvane
