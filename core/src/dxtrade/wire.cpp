/*
 * Converts decoded wire values into the forms the rest of the program uses. One part moves an
 * account record into the broker-neutral Account; the other reads numbers that may arrive as JSON
 * numbers, as text or as NaN. deserialize_nan_as_none sorts by JSON kind and hands text to
 * parse_float_text, which supplies the error message while the caller adds the position.
 */
#include "dxtrade/wire.h"

#include <charconv>
#include <cmath>

namespace quorvane::dxtrade {

// Callable on an expiring record only, since the texts and the list are moved out of it.
Account DxTradeAccount::into_normalized() && {
    Account account;
    // The id may be a number or a text, and both end as text: 12345 and "12345" give the same id.
    account.id = value_to_string(id);
    account.account_code = std::move(account_code);
    account.cash_type = std::move(cash_type);
    account.trade_asset_types = std::move(trade_asset_types);
    account.currency = std::move(currency);
    account.paper = paper_money;
    return account;
}

namespace {

// The standard decimal float text: optional sign, digits with an optional
// fraction and exponent, or the words inf, infinity and nan in any case.
// The whole text must be consumed.
bool parse_float_text(std::string_view text, double& out, std::string& message) {
    if (text.empty()) {
        message = "cannot parse float from empty string";
        return false;
    }
    std::string_view body = text;
    bool negative = false;
    if (body.front() == '+' || body.front() == '-') {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    // The sign was removed by hand because from_chars does not accept a plus. A second sign must
    // be refused here, or "+-5" would pass as -5; the parenthesis test shuts out the "nan(...)"
    // form that from_chars also takes.
    if (body.empty() || body.front() == '+' || body.front() == '-' || body.find('(') != std::string_view::npos) {
        message = "invalid float literal";
        return false;
    }
    double value = 0;
    const auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
    // Trailing characters make the text invalid, so "1.5x" fails. A range error is let through,
    // since the text itself was well formed.
    if (ptr != body.data() + body.size() || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
        message = "invalid float literal";
        return false;
    }
    if (ec == std::errc::result_out_of_range) {
        // Overflow rounds to infinity, underflow to zero, as a float parser does.
        const bool tiny = body.find_first_of("eE") != std::string_view::npos &&
                          body[body.find_first_of("eE") + 1] == '-';
        value = tiny ? 0.0 : HUGE_VAL;
    }
    out = negative ? -value : value;
    return true;
}

}  // namespace

// On failure `out` keeps its earlier value, and `error` receives both a message and the offset of
// the value.
bool deserialize_nan_as_none(json::ValueRef value, std::optional<double>& out, json::ReadError& error) {
    if (value.is_null()) {
        out.reset();
        return true;
    }
    const json::Node& node = value.node();
    switch (node.kind()) {
    // Integers beyond 2^53 in magnitude may be rounded, as a double cannot hold each of them
    // exactly.
    case json::Kind::Int: out = static_cast<double>(node.i); return true;
    case json::Kind::UInt: out = static_cast<double>(node.u); return true;
    case json::Kind::Float:
        if (std::isnan(node.f)) out.reset();
        else out = node.f;
        return true;
    case json::Kind::String: {
        const std::string text = json::string_value(node);
        // Tested before parsing, because the parser accepts these words too and would store a NaN
        // instead of none.
        if (text == "NaN" || text == "nan") {
            out.reset();
            return true;
        }
        double parsed = 0;
        if (!parse_float_text(text, parsed, error.message)) {
            error.pos = value.doc->offset(value.index);
            return false;
        }
        out = parsed;
        return true;
    }
    default:
        error.message = "invalid type";
        error.pos = value.doc->offset(value.index);
        return false;
    }
}

}  // namespace quorvane::dxtrade
