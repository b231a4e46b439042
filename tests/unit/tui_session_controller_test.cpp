// The session controller over a fake broker: stream events reach the view,
// subscriptions and orders run off the drawing thread, a dropped stream shows
// as reconnecting and comes back subscribed, and hotkey orders are sent once,
// through the audit trail, with close_position waiting for its exits.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tui/session_controller.h"

namespace quorvane::tui {
namespace {

using namespace std::chrono_literals;

class FakeHandle final : public BrokerHandle {
public:
    bool easy_to_borrow = true;
    bool carries_close = false;
    std::vector<Fill> day_fills;

    Result<std::vector<Fill>> fetch_fills(std::int64_t, std::int64_t) override { return day_fills; }

    Result<OrderAck> place_order(const OrderRequest& r) override {
        record(fmt::format("place {} {} {} {} {}", to_text(r.side), r.quantity, r.symbol, to_text(r.type),
                           r.limit_price ? fmt::format("{:.2f}", *r.limit_price) : "-"));
        return OrderAck{OrderAck::ReplyBody{R"({"orderId":901})"}};
    }
    Result<std::string> cancel_order(const std::string& account, const std::string& id) override {
        record("cancel " + account + " " + id);
        if (unanswered_cancels.contains(id)) return fail(Error::http("timed out").with_cause(Error::Cause::Timeout));
        return std::string("ok");
    }
    Result<OrderAck> modify_order(const std::string& id, const OrderRequest& r) override {
        record(fmt::format("modify {} {} {} {} {}", id, to_text(r.side), r.quantity, to_text(r.type),
                           r.limit_price ? fmt::format("{:.2f}", *r.limit_price) : "-"));
        return OrderAck{OrderAck::OrderId{std::stoll(id)}};
    }
    Result<BracketAck> place_bracket(const BracketRequest& r) override {
        record(fmt::format("bracket {} {} {} {} {:.2f}, {} {} {:.2f}, {} {} {:.2f}", to_text(r.entry.side),
                           r.entry.quantity, r.entry.symbol, to_text(r.entry.type), r.entry.limit_price.value_or(0),
                           to_text(r.stop_loss.side), to_text(r.stop_loss.type), r.stop_loss.stop_price.value_or(0),
                           to_text(r.take_profit.side), to_text(r.take_profit.type),
                           r.take_profit.limit_price.value_or(0)));
        return BracketAck{7, 8, 9};
    }
    Result<HeldBracketAck> place_held_bracket(const HeldBracketRequest& r) override {
        const auto& b = r.orders;
        record(fmt::format("held bracket {} {} {} {} {:.2f}, {} {} {:.2f}, {} {} {:.2f}", to_text(b.entry.side),
                           b.entry.quantity, b.entry.symbol, to_text(b.entry.type), b.entry.limit_price.value_or(0),
                           to_text(b.stop_loss.side), to_text(b.stop_loss.type), b.stop_loss.stop_price.value_or(0),
                           to_text(b.take_profit.side), to_text(b.take_profit.type),
                           b.take_profit.limit_price.value_or(0)));
        return HeldBracketAck{OrderAck{OrderAck::ReplyBody{R"({"orderId":903})"}}, holder_takes, holder_takes ? "" : "its file is unreadable"};
    }
    Result<std::string> close_position(const std::string& code, const std::string& symbol) override {
        record("close " + code + " " + symbol);
        return std::string(R"({"orderId":902})");
    }
    Result<std::vector<SymbolSuggest>> search_symbol(const std::string&) override { return {}; }
    Result<Instrument> get_instrument_info(const std::string& symbol) override {
        if (symbol == "ZZZZ")
            return fail(Error::http("get_instrument_info HTTP 404 Instrument ZZZZ not found")
                            .with_cause(Error::Cause::Rejected));
        if (symbol == "SLOW") return fail(Error::http("timed out").with_cause(Error::Cause::Timeout));
        Instrument easy;
        easy.additional_fields =
            std::map<std::string, std::string>{{"EASY_TO_BORROW", easy_to_borrow ? "true" : "false"}};
        return easy;
    }
    Result<void> request_short_locate(const std::string& symbol, std::int64_t quantity,
                                      const std::string& destination) override {
        record(fmt::format("locate {} {} {}", symbol, quantity, destination));
        return {};
    }
    bool quotes_carry_close() const override { return carries_close; }
    Result<void> switch_account(const std::string&) override { return {}; }
    Result<void> subscribe_quotes(const std::vector<std::string>& symbols) override {
        record("quotes " + join(symbols));
        return {};
    }
    Result<void> subscribe_depth(const std::vector<std::string>& add, const std::vector<std::string>& remove) override {
        record("depth +" + join(add) + " -" + join(remove));
        return {};
    }
    Result<void> subscribe_timeandsale(const std::vector<std::string>& add,
                                       const std::vector<std::string>& remove) override {
        record("tas +" + join(add) + " -" + join(remove));
        return fail(Error::http("HTTP 503 from /tas"));
    }
    const char* broker_name() const override { return "dxtrade"; }
    Capabilities capabilities() const override {
        Capabilities caps = dxtrade_capabilities();
        caps.orders_owned_by_connection = owned;
        caps.native_modify = caps.native_brackets = native;
        caps.held_brackets = holder;
        return caps;
    }
    bool holder = false;        // the agent's session: brackets the broker does not link are held
    bool holder_takes = true;   // the holder took the exits
    bool owned = false;  // only the placing connection may cancel an order (as on TWS)
    bool native = false;  // changes orders in place and links brackets (as TWS does)
    std::set<std::string> unanswered_cancels;  // ids whose cancel times out

    // Returns a copy made under the lock, so a test can index and compare it while the
    // controller's threads go on adding calls.
    std::vector<std::string> calls() {
        std::lock_guard g(mutex_);
        return calls_;
    }

private:
    // An empty list gives an empty string, which is why a subscription that removes nothing is
    // recorded as "depth +AAPL -".
    static std::string join(const std::vector<std::string>& v) {
        std::string out;
        for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
        return out;
    }
    void record(std::string call) {
        std::lock_guard g(mutex_);
        calls_.push_back(std::move(call));
    }
    std::mutex mutex_;
    std::vector<std::string> calls_;  // guarded by mutex_
};

// Hands the stream's events to the test; the stream ends when the test drops
// its sender (then a reconnect makes a fresh one).
class FakeStreamer final : public BrokerStreamer {
public:
    explicit FakeStreamer(Receiver<BrokerEvent> rx) : rx_(std::move(rx)) {}
    // Moves the receiver out, so a streamer can be started once. The StreamThread is left empty
    // because the events come from the test through the matching sender.
    Result<EventStream> start() override { return EventStream{std::move(rx_), StreamThread()}; }

private:
    Receiver<BrokerEvent> rx_;
};

// Builds an AAPL limit order at 10.50 with nothing filled. The chain id differs from the order id
// on purpose ("c55" for "55"), so that a recorded cancel shows which of the two was used.
Order order(const std::string& id, const std::string& side, double quantity, const std::string& status) {
    Order o;
    o.order_id = id;
    o.order_chain_id = "c" + id;
    o.instrument = "AAPL";
    o.side = side;
    o.quantity = quantity;
    o.filled_quantity = 0;
    o.order_type = "LIMIT";
    o.limit_price = 10.50;
    o.status = status;
    return o;
}

class SessionControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        audit_path_ = (std::filesystem::temp_directory_path() /
                       ("quorvane-tui-audit-" + std::to_string(::getpid()) + ".jsonl"))
                          .string();
        std::filesystem::remove(audit_path_);
    }
    // Connects: the account holds `positions_` and `orders_` as set before.
    void start() {
        SessionSettings settings;
        settings.audit_path = audit_path_;
        settings.close_wait = 300ms;
        settings.ticket_life = 400ms;
        settings.live.backoff = {50ms, 50ms, 1h};
        settings.own_client_id = 2002;
        if (route_) {
            settings.route = [this] {
                std::lock_guard g(mutex_);
                return *route_;
            };
        }
        controller_ = std::make_unique<SessionController>(
            [this]() -> Result<BrokerSession> { return session(); }, settings);
    }
    void TearDown() override {
        controller_.reset();
        std::filesystem::remove(audit_path_);
    }

    // One connection: a fresh handle and stream, the account holding `positions_`.
    Result<BrokerSession> session() {
        std::lock_guard g(mutex_);
        auto [tx, rx] = make_channel<BrokerEvent>();
        events_ = std::make_shared<Sender<BrokerEvent>>(std::move(tx));
        handles_.push_back(std::make_shared<FakeHandle>());
        handles_.back()->easy_to_borrow = easy_to_borrow_;
        handles_.back()->carries_close = carries_close_;
        handles_.back()->owned = owned_;
        handles_.back()->native = native_;
        handles_.back()->holder = holder_;
        handles_.back()->holder_takes = holder_takes_;
        handles_.back()->unanswered_cancels = unanswered_cancels_;
        // The route a connection after the first reaches, as an agent::Route would report it.
        if (route_ && handles_.size() > 1 && next_route_) route_ = *next_route_;
        handles_.back()->day_fills = day_fills_;
        BrokerSession s;
        s.state.current_account = Account{"D1", std::nullopt, std::nullopt, std::nullopt, std::nullopt, true};
        s.state.short_locate_destinations = {"LOC1"};
        s.state.metrics = AccountMetrics{.available_funds = 900, .open_pl = -5, .equity = 1000};
        if (!positions_.empty()) s.state.apply(ev::Positions{"D1", positions_});
        if (!orders_.empty()) s.state.apply(ev::Orders{"D1", orders_});
        s.handle = handles_.back();
        s.streamer = std::make_unique<FakeStreamer>(std::move(rx));
        return s;
    }
    void emit(BrokerEvent e) {
        std::shared_ptr<Sender<BrokerEvent>> tx;
        {
            std::lock_guard g(mutex_);
            tx = events_;
        }
        ASSERT_TRUE(tx);
        tx->send(std::move(e));
    }
    void end_stream() {
        std::lock_guard g(mutex_);
        events_.reset();
    }
    std::shared_ptr<FakeHandle> handle(std::size_t i) {
        std::lock_guard g(mutex_);
        return i < handles_.size() ? handles_[i] : nullptr;
    }

    // Polls until `done` holds for the view, for at most five seconds.
    bool poll_until(const std::function<bool(const ViewModel&)>& done) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            controller_->poll(vm_, trading::system_now_ms());
            if (done(vm_)) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    // Waits for at least `n` recorded calls on one connection, polling the controller meanwhile.
    // The count runs from the start of the connection: after the three subscriptions of
    // watch_aapl(), the first command is number 4, at index 3.
    bool calls_reach(std::size_t connection, std::size_t n) {
        return poll_until([&](const ViewModel&) { return handle(connection) && handle(connection)->calls().size() >= n; });
    }

    static bool has_message(const ViewModel& vm, MessageKind kind, const std::string& text) {
        for (const auto& m : vm.messages)
            if (m.kind == kind && m.text.find(text) != std::string::npos) return true;
        return false;
    }

    // Reads one JSON object per line. An absent file gives an empty list, which is what a test
    // expects when nothing was audited; a line that does not parse throws and fails the test.
    std::vector<nlohmann::json> audit_lines() const {
        std::vector<nlohmann::json> out;
        std::ifstream in(audit_path_);
        for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
        return out;
    }

    // Watches AAPL with a fresh two-sided quote, the account holding `position`.
    void watch_aapl() {
        start();
        // The wait has to come before emit(), which needs the sender that session() creates.
        ASSERT_TRUE(poll_until([](const ViewModel& vm) { return vm.connection == ConnectionState::Connected; }));
        controller_->watch("AAPL");
        controller_->focus("AAPL");
        // Bid 10.00, ask 10.02, last 10.01. Later checks are worked out from these: the limit buy
        // at 10.02, the print at the ask and the change of 0.26.
        emit(ev::PriceUpdate{PriceQuote{"AAPL", 10.00, 10.02, 10.01, std::nullopt, 5000}});
        ASSERT_TRUE(poll_until([](const ViewModel& vm) { return vm.quotes.contains("AAPL") && vm.quotes.at("AAPL").ask.has_value(); }));
        // Waiting for all three here lets the tests treat index 3 as the first call of their own.
        ASSERT_TRUE(calls_reach(0, 3));  // quotes, depth, prints
    }

    // Long 100 AAPL with a working sell of 40; close_position sent.
    void close_long_with_a_working_exit() {
        positions_ = {Position{.quantity = 100, .symbol = "AAPL"}};
        orders_ = {order("55", "SELL", 40, "WORKING")};
        watch_aapl();
        // No quantity or price offset is given; the close takes the position as it stands.
        const auto ticket = controller_->prepare(HotkeyRequest{HotkeyAction::ClosePosition, "AAPL", {}, {}, true});
        ASSERT_TRUE(ticket.has_value()) << ticket.error();
        ASSERT_TRUE(controller_->send(*ticket).has_value());
    }

    std::mutex mutex_;
    std::shared_ptr<Sender<BrokerEvent>> events_;
    std::vector<std::shared_ptr<FakeHandle>> handles_;
    std::vector<Position> positions_;
    std::vector<Order> orders_;
    std::vector<Fill> day_fills_;
    bool easy_to_borrow_ = true;
    bool carries_close_ = false;
    bool owned_ = false;
    bool native_ = false;
    bool holder_ = false, holder_takes_ = true;
    std::set<std::string> unanswered_cancels_;
    std::optional<agent::RouteState> route_, next_route_;  // guarded by mutex_ once started
    std::string audit_path_;
    std::unique_ptr<SessionController> controller_;
    // The view as of the latest poll; it does not move between polls.
    ViewModel vm_;
};

TEST_F(SessionControllerTest, StreamedEventsReachTheView) {
    watch_aapl();
    // The bid level lists two venues, NSDQ and ARCA, and must show a venue count of 2.
    emit(ev::MarketDepth{"AAPL", {{10.00, 300, {{"NSDQ", 100}, {"ARCA", 200}}}}, {{10.02, 100, {}}}});
    // 10.02 equals the current ask, so the print is classed as AtAsk.
    emit(ev::TimeAndSale{"AAPL", "ARCA", 1000, 10.02, 100});
    emit(ev::TimeAndSale{"MSFT", "ARCA", 1000, 400.0, 100});  // not in focus
    Order filled = order("5", "BUY", 1, "FILLED");
    filled.filled_quantity = 1;
    filled.average_price = 10.1;
    emit(ev::Orders{"D1", {filled}});
    emit(ev::OrderRejection{"77", "GME", "no shares to borrow"});
    // The rejection was sent last: once it shows, everything before it was applied.
    ASSERT_TRUE(poll_until([](const ViewModel& vm) {
        return has_message(vm, MessageKind::Rejection, "order 77 GME rejected: no shares to borrow");
    }));

    // The handle calls itself "dxtrade"; the view shows the display spelling.
    EXPECT_EQ(vm_.broker, "DXtrade");
    EXPECT_EQ(vm_.account, "D1");
    EXPECT_EQ(vm_.paper, true);
    EXPECT_EQ(vm_.equity, 1000);
    EXPECT_EQ(vm_.bids[0].venues, 2);
    // One print, not two: the MSFT print was dropped.
    ASSERT_EQ(vm_.prints.size(), 1u);
    EXPECT_EQ(vm_.prints[0].side, PrintSide::AtAsk);
    EXPECT_TRUE(has_message(vm_, MessageKind::Fill, "BUY 1 AAPL @ 10.10 (order 5: 1 of 1 filled)"));
    // The failed subscription is not part of the event stream, so its message has no fixed place
    // relative to the rejection and needs a wait of its own. The same goes for the borrow lookup
    // below.
    ASSERT_TRUE(poll_until([](const ViewModel& vm) {
        return has_message(vm, MessageKind::Error, "subscription failed: prints: HTTP error: HTTP 503 from /tas");
    }));
    ASSERT_TRUE(poll_until([](const ViewModel& vm) { return vm.quotes.at("AAPL").borrow == Borrow::Easy; }));

    // An acknowledged rejection stays in the log, marked.
    controller_->acknowledge(vm_.messages.front().id);
    // One poll is enough, as the acknowledgement is made on this thread and waits for no broker.
    controller_->poll(vm_, 0);
    EXPECT_TRUE(vm_.messages.front().acknowledged);
}

TEST_F(SessionControllerTest, ADroppedStreamShowsReconnectingAndComesBackSubscribed) {
    watch_aapl();
    end_stream();
    ASSERT_TRUE(poll_until([](const ViewModel& vm) { return vm.connection == ConnectionState::Reconnecting; }));
    EXPECT_TRUE(has_message(vm_, MessageKind::Error, "connection lost (the stream closed); reconnecting"));
    ASSERT_TRUE(calls_reach(1, 3));
    // An exact match on the new handle: each subscription is made again once, in the original
    // order, and nothing else is sent.
    EXPECT_EQ(handle(1)->calls(), (std::vector<std::string>{"quotes AAPL", "depth +AAPL -", "tas +AAPL -"}));
    ASSERT_TRUE(poll_until([](const ViewModel& vm) {
        return vm.connection == ConnectionState::Connected &&
               has_message(vm, MessageKind::Info, "reconnected: quotes, depth and prints subscribed again");
    }));
    // The old quote went with the old connection: no hotkey prices from it.
    EXPECT_FALSE(controller_->prepare(HotkeyRequest{HotkeyAction::LimitBuy, "AAPL", 1.0, std::nullopt, true}));
}

// The agent going away is told in words, not by its reason code.
TEST_F(SessionControllerTest, AStreamEndIsToldInWords) {
    watch_aapl();
    emit(ev::Disconnected{"agent_connection_lost"});
    ASSERT_TRUE(poll_until([](const ViewModel& vm) {
        return has_message(vm, MessageKind::Error, "connection lost (the connection to the agent was lost); reconnecting");
    }));
    for (const auto& m : vm_.messages) EXPECT_EQ(m.text.find("agent_connection_lost"), std::string::npos) << m.text;
}

// A hotkey that cannot act (here: no quote yet) leaves its reason in the
// message log, not only on the message line the next key clears.
TEST_F(SessionControllerTest, AHotkeyThatCannotActIsInTheMessageLog) {
    watch_aapl();
    Keyboard keyboard(load_hotkeys(default_hotkeys()), *controller_);
    keyboard.watch("MSFT");
    keyboard.handle(Key{'!', false}, vm_);
    keyboard.handle(Key{'j', false}, vm_);
    ASSERT_TRUE(poll_until([](const ViewModel& vm) {
        return has_message(vm, MessageKind::Error, "Shift+! limit_buy MSFT: no quote for MSFT; nothing sent");
    })) << keyboard.state().notice;
}

// On its own connection, the screen moves back to an agent that serves its
// configuration again, but not while an order it placed there works and the
// broker lets only that connection cancel it: it says so, and moves once
// the order is done.
TEST_F(SessionControllerTest, ItMovesBackToTheAgentOnceNoOrderOfItsOwnConnectionWorks) {
    owned_ = true;
    route_ = agent::RouteState{agent::Via::Direct, false, 0};
    next_route_ = agent::RouteState{agent::Via::Agent, false, 4242};
    watch_aapl();
    const auto ticket = controller_->prepare(HotkeyRequest{HotkeyAction::LimitBuy, "AAPL", 5.0, std::nullopt, true});
    ASSERT_TRUE(ticket.has_value()) << ticket.error();
    ASSERT_TRUE(controller_->send(*ticket).has_value());
    ASSERT_TRUE(poll_until([](const ViewModel& vm) { return has_message(vm, MessageKind::Ack, "accepted, order 901"); }));
    emit(ev::Orders{"D1", {order("901", "BUY", 5, "WORKING")}});
    ASSERT_TRUE(poll_until([](const ViewModel& vm) { return vm.orders.size() == 1; }));

    {
        std::lock_guard g(mutex_);
        route_->agent_serving = true;
    }
    ASSERT_TRUE(poll_until([](const ViewModel& vm) {
        return has_message(vm, MessageKind::Info, "an agent serves again; the screen stays on client id 2002") &&
               has_message(vm, MessageKind::Info, "1 order of client id 2002 works and only it can cancel it");
    }));
    std::this_thread::sleep_for(200ms);
    controller_->poll(vm_, trading::system_now_ms());
    EXPECT_EQ(handle(1), nullptr) << "still on its own connection";

    emit(ev::Orders{"D1", {order("901", "BUY", 5, "CANCELED")}});
    ASSERT_TRUE(poll_until([](const ViewModel& vm) {
        return has_message(vm, MessageKind::Info, "an agent serves again: the screen moves to it");
    }));
    ASSERT_TRUE(poll_until([](const ViewModel& vm) {
        return vm.connection == ConnectionState::Connected && has_message(vm, MessageKind::Info, "attached to the agent (pid 4242)");
    }));
    EXPECT_FALSE(has_message(vm_, MessageKind::Error, "connection lost")) << "a move is no loss";
}

// Where any connection may cancel the account's orders, a working order
// holds nothing back; and the agent going away is said so.
TEST_F(SessionControllerTest, WhereOrdersAreTheAccountsItMovesAtOnce) {
    orders_ = {order("55", "SELL", 40, "WORKING")};
    route_ = agent::RouteState{agent::Via::Agent, false, 4242};
    next_route_ = agent::RouteState{agent::Via::Direct, false, 0};
    watch_aapl();
    end_stream();  // the agent is gone: the next connection is the screen's own
    ASSERT_TRUE(poll_until([](const ViewModel& vm) {
        return vm.connection == ConnectionState::Connected &&
               has_message(vm, MessageKind::Info, "agent gone: the screen connects by itself");
    }));
    {
        std::lock_guard g(mutex_);
        route_->agent_serving = true;
        next_route_ = agent::RouteState{agent::Via::Agent, false, 4343};
    }
    ASSERT_TRUE(poll_until([](const ViewModel& vm) {
        return has_message(vm, MessageKind::Info, "attached to the agent (pid 4343)");
    }));
}

TEST_F(SessionControllerTest, AHotkeyOrderIsSentOnceThroughTheAuditTrail) {
    watch_aapl();
    // With no offset the price is the ask itself, 10.02. No order has gone out yet, so one press
    // is enough.
    const auto ticket = controller_->prepare(HotkeyRequest{HotkeyAction::LimitBuy, "AAPL", 100.0, std::nullopt, false});
    ASSERT_TRUE(ticket.has_value()) << ticket.error();
    EXPECT_FALSE(ticket->needs_second_press);
    ASSERT_TRUE(controller_->send(*ticket).has_value());
    ASSERT_TRUE(calls_reach(0, 4));
    EXPECT_EQ(handle(0)->calls()[3], "place BUY 100 AAPL LIMIT 10.02");
    // Waiting for the answer also makes sure that the outcome has been written before the audit
    // trail is read.
    ASSERT_TRUE(poll_until([](const ViewModel& vm) { return has_message(vm, MessageKind::Ack, "accepted, order 901"); }));
    const auto lines = audit_lines();
    // One send leaves two lines, first the command and then its outcome.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["command"], "hotkey limit_buy");
    EXPECT_EQ(lines[1]["outcome"], "acknowledged");

    // The same order again within the repeat window needs a second press; a
    // ticket sent twice goes out once.
    const auto again = controller_->prepare(HotkeyRequest{HotkeyAction::LimitBuy, "AAPL", 100.0, std::nullopt, false});
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(again->needs_second_press);
    // The first send used the ticket up, so the controller refuses it without asking the broker.
    EXPECT_EQ(controller_->send(*ticket), std::unexpected(std::string("the ticket is no longer open")));
    controller_->drop(*again);
    // Still four: three subscriptions and one order. Neither the second send nor the dropped
    // ticket reached the broker.
    EXPECT_EQ(handle(0)->calls().size(), 4u);
}

// Rejections the account held when the screen connected are not news: no
// REJECT line waits for them, though the broker's first push lists them
// again. One of this screen's own orders refused while it was not connected
// is shown once the next connection reports it.
TEST_F(SessionControllerTest, OnlyRejectionsNewToTheScreenAreLogged) {
    Order earlier = order("9", "BUY", 1, "REJECTED");
    earlier.reject_reason = "before the screen started";
    orders_ = {earlier};
    watch_aapl();
    emit(ev::Orders{"D1", {earlier}});
    emit(ev::OrderRejection{"77", "GME", "no shares to borrow"});
    ASSERT_TRUE(poll_until([](const ViewModel& vm) { return has_message(vm, MessageKind::Rejection, "order 77 GME"); }));
    EXPECT_FALSE(has_message(vm_, MessageKind::Rejection, "order 9 "));

    const auto ticket = controller_->prepare(HotkeyRequest{HotkeyAction::LimitBuy, "AAPL", 5.0, std::nullopt, true});
    ASSERT_TRUE(ticket.has_value()) << ticket.error();
    ASSERT_TRUE(controller_->send(*ticket).has_value());
    ASSERT_TRUE(poll_until([](const ViewModel& vm) { return has_message(vm, MessageKind::Ack, "accepted, order 901"); }));
    Order mine = order("901", "BUY", 5, "REJECTED");
    mine.reject_reason = "price out of range";
    Order others = order("902", "SELL", 5, "REJECTED");
    {
        std::lock_guard g(mutex_);
        orders_ = {earlier, mine, others};
    }
    end_stream();
    ASSERT_TRUE(poll_until([](const ViewModel& vm) {
        return has_message(vm, MessageKind::Rejection,
                           "order 901 AAPL rejected while the screen was not connected: price out of range");
    }));
    emit(ev::Orders{"D1", {earlier, mine, others}});
    emit(ev::OrderRejection{"78", "GME", "marker"});
    ASSERT_TRUE(poll_until([](const ViewModel& vm) { return has_message(vm, MessageKind::Rejection, "order 78 GME"); }));
    int rejections = 0;
    for (const auto& m : vm_.messages) rejections += m.kind == MessageKind::Rejection;
    EXPECT_EQ(rejections, 3) << "77, 901 once, 78";
}

TEST_F(SessionControllerTest, ATicketLeftOpenTooLongIsNotSent) {
    watch_aapl();
    const auto ticket = controller_->prepare(HotkeyRequest{HotkeyAction::LimitBuy, "AAPL", 1.0, std::nullopt, false});
    ASSERT_TRUE(ticket.has_value()) << ticket.error();
    std::this_thread::sleep_for(450ms);  // the fixture's ticket life is 400 ms
    const auto sent = controller_->send(*ticket);
    ASSERT_FALSE(sent.has_value());
    EXPECT_NE(sent.error().find("s old; press the key again for a fresh price"), std::string::npos) << sent.error();
    EXPECT_EQ(handle(0)->calls().size(), 3u);
    // The age check comes before the audit trail, so a refused ticket leaves no trace there and no
    // fourth call.
    EXPECT_TRUE(audit_lines().empty());
}

TEST_F(SessionControllerTest, ClosePositionSendsTheCloseOnlyOnceItsExitsAreCancelled) {
    close_long_with_a_working_exit();
    ASSERT_TRUE(calls_reach(0, 4));
    // The cancel names the order by its chain id, "c55", not by its order id "55".
    EXPECT_EQ(handle(0)->calls()[3], "cancel D1 c55");
    // Still working: nothing else goes out.
    std::this_thread::sleep_for(50ms);
    controller_->poll(vm_, trading::system_now_ms());
    EXPECT_EQ(handle(0)->calls().size(), 4u);
    // The cancel call itself was answered at once with "ok"; what releases the close is this
    // streamed status, which shows that the exit is really gone.
    emit(ev::Orders{"D1", {order("55", "SELL", 40, "CANCELED")}});
    ASSERT_TRUE(calls_reach(0, 5));
    // The fixture's position gives no more than its symbol, and the call carries AAPL in both
    // arguments.
    EXPECT_EQ(handle(0)->calls()[4], "close AAPL AAPL");
}

TEST_F(SessionControllerTest, ClosePositionGivesUpWhenAnExitStaysWorking) {
    close_long_with_a_working_exit();
    // No CANCELED status is ever sent here, so the 300 ms wait runs out. The cancel stays the last
    // call: closing all 100 while the sell of 40 still works could sell more than is held.
    ASSERT_TRUE(poll_until(
        [](const ViewModel& vm) { return has_message(vm, MessageKind::Error, "exit order(s) still working"); }));
    EXPECT_EQ(handle(0)->calls().back(), "cancel D1 c55");
}

// ---- the order's life --------------------------------------------------------------

// Where the broker modifies, a tick and a typed quantity are each one modify
// of the same order with its new values, audited as such; a second change
// while one is under way is refused.
TEST_F(SessionControllerTest, AChangeInPlaceIsOneModifyOfTheSameOrder) {
    native_ = true;
    positions_ = {Position{.quantity = 100, .symbol = "AAPL"}};
    orders_ = {order("55", "SELL", 40, "WORKING")};
    watch_aapl();
    const auto tick = controller_->prepare_modify(ModifyRequest{"55", ModifyRequest::Change::TickToward, {}, {}});
    ASSERT_TRUE(tick.has_value()) << tick.error();
    EXPECT_EQ(tick->summary, "MODIFY order 55 (SELL 40 AAPL): limit 10.50 -> 10.49");
    ASSERT_TRUE(controller_->send(*tick).has_value());
    EXPECT_EQ(controller_->prepare_modify(ModifyRequest{"55", ModifyRequest::Change::TickToward, {}, {}}),
              std::unexpected(std::string("a change of order 55 is under way")));
    ASSERT_TRUE(calls_reach(0, 4));
    EXPECT_EQ(handle(0)->calls()[3], "modify 55 SELL 40 LIMIT 10.49");
    ASSERT_TRUE(poll_until([&](const ViewModel& vm) {
        return has_message(vm, MessageKind::Ack, "order 55 modified: limit 10.50 -> 10.49");
    }));

    Order moved = order("55", "SELL", 40, "WORKING");
    moved.limit_price = 10.49;
    emit(ev::Orders{"D1", {moved}});
    ASSERT_TRUE(poll_until([](const ViewModel& vm) { return !vm.orders.empty() && vm.orders[0].price == 10.49; }));
    const auto typed = controller_->prepare_modify(ModifyRequest{"55", ModifyRequest::Change::Quantity, {}, 60});
    ASSERT_TRUE(typed.has_value()) << typed.error();
    EXPECT_EQ(typed->summary, "MODIFY order 55 (SELL 40 AAPL): quantity 40 -> 60");
    ASSERT_TRUE(controller_->send(*typed).has_value());
    ASSERT_TRUE(calls_reach(0, 5));
    EXPECT_EQ(handle(0)->calls()[4], "modify 55 SELL 60 LIMIT 10.49");
    ASSERT_TRUE(poll_until([](const ViewModel& vm) { return has_message(vm, MessageKind::Ack, "order 55 modified: quantity 40 -> 60"); }));
    const auto lines = audit_lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0]["command"], "modify");
    EXPECT_EQ(lines[0]["modifies"], "55");
    EXPECT_EQ(lines[0]["limit_price"], 10.49);
    EXPECT_EQ(lines[1]["outcome"], "modified");
    EXPECT_EQ(lines[2]["new_quantity"], 60);
}

// Without a modify the change is cancel-then-new: nothing but the cancel
// until the stream shows the old order ended, then the unfilled rest at the
// new price, the two audited with a reference to each other.
TEST_F(SessionControllerTest, AChangeWithoutModifyIsCancelThenNewDrivenByTheStream) {
    positions_ = {Position{.quantity = 100, .symbol = "AAPL"}};
    orders_ = {order("55", "SELL", 40, "WORKING")};
    watch_aapl();
    const auto ticket = controller_->prepare_modify(ModifyRequest{"55", ModifyRequest::Change::TickAway, {}, {}});
    ASSERT_TRUE(ticket.has_value()) << ticket.error();
    EXPECT_EQ(ticket->summary, "REPLACE order 55 (SELL 40 AAPL): limit 10.50 -> 10.51 -- cancel, then a new order: "
                               "its place in the queue is lost");
    ASSERT_TRUE(controller_->send(*ticket).has_value());
    ASSERT_TRUE(calls_reach(0, 4));
    EXPECT_EQ(handle(0)->calls()[3], "cancel D1 c55");
    ASSERT_TRUE(poll_until([](const ViewModel& vm) {
        return has_message(vm, MessageKind::Info, "cancel of order 55 sent; the new order follows once it shows ended");
    }));
    std::this_thread::sleep_for(50ms);
    controller_->poll(vm_, trading::system_now_ms());
    EXPECT_EQ(handle(0)->calls().size(), 4u) << "nothing placed while the old order works";

    Order ended = order("55", "SELL", 40, "CANCELED");
    ended.filled_quantity = 10;
    emit(ev::Orders{"D1", {ended}});
    ASSERT_TRUE(calls_reach(0, 5));
    EXPECT_EQ(handle(0)->calls()[4], "place SELL 30 AAPL LIMIT 10.51");
    ASSERT_TRUE(poll_until([&](const ViewModel& vm) {
        return std::any_of(vm.messages.begin(), vm.messages.end(), [&](const Message& m) {
            return m.ticket == ticket->id && m.text == "order 55 cancelled; the new order of 30 at 10.51: accepted, order 901";
        });
    }));
    std::vector<nlohmann::json> lines;
    ASSERT_TRUE(poll_until([&](const ViewModel&) { return (lines = audit_lines()).size() == 4; }));
    const auto& cancel = lines[0];
    EXPECT_EQ(cancel["command"], "cancel");
    EXPECT_EQ(cancel["reason"], "modify");
    EXPECT_EQ(lines[1]["command"], "modify");
    EXPECT_EQ(lines[1]["replaces"]["cancel_intent"], cancel["id"]);
    EXPECT_EQ(lines[1]["replaces"]["filled_quantity"], 10);
    EXPECT_EQ(lines[2]["outcome"], "acknowledged");
    EXPECT_EQ(lines[3]["id"], cancel["id"]);
    EXPECT_EQ(lines[3]["outcome"], "cancelled");
    EXPECT_EQ(lines[3]["replaced_by"], lines[1]["id"]);
}

// What is under way, for the quit question: nothing at rest; a change until
// its new order's answer is in; a close while it waits for its exits.
TEST_F(SessionControllerTest, ItSaysWhatIsUnderWay) {
    close_long_with_a_working_exit();
    EXPECT_EQ(controller_->under_way(), "the close of AAPL");
    emit(ev::Orders{"D1", {order("55", "SELL", 40, "CANCELED"), order("56", "SELL", 20, "WORKING")}});
    ASSERT_TRUE(poll_until([](const ViewModel& vm) { return vm.orders.size() == 1; }));
    ASSERT_TRUE(poll_until([&](const ViewModel&) { return !controller_->under_way(); }));
    const auto change = controller_->prepare_modify(ModifyRequest{"56", ModifyRequest::Change::Price, 10.6, {}});
    ASSERT_TRUE(change.has_value()) << change.error();
    ASSERT_TRUE(controller_->send(*change).has_value());
    EXPECT_EQ(controller_->under_way(), "the change of order 56");
    emit(ev::Orders{"D1", {order("56", "SELL", 20, "CANCELED")}});
    ASSERT_TRUE(poll_until([](const ViewModel& vm) {
        return has_message(vm, MessageKind::Ack, "order 56 cancelled; the new order of 20 at 10.60: accepted");
    }));
    EXPECT_EQ(controller_->under_way(), std::nullopt);
}

// A cancel without an answer, or an order that filled before its cancel took:
// nothing new goes out, and the log says why.
TEST_F(SessionControllerTest, NoNewOrderAfterAnUnknownCancelOrAFill) {
    unanswered_cancels_ = {"c55"};
    positions_ = {Position{.quantity = 100, .symbol = "AAPL"}};
    orders_ = {order("55", "SELL", 40, "WORKING"), order("56", "SELL", 20, "WORKING")};
    watch_aapl();
    for (const char* id : {"55", "56"}) {
        const auto ticket = controller_->prepare_modify(ModifyRequest{id, ModifyRequest::Change::Price, 10.6, {}});
        ASSERT_TRUE(ticket.has_value()) << ticket.error();
        ASSERT_TRUE(controller_->send(*ticket).has_value());
    }
    // 56 fills whole as its cancel goes out.
    Order filled = order("56", "SELL", 20, "FILLED");
    filled.filled_quantity = 20;
    emit(ev::Orders{"D1", {order("55", "SELL", 40, "WORKING"), filled}});
    ASSERT_TRUE(poll_until([](const ViewModel& vm) {
        return has_message(vm, MessageKind::Error, "the cancel of order 55 has an UNKNOWN outcome (HTTP error: timed "
                                                   "out); nothing new was placed: check the orders pane") &&
               has_message(vm, MessageKind::Error, "order 56 filled (20 shares) before its cancel took; nothing new "
                                                   "was placed");
    }));
    std::this_thread::sleep_for(50ms);
    controller_->poll(vm_, trading::system_now_ms());
    const auto calls = handle(0)->calls();
    EXPECT_EQ(std::vector<std::string>(calls.begin() + 3, calls.end()),
              (std::vector<std::string>{"cancel D1 c55", "cancel D1 c56"}));
    // The unknown cancel's outcome line is the desk's own; the cancel that met a fill "failed".
    std::vector<std::string> outcomes;
    ASSERT_TRUE(poll_until([&](const ViewModel&) {
        outcomes.clear();
        for (const auto& l : audit_lines())
            if (l["event"] == "outcome") outcomes.push_back(l["outcome"]);
        return outcomes.size() == 2;
    }));
    EXPECT_EQ(outcomes, (std::vector<std::string>{"unknown", "failed"}));
}

// A hotkey with bracket offsets: where the broker links brackets, one send of
// the entry and its two exits at the offsets from the entry's limit; where it
// does not, refused as the command line refuses it without an agent.
TEST_F(SessionControllerTest, ABracketHotkeyIsOneLinkedSendOrRefusedWithoutAHolder) {
    native_ = true;
    watch_aapl();
    HotkeyRequest bracket{HotkeyAction::LimitBuy, "AAPL", 10.0, std::nullopt, true, false, 0.5, 1.0};
    const auto ticket = controller_->prepare(bracket);
    ASSERT_TRUE(ticket.has_value()) << ticket.error();
    EXPECT_EQ(ticket->summary, "BUY 10 AAPL LMT 10.02 (ask 10.02 + 0.00) stop 9.52 target 11.02");
    ASSERT_TRUE(controller_->send(*ticket).has_value());
    ASSERT_TRUE(calls_reach(0, 4));
    EXPECT_EQ(handle(0)->calls()[3], "bracket BUY 10 AAPL LIMIT 10.02, SELL STOP_MARKET 9.52, SELL LIMIT 11.02");
    ASSERT_TRUE(poll_until([&](const ViewModel& vm) {
        return has_message(vm, MessageKind::Ack, ticket->summary + ": accepted, order 7; its stop-loss 8 and "
                                                 "take-profit 9 work once it fills, one cancelling the other");
    }));
    EXPECT_EQ(audit_lines()[0]["bracket"]["stop_loss"]["stop_price"], 9.52);
}

// On the agent's session a bracket the broker does not link goes to the
// agent's holder: the entry is sent, and the log says who holds the exits,
// or, when the holder did not take them, that the entry works without them.
TEST_F(SessionControllerTest, ABracketTheBrokerDoesNotLinkGoesToTheAgentsHolder) {
    for (const bool takes : {true, false}) {
        SCOPED_TRACE(takes ? "taken" : "not taken");
        holder_ = true;
        holder_takes_ = takes;
        orders_.clear();
        watch_aapl();
        HotkeyRequest bracket{HotkeyAction::LimitBuy, "AAPL", 10.0, std::nullopt, true, false, 0.5, 1.0};
        const auto ticket = controller_->prepare(bracket);
        ASSERT_TRUE(ticket.has_value()) << ticket.error();
        ASSERT_TRUE(controller_->send(*ticket).has_value());
        const std::size_t h = handles_.size() - 1;
        ASSERT_TRUE(calls_reach(h, 4));
        EXPECT_EQ(handle(h)->calls()[3],
                  "held bracket BUY 10 AAPL LIMIT 10.02, SELL STOP_MARKET 9.52, SELL LIMIT 11.02");
        const std::string said = takes ? "; the agent holds its exits (bracket "
                                       : "; WITHOUT its stop-loss and take-profit: the agent did not take them "
                                         "(its file is unreadable)";
        ASSERT_TRUE(poll_until([&](const ViewModel& vm) {
            return std::any_of(vm.messages.begin(), vm.messages.end(), [&](const auto& m) {
                return m.kind == (takes ? MessageKind::Ack : MessageKind::Error) &&
                       m.text.find(said) != std::string::npos;
            });
        }));
        controller_.reset();
        std::filesystem::remove(audit_path_);
    }
}

// The agent's word that a bracket it holds stopped is an Error line, as it
// came: the trader must see the position is no longer protected.
TEST_F(SessionControllerTest, TheAgentsNoticeOfAStoppedBracketIsAnErrorLine) {
    holder_ = true;
    watch_aapl();
    const std::string text = "held bracket B7 (AAPL) stopped: the stop_loss of pair 1 (order 101) was rejected: no shares";
    emit(ev::Notice{text});
    ASSERT_TRUE(poll_until([&](const ViewModel& vm) {
        return std::any_of(vm.messages.begin(), vm.messages.end(),
                           [&](const auto& m) { return m.kind == MessageKind::Error && m.text == text; });
    }));
}

TEST_F(SessionControllerTest, ABracketTheBrokerDoesNotLinkIsRefusedWithoutAHolder) {
    watch_aapl();
    const auto refused =
        controller_->prepare(HotkeyRequest{HotkeyAction::LimitBuy, "AAPL", 10.0, std::nullopt, true, false, 0.5, 1.0});
    EXPECT_EQ(refused, std::unexpected(std::string("A DXtrade bracket needs a running agent to hold its exits")));
    EXPECT_EQ(handle(0)->calls().size(), 3u);
}

// Flatten: every working order cancelled, the closes only once none of them
// can fill, each step reported in the log; with an order still working at
// the deadline no close goes out.
TEST_F(SessionControllerTest, FlattenCancelsThenClosesOnceNothingCanFill) {
    positions_ = {Position{.quantity = 100, .symbol = "AAPL"}};
    Order msft = order("56", "BUY", 5, "WORKING");
    msft.instrument = "MSFT";
    orders_ = {order("55", "SELL", 40, "WORKING"), msft};
    watch_aapl();
    const auto ticket = controller_->prepare_flatten();
    ASSERT_TRUE(ticket.has_value()) << ticket.error();
    EXPECT_EQ(ticket->summary, "FLATTEN D1 (paper): cancel 2 order(s), then close 1 position(s)");
    EXPECT_EQ(ticket->details,
              (std::vector<std::string>{"cancel order 55: SELL 40 AAPL LIMIT 10.50", "cancel order 56: BUY 5 MSFT LIMIT 10.50",
                                        "close AAPL: SELL 100 (the broker's position close), sized to the position "
                                        "once nothing can fill",
                                        "The closes go out only once none of the cancelled orders can still fill."}));
    ASSERT_TRUE(controller_->send(*ticket).has_value());
    ASSERT_TRUE(calls_reach(0, 5));
    std::this_thread::sleep_for(50ms);
    controller_->poll(vm_, trading::system_now_ms());
    EXPECT_EQ(handle(0)->calls().size(), 5u) << "no close while the orders may fill";
    Order gone = msft;
    gone.status = "CANCELED";
    emit(ev::Orders{"D1", {order("55", "SELL", 40, "CANCELED"), gone}});
    ASSERT_TRUE(poll_until([&](const ViewModel& vm) {
        return std::any_of(vm.messages.begin(), vm.messages.end(),
                           [&](const Message& m) { return m.ticket == ticket->id; });
    }));
    const auto calls = handle(0)->calls();
    EXPECT_EQ(std::vector<std::string>(calls.begin() + 3, calls.end()),
              (std::vector<std::string>{"cancel D1 c55", "cancel D1 c56", "close AAPL AAPL"}));
    for (const char* line : {"flatten: done cancel order 55 (AAPL SELL): ok", "flatten: done cancel order 56 (MSFT BUY): ok",
                             "flatten: done close AAPL: sent and accepted, order 902"})
        EXPECT_TRUE(has_message(vm_, MessageKind::Ack, line)) << line;
    EXPECT_TRUE(has_message(vm_, MessageKind::Info, "flatten finished: 3 done, 0 not done, 0 unknown"));
}

TEST_F(SessionControllerTest, FlattenClosesNothingWhileAnOrderMayStillFill) {
    positions_ = {Position{.quantity = 100, .symbol = "AAPL"}};
    orders_ = {order("55", "SELL", 40, "WORKING")};
    watch_aapl();
    const auto ticket = controller_->prepare_flatten();
    ASSERT_TRUE(ticket.has_value()) << ticket.error();
    ASSERT_TRUE(controller_->send(*ticket).has_value());
    ASSERT_TRUE(poll_until([&](const ViewModel& vm) {
        return has_message(vm, MessageKind::Error, "flatten finished: 1 done, 1 not done, 0 unknown");
    }));
    EXPECT_TRUE(has_message(vm_, MessageKind::Error,
                            "flatten: not done close AAPL: not sent: orders that may still fill are working"));
    EXPECT_EQ(handle(0)->calls().back(), "cancel D1 c55");
    EXPECT_EQ(controller_->prepare_flatten().has_value(), true) << "another flatten may be asked for";
}

// A flatten started while a change is cancel-then-new stops the change: the
// old order's end places nothing new (a new sell of it would work on a flat
// account), the cancel's outcome line says why, and no order or change may
// start until the flatten is over.
TEST_F(SessionControllerTest, AFlattenStopsAChangeUnderWay) {
    positions_ = {Position{.quantity = 100, .symbol = "AAPL"}};
    orders_ = {order("55", "SELL", 40, "WORKING")};
    watch_aapl();
    const auto change = controller_->prepare_modify(ModifyRequest{"55", ModifyRequest::Change::TickAway, {}, {}});
    ASSERT_TRUE(change.has_value()) << change.error();
    ASSERT_TRUE(controller_->send(*change).has_value());
    ASSERT_TRUE(poll_until([](const ViewModel& vm) {
        return has_message(vm, MessageKind::Info, "cancel of order 55 sent; the new order follows once it shows ended");
    }));
    const auto flatten = controller_->prepare_flatten();
    ASSERT_TRUE(flatten.has_value()) << flatten.error();
    ASSERT_TRUE(controller_->send(*flatten).has_value());
    ASSERT_TRUE(calls_reach(0, 5));
    EXPECT_EQ(controller_->prepare(HotkeyRequest{HotkeyAction::LimitBuy, "AAPL", 1.0, std::nullopt, true}),
              std::unexpected(std::string("a flatten is under way")));
    EXPECT_EQ(controller_->prepare_modify(ModifyRequest{"55", ModifyRequest::Change::TickAway, {}, {}}),
              std::unexpected(std::string("a flatten is under way")));

    emit(ev::Orders{"D1", {order("55", "SELL", 40, "CANCELED")}});
    ASSERT_TRUE(poll_until([](const ViewModel& vm) {
        return has_message(vm, MessageKind::Info, "flatten finished: 2 done, 0 not done, 0 unknown");
    }));
    std::this_thread::sleep_for(50ms);
    controller_->poll(vm_, trading::system_now_ms());
    const auto calls = handle(0)->calls();
    EXPECT_EQ(std::vector<std::string>(calls.begin() + 3, calls.end()),
              (std::vector<std::string>{"cancel D1 c55", "cancel D1 c55", "close AAPL AAPL"}));
    EXPECT_TRUE(std::any_of(vm_.messages.begin(), vm_.messages.end(), [&](const Message& m) {
        return m.ticket == change->id && m.text == "order 55 cancelled (filled 0); no new order: a flatten stopped "
                                                   "the change";
    }));
    std::vector<nlohmann::json> outcomes;
    ASSERT_TRUE(poll_until([&](const ViewModel&) {
        outcomes.clear();
        for (const auto& l : audit_lines())
            if (l["event"] == "outcome" && l["outcome"] == "cancelled" && l.contains("not_replaced"))
                outcomes.push_back(l);
        return !outcomes.empty();
    }));
    EXPECT_EQ(outcomes[0]["not_replaced"], "stopped by flatten");
}

// A whole close still waiting for its exits when a flatten begins is the
// flatten's: the position is closed once, not twice.
TEST_F(SessionControllerTest, AFlattenTakesOverAWaitingClose) {
    close_long_with_a_working_exit();
    ASSERT_TRUE(calls_reach(0, 4));
    const auto flatten = controller_->prepare_flatten();
    ASSERT_TRUE(flatten.has_value()) << flatten.error();
    ASSERT_TRUE(controller_->send(*flatten).has_value());
    ASSERT_TRUE(calls_reach(0, 5));
    emit(ev::Orders{"D1", {order("55", "SELL", 40, "CANCELED")}});
    ASSERT_TRUE(poll_until([](const ViewModel& vm) {
        return has_message(vm, MessageKind::Info, "flatten finished: 2 done, 0 not done, 0 unknown");
    }));
    std::this_thread::sleep_for(50ms);
    controller_->poll(vm_, trading::system_now_ms());
    const auto calls = handle(0)->calls();
    EXPECT_EQ(std::vector<std::string>(calls.begin() + 3, calls.end()),
              (std::vector<std::string>{"cancel D1 c55", "cancel D1 c55", "close AAPL AAPL"}));
}

// A whole close waits for its exits; one that finds a new exit working once
// they ended (a change placed it meanwhile) is not sent: it could add to that
// exit's fill.
TEST_F(SessionControllerTest, ClosePositionIsNotSentWhenANewExitWorks) {
    close_long_with_a_working_exit();
    ASSERT_TRUE(calls_reach(0, 4));
    emit(ev::Orders{"D1", {order("55", "SELL", 40, "CANCELED"), order("57", "SELL", 40, "WORKING")}});
    ASSERT_TRUE(poll_until([](const ViewModel& vm) {
        return has_message(vm, MessageKind::Error, "not sent: Orders that reduce the AAPL position appeared");
    }));
    std::this_thread::sleep_for(50ms);
    controller_->poll(vm_, trading::system_now_ms());
    EXPECT_EQ(handle(0)->calls().back(), "cancel D1 c55");
}

// CHG is last minus the previous close, and the column is there only for a
// broker whose quotes carry one.
TEST_F(SessionControllerTest, TheChangeComesFromThePreviousClose) {
    carries_close_ = true;
    watch_aapl();
    EXPECT_EQ(vm_.quotes.at("AAPL").change, std::nullopt);
    // An update with just the previous close. The last price from the earlier quote must survive
    // it, as the change is 10.01 - 9.75 = 0.26.
    emit(ev::PriceUpdate{PriceQuote{.symbol = "AAPL", .prev_close = 9.75}});
    ASSERT_TRUE(poll_until([](const ViewModel& vm) { return vm.quotes.at("AAPL").change.has_value(); }));
    EXPECT_NEAR(*vm_.quotes.at("AAPL").change, 0.26, 1e-9);  // last 10.01
    EXPECT_TRUE(vm_.quotes_carry_close);
}

TEST_F(SessionControllerTest, WithoutAPreviousCloseTheColumnIsOff) {
    watch_aapl();
    EXPECT_FALSE(vm_.quotes_carry_close);
}

// The locate prompt offers what is needed: an uncovered short position, then
// what a refused short lacks (less what accepted locates cover since); the
// request carries the chosen shares and its quote shows the total cost.
TEST_F(SessionControllerTest, LocatesOfferTheNeedAndShowTheirCost) {
    easy_to_borrow_ = false;
    positions_ = {Position{.quantity = -50, .symbol = "AAPL"}};
    watch_aapl();
    ASSERT_TRUE(poll_until([](const ViewModel& vm) { return vm.quotes.at("AAPL").borrow == Borrow::Hard; }));
    EXPECT_EQ(vm_.locate_need, (std::map<std::string, std::int64_t>{{"AAPL", 50}}));

    const auto refused = controller_->prepare(HotkeyRequest{HotkeyAction::LimitSell, "AAPL", 300.0, 0.0, true, true});
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().find("accepted locates cover 0 shares"), std::string::npos) << refused.error();
    ASSERT_TRUE(poll_until([](const ViewModel& vm) { return vm.locate_need.at("AAPL") == 300; }));

    ShortLocateRequest accepted{.id = "L1", .symbol = "AAPL", .requested_quantity = 120,
                                .status = ShortLocateStatus::Accepted};
    emit(ev::ShortLocateUpdate{accepted});
    // 50 of the 120 located shares are used by the short already: 300 - 70.
    ASSERT_TRUE(poll_until([](const ViewModel& vm) { return vm.locate_need.at("AAPL") == 230; }));

    controller_->request_locate("AAPL", 180);
    ASSERT_TRUE(calls_reach(0, 4));
    EXPECT_EQ(handle(0)->calls()[3], "locate AAPL 180 LOC1");
    ShortLocateRequest quoted{.id = "L2", .symbol = "AAPL", .requested_quantity = 180,
                              .status = ShortLocateStatus::Quoted,
                              .quote = ShortLocateQuote{180, 0.0125, 2.25, "2026-12-15T15:00:00Z"}};
    emit(ev::ShortLocateUpdate{quoted});
    ASSERT_TRUE(poll_until([](const ViewModel& vm) {
        return has_message(vm, MessageKind::Info,
                           "locate L2 AAPL: 180 shares at $0.0125/share, total $2.25 (a accepts, d declines)");
    }));
    ASSERT_EQ(vm_.locates.size(), 2u);
    EXPECT_EQ(vm_.locates[1].total_cost, 2.25);
}

TEST_F(SessionControllerTest, APressAfterTheQuoteMovedIsStillARepeat) {
    watch_aapl();
    const auto first = controller_->prepare(HotkeyRequest{HotkeyAction::LimitBuy, "AAPL", 100.0, std::nullopt, true});
    ASSERT_TRUE(first.has_value()) << first.error();
    ASSERT_TRUE(controller_->send(*first).has_value());
    // Its answer is logged against the ticket, so the screen knows the send is over.
    ASSERT_TRUE(poll_until([&](const ViewModel& vm) {
        return std::any_of(vm.messages.begin(), vm.messages.end(), [&](const Message& m) {
            return m.ticket == first->id && m.kind == MessageKind::Ack;
        });
    }));
    // The ask moves from 10.02 to 10.06, so the second ticket has another limit price than the
    // first.
    emit(ev::PriceUpdate{PriceQuote{"AAPL", 10.03, 10.06, 10.04, std::nullopt, 5000}});
    ASSERT_TRUE(poll_until([](const ViewModel& vm) { return vm.quotes.at("AAPL").ask == 10.06; }));
    const auto second = controller_->prepare(HotkeyRequest{HotkeyAction::LimitBuy, "AAPL", 100.0, std::nullopt, true});
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ(second->summary, "BUY 100 AAPL LMT 10.06 (ask 10.06 + 0.00)");
    // The price differs but side, symbol and quantity do not, and that is enough to count as a
    // repeat. Comparing prices as well would let a double press through whenever the quote ticked.
    EXPECT_TRUE(second->needs_second_press);
    // Another quantity is another order.
    const auto other = controller_->prepare(HotkeyRequest{HotkeyAction::LimitBuy, "AAPL", 50.0, std::nullopt, true});
    ASSERT_TRUE(other.has_value()) << other.error();
    EXPECT_FALSE(other->needs_second_press);
}

TEST_F(SessionControllerTest, TheTopBarOpenPlIsTheSumOfTheRows) {
    // Each row is 4 x 0.0013 = 0.0052 and shows 0.01; their raw sum 0.0104 would show 0.01, not the rows'
    // 0.02. The broker's own figure in the fixture is -5.
    positions_ = {Position{.quantity = 4, .cost_basis = 10.0087, .symbol = "AAPL"},
                  Position{.quantity = 4, .cost_basis = 19.9987, .symbol = "MSFT"}};
    watch_aapl();
    controller_->watch("MSFT");
    emit(ev::PriceUpdate{PriceQuote{"MSFT", 19.99, 20.01, 20.00, std::nullopt, 100}});
    // The MSFT row gets its value once its quote has been applied, so this waits for the value and
    // not just for the two rows.
    ASSERT_TRUE(poll_until([](const ViewModel& vm) { return vm.positions.size() == 2 && vm.positions[1].open_pl; }));
    EXPECT_EQ(vm_.positions[0].open_pl, 0.01);
    EXPECT_EQ(vm_.positions[1].open_pl, 0.01);
    ASSERT_TRUE(vm_.open_pl.has_value());
    EXPECT_DOUBLE_EQ(*vm_.open_pl, 0.02);

    // A row without a price makes the total unknown, not a part passed off as the whole.
    positions_.push_back(Position{.quantity = 1, .cost_basis = 5.0, .symbol = "GME"});
    emit(ev::Positions{"D1", positions_});
    ASSERT_TRUE(poll_until([](const ViewModel& vm) { return vm.positions.size() == 3; }));
    EXPECT_FALSE(vm_.open_pl.has_value());

    // A symbol taken off the watch list no longer values its row with its last, frozen quote.
    controller_->unwatch("MSFT");
    // The row itself stays, as the position is still held; it loses its price, and with it its
    // open P&L, while AAPL keeps its own.
    ASSERT_TRUE(poll_until([](const ViewModel& vm) { return !vm.positions[1].last.has_value(); }));
    EXPECT_FALSE(vm_.positions[1].open_pl.has_value());
    EXPECT_TRUE(vm_.positions[0].last.has_value());
}

TEST_F(SessionControllerTest, ALookedUpSymbolIsKnownUnknownOrUnchecked) {
    watch_aapl();
    for (const char* symbol : {"MSFT", "ZZZZ", "SLOW"}) controller_->look_up(symbol);
    // The three answers may come back in any order, so the test waits for the count before it
    // looks at each one.
    ASSERT_TRUE(poll_until([](const ViewModel& vm) { return vm.symbol_checks.size() == 3; }));
    EXPECT_EQ(vm_.symbol_checks.at("MSFT"), SymbolCheck::Known);
    EXPECT_EQ(vm_.symbol_checks.at("ZZZZ"), SymbolCheck::Unknown);
    EXPECT_EQ(vm_.symbol_checks.at("SLOW"), SymbolCheck::Unchecked);
    // Nothing looked up is watched until the screen says so; an unwatched symbol's quote stops.
    EXPECT_FALSE(vm_.quotes.contains("MSFT"));
    controller_->unwatch("AAPL");
    // The recorded "depth + -AAPL" adds nothing and removes AAPL. It is searched for rather than
    // read at a fixed index, so other calls made around it do not matter.
    EXPECT_TRUE(poll_until([&](const ViewModel& vm) {
        const auto calls = handle(0)->calls();
        return !vm.quotes.contains("AAPL") && std::find(calls.begin(), calls.end(), "depth + -AAPL") != calls.end();
    }));
}

// The day's figures: what the broker told of the day at connect, then what
// the stream tells (here inside an order, as DXtrade does), through the same
// computation as the fills command; the fills view newest first.
TEST_F(SessionControllerTest, DayFiguresFromTheBrokersAnswerAndThenTheStream) {
    const std::int64_t now = trading::system_now_ms();
    positions_ = {Position{.quantity = 40, .cost_basis = 180.0, .symbol = "AAPL"}};  // 100 carried in, 60 sold
    day_fills_ = {Fill{.id = "order:70", .symbol = "AAPL", .side = OrderSide::Sell, .quantity = 60, .price = 190,
                       .time_ms = now - 60'000, .whole_order = true}};
    start();
    ASSERT_TRUE(poll_until([](const ViewModel& vm) { return vm.realized_pl.has_value(); }));
    EXPECT_EQ(vm_.realized_pl, 600.0);  // 60 x (190 - 180)
    EXPECT_EQ(vm_.day_pl, std::nullopt);  // no quote yet: the open P&L is not known

    Order sold = order("77", "SELL", 10, "COMPLETED");
    sold.filled_quantity = 10;
    sold.average_price = 191;
    sold.last_fill_time = now;
    emit(ev::Orders{"D1", {sold}});
    emit(ev::Positions{"D1", {Position{.quantity = 30, .cost_basis = 180.0, .symbol = "AAPL"}}});
    emit(ev::PriceUpdate{PriceQuote{"AAPL", 191.9, 192.1, 192.0, std::nullopt, 5000}});
    controller_->watch("AAPL");
    ASSERT_TRUE(poll_until([](const ViewModel& vm) { return vm.day_pl.has_value() && vm.fills.size() == 2; }));
    EXPECT_EQ(vm_.realized_pl, 710.0);   // + 10 x (191 - 180)
    EXPECT_EQ(vm_.day_pl, 1070.0);       // + 30 x (192 - 180) open
    EXPECT_EQ(vm_.fills[0].quantity, 10.0);  // newest first
    EXPECT_EQ(vm_.fills[0].realized, 110.0);
    EXPECT_EQ(vm_.fills[1].price, 190.0);
}

}  // namespace
}  // namespace quorvane::tui
