// The broker login credentials a DXtrade connect uses, and where they come
// from: the in-memory session fields of the broker configuration when both
// are set, otherwise the keyring entries "username" and "password".
// Called from the main thread only.
#pragma once

#include <optional>
#include <string>

#include "quorvane/error.h"

namespace quorvane {

// A user name and password. Both strings are overwritten before their memory
// is released (on destruction and on assignment), so a copy that goes out of
// scope leaves no readable password behind.
struct Credentials {
    std::string username;
    std::string password;

    Credentials() = default;
    Credentials(std::string user, std::string pass) : username(std::move(user)), password(std::move(pass)) {}
    Credentials(const Credentials&) = default;
    Credentials(Credentials&& other) noexcept;
    Credentials& operator=(const Credentials& other);
    Credentials& operator=(Credentials&& other) noexcept;
    ~Credentials();
};

// Both session fields set: those two values, and the keyring is not touched.
// Otherwise (also when only one is set) the keyring's "username" entry, then
// its "password" entry. Failures are Config errors:
//   "Failed to load credentials: {keyring failure} — {hint}" for the user name,
//   with a hint chosen by the failure's kind, and
//   "Failed to load password from keyring: {keyring failure}" for the password.
Result<Credentials> load_credentials(const std::optional<std::string>& session_username,
                                     const std::optional<std::string>& session_password);

// The user name alone, by the same rule and with the same failure text as
// load_credentials, without reading the password (what an identity compares).
Result<std::string> load_login_name(const std::optional<std::string>& session_username,
                                    const std::optional<std::string>& session_password);

}  // namespace quorvane
