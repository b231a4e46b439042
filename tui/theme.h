// Colour themes: how each Role looks. "dark", "light" and "mono"; an unknown
// name falls back to "dark" with a notice, and NO_COLOR (set and non-empty)
// selects "mono" whatever the name. Every role that carries meaning also has
// a text signal on screen (a sign, a word, a marker), so mono loses nothing.
#pragma once

#include <array>
#include <optional>
#include <string>

#include "tui/grid.h"

namespace quorvane::tui {

enum class Colour : std::uint8_t { Default, Black, Red, Green, Yellow, Blue, Magenta, Cyan, White };

struct Style {
    Colour fg = Colour::Default;
    Colour bg = Colour::Default;
    bool bold = false;
    bool reverse = false;
    bool underline = false;
    bool dim = false;
};

struct Theme {
    std::string name;
    bool colour = true;  // false: attributes only
    std::array<Style, kRoleCount> styles{};

    const Style& style(Role role) const { return styles[static_cast<std::size_t>(role)]; }
};

struct ThemeChoice {
    Theme theme;
    std::string notice;  // empty unless the configured name was not known
};

// `name` is the configuration's theme (absent: "dark"); `no_color` whether
// NO_COLOR is set and non-empty.
ThemeChoice choose_theme(const std::optional<std::string>& name, bool no_color);

}  // namespace quorvane::tui
