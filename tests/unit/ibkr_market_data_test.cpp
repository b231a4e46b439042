// The IBKR market-data registry and its conversion of feed items into
// broker events: quotes, depth books built from row operations, prints, and
// the errors that end a request.
#include "ibkr/market_data.h"

#include <gtest/gtest.h>

#include "fake_tws_process.h"

namespace quorvane::ibkr {
namespace {

using quorvane::test_support::FakeTwsProcess;
using Feed = MarketData::Feed;
using namespace std::chrono_literals;

// A registry with AAPL on all three feeds, registered through a real client
// (server version 127: prints come from the RT-volume tick). The fake's own
// ticks are never read here; the tests feed their own items.
class MarketDataTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto c = tws::TwsClient::connect("127.0.0.1", fake_.port(), 4100, 5s);
        ASSERT_TRUE(c) << c.error().text();
        client_ = *c;
        for (auto feed : {Feed::Quotes, Feed::Depth, Feed::Prints}) ASSERT_TRUE(market_.update(*client_, feed, {"AAPL"}, {}));
        quotes_ = *market_.request_id(Feed::Quotes, "AAPL");
        depth_ = *market_.request_id(Feed::Depth, "AAPL");
        prints_ = *market_.request_id(Feed::Prints, "AAPL");
    }

    FakeTwsProcess fake_{nlohmann::json::object(), {"--market", "--server-version", "127"}};
    std::shared_ptr<tws::TwsClient> client_;
    MarketData market_;
    std::int64_t quotes_ = 0, depth_ = 0, prints_ = 0;
};

TEST_F(MarketDataTest, QuoteTicksBecomePriceUpdates) {
    struct Case { tws::Incoming item; std::optional<PriceQuote> want; };
    const auto quote = [](auto set) { PriceQuote q; q.symbol = "AAPL"; set(q); return std::optional<PriceQuote>(q); };
    const Case cases[] = {
        {tws::TickPrice{quotes_, tws::tick::kBid, 189.99, 300.0, 0}, quote([](PriceQuote& q) { q.bid = 189.99; })},
        {tws::TickPrice{quotes_, tws::tick::kAsk, 190.01, 300.0, 0}, quote([](PriceQuote& q) { q.ask = 190.01; })},
        {tws::TickPrice{quotes_, tws::tick::kLast, 190.0, 100.0, 0}, quote([](PriceQuote& q) { q.last = 190.0; })},
        {tws::TickSize{quotes_, tws::tick::kVolume, 793100.0}, quote([](PriceQuote& q) { q.volume = 793100; })},
        {tws::TickPrice{quotes_, tws::tick::kClose, 187.5, 0.0, 0}, quote([](PriceQuote& q) { q.prev_close = 187.5; })},
        {tws::TickString{quotes_, tws::tick::kLastTimestamp, "1797319767"},
         quote([](PriceQuote& q) { q.timestamp = 1797319767000; })},
        {tws::TickPrice{quotes_, tws::tick::kBid, -1.0, 0.0, 0}, std::nullopt},  // no bid at the moment
        {tws::TickSize{quotes_, tws::tick::kBidSize, 300.0}, std::nullopt},
        {tws::TickPrice{prints_, tws::tick::kBid, 189.99, 300.0, 0}, std::nullopt},  // the prints request's quotes
        {tws::TickPrice{999, tws::tick::kBid, 189.99, 300.0, 0}, std::nullopt},      // not ours
    };
    for (const auto& c : cases) {
        auto events = market_.convert(c.item);
        if (!c.want) {
            EXPECT_TRUE(events.empty()) << c.item.index();
            continue;
        }
        ASSERT_EQ(events.size(), 1u);
        const auto& q = std::get<ev::PriceUpdate>(events[0]).quote;
        EXPECT_EQ(std::tie(q.symbol, q.bid, q.ask, q.last, q.timestamp, q.volume, q.prev_close),
                  std::tie(c.want->symbol, c.want->bid, c.want->ask, c.want->last, c.want->timestamp, c.want->volume,
                           c.want->prev_close));
    }
}

TEST_F(MarketDataTest, DepthRowsBuildTheBook) {
    using Row = tws::DepthRow;
    auto row = [&](std::int64_t pos, std::string mm, std::int64_t op, std::int64_t side, double price, double size) {
        return Row{depth_, pos, std::move(mm), op, side, price, size, !mm.empty()};
    };
    const Row rows[] = {
        row(0, "NSDQ", Row::Insert, Row::Bid, 189.99, 300), row(1, "ARCA", Row::Insert, Row::Bid, 189.99, 200),
        row(2, "BATS", Row::Insert, Row::Bid, 189.98, 100), row(0, "IEX", Row::Insert, Row::Ask, 190.01, 400),
        row(2, "BATS", Row::Update, Row::Bid, 189.97, 500), row(1, "ARCA", Row::Delete, Row::Bid, 189.99, 0),
        row(5, "EDGX", Row::Delete, Row::Ask, 190.05, 0),  // no such row: the book stays
    };
    ev::MarketDepth last;
    for (const auto& r : rows) {
        auto events = market_.convert(r);
        ASSERT_EQ(events.size(), 1u);
        last = std::get<ev::MarketDepth>(events[0]);
    }
    EXPECT_EQ(last.symbol, "AAPL");
    ASSERT_EQ(last.bids.size(), 2u);
    EXPECT_EQ(last.bids[0].price, 189.99);
    EXPECT_EQ(last.bids[0].size, 300);
    EXPECT_EQ(last.bids[1].price, 189.97);
    EXPECT_EQ(last.bids[1].participants.at(0).exchange_code, "BATS");
    ASSERT_EQ(last.asks.size(), 1u);
    EXPECT_EQ(last.asks[0].size, 400);

    // Two market makers at one price form one level with an entry each.
    auto joined = market_.convert(row(1, "ARCA", Row::Insert, Row::Bid, 189.99, 200));
    const auto& level = std::get<ev::MarketDepth>(joined.at(0)).bids.at(0);
    EXPECT_EQ(level.size, 500);
    ASSERT_EQ(level.participants.size(), 2u);
    EXPECT_EQ(level.participants[1].exchange_code, "ARCA");
}

TEST_F(MarketDataTest, PrintsFromTheRtVolumeTick) {
    auto events = market_.convert(tws::TickString{prints_, tws::tick::kRtVolume, "190.02;200;1797319767504;793100;190.0;false"});
    ASSERT_EQ(events.size(), 1u);
    const auto& p = std::get<ev::TimeAndSale>(events[0]);
    EXPECT_EQ(std::tie(p.symbol, p.time, p.price, p.size),
              std::make_tuple(std::string("AAPL"), std::int64_t{1797319767504}, 190.02, 200.0));
    // A volume-only update carries no trade; the quote request's RT volume is not a print.
    EXPECT_TRUE(market_.convert(tws::TickString{prints_, tws::tick::kRtVolume, ";0;1797319767504;793100;190.0;false"}).empty());
    EXPECT_TRUE(market_.convert(tws::TickString{quotes_, tws::tick::kRtVolume, "190.02;200;1797319767504;1;1;false"}).empty());
}

TEST_F(MarketDataTest, AFailingErrorEndsTheRequestAndNoticesDoNot) {
    std::string notice;
    EXPECT_TRUE(market_.convert(tws::ServerError{quotes_, 10167, "Displaying delayed market data"}, &notice).empty());
    EXPECT_TRUE(notice.empty());
    EXPECT_TRUE(market_.subscribed(Feed::Quotes, "AAPL"));

    EXPECT_TRUE(market_.convert(tws::ServerError{quotes_, 354, "Requested market data is not subscribed."}, &notice).empty());
    EXPECT_EQ(notice, "market data for AAPL refused: TWS error 354: Requested market data is not subscribed.");
    EXPECT_FALSE(market_.subscribed(Feed::Quotes, "AAPL"));
    EXPECT_TRUE(market_.subscribed(Feed::Depth, "AAPL"));
    EXPECT_TRUE(market_.convert(tws::TickPrice{quotes_, tws::tick::kBid, 189.99, 300.0, 0}).empty());

    // Subscribing again asks TWS again, under a new request id; a removal cancels.
    ASSERT_TRUE(market_.update(*client_, Feed::Quotes, {"AAPL"}, {}));
    EXPECT_NE(market_.request_id(Feed::Quotes, "AAPL"), quotes_);
    ASSERT_TRUE(market_.update(*client_, Feed::Depth, {}, {"AAPL", "MSFT"}));
    EXPECT_FALSE(market_.subscribed(Feed::Depth, "AAPL"));
    EXPECT_EQ(fake_.wait_records("reqMktData", 3).size(), 3u);  // quotes, prints (RT volume), quotes again
    EXPECT_EQ(fake_.wait_records("cancelMktDepth", 1).size(), 1u);
}

}  // namespace
}  // namespace quorvane::ibkr
