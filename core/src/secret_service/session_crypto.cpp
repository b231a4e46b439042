/*
 * Carries out the arithmetic of an encrypted session on OpenSSL: a key pair is made, the peer's
 * public value is raised to the private exponent, the 128-byte result goes through HKDF, and the
 * 16-byte key that comes out drives AES-128-CBC in both directions. Both ways of making a pair end
 * in from_exponent, where the exponent's range is checked and the public value computed. The
 * OpenSSL objects a step works with sit in unique_ptrs with matching deleters, so an early return
 * frees whatever was made so far.
 */
#include "secret_service/session_crypto.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <sys/random.h>

#include <cerrno>
#include <climits>

namespace quorvane::secret_service {
namespace {

struct BnCtxFree {
    void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};
struct BnPlainFree {
    void operator()(BIGNUM* bn) const { BN_free(bn); }
};
// Overwrites the number before freeing it, for the shared secret; BnPlainFree is enough for the
// prime, the bounds and the public values.
struct BnClearFree {
    void operator()(BIGNUM* bn) const { BN_clear_free(bn); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using PublicBn = std::unique_ptr<BIGNUM, BnPlainFree>;
using SecretBn = std::unique_ptr<BIGNUM, BnClearFree>;

// Passing nullptr makes OpenSSL allocate a new BIGNUM, so each call gives the caller its own copy,
// null if allocation failed.
PublicBn prime() { return PublicBn(BN_get_rfc2409_prime_1024(nullptr)); }

// OpenSSL takes these lengths as int; a larger size_t would change value in the cast, so lengths
// handed in by callers are tested first.
bool fits_int(std::size_t n) { return n <= static_cast<std::size_t>(INT_MAX); }

// The kernel's random source, getrandom(2): what OpenSSL's generator is seeded
// from, without that generator's start-up (about a millisecond in each process
// that reads the keyring).
bool fill_random(unsigned char* out, std::size_t count) {
    std::size_t got = 0;
    // getrandom may deliver fewer bytes than asked, so each round requests only the rest, at out +
    // got. A count of 0 succeeds without a call.
    while (got < count) {
        const ssize_t n = getrandom(out + got, count - got, 0);
        if (n < 0) {
            // A signal interrupted the call before it delivered anything, so the same request is
            // simply repeated.
            if (errno == EINTR) continue;
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

void DhKeyPair::BnFree::operator()(bignum_st* bn) const { BN_clear_free(bn); }

std::optional<DhKeyPair> DhKeyPair::generate() {
    PublicBn p = prime();
    PublicBn range(BN_new());
    if (!p || !range || BN_copy(range.get(), p.get()) == nullptr || BN_sub_word(range.get(), 3) != 1) {
        return std::nullopt;
    }
    // x = 2 + r with r uniform in [0, p-4], so x lies in [2, p-2]: r is drawn
    // as 1024 random bits and drawn again when it is p-3 or more (a chance
    // below 2^-64 each time, as p is within 2^961 of 2^1024).
    SecureBytes draw(kDhPrimeBytes);
    // The bound keeps the loop finite; sixteen rejected draws in a row end in nullopt.
    for (int attempt = 0; attempt < 16; ++attempt) {
        Bignum x(BN_secure_new());
        if (!x || !fill_random(draw.data(), draw.size()) ||
            BN_bin2bn(draw.data(), static_cast<int>(draw.size()), x.get()) == nullptr) {
            return std::nullopt;
        }
        // Drawing again, rather than reducing modulo p-3, keeps r uniform: a reduction would make
        // small remainders more likely.
        if (BN_cmp(x.get(), range.get()) >= 0) continue;
        if (BN_add_word(x.get(), 2) != 1) return std::nullopt;
        return from_exponent(std::move(x));
    }
    return std::nullopt;
}

// An empty span reads as zero, which from_exponent refuses.
std::optional<DhKeyPair> DhKeyPair::from_private(std::span<const unsigned char> exponent) {
    if (!fits_int(exponent.size())) return std::nullopt;
    Bignum x(BN_secure_new());
    if (!x || BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), x.get()) == nullptr) return std::nullopt;
    return from_exponent(std::move(x));
}

std::optional<DhKeyPair> DhKeyPair::from_exponent(Bignum exponent) {
    PublicBn p = prime();
    PublicBn g(BN_new());
    PublicBn limit(BN_new());
    PublicBn y(BN_new());
    std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_secure_new());
    if (!p || !g || !limit || !y || !ctx || BN_set_word(g.get(), 2) != 1 || BN_copy(limit.get(), p.get()) == nullptr ||
        BN_sub_word(limit.get(), 1) != 1) {
        return std::nullopt;
    }
    // limit is p-1, so 1 to p-2 pass. Zero and p-1 would both give the public value 1.
    if (BN_is_zero(exponent.get()) || BN_is_negative(exponent.get()) || BN_cmp(exponent.get(), limit.get()) >= 0) {
        return std::nullopt;
    }
    // The constant-time variant keeps the running time from depending on the exponent's bits. It
    // needs an odd modulus, which the prime is; the final nullptr lets it build its own Montgomery
    // context.
    if (BN_mod_exp_mont_consttime(y.get(), g.get(), exponent.get(), p.get(), ctx.get(), nullptr) != 1) {
        return std::nullopt;
    }
    // BN_num_bytes counts no leading zeros, so the key can be shorter than 128 bytes: exponent 1
    // gives y = 2, a single byte.
    std::vector<unsigned char> public_key(static_cast<std::size_t>(BN_num_bytes(y.get())));
    BN_bn2bin(y.get(), public_key.data());
    return DhKeyPair(std::move(exponent), std::move(public_key));
}

std::optional<SecureBytes> DhKeyPair::shared_secret(std::span<const unsigned char> peer_public) const {
    if (!fits_int(peer_public.size())) return std::nullopt;
    PublicBn p = prime();
    PublicBn peer(BN_bin2bn(peer_public.data(), static_cast<int>(peer_public.size()), nullptr));
    PublicBn limit(BN_new());
    SecretBn k(BN_secure_new());
    std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_secure_new());
    if (!p || !peer || !limit || !k || !ctx || BN_copy(limit.get(), p.get()) == nullptr ||
        BN_sub_word(limit.get(), 1) != 1) {
        return std::nullopt;
    }
    // A peer value of 0, 1 or p-1 (or out of range) would force a known secret.
    if (BN_cmp(peer.get(), BN_value_one()) <= 0 || BN_cmp(peer.get(), limit.get()) >= 0) return std::nullopt;
    if (BN_mod_exp_mont_consttime(k.get(), peer.get(), private_.get(), p.get(), ctx.get(), nullptr) != 1) {
        return std::nullopt;
    }
    SecureBytes out(kDhPrimeBytes);
    // Pads on the left to the full length: a k that needs 127 bytes gets one zero byte in front.
    // Without it the key derivation would see a shorter input and give another key than the
    // peer's.
    if (BN_bn2binpad(k.get(), out.data(), static_cast<int>(out.size())) != static_cast<int>(kDhPrimeBytes)) {
        return std::nullopt;
    }
    return out;
}

std::optional<SecureBytes> derive_aes_key(std::span<const unsigned char> shared_secret) {
    if (!fits_int(shared_secret.size())) return std::nullopt;
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_hkdf_mode(ctx.get(), EVP_PKEY_HKDEF_MODE_EXTRACT_AND_EXPAND) != 1 ||
        EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) != 1 ||
        EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), shared_secret.data(), static_cast<int>(shared_secret.size())) != 1) {
        return std::nullopt;
    }
    // No salt and no info are set: HKDF then uses a salt of hash-length zeros,
    // which is what the session algorithm prescribes.
    SecureBytes key(kAesKeyBytes);
    // Goes in as the wanted output size and comes back as the number of bytes written, hence the
    // second check after the call.
    std::size_t length = key.size();
    if (EVP_PKEY_derive(ctx.get(), key.data(), &length) != 1 || length != kAesKeyBytes) return std::nullopt;
    return key;
}

std::optional<std::vector<unsigned char>> aes128_cbc_encrypt(std::span<const unsigned char> key,
                                                             std::span<const unsigned char> iv,
                                                             std::span<const unsigned char> plaintext) {
    // The size with one block added is tested, because the padded output may be that much longer
    // and its length must fit an int too.
    if (key.size() != kAesKeyBytes || iv.size() != kAesBlockBytes || !fits_int(plaintext.size() + kAesBlockBytes)) {
        return std::nullopt;
    }
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv.data()) != 1) {
        return std::nullopt;
    }
    // PKCS#7 adds 1 to 16 bytes, so one extra block is enough: 20 bytes become 32, 32 become 48,
    // and empty input becomes 16.
    std::vector<unsigned char> out(plaintext.size() + kAesBlockBytes);
    int written = 0;
    int final_written = 0;
    // Update writes the whole blocks and Final the padded last one right behind them; for 20 bytes
    // that is 16 + 16, and the 36-byte buffer is cut to 32.
    if (EVP_EncryptUpdate(ctx.get(), out.data(), &written, plaintext.data(), static_cast<int>(plaintext.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &final_written) != 1) {
        return std::nullopt;
    }
    out.resize(static_cast<std::size_t>(written + final_written));
    return out;
}

std::optional<SecureBytes> aes128_cbc_decrypt(std::span<const unsigned char> key, std::span<const unsigned char> iv,
                                              std::span<const unsigned char> ciphertext) {
    // Padded output is at least one block and a whole number of blocks, so any other length is
    // refused before OpenSSL sees it.
    if (key.size() != kAesKeyBytes || iv.size() != kAesBlockBytes || ciphertext.empty() ||
        ciphertext.size() % kAesBlockBytes != 0 || !fits_int(ciphertext.size() + kAesBlockBytes)) {
        return std::nullopt;
    }
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv.data()) != 1) {
        return std::nullopt;
    }
    SecureBytes out(ciphertext.size() + kAesBlockBytes);
    int written = 0;
    int final_written = 0;
    // Update holds the last block back until Final has checked its padding, so bad padding fails
    // here and no partial text is returned.
    if (EVP_DecryptUpdate(ctx.get(), out.data(), &written, ciphertext.data(), static_cast<int>(ciphertext.size())) !=
            1 ||
        EVP_DecryptFinal_ex(ctx.get(), out.data() + written, &final_written) != 1) {
        return std::nullopt;
    }
    // Drops the padding and the spare block: 32 bytes that carry 20 give 16 + 4, and the 48-byte
    // buffer shrinks to 20.
    out.truncate(static_cast<std::size_t>(written + final_written));
    return out;
}

void prepare_session_crypto() {
    // Freeing at once gives up only this reference; the library's cache keeps the algorithm for
    // later lookups. The free functions accept the null of a failed fetch.
    EVP_KDF_free(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    EVP_MD_free(EVP_MD_fetch(nullptr, "SHA256", nullptr));
    EVP_CIPHER_free(EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr));
}

std::optional<std::vector<unsigned char>> random_bytes(std::size_t count) {
    if (!fits_int(count)) return std::nullopt;
    std::vector<unsigned char> out(count);
    if (!fill_random(out.data(), count)) return std::nullopt;
    return out;
}

}  // namespace quorvane::secret_service
