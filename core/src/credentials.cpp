/*
 * Holds a username and password whose buffers are overwritten before they are released, and loads
 * them from the session or the OS keyring. Session values win, but only when both are present;
 * otherwise both come from the keyring, the name first. A keyring failure becomes a config error,
 * and a failed name lookup also carries a hint on what to do.
 */
#include "quorvane/credentials.h"

#include <openssl/crypto.h>

#include "quorvane/keyring.h"

namespace quorvane {
namespace {

// Overwrites the string's whole buffer (capacity, not just size) and empties it.
void wipe(std::string& text) {
    // OPENSSL_cleanse is used because a plain memset before a free may be optimized away.
    if (text.capacity() != 0) OPENSSL_cleanse(text.data(), text.capacity());
    text.clear();
}

std::string hint_for(keyring::Failure::Kind kind) {
    switch (kind) {
    case keyring::Failure::Kind::NoEntry:
        return "No credentials saved. Open Settings and enter your broker username/password.";
    case keyring::Failure::Kind::NoStorageAccess:
        return "No keyring backend available. Ensure gnome-keyring-daemon is running and the `" +
               std::string(keyring::kBackendOption) + "` feature is enabled.";
    default:
        return "Check that your OS keyring service is running.";
    }
}

}  // namespace

Credentials::Credentials(Credentials&& other) noexcept
    : username(std::move(other.username)), password(std::move(other.password)) {
    // A short string is moved by copying its inline buffer: wipe the source.
    wipe(other.username);
    wipe(other.password);
}

Credentials& Credentials::operator=(const Credentials& other) {
    if (this != &other) {
        // The old buffers are wiped first, since assigning a longer string may free them with the
        // old secret still inside; the self check keeps this from erasing the source.
        wipe(username);
        wipe(password);
        username = other.username;
        password = other.password;
    }
    return *this;
}

Credentials& Credentials::operator=(Credentials&& other) noexcept {
    if (this != &other) {
        wipe(username);
        wipe(password);
        username = std::move(other.username);
        password = std::move(other.password);
        wipe(other.username);
        wipe(other.password);
    }
    return *this;
}

Credentials::~Credentials() {
    wipe(username);
    wipe(password);
}

Result<std::string> load_login_name(const std::optional<std::string>& session_username,
                                    const std::optional<std::string>& session_password) {
    // A username alone is not enough: it could then be paired with the keyring password of another
    // login.
    if (session_username && session_password) return *session_username;
    auto username = keyring::read("username");
    if (!username) {
        return fail(Error::config("Failed to load credentials: " + username.error().text + " \u2014 " +
                                  hint_for(username.error().kind)));
    }
    return std::move(*username);
}

Result<Credentials> load_credentials(const std::optional<std::string>& session_username,
                                     const std::optional<std::string>& session_password) {
    if (session_username && session_password) return Credentials(*session_username, *session_password);

    auto username = load_login_name(session_username, session_password);
    if (!username) return fail(username.error());
    Credentials credentials;
    credentials.username = std::move(*username);
    // The moved-from local may still hold a short name in its inline buffer, and a plain
    // std::string does not wipe itself.
    wipe(*username);
    auto password = keyring::read("password");
    // Returning here destroys credentials, which wipes the name already loaded.
    if (!password) return fail(Error::config("Failed to load password from keyring: " + password.error().text));
    credentials.password = std::move(*password);
    wipe(*password);
    return credentials;
}

}  // namespace quorvane
