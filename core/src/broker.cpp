#include "quorvane/broker.h"

namespace quorvane {

Result<void> BrokerHandle::subscribe_quotes(const std::vector<std::string>&) { return {}; }
Result<void> BrokerHandle::subscribe_depth(const std::vector<std::string>&, const std::vector<std::string>&) {
    return {};
}
Result<void> BrokerHandle::subscribe_timeandsale(const std::vector<std::string>&, const std::vector<std::string>&) {
    return {};
}
Result<std::vector<Position>> BrokerHandle::get_positions() { return std::vector<Position>{}; }
Result<std::vector<Order>> BrokerHandle::get_orders() { return std::vector<Order>{}; }
Result<void> BrokerHandle::request_order_history(std::int64_t, std::int64_t) { return {}; }
Result<void> BrokerHandle::request_short_locate(const std::string&, std::int64_t, const std::string&) {
    return fail(Error::http("Short locate not supported"));
}
Result<void> BrokerHandle::accept_short_locate(const std::string&) {
    return fail(Error::http("Short locate not supported"));
}
Result<void> BrokerHandle::decline_short_locate(const std::string&) {
    return fail(Error::http("Short locate not supported"));
}
void BrokerHandle::disconnect() {}
std::optional<std::string> BrokerHandle::describe_order(const std::string&, const std::string&, double,
                                                        const std::string&, std::optional<double>,
                                                        std::optional<double>, const std::string&,
                                                        const std::optional<std::string>&,
                                                        const std::optional<std::string>&) const {
    return std::nullopt;
}
std::optional<std::string> BrokerHandle::describe_cancel(const std::string&, const std::string&) const {
    return std::nullopt;
}
std::optional<std::string> BrokerHandle::describe_close(const std::string&, const std::string&) const {
    return std::nullopt;
}

}  // namespace quorvane
