// Request and reply headers byte for byte, WebSocket head sizes, and the request reader fed with
// every split of golden messages and with refused frames.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "command/relay_head.h"
#include "foundation/bytes.h"

namespace {

// Builds the request header by hand, so the codec is not tested against itself. Text fields are 32
// bytes wide, at 20, 52 and 84, and the numbers are little-endian. Bytes not set here stay zero,
// which fixes the padding after the short texts.
std::vector<uint8_t> GoldenHead()
{
    std::vector<uint8_t> b(kRelayHeadSize, 0);
    memcpy(b.data(), "3GAPV105", 8);
    PutU32LE(b.data() + 8, 0xA1B2C3D4);
    PutU32LE(b.data() + 12, 0x9000);
    PutU32LE(b.data() + 16, 352);
    memcpy(b.data() + 20, "admin", 5);
    memcpy(b.data() + 52, "secret", 6);
    // Fills the field to its last byte, leaving no terminator on the wire; the decoder has to
    // supply one for the string comparison to hold.
    memcpy(b.data() + 84, "echo-text-32-bytes-exactly-full!", 32);
    PutU32LE(b.data() + 116, 2);
    return b;
}

TEST(RelayHead, DecodesAndEncodesTheGoldenHeader)
{
    std::vector<uint8_t> g = GoldenHead();
    RelayHead h = RelayHeadDecode(g.data());
    EXPECT_EQ(h.magic, kRelayMagic);
    EXPECT_EQ(h.version, kRelayVersion);
    EXPECT_EQ(h.tag, 0xA1B2C3D4u);
    EXPECT_EQ(h.code, 0x9000u);
    EXPECT_EQ(h.size, 352u);
    EXPECT_STREQ(h.user, "admin");
    EXPECT_STREQ(h.password, "secret");
    EXPECT_STREQ(h.echo, "echo-text-32-bytes-exactly-full!");
    EXPECT_EQ(h.count, 2u);
    uint8_t out[kRelayHeadSize];
    RelayHeadEncode(h, out);
    // Comparing the whole header also catches stray bytes in the padding behind "admin" and
    // "secret".
    EXPECT_EQ(0, memcmp(out, g.data(), kRelayHeadSize));
}

TEST(RelayHead, ReplyHeaderCopiesTagAndEchoAndPutsResultWhereCountWas)
{
    std::vector<uint8_t> g = GoldenHead();
    RelayHead h = RelayHeadDecode(g.data());
    uint8_t out[kRelayRHeadSize];
    // The 0xEE fill exposes any byte the builder leaves unwritten, such as the gap from 52 to 115,
    // which has to be zero.
    memset(out, 0xEE, sizeof out);
    // The size field is item size times count: 176 * 2 = 352. The result, 1, goes to offset 116,
    // and the item count moves to 120.
    Relay_BuildRHead(out, h, kRelayReplyCode, 1, 176, 2);
    std::vector<uint8_t> want(kRelayRHeadSize, 0);
    memcpy(want.data(), "3GAPV105", 8);
    PutU32LE(want.data() + 8, 0xA1B2C3D4);
    PutU32LE(want.data() + 12, 0x8001);
    PutU32LE(want.data() + 16, 352);
    memcpy(want.data() + 20, "echo-text-32-bytes-exactly-full!", 32);
    PutU32LE(want.data() + 116, 1);
    PutU32LE(want.data() + 120, 2);
    EXPECT_EQ(0, memcmp(out, want.data(), kRelayRHeadSize));
    RelayRHead r = RelayRHeadDecode(out);
    EXPECT_EQ(r.code, 0x8001u);
    EXPECT_EQ(r.result, 1u);
    EXPECT_EQ(r.count, 2u);
    EXPECT_EQ(r.size, 352u);
}

// The cases sit on both sides of each change of length form. 65534 is the last length in the
// 4-byte head; 65535 already takes the 10-byte one, although it would fit in 16 bits.
TEST(RelayHead, ServerFrameHeadSizes)
{
    struct Case {
        uint64_t len;
        size_t head;
        uint8_t code;
    } cases[] = {{0, 2, 0},       {125, 2, 125},    {126, 4, 126},
                 {65534, 4, 126}, {65535, 10, 127}, {1u << 20, 10, 127}};
    for (const Case& c : cases) {
        uint8_t h[kWsMaxHeadSize];
        ASSERT_EQ(WsServerFrameHead(c.len, h), c.head) << c.len;
        // 0x82 is a final binary frame. The second byte equals the bare length code, so the mask
        // bit is clear, as WebSocket requires from a server.
        EXPECT_EQ(h[0], 0x82);
        EXPECT_EQ(h[1], c.code) << c.len;
        if (c.head == 4) {
            EXPECT_EQ(GetU16BE(h + 2), c.len);
        }
        if (c.head == 10) {
            EXPECT_EQ(GetU32BE(h + 2), 0u);
            EXPECT_EQ(GetU32BE(h + 6), uint32_t(c.len));
        }
    }
}

// Builds a masked client frame. The mask restarts at the first payload byte and repeats every four
// bytes; the 16-bit length is big-endian.
std::vector<uint8_t> WsFrame(const std::vector<uint8_t>& payload, const uint8_t mask[4], bool ext16)
{
    std::vector<uint8_t> f = {0x82};
    if (ext16) {
        f.push_back(0x80 | 126);
        f.push_back(uint8_t(payload.size() >> 8));
        f.push_back(uint8_t(payload.size()));
    } else {
        // The short form holds at most 125 bytes, since 126 and 127 announce longer length fields.
        // Callers with more must set ext16.
        f.push_back(uint8_t(0x80 | payload.size()));
    }
    f.insert(f.end(), mask, mask + 4);
    for (size_t i = 0; i < payload.size(); ++i) {
        f.push_back(payload[i] ^ mask[i % 4]);
    }
    return f;
}

// Feeds msg cut at split; returns the header bytes assembled and the bytes used.
bool FeedSplit(RelayReader* r, const std::vector<uint8_t>& msg, size_t split, size_t* used_total)
{
    size_t used = 0;
    *used_total = 0;
    // With split 0 this call gets no bytes and has to ask for more without consuming any.
    RelayReadStatus st = RelayReaderFeed(r, msg.data(), split, &used);
    *used_total += used;
    // The first part can already hold the whole header, as when split equals the header size.
    if (st == RelayReadStatus::kHeader) {
        return true;
    }
    EXPECT_EQ(st, RelayReadStatus::kNeedMore);
    // A part that does not complete the header must be consumed entirely, because the second call
    // continues at split and would otherwise skip bytes.
    EXPECT_EQ(used, split);
    st = RelayReaderFeed(r, msg.data() + split, msg.size() - split, &used);
    *used_total += used;
    return st == RelayReadStatus::kHeader;
}

TEST(RelayReader, PlainHeaderSplitAtEveryOffsetThenTheNextOne)
{
    std::vector<uint8_t> g = GoldenHead();
    std::vector<uint8_t> two = g;
    two.insert(two.end(), g.begin(), g.end());
    for (size_t split = 0; split <= kRelayHeadSize; ++split) {
        RelayReader r;
        size_t used = 0;
        ASSERT_TRUE(FeedSplit(&r, two, split, &used)) << split;
        EXPECT_EQ(used, kRelayHeadSize) << "never reads into what follows";
        EXPECT_EQ(0, memcmp(r.head, g.data(), kRelayHeadSize));
        // The reader keeps its finished header until it is reset; the next one starts exactly
        // where the first stopped.
        RelayReaderReset(&r);
        size_t u2 = 0;
        ASSERT_EQ(RelayReaderFeed(&r, two.data() + used, two.size() - used, &u2),
                  RelayReadStatus::kHeader);
        EXPECT_EQ(0, memcmp(r.head, g.data(), kRelayHeadSize));
    }
}

TEST(RelayReader, WebSocketHeaderSplitAtEveryOffsetBothLengthForms)
{
    std::vector<uint8_t> g = GoldenHead();
    std::vector<uint8_t> payload = g;
    payload.resize(kRelayHeadSize + 40, 0x5A);  // a payload follows in the same frame
    const uint8_t mask[4] = {0x37, 0xFA, 0x21, 0x3D};
    for (bool ext : {false, true}) {
        // The short form carries the header alone, the long form the header plus 40 bytes, so the
        // second pass also shows that the reader stops inside a frame.
        std::vector<uint8_t> f = WsFrame(ext ? payload : g, mask, ext);
        // Two or four bytes of flags and length, four of mask, then the relay header.
        size_t head_bytes = (ext ? 4u : 2u) + 4u + kRelayHeadSize;
        for (size_t split = 0; split <= head_bytes; ++split) {
            RelayReader r;
            r.websocket = true;
            size_t used = 0;
            ASSERT_TRUE(FeedSplit(&r, f, split, &used)) << split;
            EXPECT_EQ(used, head_bytes);
            EXPECT_EQ(0, memcmp(r.head, g.data(), kRelayHeadSize)) << split;
            // Mask and frame length survive the header, as they are needed to unmask what is left
            // of the frame.
            EXPECT_EQ(0, memcmp(r.mask, mask, 4));
            EXPECT_EQ(r.frameLength, ext ? payload.size() : g.size());
        }
    }
}

TEST(RelayReader, RefusedFrameHeads)
{
    struct Case {
        uint8_t b0, b1;
        RelayReadStatus want;
    } cases[] = {
        {0x82, 0x7E, RelayReadStatus::kBadFrameFlags},  // no mask
        {0x02, 0xFE, RelayReadStatus::kBadFrameFlags},  // no FIN
        {0x82, 0xFF, RelayReadStatus::kBigFrame},       // length code 127
    };
    for (const Case& c : cases) {
        RelayReader r;
        r.websocket = true;
        // 0x7E is length code 126 without the mask bit, 0xFE the same with it, and 0xFF is code
        // 127 with it.
        uint8_t bytes[16] = {c.b0, c.b1, 1, 2, 3, 4, 5, 6};
        size_t used = 0;
        EXPECT_EQ(RelayReaderFeed(&r, bytes, sizeof bytes, &used), c.want);
        EXPECT_EQ(used, 2u) << "nothing read past the frame head";
        // A refusal leaves the reader as if nothing had arrived, but still in WebSocket mode.
        EXPECT_FALSE(r.Started());
        EXPECT_TRUE(r.websocket);
    }
}

TEST(RelayReader, MaskWithoutPayloadWaitsForMore)
{
    RelayReader r;
    r.websocket = true;
    // A masked frame of length zero: all six bytes are consumed, yet no header byte has come.
    uint8_t bytes[] = {0x82, 0x80, 9, 9, 9, 9};
    size_t used = 0;
    EXPECT_EQ(RelayReaderFeed(&r, bytes, sizeof bytes, &used), RelayReadStatus::kNeedMore);
    EXPECT_EQ(used, sizeof bytes);
}

}  // namespace
