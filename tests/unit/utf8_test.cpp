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

}  // namespace
}  // namespace quorvane::utf8
