#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "ibkr/adapter.h"
#include "ibkr/convert.h"
#include "ibkr/records.h"
#include "quorvane/debug.h"

namespace quorvane::ibkr {

namespace {
using namespace std::chrono_literals;

constexpr auto kPositionInterval = 10s;

// TWS's "Order rejected - reason: ..." for one of our order ids.
bool is_order_rejection(const tws::ServerError& e) { return e.code == 201 && e.id > 0; }

// The order history the handle found for a request, as Orders events.
bool send_history(IbkrHandle& handle, Sender<BrokerEvent>& tx) {
    for (auto& orders : handle.take_history())
        if (!tx.send(ev::Orders{handle.account(), std::move(orders), ev::Orders::Scope::History})) return false;
    return true;
}

bool send_fill(std::optional<Fill> fill, const std::string& account, Sender<BrokerEvent>& tx) {
    return !fill || tx.send(ev::Fills{account, {std::move(*fill)}});
}

// How long the order stream waits for the positions after a fill, and how
// long a filled status waits for its execution.
constexpr auto kPositionsWait = 2s;
constexpr auto kExecutionWait = 500ms;

// The account's non-zero positions, read within kPositionsWait; nothing when
// the request fails, times out or a stop is asked, since an empty list would
// say the account is flat.
std::optional<std::vector<Position>> positions_within(tws::TwsClient& client, const std::string& account,
                                                      const ShutdownFlag& shutdown) {
    auto sub = client.positions();
    if (!sub) {
        to_diagnostics(fmt::format("[ibkr] failed to fetch positions: {}\n", sub.error().text()));
        return std::nullopt;
    }
    const auto deadline = std::chrono::steady_clock::now() + kPositionsWait;
    std::vector<Position> out;
    bool complete = false;
    while (!complete && !shutdown->requested()) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= 0s) break;
        auto r = sub->recv_timeout(std::min<std::chrono::steady_clock::duration>(left, kStopSlice));
        if (r.status == RecvStatus::Timeout) continue;
        if (r.status != RecvStatus::Ok) break;
        if (std::holds_alternative<tws::PositionEnd>(*r.value)) complete = true;
        else if (const auto* row = std::get_if<tws::PositionRow>(&*r.value); row && row->account == account)
            if (!row->position || *row->position != 0.0) out.push_back(position_from_ibkr(*row));
    }
    (void)client.cancel_positions();
    if (!complete) {
        to_diagnostics("[ibkr] positions after a fill did not arrive; none sent\n");
        return std::nullopt;
    }
    return out;
}
}  // namespace

// Shared by the three threads of one stream; the last one to let go sends
// the stream's final event.
class StreamEnd {
public:
    // Each thread holds a shared_ptr to this object, and so does start() while it runs. The
    // destructor therefore runs after the last holder is done, which puts Disconnected behind the
    // events the threads sent and lets it read reason_ without the lock.
    StreamEnd(Sender<BrokerEvent> tx, ShutdownFlag shutdown) : tx_(std::move(tx)), shutdown_(std::move(shutdown)) {}
    ~StreamEnd() {
        // A requested stop wins over whatever a thread reported: if a thread ended with
        // "connection_lost" and a stop is requested before the others finish, the event carries
        // the stop's reason.
        std::string reason = shutdown_->requested() ? shutdown_->reason() : reason_;
        (void)tx_.send(ev::Disconnected{std::move(reason)});
    }
    StreamEnd(const StreamEnd&) = delete;
    StreamEnd& operator=(const StreamEnd&) = delete;
    // The first thread to end names the reason, unless a stop was requested.
    void ended(std::string_view reason) {
        std::lock_guard g(mutex_);
        // Only records the reason. It does not stop the other threads, which end when their own
        // loops find a cause.
        if (reason_.empty()) reason_ = reason;
    }

private:
    Sender<BrokerEvent> tx_;
    ShutdownFlag shutdown_;
    std::mutex mutex_;
    std::string reason_;  // guarded by mutex_
};

IbkrStreamer::IbkrStreamer(tws::Subscription order_updates, tws::Subscription pnl, std::shared_ptr<IbkrHandle> handle,
                           ShutdownFlag shutdown)
    : order_updates_(std::move(order_updates)), pnl_(std::move(pnl)), handle_(std::move(handle)),
      shutdown_(std::move(shutdown)) {}

// Can succeed once. The checks and the market feed come before the first thread, so an early
// failure leaves order_updates_ and pnl_ untouched. Once a thread has taken its subscription, a
// further call reports the streamer as already started.
Result<EventStream> IbkrStreamer::start() {
    if (!order_updates_ || !pnl_) return fail(Error::config("IBKR streamer already started"));
    auto [tx, rx] = make_channel<BrokerEvent>();
    auto client = handle_->client();
    if (!client) return fail(client.error());
    auto market_feed = handle_->market()->take_feed(**client);
    if (!market_feed)
        return fail(config_error(fmt::format("Failed to start market data stream: {}", market_feed.error().text()),
                                 market_feed.error()));
    auto end = std::make_shared<StreamEnd>(tx, shutdown_);
    std::vector<std::thread> threads;
    try {
        threads.emplace_back([feed = std::move(*market_feed), market = handle_->market(), tx, shutdown = shutdown_,
                              end]() mutable {
            end->ended(stream_market_data(std::move(feed), std::move(market), std::move(tx), std::move(shutdown)));
        });
        threads.emplace_back([orders = std::move(*order_updates_), handle = handle_, tx, shutdown = shutdown_,
                              end]() mutable {
            end->ended(stream_order_updates(std::move(orders), std::move(handle), std::move(tx), std::move(shutdown)));
        });
        // A moved-from optional still has a value, so it has to be reset for the check at the top
        // of start() to see that it was used. Doing it right after the thread starts keeps this
        // true even if a later thread fails to start.
        order_updates_.reset();
        threads.emplace_back([pnl = std::move(*pnl_), handle = handle_, tx, shutdown = shutdown_, end]() mutable {
            end->ended(stream_pnl(std::move(pnl), std::move(handle), std::move(tx), std::move(shutdown)));
        });
        pnl_.reset();
        threads.emplace_back([handle = handle_, tx, shutdown = shutdown_, end]() mutable {
            end->ended(poll_positions(std::move(handle), std::move(tx), std::move(shutdown)));
        });
    } catch (const std::system_error& e) {
        // Threads that did start must be stopped and joined before the vector goes away, because
        // destroying a joinable std::thread terminates the process. The flag comes first, or
        // join() would wait on loops that have no reason to end.
        shutdown_->request("start_failed");
        for (auto& t : threads) t.join();
        return fail(Error::config(fmt::format("Failed to start the IBKR streamer thread: {}", e.what())));
    }
    // The returned stream takes over the threads together with the flag that stops them.
    return EventStream{std::move(rx), StreamThread(std::move(threads), shutdown_)};
}

std::string stream_order_updates(tws::Subscription updates, std::shared_ptr<IbkrHandle> handle,
                                 Sender<BrokerEvent> tx, ShutdownFlag shutdown) {
    // TWS numbers orders per API client: an order is its client's id and its order id.
    using Key = std::pair<std::int64_t, std::int64_t>;
    const std::int64_t own = [&] {
        const auto c = handle->client();  // not kept: the thread must not hold the connection open
        return c ? (*c)->client_id() : std::int64_t{0};
    }();
    std::map<Key, tws::OpenOrder> open_orders;
    std::map<Key, tws::OrderStatus> statuses;
    std::map<Key, std::string> reject_reasons;  // TWS's text of a rejected order (error 201)
    auto send_one = [&](const tws::OpenOrder& open, const tws::OrderStatus* status) {
        Order order = order_from_ibkr(open, status);
        if (auto why = reject_reasons.find(Key{open.order.client_id, open.order_id}); why != reject_reasons.end())
            order.reject_reason = why->second;
        return tx.send(ev::Orders{handle->account(), {std::move(order)}, ev::Orders::Scope::Changed});
    };
    // The open-order record of `key`: TWS's own, else the one the handle kept
    // when this session placed the order (TWS may never send its own).
    auto known = [&](const Key& key) -> const tws::OpenOrder* {
        if (auto o = open_orders.find(key); o != open_orders.end()) return &o->second;
        if (key.first != own) return nullptr;
        if (auto placed = handle->take_placed(key.second)) return &(open_orders[key] = std::move(*placed));
        return nullptr;
    };
    LiveFills fills;
    std::string reason = "stop_requested";
    // A status whose filled quantity rose waits (at most kExecutionWait) for
    // the execution that makes it up: then the fill, the position it made and
    // the status go out in that order, the position read once per fill, so
    // whoever sees the order filled also sees the position.
    std::map<Key, std::chrono::steady_clock::time_point> held;
    std::map<Key, double> executed;  // the cumulative quantity of the last execution per order
    // Ok: sent, or nothing to send (the read failed); else why the stream ends.
    enum class Sent { Ok, ConnectionLost, ReceiverGone };
    const auto send_positions = [&] {
        auto client = handle->client();
        if (!client) return Sent::ConnectionLost;
        const std::string account = handle->account();
        auto positions = positions_within(**client, account, shutdown);
        return !positions || tx.send(ev::Positions{account, std::move(*positions)}) ? Sent::Ok : Sent::ReceiverGone;
    };
    const auto release = [&](const Key& id) {
        held.erase(id);
        const auto* o = known(id);
        return !o || send_one(*o, &statuses[id]) ? Sent::Ok : Sent::ReceiverGone;
    };
    const auto ends = [&](Sent sent) {
        if (sent == Sent::Ok) return false;
        reason = sent == Sent::ConnectionLost ? "connection_lost" : "receiver_gone";
        return true;
    };
    while (!shutdown->requested()) {
        if (!send_history(*handle, tx)) {
            reason = "receiver_gone";
            break;
        }
        // A status whose execution did not come in time goes out after the positions.
        auto now = std::chrono::steady_clock::now();
        Sent due = Sent::Ok;
        for (auto it = held.begin(); due == Sent::Ok && it != held.end();) {
            const auto id = (it++)->first;
            if (held[id] > now) continue;
            due = send_positions();
            if (due == Sent::Ok) due = release(id);
        }
        if (ends(due)) break;
        now = std::chrono::steady_clock::now();
        std::chrono::steady_clock::duration slice = kStopSlice;
        for (const auto& [id, until] : held)
            slice = std::clamp<std::chrono::steady_clock::duration>(until - now, 0s, slice);
        auto r = updates.recv_timeout(slice);
        if (r.status == RecvStatus::Timeout) continue;
        if (r.status != RecvStatus::Ok) {
            reason = "connection_lost";
            break;
        }
        bool alive = true;
        if (auto* open = std::get_if<tws::OpenOrder>(&*r.value)) {
            const Key id{open->order.client_id, open->order_id};
            if (id.first == own) (void)handle->take_placed(id.second);  // TWS's own record replaces ours
            open_orders[id] = std::move(*open);
            auto st = statuses.find(id);
            if (!held.contains(id)) alive = send_one(open_orders[id], st == statuses.end() ? nullptr : &st->second);
        } else if (auto* status = std::get_if<tws::OrderStatus>(&*r.value)) {
            const Key id{status->client_id, status->order_id};
            const auto seen = statuses.find(id);
            const double filled_before = seen == statuses.end() ? 0.0 : seen->second.filled.value_or(0.0);
            statuses[id] = std::move(*status);
            if (const auto* o = known(id)) {
                const double filled = statuses[id].filled.value_or(0.0);
                const auto done = executed.find(id);
                if (filled > filled_before && (done == executed.end() || done->second < filled))
                    held.try_emplace(id, std::chrono::steady_clock::now() + kExecutionWait);
                else if (!held.contains(id))
                    alive = send_one(*o, &statuses[id]);
            }
        } else if (auto* error = std::get_if<tws::ServerError>(&*r.value); error && is_order_rejection(*error)) {
            // Errors come to the client that placed the order.
            const Key id{own, error->id};
            reject_reasons[id] = error->message;
            // A rejected order is Inactive; the fill counts TWS reported stay.
            auto& inactive = statuses[id];
            inactive.order_id = error->id;
            inactive.client_id = own;
            inactive.status = "Inactive";
            held.erase(id);
            const auto* o = known(id);
            alive = tx.send(ev::OrderRejection{std::to_string(error->id), o ? o->contract.symbol : std::string(),
                                               error->message});
            if (alive && o) alive = send_one(*o, &inactive);
        } else if (const auto* execution = std::get_if<tws::Execution>(&*r.value)) {
            // A fill moves the position: report it now rather than at the next poll.
            const Key id{execution->client_id, execution->order_id};
            double& done = executed[id];
            done = std::max(done, execution->cum_qty.value_or(done + execution->shares.value_or(0.0)));
            if (!send_fill(fills.on_execution(*execution), handle->account(), tx)) {
                reason = "receiver_gone";
                break;
            }
            Sent sent = send_positions();
            if (const auto st = statuses.find(id); sent == Sent::Ok && held.contains(id) && st != statuses.end() &&
                                                   done >= st->second.filled.value_or(0.0))
                sent = release(id);
            if (ends(sent)) break;
        } else if (const auto* report = std::get_if<tws::CommissionReport>(&*r.value)) {
            alive = send_fill(fills.on_commission(*report), handle->account(), tx);
        }
        // Other notices are not reported.
        if (!alive) {
            reason = "receiver_gone";
            break;
        }
    }
    to_diagnostics("[ibkr] order stream thread exited\n");
    return reason;
}

// Each P&L update triggers a fetch of the account summary, and both go out as one AccountMetrics
// event.
std::string stream_pnl(tws::Subscription pnl, std::shared_ptr<IbkrHandle> handle, Sender<BrokerEvent> tx,
                       ShutdownFlag shutdown) {
    const std::string account = handle->account();  // fixed for the life of the subscription
    std::string reason = "stop_requested";
    while (!shutdown->requested()) {
        auto r = pnl.recv_timeout(kStopSlice);
        if (r.status == RecvStatus::Timeout) continue;
        if (r.status != RecvStatus::Ok) {
            reason = "connection_lost";
            break;
        }
        const auto* update = std::get_if<tws::PnlUpdate>(&*r.value);
        if (!update) continue;  // not a P&L update: skipped
        auto client = handle->client();
        if (!client) {
            reason = "client_disconnected";
            break;
        }
        // If the summary cannot be fetched, the event is still sent: the P&L fields come from the
        // update and the rest keep their defaults.
        AccountMetrics m = fetch_account_summary(**client, account).value_or(AccountMetrics{});
        m.open_pl = update->unrealized_pnl;
        // A missing realized P&L is reported as 0.0, while the other two values are passed on as
        // they are.
        m.day_closed_pl = update->realized_pnl.value_or(0.0);
        m.day_net_pl = update->daily_pnl;
        if (!tx.send(ev::AccountMetrics{m, account})) {
            reason = "receiver_gone";
            break;
        }
    }
    to_diagnostics("[ibkr] P&L stream thread exited\n");
    return reason;
}

std::string poll_positions(std::shared_ptr<IbkrHandle> handle, Sender<BrokerEvent> tx, ShutdownFlag shutdown) {
    std::string reason = "stop_requested";
    // Waits before the first fetch, so the first report comes about ten seconds after the start.
    // The wait also serves as the stop check: a true result ends the loop at once instead of after
    // the full interval.
    while (!shutdown->wait_for(kPositionInterval)) {
        auto client = handle->client();
        if (!client) {
            reason = "client_disconnected";
            break;
        }
        // The other loops learn of a lost connection from their subscription. This one has none
        // and has to ask the client.
        if (!(*client)->is_connected()) {
            reason = "connection_lost";
            break;
        }
        const std::string account = handle->account();
        auto positions = fetch_positions(**client, account);
        if (!tx.send(ev::Positions{account, std::move(positions)})) {
            reason = "receiver_gone";
            break;
        }
    }
    to_diagnostics("[ibkr] position polling thread exited\n");
    return reason;
}

}  // namespace quorvane::ibkr
