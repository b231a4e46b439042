/*
 * Tests that an AppState, and the events and values of broker calls, survive the codec and that
 * malformed input is refused with the path of the bad field. full_state builds the sample;
 * round_trip sends a state through JSON text and back, and expect_carried_equal compares the parts
 * that travel. The tests of refusals start from a good encoding, change one place in it and check
 * the exact message. Their pointers address elements of full_state by index and key, so the sample
 * and the table of malformed cases have to change together.
 */
#include "quorvane/state_codec.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace quorvane {
namespace {

// As a double, kI64Max would round up to 9223372036854775808, one past the range, so an integer
// that takes a detour through floating point cannot come back equal.
constexpr auto kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr auto kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr auto kInf = std::numeric_limits<double>::infinity();

// Every carried field set, most to values that differ from their defaults
// (text in Latin-1 among them, which a JSON string cannot hold);
// the second order, position and locate hold present-but-empty values (empty
// legs, a Json null, an empty text, no quote) that must not come back absent.
AppState full_state() {
    // Order matters in these lists: MalformedInputNamesTheFirstBadField reaches into them with
    // pointers such as /orders/0/legs/1/price, and the round-trip test reads positions[1].
    AppState s;
    // The doubles are ones that a careless text form alters: 0.1 + 0.2 is 0.30000000000000004 and
    // needs 17 significant digits, and infinities have no JSON number. NaN is left to
    // DoublesKeepTheirExactBits, because it is unequal even to itself and would break the
    // comparison of whole metrics.
    s.metrics = AccountMetrics{
        .available_funds = 1000.25, .open_pl = -12.5, .equity = 0.1 + 0.2, .initial_margin = 1e-300,
        .maintenance_margin = 3, .net_liquidation = 1e300, .cash_without_loan = kInf,
        .stock_buying_power = -kInf, .settled_funds = 0, .day_closed_pl = -0.0, .day_net_pl = 7.75,
        .day_open_pl = 123456789.123456789};
    s.accounts = {
        Account{.id = "A1", .account_code = "AC1", .cash_type = "MARGIN",
                .trade_asset_types = std::vector<std::string>{"STK", "OPT"}, .currency = "USD", .paper = false},
        Account{.id = "B2", .account_code = "BC2", .cash_type = "CASH",
                .trade_asset_types = std::vector<std::string>{}, .currency = "EUR", .paper = true},
    };
    // A copy of the account whose trade_asset_types is present but empty, so the current account
    // tests that distinction too. The malformed case that writes 7 to index 0 of that list extends
    // it to [7].
    s.current_account = s.accounts[1];
    // take_profit and stop_loss hold free-form Json, here an object, an array of mixed types, a
    // null and an empty object. Fields not set on p2 are there to come back absent, which the
    // round-trip test checks on its quantity.
    s.positions = {
        Position{.uid = "p1", .account_id = "B2",
                 .position_key = PositionKey{.instrument_id = "265598", .position_code = "pc1"},
                 .quantity = -100, .cost = 1.5, .cost_basis = 2.5, .open_cost = 3.5, .margin_rate = 0.25,
                 .time = kI64Min, .modified_time = 1700000000123, .user_login = "trader",
                 .take_profit = Json{{"price", 190.5}, {"orderId", 42}}, .stop_loss = Json::array({1, "x"}),
                 .symbol = "AAPL"},
        Position{.uid = "p2", .take_profit = Json(nullptr), .stop_loss = Json::object()},
    };
    // Zero, false and empty text are given as real values here, as in last_fill_time, final_status
    // and the second order's account; a reader that took them for unset would fail the comparison.
    s.orders = {
        Order{.account = "B2", .order_id = "101", .order_code = "oc", .version = 3, .client_order_id = "c-1",
              .action_code = "NEW", .leg_count = 2, .order_type = "STOP_LIMIT", .instrument = "AAPL",
              .status = "WORKING", .final_status = false, .side = "BUY", .tif = "DAY",
              .legs = std::vector<OrderLeg>{
                  OrderLeg{.instrument = "AAPL", .position_effect = "OPEN", .price = 190.1, .leg_ratio = 1,
                           .quantity = 10, .filled_quantity = 4, .remaining_quantity = 6, .average_price = 190.05},
                  OrderLeg{.instrument = "MSFT", .position_effect = "CLOSE", .price = 410, .leg_ratio = 2,
                           .quantity = 20, .filled_quantity = 0, .remaining_quantity = 20, .average_price = -1},
              },
              .issue_time = "2024-01-02T03:04:05Z", .transaction_time = "2024-01-02T03:04:06Z",
              .order_chain_id = "chain-9", .quantity = 10, .limit_price = 190.12, .average_price = 190.05,
              .filled_quantity = 4, .remaining_quantity = 6, .reject_reason = "none", .time_in_force = "GTC",
              .instruments = Json::array({Json{{"symbol", "AAPL"}, {"conid", 265598}, {"ratio", -1.5},
                                               {"tags", Json::array({true, nullptr})}}}),
              .created_time = kI64Max, .modified_time = kI64Min, .last_fill_time = 0, .stop_price = 189.99},
        Order{.account = "", .order_id = "102", .legs = std::vector<OrderLeg>{}, .instruments = Json(nullptr)},
    };
    // The \xe9 and \xff bytes are not valid UTF-8, and dump() throws on such strings by default,
    // so the codec has to write them in another form. The precisions sit on both ends of the int32
    // range, and additional_fields has an empty key, which must survive like any other.
    s.instruments = {
        Instrument{.id = "265598", .symbol = "GLE", .description = "Soci\xe9t\xe9 G\xe9n\xe9rale",
                   .instrument_type = "STOCK", .subtype = "COMMON", .currency = "USD", .currency_precision = 2,
                   .precision = std::numeric_limits<std::int32_t>::min(), .pips_size = 0.01,
                   .quantity_increment = 1, .quantity_precision = std::numeric_limits<std::int32_t>::max(),
                   .price_increment = 0.0001, .lot_size = 100, .multiplier = 1, .open = true,
                   .trading_hours = "09:30-16:00",
                   .additional_fields = std::map<std::string, std::string>{{"EASY_TO_BORROW", "true"}, {"", "\xff"}}},
    };
    // Has to differ from the "Disconnected" of a default AppState, or a lost field would go
    // unnoticed.
    s.connection_status = "Connected";
    s.short_locate_destinations = {"LOC1", "LOC2"};
    s.short_locates = {
        ShortLocateRequest{.id = "L1", .symbol = "GME", .requested_quantity = kI64Max, .destination = "LOC1",
                           .status = ShortLocateStatus::Quoted,
                           .quote = ShortLocateQuote{.available_quantity = 500, .rate_per_share = 0.015,
                                                     .total_cost = 7.5, .expires_at = "2024-01-02T16:00:00Z"},
                           .created_at = "2024-01-02T15:00:00Z"},
        ShortLocateRequest{.id = "L2", .symbol = "AMC", .requested_quantity = 5, .destination = "LOC2",
                           .status = ShortLocateStatus::Declined, .created_at = "t"},
    };
    // The second key differs from its quote's symbol, so a reader that rebuilt the map's keys from
    // the symbols would fail here.
    s.quotes = {
        {"AAPL", PriceQuote{.symbol = "AAPL", .bid = 190.1, .ask = 190.2, .last = 190.15, .timestamp = kI64Max,
                            .volume = 123456789, .prev_close = 188.5}},
        {"key differs", PriceQuote{.symbol = "MSFT", .bid = 410}},
    };
    // Not carried: these must come back empty.
    s.metrics_cache = {{"A1", AccountMetrics{.equity = 5}}};
    s.default_routes = {{"B2", {{"STOCK", "SMART"}}}};
    s.user_settings = {{"k", "v"}};
    s.pending_positions = {{"A1", {Position{.uid = "x"}}}};
    s.pending_orders = {{"A1", {Order{.order_id = "x"}}}};
    return s;
}

// Through the text form, as it crosses the socket.
AppState round_trip(const AppState& s) {
    // Going through dump() matters: the JSON library writes infinities and NaN as null, a loss
    // that shows only in the text and not in a Json value handed over in memory.
    auto back = state_from_json(Json::parse(state_to_json(s).dump()));
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a result that holds a value.
    EXPECT_TRUE(back.has_value()) << back.error().message();
    // A failed expectation does not end the test; the caller then goes on with a default state.
    return back.value_or(AppState{});
}

// A part added to the codec needs a line here and a non-default value in full_state, or its loss
// goes unseen.
void expect_carried_equal(const AppState& back, const AppState& s) {
    EXPECT_EQ(back.metrics, s.metrics);
    EXPECT_EQ(back.accounts, s.accounts);
    EXPECT_EQ(back.current_account, s.current_account);
    EXPECT_EQ(back.positions, s.positions);
    EXPECT_EQ(back.orders, s.orders);
    EXPECT_EQ(back.instruments, s.instruments);
    EXPECT_EQ(back.connection_status, s.connection_status);
    EXPECT_EQ(back.short_locate_destinations, s.short_locate_destinations);
    EXPECT_EQ(back.short_locates, s.short_locates);
    EXPECT_EQ(back.quotes, s.quotes);
}

TEST(StateCodec, FullStateRoundTripsExactlyAndLeavesTheRestBehind) {
    const AppState s = full_state();
    const AppState back = round_trip(s);
    expect_carried_equal(back, s);
    // -0.0 == 0.0, so the sign is checked apart.
    EXPECT_TRUE(std::signbit(*back.metrics->day_closed_pl));
    // Optional Json holding null stays present; an absent one stays absent.
    ASSERT_TRUE(back.positions[1].take_profit.has_value());
    EXPECT_TRUE(back.positions[1].take_profit->is_null());
    EXPECT_FALSE(back.positions[1].quantity.has_value());

    // All five were filled in s, so finding them empty shows that the codec leaves them out, not
    // that there was nothing to carry.
    EXPECT_TRUE(back.metrics_cache.empty());
    EXPECT_TRUE(back.default_routes.empty());
    EXPECT_TRUE(back.user_settings.empty());
    EXPECT_TRUE(back.pending_positions.empty());
    EXPECT_TRUE(back.pending_orders.empty());
}

// Covers absent metrics, an absent current account and empty lists, which must not turn into
// present values on the way.
TEST(StateCodec, EmptyStateRoundTrips) {
    const AppState s;
    const AppState back = round_trip(s);
    expect_carried_equal(back, s);
    EXPECT_EQ(back.connection_status, "Disconnected");
}

TEST(StateCodec, DoublesKeepTheirExactBits) {
    // Includes the smallest denormal, both finite extremes and the two zeros' odd one out, -0.0.
    // The literal 9007199254740993.0 is 2^53 + 1, which no double holds, so the value tested is
    // already 9007199254740992.
    const double values[] = {0.1 + 0.2,
                             1e-300,
                             std::numeric_limits<double>::denorm_min(),
                             std::numeric_limits<double>::max(),
                             std::numeric_limits<double>::lowest(),
                             -0.0,
                             1.0 / 3.0,
                             9007199254740993.0,
                             kInf,
                             -kInf,
                             std::numeric_limits<double>::quiet_NaN()};
    for (const double v : values) {
        AppState s;
        s.metrics = AccountMetrics{.equity = v};
        const AppState back = round_trip(s);
        // A value written as a bare null would come back as an absent optional, so presence is
        // required before the bits are read.
        ASSERT_TRUE(back.metrics && back.metrics->equity) << v;
        const double got = *back.metrics->equity;
        // NaN is checked only for being NaN, its payload bits are not part of the promise. Other
        // values are compared as bits, since == would accept 0.0 for -0.0.
        if (std::isnan(v)) EXPECT_TRUE(std::isnan(got));
        else EXPECT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(v)) << v;
    }
}

TEST(StateCodec, EveryLocateStatusTravelsByItsName) {
    // The list is written by hand: a new ShortLocateStatus has to be added here to be tested.
    for (const auto status : {ShortLocateStatus::Pending, ShortLocateStatus::Quoted, ShortLocateStatus::Accepted,
                              ShortLocateStatus::Declined, ShortLocateStatus::Expired, ShortLocateStatus::Failed}) {
        AppState s;
        s.short_locates = {ShortLocateRequest{.id = "L", .status = status}};
        const Json json = state_to_json(s);
        // Pins the text that is sent. A status written as a number could pass the round trip below
        // and still fail here.
        EXPECT_EQ(json["short_locates"][0]["status"], debug_text(status));
        EXPECT_EQ(round_trip(s).short_locates, s.short_locates) << debug_text(status);
    }
}

TEST(StateCodec, UnknownKeysAreIgnoredAndNullOptionalsAreAbsent) {
    const AppState s = full_state();
    Json json = state_to_json(s);
    // Unknown keys are planted both at the top level and inside an order, as each object is read
    // on its own.
    json["future_part"] = {1, 2};
    json["orders"][0]["future_field"] = "x";
    json["orders"][0]["quantity"] = nullptr;
    json["metrics"] = nullptr;
    auto back = state_from_json(json);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_FALSE(back->metrics.has_value());
    EXPECT_FALSE(back->orders[0].quantity.has_value());
    // Puts back the one value that was nulled, so a single comparison shows that the unknown key
    // and the null disturbed nothing else in either order.
    back->orders[0].quantity = s.orders[0].quantity;
    EXPECT_EQ(back->orders, s.orders);
}

TEST(StateCodec, MalformedInputNamesTheFirstBadField) {
    struct Case {
        const char* pointer;  // where to change the encoded full state
        Json value;           // discarded: remove the key
        const char* error;
    };
    // Null cannot mark a removal, because null is itself one of the values tested, in expires_at.
    const Json remove = Json::value_t::discarded;
    // Limits are tested one step outside: 1 << 63 is one more than the int64 maximum and
    // 2147483648 one more than the int32 maximum. The object form of a text must have "bytes" as
    // its only key, with an even count of hex digits: an extra key gives "expected a string",
    // while "4" and "4G" give "bad hex".
    const Case cases[] = {
        {"", Json::array(), "state: expected an object"},
        {"/orders", Json::object(), "orders: expected an array"},
        {"/orders/1/quantity", "abc", "orders[1].quantity: expected a number"},
        {"/orders/0/legs/1/price", true, "orders[0].legs[1].price: expected a number"},
        {"/orders/0/created_time", 1.5, "orders[0].created_time: expected an integer"},
        {"/orders/0/created_time", std::uint64_t{1} << 63, "orders[0].created_time: integer out of range"},
        {"/metrics/equity", "infinity", "metrics.equity: expected a number"},
        {"/accounts/0/id", remove, "accounts[0].id: missing"},
        {"/accounts/1/paper", "true", "accounts[1].paper: expected a boolean"},
        {"/current_account/trade_asset_types/0", 7, "current_account.trade_asset_types[0]: expected a string"},
        {"/positions/0/position_key", Json::array(), "positions[0].position_key: expected an object"},
        {"/instruments/0/precision", 2147483648LL, "instruments[0].precision: integer out of range"},
        {"/instruments/0/additional_fields/EASY_TO_BORROW", 1,
         "instruments[0].additional_fields[\"EASY_TO_BORROW\"]: expected a string"},
        {"/connection_status", Json{{"bytes", "4a"}, {"x", 1}}, "connection_status: expected a string"},
        {"/connection_status", Json{{"bytes", "4"}}, "connection_status: bad hex in bytes"},
        {"/connection_status", Json{{"bytes", "4G"}}, "connection_status: bad hex in bytes"},
        {"/connection_status", remove, "connection_status: missing"},
        {"/short_locates/1/id", remove, "short_locates[1].id: missing"},
        {"/short_locates/0/status", "Lost", "short_locates[0].status: unknown locate status \"Lost\""},
        {"/short_locates/0/quote/expires_at", nullptr, "short_locates[0].quote.expires_at: expected a string"},
        {"/quotes/AAPL/volume", -0.5, "quotes[\"AAPL\"].volume: expected an integer"},
    };
    const Json good = state_to_json(full_state());
    for (const auto& c : cases) {
        // Each case changes a fresh copy, so exactly one place is wrong and the message can only
        // refer to that.
        Json json = good;
        // An empty pointer means the root, so the first case replaces the whole document with an
        // array.
        const Json::json_pointer at(c.pointer);
        if (c.value.is_discarded()) json.at(at.parent_pointer()).erase(at.back());
        else json[at] = c.value;
        const auto back = state_from_json(json);
        ASSERT_FALSE(back.has_value()) << c.pointer;
        EXPECT_EQ(back.error().kind(), Error::Kind::Json);
        EXPECT_EQ(back.error().message(), c.error);
    }
}

// Every kind of event, and the values broker calls take and give, come back
// equal (compared through their JSON form, which is exact); a kind or an
// enumeration text the reader does not know is refused, never guessed.
TEST(StateCodec, EventsAndCallValuesRoundTrip) {
    const AppState full = full_state();
    Instrument instrument;
    instrument.symbol = "AAPL";
    instrument.price_increment = 0.01;
    const std::vector<BrokerEvent> events{
        ev::Accounts{full.accounts, full.current_account},
        ev::AccountSwitched{"B2"},
        ev::AccountMetrics{*full.metrics, "B2"},
        ev::Orders{"B2", full.orders},
        ev::Positions{"B2", full.positions},
        ev::Instruments{{instrument}},
        ev::PriceUpdate{PriceQuote{.symbol = "AAPL", .bid = 1.5, .ask = std::nullopt, .last = kInf}},
        ev::ShortLocateDestinations{{"LOC1", "LOC2"}},
        ev::ShortLocateUpdate{full.short_locates.at(0)},
        ev::OrderRejection{"c1", "GME", "no shares"},
        ev::MarketDepth{"AAPL", {{100.0, 5, {{"NSDQ", 3}, {"ARCA", 2}}}}, {}},
        ev::TimeAndSale{"AAPL", "Q", 1700000000123, 100.01, 50},
        ev::DefaultRoutes{{{"STK", {{"default", "DEMO_ROUTE"}}}}},
        ev::UserSettings{{{"theme", "dark"}}},
        ev::Idle{},
        ev::Disconnected{"server_close_frame"},
        ev::Fills{"B2", {Fill{.id = "0001.01", .account = "B2", .symbol = "AAPL", .side = OrderSide::Sell,
                              .quantity = 60, .price = 190.01, .time_ms = 1700000000123, .order_id = "5003",
                              .commission = 1.0, .broker_realized_pl = 600.6, .whole_order = false},
                         Fill{.id = "order:7", .symbol = "NVDA", .quantity = 5, .price = 0.5, .whole_order = true}}},
        ev::Notice{"held bracket B1 (GME) stopped: the cancel was refused"},
    };
    // Fails when BrokerEvent gains a kind without a sample above. It compares counts only, so each
    // entry has to be of a different kind.
    ASSERT_EQ(events.size(), std::variant_size_v<BrokerEvent>);
    for (const auto& event : events) {
        const Json json = codec::to_json(event);
        const auto back = codec::from_json<BrokerEvent>(json);
        ASSERT_TRUE(back) << json.dump() << ": " << back.error().message();
        EXPECT_EQ(back->index(), event.index()) << json.dump();
        EXPECT_EQ(codec::to_json(*back), json);
    }
    for (const auto type : {OrderType::Market, OrderType::Limit, OrderType::StopMarket, OrderType::StopLimit}) {
        // Both prices are set whatever the type: a Market request must come back with its 99.5 and
        // 98.25, as the codec carries fields without judging whether they suit the order.
        const OrderRequest request{.symbol = "AAPL", .side = OrderSide::Sell, .quantity = 7, .type = type,
                                   .limit_price = 99.5, .stop_price = 98.25, .time_in_force = TimeInForce::Ioc,
                                   .position_effect = PositionEffect::Closing, .instrument_id = 265598};
        EXPECT_EQ(codec::from_json<OrderRequest>(codec::to_json(request)), request);
    }
    // The reply body is itself JSON text and has to return as the same string, quotes included,
    // not as a parsed object.
    for (const OrderAck& ack : {OrderAck{OrderAck::ReplyBody{"{\"orderId\":1}"}}, OrderAck{OrderAck::OrderId{42}}})
        EXPECT_EQ(codec::from_json<OrderAck>(codec::to_json(ack)), ack);
    EXPECT_EQ(codec::from_json<std::vector<Order>>(codec::to_json(full.orders)), full.orders);

    // Even idle, which has no fields, needs its "value" key. Errors inside an event carry the path
    // from the envelope down, as in value.account_id.
    const std::pair<Json, std::string> refused[] = {
        {Json{{"type", "margin_call"}, {"value", Json::object()}}, "type: unknown type \"margin_call\""},
        {Json{{"type", "idle"}}, "value: missing"},
        {Json{{"type", "accountSwitched"}, {"value", {{"account_id", 5}}}}, "value.account_id: expected a string"},
    };
    for (const auto& [json, error] : refused) {
        const auto back = codec::from_json<BrokerEvent>(json);
        ASSERT_FALSE(back) << json.dump();
        EXPECT_EQ(back.error().message(), error);
    }
    Json sideways = codec::to_json(OrderRequest{.symbol = "AAPL"});
    sideways["side"] = "SIDEWAYS";
    EXPECT_EQ(codec::from_json<OrderRequest>(sideways).error().message(), "side: unknown order side \"SIDEWAYS\"");
}

// How the state takes an order list travels with it: a front end attached
// to the agent must merge TWS's one-order updates as the agent does, never
// take one for the whole list.
TEST(StateCodec, OrdersKeepTheirScope) {
    // A wrong scope would change the orders shown: AppState replaces its list on Complete, merges
    // by order on Changed and leaves the list alone on History.
    for (const auto scope : {ev::Orders::Scope::Complete, ev::Orders::Scope::Changed, ev::Orders::Scope::History}) {
        const BrokerEvent event = ev::Orders{"A", {Order{.order_id = "1"}}, scope};
        const auto back = codec::from_json<BrokerEvent>(codec::to_json(event));
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(std::get<ev::Orders>(*back).scope, scope);
    }
    Json odd = codec::to_json(BrokerEvent{ev::Orders{"A", {}}});
    // Only the scope text is altered in an otherwise good event, so the refusal can have no other
    // cause.
    odd["value"]["scope"] = "partial";
    const auto refused = codec::from_json<BrokerEvent>(odd);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "value.scope: unknown orders scope \"partial\"");
}

}  // namespace
}  // namespace quorvane
