/*
 * Builds and parses D-Bus message arguments through a stack of libdbus iterators. The bottom entry
 * stands at the message's top level, and each open container adds one, so reads and appends act on
 * the innermost container. The writer's composite methods nest open() and close() around simpler
 * appends, and its first failure turns the rest into no-ops, so a chain needs just one ok() check
 * before sending. The reader checks the type, takes the value, then advances.
 */
#include "secret_service/message.h"

#include "quorvane/utf8.h"

#include <climits>

namespace quorvane::secret_service {

Message::~Message() {
    if (message_ != nullptr) dbus_message_unref(message_);
}

Message& Message::operator=(Message&& other) noexcept {
    if (this != &other) {
        if (message_ != nullptr) dbus_message_unref(message_);
        message_ = std::exchange(other.message_, nullptr);
    }
    return *this;
}

// An allocation failure gives an empty Message, which the writer's constructor turns into ok() ==
// false.
Message Message::method_call(const char* destination, const char* path, const char* interface, const char* method) {
    return Message(dbus_message_new_method_call(destination, path, interface, method));
}

bool is_utf8(std::string_view text) { return utf8::valid(text); }

// NUL is well-formed UTF-8, but the writer passes C strings, so "ab\0cd" would go out as "ab".
bool is_valid_utf8(std::string_view text) {
    return text.find('\0') == std::string_view::npos && is_utf8(text);
}

// --- MessageWriter ---

MessageWriter::MessageWriter(Message& message) {
    stack_.emplace_back();
    if (!message) {
        ok_ = false;
        return;
    }
    dbus_message_iter_init_append(message.get(), &top());
}

// After a failure close() no longer pops, so open containers remain here. They are abandoned from
// the innermost outwards, each against its parent, as libdbus requires before the message is
// released.
MessageWriter::~MessageWriter() {
    while (stack_.size() > 1) {
        DBusMessageIter child = stack_.back();
        stack_.pop_back();
        dbus_message_iter_abandon_container_if_open(&top(), &child);
    }
}

void MessageWriter::open(int type, const char* signature) {
    if (!ok_) return;
    DBusMessageIter child;
    if (!dbus_message_iter_open_container(&top(), type, signature, &child)) {
        ok_ = false;
        return;
    }
    // Pushed only on success, so the destructor never sees a child that was not opened.
    stack_.push_back(child);
}

void MessageWriter::close() {
    if (!ok_ || stack_.size() < 2) return;
    DBusMessageIter child = stack_.back();
    stack_.pop_back();
    if (!dbus_message_iter_close_container(&top(), &child)) ok_ = false;
}

void MessageWriter::basic(int type, const void* value) {
    if (!ok_) return;
    if (!dbus_message_iter_append_basic(&top(), type, value)) ok_ = false;
}

// libdbus takes the address of the value, which for text is the address of the pointer, not the
// pointer itself.
MessageWriter& MessageWriter::string(const std::string& value) {
    const char* text = value.c_str();
    basic(DBUS_TYPE_STRING, &text);
    return *this;
}

MessageWriter& MessageWriter::object_path(const std::string& value) {
    const char* text = value.c_str();
    basic(DBUS_TYPE_OBJECT_PATH, &text);
    return *this;
}

// D-Bus booleans are 32 bits wide in libdbus; the address of a one-byte bool would make it read
// past the variable.
MessageWriter& MessageWriter::boolean(bool value) {
    const dbus_bool_t flag = value ? TRUE : FALSE;
    basic(DBUS_TYPE_BOOLEAN, &flag);
    return *this;
}

MessageWriter& MessageWriter::uint32(std::uint32_t value) {
    const dbus_uint32_t number = value;
    basic(DBUS_TYPE_UINT32, &number);
    return *this;
}

MessageWriter& MessageWriter::bytes(std::span<const unsigned char> value) {
    open(DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE_AS_STRING);
    // libdbus counts elements in an int. A longer span fails before the cast, leaving the array
    // for the destructor to abandon.
    if (ok_ && value.size() > INT_MAX) ok_ = false;
    if (ok_) {
        const unsigned char* data = value.data();
        if (!dbus_message_iter_append_fixed_array(&top(), DBUS_TYPE_BYTE, &data, static_cast<int>(value.size()))) {
            ok_ = false;
        }
    }
    close();
    return *this;
}

MessageWriter& MessageWriter::object_paths(const std::vector<std::string>& values) {
    open(DBUS_TYPE_ARRAY, DBUS_TYPE_OBJECT_PATH_AS_STRING);
    for (const auto& value : values) object_path(value);
    close();
    return *this;
}

// An empty list still writes an empty a{ss} array. Dict entries take no signature of their own
// because the array's "{ss}" already fixes it.
MessageWriter& MessageWriter::attributes(const std::vector<Attribute>& values) {
    open(DBUS_TYPE_ARRAY, "{ss}");
    for (const auto& [name, value] : values) {
        open(DBUS_TYPE_DICT_ENTRY, nullptr);
        string(name);
        string(value);
        close();
    }
    close();
    return *this;
}

MessageWriter& MessageWriter::variant_string(const std::string& value) {
    open(DBUS_TYPE_VARIANT, DBUS_TYPE_STRING_AS_STRING);
    string(value);
    close();
    return *this;
}

MessageWriter& MessageWriter::variant_bytes(std::span<const unsigned char> value) {
    open(DBUS_TYPE_VARIANT, "ay");
    bytes(value);
    close();
    return *this;
}

MessageWriter& MessageWriter::secret(const WireSecret& value) {
    open(DBUS_TYPE_STRUCT, nullptr);
    object_path(value.session);
    bytes(value.parameters.span());
    bytes(value.value.span());
    string(value.content_type);
    close();
    return *this;
}

MessageWriter& MessageWriter::item_properties(const std::string& label, const std::vector<Attribute>& attribute_list) {
    open(DBUS_TYPE_ARRAY, "{sv}");
    open(DBUS_TYPE_DICT_ENTRY, nullptr);
    string("org.freedesktop.Secret.Item.Label");
    variant_string(label);
    close();
    open(DBUS_TYPE_DICT_ENTRY, nullptr);
    string("org.freedesktop.Secret.Item.Attributes");
    open(DBUS_TYPE_VARIANT, "a{ss}");
    attributes(attribute_list);
    // Closes the variant, its dict entry, then the outer array; attributes() has already closed
    // the inner one.
    close();
    close();
    close();
    return *this;
}

// --- MessageReader ---

MessageReader::MessageReader(const Message& message) {
    stack_.emplace_back();
    if (!message || !dbus_message_iter_init(message.get(), &top())) {
        // No arguments: every read reports a mismatch.
        stack_.clear();
    }
}

// An empty stack, or the end of a container, gives DBUS_TYPE_INVALID, which matches no requested
// type and so makes reads return false.
int MessageReader::current_type() {
    if (stack_.empty()) return DBUS_TYPE_INVALID;
    return dbus_message_iter_get_arg_type(&top());
}

bool MessageReader::basic_string(int type, std::string& out) {
    if (current_type() != type) return false;
    const char* text = nullptr;
    dbus_message_iter_get_basic(&top(), &text);
    // The text belongs to the message, so it is copied for the caller.
    out = text != nullptr ? text : "";
    dbus_message_iter_next(&top());
    return true;
}

bool MessageReader::string(std::string& out) { return basic_string(DBUS_TYPE_STRING, out); }
bool MessageReader::object_path(std::string& out) { return basic_string(DBUS_TYPE_OBJECT_PATH, out); }

bool MessageReader::boolean(bool& out) {
    if (current_type() != DBUS_TYPE_BOOLEAN) return false;
    dbus_bool_t flag = FALSE;
    dbus_message_iter_get_basic(&top(), &flag);
    out = flag != FALSE;
    dbus_message_iter_next(&top());
    return true;
}

// The element type comes from the signature, so an empty byte array is accepted and yields empty
// SecureBytes, while an array of strings is refused.
bool MessageReader::bytes(SecureBytes& out) {
    if (current_type() != DBUS_TYPE_ARRAY || dbus_message_iter_get_element_type(&top()) != DBUS_TYPE_BYTE) {
        return false;
    }
    DBusMessageIter child;
    dbus_message_iter_recurse(&top(), &child);
    const unsigned char* data = nullptr;
    int count = 0;
    dbus_message_iter_get_fixed_array(&child, &data, &count);
    out = count > 0 ? SecureBytes(data, static_cast<std::size_t>(count)) : SecureBytes();
    dbus_message_iter_next(&top());
    return true;
}

// `out` is cleared only once the type matches. The loop ends when the array runs out, and leave()
// then moves past it.
bool MessageReader::object_paths(std::vector<std::string>& out) {
    if (current_type() != DBUS_TYPE_ARRAY || dbus_message_iter_get_element_type(&top()) != DBUS_TYPE_OBJECT_PATH) {
        return false;
    }
    enter(DBUS_TYPE_ARRAY);
    out.clear();
    std::string path;
    while (object_path(path)) out.push_back(path);
    leave();
    return true;
}

bool MessageReader::secret(WireSecret& out) {
    if (current_type() != DBUS_TYPE_STRUCT) return false;
    // Kept so that a struct with the wrong fields can be undone: the child is popped without
    // advancing and the position restored. Fields of `out` read before the mismatch keep their new
    // values.
    DBusMessageIter saved = top();
    enter(DBUS_TYPE_STRUCT);
    const bool complete = object_path(out.session) && bytes(out.parameters) && bytes(out.value) &&
                          string(out.content_type);
    stack_.pop_back();
    if (!complete) {
        top() = saved;
        return false;
    }
    dbus_message_iter_next(&top());
    return true;
}

bool MessageReader::enter(int container_type) {
    if (current_type() != container_type) return false;
    DBusMessageIter child;
    dbus_message_iter_recurse(&top(), &child);
    stack_.push_back(child);
    return true;
}

void MessageReader::leave() {
    // The bottom iterator is never popped, so an unmatched leave() does nothing.
    if (stack_.size() < 2) return;
    stack_.pop_back();
    dbus_message_iter_next(&top());
}

}  // namespace quorvane::secret_service
