// A session lent by the agent, end to end in one process: the agent's loop
// (session, service, socket) on a thread of its own, a command's side
// attached over a real socket. Events arrive as the broker sent them, an
// operation runs once on the attached connection with its error intact, and
// nothing runs on any other connection.
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "cli_fakes.h"
#include "quorvane/agent.h"
#include "quorvane/agent_broker.h"
#include "quorvane/agent_protocol.h"
#include "quorvane/state_codec.h"
#include "quorvane/trading.h"
#include "loop.h"
#include "service.h"

namespace quorvane::agent {
namespace {

using namespace std::chrono_literals;

// Counts the orders it is given and answers each with `answer`. While
// `held`, an instrument look-up blocks the operations thread until released
// (at most 10 s); an order of `hang_quantity` shares hangs so too.
class OrderDesk final : public testing_fakes::FakeHandle {
public:
    Result<OrderAck> place_order(const OrderRequest& request) override {
        std::unique_lock lock(mutex);
        placed.push_back(request);
        if (hang_quantity && request.quantity == *hang_quantity) {
            in_order = true;
            released.wait_for(lock, 10s, [&] { return !hang_quantity; });
        }
        return answer;
    }
    Result<Instrument> get_instrument_info(const std::string& symbol) override {
        std::unique_lock lock(mutex);
        in_lookup = true;
        released.wait_for(lock, 10s, [&] { return !held; });
        return Instrument{.symbol = symbol};
    }
    Result<void> subscribe_quotes(const std::vector<std::string>& symbols) override {
        std::lock_guard lock(mutex);
        quoted.insert(symbols.begin(), symbols.end());
        return {};
    }
    Result<void> unsubscribe_quotes(const std::vector<std::string>& symbols) override {
        std::lock_guard lock(mutex);
        for (const auto& s : symbols) quoted.erase(s);
        return {};
    }
    std::size_t quotes_at_broker() {
        std::lock_guard lock(mutex);
        return quoted.size();
    }
    void release() {
        std::lock_guard lock(mutex);
        held = false;
        hang_quantity.reset();
        released.notify_all();
    }
    std::mutex mutex;
    std::condition_variable released;
    bool held = false, in_lookup = false, in_order = false;
    std::optional<double> hang_quantity;
    std::set<std::string> quoted;  // the quotes subscribed at the broker now
    std::vector<OrderRequest> placed;
    Result<OrderAck> answer = OrderAck{OrderAck::OrderId{42}};
};

// The broker's stream as the test writes it.
class ScriptedStreamer final : public BrokerStreamer {
public:
    explicit ScriptedStreamer(Receiver<BrokerEvent> events) : events_(std::move(events)) {}
    Result<EventStream> start() override { return EventStream{std::move(events_), StreamThread()}; }

private:
    Receiver<BrokerEvent> events_;
};

// The agent's stop: set from the test's thread, it also wakes the serving
// loop, which otherwise sleeps until something it waits for happens.
class StopSwitch {
public:
    StopSwitch() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~StopSwitch() { ::close(fd_); }
    StopSwitch& operator=(bool) {
        const std::uint64_t one = 1;
        (void)!::write(fd_, &one, sizeof one);
        return *this;
    }
    int fd() const { return fd_; }

private:
    int fd_;
};

Config dxtrade_config() {
    Config config;
    config.broker.broker_type = BrokerType::Dxtrade;
    config.broker.base_url = "https://broker.test/";
    return config;
}

// The agent: one live session on a scripted broker, served on a socket in a
// private runtime directory until the fixture ends, by the agent's own
// serving loop with no tick at all: its rounds sleep up to an hour, so
// everything below is answered only because the loop wakes for it.
class LentSession : public testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("quorvane-lent-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
        if (const char* saved = std::getenv("XDG_RUNTIME_DIR")) saved_ = saved;
        ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);

        auto [tx, rx] = make_channel<BrokerEvent>();
        broker_.emplace(std::move(tx));
        BrokerSession first;
        first.handle = handle_;
        first.streamer = std::make_unique<ScriptedStreamer>(std::move(rx));
        Account account;
        account.id = "D1001";
        first.state.apply(ev::Accounts{{account}, account});
        auto server = Server::open(socket_path(), limits_);
        ASSERT_TRUE(server) << server.error().message();
        loop_ = std::thread([this, first = std::move(first), server = std::move(*server)]() mutable {
            live::LiveSession session([] { return Result<BrokerSession>(fail(Error::config("no reconnect"))); },
                                      live::Options{.backoff = {1h, 1h, 1h}, .max_prints = 10, .clock = {}},
                                      std::move(first));
            Service service(session, identity_of(dxtrade_config()), 0, trading::system_now_ms, &server,
                            call_threads_);
            const Server::Dispatcher dispatch = [&](ConnectionId c, std::string_view r) {
                return service.dispatch(c, r);
            };
            Loop loop(server, session, service);
            for (bool stopping = false; !stopping;) {
                loop.take_in();
                up_ = session.link() == live::Link::Connected;
                stopping = loop.wait(1h, stop_.fd());
                rounds_ = loop.rounds();
            }
            if (whole_stop_) {
                loop.stop();
            } else {
                service.finish();
                server.serve(0ms, dispatch);
            }
            // The session's operations thread ends with the session: let a held look-up go.
            handle_->release();
        });
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!up_ && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
        ASSERT_TRUE(up_);
    }

    void TearDown() override {
        stop_ = true;
        if (loop_.joinable()) loop_.join();
        if (saved_) ::setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
        else ::unsetenv("XDG_RUNTIME_DIR");
        std::filesystem::remove_all(dir_);
    }

    // The next event of `stream` that is not an idle tick.
    static std::optional<BrokerEvent> next_event(EventStream& stream) {
        for (;;) {
            auto r = stream.events.recv_timeout(5s);
            if (r.status != RecvStatus::Ok) return std::nullopt;
            if (!std::holds_alternative<ev::Idle>(*r.value)) return std::move(*r.value);
        }
    }

    std::filesystem::path dir_;
    std::optional<std::string> saved_;
    std::shared_ptr<OrderDesk> handle_ = std::make_shared<OrderDesk>();
    std::optional<Sender<BrokerEvent>> broker_;
    // One call thread: every call queues behind the one before, as they do
    // once all of an agent's call threads are busy.
    std::size_t call_threads_ = 1;
    // The agent stops as it does when it runs (Loop::stop), waiting for what is under way.
    bool whole_stop_ = false;
    Limits limits_;
    std::thread loop_;
    StopSwitch stop_;
    std::atomic<bool> up_{false};
    std::atomic<std::uint64_t> rounds_{0};  // the serving loop's wake-ups so far
};

TEST_F(LentSession, EventsOperationsAndTheirErrorsCrossUnchanged) {
    auto attached = attach(dxtrade_config());
    ASSERT_TRUE(attached) << attached.error().message;
    BrokerSession& session = attached->session;
    EXPECT_EQ(session.state.current_account->id, "D1001");
    EXPECT_STREQ(session.handle->broker_name(), "fake");
    auto stream = session.streamer->start();
    ASSERT_TRUE(stream);
    ASSERT_TRUE(session.handle->subscribe_quotes({"AAPL"}));  // a front end is sent the quotes it asked for

    // The broker's events reach the command as they were sent.
    Order order;
    order.order_id = "77";
    order.instrument = "AAPL";
    order.quantity = 10;
    const BrokerEvent sent[] = {ev::Orders{"D1001", {order}},
                                ev::PriceUpdate{PriceQuote{.symbol = "AAPL", .bid = 100.0, .ask = 100.01}},
                                ev::OrderRejection{"77", "AAPL", "no buying power"}};
    for (const auto& event : sent) ASSERT_TRUE(broker_->send(event));
    for (const auto& event : sent) {
        const auto got = next_event(*stream);
        ASSERT_TRUE(got);
        EXPECT_EQ(codec::to_json(*got), codec::to_json(event));
    }

    // An order is placed once, as it was asked.
    const OrderRequest request{.symbol = "AAPL", .side = OrderSide::Sell, .quantity = 5, .type = OrderType::Limit,
                               .limit_price = 101.5, .position_effect = PositionEffect::Closing};
    const auto ack = session.handle->place_order(request);
    ASSERT_TRUE(ack) << ack.error().message();
    EXPECT_EQ(ack->confirmation(), "Order 42 submitted");
    {
        std::lock_guard lock(handle_->mutex);
        ASSERT_EQ(handle_->placed.size(), 1u);
        EXPECT_EQ(handle_->placed[0], request);
    }

    // A broker failure keeps its cause, so the desk classifies it as it would locally.
    handle_->answer = fail(Error::http("request timed out").with_cause(Error::Cause::Timeout));
    const auto timed_out = session.handle->place_order(request);
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().display(), Error::http("request timed out").display());
    EXPECT_EQ(trading::outcome_of(timed_out.error()), trading::SendResult::Kind::Unknown);
    handle_->answer = fail(Error::http("Insufficient buying power").with_cause(Error::Cause::Rejected));
    EXPECT_EQ(trading::outcome_of(session.handle->place_order(request).error()), trading::SendResult::Kind::Rejected);

    // The shared subscriptions are bounded.
    EXPECT_TRUE(session.handle->subscribe_quotes({"AAPL"}));
    EXPECT_FALSE(session.handle->subscribe_quotes(std::vector<std::string>(1000, "X")));

    // A call naming another connection of the agent runs nothing and says so.
    auto raw = Client::connect(socket_path(), 1s);
    ASSERT_TRUE(raw);
    const Json other_connection{{"op", "call"}, {"identity", identity_to_json(identity_of(dxtrade_config()))},
                                {"connection", 99}, {"stream", 0}, {"method", "place_order"},
                                {"args", {{"request", codec::to_json(request)}}}};
    const auto refused = raw->call(to_line(other_connection), 5s);
    ASSERT_TRUE(refused);
    const Json answer = Json::parse(*refused);
    EXPECT_EQ(answer["ok"], false);
    EXPECT_EQ(trading::outcome_of(error_from_json(answer["failure"])), trading::SendResult::Kind::Failed);
    std::lock_guard lock(handle_->mutex);
    EXPECT_EQ(handle_->placed.size(), 3u);
}

// The loop sleeps up to an hour a round: a call's answer and a pushed event
// come out because their arrival wakes it, each in a handful of wake-ups,
// and between them the agent does not wake at all.
TEST_F(LentSession, AnswersAndEventsGoOutWhenTheyArriveAndAnIdleAgentSleeps) {
    auto attached = attach(dxtrade_config());
    ASSERT_TRUE(attached) << attached.error().message;
    auto stream = attached->session.streamer->start();
    ASSERT_TRUE(stream);

    const std::uint64_t before_idle = rounds_;
    std::this_thread::sleep_for(300ms);
    EXPECT_LE(rounds_ - before_idle, 1u) << "an idle agent woke up";

    // A broker call that has finished is answered at once, not at the next tick.
    const std::uint64_t before_call = rounds_;
    const auto started = std::chrono::steady_clock::now();
    const auto info = attached->session.handle->get_instrument_info("AAPL");
    ASSERT_TRUE(info) << info.error().display();
    EXPECT_EQ(info->symbol, "AAPL");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_LE(rounds_ - before_call, 8u);

    // A pushed event is forwarded as soon as the broker's stream hands it over.
    ASSERT_TRUE(attached->session.handle->subscribe_quotes({"AAPL"}));
    const std::uint64_t before_event = rounds_;
    const BrokerEvent quote = ev::PriceUpdate{PriceQuote{.symbol = "AAPL", .bid = 100.0, .ask = 100.01}};
    ASSERT_TRUE(broker_->send(quote));
    const auto got = next_event(*stream);
    ASSERT_TRUE(got);
    EXPECT_EQ(codec::to_json(*got), codec::to_json(quote));
    EXPECT_LE(rounds_ - before_event, 4u);
}

TEST_F(LentSession, TheStreamEndsWhenTheAgentsLinkDropsAndOrdersAreThenRefused) {
    auto attached = attach(dxtrade_config());
    ASSERT_TRUE(attached) << attached.error().message;
    auto stream = attached->session.streamer->start();
    ASSERT_TRUE(stream);
    ASSERT_TRUE(broker_->send(ev::Disconnected{"server_close_frame"}));
    std::optional<BrokerEvent> last;
    while (auto event = next_event(*stream)) last = std::move(event);
    ASSERT_TRUE(last && std::holds_alternative<ev::Disconnected>(*last));

    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (up_ && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    const auto placed = attached->session.handle->place_order(OrderRequest{.symbol = "AAPL", .quantity = 1});
    ASSERT_FALSE(placed);
    EXPECT_EQ(trading::outcome_of(placed.error()), trading::SendResult::Kind::Failed);
    EXPECT_EQ(attach(dxtrade_config()).error().why, AttachFailure::Why::StreamDown);
    std::lock_guard lock(handle_->mutex);
    EXPECT_TRUE(handle_->placed.empty());
}

// A call queued behind a slow one is given up when its caller leaves (it
// reported the outcome unknown and may send again), and when the agent stops
// (its caller is told nothing was sent): in neither case is it sent later.
TEST_F(LentSession, AQueuedOrderIsNotSentOnceItsCallerLeftOrTheAgentStops) {
    auto attached = attach(dxtrade_config());
    ASSERT_TRUE(attached) << attached.error().message;
    const std::shared_ptr<BrokerHandle> handle = attached->session.handle;
    {
        std::lock_guard lock(handle_->mutex);
        handle_->held = true;
    }
    auto lookup = std::async(std::launch::async, [&] { return handle->get_instrument_info("AAPL"); });
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (;;) {
        {
            std::lock_guard lock(handle_->mutex);
            if (handle_->in_lookup) break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the look-up never reached the broker";
        std::this_thread::sleep_for(5ms);
    }

    // A command that stops waiting and exits: its socket closes with the order still queued.
    const OrderRequest request{.symbol = "AAPL", .side = OrderSide::Buy, .quantity = 1, .type = OrderType::Market};
    auto raw = Client::connect(socket_path(), 1s);
    ASSERT_TRUE(raw);
    const Json identity = identity_to_json(identity_of(dxtrade_config()));
    const auto attach_answer = raw->call(to_line(Json{{"op", "attach"}, {"identity", identity}, {"protocol", kProtocol}}), 5s);
    ASSERT_TRUE(attach_answer);
    const Json call{{"op", "call"},   {"identity", identity},         {"connection", Json::parse(*attach_answer)["connection"]},
                    {"stream", 0},    {"method", "place_order"},      {"args", {{"request", codec::to_json(request)}}}};
    auto leaving = Client::connect(socket_path(), 1s);
    ASSERT_TRUE(leaving);
    EXPECT_EQ(leaving->call(to_line(call), 100ms).error().cause(), Error::Cause::Timeout);  // and the socket closes
    std::this_thread::sleep_for(300ms);  // the agent notices within a few 5 ms rounds

    // One that is still waiting when the agent stops is told nothing was sent.
    auto waiting = Client::connect(socket_path(), 1s);
    ASSERT_TRUE(waiting);
    auto told = std::async(std::launch::async, [&] { return waiting->call(to_line(call), 10s); });
    std::this_thread::sleep_for(300ms);
    stop_ = true;
    const auto answer = told.get();
    ASSERT_TRUE(answer) << answer.error().display();
    const Json refused = Json::parse(*answer);
    EXPECT_EQ(refused["ok"], false);
    EXPECT_EQ(trading::outcome_of(error_from_json(refused["failure"])), trading::SendResult::Kind::Failed) << *answer;
    loop_.join();
    lookup.wait();
    std::lock_guard lock(handle_->mutex);
    EXPECT_TRUE(handle_->placed.empty()) << handle_->placed.size() << " orders were sent";
}

// What a front end subscribed is its own: when it leaves, the symbols no
// other front end wants are unsubscribed at the broker, and the agent's bound
// applies to what is live, not to every symbol that ever passed through it.
TEST_F(LentSession, AFrontEndsSubscriptionsGoWithItAndTheBoundIsOnWhatIsLive) {
    const auto symbols = [](const char* prefix, int n) {
        std::vector<std::string> out;
        for (int i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
        return out;
    };
    const auto eventually = [](const std::function<bool()>& done) {
        for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(10ms);
        return done();
    };
    {
        std::optional<Attached> first;
        if (auto a = attach(dxtrade_config())) first.emplace(std::move(*a));
        ASSERT_TRUE(first);
        auto other = attach(dxtrade_config());
        ASSERT_TRUE(other) << other.error().message;
        ASSERT_TRUE(first->session.handle->subscribe_quotes(symbols("A", 600)));
        ASSERT_TRUE(other->session.handle->subscribe_quotes({"A0", "MSFT"}));
        ASSERT_TRUE(eventually([&] { return handle_->quotes_at_broker() == 601; }));
        // The other front end stays: what it wants stays subscribed.
        first.reset();
        ASSERT_TRUE(eventually([&] { return handle_->quotes_at_broker() == 2; })) << handle_->quotes_at_broker();
        std::lock_guard lock(handle_->mutex);
        EXPECT_EQ(handle_->quoted, (std::set<std::string>{"A0", "MSFT"}));
    }
    ASSERT_TRUE(eventually([&] { return handle_->quotes_at_broker() == 0; }));

    auto next = attach(dxtrade_config());
    ASSERT_TRUE(next) << next.error().message;
    const auto again = next->session.handle->subscribe_quotes(symbols("B", 600));
    EXPECT_TRUE(again) << again.error().display();
    const auto over = next->session.handle->subscribe_quotes(symbols("C", 401));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(), "the agent keeps at most 1000 symbols per feed");
}

// A quote nobody subscribes any more is not handed out: a front end that
// attaches later finds no price for it (so it asks for one) rather than the
// price that stood when the last subscriber left, and one still on its way
// from the broker when the quotes were stopped is not kept either. Once
// subscribed again, the desk's price is the broker's new one.
TEST_F(LentSession, AQuoteNobodyWantsIsDroppedSoAPriceCheckNeverUsesAFrozenOne) {
    const auto eventually = [](const std::function<bool()>& done) {
        for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(10ms);
        return done();
    };
    const BrokerEvent at_100 = ev::PriceUpdate{PriceQuote{.symbol = "AAPL", .bid = 99.99, .ask = 100.0, .last = 100.0}};
    auto watcher = attach(dxtrade_config());
    {
        auto quoting = attach(dxtrade_config());
        ASSERT_TRUE(quoting && watcher);
        auto stream = quoting->session.streamer->start();
        ASSERT_TRUE(stream);
        ASSERT_TRUE(quoting->session.handle->subscribe_quotes({"AAPL"}));
        ASSERT_TRUE(broker_->send(at_100));
        const auto got = next_event(*stream);
        ASSERT_TRUE(got);
        EXPECT_EQ(codec::to_json(*got), codec::to_json(at_100));
        stream->thread.stop();  // the front end leaves
    }
    ASSERT_TRUE(eventually([&] { return handle_->quotes_at_broker() == 0; }));
    // A quote the broker sent before it took the unsubscription in, then an
    // account event every stream gets: once it arrives, the agent has taken in both.
    auto watching = watcher->session.streamer->start();
    ASSERT_TRUE(watching);
    ASSERT_TRUE(broker_->send(at_100));
    Order order;
    order.order_id = "5";
    ASSERT_TRUE(broker_->send(ev::Orders{"D1001", {order}}));
    const auto orders = next_event(*watching);
    ASSERT_TRUE(orders);
    ASSERT_TRUE(std::holds_alternative<ev::Orders>(*orders)) << codec::to_json(*orders);

    auto later = attach(dxtrade_config());
    ASSERT_TRUE(later) << later.error().message;
    AppState& state = later->session.state;
    EXPECT_EQ(trading::reference_price(state, "AAPL"), std::nullopt);
    auto stream = later->session.streamer->start();
    ASSERT_TRUE(stream);
    ASSERT_TRUE(later->session.handle->subscribe_quotes({"AAPL"}));
    const BrokerEvent at_200 = ev::PriceUpdate{PriceQuote{.symbol = "AAPL", .bid = 199.99, .ask = 200.0, .last = 200.0}};
    ASSERT_TRUE(broker_->send(at_200));
    auto fresh = next_event(*stream);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(codec::to_json(*fresh), codec::to_json(at_200));
    state.apply(std::move(*fresh));
    EXPECT_EQ(trading::reference_price(state, "AAPL"), 200.0);
}

// Each attached front end gets the market data of the symbols it asked for,
// and every change of the account.
TEST_F(LentSession, MarketDataGoesToWhoAskedForItAndAccountChangesToAll) {
    auto aapl = attach(dxtrade_config());
    auto msft = attach(dxtrade_config());
    ASSERT_TRUE(aapl && msft);
    auto aapl_stream = aapl->session.streamer->start();
    auto msft_stream = msft->session.streamer->start();
    ASSERT_TRUE(aapl_stream && msft_stream);
    ASSERT_TRUE(aapl->session.handle->subscribe_quotes({"AAPL"}));
    ASSERT_TRUE(aapl->session.handle->subscribe_timeandsale({"AAPL"}, {}));
    ASSERT_TRUE(msft->session.handle->subscribe_quotes({"MSFT"}));
    ASSERT_TRUE(msft->session.handle->subscribe_depth({"MSFT"}, {}));

    Order order;
    order.order_id = "9";
    order.instrument = "MSFT";
    const BrokerEvent quote_a = ev::PriceUpdate{PriceQuote{.symbol = "AAPL", .bid = 100.0, .ask = 100.01}};
    const BrokerEvent quote_m = ev::PriceUpdate{PriceQuote{.symbol = "MSFT", .bid = 300.0, .ask = 300.01}};
    const BrokerEvent book_m = ev::MarketDepth{"MSFT", {{300.0, 100, {}}}, {}};
    const BrokerEvent print_a = ev::TimeAndSale{"AAPL", "NSDQ", 1, 100.0, 10};
    const BrokerEvent orders = ev::Orders{"D1001", {order}};
    for (const auto& e : {quote_a, quote_m, book_m, print_a, orders}) ASSERT_TRUE(broker_->send(e));

    const auto received = [&](EventStream& stream) {
        std::vector<Json> got;
        while (got.empty() || !std::holds_alternative<ev::Orders>(*codec::from_json<BrokerEvent>(got.back()))) {
            auto e = next_event(stream);
            if (!e) break;
            got.push_back(codec::to_json(*e));
        }
        return got;
    };
    EXPECT_EQ(received(*aapl_stream), (std::vector<Json>{codec::to_json(quote_a), codec::to_json(print_a),
                                                         codec::to_json(orders)}));
    EXPECT_EQ(received(*msft_stream), (std::vector<Json>{codec::to_json(quote_m), codec::to_json(book_m),
                                                         codec::to_json(orders)}));
}

// The agent as it runs: calls of different front ends side by side.
class LentSessionPool : public LentSession {
protected:
    LentSessionPool() { call_threads_ = 4; }

    // A forced market buy of `quantity` AAPL on the agent's account, as the desk sends it.
    static trading::OrderPlan buy(double quantity) {
        trading::OrderPlan plan;
        plan.intent = trading::OrderIntent{.action = trading::Action::Buy, .symbol = "AAPL",
                                           .quantity = static_cast<std::int64_t>(quantity), .force = true,
                                           .command = "buy"};
        plan.venue = trading::Venue{"fake", "D1001", true, {}};
        plan.request = OrderRequest{.symbol = "AAPL", .side = OrderSide::Buy, .quantity = quantity,
                                    .type = OrderType::Market, .position_effect = PositionEffect::Opening};
        plan.planned_ms = trading::system_now_ms();
        return plan;
    }
    std::vector<Json> trail() const {
        std::vector<Json> lines;
        std::ifstream in(dir_ / "audit.jsonl");
        for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
        return lines;
    }
};

// The broker hangs on one front end's order: that caller reports it unknown
// at its deadline, its next order (queued behind the hung one) is withdrawn
// unsent and never reaches the broker, another front end's order goes at
// once, and the hung order's answer, when it comes, is the trail's later
// outcome line, written by the agent.
TEST_F(LentSessionPool, AHungOrderHoldsOnlyItsCallerAndItsLateAnswerIsWrittenDown) {
    auto screen = attach(dxtrade_config());
    auto command = attach(dxtrade_config());
    ASSERT_TRUE(screen && command);
    const auto hung_handle = screen->session.handle;
    trading::Desk desk(std::make_shared<trading::AuditTrail>((dir_ / "audit.jsonl").string()));
    {
        std::lock_guard lock(handle_->mutex);
        handle_->hang_quantity = 1;
    }
    auto hung = std::async(std::launch::async, [&] { return desk.send_order(hung_handle, buy(1), 500ms); });
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (;;) {
        {
            std::lock_guard lock(handle_->mutex);
            if (handle_->in_order) break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the order never reached the broker";
        std::this_thread::sleep_for(5ms);
    }

    const auto queued = desk.send_order(hung_handle, buy(2), 300ms);
    ASSERT_TRUE(queued);
    EXPECT_EQ(queued->result.kind, trading::SendResult::Kind::Failed) << queued->result.text;

    const auto other = desk.send_order(command->session.handle, buy(3), 5s);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->result.kind, trading::SendResult::Kind::Sent) << other->result.text;
    {
        std::lock_guard lock(handle_->mutex);
        EXPECT_TRUE(handle_->hang_quantity.has_value()) << "the other order waited for the hung one";
    }

    const auto unknown = hung.get();
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->result.kind, trading::SendResult::Kind::Unknown) << unknown->result.text;
    handle_->release();

    std::vector<Json> lines;
    for (int i = 0; i < 300; ++i) {
        lines = trail();
        if (lines.size() >= 7) break;
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(lines.size(), 7u);
    const auto outcome_of = [&](const std::string& id) {
        std::vector<std::string> words;
        for (const auto& l : lines)
            if (l["event"] == "outcome" && l["id"] == id) words.push_back(l["outcome"].get<std::string>());
        return words;
    };
    EXPECT_EQ(outcome_of(unknown->intent_id), (std::vector<std::string>{"unknown", "late"}));
    EXPECT_EQ(outcome_of(queued->intent_id), (std::vector<std::string>{"failed"}));
    EXPECT_EQ(outcome_of(other->intent_id), (std::vector<std::string>{"acknowledged"}));
    const Json& late = lines.back();
    EXPECT_EQ(late["outcome"], "late");
    EXPECT_EQ(late["result"], "acknowledged");
    EXPECT_EQ(late["order_id"], "42");
    EXPECT_EQ(late["broker"], "fake");

    std::this_thread::sleep_for(200ms);
    std::lock_guard lock(handle_->mutex);
    std::vector<double> placed;
    for (const auto& r : handle_->placed) placed.push_back(r.quantity);
    EXPECT_EQ(placed, (std::vector<double>{1, 3})) << "the withdrawn order reached the broker";
}

// The agent is asked to stop while an order whose caller stopped waiting is
// still at the broker: the stop says how long it may take, the agent waits
// for the broker's answer, and that answer is in the audit trail before the
// agent's serving thread has ended.
class LentSessionStopping : public LentSessionPool {
protected:
    LentSessionStopping() { whole_stop_ = true; }
};

TEST_F(LentSessionStopping, AnOrderItsCallerStoppedWaitingForIsWaitedForAndItsLateAnswerWritten) {
    auto screen = attach(dxtrade_config());
    ASSERT_TRUE(screen) << screen.error().message;
    trading::Desk desk(std::make_shared<trading::AuditTrail>((dir_ / "audit.jsonl").string()));
    {
        std::lock_guard lock(handle_->mutex);
        handle_->hang_quantity = 1;
    }
    const auto unknown = desk.send_order(screen->session.handle, buy(1), 300ms);
    ASSERT_TRUE(unknown);
    ASSERT_EQ(unknown->result.kind, trading::SendResult::Kind::Unknown) << unknown->result.text;

    auto raw = Client::connect(socket_path(), 1s);
    ASSERT_TRUE(raw);
    const auto stopping = raw->call(to_line(Json{{"op", "stop"}}), 5s);
    ASSERT_TRUE(stopping) << stopping.error().display();
    const Json answer = Json::parse(*stopping);
    EXPECT_EQ(answer["ok"], true);
    EXPECT_GT(answer.value("waitMs", 0), 0) << *stopping;
    // The broker answers at last, after the stop's own lingering for requests (Loop::kLinger).
    std::this_thread::sleep_for(Loop::kLinger + 500ms);
    handle_->release();
    loop_.join();

    std::vector<std::string> outcomes;
    for (const auto& l : trail())
        if (l["event"] == "outcome" && l["id"] == unknown->intent_id) outcomes.push_back(l["outcome"].get<std::string>());
    EXPECT_EQ(outcomes, (std::vector<std::string>{"unknown", "late"}));
}

// Many front ends attached: the streams take only their share of the
// connections, so an attached front end's order still finds room, and the
// front end that could not attach is told why.
class LentSessionCrowded : public LentSession {
protected:
    LentSessionCrowded() { limits_ = Limits{.max_clients = 6, .max_streams = 3}; }
};

TEST_F(LentSessionCrowded, StreamsLeaveRoomForOrdersAndTheFrontEndTurnedAwayIsToldWhy) {
    std::vector<Attached> attached;
    std::optional<AttachFailure> refused;
    for (int i = 0; i < 6 && !refused; ++i) {
        auto a = attach(dxtrade_config());
        if (a) attached.push_back(std::move(*a));
        else refused = a.error();
    }
    EXPECT_EQ(attached.size(), 3u);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->why, AttachFailure::Why::Unusable);
    EXPECT_EQ(refused->message, "the agent has 3 front ends attached, the most it takes beside their orders");
    ASSERT_FALSE(attached.empty());
    const auto placed = attached.front().session.handle->place_order(
        OrderRequest{.symbol = "AAPL", .side = OrderSide::Buy, .quantity = 1, .type = OrderType::Market});
    ASSERT_TRUE(placed) << placed.error().display();
    std::lock_guard lock(handle_->mutex);
    EXPECT_EQ(handle_->placed.size(), 1u);
}

}  // namespace
}  // namespace quorvane::agent
