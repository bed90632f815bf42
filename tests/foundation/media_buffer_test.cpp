// The media chunk ring: record and tag golden bytes, fill to the read position, the widening
// log rule, wrap through "SAVEFULL", exact lapping refused, and many putters with one taker.
#include "foundation/media_buffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "foundation/bytes.h"

namespace {

constexpr uint32_t kUsable = 2000;  // bytes before the guard
constexpr uint32_t kData = 108;     // 92 + 108 = 200 per record: exactly 10 fit

std::vector<uint8_t> Tag(uint32_t channel, uint32_t len)
{
    MediaTag t;
    t.kind = 1;
    t.frame_rate = 25;
    t.sec = 1700000000;
    t.usec = 5;
    t.length = len;
    t.channel = channel;
    std::vector<uint8_t> out(kMediaTagSize);
    MediaTagEncode(t, out.data());
    return out;
}

class RingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        gIsFull = 0;
        gMediaFullCount = 0;
        ASSERT_TRUE(InitBufferChunk(&ring_, kMediaRingGuard + kUsable));
    }
    void TearDown() override { FreeBufferChunk(&ring_); }
    // Puts a record whose data is `len` bytes of `seq` (seq also in the clip serial).
    bool Put(uint32_t seq, uint32_t len = kData, int* full = nullptr)
    {
        std::vector<uint8_t> data(len, uint8_t(seq));
        return AddMediaBuf(&ring_, 3, "CAR00001", data.data(), len, Tag(seq, len).data(), 0,
                           seq, full);
    }
    // Takes one record: its serial, or -1 when nothing is ready. Checks the data.
    int Take()
    {
        MediaRecord rec;
        std::vector<uint8_t> out(4096);
        int r = TakeMediaBuf(&ring_, &rec, out.data(), uint32_t(out.size()));
        if (r != 1) {
            return -1;
        }
        for (uint32_t i = 0; i < rec.data_len; ++i) {
            EXPECT_EQ(out[i], uint8_t(rec.clip_serial)) << "byte " << i;
        }
        EXPECT_EQ(rec.tag.channel, rec.clip_serial);
        return int(rec.clip_serial);
    }
    BufferChunk ring_;
};

}  // namespace

TEST(MediaTag, GoldenBytesBothWays)
{
    MediaTag t;
    t.kind = 3;
    t.frame_rate = 0x0119;
    t.sec = 0x11223344;
    t.usec = 0x00055667;
    t.length = 0x1000;
    t.channel = 2;
    uint8_t out[kMediaTagSize];
    MediaTagEncode(t, out);
    uint8_t want[kMediaTagSize] = {'B', 'O', 'U', 'N', 'D', 'A', 'R', 'Y', 3, 0, 0x19, 0x01};
    PutU32LE(want + 20, 0x11223344);
    PutU32LE(want + 24, 0x00055667);
    PutU32LE(want + 28, 0x1000);
    PutU32LE(want + 48, 2);
    EXPECT_EQ(0, memcmp(out, want, kMediaTagSize));
    MediaTag back;
    ASSERT_TRUE(MediaTagDecode(out, &back));
    EXPECT_EQ(back.kind, 3);
    EXPECT_EQ(back.frame_rate, 0x0119);
    EXPECT_EQ(back.sec, 0x11223344u);
    EXPECT_EQ(back.usec, 0x00055667u);
    EXPECT_EQ(back.length, 0x1000u);
    EXPECT_EQ(back.channel, 2u);
    out[0] = 'b';
    EXPECT_FALSE(MediaTagDecode(out, &back));
}

TEST_F(RingTest, RecordHeadLayoutAndTake)
{
    const uint8_t payload[4] = {0xde, 0xad, 0xbe, 0xef};
    std::vector<uint8_t> tag = Tag(1, 999);  // a wrong length in the tag is corrected
    ASSERT_TRUE(AddMediaBuf(&ring_, 0x01020304, "ABCDEFGHIJKLMNOPQRS", payload, 4, tag.data(),
                            101, 7, nullptr));
    const uint8_t* r = ring_.head;
    EXPECT_EQ(GetU32LE(r), 0x01020304u);
    EXPECT_EQ(GetU32LE(r + 4), 1u);
    EXPECT_EQ(GetU32LE(r + 8), 101u);
    EXPECT_EQ(GetU32LE(r + 12), 7u);
    EXPECT_EQ(0, memcmp(r + 16, "ABCDEFGHIJKLMNOP", 16));  // id cut to its 16-byte field
    EXPECT_EQ(0, memcmp(r + 32, "BOUNDARY", 8));
    EXPECT_EQ(GetU32LE(r + 32 + 28), 4u);
    EXPECT_EQ(0, memcmp(r + 92, payload, 4));
    EXPECT_EQ(ring_.write, ring_.head + 96);

    uint8_t small[2];
    MediaRecord rec;
    EXPECT_EQ(TakeMediaBuf(&ring_, &rec, small, sizeof small), -1);  // too large: skipped
    EXPECT_EQ(TakeMediaBuf(&ring_, &rec, small, sizeof small), 0);
    EXPECT_EQ(0, memcmp(r + 32, "\0\0\0\0\0\0\0\0", 8));  // marker zeroed behind the taker

    ASSERT_TRUE(AddMediaBuf(&ring_, 5, "CAR9", payload, 4, tag.data(), 0, 0, nullptr));
    uint8_t out[8];
    ASSERT_EQ(TakeMediaBuf(&ring_, &rec, out, sizeof out), 1);
    EXPECT_EQ(rec.map_index, 5);
    EXPECT_EQ(rec.stream_kind, 1u);
    EXPECT_STREQ(rec.device_id, "CAR9");
    EXPECT_EQ(rec.data_len, 4u);
    EXPECT_EQ(rec.tag.channel, 1u);
    EXPECT_EQ(0, memcmp(out, payload, 4));
}

TEST_F(RingTest, FillRefusesAndLogsAtWideningCounts)
{
    for (uint32_t i = 0; i < 10; ++i) {
        ASSERT_TRUE(Put(i));
    }
    int slot_full = 0;
    EXPECT_FALSE(Put(10, kData, &slot_full));  // 1st refusal writes a log row
    EXPECT_EQ(slot_full, 1);
    EXPECT_EQ(gIsFull, 1);
    EXPECT_EQ(gMediaFullCount, 1u);
    for (int i = 2; i < 1000; ++i) {
        ASSERT_TRUE(Put(10)) << i;  // silent refusals
    }
    EXPECT_FALSE(Put(10));  // the 1000th
    EXPECT_EQ(gMediaFullCount, 1000u);
    EXPECT_TRUE(Put(10));
    // Nothing was overwritten: the ten records come out in order.
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(Take(), i);
    }
    EXPECT_EQ(Take(), -1);
}

TEST_F(RingTest, WrapMarkerLeadsTheTakerToTheHead)
{
    for (uint32_t i = 0; i < 9; ++i) {
        ASSERT_TRUE(Put(i));
    }
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(Take(), i);
    }
    // 1800 + 92 + 300 would end inside the last MiB: written at the head instead.
    ASSERT_TRUE(Put(50, 300));
    EXPECT_EQ(0, memcmp(ring_.head + 1800, "SAVEFULL", 8));
    EXPECT_EQ(ring_.write, ring_.head + 392);
    EXPECT_EQ(Take(), 8);
    EXPECT_EQ(Take(), 50);
    EXPECT_EQ(Take(), -1);
}

TEST_F(RingTest, ExactLapIsFullNotEmpty)
{
    for (uint32_t i = 0; i < 10; ++i) {
        ASSERT_TRUE(Put(i));
    }
    ASSERT_EQ(Take(), 0);
    ASSERT_EQ(Take(), 1);
    ASSERT_TRUE(Put(10));  // wraps to the head
    ASSERT_TRUE(Put(11));  // ends exactly at the read position
    EXPECT_EQ(ring_.write, ring_.read);
    EXPECT_FALSE(Put(12));  // must not overwrite record 2
    std::vector<int> got;
    for (int r = Take(); r >= 0; r = Take()) {
        got.push_back(r);
    }
    EXPECT_EQ(got, (std::vector<int>{2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
}

TEST_F(RingTest, WrapWhileTakerIsBehindDoesNotOverwriteTheHead)
{
    for (uint32_t i = 0; i < 10; ++i) {
        ASSERT_TRUE(Put(i));
    }
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(Take(), i);
    }
    ASSERT_TRUE(Put(10));  // at the head, the taker still at 1600
    ASSERT_TRUE(Put(11));
    // Write at 400, read at 1600: 1200 bytes free, a 1000-byte record fits...
    ASSERT_TRUE(Put(12, 900));
    // ...and one that would need a wrap while the head holds untaken records is refused.
    EXPECT_FALSE(Put(13, 900));
    std::vector<int> got;
    for (int r = Take(); r >= 0; r = Take()) {
        got.push_back(r);
    }
    EXPECT_EQ(got, (std::vector<int>{8, 9, 10, 11, 12}));
}

TEST_F(RingTest, WaitIsBoundedAndWakesOnPut)
{
    EXPECT_EQ(WaitMediaBuf(&ring_, 20), 0);  // empty: returns after the bound
    std::thread putter([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        Put(1);
    });
    int woke = 0;
    for (int i = 0; i < 200 && !woke; ++i) {
        woke = WaitMediaBuf(&ring_, 100);
    }
    putter.join();
    EXPECT_EQ(woke, 1);
    EXPECT_EQ(Take(), 1);
}

TEST(Ring, UninitialisedRingRefusesSilently)
{
    BufferChunk none;
    EXPECT_FALSE(InitBufferChunk(&none, 1024));  // smaller than the guard
    uint8_t tag[kMediaTagSize] = {};
    uint8_t d[4] = {};
    EXPECT_TRUE(AddMediaBuf(&none, 0, "X", d, 4, tag, 0, 0, nullptr));
    MediaRecord rec;
    EXPECT_EQ(TakeMediaBuf(&none, &rec, d, 4), 0);
    EXPECT_EQ(WaitMediaBuf(&none, 1), 0);
}

TEST(Ring, ManyPuttersOneTakerKeepOrderPerPutter)
{
    // Small ring so that it wraps and fills often; every record is taken or counted refused.
    gMediaFullCount = 0;
    BufferChunk ring;
    ASSERT_TRUE(InitBufferChunk(&ring, kMediaRingGuard + 64 * 1024));
    constexpr int kPutters = 4;
    constexpr uint32_t kPerPutter = 3000;
    std::atomic<int> done{0};
    std::atomic<uint32_t> refused{0};
    std::vector<std::thread> putters;
    for (int p = 0; p < kPutters; ++p) {
        putters.emplace_back([&, p] {
            std::vector<uint8_t> data(2100);
            for (uint32_t seq = 0; seq < kPerPutter; ++seq) {
                uint32_t len = 8 + (seq * 7919u + uint32_t(p) * 31u) % 2000u;
                PutU32LE(data.data(), uint32_t(p));
                PutU32LE(data.data() + 4, seq);
                for (uint32_t i = 8; i < len; ++i) {
                    data[i] = uint8_t(seq + i);
                }
                MediaTag t;
                t.length = len;
                t.channel = uint32_t(p);
                uint8_t tag[kMediaTagSize];
                MediaTagEncode(t, tag);
                int full = 0;
                AddMediaBuf(&ring, p, "CAR", data.data(), len, tag, 0, seq, &full);
                if (full) {
                    refused.fetch_add(1);
                }
            }
            done.fetch_add(1);
        });
    }
    std::vector<int64_t> last(kPutters, -1);
    uint32_t taken = 0;
    std::vector<uint8_t> out(4096);
    for (;;) {
        MediaRecord rec;
        int r = TakeMediaBuf(&ring, &rec, out.data(), uint32_t(out.size()));
        if (r == 1) {
            uint32_t p = GetU32LE(out.data());
            uint32_t seq = GetU32LE(out.data() + 4);
            ASSERT_LT(p, uint32_t(kPutters));
            ASSERT_EQ(rec.data_len, 8 + (seq * 7919u + p * 31u) % 2000u);
            ASSERT_GT(int64_t(seq), last[p]);
            ASSERT_EQ(rec.clip_serial, seq);
            for (uint32_t i = 8; i < rec.data_len; ++i) {
                ASSERT_EQ(out[i], uint8_t(seq + i));
            }
            last[p] = seq;
            ++taken;
            continue;
        }
        if (done.load() == kPutters) {
            if (TakeMediaBuf(&ring, &rec, out.data(), uint32_t(out.size())) == 0) {
                break;
            }
            ++taken;  // raced with the last put; checked above on the next rounds
            continue;
        }
        WaitMediaBuf(&ring, 50);
    }
    for (std::thread& t : putters) {
        t.join();
    }
    EXPECT_EQ(taken + refused.load(), kPutters * kPerPutter);
    EXPECT_EQ(gMediaFullCount, refused.load());
    FreeBufferChunk(&ring);
}
