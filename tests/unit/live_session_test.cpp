// The long-lived session: events applied as they arrive, depth and prints per
// subscribed symbol, reconnect with a growing back-off and resubscription,
// nothing left behind across many reconnects; then the same against both
// rigs, whose servers drop the connection mid-session.
#include "quorvane/live.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <fstream>
#include <mutex>

#include "dxtrade_sim_process.h"
#include "fake_tws_process.h"

namespace quorvane::live {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Counts the FakeHandle objects alive in the whole process; the constructor adds one and the
// destructor takes one away. It is atomic because handles may be made and released on the
// session's own threads while the test thread reads the count.
std::atomic<int> g_handles_alive{0};

// Records what the session asks of the broker.
class FakeHandle final : public BrokerHandle {
public:
    FakeHandle() { ++g_handles_alive; }
    ~FakeHandle() override { --g_handles_alive; }

    Result<OrderAck> place_order(const OrderRequest&) override { return fail(Error::config("not here")); }
    Result<std::string> cancel_order(const std::string&, const std::string&) override { return std::string(); }
    Result<std::string> close_position(const std::string&, const std::string&) override { return std::string(); }
    Result<std::vector<SymbolSuggest>> search_symbol(const std::string&) override {
        return std::vector<SymbolSuggest>{};
    }
    Result<Instrument> get_instrument_info(const std::string&) override { return Instrument{}; }
    Result<void> switch_account(const std::string&) override { return {}; }
    const char* broker_name() const override { return "fake"; }
    Result<void> subscribe_quotes(const std::vector<std::string>& symbols) override {
        return record("quotes", symbols, {});
    }
    Result<void> unsubscribe_quotes(const std::vector<std::string>& symbols) override {
        return record("quotes", {}, symbols);
    }
    Result<void> subscribe_depth(const std::vector<std::string>& add, const std::vector<std::string>& remove) override {
        return record("depth", add, remove);
    }
    Result<void> subscribe_timeandsale(const std::vector<std::string>& add,
                                       const std::vector<std::string>& remove) override {
        return record("prints", add, remove);
    }

    // Returns a copy made under the lock, so a test can compare the calls while the session is
    // still adding to them.
    std::vector<std::string> calls() const {
        std::lock_guard g(mutex_);
        return calls_;
    }

private:
    // Flattens one subscription call into one line, added symbols before removed ones: adding MSFT
    // and removing AAPL for depth gives "depth +MSFT -AAPL". The lock covers only the shared
    // vector, as the line is local. It returns success every time, so the session sees each
    // subscription as accepted.
    Result<void> record(const char* what, const std::vector<std::string>& add, const std::vector<std::string>& remove) {
        std::string line = what;
        for (const auto& s : add) line += " +" + s;
        for (const auto& s : remove) line += " -" + s;
        std::lock_guard g(mutex_);
        calls_.push_back(line);
        return {};
    }
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

// A stream that sends `events`, then ends with Disconnected{reason} once
// `drop` is requested (at once when `drop` is null) or the session stops it.
class FakeStreamer final : public BrokerStreamer {
public:
    FakeStreamer(std::vector<BrokerEvent> events, std::shared_ptr<StopSignal> drop)
        : events_(std::move(events)), drop_(std::move(drop)) {}
    // Moves the scripted events into the stream thread, so a second start would have none left to
    // send. Both signals are held by shared pointer: the thread can outlive this object, and the
    // test keeps its own hold on `drop` to end the stream later.
    Result<EventStream> start() override {
        auto [tx, rx] = make_channel<BrokerEvent>();
        auto stop = std::make_shared<StopSignal>();
        std::vector<std::thread> threads;
        threads.emplace_back([tx = std::move(tx), events = std::move(events_), drop = drop_, stop]() mutable {
            for (auto& e : events) tx.send(std::move(e));
            // The wait on `stop` doubles as the pause between looks at `drop`, so a drop is
            // noticed within about 10 ms. With a null `drop` the condition fails at once and the
            // stream ends right after its events.
            while (drop && !drop->requested() && !stop->wait_for(10ms)) {
            }
            // The reason tells the two endings apart, and a stop by the session wins if both
            // signals are set. The drop reason is the one the first test sees again as the link
            // detail "the server closed the stream".
            tx.send(ev::Disconnected{stop->requested() ? "stop_requested" : "server_close_frame"});
        });
        return EventStream{std::move(rx), StreamThread(std::move(threads), stop)};
    }

private:
    std::vector<BrokerEvent> events_;
    std::shared_ptr<StopSignal> drop_;
};

PriceQuote quote(const std::string& symbol, double bid, double ask) {
    PriceQuote q;
    q.symbol = symbol;
    q.bid = bid;
    q.ask = ask;
    return q;
}

// Venue and size are the same for every print; the tests tell prints apart by time.
ev::TimeAndSale sale(const std::string& symbol, std::int64_t time, double price) {
    return ev::TimeAndSale{symbol, "NSDQ", time, price, 100};
}

std::int64_t trading_now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Polls every few milliseconds until `done` holds; false after `limit`.
bool poll_until(LiveSession& s, const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    // The condition is checked only after a poll, so it sees whatever that poll changed. A
    // deadline that passes during the sleep returns false without one more check.
    const auto deadline = SteadyClock::now() + limit;
    while (SteadyClock::now() < deadline) {
        s.poll();
        if (done()) return true;
        std::this_thread::sleep_for(2ms);
    }
    return false;
}

// Hands out one scripted connection per connect; every handle made is kept
// (weakly) for the test to inspect.
struct Script {
    // Guards the vectors and the failure count, which the connector changes while the test reads
    // them. `events` and `hold` are set before the session is built and left alone afterwards.
    std::mutex mutex;
    // Weak, so the script never keeps a connection alive itself; an expired entry shows that the
    // session has let the handle go.
    std::vector<std::weak_ptr<FakeHandle>> handles;
    // Has one entry per successful connect, in step with `handles`. The entry is null when `hold`
    // is false, so drop() may be used only with held streams.
    std::vector<std::shared_ptr<StopSignal>> drops;
    // Failed connects are recorded here too, so the indexes differ from `handles` once there are
    // failures: after four of them, attempts[4] belongs to handles[0].
    std::vector<SteadyClock::time_point> attempts;
    int failures_first = 0;  // connects that fail before the first success
    std::function<std::vector<BrokerEvent>()> events = [] { return std::vector<BrokerEvent>{}; };
    bool hold = true;  // streams stay up until dropped

    // The returned function captures `this`, so the script must outlive the session. The tests
    // declare the script first, which destroys it last.
    Connector connector() {
        return [this]() -> Result<BrokerSession> {
            std::lock_guard g(mutex);
            attempts.push_back(SteadyClock::now());
            if (failures_first > 0) {
                --failures_first;
                return fail(Error::config("connection refused"));
            }
            auto handle = std::make_shared<FakeHandle>();
            handles.push_back(handle);
            auto drop = hold ? std::make_shared<StopSignal>() : nullptr;
            drops.push_back(drop);
            BrokerSession session;
            // Seeds the state with its account before the stream starts; none of the scripted
            // events carries one, yet the first test expects "A1" as the current account.
            session.state.apply(ev::Accounts{{Account{.id = "A1"}}, Account{.id = "A1"}});
            session.handle = handle;
            session.streamer = std::make_unique<FakeStreamer>(events(), drop);
            return session;
        };
    }
    // Gives null both for a connection not made yet and for one already released. The result is a
    // strong reference, so keeping it in a variable would keep the handle alive and spoil the
    // release checks.
    std::shared_ptr<FakeHandle> handle(std::size_t i) {
        std::lock_guard g(mutex);
        return i < handles.size() ? handles[i].lock() : nullptr;
    }
    void drop(std::size_t i) {
        std::lock_guard g(mutex);
        drops.at(i)->request();
    }
};

TEST(LiveSession, AppliesEventsKeepsDepthAndPrintsAndResubscribesAfterReconnect) {
    Script script;
    script.events = [] {
        return std::vector<BrokerEvent>{ev::PriceUpdate{quote("AAPL", 10.00, 10.02)},
                                        ev::MarketDepth{"AAPL", {{10.00, 300, {}}}, {{10.02, 200, {}}}},
                                        ev::MarketDepth{"MSFT", {{1, 1, {}}}, {}},
                                        sale("AAPL", 1, 10.02), sale("AAPL", 2, 10.01), sale("AAPL", 3, 10.00),
                                        sale("MSFT", 4, 1.0)};
    };
    // The back-off values are the first wait, the cap and the time up that counts as healthy. A
    // first wait of 300 ms leaves polls every 2 ms ample time to see the link down, and a limit of
    // two prints forces the oldest of the three AAPL prints out.
    LiveSession s(script.connector(), Options{.backoff = {300ms, 1s, 1h}, .max_prints = 2, .clock = {}});
    std::vector<std::string> seen;
    s.set_observer([&](const BrokerEvent& e, const AppState& before) {
        if (std::holds_alternative<ev::PriceUpdate>(e)) seen.push_back(before.quotes.contains("AAPL") ? "after" : "before");
    });
    s.set_quotes({"AAPL"});
    s.set_depth({"AAPL"});
    s.set_prints({"AAPL"});

    ASSERT_TRUE(poll_until(s, [&] { return s.prints("AAPL") && s.prints("AAPL")->size() == 2 && s.book("AAPL"); }));
    EXPECT_EQ(s.link(), Link::Connected);
    EXPECT_EQ(s.state().current_account_id(), "A1");
    EXPECT_EQ(s.state().quotes.at("AAPL").ask, 10.02);
    EXPECT_EQ(seen, std::vector<std::string>{"before"});  // the observer sees an event before it is applied
    EXPECT_TRUE(s.quote_time("AAPL"));
    EXPECT_EQ(s.book("AAPL")->bids.at(0).size, 300);
    // MSFT events arrived on the same stream, but only AAPL was asked for, so neither a book nor
    // prints are kept for MSFT.
    EXPECT_EQ(s.book("MSFT"), nullptr);
    EXPECT_EQ(s.prints("MSFT"), nullptr);
    const auto& tape = *s.prints("AAPL");
    EXPECT_EQ(tape[0].sale.time, 3);  // newest first, the oldest dropped
    EXPECT_EQ(tape[1].sale.time, 2);
    // The sale event has no bid or ask; the session adds them from the quote that came earlier in
    // the stream.
    EXPECT_EQ(tape[0].bid, 10.00);
    EXPECT_EQ(tape[0].ask, 10.02);
    const std::vector<std::string> subscribed{"quotes +AAPL", "depth +AAPL", "prints +AAPL"};
    // Waits for the count first, since the events above can be applied before all three
    // subscriptions have reached the handle.
    ASSERT_TRUE(poll_until(s, [&] { return script.handle(0)->calls().size() == 3; }));
    EXPECT_EQ(script.handle(0)->calls(), subscribed);

    // The server drops the connection: the session says so, waits, reconnects
    // and sends the same subscriptions on the new connection.
    script.drop(0);
    ASSERT_TRUE(poll_until(s, [&] { return s.link() == Link::Down; }));
    EXPECT_EQ(s.link_detail(), "the server closed the stream");
    EXPECT_TRUE(s.retry_at_ms());
    // There is no handle while the link is down, so a caller cannot send an order to the dropped
    // connection.
    EXPECT_EQ(s.handle(), nullptr);
    ASSERT_TRUE(poll_until(s, [&] { return s.connections() == 2 && s.link() == Link::Connected; }));
    ASSERT_TRUE(poll_until(s, [&] { return script.handle(1) && script.handle(1)->calls().size() == 3; }));
    EXPECT_EQ(script.handle(1)->calls(), subscribed);
    EXPECT_EQ(script.handle(0), nullptr);  // the old connection is gone

    // Changes while connected go out as differences.
    s.set_depth({"MSFT"});
    ASSERT_TRUE(poll_until(s, [&] { return script.handle(1)->calls().size() == 4; }));
    EXPECT_EQ(script.handle(1)->calls().back(), "depth +MSFT -AAPL");
    EXPECT_EQ(s.book("AAPL"), nullptr);
}

// A change of the quoted symbols sends the broker only what was added and
// what was dropped; a new connection gets the whole set.
TEST(LiveSession, AQuoteChangeGoesOutAsItsDifference) {
    Script script;
    LiveSession s(script.connector(), Options{.backoff = {50ms, 50ms, 1h}, .max_prints = 2, .clock = {}});
    ASSERT_TRUE(poll_until(s, [&] { return s.link() == Link::Connected; }));
    const auto calls_become = [&](std::size_t connection, const std::vector<std::string>& expected) {
        return poll_until(s, [&] {
            const auto handle = script.handle(connection);
            return handle && handle->calls().size() >= expected.size();
        }) && script.handle(connection)->calls() == expected;
    };
    s.set_quotes({"AAPL", "MSFT"});
    s.set_quotes({"AAPL", "MSFT", "IBM"});
    s.set_quotes({"AAPL", "IBM"});
    s.set_quotes({"IBM", "AAPL"});  // the same symbols: nothing to send
    s.set_quotes({"IBM", "AAPL", "TSLA"});
    EXPECT_TRUE(calls_become(0, {"quotes +AAPL +MSFT", "quotes +IBM", "quotes -MSFT", "quotes +TSLA"}))
        << testing::PrintToString(script.handle(0)->calls());

    script.drop(0);
    ASSERT_TRUE(poll_until(s, [&] { return s.connections() == 2 && s.link() == Link::Connected; }));
    EXPECT_TRUE(calls_become(1, {"quotes +IBM +AAPL +TSLA"})) << testing::PrintToString(script.handle(1)->calls());
}

// Every reason a stream of this program ends with reads as words, never as
// the code; an unknown reason (a broker's own text) is kept as it is.
TEST(LiveSession, StreamEndReasonsReadAsWords) {
    for (const char* code : {"server_close_frame", "read_error", "channel_disconnected",
                             "channel_disconnected_on_timeout", "connection_lost", "client_disconnected",
                             "stop_requested", "disconnected", "receiver_gone", "start_failed",
                             "agent_connection_lost", "agent_reconnected"}) {
        const std::string text = end_text(code);
        EXPECT_NE(text, code);
        EXPECT_EQ(text.find('_'), std::string::npos) << text;
    }
    EXPECT_EQ(end_text("the connection dropped"), "the connection dropped");
}

TEST(LiveSession, BackoffDoublesUpToItsCapAndResetsAfterAHealthyConnection) {
    Script script;
    // Four failures and one success make five attempts, hence four gaps to measure.
    script.failures_first = 4;
    LiveSession s(script.connector(), Options{.backoff = {40ms, 100ms, 150ms}, .max_prints = 10, .clock = {}});
    ASSERT_TRUE(poll_until(s, [&] { return s.link() == Link::Connected; }));
    EXPECT_EQ(s.connections(), 1U);
    {
        // Taken only after polling has ended: the connector locks the same mutex, so holding it
        // during a poll would block the connect being waited for.
        std::lock_guard g(script.mutex);
        ASSERT_EQ(script.attempts.size(), 5U);
        // The wait doubles from 40 to 80 ms; the next doubling would be 160 ms, so the cap of 100
        // ms holds from the third wait on. The lower bound is strict, while the upper one allows
        // 400 ms for a slow machine.
        const std::chrono::milliseconds expected[] = {40ms, 80ms, 100ms, 100ms};
        for (std::size_t i = 0; i < 4; ++i) {
            const auto gap = script.attempts[i + 1] - script.attempts[i];
            EXPECT_GE(gap, expected[i]) << "attempt " << i + 1;
            EXPECT_LT(gap, expected[i] + 400ms) << "attempt " << i + 1;
        }
    }
    // Up for longer than `healthy`: the next wait starts again from `first`.
    std::this_thread::sleep_for(200ms);
    script.drop(0);
    ASSERT_TRUE(poll_until(s, [&] { return s.connections() == 2; }));
    std::lock_guard g(script.mutex);
    // attempts[4] is the connect that succeeded, so this gap holds the 200 ms sleep as well as the
    // 40 ms wait.
    const auto gap = script.attempts[5] - script.attempts[4];
    EXPECT_GE(gap, 200ms + 40ms);
    EXPECT_LT(gap, 200ms + 40ms + 400ms);
}

// A connector that knows the next attempt can succeed soon (retry_soon)
// replaces the back-off's wait without growing it; reconnect() ends the
// connection, or the wait before the next attempt, at once, and the owner
// sees no Down for it.
TEST(LiveSession, ASoonerRetryAndAReconnectAskedForSkipTheBackoff) {
    Script script;
    script.failures_first = 2;
    std::atomic<bool> soon{true};
    Options options{.backoff = {1h, 1h, 1h}, .max_prints = 10, .clock = {}};
    options.retry_soon = [&]() -> std::optional<std::chrono::milliseconds> {
        if (soon) return 20ms;
        return std::nullopt;
    };
    LiveSession s(script.connector(), options);
    ASSERT_TRUE(poll_until(s, [&] { return s.link() == Link::Connected; }, 5s));
    script.drop(0);
    ASSERT_TRUE(poll_until(s, [&] { return s.connections() == 2 && s.link() == Link::Connected; }, 5s));

    // Asked while connected: a new connection, never shown as Down.
    bool down = false;
    s.reconnect();
    ASSERT_TRUE(poll_until(
        s,
        [&] {
            down = down || s.link() == Link::Down;
            return s.connections() == 3 && s.link() == Link::Connected;
        },
        5s));
    EXPECT_FALSE(down);
    EXPECT_EQ(script.handle(1), nullptr) << "the connection left is let go";

    // Without a sooner retry the back-off holds (an hour here); a reconnect
    // asked for ends the wait.
    soon = false;
    script.drop(2);
    ASSERT_TRUE(poll_until(s, [&] { return s.link() == Link::Down; }, 5s));
    EXPECT_GT(*s.retry_at_ms() - trading_now(), 3'000'000);
    s.reconnect();
    ASSERT_TRUE(poll_until(s, [&] { return s.connections() == 4 && s.link() == Link::Connected; }, 5s));
}

// Linux lists each thread of the process as an entry in this directory; the names starting with a
// dot are the directory links. Returns 0 if the directory cannot be opened.
int thread_count() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (const dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

// Reads the resident memory of the process. The label is six characters long, and std::stol skips
// the blanks after it and stops before the unit. Returns -1 if there is no such line.
long rss_kb() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizer builds hold on to freed memory and add their own bookkeeping, so growth in resident
// memory says little there. The thread and handle checks still apply.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

TEST(LiveSession, AThousandReconnectsHoldThreadsHandlesAndMemoryFlat) {
    // Taken before the session exists, as the baseline for both thread checks below.
    const int threads_before = thread_count();
    Script script;
    script.hold = false;  // every stream ends right after its events
    script.events = [] {
        return std::vector<BrokerEvent>{ev::PriceUpdate{quote("AAPL", 10, 10.01)}, sale("AAPL", 1, 10)};
    };
    long rss_at_100 = 0;
    int max_threads = 0;
    {
        // Zero waits let a thousand reconnects fit into the 120 s limit. The enclosing block
        // destroys the session before the final counts are taken.
        LiveSession s(script.connector(), Options{.backoff = {0ms, 0ms, 0ms}, .max_prints = 50, .clock = {}});
        s.set_quotes({"AAPL"});
        s.set_prints({"AAPL"});
        const bool reached = poll_until(
            s,
            [&] {
                max_threads = std::max(max_threads, thread_count());
                // Samples once, at the first poll that sees 100 or more connections, so that
                // start-up allocations are not counted as growth.
                if (s.connections() >= 100 && rss_at_100 == 0) rss_at_100 = rss_kb();
                return s.connections() >= 1000;
            },
            120s);
        ASSERT_TRUE(reached) << "connections: " << s.connections();
        // The link and operations threads plus one stream thread.
        EXPECT_LE(max_threads, threads_before + 3);
        // Even after a thousand connects at most one handle may be left, so each old connection
        // must be released and not collected.
        EXPECT_LE(g_handles_alive.load(), 1);
        if (!kSanitized) {
            EXPECT_LT(rss_kb() - rss_at_100, 4096) << "kB grown from the 100th to the 1000th connection";
        }
    }
    // Threads an earlier test left to finish may have ended meanwhile.
    EXPECT_LE(thread_count(), threads_before);
    EXPECT_EQ(g_handles_alive.load(), 0);
}

// ---- against the rigs ----------------------------------------------------------

TEST(LiveSessionRigs, FakeTwsDropsTheConnectionAndQuotesResumeUnderTheSameClientId) {
    test_support::FakeTwsProcess fake(nlohmann::json{{"accounts", {"DU1234567"}}},
                                 {"--market", "--seed", "3", "--rate", "20"});
    LiveSession s(connector_for(fake.config(2301)), Options{.backoff = {200ms, 1s, 1h}, .max_prints = 50, .clock = {}});
    s.set_quotes({"AAPL"});
    ASSERT_TRUE(poll_until(s, [&] { return s.quote_time("AAPL").has_value(); }, 20s)) << s.link_detail();
    fake.control({{"op", "disconnect"}});
    ASSERT_TRUE(poll_until(s, [&] { return s.link() == Link::Down; }, 10s));
    ASSERT_TRUE(poll_until(s, [&] { return s.connections() == 2 && s.quote_time("AAPL").has_value(); }, 20s))
        << s.link_detail();
    const auto starts = fake.records("startApi");
    ASSERT_EQ(starts.size(), 2U);
    EXPECT_EQ(starts[0]["named"]["client_id"], "2301");
    EXPECT_EQ(starts[1]["named"]["client_id"], "2301");
}

TEST(LiveSessionRigs, DxtradeSimulatorClosesThePushChannelAndQuotesResume) {
    auto sim = test_support::SimProcess::start_market(5, 20.0);
    ASSERT_TRUE(sim);
    Config config;
    config.broker.broker_type = BrokerType::Dxtrade;
    config.broker.base_url = sim->url;
    config.broker.session_username = "demo";
    config.broker.session_password = "demo";
    LiveSession s(connector_for(config), Options{.backoff = {200ms, 1s, 1h}, .max_prints = 50, .clock = {}});
    s.set_quotes({"AAPL"});
    ASSERT_TRUE(poll_until(s, [&] { return s.quote_time("AAPL").has_value(); }, 20s)) << s.link_detail();
    sim->control("/__sim/market/disconnect");
    ASSERT_TRUE(poll_until(s, [&] { return s.link() == Link::Down; }, 10s));
    ASSERT_TRUE(poll_until(s, [&] { return s.connections() == 2 && s.quote_time("AAPL").has_value(); }, 20s))
        << s.link_detail();
    EXPECT_EQ(s.link(), Link::Connected);
}

}  // namespace
}  // namespace quorvane::live
