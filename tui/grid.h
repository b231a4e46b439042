// The in-memory character grid a frame is drawn into: one code point and one
// colour role per cell. The terminal backend copies it to the screen; tests
// read it back as text. Not thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::tui {

// What a cell means, not how it looks: the theme maps roles to colours and
// attributes, so the same grid serves colour and monochrome terminals.
enum class Role : std::uint8_t {
    Normal, Dim, Title, Header, ActiveHeader, Selected, BadgePaper, BadgeLive, Unarmed, Armed,
    Good, Warning, Error, Up, Down, Bid, Ask, Prompt, Overlay,
};
inline constexpr int kRoleCount = static_cast<int>(Role::Overlay) + 1;

struct Cell {
    char32_t ch = U' ';
    Role role = Role::Normal;
};

class Grid {
public:
    Grid(int width, int height);

    int width() const { return width_; }
    int height() const { return height_; }
    const Cell& at(int row, int col) const { return cells_[static_cast<std::size_t>(row * width_ + col)]; }

    // Writes UTF-8 `text` from (row, col), one column per code point, at most
    // `max_width` columns (to the grid's edge when negative); what
    // utf8::printable replaces (control characters, bidirectional marks,
    // invalid bytes) shows as '?'. Returns the columns written.
    int put(int row, int col, std::string_view text, Role role, int max_width = -1);
    // Sets the role of `count` cells from (row, col), keeping their text.
    void paint(int row, int col, int count, Role role);
    // Blanks `count` cells from (row, col) with `role`.
    void fill(int row, int col, int count, Role role);

    // One row as UTF-8 with trailing spaces removed; the whole grid as rows
    // joined by '\n'.
    std::string row_text(int row) const;
    std::string text() const;

private:
    Cell* cell(int row, int col) { return &cells_[static_cast<std::size_t>(row * width_ + col)]; }

    int width_;
    int height_;
    std::vector<Cell> cells_;
};

}  // namespace quorvane::tui
