// The trading core: input parsing, the checks before sending, the close
// plan, the audit trail, the send outcome and acknowledgement matching; the
// desk's rules as one table for every front end and its send path.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli_fakes.h"
#include "quorvane/record_rules.h"
#include "quorvane/trading.h"

namespace quorvane::trading {
namespace {

// Gives the position only a symbol and a signed share count: above zero is a long, below zero a
// short, so pos("TSLA", -30) is a short of 30. Every other field keeps its default.
Position pos(const std::string& symbol, double qty) {
    Position p;
    p.symbol = symbol;
    p.quantity = qty;
    return p;
}

// The account most planning tests start from: AAPL long 100 with a quote, TSLA short 30 without
// one, and MSFT neither held nor quoted. A Market made here reads the fixture's own state, so a
// test may change f.state after calling market() and the same Market sees the change. The fixture
// must therefore outlive the markets it hands out.
struct Fixture {
    AppState state;
    Venue venue{"dxtrade", "ACC1", true, dxtrade_capabilities()};

    Fixture() {
        state.positions = {pos("AAPL", 100), pos("TSLA", -30)};
        // Bid, ask and last differ on purpose. The price guard and the value estimate are checked
        // against the last price, so the expected figures below come from 100.0 and not from 99.9
        // or 100.1.
        state.quotes["AAPL"] = PriceQuote{.symbol = "AAPL", .bid = 99.9, .ask = 100.1, .last = 100.0};
    }
    // The two closing arguments mean no known instrument and no trail of recent orders. Borrow is
    // then unknown, the tick falls back to a default, and the repeat guard has nothing to compare
    // with. Tests that need any of these set m.instrument, m.recent or m.now themselves.
    Market market(TradingConfig limits = {}) { return Market{state, venue, limits, std::nullopt, nullptr}; }
};

// Leaves force at its default, so the guards apply unless a test sets it. Which of the two prices
// is present decides the order type: neither is a market order, a limit alone is a limit order, a
// stop alone is a stop-market order, and both make a stop-limit order.
OrderIntent intent(Action action, const std::string& symbol, std::int64_t qty, std::optional<double> limit = {},
                   std::optional<double> stop = {}) {
    OrderIntent i;
    i.action = action;
    i.symbol = symbol;
    i.quantity = qty;
    i.limit_price = limit;
    i.stop_price = stop;
    return i;
}

// A symbol is upper-cased by one rule, lookup's: what a buy sends is what a
// lookup of the same text asks for.
TEST(TradingInput, SymbolsAreUpperCasedAsLookupDoes) {
    // Two of these grow when upper-cased: the sharp s becomes SS and the single fi ligature
    // becomes the two letters FI. A conversion that maps one character to one character, or
    // touches ASCII alone, would fail here.
    for (const auto& [typed, sent] : {std::pair{"stra\u00dfe", "STRASSE"}, {"brk.b", "BRK.B"}, {"\ufb01at", "FIAT"},
                                      {"\u00e9nergie", "\u00c9NERGIE"}}) {
        // A refused symbol becomes "?" so that it shows up as a plain mismatch instead of reading
        // the value of a failed result.
        EXPECT_EQ(parse_symbol(typed).value_or("?"), sent) << typed;
        EXPECT_EQ(to_upper(typed), sent) << typed;
    }
}

TEST(TradingInput, ParsesWhatTheTraderTyped) {
    EXPECT_EQ(*parse_symbol("aapl"), "AAPL");
    EXPECT_FALSE(parse_symbol(""));
    EXPECT_FALSE(parse_symbol("AA PL"));
    EXPECT_EQ(*parse_quantity("+25"), 25);
    // The last entry, about 1e20, is above the largest 64-bit integer (about 9.2e18), so overflow
    // must be refused and not wrapped or clamped. Fractions and exponent forms are refused as
    // well, even 1e3, which would be a whole number.
    for (const char* bad : {"0", "-3", "1.5", "1e3", "", "abc", "99999999999999999999"}) {
        auto r = parse_quantity(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().kind, Refusal::Kind::Usage);
    }
    EXPECT_EQ(*parse_price("150.25", "limit price"), 150.25);
    // 1e400 is beyond the range of a double. It must be refused like "inf" rather than become
    // infinity and pass as a positive price.
    for (const char* bad : {"0", "-1", "nan", "inf", "1e400", "x"}) EXPECT_FALSE(parse_price(bad, "limit price")) << bad;
    EXPECT_EQ(*parse_tif("gtc"), TimeInForce::Gtc);
    EXPECT_EQ(*parse_tif("IOC"), TimeInForce::Ioc);
    EXPECT_FALSE(parse_tif("fok"));
}

TEST(TradingPlan, OrderTypeFollowsThePrices) {
    EXPECT_EQ(order_type_of(intent(Action::Buy, "A", 1)), OrderType::Market);
    EXPECT_EQ(order_type_of(intent(Action::Buy, "A", 1, 10.0)), OrderType::Limit);
    EXPECT_EQ(order_type_of(intent(Action::Buy, "A", 1, {}, 10.0)), OrderType::StopMarket);
    EXPECT_EQ(order_type_of(intent(Action::Buy, "A", 1, 10.0, 11.0)), OrderType::StopLimit);
}

// Whether an order closes follows from its side against the sign of the position: a sell against a
// long or a buy against a short reduces it, anything else opens. TSLA and MSFT have no quote,
// which is no obstacle here because these are market orders and no value limit is set.
TEST(TradingPlan, PositionEffectClosesOnlyWhatItReduces) {
    Fixture f;
    struct Case {
        Action action;
        const char* symbol;
        std::int64_t qty;
        PositionEffect effect;
    } cases[] = {
        {Action::Sell, "AAPL", 100, PositionEffect::Closing},  // the whole long
        {Action::Sell, "AAPL", 40, PositionEffect::Closing},
        {Action::Buy, "AAPL", 10, PositionEffect::Opening},   // adds to the long
        {Action::Buy, "TSLA", 30, PositionEffect::Closing},   // covers the short
        {Action::Buy, "MSFT", 5, PositionEffect::Opening},
    };
    for (const auto& c : cases) {
        auto plan = plan_order(intent(c.action, c.symbol, c.qty), f.market());
        ASSERT_TRUE(plan) << c.symbol << " " << plan.error().message;
        EXPECT_EQ(plan->request.position_effect, c.effect) << c.symbol << " " << c.qty;
        EXPECT_EQ(plan->request.side, side_of(c.action));
    }
}

// One share beyond the long of 100 is enough to refuse, since filling 101 would leave a short of
// 1. The planner's own message holds no command advice; the "use 'short'" hint is added by
// command_line_text, which is why the test looks for it there.
TEST(TradingPlan, SellNeverFlipsAPosition) {
    Fixture f;
    auto over = plan_order(intent(Action::Sell, "AAPL", 101), f.market());
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind, Refusal::Kind::Refused);
    EXPECT_NE(command_line_text(over.error(), intent(Action::Sell, "AAPL", 101)).find("use 'short'"),
              std::string::npos);
    EXPECT_FALSE(plan_order(intent(Action::Sell, "TSLA", 1), f.market())) << "a short is not sold further";
    EXPECT_FALSE(plan_order(intent(Action::Sell, "MSFT", 1), f.market())) << "nothing to sell";
}

// A short passes on one of three grounds: the instrument is marked easy to borrow, accepted
// locates cover the quantity, or the order is forced. The test takes the grounds in turn on one
// Market, changing the instrument or the account's locates between the plans.
TEST(TradingPlan, ShortNeedsBorrowOrForce) {
    Fixture f;
    Instrument htb;
    htb.additional_fields = std::map<std::string, std::string>{{"EASY_TO_BORROW", "false"}};
    Instrument etb;
    etb.additional_fields = std::map<std::string, std::string>{{"EASY_TO_BORROW", "true"}};
    auto m = f.market();
    m.instrument = htb;
    auto refused = plan_order(intent(Action::Short, "GME", 50), m);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("hard to borrow"), std::string::npos);

    // Accepted locates covering the quantity, and only accepted ones, count.
    ShortLocateRequest loc{.id = "1", .symbol = "GME", .requested_quantity = 50, .status = ShortLocateStatus::Accepted};
    // The quote's first number is the quantity on offer. Although 50 shares were requested, the 40
    // offered are what counts, so the short of 50 below is still refused.
    loc.quote = ShortLocateQuote{40, 0.05, 2.0, ""};
    f.state.short_locates = {loc};
    EXPECT_FALSE(plan_order(intent(Action::Short, "GME", 50), m)) << "40 located of 50";
    loc.quote->available_quantity = 50;
    // The state holds a copy of loc, so an edit to loc has no effect until the list is assigned
    // again.
    f.state.short_locates = {loc};
    EXPECT_TRUE(plan_order(intent(Action::Short, "GME", 50), m));
    // Same quantity as the accepted locate that just passed; only the status differs, and with it
    // the short is refused again.
    loc.status = ShortLocateStatus::Quoted;
    f.state.short_locates = {loc};
    EXPECT_FALSE(plan_order(intent(Action::Short, "GME", 50), m));

    auto forced = intent(Action::Short, "GME", 50);
    forced.force = true;
    EXPECT_TRUE(plan_order(forced, m));
    m.instrument = etb;
    EXPECT_TRUE(plan_order(intent(Action::Short, "GME", 50), m));

    f.venue = {"ibkr", "ACC1", true, ibkr_capabilities()};  // no locates there: unknown borrow needs --force
    auto ibkr = f.market();
    EXPECT_FALSE(plan_order(intent(Action::Short, "GME", 5), ibkr));
    // The long of 100 AAPL stands in the way here, apart from any question of borrow: a short is
    // planned only where no long is held.
    EXPECT_FALSE(plan_order(intent(Action::Short, "AAPL", 5), f.market())) << "a long is sold, not shorted";
}

// Located shares the short position and the working shorts already use are
// not free for another short (DXtrade: the broker counts them so).
TEST(TradingPlan, LocatedSharesInUseCountAsUsed) {
    // The expected shortfall is the quantity minus what is left of the 100 located shares, never
    // below zero. Used shares are the short position plus what working sells have still to fill,
    // capped at 100. A short of 60 leaves 40, so asking for 50 falls short by 10; a short of 60
    // with 40 working leaves nothing, so even 1 share falls short by 1.
    Instrument htb;
    htb.additional_fields = std::map<std::string, std::string>{{"EASY_TO_BORROW", "false"}};
    Order working_short;
    working_short.order_id = "9";
    working_short.instrument = "GME";
    working_short.side = "SELL";
    working_short.status = "WORKING";
    struct Case {
        const char* name;
        double position;
        std::optional<double> working;  // shares a working sell has still to fill
        std::int64_t quantity;
        std::int64_t shortfall;         // 0: the short passes
        const char* refusal;            // the reason's tail when refused
    };
    const Case cases[] = {
        {"nothing used yet", 0, std::nullopt, 100, 0, ""},
        {"the short position uses 60", -60, std::nullopt, 50, 10,
         "accepted locates cover 100 shares, 60 of them already used by the short position and working shorts"},
        {"what is left passes", -60, std::nullopt, 40, 0, ""},
        {"a working short uses 50", 0, 50, 51, 1,
         "accepted locates cover 100 shares, 50 of them already used by the short position and working shorts"},
        {"short and working use it all", -60, 40, 1, 1,
         "accepted locates cover 100 shares, 100 of them already used by the short position and working shorts"},
        {"a partly filled working short uses its rest", -20, 30, 50, 0, ""},
        {"more used than located", -150, std::nullopt, 1, 1,
         "accepted locates cover 100 shares, 100 of them already used by the short position and working shorts"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        // A quantity of zero stands for a flat account and a negative one for the short that
        // already uses located shares.
        f.state.positions = {pos("GME", c.position)};
        // This locate carries no quote, so its requested quantity of 100 is what counts as
        // located.
        f.state.short_locates = {ShortLocateRequest{.id = "L1", .symbol = "GME", .requested_quantity = 100,
                                                    .status = ShortLocateStatus::Accepted}};
        if (c.working) {
            Order o = working_short;
            // Ten more shares are ordered than the case names, and the same ten are marked filled.
            // The remainder equals c.working, so code that counted the full order quantity would
            // report ten shares too many.
            o.quantity = *c.working + 10;
            o.filled_quantity = 10;
            f.state.orders = {o};
        }
        auto m = f.market();
        m.instrument = htb;
        EXPECT_EQ(borrow_shortfall("GME", c.quantity, m), c.shortfall);
        // The second function ignores what is in use and compares the quantity with the 100
        // located alone. No case asks for more than 100, so it reports zero throughout, even where
        // borrow_shortfall does not.
        EXPECT_EQ(locate_shortfall("GME", c.quantity, m), std::max<std::int64_t>(0, c.quantity - 100))
            << "the accepted locates alone";
        auto planned = plan_order(intent(Action::Short, "GME", c.quantity), m);
        EXPECT_EQ(planned.has_value(), c.shortfall == 0);
        if (!planned) {
            EXPECT_EQ(planned.error().message,
                      fmt::format("Cannot short {} GME: it is hard to borrow and {}", c.quantity, c.refusal));
            // The refusal names what would lift it. Here that is a further locate, which lets a
            // front end offer one rather than just an override.
            EXPECT_EQ(planned.error().override_by, Refusal::Override::Locate);
        }
    }
}

// Both limits refuse only what is above them. 11 shares exceed 10, and 10 at a limit of 100.5 is
// 1005, above 1000; 10 at the last price of 100 is exactly 1000 and passes.
TEST(TradingPlan, LimitsNameTheLimitAndTheValue) {
    Fixture f;
    auto qty = plan_order(intent(Action::Buy, "AAPL", 11), f.market({.max_order_quantity = 10}));
    ASSERT_FALSE(qty);
    EXPECT_EQ(qty.error().message, "Order quantity 11 is above max_order_quantity 10 ([trading]).");
    auto value = plan_order(intent(Action::Buy, "AAPL", 10, 100.5), f.market({.max_order_value = 1000.0}));
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().message, "Order value 1005.00 is above max_order_value 1000.00 ([trading]).");
    auto at_quote = plan_order(intent(Action::Buy, "AAPL", 10), f.market({.max_order_value = 1000.0}));
    ASSERT_TRUE(at_quote) << "10 x the last 100 is 1000, not above";
    EXPECT_EQ(at_quote->estimated_value, 1000.0);
    // With a value limit set, an order that cannot be valued is refused however high the limit is:
    // MSFT has no quote and a market order has no price of its own, so even a limit of a billion
    // does not let it through.
    EXPECT_FALSE(plan_order(intent(Action::Buy, "MSFT", 1), f.market({.max_order_value = 1e9})))
        << "no limit price and no quote: the value cannot be checked";
}

// A typed price is sent as typed or refused: never moved to the tick, never
// absurd, and no refusal carries an unbounded number.
TEST(TradingPlan, PricesMustBeSaneAndOnTheTick) {
    // The suggested prices are the ticks on either side of the typed one: 100.123 is 10012.3
    // cents, hence 100.12 or 100.13. Without an increment the tick is 0.01, or 0.0001 for the
    // price below one dollar. A price a tiny fraction off a tick is still refused, but then just
    // the one nearby tick is suggested.
    struct Case {
        const char* name;
        std::optional<double> limit, stop, increment;
        std::optional<Refusal::Kind> refused;  // none: planned
        const char* message;
    };
    // The expected text for this value has to match exactly, so the sign matters as well: std::nan
    // gives a NaN that prints as "nan".
    const double nan = std::nan("");
    const Case cases[] = {
        {"off the cent", 100.123, {}, 0.01, Refusal::Kind::Refused,
         "Limit price 100.123 is not on the tick of AAPL (0.01): use 100.12 or 100.13."},
        {"off the nickel", {}, 100.03, 0.05, Refusal::Kind::Refused,
         "Stop price 100.03 is not on the tick of AAPL (0.05): use 100 or 100.05."},
        {"below $1 without an instrument", 0.12345, {}, {}, Refusal::Kind::Refused,
         "Limit price 0.12345 is not on the tick of AAPL (0.0001): use 0.1234 or 0.1235."},
        {"a hair off the tick", 100.12000000001, {}, 0.01, Refusal::Kind::Refused,
         "Limit price 100.12000000001 is not on the tick of AAPL (0.01): use 100.12."},
        {"absurdly high", 1e308, {}, 0.01, Refusal::Kind::Refused,
         "Limit price 1e+308 is above 1000000, the highest price this program sends."},
        {"not a number", nan, {}, {}, Refusal::Kind::Usage, "Limit price nan is not a positive finite number."},
        {"on the nickel", 100.05, 100.1, 0.05, {}, ""},
        {"on the default cent", 100.1, {}, {}, {}, ""},
        {"on a fine tick near the highest price", 999900.0001, {}, 0.0001, {}, ""},
    };
    for (const auto& c : cases) {
        Fixture f;
        Market m = f.market();
        // An empty increment leaves the market without an instrument, which is how the default
        // tick gets tested.
        if (c.increment) m.instrument = Instrument{.price_increment = c.increment};
        auto i = intent(Action::Buy, "AAPL", 1, c.limit, c.stop);
        i.force = true;  // the price guard is not what this checks
        auto plan = plan_order(i, m);
        if (!c.refused) {
            ASSERT_TRUE(plan) << c.name << ": " << plan.error().message;
            // Compared for exact equality, not closeness, so any rounding to the tick would show.
            // The hardest case is 999900.0001: it is 9,999,000,001 ticks of 0.0001, where
            // neighbouring doubles lie about a millionth of a tick apart. The tick check must
            // allow for that without letting a real deviation through.
            EXPECT_EQ(plan->request.limit_price, c.limit) << c.name << ": sent as typed";
            EXPECT_EQ(plan->request.stop_price, c.stop) << c.name;
            continue;
        }
        // These refusals stand although the order is forced. Force lifts the guard against prices
        // far from the quote, but not the tick, the highest price or the demand for a finite
        // number.
        ASSERT_FALSE(plan) << c.name;
        EXPECT_EQ(plan.error().kind, *c.refused) << c.name;
        EXPECT_EQ(plan.error().message, c.message) << c.name;
    }
}

// A broken quote cannot make a refusal or the preview unbounded.
TEST(TradingPlan, BrokenQuoteKeepsMessagesShort) {
    Fixture f;
    // The distance is (100 - 1e-300) / 1e-300, or 1e302 times the quote, which is 1e304 percent.
    // Printed with fixed decimals that would run to over 300 digits, so the message has to switch
    // to exponent form.
    f.state.quotes["AAPL"] = PriceQuote{.symbol = "AAPL", .last = 1e-300};
    auto far = plan_order(intent(Action::Buy, "AAPL", 1, 100.0), f.market());
    ASSERT_FALSE(far);
    EXPECT_EQ(command_line_text(far.error(), intent(Action::Buy, "AAPL", 1, 100.0)),
              "Limit 100 is 1e+304% away from the last quote 1e-300 of AAPL (more than 10%). Pass --force if you mean it.");
    f.state.quotes["AAPL"] = PriceQuote{.symbol = "AAPL", .last = 1e300};
    // A market order has no price to hold against the quote, so the absurd quote does not refuse
    // it and the estimate of 3 x 1e300 reaches the preview. That text must stay short too.
    auto market = plan_order(intent(Action::Buy, "AAPL", 3), f.market());
    ASSERT_TRUE(market);
    const std::string shown = preview(*market);
    EXPECT_NE(shown.find("Estimated value: 3e+300 (at the last quote 1e+300)\n"), std::string::npos) << shown;
}

TEST(TradingPlan, PriceGuardAndIbkrOrderTypes) {
    Fixture f;
    // A limit of 110 is exactly 10% above the last price of 100 and passes, while 110.5 is 10.5%
    // above and does not: the guard refuses only what is more than 10% away.
    EXPECT_TRUE(plan_order(intent(Action::Buy, "AAPL", 1, 110.0), f.market()));
    auto far = plan_order(intent(Action::Buy, "AAPL", 1, 110.5), f.market());
    ASSERT_FALSE(far);
    EXPECT_NE(far.error().message.find("10.5% away from the last quote 100"), std::string::npos);
    auto forced = intent(Action::Buy, "AAPL", 1, 110.5);
    forced.force = true;
    EXPECT_TRUE(plan_order(forced, f.market()));
    EXPECT_TRUE(plan_order(intent(Action::Buy, "MSFT", 1, 5000.0), f.market())) << "no quote: no guard";

    Capabilities no_stops = ibkr_capabilities();  // a broker that takes MARKET and LIMIT only
    no_stops.stop_orders = false;
    f.venue = {"ibkr", "ACC1", true, no_stops};
    EXPECT_TRUE(plan_order(intent(Action::Buy, "AAPL", 1, 100.0), f.market()));
    // Both stop forms are refused, alone and combined with a limit, while the plain limit order
    // above still passes. The capability flag decides this, not the broker's name, as the same
    // venue with stops allowed shows below.
    EXPECT_FALSE(plan_order(intent(Action::Buy, "AAPL", 1, {}, 101.0), f.market()));
    EXPECT_FALSE(plan_order(intent(Action::Buy, "AAPL", 1, 100.0, 101.0), f.market()));
    f.venue = {"ibkr", "ACC1", true, ibkr_capabilities()};  // IBKR takes stops
    EXPECT_TRUE(plan_order(intent(Action::Buy, "AAPL", 1, {}, 101.0), f.market()));
    EXPECT_TRUE(plan_order(intent(Action::Buy, "AAPL", 1, 100.0, 101.0), f.market()));
}

// Gives each test a directory path of its own, built from the process id and the test's name so
// that parallel runs do not meet. The directory is removed but not created in SetUp: the trail
// makes its own parents, and tests that write files before the trail does must create the
// directory first.
class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("quorvane-trading-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process ids are reused, so an earlier run that ended before its TearDown could have left
        // files under the same name.
        std::filesystem::remove_all(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path dir_;
};

using TradingAudit = TempDir;

TEST_F(TradingAudit, IntentAndOutcomeLinesInAPrivateFile) {
    // The trail takes its clock as a function, and the lambda reads this variable by reference, so
    // a test moves time on by changing it. The value is in milliseconds since 1970 and gives the
    // 22:13:20 UTC stamp expected below.
    std::int64_t now = 1'700'000'000'000;
    // Neither of the two directories in this path exists yet, so the first append must also create
    // them.
    const std::string path = (dir_ / "state" / "quorvane" / "audit.jsonl").string();
    AuditTrail audit(path, [&] { return now; });
    Fixture f;
    auto plan = plan_order(intent(Action::Buy, "AAPL", 5, 100.0), f.market());
    ASSERT_TRUE(plan);
    // The intent is written before anything would be sent and returns an id. The outcome is a
    // second line carrying that id, which is how the two are paired when the trail is read.
    auto id = audit.intent(f.venue, "buy", audit_fields(*plan));
    ASSERT_TRUE(id);
    ASSERT_TRUE(audit.outcome(*id, f.venue, "acknowledged", {{"order_id", "77"}}));

    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file-type bits that st_mode also holds and leaves the permission bits:
    // read and write for the owner, nothing for anyone else.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(path);
    std::string first, second, none;
    std::getline(in, first);
    std::getline(in, second);
    EXPECT_FALSE(std::getline(in, none));
    const auto a = nlohmann::json::parse(first);
    EXPECT_EQ(a["event"], "intent");
    EXPECT_EQ(a["time"], "2023-11-14T22:13:20.000Z");
    EXPECT_EQ(a["broker"], "dxtrade");
    EXPECT_EQ(a["account"], "ACC1");
    EXPECT_EQ(a["mode"], "Paper");
    EXPECT_EQ(a["command"], "buy");
    EXPECT_EQ(a["symbol"], "AAPL");
    EXPECT_EQ(a["quantity"], 5);
    EXPECT_EQ(a["type"], "LIMIT");
    EXPECT_EQ(a["limit_price"], 100.0);
    // An absent price is written as a null rather than left out, so every order line has the same
    // keys.
    EXPECT_TRUE(a["stop_price"].is_null());
    EXPECT_EQ(a["position_effect"], "OPENING");
    const auto b = nlohmann::json::parse(second);
    EXPECT_EQ(b["id"], a["id"]);
    EXPECT_EQ(b["outcome"], "acknowledged");
    EXPECT_EQ(b["order_id"], "77");
}

// The window is ten seconds with its end excluded: at an age of 9,999 ms the order is a repeat, at
// 10,000 ms it is not. Planning only reads the trail. The plans that succeed in between are never
// written as intents, so they do not start a new window.
TEST_F(TradingAudit, RepeatGuardReadsTheTrailWithinTenSeconds) {
    std::int64_t now = 1'700'000'000'000;
    AuditTrail audit((dir_ / "audit.jsonl").string(), [&] { return now; });
    Fixture f;
    auto m = f.market();
    // The guard needs both halves: the trail to read and a clock to measure the age with. The
    // clock is the same variable that stamps the intents, which makes the ages exact.
    m.recent = &audit;
    m.now = [&] { return now; };
    auto plan = plan_order(intent(Action::Buy, "AAPL", 5, 100.0), m);
    ASSERT_TRUE(plan);
    ASSERT_TRUE(audit.intent(f.venue, "buy", audit_fields(*plan)));

    now += 9'999;
    auto again = plan_order(intent(Action::Buy, "AAPL", 5, 100.0), m);
    ASSERT_FALSE(again);
    EXPECT_NE(command_line_text(again.error(), intent(Action::Buy, "AAPL", 5, 100.0)).find("Pass --force"),
              std::string::npos);
    EXPECT_TRUE(plan_order(intent(Action::Buy, "AAPL", 6, 100.0), m)) << "another quantity is another order";
    const auto moved = plan_order(intent(Action::Buy, "AAPL", 5, 100.01), m);
    ASSERT_TRUE(moved) << "another price is another order";
    // The screen's price-blind match reads the same trail and sees the repeat.
    EXPECT_EQ(repeat_age_ms(*moved, m, RepeatMatch::AnyPrice), 9'999);
    Fixture other;
    // The new account reads the very same trail, so the pass below shows that a recorded intent
    // counts only for the account it was made on.
    other.venue.account = "ACC2";
    auto m2 = other.market();
    m2.recent = &audit;
    m2.now = m.now;
    EXPECT_TRUE(plan_order(intent(Action::Buy, "AAPL", 5, 100.0), m2)) << "another account";
    now += 1;
    EXPECT_TRUE(plan_order(intent(Action::Buy, "AAPL", 5, 100.0), m)) << "10 s later";
}

// A signature is symbol, side, quantity, type, limit and stop, with "-" for a price not given. The
// price-blind match compares the first three fields and ignores the type as well, so a limit order
// and a market order for the same 100 shares match. Fields must be compared whole: 100 is not a
// match for 1000, nor A for AA, though each begins the same.
TEST(TradingRepeat, SameOrderExactOrWhateverThePrice) {
    struct Case {
        const char* a;
        const char* b;
        bool exact;
        bool any_price;
    };
    const Case cases[] = {
        {"AAPL|BUY|100|LIMIT|189.78|-", "AAPL|BUY|100|LIMIT|189.78|-", true, true},
        {"AAPL|BUY|100|LIMIT|189.78|-", "AAPL|BUY|100|LIMIT|189.74|-", false, true},
        {"AAPL|BUY|100|LIMIT|189.78|-", "AAPL|BUY|100|MARKET|-|-", false, true},
        {"AAPL|BUY|100|LIMIT|189.78|-", "AAPL|BUY|1000|LIMIT|189.78|-", false, false},
        {"AAPL|BUY|100|LIMIT|189.78|-", "AAPL|SELL|100|LIMIT|189.78|-", false, false},
        {"A|BUY|100|LIMIT|10|-", "AA|BUY|100|LIMIT|10|-", false, false},
        {"AAPL|BUY|100|STOP|-|1.5", "AAPL|BUY|100|STOP|-|1.55", false, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(same_order(c.a, c.b, RepeatMatch::Exact), c.exact) << c.a << " / " << c.b;
        EXPECT_EQ(same_order(c.a, c.b, RepeatMatch::AnyPrice), c.any_price) << c.a << " / " << c.b;
    }
}

// Only the newest part of a long trail is read: the repeat window needs no more.
TEST_F(TradingAudit, RepeatMemoryReadsTheTailOfALongTrail) {
    std::int64_t now = 1'700'000'000'000;
    const auto path = (dir_ / "audit.jsonl").string();
    AuditTrail audit(path, [&] { return now; });
    Fixture f;
    auto plan = plan_order(intent(Action::Buy, "AAPL", 5, 100.0), f.market());
    ASSERT_TRUE(plan);
    ASSERT_TRUE(audit.intent(f.venue, "buy", audit_fields(*plan)));
    // Each filler line is 227 bytes long with its line break, but the loop counts 220, so the
    // filler is sure to be at least as long as the tail. The intent written before it then lies
    // outside the part that is read.
    const std::string filler(200, 'x');
    {
        // The inner block closes the stream, and so flushes the filler, before the trail is read
        // again.
        std::ofstream out(path, std::ios::app);
        for (std::streamoff written = 0; written < AuditTrail::kRecentTailBytes; written += 220)
            out << R"({"event":"note","text":")" << filler << "\"}\n";
    }
    EXPECT_FALSE(audit.last_sent(f.venue, signature(*plan))) << "the old line is past the tail";
    // Moving the clock makes the second intent's time differ from the first's, so the lookup below
    // must have found the new line and not the old one.
    now += 500;
    ASSERT_TRUE(audit.intent(f.venue, "buy", audit_fields(*plan)));
    EXPECT_EQ(audit.last_sent(f.venue, signature(*plan)), now);
}

// A trail torn by a crash (a line cut short, the next glued onto it) still
// shows the repeat guard every intent after the tear, and the next append
// starts a line of its own.
TEST_F(TradingAudit, TornLinesDoNotHideTheIntentsAfterThem) {
    std::int64_t now = 1'700'000'000'000;
    const auto path = (dir_ / "audit.jsonl").string();
    AuditTrail audit(path, [&] { return now; });
    Fixture f;
    auto plan = plan_order(intent(Action::Buy, "AAPL", 5, 100.0), f.market());
    ASSERT_TRUE(plan);
    ASSERT_TRUE(audit.intent(f.venue, "buy", audit_fields(*plan)));
    std::string line;
    std::getline(std::ifstream(path), line);
    // Half of a real intent line, without a line break: it starts as valid JSON but cannot be
    // parsed on its own.
    const std::string torn = line.substr(0, line.size() / 2);

    // The glued line as a whole is not valid JSON, so a reader that gives up on a line that does
    // not parse would miss the intact intent in its second half and let a repeat through.
    std::ofstream(path, std::ios::trunc) << torn << line << "\n";  // glued on without a line break
    EXPECT_EQ(audit.last_sent(f.venue, signature(*plan)), now);

    std::ofstream(path, std::ios::trunc) << torn;  // the file ends inside a line
    // Half an intent is not taken as a sent order, although it may already show some of the
    // order's fields.
    EXPECT_FALSE(audit.last_sent(f.venue, signature(*plan)));
    now += 1000;
    ASSERT_TRUE(audit.intent(f.venue, "buy", audit_fields(*plan)));
    EXPECT_EQ(audit.last_sent(f.venue, signature(*plan)), now);
    std::ifstream in(path);
    std::string first, second;
    std::getline(in, first);
    std::getline(in, second);
    // The torn piece stays in the file unchanged. The append puts a line break before its own
    // text, so the damage does not spread to the new line.
    EXPECT_EQ(first, torn);
    // With exceptions switched off, a line that does not parse gives a discarded value, which is
    // not an object, so the check fails with the text shown instead of throwing.
    EXPECT_TRUE(nlohmann::json::parse(second, nullptr, false).is_object()) << second;
}

// A write the file system cuts short (here the file-size limit, as a full
// disk would) leaves the trail exactly as it was, so the next line is whole.
TEST_F(TradingAudit, FailedAppendLeavesTheFileAsItWas) {
    // The file-size limit belongs to a process and could not safely be undone afterwards, so the
    // failing append runs in a forked child. The parent then examines the file and appends to it
    // without any limit.
    const auto path = (dir_ / "audit.jsonl").string();
    AuditTrail audit(path);
    Fixture f;
    ASSERT_TRUE(audit.intent(f.venue, "buy", {{"symbol", "AAPL"}}));
    const auto before = std::filesystem::file_size(path);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child reports through its exit status and leaves by _exit, so it neither runs the rest
    // of the test program nor writes out buffers copied from the parent.
    if (child == 0) {
        // By default this signal ends the process when a write passes the limit. Ignored, the
        // write returns an error instead, which is what the trail has to handle.
        std::signal(SIGXFSZ, SIG_IGN);
        // Room for 20 more bytes is less than an intent line needs, so the first part fits and the
        // rest does not. That gives a partial write, the harder case, rather than one refused from
        // the start.
        const rlimit limit{static_cast<rlim_t>(before + 20), static_cast<rlim_t>(before + 20)};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const auto r = audit.intent(f.venue, "buy", {{"symbol", "AAPL"}});
        ::_exit(!r && r.error().display().find("short write") != std::string::npos ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the cut-short append must fail";
    // The child did write some bytes, so an unchanged size shows that the trail cut the file back
    // after the failure.
    EXPECT_EQ(std::filesystem::file_size(path), before);
    // Both lines must parse and there must be exactly two: had the partial line stayed, this
    // append would leave a broken line behind or add a third.
    ASSERT_TRUE(audit.intent(f.venue, "sell", {{"symbol", "AAPL"}}));
    std::ifstream in(path);
    int lines = 0;
    for (std::string line; std::getline(in, line); ++lines)
        EXPECT_TRUE(nlohmann::json::parse(line, nullptr, false).is_object()) << line;
    EXPECT_EQ(lines, 2);
}

// The trail never writes through a symbolic link (nothing is sent), and only
// a file it created has its mode set.
TEST_F(TradingAudit, SymlinkRefusedAndExistingModeKept) {
    std::filesystem::create_directories(dir_);
    const auto target = dir_ / "elsewhere";
    std::ofstream(target) << "keep\n";
    ::chmod(target.c_str(), 0644);
    const auto link = dir_ / "audit.jsonl";
    std::filesystem::create_symlink(target, link);
    auto refused = AuditTrail(link.string()).intent(Venue{}, "buy", nlohmann::ordered_json::object());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(),
              "IO error: " + link.string() + " is a symbolic link; the audit trail must be a regular file");
    struct stat st{};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << "the link's target keeps its mode";
    EXPECT_EQ(std::filesystem::file_size(target), 5u);

    std::filesystem::remove(link);
    std::filesystem::rename(target, link);  // now a regular trail of the user's own mode
    ASSERT_TRUE(AuditTrail(link.string()).intent(Venue{}, "buy", nlohmann::ordered_json::object()));
    ASSERT_EQ(::stat(link.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// A regular file stands where the trail's directory would have to be, so neither the directory nor
// the trail can be created. Unlike a missing permission, this also fails for the superuser.
TEST_F(TradingAudit, UnwritableTrailFails) {
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "file") << "x";
    AuditTrail audit((dir_ / "file" / "audit.jsonl").string());
    EXPECT_FALSE(audit.intent(Venue{}, "buy", nlohmann::ordered_json::object()));
}

// The second argument of plan_close is a share count, the third asks for half; with neither the
// whole position is closed. The side is opposite to the position: a long of 100 is sold, and half
// of the short of 30 is a buy of 15.
TEST(TradingClose, WholeOrPartOfThePosition) {
    Fixture f;
    auto whole = plan_close("AAPL", std::nullopt, false, f.market());
    ASSERT_TRUE(whole);
    EXPECT_TRUE(whole->whole_position);
    EXPECT_EQ(whole->order.request.side, OrderSide::Sell);
    EXPECT_EQ(whole->order.intent.quantity, 100);
    EXPECT_EQ(whole->order.request.position_effect, PositionEffect::Closing);

    auto half = plan_close("TSLA", std::nullopt, true, f.market());
    ASSERT_TRUE(half);
    EXPECT_FALSE(half->whole_position);
    EXPECT_EQ(half->order.request.side, OrderSide::Buy);
    EXPECT_EQ(half->order.intent.quantity, 15);
    EXPECT_EQ(half->order.request.type, OrderType::Market);

    // A count equal to the whole position is treated like a close without a count, so
    // whole_position is set here too. One share more is refused, since it would turn the position
    // round.
    auto all_by_count = plan_close("AAPL", 100, false, f.market());
    ASSERT_TRUE(all_by_count);
    EXPECT_TRUE(all_by_count->whole_position);
    EXPECT_FALSE(plan_close("AAPL", 101, false, f.market()));
    EXPECT_FALSE(plan_close("MSFT", std::nullopt, false, f.market()));
    // Half of one share rounds down to zero, and an order for nothing is refused rather than
    // raised to one share.
    f.state.positions = {pos("X", 1)};
    EXPECT_FALSE(plan_close("X", std::nullopt, true, f.market())) << "half of one share";

    Fixture ib;
    ib.venue = {"ibkr", "ACC1", true, ibkr_capabilities()};
    auto ibkr = plan_close("AAPL", std::nullopt, false, ib.market());
    ASSERT_TRUE(ibkr);
    EXPECT_FALSE(ibkr->whole_position) << "IBKR closes through an opposite order";
}

// The cause attached to an error decides the outcome, not its kind or text: http errors appear
// below as rejected, failed and unknown. Failed means the order was not sent, as when the
// connection was refused. A timeout, a broken connection or an error without a cause leaves open
// whether the broker has the order, so it must be reported as unknown and not as a failure that
// invites a second try.
TEST(TradingSend, OutcomeFollowsTheErrorCause) {
    using K = SendResult::Kind;
    const std::chrono::milliseconds wait(2000);
    // The error is copied into the callable, so the call does not depend on this lambda's
    // parameter still being there when it runs.
    auto with = [&](Error e) { return send_once([e] { return Result<std::string>(fail(e)); }, wait).kind; };
    EXPECT_EQ(send_once([] { return Result<std::string>("ok"); }, wait).kind, K::Sent);
    EXPECT_EQ(with(Error::http("Order rejected: HTTP 400 x").with_cause(Error::Cause::Rejected)), K::Rejected);
    EXPECT_EQ(with(Error::config("Limit price required for LIMIT orders").with_cause(Error::Cause::Invalid)), K::Failed);
    EXPECT_EQ(with(Error::config("Unsupported order type: STOP_MARKET").with_cause(Error::Cause::Unsupported)),
              K::Failed);
    EXPECT_EQ(with(Error::http("connect refused").with_cause(Error::Cause::Refused)), K::Failed);
    EXPECT_EQ(with(Error::http("timed out").with_cause(Error::Cause::Timeout)), K::Unknown);
    EXPECT_EQ(with(Error::http("connection reset").with_cause(Error::Cause::Disconnected)), K::Unknown);
    EXPECT_EQ(with(Error::http("something")), K::Unknown);
    // A call that outlives the wait is unknown; it is never called again.
    auto calls = std::make_shared<std::atomic<int>>(0);
    // The call takes 500 ms against a wait of 50 ms.
    auto slow = send_once(
        [calls] {
            ++*calls;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            return Result<std::string>("late");
        },
        std::chrono::milliseconds(50));
    EXPECT_EQ(slow.kind, K::Unknown);
    // Long enough for the late call to finish and for a second one, if there were any, to have
    // begun.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(calls->load(), 1);
}

// Chain id and order id are made equal, so tests in which the difference matters set the chain id
// themselves. Quantity and filled quantity stay unset.
Order order(const std::string& id, const std::string& symbol, const std::string& side, const std::string& status) {
    Order o;
    o.order_id = id;
    o.order_chain_id = id;
    o.instrument = symbol;
    o.side = side;
    o.status = status;
    return o;
}

// Without an id the matcher takes the first order that has the right symbol and side and was not
// in the list before sending. Once an id is expected only that id counts. The id comes from the
// broker's reply, where it may be a JSON number, a JSON string or a number within plain text; an
// empty reply gives none.
TEST(TradingAck, MatchesByEchoedIdElseByFirstNewOrder) {
    EXPECT_EQ(order_id_from_reply(R"({"orderId":5003,"orderChainId":5003})"), "5003");
    EXPECT_EQ(order_id_from_reply(R"({"orderId":"A7"})"), "A7");
    EXPECT_EQ(order_id_from_reply("Order 12 submitted"), "12");
    EXPECT_EQ(order_id_from_reply(""), std::nullopt);

    const std::vector<Order> before = {order("1", "AAPL", "BUY", "WORKING")};
    AckMatcher by_new("AAPL", OrderSide::Buy, before);
    // Each of the three fails for a reason of its own: order 1 was there before, order 2 is on the
    // other side and order 3 is for another symbol.
    EXPECT_FALSE(by_new.observe(ev::Orders{"A", {before[0], order("2", "AAPL", "SELL", "WORKING"),
                                                 order("3", "MSFT", "BUY", "WORKING")}}));
    auto seen = by_new.observe(ev::Orders{"A", {before[0], order("4", "AAPL", "BUY", "WORKING")}});
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->order.order_id, "4");
    // Once found it stays that order, whatever else arrives.
    auto later = by_new.observe(ev::Orders{"A", {order("5", "AAPL", "BUY", "WORKING"), order("4", "AAPL", "BUY", "COMPLETED")}});
    ASSERT_TRUE(later);
    EXPECT_EQ(later->order.status, "COMPLETED");

    // Order 8 is new and fits symbol and side, so the first-new rule would take it. The expected
    // id must switch that rule off, or another program's order could pass for ours.
    AckMatcher by_id("AAPL", OrderSide::Buy, {});
    by_id.expect_id("9");
    EXPECT_FALSE(by_id.observe(ev::Orders{"A", {order("8", "AAPL", "BUY", "WORKING")}}));
    EXPECT_TRUE(by_id.observe(ev::Orders{"A", {order("9", "AAPL", "BUY", "WORKING")}}));
}

// TWS repeats an order's state in two kinds of message, one a step behind
// the other: only records that move the order on are taken, so each state
// is reported once and in order.
TEST(TradingAck, StaleRecordsOfTheOrderAreNotTaken) {
    // A record moves the order on if it has more filled or, at the same fill, a later status.
    // WORKING with 1 filled is taken after WORKING with 0, but 0 arriving again is stale.
    // PARTIALLY_FILLED with 1 follows WORKING with 1, not the other way round. After FILLED, a
    // late WORKING is dropped even though it reports the same 2 shares.
    auto at = [](const char* status, double filled) {
        Order o = order("9", "AAPL", "BUY", status);
        o.quantity = 2;
        o.filled_quantity = filled;
        return o;
    };
    AckMatcher m("AAPL", OrderSide::Buy, {});
    m.expect_id("9");
    struct Step {
        Order record;
        std::optional<std::string> taken;  // the status the view then shows, none when stale
    };
    const Step steps[] = {
        {at("PENDING", 0), "PENDING"},  {at("WORKING", 0), "WORKING"},   {at("PENDING", 0), std::nullopt},
        {at("WORKING", 1), "WORKING"},  {at("WORKING", 0), std::nullopt}, {at("PARTIALLY_FILLED", 1), "PARTIALLY_FILLED"},
        {at("WORKING", 1), std::nullopt}, {at("FILLED", 2), "FILLED"},    {at("WORKING", 2), std::nullopt},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.record.status.value_or("?") + " " + std::to_string(*step.record.filled_quantity));
        const auto view = m.observe(ev::Orders{"A", {step.record}, ev::Orders::Scope::Changed});
        // A stale record gives no view at all rather than the old view again, so a caller that
        // prints each view does not report a state twice.
        EXPECT_EQ(view ? view->order.status : std::nullopt, step.taken);
    }
    // The latest record is the one taken last.
    const auto again = m.observe(ev::Orders{"A", {at("FILLED", 2)}});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->order.filled_quantity, 2);
}

// The rejected order and the notice with its reason can arrive in either order. If the order comes
// first, the view has an empty reason until the notice fills it in. If the notice comes first it
// yields nothing, but it is remembered and its reason is joined to the order when that arrives. A
// notice for another id is ignored even for the same symbol.
TEST(TradingAck, RejectionReasonFromTheOrderOrItsNotice) {
    AckMatcher after("GME", OrderSide::Sell, {});
    after.expect_id("7");
    auto rejected = after.observe(ev::Orders{"A", {order("7", "GME", "SELL", "REJECTED")}});
    ASSERT_TRUE(rejected);
    EXPECT_TRUE(rejected->rejected);
    EXPECT_EQ(rejected->reason, "");
    EXPECT_FALSE(after.observe(ev::OrderRejection{"8", "GME", "not ours"}));
    auto noticed = after.observe(ev::OrderRejection{"7", "GME", "No borrow"});
    ASSERT_TRUE(noticed);
    EXPECT_EQ(noticed->reason, "No borrow");

    AckMatcher before("GME", OrderSide::Sell, {});
    before.expect_id("7");
    EXPECT_FALSE(before.observe(ev::OrderRejection{"7", "GME", "No borrow"}));
    auto later = before.observe(ev::Orders{"A", {order("7", "GME", "SELL", "REJECTED")}});
    ASSERT_TRUE(later);
    EXPECT_EQ(later->reason, "No borrow");
}

// The arguments of cancel_targets are the ids asked for, whether all are meant, and a symbol to
// narrow it to. Order 3 is completed, so "all" gives two orders and "all of AAPL" gives one.
// Naming an order that is finished or unknown is a refusal, not an empty list.
TEST(TradingCancel, TargetsAndLocateFee) {
    AppState s;
    s.orders = {order("1", "AAPL", "BUY", "WORKING"), order("2", "MSFT", "SELL", "WORKING"),
                order("3", "AAPL", "BUY", "COMPLETED")};
    s.orders[1].order_chain_id = "C2";
    EXPECT_EQ(cancel_targets(s, {}, true, std::nullopt)->size(), 2u);
    EXPECT_EQ(cancel_targets(s, {}, true, std::string("AAPL"))->size(), 1u);
    EXPECT_EQ((*cancel_targets(s, {"C2"}, false, std::nullopt))[0].order_id, "2") << "a chain id names its order";
    EXPECT_FALSE(cancel_targets(s, {"3"}, false, std::nullopt)) << "no longer working";
    EXPECT_FALSE(cancel_targets(s, {"99"}, false, std::nullopt));
    // The same order is cancelled under a different id on each broker: its chain id on DXtrade,
    // its order id on IBKR. The order whose two ids differ shows which one is used.
    EXPECT_EQ(cancel_id(dxtrade_capabilities(), s.orders[1]), "C2");
    EXPECT_EQ(cancel_id(ibkr_capabilities(), s.orders[1]), "2");

    ShortLocateRequest quoted{.id = "L1", .symbol = "GME", .status = ShortLocateStatus::Quoted};
    // 100 shares at 0.05 each make the total of 5.00, and that total is what the highest fee is
    // compared with. A fee equal to the limit passes, one a cent above it does not.
    quoted.quote = ShortLocateQuote{100, 0.05, 5.0, ""};
    s.short_locates = {quoted, ShortLocateRequest{.id = "L2", .symbol = "AMC"}};
    EXPECT_EQ(*check_locate_fee(s, "L1", 5.0), 5.0);
    EXPECT_EQ(check_locate_fee(s, "L1", 4.99).error().message,
              "Locate L1 costs 5.00, above --max-fee 4.99; nothing was sent.");
    EXPECT_FALSE(check_locate_fee(s, "L2", 100)) << "no quote: unknown cost";
    EXPECT_FALSE(check_locate_fee(s, "L9", 100)) << "unknown locate";
}

// ---- the desk ----------------------------------------------------------------

using Code = Refusal::Code;

// Filled quantity stays unset, which the desk's rules read as nothing filled yet: the full
// quantity counts as still working.
Order working(const std::string& id, const std::string& symbol, const char* side, double qty,
              const char* status = "WORKING") {
    Order o = order(id, symbol, side, status);
    o.quantity = qty;
    o.order_type = "LIMIT";
    return o;
}

// Each case plans one order against the same two positions and names either the refusal's code
// with part of its text, or the position effect. The core rule is that working orders on the
// reducing side use up the position: with 100 long and 60 working to sell, 40 are free and a sell
// of 60 is refused. If 20 of those 60 are already filled, 40 are still working, 60 are free and
// the same sell passes.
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
    // The two limits are kept apart so that a refusal can be traced to one of them. They apply to
    // opening orders: a sell that closes 100 shares passes a limit of 10, while an opening buy of
    // 11 does not.
    TradingConfig small;
    small.max_order_quantity = 10;
    // The opening stop of 10 shares at 2600 is worth 26,000 and breaks this limit. It is also far
    // from GME's quote of 25, so the case fixes an order too: the value limit is reported before
    // the price guard.
    TradingConfig value;
    value.max_order_value = 25'000;
    Capabilities no_stops = ibkr_capabilities();  // a broker that takes MARKET and LIMIT only
    no_stops.stop_orders = false;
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
         no_stops},
    };
    for (const auto& c : cases) {
        AppState state;
        state.positions = {pos("AAPL", 100), pos("MSFT", -10)};
        // AAPL and GME are the only symbols quoted. MSFT and ZZZ have no quote, which is what the
        // unpriced cases rely on: covering MSFT passes without a value, opening ZZZ does not.
        state.quotes["AAPL"] = PriceQuote{.symbol = "AAPL", .last = 100.0};
        state.quotes["GME"] = PriceQuote{.symbol = "GME", .last = 25.0};
        state.orders = c.orders;
        // Marked easy to borrow for whatever symbol the case trades, so that no short here is
        // refused over borrow and the other rules are seen by themselves.
        Instrument etb;
        etb.symbol = c.order.symbol;
        etb.additional_fields = std::map<std::string, std::string>{{"EASY_TO_BORROW", "true"}};
        // The venue is named "x", yet the refusal for stop orders speaks of IBKR: the broker's
        // name in that message comes from the capabilities and not from the venue.
        Market market{state, Venue{"x", "ACC1", true, c.caps}, c.limits, etb, nullptr};
        const auto plan = plan_order(c.order, market);
        if (c.refused) {
            ASSERT_FALSE(plan) << c.name;
            EXPECT_EQ(plan.error().code, *c.refused) << c.name << ": " << plan.error().message;
            EXPECT_NE(plan.error().message.find(c.says), std::string::npos) << c.name << ": " << plan.error().message;
            // A screen shows the same reasons as the command line, so options such as --force must
            // not appear in them. command_line_text adds those.
            EXPECT_EQ(plan.error().message.find("--"), std::string::npos) << "no command syntax: " << c.name;
        } else {
            ASSERT_TRUE(plan) << c.name << ": " << plan.error().message;
            EXPECT_EQ(plan->request.position_effect, c.effect) << c.name;
        }
    }
}

// The advice depends on how much is still free to sell. With 60 of 100 working, at most 40 can be
// sold; with nothing working, the full 100; with all 100 working there is no smaller quantity to
// suggest, so the advice is to cancel first.
TEST(DeskRules, CommandLineHintsFollowTheReason) {
    AppState state;
    state.positions = {pos("AAPL", 100)};
    state.orders = {working("1", "AAPL", "SELL", 60)};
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

// A partial close leaves working exits in place and takes from what they do not cover: 100 minus
// 60 is 40, so half is 20 and a count of 50 is too much. A whole close covers all 100 shares and
// therefore lists the working sell to be cancelled first; sending it with that sell still open
// could sell 160. The working buy is not an exit and is left alone.
TEST(DeskClose, WorkingExitsAreNettedOrCancelledFirst) {
    AppState state;
    state.positions = {pos("AAPL", 100)};
    state.quotes["AAPL"] = PriceQuote{.symbol = "AAPL", .last = 100.0};
    state.orders = {working("1", "AAPL", "SELL", 60), working("2", "AAPL", "BUY", 5)};
    Market market{state, Venue{"x", "A", true, dxtrade_capabilities()}, {}, std::nullopt, nullptr};

    auto half = plan_close("AAPL", std::nullopt, true, market);
    ASSERT_TRUE(half);
    EXPECT_EQ(half->order.intent.quantity, 20) << "half of the 40 not already working to close";
    EXPECT_TRUE(half->cancels.empty());
    EXPECT_FALSE(plan_close("AAPL", 50, false, market)) << "only 40 are not working to close";
    EXPECT_TRUE(plan_close("AAPL", 40, false, market));

    auto whole = plan_close("AAPL", std::nullopt, false, market);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->order.intent.quantity, 100);
    ASSERT_EQ(whole->cancels.size(), 1u) << "the working sell, not the buy";
    EXPECT_EQ(whole->cancels[0].order_id, "1");
    EXPECT_TRUE(whole->whole_position);

    // The close waits until the exit can no longer fill, and gives up at its deadline.
    CloseSequence sequence("AAPL", whole->cancels, 1'000, 10'000);
    // Each call to advance looks at the orders in the state passed in. Order 1 is still working
    // there, so the sequence waits at first and later gives up, and still_working tells how many
    // exits stood in the way.
    EXPECT_EQ(sequence.advance(state, 2'000), CloseSequence::Step::Waiting);
    EXPECT_EQ(sequence.advance(state, 11'000), CloseSequence::Step::GaveUp);
    EXPECT_EQ(sequence.still_working(), 1u);
    // Giving up is not final: as soon as the state shows the exit as cancelled, the sequence
    // reports Ready, even at a time past the one at which it gave up.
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
        std::filesystem::remove(path_);
        state_.positions = {pos("AAPL", 100)};
        state_.quotes["AAPL"] = PriceQuote{.symbol = "AAPL", .last = 100.0};
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // The plan's clock is fixed at the given time, which lets a test make a plan that is older or
    // newer than the lines in the trail. The market points to the trail rather than owning it, so
    // the desk that the trail belongs to must outlive the market.
    Market market(const AuditTrail& trail, std::int64_t now) {
        return Market{state_, Venue{"x", "A", true, dxtrade_capabilities()}, {}, std::nullopt, &trail,
                      [now] { return now; }};
    }
    // Parsing throws on a line that is not valid JSON, so a torn or mixed-up line fails the test
    // on its own, besides what the test checks.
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

// Both desks plan while the trail is still empty, so both plans succeed. One then sends. The other
// holds a plan that was good when made, so the repeat can be caught only by a second check inside
// send_order.
TEST_F(DeskSend, TheSameOrderSentMeanwhileByAnotherProgramIsRefused) {
    // Two programs, each with its own desk on the one trail.
    Desk waiting(std::make_shared<AuditTrail>(path_));
    Desk other(std::make_shared<AuditTrail>(path_));
    const auto now = system_now_ms();
    const auto sell = intent(Action::Sell, "AAPL", 10, 100.0);

    auto planned = plan_order(sell, market(waiting.audit(), now - 2'000));  // confirmed two seconds later
    ASSERT_TRUE(planned);
    // The other desk has sent nothing yet and planning writes no line, so the first plan does not
    // stand in the way of this one.
    auto theirs = plan_order(sell, market(other.audit(), now - 1'000));
    ASSERT_TRUE(theirs);
    auto sent = other.send_order(handle_, *theirs, std::chrono::seconds(5));
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->result.kind, SendResult::Kind::Sent);

    auto again = waiting.send_order(handle_, *planned, std::chrono::seconds(5));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, Code::Repeat);
    EXPECT_EQ(again.error().override_by, Refusal::Override::Force);
    // The two lines are the intent and outcome of the order that went. The check comes before the
    // intent is written, so a refused order does not look like one that was sent.
    EXPECT_EQ(lines().size(), 2u) << "the refused order left no line";

    // Planned after the other send (the second press the screen asks for), or forced: it goes.
    auto later = plan_order(sell, market(waiting.audit(), system_now_ms()));
    ASSERT_FALSE(later) << "the planning guard still sees the repeat";
    // Without the trail the planner cannot see the repeat and returns a plan. send_order then lets
    // it go, although the same order is already in the trail.
    Market no_memory = market(waiting.audit(), system_now_ms());
    no_memory.recent = nullptr;
    EXPECT_TRUE(waiting.send_order(handle_, *plan_order(sell, no_memory), std::chrono::seconds(5)));
    // This is the very plan refused above. Force alone makes the difference, and it is read from
    // the plan at sending, not just while planning.
    planned->intent.force = true;
    EXPECT_TRUE(waiting.send_order(handle_, *planned, std::chrono::seconds(5)));

    const auto trail = lines();
    // Three orders went, each with an intent and an outcome.
    ASSERT_EQ(trail.size(), 6u);
    EXPECT_EQ(trail[0]["event"], "intent");
    EXPECT_EQ(trail[1]["event"], "outcome");
    EXPECT_EQ(trail[1]["outcome"], "acknowledged");
    EXPECT_EQ(trail[1]["id"], trail[0]["id"]);
}

// Counts the orders that reached the broker.
class CountingHandle : public testing_fakes::FakeHandle {
public:
    // Counts first and then answers as the plain fake does, so the sending code runs its normal
    // course.
    Result<OrderAck> place_order(const OrderRequest& r) override {
        ++placed;
        return FakeHandle::place_order(r);
    }
    // Atomic because orders may be placed from several threads while the test's own thread reads
    // the count.
    std::atomic<int> placed{0};
};

// Two programs send the same order at once: one stamps its intent, the other
// plans while that line is not yet written, then the first writes it. The
// second must still see it: the check and the write are one step under the
// trail's lock, deciding on what the trail holds, not on when each line says
// it was stamped.
TEST_F(DeskSend, ASameOrderWrittenWhileAnotherWasPlannedIsSeenAtSending) {
    // The clock, the mutex and the two flags force one interleaving: the first desk has taken its
    // time stamp but not yet written its line when the second one plans.
    auto counting = std::make_shared<CountingHandle>();
    std::mutex m;
    std::condition_variable cv;
    bool stamping = false, other_planned = false;
    int calls = 0;
    // The first program's clock: its first call is its intent's stamp, during
    // which the second program plans (for at most half a second).
    auto first_clock = [&] {
        // The time is read before the wait. The line is therefore written up to half a second
        // after the moment it claims, which is the gap between stamp and write that this test is
        // about.
        const auto now = system_now_ms();
        std::unique_lock lock(m);
        // Later calls must not wait, or each further line of the first desk would be held up as
        // well.
        if (calls++ == 0) {
            stamping = true;
            cv.notify_all();
            // The wait has a limit because the second program may be unable to go on while the
            // first is inside its append. After half a second the first continues regardless and
            // neither blocks the other for good. The mutex is released while waiting.
            cv.wait_for(lock, std::chrono::milliseconds(500), [&] { return other_planned; });
        }
        return now;
    };
    Desk first(std::make_shared<AuditTrail>(path_, first_clock));
    Desk second(std::make_shared<AuditTrail>(path_));
    const auto buy = intent(Action::Buy, "AAPL", 10, 100.0);
    // Planned with the system clock, so the first call to first_clock is left for the send.
    auto mine = plan_order(buy, market(first.audit(), system_now_ms()));
    ASSERT_TRUE(mine);

    // Sending runs in its own thread because it stops inside the clock until this thread has
    // planned or the wait has run out.
    std::thread sending([&] { (void)first.send_order(counting, *mine, std::chrono::seconds(5)); });
    {
        std::unique_lock lock(m);
        // Waits for the flag and not just a notification, so it makes no difference whether the
        // first desk gets there before or after this line.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return stamping; }));
    }
    auto theirs = plan_order(buy, market(second.audit(), system_now_ms()));
    {
        // The flag is changed under the mutex that the waiting clock uses, so the change cannot
        // fall between its check and its sleep and be missed.
        std::lock_guard lock(m);
        other_planned = true;
        cv.notify_all();
    }
    // Either result is correct. If the second program planned before the line was written, the
    // check at sending must refuse it; if the line was already there, planning refuses it. In both
    // cases one order reaches the broker.
    if (theirs) {
        auto again = second.send_order(counting, *theirs, std::chrono::seconds(5));
        sending.join();
        ASSERT_FALSE(again) << "sent twice";
        EXPECT_EQ(again.error().code, Code::Repeat);
    } else {
        sending.join();
        EXPECT_EQ(theirs.error().code, Code::Repeat);
    }
    EXPECT_EQ(counting->placed.load(), 1);
}

// Many programs sending the same order at the same moment, each with its own
// desk on the one trail: exactly one reaches the broker, every round.
TEST_F(DeskSend, OfManyIdenticalOrdersSentAtOnceExactlyOneGoes) {
    constexpr int kRounds = 20, kPrograms = 8;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        auto counting = std::make_shared<CountingHandle>();
        // Rounds follow each other well inside the ten-second window on the same trail. With the
        // same quantity, the first round's intent would refuse every order of the later ones and
        // their count would be zero.
        const auto buy = intent(Action::Buy, "AAPL", round + 1, 100.0);  // a new order each round
        std::atomic<int> ready{0};
        std::vector<std::thread> programs;
        for (int i = 0; i < kPrograms; ++i) {
            programs.emplace_back([&] {
                // Every thread opens its own trail object on the shared path, so the lock has to
                // hold between separate openings of the file and not just within one object.
                Desk desk(std::make_shared<AuditTrail>(path_));
                // The threads spin until all eight are here, so that they plan and send as nearly
                // together as possible.
                ++ready;
                while (ready.load() < kPrograms) std::this_thread::yield();
                // A thread that plans after another's intent is written is refused here and sends
                // nothing. That is as good as a refusal at sending; what counts is the total.
                if (auto plan = plan_order(buy, market(desk.audit(), system_now_ms())))
                    (void)desk.send_order(counting, *plan, std::chrono::seconds(5));
            });
        }
        // The threads refer to this round's local variables, so they must all have ended before
        // the round does, and before the count is read.
        for (auto& t : programs) t.join();
        EXPECT_EQ(counting->placed.load(), 1);
    }
}

// A program whose clock was read before another's identical intent was
// written plans after it: that intent is past neither its window nor its
// trail mark's blind spot, so the order is a repeat, not a second send.
TEST_F(DeskSend, AnIntentStampedAheadOfThePlansClockIsARepeat) {
    auto counting = std::make_shared<CountingHandle>();
    const auto buy = intent(Action::Buy, "AAPL", 7, 100.0);
    Desk first(std::make_shared<AuditTrail>(path_));
    auto sent_first = plan_order(buy, market(first.audit(), system_now_ms()));
    ASSERT_TRUE(sent_first);
    ASSERT_TRUE(first.send_order(counting, *sent_first, std::chrono::seconds(5)));
    Desk second(std::make_shared<AuditTrail>(path_));
    // The plan's clock is a second behind, so the recorded intent seems to lie about 1,000 ms in
    // the future. A negative age must count as inside the window; otherwise the order would pass
    // both here and at sending.
    auto again = plan_order(buy, market(second.audit(), system_now_ms() - 1000));
    // If the plan does get through, it is sent as well, so the count below tells whether the check
    // at sending would have stopped it.
    if (again) (void)second.send_order(counting, *again, std::chrono::seconds(5));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, Code::Repeat);
    EXPECT_EQ(counting->placed.load(), 1);
}

TEST_F(DeskSend, LaterRecordingDroppedActionsAndAnUnwritableTrail) {
    Desk desk(std::make_shared<AuditTrail>(path_));
    auto plan = plan_order(intent(Action::Sell, "AAPL", 10), market(desk.audit(), system_now_ms()));
    ASSERT_TRUE(plan);
    // With Record::Later the desk writes the intent and sends, but leaves the outcome line to the
    // caller, who must call record with the returned result. Until then the intent stands alone in
    // the trail.
    auto sent = desk.send_order(handle_, *plan, std::chrono::seconds(5), Desk::Record::Later);
    ASSERT_TRUE(sent);
    EXPECT_EQ(lines().size(), 1u) << "the outcome waits for the caller";
    ASSERT_TRUE(desk.record(*sent, "acknowledged", nlohmann::ordered_json::object()));
    // An action that is given up before sending still leaves a full pair of lines, an intent and a
    // failed outcome with the reason. That makes four lines with the two from before.
    ASSERT_TRUE(desk.dropped(plan->venue, "hotkey market_sell", audit_fields(*plan), "the connection it was made on ended"));
    const auto trail = lines();
    ASSERT_EQ(trail.size(), 4u);
    EXPECT_EQ(trail[1]["outcome"], "acknowledged");
    EXPECT_EQ(trail[3]["outcome"], "failed");
    EXPECT_EQ(trail[3]["error"], "the connection it was made on ended");

    // A trail that cannot be written: nothing is sent.
    Desk broken(std::make_shared<AuditTrail>((dir_ / "missing-dir-is-a-file").string() + "/audit.jsonl"));
    // The desk exists before this file does. What matters is that the path is blocked when the
    // intent has to be written: with no intent there is no send.
    std::ofstream(dir_ / "missing-dir-is-a-file") << "x";
    auto refused = broken.send_order(handle_, *plan, std::chrono::seconds(5));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, Code::AuditTrail);
}

// A broker that answers after the desk stopped waiting: the trail gets the
// answer as a later outcome line of the intent (the screen's case: it lives
// on), unless the answer is itself unknown.
TEST_F(DeskSend, AnAnswerAfterTheWaitIsALaterOutcomeLine) {
    // Answers after 200 ms while the desk waits 20 ms, so each case ends as unknown first. The
    // prepared answer is returned only after the desk has stopped waiting.
    struct Slow final : testing_fakes::FakeHandle {
        explicit Slow(Result<OrderAck> a) : answer(std::move(a)) {}
        Result<OrderAck> place_order(const OrderRequest&) override {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            return answer;
        }
        Result<OrderAck> answer;
    };
    // An acknowledgement and a rejection both settle what happened and so earn a late line, with
    // the order id or the reason. A timeout says no more than the unknown already recorded, so it
    // adds nothing.
    struct Case {
        Result<OrderAck> answer;
        std::optional<std::string> result;  // the late line's, none: no late line
        const char* detail_key;
    };
    const Case cases[] = {
        {OrderAck{OrderAck::OrderId{7}}, "acknowledged", "order_id"},
        {fail(Error::http("Insufficient buying power").with_cause(Error::Cause::Rejected)), "rejected", "reason"},
        {fail(Error::http("timed out").with_cause(Error::Cause::Timeout)), std::nullopt, nullptr},
    };
    std::int64_t quantity = 1;
    for (const auto& c : cases) {
        std::filesystem::remove(path_);
        Desk desk(std::make_shared<AuditTrail>(path_));
        // A new quantity for each case, and force on top, keep the repeat guard out of a test that
        // is about late answers.
        auto i = intent(Action::Sell, "AAPL", quantity++, 100.0);
        i.force = true;
        auto plan = plan_order(i, market(desk.audit(), system_now_ms()));
        ASSERT_TRUE(plan);
        auto sent = desk.send_order(std::make_shared<Slow>(c.answer), *plan, std::chrono::milliseconds(20));
        ASSERT_TRUE(sent);
        EXPECT_EQ(sent->result.kind, SendResult::Kind::Unknown);
        // The answer comes after 200 ms, so by now the late line has been written or is not going
        // to be.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const auto trail = lines();
        // Intent and unknown outcome make two lines, the late answer a third. The earlier unknown
        // line is not rewritten, as the trail is only added to.
        ASSERT_EQ(trail.size(), c.result ? 3u : 2u) << path_;
        EXPECT_EQ(trail[1]["outcome"], "unknown");
        if (!c.result) continue;
        EXPECT_EQ(trail[2]["id"], trail[0]["id"]);
        // The late line is marked "late" in its outcome and holds the real result in a field of
        // its own, so a reader can tell it from the outcome recorded when the desk stopped
        // waiting.
        EXPECT_EQ(trail[2]["outcome"], "late");
        EXPECT_EQ(trail[2]["result"], *c.result);
        EXPECT_TRUE(trail[2].contains(c.detail_key)) << trail[2].dump();
        EXPECT_EQ(trail[2]["account"], "A");
    }
}

}  // namespace
}  // namespace quorvane::trading
