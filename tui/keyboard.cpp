/*
 * Drives the screen from keystrokes: handle() passes a key to the function for the current input
 * mode, which changes the UI state or calls the controller. Orders are first prepared, then sent;
 * an armed screen sends at once, an unarmed one holds the ticket for Enter, and flatten waits for
 * a y. Symbol lookups and order answers arrive later through the view model, where settle()
 * matches them to what is pending. The orders pane remembers an order id beside its row index, and
 * clamp() must run before each frame to keep the two together.
 */
#include "tui/keyboard.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "quorvane/ascii.h"
#include "quorvane/format.h"
#include "quorvane/trading.h"

namespace quorvane::tui {
namespace {

// These limits stop typing only. A prompt opened with a longer value keeps it, and can then only
// be shortened or entered.
constexpr std::size_t kMaxSymbol = 15;
constexpr std::size_t kMaxShares = 9;
constexpr std::size_t kMaxPrice = 12;
// What the locate prompt offers when nothing on the screen needs a locate.
constexpr std::int64_t kDefaultLocateShares = 100;

// Takes an int because key codes can lie outside char. Whatever passes is ASCII, so the cast to
// char in symbol_prompt() loses nothing.
bool symbol_char(int c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '/' || c == '^';
}

bool is_enter(const Key& key) { return !key.alt && key.code == '\r'; }

// A price as the prompt offers it for editing: its shortest decimal form.
std::string editable(double value) { return fmtx::display_f64(value); }

// The message line while `symbol` waits for the broker's answer; cleared by
// whatever ends the wait only while it still says this.
std::string looking_up_notice(const std::string& symbol) { return fmt::format("Looking up {}...", symbol); }
bool is_esc(const Key& key) { return !key.alt && key.code == keycode::kEsc; }
bool is_resize(const Key& key) { return key.code == keycode::kResize; }

}  // namespace

Keyboard::Keyboard(HotkeyTable hotkeys, Controller& controller)
    : hotkeys_(std::move(hotkeys)), controller_(controller) {
    // Read from the member, since the parameter has already been moved from.
    ui_.startup_problems = hotkeys_.problems;
}

void Keyboard::handle(const Key& key, const ViewModel& vm) {
    // Leaves before the repeat check and the mode switch, so resizing the terminal neither cancels
    // a pending second press nor answers a confirmation or closes the help.
    if (is_resize(key)) return;
    if (ui_.too_small) {
        // The ticket, the quote and the armed state are out of sight: q quits, nothing else acts.
        if (!key.alt && key.code == 'q') ui_.quit = true;
        return;
    }
    // Has to run before the dispatch: hotkey() takes a set repeat_key_ as proof that the same key
    // was pressed again with no other key handled in between.
    if (repeat_key_ && key != *repeat_key_) repeat_key_.reset();
    switch (ui_.mode) {
    case InputMode::Normal: normal(key, vm); return;
    case InputMode::SymbolPrompt: symbol_prompt(key); return;
    case InputMode::LocatePrompt: locate_prompt(key); return;
    case InputMode::PricePrompt:
    case InputMode::QuantityPrompt: change_prompt(key); return;
    case InputMode::Ticket: ticket(key); return;
    case InputMode::ConfirmArm: confirm_arm(key); return;
    case InputMode::ConfirmFlatten: confirm_flatten(key); return;
    case InputMode::ConfirmQuit: confirm_quit(key); return;
    // Whatever key closes the help is used up by that and does not act as a command as well.
    case InputMode::Help: ui_.mode = InputMode::Normal; return;
    }
}

void Keyboard::normal(const Key& key, const ViewModel& vm) {
    ui_.notice.clear();
    // The configurable bindings are looked up before the built-in keys below, so a binding on one
    // of those keys takes precedence.
    if (const Hotkey* binding = hotkeys_.find(key)) {
        hotkey(*binding);
        return;
    }
    if (const OrderKeyBinding* binding = hotkeys_.find_order_key(key)) {
        order_key(*binding, vm);
        return;
    }
    // The switch below looks at the code alone, so Alt keys must stop here; otherwise Alt+q would
    // act as q.
    if (key.alt) {
        ui_.notice = fmt::format("{} is not bound (? lists the keys)", key_name(key));
        return;
    }
    switch (key.code) {
    case '/':
        ui_.mode = InputMode::SymbolPrompt;
        ui_.prompt.clear();
        return;
    case 'q': quit(); return;
    case '?': ui_.mode = InputMode::Help; return;
    case '\t': ui_.pane = static_cast<Pane>((static_cast<int>(ui_.pane) + 1) % kPaneCount); return;
    case keycode::kBackTab:
        // Adding kPaneCount - 1 steps back one pane without a negative operand for %: from pane 0
        // it gives the last pane.
        ui_.pane = static_cast<Pane>((static_cast<int>(ui_.pane) + kPaneCount - 1) % kPaneCount);
        return;
    case 'x':
    case keycode::kDelete:
        if (ui_.pane != Pane::Watch) {
            ui_.notice = "Tab to the watch list and select the symbol to remove";
            return;
        }
        remove_selected();
        return;
    case 'k': case keycode::kUp: move(-1, vm); return;
    case 'j': case keycode::kDown: move(1, vm); return;
    case keycode::kEsc: return;
    case '\r':
        // The bounds test also covers an empty watch list, where the selection is 0 and so is the
        // size.
        if (ui_.pane == Pane::Watch && selected(Pane::Watch) < static_cast<int>(ui_.watch.size())) {
            focus(ui_.watch[static_cast<std::size_t>(selected(Pane::Watch))]);
        } else if (ui_.pane == Pane::Messages && !ui_.show_fills) {
            // The selection is an index into the sequence message_order() returns, not into
            // vm.messages. Only a rejection not yet acknowledged is passed to the controller.
            const auto order = message_order(vm);
            const int i = selected(Pane::Messages);
            if (i < static_cast<int>(order.size()) && order[static_cast<std::size_t>(i)]->kind == MessageKind::Rejection &&
                !order[static_cast<std::size_t>(i)]->acknowledged)
                controller_.acknowledge(order[static_cast<std::size_t>(i)]->id);
        }
        return;
    case 'c': {
        if (ui_.pane != Pane::Orders) {
            ui_.notice = "Tab to the orders pane and select the order to cancel";
            return;
        }
        // Must come before selected_row(), which clamps the selection to size - 1 and so needs at
        // least one row.
        if (vm.orders.empty()) {
            ui_.notice = "No working order to cancel";
            return;
        }
        const OrderRow* found = selected_row(vm);
        // selected_row() returns null only with selected_order set, which is why the message can
        // dereference it.
        if (!found) {
            refuse(fmt::format("c: order {} is gone; nothing cancelled", *ui_.selected_order));
            return;
        }
        const OrderRow& order = *found;
        controller_.cancel_order(order.id);
        ui_.notice = fmt::format("Cancel requested for order {} ({})", order.id, order.symbol);
        return;
    }
    case 'L': {
        // A pending lookup is about to move the focus, so a locate now could be for the symbol
        // being left.
        if (!looking_up_.empty()) {
            refuse(fmt::format("Still looking up {}; no locate requested", looking_up_));
            return;
        }
        if (ui_.focus.empty()) {
            refuse("No symbol in focus: / then a symbol first");
            return;
        }
        const auto need = vm.locate_need.find(ui_.focus);
        ui_.mode = InputMode::LocatePrompt;
        ui_.prompt = std::to_string(need != vm.locate_need.end() ? need->second : kDefaultLocateShares);
        return;
    }
    // Both keys search for the focused symbol's quote in the same way; they differ only in the
    // flag passed on, true for a and false for d.
    case 'a':
    case 'd': {
        const LocateRow* quoted = nullptr;
        for (const auto& l : vm.locates)
            if (l.symbol == ui_.focus && l.status == "Quoted") quoted = &l;  // the newest wins
        if (ui_.focus.empty() || !quoted) {
            refuse(ui_.focus.empty() ? "No symbol in focus" : fmt::format("No locate quote for {}", ui_.focus));
            return;
        }
        controller_.answer_locate(quoted->id, key.code == 'a');
        ui_.notice = fmt::format("Locate {} {} for {}", quoted->id, key.code == 'a' ? "accepted" : "declined",
                                 quoted->symbol);
        return;
    }
    case 'f':
        ui_.show_fills = !ui_.show_fills;
        // Fills and messages share this pane's one selection index, and a row number in one list
        // means nothing in the other.
        selected(Pane::Messages) = 0;
        ui_.notice = ui_.show_fills ? "The day's fills, newest first (f: back to the messages)"
                                    : "Messages (f: the day's fills)";
        return;
    // Disarming never asks. Arming skips the live branches only when paper equals true, so an
    // account of unknown kind is treated as live, and then a y is needed while confirm_live_ is
    // set. The controller is told of each change here, as it is in confirm_arm().
    case 'A':
        if (ui_.armed) {
            ui_.armed = false;
            controller_.armed_changed(false);
            ui_.notice = "Unarmed: a hotkey builds a ticket that Enter sends";
        } else if (vm.paper == true) {
            ui_.armed = true;
            controller_.armed_changed(true);
            ui_.notice = "Armed: hotkeys send at once";
        } else if (!confirm_live_) {
            ui_.armed = true;
            controller_.armed_changed(true);
            ui_.notice = "ARMED on a live account: hotkeys send at once";
        } else {
            ui_.mode = InputMode::ConfirmArm;
        }
        return;
    default:
        ui_.notice = fmt::format("{} is not bound (? lists the keys)", key_name(key));
        return;
    }
}

void Keyboard::symbol_prompt(const Key& key) {
    if (key.alt) return;
    if (is_esc(key)) {
        ui_.mode = InputMode::Normal;
        ui_.prompt.clear();
    } else if (is_enter(key)) {
        ui_.mode = InputMode::Normal;
        const std::string symbol = ui_.prompt;
        ui_.prompt.clear();
        if (symbol.empty()) return;
        // A symbol already in the list needs no check by the broker, so it gets the focus at once.
        if (std::find(ui_.watch.begin(), ui_.watch.end(), symbol) != ui_.watch.end()) {
            focus(symbol);
            return;
        }
        // Added only once the broker knows it (settle), so a typo never becomes a row.
        looking_up_ = symbol;
        // Only one lookup is tracked. Entering another symbol overwrites looking_up_, and settle()
        // then ignores the answer to the earlier one.
        controller_.look_up(symbol);
        ui_.notice = looking_up_notice(symbol);
    } else if (key.code == keycode::kBackspace) {
        if (!ui_.prompt.empty()) ui_.prompt.pop_back();
    } else if (symbol_char(key.code) && ui_.prompt.size() < kMaxSymbol) {
        // Letters are stored in upper case, so typing ab.c gives AB.C and the exact comparison
        // with the watch list finds an existing row.
        ui_.prompt += ascii::upper(static_cast<char>(key.code));
    }
}

// The shares of a locate of the focused symbol, offered with what the screen
// knows it needs; Enter requests it.
void Keyboard::locate_prompt(const Key& key) {
    if (key.alt) return;
    if (is_esc(key)) {
        ui_.mode = InputMode::Normal;
        ui_.prompt.clear();
    } else if (is_enter(key)) {
        ui_.mode = InputMode::Normal;
        // The typed text is checked here by parse_quantity(), whose error message becomes the
        // reason shown; the prompt itself limits only digits and length.
        const auto shares = trading::parse_quantity(ui_.prompt);
        ui_.prompt.clear();
        if (!shares) {
            refuse(fmt::format("No locate requested: {}", shares.error().message));
            return;
        }
        // L is refused during a lookup and this prompt starts none, so settle() cannot have moved
        // the focus since the prompt opened.
        controller_.request_locate(ui_.focus, *shares);
        ui_.notice = fmt::format("Locate of {} {} requested; a accepts, d declines the quote", *shares, ui_.focus);
    } else if (key.code == keycode::kBackspace) {
        if (!ui_.prompt.empty()) ui_.prompt.pop_back();
    } else if (key.code >= '0' && key.code <= '9' && ui_.prompt.size() < kMaxShares) {
        ui_.prompt += static_cast<char>(key.code);
    }
}

// A new price (digits and a point) or quantity (digits) for the order the
// prompt was opened on, offered with its value of that moment; Enter plans
// the change.
void Keyboard::change_prompt(const Key& key) {
    if (key.alt) return;
    // Read up front because the Enter branch resets the mode before it needs to know which of the
    // two prompts this was.
    const bool price = ui_.mode == InputMode::PricePrompt;
    if (is_esc(key)) {
        ui_.mode = InputMode::Normal;
        ui_.prompt.clear();
        ui_.changing.reset();
    } else if (is_enter(key)) {
        ui_.mode = InputMode::Normal;
        const std::string text = std::exchange(ui_.prompt, {});
        // order_key() fills ui_.changing whenever it opens either prompt, and this dereference
        // depends on that. The copy is taken because the original is reset on the next line.
        const OrderRow row = *ui_.changing;
        ui_.changing.reset();
        ModifyRequest request{row.id, price ? ModifyRequest::Change::Price : ModifyRequest::Change::Quantity, {}, {}};
        if (price) {
            const auto value = trading::parse_price(text, "price");
            if (!value) {
                refuse(fmt::format("Order {} not changed: {}", row.id, value.error().message));
                return;
            }
            request.price = *value;
        } else {
            const auto value = trading::parse_quantity(text);
            if (!value) {
                refuse(fmt::format("Order {} not changed: {}", row.id, value.error().message));
                return;
            }
            request.quantity = *value;
        }
        // change_key_ still names the key that opened the prompt, so a refusal can mention it. On
        // an armed screen this call sends the change without a further Enter.
        modify(change_key_, request);
    } else if (key.code == keycode::kBackspace) {
        if (!ui_.prompt.empty()) ui_.prompt.pop_back();
    } else if (key.code >= '0' && key.code <= '9' && ui_.prompt.size() < (price ? kMaxPrice : kMaxShares)) {
        // A price may have 12 characters, its point included, and a quantity 9 digits. The branch
        // below accepts one point at most, so after 12.5 another point is ignored.
        ui_.prompt += static_cast<char>(key.code);
    } else if (price && key.code == '.' && ui_.prompt.find('.') == std::string::npos && ui_.prompt.size() < kMaxPrice) {
        ui_.prompt += '.';
    }
}

void Keyboard::ticket(const Key& key) {
    // Without a ticket there is nothing to answer, so the mode falls back to normal and the key is
    // used up.
    if (!ui_.ticket) {
        ui_.mode = InputMode::Normal;
        return;
    }
    if (is_enter(key)) {
        // Copied out so that the ticket and the mode are cleared before send() runs; a second
        // Enter then finds no ticket to send again.
        const OrderTicket t = *ui_.ticket;
        ui_.ticket.reset();
        ui_.mode = InputMode::Normal;
        send(t);
    } else if (is_esc(key)) {
        const OrderTicket t = *ui_.ticket;
        ui_.ticket.reset();
        ui_.mode = InputMode::Normal;
        controller_.drop(t);
        ui_.notice = "Ticket dropped; nothing sent";
    } else if (const Hotkey* binding = hotkeys_.find(key)) {
        // Another hotkey replaces the ticket.
        const OrderTicket t = *ui_.ticket;
        // The old ticket has to be cleared before hotkey() runs, because that may store a new
        // ticket and set the mode again. If the new hotkey is refused, the old ticket is gone all
        // the same.
        ui_.ticket.reset();
        ui_.mode = InputMode::Normal;
        controller_.drop(t);
        // normal() clears the line for other hotkeys, but this path does not pass through it.
        ui_.notice.clear();
        hotkey(*binding);
    } else {
        ui_.notice = "Enter sends the ticket, Esc drops it";
    }
}

void Keyboard::confirm_arm(const Key& key) {
    ui_.mode = InputMode::Normal;
    // Only a plain y or Y arms; any other key, Alt+y included, leaves the screen unarmed and
    // closes the question.
    if (!key.alt && (key.code == 'y' || key.code == 'Y')) {
        ui_.armed = true;
        controller_.armed_changed(true);
        ui_.notice = "ARMED on a live account: hotkeys send at once";
    } else {
        ui_.notice = "Stayed unarmed";
    }
}

// Flatten is listed in full before anything happens and goes only on a y,
// armed or not: no stray key empties the account.
void Keyboard::confirm_flatten(const Key& key) {
    ui_.mode = InputMode::Normal;
    if (!ui_.ticket) return;
    const OrderTicket t = *ui_.ticket;
    ui_.ticket.reset();
    if (!key.alt && (key.code == 'y' || key.code == 'Y')) {
        // Calls send() directly instead of offer(), since the y was already the confirmation and
        // the armed state plays no part.
        send(t);
    } else {
        controller_.drop(t);
        ui_.notice = "Flatten dropped; nothing sent";
    }
}

// Quitting between a cancel and its new order, or while a close or flatten
// waits, leaves it half done: that takes a y.
void Keyboard::quit() {
    const auto work = controller_.under_way();
    if (!work) {
        ui_.quit = true;
        return;
    }
    ui_.mode = InputMode::ConfirmQuit;
    // The description is kept so that confirm_quit() can repeat it if the user stays.
    ui_.leaving = *work;
}

void Keyboard::confirm_quit(const Key& key) {
    ui_.mode = InputMode::Normal;
    if (!key.alt && (key.code == 'y' || key.code == 'Y')) ui_.quit = true;
    else ui_.notice = "Still running: " + ui_.leaving;
    ui_.leaving.clear();
}

// The order keys act on the order selected in the orders pane, as c does;
// flatten on the whole account.
void Keyboard::order_key(const OrderKeyBinding& binding, const ViewModel& vm) {
    // Handled before the pane and selection checks because it does not depend on a selected order.
    // Its ticket goes to ConfirmFlatten rather than through offer(), which would send it at once
    // on an armed screen.
    if (binding.action == OrderKey::Flatten) {
        auto prepared = controller_.prepare_flatten();
        if (!prepared) {
            refuse(fmt::format("{} flatten: {}; nothing sent", binding.key_text, prepared.error()));
            return;
        }
        ui_.ticket = *prepared;
        ui_.mode = InputMode::ConfirmFlatten;
        return;
    }
    if (ui_.pane != Pane::Orders) {
        ui_.notice = fmt::format("{}: Tab to the orders pane and select the order to change", binding.key_text);
        return;
    }
    if (vm.orders.empty()) {
        ui_.notice = fmt::format("{}: no working order to change", binding.key_text);
        return;
    }
    const OrderRow* found = selected_row(vm);
    if (!found) {
        refuse(fmt::format("{}: order {} is gone; nothing sent", binding.key_text, *ui_.selected_order));
        return;
    }
    const OrderRow& row = *found;
    switch (binding.action) {
    case OrderKey::TickToward:
    case OrderKey::TickAway:
        modify(binding.key_text, ModifyRequest{row.id,
                                               binding.action == OrderKey::TickToward
                                                   ? ModifyRequest::Change::TickToward
                                                   : ModifyRequest::Change::TickAway,
                                               {}, {}});
        return;
    case OrderKey::ChangePrice:
        ui_.mode = InputMode::PricePrompt;
        // Prefers row.price, then row.stop, and opens empty when neither is set. An order with
        // price 25.5 and stop 25 therefore offers 25.5.
        ui_.prompt = row.price ? editable(*row.price) : row.stop ? editable(*row.stop) : std::string();
        break;
    case OrderKey::ChangeQuantity:
        ui_.mode = InputMode::QuantityPrompt;
        // Formatted without decimals because the quantity prompt takes digits only: 300.0 is
        // offered as 300.
        ui_.prompt = fmt::format("{:.0f}", row.quantity);
        break;
    case OrderKey::Flatten: return;
    }
    // Only the two prompt cases get here. The row is copied, so Enter changes the order the prompt
    // was opened on even if the view model's rows have moved or gone by then.
    ui_.changing = row;
    change_key_ = binding.key_text;
}

// The tick keys and the two prompts meet here, so refusals read alike and every change reaches
// offer() as a prepared ticket.
void Keyboard::modify(const std::string& key_text, const ModifyRequest& request) {
    auto prepared = controller_.prepare_modify(request);
    if (!prepared) {
        refuse(fmt::format("{} order {}: {}; nothing sent", key_text, request.order_id, prepared.error()));
        return;
    }
    offer(*prepared);
}

void Keyboard::offer(const OrderTicket& ticket) {
    // The armed state is read when the ticket is offered, so disarming applies from the next order
    // on.
    if (ui_.armed) {
        send(ticket);
    } else {
        ui_.ticket = ticket;
        ui_.mode = InputMode::Ticket;
    }
}

void Keyboard::hotkey(const Hotkey& binding) {
    // The focus is about to change: an order now would be for the symbol the
    // trader just moved away from.
    if (!looking_up_.empty()) {
        refuse(fmt::format("{}: still looking up {}; nothing sent", binding.key_text, looking_up_));
        return;
    }
    if (ui_.focus.empty()) {
        refuse(fmt::format("{}: no symbol in focus (/ then a symbol); nothing sent", binding.key_text));
        return;
    }
    // The values are matched to HotkeyRequest by position. Several neighbours share a type, such
    // as the two bracket offsets, so a swap would compile and change the order without any
    // warning.
    const HotkeyRequest request{binding.action,      ui_.focus,
                                binding.quantity,    binding.price_offset,
                                ui_.armed,           binding.allow_short,
                                binding.stop_loss_offset, binding.take_profit_offset};
    auto prepared = controller_.prepare(request);
    if (!prepared) {
        refuse(fmt::format("{} {} {}: {}; nothing sent", binding.key_text, action_name(binding.action), ui_.focus,
                           prepared.error()));
        return;
    }
    // The first press drops its ticket, remembers the key and stops. If the same key comes next,
    // handle() leaves repeat_key_ alone, a new ticket is prepared from current data, and this test
    // lets it through.
    if (prepared->needs_second_press && repeat_key_ != binding.key) {
        controller_.drop(*prepared);
        repeat_key_ = binding.key;
        refuse(fmt::format("Same order again ({}): press {} once more to go on", prepared->summary, binding.key_text),
               MessageKind::Info);
        return;
    }
    // Cleared once used, so a third press has to be confirmed again if its ticket asks for it.
    repeat_key_.reset();
    offer(*prepared);
}

void Keyboard::send(const OrderTicket& ticket) {
    const auto sent = controller_.send(ticket);
    // Zero means no answer is awaited, and a failed send sets it too. Only the latest ticket is
    // followed: a new send replaces the previous id.
    sending_ = sent ? ticket.id : 0;
    if (sent) ui_.notice = "Sending: " + ticket.summary;
    else refuse(fmt::format("{}: not sent: {}", ticket.summary, sent.error()));
}

void Keyboard::refuse(std::string why, MessageKind kind) {
    // The controller must get the text before it is moved into the notice.
    controller_.not_acted(kind, why);
    ui_.notice = std::move(why);
}

void Keyboard::settle(const ViewModel& vm) {
    if (sending_) {
        for (const auto& m : vm.messages) {
            // An answer is any logged message that carries the ticket's id.
            if (m.ticket != sending_) continue;
            // The answer is in the log; the line may have moved on to something else meanwhile.
            if (ui_.notice.starts_with("Sending: ")) ui_.notice.clear();
            sending_ = 0;
            break;
        }
    }
    if (!looking_up_.empty()) {
        const auto it = vm.symbol_checks.find(looking_up_);
        // No answer yet: looking_up_ stays set, so hotkeys and locates remain blocked and the next
        // call checks again.
        if (it == vm.symbol_checks.end()) return;
        const std::string symbol = std::exchange(looking_up_, {});
        // Compared before focus() runs. With looking_up_ already emptied, focus() no longer clears
        // the lookup line itself, so the Known case does it, and only if the line has not moved on
        // to something else.
        const bool waiting = ui_.notice == looking_up_notice(symbol);
        switch (it->second) {
        case SymbolCheck::Known:
            focus(symbol);
            if (waiting) ui_.notice.clear();
            return;
        case SymbolCheck::Unknown:
            // The focus and the watch list stay as they were, and emptying looking_up_ above lets
            // hotkeys act on the old focus again.
            ui_.notice = fmt::format("{}: unknown symbol; not added", symbol);
            return;
        case SymbolCheck::Unchecked:
            focus(symbol);
            ui_.notice = fmt::format("{} could not be looked up now; watching it anyway", symbol);
            return;
        }
    }
}

// The selected row of the watch list leaves it; when it was the focus, the
// row that takes its place (else the one above) becomes the focus.
void Keyboard::remove_selected() {
    const int i = selected(Pane::Watch);
    if (i >= static_cast<int>(ui_.watch.size())) {
        ui_.notice = "The watch list is empty";
        return;
    }
    // A copy, because erase() destroys the element and the name is still needed below.
    const std::string symbol = ui_.watch[static_cast<std::size_t>(i)];
    ui_.watch.erase(ui_.watch.begin() + i);
    controller_.unwatch(symbol);
    ui_.notice = fmt::format("{} removed from the watch list", symbol);
    // The selection may now be one past the last row; clamp() brings it back, and until then Enter
    // and x check the bounds themselves.
    if (ui_.focus != symbol) return;
    // Keeps the focus from naming a symbol that is no longer watched when the list has become
    // empty.
    ui_.focus.clear();
    if (ui_.watch.empty()) return;
    // Removing row 2 of three leaves two rows, and min(2, 1) picks row 1 above; removing row 0
    // picks the row that moved up into 0.
    focus(ui_.watch[static_cast<std::size_t>(std::min(i, static_cast<int>(ui_.watch.size()) - 1))]);
}

void Keyboard::watch(const std::string& symbol) {
    if (std::find(ui_.watch.begin(), ui_.watch.end(), symbol) == ui_.watch.end()) {
        ui_.watch.push_back(symbol);
        controller_.watch(symbol);
    }
    // Goes through focus(), so the first symbol watched also ends a lookup still pending.
    if (ui_.focus.empty()) focus(symbol);
}

void Keyboard::focus(const std::string& symbol) {
    // A later choice of focus outranks an answer still to come.
    if (!looking_up_.empty() && ui_.notice == looking_up_notice(looking_up_)) ui_.notice.clear();
    // The argument must not refer to looking_up_ itself, which is emptied here; settle() and
    // symbol_prompt() pass local copies.
    looking_up_.clear();
    auto it = std::find(ui_.watch.begin(), ui_.watch.end(), symbol);
    // Callers may pass an element of ui_.watch. That one is found, so the insert, which could move
    // the elements, does not run for it.
    if (it == ui_.watch.end()) {
        it = ui_.watch.insert(ui_.watch.end(), symbol);
        // Comes before controller_.focus() below, which expects a symbol that is already watched.
        controller_.watch(symbol);
    }
    selected(Pane::Watch) = static_cast<int>(it - ui_.watch.begin());
    // Choosing the focused symbol again moves only the selection and does not ask the controller
    // for its streams a second time.
    if (ui_.focus == symbol) return;
    ui_.focus = symbol;
    controller_.focus(symbol);
}

int Keyboard::rows(Pane pane, const ViewModel& vm) const {
    switch (pane) {
    case Pane::Watch: return static_cast<int>(ui_.watch.size());
    case Pane::Positions: return static_cast<int>(vm.positions.size());
    case Pane::Orders: return static_cast<int>(vm.orders.size());
    case Pane::Messages: return static_cast<int>(ui_.show_fills ? vm.fills.size() : vm.messages.size());
    }
    return 0;
}

void Keyboard::move(int delta, const ViewModel& vm) {
    const int n = rows(ui_.pane, vm);
    // A reference into ui_.selected, so the row that follow_order() sets on the next line is the
    // one the step starts from.
    int& s = selected(ui_.pane);
    // If the selected order was on row 2 and a new one pushed it to row 3, moving down goes to row
    // 4, the neighbour of the order and not of its old row.
    if (ui_.pane == Pane::Orders) follow_order(vm);
    s = n == 0 ? 0 : std::clamp(s + delta, 0, n - 1);
    // The order now chosen is the one the keys act on.
    if (ui_.pane == Pane::Orders && n > 0) ui_.selected_order = vm.orders[static_cast<std::size_t>(s)].id;
}

void Keyboard::clamp(const ViewModel& vm) {
    // Runs before the bounds are applied so that a selected order that has moved keeps the
    // highlight. One that has ended matches nothing, and its old index stays.
    follow_order(vm);
    for (int p = 0; p < kPaneCount; ++p) {
        const int n = rows(static_cast<Pane>(p), vm);
        int& s = ui_.selected[static_cast<std::size_t>(p)];
        // An index of 4 with three rows left becomes 2. The empty case is separate because
        // std::clamp requires its upper bound not to be below the lower one.
        s = n == 0 ? 0 : std::clamp(s, 0, n - 1);
    }
    // Drawn next: the order the highlighted row shows is the one the keys act
    // on (one that ended gives its place to the row now there).
    if (vm.orders.empty()) ui_.selected_order.reset();
    else ui_.selected_order = vm.orders[static_cast<std::size_t>(selected(Pane::Orders))].id;
}

void Keyboard::follow_order(const ViewModel& vm) {
    // With no order chosen, or none matching below, the row index is left as it is.
    if (!ui_.selected_order) return;
    for (std::size_t i = 0; i < vm.orders.size(); ++i)
        if (vm.orders[i].id == *ui_.selected_order) selected(Pane::Orders) = static_cast<int>(i);
}

const OrderRow* Keyboard::selected_row(const ViewModel& vm) {
    if (!ui_.selected_order) {
        // Nothing drawn yet took it: the row at the selection, from now on by its id.
        const int i = std::clamp(selected(Pane::Orders), 0, static_cast<int>(vm.orders.size()) - 1);
        ui_.selected_order = vm.orders[static_cast<std::size_t>(i)].id;
    }
    for (const auto& row : vm.orders)
        if (row.id == *ui_.selected_order) return &row;
    // Returns null instead of a neighbouring row, so a key pressed after the order ended is
    // refused rather than applied to another order.
    return nullptr;
}

}  // namespace quorvane::tui
