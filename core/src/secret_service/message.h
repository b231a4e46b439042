// RAII ownership of a libdbus message, and sequential writers and readers of
// its arguments. Not thread-safe: a message belongs to one thread at a time.
#pragma once

#include <dbus/dbus.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "secret_service/secure_bytes.h"

namespace quorvane::secret_service {

// Owns one reference to a DBusMessage. Move-only; an empty Message holds none.
class Message {
public:
    Message() = default;
    // Takes over a reference the caller owned.
    explicit Message(DBusMessage* adopted) : message_(adopted) {}
    ~Message();
    Message(Message&& other) noexcept : message_(std::exchange(other.message_, nullptr)) {}
    Message& operator=(Message&& other) noexcept;
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;

    // A method call; empty if libdbus is out of memory. All four names must
    // be valid D-Bus names (they are constants of this program).
    static Message method_call(const char* destination, const char* path, const char* interface,
                               const char* method);

    DBusMessage* get() const { return message_; }
    explicit operator bool() const { return message_ != nullptr; }

private:
    DBusMessage* message_ = nullptr;
};

// One string pair of an a{ss} attribute dictionary.
using Attribute = std::pair<std::string, std::string>;

// The Secret Service's Secret struct (oayays) as it travels on the bus.
struct WireSecret {
    std::string session;
    SecureBytes parameters;
    SecureBytes value;
    std::string content_type;
};

// Appends arguments to a message in order. A failure (libdbus out of memory)
// is sticky: later appends do nothing and ok() stays false.
// REQUIRES: every string is valid UTF-8 without NUL, every object path valid
// (libdbus aborts the process on malformed arguments; callers validate
// outside input with is_valid_utf8 first).
class MessageWriter {
public:
    explicit MessageWriter(Message& message);
    MessageWriter(const MessageWriter&) = delete;
    MessageWriter& operator=(const MessageWriter&) = delete;
    // Closes containers still open (only after a failure).
    ~MessageWriter();

    MessageWriter& string(const std::string& value);
    MessageWriter& object_path(const std::string& value);
    MessageWriter& boolean(bool value);
    MessageWriter& uint32(std::uint32_t value);
    MessageWriter& bytes(std::span<const unsigned char> value);  // ay
    MessageWriter& object_paths(const std::vector<std::string>& values);  // ao
    MessageWriter& attributes(const std::vector<Attribute>& values);  // a{ss}
    MessageWriter& variant_string(const std::string& value);  // v holding s
    MessageWriter& variant_bytes(std::span<const unsigned char> value);  // v holding ay
    MessageWriter& secret(const WireSecret& value);  // (oayays)
    // The properties argument of Collection.CreateItem, a{sv}: the label and
    // the attribute dictionary.
    MessageWriter& item_properties(const std::string& label, const std::vector<Attribute>& attributes);

    bool ok() const { return ok_; }

private:
    void open(int type, const char* signature);
    void close();
    void basic(int type, const void* value);
    DBusMessageIter& top() { return stack_.back(); }

    std::vector<DBusMessageIter> stack_;
    bool ok_ = true;
};

// Reads arguments of a message in order. Each read checks the D-Bus type of
// the current argument and advances past it; a mismatch returns false and
// leaves the reader where it was. Not for untrusted signatures beyond that.
class MessageReader {
public:
    explicit MessageReader(const Message& message);

    bool string(std::string& out);       // s
    bool object_path(std::string& out);  // o
    bool boolean(bool& out);             // b
    bool bytes(SecureBytes& out);        // ay
    bool object_paths(std::vector<std::string>& out);  // ao
    bool secret(WireSecret& out);        // (oayays)
    // Steps into the container (array, variant, struct, dict entry) at the
    // current position, after checking its type; leave() steps back out and
    // on to the argument after it.
    bool enter(int container_type);
    void leave();
    int current_type();

private:
    bool basic_string(int type, std::string& out);
    DBusMessageIter& top() { return stack_.back(); }

    std::vector<DBusMessageIter> stack_;
};

// True if `text` is well-formed UTF-8 (no overlong forms, surrogates or code
// points past U+10FFFF); NUL bytes are allowed. Makes no copy of `text`.
bool is_utf8(std::string_view text);
// True if `text` is well-formed UTF-8 without NUL bytes, so libdbus accepts it
// as a string argument.
bool is_valid_utf8(std::string_view text);

}  // namespace quorvane::secret_service
