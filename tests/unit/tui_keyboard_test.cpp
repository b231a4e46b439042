// The screen's keyboard state machine: tables of key sequences and the calls
// they make on the controller, with the message line they leave.
#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "tui/keyboard.h"
#include "tui_fakes.h"

namespace quorvane::tui {
namespace {

// The second field is Alt; of these keys only kAlt1 sets it. Enter is the carriage return, not the
// newline.
constexpr Key kEnter{'\r', false};
constexpr Key kEsc{keycode::kEsc, false};
constexpr Key kTab{'\t', false};
constexpr Key kDown{keycode::kDown, false};
constexpr Key kAlt1{'1', true};

// Keys from text: each character is one key without Alt.
std::vector<Key> typed(std::string_view text) {
    std::vector<Key> keys;
    // The cast keeps a byte above 127 from turning negative where char is signed. Control
    // characters pass through as well, so \t inside a text is the Tab key.
    for (char c : text) keys.push_back({static_cast<unsigned char>(c), false});
    return keys;
}

// The left side is taken by value, so it can grow and be returned while the caller's vector stays
// as it was. One operand must already be a vector on the left, hence std::vector<Key>{kCtrlF} +
// typed("y") in a table below.
std::vector<Key> operator+(std::vector<Key> a, const std::vector<Key>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// Lets typed text and special keys mix in one chain, read left to right: typed("/tsla") + kEnter
// is six keys.
std::vector<Key> operator+(std::vector<Key> a, Key b) {
    a.push_back(b);
    return a;
}

// Each key as the screen's loop hands it over: handled, then the answers the
// data brings taken in.
void press(Keyboard& keyboard, const std::vector<Key>& keys, const ViewModel& vm) {
    for (const Key& k : keys) {
        keyboard.handle(k, vm);
        // Settling after each key, not once at the end, lets a look-up the view already answers
        // finish before the next key. After /tsla and Enter, TSLA is watched and in focus when a
        // following ! is handled; with a single settle at the end, that ! would meet a look-up
        // still out.
        keyboard.settle(vm);
    }
}

// Apart from the paper flag the view is fixed. The expected calls name its ids and rows, so a
// change here changes what the tables below must expect.
ViewModel sample_view(bool paper) {
    ViewModel vm;
    vm.paper = paper;
    // 9001 is on row 0 and 9002 on row 1, so one j or Down in the orders pane selects 9002. The
    // prices and quantities are also what the p and s prompts offer for editing.
    vm.orders = {{"9001", "MSFT", "BUY", "LMT", 50, 0, 410.25, "Working"},
                 {"9002", "TSLA", "SELL", "LMT", 10, 0, 250.10, "Working"}};
    // Both locates are for TSLA, but only L2 is still a quote, so a and d must pass over the
    // accepted L1. MSFT has no locate, which gives the case without a quote.
    vm.locates = {{"L1", "TSLA", "Accepted", 100, 0.01}, {"L2", "TSLA", "Quoted", 100, 0.05}};
    // Enter in the messages pane is expected to acknowledge id 2, the rejection, and so to pass
    // over the fill listed before it.
    vm.messages = {{1, 0, MessageKind::Fill, "filled", false}, {2, 0, MessageKind::Rejection, "no funds", false}};
    // The broker's answers to symbols typed at the prompt.
    for (const char* known : {"TSLA", "AAPL", "MSFT", "CX", "AB"}) vm.symbol_checks[known] = SymbolCheck::Known;
    // Unknown keeps a symbol off the watch list, while Unchecked lets it on with a warning. A
    // symbol with no entry here, such as IBM, is a third case: its look-up has no answer yet and
    // stays out.
    vm.symbol_checks["ZZZZ"] = SymbolCheck::Unknown;
    vm.symbol_checks["OFFL"] = SymbolCheck::Unchecked;
    return vm;
}

// One row of a table: the keys, then the full list of calls they must make. The flags default to a
// paper account with confirm_live on, so only the cases about live accounts spell them out.
struct Case {
    const char* name;
    std::vector<Key> keys;
    std::vector<std::string> calls;
    std::string notice;  // the message line afterwards
    bool paper = true;
    bool confirm_live = true;
};

// Plays each row on a keyboard of its own and compares the whole call list, so a row also proves
// what did not happen: with an empty list, no order, watch or arming call was made.
TEST(TuiKeyboard, KeySequencesMakeTheseCalls) {
    // From the watch list, two Tabs reach the orders and three the messages; one Shift+Tab from
    // the start wraps round to the messages. Ticket ids show replacement: in !C the first ticket
    // is dropped as #1 and Enter sends #2. In the first case for x the rows are TSLA, AAPL, MSFT,
    // with AAPL selected and in focus; once it is removed, MSFT stands in its row and takes the
    // focus.
    const std::vector<Case> cases = {
        {"a typed symbol is watched and focused", typed("/tsla") + kEnter,
         {"look_up TSLA", "watch TSLA", "focus TSLA"}, ""},
        {"Esc drops the typed symbol", typed("/tsla") + kEsc, {}, ""},
        {"backspace edits the prompt", typed("/tsx") + Key{keycode::kBackspace, false} + typed("la") + kEnter,
         {"look_up TSLA", "watch TSLA", "focus TSLA"}, ""},
        {"letters at the prompt never fire hotkeys", typed("/CX") + kEnter, {"look_up CX", "watch CX", "focus CX"}, ""},
        {"the watch list keeps its order; Enter focuses the selected row",
         typed("/aapl") + kEnter + typed("/tsla") + kEnter + typed("k") + kEnter,
         {"look_up AAPL", "watch AAPL", "focus AAPL", "look_up TSLA", "watch TSLA", "focus TSLA", "focus AAPL"}, ""},
        {"a hotkey without focus sends nothing", typed("!"), {},
         "Shift+!: no symbol in focus (/ then a symbol); nothing sent"},
        {"unarmed: a hotkey builds a ticket that Enter sends", typed("/tsla") + kEnter + typed("!") + kEnter,
         {"look_up TSLA", "watch TSLA", "focus TSLA", "prepare limit_buy TSLA qty=1 offset=- armed=false", "send #1"},
         "Sending: #1 limit_buy TSLA"},
        {"unarmed: Esc drops the ticket", typed("/tsla") + kEnter + kAlt1 + kEsc,
         {"look_up TSLA", "watch TSLA", "focus TSLA", "prepare limit_sell TSLA qty=1 offset=0.05 armed=false",
          "drop #1"},
         "Ticket dropped; nothing sent"},
        {"unarmed: other keys leave the ticket waiting", typed("/tsla") + kEnter + typed("!jq"),
         {"look_up TSLA", "watch TSLA", "focus TSLA", "prepare limit_buy TSLA qty=1 offset=- armed=false"},
         "Enter sends the ticket, Esc drops it"},
        {"unarmed: another hotkey replaces the ticket", typed("/tsla") + kEnter + typed("!C") + kEnter,
         {"look_up TSLA", "watch TSLA", "focus TSLA", "prepare limit_buy TSLA qty=1 offset=- armed=false", "drop #1",
          "prepare close_half TSLA qty=- offset=- armed=false", "send #2"},
         "Sending: #2 close_half TSLA"},
        {"paper: A arms at once and a hotkey sends on the key", typed("/tsla") + kEnter + typed("A@"),
         {"look_up TSLA", "watch TSLA", "focus TSLA", "armed", "prepare limit_buy TSLA qty=2 offset=- armed=true",
          "send #1"},
         "Sending: #1 limit_buy TSLA"},
        {"A again disarms", typed("AA"), {"armed", "unarmed"}, "Unarmed: a hotkey builds a ticket that Enter sends"},
        {"live: arming asks first, y confirms", typed("Ay"), {"armed"},
         "ARMED on a live account: hotkeys send at once", false},
        {"live: any other answer stays unarmed", typed("An/tsla") + kEnter + typed("X"),
         {"look_up TSLA", "watch TSLA", "focus TSLA", "prepare close_position TSLA qty=- offset=- armed=false"}, "",
         false},
        {"live with confirm_live off: A arms at once", typed("A"), {"armed"},
         "ARMED on a live account: hotkeys send at once", false, false},
        {"c outside the orders pane cancels nothing", typed("c"), {},
         "Tab to the orders pane and select the order to cancel"},
        {"c cancels the selected order", typed("\t\t") + kDown + typed("c"), {"cancel 9002"},
         "Cancel requested for order 9002 (TSLA)"},
        {"the selection stops at the last order", typed("\t\tjjjc"), {"cancel 9002"},
         "Cancel requested for order 9002 (TSLA)"},
        {"L without focus asks for a symbol", typed("L"), {}, "No symbol in focus: / then a symbol first"},
        {"L requests a locate, a accepts the newest quote", typed("/tsla") + kEnter + typed("L") + kEnter + typed("a"),
         {"look_up TSLA", "watch TSLA", "focus TSLA", "locate TSLA 100", "accept L2"}, "Locate L2 accepted for TSLA"},
        {"d declines", typed("/tsla") + kEnter + typed("d"), {"look_up TSLA", "watch TSLA", "focus TSLA", "decline L2"},
         "Locate L2 declined for TSLA"},
        {"a without a quote says so", typed("/msft") + kEnter + typed("a"),
         {"look_up MSFT", "watch MSFT", "focus MSFT"},
         "No locate quote for MSFT"},
        {"Enter in the messages pane acknowledges the pinned rejection", typed("\t\t\t") + kEnter, {"ack 2"}, ""},
        {"Shift+Tab goes back to the messages pane", std::vector<Key>{{keycode::kBackTab, false}} + kEnter,
         {"ack 2"}, ""},
        {"f shows the day's fills, where Enter acknowledges nothing", typed("\t\t\tf") + kEnter, {}, ""},
        {"f again shows the messages", typed("\t\t\tff") + kEnter, {"ack 2"}, ""},
        {"f says what the pane shows", typed("f"), {}, "The day's fills, newest first (f: back to the messages)"},
        {"an unbound key says so", typed("z"), {}, "z is not bound (? lists the keys)"},
        {"help closes on any key without acting", typed("?c"), {}, ""},
        {"an unknown symbol is said so and not added", typed("/zzzz") + kEnter + typed("!"), {"look_up ZZZZ"},
         "Shift+!: no symbol in focus (/ then a symbol); nothing sent"},
        {"the unknown-symbol answer stays on the message line", typed("/zzzz") + kEnter, {"look_up ZZZZ"},
         "ZZZZ: unknown symbol; not added"},
        {"a symbol the broker could not check is watched", typed("/offl") + kEnter,
         {"look_up OFFL", "watch OFFL", "focus OFFL"}, "OFFL could not be looked up now; watching it anyway"},
        {"a symbol already watched is focused without a lookup",
         typed("/tsla") + kEnter + typed("/aapl") + kEnter + typed("/tsla") + kEnter,
         {"look_up TSLA", "watch TSLA", "focus TSLA", "look_up AAPL", "watch AAPL", "focus AAPL", "focus TSLA"}, ""},
        {"x removes the selected symbol; the focus moves to the row in its place",
         typed("/tsla") + kEnter + typed("/aapl") + kEnter + typed("/msft") + kEnter + typed("k") + kEnter +
             typed("x"),
         {"look_up TSLA", "watch TSLA", "focus TSLA", "look_up AAPL", "watch AAPL", "focus AAPL", "look_up MSFT",
          "watch MSFT", "focus MSFT", "focus AAPL", "unwatch AAPL", "focus MSFT"},
         "AAPL removed from the watch list"},
        {"Delete removes a symbol out of focus and keeps the focus",
         typed("/tsla") + kEnter + typed("/aapl") + kEnter + typed("k") + Key{keycode::kDelete, false},
         {"look_up TSLA", "watch TSLA", "focus TSLA", "look_up AAPL", "watch AAPL", "focus AAPL", "unwatch TSLA"},
         "TSLA removed from the watch list"},
        {"removing the last symbol leaves no focus",
         typed("/tsla") + kEnter + typed("x!"), {"look_up TSLA", "watch TSLA", "focus TSLA", "unwatch TSLA"},
         "Shift+!: no symbol in focus (/ then a symbol); nothing sent"},
        {"while a typed symbol is looked up, hotkeys and L act on nothing",
         typed("/tsla") + kEnter + typed("A/ibm") + kEnter + typed("!L"),
         {"look_up TSLA", "watch TSLA", "focus TSLA", "armed", "look_up IBM"},
         "Still looking up IBM; no locate requested"},
        {"an armed hotkey during the look-up sends nothing", typed("/tsla") + kEnter + typed("A/ibm") + kEnter + typed("!"),
         {"look_up TSLA", "watch TSLA", "focus TSLA", "armed", "look_up IBM"},
         "Shift+!: still looking up IBM; nothing sent"},
        {"x outside the watch list removes nothing", typed("/tsla") + kEnter + kTab + typed("x"),
         {"look_up TSLA", "watch TSLA", "focus TSLA"}, "Tab to the watch list and select the symbol to remove"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new controller for each case restarts the ticket ids, so every row can count from #1
        // whatever the rows before it did.
        FakeController controller;
        Keyboard keyboard(load_hotkeys(default_hotkeys()), controller);
        // Must be set before the first key, since A depends on it: on a live view A waits for a y
        // while this is on, and arms at once when it is off.
        keyboard.set_confirm_live(c.confirm_live);
        const ViewModel vm = sample_view(c.paper);
        press(keyboard, c.keys, vm);
        EXPECT_EQ(controller.calls, c.calls);
        // Only what the last key left is compared. In /zzzz, Enter, ! the hotkey's message has
        // replaced the unknown-symbol answer, which is why the next row checks that answer without
        // the !.
        EXPECT_EQ(keyboard.state().notice, c.notice);
        // This matters for the row that types q while a ticket waits: there q must bring the
        // reminder about Enter and Esc and not quit.
        EXPECT_FALSE(keyboard.state().quit);
    }
}

// The order keys act on the order selected in the orders pane (9001 MSFT BUY
// 50 @ 410.25, then 9002 TSLA SELL 10 @ 250.10), as tickets like a hotkey's;
// flatten lists itself and goes only on a y, armed or not.
TEST(TuiKeyboard, OrderKeysChangeTheSelectedOrderAndFlattenAsksFirst) {
    const Key kBackspace{keycode::kBackspace, false};
    // The control code for Ctrl+F: F is the sixth letter, so the key arrives as 6 with no modifier
    // flag.
    const Key kCtrlF{0x06, false};
    // The prompts open with the order's present value. For p on 410.25, two Backspaces leave 410.
    // and 5x5 adds 55, as the x is ignored: 410.55. For s on 10, one Backspace leaves 1, and 25
    // makes it 125. Six Backspaces empty 410.25, so a lone . is what gets refused. The first Enter
    // closes the prompt and builds the ticket; the second sends it. Flatten differs from a ticket:
    // there Enter counts as a no.
    const std::vector<Case> cases = {
        {"a tick outside the orders pane changes nothing", typed("+"), {},
         "+: Tab to the orders pane and select the order to change"},
        {"unarmed: a tick builds a ticket that Enter sends", typed("\t\t+") + kEnter,
         {"modify 9001 tick_toward", "send #1"}, "Sending: #1 modify 9001"},
        {"unarmed: Esc drops the change", typed("\t\t+") + kEsc, {"modify 9001 tick_toward", "drop #1"},
         "Ticket dropped; nothing sent"},
        {"armed: a tick away sends at once", typed("A\t\tj-"), {"armed", "modify 9002 tick_away", "send #1"},
         "Sending: #1 modify 9002"},
        {"p offers the order's price to edit", typed("\t\tp") + kBackspace + kBackspace + typed("5x5") + kEnter + kEnter,
         {"modify 9001 price 410.55", "send #1"}, "Sending: #1 modify 9001"},
        {"s offers its quantity to edit", typed("\t\tjs") + kBackspace + typed("25") + kEnter + kEnter,
         {"modify 9002 quantity 125", "send #1"}, "Sending: #1 modify 9002"},
        {"letters at the price prompt fire nothing", typed("\t\tpA!q") + kEsc, {}, ""},
        {"a typed price that is no price changes nothing",
         typed("\t\tp") + std::vector<Key>(6, kBackspace) + typed(".") + kEnter, {},
         "Order 9001 not changed: Invalid price \".\": expected a positive finite number"},
        {"flatten lists itself and y sends it", std::vector<Key>{kCtrlF} + typed("y"), {"flatten", "send #1"},
         "Sending: #1 FLATTEN"},
        {"flatten: any other key keeps everything", std::vector<Key>{kCtrlF} + typed("!"), {"flatten", "drop #1"},
         "Flatten dropped; nothing sent"},
        {"flatten asks when armed too", typed("A") + kCtrlF + kEnter, {"armed", "flatten", "drop #1"},
         "Flatten dropped; nothing sent"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeController controller;
        Keyboard keyboard(load_hotkeys(default_hotkeys()), controller);
        // The rows of this table keep the default paper account, so A arms at once and needs no y
        // before the order keys.
        press(keyboard, c.keys, sample_view(c.paper));
        EXPECT_EQ(controller.calls, c.calls);
        EXPECT_EQ(keyboard.state().notice, c.notice);
        // Every sequence must end with no prompt, ticket or question open, since an open one would
        // take the next key as text or as an answer and not as a command.
        EXPECT_EQ(keyboard.state().mode, InputMode::Normal);
    }
}

// A change or flatten that cannot be made says why, on the line and in the log.
TEST(TuiKeyboard, ARefusedChangeOrFlattenSaysWhy) {
    FakeController controller;
    // Both texts come back as errors after the call is recorded. That is why the attempts appear
    // in calls below while no send follows them.
    controller.refuse_modify = "Order 9001 is a MARKET order: it has no price to move";
    controller.refuse_flatten = "nothing to flatten: no working orders and no positions";
    Keyboard keyboard(load_hotkeys(default_hotkeys()), controller);
    ViewModel vm = sample_view(true);
    press(keyboard, typed("\t\t+") + Key{0x06, false}, vm);
    // With no orders left, - has nothing to name, so it makes no modify call at all. Its reason
    // goes to the message line, and the kept list still holds just the two refusals.
    vm.orders.clear();
    press(keyboard, typed("-"), vm);
    EXPECT_EQ(controller.calls, (std::vector<std::string>{"modify 9001 tick_toward", "flatten"}));
    EXPECT_EQ(controller.kept,
              (std::vector<std::string>{
                  "ERROR + order 9001: Order 9001 is a MARKET order: it has no price to move; nothing sent",
                  "ERROR Ctrl+F flatten: nothing to flatten: no working orders and no positions; nothing sent"}));
    EXPECT_EQ(keyboard.state().notice, "-: no working order to change");
}

// The order keys act on the order the trader selected, not on its row: the
// view they meet may be newer than the one drawn. An order above it that ended
// (or a reordered list) moves it to another row; one that ended itself is
// refused by name, never taken to mean the order now in its row.
TEST(TuiKeyboard, OrderKeysFollowTheSelectedOrderNotItsRow) {
    // Each row is played twice from the same selection: against a view where 9002 only changed its
    // row, and against one where 9002 no longer exists.
    struct Moved {
        const char* name;
        std::vector<Key> keys;
        std::vector<std::string> shifted;  // the calls once 9001 above it ended
        std::string gone;                  // what is kept once 9002 itself ended
    };
    // The price and quantity rows accept the offered value with Enter, so 250.10 comes back as
    // 250.1. No second Enter follows, so the change stops at a ticket and no send is expected.
    const std::vector<Moved> cases = {
        {"a tick", typed("+"), {"modify 9002 tick_toward"}, "ERROR +: order 9002 is gone; nothing sent"},
        {"a typed price", typed("p") + kEnter, {"modify 9002 price 250.1"},
         "ERROR p: order 9002 is gone; nothing sent"},
        {"a typed quantity", typed("s") + kEnter, {"modify 9002 quantity 10"},
         "ERROR s: order 9002 is gone; nothing sent"},
        {"a cancel", typed("c"), {"cancel 9002"}, "ERROR c: order 9002 is gone; nothing cancelled"},
    };
    ViewModel drawn = sample_view(true);
    // The third order gives a wrong answer something to hit. Once 9001 is erased, row 1 holds
    // 9003, so a keyboard that remembered only the row would change a real order that was not
    // selected.
    drawn.orders.push_back({"9003", "AAPL", "SELL", "LMT", 5, 0, 190.00, "Working"});
    ViewModel shifted = drawn, gone = drawn;
    shifted.orders.erase(shifted.orders.begin());
    // Takes out 9002 itself. The reversal that follows puts 9003 on row 0 and 9001 on row 1, so
    // the row that was selected again holds another order.
    gone.orders.erase(gone.orders.begin() + 1);
    std::reverse(gone.orders.begin(), gone.orders.end());  // a full-list push may reorder them too
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool ended : {false, true}) {
            FakeController controller;
            Keyboard keyboard(load_hotkeys(default_hotkeys()), controller);
            press(keyboard, typed("\t\tj"), drawn);
            // Plays the part of the frame being drawn: the selection is matched to the view the
            // trader saw before the next keys meet a newer one.
            keyboard.clamp(drawn);
            press(keyboard, c.keys, ended ? gone : shifted);
            // In the p and s rows an Enter follows the refusal. The empty list shows that it
            // confirmed nothing, neither for 9002 nor for the order now in its row.
            EXPECT_EQ(controller.calls, ended ? std::vector<std::string>{} : c.shifted);
            EXPECT_EQ(controller.kept, ended ? std::vector<std::string>{c.gone} : std::vector<std::string>{});
        }
    }
    // Drawn again, the selection is on the order's new row.
    FakeController controller;
    Keyboard keyboard(load_hotkeys(default_hotkeys()), controller);
    press(keyboard, typed("\t\tj"), drawn);
    keyboard.clamp(shifted);
    // 9002 was on row 1 of drawn and is on row 0 of shifted, so the stored row has to move for the
    // selection to stay on the same order.
    EXPECT_EQ(keyboard.state().selected[static_cast<std::size_t>(Pane::Orders)], 0);
    // One row down in shifted is 9003. The c then meets drawn, where 9003 is on row 2 and row 1 is
    // 9002, so cancel 9003 shows that the order decided and not the row.
    press(keyboard, typed("j"), shifted);
    press(keyboard, typed("c"), drawn);
    EXPECT_EQ(controller.calls, (std::vector<std::string>{"cancel 9003"}));
    // Once a frame shows the row that took an ended order's place, the keys act on that order.
    FakeController later;
    Keyboard after(load_hotkeys(default_hotkeys()), later);
    press(after, typed("\t\tj"), drawn);
    after.clamp(drawn);
    // The first frame without 9002. The selection stays on row 1, which in gone is 9001, and from
    // here on means that order. Without this call the c would be refused, as it is in the loop
    // above.
    after.clamp(gone);
    press(after, typed("c"), gone);
    EXPECT_EQ(later.calls, (std::vector<std::string>{"cancel 9001"}));
    EXPECT_TRUE(later.kept.empty());
}

TEST(TuiKeyboard, QuitsOnQOutsideATicket) {
    FakeController controller;
    Keyboard keyboard(load_hotkeys(default_hotkeys()), controller);
    const ViewModel vm = sample_view(true);
    // AB is known in the view, so the prompt is closed and no look-up is out when q arrives. The
    // controller reports nothing under way, so q quits without asking.
    press(keyboard, typed("/ab") + kEnter + typed("q"), vm);
    EXPECT_TRUE(keyboard.state().quit);
}

// With a change, close or flatten under way, q asks first and says what
// quitting would leave half done; only y quits.
TEST(TuiKeyboard, QuitAsksWhileWorkIsUnderWay) {
    // A second q is among the answers because it must count as a no: pressing q twice in a row
    // does not quit.
    for (const char* answer : {"y", "n", "q"}) {
        SCOPED_TRACE(answer);
        FakeController controller;
        controller.busy = "the change of order 9001";
        Keyboard keyboard(load_hotkeys(default_hotkeys()), controller);
        press(keyboard, typed("q"), sample_view(true));
        EXPECT_FALSE(keyboard.state().quit);
        EXPECT_EQ(keyboard.state().mode, InputMode::ConfirmQuit);
        // The text from under_way() is held as it came, and the notice repeats it after an answer
        // other than y.
        EXPECT_EQ(keyboard.state().leaving, "the change of order 9001");
        press(keyboard, typed(answer), sample_view(true));
        EXPECT_EQ(keyboard.state().quit, *answer == 'y');
        EXPECT_EQ(keyboard.state().mode, InputMode::Normal);
        EXPECT_EQ(keyboard.state().notice, *answer == 'y' ? "" : "Still running: the change of order 9001");
        // Neither the question nor its answer calls the controller, so the work under way is not
        // cancelled or dropped by asking.
        EXPECT_TRUE(controller.calls.empty());
    }
}

TEST(TuiKeyboard, ARefusalIsShownAndNothingIsSent) {
    FakeController controller;
    controller.refuse = "quote is stale (8 s old)";
    Keyboard keyboard(load_hotkeys(default_hotkeys()), controller);
    const ViewModel vm = sample_view(true);
    // Armed, the ! would send on the key itself. A list that ends at prepare therefore shows that
    // the refusal stopped it before any send.
    press(keyboard, typed("/tsla") + kEnter + typed("A!"), vm);
    EXPECT_EQ(controller.calls, (std::vector<std::string>{"look_up TSLA", "watch TSLA", "focus TSLA", "armed",
                                                          "prepare limit_buy TSLA qty=1 offset=- armed=true"}));
    EXPECT_EQ(keyboard.state().notice, "Shift+! limit_buy TSLA: quote is stale (8 s old); nothing sent");
}

// A key that does not act says why on the message line and in the message
// log, which keeps it after the next key clears the line.
TEST(TuiKeyboard, AKeyThatDoesNotActIsKeptInTheLog) {
    FakeController controller;
    Keyboard keyboard(load_hotkeys(default_hotkeys()), controller);
    ViewModel vm = sample_view(true);
    vm.symbol_checks.erase("MSFT");  // its look-up is still out
    // MSFT has no answer, so the first ! is stopped although TSLA was in focus before. Nothing is
    // prepared for it and no ticket id is used.
    press(keyboard, typed("/tsla") + kEnter + typed("/msft") + kEnter + typed("!j"), vm);
    controller.refuse = "quote is 6.2 s old";
    // Not reached at first: prepare() fails before there is a ticket to send, so the next !
    // reports the quote's age and not the connection.
    controller.refuse_send = "not connected";
    // TSLA is watched already, so choosing it again drops the MSFT look-up. Otherwise this ! would
    // be stopped by the look-up once more.
    press(keyboard, typed("/tsla") + kEnter + typed("!"), vm);
    controller.refuse.reset();
    // With refuse gone a ticket is built. It is #1, because the refused attempt took no id, and
    // Enter then runs into refuse_send.
    press(keyboard, typed("!") + kEnter, vm);
    controller.repeat = true;
    // The repeat is ticket #2, and the message names the key that built it, Shift+@. It is kept as
    // INFO and not ERROR: the key asks for a second press, it has not failed.
    press(keyboard, typed("@"), vm);
    EXPECT_EQ(controller.kept, (std::vector<std::string>{
                                   "ERROR Shift+!: still looking up MSFT; nothing sent",
                                   "ERROR Shift+! limit_buy TSLA: quote is 6.2 s old; nothing sent",
                                   "ERROR #1 limit_buy TSLA: not sent: not connected",
                                   "INFO Same order again (#2 limit_buy TSLA): press Shift+@ once more to go on",
                               }));
}

TEST(TuiKeyboard, ASendThatCannotGoOutSaysWhy) {
    FakeController controller;
    controller.refuse_send = "not connected";
    Keyboard keyboard(load_hotkeys(default_hotkeys()), controller);
    const ViewModel vm = sample_view(true);
    press(keyboard, typed("/tsla") + kEnter + typed("!") + kEnter, vm);
    // The attempt is the last call recorded, so nothing is tried again and the ticket is not
    // dropped after a failed send.
    EXPECT_EQ(controller.calls.back(), "send #1");
    // The reason must take the place of the Sending line, or the trader would read an order that
    // never left as being on its way.
    EXPECT_EQ(keyboard.state().notice, "#1 limit_buy TSLA: not sent: not connected");
}

TEST(TuiKeyboard, ARepeatedOrderNeedsASecondPressOfTheSameKey) {
    FakeController controller;
    controller.repeat = true;
    Keyboard keyboard(load_hotkeys(default_hotkeys()), controller);
    const ViewModel vm = sample_view(true);
    // Armed or not, a ticket marked as a repeat is not sent on the first press: ! builds #1 and
    // stops at the question.
    press(keyboard, typed("/tsla") + kEnter + typed("A!"), vm);
    EXPECT_EQ(keyboard.state().notice, "Same order again (#1 limit_buy TSLA): press Shift+! once more to go on");
    // Another key in between resets the guard: the next press asks again.
    press(keyboard, typed("j!"), vm);
    // The second ! in a row goes through although repeat is still set. What it sends is not the
    // ticket it was asked about: #2 is dropped and #3 is prepared afresh, so the order is built
    // again at the moment it goes out.
    keyboard.handle(Key{'!', false}, vm);
    EXPECT_EQ(controller.calls,
              (std::vector<std::string>{"look_up TSLA", "watch TSLA", "focus TSLA", "armed",
                                        "prepare limit_buy TSLA qty=1 offset=- armed=true", "drop #1",
                                        "prepare limit_buy TSLA qty=1 offset=- armed=true", "drop #2",
                                        "prepare limit_buy TSLA qty=1 offset=- armed=true", "send #3"}));
}

// L asks for the shares, offering what the view says the symbol needs (100
// when nothing needs a locate); digits and Backspace edit, Esc drops it.
// Choosing another focus while a look-up is out drops it: its late answer
// neither adds the symbol nor takes the focus a hotkey would act on.
TEST(TuiKeyboard, ALateLookUpAnswerDoesNotTakeTheFocus) {
    FakeController controller;
    Keyboard keyboard(load_hotkeys(default_hotkeys()), controller);
    ViewModel vm = sample_view(true);
    // The view has no answer for IBM, so its look-up stays out until /tsla replaces it. TSLA still
    // has the focus at that point, so choosing it makes no call, and the list below holds a single
    // focus TSLA.
    press(keyboard, typed("/tsla") + kEnter + typed("/ibm") + kEnter + typed("/tsla") + kEnter, vm);
    vm.symbol_checks["IBM"] = SymbolCheck::Known;
    // Had the look-up not been dropped, this is where the answer would be taken in, adding watch
    // IBM and focus IBM to the calls.
    keyboard.settle(vm);
    EXPECT_EQ(keyboard.state().focus, "TSLA");
    EXPECT_EQ(keyboard.state().notice, "");
    EXPECT_EQ(controller.calls, (std::vector<std::string>{"look_up TSLA", "watch TSLA", "focus TSLA", "look_up IBM"}));
}

TEST(TuiKeyboard, TheLocatePromptOffersTheNeed) {
    const Key kBackspace{keycode::kBackspace, false};
    struct LocateCase {
        const char* name;
        std::vector<Key> keys;
        std::vector<std::string> calls;
        std::string notice;
    };
    // The prompt for GME opens at 350. Two Backspaces leave 3, then 20 makes 320 and the x is
    // ignored. Three Backspaces leave nothing, which is refused and not read as zero or as the
    // usual 100. After Esc the a is a command again, and finds no quote for GME.
    const std::vector<LocateCase> cases = {
        {"the need as offered", typed("/gme") + kEnter + typed("L") + kEnter,
         {"look_up GME", "watch GME", "focus GME", "locate GME 350"}, "Locate of 350 GME requested; a accepts, d declines the quote"},
        {"edited", typed("/gme") + kEnter + typed("L") + kBackspace + kBackspace + typed("20x") + kEnter,
         {"look_up GME", "watch GME", "focus GME", "locate GME 320"}, "Locate of 320 GME requested; a accepts, d declines the quote"},
        {"nothing needed: 100", typed("/tsla") + kEnter + typed("L") + kEnter,
         {"look_up TSLA", "watch TSLA", "focus TSLA", "locate TSLA 100"},
         "Locate of 100 TSLA requested; a accepts, d declines the quote"},
        {"Esc drops it", typed("/gme") + kEnter + typed("L") + kEsc + typed("a"), {"look_up GME", "watch GME", "focus GME"},
         "No locate quote for GME"},
        {"no shares, no request", typed("/gme") + kEnter + typed("L") + kBackspace + kBackspace + kBackspace + kEnter,
         {"look_up GME", "watch GME", "focus GME"},
         "No locate requested: Invalid quantity \"\": expected a positive whole number of shares"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeController controller;
        Keyboard keyboard(load_hotkeys(default_hotkeys()), controller);
        ViewModel vm = sample_view(true);
        // Only GME has a need here, so the TSLA row falls back to 100.
        vm.locate_need = {{"GME", 350}};
        vm.symbol_checks["GME"] = SymbolCheck::Known;
        press(keyboard, c.keys, vm);
        EXPECT_EQ(controller.calls, c.calls);
        EXPECT_EQ(keyboard.state().notice, c.notice);
        // This holds for the refused quantity too: the prompt closes with the error, so a new try
        // starts with L again.
        EXPECT_EQ(keyboard.state().mode, InputMode::Normal);
    }
}

TEST(TuiKeyboard, StartUpProblemsReachTheScreenState) {
    FakeController controller;
    // The problem must be in the state as soon as the keyboard is built, before any key or view
    // reaches it.
    Keyboard keyboard(load_hotkeys({{"Hyper+1", "limit_buy", 1.0, std::nullopt}}), controller);
    EXPECT_EQ(keyboard.state().startup_problems,
              (std::vector<std::string>{"hotkey \"Hyper+1\" (limit_buy): unknown modifier 'Hyper'; ignored"}));
    // The entry is dropped whole. Had only the unknown modifier been left out, a plain 1 would now
    // fire limit_buy.
    EXPECT_TRUE(keyboard.hotkeys().bindings.empty());
}

TEST(TuiKeyboard, WhileTheTerminalIsTooSmallOnlyQActs) {
    FakeController controller;
    Keyboard keyboard(load_hotkeys(default_hotkeys()), controller);
    const ViewModel vm = sample_view(true);
    press(keyboard, typed("/tsla") + kEnter + typed("!"), vm);  // an unarmed ticket waits
    ASSERT_EQ(keyboard.state().mode, InputMode::Ticket);
    // Taken once the ticket exists, so the comparison below covers just the keys pressed while the
    // terminal is too small.
    const auto before = controller.calls;
    // Set on the state by hand, with the ticket left as it is, so the keys that follow meet a
    // waiting ticket that the trader cannot see.
    keyboard.state().too_small = true;
    // Enter would send the hidden ticket, A arm, a hotkey build or send an order.
    press(keyboard, std::vector<Key>{kEnter, kEsc, kAlt1} + typed("A@/x?") + Key{keycode::kResize, false}, vm);
    EXPECT_EQ(controller.calls, before);
    EXPECT_FALSE(keyboard.state().armed);
    // The ticket has to outlast these keys: Enter did not send it and Esc did not drop it.
    EXPECT_EQ(keyboard.state().mode, InputMode::Ticket);
    EXPECT_FALSE(keyboard.state().quit);
    // With a ticket in view, q only brings the reminder about Enter and Esc. Here it has to quit,
    // or a trader with a small window and a waiting ticket would have no key that works.
    keyboard.handle(Key{'q', false}, vm);
    EXPECT_TRUE(keyboard.state().quit);
}

TEST(TuiKeyboard, TheSendingLineGoesWhenTheAnswerArrives) {
    FakeController controller;
    Keyboard keyboard(load_hotkeys(default_hotkeys()), controller);
    ViewModel vm = sample_view(true);
    press(keyboard, typed("/tsla") + kEnter + typed("A!"), vm);
    ASSERT_EQ(keyboard.state().notice, "Sending: #1 limit_buy TSLA");
    // Another order's answer leaves it.
    vm.messages.push_back({3, 0, MessageKind::Ack, "#7 accepted", false, 7});
    keyboard.settle(vm);
    EXPECT_EQ(keyboard.state().notice, "Sending: #1 limit_buy TSLA");
    // This one answers ticket 1, the one on the line, so settle() clears the line without a key
    // being pressed. The acceptance itself remains in the view's messages.
    vm.messages.push_back({4, 0, MessageKind::Ack, "#1 limit_buy TSLA: accepted, order 901", false, 1});
    keyboard.settle(vm);
    EXPECT_EQ(keyboard.state().notice, "");
}

}  // namespace
}  // namespace quorvane::tui
