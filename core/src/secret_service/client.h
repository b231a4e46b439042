// A client of the freedesktop Secret Service on the D-Bus session bus: the
// default collection, unlocking without prompts, item search, creation,
// secret retrieval and deletion. Every bus call is bounded by the client's
// time limit, and no call ever waits on a user prompt: where the service asks
// for one, the prompt is dismissed and the operation fails with
// NoStorageAccess. Move-only; not thread-safe. Failures carry no secret.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quorvane/keyring.h"
#include "secret_service/connection.h"
#include "secret_service/message.h"
#include "secret_service/secure_bytes.h"
#include "secret_service/session.h"

namespace quorvane::secret_service {

struct ClientOptions {
    // Limit for each single bus call.
    std::chrono::milliseconds timeout{5000};
    // False opens a "plain" session without first trying encryption (to
    // exercise the fallback path against a service that supports both).
    bool allow_encryption = true;
};

class Client {
public:
    // Connects to the session bus; fails with NoStorageAccess if there is none.
    // Nothing is asked of the Secret Service yet.
    static std::expected<Client, keyring::Failure> connect(const ClientOptions& options = {});

    // The collection behind the alias "default"; NoStorageAccess if the
    // service has no such collection or is not on the bus.
    std::expected<std::string, keyring::Failure> default_collection();
    // The default collection (unlocked, as ensure_unlocked leaves it) and its
    // items whose attributes include all of `attributes`, with this client's
    // transfer session opened beside them: the calls that do not wait on each
    // other's answers travel together, so the service computes its half of
    // the key exchange while the rest is asked. Fails as the three calls
    // would in turn; a failure of the session shows only when it is used.
    struct Lookup {
        std::string collection;
        std::vector<std::string> items;
    };
    std::expected<Lookup, keyring::Failure> look_up(const std::vector<Attribute>& attributes);
    // Makes sure `collection` is unlocked. A collection that only a prompt
    // could unlock fails with NoStorageAccess (the prompt is dismissed).
    std::expected<void, keyring::Failure> ensure_unlocked(const std::string& collection);
    // Locks `collection` (Service.Lock).
    std::expected<void, keyring::Failure> lock(const std::string& collection);

    // The items of `collection` whose attributes include all of `attributes`.
    std::expected<std::vector<std::string>, keyring::Failure> search_items(const std::string& collection,
                                                                           const std::vector<Attribute>& attributes);
    // Creates an item in `collection`, or replaces the secret and label of the
    // item whose attributes are exactly `attributes`. Returns the item path.
    std::expected<std::string, keyring::Failure> create_item(const std::string& collection, const std::string& label,
                                                             const std::vector<Attribute>& attributes,
                                                             std::span<const unsigned char> secret);
    // Replaces the secret of an existing item; its label and attributes stay.
    std::expected<void, keyring::Failure> set_secret(const std::string& item, std::span<const unsigned char> secret);
    // The item's secret, transferred through this client's session.
    std::expected<SecureBytes, keyring::Failure> get_secret(const std::string& item);
    // Deletes the item.
    std::expected<void, keyring::Failure> delete_item(const std::string& item);

    // The session's algorithm once a secret has been transferred.
    std::optional<Algorithm> session_algorithm() const;
    const Connection& connection() const { return connection_; }

private:
    Client(Connection connection, const ClientOptions& options)
        : connection_(std::move(connection)), options_(options) {}
    // Opens the transfer session on first use.
    std::expected<const Session*, keyring::Failure> session();
    // Dismisses `prompt` and returns the failure for an operation that needs it.
    keyring::Failure refuse_prompt(const std::string& prompt, std::string_view what);

    // The default collection from the reply to ReadAlias, the alias read
    // again a few times while the service answers it has none.
    std::expected<std::string, keyring::Failure> collection_from(std::expected<Message, BusError> reply);
    // Whether the collection is locked, from the reply to its Locked property.
    std::expected<bool, keyring::Failure> locked_from(std::expected<Message, BusError> reply);
    // Unlocks a `collection` found locked.
    std::expected<void, keyring::Failure> unlock(const std::string& collection);

    Connection connection_;
    ClientOptions options_;
    // The session, or why it could not be opened (kept until it is used).
    std::optional<std::expected<Session, keyring::Failure>> session_;
};

}  // namespace quorvane::secret_service
