// Basket recorder: writes all recorded video and audio into the one open basket, keeps the
// index of I-frames, closes a basket when it fills (or the local date changes) and opens the
// next one. Crash recovery of an interrupted basket is in bkt_recovery.cpp, the day-file marks
// and their locks in bkt_rdb.cpp; the three share the state record gBktRec.
//
// Threads: one at a time (main at start-up, afterwards only the record writer thread); the
// state in gBKTREC_Ctrl and gBktRec needs no lock for that thread. Other threads read bid, the
// live index count and the target path (atomics / gBktRec.target_lock).
// Write order: basket data, then the index entries that point into it, then the rdb marks
// that point at the index, so a crash leaves every mark pointing at data that exists.
// Does not: choose disks or baskets (bkt_disk.cpp), read recordings for playback.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/clock.h"
#include "foundation/platform.h"
#include "storage/bkt_rec_internal.h"

using namespace bktrec;

// Turns frames into records queued in wbuf and index entries queued in ibuf, and writes both at
// the end of the open basket's two files. bkt_fpos and idx_fpos count bytes on disk, b_pos and
// i_pos bytes still queued, so the next record belongs at bkt_fpos + b_pos. BKTREC_open must
// succeed before frames are accepted. The write functions flush when a buffer runs short, and
// replace the basket through BKTREC_SaveFull and then BKTREC_OpenFullBasket. BKTREC_exit flushes
// on request, closes and zeroes the state.
BktRecCtrl gBKTREC_Ctrl;
BktRecState gBktRec;
// 1 while recording, 0 when closed or after a failed change of basket, 3 when recording stopped
// because recycle mode 1 forbids reusing a full basket. The write functions accept frames only at
// 1.
std::atomic<int> g_bkt_rec_status{0};
int g_bkt_rec_space = 0;
int g_bkt_recycle = 0;

namespace bktrec {

// Must run before b_pos moves: only the first record put into an empty buffer sets the stamp, so
// the age that BKTREC_FlushIdle measures is that of the oldest queued record.
void NotePending()
{
    if (gBKTREC_Ctrl.b_pos == 0) {
        gBktRec.pending_since_ms = MonotonicMs();
    }
}

// Rate limit for per-frame refusals: the 1st, 1000th, 1000000th ... occurrence is logged.
bool LogThis(uint64_t n) { return n == 1 || n % 1000 == 0; }

// Refuses a payload too large for the write buffer: counted, logged on the 1st, 1000th, ...
bool RefusedOversize(const char* what, int ch, uint32_t size, uint32_t limit)
{
    if (size <= limit) {
        return false;
    }
    uint64_t n = ++gBktRec.stats.frames_refused_oversize;
    if (LogThis(n)) {
        PutLogs("**** <BKTREC> ch%d %s of %u bytes refused (limit %u), %llu refused\n", ch, what,
                size, limit, (unsigned long long)n);
    }
    return true;
}

// Local calendar of the frame times, cached per UTC minute: every time zone offset is a whole
// number of minutes, so one UTC minute is one local minute (localtime_r per frame is costly).
thread_local LocalMinuteCache tLocal;

// The reference is to the thread's single cache, which the next call may overwrite, so callers
// take the field they need at once.
const LocalMinuteCache& LocalOf(time_t t)
{
    // Rounds down for times before 1970 too: t = -1 gives (-1 - 59) / 60 = -1, where plain
    // division would give 0 and share the cached minute of t = 0 to 59.
    time_t um = t >= 0 ? t / 60 : (t - 59) / 60;
    if (um != tLocal.utc_minute) {
        struct tm tmv;
        localtime_r(&t, &tmv);
        tLocal.utc_minute = um;
        tLocal.mday = tmv.tm_mday;
        tLocal.minute = tmv.tm_hour * 60 + tmv.tm_min;
    }
    return tLocal;
}

int LocalDay(time_t t) { return LocalOf(t).mday; }

int LocalMinute(time_t t) { return LocalOf(t).minute; }

// Decimal digits in the order year, month, day: 5 March 2024 has tm_year 124, tm_mon 2 and tm_mday
// 5, which gives 20240000 + 300 + 5 = 20240305.
int LocalYmd(time_t t)
{
    struct tm tmv;
    localtime_r(&t, &tmv);
    return (tmv.tm_year + 1900) * 10000 + (tmv.tm_mon + 1) * 100 + tmv.tm_mday;
}

bool TimeBefore(int32_t s1, int32_t u1, int32_t s0, int32_t u0)
{
    return s1 < s0 || (s1 == s0 && u1 < u0);
}

// Setting each handle to -1 makes a second call harmless, and a negative handle is what the flush
// and close functions test to find that no basket is open.
void CloseHandles()
{
    if (gBktRec.handle_bkt >= 0) {
        close(gBktRec.handle_bkt);
        gBktRec.handle_bkt = -1;
    }
    if (gBktRec.handle_idx >= 0) {
        close(gBktRec.handle_idx);
        gBktRec.handle_idx = -1;
    }
}

// A zero sec in first and first_idx means that the channel has no indexed I-frame in this basket
// yet. BKTREC_WriteVideoStream relies on this to set the first times once and to hold back minute
// marks.
void ResetChannelTimes()
{
    BktRecCtrl& c = gBKTREC_Ctrl;
    for (int i = 0; i < kBktChannels; ++i) {
        c.first[i] = BktTime{};
        c.last[i] = BktTime{};
        c.first_idx[i] = BktTime{};
        c.last_i[i] = BktTime{};
    }
}

// Zero-fills the state as at every open; the write buffer and the target path survive.
void ZeroState()
{
    BktRecCtrl& c = gBKTREC_Ctrl;
    uint8_t* wbuf = c.wbuf;
    char path[64];
    memcpy(path, c.target_path, sizeof path);
    int bkt_cnt = c.bkt_cnt;
    c.bid = 0;
    c.bkt_fpos = 0;
    c.idx_fpos = 0;
    c.live_index_count = 0;
    c.last_day = 0;
    c.bkt_path[0] = c.idx_path[0] = '\0';
    c.b_pos = 0;
    c.i_pos = 0;
    // Queued marks are dropped here together with the queued bytes, so whatever must be kept has
    // to be flushed before this call.
    c.mark_cnt = 0;
    c.rdb_flush = 0;
    ResetChannelTimes();
    for (int i = 0; i < kBktChannels; ++i) {
        // -1 and not 0, because 0 is a real minute of the day (00:00) and its first frame would
        // then get no mark.
        c.last_min[i] = -1;
        c.ipos1[i] = 0;
        c.ipos0[i] = 0;
        gBktRec.event_idx[i] = 0;
        gBktRec.cover_t[i] = 0;
        gBktRec.cover_serial[i] = 0;
    }
    gBktRec.end_queued = false;
    c.wbuf = wbuf;
    memcpy(c.target_path, path, sizeof path);
    c.bkt_cnt = bkt_cnt;
    gBktRec.prev_fpos = 0;
}

// The buffer is allocated at the first open and reused by later ones. The nothrow form turns lack
// of memory into a false result, which makes BKTREC_open return -1.
bool EnsureBuffer()
{
    if (gBKTREC_Ctrl.wbuf == nullptr) {
        gBKTREC_Ctrl.wbuf = new (std::nothrow) uint8_t[BKT_BBUF_SIZE];
    }
    return gBKTREC_Ctrl.wbuf != nullptr;
}

void SetPaths(const char* base)
{
    BktRecCtrl& c = gBKTREC_Ctrl;
    snprintf(c.bkt_path, sizeof c.bkt_path, "%s.bkt", base);
    snprintf(c.idx_path, sizeof c.idx_path, "%s.idx", base);
}

// There is no O_CREAT, so the file must already exist: a missing basket or index file is an error
// and not a reason to create one.
int OpenRw(const char* path)
{
    return open(BktMap(path).c_str(), O_RDWR | O_CLOEXEC);
}

// Counts only entries already on disk, since idx_fpos moves after a successful write; entries
// still in ibuf are left out, so a reader is not sent past the written part. With idx_fpos at 0
// (basket closed) the difference is negative and the count becomes 0.
void UpdateLiveCount()
{
    BktRecCtrl& c = gBKTREC_Ctrl;
    int64_t n = (c.idx_fpos - int64_t(kIndexHeaderSize)) / int64_t(kIndexEntrySize);
    c.live_index_count = n > 0 ? int(n) : 0;
}

// Rewrites only the header at offset 0. With arrays false the times keep their defaults, as suits
// a basket without frames; the closing calls pass true to store the times gathered while
// recording.
bool WriteBasketHeader(int fd, long bid, int successor, int status, uint32_t magic, bool arrays)
{
    BasketHeader h;
    h.bid = int32_t(bid);
    h.time = int32_t(ClockNow());
    h.successor = successor;
    h.status = status;
    h.magic = magic;
    if (arrays) {
        memcpy(h.first, gBKTREC_Ctrl.first, sizeof h.first);
        memcpy(h.last, gBKTREC_Ctrl.last, sizeof h.last);
    }
    uint8_t b[kBasketHeaderSize];
    BktEncodeBasketHeader(h, b);
    return BktWriteAt(fd, 0, b, sizeof b);
}

// Stores first_idx and last_i, the times of indexed I-frames, whereas the basket header stores
// last, which every video frame moves.
bool WriteIndexHeader(int fd, long bid, int count, uint32_t magic, bool arrays)
{
    IndexHeader h;
    h.bid = int32_t(bid);
    h.count = count;
    h.magic = magic;
    if (arrays) {
        memcpy(h.first, gBKTREC_Ctrl.first_idx, sizeof h.first);
        memcpy(h.last, gBKTREC_Ctrl.last_i, sizeof h.last);
    }
    uint8_t b[kIndexHeaderSize];
    BktEncodeIndexHeader(h, b);
    return BktWriteAt(fd, 0, b, sizeof b);
}

// A basket started afresh keeps the data of its earlier use; zeroing the first index entry and
// the first frame header makes sure a crash before the first flush is not resumed into that
// stale data (the recovery scan stops at the zero id).
void ClearFirstRecords(int bfd, int ifd)
{
    static const uint8_t kZero[SIZEOF_STREAM_HDR] = {};
    BktWriteAt(bfd, int64_t(kBasketHeaderSize), kZero, SIZEOF_STREAM_HDR);
    BktWriteAt(ifd, int64_t(kIndexHeaderSize), kZero, kIndexEntrySize);
}

// Opens base ("%s/%08ld") from its beginning: new headers, positions 352 and 336.
int StartAfresh(const char* base, long bid, int successor)
{
    // The new files are held in local descriptors until both headers are written. A failure closes
    // them and returns -1 with handle_bkt, handle_idx and both positions untouched, so no
    // half-opened basket is ever in use.
    BktRecCtrl& c = gBKTREC_Ctrl;
    SetPaths(base);
    int bfd = OpenRw(c.bkt_path);
    if (bfd < 0) {
        PutLogs(successor ? "Failed open basket file --- %s\n" : "**** failed open basket -- %s\n",
                c.bkt_path);
        return -1;
    }
    // successor is 0 for the open at start-up and 1 for a basket that follows a full one. It is
    // stored in the basket header, selects the open magic or 0 for both files, and picks the log
    // texts.
    if (!WriteBasketHeader(bfd, bid, successor, kBasketRecording,
                           successor ? 0 : kBktBasketOpenMagic, false)) {
        PutLogs(successor ? "failed write basket header. new mode\n"
                          : "**** failed write basket header\n");
        close(bfd);
        return -1;
    }
    int ifd = OpenRw(c.idx_path);
    if (ifd < 0) {
        PutLogs(successor ? "cannot open idx file %s\n" : "**** cannot open idx file %s\n",
                c.idx_path);
        close(bfd);
        return -1;
    }
    if (!WriteIndexHeader(ifd, bid, 0, successor ? 0 : kBktIndexOpenMagic, false)) {
        PutLogs(successor ? "failed index header\n" : "**** failed write index header\n");
        close(bfd);
        close(ifd);
        return -1;
    }
    ClearFirstRecords(bfd, ifd);
    gBktRec.handle_bkt = bfd;
    gBktRec.handle_idx = ifd;
    c.bkt_fpos = int64_t(kBasketHeaderSize);
    c.idx_fpos = int64_t(kIndexHeaderSize);
    c.live_index_count = 0;
    // No frame has arrived yet, so the day comes from the clock; each stored video frame then
    // replaces it with its own day.
    c.last_day = LocalDay(ClockNow());
    // The bid is set before the status becomes 1, so at a first open a thread that sees status 1
    // also finds the new bid.
    c.bid = bid;
    g_bkt_rec_status = 1;
    // The result is not looked at: a manager entry that cannot be updated does not stop recording.
    BKTREC_setBasketStatus(bid);
    return 1;
}

}  // namespace bktrec

// ---------------------------------------------------------------- public: small

void BktSetTargetPath(const char* path)
{
    snprintf(gBKTREC_Ctrl.target_path, sizeof gBKTREC_Ctrl.target_path, "%s", path);
    // The copy in gBKTREC_Ctrl is for the recording thread, which reads it without a lock.
    // target_shared is the copy for other threads, and the lock keeps them from reading a
    // half-written path.
    OsaLock l(&gBktRec.target_lock);
    snprintf(gBktRec.target_shared, sizeof gBktRec.target_shared, "%s", path);
}

void BKT_GetTargetPath(char* out, size_t size)
{
    OsaLock l(&gBktRec.target_lock);
    // Gives an empty string while nothing is recorded, so a caller needs no separate status test
    // to avoid a stale path.
    snprintf(out, size, "%s", g_bkt_rec_status == 1 ? gBktRec.target_shared : "");
}

// The path is compared as well as the bid because every disk numbers its baskets from 1, so the
// same bid can exist on another disk. During a change of basket the bid is 0 and the answer is
// false.
bool BKT_isRecording(long bid, const char* path)
{
    if (g_bkt_rec_status != 1 || bid <= 0 || gBKTREC_Ctrl.bid.load() != bid || path == nullptr) {
        return false;
    }
    OsaLock l(&gBktRec.target_lock);
    return strcmp(gBktRec.target_shared, path) == 0;
}

int BKT_GetLiveIndexCount(long bid)
{
    if (bid <= 0 || gBKTREC_Ctrl.bid.load() != bid) {
        return 0;
    }
    return gBKTREC_Ctrl.live_index_count.load();
}

void BKTREC_SetCachedIdArray(const uint8_t ids[X_IDX_ARRAY_SIZE])
{
    OsaLock l(&gBktRec.id_lock);
    memcpy(gBktRec.cached_ids, ids, X_IDX_ARRAY_SIZE);
}

void BKTREC_GetCachedIdArray(uint8_t ids[X_IDX_ARRAY_SIZE])
{
    OsaLock l(&gBktRec.id_lock);
    memcpy(ids, gBktRec.cached_ids, X_IDX_ARRAY_SIZE);
}

BktRecStats BKTREC_GetStats() { return gBktRec.stats; }

namespace {

// Written by the flushing thread and read by others without a lock. Each counter is right by
// itself, but a reader that comes between two updates may see a flush in count whose time is not
// yet in sum_us.
struct FlushClock {
    std::atomic<uint64_t> count{0};
    std::atomic<uint64_t> sum_us{0};
    std::atomic<uint64_t> max_us{0};
    std::atomic<uint64_t> last_us{0};
    std::atomic<uint64_t> buckets[kBktFlushBuckets] = {};
};
FlushClock gFlushClock;

// Times one flush that has something to write (from construction to scope end).
class FlushTimer {
public:
    // -1 marks a timer that measures nothing, so flush calls that find nothing to write do not
    // lower the averages.
    explicit FlushTimer(bool active) : start_us_(active ? MonotonicUs() : -1) {}
    ~FlushTimer()
    {
        if (start_us_ < 0) {
            return;
        }
        int64_t d = MonotonicUs() - start_us_;
        uint64_t us = d > 0 ? uint64_t(d) : 0;
        FlushClock& f = gFlushClock;
        f.count.fetch_add(1, std::memory_order_relaxed);
        f.sum_us.fetch_add(us, std::memory_order_relaxed);
        f.last_us.store(us, std::memory_order_relaxed);
        if (us > f.max_us.load(std::memory_order_relaxed)) {
            f.max_us.store(us, std::memory_order_relaxed);  // one writer: no lost maximum
        }
        // Each flush is counted only in the first bucket whose bound it does not exceed, so the
        // buckets are not cumulative.
        for (int i = 0; i < kBktFlushBuckets; ++i) {
            if (int64_t(us) <= kBktFlushBucketUs[i]) {
                f.buckets[i].fetch_add(1, std::memory_order_relaxed);
                break;
            }
        }
    }
    // A copy would count the same flush twice, once for each destructor.
    FlushTimer(const FlushTimer&) = delete;
    FlushTimer& operator=(const FlushTimer&) = delete;

private:
    int64_t start_us_;
};

}  // namespace

BktFlushTimes BKTREC_GetFlushTimes()
{
    BktFlushTimes t;
    const FlushClock& f = gFlushClock;
    t.count = f.count.load(std::memory_order_relaxed);
    t.sum_us = f.sum_us.load(std::memory_order_relaxed);
    t.max_us = f.max_us.load(std::memory_order_relaxed);
    t.last_us = f.last_us.load(std::memory_order_relaxed);
    for (int i = 0; i < kBktFlushBuckets; ++i) {
        t.buckets[i] = f.buckets[i].load(std::memory_order_relaxed);
    }
    return t;
}

bool BKTREC_GetCurrentBasket(long* bid, char* disk, size_t disk_size)
{
    if (g_bkt_rec_status.load() != 1) {
        return false;
    }
    *bid = gBKTREC_Ctrl.bid.load();
    BKT_GetTargetPath(disk, disk_size);
    // Recording may stop after the status test; BKT_GetTargetPath then returns an empty string and
    // the answer is still false. The size is tested first because a buffer of size 0 has no
    // disk[0] to read.
    return disk_size > 0 && disk[0] != 0;
}

// 0 restores the normal size. BKTREC_ResetForTest does not touch this value, so a test that
// shrinks baskets has to restore it.
void BKTREC_SetBasketSizeForTest(uint32_t bytes)
{
    gBktRec.basket_size = bytes != 0 ? bytes : kBasketFileSize;
}
uint32_t BKTREC_BasketSize() { return gBktRec.basket_size; }

// Queued frames and marks are discarded, not flushed. The handles are closed here because
// ZeroState does not close them.
void BKTREC_ResetForTest()
{
    CloseHandles();
    ZeroState();
    BktSetTargetPath("");
    gBKTREC_Ctrl.bkt_cnt = 0;
    g_bkt_rec_status = 0;
    g_bkt_rec_space = 0;
    gbkt_mount_info = MountInfo{};
    gBktRec.stats = BktRecStats{};
    uint8_t zero[X_IDX_ARRAY_SIZE] = {};
    BKTREC_SetCachedIdArray(zero);
}
// ---------------------------------------------------------------- open

int BKTREC_IsOpenBasket() { return g_bkt_rec_status == 1; }

int BKTREC_open(const char* target_path)
{
    // Returns 1 when recording, 2 when the basket found is full and recycle mode 1 forbids reusing
    // it, and -1 on failure. An open basket gives 1 at once, whatever path is passed.
    BktRecCtrl& c = gBKTREC_Ctrl;
    if (g_bkt_rec_status == 1) {
        PutLogs("**** Already opened basket file. BID:%ld\n", c.bid.load());
        return 1;
    }
    ZeroState();
    if (target_path == nullptr || target_path[0] == '\0') {
        PutLogs("**** Invalid target mount path[%s]. \n", target_path ? target_path : "");
        return -1;
    }
    if (!EnsureBuffer()) {
        return -1;
    }
    int slot = -1;
    for (int s = 0; s < gbkt_mount_info.hddCnt; ++s) {
        if (strcmp(gbkt_mount_info.hddInfo[s].mount_path, target_path) == 0) {
            slot = s;
            break;
        }
    }
    // Only a disk in the mount table has a next disk to move on to, so curHddIdx is set only in
    // this case.
    if (slot >= 0) {
        gbkt_mount_info.curHddIdx = slot;
        BKTREC_setTargetDisk(slot);
    } else {
        // A path outside the disk table (tools, tests): record there without a chain.
        BktSetTargetPath(target_path);
        c.bkt_cnt = BktLoadBasketCount(target_path);
        BktTouchTopMgr(target_path);
    }
    char base[96];
    long bid = 0;
    int kind = BKTREC_searchBasket(base, sizeof base, &bid, 1);
    if (kind < 0) {
        PutLogs("**** cannot find next basket file.\n");
        return -1;
    }
    // Kinds 1 and 2 are resumed by FaultTolerant and not started afresh, which would overwrite
    // their headers and first records. The second search passes 0 and its basket is started
    // afresh, unless it is of kind 3 in recycle mode 1.
    if (kind == 1 || kind == 2) {
        if (FaultTolerant(base, bid) == 1) {
            return 1;
        }
        // A basket that cannot be resumed (its file gone or cut short) would fail every start
        // the same way: recording goes on in the basket an ordinary search gives.
        PutLogs("**** <FAULT_TOLERANT> basket %ld cannot be resumed, choosing another\n", bid);
        kind = BKTREC_searchBasket(base, sizeof base, &bid, 0);
        if (kind < 0) {
            PutLogs("**** cannot find next basket file.\n");
            return -1;
        }
    }
    PutLogs("<FAULT_TOLERANT> Jump to Try Empty\n");
    if (kind == 3 && g_bkt_recycle == 1) {
        PutLogs("**** basket is full and recycle mode is once\n");
        return 2;
    }
    int r = StartAfresh(base, bid, 0);
    if (r == 1) {
        PutLogs("Succeeded open basket for rec, BKT:%s, IDX:%s\n", c.bkt_path, c.idx_path);
    }
    return r;
}

// ---------------------------------------------------------------- flushing

int BKTREC_FlushWriteBuffer()
{
    // A failed write returns before its position and count change, so the next flush writes the
    // same bytes to the same offset. If the data succeeds and the index fails, b_pos is already 0
    // and the retry writes only the index.
    BktRecCtrl& c = gBKTREC_Ctrl;
    FlushTimer timer(c.b_pos > 0 || c.i_pos > 0 || (c.mark_cnt > 0 && c.rdb_flush == 1));
    if (c.b_pos > 0) {
        if (gBktRec.handle_bkt < 0 ||
            !BktWriteAt(gBktRec.handle_bkt, c.bkt_fpos, c.wbuf, c.b_pos)) {
            gBktRec.stats.flush_failures++;
            BKT_ERR("failed write stream data. BID:%ld, b_pos:%d, fpos:%ld\n", c.bid.load(),
                    int(c.b_pos), long(c.bkt_fpos));
            return -1;
        }
        PutLogs("BID[%ld] b_pos[%ld] fpos[%ld]\n", c.bid.load(), long(c.b_pos), long(c.bkt_fpos));
        c.bkt_fpos += c.b_pos;
        c.b_pos = 0;
        gBktRec.pending_since_ms = 0;
        // The end marker, if one was queued, is on disk now, so audio and idle flushes are allowed
        // again.
        gBktRec.end_queued = false;
    }
    if (c.i_pos > 0) {
        if (gBktRec.handle_idx < 0 ||
            !BktWriteAt(gBktRec.handle_idx, c.idx_fpos, c.ibuf, c.i_pos)) {
            gBktRec.stats.flush_failures++;
            BKT_ERR("failed write index data. i_pos:%d, fpos:%ld\n", int(c.i_pos),
                    long(c.idx_fpos));
            return -1;
        }
        c.idx_fpos += c.i_pos;
        c.i_pos = 0;
        UpdateLiveCount();
    }
    // Marks go out only when the caller has set rdb_flush; otherwise they stay queued for a later
    // flush. They come last because they hold index offsets that must already be on disk.
    if (c.mark_cnt > 0 && c.rdb_flush == 1) {
        // Marks are applied day by day; a batch spanning midnight takes two passes.
        while (c.mark_cnt > 0) {
            // The loop relies on every successful pass lowering mark_cnt; a pass that returned
            // success without doing so would never let it end.
            if (BKTREC_Flush_RDBDATA() < 0) {
                // Missing marks never stop recording: the frames and index are on disk.
                BKT_ERR("failed update rdb. gBKTREC_Ctrl.r_pos:%d\n", c.mark_cnt * 120);
                gBktRec.stats.marks_dropped += uint64_t(c.mark_cnt);
                c.mark_cnt = 0;
                break;
            }
        }
        c.rdb_flush = 0;
    }
    return 1;
}

int BKTREC_FlushIdle(int max_age_ms)
{
    // Returns 0 when nothing is due, 1 after a flush and -1 when the flush failed. In the last
    // case the stamp stays, so the data is still overdue at the next call.
    BktRecCtrl& c = gBKTREC_Ctrl;
    // A queued end marker belongs to a basket close that the next video frame retries.
    if (g_bkt_rec_status != 1 || c.b_pos == 0 || gBktRec.pending_since_ms == 0 ||
        gBktRec.end_queued ||
        MonotonicMs() - gBktRec.pending_since_ms < max_age_ms) {
        return 0;
    }
    c.rdb_flush = c.mark_cnt > 0 ? 1 : 0;
    return BKTREC_FlushWriteBuffer() == 1 ? 1 : -1;
}

int BKTREC_FlushIdleDueMs(int max_age_ms)
{
    // Returns -1 when there is nothing to wait for, 0 when the flush is due, otherwise the
    // milliseconds left: with a limit of 500 and the oldest record queued 200 ms ago, 300. The
    // tests match those of BKTREC_FlushIdle, so a reported deadline is one it will act on.
    const BktRecCtrl& c = gBKTREC_Ctrl;
    if (g_bkt_rec_status != 1 || c.b_pos == 0 || gBktRec.pending_since_ms == 0 ||
        gBktRec.end_queued) {
        return -1;
    }
    int64_t left = int64_t(max_age_ms) - (MonotonicMs() - gBktRec.pending_since_ms);
    return left < 0 ? 0 : int(left);
}

// ---------------------------------------------------------------- closing

namespace {

// Rewrites the manager entry of basket bid (at 24 + 416 * (bid - 1)) with status and the change
// time, and with the open basket's frame-time arrays when arrays; then BasketRecInfo. op and
// err name the caller's operation and its failure text in the log line.
int RewriteMgrBody(const char* op, long bid, int status, bool arrays, const char* err)
{
    auto fail = [&](int line) {
        PutLogs("**** [BKTREC] - %s(%d):\t%s:%s%ld\n", __FILE_NAME__, line, op, err, bid);
        return -1;
    };
    const char* mount = gBKTREC_Ctrl.target_path;
    std::string mgr = std::string(mount) + "/bktmgr.udf";
    int fd = open(BktMap(mgr).c_str(), O_RDWR | O_CLOEXEC);
    // Bids start at 1; a smaller one would give an offset before the first entry.
    if (fd < 0 || bid < 1) {
        if (fd >= 0) {
            close(fd);
        }
        return fail(__LINE__);
    }
    // For bid 3 this is 24 + 2 * 416 = 856.
    int64_t off = int64_t(kBasketMgrHeaderSize) + int64_t(bid - 1) * kBasketMgrBodySize;
    uint8_t b[kBasketMgrBodySize];
    BasketMgrBody body;
    // The entry is read first so that the fields not changed here survive. The bid stored in it
    // must match, which keeps a damaged or foreign manager file from being overwritten.
    if (!BktReadAt(fd, off, b, sizeof b) || !BktDecodeBasketMgrBody(b, sizeof b, &body) ||
        body.bid != bid) {
        close(fd);
        return fail(__LINE__);
    }
    if (arrays) {
        memcpy(body.first, gBKTREC_Ctrl.first, sizeof body.first);
        memcpy(body.last, gBKTREC_Ctrl.last, sizeof body.last);
    }
    body.status = status;
    body.status_time = int32_t(ClockNow());
    BktEncodeBasketMgrBody(body, b);
    bool ok = BktWriteAt(fd, off, b, sizeof b);
    close(fd);
    if (!ok) {
        return fail(__LINE__);
    }
    // Reached only after the manager entry is written, so a failure above leaves the earlier
    // BasketRecInfo in place.
    return BKTREC_setBasketRecinfo(bid, status);
}

}  // namespace

int BKTREC_updateBasketManager(long bid, int status)
{
    return RewriteMgrBody(__func__, bid, status, true, "failed Update Basket Manager bid:");
}

// Used at opening, when the basket has no frames yet, so the entry keeps the frame times it had
// before.
int BKTREC_setBasketStatus(long bid)
{
    return RewriteMgrBody(__func__, bid, kBasketRecording, false, "failed bid:");
}

int BKTREC_setBasketRecinfo(long bid, int status)
{
    BasketRecInfo ri;
    ri.status = status;
    ri.bid = int32_t(bid);
    snprintf(ri.path, sizeof ri.path, "%s", gBKTREC_Ctrl.target_path);
    uint8_t b[kBasketRecInfoSize];
    BktEncodeBasketRecInfo(ri, b);
    // Written at offset 0 each time, so the disk's file describes just the basket whose status
    // changed last.
    std::string p = std::string(gBKTREC_Ctrl.target_path) + "/bkt_rec_info.udf";
    if (!BktWriteFileAt(p, 0, b, sizeof b, true)) {
        BKT_ERR("failed write %s\n", p.c_str());
        return -1;
    }
    return 1;
}

int BKTREC_SaveFull()
{
    // The caller must have flushed first: the entry count comes from idx_fpos, and entries still
    // in ibuf would not be counted. A header that cannot be written is logged but does not keep
    // the basket open.
    BktRecCtrl& c = gBKTREC_Ctrl;
    if (gBktRec.handle_bkt < 0 || gBktRec.handle_idx < 0) {
        BKT_ERR("Failed close basket file and index file. Already basket file is closed.\n");
        return -1;
    }
    int count = int((c.idx_fpos - int64_t(kIndexHeaderSize)) / int64_t(kIndexEntrySize));
    if (!WriteIndexHeader(gBktRec.handle_idx, c.bid, count, kBktIndexFullMagic, true)) {
        BKT_ERR("failed write index hdr");
    }
    if (!WriteBasketHeader(gBktRec.handle_bkt, c.bid, 0, kBasketFull, 0, true)) {
        BKT_ERR("failed write basket hdr");
    }
    CloseHandles();
    // Needs both the bid and the frame times, so it has to come before ResetChannelTimes. The bid
    // is left set because BKTREC_OpenFullBasket uses it to decide whether the disk is used up.
    BKTREC_updateBasketManager(c.bid, kBasketFull);
    c.bkt_fpos = 0;
    c.idx_fpos = 0;
    ResetChannelTimes();
    return 1;
}

int BKTREC_OpenFullBasket()
{
    BktRecCtrl& c = gBKTREC_Ctrl;
    MountInfo& mi = gbkt_mount_info;
    PutLogs("======================= gBKTREC_Ctrl.bid(%d) gBKTREC_Ctrl.bkt_cnt(%d)\n",
            int(c.bid.load()), c.bkt_cnt);
    for (int s = 0; s < kBktMaxHdd; ++s) {
        const HddInfo& h = mi.hddInfo[s];
        PutLogs("Hdd(%d) Mount(%d) Prev(%d) Next(%d) FormatDate(%d) InitSize(%d) Path(%s)\n", s,
                h.isMounted, h.prev, h.next, int(h.format_date), int(h.init_size), h.mount_path);
    }
    // The last basket of a disk leads to the next disk in the chain: with 120 baskets and two
    // disks, closing bid 120 changes disk and closing bid 119 does not. With one disk the search
    // stays on it.
    if (c.bid.load() == c.bkt_cnt && mi.hddCnt >= 2) {
        mi.curHddIdx = mi.hddInfo[mi.curHddIdx].next;
        BKTREC_setTargetDisk(mi.curHddIdx);
        // The new disk has its own day file. Forgetting the last marked minute lets the current
        // minute be marked there too, instead of only from the next minute on.
        for (int i = 0; i < kBktChannels; ++i) {
            c.last_min[i] = -1;
        }
        PutLogs("#### %s, change disk, curHddIdx(%d)\n", __func__, mi.curHddIdx);
    } else {
        PutLogs("#### %s, bid(%d), bkt_cnt(%d) hddcnt(%d)\n", __func__, int(c.bid.load()),
                c.bkt_cnt, mi.hddCnt);
    }
    // Done only after the comparison above, which needs the old bid. From here until StartAfresh
    // sets the new one, BKT_isRecording answers false.
    c.bid = 0;
    c.bkt_fpos = 0;
    c.idx_fpos = 0;
    c.live_index_count = 0;
    ResetChannelTimes();
    for (int i = 0; i < kBktChannels; ++i) {
        c.ipos1[i] = 0;
    }
    char base[96];
    long bid = 0;
    int kind = BKTREC_searchBasket(base, sizeof base, &bid, mi.hddCnt >= 2 ? 1 : 0);
    if (kind < 0) {
        BKT_ERR("cannot find next basket file.\n");
        g_bkt_rec_status = 0;
        return -1;
    }
    // Status 3 makes the write functions refuse further frames, and 2 tells the caller that
    // recording stopped because space ran out and not through an error.
    if (kind == 3 && g_bkt_recycle == 1) {
        g_bkt_rec_status = 3;
        return 2;
    }
    if (StartAfresh(base, bid, 1) != 1) {
        g_bkt_rec_status = 0;
        return -1;
    }
    return 1;
}

int BKTREC_exit(int status, int flush)
{
    // Anything still queued when flush is not 1 is lost in ZeroState below. After a failed flush
    // the headers and the manager entry are not rewritten, so the basket keeps the recording
    // status it got when it was opened.
    BktRecCtrl& c = gBKTREC_Ctrl;
    if (gBktRec.handle_bkt < 0 || gBktRec.handle_idx < 0) {
        BKT_ERR("Failed close basket file and index file. Already basket file is closed.\n");
        return -1;
    }
    int result = 1;
    if (flush == 1) {
        c.rdb_flush = 1;
        if (BKTREC_FlushWriteBuffer() < 0) {
            PutLogs("**** BKTREC_FlushWriteBuffer failed\n");
            result = -1;
        }
    }
    if (result == 1) {
        int count = int((c.idx_fpos - int64_t(kIndexHeaderSize)) / int64_t(kIndexEntrySize));
        PutLogs("save index last written ipos:%ld\n", long(c.idx_fpos));
        WriteIndexHeader(gBktRec.handle_idx, c.bid, count, 0, true);
        PutLogs("closed index file. BID:%08ld, size:%ld KB, count:%ld\n", c.bid.load(),
                long(c.idx_fpos / 1024), long(count));
        PutLogs("save basket last written fpos:%ld\n", long(c.bkt_fpos));
        WriteBasketHeader(gBktRec.handle_bkt, c.bid, 0, status, 0, true);
        PutLogs("closed basket file. BID:%08ld, size:%ld KB\n", c.bid.load(),
                long(c.bkt_fpos / 1024));
        CloseHandles();
        // Must precede ZeroState, which clears the bid and the frame times stored by this call.
        BKTREC_updateBasketManager(c.bid, status);
        if (gbkt_mount_info.hddCnt > 0) {
            BKTREC_setTargetDisk(gbkt_mount_info.curHddIdx);
        }
    }
    // Matters after a failed flush, when the block above was skipped; otherwise the handles are
    // already -1.
    CloseHandles();
    ZeroState();
    g_bkt_rec_status = 0;
    return result;
}

// ---------------------------------------------------------------- frames

int BKTREC_WriteVideoStream(const RecordedFrame* f)
{
    // Returns 1 when the frame is queued, 2 when recording stopped because recycle mode 1 met a
    // full basket, and -1 when the frame was refused or a flush, close or open failed. Success
    // means queued, not yet on disk.
    BktRecCtrl& c = gBKTREC_Ctrl;
    if (g_bkt_rec_status != 1) {
        PutLogs("basket is closed\n");
        return -1;
    }
    if (f == nullptr || f->ch < 0 || f->ch >= kBktChannels || (f->size > 0 && f->data == nullptr)) {
        return -1;
    }
    if (RefusedOversize("frame", f->ch, f->size, kBktMaxVideoPayload)) {
        return -1;
    }
    const uint32_t bsize = BKTREC_BasketSize();
    int day = LocalDay(time_t(f->sec));
    // Basket and index share one size budget, counting written and queued bytes. With a limit of
    // 10000, bkt_fpos 8000, idx_fpos 1500 and empty buffers, a frame of 368 bytes reaches 8000 +
    // 1500 + 368 + 132 = 10000 and closes the basket, while one of 367 still fits. A new local day
    // closes it at any size.
    if (uint64_t(c.bkt_fpos) + uint64_t(c.idx_fpos) + c.i_pos + c.b_pos + f->size + 132 >= bsize ||
        day != c.last_day) {
        // The marker takes its channel and times from the frame that caused the close; the frame
        // itself is stored afterwards as the first record of the next basket.
        StreamHeader end;
        end.id = kBktIdEnd;
        end.ch = f->ch;
        end.framesize = 0;
        end.sec = f->sec;
        end.usec = f->usec;
        end.frame_type = f->frame_type;
        end.fpos = 0;
        end.dev_sec = f->dev_sec;
        end.dev_usec = f->dev_usec;
        end.stream_kind = f->stream_kind;
        end.rectype = f->rectype;
        end.dev_ch = f->dev_ch;
        // A close retried after a failed flush finds its end marker still queued.
        if (!gBktRec.end_queued && c.b_pos + SIZEOF_STREAM_HDR <= BKT_BBUF_SIZE) {
            BktEncodeStreamHeader(end, c.wbuf + c.b_pos);
            c.b_pos += SIZEOF_STREAM_HDR;
            gBktRec.end_queued = true;
        }
        int saved_flag = c.rdb_flush;
        // Holds the marks back so that this flush writes only data and index. If it fails, the
        // flag is restored, the marks stay queued and the next video frame tries the close again.
        c.rdb_flush = 0;
        if (BKTREC_FlushWriteBuffer() < 0) {
            c.rdb_flush = saved_flag;
            return -1;
        }
        // Marks of the closed basket still go to the day file before the successor opens.
        if (c.mark_cnt > 0) {
            c.rdb_flush = 1;
            BKTREC_FlushWriteBuffer();
        }
        if (BKTREC_SaveFull() < 0) {
            return -1;
        }
        int r = BKTREC_OpenFullBasket();
        // The collected event positions are offsets in the index just closed and would point at
        // unrelated entries in the new one.
        for (int i = 0; i < kBktChannels; ++i) {
            gBktRec.event_idx[i] = 0;
        }
        if (r == 2) {
            return 2;
        }
        if (r != 1) {
            return -1;
        }
    } else if (c.b_pos + f->size > kBktMaxVideoPayload || c.i_pos >= kBktIbufFlushAt) {
        // Makes room before the frame is copied. A nearly full ibuf also forces a flush, since an
        // I-frame whose entry does not fit would be stored without one. A frame that has just
        // changed basket finds both buffers empty and needs no such flush.
        c.rdb_flush = 1;
        if (BKTREC_FlushWriteBuffer() < 0) {
            return -1;
        }
    }
    const int ch = f->ch;
    // Taken only after a possible flush or change of basket, as both move these positions. It is
    // the file offset of this frame's stream header: bkt_fpos 352 with 1000 bytes queued gives
    // 1352.
    int64_t fpos = c.bkt_fpos + c.b_pos;
    StreamHeader h;
    h.id = kBktIdVideo;
    h.ch = ch;
    h.framesize = int32_t(f->size);
    h.sec = f->sec;
    h.usec = f->usec;
    h.frame_type = f->frame_type;
    // Links back to the record queued before this one, whichever channel it belongs to and whether
    // it is video or audio.
    h.fpos = gBktRec.prev_fpos;
    h.dev_sec = f->dev_sec;
    h.dev_usec = f->dev_usec;
    h.stream_kind = f->stream_kind;
    h.rectype = f->rectype;
    h.dev_ch = f->dev_ch;
    gBktRec.prev_fpos = int32_t(fpos);
    VideoStreamHeader v;
    v.frame_rate = int16_t(f->frame_rate);
    v.rectype = f->rectype;
    v.width = int16_t(f->width);
    v.height = int16_t(f->height);
    if (f->devid[0] != '\0') {
        // strnlen bounds the copy because an id that fills the whole slot has no terminating zero.
        memcpy(v.devid, f->devid, strnlen(f->devid, kBktIdSlotSize));
    }
    if (f->frame_type == 0) {
        // Clip frames get no index entry, only a cover mark holding the basket offset. A mark is
        // made for a new clip serial or when vehicle time is over 60 seconds from the last mark,
        // not from the last frame: after a mark at 1000, an I-frame at 1060 gives none and one at
        // 1061 does.
        if (f->rectype >= 100) {
            // 64-bit: both times come from the vehicle and may lie at the ends of the range.
            if (std::llabs(int64_t(f->dev_sec) - int64_t(gBktRec.cover_t[ch])) > 60 ||
                f->clip_serial != gBktRec.cover_serial[ch]) {
                PutLogs("#### %s, pv->CoverSerial = [%d], cover_serial[%d] = [%d]\n", __func__,
                        int(f->clip_serial), ch, int(gBktRec.cover_serial[ch]));
                BKTREC_Flush_RDBDATA_COVER(f, c.bid, long(fpos));
                gBktRec.cover_serial[ch] = f->clip_serial;
                gBktRec.cover_t[ch] = f->dev_sec;
            }
        } else if (c.i_pos + kIndexEntrySize <= kBktIbufSize) {
            IndexEntry e;
            e.sec = f->sec;
            e.usec = f->usec;
            e.fpos = int32_t(fpos);
            e.ch = ch;
            e.rectype = f->rectype;
            e.width = int16_t(f->width);
            e.height = int16_t(f->height);
            e.stream_kind = f->stream_kind;
            // Offset the entry will have in the index file, taken before i_pos moves past it;
            // minute marks store it to lead a reader to this I-frame.
            int32_t ipos = int32_t(c.idx_fpos + c.i_pos);
            BktEncodeIndexEntry(e, c.ibuf + c.i_pos);
            c.i_pos += kIndexEntrySize;
            if (f->stream_kind == 1) {
                c.ipos1[ch] = ipos;
            } else {
                c.ipos0[ch] = ipos;
                // Event positions pile up until the channel's next minute mark takes them. Once
                // kBktMaxEvents are held, further event I-frames still get their index entry but
                // are not listed in the mark.
                if (f->rectype == kRecEvent && gBktRec.event_idx[ch] < kBktMaxEvents) {
                    gBktRec.event_idx_pos[ch][gBktRec.event_idx[ch]++] = ipos;
                    if (ch == 0) {
                        PutLogs("EEEEEEEEEEEEEEEEEEEEE %d.%d, %d, size = %d\n", f->sec, f->usec,
                                gBktRec.event_idx[ch], int(f->size));
                    }
                }
            }
            // Set once per basket and channel, by the first indexed I-frame; clip frames and
            // P-frames never set it.
            if (c.first[ch].sec == 0) {
                c.first[ch] = BktTime{f->sec, f->usec};
                c.first_idx[ch] = BktTime{f->sec, f->usec};
            }
            c.last_i[ch] = BktTime{f->sec, f->usec};
        }
    }
    NotePending();
    BktEncodeStreamHeader(h, c.wbuf + c.b_pos);
    c.b_pos += SIZEOF_STREAM_HDR;
    BktEncodeVideoStreamHeader(v, c.wbuf + c.b_pos);
    c.b_pos += kVideoStreamHeaderSize;
    if (f->size > 0) {
        memcpy(c.wbuf + c.b_pos, f->data, f->size);
        c.b_pos += f->size;
    }
    // A mark needs an I-frame at or after this frame's second, so that it points into the minute
    // it marks. If the last I-frame was at 10:00:59, a P-frame at 10:01:00 makes no mark; the
    // I-frame at 10:01:01 does, with its own index offset.
    int minute = LocalMinute(time_t(f->sec));
    if (c.first_idx[ch].sec != 0 && f->rectype < 100 && minute != c.last_min[ch] &&
        c.last_i[ch].sec >= f->sec) {
        MinuteMark m;
        m.ch = ch;
        m.sec = f->sec;
        m.type = f->rectype;
        m.bid = int32_t(c.bid.load());
        m.ipos1 = c.ipos1[ch];
        m.ipos0 = c.ipos0[ch];
        // One event since the channel's last mark is enough to make the whole mark an event, even
        // if this frame is not one. The positions are handed over and the list starts again.
        if (gBktRec.event_idx[ch] > 0) {
            PutLogs("Record ch%d focus_min = %d\n", ch, minute);
            m.type = kRecEvent;
            memcpy(m.events, gBktRec.event_idx_pos[ch],
                   sizeof(int32_t) * size_t(gBktRec.event_idx[ch]));
            gBktRec.event_idx[ch] = 0;
        }
        AddMark(m);
        c.last_min[ch] = minute;
    }
    // Moves with every video frame, P-frames and clip frames included, so the closing headers tell
    // how far the channel's video reaches.
    c.last[ch] = BktTime{f->sec, f->usec};
    c.last_day = day;
    gBktRec.stats.frames_written++;
    return 1;
}

int BKTREC_WriteAudioStream(const RecordedAudio* a)
{
    // Audio gets no index entry and no minute mark and leaves the channel times alone. The return
    // values are those of BKTREC_WriteVideoStream.
    BktRecCtrl& c = gBKTREC_Ctrl;
    if (g_bkt_rec_status != 1 || a == nullptr || a->ch < 0 || a->ch >= kBktChannels ||
        (a->size > 0 && a->data == nullptr)) {
        return -1;
    }
    if (gBktRec.end_queued) {
        // The basket's close failed and is retried by the next video frame: audio behind the
        // end marker would be stored where no reader looks.
        return -1;
    }
    if (RefusedOversize("audio", a->ch, a->size, kBktMaxAudioPayload)) {
        return -1;
    }
    const uint32_t bsize = BKTREC_BasketSize();
    // Same budget as for video, but the date is not tested: a basket is closed for a new day only
    // by a video frame.
    if (uint64_t(c.bkt_fpos) + uint64_t(c.idx_fpos) + c.i_pos + c.b_pos + a->size + 72 >= bsize) {
        if (BKTREC_FlushWriteBuffer() < 0) {
            PutLogs("Check Basket Size,  BKTREC_FlushWriteBuffer Error\n");
            return -1;
        }
        if (BKTREC_SaveFull() < 0) {
            PutLogs("Check Basket Size,  BKTREC_SaveFull Error\n");
            return -1;
        }
        int r = BKTREC_OpenFullBasket();
        // Passes on 2 for a full disk and -1 for a failed open; in both cases the audio is not
        // stored.
        if (r != 1) {
            return r;
        }
    } else if (c.b_pos + a->size > kBktMaxAudioPayload) {
        // rdb_flush is left as it stands, so queued marks normally wait for a flush made by video
        // or by BKTREC_FlushIdle.
        if (BKTREC_FlushWriteBuffer() < 0) {
            PutLogs("SIZEOF_STREAM_HDR+SIZEOF_ASTREAM_HDR >= BKT_BBUF_SIZE Flush Fail\n");
            return -1;
        }
    }
    int64_t fpos = c.bkt_fpos + c.b_pos;
    StreamHeader h;
    h.id = kBktIdAudio;
    h.ch = a->ch;
    h.framesize = int32_t(a->size);
    h.sec = a->sec;
    h.usec = a->usec;
    // Audio shares prev_fpos with video, so the backward links run through both in the order of
    // storage.
    h.fpos = gBktRec.prev_fpos;
    gBktRec.prev_fpos = int32_t(fpos);
    AudioStreamHeader ah;
    ah.sample_rate = a->sample_rate;
    // Like the video path, this comes before the first byte is queued, so audio alone in the
    // buffer also starts the idle-flush clock.
    NotePending();
    BktEncodeStreamHeader(h, c.wbuf + c.b_pos);
    c.b_pos += SIZEOF_STREAM_HDR;
    BktEncodeAudioStreamHeader(ah, c.wbuf + c.b_pos);
    c.b_pos += SIZEOF_ASTREAM_HDR;
    if (a->size > 0) {
        memcpy(c.wbuf + c.b_pos, a->data, a->size);
        c.b_pos += a->size;
    }
    gBktRec.stats.frames_written++;
    return 1;
}
