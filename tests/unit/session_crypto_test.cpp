/*
 * Checks the cryptography of a Secret Service session one stage at a time, by known answers and
 * round trips. Diffie-Hellman key pairs agree on a secret of fixed length, HKDF turns key material
 * into a 16-byte AES key, and AES-128-CBC encrypts and decrypts with such a key and a 16-byte IV.
 * The helpers turn hex text, SecureBytes and the prime into plain byte vectors that can be
 * compared. The last test covers two text checks that differ in how they treat a NUL byte. The
 * tests share no state.
 */
#include "secret_service/session_crypto.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <string>
#include <vector>

#include "secret_service/message.h"

namespace quorvane::secret_service {
namespace {

// Takes two digits per byte, so "2b7e" gives 0x2b and 0x7e; an odd last digit is dropped.
std::vector<unsigned char> from_hex(std::string_view hex) {
    std::vector<unsigned char> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<unsigned char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

std::vector<unsigned char> bytes_of(const SecureBytes& b) { return {b.data(), b.data() + b.size()}; }

// The null argument makes OpenSSL allocate the number, so it has to be freed here. The bytes come
// out with the highest first.
std::vector<unsigned char> prime_bytes() {
    BIGNUM* p = BN_get_rfc2409_prime_1024(nullptr);
    std::vector<unsigned char> out(static_cast<std::size_t>(BN_num_bytes(p)));
    BN_bn2bin(p, out.data());
    BN_free(p);
    return out;
}

TEST(SessionCrypto, HkdfMatchesRfc5869EmptySaltAndInfo) {
    // RFC 5869 test case 3: SHA-256, IKM = 22 x 0x0b, no salt, no info.
    const std::vector<unsigned char> ikm(22, 0x0b);
    // The RFC lists a longer output; a shorter HKDF output is a prefix of it, so its first 16
    // bytes are the expected key.
    auto key = derive_aes_key(ikm);
    ASSERT_TRUE(key);
    EXPECT_EQ(bytes_of(*key), from_hex("8da4e775a563c18f715f802a063c5a31"));
}

TEST(SessionCrypto, AesCbcMatchesNistVectorAndPadsWithPkcs7) {
    // NIST SP 800-38A F.2.1, first block; PKCS#7 then adds one full padding block.
    const auto key = from_hex("2b7e151628aed2a6abf7158809cf4f3c");
    const auto iv = from_hex("000102030405060708090a0b0c0d0e0f");
    const auto plain = from_hex("6bc1bee22e409f96e93d7e117393172a");
    auto cipher = aes128_cbc_encrypt(key, iv, plain);
    ASSERT_TRUE(cipher);
    ASSERT_EQ(cipher->size(), 32u);
    EXPECT_EQ(std::vector<unsigned char>(cipher->begin(), cipher->begin() + 16),
              from_hex("7649abac8119b246cee98e9b12e9197d"));
    auto back = aes128_cbc_decrypt(key, iv, *cipher);
    ASSERT_TRUE(back);
    EXPECT_EQ(bytes_of(*back), plain);

    // Sizes around the block limit: 0, 1 and 15 bytes give one block of 16, and 17 bytes give 32.
    // Padding is added even to an empty text.
    for (std::size_t n : {0u, 1u, 15u, 17u}) {
        const std::vector<unsigned char> text(n, 'x');
        auto c = aes128_cbc_encrypt(key, iv, text);
        ASSERT_TRUE(c);
        EXPECT_EQ(c->size(), (n / 16 + 1) * 16) << n;
        auto p = aes128_cbc_decrypt(key, iv, *c);
        ASSERT_TRUE(p);
        EXPECT_EQ(bytes_of(*p), text) << n;
    }
}

TEST(SessionCrypto, AesDecryptRejectsBadInput) {
    const auto key = from_hex("2b7e151628aed2a6abf7158809cf4f3c");
    const auto iv = from_hex("000102030405060708090a0b0c0d0e0f");
    auto cipher = aes128_cbc_encrypt(key, iv, std::vector<unsigned char>{'s', 'e', 'c'});
    ASSERT_TRUE(cipher);
    auto other_key = key;
    other_key[0] ^= 1;
    // A wrong key almost always breaks the padding; the rare valid padding
    // still cannot give back the plain text.
    auto wrong = aes128_cbc_decrypt(other_key, iv, *cipher);
    if (wrong) {
        EXPECT_NE(bytes_of(*wrong), (std::vector<unsigned char>{'s', 'e', 'c'}));
    }
    EXPECT_FALSE(aes128_cbc_decrypt(key, iv, std::vector<unsigned char>(15, 0)));  // not whole blocks
    // Even an empty plain text encrypts to 16 bytes, so an empty cipher text cannot be genuine.
    EXPECT_FALSE(aes128_cbc_decrypt(key, iv, std::vector<unsigned char>{}));
    EXPECT_FALSE(aes128_cbc_decrypt(key, std::vector<unsigned char>(8, 0), *cipher));  // short IV
}

TEST(SessionCrypto, DhPeersAgreeOnA128ByteSecret) {
    auto a = DhKeyPair::generate();
    auto b = DhKeyPair::generate();
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->public_key(), b->public_key());
    auto ab = a->shared_secret(b->public_key());
    auto ba = b->shared_secret(a->public_key());
    ASSERT_TRUE(ab && ba);
    EXPECT_EQ(ab->size(), kDhPrimeBytes);
    EXPECT_EQ(bytes_of(*ab), bytes_of(*ba));
}

TEST(SessionCrypto, DhKnownAnswersUseGroupTwoAndPadTheSecret) {
    // x = 1: the public value is the generator 2.
    auto one = DhKeyPair::from_private(std::vector<unsigned char>{1});
    ASSERT_TRUE(one);
    EXPECT_EQ(one->public_key(), std::vector<unsigned char>{2});
    // x = 8 against peer 2: 2^8 = 256, a short number that must be left-padded.
    auto eight = DhKeyPair::from_private(std::vector<unsigned char>{8});
    ASSERT_TRUE(eight);
    // The public value is 256 in as few bytes as it needs, 1 and 0; only the shared secret is
    // padded.
    EXPECT_EQ(eight->public_key(), (std::vector<unsigned char>{1, 0}));
    auto secret = eight->shared_secret(std::vector<unsigned char>{2});
    ASSERT_TRUE(secret);
    std::vector<unsigned char> expected(kDhPrimeBytes, 0);
    // In 128 bytes with the highest first, 256 is a 1 in the last byte but one and zeros
    // elsewhere.
    expected[kDhPrimeBytes - 2] = 1;
    EXPECT_EQ(bytes_of(*secret), expected);
    // x = 2^1023: the result wraps modulo the RFC 2409 prime, so a wrong prime shows.
    std::vector<unsigned char> big(128, 0);
    // Sets the top bit of 128 bytes, which is bit 1023.
    big[0] = 0x80;
    auto wrapped = DhKeyPair::from_private(big);
    ASSERT_TRUE(wrapped);
    BIGNUM* p = BN_get_rfc2409_prime_1024(nullptr);
    BIGNUM* g = BN_new();
    BIGNUM* x = BN_bin2bn(big.data(), static_cast<int>(big.size()), nullptr);
    BIGNUM* y = BN_new();
    BN_CTX* ctx = BN_CTX_new();
    BN_set_word(g, 2);
    // Works out the expected value directly with OpenSSL, with generator 2 and the named prime, so
    // the key pair is checked against a separate calculation.
    BN_mod_exp(y, g, x, p, ctx);
    std::vector<unsigned char> reference(static_cast<std::size_t>(BN_num_bytes(y)));
    BN_bn2bin(y, reference.data());
    BN_CTX_free(ctx);
    BN_free(y);
    BN_free(x);
    BN_free(g);
    BN_free(p);
    EXPECT_EQ(wrapped->public_key(), reference);
    EXPECT_EQ(prime_bytes().size(), kDhPrimeBytes);
    EXPECT_EQ(prime_bytes().front(), 0xff);
}

TEST(SessionCrypto, DhRejectsDegeneratePeerValuesAndExponents) {
    auto pair = DhKeyPair::generate();
    ASSERT_TRUE(pair);
    auto p_minus_1 = prime_bytes();
    p_minus_1.back() -= 1;  // p ends in 0xff
    // An empty value counts as 0, and p is 0 modulo p. The peers 0, 1 and p - 1 can only give the
    // secrets 0, 1 or p - 1 whatever the private exponent is, so anyone could guess the result.
    const std::vector<std::vector<unsigned char>> bad = {{}, {0}, {1}, p_minus_1, prime_bytes()};
    for (const auto& peer : bad) EXPECT_FALSE(pair->shared_secret(peer)) << peer.size();
    // An exponent of 0 would make the public value 1, one of the peer values refused above; the
    // prime itself is too large to be an exponent.
    EXPECT_FALSE(DhKeyPair::from_private(std::vector<unsigned char>{0}));
    EXPECT_FALSE(DhKeyPair::from_private(prime_bytes()));
}

TEST(SecretServiceText, Utf8Validation) {
    struct Case { std::string_view text; bool utf8; bool dbus_string; };
    // The two checks disagree only on the embedded NUL, which is valid UTF-8 but not allowed in a
    // D-Bus string. That case passes its length of 3, as the view would otherwise end at the NUL.
    const Case cases[] = {
        {"", true, true},
        {"plain ascii", true, true},
        {"p\xc3\xa4sswort \xe2\x9c\x93 \xf0\x9f\x94\x91", true, true},
        {std::string_view("a\0b", 3), true, false},
        {"\xff", false, false},
        {"\xc3", false, false},                  // truncated
        {"\xc0\xaf", false, false},              // overlong '/'
        {"\xed\xa0\x80", false, false},          // surrogate
        {"\xf4\x90\x80\x80", false, false},      // past U+10FFFF
        {"\xe2\x28\xa1", false, false},          // bad continuation
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_utf8(c.text), c.utf8) << c.text;
        EXPECT_EQ(is_valid_utf8(c.text), c.dbus_string) << c.text;
    }
}

}  // namespace
}  // namespace quorvane::secret_service
