#include "tui/order_builder.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include <fmt/format.h>

#include "quorvane/ascii.h"
#include "quorvane/format.h"

namespace quorvane::tui {
namespace {

using trading::Action;

using Built = std::expected<HotkeyOrder, std::string>;

// A key pressed twice is a repeat although the quote, and so the limit, moved
// between the presses: the same symbol, side and quantity is enough.
constexpr auto kRepeatMatch = trading::RepeatMatch::AnyPrice;

std::unexpected<std::string> refuse(std::string why) { return std::unexpected(std::move(why)); }

// The reason a core check gives, as every front end shows it; the screen
// goes on after it ("; nothing sent"), so without its closing period.
std::string reason_of(const trading::Refusal& refusal) {
    std::string text = refusal.message;
    if (text.ends_with('.')) text.pop_back();
    // The screen says so itself.
    constexpr std::string_view kNothing = "; nothing was sent";
    if (text.ends_with(kNothing)) text.resize(text.size() - kNothing.size());
    return text;
}

std::string shares(double value) { return fmtx::display_f64(value); }

// A price with at least `decimals` decimals and as many as the value needs,
// up to six (binary noise such as 187.4300000001 shows as 187.43).
std::string price_text(double value, int decimals) {
    constexpr int kMost = 6;
    const std::string shortest = fmtx::display_f64(std::round(value * 1e6) / 1e6);
    const auto dot = shortest.find('.');
    const int needed = dot == std::string::npos ? 0 : static_cast<int>(shortest.size() - dot - 1);
    return fmtx::fixed(value, std::clamp(needed, decimals, std::max(decimals, kMost)));
}

const char* action_word(Action action) {
    switch (action) {
    case Action::Buy: return "BUY";
    case Action::Sell: return "SELL";
    case Action::Short: return "SHORT";
    }
    return "?";
}

// The side of the quote an order on `side` is priced from (buys: the ask,
// sells: the bid), refused when the stream is down or the quote is missing,
// one-sided or stale.
std::expected<double, std::string> quote_for(const HotkeyContext& context, const std::string& symbol,
                                              OrderSide side) {
    if (!context.stream_up) return refuse("the stream is down");
    const auto& quotes = context.market.state.quotes;
    const auto it = quotes.find(symbol);
    if (it == quotes.end() || !context.quote_received_ms) return refuse(fmt::format("no quote for {}", symbol));
    const std::int64_t age = context.market.now() - *context.quote_received_ms;
    if (age > kStaleQuoteMs) return refuse(fmt::format("quote is {:.1f} s old", static_cast<double>(age) / 1000));
    const OptF64& price = side == OrderSide::Buy ? it->second.ask : it->second.bid;
    if (!price || !std::isfinite(*price) || *price <= 0)
        return refuse(fmt::format("no {} for {}", side == OrderSide::Buy ? "ask" : "bid", symbol));
    return *price;
}

std::expected<std::int64_t, std::string> binding_quantity(const HotkeyRequest& request) {
    const auto& q = request.quantity;
    if (!q) return refuse(fmt::format("{} has no quantity in its binding", action_name(request.action)));
    if (!std::isfinite(*q) || *q < 1 || *q != std::floor(*q) || *q > 1e12)
        return refuse(fmt::format("quantity {} of {} is not a whole number of shares", fmtx::display_f64(*q),
                                  action_name(request.action)));
    return static_cast<std::int64_t>(*q);
}

std::expected<double, std::string> binding_offset(const HotkeyRequest& request, double otherwise) {
    if (!request.price_offset) return otherwise;
    if (!std::isfinite(*request.price_offset))
        return refuse(fmt::format("price_offset of {} is not a number", action_name(request.action)));
    return *request.price_offset;
}

// Plans the order with every check of the trading commands except the repeat
// guard, which here asks for a second press instead of refusing.
std::expected<trading::OrderPlan, std::string> plan(const trading::OrderIntent& intent,
                                                    const trading::Market& market) {
    trading::Market once = market;
    once.recent = nullptr;
    auto planned = trading::plan_order(intent, once);
    if (!planned) return refuse(reason_of(planned.error()));
    return std::move(*planned);
}

// The entry with its stop-loss and take-profit at the binding's distances
// from `at` (the entry's price), each on the tick in the exits' favour (a
// sell exit rounds up, a buy exit down).
Built bracketed(const HotkeyRequest& request, const HotkeyContext& context, HotkeyOrder built, double at) {
    if (!request.stop_loss_offset || !request.take_profit_offset) return built;
    const trading::OrderPlan& entry = *built.order;
    const bool buy = entry.request.side == OrderSide::Buy;
    const OrderSide exit_side = buy ? OrderSide::Sell : OrderSide::Buy;
    const std::optional<double> increment =
        context.market.instrument ? context.market.instrument->price_increment : std::nullopt;
    const double stop = trading::round_to_tick(buy ? at - *request.stop_loss_offset : at + *request.stop_loss_offset,
                                               exit_side, increment);
    const double target = trading::round_to_tick(
        buy ? at + *request.take_profit_offset : at - *request.take_profit_offset, exit_side, increment);
    trading::Market once = context.market;
    once.recent = nullptr;  // a repeat asks for a second press, as for any hotkey
    auto plan = trading::plan_bracket(entry.intent, stop, target, once, context.bracket_holder);
    if (!plan) return refuse(reason_of(plan.error()));
    const int decimals = std::max(2, trading::tick_decimals(trading::tick_size(at, increment)));
    built.summary += fmt::format(" stop {} target {}", price_text(stop, decimals), price_text(target, decimals));
    built.repeat = trading::repeat_age_ms(plan->entry, context.market, kRepeatMatch).has_value();
    built.order.reset();
    built.bracket = std::move(*plan);
    return built;
}

// A limit at the quote plus (buys) or minus (sells) the offset, on the tick
// in the order's favour; `label` opens the ticket line.
Built priced_order(const HotkeyRequest& request, const HotkeyContext& context, trading::OrderIntent intent,
                   double offset, const std::string& label) {
    const OrderSide side = trading::side_of(intent.action);
    const bool buy = side == OrderSide::Buy;
    const auto quote = quote_for(context, intent.symbol, side);
    if (!quote) return std::unexpected(quote.error());
    const std::optional<double> increment =
        context.market.instrument ? context.market.instrument->price_increment : std::nullopt;
    const double raw = buy ? *quote + offset : *quote - offset;
    const double limit = trading::round_to_tick(raw, side, increment);
    const int decimals = std::max(2, trading::tick_decimals(trading::tick_size(raw, increment)));
    const char sign = (offset < 0) == buy ? '-' : '+';
    const std::string origin = fmt::format("{} {} {} {}", buy ? "ask" : "bid", price_text(*quote, decimals), sign,
                                           price_text(std::abs(offset), decimals));
    if (!(limit > 0)) return refuse(fmt::format("the limit would be {} ({})", price_text(limit, decimals), origin));
    intent.limit_price = limit;
    auto planned = plan(intent, context.market);
    if (!planned) return std::unexpected(planned.error());

    HotkeyOrder out;
    out.action = request.action;
    out.symbol = intent.symbol;
    out.repeat = trading::repeat_age_ms(*planned, context.market, kRepeatMatch).has_value();
    out.summary = fmt::format("{}{} {} {} LMT {} ({})", label, action_word(intent.action), intent.quantity,
                              intent.symbol, price_text(limit, decimals), origin);
    out.order = std::move(*planned);
    return out;
}

// limit_buy, limit_sell, market_buy, market_sell: the binding's shares. A
// sell of a long is a sell, of nothing (or of a short) a short when the
// binding allows it; the desk's rules refuse whatever would turn a position
// around.
Built entry(const HotkeyRequest& request, const HotkeyContext& context, const std::string& symbol, OrderSide side,
            bool limit) {
    const auto quantity = binding_quantity(request);
    if (!quantity) return std::unexpected(quantity.error());
    const auto offset = binding_offset(request, 0);
    if (!offset) return std::unexpected(offset.error());
    const double position = trading::position_of(context.market.state, symbol);

    trading::OrderIntent intent;
    intent.symbol = symbol;
    intent.quantity = *quantity;
    intent.command = action_name(request.action);
    if (side == OrderSide::Buy) {
        intent.action = Action::Buy;
    } else if (position > 0) {
        intent.action = Action::Sell;
    } else if (request.allow_short) {
        intent.action = Action::Short;  // opens or adds to a short: the borrow check applies
    } else {
        const std::string what = position < 0 ? fmt::format("would add to the short of {}", shares(-position))
                                               : fmt::format("no long position in {} to sell", symbol);
        return refuse(fmt::format("{}; the key does not short (allow_short = true on its binding lets it)", what));
    }
    if (limit) {
        auto built = priced_order(request, context, intent, *offset, "");
        if (!built) return built;
        const double at = *built->order->intent.limit_price;
        return bracketed(request, context, std::move(*built), at);
    }

    const auto quote = quote_for(context, symbol, side);
    if (!quote) return std::unexpected(quote.error());
    auto planned = plan(intent, context.market);
    if (!planned) return std::unexpected(planned.error());
    HotkeyOrder out;
    out.action = request.action;
    out.symbol = symbol;
    out.repeat = trading::repeat_age_ms(*planned, context.market, kRepeatMatch).has_value();
    out.summary = fmt::format("{} {} {} MKT", action_word(intent.action), intent.quantity, symbol);
    out.order = std::move(*planned);
    return bracketed(request, context, std::move(out), *quote);
}

// Half of what is not already working to close (the desk's close rule), as
// a marketable limit.
Built close_half(const HotkeyRequest& request, const HotkeyContext& context, const std::string& symbol) {
    const auto offset = binding_offset(request, kCloseHalfOffset);
    if (!offset) return std::unexpected(offset.error());
    trading::Market once = context.market;
    once.recent = nullptr;
    auto half = trading::plan_close(symbol, std::nullopt, true, once);
    if (!half) return refuse(reason_of(half.error()));
    trading::OrderIntent intent = half->order.intent;
    intent.command = action_name(request.action);
    return priced_order(request, context, intent, *offset, "CLOSE HALF: ");
}

// Cancels the working exits, then closes the whole position at market (the
// desk's close). Only the stream must be up: nothing is priced from the
// quote, and a close is exempt from the [trading] limits.
Built close_position(const HotkeyRequest& request, const HotkeyContext& context, const std::string& symbol) {
    if (!context.stream_up) return refuse("the stream is down");
    trading::Market once = context.market;
    once.recent = nullptr;
    auto close = trading::plan_close(symbol, std::nullopt, false, once);
    if (!close) return refuse(reason_of(close.error()));

    HotkeyOrder out;
    out.action = request.action;
    out.symbol = symbol;
    out.cancels = close->cancels;
    out.repeat = trading::repeat_age_ms(close->order, context.market, kRepeatMatch).has_value();
    const std::size_t n = out.cancels.size();
    out.summary = fmt::format("CLOSE {}: {}{} {} MKT", symbol,
                              n ? fmt::format("cancel {} exit{}, then ", n, n == 1 ? "" : "s") : "",
                              to_text(close->order.request.side), close->order.intent.quantity);
    out.close = std::move(*close);
    return out;
}

// Every working order of the symbol. Allowed with the stream down: a cancel
// takes no risk, and the broker answers for orders that already ended.
Built cancel_all(const HotkeyRequest& request, const HotkeyContext& context, const std::string& symbol) {
    auto targets = trading::cancel_targets(context.market.state, {}, true, symbol);
    if (!targets) return refuse(reason_of(targets.error()));
    if (targets->empty()) return refuse(fmt::format("no working orders of {}", symbol));
    HotkeyOrder out;
    out.action = request.action;
    out.symbol = symbol;
    out.cancels = std::move(*targets);
    const std::size_t n = out.cancels.size();
    out.summary = fmt::format("CANCEL ALL {}: {} order{}", symbol, n, n == 1 ? "" : "s");
    return out;
}

}  // namespace

std::expected<HotkeyOrder, std::string> build_hotkey_order(const HotkeyRequest& request, const HotkeyContext& context) {
    if (request.symbol.empty()) return refuse("no symbol in focus");
    const auto symbol = trading::parse_symbol(request.symbol);
    if (!symbol) return refuse(symbol.error().message);
    switch (request.action) {
    case HotkeyAction::LimitBuy: return entry(request, context, *symbol, OrderSide::Buy, true);
    case HotkeyAction::LimitSell: return entry(request, context, *symbol, OrderSide::Sell, true);
    case HotkeyAction::MarketBuy: return entry(request, context, *symbol, OrderSide::Buy, false);
    case HotkeyAction::MarketSell: return entry(request, context, *symbol, OrderSide::Sell, false);
    case HotkeyAction::CloseHalf: return close_half(request, context, *symbol);
    case HotkeyAction::ClosePosition: return close_position(request, context, *symbol);
    case HotkeyAction::CancelAll: return cancel_all(request, context, *symbol);
    }
    return refuse("unknown hotkey action");
}

}  // namespace quorvane::tui
