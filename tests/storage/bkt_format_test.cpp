// Byte-exact tests of every recording disk record: each record is encoded from distinct
// field values and compared with a layout written out independently as (offset, width, value)
// rows; the same bytes decode back to the same values. Short inputs are refused.
#include "storage/bkt_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// One row of an expected layout. Bytes that no row names are expected to be zero.
struct Field {
    size_t off;
    size_t width;   // 1, 2, 4; 0 = text
    uint32_t value;
    const char* text = nullptr;
};

// Builds the expected bytes without using the encoders, so an error in an encoder cannot also
// appear in the expectation.
std::vector<uint8_t> Layout(size_t size, std::initializer_list<Field> fields)
{
    std::vector<uint8_t> b(size, 0);
    for (const Field& f : fields) {
        if (f.width == 0) {
            // Copies the text without its terminator. A shorter text is ended by the zero fill,
            // and a full 16-byte id does not spill into the next field.
            memcpy(b.data() + f.off, f.text, strlen(f.text));
            continue;
        }
        for (size_t i = 0; i < f.width; ++i) {
            // Lowest byte first: 1258 is 0x04EA and becomes EA 04 00 00 at width 4.
            b[f.off + i] = uint8_t(f.value >> (8 * i));
        }
    }
    return b;
}

// Lays out one time pair per channel, seconds then microseconds, 8 bytes in all. The 20 channels
// take 160 bytes, which is why an array at 84 is followed by the next one at 244.
void PutTimes(std::vector<uint8_t>& b, size_t off, const BktTime* tv)
{
    for (int i = 0; i < kBktChannels; ++i) {
        for (int k = 0; k < 4; ++k) {
            b[off + i * 8 + k] = uint8_t(uint32_t(tv[i].sec) >> (8 * k));
            b[off + i * 8 + 4 + k] = uint8_t(uint32_t(tv[i].usec) >> (8 * k));
        }
    }
}

// Gives each channel its own values, so swapped channels or swapped halves of a pair are noticed.
// With base 100, channel 3 gets 103 seconds and 203 microseconds.
void FillTimes(BktTime* tv, int base)
{
    for (int i = 0; i < kBktChannels; ++i) {
        tv[i].sec = base + i;
        tv[i].usec = base * 2 + i;
    }
}

// Compares field by field and prints the channel, which says more on failure than a comparison of
// the raw bytes.
void ExpectTimes(const BktTime* a, const BktTime* b)
{
    for (int i = 0; i < kBktChannels; ++i) {
        EXPECT_EQ(a[i].sec, b[i].sec) << i;
        EXPECT_EQ(a[i].usec, b[i].usec) << i;
    }
}

}  // namespace

// These sizes and offsets describe files that already exist on disks; a changed constant would
// make the recorder misread them.
TEST(BktFormat, SizesAreThoseOfTheDiskFormat)
{
    EXPECT_EQ(kTopMgrSize, 88u);
    EXPECT_EQ(kHddMgrSize, 148u);
    EXPECT_EQ(kBasketMgrHeaderSize, 24u);
    EXPECT_EQ(kBasketMgrBodySize, 416u);
    EXPECT_EQ(kBasketRecInfoSize, 72u);
    EXPECT_EQ(kBasketHeaderSize, 352u);
    EXPECT_EQ(SIZEOF_STREAM_HDR, 48u);
    EXPECT_EQ(kVideoStreamHeaderSize, 40u);
    EXPECT_EQ(SIZEOF_ASTREAM_HDR, 24u);
    EXPECT_EQ(kIndexHeaderSize, 336u);
    EXPECT_EQ(kIndexEntrySize, 44u);
    EXPECT_EQ(kRdbEntrySize, 108u);
    EXPECT_EQ(X_IDX_ARRAY_SIZE, 320u);
    // The day file is 320 bytes of ids, 20 * 1440 = 28800 event bytes, and as many entries of 108
    // bytes: 320 + 28800 + 3110400 = 3139520.
    EXPECT_EQ(kRdbFileSize, 3139520u);
    // Entries are ordered by channel, then minute. They start at 320 + 28800 = 29120, and channel
    // 1, minute 2 is entry 1442.
    EXPECT_EQ(BktRdbEntryOffset(1, 2), 29120u + (1440u + 2u) * 108u);
    // The last event byte is at 29119, directly before the first entry, so the two tables touch
    // without overlapping.
    EXPECT_EQ(BktRdbEvtOffset(19, 1439), 320u + 28799u);
}

// The id is not set here, so the expected 0xA0000001 also checks the default of the record.
TEST(BktFormat, TopMgrGoldenBothWays)
{
    TopMgrRecord r;
    r.disk_idx = 2;
    r.next_idx = 3;
    r.format_date = 0x11223344;
    r.init_size = 5;
    r.last_use = 0x55667788;
    std::vector<uint8_t> want = Layout(88, {{0, 4, 0xA0000001}, {4, 4, 2}, {8, 4, 3},
                                            {12, 4, 0x11223344}, {16, 4, 5}, {20, 4, 0x55667788}});
    // The target starts filled with 0xEE, so a byte that the encoder leaves unwritten, reserved
    // ones included, shows up as a difference.
    std::vector<uint8_t> got(88, 0xEE);
    BktEncodeTopMgr(r, got.data());
    EXPECT_EQ(got, want);
    TopMgrRecord d;
    // Decodes the hand-made bytes rather than the encoder's output; otherwise the same mistake in
    // both directions would cancel out.
    ASSERT_TRUE(BktDecodeTopMgr(want.data(), want.size(), &d));
    EXPECT_EQ(d.id, 0xA0000001u);
    EXPECT_EQ(d.disk_idx, 2);
    EXPECT_EQ(d.next_idx, 3);
    EXPECT_EQ(d.format_date, 0x11223344);
    EXPECT_EQ(d.last_use, 0x55667788);
}

// The words at 4 and 12 have no named check, but they must survive a decode and encode, so that
// rewriting the record does not wipe what was stored there.
TEST(BktFormat, HddMgrKeepsReservedWordsAndCutsTexts)
{
    // The two texts occupy 64 bytes each, from 20 to 83 and from 84 to the end at 148.
    std::vector<uint8_t> in = Layout(148, {{0, 4, 1}, {4, 4, 0xCAFE}, {8, 4, 2}, {12, 4, 0xBEEF},
                                           {20, 0, 0, "first"}, {84, 0, 0, "second"}});
    HddMgrRecord r;
    ASSERT_TRUE(BktDecodeHddMgr(in.data(), in.size(), &r));
    EXPECT_EQ(r.target, 1);
    EXPECT_EQ(r.hdd_cnt, 2);
    EXPECT_STREQ(r.desc1, "first");
    EXPECT_STREQ(r.desc2, "second");
    std::vector<uint8_t> out(148);
    BktEncodeHddMgr(r, out.data());
    EXPECT_EQ(out, in);
}

// Covers the three records that keep track of baskets: the manager's header, its body per basket,
// and the short record with status, number and path.
TEST(BktFormat, BasketManagerRecordsGoldenBothWays)
{
    BasketMgrHeader h;
    h.disk_idx = 1;
    h.ctime = 1000;
    h.ctime2 = 1000;
    h.bkt_cnt = 1258;
    std::vector<uint8_t> hw =
        Layout(24, {{0, 4, 0xB0000001}, {4, 4, 1}, {8, 4, 1000}, {12, 4, 1000}, {16, 4, 1258}});
    std::vector<uint8_t> hg(24);
    BktEncodeBasketMgrHeader(h, hg.data());
    EXPECT_EQ(hg, hw);
    BasketMgrHeader hd;
    ASSERT_TRUE(BktDecodeBasketMgrHeader(hw.data(), hw.size(), &hd));
    EXPECT_EQ(hd.bkt_cnt, 1258);

    BasketMgrBody b;
    b.bid = 7;
    snprintf(b.path, sizeof b.path, "/media/sda1");
    b.status_time = 4242;
    FillTimes(b.first, 100);
    FillTimes(b.last, 200);
    b.status = kBasketFull;
    // The first word of a body stays zero and the number follows at 4. The path has the 64 bytes
    // from 8 to 71, directly before the status time at 72.
    std::vector<uint8_t> bw =
        Layout(416, {{4, 4, 7}, {8, 0, 0, "/media/sda1"}, {72, 4, 4242}, {404, 4, 3}});
    // The first times fill 84 to 243 and the last times 244 to 403, so the status at 404 follows
    // without a gap. Exchanging the arrays would fail, as they were filled from different bases.
    PutTimes(bw, 84, b.first);
    PutTimes(bw, 244, b.last);
    std::vector<uint8_t> bg(416);
    BktEncodeBasketMgrBody(b, bg.data());
    EXPECT_EQ(bg, bw);
    BasketMgrBody bd;
    ASSERT_TRUE(BktDecodeBasketMgrBody(bw.data(), bw.size(), &bd));
    EXPECT_EQ(bd.bid, 7);
    EXPECT_STREQ(bd.path, "/media/sda1");
    EXPECT_EQ(bd.status, 3);
    ExpectTimes(bd.first, b.first);
    ExpectTimes(bd.last, b.last);

    BasketRecInfo ri;
    ri.status = 1;
    ri.bid = 9;
    snprintf(ri.path, sizeof ri.path, "/media/sdb1");
    // Here the status comes first and the number second, unlike in the manager body; the path
    // again starts at 8 and fills the record up to its 72 bytes.
    std::vector<uint8_t> rw = Layout(72, {{0, 4, 1}, {4, 4, 9}, {8, 0, 0, "/media/sdb1"}});
    std::vector<uint8_t> rg(72);
    BktEncodeBasketRecInfo(ri, rg.data());
    EXPECT_EQ(rg, rw);
    BasketRecInfo rd;
    ASSERT_TRUE(BktDecodeBasketRecInfo(rw.data(), rw.size(), &rd));
    EXPECT_EQ(rd.bid, 9);
    EXPECT_STREQ(rd.path, "/media/sdb1");
}

// Both headers hold a first and a last time per channel, but at different offsets: 20 and 180 in
// the basket, 12 and 172 in the index.
TEST(BktFormat, BasketAndIndexHeadersGoldenBothWays)
{
    BasketHeader h;
    h.bid = 3;
    h.time = 777;
    h.successor = 1;
    FillTimes(h.first, 10);
    FillTimes(h.last, 20);
    h.status = 1;
    h.magic = kBktBasketOpenMagic;
    std::vector<uint8_t> w = Layout(352, {{0, 4, 0xC0000001}, {4, 4, 3}, {8, 4, 777}, {16, 4, 1},
                                          {340, 4, 1}, {348, 4, 0xBBBBBBBB}});
    PutTimes(w, 20, h.first);
    PutTimes(w, 180, h.last);
    std::vector<uint8_t> g(352);
    BktEncodeBasketHeader(h, g.data());
    EXPECT_EQ(g, w);
    BasketHeader d;
    ASSERT_TRUE(BktDecodeBasketHeader(w.data(), w.size(), &d));
    EXPECT_EQ(d.successor, 1);
    EXPECT_EQ(d.magic, kBktBasketOpenMagic);
    ExpectTimes(d.last, h.last);

    IndexHeader ih;
    ih.bid = 3;
    ih.count = 12;
    FillTimes(ih.first, 30);
    FillTimes(ih.last, 40);
    ih.magic = kBktIndexFullMagic;
    // The magic is the last word of the header, at 332; index entries begin right after it at 336.
    std::vector<uint8_t> iw =
        Layout(336, {{0, 4, 0xF0000001}, {4, 4, 3}, {8, 4, 12}, {332, 4, 0x7FFFFFFF}});
    PutTimes(iw, 12, ih.first);
    PutTimes(iw, 172, ih.last);
    std::vector<uint8_t> ig(336);
    BktEncodeIndexHeader(ih, ig.data());
    EXPECT_EQ(ig, iw);
    IndexHeader id;
    ASSERT_TRUE(BktDecodeIndexHeader(iw.data(), iw.size(), &id));
    EXPECT_EQ(id.count, 12);
    ExpectTimes(id.first, ih.first);
}

// Takes the records that are written while recording: the frame header with its video or audio
// part, the index entry, and the day file entry.
TEST(BktFormat, FrameHeadersAndIndexEntryGoldenBothWays)
{
    StreamHeader s;
    s.id = kBktIdVideo;
    s.ch = 4;
    s.framesize = 5000;
    s.sec = 1700000000;
    s.usec = 123456;
    s.frame_type = 1;
    s.fpos = 352;
    s.dev_sec = 1699999999;
    s.dev_usec = 654321;
    s.stream_kind = 1;
    s.rectype = 2;
    s.dev_ch = 3;
    // Twelve words of 4 bytes fill the 48 bytes completely, so each field can be patched or
    // checked at a fixed multiple of 4, as the damage tests of the reader do.
    std::vector<uint8_t> sw = Layout(
        48, {{0, 4, 0xD0000001}, {4, 4, 4}, {8, 4, 5000}, {12, 4, 1700000000}, {16, 4, 123456},
             {20, 4, 1}, {24, 4, 352}, {28, 4, 1699999999}, {32, 4, 654321}, {36, 4, 1},
             {40, 4, 2}, {44, 4, 3}});
    std::vector<uint8_t> sg(48);
    BktEncodeStreamHeader(s, sg.data());
    EXPECT_EQ(sg, sw);
    StreamHeader sd;
    ASSERT_TRUE(BktDecodeStreamHeader(sw.data(), sw.size(), &sd));
    EXPECT_EQ(sd.dev_ch, 3);
    EXPECT_EQ(sd.fpos, 352);
    EXPECT_EQ(sd.dev_usec, 654321);

    VideoStreamHeader v;
    v.frame_rate = 25;
    v.rectype = 1;
    v.width = 640;
    v.height = 480;
    memcpy(v.devid, "ABCDEFGHIJKLMNOP", 16);  // a full 16-byte id has no terminator
    // The frame rate, width and height are 2 bytes wide, not 4. The first two bytes stay zero, and
    // so do the 12 bytes after the id, which ends at 28.
    std::vector<uint8_t> vw = Layout(40, {{2, 2, 25}, {4, 4, 1}, {8, 2, 640}, {10, 2, 480},
                                          {12, 0, 0, "ABCDEFGHIJKLMNOP"}});
    std::vector<uint8_t> vg(40);
    BktEncodeVideoStreamHeader(v, vg.data());
    EXPECT_EQ(vg, vw);
    VideoStreamHeader vd;
    ASSERT_TRUE(BktDecodeVideoStreamHeader(vw.data(), vw.size(), &vd));
    EXPECT_EQ(vd.width, 640);
    // Compared by length because the id fills all 16 bytes and has no terminator for a string
    // comparison to stop at.
    EXPECT_EQ(memcmp(vd.devid, "ABCDEFGHIJKLMNOP", 16), 0);

    // Nothing is assigned, so this pins the default: the value 8000 in the first word and zeros
    // after it.
    AudioStreamHeader a;
    std::vector<uint8_t> aw = Layout(24, {{0, 4, 8000}});
    std::vector<uint8_t> ag(24);
    BktEncodeAudioStreamHeader(a, ag.data());
    EXPECT_EQ(ag, aw);

    IndexEntry e;
    e.sec = 1700000000;
    e.usec = 5;
    // Four different bytes, so a wrong byte order cannot go unnoticed.
    e.fpos = 0x01020304;
    e.ch = 19;
    e.rectype = 2;
    e.width = 640;
    e.height = 480;
    e.stream_kind = 1;
    // The word 1 at offset 20 comes from a default of the entry, since the test does not assign
    // it.
    std::vector<uint8_t> ew = Layout(44, {{0, 4, 0xF0000002}, {4, 4, 1700000000}, {8, 4, 5},
                                          {12, 4, 0x01020304}, {16, 4, 19}, {20, 4, 1},
                                          {24, 4, 2}, {28, 2, 640}, {30, 2, 480}, {36, 4, 1}});
    std::vector<uint8_t> eg(44);
    BktEncodeIndexEntry(e, eg.data());
    EXPECT_EQ(eg, ew);
    IndexEntry ed;
    ASSERT_TRUE(BktDecodeIndexEntry(ew.data(), ew.size(), &ed));
    EXPECT_EQ(ed.fpos, 0x01020304);
    EXPECT_EQ(ed.ch, 19);
    EXPECT_EQ(ed.height, 480);

    RdbEntry r;
    r.bid = 12;
    // A position in the index file: the header and five entries lie before it, 336 + 5 * 44 = 556,
    // so it names the sixth entry.
    r.ipos = 336 + 44 * 5;
    r.events[0] = 380;
    r.events[23] = 424;
    // The 24 event words start at 12, so number 23 lies at 12 + 23 * 4 = 104 and ends exactly at
    // 108. Testing the first and the last fixes the whole array.
    std::vector<uint8_t> rw = Layout(108, {{0, 4, 12}, {4, 4, 556}, {12, 4, 380}, {104, 4, 424}});
    std::vector<uint8_t> rg(108);
    BktEncodeRdbEntry(r, rg.data());
    EXPECT_EQ(rg, rw);
    RdbEntry rd;
    ASSERT_TRUE(BktDecodeRdbEntry(rw.data(), rw.size(), &rd));
    EXPECT_EQ(rd.events[23], 424);
}

TEST(BktFormat, DecodersRefuseShortInput)
{
    // The buffer is larger than any of the records, so a decoder that ignored the length would
    // read valid memory and be caught by its result, not by a crash.
    uint8_t buf[512] = {};
    TopMgrRecord t;
    HddMgrRecord hm;
    BasketMgrHeader mh;
    BasketMgrBody mb;
    BasketRecInfo ri;
    BasketHeader bh;
    StreamHeader sh;
    VideoStreamHeader vh;
    AudioStreamHeader ah;
    IndexHeader ih;
    IndexEntry ie;
    RdbEntry re;
    // Each length is one byte below the record size, which catches a check that is off by one.
    EXPECT_FALSE(BktDecodeTopMgr(buf, 87, &t));
    EXPECT_FALSE(BktDecodeHddMgr(buf, 147, &hm));
    EXPECT_FALSE(BktDecodeBasketMgrHeader(buf, 23, &mh));
    EXPECT_FALSE(BktDecodeBasketMgrBody(buf, 415, &mb));
    EXPECT_FALSE(BktDecodeBasketRecInfo(buf, 71, &ri));
    EXPECT_FALSE(BktDecodeBasketHeader(buf, 351, &bh));
    EXPECT_FALSE(BktDecodeStreamHeader(buf, 47, &sh));
    EXPECT_FALSE(BktDecodeVideoStreamHeader(buf, 39, &vh));
    EXPECT_FALSE(BktDecodeAudioStreamHeader(buf, 23, &ah));
    EXPECT_FALSE(BktDecodeIndexHeader(buf, 335, &ih));
    EXPECT_FALSE(BktDecodeIndexEntry(buf, 43, &ie));
    EXPECT_FALSE(BktDecodeRdbEntry(buf, 107, &re));
    EXPECT_FALSE(BktDecodeStreamHeader(buf, 0, &sh));
}

// The array has 20 slots of 16 bytes, and the slot number is the result. The steps share one
// array, so their order matters.
TEST(BktFormat, IdArrayComparesWholeSlots)
{
    uint8_t ids[X_IDX_ARRAY_SIZE] = {};
    bool changed = false;
    EXPECT_EQ(BktIdArrayAssign(ids, "ABC", &changed), 0);
    EXPECT_TRUE(changed);
    // A prefix of a stored id gets its own slot, not the longer id's.
    EXPECT_EQ(BktIdArrayAssign(ids, "AB", &changed), 1);
    EXPECT_EQ(BktIdArrayFind(ids, "ABC"), 0);
    EXPECT_EQ(BktIdArrayFind(ids, "AB"), 1);
    EXPECT_EQ(BktIdArrayFind(ids, "A"), -1);
    // A 16-byte id fills its slot without terminator and still matches; longer ids are cut.
    EXPECT_EQ(BktIdArrayAssign(ids, "0123456789ABCDEF", &changed), 2);
    EXPECT_EQ(BktIdArrayFind(ids, "0123456789ABCDEF"), 2);
    EXPECT_EQ(BktIdArrayAssign(ids, "ABC", &changed), 0);
    EXPECT_FALSE(changed);
    // An empty id is refused, because a slot of zeros is what marks a free place.
    EXPECT_EQ(BktIdArrayAssign(ids, "", &changed), -1);
    // A freed slot in the middle is reused first.
    memset(ids + 16, 0, 16);
    EXPECT_EQ(BktIdArrayAssign(ids, "NEW", &changed), 1);
    // Slots 0 to 2 are taken by now, so V3 to V19 land in the slots of the same number and fill
    // the array.
    for (int i = 3; i < kBktChannels; ++i) {
        ASSERT_EQ(BktIdArrayAssign(ids, ("V" + std::to_string(i)).c_str(), &changed), i);
    }
    // With all 20 slots used, a new id is refused and nothing is evicted; changed must be reset to
    // false, not left from the call before.
    EXPECT_EQ(BktIdArrayAssign(ids, "ONEMORE", &changed), -1);
    EXPECT_FALSE(changed);
}

// A time of 0 means that the channel has no frames. With no channel present, the minimum is the
// largest 32-bit value and the maximum 0, so either can be combined with real times.
TEST(BktFormat, MinMaxTimesIgnoreAbsentChannels)
{
    BktTime tv[kBktChannels] = {};
    EXPECT_EQ(BKT_GetMinTS(tv), 2147483647);
    EXPECT_EQ(BKT_GetMaxTS(tv), 0);
    tv[3].sec = 500;
    tv[7].sec = 300;
    tv[9].sec = 900;
    // The 17 channels left at 0 must not pull the minimum down to 0.
    EXPECT_EQ(BKT_GetMinTS(tv), 300);
    EXPECT_EQ(BKT_GetMaxTS(tv), 900);
}
