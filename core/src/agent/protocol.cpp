/*
 * Builds the identity by which an agent and its clients tell whether they mean the same session,
 * and turns identities, capabilities and errors into the JSON they exchange and back. The serving
 * side draws a random key and publishes it with an HMAC of its user name. A client makes the HMAC
 * of its own name under that key, so the identity carries a digest rather than the name, and the
 * two are then compared. Input that cannot be read makes an identity fail as a whole, while
 * capabilities and errors fall back to defaults.
 */
#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "quorvane/agent_protocol.h"

namespace quorvane::agent {

Identity identity_of(const Config& config) {
    Identity id;
    id.broker = config.broker.broker_type == BrokerType::Ibkr ? "ibkr" : "dxtrade";
    id.server = config.broker.broker_type == BrokerType::Ibkr ? config.broker.gateway_address.value_or("127.0.0.1:4002")
                                                              : config.broker.base_url;
    id.account = config.account.id;
    id.allow_live = config.account.allow_live;
    return id;
}

bool has_login(const Config& config) { return config.broker.broker_type != BrokerType::Ibkr; }

namespace {

// Ties the key that is drawn to the key that is accepted: 32 bytes travel as 64 hex digits, and
// unhex refuses a key of another length.
constexpr std::size_t kLoginKeyBytes = 32;

std::string hex(const unsigned char* bytes, std::size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(kDigits[bytes[i] >> 4]);
        out.push_back(kDigits[bytes[i] & 0xf]);
    }
    return out;
}

// The length check also guarantees that text[i + 1] exists for each i. Only lower-case digits
// pass, which is what hex writes: "3f" gives 3 * 16 + 15 = 63.
std::optional<std::vector<unsigned char>> unhex(std::string_view text) {
    if (text.size() != kLoginKeyBytes * 2) return std::nullopt;
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::vector<unsigned char> out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = digit(text[i]), lo = digit(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<unsigned char>(hi * 16 + lo));
    }
    return out;
}

}  // namespace

// The HMAC is keyed with the 32 decoded bytes, not with their hex text, so both sides must decode
// first to get equal digests. A malformed key gives no digest.
std::optional<std::string> login_digest(std::string_view key, std::string_view username) {
    const auto raw = unhex(key);
    if (!raw) return std::nullopt;
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (HMAC(EVP_sha256(), raw->data(), static_cast<int>(raw->size()),
             reinterpret_cast<const unsigned char*>(username.data()), username.size(), mac, &size) == nullptr)
        return std::nullopt;
    return hex(mac, size);
}

// Each call for a broker with a login draws a new key, so a digest made under one result's key
// does not match the login of another, even for the same user name.
Result<Identity> serving_identity(const Config& config, std::string_view username) {
    Identity id = identity_of(config);
    if (!has_login(config)) return id;
    unsigned char key[kLoginKeyBytes];
    std::size_t got = 0;
    // getrandom may deliver fewer bytes than asked for or be interrupted by a signal; the loop
    // goes on after the bytes it already has.
    while (got < sizeof key) {
        const ssize_t n = ::getrandom(key + got, sizeof key - got, 0);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (errno != EINTR) {
            return fail(Error::io(std::string("cannot draw the login key: ") + std::strerror(errno)));
        }
    }
    id.login_key = hex(key, sizeof key);
    id.login = login_digest(*id.login_key, username);
    // A plain memset could be optimised away here, since the buffer is not read again. The hex
    // form stays in the identity because clients need it for their digest.
    OPENSSL_cleanse(key, sizeof key);
    return id;
}

// Not symmetric: the first argument is the agent's identity, the second the client's. An absent
// account matches only an absent account.
bool serves(const Identity& served, const Identity& asked) {
    if (served.broker != asked.broker || served.server != asked.server || served.account != asked.account ||
        served.allow_live != asked.allow_live)
        return false;
    // An asked identity without a login is compared on the rest alone. identity_under relies on
    // that to check the other fields before it loads the user name. A login asked of an agent that
    // has none is refused.
    return !asked.login || asked.login == served.login;
}

// The account is written even when absent, as null, because identity_from_json refuses an object
// without that key. The login fields are left out instead.
Json identity_to_json(const Identity& identity) {
    Json json{{"broker", identity.broker},
              {"server", identity.server},
              {"account", identity.account ? Json(*identity.account) : Json(nullptr)},
              {"allowLive", identity.allow_live}};
    if (identity.login) json["login"] = *identity.login;
    if (identity.login_key) json["loginKey"] = *identity.login_key;
    return json;
}

std::optional<Identity> identity_from_json(const Json& json) {
    if (!json.is_object()) return std::nullopt;
    const auto text = [&](const char* key) -> const Json* {
        const auto it = json.find(key);
        return it != json.end() && it->is_string() ? &*it : nullptr;
    };
    const auto* broker = text("broker");
    const auto* server = text("server");
    const auto live = json.find("allowLive");
    const auto account = json.find("account");
    if (!broker || !server || live == json.end() || !live->is_boolean() || account == json.end() ||
        !(account->is_string() || account->is_null()))
        return std::nullopt;
    Identity id{broker->get<std::string>(), server->get<std::string>(), std::nullopt, live->get<bool>(), {}, {}};
    if (account->is_string()) id.account = account->get<std::string>();
    // Optional, but when present a text: a mistyped login is no identity.
    for (auto [key, field] : {std::pair{"login", &id.login}, std::pair{"loginKey", &id.login_key}}) {
        const auto it = json.find(key);
        if (it == json.end() || it->is_null()) continue;
        if (!it->is_string()) return std::nullopt;
        *field = it->get<std::string>();
    }
    return id;
}

namespace {

// The capability flags and their keys on the socket, one list for both ways.
constexpr std::pair<const char*, bool Capabilities::*> kCapabilityFlags[] = {
    {"stopOrders", &Capabilities::stop_orders},
    {"cancelByChainId", &Capabilities::cancel_by_chain_id},
    {"wholePositionClose", &Capabilities::whole_position_close},
    {"locates", &Capabilities::locates},
    {"cancelConfirmedOnReturn", &Capabilities::cancel_confirmed_on_return},
    {"ordersOwnedByConnection", &Capabilities::orders_owned_by_connection},
    {"trailingStops", &Capabilities::trailing_stops},
    {"nativeModify", &Capabilities::native_modify},
    {"nativeBrackets", &Capabilities::native_brackets},
    {"heldBrackets", &Capabilities::held_brackets},
    {"commissions", &Capabilities::commissions},
    {"fillsInOrders", &Capabilities::fills_in_orders},
};

}  // namespace

Json capabilities_to_json(const Capabilities& caps) {
    Json json = Json::object();
    for (const auto& [key, flag] : kCapabilityFlags) json[key] = caps.*flag;
    json["displayName"] = caps.display_name;
    return json;
}

// A flag that is missing or not a boolean keeps the default of Capabilities, so one bad entry does
// not spoil the others.
Capabilities capabilities_from_json(const Json& json) {
    Capabilities caps;
    if (!json.is_object()) return caps;
    for (const auto& [key, flag] : kCapabilityFlags) {
        const auto it = json.find(key);
        if (it != json.end() && it->is_boolean()) caps.*flag = it->get<bool>();
    }
    if (const auto it = json.find("displayName"); it != json.end() && it->is_string())
        caps.display_name = it->get<std::string>();
    return caps;
}

// Indent -1 keeps the document on one line, and line feeds inside strings are escaped. With the
// replace handler, invalid UTF-8 becomes U+FFFD where dump would otherwise throw.
std::string to_line(const Json& json) { return json.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Refuses a request as a whole. It has no "failure" object, so a client's call reports the
// operation as not sent; attach picks its reason by the code.
std::string error_answer(std::string_view code, std::string_view message) {
    return to_line(Json{{"ok", false}, {"error", message}, {"code", code}});
}

namespace {

// Serves writing only: error_from_json matches kinds in its own chain, so a new kind belongs in
// both places.
constexpr std::pair<Error::Kind, std::string_view> kKinds[] = {
    {Error::Kind::Config, "config"}, {Error::Kind::Login, "login"}, {Error::Kind::Http, "http"},
    {Error::Kind::WebSocket, "websocket"}, {Error::Kind::Json, "json"}, {Error::Kind::Io, "io"},
    {Error::Kind::LiveAccountGuard, "live-account-guard"},
};
constexpr std::pair<Error::Cause, std::string_view> kCauses[] = {
    {Error::Cause::None, "none"},       {Error::Cause::Invalid, "invalid"},
    {Error::Cause::Unsupported, "unsupported"}, {Error::Cause::Refused, "refused"},
    {Error::Cause::Timeout, "timeout"}, {Error::Cause::Disconnected, "disconnected"},
    {Error::Cause::Rejected, "rejected"},
};

template <class E, std::size_t N>
std::string_view name_of(const std::pair<E, std::string_view> (&table)[N], E value) {
    for (const auto& [v, name] : table)
        if (v == value) return name;
    // A value without a row takes the first row's name, so the order matters: an unlisted cause is
    // written as "none".
    return table[0].second;
}

}  // namespace

Json error_to_json(const Error& error) {
    return Json{{"kind", name_of(kKinds, error.kind())},
                {"cause", name_of(kCauses, error.cause())},
                {"message", error.message()}};
}

// An unknown cause reads as None, which every caller treats as "may have
// been sent": a garbled answer never makes an order look unsent.
Error error_from_json(const Json& json) {
    // Anything unreadable becomes empty text, even when the answer is no object; that ends as an
    // Io error with the stock message. {"kind":"http","cause":"timeout"} gives an Http error with
    // cause Timeout and the same message.
    const auto text = [&](const char* key) {
        const auto it = json.is_object() ? json.find(key) : json.end();
        return it != json.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const std::string kind = text("kind");
    std::string message = text("message");
    if (message.empty()) message = "the agent gave no reason";
    Error error = kind == "config"      ? Error::config(std::move(message))
                  : kind == "login"     ? Error::login(std::move(message))
                  : kind == "http"      ? Error::http(std::move(message))
                  : kind == "websocket" ? Error::websocket(std::move(message))
                  : kind == "json"      ? Error::json(std::move(message))
                                        : Error::io(std::move(message));
    const std::string cause = text("cause");
    for (const auto& [value, name] : kCauses)
        if (name == cause) return std::move(error).with_cause(value);
    return error;
}

// Unset, empty and "0" allow the agent; any other value, "false" included, turns it off.
bool allowed_by_environment() {
    const char* value = std::getenv("QUORVANE_NO_AGENT");
    return value == nullptr || *value == '\0' || std::string_view(value) == "0";
}

}  // namespace quorvane::agent
