// The controller over one connected broker session as the library offers it
// today: it starts the session's event stream, applies each event to the
// state on the drawing thread (poll), shows depth and prints of the focused
// symbol, and runs subscriptions, cancels and locates on one worker thread so
// the screen never waits on the network. Order entry from hotkeys is not
// connected here: prepare() refuses with a reason, so nothing is ever sent.
// Not thread-safe: the drawing thread owns it; the worker only calls the
// broker handle (safe from any thread) and posts results over a channel.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tui/keyboard.h"
#include "quorvane/state.h"

namespace quorvane::tui {

class SessionController final : public Controller, public ViewSource {
public:
    // Starts the session's stream; fails when the stream cannot start.
    static Result<std::unique_ptr<SessionController>> start(BrokerSession session);
    ~SessionController() override;  // stops the worker and joins it
    SessionController(const SessionController&) = delete;
    SessionController& operator=(const SessionController&) = delete;

    // Applies the events waiting on the stream and the worker's results;
    // rebuilds `vm` and returns true when anything changed.
    bool poll(ViewModel& vm, std::int64_t now_ms) override;
    // Adds a line to the message log (start-up notices, for one).
    void log(MessageKind kind, std::string text, std::int64_t now_ms);

    void watch(const std::string& symbol) override;
    void focus(const std::string& symbol) override;
    std::expected<OrderTicket, std::string> prepare(const HotkeyRequest& request) override;
    void send(const OrderTicket& ticket) override;
    void drop(const OrderTicket& ticket) override;
    void cancel_order(const std::string& order_id) override;
    void request_locate(const std::string& symbol) override;
    void answer_locate(const std::string& locate_id, bool accept) override;
    void acknowledge(std::uint64_t message_id) override;
    void armed_changed(bool armed) override;

private:
    struct Outcome {
        MessageKind kind;
        std::string text;
        std::optional<std::pair<std::string, Borrow>> borrow;  // a symbol's borrow status, when learnt
    };
    using Task = std::function<Outcome()>;

    SessionController(BrokerSession session, EventStream stream);
    void on_event(BrokerEvent& event, std::int64_t now_ms);
    void run(Task task);
    void fill(ViewModel& vm) const;

    AppState state_;
    std::shared_ptr<BrokerHandle> handle_;
    EventStream stream_;
    bool stream_open_ = true;
    std::string focus_;
    std::vector<std::string> watch_;
    std::map<std::string, Borrow> borrow_;
    std::vector<DepthRow> bids_, asks_;
    std::vector<Print> prints_;
    std::vector<Message> messages_;
    std::uint64_t next_message_ = 1;
    std::int64_t now_ms_ = 0;
    bool dirty_ = true;  // changed by a call since the last poll

    std::unique_ptr<Sender<Task>> tasks_;  // reset to stop the worker
    Receiver<Outcome> outcomes_;
    std::unique_ptr<Sender<Outcome>> outcome_sender_;
    std::thread worker_;
};

}  // namespace quorvane::tui
