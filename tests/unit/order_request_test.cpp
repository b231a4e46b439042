// The typed order request: its one reading of free texts, the wire texts each
// adapter sends, and what a placed order comes back as.
#include <tuple>

#include <gtest/gtest.h>

#include "dxtrade/order_payload.h"
#include "quorvane/order_request.h"

namespace quorvane {
namespace {

// Fixes symbol, quantity and both prices, so a test names only the texts it is about. The limit
// price is 150 and the stop price 149; being different, they would show a swap.
Result<OrderRequest> parse(const std::string& side, const std::string& type, const std::string& tif = "DAY",
                           std::optional<std::string> effect = std::nullopt,
                           std::optional<std::string> instrument = std::nullopt) {
    return parse_order_request("AAPL", side, 10, type, 150.0, 149.0, tif, effect, instrument);
}

TEST(OrderRequestParse, ReadsEveryFieldOnce) {
    // The side is accepted in lower case, unlike the order type, and the leading plus sign of the
    // instrument id is read as part of the number 7.
    auto r = parse("sell", "STOP_LIMIT", "GTC", "CLOSING", "+7");
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, (OrderRequest{"AAPL", OrderSide::Sell, 10, OrderType::StopLimit, 150.0, 149.0, TimeInForce::Gtc,
                                PositionEffect::Closing, 7}));
    // Time in force in any case; one it does not know is refused, never sent as a day order.
    EXPECT_EQ(parse("BUY", "MARKET", "day")->time_in_force, TimeInForce::Day);
    EXPECT_EQ(parse("BUY", "MARKET", "gtc")->time_in_force, TimeInForce::Gtc);
    EXPECT_EQ(parse("BUY", "MARKET", "IOC")->time_in_force, TimeInForce::Ioc);
    // The message repeats the refused text as given, so for the empty text it ends right after the
    // colon and blank.
    for (const char* tif : {"FOK", "", "GTD"}) {
        const auto refused = parse("BUY", "MARKET", tif);
        ASSERT_FALSE(refused) << tif;
        EXPECT_EQ(refused.error().message(), std::string("Unsupported time in force: ") + tif);
        EXPECT_EQ(refused.error().cause(), Error::Cause::Invalid);
    }
    // An instrument id that is not a number to its end is left out without refusing the order;
    // "7a" does not become 7.
    EXPECT_EQ(parse("BUY", "MARKET", "DAY", std::nullopt, "7a")->instrument_id, std::nullopt);
    EXPECT_EQ(parse("BUY", "MARKET")->position_effect, std::nullopt);
}

TEST(OrderStatusText, OneReadingAndOneFinalRule) {
    // Case does not matter, and several texts share one status: "COMPLETED" and "Filled" both read
    // as Filled. An unknown or empty text becomes Other, which is not final, so an order is never
    // taken as finished on a text the code does not know.
    const std::tuple<const char*, OrderStatus, bool> cases[] = {
        {"PENDING", OrderStatus::Pending, false},          {"working", OrderStatus::Working, false},
        {"PARTIALLY_FILLED", OrderStatus::PartiallyFilled, false}, {"COMPLETED", OrderStatus::Filled, true},
        {"Filled", OrderStatus::Filled, true},             {"CANCELED", OrderStatus::Cancelled, true},
        {"CANCELLED", OrderStatus::Cancelled, true},       {"REJECTED", OrderStatus::Rejected, true},
        {"EXPIRED", OrderStatus::Expired, true},           {"PENDING_CANCEL", OrderStatus::Other, false},
        {"", OrderStatus::Other, false},
    };
    for (const auto& [text, status, final] : cases) {
        EXPECT_EQ(order_status(text), status) << text;
        EXPECT_EQ(is_final(order_status(text)), final) << text;
    }
}

TEST(OrderRequestParse, RefusalsComeFirstWithOneMessageEach) {
    struct Case {
        const char* side;
        const char* type;
        std::optional<std::string> effect;
        const char* message;
    };
    // In the first case the type is bad as well, which shows which check wins. The others show
    // that texts are not trimmed ("BUY " is refused) and that type and position effect must be in
    // upper case.
    const Case cases[] = {
        {"HOLD", "STOP", std::nullopt, "Invalid order side \"HOLD\": expected BUY or SELL"},  // side checked first
        {"", "MARKET", std::nullopt, "Invalid order side \"\": expected BUY or SELL"},
        {"BUY ", "MARKET", std::nullopt, "Invalid order side \"BUY \": expected BUY or SELL"},
        {"BUY", "STOP", std::nullopt, "Unsupported order type: STOP"},
        {"BUY", "limit", std::nullopt, "Unsupported order type: limit"},
        {"BUY", "MARKET", "closing", "Unsupported position effect: closing"},
    };
    for (const auto& c : cases) {
        auto r = parse(c.side, c.type, "DAY", c.effect);
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error(), Error::config(c.message));
        EXPECT_EQ(r.error().cause(), Error::Cause::Invalid);
    }
}

TEST(OrderRequestWire, DxtradeTextsAndTheAck) {
    // A stop order without a limit price, with a negative instrument id to show that the sign
    // survives.
    OrderRequest r{"MSFT", OrderSide::Buy, 5, OrderType::StopMarket, std::nullopt, 300.5, TimeInForce::Ioc,
                   PositionEffect::Opening, -12};
    const auto wire = dxtrade::wire_texts(r);
    EXPECT_EQ(wire.side, "BUY");
    EXPECT_EQ(wire.order_type, "STOP_MARKET");
    EXPECT_EQ(wire.time_in_force, "IOC");
    EXPECT_EQ(wire.position_effect, "OPENING");
    EXPECT_EQ(wire.instrument_id, "-12");
    // Compared as one text, so key order counts too: keys are sorted by name at both levels. The
    // missing limit price leaves no key behind, the id text "-12" goes out as a bare number, and
    // the quantity of 5 stands at the top while the leg keeps a ratio of 1.
    EXPECT_EQ(dxtrade::order_payload(wire, wire.side, "A1", std::nullopt, "id"),
              R"({"accountId":"A1","legs":[{"instrumentId":-12,"positionEffect":"OPENING","ratioQuantity":1,)"
              R"("symbol":"MSFT"}],"orderSide":"BUY","orderType":"STOP_MARKET","quantity":5,"requestId":"id",)"
              R"("stopPrice":300.5,"timeInForce":"IOC"})");
    // A request without a position effect must stay without one on the wire and not gain a
    // default.
    EXPECT_EQ(dxtrade::wire_texts(OrderRequest{}).position_effect, std::nullopt);

    // An ack holds either the broker's reply body, handed back unchanged, or an order id, which is
    // put into a sentence.
    EXPECT_EQ((OrderAck{OrderAck::ReplyBody{R"({"orderId": 5001})"}}).confirmation(), R"({"orderId": 5001})");
    EXPECT_EQ((OrderAck{OrderAck::OrderId{101}}).confirmation(), "Order 101 submitted");
}

}  // namespace
}  // namespace quorvane
