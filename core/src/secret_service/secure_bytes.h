// A byte buffer for secrets and key material: its contents are overwritten
// with OPENSSL_cleanse before the memory is released (on destruction, on
// assignment and on clear). Not thread-safe; move-only so no stray copy of a
// secret is left behind.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace quorvane::secret_service {

class SecureBytes {
public:
    SecureBytes() = default;
    explicit SecureBytes(std::size_t size) : bytes_(size) {}
    SecureBytes(const unsigned char* data, std::size_t size) : bytes_(data, data + size) {}
    explicit SecureBytes(std::string_view text);
    ~SecureBytes() { wipe(); }

    SecureBytes(SecureBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
    SecureBytes& operator=(SecureBytes&& other) noexcept;
    SecureBytes(const SecureBytes&) = delete;
    SecureBytes& operator=(const SecureBytes&) = delete;

    unsigned char* data() { return bytes_.data(); }
    const unsigned char* data() const { return bytes_.data(); }
    std::size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }
    std::span<const unsigned char> span() const { return bytes_; }
    std::string_view view() const;

    // Shrinks to `size` bytes (no larger than now), wiping the bytes cut off.
    void truncate(std::size_t size);
    // Wipes and empties the buffer.
    void clear() { wipe(); bytes_.clear(); }

private:
    void wipe();

    std::vector<unsigned char> bytes_;
};

}  // namespace quorvane::secret_service
