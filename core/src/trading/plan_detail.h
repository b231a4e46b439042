// What the desk's own files share beyond trading.h.
#pragma once

#include "quorvane/trading.h"

namespace quorvane::trading::detail {

// plan_order with `working` shares on the order's side counted as filled
// (plan_order counts every working order of the symbol on that side; a close
// or a change counts fewer).
Checked<OrderPlan> plan_with(const OrderIntent& intent, const Market& market, double working);

}  // namespace quorvane::trading::detail
