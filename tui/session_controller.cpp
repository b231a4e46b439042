#include "tui/session_controller.h"

#include <algorithm>

#include <fmt/format.h>

#include "quorvane/ascii.h"
#include "quorvane/record_rules.h"

namespace quorvane::tui {
namespace {

constexpr std::size_t kMaxPrints = 200;
constexpr std::size_t kMaxMessages = 500;
constexpr std::int64_t kLocateQuantity = 100;

bool working(const Order& o) {
    if (o.final_status.value_or(false)) return false;
    const std::string s = ascii::upper(o.status.value_or(""));
    return s != "FILLED" && s != "CANCELED" && s != "CANCELLED" && s != "REJECTED" && s != "EXPIRED";
}

OrderRow order_row(const Order& o) {
    OrderRow row;
    row.id = o.order_id.value_or(o.order_code.value_or("?"));
    row.symbol = o.instrument.value_or("?");
    row.side = ascii::upper(o.side.value_or("?"));
    row.type = o.order_type.value_or("?");
    const OrderLeg* leg = o.legs && !o.legs->empty() ? &o.legs->front() : nullptr;
    row.quantity = leg && leg->quantity ? *leg->quantity : o.quantity.value_or(0);
    row.filled = leg && leg->filled_quantity ? *leg->filled_quantity : o.filled_quantity.value_or(0);
    row.price = leg && leg->price ? leg->price : o.limit_price;
    row.status = o.status.value_or("?");
    return row;
}

std::vector<DepthRow> depth_rows(const std::vector<ev::DepthLevel>& levels) {
    std::vector<DepthRow> rows;
    for (const auto& l : levels) rows.push_back({l.price, l.size, static_cast<int>(l.participants.size())});
    return rows;
}

}  // namespace

Result<std::unique_ptr<SessionController>> SessionController::start(BrokerSession session) {
    if (!session.streamer) return fail(Error::config("stream already started"));
    auto streamer = std::move(session.streamer);
    auto stream = streamer->start();
    if (!stream) return fail(stream.error());
    return std::unique_ptr<SessionController>(new SessionController(std::move(session), std::move(*stream)));
}

SessionController::SessionController(BrokerSession session, EventStream stream)
    : state_(std::move(session.state)), handle_(std::move(session.handle)), stream_(std::move(stream)),
      outcomes_(nullptr) {
    auto [task_tx, task_rx] = make_channel<Task>();
    auto [out_tx, out_rx] = make_channel<Outcome>();
    tasks_ = std::make_unique<Sender<Task>>(std::move(task_tx));
    outcomes_ = std::move(out_rx);
    outcome_sender_ = std::make_unique<Sender<Outcome>>(std::move(out_tx));
    worker_ = std::thread([rx = std::move(task_rx), tx = Sender<Outcome>(*outcome_sender_)]() mutable {
        for (;;) {
            auto task = rx.recv();
            if (task.status != RecvStatus::Ok) return;  // every sender gone: stop
            tx.send((*task.value)());
        }
    });
}

SessionController::~SessionController() {
    tasks_.reset();
    if (worker_.joinable()) worker_.join();
}

void SessionController::run(Task task) {
    if (tasks_) tasks_->send(std::move(task));
}

void SessionController::log(MessageKind kind, std::string text, std::int64_t now_ms) {
    dirty_ = true;
    messages_.push_back(Message{next_message_++, now_ms, kind, std::move(text), false});
    if (messages_.size() > kMaxMessages) {
        // Drop the oldest line that is not a rejection still waiting for acknowledgement.
        const auto it = std::find_if(messages_.begin(), messages_.end(), [](const Message& m) {
            return m.kind != MessageKind::Rejection || m.acknowledged;
        });
        if (it != messages_.end()) messages_.erase(it);
    }
}

void SessionController::on_event(BrokerEvent& event, std::int64_t now_ms) {
    if (auto* depth = std::get_if<ev::MarketDepth>(&event)) {
        if (depth->symbol == focus_) {
            bids_ = depth_rows(depth->bids);
            asks_ = depth_rows(depth->asks);
        }
        return;
    }
    if (auto* sale = std::get_if<ev::TimeAndSale>(&event)) {
        if (sale->symbol != focus_) return;
        const auto q = state_.quotes.find(sale->symbol);
        const PrintSide side = q == state_.quotes.end() ? PrintSide::Unknown
                                                        : classify_print(sale->price, q->second.bid, q->second.ask);
        prints_.insert(prints_.begin(), Print{sale->time, sale->price, sale->size, sale->exchange_code, side});
        if (prints_.size() > kMaxPrints) prints_.pop_back();
        return;
    }
    if (auto* rejection = std::get_if<ev::OrderRejection>(&event)) {
        log(MessageKind::Rejection,
            fmt::format("order {} {} rejected: {}", rejection->order_code, rejection->symbol, rejection->reason),
            now_ms);
    }
    if (auto* locate = std::get_if<ev::ShortLocateUpdate>(&event)) {
        const auto& r = locate->request;
        if (r.status == ShortLocateStatus::Quoted && r.quote)
            log(MessageKind::Info,
                fmt::format("locate {} {}: {} shares at {}/share (a accepts, d declines)", r.id, r.symbol,
                            r.quote->available_quantity, r.quote->rate_per_share),
                now_ms);
    }
    state_.apply(std::move(event));
}

bool SessionController::poll(ViewModel& vm, std::int64_t now_ms) {
    now_ms_ = now_ms;
    bool changed = false;
    for (int budget = 10000; stream_open_ && budget > 0; --budget) {
        auto r = stream_.events.try_recv();
        if (r.status == RecvStatus::Empty) break;
        if (r.status == RecvStatus::Disconnected) {
            stream_open_ = false;
            log(MessageKind::Error, "the event stream ended; quotes and orders no longer update", now_ms);
            changed = true;
            break;
        }
        if (std::holds_alternative<ev::Idle>(*r.value)) continue;
        on_event(*r.value, now_ms);
        changed = true;
    }
    for (;;) {
        auto r = outcomes_.try_recv();
        if (r.status != RecvStatus::Ok) break;
        if (r.value->borrow) borrow_[r.value->borrow->first] = r.value->borrow->second;
        log(r.value->kind, std::move(r.value->text), now_ms);
        changed = true;
    }
    changed = changed || dirty_;
    if (changed) fill(vm);
    dirty_ = false;
    return changed;
}

void SessionController::fill(ViewModel& vm) const {
    vm.broker = handle_ && std::string(handle_->broker_name()) == "ibkr" ? "IBKR" : "DXtrade";
    vm.account = state_.current_account ? state_.current_account->id : "";
    vm.paper = state_.current_account ? state_.current_account->paper : std::nullopt;
    vm.connection = stream_open_ ? ConnectionState::Connected : ConnectionState::Disconnected;
    vm.connection_detail = stream_open_ ? "" : "stream ended";
    if (state_.metrics) {
        vm.equity = state_.metrics->equity;
        vm.cash = state_.metrics->cash_without_loan;
        vm.available_funds = state_.metrics->available_funds;
        vm.open_pl = state_.metrics->open_pl;
    }
    vm.quotes.clear();
    for (const auto& symbol : watch_) {
        const auto q = state_.quotes.find(symbol);
        QuoteRow row;
        if (const auto b = borrow_.find(symbol); b != borrow_.end()) row.borrow = b->second;
        if (q != state_.quotes.end()) {
            row.bid = q->second.bid;
            row.ask = q->second.ask;
            row.last = q->second.last;
            row.volume = q->second.volume;
        }
        vm.quotes[symbol] = row;
    }
    vm.bids = bids_;
    vm.asks = asks_;
    vm.prints = prints_;
    vm.positions.clear();
    for (const auto& p : state_.positions) {
        const std::string symbol =
            p.symbol ? *p.symbol : p.position_key && p.position_key->instrument_id ? "#" + *p.position_key->instrument_id : "?";
        PositionRow row{symbol, p.quantity.value_or(0), p.cost_basis, std::nullopt, std::nullopt};
        if (const auto q = state_.quotes.find(row.symbol); q != state_.quotes.end()) row.last = q->second.last;
        // Both adapters give the cost basis as the average opening price per share.
        if (row.last && row.cost_basis) row.open_pl = row.quantity * (*row.last - *row.cost_basis);
        vm.positions.push_back(std::move(row));
    }
    vm.orders.clear();
    for (const auto& o : state_.orders)
        if (working(o)) vm.orders.push_back(order_row(o));
    vm.locates.clear();
    for (const auto& l : state_.short_locates)
        vm.locates.push_back({l.id, l.symbol, debug_text(l.status),
                              l.quote ? std::optional(l.quote->available_quantity) : std::nullopt,
                              l.quote ? std::optional(l.quote->rate_per_share) : std::nullopt});
    vm.messages = messages_;
}

void SessionController::watch(const std::string& symbol) {
    if (std::find(watch_.begin(), watch_.end(), symbol) != watch_.end()) return;
    watch_.push_back(symbol);
    dirty_ = true;
    run([handle = handle_, watch = watch_, symbol]() -> Outcome {
        auto r = handle->subscribe_quotes(watch);
        if (!r) return {MessageKind::Error, fmt::format("{}: quote subscription failed: {}", symbol, r.error().display()), {}};
        // The borrow status comes with the instrument details; without them it stays unknown.
        Borrow borrow = Borrow::Unknown;
        if (auto info = handle->get_instrument_info(symbol)) {
            const auto status = borrow_status(*info).kind;
            borrow = status == BorrowStatus::Kind::Easy   ? Borrow::Easy
                     : status == BorrowStatus::Kind::Hard ? Borrow::Hard
                                                          : Borrow::Unknown;
        }
        return {MessageKind::Info, fmt::format("{}: watching quotes", symbol), std::pair(symbol, borrow)};
    });
}

void SessionController::focus(const std::string& symbol) {
    const std::string old = focus_;
    focus_ = symbol;
    bids_.clear();
    asks_.clear();
    prints_.clear();
    dirty_ = true;
    run([handle = handle_, symbol, old]() -> Outcome {
        std::vector<std::string> removed;
        if (!old.empty()) removed.push_back(old);
        auto depth = handle->subscribe_depth({symbol}, removed);
        if (!depth) return {MessageKind::Error, fmt::format("{}: depth subscription failed: {}", symbol, depth.error().display())};
        auto tape = handle->subscribe_timeandsale({symbol}, removed);
        if (!tape) return {MessageKind::Error, fmt::format("{}: time and sales subscription failed: {}", symbol, tape.error().display())};
        return {MessageKind::Info, fmt::format("{}: depth and prints subscribed", symbol)};
    });
}

std::expected<OrderTicket, std::string> SessionController::prepare(const HotkeyRequest&) {
    return std::unexpected(std::string("hotkey orders are not connected yet"));
}

void SessionController::send(const OrderTicket&) {}
void SessionController::drop(const OrderTicket&) {}

void SessionController::cancel_order(const std::string& order_id) {
    const std::string account = state_.current_account ? state_.current_account->id : "";
    run([handle = handle_, account, order_id]() -> Outcome {
        auto r = handle->cancel_order(account, order_id);
        if (!r) return {MessageKind::Error, fmt::format("cancel of order {} failed: {}", order_id, r.error().display())};
        return {MessageKind::Ack, fmt::format("cancel of order {} accepted", order_id)};
    });
}

void SessionController::request_locate(const std::string& symbol) {
    if (state_.short_locate_destinations.empty()) {
        log(MessageKind::Error, fmt::format("no locate destination for {}", symbol), now_ms_);
        return;
    }
    const std::string destination = state_.short_locate_destinations.front();
    run([handle = handle_, symbol, destination]() -> Outcome {
        auto r = handle->request_short_locate(symbol, kLocateQuantity, destination);
        if (!r) return {MessageKind::Error, fmt::format("locate request for {} failed: {}", symbol, r.error().display())};
        return {MessageKind::Ack,
                fmt::format("locate requested: {} {} via {}; waiting for the quote", kLocateQuantity, symbol, destination)};
    });
}

void SessionController::answer_locate(const std::string& locate_id, bool accept) {
    run([handle = handle_, locate_id, accept]() -> Outcome {
        auto r = accept ? handle->accept_short_locate(locate_id) : handle->decline_short_locate(locate_id);
        const char* verb = accept ? "accept" : "decline";
        if (!r) return {MessageKind::Error, fmt::format("{} of locate {} failed: {}", verb, locate_id, r.error().display())};
        return {MessageKind::Ack, fmt::format("locate {}: {} sent", locate_id, verb)};
    });
}

void SessionController::acknowledge(std::uint64_t message_id) {
    for (auto& m : messages_)
        if (m.id == message_id) m.acknowledged = true;
    dirty_ = true;
}

void SessionController::armed_changed(bool armed) {
    log(MessageKind::Info, armed ? "armed: hotkeys send at once" : "unarmed: hotkeys build a ticket", now_ms_);
}

}  // namespace quorvane::tui
