// The session controller over a fake broker: stream events reach the view as
// they arrive, focus subscriptions run on the worker, the end of the stream
// shows as Disconnected, and hotkey orders are refused without sending.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "tui/session_controller.h"

namespace quorvane::tui {
namespace {

class FakeHandle final : public BrokerHandle {
public:
    using BrokerHandle::place_order;
    Result<OrderAck> place_order(const OrderRequest&) override {
        record("place_order");
        return fail(Error::config("no orders in this test"));
    }
    Result<std::string> cancel_order(const std::string& account, const std::string& id) override {
        record("cancel " + account + " " + id);
        return std::string("ok");
    }
    Result<std::string> close_position(const std::string&, const std::string&) override { return std::string(); }
    Result<std::vector<SymbolSuggest>> search_symbol(const std::string&) override { return {}; }
    Result<Instrument> get_instrument_info(const std::string&) override {
        Instrument hard_to_borrow;
        hard_to_borrow.additional_fields = std::map<std::string, std::string>{{"EASY_TO_BORROW", "false"}};
        return hard_to_borrow;
    }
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

    std::vector<std::string> calls() {
        std::lock_guard g(mutex_);
        return calls_;
    }

private:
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

class FakeStreamer final : public BrokerStreamer {
public:
    explicit FakeStreamer(Receiver<BrokerEvent> rx) : rx_(std::move(rx)) {}
    Result<EventStream> start() override { return EventStream{std::move(rx_), StreamThread()}; }

private:
    Receiver<BrokerEvent> rx_;
};

class SessionControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto [tx, rx] = make_channel<BrokerEvent>();
        events_ = std::make_unique<Sender<BrokerEvent>>(std::move(tx));
        handle_ = std::make_shared<FakeHandle>();
        BrokerSession session;
        session.state.current_account = Account{"D1", std::nullopt, std::nullopt, std::nullopt, std::nullopt, true};
        session.state.metrics = AccountMetrics{.available_funds = 900, .open_pl = -5, .equity = 1000};
        session.handle = handle_;
        session.streamer = std::make_unique<FakeStreamer>(std::move(rx));
        auto started = SessionController::start(std::move(session));
        ASSERT_TRUE(started.has_value());
        controller_ = std::move(*started);
    }

    // Polls until `done` holds for the view, for at most five seconds.
    bool poll_until(const std::function<bool(const ViewModel&)>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            controller_->poll(vm_, 0);
            if (done(vm_)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    static bool has_message(const ViewModel& vm, MessageKind kind, const std::string& text) {
        for (const auto& m : vm.messages)
            if (m.kind == kind && m.text == text) return true;
        return false;
    }

    std::unique_ptr<Sender<BrokerEvent>> events_;
    std::shared_ptr<FakeHandle> handle_;
    std::unique_ptr<SessionController> controller_;
    ViewModel vm_;
};

TEST_F(SessionControllerTest, StreamedEventsReachTheView) {
    controller_->watch("AAPL");
    controller_->focus("AAPL");
    events_->send(ev::PriceUpdate{PriceQuote{"AAPL", 10.00, 10.02, 10.01, std::nullopt, 5000}});
    events_->send(ev::MarketDepth{"AAPL", {{10.00, 300, {{"NSDQ", 100}, {"ARCA", 200}}}}, {{10.02, 100, {}}}});
    events_->send(ev::TimeAndSale{"AAPL", "ARCA", 1000, 10.02, 100});
    events_->send(ev::TimeAndSale{"MSFT", "ARCA", 1000, 400.0, 100});  // not in focus
    events_->send(ev::OrderRejection{"77", "GME", "no shares to borrow"});
    ASSERT_TRUE(poll_until([](const ViewModel& vm) { return !vm.prints.empty() && !vm.messages.empty(); }));

    EXPECT_EQ(vm_.broker, "DXtrade");
    EXPECT_EQ(vm_.account, "D1");
    EXPECT_EQ(vm_.paper, true);
    EXPECT_EQ(vm_.equity, 1000);
    EXPECT_EQ(vm_.connection, ConnectionState::Connected);
    ASSERT_TRUE(vm_.quotes.contains("AAPL"));
    EXPECT_EQ(vm_.quotes["AAPL"].ask, 10.02);
    ASSERT_EQ(vm_.bids.size(), 1u);
    EXPECT_EQ(vm_.bids[0].venues, 2);
    ASSERT_EQ(vm_.prints.size(), 1u);
    EXPECT_EQ(vm_.prints[0].side, PrintSide::AtAsk);
    EXPECT_TRUE(has_message(vm_, MessageKind::Rejection, "order 77 GME rejected: no shares to borrow"));

    // Subscriptions ran on the worker; a failed one is an error in the log.
    ASSERT_TRUE(poll_until([](const ViewModel& vm) {
        return has_message(vm, MessageKind::Error, "AAPL: time and sales subscription failed: HTTP error: HTTP 503 from /tas");
    })) << vm_.messages.back().text;
    EXPECT_TRUE(has_message(vm_, MessageKind::Info, "AAPL: watching quotes"));
    EXPECT_EQ(vm_.quotes["AAPL"].borrow, Borrow::Hard);
    EXPECT_EQ(handle_->calls(), (std::vector<std::string>{"quotes AAPL", "depth +AAPL -", "tas +AAPL -"}));

    // An acknowledged rejection stays in the log, marked.
    controller_->acknowledge(vm_.messages.front().id);
    controller_->poll(vm_, 0);
    EXPECT_TRUE(vm_.messages.front().acknowledged);
}

TEST_F(SessionControllerTest, TheEndOfTheStreamShowsAsDisconnected) {
    events_.reset();
    ASSERT_TRUE(poll_until([](const ViewModel& vm) { return vm.connection == ConnectionState::Disconnected; }));
    EXPECT_EQ(vm_.connection_detail, "stream ended");
    EXPECT_TRUE(has_message(vm_, MessageKind::Error, "the event stream ended; quotes and orders no longer update"));
}

TEST_F(SessionControllerTest, HotkeyOrdersAreRefusedAndNothingIsSent) {
    const auto ticket = controller_->prepare(HotkeyRequest{HotkeyAction::LimitBuy, "AAPL", 1.0, std::nullopt, true});
    ASSERT_FALSE(ticket.has_value());
    EXPECT_EQ(ticket.error(), "hotkey orders are not connected yet");
    controller_.reset();  // joins the worker: every queued call has run
    EXPECT_TRUE(handle_->calls().empty());
}

}  // namespace
}  // namespace quorvane::tui
