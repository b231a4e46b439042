/*
 * Sorts a D-Bus error into a keyring failure by its name alone; the error's message only adds
 * detail to the text. The first matching group decides, and a name in no group becomes a platform
 * failure that carries the operation, the name and the message.
 */
#include "secret_service/bus_error.h"

#include <dbus/dbus.h>

namespace quorvane::secret_service {

keyring::Failure to_failure(const BusError& error, std::string_view operation) {
    const std::string_view name = error.name;
    // Spawn errors are matched by prefix because the bus has a whole family of them for a service
    // it could not start.
    if (name == DBUS_ERROR_SERVICE_UNKNOWN || name == DBUS_ERROR_NAME_HAS_NO_OWNER ||
        name.starts_with("org.freedesktop.DBus.Error.Spawn.")) {
        return keyring::Failure::no_storage_access("no Secret Service on the D-Bus session bus (" + error.message +
                                                   ")");
    }
    // Three different names for the same outcome, a call left without an answer.
    if (name == DBUS_ERROR_NO_REPLY || name == DBUS_ERROR_TIMEOUT || name == DBUS_ERROR_TIMED_OUT) {
        return keyring::Failure::no_storage_access("the Secret Service did not answer " + std::string(operation) +
                                                   " in time");
    }
    if (name == DBUS_ERROR_DISCONNECTED || name == DBUS_ERROR_NO_SERVER) {
        return keyring::Failure::no_storage_access("lost the connection to the D-Bus session bus");
    }
    if (name == "org.freedesktop.Secret.Error.IsLocked") {
        return keyring::Failure::no_storage_access("the keyring collection is locked");
    }
    if (name == DBUS_ERROR_NO_MEMORY) return keyring::Failure::platform("out of memory");
    return keyring::Failure::platform(std::string(operation) + " failed: " + error.name + ": " + error.message);
}

}  // namespace quorvane::secret_service
