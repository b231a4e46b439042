// A short paper-trading session through the real DXtrade adapter against the
// simulator's market mode (seeded): connect, subscribe and watch prices move,
// rest a limit order and fill a marketable one, follow the position and the
// balances, cancel, close, and get a rejection with its reason. Every wait is
// on the event channel and bounded.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <thread>

#include "dxtrade_sim_process.h"
#include "place_text.h"
#include "quorvane/dxtrade.h"
#include "quorvane/format.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using quorvane::test_support::SimProcess;
using Json = nlohmann::json;

constexpr auto kWait = 10s;

// The two calls whose signatures are moving: connecting and placing an order.
Result<BrokerSession> connect_to(const std::string& url) {
    Config config;
    config.broker.broker_type = BrokerType::Dxtrade;
    config.broker.base_url = url;
    config.broker.session_username = "demo";
    config.broker.session_password = "demo";
    return dxtrade::connect(config);
}

struct OrderArgs {
    std::string symbol;
    std::string side;
    double quantity = 0;
    std::string type = "MARKET";
    std::optional<double> limit;
    std::string tif = "DAY";
};

Result<std::string> place(BrokerHandle& handle, const OrderArgs& o) {
    return test_support::place_text(handle, o.symbol, o.side, o.quantity, o.type, o.limit, std::nullopt, o.tif,
                               std::nullopt, std::nullopt);
}

const Order* find_order(const ev::Orders& orders, const std::string& id) {
    for (const auto& o : orders.orders)
        if (o.order_id == id) return &o;
    return nullptr;
}

const Position* find_position(const ev::Positions& positions, const std::string& symbol) {
    for (const auto& p : positions.positions)
        if (p.symbol == symbol) return &p;
    return nullptr;
}

class DxTradeMarket : public ::testing::Test {
protected:
    void SetUp() override {
        sim_ = SimProcess::start_market(11, 20.0);
        ASSERT_TRUE(sim_) << "simulator did not start";
        auto session = connect_to(sim_->url);
        ASSERT_TRUE(session.has_value()) << session.error().message();
        state_ = std::move(session->state);
        handle_ = session->handle;
        auto stream = session->streamer->start();
        ASSERT_TRUE(stream.has_value()) << stream.error().message();
        events_.emplace(std::move(stream->events));
        thread_ = std::move(stream->thread);
    }
    void TearDown() override { events_.reset(); }

    // The first event of type T that `match` accepts, read within kWait; others are skipped.
    template <typename T>
    std::optional<T> wait_for(const std::function<bool(const T&)>& match = [](const T&) { return true; }) {
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        while (std::chrono::steady_clock::now() < deadline) {
            auto got = events_->recv_timeout(deadline - std::chrono::steady_clock::now());
            if (got.status != RecvStatus::Ok) return std::nullopt;
            if (auto* event = std::get_if<T>(&*got.value); event && match(*event)) return std::move(*event);
        }
        return std::nullopt;
    }

    // Waits for the ORDERS update that shows order `id` in `status`.
    std::optional<Order> wait_order(const std::string& id, const std::string& status) {
        auto orders = wait_for<ev::Orders>([&](const ev::Orders& e) {
            const Order* o = find_order(e, id);
            return o && o->status == status;
        });
        if (!orders) return std::nullopt;
        return *find_order(*orders, id);
    }

    std::string order_id_of(const Result<std::string>& reply) {
        EXPECT_TRUE(reply.has_value()) << reply.error().message();
        if (!reply) return "";
        return std::to_string(Json::parse(*reply).at("orderId").get<long long>());
    }

    std::unique_ptr<SimProcess> sim_;
    AppState state_;
    std::shared_ptr<BrokerHandle> handle_;
    std::optional<Receiver<BrokerEvent>> events_;
    StreamThread thread_;
};

TEST_F(DxTradeMarket, PaperTradingSession) {
    const std::string account = state_.current_account_id().value_or("");
    ASSERT_EQ(account, "D1001");
    ASSERT_TRUE(state_.metrics && state_.metrics->cash_without_loan);

    // Subscribed prices move; depth and prints arrive for the subscribed symbol only.
    ASSERT_TRUE(handle_->subscribe_quotes({"NVDA"}));
    ASSERT_TRUE(handle_->subscribe_depth({"NVDA"}, {}));
    ASSERT_TRUE(handle_->subscribe_timeandsale({"NVDA"}, {}));
    std::optional<PriceQuote> first;
    auto moved = wait_for<ev::PriceUpdate>([&](const ev::PriceUpdate& e) {
        EXPECT_EQ(e.quote.symbol, "NVDA");
        if (!e.quote.bid || !e.quote.ask) return false;
        EXPECT_GT(*e.quote.ask, *e.quote.bid);
        if (!first) first = e.quote;
        return *e.quote.bid != *first->bid || *e.quote.ask != *first->ask;
    });
    ASSERT_TRUE(moved) << "no price move within the wait";
    auto depth = wait_for<ev::MarketDepth>();
    ASSERT_TRUE(depth);
    EXPECT_EQ(depth->symbol, "NVDA");
    ASSERT_EQ(depth->bids.size(), 10u);  // the paper market's whole book
    EXPECT_LT(depth->bids[0].price, depth->asks[0].price);
    auto print = wait_for<ev::TimeAndSale>();
    ASSERT_TRUE(print);
    EXPECT_EQ(print->symbol, "NVDA");
    EXPECT_GT(print->size, 0);

    // From here on prices change only when the test says so.
    ASSERT_FALSE(sim_->control("/__sim/market/pause").is_null());
    ASSERT_FALSE(sim_->control("/__sim/market/price", {{"symbol", "NVDA"}, {"price", 120.0}, {"size", 1000}}).is_null());
    const double cash_before = *state_.metrics->cash_without_loan;  // nothing traded since connecting

    // A resting limit works; a marketable order works, then fills at the ask.
    const std::string resting =
        order_id_of(place(*handle_, {.symbol = "NVDA", .side = "BUY", .quantity = 10, .type = "LIMIT",
                                     .limit = 110.0, .tif = "GTC"}));
    auto working = wait_order(resting, "WORKING");
    ASSERT_TRUE(working);
    EXPECT_EQ(working->limit_price, 110.0);
    EXPECT_EQ(working->final_status, false);

    const std::string market = order_id_of(place(*handle_, {.symbol = "NVDA", .side = "BUY", .quantity = 20}));
    ASSERT_TRUE(wait_order(market, "WORKING"));
    auto filled = wait_order(market, "COMPLETED");
    ASSERT_TRUE(filled);
    EXPECT_EQ(filled->average_price, 120.01);
    EXPECT_EQ(filled->filled_quantity, 20.0);
    EXPECT_EQ(filled->final_status, true);

    auto positions = wait_for<ev::Positions>([](const ev::Positions& e) { return find_position(e, "NVDA"); });
    ASSERT_TRUE(positions);
    const Position* nvda = find_position(*positions, "NVDA");
    EXPECT_EQ(nvda->quantity, 20.0);
    EXPECT_EQ(nvda->cost_basis, 120.01);
    EXPECT_NEAR(nvda->cost.value_or(0), 2400.2, 1e-6);
    auto after_fill = wait_for<ev::AccountMetrics>();
    ASSERT_TRUE(after_fill && after_fill->metrics.cash_without_loan);
    EXPECT_NEAR(*after_fill->metrics.cash_without_loan, cash_before - 2400.2, 0.005);

    // The price moves a dollar: open P&L follows by 20 x 1.00.
    sim_->control("/__sim/market/price", {{"symbol", "NVDA"}, {"price", 121.0}, {"size", 1000}});
    auto marked = wait_for<ev::AccountMetrics>();
    ASSERT_TRUE(marked && marked->metrics.open_pl && after_fill->metrics.open_pl);
    EXPECT_NEAR(*marked->metrics.open_pl - *after_fill->metrics.open_pl, 20.0, 0.005);

    // Cancel the resting order; close the position.
    ASSERT_TRUE(handle_->cancel_order(account, resting));
    ASSERT_TRUE(wait_order(resting, "CANCELED"));
    ASSERT_TRUE(handle_->close_position("NVDA", "NVDA"));
    auto flat = wait_for<ev::Positions>([](const ev::Positions& e) { return !find_position(e, "NVDA"); });
    ASSERT_TRUE(flat);
    EXPECT_EQ(flat->account_id, account);

    // A short sale of a hard-to-borrow symbol without a locate is rejected with its reason.
    const std::string refused = order_id_of(place(*handle_, {.symbol = "GME", .side = "SELL", .quantity = 10}));
    auto rejected = wait_order(refused, "REJECTED");
    ASSERT_TRUE(rejected);
    const std::string reason = "GME is hard to borrow: short sale needs an accepted locate for 10 shares";
    EXPECT_EQ(rejected->reject_reason, reason);
    auto rejection = wait_for<ev::OrderRejection>();
    ASSERT_TRUE(rejection);
    EXPECT_EQ(rejection->order_code, refused);
    EXPECT_EQ(rejection->symbol, "GME");
    EXPECT_EQ(rejection->reason, reason);

    // The order requests reached the server as the adapter wrote them.
    int orders_posted = 0;
    for (const auto& r : sim_->http_requests())
        if (r["path"] == "/api/orders/single") ++orders_posted;
    EXPECT_EQ(orders_posted, 3);
}

// The day's fills come from the order history the server pushes for the
// range: one per order that filled (a partial fill with what filled so far),
// none for a range without trading, and nothing is asked while no stream runs.
TEST_F(DxTradeMarket, FillsFromThePushedHistoryOfTheRange) {
    ASSERT_FALSE(sim_->control("/__sim/market/pause").is_null());
    ASSERT_FALSE(sim_->control("/__sim/market/price", {{"symbol", "NVDA"}, {"price", 120.0}, {"size", 100}}).is_null());
    const std::string partly = order_id_of(place(*handle_, {.symbol = "NVDA", .side = "BUY", .quantity = 300,
                                                            .type = "LIMIT", .limit = 120.01, .tif = "GTC"}));
    const auto partial = wait_order(partly, "PARTIALLY_FILLED");
    ASSERT_TRUE(partial);
    state_.apply(ev::Orders{"D1001", {*partial}});  // the account's working list as pushed

    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    auto fills = handle_->fetch_fills(now - 3'600'000, now + 60'000);
    ASSERT_TRUE(fills) << fills.error().message();
    std::vector<std::string> seen;
    for (const auto& f : *fills) seen.push_back(f.symbol + " " + to_text(f.side) + " " + fmtx::display_f64(f.quantity));
    // The demo account's opening buys, then the partial fill.
    EXPECT_EQ(seen, (std::vector<std::string>{"AAPL BUY 100", "TSLA BUY 20", "NVDA BUY 100"}));
    const Fill& nvda = fills->back();
    EXPECT_EQ(nvda.id, "order:" + partly);
    EXPECT_EQ(nvda.price, 120.01);
    EXPECT_EQ(nvda.account, "D1001");
    EXPECT_TRUE(nvda.whole_order);
    EXPECT_EQ(nvda.commission, std::nullopt);

    auto tomorrow = handle_->fetch_fills(now + 86'400'000, now + 2 * 86'400'000);
    ASSERT_TRUE(tomorrow) << tomorrow.error().message();
    EXPECT_TRUE(tomorrow->empty());

    // The lists that answered travel as history: applied, they leave the
    // account's working orders as they were (tomorrow's empty answer among them).
    int history_lists = 0;
    for (auto got = events_->try_recv(); got.status == RecvStatus::Ok; got = events_->try_recv()) {
        if (const auto* orders = std::get_if<ev::Orders>(&*got.value))
            history_lists += orders->scope == ev::Orders::Scope::History;
        state_.apply(std::move(*got.value));
    }
    EXPECT_GE(history_lists, 2);
    const auto working = std::find_if(state_.orders.begin(), state_.orders.end(),
                                      [&](const Order& o) { return o.order_id == partly; });
    ASSERT_NE(working, state_.orders.end()) << "a history answer replaced the working orders";
    EXPECT_EQ(working->status, "PARTIALLY_FILLED");

    auto idle = connect_to(sim_->url);  // its stream never started
    ASSERT_TRUE(idle) << idle.error().message();
    const auto asked = [&] {
        int n = 0;
        for (const auto& r : sim_->http_requests())
            if (r["path"] == "/api/orders/historyToOrders") ++n;
        return n;
    };
    const int before = asked();
    auto refused = idle->handle->fetch_fills(0, now);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().cause(), Error::Cause::Invalid);
    EXPECT_EQ(refused.error().display(),
              "config error: the push stream is not running: the order history arrives on it");
    EXPECT_EQ(asked(), before);
}

// The broker pushes a history answer and the account's own lists alike:
// an order that fills while a fills request waits is still seen live (the
// bracket holder, acknowledgements and modify follow it), and the request
// still gets its answer.
TEST_F(DxTradeMarket, AnOrderFillingWhileFillsAreFetchedIsSeenLive) {
    ASSERT_FALSE(sim_->control("/__sim/market/pause").is_null());
    ASSERT_FALSE(sim_->control("/__sim/market/price", {{"symbol", "NVDA"}, {"price", 120.0}, {"size", 1000}}).is_null());
    const std::string resting = order_id_of(place(*handle_, {.symbol = "NVDA", .side = "BUY", .quantity = 10,
                                                             .type = "LIMIT", .limit = 110.0, .tif = "GTC"}));
    ASSERT_TRUE(wait_order(resting, "WORKING"));

    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    std::optional<Result<std::vector<Fill>>> fetched;
    std::thread fetch([&] { fetched = handle_->fetch_fills(now - 3'600'000, now + 60'000); });
    // The answer comes first; the fill is pushed while the request still waits.
    ASSERT_TRUE(wait_for<ev::Orders>());
    sim_->control("/__sim/market/price", {{"symbol", "NVDA"}, {"price", 109.0}, {"size", 1000}});
    auto live = wait_for<ev::Orders>([&](const ev::Orders& e) {
        const BrokerEvent event(e);
        const auto* seen = live_orders(event);
        const Order* o = seen ? find_order(*seen, resting) : nullptr;
        return o && o->status == "COMPLETED";
    });
    fetch.join();
    ASSERT_TRUE(live) << "the fill was pushed during the request and not passed on as the account's";
    ASSERT_TRUE(fetched && *fetched) << (fetched ? fetched->error().message() : "no answer");
    EXPECT_FALSE((*fetched)->empty());
}

}  // namespace
}  // namespace quorvane
