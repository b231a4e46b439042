// The desktop keyring entries that hold the broker credentials: service
// "quorvane", entry names "username" and "password". Called from the main
// thread only (at configuration load and at connect).
//
// Each operation opens its own connection to the Secret Service on the D-Bus
// session bus and closes it before returning; nothing is cached. Every bus
// call is bounded by a time limit of a few seconds, and the program never
// shows a prompt: a missing session bus, a missing Secret Service, or a
// default collection that could only be unlocked interactively all fail
// promptly with Kind::NoStorageAccess. Failure texts never contain a secret.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
    // "Attribute {name} is invalid: {reason}"
    static Failure invalid(std::string_view name, std::string_view reason);
    // "Entry is matched by {count} credentials: {items}", the items listed by
    // their Secret Service object paths.
    static Failure ambiguous(const std::vector<std::string>& items);

    friend bool operator==(const Failure&, const Failure&) = default;
};

// True when this build talks to the Secret Service; false when it was built
// without it, and then every operation fails with Kind::NoStorageAccess.
bool has_secret_service_backend();

// One keyring entry: the stored item whose attributes are `service` and
// `username` = `user`. Opening an entry touches nothing; each operation
// connects anew. Stored items carry the schema "org.freedesktop.Secret.Generic"
// and the label "{service} {user}", in the default collection.
class Entry {
public:
    Entry(std::string service, std::string user) : service_(std::move(service)), user_(std::move(user)) {}

    // Stores `secret`, replacing the stored secret of the one matching item.
    // Fails with Kind::Ambiguous if several items match.
    std::expected<void, Failure> store(std::string_view secret) const;
    // The stored secret as UTF-8 text; Kind::NoEntry if no item matches,
    // Kind::BadEncoding if the stored bytes are not UTF-8.
    std::expected<std::string, Failure> read() const;
    // Deletes the one matching item; Kind::NoEntry if there is none.
    std::expected<void, Failure> remove() const;

    const std::string& service() const { return service_; }
    const std::string& user() const { return user_; }

private:
    std::string service_;
    std::string user_;
};

// The entry of service "quorvane" named `name` ("username" or "password").
Entry get_entry(std::string_view name);

// Stores `secret` as the entry's secret, replacing any stored value.
std::expected<void, Failure> store(std::string_view entry, std::string_view secret);

// Reads the entry's secret.
std::expected<std::string, Failure> read(std::string_view entry);

}  // namespace quorvane::keyring
