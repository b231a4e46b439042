// The brackets the agent holds for a broker that does not link orders
// (trading::HeldBracket). It feeds each the order records the agent's
// session sees, sends what each hands out through a Desk on the agent's own
// audit trail and on the agent's own connection, and keeps them in
// brackets.json beside that trail. The file is written before any exit or
// cancel goes out, so a restarted agent goes on where it stood and never
// sends one twice (a send it cannot account for stops its bracket).
//
// Not thread-safe: every member runs on the agent's serving thread. Sends
// run off it (Seams::submit), one bracket's in order, and their results come
// back through Seams::post.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quorvane/live.h"
#include "quorvane/trading.h"

namespace quorvane::agent {

class BracketHolder {
public:
    struct Seams {
        // Runs `job` off the serving thread; jobs of one key run in order.
        std::function<void(std::uint64_t key, std::function<void()> job)> submit;
        // Hands `done` back to the serving thread. Safe from any thread.
        std::function<void(live::Done done)> post;
        // The session's current connection (its handle and number). Safe from any thread.
        std::function<live::Connection()> connection;
        // Tells the attached front ends `text` (a bracket stopped). Serving thread; may be empty.
        std::function<void(std::string text)> notify;
    };
    // How long a send of an exit or a cancel waits for the broker's answer:
    // the broker's own request time limit, so a slow answer is not taken for
    // an unknown one.
    static constexpr std::chrono::milliseconds kSendWait{30'000};
    // The most order records kept for matching a placement's answer that
    // comes after the record of its order.
    static constexpr std::size_t kRecentRecords = 4096;

    // Locks and loads the file beside the audit trail at `audit_path` (the
    // lock is held while the holder lives, so two agents never hold the same
    // brackets). Fails when the file does not read or another agent holds
    // it: a holder never starts as if it held nothing.
    static Result<std::unique_ptr<BracketHolder>> open(const std::string& audit_path, Seams seams,
                                                        std::chrono::milliseconds send_wait = kSendWait);
    ~BracketHolder();
    BracketHolder(const BracketHolder&) = delete;
    BracketHolder& operator=(const BracketHolder&) = delete;

    // A bracket whose entry went out under `entry_order_id` on `venue`:
    // held from now on, the file written first, caught up at once from the
    // records seen. None when held; else why not (not a bracket, the file
    // cannot be written): then nothing of it is kept.
    std::optional<std::string> hold(const HeldBracketRequest& request, const std::string& entry_order_id,
                                    const trading::Venue& venue);
    // Order records of the session (an event, before it is applied), or
    // those it already holds (at start).
    void observe(const BrokerEvent& event);
    void observe(const std::vector<Order>& orders, const std::string& account);
    // Hands out what the brackets of `venue` ask for now and sends it on
    // connection `generation`, once the file holds that it was handed out.
    void drive(const trading::Venue& venue, std::uint64_t generation);
    // No more sends (the agent stops); results still come in and are kept.
    void finish() { finishing_ = true; }

    // Sends under way, and when the last of them stops waiting.
    std::size_t in_flight() const;
    std::optional<std::chrono::steady_clock::time_point> last_deadline() const;
    // Every bracket held, or those of `venue`'s broker and account.
    std::vector<trading::BracketListing> listing(const trading::Venue* venue = nullptr) const;
    const std::string& file() const { return file_; }

private:
    struct Held {
        trading::HeldBracket bracket;
        std::uint64_t key = 0;  // its sends' key
        // Set once it must send nothing more: by the serving thread when it
        // stops, and by a send of it that did not go through, at once, so the
        // sends queued behind that one (its sibling exit) stay unsent.
        std::shared_ptr<std::atomic<bool>> halted = std::make_shared<std::atomic<bool>>(false);
        std::map<std::uint64_t, std::chrono::steady_clock::time_point> sending;  // by send, until it stops waiting
    };
    BracketHolder(std::string file, int lock_fd, std::shared_ptr<trading::Desk> desk, Seams seams,
                  std::chrono::milliseconds send_wait);

    Held* find(const std::string& id);
    void remember(const Order& order);
    void catch_up(Held& held);
    void forget_past(const std::vector<Order>& orders, const std::string& account);
    // Writes the file when a bracket changed; brackets that are done leave it.
    Result<void> save();
    void send(Held& held, trading::HeldBracket::Action action, const trading::Venue& venue, std::uint64_t generation);
    void settled(const std::string& id, std::uint64_t send, const trading::HeldBracket::Action& action,
                 const std::optional<trading::Desk::Sending>& sending);
    void note_stop(const Held& held, trading::HeldBracket::State before);

    std::string file_;
    int lock_fd_ = -1;
    std::shared_ptr<trading::Desk> desk_;
    Seams seams_;
    std::chrono::milliseconds send_wait_;
    std::vector<Held> brackets_;
    std::uint64_t next_key_ = 1;
    std::uint64_t next_send_ = 1;
    std::string written_;  // the brackets as the file was last written (none at first)
    bool dirty_ = true;
    bool finishing_ = false;
    // The latest record of each order seen, oldest first out.
    std::map<std::string, Order> recent_;
    std::deque<std::string> recent_order_;
    // Lets a posted result reach the holder only while it lives.
    std::shared_ptr<BracketHolder*> self_;
};

}  // namespace quorvane::agent
