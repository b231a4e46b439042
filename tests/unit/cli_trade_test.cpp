// The trading commands against a scripted broker: what they report about
// what was sent, what the audit trail records, and that a broker's text
// reaches the terminal only in printable form.
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli_fakes.h"
#include "trade.h"

namespace quorvane::cli {
namespace {

namespace fs = std::filesystem;

// A fake broker whose order and cancel calls release the scripted events.
class TradeHandle : public testing_fakes::FakeHandle {
public:
    Result<OrderAck> place_order(const OrderRequest&) override {
        calls.push_back("order");
        requested = true;
        return OrderAck{OrderAck::ReplyBody{"{}"}};
    }
    Result<std::string> cancel_order(const std::string&, const std::string& id) override {
        calls.push_back("cancel " + id);
        if (refuse_here.contains(id)) return fail(Error::config("no such order here").with_cause(Error::Cause::Invalid));
        requested = true;
        if (cancel_error) return fail(*cancel_error);
        if (on_cancel) on_cancel();
        return std::string("ok");
    }
    std::function<void()> on_cancel;
    std::set<std::string> refuse_here;  // cancels refused before anything is sent
    std::optional<Error> cancel_error;   // every cancel fails so (after reaching the broker)
};

Order order(std::string id, std::string status, std::optional<std::string> reason = std::nullopt) {
    Order o;
    o.order_id = std::move(id);
    o.instrument = "AAPL";
    o.side = "BUY";
    o.order_type = "LIMIT";
    o.quantity = 1;
    o.status = std::move(status);
    o.reject_reason = std::move(reason);
    return o;
}

struct Desk : ::testing::Test {
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("quorvane-cli-trade-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        Account a;
        a.id = "ACC";
        a.paper = true;
        session.state.current_account = a;
        session.handle = handle;
        options.yes = true;
        options.wait = std::chrono::milliseconds(1500);
        options.audit_path = audit_path();
    }
    void TearDown() override { fs::remove_all(dir); }

    void stream(std::vector<BrokerEvent> after_request) {
        session.streamer =
            std::make_unique<testing_fakes::FakeStreamer>(handle, std::vector<BrokerEvent>{}, std::move(after_request), false);
    }
    std::string audit_path() const { return (dir / "audit.jsonl").string(); }
    nlohmann::json last_audit_line() const {
        std::ifstream in(audit_path());
        std::string line, last;
        while (std::getline(in, line)) last = line;
        return nlohmann::json::parse(last);
    }

    fs::path dir;
    std::shared_ptr<TradeHandle> handle = std::make_shared<TradeHandle>();
    BrokerSession session;
    TradeOptions options;
    CapturingConsole console;
};

// A broker that changes orders in place (as TWS does).
class ModifyingHandle : public TradeHandle {
public:
    Capabilities capabilities() const override { return ibkr_capabilities(); }
    Result<OrderAck> modify_order(const std::string& id, const OrderRequest& request) override {
        calls.push_back(fmt::format("modify {} {}", id, request.quantity));
        requested = true;
        return OrderAck{OrderAck::OrderId{std::stoll(id)}};
    }
};

// More shares on a working short pass the borrow check on the instrument's
// borrow flag, which modify fetches for a short as an order does.
TEST_F(Desk, ModifyOfAShortReadsItsBorrowFlag) {
    auto modifying = std::make_shared<ModifyingHandle>();
    Instrument easy;
    easy.additional_fields = std::map<std::string, std::string>{{"EASY_TO_BORROW", "true"}};
    modifying->instruments["GME"] = easy;
    handle = modifying;
    session.handle = modifying;
    Order working = order("31", "WORKING");
    working.instrument = "GME";
    working.side = "SELL";
    working.quantity = 100;
    working.filled_quantity = 0;
    working.limit_price = 25.0;
    working.time_in_force = "DAY";
    session.state.orders = {working};
    stream({});
    const int status = run_modify(session, {}, ModifyArgs{.order_id = "31", .quantity = 150}, options,
                                  Output(console, {}));
    EXPECT_EQ(status, 0) << console.stderr_text;
    EXPECT_EQ(modifying->calls, (std::vector<std::string>{"info GME", "modify 31 150"})) << console.stderr_text;
}

// modify reads the brackets the agent holds from their file beside the audit
// trail: a held bracket's entry is not changed, and nothing is sent.
TEST_F(Desk, ModifyLeavesAHeldBracketsEntryAlone) {
    AppState quoted;
    quoted.quotes["GME"] = PriceQuote{.symbol = "GME", .last = 25.0};
    trading::OrderIntent entry{.action = trading::Action::Buy, .symbol = "GME", .quantity = 10, .limit_price = 25.0,
                               .command = "buy"};
    const trading::Market market{quoted, trading::venue_of(*handle, session.state), {}, std::nullopt, nullptr};
    auto plan = trading::plan_bracket(entry, 24.0, 27.0, market, true);
    ASSERT_TRUE(plan) << plan.error().message;
    ASSERT_TRUE(trading::save_brackets(trading::bracket_file_path(audit_path()), {trading::HeldBracket("B1", *plan, "41")}));
    Order working = order("41", "WORKING");
    working.instrument = "GME";
    working.quantity = 10;
    working.filled_quantity = 0;
    working.limit_price = 25.0;
    session.state.orders = {working};
    stream({});
    const int status =
        run_modify(session, {}, ModifyArgs{.order_id = "41", .limit_price = 25.01}, options, Output(console, {}));
    EXPECT_EQ(status, 1);
    EXPECT_NE(console.stderr_text.find("Refused: Order 41 belongs to held bracket B1"), std::string::npos)
        << console.stderr_text;
    EXPECT_EQ(std::count(handle->calls.begin(), handle->calls.end(), "cancel 41"), 0);
}

// A rejection reason with a terminal title sequence, a bell and a
// right-to-left override reaches the terminal as '?' marks; the JSON
// document carries the reason as it came (escaped by JSON).
TEST_F(Desk, BrokerTextInOutcomeLinesIsMadePrintable) {
    const std::string reason = "\x1b]0;owned\x07 price \xE2\x80\xAE" "evil";
    const OrderArgs args{.symbol = "AAPL", .quantity = 1, .limit_price = 100.0};
    auto run = [&](CapturingConsole& into, OutputMode mode) {
        handle = std::make_shared<TradeHandle>();
        session.handle = handle;
        session.state.orders.clear();  // the first run's order is not "before" the second's
        fs::remove(audit_path());      // nor is its repeat guard
        stream({ev::Orders{"ACC", {order("9", "REJECTED", reason)}}});
        return run_order(session, {}, args, options, Output(into, mode));
    };
    EXPECT_EQ(run(console, {}), 1);
    EXPECT_NE(console.stderr_text.find("\nOrder 9 rejected: ?]0;owned? price ?evil\n"), std::string::npos)
        << console.stderr_text;
    EXPECT_EQ(console.stderr_text.find('\x1b'), std::string::npos);

    CapturingConsole json_console;
    EXPECT_EQ(run(json_console, {.json = true}), 1);
    EXPECT_NE(json_console.stdout_text.find(R"("reason":"\u001b]0;owned\u0007 price )" "\xE2\x80\xAE" "evil\""),
              std::string::npos)
        << json_console.stdout_text;
}

// A whole close with a working exit: the close goes out only once the exit's
// cancel went through and the exit no longer works. A cancel answered by a
// gateway error (it may have acted) stops it: nothing more is sent.
TEST_F(Desk, CloseCancelsItsExitFirstAndStopsWhenTheCancelIsUnknown) {
    struct Case {
        const char* name;
        std::optional<Error> cancel_error;
        std::vector<std::string> calls;
        std::vector<std::string> commands;  // the audit trail's intents
        const char* says;
    };
    const Case cases[] = {
        {"the exit is cancelled, then the close goes", std::nullopt, {"cancel 5", "order"}, {"cancel", "close"},
         "Cancel first:    order 5 SELL 60 LIMIT"},
        {"a 504 on the cancel stops the close", Error::http_status(504, "/api/orders/cancel", "gateway"),
         {"cancel 5"}, {"cancel"}, "outcome is UNKNOWN"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        handle = std::make_shared<TradeHandle>();
        handle->cancel_error = c.cancel_error;
        session.handle = handle;
        fs::remove(audit_path());
        Position p;
        p.symbol = "AAPL";
        p.quantity = 100;
        Order exit = order("5", "WORKING");
        exit.side = "SELL";
        exit.quantity = 60;
        Order cancelled = exit;
        cancelled.status = "CANCELLED";
        session.state.positions = {p};
        session.state.orders = {exit};
        stream({ev::Orders{"ACC", {cancelled}}});
        CapturingConsole out;
        const int status = run_close(session, {}, "AAPL", std::nullopt, false, options, Output(out, {}));
        EXPECT_EQ(handle->calls, c.calls) << out.stderr_text;
        EXPECT_NE(out.stderr_text.find(c.says), std::string::npos) << out.stderr_text;
        if (c.cancel_error) {
            EXPECT_EQ(status, 3);
        }
        std::vector<std::string> commands;
        std::ifstream in(audit_path());
        for (std::string line; std::getline(in, line);) {
            const auto j = nlohmann::json::parse(line);
            if (j["event"] == "intent") commands.push_back(j["command"]);
        }
        EXPECT_EQ(commands, c.commands);
    }
}

// An exit that appears while the close's exits are cancelled could fill
// after the close: nothing but the cancel goes out.
TEST_F(Desk, CloseIsNotSentWhenANewExitAppearsDuringItsWait) {
    Position p;
    p.symbol = "AAPL";
    p.quantity = 100;
    Order exit = order("5", "WORKING");
    exit.side = "SELL";
    exit.quantity = 60;
    Order cancelled = exit;
    cancelled.status = "CANCELLED";
    Order another = exit;
    another.order_id = "6";
    session.state.positions = {p};
    session.state.orders = {exit};
    stream({ev::Orders{"ACC", {cancelled, another}}});
    const int status = run_close(session, {}, "AAPL", std::nullopt, false, options, Output(console, {}));
    EXPECT_EQ(status, 1);
    EXPECT_EQ(handle->calls, std::vector<std::string>{"cancel 5"}) << console.stderr_text;
    EXPECT_NE(console.stderr_text.find("Orders that reduce the AAPL position appeared while the others were "
                                       "cancelled (order 6): the close is not sent"),
              std::string::npos)
        << console.stderr_text;
}

// A broker whose cancel returns only once it confirmed the cancel: its word
// is the outcome, and the stream's record of the order gives the fills. No
// list is asked whether the order is still there.
TEST_F(Desk, ConfirmedCancelTakesTheBrokersWordAndTheStreamsFills) {
    class ConfirmingHandle : public TradeHandle {
    public:
        Capabilities capabilities() const override {
            Capabilities c = TradeHandle::capabilities();
            c.cancel_confirmed_on_return = true;
            return c;
        }
    };
    Order working = order("5", "WORKING");
    working.quantity = 10;
    Order cancelled = working;
    cancelled.status = "CANCELLED";
    cancelled.filled_quantity = 3;
    cancelled.average_price = 99;
    struct Case {
        const char* name;
        std::vector<BrokerEvent> stream;
        const char* says;
    };
    const Case cases[] = {
        {"the stream's record", {ev::Orders{"ACC", {cancelled}, ev::Orders::Scope::Changed}},
         "Order 5 cancelled (filled 3 of 10 at 99).\n"},
        {"no record in time: the broker's word", {}, "Order 5 cancelled (filled 0 of 10).\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto confirming = std::make_shared<ConfirmingHandle>();
        handle = confirming;
        session.handle = confirming;
        session.state.orders = {working};
        fs::remove(audit_path());
        stream(c.stream);
        CapturingConsole out;
        EXPECT_EQ(run_cancel(session, {"5"}, false, std::nullopt, options, Output(out, {})), 0) << out.stderr_text;
        EXPECT_EQ(out.stdout_text, c.says);
        EXPECT_EQ(last_audit_line()["outcome"], "cancelled");
    }
}

// A quote that comes before its order book (or without one) shows its own
// sizes at the bid and the ask, not "--".
TEST_F(Desk, QuoteBeforeTheBookShowsTheQuotesOwnSizes) {
    class QuotingHandle : public TradeHandle {
    public:
        Result<void> subscribe_quotes(const std::vector<std::string>&) override {
            requested = true;
            return {};
        }
        Result<void> subscribe_depth(const std::vector<std::string>&, const std::vector<std::string>&) override {
            return {};
        }
    };
    auto quoting = std::make_shared<QuotingHandle>();
    handle = quoting;
    session.handle = quoting;
    stream({ev::PriceUpdate{PriceQuote{.symbol = "AAPL", .bid = 100.0, .ask = 100.01, .last = 100.0,
                                       .bid_size = 300.0, .ask_size = 200.0}}});
    CapturingConsole out;
    ASSERT_EQ(run_quote(session, {"AAPL"}, false, Output(out, {})), 0) << out.stderr_text;
    const auto line = out.stdout_text.substr(out.stdout_text.find('\n') + 1 + 26);  // past the header and the time
    EXPECT_EQ(line, fmt::format("{:<8} {:>10} {:>10} {:>8} {:>8} {:>10}\n", "AAPL", "100.00", "100.01", "300", "200", "100.00"));
}

// The cancel preview names each order's prices, a stop order's stop too.
TEST_F(Desk, CancelPreviewShowsStopPrices) {
    auto with = [](std::string id, const char* type, std::optional<double> limit, std::optional<double> stop) {
        Order o = order(std::move(id), "WORKING");
        o.order_type = type;
        o.quantity = 10;
        o.limit_price = limit;
        o.stop_price = stop;
        return o;
    };
    session.state.orders = {with("1", "LIMIT", 95.5, std::nullopt), with("2", "STOP_MARKET", std::nullopt, 110.0),
                            with("3", "STOP_LIMIT", 109.5, 110.0), with("4", "MARKET", std::nullopt, std::nullopt)};
    stream({});
    options.dry_run = true;
    CapturingConsole out;
    ASSERT_EQ(run_cancel(session, {}, true, std::nullopt, options, Output(out, {})), 0) << out.stderr_text;
    for (const char* line : {"  cancel 1 AAPL BUY 10 LIMIT 95.5 (WORKING)\n",
                             "  cancel 2 AAPL BUY 10 STOP_MARKET stop 110 (WORKING)\n",
                             "  cancel 3 AAPL BUY 10 STOP_LIMIT 109.5 stop 110 (WORKING)\n",
                             "  cancel 4 AAPL BUY 10 MARKET -- (WORKING)\n"})
        EXPECT_NE(out.stderr_text.find(line), std::string::npos) << line << out.stderr_text;
    EXPECT_TRUE(handle->calls.empty());
}

// cancel --all whose audit trail fails after the first cancel went out says
// which cancels were sent and which were not.
TEST_F(Desk, CancelAllStoppedByTheAuditTrailSaysWhatWasSent) {
    struct Case {
        const char* name;
        std::set<std::string> refused_here;
        std::string cancelled;  // the cancel after which the trail turns into a link
        std::vector<std::string> calls;
        std::string says;
    };
    const std::vector<Case> cases = {
        {"the first went out", {}, "11", {"cancel 11"},
         "Sent: the cancel of order 11 (outcome above). Not sent: the cancel of orders 12, 13.\n"},
        {"one refused before sending is not counted as sent", {"11"}, "12", {"cancel 11", "cancel 12"},
         "Sent: the cancel of order 12 (outcome above). Not sent: the cancel of orders 11, 13.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(audit_path());
        fs::remove(dir / "moved.jsonl");
        CapturingConsole out;
        handle->calls.clear();
        handle->requested = false;
        handle->refuse_here = c.refused_here;
        session.state.orders = {order("11", "WORKING"), order("12", "WORKING"), order("13", "WORKING")};
        stream({ev::Orders{"ACC", {order(c.cancelled, "CANCELLED")}}});
        // The trail turns into a symbolic link once the cancel is out.
        handle->on_cancel = [&] {
            fs::rename(audit_path(), dir / "moved.jsonl");
            fs::create_symlink(dir / "moved.jsonl", audit_path());
        };
        EXPECT_EQ(run_cancel(session, {}, true, std::nullopt, options, out), 1);
        EXPECT_EQ(handle->calls, c.calls);
        EXPECT_NE(out.stdout_text.find("Order " + c.cancelled + " cancelled"), std::string::npos) << out.stdout_text;
        EXPECT_TRUE(out.stderr_text.ends_with("Cannot write the audit trail " + audit_path() + ": IO error: " +
                                              audit_path() +
                                              " is a symbolic link; the audit trail must be a regular file. " + c.says))
            << out.stderr_text;
    }
}

// The outcome line of a locate answer tells what the user was told: a time-out
// is unknown, a refusal carries the broker's reason.
TEST_F(Desk, LocateAnswerOutcomeCarriesTheReason) {
    struct Case {
        const char* name;
        std::optional<Error> error;
        const char* outcome;
        const char* reason;  // none: no reason member
    };
    const Case cases[] = {
        {"accepted", std::nullopt, "accepted", nullptr},
        {"time-out", Error::http("no answer in 10 s").with_cause(Error::Cause::Timeout), "unknown",
         "HTTP error: no answer in 10 s"},
        {"refused", Error::http("HTTP 409: quote expired").with_cause(Error::Cause::Rejected), "rejected",
         "HTTP error: HTTP 409: quote expired"},
        {"not sent", Error::config("locate 7 is not quoted").with_cause(Error::Cause::Invalid), "failed",
         "config error: locate 7 is not quoted"},
    };
    for (const auto& c : cases) {
        handle->request_error = c.error;
        CapturingConsole out;
        EXPECT_EQ(run_locate_answer(session, "7", true, std::nullopt, options, out), c.error ? 1 : 0) << c.name;
        const auto line = last_audit_line();
        EXPECT_EQ(line["event"], "outcome") << c.name;
        EXPECT_EQ(line["outcome"], c.outcome) << c.name;
        if (c.reason) {
            EXPECT_EQ(line["reason"], c.reason) << c.name;
            EXPECT_EQ(out.stderr_text, std::string("Failed to accept locate 7: ") + c.reason + "\n") << c.name;
        } else {
            EXPECT_FALSE(line.contains("reason")) << c.name;
        }
    }
}

}  // namespace
}  // namespace quorvane::cli
