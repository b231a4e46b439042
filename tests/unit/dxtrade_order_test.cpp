// Order-entry wire forms and the short-locate error reader.
#include <gtest/gtest.h>

#include <set>

#include "dxtrade/handle.h"
#include "dxtrade/order_payload.h"

namespace quorvane::dxtrade {
namespace {

// Baseline request that the tests alter field by field. Its side stays BUY even where a test
// expects a sell, because order_payload takes the side as a separate argument and writes that one.
OrderRequest order(std::string type, double quantity = 100) {
    OrderRequest r;
    r.symbol = "AAPL";
    r.side = "BUY";
    r.quantity = quantity;
    r.order_type = std::move(type);
    r.time_in_force = "DAY";
    return r;
}

TEST(OrderPayload, FullPayloadWithSortedKeys) {
    OrderRequest r = order("STOP_LIMIT");
    r.limit_price = 150.0;
    r.stop_price = 149.5;
    r.position_effect = "CLOSING";
    r.instrument_id = "+7";
    // The comparison covers the whole string, so key order and number forms count too: the text id
    // "+7" becomes the number 7, 150.0 keeps its decimal, and the sell turns a quantity of 100
    // into -100.
    EXPECT_EQ(order_payload(r, "SELL", "D1001", std::string("SMART"), "gwt-uid-1234-trk"),
              R"({"accountId":"D1001","additionalParameters":{"DXBRO_ROUTING":"SMART"},)"
              R"("legs":[{"instrumentId":7,"positionEffect":"CLOSING","ratioQuantity":1,"symbol":"AAPL"}],)"
              R"("limitPrice":150.0,"orderSide":"SELL","orderType":"STOP_LIMIT","quantity":-100,)"
              R"("requestId":"gwt-uid-1234-trk","stopPrice":149.5,"timeInForce":"DAY"})");
}

TEST(OrderPayload, MinimalPayloadWithEmptyAccount) {
    // An unset route drops additionalParameters and an unset instrument id drops its key, but an
    // empty account is still written as "". With no position effect given, the leg says OPENING.
    EXPECT_EQ(order_payload(order("MARKET"), "BUY", "", std::nullopt, "gwt-uid-1000-"),
              R"({"accountId":"","legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],)"
              R"("orderSide":"BUY","orderType":"MARKET","quantity":100,"requestId":"gwt-uid-1000-",)"
              R"("timeInForce":"DAY"})");
}

TEST(OrderPayload, PricesFollowTheOrderType) {
    struct Case {
        const char* type;
        bool limit_key;
        bool stop_key;
    };
    // The lower-case "limit" row shows that the type is matched case-sensitively: it gets neither
    // price key.
    const Case cases[] = {
        {"LIMIT", true, false},  {"STOP_LIMIT", true, true}, {"STOP_MARKET", false, true},
        {"MARKET", false, false}, {"limit", false, false},
    };
    for (const auto& c : cases) {
        OrderRequest r = order(c.type);
        // Both prices are set for every type, so only the order type can decide which keys appear.
        r.limit_price = 10.25;
        r.stop_price = 9.0;
        const std::string p = order_payload(r, "BUY", "A", std::nullopt, "id");
        EXPECT_EQ(p.find("\"limitPrice\":10.25") != std::string::npos, c.limit_key) << c.type;
        EXPECT_EQ(p.find("\"stopPrice\":9.0") != std::string::npos, c.stop_key) << c.type;
    }
    // A LIMIT order without its price is still written, without the key.
    EXPECT_EQ(order_payload(order("LIMIT"), "BUY", "A", std::nullopt, "id").find("limitPrice"), std::string::npos);
    OrderRequest nan_price = order("LIMIT");
    // JSON has no NaN, so the key stays with a null value, unlike an unset price, which drops the
    // key.
    nan_price.limit_price = std::nan("");
    EXPECT_NE(order_payload(nan_price, "BUY", "A", std::nullopt, "id").find("\"limitPrice\":null"),
              std::string::npos);
}

TEST(OrderPayload, QuantityForms) {
    struct Case {
        double quantity;
        const char* side;
        const char* json;
    };
    // The side alone sets the sign and the request gives only the magnitude: -5 becomes 5 for BUY
    // and stays -5 for SELL. Nonzero whole quantities are written as integers, while zero comes
    // out as 0.0.
    const Case cases[] = {
        {100, "SELL", "\"quantity\":-100,"}, {100, "BUY", "\"quantity\":100,"}, {-5, "BUY", "\"quantity\":5,"},
        {-5, "SELL", "\"quantity\":-5,"},    {2.5, "BUY", "\"quantity\":2.5,"}, {0, "BUY", "\"quantity\":0.0,"},
        {std::nan(""), "BUY", "\"quantity\":null,"},
    };
    for (const auto& c : cases) {
        const std::string p = order_payload(order("MARKET", c.quantity), c.side, "", std::nullopt, "id");
        // The comma that ends each expected text stops a longer number from matching, so 5 can't
        // pass as 50.
        EXPECT_NE(p.find(c.json), std::string::npos) << c.quantity << " " << c.side << " -> " << p;
    }
}

TEST(OrderPayload, SideIsCaseInsensitiveAndCheckedFirst) {
    EXPECT_EQ(normalise_side("sell").value(), "SELL");
    EXPECT_EQ(normalise_side("Buy").value(), "BUY");
    // "BUY " with its trailing space must fail, so input is not trimmed, and "sel" shows that a
    // prefix is not enough.
    for (const char* bad : {"", "SHORT", "sel", "BUY "}) {
        auto r = normalise_side(bad);
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_EQ(r.error().kind(), Error::Kind::Config);
    }
    // The message quotes the side as the caller typed it, not upper-cased.
    EXPECT_EQ(normalise_side("hold").error().display(), "config error: Invalid order side \"hold\": expected BUY or SELL");
}

TEST(OrderPayload, InstrumentIds) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> id;
    };
    // One optional sign, then digits to the end of the text. One past INT64_MAX gives no id
    // instead of wrapping round.
    const Case cases[] = {
        {"+7", 7},
        {"-12", -12},
        {"42", 42},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"7a", std::nullopt},
        {"+-5", std::nullopt},
        {" 7", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_instrument_id(c.text), c.id) << c.text;

    // An id that doesn't parse is left out of the payload; the order is still written.
    OrderRequest r = order("MARKET");
    r.instrument_id = "7a";
    EXPECT_EQ(order_payload(r, "BUY", "", std::nullopt, "id").find("instrumentId"), std::string::npos);
}

TEST(RequestId, NumberAndSuffix) {
    // The 16 bytes as one big-endian number, mod 9000, plus 1000.
    EXPECT_EQ(request_number("00000000-0000-0000-0000-000000002328"), 1000);
    // Hex 2328 is 9000, which wraps to 0 and gives 1000 above; 2329 is 9001, which leaves 1.
    EXPECT_EQ(request_number("00000000-0000-0000-0000-000000002329"), 1001);
    // All 128 bits must count: 2^128 - 1 leaves 7455, hence 8455, whereas the low 64 bits alone
    // would give 4615.
    EXPECT_EQ(request_number("ffffffff-ffff-ffff-ffff-ffffffffffff"), 8455);
    EXPECT_EQ(request_number("12345678-9abc-def0-fedc-ba9876543210"), 4840);
    std::set<int> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string uuid = random_uuid();
        ASSERT_EQ(uuid.size(), 36u);
        // Counting hyphens, index 14 holds the UUID version digit and index 19 the variant digit,
        // which is 8, 9, a or b in a random UUID.
        EXPECT_EQ(uuid[14], '4') << uuid;
        EXPECT_NE(std::string("89ab").find(uuid[19]), std::string::npos) << uuid;
        const int n = request_number(uuid);
        EXPECT_GE(n, 1000);
        EXPECT_LE(n, 9999);
        seen.insert(n);
    }
    // Repeats are normal, about two in 200 draws from 9000 values, so the bound leaves wide room
    // and does not demand 200 distinct numbers.
    EXPECT_GT(seen.size(), 150u);
    const std::string id = make_request_id("trk-1");
    EXPECT_TRUE(id.starts_with("gwt-uid-")) << id;
    // The equal length holds because the number always has four digits, 1000 to 9999.
    EXPECT_EQ(id.size(), std::string("gwt-uid-1234-trk-1").size()) << id;
    EXPECT_TRUE(id.ends_with("-trk-1")) << id;
}

TEST(ClosePosition, Body) {
    EXPECT_EQ(close_position_body(std::string("D1"), "AAPL-pos", "AAPL", "gwt-uid-1000-u"),
              R"({"positionKey":{"accountId":"D1","positionCode":"AAPL-pos","symbol":"AAPL"},"requestId":"gwt-uid-1000-u"})");
    // Without an account the accountId key is left out, whereas an order payload writes an empty
    // one.
    EXPECT_EQ(close_position_body(std::nullopt, "P", "S", "r"),
              R"({"positionKey":{"positionCode":"P","symbol":"S"},"requestId":"r"})");
}

TEST(ShortLocate, ParseSlsError) {
    struct Case {
        const char* body;
        std::optional<std::string> text;
    };
    // A non-empty message wins over the error code, and an empty one falls back to it. With
    // neither, or when the body is not a JSON object, there is no text.
    const Case cases[] = {
        {R"({"error":"NO_INVENTORY"})", "REJECTED: X rejected by broker (NO_INVENTORY)"},
        {R"({"message":"too late","error":"E1"})", "REJECTED: X rejected by broker (too late)"},
        {R"({"message":"","error":"E1"})", "REJECTED: X rejected by broker (E1)"},
        {R"({"message":"","error":""})", std::nullopt},
        {R"({"status":"FAILED"})", std::nullopt},
        {"<html>no</html>", std::nullopt},
        {R"(["message"])", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_sls_error(c.body, "X"), c.text) << c.body;
}

TEST(ShortLocate, FirstChars) {
    EXPECT_EQ(first_chars("abc", 2), "ab");
    // Each \xc3\xa9 pair is one UTF-8 character, so two characters take four bytes; counting bytes
    // would return only the first.
    EXPECT_EQ(first_chars("\xc3\xa9\xc3\xa9x", 2), "\xc3\xa9\xc3\xa9");
    EXPECT_EQ(first_chars("ab", 500), "ab");
}

}  // namespace
}  // namespace quorvane::dxtrade
