// The agent's answers over a live session fed by a scripted broker: nothing
// before the first connect, the state only to the configuration it serves,
// and an error answer (never a throw) for whatever else arrives.
#include "service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "cli_fakes.h"
#include "quorvane/state_codec.h"
#include "quorvane/stop.h"

namespace quorvane::agent {
namespace {

using testing_fakes::FakeHandle;

// A stream that stays up, sending nothing, until the session stops it.
class QuietStreamer final : public BrokerStreamer {
public:
    // The thread owns the sender, so the channel stays open while it waits. It ends when the
    // shared stop signal fires, or after one minute if nobody stops it.
    Result<EventStream> start() override {
        auto [tx, rx] = make_channel<BrokerEvent>();
        auto stop = std::make_shared<StopSignal>();
        std::vector<std::thread> threads;
        threads.emplace_back([tx = std::move(tx), stop]() mutable { stop->wait_for(std::chrono::minutes(1)); });
        return EventStream{std::move(rx), StreamThread(std::move(threads), stop)};
    }
};

// The state is filled through the same events a broker would deliver: first the account D1001,
// also made current, then its one position of 100 AAPL.
BrokerSession scripted_session() {
    BrokerSession s;
    s.handle = std::make_shared<FakeHandle>();
    s.streamer = std::make_unique<QuietStreamer>();
    Account account;
    account.id = "D1001";
    s.state.apply(ev::Accounts{{account}, account});
    Position p;
    p.account_id = "D1001";
    p.symbol = "AAPL";
    p.quantity = 100;
    p.cost_basis = 15000.25;
    s.state.apply(ev::Positions{"D1001", {p}});
    return s;
}

// With exceptions off, text that is not JSON parses to a discarded value. That is no object, so a
// bad answer fails the check and shows its request instead of throwing.
Json answer_of(Service& service, std::string_view request) {
    Json j = Json::parse(service.answer(request), nullptr, false);
    EXPECT_TRUE(j.is_object()) << request;
    return j;
}

TEST(AgentService, ServesItsStateOnlyToItsOwnConfiguration) {
    // Reconnecting always fails, so the session can only run on the scripted one passed in.
    live::LiveSession session([] { return Result<BrokerSession>(fail(Error::config("no reconnect here"))); }, {},
                              scripted_session());
    const Identity served{"dxtrade", "https://broker.test/", std::nullopt, false};
    Service service(session, served, 0, [] { return std::int64_t{5'000}; });
    const std::string ask_state = Json{{"op", "state"}, {"identity", identity_to_json(served)}}.dump();

    EXPECT_EQ(answer_of(service, ask_state)["code"], "not-ready");  // nothing before the first connect

    // The session moves on only when polled, here from the test's own thread. The deadline turns a
    // link that never comes up into a failed assertion instead of a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (session.link() != live::Link::Connected && std::chrono::steady_clock::now() < deadline) {
        session.poll();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(session.link(), live::Link::Connected);
    // Observing follows polling, as in the agent's loop; the request refused above is then
    // repeated.
    service.observe();

    const Json ok = answer_of(service, ask_state);
    ASSERT_EQ(ok["ok"], true) << ok.dump();
    // Decoding the answer back lets it be compared with the live state by value, whatever the JSON
    // layout.
    const auto state = state_from_json(ok["state"]);
    ASSERT_TRUE(state) << state.error().message();
    EXPECT_EQ(state->positions, session.state().positions);
    EXPECT_EQ(state->accounts, session.state().accounts);
    EXPECT_EQ(ok["link"]["state"], "Connected");
    EXPECT_FALSE(ok["link"].contains("downForMs"));

    // Each identity differs from the served one in a single field, so one mismatch must be enough
    // to refuse, and the refusal must not leak the state.
    for (auto other : {Identity{"ibkr", served.server, std::nullopt, false},
                       Identity{"dxtrade", served.server, "D1002", false},
                       Identity{"dxtrade", served.server, std::nullopt, true}}) {
        const Json refused = answer_of(service, Json{{"op", "state"}, {"identity", identity_to_json(other)}}.dump());
        EXPECT_EQ(refused["code"], "other-configuration") << identity_to_json(other).dump();
        EXPECT_FALSE(refused.contains("state"));
    }

    const Json hello = answer_of(service, R"({"op":"hello"})");
    EXPECT_EQ(hello["agent"]["broker"], "dxtrade");
    // The start time given to the service is 0, the epoch; the clock's 5000 ms would show as
    // 00:00:05.000Z.
    EXPECT_EQ(hello["agent"]["since"], "1970-01-01T00:00:00.000Z");
    EXPECT_FALSE(service.stop_requested());
    // A stop request is still answered; it only raises a flag for the loop that owns the service
    // to read.
    EXPECT_EQ(answer_of(service, R"({"op":"stop"})")["ok"], true);
    EXPECT_TRUE(service.stop_requested());
}

TEST(AgentService, MalformedRequestsGetAnErrorAnswer) {
    // This session is never polled, so these errors must come without a connection.
    live::LiveSession session([] { return Result<BrokerSession>(fail(Error::config("no reconnect here"))); }, {},
                              scripted_session());
    Service service(session, Identity{"dxtrade", "u", std::nullopt, false}, 0, [] { return std::int64_t{0}; });
    // The cases go from text that is not JSON, through valid JSON of the wrong shape, to a
    // well-formed but unknown operation. The last holds bytes that never occur in UTF-8.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", "malformed"},
        {"[1,2]", "malformed"},
        {"{\"op\":\"sta", "malformed"},
        {R"({"op":null})", "malformed"},
        {R"({"op":"state","identity":{"broker":"dxtrade"}})", "malformed"},
        {R"({"op":"state","identity":"x"})", "malformed"},
        {R"({"op":"buy"})", "unknown-op"},
        {"{\"op\":\"\xff\xfe\"}", "malformed"},
    };
    for (const auto& [request, code] : cases) {
        const Json j = answer_of(service, request);
        EXPECT_EQ(j["ok"], false) << request;
        EXPECT_EQ(j["code"], code) << request;
    }
}

}  // namespace
}  // namespace quorvane::agent
