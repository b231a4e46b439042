#include <algorithm>
#include <cmath>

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

// Null when the message is of another type or nothing was received; the status is tested first
// because the value is read only for Ok. The pointer refers into r, so it must not outlive the
// received message.
template <typename T>
const T* as(const Received<tws::Incoming>& r) {
    return r.status == RecvStatus::Ok ? std::get_if<T>(&*r.value) : nullptr;
}

// Anything but Ok counts, so with recv_timeout a wait that ran out is an end as well.
bool ended(const Received<tws::Incoming>& r) { return r.status != RecvStatus::Ok; }

}  // namespace

std::optional<AccountMetrics> fetch_account_summary(tws::TwsClient& client, const std::string& account) {
    auto sub = client.account_summary("All", kSummaryTags);
    if (!sub) return std::nullopt;
    // The request covers the group "All", so rows of other accounts arrive too and are skipped
    // below. Text values such as an account type do not parse as numbers and are left out. Values
    // that came before an error or a lost stream are still used.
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
            // Drops flat positions but keeps a row whose quantity could not be read, which
            // position_from_ibkr turns into NaN.
            if (!row->position || *row->position != 0.0) out.push_back(position_from_ibkr(*row));
        }
    }
    (void)client.cancel_positions();
    return out;
}

tws::ClientResult<std::vector<OpenOrderRecord>> read_open_orders(
    tws::TwsClient& client, std::optional<std::chrono::steady_clock::duration> wait) {
    auto sub = client.all_open_orders();
    if (!sub) return std::unexpected(sub.error());
    const auto deadline = wait ? std::chrono::steady_clock::now() + *wait : std::chrono::steady_clock::time_point::max();
    std::map<std::int64_t, tws::OrderStatus> statuses;
    std::vector<OpenOrderRecord> out;
    for (;;) {
        auto r = wait ? sub->recv_timeout(deadline - std::chrono::steady_clock::now()) : sub->recv();
        if (r.status == RecvStatus::Timeout)
            return std::unexpected(tws::ClientError{tws::ClientError::Kind::Timeout,
                                                    fmt::format("TWS did not list its open orders within {} s",
                                                                std::chrono::ceil<std::chrono::seconds>(*wait).count())});
        if (ended(r))
            return std::unexpected(tws::ClientError{tws::ClientError::Kind::ConnectionReset,
                                                    "the connection to TWS ended before its open orders did"});
        if (as<tws::OpenOrderEnd>(r)) return out;
        if (const auto* st = as<tws::OrderStatus>(r)) {
            statuses[st->order_id] = *st;
        } else if (const auto* open = as<tws::OpenOrder>(r)) {
            const auto it = statuses.find(open->order_id);
            out.push_back({*open, it == statuses.end() ? std::nullopt : std::optional(it->second)});
        }
    }
}

static std::vector<Order> orders_of(const std::vector<OpenOrderRecord>& records) {
    std::vector<Order> out;
    for (const auto& r : records) out.push_back(order_from_ibkr(r.open, r.status ? &*r.status : nullptr));
    return out;
}

std::vector<Order> fetch_open_orders(tws::TwsClient& client) {
    auto read = read_open_orders(client, std::nullopt);
    if (!read) {
        to_diagnostics(fmt::format("[ibkr] failed to fetch open orders: {}\n", read.error().text()));
        return {};
    }
    return orders_of(*read);
}

IbkrHandle::IbkrHandle(ShutdownFlag shutdown, Client client, std::string account)
    : shutdown_(std::move(shutdown)), client_(std::move(client)), account_(std::move(account)) {}

// Returns a copy of the shared pointer, so a call already running keeps its client alive while
// disconnect clears the member; the socket then stays open until that copy goes.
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
    // Calls that read account() from now on use the new code; a call that already copied the old
    // one finishes with it.
    account_ = account_id;
    return {};
}

void IbkrHandle::disconnect() {
    to_diagnostics("[ibkr] disconnect: setting shutdown flag\n");
    // Requested before the client is let go, so the stop reason is already set when the
    // subscriptions end.
    shutdown_->request("disconnected");
    Client taken;
    {
        std::lock_guard g(client_mutex_);
        // Moved out under the lock but released after it, so that closing the connection does not
        // block callers of client(). A second disconnect finds nothing here and just reports it.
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
    // A failed request is printed and gives an empty list; the error path here covers a missing
    // client.
    return fetch_positions(**c, account());
}

// A list cut short is a failure, never a shorter list: a caller counting
// working orders must not take the missing ones for none.
Result<std::vector<Order>> IbkrHandle::get_orders() {
    auto c = client();
    if (!c) return fail(c.error());
    auto read = read_open_orders(**c, std::nullopt);
    if (!read)
        return fail(config_error(fmt::format("Failed to list TWS's open orders: {}", read.error().text()), read.error()));
    return orders_of(*read);
}

namespace {

Error invalid(std::string message) { return Error::config(std::move(message)).with_cause(Error::Cause::Invalid); }

// The TWS order fields of a request, checked before anything is sent: each
// type needs its prices (a trailing stop one trail, by amount or percent).
Result<tws::OrderFields> order_fields(const OrderRequest& request, const std::string& account) {
    tws::OrderFields order;
    order.action = to_text(request.side);
    const bool stop = request.type == OrderType::StopMarket || request.type == OrderType::StopLimit;
    const bool limit = request.type == OrderType::Limit || request.type == OrderType::StopLimit;
    if (limit && !request.limit_price)
        return fail(invalid(fmt::format("Limit price required for {} orders", to_text(request.type))));
    if (stop && !request.stop_price)
        return fail(invalid(fmt::format("Stop price required for {} orders", to_text(request.type))));
    switch (request.type) {
    case OrderType::Market: order.order_type = "MKT"; break;
    case OrderType::Limit: order.order_type = "LMT"; break;
    case OrderType::StopMarket: order.order_type = "STP"; break;
    case OrderType::StopLimit: order.order_type = "STP LMT"; break;
    case OrderType::TrailingStop:
        if (request.trail_amount.has_value() == request.trail_percent.has_value())
            return fail(invalid("A trailing stop needs its trail: an amount or a percent, one of the two"));
        order.order_type = "TRAIL";
        order.aux_price = request.trail_amount;
        order.trailing_percent = request.trail_percent;
        break;
    }
    if (limit) order.lmt_price = request.limit_price;
    if (stop) order.aux_price = request.stop_price;
    order.total_quantity = request.quantity;
    order.tif = to_text(request.time_in_force);  // TWS takes DAY, GTC and IOC as written
    order.account = account;
    return order;
}

bool same_price(const std::optional<double>& a, const std::optional<double>& b) {
    if (!a || !b) return a.has_value() == b.has_value();
    return std::abs(*a - *b) <= 1e-9 * std::max(1.0, std::abs(*b));
}

// Whether TWS's record of an order shows the values a modification sent.
bool shows(const tws::OrderFields& reported, const tws::OrderFields& sent) {
    return same_price(reported.total_quantity, sent.total_quantity) && same_price(reported.lmt_price, sent.lmt_price) &&
           same_price(reported.aux_price, sent.aux_price) && same_price(reported.trailing_percent, sent.trailing_percent);
}

// TWS writes an unset price in an open order as 0 or its "not set" value;
// the fields a request leaves unset compare as absent.
tws::OrderFields comparable(tws::OrderFields f) {
    auto unset = [](std::optional<double>& v) {
        if (v && *v == 0) v.reset();
    };
    unset(f.lmt_price);
    unset(f.aux_price);
    unset(f.trailing_percent);
    return f;
}

// How long a modification waits for TWS to report the new values.
constexpr auto kModifyWait = 10s;

}  // namespace

Result<OrderAck> IbkrHandle::place_order(const OrderRequest& request) {
    auto order = order_fields(request, account());
    if (!order) return fail(order.error());

    auto c = client();
    if (!c) return fail(c.error());
    const tws::Contract contract = tws::stock_contract(request.symbol);
    std::lock_guard placing(placing_mutex_);
    const std::int64_t id = (*c)->next_order_id();
    // Kept before sending: TWS's first answer may arrive before place_order returns.
    remember_placed(tws::OpenOrder{id, contract, *order, "PendingSubmit", ""}, (*c)->client_id());
    if (auto sent = (*c)->place_order(id, contract, *order); !sent) {
        (void)take_placed(id);
        return fail(config_error(fmt::format("Failed to place order: {}", sent.error().text()), sent.error()));
    }
    return OrderAck{OrderAck::OrderId{id}};
}

Result<OrderAck> IbkrHandle::modify_order(const std::string& order_id, const OrderRequest& request) {
    const auto id = parse_order_id(order_id);
    if (!id) return fail(invalid(fmt::format("Invalid order ID: {}", order_id)));
    auto order = order_fields(request, account());
    if (!order) return fail(order.error());
    auto c = client();
    if (!c) return fail(c.error());
    // TWS's own record of the order: it must still be open, and a linked
    // order keeps its links (its parent, its one-cancels-the-other group).
    // An order id belongs to the client id that placed it, and TWS lists
    // every client's orders: the same id sent on this connection would be a
    // new order, so another connection's order is refused here.
    const std::int64_t own_client = (*c)->client_id();
    auto listed = read_open_orders(**c, kModifyWait);
    if (!listed)
        return fail(config_error(fmt::format("Failed to read TWS's open orders: {}; nothing was sent",
                                             listed.error().text()),
                                 listed.error()));
    std::optional<tws::OpenOrder> current;
    std::optional<std::int64_t> other_client;
    for (const auto& [open, status] : *listed) {
        if (open.order_id != *id) continue;
        if (open.order.client_id == own_client) current = open;
        else other_client = open.order.client_id;
    }
    if (!current && other_client)
        return fail(Error::config(fmt::format("Order {} was placed by client id {}; only that connection can change "
                                              "it; nothing was sent",
                                              *id, *other_client))
                        .with_cause(Error::Cause::Invalid));
    if (!current)
        return fail(Error::config(fmt::format("Order {} is not among TWS's open orders; nothing was sent", *id))
                        .with_cause(Error::Cause::Invalid));
    if (current->contract.symbol != request.symbol || current->order.action != order->action)
        return fail(invalid(fmt::format("Order {} is a {} of {}: a modification keeps its symbol and side", *id,
                                        current->order.action, current->contract.symbol)));
    // The records show some times in force as DAY (FOK, OPG, ...): sent again
    // as asked, such an order would change what it is.
    if (!current->order.tif.empty() && current->order.tif != order->tif)
        return fail(invalid(fmt::format("Order {} is {} at TWS; changed here it would become {}: cancel it and place "
                                        "a new one; nothing was sent",
                                        *id, current->order.tif, order->tif)));
    order->oca_group = current->order.oca_group;
    order->oca_type = current->order.oca_type;
    order->parent_id = current->order.parent_id;
    const tws::Contract contract = tws::stock_contract(request.symbol);
    auto watch = (*c)->place_order_watched(*id, contract, *order);
    if (!watch)
        return fail(config_error(fmt::format("Failed to modify order: {}", watch.error().text()), watch.error()));
    const auto deadline = std::chrono::steady_clock::now() + kModifyWait;
    for (;;) {
        auto r = watch->recv_timeout(deadline - std::chrono::steady_clock::now());
        if (r.status == RecvStatus::Timeout)
            return fail(Error::config(fmt::format("Order {} modification sent, but TWS did not report the new values "
                                                  "within {} s",
                                                  *id, kModifyWait.count()))
                            .with_cause(Error::Cause::Timeout));
        if (ended(r))
            return fail(Error::config(fmt::format("Order {} modification sent, but the connection to TWS ended", *id))
                            .with_cause(Error::Cause::Disconnected));
        if (const auto* open = as<tws::OpenOrder>(r)) {
            if (shows(comparable(open->order), *order)) return OrderAck{OrderAck::OrderId{*id}};
        } else if (const auto* e = as<tws::ServerError>(r)) {
            if (e->code == 399 || e->code == 202 || (e->code >= 2100 && e->code < 2200)) continue;  // warnings
            return fail(Error::config(fmt::format("Modify rejected: TWS error {}: {}", e->code, e->message))
                            .with_cause(Error::Cause::Rejected));
        }
    }
}

Result<BracketAck> IbkrHandle::place_bracket(const BracketRequest& request) {
    const std::string acct = account();
    auto entry = order_fields(request.entry, acct);
    if (!entry) return fail(entry.error());
    auto stop_loss = order_fields(request.stop_loss, acct);
    if (!stop_loss) return fail(stop_loss.error());
    auto take_profit = order_fields(request.take_profit, acct);
    if (!take_profit) return fail(take_profit.error());
    auto c = client();
    if (!c) return fail(c.error());
    std::lock_guard placing(placing_mutex_);
    BracketAck ack{(*c)->next_order_id(), (*c)->next_order_id(), (*c)->next_order_id()};
    // The parent and the first child are held (transmit false) until the
    // last child transmits the group, so nothing works before all three are
    // in; the children wait on the parent and reduce each other as they fill.
    entry->transmit = false;
    for (auto* child : {&*stop_loss, &*take_profit}) {
        child->parent_id = ack.entry;
        child->oca_group = fmt::format("qv-bracket-{}", ack.entry);
        child->oca_type = 2;
    }
    stop_loss->transmit = false;
    take_profit->transmit = true;
    const tws::Contract contract = tws::stock_contract(request.entry.symbol);
    const std::pair<std::int64_t, const tws::OrderFields*> orders[] = {
        {ack.entry, &*entry}, {ack.stop_loss, &*stop_loss}, {ack.take_profit, &*take_profit}};
    for (const auto& [id, fields] : orders)
        remember_placed(tws::OpenOrder{id, contract, *fields, "PendingSubmit", ""}, (*c)->client_id());
    for (std::size_t i = 0; i < std::size(orders); ++i) {
        if (auto sent = (*c)->place_order(orders[i].first, contract, *orders[i].second); !sent) {
            for (const auto& [id, fields] : orders) (void)take_placed(id);
            // Untransmitted orders do not work; once the last one went out
            // the group may, so its outcome is then unknown.
            const Error::Cause cause = i == 0 ? cause_of(sent.error()) : Error::Cause::Disconnected;
            return fail(Error::config(fmt::format("Failed to place the bracket: {}", sent.error().text()))
                            .with_cause(cause));
        }
    }
    return ack;
}

void IbkrHandle::remember_placed(tws::OpenOrder order, std::int64_t client_id) {
    order.order.client_id = client_id;  // as TWS's own record of it will say
    std::lock_guard g(placed_mutex_);
    const auto id = order.order_id;
    placed_.insert_or_assign(id, std::move(order));
}

std::optional<tws::OpenOrder> IbkrHandle::take_placed(std::int64_t order_id) {
    std::lock_guard g(placed_mutex_);
    auto it = placed_.find(order_id);
    if (it == placed_.end()) return std::nullopt;
    tws::OpenOrder order = std::move(it->second);
    // Erased on taking, so an order is handed out once; a second call with the same id gets
    // nullopt.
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
    // Error 200 and an empty answer end in the same "No contract found" error. If several
    // contracts match, the first one is used.
    if (!details || details->empty())
        return fail(Error::config(fmt::format("No contract found for {}", symbol)).with_cause(Error::Cause::Rejected));
    return instrument_from_details(details->front());
}

}  // namespace quorvane::ibkr

namespace quorvane {

// Stops, trailing stops, modifications in place and linked brackets; a
// cancel returns once TWS reported it.
Capabilities ibkr_capabilities() {
    Capabilities c;
    c.stop_orders = true;
    c.trailing_stops = true;
    c.native_modify = true;
    c.native_brackets = true;
    c.cancel_confirmed_on_return = true;
    c.orders_owned_by_connection = true;
    c.commissions = true;
    c.display_name = "IBKR";
    return c;
}

}  // namespace quorvane
