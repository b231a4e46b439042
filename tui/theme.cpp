/*
 * Builds the table of styles that the terminal turns into curses attributes and colour pairs. A
 * theme starts from the attributes in base; dark and light then replace the entries that need
 * colour, while mono is base alone with colour off. choose_theme picks one from the configured
 * name and the no-colour switch, and passes back a notice when it had to fall back. Each call
 * builds a fresh Theme by value, so no state is shared.
 */
#include "tui/theme.h"

#include <fmt/format.h>

namespace quorvane::tui {
namespace {

// Replaces the role's whole Style and merges nothing, so a later call must repeat any attribute it
// wants to keep.
void set(Theme& t, Role role, Style style) { t.styles[static_cast<std::size_t>(role)] = style; }

// Attributes shared by every theme; colour themes add colours on top.
Theme base(std::string name, bool colour) {
    // Roles not set below, such as Up, Down, Bid and Ask, keep the default style: plain text in
    // mono.
    Theme t{std::move(name), colour, {}};
    set(t, Role::Dim, {.dim = true});
    set(t, Role::Title, {.bold = true});
    set(t, Role::Header, {.underline = true});
    set(t, Role::ActiveHeader, {.bold = true, .reverse = true});
    set(t, Role::Selected, {.reverse = true});
    set(t, Role::BadgePaper, {.bold = true});
    set(t, Role::BadgeLive, {.bold = true, .reverse = true});
    set(t, Role::Unarmed, {});
    set(t, Role::Armed, {.bold = true, .reverse = true});
    set(t, Role::Good, {});
    set(t, Role::Warning, {.bold = true});
    set(t, Role::Error, {.bold = true, .reverse = true});
    set(t, Role::Prompt, {.bold = true});
    set(t, Role::Overlay, {.reverse = true});
    return t;
}

// Dim and Selected are not replaced and keep their look from base. ActiveHeader leaves out reverse
// on purpose of its explicit background: with it, black on cyan would show as cyan on black.
Theme dark() {
    Theme t = base("dark", true);
    set(t, Role::Title, {.fg = Colour::Cyan, .bold = true});
    set(t, Role::Header, {.fg = Colour::Cyan, .underline = true});
    set(t, Role::ActiveHeader, {.fg = Colour::Black, .bg = Colour::Cyan, .bold = true});
    set(t, Role::BadgePaper, {.fg = Colour::Black, .bg = Colour::Green, .bold = true});
    set(t, Role::BadgeLive, {.fg = Colour::White, .bg = Colour::Red, .bold = true});
    set(t, Role::Unarmed, {.fg = Colour::Green});
    set(t, Role::Armed, {.fg = Colour::Black, .bg = Colour::Yellow, .bold = true});
    set(t, Role::Good, {.fg = Colour::Green});
    set(t, Role::Warning, {.fg = Colour::Yellow, .bold = true});
    set(t, Role::Error, {.fg = Colour::White, .bg = Colour::Red, .bold = true});
    set(t, Role::Up, {.fg = Colour::Green});
    set(t, Role::Down, {.fg = Colour::Red});
    set(t, Role::Bid, {.fg = Colour::Green});
    set(t, Role::Ask, {.fg = Colour::Red});
    set(t, Role::Prompt, {.fg = Colour::Yellow, .bold = true});
    set(t, Role::Overlay, {.fg = Colour::White, .bg = Colour::Blue});
    return t;
}

// Where dark uses yellow, for Armed, Warning and Prompt, this uses magenta. Bid is blue here, so
// it differs from Up and Good, which stay green.
Theme light() {
    Theme t = base("light", true);
    set(t, Role::Title, {.fg = Colour::Blue, .bold = true});
    set(t, Role::Header, {.fg = Colour::Blue, .underline = true});
    set(t, Role::ActiveHeader, {.fg = Colour::White, .bg = Colour::Blue, .bold = true});
    set(t, Role::BadgePaper, {.fg = Colour::White, .bg = Colour::Green, .bold = true});
    set(t, Role::BadgeLive, {.fg = Colour::White, .bg = Colour::Red, .bold = true});
    set(t, Role::Unarmed, {.fg = Colour::Green});
    set(t, Role::Armed, {.fg = Colour::White, .bg = Colour::Magenta, .bold = true});
    set(t, Role::Good, {.fg = Colour::Green});
    set(t, Role::Warning, {.fg = Colour::Magenta, .bold = true});
    set(t, Role::Error, {.fg = Colour::White, .bg = Colour::Red, .bold = true});
    set(t, Role::Up, {.fg = Colour::Green});
    set(t, Role::Down, {.fg = Colour::Red});
    set(t, Role::Bid, {.fg = Colour::Blue});
    set(t, Role::Ask, {.fg = Colour::Red});
    set(t, Role::Prompt, {.fg = Colour::Magenta, .bold = true});
    set(t, Role::Overlay, {.fg = Colour::Black, .bg = Colour::Cyan});
    return t;
}

}  // namespace

ThemeChoice choose_theme(const std::optional<std::string>& name, bool no_color) {
    // Tested before the name, so an unknown name gives no notice when colour is off.
    if (no_color) return {base("mono", false), ""};
    const std::string wanted = name.value_or("dark");
    if (wanted == "dark") return {dark(), ""};
    if (wanted == "light") return {light(), ""};
    if (wanted == "mono") return {base("mono", false), ""};
    // Names match exactly, case included: "Dark" ends up here, with the dark theme and a notice.
    return {dark(), fmt::format("Unknown theme \"{}\": using dark (themes: dark, light, mono)", wanted)};
}

}  // namespace quorvane::tui
