// Wire heads of the stream port (golden bytes both ways), the resumable frame reader split at
// every offset, the frame-size limits, and the parameter-set search.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "stream/stream_manager.h"

namespace {

// Turns a hex string into bytes for the golden comparisons. Digits of one byte must stand
// together, since each pass takes two characters; spaces may separate bytes. "a4" gives 10 << 4 |
// 4 = 0xa4.
std::vector<uint8_t> Hex(const char* s)
{
    std::vector<uint8_t> out;
    // Setting bit 0x20 folds A-F onto a-f, so both cases decode alike. There is no check for
    // characters that are not hex digits.
    auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    for (; *s != 0;) {
        if (*s == ' ') {
            ++s;
            continue;
        }
        out.push_back(uint8_t(nib(s[0]) << 4 | nib(s[1])));
        s += 2;
    }
    return out;
}

// Integers go out low byte first: 164 is a4 00 00 00 and reply code 130 is 82 00 00 00. The first
// eight bytes are the same in both heads and come without the test setting them.
TEST(StreamHeads, ServiceHeadAndReplyGolden)
{
    ServiceHead h;
    h.type = 2;
    h.length = 164;
    uint8_t out[kServiceHeadSize];
    ServiceHeadEncode(h, out);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 16), Hex("33475458 56313030 02000000 a4000000"));
    ServiceHead back = ServiceHeadDecode(out);
    EXPECT_EQ(back.type, 2u);
    EXPECT_EQ(back.length, 164u);

    uint8_t r[kStreamReplySize];
    StreamReplyEncode(130, r);
    EXPECT_EQ(std::vector<uint8_t>(r, r + 16), Hex("33475458 56313030 82000000 00000000"));
    EXPECT_EQ(StreamReplyDecode(r), 130);
    // The code 130 is still intact in the buffer, so the -1 can only come from the damaged leading
    // bytes.
    r[0] = 'X';
    EXPECT_EQ(StreamReplyDecode(r), -1);
}

// The length in the head leaves out the 16-byte head itself: 16 + 132 = 148, which makes byte 147
// the last one.
TEST(StreamHeads, DevItemGoldenBothWays)
{
    DevItem d;
    d.head.type = 1;
    d.head.length = 132;
    std::strcpy(d.id, "VEH00001");
    std::strcpy(d.user, "u");
    std::strcpy(d.password, "p");
    d.b144 = 1;
    d.b145 = 1;
    d.channel = 9;
    d.b147 = 0x7f;
    uint8_t out[kDevItemSize];
    DevItemEncode(d, out);
    // Starting from zeros means the comparison also covers the padding: each text field must be
    // zero-filled behind its text.
    std::vector<uint8_t> want(kDevItemSize, 0);
    auto head = Hex("33475458 56313030 01000000 84000000");
    std::copy(head.begin(), head.end(), want.begin());
    std::memcpy(&want[16], "VEH00001", 8);
    want[80] = 'u';
    want[112] = 'p';
    want[144] = 1;
    want[145] = 1;
    want[146] = 9;
    want[147] = 0x7f;
    EXPECT_EQ(std::vector<uint8_t>(out, out + kDevItemSize), want);
    DevItem back = DevItemDecode(out);
    EXPECT_STREQ(back.id, "VEH00001");
    EXPECT_STREQ(back.user, "u");
    EXPECT_STREQ(back.password, "p");
    EXPECT_EQ(back.channel, 9);
    EXPECT_EQ(back.b147, 0x7f);
}

// With no zero byte in the input, the decoder has to end the strings itself. The wire id spans
// bytes 16 to 79, so 64 characters must survive and the struct needs room for one more, the
// terminator. Without it strlen would run on into the next field.
TEST(StreamHeads, DevItemWithFullWidthIdStaysTerminated)
{
    uint8_t in[kDevItemSize];
    std::memset(in, 'A', sizeof in);
    DevItem d = DevItemDecode(in);
    EXPECT_EQ(std::strlen(d.id), 64u);
    EXPECT_EQ(std::strlen(d.user), 32u);
    EXPECT_EQ(d.channel, 'A');
}

// The compared lengths are one more than the text, so each terminator is checked too: the playback
// text has 23 characters and 24 bytes are compared.
TEST(StreamHeads, AppItemGoldenBothWays)
{
    AppItem a;
    a.head.type = 2;
    a.head.length = 164;
    std::strcpy(a.name, "viewer");
    std::strcpy(a.password, "pw");
    std::strcpy(a.user_id, "admin");
    std::strcpy(a.device_id, "VEH00001");
    std::strcpy(a.playback, "2026-12-18+10:00:00_7_2");
    a.source = 33;
    a.channel = 2;
    uint8_t out[kAppItemSize];
    AppItemEncode(a, out);
    EXPECT_EQ(0, std::memcmp(out + 16, "viewer", 7));
    EXPECT_EQ(0, std::memcmp(out + 48, "pw", 3));
    EXPECT_EQ(0, std::memcmp(out + 80, "admin", 6));
    EXPECT_EQ(0, std::memcmp(out + 112, "VEH00001", 9));
    EXPECT_EQ(0, std::memcmp(out + 144, "2026-12-18+10:00:00_7_2", 24));
    EXPECT_EQ(out[177], 33);
    EXPECT_EQ(out[178], 2);
    EXPECT_EQ(out[179], 0);
    AppItem back = AppItemDecode(out);
    EXPECT_STREQ(back.playback, "2026-12-18+10:00:00_7_2");
    EXPECT_STREQ(back.device_id, "VEH00001");
    EXPECT_EQ(back.source, 33);
}

// The id takes 24 bytes and six 32-bit little-endian numbers follow. The negative bias goes out in
// two's complement: -3600 is 0xfffff1f0, written f0 f1 ff ff, and must come back signed.
TEST(StreamHeads, CoverHeadGoldenBothWays)
{
    CoverHead c;
    std::strcpy(c.device_id, "VEH00001");
    c.begin = 0x01020304;
    c.end = 0x05060708;
    c.serial = 9;
    c.kind = 5;
    c.file_size = 0x1000;
    c.tz_bias = -3600;
    uint8_t out[kCoverHeadSize];
    CoverHeadEncode(c, out);
    std::vector<uint8_t> want(kCoverHeadSize, 0);
    std::memcpy(&want[0], "VEH00001", 8);
    auto tail = Hex("04030201 08070605 09000000 05000000 00100000 f0f1ffff");
    std::copy(tail.begin(), tail.end(), want.begin() + 24);
    EXPECT_EQ(std::vector<uint8_t>(out, out + kCoverHeadSize), want);
    CoverHead back = CoverHeadDecode(out);
    EXPECT_EQ(back.tz_bias, -3600);
    EXPECT_EQ(back.kind, 5);
    EXPECT_EQ(back.end, 0x05060708u);
}

// Gives nearly every field its own recognizable value, so that a swapped or shifted field shows up
// in the golden bytes. The tests vary only length, channel and type.
FrameHead MakeHead(uint32_t len, uint8_t ch, uint8_t type)
{
    FrameHead f;
    for (int i = 0; i < 8; ++i) {
        f.lead[i] = uint8_t(0xA0 + i);
    }
    f.seq = 77;
    f.sec = 1700000000;
    f.length = len;
    f.channel = ch;
    f.type = type;
    f.codec = 8;
    f.fps = 25;
    f.usec = 123456;
    f.tail[3] = 0xEE;
    return f;
}

TEST(StreamHeads, FrameHeadGoldenAndSequenceRewrite)
{
    uint8_t out[kFrameHeadSize];
    FrameHeadEncode(MakeHead(0x0102, 2, 'V'), out);
    EXPECT_EQ(std::vector<uint8_t>(out, out + kFrameHeadSize),
              Hex("a0a1a2a3a4a5a6a7 4d000000 00f15365 02010000 00000200 56081900 40e20100 "
                  "000000ee"));
    // The sequence is patched inside the encoded head, at bytes 8 to 11; the reads below check
    // that the neighbouring fields stay as they were.
    FrameHeadSetSeq(out, 0x11223344);
    FrameHead back = FrameHeadDecode(out);
    EXPECT_EQ(back.seq, 0x11223344u);
    EXPECT_EQ(back.length, 0x0102u);
    EXPECT_EQ(back.type, 'V');
    EXPECT_EQ(back.usec, 123456u);
    // Rates are held within 1 to 30: 0 rises to 1, 200 falls to 30, and both 29 and 30 pass
    // unchanged.
    EXPECT_EQ(FrameRateClamp(0), 1);
    EXPECT_EQ(FrameRateClamp(29), 29);
    EXPECT_EQ(FrameRateClamp(30), 30);
    EXPECT_EQ(FrameRateClamp(200), 30);
}

// Two frames glued together, fed in two pieces split at every offset: both come out whole.
TEST(StreamFrameReader, SplitAtEveryOffsetYieldsBothFrames)
{
    std::vector<uint8_t> stream;
    for (int k = 0; k < 2; ++k) {
        // One payload is shorter than the 36-byte head and one is longer. The stream is 41 + 76 =
        // 117 bytes, so the cuts run from 0 to 117 and fall in both heads, both payloads and on
        // the frame border.
        uint32_t len = k == 0 ? 5 : 40;
        uint8_t head[kFrameHeadSize];
        FrameHeadEncode(MakeHead(len, uint8_t(k + 1), 'V'), head);
        stream.insert(stream.end(), head, head + kFrameHeadSize);
        for (uint32_t i = 0; i < len; ++i) {
            stream.push_back(uint8_t(k * 100 + i));
        }
    }
    std::vector<uint8_t> buf(kStreamChannelBufferSize);
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        FrameReader r;
        std::vector<std::vector<uint8_t>> got;
        const uint8_t* pieces[2] = {stream.data(), stream.data() + cut};
        size_t sizes[2] = {cut, stream.size() - cut};
        for (int p = 0; p < 2; ++p) {
            size_t off = 0;
            // One piece can hold the end of one frame and the start of the next, so feeding goes
            // on from where the reader stopped. At cut 0 or 117 one piece is empty and this loop
            // skips it.
            while (off < sizes[p]) {
                size_t used = 0;
                FrameReadStatus s =
                    FrameReaderFeed(&r, buf.data(), pieces[p] + off, sizes[p] - off, &used);
                off += used;
                ASSERT_NE(s, FrameReadStatus::kBadSize);
                if (s == FrameReadStatus::kFrame) {
                    // The frame must be copied out before the reset, because the next frame is
                    // assembled in the same buffer. Here have counts head and payload together.
                    got.emplace_back(buf.begin(), buf.begin() + long(r.have));
                    FrameReaderReset(&r);
                }
            }
        }
        ASSERT_EQ(got.size(), 2u) << "cut " << cut;
        EXPECT_EQ(got[0].size(), kFrameHeadSize + 5);
        EXPECT_EQ(got[1], std::vector<uint8_t>(stream.begin() + long(kFrameHeadSize + 5),
                                               stream.end()));
    }
}

// Only a head is fed, so a bad length must be refused before any payload arrives. The largest
// accepted payload is 262028 bytes and one more is refused; 0x80000000 would turn negative if it
// were handled as a signed 32-bit number.
TEST(StreamFrameReader, PayloadLengthLimits)
{
    struct Case {
        uint32_t len;
        bool ok;
    } cases[] = {{0, false}, {1, true}, {262028, true}, {262029, false}, {0x80000000u, false}};
    std::vector<uint8_t> buf(kStreamChannelBufferSize);
    for (const auto& c : cases) {
        uint8_t head[kFrameHeadSize];
        FrameHeadEncode(MakeHead(c.len, 1, 'V'), head);
        FrameReader r;
        size_t used = 0;
        FrameReadStatus s = FrameReaderFeed(&r, buf.data(), head, sizeof head, &used);
        EXPECT_EQ(s == FrameReadStatus::kBadSize, !c.ok) << c.len;
        if (c.ok) {
            // Once the head is complete, the bytes still needed are exactly the payload.
            EXPECT_EQ(r.need(), c.len);
        }
    }
}

// The sets are returned without their start codes: here the SPS is bytes 4 to 7 and the PPS bytes
// 12 to 15, each ending where the next start code begins.
TEST(StreamParamSets, FoundDefaultOrRefused)
{
    std::vector<uint8_t> key = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x0D, 0, 0, 0, 1, 0x68,
                                0xCE, 0x3C, 0x80, 0, 0, 0, 1, 0x65, 0x88, 0x84};
    uint8_t sps[kStreamParamSetRoom];
    uint8_t pps[kStreamParamSetRoom];
    uint32_t sl = 0;
    uint32_t pl = 0;
    ASSERT_EQ(FrameFindParamSets(key.data(), uint32_t(key.size()), sps, &sl, pps, &pl), 1);
    EXPECT_EQ(std::vector<uint8_t>(sps, sps + sl), (std::vector<uint8_t>{0x67, 0x42, 0xC0, 0x0D}));
    EXPECT_EQ(std::vector<uint8_t>(pps, pps + pl), (std::vector<uint8_t>{0x68, 0xCE, 0x3C, 0x80}));
    EXPECT_TRUE(FrameIsKey(key.data(), uint32_t(key.size())));

    // No second start code within 256 bytes.
    std::vector<uint8_t> lone = {0, 0, 0, 1, 0x67, 0x42};
    // The filler has no zero byte, so it cannot form a start code by accident.
    lone.resize(400, 0x55);
    EXPECT_EQ(FrameFindParamSets(lone.data(), uint32_t(lone.size()), sps, &sl, pps, &pl), 0);

    // An SPS longer than 64 bytes does not fit the slot.
    std::vector<uint8_t> big = {0, 0, 0, 1, 0x67};
    // The SPS is 75 - 4 = 71 bytes. A well-formed PPS follows it within the search range, so its
    // size alone causes the refusal.
    big.resize(5 + 70, 0x11);
    std::vector<uint8_t> rest = {0, 0, 0, 1, 0x68, 0xCE, 0, 0, 0, 1, 0x65};
    big.insert(big.end(), rest.begin(), rest.end());
    EXPECT_EQ(FrameFindParamSets(big.data(), uint32_t(big.size()), sps, &sl, pps, &pl), 0);
    // Like the sets found in a frame, the default SPS begins at its NAL header byte, with no start
    // code in front.
    EXPECT_EQ(kDefaultSps[0], 0x67);
    EXPECT_EQ(kDefaultPps[3], 0x30);
}

// Records with the same address and port compare equal even though their descriptors, 3 and 9,
// differ; changing the port alone makes them different.
TEST(StreamClientRecord, ComparatorUsesAddressAndPort)
{
    StreamClient a;
    StreamClient b;
    std::strcpy(a.ip, "10.0.0.5");
    std::strcpy(b.ip, "10.0.0.5");
    a.port = b.port = 4000;
    a.fd = 3;
    b.fd = 9;
    EXPECT_EQ(ClientConnComparator(&a, &b), 0);
    b.port = 4001;
    EXPECT_NE(ClientConnComparator(&a, &b), 0);
    EXPECT_EQ(ClientConnMeter(&a), sizeof(StreamClient));
}

}  // namespace
