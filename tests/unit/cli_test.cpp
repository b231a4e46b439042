/*
 * Pins the exact text, JSON and exit codes of the command handlers and the renderers beneath them.
 * Renderer tests fill an AppState or a list of orders and compare the whole output, so a changed
 * column width or blank counts as a failure. Handler tests go through Harness: load broker events,
 * run one command, then look at the return value, the calls the fake handle recorded and the
 * captured stdout and stderr. Results go to stdout, progress and errors to stderr; the codes seen
 * are 0 for success, 1 for a broker failure and 2 for bad arguments. Tests build their own state,
 * and the one that changes the process time zone puts it back.
 */
#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <ranges>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli_fakes.h"
#include "history.h"
#include "json_reports.h"
#include "lookup.h"
#include "reports.h"

namespace quorvane::cli {
namespace {

using testing_fakes::FakeHandle;
using testing_fakes::FakeStreamer;

// Leaves paper and account_code as optionals, because the renderers must cope with accounts where
// they are unset: an absent code prints as "?" and an absent paper flag as Live.
Account acct(std::string id, std::optional<bool> paper, std::optional<std::string> code = std::nullopt) {
    Account a;
    a.id = std::move(id);
    a.paper = paper;
    a.account_code = std::move(code);
    return a;
}

// With no account and no metrics only the two counts remain. Once metrics exist, just the values
// that are set get a line, so equity appears alone, rounded from 12345.678 to 12345.68.
TEST(Reports, StatusVariants) {
    AppState s;
    EXPECT_EQ(render_status(s), "=== Account Status ===\n\nPositions: 0\nOrders:    0\n");
    s.current_account = acct("A1", std::nullopt);
    s.current_account->currency = "USD";
    AccountMetrics m;
    m.equity = 12345.678;
    s.metrics = m;
    s.orders.resize(2);
    EXPECT_EQ(render_status(s),
              "=== Account Status ===\n"
              "Account:  A1 (?)\n"
              "Type:     Live\n"
              "Currency: USD\n"
              "\n--- Metrics ---\n"
              "Equity:              12345.68\n"
              "\nPositions: 0\nOrders:    2\n");
}

// Covers the three sources of the symbol column: the symbol itself, the code in the position key,
// and "?" when neither is set. A long symbol is not cut but pushes its row to the right: 15
// characters in a column of 10 move the quantity's end from column 19 to column 24.
TEST(Reports, PositionsTable) {
    AppState s;
    EXPECT_EQ(render_positions(s), "No open positions.\n");
    Position named;
    named.symbol = "AVERYLONGSYMBOL";
    named.quantity = -100;
    named.cost = 1250;
    named.cost_basis = 12.5;
    Position by_code;
    by_code.position_key = PositionKey{std::nullopt, "MSFT"};
    s.positions = {named, by_code, Position{}};
    EXPECT_EQ(render_positions(s),
              "Symbol          Qty         Cost   Cost Basis\n" + std::string(46, '-') +
                  "\n"
                  "AVERYLONGSYMBOL   -100.0      1250.00        12.50\n"
                  "MSFT            0.0         0.00         0.00\n"
                  "?               0.0         0.00         0.00\n");
}

TEST(Reports, PositionsLongMarksEachPositionAtItsLastPrice) {
    AppState s;
    Position shortpos;
    shortpos.symbol = "TSLA";
    // A short has a negative quantity but a positive cost. Its market value is -20 * 240.5 =
    // -4810, and its open P&L is -20 * (240.5 - 250) = 190, a gain because the price fell.
    shortpos.quantity = -20;
    shortpos.cost = 5000;
    shortpos.cost_basis = 250;
    Position longpos;
    longpos.position_key = PositionKey{std::nullopt, "AAPL"};
    longpos.quantity = 100;
    longpos.cost = 9000;
    longpos.cost_basis = 90;
    s.positions = {shortpos, longpos};
    s.quotes["TSLA"] = PriceQuote{.symbol = "TSLA", .bid = 239, .ask = 241, .last = 240.5};
    // The last price lies above the ask here, so marking at the bid, ask or midpoint would give
    // another result than 100 * 100.25 = 10025. The open P&L is then 10025 - 9000 = 1025.
    s.quotes["AAPL"] = PriceQuote{.symbol = "AAPL", .bid = 100, .ask = 100.01, .last = 100.25};
    const std::string head = "Symbol          Qty         Cost   Cost Basis       Last   Market Value     Open P&L\n" +
                             std::string(84, '-') + "\n";
    // The totals add signed values: -4810 + 10025 = 5215 for market value and 190 + 1025 = 1215
    // for P&L, so a short reduces the total market value.
    EXPECT_EQ(render_positions_long(s), head +
                                            "TSLA          -20.0      5000.00       250.00     240.50       -4810.00       190.00\n"
                                            "AAPL          100.0      9000.00        90.00     100.25       10025.00      1025.00\n" +
                                            std::string(84, '-') +
                                            "\n"
                                            "Total                                                           5215.00      1215.00\n");
    // The JSON document has to agree with the table on the same state, as numbers instead of
    // padded text.
    auto doc = json::positions_long_document(s);
    EXPECT_EQ(doc["positions"][0]["last"], 240.5);
    EXPECT_EQ(doc["positions"][0]["marketValue"], -4810.0);
    EXPECT_EQ(doc["positions"][1]["openPl"], 1025.0);
    EXPECT_EQ(doc["totalMarketValue"], 5215.0);
    EXPECT_EQ(doc["totalOpenPl"], 1215.0);

    // A symbol without a last price: its values and the totals are unknown, never a partial sum.
    s.quotes.erase("AAPL");
    const std::string table = render_positions_long(s);
    EXPECT_NE(table.find("AAPL          100.0      9000.00        90.00         --             --           --\n"),
              std::string::npos)
        << table;
    EXPECT_TRUE(table.ends_with("Total                                                                --           --\n"))
        << table;
    // The document is built again because the earlier one was made before the quote was erased.
    // What the table shows as "--" is null here, not zero, so a reader can tell unknown from
    // worthless.
    doc = json::positions_long_document(s);
    EXPECT_EQ(doc["positions"][1]["last"], nullptr);
    EXPECT_EQ(doc["totalMarketValue"], nullptr);
    EXPECT_EQ(doc["totalOpenPl"], nullptr);
}

// When an order has a leg, quantity and price come from that leg; otherwise they come from the
// order's own quantity and limit price. An order with nothing set still gets a row, with "?" for
// text and zeros for numbers.
TEST(Reports, OrdersUseLegValuesOrFallBackToOrderValues) {
    AppState s;
    EXPECT_EQ(render_orders(s), "No pending orders.\n");
    Order with_leg;
    with_leg.instrument = "AAPL";
    with_leg.side = "BUY";
    with_leg.order_type = "LIMIT";
    with_leg.status = "WORKING";
    // Deliberately differs from the leg's 100, so that the expected row shows which of the two
    // quantities was used.
    with_leg.quantity = 999;
    with_leg.legs = std::vector<OrderLeg>{OrderLeg{.price = 187.25, .quantity = 100}};
    Order no_legs;
    no_legs.quantity = 100;
    no_legs.limit_price = 10.5;
    Order nothing;
    s.orders = {with_leg, no_legs, nothing};
    EXPECT_EQ(render_orders(s),
              "Symbol       Side     Type      Qty      Price     Status\n" + std::string(57, '-') +
                  "\n"
                  "AAPL          BUY    LIMIT    100.0     187.25    WORKING\n"
                  "?               ?        ?    100.0      10.50          ?\n"
                  "?               ?        ?      0.0       0.00          ?\n");
}

TEST(Reports, StopOrdersShowTheirStop) {
    AppState s;
    Order limit;
    limit.instrument = "AAPL";
    limit.side = "BUY";
    limit.order_type = "LIMIT";
    limit.quantity = 10;
    limit.limit_price = 95.5;
    limit.status = "WORKING";
    limit.order_id = "7";
    // Copied from the limit order so that only the type, prices and id differ between the two
    // rows.
    Order stop = limit;
    stop.order_type = "STOP_MARKET";
    stop.limit_price = 0.0;  // IBKR's placeholder for a stop order
    stop.stop_price = 110.0;
    stop.order_id = "8";
    s.orders = {limit, stop};
    // The fixed table shows the stop as the price; a long type runs over its column there.
    EXPECT_EQ(render_orders(s),
              "Symbol       Side     Type      Qty      Price     Status\n" + std::string(57, '-') +
                  "\n"
                  "AAPL          BUY    LIMIT     10.0      95.50    WORKING\n"
                  "AAPL          BUY STOP_MARKET     10.0     110.00    WORKING\n");
    // The long table has a Stop column of its own, yet Price still shows the stop for a stop
    // order, so 110.00 appears twice. The limit order has no stop and gets "--", which matches the
    // null in the JSON document below.
    EXPECT_EQ(render_orders_long(s, false),
              "Symbol       Side        Type      Qty      Price       Stop     Status     Order ID\n" +
                  std::string(84, '-') +
                  "\n"
                  "AAPL          BUY       LIMIT     10.0      95.50         --    WORKING            7\n"
                  "AAPL          BUY STOP_MARKET     10.0     110.00     110.00    WORKING            8\n");
    const auto doc = json::orders_document(s);
    EXPECT_EQ(doc["orders"][0]["stopPrice"], nullptr);
    EXPECT_EQ(doc["orders"][1]["stopPrice"], 110.0);
}

// The asterisk marks the current account. The second account has no asset types, and its line ends
// in a blank after "Live" because the separator is printed all the same.
TEST(Reports, Accounts) {
    AppState s;
    auto a = acct("A1", true, "C1");
    a.trade_asset_types = std::vector<std::string>{"STOCK", "ETF"};
    s.accounts = {a, acct("B2", std::nullopt)};
    s.current_account = a;
    EXPECT_EQ(render_accounts(s), "=== Accounts ===\n  A1 (C1) - Paper STOCK, ETF *\n  B2 (?) - Live \n");
}

// Each kind of malformed text has its own message, and the handlers put that message into what the
// user sees. A date that is well formed but not in the calendar, such as February 30, is out of
// range and is not rolled over into March.
TEST(History, DateParsing) {
    EXPECT_EQ(parse_date("2024-03-10").value().day, 10u);
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"2024-13-01", "input is out of range"},
        {"2024-02-30", "input is out of range"},
        {"2024-03", "premature end of input"},
        {"2024/03/01", "input contains invalid characters"},
        {"2024-03-01x", "trailing input"},
        {"", "premature end of input"},
    };
    // Streaming the input text names the failing row, since all rows share this one line.
    for (const auto& c : cases) EXPECT_EQ(parse_date(c.text).error(), c.error) << c.text;
}

TEST(History, EasternRangeAcrossDaylightSaving) {
    // 2024-03-10 is the spring-forward day: its end is in EDT (UTC-4).
    const auto end = eastern_to_epoch_ms({2024, 3, 10}, 23, 59, 59, 999);
    EXPECT_EQ(render_utc_instant(*end), "2024-03-11 03:59:59.999 UTC");
    // Midnight is still in standard time (UTC-5), so the day starts at 05:00 UTC but ends at
    // 03:59:59.999 UTC the next morning. It lasts 23 hours; adding a fixed 24 hours to the start
    // would run one hour into March 11.
    const auto start = eastern_to_epoch_ms({2024, 3, 10}, 0, 0, 0, 0);
    EXPECT_EQ(render_utc_instant(*start), "2024-03-10 05:00:00 UTC");
    // 02:30 does not exist that day; 01:30 on 2024-11-03 is ambiguous: the earlier (EDT) instant.
    EXPECT_FALSE(eastern_to_epoch_ms({2024, 3, 10}, 2, 30, 0, 0));
    // 01:30 at UTC-4 is 05:30 UTC; the later reading at UTC-5 would have been 06:30 UTC.
    EXPECT_EQ(render_utc_instant(*eastern_to_epoch_ms({2024, 11, 3}, 1, 30, 0, 0)), "2024-11-03 05:30:00 UTC");
}

// The orders are out of order on purpose: the latest comes first. The other two have only an issue
// time and share it, so they test both the fallback key and the handling of ties. The comma in
// their symbol forces quoting in the CSV.
std::vector<Order> history_fixture() {
    Order a;
    a.transaction_time = "2024-05-01T14:03:07.123Z";
    a.instrument = "AAPL";
    a.side = "BUY";
    a.order_type = "LIMIT";
    a.status = "FILLED";
    a.quantity = 100;
    a.limit_price = 187.25;
    a.average_price = 187.2;
    a.filled_quantity = 100;
    a.tif = "DAY";
    a.order_chain_id = "900";
    Order b;
    b.issue_time = "2024-05-01T09:00:00Z";
    b.instrument = "BRK,B";
    b.order_chain_id = "1";
    // Same in everything but the chain id, which is then the only way to see whether the tied
    // orders swapped places.
    Order c = b;
    c.order_chain_id = "2";
    return {a, b, c};
}

TEST(History, StableSortAndRenderings) {
    auto orders = history_fixture();
    sort_history(orders);
    EXPECT_EQ(orders[0].order_chain_id, "1");  // ties keep arrival order
    EXPECT_EQ(orders[1].order_chain_id, "2");
    EXPECT_EQ(orders[2].order_chain_id, "900");
    // CSV keeps the full time text and prints prices with four decimals. Unset fields are empty,
    // quantity included, so a row without data is eight commas in a row longer than its filled
    // columns need.
    EXPECT_EQ(render_history_csv(orders),
              "time,symbol,side,type,status,qty,limit_price,fill_price,filled_qty,tif,order_chain_id\n"
              "2024-05-01T09:00:00Z,\"BRK,B\",,,,,,,,,1\n"
              "2024-05-01T09:00:00Z,\"BRK,B\",,,,,,,,,2\n"
              "2024-05-01T14:03:07.123Z,AAPL,BUY,LIMIT,FILLED,100.0,187.2500,187.2000,100.0,DAY,900\n");
    // The table cuts the time after the seconds, dropping fraction and zone. An unset quantity
    // prints as 0.0 here, while unset prices and filled quantities print as "--".
    const std::string table = render_history_table(orders);
    EXPECT_NE(table.find("2024-05-01T14:03:07  AAPL        BUY    LIMIT    100.0     187.25     187.20    100.0     FILLED\n"),
              std::string::npos)
        << table;
    EXPECT_NE(table.find("2024-05-01T09:00:00  BRK,B         ?        ?      0.0         --         --       --          ?\n"),
              std::string::npos)
        << table;
    // Unset fields stay in the JSON as null, so every order has the same keys to read; createdTime
    // is not among them.
    const std::string json = render_history_json({orders[2]});
    EXPECT_TRUE(json.starts_with("[\n  {\n    \"account\": null,\n    \"orderId\": null,")) << json;
    EXPECT_NE(json.find("\"legs\": null"), std::string::npos);
    EXPECT_NE(json.find("\"limitPrice\": 187.25,"), std::string::npos);
    EXPECT_EQ(json.find("createdTime"), std::string::npos);
}

// The sort permutes in place; every order must land where a plain stable sort
// puts it, whatever cycles the permutation has (ties, absent times, both keys).
TEST(History, SortMatchesStableSortOnMixedKeys) {
    std::vector<Order> orders;
    // A fixed seed makes the sequence the same on every run, so a failure can be repeated. The
    // arithmetic must stay unsigned: it wraps by definition, where signed overflow would be
    // undefined.
    unsigned seed = 12345;
    for (int i = 0; i < 500; ++i) {
        seed = seed * 1103515245u + 12345u;
        Order o;
        // The index at creation identifies the order after sorting, which also exposes ties that
        // changed places.
        o.order_chain_id = std::to_string(i);
        // Taken from the upper bits, because the low bits of such a generator repeat after a short
        // cycle. The range 0 to 39 is split three ways: below 30 a transaction time, 30 to 37 only
        // an issue time, 38 and 39 no time at all.
        const unsigned pick = (seed >> 16) % 40;
        // The remainder makes ties certain to be possible: picks 2 and 26 both give hour 02. Two
        // digits are needed because times are compared as text.
        if (pick < 30) o.transaction_time = fmt::format("2024-05-01T{:02}:00:00Z", pick % 24);
        else if (pick < 38) o.issue_time = fmt::format("2024-05-01T{:02}:30:00Z", pick % 24);
        orders.push_back(std::move(o));
    }
    auto expected = orders;
    // The reference result uses the standard stable sort with the key rule spelled out:
    // transaction time, else issue time, else an empty string, which places orders without any
    // time first.
    std::stable_sort(expected.begin(), expected.end(), [](const Order& a, const Order& b) {
        const auto key = [](const Order& o) { return o.transaction_time.value_or(o.issue_time.value_or("")); };
        return key(a) < key(b);
    });
    sort_history(orders);
    // Must be fatal: the loop below indexes both vectors by the size of one.
    ASSERT_EQ(orders.size(), expected.size());
    for (std::size_t i = 0; i < orders.size(); ++i)
        EXPECT_EQ(orders[i].order_chain_id, expected[i].order_chain_id) << "position " << i;
}

// Owns everything a handler needs. A test either calls stream() first or, for commands that use no
// stream, assigns session.handle itself; until then the session is not connected to the fake.
struct Harness {
    // Shared by the test, the session and the streamer, so errors set on it after stream() still
    // take effect and the calls made by the handler can be read afterwards.
    std::shared_ptr<FakeHandle> handle = std::make_shared<FakeHandle>();
    BrokerSession session;
    CapturingConsole console;

    // The queued events are waiting before the command sends its request; those in after arrive as
    // the response. close_at_end decides whether the stream then closes, which is what ends a
    // command that collects until the connection drops.
    void stream(std::vector<BrokerEvent> queued, std::vector<BrokerEvent> after, bool close_at_end) {
        session.handle = handle;
        session.streamer = std::make_unique<FakeStreamer>(handle, std::move(queued), std::move(after), close_at_end);
    }
};

TEST(History, OrderHistoryCollectsUntilStreamCloses) {
    Harness h;
    Order o1;
    o1.instrument = "AAPL";
    o1.order_chain_id = "1";
    // The order under X is stale and must be drained before the request. The two later batches are
    // both kept, even the one under B, and the account switch between them neither ends the
    // collection nor counts as an order.
    h.stream({ev::Orders{"X", {o1}}}, {ev::Orders{"A", {o1}}, ev::AccountSwitched{"A"}, ev::Orders{"B", {o1}}}, true);
    HistoryArgs args;
    args.account = "A";
    args.from = "2024-03-10";
    args.to = "2024-03-10";
    args.output = "csv";
    EXPECT_EQ(run_order_history(h.session, args, h.console), 0);
    // The switch has to come before anything else, or the history would be requested for the wrong
    // account.
    EXPECT_EQ(h.handle->calls.front(), "switch A");
    EXPECT_EQ(h.console.stderr_text,
              "Switched to account A\n"
              "Requesting order history: 2024-03-10 05:00:00 UTC to 2024-03-11 03:59:59.999 UTC (ET)\n"
              "2 orders found.\n");
    EXPECT_EQ(h.console.stdout_text,
              "time,symbol,side,type,status,qty,limit_price,fill_price,filled_qty,tif,order_chain_id\n"
              ",AAPL,,,,,,,,,1\n,AAPL,,,,,,,,,1\n");  // the drained order is not counted; duplicates kept
}

// The first bad step ends the command with its own message. The two date messages differ: a bad
// start date also gets the expected format, a bad end date does not.
TEST(History, OrderHistoryFailures) {
    struct Case {
        const char* name;
        HistoryArgs args;
        std::optional<Error> switch_error, request_error;
        std::string stderr_text;
    };
    // The injected errors also classify the row: a row with neither of them must fail on its
    // arguments. January is in standard time, so both ends of the day in the last row lie five
    // hours after New York time.
    const Case cases[] = {
        {"switch", {.account = "Z"}, Error::http("HTTP 403"), std::nullopt,
         "Failed to switch to account Z: HTTP error: HTTP 403\n"},
        {"from", {.from = "2024-13-01"}, std::nullopt, std::nullopt,
         "Invalid date '2024-13-01': input is out of range (expected YYYY-MM-DD)\n"},
        {"to", {.to = "2024-13-01"}, std::nullopt, std::nullopt, "Invalid date '2024-13-01': input is out of range\n"},
        {"request", {.from = "2024-01-02", .to = "2024-01-02"}, std::nullopt, Error::http("HTTP 500"),
         "Requesting order history: 2024-01-02 05:00:00 UTC to 2024-01-03 04:59:59.999 UTC (ET)\n"
         "Request failed: HTTP error: HTTP 500\n"},
    };
    for (const auto& c : cases) {
        Harness h;
        h.stream({}, {}, true);
        h.handle->switch_error = c.switch_error;
        h.handle->request_error = c.request_error;
        // A bad date is a usage error, refused before the broker is asked anything.
        const bool usage = !c.switch_error && !c.request_error;
        EXPECT_EQ(run_order_history(h.session, c.args, h.console), usage ? 2 : 1) << c.name;
        EXPECT_EQ(h.console.stderr_text, c.stderr_text) << c.name;
        if (usage) {
            EXPECT_TRUE(h.handle->calls.empty()) << c.name;
        }
    }
}

// Covers the checks that need no broker. Format names are case-sensitive, a range of a single day
// is valid, and a range may not end before it starts. In the reversed row the two ends are just
// one millisecond apart: 04:59:59.999 against 05:00:00 UTC.
TEST(History, ArgumentsCheckedBeforeConnecting) {
    struct Case {
        const char* name;
        HistoryArgs args;
        std::string error;  // empty: accepted
    };
    const Case cases[] = {
        {"formats", {.output = "csv"}, ""},
        {"unknown format", {.output = "xml"}, "Unknown output format 'xml' (expected: table, csv, json)\n"},
        {"upper case", {.output = "JSON"}, "Unknown output format 'JSON' (expected: table, csv, json)\n"},
        {"one day", {.from = "2024-03-10", .to = "2024-03-10"}, ""},
        {"reversed", {.from = "2024-03-10", .to = "2024-03-09"},
         "Invalid date range: it ends at 2024-03-10 04:59:59.999 UTC, before it starts at 2024-03-10 05:00:00 UTC\n"},
        {"from after now", {.from = "9999-01-01"},
         "Invalid date range: it ends at "},  // ... now, before 9999-01-01
        {"bad from", {.from = "2024-3-x"}, "Invalid date '2024-3-x': input contains invalid characters (expected YYYY-MM-DD)\n"},
    };
    for (const auto& c : cases) {
        const auto r = check_history_args(c.args);
        if (c.error.empty()) {
            // error() is evaluated only if the assertion fails, which is just when the result
            // holds an error.
            EXPECT_TRUE(r) << c.name << ": " << r.error();
        } else {
            ASSERT_FALSE(r) << c.name;
            // Compares the beginning only, because the message for a start date after now contains
            // the current time and cannot be written down in full.
            EXPECT_TRUE(r.error().starts_with(c.error)) << c.name << ": " << r.error();
        }
    }
    // The end is the last millisecond of the day, inclusive: the start 1710046800000 plus 23 hours
    // (82800000) minus 1.
    EXPECT_EQ(check_history_args({.from = "2024-03-10", .to = "2024-03-10"})->to, 1710129599999);
    // An open end stays unset here instead of being fixed early, so time spent connecting does not
    // cut off the newest orders.
    EXPECT_FALSE(check_history_args({.from = "2024-03-10"})->to);  // now, when the request goes out
}

TEST(History, TodayAlwaysContainsNow) {
    // The local date at 00:00 ET, unless that is still to come: then New York's date.
    const struct {
        const char* zone;
        std::int64_t now, start;
    } cases[] = {
        {"UTC", 1797553484000, 1797483600000},                  // 00:24Z Dec 18 is 19:24 ET Dec 17
        {"UTC", 1797595200000, 1797570000000},                  // 12:00Z Dec 18: Dec 18 ET
        {"Pacific/Honolulu", 1797577200000, 1797483600000},     // 21:00 Dec 17 there, 02:00 Dec 18 ET: Dec 17
        {"America/New_York", 1782878399999, 1782792000000},     // 23:59:59.999 EDT Jun 30
    };
    const char* old = std::getenv("TZ");
    // Copied into a string because the pointer from getenv may become invalid once setenv changes
    // the variable.
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    for (const auto& c : cases) {
        setenv("TZ", c.zone, 1);
        // Makes the C library read the changed TZ; setting the variable alone does not guarantee
        // that for all time functions.
        tzset();
        // In the Honolulu row the local date is still December 17 although New York has reached
        // the 18th, so the range starts 26 hours before now. In the last row now is the final
        // millisecond of the day, 86399999 ms after its start.
        EXPECT_EQ(today_start(c.now), c.start) << c.zone << " " << c.now;
    }
    // An unset TZ must become unset again, not empty, since the two can mean different zones. The
    // check above is non-fatal, so this point is reached even after a mismatch.
    if (saved) setenv("TZ", saved->c_str(), 1);
    else unsetenv("TZ");
    tzset();
}

TEST(History, OrdersOutsideTheRangeAreLeftOut) {
    // 2024-03-10 ET: 05:00:00.000Z to 2024-03-11T03:59:59.999Z (EDT from that morning).
    Harness h;
    // The time is optional so that an order without one can be built as well.
    const auto at = [](const char* symbol, std::optional<std::string> time) {
        Order o;
        o.instrument = symbol;
        o.transaction_time = std::move(time);
        return o;
    };
    // Both ends are inclusive, and offsets are applied before comparing. OFFSET is 04:30Z on March
    // 11 and falls out, though its text says March 10; LATER is 23:00Z on March 10 and stays,
    // though its text says March 11. NOTIME and NOZONE cannot be placed in time and are kept.
    h.stream({}, {ev::Orders{"A", {at("BEFORE", "2024-03-10T04:59:59.999Z"), at("FIRST", "2024-03-10T05:00:00Z"),
                                  at("LAST", "2024-03-11T03:59:59.999Z"), at("AFTER", "2024-03-11T04:00:00Z")}},
                  ev::Orders{"A", {at("OFFSET", "2024-03-10T23:30:00-05:00"), at("LATER", "2024-03-11T00:00:00+01:00"),
                                   at("NOTIME", std::nullopt), at("NOZONE", "2024-03-12T10:00:00")}}},
             true);
    EXPECT_EQ(run_order_history(h.session, {.from = "2024-03-10", .to = "2024-03-10"}, h.console), 0);
    std::vector<std::string> symbols;
    // The symbol starts at column 21, after a time of 19 characters and two blanks. The length
    // check skips the empty piece after the last newline, for which substr(21) would throw.
    for (const auto& line : std::views::split(h.console.stdout_text, '\n'))
        if (auto text = std::string(line.begin(), line.end()); text.size() > 21) symbols.push_back(text.substr(21, 8));
    // Rows are ordered by the text of their time, so the order without one comes first. BEFORE,
    // AFTER and OFFSET are missing, which accounts for the three left out in the message below.
    EXPECT_EQ(symbols, (std::vector<std::string>{"Symbol  ", "--------", "NOTIME  ", "FIRST   ", "LATER   ",
                                                 "LAST    ", "NOZONE  "}));
    EXPECT_NE(h.console.stderr_text.find("3 orders outside the requested range left out.\n5 orders found.\n"),
              std::string::npos)
        << h.console.stderr_text;
}

// An instant needs a zone, and the whole text must match. The two offset rows name the same moment
// as 05:00Z: 00:00 plus 5 hours and 10:30 minus 5:30. A fraction may have one digit (.5 is 500 ms)
// or more than three, but not none. Zero is a valid result, distinct from nullopt.
TEST(History, InstantsOfTimeTexts) {
    const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"2024-03-10T05:00:00.5Z", 1710046800500},
        {"2024-03-10T05:00:00.123456Z", 1710046800123},
        {"2024-03-10T00:00:00-05:00", 1710046800000},
        {"2024-03-10T10:30:00+05:30", 1710046800000},
        {"2024-03-10T05:00:00", std::nullopt},   // no zone
        {"2024-03-10 05:00:00Z", std::nullopt},
        {"2024-02-30T05:00:00Z", std::nullopt},
        {"2024-03-10T05:00:00.Z", std::nullopt},
        {"2024-03-10T05:00:00Zx", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(parse_instant_ms(text), expected) << text;
}

TEST(History, StreamStartFailureAndEmptyResult) {
    Harness h;
    h.stream({}, {}, true);
    // Has to follow stream(), which creates the streamer. The cast is valid because Harness puts a
    // FakeStreamer there and nothing else.
    static_cast<FakeStreamer*>(h.session.streamer.get())->start_error = Error::websocket("gone");
    EXPECT_EQ(run_order_history(h.session, {.from = "2024-01-02"}, h.console), 1);
    EXPECT_TRUE(h.console.stderr_text.ends_with("Failed to start WS stream: WebSocket error: gone\n"));

    Harness e;
    e.stream({}, {}, true);
    // Finding nothing is a success, but stdout stays empty, without even a table header; the
    // notice goes to stderr.
    EXPECT_EQ(run_order_history(e.session, {.from = "2024-01-02"}, e.console), 0);
    EXPECT_TRUE(e.console.stderr_text.ends_with("No orders found for the specified date range.\n"));
    EXPECT_EQ(e.console.stdout_text, "");
}

// The report keeps three sources apart: orders already in the session state, orders that arrive
// before the request, and orders that arrive after it. Only the last group enters the total, so
// two early orders and one later order give "Total orders received: 1".
TEST(History, ProbeReport) {
    Harness h;
    Order known;
    known.instrument = "AAPL";
    h.session.state.orders = {known, Order{}};
    Order pushed;
    pushed.order_id = "5";
    h.stream({ev::Orders{"A", {pushed, pushed}}}, {ev::Orders{"A", {pushed}}, ev::AccountSwitched{"A"}}, true);
    EXPECT_EQ(run_probe_history(h.session, h.console), 0);
    const auto& err = h.console.stderr_text;
    EXPECT_TRUE(err.starts_with("Orders from WS handshake: 2\n  [handshake] AAPL ? chain=?\n  [handshake] ? ? chain=?\n"
                                "[pre-POST ws] got 2 orders\nPOST /api/orders/historyToOrders from="))
        << err;
    EXPECT_NE(err.find("POST sent, listening for WS response...\n[ws] other event: Discriminant(1)\n[ws] disconnected\n"),
              std::string::npos)
        << err;
    EXPECT_TRUE(h.console.stdout_text.starts_with("=== ORDERS event: account=A count=1 ===\n{\n  \"account\": null,"));
    EXPECT_TRUE(h.console.stdout_text.ends_with("}\nTotal orders received: 1\n"));
}

TEST(Lookup, UpperCasing) {
    EXPECT_EQ(to_upper("aapl"), "AAPL");
    // The literal is split because a hex escape takes every hex digit that follows, and the "e"
    // would be read as part of it. Upper-casing works on characters, not bytes, and may lengthen
    // the text: the sharp s becomes "SS".
    EXPECT_EQ(to_upper("stra\xc3\x9f" "e"), "STRASSE");
    EXPECT_EQ(to_upper("\xc3\xa9t\xc3\xa9"), "\xc3\x89T\xc3\x89");
    EXPECT_EQ(to_upper("brk b/x&y"), "BRK B/X&Y");
}

// Several spellings of the field name are accepted, and EASY_TO_BORROW wins over easyToBorrow when
// both are present. A value that is not recognized, such as a lower-case "y", is shown raw instead
// of being taken for yes or no.
TEST(Lookup, BorrowLines) {
    struct Case {
        std::optional<std::map<std::string, std::string>> fields;
        const char* line;
    };
    using M = std::map<std::string, std::string>;
    const Case cases[] = {
        {std::nullopt, "Borrow:      --\n"},
        {M{{"other", "x"}}, "Borrow:      --\n"},
        {M{{"EASY_TO_BORROW", "true"}}, "Borrow:      ETB (Easy to Borrow)\n"},
        {M{{"easyToBorrow", "N"}}, "Borrow:      HTB (Hard to Borrow)\n"},
        {M{{"easy_to_borrow", "y"}}, "Borrow:      y (raw)\n"},
        {M{{"EASY_TO_BORROW", "0"}, {"easyToBorrow", "true"}}, "Borrow:      HTB (Hard to Borrow)\n"},
    };
    for (const auto& c : cases) {
        Instrument i;
        i.additional_fields = c.fields;
        EXPECT_EQ(borrow_line(i), c.line);
    }
}

// One symbol's failure must not stop the others, and the command still returns 0. Queries are
// upper-cased before the search. A blank line separates the queries even where one printed
// nothing, so four queries give three blank lines.
TEST(Lookup, BlocksAndPerSymbolFailures) {
    Harness h;
    h.session.handle = h.handle;
    h.handle->suggestions["AAPL"] = {SymbolSuggest{.symbol = "AAPL", .description = "Apple Inc", .instrument_type = "STOCK"}};
    // Has no symbol, so the block header falls back to the query. MSFT also has no instrument
    // entry, which makes the info request fail; the block is printed with what the suggestion
    // offered.
    h.handle->suggestions["MSFT"] = {SymbolSuggest{.exchange = "NASDAQ"}};
    h.handle->search_failures.emplace("BAD", Error::http("search_symbol HTTP 500 x"));
    Instrument aapl;
    aapl.quantity_increment = 1;
    aapl.price_increment = 0.01;
    aapl.open = true;
    aapl.additional_fields = std::map<std::string, std::string>{{"EASY_TO_BORROW", "true"}};
    h.handle->instruments["AAPL"] = aapl;
    EXPECT_EQ(run_lookup(h.session, {"aapl", "bad", "none", "msft"}, h.console), 0);
    EXPECT_EQ(h.console.stdout_text,
              "=== AAPL ===\nDescription: Apple Inc\nType:        STOCK\nBorrow:      ETB (Easy to Borrow)\n"
              "Qty Incr:    1\nPrice Incr:  0.01\nMarket Open: Yes\n"
              "\n\n\n=== MSFT ===\nExchange:    NASDAQ\n");
    EXPECT_EQ(h.console.stderr_text,
              "Symbol search failed for 'BAD': HTTP error: search_symbol HTTP 500 x\n"
              "No results for 'NONE'\n"
              "Instrument info failed for 'MSFT': HTTP error: get_instrument_info HTTP 404 nope\n");
}

// Ids are cut to 12 characters in the list, so the 20-character id appears as ABCDEFGHIJKL. A
// request without a quote shows "--" for quantity, rate and cost, and one whose status was not set
// counts as Pending.
TEST(Locate, StateRenderings) {
    AppState s;
    EXPECT_EQ(render_locate_destinations(s), "No short locate destinations available.\n");
    EXPECT_EQ(render_locate_list(s), "No short locate requests.\n");
    s.short_locate_destinations = {"LOC1"};
    EXPECT_EQ(render_locate_destinations(s), "=== Short Locate Destinations ===\n  LOC1\n");
    ShortLocateRequest quoted{.id = "ABCDEFGHIJKLMNOPQRST", .symbol = "AAPL", .requested_quantity = 100,
                              .status = ShortLocateStatus::Quoted,
                              .quote = ShortLocateQuote{100, 0.0125, 1.25, "2024-05-01T20:00:00Z"}};
    ShortLocateRequest pending{.id = "L2", .symbol = "MSFT", .requested_quantity = 5};
    s.short_locates = {quoted, pending};
    EXPECT_EQ(render_locate_list(s),
              "ID           Symbol     ReqQty     Status     AvailQty   Rate/Share  TotalCost\n" +
                  std::string(76, '-') +
                  "\n"
                  "ABCDEFGHIJKL AAPL          100     Quoted          100       0.0125       1.25\n"
                  "L2           MSFT            5    Pending           --           --         --\n");
}

TEST(Locate, RequestWaitsForMatchingSymbol) {
    Harness h;
    h.session.state.short_locate_destinations = {"LOC1", "LOC2"};
    ShortLocateRequest other{.id = "X", .symbol = "MSFT"};
    ShortLocateRequest answer{.id = "L1", .symbol = "aapl", .requested_quantity = 100, .status = ShortLocateStatus::Quoted,
                              .quote = ShortLocateQuote{100, 0.01, 1.0, "soon"}};
    // The stream stays open here, so the command can only finish early by recognizing its answer.
    // The MSFT update must be passed over, and the symbols must match without regard to case: the
    // request is sent as AAPL and the answer says aapl.
    h.stream({ev::ShortLocateUpdate{answer}}, {ev::ShortLocateUpdate{other}, ev::ShortLocateUpdate{answer}}, false);
    EXPECT_EQ(run_locate_request(h.session, "aapl", 100, std::nullopt, h.console), 0);
    // With no destination given, the first one in the session state is used.
    EXPECT_EQ(h.handle->calls.back(), "locate AAPL 100 LOC1");
    EXPECT_EQ(h.console.stderr_text,
              "Using destination: LOC1\nRequesting short locate: AAPL x 100 shares via LOC1...\n"
              "Waiting for quote (up to 30s)...\n");
    EXPECT_EQ(h.console.stdout_text,
              "=== Short Locate Result ===\nID:          L1\nSymbol:      aapl\nRequested:   100 shares\n"
              "Status:      Quoted\nAvailable:   100 shares\nRate/Share:  $0.0100\nTotal Cost:  $1.00\n"
              "Expires:     soon\n\nTo accept:  quorvane-cli locate accept L1\n"
              "To decline: quorvane-cli locate decline L1\n");
}

TEST(Locate, RequestEarlyExitsAndDisconnect) {
    {
        Harness h;
        h.stream({}, {}, true);
        EXPECT_EQ(run_locate_request(h.session, "AAPL", 0, std::nullopt, h.console), 2);
        EXPECT_EQ(h.console.stderr_text, "Quantity must be a positive number.\n");
    }
    {
        Harness h;
        h.stream({}, {}, true);
        // Without a given or known destination the command stops before it calls the broker. The
        // cases below name D9 and go ahead although the state lists no destinations.
        EXPECT_EQ(run_locate_request(h.session, "AAPL", 5, std::nullopt, h.console), 1);
        EXPECT_EQ(h.console.stderr_text, "No short locate destinations available. Cannot submit request.\n");
        EXPECT_TRUE(h.handle->calls.empty());
    }
    {
        Harness h;
        h.stream({}, {ev::ShortLocateUpdate{ShortLocateRequest{.symbol = "MSFT"}}}, true);
        // A stream that closes without a matching answer is not an error: the code is 0, stdout
        // stays empty and only stderr tells what happened.
        EXPECT_EQ(run_locate_request(h.session, "AAPL", 5, std::string("D9"), h.console), 0);
        EXPECT_TRUE(h.console.stderr_text.ends_with("WS disconnected.\n"));
        EXPECT_EQ(h.console.stdout_text, "");
    }
    {
        Harness h;
        h.stream({}, {}, true);
        h.handle->request_error = Error::http("Short locate not supported");
        EXPECT_EQ(run_locate_request(h.session, "AAPL", 5, std::string("D9"), h.console), 1);
        EXPECT_TRUE(h.console.stderr_text.ends_with("Request failed: HTTP error: Short locate not supported\n"));
    }
}

TEST(Locate, AcceptAndDecline) {
    Harness h;
    h.session.handle = h.handle;
    EXPECT_EQ(run_locate_accept(h.session, "L1", h.console), 0);
    EXPECT_EQ(h.console.stdout_text, "Locate L1 accepted.\n");
    // The fake keeps the default decline, which is unsupported.
    EXPECT_EQ(run_locate_decline(h.session, "L1", h.console), 1);
    EXPECT_EQ(h.console.stderr_text, "Failed to decline locate L1: HTTP error: Short locate not supported\n");
}


// ---------------------------------------------------------------- --json and --quiet in the handlers

TEST(JsonHandlers, OrderHistoryDocumentHoldsTheSortedOrders) {
    Harness h;
    Order late, early;
    late.instrument = "LATE";
    late.transaction_time = "2024-03-10T16:00:00Z";
    early.instrument = "EARLY\xff";  // not UTF-8: replaced, the document still parses
    early.transaction_time = "2024-03-10T15:00:00Z";
    h.stream({}, {ev::Orders{"A", {late}}, ev::Orders{"B", {early}}}, true);
    CapturingConsole& console = h.console;
    EXPECT_EQ(run_order_history(h.session, {.from = "2024-03-10", .to = "2024-03-10", .output = "csv"},
                                Output(console, {.json = true, .quiet = true})),
              0);
    const auto doc = nlohmann::ordered_json::parse(console.stdout_text);
    // The first newline is also the last character, so the whole document sits on one line and can
    // be read line by line.
    EXPECT_EQ(console.stdout_text.find('\n'), console.stdout_text.size() - 1);
    EXPECT_EQ(doc["schema"], 1);
    EXPECT_EQ(doc["from"], "2024-03-10T05:00:00.000Z");
    EXPECT_EQ(doc["to"], "2024-03-11T03:59:59.999Z");
    EXPECT_EQ(doc["waitEnd"], "closed");
    ASSERT_EQ(doc["orders"].size(), 2u);
    EXPECT_EQ(doc["orders"][0]["instrument"], "EARLY\xEF\xBF\xBD");
    EXPECT_EQ(doc["orders"][1], json::order_json(late));
    EXPECT_EQ(console.stderr_text, "");  // quiet: no progress lines

    Harness empty;
    empty.stream({}, {}, true);
    // Without quiet the progress lines still go to stderr, where they cannot disturb the JSON on
    // stdout. An empty result is an empty array, not null.
    EXPECT_EQ(run_order_history(empty.session, {.from = "2024-03-10"}, Output(empty.console, {.json = true})), 0);
    EXPECT_EQ(nlohmann::ordered_json::parse(empty.console.stdout_text)["orders"], nlohmann::ordered_json::array());
    EXPECT_TRUE(empty.console.stderr_text.ends_with("No orders found for the specified date range.\n"));
}

// In JSON mode a failure leaves stdout empty and writes one object to stderr. Its kind goes with
// the exit code: usage with 2, broker with 1. The message is the plain one without its newline.
TEST(JsonHandlers, FailuresBecomeErrorObjects) {
    Harness h;
    h.stream({}, {}, true);
    EXPECT_EQ(run_order_history(h.session, {.to = "2024-02-30"}, Output(h.console, {.json = true})), 2);
    EXPECT_EQ(h.console.stdout_text, "");
    EXPECT_EQ(h.console.stderr_text,
              "{\"schema\":1,\"error\":{\"kind\":\"usage\",\"message\":\"Invalid date '2024-02-30': input is out "
              "of range\"}}\n");

    Harness locate;
    locate.stream({}, {}, true);
    locate.handle->request_error = Error::http("Short locate not supported");
    EXPECT_EQ(run_locate_request(locate.session, "AAPL", 5, std::string("D9"), Output(locate.console, {.json = true})),
              1);
    EXPECT_TRUE(locate.console.stderr_text.ends_with(
        "{\"schema\":1,\"error\":{\"kind\":\"broker\",\"message\":\"Request failed: HTTP error: Short locate not "
        "supported\"}}\n"));
}

TEST(JsonHandlers, LocateRequestAndProbeDocuments) {
    Harness h;
    h.stream({}, {ev::ShortLocateUpdate{ShortLocateRequest{.symbol = "MSFT"}}}, true);
    // The document is written even when no answer came: request is null and waitEnd tells why the
    // wait stopped. Symbol and destination are those actually used, hence the upper case.
    EXPECT_EQ(run_locate_request(h.session, "aapl", 5, std::string("D9"), Output(h.console, {.json = true})), 0);
    EXPECT_EQ(h.console.stdout_text,
              "{\"schema\":1,\"command\":\"locate request\",\"symbol\":\"AAPL\",\"quantity\":5,\"destination\":\"D9\","
              "\"waitEnd\":\"closed\",\"request\":null}\n");
    EXPECT_TRUE(h.console.stderr_text.ends_with("WS disconnected.\n"));

    Harness probe;
    Order o;
    o.instrument = "MSFT";
    probe.stream({}, {ev::Orders{"A", {o, o}}, ev::AccountSwitched{"A"}}, true);
    EXPECT_EQ(run_probe_history(probe.session, Output(probe.console, {.json = true})), 0);
    const auto doc = nlohmann::ordered_json::parse(probe.console.stdout_text);
    // Counts orders, not events: a single event carried both. The account switch adds nothing to
    // it.
    EXPECT_EQ(doc["orderCount"], 2);
    EXPECT_EQ(doc["waitEnd"], "closed");
    EXPECT_EQ(doc["events"][0]["accountId"], "A");
    EXPECT_EQ(doc["events"][0]["orders"][1], json::order_json(o));
}

TEST(JsonHandlers, LookupResultsCarryEveryFieldOfTheBlock) {
    Harness h;
    h.session.handle = h.handle;
    h.handle->suggestions["AAPL"] = {SymbolSuggest{.symbol = "AAPL", .description = "Apple Inc"}};
    h.handle->suggestions["MSFT"] = {SymbolSuggest{}};
    Instrument aapl;
    aapl.multiplier = 1;
    aapl.open = false;
    aapl.additional_fields = std::map<std::string, std::string>{{"easy_to_borrow", "y"}};
    h.handle->instruments["AAPL"] = aapl;
    EXPECT_EQ(run_lookup(h.session, {"aapl", "msft"}, Output(h.console, {.json = true})), 0);
    const auto doc = nlohmann::ordered_json::parse(h.console.stdout_text);
    const auto& a = doc["results"][0];
    EXPECT_EQ(a["outcome"], "found");
    EXPECT_TRUE(a["message"].is_null());
    // An unrecognized value leaves borrow null and is handed on in borrowRaw, as the text block
    // does with "(raw)".
    EXPECT_TRUE(a["borrow"].is_null());
    EXPECT_EQ(a["borrowRaw"], "y");
    EXPECT_EQ(a["multiplier"], 1.0);
    // False is a real answer and must stay distinct from null, which stands for a field that was
    // not set.
    EXPECT_EQ(a["marketOpen"], false);
    EXPECT_TRUE(a["type"].is_null());
    const auto& m = doc["results"][1];
    // A failed info request still yields an entry with its message, so the results can be matched
    // to the queries by position.
    EXPECT_EQ(m["outcome"], "info_failed");
    EXPECT_EQ(m["symbol"], "MSFT");  // the query when the suggestion has none, as the block header shows
    EXPECT_EQ(m["message"], "Instrument info failed for 'MSFT': HTTP error: get_instrument_info HTTP 404 nope");
}

}  // namespace
}  // namespace quorvane::cli
