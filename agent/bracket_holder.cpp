/*
 * Keeps a set of brackets in step with the broker. Order records enter through observe(), drive()
 * collects each bracket's next actions, save() puts them on disk, and send() queues them off the
 * serving thread; each outcome is posted back to settled(), which updates the bracket and saves
 * again. dirty_ carries the need for another pass from hold(), observe() and settled() to drive().
 * The queued jobs work on copies and shared pointers, and the halted flag is the one piece of a
 * bracket's state that both sides write.
 */
#include "bracket_holder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "quorvane/debug.h"

namespace quorvane::agent {
namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;
using trading::HeldBracket;

// The error number is passed in rather than read here, so a caller can save errno before a call
// such as close() overwrites it.
Error os_error(const char* what, const std::string& path, int err) {
    return Error::io(fmt::format("cannot {} {}: {} (os error {})", what, path, std::strerror(err), err));
}

// The folder and those above it that are missing, made private (0700), as the audit trail makes them.
Result<void> private_dirs(const fs::path& dir) {
    // A relative path runs out of parents at the empty path, which ends the recursion: with
    // neither folder there, "a/b" asks for "a", which asks for "", and the folders are then made
    // from the top down.
    if (dir.empty()) return {};
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return {};
    if (auto up = private_dirs(dir.parent_path()); !up) return up;
    // EEXIST counts as success, because another process may make the folder between the check
    // above and this call.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(os_error("create", dir.string(), errno));
    return {};
}

const char* leg_words(HeldBracket::Leg leg) { return leg == HeldBracket::Leg::StopLoss ? "stop-loss" : "take-profit"; }

}  // namespace

// The lock comes before the load, so no other agent can rewrite the file between this reading and
// the save at the end. Until the constructor takes over the descriptor, each failing path has to
// close it.
Result<std::unique_ptr<BracketHolder>> BracketHolder::open(const std::string& audit_path, Seams seams,
                                                            std::chrono::milliseconds send_wait) {
    const std::string file = trading::bracket_file_path(audit_path);
    if (auto made = private_dirs(fs::path(file).parent_path()); !made) return fail(made.error());
    const std::string lock_path = file + ".lock";
    // O_NOFOLLOW makes the open fail when the lock path is itself a symbolic link. O_CLOEXEC
    // matters because a flock lasts as long as a copy of its descriptor is open: a program started
    // from here would otherwise inherit the lock.
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail(os_error("open", lock_path, errno));
    // LOCK_NB makes a second agent fail at once instead of sleeping until the first one ends.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK)
            return fail(Error::io(fmt::format("another agent holds the brackets of {}", file)));
        return fail(os_error("lock", lock_path, err));
    }
    auto loaded = trading::load_brackets(file);
    if (!loaded) {
        ::close(fd);
        return fail(loaded.error());
    }
    auto desk = std::make_shared<trading::Desk>(std::make_shared<trading::AuditTrail>(audit_path));
    std::unique_ptr<BracketHolder> holder(new BracketHolder(file, fd, std::move(desk), std::move(seams), send_wait));
    for (auto& b : *loaded) {
        Held held{std::move(b), holder->next_key_++};
        // The flag is not in the file, so it is derived again from the state: a bracket that loads
        // as anything but Active starts out halted.
        held.halted->store(held.bracket.state() != HeldBracket::State::Active);
        if (held.bracket.state() == HeldBracket::State::Stopped)
            log_always(fmt::format("[agent] held bracket {} ({}) is stopped: {}", held.bracket.id(),
                                   held.bracket.symbol(), held.bracket.stop_reason()));
        holder->brackets_.push_back(std::move(held));
    }
    // Written again once (a placement in flight at the last stop loaded as
    // stopped: the file says so from now on).
    if (auto saved = holder->save(); !saved)
        log_always(fmt::format("[agent] cannot write {}: {}", file, saved.error().display()));
    return holder;
}

BracketHolder::BracketHolder(std::string file, int lock_fd, std::shared_ptr<trading::Desk> desk, Seams seams,
                             std::chrono::milliseconds send_wait)
    : file_(std::move(file)), lock_fd_(lock_fd), desk_(std::move(desk)), seams_(std::move(seams)),
      send_wait_(send_wait), self_(std::make_shared<BracketHolder*>(this)) {}

// The cell behind self_ is set to null first. A result posted earlier and run after this finds an
// expired weak pointer or a null cell, and is dropped. Closing the descriptor then gives up the
// file lock.
BracketHolder::~BracketHolder() {
    *self_ = nullptr;
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

// The pointer goes into the vector, so it is good only until brackets_ next grows or loses an
// element. save() can remove elements, so look the bracket up again after it.
BracketHolder::Held* BracketHolder::find(const std::string& id) {
    const auto it =
        std::find_if(brackets_.begin(), brackets_.end(), [&](const Held& h) { return h.bracket.id() == id; });
    return it == brackets_.end() ? nullptr : &*it;
}

void BracketHolder::remember(const Order& order) {
    if (!order.order_id) return;
    // A newer record replaces the old one but keeps its place in the queue, so records leave by
    // when their order was first seen. With 4096 kept, the 4097th order id pushes out the first
    // one, even if that one was updated a moment ago.
    const auto [it, added] = recent_.insert_or_assign(*order.order_id, order);
    if (!added) return;
    recent_order_.push_back(*order.order_id);
    while (recent_order_.size() > kRecentRecords) {
        recent_.erase(recent_order_.front());
        recent_order_.pop_front();
    }
}

// The records seen so far, again: a placement's answer may come after its
// order's first records, which it could not be matched to then.
void BracketHolder::catch_up(Held& held) {
    // The replay runs in the text order of the ids, not in order of arrival ("10" comes before
    // "9"), and gives only the latest record of each order.
    for (const auto& [id, order] : recent_) held.bracket.observe(order);
}

std::optional<std::string> BracketHolder::hold(const HeldBracketRequest& request, const std::string& entry_order_id,
                                               const trading::Venue& venue) {
    if (find(request.id)) return fmt::format("a bracket named {} is held already", request.id);
    auto plan = trading::held_bracket_plan(request, venue);
    if (!plan) return plan.error().message();
    brackets_.push_back(Held{HeldBracket(request.id, *plan, entry_order_id), next_key_++});
    catch_up(brackets_.back());
    // A new bracket is compared with Active, so one that the replay has just stopped is reported
    // like any other stop.
    note_stop(brackets_.back(), HeldBracket::State::Active);
    if (auto saved = save(); !saved) {
        // The name was checked to be free at the top, so erasing by id removes only the bracket
        // just added.
        std::erase_if(brackets_, [&](const Held& h) { return h.bracket.id() == request.id; });
        return fmt::format("the held brackets' file cannot be written ({})", saved.error().display());
    }
    dirty_ = true;
    log_always(fmt::format("[agent] holding bracket {}: {} {} entry order {}", request.id,
                           to_text(request.orders.entry.side), request.orders.entry.symbol, entry_order_id));
    return std::nullopt;
}

void BracketHolder::observe(const BrokerEvent& event) {
    const auto* orders = live_orders(event);
    if (!orders) return;
    observe(orders->orders, orders->account_id);
    // Only a complete list can show that an order is gone; a partial one may leave out orders that
    // still exist. The records are fed to the brackets first, so this judges their newest state.
    if (orders->scope == ev::Orders::Scope::Complete) forget_past(orders->orders, orders->account_id);
}

// A stopped bracket is listed (so the trader sees why) until its entry is
// no longer in the account's whole order list, which the broker keeps for
// the day: it is past, and the audit trail keeps its story.
void BracketHolder::forget_past(const std::vector<Order>& orders, const std::string& account) {
    std::set<std::string> listed;
    for (const auto& o : orders)
        if (o.order_id) listed.insert(*o.order_id);
    const auto gone = std::erase_if(brackets_, [&](const Held& h) {
        // All four conditions must hold. A bracket with a send under way stays, because settled()
        // looks it up by id when the result comes. The account has to match exactly, since the
        // list says nothing about the orders of another account.
        const bool past = h.bracket.state() == HeldBracket::State::Stopped && h.sending.empty() &&
                          h.bracket.venue().account == account && !listed.contains(h.bracket.entry_order_id());
        if (past)
            log_always(fmt::format("[agent] held bracket {} ({}, stopped: {}) is let go: its entry order {} is no "
                                   "longer in the broker's order list",
                                   h.bracket.id(), h.bracket.symbol(), h.bracket.stop_reason(),
                                   h.bracket.entry_order_id()));
        return past;
    });
    // The file still names the dropped brackets; the flag makes the next drive() write it without
    // them.
    if (gone > 0) dirty_ = true;
}

void BracketHolder::observe(const std::vector<Order>& orders, const std::string& account) {
    for (const auto& o : orders) remember(o);
    for (auto& held : brackets_) {
        // An empty account name means the records are not tied to one account, so they go to every
        // bracket.
        if (!account.empty() && held.bracket.venue().account != account) continue;
        // Taken once before the whole batch, so a bracket that stops partway through it is
        // reported once.
        const auto before = held.bracket.state();
        for (const auto& o : orders) held.bracket.observe(o);
        note_stop(held, before);
    }
    dirty_ = true;
}

void BracketHolder::note_stop(const Held& held, HeldBracket::State before) {
    // Done halts the sends as well as Stopped does, but only the step into Stopped is reported:
    // Active to Stopped logs and notifies, while Active to Done and Stopped to Stopped stay
    // silent.
    if (held.bracket.state() != HeldBracket::State::Active) held.halted->store(true);
    if (before == HeldBracket::State::Stopped || held.bracket.state() != HeldBracket::State::Stopped) return;
    // What is left unprotected is the trader's to see now, not only the log's.
    const std::string text = fmt::format("held bracket {} ({}) stopped: {}", held.bracket.id(), held.bracket.symbol(),
                                         held.bracket.stop_reason());
    log_always("[agent] " + text);
    if (seams_.notify) seams_.notify(text);
}

Result<void> BracketHolder::save() {
    // A bracket that is Done but still has a send under way is kept, so that its result finds it.
    // This erase shifts the vector, so callers must not use a Held pointer or reference
    // afterwards.
    std::erase_if(brackets_,
                  [](const Held& h) { return h.bracket.state() == HeldBracket::State::Done && h.sending.empty(); });
    std::string now;
    for (const auto& h : brackets_) now += h.bracket.to_json().dump() + "\n";
    // Comparing the text lets callers save after every step without writing an unchanged file.
    // written_ starts empty, so a holder without brackets writes nothing.
    if (now == written_) return {};
    std::vector<HeldBracket> all;
    for (const auto& h : brackets_) all.push_back(h.bracket);
    if (auto saved = trading::save_brackets(file_, all); !saved) return saved;
    // Moved on only after a successful write, so after a failure the next save() tries again even
    // if no bracket has changed.
    written_ = std::move(now);
    return {};
}

void BracketHolder::drive(const trading::Venue& venue, std::uint64_t generation) {
    if (!dirty_) return;
    dirty_ = false;
    // Actions are kept by bracket id, not by pointer, because the save() below may erase brackets
    // and move the others.
    std::vector<std::pair<std::string, std::vector<HeldBracket::Action>>> out;
    for (auto& held : brackets_) {
        if (finishing_ || held.bracket.venue().broker != venue.broker || held.bracket.venue().account != venue.account)
            continue;
        auto actions = held.bracket.next_actions();
        if (!actions.empty()) out.emplace_back(held.bracket.id(), std::move(actions));
    }
    // What was handed out is on disk before any of it goes out: a crash
    // between the two leaves a placement the next start cannot account for,
    // which stops its bracket, never a second send.
    if (auto saved = save(); !saved) {
        const std::string why = fmt::format("the held brackets' file cannot be written ({})", saved.error().display());
        log_always(fmt::format("[agent] cannot write {}: {}", file_, saved.error().display()));
        // Only brackets that handed out an action are halted, since the file does not record it;
        // the others go on as they were. The return below keeps every collected action from being
        // sent.
        for (auto& [id, actions] : out) {
            if (Held* held = find(id)) {
                const auto before = held->bracket.state();
                held->bracket.halt(fmt::format("nothing more is sent: {}", why));
                note_stop(*held, before);
            }
        }
        return;
    }
    for (auto& [id, actions] : out)
        if (Held* held = find(id))
            for (auto& a : actions) send(*held, std::move(a), venue, generation);
}

void BracketHolder::send(Held& held, HeldBracket::Action action, const trading::Venue& venue,
                         std::uint64_t generation) {
    const std::uint64_t send_id = next_send_++;
    // Entered before the job is queued, so in_flight() counts the send while it waits its turn as
    // well as while it runs, until settled() erases it.
    held.sending[send_id] = Steady::now() + send_wait_;
    seams_.submit(held.key, [self = std::weak_ptr(self_), desk = desk_, seams = seams_, wait = send_wait_, venue,
                             generation, id = held.bracket.id(), send_id, action = std::move(action),
                             halted = held.halted] {
        // Tells settled() which of three things happened: empty means nothing was tried, an error
        // means the desk did not send it, and a value holds the broker's result.
        std::optional<trading::Desk::Sending> sending;
        // Read when the job runs, not when it was queued. An action handed out for connection 7
        // that gets its turn on connection 8 is not sent; sending stays empty and settled() gives
        // the action back to the bracket.
        const live::Connection c = seams.connection();
        if (halted->load()) {
            // Its bracket stopped since this was handed out: not sent.
        } else if (c.handle && c.generation == generation) {
            if (action.kind == HeldBracket::Action::Kind::Place) {
                sending = desk->send_order(c.handle, action.order, wait, trading::Desk::Record::Now, action.audit);
            } else {
                nlohmann::ordered_json why = action.audit;
                why["reason"] = "bracket";
                sending = desk->send_cancel(c.handle, venue, action.target, why, wait, trading::Desk::Record::Now);
            }
            // A placement marked Sent but without an order id counts as not through, as there is
            // no id to match later records by. A cancel needs no id.
            const bool through = *sending && (*sending)->result.kind == trading::SendResult::Kind::Sent &&
                                 (action.kind == HeldBracket::Action::Kind::Cancel || (*sending)->result.order_id);
            if (!through) halted->store(true);
        }
        // Posted even when nothing was sent, because only settled() clears the entry in the
        // sending map; without it in_flight() would never fall back to zero.
        seams.post([self, id, send_id, action, sending = std::move(sending)] {
            if (const auto holder = self.lock(); holder && *holder) (*holder)->settled(id, send_id, action, sending);
        });
    });
}

void BracketHolder::settled(const std::string& id, std::uint64_t send, const HeldBracket::Action& action,
                            const std::optional<trading::Desk::Sending>& sending) {
    Held* held = find(id);
    if (!held) return;
    // Erased before the save() below, so that a bracket which is Done and was waiting only for
    // this send leaves the list and the file in the same call.
    held->sending.erase(send);
    const auto before = held->bracket.state();
    const bool place = action.kind == HeldBracket::Action::Kind::Place;
    if (!sending) {
        // Nothing went out: its bracket stopped meanwhile, or the connection
        // it was handed out on is gone (it goes out on the next one).
        held->bracket.withheld(action);
    } else if (!*sending) {
        // Pairs are numbered from 0 in the code and from 1 in the text, so pair 0 reads "pair 1".
        held->bracket.halt(fmt::format("the {} of the {} of pair {} was not sent: {}", place ? "placement" : "cancel",
                                       leg_words(action.leg), action.pair + 1, sending->error().message));
    } else if (place) {
        held->bracket.placed(action.pair, action.leg, (*sending)->result);
        // Must follow placed(), which hands the bracket the result with the order id; only then
        // can records that arrived before the answer be matched.
        catch_up(*held);
    } else {
        held->bracket.cancelled(action.pair, action.leg, (*sending)->result);
    }
    note_stop(*held, before);
    dirty_ = true;
    if (auto saved = save(); !saved)
        log_always(fmt::format("[agent] cannot write {}: {}", file_, saved.error().display()));
}

std::size_t BracketHolder::in_flight() const {
    std::size_t n = 0;
    for (const auto& h : brackets_) n += h.sending.size();
    return n;
}

// The latest deadline over all the brackets, or none when nothing is under way. One that has
// passed still counts until its result is settled.
std::optional<Steady::time_point> BracketHolder::last_deadline() const {
    std::optional<Steady::time_point> last;
    for (const auto& h : brackets_)
        for (const auto& [send, until] : h.sending)
            if (!last || until > *last) last = until;
    return last;
}

std::vector<trading::BracketListing> BracketHolder::listing(const trading::Venue* venue) const {
    std::vector<trading::BracketListing> out;
    for (const auto& h : brackets_) {
        const trading::Venue& of = h.bracket.venue();
        // Broker and account must both match, as two brokers may use the same account name. A null
        // venue lists every bracket.
        if (venue && (of.broker != venue->broker || of.account != venue->account)) continue;
        out.push_back(h.bracket.listing());
    }
    return out;
}

}  // namespace quorvane::agent
