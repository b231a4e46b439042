/*
 * Keeps one secret per service and user name in the desktop's Secret Service when that back end is
 * built in; without it, storing, reading and removing all fail with NoStorageAccess. Each of the
 * three operations starts from scratch: it checks the names, connects, searches for matching items
 * and then acts on how many were found. Reading and removing need exactly one match, while storing
 * creates an item when there is none. The first failure on the way is handed to the caller
 * unchanged, and no connection is kept between calls.
 */
#include "quorvane/keyring.h"

#include <string>

#ifdef QUORVANE_WITH_SECRET_SERVICE
#include "secret_service/client.h"
#include "secret_service/message.h"
#endif

namespace quorvane::keyring {

Failure Failure::no_entry() { return {Kind::NoEntry, "No matching entry found in secure storage"}; }
Failure Failure::no_storage_access(std::string_view cause) {
    return {Kind::NoStorageAccess, "Couldn't access platform secure storage: " + std::string(cause)};
}
Failure Failure::platform(std::string_view cause) {
    return {Kind::PlatformFailure, "Platform secure storage failure: " + std::string(cause)};
}
Failure Failure::bad_encoding() { return {Kind::BadEncoding, "Data is not UTF-8 encoded"}; }
Failure Failure::invalid(std::string_view name, std::string_view reason) {
    return {Kind::Invalid, "Attribute " + std::string(name) + " is invalid: " + std::string(reason)};
}
// Joins the items with ", ", so two items a and b end the message with "2 credentials: [a, b]".
Failure Failure::ambiguous(const std::vector<std::string>& items) {
    std::string list;
    for (const auto& item : items) {
        if (!list.empty()) list += ", ";
        list += item;
    }
    return {Kind::Ambiguous, "Entry is matched by " + std::to_string(items.size()) + " credentials: [" + list + "]"};
}

// The service is fixed and the name becomes the user part. Nothing is checked here: an empty name
// makes an Entry, and validate() refuses it once the entry is used.
Entry get_entry(std::string_view name) { return Entry(std::string(kService), std::string(name)); }

std::expected<void, Failure> store(std::string_view entry, std::string_view secret) {
    return get_entry(entry).store(secret);
}

std::expected<std::string, Failure> read(std::string_view entry) { return get_entry(entry).read(); }

#ifdef QUORVANE_WITH_SECRET_SERVICE

namespace {

namespace ss = secret_service;

// The item's attributes: what a search matches on. The schema attribute is
// written on store but not searched for, so items stored by other tools
// under the same service and user are found too.
std::vector<ss::Attribute> lookup_attributes(const Entry& entry) {
    return {{"service", entry.service()}, {"username", entry.user()}};
}

// Runs before any connection is made, so a bad name fails without reaching the service. The
// service is checked before the user, so when both are bad only the service is reported.
std::expected<void, Failure> validate(const Entry& entry) {
    if (entry.service().empty()) return std::unexpected(Failure::invalid("service", "must not be empty"));
    if (!ss::is_valid_utf8(entry.service())) {
        return std::unexpected(Failure::invalid("service", "must be UTF-8 text without NUL characters"));
    }
    if (entry.user().empty()) return std::unexpected(Failure::invalid("username", "must not be empty"));
    if (!ss::is_valid_utf8(entry.user())) {
        return std::unexpected(Failure::invalid("username", "must be UTF-8 text without NUL characters"));
    }
    return {};
}

// A connected client with the default collection unlocked, the items that
// match `entry` in it, and the transfer session opened beside them.
struct Located {
    ss::Client client;
    std::string collection;
    std::vector<std::string> items;
};

std::expected<Located, Failure> locate(const Entry& entry) {
    if (auto valid = validate(entry); !valid) return std::unexpected(valid.error());
    auto client = ss::Client::connect();
    if (!client) return std::unexpected(client.error());
    auto found = client->look_up(lookup_attributes(entry));
    if (!found) return std::unexpected(found.error());
    // The client travels with the item list because the caller's next step on those items goes
    // through the same client.
    return Located{std::move(*client), std::move(found->collection), std::move(found->items)};
}

// The one item of `located`, or the failure for none or several.
std::expected<std::string, Failure> single_item(const Located& located) {
    // For read() and remove(), where no match is an error. store() does its own count, since no
    // match there means the item has yet to be created.
    if (located.items.empty()) return std::unexpected(Failure::no_entry());
    if (located.items.size() > 1) return std::unexpected(Failure::ambiguous(located.items));
    return located.items.front();
}

}  // namespace

bool has_secret_service_backend() { return true; }

std::expected<void, Failure> Entry::store(std::string_view secret) const {
    auto located = locate(*this);
    if (!located) return std::unexpected(located.error());
    // Checked before anything is written, so an ambiguous entry leaves all its matches as they
    // were.
    if (located->items.size() > 1) return std::unexpected(Failure::ambiguous(located->items));
    const ss::SecureBytes plain(secret);
    // An item that matches is updated in place, whoever created it, so that
    // one entry never turns into two items.
    if (located->items.size() == 1) return located->client.set_secret(located->items.front(), plain.span());
    // The new item carries the same two attributes that locate() searches for. Without them the
    // next store() would not find it and would create a second item.
    auto attributes = lookup_attributes(*this);
    attributes.emplace_back("xdg:schema", "org.freedesktop.Secret.Generic");
    // The third space-joined text, such as "service user", takes no part in the lookup, which goes
    // by the attributes alone.
    auto item = located->client.create_item(located->collection, service_ + " " + user_, attributes, plain.span());
    if (!item) return std::unexpected(item.error());
    return {};
}

std::expected<std::string, Failure> Entry::read() const {
    auto located = locate(*this);
    if (!located) return std::unexpected(located.error());
    auto item = single_item(*located);
    if (!item) return std::unexpected(item.error());
    auto secret = located->client.get_secret(*item);
    if (!secret) return std::unexpected(secret.error());
    // The item may come from another tool, so its bytes need not be text. They are refused here
    // rather than returned as a broken string.
    if (!ss::is_utf8(secret->view())) return std::unexpected(Failure::bad_encoding());
    return std::string(secret->view());
}

std::expected<void, Failure> Entry::remove() const {
    auto located = locate(*this);
    if (!located) return std::unexpected(located.error());
    // With several matches nothing is deleted, since there is no telling which one the caller
    // meant.
    auto item = single_item(*located);
    if (!item) return std::unexpected(item.error());
    return located->client.delete_item(*item);
}

#else  // !QUORVANE_WITH_SECRET_SERVICE

bool has_secret_service_backend() { return false; }

// Built without the Secret Service back end, every entry is unreachable.
std::expected<void, Failure> Entry::store(std::string_view) const {
    // The names are not validated in this build, so even an empty one is answered with
    // NoStorageAccess rather than Invalid.
    return std::unexpected(Failure::no_storage_access("no keyring back end in this build"));
}

std::expected<std::string, Failure> Entry::read() const {
    return std::unexpected(Failure::no_storage_access("no keyring back end in this build"));
}

std::expected<void, Failure> Entry::remove() const {
    return std::unexpected(Failure::no_storage_access("no keyring back end in this build"));
}

#endif

}  // namespace quorvane::keyring
