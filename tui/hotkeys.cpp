/*
 * Turns the configured hotkeys and order keys into one lookup table, which is then searched by
 * pressed key. Each hotkey passes a chain of checks and is either appended or reported as a
 * problem. Order keys are resolved afterwards against the finished hotkeys, so a hotkey wins any
 * conflict. The action names, screen keys and bracket rules used by those checks are defined here
 * too.
 */
#include "tui/hotkeys.h"

#include <array>
#include <cmath>
#include <utility>

#include <fmt/format.h>

namespace quorvane::tui {
namespace {

// Read in both directions, by action_name and action_named, so a name accepted from the
// configuration is also the one shown in messages. An action without a row here could not be
// configured and would print as "?".
constexpr std::array<std::pair<HotkeyAction, const char*>, 7> kActions{{
    {HotkeyAction::LimitBuy, "limit_buy"},
    {HotkeyAction::LimitSell, "limit_sell"},
    {HotkeyAction::MarketBuy, "market_buy"},
    {HotkeyAction::MarketSell, "market_sell"},
    {HotkeyAction::CloseHalf, "close_half"},
    {HotkeyAction::ClosePosition, "close_position"},
    {HotkeyAction::CancelAll, "cancel_all"},
}};

}  // namespace

const char* action_name(HotkeyAction action) {
    for (const auto& [a, name] : kActions)
        if (a == action) return name;
    return "?";
}

std::optional<HotkeyAction> action_named(std::string_view name) {
    for (const auto& [a, n] : kActions)
        if (name == n) return a;
    return std::nullopt;
}

bool action_needs_quantity(HotkeyAction action) {
    return action == HotkeyAction::LimitBuy || action == HotkeyAction::LimitSell ||
           action == HotkeyAction::MarketBuy || action == HotkeyAction::MarketSell;
}

bool is_screen_key(const Key& key) {
    // Alt is part of a key's identity, so Alt+q stays free for a hotkey although plain q is taken.
    if (key.alt) return false;
    switch (key.code) {
    case '/': case 'q': case 'j': case 'k': case 'c': case 'L': case 'a': case 'd': case 'A': case '?': case 'x':
    case 'f':
    case '\t': case '\r': case '\n': case 0x08: case 0x7f: case keycode::kEsc:
    case keycode::kUp: case keycode::kDown: case keycode::kLeft: case keycode::kRight: case keycode::kBackTab:
    case keycode::kEnter: case keycode::kBackspace: case keycode::kResize: case keycode::kDelete:
        return true;
    default:
        return false;
    }
}

const char* order_key_name(OrderKey key) {
    switch (key) {
    case OrderKey::TickToward: return "tick_toward";
    case OrderKey::TickAway: return "tick_away";
    case OrderKey::ChangePrice: return "change_price";
    case OrderKey::ChangeQuantity: return "change_quantity";
    case OrderKey::Flatten: return "flatten";
    }
    return "?";
}

const Hotkey* HotkeyTable::find(const Key& key) const {
    // At most one entry can match, because loading refuses a key that is already bound. The result
    // points into the vector, so it is valid only until bindings is changed or destroyed.
    for (const auto& binding : bindings)
        if (binding.key == key) return &binding;
    return nullptr;
}

const OrderKeyBinding* HotkeyTable::find_order_key(const Key& key) const {
    for (const auto& binding : order_keys)
        if (binding.key == key) return &binding;
    return nullptr;
}

std::optional<std::string> HotkeyTable::order_key_text(OrderKey key) const {
    for (const auto& binding : order_keys)
        if (binding.action == key) return binding.key_text;
    return std::nullopt;
}

namespace {

// Why a bracket's offsets cannot be used; none when they can (or are absent).
std::optional<std::string> bracket_problem(const HotkeyBinding& b, HotkeyAction action) {
    if (!b.stop_loss_offset && !b.take_profit_offset) return std::nullopt;
    // Tested before the pair is checked for completeness, so a single offset on close_half is
    // reported as a wrong action rather than as a missing offset.
    if (!action_needs_quantity(action)) return "a bracket goes only on a buy or sell action";
    if (!b.stop_loss_offset || !b.take_profit_offset)
        return "a bracket needs both stop_loss_offset and take_profit_offset";
    // The finiteness test is needed for NaN, which would pass v <= 0 as false, and for positive
    // infinity.
    for (const double v : {*b.stop_loss_offset, *b.take_profit_offset})
        if (!std::isfinite(v) || v <= 0) return "a bracket's offsets must be numbers above 0";
    return std::nullopt;
}

void load_order_keys(const TuiKeys& keys, HotkeyTable& table) {
    // The row order sets both the order of order_keys and who wins a clash: if tick_toward and
    // flatten name the same key, tick_toward gets it and flatten is reported. A new OrderKey needs
    // a row here and a larger kOrderKeyCount.
    const std::pair<OrderKey, const std::string*> wanted[kOrderKeyCount] = {
        {OrderKey::TickToward, &keys.tick_toward},
        {OrderKey::TickAway, &keys.tick_away},
        {OrderKey::ChangePrice, &keys.change_price},
        {OrderKey::ChangeQuantity, &keys.change_quantity},
        {OrderKey::Flatten, &keys.flatten},
    };
    for (const auto& [action, text] : wanted) {
        if (text->empty()) continue;  // unbound on purpose
        auto problem = [&](std::string_view why) {
            table.problems.push_back(
                fmt::format("key \"{}\" ({} in [tui.keys]): {}; not bound", *text, order_key_name(action), why));
        };
        const auto key = parse_key_text(*text);
        if (!key) { problem(key.error()); continue; }
        if (is_screen_key(*key)) { problem(fmt::format("{} is a key of the screen itself", key_name(*key))); continue; }
        // table.bindings must already be complete here. An order key loaded before the hotkeys
        // would go unnoticed by this test, and both could end up holding the same key.
        if (const auto* hotkey = table.find(*key)) {
            problem(fmt::format("{} is bound to the hotkey {}", key_name(*key), action_name(hotkey->action)));
            continue;
        }
        if (const auto* taken = table.find_order_key(*key)) {
            problem(fmt::format("{} is already bound to {}", key_name(*key), order_key_name(taken->action)));
            continue;
        }
        table.order_keys.push_back(OrderKeyBinding{*key, *text, action});
    }
}

}  // namespace

HotkeyTable load_hotkeys(const std::vector<HotkeyBinding>& bindings, const TuiKeys& order_keys) {
    HotkeyTable table;
    for (const auto& b : bindings) {
        auto problem = [&](std::string_view why) {
            table.problems.push_back(fmt::format("hotkey \"{}\" ({}): {}; ignored", b.key, b.action, why));
        };
        const auto key = parse_key_text(b.key);
        // Each failed check reports and moves on to the next binding, so a binding with several
        // faults yields one problem line, for the first fault found.
        if (!key) { problem(key.error()); continue; }
        const auto action = action_named(b.action);
        if (!action) { problem("unknown action"); continue; }
        if (is_screen_key(*key)) { problem(fmt::format("{} is a key of the screen itself", key_name(*key))); continue; }
        // Compares parsed keys, not their texts, so "Ctrl+b" and "control+B" clash. Only accepted
        // bindings count: if a first F5 is left out for lack of a quantity, a later F5 can still
        // be bound.
        if (const auto* taken = table.find(*key)) {
            problem(fmt::format("{} is already bound to {}", key_name(*key), action_name(taken->action)));
            continue;
        }
        if (action_needs_quantity(*action)) {
            const auto q = b.quantity;
            // Infinity equals its own floor, so only isfinite stops it. A quantity of 100 passes,
            // 0.5 fails the minimum and 1.5 differs from its floor of 1.
            if (!q || !std::isfinite(*q) || *q < 1 || *q != std::floor(*q)) {
                problem("needs a quantity of whole shares, 1 or more");
                continue;
            }
        }
        // Only finiteness is required, so zero and negative offsets are accepted, unlike the
        // bracket offsets.
        if (b.price_offset && !std::isfinite(*b.price_offset)) { problem("price_offset is not a number"); continue; }
        if (const auto why = bracket_problem(b, *action)) { problem(*why); continue; }
        table.bindings.push_back(Hotkey{*key, b.key, *action, b.quantity, b.price_offset, b.allow_short,
                                        b.stop_loss_offset, b.take_profit_offset});
    }
    load_order_keys(order_keys, table);
    return table;
}

}  // namespace quorvane::tui
