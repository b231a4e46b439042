/*
 * Checks the conversions from TWS texts and rows into the broker-neutral records, with inputs
 * built by hand, so no connection or fake server takes part. The text tables come first, and the
 * later order and instrument tests meet the same mappings again inside whole records. The order
 * tests start from open_order() and change only the fields they are about. Much of what is pinned
 * is the difference between a missing value and a zero or empty one. The tests share no state and
 * can run in any order.
 */
#include "ibkr/convert.h"

#include <gtest/gtest.h>

#include <cmath>

namespace quorvane::ibkr {
namespace {

TEST(IbkrConvert, TextTables) {
    struct Pair { const char* in; const char* out; };
    // Matching is case-sensitive, and a status without a mapping is passed on in upper case:
    // "submitted" becomes "SUBMITTED", not "WORKING".
    for (auto [in, out] : {Pair{"ApiPending", "PENDING"}, Pair{"PendingSubmit", "PENDING"}, Pair{"PreSubmitted", "PENDING"},
                           Pair{"Submitted", "WORKING"}, Pair{"Filled", "FILLED"}, Pair{"Cancelled", "CANCELLED"},
                           Pair{"ApiCancelled", "CANCELLED"}, Pair{"Inactive", "REJECTED"},
                           Pair{"PendingCancel", "PENDINGCANCEL"}, Pair{"submitted", "SUBMITTED"}, Pair{"", ""}})
        EXPECT_EQ(normalize_order_status(in), out) << in;
    // Unlike a status, an unmatched order type keeps its exact text, so "lmt" stays in lower case.
    for (auto [in, out] : {Pair{"MKT", "MARKET"}, Pair{"LMT", "LIMIT"}, Pair{"STP", "STOP"}, Pair{"STP LMT", "STOP_LIMIT"},
                           Pair{"TRAIL", "TRAIL"}, Pair{"lmt", "lmt"}})
        EXPECT_EQ(order_type_from_ibkr(in), out) << in;
    // This mapping loses information: OPG, FOK, DTC and AUC all read as DAY, so the original value
    // cannot be recovered from the result.
    for (auto [in, out] : {Pair{"GTC", "GTC"}, Pair{"IOC", "IOC"}, Pair{"GTD", "GTD"}, Pair{"DAY", "DAY"}, Pair{"OPG", "DAY"},
                           Pair{"FOK", "DAY"}, Pair{"DTC", "DAY"}, Pair{"AUC", "DAY"}})
        EXPECT_EQ(tif_from_ibkr(in), out) << in;
    // An unmatched type keeps its text inside Other("..."), quotes included, so it can still be
    // told apart; lower-case "stk" is unmatched too.
    for (auto [in, out] : {Pair{"STK", "Stock"}, Pair{"OPT", "Option"}, Pair{"FUT", "Future"}, Pair{"IND", "Index"},
                           Pair{"FOP", "FuturesOption"}, Pair{"CASH", "ForexPair"}, Pair{"BAG", "Spread"},
                           Pair{"WAR", "Warrant"}, Pair{"BOND", "Bond"}, Pair{"CMDTY", "Commodity"}, Pair{"NEWS", "News"},
                           Pair{"FUND", "MutualFund"}, Pair{"CRYPTO", "Crypto"}, Pair{"CFD", "CFD"},
                           Pair{"IOPT", "Other(\"IOPT\")"}, Pair{"stk", "Other(\"stk\")"}})
        EXPECT_EQ(security_type_name(in), out) << in;
}

TEST(IbkrConvert, AccountsAndOrderIds) {
    // Leading, trailing and doubled commas leave no empty accounts: this text splits into five
    // pieces, three of them empty and dropped.
    EXPECT_EQ(split_accounts(",DU1,,DU2,"), (std::vector<std::string>{"DU1", "DU2"}));
    EXPECT_EQ(split_accounts(""), std::vector<std::string>{});
    EXPECT_EQ(split_accounts("U9"), std::vector<std::string>{"U9"});
    const auto paper = account_from_ibkr("DU123");
    EXPECT_EQ(paper.id, "DU123");
    EXPECT_EQ(paper.account_code, "DU123");
    // The id carries no currency, so USD is a fixed value here.
    EXPECT_EQ(paper.currency, "USD");
    EXPECT_EQ(paper.paper, true);
    EXPECT_EQ(paper.cash_type, std::nullopt);
    EXPECT_EQ(account_from_ibkr("U123").paper, false);
    // The paper flag comes from the id alone and is case-sensitive: "DU123" is paper, "du1" is
    // not.
    EXPECT_EQ(account_from_ibkr("du1").paper, false);

    struct Case { const char* text; std::optional<std::int32_t> id; };
    // The whole text must be one 32-bit integer with at most one sign; spaces, decimals and
    // trailing characters give nullopt. One past the maximum is refused rather than wrapped. The
    // minimum is written as -2147483647 - 1 because the literal 2147483648 does not fit a 32-bit
    // int.
    for (auto [text, id] : {Case{"7", 7}, Case{"+7", 7}, Case{"-1", -1}, Case{"2147483647", 2147483647},
                            Case{"-2147483648", -2147483647 - 1}, Case{"2147483648", std::nullopt},
                            Case{"99999999999", std::nullopt}, Case{"abc", std::nullopt}, Case{" 7", std::nullopt},
                            Case{"7 ", std::nullopt}, Case{"", std::nullopt}, Case{"+-1", std::nullopt},
                            Case{"1.0", std::nullopt}})
        EXPECT_EQ(parse_order_id(text), id) << text;
}

TEST(IbkrConvert, ConnectHints) {
    const std::string dup = " — TWS/Gateway may have rejected the connection (duplicate client_id, or handshake failed). "
                            "Check that TWS is running and API connections are enabled.";
    const std::string down = " — is TWS/Gateway running and accepting API connections?";
    struct Case { const char* error; std::string hint; };
    // The fifth case matches both hints and expects the duplicate-client one, so the reset check
    // must come before the refused check. An error matching neither gets an empty hint.
    for (const auto& c : {Case{"failed to fill whole buffer", dup}, Case{"connection reset: x (error 326)", dup},
                          Case{"Connection refused (os error 111)", down}, Case{"No connection could be made", down},
                          Case{"connection reset; Connection refused", dup}, Case{"timed out", ""}})
        EXPECT_EQ(connect_hint(c.error), c.hint) << c.error;
}

// Builds an order with fixed values the tests compare against. The limit price is set whatever the
// type, and the client id, permanent id and aux price keep their defaults for a test to fill in.
tws::OpenOrder open_order(std::int64_t id, const char* action, const char* type, const char* tif) {
    tws::OpenOrder o;
    o.order_id = id;
    o.contract.symbol = "TSLA";
    o.order.action = action;
    o.order.order_type = type;
    o.order.tif = tif;
    o.order.total_quantity = 5;
    o.order.lmt_price = 199.0;
    o.order.account = "DU1";
    o.state_status = "PreSubmitted";
    return o;
}

TEST(IbkrConvert, OrderFromOpenOrderAndStatus) {
    const auto open = open_order(8, "SSHORT", "STP LMT", "FOK");
    const auto bare = order_from_ibkr(open, nullptr);
    EXPECT_EQ(bare.order_id, "8");
    EXPECT_EQ(bare.order_chain_id, "8");
    EXPECT_EQ(bare.account, "DU1");
    EXPECT_EQ(bare.instrument, "TSLA");
    EXPECT_EQ(bare.order_type, "STOP_LIMIT");
    EXPECT_EQ(bare.side, "SELL");
    // Both fields carry the converted value, so FOK shows as DAY in each.
    EXPECT_EQ(bare.tif, "DAY");
    EXPECT_EQ(bare.time_in_force, "DAY");
    EXPECT_EQ(bare.status, "PENDING");  // from the order's own state
    EXPECT_EQ(bare.quantity, 5.0);
    EXPECT_EQ(bare.limit_price, 199.0);
    // With no status message the fill is unknown, which must stay distinct from zero filled.
    EXPECT_EQ(bare.filled_quantity, std::nullopt);
    EXPECT_EQ(bare.average_price, std::nullopt);
    EXPECT_EQ(bare.legs, std::nullopt);

    tws::OrderStatus st;
    st.order_id = 8;
    st.status = "PendingCancel";
    st.filled = 2;
    st.remaining = 3;
    st.avg_fill_price = 201.5;
    const auto with = order_from_ibkr(open, &st);
    // A status message overrides the order's own PreSubmitted, which alone would give PENDING.
    EXPECT_EQ(with.status, "PENDINGCANCEL");
    EXPECT_EQ(with.filled_quantity, 2.0);
    EXPECT_EQ(with.remaining_quantity, 3.0);
    EXPECT_EQ(with.average_price, 201.5);
    st.avg_fill_price = 0;
    // An average of 0 means no price, even though filled is still 2 here.
    EXPECT_EQ(order_from_ibkr(open, &st).average_price, std::nullopt);
    EXPECT_EQ(order_from_ibkr(open_order(1, "BUY", "MKT", "GTC"), nullptr).side, "BUY");
    // Only the exact text BUY is matched; "buy" here and SSHORT above both read as SELL.
    EXPECT_EQ(order_from_ibkr(open_order(1, "buy", "MKT", "GTC"), nullptr).side, "SELL");
}

// What tells two clients' orders of one id apart travels with the order.
TEST(IbkrConvert, AnOrderCarriesItsClientAndPermanentId) {
    auto open = open_order(8, "BUY", "LMT", "DAY");
    open.order.client_id = 7;
    const auto unassigned = order_from_ibkr(open, nullptr);
    EXPECT_EQ(unassigned.api_client_id, 7);
    EXPECT_EQ(unassigned.perm_id, std::nullopt);  // TWS's 0: none yet
    tws::OrderStatus st;
    st.order_id = 8;
    st.perm_id = 4411;
    // The permanent id can come from either message: here only the status has it, below only the
    // order does.
    EXPECT_EQ(order_from_ibkr(open, &st).perm_id, 4411);
    open.order.perm_id = 4411;
    EXPECT_EQ(order_from_ibkr(open, nullptr).perm_id, 4411);
    EXPECT_EQ(order_from_ibkr(open, nullptr).order_id, "8");
}

TEST(IbkrConvert, StopPriceIsTheAuxPriceOfStopOrdersOnly) {
    // (order type, auxPrice sent, stop price expected)
    const std::tuple<const char*, std::optional<double>, std::optional<double>> cases[] = {
        {"STP", 95.5, 95.5}, {"STP LMT", 96.0, 96.0}, {"STP", std::nullopt, std::nullopt},
        {"TRAIL", 1.5, std::nullopt},  // a trailing amount, not a price
        {"LMT", 0.0, std::nullopt},
    };
    // The order type decides, not the value, so the 0.0 sent with LMT does not become a stop at
    // zero.
    for (const auto& [type, aux, stop] : cases) {
        auto open = open_order(3, "SELL", type, "DAY");
        open.order.aux_price = aux;
        EXPECT_EQ(order_from_ibkr(open, nullptr).stop_price, stop) << type;
    }
}

TEST(IbkrConvert, PositionsMetricsAndInstruments) {
    tws::PositionRow row;
    row.account = "DU1";
    row.contract.con_id = 76792991;
    row.contract.symbol = "TSLA";
    row.position = -100;
    row.avg_cost = 12.5;
    const auto p = position_from_ibkr(row);
    EXPECT_EQ(p.uid, "DU1-76792991");
    EXPECT_EQ(p.account_id, "DU1");
    EXPECT_EQ(p.position_key, (PositionKey{"76792991", "TSLA"}));
    EXPECT_EQ(p.quantity, -100.0);
    // The cost is unsigned although the position is short: 100 x 12.5 = 1250. The cost basis stays
    // per share.
    EXPECT_EQ(p.cost, 1250.0);
    EXPECT_EQ(p.cost_basis, 12.5);
    EXPECT_EQ(p.symbol, "TSLA");
    EXPECT_EQ(p.open_cost, std::nullopt);
    row.position.reset();
    // A missing position gives a quantity that is present but NaN; NaN never equals itself, hence
    // isnan.
    EXPECT_TRUE(std::isnan(*position_from_ibkr(row).quantity));

    // Each tag has a different value, so a swapped mapping shows up below.
    const auto m = metrics_from_summary({{"AvailableFunds", 1}, {"UnrealizedPnL", 2}, {"EquityWithLoanValue", 3},
                                         {"InitMarginReq", 4}, {"MaintMarginReq", 5}, {"NetLiquidation", 6},
                                         {"TotalCashValue", 7}, {"BuyingPower", 8}, {"RealizedPnL", 9}, {"SMA", 10}});
    // The values follow the field order of AccountMetrics, so reordering its fields breaks this
    // line. SMA's 10 appears nowhere.
    EXPECT_EQ(m, (AccountMetrics{1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, std::nullopt, 9.0, std::nullopt, std::nullopt}));
    EXPECT_EQ(metrics_from_summary({{"NetLiquidation", 6}}).available_funds, std::nullopt);

    tws::ContractDetails d;
    d.contract.con_id = 265598;
    d.contract.symbol = "AAPL";
    d.contract.sec_type = "STK";
    d.contract.currency = "USD";
    d.min_tick = 0.01;
    d.trading_hours = "20261215:0400-20261215:2000;;20261216:CLOSED;";
    auto i = instrument_from_details(d);
    EXPECT_EQ(i.id, "265598");
    EXPECT_EQ(i.description, "");  // present even when empty
    EXPECT_EQ(i.instrument_type, "Stock");
    EXPECT_EQ(i.price_increment, 0.01);
    EXPECT_EQ(i.multiplier, std::nullopt);
    // Empty segments are dropped and the rest joined with "; ".
    EXPECT_EQ(i.trading_hours, "20261215:0400-20261215:2000; 20261216:CLOSED");
    EXPECT_EQ(i.open, std::nullopt);
    // In the second pass a zero tick and empty hours become nullopt, unlike the empty description,
    // and the multiplier text is parsed as a number.
    d.min_tick = 0;
    d.contract.multiplier = "100";
    d.trading_hours = "";
    i = instrument_from_details(d);
    EXPECT_EQ(i.price_increment, std::nullopt);
    EXPECT_EQ(i.multiplier, 100.0);
    EXPECT_EQ(i.trading_hours, std::nullopt);

    tws::ContractDescription desc;
    desc.contract.con_id = 1;
    desc.contract.symbol = "X";
    desc.contract.sec_type = "CFD";
    const auto s = suggest_from_description(desc);
    EXPECT_EQ(s, (SymbolSuggest{std::nullopt, "1", "X", std::nullopt, "CFD", std::nullopt}));
}

}  // namespace
}  // namespace quorvane::ibkr
