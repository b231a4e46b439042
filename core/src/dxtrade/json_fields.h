// Records read from a json::Document by a table of fields. Each record type R
// declares `template <> struct Table<R>` with its name and one entry per field
// (key, value codec, presence); `read_record` does the rest:
//   - object form: keys matched exactly, unknown keys ignored, a listed key
//     given twice is an error, a missing required key is an error;
//   - array form: the values in table order; a surplus element is an error, a
//     missing trailing element is allowed only for defaulted fields;
//   - presence: required (absent is an error), optional (absent or null give
//     none), defaulted (absent gives the empty value; null is passed to the
//     codec, which refuses it unless the type takes null).
// Codecs are small structs with `using type` and a static `read`; the errors
// they report name the problem the way the reader's messages do.
#pragma once

#include <array>
#include <limits>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "dxtrade/json_reader.h"

namespace quorvane::dxtrade::json {

enum class Presence : std::uint8_t { Required, Optional, Defaulted };

template <typename R>
struct Field {
    std::string_view key;
    Presence presence;
    bool (*read)(R& record, const Document& doc, std::uint32_t index, ReadError& error);
};

// Specialised once per record: `static constexpr std::string_view name` and
// `static constexpr std::array fields`.
template <typename R>
struct Table;

inline bool invalid_type(const Document& doc, std::uint32_t index, std::string_view expected, ReadError& error) {
    error.message = fmt::format("invalid type: {}, expected {}", unexpected_text(ValueRef{&doc, index}), expected);
    error.pos = doc.offset(index);
    return false;
}

inline bool invalid_value(const Document& doc, std::uint32_t index, std::string_view expected, ReadError& error) {
    error.message = fmt::format("invalid value: {}, expected {}", unexpected_text(ValueRef{&doc, index}), expected);
    error.pos = doc.offset(index);
    return false;
}

// ---- value codecs ---------------------------------------------------------

struct Text {
    using type = std::string;
    static bool read(const Document& doc, std::uint32_t index, std::string& out, ReadError& error) {
        const Node& node = doc.node(index);
        if (node.kind() != Kind::String) return invalid_type(doc, index, "a string", error);
        out.clear();
        append_string_value(node, out);
        return true;
    }
};

// A JSON number without fraction or exponent that fits the target type.
template <typename I>
struct Integer {
    using type = I;
    static constexpr std::string_view expected = sizeof(I) == 8 ? "i64" : "i32";
    static bool read(const Document& doc, std::uint32_t index, I& out, ReadError& error) {
        const Node& node = doc.node(index);
        if (node.kind() == Kind::Int) {
            if (node.i < std::numeric_limits<I>::min() || node.i > std::numeric_limits<I>::max())
                return invalid_value(doc, index, expected, error);
            out = static_cast<I>(node.i);
            return true;
        }
        if (node.kind() == Kind::UInt) return invalid_value(doc, index, expected, error);
        return invalid_type(doc, index, expected, error);
    }
};
using I64 = Integer<std::int64_t>;
using I32 = Integer<std::int32_t>;

// Any JSON number, as a 64-bit float.
struct Number {
    using type = double;
    static bool read(const Document& doc, std::uint32_t index, double& out, ReadError& error) {
        const Node& node = doc.node(index);
        switch (node.kind()) {
        case Kind::Int: out = static_cast<double>(node.i); return true;
        case Kind::UInt: out = static_cast<double>(node.u); return true;
        case Kind::Float: out = node.f; return true;
        default: return invalid_type(doc, index, "f64", error);
        }
    }
};

struct Bool {
    using type = bool;
    static bool read(const Document& doc, std::uint32_t index, bool& out, ReadError& error) {
        const Node& node = doc.node(index);
        if (node.kind() == Kind::True || node.kind() == Kind::False) {
            out = node.kind() == Kind::True;
            return true;
        }
        return invalid_type(doc, index, "a boolean", error);
    }
};

// Any JSON value, copied out of the document.
struct AnyJson {
    using type = Json;
    static bool read(const Document& doc, std::uint32_t index, Json& out, ReadError&) {
        out = to_json(ValueRef{&doc, index});
        return true;
    }
};

// Any JSON value, borrowed from the document (valid while the document lives).
struct AnyRef {
    using type = ValueRef;
    static bool read(const Document& doc, std::uint32_t index, ValueRef& out, ReadError&) {
        out = ValueRef{&doc, index};
        return true;
    }
};

template <typename C>
struct ListOf {
    using type = std::vector<typename C::type>;
    static bool read(const Document& doc, std::uint32_t index, type& out, ReadError& error) {
        const Node& node = doc.node(index);
        if (node.kind() != Kind::Array) return invalid_type(doc, index, "a sequence", error);
        out.clear();
        out.reserve(node.len);
        // A list of many large records (64,000 orders are 53 MB) is fresh
        // memory, faulted in as it is written.
        advise_huge_pages(out.data(), out.capacity() * sizeof(typename C::type));
        std::uint32_t child = index + 1;
        for (std::uint32_t k = 0; k < node.len; ++k) {
            if (!C::read(doc, child, out.emplace_back(), error)) return false;
            child = doc.node(child).end;
        }
        return true;
    }
};

// An object's members as a map; a repeated key keeps its last value.
template <typename C>
struct MapOf {
    using type = std::map<std::string, typename C::type>;
    static bool read(const Document& doc, std::uint32_t index, type& out, ReadError& error) {
        const Node& node = doc.node(index);
        if (node.kind() != Kind::Object) return invalid_type(doc, index, "a map", error);
        out.clear();
        std::uint32_t child = index + 1;
        for (std::uint32_t k = 0; k < node.len; ++k) {
            typename C::type value{};
            if (!C::read(doc, child + 1, value, error)) return false;
            out.insert_or_assign(string_value(doc.node(child)), std::move(value));
            child = doc.node(child + 1).end;
        }
        return true;
    }
};

template <typename R>
bool read_record(const Document& doc, std::uint32_t index, R& out, ReadError& error);

template <typename R>
struct RecordOf {
    using type = R;
    static bool read(const Document& doc, std::uint32_t index, R& out, ReadError& error) {
        return read_record(doc, index, out, error);
    }
};

// Codecs that take the whole optional slot (they decide what null means).
// `nullable = true` marks them for the Optional presence.

// The push stream's NaN-tolerant number: null -> none; a number -> its value
// (NaN -> none); "NaN"/"nan" -> none; another string -> parsed as a decimal
// float (sign, fraction, exponent, inf, nan), an error when it does not parse;
// a bool, array or object -> "invalid type".
struct NanTolerant {
    using type = std::optional<double>;
    static constexpr bool nullable = true;
    static bool read(const Document& doc, std::uint32_t index, std::optional<double>& out, ReadError& error);
};

// The domain records' nan_as_none: a number -> its value; anything else
// (null, text, bool, array, object) -> none, never an error.
struct NanAsNone {
    using type = std::optional<double>;
    static constexpr bool nullable = true;
    static bool read(const Document& doc, std::uint32_t index, std::optional<double>& out, ReadError&) {
        const Node& node = doc.node(index);
        switch (node.kind()) {
        case Kind::Int: out = static_cast<double>(node.i); break;
        case Kind::UInt: out = static_cast<double>(node.u); break;
        case Kind::Float: out = node.f; break;
        default: out.reset(); break;
        }
        return true;
    }
};

// string_or_number: null -> none; a string -> its text; a number -> its JSON
// text; a bool, array or object -> its compact JSON text.
struct StringOrNumber {
    using type = std::optional<std::string>;
    static constexpr bool nullable = true;
    static bool read(const Document& doc, std::uint32_t index, std::optional<std::string>& out, ReadError&) {
        const Node& node = doc.node(index);
        if (node.kind() == Kind::Null) out.reset();
        else out = value_to_string(ValueRef{&doc, index});
        return true;
    }
};

template <typename C>
concept NullableCodec = requires { requires C::nullable; };

// ---- field declarations ---------------------------------------------------

template <typename M>
struct member_pointer_traits;
template <typename R, typename T>
struct member_pointer_traits<T R::*> {
    using record = R;
    using type = T;
};
template <auto Member>
using record_of = typename member_pointer_traits<decltype(Member)>::record;

template <auto Member, typename C, Presence P>
bool read_member(record_of<Member>& record, const Document& doc, std::uint32_t index, ReadError& error) {
    auto& slot = record.*Member;
    if constexpr (P == Presence::Optional && !NullableCodec<C>) {
        if (doc.node(index).kind() == Kind::Null) {
            slot.reset();
            return true;
        }
        return C::read(doc, index, slot.emplace(), error);
    } else {
        return C::read(doc, index, slot, error);
    }
}

template <auto Member, typename C>
constexpr Field<record_of<Member>> required(std::string_view key) {
    return {key, Presence::Required, &read_member<Member, C, Presence::Required>};
}
template <auto Member, typename C>
constexpr Field<record_of<Member>> optional(std::string_view key) {
    return {key, Presence::Optional, &read_member<Member, C, Presence::Optional>};
}
template <auto Member, typename C>
constexpr Field<record_of<Member>> defaulted(std::string_view key) {
    return {key, Presence::Defaulted, &read_member<Member, C, Presence::Defaulted>};
}

// ---- the record reader ----------------------------------------------------

// Byte equality for short keys, inline and in word loads (a call to memcmp
// or a byte loop costs more than comparing a typical 6 to 16 byte key).
inline bool same_bytes(const char* a, const char* b, std::size_t n) {
    const auto word = [](const char* p) {
        std::uint64_t w = 0;
        std::memcpy(&w, p, 8);
        return w;
    };
    const auto half = [](const char* p) {
        std::uint32_t w = 0;
        std::memcpy(&w, p, 4);
        return w;
    };
    if (n >= 8) {
        for (std::size_t k = 0; k + 8 < n; k += 8)
            if (word(a + k) != word(b + k)) return false;
        return word(a + n - 8) == word(b + n - 8);  // the last 8 bytes, overlapping
    }
    if (n >= 4) return half(a) == half(b) && half(a + n - 4) == half(b + n - 4);
    for (; n > 0; ++a, ++b, --n)
        if (*a != *b) return false;
    return true;
}

// Open-addressed key index over a table, built once per record type.
template <typename R>
class KeyIndex {
public:
    static constexpr std::size_t kSlots = 128;
    KeyIndex() {
        slots_.fill(kEmpty);
        const auto& fields = Table<R>::fields;
        static_assert(std::size(Table<R>::fields) <= 64, "a record has at most 64 fields");
        for (std::size_t i = 0; i < fields.size(); ++i) {
            std::size_t slot = hash(fields[i].key);
            while (slots_[slot] != kEmpty) slot = (slot + 1) % kSlots;
            slots_[slot] = static_cast<std::uint8_t>(i);
        }
    }
    // The field number of `key`, or -1.
    int find(std::string_view key) const {
        const auto& fields = Table<R>::fields;
        for (std::size_t slot = hash(key);; slot = (slot + 1) % kSlots) {
            const std::uint8_t i = slots_[slot];
            if (i == kEmpty) return -1;
            if (fields[i].key.size() == key.size() && same_bytes(fields[i].key.data(), key.data(), key.size()))
                return i;
        }
    }

private:
    static constexpr std::uint8_t kEmpty = 0xFF;
    static std::size_t hash(std::string_view key) {
        if (key.empty()) return 0;
        const auto c = [&](std::size_t i) { return static_cast<std::size_t>(static_cast<unsigned char>(key[i])); };
        return (key.size() * 31 + c(0) * 7 + c(key.size() / 2) * 5 + c(key.size() - 1) * 13) % kSlots;
    }
    std::array<std::uint8_t, kSlots> slots_{};
};

template <typename R>
bool read_record(const Document& doc, std::uint32_t index, R& out, ReadError& error) {
    constexpr auto& fields = Table<R>::fields;
    constexpr std::size_t count = std::size(Table<R>::fields);
    const Node& node = doc.node(index);
    if (node.kind() == Kind::Object) {
        static const KeyIndex<R> keys;
        std::uint64_t seen = 0;
        std::uint32_t child = index + 1;
        for (std::uint32_t k = 0; k < node.len; ++k) {
            const Node& key_node = doc.node(child);
            int field = -1;
            if (!key_node.escaped) {
                field = keys.find(std::string_view(key_node.text, key_node.len));
            } else {
                field = keys.find(string_value(key_node));
            }
            if (field >= 0) {
                const std::uint64_t bit = std::uint64_t{1} << field;
                if ((seen & bit) != 0) {
                    error.message = fmt::format("duplicate field `{}`", fields[static_cast<std::size_t>(field)].key);
                    error.pos = doc.offset(child);
                    return false;
                }
                seen |= bit;
                if (!fields[static_cast<std::size_t>(field)].read(out, doc, child + 1, error)) return false;
            }
            child = doc.node(child + 1).end;
        }
        for (std::size_t i = 0; i < count; ++i) {
            if (fields[i].presence == Presence::Required && (seen & (std::uint64_t{1} << i)) == 0) {
                error.message = fmt::format("missing field `{}`", fields[i].key);
                error.pos = doc.offset(index);
                return false;
            }
        }
        return true;
    }
    if (node.kind() == Kind::Array) {
        if (node.len > count) {
            error.message = fmt::format("invalid length {}, expected fewer elements in array", node.len);
            error.pos = doc.offset(index);
            return false;
        }
        std::uint32_t child = index + 1;
        for (std::uint32_t k = 0; k < node.len; ++k) {
            if (!fields[k].read(out, doc, child, error)) return false;
            child = doc.node(child).end;
        }
        for (std::size_t i = node.len; i < count; ++i) {
            if (fields[i].presence != Presence::Defaulted) {
                error.message = fmt::format("invalid length {}, expected {} with {} elements", node.len,
                                            Table<R>::name, count);
                error.pos = doc.offset(index);
                return false;
            }
        }
        return true;
    }
    return invalid_type(doc, index, Table<R>::name, error);
}

// Reads a whole text (white space around the value allowed) as one R. On
// failure `message` is the reader's text with line and column.
template <typename R>
bool read_whole(std::string_view text, R& out, std::string& message) {
    Document doc;
    ReadError error;
    if (!doc.parse_whole(text, error) || !read_record(doc, doc.root(), out, error)) {
        message = describe_at(text, error);
        return false;
    }
    return true;
}

}  // namespace quorvane::dxtrade::json
