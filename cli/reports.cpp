/*
 * Turns the session state captured at connect into the plain text the account, position and order
 * commands print, and the agent's bracket listing into the lines shown below the orders. The
 * functions take their input by const reference and return one finished string, so printing and
 * the exit status stay with the caller. The long positions table and its totals follow one path:
 * position_symbol names the position, last_price looks that name up in the quotes and
 * position_value marks it. A missing value shows as a dash, a question mark, a zero or a dropped
 * line depending on the table.
 */
#include "reports.h"

#include <algorithm>

#include <fmt/format.h>

#include "quorvane/format.h"
#include "quorvane/record_rules.h"

namespace quorvane::cli {
namespace {

// An account whose record does not say whether it is paper counts as live, so "Paper" appears only
// when the record says so.
const char* kind(const Account& a) { return a.paper.value_or(false) ? "Paper" : "Live"; }

std::string num(double value, int precision) { return fmtx::fixed(value, precision); }

}  // namespace

std::string render_status(const AppState& state) {
    std::string out = "=== Account Status ===\n";
    if (const auto& a = state.current_account) {
        out += fmt::format("Account:  {} ({})\n", a->id, a->account_code.value_or("?"));
        out += fmt::format("Type:     {}\n", kind(*a));
        if (a->currency) out += fmt::format("Currency: {}\n", *a->currency);
    }
    if (const auto& m = state.metrics) {
        out += "\n--- Metrics ---\n";
        // The labels are padded by hand to one width so the right-aligned amounts line up. Holding
        // pointers to the optional fields lets the loop skip a metric without a value instead of
        // printing 0.00 for it.
        const std::pair<const char*, const OptF64*> rows[] = {
            {"Equity:          ", &m->equity},
            {"Cash Balance:    ", &m->cash_without_loan},
            {"Available Funds: ", &m->available_funds},
            {"Open P&L:        ", &m->open_pl},
            {"Initial Margin:  ", &m->initial_margin},
        };
        for (const auto& [label, value] : rows)
            if (*value) out += fmt::format("{}{:>12}\n", label, num(**value, 2));
    }
    out += "\n";
    out += fmt::format("Positions: {}\n", state.positions.size());
    out += fmt::format("Orders:    {}\n", state.orders.size());
    return out;
}

// The same name is the key last_price uses in the state's quotes, so a change here also changes
// which quote a position is marked with.
std::string position_symbol(const Position& p) {
    if (p.symbol) return *p.symbol;
    if (p.position_key && p.position_key->position_code) return *p.position_key->position_code;
    return "?";
}

std::string render_positions(const AppState& state) {
    if (state.positions.empty()) return "No open positions.\n";
    std::string out = fmt::format("{:<10} {:>8} {:>12} {:>12}\n", "Symbol", "Qty", "Cost", "Cost Basis");
    out += std::string(46, '-') + "\n";
    for (const auto& p : state.positions) {
        // A quantity, cost or cost basis the broker left out prints as zero in this table.
        out += fmt::format("{:<10} {:>8} {:>12} {:>12}\n", position_symbol(p), num(p.quantity.value_or(0), 1),
                           num(p.cost.value_or(0), 2), num(p.cost_basis.value_or(0), 2));
    }
    return out;
}

// None both when the symbol has no entry in the quotes and when its entry has no last price.
std::optional<double> last_price(const AppState& state, const Position& position) {
    const auto it = state.quotes.find(position_symbol(position));
    if (it == state.quotes.end()) return std::nullopt;
    return it->second.last;
}

PositionTotals position_totals(const AppState& state) {
    // Starting from zero rather than none makes the totals 0 and 0 when there are no positions.
    PositionTotals totals{0.0, 0.0};
    for (const auto& p : state.positions) {
        // Once one position lacks a value the total turns none and stays none, because a later sum
        // needs both sides: 100, none, 50 runs 100, none, none. The two totals are tracked apart,
        // so one can be known while the other is not.
        const auto v = position_value(p, last_price(state, p));
        totals.market_value = v.market_value && totals.market_value ? *totals.market_value + *v.market_value
                                                                    : std::optional<double>();
        totals.open_pl = v.open_pl && totals.open_pl ? *totals.open_pl + *v.open_pl : std::optional<double>();
    }
    return totals;
}

std::string render_positions_long(const AppState& state) {
    if (state.positions.empty()) return "No open positions.\n";
    // Header, rows and total line share this format, and every column takes text, so the total
    // line can pass empty strings. The widths add up to 78 and the six spaces between them make
    // 84, the length of the rule below; change them together.
    constexpr const char* kRow = "{:<10} {:>8} {:>12} {:>12} {:>10} {:>14} {:>12}\n";
    const auto money = [](const std::optional<double>& v) { return v ? num(*v, 2) : std::string("--"); };
    std::string out = fmt::format(kRow, "Symbol", "Qty", "Cost", "Cost Basis", "Last", "Market Value", "Open P&L");
    const std::string rule = std::string(84, '-') + "\n";
    out += rule;
    for (const auto& p : state.positions) {
        const auto last = last_price(state, p);
        const auto v = position_value(p, last);
        out += fmt::format(kRow, position_symbol(p), num(p.quantity.value_or(0), 1), num(p.cost.value_or(0), 2),
                           num(p.cost_basis.value_or(0), 2), money(last), money(v.market_value), money(v.open_pl));
    }
    const auto totals = position_totals(state);
    out += rule;
    out += fmt::format(kRow, "Total", "", "", "", "", money(totals.market_value), money(totals.open_pl));
    return out;
}

namespace {

// The Type column is 8 wide, or as wide as the longest type ("STOP_MARKET"),
// so a long type does not push its row out of line.
std::size_t type_width(const std::vector<Order>& orders) {
    // With types LIMIT and STOP_MARKET the result is 11; with LIMIT and MARKET it stays 8. A
    // missing type counts as the one-character "?" printed for it.
    std::size_t width = 8;
    for (const auto& o : orders) width = std::max(width, o.order_type.value_or("?").size());
    return width;
}

// The orders table's columns up to Price (Qty and Price by the core's record rules).
std::string order_head(const Order& o, std::size_t type_w) {
    // The nested braces of the type column take their width from the argument right after the
    // type, so type_w has to stay directly behind it.
    return fmt::format("{:<10} {:>6} {:>{}} {:>8} {:>10}", o.instrument.value_or("?"), o.side.value_or("?"),
                       o.order_type.value_or("?"), type_w, num(report_quantity(o), 1), num(report_price(o), 2));
}

}  // namespace

std::string render_orders(const AppState& state) {
    if (state.orders.empty()) return "No pending orders.\n";
    // The table's layout is fixed (scripts read it): a longer type runs over its column.
    constexpr std::size_t kTypeWidth = 8;
    std::string out = fmt::format("{:<10} {:>6} {:>{}} {:>8} {:>10} {:>10}\n", "Symbol", "Side", "Type", kTypeWidth,
                                  "Qty", "Price", "Status");
    // The five other columns take 44 characters and the spaces between the six take 5, which makes
    // 49 plus the type column: 57 in total.
    out += std::string(49 + kTypeWidth, '-') + "\n";
    for (const auto& o : state.orders)
        out += fmt::format("{} {:>10}\n", order_head(o, kTypeWidth), o.status.value_or("?"));
    return out;
}

std::string render_orders_long(const AppState& state, bool chain_ids) {
    if (state.orders.empty()) return "No pending orders.\n";
    const std::size_t type_w = type_width(state.orders);
    std::string header = fmt::format("{:<10} {:>6} {:>{}} {:>8} {:>10} {:>10} {:>10} {:>12}", "Symbol", "Side", "Type",
                                     type_w, "Qty", "Price", "Stop", "Status", "Order ID");
    if (chain_ids) header += fmt::format(" {:>12}", "Chain ID");
    // The rule is measured from the finished header, so it follows both the type width and the
    // optional chain column.
    std::string out = header + "\n" + std::string(header.size(), '-') + "\n";
    for (const auto& o : state.orders) {
        out += fmt::format("{} {:>10} {:>10} {:>12}", order_head(o, type_w),
                           o.stop_price ? num(*o.stop_price, 2) : std::string("--"), o.status.value_or("?"),
                           o.order_id.value_or("?"));
        if (chain_ids) out += fmt::format(" {:>12}", o.order_chain_id.value_or("?"));
        out += "\n";
    }
    return out;
}

std::string render_accounts(const AppState& state) {
    std::string out = "=== Accounts ===\n";
    const auto current = state.current_account_id();
    for (const auto& a : state.accounts) {
        std::string types;
        if (a.trade_asset_types) {
            for (std::size_t i = 0; i < a.trade_asset_types->size(); ++i) {
                if (i) types += ", ";
                types += (*a.trade_asset_types)[i];
            }
        }
        // Without a current account no line gets the star.
        const char* marker = current && *current == a.id ? " *" : "";
        out += fmt::format("  {} ({}) - {} {}{}\n", a.id, a.account_code.value_or("?"), kind(a), types, marker);
    }
    return out;
}

namespace {

// One exit of a held pair as the listing shows it: what its order is doing.
std::string exit_text(const char* leg, const trading::BracketListing::Exit& e) {
    // Both fragments bring their own leading space or comma and are empty when there is nothing to
    // say, so the sentences below can join them without testing again.
    const std::string order = e.order_id ? fmt::format(" order {}", *e.order_id) : std::string();
    const std::string filled = e.filled > 0 ? fmt::format(", {} filled", fmtx::display_f64(e.filled)) : std::string();
    if (e.phase == "to_place") return fmt::format("{} to place", leg);
    if (e.phase == "placing") return fmt::format("{} being placed", leg);
    if (e.phase == "cancelling") return fmt::format("{}{} being cancelled{}", leg, order, filled);
    // This test has to come before the general "ended" one, which would otherwise print an ended
    // exit with no order to name. A phase matched by none of the tests reads as working, for
    // example "stop-loss order 17 working (100 shares, 40 filled)".
    if (e.phase == "ended" && !e.order_id) return fmt::format("{}: no order known", leg);
    if (e.phase == "ended") return fmt::format("{}{} ended{}", leg, order, filled);
    return fmt::format("{}{} working ({} shares{})", leg, order, e.quantity, filled);
}

}  // namespace

std::string render_held_brackets(const std::vector<trading::BracketListing>& brackets) {
    if (brackets.empty()) return "";
    std::string out = fmt::format("\nHeld brackets: {} (the agent places and cancels their exits)\n", brackets.size());
    for (const auto& b : brackets) {
        // Only the stopped state is reworded, to carry its reason; other states print as the
        // listing gives them.
        const std::string state = b.state == "stopped" ? fmt::format("STOPPED ({})", b.stop_reason) : b.state;
        out += fmt::format("  Bracket {}: {}, entry order {} filled {}; exits {} at stop-loss {} / take-profit {}: "
                           "{}\n",
                           b.id, b.symbol, b.entry_order_id, fmtx::display_f64(b.entry_filled), b.side,
                           trading::price_display(b.stop_loss_price), trading::price_display(b.take_profit_price),
                           state);
        for (std::size_t i = 0; i < b.pairs.size(); ++i) {
            const auto& p = b.pairs[i];
            // Pairs are numbered from 1 for the reader while the vector counts from 0.
            out += fmt::format("    pair {}, {} shares: {}; {}\n", i + 1, p.quantity,
                               exit_text("stop-loss", p.stop_loss), exit_text("take-profit", p.take_profit));
        }
    }
    return out;
}

}  // namespace quorvane::cli
