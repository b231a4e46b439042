// A strict, single-pass JSON reader for the DXtrade push stream and REST
// replies. `parse_document` validates one JSON text (UTF-8, nesting bounded by
// kMaxDepth, numbers in range) and lays it out as a flat tape of nodes that
// point back into the source text, so records can be read from it without a
// tree of allocations. Cost is linear in the input size; nothing throws.
//
// A Document borrows its source text: the text must outlive the Document and
// every ValueRef taken from it. Not thread-safe; one Document per thread.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quorvane/error.h"
#include "quorvane/types.h"

namespace quorvane::dxtrade::json {

// Deepest array/object nesting accepted; deeper input is an error.
inline constexpr int kMaxDepth = 128;

enum class Kind : std::uint8_t { Null, False, True, Int, UInt, Float, String, Array, Object };

// One value of the tape, 16 bytes. Containers are followed by their
// elements (objects: key node, value subtree, key node, ...).
struct Node {
    union {
        const char* text;  // String: the raw content between the quotes; Array/Object: the bracket
        std::int64_t i;    // Int (any integer that fits i64)
        std::uint64_t u;   // UInt (integers above i64 max that fit u64)
        double f;          // Float
    };
    std::uint32_t len;         // String: raw byte length; Array/Object: element/member count;
                               // numbers and literals: byte offset in the source
    std::uint32_t end : 27;    // index of the first node after this subtree
    std::uint32_t kind_ : 4;   // a Kind
    std::uint32_t escaped : 1; // String: the raw content holds backslash escapes

    Kind kind() const { return static_cast<Kind>(kind_); }
};

// Most nodes one document may hold (the `end` field's range).
inline constexpr std::uint32_t kMaxNodes = (1u << 27) - 1;

// Fresh memory of kHugeAdviceFrom bytes or more (a large tape, the decoded
// records of a large list) is first touched one 2 MB page per fault rather
// than one 4 KB page: advise_huge_pages asks for transparent huge pages over
// the whole 2 MB pages inside [memory, memory + bytes); smaller ranges are
// left alone. Advice only: contents and ownership are unchanged.
inline constexpr std::size_t kHugePage = std::size_t{2} << 20;
inline constexpr std::size_t kHugeAdviceFrom = 4 * kHugePage;
void advise_huge_pages(const void* memory, std::size_t bytes);

// A reader error: the message names the problem ("expected value",
// "missing field `type`") and where it was found.
struct ReadError {
    std::string message;
    std::uint32_t pos = 0;
};

class Document {
public:
    // Reads one JSON value starting at `start` (leading white space allowed).
    // On success returns true and sets `*stop` to the offset just past the
    // value; the caller decides what may follow. On failure fills `error`.
    bool parse_value(std::string_view source, std::size_t start, std::size_t* stop, ReadError& error);

    // Reads a whole text as one document: white space around the value is
    // allowed, anything else after it is "trailing characters".
    bool parse_whole(std::string_view source, ReadError& error);

    std::string_view source() const { return source_; }
    const Node& node(std::uint32_t index) const { return tape_[index]; }
    std::uint32_t root() const { return 0; }
    // Byte offset of a node's value in the source (for error positions).
    std::uint32_t offset(std::uint32_t index) const;

    // Frees the tape when it holds room for more than `max_nodes` nodes; the
    // tape is otherwise kept so a reused Document does not allocate again.
    void trim(std::size_t max_nodes) {
        if (capacity_ > max_nodes) {
            tape_.reset();
            capacity_ = 0;
        }
    }

    // "{message} at line {L} column {C}" for an error found in this source.
    std::string describe(const ReadError& error) const;

private:
    bool value(int depth);
    bool string_node();
    bool number_node();
    bool fail(std::string message, std::size_t at);
    bool push(Kind kind, const char* text, std::uint32_t len, bool escaped = false);
    bool grow(std::size_t at_least);
    Node& last() { return tape_[size_ - 1]; }

    std::string_view source_;
    std::size_t p_ = 0;
    // The tape: size_ nodes in use out of capacity_. Nodes are trivial, so
    // room that is reserved but not reached is never written (nor faulted in).
    struct FreeTape {
        void operator()(Node* tape) const { std::free(tape); }
    };
    using TapePtr = std::unique_ptr<Node[], FreeTape>;
    TapePtr tape_;
    std::uint32_t size_ = 0;
    std::uint32_t capacity_ = 0;
    ReadError* error_ = nullptr;
};

// "{message} at line {L} column {C}" with L and C 1-based, counted in bytes.
std::string describe_at(std::string_view source, const ReadError& error);

// A borrowed view of one value of a Document.
struct ValueRef {
    const Document* doc = nullptr;
    std::uint32_t index = 0;

    const Node& node() const { return doc->node(index); }
    Kind kind() const { return node().kind(); }
    bool is_null() const { return doc == nullptr || kind() == Kind::Null; }
    // The member named `key` of an object (the last one when repeated), or a
    // null ref when this is not an object or has no such member.
    ValueRef member(std::string_view key) const;
};

// The decoded text of a String node (escapes resolved). REQUIRES: kind String.
std::string string_value(const Node& node);
// Appends the decoded text of a String node to `out`.
void append_string_value(const Node& node, std::string& out);
// True when the String node's decoded text equals `text`.
bool string_equals(const Node& node, std::string_view text);

// The value as an owned JSON value (objects keep the last of repeated keys).
Json to_json(ValueRef value);

// Compact JSON text of a value: members in ascending key order, floats in the
// shortest round-trip form with ".0" on whole values.
std::string compact_text(const Json& value);
std::string compact_text(ValueRef value);

// Text of a value: null -> "", a string -> its contents, a number -> its JSON
// text ("42", "1.5", "100.0"), anything else -> its compact JSON text.
std::string value_to_string(const Json& value);
std::string value_to_string(ValueRef value);

// Short name of the JSON kind for "invalid type" messages, serde-style:
// `string "abc"`, `integer `5``, `floating point `1.5``, `null`, `boolean `true``,
// `sequence`, `map`.
std::string unexpected_text(ValueRef value);

}  // namespace quorvane::dxtrade::json
