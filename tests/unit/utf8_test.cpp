#include <gtest/gtest.h>

#include <string>

#include "quorvane/utf8.h"

namespace quorvane::utf8 {
namespace {

TEST(Printable, ReplacesWhatWouldSteerTheTerminal) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"AAPL", "AAPL"},
        {"Caf\xC3\xA9 \xE2\x82\xAC", "Caf\xC3\xA9 \xE2\x82\xAC"},       // accents and the euro sign stay
        {"\x1b[2J\x1b]0;pwned\x07", "?[2J?]0;pwned?"},                  // ESC, OSC title, BEL
        {"a\tb\r\nc\x7f", "a?b??c?"},                                    // tab, CR, LF, DEL
        {"x\xC2\x9B" "31m", "x?31m"},                                    // C1 CSI (U+009B)
        {"abc\xE2\x80\xAE" "fdp.exe", "abc?fdp.exe"},                    // U+202E right-to-left override
        {"\xE2\x81\xA6" "a\xE2\x81\xA9\xE2\x80\x8F", "?a??"},            // U+2066, U+2069, U+200F
        {"1\xD8\x9C" "2", "1?2"},                                        // U+061C
        {"ok\xFF\xC3", "ok??"},                                          // invalid bytes, one '?' each
    };
    for (const auto& c : cases) EXPECT_EQ(printable(c.in), c.out) << c.in;
}

// The one decoder every reader of outside text uses: the length of each
// well-formed character, and a one-byte step past anything malformed.
TEST(NextCodePoint, DecodesWellFormedAndStepsOneBytePastTheRest) {
    struct Case {
        std::string in;
        bool ok;
        std::size_t advance;
        char32_t cp;  // checked when ok
    };
    const Case cases[] = {
        {"A", true, 1, U'A'},
        {"\xC3\xA9x", true, 2, U'\u00E9'},
        {"\xE2\x82\xAC", true, 3, U'\u20AC'},
        {"\xF0\x9F\x94\x91", true, 4, U'\U0001F511'},
        {"\xF4\x8F\xBF\xBF", true, 4, U'\U0010FFFF'},    // the last code point
        {"\x80", false, 1, 0},                                // a lone continuation byte
        {"\xFF", false, 1, 0},                                // never a lead byte
        {"\xC3", false, 1, 0},                                // cut off at the end
        {"\xE2\x82", false, 1, 0},
        {"\xF0\x9F\x94", false, 1, 0},
        {"\xE2\x28\xA1", false, 1, 0},                        // a lead followed by ASCII
        {"\xC0\xAF", false, 1, 0},                            // overlong forms of '/' and U+07FF, U+FFFF
        {"\xE0\x9F\xBF", false, 1, 0},
        {"\xF0\x8F\xBF\xBF", false, 1, 0},
        {"\xED\xA0\x80", false, 1, 0},                        // a UTF-16 surrogate
        {"\xF4\x90\x80\x80", false, 1, 0},                    // above U+10FFFF
    };
    for (const auto& c : cases) {
        std::size_t i = 0;
        char32_t cp = 0;
        EXPECT_EQ(next_code_point(c.in, i, cp), c.ok) << c.in;
        EXPECT_EQ(i, c.advance) << c.in;
        if (c.ok) {
            EXPECT_EQ(cp, c.cp) << c.in;
        }
    }
}

// A cut never splits a character: a limit inside one keeps the text before
// it; a limit on a boundary or past the end cuts exactly there.
TEST(Prefix, CutsOnlyAtCharacterBoundaries) {
    const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x94\x91z";  // a, 2, 3 and 4 bytes, z: 11 bytes
    struct Case {
        std::size_t limit;
        std::string out;
    };
    const Case cases[] = {
        {0, ""},
        {1, "a"},
        {2, "a"},                                         // inside the 2-byte character
        {3, "a\xC3\xA9"},
        {4, "a\xC3\xA9"},                                 // inside the 3-byte character, both places
        {5, "a\xC3\xA9"},
        {6, "a\xC3\xA9\xE2\x82\xAC"},
        {7, "a\xC3\xA9\xE2\x82\xAC"},                     // inside the 4-byte character, all three places
        {9, "a\xC3\xA9\xE2\x82\xAC"},
        {10, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x94\x91"},
        {11, text},
        {500, text},
    };
    for (const auto& c : cases) EXPECT_EQ(prefix(text, c.limit), c.out) << c.limit;
    EXPECT_EQ(prefix("\x80\x80\x80", 2), "");  // only continuation bytes: nothing is a whole character
}

}  // namespace
}  // namespace quorvane::utf8
