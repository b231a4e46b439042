// The IBKR handle's record of the day: executions with their commissions,
// and the order history TWS keeps (completed orders and executions).
#include <fmt/format.h>

#include "ibkr/adapter.h"
#include "ibkr/convert.h"
#include "ibkr/records.h"

namespace quorvane::ibkr {

Result<std::vector<Fill>> IbkrHandle::fetch_fills(std::int64_t from_ms, std::int64_t to_ms) {
    auto c = client();
    if (!c) return fail(c.error());
    const std::string current = account();
    auto answer = (*c)->executions(tws::ExecutionFilter{.account = current});
    if (!answer)
        return fail(config_error(fmt::format("Executions request failed: {}", answer.error().text()), answer.error()));
    return fills_from_executions(*answer, current, from_ms, to_ms);
}

Result<void> IbkrHandle::request_order_history(std::int64_t, std::int64_t) {
    auto c = client();
    if (!c) return fail(c.error());
    const std::string current = account();
    auto executions = (*c)->executions(tws::ExecutionFilter{.account = current});
    if (!executions)
        return fail(config_error(fmt::format("Executions request failed: {}", executions.error().text()),
                                 executions.error()));
    std::vector<tws::CompletedOrder> completed;
    if ((*c)->server_version() >= tws::server_version::kCompletedOrders) {
        auto answer = (*c)->completed_orders(false);
        if (!answer)
            return fail(config_error(fmt::format("Completed orders request failed: {}", answer.error().text()),
                                     answer.error()));
        completed = std::move(*answer);
    }
    // The range is left to the caller, which reads each order's time. The
    // working orders are this client's, which the order stream reports.
    auto orders = orders_from_history(completed, *executions, current);
    if (!orders.empty()) {
        std::lock_guard g(history_mutex_);
        history_.push_back(std::move(orders));
    }
    return {};
}

std::vector<std::vector<Order>> IbkrHandle::take_history() {
    std::lock_guard g(history_mutex_);
    return std::exchange(history_, {});
}

}  // namespace quorvane::ibkr
