// What the screen draws: the market and account data (ViewModel, filled by
// the controller from the live session) and the screen's own state (UiState,
// changed only by the Keyboard). Both are plain values with no locks; one
// thread, the drawing thread, owns them.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::tui {

enum class ConnectionState { Connecting, Connected, Reconnecting, Disconnected };
const char* connection_text(ConnectionState state);

enum class Borrow { Unknown, Easy, Hard };

struct QuoteRow {
    std::optional<double> bid;
    std::optional<double> ask;
    std::optional<double> last;
    std::optional<double> change;  // last minus the previous close
    std::optional<std::int64_t> volume;
    Borrow borrow = Borrow::Unknown;
};

struct DepthRow {
    double price = 0;
    std::int64_t size = 0;
    int venues = 0;
};

// Where a print traded against the quote at its time.
enum class PrintSide { Unknown, AtBid, Between, AtAsk };
// AtAsk at or above the ask, AtBid at or below the bid, Between inside the
// spread, Unknown without a two-sided quote.
PrintSide classify_print(double price, std::optional<double> bid, std::optional<double> ask);

struct Print {
    std::int64_t time_ms = 0;
    double price = 0;
    double size = 0;
    std::string exchange;
    PrintSide side = PrintSide::Unknown;
};

struct PositionRow {
    std::string symbol;
    double quantity = 0;  // negative when short
    std::optional<double> cost_basis;
    std::optional<double> last;
    std::optional<double> open_pl;
};

// A value rounded to whole cents; none when it is none or not finite. Each
// position row's open P&L is shown so, and the top bar's total is the sum of
// these very values (open_pl_total), so it always equals the sum of the rows.
std::optional<double> whole_cents(std::optional<double> value);
// The sum of the rows' open P&L; none when a row has none (a partial sum
// would pass for the whole).
std::optional<double> open_pl_total(const std::vector<PositionRow>& rows);

struct OrderRow {
    std::string id;
    std::string symbol;
    std::string side;  // "BUY" / "SELL"
    std::string type;  // "LMT", "MKT", ...
    double quantity = 0;
    double filled = 0;
    std::optional<double> price;
    std::string status;
    std::optional<double> stop = std::nullopt;  // a stop order's trigger price
};

struct LocateRow {
    std::string id;
    std::string symbol;
    std::string status;  // "Pending", "Quoted", ...
    std::optional<std::int64_t> available;
    std::optional<double> rate_per_share;
    std::optional<double> total_cost;
};

// One of the day's fills as the fills view shows it.
struct FillRow {
    std::int64_t time_ms = 0;
    std::string symbol;
    std::string side;  // "BUY" / "SELL"
    double quantity = 0;
    double price = 0;
    std::optional<double> realized;  // what it realized (FIFO); none: closed shares of unknown cost
};

enum class MessageKind { Fill, Ack, Rejection, Error, Info };
const char* message_kind_text(MessageKind kind);

struct Message {
    std::uint64_t id = 0;
    std::int64_t time_ms = 0;
    MessageKind kind = MessageKind::Info;
    std::string text;
    bool acknowledged = false;  // only rejections wait for it
    std::uint64_t ticket = 0;   // the OrderTicket whose send this answers; 0: none
};

// What the broker said of a symbol typed at the prompt.
enum class SymbolCheck {
    Known,
    Unknown,    // the broker has no such instrument
    Unchecked,  // no answer (not connected, or the lookup failed): it cannot be told
};

struct ViewModel {
    std::string broker;   // "DXtrade", "IBKR"
    std::string account;  // the current account id
    std::optional<bool> paper;  // unknown counts as live wherever safety depends on it
    ConnectionState connection = ConnectionState::Connecting;
    std::string connection_detail;  // e.g. "retry in 4 s"
    std::optional<double> equity;
    std::optional<double> cash;
    std::optional<double> available_funds;
    std::optional<double> open_pl;  // open_pl_total(positions)
    // The day's realized P&L (day_record over the day's fills); none until
    // the broker told the day's fills, or when shares of unknown cost closed.
    std::optional<double> realized_pl;
    // realized_pl + open_pl, in whole cents; none unless both are known.
    std::optional<double> day_pl;
    std::vector<FillRow> fills;  // the day's, newest first
    std::map<std::string, QuoteRow> quotes;  // by symbol
    // The broker's quotes carry the previous close: the watch list has a CHG
    // column (without it the column would only ever show dashes).
    bool quotes_carry_close = false;
    // Level 2 and time and sales of the focused symbol, newest print first.
    std::vector<DepthRow> bids;
    std::vector<DepthRow> asks;
    std::vector<Print> prints;
    std::vector<PositionRow> positions;
    std::vector<OrderRow> orders;  // working orders
    std::vector<LocateRow> locates;
    // Shares a locate of the symbol is needed for: what the last short the
    // screen refused for want of located shares lacked, else the part of the
    // short position and the working shorts no accepted locate covers (the
    // borrow check's count). The locate prompt offers it.
    std::map<std::string, std::int64_t> locate_need;
    std::vector<Message> messages;  // oldest first
    // Answers to Controller::look_up, by symbol; a symbol being looked up has none.
    std::map<std::string, SymbolCheck> symbol_checks;
};

// The order the message log shows: rejections not yet acknowledged first,
// then everything else, each newest first.
std::vector<const Message*> message_order(const ViewModel& vm);

enum class Pane { Watch, Positions, Orders, Messages };
inline constexpr int kPaneCount = 4;

enum class InputMode {
    Normal,
    SymbolPrompt,
    LocatePrompt,
    PricePrompt,     // a new price for the order in UiState::changing
    QuantityPrompt,  // a new quantity for it
    Ticket,
    ConfirmArm,
    ConfirmFlatten,  // the ticket lists everything flatten does; y sends it
    ConfirmQuit,     // work is under way (UiState::leaving); y quits
    Help,
};

// An order the controller has built from a hotkey but not sent. `id` names it
// to the controller; `summary` is the one line the screen shows.
struct OrderTicket {
    std::uint64_t id = 0;
    std::string summary;
    // The same order went out moments ago: the key must be pressed again.
    bool needs_second_press = false;
    // Each step it takes, where it takes several (flatten), one line each.
    std::vector<std::string> details = {};

    friend bool operator==(const OrderTicket&, const OrderTicket&) = default;
};

struct UiState {
    std::vector<std::string> watch;  // in the order symbols were added
    std::string focus;               // empty until a symbol is focused
    Pane pane = Pane::Watch;
    std::array<int, kPaneCount> selected{};  // row index per pane
    // The id of the order selected in the orders pane, as last drawn: its row
    // follows it as orders come and go, and the order keys act on it (refused
    // when it ended since; the next frame selects the row in its place).
    std::optional<std::string> selected_order;
    InputMode mode = InputMode::Normal;
    std::string prompt;                // the symbol, the locate's shares, or an order's new value being typed
    std::optional<OrderRow> changing;  // the order the price or quantity prompt changes
    std::optional<OrderTicket> ticket;  // unarmed: waiting for Enter or Esc
    bool armed = false;
    std::string notice;  // the message line: why an action did nothing, what happened
    bool show_fills = false;  // the messages pane shows the day's fills instead
    std::string leaving;      // ConfirmQuit: what is under way that quitting would cut short
    std::vector<std::string> startup_problems;
    // The terminal is below the screen's size: only the notice shows, so no
    // key but q may act (nothing the trader cannot see is built or sent).
    bool too_small = false;
    bool quit = false;
};

}  // namespace quorvane::tui
