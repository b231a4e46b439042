/*
 * Turns the session state into the JSON documents of the reporting commands. The record functions
 * convert one account, metrics set, position, locate request or order, and the document functions
 * open a document with the command name and fill it from AppState through them. Members print in
 * the order they are assigned here, so moving a line changes the output. State is only read, and
 * absent values become null through the helpers of json_output.h.
 */
#include "json_reports.h"

#include "quorvane/record_rules.h"
#include "reports.h"

namespace quorvane::cli::json {
namespace {

// The broker's free-form value as it came (key order as the reader kept it).
Value raw(const std::optional<Json>& value) {
    if (!value) return nullptr;
    // Going through text converts a Json into the separate Value type. Replacing bad UTF-8 during
    // the dump keeps it from throwing and leaves the parser valid input.
    return Value::parse(value->dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace

Value account_json(const Account& a) {
    Value j = Value::object();
    j["id"] = a.id;
    j["accountCode"] = text(a.account_code);
    j["cashType"] = text(a.cash_type);
    // An empty but present value stays distinct from an absent one, which prints as null.
    j["tradeAssetTypes"] = a.trade_asset_types ? Value(*a.trade_asset_types) : Value(nullptr);
    j["currency"] = text(a.currency);
    j["paper"] = flag(a.paper);
    return j;
}

Value metrics_json(const AccountMetrics& m) {
    Value j = Value::object();
    j["availableFunds"] = number(m.available_funds);
    j["openPl"] = number(m.open_pl);
    j["equity"] = number(m.equity);
    j["initialMargin"] = number(m.initial_margin);
    j["maintenanceMargin"] = number(m.maintenance_margin);
    j["netLiquidation"] = number(m.net_liquidation);
    j["cashWithoutLoan"] = number(m.cash_without_loan);
    j["stockBuyingPower"] = number(m.stock_buying_power);
    j["settledFunds"] = number(m.settled_funds);
    j["dayClosedPl"] = number(m.day_closed_pl);
    j["dayNetPl"] = number(m.day_net_pl);
    j["dayOpenPl"] = number(m.day_open_pl);
    return j;
}

Value position_json(const Position& p) {
    Value j = Value::object();
    j["uid"] = text(p.uid);
    j["accountId"] = text(p.account_id);
    // Two levels of absence stay visible: without a key the whole member is null, while a key with
    // a missing part is an object holding null for that part. The nested braces become an object
    // because each inner pair starts with a string.
    if (p.position_key)
        j["positionKey"] = Value{{"instrumentId", text(p.position_key->instrument_id)},
                                 {"positionCode", text(p.position_key->position_code)}};
    else
        j["positionKey"] = nullptr;
    j["quantity"] = number(p.quantity);
    j["cost"] = number(p.cost);
    j["costBasis"] = number(p.cost_basis);
    j["openCost"] = number(p.open_cost);
    j["marginRate"] = number(p.margin_rate);
    j["time"] = utc_time(p.time);
    j["modifiedTime"] = utc_time(p.modified_time);
    j["userLogin"] = text(p.user_login);
    j["takeProfit"] = raw(p.take_profit);
    j["stopLoss"] = raw(p.stop_loss);
    j["symbol"] = text(p.symbol);
    return j;
}

Value locate_json(const ShortLocateRequest& r) {
    Value j = Value::object();
    j["id"] = r.id;
    j["symbol"] = r.symbol;
    j["requestedQuantity"] = r.requested_quantity;
    j["destination"] = text_or_null(r.destination);
    j["status"] = debug_text(r.status);
    // A request without a quote gets null for the whole member, not an object of nulls or zeros,
    // so a script can test the one member.
    if (const auto& q = r.quote) {
        Value quote = Value::object();
        quote["availableQuantity"] = q->available_quantity;
        // number takes an optional, so the plain double is wrapped first; a NaN or infinite rate
        // then comes out as null.
        quote["ratePerShare"] = number(OptF64(q->rate_per_share));
        quote["totalCost"] = number(OptF64(q->total_cost));
        quote["expiresAt"] = text_or_null(q->expires_at);
        j["quote"] = std::move(quote);
    } else {
        j["quote"] = nullptr;
    }
    j["createdAt"] = text_or_null(r.created_at);
    return j;
}

Value order_json(const Order& o) {
    Value j = order_to_json(o);
    // Assigning by key puts stopPrice after the core's members, or replaces the value in place if
    // the core form already holds that key.
    j["stopPrice"] = number(o.stop_price);
    return j;
}

Value orders_json(const std::vector<Order>& orders) {
    Value list = Value::array();
    for (const auto& o : orders) list.push_back(order_json(o));
    return list;
}

Value status_document(const AppState& state) {
    Value doc = document("status");
    // Account and metrics are tested separately, so one can be null while the other is filled. The
    // counts below are plain sizes and print 0 when nothing is held.
    doc["account"] = state.current_account ? account_json(*state.current_account) : Value(nullptr);
    doc["metrics"] = state.metrics ? metrics_json(*state.metrics) : Value(nullptr);
    doc["positionCount"] = state.positions.size();
    doc["orderCount"] = state.orders.size();
    return doc;
}

Value positions_document(const AppState& state) {
    Value doc = document("positions");
    Value list = Value::array();
    for (const auto& p : state.positions) list.push_back(position_json(p));
    doc["positions"] = std::move(list);
    return doc;
}

Value positions_long_document(const AppState& state) {
    Value doc = document("positions");
    Value list = Value::array();
    for (const auto& p : state.positions) {
        Value j = position_json(p);
        // The price is looked up once and passed on to position_value, so the printed last and the
        // values derived from it rest on the same price.
        const auto last = last_price(state, p);
        const auto value = position_value(p, last);
        j["last"] = number(last);
        j["marketValue"] = number(value.market_value);
        j["openPl"] = number(value.open_pl);
        list.push_back(std::move(j));
    }
    doc["positions"] = std::move(list);
    // The totals come from position_totals and not from adding up the rows above, so a change to
    // how a row is valued here does not reach them.
    const auto totals = position_totals(state);
    doc["totalMarketValue"] = number(totals.market_value);
    doc["totalOpenPl"] = number(totals.open_pl);
    return doc;
}

Value orders_document(const AppState& state) {
    Value doc = document("orders");
    doc["orders"] = orders_json(state.orders);
    return doc;
}

Value accounts_document(const AppState& state) {
    Value doc = document("accounts");
    const auto current = state.current_account_id();
    Value list = Value::array();
    for (const auto& a : state.accounts) {
        Value j = account_json(a);
        // With no current account the left side is false, so the entries say false and not null.
        // The id is read only after that test.
        j["current"] = current && *current == a.id;
        list.push_back(std::move(j));
    }
    doc["accounts"] = std::move(list);
    return doc;
}

Value locate_destinations_document(const AppState& state) {
    Value doc = document("locate destinations");
    // An empty list prints as [], not null.
    doc["destinations"] = state.short_locate_destinations;
    return doc;
}

Value locate_list_document(const AppState& state) {
    Value doc = document("locate list");
    Value list = Value::array();
    for (const auto& r : state.short_locates) list.push_back(locate_json(r));
    doc["requests"] = std::move(list);
    return doc;
}

}  // namespace quorvane::cli::json
