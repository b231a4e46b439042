// The agent's bracket holder over a scripted broker: what it hands out is in
// its file before it goes out, a file it cannot write stops the bracket with
// nothing sent, a send that does not go through keeps its sibling unsent,
// one holder per file, a stopped bracket let go once its entry is past, and
// a send whose connection went is sent on the next one, once. Sends run at
// once on the test's thread; their results come back when the test runs
// what was posted, as the serving thread would.
#include "bracket_holder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "cli_fakes.h"

namespace quorvane::agent {
namespace {

namespace fs = std::filesystem;
using trading::HeldBracket;

// Places exits under ids 101, 102, ...; records what the brackets' file said
// of each leg at the moment its order went out.
class ExitHandle final : public testing_fakes::FakeHandle {
public:
    explicit ExitHandle(std::string file) : file_(std::move(file)) {}
    Result<OrderAck> place_order(const OrderRequest& request) override {
        placed.push_back(request);
        const auto doc = nlohmann::json::parse(std::ifstream(file_), nullptr, false);
        const auto& pair = doc["brackets"][0]["pairs"][0];
        on_disk.push_back(pair[request.type == OrderType::StopMarket ? "stop_loss" : "take_profit"]["phase"]);
        if (fail_next) {
            fail_next = false;
            return fail(Error::http("POST failed: Empty reply from server").with_cause(Error::Cause::Disconnected));
        }
        return OrderAck{OrderAck::ReplyBody{fmt::format(R"({{"orderId":{}}})", 100 + placed.size())}};
    }
    Result<std::string> cancel_order(const std::string&, const std::string& id) override {
        cancelled.push_back(id);
        return std::string();
    }
    const char* broker_name() const override { return "dxtrade"; }
    Capabilities capabilities() const override { return dxtrade_capabilities(); }

    std::vector<OrderRequest> placed;
    std::vector<std::string> on_disk, cancelled;
    bool fail_next = false;

private:
    std::string file_;
};

class BracketHolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("quorvane-holder-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        audit_ = (dir_ / "audit.jsonl").string();
        handle_ = std::make_shared<ExitHandle>(trading::bracket_file_path(audit_));
        holder_ = open();
        ASSERT_NE(holder_, nullptr);
    }
    void TearDown() override {
        holder_.reset();
        fs::remove_all(dir_);
    }
    std::unique_ptr<BracketHolder> open() {
        BracketHolder::Seams seams;
        seams.submit = [](std::uint64_t, std::function<void()> job) { job(); };
        seams.post = [this](live::Done done) { posted_.push_back(std::move(done)); };
        seams.connection = [this] { return live::Connection{handle_, generation_}; };
        seams.notify = [this](std::string text) { notices_.push_back(std::move(text)); };
        auto holder = BracketHolder::open(audit_, std::move(seams), std::chrono::seconds(5));
        EXPECT_TRUE(holder) << holder.error().display();
        return holder ? std::move(*holder) : nullptr;
    }
    void settle() {
        for (auto done = std::exchange(posted_, {}); auto& d : done) d();
    }
    static HeldBracketRequest bracket(const std::string& id) {
        const auto leg = [](OrderSide side, OrderType type, std::optional<double> limit, std::optional<double> stop) {
            OrderRequest r{"GME", side, 10, type, limit, stop};
            r.position_effect = side == OrderSide::Buy ? PositionEffect::Opening : PositionEffect::Closing;
            return r;
        };
        return {{leg(OrderSide::Buy, OrderType::Limit, 25.0, {}), leg(OrderSide::Sell, OrderType::StopMarket, {}, 24.0),
                 leg(OrderSide::Sell, OrderType::Limit, 27.0, {})},
                id,
                "buy"};
    }
    static Order record(const std::string& id, double filled, const char* status) {
        Order o;
        o.order_id = id;
        o.order_chain_id = id;
        o.instrument = "GME";
        o.quantity = 10;
        o.filled_quantity = filled;
        o.status = status;
        return o;
    }
    const trading::Venue venue_{"dxtrade", "D1001", true, dxtrade_capabilities()};
    fs::path dir_;
    std::string audit_;
    std::shared_ptr<ExitHandle> handle_;
    std::uint64_t generation_ = 1;
    std::vector<live::Done> posted_;
    std::vector<std::string> notices_;  // told to the front ends
    std::unique_ptr<BracketHolder> holder_;
};

TEST_F(BracketHolderTest, WritesWhatItHandsOutBeforeSendingAndStopsWhenItCannot) {
    ASSERT_EQ(holder_->hold(bracket("B1"), "E1", venue_), std::nullopt);
    holder_->observe({record("E1", 10, "COMPLETED")}, "D1001");
    holder_->drive(venue_, 1);
    ASSERT_EQ(handle_->placed.size(), 2u);
    EXPECT_EQ(handle_->on_disk, (std::vector<std::string>{"placing", "placing"})) << "on disk before it went out";
    EXPECT_EQ(handle_->placed[0].quantity, 10);
    EXPECT_EQ(handle_->placed[1].limit_price, 27.0);
    settle();
    EXPECT_EQ(holder_->listing().front().pairs.front().stop_loss.order_id, "101");

    // The file cannot be replaced any more: the cancel the take-profit's fill
    // asks for is not sent, and the bracket says why it stopped.
    const std::string file = holder_->file();
    fs::remove(file);
    fs::create_directories(fs::path(file) / "in-the-way");
    holder_->observe({record("102", 10, "COMPLETED")}, "D1001");
    holder_->drive(venue_, 1);
    settle();
    EXPECT_TRUE(handle_->cancelled.empty());
    const auto listed = holder_->listing().front();
    EXPECT_EQ(listed.state, "stopped");
    EXPECT_EQ(listed.stop_reason.rfind("nothing more is sent: the held brackets' file cannot be written (", 0), 0u)
        << listed.stop_reason;
}

TEST_F(BracketHolderTest, ASendThatDoesNotGoThroughKeepsItsSiblingUnsent) {
    ASSERT_EQ(holder_->hold(bracket("B1"), "E1", venue_), std::nullopt);
    handle_->fail_next = true;  // the stop-loss's answer never comes
    holder_->observe({record("E1", 10, "COMPLETED")}, "D1001");
    holder_->drive(venue_, 1);
    settle();
    EXPECT_EQ(handle_->placed.size(), 1u) << "the take-profit handed out with it stays unsent";
    const auto listed = holder_->listing().front();
    EXPECT_EQ(listed.state, "stopped");
    EXPECT_EQ(listed.stop_reason,
              "the stop_loss of pair 1 (10 shares): its outcome is unknown (HTTP error: POST failed: Empty reply from "
              "server)");
    holder_->drive(venue_, 1);
    EXPECT_EQ(handle_->placed.size(), 1u);
    // Listed while its entry is among the account's orders; let go once the broker's whole list no longer has it.
    holder_->observe(BrokerEvent(ev::Orders{"D1001", {record("E1", 10, "COMPLETED")}, ev::Orders::Scope::Complete}));
    EXPECT_EQ(holder_->listing().size(), 1u);
    holder_->observe(BrokerEvent(ev::Orders{"D1001", {record("E9", 0, "WORKING")}, ev::Orders::Scope::Complete}));
    EXPECT_TRUE(holder_->listing().empty());
}

// A bracket that stops leaves its position partly unprotected: the front
// ends are told at once, once per stop, whatever stopped it.
TEST_F(BracketHolderTest, AStopIsToldToTheFrontEndsOnce) {
    ASSERT_EQ(holder_->hold(bracket("B1"), "E1", venue_), std::nullopt);
    ASSERT_EQ(holder_->hold(bracket("B2"), "E2", venue_), std::nullopt);
    holder_->observe({record("E1", 10, "COMPLETED"), record("E2", 10, "COMPLETED")}, "D1001");
    holder_->drive(venue_, 1);
    settle();
    ASSERT_EQ(handle_->placed.size(), 4u);  // 101, 102 for B1; 103, 104 for B2
    EXPECT_TRUE(notices_.empty()) << "nothing to tell while it holds";

    // B1's stop-loss is rejected at the broker; B2's is cancelled by someone else.
    Order rejected = record("101", 0, "REJECTED");
    rejected.reject_reason = "no shares";
    holder_->observe({rejected, record("103", 0, "CANCELED")}, "D1001");
    holder_->drive(venue_, 1);
    settle();
    holder_->observe({rejected}, "D1001");
    ASSERT_EQ(notices_.size(), 2u) << testing::PrintToString(notices_);
    const auto listed = holder_->listing();
    for (std::size_t i = 0; i < 2; ++i)
        EXPECT_EQ(notices_[i], fmt::format("held bracket {} (GME) stopped: {}", listed[i].id, listed[i].stop_reason));
    EXPECT_NE(notices_[0].find("order 101"), std::string::npos) << notices_[0];
}

TEST_F(BracketHolderTest, OneHolderPerFileEachAccountItsOwnAndNothingSentOnAConnectionThatWent) {
    BracketHolder::Seams seams;
    auto second = BracketHolder::open(audit_, seams);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "another agent holds the brackets of " + holder_->file());

    ASSERT_EQ(holder_->hold(bracket("B1"), "E1", venue_), std::nullopt);
    EXPECT_NE(holder_->hold(bracket("B1"), "E2", venue_), std::nullopt) << "one bracket per name";
    trading::Venue other = venue_;
    other.account = "D2002";
    holder_->observe({record("E1", 10, "COMPLETED")}, "D1001");
    holder_->drive(other, 1);
    EXPECT_TRUE(handle_->placed.empty()) << "another account's agent leaves it be";
    EXPECT_TRUE(holder_->listing(&other).empty());

    generation_ = 2;  // the connection its exits were handed out on went before they were sent
    holder_->observe({}, "D1001");
    holder_->drive(venue_, 1);
    settle();
    EXPECT_TRUE(handle_->placed.empty());
    holder_->observe({}, "D1001");
    holder_->drive(venue_, 2);
    settle();
    EXPECT_EQ(handle_->placed.size(), 2u) << "sent on the next connection, once";
    holder_->observe({}, "D1001");
    holder_->drive(venue_, 2);
    EXPECT_EQ(handle_->placed.size(), 2u);

    // A restarted holder goes on where this one stood.
    holder_.reset();
    holder_ = open();
    ASSERT_NE(holder_, nullptr);
    ASSERT_EQ(holder_->listing().size(), 1u);
    EXPECT_EQ(holder_->listing().front().state, "active");
    holder_->observe({record("101", 10, "COMPLETED")}, "D1001");
    holder_->drive(venue_, 2);
    settle();
    EXPECT_EQ(handle_->cancelled, (std::vector<std::string>{"102"}));
}

}  // namespace
}  // namespace quorvane::agent
