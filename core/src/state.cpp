/*
 * Folds broker events into one in-memory picture of accounts, orders, positions, instruments and
 * quotes. apply hands each event to the on overload for its type, which replaces, merges or
 * annotates what is stored. While no current account is known, orders and positions that name an
 * account wait in per-account buffers, and the Accounts event that makes that account current
 * releases them. Metrics are also cached per account, so a switch can show the last known values
 * at once. Nothing here takes a lock, so calls must not overlap.
 */
#include "quorvane/state.h"

#include <algorithm>

#include <fmt/format.h>

#include "quorvane/debug.h"
#include "quorvane/format.h"

namespace quorvane {
namespace {

// The level test spares only the output; callers have already formatted the text by then.
void state_line(const std::string& text) {
    if (diagnostic_enabled(Level::Debug)) to_diagnostics(Level::Debug, text + "\n");
}

}  // namespace

// The event is moved all the way into the handler, which may therefore take its lists without
// copying them. A new BrokerEvent alternative needs an on that accepts it, or this does not
// compile.
void AppState::apply(BrokerEvent event) {
    std::visit([this](auto&& e) { on(std::move(e)); }, std::move(event));
}

std::optional<std::string> AppState::current_account_id() const {
    if (!current_account) return std::nullopt;
    return current_account->id;
}

// With no current account every id matches, even an empty one; once there is one, an empty id no
// longer does.
bool AppState::is_current_account(const std::string& account_id) const {
    if (!current_account) return true;
    return !account_id.empty() && account_id == current_account->id;
}

bool AppState::has_user_route() const {
    if (!current_account) return false;
    // For account A1 the key is "DEFAULT_ORDER_ROUTE_A1 STOCK". Only its presence counts; the
    // value is not read.
    return user_settings.contains("DEFAULT_ORDER_ROUTE_" + current_account->id + " STOCK");
}

void AppState::fill_missing_symbols(std::vector<Position>& list) const {
    for (auto& p : list) {
        // A symbol that is already there is kept, and a position without an instrument id, or with
        // one not in the list, is left as it is.
        if (p.symbol || !p.position_key || !p.position_key->instrument_id) continue;
        const auto& wanted = *p.position_key->instrument_id;
        const auto it = std::find_if(instruments.begin(), instruments.end(),
                                     [&](const Instrument& i) { return i.id == wanted; });
        if (it != instruments.end()) p.symbol = it->symbol;
    }
}

void AppState::on(ev::Accounts e) {
    // Taken before current_account is replaced below, or the comparison would find no change.
    const auto old_id = current_account_id();
    const std::optional<std::string> new_id = e.current ? std::optional(e.current->id) : std::nullopt;
    state_line(fmt::format("[state] ACCOUNTS: old_current={} new_current={} available={}", fmtx::debug(old_id),
                           fmtx::debug(new_id), e.accounts.size()));
    // A repeated list with the same current account keeps metrics, positions and orders. Going
    // from no account to one counts as a change, so what was stored before is dropped here.
    if (old_id != new_id) {
        metrics.reset();
        if (new_id) {
            if (auto it = metrics_cache.find(*new_id); it != metrics_cache.end()) metrics = it->second;
        }
        positions.clear();
        orders.clear();
        state_line(fmt::format("[state] Account changed \u2014 metrics_cached={}", metrics.has_value()));
    }
    current_account = std::move(e.current);
    accounts = std::move(e.accounts);
    if (!current_account) return;
    const std::string id = current_account->id;
    // extract removes the buffer, so it is applied once; buffers of other accounts stay. This must
    // come after the clearing above, which would otherwise wipe the released list.
    if (auto node = pending_positions.extract(id)) {
        auto list = std::move(node.mapped());
        // Buffered positions were stored as they came, so their symbols are looked up only now.
        fill_missing_symbols(list);
        state_line(fmt::format("[state] Applying {} buffered positions for account {}", list.size(), id));
        positions = std::move(list);
    }
    if (auto node = pending_orders.extract(id)) {
        state_line(fmt::format("[state] Applying {} buffered orders for account {}", node.mapped().size(), id));
        orders = std::move(node.mapped());
    }
}

void AppState::on(ev::AccountSwitched e) {
    const auto previous = current_account_id();
    state_line(fmt::format("[state] ACCOUNT_SWITCHED: old={} new={}", fmtx::debug(previous), e.account_id));
    const auto it = std::find_if(accounts.begin(), accounts.end(),
                                 [&](const Account& a) { return a.id == e.account_id; });
    // An id that is not in the list changes nothing: the old account stays current with its data.
    if (it == accounts.end()) {
        state_line(fmt::format("[state] ACCOUNT_SWITCHED: account {} not found in accounts list", e.account_id));
        return;
    }
    const bool same = previous == e.account_id;
    current_account = *it;
    // The old account's figures must not show under the new one, so metrics stay empty when the
    // cache has none.
    metrics.reset();
    if (auto c = metrics_cache.find(e.account_id); c != metrics_cache.end()) metrics = c->second;
    if (!same) {
        positions.clear();
        orders.clear();
    }
    state_line(fmt::format("[state] Switched to account {}, same={}, metrics_cached={}", e.account_id, same,
                           metrics.has_value()));
}

void AppState::on(ev::AccountMetrics e) {
    const bool matches = is_current_account(e.account_id);
    state_line(fmt::format("[state] ACCOUNT_METRICS accountId={} current={} matches={}", fmtx::quote(e.account_id),
                           fmtx::debug(current_account_id()), matches));
    // Metrics of every named account are kept, not just the current one's, for a later switch.
    // This is a copy because the event's metrics may be moved away below.
    if (!e.account_id.empty()) metrics_cache[e.account_id] = e.metrics;
    if (matches) {
        state_line(fmt::format("[state] Metrics values: equity={} bp={} openPl={} dayRpl={}",
                               fmtx::debug(e.metrics.equity), fmtx::debug(e.metrics.stock_buying_power),
                               fmtx::debug(e.metrics.open_pl), fmtx::debug(e.metrics.day_closed_pl)));
        metrics = std::move(e.metrics);
    }
}

bool order_is_over(const Order& order) {
    // Either sign is enough: a final_status of false does not overrule a status text that counts
    // as final.
    return order.final_status.value_or(false) || (order.status && is_final(order_status(*order.status)));
}

namespace {

// Whether two records are of one order: the same permanent id where both
// have one, else the same order id placed by the same client (where both
// say which).
bool same_order(const Order& a, const Order& b) {
    // Where both have a permanent id it decides alone, so equal order ids do not join two orders
    // whose permanent ids differ.
    if (a.perm_id && b.perm_id) return *a.perm_id == *b.perm_id;
    if (a.order_id != b.order_id) return false;
    return !a.api_client_id || !b.api_client_id || *a.api_client_id == *b.api_client_id;
}

// Changed orders into a list kept by order: a known order is replaced in
// place, or removed once it is over; an unknown one is appended while it
// works (one already over adds nothing). An order without an id cannot be
// matched and is appended while it works.
void merge_orders(std::vector<Order>& list, std::vector<Order> changed) {
    // With orders 1, 2, 3 listed, a change that says 2 is over and 4 is working leaves 1, 3, 4.
    for (auto& o : changed) {
        const bool over = order_is_over(o);
        auto it = o.order_id ? std::find_if(list.begin(), list.end(),
                                            [&](const Order& known) { return known.order_id && same_order(known, o); })
                             : list.end();
        if (it == list.end()) {
            if (!over) list.push_back(std::move(o));
        } else if (over) {
            list.erase(it);
        } else {
            *it = std::move(o);
        }
    }
}

}  // namespace

void AppState::on(ev::Orders e) {
    // Past orders must not enter the list of current ones, so they are dropped here.
    if (e.scope == ev::Orders::Scope::History) return;
    // Orders that arrive before the account is known are set aside under their id. Later changes
    // merge into that same buffer, so it is up to date when released.
    const bool buffered = !current_account && !e.account_id.empty();
    if (!buffered && !is_current_account(e.account_id)) return;
    auto& list = buffered ? pending_orders[e.account_id] : orders;
    // A complete list replaces the old one as it is, including orders that are over; only the
    // merge leaves those out.
    if (e.scope == ev::Orders::Scope::Complete) list = std::move(e.orders);
    else merge_orders(list, std::move(e.orders));
}

void AppState::on(ev::Positions e) {
    // A second early list for the same account replaces the first. Once an account is current,
    // positions of any other are ignored.
    if (!current_account && !e.account_id.empty()) {
        pending_positions[e.account_id] = std::move(e.positions);
    } else if (is_current_account(e.account_id)) {
        fill_missing_symbols(e.positions);
        positions = std::move(e.positions);
    }
}

void AppState::on(ev::Instruments e) {
    for (auto& inst : e.instruments) {
        state_line(fmt::format("[state] INSTRUMENT sym={} additionalFields={}", fmtx::debug(inst.symbol),
                               fmtx::debug(inst.additional_fields)));
        // Records are matched by symbol here, while fill_missing_symbols searches by id.
        const auto it = std::find_if(instruments.begin(), instruments.end(),
                                     [&](const Instrument& i) { return i.symbol == inst.symbol; });
        if (it != instruments.end()) *it = std::move(inst);
        else instruments.push_back(std::move(inst));
    }
}

void AppState::on(ev::PriceUpdate e) {
    const auto& q = e.quote;
    state_line(fmt::format("[state] PRICE_UPDATE symbol={} bid={} ask={} last={}", q.symbol, fmtx::debug(q.bid),
                           fmtx::debug(q.ask), fmtx::debug(q.last)));
    // The first update for a symbol creates its entry. After that only the values present are
    // copied, so an update with just a last price leaves bid and ask standing.
    auto [it, inserted] = quotes.try_emplace(q.symbol, PriceQuote{.symbol = q.symbol});
    auto& stored = it->second;
    if (q.bid) stored.bid = q.bid;
    if (q.ask) stored.ask = q.ask;
    if (q.last) stored.last = q.last;
    if (q.timestamp) stored.timestamp = q.timestamp;
    if (q.volume) stored.volume = q.volume;
    if (q.prev_close) stored.prev_close = q.prev_close;
    if (q.bid_size) stored.bid_size = q.bid_size;
    if (q.ask_size) stored.ask_size = q.ask_size;
}

void AppState::on(ev::ShortLocateDestinations e) {
    state_line(fmt::format("[state] SHORT_LOCATE_DESTINATIONS: {}", fmtx::debug(e.destinations)));
    short_locate_destinations = std::move(e.destinations);
}

void AppState::on(ev::ShortLocateUpdate e) {
    auto& r = e.request;
    state_line(fmt::format("[state] SHORT_LOCATE_UPDATE: id={} symbol={} status={}", r.id, r.symbol,
                           debug_text(r.status)));
    const auto it = std::find_if(short_locates.begin(), short_locates.end(),
                                 [&](const ShortLocateRequest& s) { return s.id == r.id; });
    if (it != short_locates.end()) *it = std::move(r);
    else short_locates.push_back(std::move(r));
}

void AppState::on(ev::OrderRejection e) {
    state_line(fmt::format("[state] ORDER_REJECTION: code={} symbol={} reason={}", e.order_code, e.symbol, e.reason));
    for (auto& o : orders) {
        // The code may hold either kind of order id, so both are compared; an empty code matches
        // nothing.
        const bool by_code = !e.order_code.empty() && (o.order_code == e.order_code || o.order_id == e.order_code);
        // Matching by symbol alone would mark working orders too, so the order must already read
        // REJECTED. The loop goes on after a match, and several orders can get the reason.
        const bool by_symbol = !e.symbol.empty() && o.instrument == e.symbol && o.status == "REJECTED";
        if (by_code || by_symbol) o.reject_reason = e.reason;
    }
}

void AppState::on(ev::DefaultRoutes e) {
    state_line(fmt::format("[state] DEFAULT_ROUTES: {}", fmtx::debug(e.routes)));
    default_routes = std::move(e.routes);
}

void AppState::on(ev::UserSettings e) {
    state_line(fmt::format("[state] USER_SETTINGS: {} keys", e.settings.size()));
    // The whole set is replaced, so a key missing from the new settings is gone, and
    // has_user_route answers from the new set.
    user_settings = std::move(e.settings);
}

}  // namespace quorvane
