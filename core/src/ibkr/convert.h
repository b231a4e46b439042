// Pure conversions between TWS records and the broker-neutral records, and
// the small text rules of the IBKR adapter (status, order type, time in
// force, security type names, connect hints). Thread-safe: no state.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// error.h (through messages.h) must precede types.h: its Error::Kind::Json
// would otherwise shadow quorvane::Json under -Wshadow.
#include "tws/client.h"
#include "tws/messages.h"
#include "quorvane/types.h"

namespace quorvane::ibkr {

// The 30 account-summary tags, comma-joined in the order TWS is asked for them.
extern const char* const kSummaryTags;

// id = code, currency "USD", paper exactly when the code begins with "DU".
Account account_from_ibkr(const std::string& code);

// The comma-separated managed-accounts text without its empty pieces.
std::vector<std::string> split_accounts(std::string_view text);

// TWS status text -> "PENDING", "WORKING", "FILLED", "CANCELLED", "REJECTED",
// or the text upper-cased. Exact, case-sensitive matching.
std::string normalize_order_status(std::string_view status);
// "MKT" -> "MARKET", "LMT" -> "LIMIT", "STP" -> "STOP", "STP LMT" -> "STOP_LIMIT", else unchanged.
std::string order_type_from_ibkr(std::string_view type);
// "GTC", "IOC", "GTD" kept; every other time in force -> "DAY".
std::string tif_from_ibkr(std::string_view tif);

Order order_from_ibkr(const tws::OpenOrder& open, const tws::OrderStatus* status);
Position position_from_ibkr(const tws::PositionRow& row);

// Tag -> value of one account, mapped into metrics (absent where no tag came).
AccountMetrics metrics_from_summary(const std::map<std::string, double>& values);

// "STK" -> "Stock" ... ; unknown codes -> Other("CODE").
std::string security_type_name(std::string_view code);

Instrument instrument_from_details(const tws::ContractDetails& details);
SymbolSuggest suggest_from_description(const tws::ContractDescription& description);

// The cause a TWS client failure gives an adapter error: Io (socket
// refused, unreachable, unresolvable) -> Refused, ConnectionReset ->
// Disconnected, Timeout -> Timeout, Server -> Rejected, ServerVersion ->
// Invalid (nothing was sent), Protocol -> None.
Error::Cause cause_of(const tws::ClientError& error);
// The Config error `message` carrying the cause of `error`.
Error config_error(std::string message, const tws::ClientError& error);

// The hint appended to a failed connect, chosen from the error text.
std::string connect_hint(std::string_view error_text);

// A signed 32-bit decimal order id ("+7", "-1"); nullopt for anything else.
std::optional<std::int32_t> parse_order_id(std::string_view text);

}  // namespace quorvane::ibkr
