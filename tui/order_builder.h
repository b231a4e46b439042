// What a hotkey means on the focused symbol, built from the live position,
// the working orders and the latest quote, and checked by the same order and
// close logic as the trading commands. Sends nothing: the result is either an
// order ready to send (with the one-line ticket the screen shows) or the
// reason it cannot act. Plain function over plain values.
//
// What each action needs:
// - limit_buy, limit_sell, market_buy, market_sell, close_half: the stream up
//   and a quote of the symbol younger than kStaleQuoteMs with the side the
//   order is priced from (buys: the ask, sells: the bid), market orders too.
// - close_position: the stream up (the position and the working orders must
//   be current); no quote, since a market close is priced by nothing here.
//   The value limit of [trading] still reads the quote there is and refuses
//   without one.
// - cancel_all: nothing; a cancel takes no risk, so it works with the stream
//   down too.
// A buy or sell binding with a stop_loss_offset and a take_profit_offset
// builds a bracket: its exits at those distances from the entry's price (the
// limit, or the quote a market order is priced from), on the tick in the
// exits' favour, checked by plan_bracket.
// No action turns a position around: the working orders on the order's side
// count as if filled. A sell opens or adds to a short only when its binding
// allows it (allow_short); otherwise it sells a long or is refused. A repeat (the same symbol, side and quantity sent
// within the repeat window, whatever its price) is no refusal: it sets
// `repeat` and the keyboard asks for a second press.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "quorvane/trading.h"
#include "tui/keyboard.h"

namespace quorvane::tui {

// A quote older than this, or any quote while the stream is down, is stale:
// no hotkey order is priced from it.
constexpr std::int64_t kStaleQuoteMs = 5'000;
// How far through the quote close_half prices its marketable limit when the
// binding gives no offset.
constexpr double kCloseHalfOffset = 0.05;

// What the builder reads besides the request.
struct HotkeyContext {
    // The session's state (positions, working orders, quotes, accepted
    // locates), venue, [trading] limits, the symbol's instrument when known
    // (borrow flag, price increment), the repeat memory and the clock. The
    // instrument must be the focused symbol's.
    trading::Market market;
    // Wall-clock epoch milliseconds when the symbol's quote last changed;
    // none when no quote arrived yet.
    std::optional<std::int64_t> quote_received_ms;
    bool stream_up = true;
    // Something holds a bracket the broker does not link (the agent's
    // holder); without it such a bracket is refused as plan_bracket refuses it.
    bool bracket_holder = false;
};

// A hotkey's order, ready to send.
struct HotkeyOrder {
    HotkeyAction action = HotkeyAction::LimitBuy;
    std::string symbol;
    // Sent first: close_position's working exit orders, cancel_all's working
    // orders of the symbol.
    std::vector<Order> cancels;
    // limit_buy, limit_sell, market_buy, market_sell, close_half.
    std::optional<trading::OrderPlan> order;
    // A buy or sell binding with both bracket offsets: the entry and its exits
    // (in place of `order`).
    std::optional<trading::BracketPlan> bracket;
    // close_position: the close as planned now; sent once the cancels are done.
    std::optional<trading::ClosePlan> close;
    // The ticket line, e.g. "BUY 100 AAPL LMT 187.43 (ask 187.43 + 0.00)".
    std::string summary;
    // The same symbol, side and quantity went out within the repeat window: the key
    // must be pressed a second time.
    bool repeat = false;
};

std::expected<HotkeyOrder, std::string> build_hotkey_order(const HotkeyRequest& request, const HotkeyContext& context);

}  // namespace quorvane::tui
