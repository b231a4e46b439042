// A private connection to a D-Bus message bus, with method calls that each
// give up after a fixed time limit: blocking ones, and ones sent at once whose
// replies are waited for later, so that several calls travel together. Move-
// only RAII: the connection is closed and released on destruction. Not
// thread-safe; one thread uses it.
#pragma once

#include <dbus/dbus.h>

#include <chrono>
#include <expected>
#include <string>
#include <utility>

#include "secret_service/bus_error.h"
#include "secret_service/message.h"

namespace quorvane::secret_service {

// Why a session bus could not be reached.
struct ConnectFailure {
    enum class Kind {
        NoAddress,     // DBUS_SESSION_BUS_ADDRESS unset or empty
        Autolaunch,    // the address asks for autolaunch, which is never done
        Unreachable,   // the bus did not accept the connection or the Hello call
    };
    Kind kind;
    std::string cause;  // readable, without secrets
};

// A call sent and not yet answered. Move-only; dropping it unanswered drops
// the reply when it comes. Valid while the connection that sent it lives.
class PendingReply {
public:
    PendingReply() = default;
    ~PendingReply();
    PendingReply(PendingReply&& other) noexcept : pending_(std::exchange(other.pending_, nullptr)) {}
    PendingReply& operator=(PendingReply&& other) noexcept;
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    // Waits for the reply (the time limit counts from the send); an error
    // reply, a time-out or a lost connection come back as BusError. Once only.
    std::expected<Message, BusError> wait();

private:
    friend class Connection;
    explicit PendingReply(DBusPendingCall* pending) : pending_(pending) {}
    DBusPendingCall* pending_ = nullptr;
};

class Connection {
public:
    // The session bus named by DBUS_SESSION_BUS_ADDRESS. Never autolaunches a
    // bus and never falls back to any other address.
    static std::expected<Connection, ConnectFailure> open_session_bus(std::chrono::milliseconds timeout);
    // The bus at `address` (a D-Bus server address such as "unix:path=...").
    static std::expected<Connection, ConnectFailure> open(const std::string& address,
                                                          std::chrono::milliseconds timeout);

    ~Connection();
    Connection(Connection&& other) noexcept
        : connection_(std::exchange(other.connection_, nullptr)), timeout_(other.timeout_),
          unique_name_(std::move(other.unique_name_)) {}
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Sends `call` and waits at most the connection's time limit for the
    // reply. An error reply, a time-out ("org.freedesktop.DBus.Error.NoReply")
    // or a lost connection come back as BusError.
    std::expected<Message, BusError> call(const Message& call) const;
    // Sends `call` without waiting; its reply is waited for with wait().
    std::expected<PendingReply, BusError> send(const Message& call) const;

    const std::string& unique_name() const { return unique_name_; }
    std::chrono::milliseconds timeout() const { return timeout_; }

private:
    Connection(DBusConnection* connection, std::chrono::milliseconds timeout)
        : connection_(connection), timeout_(timeout) {}
    void release();

    DBusConnection* connection_ = nullptr;
    std::chrono::milliseconds timeout_;
    std::string unique_name_;
};

}  // namespace quorvane::secret_service
