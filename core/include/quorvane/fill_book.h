// The fills one session has seen, kept by id (FillBook): what the agent and
// the screen hold of the day between their requests to the broker. Not
// thread-safe: one owner thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "quorvane/broker.h"
#include "quorvane/fill.h"

namespace quorvane {

class FillBook {
public:
    // Adds each fill, or replaces the one with its id. A replacement keeps
    // the commission and broker realized P&L the earlier record had where the
    // new one has none (a TWS execution comes before its commission report);
    // a whole-order record never shrinks (a late push of an older state).
    void add(std::vector<Fill> fills);
    // The fills a stream event tells of: those of a Fills event and, where
    // the broker reports fills inside its orders (`from_orders`), the
    // per-order fills of an Orders event.
    void note(const BrokerEvent& event, bool from_orders);
    // The fills timed within [from_ms, to_ms], oldest first (ties in id order).
    std::vector<Fill> between(std::int64_t from_ms, std::int64_t to_ms) const;
    std::size_t size() const { return by_id_.size(); }
    void clear() { by_id_.clear(); }

private:
    std::map<std::string, Fill> by_id_;
};

}  // namespace quorvane
