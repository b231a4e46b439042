// Golden screens: a fixed view rendered into the in-memory grid with a pinned
// clock, compared line for line with tests/unit/tui_golden/*.txt. Set
// QUORVANE_UPDATE_GOLDEN=1 to rewrite the files after a deliberate change,
// then read the diff.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tui/screen.h"
#include "tui/theme.h"

namespace quorvane::tui {
namespace {

constexpr std::int64_t kNow = 1797345005000;  // 2026-12-15 09:30:05 ET

std::string golden_path(const std::string& name) {
    return std::string(QUORVANE_SOURCE_DIR) + "/tests/unit/tui_golden/" + name + ".txt";
}

void expect_golden(const Grid& grid, const std::string& name) {
    const std::string actual = grid.text() + "\n";
    if (const char* update = std::getenv("QUORVANE_UPDATE_GOLDEN"); update && *update == '1') {
        std::ofstream(golden_path(name)) << actual;
        return;
    }
    std::ifstream in(golden_path(name));
    ASSERT_TRUE(in) << "missing " << golden_path(name);
    std::stringstream expected;
    expected << in.rdbuf();
    EXPECT_EQ(actual, expected.str());
}

ViewModel sample_view() {
    ViewModel vm;
    vm.broker = "DXtrade";
    vm.account = "D1001";
    vm.paper = true;
    vm.connection = ConnectionState::Connected;
    vm.equity = 125000.5;
    vm.cash = 98765.43;
    vm.available_funds = 80000;
    vm.open_pl = -1234.5;
    vm.quotes["AAPL"] = {189.12, 189.14, 189.13, 1.27, 51234567, Borrow::Easy};
    vm.quotes["GME"] = {0.8123, 0.8150, 0.8131, -0.0412, 987654, Borrow::Hard};
    vm.quotes["TSLA"] = {250.05, 250.10, 250.07, -3.5, 22000100, Borrow::Easy};
    vm.quotes_carry_close = true;
    for (int i = 0; i < 12; ++i) {
        vm.bids.push_back({250.05 - 0.01 * i, 100L * (i + 1), 1 + i % 3});
        vm.asks.push_back({250.10 + 0.01 * i, 200L * (i + 1), 1 + (i + 1) % 3});
    }
    const PrintSide sides[] = {PrintSide::AtAsk, PrintSide::AtBid, PrintSide::Between, PrintSide::Unknown};
    for (int i = 0; i < 12; ++i)
        vm.prints.push_back({kNow - 1000L * i, i % 2 ? 250.05 : 250.10, 100.0 * (i + 1), i % 2 ? "NSDQ" : "ARCA",
                             sides[i % 4]});
    vm.positions = {{"TSLA", 200, 248.5, 250.07, 314.0}, {"GME", -500, 0.85, 0.8131, 18.45}};
    vm.orders = {{"9001", "TSLA", "SELL", "LMT", 100, 0, 252.0, "Working"},
                 {"9002", "GME", "BUY", "LMT", 500, 200, 0.8, "Partial"},
                 {"9003", "AAPL", "BUY", "MKT", 10, 0, std::nullopt, "Pending"}};
    vm.messages = {
        {1, kNow - 60000, MessageKind::Info, "connected to D1001", false},
        {2, kNow - 30000, MessageKind::Fill, "BUY 200 GME @ 0.8000", false},
        {3, kNow - 20000, MessageKind::Rejection, "order 9004 GME SELL 100: not enough shares to borrow", false},
        {4, kNow - 10000, MessageKind::Ack, "order 9003 AAPL accepted", false},
        {5, kNow - 5000, MessageKind::Error, "depth subscription failed: HTTP 503", false},
    };
    return vm;
}

UiState sample_ui() {
    UiState ui;
    ui.watch = {"TSLA", "AAPL", "GME"};
    ui.focus = "TSLA";
    return ui;
}

const HotkeyTable& hotkeys() {
    static const HotkeyTable table = load_hotkeys(default_hotkeys());
    return table;
}

TEST(TuiScreen, At80x24EverythingFits) {
    Grid grid(80, 24);
    render(sample_view(), sample_ui(), hotkeys(), kNow, grid);
    expect_golden(grid, "80x24");
}

TEST(TuiScreen, At160x48TheRoomIsUsed) {
    Grid grid(160, 48);
    UiState ui = sample_ui();
    ui.pane = Pane::Orders;
    ui.selected[2] = 1;
    render(sample_view(), ui, hotkeys(), kNow, grid);
    expect_golden(grid, "160x48");
}

TEST(TuiScreen, BelowTheMinimumSaysSo) {
    Grid grid(79, 24);
    render(sample_view(), sample_ui(), hotkeys(), kNow, grid);
    expect_golden(grid, "too_small");
    Grid short_grid(80, 23);
    render(sample_view(), sample_ui(), hotkeys(), kNow, short_grid);
    EXPECT_NE(short_grid.text().find("Terminal too small"), std::string::npos);
}

// A rejection stays pinned at the top of the log, marked '!', until it is
// acknowledged; then it takes its place by time like any other line.
TEST(TuiScreen, ARejectionStaysUntilAcknowledged) {
    ViewModel vm = sample_view();
    UiState ui = sample_ui();
    ui.pane = Pane::Messages;
    Grid grid(80, 24);
    render(vm, ui, hotkeys(), kNow, grid);
    expect_golden(grid, "rejection");

    vm.messages[2].acknowledged = true;
    Grid after(80, 24);
    render(vm, ui, hotkeys(), kNow, after);
    EXPECT_EQ(after.row_text(20), ">09:30:00 ERROR  depth subscription failed: HTTP 503");
    EXPECT_EQ(after.text().find("[Enter: acknowledge]"), std::string::npos);
}

TEST(TuiScreen, ModesAndOverlaysUseTheMessageLine) {
    UiState ui = sample_ui();
    ui.mode = InputMode::Ticket;
    ui.ticket = OrderTicket{7, "BUY 100 TSLA LMT 250.10 DAY", false};
    Grid grid(80, 24);
    render(sample_view(), ui, hotkeys(), kNow, grid);
    EXPECT_EQ(grid.row_text(23), "TICKET BUY 100 TSLA LMT 250.10 DAY  -- Enter sends, Esc drops");
    // A notice wider than the screen breaks at a space onto the row above.
    UiState noticed = sample_ui();
    noticed.notice = "Alt+1 limit_sell GME: Cannot short 1 GME: it is hard to borrow and accepted locates cover 0 "
                     "shares; nothing sent";
    Grid two_rows(80, 24);
    render(sample_view(), noticed, hotkeys(), kNow, two_rows);
    EXPECT_EQ(two_rows.row_text(22), "Alt+1 limit_sell GME: Cannot short 1 GME: it is hard to borrow and accepted");
    EXPECT_EQ(two_rows.row_text(23), "locates cover 0 shares; nothing sent");

    // A long order keeps its whole text; the hint shortens.
    ui.ticket = OrderTicket{8, "CLOSE HALF: SELL 51 AAPL LMT 189.89 (bid 189.94 - 0.05)", false};
    Grid narrow(80, 24);
    render(sample_view(), ui, hotkeys(), kNow, narrow);
    EXPECT_EQ(narrow.row_text(23), "TICKET CLOSE HALF: SELL 51 AAPL LMT 189.89 (bid 189.94 - 0.05)  Enter/Esc");

    UiState quitting = sample_ui();
    quitting.mode = InputMode::ConfirmQuit;
    quitting.leaving = "the change of order 55";
    Grid asked(80, 24);
    render(sample_view(), quitting, hotkeys(), kNow, asked);
    EXPECT_EQ(asked.row_text(23), "QUIT with the change of order 55 under way? y = quit, any other key = stay");

    ui.mode = InputMode::Help;
    ui.startup_problems = {"hotkey \"Hyper+1\" (limit_buy): unknown modifier 'Hyper'; ignored"};
    Grid help(80, 24);
    render(sample_view(), ui, hotkeys(), kNow, help);
    expect_golden(help, "help");
}

// The order keys' prompts name the order they change; a change's ticket too
// wide for one row takes two; flatten's list shows every step before the y.
TEST(TuiScreen, OrderChangesAndFlattenShowWhatTheyDo) {
    UiState ui = sample_ui();
    ui.mode = InputMode::PricePrompt;
    ui.changing = OrderRow{"9002", "GME", "BUY", "LMT", 500, 200, 0.8, "Partial"};
    ui.prompt = "0.81";
    Grid prompt(80, 24);
    render(sample_view(), ui, hotkeys(), kNow, prompt);
    EXPECT_EQ(prompt.row_text(23), "Order 9002 BUY 500 GME LMT 0.8000: new price 0.81_  (Enter changes, Esc keeps)");

    ui.mode = InputMode::Ticket;
    ui.ticket = OrderTicket{9, "REPLACE order 9002 (BUY 500 GME): limit 0.80 -> 0.81 -- cancel, then a new order: its "
                               "place in the queue is lost"};
    Grid ticket(80, 24);
    render(sample_view(), ui, hotkeys(), kNow, ticket);
    EXPECT_EQ(ticket.row_text(22) + " " + ticket.row_text(23),
              "TICKET " + ui.ticket->summary + "  Enter/Esc");

    ui.mode = InputMode::ConfirmFlatten;
    ui.ticket = OrderTicket{10, "FLATTEN D1001 (paper): cancel 1 order(s), then close 1 position(s)", false,
                            {"cancel order 9002: BUY 300 GME LMT 0.80", "close TSLA: SELL 100 (a market order)"}};
    Grid flatten(80, 24);
    render(sample_view(), ui, hotkeys(), kNow, flatten);
    const std::string text = flatten.text();
    for (const char* line : {"+- Flatten ", "| FLATTEN D1001 (paper): cancel 1 order(s), then close 1 position(s)",
                             "|   cancel order 9002: BUY 300 GME LMT 0.80", "|   close TSLA: SELL 100 (a market order)",
                             "| y flattens; any other key keeps everything as it is"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    EXPECT_EQ(flatten.row_text(23), "FLATTEN? y = do everything listed, any other key = nothing");
}

// Colour is never the only signal: the badge, the mode, print sides, signs
// and the selection all read in plain text, and carry the matching roles.
TEST(TuiScreen, MeaningIsInTextAndRole) {
    UiState ui = sample_ui();
    ui.armed = true;
    ViewModel vm = sample_view();
    vm.paper = false;
    Grid grid(80, 24);
    render(vm, ui, hotkeys(), kNow, grid);
    const std::string top = grid.row_text(0);
    const auto live = top.find(" LIVE ");
    ASSERT_NE(live, std::string::npos);
    EXPECT_EQ(grid.at(0, static_cast<int>(live) + 1).role, Role::BadgeLive);
    const auto armed = top.find(" ARMED ");
    ASSERT_NE(armed, std::string::npos);
    EXPECT_EQ(grid.at(0, static_cast<int>(armed) + 1).role, Role::Armed);
    // The first print is at the ask: '+', "ASK" and the Up role; the second at the bid.
    const std::string ask_row = grid.row_text(8).substr(40);
    const std::string bid_row = grid.row_text(9).substr(40);
    EXPECT_EQ(ask_row.substr(0, 1), "+");
    EXPECT_NE(ask_row.find("ASK"), std::string::npos);
    EXPECT_EQ(grid.at(8, 40 + 10).role, Role::Up);
    EXPECT_EQ(bid_row.substr(0, 1), "-");
    EXPECT_NE(bid_row.find("BID"), std::string::npos);
    EXPECT_EQ(grid.at(9, 40 + 10).role, Role::Down);
}

// A broker without a previous close gets no CHG column of dashes.
TEST(TuiScreen, NoChangeColumnWithoutAPreviousClose) {
    ViewModel vm = sample_view();
    vm.quotes_carry_close = false;
    Grid grid(80, 24);
    render(vm, sample_ui(), hotkeys(), kNow, grid);
    EXPECT_EQ(grid.row_text(2), ">WATCH            BID        ASK       LAST      VOLUME BORROW");
    EXPECT_EQ(grid.row_text(3), ">TSLA          250.05     250.10     250.07  22,000,100    ETB");
}

// CHG has the decimals of the symbol's own prices: a $190 stock's change of
// 0.45 is "+0.45" like its quote, never "+0.4500"; a sub-dollar one keeps four.
TEST(TuiScreen, TheChangeHasTheDecimalsOfItsPrices) {
    struct Case {
        double last, change;
        std::string shown;
        Role role;
    };
    const Case cases[] = {
        {190.45, 0.45, "+0.45", Role::Up},     {190.45, -3.5, "-3.50", Role::Down},
        {1.20, -0.05, "-0.05", Role::Down},    {0.8131, -0.0412, "-0.0412", Role::Down},
        {0.8131, 1.25, "+1.2500", Role::Up},   {190.00, 0.004, "0.00", Role::Normal},
        {190.00, -0.004, "0.00", Role::Normal},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.last) + " " + std::to_string(c.change));
        ViewModel vm = sample_view();
        vm.quotes["TSLA"].last = c.last;
        vm.quotes["TSLA"].change = c.change;
        UiState ui = sample_ui();
        ui.pane = Pane::Orders;  // the row unselected, so its colour shows
        Grid grid(80, 24);
        render(vm, ui, hotkeys(), kNow, grid);
        // WATCH 9, BID 10, ASK 10, LAST 10, then CHG 9 (right-aligned), each after a space.
        const std::string row = grid.row_text(3);
        const std::string cell = row.substr(1 + 9 + 1 + 10 + 1 + 10 + 1 + 10 + 1, 9);
        EXPECT_EQ(cell.substr(cell.find_first_not_of(' ')), c.shown) << row;
        EXPECT_EQ(grid.at(3, 1 + 9 + 1 + 10 + 1 + 10 + 1 + 10 + 1 + 8).role, c.role) << row;
    }
}

// The exchange of a print shows whole where the tape has room; a name longer
// than the room ends in "..." rather than passing for another venue.
TEST(TuiScreen, ExchangeNamesAreWholeOrMarked) {
    struct Case {
        int width, height;
        std::string exchange, shown;
    };
    const Case cases[] = {
        {80, 24, "NASDAQ", "NASDAQ"},
        {80, 24, "DRCTEDGE", "DRCTEDGE"},
        {80, 24, "NYSENATIONAL", "NYSEN..."},
        {200, 60, "NYSENATIONAL", "NYSEN..."},      // the right-hand tape is 40 wide too
        {120, 24, "NYSENATIONAL", "NYSENATIONAL"},  // a stacked tape of 80
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.exchange + " at " + std::to_string(c.width));
        ViewModel vm = sample_view();
        vm.prints[0].exchange = c.exchange;
        Grid grid(c.width, c.height);
        render(vm, sample_ui(), hotkeys(), kNow, grid);
        const std::string row = grid.row_text(c.width >= 160 ? 3 : 8);
        EXPECT_NE(row.find(" 100 " + c.shown + " "), std::string::npos) << row;
        EXPECT_TRUE(row.ends_with(" ASK")) << row;
    }
}

// At 80x24 the positions pane shows two rows: the focused symbol's position
// is scrolled into sight and marked, unless the trader is moving in the pane.
TEST(TuiScreen, TheFocusedPositionStaysInSight) {
    ViewModel vm = sample_view();
    vm.positions.push_back({"AAPL", 10, 180.0, 189.13, 91.3});
    UiState ui = sample_ui();
    ui.focus = "AAPL";
    Grid grid(80, 24);
    render(vm, ui, hotkeys(), kNow, grid);
    EXPECT_EQ(grid.row_text(13), " POSITIONS      QTY       COST       LAST     OPEN P&L                    2-3/3");
    EXPECT_EQ(grid.row_text(15), "*AAPL           +10     180.00     189.13       +91.30");

    ui.pane = Pane::Positions;
    Grid moving(80, 24);
    render(vm, ui, hotkeys(), kNow, moving);
    EXPECT_EQ(moving.row_text(14), ">TSLA          +200     248.50     250.07      +314.00");
}

TEST(TuiScreen, TheLocatePromptNamesTheSymbol) {
    UiState ui = sample_ui();
    ui.mode = InputMode::LocatePrompt;
    ui.prompt = "350";
    Grid grid(80, 24);
    render(sample_view(), ui, hotkeys(), kNow, grid);
    EXPECT_EQ(grid.row_text(23), "Locate TSLA shares: 350_   (Enter requests, Esc cancels)");
}

// While the stream is down the prices on screen are old: their panes say
// STALE in words and the prices are dimmed, which every theme shows.
TEST(TuiScreen, PricesAreMarkedStaleWhileNotConnected) {
    ViewModel vm = sample_view();
    vm.connection = ConnectionState::Reconnecting;
    vm.connection_detail = "retry in 3 s";
    Grid grid(80, 24);
    render(vm, sample_ui(), hotkeys(), kNow, grid);
    EXPECT_TRUE(grid.row_text(2).ends_with(" STALE")) << grid.row_text(2);  // watch
    ASSERT_TRUE(grid.row_text(13).starts_with(" POSITIONS"));
    EXPECT_TRUE(grid.row_text(13).ends_with(" STALE")) << grid.row_text(13);
    const std::string aapl = grid.row_text(4);  // not the selected row, which is painted as such
    ASSERT_TRUE(aapl.starts_with(" AAPL"));
    for (const char* price : {"189.12", "189.14", "189.13"})
        EXPECT_EQ(grid.at(4, static_cast<int>(aapl.find(price))).role, Role::Dim) << price;
    ASSERT_TRUE(grid.row_text(8).starts_with("   250.05"));
    EXPECT_EQ(grid.at(8, 4).role, Role::Dim);  // the best bid of the depth
    for (const char* theme : {"dark", "light", "mono"})
        EXPECT_TRUE(choose_theme(std::string(theme), false).theme.style(Role::Dim).dim) << theme;

    vm.connection = ConnectionState::Connected;
    Grid connected(80, 24);
    render(vm, sample_ui(), hotkeys(), kNow, connected);
    EXPECT_EQ(connected.text().find("STALE"), std::string::npos);
    EXPECT_EQ(connected.at(4, static_cast<int>(aapl.find("189.12"))).role, Role::Bid);
}

// Server texts (symbols, statuses, rejection reasons) reach the terminal only
// as printable text: controls and bidirectional marks become '?'.
TEST(TuiScreen, ServerTextCannotControlTheTerminal) {
    ViewModel vm = sample_view();
    vm.orders[0].status = "Work\u202Eing";
    vm.orders[1].symbol = "G\x1b[2JME";
    vm.messages.push_back({6, kNow, MessageKind::Rejection, "order 9 rejected: \x07" "bad\u2066 \xff", false});
    Grid grid(80, 24);
    render(vm, sample_ui(), hotkeys(), kNow, grid);
    for (int y = 0; y < grid.height(); ++y)
        for (int x = 0; x < grid.width(); ++x) {
            const char32_t ch = grid.at(y, x).ch;
            EXPECT_TRUE(ch >= 0x20 && !(ch >= 0x7f && ch < 0xa0) && ch != 0x202E && ch != 0x2066)
                << "row " << y << " col " << x << " U+" << std::hex << static_cast<std::uint32_t>(ch);
        }
    const std::string text = grid.text();
    EXPECT_NE(text.find("Work?ing"), std::string::npos);
    EXPECT_NE(text.find("G?[2JME"), std::string::npos);
    EXPECT_NE(text.find("order 9 rejected: ?bad? ?"), std::string::npos);
}

TEST(TuiTheme, NamesFallBackAndNoColorWins) {
    EXPECT_EQ(choose_theme(std::nullopt, false).theme.name, "dark");
    EXPECT_EQ(choose_theme(std::string("light"), false).theme.name, "light");
    const auto mono = choose_theme(std::string("mono"), false);
    EXPECT_FALSE(mono.theme.colour);
    const auto unknown = choose_theme(std::string("neon"), false);
    EXPECT_EQ(unknown.theme.name, "dark");
    EXPECT_EQ(unknown.notice, "Unknown theme \"neon\": using dark (themes: dark, light, mono)");
    const auto no_color = choose_theme(std::string("light"), true);
    EXPECT_EQ(no_color.theme.name, "mono");
    EXPECT_FALSE(no_color.theme.colour);
    EXPECT_TRUE(no_color.notice.empty());
    // Without colour, the roles that carry meaning still differ by attribute.
    EXPECT_TRUE(no_color.theme.style(Role::BadgeLive).reverse);
    EXPECT_TRUE(no_color.theme.style(Role::Armed).reverse);
    EXPECT_TRUE(no_color.theme.style(Role::Selected).reverse);
}

TEST(TuiScreen, NumbersRenderForTraders) {
    EXPECT_EQ(price_text(250.1), "250.10");
    EXPECT_EQ(price_text(0.81234), "0.8123");
    EXPECT_EQ(price_text(std::nullopt), "--");
    EXPECT_EQ(money_text(1234567.891), "1,234,567.89");
    EXPECT_EQ(money_text(-1234.5, true), "-1,234.50");
    EXPECT_EQ(money_text(12.0, true), "+12.00");
    EXPECT_EQ(shares_text(-1500), "-1,500");
    EXPECT_EQ(shares_text(0.5), "0.5");
    EXPECT_EQ(clock_text(kNow), "09:30:05");
    EXPECT_EQ(classify_print(10.02, 10.00, 10.02), PrintSide::AtAsk);
    EXPECT_EQ(classify_print(9.99, 10.00, 10.02), PrintSide::AtBid);
    EXPECT_EQ(classify_print(10.01, 10.00, 10.02), PrintSide::Between);
    EXPECT_EQ(classify_print(10.01, std::nullopt, 10.02), PrintSide::Unknown);
}

}  // namespace
}  // namespace quorvane::tui

namespace quorvane::tui {
namespace {

std::vector<std::string> lines_of(const Grid& grid) {
    std::vector<std::string> out;
    std::istringstream in(grid.text());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The day's figures join the top bar once known (Cash, then Avail, give way
// at 80 columns), and f shows the day's fills in the messages pane.
TEST(TuiScreen, DayFiguresInTheTopBarAndTheFillsView) {
    ViewModel vm = sample_view();
    vm.realized_pl = 1000.0;
    vm.day_pl = -234.5;
    vm.fills = {{kNow - 60'000, "TSLA", "SELL", 100, 250.07, 162.0},
                {kNow - 120'000, "TSLA", "BUY", 300, 248.45, 0.0}};
    Grid narrow(80, 24);
    render(vm, sample_ui(), hotkeys(), kNow, narrow);
    EXPECT_EQ(lines_of(narrow).at(1), " Equity 125,000.50  Open P&L -1,234.50  Realized +1,000.00  Day P&L -234.50");
    Grid wide(160, 48);
    render(vm, sample_ui(), hotkeys(), kNow, wide);
    EXPECT_EQ(lines_of(wide).at(1), " Equity 125,000.50  Cash 98,765.43  Avail 80,000.00  Open P&L -1,234.50  "
                                    "Realized +1,000.00  Day P&L -234.50");

    UiState ui = sample_ui();
    ui.show_fills = true;
    render(vm, ui, hotkeys(), kNow, narrow);
    const std::string screen = narrow.text();
    const auto header = screen.find(" FILLS    SIDE      QTY SYMBOL         PRICE     REALIZED");
    ASSERT_NE(header, std::string::npos) << screen;
    const auto newest = screen.find("09:29:05 SELL      100 TSLA          250.07      +162.00", header);
    const auto older = screen.find("09:28:05 BUY       300 TSLA          248.45         0.00", header);
    EXPECT_NE(newest, std::string::npos) << screen;
    EXPECT_LT(newest, older) << "newest first";
    EXPECT_EQ(screen.find("MESSAGES"), std::string::npos);

    ViewModel unknown = sample_view();  // the day's fills not told yet: nothing pretends
    Grid before(80, 24);
    render(unknown, sample_ui(), hotkeys(), kNow, before);
    EXPECT_EQ(lines_of(before).at(1).find("Realized"), std::string::npos);
}

}  // namespace
}  // namespace quorvane::tui
