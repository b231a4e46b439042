// A D-Bus error reply or local libdbus failure, and how the keyring reports
// it: which bus errors mean "storage not accessible" and which are platform
// failures.
#pragma once

#include <string>
#include <string_view>

#include "quorvane/keyring.h"

namespace quorvane::secret_service {

struct BusError {
    std::string name;     // e.g. "org.freedesktop.DBus.Error.ServiceUnknown"
    std::string message;  // the sender's explanation
};

// The keyring failure for `error` raised by `operation` (a short phrase such as
// "ReadAlias"). No Secret Service on the bus, no answer in time, a lost bus
// and a locked object are NoStorageAccess; everything else is PlatformFailure.
keyring::Failure to_failure(const BusError& error, std::string_view operation);

}  // namespace quorvane::secret_service
