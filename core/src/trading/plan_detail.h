// What the desk's own files share beyond trading.h.
#pragma once

#include "quorvane/trading.h"

namespace quorvane::trading::detail {

// What plan_with counts of the orders already working.
struct Counted {
    // Shares on the order's side the no-flip rule counts as filled
    // (plan_order counts every working order of the symbol on that side; a
    // close or a change counts fewer).
    double working = 0;
    // A change in place whose new rest is not above what the order had left:
    // it adds no shares, so it turns no position further than the order
    // already could: the no-flip rule's count (an exit of a
    // one-cancels-the-other pair counts its sibling among the working) and
    // the borrow check (the short is at the broker already) do not apply.
    bool adds_none = false;
    // Located shares the order being changed holds itself (its remaining, a
    // short's): free for its new values, as they will be once it is replaced.
    std::int64_t freed_located = 0;
};

// plan_order with the working orders counted as `counted` says.
Checked<OrderPlan> plan_with(const OrderIntent& intent, const Market& market, const Counted& counted);

// Whether `o` shows less of an order than `latest`: less filled, or an
// earlier stage (not yet working, working, partly filled, over). TWS tells an
// order's state in two kinds of message and may repeat one a step behind the
// other; such a record is stale.
bool behind(const Order& o, const Order& latest);

}  // namespace quorvane::trading::detail
