// A Secret Service session: the transfer channel for secrets between this
// process and the service. Opened with "dh-ietf1024-sha256-aes128-cbc-pkcs7"
// so secrets cross the bus encrypted; "plain" is used only when the service
// refuses that algorithm (or the caller asks for it). The service ends the
// session when the connection closes. Not thread-safe.
#pragma once

#include <expected>
#include <span>
#include <string>

#include "quorvane/keyring.h"
#include "secret_service/connection.h"
#include "secret_service/message.h"
#include "secret_service/secure_bytes.h"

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
    Session(std::string path, Algorithm algorithm, SecureBytes key)
        : path_(std::move(path)), algorithm_(algorithm), key_(std::move(key)) {}

    std::string path_;
    Algorithm algorithm_;
    SecureBytes key_;  // the AES key; empty for a plain session
};

}  // namespace quorvane::secret_service
