// The cryptography of the Secret Service session algorithm
// "dh-ietf1024-sha256-aes128-cbc-pkcs7": Diffie-Hellman over the 1024-bit
// IETF MODP group (RFC 2409 group 2, generator 2), HKDF-SHA256 with empty salt
// and info to a 128-bit key, and AES-128-CBC with PKCS#7 padding. Built on
// OpenSSL; every function is thread-safe and every buffer that held key
// material or plain text is wiped. Failures (bad peer key, bad padding,
// OpenSSL errors) come back as std::nullopt and carry no secret.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "secret_service/secure_bytes.h"

struct bignum_st;

namespace quorvane::secret_service {

inline constexpr std::size_t kDhPrimeBytes = 128;
inline constexpr std::size_t kAesKeyBytes = 16;
inline constexpr std::size_t kAesBlockBytes = 16;

// One side's Diffie-Hellman key pair in the session group. Move-only; the
// private exponent is cleared when the pair is destroyed.
class DhKeyPair {
public:
    // A fresh pair with a random private exponent in [2, p-2].
    static std::optional<DhKeyPair> generate();
    // A pair with the given private exponent (big-endian), for known-answer
    // checks. Fails if the exponent is not in [1, p-2].
    static std::optional<DhKeyPair> from_private(std::span<const unsigned char> exponent);

    // The public value g^x mod p, big-endian without leading zero bytes: the
    // form both peers put on the bus.
    const std::vector<unsigned char>& public_key() const { return public_; }

    // peer^x mod p, left-padded with zero bytes to the prime's length of 128
    // bytes (both peers feed exactly these 128 bytes into the key derivation).
    // Fails unless 1 < peer < p-1.
    std::optional<SecureBytes> shared_secret(std::span<const unsigned char> peer_public) const;

private:
    struct BnFree {
        void operator()(bignum_st* bn) const;
    };
    using Bignum = std::unique_ptr<bignum_st, BnFree>;

    DhKeyPair(Bignum exponent, std::vector<unsigned char> public_key)
        : private_(std::move(exponent)), public_(std::move(public_key)) {}
    static std::optional<DhKeyPair> from_exponent(Bignum exponent);

    Bignum private_;
    std::vector<unsigned char> public_;
};

// HKDF-SHA256 (RFC 5869) with empty salt and empty info, 16 bytes of output.
std::optional<SecureBytes> derive_aes_key(std::span<const unsigned char> shared_secret);

// AES-128-CBC with PKCS#7 padding. `key` is 16 bytes, `iv` 16 bytes.
std::optional<std::vector<unsigned char>> aes128_cbc_encrypt(std::span<const unsigned char> key,
                                                             std::span<const unsigned char> iv,
                                                             std::span<const unsigned char> plaintext);
std::optional<SecureBytes> aes128_cbc_decrypt(std::span<const unsigned char> key, std::span<const unsigned char> iv,
                                              std::span<const unsigned char> ciphertext);

// Loads what derive_aes_key and the AES functions use (HKDF, SHA-256,
// AES-128-CBC) into OpenSSL's algorithm cache: about a millisecond in a
// process's first session, spent while the service computes its half of the
// key exchange instead of after. Thread-safe; failures surface in those calls.
void prepare_session_crypto();

// `count` bytes from the kernel's random source (getrandom(2)).
std::optional<std::vector<unsigned char>> random_bytes(std::size_t count);

}  // namespace quorvane::secret_service
