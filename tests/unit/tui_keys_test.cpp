// Key texts of [[hotkeys]] to keys and terminal input forms, the input
// decoder (ESC delay, 8-bit meta), and which bindings are kept at start-up.
#include <gtest/gtest.h>

#include "tui/hotkeys.h"
#include "tui/key.h"
#include "tui/key_decoder.h"

namespace quorvane::tui {
namespace {

using namespace std::chrono_literals;

// Checks each text twice: the Key it parses to, and the input values a terminal may send for that
// Key. The second check starts from the parsed Key, so a wrong parse usually fails both.
TEST(TuiKeyText, ParsesToTheKeyTheTerminalSends) {
    struct Case {
        const char* text;
        Key key;
        // Each inner vector is one complete way the key can arrive. Alt+1 has two: ESC followed by
        // '1', or the single value 0xb1, which is '1' (0x31) plus 0x80. The vectors compare
        // element by element, so the ESC form must come first.
        std::vector<std::vector<int>> forms;
    };
    // Shift leaves no flag in the Key: "Shift+x" and "shift+X" both become a plain 'X'. Ctrl keeps
    // the low five bits of the letter, so 'B' (0x42) gives 0x02 and ']' (0x5d) gives 0x1d. A '+'
    // with nothing after it is the key itself, which is why "Alt++" is Alt with '+'.
    const Case cases[] = {
        {"Shift+!", {'!', false}, {{'!'}}},
        {"Shift+@", {'@', false}, {{'@'}}},
        {"Shift+C", {'C', false}, {{'C'}}},
        {"Shift+x", {'X', false}, {{'X'}}},
        {"shift+X", {'X', false}, {{'X'}}},
        {"Alt+1", {'1', true}, {{0x1b, '1'}, {0xb1}}},
        {"Alt+2", {'2', true}, {{0x1b, '2'}, {0xb2}}},
        {"Alt+Shift+C", {'C', true}, {{0x1b, 'C'}, {0xc3}}},
        {"Ctrl+B", {0x02, false}, {{0x02}}},
        {"ctrl+b", {0x02, false}, {{0x02}}},
        {"Ctrl+]", {0x1d, false}, {{0x1d}}},
        {"Alt+Ctrl+B", {0x02, true}, {{0x1b, 0x02}, {0x82}}},
        {"F1", {keycode::f(1), false}, {{keycode::f(1)}}},
        {"F5", {keycode::f(5), false}, {{keycode::f(5)}}},
        {"F12", {keycode::f(12), false}, {{keycode::f(12)}}},
        {"+", {'+', false}, {{'+'}}},
        {"Shift++", {'+', false}, {{'+'}}},
        {"Alt++", {'+', true}, {{0x1b, '+'}, {0xab}}},
        {"x", {'x', false}, {{'x'}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto key = parse_key_text(c.text);
        // Has to be an ASSERT, because the lines below dereference the result. It ends the whole
        // test, so later cases do not run after a parse failure.
        ASSERT_TRUE(key.has_value()) << key.error();
        EXPECT_EQ(*key, c.key);
        EXPECT_EQ(input_forms(*key), c.forms);
    }
}

TEST(TuiKeyText, RefusesTextsThatNameNoKey) {
    // Near misses of accepted texts: "Shift+!" parses but "Shift+1" does not, F12 is a key but F13
    // is not, and "Alt+" lacks the second '+' that would make it Alt with '+'. Ctrl+1 fails
    // because '1' (0x31) lies outside the range that Ctrl maps to control characters.
    const std::pair<const char*, const char*> cases[] = {
        {"Super+1", "unknown modifier 'Super'"},
        {"Shift+1", "Shift+1 depends on the keyboard layout: write the character it types"},
        {"Ctrl+1", "Ctrl+1 sends no control character"},
        {"Shift+F5", "modifiers on F5 are not supported"},
        {"F13", "'F13' is not one key"},
        {"AB", "'AB' is not one key"},
        {"Alt+", "no key after the last '+'"},
        {"", "empty key text"},
        {"Alt+Alt+1", "modifier 'Alt' given twice"},
    };
    for (const auto& [text, why] : cases) {
        SCOPED_TRACE(text);
        const auto key = parse_key_text(text);
        // error() may be read only when there is no value, so a text that parses by mistake must
        // stop here.
        ASSERT_FALSE(key.has_value());
        EXPECT_EQ(key.error(), why);
    }
}

TEST(TuiKeyText, NamesKeysReadably) {
    EXPECT_EQ(key_name({'1', true}), "Alt+1");
    EXPECT_EQ(key_name({0x02, false}), "Ctrl+B");
    EXPECT_EQ(key_name({keycode::f(5), false}), "F5");
    EXPECT_EQ(key_name({'C', false}), "C");
    // '\r' is 0x0d, which the Ctrl rule would name Ctrl+M; the name of the physical key takes
    // precedence.
    EXPECT_EQ(key_name({'\r', false}), "Enter");
    EXPECT_EQ(key_name({keycode::kUp, false}), "Up");
}

// Each case feeds input values at the given millisecond offsets, then flushes
// at `flush_at`, and expects the keys in order.
TEST(TuiKeyDecoder, TurnsInputIntoKeys) {
    struct Case {
        const char* name;
        std::vector<std::pair<int, int>> inputs;  // value, ms
        // Counted from the start of the case, not from the last input.
        int flush_at;
        std::vector<Key> keys;
    };
    // An ESC is ambiguous until the next value or the 30 ms delay settles it. A '1' at 5 ms joins
    // it as Alt+1; at 80 ms the delay has passed, so feeding the '1' yields Esc and then '1'. A
    // second ESC at 5 ms releases the first and starts a wait of its own, which the flush ends.
    const Case cases[] = {
        {"plain character", {{'!', 0}}, 100, {{'!', false}}},
        {"ESC then 1 in time is Alt+1", {{0x1b, 0}, {'1', 5}}, 100, {{'1', true}}},
        {"8-bit meta form is Alt+1", {{0xb1, 0}}, 100, {{'1', true}}},
        {"lone ESC after the delay is Esc", {{0x1b, 0}}, 100, {{keycode::kEsc, false}}},
        {"late 1 after ESC is Esc then 1", {{0x1b, 0}, {'1', 80}}, 200, {{keycode::kEsc, false}, {'1', false}}},
        {"ESC ESC is Esc, then a pending ESC", {{0x1b, 0}, {0x1b, 5}}, 100,
         {{keycode::kEsc, false}, {keycode::kEsc, false}}},
        {"Return, LF and keypad Enter are Enter", {{'\r', 0}, {'\n', 1}, {keycode::kEnter, 2}}, 100,
         {{'\r', false}, {'\r', false}, {'\r', false}}},
        {"DEL and ^H are Backspace", {{0x7f, 0}, {0x08, 1}}, 100,
         {{keycode::kBackspace, false}, {keycode::kBackspace, false}}},
        {"function key passes through", {{keycode::f(5), 0}}, 100, {{keycode::f(5), false}}},
        {"ESC then an arrow is Alt+Up", {{0x1b, 0}, {keycode::kUp, 3}}, 100, {{keycode::kUp, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh decoder for each case, since a pending ESC is state that would leak into the
        // next one.
        KeyDecoder decoder(30ms);
        // Times are passed in rather than read from a clock, so the delays are exact and the test
        // never sleeps.
        const auto t0 = KeyDecoder::Clock::time_point{};
        std::vector<Key> keys;
        for (const auto& [value, ms] : c.inputs)
            for (const Key& k : decoder.feed(value, t0 + std::chrono::milliseconds(ms))) keys.push_back(k);
        // Runs for every case, so it also shows that a flush adds no key when no ESC is waiting.
        if (const auto k = decoder.flush(t0 + std::chrono::milliseconds(c.flush_at))) keys.push_back(*k);
        EXPECT_EQ(keys, c.keys);
    }
}

TEST(TuiKeyDecoder, HoldsALoneEscUntilItsDeadline) {
    KeyDecoder decoder(30ms);
    const auto t0 = KeyDecoder::Clock::time_point{};
    EXPECT_FALSE(decoder.deadline().has_value());
    EXPECT_TRUE(decoder.feed(0x1b, t0).empty());
    ASSERT_TRUE(decoder.deadline().has_value());
    // 20 ms is short of the 30 ms delay, so the ESC stays pending and the next flush can still
    // release it.
    EXPECT_FALSE(decoder.flush(t0 + 20ms).has_value());
    // The deadline itself counts as expired: a caller that sleeps until exactly this moment gets
    // the Esc without another wait.
    EXPECT_EQ(decoder.flush(*decoder.deadline()), (Key{keycode::kEsc, false}));
    EXPECT_FALSE(decoder.deadline().has_value());
}

// The default bindings decode from what a terminal sends for them.
TEST(TuiHotkeys, DefaultBindingsMatchTheirTerminalInput) {
    const HotkeyTable table = load_hotkeys(default_hotkeys());
    EXPECT_TRUE(table.problems.empty());
    ASSERT_EQ(table.bindings.size(), 6u);
    // Seven inputs cover the six bindings, because Alt+1 is fed in both its forms.
    const std::pair<std::vector<int>, const char*> cases[] = {
        {{'!'}, "limit_buy"}, {{'@'}, "limit_buy"},  {{0x1b, '1'}, "limit_sell"}, {{0xb1}, "limit_sell"},
        {{0xb2}, "limit_sell"}, {{'C'}, "close_half"}, {{'X'}, "close_position"},
    };
    for (const auto& [input, action] : cases) {
        KeyDecoder decoder(30ms);
        std::vector<Key> keys;
        for (int v : input)
            for (const Key& k : decoder.feed(v, KeyDecoder::Clock::time_point{})) keys.push_back(k);
        // ESC and '1' must merge into one key. Both are fed at the same instant, so the delay
        // cannot split them and no flush is needed.
        ASSERT_EQ(keys.size(), 1u);
        const Hotkey* h = table.find(keys[0]);
        ASSERT_NE(h, nullptr) << action;
        EXPECT_STREQ(action_name(h->action), action);
    }
    // Alt is part of the lookup, so a bare '1' must not reach the limit_sell bound to Alt+1.
    EXPECT_EQ(table.find({'1', false}), nullptr);
}

TEST(TuiHotkeys, BadBindingsAreListedAndLeftOut) {
    // Duplicates are judged by the parsed key, not the text: "!" collides with "Shift+!", and the
    // earlier binding wins. A missing quantity is refused for market_buy but accepted for
    // cancel_all and close_half.
    const std::vector<HotkeyBinding> bindings = {
        {"Shift+!", "limit_buy", 100.0, 0.01},
        {"Hyper+1", "limit_buy", 1.0, std::nullopt},
        {"F5", "fly_away", 1.0, std::nullopt},
        {"q", "limit_buy", 1.0, std::nullopt},
        {"!", "limit_sell", 1.0, std::nullopt},
        {"F6", "market_buy", std::nullopt, std::nullopt},
        {"F7", "market_sell", 1.5, std::nullopt},
        {"Ctrl+B", "cancel_all", std::nullopt, std::nullopt},
        {"F8", "close_half", std::nullopt, -0.02},
        {"x", "limit_buy", 1.0, std::nullopt},
        {"F9", "limit_sell", 1.0, std::nullopt, true},
    };
    const HotkeyTable table = load_hotkeys(bindings);
    EXPECT_EQ(table.problems, (std::vector<std::string>{
                                  "hotkey \"Hyper+1\" (limit_buy): unknown modifier 'Hyper'; ignored",
                                  "hotkey \"F5\" (fly_away): unknown action; ignored",
                                  "hotkey \"q\" (limit_buy): q is a key of the screen itself; ignored",
                                  "hotkey \"!\" (limit_sell): ! is already bound to limit_buy; ignored",
                                  "hotkey \"F6\" (market_buy): needs a quantity of whole shares, 1 or more; ignored",
                                  "hotkey \"F7\" (market_sell): needs a quantity of whole shares, 1 or more; ignored",
                                  "hotkey \"x\" (limit_buy): x is a key of the screen itself; ignored",
                              }));
    // Guards the indexing below. Positions count only kept bindings, in their configured order:
    // Shift+!, Ctrl+B, F8, F9.
    ASSERT_EQ(table.bindings.size(), 4u);
    EXPECT_EQ(table.bindings[0], (Hotkey{{'!', false}, "Shift+!", HotkeyAction::LimitBuy, 100.0, 0.01}));
    EXPECT_EQ(table.bindings[1].action, HotkeyAction::CancelAll);
    // A price offset may be negative, unlike the bracket offsets, which must be above 0.
    EXPECT_EQ(table.bindings[2].price_offset, -0.02);
    EXPECT_FALSE(table.bindings[2].allow_short);
    EXPECT_TRUE(table.bindings[3].allow_short);
}

// The order keys default to + - p s Ctrl+F; a [[hotkeys]] binding keeps its
// key over an order key, and a bracket needs both offsets on a buy or sell.
TEST(TuiHotkeys, OrderKeysYieldToHotkeysAndBracketsNeedBothOffsets) {
    const HotkeyTable defaults = load_hotkeys(default_hotkeys());
    EXPECT_TRUE(defaults.problems.empty());
    EXPECT_EQ(defaults.order_keys,
              (std::vector<OrderKeyBinding>{{{'+', false}, "+", OrderKey::TickToward},
                                            {{'-', false}, "-", OrderKey::TickAway},
                                            {{'p', false}, "p", OrderKey::ChangePrice},
                                            {{'s', false}, "s", OrderKey::ChangeQuantity},
                                            {{0x06, false}, "Ctrl+F", OrderKey::Flatten}}));

    // Only "+" and F2 survive. "+" also takes the default key of tick_toward, while F2 carries a
    // complete bracket of 0.5 and 1.0.
    const std::vector<HotkeyBinding> bindings = {
        {"+", "limit_buy", 1.0, std::nullopt},
        {"F2", "limit_buy", 10.0, std::nullopt, false, 0.5, 1.0},
        {"F3", "close_half", std::nullopt, std::nullopt, false, 0.5, 1.0},
        {"F4", "limit_sell", 1.0, std::nullopt, false, 0.5, std::nullopt},
        {"F5", "market_buy", 1.0, std::nullopt, false, -0.5, 1.0},
    };
    TuiKeys keys;
    // A refused key text does not fall back to the default: change_price ends up with no key
    // rather than returning to "p".
    keys.change_price = "q";
    keys.change_quantity = "Hyper+s";
    // Clashes with tick_away, which still has its default "-" and is bound before flatten.
    keys.flatten = "-";
    const HotkeyTable table = load_hotkeys(bindings, keys);
    // Hotkey problems come first, then those of the order keys, since the hotkeys must be settled
    // before an order key can yield to one.
    EXPECT_EQ(table.problems,
              (std::vector<std::string>{
                  "hotkey \"F3\" (close_half): a bracket goes only on a buy or sell action; ignored",
                  "hotkey \"F4\" (limit_sell): a bracket needs both stop_loss_offset and take_profit_offset; ignored",
                  "hotkey \"F5\" (market_buy): a bracket's offsets must be numbers above 0; ignored",
                  "key \"+\" (tick_toward in [tui.keys]): + is bound to the hotkey limit_buy; not bound",
                  "key \"q\" (change_price in [tui.keys]): q is a key of the screen itself; not bound",
                  "key \"Hyper+s\" (change_quantity in [tui.keys]): unknown modifier 'Hyper'; not bound",
                  "key \"-\" (flatten in [tui.keys]): - is already bound to tick_away; not bound",
              }));
    EXPECT_EQ(table.order_keys, (std::vector<OrderKeyBinding>{{{'-', false}, "-", OrderKey::TickAway}}));
    // An order key left unbound has no text to show.
    EXPECT_EQ(table.order_key_text(OrderKey::Flatten), std::nullopt);
    ASSERT_EQ(table.bindings.size(), 2u);
    EXPECT_EQ(table.bindings[1].stop_loss_offset, 0.5);
    EXPECT_EQ(table.bindings[1].take_profit_offset, 1.0);
}

}  // namespace
}  // namespace quorvane::tui
