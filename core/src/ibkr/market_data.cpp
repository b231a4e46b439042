/*
 * Turns the items of one TWS market feed into quote, depth and trade events, and keeps track of
 * which request id serves which symbol. Subscribe calls on the handle end in update(), which sends
 * the requests and registers their ids; stream_market_data() runs the feed that take_feed() hands
 * out, passes its items to convert() and sends the resulting events on in batches. Both sides
 * share the id maps and the order books under one mutex. An item whose id is not registered yields
 * no event, so an id must be in the maps before its first reply is converted.
 */
#include "ibkr/market_data.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "ibkr/adapter.h"
#include "ibkr/convert.h"
#include "quorvane/debug.h"

namespace quorvane::ibkr {

namespace {

// Decides how trades are requested. update() and cancel() both ask here, so a request is cancelled
// by the same kind of call that opened it.
bool prints_by_tick(const tws::TwsClient& client) {
    return client.server_version() >= tws::server_version::kTickByTick;
}

// The RT-volume tick's text: "price;size;epoch ms;total volume;VWAP;single maker".
std::optional<ev::TimeAndSale> rt_volume_print(const std::string& symbol, const std::string& text) {
    // Splits on every semicolon and keeps empty fields, so a field's position stays fixed:
    // ";;1700000000000;500" gives an empty price and size and still the time at index 2.
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const auto semi = text.find(';', start);
        parts.push_back(text.substr(start, semi == std::string::npos ? std::string::npos : semi - start));
        if (semi == std::string::npos) break;
        start = semi + 1;
    }
    // Price, size and time are the fields used; the later ones may be absent.
    if (parts.size() < 3) return std::nullopt;
    const auto price = tws::parse_java_double(parts[0]);
    const auto size = tws::parse_java_double(parts[1]);
    const auto time = tws::parse_int(parts[2]);
    if (!price || !size || !time) return std::nullopt;  // a volume-only update carries no trade
    // The time is already in milliseconds here, unlike the tick-by-tick trades in convert(), which
    // are scaled from seconds. The text names no exchange, so that field stays empty.
    return ev::TimeAndSale{symbol, "", *time, *price, *size};
}

}  // namespace

tws::ClientResult<void> MarketData::ensure_feed(tws::TwsClient& client) {
    // Succeeds without opening anything once the feed has been handed out, so later subscribes go
    // on working. Success therefore does not mean that feed_ holds a value.
    if (feed_ || feed_taken_) return {};
    auto feed = client.market_feed();
    if (!feed) return std::unexpected(feed.error());
    feed_ = std::move(*feed);
    return {};
}

tws::ClientResult<tws::Subscription> MarketData::take_feed(tws::TwsClient& client) {
    std::lock_guard g(mutex_);
    if (auto opened = ensure_feed(client); !opened) return std::unexpected(opened.error());
    // Reached with an empty feed_ only on a second call, because ensure_feed() opens nothing after
    // the first hand-over.
    if (!feed_) return std::unexpected(tws::ClientError{tws::ClientError::Kind::Protocol, "market feed already taken"});
    auto feed = std::move(*feed_);
    // A moved-from optional still counts as holding a value, so it is reset explicitly; the flag
    // then keeps ensure_feed() from opening a second feed.
    feed_.reset();
    feed_taken_ = true;
    return feed;
}

tws::ClientResult<void> MarketData::cancel(tws::TwsClient& client, Feed feed, std::int64_t id) {
    switch (feed) {
    case Feed::Quotes: return client.cancel_market_data(id);
    case Feed::Depth: return client.cancel_market_depth(id);
    // Before tick-by-tick, prints were requested as market data with a generic tick, so they are
    // cancelled as market data too.
    case Feed::Prints: return prints_by_tick(client) ? client.cancel_tick_by_tick(id) : client.cancel_market_data(id);
    }
    return {};
}

tws::ClientResult<void> MarketData::update(tws::TwsClient& client, Feed feed, const std::vector<std::string>& add,
                                           const std::vector<std::string>& remove) {
    // Held across the sends: a reply that arrives before its request is
    // registered would otherwise be dropped by convert().
    std::lock_guard g(mutex_);
    // The feed is opened before any request goes out, so replies have somewhere to queue even if
    // the streaming thread has not started.
    if (auto opened = ensure_feed(client); !opened) return opened;
    // Removals run before additions: a symbol named in both lists is cancelled and requested anew
    // under a new id, with an empty book.
    for (const auto& symbol : remove) {
        auto it = by_symbol_.find({feed, symbol});
        if (it == by_symbol_.end()) continue;
        const std::int64_t id = it->second;
        // The registration goes before the cancel is sent. Items still queued for the old id are
        // then ignored by convert(), whether or not the cancel succeeds.
        by_symbol_.erase(it);
        by_id_.erase(id);
        books_.erase(id);
        if (auto sent = cancel(client, feed, id); !sent) return sent;
    }
    for (const auto& symbol : add) {
        // Also catches a symbol listed twice in the same call, since the first pass has registered
        // it by then.
        if (by_symbol_.contains({feed, symbol})) continue;
        const auto contract = tws::stock_contract(symbol);
        // A placeholder, because the result type needs some value before the switch; each feed's
        // case overwrites it.
        tws::ClientResult<std::int64_t> id = std::unexpected(tws::ClientError{tws::ClientError::Kind::Protocol, ""});
        switch (feed) {
        case Feed::Quotes: id = client.req_market_data(contract); break;
        case Feed::Depth: id = client.req_market_depth(contract, kDepthRows); break;
        case Feed::Prints:
            id = prints_by_tick(client) ? client.req_tick_by_tick(contract, "AllLast")
                                        : client.req_market_data(contract, "233");
            break;
        }
        // Symbols handled earlier in this call stay registered with their requests running, so a
        // repeated call sends only what is still missing.
        if (!id) return std::unexpected(id.error());
        // Both maps change together: by_symbol_ finds duplicates and ids to cancel, by_id_ routes
        // replies.
        by_symbol_[{feed, symbol}] = *id;
        by_id_[*id] = Request{feed, symbol};
    }
    return {};
}

// Takes the mutex through request_id(), so neither may be called by a method that already holds
// it.
bool MarketData::subscribed(Feed feed, const std::string& symbol) const { return request_id(feed, symbol).has_value(); }

std::optional<std::int64_t> MarketData::request_id(Feed feed, const std::string& symbol) const {
    std::lock_guard g(mutex_);
    auto it = by_symbol_.find({feed, symbol});
    if (it == by_symbol_.end()) return std::nullopt;
    return it->second;
}

ev::MarketDepth MarketData::depth_event(const std::string& symbol, const Book& book) {
    // Rows at one price (several market makers) form one level with a
    // per-venue entry each; rows keep the book's order.
    auto levels = [](const std::vector<Row>& rows) {
        std::vector<ev::DepthLevel> out;
        for (const auto& row : rows) {
            const auto size = static_cast<std::int64_t>(std::llround(row.size));
            // Only neighbouring rows are merged, by exact price. Rows of 10.00 x 300, 10.00 x 200
            // and 9.99 x 100 give a level 10.00 with size 500 and two venue entries, then a level
            // 9.99 with size 100.
            if (out.empty() || out.back().price != row.price) out.push_back(ev::DepthLevel{row.price, 0, {}});
            out.back().size += size;
            // A row without a venue counts towards the level's size but gets no entry of its own.
            if (!row.venue.empty()) out.back().participants.push_back(ev::DepthVenue{row.venue, size});
        }
        return out;
    };
    return ev::MarketDepth{symbol, levels(book.bids), levels(book.asks)};
}

// Runs under the mutex from start to end, so a concurrent update() cannot remove the request or
// book in use. An item yields at most one event.
std::vector<BrokerEvent> MarketData::convert(const tws::Incoming& item, std::string* notice) {
    std::lock_guard g(mutex_);
    std::vector<BrokerEvent> out;
    std::visit(
        [&](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, tws::ServerError>) {
                auto it = by_id_.find(m.id);
                // Errors that belong to no market-data request, such as those of orders, end here
                // without a notice.
                if (it == by_id_.end()) return;
                // Informational codes (delayed data and the like) keep the request.
                if (m.code == 10167 || (m.code >= 2100 && m.code < 2200)) return;
                if (notice)
                    *notice = fmt::format("market data for {} refused: TWS error {}: {}", it->second.symbol, m.code,
                                          m.message);
                // The notice and this key are read through the iterator, so the by_id_ entry it
                // points to is erased last.
                by_symbol_.erase({it->second.feed, it->second.symbol});
                books_.erase(m.id);
                by_id_.erase(it);
            } else if constexpr (std::is_same_v<T, tws::TickPrice> || std::is_same_v<T, tws::TickSize> ||
                                 std::is_same_v<T, tws::TickString> || std::is_same_v<T, tws::DepthRow> ||
                                 std::is_same_v<T, tws::TickByTickTrade>) {
                auto it = by_id_.find(m.req_id);
                if (it == by_id_.end()) return;
                const Request& req = it->second;
                if constexpr (std::is_same_v<T, tws::TickPrice>) {
                    if (req.feed != Feed::Quotes || m.price < 0) return;  // -1: no bid / ask at the moment
                    // Only the fields this tick carries are set. The others stay empty, which
                    // tells merge_into() and the receiver that they are unchanged, not zero.
                    PriceQuote q;
                    q.symbol = req.symbol;
                    // A bid or ask tick carries its size (message version 2 on).
                    const auto size = m.size && *m.size >= 0 ? m.size : std::nullopt;
                    if (m.tick_type == tws::tick::kBid) q.bid = m.price, q.bid_size = size;
                    else if (m.tick_type == tws::tick::kAsk) q.ask = m.price, q.ask_size = size;
                    else if (m.tick_type == tws::tick::kLast) q.last = m.price;
                    else if (m.tick_type == tws::tick::kClose) q.prev_close = m.price;
                    else return;
                    out.emplace_back(ev::PriceUpdate{std::move(q)});
                } else if constexpr (std::is_same_v<T, tws::TickSize>) {
                    // The sizes of the quote come with its price ticks; a size
                    // tick alone (the order book gives the sizes) is not reported.
                    if (req.feed != Feed::Quotes || m.tick_type != tws::tick::kVolume || !m.size) return;
                    PriceQuote q;
                    q.symbol = req.symbol;
                    q.volume = static_cast<std::int64_t>(std::llround(*m.size));
                    out.emplace_back(ev::PriceUpdate{std::move(q)});
                } else if constexpr (std::is_same_v<T, tws::TickString>) {
                    if (req.feed == Feed::Quotes && m.tick_type == tws::tick::kLastTimestamp) {
                        const auto seconds = tws::parse_int(m.value);
                        if (!seconds) return;
                        PriceQuote q;
                        q.symbol = req.symbol;
                        // TWS sends this timestamp in whole seconds; events carry milliseconds.
                        q.timestamp = *seconds * 1000;
                        out.emplace_back(ev::PriceUpdate{std::move(q)});
                    } else if (req.feed == Feed::Prints && m.tick_type == tws::tick::kRtVolume) {
                        if (auto print = rt_volume_print(req.symbol, m.value)) out.emplace_back(std::move(*print));
                    }
                } else if constexpr (std::is_same_v<T, tws::DepthRow>) {
                    if (req.feed != Feed::Depth || m.position < 0) return;
                    // Creates the book on the first row for this id. The id is unique to one
                    // subscription, so rows of an earlier one cannot mix in.
                    Book& book = books_[m.req_id];
                    auto& rows = m.side == tws::DepthRow::Bid ? book.bids : book.asks;
                    const auto pos = static_cast<std::size_t>(m.position);
                    Row row{m.price, m.size.value_or(0.0), m.market_maker};
                    if (m.operation == tws::DepthRow::Insert) {
                        // The position is clamped to the end: an insert at 5 into a book of two
                        // rows becomes the third row instead of running past the vector.
                        rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(std::min(pos, rows.size())), row);
                    } else if (m.operation == tws::DepthRow::Update) {
                        // An update beyond the last row is appended, so its price is still shown.
                        if (pos < rows.size()) rows[pos] = row;
                        else rows.push_back(row);
                    } else if (m.operation == tws::DepthRow::Delete) {
                        // Later rows move up by one, as the positions in the following messages
                        // expect. A position beyond the end changes nothing.
                        if (pos < rows.size()) rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(pos));
                    } else {
                        return;
                    }
                    // The event holds the whole book, not the changed row, so a receiver can
                    // replace what it shows.
                    out.emplace_back(depth_event(req.symbol, book));
                } else {  // TickByTickTrade
                    if (req.feed != Feed::Prints) return;
                    out.emplace_back(
                        ev::TimeAndSale{req.symbol, m.exchange, m.time * 1000, m.price, m.size.value_or(0.0)});
                }
            }
        },
        item);
    return out;
}

namespace {

// Common path of the subscribe calls below: gets the connected client, lets update() do the work
// and wraps a failed send as a config error that keeps the client's error as its cause.
Result<void> subscribe(const IbkrHandle& handle, MarketData::Feed feed, const std::vector<std::string>& add,
                       const std::vector<std::string>& remove) {
    auto client = handle.client();
    if (!client) return fail(client.error());
    if (auto sent = handle.market()->update(**client, feed, add, remove); !sent)
        return fail(config_error(fmt::format("Market data request failed: {}", sent.error().text()), sent.error()));
    return {};
}

}  // namespace

Result<void> IbkrHandle::subscribe_quotes(const std::vector<std::string>& symbols) {
    return subscribe(*this, MarketData::Feed::Quotes, symbols, {});
}

Result<void> IbkrHandle::unsubscribe_quotes(const std::vector<std::string>& symbols) {
    return subscribe(*this, MarketData::Feed::Quotes, {}, symbols);
}

Result<void> IbkrHandle::subscribe_depth(const std::vector<std::string>& add, const std::vector<std::string>& remove) {
    return subscribe(*this, MarketData::Feed::Depth, add, remove);
}

Result<void> IbkrHandle::subscribe_timeandsale(const std::vector<std::string>& add,
                                               const std::vector<std::string>& remove) {
    return subscribe(*this, MarketData::Feed::Prints, add, remove);
}

namespace {

// Copies only the fields that q has, so a bid-only tick leaves the ask collected before it in
// place.
void merge_into(PriceQuote& into, const PriceQuote& q) {
    for (auto member : {&PriceQuote::bid, &PriceQuote::ask, &PriceQuote::last, &PriceQuote::prev_close,
                        &PriceQuote::bid_size, &PriceQuote::ask_size})
        if (q.*member) into.*member = q.*member;
    if (q.timestamp) into.timestamp = q.timestamp;
    if (q.volume) into.volume = q.volume;
}

// Shrinks a batch while it is built. Trades are appended untouched, because each one is an event
// of its own.
void add_to_batch(std::vector<BrokerEvent>& batch, BrokerEvent event) {
    // A symbol's book once, as it stands after the batch's rows.
    if (const auto* depth = std::get_if<ev::MarketDepth>(&event)) {
        std::erase_if(batch, [&](const BrokerEvent& e) {
            const auto* d = std::get_if<ev::MarketDepth>(&e);
            return d && d->symbol == depth->symbol;
        });
    }
    // A symbol's ticks as one quote: TWS sends bid, ask, last and their sizes
    // one message each, and a quote shown between them would be half new.
    if (auto* update = std::get_if<ev::PriceUpdate>(&event)) {
        const auto earlier = std::find_if(batch.begin(), batch.end(), [&](const BrokerEvent& e) {
            const auto* p = std::get_if<ev::PriceUpdate>(&e);
            return p && p->quote.symbol == update->quote.symbol;
        });
        if (earlier != batch.end()) {
            // Starts from the earlier quote and lays the newer over it: bid 10.00 followed by ask
            // 10.02 leaves one quote with both. The result goes to the end of the batch, at the
            // place of the latest tick.
            PriceQuote merged = std::get<ev::PriceUpdate>(*earlier).quote;
            merge_into(merged, update->quote);
            update->quote = std::move(merged);
            batch.erase(earlier);
        }
    }
    batch.push_back(std::move(event));
}

}  // namespace

std::string stream_market_data(tws::Subscription feed, std::shared_ptr<MarketData> market, Sender<BrokerEvent> tx,
                               ShutdownFlag shutdown) {
    constexpr int kBatch = 256;
    // Ticks that arrive together (one change of a quote) are a moment apart
    // at most: the batch waits this long for more before it goes out.
    constexpr auto kTogether = std::chrono::milliseconds(1);
    std::string reason = "stop_requested";
    while (!shutdown->requested()) {
        // Waits in slices so that a shutdown request is noticed even when the feed is silent.
        auto r = feed.recv_timeout(kStopSlice);
        if (r.status == RecvStatus::Timeout) continue;
        if (r.status != RecvStatus::Ok) {
            reason = "connection_lost";
            break;
        }
        std::vector<BrokerEvent> batch;
        // The cap keeps a busy feed from holding events back indefinitely. The first item is the
        // one received above.
        for (int n = 0; n < kBatch && r.status == RecvStatus::Ok; ++n) {
            std::string notice;
            for (auto& event : market->convert(*r.value, &notice)) add_to_batch(batch, std::move(event));
            if (!notice.empty()) to_diagnostics(fmt::format("[ibkr] {}\n", notice));
            // Takes what is already queued at once and waits only when the queue is empty. A
            // timeout or a closed feed ends the loop, and the events gathered so far are still
            // sent.
            r = feed.try_recv();
            if (r.status == RecvStatus::Empty) r = feed.recv_timeout(kTogether);
        }
        // Stops at the first failed send; the remaining events of the batch are dropped, as nobody
        // receives them.
        const bool alive = std::ranges::all_of(batch, [&](BrokerEvent& event) { return tx.send(std::move(event)); });
        if (!alive) {
            reason = "receiver_gone";
            break;
        }
    }
    to_diagnostics("[ibkr] market data thread exited\n");
    return reason;
}

}  // namespace quorvane::ibkr
