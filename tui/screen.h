// Draws one frame of the trading screen into a Grid from the data and the
// screen state. Pure: the same inputs give the same grid, so frames are
// tested as text. Below kMinWidth x kMinHeight it draws only a notice that
// the terminal is too small.
#pragma once

#include <cstdint>

#include "tui/grid.h"
#include "tui/hotkeys.h"
#include "tui/view_model.h"

namespace quorvane::tui {

inline constexpr int kMinWidth = 80;
inline constexpr int kMinHeight = 24;

// Whether a terminal of this size shows the screen; a smaller one shows only
// the notice, and then no key but q acts.
inline constexpr bool screen_fits(int width, int height) { return width >= kMinWidth && height >= kMinHeight; }

// `now_ms` is the wall clock (epoch milliseconds) shown in the top bar;
// times are shown in exchange time (America/New_York).
void render(const ViewModel& vm, const UiState& ui, const HotkeyTable& hotkeys, std::int64_t now_ms, Grid& grid);

// Number renderings of the screen: prices with 2 decimals from $1, 4 below;
// money grouped by thousands ("100,000.00"); signed values with their sign
// ("+1.50", "-0.25"); "--" for absent values.
std::string price_text(std::optional<double> price);
// The decimals price_text shows `price` with; a change of it (CHG) shows
// with the same.
int price_decimals(double price);
std::string money_text(std::optional<double> value, bool with_sign = false);
std::string shares_text(double quantity);
// "HH:MM:SS" in exchange time.
std::string clock_text(std::int64_t epoch_ms);

}  // namespace quorvane::tui
