// Hashing over OpenSSL.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace tolvo::crypto {

// Streaming SHA-256. The digest names cached uploads and guards the
// write-back, so a step the library refuses is an error, never a digest of
// whatever was hashed before it.
class Sha256 {
public:
    // Fails when the crypto library cannot be loaded or refuses to start a
    // SHA-256 digest ("SHA-256 failed").
    static Result<Sha256> create();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;

    // A failed update is reported by hexDigest.
    void update(const void* data, std::size_t n);
    void update(std::string_view s) { update(s.data(), s.size()); }
    // 64 lower-case hexadecimal digits; call once. Fails with "SHA-256
    // failed" when any step of the digest failed.
    Result<std::string> hexDigest();

private:
    Sha256();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// SHA-256 of s as 64 lower-case hexadecimal digits.
Result<std::string> sha256Hex(std::string_view s);

// SHA-1 of s as its 20 raw bytes: only for the WebSocket handshake, whose
// accept key is defined with it.
Result<std::string> sha1(std::string_view s);

}  // namespace tolvo::crypto
