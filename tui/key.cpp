/*
 * Converts between configured key texts, Key values and the input a terminal sends. Parsing strips
 * modifier prefixes into a bit set, then folds Shift and Ctrl into the character code itself,
 * leaving Alt as the one modifier kept in the Key. input_forms and key_name work back from that
 * reduced Key, so they cannot tell which of several equivalent texts it came from.
 */
#include "tui/key.h"

#include <array>
#include <optional>

#include <fmt/format.h>

#include "quorvane/ascii.h"
#include "quorvane/utf8.h"

namespace quorvane::tui {
namespace {

// Separate bits, so modifiers can be combined in any order and a repeated one detected.
enum Modifier : unsigned { kShift = 1, kCtrl = 2, kAlt = 4 };

std::optional<Modifier> modifier_named(std::string_view name) {
    const std::string lower = ascii::lower(name);
    if (lower == "shift") return kShift;
    if (lower == "ctrl" || lower == "control") return kCtrl;
    if (lower == "alt" || lower == "meta") return kAlt;
    return std::nullopt;
}

// "F1".."F12" (either case) as a keypad code; 0 when the text is no such name.
int function_key(std::string_view text) {
    // A lone "F" is too short and stays an ordinary character. "F13" gives 0 and is later refused
    // as more than one key, while "F01" counts as F1.
    if (text.size() < 2 || text.size() > 3 || (text[0] != 'F' && text[0] != 'f')) return 0;
    int n = 0;
    for (char ch : text.substr(1)) {
        if (ch < '0' || ch > '9') return 0;
        n = n * 10 + (ch - '0');
    }
    return n >= 1 && n <= 12 ? keycode::f(n) : 0;
}

bool is_lower(int c) { return c >= 'a' && c <= 'z'; }
bool is_digit(int c) { return c >= '0' && c <= '9'; }

}  // namespace

std::expected<Key, std::string> parse_key_text(std::string_view text) {
    unsigned mods = 0;
    // A '+' after a non-empty prefix separates a modifier; a lone '+' (or the
    // one after "Shift+") is the key itself.
    while (text.size() > 1) {
        // With "Alt++" the first '+' ends the modifier and the remaining "+" is one character
        // long, which stops the loop and becomes the key.
        const auto plus = text.find('+');
        if (plus == std::string_view::npos || plus == 0) break;
        const auto mod = modifier_named(text.substr(0, plus));
        if (!mod) return std::unexpected(fmt::format("unknown modifier '{}'", text.substr(0, plus)));
        if (mods & *mod) return std::unexpected(fmt::format("modifier '{}' given twice", text.substr(0, plus)));
        mods |= *mod;
        text.remove_prefix(plus + 1);
        if (text.empty()) return std::unexpected(std::string("no key after the last '+'"));
    }
    if (text.empty()) return std::unexpected(std::string("empty key text"));

    if (const int fk = function_key(text)) {
        if (mods != 0) return std::unexpected(fmt::format("modifiers on {} are not supported", text));
        return Key{fk, false};
    }
    std::size_t i = 0;
    char32_t cp = 0;
    // The index must reach the end after one code point, which refuses texts such as "ab".
    if (!utf8::next_code_point(text, i, cp) || i != text.size())
        return std::unexpected(fmt::format("'{}' is not one key", text));
    int code = static_cast<int>(cp);
    if (code < 0x20 || code == 0x7f) return std::unexpected(std::string("a control character is written Ctrl+X"));

    if (mods & kShift) {
        // The terminal sends the shifted character itself; which character a
        // shifted digit gives depends on the keyboard layout, so it must be named.
        if (is_digit(code))
            return std::unexpected(
                fmt::format("Shift+{} depends on the keyboard layout: write the character it types", text));
        if (is_lower(code)) code = code - 'a' + 'A';
    }
    if (mods & kCtrl) {
        // Upper-casing comes first because the range below excludes lower-case letters: 'b'
        // becomes 'B' (0x42), and masking with 0x1f gives 0x02. Ctrl+Shift+B thus gives the same
        // key as Ctrl+B.
        if (is_lower(code)) code = code - 'a' + 'A';
        if (code == '?') code = 0x7f;
        else if (code >= '@' && code <= '_') code &= 0x1f;
        else return std::unexpected(fmt::format("Ctrl+{} sends no control character", text));
    }
    return Key{code, (mods & kAlt) != 0};
}

std::vector<std::vector<int>> input_forms(const Key& key) {
    if (!key.alt) return {{key.code}};
    std::vector<std::vector<int>> forms{{keycode::kEsc, key.code}};
    // The 8-bit form sets the top bit of a 7-bit code, so it exists only below 0x80.
    if (key.code < 0x80) forms.push_back({key.code | 0x80});
    return forms;
}

std::string key_name(const Key& key) {
    std::string name = key.alt ? "Alt+" : "";
    const int c = key.code;
    // Indexed by distance from kUp, so the order must match the keycode constants without gaps:
    // kEnd is 0x2b - 0x20 = 11, giving "End".
    static constexpr std::array<const char*, 13> kNamed{"Up", "Down", "Left", "Right", "Shift+Tab", "Enter",
                                                       "Backspace", "Resize", "PgUp", "PgDn", "Home", "End", "Del"};
    // The named control characters are tested before the general Ctrl case, so 0x09 reads "Tab"
    // rather than "Ctrl+I". Others add 0x40, turning 0x02 into "Ctrl+B".
    if (c >= keycode::kF1 && c < keycode::kF1 + 12) name += fmt::format("F{}", c - keycode::kF1 + 1);
    else if (c >= keycode::kUp && c <= keycode::kDelete) name += kNamed[static_cast<std::size_t>(c - keycode::kUp)];
    else if (c == '\t') name += "Tab";
    else if (c == '\r' || c == '\n') name += "Enter";
    else if (c == keycode::kEsc) name += "Esc";
    else if (c == 0x7f) name += "Backspace";
    else if (c == ' ') name += "Space";
    else if (c >= 0 && c < 0x20) name += fmt::format("Ctrl+{}", static_cast<char>(c + 0x40));
    else if (c >= 0x20 && c < keycode::kBase) utf8::append(name, static_cast<char32_t>(c));
    else name += fmt::format("<{}>", c);
    return name;
}

}  // namespace quorvane::tui
