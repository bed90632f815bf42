/*
 * Checks that Base64Encode and Base64Decode undo each other, on known vectors and on every byte
 * value, and that the decoder accepts only strictly formed text.
 */
#include "foundation/base64.h"

#include <gtest/gtest.h>

// RFC 4648 section 10 vectors, both ways.
TEST(Base64, Rfc4648VectorsRoundTrip)
{
    struct Case {
        const char* plain;
        const char* coded;
    } cases[] = {
        {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& c : cases) {
        std::string plain(c.plain);
        EXPECT_EQ(Base64Encode(reinterpret_cast<const uint8_t*>(plain.data()), plain.size()),
                  c.coded);
        std::string back;
        ASSERT_TRUE(Base64Decode(c.coded, &back)) << c.coded;
        EXPECT_EQ(back, plain);
    }
}

TEST(Base64, AllByteValuesRoundTrip)
{
    uint8_t all[256];
    for (int i = 0; i < 256; ++i) {
        // 256 bytes are 85 groups of three and one left over, so the coded text also ends in
        // padding.
        all[i] = uint8_t(255 - i);
    }
    std::string coded = Base64Encode(all, sizeof all);
    EXPECT_EQ(coded.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);
    std::string back;
    ASSERT_TRUE(Base64Decode(coded, &back));
    EXPECT_EQ(back, std::string(reinterpret_cast<const char*>(all), sizeof all));
}

TEST(Base64, DecodeRefusesMalformedText)
{
    // Covers missing, excess and misplaced padding, characters outside the alphabet, and text
    // after the padding. "Zh==" and "Zm9=" have the right shape but leave non-zero bits in the
    // last character, where "Zg==" leaves zeros.
    const char* bad[] = {"Zg=", "Zg", "Z===", "Zm9v\n", "Zm-v", "Zg==Zg==", "Zh==", "Zm9=",
                         "=Zm9", "Zm 9"};
    for (const char* b : bad) {
        std::string out;
        EXPECT_FALSE(Base64Decode(b, &out)) << b;
    }
}
