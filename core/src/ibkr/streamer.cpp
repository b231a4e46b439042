#include <chrono>
#include <map>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "ibkr/adapter.h"
#include "ibkr/convert.h"
#include "quorvane/debug.h"

namespace quorvane::ibkr {

namespace {
using namespace std::chrono_literals;

// TWS's "Order rejected - reason: ..." for one of our order ids.
bool is_order_rejection(const tws::ServerError& e) { return e.code == 201 && e.id > 0; }
}  // namespace

IbkrStreamer::IbkrStreamer(tws::Subscription order_updates, tws::Subscription pnl, std::shared_ptr<IbkrHandle> handle,
                           ShutdownFlag shutdown)
    : order_updates_(std::move(order_updates)), pnl_(std::move(pnl)), handle_(std::move(handle)),
      shutdown_(std::move(shutdown)) {}

Result<EventStream> IbkrStreamer::start() {
    if (!order_updates_ || !pnl_) return fail(Error::config("IBKR streamer already started"));
    auto [tx, rx] = make_channel<BrokerEvent>();
    auto client = handle_->client();
    if (!client) return fail(client.error());
    auto market_feed = handle_->market()->take_feed(**client);
    if (!market_feed)
        return fail(config_error(fmt::format("Failed to start market data stream: {}", market_feed.error().text()),
                                 market_feed.error()));
    try {
        std::thread(stream_market_data, std::move(*market_feed), handle_->market(), tx, shutdown_).detach();
        std::thread t([tx = std::move(tx), orders = std::move(*order_updates_), pnl = std::move(*pnl_),
                       handle = handle_, shutdown = shutdown_]() mutable {
            // The two children are detached on purpose: nothing joins the adapter's threads.
            std::thread(stream_order_updates, std::move(orders), handle, tx, shutdown).detach();
            std::thread(stream_pnl, std::move(pnl), handle, tx, shutdown).detach();
            poll_positions(std::move(handle), std::move(tx), std::move(shutdown));
        });
        order_updates_.reset();
        pnl_.reset();
        return EventStream{std::move(rx), StreamThread(std::move(t))};
    } catch (const std::system_error& e) {
        return fail(Error::config(fmt::format("Failed to start the IBKR streamer thread: {}", e.what())));
    }
}

void stream_order_updates(tws::Subscription updates, std::shared_ptr<IbkrHandle> handle, Sender<BrokerEvent> tx,
                          ShutdownFlag shutdown) {
    std::map<std::int64_t, tws::OpenOrder> open_orders;
    std::map<std::int64_t, tws::OrderStatus> statuses;
    std::map<std::int64_t, std::string> reject_reasons;  // TWS's text of a rejected order (error 201)
    auto send_one = [&](const tws::OpenOrder& open, const tws::OrderStatus* status) {
        Order order = order_from_ibkr(open, status);
        if (auto why = reject_reasons.find(open.order_id); why != reject_reasons.end()) order.reject_reason = why->second;
        return tx.send(ev::Orders{handle->account(), {std::move(order)}});
    };
    while (!shutdown->load()) {
        auto r = updates.try_recv();
        if (r.status != RecvStatus::Ok) {
            std::this_thread::sleep_for(100ms);
            continue;
        }
        bool alive = true;
        if (auto* open = std::get_if<tws::OpenOrder>(&*r.value)) {
            const auto id = open->order_id;
            open_orders[id] = std::move(*open);
            auto st = statuses.find(id);
            alive = send_one(open_orders[id], st == statuses.end() ? nullptr : &st->second);
        } else if (auto* status = std::get_if<tws::OrderStatus>(&*r.value)) {
            const auto id = status->order_id;
            statuses[id] = std::move(*status);
            if (auto o = open_orders.find(id); o != open_orders.end()) alive = send_one(o->second, &statuses[id]);
        } else if (auto* error = std::get_if<tws::ServerError>(&*r.value); error && is_order_rejection(*error)) {
            reject_reasons[error->id] = error->message;
            auto o = open_orders.find(error->id);
            alive = tx.send(ev::OrderRejection{std::to_string(error->id),
                                               o == open_orders.end() ? std::string() : o->second.contract.symbol,
                                               error->message});
            if (alive && o != open_orders.end()) {
                auto st = statuses.find(error->id);
                alive = send_one(o->second, st == statuses.end() ? nullptr : &st->second);
            }
        } else if (std::holds_alternative<tws::Execution>(*r.value)) {
            // A fill moves the position: report it now rather than at the next poll.
            auto client = handle->client();
            if (!client) break;
            const std::string account = handle->account();
            alive = tx.send(ev::Positions{account, fetch_positions(**client, account)});
        }
        // Commission reports and other notices are not reported.
        if (!alive) break;
    }
    write_stderr("[ibkr] order stream thread exited\n");
}

void stream_pnl(tws::Subscription pnl, std::shared_ptr<IbkrHandle> handle, Sender<BrokerEvent> tx,
                ShutdownFlag shutdown) {
    const std::string account = handle->account();  // fixed for the life of the subscription
    while (!shutdown->load()) {
        auto r = pnl.recv();
        if (r.status != RecvStatus::Ok) break;
        const auto* update = std::get_if<tws::PnlUpdate>(&*r.value);
        if (!update) continue;  // not a P&L update: skipped
        auto client = handle->client();
        if (!client) break;
        AccountMetrics m = fetch_account_summary(**client, account).value_or(AccountMetrics{});
        m.open_pl = update->unrealized_pnl;
        m.day_closed_pl = update->realized_pnl.value_or(0.0);
        m.day_net_pl = update->daily_pnl;
        if (!tx.send(ev::AccountMetrics{m, account})) break;
    }
    write_stderr("[ibkr] P&L stream thread exited\n");
}

void poll_positions(std::shared_ptr<IbkrHandle> handle, Sender<BrokerEvent> tx, ShutdownFlag shutdown) {
    for (bool running = true; running;) {
        for (int i = 0; i < 10; ++i) {
            if (shutdown->load()) {
                running = false;
                break;
            }
            std::this_thread::sleep_for(1s);
        }
        if (!running) break;
        auto client = handle->client();
        if (!client) break;
        const std::string account = handle->account();
        auto positions = fetch_positions(**client, account);
        if (!tx.send(ev::Positions{account, std::move(positions)})) break;
    }
    write_stderr("[ibkr] position polling thread exited\n");
}

}  // namespace quorvane::ibkr
