/*
 * Keeps one fill per id, merging repeats as they arrive, and returns those within an inclusive
 * time window sorted by time.
 */
#include "quorvane/fill_book.h"

#include <algorithm>

namespace quorvane {

void FillBook::add(std::vector<Fill> fills) {
    for (auto& f : fills) {
        auto [it, inserted] = by_id_.try_emplace(f.id, f);
        if (inserted) continue;
        Fill& kept = it->second;
        // Whole-order quantities are cumulative: once 5 is kept, a late report of 3 is dropped,
        // while 5 or more replaces it.
        if (f.whole_order && kept.whole_order && f.quantity < kept.quantity) continue;
        // A replacement lacking commission or realized P/L inherits the kept values, so a sparser
        // report cannot erase them.
        if (!f.commission) f.commission = kept.commission;
        if (!f.broker_realized_pl) f.broker_realized_pl = kept.broker_realized_pl;
        kept = std::move(f);
    }
}

void FillBook::note(const BrokerEvent& event, bool from_orders) {
    if (const auto* fills = std::get_if<ev::Fills>(&event)) add(fills->fills);
    else if (const auto* orders = std::get_if<ev::Orders>(&event); orders && from_orders)
        add(fills_from_orders(orders->orders));
}

std::vector<Fill> FillBook::between(std::int64_t from_ms, std::int64_t to_ms) const {
    std::vector<Fill> out;
    for (const auto& [id, f] : by_id_)
        if (f.time_ms >= from_ms && f.time_ms <= to_ms) out.push_back(f);
    std::stable_sort(out.begin(), out.end(), [](const Fill& a, const Fill& b) { return a.time_ms < b.time_ms; });
    return out;
}

}  // namespace quorvane
