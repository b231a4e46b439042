/*
 * Holds one frame in memory as a single row-major array of cells, which the writing methods change
 * and the text methods read back as UTF-8. Rows and columns outside the grid are clipped in the
 * writing methods, while at() and cell() index directly, so their callers must stay in range.
 */
#include "tui/grid.h"

#include "quorvane/utf8.h"

namespace quorvane::tui {

Grid::Grid(int width, int height)
    : width_(width < 0 ? 0 : width), height_(height < 0 ? 0 : height),
      cells_(static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_)) {}

int Grid::put(int row, int col, std::string_view raw, Role role, int max_width) {
    if (row < 0 || row >= height_ || col < 0) return 0;
    // Every text of the screen passes here, the server's among them: made
    // printable, it can neither reach the terminal as a control sequence nor
    // reorder a row.
    const std::string text = utf8::printable(raw);
    // A column at or past the right edge makes this zero or negative, so the loop writes nothing
    // and 0 is returned.
    int limit = width_ - col;
    if (max_width >= 0 && max_width < limit) limit = max_width;
    int written = 0;
    std::size_t i = 0;
    while (i < text.size() && written < limit) {
        char32_t cp = 0;
        if (!utf8::next_code_point(text, i, cp)) cp = U'?';
        *cell(row, col + written) = Cell{cp, role};
        ++written;
    }
    return written;
}

void Grid::paint(int row, int col, int count, Role role) {
    if (row < 0 || row >= height_) return;
    // The end stays at col + count when the start is clipped: col -2 with count 5 changes columns
    // 0 to 2.
    for (int c = col < 0 ? 0 : col; c < col + count && c < width_; ++c) cell(row, c)->role = role;
}

void Grid::fill(int row, int col, int count, Role role) {
    if (row < 0 || row >= height_) return;
    for (int c = col < 0 ? 0 : col; c < col + count && c < width_; ++c) *cell(row, c) = Cell{U' ', role};
}

std::string Grid::row_text(int row) const {
    std::string out;
    for (int c = 0; c < width_; ++c) utf8::append(out, at(row, c).ch);
    // For a row of spaces only, find_last_not_of gives npos and npos + 1 wraps to 0, so the whole
    // string is erased.
    out.erase(out.find_last_not_of(' ') + 1);
    return out;
}

std::string Grid::text() const {
    std::string out;
    for (int r = 0; r < height_; ++r) {
        if (r) out += '\n';
        out += row_text(r);
    }
    return out;
}

}  // namespace quorvane::tui
