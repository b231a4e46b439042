/*
 * Stores, finds, reads and deletes secrets through the Secret Service on the D-Bus session bus. A
 * typical run is connect, default_collection, ensure_unlocked, then the item calls. Each request
 * is built as a message, checked for write failure, sent over connection_ and read back in the
 * order the service writes its values. Calls that carry a secret first need a transfer session,
 * which session() opens once and keeps. Where the service asks for a user prompt, the prompt is
 * dismissed and the call fails.
 */
#include "secret_service/client.h"

#include <algorithm>

#include "secret_service/names.h"

namespace quorvane::secret_service {
namespace {

// For a reply that arrived without an error but does not hold the expected types.
keyring::Failure malformed_reply(std::string_view operation) {
    return keyring::Failure::platform("the Secret Service sent a malformed reply to " + std::string(operation));
}

// Also the answer to a writer that is not ok(), since appending to a libdbus message fails for
// lack of memory.
keyring::Failure out_of_memory() { return keyring::Failure::platform("out of memory"); }

}  // namespace

// Whatever keeps the bus from opening is reported as storage that cannot be reached. No transfer
// session is opened yet; that waits for the first call that needs one.
std::expected<Client, keyring::Failure> Client::connect(const ClientOptions& options) {
    auto connection = Connection::open_session_bus(options.timeout);
    if (!connection) return std::unexpected(keyring::Failure::no_storage_access(connection.error().cause));
    return Client(std::move(*connection), options);
}

// Asks which collection the alias "default" points to. A successful reply can still name no
// collection, which the service expresses with the kNoObject path.
std::expected<std::string, keyring::Failure> Client::default_collection() {
    Message call = Message::method_call(kServiceName, kServicePath, kServiceInterface, "ReadAlias");
    MessageWriter writer(call);
    writer.string("default");
    if (!writer.ok()) return std::unexpected(out_of_memory());
    auto reply = connection_.call(call);
    if (!reply) return std::unexpected(to_failure(reply.error(), "ReadAlias"));
    MessageReader reader(*reply);
    std::string path;
    if (!reader.object_path(path)) return std::unexpected(malformed_reply("ReadAlias"));
    if (path == kNoObject) {
        return std::unexpected(keyring::Failure::no_storage_access("the Secret Service has no default collection"));
    }
    return path;
}

// Reads the Locked property first, so a collection that is already open costs one call and no
// Unlock request.
std::expected<void, keyring::Failure> Client::ensure_unlocked(const std::string& collection) {
    Message get = Message::method_call(kServiceName, collection.c_str(), kPropertiesInterface, "Get");
    MessageWriter get_writer(get);
    get_writer.string(kCollectionInterface).string("Locked");
    if (!get_writer.ok()) return std::unexpected(out_of_memory());
    auto state = connection_.call(get);
    if (!state) return std::unexpected(to_failure(state.error(), "reading the collection's Locked property"));
    MessageReader state_reader(*state);
    bool locked = false;
    // Properties.Get wraps its value in a variant, which has to be entered before the boolean can
    // be read.
    if (!state_reader.enter(DBUS_TYPE_VARIANT) || !state_reader.boolean(locked)) {
        return std::unexpected(malformed_reply("Properties.Get"));
    }
    if (!locked) return {};

    Message call = Message::method_call(kServiceName, kServicePath, kServiceInterface, "Unlock");
    MessageWriter writer(call);
    writer.object_paths({collection});
    if (!writer.ok()) return std::unexpected(out_of_memory());
    auto reply = connection_.call(call);
    if (!reply) return std::unexpected(to_failure(reply.error(), "Unlock"));
    MessageReader reader(*reply);
    std::vector<std::string> unlocked;
    std::string prompt;
    if (!reader.object_paths(unlocked) || !reader.object_path(prompt)) {
        return std::unexpected(malformed_reply("Unlock"));
    }
    // The reply lists what was unlocked without a prompt. Success depends on this collection being
    // in that list, not merely on a reply without an error.
    if (std::find(unlocked.begin(), unlocked.end(), collection) != unlocked.end()) return {};
    if (prompt != kNoObject) return std::unexpected(refuse_prompt(prompt, "unlocking the default collection"));
    return std::unexpected(keyring::Failure::no_storage_access("the default collection is locked"));
}

// Mirrors the Unlock half of ensure_unlocked, but a refusal without a prompt is a platform failure
// here, not missing access.
std::expected<void, keyring::Failure> Client::lock(const std::string& collection) {
    Message call = Message::method_call(kServiceName, kServicePath, kServiceInterface, "Lock");
    MessageWriter writer(call);
    writer.object_paths({collection});
    if (!writer.ok()) return std::unexpected(out_of_memory());
    auto reply = connection_.call(call);
    if (!reply) return std::unexpected(to_failure(reply.error(), "Lock"));
    MessageReader reader(*reply);
    std::vector<std::string> locked;
    std::string prompt;
    if (!reader.object_paths(locked) || !reader.object_path(prompt)) return std::unexpected(malformed_reply("Lock"));
    if (std::find(locked.begin(), locked.end(), collection) != locked.end()) return {};
    if (prompt != kNoObject) return std::unexpected(refuse_prompt(prompt, "locking the collection"));
    return std::unexpected(keyring::Failure::platform("the Secret Service did not lock the collection"));
}

// Searches this one collection only. No match is an empty vector, not an error.
std::expected<std::vector<std::string>, keyring::Failure> Client::search_items(
    const std::string& collection, const std::vector<Attribute>& attributes) {
    Message call = Message::method_call(kServiceName, collection.c_str(), kCollectionInterface, "SearchItems");
    MessageWriter writer(call);
    writer.attributes(attributes);
    if (!writer.ok()) return std::unexpected(out_of_memory());
    auto reply = connection_.call(call);
    if (!reply) return std::unexpected(to_failure(reply.error(), "SearchItems"));
    MessageReader reader(*reply);
    std::vector<std::string> items;
    if (!reader.object_paths(items)) return std::unexpected(malformed_reply("SearchItems"));
    return items;
}

// The secret is encoded for the transfer session before the message is built, so a failed session
// or encoding sends no CreateItem at all.
std::expected<std::string, keyring::Failure> Client::create_item(const std::string& collection,
                                                                 const std::string& label,
                                                                 const std::vector<Attribute>& attributes,
                                                                 std::span<const unsigned char> secret) {
    auto transfer = session();
    if (!transfer) return std::unexpected(transfer.error());
    auto wire = (*transfer)->encode(secret);
    if (!wire) return std::unexpected(wire.error());

    Message call = Message::method_call(kServiceName, collection.c_str(), kCollectionInterface, "CreateItem");
    MessageWriter writer(call);
    // The order is fixed by the CreateItem signature: properties, secret, replace flag. With true,
    // an item with the same attributes is replaced instead of a second one being added.
    writer.item_properties(label, attributes).secret(*wire).boolean(true);
    if (!writer.ok()) return std::unexpected(out_of_memory());
    auto reply = connection_.call(call);
    if (!reply) return std::unexpected(to_failure(reply.error(), "CreateItem"));
    MessageReader reader(*reply);
    std::string item;
    std::string prompt;
    if (!reader.object_path(item) || !reader.object_path(prompt)) {
        return std::unexpected(malformed_reply("CreateItem"));
    }
    // No item but a prompt means the service is waiting for the user. No item and no prompt fits
    // neither outcome, so the reply counts as malformed.
    if (item == kNoObject) {
        if (prompt != kNoObject) return std::unexpected(refuse_prompt(prompt, "storing the secret"));
        return std::unexpected(malformed_reply("CreateItem"));
    }
    return item;
}

// Replaces only the secret of an existing item; its label and attributes are not sent. The reply
// carries no value, so the absence of an error is the whole result.
std::expected<void, keyring::Failure> Client::set_secret(const std::string& item,
                                                        std::span<const unsigned char> secret) {
    auto transfer = session();
    if (!transfer) return std::unexpected(transfer.error());
    auto wire = (*transfer)->encode(secret);
    if (!wire) return std::unexpected(wire.error());
    Message call = Message::method_call(kServiceName, item.c_str(), kItemInterface, "SetSecret");
    MessageWriter writer(call);
    writer.secret(*wire);
    if (!writer.ok()) return std::unexpected(out_of_memory());
    auto reply = connection_.call(call);
    if (!reply) return std::unexpected(to_failure(reply.error(), "SetSecret"));
    return {};
}

// The session's path tells the service which session to encode the secret for, and decode must
// then run on that same session.
std::expected<SecureBytes, keyring::Failure> Client::get_secret(const std::string& item) {
    auto transfer = session();
    if (!transfer) return std::unexpected(transfer.error());
    Message call = Message::method_call(kServiceName, item.c_str(), kItemInterface, "GetSecret");
    MessageWriter writer(call);
    writer.object_path((*transfer)->path());
    if (!writer.ok()) return std::unexpected(out_of_memory());
    auto reply = connection_.call(call);
    if (!reply) return std::unexpected(to_failure(reply.error(), "GetSecret"));
    MessageReader reader(*reply);
    WireSecret wire;
    if (!reader.secret(wire)) return std::unexpected(malformed_reply("GetSecret"));
    return (*transfer)->decode(wire);
}

// Delete takes no arguments, hence no writer. A returned prompt means the item has not been
// deleted yet, so it is reported as a failure.
std::expected<void, keyring::Failure> Client::delete_item(const std::string& item) {
    Message call = Message::method_call(kServiceName, item.c_str(), kItemInterface, "Delete");
    auto reply = connection_.call(call);
    if (!reply) return std::unexpected(to_failure(reply.error(), "Delete"));
    MessageReader reader(*reply);
    std::string prompt;
    if (!reader.object_path(prompt)) return std::unexpected(malformed_reply("Delete"));
    if (prompt != kNoObject) return std::unexpected(refuse_prompt(prompt, "deleting the item"));
    return {};
}

// Empty until a call that carries a secret has opened the session.
std::optional<Algorithm> Client::session_algorithm() const {
    if (!session_) return std::nullopt;
    return session_->algorithm();
}

// Opens the session on first use. A failed attempt leaves session_ empty, so the next call tries
// again. The pointer refers to a member of this client, so it must not be kept after the client is
// moved or destroyed.
std::expected<const Session*, keyring::Failure> Client::session() {
    if (!session_) {
        auto opened = Session::open(connection_, options_.allow_encryption);
        if (!opened) return std::unexpected(opened.error());
        session_.emplace(std::move(*opened));
    }
    return &*session_;
}

// Dismisses the prompt and returns the failure for the caller to pass on; `what` starts the
// message, as in "deleting the item needs an interactive prompt". The result of Dismiss does not
// affect it.
keyring::Failure Client::refuse_prompt(const std::string& prompt, std::string_view what) {
    // Best effort: the service drops the prompt anyway when this connection closes.
    Message dismiss = Message::method_call(kServiceName, prompt.c_str(), kPromptInterface, "Dismiss");
    (void)connection_.call(dismiss);
    return keyring::Failure::no_storage_access(std::string(what) + " needs an interactive prompt, which is not shown");
}

}  // namespace quorvane::secret_service
