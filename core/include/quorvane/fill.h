// One execution as both brokers report it (Fill), and the per-order form of
// the brokers that report fills only inside their orders (fills_from_orders).
// Plain values and pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quorvane/order_request.h"
#include "quorvane/types.h"

namespace quorvane {

struct Fill {
    // Unique per broker session: the execution id, or "order:{order id}" for
    // a per-order record. A later record with the same id replaces the earlier.
    std::string id;
    std::string account;
    std::string symbol;
    OrderSide side = OrderSide::Buy;
    double quantity = 0;  // shares, positive
    double price = 0;
    std::int64_t time_ms = 0;  // when it filled; a per-order record: the order's last fill
    OptText order_id;
    // What the broker charged for it (positive: a cost); none when the broker
    // gives no commissions or has not reported this one yet.
    OptF64 commission;
    // The broker's own realized P&L of this fill, where it reports one (TWS
    // in its commission report); none otherwise.
    OptF64 broker_realized_pl;
    // One record for every fill of an order so far: its filled quantity at
    // its average price, timed at its last fill.
    bool whole_order = false;
    // The broker's time of it could not be read (TWS naming a zone this
    // program does not know): time_ms is when it was asked for or arrived,
    // and the day's figures leave it out.
    bool time_unknown = false;

    friend bool operator==(const Fill&, const Fill&) = default;
};

// The per-order fills of `orders`: every order with a filled quantity above
// zero, an average price, a symbol and a side gives one whole-order Fill
// (id "order:{order id, else chain id}"), timed at the order's last fill
// time, else its modification time, else its transaction or issue time,
// else its creation time. An order with none of these, or without an id, is
// left out. In the orders' order.
std::vector<Fill> fills_from_orders(const std::vector<Order>& orders);

}  // namespace quorvane
