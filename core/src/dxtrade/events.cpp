/*
 * Turns one decoded push message into the broker-neutral events it stands for, moving its strings
 * and lists where it can. into_broker_events visits the message's variant with a Converter, whose
 * overload for the held type appends zero or more events to one output vector; apply_message then
 * hands these to the state in order. Both take the message by value, so a caller that still needs
 * it must pass a copy.
 */
#include "dxtrade/events.h"

namespace quorvane::dxtrade {

namespace {

std::vector<ev::DepthLevel> depth_levels(std::vector<LadderLevelWire>&& levels) {
    std::vector<ev::DepthLevel> out;
    out.reserve(levels.size());
    for (auto& level : levels) {
        ev::DepthLevel depth{level.price, level.size, {}};
        depth.participants.reserve(level.market_maker_tos.size());
        for (auto& venue : level.market_maker_tos)
            depth.participants.push_back(ev::DepthVenue{std::move(venue.exchange_code), venue.size});
        out.push_back(std::move(depth));
    }
    return out;
}

// Quotes, trades and summaries all end here, so the three become the same event type, one event
// per quote.
void price_updates(std::vector<PriceQuote>&& quotes, std::vector<BrokerEvent>& out) {
    out.reserve(out.size() + quotes.size());
    for (auto& quote : quotes) out.emplace_back(ev::PriceUpdate{std::move(quote)});
}

// Holds a reference to the caller's vector and must not outlive it. std::visit needs an overload
// for each alternative of DxTradeMessage::Value, so a newly added message type does not compile
// until it is handled here.
struct Converter {
    std::vector<BrokerEvent>& out;

    void operator()(msg::Accounts&& m) {
        ev::Accounts accounts;
        accounts.accounts.reserve(m.body.available_accounts.size());
        for (auto& account : m.body.available_accounts) accounts.accounts.push_back(std::move(account).into_normalized());
        if (m.body.current_account) accounts.current = std::move(*m.body.current_account).into_normalized();
        out.emplace_back(std::move(accounts));
    }
    void operator()(msg::AccountSwitched&& m) { out.emplace_back(ev::AccountSwitched{std::move(m.account_id)}); }
    void operator()(msg::AccountMetrics&& m) {
        out.emplace_back(ev::AccountMetrics{std::move(m.metrics), std::move(m.account_id)});
    }
    void operator()(msg::Orders&& m) { out.emplace_back(ev::Orders{std::move(m.account_id), std::move(m.orders)}); }
    void operator()(msg::Positions&& m) {
        out.emplace_back(ev::Positions{std::move(m.account_id), std::move(m.positions)});
    }
    void operator()(msg::Instruments&& m) { out.emplace_back(ev::Instruments{std::move(m.instruments)}); }
    void operator()(msg::Quotes&& m) { price_updates(std::move(m.quotes), out); }
    void operator()(msg::Trades&& m) { price_updates(std::move(m.quotes), out); }
    void operator()(msg::Summaries&& m) { price_updates(std::move(m.quotes), out); }
    void operator()(msg::ShortLocateDestinations&& m) {
        out.emplace_back(ev::ShortLocateDestinations{std::move(m.destinations)});
    }
    void operator()(msg::ShortLocateUpdate&& m) { out.emplace_back(ev::ShortLocateUpdate{std::move(m.request)}); }
    void operator()(msg::ShortLocateOrders&& m) {
        // Gives the same event as a single pushed update, once per request; an empty list gives
        // none.
        for (auto& request : m.requests) out.emplace_back(ev::ShortLocateUpdate{std::move(request)});
    }
    void operator()(msg::DefaultRoutes&& m) { out.emplace_back(ev::DefaultRoutes{std::move(m.routes)}); }
    void operator()(msg::UserSettings&& m) { out.emplace_back(ev::UserSettings{std::move(m.settings)}); }
    void operator()(msg::Ladder&& m) {
        for (auto& book : m.books) {
            // DxTradeHandle::subscribe_depth asks for two models per symbol, ORDER and
            // COMPOSITE_REGIONAL; books of the second are dropped here.
            if (book.order_book_symbol.model_filter != "ORDER") continue;
            out.emplace_back(ev::MarketDepth{std::move(book.order_book_symbol.symbol), depth_levels(std::move(book.bids)),
                                             depth_levels(std::move(book.asks))});
        }
    }
    void operator()(msg::TimeAndSale&& m) {
        for (auto& symbol : m.symbols) {
            for (auto& entry : symbol.list) {
                // The symbol is copied because the other entries of the list need it too: moved
                // into the first event, it would be lost for the second. A missing exchange code
                // becomes an empty text.
                out.emplace_back(ev::TimeAndSale{symbol.symbol, entry.exchange_code.value_or(""), entry.time,
                                                 entry.price, entry.size});
            }
        }
    }
    void operator()(msg::OrderRejectReasons&& m) {
        for (auto& r : m.rejections)
            out.emplace_back(ev::OrderRejection{std::move(r.order_code), std::move(r.symbol), std::move(r.reason)});
    }
    void operator()(msg::Unknown&&) {}
};

}  // namespace

std::vector<BrokerEvent> into_broker_events(DxTradeMessage message) {
    std::vector<BrokerEvent> out;
    // A named `m` is an lvalue even when bound to an rvalue, so it has to be moved again to reach
    // the && overloads.
    std::visit([&](auto&& m) { Converter{out}(std::move(m)); }, std::move(message.value));
    return out;
}

void apply_message(AppState& state, DxTradeMessage message) {
    // The whole event list is built before the first event is applied.
    for (auto& event : into_broker_events(std::move(message))) state.apply(std::move(event));
}

}  // namespace quorvane::dxtrade
