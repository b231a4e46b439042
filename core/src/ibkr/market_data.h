// Market-data subscriptions of one IBKR session: which TWS request serves
// which symbol and feed, and the conversion of the client's market feed into
// broker events (PriceUpdate, MarketDepth, TimeAndSale), as the DXtrade
// stream emits them for the same data.
//
// Thread-safe: the handle subscribes from the caller's thread while the
// market-data thread converts; one mutex guards the registry and the books.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quorvane/broker.h"
#include "tws/client.h"

namespace quorvane::ibkr {

class MarketData {
public:
    enum class Feed { Quotes, Depth, Prints };

    // Levels asked for per side of a depth book.
    static constexpr int kDepthRows = 10;

    // Sends one request for every symbol of `add` not yet subscribed on `feed`
    // and cancels the requests of the symbols in `remove`. Stock contracts
    // (SMART, USD) as for orders. Prints use tick-by-tick "AllLast" from
    // server version 137, the RT-volume tick of the quote feed before that.
    // The first failure to send ends the call with its error.
    tws::ClientResult<void> update(tws::TwsClient& client, Feed feed, const std::vector<std::string>& add,
                                   const std::vector<std::string>& remove);
    bool subscribed(Feed feed, const std::string& symbol) const;
    // The TWS request id serving `symbol` on `feed`, if any.
    std::optional<std::int64_t> request_id(Feed feed, const std::string& symbol) const;

    // The client's market feed, opened on first use (a subscribe or the
    // streamer's start, whichever comes first, so no early tick is lost);
    // handed out once, to the market-data thread.
    tws::ClientResult<tws::Subscription> take_feed(tws::TwsClient& client);

    // The events one feed item stands for: none for a request that is not
    // (or no longer) registered. A failing TWS error for a request (200
    // unknown contract, 354 not subscribed, ...) unregisters it and is
    // reported in `notice`, so a later subscribe asks again.
    std::vector<BrokerEvent> convert(const tws::Incoming& item, std::string* notice = nullptr);

private:
    struct Request {
        Feed feed;
        std::string symbol;
    };
    struct Row {
        double price = 0;
        double size = 0;
        std::string venue;
    };
    struct Book {
        std::vector<Row> bids, asks;
    };

    tws::ClientResult<void> ensure_feed(tws::TwsClient& client);  // REQUIRES: mutex_ held
    static tws::ClientResult<void> cancel(tws::TwsClient& client, Feed feed, std::int64_t id);
    static ev::MarketDepth depth_event(const std::string& symbol, const Book& book);

    mutable std::mutex mutex_;
    std::map<std::pair<Feed, std::string>, std::int64_t> by_symbol_;  // guarded by mutex_
    std::map<std::int64_t, Request> by_id_;                           // guarded by mutex_
    std::map<std::int64_t, Book> books_;                              // guarded by mutex_
    std::optional<tws::Subscription> feed_;                           // guarded by mutex_
    bool feed_taken_ = false;                                         // guarded by mutex_
};


}  // namespace quorvane::ibkr
