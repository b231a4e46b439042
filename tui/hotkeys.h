// The [[hotkeys]] bindings and the [tui.keys] order keys resolved to Keys
// and actions. A binding whose key text does not parse, whose action is
// unknown, whose key the screen already uses, or which repeats a bound key is
// left out and listed in `problems` (one line each, shown at start-up); so is
// an order key whose text does not parse or whose key the screen or a hotkey
// already has (hotkeys keep their keys: a configuration that worked before
// the order keys existed works the same). Nothing here is fatal. Plain values.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tui/key.h"
#include "quorvane/config.h"

namespace quorvane::tui {

enum class HotkeyAction { LimitBuy, LimitSell, MarketBuy, MarketSell, CloseHalf, ClosePosition, CancelAll };

// "limit_buy", "close_half", ... as written in the configuration.
const char* action_name(HotkeyAction action);
std::optional<HotkeyAction> action_named(std::string_view name);
// True for the actions that take a share quantity from the binding.
bool action_needs_quantity(HotkeyAction action);

struct Hotkey {
    Key key;
    std::string key_text;  // as written in the configuration
    HotkeyAction action = HotkeyAction::LimitBuy;
    std::optional<double> quantity;
    std::optional<double> price_offset;
    bool allow_short = false;  // a sell may open or add to a short
    // A bracket: both set, each above 0 (the buy and sell actions only).
    std::optional<double> stop_loss_offset;
    std::optional<double> take_profit_offset;

    friend bool operator==(const Hotkey&, const Hotkey&) = default;
};

// What the [tui.keys] keys do to the order selected in the orders pane, and
// to the whole account.
enum class OrderKey { TickToward, TickAway, ChangePrice, ChangeQuantity, Flatten };
inline constexpr int kOrderKeyCount = 5;
// "tick_toward", ... as written in the configuration.
const char* order_key_name(OrderKey key);

struct OrderKeyBinding {
    Key key;
    std::string key_text;  // as written in the configuration
    OrderKey action = OrderKey::TickToward;

    friend bool operator==(const OrderKeyBinding&, const OrderKeyBinding&) = default;
};

struct HotkeyTable {
    std::vector<Hotkey> bindings;       // in configuration order
    std::vector<OrderKeyBinding> order_keys;  // the bound ones, in OrderKey order
    std::vector<std::string> problems;  // one line per binding left out

    const Hotkey* find(const Key& key) const;
    const OrderKeyBinding* find_order_key(const Key& key) const;
    // The key text of an order key; none while it is unbound.
    std::optional<std::string> order_key_text(OrderKey key) const;
};

HotkeyTable load_hotkeys(const std::vector<HotkeyBinding>& bindings, const TuiKeys& order_keys = {});

// The keys the screen itself answers to in its normal mode (navigation, the
// symbol prompt, removing a watched symbol, cancel, locate, arm, the fills
// view, help, quit);
// no hotkey may take them.
bool is_screen_key(const Key& key);

}  // namespace quorvane::tui
