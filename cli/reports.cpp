#include "reports.h"

#include <fmt/format.h>

#include "quorvane/format.h"
#include "quorvane/record_rules.h"

namespace quorvane::cli {
namespace {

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

std::string render_positions(const AppState& state) {
    if (state.positions.empty()) return "No open positions.\n";
    std::string out = fmt::format("{:<10} {:>8} {:>12} {:>12}\n", "Symbol", "Qty", "Cost", "Cost Basis");
    out += std::string(46, '-') + "\n";
    for (const auto& p : state.positions) {
        std::string symbol = "?";
        if (p.symbol) symbol = *p.symbol;
        else if (p.position_key && p.position_key->position_code) symbol = *p.position_key->position_code;
        out += fmt::format("{:<10} {:>8} {:>12} {:>12}\n", symbol, num(p.quantity.value_or(0), 1),
                           num(p.cost.value_or(0), 2), num(p.cost_basis.value_or(0), 2));
    }
    return out;
}

namespace {

// One order row of the orders table (Qty and Price by the core's record rules).
std::string order_row(const Order& o) {
    return fmt::format("{:<10} {:>6} {:>8} {:>8} {:>10} {:>10}", o.instrument.value_or("?"), o.side.value_or("?"),
                       o.order_type.value_or("?"), num(report_quantity(o), 1), num(report_price(o), 2),
                       o.status.value_or("?"));
}

}  // namespace

std::string render_orders(const AppState& state) {
    if (state.orders.empty()) return "No pending orders.\n";
    std::string out =
        fmt::format("{:<10} {:>6} {:>8} {:>8} {:>10} {:>10}\n", "Symbol", "Side", "Type", "Qty", "Price", "Status");
    out += std::string(57, '-') + "\n";
    for (const auto& o : state.orders) out += order_row(o) + "\n";
    return out;
}

std::string render_orders_long(const AppState& state, bool chain_ids) {
    if (state.orders.empty()) return "No pending orders.\n";
    std::string out = fmt::format("{:<10} {:>6} {:>8} {:>8} {:>10} {:>10} {:>12}", "Symbol", "Side", "Type", "Qty",
                                  "Price", "Status", "Order ID");
    if (chain_ids) out += fmt::format(" {:>12}", "Chain ID");
    out += "\n" + std::string(chain_ids ? 83 : 70, '-') + "\n";
    for (const auto& o : state.orders) {
        out += order_row(o) + fmt::format(" {:>12}", o.order_id.value_or("?"));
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
        const char* marker = current && *current == a.id ? " *" : "";
        out += fmt::format("  {} ({}) - {} {}{}\n", a.id, a.account_code.value_or("?"), kind(a), types, marker);
    }
    return out;
}

}  // namespace quorvane::cli
