#include "lookup.h"

#include <locale.h>
#include <wctype.h>

#include <chrono>

#include <fmt/format.h>

#include "quorvane/ascii.h"
#include "quorvane/format.h"
#include "quorvane/utf8.h"
#include "wait_loop.h"

namespace quorvane::cli {
namespace {

using namespace std::chrono_literals;
constexpr auto kLocateWindow = 30s;

locale_t utf8_locale() {
    static const locale_t loc = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        return l ? l : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(nullptr));
    }();
    return loc;
}

}  // namespace

std::string to_upper(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t at = i;
        char32_t cp = 0;
        if (!utf8::next_code_point(s, i, cp)) {
            out += s[at];
            continue;
        }
        // Characters whose upper case is more than one character.
        switch (cp) {
        case 0xDF: out += "SS"; continue;       // sharp s
        case 0xFB00: out += "FF"; continue;     // ligatures
        case 0xFB01: out += "FI"; continue;
        case 0xFB02: out += "FL"; continue;
        case 0xFB03: out += "FFI"; continue;
        case 0xFB04: out += "FFL"; continue;
        case 0xFB05:
        case 0xFB06: out += "ST"; continue;
        case 0x149: out += "\xCA\xBCN"; continue;  // n preceded by apostrophe
        default: break;
        }
        utf8::append(out, static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), utf8_locale())));
    }
    return out;
}

std::string borrow_line(const Instrument& instrument) {
    const auto flag = borrow_flag(instrument);
    if (!flag) return "Borrow:      --\n";
    switch (flag->kind) {
    case BorrowFlag::Kind::Easy: return "Borrow:      ETB (Easy to Borrow)\n";
    case BorrowFlag::Kind::Hard: return "Borrow:      HTB (Hard to Borrow)\n";
    case BorrowFlag::Kind::Other: break;
    }
    return fmt::format("Borrow:      {} (raw)\n", flag->raw);
}

int run_lookup(BrokerSession& session, const std::vector<std::string>& symbols, Console& console) {
    bool first = true;
    for (const auto& arg : symbols) {
        if (!first) console.out("\n");
        first = false;
        const std::string sym = to_upper(arg);
        auto suggestions = session.handle->search_symbol(sym);
        if (!suggestions) {
            console.err(fmt::format("Symbol search failed for '{}': {}\n", sym, suggestions.error().display()));
            continue;
        }
        if (suggestions->empty()) {
            console.err(fmt::format("No results for '{}'\n", sym));
            continue;
        }
        const auto& s = suggestions->front();
        std::string block = fmt::format("=== {} ===\n", s.symbol.value_or(sym));
        if (s.description) block += fmt::format("Description: {}\n", *s.description);
        if (s.instrument_type) block += fmt::format("Type:        {}\n", *s.instrument_type);
        if (s.exchange) block += fmt::format("Exchange:    {}\n", *s.exchange);
        console.out(block);

        auto info = session.handle->get_instrument_info(sym);
        if (!info) {
            console.err(fmt::format("Instrument info failed for '{}': {}\n", sym, info.error().display()));
            continue;
        }
        std::string details = borrow_line(*info);
        if (info->quantity_increment) details += fmt::format("Qty Incr:    {}\n", fmtx::display_f64(*info->quantity_increment));
        if (info->price_increment) details += fmt::format("Price Incr:  {}\n", fmtx::display_f64(*info->price_increment));
        if (info->multiplier) details += fmt::format("Multiplier:  {}\n", fmtx::display_f64(*info->multiplier));
        if (info->open) details += fmt::format("Market Open: {}\n", *info->open ? "Yes" : "No");
        console.out(details);
    }
    return 0;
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
        std::string_view id = r.id;
        std::size_t cut = std::min<std::size_t>(12, id.size());
        while (cut > 0 && cut < id.size() && (static_cast<unsigned char>(id[cut]) & 0xC0) == 0x80) --cut;
        const std::string avail = r.quote ? std::to_string(r.quote->available_quantity) : "--";
        const std::string rate = r.quote ? fmtx::fixed(r.quote->rate_per_share, 4) : "--";
        const std::string cost = r.quote ? fmtx::fixed(r.quote->total_cost, 2) : "--";
        out += fmt::format(kRow, id.substr(0, cut), r.symbol, r.requested_quantity, debug_text(r.status), avail, rate,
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

int run_locate_request(BrokerSession& session, const std::string& symbol_arg, std::int64_t quantity,
                       const std::optional<std::string>& destination_arg, Console& console) {
    if (quantity <= 0) {
        console.err("Quantity must be a positive number.\n");
        return 1;
    }
    std::string destination;
    if (destination_arg) {
        destination = *destination_arg;
    } else if (!session.state.short_locate_destinations.empty()) {
        destination = session.state.short_locate_destinations.front();
        console.err(fmt::format("Using destination: {}\n", destination));
    } else {
        console.err("No short locate destinations available. Cannot submit request.\n");
        return 1;
    }
    const std::string symbol = to_upper(symbol_arg);
    console.err(fmt::format("Requesting short locate: {} x {} shares via {}...\n", symbol, quantity, destination));

    auto stream = start_stream(session, console);
    if (!stream) return 1;
    drain(stream->events, [](BrokerEvent&) {});
    if (auto r = session.handle->request_short_locate(symbol, quantity, destination); !r) {
        console.err(fmt::format("Request failed: {}\n", r.error().display()));
        return 1;
    }
    console.err("Waiting for quote (up to 30s)...\n");
    std::optional<ShortLocateRequest> answer;
    const auto end = wait_for_events(stream->events, kLocateWindow, [&](BrokerEvent& event) {
        auto* update = std::get_if<ev::ShortLocateUpdate>(&event);
        if (!update || !ascii::iequals(update->request.symbol, symbol)) return Step::Continue;
        answer = std::move(update->request);
        return Step::Finish;
    });
    if (answer) console.out(render_locate_result(*answer));
    else if (end == WaitEnd::Closed) console.err("WS disconnected.\n");
    else console.err("Timed out waiting for locate quote.\n");
    return 0;
}

int run_locate_accept(BrokerSession& session, const std::string& locate_id, Console& console) {
    if (auto r = session.handle->accept_short_locate(locate_id); !r) {
        console.err(fmt::format("Failed to accept locate {}: {}\n", locate_id, r.error().display()));
        return 1;
    }
    console.out(fmt::format("Locate {} accepted.\n", locate_id));
    return 0;
}

int run_locate_decline(BrokerSession& session, const std::string& locate_id, Console& console) {
    if (auto r = session.handle->decline_short_locate(locate_id); !r) {
        console.err(fmt::format("Failed to decline locate {}: {}\n", locate_id, r.error().display()));
        return 1;
    }
    console.out(fmt::format("Locate {} declined.\n", locate_id));
    return 0;
}

}  // namespace quorvane::cli
