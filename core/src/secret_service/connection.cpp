#include "secret_service/connection.h"

#include <cstdlib>
#include <string_view>

namespace quorvane::secret_service {
namespace {

// Owns a DBusError for the length of one libdbus call.
class ErrorSlot {
public:
    // libdbus needs the error initialised before a call may fill it. Freeing is also valid when
    // nothing was set, and copying is deleted because two slots would free the same strings.
    ErrorSlot() { dbus_error_init(&error_); }
    ~ErrorSlot() { dbus_error_free(&error_); }
    ErrorSlot(const ErrorSlot&) = delete;
    ErrorSlot& operator=(const ErrorSlot&) = delete;

    DBusError* get() { return &error_; }
    bool is_set() const { return dbus_error_is_set(&error_) != FALSE; }
    // Copies both strings, since the destructor frees the originals; an unset error yields two
    // empty strings.
    BusError take() const {
        return {error_.name != nullptr ? error_.name : "", error_.message != nullptr ? error_.message : ""};
    }

private:
    DBusError error_;
};

// Clamps to 1..600000 ms: 5000 passes unchanged, 0 and -20 become 1, 900000 becomes 600000. A raw
// -1 would make libdbus use its own default limit.
int to_dbus_timeout(std::chrono::milliseconds timeout) {
    const auto ms = timeout.count();
    if (ms <= 0) return 1;
    return ms > 600000 ? 600000 : static_cast<int>(ms);
}

}  // namespace

std::expected<Connection, ConnectFailure> Connection::open_session_bus(std::chrono::milliseconds timeout) {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address == nullptr || *address == '\0') {
        return std::unexpected(ConnectFailure{ConnectFailure::Kind::NoAddress,
                                              "no D-Bus session bus (DBUS_SESSION_BUS_ADDRESS is not set)"});
    }
    return open(address, timeout);
}

// One autolaunch entry refuses the whole list, so "unix:path=/tmp/b;autolaunch:" fails even though
// its first entry might connect.
std::expected<Connection, ConnectFailure> Connection::open(const std::string& address,
                                                           std::chrono::milliseconds timeout) {
    // An address list may name several transports; refuse any autolaunch entry
    // rather than let libdbus spawn a bus.
    if (address.find("autolaunch:") != std::string::npos) {
        return std::unexpected(ConnectFailure{ConnectFailure::Kind::Autolaunch,
                                              "the D-Bus session bus address asks for autolaunch, which is not done"});
    }
    ErrorSlot error;
    DBusConnection* raw = dbus_connection_open_private(address.c_str(), error.get());
    if (raw == nullptr) {
        return std::unexpected(ConnectFailure{ConnectFailure::Kind::Unreachable,
                                              "cannot connect to the D-Bus session bus: " + error.take().message});
    }
    // With this flag on, libdbus would end the whole process when the bus goes away.
    dbus_connection_set_exit_on_disconnect(raw, FALSE);
    Connection connection(raw, timeout);

    // Registering on the bus by hand (not dbus_bus_register) keeps the Hello
    // call under the same time limit as every other call.
    Message hello = Message::method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "Hello");
    auto reply = connection.call(hello);
    if (!reply) {
        return std::unexpected(ConnectFailure{ConnectFailure::Kind::Unreachable,
                                              "the D-Bus session bus did not accept the connection: " +
                                                  reply.error().message});
    }
    MessageReader reader(*reply);
    std::string name;
    if (!reader.string(name)) {
        return std::unexpected(
            ConnectFailure{ConnectFailure::Kind::Unreachable, "the D-Bus session bus sent a malformed Hello reply"});
    }
    // libdbus does not learn the name from a Hello sent by hand, so it is told here, before the
    // move empties `name`.
    dbus_bus_set_unique_name(raw, name.c_str());
    connection.unique_name_ = std::move(name);
    return connection;
}

Connection::~Connection() { release(); }

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        release();
        connection_ = std::exchange(other.connection_, nullptr);
        timeout_ = other.timeout_;
        unique_name_ = std::move(other.unique_name_);
    }
    return *this;
}

void Connection::release() {
    if (connection_ == nullptr) return;
    // A private connection must be closed before its last reference is dropped; unref alone is an
    // error in libdbus.
    dbus_connection_close(connection_);
    dbus_connection_unref(connection_);
    connection_ = nullptr;
}

// Handles a moved-from connection and an empty message before libdbus sees a null pointer. The
// caller keeps its request; the reply's reference passes to the returned Message.
std::expected<Message, BusError> Connection::call(const Message& call) const {
    if (connection_ == nullptr) {
        return std::unexpected(BusError{DBUS_ERROR_DISCONNECTED, "not connected"});
    }
    if (!call) return std::unexpected(BusError{DBUS_ERROR_NO_MEMORY, "out of memory"});
    ErrorSlot error;
    DBusMessage* reply =
        dbus_connection_send_with_reply_and_block(connection_, call.get(), to_dbus_timeout(timeout_), error.get());
    if (reply == nullptr) {
        // libdbus turns an error reply into a null result with the error set, so a returned
        // Message is never an error reply.
        if (error.is_set()) return std::unexpected(error.take());
        return std::unexpected(BusError{DBUS_ERROR_FAILED, "no reply"});
    }
    return Message(reply);
}

std::expected<PendingReply, BusError> Connection::send(const Message& call) const {
    if (connection_ == nullptr) {
        return std::unexpected(BusError{DBUS_ERROR_DISCONNECTED, "not connected"});
    }
    if (!call) return std::unexpected(BusError{DBUS_ERROR_NO_MEMORY, "out of memory"});
    DBusPendingCall* pending = nullptr;
    if (!dbus_connection_send_with_reply(connection_, call.get(), &pending, to_dbus_timeout(timeout_))) {
        return std::unexpected(BusError{DBUS_ERROR_NO_MEMORY, "out of memory"});
    }
    // A connection already closed gives no pending call.
    if (pending == nullptr) return std::unexpected(BusError{DBUS_ERROR_DISCONNECTED, "not connected"});
    dbus_connection_flush(connection_);
    return PendingReply(pending);
}

PendingReply::~PendingReply() {
    if (pending_ == nullptr) return;
    dbus_pending_call_cancel(pending_);
    dbus_pending_call_unref(pending_);
}

PendingReply& PendingReply::operator=(PendingReply&& other) noexcept {
    if (this != &other) {
        PendingReply dropped(std::exchange(pending_, std::exchange(other.pending_, nullptr)));
    }
    return *this;
}

std::expected<Message, BusError> PendingReply::wait() {
    if (pending_ == nullptr) return std::unexpected(BusError{DBUS_ERROR_FAILED, "no reply"});
    DBusPendingCall* pending = std::exchange(pending_, nullptr);
    dbus_pending_call_block(pending);
    DBusMessage* reply = dbus_pending_call_steal_reply(pending);
    dbus_pending_call_unref(pending);
    if (reply == nullptr) return std::unexpected(BusError{DBUS_ERROR_FAILED, "no reply"});
    Message message(reply);
    ErrorSlot error;
    if (dbus_set_error_from_message(error.get(), reply)) return std::unexpected(error.take());
    return message;
}

}  // namespace quorvane::secret_service
