// TWS's time texts, execution corrections and commission reports as fills.
#include "ibkr/records.h"

#include <gtest/gtest.h>

#include "quorvane/types.h"

namespace quorvane::ibkr {
namespace {

TEST(IbkrRecords, TimesAsTwsWritesThem) {
    const std::pair<const char*, std::string> cases[] = {
        {"20240501 14:03:07 US/Eastern", "2024-05-01T18:03:07Z"},      // zone by name (EDT)
        {"20240105 09:30:00 America/New_York", "2024-01-05T14:30:00Z"},  // EST
        {"20240105 09:30:00 EST", "2024-01-05T14:30:00Z"},             // by abbreviation
        {"20240501-14:03:07", "2024-05-01T14:03:07Z"},                 // UTC form
        {"20241103 01:30:00 US/Eastern", "2024-11-03T05:30:00Z"},      // ambiguous: the earlier instant
    };
    for (const auto& [text, iso] : cases) {
        const auto at = parse_tws_time(text);
        ASSERT_TRUE(at) << text;
        EXPECT_EQ(epoch_ms_to_iso(*at), iso) << text;
    }
    for (const char* bad : {"", "2024-05-01 14:03:07", "20240501 14:03", "20241301 10:00:00 US/Eastern",
                            "20240501 14:03:07 Mars/Olympus", "20240501-14:03:07 UTC"})
        EXPECT_FALSE(parse_tws_time(bad)) << bad;
}

tws::Execution execution(std::string exec_id, std::string account, std::string side, double shares, double price,
                         std::string time) {
    tws::Execution e;
    e.req_id = 1;
    e.order_id = 7;
    e.perm_id = 100007;
    e.contract.symbol = "AAPL";
    e.exec_id = std::move(exec_id);
    e.account = std::move(account);
    e.side = std::move(side);
    e.shares = shares;
    e.price = price;
    e.time = std::move(time);
    return e;
}

TEST(IbkrRecords, CorrectionsReplaceAndReportsJoinByExecutionId) {
    tws::Executions answer;
    answer.executions = {
        execution("0001.abcd.01.01", "DU1", "BOT", 100, 190.01, "20240501 10:00:00 US/Eastern"),
        execution("0001.abcd.01.02", "DU1", "BOT", 100, 190.02, "20240501 10:00:00 US/Eastern"),  // the correction
        execution("0001.ef01.01.01", "DU1", "SLD", 40, 191.0, "20240501 11:00:00 US/Eastern"),
        execution("0001.9999.01.01", "DU2", "SLD", 5, 191.0, "20240501 11:30:00 US/Eastern"),  // another account
        execution("0001.7777.01.01", "DU1", "XYZ", 5, 191.0, "20240501 11:40:00 US/Eastern"),  // no known side
    };
    answer.commissions = {{"0001.abcd.01.02", 1.0, "USD", std::nullopt}, {"0001.ef01.01.01", 1.0, "USD", 35.0}};
    const auto fills = fills_from_executions(answer, "DU1", 0, 4'000'000'000'000);
    ASSERT_EQ(fills.size(), 2u);
    EXPECT_EQ(fills[0].id, "0001.abcd.01");
    EXPECT_EQ(fills[0].price, 190.02);  // the corrected price, once
    EXPECT_EQ(fills[0].commission, 1.0);
    EXPECT_EQ(fills[0].broker_realized_pl, std::nullopt);
    EXPECT_EQ(fills[1].side, OrderSide::Sell);
    EXPECT_EQ(fills[1].broker_realized_pl, 35.0);
    EXPECT_EQ(fills[1].order_id, "7");

    // The order history counts the corrected execution once as well.
    const auto orders = orders_from_history({}, answer, "DU1");
    ASSERT_EQ(orders.size(), 1u);  // both executions are of one order (its perm id)
    EXPECT_EQ(orders[0].filled_quantity, 140.0);
    EXPECT_NEAR(*orders[0].average_price, (100 * 190.02 + 40 * 191.0) / 140, 1e-6);
    EXPECT_EQ(orders[0].transaction_time, "2024-05-01T15:00:00.000Z");
}

// An execution whose time names a zone not known here is kept, marked and
// timed at the range's start (TWS was asked for that range), never dropped
// without a word; the order history counts its shares too.
TEST(IbkrRecords, AnExecutionOfAnUnreadableTimeIsKeptAndMarked) {
    tws::Executions answer;
    answer.executions = {
        execution("0001.abcd.01.01", "DU1", "BOT", 100, 190.0, "20240501 10:00:00 US/Eastern"),
        execution("0001.ef01.01.01", "DU1", "SLD", 40, 191.0, "20240501  21:30:00 IST"),
        execution("0001.ab12.01.01", "DU1", "SLD", 10, 192.0, "20240501 11:00:00 US/Eastern"),
    };
    constexpr std::int64_t kFrom = 1714536000000;  // 2024-05-01 00:00 ET
    const auto fills = fills_from_executions(answer, "DU1", kFrom, 4'000'000'000'000);
    ASSERT_EQ(fills.size(), 3u);
    EXPECT_EQ(fills[0].id, "0001.ef01.01");
    EXPECT_TRUE(fills[0].time_unknown);
    EXPECT_EQ(fills[0].time_ms, kFrom);
    EXPECT_FALSE(fills[1].time_unknown);
    EXPECT_FALSE(fills[2].time_unknown);

    const auto orders = orders_from_history({}, answer, "DU1");
    ASSERT_EQ(orders.size(), 1u);
    EXPECT_EQ(orders[0].filled_quantity, 150.0);
    EXPECT_EQ(orders[0].transaction_time, "2024-05-01T15:00:00.000Z");  // the last readable time

    LiveFills live;
    const auto arrived = live.on_execution(answer.executions[1]);
    ASSERT_TRUE(arrived);
    EXPECT_TRUE(arrived->time_unknown);
    EXPECT_GT(arrived->time_ms, kFrom);  // when it arrived
}

}  // namespace
}  // namespace quorvane::ibkr
