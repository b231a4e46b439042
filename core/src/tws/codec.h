// Wire codec of the TWS API socket protocol: message framing (a 4-byte
// big-endian length, then NUL-terminated text fields) and typed field
// reading and writing with Java-formatted numbers and the "not set"
// sentinels. Pure functions and value types; not thread-safe per object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvane/error.h"

namespace quorvane::tws {

// Largest message body accepted in either direction (TWS's own limit).
inline constexpr std::size_t kMaxMessageSize = 0xFFFFFF;

// Java's Double.MAX_VALUE and Integer.MAX_VALUE: TWS sends these for "not set".
inline constexpr double kUnsetDouble = 1.7976931348623157E308;
inline constexpr std::int32_t kUnsetInt = 2147483647;
inline constexpr std::int64_t kUnsetLong = 9223372036854775807LL;

// A codec failure: what was wrong and at which field (0-based), for diagnostics.
struct CodecError {
    std::string message;
    friend bool operator==(const CodecError&, const CodecError&) = default;
};

template <typename T>
using CodecResult = std::expected<T, CodecError>;

// Builds one message body: every field is followed by a NUL, the last too.
class FieldWriter {
public:
    FieldWriter& add(std::string_view text);
    FieldWriter& add(const char* text) { return add(std::string_view(text)); }
    FieldWriter& add(std::int64_t value);
    FieldWriter& add(int value) { return add(static_cast<std::int64_t>(value)); }
    FieldWriter& add(bool value) { return add(std::int64_t{value ? 1 : 0}); }
    // Java-style double: "150.0", "0.0001"; shortest text that reads back.
    FieldWriter& add(double value);
    // An absent value is written as an empty field.
    FieldWriter& add_optional(std::optional<double> value);
    FieldWriter& add_optional(std::optional<std::int64_t> value);

    const std::string& body() const { return body_; }

private:
    std::string body_;
};

// Frames a body: 4-byte big-endian length prefix + body. Fails when the body
// exceeds kMaxMessageSize.
CodecResult<std::string> frame(std::string_view body);

// The client's opening bytes: "API\0" then the length-prefixed version range
// "v{min}..{max}" (no trailing NUL).
std::string handshake_prefix(int min_version, int max_version);

// Splits a byte stream into message bodies. Feed it what the socket gave;
// take complete bodies with next(). A declared length above kMaxMessageSize
// (or zero) is a permanent error: the stream cannot be resynchronised.
class FrameDecoder {
public:
    void feed(std::string_view bytes) { buffer_.append(bytes); }
    // A complete body, nullopt when more bytes are needed, or an error.
    CodecResult<std::optional<std::string>> next();
    std::size_t buffered() const { return buffer_.size() - start_; }

private:
    std::string buffer_;
    std::size_t start_ = 0;
};

// Splits a body into its fields. A body must end with NUL; a body without the
// final NUL is truncated and rejected.
CodecResult<std::vector<std::string>> split_fields(std::string_view body);

// Reads fields in order with typed conversions. Every read past the last
// field fails with "truncated message"; a field that does not parse as the
// asked type fails naming the field index and text.
class FieldReader {
public:
    explicit FieldReader(std::vector<std::string> fields) : fields_(std::move(fields)) {}

    CodecResult<std::string> read_string();
    CodecResult<std::int64_t> read_int();      // empty -> 0, as TWS decoders do
    CodecResult<std::optional<std::int64_t>> read_optional_int();  // empty or 2147483647 / 2^63-1 -> absent
    CodecResult<double> read_double();         // empty -> 0.0; sentinel kept as is
    CodecResult<std::optional<double>> read_optional_double();  // empty or 1.797..E308 -> absent
    CodecResult<bool> read_bool();             // "1"/"0"/"" (and "true"/"false")
    // A decimal quantity (position, filled size): empty or a sentinel -> absent.
    CodecResult<std::optional<double>> read_decimal();
    CodecResult<void> skip(std::size_t count = 1);

    std::size_t position() const { return pos_; }
    std::size_t remaining() const { return fields_.size() - pos_; }

private:
    CodecResult<std::string_view> take();

    std::vector<std::string> fields_;
    std::size_t pos_ = 0;
};

// Parses a Java-formatted number ("150.0", "1.0E-4", "-3", "Infinity", "NaN").
std::optional<double> parse_java_double(std::string_view text);
// Parses a decimal integer with an optional sign; no spaces, no fraction.
std::optional<std::int64_t> parse_int(std::string_view text);

// Formats a double the way the TWS side expects: shortest round-trip text,
// ".0" appended to whole values, no exponent for ordinary prices.
std::string format_double(double value);

}  // namespace quorvane::tws
