/*
 * Holds secret bytes and overwrites them with OPENSSL_cleanse, which the compiler may not optimise
 * away, before a buffer is replaced or shortened.
 */
#include "secret_service/secure_bytes.h"

#include <openssl/crypto.h>

#include <cstring>

namespace quorvane::secret_service {

SecureBytes::SecureBytes(std::string_view text) : bytes_(text.size()) {
    // An empty view may hold a null pointer, which memcpy must not get.
    if (!text.empty()) std::memcpy(bytes_.data(), text.data(), text.size());
}

SecureBytes& SecureBytes::operator=(SecureBytes&& other) noexcept {
    if (this != &other) {
        wipe();
        bytes_ = std::move(other.bytes_);
        other.bytes_.clear();
    }
    return *this;
}

std::string_view SecureBytes::view() const {
    return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
}

void SecureBytes::truncate(std::size_t size) {
    if (size >= bytes_.size()) return;
    // Shrinking a vector keeps its old bytes in memory, so truncating 48 bytes to 32 first
    // cleanses the last 16.
    OPENSSL_cleanse(bytes_.data() + size, bytes_.size() - size);
    bytes_.resize(size);
}

void SecureBytes::wipe() {
    // The whole capacity: a shrunk buffer may still hold old bytes past size().
    if (bytes_.capacity() != 0) OPENSSL_cleanse(bytes_.data(), bytes_.capacity());
}

}  // namespace quorvane::secret_service
