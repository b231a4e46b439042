/*
 * Draws one frame of the trading screen into a character grid, from a view model and the interface
 * state it only reads. render clears the grid, checks its size, asks layout_for for the panes,
 * then draws the top bar, the panes, the message line and last a box for help or flatten. The
 * panes turn their data into rows of cells that draw_table cuts, aligns and scrolls. Later drawing
 * covers earlier drawing, so the order of the calls in render matters. The text helpers at the end
 * give prices, money, share counts and times one form throughout.
 */
#include "tui/screen.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <span>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "quorvane/format.h"
#include "quorvane/time_zone.h"
#include "quorvane/record_rules.h"
#include "quorvane/utf8.h"

namespace quorvane::tui {
namespace {

// A block of grid cells counted from zero; col + width is the first column past its right edge.
// For a pane the height includes the header line.
struct Rect {
    int row = 0;
    int col = 0;
    int width = 0;
    int height = 0;
};

// One table column. The width leaves out the single blank column draw_table puts after it, and
// `right` aligns the title and the cells alike. The title is only a view, so it must outlive the
// drawing; the panes use string literals.
struct Col {
    std::string_view title;
    int width;  // 0: the rest of the row
    bool right;
};

// One cell's text and its role; the default role lets a plain cell be written as just {text}.
struct Text {
    std::string text;
    Role role = Role::Normal;
};

// One table line. Cells match the columns by position, so a cell left out in the middle would
// shift the rest; a row shorter than the columns just ends early.
struct Row {
    char gutter = ' ';
    std::vector<Text> cells;
};

// `text` in at most `width` columns: a text that does not fit ends in "..."
// (or '~' in three columns or fewer), so a cut name or number never passes
// for a whole one.
std::string fit(const std::string& text, int width) {
    // Columns are counted in code points while `i` and `cut` are byte offsets. `keep` is how many
    // columns survive beside the mark: "ABCDEFGH" in 6 columns keeps 3 and gives "ABC...", in 3
    // columns it keeps 2 and gives "AB~". With no room the result is empty.
    std::size_t columns = 0, i = 0, cut = 0;
    const auto room = static_cast<std::size_t>(std::max(width, 0));
    const std::size_t keep = room > 3 ? room - 3 : room > 0 ? room - 1 : 0;
    char32_t cp = 0;
    while (i < text.size()) {
        // Noted before the next code point is read, so the cut falls between code points and never
        // inside a multi-byte one.
        if (columns == keep) cut = i;
        (void)utf8::next_code_point(text, i, cp);
        // Only a code point beyond the room gets here, so a text that fills the width exactly is
        // returned whole.
        if (++columns > room) return text.substr(0, cut) + (room > 3 ? "..." : room > 0 ? "~" : "");
    }
    return text;
}

// A pane: one header line of column titles (the first names the pane), then
// rows scrolled so that the selected one shows. Column 0 is a gutter: '>'
// marks the active pane's header and its selected row, so the selection reads
// without colour; other rows may carry their own mark. An inactive pane
// still scrolls to `selected` but does not mark it.
// `note`, when given, shows at the header's right end (before the range of
// rows shown), in the warning role so it reads in every theme.
void draw_table(Grid& g, const Rect& r, std::span<const Col> cols, const std::vector<Row>& rows, int selected,
                bool active, std::string_view empty_text, std::string_view note = {}) {
    // A pane without height draws nothing, not even its header; with a height of 1 it shows the
    // header alone.
    if (r.height <= 0) return;
    const Role header_role = active ? Role::ActiveHeader : Role::Header;
    g.fill(r.row, r.col, r.width, header_role);
    g.put(r.row, r.col, active ? ">" : " ", header_role, 1);
    int x = r.col + 1;
    for (const auto& c : cols) {
        const int w = c.width ? c.width : r.col + r.width - x;
        const std::string cell = c.right ? fmt::format("{:>{}}", c.title, w) : std::string(c.title);
        g.put(r.row, x, cell, header_role, std::min(w, r.col + r.width - x));
        x += w + 1;
        if (x >= r.col + r.width) break;
    }
    // The header takes one line. The view scrolls just far enough to put the selected row at the
    // bottom: with 5 visible lines and row 7 selected, first is 3 and rows 3 to 7 show. A
    // selection of -1 stays at the top.
    const int visible = r.height - 1;
    const int first = selected >= visible ? selected - visible + 1 : 0;
    const int n = static_cast<int>(rows.size());
    int right = r.col + r.width;
    // The depth and the tape pass -1 and so show no range. `right` moves left by the range's
    // length, which is what places the note in front of it.
    if (selected >= 0 && n > visible && visible > 0) {
        // Which rows show, so rows out of sight are never a surprise.
        const std::string range = fmt::format(" {}-{}/{} ", first + 1, std::min(first + visible, n), n);
        right -= static_cast<int>(range.size());
        g.put(r.row, right, range, header_role);
    }
    if (!note.empty()) {
        const std::string text = fmt::format(" {} ", note);
        g.put(r.row, right - static_cast<int>(text.size()), text, Role::Warning);
    }
    if (rows.empty()) {
        if (visible > 0) g.put(r.row + 1, r.col + 2, empty_text, Role::Dim, r.width - 2);
        return;
    }
    for (int i = 0; i < visible && first + i < static_cast<int>(rows.size()); ++i) {
        const int index = first + i;
        const Row& row = rows[static_cast<std::size_t>(index)];
        const int y = r.row + 1 + i;
        const bool is_selected = active && index == selected;
        const std::string gutter(1, is_selected ? '>' : row.gutter);
        g.put(y, r.col, gutter, is_selected ? Role::Selected : Role::Normal, 1);
        x = r.col + 1;
        // Stops at the shorter of the two lists, so neither missing nor surplus cells are read out
        // of range.
        for (std::size_t k = 0; k < cols.size() && k < row.cells.size(); ++k) {
            const int w = cols[k].width ? cols[k].width : r.col + r.width - x;
            if (w <= 0) break;
            const int room = std::min(w, r.col + r.width - x);
            // Cut first, then padded to the same room: the other way round the padding could not
            // make up for a text that is too long.
            std::string text = fit(row.cells[k].text, room);
            if (cols[k].right) text = fmt::format("{:>{}}", text, room);
            g.put(y, x, text, row.cells[k].role, room);
            x += w + 1;
            if (x >= r.col + r.width) break;
        }
        // Comes after the cells, since each of them was put with its own role and the highlight
        // has to win over those. It starts one column in because the gutter already has the role.
        if (is_selected) g.paint(y, r.col + 1, r.width - 1, Role::Selected);
    }
}

// Expects plain decimal text. For "-1234567.89" the whole part is "1234567"; commas go in where 6
// and then 3 digits remain, giving "-1,234,567.89". The sign is taken off first, or "-123" would
// count as four characters and become "-,123".
std::string group_thousands(const std::string& fixed) {
    const bool negative = !fixed.empty() && fixed[0] == '-';
    const std::string body = negative ? fixed.substr(1) : fixed;
    const auto dot = body.find('.');
    // Without a point `dot` is npos, and substr then takes the whole text.
    const std::string whole = body.substr(0, dot);
    std::string out;
    for (std::size_t i = 0; i < whole.size(); ++i) {
        if (i && (whole.size() - i) % 3 == 0) out += ',';
        out += whole[i];
    }
    if (dot != std::string::npos) out += body.substr(dot);
    return negative ? "-" + out : out;
}

// Nothing known and exactly zero are both neutral, so colour appears only where there is a gain or
// a loss.
Role sign_role(std::optional<double> v) {
    if (!v || *v == 0) return Role::Normal;
    return *v > 0 ? Role::Up : Role::Down;
}

// A change of `price` at the price's own decimals, so a symbol's CHG never
// mixes two precisions; rounded first, so its sign and colour are those of
// the value shown.
std::optional<double> shown_change(std::optional<double> change, std::optional<double> price) {
    // For a price of 187.43 the scale is 100, so a change of 0.004 rounds to 0 and shows neutral
    // instead of as a green zero. A change of -0.004 rounds to minus zero, which the added 0.0
    // turns into plain zero.
    if (!change || !price || !std::isfinite(*change)) return std::nullopt;
    const double scale = std::pow(10.0, price_decimals(*price));
    return std::round(*change * scale) / scale + 0.0;  // + 0.0: no "-0"
}

// Takes the result of shown_change, with the same price so both use the same decimals. The sign is
// written by hand before the absolute value, and zero gets a space in its place: 1.5 at a price of
// 187.43 gives "+1.50", -0.0312 at 0.52 gives "-0.0312".
std::string signed_change(std::optional<double> shown, std::optional<double> price) {
    if (!shown || !price) return "--";
    return (*shown > 0 ? "+" : *shown < 0 ? "-" : " ") + fmtx::fixed(std::fabs(*shown), price_decimals(*price));
}

// Unknown reads "--" like any other missing value, and so does a value outside the enumerators,
// which the return after the switch catches.
const char* borrow_text(Borrow b) {
    switch (b) {
    case Borrow::Easy: return "ETB";
    case Borrow::Hard: return "HTB";
    case Borrow::Unknown: return "--";
    }
    return "--";
}

// Panes of the screen for a given size. The narrow layout stacks everything
// in 80 columns; from 160 columns level 2 and the tape take a right-hand
// column of 80 over the whole height.
struct Layout {
    Rect watch, depth, tape, positions, orders, messages;
};

// Splits the rows between the top bar and the message line without gaps or overlaps. Integer
// division drops fractions, so the messages pane is given whatever the others leave. In both
// layouts the panes end on the row just above the message line.
Layout layout_for(int w, int h) {
    Layout l;
    const int top = 2;
    const int body = h - 3;  // two top-bar lines, one message line
    if (w >= 2 * kMinWidth) {
        const int left = w - kMinWidth;
        l.depth = {top, left, 40, body};
        l.tape = {top, left + 40, 40, body};
        // The percentages have floors so a low but wide screen keeps usable panes. At 50 rows the
        // body is 47: the watch list gets 16, positions 9, orders 9 and messages the remaining 13.
        const int watch = std::max(5, body * 35 / 100);
        const int positions = std::max(3, body * 20 / 100);
        const int orders = std::max(3, body * 20 / 100);
        l.watch = {top, 0, left, watch};
        l.positions = {top + watch, 0, left, positions};
        l.orders = {top + watch + positions, 0, left, orders};
        l.messages = {top + watch + positions + orders, 0, left, body - watch - positions - orders};
        return l;
    }
    // 21 rows are the base heights 5 + 6 + 3 + 3 plus 4 for messages; only rows beyond that are
    // shared out by percentage. At 44 rows the body is 41 and extra is 20, giving 11, 12, 5, 6 and
    // 7. The sizes count on extra not being negative, so render tests the screen size before
    // coming here.
    const int extra = body - 21;
    const int watch = 5 + extra * 30 / 100;
    const int band = 6 + extra * 30 / 100;
    const int positions = 3 + extra * 10 / 100;
    const int orders = 3 + extra * 15 / 100;
    const int messages = body - watch - band - positions - orders;
    l.watch = {top, 0, w, watch};
    l.depth = {top + watch, 0, 40, band};
    l.tape = {top + watch, 40, w - 40, band};
    l.positions = {top + watch + band, 0, w, positions};
    l.orders = {top + watch + band + positions, 0, w, orders};
    l.messages = {top + watch + band + positions + orders, 0, w, messages};
    return l;
}

// Fills the two top rows from left to right, each piece starting where the one before it ended.
void draw_top_bar(Grid& g, const ViewModel& vm, const UiState& ui, std::int64_t now_ms) {
    const int w = g.width();
    g.fill(0, 0, w, Role::Title);
    g.fill(1, 0, w, Role::Normal);
    int x = 1;
    x += g.put(0, x, fmt::format("{} {}", vm.broker.empty() ? "--" : vm.broker, vm.account.empty() ? "--" : vm.account),
               Role::Title) + 1;
    // Three states: an account not yet known to be paper or live is badged " LIVE? " in the live
    // role, so doubt is never shown as paper.
    const bool paper = vm.paper.value_or(false);
    const std::string badge = paper ? " PAPER " : vm.paper ? " LIVE " : " LIVE? ";
    x += g.put(0, x, badge, paper ? Role::BadgePaper : Role::BadgeLive) + 1;
    x += g.put(0, x, ui.armed ? " ARMED " : " UNARMED ", ui.armed ? Role::Armed : Role::Unarmed) + 1;
    const Role conn_role = vm.connection == ConnectionState::Connected      ? Role::Good
                           : vm.connection == ConnectionState::Disconnected ? Role::Error
                                                                            : Role::Warning;
    std::string conn = connection_text(vm.connection);
    if (!vm.connection_detail.empty()) conn += " (" + vm.connection_detail + ")";
    const std::string clock = clock_text(now_ms) + " ET";
    // The connection text is the one piece of this row held to a limit: it stops one column short
    // of the clock, which sits at the right edge with a column to spare. The limit is kept from
    // going negative.
    g.put(0, x, conn, conn_role, std::max(0, w - x - static_cast<int>(clock.size()) - 2));
    g.put(0, w - static_cast<int>(clock.size()) - 1, clock, Role::Title);

    // The day's figures once the broker told the day's fills; to make room
    // Cash goes first, then Avail.
    struct Metric {
        std::string_view label;
        std::optional<double> value;
        bool with_sign;
    };
    std::vector<Metric> metrics = {{"Equity", vm.equity, false}, {"Cash", vm.cash, false},
                                   {"Avail", vm.available_funds, false}, {"Open P&L", vm.open_pl, true}};
    if (vm.realized_pl) {
        metrics.push_back({"Realized", vm.realized_pl, true});
        metrics.push_back({"Day P&L", vm.day_pl, true});
    }
    // Must add up the same way as the drawing loop below: one column of margin, then label, space,
    // value and a gap of two, less the gap after the last. "Cash" with "1,234.50" alone makes 1 +
    // 4 + 1 + 8 + 2 - 2 = 14.
    const auto width_of = [](const std::vector<Metric>& list) {
        int total = 1;
        for (const auto& m : list)
            total += static_cast<int>(m.label.size() + 1 + money_text(m.value, m.with_sign).size() + 2);
        return total - 2;
    };
    // The width is measured again before each removal, so Avail stays when dropping Cash was
    // enough.
    for (const std::string_view dropped : {"Cash", "Avail"})
        if (width_of(metrics) > w)
            std::erase_if(metrics, [&](const Metric& m) { return m.label == dropped; });
    x = 1;
    for (const auto& m : metrics) {
        x += g.put(1, x, m.label, Role::Dim) + 1;
        x += g.put(1, x, money_text(m.value, m.with_sign), m.with_sign ? sign_role(m.value) : Role::Normal) + 2;
    }
}

// Quotes, depth and positions valued from them are stale while the stream is
// not up: they are dimmed, and the watch list and the positions say so in
// words (dim alone may not show on every terminal).
bool prices_stale(const ViewModel& vm) { return vm.connection != ConnectionState::Connected; }
constexpr std::string_view kStale = "STALE";

// Staleness overrides the role's own meaning: an old bid is dim, not bid-coloured.
Role price_role(Role role, bool stale) { return stale ? Role::Dim : role; }

// CHG only where the broker's quotes carry a previous close.
void draw_watch(Grid& g, const Rect& r, const ViewModel& vm, const UiState& ui) {
    static constexpr Col kChange{"CHG", 9, true};
    std::vector<Col> cols = {{"WATCH", 9, false}, {"BID", 10, true},    {"ASK", 10, true},
                             {"LAST", 10, true},  {"VOLUME", 11, true}, {"BORROW", 6, true}};
    // The place right after LAST. It is index 4 here and again where the cell is inserted below;
    // the two must move together, or titles and values would no longer line up.
    const auto change_at = cols.begin() + 4;
    if (vm.quotes_carry_close) cols.insert(change_at, kChange);
    const bool stale = prices_stale(vm);
    std::vector<Row> rows;
    for (const auto& symbol : ui.watch) {
        const auto it = vm.quotes.find(symbol);
        // A symbol without a quote still gets its row, from a default QuoteRow. That keeps the
        // rows in step with ui.watch, which ui.selected[0] relies on.
        const QuoteRow q = it == vm.quotes.end() ? QuoteRow{} : it->second;
        Row row{symbol == ui.focus ? '*' : ' ',
                {{symbol, symbol == ui.focus ? Role::Title : Role::Normal},
                 {price_text(q.bid), price_role(Role::Bid, stale)},
                 {price_text(q.ask), price_role(Role::Ask, stale)},
                 {price_text(q.last), price_role(Role::Normal, stale)},
                 {q.volume ? group_thousands(std::to_string(*q.volume)) : "--", price_role(Role::Normal, stale)},
                 {borrow_text(q.borrow), q.borrow == Borrow::Hard ? Role::Warning : Role::Normal}}};
        // Under the same condition as the title above, so header and rows have the same number of
        // columns.
        if (vm.quotes_carry_close) {
            // The rounded change feeds both the text and the colour, so the two cannot disagree.
            const auto change = shown_change(q.change, q.last);
            row.cells.insert(row.cells.begin() + 4,
                             Text{signed_change(change, q.last), price_role(sign_role(change), stale)});
        }
        rows.push_back(std::move(row));
    }
    draw_table(g, r, cols, rows, ui.selected[0], ui.pane == Pane::Watch, "type / and a symbol, then Enter",
               stale && !rows.empty() ? kStale : std::string_view{});
}

// Bids and asks share a line by their rank in the book, not by price. The columns need 1 for the
// gutter, 32 for the cells and 5 between them: 38 of the pane's 40.
void draw_depth(Grid& g, const Rect& r, const ViewModel& vm, const UiState& ui) {
    static constexpr Col cols[] = {{"L2 BID", 8, true}, {"SIZE", 6, true}, {"V", 2, true},
                                   {"  ASK", 8, true},  {"SIZE", 6, true}, {"V", 2, true}};
    const bool stale = prices_stale(vm);
    std::vector<Row> rows;
    // As many lines as the deeper side has; with 3 bids and 5 asks the last two lines show asks
    // only.
    const std::size_t n = std::max(vm.bids.size(), vm.asks.size());
    for (std::size_t i = 0; i < n; ++i) {
        Row row;
        const auto side = [&](const std::vector<DepthRow>& levels, Role role) {
            if (i < levels.size()) {
                const auto& l = levels[i];
                row.cells.push_back({price_text(l.price), role});
                row.cells.push_back({group_thousands(std::to_string(l.size)), role});
                row.cells.push_back({std::to_string(l.venues), Role::Dim});
            } else {
                // Three blanks stand in for a missing level. Without them the ask cells would
                // slide into the bid columns.
                row.cells.insert(row.cells.end(), {{""}, {""}, {""}});
            }
        };
        side(vm.bids, price_role(Role::Bid, stale));
        side(vm.asks, price_role(Role::Ask, stale));
        rows.push_back(std::move(row));
    }
    // Its header has no room for the word: the watch list above says it.
    draw_table(g, r, cols, rows, -1, false, ui.focus.empty() ? "no symbol in focus" : "no depth for " + ui.focus);
}

// The exchange takes the room the other columns leave (up to kMaxExchange):
// 8 columns in a 40-column tape, enough for the venue names brokers send.
void draw_tape(Grid& g, const Rect& r, const ViewModel& vm, const UiState& ui) {
    // Each number after the gutter is a column's width plus the space behind it (8 + 1, 9 + 1, 7 +
    // 1), so a change to a width in `cols` has to be made here too. The sum is 32.
    constexpr int kFixed = 1 + 9 + 10 + 8 + 1 + 3;  // gutter, time, price, size, the space after EXCH, AT
    constexpr int kMaxExchange = 12;
    const int exchange = std::clamp(r.width - kFixed, 4, kMaxExchange);
    const Col cols[] = {
        {"T&S TIME", 8, false}, {"PRICE", 9, true}, {"SIZE", 7, true}, {"EXCH", exchange, false}, {"AT", 3, false}};
    std::vector<Row> rows;
    for (const auto& p : vm.prints) {
        Role role = Role::Normal;
        std::string at;
        char mark = ' ';
        // The side shows as colour, as the word under AT and as the gutter mark, so an ask or bid
        // print is still told apart without colour. An unknown side leaves AT empty rather than
        // guessing.
        switch (p.side) {
        case PrintSide::AtAsk: role = Role::Up; at = "ASK"; mark = '+'; break;
        case PrintSide::AtBid: role = Role::Down; at = "BID"; mark = '-'; break;
        case PrintSide::Between: at = "MID"; break;
        case PrintSide::Unknown: break;
        }
        rows.push_back({mark, {{clock_text(p.time_ms), Role::Dim}, {price_text(p.price), role},
                               {shares_text(p.size), role}, {p.exchange}, {at, role}}});
    }
    draw_table(g, r, cols, rows, -1, false, ui.focus.empty() ? "no symbol in focus" : "no prints for " + ui.focus);
}

// Outside the pane the focused symbol's position is marked '*' and scrolled
// into sight, so a short pane never hides what the hotkeys act on.
void draw_positions(Grid& g, const Rect& r, const ViewModel& vm, const UiState& ui) {
    static constexpr Col cols[] = {
        {"POSITIONS", 9, false}, {"QTY", 8, true}, {"COST", 10, true}, {"LAST", 10, true}, {"OPEN P&L", 12, true}};
    const bool active = ui.pane == Pane::Positions;
    const bool stale = prices_stale(vm);
    // The row to scroll to. draw_table marks a selection only in an active pane, so passing the
    // focused row from outside the pane moves the view without showing a second cursor.
    int shown = active ? ui.selected[1] : 0;
    std::vector<Row> rows;
    for (const auto& p : vm.positions) {
        // The test for an empty focus keeps a position from being starred while nothing is in
        // focus.
        const bool focused = !ui.focus.empty() && p.symbol == ui.focus;
        // Read before the row is added, so the size is the index this row is about to get.
        if (focused && !active) shown = static_cast<int>(rows.size());
        // shares_text writes a minus but no plus, so a long gets its plus here: 1500 shows as
        // "+1,500", -200 as "-200".
        rows.push_back({focused ? '*' : ' ',
                        {{p.symbol, focused ? Role::Title : Role::Normal},
                         {(p.quantity > 0 ? "+" : "") + shares_text(p.quantity), sign_role(p.quantity)},
                         {price_text(p.cost_basis)}, {price_text(p.last), price_role(Role::Normal, stale)},
                         {money_text(p.open_pl, true), price_role(sign_role(p.open_pl), stale)}}});
    }
    draw_table(g, r, cols, rows, shown, active, "no open positions", stale && !rows.empty() ? kStale : std::string_view{});
}

void draw_orders(Grid& g, const Rect& r, const ViewModel& vm, const UiState& ui) {
    // STATUS has width 0 and takes the rest of the row, 19 columns of 80, since it also carries
    // the stop price when an order has one.
    static constexpr Col cols[] = {{"ORDERS", 10, false}, {"SYMBOL", 9, false}, {"SIDE", 4, false},
                                   {"TYPE", 6, false},    {"QTY", 7, true},     {"FILLED", 7, true},
                                   {"PRICE", 10, true},   {"STATUS", 0, false}};
    std::vector<Row> rows;
    for (const auto& o : vm.orders)
        rows.push_back({' ', {{o.id}, {o.symbol}, {o.side, o.side == "BUY" ? Role::Bid : Role::Ask}, {o.type},
                              {shares_text(o.quantity)}, {shares_text(o.filled)},
                              {o.price ? price_text(o.price) : "MKT"},
                              {o.stop ? o.status + " stop " + price_text(o.stop) : o.status}}});
    draw_table(g, r, cols, rows, ui.selected[2], ui.pane == Pane::Orders, "no working orders");
}

// The day's fills in place of the messages, newest first.
void draw_fills(Grid& g, const Rect& r, const ViewModel& vm, const UiState& ui) {
    static constexpr Col cols[] = {{"FILLS", 8, false}, {"SIDE", 4, false},  {"QTY", 8, true},
                                   {"SYMBOL", 9, false}, {"PRICE", 10, true}, {"REALIZED", 12, true}};
    // The rows follow vm.fills as it stands; nothing is sorted here, so newest first depends on
    // the list already being in that order.
    std::vector<Row> rows;
    for (const auto& f : vm.fills)
        rows.push_back({' ', {{clock_text(f.time_ms), Role::Dim}, {f.side, f.side == "BUY" ? Role::Bid : Role::Ask},
                              {shares_text(f.quantity)}, {f.symbol}, {price_text(f.price)},
                              {money_text(f.realized, true), sign_role(f.realized)}}});
    draw_table(g, r, cols, rows, ui.selected[3], ui.pane == Pane::Messages, "no fills today (f: messages)");
}

void draw_messages(Grid& g, const Rect& r, const ViewModel& vm, const UiState& ui) {
    // Fills and messages share this pane and also the selection slot ui.selected[3], so the number
    // there means a fill or a message depending on show_fills.
    if (ui.show_fills) return draw_fills(g, r, vm, ui);
    static constexpr Col cols[] = {{"MESSAGES", 8, false}, {"KIND", 6, false}, {"", 0, false}};
    std::vector<Row> rows;
    // draw_message_line looks up the selected message through the same message_order call; both
    // must use the same order, or its hint would speak of another row than the highlighted one.
    for (const Message* m : message_order(vm)) {
        // Only a rejection can be open. Its '!' gives way to '>' while the row is selected in the
        // active pane, but the text keeps the warning role until it is acknowledged.
        const bool open = m->kind == MessageKind::Rejection && !m->acknowledged;
        const Role role = m->kind == MessageKind::Rejection || m->kind == MessageKind::Error ? Role::Error
                          : m->kind == MessageKind::Fill                                     ? Role::Good
                                                                                             : Role::Normal;
        std::string text = m->text;
        rows.push_back({open ? '!' : ' ', {{clock_text(m->time_ms), Role::Dim}, {message_kind_text(m->kind), role},
                                           {text, open ? Role::Warning : Role::Normal}}});
    }
    draw_table(g, r, cols, rows, ui.selected[3], ui.pane == Pane::Messages, "no messages");
}

std::string key_hint(const UiState& ui) {
    std::string focus = ui.focus.empty() ? "no focus" : ui.focus;
    return fmt::format("[{}] / symbol  Tab pane  j/k move  c cancel  L locate  A arm  ? help  q quit", focus);
}

// A notice wider than the screen takes the row above as well, broken at a
// space, so its end (what to do next, whether anything was sent) is never cut.
void put_notice(Grid& g, int y, std::string_view text, Role role = Role::Warning) {
    // `cut` becomes the byte offset of the last space within the first screen width. A 100-column
    // text on 80 columns with that space at offset 74 puts 74 characters above and the 25 after
    // the space below. A text that fits exactly ends the loop at its end and stays on one row.
    std::size_t i = 0, cut = std::string_view::npos;
    int columns = 0;
    char32_t cp = 0;
    while (i < text.size()) {
        if (columns == g.width()) break;
        if (text[i] == ' ') cut = i;
        (void)utf8::next_code_point(text, i, cp);
        ++columns;
    }
    // Without a space to break at, or without a row above, the text goes on the one row.
    if (i >= text.size() || y == 0 || cut == std::string_view::npos) {
        g.put(y, 0, text, role);
        return;
    }
    // The row above belongs to the panes, so what they drew there is wiped first.
    g.fill(y - 1, 0, g.width(), Role::Normal);
    g.put(y - 1, 0, text.substr(0, cut), role);
    g.put(y, 0, text.substr(cut + 1), role);
}

// The order a price or quantity prompt changes, as the orders pane shows it.
std::string order_text(const OrderRow& o) {
    std::string text = fmt::format("{} {} {} {} {}", o.id, o.side, shares_text(o.quantity), o.symbol, o.type);
    if (o.price) text += " " + price_text(o.price);
    if (o.stop) text += " stop " + price_text(o.stop);
    return text;
}

// Chooses the single thing the bottom row says. A prompt, ticket or confirmation owns the row and
// returns; otherwise a notice comes first, then the hint for an open rejection, then the key
// hints.
void draw_message_line(Grid& g, const ViewModel& vm, const UiState& ui) {
    bool open_rejection_selected = false;
    // Skipped while fills are shown, because the selection then counts fills, not messages.
    if (ui.pane == Pane::Messages && !ui.show_fills) {
        const auto order = message_order(vm);
        // A negative selection turns into a huge number here, so the one test i < order.size()
        // covers it as well as an empty list.
        const auto i = static_cast<std::size_t>(ui.selected[3]);
        open_rejection_selected =
            i < order.size() && order[i]->kind == MessageKind::Rejection && !order[i]->acknowledged;
    }
    const int y = g.height() - 1;
    g.fill(y, 0, g.width(), Role::Normal);
    switch (ui.mode) {
    case InputMode::SymbolPrompt:
        g.put(y, 0, fmt::format("Symbol: {}_   (Enter focuses, Esc cancels)", ui.prompt), Role::Prompt);
        return;
    case InputMode::LocatePrompt:
        g.put(y, 0, fmt::format("Locate {} shares: {}_   (Enter requests, Esc cancels)", ui.focus, ui.prompt),
              Role::Prompt);
        return;
    case InputMode::PricePrompt:
    case InputMode::QuantityPrompt:
        if (ui.changing)
            put_notice(g, y,
                       fmt::format("Order {}: new {} {}_  (Enter changes, Esc keeps)", order_text(*ui.changing),
                                   ui.mode == InputMode::PricePrompt ? "price" : "quantity", ui.prompt),
                       Role::Prompt);
        return;
    case InputMode::Ticket:
        if (ui.ticket) {
            // The order itself always shows in full; the hint shortens to fit,
            // and a ticket wider than the screen takes the row above too.
            std::string line = fmt::format("TICKET {}  -- Enter sends, Esc drops", ui.ticket->summary);
            // A summary of 50 characters makes 7 + 50 + 27 = 84, too long for 80 columns, so the
            // short hint is used and the line comes to 68.
            if (static_cast<int>(line.size()) > g.width()) line = fmt::format("TICKET {}  Enter/Esc", ui.ticket->summary);
            put_notice(g, y, line, Role::Prompt);
        }
        return;
    case InputMode::ConfirmArm:
        g.put(y, 0, "Arm a LIVE account? Hotkeys will then send at once. y = arm, any other key = stay unarmed",
              Role::Error);
        return;
    case InputMode::ConfirmFlatten:
        g.put(y, 0, "FLATTEN? y = do everything listed, any other key = nothing", Role::Error);
        return;
    case InputMode::ConfirmQuit:
        put_notice(g, y, fmt::format("QUIT with {} under way? y = quit, any other key = stay", ui.leaving),
                   Role::Error);
        return;
    // Help does not return: its box leaves the bottom row free, so the notice or hint still shows
    // there.
    case InputMode::Help:
    case InputMode::Normal: break;
    }
    if (!ui.notice.empty()) put_notice(g, y, ui.notice);
    else if (open_rejection_selected) g.put(y, 0, "Enter acknowledges the selected rejection", Role::Warning);
    else g.put(y, 0, key_hint(ui), Role::Dim);
}

// A box over the middle of the screen, `title` in its top border; lines
// beyond its height end in a count of those left out.
void draw_box(Grid& g, std::string_view title, std::vector<std::string> lines, std::string_view more) {
    const int width = std::min(g.width() - 4, 76);
    // Two rows go to the borders and at least two of the screen stay outside the box.
    const int height = std::min(g.height() - 2, static_cast<int>(lines.size()) + 2);
    if (static_cast<int>(lines.size()) > height - 2) {
        const std::size_t keep = static_cast<std::size_t>(height - 3);
        const std::size_t hidden = lines.size() - keep;
        lines.resize(keep);
        lines.push_back(fmt::format("  ... {} more line(s){}", hidden, more));
    }
    // Even the tallest box starts at row 1 and ends on the row above the last, so the message line
    // stays readable.
    const int top = (g.height() - height) / 2;
    const int left = (g.width() - width) / 2;
    // Blanks the area first, so the panes underneath do not show through short lines.
    for (int y = 0; y < height; ++y) g.fill(top + y, left, width, Role::Overlay);
    const std::string border = "+" + std::string(static_cast<std::size_t>(width - 2), '-') + "+";
    g.put(top, left, border, Role::Overlay);
    g.put(top + height - 1, left, border, Role::Overlay);
    // Put after the border because it overwrites part of it.
    g.put(top, left + 2, fmt::format(" {} ", title), Role::Overlay);
    for (int y = 1; y < height - 1; ++y) {
        g.put(top + y, left, "|", Role::Overlay);
        g.put(top + y, left + width - 1, "|", Role::Overlay);
        const std::size_t i = static_cast<std::size_t>(y - 1);
        if (i < lines.size()) g.put(top + y, left + 2, lines[i], Role::Overlay, width - 4);
    }
}

// Everything flatten will do, as its ticket lists it, before the y.
void draw_flatten(Grid& g, const UiState& ui) {
    // Without a ticket there is nothing to list, so no box appears.
    if (!ui.ticket) return;
    std::vector<std::string> lines = {ui.ticket->summary};
    for (const auto& d : ui.ticket->details) lines.push_back("  " + d);
    lines.push_back("");
    // The last line is the first to go when the list is too long for the box; the message line
    // asks for the y in any case.
    lines.push_back("y flattens; any other key keeps everything as it is");
    draw_box(g, "Flatten", std::move(lines), ": the message log lists them all");
}

void draw_help(Grid& g, const HotkeyTable& hotkeys, const UiState& ui) {
    // Printed two to a line, so neighbours here share a row of the box. The box has 72 columns of
    // text, and 2 + 15 + 20 + 15 leave 20 for the second description.
    static constexpr std::pair<const char*, const char*> kKeys[] = {
        {"/ SYMBOL Enter", "focus a symbol"}, {"Up/Down, k/j", "move in pane"},
        {"Tab, Shift+Tab", "next/prev pane"}, {"Enter", "focus/acknowledge"},
        {"c", "cancel the order"},            {"L", "locate focus"},
        {"a, d", "accept/decline"},           {"A", "arm or disarm"},
        {"x, Delete", "unwatch selected"},    {"?", "help; any key shuts"},
        {"q", "quit"},                        {"f", "fills/messages"},
    };
    // The order keys as configured; an unbound one is said so.
    auto bound = [&](std::initializer_list<OrderKey> keys) {
        std::string text;
        for (const OrderKey k : keys) {
            if (!text.empty()) text += ", ";
            text += hotkeys.order_key_text(k).value_or("(none)");
        }
        return text;
    };
    const std::pair<std::string, const char*> order_keys[] = {
        {bound({OrderKey::TickToward, OrderKey::TickAway}), "tick to/from market"},
        {bound({OrderKey::ChangePrice, OrderKey::ChangeQuantity}), "new price/quantity"},
        {bound({OrderKey::Flatten}), "flatten (asks y)"},
    };
    std::vector<std::string> lines = {"Keys"};
    for (std::size_t i = 0; i < std::size(kKeys); i += 2) {
        std::string line = fmt::format("  {:<15}{:<20}", kKeys[i].first, kKeys[i].second);
        // Guards the last line when the number of entries is odd.
        if (i + 1 < std::size(kKeys)) line += fmt::format("{:<15}{}", kKeys[i + 1].first, kKeys[i + 1].second);
        lines.push_back(std::move(line));
    }
    lines.push_back(fmt::format("  {:<15}{:<20}{:<15}{}", order_keys[0].first, order_keys[0].second,
                                order_keys[1].first, order_keys[1].second));
    // Names only the keys that are bound, and the remark disappears when none is. Flatten is left
    // out since it does not act on the selected order.
    std::string on_order;
    for (const OrderKey k : {OrderKey::TickToward, OrderKey::TickAway, OrderKey::ChangePrice, OrderKey::ChangeQuantity})
        if (const auto text = hotkeys.order_key_text(k)) on_order += (on_order.empty() ? "" : " ") + *text;
    lines.push_back(fmt::format("  {:<15}{:<20}{}", order_keys[2].first, order_keys[2].second,
                                on_order.empty() ? std::string() : fmt::format("({}: the selected order)", on_order)));
    lines.push_back("");
    lines.push_back(ui.armed ? "Hotkeys (focused symbol; ARMED: they send at once)"
                             : "Hotkeys (focused symbol; unarmed: they build a ticket)");
    for (const auto& h : hotkeys.bindings) {
        std::string detail;
        if (h.quantity) detail += " qty " + shares_text(*h.quantity);
        if (h.price_offset) detail += " offset " + fmtx::display_f64(*h.price_offset);
        if (h.allow_short) detail += " may short";
        // Both offsets are required, as in the order builder, where a binding with just one of
        // them builds no bracket.
        if (h.stop_loss_offset && h.take_profit_offset)
            detail += fmt::format(" stop {} target {}", fmtx::display_f64(*h.stop_loss_offset),
                                  fmtx::display_f64(*h.take_profit_offset));
        lines.push_back(fmt::format("  {:<15}{}{}", h.key_text, action_name(h.action), detail));
    }
    if (hotkeys.bindings.empty()) lines.push_back("  (none)");
    // Placed last, so on a low screen these lines are cut before the keys are; the box's count
    // then points to the message log.
    if (!ui.startup_problems.empty()) {
        lines.push_back("");
        lines.push_back("Ignored at start-up");
        for (const auto& p : ui.startup_problems) lines.push_back("  " + p);
    }
    draw_box(g, "Help", std::move(lines), ": the message log lists every problem");
}

}  // namespace

int price_decimals(double price) { return std::fabs(price) >= 1 || price == 0 ? 2 : 4; }

// Without thousands separators, unlike money_text: 1234.5 gives "1234.50". The function of the
// same name in order_builder.cpp is a separate one that takes its decimals from the caller.
std::string price_text(std::optional<double> price) {
    if (!price || !std::isfinite(*price)) return "--";
    return fmtx::fixed(*price, price_decimals(*price));
}

// The minus comes with the number; a plus is added on request and only above zero, so 1234.5 gives
// "+1,234.50" and zero stays unsigned.
std::string money_text(std::optional<double> value, bool with_sign) {
    if (!value || !std::isfinite(*value)) return "--";
    std::string text = group_thousands(fmtx::fixed(*value, 2));
    if (with_sign && *value > 0) text = "+" + text;
    return text;
}

// Whole counts are grouped and have no decimals. Fractions, infinities, NaN (never equal to
// itself) and sizes from 1e15 up go to display_f64 as they are.
std::string shares_text(double quantity) {
    if (quantity == std::floor(quantity) && std::fabs(quantity) < 1e15)
        return group_thousands(fmt::format("{:.0f}", quantity));
    return fmtx::display_f64(quantity);
}

std::string clock_text(std::int64_t epoch_ms) {
    // Division rounds towards zero, so a time before the epoch needs one second less when
    // milliseconds remain: -1500 ms becomes -2 s, while -2000 ms stays at -2 s.
    const std::int64_t secs = epoch_ms / 1000 - (epoch_ms % 1000 < 0 ? 1 : 0);
    // When the zone cannot be had, the seconds are shown unshifted, which is UTC.
    if (const auto* zone = eastern_zone()) return fmtx::time_of_day(zone->to_local(secs));
    return fmtx::time_of_day(secs);
}

void render(const ViewModel& vm, const UiState& ui, const HotkeyTable& hotkeys, std::int64_t now_ms, Grid& g) {
    // Every row is reset first, so nothing of an earlier frame shows where this one draws nothing.
    for (int y = 0; y < g.height(); ++y) g.fill(y, 0, g.width(), Role::Normal);
    // Has to come before layout_for, whose pane sizes do not hold on a screen that is too small.
    if (!screen_fits(g.width(), g.height())) {
        const std::string lines[] = {
            "Terminal too small",
            fmt::format("{}x{}, need at least {}x{}", g.width(), g.height(), kMinWidth, kMinHeight),
            "q quits",
        };
        const int top = std::max(0, g.height() / 2 - 1);
        for (int i = 0; i < 3; ++i) {
            const int len = static_cast<int>(lines[i].size());
            g.put(top + i, std::max(0, (g.width() - len) / 2), lines[i], i == 0 ? Role::Warning : Role::Normal);
        }
        return;
    }
    const Layout l = layout_for(g.width(), g.height());
    draw_top_bar(g, vm, ui, now_ms);
    draw_watch(g, l.watch, vm, ui);
    draw_depth(g, l.depth, vm, ui);
    draw_tape(g, l.tape, vm, ui);
    draw_positions(g, l.positions, vm, ui);
    draw_orders(g, l.orders, vm, ui);
    draw_messages(g, l.messages, vm, ui);
    // After the panes, because a long notice also takes the row above, which is their last one;
    // drawn earlier, it would be overwritten.
    draw_message_line(g, vm, ui);
    // The boxes come last so they lie on top of everything else.
    if (ui.mode == InputMode::Help) draw_help(g, hotkeys, ui);
    if (ui.mode == InputMode::ConfirmFlatten) draw_flatten(g, ui);
}

}  // namespace quorvane::tui
