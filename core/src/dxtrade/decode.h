// Decoding of pushed Atmosphere frames into DxTradeMessage values. Stateless
// and safe to call from any thread; never fails and never throws: a piece that
// is not an envelope is dropped, a body that does not decode becomes Unknown.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "dxtrade/wire.h"
#include "quorvane/broker.h"
#include "quorvane/types.h"

namespace quorvane::dxtrade {

namespace msg {
struct Accounts {
    AccountsBody body;
};
struct AccountSwitched {
    std::string account_id;
};
struct AccountMetrics {
    std::string account_id;
    quorvane::AccountMetrics metrics;
};
struct Orders {
    std::string account_id;
    std::vector<Order> orders;
};
struct Positions {
    std::string account_id;
    std::vector<Position> positions;
};
struct Instruments {
    std::vector<Instrument> instruments;
};
struct Quotes {
    std::vector<PriceQuote> quotes;
};
struct Trades {
    std::vector<PriceQuote> quotes;
};
struct Summaries {
    std::vector<PriceQuote> quotes;
};
struct ShortLocateDestinations {
    std::vector<std::string> destinations;
};
struct ShortLocateUpdate {
    ShortLocateRequest request;
};
struct ShortLocateOrders {
    std::vector<ShortLocateRequest> requests;
};
struct DefaultRoutes {
    RouteMap routes;
};
struct UserSettings {
    SettingsMap settings;
};
struct Ladder {
    std::vector<LadderBookWire> books;
};
struct TimeAndSale {
    std::vector<TimeAndSaleSymbolWire> symbols;
};
struct OrderRejectReasons {
    std::vector<OrderRejection> rejections;
};
struct Unknown {
    std::string msg_type;  // the envelope's type
    Json raw;              // the envelope's body
};
}  // namespace msg

// One decoded push message; owns its payload.
struct DxTradeMessage {
    using Value = std::variant<msg::Accounts, msg::AccountSwitched, msg::AccountMetrics, msg::Orders, msg::Positions,
                               msg::Instruments, msg::Quotes, msg::Trades, msg::Summaries,
                               msg::ShortLocateDestinations, msg::ShortLocateUpdate, msg::ShortLocateOrders,
                               msg::DefaultRoutes, msg::UserSettings, msg::Ladder, msg::TimeAndSale,
                               msg::OrderRejectReasons, msg::Unknown>;
    Value value;

    // The variant name ("Accounts", "Orders", ...); for Unknown its msg_type.
    std::string kind_name() const;
    bool is_accounts() const { return std::holds_alternative<msg::Accounts>(value); }
};

struct ParsedFrame {
    std::optional<std::string> tracking_id;
    std::vector<DxTradeMessage> messages;  // in frame order
};

// Splits one WebSocket text frame into its tracking id (if it carries one) and
// its messages. After a length prefix ("123|") one JSON document is read from
// that point, so a '|' inside a string stays in its message and several
// messages may follow each other ("12|{...}15|{...}"); what follows a document
// must be the end of the frame, a '|' or the next length prefix. Where no
// document can be read the text is split at '|' and each piece taken alone.
// The only output is the "[ws] ORDER REJECTED" line of a trade-log message.
ParsedFrame parse_atmosphere_frame(std::string_view text);

// Dispatches one envelope on its type. The envelope's refs must still point
// into a live document.
DxTradeMessage into_message(WsEnvelope envelope);

}  // namespace quorvane::dxtrade
