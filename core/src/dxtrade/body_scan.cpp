#include "dxtrade/body_scan.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#if defined(__x86_64__) && defined(__SSE2__)
#include <immintrin.h>
#define QUORVANE_SCAN_VECTORS 1
#endif

#include "quorvane/utf8.h"

namespace quorvane::dxtrade {
namespace {

// Length of the well-formed multi-byte UTF-8 character starting at p[0]
// (a byte >= 0x80), or 0 when it is malformed or cut off by `end`.
std::size_t utf8_char_len(const unsigned char* p, const unsigned char* end) {
    const std::string_view rest(reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p));
    std::size_t len = 0;
    char32_t cp = 0;
    return utf8::next_code_point(rest, len, cp) ? len : 0;
}

// The bytes from `p` on, one at a time.
BodyScan scan_scalar(const unsigned char* begin, const unsigned char* p, const unsigned char* end, BodyScan out,
                     bool seek_marker) {
    const unsigned char* const from = p;
    while (p < end) {
        if (*p < 0x80) {
            out.line_breaks += (*p == '\n' || *p == '\r') ? 1 : 0;
            ++p;
            continue;
        }
        const std::size_t len = utf8_char_len(p, end);
        if (len == 0) return {false, 0, std::string_view::npos};
        p += len;
    }
    if (seek_marker && end - from >= static_cast<std::ptrdiff_t>(kCsrfMarker.size())) {
        const void* hit = ::memmem(from, static_cast<std::size_t>(end - from), kCsrfMarker.data(), kCsrfMarker.size());
        if (hit != nullptr) out.csrf_marker = static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - begin);
    }
    return out;
}

#if defined(QUORVANE_SCAN_VECTORS)

// A block is 64 bytes loaded into vector registers; each method gives a
// 64-bit mask with bit k set for byte k. Compares are signed: 0x80..0xBF
// (continuation bytes) are below -64, 0xC2..0xDF (leads of two-byte
// characters) are -62..-33.
struct Block16 {
    __m128i v[4];
    explicit Block16(const unsigned char* p) {
        for (int k = 0; k < 4; ++k) v[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    }
    static std::uint64_t bits(__m128i x) { return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(x))); }
    template <typename F>
    std::uint64_t mask(F f) const {
        return bits(f(v[0])) | bits(f(v[1])) << 16 | bits(f(v[2])) << 32 | bits(f(v[3])) << 48;
    }
    std::uint64_t high() const { return mask([](__m128i x) { return x; }); }
    std::uint64_t equal(char c) const {
        const __m128i k = _mm_set1_epi8(c);
        return mask([&](__m128i x) { return _mm_cmpeq_epi8(x, k); });
    }
    std::uint64_t breaks() const {
        const __m128i lf = _mm_set1_epi8('\n');
        const __m128i cr = _mm_set1_epi8('\r');
        return mask([&](__m128i x) { return _mm_or_si128(_mm_cmpeq_epi8(x, lf), _mm_cmpeq_epi8(x, cr)); });
    }
    std::uint64_t continuations() const {
        const __m128i limit = _mm_set1_epi8(-64);
        return mask([&](__m128i x) { return _mm_cmplt_epi8(x, limit); });
    }
    std::uint64_t leads2() const {
        const __m128i low = _mm_set1_epi8(-63);
        const __m128i high = _mm_set1_epi8(-32);
        return mask([&](__m128i x) { return _mm_and_si128(_mm_cmpgt_epi8(x, low), _mm_cmplt_epi8(x, high)); });
    }
};

#pragma GCC push_options
#pragma GCC target("avx2")
struct Block32 {
    __m256i lo;
    __m256i hi;
    explicit Block32(const unsigned char* p)
        : lo(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))),
          hi(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32))) {}
    static std::uint64_t bits(__m256i x) {
        return static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(x)));
    }
    template <typename F>
    std::uint64_t mask(F f) const {
        return bits(f(lo)) | bits(f(hi)) << 32;
    }
    std::uint64_t high() const { return bits(lo) | bits(hi) << 32; }
    std::uint64_t equal(char c) const {
        const __m256i k = _mm256_set1_epi8(c);
        return mask([&](__m256i x) { return _mm256_cmpeq_epi8(x, k); });
    }
    std::uint64_t breaks() const {
        const __m256i lf = _mm256_set1_epi8('\n');
        const __m256i cr = _mm256_set1_epi8('\r');
        return mask([&](__m256i x) { return _mm256_or_si256(_mm256_cmpeq_epi8(x, lf), _mm256_cmpeq_epi8(x, cr)); });
    }
    std::uint64_t continuations() const {
        const __m256i limit = _mm256_set1_epi8(-64);
        return mask([&](__m256i x) { return _mm256_cmpgt_epi8(limit, x); });
    }
    std::uint64_t leads2() const {
        const __m256i low = _mm256_set1_epi8(-63);
        const __m256i high = _mm256_set1_epi8(-32);
        return mask([&](__m256i x) { return _mm256_and_si256(_mm256_cmpgt_epi8(x, low), _mm256_cmpgt_epi8(high, x)); });
    }
};
#pragma GCC pop_options

// The pass, one block after another. Per block: the line breaks (a
// popcount), the csrf marker's candidates ('n' here and its closing quote ten
// bytes on, both from vector compares, checked in full only where both
// match), and UTF-8: a block without bytes >= 0x80 is done; a block whose
// non-ASCII bytes are all two-byte characters inside it is done from the
// masks; otherwise its characters are decoded one by one.
template <typename Block>
BodyScan scan_blocks(std::string_view s, bool seek_marker) {
    const auto* const begin = reinterpret_cast<const unsigned char*>(s.data());
    const auto* p = begin;
    const auto* const end = p + s.size();
    BodyScan out;
    // A block's last marker candidate ends kCsrfMarker.size() - 1 bytes past it.
    constexpr std::ptrdiff_t kReach = 64 + static_cast<std::ptrdiff_t>(kCsrfMarker.size()) - 1;
    constexpr std::size_t kLast = kCsrfMarker.size() - 1;
    while (end - p >= kReach) {
        const Block block(p);
        out.line_breaks += static_cast<std::size_t>(std::popcount(block.breaks()));
        if (seek_marker) {
            std::uint64_t candidates = block.equal(kCsrfMarker.front()) & Block(p + kLast).equal(kCsrfMarker.back());
            while (candidates != 0) {
                const auto k = static_cast<std::size_t>(std::countr_zero(candidates));
                candidates &= candidates - 1;
                if (std::memcmp(p + k, kCsrfMarker.data(), kCsrfMarker.size()) == 0) {
                    out.csrf_marker = static_cast<std::size_t>(p - begin) + k;
                    seek_marker = false;
                    break;
                }
            }
        }
        std::uint64_t high = block.high();
        // Offset of the first byte not yet taken by a character; a character
        // may end up to three bytes past the block (continuation bytes, never
        // a line break nor a marker's first byte).
        std::size_t next = 64;
        if (high != 0) {
            const std::uint64_t conts = block.continuations();
            const std::uint64_t leads = block.leads2();
            if ((leads | conts) == high && (leads >> 63) == 0 && (leads << 1) == conts) high = 0;
        }
        if (high != 0) {
            next = 0;
            while (high != 0) {
                const auto k = static_cast<std::size_t>(std::countr_zero(high));
                high &= high - 1;
                if (k < next) continue;  // a continuation byte already checked
                const std::size_t len = utf8_char_len(p + k, end);
                if (len == 0) return {false, 0, std::string_view::npos};
                next = k + len;
            }
            next = std::max<std::size_t>(next, 64);
        }
        p += next;
    }
    return scan_scalar(begin, p, end, out, seek_marker);
}

BodyScan scan_narrow(std::string_view s, bool seek_marker) { return scan_blocks<Block16>(s, seek_marker); }

// flatten: the block methods (compiled for AVX2) are inlined into this
// function, which is, and only here.
[[gnu::target("avx2"), gnu::flatten]] BodyScan scan_wide(std::string_view s, bool seek_marker) {
    return scan_blocks<Block32>(s, seek_marker);
}

#endif

}  // namespace

BodyScan scan_body(std::string_view body, bool find_csrf_marker, ScanWidth width) {
#if defined(QUORVANE_SCAN_VECTORS)
    static const bool has_avx2 = __builtin_cpu_supports("avx2") != 0;
    if (width == ScanWidth::Widest && has_avx2) return scan_wide(body, find_csrf_marker);
    return scan_narrow(body, find_csrf_marker);
#else
    (void)width;
    const auto* begin = reinterpret_cast<const unsigned char*>(body.data());
    return scan_scalar(begin, begin, begin + body.size(), BodyScan{}, find_csrf_marker);
#endif
}

}  // namespace quorvane::dxtrade
