// The day's figures: FIFO realized P&L against a position carried in and the
// day's own fills, computed by hand for each case; the start positions
// backed out of today's positions; the fill book's merging.
#include <gtest/gtest.h>

#include <limits>

#include "quorvane/day_record.h"
#include "quorvane/fill_book.h"

namespace quorvane {
namespace {

Fill fill(std::string symbol, OrderSide side, double quantity, double price, std::int64_t time,
          std::optional<double> commission = std::nullopt, std::string id = "") {
    Fill f;
    f.id = id.empty() ? symbol + std::to_string(time) : id;
    f.symbol = std::move(symbol);
    f.side = side;
    f.quantity = quantity;
    f.price = price;
    f.time_ms = time;
    f.commission = commission;
    return f;
}
constexpr auto B = OrderSide::Buy;
constexpr auto S = OrderSide::Sell;

struct Case {
    const char* name;
    std::vector<StartPosition> start;
    std::vector<Fill> fills;
    std::optional<double> realized;
    double end;
    double closed_from_start;
};

class DayRecordCases : public ::testing::TestWithParam<Case> {};

TEST_P(DayRecordCases, RealizedMatchesTheHandComputation) {
    const Case& c = GetParam();
    const DayRecord r = day_record(c.fills, c.start);
    ASSERT_EQ(r.symbols.size(), 1u);
    const SymbolDay& d = r.symbols[0];
    EXPECT_EQ(d.realized_pl, c.realized);
    EXPECT_EQ(r.realized_pl, c.realized);
    EXPECT_DOUBLE_EQ(d.end_quantity, c.end);
    EXPECT_DOUBLE_EQ(d.closed_from_start, c.closed_from_start);
}

INSTANTIATE_TEST_SUITE_P(
    Fifo, DayRecordCases,
    ::testing::Values(
        // 60 x (190.01 - 180) = 600.60: the carried shares close first.
        Case{"CarriedLongPartlySold", {{"AAPL", 100, 180.0}}, {fill("AAPL", S, 60, 190.01, 1)}, 600.6, 40, 60},
        // A short and its cover: 50 x (410.00 - 409.50) = 25.
        Case{"ShortThenCover", {}, {fill("MSFT", S, 50, 410.0, 1), fill("MSFT", B, 50, 409.5, 2)}, 25.0, 0, 0},
        // Two partial fills then a sale: 100 x (12 - 10) + 20 x (12 - 11) = 220.
        Case{"PartialFillsFifo", {}, {fill("NVDA", B, 100, 10, 1), fill("NVDA", B, 50, 11, 2),
                                      fill("NVDA", S, 120, 12, 3)}, 220.0, 30, 0},
        // Given out of time order: taken by time all the same.
        Case{"TakenByTime", {}, {fill("NVDA", S, 120, 12, 3), fill("NVDA", B, 50, 11, 2),
                                 fill("NVDA", B, 100, 10, 1)}, 220.0, 30, 0},
        // Through zero: 100 x (55 - 50) = 500 closes the carried shares, the
        // other 50 open a short at 55, covered at 54: + 50 x 1 = 550.
        Case{"FlipThroughZero", {{"TSLA", 100, 50.0}}, {fill("TSLA", S, 150, 55, 1), fill("TSLA", B, 50, 54, 2)},
             550.0, 0, 100},
        // A carried short covered in part: 30 x (20.00 - 18.50) = 45.
        Case{"CarriedShortCovered", {{"GME", -50, 20.0}}, {fill("GME", B, 30, 18.5, 1)}, 45.0, -20, 30},
        // Carried shares of unknown cost closed: the figure is not known.
        Case{"UnknownCostClosed", {{"AMC", 100, std::nullopt}}, {fill("AMC", S, 100, 4.5, 1)}, std::nullopt, 0, 100},
        // Carried shares of unknown cost only added to: nothing was closed.
        Case{"UnknownCostNotClosed", {{"AMC", 100, std::nullopt}}, {fill("AMC", B, 10, 4.5, 1)}, 0.0, 110, 0},
        // Sub-dollar prices keep their fractions of a cent: 150 x 0.0001 = 0.015.
        Case{"FractionsOfACent", {}, {fill("PENNY", B, 150, 0.5, 1), fill("PENNY", S, 150, 0.5001, 2)}, 0.015, 0,
             0}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(DayRecord, SymbolsAndTotalsWithCommissions) {
    const std::vector<Fill> fills = {
        fill("AAPL", S, 60, 190.01, 1, 1.0),
        fill("MSFT", S, 50, 410.0, 2, 1.0),
        fill("MSFT", B, 50, 409.5, 3, 1.0),
    };
    const DayRecord r = day_record(fills, {{"AAPL", 100, 180.0}, {"TSLA", 20, 240.0}});
    ASSERT_EQ(r.symbols.size(), 2u);  // TSLA had no fills
    EXPECT_EQ(r.symbols[0].symbol, "AAPL");
    EXPECT_EQ(r.symbols[1].symbol, "MSFT");
    EXPECT_EQ(r.symbols[1].commissions, 2.0);
    EXPECT_DOUBLE_EQ(r.symbols[1].bought, 50);
    EXPECT_DOUBLE_EQ(r.symbols[1].sold, 50);
    EXPECT_EQ(r.realized_pl, 625.6);
    EXPECT_EQ(r.fill_realized, (std::vector<std::optional<double>>{600.6, 0.0, 25.0}));  // as given
    EXPECT_EQ(r.commissions, 3.0);
    EXPECT_EQ(r.fills, 3u);
    EXPECT_DOUBLE_EQ(r.bought, 50);
    EXPECT_DOUBLE_EQ(r.sold, 110);

    // One fill without a commission makes its symbol's and the total unknown;
    // one symbol of unknown realized P&L makes the total unknown.
    auto missing = fills;
    missing[2].commission.reset();
    const DayRecord m = day_record(missing, {{"AAPL", 100, std::nullopt}});
    EXPECT_EQ(m.symbols[0].realized_pl, std::nullopt);
    EXPECT_EQ(m.fill_realized[0], std::nullopt);
    EXPECT_EQ(m.symbols[1].realized_pl, 25.0);
    EXPECT_EQ(m.realized_pl, std::nullopt);
    EXPECT_EQ(m.symbols[0].commissions, 1.0);
    EXPECT_EQ(m.symbols[1].commissions, std::nullopt);
    EXPECT_EQ(m.commissions, std::nullopt);
}

// What a broken broker may send (a NaN or a price of 0 or below, a share
// count of infinity, a NaN commission) is left out of every figure and
// counted, so the totals are those of the fills that can be trusted.
TEST(DayRecord, FillsWithNumbersThatAreNotUsableAreLeftOut) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<Fill> fills = {
        fill("MSFT", B, 10, -5.0, 1, 1.0),    // a negative price
        fill("MSFT", B, 10, 400.0, 2, 1.0),
        fill("MSFT", B, 10, nan, 3, 1.0),     // no price
        fill("MSFT", S, 10, 0.0, 4, 1.0),     // a price of 0
        fill("MSFT", S, inf, 401.0, 5, 1.0),  // no share count
        fill("MSFT", S, 10, 401.0, 6, nan),   // no commission
        fill("MSFT", S, 10, 401.0, 7, 1.0),
    };
    const DayRecord r = day_record(fills, {});
    EXPECT_EQ(r.left_out, 5u);
    EXPECT_EQ(r.fills, 2u);
    EXPECT_EQ(r.realized_pl, 10.0);  // 10 x (401 - 400)
    EXPECT_EQ(r.commissions, 2.0);
    EXPECT_DOUBLE_EQ(r.bought, 10);
    EXPECT_DOUBLE_EQ(r.sold, 10);
    EXPECT_EQ(r.fill_realized, (std::vector<std::optional<double>>{std::nullopt, 0.0, std::nullopt, std::nullopt,
                                                                   std::nullopt, std::nullopt, 10.0}));
}

Position position(std::string symbol, double quantity, double basis) {
    Position p;
    p.symbol = std::move(symbol);
    p.quantity = quantity;
    p.cost_basis = basis;
    return p;
}

TEST(StartPositions, BackedOutOfTodaysPositionsAndFills) {
    const std::vector<Position> now = {
        position("AAPL", 40, 180),   // sold 60 of 100: only reduced, basis still the start's
        position("NVDA", 150, 115),  // bought 50 more: the basis now mixes in today's price
        position("GME", -20, 20),    // covered 30 of a 50 short
        position("TSLA", -50, 55),   // sold 150 of a 100 long: now short, the basis is the new short's
        position("AMZN", 10, 180),   // no fills today: held all day
    };
    const std::vector<Fill> fills = {
        fill("AAPL", S, 60, 190, 1), fill("NVDA", B, 50, 120, 2), fill("GME", B, 30, 18.5, 3),
        fill("TSLA", S, 150, 55, 4), fill("AMC", S, 100, 4.5, 5),  // closed entirely today
        fill("MSFT", S, 50, 410, 6), fill("MSFT", B, 50, 409.5, 7),  // flat at the start and now
    };
    const std::vector<StartPosition> expected = {
        {"AAPL", 100, 180.0}, {"AMC", 100, std::nullopt}, {"AMZN", 10, 180.0},
        {"GME", -50, 20.0},   {"NVDA", 100, std::nullopt}, {"TSLA", 100, std::nullopt},
    };
    EXPECT_EQ(start_positions(now, fills), expected);
}

TEST(FillsFromOrders, OneWholeOrderFillPerOrderThatFilled) {
    Order partly;
    partly.order_id = "5003";
    partly.instrument = "NVDA";
    partly.side = "buy";
    partly.quantity = 300;
    partly.filled_quantity = 100;
    partly.average_price = 120.01;
    partly.modified_time = 900;
    partly.last_fill_time = 800;
    partly.account = "D1";
    Order working = partly;
    working.order_id = "5004";
    working.filled_quantity = 0;
    Order no_time = partly;
    no_time.order_id = "5005";
    no_time.modified_time.reset();
    no_time.last_fill_time.reset();
    const auto fills = fills_from_orders({partly, working, no_time});
    ASSERT_EQ(fills.size(), 1u);
    EXPECT_EQ(fills[0].id, "order:5003");
    EXPECT_EQ(fills[0].side, OrderSide::Buy);
    EXPECT_DOUBLE_EQ(fills[0].quantity, 100);
    EXPECT_DOUBLE_EQ(fills[0].price, 120.01);
    EXPECT_EQ(fills[0].time_ms, 800);  // the last fill, not the last change
    EXPECT_TRUE(fills[0].whole_order);
    EXPECT_EQ(fills[0].commission, std::nullopt);
}

TEST(FillBook, MergesByIdWithoutLosingWhatCameFirst) {
    FillBook book;
    book.add({fill("AAPL", B, 10, 190, 5, std::nullopt, "E1"), fill("AAPL", S, 10, 191, 9, 1.0, "E2")});
    Fill with_commission = fill("AAPL", B, 10, 190, 5, 1.25, "E1");
    with_commission.broker_realized_pl = 0.0;
    book.add({with_commission});
    book.add({fill("AAPL", B, 10, 190, 5, std::nullopt, "E1")});  // seen again, without its report
    auto all = book.between(0, 100);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].id, "E1");
    EXPECT_EQ(all[0].commission, 1.25);
    EXPECT_EQ(all[0].broker_realized_pl, 0.0);
    EXPECT_EQ(book.between(6, 100).size(), 1u);

    // A whole-order record grows as the order fills and never shrinks.
    Fill order = fill("NVDA", B, 100, 120, 20, std::nullopt, "order:7");
    order.whole_order = true;
    book.add({order});
    order.quantity = 60;
    book.add({order});
    EXPECT_DOUBLE_EQ(book.between(20, 20).at(0).quantity, 100);
}

TEST(FillBook, NotesFillsAndOnlyWhereToldInsideOrdersTheOrders) {
    Order o;
    o.order_id = "1";
    o.instrument = "AAPL";
    o.side = "SELL";
    o.filled_quantity = 5;
    o.average_price = 190;
    o.last_fill_time = 10;
    const BrokerEvent orders = ev::Orders{"D1", {o}};
    FillBook book;
    book.note(orders, false);
    EXPECT_EQ(book.size(), 0u);
    book.note(orders, true);
    EXPECT_EQ(book.size(), 1u);
    book.note(ev::Fills{"D1", {fill("MSFT", B, 1, 400, 11, 1.0, "E9")}}, false);
    EXPECT_EQ(book.size(), 2u);
}

}  // namespace
}  // namespace quorvane
