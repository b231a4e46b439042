// The desktop keyring entries that hold the broker credentials: service
// "quorvane", entry names "username" and "password". Called from the main
// thread only (at configuration load and at connect).
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace quorvane::keyring {

inline constexpr std::string_view kService = "quorvane";

// The CMake option that builds the Secret Service back end; named in the hint
// a user sees when no keyring back end can be reached.
inline constexpr std::string_view kBackendOption = "QUORVANE_WITH_SECRET_SERVICE";

struct Failure {
    enum class Kind { NoEntry, NoStorageAccess, PlatformFailure, BadEncoding, TooLong, Invalid, Ambiguous };
    Kind kind;
    std::string text;  // the full display text, e.g. "No matching entry found in secure storage"

    static Failure no_entry();
    static Failure no_storage_access(std::string_view cause);
    static Failure platform(std::string_view cause);
    static Failure bad_encoding();
};

// Stores `secret` as the entry's secret, replacing any stored value.
std::expected<void, Failure> store(std::string_view entry, std::string_view secret);

// Reads the entry's secret.
std::expected<std::string, Failure> read(std::string_view entry);

}  // namespace quorvane::keyring
