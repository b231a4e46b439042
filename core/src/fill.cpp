/*
 * Turns orders that report an executed quantity and an average price into one fill each, marked
 * whole_order and dated with the best time the order carries.
 */
#include "quorvane/fill.h"

#include "quorvane/record_rules.h"

namespace quorvane {
namespace {

// A text time that does not parse falls through to the next source; created_time comes last and
// may itself be empty, in which case the order yields no fill.
std::optional<std::int64_t> order_fill_time(const Order& o) {
    if (o.last_fill_time) return o.last_fill_time;
    if (o.modified_time) return o.modified_time;
    if (o.transaction_time)
        if (auto at = parse_instant_ms(*o.transaction_time)) return at;
    if (o.issue_time)
        if (auto at = parse_instant_ms(*o.issue_time)) return at;
    return o.created_time;
}

}  // namespace

std::vector<Fill> fills_from_orders(const std::vector<Order>& orders) {
    std::vector<Fill> out;
    for (const auto& o : orders) {
        if (!o.filled_quantity || !(*o.filled_quantity > 0) || !o.average_price || !o.instrument || !o.side) continue;
        const auto side = parse_side(*o.side);
        const auto& id = o.order_id ? o.order_id : o.order_chain_id;
        const auto time = order_fill_time(o);
        if (!side || !id || !time) continue;
        Fill f;
        // The id depends on the order alone, so a later report of that order meets its earlier
        // fill in FillBook.
        f.id = "order:" + *id;
        f.account = o.account.value_or("");
        f.symbol = *o.instrument;
        f.side = *side;
        f.quantity = *o.filled_quantity;
        f.price = *o.average_price;
        f.time_ms = *time;
        f.order_id = id;
        f.whole_order = true;
        out.push_back(std::move(f));
    }
    return out;
}

}  // namespace quorvane
