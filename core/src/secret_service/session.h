// A Secret Service session: the transfer channel for secrets between this
// process and the service. Opened with "dh-ietf1024-sha256-aes128-cbc-pkcs7"
// so secrets cross the bus encrypted; "plain" is used only when the service
// refuses that algorithm (or the caller asks for it). The service ends the
// session when the connection closes. Not thread-safe.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>

#include "quorvane/keyring.h"
#include "secret_service/connection.h"
#include "secret_service/message.h"
#include "secret_service/secure_bytes.h"
#include "secret_service/session_crypto.h"

namespace quorvane::secret_service {

enum class Algorithm { DhIetf1024Sha256Aes128CbcPkcs7, Plain };

class Session {
public:
    // Calls Service.OpenSession on `connection`. With `allow_encryption`
    // false, asks for "plain" directly.
    static std::expected<Session, keyring::Failure> open(const Connection& connection, bool allow_encryption);

    Algorithm algorithm() const { return algorithm_; }
    const std::string& path() const { return path_; }

    // The Secret struct that carries `plaintext` to the service: encrypted
    // under a fresh random IV, or as is for a plain session.
    std::expected<WireSecret, keyring::Failure> encode(std::span<const unsigned char> plaintext) const;
    // The plain bytes of a Secret struct the service sent in this session.
    std::expected<SecureBytes, keyring::Failure> decode(const WireSecret& secret) const;

private:
    friend class SessionOpening;
    Session(std::string path, Algorithm algorithm, SecureBytes key)
        : path_(std::move(path)), algorithm_(algorithm), key_(std::move(key)) {}

    std::string path_;
    Algorithm algorithm_;
    SecureBytes key_;  // the AES key; empty for a plain session
};

// An OpenSession call sent and not yet answered, so that other calls travel
// beside it while the service computes its half of the key exchange. Holds
// this side's key pair until the reply comes. Move-only.
class SessionOpening {
public:
    // Sends OpenSession for "dh-ietf1024-sha256-aes128-cbc-pkcs7" (for
    // "plain" when `allow_encryption` is false).
    static std::expected<SessionOpening, keyring::Failure> start(const Connection& connection,
                                                                bool allow_encryption);
    // Waits for the reply and derives the session key; asks for "plain" only
    // when the service refused the algorithm. Once only.
    std::expected<Session, keyring::Failure> finish(const Connection& connection);

private:
    SessionOpening(std::optional<DhKeyPair> pair, PendingReply reply)
        : pair_(std::move(pair)), reply_(std::move(reply)) {}
    static std::expected<Session, keyring::Failure> plain_session(PendingReply& pending);

    std::optional<DhKeyPair> pair_;  // none: the call asks for "plain"
    PendingReply reply_;
};

}  // namespace quorvane::secret_service
