/*
 * Parses JSON text into a flat array of nodes in document order, then looks values up in it,
 * converts it to Json and writes it back as text. A container node comes before its children and
 * records their count and the index just past its subtree, so readers step from sibling to sibling
 * without parent or child pointers. String nodes point into the source text and are unescaped when
 * read, so that text must outlive the nodes. Parsing functions share a cursor and report failure
 * by storing a message and position and returning false, which callers pass straight up.
 */
#include "dxtrade/json_reader.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>
#include <sys/mman.h>

#include "quorvane/format.h"
#include "quorvane/utf8.h"

namespace quorvane::dxtrade::json {

namespace {

// Byte classes inside a string: 0 plain ASCII, 1 quote, 2 backslash,
// 3 control character, 4 start of a multi-byte UTF-8 sequence (or a stray byte).
constexpr std::array<std::uint8_t, 256> make_string_classes() {
    // Bytes not set below keep class 0. That includes 0x7F, which JSON allows unescaped in a
    // string.
    std::array<std::uint8_t, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = 3;
    t['"'] = 1;
    t['\\'] = 2;
    for (int c = 0x80; c < 0x100; ++c) t[static_cast<std::size_t>(c)] = 4;
    return t;
}
constexpr auto kStringClass = make_string_classes();

// True when one of the 8 bytes of `w` needs a closer look inside a string:
// a quote, a backslash, a control character or a non-ASCII byte.
inline bool word_has_special(std::uint64_t w) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    const auto has_zero = [](std::uint64_t v) { return ((v - ones) & ~v & highs) != 0; };
    const bool below_space = ((w - ones * 0x20) & ~w & highs) != 0;
    return (w & highs) != 0 || below_space || has_zero(w ^ (ones * '"')) || has_zero(w ^ (ones * '\\'));
}

inline bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Length of the valid UTF-8 sequence at s[i] (lead byte >= 0x80), or 0.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
    std::size_t next = i;
    char32_t cp = 0;
    return utf8::next_code_point(s, next, cp) ? next - i : 0;
}

// Needs four readable characters already checked as hex digits, since a -1 from hex_value would be
// folded into the result unnoticed. "00e9" goes 0, 0, 14, then 14 * 16 + 9 = 233.
std::uint32_t read_hex4(const char* p) {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) v = v * 16 + static_cast<std::uint32_t>(hex_value(p[k]));
    return v;
}

}  // namespace

void advise_huge_pages(const void* memory, std::size_t bytes) {
    if (bytes < kHugeAdviceFrom) return;
    const auto first = reinterpret_cast<std::uintptr_t>(memory);
    // Rounds the start up and the end down, so the advice covers just the whole huge pages inside
    // the range and no neighbouring memory. With 2 MB pages, a buffer from 3 MB to 9 MB is advised
    // from 4 MB to 8 MB.
    const std::uintptr_t start = (first + kHugePage - 1) / kHugePage * kHugePage;
    const std::uintptr_t stop = (first + bytes) / kHugePage * kHugePage;
    // A range that holds no whole huge page leaves stop at or below start, and the subtraction
    // would wrap. The result of madvise is ignored because the memory works the same without the
    // advice.
    if (stop > start) ::madvise(reinterpret_cast<void*>(start), stop - start, MADV_HUGEPAGE);
}

// Returns false in every case so that a parsing step can end with "return fail(...)". The position
// is clamped to the source size, which keeps it usable by describe_at. error_ must have been set
// by parse_value first.
bool Document::fail(std::string message, std::size_t at) {
    error_->message = std::move(message);
    error_->pos = static_cast<std::uint32_t>(std::min<std::size_t>(at, source_.size()));
    return false;
}

// Makes room for at least at_least nodes. Exceeding the node limit is an input error and returns
// false; running out of memory throws std::bad_alloc and leaves the old tape in place. On success
// the nodes may have moved, so references into the tape do not survive this call.
bool Document::grow(std::size_t at_least) {
    if (at_least > kMaxNodes) return fail("input too large", p_);
    const std::size_t doubled = 2 * std::size_t{capacity_};
    // Doubling keeps the total copying proportional to the final size: a full tape of 1000 nodes
    // asked for 1001 gets 2000. The cap comes last, so doubling cannot push past kMaxNodes.
    const std::size_t capacity = std::min<std::size_t>(std::max(at_least, doubled), kMaxNodes);
    // Nodes past size_ stay unwritten. A large tape asks for transparent huge
    // pages: first touch of fresh memory then costs one fault per 2 MB, not
    // one per 4 KB.
    constexpr std::size_t kHuge = kHugePage;
    std::size_t bytes = capacity * sizeof(Node);
    void* memory = nullptr;
    if (bytes >= kHugeAdviceFrom) {
        // std::aligned_alloc expects a size that is a multiple of the alignment. The extra bytes
        // are not added to capacity_.
        bytes = (bytes + kHuge - 1) / kHuge * kHuge;
        memory = std::aligned_alloc(kHuge, bytes);
        if (memory != nullptr) advise_huge_pages(memory, bytes);
    } else {
        memory = std::malloc(bytes);
    }
    if (memory == nullptr) throw std::bad_alloc();
    TapePtr bigger(static_cast<Node*>(memory));
    // The first growth has no old tape to copy from, hence the check. Nodes are moved as raw
    // bytes, so Node has to stay trivially copyable.
    if (size_ > 0) std::memcpy(bigger.get(), tape_.get(), size_ * sizeof(Node));
    tape_ = std::move(bigger);
    capacity_ = static_cast<std::uint32_t>(capacity);
    return true;
}

// Appends one node. For a number the caller writes the value afterwards through last(), so nothing
// may be pushed in between.
[[gnu::always_inline]] inline bool Document::push(Kind kind, const char* text, std::uint32_t len, bool escaped) {
    if (size_ == capacity_) [[unlikely]] {
        if (!grow(std::size_t{size_} + 1)) return false;
    }
    Node& node = tape_[size_++];
    node.text = text;
    node.len = len;
    // size_ is already incremented, so end is the node's own index plus one. That is final for a
    // scalar or string; value() overwrites it for a container once the children are in.
    node.end = size_;
    node.kind_ = static_cast<std::uint32_t>(kind);
    node.escaped = escaped ? 1 : 0;
    return true;
}

// Recovers where a node starts in the source, which is stored differently by kind. A string's text
// begins after its opening quote, hence the - 1; a container's text is its bracket, as its len
// holds the child count; the other kinds keep the offset in len. In {"a":1} the key's text is at
// 2, giving 1, and the number's len is 5.
std::uint32_t Document::offset(std::uint32_t index) const {
    const Node& node = tape_[index];
    switch (node.kind()) {
    case Kind::String: return static_cast<std::uint32_t>(node.text - source_.data() - 1);
    case Kind::Array:
    case Kind::Object: return static_cast<std::uint32_t>(node.text - source_.data());
    default: return node.len;
    }
}

// Parses one value from start and sets *stop just past it, without looking at what follows. On
// failure *stop is not written. The Document keeps pointers to both source and error, so both must
// stay alive while they are used.
bool Document::parse_value(std::string_view source, std::size_t start, std::size_t* stop, ReadError& error) {
    source_ = source;
    error_ = &error;
    // Only the count is reset. The allocated tape is kept, so a Document parsing many texts reuses
    // its memory, and nodes from the previous parse get overwritten.
    size_ = 0;
    p_ = start;
    // Lengths and offsets are stored in 32 bits; this check is what makes the narrowing casts
    // further down lossless.
    if (source.size() >= std::numeric_limits<std::uint32_t>::max()) return fail("input too large", 0);
    // Compact JSON takes 6 bytes or more per node as a rule. Reserving for the
    // whole remaining text at once spares a large document the tape's
    // doubling (copies of an ever larger tape, and memory touched twice);
    // room that is not used is never touched.
    const std::size_t expected = (source.size() - std::min(start, source.size())) / 6;
    // The estimate is capped at kMaxNodes so that a long text with few nodes is not refused here.
    // The limit then applies when push really needs another node.
    if (capacity_ < expected && !grow(std::min<std::size_t>(expected, kMaxNodes))) return false;
    while (p_ < source_.size() && is_ws(source_[p_])) ++p_;
    if (p_ >= source_.size()) return fail("EOF while parsing a value", p_);
    if (!value(0)) return false;
    *stop = p_;
    return true;
}

// Accepts nothing but whitespace after the value: "1 2" parses the 1, skips the space and fails at
// position 2.
bool Document::parse_whole(std::string_view source, ReadError& error) {
    std::size_t stop = 0;
    if (!parse_value(source, 0, &stop, error)) return false;
    while (stop < source.size() && is_ws(source[stop])) ++stop;
    if (stop != source.size()) return fail("trailing characters", stop);
    return true;
}

// Recursive descent over one value. The caller must have skipped whitespace and checked that p_ is
// inside the source, because s[p_] is read at once. On success p_ is just past the value; on
// failure the tape holds a partial result.
bool Document::value(int depth) {
    const std::string_view s = source_;
    const std::size_t n = s.size();
    const char c = s[p_];
    if (c == '"') return string_node();
    if (c == '-' || is_digit(c)) return number_node();
    if (c == '{' || c == '[') {
        const bool object = c == '{';
        // Bounds the native stack used by this recursion, and by to_json when it later walks the
        // same tree. The outermost value has depth 0, so kMaxDepth nested containers are accepted.
        if (depth >= kMaxDepth) return fail("recursion limit exceeded", p_);
        // An index is kept rather than a Node reference because pushing children can reallocate
        // the tape.
        const std::uint32_t index = size_;
        if (!push(object ? Kind::Object : Kind::Array, s.data() + p_, 0)) return false;
        const char close = object ? '}' : ']';
        const char* eof_text = object ? "EOF while parsing an object" : "EOF while parsing a list";
        std::uint32_t count = 0;
        ++p_;
        while (p_ < n && is_ws(s[p_])) ++p_;
        if (p_ >= n) return fail(eof_text, p_);
        if (s[p_] == close) {
            ++p_;
        } else {
            while (true) {
                if (object) {
                    // A key is a plain String node directly before its value, with no node for the
                    // pair. member() and to_json() depend on that layout.
                    if (s[p_] != '"') return fail("key must be a string", p_);
                    if (!string_node()) return false;
                    while (p_ < n && is_ws(s[p_])) ++p_;
                    if (p_ >= n) return fail(eof_text, p_);
                    if (s[p_] != ':') return fail("expected `:`", p_);
                    ++p_;
                    while (p_ < n && is_ws(s[p_])) ++p_;
                    if (p_ >= n) return fail("EOF while parsing a value", p_);
                }
                if (!value(depth + 1)) return false;
                ++count;
                while (p_ < n && is_ws(s[p_])) ++p_;
                if (p_ >= n) return fail(eof_text, p_);
                if (s[p_] == ',') {
                    ++p_;
                    while (p_ < n && is_ws(s[p_])) ++p_;
                    if (p_ >= n) return fail(eof_text, p_);
                    // Checked here because the next round would otherwise report the closing
                    // bracket as a bad key or value.
                    if (s[p_] == close) return fail("trailing comma", p_);
                    continue;
                }
                if (s[p_] == close) {
                    ++p_;
                    break;
                }
                return fail(object ? "expected `,` or `}`" : "expected `,` or `]`", p_);
            }
        }
        // Completes the container node now that its children are known. For {"a":[1,2],"b":3} the
        // nodes are object 0, "a" 1, array 2, numbers 3 and 4, "b" 5, number 6. The array gets len
        // 2 and end 5; the object gets len 2, counting pairs, and end 7.
        tape_[index].len = count;
        tape_[index].end = size_ & kMaxNodes;
        return true;
    }
    auto literal = [&](std::string_view word, Kind kind) {
        // substr shortens at the end of the text, so a cut-off "tru" compares unequal instead of
        // reading out of range. What follows the word is left to the caller: "truex" yields True,
        // and the x is then rejected as an unexpected character.
        if (s.substr(p_, word.size()) != word) return fail("expected ident", p_);
        // Has to run before p_ moves, since it records p_ as the start of the literal.
        if (!push(kind, s.data() + p_, static_cast<std::uint32_t>(p_))) return false;
        p_ += word.size();
        return true;
    };
    if (c == 't') return literal("true", Kind::True);
    if (c == 'f') return literal("false", Kind::False);
    if (c == 'n') return literal("null", Kind::Null);
    return fail("expected value", p_);
}

// Checks a string and records its raw span without decoding it. Each round skips plain bytes
// quickly, then handles the one special byte it stopped at. p_ must be on the opening quote and
// moves only on success.
bool Document::string_node() {
    const std::string_view s = source_;
    const std::size_t n = s.size();
    const std::size_t start = p_ + 1;
    std::size_t i = start;
    bool escaped = false;
    while (true) {
        bool hit = false;
#if defined(__SSE2__)
        // 16 bytes at a time: the first quote, backslash, control character
        // or non-ASCII byte (the last two are the bytes below 0x20 as signed).
        while (!hit && i + 16 <= n) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
            // The signed comparison catches two classes at once: 0x0A is 10 and 0xC3 is -61, both
            // below 32, while 0x7F is 127 and passes.
            const __m128i special = _mm_or_si128(
                _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
            const auto mask = static_cast<unsigned>(_mm_movemask_epi8(special));
            hit = mask != 0;
            // Bit k of the mask belongs to byte k, so the trailing zeros count the plain bytes
            // before the first special one. A mask of binary 1000 advances i by 3.
            i += hit ? static_cast<std::size_t>(std::countr_zero(mask)) : 16;
        }
#endif
        if (!hit) {
            while (i + 8 <= n) {
                std::uint64_t w = 0;
                std::memcpy(&w, s.data() + i, 8);
                // i stays at the start of this word; the byte loop after it finds the exact
                // position. The same loop handles the last few bytes, where a full word would read
                // past the end.
                if (word_has_special(w)) break;
                i += 8;
            }
            while (i < n && kStringClass[static_cast<unsigned char>(s[i])] == 0) ++i;
        }
        if (i >= n) return fail("EOF while parsing a string", n);
        switch (kStringClass[static_cast<unsigned char>(s[i])]) {
        case 1: {
            // The length counts raw source bytes, so an escape such as \n counts as two. The
            // escaped flag tells readers that the span must be decoded first.
            if (!push(Kind::String, s.data() + start, static_cast<std::uint32_t>(i - start), escaped)) return false;
            p_ = i + 1;
            return true;
        }
        case 2: {
            escaped = true;
            if (i + 1 >= n) return fail("EOF while parsing a string", n);
            const char e = s[i + 1];
            if (e == 'u') {
                if (i + 6 > n) return fail("EOF while parsing a string", n);
                for (std::size_t k = i + 2; k < i + 6; ++k)
                    if (hex_value(s[k]) < 0) return fail("invalid escape", k);
                const std::uint32_t cp = read_hex4(s.data() + i + 2);
                i += 6;
                if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone trailing surrogate in hex escape", i);
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    // A leading surrogate is valid only with a trailing one right after it. The
                    // length test comes first because it guards the reads of s[i] and s[i + 1].
                    // Accepting only full pairs lets append_string_value combine them without
                    // checking again.
                    if (i + 6 > n || s[i] != '\\' || s[i + 1] != 'u')
                        return fail("lone leading surrogate in hex escape", i);
                    for (std::size_t k = i + 2; k < i + 6; ++k)
                        if (hex_value(s[k]) < 0) return fail("invalid escape", k);
                    const std::uint32_t low = read_hex4(s.data() + i + 2);
                    if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape", i);
                    i += 6;
                }
                break;
            }
            if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't')
                return fail("invalid escape", i + 1);
            // Stepping over both characters keeps an escaped quote from ending the string and an
            // escaped backslash from starting another escape.
            i += 2;
            break;
        }
        case 3: return fail("control character (\\u0000-\\u001F) found while parsing a string", i);
        default: {
            const std::size_t len = utf8_sequence(s, i);
            // Besides rejecting bad bytes, this stops the outer loop from spinning in place, since
            // a length of 0 would not advance i.
            if (len == 0) return fail("invalid UTF-8", i);
            i += len;
            break;
        }
        }
    }
}

// Checks the JSON number grammar first, then picks the narrowest meaning: Int if it fits in 64
// signed bits, UInt for larger non-negative integers, Float for the rest. 18446744073709551615 is
// a UInt, 18446744073709551616 a Float. A fraction or exponent forces Float, so 1.0 is not an Int.
bool Document::number_node() {
    const std::string_view s = source_;
    const std::size_t n = s.size();
    const std::size_t start = p_;
    std::size_t i = p_;
    const bool negative = s[i] == '-';
    if (negative) ++i;
    if (i >= n) return fail("EOF while parsing a value", i);
    if (!is_digit(s[i])) return fail("invalid number", i);
    // Integer part, accumulated while it fits in 64 bits.
    std::uint64_t magnitude = 0;
    bool overflow = false;
    // A leading zero must stand alone in the integer part: 0 and 0.5 pass, 01 is rejected.
    if (s[i] == '0') {
        ++i;
        if (i < n && is_digit(s[i])) return fail("invalid number", i);
    } else {
        while (i < n && is_digit(s[i])) {
            const auto d = static_cast<std::uint64_t>(s[i] - '0');
            // Tests before multiplying, as unsigned arithmetic would wrap silently. With
            // 1844674407370955161 so far, a next digit 5 still fits and a 6 sets overflow.
            // Scanning goes on either way to find the end of the number; the magnitude is not used
            // after an overflow.
            if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
            else magnitude = magnitude * 10 + d;
            ++i;
        }
    }
    bool is_float = false;
    if (i < n && s[i] == '.') {
        is_float = true;
        ++i;
        if (i >= n) return fail("EOF while parsing a value", i);
        if (!is_digit(s[i])) return fail("invalid number", i);
        while (i < n && is_digit(s[i])) ++i;
    }
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        is_float = true;
        ++i;
        if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
        if (i >= n) return fail("EOF while parsing a value", i);
        if (!is_digit(s[i])) return fail("invalid number", i);
        while (i < n && is_digit(s[i])) ++i;
    }
    p_ = i;
    // Numbers carry no text pointer. Their start goes into the node's len, where offset() reads
    // it.
    const auto offset = static_cast<std::uint32_t>(start);
    if (!is_float && !overflow) {
        constexpr auto kI64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        if (!negative && magnitude <= kI64Max) {
            if (!push(Kind::Int, nullptr, offset)) return false;
            last().i = static_cast<std::int64_t>(magnitude);
            return true;
        }
        if (!negative) {
            if (!push(Kind::UInt, nullptr, offset)) return false;
            last().u = magnitude;
            return true;
        }
        if (magnitude <= kI64Max + 1) {
            if (!push(Kind::Int, nullptr, offset)) return false;
            // The lowest value has magnitude 9223372036854775808, one more than the signed
            // maximum, so it cannot be cast and then negated. Integers below it, such as
            // -9223372036854775809, fall through to the Float path.
            last().i = magnitude == kI64Max + 1 ? std::numeric_limits<std::int64_t>::min()
                                                       : -static_cast<std::int64_t>(magnitude);
            return true;
        }
    }
    double value = 0;
    // from_chars ignores the locale, so the decimal separator is a dot everywhere. It must consume
    // the whole checked span, and a value too large for a double, such as 1e400, is an error
    // rather than infinity.
    const auto [ptr, ec] = std::from_chars(s.data() + start, s.data() + i, value);
    if (ec != std::errc() || ptr != s.data() + i || !std::isfinite(value)) return fail("number out of range", start);
    if (!push(Kind::Float, nullptr, offset)) return false;
    last().f = value;
    return true;
}

std::string describe_at(std::string_view source, const ReadError& error) {
    std::size_t line = 1;
    std::size_t line_start = 0;
    const std::size_t pos = std::min<std::size_t>(error.pos, source.size());
    for (std::size_t i = 0; i < pos; ++i) {
        if (source[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return fmt::format("{} at line {} column {}", error.message, line, pos - line_start + 1);
}

std::string Document::describe(const ReadError& error) const { return describe_at(source_, error); }

// Scans the object's pairs in order, so the cost grows with their number. The scan continues after
// a match, so the last duplicate wins, as in to_json: {"a":1,"a":2} gives 2. A missing key or a
// non-object yields an empty ValueRef.
ValueRef ValueRef::member(std::string_view key) const {
    if (doc == nullptr || kind() != Kind::Object) return {};
    ValueRef found{};
    const Node& head = node();
    std::uint32_t child = index + 1;
    for (std::uint32_t k = 0; k < head.len; ++k) {
        const std::uint32_t value_index = child + 1;
        if (string_equals(doc->node(child), key)) found = ValueRef{doc, value_index};
        // The value's end skips its whole subtree and lands on the next key, however deeply the
        // value is nested.
        child = doc->node(value_index).end;
    }
    return found;
}

// Appends to out without clearing it. Needs a String node from a successful parse, as the escapes
// are decoded without further checks.
void append_string_value(const Node& node, std::string& out) {
    if (!node.escaped) {
        out.append(node.text, node.len);
        return;
    }
    const char* p = node.text;
    const char* end = node.text + node.len;
    while (p < end) {
        // Jumps from backslash to backslash and copies the plain runs between them whole.
        const char* q = static_cast<const char*>(std::memchr(p, '\\', static_cast<std::size_t>(end - p)));
        if (q == nullptr) {
            out.append(p, static_cast<std::size_t>(end - p));
            break;
        }
        out.append(p, static_cast<std::size_t>(q - p));
        // The parser validated every escape, so the lengths below are in range.
        switch (q[1]) {
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
            std::uint32_t cp = read_hex4(q + 2);
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                const std::uint32_t low = read_hex4(q + 8);
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                // Together with the q + 6 below, this skips all 12 bytes of the pair.
                q += 6;
            }
            utf8::append(out, static_cast<char32_t>(cp));
            p = q + 6;
            continue;
        }
        // A quote, backslash or slash stands for itself.
        default: out.push_back(q[1]); break;
        }
        p = q + 2;
    }
}

std::string string_value(const Node& node) {
    std::string out;
    out.reserve(node.len);
    append_string_value(node, out);
    return out;
}

bool string_equals(const Node& node, std::string_view text) {
    if (node.kind() != Kind::String) return false;
    if (!node.escaped) return std::string_view(node.text, node.len) == text;
    return string_value(node) == text;
}

// Builds an independent Json tree by copying, so the result no longer depends on the Document or
// its source. A ValueRef without a document becomes null.
Json to_json(ValueRef value) {
    if (value.doc == nullptr) return nullptr;
    const Node& node = value.node();
    switch (node.kind()) {
    case Kind::Null: return nullptr;
    case Kind::False: return false;
    case Kind::True: return true;
    case Kind::Int: return node.i;
    case Kind::UInt: return node.u;
    case Kind::Float: return node.f;
    case Kind::String: return string_value(node);
    case Kind::Array: {
        Json out = Json::array();
        std::uint32_t child = value.index + 1;
        for (std::uint32_t k = 0; k < node.len; ++k) {
            out.push_back(to_json(ValueRef{value.doc, child}));
            child = value.doc->node(child).end;
        }
        return out;
    }
    case Kind::Object: {
        Json out = Json::object();
        std::uint32_t child = value.index + 1;
        for (std::uint32_t k = 0; k < node.len; ++k) {
            // The key is at child and its value at child + 1. Assigning through operator[] makes a
            // repeated key overwrite the earlier value.
            out[string_value(value.doc->node(child))] = to_json(ValueRef{value.doc, child + 1});
            child = value.doc->node(child + 1).end;
        }
        return out;
    }
    }
    return nullptr;
}

namespace {

void write_json_string(std::string& out, std::string_view text) {
    out.push_back('"');
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (ch) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (c < 0x20) out += fmt::format("\\u{:04x}", c);
            else out.push_back(ch);
        }
    }
    out.push_back('"');
}

// Writes without any whitespace, recursing into containers. Binary and discarded values have no
// JSON form and come out as null.
void write_compact(std::string& out, const Json& value) {
    switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: out += "null"; break;
    case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); break;
    case Json::value_t::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); break;
    case Json::value_t::number_float: out += fmtx::json_f64(value.get<double>()); break;
    case Json::value_t::string: write_json_string(out, value.get_ref<const std::string&>()); break;
    case Json::value_t::binary: out += "null"; break;
    case Json::value_t::array: {
        out.push_back('[');
        bool first = true;
        for (const auto& element : value) {
            if (!first) out.push_back(',');
            first = false;
            write_compact(out, element);
        }
        out.push_back(']');
        break;
    }
    case Json::value_t::object: {
        out.push_back('{');
        bool first = true;
        for (const auto& [key, element] : value.items()) {
            if (!first) out.push_back(',');
            first = false;
            write_json_string(out, key);
            out.push_back(':');
            write_compact(out, element);
        }
        out.push_back('}');
        break;
    }
    }
}

}  // namespace

std::string compact_text(const Json& value) {
    std::string out;
    write_compact(out, value);
    return out;
}

std::string compact_text(ValueRef value) { return compact_text(to_json(value)); }

// Gives text for use as a plain value: null becomes empty and a string loses its quotes, so null
// and "" cannot be told apart in the result. Other values become compact JSON.
std::string value_to_string(const Json& value) {
    if (value.is_null()) return "";
    if (value.is_string()) return value.get<std::string>();
    return compact_text(value);
}

// Same results as the Json overload, but strings and numbers are formatted straight from the node
// without building a Json value. Booleans and containers take the longer way through compact_text.
std::string value_to_string(ValueRef value) {
    if (value.is_null()) return "";
    const Node& node = value.node();
    switch (node.kind()) {
    case Kind::String: return string_value(node);
    case Kind::Int: return std::to_string(node.i);
    case Kind::UInt: return std::to_string(node.u);
    case Kind::Float: return fmtx::json_f64(node.f);
    default: return compact_text(value);
    }
}

// Describes a value for a type mismatch message. Scalars show their value, as in integer `5`,
// while arrays and objects are named without their contents.
std::string unexpected_text(ValueRef value) {
    if (value.doc == nullptr) return "null";
    const Node& node = value.node();
    switch (node.kind()) {
    case Kind::Null: return "null";
    case Kind::False: return "boolean `false`";
    case Kind::True: return "boolean `true`";
    case Kind::Int: return fmt::format("integer `{}`", node.i);
    case Kind::UInt: return fmt::format("integer `{}`", node.u);
    case Kind::Float: return fmt::format("floating point `{}`", fmtx::json_f64(node.f));
    case Kind::String: return fmt::format("string {}", fmtx::quote(string_value(node)));
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
    }
    return "value";
}

}  // namespace quorvane::dxtrade::json
