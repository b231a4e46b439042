#include <fmt/format.h>

#include "ibkr/adapter.h"
#include "ibkr/convert.h"
#include "quorvane/debug.h"
#include "tws/codec.h"

namespace quorvane::ibkr {

namespace {

using namespace std::chrono_literals;

// How long a cancel waits for TWS to confirm it.
constexpr auto kCancelWait = 10s;

template <typename T>
const T* as(const Received<tws::Incoming>& r) {
    return r.status == RecvStatus::Ok ? std::get_if<T>(&*r.value) : nullptr;
}

bool ended(const Received<tws::Incoming>& r) { return r.status != RecvStatus::Ok; }

}  // namespace

std::optional<AccountMetrics> fetch_account_summary(tws::TwsClient& client, const std::string& account) {
    auto sub = client.account_summary("All", kSummaryTags);
    if (!sub) return std::nullopt;
    std::map<std::string, double> values;
    for (;;) {
        auto r = sub->recv();
        if (ended(r) || as<tws::AccountSummaryEnd>(r) || as<tws::ServerError>(r)) break;
        if (const auto* row = as<tws::AccountSummaryRow>(r); row && row->account == account) {
            if (auto v = tws::parse_java_double(row->value)) values[row->tag] = *v;
        }
    }
    (void)client.cancel_account_summary(sub->id());
    if (values.empty()) return std::nullopt;
    return metrics_from_summary(values);
}

std::vector<Position> fetch_positions(tws::TwsClient& client, const std::string& account) {
    auto sub = client.positions();
    if (!sub) {
        to_diagnostics(fmt::format("[ibkr] failed to fetch positions: {}\n", sub.error().text()));
        return {};
    }
    std::vector<Position> out;
    for (;;) {
        auto r = sub->recv();
        if (ended(r) || as<tws::PositionEnd>(r)) break;
        if (const auto* row = as<tws::PositionRow>(r); row && row->account == account) {
            if (!row->position || *row->position != 0.0) out.push_back(position_from_ibkr(*row));
        }
    }
    (void)client.cancel_positions();
    return out;
}

std::vector<Order> fetch_open_orders(tws::TwsClient& client) {
    auto sub = client.all_open_orders();
    if (!sub) {
        to_diagnostics(fmt::format("[ibkr] failed to fetch open orders: {}\n", sub.error().text()));
        return {};
    }
    std::map<std::int64_t, tws::OrderStatus> statuses;
    std::vector<Order> out;
    for (;;) {
        auto r = sub->recv();
        if (ended(r) || as<tws::OpenOrderEnd>(r)) break;
        if (const auto* st = as<tws::OrderStatus>(r)) {
            statuses[st->order_id] = *st;
        } else if (const auto* open = as<tws::OpenOrder>(r)) {
            auto it = statuses.find(open->order_id);
            out.push_back(order_from_ibkr(*open, it == statuses.end() ? nullptr : &it->second));
        }
    }
    return out;
}

IbkrHandle::IbkrHandle(ShutdownFlag shutdown, Client client, std::string account)
    : shutdown_(std::move(shutdown)), client_(std::move(client)), account_(std::move(account)) {}

Result<Client> IbkrHandle::client() const {
    std::lock_guard g(client_mutex_);
    if (!client_) return fail(Error::config("IBKR client disconnected").with_cause(Error::Cause::Disconnected));
    return client_;
}

std::string IbkrHandle::account() const {
    std::shared_lock g(account_mutex_);
    return account_;
}

Result<void> IbkrHandle::switch_account(const std::string& account_id) {
    std::unique_lock g(account_mutex_);
    account_ = account_id;
    return {};
}

void IbkrHandle::disconnect() {
    to_diagnostics("[ibkr] disconnect: setting shutdown flag\n");
    shutdown_->request("disconnected");
    Client taken;
    {
        std::lock_guard g(client_mutex_);
        taken = std::move(client_);
        client_.reset();
    }
    if (taken) {
        taken.reset();  // the last reference closes the socket and ends every subscription
        to_diagnostics("[ibkr] disconnect: client dropped, subscriptions will unblock\n");
    } else {
        to_diagnostics("[ibkr] disconnect: client already gone\n");
    }
}

Result<std::vector<Position>> IbkrHandle::get_positions() {
    auto c = client();
    if (!c) return fail(c.error());
    return fetch_positions(**c, account());
}

Result<std::vector<Order>> IbkrHandle::get_orders() {
    auto c = client();
    if (!c) return fail(c.error());
    return fetch_open_orders(**c);
}

Result<OrderAck> IbkrHandle::place_order(const OrderRequest& request) {
    tws::OrderFields order;
    order.action = to_text(request.side);
    switch (request.type) {
    case OrderType::Market: order.order_type = "MKT"; break;
    case OrderType::Limit:
        if (!request.limit_price)
            return fail(Error::config("Limit price required for LIMIT orders").with_cause(Error::Cause::Invalid));
        order.order_type = "LMT";
        order.lmt_price = request.limit_price;
        break;
    case OrderType::StopMarket:
    case OrderType::StopLimit:
        return fail(Error::config(fmt::format("Unsupported order type: {}", to_text(request.type)))
                        .with_cause(Error::Cause::Unsupported));
    }
    order.total_quantity = request.quantity;
    order.tif = to_text(request.time_in_force);  // TWS takes DAY, GTC and IOC as written
    order.account = account();

    auto c = client();
    if (!c) return fail(c.error());
    const std::int64_t id = (*c)->next_order_id();
    const tws::Contract contract = tws::stock_contract(request.symbol);
    // Kept before sending: TWS's first answer may arrive before place_order returns.
    remember_placed(tws::OpenOrder{id, contract, order, "PendingSubmit", ""});
    if (auto sent = (*c)->place_order(id, contract, order); !sent) {
        (void)take_placed(id);
        return fail(config_error(fmt::format("Failed to place order: {}", sent.error().text()), sent.error()));
    }
    return OrderAck{OrderAck::OrderId{id}};
}

void IbkrHandle::remember_placed(tws::OpenOrder order) {
    std::lock_guard g(placed_mutex_);
    const auto id = order.order_id;
    placed_.insert_or_assign(id, std::move(order));
}

std::optional<tws::OpenOrder> IbkrHandle::take_placed(std::int64_t order_id) {
    std::lock_guard g(placed_mutex_);
    auto it = placed_.find(order_id);
    if (it == placed_.end()) return std::nullopt;
    tws::OpenOrder order = std::move(it->second);
    placed_.erase(it);
    return order;
}

Result<std::string> IbkrHandle::cancel_order(const std::string&, const std::string& order_id) {
    const auto id = parse_order_id(order_id);
    if (!id) return fail(Error::config(fmt::format("Invalid order ID: {}", order_id)).with_cause(Error::Cause::Invalid));
    auto c = client();
    if (!c) return fail(c.error());
    auto sub = (*c)->cancel_order(*id);
    if (!sub) return fail(config_error(fmt::format("Failed to cancel order: {}", sub.error().text()), sub.error()));
    // Done only on TWS's word (a Cancelled status or its 202 notice): the
    // capabilities promise that a cancel returns once TWS confirmed it. No
    // word within the wait, or the connection gone first, leaves the cancel's
    // outcome unknown.
    for (;;) {
        auto r = sub->recv_timeout(kCancelWait);
        if (r.status == RecvStatus::Timeout)
            return fail(Error::config(fmt::format("Cancel outcome unknown: TWS did not confirm the cancel of order {} "
                                                  "within {} s",
                                                  *id, kCancelWait.count()))
                            .with_cause(Error::Cause::Timeout));
        if (ended(r))
            return fail(Error::config(fmt::format("Cancel outcome unknown: the connection to TWS ended before it "
                                                  "confirmed the cancel of order {}",
                                                  *id))
                            .with_cause(Error::Cause::Disconnected));
        if (const auto* st = as<tws::OrderStatus>(r)) {
            if (st->status == "Cancelled" || st->status == "ApiCancelled") break;
        } else if (const auto* e = as<tws::ServerError>(r)) {
            if (e->code == 202) break;  // TWS's own "order cancelled" confirmation
            if (e->code == 399 || (e->code >= 2100 && e->code < 2200)) continue;  // warnings
            // An error for this order before any cancelled status: the cancel failed.
            return fail(Error::config(fmt::format("Failed to cancel order: TWS error {}: {}", e->code, e->message))
                            .with_cause(Error::Cause::Rejected));
        }
    }
    return fmt::format("Order {} cancelled", *id);
}

Result<std::string> IbkrHandle::close_position(const std::string&, const std::string& symbol) {
    return fail(Error::config(fmt::format("Use close_symbol_position for {} instead", symbol))
                    .with_cause(Error::Cause::Unsupported));
}

Result<std::vector<SymbolSuggest>> IbkrHandle::search_symbol(const std::string& query) {
    auto c = client();
    if (!c) return fail(c.error());
    auto found = (*c)->matching_symbols(query);
    if (!found) return fail(config_error(fmt::format("Symbol search failed: {}", found.error().text()), found.error()));
    std::vector<SymbolSuggest> out;
    for (const auto& d : *found) out.push_back(suggest_from_description(d));
    return out;
}

Result<Instrument> IbkrHandle::get_instrument_info(const std::string& symbol) {
    auto c = client();
    if (!c) return fail(c.error());
    auto details = (*c)->contract_details(tws::stock_contract(symbol));
    // TWS answers an unknown symbol with error 200 ("no security definition"): no record.
    if (!details && !(details.error().kind == tws::ClientError::Kind::Server && details.error().code == 200))
        return fail(config_error(fmt::format("Contract details failed: {}", details.error().text()), details.error()));
    if (!details || details->empty())
        return fail(Error::config(fmt::format("No contract found for {}", symbol)).with_cause(Error::Cause::Rejected));
    return instrument_from_details(details->front());
}

}  // namespace quorvane::ibkr

namespace quorvane {

// MARKET and LIMIT orders only; a cancel returns once TWS reported it.
Capabilities ibkr_capabilities() {
    Capabilities c;
    c.stop_orders = false;
    c.cancel_confirmed_on_return = true;
    c.display_name = "IBKR";
    return c;
}

}  // namespace quorvane
