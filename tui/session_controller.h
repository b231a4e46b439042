// The controller over the live broker session: the screen's calls become
// subscriptions, hotkey orders, cancels and locates run on the session's
// operations thread, and poll() turns the session's state, depth, prints and
// connection into the ViewModel, with fills, acknowledgements, rejections and
// errors kept in the message log.
//
// Through the agent (SessionSettings::route) the screen follows it: it is
// back when the agent is, and when the agent goes it runs on a connection of
// its own. It moves back to an agent that serves its configuration again,
// except while orders it placed on its own connection work where the broker
// lets only that connection cancel them (it says so in the log) or while a
// send of it is under way.
//
// Hotkey orders go through the desk every front end uses: its rules (through
// the builder), the audit trail (an intent line before sending, an outcome
// line after) and a single send that is never retried. An order goes out
// only on the connection it was made on and before its deadline; otherwise
// it is dropped, audited as not sent.
//
// A working order is changed by plan_modify: in place where the broker
// modifies (one send), else as cancel-then-new, a ReplaceSequence fed from
// the stream here (the rest placed only once the old order shows ended, and
// nothing after an unknown outcome or a fill). Flatten is plan_flatten and a
// FlattenSequence driven the same way; its report goes to the message log.
// While it runs nothing new is sent beside it: no order or change starts, a
// change under way places no new order and a waiting whole close is its. A
// whole close replanned after its wait that finds working orders of its
// symbol is not sent.
// A bracket the broker links is one send; one it does not link goes to the
// agent's holder when the screen is on the agent's session, else is refused.
// Not thread-safe: the drawing thread owns it.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "quorvane/agent_route.h"
#include "quorvane/day_record.h"
#include "quorvane/fill_book.h"
#include "quorvane/live.h"
#include "quorvane/trading.h"
#include "tui/keyboard.h"
#include "tui/order_builder.h"

namespace quorvane::tui {

struct SessionSettings {
    TradingConfig limits;
    // The audit trail's file; none: the default place.
    std::optional<std::string> audit_path;
    // How long one send waits for the broker's answer before its outcome is unknown.
    std::chrono::milliseconds send_wait{10'000};
    // How long an unarmed ticket may wait for Enter: its price came from the
    // quote of the moment it was built.
    std::chrono::milliseconds ticket_life{10'000};
    // How long close_position waits for its exits to be cancelled before it gives up.
    std::chrono::milliseconds close_wait{10'000};
    live::Options live;
    // Where the session's connector reaches the broker (an agent::Route's
    // state); none: always on the screen's own connection.
    std::function<agent::RouteState()> route;
    // Lets the next connect attempt attach to the agent (agent::Route::move_to_agent).
    std::function<void()> move_to_agent;
    // The client id of the screen's own connection, named where the broker
    // lets only the placing connection cancel an order.
    std::int32_t own_client_id = 0;
};

class SessionController final : public Controller, public ViewSource {
public:
    // `first`: the connection made before the screen opened.
    SessionController(live::Connector connect, SessionSettings settings,
                      std::optional<BrokerSession> first = std::nullopt);
    ~SessionController() override;
    SessionController(const SessionController&) = delete;
    SessionController& operator=(const SessionController&) = delete;

    bool poll(ViewModel& vm, std::int64_t now_ms) override;
    // The live session's: readable once an event, a connection change or a
    // finished operation waits for poll().
    int wake_fd() const override { return session_.wake_fd(); }
    // True while a connect attempt may be under way: stopping then waits for it.
    bool connecting() const { return session_.link() == live::Link::Connecting; }
    // Adds a line to the message log (start-up notices, for one).
    // `ticket`: the OrderTicket whose send the line answers, if any.
    void log(MessageKind kind, std::string text, std::int64_t now_ms, std::uint64_t ticket = 0);

    void look_up(const std::string& symbol) override;
    void watch(const std::string& symbol) override;
    void unwatch(const std::string& symbol) override;
    void focus(const std::string& symbol) override;
    std::expected<OrderTicket, std::string> prepare(const HotkeyRequest& request) override;
    std::expected<void, std::string> send(const OrderTicket& ticket) override;
    void drop(const OrderTicket& ticket) override;
    std::expected<OrderTicket, std::string> prepare_modify(const ModifyRequest& request) override;
    std::expected<OrderTicket, std::string> prepare_flatten() override;
    void cancel_order(const std::string& order_id) override;
    void request_locate(const std::string& symbol, std::int64_t quantity) override;
    void answer_locate(const std::string& locate_id, bool accept) override;
    void acknowledge(std::uint64_t message_id) override;
    void armed_changed(bool armed) override;
    void not_acted(MessageKind kind, const std::string& why) override;
    std::optional<std::string> under_way() const override;

private:
    // The repeat guard's memory: the audit trail, and what this screen sent
    // moments ago whose intent line may not be written yet.
    class SentMemory final : public trading::RecentOrders {
    public:
        void remember(const trading::Venue& venue, const std::string& signature, std::int64_t now_ms);
        void use(std::shared_ptr<trading::AuditTrail> audit) { audit_ = std::move(audit); }
        std::optional<std::int64_t> last_sent(const trading::Venue& venue, const std::string& signature,
                                              trading::RepeatMatch match = trading::RepeatMatch::Exact) const override;

    private:
        struct Sent {
            std::string venue;  // broker|account
            std::string signature;
            std::int64_t at_ms = 0;
        };
        std::vector<Sent> sent_;  // newest last; older than the repeat window dropped
        std::shared_ptr<trading::AuditTrail> audit_;
    };

    // close_position after its cancels: sent once none of them is working.
    struct PendingClose {
        trading::CloseSequence sequence;
        std::string summary;
        std::uint64_t ticket = 0;
    };

    // A change carried out as cancel-then-new: the sequence, fed every event,
    // and the cancel's intent once it went out (its outcome line is written
    // when the sequence ends).
    struct Replacing {
        trading::ReplaceSequence sequence;
        std::uint64_t ticket = 0;
        std::optional<trading::Desk::Sent> cancel;
        bool placing = false;  // the new order was handed to the operations thread
        bool stopped = false;  // a flatten began: the old order's end places nothing
    };
    // Flatten under way: its cancels' answers, then the wait, then the closes.
    struct Flattening {
        trading::FlattenSequence sequence;
        std::string summary;
        std::uint64_t ticket = 0;
        std::size_t cancels_left = 0;  // answers still to come
        bool stopped = false;          // a cancel could not be audited: no close goes out
        bool waiting = false;          // every cancel answered: waiting until none can fill
        std::size_t closes_left = 0;   // closes sent, answers still to come
        bool closing = false;
    };

    // What a finished order send tells the drawing thread: its log line and
    // the id of the order it placed (when the broker named one).
    struct Outcome {
        MessageKind kind = MessageKind::Error;
        std::string text;
        std::optional<std::string> order_id;
        std::uint64_t connection = 0;  // the connection it ran on
        bool unknown = false;          // sent, its outcome unknown
    };
    static Outcome outcome(const trading::Desk::Sending& sending, const std::string& what);
    void finished(const Outcome& out, std::uint64_t ticket);

    void take_in_connection();
    void on_event(const BrokerEvent& event);
    // Asks the broker once per connection for the day's fills; the stream
    // tells the rest.
    void fetch_day_fills();
    std::vector<Fill> day_fills() const;
    // The start positions the day's fills and the positions now imply.
    std::vector<StartPosition> start_now() const;
    void fetch_instrument(const std::string& symbol);
    void keep_instrument(const std::string& symbol, const Instrument& info);
    void answer(const std::string& symbol, SymbolCheck check);
    void on_connection_change(std::int64_t now_ms);
    agent::Via route_via() const;
    // Moves back to an agent that serves the configuration again, when safe.
    void follow_route(std::int64_t now_ms);
    // Why the screen must stay on its own connection for now: a reason to
    // log, or "" to wait in silence (a send under way); none: it may move.
    std::optional<std::string> reason_to_stay() const;
    void advance_close(std::int64_t now_ms);
    // One planned order handed to the operations thread. It goes out only on
    // the connection it was planned on and before its deadline; otherwise the
    // desk audits it as dropped with the reason and the log says "not sent".
    struct PlannedSend {
        trading::Venue venue;
        std::string command;            // the audit trail's command
        nlohmann::ordered_json fields;  // what the dropped line records
        std::string what;               // the log line's subject
        // The send on the connection's handle, and what the log says of it.
        std::function<Outcome(trading::Desk& desk, const std::shared_ptr<BrokerHandle>& handle,
                              std::chrono::milliseconds wait)>
            send;
    };
    // `done` runs on the screen's thread before the answer is logged.
    void run_send(PlannedSend planned, std::uint64_t ticket, std::function<void()> done = {});
    // `ticket`: the OrderTicket the send belongs to; its answer is logged with it.
    void send_order(trading::OrderPlan plan, std::string summary, std::uint64_t ticket);
    void send_bracket(trading::BracketPlan plan, std::string summary, std::uint64_t ticket);
    // The ticket's answer (its last line in the log) names the order: no summary.
    void send_modify(trading::ModifyPlan plan, std::uint64_t ticket);
    void start_replace(trading::ModifyPlan plan, std::uint64_t ticket);
    void replace_cancel_answered(const std::string& order_id, const trading::Desk::Sending& sending);
    void advance_replaces(std::int64_t now_ms);
    // Writes the outcome line of a replacement's cancel (off this thread).
    void record_cancel(const trading::Desk::Sent& cancel, std::string outcome, nlohmann::ordered_json details);
    void end_replace(const std::string& order_id, MessageKind kind, const std::string& text);
    void start_flatten(trading::FlattenPlan plan, std::string summary, std::uint64_t ticket);
    void flatten_cancel_answered(std::size_t index, const trading::Desk::Sending& sending);
    void advance_flatten(std::int64_t now_ms);
    void end_flatten();
    trading::Market market_for(const std::string& symbol, const trading::RecentOrders* recent) const;
    void send_close(trading::ClosePlan plan, std::string summary, std::uint64_t ticket);
    void send_cancel(const Order& order, std::string why, std::uint64_t ticket = 0);
    trading::Venue venue() const;
    std::optional<Instrument> instrument(const std::string& symbol) const;
    void fill(ViewModel& vm) const;
    std::optional<std::int64_t> locate_need(const std::string& symbol) const;
    void note_locate_need(const HotkeyRequest& request);

    SessionSettings settings_;
    std::shared_ptr<trading::Desk> desk_;  // null when the audit trail's path is unknown
    std::string audit_problem;
    SentMemory recent_;
    std::string focus_;
    std::vector<std::string> watch_;
    std::map<std::string, Instrument> instruments_;
    std::map<std::string, Borrow> borrow_;
    std::map<std::string, SymbolCheck> checks_;  // look_up's answers
    struct OpenTicket {
        std::variant<HotkeyOrder, trading::ModifyPlan, trading::FlattenPlan> what;
        std::int64_t built_ms = 0;
        std::string summary;
    };
    std::uint64_t open_ticket(OpenTicket ticket);
    std::map<std::uint64_t, OpenTicket> tickets_;
    std::uint64_t next_ticket_ = 1;
    std::optional<PendingClose> pending_close_;
    std::map<std::string, Replacing> replacing_;  // by the id of the order being replaced
    std::set<std::string> changing_;              // ids of orders whose change is under way
    std::optional<Flattening> flattening_;
    std::map<std::string, double> filled_;   // order id -> filled quantity seen
    std::set<std::string> rejections_seen_;  // order ids and codes whose rejection is logged or was known at connect
    std::set<std::string> own_orders_;       // ids of the orders this screen placed
    std::uint64_t taken_in_ = 0;             // the connection whose connect-time orders are taken in
    std::set<std::string> locates_quoted_;   // locate ids whose quote is logged
    // Symbol -> shares of the last short a sell hotkey built on it that
    // lacked located shares.
    std::map<std::string, std::int64_t> uncovered_short_;
    std::vector<Message> messages_;
    std::uint64_t next_message_ = 1;
    // The day's fills the session has seen; known once the broker answered
    // (the connection whose answer it holds).
    FillBook fills_;
    std::optional<std::uint64_t> fills_known_on_;
    bool fills_in_orders_ = false;
    // What the day's fills say was held at the start, as of the last answer:
    // a position that moves so that this changes moved by a fill the stream
    // did not tell (another program's order), and the broker is asked again.
    std::vector<StartPosition> start_as_told_;
    bool fills_asked_ = false;       // an answer is awaited
    bool positions_changed_ = false;  // a Positions event since the last poll
    std::int64_t now_ms_ = 0;
    live::Link shown_link_ = live::Link::Connecting;
    std::uint64_t shown_connections_ = 0;
    std::string lost_logged_;  // the detail of the last "connection lost" line while not connected
    // The route of the current connection, and what it means for the move back.
    agent::Via shown_via_ = agent::Via::Direct;
    std::set<std::uint64_t> own_connections_;  // connections that were the screen's own
    std::set<std::string> placed_on_own_;      // ids of orders placed on them
    bool unknown_on_own_ = false;              // a send on them whose outcome is unknown
    bool orders_owned_ = false;                // the broker lets only the placing connection cancel
    int in_flight_ = 0;                        // sends and cancels queued, not finished
    bool moving_ = false;                      // asked the session for the agent's connection
    bool told_staying_ = false;
    bool dirty_ = true;  // changed by a call since the last poll
    // Last: destroyed first, so its threads stop before anything their
    // finished operations would touch goes away.
    live::LiveSession session_;
};

}  // namespace quorvane::tui
