// SHA-1 (FIPS 180-1, RFC 3174).
#pragma once

#include <cstddef>
#include <cstdint>

// One call hashes a complete buffer; the caller provides the digest's 20 bytes.
constexpr size_t kSha1DigestSize = 20;
void Sha1(const void* data, size_t len, uint8_t digest[kSha1DigestSize]);
