// The strict JSON reader, the field-table records and the REST reply readers.
#include <string>

#include <gtest/gtest.h>

#include "dxtrade/json_fields.h"
#include "dxtrade/records.h"
#include "dxtrade/wire.h"

namespace quorvane::dxtrade {
namespace {

using json::Document;
using json::ReadError;

// Reads `text` whole as one R; returns the reader's message ("" on success).
template <typename R>
std::string read_as(std::string_view text, R& out) {
    std::string message;
    // read_whole fills message on failure. Success maps to the empty string, so one comparison
    // checks both the outcome and the wording.
    return json::read_whole(text, out, message) ? "" : message;
}

// For cases where the error text alone matters; the decoded record is thrown away.
template <typename R>
std::string read_error(std::string_view text) {
    R out{};
    return read_as(text, out);
}

TEST(JsonReader, SyntaxErrorsNameTheProblemAndPosition) {
    struct Case {
        std::string text;
        std::string message;
    };
    // Columns count from 1. Most errors point at the offending byte, so the x in {"a":1}x is
    // column 8. Literals and out-of-range numbers point at their first byte, so 1e400 is column 2.
    // Unexpected ends point one past the last byte: the five bytes of ["abc give column 6.
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 1"},
        {"{\"a\":1}x", "trailing characters at line 1 column 8"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\n  \"a\": tru\n}", "expected ident at line 2 column 8"},
        {"[01]", "invalid number at line 1 column 3"},
        {"[-]", "invalid number at line 1 column 3"},
        {"[1.]", "invalid number at line 1 column 4"},
        {"[1e]", "invalid number at line 1 column 4"},
        {"[1e400]", "number out of range at line 1 column 2"},
        {"[\"a\\x\"]", "invalid escape at line 1 column 5"},
        {"[\"\\udc00\"]", "lone trailing surrogate in hex escape at line 1 column 9"},
        {"[\"\\ud800x\"]", "lone leading surrogate in hex escape at line 1 column 9"},
        {"[\"a\tb\"]", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
        {"[\"\xff\"]", "invalid UTF-8 at line 1 column 3"},
        {"[\"\xc0\xaf\"]", "invalid UTF-8 at line 1 column 3"},   // overlong
        {"[\"\xed\xa0\x80\"]", "invalid UTF-8 at line 1 column 3"},  // encoded surrogate
        {"[\"abc", "EOF while parsing a string at line 1 column 6"},
        {"{\"a\":[1,", "EOF while parsing a list at line 1 column 9"},
    };
    for (const auto& c : cases) {
        Document doc;
        ReadError error;
        ASSERT_FALSE(doc.parse_whole(c.text, error)) << c.text;
        // The error holds a message and a byte offset. The document turns the offset into line and
        // column, so describe() must be called while it still belongs to the same parse.
        EXPECT_EQ(doc.describe(error), c.message) << c.text;
    }
}

TEST(JsonReader, StringsAndNumbersDecode) {
    Document doc;
    ReadError error;
    const std::string text = R"([" \u00e9\ud83d\ude00\n\"\\\/", "caf)" "\xc3\xa9" R"(", -0, 9223372036854775807,
        -9223372036854775808, 18446744073709551615, 18446744073709551616, 1.5, 2e2])";
    ASSERT_TRUE(doc.parse_whole(text, error)) << doc.describe(error);
    const Json value = json::to_json(json::ValueRef{&doc, 0});
    EXPECT_EQ(value[0], " \xc3\xa9\xf0\x9f\x98\x80\n\"\\/");
    EXPECT_EQ(value[1], "caf\xc3\xa9");
    EXPECT_EQ(value[2].get<std::int64_t>(), 0);
    EXPECT_EQ(value[3].get<std::int64_t>(), INT64_MAX);
    EXPECT_EQ(value[4].get<std::int64_t>(), INT64_MIN);
    // Integers widen in steps: signed 64-bit first, unsigned once above INT64_MAX, and double
    // above UINT64_MAX. One more than UINT64_MAX is therefore a float, without an error.
    EXPECT_TRUE(value[5].is_number_unsigned());
    EXPECT_EQ(value[5].get<std::uint64_t>(), UINT64_MAX);
    EXPECT_TRUE(value[6].is_number_float());  // beyond 64 bits: a float, as the reader widens it
    EXPECT_DOUBLE_EQ(value[6].get<double>(), 18446744073709551616.0);
    EXPECT_DOUBLE_EQ(value[8].get<double>(), 200.0);
}

// The string scan reads 16 and 8 bytes at a time: a quote, escape, control
// character or multi-byte character must be found at every offset of a block,
// and next to the end of the text.
TEST(JsonReader, StringScanFindsEverySpecialByteAtEveryOffset) {
    Document doc;
    ReadError error;
    // Forty offsets pass more than two 16-byte blocks, so each special byte meets the wide steps
    // and the remainder. The one Document is reused throughout, so a failed parse must not affect
    // the next.
    for (std::size_t at = 0; at < 40; ++at) {
        const std::string pad(at, 'a');
        const std::string escaped = "[\"" + pad + "\\n" + pad + "\"]";
        ASSERT_TRUE(doc.parse_whole(escaped, error)) << at << ": " << doc.describe(error);
        EXPECT_EQ(json::to_json(json::ValueRef{&doc, 0})[0], pad + "\n" + pad) << at;
        const std::string accented = "\"" + pad + "\xc3\xa9" + pad + "\"";
        ASSERT_TRUE(doc.parse_whole(accented, error)) << at << ": " << doc.describe(error);
        EXPECT_EQ(json::string_value(doc.node(0)), pad + "\xc3\xa9" + pad) << at;
        EXPECT_FALSE(doc.parse_whole("\"" + pad + "\x01" + pad + "\"", error)) << at;
        // Offsets in the error count from zero. The opening quote is byte 0 and the padding fills
        // bytes 1 to at, so the control character is at at + 1; with three letters of padding that
        // is 4.
        EXPECT_EQ(error.pos, at + 1) << at;
        EXPECT_FALSE(doc.parse_whole("\"" + pad + "\xff" + pad + "\"", error)) << at;
        EXPECT_EQ(error.message, "invalid UTF-8") << at;
        EXPECT_FALSE(doc.parse_whole("\"" + pad, error)) << at;
        EXPECT_EQ(error.message, "EOF while parsing a string") << at;
    }
}

// A dense document outgrows the tape reserved from its size (and takes the
// large-tape path); a small one read afterwards with the same Document reuses it.
TEST(JsonReader, LargeDenseDocumentThenSmallOne) {
    Document doc;
    ReadError error;
    // One-digit elements give about one node for every two bytes of text, which is as dense as an
    // array of numbers gets.
    constexpr int kCount = 600000;
    std::string text = "[";
    for (int i = 0; i < kCount; ++i) {
        if (i > 0) text += ',';
        text += std::to_string(i % 10);
    }
    text += ']';
    ASSERT_TRUE(doc.parse_whole(text, error)) << doc.describe(error);
    // A container node holds its element count in len, and in end the index just past its last
    // descendant. Each number takes one node after the root, so 600000 elements end at 600001.
    EXPECT_EQ(doc.node(0).len, static_cast<std::uint32_t>(kCount));
    EXPECT_EQ(doc.node(0).end, static_cast<std::uint32_t>(kCount + 1));
    EXPECT_EQ(doc.node(1).i, 0);
    // Element k sits at node k + 1, so node(kCount) is the last element, 599999, whose digit is 9.
    EXPECT_EQ(doc.node(kCount).i, (kCount - 1) % 10);
    // Reading a small document next shows that nothing of the large one is left in the tape or in
    // the text printed from it.
    ASSERT_TRUE(doc.parse_whole(R"({"k":[true,"v"]})", error)) << doc.describe(error);
    EXPECT_EQ(json::compact_text(json::ValueRef{&doc, 0}), R"({"k":[true,"v"]})");
}

TEST(JsonReader, NestingIsBounded) {
    Document doc;
    ReadError error;
    // Exactly kMaxDepth open brackets are accepted. The next one is refused, and as offsets start
    // at zero its position equals kMaxDepth. Stopping there keeps the 200000 brackets below from
    // driving the depth any further.
    const std::string ok = std::string(json::kMaxDepth, '[') + std::string(json::kMaxDepth, ']');
    EXPECT_TRUE(doc.parse_whole(ok, error)) << doc.describe(error);
    const std::string deep(200000, '[');
    ASSERT_FALSE(doc.parse_whole(deep, error));
    EXPECT_EQ(error.message, "recursion limit exceeded");
    EXPECT_EQ(error.pos, json::kMaxDepth);
}

TEST(JsonReader, ValueToString) {
    struct Case {
        const char* json;
        const char* text;
    };
    // Strings give their own text without quotes and null gives an empty string; other values give
    // compact JSON. Floats keep a fraction, so 100.0 does not turn into 100. In objects the keys
    // come out sorted, and the last value of a repeated key wins.
    const Case cases[] = {
        {"42", "42"},
        {"\"42\"", "42"},
        {"null", ""},
        {"-7", "-7"},
        {"1.5", "1.5"},
        {"100.0", "100.0"},
        {"1e21", "1e21"},
        {"18446744073709551615", "18446744073709551615"},
        {"true", "true"},
        {"\"a\\\"b\"", "a\"b"},
        {R"({"b":1,"a":[1,2.0,"x\n"],"b":2})", R"({"a":[1,2.0,"x\n"],"b":2})"},
    };
    for (const auto& c : cases) {
        Document doc;
        ReadError error;
        ASSERT_TRUE(doc.parse_whole(c.json, error)) << c.json;
        EXPECT_EQ(json::value_to_string(json::ValueRef{&doc, 0}), c.text) << c.json;
        // The same rules exist for the parsed tape and for the converted JSON value. Both are
        // checked against one expected text, so a change to one has to be made in the other.
        EXPECT_EQ(json::value_to_string(json::to_json(json::ValueRef{&doc, 0})), c.text) << c.json;
    }
}

TEST(FieldTables, IntegerFieldsRejectFloatsExponentsAndStrings) {
    struct Case {
        const char* date;
        const char* message;  // "" when the record decodes
    };
    // The value starts at column 10, after {"date": and a blank. Any fraction or exponent makes a
    // number a float, even when it is whole, and the message shows its value, so 1e3 appears as
    // 1000.0. An integer too large for i64 has the right type, hence "invalid value" and not
    // "invalid type".
    const Case cases[] = {
        {"1714572187123", ""},
        {"-5", ""},
        {"1.0", "invalid type: floating point `1.0`, expected i64 at line 1 column 10"},
        {"1e3", "invalid type: floating point `1000.0`, expected i64 at line 1 column 10"},
        {"1.7e12", "invalid type: floating point `1700000000000.0`, expected i64 at line 1 column 10"},
        {"\"5\"", "invalid type: string \"5\", expected i64 at line 1 column 10"},
        {"18446744073709551615", "invalid value: integer `18446744073709551615`, expected i64 at line 1 column 10"},
    };
    for (const auto& c : cases) {
        QuoteWire quote;
        EXPECT_EQ(read_as(std::string("{\"date\": ") + c.date + "}", quote), c.message) << c.date;
    }
}

TEST(FieldTables, DuplicateListedKeysFailUnlistedRepeatsAreIgnored) {
    // The position is the opening quote of the second key. A record rejects repeats of the keys it
    // knows, whereas the plain value conversion tested above keeps the last one.
    EXPECT_EQ(read_error<WsEnvelope>(R"({"type":"A","type":"B"})"), "duplicate field `type` at line 1 column 13");
    EXPECT_EQ(read_error<WsEnvelope>(R"({"type":"A","x":1,"x":2})"), "");
    // A key written with an escape is the same key.
    EXPECT_EQ(read_error<WsEnvelope>(R"({"type":"A","\u0074ype":"B"})"), "duplicate field `type` at line 1 column 13");
    EXPECT_EQ(read_error<Order>(R"({"status":"A","status":"B"})"), "duplicate field `status` at line 1 column 15");
}

TEST(FieldTables, PresenceKinds) {
    // A missing field has no position of its own, so the error points at the start of the object.
    EXPECT_EQ(read_error<WsEnvelope>(R"({"body":1})"), "missing field `type` at line 1 column 1");
    WsEnvelope envelope;
    ASSERT_EQ(read_as(R"({"type":"X"})", envelope), "");
    EXPECT_TRUE(envelope.account_id.is_null());
    EXPECT_TRUE(envelope.body.is_null());

    AccountsBody accounts;
    // For an optional field, null means the same as absent. A list may be left out and is then
    // empty, but an explicit null for it is an error, as the next check shows.
    ASSERT_EQ(read_as(R"({"currentAccount":null})", accounts), "");
    EXPECT_FALSE(accounts.current_account);
    EXPECT_TRUE(accounts.available_accounts.empty());
    EXPECT_EQ(read_error<AccountsBody>(R"({"availableAccounts":null})"),
              "invalid type: null, expected a sequence at line 1 column 22");

    ShortLocateOrderWire order;
    // Just orderId is required here. The other fields fall back to an empty string, zero or no
    // value when left out.
    ASSERT_EQ(read_as(R"({"orderId":7})", order), "");
    EXPECT_EQ(order.order_id, 7);
    EXPECT_EQ(order.state, "");
    EXPECT_EQ(order.offer_price, 0.0);
    EXPECT_FALSE(order.reject_reason);
    EXPECT_EQ(read_error<ShortLocateOrderWire>(R"({"state":"X"})"), "missing field `orderId` at line 1 column 1");
    // A default covers a missing key, not a null one: state may be absent, yet "state":null is a
    // type error.
    EXPECT_EQ(read_error<ShortLocateOrderWire>(R"({"orderId":1,"state":null})"),
              "invalid type: null, expected a string at line 1 column 22");
}

TEST(FieldTables, PositionalArrayForm) {
    QuoteWire quote;
    // A record may also arrive as an array, with elements assigned to the fields in table order:
    // symbol, bid, ask, mark price, date.
    ASSERT_EQ(read_as(R"(["AAPL", 1, 2.5, null, 9])", quote), "");
    EXPECT_EQ(quote.symbol, "AAPL");
    EXPECT_EQ(quote.bid, 1.0);
    EXPECT_EQ(quote.ask, 2.5);
    EXPECT_FALSE(quote.mark_price);
    EXPECT_EQ(quote.date, 9);
    EXPECT_EQ(read_error<QuoteWire>(R"(["A",1,2,3,4,5])"),
              "invalid length 6, expected fewer elements in array at line 1 column 1");
    // Missing trailing elements: allowed for defaulted fields only.
    EXPECT_EQ(read_error<QuoteWire>(R"(["A"])"),
              "invalid length 1, expected struct QuoteWire with 5 elements at line 1 column 1");
    // The size of this record has a default, so the array may stop after the code. A quote needs
    // all five elements in this form, although the object form accepts a lone date.
    LadderExchangeWire venue;
    ASSERT_EQ(read_as(R"(["NSDQ"])", venue), "");
    EXPECT_EQ(venue.exchange_code, "NSDQ");
    EXPECT_EQ(venue.size, 0);
    EXPECT_EQ(read_error<LadderLevelWire>("[1.5]"),
              "invalid length 1, expected struct LadderLevelWire with 3 elements at line 1 column 1");
    WsEnvelope envelope;
    ASSERT_EQ(read_as(R"(["ORDERS"])", envelope), "");
    EXPECT_TRUE(envelope.body.is_null());
    EXPECT_EQ(read_error<QuoteWire>("5"), "invalid type: integer `5`, expected struct QuoteWire at line 1 column 1");
}

TEST(FieldTables, NanTolerantNumbers) {
    struct Case {
        const char* value;
        std::optional<double> expected;
        const char* message;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // Null and "NaN" in either case mean no value. Numbers inside strings are parsed, including a
    // leading plus sign and the infinity spellings. Blanks are not trimmed, so " 1" fails, and an
    // empty string has its own message. Errors point at column 12, where the value begins.
    const Case cases[] = {
        {"null", std::nullopt, ""},
        {"3", 3.0, ""},
        {"-2.5", -2.5, ""},
        {"\"NaN\"", std::nullopt, ""},
        {"\"nan\"", std::nullopt, ""},
        {"\"12.5\"", 12.5, ""},
        {"\"+1.5\"", 1.5, ""},
        {"\"-1e3\"", -1000.0, ""},
        {"\"inf\"", inf, ""},
        {"\"-Infinity\"", -inf, ""},
        {"\"abc\"", std::nullopt, "invalid float literal at line 1 column 12"},
        {"\"1.5x\"", std::nullopt, "invalid float literal at line 1 column 12"},
        {"\" 1\"", std::nullopt, "invalid float literal at line 1 column 12"},
        {"\"\"", std::nullopt, "cannot parse float from empty string at line 1 column 12"},
        {"true", std::nullopt, "invalid type at line 1 column 12"},
        {"[1]", std::nullopt, "invalid type at line 1 column 12"},
    };
    for (const auto& c : cases) {
        SummaryWire summary;
        const std::string message = read_as(std::string("{\"dayHigh\":") + c.value + "}", summary);
        EXPECT_EQ(message, c.message) << c.value;
        if (message.empty()) {
            EXPECT_EQ(summary.day_high, c.expected) << c.value;
        }
    }
}

TEST(DomainRecords, OrderReadingRules) {
    struct Case {
        const char* json;
        OptText order_id;
        OptF64 quantity;
    };
    // An order id accepts any JSON value and keeps it as text, with null as no value. Quantity is
    // lenient in another way: anything but a number is dropped without an error, so "12" gives no
    // quantity here although the summary fields would parse it.
    const Case cases[] = {
        {R"({"orderId":123456,"quantity":5})", "123456", 5.0},
        {R"({"orderId":"A1","quantity":"NaN"})", "A1", std::nullopt},
        {R"({"orderId":null,"quantity":"12"})", std::nullopt, std::nullopt},
        {R"({"orderId":1.5,"quantity":[1]})", "1.5", std::nullopt},
        {R"({"orderId":true,"quantity":-2.25})", "true", -2.25},
        {R"({"orderId":{"b":1,"a":2}})", R"({"a":2,"b":1})", std::nullopt},
    };
    for (const auto& c : cases) {
        Order order;
        ASSERT_EQ(read_as(c.json, order), "") << c.json;
        EXPECT_EQ(order.order_id, c.order_id) << c.json;
        EXPECT_EQ(order.quantity, c.quantity) << c.json;
    }
}

TEST(DomainRecords, StopPriceIsReadButNotWrittenInTheOrderForm) {
    Order order;
    ASSERT_EQ(read_as(R"({"type":"STOP_MARKET","stopPrice":95.5,"limitPrice":null})", order), "");
    EXPECT_EQ(order.stop_price, 95.5);
    EXPECT_EQ(order.limit_price, std::nullopt);
    EXPECT_FALSE(order_to_json(order).contains("stopPrice"));  // the order-history -o json keys stay as they are
    Order text;
    // Stop price follows the lenient rule as well: the text "95.5" is dropped instead of being
    // parsed or failing the record.
    ASSERT_EQ(read_as(R"({"stopPrice":"95.5"})", text), "");
    EXPECT_EQ(text.stop_price, std::nullopt);
}

TEST(DomainRecords, FullOrderAndPlainFieldTypes) {
    Order order;
    // The sample mixes the field kinds: a numeric chain id that becomes text, a "NaN" leg price
    // that becomes no value, instruments kept as raw JSON, and an unknown key whose nested value
    // must be skipped whole.
    ASSERT_EQ(read_as(R"({"account":"ACC1","orderCode":"OC1","version":3,"legCount":1,"type":"LIMIT",
        "finalStatus":false,"legs":[{"instrument":"AAPL","price":"NaN","legRatio":1,"quantity":100}],
        "orderChainId":900001,"instruments":{"AAPL":{"id":12345}},"createdTime":1714572187123,
        "limitPrice":187.25,"unknownKey":{"deep":[1,2,3]}})",
                      order),
              "");
    EXPECT_EQ(order.account, "ACC1");
    EXPECT_EQ(order.version, 3);
    EXPECT_EQ(order.order_type, "LIMIT");
    EXPECT_EQ(order.final_status, false);
    ASSERT_TRUE(order.legs);
    ASSERT_EQ(order.legs->size(), 1u);
    EXPECT_EQ((*order.legs)[0].instrument, "AAPL");
    EXPECT_FALSE((*order.legs)[0].price);
    EXPECT_EQ((*order.legs)[0].quantity, 100.0);
    EXPECT_EQ(order.order_chain_id, "900001");
    ASSERT_TRUE(order.instruments);
    EXPECT_EQ((*order.instruments)["AAPL"]["id"], 12345);
    EXPECT_EQ(order.created_time, 1714572187123);
    EXPECT_EQ(order.limit_price, 187.25);
    EXPECT_FALSE(order.side);

    // A wrong type on a plain field fails the record.
    EXPECT_EQ(read_error<Order>(R"({"status":5})"), "invalid type: integer `5`, expected a string at line 1 column 11");
    EXPECT_EQ(read_error<Order>(R"({"version":1.0})"),
              "invalid type: floating point `1.0`, expected i64 at line 1 column 12");
    EXPECT_EQ(read_error<Order>(R"({"finalStatus":"yes"})"),
              "invalid type: string \"yes\", expected a boolean at line 1 column 16");
    // Quantity is strict on a position and lenient on an order: the same text "5" fails this
    // record, while an order would load with no quantity.
    EXPECT_EQ(read_error<Position>(R"({"quantity":"5"})"),
              "invalid type: string \"5\", expected f64 at line 1 column 13");
}

TEST(DomainRecords, PositionAndMetrics) {
    Position position;
    // The key is decoded into its own record, while stopLoss is kept as raw JSON and a null
    // takeProfit as no value.
    ASSERT_EQ(read_as(R"({"uid":"u1","positionKey":{"instrumentId":"42","positionCode":"AAPL"},"quantity":-100,
        "time":5,"takeProfit":null,"stopLoss":{"price":1}})",
                      position),
              "");
    ASSERT_TRUE(position.position_key);
    EXPECT_EQ(position.position_key->instrument_id, "42");
    EXPECT_EQ(position.quantity, -100.0);
    EXPECT_FALSE(position.take_profit);
    ASSERT_TRUE(position.stop_loss);
    EXPECT_EQ((*position.stop_loss)["price"], 1);

    AccountMetrics metrics;
    ASSERT_EQ(read_as(R"({"equity":1000.5,"stockBuyingPower":4000,"dayOpenPl":null})", metrics), "");
    EXPECT_EQ(metrics.equity, 1000.5);
    // A whole number such as 4000 is accepted for a floating-point field. The strictness runs the
    // other way, for floats given to integer fields.
    EXPECT_EQ(metrics.stock_buying_power, 4000.0);
    EXPECT_FALSE(metrics.day_open_pl);
}

TEST(RestReplies, InstrumentDetails) {
    const auto instrument = parse_instrument_json(R"(
        {"id":"1001","symbol":"AAPL","type":"STOCK","currencyPrecision":2,"lotSize":1,"open":true,
         "additionalFields":{"easyToBorrow":"true","note":"x"}} )");
    ASSERT_TRUE(instrument) << instrument.error().message();
    EXPECT_EQ(instrument->symbol, "AAPL");
    EXPECT_EQ(instrument->instrument_type, "STOCK");
    EXPECT_EQ(instrument->currency_precision, 2);
    EXPECT_EQ(instrument->lot_size, 1.0);
    EXPECT_EQ(instrument->open, true);
    ASSERT_TRUE(instrument->additional_fields);
    EXPECT_EQ(instrument->additional_fields->at("easyToBorrow"), "true");

    struct Case {
        const char* body;
        const char* message;
    };
    // Blank space around the object is fine, as the body above shows, but any other byte after it
    // fails the reply. Precision is limited to 32 bits: 3000000000 is above 2147483647 and is
    // refused, not wrapped.
    const Case failures[] = {
        {R"({"symbol":"AAPL"} x)", "trailing characters at line 1 column 19"},
        {R"({"additionalFields":{"a":1}})", "invalid type: integer `1`, expected a string at line 1 column 26"},
        {R"({"precision":3000000000})", "invalid value: integer `3000000000`, expected i32 at line 1 column 14"},
        {"<html>", "expected value at line 1 column 1"},
    };
    for (const auto& c : failures) {
        const auto result = parse_instrument_json(c.body);
        ASSERT_FALSE(result) << c.body;
        EXPECT_EQ(result.error().kind(), Error::Kind::Json);
        EXPECT_EQ(result.error().message(), c.message) << c.body;
    }
}

TEST(RestReplies, Suggestions) {
    // A reply with no root, or with a root that has no suggestions, is a successful search with no
    // hits.
    for (const char* empty : {"{}", R"({"root":{}})", R"( {"root":{"suggests":[]}} )"}) {
        const auto result = parse_suggestions_json(empty);
        ASSERT_TRUE(result) << empty;
        EXPECT_TRUE(result->empty()) << empty;
    }
    const auto result = parse_suggestions_json(
        R"({"root":{"suggests":[{"id":42,"name":"AAPL","description":"Apple","type":"STOCK","exchange":"NASDAQ",
            "tickSize":0.01},{"name":"AAPX","id":"X7"},{"name":"NOID"}]}})");
    ASSERT_TRUE(result) << result.error().message();
    ASSERT_EQ(result->size(), 3u);
    // A numeric id is turned into text, so callers handle one type. The name key fills symbol, and
    // a suggestion without an id stays in the list with the field empty.
    EXPECT_EQ((*result)[0].id, "42");
    EXPECT_EQ((*result)[0].symbol, "AAPL");
    EXPECT_EQ((*result)[0].description, "Apple");
    EXPECT_EQ((*result)[0].instrument_type, "STOCK");
    EXPECT_EQ((*result)[0].exchange, "NASDAQ");
    EXPECT_EQ((*result)[0].tick_size, 0.01);
    EXPECT_EQ((*result)[1].id, "X7");
    EXPECT_FALSE((*result)[2].id);

    // Leaving root out is allowed, but null is not an object, so it fails and is not taken for an
    // empty result.
    const auto bad = parse_suggestions_json(R"({"root":null})");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "invalid type: null, expected struct MultiAssetRoot at line 1 column 9");
}

}  // namespace
}  // namespace quorvane::dxtrade
