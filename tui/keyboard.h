// The screen's keyboard state machine and the seam to whatever acts on it.
// Keyboard turns Keys into changes of UiState and calls on a Controller; the
// controller (the live session and the trading code behind it) does the work
// and reports back through the ViewModel's messages. Not thread-safe: the
// drawing thread owns both.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "tui/hotkeys.h"
#include "tui/key.h"
#include "tui/view_model.h"

namespace quorvane::tui {

// A hotkey pressed on the focused symbol.
struct HotkeyRequest {
    HotkeyAction action = HotkeyAction::LimitBuy;
    std::string symbol;
    std::optional<double> quantity;
    std::optional<double> price_offset;
    bool armed = false;
    bool allow_short = false;  // the binding lets a sell open or add to a short
    // A bracket: the exits' distances from the entry's price (both or neither).
    std::optional<double> stop_loss_offset;
    std::optional<double> take_profit_offset;

    friend bool operator==(const HotkeyRequest&, const HotkeyRequest&) = default;
};

// A change of a working order (the one selected in the orders pane).
struct ModifyRequest {
    enum class Change { TickToward, TickAway, Price, Quantity };
    std::string order_id;
    Change change = Change::TickToward;
    std::optional<double> price;           // Price: the new price
    std::optional<std::int64_t> quantity;  // Quantity: the whole order's, filled shares included

    friend bool operator==(const ModifyRequest&, const ModifyRequest&) = default;
};

// What the screen asks of the session. Calls come from the drawing thread and
// must return at once: network work happens elsewhere and its outcome comes
// back as messages in the ViewModel.
class Controller {
public:
    virtual ~Controller() = default;

    // Ask the broker whether `symbol` exists; the answer comes back in
    // ViewModel::symbol_checks.
    virtual void look_up(const std::string& symbol) = 0;
    // Add `symbol` to the watch list: stream its quote.
    virtual void watch(const std::string& symbol) = 0;
    // Take `symbol` off the watch list: its quote stops.
    virtual void unwatch(const std::string& symbol) = 0;
    // Make `symbol` (already watched) the focus: stream its depth and prints.
    virtual void focus(const std::string& symbol) = 0;
    // Build the order a hotkey means from the current position, quote and
    // limits, sending nothing: a ticket, or the reason it cannot act (shown on
    // the message line).
    virtual std::expected<OrderTicket, std::string> prepare(const HotkeyRequest& request) = 0;
    // Send a prepared ticket (the user confirmed it, or the screen is armed).
    // The broker's answer comes later, in the messages; an error here means
    // nothing was sent, and says why.
    virtual std::expected<void, std::string> send(const OrderTicket& ticket) = 0;
    // A prepared ticket the user dropped; it is never sent.
    virtual void drop(const OrderTicket& ticket) = 0;
    // Plans a change of a working order by the rules every front end uses,
    // sending nothing: a ticket that send() carries out, or the reason it
    // cannot be made.
    virtual std::expected<OrderTicket, std::string> prepare_modify(const ModifyRequest& request) = 0;
    // Plans flatten (every working order cancelled, then every position
    // closed): a ticket whose details name each step, or the reason not.
    virtual std::expected<OrderTicket, std::string> prepare_flatten() = 0;
    virtual void cancel_order(const std::string& order_id) = 0;
    virtual void request_locate(const std::string& symbol, std::int64_t quantity) = 0;
    virtual void answer_locate(const std::string& locate_id, bool accept) = 0;
    virtual void acknowledge(std::uint64_t message_id) = 0;
    virtual void armed_changed(bool armed) = 0;
    // An order, cancel or locate key that did not act, and why: the message
    // line shows it only until the next key, so the message log keeps it.
    virtual void not_acted(MessageKind kind, const std::string& why) = 0;
    // What quitting now would cut short (a change between its cancel and its
    // new order, a close waiting for its exits, a flatten, sends whose answer
    // is not in), in words; none: nothing is under way.
    virtual std::optional<std::string> under_way() const = 0;
};

// Where the screen's data comes from: the controller's side that keeps the
// ViewModel current.
class ViewSource {
public:
    virtual ~ViewSource() = default;
    // Brings `vm` up to date; true when anything changed.
    virtual bool poll(ViewModel& vm, std::int64_t now_ms) = 0;
    // A descriptor that is readable while poll() has something new to take
    // in, so the screen's loop sleeps until then; -1: none, the loop polls
    // every refresh.
    virtual int wake_fd() const { return -1; }
};

class Keyboard {
public:
    Keyboard(HotkeyTable hotkeys, Controller& controller);

    const UiState& state() const { return ui_; }
    UiState& state() { return ui_; }
    const HotkeyTable& hotkeys() const { return hotkeys_; }
    // Whether arming on a live (or unknown) account asks for confirmation first.
    void set_confirm_live(bool confirm) { confirm_live_ = confirm; }

    // Handles one key against the data as currently shown.
    void handle(const Key& key, const ViewModel& vm);
    // Keeps each pane's selection within its rows after the data changed,
    // the orders pane's on the selected order's row while it is there. Call
    // it before each frame: the keys act on the order that frame highlights,
    // whatever data came in since (an order that has ended is refused).
    void clamp(const ViewModel& vm);
    // Takes in the answers the data brings: a symbol looked up is added (or
    // refused as unknown), and the "Sending: " line goes once the order's
    // answer is in the message log.
    void settle(const ViewModel& vm);
    // Adds `symbol` to the watch list (as typed at the prompt, without
    // focusing it); the first symbol watched becomes the focus.
    void watch(const std::string& symbol);

private:
    void normal(const Key& key, const ViewModel& vm);
    void symbol_prompt(const Key& key);
    void locate_prompt(const Key& key);
    void change_prompt(const Key& key);
    void ticket(const Key& key);
    void confirm_arm(const Key& key);
    void confirm_flatten(const Key& key);
    // q: quits, or asks first while the controller has work under way.
    void quit();
    void confirm_quit(const Key& key);
    void hotkey(const Hotkey& binding);
    void order_key(const OrderKeyBinding& binding, const ViewModel& vm);
    void modify(const std::string& key_text, const ModifyRequest& request);
    // A prepared ticket: sent at once when armed, else shown for Enter.
    void offer(const OrderTicket& ticket);
    void focus(const std::string& symbol);
    void remove_selected();
    void send(const OrderTicket& ticket);
    // Shows why a key did nothing and has the message log keep it.
    void refuse(std::string why, MessageKind kind = MessageKind::Error);
    void move(int delta, const ViewModel& vm);
    // Puts the orders pane's selection on the selected order's row, where it is.
    void follow_order(const ViewModel& vm);
    // The selected order's row in `vm` (which must hold orders), taking the
    // selected row's order when none is chosen yet; null once it is gone.
    const OrderRow* selected_row(const ViewModel& vm);
    int rows(Pane pane, const ViewModel& vm) const;
    int& selected(Pane pane) { return ui_.selected[static_cast<std::size_t>(pane)]; }

    HotkeyTable hotkeys_;
    Controller& controller_;
    UiState ui_;
    bool confirm_live_ = true;
    std::optional<Key> repeat_key_;  // pressed once for an order that needs a second press
    std::string looking_up_;         // typed at the prompt, waiting for the broker's answer
    std::string change_key_;         // the key that opened the price or quantity prompt
    std::uint64_t sending_ = 0;      // the ticket whose "Sending: " line waits for its answer
};

}  // namespace quorvane::tui
