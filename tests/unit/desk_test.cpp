// The desk's rules, one table for every front end, and its send path: the
// audit lines and the repeat guard checked again at the moment of sending.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "cli_fakes.h"
#include "quorvane/trading.h"

namespace quorvane::trading {
namespace {

using Code = Refusal::Code;

// filled_quantity keeps its default, so a case about a partial fill sets it itself.
Order working(const std::string& id, const std::string& symbol, const char* side, double qty,
              const char* status = "WORKING") {
    Order o;
    o.order_id = id;
    o.instrument = symbol;
    o.side = side;
    o.quantity = qty;
    o.status = status;
    o.order_type = "LIMIT";
    return o;
}

// The sign carries the direction: 100 is a long position, -10 a short one of ten shares.
Position pos(const std::string& symbol, double qty) {
    Position p;
    p.symbol = symbol;
    p.quantity = qty;
    return p;
}

// A stop without a limit makes a STOP_MARKET order, which is why some callers pass {} for the
// limit. force is left alone, so the guards apply unless a test sets it.
OrderIntent intent(Action action, const std::string& symbol, std::int64_t qty, std::optional<double> limit = {},
                   std::optional<double> stop = {}) {
    OrderIntent i;
    i.action = action;
    i.symbol = symbol;
    i.quantity = qty;
    i.limit_price = limit;
    i.stop_price = stop;
    i.command = "test";
    return i;
}

TEST(DeskRules, OneTableForEveryFrontEnd) {
    // AAPL: long 100 at 100; MSFT: short 10 at 400; GME flat and easy to borrow.
    struct Case {
        const char* name;
        OrderIntent order;
        std::vector<Order> orders;  // working orders besides the positions
        TradingConfig limits;
        std::optional<Code> refused;         // none: planned
        const char* says = "";               // part of the reason
        std::optional<PositionEffect> effect = std::nullopt;
        Capabilities caps = dxtrade_capabilities();
    };
    // The two limits are kept in separate configurations, so a case shows which of them refused
    // the order.
    TradingConfig small;
    small.max_order_quantity = 10;
    TradingConfig value;
    value.max_order_value = 25'000;
    // Working exits use up the position: 60 working plus 60 asked is 120, more than the long 100,
    // but with 20 already filled it is 40 + 60 = 100 and fits. An order of unknown side counts
    // against the sell, as it may be one. For the short, 6 + 5 = 11 exceeds 10. The opening stop
    // is worth 10 x 2600 = 26000; it is also far from the quote of 25, so Limit rather than
    // PriceBand shows that the value is checked first. The stop at 40 is (40 - 25) / 25 = 60%
    // away.
    const Case cases[] = {
        {"sell beyond the long counting a working sell", intent(Action::Sell, "AAPL", 60),
         {working("1", "AAPL", "SELL", 60)}, {}, Code::Flip,
         "Cannot sell 60 AAPL: the long position is 100 shares, 60 of them already working to sell, and sell never "
         "turns it short"},
        {"two exits of the whole long", intent(Action::Sell, "AAPL", 100, 100.0), {working("1", "AAPL", "SELL", 100)},
         {}, Code::Flip, "already working to sell"},
        {"a working sell partly filled counts what is left", intent(Action::Sell, "AAPL", 60),
         {[] { auto o = working("1", "AAPL", "SELL", 60); o.filled_quantity = 20; return o; }()}, {}, std::nullopt, "",
         PositionEffect::Closing},
        {"an order of unknown side counts", intent(Action::Sell, "AAPL", 60),
         {[] { auto o = working("1", "AAPL", "SELL", 60); o.side.reset(); return o; }()}, {}, Code::Flip, ""},
        {"a finished sell does not count", intent(Action::Sell, "AAPL", 100),
         {working("1", "AAPL", "SELL", 60, "FILLED")}, {}, std::nullopt, "", PositionEffect::Closing},
        {"buy beyond the short", intent(Action::Buy, "MSFT", 15), {}, {}, Code::Flip,
         "Cannot buy 15 MSFT: the short position is 10 shares and buy never turns it long"},
        {"buy beyond the short counting a working buy", intent(Action::Buy, "MSFT", 5),
         {working("2", "MSFT", "BUY", 6)}, {}, Code::Flip, "6 of them already working to buy"},
        {"buy covering the short", intent(Action::Buy, "MSFT", 10), {}, {}, std::nullopt, "", PositionEffect::Closing},
        {"buy adding to the long", intent(Action::Buy, "AAPL", 10), {working("3", "AAPL", "BUY", 500)}, {},
         std::nullopt, "", PositionEffect::Opening},
        {"sell of nothing", intent(Action::Sell, "GME", 1), {}, {}, Code::NoLong, "no long position"},
        {"short while long", intent(Action::Short, "AAPL", 1), {}, {}, Code::ShortOverLong, "holds a long"},
        {"short adding to a short", intent(Action::Short, "MSFT", 5), {}, {}, std::nullopt, "",
         PositionEffect::Opening},
        {"an opening stop is valued at its stop", intent(Action::Buy, "GME", 10, {}, 2600.0), {}, value, Code::Limit,
         "Order value 26000.00 is above max_order_value 25000.00"},
        {"a covering stop is exempt from the value limit", intent(Action::Buy, "MSFT", 10, {}, 2600.0), {}, value,
         std::nullopt, "", PositionEffect::Closing},
        {"a stop far from the quote", intent(Action::Buy, "GME", 10, {}, 40.0), {}, {}, Code::PriceBand,
         "Stop 40 is 60.0% away from the last quote 25 of GME"},
        {"a closing sell is exempt from the limits", intent(Action::Sell, "AAPL", 100), {}, small, std::nullopt, "",
         PositionEffect::Closing},
        {"an opening buy is not", intent(Action::Buy, "AAPL", 11), {}, small, Code::Limit, "max_order_quantity 10"},
        {"a cover with no quote passes the value limit", intent(Action::Buy, "MSFT", 10), {}, value, std::nullopt, "",
         PositionEffect::Closing},
        {"an opening order with no price cannot be valued", intent(Action::Buy, "ZZZ", 1), {}, value,
         Code::ValueUnknown, "cannot be estimated"},
        {"stop orders where the broker takes none", intent(Action::Buy, "GME", 1, {}, 25.0), {}, {},
         Code::NotSupported, "IBKR takes MARKET and LIMIT orders only; STOP_MARKET orders are not sent", std::nullopt,
         ibkr_capabilities()},
    };
    for (const auto& c : cases) {
        // State is built anew for each case, so the orders of one row cannot count against the
        // next.
        AppState state;
        state.positions = {pos("AAPL", 100), pos("MSFT", -10)};
        // MSFT and ZZZ get no quote on purpose. Under the value limit a cover of MSFT still
        // passes, while an opening buy of ZZZ is refused because its value cannot be worked out.
        state.quotes["AAPL"] = PriceQuote{.symbol = "AAPL", .last = 100.0};
        state.quotes["GME"] = PriceQuote{.symbol = "GME", .last = 25.0};
        state.orders = c.orders;
        Instrument etb;
        etb.symbol = c.order.symbol;
        // Whatever symbol the case trades is marked easy to borrow, so the short cases turn on the
        // position held and not on borrowing.
        etb.additional_fields = std::map<std::string, std::string>{{"EASY_TO_BORROW", "true"}};
        // The last member is null: there is no trail of earlier orders to look in, so the repeat
        // guard plays no part in this table.
        Market market{state, Venue{"x", "ACC1", true, c.caps}, c.limits, etb, nullptr};
        const auto plan = plan_order(c.order, market);
        if (c.refused) {
            // ASSERT ends the whole test, leaving the later rows unrun, but it is needed: the
            // lines below read plan.error(), which exists only when planning was refused.
            ASSERT_FALSE(plan) << c.name;
            EXPECT_EQ(plan.error().code, *c.refused) << c.name << ": " << plan.error().message;
            EXPECT_NE(plan.error().message.find(c.says), std::string::npos) << c.name << ": " << plan.error().message;
            // The reason is shared by all front ends, so it must not mention options.
            // command_line_text adds the advice meant for the command line.
            EXPECT_EQ(plan.error().message.find("--"), std::string::npos) << "no command syntax: " << c.name;
        } else {
            ASSERT_TRUE(plan) << c.name << ": " << plan.error().message;
            EXPECT_EQ(plan->request.position_effect, c.effect) << c.name;
        }
    }
}

// The advice depends on what is left to sell. With 60 of 100 already working it is at most 40,
// with none working it is at most 100, and with all 100 working no amount is possible, so the text
// turns to cancelling instead.
TEST(DeskRules, CommandLineHintsFollowTheReason) {
    AppState state;
    state.positions = {pos("AAPL", 100)};
    state.orders = {working("1", "AAPL", "SELL", 60)};
    // The Market refers to state and does not copy it, so the changes to state.orders below are
    // seen by the next plan_order without building a new Market.
    Market market{state, Venue{"x", "A", true, dxtrade_capabilities()}, {}, std::nullopt, nullptr};
    const auto sell = intent(Action::Sell, "AAPL", 60);
    EXPECT_EQ(command_line_text(plan_order(sell, market).error(), sell),
              "Cannot sell 60 AAPL: the long position is 100 shares, 60 of them already working to sell, and sell "
              "never turns it short. Sell at most 40, or use 'short' to open a short position.");
    state.orders.clear();
    const auto sell_all = intent(Action::Sell, "AAPL", 150);
    EXPECT_EQ(command_line_text(plan_order(sell_all, market).error(), sell_all),
              "Cannot sell 150 AAPL: the long position is 100 shares and sell never turns it short. Sell at most "
              "100, or use 'short' to open a short position.");
    state.orders = {working("1", "AAPL", "SELL", 100)};
    const auto more = intent(Action::Sell, "AAPL", 1);
    EXPECT_EQ(command_line_text(plan_order(more, market).error(), more),
              "Cannot sell 1 AAPL: the long position is 100 shares, 100 of them already working to sell, and sell "
              "never turns it short. Cancel the working sells first, or close and open separately.");
}

TEST(DeskClose, WorkingExitsAreNettedOrCancelledFirst) {
    AppState state;
    state.positions = {pos("AAPL", 100)};
    state.quotes["AAPL"] = PriceQuote{.symbol = "AAPL", .last = 100.0};
    state.orders = {working("1", "AAPL", "SELL", 60), working("2", "AAPL", "BUY", 5)};
    Market market{state, Venue{"x", "A", true, dxtrade_capabilities()}, {}, std::nullopt, nullptr};

    // A partial close leaves the working sell in place and counts only the shares it does not
    // cover: 100 - 60 = 40, half of which is 20. The buy of 5 is no exit and changes nothing.
    auto half = plan_close("AAPL", std::nullopt, true, market);
    ASSERT_TRUE(half);
    EXPECT_EQ(half->order.intent.quantity, 20) << "half of the 40 not already working to close";
    EXPECT_TRUE(half->cancels.empty());
    EXPECT_FALSE(plan_close("AAPL", 50, false, market)) << "only 40 are not working to close";
    EXPECT_TRUE(plan_close("AAPL", 40, false, market));

    // A whole close asks for all 100 shares and not the free 40, because the sell of 60 is to be
    // cancelled first. Sending it while that sell could still fill might sell 160 and turn the
    // position short.
    auto whole = plan_close("AAPL", std::nullopt, false, market);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->order.intent.quantity, 100);
    ASSERT_EQ(whole->cancels.size(), 1u) << "the working sell, not the buy";
    EXPECT_EQ(whole->cancels[0].order_id, "1");
    EXPECT_TRUE(whole->whole_position);

    // The close waits until the exit can no longer fill, and gives up at its deadline.
    CloseSequence sequence("AAPL", whole->cancels, 1'000, 10'000);
    EXPECT_EQ(sequence.advance(state, 2'000), CloseSequence::Step::Waiting);
    EXPECT_EQ(sequence.advance(state, 11'000), CloseSequence::Step::GaveUp);
    EXPECT_EQ(sequence.still_working(), 1u);
    // Each advance looks at the orders again, so giving up is not final: once the exit is seen
    // cancelled, the same sequence answers Ready even after its deadline.
    state.orders[0].status = "CANCELLED";
    EXPECT_EQ(sequence.advance(state, 11'500), CloseSequence::Step::Ready);
}

// One send path: the audit lines, and the repeat guard under the trail's lock.
class DeskSend : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("quorvane-desk-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        path_ = (dir_ / "audit.jsonl").string();
        // The directory name holds only the process id, so a trail may remain from an earlier run
        // that had the same one. The tests count lines exactly and need to start from none.
        std::filesystem::remove(path_);
        state_.positions = {pos("AAPL", 100)};
        state_.quotes["AAPL"] = PriceQuote{.symbol = "AAPL", .last = 100.0};
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // The clock is fixed at now, which lets a test plan an order in the past without waiting. The
    // Market keeps only a pointer to the trail, so the desk that owns the trail must outlive it.
    Market market(const AuditTrail& trail, std::int64_t now) {
        return Market{state_, Venue{"x", "A", true, dxtrade_capabilities()}, {}, std::nullopt, &trail,
                      [now] { return now; }};
    }
    // A line that is not valid JSON makes parse throw, which fails the test, so each use also
    // checks that the trail is well formed.
    std::vector<nlohmann::json> lines() const {
        std::vector<nlohmann::json> out;
        std::ifstream in(path_);
        for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
        return out;
    }

    std::filesystem::path dir_;
    std::string path_;
    AppState state_;
    std::shared_ptr<testing_fakes::FakeHandle> handle_ = std::make_shared<testing_fakes::FakeHandle>();
};

TEST_F(DeskSend, TheSameOrderSentMeanwhileByAnotherProgramIsRefused) {
    // Two programs, each with its own desk on the one trail.
    Desk waiting(std::make_shared<AuditTrail>(path_));
    // The desks share a path but not an AuditTrail object, so one can learn of the other's send
    // only through the file.
    Desk other(std::make_shared<AuditTrail>(path_));
    const auto now = system_now_ms();
    const auto sell = intent(Action::Sell, "AAPL", 10, 100.0);

    // Both plans are made while the trail is still empty, so the planning guard lets both pass.
    // The repeat can be caught only by the second check, at the time of sending.
    auto planned = plan_order(sell, market(waiting.audit(), now - 2'000));  // confirmed two seconds later
    ASSERT_TRUE(planned);
    auto theirs = plan_order(sell, market(other.audit(), now - 1'000));
    ASSERT_TRUE(theirs);
    auto sent = other.send_order(handle_, *theirs, std::chrono::seconds(5));
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->result.kind, SendResult::Kind::Sent);

    auto again = waiting.send_order(handle_, *planned, std::chrono::seconds(5));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, Code::Repeat);
    EXPECT_EQ(again.error().override_by, Refusal::Override::Force);
    // The two lines are the intent and the outcome of the other desk's order.
    EXPECT_EQ(lines().size(), 2u) << "the refused order left no line";

    // Planned after the other send (the second press the screen asks for), or forced: it goes.
    auto later = plan_order(sell, market(waiting.audit(), system_now_ms()));
    ASSERT_FALSE(later) << "the planning guard still sees the repeat";
    Market no_memory = market(waiting.audit(), system_now_ms());
    // Without the trail the planning guard has nothing to compare with. The send check still runs,
    // and lets the order go because this plan was made after the other desk's send.
    no_memory.recent = nullptr;
    EXPECT_TRUE(waiting.send_order(handle_, *plan_order(sell, no_memory), std::chrono::seconds(5)));
    // This is the plan refused above, with its old time unchanged, so force alone is what lets it
    // through now.
    planned->intent.force = true;
    EXPECT_TRUE(waiting.send_order(handle_, *planned, std::chrono::seconds(5)));

    const auto trail = lines();
    // Three orders went out with an intent and an outcome each, which makes 6. Neither the refused
    // send nor the refused plan added a line.
    ASSERT_EQ(trail.size(), 6u);
    EXPECT_EQ(trail[0]["event"], "intent");
    EXPECT_EQ(trail[1]["event"], "outcome");
    EXPECT_EQ(trail[1]["outcome"], "acknowledged");
    // The shared id is what ties an outcome to its intent when several programs write to one
    // trail.
    EXPECT_EQ(trail[1]["id"], trail[0]["id"]);
}

TEST_F(DeskSend, LaterRecordingDroppedActionsAndAnUnwritableTrail) {
    Desk desk(std::make_shared<AuditTrail>(path_));
    auto plan = plan_order(intent(Action::Sell, "AAPL", 10), market(desk.audit(), system_now_ms()));
    ASSERT_TRUE(plan);
    // With Record::Later the send writes the intent alone. The caller must then pass the returned
    // value to record, or the intent stays without an outcome.
    auto sent = desk.send_order(handle_, *plan, std::chrono::seconds(5), Desk::Record::Later);
    ASSERT_TRUE(sent);
    EXPECT_EQ(lines().size(), 1u) << "the outcome waits for the caller";
    ASSERT_TRUE(desk.record(*sent, "acknowledged", nlohmann::ordered_json::object()));
    // A dropped action never reaches the broker but still adds two lines, ending in a failed
    // outcome with the reason, so the trail grows from 2 to 4.
    ASSERT_TRUE(desk.dropped(plan->venue, "hotkey market_sell", audit_fields(*plan), "the connection it was made on ended"));
    const auto trail = lines();
    ASSERT_EQ(trail.size(), 4u);
    EXPECT_EQ(trail[1]["outcome"], "acknowledged");
    EXPECT_EQ(trail[3]["outcome"], "failed");
    EXPECT_EQ(trail[3]["error"], "the connection it was made on ended");

    // A trail that cannot be written: nothing is sent.
    Desk broken(std::make_shared<AuditTrail>((dir_ / "missing-dir-is-a-file").string() + "/audit.jsonl"));
    // A regular file now stands where the trail's directory should be. A directory that was merely
    // missing could be created, but this path cannot be opened by any means.
    std::ofstream(dir_ / "missing-dir-is-a-file") << "x";
    auto refused = broken.send_order(handle_, *plan, std::chrono::seconds(5));
    ASSERT_FALSE(refused);
    // The plan itself is good and was sent earlier through the working desk, so the code shows
    // that the trail alone stopped it.
    EXPECT_EQ(refused.error().code, Code::AuditTrail);
}

}  // namespace
}  // namespace quorvane::trading
