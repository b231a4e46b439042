// A short paper-trading session through the real IBKR adapter against the
// fake TWS's market mode (seeded), at the oldest and newest server version the
// adapter works with: prices move, depth and prints arrive, a resting limit works and
// is cancelled, a marketable order fills, the position and balances follow,
// the position is closed and a rejection carries its reason. Every wait is on
// the event channel and bounded.
#include "ibkr/adapter.h"
#include "ibkr/market_data.h"
#include "quorvane/ibkr.h"
#include "quorvane/order_request.h"
#include "quorvane/record_rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "fake_tws_process.h"

namespace quorvane::ibkr {
namespace {

using quorvane::test_support::FakeTwsProcess;
using namespace std::chrono_literals;

constexpr const char* kAccount = "DU1234567";

// Every connect and place_order of this file goes through these two helpers.
Result<BrokerSession> connect_paper(const FakeTwsProcess& fake, std::int32_t client_id) {
    Config c;
    c.broker.broker_type = BrokerType::Ibkr;
    c.broker.gateway_address = fmt::format("127.0.0.1:{}", fake.port());
    c.broker.client_id = client_id;
    return connect(c);
}
Result<OrderAck> place(BrokerHandle& handle, const std::string& symbol, OrderSide side, double quantity,
                       OrderType type, std::optional<double> limit = std::nullopt) {
    OrderRequest request;
    request.symbol = symbol;
    request.side = side;
    request.quantity = quantity;
    request.type = type;
    request.limit_price = limit;
    return handle.place_order(request);
}

// The TWS order id an acknowledgement names, as the order events carry it.
std::string order_id_of(const OrderAck& ack) { return std::to_string(std::get<OrderAck::OrderId>(ack.value).id); }

// Finds the first event since the last mark() that `want` accepts, reading
// the channel for at most 10 s more; keeps every event it read, since the
// adapter's threads interleave (a balance may come before the position).
class Events {
public:
    explicit Events(Receiver<BrokerEvent> rx) : rx_(std::move(rx)) {}

    void mark() { from_ = seen_.size(); }

    template <typename T>
    std::optional<T> await(std::function<bool(const T&)> want, std::chrono::seconds limit = 10s) {
        for (std::size_t i = from_; i < seen_.size(); ++i)
            if (const auto* e = std::get_if<T>(&seen_[i]); e && want(*e)) return *e;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            auto r = rx_.recv_timeout(deadline - std::chrono::steady_clock::now());
            if (r.status == RecvStatus::Disconnected) break;
            if (r.status != RecvStatus::Ok) continue;
            seen_.push_back(*r.value);
            if (const auto* e = std::get_if<T>(&seen_.back()); e && want(*e)) return *e;
        }
        return std::nullopt;
    }
    // Order statuses seen so far for one order id, in arrival order.
    std::vector<std::string> statuses(const std::string& order_id) const {
        std::vector<std::string> out;
        for (const auto& e : seen_)
            if (const auto* o = std::get_if<ev::Orders>(&e))
                for (const auto& order : o->orders)
                    if (order.order_id == order_id && order.status) out.push_back(*order.status);
        return out;
    }

private:
    Receiver<BrokerEvent> rx_;
    std::vector<BrokerEvent> seen_;
    std::size_t from_ = 0;
};

std::function<bool(const ev::Orders&)> order_is(const std::string& id, const std::string& status) {
    return [=](const ev::Orders& e) {
        return e.orders.size() == 1 && e.orders[0].order_id == id && e.orders[0].status == status;
    };
}

const Position* held(const ev::Positions& e, const std::string& symbol) {
    for (const auto& p : e.positions)
        if (p.symbol == symbol) return &p;
    return nullptr;
}

class IbkrPaperSession : public ::testing::TestWithParam<int> {};

TEST_P(IbkrPaperSession, TradesAgainstTheMovingMarket) {
    const int version = GetParam();
    FakeTwsProcess fake(nlohmann::json{{"accounts", {kAccount}}},
                        {"--market", "--seed", "7", "--rate", "20", "--server-version", std::to_string(version)});
    auto session = connect_paper(fake, 6100 + version);
    ASSERT_TRUE(session) << session.error().display();
    ASSERT_TRUE(session->state.metrics);
    EXPECT_EQ(session->state.metrics->cash_without_loan, 100000.0);
    EXPECT_TRUE(session->state.positions.empty());
    auto& handle = *session->handle;
    auto stream = session->streamer->start();
    ASSERT_TRUE(stream);
    Events events(std::move(stream->events));

    // Subscribe and see prices move, the book and the prints.
    ASSERT_TRUE(handle.subscribe_quotes({"AAPL"}));
    ASSERT_TRUE(handle.subscribe_depth({"AAPL"}, {}));
    ASSERT_TRUE(handle.subscribe_timeandsale({"AAPL"}, {}));
    std::optional<double> first_bid;
    auto moved = events.await<ev::PriceUpdate>([&](const ev::PriceUpdate& e) {
        if (e.quote.symbol != "AAPL" || !e.quote.bid) return false;
        if (!first_bid) first_bid = e.quote.bid;
        return *e.quote.bid != *first_bid;
    });
    EXPECT_TRUE(moved) << "the bid never moved";
    auto book = events.await<ev::MarketDepth>([](const ev::MarketDepth& e) {
        return e.symbol == "AAPL" && e.bids.size() == 10 && e.asks.size() == 10;
    });
    ASSERT_TRUE(book);
    for (std::size_t i = 1; i < 10; ++i) {  // best first on both sides
        EXPECT_GT(book->bids[i - 1].price, book->bids[i].price);
        EXPECT_LT(book->asks[i - 1].price, book->asks[i].price);
    }
    if (version >= 146) {
        EXPECT_EQ(book->bids[0].participants.size(), 1u);  // SMART depth names the venue
    }
    auto print = events.await<ev::TimeAndSale>([](const ev::TimeAndSale& e) { return e.symbol == "AAPL"; });
    ASSERT_TRUE(print);
    EXPECT_GT(print->price, 100.0);
    EXPECT_GT(print->size, 0.0);
    EXPECT_GT(print->time, 1'700'000'000'000);  // epoch milliseconds

    // From here the market stands still at a touch the test sets.
    ASSERT_TRUE(fake.control({{"op", "pause"}})["ok"]);
    ASSERT_TRUE(fake.control({{"op", "price"}, {"symbol", "AAPL"}, {"price", 190.0}, {"bid", 189.99},
                              {"ask", 190.01}, {"size", 500}})["ok"]);
    EXPECT_TRUE(events.await<ev::PriceUpdate>([](const ev::PriceUpdate& e) { return e.quote.ask == 190.01; }));

    // A resting limit works; a marketable order works, then fills.
    auto resting = place(handle, "AAPL", OrderSide::Buy, 10, OrderType::Limit, 150.0);
    ASSERT_TRUE(resting) << resting.error().display();
    const std::string resting_id = order_id_of(*resting);
    auto working = events.await<ev::Orders>(order_is(resting_id, "WORKING"));
    ASSERT_TRUE(working);
    EXPECT_EQ(working->account_id, kAccount);
    EXPECT_EQ(working->orders[0].limit_price, 150.0);
    EXPECT_EQ(working->orders[0].remaining_quantity, 10.0);

    auto bought = place(handle, "AAPL", OrderSide::Buy, 100, OrderType::Market);
    ASSERT_TRUE(bought) << bought.error().display();
    const std::string bought_id = order_id_of(*bought);
    auto filled = events.await<ev::Orders>(order_is(bought_id, "FILLED"));
    ASSERT_TRUE(filled);
    EXPECT_EQ(filled->orders[0].filled_quantity, 100.0);
    EXPECT_EQ(filled->orders[0].remaining_quantity, 0.0);
    EXPECT_EQ(filled->orders[0].average_price, 190.01);  // bought at the ask
    const auto statuses = events.statuses(bought_id);  // pending, then working, then filled
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.front(), "PENDING");
    const auto working_at = std::find(statuses.begin(), statuses.end(), "WORKING");
    EXPECT_LT(working_at, std::find(statuses.begin(), statuses.end(), "FILLED"));

    // The position and the balances follow the fill.
    auto position = events.await<ev::Positions>([](const ev::Positions& e) { return held(e, "AAPL"); });
    ASSERT_TRUE(position);
    EXPECT_EQ(held(*position, "AAPL")->quantity, 100.0);
    EXPECT_EQ(held(*position, "AAPL")->cost_basis, 190.01);
    auto metrics = events.await<ev::AccountMetrics>(
        [](const ev::AccountMetrics& e) { return e.metrics.cash_without_loan == 80999.0; });
    ASSERT_TRUE(metrics);
    EXPECT_EQ(metrics->account_id, kAccount);
    EXPECT_EQ(metrics->metrics.net_liquidation, 80999.0 + 100 * 190.0);  // marked at the mid

    // Cancel the resting order.
    auto cancelled = handle.cancel_order(kAccount, resting_id);
    ASSERT_TRUE(cancelled) << cancelled.error().display();
    EXPECT_EQ(*cancelled, fmt::format("Order {} cancelled", resting_id));
    EXPECT_TRUE(events.await<ev::Orders>(order_is(resting_id, "CANCELLED")));

    // Close the position with an opposite market order: sold at the bid.
    events.mark();
    auto sold = place(handle, "AAPL", OrderSide::Sell, 100, OrderType::Market);
    ASSERT_TRUE(sold) << sold.error().display();
    auto closed = events.await<ev::Orders>(order_is(order_id_of(*sold), "FILLED"));
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->orders[0].average_price, 189.99);
    EXPECT_TRUE(events.await<ev::Positions>([](const ev::Positions& e) { return !held(e, "AAPL"); }));
    // A P&L update sent before the fill may be paired with a summary read after
    // it, so the first update with the new cash can still show the old P&L;
    // the stream settles on the consistent pair.
    const double realized = version >= 135 ? -2.0 : 0.0;  // realized P&L needs version 135
    auto flat = events.await<ev::AccountMetrics>([&](const ev::AccountMetrics& e) {
        return e.metrics.cash_without_loan == 99998.0 && e.metrics.day_closed_pl == realized;
    });
    ASSERT_TRUE(flat) << "no update with cash 99998 and realized P&L " << realized;

    // A short sale of a hard-to-borrow stock without a locate is rejected, with its reason.
    auto shorted = place(handle, "GME", OrderSide::Sell, 100, OrderType::Market);
    ASSERT_TRUE(shorted) << shorted.error().display();  // placing only confirms that it was sent
    const std::string short_id = order_id_of(*shorted);
    auto rejection = events.await<ev::OrderRejection>([&](const ev::OrderRejection& e) { return e.order_code == short_id; });
    ASSERT_TRUE(rejection);
    EXPECT_EQ(rejection->reason,
              "Order rejected - reason:GME is hard to borrow: short sale needs an accepted locate for 100 shares");
    auto rejected = events.await<ev::Orders>(order_is(short_id, "REJECTED"));
    ASSERT_TRUE(rejected);
    EXPECT_EQ(rejected->orders[0].reject_reason, rejection->reason);

    // The server rejects a working order (the control port's injection): same report.
    auto resting2 = place(handle, "MSFT", OrderSide::Buy, 5, OrderType::Limit, 300.0);
    ASSERT_TRUE(resting2) << resting2.error().display();
    const std::string resting2_id = order_id_of(*resting2);
    ASSERT_TRUE(events.await<ev::Orders>(order_is(resting2_id, "WORKING")));
    ASSERT_TRUE(fake.control({{"op", "reject"}, {"order_id", std::stoi(resting2_id)}, {"reason", "Risk limit"}})["ok"]);
    auto risk = events.await<ev::Orders>(order_is(resting2_id, "REJECTED"));
    ASSERT_TRUE(risk);
    EXPECT_EQ(risk->orders[0].reject_reason, "Order rejected - reason:Risk limit");
    EXPECT_EQ(risk->orders[0].instrument, "MSFT");

    // A refusal told by error 201 and an Inactive status alone (no openOrder)
    // still names the order and ends it as rejected, with its reason.
    ASSERT_TRUE(fake.control({{"op", "reject"}, {"reason", "No trading permissions"}, {"open_order", false}})["ok"]);
    auto refused = place(handle, "TSLA", OrderSide::Buy, 2, OrderType::Limit, 150.0);
    ASSERT_TRUE(refused) << refused.error().display();
    const std::string refused_id = order_id_of(*refused);
    auto notice = events.await<ev::OrderRejection>([&](const ev::OrderRejection& e) { return e.order_code == refused_id; });
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->symbol, "TSLA");
    auto inactive = events.await<ev::Orders>(order_is(refused_id, "REJECTED"));
    ASSERT_TRUE(inactive);
    EXPECT_EQ(inactive->orders[0].reject_reason, "Order rejected - reason:No trading permissions");
    EXPECT_EQ(inactive->orders[0].instrument, "TSLA");
    EXPECT_EQ(inactive->orders[0].side, "BUY");
    EXPECT_EQ(inactive->orders[0].limit_price, 150.0);
    for (const auto& status : events.statuses(refused_id))
        EXPECT_EQ(status, "REJECTED") << "reported rejected from the first word, never as pending or working";

    // Removals cancel their TWS requests.
    ASSERT_TRUE(handle.subscribe_depth({}, {"AAPL"}));
    ASSERT_TRUE(handle.subscribe_timeandsale({}, {"AAPL"}));
    EXPECT_EQ(fake.wait_records("cancelMktDepth", 1).size(), 1u);
    const char* prints_cancel = version >= 137 ? "cancelTickByTickData" : "cancelMktData";
    EXPECT_EQ(fake.wait_records(prints_cancel, 1).size(), 1u);
    EXPECT_EQ(fake.records("reqTickByTickData").size(), version >= 137 ? 1u : 0u);
    handle.disconnect();
}

// 127 is the oldest server the adapter connects to (its P&L subscription needs it);
// it also takes the old layouts: prints from RT volume, depth without SMART,
// order status with a version field, no realized P&L.
INSTANTIATE_TEST_SUITE_P(ServerVersions, IbkrPaperSession, ::testing::Values(127, 176));

// The day's record on TWS: a sale of shares carried in is reported live as an
// execution and again with its commission report, TWS answers the executions
// request with it (commission and realized P&L), and the order history comes
// from the completed orders (servers from 150) or else the executions alone.
class IbkrDayRecord : public ::testing::TestWithParam<int> {};

TEST_P(IbkrDayRecord, ExecutionsCommissionsAndTheOrderHistory) {
    const int version = GetParam();
    FakeTwsProcess fake(nlohmann::json{{"accounts", {kAccount}}},
                        {"--market", "--seed", "7", "--rate", "20", "--server-version", std::to_string(version)});
    ASSERT_TRUE(fake.control({{"op", "pause"}})["ok"]);
    ASSERT_TRUE(fake.control({{"op", "carry"}, {"symbol", "AAPL"}, {"quantity", 100}, {"price", 180.0}})["ok"]);
    ASSERT_TRUE(fake.control({{"op", "price"}, {"symbol", "AAPL"}, {"price", 190.0}, {"bid", 189.99},
                              {"ask", 190.01}, {"size", 500}})["ok"]);
    auto session = connect_paper(fake, 6300 + version);
    ASSERT_TRUE(session) << session.error().display();
    auto& handle = *session->handle;
    auto stream = session->streamer->start();
    ASSERT_TRUE(stream);
    Events events(std::move(stream->events));

    auto sold = place(handle, "AAPL", OrderSide::Sell, 60, OrderType::Market);
    ASSERT_TRUE(sold) << sold.error().display();
    const std::string sold_id = order_id_of(*sold);
    auto live = events.await<ev::Fills>([](const ev::Fills& e) { return e.fills.at(0).commission.has_value(); });
    ASSERT_TRUE(live) << "no fill with its commission on the stream";
    EXPECT_EQ(live->account_id, kAccount);
    const Fill& reported = live->fills.at(0);
    EXPECT_EQ(reported.side, OrderSide::Sell);
    EXPECT_EQ(reported.quantity, 60.0);
    EXPECT_EQ(reported.price, 189.99);
    EXPECT_EQ(reported.order_id, sold_id);
    EXPECT_EQ(reported.commission, 1.0);
    EXPECT_EQ(reported.broker_realized_pl, 598.4);  // 60 x 9.99, less the commission

    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    auto fills = handle.fetch_fills(now - 3'600'000, now + 60'000);
    ASSERT_TRUE(fills) << fills.error().display();
    ASSERT_EQ(fills->size(), 1u);
    EXPECT_EQ(fills->at(0), reported);  // the same execution, by the same id
    EXPECT_LE(std::abs(fills->at(0).time_ms - now), 120'000);  // TWS's zoned time read as the instant it names
    auto none = handle.fetch_fills(now + 3'600'000, now + 7'200'000);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(fake.records("reqExecutions").at(0)["named"]["account"], kAccount);

    events.mark();
    ASSERT_TRUE(handle.request_order_history(0, now));
    auto history = events.await<ev::Orders>([](const ev::Orders& e) { return e.orders.size() == 1; });
    ASSERT_TRUE(history);
    const Order& order = history->orders[0];
    EXPECT_EQ(order.order_id, sold_id);
    EXPECT_EQ(order.instrument, "AAPL");
    EXPECT_EQ(order.side, "SELL");
    EXPECT_EQ(order.filled_quantity, 60.0);
    EXPECT_EQ(order.average_price, 189.99);
    ASSERT_TRUE(order.transaction_time);
    EXPECT_TRUE(parse_instant_ms(*order.transaction_time));
    EXPECT_EQ(fake.records("reqCompletedOrders").size(), version >= 150 ? 1u : 0u);
    if (version >= 150) {
        EXPECT_EQ(order.status, "FILLED");
        EXPECT_EQ(order.order_type, "MARKET");
        EXPECT_EQ(order.quantity, 60.0);
    } else {
        EXPECT_EQ(order.status, std::nullopt);  // executions alone do not say the order is done
    }
    handle.disconnect();
}

// 127: no completed orders; 150: completed orders in their first layout; 176: the newest.
INSTANTIATE_TEST_SUITE_P(ServerVersions, IbkrDayRecord, ::testing::Values(127, 150, 176));

}  // namespace
}  // namespace quorvane::ibkr

namespace quorvane::ibkr {
namespace {

OrderRequest request_of(const std::string& symbol, OrderSide side, double quantity, OrderType type) {
    OrderRequest r;
    r.symbol = symbol;
    r.side = side;
    r.quantity = quantity;
    r.type = type;
    r.time_in_force = TimeInForce::Gtc;
    return r;
}

const Order& only(const ev::Orders& e) { return e.orders.front(); }

// The order's life after it is sent, on the wire TWS takes: a stop (STP, the
// trigger as auxPrice) that waits PreSubmitted and fills once the market
// reaches it; a trailing stop that follows the bid and triggers; a
// modification that keeps the id and is answered with the new values (and a
// refused one that is told as TWS's error); a bracket whose children wait
// for the parent, work for what it filled, and cancel each other.
TEST(IbkrOrderLife, StopsTrailsModificationsAndBrackets) {
    FakeTwsProcess fake(nlohmann::json{{"accounts", {kAccount}}}, {"--market", "--seed", "3"});
    auto session = connect_paper(fake, 6300);
    ASSERT_TRUE(session) << session.error().display();
    auto& handle = *session->handle;
    EXPECT_TRUE(handle.capabilities().native_modify && handle.capabilities().native_brackets);
    auto stream = session->streamer->start();
    ASSERT_TRUE(stream);
    Events events(std::move(stream->events));
    ASSERT_TRUE(fake.control({{"op", "pause"}})["ok"]);
    auto price = [&](double bid) {
        ASSERT_TRUE(fake.control({{"op", "price"}, {"symbol", "AAPL"}, {"price", bid}, {"bid", bid},
                                  {"ask", bid + 0.01}, {"size", 1000}})["ok"]);
    };
    price(100.0);
    ASSERT_TRUE(place(handle, "AAPL", OrderSide::Buy, 100, OrderType::Market));

    // A sell stop below the market waits, then fills at the bid once reached.
    auto stop_req = request_of("AAPL", OrderSide::Sell, 10, OrderType::StopMarket);
    stop_req.stop_price = 98.0;
    auto stop = handle.place_order(stop_req);
    ASSERT_TRUE(stop) << stop.error().display();
    const std::string stop_id = order_id_of(*stop);
    auto waiting = events.await<ev::Orders>(order_is(stop_id, "PENDING"));
    ASSERT_TRUE(waiting);
    EXPECT_EQ(only(*waiting).order_type, "STOP");
    EXPECT_EQ(only(*waiting).stop_price, 98.0);
    auto placed = fake.wait_records("placeOrder", 2);
    ASSERT_EQ(placed.size(), 2u);
    EXPECT_EQ(placed[1]["named"]["order_type"], "STP");
    EXPECT_EQ(placed[1]["named"]["aux_price"], "98.0");
    price(97.99);
    auto stopped = events.await<ev::Orders>(order_is(stop_id, "FILLED"));
    ASSERT_TRUE(stopped);
    EXPECT_EQ(only(*stopped).average_price, 97.99);

    // A trailing stop by 1.00 follows the bid up and triggers on the way down.
    price(100.0);
    auto trail_req = request_of("AAPL", OrderSide::Sell, 10, OrderType::TrailingStop);
    trail_req.trail_amount = 1.0;
    auto trail = handle.place_order(trail_req);
    ASSERT_TRUE(trail) << trail.error().display();
    const std::string trail_id = order_id_of(*trail);
    auto trailing = events.await<ev::Orders>(order_is(trail_id, "PENDING"));
    ASSERT_TRUE(trailing);
    EXPECT_EQ(only(*trailing).order_type, "TRAIL");
    EXPECT_EQ(only(*trailing).stop_price, 99.0);
    price(103.0);
    EXPECT_TRUE(events.await<ev::Orders>(
        [&](const ev::Orders& e) { return only(e).order_id == trail_id && only(e).stop_price == 102.0; }));
    price(101.99);
    auto trailed = events.await<ev::Orders>(order_is(trail_id, "FILLED"));
    ASSERT_TRUE(trailed);
    EXPECT_EQ(only(*trailed).average_price, 101.99);
    EXPECT_EQ(fake.records("placeOrder").back()["named"]["order_type"], "TRAIL");
    EXPECT_EQ(fake.records("placeOrder").back()["named"]["aux_price"], "1.0");

    // A modification: the same id again, answered with the new values.
    auto limit_req = request_of("AAPL", OrderSide::Buy, 10, OrderType::Limit);
    limit_req.limit_price = 95.0;
    auto limit = handle.place_order(limit_req);
    ASSERT_TRUE(limit);
    const std::string limit_id = order_id_of(*limit);
    ASSERT_TRUE(events.await<ev::Orders>(order_is(limit_id, "WORKING")));
    limit_req.limit_price = 95.5;
    limit_req.quantity = 15;
    auto modified = handle.modify_order(limit_id, limit_req);
    ASSERT_TRUE(modified) << modified.error().display();
    EXPECT_EQ(order_id_of(*modified), limit_id);
    const auto sent = fake.records("placeOrder");
    EXPECT_EQ(sent.back()["named"]["order_id"], limit_id);
    EXPECT_EQ(sent.back()["named"]["lmt_price"], "95.5");
    EXPECT_EQ(sent.back()["named"]["total_quantity"], "15");
    auto changed = events.await<ev::Orders>(
        [&](const ev::Orders& e) { return only(e).order_id == limit_id && only(e).limit_price == 95.5; });
    ASSERT_TRUE(changed);
    EXPECT_EQ(only(*changed).quantity, 15.0);
    EXPECT_EQ(only(*changed).status, "WORKING");
    // TWS refuses a change of side (error 105): Rejected, the order as it was.
    auto other_side = limit_req;
    other_side.side = OrderSide::Sell;
    EXPECT_EQ(handle.modify_order(limit_id, other_side).error().cause(), Error::Cause::Invalid);  // checked here first
    ASSERT_TRUE(handle.cancel_order(kAccount, limit_id));
    const auto ended = handle.modify_order(limit_id, limit_req);
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().cause(), Error::Cause::Invalid) << ended.error().display();  // no longer open

    // A bracket: the parent and the first child held, the last one transmits.
    price(100.0);
    BracketRequest bracket;
    bracket.entry = request_of("AAPL", OrderSide::Buy, 20, OrderType::Limit);
    bracket.entry.limit_price = 99.0;
    bracket.stop_loss = request_of("AAPL", OrderSide::Sell, 20, OrderType::StopMarket);
    bracket.stop_loss.stop_price = 97.0;
    bracket.take_profit = request_of("AAPL", OrderSide::Sell, 20, OrderType::Limit);
    bracket.take_profit.limit_price = 103.0;
    auto ids = handle.place_bracket(bracket);
    ASSERT_TRUE(ids) << ids.error().display();
    auto wire = fake.wait_records("placeOrder", sent.size() + 3);
    ASSERT_EQ(wire.size(), sent.size() + 3);
    const auto& parent = wire[wire.size() - 3]["named"];
    const auto& sl = wire[wire.size() - 2]["named"];
    const auto& tp = wire[wire.size() - 1]["named"];
    EXPECT_EQ(parent["order_id"], std::to_string(ids->entry));
    EXPECT_EQ(parent["transmit"], "0");
    EXPECT_EQ(parent["parent_id"], "0");
    EXPECT_EQ(sl["transmit"], "0");
    EXPECT_EQ(tp["transmit"], "1");
    for (const auto* child : {&sl, &tp}) {
        EXPECT_EQ((*child)["parent_id"], std::to_string(ids->entry));
        EXPECT_EQ((*child)["oca_group"], fmt::format("qv-bracket-{}", ids->entry));
        EXPECT_EQ((*child)["oca_type"], "2");
    }
    const std::string sl_id = std::to_string(ids->stop_loss), tp_id = std::to_string(ids->take_profit);
    ASSERT_TRUE(events.await<ev::Orders>(order_is(std::to_string(ids->entry), "WORKING")));
    ASSERT_TRUE(events.await<ev::Orders>(order_is(sl_id, "PENDING")));
    auto state = fake.control({{"op", "state"}})["state"];
    EXPECT_EQ(state["waiting"].size(), 2u) << state["waiting"].dump();  // out of the market until the fill
    // The parent fills 20 at 99: the children work for 20; the take-profit
    // fills and the stop-loss is cancelled with it.
    price(98.99);
    ASSERT_TRUE(events.await<ev::Orders>(order_is(std::to_string(ids->entry), "FILLED")));
    auto protecting = events.await<ev::Orders>(order_is(tp_id, "WORKING"));
    ASSERT_TRUE(protecting);
    EXPECT_EQ(only(*protecting).quantity, 20.0);
    price(103.0);
    ASSERT_TRUE(events.await<ev::Orders>(order_is(tp_id, "FILLED")));
    ASSERT_TRUE(events.await<ev::Orders>(order_is(sl_id, "CANCELLED")));
    handle.disconnect();
}

}  // namespace
}  // namespace quorvane::ibkr

namespace quorvane::ibkr {
namespace {

// Order ids belong to a client id, and TWS lists every client's open
// orders: a change asked on another connection is refused before anything
// is sent, since TWS would take the id as a new order of that connection.
TEST(IbkrOrderLife, AnOrderOfAnotherClientIdIsNotModifiedHere) {
    FakeTwsProcess fake(nlohmann::json{{"accounts", {kAccount}}}, {"--market", "--seed", "5"});
    ASSERT_TRUE(fake.control({{"op", "pause"}})["ok"]);
    ASSERT_TRUE(fake.control({{"op", "price"}, {"symbol", "AAPL"}, {"price", 100.0}, {"bid", 100.0},
                              {"ask", 100.01}, {"size", 1000}})["ok"]);
    auto placer = connect_paper(fake, 6401);
    ASSERT_TRUE(placer) << placer.error().display();
    auto request = request_of("AAPL", OrderSide::Buy, 10, OrderType::Limit);
    request.limit_price = 95.0;
    auto placed = placer->handle->place_order(request);
    ASSERT_TRUE(placed) << placed.error().display();
    const std::string id = order_id_of(*placed);
    ASSERT_EQ(fake.wait_records("placeOrder", 1).size(), 1u);
    const std::string placer_client = fake.records("startApi").front()["named"]["client_id"];

    auto other = connect_paper(fake, 6402);
    ASSERT_TRUE(other) << other.error().display();
    request.limit_price = 95.5;
    const auto refused = other->handle->modify_order(id, request);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().cause(), Error::Cause::Invalid);
    EXPECT_EQ(refused.error().display(),
              fmt::format("config error: Order {} was placed by client id {}; only that connection can change it; "
                          "nothing was sent",
                          id, placer_client));
    EXPECT_EQ(fake.records("placeOrder").size(), 1u);

    // The connection that placed it changes it.
    auto modified = placer->handle->modify_order(id, request);
    ASSERT_TRUE(modified) << modified.error().display();
    EXPECT_EQ(fake.wait_records("placeOrder", 2).back()["named"]["lmt_price"], "95.5");
}

// A fill is told once, in the order a front end can act on: the fill, the
// position it made (asked of TWS once), then the filled status, even where
// TWS tells the status before the execution.
TEST(IbkrOrderLife, AFillThenItsPositionThenTheFilledStatus) {
    FakeTwsProcess fake(nlohmann::json{{"accounts", {kAccount}}}, {"--market", "--seed", "9"});
    ASSERT_TRUE(fake.control({{"op", "pause"}})["ok"]);
    ASSERT_TRUE(fake.control({{"op", "price"}, {"symbol", "AAPL"}, {"price", 100.0}, {"bid", 100.0},
                              {"ask", 100.01}, {"size", 1000}})["ok"]);
    auto session = connect_paper(fake, 6410);
    ASSERT_TRUE(session) << session.error().display();
    auto stream = session->streamer->start();
    ASSERT_TRUE(stream);
    auto bought = place(*session->handle, "AAPL", OrderSide::Buy, 10, OrderType::Market);
    ASSERT_TRUE(bought) << bought.error().display();
    const std::string id = order_id_of(*bought);

    std::vector<std::string> told;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline && (told.empty() || told.back() != "filled")) {
        auto r = stream->events.recv_timeout(deadline - std::chrono::steady_clock::now());
        if (r.status != RecvStatus::Ok) break;
        if (const auto* f = std::get_if<ev::Fills>(&*r.value); f && f->fills.front().order_id == id)
            told.push_back("fill");
        else if (const auto* p = std::get_if<ev::Positions>(&*r.value); p && held(*p, "AAPL"))
            told.push_back("position");
        else if (const auto* o = std::get_if<ev::Orders>(&*r.value); o && o->orders.front().order_id == id &&
                                                                   o->orders.front().status == "FILLED")
            told.push_back("filled");
    }
    EXPECT_EQ(told, (std::vector<std::string>{"fill", "position", "filled"}));
    std::size_t asked = 0;
    bool after_order = false;
    for (const auto& r : fake.records()) {
        after_order = after_order || r["type"] == "placeOrder";
        asked += after_order && r["type"] == "reqPositions";
    }
    EXPECT_EQ(asked, 1u);
}

}  // namespace
}  // namespace quorvane::ibkr
