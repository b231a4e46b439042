// The [[hotkeys]] bindings resolved to Keys and actions. A binding whose key
// text does not parse, whose action is unknown, whose key the screen already
// uses, or which repeats a bound key is left out and listed in `problems`
// (one line each, shown at start-up); nothing here is fatal. Plain values.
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

    friend bool operator==(const Hotkey&, const Hotkey&) = default;
};

struct HotkeyTable {
    std::vector<Hotkey> bindings;       // in configuration order
    std::vector<std::string> problems;  // one line per binding left out

    const Hotkey* find(const Key& key) const;
};

HotkeyTable load_hotkeys(const std::vector<HotkeyBinding>& bindings);

// The keys the screen itself answers to in its normal mode (navigation, the
// symbol prompt, removing a watched symbol, cancel, locate, arm, the fills
// view, help, quit);
// no hotkey may take them.
bool is_screen_key(const Key& key);

}  // namespace quorvane::tui
