#include "tws/messages.h"

#include <cmath>

#include <fmt/format.h>

namespace quorvane::tws {

namespace {

namespace sv = server_version;

// Reads fields with a sticky error: after the first failure every read
// returns a default and the decoder reports that first failure at the end.
// Keeps the long field sequences below readable.
class Reader {
public:
    explicit Reader(std::vector<std::string> fields) : r_(std::move(fields)) {}

    std::string str() { return get(r_.read_string(), std::string()); }
    std::int64_t i64() { return get(r_.read_int(), std::int64_t{0}); }
    double f64() { return get(r_.read_double(), 0.0); }
    std::optional<double> opt_f64() { return get(r_.read_optional_double(), std::optional<double>()); }
    std::optional<double> decimal() { return get(r_.read_decimal(), std::optional<double>()); }
    bool boolean() { return get(r_.read_bool(), false); }
    void skip(std::size_t n = 1) {
        if (error_) return;
        if (auto s = r_.skip(n); !s) error_ = s.error();
    }
    // A repeat count; bounded by the fields left so garbage cannot loop long.
    std::int64_t count(std::size_t fields_per_item) {
        const std::int64_t n = i64();
        if (error_) return 0;
        if (n < 0 || static_cast<std::size_t>(n) * fields_per_item > r_.remaining()) {
            error_ = CodecError{fmt::format("field {}: count {} does not fit the message", r_.position() - 1, n)};
            return 0;
        }
        return n;
    }
    const std::optional<CodecError>& error() const { return error_; }

private:
    template <typename T, typename D>
    T get(CodecResult<T> r, D fallback) {
        if (error_) return fallback;
        if (!r) {
            error_ = r.error();
            return fallback;
        }
        return std::move(*r);
    }

    FieldReader r_;
    std::optional<CodecError> error_;
};

template <typename T>
CodecResult<std::optional<Incoming>> done(Reader& r, T value) {
    if (r.error()) return std::unexpected(*r.error());
    return std::optional<Incoming>(Incoming(std::move(value)));
}

Contract read_order_contract(Reader& r) {
    Contract c;
    c.con_id = r.i64();
    c.symbol = r.str();
    c.sec_type = r.str();
    c.last_trade_date = r.str();
    c.strike = r.f64();
    c.right = r.str();
    c.multiplier = r.str();
    c.exchange = r.str();
    c.currency = r.str();
    c.local_symbol = r.str();
    c.trading_class = r.str();
    return c;
}

// The combo legs, the smart-routing parameters and the scale fields, laid out
// alike in an open and a completed order; none of them is read.
void skip_combo_and_scale(Reader& r) {
    r.skip();   // combo legs description
    const auto legs = r.count(8);
    r.skip(static_cast<std::size_t>(legs) * 8);
    const auto order_legs = r.count(1);
    r.skip(static_cast<std::size_t>(order_legs));
    const auto smart_params = r.count(2);
    r.skip(static_cast<std::size_t>(smart_params) * 2);
    r.skip(2);  // scale init level size, subs level size
    const auto scale_increment = r.opt_f64();
    if (scale_increment && *scale_increment > 0) r.skip(7);
}

// Reads an open order up to its order state's status and warning text; the
// fields after that (conditions, adjusted-order and newer attributes) are not
// needed here and are left unread.
OpenOrder read_open_order(Reader& r, int v) {
    OpenOrder o;
    if (v < sv::kOrderContainer) r.skip();  // message version
    o.order_id = r.i64();
    o.contract = read_order_contract(r);
    auto& ord = o.order;
    ord.action = r.str();
    ord.total_quantity = r.decimal();
    ord.order_type = r.str();
    ord.lmt_price = r.opt_f64();
    ord.aux_price = r.opt_f64();
    ord.tif = r.str();
    ord.oca_group = r.str();
    ord.account = r.str();
    r.skip(3);  // open/close, origin, order ref
    ord.client_id = r.i64();
    ord.perm_id = r.i64();
    r.skip(4);  // outside RTH, hidden, discretionary amount, good-after time
    r.skip();   // shares allocation (deprecated)
    r.skip(v < sv::kFaProfileDesupport ? 4 : 3);  // FA group, method, percentage (, profile)
    if (v >= sv::kModelsSupport) r.skip();  // model code (the message version equals the server version)
    r.skip(4);  // good-till date, rule 80A, percent offset, settling firm
    r.skip(3);  // short-sale slot, designated location, exempt code
    r.skip();   // auction strategy
    r.skip(3);  // starting price, stock ref price, delta
    r.skip(2);  // stock range lower, upper
    r.skip(5);  // display size, block, sweep, all-or-none, min qty
    ord.oca_type = r.i64();
    r.skip(3);  // e-trade, firm quote, NBBO cap
    ord.parent_id = r.i64();
    r.skip();   // trigger method
    r.skip(2);  // volatility, volatility type
    const std::string dn_type = r.str();
    r.skip();   // delta-neutral aux price
    if (!dn_type.empty()) r.skip(8);
    r.skip(2);  // continuous update, reference price type
    ord.trail_stop_price = r.opt_f64();
    ord.trailing_percent = r.opt_f64();
    r.skip(2);  // basis points, basis points type
    skip_combo_and_scale(r);
    const std::string hedge_type = r.str();
    if (!hedge_type.empty()) r.skip();
    r.skip();   // opt out of SMART routing
    r.skip(2);  // clearing account, intent
    r.skip();   // not held
    if (r.boolean()) r.skip(3);  // delta-neutral contract
    const std::string algo = r.str();
    if (!algo.empty()) {
        const auto params = r.count(2);
        r.skip(static_cast<std::size_t>(params) * 2);
    }
    r.skip();   // solicited
    r.skip();   // what-if
    o.state_status = r.str();
    if (v >= sv::kWhatIfExtFields) r.skip(6);
    r.skip(3);  // margin after
    r.skip(4);  // commission, min, max, currency
    o.warning_text = r.str();
    return o;
}

// The fields of one order condition after its type, by type: the
// conjunction, then the operator and contract fields the type has.
std::optional<std::size_t> condition_fields(std::int64_t type) {
    switch (type) {
    case 1: return 6;  // price: conjunction, is-more, value, con id, exchange, trigger method
    case 3: return 3;  // time: conjunction, is-more, value
    case 4: return 3;  // margin: conjunction, is-more, value
    case 5: return 4;  // execution: conjunction, sec type, exchange, symbol
    case 6: return 5;  // volume: conjunction, is-more, value, con id, exchange
    case 7: return 5;  // percent change: conjunction, is-more, value, con id, exchange
    default: return std::nullopt;
    }
}

// A completed order (message 101, no message version: every field of the
// negotiated server version is there). Read through to its completed time
// and status; the attributes after them are not needed.
CodecResult<CompletedOrder> read_completed_order(Reader& r, int v) {
    CompletedOrder o;
    o.contract = read_order_contract(r);
    auto& ord = o.order;
    ord.action = r.str();
    ord.total_quantity = r.decimal();
    ord.order_type = r.str();
    ord.lmt_price = r.opt_f64();
    ord.aux_price = r.opt_f64();
    ord.tif = r.str();
    r.skip();  // oca group
    ord.account = r.str();
    r.skip(3);  // open/close, origin, order ref
    ord.perm_id = r.i64();
    r.skip(4);  // outside RTH, hidden, discretionary amount, good-after time
    r.skip(v < sv::kFaProfileDesupport ? 4 : 3);  // FA group, method, percentage (, profile)
    if (v >= sv::kModelsSupport) r.skip();  // model code
    r.skip(4);  // good-till date, rule 80A, percent offset, settling firm
    r.skip(3);  // short-sale slot, designated location, exempt code
    r.skip(3);  // starting price, stock ref price, delta
    r.skip(2);  // stock range lower, upper
    r.skip(5);  // display size, sweep to fill, all-or-none, min qty, OCA type
    r.skip();   // trigger method
    r.skip(2);  // volatility, volatility type
    const std::string dn_type = r.str();
    r.skip();   // delta-neutral aux price
    if (!dn_type.empty()) r.skip(4);  // con id, short sale, short-sale slot, designated location
    r.skip(2);  // continuous update, reference price type
    r.skip(2);  // trail stop price, trailing percent
    skip_combo_and_scale(r);
    if (!r.str().empty()) r.skip();  // hedge type, then its parameter
    r.skip(2);  // clearing account, intent
    r.skip();   // not held
    if (r.boolean()) r.skip(3);  // delta-neutral contract
    if (!r.str().empty()) {      // algo strategy, then its parameters
        const auto params = r.count(2);
        r.skip(static_cast<std::size_t>(params) * 2);
    }
    r.skip();  // solicited
    o.status = r.str();
    r.skip(2);  // randomize size, price
    if (v >= sv::kPeggedToBenchmark) {
        if (ord.order_type == "PEG BENCH" || ord.order_type == "PEGBENCH") r.skip(5);
        const auto conditions = r.count(1);
        for (std::int64_t i = 0; i < conditions && !r.error(); ++i) {
            const auto type = r.i64();
            const auto fields = condition_fields(type);
            if (!fields && !r.error())
                return std::unexpected(CodecError{fmt::format("completed order: unknown condition type {}", type)});
            r.skip(fields.value_or(0));
        }
        if (conditions > 0) r.skip(2);  // conditions ignore RTH, cancel order
    }
    r.skip(2);  // trail stop price, limit price offset
    if (v >= sv::kCashQty) r.skip();
    if (v >= sv::kAutoPriceForHedge) r.skip();  // don't use auto price for hedge
    if (v >= sv::kOrderContainer) r.skip();     // OMS container
    r.skip();  // auto cancel date
    o.filled_quantity = r.decimal();
    r.skip();  // ref futures con id
    r.skip();  // auto cancel parent
    r.skip();  // shareholder
    r.skip();  // imbalance only
    r.skip();  // route marketable to BBO
    r.skip();  // parent perm id
    o.completed_time = r.str();
    o.completed_status = r.str();
    if (r.error()) return std::unexpected(*r.error());
    return o;
}

}  // namespace

Contract stock_contract(std::string symbol) {
    Contract c;
    c.symbol = std::move(symbol);
    c.sec_type = "STK";
    c.exchange = "SMART";
    c.currency = "USD";
    return c;
}

CodecResult<std::optional<Incoming>> decode_message(int v, std::string_view body) {
    auto fields = split_fields(body);
    if (!fields) return std::unexpected(fields.error());
    const std::string id_text = fields->front();
    auto id = parse_int(id_text);
    if (!id) return std::unexpected(CodecError{fmt::format("message id is not a number: {:?}", id_text)});
    fields->erase(fields->begin());
    Reader r(std::move(*fields));

    switch (*id) {
    case in::kManagedAccounts: {
        r.skip();
        return done(r, ManagedAccounts{r.str()});
    }
    case in::kNextValidId: {
        r.skip();
        return done(r, NextValidId{r.i64()});
    }
    case in::kError: {
        r.skip();
        ServerError e;
        e.id = r.i64();
        e.code = r.i64();
        e.message = r.str();
        // The advanced-reject JSON (from version 166) is optional on the wire.
        return done(r, std::move(e));
    }
    case in::kAccountSummary: {
        r.skip();
        AccountSummaryRow row;
        row.req_id = r.i64();
        row.account = r.str();
        row.tag = r.str();
        row.value = r.str();
        row.currency = r.str();
        return done(r, std::move(row));
    }
    case in::kAccountSummaryEnd: {
        r.skip();
        return done(r, AccountSummaryEnd{r.i64()});
    }
    case in::kPosition: {
        const auto version = r.i64();
        PositionRow p;
        p.account = r.str();
        auto& c = p.contract;
        c.con_id = r.i64();
        c.symbol = r.str();
        c.sec_type = r.str();
        c.last_trade_date = r.str();
        c.strike = r.f64();
        c.right = r.str();
        c.multiplier = r.str();
        c.exchange = r.str();
        c.currency = r.str();
        c.local_symbol = r.str();
        if (version >= 2) c.trading_class = r.str();
        p.position = r.decimal();
        if (version >= 3) p.avg_cost = r.opt_f64();
        return done(r, std::move(p));
    }
    case in::kPositionEnd: return done(r, PositionEnd{});
    case in::kOpenOrder: return done(r, read_open_order(r, v));
    case in::kOrderStatus: {
        if (v < sv::kMarketCapPrice) r.skip();
        OrderStatus s;
        s.order_id = r.i64();
        s.status = r.str();
        s.filled = r.decimal();
        s.remaining = r.decimal();
        s.avg_fill_price = r.f64();
        s.perm_id = r.i64();
        s.parent_id = r.i64();
        s.last_fill_price = r.f64();
        s.client_id = r.i64();
        s.why_held = r.str();
        return done(r, std::move(s));
    }
    case in::kOpenOrderEnd: return done(r, OpenOrderEnd{});
    case in::kExecutionData: {
        if (v < sv::kLastLiquidity) r.skip();
        Execution e;
        e.req_id = r.i64();
        e.order_id = r.i64();
        e.contract = read_order_contract(r);
        e.exec_id = r.str();
        e.time = r.str();
        e.account = r.str();
        e.exchange = r.str();
        e.side = r.str();
        e.shares = r.decimal();
        e.price = r.f64();
        e.perm_id = r.i64();
        e.client_id = r.i64();
        r.skip();  // liquidation
        e.cum_qty = r.decimal();
        e.avg_price = r.f64();
        return done(r, std::move(e));  // order ref, ev rule and multiplier, model code, last liquidity unused
    }
    case in::kExecutionDataEnd: {
        r.skip();
        return done(r, ExecutionEnd{r.i64()});
    }
    case in::kCompletedOrder: {
        auto order = read_completed_order(r, v);
        if (!order) return std::unexpected(order.error());
        return done(r, std::move(*order));
    }
    case in::kCompletedOrdersEnd: return done(r, CompletedOrdersEnd{});
    case in::kCommissionReport: {
        r.skip();
        CommissionReport c;
        c.exec_id = r.str();
        c.commission = r.opt_f64();
        c.currency = r.str();
        c.realized_pnl = r.opt_f64();
        return done(r, std::move(c));
    }
    case in::kContractData: {
        const std::int64_t version = v < sv::kSizeRules ? r.i64() : 8;
        ContractDetails d;
        if (version >= 3) d.req_id = r.i64();
        auto& c = d.contract;
        c.symbol = r.str();
        c.sec_type = r.str();
        c.last_trade_date = r.str();
        c.strike = r.f64();
        c.right = r.str();
        c.exchange = r.str();
        c.currency = r.str();
        c.local_symbol = r.str();
        d.market_name = r.str();
        c.trading_class = r.str();
        c.con_id = r.i64();
        d.min_tick = r.f64();
        if (v >= 110 && v < sv::kSizeRules) r.skip();  // market-data size multiplier
        c.multiplier = r.str();
        d.order_types = r.str();
        d.valid_exchanges = r.str();
        r.skip(2);  // price magnifier, underlying contract id
        d.long_name = r.str();
        c.primary_exchange = r.str();
        r.skip();   // contract month
        d.industry = r.str();
        d.category = r.str();
        d.subcategory = r.str();
        d.time_zone_id = r.str();
        d.trading_hours = r.str();
        d.liquid_hours = r.str();
        return done(r, std::move(d));  // the rest (ev rule, sec ids, size rules) is not used
    }
    case in::kContractDataEnd: {
        r.skip();
        return done(r, ContractDetailsEnd{r.i64()});
    }
    case in::kSymbolSamples: {
        SymbolSamples s;
        s.req_id = r.i64();
        const auto n = r.count(6);
        for (std::int64_t i = 0; i < n && !r.error(); ++i) {
            ContractDescription d;
            d.contract.con_id = r.i64();
            d.contract.symbol = r.str();
            d.contract.sec_type = r.str();
            d.contract.primary_exchange = r.str();
            d.contract.currency = r.str();
            const auto m = r.count(1);
            for (std::int64_t j = 0; j < m && !r.error(); ++j) d.derivative_sec_types.push_back(r.str());
            if (v >= sv::kBondIssuerId) {
                d.description = r.str();
                d.issuer_id = r.str();
            }
            s.descriptions.push_back(std::move(d));
        }
        return done(r, std::move(s));
    }
    case in::kPnl: {
        PnlUpdate p;
        p.req_id = r.i64();
        p.daily_pnl = r.f64();
        if (v >= sv::kUnrealizedPnl) p.unrealized_pnl = r.opt_f64();
        if (v >= sv::kRealizedPnl) p.realized_pnl = r.opt_f64();
        return done(r, std::move(p));
    }
    case in::kTickPrice: {
        const auto version = r.i64();
        TickPrice t;
        t.req_id = r.i64();
        t.tick_type = static_cast<int>(r.i64());
        t.price = r.f64();
        if (version >= 2) t.size = r.decimal();
        if (version >= 3) t.attr_mask = r.i64();
        return done(r, std::move(t));
    }
    case in::kTickSize: {
        r.skip();
        TickSize t;
        t.req_id = r.i64();
        t.tick_type = static_cast<int>(r.i64());
        t.size = r.decimal();
        return done(r, std::move(t));
    }
    case in::kTickGeneric: {
        r.skip();
        TickGeneric t;
        t.req_id = r.i64();
        t.tick_type = static_cast<int>(r.i64());
        t.value = r.f64();
        return done(r, std::move(t));
    }
    case in::kTickString: {
        r.skip();
        TickString t;
        t.req_id = r.i64();
        t.tick_type = static_cast<int>(r.i64());
        t.value = r.str();
        return done(r, std::move(t));
    }
    case in::kMarketDepth:
    case in::kMarketDepthL2: {
        r.skip();
        DepthRow d;
        d.req_id = r.i64();
        d.position = r.i64();
        if (*id == in::kMarketDepthL2) d.market_maker = r.str();
        d.operation = r.i64();
        d.side = r.i64();
        d.price = r.f64();
        d.size = r.decimal();
        if (*id == in::kMarketDepthL2 && v >= sv::kSmartDepth) d.smart_depth = r.boolean();
        return done(r, std::move(d));
    }
    case in::kTickByTick: {
        TickByTickTrade t;
        t.req_id = r.i64();
        t.tick_type = static_cast<int>(r.i64());
        t.time = r.i64();
        if (t.tick_type != 1 && t.tick_type != 2) {  // bid/ask and midpoint ticks are not used here
            if (r.error()) return std::unexpected(*r.error());
            return std::optional<Incoming>{};
        }
        t.price = r.f64();
        t.size = r.decimal();
        t.mask = r.i64();
        t.exchange = r.str();
        t.special_conditions = r.str();
        return done(r, std::move(t));
    }
    default: return std::optional<Incoming>{};
    }
}

namespace {

// Quantities go out as TWS decimals: "100", "1.5".
std::string decimal_text(double q) {
    if (std::floor(q) == q && std::fabs(q) < 1e15) return fmt::format("{}", static_cast<std::int64_t>(q));
    return fmt::format("{}", q);
}

void add_contract(FieldWriter& w, const Contract& c) {
    w.add(c.con_id).add(c.symbol).add(c.sec_type).add(c.last_trade_date).add(c.strike).add(c.right)
        .add(c.multiplier).add(c.exchange).add(c.primary_exchange).add(c.currency).add(c.local_symbol)
        .add(c.trading_class);
}

}  // namespace

std::string encode_start_api(std::int64_t client_id) {
    return FieldWriter().add(out::kStartApi).add(2).add(client_id).add("").body();
}
std::string encode_req_managed_accounts() { return FieldWriter().add(out::kReqManagedAccounts).add(1).body(); }
std::string encode_req_account_summary(std::int64_t req_id, std::string_view group, std::string_view tags) {
    return FieldWriter().add(out::kReqAccountSummary).add(1).add(req_id).add(group).add(tags).body();
}
std::string encode_cancel_account_summary(std::int64_t req_id) {
    return FieldWriter().add(out::kCancelAccountSummary).add(1).add(req_id).body();
}
std::string encode_req_positions() { return FieldWriter().add(out::kReqPositions).add(1).body(); }
std::string encode_cancel_positions() { return FieldWriter().add(out::kCancelPositions).add(1).body(); }
std::string encode_req_all_open_orders() { return FieldWriter().add(out::kReqAllOpenOrders).add(1).body(); }
std::string encode_req_pnl(std::int64_t req_id, std::string_view account, std::string_view model_code) {
    return FieldWriter().add(out::kReqPnl).add(req_id).add(account).add(model_code).body();
}
std::string encode_cancel_pnl(std::int64_t req_id) { return FieldWriter().add(out::kCancelPnl).add(req_id).body(); }
std::string encode_req_matching_symbols(std::int64_t req_id, std::string_view pattern) {
    return FieldWriter().add(out::kReqMatchingSymbols).add(req_id).add(pattern).body();
}

std::string encode_req_mkt_data(int v, std::int64_t req_id, const Contract& c, std::string_view generic_ticks) {
    FieldWriter w;
    w.add(out::kReqMktData).add(11).add(req_id);
    add_contract(w, c);
    w.add(false);                    // no delta-neutral contract
    w.add(generic_ticks).add(false);  // generic tick list, snapshot
    if (v >= sv::kSmartComponents) w.add(false);  // regulatory snapshot
    w.add("");                       // market-data options
    return w.body();
}
std::string encode_cancel_mkt_data(std::int64_t req_id) {
    return FieldWriter().add(out::kCancelMktData).add(2).add(req_id).body();
}

std::string encode_req_mkt_depth(int v, std::int64_t req_id, const Contract& c, int rows) {
    FieldWriter w;
    w.add(out::kReqMktDepth).add(5).add(req_id);
    w.add(c.con_id).add(c.symbol).add(c.sec_type).add(c.last_trade_date).add(c.strike).add(c.right).add(c.multiplier)
        .add(c.exchange);
    if (v >= sv::kMktDepthPrimExchange) w.add(c.primary_exchange);
    w.add(c.currency).add(c.local_symbol).add(c.trading_class).add(rows);
    // Our contracts route through SMART, whose book is the aggregated SMART depth.
    if (v >= sv::kSmartDepth) w.add(true);
    w.add("");                               // depth options
    return w.body();
}
std::string encode_cancel_mkt_depth(int v, std::int64_t req_id) {
    FieldWriter w;
    w.add(out::kCancelMktDepth).add(1).add(req_id);
    if (v >= sv::kSmartDepth) w.add(true);
    return w.body();
}

std::string encode_req_tick_by_tick(int v, std::int64_t req_id, const Contract& c, std::string_view tick_type) {
    FieldWriter w;
    w.add(out::kReqTickByTick).add(req_id);
    add_contract(w, c);
    w.add(tick_type);
    if (v >= sv::kTickByTickIgnoreSize) w.add(0).add(false);  // number of ticks (0 = stream), ignore size
    return w.body();
}
std::string encode_cancel_tick_by_tick(std::int64_t req_id) {
    return FieldWriter().add(out::kCancelTickByTick).add(req_id).body();
}

std::string encode_req_executions(std::int64_t req_id, const ExecutionFilter& f) {
    return FieldWriter()
        .add(out::kReqExecutions)
        .add(3)
        .add(req_id)
        .add(f.client_id)
        .add(f.account)
        .add(f.time)
        .add(f.symbol)
        .add(f.sec_type)
        .add(f.exchange)
        .add(f.side)
        .body();
}

std::string encode_req_completed_orders(bool api_only) {
    return FieldWriter().add(out::kReqCompletedOrders).add(api_only).body();
}

std::string encode_cancel_order(int v, std::int64_t order_id) {
    FieldWriter w;
    w.add(out::kCancelOrder).add(1).add(order_id);
    if (v >= sv::kManualOrderTime) w.add("");  // manual cancel time
    return w.body();
}

std::string encode_req_contract_details(int v, std::int64_t req_id, const Contract& c) {
    FieldWriter w;
    w.add(out::kReqContractData).add(8).add(req_id);
    add_contract(w, c);
    w.add(false).add("").add("");  // include expired, sec id type, sec id
    if (v >= sv::kBondIssuerId) w.add("");  // issuer id
    return w.body();
}

// A plain stock order: every attribute this client does not set goes out as
// TWS's "not set" value, in the layout of the negotiated version.
std::string encode_place_order(int v, std::int64_t order_id, const Contract& c, const OrderFields& o) {
    FieldWriter w;
    w.add(out::kPlaceOrder);
    if (v < sv::kOrderContainer) w.add(45);  // message version
    w.add(order_id);
    add_contract(w, c);
    w.add("").add("");  // sec id type, sec id
    w.add(o.action).add(o.total_quantity ? decimal_text(*o.total_quantity) : std::string()).add(o.order_type);
    w.add_optional(o.lmt_price).add_optional(o.aux_price);
    w.add(o.tif).add(o.oca_group).add(o.account);   // tif, OCA group, account
    w.add("").add(0).add("").add(o.transmit).add(o.parent_id);  // open/close, origin, order ref, transmit, parent id
    w.add(false).add(false).add(0).add(0).add(false).add(false);  // block, sweep, display, trigger, outside RTH, hidden
    w.add("");                                      // shares allocation (deprecated)
    w.add(0.0).add("").add("");                     // discretionary amount, good-after, good-till
    w.add("").add("").add("");                      // FA group, method, percentage
    if (v < sv::kFaProfileDesupport) w.add("");     // FA profile
    if (v >= sv::kModelsSupport) w.add("");         // model code
    w.add(0).add("").add(-1);                       // short-sale slot, designated location, exempt code
    w.add(o.oca_type).add("").add("").add(false).add("").add("");  // OCA type, rule 80A, settling firm, AON, min qty, pct offset
    w.add(false).add(false).add("");                // e-trade only, firm quote only, NBBO price cap
    w.add(0).add("").add("").add("").add("").add("");  // auction strategy, starting, ref price, delta, range low, high
    w.add(false);                                   // override percentage constraints
    w.add("").add("").add("").add("");              // volatility, type, delta-neutral type, aux price
    w.add(false).add("");                           // continuous update, reference price type
    w.add_optional(o.trail_stop_price).add_optional(o.trailing_percent);  // trail stop price, trailing percent
    w.add("").add("").add("");                      // scale init, subs level size, price increment
    w.add("").add("").add("");                      // scale table, active start, active stop
    w.add("");                                      // hedge type
    w.add(false);                                   // opt out of SMART routing
    w.add("").add("");                              // clearing account, intent
    w.add(false).add(false);                        // not held, delta-neutral contract
    w.add("").add("");                              // algo strategy, algo id
    w.add(false).add("").add(false);                // what-if, misc options, solicited
    w.add(false).add(false);                        // randomize size, price
    if (v >= sv::kPeggedToBenchmark) {
        w.add(0);                                   // conditions
        w.add("").add("").add("").add("").add("").add("").add(0);  // adjusted order attributes
    }
    if (v >= sv::kExtOperator) w.add("");           // ext operator
    if (v >= sv::kSoftDollarTier) w.add("").add("");  // soft dollar tier name, value
    if (v >= sv::kCashQty) w.add("");               // cash quantity
    if (v >= sv::kDecisionMaker) w.add("").add("");   // MiFID II decision maker, algo
    if (v >= sv::kMifidExecution) w.add("").add("");  // MiFID II execution trader, algo
    if (v >= sv::kAutoPriceForHedge) w.add(false);  // don't use auto price for hedge
    if (v >= sv::kOrderContainer) w.add(false);     // OMS container
    if (v >= sv::kDPegOrders) w.add(false);         // discretionary up to limit price
    if (v >= sv::kPriceMgmtAlgo) w.add("");
    if (v >= sv::kDuration) w.add("");
    if (v >= sv::kPostToAts) w.add("");
    if (v >= sv::kAutoCancelParent) w.add(false);
    if (v >= sv::kAdvancedOrderReject) w.add("");   // advanced error override
    if (v >= sv::kManualOrderTime) w.add("");       // manual order time
    return w.body();
}

}  // namespace quorvane::tws
