/*
 * Maps what the TWS client reads onto the neutral records, one call per record, with nothing kept
 * between calls. The handle's fetch loops pass in each row, open order or finished tag map, and
 * the small text rules serve the larger builders: status, order type and time in force feed the
 * order, and the security type name feeds both instruments and search suggestions. Several
 * optional values TWS leaves out or sends as zero or empty are skipped, so the field keeps its
 * default. Failures take a separate path, where the client error's kind becomes the cause that
 * callers see.
 */
#include "ibkr/convert.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "tws/codec.h"

namespace quorvane::ibkr {

// metrics_from_summary looks values up by these exact names, so a tag dropped here leaves its
// metric absent. The two PnL tags it reads are not named here; they belong to the ledger rows that
// $LEDGER:ALL asks for.
const char* const kSummaryTags =
    "AccountType,NetLiquidation,TotalCashValue,SettledCash,AccruedCash,BuyingPower,EquityWithLoanValue,"
    "PreviousEquityWithLoanValue,GrossPositionValue,RegTEquity,RegTMargin,SMA,InitMarginReq,MaintMarginReq,"
    "AvailableFunds,ExcessLiquidity,Cushion,FullInitMarginReq,FullMaintMarginReq,FullAvailableFunds,"
    "FullExcessLiquidity,LookAheadNextChange,LookAheadInitMarginReq,LookAheadMaintMarginReq,"
    "LookAheadAvailableFunds,LookAheadExcessLiquidity,HighestSeverity,DayTradesRemaining,Leverage,$LEDGER:ALL";

Account account_from_ibkr(const std::string& code) {
    Account a;
    a.id = code;
    a.account_code = code;
    a.currency = "USD";
    // rfind with position 0 can match only at the start, so "DU123" is paper while "U123" and
    // "XDU1" are not.
    a.paper = code.rfind("DU", 0) == 0;
    return a;
}

std::vector<std::string> split_accounts(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        // Clamping npos to the size makes the last piece end at the end of the text, and start
        // then passes the size and stops the loop. "DU1,,DU2" gives commas at 3, 4 and 8: the
        // piece at 4 is empty and skipped, leaving DU1 and DU2. Empty text gives an empty list,
        // and spaces are not trimmed.
        const std::size_t comma = std::min(text.find(',', start), text.size());
        if (comma > start) out.emplace_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    return out;
}

std::string normalize_order_status(std::string_view s) {
    if (s == "ApiPending" || s == "PendingSubmit" || s == "PreSubmitted") return "PENDING";
    if (s == "Submitted") return "WORKING";
    if (s == "Filled") return "FILLED";
    if (s == "Cancelled" || s == "ApiCancelled") return "CANCELLED";
    if (s == "Inactive") return "REJECTED";
    // Any other status passes through in capitals, so "PendingCancel" becomes "PENDINGCANCEL".
    // Only ASCII letters change, whatever the locale.
    std::string up(s);
    for (char& c : up)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return up;
}

std::string order_type_from_ibkr(std::string_view t) {
    if (t == "MKT") return "MARKET";
    if (t == "LMT") return "LIMIT";
    if (t == "STP") return "STOP";
    if (t == "STP LMT") return "STOP_LIMIT";
    return std::string(t);
}

std::string tif_from_ibkr(std::string_view tif) {
    if (tif == "GTC" || tif == "IOC" || tif == "GTD") return std::string(tif);
    // This loses detail: FOK, OPG and empty text all read as DAY. modify_order therefore compares
    // TWS's raw text, not this result.
    return "DAY";
}

// `status` may be null when no status message came for the order; the fill fields then keep their
// defaults.
Order order_from_ibkr(const tws::OpenOrder& open, const tws::OrderStatus* status) {
    Order o;
    o.account = open.order.account;
    o.order_id = std::to_string(open.order_id);
    o.order_chain_id = o.order_id;
    o.order_type = order_type_from_ibkr(open.order.order_type);
    o.instrument = open.contract.symbol;
    // A separate status message wins over the state carried in the open order itself.
    o.status = normalize_order_status(status ? status->status : open.state_status);
    // Any action other than exactly "BUY" counts as a sell, including short-sale actions.
    o.side = open.order.action == "BUY" ? "BUY" : "SELL";
    o.tif = tif_from_ibkr(open.order.tif);
    o.time_in_force = o.tif;
    o.quantity = open.order.total_quantity;
    o.limit_price = open.order.lmt_price;
    // auxPrice is the trigger only of stop orders (a trailing order's is its offset).
    if (open.order.order_type == "STP" || open.order.order_type == "STP LMT") o.stop_price = open.order.aux_price;
    // A trailing stop's stop is where it trails now, when TWS says.
    if (open.order.order_type == "TRAIL") o.stop_price = open.order.trail_stop_price;
    // TWS gives 0 for a permanent id not yet assigned.
    if (open.order.perm_id != 0) o.perm_id = open.order.perm_id;
    else if (status && status->perm_id != 0) o.perm_id = status->perm_id;
    o.api_client_id = open.order.client_id;
    if (status) {
        o.filled_quantity = status->filled;
        o.remaining_quantity = status->remaining;
        // An average of 0 means nothing has filled yet, so it is not recorded as a price.
        if (status->avg_fill_price > 0) o.average_price = status->avg_fill_price;
    }
    return o;
}

Position position_from_ibkr(const tws::PositionRow& row) {
    // An unreadable quantity stays NaN so it is kept and shows as such.
    const double qty = row.position.value_or(std::numeric_limits<double>::quiet_NaN());
    const double avg = row.avg_cost.value_or(0.0);
    Position p;
    // The account is part of the uid so that one contract held in two accounts gives two distinct
    // positions.
    p.uid = fmt::format("{}-{}", row.account, row.contract.con_id);
    p.account_id = row.account;
    p.position_key = PositionKey{std::to_string(row.contract.con_id), row.contract.symbol};
    p.quantity = qty;
    // Cost is a magnitude, while quantity keeps its sign: -100 at an average of 25.5 costs 2550. A
    // NaN quantity makes the cost NaN too, and a missing average makes a readable quantity cost 0.
    p.cost = std::fabs(qty) * avg;
    p.cost_basis = avg;
    p.symbol = row.contract.symbol;
    return p;
}

AccountMetrics metrics_from_summary(const std::map<std::string, double>& values) {
    // Keeps a tag that never came distinct from one reported as 0.
    auto get = [&](const char* tag) -> OptF64 {
        auto it = values.find(tag);
        return it == values.end() ? OptF64{} : OptF64{it->second};
    };
    AccountMetrics m;
    m.available_funds = get("AvailableFunds");
    m.open_pl = get("UnrealizedPnL");
    m.equity = get("EquityWithLoanValue");
    m.initial_margin = get("InitMarginReq");
    m.maintenance_margin = get("MaintMarginReq");
    m.net_liquidation = get("NetLiquidation");
    m.cash_without_loan = get("TotalCashValue");
    m.stock_buying_power = get("BuyingPower");
    m.day_closed_pl = get("RealizedPnL");
    return m;
}

std::string security_type_name(std::string_view code) {
    // Built once, on the first call. The string_view keys point at literals, which live as long as
    // the program; keys made from temporary strings would dangle.
    static const std::map<std::string_view, const char*> names = {
        {"STK", "Stock"},      {"OPT", "Option"},          {"FUT", "Future"},    {"IND", "Index"},
        {"FOP", "FuturesOption"}, {"CASH", "ForexPair"},   {"BAG", "Spread"},    {"WAR", "Warrant"},
        {"BOND", "Bond"},      {"CMDTY", "Commodity"},     {"NEWS", "News"},     {"FUND", "MutualFund"},
        {"CRYPTO", "Crypto"},  {"CFD", "CFD"},
    };
    if (auto it = names.find(code); it != names.end()) return it->second;
    return fmt::format("Other(\"{}\")", code);
}

Instrument instrument_from_details(const tws::ContractDetails& d) {
    Instrument i;
    i.id = std::to_string(d.contract.con_id);
    i.symbol = d.contract.symbol;
    i.description = d.long_name;
    i.instrument_type = security_type_name(d.contract.sec_type);
    i.currency = d.contract.currency;
    if (d.min_tick > 0) i.price_increment = d.min_tick;
    // The multiplier arrives as text; when it does not parse, the field keeps its default.
    if (auto m = tws::parse_java_double(d.contract.multiplier)) i.multiplier = *m;
    std::string hours;
    std::string_view rest = d.trading_hours;
    // Rejoins the semicolon-separated sessions with "; " and drops empty ones: "A;;B;" becomes "A;
    // B".
    while (!rest.empty()) {
        const std::size_t semi = std::min(rest.find(';'), rest.size());
        if (semi > 0) {
            if (!hours.empty()) hours += "; ";
            hours.append(rest.substr(0, semi));
        }
        // The last session may have no semicolon, making semi + 1 one past the size; removing more
        // than is left would be undefined behaviour.
        rest.remove_prefix(std::min(semi + 1, rest.size()));
    }
    if (!hours.empty()) i.trading_hours = hours;
    return i;
}

SymbolSuggest suggest_from_description(const tws::ContractDescription& d) {
    SymbolSuggest s;
    s.id = std::to_string(d.contract.con_id);
    s.symbol = d.contract.symbol;
    if (!d.description.empty()) s.description = d.description;
    s.instrument_type = security_type_name(d.contract.sec_type);
    if (!d.contract.primary_exchange.empty()) s.exchange = d.contract.primary_exchange;
    return s;
}

Error::Cause cause_of(const tws::ClientError& error) {
    using K = tws::ClientError::Kind;
    // There is no default case, so compilers that check enum switches can point out a new kind
    // that has no cause yet.
    switch (error.kind) {
    case K::Io: return Error::Cause::Refused;
    case K::ConnectionReset: return Error::Cause::Disconnected;
    case K::ServerVersion: return Error::Cause::Invalid;
    case K::Server: return Error::Cause::Rejected;
    case K::Timeout: return Error::Cause::Timeout;
    case K::Protocol: return Error::Cause::None;
    }
    return Error::Cause::None;
}

// Only the cause is taken from `error`; its text is not added, so callers format it into `message`
// themselves.
Error config_error(std::string message, const tws::ClientError& error) {
    return Error::config(std::move(message)).with_cause(cause_of(error));
}

std::string connect_hint(std::string_view text) {
    // Matching is by case-sensitive substring and the first match wins, so rewording the client's
    // error text can silently lose a hint. Each hint starts with a space, ready to append, and
    // unmatched text yields an empty string.
    if (text.find("fill whole buffer") != std::string_view::npos || text.find("connection reset") != std::string_view::npos)
        return " — TWS/Gateway may have rejected the connection (duplicate client_id, or handshake failed). "
               "Check that TWS is running and API connections are enabled.";
    if (text.find("Connection refused") != std::string_view::npos || text.find("No connection") != std::string_view::npos)
        return " — is TWS/Gateway running and accepting API connections?";
    return "";
}

std::optional<std::int32_t> parse_order_id(std::string_view text) {
    auto v = tws::parse_int(text);
    // The range is checked before narrowing, so "2147483648" is refused instead of wrapping round
    // to a negative id.
    if (!v || *v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(*v);
}

}  // namespace quorvane::ibkr
