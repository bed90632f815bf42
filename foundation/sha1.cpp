// SHA-1 (FIPS 180-1, RFC 3174) over one buffer, for the WebSocket accept value. Pure function,
// no state, safe on any thread. Not for security purposes: the accept value is a handshake
// check, not a credential.
#include "foundation/sha1.h"

#include "foundation/bytes.h"

namespace {

constexpr size_t kBlockBytes = 64;

uint32_t Rol(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

void Compress(uint32_t h[5], const uint8_t block[kBlockBytes])
{
    uint32_t w[80];
    for (int i = 0; i < 16; ++i) {
        w[i] = GetU32BE(block + 4 * i);
    }
    for (int i = 16; i < 80; ++i) {
        w[i] = Rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    }
    uint32_t a = h[0];
    uint32_t b = h[1];
    uint32_t c = h[2];
    uint32_t d = h[3];
    uint32_t e = h[4];
    for (int i = 0; i < 80; ++i) {
        uint32_t f;
        uint32_t k;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        uint32_t t = Rol(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = Rol(b, 30);
        b = a;
        a = t;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
}

}  // namespace

void Sha1(const void* data, size_t len, uint8_t digest[kSha1DigestSize])
{
    uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    const uint8_t* p = static_cast<const uint8_t*>(data);
    size_t left = len;
    while (left >= kBlockBytes) {
        Compress(h, p);
        p += kBlockBytes;
        left -= kBlockBytes;
    }
    // Final one or two blocks: the rest, 0x80, zeros, the bit length (64-bit big-endian).
    uint8_t tail[2 * kBlockBytes] = {};
    if (left > 0) {
        std::memcpy(tail, p, left);
    }
    tail[left] = 0x80;
    size_t tail_len = (left + 1 + 8 <= kBlockBytes) ? kBlockBytes : 2 * kBlockBytes;
    PutU64BE(tail + tail_len - 8, uint64_t(len) * 8);
    Compress(h, tail);
    if (tail_len == 2 * kBlockBytes) {
        Compress(h, tail + kBlockBytes);
    }
    for (int i = 0; i < 5; ++i) {
        PutU32BE(digest + 4 * i, h[i]);
    }
}
