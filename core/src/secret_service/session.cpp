#include "secret_service/session.h"

#include "secret_service/names.h"

namespace quorvane::secret_service {
namespace {

constexpr const char* kDhAlgorithm = "dh-ietf1024-sha256-aes128-cbc-pkcs7";
constexpr const char* kPlainAlgorithm = "plain";
constexpr const char* kContentType = "text/plain";

keyring::Failure malformed_reply() {
    return keyring::Failure::platform("the Secret Service sent a malformed reply to OpenSession");
}

keyring::Failure crypto_failure(std::string_view what) {
    return keyring::Failure::platform("could not " + std::string(what) + " the secret for the Secret Service session");
}

}  // namespace

std::expected<Session, keyring::Failure> Session::open(const Connection& connection, bool allow_encryption) {
    auto opening = SessionOpening::start(connection, allow_encryption);
    if (!opening) return std::unexpected(opening.error());
    return opening->finish(connection);
}

namespace {

std::expected<PendingReply, keyring::Failure> send_plain(const Connection& connection) {
    Message call = Message::method_call(kServiceName, kServicePath, kServiceInterface, "OpenSession");
    MessageWriter writer(call);
    writer.string(kPlainAlgorithm).variant_string("");
    if (!writer.ok()) return std::unexpected(keyring::Failure::platform("out of memory"));
    auto sent = connection.send(call);
    if (!sent) return std::unexpected(to_failure(sent.error(), "OpenSession"));
    return std::move(*sent);
}

}  // namespace

std::expected<Session, keyring::Failure> SessionOpening::plain_session(PendingReply& pending) {
    auto reply = pending.wait();
    if (!reply) return std::unexpected(to_failure(reply.error(), "OpenSession"));
    MessageReader reader(*reply);
    std::string path;
    if (!reader.enter(DBUS_TYPE_VARIANT)) return std::unexpected(malformed_reply());
    reader.leave();
    if (!reader.object_path(path)) return std::unexpected(malformed_reply());
    return Session(std::move(path), Algorithm::Plain, SecureBytes());
}

std::expected<SessionOpening, keyring::Failure> SessionOpening::start(const Connection& connection,
                                                                       bool allow_encryption) {
    if (!allow_encryption) {
        auto sent = send_plain(connection);
        if (!sent) return std::unexpected(sent.error());
        return SessionOpening(std::nullopt, std::move(*sent));
    }
    auto pair = DhKeyPair::generate();
    if (!pair) return std::unexpected(keyring::Failure::platform("could not generate a session key"));
    Message call = Message::method_call(kServiceName, kServicePath, kServiceInterface, "OpenSession");
    MessageWriter writer(call);
    writer.string(kDhAlgorithm).variant_bytes(pair->public_key());
    if (!writer.ok()) return std::unexpected(keyring::Failure::platform("out of memory"));
    auto sent = connection.send(call);
    if (!sent) return std::unexpected(to_failure(sent.error(), "OpenSession"));
    prepare_session_crypto();  // while the service works out its half
    return SessionOpening(std::move(pair), std::move(*sent));
}

std::expected<Session, keyring::Failure> SessionOpening::finish(const Connection& connection) {
    if (!pair_) return plain_session(reply_);
    auto reply = reply_.wait();
    if (reply) {
        MessageReader reader(*reply);
        SecureBytes peer;
        std::string path;
        if (!reader.enter(DBUS_TYPE_VARIANT) || !reader.bytes(peer)) return std::unexpected(malformed_reply());
        reader.leave();
        if (!reader.object_path(path)) return std::unexpected(malformed_reply());
        auto shared = pair_->shared_secret(peer.span());
        if (!shared) return std::unexpected(keyring::Failure::platform("the Secret Service sent an invalid session key"));
        auto key = derive_aes_key(shared->span());
        if (!key) return std::unexpected(keyring::Failure::platform("could not derive the session key"));
        return Session(std::move(path), Algorithm::DhIetf1024Sha256Aes128CbcPkcs7, std::move(*key));
    }
    // Only an explicit refusal of the algorithm allows the plain fallback;
    // every other failure is reported as it is.
    if (reply.error().name != DBUS_ERROR_NOT_SUPPORTED) return std::unexpected(to_failure(reply.error(), "OpenSession"));
    auto sent = send_plain(connection);
    if (!sent) return std::unexpected(sent.error());
    return plain_session(*sent);
}

std::expected<WireSecret, keyring::Failure> Session::encode(std::span<const unsigned char> plaintext) const {
    WireSecret secret;
    secret.session = path_;
    secret.content_type = kContentType;
    if (algorithm_ == Algorithm::Plain) {
        secret.value = SecureBytes(plaintext.data(), plaintext.size());
        return secret;
    }
    // One key serves the whole session, so reusing an IV would show which secrets begin with the
    // same 16 bytes. The IV travels in `parameters`, where decode() expects it.
    auto iv = random_bytes(kAesBlockBytes);
    if (!iv) return std::unexpected(crypto_failure("encrypt"));
    auto ciphertext = aes128_cbc_encrypt(key_.span(), *iv, plaintext);
    if (!ciphertext) return std::unexpected(crypto_failure("encrypt"));
    secret.parameters = SecureBytes(iv->data(), iv->size());
    secret.value = SecureBytes(ciphertext->data(), ciphertext->size());
    return secret;
}

// Malformed input, such as an IV that is not 16 bytes or a value that is not whole blocks, makes
// aes128_cbc_decrypt return nullopt and surfaces here as a failure.
std::expected<SecureBytes, keyring::Failure> Session::decode(const WireSecret& secret) const {
    if (algorithm_ == Algorithm::Plain) return SecureBytes(secret.value.data(), secret.value.size());
    auto plaintext = aes128_cbc_decrypt(key_.span(), secret.parameters.span(), secret.value.span());
    if (!plaintext) return std::unexpected(crypto_failure("decrypt"));
    return std::move(*plaintext);
}

}  // namespace quorvane::secret_service
