#include "quorvane/keyring.h"

#include <string>

namespace quorvane::keyring {

Failure Failure::no_entry() { return {Kind::NoEntry, "No matching entry found in secure storage"}; }
Failure Failure::no_storage_access(std::string_view cause) {
    return {Kind::NoStorageAccess, "Couldn't access platform secure storage: " + std::string(cause)};
}
Failure Failure::platform(std::string_view cause) {
    return {Kind::PlatformFailure, "Platform secure storage failure: " + std::string(cause)};
}
Failure Failure::bad_encoding() { return {Kind::BadEncoding, "Data is not UTF-8 encoded"}; }

// Until the Secret Service back end is built in, every entry is unreachable.
std::expected<void, Failure> store(std::string_view, std::string_view) {
    return std::unexpected(Failure::no_storage_access("no keyring back end in this build"));
}

std::expected<std::string, Failure> read(std::string_view) {
    return std::unexpected(Failure::no_storage_access("no keyring back end in this build"));
}

}  // namespace quorvane::keyring
