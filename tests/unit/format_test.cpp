/*
 * Pins the exact text that the formatting helpers give for numbers, times, strings and optional
 * values. Numbers and times run through tables of input and expected output, and the other checks
 * are single comparisons. The cases sit where the output changes form: exponents, rounding,
 * escapes and the ends of the year range.
 */
#include "quorvane/format.h"
#include "quorvane/types.h"

#include <gtest/gtest.h>

namespace quorvane::fmtx {
namespace {

// One value can have three texts. 1e16 is written out in full for display and as 1e16 for the
// others, while 0.00001 becomes 1e-5 for debug alone.
TEST(Format, NumberForms) {
    struct Case { double v; const char* display; const char* debug; const char* json; };
    const Case cases[] = {
        {1.0, "1", "1.0", "1.0"},
        {0.01, "0.01", "0.01", "0.01"},
        {150.0, "150", "150.0", "150.0"},
        {-2.5, "-2.5", "-2.5", "-2.5"},
        {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004", "0.30000000000000004"},
        {1e16, "10000000000000000", "1e16", "1e16"},
        {1e21, "1000000000000000000000", "1e21", "1e21"},
        {0.00001, "0.00001", "1e-5", "0.00001"},
        {1.5e-7, "0.00000015", "1.5e-7", "1.5e-7"},
        {0.0, "0", "0.0", "0.0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(display_f64(c.v), c.display) << c.v;
        EXPECT_EQ(debug_f64(c.v), c.debug) << c.v;
        EXPECT_EQ(json_f64(c.v), c.json) << c.v;
    }
}

// The limits are inclusive: one millisecond outside years 1 to 9999 gives an empty string.
TEST(Format, EpochMillisecondsToIsoTime) {
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {-1, "1969-12-31T23:59:59Z"},  // milliseconds drop towards the past
        {1714572187123, "2024-05-01T14:03:07Z"},
        {951782400000, "2000-02-29T00:00:00Z"},
        {-62135596800000, "0001-01-01T00:00:00Z"},
        {253402300799999, "9999-12-31T23:59:59Z"},
        {-62135596800001, ""},  // before year 1
        {253402300800000, ""},  // after year 9999
    };
    for (const auto& [ms, text] : cases) EXPECT_EQ(epoch_ms_to_iso(ms), text) << ms;
}

TEST(Format, Quoted) {
    EXPECT_EQ(quote("a\\nb"), "\"a\\\\nb\"");
    EXPECT_EQ(quote("x\"y\t\r\n"), "\"x\\\"y\\t\\r\\n\"");
    // A control character without a short escape is written as its hex code in braces; the UTF-8
    // bytes below pass unchanged.
    EXPECT_EQ(quote(std::string("\x01", 1)), "\"\\u{1}\"");
    EXPECT_EQ(quote("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
}

TEST(Format, FixedAndDebug) {
    EXPECT_EQ(fixed(12345.678, 2), "12345.68");
    EXPECT_EQ(fixed(0.0, 1), "0.0");
    EXPECT_EQ(debug(std::optional<std::string>("x")), "Some(\"x\")");
    EXPECT_EQ(debug(std::optional<double>()), "None");
    EXPECT_EQ(debug(std::optional<bool>(false)), "Some(false)");
    EXPECT_EQ(debug(std::vector<std::string>{"A", "B"}), "[\"A\", \"B\"]");
}

}  // namespace
}  // namespace quorvane::fmtx
