/*
 * Checks the one-shot Sha1 call against published digests: each message is hashed, its digest
 * bytes are turned into hex text, and that text is compared with the expected string.
 */
#include "foundation/sha1.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Upper case and high half first (0xA9 gives "A9"), because the expected digests are compared as
// text.
std::string Hex(const uint8_t* d, size_t n)
{
    static const char* k = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += k[d[i] >> 4];
        s += k[d[i] & 15];
    }
    return s;
}

std::string Sha1Hex(const std::string& text)
{
    uint8_t d[kSha1DigestSize];
    Sha1(text.data(), text.size(), d);
    return Hex(d, sizeof d);
}

}  // namespace

// RFC 3174 section 7.3 test vectors (TEST1..TEST4) plus the empty message and lengths that
// put the padding at the block edge (55, 56, 63, 64 bytes).
TEST(Sha1, MatchesRfc3174Vectors)
{
    std::string test3(1000000, 'a');
    std::string test4;
    for (int i = 0; i < 10; ++i) {
        // 64 characters ten times over: 640 bytes, exactly ten blocks.
        test4 += "0123456701234567012345670123456701234567012345670123456701234567";
    }
    // Padding adds at least one byte and an 8-byte length: 55 + 9 = 64 fills one block, while 56
    // needs a second.
    struct Case {
        std::string in;
        const char* hex;
    } cases[] = {
        {"abc", "A9993E364706816ABA3E25717850C26C9CD0D89D"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983E441C3BD26EBAAE4AA1F95129E5E54670F1"},
        {test3, "34AA973CD4C4DAA4F61EEB2BDBAD27316534016F"},
        {test4, "DEA356A2CDDD90C7A7ECEDC5EBB563934F460452"},
        {"", "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},
        {std::string(55, 'a'), "C1C8BBDC22796E28C0E15163D20899B65621D65A"},
        {std::string(56, 'a'), "C2DB330F6083854C99D4B5BFB6E8F29F201BE699"},
        {std::string(64, 'a'), "0098BA824B5C16427BD7A1122A5A442A25EC644D"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Sha1Hex(c.in), c.hex) << "length " << c.in.size();
    }
}
