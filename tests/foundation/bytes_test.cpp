// Byte-order helpers and the bounded cursors: golden bytes both ways, sticky failure on overrun.
#include "foundation/bytes.h"

#include <gtest/gtest.h>

#include <vector>

// Every value has distinct bytes, so a swapped order cannot pass unnoticed. Each Put starts again
// at b[0], and the Get after it reads the same bytes.
TEST(Bytes, HelpersWriteAndReadGoldenBytes)
{
    uint8_t b[8];
    PutU16LE(b, 0x1234);
    EXPECT_EQ(std::vector<uint8_t>(b, b + 2), (std::vector<uint8_t>{0x34, 0x12}));
    PutU16BE(b, 0x1234);
    EXPECT_EQ(std::vector<uint8_t>(b, b + 2), (std::vector<uint8_t>{0x12, 0x34}));
    PutU32LE(b, 0xA1B2C3D4);
    EXPECT_EQ(std::vector<uint8_t>(b, b + 4), (std::vector<uint8_t>{0xD4, 0xC3, 0xB2, 0xA1}));
    EXPECT_EQ(GetU32LE(b), 0xA1B2C3D4u);
    PutU32BE(b, 0xA1B2C3D4);
    EXPECT_EQ(std::vector<uint8_t>(b, b + 4), (std::vector<uint8_t>{0xA1, 0xB2, 0xC3, 0xD4}));
    EXPECT_EQ(GetU32BE(b), 0xA1B2C3D4u);
    PutU64LE(b, 0x0102030405060708ull);
    EXPECT_EQ(std::vector<uint8_t>(b, b + 8),
              (std::vector<uint8_t>{8, 7, 6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(GetU64LE(b), 0x0102030405060708ull);
    PutU64BE(b, 0x0102030405060708ull);
    EXPECT_EQ(std::vector<uint8_t>(b, b + 8),
              (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    // High bits survive the integer promotions.
    uint8_t hi[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    // A byte of 0xFF shifted left by 24 as a signed int would turn negative, and could spread ones
    // when widened.
    EXPECT_EQ(GetU32LE(hi), 0xFFFFFFFFu);
    EXPECT_EQ(GetU16BE(hi), 0xFFFFu);
}

TEST(Bytes, WriterThenReaderRoundTripsARecord)
{
    uint8_t buf[32] = {};
    ByteWriter w(buf, sizeof buf);
    w.U8(0x7F);
    w.U16LE(0xBEEF);
    w.U32BE(0x01020304);
    w.I32LE(-2);
    w.Text("ABC", 6);
    w.F64LE(1.5);
    ASSERT_TRUE(w.ok());
    // The fields take 25 bytes; the text counts with its full width of 6, not its 3 letters.
    EXPECT_EQ(w.pos(), 1u + 2 + 4 + 4 + 6 + 8);
    // -2 is FE FF FF FF in little-endian two's complement. After "ABC" come three bytes of
    // padding, then 1.5, which is 0x3FF8000000000000 and so starts with six zero bytes.
    const uint8_t golden[] = {0x7F, 0xEF, 0xBE, 1,   2, 3, 4, 0xFE, 0xFF, 0xFF, 0xFF,
                              'A',  'B',  'C',  0,   0, 0, 0, 0,    0,    0,    0,
                              0,    0xF8, 0x3F};
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + sizeof golden),
              std::vector<uint8_t>(golden, golden + sizeof golden));

    // Bounded to what was written, so a remaining count of 0 proves that reader and writer agree
    // on every width.
    ByteReader r(buf, w.pos());
    EXPECT_EQ(r.U8(), 0x7F);
    EXPECT_EQ(r.U16LE(), 0xBEEF);
    EXPECT_EQ(r.U32BE(), 0x01020304u);
    EXPECT_EQ(r.I32LE(), -2);
    char text[8];
    EXPECT_TRUE(r.Text(text, sizeof text, 6));
    EXPECT_STREQ(text, "ABC");
    EXPECT_EQ(r.F64LE(), 1.5);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.remaining(), 0u);
}

TEST(Bytes, ReaderOverrunFailsAndStaysFailed)
{
    const uint8_t data[5] = {1, 2, 3, 4, 5};
    ByteReader r(data, sizeof data);
    EXPECT_EQ(r.U32LE(), 0x04030201u);
    // A read that does not fit returns 0, not the part that was available.
    EXPECT_EQ(r.U16LE(), 0);  // only one byte left
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.U8(), 0);  // sticky, although one byte is left
    EXPECT_EQ(r.remaining(), 0u);
    uint8_t out[4] = {9, 9, 9, 9};
    EXPECT_FALSE(r.Bytes(out, sizeof out));
    // A failed Bytes clears the output, so old contents cannot be taken for data.
    EXPECT_EQ(out[0], 0);

    ByteReader s(data, sizeof data);
    // The position after the last byte is 5; 6 is already outside.
    EXPECT_FALSE(s.Seek(6));
    EXPECT_FALSE(s.ok());
    ByteReader big(data, sizeof data);
    EXPECT_FALSE(big.Skip(SIZE_MAX));  // no wrap-around of the position
    EXPECT_FALSE(big.ok());
}

TEST(Bytes, ReaderTextCutsToCapacityAndStopsAtNul)
{
    const uint8_t field[8] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'};  // no terminator
    ByteReader r(field, sizeof field);
    char small[4];
    // Capacity 4 keeps three letters and the terminator. Cutting is no failure, and the cursor
    // still moves over all 8 bytes, so the next field would be read from its right place.
    EXPECT_TRUE(r.Text(small, sizeof small, 8));
    EXPECT_STREQ(small, "ABC");
    EXPECT_EQ(r.pos(), 8u);
    // The letters behind the first zero byte must not appear in the text.
    const uint8_t padded[6] = {'x', 0, 'y', 'y', 0, 0};
    ByteReader p(padded, sizeof padded);
    char t[8];
    EXPECT_TRUE(p.Text(t, sizeof t, 6));
    EXPECT_STREQ(t, "x");
}

TEST(Bytes, WriterOverrunWritesNothing)
{
    uint8_t buf[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    // The limit is 3 although the array has 4 bytes, so buf[3] reveals a write past the limit, and
    // buf[2] reveals half of a value that did not fit.
    ByteWriter w(buf, 3);
    w.U16LE(0x0102);
    w.U16LE(0x0304);  // needs 2, 1 left
    EXPECT_FALSE(w.ok());
    w.U8(0x55);  // sticky
    EXPECT_EQ(buf[2], 0xAA);
    EXPECT_EQ(buf[3], 0xAA);
    uint8_t t[4];
    ByteWriter tw(t, sizeof t);
    tw.Text("ABCDEFG", 4);  // cut, no terminator when it fills the field
    EXPECT_TRUE(tw.ok());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(t), 4), "ABCD");
    // A missing text is an empty field, not a copy from a null pointer.
    uint8_t z[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    ByteWriter zw(z, sizeof z);
    zw.Text(nullptr, 4);
    EXPECT_TRUE(zw.ok());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(z), 4), std::string(4, '\0'));
}
