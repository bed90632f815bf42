// Basket recorder: frames, index entries, minute and clip marks, basket changes, recovery.
#include "rec_fixture.h"

#include <climits>
#include <csignal>
#include <cstring>
#include <random>
#include <set>
#include <sys/resource.h>
#include <sys/wait.h>

#include "storage/bkt_internal.h"

namespace {

IndexHeader ReadIndexHeader(const std::vector<uint8_t>& img)
{
    IndexHeader h;
    EXPECT_TRUE(BktDecodeIndexHeader(img.data(), img.size(), &h));
    return h;
}

BasketMgrBody MgrBody(const std::vector<uint8_t>& mgr, int bid)
{
    BasketMgrBody b;
    EXPECT_TRUE(BktDecodeBasketMgrBody(mgr.data() + 24 + (bid - 1) * 416, 416, &b));
    return b;
}

}  // namespace

TEST_F(RecDisk, RecordsFramesIndexEntriesAndMinuteMarks)
{
    MakeBaskets("/media/sda1", 3);
    OpenRecorder();
    uint8_t ids[X_IDX_ARRAY_SIZE] = {};
    bool changed;
    BktIdArrayAssign(ids, "CAR00", &changed);
    BKTREC_SetCachedIdArray(ids);
    // ch 0: I, P, P in minute 360; I in minute 361. ch 1: I in minute 360. One audio frame.
    RecordedFrame f = Frame(0, kT0, 0, 0, 1000);
    ASSERT_EQ(BKTREC_WriteVideoStream(&f), 1);
    f = Frame(0, kT0, 40000, 1, 300);
    ASSERT_EQ(BKTREC_WriteVideoStream(&f), 1);
    f = Frame(1, kT0, 50000, 0, 800);
    ASSERT_EQ(BKTREC_WriteVideoStream(&f), 1);
    uint8_t pcm[320] = {1, 2, 3};
    RecordedAudio a;
    a.ch = 0;
    a.size = sizeof pcm;
    a.sec = int32_t(kT0);
    a.usec = 60000;
    a.data = pcm;
    ASSERT_EQ(BKTREC_WriteAudioStream(&a), 1);
    f = Frame(0, kT0 + 60, 0, 0, 2000);
    ASSERT_EQ(BKTREC_WriteVideoStream(&f), 1);
    EXPECT_TRUE(BKT_isRecording(1, "/media/sda1"));
    EXPECT_FALSE(BKT_isRecording(2, "/media/sda1"));
    ASSERT_EQ(BKTREC_exit(kBasketStopped, 1), 1);
    EXPECT_FALSE(BKTREC_IsOpenBasket());

    BktScanResult res;
    std::vector<BktFrameInfo> fr = Frames(BasketName(1, "bkt"), &res);
    ASSERT_EQ(fr.size(), 5u);
    EXPECT_EQ(fr[0].pos, 352);
    EXPECT_EQ(fr[0].sh.fpos, 0);              // first frame after start-up
    EXPECT_EQ(fr[1].sh.fpos, 352);            // then the previous header's position
    EXPECT_EQ(fr[3].sh.id, kBktIdAudio);
    EXPECT_EQ(fr[3].ah.sample_rate, 8000);
    EXPECT_EQ(fr[2].sh.ch, 1);
    EXPECT_EQ(memcmp(fr[2].vh.devid, "CAR01", 6), 0);
    EXPECT_EQ(fr[0].vh.width, 640);
    EXPECT_EQ(fr[0].sh.dev_ch, 1);
    std::vector<uint8_t> bkt = ReadAll(BasketName(1, "bkt"));
    EXPECT_EQ(bkt[fr[4].payload_pos + 5], uint8_t(5 * 7));

    std::vector<uint8_t> idx = ReadAll(BasketName(1, "idx"));
    IndexHeader ih = ReadIndexHeader(idx);
    EXPECT_EQ(ih.count, 3);
    EXPECT_EQ(ih.first[0].sec, int32_t(kT0));
    EXPECT_EQ(ih.last[0].sec, int32_t(kT0 + 60));
    std::vector<IndexEntry> ents = BktScanIndex(idx.data(), idx.size());
    ASSERT_EQ(ents.size(), 3u);
    EXPECT_EQ(ents[0].fpos, fr[0].pos);
    EXPECT_EQ(ents[1].fpos, fr[2].pos);
    EXPECT_EQ(ents[2].fpos, fr[4].pos);

    char day[128];
    BktRdbName(day, sizeof day, "/media/sda1", kT0, false);
    std::vector<uint8_t> rdb = ReadAll(day);
    ASSERT_EQ(rdb.size(), kRdbFileSize);
    EXPECT_EQ(memcmp(rdb.data(), ids, sizeof ids), 0);  // new file takes the cached id_array
    RdbEntry e;
    EXPECT_EQ(rdb[BktRdbEvtOffset(0, 360)], 1);
    BktDecodeRdbEntry(rdb.data() + BktRdbEntryOffset(0, 360), kRdbEntrySize, &e);
    EXPECT_EQ(e.bid, 1);
    EXPECT_EQ(e.ipos, 336);
    BktDecodeRdbEntry(rdb.data() + BktRdbEntryOffset(0, 361), kRdbEntrySize, &e);
    EXPECT_EQ(e.ipos, 336 + 2 * 44);
    BktDecodeRdbEntry(rdb.data() + BktRdbEntryOffset(1, 360), kRdbEntrySize, &e);
    EXPECT_EQ(e.ipos, 336 + 44);
    EXPECT_EQ(rdb[BktRdbEvtOffset(1, 361)], 0);

    std::vector<uint8_t> mgr = ReadAll("/media/sda1/bktmgr.udf");
    BasketMgrBody b = MgrBody(mgr, 1);
    EXPECT_EQ(b.status, kBasketStopped);
    EXPECT_EQ(b.last[0].sec, int32_t(kT0 + 60));
    EXPECT_EQ(b.first[1].sec, int32_t(kT0));
    std::vector<uint8_t> ri = ReadAll("/media/sda1/bkt_rec_info.udf");
    BasketRecInfo r;
    ASSERT_TRUE(BktDecodeBasketRecInfo(ri.data(), ri.size(), &r));
    EXPECT_EQ(r.status, kBasketStopped);
    EXPECT_EQ(r.bid, 1);
    TopMgrRecord t;
    std::vector<uint8_t> top = ReadAll("/media/sda1/topmgr.udf");
    ASSERT_TRUE(BktDecodeTopMgr(top.data(), top.size(), &t));
    EXPECT_EQ(t.last_use, int32_t(kT0));

    // Reopening continues the stopped basket after its last frame.
    ASSERT_EQ(BKTREC_open("/media/sda1"), 1);
    EXPECT_EQ(gBKTREC_Ctrl.bid.load(), 1);
    EXPECT_EQ(gBKTREC_Ctrl.bkt_fpos, res.end_pos);
    EXPECT_EQ(gBKTREC_Ctrl.idx_fpos, 336 + 3 * 44);
    EXPECT_EQ(BKT_GetLiveIndexCount(1), 3);
}

TEST_F(RecDisk, FrameAfterMidnightClosesBasketWithEndMarker)
{
    MakeBaskets("/media/sda1", 3);
    OpenRecorder();
    time_t before = kT0 - 6 * 3600 + 86399;   // 23:59:59 of the same day
    ClockSet(before);
    RecordedFrame f = Frame(0, before, 0, 0, 500);
    ASSERT_EQ(BKTREC_WriteVideoStream(&f), 1);
    // Audio after midnight does not change the basket; the first video frame does.
    uint8_t pcm[100] = {};
    RecordedAudio a;
    a.size = sizeof pcm;
    a.sec = int32_t(before + 1);
    a.data = pcm;
    ASSERT_EQ(BKTREC_WriteAudioStream(&a), 1);
    EXPECT_EQ(gBKTREC_Ctrl.bid.load(), 1);
    ClockSet(before + 1);
    f = Frame(0, before + 1, 100, 0, 600);
    ASSERT_EQ(BKTREC_WriteVideoStream(&f), 1);
    EXPECT_EQ(gBKTREC_Ctrl.bid.load(), 2);
    ASSERT_EQ(BKTREC_exit(kBasketStopped, 1), 1);

    BktScanResult res;
    std::vector<BktFrameInfo> fr1 = Frames(BasketName(1, "bkt"), &res);
    EXPECT_EQ(fr1.size(), 2u);
    EXPECT_EQ(res.why, BktScanEnd::kEndMarker);
    std::vector<uint8_t> b1 = ReadAll(BasketName(1, "bkt"));
    StreamHeader end;
    BktDecodeStreamHeader(b1.data() + res.end_pos, SIZEOF_STREAM_HDR, &end);
    EXPECT_EQ(end.framesize, 0);
    EXPECT_EQ(end.fpos, 0);
    EXPECT_EQ(end.sec, int32_t(before + 1));
    BasketHeader h1;
    BktDecodeBasketHeader(b1.data(), b1.size(), &h1);
    EXPECT_EQ(h1.status, kBasketFull);
    IndexHeader ih1 = ReadIndexHeader(ReadAll(BasketName(1, "idx")));
    EXPECT_EQ(ih1.magic, kBktIndexFullMagic);
    EXPECT_EQ(ih1.count, 1);

    std::vector<BktFrameInfo> fr2 = Frames(BasketName(2, "bkt"));
    ASSERT_EQ(fr2.size(), 1u);
    EXPECT_EQ(fr2[0].sh.usec, 100);
    std::vector<uint8_t> b2 = ReadAll(BasketName(2, "bkt"));
    BasketHeader h2;
    BktDecodeBasketHeader(b2.data(), b2.size(), &h2);
    EXPECT_EQ(h2.successor, 0);   // the close rewrote it; the successor flag is in the open header
    EXPECT_EQ(MgrBody(ReadAll("/media/sda1/bktmgr.udf"), 1).status, kBasketFull);

    char d1[128], d2[128];
    BktRdbName(d1, sizeof d1, "/media/sda1", before, false);
    BktRdbName(d2, sizeof d2, "/media/sda1", before + 1, false);
    std::vector<uint8_t> r1 = ReadAll(d1), r2 = ReadAll(d2);
    ASSERT_EQ(r1.size(), kRdbFileSize);
    ASSERT_EQ(r2.size(), kRdbFileSize);
    EXPECT_EQ(GetU32LE(r1.data() + BktRdbEntryOffset(0, 1439)), 1u);
    EXPECT_EQ(GetU32LE(r2.data() + BktRdbEntryOffset(0, 0)), 2u);
}

TEST_F(RecDisk, PFrameMarksNoNewMinuteAfterItsIFrameSecond)
{
    MakeBaskets("/media/sda1", 2);
    OpenRecorder();
    time_t m600 = kT0 + 4 * 3600 + 59;         // 10:00:59
    RecordedFrame f = Frame(2, m600, 500000, 0, 100);
    ASSERT_EQ(BKTREC_WriteVideoStream(&f), 1);
    f = Frame(2, m600 + 1, 500000, 1, 100);     // 10:01:00.5, a P-frame: no mark
    ASSERT_EQ(BKTREC_WriteVideoStream(&f), 1);
    f = Frame(2, m600 + 31, 0, 0, 100);         // 10:01:30, I-frame: marks minute 601
    ASSERT_EQ(BKTREC_WriteVideoStream(&f), 1);
    f = Frame(2, m600 + 61, 0, 1, 100);         // 10:02:00 P-frame: no mark
    ASSERT_EQ(BKTREC_WriteVideoStream(&f), 1);
    ASSERT_EQ(BKTREC_exit(kBasketStopped, 1), 1);
    char day[128];
    BktRdbName(day, sizeof day, "/media/sda1", m600, false);
    std::vector<uint8_t> rdb = ReadAll(day);
    ASSERT_EQ(rdb.size(), kRdbFileSize);
    EXPECT_EQ(GetU32LE(rdb.data() + BktRdbEntryOffset(2, 600) + 4), 336u);
    EXPECT_EQ(GetU32LE(rdb.data() + BktRdbEntryOffset(2, 601) + 4), 336u + 44u);
    EXPECT_EQ(rdb[BktRdbEvtOffset(2, 602)], 0);
}

TEST_F(RecDisk, ClipMarksFollowSerialAndSixtySeconds)
{
    MakeBaskets("/media/sda1", 2);
    OpenRecorder();
    time_t clip = kT0 - 3 * 3600;  // the vehicle recorded the clip at 03:00, uploaded now
    // Each step falls in a minute of its own, so every mark (or its absence) shows.
    struct Step {
        int dsec;
        uint32_t serial;
        bool marks;
    } steps[] = {
        {40, 5, true},     // first clip frame, 03:00:40
        {90, 5, false},    // same serial, 50 s later (next minute)
        {160, 5, true},    // same serial, 120 s after the last mark
        {190, 6, true},    // new serial, 30 s after the last mark
    };
    std::vector<int64_t> bpos;
    for (const Step& s : steps) {
        RecordedFrame f = Frame(3, kT0, 0, 0, 200, kRecClip);
        f.dev_sec = int32_t(clip + s.dsec);
        f.clip_serial = s.serial;
        bpos.push_back(gBKTREC_Ctrl.bkt_fpos + gBKTREC_Ctrl.b_pos);
        ASSERT_EQ(BKTREC_WriteVideoStream(&f), 1);
    }
    ASSERT_EQ(BKTREC_exit(kBasketStopped, 1), 1);
    char cover[128];
    BktRdbName(cover, sizeof cover, "/media/sda1", clip, true);
    std::vector<uint8_t> c = ReadAll(cover);
    ASSERT_EQ(c.size(), kRdbFileSize);
    EXPECT_EQ(BktIdArrayFind(c.data(), "CAR03"), 0);
    for (size_t i = 0; i < std::size(steps); ++i) {
        int minute = 180 + steps[i].dsec / 60;
        SCOPED_TRACE("step " + std::to_string(i));
        EXPECT_EQ(c[BktRdbEvtOffset(0, minute)], steps[i].marks ? kRecClip : 0);
        EXPECT_EQ(GetU32LE(c.data() + BktRdbEntryOffset(0, minute)), steps[i].marks ? 1u : 0u);
        EXPECT_EQ(GetU32LE(c.data() + BktRdbEntryOffset(0, minute) + 4),
                  steps[i].marks ? uint32_t(bpos[i]) : 0u);
    }
    // Clips have no index entries and no live marks.
    IndexHeader ih = ReadIndexHeader(ReadAll(BasketName(1, "idx")));
    EXPECT_EQ(ih.count, 0);
    char day[128];
    BktRdbName(day, sizeof day, "/media/sda1", kT0, false);
    EXPECT_FALSE(Exists(day));
}

// The clip intake creates a "_COVER" file empty and writes only its id_array; the first clip
// mark fills the rest (the file reads as zeros past its end) and keeps the ids already there.
TEST_F(RecDisk, ClipMarkFillsACoverFileHoldingOnlyItsIdArray)
{
    const time_t clip = kT0 - 3600;
    char cover[128];
    BktRdbName(cover, sizeof cover, "/media/sda1", clip, true);
    for (size_t len : {size_t(0), size_t(X_IDX_ARRAY_SIZE)}) {
        SCOPED_TRACE(len);
        BKTREC_ResetForTest();
        std::string cmd = "rm -rf '" + root_ + "/media/sda1/'*";
        ASSERT_EQ(system(cmd.c_str()), 0);
        MakeBaskets("/media/sda1", 2);
        OpenRecorder();
        mkdir((root_ + "/media/sda1/rdb").c_str(), 0755);
        std::string ids(len, '\0');
        if (len > 0) {
            ids.replace(0, 5, "OTHER");
        }
        WriteText(cover, ids);
        RecordedFrame f = Frame(3, kT0, 0, 0, 200, kRecClip);
        f.dev_sec = int32_t(clip);
        f.clip_serial = 1;
        ASSERT_EQ(BKTREC_WriteVideoStream(&f), 1);
        std::vector<uint8_t> c = ReadAll(cover);
        ASSERT_EQ(c.size(), kRdbFileSize);
        const int slot = len > 0 ? 1 : 0;
        EXPECT_EQ(BktIdArrayFind(c.data(), "OTHER"), len > 0 ? 0 : -1);
        EXPECT_EQ(BktIdArrayFind(c.data(), "CAR03"), slot);
        EXPECT_EQ(c[BktRdbEvtOffset(slot, 5 * 60)], kRecClip);
        EXPECT_EQ(GetU32LE(c.data() + BktRdbEntryOffset(slot, 5 * 60)), 1u);
        ASSERT_EQ(BKTREC_exit(kBasketStopped, 1), 1);
    }
}

// The first write of a new "_COVER" file fails (the disk is full): the clip mark is counted
// as lost and no cut-short file stays to refuse the next clip.
TEST_F(RecDisk, FailedCoverFileCreationIsRetriedByTheNextClip)
{
    MakeBaskets("/media/sda1", 2);
    OpenRecorder();
    const time_t clip = kT0 - 3600;
    char cover[128];
    BktRdbName(cover, sizeof cover, "/media/sda1", clip, true);
    int r = InChildWithFileLimit(100, [&]() {
        RecordedFrame f = Frame(3, kT0, 0, 0, 200, kRecClip);
        f.dev_sec = int32_t(clip);
        f.clip_serial = 1;
        if (BKTREC_WriteVideoStream(&f) != 1 || BKTREC_GetStats().marks_dropped != 1) {
            return 2;
        }
        LiftFileLimit();
        f.clip_serial = 2;
        return BKTREC_WriteVideoStream(&f) == 1 ? 0 : 3;
    });
    EXPECT_EQ(r, 0);
    std::vector<uint8_t> c = ReadAll(cover);
    ASSERT_EQ(c.size(), kRdbFileSize);
    EXPECT_EQ(c[BktRdbEvtOffset(0, 5 * 60)], kRecClip);
}

// Clip times come from the vehicle: times far apart (the whole 32-bit range) are compared
// without overflow, and each such clip gets its mark.
TEST_F(RecDisk, ClipTimesAtTheEndsOfTheRangeStillMark)
{
    MakeBaskets("/media/sda1", 2);
    OpenRecorder();
    const int32_t times[] = {INT32_MIN, 100, INT32_MAX, INT32_MIN};
    for (int32_t t : times) {
        RecordedFrame f = Frame(4, kT0, 0, 0, 200, kRecClip);
        f.dev_sec = t;
        f.clip_serial = 9;
        ASSERT_EQ(BKTREC_WriteVideoStream(&f), 1);
    }
    ASSERT_EQ(BKTREC_exit(kBasketStopped, 1), 1);
    for (int32_t t : times) {
        char cover[128];
        BktRdbName(cover, sizeof cover, "/media/sda1", time_t(t), true);
        EXPECT_TRUE(Exists(cover)) << cover;
    }
}

TEST_F(RecDisk, FullBasketsMoveOnAndRecycleTheOldest)
{
    MakeBaskets("/media/sda1", 3);
    OpenRecorder();
    int64_t stored = 0;
    time_t t = kT0;
    int n = 0;
    while (gBKTREC_Ctrl.bid.load() != 1 || stored == 0 || n < 10) {
        // One frame each 10 s, an I-frame in three: every basket spans several minutes.
        RecordedFrame f = Frame(0, t + n * 10, 0, n % 3 == 0 ? 0 : 1, 100000);
        ClockSet(t + n * 10);
        ASSERT_EQ(BKTREC_WriteVideoStream(&f), 1) << n;
        ++n;
        if (gBKTREC_Ctrl.bid.load() == 3) {
            stored = 1;
        }
        ASSERT_LT(n, 1000);
    }
    // Basket 1 came back as the oldest full one; baskets 2 and 3 are full.
    std::vector<uint8_t> mgr = ReadAll("/media/sda1/bktmgr.udf");
    EXPECT_EQ(MgrBody(mgr, 2).status, kBasketFull);
    EXPECT_EQ(MgrBody(mgr, 3).status, kBasketFull);
    EXPECT_EQ(MgrBody(mgr, 1).status, kBasketRecording);
    for (int bid = 2; bid <= 3; ++bid) {
        BktScanResult res;
        Frames(BasketName(bid, "bkt"), &res);
        EXPECT_EQ(res.why, BktScanEnd::kEndMarker);
        std::vector<uint8_t> idx = ReadAll(BasketName(bid, "idx"));
        EXPECT_LE(uint64_t(res.end_pos) + idx.size(), kTestBasketSize);
    }
    // The recycled basket's marks are gone from the day file; the others' remain.
    char day[128];
    BktRdbName(day, sizeof day, "/media/sda1", kT0, false);
    std::vector<uint8_t> rdb = ReadAll(day);
    ASSERT_EQ(rdb.size(), kRdbFileSize);
    std::set<uint32_t> bids;
    for (int m = 0; m < kBktMinutesPerDay; ++m) {
        uint32_t b = GetU32LE(rdb.data() + BktRdbEntryOffset(0, m));
        if (b != 0) {
            bids.insert(b);
        }
    }
    EXPECT_EQ(bids.count(2), 1u);
    EXPECT_EQ(bids.count(3), 1u);
    EXPECT_EQ(bids.count(1), 0u);
}

TEST_F(RecDisk, OversizedFramesAreRefusedAndCounted)
{
    MakeBaskets("/media/sda1", 2);
    OpenRecorder();
    RecordedFrame f = Frame(0, kT0, 0, 0, kBktMaxVideoPayload + 1);
    EXPECT_EQ(BKTREC_WriteVideoStream(&f), -1);
    EXPECT_EQ(BKTREC_GetStats().frames_refused_oversize, 1u);
    EXPECT_TRUE(LogHas("refused"));
    f = Frame(0, kT0, 0, 0, kBktMaxVideoPayload);
    EXPECT_EQ(BKTREC_WriteVideoStream(&f), 1);
    f = Frame(0, kT0, 1, 1, 10);
    EXPECT_EQ(BKTREC_WriteVideoStream(&f), 1);
    ASSERT_EQ(BKTREC_exit(kBasketStopped, 1), 1);
    EXPECT_EQ(Frames(BasketName(1, "bkt")).size(), 2u);
}

TEST_F(RecDisk, UnreadableIndexReusesBasketAndErasesItsMinutes)
{
    MakeBaskets("/media/sda1", 2);
    OpenRecorder();
    for (int i = 0; i < 3; ++i) {
        RecordedFrame f = Frame(0, kT0 + 60 * i, 0, 0, 1000);
        ASSERT_EQ(BKTREC_WriteVideoStream(&f), 1);
    }
    ASSERT_EQ(BKTREC_exit(kBasketStopped, 1), 1);
    char day[128];
    BktRdbName(day, sizeof day, "/media/sda1", kT0, false);
    ASSERT_EQ(ReadAll(day)[BktRdbEvtOffset(0, 361)], 1);
    ASSERT_EQ(truncate((root_ + BasketName(1, "idx")).c_str(), 0), 0);
    BKTREC_ResetForTest();
    OpenRecorder();
    EXPECT_EQ(gBKTREC_Ctrl.bid.load(), 1);
    EXPECT_EQ(gBKTREC_Ctrl.bkt_fpos, 352);
    EXPECT_EQ(gBKTREC_Ctrl.idx_fpos, 336);
    std::vector<uint8_t> rdb = ReadAll(day);
    ASSERT_EQ(rdb.size(), kRdbFileSize);
    for (int m = 360; m <= 362; ++m) {
        EXPECT_EQ(rdb[BktRdbEvtOffset(0, m)], 0) << m;
        EXPECT_EQ(GetU32LE(rdb.data() + BktRdbEntryOffset(0, m)), 0u) << m;
    }
    // A day file cut short holds no marks to erase: it is kept, and the basket is reused all
    // the same (recording is not blocked at every start by the damaged file).
    WriteText(day, "not a day file");
    ASSERT_EQ(truncate((root_ + BasketName(1, "idx")).c_str(), 0), 0);
    BKTREC_ResetForTest();
    OpenRecorder();
    EXPECT_EQ(gBKTREC_Ctrl.bid.load(), 1);
    EXPECT_EQ(gBKTREC_Ctrl.bkt_fpos, 352);
    rdb = ReadAll(day);
    EXPECT_EQ(std::string(rdb.begin(), rdb.end()), "not a day file");
}

// The basket named as interrupted cannot be resumed (its file is cut to nothing, or gone):
// recording goes on in another basket instead of failing at every start.
TEST_F(RecDisk, UnresumableBasketGivesWayToAnotherOne)
{
    for (bool remove : {false, true}) {
        SCOPED_TRACE(remove ? "basket file gone" : "basket file empty");
        BKTREC_ResetForTest();
        std::string cmd = "rm -rf '" + root_ + "/media/sda1/'*";
        ASSERT_EQ(system(cmd.c_str()), 0);
        MakeBaskets("/media/sda1", 3);
        OpenRecorder();
        RecordedFrame f = Frame(0, kT0, 0, 0, 1000);
        ASSERT_EQ(BKTREC_WriteVideoStream(&f), 1);
        ASSERT_EQ(BKTREC_FlushWriteBuffer(), 1);
        BKTREC_ResetForTest();   // killed while recording basket 1
        std::string bkt = root_ + BasketName(1, "bkt");
        ASSERT_EQ(remove ? unlink(bkt.c_str()) : truncate(bkt.c_str(), 0), 0);
        OpenRecorder();
        EXPECT_EQ(gBKTREC_Ctrl.bid.load(), 2);
        EXPECT_EQ(BKTREC_WriteVideoStream(&f), 1);
        EXPECT_EQ(BKTREC_exit(kBasketStopped, 1), 1);
    }
}

// Damaged files are input: each damage is applied to a stopped basket, then the recorder
// reopens it. It must not crash, must resume at or before the damage, and never past it.
TEST_F(RecDisk, DamagedBasketsAndIndexesResumeBeforeTheDamage)
{
    struct Damage {
        const char* name;
        std::function<void(RecDisk*, const std::vector<BktFrameInfo>&)> apply;
        int64_t want_frames;   // frames that remain before the write position
    };
    auto put32 = [](RecDisk* d, const std::string& p, int64_t off, uint32_t v) {
        uint8_t b[4];
        PutU32LE(b, v);
        ASSERT_TRUE(BktWriteFileAt(p, off, b, 4, false));
        (void)d;
    };
    std::vector<Damage> cases = {
        {"framesize 2^31 after the last index entry",
         [&](RecDisk* d, const std::vector<BktFrameInfo>& fr) {
             put32(d, BasketName(1, "bkt"), fr[7].pos + 8, 0x80000000u);
         },
         7},
        {"framesize 2^31-1", [&](RecDisk* d, const std::vector<BktFrameInfo>& fr) {
             put32(d, BasketName(1, "bkt"), fr[8].pos + 8, 0x7FFFFFFFu);
         }, 8},
        {"time backwards", [&](RecDisk* d, const std::vector<BktFrameInfo>& fr) {
             put32(d, BasketName(1, "bkt"), fr[9].pos + 12, uint32_t(kT0 - 10));
         }, 9},
        {"end marker", [&](RecDisk* d, const std::vector<BktFrameInfo>& fr) {
             put32(d, BasketName(1, "bkt"), fr[8].pos, kBktIdEnd);
         }, 8},
        {"basket cut inside a frame", [&](RecDisk* d, const std::vector<BktFrameInfo>& fr) {
             ASSERT_EQ(truncate((d->root_ + BasketName(1, "bkt")).c_str(), fr[9].pos + 60), 0);
         }, 9},
        {"index entry going backwards", [&](RecDisk* d, const std::vector<BktFrameInfo>&) {
             // count 0 as after a crash; entry 1 (frame 5) goes back in time
             put32(d, BasketName(1, "idx"), 8, 0);
             put32(d, BasketName(1, "idx"), 336 + 44 + 4, uint32_t(kT0 - 100));
         }, 10},
        {"zeroed basket data", [&](RecDisk*, const std::vector<BktFrameInfo>& fr) {
             std::vector<uint8_t> z(size_t(fr.back().payload_pos - fr[0].pos), 0);
             ASSERT_TRUE(BktWriteFileAt(BasketName(1, "bkt"), fr[0].pos, z.data(), z.size(),
                                        false));
         }, 0},
        {"index count larger than the file", [&](RecDisk* d, const std::vector<BktFrameInfo>&) {
             put32(d, BasketName(1, "idx"), 8, 100000);
         }, 10},
        // The count is walked back entry by entry: it must start at what the file holds,
        // not at 2^31 - 1 (which would keep the recorder from ever opening).
        {"index count 2^31-1", [&](RecDisk* d, const std::vector<BktFrameInfo>&) {
             put32(d, BasketName(1, "idx"), 8, 0x7FFFFFFFu);
         }, 10},
    };
    for (const Damage& c : cases) {
        SCOPED_TRACE(c.name);
        BKTREC_ResetForTest();
        std::string cmd = "rm -rf '" + root_ + "/media/sda1/'*";
        ASSERT_EQ(system(cmd.c_str()), 0);
        MakeBaskets("/media/sda1", 2);
        OpenRecorder();
        // 10 frames, I-frames at 0 and 5.
        for (int i = 0; i < 10; ++i) {
            RecordedFrame f = Frame(0, kT0 + i, 0, i % 5 == 0 ? 0 : 1, 500);
            ASSERT_EQ(BKTREC_WriteVideoStream(&f), 1);
        }
        ASSERT_EQ(BKTREC_exit(kBasketStopped, 1), 1);
        std::vector<BktFrameInfo> fr = Frames(BasketName(1, "bkt"));
        ASSERT_EQ(fr.size(), 10u);
        c.apply(this, fr);
        BKTREC_ResetForTest();
        OpenRecorder();
        EXPECT_EQ(gBKTREC_Ctrl.bid.load(), 1);
        int64_t want_pos = c.want_frames < 10 ? fr[size_t(c.want_frames)].pos
                                              : fr[9].payload_pos + 500;
        if (c.want_frames == 0) {
            // zeroed data: the write position stays at the last indexed I-frame (frame 5)
            want_pos = fr[5].pos;
        }
        EXPECT_EQ(gBKTREC_Ctrl.bkt_fpos, want_pos);
        RecordedFrame f = Frame(0, kT0 + 20, 0, 0, 500);
        EXPECT_EQ(BKTREC_WriteVideoStream(&f), 1);
        EXPECT_EQ(BKTREC_exit(kBasketStopped, 1), 1);
    }
}

TEST_F(RecDisk, DayFileOfWrongSizeIsKeptAsIs)
{
    MakeBaskets("/media/sda1", 2);
    OpenRecorder();
    char day[128];
    BktRdbName(day, sizeof day, "/media/sda1", kT0, false);
    mkdir((root_ + "/media/sda1/rdb").c_str(), 0755);
    WriteText(day, "not a day file");
    RecordedFrame f = Frame(0, kT0, 0, 0, 100);
    ASSERT_EQ(BKTREC_WriteVideoStream(&f), 1);
    ASSERT_EQ(BKTREC_exit(kBasketStopped, 1), 1);   // frames are kept although marks are not
    std::vector<uint8_t> d = ReadAll(day);
    EXPECT_EQ(std::string(d.begin(), d.end()), "not a day file");
    EXPECT_TRUE(LogHas("kept as is"));
    EXPECT_EQ(BKTREC_GetStats().marks_dropped, 1u);
    EXPECT_EQ(Frames(BasketName(1, "bkt")).size(), 1u);
}

// A new day file whose first write fails (the disk fills up while it is written): its marks
// are counted as lost, and the cut-short file is not left behind, where it would refuse every
// later mark of the day.
TEST_F(RecDisk, FailedDayFileCreationIsRetriedAtTheNextFlush)
{
    MakeBaskets("/media/sda1", 2);
    OpenRecorder();
    char day[128];
    BktRdbName(day, sizeof day, "/media/sda1", kT0, false);
    // Basket and index writes fit below the limit, a 3 MB day file does not.
    int r = InChildWithFileLimit(100000, [&]() {
        RecordedFrame a = Frame(0, kT0, 0, 0, 100);
        if (BKTREC_WriteVideoStream(&a) != 1 || BKTREC_FlushIdle(0) != 1 ||
            BKTREC_GetStats().marks_dropped != 1) {
            return 2;
        }
        LiftFileLimit();
        RecordedFrame b = Frame(0, kT0 + 60, 0, 0, 100);
        if (BKTREC_WriteVideoStream(&b) != 1 || BKTREC_FlushIdle(0) != 1) {
            return 3;
        }
        return 0;
    });
    EXPECT_EQ(r, 0);
    std::vector<uint8_t> rdb = ReadAll(day);
    ASSERT_EQ(rdb.size(), kRdbFileSize);
    EXPECT_EQ(rdb[BktRdbEvtOffset(0, 361)], 1);
}

TEST_F(RecDisk, OpenFailsWithoutUsableDisk)
{
    // No manager files at all, then an unreadable topmgr.udf: no disk is placed.
    EXPECT_EQ(BKTREC_getTargetDisk(), 1);
    EXPECT_EQ(gbkt_mount_info.hddCnt, 0);
    EXPECT_EQ(BKTREC_open("/media/sda1"), -1);
    WriteText("/media/sda1/topmgr.udf", "");
    EXPECT_EQ(BKTREC_getTargetDisk(), 1);
    EXPECT_EQ(gbkt_mount_info.hddCnt, 0);
    RecordedFrame f = Frame(0, kT0, 0, 0, 100);
    EXPECT_EQ(BKTREC_WriteVideoStream(&f), -1);
    EXPECT_EQ(WriterEnableChSave(0, 1, 1, 1, "CH"), 0);
}

// "hddmgr.udf" on the recorder's flash cut short (a power loss while it was written): the
// disk is still recorded, on its own path and with its own basket count.
TEST_F(RecDisk, ShortHddManagerFileStillRecordsTheTargetDisk)
{
    MakeBaskets("/media/sda1", 3);
    WriteText("/mnt/cfg/hddmgr.udf", "short");
    OpenRecorder();
    char path[64];
    BKT_GetTargetPath(path, sizeof path);
    EXPECT_STREQ(path, "/media/sda1");
    EXPECT_EQ(gBKTREC_Ctrl.bkt_cnt, 3);
    EXPECT_EQ(gBKTREC_Ctrl.bid.load(), 1);
}

// A full disk (writes past a file-size limit fail): frames are refused and counted, the
// recorder keeps running and stores frames again once space returns.
TEST_F(RecDisk, WriteFailuresRefuseFramesAndRecoverWhenSpaceReturns)
{
    MakeBaskets("/media/sda1", 2);
    OpenRecorder();
    int r = InChildWithFileLimit(200000, [&]() {
        int fails = 0;
        for (int i = 0; i < 40; ++i) {
            RecordedFrame f = Frame(0, kT0 + i, 0, 0, 30000);
            if (BKTREC_WriteVideoStream(&f) != 1) {
                ++fails;
            }
        }
        if (fails == 0 || BKTREC_GetStats().flush_failures == 0 || !BKTREC_IsOpenBasket()) {
            return 2;
        }
        LiftFileLimit();
        int64_t before = gBKTREC_Ctrl.bkt_fpos;
        for (int i = 40; i < 80; ++i) {
            RecordedFrame f = Frame(0, kT0 + i, 0, 0, 30000);
            if (BKTREC_WriteVideoStream(&f) != 1) {
                return 3;
            }
        }
        if (gBKTREC_Ctrl.bkt_fpos <= before || BKTREC_exit(kBasketStopped, 1) != 1) {
            return 4;
        }
        return 0;
    });
    EXPECT_EQ(r, 0);
    BKTREC_ResetForTest();
    std::vector<BktFrameInfo> fr = Frames(BasketName(1, "bkt"));
    EXPECT_GT(fr.size(), 40u);
}

// The close of a basket at midnight fails while the disk refuses writes: the retries of the
// next frames must not stack end markers in the write buffer (each would later reach the
// basket, past the size the basket was given), and nothing is queued behind the marker. Once
// writes succeed, one end marker follows the frame.
TEST_F(RecDisk, FailedCloseRetriesQueueOneEndMarker)
{
    MakeBaskets("/media/sda1", 2);
    OpenRecorder();
    constexpr uint32_t kSize = 1000;
    // The limit lies below the first frame's offset: every basket write fails.
    int r = InChildWithFileLimit(100, [&]() {
        RecordedFrame a = Frame(0, kT0, 0, 0, kSize);
        if (BKTREC_WriteVideoStream(&a) != 1) {
            return 2;
        }
        for (int i = 0; i < 5; ++i) {
            RecordedFrame f = Frame(0, kT0 + 86400 + i, 0, 0, kSize);
            if (BKTREC_WriteVideoStream(&f) != -1) {
                return 3;
            }
        }
        if (gBKTREC_Ctrl.b_pos != SIZEOF_STREAM_HDR + kVideoStreamHeaderSize + kSize +
                                      SIZEOF_STREAM_HDR) {
            return 4;
        }
        // Audio would land behind the queued end marker, where no reader finds it: refused.
        std::vector<uint8_t> pcm(100, 1);
        RecordedAudio au;
        au.size = uint32_t(pcm.size());
        au.sec = int32_t(kT0 + 86400 + 5);
        au.data = pcm.data();
        if (BKTREC_WriteAudioStream(&au) != -1 || BKTREC_FlushIdle(0) != 0) {
            return 6;
        }
        LiftFileLimit();
        RecordedFrame f = Frame(0, kT0 + 86400 + 9, 0, 0, kSize);
        if (BKTREC_WriteVideoStream(&f) != 1 || gBKTREC_Ctrl.bid.load() != 2) {
            return 5;
        }
        return 0;
    });
    EXPECT_EQ(r, 0);
    BKTREC_ResetForTest();
    BktScanResult res;
    std::vector<BktFrameInfo> fr = Frames(BasketName(1, "bkt"), &res);
    ASSERT_EQ(fr.size(), 1u);
    EXPECT_EQ(res.why, BktScanEnd::kEndMarker);
    std::vector<uint8_t> img = ReadAll(BasketName(1, "bkt"));
    ASSERT_GE(img.size(), size_t(res.end_pos) + 2 * SIZEOF_STREAM_HDR);
    EXPECT_NE(GetU32LE(img.data() + res.end_pos + SIZEOF_STREAM_HDR), kBktIdEnd);
}

TEST_F(RecDisk, IdleFlushBoundsTheTimeFramesWaitInTheBuffer)
{
    MakeBaskets("/media/sda1", 2);
    OpenRecorder();
    EXPECT_EQ(BKTREC_FlushIdle(0), 0);            // nothing pending
    RecordedFrame f = Frame(0, kT0, 0, 0, 1000);
    ASSERT_EQ(BKTREC_WriteVideoStream(&f), 1);
    EXPECT_EQ(BKTREC_FlushIdle(60000), 0);        // not old enough
    EXPECT_EQ(Frames(BasketName(1)).size(), 0u);
    EXPECT_EQ(BKTREC_FlushIdle(0), 1);
    EXPECT_EQ(Frames(BasketName(1)).size(), 1u);
    EXPECT_EQ(BKT_GetLiveIndexCount(1), 1);
    char day[128];
    BktRdbName(day, sizeof day, "/media/sda1", kT0, false);
    EXPECT_EQ(ReadAll(day).size(), kRdbFileSize);  // the pending mark went out too
}

TEST_F(RecDisk, StartStoragePreparesSandboxDiskOpensRecordingAndEmptiesBackup)
{
    mkdir((root_ + "/media/sda1/backup").c_str(), 0755);
    WriteText("/media/sda1/backup/old.mp4", "x");
    StartStorage();
    EXPECT_TRUE(BKTREC_IsOpenBasket());
    EXPECT_EQ(gWRITER_ctrl.is_basket_opened, 1);
    for (int ch = 0; ch < kBktChannels; ++ch) {
        EXPECT_EQ(gWRITER_ctrl.ch[ch].enable, 1);
        EXPECT_STREQ(gWRITER_ctrl.ch[ch].name, "CH");
    }
    EXPECT_TRUE(Exists("/media/sda1/topmgr.udf"));
    EXPECT_FALSE(Exists("/media/sda1/backup/old.mp4"));
    EXPECT_TRUE(Exists("/media/sda1/backup"));
    RecordedFrame f = Frame(0, kT0, 0, 0, 100);
    ASSERT_EQ(BKTREC_WriteVideoStream(&f), 1);
    WriterFileSaveExit();
    EXPECT_EQ(gWRITER_ctrl.is_basket_opened, 0);
    EXPECT_FALSE(BKTREC_IsOpenBasket());
    std::vector<uint8_t> mgr = ReadAll("/media/sda1/bktmgr.udf");
    BasketMgrBody b;
    ASSERT_TRUE(BktDecodeBasketMgrBody(mgr.data() + 24, 416, &b));
    EXPECT_EQ(b.status, kBasketStopped);
    EXPECT_EQ(Frames(BasketName(1)).size(), 1u);
}
