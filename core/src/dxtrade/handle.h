// The DXtrade broker handle: every REST operation of a signed-in session,
// sent through the browser-like exchange. Thread-safe: the cookie jar and the
// account slot are each behind their own mutex, held only for short steps
// (the account switch holds the jar for its whole exchange) and never both.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "dxtrade/history_tap.h"
#include "dxtrade/http.h"
#include "quorvane/broker.h"

namespace quorvane::dxtrade {

class DxTradeHandle final : public BrokerHandle {
public:
    struct Fields {
        std::string base_url;  // no trailing "/"
        std::string csrf_token;
        std::string tracking_id;
        std::optional<std::string> default_stock_route;
        std::shared_ptr<HttpClient> http;
        std::shared_ptr<SharedJar> cookies;
        std::shared_ptr<SharedAccount> account_id;
        bool allow_live = false;
        // The pushed order lists, shared with the stream thread; null: no stream.
        std::shared_ptr<HistoryTap> history;
    };
    explicit DxTradeHandle(Fields fields);

    struct Reply {
        int status = 0;
        std::string body;
    };
    // Sends one request with the API header set and writes both wire-log
    // lines; error statuses come back as replies, their cookies merged all the
    // same. Transport failure -> Http error, jar untouched. GET and DELETE go
    // without a body; an unknown method is sent as GET.
    Result<Reply> http_send_logged(std::string_view method, const std::string& url, const std::string& body);

    // Pre-check (reported only), then the order; a reply below 400 is the
    // ack, whatever its body says, unless it is a redirect (never followed).
    // The order, cancel and close fail on 400 and up and on a redirect with
    // an Http error: a 4xx other than 408 is the broker's refusal
    // ("{Order|Cancel|Close} rejected: HTTP {status} {body}", cause Rejected);
    // any other status ("... outcome unknown: HTTP {status} {body}", cause
    // None, or Timeout for 408) leaves the outcome unknown: a proxy may
    // answer 5xx after the broker acted, and a redirect is not followed.
    Result<OrderAck> place_order(const quorvane::OrderRequest& request) override;
    Result<std::string> cancel_order(const std::string& account_id, const std::string& order_id) override;
    Result<std::string> close_position(const std::string& position_code, const std::string& symbol) override;
    Result<std::vector<SymbolSuggest>> search_symbol(const std::string& query) override;
    Result<Instrument> get_instrument_info(const std::string& symbol) override;
    // An error status fails the switch (Http error with status and body) and
    // leaves the account slot as it was.
    Result<void> switch_account(const std::string& account_id) override;
    // Fire and forget: always succeed, the answers show only in the wire log.
    Result<void> subscribe_quotes(const std::vector<std::string>& symbols) override;
    Result<void> unsubscribe_quotes(const std::vector<std::string>& symbols) override;
    Result<void> subscribe_depth(const std::vector<std::string>& add, const std::vector<std::string>& remove) override;
    Result<void> subscribe_timeandsale(const std::vector<std::string>& add,
                                       const std::vector<std::string>& remove) override;
    const char* broker_name() const override { return "dxtrade"; }
    Capabilities capabilities() const override { return dxtrade_capabilities(); }
    // Transport failure or status >= 400 -> Http error; the orders themselves
    // arrive on the push stream.
    Result<void> request_order_history(std::int64_t from_ms, std::int64_t to_ms) override;
    // The order history of the range as pushed in answer to its request
    // (the stream must run: else a Config error, nothing sent), each order
    // that filled as one whole-order fill of the current account. Waits for
    // the first pushed list, then until the pushes are quiet for 1.5 s, at
    // most 15 s (Timeout error when nothing came).
    Result<std::vector<Fill>> fetch_fills(std::int64_t from_ms, std::int64_t to_ms) override;
    Result<void> request_short_locate(const std::string& symbol, std::int64_t quantity,
                                      const std::string& destination) override;
    Result<void> accept_short_locate(const std::string& locate_id) override;
    Result<void> decline_short_locate(const std::string& locate_id) override;

    std::optional<std::string> describe_order(const quorvane::OrderRequest& order) const override;
    std::optional<std::string> describe_cancel(const std::string& account_id,
                                               const std::string& order_id) const override;
    std::optional<std::string> describe_close(const std::string& position_code,
                                              const std::string& symbol) const override;

    const Fields& fields() const { return fields_; }
    std::optional<std::string> current_account() const;

private:
    struct LocateTexts;
    Result<void> short_locate(const std::string& url, const LocateTexts& texts);
    // What each order-entry operation sends: one text for sending and describing.
    std::string order_payload_text(const quorvane::OrderRequest& order) const;
    std::string cancel_url(const std::string& account_id, const std::string& order_id) const;
    std::string close_body(const std::string& position_code, const std::string& symbol) const;

    Fields fields_;
    std::mutex history_mutex_;  // one fills request at a time: each arms the tap
};

// The reason a short-locate error answer gives: "REJECTED: {what} rejected by
// broker ({message or error})", or none when the body is not JSON or names
// neither.
std::optional<std::string> parse_sls_error(std::string_view body, std::string_view what);

// The first `count` characters (code points) of a UTF-8 text.
std::string first_chars(std::string_view text, std::size_t count);

}  // namespace quorvane::dxtrade
