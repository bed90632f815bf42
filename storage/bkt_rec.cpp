// Basket recorder: writes all recorded video and audio into the one open basket, keeps the
// index of I-frames, marks channel-minutes in the day's rdb file and clips in "_COVER" files,
// closes a basket when it fills (or the local date changes) and opens the next one, and on
// open resumes an interrupted basket after repairing it (FAULT_TOLERANT).
//
// Threads: one at a time (main at start-up, afterwards only the record writer thread); the
// state in gBKTREC_Ctrl needs no lock for that thread. Other threads read bid, the live index
// count and the target path (atomics / gTargetLock). Each rdb day file is updated only under
// its BktRdbLock, since the index map, the clip intake and the registry edits touch it too.
// Write order: basket data, then the index entries that point into it, then the rdb marks
// that point at the index, so a crash leaves every mark pointing at data that exists.
// Does not: choose disks or baskets (bkt_disk.cpp), read recordings for playback.
#include <algorithm>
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
#include "storage/bkt_internal.h"

BktRecCtrl gBKTREC_Ctrl;
std::atomic<int> g_bkt_rec_status{0};
int g_bkt_rec_space = 0;
int g_bkt_recycle = 0;

namespace {

int g_handle_rec_bkt = -1;
int g_handle_rec_idx = -1;
int32_t gPrevFpos = 0;
int event_idx[kBktChannels] = {};
int32_t event_idx_pos[kBktChannels][kBktMaxEvents] = {};
int32_t cover_t[kBktChannels] = {};
uint32_t cover_serial[kBktChannels] = {};

uint32_t gBasketSize = kBasketFileSize;
int64_t gPendingSinceMs = 0;   // monotonic time the write buffer last became non-empty
bool gEndQueued = false;       // the write buffer ends with an end marker not yet written

int64_t MonoMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void NotePending()
{
    if (gBKTREC_Ctrl.b_pos == 0) {
        gPendingSinceMs = MonoMs();
    }
}
BktRecStats gStats;
OSA_MutexHndl gTargetLock;     // guards the copy of the target path read by other threads
char gTargetShared[64] = {};
OSA_MutexHndl gIdLock;         // guards gCachedIds
uint8_t gCachedIds[X_IDX_ARRAY_SIZE] = {};

// Rate limit for per-frame refusals: the 1st, 1000th, 1000000th ... occurrence is logged.
bool LogThis(uint64_t n) { return n == 1 || n % 1000 == 0; }

// Refuses a payload too large for the write buffer: counted, logged on the 1st, 1000th, ...
bool RefusedOversize(const char* what, int ch, uint32_t size, uint32_t limit)
{
    if (size <= limit) {
        return false;
    }
    uint64_t n = ++gStats.frames_refused_oversize;
    if (LogThis(n)) {
        PutLogs("**** <BKTREC> ch%d %s of %u bytes refused (limit %u), %llu refused\n", ch, what,
                size, limit, (unsigned long long)n);
    }
    return true;
}

// Local calendar of the frame times, cached per UTC minute: every time zone offset is a whole
// number of minutes, so one UTC minute is one local minute (localtime_r per frame is costly).
struct LocalMinuteCache {
    time_t utc_minute = -1;
    int mday = 0;
    int minute = 0;
};
thread_local LocalMinuteCache tLocal;

const LocalMinuteCache& LocalOf(time_t t)
{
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

void CloseHandles()
{
    if (g_handle_rec_bkt >= 0) {
        close(g_handle_rec_bkt);
        g_handle_rec_bkt = -1;
    }
    if (g_handle_rec_idx >= 0) {
        close(g_handle_rec_idx);
        g_handle_rec_idx = -1;
    }
}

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
    c.mark_cnt = 0;
    c.rdb_flush = 0;
    ResetChannelTimes();
    for (int i = 0; i < kBktChannels; ++i) {
        c.last_min[i] = -1;
        c.ipos1[i] = 0;
        c.ipos0[i] = 0;
        event_idx[i] = 0;
        cover_t[i] = 0;
        cover_serial[i] = 0;
    }
    gEndQueued = false;
    c.wbuf = wbuf;
    memcpy(c.target_path, path, sizeof path);
    c.bkt_cnt = bkt_cnt;
    gPrevFpos = 0;
}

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

int OpenRw(const char* path)
{
    return open(BktMap(path).c_str(), O_RDWR | O_CLOEXEC);
}

void UpdateLiveCount()
{
    BktRecCtrl& c = gBKTREC_Ctrl;
    int64_t n = (c.idx_fpos - int64_t(kIndexHeaderSize)) / int64_t(kIndexEntrySize);
    c.live_index_count = n > 0 ? int(n) : 0;
}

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
    BktRecCtrl& c = gBKTREC_Ctrl;
    SetPaths(base);
    int bfd = OpenRw(c.bkt_path);
    if (bfd < 0) {
        PutLogs(successor ? "Failed open basket file --- %s\n" : "**** failed open basket -- %s\n",
                c.bkt_path);
        return -1;
    }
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
    g_handle_rec_bkt = bfd;
    g_handle_rec_idx = ifd;
    c.bkt_fpos = int64_t(kBasketHeaderSize);
    c.idx_fpos = int64_t(kIndexHeaderSize);
    c.live_index_count = 0;
    c.last_day = LocalDay(ClockNow());
    c.bid = bid;
    g_bkt_rec_status = 1;
    BKTREC_setBasketStatus(bid);
    return 1;
}

// ---------------------------------------------------------------- crash recovery

// Reads index entries from 336 while they keep the monotonic rule; returns their count and
// the last one.
int ScanIndex(int ifd, uint32_t bsize, IndexEntry* last)
{
    constexpr int kChunk = 256;
    std::vector<uint8_t> buf(kChunk * kIndexEntrySize);
    int count = 0;
    IndexEntry prev;
    int64_t off = int64_t(kIndexHeaderSize);
    for (;;) {
        ssize_t r = pread(ifd, buf.data(), buf.size(), off);
        if (r <= 0) {
            break;
        }
        size_t n = size_t(r) / kIndexEntrySize;
        size_t i = 0;
        for (; i < n; ++i) {
            IndexEntry e;
            BktDecodeIndexEntry(buf.data() + i * kIndexEntrySize, kIndexEntrySize, &e);
            bool ok = e.id == kBktIdIndexEntry && e.fpos >= int32_t(kBasketHeaderSize) &&
                      uint32_t(e.fpos) < bsize && e.ch >= 0 && e.ch < kBktChannels;
            if (ok && count > 0) {
                ok = !TimeBefore(e.sec, e.usec, prev.sec, prev.usec) && e.fpos >= prev.fpos;
            }
            if (!ok) {
                PutLogs("Fount last record index pointer. idd.id=0x%08x, sec=%d, usec=%d, "
                        "fpos:%ld, count=%d\n",
                        e.id, e.sec, e.usec, long(e.fpos), count);
                *last = prev;
                return count;
            }
            prev = e;
            ++count;
        }
        if (n * kIndexEntrySize < size_t(r) || n < size_t(kChunk)) {
            break;
        }
        off += int64_t(n * kIndexEntrySize);
    }
    *last = prev;
    return count;
}

// Walks frames from pos while they are whole, in time order and of a frame kind. I-frames
// found after the last index entry are indexed again (entries appended at *idx_pos); the frame
// at pos itself only with index_first (a walk from the start of the data).
int64_t WalkFrames(int bfd, int ifd, int64_t pos, uint32_t bsize, int64_t* idx_pos,
                   bool index_first)
{
    StreamHeader prev;
    bool first = true;
    int64_t end = pos;
    while (end + int64_t(SIZEOF_STREAM_HDR) <= int64_t(bsize)) {
        uint8_t hb[SIZEOF_STREAM_HDR + kVideoStreamHeaderSize];
        if (!BktReadAt(bfd, end, hb, SIZEOF_STREAM_HDR)) {
            break;
        }
        StreamHeader h;
        BktDecodeStreamHeader(hb, SIZEOF_STREAM_HDR, &h);
        int64_t second = 0;
        uint32_t max_payload = 0;
        if (h.id == kBktIdVideo) {
            second = int64_t(kVideoStreamHeaderSize);
            max_payload = kBktMaxVideoPayload;
        } else if (h.id == kBktIdAudio) {
            second = int64_t(SIZEOF_ASTREAM_HDR);
            max_payload = kBktMaxAudioPayload;
        } else {
            break;
        }
        if (!first && TimeBefore(h.sec, h.usec, prev.sec, prev.usec)) {
            break;
        }
        if (h.framesize < 0 || uint32_t(h.framesize) > max_payload || h.ch < 0 ||
            h.ch >= kBktChannels) {
            break;
        }
        int64_t next = end + int64_t(SIZEOF_STREAM_HDR) + second + h.framesize;
        if (next > int64_t(bsize)) {
            break;
        }
        // The frame must be whole on disk: its last byte must be readable.
        uint8_t tail;
        if (h.framesize > 0 && !BktReadAt(bfd, next - 1, &tail, 1)) {
            break;
        }
        if (h.id == kBktIdVideo && h.frame_type == 0 && h.rectype < 100 &&
            (!first || index_first) &&
            BktReadAt(bfd, end + int64_t(SIZEOF_STREAM_HDR), hb + SIZEOF_STREAM_HDR,
                      kVideoStreamHeaderSize)) {
            VideoStreamHeader v;
            BktDecodeVideoStreamHeader(hb + SIZEOF_STREAM_HDR, kVideoStreamHeaderSize, &v);
            IndexEntry e;
            e.sec = h.sec;
            e.usec = h.usec;
            e.fpos = int32_t(end);
            e.ch = h.ch;
            e.rectype = h.rectype;
            e.width = v.width;
            e.height = v.height;
            e.stream_kind = h.stream_kind;
            uint8_t eb[kIndexEntrySize];
            BktEncodeIndexEntry(e, eb);
            if (BktWriteAt(ifd, *idx_pos, eb, sizeof eb)) {
                *idx_pos += int64_t(kIndexEntrySize);
            }
        }
        prev = h;
        first = false;
        end = next;
    }
    return end;
}

// Erases every mark of bid from the day file named by date_text (FAULT_TOLERANT step 4).
int EraseResumedMarks(long bid, const char* date_text)
{
    std::string path = std::string(gBKTREC_Ctrl.target_path) + "/rdb/" + date_text;
    int erased = 0;
    int r = BktRdbEraseBasket(path, bid, &erased, true);
    if (r < 0) {
        return -1;
    }
    return 1;
}

int FaultTolerant(const char* base, long bid)
{
    BktRecCtrl& c = gBKTREC_Ctrl;
    const uint32_t bsize = BKTREC_BasketSize();
    SetPaths(base);
    int bfd = OpenRw(c.bkt_path);
    if (bfd < 0) {
        PutLogs("**** failed open basket -- %s\n", c.bkt_path);
        return -1;
    }
    uint8_t hb[kBasketHeaderSize];
    BasketHeader bh;
    if (!BktReadAt(bfd, 0, hb, sizeof hb) || !BktDecodeBasketHeader(hb, sizeof hb, &bh)) {
        PutLogs("**** <FAULT_TOLERANT> Read basket hreader failed\n");
        close(bfd);
        return -1;
    }
    char date_text[32];
    {
        time_t t = bh.time;
        struct tm tmv;
        localtime_r(&t, &tmv);
        snprintf(date_text, sizeof date_text, "%04d%02d%02d", tmv.tm_year + 1900,
                 tmv.tm_mon + 1, tmv.tm_mday);
    }
    long hdr_bid = bh.bid;
    PutLogs("#### <FAULT_TOLERANT> Basket (%d) .... (%s)\n", int(hdr_bid), date_text);
    if (!WriteBasketHeader(bfd, bid, 0, kBasketRecording, kBktBasketOpenMagic, false)) {
        PutLogs("**** failed write basket header--- %s\n", c.bkt_path);
        close(bfd);
        return -1;
    }
    c.last_day = LocalDay(ClockNow());
    int ifd = OpenRw(c.idx_path);
    if (ifd < 0) {
        PutLogs("**** cannot open idx file %s\n", c.idx_path);
        close(bfd);
        return -1;
    }
    uint8_t ib[kIndexHeaderSize];
    IndexHeader ih;
    bool ihdr_ok = BktReadAt(ifd, 0, ib, sizeof ib) && BktDecodeIndexHeader(ib, sizeof ib, &ih) &&
                   ih.id == kBktIdIndexHdr;
    if (!ihdr_ok) {
        PutLogs("**** failed read index header, %s\n", c.idx_path);
        PutLogs("#### <FAULT_TOLERANT> Try to use it as empty, erase evt & rdb info\n");
        close(bfd);
        close(ifd);
        // The basket's own bid names its marks; a header bid out of range means the header is
        // not this basket's, so the bid we opened is used.
        long erase_bid = (hdr_bid >= 1 && hdr_bid <= c.bkt_cnt) ? hdr_bid : bid;
        if (EraseResumedMarks(erase_bid, date_text) < 0) {
            return -1;
        }
        PutLogs("<FAULT_TOLERANT> Jump to Try Empty\n");
        return StartAfresh(base, bid, 0);
    }
    IndexEntry last;
    int count = 0;
    if (ih.count < 1) {
        PutLogs("ihdr.count <= 0\n");
        count = ScanIndex(ifd, bsize, &last);
    } else {
        PutLogs("ihdr.count > 0\n");
        // The count is trusted only as far as the entries it names are readable and valid;
        // the walk back starts at the last entry the file holds, so a damaged count (up to
        // 2^31 - 1) costs no more tries than the file has entries.
        struct stat ist;
        int64_t held = fstat(ifd, &ist) == 0
                           ? (int64_t(ist.st_size) - int64_t(kIndexHeaderSize)) /
                                 int64_t(kIndexEntrySize)
                           : 0;
        int n = int(std::min<int64_t>(ih.count, std::max<int64_t>(held, 0)));
        for (; n > 0; --n) {
            uint8_t eb[kIndexEntrySize];
            if (BktReadAt(ifd, int64_t(kIndexHeaderSize) + int64_t(n - 1) * kIndexEntrySize, eb,
                          sizeof eb) &&
                BktDecodeIndexEntry(eb, sizeof eb, &last) && last.id == kBktIdIndexEntry &&
                last.fpos >= int32_t(kBasketHeaderSize) && uint32_t(last.fpos) < bsize) {
                break;
            }
            PutLogs("<FAULT_TOLERANT> go to TryIdxAgain .... go back -%d\n", ih.count - n + 1);
        }
        count = n;
        if (n == 0) {
            close(bfd);
            close(ifd);
            PutLogs("<FAULT_TOLERANT> Jump to Try Empty\n");
            return StartAfresh(base, bid, 0);
        }
    }
    int64_t bpos = int64_t(kBasketHeaderSize);
    int64_t ipos = int64_t(kIndexHeaderSize) + int64_t(count) * int64_t(kIndexEntrySize);
    if (count > 0) {
        bpos = WalkFrames(bfd, ifd, last.fpos, bsize, &ipos, false);
    } else {
        // No index entry yet: frames written before the first index write are still found
        // (a fresh start zeroes the first frame header, so this never walks into old data).
        bpos = WalkFrames(bfd, ifd, bpos, bsize, &ipos, true);
    }
    g_handle_rec_bkt = bfd;
    g_handle_rec_idx = ifd;
    c.bkt_fpos = bpos;
    c.idx_fpos = ipos;
    c.bid = bid;
    UpdateLiveCount();
    g_bkt_rec_status = 1;
    PutLogs("open last written file position bktfpos:%ld, idxfpos:%ld\n", long(bpos), long(ipos));
    BKTREC_setBasketStatus(bid);
    PutLogs("Succeeded open basket for rec, BKT:%s, IDX:%s\n", c.bkt_path, c.idx_path);
    return 1;
}

// ---------------------------------------------------------------- rdb

// Reads a "_COVER" day file into img (kRdbFileSize bytes). Such a file starts empty and may
// hold only its id_array (the clip intake writes just that): past its end it reads as zeros.
// False when it cannot be read, or is cut inside its id_array (then it is not a day file and
// is kept as it is).
bool ReadDayFile(const std::string& mapped, std::vector<uint8_t>& img, bool* exists)
{
    img.assign(kRdbFileSize, 0);
    int fd = open(mapped.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *exists = errno != ENOENT;
        return errno == ENOENT;
    }
    *exists = true;
    struct stat st;
    bool ok = fstat(fd, &st) == 0;
    size_t len = ok ? size_t(std::min<off_t>(st.st_size, off_t(kRdbFileSize))) : 0;
    ok = ok && (st.st_size == 0 || st.st_size >= off_t(X_IDX_ARRAY_SIZE)) &&
         BktReadAt(fd, 0, img.data(), len);
    close(fd);
    return ok;
}

bool EnsureRdbDir(const char* mount)
{
    std::string dir = BktMap(std::string(mount) + "/rdb");
    struct stat st;
    if (stat(dir.c_str(), &st) == 0) {
        return true;
    }
    return mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST;
}

// Applies the pending marks of the first mark's day; the rest stay queued.
int FlushMarksOnce()
{
    BktRecCtrl& c = gBKTREC_Ctrl;
    if (c.mark_cnt == 0) {
        BKT_ERR("failed update rdb. maybe failed create rdb file.\n");
        return -1;
    }
    char name[128];
    BktRdbName(name, sizeof name, c.target_path, time_t(c.marks[0].sec), false);
    PutLogs("BKTREC_Flush_RDBDATA %s\n", name);
    int day = LocalYmd(time_t(c.marks[0].sec));
    int handled = 0;
    while (handled < c.mark_cnt && LocalYmd(time_t(c.marks[handled].sec)) == day) {
        ++handled;
    }
    const int first_handled = handled;
    auto drop_handled = [&]() {
        memmove(c.marks, c.marks + first_handled,
                sizeof(MinuteMark) * size_t(c.mark_cnt - first_handled));
        c.mark_cnt -= first_handled;
    };
    std::string mapped = BktMap(name);
    BktRdbLock lock(name);
    int fd = open(mapped.c_str(), O_RDWR | O_CLOEXEC);
    bool exists = fd >= 0;
    if (!exists && errno != ENOENT) {
        BKT_ERR("failed open rdb file:%s", name);
        gStats.marks_dropped += uint64_t(handled);
        drop_handled();
        return -1;
    }
    struct stat st;
    if (exists && (fstat(fd, &st) != 0 || uint64_t(st.st_size) < kRdbFileSize)) {
        // Rewriting the file from empty arrays would erase the day's marks: keep it as it is.
        close(fd);
        gStats.marks_dropped += uint64_t(handled);
        BKT_ERR("failed read rdb data\n");
        PutLogs("<BKTREC> day file %s kept as is, %d marks dropped\n", name, handled);
        drop_handled();
        return -1;
    }
    // A new file is written whole (cached id_array, zero arrays, the marks); an existing one
    // gets only the evts bytes and entries of the marks it takes, each after checking that
    // the minute is still free (the first mark of a minute wins).
    static std::vector<uint8_t> img;
    if (!exists) {
        img.assign(kRdbFileSize, 0);
        BKTREC_GetCachedIdArray(img.data());
    }
    bool changed = false;
    bool ok = true;
    for (int i = 0; i < handled && ok; ++i) {
        const MinuteMark& m = c.marks[i];
        if (m.ch < 0 || m.ch >= kBktChannels) {
            continue;
        }
        int minute = LocalMinute(time_t(m.sec));
        size_t eo = BktRdbEntryOffset(m.ch, minute);
        size_t vo = BktRdbEvtOffset(m.ch, minute);
        uint8_t cur[4] = {};
        if (exists) {
            if (!BktReadAt(fd, int64_t(eo), cur, sizeof cur)) {
                BKT_ERR("failed read rdb data\n");
                ok = false;
                break;
            }
        } else {
            memcpy(cur, img.data() + eo, sizeof cur);
        }
        if (GetU32LE(cur) != 0) {
            continue;
        }
        RdbEntry e;
        e.bid = m.bid;
        e.ipos = m.ipos1;
        e.ipos0 = m.ipos0;
        memcpy(e.events, m.events, sizeof e.events);
        uint8_t eb[kRdbEntrySize];
        BktEncodeRdbEntry(e, eb);
        uint8_t type = uint8_t(m.type);
        if (exists) {
            // Entry before its evts byte: a reader never sees a marked minute without entry.
            ok = BktWriteAt(fd, int64_t(eo), eb, sizeof eb) && BktWriteAt(fd, int64_t(vo), &type, 1);
            if (!ok) {
                BKT_ERR("failed write rdbs");
            }
        } else {
            memcpy(img.data() + eo, eb, sizeof eb);
            img[vo] = type;
        }
        changed = true;
    }
    drop_handled();
    auto lost = [&]() {
        gStats.marks_dropped += uint64_t(handled);
        return -1;
    };
    if (!ok) {
        close(fd);
        return lost();
    }
    if (!changed) {
        if (exists) {
            close(fd);
        }
        return 1;
    }
    if (!exists) {
        if (!EnsureRdbDir(c.target_path)) {
            BKT_ERR("failed create rdb directory:%s", name);
            return lost();
        }
        fd = open(mapped.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
            BKT_ERR("failed create rdb file:%s", name);
            return lost();
        }
        ok = BktWriteAt(fd, 0, img.data(), kRdbFileSize);
        if (!ok) {
            BKT_ERR("failed write rdbs");
        }
    }
    if (close(fd) != 0) {
        ok = false;
    }
    if (!ok) {
        if (!exists) {
            // A cut-short new file would refuse every later mark of the day: the next flush
            // creates it again.
            unlink(mapped.c_str());
        }
        return lost();
    }
    BktTouchTopMgr(c.target_path);
    return 1;
}

void AddMark(const MinuteMark& m)
{
    BktRecCtrl& c = gBKTREC_Ctrl;
    if (c.mark_cnt >= kBktMaxMarks) {
        // Cannot happen with the flush thresholds (22 index entries per flush); drop, count.
        gStats.marks_dropped++;
        return;
    }
    c.marks[c.mark_cnt++] = m;
}

}  // namespace

// ---------------------------------------------------------------- public: small

void BktSetTargetPath(const char* path)
{
    snprintf(gBKTREC_Ctrl.target_path, sizeof gBKTREC_Ctrl.target_path, "%s", path);
    OsaLock l(&gTargetLock);
    snprintf(gTargetShared, sizeof gTargetShared, "%s", path);
}

void BKT_GetTargetPath(char* out, size_t size)
{
    OsaLock l(&gTargetLock);
    snprintf(out, size, "%s", g_bkt_rec_status == 1 ? gTargetShared : "");
}

bool BKT_isRecording(long bid, const char* path)
{
    if (g_bkt_rec_status != 1 || bid <= 0 || gBKTREC_Ctrl.bid.load() != bid || path == nullptr) {
        return false;
    }
    OsaLock l(&gTargetLock);
    return strcmp(gTargetShared, path) == 0;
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
    OsaLock l(&gIdLock);
    memcpy(gCachedIds, ids, X_IDX_ARRAY_SIZE);
}

void BKTREC_GetCachedIdArray(uint8_t ids[X_IDX_ARRAY_SIZE])
{
    OsaLock l(&gIdLock);
    memcpy(ids, gCachedIds, X_IDX_ARRAY_SIZE);
}

BktRecStats BKTREC_GetStats() { return gStats; }

void BKTREC_SetBasketSizeForTest(uint32_t bytes)
{
    gBasketSize = bytes != 0 ? bytes : kBasketFileSize;
}
uint32_t BKTREC_BasketSize() { return gBasketSize; }

void BKTREC_ResetForTest()
{
    CloseHandles();
    ZeroState();
    BktSetTargetPath("");
    gBKTREC_Ctrl.bkt_cnt = 0;
    g_bkt_rec_status = 0;
    g_bkt_rec_space = 0;
    gbkt_mount_info = MountInfo{};
    gStats = BktRecStats{};
    uint8_t zero[X_IDX_ARRAY_SIZE] = {};
    BKTREC_SetCachedIdArray(zero);
}

void BKT_GetLocalTime(time_t t, int* year, int* mon, int* day, int* hour, int* min, int* sec)
{
    struct tm tmv;
    localtime_r(&t, &tmv);
    *year = tmv.tm_year + 1900;
    *mon = tmv.tm_mon + 1;
    *day = tmv.tm_mday;
    *hour = tmv.tm_hour;
    *min = tmv.tm_min;
    *sec = tmv.tm_sec;
}

void BktRdbName(char* out, size_t size, const char* mount_path, time_t t, bool cover)
{
    int y, mo, d, h, mi, s;
    BKT_GetLocalTime(t, &y, &mo, &d, &h, &mi, &s);
    snprintf(out, size, "%.63s/rdb/%04d%02d%02d%s", mount_path, y, mo, d, cover ? "_COVER" : "");
}

// ---------------------------------------------------------------- open

int BKTREC_IsOpenBasket() { return g_bkt_rec_status == 1; }

int BKTREC_open(const char* target_path)
{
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
    BktRecCtrl& c = gBKTREC_Ctrl;
    if (c.b_pos > 0) {
        if (g_handle_rec_bkt < 0 || !BktWriteAt(g_handle_rec_bkt, c.bkt_fpos, c.wbuf, c.b_pos)) {
            gStats.flush_failures++;
            BKT_ERR("failed write stream data. BID:%ld, b_pos:%d, fpos:%ld\n", c.bid.load(),
                    int(c.b_pos), long(c.bkt_fpos));
            return -1;
        }
        PutLogs("BID[%ld] b_pos[%ld] fpos[%ld]\n", c.bid.load(), long(c.b_pos), long(c.bkt_fpos));
        c.bkt_fpos += c.b_pos;
        c.b_pos = 0;
        gPendingSinceMs = 0;
        gEndQueued = false;
    }
    if (c.i_pos > 0) {
        if (g_handle_rec_idx < 0 || !BktWriteAt(g_handle_rec_idx, c.idx_fpos, c.ibuf, c.i_pos)) {
            gStats.flush_failures++;
            BKT_ERR("failed write index data. i_pos:%d, fpos:%ld\n", int(c.i_pos),
                    long(c.idx_fpos));
            return -1;
        }
        c.idx_fpos += c.i_pos;
        c.i_pos = 0;
        UpdateLiveCount();
    }
    if (c.mark_cnt > 0 && c.rdb_flush == 1) {
        // Marks are applied day by day; a batch spanning midnight takes two passes.
        while (c.mark_cnt > 0) {
            if (BKTREC_Flush_RDBDATA() < 0) {
                // Missing marks never stop recording: the frames and index are on disk.
                BKT_ERR("failed update rdb. gBKTREC_Ctrl.r_pos:%d\n", c.mark_cnt * 120);
                gStats.marks_dropped += uint64_t(c.mark_cnt);
                c.mark_cnt = 0;
                break;
            }
        }
        c.rdb_flush = 0;
    }
    return 1;
}

int BKTREC_Flush_RDBDATA() { return FlushMarksOnce(); }

int BKTREC_FlushIdle(int max_age_ms)
{
    BktRecCtrl& c = gBKTREC_Ctrl;
    // A queued end marker belongs to a basket close that the next video frame retries.
    if (g_bkt_rec_status != 1 || c.b_pos == 0 || gPendingSinceMs == 0 || gEndQueued ||
        MonoMs() - gPendingSinceMs < max_age_ms) {
        return 0;
    }
    c.rdb_flush = c.mark_cnt > 0 ? 1 : 0;
    return BKTREC_FlushWriteBuffer() == 1 ? 1 : -1;
}

int BKTREC_FlushIdleDueMs(int max_age_ms)
{
    const BktRecCtrl& c = gBKTREC_Ctrl;
    if (g_bkt_rec_status != 1 || c.b_pos == 0 || gPendingSinceMs == 0 || gEndQueued) {
        return -1;
    }
    int64_t left = int64_t(max_age_ms) - (MonoMs() - gPendingSinceMs);
    return left < 0 ? 0 : int(left);
}

int BKTREC_Flush_RDBDATA_COVER(const RecordedFrame* f, long bid, long bpos)
{
    const char* mount = gBKTREC_Ctrl.target_path;
    char name[128];
    BktRdbName(name, sizeof name, mount, time_t(f->dev_sec), true);
    if (!EnsureRdbDir(mount)) {
        PutLogs("**** failed create rdb file:%s\n", name);
        return -1;
    }
    std::string mapped = BktMap(name);
    BktRdbLock lock(name);
    static std::vector<uint8_t> img;
    bool exists = false;
    if (!ReadDayFile(mapped, img, &exists)) {
        PutLogs("**** <%s> failed read rdb data\n", __func__);
        PutLogs("<BKTREC> day file %s kept as is, clip mark dropped\n", name);
        gStats.marks_dropped++;
        return -1;
    }
    bool changed = false;
    int slot = BktIdArrayAssign(img.data(), f->devid, &changed);
    if (slot < 0) {
        PutLogs("**** <%s> Can't find out ID[%s] in id_array \n", __func__, f->devid);
        return -1;
    }
    PutLogs("<%s> Found [%s] id[%s], idx = [%d]\n", __func__, name, f->devid, slot);
    int minute = LocalMinute(time_t(f->dev_sec));
    img[BktRdbEvtOffset(slot, minute)] = uint8_t(f->rectype);
    size_t eo = BktRdbEntryOffset(slot, minute);
    PutU32LE(img.data() + eo, uint32_t(bid));
    PutU32LE(img.data() + eo + 4, uint32_t(bpos));
    PutLogs("#### %s, CoverCh[%d] rdbs[%d] bid[%d] bpos = [%d]\n", __func__, slot, minute,
            int(bid), int(bpos));
    int fd = open(mapped.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        PutLogs("**** failed create rdb file:%s\n", name);
        gStats.marks_dropped++;
        return -1;
    }
    bool ok = BktWriteAt(fd, 0, img.data(), img.size());
    if (close(fd) != 0) {
        ok = false;
    }
    if (!ok) {
        PutLogs("**** <%s> failed write rdb file:%s\n", __func__, name);
        if (!exists) {
            // A new file cut short inside its id_array would refuse every later clip mark.
            unlink(mapped.c_str());
        }
        gStats.marks_dropped++;
        return -1;
    }
    return 1;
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
    if (fd < 0 || bid < 1) {
        if (fd >= 0) {
            close(fd);
        }
        return fail(__LINE__);
    }
    int64_t off = int64_t(kBasketMgrHeaderSize) + int64_t(bid - 1) * kBasketMgrBodySize;
    uint8_t b[kBasketMgrBodySize];
    BasketMgrBody body;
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
    return BKTREC_setBasketRecinfo(bid, status);
}

}  // namespace

int BKTREC_updateBasketManager(long bid, int status)
{
    return RewriteMgrBody(__func__, bid, status, true, "failed Update Basket Manager bid:");
}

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
    std::string p = std::string(gBKTREC_Ctrl.target_path) + "/bkt_rec_info.udf";
    if (!BktWriteFileAt(p, 0, b, sizeof b, true)) {
        BKT_ERR("failed write %s\n", p.c_str());
        return -1;
    }
    return 1;
}

int BKTREC_SaveFull()
{
    BktRecCtrl& c = gBKTREC_Ctrl;
    if (g_handle_rec_bkt < 0 || g_handle_rec_idx < 0) {
        BKT_ERR("Failed close basket file and index file. Already basket file is closed.\n");
        return -1;
    }
    int count = int((c.idx_fpos - int64_t(kIndexHeaderSize)) / int64_t(kIndexEntrySize));
    if (!WriteIndexHeader(g_handle_rec_idx, c.bid, count, kBktIndexFullMagic, true)) {
        BKT_ERR("failed write index hdr");
    }
    if (!WriteBasketHeader(g_handle_rec_bkt, c.bid, 0, kBasketFull, 0, true)) {
        BKT_ERR("failed write basket hdr");
    }
    CloseHandles();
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
    if (c.bid.load() == c.bkt_cnt && mi.hddCnt >= 2) {
        mi.curHddIdx = mi.hddInfo[mi.curHddIdx].next;
        BKTREC_setTargetDisk(mi.curHddIdx);
        for (int i = 0; i < kBktChannels; ++i) {
            c.last_min[i] = -1;
        }
        PutLogs("#### %s, change disk, curHddIdx(%d)\n", __func__, mi.curHddIdx);
    } else {
        PutLogs("#### %s, bid(%d), bkt_cnt(%d) hddcnt(%d)\n", __func__, int(c.bid.load()),
                c.bkt_cnt, mi.hddCnt);
    }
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
    BktRecCtrl& c = gBKTREC_Ctrl;
    if (g_handle_rec_bkt < 0 || g_handle_rec_idx < 0) {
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
        WriteIndexHeader(g_handle_rec_idx, c.bid, count, 0, true);
        PutLogs("closed index file. BID:%08ld, size:%ld KB, count:%ld\n", c.bid.load(),
                long(c.idx_fpos / 1024), long(count));
        PutLogs("save basket last written fpos:%ld\n", long(c.bkt_fpos));
        WriteBasketHeader(g_handle_rec_bkt, c.bid, 0, status, 0, true);
        PutLogs("closed basket file. BID:%08ld, size:%ld KB\n", c.bid.load(),
                long(c.bkt_fpos / 1024));
        CloseHandles();
        BKTREC_updateBasketManager(c.bid, status);
        if (gbkt_mount_info.hddCnt > 0) {
            BKTREC_setTargetDisk(gbkt_mount_info.curHddIdx);
        }
    }
    CloseHandles();
    ZeroState();
    g_bkt_rec_status = 0;
    return result;
}

// ---------------------------------------------------------------- recycling

int BktRdbEraseBasket(const std::string& rdb_path, long bid, int* erased, bool fault_log)
{
    *erased = 0;
    std::string mapped = BktMap(rdb_path);
    BktRdbLock lock(rdb_path.c_str());
    int fd = open(mapped.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT && !fault_log) {
            return 0;
        }
        PutLogs(fault_log ? "**** <FAULT_TOLERANT> failed open rdb [%s]\n"
                          : "**** <%s> failed open rdb %s\n",
                fault_log ? rdb_path.c_str() : "BKTREC_removeRDB", rdb_path.c_str());
        return errno == ENOENT ? 0 : -1;
    }
    struct stat st;
    if (fstat(fd, &st) == 0 && uint64_t(st.st_size) < kRdbFileSize) {
        // Not a day file (cut short): it holds no whole mark of the basket, so there is
        // nothing to erase; it is kept as it is and the basket may be reused.
        PutLogs("<BKTREC> day file %s of %lld bytes kept as is, no marks erased\n",
                rdb_path.c_str(), (long long)st.st_size);
        close(fd);
        return 0;
    }
    std::vector<uint8_t> body(kRdbFileSize - kRdbEvtsOffset);
    if (!BktReadAt(fd, int64_t(kRdbEvtsOffset), body.data(), body.size())) {
        PutLogs(fault_log ? "**** <FAULT_TOLERANT> failed read evt data\n"
                          : "**** <%s> failed read rdb %s\n",
                "BKTREC_removeRDB", rdb_path.c_str());
        close(fd);
        return -1;
    }
    uint8_t* evts = body.data();
    uint8_t* rdbs = body.data() + kRdbEvtsSize;
    for (int ch = 0; ch < kBktChannels; ++ch) {
        for (int m = 0; m < kBktMinutesPerDay; ++m) {
            uint8_t* e = rdbs + (size_t(ch) * kBktMinutesPerDay + size_t(m)) * kRdbEntrySize;
            if (GetU32LE(e) == uint32_t(bid)) {
                evts[ch * kBktMinutesPerDay + m] = 0;
                if (fault_log) {
                    PutLogs("\n **** <FAULT_TOLERANT> Erease ch(%d) min(%d)\n", ch, m);
                    memset(e, 0, kRdbEntrySize);
                } else {
                    memset(e, 0, 8);
                }
                ++*erased;
            }
        }
    }
    bool ok = true;
    if (*erased > 0) {
        ok = BktWriteAt(fd, int64_t(kRdbEvtsOffset), body.data(), body.size());
        if (fault_log) {
            PutLogs(ok ? "<FAULT_TOLERANT> Write evts OK\n"
                       : "**** <FAULT_TOLERANT> failed write events.\n");
            PutLogs(ok ? "<FAULT_TOLERANT> Write rdbs OK\n" : "**** <FAULT_TOLERANT> failed write rdbs\n");
        }
    }
    close(fd);
    if (!ok) {
        return -1;
    }
    if (!fault_log) {
        bool any = false;
        for (size_t i = 0; i < kRdbEvtsSize && !any; ++i) {
            any = evts[i] != 0;
        }
        if (!any) {
            PutLogs("<%s> remove old rdb file.%s\n", "BKTREC_removeRDB", rdb_path.c_str());
            unlink(mapped.c_str());
        }
    }
    return 1;
}

int BKTREC_removeRDB(long bid, time_t t)
{
    const char* mount = gBKTREC_Ctrl.target_path;
    std::string dir = std::string(mount) + "/rdb";
    DIR* d = opendir(BktMap(dir).c_str());
    if (d == nullptr) {
        PutLogs("**** There is no rdb directory %s.\n", dir.c_str());
        return -1;
    }
    int limit = LocalYmd(t);
    std::vector<std::string> old;
    while (struct dirent* de = readdir(d)) {
        if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0) {
            continue;
        }
        char num[9] = {};
        memcpy(num, de->d_name, strnlen(de->d_name, 8));
        bool digits = strlen(num) == 8;
        for (int i = 0; i < 8 && digits; ++i) {
            digits = num[i] >= '0' && num[i] <= '9';
        }
        if (digits && atoi(num) < limit) {
            old.emplace_back(de->d_name);
        }
    }
    closedir(d);
    for (const std::string& n : old) {
        std::string p = dir + "/" + n;
        BktRdbLock lock(p.c_str());
        PutLogs("<%s> remove old rdb file.[%s]\n", __func__, p.c_str());
        unlink(BktMap(p).c_str());
    }
    char name[128];
    BktRdbName(name, sizeof name, mount, t, false);
    int erased = 0;
    return BktRdbEraseBasket(name, bid, &erased, false) < 0 ? -1 : 1;
}

// ---------------------------------------------------------------- frames

int BKTREC_WriteVideoStream(const RecordedFrame* f)
{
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
    if (uint64_t(c.bkt_fpos) + uint64_t(c.idx_fpos) + c.i_pos + c.b_pos + f->size + 132 >= bsize ||
        day != c.last_day) {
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
        if (!gEndQueued && c.b_pos + SIZEOF_STREAM_HDR <= BKT_BBUF_SIZE) {
            BktEncodeStreamHeader(end, c.wbuf + c.b_pos);
            c.b_pos += SIZEOF_STREAM_HDR;
            gEndQueued = true;
        }
        int saved_flag = c.rdb_flush;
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
        for (int i = 0; i < kBktChannels; ++i) {
            event_idx[i] = 0;
        }
        if (r == 2) {
            return 2;
        }
        if (r != 1) {
            return -1;
        }
    } else if (c.b_pos + f->size > kBktMaxVideoPayload || c.i_pos >= kBktIbufFlushAt) {
        c.rdb_flush = 1;
        if (BKTREC_FlushWriteBuffer() < 0) {
            return -1;
        }
    }
    const int ch = f->ch;
    int64_t fpos = c.bkt_fpos + c.b_pos;
    StreamHeader h;
    h.id = kBktIdVideo;
    h.ch = ch;
    h.framesize = int32_t(f->size);
    h.sec = f->sec;
    h.usec = f->usec;
    h.frame_type = f->frame_type;
    h.fpos = gPrevFpos;
    h.dev_sec = f->dev_sec;
    h.dev_usec = f->dev_usec;
    h.stream_kind = f->stream_kind;
    h.rectype = f->rectype;
    h.dev_ch = f->dev_ch;
    gPrevFpos = int32_t(fpos);
    VideoStreamHeader v;
    v.frame_rate = int16_t(f->frame_rate);
    v.rectype = f->rectype;
    v.width = int16_t(f->width);
    v.height = int16_t(f->height);
    if (f->devid[0] != '\0') {
        memcpy(v.devid, f->devid, strnlen(f->devid, kBktIdSlotSize));
    }
    if (f->frame_type == 0) {
        if (f->rectype >= 100) {
            // 64-bit: both times come from the vehicle and may lie at the ends of the range.
            if (std::llabs(int64_t(f->dev_sec) - int64_t(cover_t[ch])) > 60 ||
                f->clip_serial != cover_serial[ch]) {
                PutLogs("#### %s, pv->CoverSerial = [%d], cover_serial[%d] = [%d]\n", __func__,
                        int(f->clip_serial), ch, int(cover_serial[ch]));
                BKTREC_Flush_RDBDATA_COVER(f, c.bid, long(fpos));
                cover_serial[ch] = f->clip_serial;
                cover_t[ch] = f->dev_sec;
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
            int32_t ipos = int32_t(c.idx_fpos + c.i_pos);
            BktEncodeIndexEntry(e, c.ibuf + c.i_pos);
            c.i_pos += kIndexEntrySize;
            if (f->stream_kind == 1) {
                c.ipos1[ch] = ipos;
            } else {
                c.ipos0[ch] = ipos;
                if (f->rectype == kRecEvent && event_idx[ch] < kBktMaxEvents) {
                    event_idx_pos[ch][event_idx[ch]++] = ipos;
                    if (ch == 0) {
                        PutLogs("EEEEEEEEEEEEEEEEEEEEE %d.%d, %d, size = %d\n", f->sec, f->usec,
                                event_idx[ch], int(f->size));
                    }
                }
            }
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
        if (event_idx[ch] > 0) {
            PutLogs("Record ch%d focus_min = %d\n", ch, minute);
            m.type = kRecEvent;
            memcpy(m.events, event_idx_pos[ch], sizeof(int32_t) * size_t(event_idx[ch]));
            event_idx[ch] = 0;
        }
        AddMark(m);
        c.last_min[ch] = minute;
    }
    c.last[ch] = BktTime{f->sec, f->usec};
    c.last_day = day;
    gStats.frames_written++;
    return 1;
}

int BKTREC_WriteAudioStream(const RecordedAudio* a)
{
    BktRecCtrl& c = gBKTREC_Ctrl;
    if (g_bkt_rec_status != 1 || a == nullptr || a->ch < 0 || a->ch >= kBktChannels ||
        (a->size > 0 && a->data == nullptr)) {
        return -1;
    }
    if (gEndQueued) {
        // The basket's close failed and is retried by the next video frame: audio behind the
        // end marker would be stored where no reader looks.
        return -1;
    }
    if (RefusedOversize("audio", a->ch, a->size, kBktMaxAudioPayload)) {
        return -1;
    }
    const uint32_t bsize = BKTREC_BasketSize();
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
        if (r != 1) {
            return r;
        }
    } else if (c.b_pos + a->size > kBktMaxAudioPayload) {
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
    h.fpos = gPrevFpos;
    gPrevFpos = int32_t(fpos);
    AudioStreamHeader ah;
    ah.sample_rate = a->sample_rate;
    NotePending();
    BktEncodeStreamHeader(h, c.wbuf + c.b_pos);
    c.b_pos += SIZEOF_STREAM_HDR;
    BktEncodeAudioStreamHeader(ah, c.wbuf + c.b_pos);
    c.b_pos += SIZEOF_ASTREAM_HDR;
    if (a->size > 0) {
        memcpy(c.wbuf + c.b_pos, a->data, a->size);
        c.b_pos += a->size;
    }
    gStats.frames_written++;
    return 1;
}

// ---------------------------------------------------------------- rdb lock table

namespace {
constexpr int kRdbLockCount = 16;
OSA_MutexHndl gRdbLocks[kRdbLockCount];

uint32_t PathHash(const char* p)
{
    uint32_t h = 2166136261u;
    for (; p != nullptr && *p != '\0'; ++p) {
        h = (h ^ uint8_t(*p)) * 16777619u;
    }
    return h;
}
}  // namespace

BktRdbLock::BktRdbLock(const char* path) : m_(&gRdbLocks[PathHash(path) % kRdbLockCount])
{
    OSA_mutexLock(m_);
}

BktRdbLock::~BktRdbLock() { OSA_mutexUnlock(m_); }
