// Basket reader: positioning by day file and index, filters, basket changes, the basket being
// recorded, and damaged baskets and indexes. Baskets are written by the real recorder.
#include "rec_fixture.h"

#include <cstring>
#include <set>

#include "storage/bkt_internal.h"
#include "storage/bkt_reader.h"

namespace {

constexpr uint32_t kBuf = 256 * 1024;

// Records with the real recorder and reads back through one reader context, r_. A test calls
// Start, Record and Flush, then Reader to choose the vehicle, Open to position, and Next or
// ReadAllFrames to read.
class BktReaderTest : public RecDisk {
protected:
    void SetUp() override
    {
        RecDisk::SetUp();
        buf_.assign(kBuf, 0);
    }
    void TearDown() override
    {
        // The reader is closed before the base class takes the disk down, as it may still be open
        // on files there.
        BKTRMP_Close(&r_);
        RecDisk::TearDown();
    }

    // Per second and vehicle channel: one I-frame then four P-frames (5 fps). devid overrides
    // the fixture's "CAR%02d" when given.
    void Record(const std::vector<int>& chs, time_t t0, int secs, int rectype = 1,
                uint32_t isize = 3000, uint32_t psize = 1000, const char* devid = nullptr)
    {
        // Time is the outer loop and channels the inner one, so vehicles are interleaved frame by
        // frame. With channels 0 and 1 the order is I0 I1 P0 P1 and so on, ten frames per second.
        for (int s = 0; s < secs; ++s) {
            for (int k = 0; k < 5; ++k) {
                for (int ch : chs) {
                    RecordedFrame f =
                        Frame(ch, t0 + s, k * 200000, k == 0 ? 0 : 1, k == 0 ? isize : psize,
                              rectype);
                    if (devid != nullptr) {
                        snprintf(f.devid, sizeof f.devid, "%s", devid);
                    }
                    f.clip_serial = 7;
                    ASSERT_EQ(BKTREC_WriteVideoStream(&f), 1);
                }
            }
        }
    }
    // The reader works from the files, so frames, index and day file data all have to be written
    // out before a test can expect to find them.
    void Flush()
    {
        ASSERT_EQ(BKTREC_FlushWriteBuffer(), 1);
        BKTREC_Flush_RDBDATA();
    }
    void Start(int nbaskets = 3)
    {
        MakeBaskets("/media/sda1", nbaskets);
        OpenRecorder();
    }
    // A reader for vehicle CAR<ch> (camera 1), live or clip.
    void Reader(int ch, int cover = 0)
    {
        // The old context is closed before it is overwritten; a plain reset would drop whatever it
        // still had open.
        BKTRMP_Close(&r_);
        r_ = BktReader{};
        r_.ch_mask[ch] = 1;
        r_.dev_ch = 1;
        r_.cover = cover;
        snprintf(r_.devid, sizeof r_.devid, "CAR%02d", ch);
    }
    // Chooses the disk first and then the position on it. The own result -2 separates a missing
    // disk from a failed open, which gives -1.
    int Open(time_t t, int ch = 0)
    {
        if (BKTRMP_getTargetDisk(&r_, t, r_.cover) != 1) {
            return -2;
        }
        return BKTRMP_OpenSec(&r_, t, r_.cover, ch);
    }
    int Next()
    {
        // Each call starts from an empty frame and reuses the same buffer. Frames kept from
        // earlier calls therefore retain valid fields, but their payload has been overwritten.
        f_ = PlaybackFrame{};
        f_.buf = buf_.data();
        f_.buf_size = uint32_t(buf_.size());
        return BKTRMP_ReadNextFrame(&r_, &f_, 1, 1);
    }
    // Reads until max frames or a -1 with the context closed; a -1 while open is retried a few
    // times (basket change). Checks every frame's owner.
    std::vector<PlaybackFrame> ReadAllFrames(int ch, size_t max = 100000)
    {
        std::vector<PlaybackFrame> out;
        int idle = 0;
        // Two ways out besides max: the context has closed itself, which is the end, or four reads
        // in a row gave nothing while it stayed open, which is the live edge.
        while (out.size() < max && idle < 4) {
            if (Next() == 1) {
                idle = 0;
                EXPECT_EQ(f_.ch, ch);
                if (f_.kind == 1 && f_.size > 1) {
                    // The second payload byte identifies the channel that recorded it, so wrong
                    // bytes are found even if the header fields look right.
                    EXPECT_EQ(f_.buf[1], uint8_t(7 + ch)) << "payload of another vehicle";
                }
                out.push_back(f_);
            } else {
                if (!r_.is_open) {
                    break;
                }
                ++idle;
            }
        }
        return out;
    }

    BktReader r_;
    PlaybackFrame f_;
    std::vector<uint8_t> buf_;
};

}  // namespace

TEST_F(BktReaderTest, PositionsAtTheFirstIFrameAtOrAfterTheSecondAndAtTheNextRecordedMinute)
{
    Start();
    Record({0}, kT0, 20);                 // 06:00:00 .. 06:00:19
    Record({0}, kT0 + 300, 10);           // 06:05:00 .. 06:05:09
    Flush();
    Reader(0);
    ASSERT_EQ(Open(kT0 + 7), 1);
    ASSERT_EQ(Next(), 1);
    // Each recorded second begins with an I-frame, so the requested second itself is delivered,
    // not the one after it.
    EXPECT_EQ(f_.sec, kT0 + 7);
    EXPECT_EQ(f_.key, 1);
    EXPECT_STREQ(f_.devid, "CAR00");
    EXPECT_EQ(f_.frame_rate, 25);
    EXPECT_EQ(f_.width, 640);
    EXPECT_EQ(f_.timestamp_us, int64_t(kT0 + 7) * 1000000);
    ASSERT_EQ(Next(), 1);
    EXPECT_EQ(f_.key, 0);
    // The P-frame that follows in the same second, 200 ms later, shows that reading goes on in
    // sequence and does not jump from I-frame to I-frame.
    EXPECT_EQ(f_.usec, 200000);

    // 06:02 has nothing: the reader starts at the next recorded minute of the day.
    ASSERT_EQ(BKTRMP_OpenSec(&r_, kT0 + 120, 0, 0), 1);
    ASSERT_EQ(Next(), 1);
    EXPECT_EQ(f_.sec, kT0 + 300);
    // The disk choice itself wants a recording in that minute.
    EXPECT_EQ(BKTRMP_getTargetDisk(&r_, kT0 + 120, 0), 0);
    // After the last recording of the day, at 00:00 of a day without files, a day without files.
    EXPECT_EQ(BKTRMP_OpenSec(&r_, kT0 + 400, 0, 0), -1);
    // A failed open leaves the context closed, even though it was open from the successful call
    // before.
    EXPECT_EQ(r_.is_open, 0);
    // The recording starts at 06:00, so six hours earlier is midnight of the same day: the day
    // file exists but that minute is empty. One day later there is no file at all.
    EXPECT_EQ(BKTRMP_getTargetDisk(&r_, kT0 - 6 * 3600, 0), 0);
    EXPECT_EQ(BKTRMP_getTargetDisk(&r_, kT0 + 86400, 0), 0);
    EXPECT_EQ(Next(), -1);
}

TEST_F(BktReaderTest, OtherVehiclesAndOtherCamerasAreSkipped)
{
    Start();
    // Three vehicles share the basket; a fourth writes under channel 0 with its own id (a day
    // file that maps the channel to another vehicle must not leak it).
    Record({0, 1, 2}, kT0, 5);
    // The intruder uses channel 0 in seconds 5 to 7, so the channel number cannot tell it from
    // CAR00; the device id has to.
    Record({0}, kT0 + 5, 3, 1, 3000, 1000, "INTRUDER");
    Record({0, 1}, kT0 + 8, 4);
    // Same channel and vehicle but camera 2, while the reader asks for camera 1. This frame must
    // be dropped because of dev_ch alone.
    RecordedFrame cam2 = Frame(0, kT0 + 12, 0, 0, 2000);
    cam2.dev_ch = 2;
    ASSERT_EQ(BKTREC_WriteVideoStream(&cam2), 1);
    Flush();
    for (int ch : {0, 1}) {
        Reader(ch);
        ASSERT_EQ(Open(kT0, ch), 1);
        std::vector<PlaybackFrame> got = ReadAllFrames(ch);
        std::set<int32_t> secs;
        for (const PlaybackFrame& p : got) {
            EXPECT_EQ(p.dev_ch, 1);
            if (p.key) {
                EXPECT_STREQ(p.devid, ch == 0 ? "CAR00" : "CAR01");
            }
            secs.insert(p.sec);
        }
        // Each vehicle has seconds 0 to 4 and 8 to 11, nine seconds of five frames. A leaked or a
        // lost frame changes the 45.
        EXPECT_EQ(got.size(), 9u * 5u) << "ch " << ch;
        EXPECT_EQ(secs.count(int32_t(kT0 + 6)), 0u);   // the intruder's seconds
    }
}

TEST_F(BktReaderTest, ClipAndLiveAreNeverMixed)
{
    Start();
    uint8_t ids[X_IDX_ARRAY_SIZE] = {};
    bool changed;
    // Puts CAR00 into slot 0, the same number as the channel that Record uses for it here.
    BktIdArrayAssign(ids, "CAR00", &changed);
    BKTREC_SetCachedIdArray(ids);
    Record({0}, kT0, 4);
    Record({0}, kT0 + 4, 4, kRecClip);          // an uploaded clip between live seconds
    Record({0}, kT0 + 8, 4);
    Flush();
    Reader(0);
    ASSERT_EQ(Open(kT0), 1);
    // The live reader has to pass over the clip seconds in the middle; a rectype of 100 or more
    // marks clip frames.
    for (const PlaybackFrame& p : ReadAllFrames(0)) {
        EXPECT_LT(p.rectype, 100);
    }
    Reader(0, 1);
    ASSERT_EQ(BKTRMP_getTargetDisk(&r_, kT0 + 4, 1), 1);
    ASSERT_EQ(BKTRMP_OpenSec(&r_, kT0 + 4, 1, 0), 1);
    std::vector<PlaybackFrame> clip = ReadAllFrames(0);
    // Four clip seconds of five frames, and nothing from the live seconds on either side.
    EXPECT_EQ(clip.size(), 20u);
    for (const PlaybackFrame& p : clip) {
        EXPECT_GE(p.rectype, 100);
    }
}

TEST_F(BktReaderTest, TheBasketBeingRecordedReturnsMinusOneUntilMoreIsWritten)
{
    Start();
    Record({0}, kT0, 3);
    Flush();
    Reader(0);
    ASSERT_EQ(Open(kT0), 1);
    // The helper returns after its idle reads with the context still open, which the rest of the
    // test depends on.
    EXPECT_EQ(ReadAllFrames(0).size(), 15u);
    EXPECT_EQ(Next(), -1);
    EXPECT_EQ(r_.is_open, 1) << "the live edge is not the end";
    EXPECT_EQ(Next(), -1);
    Record({0}, kT0 + 3, 2);
    Flush();
    // The same context goes on without a new open, and the next frame is the first one not yet
    // delivered: nothing is repeated or skipped.
    ASSERT_EQ(Next(), 1);
    EXPECT_EQ(f_.sec, kT0 + 3);
    EXPECT_EQ(f_.key, 1);
}

TEST_F(BktReaderTest, ReadingCrossesIntoTheNextBasketAndTheEndOfAnIndexContinuesThere)
{
    Start(4);
    // 4 MiB baskets: about 70 s of 13 kB frames per second fill one.
    time_t t = kT0;
    time_t first_in_2 = 0;
    // Records second by second until the recorder has changed to basket 2. The time limit keeps
    // the loop finite if that never happens, and the assertion after it reports the case.
    while (first_in_2 == 0 && t < kT0 + 600) {
        Record({0}, t, 1, 1, 9000, 1000);
        if (gBKTREC_Ctrl.bid.load() == 2) {
            first_in_2 = t;
        }
        ++t;
    }
    ASSERT_NE(first_in_2, 0);
    Record({0}, t, 5, 1, 9000, 1000);
    Flush();
    // t is already one past the last second of the loop and five more were added, so the seconds
    // from kT0 up to t + 5 are complete at five frames each.
    int64_t written = (t + 5 - kT0) * 5;

    Reader(0);
    ASSERT_EQ(Open(kT0), 1);
    std::vector<PlaybackFrame> all = ReadAllFrames(0);
    // An exact count proves that the change of basket neither loses nor repeats a frame.
    EXPECT_EQ(int64_t(all.size()), written);
    EXPECT_EQ(all.front().bid, 1);
    EXPECT_EQ(all.back().bid, 2);
    for (size_t i = 1; i < all.size(); ++i) {
        // Compared in 64-bit microseconds, as seconds times a million do not fit in 32 bits. Equal
        // times are allowed, going back is not.
        ASSERT_GE(int64_t(all[i].sec) * 1000000 + all[i].usec,
                  int64_t(all[i - 1].sec) * 1000000 + all[i - 1].usec);
    }

    // A second later than every I-frame of basket 1 whose minute entry still names basket 1.
    char day[128];
    BktRdbName(day, sizeof day, "/media/sda1", first_in_2, false);
    std::vector<uint8_t> rdb = ReadAll(day);
    // Minute of the day in UTC, the index into the day file; 06:05 is minute 365.
    int minute = int((first_in_2 % 86400) / 60);
    RdbEntry e;
    BktDecodeRdbEntry(rdb.data() + BktRdbEntryOffset(0, minute), kRdbEntrySize, &e);
    // A precondition of the case: only if the minute still names basket 1 does the reader start in
    // that index, run off its end and have to go on in basket 2.
    ASSERT_EQ(e.bid, 1);
    Reader(0);
    ASSERT_EQ(Open(first_in_2), 1);
    ASSERT_EQ(Next(), 1);
    EXPECT_EQ(f_.bid, 2);
    EXPECT_EQ(f_.sec, first_in_2);
    EXPECT_TRUE(LogHas("End of idx Jump to Next idx"));
}

// Damage to the basket, the index and the day file: the reader skips or ends, reads nothing past
// its buffer, and never hands out another vehicle's bytes.
TEST_F(BktReaderTest, DamagedBasketsIndexesAndDayFilesAreSkippedOrEnd)
{
    // One kind of damage: the label for the trace and a function that changes the files. It
    // receives the list of recorded frames, so that it can aim at exact positions.
    struct Damage {
        const char* name;
        std::function<void(BktReaderTest*, const std::vector<BktFrameInfo>&)> apply;
    };
    // Overwrites one little-endian word in place and leaves the file length alone. The offsets
    // used below are those of the record layouts.
    auto patch32 = [](BktReaderTest* t, const std::string& file, int64_t off, uint32_t v) {
        int fd = open((t->root_ + file).c_str(), O_RDWR);
        uint8_t b[4];
        PutU32LE(b, v);
        ASSERT_EQ(pwrite(fd, b, 4, off), 4);
        close(fd);
    };
    const std::string bkt = BasketName(1, "bkt");
    const std::string idx = BasketName(1, "idx");
    std::vector<Damage> cases = {
        {"P-frame framesize larger than the buffer",
         [&](BktReaderTest* t, const std::vector<BktFrameInfo>& fr) {
             // Offset 8 of a frame header is the payload size. Frame 4 is the third frame of
             // vehicle 0, and 300000 exceeds the 65536-byte buffer used for reading.
             patch32(t, bkt, fr[4].pos + 8, 300000);
         }},
        {"framesize negative",
         [&](BktReaderTest* t, const std::vector<BktFrameInfo>& fr) {
             // As a signed number this is the smallest 32-bit value, so a check against the upper
             // limit alone would let it through.
             patch32(t, bkt, fr[7].pos + 8, 0x80000000u);
         }},
        {"header zeroed in the middle",
         [&](BktReaderTest* t, const std::vector<BktFrameInfo>& fr) {
             // Twelve words are the whole 48-byte header, id and size included, so nothing is left
             // that tells where the next frame begins.
             for (int k = 0; k < 12; ++k) {
                 patch32(t, bkt, fr[10].pos + 4 * k, 0);
             }
         }},
        {"end marker in the middle",
         [&](BktReaderTest* t, const std::vector<BktFrameInfo>& fr) {
             patch32(t, bkt, fr[12].pos, kBktIdEnd);
         }},
        {"time going backwards",
         [&](BktReaderTest* t, const std::vector<BktFrameInfo>& fr) {
             // Offset 12 holds the seconds; one hour before the start is earlier than any frame
             // recorded here.
             patch32(t, bkt, fr[13].pos + 12, uint32_t(kT0 - 3600));
         }},
        {"index zeroed",
         [&](BktReaderTest* t, const std::vector<BktFrameInfo>&) {
             // Covers more than the twelve I-frames of the recording, six seconds for two
             // vehicles, so none of their entries survives.
             std::vector<uint8_t> zero(44 * 30, 0);
             int fd = open((t->root_ + idx).c_str(), O_RDWR);
             ASSERT_EQ(pwrite(fd, zero.data(), zero.size(), 336), ssize_t(zero.size()));
             close(fd);
         }},
        {"index entries pointing anywhere",
         [&](BktReaderTest* t, const std::vector<BktFrameInfo>&) {
             for (int n = 0; n < 30; ++n) {
                 // Word 12 of an entry is the basket position. The entries stay otherwise intact,
                 // but entry 2, for example, now points at byte 15839.
                 patch32(t, idx, 336 + 44 * n + 12, uint32_t(n * 7919 + 1));
             }
         }},
        {"index truncated to its header",
         [&](BktReaderTest* t, const std::vector<BktFrameInfo>&) {
             ASSERT_EQ(truncate((t->root_ + idx).c_str(), 336), 0);
         }},
        {"basket truncated",
         [&](BktReaderTest* t, const std::vector<BktFrameInfo>& fr) {
             // Cuts 30 bytes into a 48-byte header, at the I-frame that opens the third second.
             // Index entries for later frames then point beyond the end of the file.
             ASSERT_EQ(truncate((t->root_ + bkt).c_str(), fr[20].pos + 30), 0);
         }},
        {"day file entry naming a basket that does not exist",
         [&](BktReaderTest* t, const std::vector<BktFrameInfo>&) {
             char day[128];
             BktRdbName(day, sizeof day, "/media/sda1", kT0, false);
             // Entry 360 is 06:00, the minute of the recording, and its first word is the basket
             // number; only three baskets exist.
             patch32(t, day, int64_t(BktRdbEntryOffset(0, 360)), 77);
         }},
        {"day file entry with an ipos inside the header",
         [&](BktReaderTest* t, const std::vector<BktFrameInfo>&) {
             char day[128];
             BktRdbName(day, sizeof day, "/media/sda1", kT0, false);
             // The second word is the index position. Valid ones start at 336, after the index
             // header.
             patch32(t, day, int64_t(BktRdbEntryOffset(0, 360)) + 4, 3);
         }},
        {"day file truncated",
         [&](BktReaderTest* t, const std::vector<BktFrameInfo>&) {
             char day[128];
             BktRdbName(day, sizeof day, "/media/sda1", kT0, false);
             // At 1000 bytes the file ends within the event bytes, so none of the minute entries
             // is left.
             ASSERT_EQ(truncate((t->root_ + day).c_str(), 1000), 0);
         }},
    };
    for (const Damage& d : cases) {
        SCOPED_TRACE(d.name);
        // Replaces the disk between cases, so that damage does not add up. The calls stay paired
        // with those the test framework makes before and after the test.
        TearDown();
        SetUp();
        Start();
        Record({0, 1}, kT0, 6);
        // The recorder is stopped before the damage is done, so it cannot write over the changed
        // places afterwards.
        ASSERT_EQ(BKTREC_exit(kBasketStopped, 1), 1);
        BKTREC_Flush_RDBDATA();
        std::vector<BktFrameInfo> fr = Frames(bkt);
        // Six seconds, two vehicles, five frames. The cases use fixed frame numbers, which are
        // right only if all 60 are there.
        ASSERT_EQ(fr.size(), 60u);
        d.apply(this, fr);
        buf_.assign(65536, 0);   // smaller than the damaged length above
        Reader(0);
        int rv = Open(kT0 + 1);
        // Refusing to open is an accepted outcome for a damaged file. The rules below apply if the
        // reader does deliver frames.
        if (rv == 1) {
            std::vector<PlaybackFrame> got = ReadAllFrames(0, 1000);
            // Vehicle 0 recorded 30 frames in total, so more would mean repeated frames or frames
            // of the other vehicle.
            EXPECT_LE(got.size(), 30u);
            for (const PlaybackFrame& p : got) {
                EXPECT_LE(p.size, f_.buf_size);
                EXPECT_GE(p.sec, kT0 + 1);
            }
        }
    }
}
