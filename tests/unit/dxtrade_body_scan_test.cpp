// The wire log's one pass over a body, in both vector widths, against a
// plain byte-by-byte reading of the same body.
#include "dxtrade/body_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "quorvane/utf8.h"

namespace quorvane::dxtrade {
namespace {

BodyScan reference(std::string_view body) {
    if (!utf8::valid(body)) return {false, 0, std::string_view::npos};
    const auto breaks = static_cast<std::size_t>(std::count(body.begin(), body.end(), '\n') +
                                                 std::count(body.begin(), body.end(), '\r'));
    return {true, breaks, body.find(kCsrfMarker)};
}

void expect_same(std::string_view body, const std::string& label) {
    const BodyScan want = reference(body);
    for (const ScanWidth width : {ScanWidth::Widest, ScanWidth::Narrow}) {
        const BodyScan got = scan_body(body, true, width);
        const std::string where = label + (width == ScanWidth::Widest ? " widest" : " narrow");
        ASSERT_EQ(got.utf8, want.utf8) << where;
        ASSERT_EQ(got.line_breaks, want.line_breaks) << where;
        ASSERT_EQ(got.csrf_marker, want.csrf_marker) << where;
        const BodyScan plain = scan_body(body, false, width);
        ASSERT_EQ(plain.utf8, want.utf8) << where;
        ASSERT_EQ(plain.line_breaks, want.line_breaks) << where;
        ASSERT_EQ(plain.csrf_marker, std::string_view::npos) << where;
    }
}

// The marker placed at every offset around the block edges and the tail: the
// first one is found, near misses (the first and last byte matching, one byte
// short) are not, and a multi-byte character that runs past a block edge
// does not hide a marker right after it.
TEST(BodyScan, CsrfMarkerAtEveryOffset) {
    const std::string_view near_misses[] = {R"(name="csrX")", R"(nXme="csrf")", "n123456789\"", R"(name="csr)"};
    for (std::size_t size : {11u, 70u, 74u, 75u, 140u, 300u}) {
        for (std::size_t at = 0; at + kCsrfMarker.size() <= size; ++at) {
            std::string body(size, 'a');
            body.replace(at, kCsrfMarker.size(), kCsrfMarker);
            expect_same(body, "marker at " + std::to_string(at) + " of " + std::to_string(size));
            std::string second = body + std::string(kCsrfMarker);
            expect_same(second, "first of two at " + std::to_string(at));
            for (std::string_view miss : near_misses) {
                if (at + miss.size() > size) continue;
                std::string missed(size, 'a');
                missed.replace(at, miss.size(), miss);
                expect_same(missed, "near miss " + std::string(miss) + " at " + std::to_string(at));
            }
        }
    }
    for (std::size_t at = 56; at < 70; ++at) {
        std::string body(200, 'a');
        body.replace(at, 4, "\xf0\x9f\x94\x91");
        body.replace(at + 4, kCsrfMarker.size(), kCsrfMarker);
        expect_same(body, "after a four-byte character at " + std::to_string(at));
    }
}

// Bodies built from random pieces (ASCII, line breaks, characters of two to
// four bytes, markers and near misses, now and then a malformed sequence):
// both widths agree with the byte-by-byte reading on every fact.
TEST(BodyScan, RandomBodiesAgreeWithAPlainReading) {
    const std::vector<std::string> valid = {"abcdefgh", "x", "\n", "\r\n", "\xc3\xa9", "\xd0\x96\xd0\xb8",
                                            "\xe2\x82\xac", "\xef\xbf\xbd", "\xf0\x9f\x94\x91", std::string(kCsrfMarker),
                                            "n-3456789\"", R"(<meta name="csrf" content="t">)", "\"", "n"};
    const std::vector<std::string> invalid = {"\xff", "\xc3", "\x80", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80",
                                              "\xe2\x28\xa1", "\xc1\xbf", "\xf0\x9f\x94"};
    std::mt19937 random(20261215);
    for (int round = 0; round < 3000; ++round) {
        std::string body;
        const std::size_t pieces = random() % 120;
        for (std::size_t i = 0; i < pieces; ++i) body += valid[random() % valid.size()];
        if (round % 4 == 3 && !body.empty()) {
            const std::string& bad = invalid[random() % invalid.size()];
            body.insert(random() % body.size(), bad);
        }
        expect_same(body, "round " + std::to_string(round));
    }
}

}  // namespace
}  // namespace quorvane::dxtrade
