// The TWS API messages this client speaks, as records, with their encoders
// (client -> server) and one decoder (server -> client). Layouts follow the
// negotiated server version; every version-dependent field is gated here and
// nowhere else. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tws/codec.h"

namespace quorvane::tws {

// Server versions at which a field or message changed.
namespace server_version {
inline constexpr int kMin = 100;             // lowest we negotiate
inline constexpr int kMax = 176;             // highest we negotiate
inline constexpr int kPeggedToBenchmark = 102;  // place order carries conditions and adjusted-order fields
inline constexpr int kModelsSupport = 103;   // open order / place order carry the model code
inline constexpr int kExtOperator = 105;
inline constexpr int kSoftDollarTier = 106;
inline constexpr int kCashQty = 111;
inline constexpr int kMatchingSymbols = 108;
inline constexpr int kSmartComponents = 114;  // market-data request with the regulatory-snapshot flag
inline constexpr int kPnl = 127;
inline constexpr int kUnrealizedPnl = 129;
inline constexpr int kMarketCapPrice = 131;  // order status without version field
inline constexpr int kRealizedPnl = 135;
inline constexpr int kTickByTick = 137;
inline constexpr int kDecisionMaker = 138;   // MiFID II decision maker and algo
inline constexpr int kMifidExecution = 139;  // MiFID II execution trader and algo
inline constexpr int kTickByTickIgnoreSize = 140;  // tick-by-tick request with count and ignore-size
inline constexpr int kLastLiquidity = 136;   // execution without version field
inline constexpr int kAutoPriceForHedge = 141;
inline constexpr int kWhatIfExtFields = 142;
inline constexpr int kOrderContainer = 145;  // open order / place order without version field
inline constexpr int kSmartDepth = 146;      // depth request, cancel and L2 row carry the smart-depth flag
inline constexpr int kDPegOrders = 148;
inline constexpr int kMktDepthPrimExchange = 149;  // depth request carries the primary exchange
inline constexpr int kPriceMgmtAlgo = 151;
inline constexpr int kStockType = 152;
inline constexpr int kDuration = 158;
inline constexpr int kPostToAts = 160;
inline constexpr int kAutoCancelParent = 162;
inline constexpr int kFractionalSize = 163;
inline constexpr int kSizeRules = 164;       // contract data without version field
inline constexpr int kAdvancedOrderReject = 166;
inline constexpr int kManualOrderTime = 169;
inline constexpr int kPegBestPegMid = 170;
inline constexpr int kCompletedOrders = 150;  // completed orders request and replies
inline constexpr int kBondIssuerId = 176;
inline constexpr int kFaProfileDesupport = 177;
}  // namespace server_version

// Incoming message ids.
namespace in {
inline constexpr int kTickPrice = 1, kTickSize = 2, kMarketDepth = 12, kMarketDepthL2 = 13, kTickGeneric = 45,
                     kTickString = 46, kTickByTick = 99;
inline constexpr int kOrderStatus = 3, kError = 4, kOpenOrder = 5, kNextValidId = 9, kContractData = 10,
                     kExecutionData = 11, kManagedAccounts = 15, kContractDataEnd = 52, kOpenOrderEnd = 53,
                     kCommissionReport = 59, kPosition = 61, kPositionEnd = 62, kAccountSummary = 63,
                     kAccountSummaryEnd = 64, kSymbolSamples = 79, kPnl = 94;
inline constexpr int kExecutionDataEnd = 55, kCompletedOrder = 101, kCompletedOrdersEnd = 102;
}
// Outgoing message ids.
namespace out {
inline constexpr int kReqMktData = 1, kCancelMktData = 2, kReqMktDepth = 10, kCancelMktDepth = 11,
                     kReqTickByTick = 97, kCancelTickByTick = 98;
inline constexpr int kPlaceOrder = 3, kCancelOrder = 4, kReqContractData = 9, kReqAllOpenOrders = 16,
                     kReqManagedAccounts = 17, kReqPositions = 61, kReqAccountSummary = 62,
                     kCancelAccountSummary = 63, kCancelPositions = 64, kStartApi = 71, kReqMatchingSymbols = 81,
                     kReqPnl = 92, kCancelPnl = 93;
inline constexpr int kReqExecutions = 7, kReqCompletedOrders = 99;
}

struct Contract {
    std::int64_t con_id = 0;
    std::string symbol;
    std::string sec_type;
    std::string last_trade_date;
    double strike = 0;
    std::string right;
    std::string multiplier;
    std::string exchange;
    std::string primary_exchange;
    std::string currency;
    std::string local_symbol;
    std::string trading_class;
};

// A stock on SMART routing quoted in USD.
Contract stock_contract(std::string symbol);

// The order fields this client reads from or writes to TWS.
struct OrderFields {
    std::string action;  // "BUY", "SELL", "SSHORT"
    std::optional<double> total_quantity;
    std::string order_type;  // "MKT", "LMT", "STP", "STP LMT", "TRAIL", ...
    std::optional<double> lmt_price;
    std::optional<double> aux_price;  // a stop's trigger; a trailing stop's trailing amount
    std::string tif;  // "DAY", "GTC", "IOC", "GTD", "OPG", "FOK", "DTC", "AUC"
    std::string account;
    std::int64_t client_id = 0;
    std::int64_t perm_id = 0;
    // Linked orders: the group whose members cancel (or reduce) one another,
    // how (1 cancel the rest, 2 reduce them with block, 3 reduce without),
    // the parent an attached order waits on, and whether TWS is to act on
    // the order now (false holds it until a later order of its group transmits).
    std::string oca_group;
    std::int64_t oca_type = 0;
    std::int64_t parent_id = 0;
    bool transmit = true;
    // A trailing stop: its trail as a percent (instead of aux_price), and the
    // stop price it trails at (TWS reports the current one).
    std::optional<double> trailing_percent;
    std::optional<double> trail_stop_price;
};

struct ManagedAccounts { std::string accounts; };
struct NextValidId { std::int64_t order_id = 0; };
struct ServerError {
    std::int64_t id = -1;  // request or order id; -1 for notices
    std::int64_t code = 0;
    std::string message;
};
struct AccountSummaryRow {
    std::int64_t req_id = 0;
    std::string account, tag, value, currency;
};
struct AccountSummaryEnd { std::int64_t req_id = 0; };
struct PositionRow {
    std::string account;
    Contract contract;
    std::optional<double> position;
    std::optional<double> avg_cost;
};
struct PositionEnd {};
struct OpenOrder {
    std::int64_t order_id = 0;
    Contract contract;
    OrderFields order;
    std::string state_status;  // the order state's status text
    std::string warning_text;
};
struct OrderStatus {
    std::int64_t order_id = 0;
    std::string status;
    std::optional<double> filled;
    std::optional<double> remaining;
    double avg_fill_price = 0;
    std::int64_t perm_id = 0;
    std::int64_t parent_id = 0;
    double last_fill_price = 0;
    std::int64_t client_id = 0;
    std::string why_held;
};
struct OpenOrderEnd {};
struct Execution {
    std::int64_t req_id = -1;  // -1 for a live execution, else the executions request's id
    std::int64_t order_id = 0;
    Contract contract;
    std::string exec_id, time, account, exchange, side;  // side "BOT" or "SLD"
    std::optional<double> shares;
    double price = 0;
    std::int64_t perm_id = 0;
    std::int64_t client_id = 0;
    std::optional<double> cum_qty;
    double avg_price = 0;
};
struct ExecutionEnd { std::int64_t req_id = 0; };
// Which executions request 7 asks for; empty texts and client id 0 match all.
struct ExecutionFilter {
    std::int64_t client_id = 0;
    std::string account;
    std::string time;  // "yyyymmdd hh:mm:ss" or "yyyymmdd-hh:mm:ss" (UTC): executions since
    std::string symbol, sec_type, exchange, side;
};
// An order that ended (filled, cancelled, refused), as request 99 reports it.
// TWS names it by its permanent id; the order id is not sent.
struct CompletedOrder {
    Contract contract;
    OrderFields order;  // action, quantity, type, prices, tif, account, perm_id
    std::string status;  // the order state's status ("Filled", "Cancelled", ...)
    std::optional<double> filled_quantity;
    std::string completed_time;  // e.g. "20240501 14:03:07 America/New_York"
    std::string completed_status;
};
struct CompletedOrdersEnd {};
struct CommissionReport {
    std::string exec_id;
    std::optional<double> commission;
    std::string currency;
    std::optional<double> realized_pnl;
};
struct ContractDetails {
    std::int64_t req_id = -1;
    Contract contract;
    std::string market_name;
    double min_tick = 0;
    std::string order_types, valid_exchanges;
    std::string long_name;
    std::string industry, category, subcategory, time_zone_id, trading_hours, liquid_hours;
    std::string stock_type;
};
struct ContractDetailsEnd { std::int64_t req_id = 0; };
struct ContractDescription {
    Contract contract;
    std::vector<std::string> derivative_sec_types;
    std::string description;
    std::string issuer_id;
};
struct SymbolSamples {
    std::int64_t req_id = 0;
    std::vector<ContractDescription> descriptions;
};
struct PnlUpdate {
    std::int64_t req_id = 0;
    double daily_pnl = 0;
    std::optional<double> unrealized_pnl;  // servers from version 129
    std::optional<double> realized_pnl;    // servers from version 135
};


// Tick types this client reads from market-data replies.
namespace tick {
inline constexpr int kBidSize = 0, kBid = 1, kAsk = 2, kAskSize = 3, kLast = 4, kLastSize = 5, kVolume = 8,
                     kClose = 9,  // the previous session's close
                     kLastTimestamp = 45, kRtVolume = 48;
}  // namespace tick

// Market data (request 1): a price tick, with its size from message version 2.
struct TickPrice {
    std::int64_t req_id = 0;
    int tick_type = 0;
    double price = 0;
    std::optional<double> size;
    std::int64_t attr_mask = 0;
};
struct TickSize {
    std::int64_t req_id = 0;
    int tick_type = 0;
    std::optional<double> size;
};
struct TickGeneric {
    std::int64_t req_id = 0;
    int tick_type = 0;
    double value = 0;
};
struct TickString {
    std::int64_t req_id = 0;
    int tick_type = 0;
    std::string value;  // e.g. the last trade's epoch seconds, or the RT volume record
};
// One row change of a depth book (messages 12 and 13; the L2 form names the market maker).
struct DepthRow {
    enum Operation : int { Insert = 0, Update = 1, Delete = 2 };
    enum Side : int { Ask = 0, Bid = 1 };
    std::int64_t req_id = 0;
    std::int64_t position = 0;
    std::string market_maker;
    std::int64_t operation = 0;
    std::int64_t side = 0;
    double price = 0;
    std::optional<double> size;
    bool smart_depth = false;
};
// A tick-by-tick trade print ("Last" = 1 or "AllLast" = 2); other tick-by-tick kinds are not decoded.
struct TickByTickTrade {
    std::int64_t req_id = 0;
    int tick_type = 0;
    std::int64_t time = 0;  // epoch seconds
    double price = 0;
    std::optional<double> size;
    std::int64_t mask = 0;
    std::string exchange;
    std::string special_conditions;
};

using Incoming = std::variant<ManagedAccounts, NextValidId, ServerError, AccountSummaryRow, AccountSummaryEnd,
                              PositionRow, PositionEnd, OpenOrder, OrderStatus, OpenOrderEnd, Execution,
                              CommissionReport, ContractDetails, ContractDetailsEnd, SymbolSamples, PnlUpdate,
                              TickPrice, TickSize, TickGeneric, TickString, DepthRow, TickByTickTrade,
                              ExecutionEnd, CompletedOrder, CompletedOrdersEnd>;

// Decodes one message body. nullopt for a message id this client does not use;
// an error for a body that does not parse (bad field, truncation).
CodecResult<std::optional<Incoming>> decode_message(int server_version, std::string_view body);

// Encoders: each returns a message body (not yet framed).
std::string encode_start_api(std::int64_t client_id);
std::string encode_req_managed_accounts();
std::string encode_req_account_summary(std::int64_t req_id, std::string_view group, std::string_view tags);
std::string encode_cancel_account_summary(std::int64_t req_id);
std::string encode_req_positions();
std::string encode_cancel_positions();
std::string encode_req_all_open_orders();
std::string encode_req_pnl(std::int64_t req_id, std::string_view account, std::string_view model_code);
std::string encode_cancel_pnl(std::int64_t req_id);
std::string encode_place_order(int server_version, std::int64_t order_id, const Contract& contract,
                               const OrderFields& order);
std::string encode_cancel_order(int server_version, std::int64_t order_id);
std::string encode_req_contract_details(int server_version, std::int64_t req_id, const Contract& contract);
std::string encode_req_matching_symbols(std::int64_t req_id, std::string_view pattern);
// Streaming market data (not a snapshot) with the given generic tick list ("" or e.g. "233").
std::string encode_req_mkt_data(int server_version, std::int64_t req_id, const Contract& contract,
                                std::string_view generic_ticks);
std::string encode_cancel_mkt_data(std::int64_t req_id);
std::string encode_req_mkt_depth(int server_version, std::int64_t req_id, const Contract& contract, int rows);
std::string encode_cancel_mkt_depth(int server_version, std::int64_t req_id);
// tick_type: "Last", "AllLast", "BidAsk" or "MidPoint"; needs server version 137.
std::string encode_req_tick_by_tick(int server_version, std::int64_t req_id, const Contract& contract,
                                    std::string_view tick_type);
std::string encode_cancel_tick_by_tick(std::int64_t req_id);
std::string encode_req_executions(std::int64_t req_id, const ExecutionFilter& filter);
// Needs server version 150; `api_only`: only the orders placed through the API.
std::string encode_req_completed_orders(bool api_only);

}  // namespace quorvane::tws
