// Crash recovery: a child process records and is killed with SIGKILL at random moments, many
// times; after each kill the recorder reopens the disk and the test checks what the recovery
// promises: the write position is exactly the end of the valid frames (never past a frame
// whose time goes backwards nor past an end marker), every frame up to the child's last
// completed flush is still there and its I-frames are indexed, and every rdb mark points at
// an index entry of its channel and minute.
#include "rec_fixture.h"

#include <csignal>
#include <map>
#include <random>
#include <sys/wait.h>

#include "storage/bkt_internal.h"

namespace {

constexpr int kBaskets = 6;
constexpr int kRuns = 12;

struct Seen {
    int bid;
    BktFrameInfo fi;
};

[[noreturn]] void ChildRecord(int fd, uint32_t seq0, time_t t0)
{
    std::mt19937 rng(seq0);
    std::vector<uint8_t> payload(70000);
    for (uint32_t n = 0;; ++n) {
        uint32_t seq = seq0 + n;
        time_t sec = t0 + n / 25;
        ClockSet(sec);
        uint32_t size = 8 + rng() % 60000;
        PutU32LE(payload.data(), seq);
        PutU32LE(payload.data() + 4, size);
        RecordedFrame f;
        f.ch = int(n % 3);
        f.size = size;
        f.sec = int32_t(sec);
        f.usec = int32_t((n % 25) * 40000);
        f.frame_type = (n / 3) % 5 == 0 ? 0 : 1;
        f.frame_rate = 25;
        f.data = payload.data();
        snprintf(f.devid, sizeof f.devid, "CAR%d", f.ch);
        f.dev_sec = f.sec;
        if (BKTREC_WriteVideoStream(&f) != 1) {
            _exit(5);
        }
        if (n % 10 == 9) {
            if (BKTREC_FlushWriteBuffer() != 1) {
                _exit(6);
            }
            ssize_t w = write(fd, &seq, sizeof seq);
            (void)w;
        }
        usleep(300);
    }
}

}  // namespace

TEST_F(RecDisk, KilledRecorderResumesWithoutLosingFlushedFrames)
{
    MakeBaskets("/media/sda1", kBaskets);
    std::mt19937 rng(12345);
    uint32_t seq0 = 1;
    time_t t0 = kT0;
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        BKTREC_ResetForTest();
        OpenRecorder();
        const long resumed_bid = gBKTREC_Ctrl.bid.load();
        // What recovery left: the write position must be the end of the valid frames.
        {
            BktScanResult res;
            Frames(BasketName(resumed_bid), &res);
            // (a kill between the end marker and the successor's open resumes the full basket
            // at its end marker, which the next frame overwrites)
            EXPECT_EQ(gBKTREC_Ctrl.bkt_fpos, res.end_pos);
        }
        int pfd[2];
        ASSERT_EQ(pipe(pfd), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(pfd[0]);
            ChildRecord(pfd[1], seq0, t0);
        }
        close(pfd[1]);
        usleep(10000 + rng() % 70000);
        kill(pid, SIGKILL);
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(st)) << "child ended by itself: " << WEXITSTATUS(st);
        uint32_t last_flushed = 0, v;
        while (read(pfd[0], &v, sizeof v) == sizeof v) {
            last_flushed = v;
        }
        close(pfd[0]);

        // Every frame of this run up to the last completed flush is in some basket, and
        // every I-frame among them is in that basket's index.
        std::map<uint32_t, Seen> frames;
        std::map<int, std::vector<IndexEntry>> index;
        for (int bid = 1; bid <= kBaskets; ++bid) {
            std::vector<uint8_t> img = ReadAll(BasketName(bid));
            for (const BktFrameInfo& fi : Frames(BasketName(bid))) {
                if (fi.sh.framesize >= 8) {
                    frames[GetU32LE(img.data() + fi.payload_pos)] = Seen{bid, fi};
                }
            }
            std::vector<uint8_t> idx = ReadAll(BasketName(bid, "idx"));
            index[bid] = BktScanIndex(idx.data(), idx.size());
        }
        for (uint32_t s = seq0; last_flushed != 0 && s <= last_flushed; ++s) {
            auto it = frames.find(s);
            ASSERT_NE(it, frames.end()) << "frame " << s << " lost, last flushed "
                                        << last_flushed;
            if (it->second.fi.sh.frame_type == 0) {
                bool found = false;
                for (const IndexEntry& e : index[it->second.bid]) {
                    found = found || e.fpos == it->second.fi.pos;
                }
                EXPECT_TRUE(found) << "I-frame " << s << " not indexed";
            }
        }
        // Every live mark names an index entry of its channel in its minute.
        char day[128];
        BktRdbName(day, sizeof day, "/media/sda1", t0, false);
        std::vector<uint8_t> rdb = ReadAll(day);
        if (!rdb.empty()) {
            ASSERT_EQ(rdb.size(), kRdbFileSize);
            for (int ch = 0; ch < 3; ++ch) {
                for (int m = 0; m < kBktMinutesPerDay; ++m) {
                    RdbEntry e;
                    BktDecodeRdbEntry(rdb.data() + BktRdbEntryOffset(ch, m), kRdbEntrySize, &e);
                    if (e.bid == 0) {
                        continue;
                    }
                    ASSERT_GE(e.bid, 1);
                    ASSERT_LE(e.bid, kBaskets);
                    std::vector<uint8_t> idx = ReadAll(BasketName(e.bid, "idx"));
                    ASSERT_GE(e.ipos, 336);
                    ASSERT_LE(size_t(e.ipos) + kIndexEntrySize, idx.size())
                        << "ch " << ch << " minute " << m;
                    IndexEntry ie;
                    BktDecodeIndexEntry(idx.data() + e.ipos, kIndexEntrySize, &ie);
                    EXPECT_EQ(ie.id, kBktIdIndexEntry);
                    EXPECT_EQ(ie.ch, ch);
                    EXPECT_EQ((ie.sec / 60) % 1440, m) << "ch " << ch;
                }
            }
        }
        seq0 += 100000;
        t0 += 600;
    }
}
