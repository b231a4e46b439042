// The fills command over a scripted broker: the table, CSV and JSON of a day
// with a position carried in, a short and its cover; a broker without
// commissions; and the failures.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>

#include "cli_fakes.h"
#include "fills.h"

namespace quorvane::cli {
namespace {

// 2024-05-01 09:31:02 ET and later that day.
constexpr std::int64_t kMorning = 1714570262000;

// Scripted broker for one fills request: tests change its public fields before the run and read
// the inherited call log after it.
class FillsHandle final : public testing_fakes::FakeHandle {
public:
    // The call is logged before the error is looked at, so a failed request still leaves its
    // trace. The range is recorded but not applied: the scripted fills come back whole, and an
    // error, when set, wins over them.
    Result<std::vector<Fill>> fetch_fills(std::int64_t from, std::int64_t to) override {
        calls.push_back(fmt::format("fills {} {}", from, to));
        requested = true;
        if (fills_error) return fail(*fills_error);
        return fills;
    }
    Capabilities capabilities() const override { return caps; }

    std::vector<Fill> fills;
    std::optional<Error> fills_error;
    Capabilities caps;
};

// An empty commission stands for a broker that gave none, which is different from a commission of
// 0. All fills share one account.
Fill fill(std::string id, std::string symbol, OrderSide side, double quantity, double price, std::int64_t at,
          std::optional<double> commission, std::string order_id) {
    return Fill{.id = std::move(id), .account = "DU1", .symbol = std::move(symbol), .side = side,
                .quantity = quantity, .price = price, .time_ms = at, .order_id = std::move(order_id),
                .commission = commission};
}

// One scripted trading day with its session and captured output. Console text and logged calls
// pile up over runs, so a second run in a test takes a fresh Day.
struct Day {
    // Kept under its concrete type so that a test can still change fills, error and capabilities
    // after construction; session and streamer share this same object.
    std::shared_ptr<FillsHandle> handle = std::make_shared<FillsHandle>();
    BrokerSession session;
    CapturingConsole console;

    // 100 NVDA carried in at 110, 60 sold at 120; MSFT shorted at 400 and covered at 399.01.
    Day() {
        handle->caps.commissions = true;
        handle->caps.display_name = "IBKR";
        handle->fills = {
            fill("E1", "NVDA", OrderSide::Sell, 60, 120.0, kMorning, 1.0, "11"),
            fill("E2", "MSFT", OrderSide::Sell, 50, 400.0, kMorning + 60'000, 1.0, "12"),
            fill("E3", "MSFT", OrderSide::Buy, 50, 399.01, kMorning + 120'000, 1.0, "13"),
        };
        // Positions are those held after the fills, so the start is worked backwards: 40 left + 60
        // sold - 0 bought = 100. MSFT ends flat and therefore has no position here.
        Position nvda;
        nvda.symbol = "NVDA";
        nvda.quantity = 40;
        nvda.cost_basis = 110.0;
        session.state.positions = {nvda};
        session.handle = handle;
        // Both event lists are empty: the figures rest on the positions put into the session state
        // above.
        session.streamer = std::make_unique<testing_fakes::FakeStreamer>(handle, std::vector<BrokerEvent>{},
                                                                         std::vector<BrokerEvent>{}, false);
    }
    int run(FillsArgs args, OutputMode mode = {}) { return run_fills(session, args, Output(console, mode)); }
};

const FillsArgs kFirstOfMay{.from = "2024-05-01", .to = "2024-05-01"};

TEST(Fills, TableOfTheDayWithItsFigures) {
    Day d;
    ASSERT_EQ(d.run(kFirstOfMay), 0);
    // Realized P&L is before commissions: NVDA gives (120 - 110) * 60 = 600.00, not 599.00. The
    // MSFT sale opens a short and realizes 0.00; its cover gives (400 - 399.01) * 50 = 49.50.
    // Fills stand in time order, symbols in alphabetical order, and the total sold is 60 + 50 =
    // 110.
    EXPECT_EQ(d.console.stdout_text,
              "Time (ET)            Symbol   Side        Qty        Price  Order        Commission     Realized\n"
              "------------------------------------------------------------------------------------------------\n"
              "2024-05-01 09:31:02  NVDA     SELL         60     120.0000  11                 1.00       600.00\n"
              "2024-05-01 09:32:02  MSFT     SELL         50     400.0000  12                 1.00         0.00\n"
              "2024-05-01 09:33:02  MSFT     BUY          50     399.0100  13                 1.00        49.50\n"
              "\n"
              "Symbol        Start     Bought       Sold        End   Realized P&L   Commission\n"
              "--------------------------------------------------------------------------------\n"
              "MSFT              0         50         50          0          49.50         2.00\n"
              "NVDA            100          0         60         40         600.00         1.00\n"
              "Total                       50        110                    649.50         3.00\n"
              "\n"
              "Realized P&L: FIFO over these fills, the position held at the start closed first.\n"
              "  NVDA: 100 held at the start at 110.0000 (the broker's cost basis).\n");
    // The range and the count go to stderr, so that stdout holds the table alone.
    EXPECT_EQ(d.console.stderr_text,
              "Fills from 2024-05-01 00:00:00 to 2024-05-01 23:59:59 (ET)\n3 fills found.\n");
    // Asked from the range's start until now at least, to know what was held at the start.
    ASSERT_EQ(d.handle->calls.size(), 1u);
    // 1714536000000 is 2024-05-01 04:00 UTC, midnight in New York under daylight time. Only the
    // start is compared, because the end of the request follows the clock.
    EXPECT_TRUE(d.handle->calls[0].starts_with("fills 1714536000000 ")) << d.handle->calls[0];
}

TEST(Fills, CsvQuotesWhatNeedsQuotingAndJsonCarriesEveryFigure) {
    Day d;
    d.handle->fills[1].order_id = "12,\"b\"";  // a broker's text with a comma and quotes
    ASSERT_EQ(d.run({.from = "2024-05-01", .to = "2024-05-01", .output = "csv"}), 0);
    // CSV times are UTC, so 09:31:02 ET becomes 13:31:02Z, and numbers lose the table's padding
    // zeros. The order id is wrapped in quotes and each quote inside it is doubled, which keeps
    // the comma from splitting the field.
    EXPECT_EQ(d.console.stdout_text,
              "time,symbol,side,quantity,price,order_id,commission,realized_pl,fill_id\n"
              "2024-05-01T13:31:02.000Z,NVDA,SELL,60,120,11,1,600,E1\n"
              "2024-05-01T13:32:02.000Z,MSFT,SELL,50,400,\"12,\"\"b\"\"\",1,0,E2\n"
              "2024-05-01T13:33:02.000Z,MSFT,BUY,50,399.01,13,1,49.5,E3\n");

    Day j;
    ASSERT_EQ(j.run(kFirstOfMay, {.json = true}), 0);
    const auto doc = nlohmann::json::parse(j.console.stdout_text);
    EXPECT_EQ(doc["command"], "fills");
    EXPECT_EQ(doc["from"], "2024-05-01T04:00:00.000Z");
    EXPECT_EQ(doc["commissions"], true);
    EXPECT_EQ(doc["perOrder"], false);
    ASSERT_EQ(doc["fills"].size(), 3u);
    // Parsed values are compared, so the order of keys and the spelling of numbers (50 or 50.0) do
    // not matter. The broker's own realized figure is null because the scripted fill carries none.
    EXPECT_EQ(doc["fills"][2], nlohmann::json::parse(
        R"({"id":"E3","time":"2024-05-01T13:33:02.000Z","symbol":"MSFT","side":"BUY","quantity":50.0,"price":399.01,)"
        R"("orderId":"13","commission":1.0,"realizedPl":49.5,"brokerRealizedPl":null,"wholeOrder":false})"));
    // Index 1 is NVDA, since MSFT sorts first. All 60 sold came out of the 100 held at the start,
    // hence closedFromStart 60 at a cost of 110.
    EXPECT_EQ(doc["symbols"][1], nlohmann::json::parse(
        R"({"symbol":"NVDA","startQuantity":100.0,"startCost":110.0,"bought":0.0,"sold":60.0,"endQuantity":40.0,)"
        R"("closedFromStart":60.0,"realizedPl":600.0,"commissions":1.0,"fills":1})"));
    EXPECT_EQ(doc["total"]["realizedPl"], 649.5);
    EXPECT_TRUE(doc["brokerDayRealizedPl"].is_null());  // a range given: not the broker's day figure
}

TEST(Fills, ABrokerWithoutCommissionsSaysSoOnceAndACarriedCostItDoesNotKnow) {
    Day d;
    // Replaces the whole capability set made by Day, the display name included, which is why the
    // notice below names DXtrade.
    d.handle->caps = dxtrade_capabilities();
    for (auto& f : d.handle->fills) f.commission.reset();
    d.session.state.positions.clear();  // the NVDA carried in is sold out: its cost is no longer shown
    // With no position left, selling 100 keeps the start at 0 + 100 = 100, now without a cost to
    // go with it.
    d.handle->fills[0].quantity = 100;
    ASSERT_EQ(d.run(kFirstOfMay), 0);
    const std::string out = d.console.stdout_text;
    // An unknown cost shows as "--", not as a zero profit, while the commission column stays
    // blank.
    EXPECT_NE(out.find("NVDA            100          0        100          0             --             \n"),
              std::string::npos) << out;
    // One symbol without a known result makes the total unknown too, although MSFT alone would
    // still give 49.50. Sold is 100 + 50 = 150.
    EXPECT_NE(out.find("Total                       50        150                        --             \n"),
              std::string::npos) << out;
    EXPECT_NE(out.find("  NVDA: 100 held at the start at a cost not known here"), std::string::npos) << out;
    const std::string notice = "DXtrade reports no commissions: the commission column is empty.\n";
    const std::string err = d.console.stderr_text;
    EXPECT_NE(err.find(notice), std::string::npos) << err;
    // First and last match at the same place means the notice was printed exactly once.
    EXPECT_EQ(err.find(notice), err.rfind(notice));
}

// A fill of a broken broker (no price) is listed, left out of the figures,
// and the command says so once, in every form.
TEST(Fills, AFillLeftOutOfTheFiguresIsSaidOnce) {
    Day d;
    // This is the MSFT cover, so the short sale before it stays open in the figures.
    d.handle->fills[2].price = std::numeric_limits<double>::quiet_NaN();
    ASSERT_EQ(d.run(kFirstOfMay), 0);
    const std::string notice = "1 fill is left out of the realized P&L and the totals: the broker gave a price, "
                               "quantity or commission that is not a usable number.\n";
    EXPECT_NE(d.console.stderr_text.find(notice), std::string::npos) << d.console.stderr_text;
    EXPECT_EQ(d.console.stderr_text.find(notice), d.console.stderr_text.rfind(notice));
    // The fill is left out whole: bought drops from 50 to 0, and its valid commission goes too,
    // giving 2.00 instead of 3.00. Only the NVDA sale still realizes anything.
    EXPECT_NE(d.console.stdout_text.find("Total                        0        110                    600.00         "
                                         "2.00\n"),
              std::string::npos)
        << d.console.stdout_text;

    Day j;
    j.handle->fills[2].price = std::numeric_limits<double>::quiet_NaN();
    ASSERT_EQ(j.run(kFirstOfMay, {.json = true}), 0);
    const auto doc = nlohmann::json::parse(j.console.stdout_text);
    EXPECT_EQ(doc["total"]["leftOut"], 1);
    EXPECT_EQ(doc["total"]["realizedPl"], 600.0);
    EXPECT_TRUE(doc["fills"][2]["realizedPl"].is_null());
    // The notice goes to stderr in JSON mode as well, so stdout still parses as a single document.
    EXPECT_NE(j.console.stderr_text.find(notice), std::string::npos);
}

// A fill whose time the broker gave in a form not readable here is listed
// with its time unknown, left out of the figures, and said once.
TEST(Fills, AFillOfUnknownTimeIsListedAndLeftOut) {
    Day d;
    d.handle->fills[0].time_unknown = true;
    // A time inside the range keeps the fill listed; the flag, not this value, makes the time show
    // as "--".
    d.handle->fills[0].time_ms = 1714536000000;  // the range's start
    ASSERT_EQ(d.run(kFirstOfMay), 0);
    EXPECT_NE(d.console.stdout_text.find("--                   NVDA     SELL         60     120.0000  11"),
              std::string::npos)
        << d.console.stdout_text;
    const std::string notice = "1 fill is left out of the realized P&L and the totals: the broker's time of it "
                               "cannot be read here (its time shows as --).\n";
    EXPECT_NE(d.console.stderr_text.find(notice), std::string::npos) << d.console.stderr_text;
    // The two reasons for leaving a fill out have separate notices, and only the one that applies
    // may appear.
    EXPECT_EQ(d.console.stderr_text.find("not a usable number"), std::string::npos);

    Day c;
    c.handle->fills[0].time_unknown = true;
    ASSERT_EQ(c.run({.from = "2024-05-01", .to = "2024-05-01", .output = "csv"}), 0);
    // Here time_ms is still the ordinary morning value, so the flag alone empties the time field.
    // The realized field between the commission and E1 is empty as well.
    EXPECT_NE(c.console.stdout_text.find("\n,NVDA,SELL,60,120,11,1,,E1\n"), std::string::npos)
        << c.console.stdout_text;
}

// Without --from the range starts at the US Eastern day of now, whatever
// the machine's zone: the day the screen and the agent count. (order-history
// keeps its own rule: the local date at 00:00 ET.)
TEST(Fills, TodayIsTheEasternDay) {
    constexpr std::int64_t kDec17 = 1797483600000, kDec18 = 1797570000000;  // 00:00 ET
    const struct {
        const char* zone;
        // The current time is handed to check_fills_args, so the cases do not depend on the day
        // the test runs.
        std::int64_t now, start;
    } cases[] = {
        {"America/Los_Angeles", kDec18 + 30 * 60'000, kDec18},  // 21:30 Dec 17 there, 00:30 Dec 18 ET
        {"Asia/Tokyo", kDec18 - 60 * 60'000, kDec17},           // 14:00 Dec 18 there, 23:00 Dec 17 ET
        {"America/New_York", kDec18 + 12 * 3'600'000, kDec18},
    };
    const char* old = std::getenv("TZ");
    // Copied into a string because the pointer from getenv may no longer be valid once setenv
    // changes the variable.
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    for (const auto& c : cases) {
        setenv("TZ", c.zone, 1);
        // Makes the C library take up the new TZ value before any local time is worked out.
        tzset();
        const auto range = check_fills_args({}, c.now);
        ASSERT_TRUE(range) << range.error();
        EXPECT_EQ(range->from, c.start) << c.zone;
        // Without --to the end stays unset instead of being filled in with the current time.
        EXPECT_FALSE(range->to);
    }
    // A variable that was not set is removed again, since an empty TZ is not the same as none.
    if (saved) setenv("TZ", saved->c_str(), 1);
    else unsetenv("TZ");
    tzset();
    // Only the end is given, so the start falls back to the Eastern day of now, December 18. The
    // end is the last millisecond of December 16 ET, which is 04:59:59.999 UTC on the 17th, and
    // the reversed range is refused.
    EXPECT_EQ(check_fills_args({.to = "2026-12-16"}, kDec18 + 60'000).error(),
              "Invalid date range: it ends at 2026-12-17 04:59:59.999 UTC, before it starts at 2026-12-18 05:00:00 "
              "UTC\n");
}

TEST(Fills, FailuresAndAnEmptyDay) {
    Day failed;
    failed.handle->fills_error = Error::http("no order history arrived within 15 s").with_cause(Error::Cause::Timeout);
    EXPECT_EQ(failed.run(kFirstOfMay), 1);
    EXPECT_EQ(failed.console.stdout_text, "");
    // Only the end of stderr is compared, which leaves room for lines printed before the failure.
    EXPECT_TRUE(failed.console.stderr_text.ends_with(
        "Fills request failed: HTTP error: no order history arrived within 15 s\n")) << failed.console.stderr_text;

    Day bad;
    // A bad argument gives status 2, apart from the 1 of a failed request, and is caught before
    // the broker is asked. JSON is chosen through the output mode, not as an output format.
    EXPECT_EQ(bad.run({.output = "json"}), 2);
    EXPECT_EQ(bad.console.stderr_text, "Unknown output format 'json' (expected: table, csv)\n");
    EXPECT_TRUE(bad.handle->calls.empty());

    Day empty;
    empty.handle->fills.clear();
    // A day without fills is a success: status 0, and not even a table header on stdout.
    EXPECT_EQ(empty.run(kFirstOfMay), 0);
    EXPECT_EQ(empty.console.stdout_text, "");
    EXPECT_TRUE(empty.console.stderr_text.ends_with("No fills for the specified date range.\n"));
}

}  // namespace
}  // namespace quorvane::cli
