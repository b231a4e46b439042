/*
 * Turns the text of one websocket frame into typed DxTradeMessage values. FrameDecoder cuts the
 * text into JSON documents, reads each as a WsEnvelope and passes it to into_message, which picks
 * a codec by the envelope's type string and falls back to msg::Unknown when the type is not
 * handled or the body does not decode. The documents of a frame share one json::Document, and an
 * envelope's body is only a reference into it, so each envelope is converted completely before the
 * next document is parsed.
 */
#include "dxtrade/decode.h"

#include <algorithm>
#include <array>
#include <chrono>

#include <fmt/format.h>

#include "quorvane/debug.h"

namespace quorvane::dxtrade {

namespace {

// Indexed by value.index(), so the names must stand in the order of the variant's alternatives.
// Only the array's size follows the variant: a reordering still compiles, and an alternative added
// without a name leaves a null pointer in the last slot.
constexpr std::array<const char*, std::variant_size_v<DxTradeMessage::Value>> kKindNames{
    "Accounts",  "AccountSwitched", "AccountMetrics",          "Orders",            "Positions",
    "Instruments", "Quotes",        "Trades",                  "Summaries",         "ShortLocateDestinations",
    "ShortLocateUpdate", "ShortLocateOrders", "DefaultRoutes", "UserSettings",      "Ladder",
    "TimeAndSale", "OrderRejectReasons", "Unknown"};

// Decodes a body with codec C; false when the body is absent or does not decode.
template <typename C>
bool decode(json::ValueRef body, typename C::type& out) {
    // Tested first because the read below dereferences the pointer.
    if (body.doc == nullptr) return false;
    json::ReadError error;
    return C::read(*body.doc, body.index, out, error);
}

template <typename R>
using ListOfRecords = json::ListOf<json::RecordOf<R>>;

// Current wall-clock time as text, the fallback for created_at when a locate message carries no
// creation time.
std::string now_text() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return epoch_ms_to_iso(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

// Moves the type out of the envelope and keeps the body as json::to_json gives it, so the message
// no longer depends on the shared document. Callers return at once, since the `type` reference in
// into_message names the string emptied here.
DxTradeMessage unknown(WsEnvelope& envelope) {
    return {msg::Unknown{std::move(envelope.type), json::to_json(envelope.body)}};
}

// Completes an order from its other fields. Each step first tests that its target is absent, so a
// value that was sent is never overwritten.
void fill_in(Order& order, const std::string& account) {
    if (!order.account && !account.empty()) order.account = account;
    if (!order.instrument && order.instruments && order.instruments->is_object() && !order.instruments->empty()) {
        // Members of a JSON object are kept in ascending byte order.
        order.instrument = order.instruments->begin().key();
    }
    // The sign of the quantity decides: -100 gives SELL, 100 gives BUY, and 0 also gives BUY.
    if (!order.side && order.quantity) order.side = *order.quantity < 0 ? "SELL" : "BUY";
    if (!order.tif) order.tif = order.time_in_force;
    if (!order.issue_time && order.created_time) order.issue_time = epoch_ms_to_iso(*order.created_time);
    // The last fill time wins over the modification time when both were sent; with neither, the
    // field stays absent.
    if (!order.transaction_time && (order.last_fill_time || order.modified_time)) {
        order.transaction_time = epoch_ms_to_iso(order.last_fill_time ? *order.last_fill_time : *order.modified_time);
    }
}

// Status of a SHORT_LOCATE_ORDER entry. A state not listed counts as Pending, and Declined is
// never produced on this path.
ShortLocateStatus order_state(std::string_view state) {
    if (state == "LOCATE_OFFER_RECEIVED") return ShortLocateStatus::Quoted;
    if (state == "LOCATE_OFFER_ACCEPTED" || state == "LOCATE_FILLED") return ShortLocateStatus::Accepted;
    if (state == "REJECTED") return ShortLocateStatus::Failed;
    if (state == "EXPIRED") return ShortLocateStatus::Expired;
    return ShortLocateStatus::Pending;
}

// Status words of the update messages, a different set from order_state's. REJECTED_BY_USER means
// Declined here while plain REJECTED means Failed. The match is exact and case-sensitive, so
// "quoted" gives Pending.
ShortLocateStatus update_status(std::string_view s) {
    if (s == "QUOTED" || s == "OFFER" || s == "AVAILABLE") return ShortLocateStatus::Quoted;
    if (s == "ACCEPTED" || s == "FILLED" || s == "CONFIRMED") return ShortLocateStatus::Accepted;
    if (s == "DECLINED" || s == "REJECTED_BY_USER") return ShortLocateStatus::Declined;
    if (s == "EXPIRED" || s == "TIMEOUT") return ShortLocateStatus::Expired;
    if (s == "FAILED" || s == "REJECTED" || s == "ERROR") return ShortLocateStatus::Failed;
    return ShortLocateStatus::Pending;
}

ShortLocateRequest from_locate_order(ShortLocateOrderWire&& wire) {
    ShortLocateRequest request;
    request.id = std::to_string(wire.order_id);
    request.symbol = std::move(wire.symbol);
    request.destination = std::move(wire.provider);
    request.requested_quantity = wire.requested_quantity;
    request.status = order_state(wire.state);
    request.created_at = wire.created_time > 0 ? epoch_ms_to_iso(wire.created_time) : now_text();
    // A quote needs a positive offered quantity; a price without one is dropped. In this record
    // zero or less stands for "not sent", for the times as well.
    if (wire.offer_quantity > 0) {
        // expires_in goes through epoch_ms_to_iso, so it is taken as a point in time in epoch
        // milliseconds and not as a duration.
        request.quote = ShortLocateQuote{wire.offer_quantity, wire.offer_price, wire.total_price,
                                         wire.expires_in > 0 ? epoch_ms_to_iso(wire.expires_in) : std::string()};
    }
    return request;
}

// Builds a request from an update whose fields are all optional. `id` wins over `request_id`; with
// neither the result is nullopt, which into_message turns into Unknown.
std::optional<ShortLocateRequest> from_locate_update(ShortLocateUpdateBody&& body) {
    std::optional<std::string> id = body.id ? std::move(body.id) : std::move(body.request_id);
    if (!id) return std::nullopt;
    ShortLocateRequest request;
    request.id = std::move(*id);
    request.symbol = body.symbol.value_or("");
    request.destination = body.destination.value_or("");
    request.requested_quantity = body.requested_quantity ? *body.requested_quantity : body.quantity.value_or(0);
    request.status = body.status ? update_status(*body.status) : ShortLocateStatus::Pending;
    // One of these three fields is enough to make a quote; a total cost or an expiry alone is not.
    if (body.available_quantity || body.rate || body.rate_per_share) {
        ShortLocateQuote quote;
        quote.rate_per_share = body.rate_per_share ? *body.rate_per_share : body.rate.value_or(0.0);
        // Falls back to the requested quantity, which is why that is set earlier. With a rate of
        // 0.05, 200 requested and neither an available quantity nor a total sent, the quote gets
        // 200 available and a cost of 0.05 * 200 = 10. A total that was sent is taken as it is.
        quote.available_quantity = body.available_quantity.value_or(request.requested_quantity);
        quote.total_cost = body.total_cost ? *body.total_cost
                                           : quote.rate_per_share * static_cast<double>(quote.available_quantity);
        // Expiry text is passed on as sent; the numeric time is converted only when there is no
        // text.
        if (body.expires_at) quote.expires_at = std::move(*body.expires_at);
        else if (body.expiration_time) quote.expires_at = epoch_ms_to_iso(*body.expiration_time);
        request.quote = std::move(quote);
    }
    request.created_at = body.created_time ? epoch_ms_to_iso(*body.created_time) : now_text();
    return request;
}

// Gives an empty string for a null member and for one that is not a string, so callers cannot tell
// these from a member that is really empty.
std::string string_member(json::ValueRef object, std::string_view key) {
    const json::ValueRef value = object.member(key);
    if (value.is_null() || value.kind() != json::Kind::String) return "";
    return json::string_value(value.node());
}

// The trade-log scan: rejected orders with a reason, each announced on stderr.
std::vector<OrderRejection> scan_trade_log(json::ValueRef body) {
    std::vector<OrderRejection> out;
    const json::Document& doc = *body.doc;
    const json::Node& list = body.node();
    // The nodes lie in one flat array: a list's first child comes right after the list, and a
    // node's `end` is the index of its next sibling. For a list at 5 whose first element ends at
    // 9, the entries are at 6 and 9. The element count ends the walk.
    std::uint32_t child = body.index + 1;
    for (std::uint32_t k = 0; k < list.len; ++k, child = doc.node(child).end) {
        const json::ValueRef entry{&doc, child};
        const json::ValueRef category = entry.member("messageCategory");
        if (category.is_null() || !json::string_equals(category.node(), "TRADE_LOG")) continue;
        const json::ValueRef params = entry.member("parametersTO");
        if (params.is_null()) continue;
        const json::ValueRef status = params.member("orderStatus");
        if (status.is_null() || !json::string_equals(status.node(), "REJECTED")) continue;
        std::string reason = string_member(params, "rejectReason");
        std::string symbol = string_member(params, "symbol");
        const json::ValueRef key = params.member("orderKey");
        // orderKey is used when it is a string, else orderCode. With neither the code is empty and
        // the rejection is still reported.
        std::string code = !key.is_null() && key.kind() == json::Kind::String ? json::string_value(key.node())
                                                                              : string_member(params, "orderCode");
        if (reason.empty()) continue;
        to_diagnostics(fmt::format("[ws] ORDER REJECTED: symbol={} reason={}\n", symbol, reason));
        out.push_back(OrderRejection{std::move(code), std::move(symbol), std::move(reason)});
    }
    return out;
}

}  // namespace

// An Unknown message answers with the type string it arrived with, so the table's own "Unknown"
// entry is not used here.
std::string DxTradeMessage::kind_name() const {
    if (const auto* u = std::get_if<msg::Unknown>(&value)) return u->msg_type;
    return kKindNames[value.index()];
}

// Each branch tests one type string and returns. A body that fails halfway leaves a partly filled
// local, which is discarded in favour of unknown(envelope).
DxTradeMessage into_message(WsEnvelope envelope) {
    const std::string& type = envelope.type;
    const json::ValueRef body = envelope.body;

    if (type == "ACCOUNTS") {
        AccountsBody accounts;
        if (!decode<json::RecordOf<AccountsBody>>(body, accounts)) return unknown(envelope);
        return {msg::Accounts{std::move(accounts)}};
    }
    if (type == "ACCOUNT_SWITCHED") {
        const json::ValueRef id = body.member("accountId");
        std::string account;
        // An id that is not a string gives a switch message with an empty account, not Unknown.
        if (!id.is_null() && id.kind() == json::Kind::String) account = json::string_value(id.node());
        return {msg::AccountSwitched{std::move(account)}};
    }
    if (type == "ACCOUNT_METRICS") {
        AccountMetricsBody metrics;
        // all_metrics is dereferenced below, so a body that decodes without it counts as Unknown
        // too.
        if (!decode<json::RecordOf<AccountMetricsBody>>(body, metrics) || !metrics.all_metrics)
            return unknown(envelope);
        return {msg::AccountMetrics{value_to_string(envelope.account_id), std::move(*metrics.all_metrics)}};
    }
    if (type == "ORDERS") {
        std::vector<Order> orders;
        if (!decode<ListOfRecords<Order>>(body, orders)) return unknown(envelope);
        std::string account = value_to_string(envelope.account_id);
        // Has to run before `account` is moved into the message.
        for (auto& order : orders) fill_in(order, account);
        return {msg::Orders{std::move(account), std::move(orders)}};
    }
    if (type == "POSITIONS") {
        std::vector<Position> positions;
        if (!decode<ListOfRecords<Position>>(body, positions)) return unknown(envelope);
        return {msg::Positions{value_to_string(envelope.account_id), std::move(positions)}};
    }
    if (type == "QUOTE") {
        std::vector<QuoteWire> wires;
        if (!decode<ListOfRecords<QuoteWire>>(body, wires)) return unknown(envelope);
        msg::Quotes quotes;
        quotes.quotes.reserve(wires.size());
        for (auto& w : wires) {
            // An entry without a symbol is skipped and the others are kept, so the message can
            // hold fewer quotes than the body had entries, even none.
            if (!w.symbol) continue;
            quotes.quotes.push_back(PriceQuote{std::move(*w.symbol), w.bid, w.ask, w.mark_price, w.date, std::nullopt});
        }
        return {std::move(quotes)};
    }
    if (type == "TRADE") {
        std::vector<TradeWire> wires;
        if (!decode<ListOfRecords<TradeWire>>(body, wires)) return unknown(envelope);
        msg::Trades trades;
        trades.quotes.reserve(wires.size());
        for (auto& w : wires) {
            if (!w.symbol) continue;
            // The last price takes the place the mark price has in a QUOTE; bid and ask stay
            // empty.
            trades.quotes.push_back(PriceQuote{std::move(*w.symbol), std::nullopt, std::nullopt, w.last, w.time,
                                               w.volume});
        }
        return {std::move(trades)};
    }
    if (type == "SUMMARY") {
        // Summary values are read (so a bad body still counts as Unknown) but
        // not carried into quotes.
        std::vector<SummaryWire> wires;
        if (!decode<ListOfRecords<SummaryWire>>(body, wires)) return unknown(envelope);
        return {msg::Summaries{}};
    }
    if (type == "SHORT_LOCATE_DESTINATIONS") {
        ShortLocateDestinationsBody destinations;
        if (!decode<json::RecordOf<ShortLocateDestinationsBody>>(body, destinations)) return unknown(envelope);
        return {msg::ShortLocateDestinations{std::move(destinations.destination_codes)}};
    }
    if (type == "SHORT_LOCATE_ORDER") {
        std::vector<ShortLocateOrderWire> wires;
        if (!decode<ListOfRecords<ShortLocateOrderWire>>(body, wires)) return unknown(envelope);
        msg::ShortLocateOrders orders;
        orders.requests.reserve(wires.size());
        for (auto& w : wires) orders.requests.push_back(from_locate_order(std::move(w)));
        return {std::move(orders)};
    }
    // These four types share one body layout and one result. The message does not keep which of
    // them arrived; the status comes from the body alone.
    if (type == "SHORT_LOCATE_UPDATE" || type == "SHORT_LOCATE_QUOTE" || type == "SHORT_LOCATE_STATUS" ||
        type == "SHORT_LOCATE_REQUEST") {
        ShortLocateUpdateBody update;
        if (!decode<json::RecordOf<ShortLocateUpdateBody>>(body, update)) return unknown(envelope);
        auto request = from_locate_update(std::move(update));
        if (!request) return unknown(envelope);
        return {msg::ShortLocateUpdate{std::move(*request)}};
    }
    if (type == "INSTRUMENTS") {
        std::vector<Instrument> instruments;
        if (!decode<ListOfRecords<Instrument>>(body, instruments)) return unknown(envelope);
        return {msg::Instruments{std::move(instruments)}};
    }
    if (type == "CMEG_DEFAULT_BROKERAGE_ROUTING") {
        DefaultRoutesBody routes;
        if (!decode<json::RecordOf<DefaultRoutesBody>>(body, routes)) return unknown(envelope);
        return {msg::DefaultRoutes{std::move(routes.default_routes)}};
    }
    if (type == "USER_SETTINGS") {
        UserSettingsBody settings;
        if (!decode<json::RecordOf<UserSettingsBody>>(body, settings)) return unknown(envelope);
        return {msg::UserSettings{std::move(settings.settings)}};
    }
    if (type == "LADDER") {
        std::vector<LadderBookWire> books;
        if (!decode<ListOfRecords<LadderBookWire>>(body, books)) return unknown(envelope);
        return {msg::Ladder{std::move(books)}};
    }
    if (type == "TIME_AND_SALE") {
        std::vector<TimeAndSaleSymbolWire> symbols;
        if (!decode<ListOfRecords<TimeAndSaleSymbolWire>>(body, symbols)) return unknown(envelope);
        return {msg::TimeAndSale{std::move(symbols)}};
    }
    if (type == "MESSAGE") {
        // scan_trade_log walks the body's nodes as list entries without checking, so anything but
        // an array must be turned away here.
        if (body.is_null() || body.kind() != json::Kind::Array) return unknown(envelope);
        auto rejections = scan_trade_log(body);
        // A list without a reported rejection goes on as Unknown, so its content still reaches the
        // receiver.
        if (rejections.empty()) return unknown(envelope);
        return {msg::OrderRejectReasons{std::move(rejections)}};
    }
    return unknown(envelope);
}

namespace {

// Accepts 36 characters that are hex digits or dashes, the length of a UUID in text form. Where
// the dashes stand is not checked.
bool is_tracking_id(std::string_view piece) {
    if (piece.size() != 36) return false;
    for (const char c : piece) {
        const bool ok = c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!ok) return false;
    }
    return true;
}

// True for an empty piece as well.
bool all_digits(std::string_view piece) {
    for (const char c : piece)
        if (c < '0' || c > '9') return false;
    return true;
}

inline bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// True when a length prefix (digits then '|') starts at `at`; `*after` is the
// offset just past its '|'.
bool length_prefix_at(std::string_view text, std::size_t at, std::size_t* after) {
    std::size_t j = at;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
    // At offset 0, "12|{" gives 3 in `*after`, while "|{" (no digit) and "12" (no bar) fail and
    // leave `*after` untouched. The number itself is not evaluated.
    if (j == at || j >= text.size() || text[j] != '|') return false;
    *after = j + 1;
    return true;
}

// Decodes one frame and is used once, since run() moves the result out. The text and the document
// are held by reference and must outlive it. Lengths in the text are skipped, not relied on: the
// JSON parser finds where a document ends, so a '|' inside a string of a prefixed document does
// not cut it.
class FrameDecoder {
public:
    FrameDecoder(std::string_view text, json::Document& doc) : text_(text), doc_(doc) {}

    ParsedFrame run() {
        const std::size_t n = text_.size();
        // Each pass moves `pos` forward, past a prefix, a document or a '|', so the loop ends on
        // malformed text too.
        std::size_t pos = 0;
        while (pos < n) {
            std::size_t after = 0;
            if (length_prefix_at(text_, pos, &after)) {
                pos = after;
                std::size_t next = 0;
                if (document_after_prefix(after, &next)) pos = next;
                // Otherwise the prefix piece is skipped and the text from `after`
                // is split at '|' as before.
                continue;
            }
            const std::size_t bar = text_.find('|', pos);
            const std::size_t end = bar == std::string_view::npos ? n : bar;
            piece(text_.substr(pos, end - pos));
            pos = bar == std::string_view::npos ? n : bar + 1;
        }
        // The explicit move is needed because a returned member would otherwise be copied.
        return std::move(frame_);
    }

private:
    // Reads one document at `start`; true (with `*next` where scanning goes on)
    // when it is followed by the end, a '|' or another length prefix.
    bool document_after_prefix(std::size_t start, std::size_t* next) {
        // In 7|{"a":1}8|{"b":2} the first document starts at 2 and parsing stops at 9. The "8|"
        // found there is a prefix, so scanning goes on at 9.
        std::size_t stop = 0;
        if (!doc_.parse_value(text_, start, &stop, error_)) return false;
        while (stop < text_.size() && is_ws(text_[stop])) ++stop;
        // Only the yes or no matters here: `*next` stays on the prefix's first digit so that run()
        // recognises the prefix itself.
        std::size_t ignored = 0;
        if (stop == text_.size()) *next = stop;
        else if (text_[stop] == '|') *next = stop + 1;
        else if (length_prefix_at(text_, stop, &ignored)) *next = stop;
        else return false;
        // Decoded only once the boundary is confirmed. A document followed by other text would
        // otherwise be added here although run() goes on to split the same text at '|'.
        envelope(stop - start);
        return true;
    }

    void piece(std::string_view p) {
        // A number on its own is valid JSON, so bare digits are dropped before they reach the
        // parser.
        if (p.empty() || all_digits(p)) return;
        // The first id is kept; a later one falls through to the JSON parse.
        if (!frame_.tracking_id && is_tracking_id(p)) {
            frame_.tracking_id = std::string(p);
            return;
        }
        // Text that is not one whole JSON document is dropped without a message.
        if (doc_.parse_whole(p, error_)) envelope(p.size());
    }

    // Decodes the document just read, `span` bytes of the frame.
    void envelope(std::size_t span) {
        WsEnvelope env;
        // JSON that does not read as an envelope leaves no trace, unlike an envelope of an
        // unhandled type, which becomes Unknown.
        if (!json::read_record(doc_, doc_.root(), env, error_)) return;
        if (frame_.messages.empty()) {
            // Room for as many messages as the first one's size suggests (up
            // to a few MB), so a frame of many small messages does not grow
            // the list by doubling.
            constexpr std::size_t kMaxReserved = 16384;
            // A frame of 1,000,000 bytes whose first document spans 200 reserves 1,000,000 / 200 +
            // 1 = 5001 slots. The floor of 12 keeps the divisor above zero and the estimate
            // moderate for tiny documents.
            frame_.messages.reserve(std::min(text_.size() / std::max<std::size_t>(span, 12) + 1, kMaxReserved));
        }
        frame_.messages.push_back(into_message(std::move(env)));
    }

    std::string_view text_;
    json::Document& doc_;
    // Filled by the parse and read calls; only their true or false result is used.
    json::ReadError error_;
    ParsedFrame frame_;
};

}  // namespace

ParsedFrame parse_atmosphere_frame(std::string_view text) {
    // One tape per thread, reused from frame to frame; one after an unusually
    // large frame is given back.
    thread_local json::Document doc;
    constexpr std::size_t kKeptNodes = std::size_t{1} << 20;
    try {
        // Decoding is finished before the trim, because the envelopes refer to nodes of `doc`.
        ParsedFrame frame = FrameDecoder(text, doc).run();
        doc.trim(kKeptNodes);
        return frame;
    } catch (...) {
        // The decoder and its partial frame are already destroyed at this point, so only the
        // document's memory is left to give back.
        doc.trim(0);
        // Only allocation can throw here; a frame that cannot be held in memory
        // yields whatever was decoded before, which is nothing.
        return {};
    }
}

}  // namespace quorvane::dxtrade
