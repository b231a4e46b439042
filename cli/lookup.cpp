/*
 * Looks up symbols and handles short locate requests, writing text for a reader and a JSON
 * document for scripts through the same Output. run_lookup asks the broker for suggestions and
 * then instrument details, symbol by symbol, and gathers the outcomes into one document.
 * run_locate_request checks its input, opens the event stream, sends the request and waits for a
 * matching update. Accepting and declining share one reporting function, and the render functions
 * only build text from state or a request.
 */
#include "lookup.h"

#include <chrono>

#include <fmt/format.h>

#include "exit_status.h"
#include "json_reports.h"
#include "quorvane/ascii.h"
#include "quorvane/format.h"
#include "quorvane/record_rules.h"
#include "quorvane/utf8.h"
#include "wait_loop.h"

namespace quorvane::cli {
namespace {

using namespace std::chrono_literals;
// The progress message in run_locate_request spells out 30s by hand, so both must change together.
constexpr auto kLocateWindow = 30s;

}  // namespace

std::string borrow_line(const Instrument& instrument) {
    const BorrowStatus borrow = borrow_status(instrument);
    // Other carries the value it was given and marks it as raw. Unknown leaves the switch and gets
    // the "--" line, so the result is never empty.
    switch (borrow.kind) {
    case BorrowStatus::Kind::Easy: return "Borrow:      ETB (Easy to Borrow)\n";
    case BorrowStatus::Kind::Hard: return "Borrow:      HTB (Hard to Borrow)\n";
    case BorrowStatus::Kind::Other: return fmt::format("Borrow:      {} (raw)\n", borrow.value);
    case BorrowStatus::Kind::Unknown: break;
    }
    return "Borrow:      --\n";
}

namespace {

// One symbol's JSON object: every field the text block shows, null where the
// block leaves a line out or the lookup stopped before it.
json::Value lookup_json(std::string_view query, std::string_view outcome, const std::string* message,
                        const SymbolSuggest* suggestion, const Instrument* info) {
    json::Value j = json::Value::object();
    j["query"] = query;
    j["outcome"] = outcome;
    // The message was built for the terminal and ends in a newline, which is stripped here: "No
    // results for 'ABC'\n" becomes "No results for 'ABC'". Without a message the view is empty and
    // text_or_null makes it null.
    std::string_view text = message ? std::string_view(*message) : std::string_view();
    while (text.ends_with('\n')) text.remove_suffix(1);
    j["message"] = json::text_or_null(text);
    // A suggestion that has no symbol of its own falls back to the query; null means there was no
    // suggestion at all.
    j["symbol"] = suggestion ? json::Value(suggestion->symbol.value_or(std::string(query))) : json::Value(nullptr);
    j["description"] = suggestion ? json::text(suggestion->description) : json::Value(nullptr);
    j["type"] = suggestion ? json::text(suggestion->instrument_type) : json::Value(nullptr);
    j["exchange"] = suggestion ? json::text(suggestion->exchange) : json::Value(nullptr);
    const BorrowStatus borrow = info ? borrow_status(*info) : BorrowStatus{};
    using BorrowKind = BorrowStatus::Kind;
    // At most one of borrow and borrowRaw is filled: Easy and Hard give a code here, Other gives
    // its value in borrowRaw, and Unknown leaves both null.
    j["borrow"] = borrow.kind == BorrowKind::Easy   ? json::Value("ETB")
                  : borrow.kind == BorrowKind::Hard ? json::Value("HTB")
                                                    : json::Value(nullptr);
    j["borrowRaw"] = borrow.kind == BorrowKind::Other ? json::Value(borrow.value) : json::Value(nullptr);
    j["quantityIncrement"] = info ? json::number(info->quantity_increment) : json::Value(nullptr);
    j["priceIncrement"] = info ? json::number(info->price_increment) : json::Value(nullptr);
    j["multiplier"] = info ? json::number(info->multiplier) : json::Value(nullptr);
    j["marketOpen"] = info ? json::flag(info->open) : json::Value(nullptr);
    return j;
}

}  // namespace

// Each symbol adds exactly one entry to results, in argument order, whichever way its lookup ends.
// A failure is noted and the loop goes on to the next symbol, and the exit status is kExitDone
// regardless, so a script has to read each entry's outcome.
int run_lookup(BrokerSession& session, const std::vector<std::string>& symbols, const Output& out) {
    json::Value results = json::Value::array();
    bool first = true;
    for (const auto& arg : symbols) {
        if (!first) out.result("\n");
        first = false;
        // The upper-case form is used from here on, so "abc" is searched, reported and stored as
        // query "ABC".
        const std::string sym = to_upper(arg);
        auto suggestions = session.handle->search_symbol(sym);
        if (!suggestions) {
            const std::string line =
                fmt::format("Symbol search failed for '{}': {}\n", sym, suggestions.error().display());
            out.notice(line);
            results.push_back(lookup_json(sym, "search_failed", &line, nullptr, nullptr));
            continue;
        }
        if (suggestions->empty()) {
            const std::string line = fmt::format("No results for '{}'\n", sym);
            out.notice(line);
            results.push_back(lookup_json(sym, "no_results", &line, nullptr, nullptr));
            continue;
        }
        // Only the first suggestion is used. This is a reference into suggestions, which therefore
        // has to stay alive until the last lookup_json call below.
        const auto& s = suggestions->front();
        std::string block = fmt::format("=== {} ===\n", s.symbol.value_or(sym));
        if (s.description) block += fmt::format("Description: {}\n", *s.description);
        if (s.instrument_type) block += fmt::format("Type:        {}\n", *s.instrument_type);
        if (s.exchange) block += fmt::format("Exchange:    {}\n", *s.exchange);
        // Written before the second request, so what the search found is shown even when the
        // instrument details fail; the info_failed entry keeps the same suggestion fields.
        out.result(block);

        auto info = session.handle->get_instrument_info(sym);
        if (!info) {
            const std::string line = fmt::format("Instrument info failed for '{}': {}\n", sym, info.error().display());
            out.notice(line);
            results.push_back(lookup_json(sym, "info_failed", &line, &s, nullptr));
            continue;
        }
        // The borrow line is there for any instrument, while the lines after it appear only for
        // values that are present.
        std::string details = borrow_line(*info);
        if (info->quantity_increment) details += fmt::format("Qty Incr:    {}\n", fmtx::display_f64(*info->quantity_increment));
        if (info->price_increment) details += fmt::format("Price Incr:  {}\n", fmtx::display_f64(*info->price_increment));
        if (info->multiplier) details += fmt::format("Multiplier:  {}\n", fmtx::display_f64(*info->multiplier));
        if (info->open) details += fmt::format("Market Open: {}\n", *info->open ? "Yes" : "No");
        out.result(details);
        results.push_back(lookup_json(sym, "found", nullptr, &s, &*info));
    }
    // Built after the loop so that several symbols still give a single document.
    json::Value doc = json::document("lookup");
    doc["results"] = std::move(results);
    out.document(doc);
    return kExitDone;
}

std::string render_locate_destinations(const AppState& state) {
    if (state.short_locate_destinations.empty()) return "No short locate destinations available.\n";
    std::string out = "=== Short Locate Destinations ===\n";
    for (const auto& d : state.short_locate_destinations) out += fmt::format("  {}\n", d);
    return out;
}

std::string render_locate_list(const AppState& state) {
    if (state.short_locates.empty()) return "No short locate requests.\n";
    constexpr const char* kRow = "{:<12} {:<8} {:>8} {:>10} {:>12} {:>12} {:>10}\n";
    std::string out = fmt::format(kRow, "ID", "Symbol", "ReqQty", "Status", "AvailQty", "Rate/Share", "TotalCost");
    out += std::string(76, '-') + "\n";
    for (const auto& r : state.short_locates) {
        // A format width pads but does not cut, so an id longer than the column would push the
        // rest of the row to the right.
        const std::string_view id = utf8::prefix(r.id, 12);
        const std::string avail = r.quote ? std::to_string(r.quote->available_quantity) : "--";
        const std::string rate = r.quote ? fmtx::fixed(r.quote->rate_per_share, 4) : "--";
        const std::string cost = r.quote ? fmtx::fixed(r.quote->total_cost, 2) : "--";
        out += fmt::format(kRow, id, r.symbol, r.requested_quantity, debug_text(r.status), avail, rate,
                           cost);
    }
    return out;
}

std::string render_locate_result(const ShortLocateRequest& r) {
    std::string out = "=== Short Locate Result ===\n";
    out += fmt::format("ID:          {}\n", r.id);
    out += fmt::format("Symbol:      {}\n", r.symbol);
    out += fmt::format("Requested:   {} shares\n", r.requested_quantity);
    out += fmt::format("Status:      {}\n", debug_text(r.status));
    // The price lines and the accept and decline hints depend on a quote; without one the text
    // ends at the status.
    if (const auto& q = r.quote) {
        out += fmt::format("Available:   {} shares\n", q->available_quantity);
        out += fmt::format("Rate/Share:  ${}\n", fmtx::fixed(q->rate_per_share, 4));
        out += fmt::format("Total Cost:  ${}\n", fmtx::fixed(q->total_cost, 2));
        out += fmt::format("Expires:     {}\n", q->expires_at);
        out += "\n";
        out += fmt::format("To accept:  quorvane-cli locate accept {}\n", r.id);
        out += fmt::format("To decline: quorvane-cli locate decline {}\n", r.id);
    }
    return out;
}

// Returns the line to print when the quantity is refused and nothing when it is fine: 0 and -5 are
// refused, 1 passes.
std::optional<std::string> check_locate_quantity(std::int64_t quantity) {
    if (quantity <= 0) return "Quantity must be a positive number.\n";
    return std::nullopt;
}

int run_locate_request(BrokerSession& session, const std::string& symbol_arg, std::int64_t quantity,
                       const std::optional<std::string>& destination_arg, const Output& out) {
    // Checked before the stream is opened or anything is sent, so a bad quantity costs no broker
    // traffic.
    if (auto refused = check_locate_quantity(quantity)) return out.fail(ErrorKind::Usage, *refused, kExitUsage);
    std::string destination;
    // A destination given by the caller is used as it stands. Otherwise the first one in the state
    // is taken and announced, and with neither the command fails before sending a request.
    if (destination_arg) {
        destination = *destination_arg;
    } else if (!session.state.short_locate_destinations.empty()) {
        destination = session.state.short_locate_destinations.front();
        out.progress(fmt::format("Using destination: {}\n", destination));
    } else {
        return out.fail(ErrorKind::Broker, "No short locate destinations available. Cannot submit request.\n");
    }
    const std::string symbol = to_upper(symbol_arg);
    out.progress(fmt::format("Requesting short locate: {} x {} shares via {}...\n", symbol, quantity, destination));

    // The stream has to be open before the request goes out, or a quick answer could arrive with
    // nobody listening.
    auto stream = start_stream(session, out);
    if (!stream) return kExitFailure;
    // Throws away events already queued, so that an earlier update for the same symbol is not
    // taken for the answer to this request.
    drain(stream->events, [](BrokerEvent&) {});
    if (auto r = session.handle->request_short_locate(symbol, quantity, destination); !r)
        return out.fail(request_failure_kind(r.error()), fmt::format("Request failed: {}\n", r.error().display()));
    out.progress("Waiting for quote (up to 30s)...\n");
    std::optional<ShortLocateRequest> answer;
    const auto end = wait_for_events(stream->events, kLocateWindow, [&](BrokerEvent& event) {
        auto* update = std::get_if<ev::ShortLocateUpdate>(&event);
        // Other event types and other symbols are passed over, and the first update for this
        // symbol ends the wait. The comparison ignores case because symbol was upper-cased above
        // and the update may spell it differently.
        if (!update || !ascii::iequals(update->request.symbol, symbol)) return Step::Continue;
        answer = std::move(update->request);
        return Step::Finish;
    });
    // The answer is tested before the way the wait ended. A closed stream or a timeout is only a
    // notice: the document is still written, with request null and waitEnd naming the reason, and
    // the status is kExitDone.
    if (answer) out.result(render_locate_result(*answer));
    else if (end == WaitEnd::Closed) out.notice("WS disconnected.\n");
    else out.notice("Timed out waiting for locate quote.\n");

    json::Value doc = json::document("locate request");
    doc["symbol"] = symbol;
    doc["quantity"] = quantity;
    doc["destination"] = destination;
    doc["waitEnd"] = answer ? "answered" : wait_end_name(end);
    doc["request"] = answer ? json::locate_json(*answer) : json::Value(nullptr);
    out.document(doc);
    return kExitDone;
}

// The one flag picks both word forms: accepting "L1" prints "Locate L1 accepted." under the
// command "locate accept". A failed reply returns through out.fail before any result or document
// is written.
int report_locate_decision(const Result<void>& reply, bool accept, const std::string& locate_id, const Output& out) {
    const std::string_view verb = accept ? "accept" : "decline";
    const std::string_view past = accept ? "accepted" : "declined";
    if (!reply)
        return out.fail(request_failure_kind(reply.error()),
                        fmt::format("Failed to {} locate {}: {}\n", verb, locate_id, reply.error().display()));
    out.result(fmt::format("Locate {} {}.\n", locate_id, past));
    json::Value doc = json::document(fmt::format("locate {}", verb));
    doc["locateId"] = locate_id;
    doc["result"] = past;
    out.document(doc);
    return kExitDone;
}

int run_locate_accept(BrokerSession& session, const std::string& locate_id, const Output& out) {
    // The broker call runs while the arguments are evaluated, so the report sees a finished reply.
    // The flag must match the call made, since the wording depends on it alone.
    return report_locate_decision(session.handle->accept_short_locate(locate_id), true, locate_id, out);
}

int run_locate_decline(BrokerSession& session, const std::string& locate_id, const Output& out) {
    return report_locate_decision(session.handle->decline_short_locate(locate_id), false, locate_id, out);
}

}  // namespace quorvane::cli
