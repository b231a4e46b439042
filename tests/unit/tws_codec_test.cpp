/*
 * Checks the TWS wire format in memory, with no connection: how fields are joined and framed, how
 * a byte stream is cut back into messages, and how the server version changes a message's layout.
 * The helper body() builds an unframed message, which serves both as input to decode_message and
 * as the expected output of the encoders. Decoding gives a result within a result: the outer one
 * fails on malformed text, and the inner one is empty for a well-formed message that the client
 * leaves out. Fields have no names on the wire, so many checks are about position and count.
 */
#include "tws/codec.h"
#include "tws/messages.h"

#include <gtest/gtest.h>

#include <cmath>

namespace quorvane::tws {
namespace {

// Ends each field with a zero byte and adds no length, so {"17", "1"} becomes the five bytes 17\0
// 1\0. Putting the length in front is left to frame().
std::string body(std::initializer_list<std::string_view> fields) {
    FieldWriter w;
    for (auto f : fields) w.add(f);
    return w.body();
}

TEST(TwsCodec, HandshakeAndFraming) {
    // The length 17 is given because the text holds zero bytes, at which a plain C string would
    // end: 4 bytes for API and its zero, 4 for the length, and 9 for v100..176.
    EXPECT_EQ(handshake_prefix(100, 176), std::string("API\0\0\0\0\x09v100..176", 17));
    auto framed = frame(body({"17", "1"}));
    ASSERT_TRUE(framed);
    // The literal is split after \x05 because a hex escape would swallow the digits 17, and after
    // 17\0 because \01 would be read as one octal escape. Four length bytes and five of body make
    // 9.
    EXPECT_EQ(*framed, std::string("\0\0\0\x05" "17\0" "1\0", 9));
    // One byte over the limit is refused on the sending side as well.
    EXPECT_FALSE(frame(std::string(kMaxMessageSize + 1, 'x')));
}

TEST(TwsCodec, FrameDecoderReassemblesAcrossReads) {
    const std::string stream = *frame(body({"9", "1", "101"})) + *frame(body({"15", "1", "DU1,DU2"}));
    FrameDecoder d;
    std::vector<std::string> bodies;
    for (char c : stream) {  // one byte at a time: the worst split
        d.feed(std::string_view(&c, 1));
        // One call for each byte is enough, since a single byte can complete at most one message.
        // The first body is 8 bytes, so with its 4-byte length the first eleven calls give an
        // empty value and the twelfth gives the message.
        auto next = d.next();
        // An incomplete message is a success with nothing in it, not an error.
        ASSERT_TRUE(next);
        if (*next) bodies.push_back(**next);
    }
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(bodies[1], body({"15", "1", "DU1,DU2"}));
    // No bytes are left behind that would shift the start of a following message.
    EXPECT_EQ(d.buffered(), 0u);
}

TEST(TwsCodec, FrameDecoderRejectsBadLengths) {
    struct Case { std::string bytes; const char* error; };
    // The length is read with the high byte first, so 01 00 00 00 is 16777216, one above the
    // limit. Only the four length bytes are fed, which shows that a bad length is refused without
    // waiting for a body.
    const Case cases[] = {
        {std::string("\x01\0\0\0", 4), "declared message length 16777216 exceeds the limit of 16777215"},
        {std::string("\x7f\xff\xff\xff", 4), "declared message length 2147483647 exceeds the limit of 16777215"},
        {std::string("\0\0\0\0", 4), "empty message (length 0)"},
    };
    for (const auto& c : cases) {
        FrameDecoder d;
        d.feed(c.bytes);
        auto next = d.next();
        ASSERT_FALSE(next);
        EXPECT_EQ(next.error().message, c.error);
    }
    FrameDecoder partial;
    // Declares 8 bytes but supplies 3. The literal is split because a, b and c are hex digits and
    // would join the escape.
    partial.feed(std::string("\0\0\0\x08" "abc", 7));
    auto next = partial.next();
    ASSERT_TRUE(next);
    EXPECT_FALSE(*next);  // waits for the rest
}

TEST(TwsCodec, SplitFields) {
    // Two zero bytes in a row enclose an empty field, which keeps its place so that later fields
    // do not shift.
    EXPECT_EQ(*split_fields(std::string("a\0\0b\0", 5)), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(split_fields(std::string("a\0b", 3)).error().message,
              "truncated message: last field lacks its terminator");
    // Empty input is an error and not a list of no fields.
    EXPECT_FALSE(split_fields(""));
}

TEST(TwsCodec, JavaNumbers) {
    struct Case { const char* text; std::optional<double> value; };
    // The whole text must be a number: a leading space, a decimal comma or a trailing letter gives
    // no value. The C spellings inf and nan are refused, while the Java spellings below are
    // accepted.
    const Case cases[] = {
        {"150.0", 150.0}, {"1.0E-4", 0.0001}, {"-3", -3.0}, {"+2.5", 2.5}, {"1.7976931348623157E308", 1.7976931348623157E308},
        {"", std::nullopt}, {"inf", std::nullopt}, {"nan", std::nullopt}, {"1.0x", std::nullopt}, {" 1", std::nullopt},
        {"1,5", std::nullopt}, {"--1", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_java_double(c.text), c.value) << c.text;
    EXPECT_TRUE(std::isinf(*parse_java_double("Infinity")));
    // NaN is not equal to itself, so it cannot go in the table and needs isnan.
    EXPECT_TRUE(std::isnan(*parse_java_double("NaN")));

    EXPECT_EQ(parse_int("-12"), -12);
    EXPECT_EQ(parse_int("+7"), 7);
    // Does not fit in 32 bits, so the parser has to work in a wider type.
    EXPECT_EQ(parse_int("99999999999"), 99999999999);
    for (const char* bad : {"", "+", "1.0", "12a", " 1", "++1"}) EXPECT_EQ(parse_int(bad), std::nullopt) << bad;

    struct Out { double v; const char* text; };
    // Whole numbers keep one decimal place, as in 150.0, and 0.0001 is written out and not in
    // exponent form.
    for (const auto& c : {Out{150.0, "150.0"}, Out{140.5, "140.5"}, Out{0.0001, "0.0001"}, Out{-2.0, "-2.0"}, Out{0.0, "0.0"}})
        EXPECT_EQ(format_double(c.v), c.text);
}

TEST(TwsCodec, FieldReaderSentinelsAndErrors) {
    // Each read takes the next field, so the checks below depend on their order, and adding a
    // field here shifts all that follow.
    FieldReader r({"", "2147483647", "12", "1.7976931348623157E308", "", "1.0E-4", "170141183460469231731687303715884105727",
                   "-100", "abc", "1"});
    // A plain integer read turns an empty field into 0, although parse_int refuses empty text.
    EXPECT_EQ(*r.read_int(), 0);
    // The largest 32-bit integer stands for "not set". The optional reads of doubles treat the
    // largest double the same way, and also an empty field.
    EXPECT_EQ(*r.read_optional_int(), std::nullopt);
    EXPECT_EQ(*r.read_optional_int(), 12);
    EXPECT_EQ(*r.read_optional_double(), std::nullopt);
    EXPECT_EQ(*r.read_optional_double(), std::nullopt);
    EXPECT_EQ(*r.read_optional_double(), 0.0001);
    // This field is 2 to the power 127 minus 1, the "not set" mark for decimals.
    EXPECT_EQ(*r.read_decimal(), std::nullopt);
    EXPECT_EQ(*r.read_decimal(), -100.0);
    // Positions in errors count from 0, so "abc" is field 8. The failed read still moves on, which
    // lets the next one find the "1" in field 9.
    EXPECT_EQ(r.read_double().error().message, "field 8: not a number: \"abc\"");
    EXPECT_TRUE(*r.read_bool());
    EXPECT_EQ(r.read_string().error().message, "truncated message: field 10 missing");
}

// ---- message layouts -----------------------------------------------------------------

TEST(TwsMessages, DecodesRepliesByServerVersion) {
    // Order status: a version field before server version 131, none after.
    auto st176 = decode_message(176, body({"3", "7", "Submitted", "0", "10", "0.0", "1007", "0", "0.0", "2001", "",
                                           "1.7976931348623157E308"}));
    // Both layers are checked before the double dereference: that decoding worked, and that it
    // gave a message.
    ASSERT_TRUE(st176 && *st176);
    auto s = std::get<OrderStatus>(**st176);
    EXPECT_EQ(s.order_id, 7);
    EXPECT_EQ(s.remaining, 10.0);
    EXPECT_EQ(s.client_id, 2001);
    auto st130 = decode_message(130, body({"3", "1", "7", "Filled", "10", "0", "151.5", "1007", "0", "151.5", "0", ""}));
    // The extra "1" after the message id is the version field, so order id 7 moves one place along
    // compared with the layout for 176.
    ASSERT_TRUE(st130 && *st130);
    EXPECT_EQ(std::get<OrderStatus>(**st130).status, "Filled");
    EXPECT_EQ(std::get<OrderStatus>(**st130).avg_fill_price, 151.5);

    // P&L: unrealized from 129, realized from 135.
    auto p128 = std::get<PnlUpdate>(**decode_message(128, body({"94", "5", "42.5"})));
    EXPECT_EQ(p128.daily_pnl, 42.5);
    // A value that this server version does not send comes out empty, just like one sent as the
    // largest double below.
    EXPECT_EQ(p128.unrealized_pnl, std::nullopt);
    auto p176 = std::get<PnlUpdate>(**decode_message(176, body({"94", "5", "42.5", "250.0", "1.7976931348623157E308"})));
    EXPECT_EQ(p176.unrealized_pnl, 250.0);
    EXPECT_EQ(p176.realized_pnl, std::nullopt);

    // Symbol samples: description and issuer id from 176.
    auto ss = std::get<SymbolSamples>(**decode_message(
        176, body({"79", "9", "2", "265598", "AAPL", "STK", "NASDAQ", "USD", "2", "OPT", "WAR", "APPLE INC", "", "1",
                   "AAPL", "CFD", "", "USD", "0", "", ""})));
    // The counts are nested: "2" samples, then a "2" inside the first for OPT and WAR, and a "0"
    // inside the second. A miscount would make the second sample start at the wrong field.
    ASSERT_EQ(ss.descriptions.size(), 2u);
    EXPECT_EQ(ss.descriptions[0].description, "APPLE INC");
    EXPECT_EQ(ss.descriptions[0].derivative_sec_types, (std::vector<std::string>{"OPT", "WAR"}));
    EXPECT_EQ(ss.descriptions[1].contract.sec_type, "CFD");
    auto ss175 = std::get<SymbolSamples>(
        **decode_message(175, body({"79", "9", "1", "265598", "AAPL", "STK", "NASDAQ", "USD", "0"})));
    EXPECT_EQ(ss175.descriptions.at(0).description, "");

    // Position (message version 3) with a short quantity.
    auto pos = std::get<PositionRow>(**decode_message(
        176, body({"61", "3", "DU1", "76792991", "TSLA", "STK", "", "0.0", "", "", "NASDAQ", "USD", "TSLA", "TSLA",
                   "-100", "12.5"})));
    EXPECT_EQ(pos.contract.con_id, 76792991);
    EXPECT_EQ(pos.position, -100.0);
    EXPECT_EQ(pos.avg_cost, 12.5);

    auto err = std::get<ServerError>(**decode_message(176, body({"4", "2", "9", "200", "No security definition", ""})));
    // The third field is the id of the request the error belongs to; the code follows it.
    EXPECT_EQ(err.id, 9);
    EXPECT_EQ(err.code, 200);

    // Success with an empty value lets a reader pass over the message and go on, unlike the
    // malformed bodies of the next test.
    EXPECT_EQ(*decode_message(176, body({"49", "1", "123"})), std::nullopt);  // a message we do not use
}

TEST(TwsMessages, RejectsGarbage) {
    struct Case { std::string body; const char* error; };
    // Positions in these errors leave out the message id. In the second body the 3 is field 0, DU1
    // is field 1 and the bad number is field 2. The count of 1000000 is refused because the fields
    // that follow could not hold that many entries.
    const Case cases[] = {
        {body({"x1"}), "message id is not a number: \"x1\""},
        {body({"61", "3", "DU1", "not-a-number", "AAPL"}), "field 2: not an integer: \"not-a-number\""},
        {body({"9", "1"}), "truncated message: field 1 missing"},
        {body({"79", "9", "1000000", "1"}), "field 1: count 1000000 does not fit the message"},
        {std::string("15\0" "1\0" "DU1", 8), "truncated message: last field lacks its terminator"},
    };
    for (const auto& c : cases) {
        auto r = decode_message(176, c.body);
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error().message, c.error);
    }
}

TEST(TwsMessages, EncodesRequestsForTheNegotiatedVersion) {
    EXPECT_EQ(encode_start_api(2001), body({"71", "2", "2001", ""}));
    EXPECT_EQ(encode_req_account_summary(5, "All", "A,B"), body({"62", "1", "5", "All", "A,B"}));
    // The trailing empty field belongs to the newer layout; at 168 the message ends with the order
    // id.
    EXPECT_EQ(encode_cancel_order(176, 7), body({"4", "1", "7", ""}));
    EXPECT_EQ(encode_cancel_order(168, 7), body({"4", "1", "7"}));
    EXPECT_EQ(encode_req_pnl(3, "DU1", ""), body({"92", "3", "DU1", ""}));
    EXPECT_EQ(encode_req_matching_symbols(4, "AAP"), body({"81", "4", "AAP"}));
    // Contract details: 19 fields at 176 (with issuer id), as the published clients send.
    EXPECT_EQ(*split_fields(encode_req_contract_details(176, 8, stock_contract("AAPL"))),
              (std::vector<std::string>{"9", "8", "8", "0", "AAPL", "STK", "", "0.0", "", "", "SMART", "", "USD", "",
                                        "", "0", "", "", ""}));
    // One field fewer than at 176, because the issuer id is left out altogether and not sent
    // empty.
    EXPECT_EQ(split_fields(encode_req_contract_details(175, 8, stock_contract("AAPL")))->size(), 18u);

    OrderFields o;
    o.action = "BUY";
    o.total_quantity = 10;
    o.order_type = "LMT";
    o.lmt_price = 140.5;
    o.tif = "GTC";
    o.account = "DU1";
    const auto f = *split_fields(encode_place_order(176, 42, stock_contract("AAPL"), o));
    EXPECT_EQ(f[0], "3");
    EXPECT_EQ(f[1], "42");
    EXPECT_EQ(f[3], "AAPL");
    // Eight neighbouring fields, places 16 to 23. A whole quantity is written as 10 with no
    // decimal part, and the price that was not set stays empty between 140.5 and GTC so that GTC
    // keeps its place.
    EXPECT_EQ(std::vector<std::string>(f.begin() + 16, f.begin() + 24),
              (std::vector<std::string>{"BUY", "10", "LMT", "140.5", "", "GTC", "", "DU1"}));
    // Field counts per server version, as a published TWS API client sends the same requests.
    struct Count { int v; std::size_t place, details, cancel; };
    // The receiver tells fields apart only by position, so one too many or too few would shift the
    // rest of the request. The versions are chosen where the count changes: the order grows from
    // 90 fields at 100 to 115 at 176, while the other two requests change only in the last row.
    for (const auto& c : {Count{100, 90, 18, 3}, Count{102, 98, 18, 3}, Count{103, 99, 18, 3}, Count{105, 100, 18, 3},
                          Count{106, 102, 18, 3}, Count{111, 103, 18, 3}, Count{138, 105, 18, 3},
                          Count{140, 107, 18, 3}, Count{163, 113, 18, 3}, Count{176, 115, 19, 4}}) {
        EXPECT_EQ(split_fields(encode_place_order(c.v, 42, stock_contract("AAPL"), o))->size(), c.place) << c.v;
        EXPECT_EQ(split_fields(encode_req_contract_details(c.v, 8, stock_contract("AAPL")))->size(), c.details) << c.v;
        EXPECT_EQ(split_fields(encode_cancel_order(c.v, 7))->size(), c.cancel) << c.v;
    }
    // Older servers get the message version field before the order id.
    const auto f144 = *split_fields(encode_place_order(144, 42, stock_contract("AAPL"), o));
    EXPECT_EQ(f144[1], "45");
    // One place further along than at 176, where the id was f[1].
    EXPECT_EQ(f144[2], "42");
}

}  // namespace
}  // namespace quorvane::tws

namespace quorvane::tws {
namespace {

TEST(TwsMessages, DecodesMarketDataReplies) {
    // Tick price: size from message version 2, attributes from 3.
    auto price = std::get<TickPrice>(**decode_message(176, body({"1", "6", "17", "1", "190.01", "300", "0"})));
    EXPECT_EQ(price.req_id, 17);
    EXPECT_EQ(price.tick_type, tick::kBid);
    EXPECT_EQ(price.price, 190.01);
    EXPECT_EQ(price.size, 300.0);
    auto old_price = std::get<TickPrice>(**decode_message(100, body({"1", "1", "17", "4", "190.5"})));
    // Message version 1 ends after the price, so the size is empty and not zero.
    EXPECT_EQ(old_price.size, std::nullopt);

    auto size = std::get<TickSize>(**decode_message(176, body({"2", "6", "17", "8", "793100"})));
    EXPECT_EQ(size.tick_type, tick::kVolume);
    EXPECT_EQ(size.size, 793100.0);
    auto text = std::get<TickString>(**decode_message(176, body({"46", "6", "17", "48", "190.01;100;1797319767504;7;190;false"})));
    EXPECT_EQ(text.tick_type, tick::kRtVolume);
    // The text is kept whole, and splitting it at the semicolons is left to whoever reads it.
    EXPECT_EQ(text.value, "190.01;100;1797319767504;7;190;false");
    EXPECT_EQ(std::get<TickGeneric>(**decode_message(176, body({"45", "6", "17", "49", "0.0"}))).tick_type, 49);

    // Depth rows: the L2 form names the market maker and, from 146, the smart-depth flag.
    struct DepthCase { int v; std::string body; DepthRow want; };
    // The plain form has no market maker, so the name is empty and the flag false. At 145 the
    // longer form ends after the size, so the flag is false there as well.
    const DepthCase depth[] = {
        {176, body({"12", "1", "18", "0", "0", "1", "189.99", "400"}), {18, 0, "", 0, 1, 189.99, 400.0, false}},
        {176, body({"13", "1", "18", "2", "ARCA", "1", "0", "190.03", "100", "1"}), {18, 2, "ARCA", 1, 0, 190.03, 100.0, true}},
        {145, body({"13", "1", "18", "4", "NSDQ", "2", "1", "189.95", "0"}), {18, 4, "NSDQ", 2, 1, 189.95, 0.0, false}},
    };
    for (const auto& c : depth) {
        auto got = decode_message(c.v, c.body);
        ASSERT_TRUE(got && *got) << c.body;
        const auto& d = std::get<DepthRow>(**got);
        // Ties compare field by field and do not need DepthRow to have an equality operator.
        EXPECT_EQ(std::tie(d.req_id, d.position, d.market_maker, d.operation, d.side, d.price, d.size, d.smart_depth),
                  std::tie(c.want.req_id, c.want.position, c.want.market_maker, c.want.operation, c.want.side,
                           c.want.price, c.want.size, c.want.smart_depth));
    }

    // Tick-by-tick: AllLast prints decode; bid/ask and midpoint ticks are left out.
    auto print = std::get<TickByTickTrade>(**decode_message(176, body({"99", "19", "2", "1797319767", "190.02", "200", "0", "NASDAQ", ""})));
    EXPECT_EQ(print.time, 1797319767);
    EXPECT_EQ(print.size, 200.0);
    EXPECT_EQ(print.exchange, "NASDAQ");
    // A tick of another type is dropped without an error, while the next line, a trade cut short,
    // is a failure.
    EXPECT_EQ(*decode_message(176, body({"99", "19", "4", "1797319767", "190.0"})), std::nullopt);
    EXPECT_FALSE(decode_message(176, body({"99", "19", "2", "1797319767", "190.02"})));  // truncated print

    // Executions before version 136 carry a message version; the commission report one always.
    auto exec = std::get<Execution>(**decode_message(
        100, body({"11", "10", "-1", "2", "1101", "AAPL", "STK", "", "0.0", "", "", "SMART", "USD", "AAPL", "AAPL",
                   "0000e0d5.01", "20261215  14:30:00", "DU1", "NASDAQ", "BOT", "100", "190.01", "105002", "3200", "0",
                   "100", "190.01", "", "", ""})));
    // At version 100 the message version 10 comes before the request id -1, which puts order id 2
    // in the fourth place.
    EXPECT_EQ(exec.order_id, 2);
    EXPECT_EQ(exec.shares, 100.0);
    EXPECT_EQ(exec.side, "BOT");
    auto commission = std::get<CommissionReport>(**decode_message(
        176, body({"59", "1", "0000e0d5.01", "1.0", "USD", "1.7976931348623157E308", "1.7976931348623157E308", "0"})));
    EXPECT_EQ(commission.commission, 1.0);
    // A profit sent as the largest double means that none was reported, so it must not come out as
    // a number.
    EXPECT_EQ(commission.realized_pnl, std::nullopt);
}

TEST(TwsMessages, EncodesMarketDataRequestsByVersion) {
    const auto aapl = stock_contract("AAPL");
    // The twelve contract fields as market data and tick-by-tick requests send them. The depth
    // rows are written out in full because at version 100 they lack the empty field between SMART
    // and USD.
    const std::vector<std::string> contract = {"0", "AAPL", "STK", "", "0.0", "", "", "SMART", "", "USD", "", ""};
    // Takes both lists by value and builds the expected message in head: the leading fields, then
    // the contract, then the tail.
    auto with = [&](std::vector<std::string> head, std::vector<std::string> tail) {
        head.insert(head.end(), contract.begin(), contract.end());
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    struct Case { std::string encoded; std::vector<std::string> want; };
    // Newer servers get extra fields at the end or just before it. Market data has one more "0" at
    // 176 than at 100, the depth cancel gains a "1", and tick-by-tick ends with the type at 137
    // but has two more fields at 176.
    const Case cases[] = {
        {encode_req_mkt_data(176, 7, aapl, ""), with({"1", "11", "7"}, {"0", "", "0", "0", ""})},
        {encode_req_mkt_data(100, 7, aapl, "233"), with({"1", "11", "7"}, {"0", "233", "0", ""})},
        {encode_cancel_mkt_data(7), {"2", "2", "7"}},
        {encode_req_mkt_depth(176, 8, aapl, 10), {"10", "5", "8", "0", "AAPL", "STK", "", "0.0", "", "", "SMART", "",
                                                  "USD", "", "", "10", "1", ""}},
        {encode_req_mkt_depth(100, 8, aapl, 10), {"10", "5", "8", "0", "AAPL", "STK", "", "0.0", "", "", "SMART", "USD",
                                                  "", "", "10", ""}},
        {encode_cancel_mkt_depth(176, 8), {"11", "1", "8", "1"}},
        {encode_cancel_mkt_depth(100, 8), {"11", "1", "8"}},
        {encode_req_tick_by_tick(176, 9, aapl, "AllLast"), with({"97", "9"}, {"AllLast", "0", "0"})},
        {encode_req_tick_by_tick(137, 9, aapl, "AllLast"), with({"97", "9"}, {"AllLast"})},
        {encode_cancel_tick_by_tick(9), {"98", "9"}},
    };
    // Splitting first makes a mismatch readable field by field, and it also requires that the
    // encoded text ends with a terminator.
    for (const auto& c : cases) EXPECT_EQ(*split_fields(c.encoded), c.want);
}

}  // namespace
}  // namespace quorvane::tws
