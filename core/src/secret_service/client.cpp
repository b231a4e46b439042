/*
 * Talks to the Secret Service over the D-Bus session bus to find, store, read and delete secrets.
 * An operation builds a message, sends it and reads the reply, turning bus errors and misshapen
 * replies into a keyring::Failure. After connect, a caller gets a collection and its items from
 * look_up, or step by step from default_collection, ensure_unlocked and search_items. Secrets
 * travel encoded by a transfer session, which look_up opens alongside its queries and session()
 * opens on demand. Both keep the outcome in session_, so later operations reuse it.
 */
#include "secret_service/client.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "secret_service/names.h"

namespace quorvane::secret_service {
namespace {

// For a reply that arrived but does not hold the expected types. The service was reached, so this
// is a platform failure and not a lack of access.
keyring::Failure malformed_reply(std::string_view operation) {
    return keyring::Failure::platform("the Secret Service sent a malformed reply to " + std::string(operation));
}

keyring::Failure out_of_memory() { return keyring::Failure::platform("out of memory"); }

}  // namespace

// Any failure to open the bus counts as no storage access, since without a bus there is no service
// to ask. The options go into the Client because allow_encryption is read later, when a session is
// opened.
std::expected<Client, keyring::Failure> Client::connect(const ClientOptions& options) {
    auto connection = Connection::open_session_bus(options.timeout);
    if (!connection) return std::unexpected(keyring::Failure::no_storage_access(connection.error().cause));
    return Client(std::move(*connection), options);
}

namespace {

Message read_alias_call() {
    Message call = Message::method_call(kServiceName, kServicePath, kServiceInterface, "ReadAlias");
    MessageWriter writer(call);
    writer.string("default");
    // An empty Message stands for running out of memory while building; callers test for it before
    // sending. The other call builders here follow the same rule.
    return writer.ok() ? std::move(call) : Message();
}

// The collection the alias names; none when the service answers "/".
std::expected<std::optional<std::string>, keyring::Failure> alias_from(std::expected<Message, BusError> reply) {
    if (!reply) return std::unexpected(to_failure(reply.error(), "ReadAlias"));
    MessageReader reader(*reply);
    std::string path;
    if (!reader.object_path(path)) return std::unexpected(malformed_reply("ReadAlias"));
    // An empty optional is a successful answer of "no collection", kept apart from a failure so
    // that collection_from reads again only in the first case.
    if (path == kNoObject) return std::nullopt;
    return path;
}

// gnome-keyring answers "/" for a moment while it loads again a collection
// whose file was just written (by another client, or by this program's own
// store a moment before): the alias is read again a few times, about a
// quarter of a second in all, before "no default collection" is believed.
// Reading the alias changes nothing, so reading it again is safe.
constexpr int kAliasRereads = 5;
constexpr std::chrono::milliseconds kAliasPause{50};

}  // namespace

std::expected<std::string, keyring::Failure> Client::collection_from(std::expected<Message, BusError> reply) {
    auto alias = alias_from(std::move(reply));
    // Stops at a failure, at a path, or when the rereads run out. Counting the reply passed in,
    // the alias is read at most six times, and the calling thread sleeps between reads.
    for (int i = 0; alias && !*alias && i < kAliasRereads; ++i) {
        std::this_thread::sleep_for(kAliasPause);
        Message call = read_alias_call();
        if (!call) return std::unexpected(out_of_memory());
        alias = alias_from(connection_.call(call));
    }
    if (!alias) return std::unexpected(alias.error());
    if (!*alias) return std::unexpected(keyring::Failure::no_storage_access("the Secret Service has no default collection"));
    return std::move(**alias);
}

namespace {

// Reads the property through the standard D-Bus Properties interface; locked_from takes the reply
// apart.
Message locked_call(const std::string& collection) {
    Message get = Message::method_call(kServiceName, collection.c_str(), kPropertiesInterface, "Get");
    MessageWriter writer(get);
    writer.string(kCollectionInterface).string("Locked");
    return writer.ok() ? std::move(get) : Message();
}

Message search_call(const std::string& collection, const std::vector<Attribute>& attributes) {
    Message call = Message::method_call(kServiceName, collection.c_str(), kCollectionInterface, "SearchItems");
    MessageWriter writer(call);
    writer.attributes(attributes);
    return writer.ok() ? std::move(call) : Message();
}

std::expected<std::vector<std::string>, keyring::Failure> items_from(std::expected<Message, BusError> reply) {
    if (!reply) return std::unexpected(to_failure(reply.error(), "SearchItems"));
    MessageReader reader(*reply);
    std::vector<std::string> items;
    if (!reader.object_paths(items)) return std::unexpected(malformed_reply("SearchItems"));
    return items;
}

// The reply to a call sent earlier, or the failure to send it.
std::expected<Message, BusError> wait(std::expected<PendingReply, BusError>& sent) {
    // Carrying a send failure this far lets look_up send several calls in a row and handle each
    // error where the reply is used.
    if (!sent) return std::unexpected(sent.error());
    return sent->wait();
}

}  // namespace

std::expected<std::string, keyring::Failure> Client::default_collection() {
    Message call = read_alias_call();
    if (!call) return std::unexpected(out_of_memory());
    return collection_from(connection_.call(call));
}

std::expected<bool, keyring::Failure> Client::locked_from(std::expected<Message, BusError> reply) {
    if (!reply) return std::unexpected(to_failure(reply.error(), "reading the collection's Locked property"));
    MessageReader reader(*reply);
    bool locked = false;
    // Properties.Get wraps its value in a variant, so the reader must step into it before it can
    // read the boolean.
    if (!reader.enter(DBUS_TYPE_VARIANT) || !reader.boolean(locked)) {
        return std::unexpected(malformed_reply("Properties.Get"));
    }
    return locked;
}

// Asks first, so Unlock is called only for a collection that reports itself locked.
std::expected<void, keyring::Failure> Client::ensure_unlocked(const std::string& collection) {
    Message get = locked_call(collection);
    if (!get) return std::unexpected(out_of_memory());
    auto locked = locked_from(connection_.call(get));
    if (!locked) return std::unexpected(locked.error());
    if (!*locked) return {};
    return unlock(collection);
}

std::expected<void, keyring::Failure> Client::unlock(const std::string& collection) {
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
    // The service lists what it unlocked at once; an object that needs the user's consent comes
    // back as a prompt path instead. With neither, the collection is still locked and the caller
    // gets no storage access.
    if (std::find(unlocked.begin(), unlocked.end(), collection) != unlocked.end()) return {};
    if (prompt != kNoObject) return std::unexpected(refuse_prompt(prompt, "unlocking the default collection"));
    return std::unexpected(keyring::Failure::no_storage_access("the default collection is locked"));
}

// Overlaps the round trips: the alias call runs beside the start of the session, then the Locked
// and SearchItems calls run beside its finish. The saving comes from sending before each piece of
// local work and waiting after it; waiting earlier would put the steps one after another.
std::expected<Client::Lookup, keyring::Failure> Client::look_up(const std::vector<Attribute>& attributes) {
    Message alias_call = read_alias_call();
    if (!alias_call) return std::unexpected(out_of_memory());
    auto alias = connection_.send(alias_call);
    // The key pair is made while the alias is on its way.
    std::optional<SessionOpening> opening;
    // A session that cannot be started does not stop the lookup, since finding items needs no
    // secret. The failure is stored in session_ and comes out when session() is next called.
    if (!session_) {
        auto started = SessionOpening::start(connection_, options_.allow_encryption);
        if (started) opening.emplace(std::move(*started));
        else session_.emplace(std::unexpected(started.error()));
    }
    auto collection = collection_from(wait(alias));
    // Returning here or just below, before finish, leaves session_ empty if an opening was begun;
    // session() then opens a new one when it is needed.
    if (!collection) return std::unexpected(collection.error());
    Message get = locked_call(*collection);
    Message search = search_call(*collection, attributes);
    if (!get || !search) return std::unexpected(out_of_memory());
    auto locked_sent = connection_.send(get);
    auto search_sent = connection_.send(search);
    // The session's key is derived while those two are answered.
    if (opening) session_.emplace(opening->finish(connection_));
    // The lock state is read before the search result because a search made while the collection
    // was locked is not used: its pending reply is replaced when search_sent is assigned again.
    auto locked = locked_from(wait(locked_sent));
    if (!locked) return std::unexpected(locked.error());
    if (*locked) {
        if (auto unlocked = unlock(*collection); !unlocked) return std::unexpected(unlocked.error());
        // Searched before the unlock: ask again now that it is open.
        search_sent = connection_.send(search);
    }
    // Waits for the first search, or for the second one if the collection had to be unlocked.
    auto items = items_from(wait(search_sent));
    if (!items) return std::unexpected(items.error());
    return Lookup{std::move(*collection), std::move(*items)};
}

// The same exchange as unlock, but a refusal without a prompt is a platform failure here, not a
// lack of storage access.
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

std::expected<std::vector<std::string>, keyring::Failure> Client::search_items(
    const std::string& collection, const std::vector<Attribute>& attributes) {
    Message call = search_call(collection, attributes);
    if (!call) return std::unexpected(out_of_memory());
    return items_from(connection_.call(call));
}

std::expected<std::string, keyring::Failure> Client::create_item(const std::string& collection,
                                                                 const std::string& label,
                                                                 const std::vector<Attribute>& attributes,
                                                                 std::span<const unsigned char> secret) {
    // The session comes first because the secret must be encoded for it before the message can be
    // written. An error from it, including one kept by look_up, ends the operation before
    // CreateItem is sent.
    auto transfer = session();
    if (!transfer) return std::unexpected(transfer.error());
    auto wire = (*transfer)->encode(secret);
    if (!wire) return std::unexpected(wire.error());

    Message call = Message::method_call(kServiceName, collection.c_str(), kCollectionInterface, "CreateItem");
    MessageWriter writer(call);
    // The final true is CreateItem's replace flag: an item with the same attributes is overwritten
    // rather than stored a second time.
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
    // No item path means the service wants a prompt before it stores anything. Neither an item nor
    // a prompt is not a valid answer, so that counts as malformed.
    if (item == kNoObject) {
        if (prompt != kNoObject) return std::unexpected(refuse_prompt(prompt, "storing the secret"));
        return std::unexpected(malformed_reply("CreateItem"));
    }
    return item;
}

// Changes the secret of an existing item; its label and attributes are not part of the call. A
// reply without an error is the whole confirmation, so its body is not read.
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

std::expected<SecureBytes, keyring::Failure> Client::get_secret(const std::string& item) {
    auto transfer = session();
    if (!transfer) return std::unexpected(transfer.error());
    Message call = Message::method_call(kServiceName, item.c_str(), kItemInterface, "GetSecret");
    MessageWriter writer(call);
    // The session path tells the service which session to encode the secret for, and the same
    // session decodes it below; the two must match.
    writer.object_path((*transfer)->path());
    if (!writer.ok()) return std::unexpected(out_of_memory());
    auto reply = connection_.call(call);
    if (!reply) return std::unexpected(to_failure(reply.error(), "GetSecret"));
    MessageReader reader(*reply);
    WireSecret wire;
    if (!reader.secret(wire)) return std::unexpected(malformed_reply("GetSecret"));
    return (*transfer)->decode(wire);
}

std::expected<void, keyring::Failure> Client::delete_item(const std::string& item) {
    Message call = Message::method_call(kServiceName, item.c_str(), kItemInterface, "Delete");
    auto reply = connection_.call(call);
    if (!reply) return std::unexpected(to_failure(reply.error(), "Delete"));
    MessageReader reader(*reply);
    std::string prompt;
    if (!reader.object_path(prompt)) return std::unexpected(malformed_reply("Delete"));
    // A path of "/" means the item was deleted at once. A real prompt path means the deletion
    // still waits for the user, so it is reported as a failure.
    if (prompt != kNoObject) return std::unexpected(refuse_prompt(prompt, "deleting the item"));
    return {};
}

std::optional<Algorithm> Client::session_algorithm() const {
    // Reports only what is already settled and opens nothing: the result is empty before the first
    // session and after a failed one.
    if (!session_ || !*session_) return std::nullopt;
    return (*session_)->algorithm();
}

std::expected<const Session*, keyring::Failure> Client::session() {
    // session_ has two layers: the optional says whether opening was tried, and the expected
    // inside says how it went. A failure is kept as well, so later calls return the same error
    // without asking the service again.
    if (!session_) session_.emplace(Session::open(connection_, options_.allow_encryption));
    if (!*session_) return std::unexpected(session_->error());
    // Points into this Client, so the pointer is valid only while the Client stays alive and in
    // place.
    return &**session_;
}

// Turns a prompt the service asks for into a failure for the caller to return. The result of
// Dismiss is ignored because the operation has failed either way.
keyring::Failure Client::refuse_prompt(const std::string& prompt, std::string_view what) {
    // Best effort: the service drops the prompt anyway when this connection closes.
    Message dismiss = Message::method_call(kServiceName, prompt.c_str(), kPromptInterface, "Dismiss");
    (void)connection_.call(dismiss);
    return keyring::Failure::no_storage_access(std::string(what) + " needs an interactive prompt, which is not shown");
}

}  // namespace quorvane::secret_service
