/*
 * Converts between typed values and the NUL-terminated text fields of the TWS socket protocol. On
 * the way out, FieldWriter collects a body and frame puts its length in front. On the way in,
 * FrameDecoder buffers socket bytes until a whole body is there, split_fields cuts it up, and
 * FieldReader converts the fields strictly in order, so one read too many or too few shifts the
 * meaning of those after it. The number parsers only report that text did not parse; FieldReader
 * turns that into a CodecError naming the field.
 */
#include "tws/codec.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace quorvane::tws {

namespace {

CodecError err(std::string message) { return CodecError{std::move(message)}; }

// Shifting the value, not copying its memory, gives the same bytes on any host: 300 becomes 00 00
// 01 2C.
void put_be32(std::string& out, std::uint32_t n) {
    out.push_back(static_cast<char>((n >> 24) & 0xFF));
    out.push_back(static_cast<char>((n >> 16) & 0xFF));
    out.push_back(static_cast<char>((n >> 8) & 0xFF));
    out.push_back(static_cast<char>(n & 0xFF));
}

// Needs at least four bytes in the view. The step through unsigned char matters where char is
// signed: 0xFF would otherwise widen to 0xFFFFFFFF and corrupt the higher bytes.
std::uint32_t get_be32(std::string_view in) {
    auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])); };
    return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

// Only positive infinity counts as unset; negative infinity and NaN stay ordinary values.
bool is_unset_double(double v) { return v == kUnsetDouble || v == std::numeric_limits<double>::infinity(); }

}  // namespace

FieldWriter& FieldWriter::add(std::string_view text) {
    body_.append(text);
    body_.push_back('\0');
    return *this;
}

// The view refers to a temporary string, which lives until the call ends; by then the text has
// been copied into the body.
FieldWriter& FieldWriter::add(std::int64_t value) { return add(std::string_view(fmt::format("{}", value))); }

FieldWriter& FieldWriter::add(double value) { return add(std::string_view(format_double(value))); }

FieldWriter& FieldWriter::add_optional(std::optional<double> value) {
    if (!value || is_unset_double(*value)) return add(std::string_view());
    return add(*value);
}

// Both integer sentinels are tested although the value is 64 bits wide, so a real 2147483647 also
// goes out as an empty field.
FieldWriter& FieldWriter::add_optional(std::optional<std::int64_t> value) {
    if (!value || *value == kUnsetInt || *value == kUnsetLong) return add(std::string_view());
    return add(*value);
}

CodecResult<std::string> frame(std::string_view body) {
    if (body.size() > kMaxMessageSize)
        return std::unexpected(err(fmt::format("message of {} bytes exceeds the limit of {}", body.size(), kMaxMessageSize)));
    std::string out;
    out.reserve(body.size() + 4);
    put_be32(out, static_cast<std::uint32_t>(body.size()));
    out.append(body);
    return out;
}

// The length covers the range text alone, not the "API" marker: "v100..176" is preceded by 00 00
// 00 09.
std::string handshake_prefix(int min_version, int max_version) {
    std::string out = "API";
    out.push_back('\0');
    const std::string range = fmt::format("v{}..{}", min_version, max_version);
    put_be32(out, static_cast<std::uint32_t>(range.size()));
    out.append(range);
    return out;
}

// Yields one body per call, so call it until it returns nullopt after each feed. An error leaves
// start_ where it was, so later calls meet the same bad length again.
CodecResult<std::optional<std::string>> FrameDecoder::next() {
    const std::string_view view = std::string_view(buffer_).substr(start_);
    if (view.size() < 4) return std::optional<std::string>{};
    const std::uint32_t len = get_be32(view);
    if (len == 0) return std::unexpected(err("empty message (length 0)"));
    if (len > kMaxMessageSize)
        return std::unexpected(err(fmt::format("declared message length {} exceeds the limit of {}", len, kMaxMessageSize)));
    if (view.size() < 4 + static_cast<std::size_t>(len)) return std::optional<std::string>{};
    // Copied out before the buffer is trimmed, since erase moves the bytes that view points at.
    std::string body(view.substr(4, len));
    start_ += 4 + len;
    // Drop consumed bytes when nothing is left, or once they dominate, so the buffer stays bounded.
    if (start_ == buffer_.size() || (start_ > 65536 && start_ * 2 > buffer_.size())) {
        // With 70000 bytes consumed of 100000, the remaining 30000 move to the front; of 200000,
        // nothing moves yet. Waiting for more than half keeps the moved part smaller than the
        // dropped part.
        buffer_.erase(0, start_);
        start_ = 0;
    }
    return std::optional<std::string>(std::move(body));
}

CodecResult<std::vector<std::string>> split_fields(std::string_view body) {
    if (body.empty()) return std::unexpected(err("empty message"));
    if (body.back() != '\0') return std::unexpected(err("truncated message: last field lacks its terminator"));
    std::vector<std::string> fields;
    std::size_t start = 0;
    while (start < body.size()) {
        // The terminator check above guarantees a hit here. Empty fields are kept to preserve
        // positions: "a", NUL, NUL gives "a" and "".
        const std::size_t nul = body.find('\0', start);
        fields.emplace_back(body.substr(start, nul - start));
        start = nul + 1;
    }
    return fields;
}

std::optional<double> parse_java_double(std::string_view text) {
    if (text.empty()) return std::nullopt;
    if (text == "Infinity") return std::numeric_limits<double>::infinity();
    if (text == "-Infinity") return -std::numeric_limits<double>::infinity();
    if (text == "NaN") return std::numeric_limits<double>::quiet_NaN();
    // Only digits, sign, point and exponent: from_chars alone would accept "inf" or "nan(...)".
    for (char c : text) {
        const bool ok = (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'E' || c == 'e';
        if (!ok) return std::nullopt;
    }
    std::string_view t = text;
    // from_chars does not accept a leading plus sign.
    if (t.front() == '+') t.remove_prefix(1);
    double v = 0;
    auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // The end check rejects leftovers such as the ".2" in "1.5.2"; a value out of range for double
    // also gives nullopt.
    if (ec != std::errc() || ptr != t.data() + t.size()) return std::nullopt;
    return v;
}

std::optional<std::int64_t> parse_int(std::string_view text) {
    std::string_view t = text;
    if (!t.empty() && t.front() == '+') {
        t.remove_prefix(1);
        if (!t.empty() && t.front() == '-') return std::nullopt;  // "+-1"
    }
    // Catches an empty text, a lone "+" and "++1".
    if (t.empty() || t.front() == '+') return std::nullopt;
    std::int64_t v = 0;
    auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || ptr != t.data() + t.size()) return std::nullopt;
    return v;
}

std::string format_double(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
    // Fixed notation of the largest double takes 309 digits and of the smallest about 326
    // characters, so 400 is enough.
    char buf[400];
    auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    std::string out = ec == std::errc() ? std::string(buf, ptr) : fmt::format("{}", value);
    // 150 is printed as "150" and becomes "150.0"; 0.0001 already has its point.
    if (out.find('.') == std::string::npos) out += ".0";
    return out;
}

// The view points into fields_, so it is valid only while the reader keeps them. pos_ moves on
// before the text is parsed, which is why the callers report pos_ - 1.
CodecResult<std::string_view> FieldReader::take() {
    if (pos_ >= fields_.size())
        return std::unexpected(err(fmt::format("truncated message: field {} missing", pos_)));
    return std::string_view(fields_[pos_++]);
}

CodecResult<std::string> FieldReader::read_string() {
    auto f = take();
    if (!f) return std::unexpected(f.error());
    return std::string(*f);
}

CodecResult<std::int64_t> FieldReader::read_int() {
    auto f = take();
    if (!f) return std::unexpected(f.error());
    if (f->empty()) return 0;
    auto v = parse_int(*f);
    if (!v) return std::unexpected(err(fmt::format("field {}: not an integer: {:?}", pos_ - 1, std::string(*f))));
    return *v;
}

CodecResult<std::optional<std::int64_t>> FieldReader::read_optional_int() {
    auto f = take();
    if (!f) return std::unexpected(f.error());
    if (f->empty()) return std::optional<std::int64_t>{};
    auto v = parse_int(*f);
    if (!v) return std::unexpected(err(fmt::format("field {}: not an integer: {:?}", pos_ - 1, std::string(*f))));
    // Tested after parsing, so "+2147483647" counts as absent too.
    if (*v == kUnsetInt || *v == kUnsetLong) return std::optional<std::int64_t>{};
    return std::optional<std::int64_t>(*v);
}

CodecResult<double> FieldReader::read_double() {
    auto f = take();
    if (!f) return std::unexpected(f.error());
    if (f->empty()) return 0.0;
    auto v = parse_java_double(*f);
    if (!v) return std::unexpected(err(fmt::format("field {}: not a number: {:?}", pos_ - 1, std::string(*f))));
    return *v;
}

CodecResult<std::optional<double>> FieldReader::read_optional_double() {
    auto f = take();
    if (!f) return std::unexpected(f.error());
    if (f->empty()) return std::optional<double>{};
    auto v = parse_java_double(*f);
    if (!v) return std::unexpected(err(fmt::format("field {}: not a number: {:?}", pos_ - 1, std::string(*f))));
    if (is_unset_double(*v)) return std::optional<double>{};
    return std::optional<double>(*v);
}

// The integer sentinels are compared as text because a double cannot hold them exactly:
// 9223372036854775807 would parse as 9223372036854775808 and pass for a real quantity.
CodecResult<std::optional<double>> FieldReader::read_decimal() {
    auto f = take();
    if (!f) return std::unexpected(f.error());
    if (f->empty()) return std::optional<double>{};
    // The Java client's "invalid decimal" and Long.MAX_VALUE both mean not set.
    if (*f == "170141183460469231731687303715884105727" || *f == "9223372036854775807")
        return std::optional<double>{};
    auto v = parse_java_double(*f);
    if (!v) return std::unexpected(err(fmt::format("field {}: not a decimal: {:?}", pos_ - 1, std::string(*f))));
    if (is_unset_double(*v)) return std::optional<double>{};
    return std::optional<double>(*v);
}

CodecResult<bool> FieldReader::read_bool() {
    auto f = take();
    if (!f) return std::unexpected(f.error());
    if (f->empty() || *f == "0" || *f == "false") return false;
    if (*f == "1" || *f == "true") return true;
    auto v = parse_int(*f);
    if (!v) return std::unexpected(err(fmt::format("field {}: not a boolean: {:?}", pos_ - 1, std::string(*f))));
    // Other integers follow the C rule, so "2" and "-1" read as true.
    return *v != 0;
}

// Skipped fields are not parsed, so their content cannot fail, but running out of fields does;
// those already passed stay consumed.
CodecResult<void> FieldReader::skip(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        auto f = take();
        if (!f) return std::unexpected(f.error());
    }
    return {};
}

}  // namespace quorvane::tws
