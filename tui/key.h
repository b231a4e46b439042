// One key press as the screen sees it, and the key texts of the [[hotkeys]]
// table. A Key is a character (a Unicode code point or a control character)
// or a named keypad key, plus whether Alt (meta) was held. Pure values.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::tui {

// Keypad keys live above the Unicode range so one int carries either.
namespace keycode {
inline constexpr int kBase = 0x110000;
inline constexpr int kF1 = kBase + 1;  // F1..F12 are kF1 + 0 .. kF1 + 11
inline constexpr int kUp = kBase + 0x20;
inline constexpr int kDown = kBase + 0x21;
inline constexpr int kLeft = kBase + 0x22;
inline constexpr int kRight = kBase + 0x23;
inline constexpr int kBackTab = kBase + 0x24;
inline constexpr int kEnter = kBase + 0x25;  // the keypad Enter; Return is '\r' or '\n'
inline constexpr int kBackspace = kBase + 0x26;
inline constexpr int kResize = kBase + 0x27;
inline constexpr int kPageUp = kBase + 0x28;
inline constexpr int kPageDown = kBase + 0x29;
inline constexpr int kHome = kBase + 0x2a;
inline constexpr int kEnd = kBase + 0x2b;
inline constexpr int kDelete = kBase + 0x2c;
inline constexpr int kEsc = 0x1b;
inline constexpr int kTab = '\t';
constexpr int f(int n) { return kF1 + n - 1; }
}  // namespace keycode

struct Key {
    int code = 0;  // a code point, a control character or a keycode:: value
    bool alt = false;

    friend bool operator==(const Key&, const Key&) = default;
};

// Parses a key text: a character ("!", "a"), "Shift+X" (the character the
// terminal sends: "Shift+!" is '!', "Shift+C" is 'C'), "Ctrl+X" (the control
// character: "Ctrl+B" is 0x02), "Alt+X" (X with alt set, any of the others
// after Alt+), or "F1".."F12". Modifier names ignore case. On failure returns
// a one-line reason such as "unknown modifier 'Super'".
std::expected<Key, std::string> parse_key_text(std::string_view text);

// The input sequences a terminal may send for `key`, each as the values
// curses hands over (bytes or code points, and keypad codes): Alt+1 is
// {ESC, '1'} and the 8-bit meta form {0xB1}; other keys have one form.
std::vector<std::vector<int>> input_forms(const Key& key);

// A readable name: "Alt+1", "Ctrl+B", "F5", "C", "!", "Enter", "Up".
std::string key_name(const Key& key);

}  // namespace quorvane::tui
