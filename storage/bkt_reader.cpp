// Basket reader for remote playback (see bkt_reader.h).
//
// Threads: a context is used by one playback thread at a time, under its client's lock. The
// reader keeps no global state; it asks the recorder, without a lock, whether a basket is the
// one being recorded and how many of its index entries are on disk (BKT_isRecording,
// BKT_GetLiveIndexCount). Index entries beyond that count are never used.
//
// Disk bytes are untrusted: every header is decoded through the format's decoders, every
// length and offset is checked against the file and the caller's buffer before it is used, and
// a frame that does not fit costs at most the stretch up to the next I-frame of the index.
// Sequential reads stop at data that cannot be the continuation of what was handed out: an id
// that is no frame kind, or (live mode) a time more than 2 s away from the reference of the
// call (the first video frame met, or the last frame handed out); the index then decides.
//
// Messages with the "[BKTRMP] - file(line):" prefix go to the standard error stream, the others
// through the log. A failure at the same basket position is logged once, not at every retry.
// Does not: write anything, cross into later days in live mode, or wait.
#include "storage/bkt_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/clock.h"
#include "foundation/log.h"
#include "foundation/platform.h"
#include "storage/bkt_rec.h"

#define RMP_ERR(fmt, ...) \
    fprintf(stderr, "[BKTRMP] - %s(%d):" fmt, __FILE_NAME__, __LINE__, ##__VA_ARGS__)

namespace {

constexpr uint32_t kMaxStoredPayload = 1048455;   // the largest payload the recorder stores
constexpr int kClipRecType = 100;                 // RecType at and above: uploaded clips

bool ReadAt(int fd, int64_t off, void* buf, size_t n)
{
    if (fd < 0 || off < 0) {
        return false;
    }
    return BktReadAt(fd, off, buf, n);
}

int64_t FileSize(int fd)
{
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        return 0;
    }
    return int64_t(st.st_size);
}

int OpenRo(const char* path)
{
    return open(PlatformPath(path).c_str(), O_RDONLY | O_CLOEXEC);
}

void BasketNames(const char* disk, long bid, char* bkt, char* idx, size_t size)
{
    snprintf(bkt, size, "%.63s/%08ld.bkt", disk, bid);
    snprintf(idx, size, "%.63s/%08ld.idx", disk, bid);
}

bool ChannelOk(int ch) { return ch >= 0 && ch < kBktChannels; }

bool InMask(const BktReader* c, int ch) { return ChannelOk(ch) && c->ch_mask[ch] != 0; }

bool ModeOk(const BktReader* c, int rectype)
{
    return c->cover ? rectype >= kClipRecType : rectype < kClipRecType;
}

// The device id a video frame carries matches the one asked for (an empty one matches).
bool OwnerOk(const BktReader* c, const VideoStreamHeader& vh)
{
    if (c->devid[0] == '\0' || vh.devid[0] == 0) {
        return true;
    }
    uint8_t want[kBktIdSlotSize] = {};
    memcpy(want, c->devid, strnlen(c->devid, kBktIdSlotSize));
    return memcmp(want, vh.devid, kBktIdSlotSize) == 0;
}

int MinuteOf(time_t t)
{
    int y, mo, d, h, mi, s;
    BKT_GetLocalTime(t, &y, &mo, &d, &h, &mi, &s);
    return h * 60 + mi;
}

void TimeText(time_t t, char* out, size_t size)
{
    int y, mo, d, h, mi, s;
    BKT_GetLocalTime(t, &y, &mo, &d, &h, &mi, &s);
    snprintf(out, size, "%04d/%02d/%02d %02d:%02d:%02d", y, mo, d, h, mi, s);
}

int LiveCount(const BktReader* c)
{
    return BKT_GetLiveIndexCount(c->bid);
}

bool Recording(const BktReader* c) { return BKT_isRecording(c->bid, c->target_path); }

// Entries of a closed index whose header count is 0 (a basket left by a crash): the valid
// entries from the start while they stay in time and fpos order.
int CountValidEntries(int fd)
{
    int64_t size = FileSize(fd);
    int n = 0;
    IndexEntry prev;
    for (int64_t off = int64_t(kIndexHeaderSize); off + int64_t(kIndexEntrySize) <= size;
         off += int64_t(kIndexEntrySize)) {
        uint8_t b[kIndexEntrySize];
        IndexEntry e;
        if (!ReadAt(fd, off, b, sizeof b) || !BktDecodeIndexEntry(b, sizeof b, &e) ||
            e.id != kBktIdIndexEntry) {
            break;
        }
        if (n > 0 && (e.sec < prev.sec || e.fpos < prev.fpos)) {
            break;
        }
        prev = e;
        ++n;
    }
    return n;
}

// Number of index entries to use: the header's count, the recorder's live count for the basket
// being recorded, or the valid run of a crashed basket's index. Never more than the file holds.
int IndexTotal(const BktReader* c, const IndexHeader& ih)
{
    int64_t in_file = (FileSize(c->hidx) - int64_t(kIndexHeaderSize)) / int64_t(kIndexEntrySize);
    if (in_file < 0) {
        in_file = 0;
    }
    int n;
    if (Recording(c)) {
        n = LiveCount(c);
    } else if (ih.count > 0) {
        n = ih.count;
    } else {
        n = CountValidEntries(c->hidx);
    }
    return int(std::min<int64_t>(std::max(n, 0), in_file));
}

bool ReadIndexEntry(int fd, int n, IndexEntry* e)
{
    uint8_t b[kIndexEntrySize];
    int64_t off = int64_t(kIndexHeaderSize) + int64_t(kIndexEntrySize) * n;
    return n >= 0 && ReadAt(fd, off, b, sizeof b) && BktDecodeIndexEntry(b, sizeof b, e) &&
           e->id == kBktIdIndexEntry;
}

bool ReadIndexHeader(int fd, IndexHeader* ih)
{
    uint8_t b[kIndexHeaderSize];
    return ReadAt(fd, 0, b, sizeof b) && BktDecodeIndexHeader(b, sizeof b, ih) &&
           ih->id == kBktIdIndexHdr;
}

// Opens basket bid's two files into the context (closing what was open). false on failure
// (logged with the caller's texts; the context is then closed).
bool OpenFiles(BktReader* c, long bid, const char* bkt_fail, const char* idx_fail)
{
    char bkt[96], idx[96];
    BasketNames(c->target_path, bid, bkt, idx, sizeof bkt);
    BKTRMP_Close(c);
    c->hbkt = OpenRo(bkt);
    if (c->hbkt < 0) {
        RMP_ERR("%s -- path:%s\n", bkt_fail, bkt);
        return false;
    }
    c->hidx = OpenRo(idx);
    if (c->hidx < 0) {
        if (idx_fail[0] == '*') {
            PutLogs("%s -- path:%s\n", idx_fail, idx);
        } else {
            RMP_ERR("%s -- path:%s\n", idx_fail, idx);
        }
        BKTRMP_Close(c);
        return false;
    }
    c->bkt_size = FileSize(c->hbkt);
    c->bid = bid;
    return true;
}

void FillVideo(BktReader* c, PlaybackFrame* f, const StreamHeader& sh, const VideoStreamHeader& vh,
               const uint8_t vraw[kVideoStreamHeaderSize], int64_t after)
{
    f->key = sh.frame_type == 0 ? 1 : 0;
    f->ch = sh.ch;
    f->sec = sh.sec;
    f->usec = sh.usec;
    f->size = uint32_t(sh.framesize);
    f->frame_rate = uint16_t(vh.frame_rate);
    f->width = uint16_t(vh.width);
    f->height = uint16_t(vh.height);
    f->frame_type = sh.frame_type;
    f->kind = 1;
    f->rectype = sh.rectype;
    f->sample_rate = 0;
    if (f->key && vh.devid[0] != 0) {
        memcpy(f->devid, vh.devid, kBktIdSlotSize);
        f->devid[16] = '\0';
    }
    f->bid = c->bid;
    f->fpos = after;
    f->vsh_word0 = GetU16LE(vraw);
    f->vsh_word28 = GetU32LE(vraw + 28);
    f->timestamp_us = int64_t(sh.dev_sec) * 1000000 + sh.dev_usec;
    f->dev_ch = sh.dev_ch;
    c->fpos = after;
    c->sec = sh.sec;
    c->sec_valid = 1;
    c->last_fail_pos = -1;
}

// The frame's payload fits the caller's buffer and the file.
bool PayloadFits(const BktReader* c, const PlaybackFrame* f, int64_t payload_pos, int32_t size)
{
    return size >= 0 && f->buf != nullptr && uint32_t(size) <= f->buf_size &&
           payload_pos + size <= c->bkt_size;
}

void LogFailOnce(BktReader* c, int64_t pos, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void LogFailOnce(BktReader* c, int64_t pos, const char* fmt, ...)
{
    if (c->last_fail_pos == pos) {
        return;
    }
    c->last_fail_pos = pos;
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    PutLogs("%s", line);
}


// The first index entry of basket bid on the context's disk is not earlier than sec (minus the
// 2-second tolerance): the basket continues the recording rather than preceding it.
bool StartsAfter(const BktReader* c, long bid, int32_t sec)
{
    char bkt[96], idx[96];
    BasketNames(c->target_path, bid, bkt, idx, sizeof bkt);
    int fd = OpenRo(idx);
    if (fd < 0) {
        return false;
    }
    IndexEntry e;
    bool ok = ReadIndexEntry(fd, 0, &e) && int64_t(e.sec) >= int64_t(sec) - kRmpMaxSecGap;
    close(fd);
    return ok;
}

// The first index entry of basket bid lies on the local date of sec.
bool SameDay(const BktReader* c, long bid, int32_t sec)
{
    char bkt[96], idx[96];
    BasketNames(c->target_path, bid, bkt, idx, sizeof bkt);
    int fd = OpenRo(idx);
    if (fd < 0) {
        return false;
    }
    IndexEntry e;
    bool ok = ReadIndexEntry(fd, 0, &e);
    close(fd);
    if (!ok) {
        return false;
    }
    int y1, m1, d1, h, mi, s;
    int y2, m2, d2;
    BKT_GetLocalTime(time_t(sec), &y1, &m1, &d1, &h, &mi, &s);
    BKT_GetLocalTime(time_t(e.sec), &y2, &m2, &d2, &h, &mi, &s);
    return y1 == y2 && m1 == m2 && d1 == d2;
}
}  // namespace

// ---------------------------------------------------------------- disk choice

int BKTRMP_getTargetDisk(BktReader* c, time_t t, int cover)
{
    int minute = MinuteOf(t);
    for (int i = 0; i < kBktMaxHdd; ++i) {
        const HddInfo& hd = gbkt_mount_info.hddInfo[i];
        if (hd.isMounted == 0 || hd.mount_path[0] == '\0') {
            PutLogs("**** <Rmp> gbkt_mount_info.hddInfo[%d].isMounted = %d\n", i, hd.isMounted);
            continue;
        }
        char path[128];
        BktRdbName(path, sizeof path, hd.mount_path, t, cover != 0);
        PutLogs("<Rmp> BKTRMP_getTargetDisk(), fullpath: [%s]\n", path);
        std::string mapped = PlatformPath(path);
        struct stat st;
        if (stat(mapped.c_str(), &st) != 0) {
            PutLogs("**** <Rmp> File is not found [%s]\n", path);
            continue;
        }
        int fd = open(mapped.c_str(), O_RDONLY | O_CLOEXEC);
        std::vector<uint8_t> evts(kRdbEvtsSize);
        if (fd < 0 || !ReadAt(fd, int64_t(kRdbEvtsOffset), evts.data(), evts.size())) {
            PutLogs("**** <Rmp> Open Failed [%s]\n", path);
            if (fd >= 0) {
                close(fd);
            }
            continue;
        }
        close(fd);
        // Clip mode reads from the first clip at or after t, and an event clip is asked from
        // 30 s before its event: a clip that starts in the next minute counts too.
        const int last = cover && minute + 1 < kBktMinutesPerDay ? minute + 1 : minute;
        int hit = -1;
        for (int mi = minute; mi <= last && hit < 0; ++mi) {
            for (int ch = 0; ch < kBktChannels && hit < 0; ++ch) {
                uint8_t v = evts[size_t(ch) * kBktMinutesPerDay + size_t(mi)];
                if (v != 0) {
                    PutLogs("<Rmp> ch(%d) min(%d) = %d, Found hddidx(%d) \n", ch, mi, v, i);
                    hit = ch;
                }
            }
        }
        if (hit < 0) {
            PutLogs("<Rmp> HddIdx is not found\n");
            continue;
        }
        char mgr[128];
        snprintf(mgr, sizeof mgr, "%.63s/bktmgr.udf", hd.mount_path);
        int mfd = OpenRo(mgr);
        uint8_t mb[kBasketMgrHeaderSize];
        BasketMgrHeader mh;
        bool ok = mfd >= 0 && ReadAt(mfd, 0, mb, sizeof mb) &&
                  BktDecodeBasketMgrHeader(mb, sizeof mb, &mh) && mh.id == kBktIdBasketMgr;
        if (mfd >= 0) {
            close(mfd);
        }
        if (!ok) {
            RMP_ERR("failed read basket manager -- path:%s\n", mgr);
            return -1;
        }
        c->bkt_cnt = mh.bkt_cnt;
        c->hdd_idx = i;
        c->next_hdd_idx = hd.next;
        snprintf(c->target_path, sizeof c->target_path, "%s", hd.mount_path);
        PutLogs("<Rmp> BKTRMP_getTargetDisk(), set multi playback target disk path [%s]\n",
                c->target_path);
        return 1;
    }
    char when[32];
    TimeText(t, when, sizeof when);
    PutLogs("**** <Rmp> BKTRMP_getTargetDisk Can't set disk path with [%s]\n", when);
    return 0;
}

// ---------------------------------------------------------------- positioning

namespace {

// The basket and offset of the first recorded minute at or after t on the context's disk.
// Live: offset = ipos (the smallest of the minute's channels in the same basket). Clip: bpos.
bool FindStart(BktReader* c, time_t t, int cover, int first_ch, long* bid, int64_t* off)
{
    char path[128];
    BktRdbName(path, sizeof path, c->target_path, t, cover != 0);
    int fd = OpenRo(path);
    std::vector<uint8_t> evts(kRdbEvtsSize);
    if (fd < 0 || !ReadAt(fd, int64_t(kRdbEvtsOffset), evts.data(), evts.size())) {
        RMP_ERR("failed open rdb %s\n", path);
        if (fd >= 0) {
            close(fd);
        }
        return false;
    }
    if (!ChannelOk(first_ch)) {
        first_ch = 0;
    }
    char when[32];
    TimeText(t, when, sizeof when);
    for (int minute = MinuteOf(t); minute < kBktMinutesPerDay; ++minute) {
        long found_bid = 0;
        int64_t found_off = 0;
        for (int ch = first_ch; ch < kBktChannels; ++ch) {
            if (evts[size_t(ch) * kBktMinutesPerDay + size_t(minute)] == 0) {
                continue;
            }
            uint8_t eb[kRdbEntrySize];
            RdbEntry e;
            if (!ReadAt(fd, int64_t(BktRdbEntryOffset(ch, minute)), eb, sizeof eb) ||
                !BktDecodeRdbEntry(eb, sizeof eb, &e) || e.bid <= 0 || e.ipos <= 0) {
                continue;
            }
            if (c->bkt_cnt > 0 && e.bid > c->bkt_cnt) {
                continue;   // a damaged entry naming a basket the disk does not have
            }
            if (cover) {
                found_bid = e.bid;
                found_off = e.ipos;
                PutLogs("<Rmp> %s, found bid[%d] ipos[%d] at %d:%d\n", __func__, e.bid, e.ipos,
                        minute / 60, minute % 60);
                break;
            }
            if (found_bid == 0) {
                found_bid = e.bid;
                found_off = e.ipos;
            } else if (e.bid == found_bid) {
                found_off = std::min<int64_t>(found_off, e.ipos);
            } else {
                break;
            }
        }
        if (found_bid != 0) {
            close(fd);
            *bid = found_bid;
            *off = found_off;
            return true;
        }
    }
    close(fd);
    int y, mo, d, h, mi, s;
    BKT_GetLocalTime(t, &y, &mo, &d, &h, &mi, &s);
    PutLogs("**** <Rmp> failed find start record time. path:%s, ts:%04d/%02d/%02d "
            "%02d:%02d:%02d\n",
            c->target_path, y, mo, d, h, mi, s);
    return false;
}

bool OpenBasketForSec(BktReader* c, long bid, IndexHeader* ih)
{
    char bkt[96], idx[96];
    BasketNames(c->target_path, bid, bkt, idx, sizeof bkt);
    if (!OpenFiles(c, bid, "failed open basket file for decoding",
                   "**** <Rmp> failed open index file for decoding")) {
        return false;
    }
    PutLogs("<Rmp> open pRmpCtrl->hbkt ok [%s] \n", bkt);
    if (!ReadIndexHeader(c->hidx, ih)) {
        RMP_ERR("failed read index hdr\n");
        BKTRMP_Close(c);
        return false;
    }
    c->totiframe = IndexTotal(c, *ih);
    return true;
}


enum { kScanNone = 0, kScanLast = 1, kScanHit = 2 };

// Index entries from n on, while they are readable and in time order (not before floor): the
// first with sec >= t (kScanHit), else the last usable one (kScanLast), or none. A scan longer
// than the search budget stops and keeps the entry reached (as a hit).
int ScanForSec(BktReader* c, int n, time_t t, int32_t floor, int64_t start_ms, IndexEntry* out,
               int* out_n)
{
    int got = kScanNone;
    for (; n < c->totiframe; ++n) {
        if (MonotonicMs() - start_ms > kRmpEntrySearchBudgetMs) {
            PutLogs("**** <Rmp> RMPShiftTime Search too long time\n");
            return got == kScanNone ? kScanNone : kScanHit;
        }
        IndexEntry e;
        if (!ReadIndexEntry(c->hidx, n, &e)) {
            break;
        }
        if (e.sec == 0) {
            continue;
        }
        if (e.sec < floor) {
            break;
        }
        *out = e;
        *out_n = n;
        got = kScanLast;
        if (e.sec >= t) {
            return kScanHit;
        }
        floor = e.sec;
    }
    return got;
}
}  // namespace

int BKTRMP_OpenSec(BktReader* c, time_t t, int cover, int first_ch)
{
    char when[32];
    TimeText(t, when, sizeof when);
    PutLogs("<Rmp> BKTRMP_OpenSec [%s] %s\n", when, cover ? "Cover" : "");
    char disk[64];
    snprintf(disk, sizeof disk, "%s", c->target_path);
    BKTRMP_Close(c);
    snprintf(c->target_path, sizeof c->target_path, "%s", disk);
    c->cover = cover;
    long bid = 0;
    int64_t off = 0;
    if (!FindStart(c, t, cover, first_ch, &bid, &off)) {
        return -1;
    }
    IndexHeader ih;
    if (!OpenBasketForSec(c, bid, &ih)) {
        return -1;
    }
    if (cover) {
        if (off < int64_t(kBasketHeaderSize) || off >= c->bkt_size) {
            PutLogs("**** <%s> failed seek index.\n", "Rmp");
            BKTRMP_Close(c);
            return -1;
        }
        c->fpos = off;
        c->sec = int32_t(t);
        c->sec_valid = 0;
        c->is_open = 1;
        PutLogs("<Rmp> %s, cover, open --- ch(%ld), bid(%ld), bps(%ld)\n", __func__,
                long(first_ch), c->bid, long(off));
        return 1;
    }
    // Live: from the minute's entry forward to the first entry at or after t.
    int n = off >= int64_t(kIndexHeaderSize)
                ? int((off - int64_t(kIndexHeaderSize)) / int64_t(kIndexEntrySize))
                : 0;
    int64_t start_ms = MonotonicMs();
    IndexEntry chosen;
    int chosen_n = 0;
    int r = ScanForSec(c, n, t, 0, start_ms, &chosen, &chosen_n);
    if (r != kScanHit) {
        char bkt[96], idx[96];
        BasketNames(c->target_path, c->bid, bkt, idx, sizeof bkt);
        PutLogs("<Rmp> End of idx [%s]\n", idx);
        long orig = c->bid;
        char next_bkt[96], next_idx[96];
        BasketNames(c->target_path, orig + 1, next_bkt, next_idx, sizeof next_bkt);
        struct stat st;
        int r2 = kScanNone;
        IndexEntry next_e;
        int next_n = 0;
        if ((c->bkt_cnt <= 0 || orig + 1 <= c->bkt_cnt) &&
            stat(PlatformPath(next_bkt).c_str(), &st) == 0) {
            PutLogs("<Rmp> End of idx Jump to Next idx [%s]\n", next_idx);
            // Only a continuation counts: a reused basket's old index (earlier times) does not.
            int32_t floor = r == kScanLast ? chosen.sec : int32_t(t) - 60;
            if (OpenBasketForSec(c, orig + 1, &ih)) {
                r2 = ScanForSec(c, 0, t, floor, start_ms, &next_e, &next_n);
            }
        }
        if (r2 != kScanNone) {
            chosen = next_e;
            chosen_n = next_n;
        } else if (r == kScanLast) {
            if (c->bid != orig && !OpenBasketForSec(c, orig, &ih)) {
                return -1;
            }
        } else {
            PutLogs("**** <Rmp> failed read index data. idd.id=0x%08x, idd.ch=%ld\n", 0u, 0L);
            BKTRMP_Close(c);
            return -1;
        }
    }
    if (chosen.fpos < int32_t(kBasketHeaderSize) || chosen.fpos >= c->bkt_size) {
        PutLogs("**** <Rmp> failed read index data. idd.id=0x%08x, idd.ch=%ld\n", chosen.id,
                long(chosen.ch));
        BKTRMP_Close(c);
        return -1;
    }
    c->curiframe = chosen_n;
    PutLogs("<Rmp> <BKTRMP_Open> read index hdr, curiframe:%d, totiframe:%d\n", c->curiframe,
            c->totiframe);
    c->fpos = chosen.fpos;
    c->sec = chosen.sec;
    c->sec_valid = 1;
    c->is_open = 1;
    PutLogs("<Rmp> %s, open --- ch(%ld) bid(%ld) bps(%ld) ipos(%ld)\n", __func__,
            long(chosen.ch), c->bid, long(chosen.fpos),
            long(int64_t(kIndexHeaderSize) + int64_t(kIndexEntrySize) * chosen_n));
    return 1;
}

// ---------------------------------------------------------------- reading

int BKTRMP_ReadNextFrame(BktReader* c, PlaybackFrame* f, int kind, int speed)
{
    uint32_t last_id = 0;
    int32_t ref_sec = c->sec;
    bool have_ref = c->sec_valid != 0 && !c->cover;
    for (;;) {
        if (!c->is_open) {
            break;
        }
        uint8_t hb[SIZEOF_STREAM_HDR];
        StreamHeader sh;
        int64_t pos = c->fpos;
        if (pos + int64_t(SIZEOF_STREAM_HDR) > c->bkt_size || !ReadAt(c->hbkt, pos, hb, sizeof hb)) {
            LogFailOnce(c, pos,
                        "**** <Rmp> failed read stream header. go next iframe. shd.id:0x%08lx, "
                        "framesize:%ld, cur-iframe:%d, tot-iframe:%d\n",
                        0UL, 0L, c->curiframe, c->totiframe);
            break;
        }
        BktDecodeStreamHeader(hb, sizeof hb, &sh);
        last_id = sh.id;
        if (sh.id == kBktIdVideo) {
            int64_t payload_pos = pos + int64_t(SIZEOF_STREAM_HDR) + int64_t(kVideoStreamHeaderSize);
            int64_t next = payload_pos + int64_t(sh.framesize);
            if (sh.framesize < 0 || uint32_t(sh.framesize) > kMaxStoredPayload ||
                next > c->bkt_size) {
                LogFailOnce(c, pos,
                            "<Rmp> maybe appeared broken stream .Search next i-frame. "
                            "shd.id:0x%08lx, framesize:%ld\n",
                            static_cast<unsigned long>(sh.id), long(sh.framesize));
                last_id = 0;
                break;
            }
            if (!ModeOk(c, sh.rectype)) {
                if (ChannelOk(sh.ch)) {
                    c->ch_owned[sh.ch] = 0;
                }
                c->fpos = next;
                continue;
            }
            // Times come from the disk and may be anything: compared in 64 bits.
            if (!c->cover) {
                if (!have_ref) {
                    ref_sec = sh.sec;
                    have_ref = true;
                } else if (std::llabs(int64_t(sh.sec) - int64_t(ref_sec)) > kRmpMaxSecGap) {
                    if (c->last_fail_pos != pos) {
                        PutLogs("\n\n<Rmp> BKTRMP_ReadNextFrame Search more than 2 secs\n\n");
                        c->last_fail_pos = pos;
                    }
                    return BKTRMP_ReadNextIFrame(c, f, kind);
                }
            }
            uint8_t vb[kVideoStreamHeaderSize];
            VideoStreamHeader vh;
            if (!ReadAt(c->hbkt, pos + int64_t(SIZEOF_STREAM_HDR), vb, sizeof vb)) {
                PutLogs("**** <Rmp> failed read video header\n");
                return -1;
            }
            BktDecodeVideoStreamHeader(vb, sizeof vb, &vh);
            bool owner = OwnerOk(c, vh);
            if (ChannelOk(sh.ch)) {
                c->ch_owned[sh.ch] = owner ? 1 : 0;
            }
            if (InMask(c, sh.ch) && sh.stream_kind == kind && sh.dev_ch == c->dev_ch && owner) {
                if (!PayloadFits(c, f, payload_pos, sh.framesize)) {
                    // A damaged length (or a buffer too small): never read past the buffer.
                    LogFailOnce(c, pos,
                                "**** <Rmp> failed read video data, size = %d\n", sh.framesize);
                    return BKTRMP_ReadNextIFrame(c, f, kind);
                }
                if (!ReadAt(c->hbkt, payload_pos, f->buf, size_t(sh.framesize))) {
                    PutLogs("**** <Rmp> failed read video data, size = %d\n", sh.framesize);
                    return -1;
                }
                FillVideo(c, f, sh, vh, vb, next);
                if (f->key) {
                    c->curiframe++;
                    if (Recording(c)) {
                        c->totiframe = LiveCount(c);
                    }
                }
                c->SearchDeep = 0;
                return 1;
            }
            if (sh.frame_type == 0) {
                c->curiframe++;
            }
            c->fpos = next;
            continue;
        }
        if (sh.id == kBktIdAudio) {
            int64_t payload_pos = pos + int64_t(SIZEOF_STREAM_HDR) + int64_t(SIZEOF_ASTREAM_HDR);
            int64_t next = payload_pos + int64_t(sh.framesize);
            if (sh.framesize < 0 || uint32_t(sh.framesize) > kMaxStoredPayload ||
                next > c->bkt_size) {
                LogFailOnce(c, pos,
                            "<Rmp> maybe appeared broken stream .Search next i-frame. "
                            "shd.id:0x%08lx, framesize:%ld\n",
                            static_cast<unsigned long>(sh.id), long(sh.framesize));
                last_id = 0;
                break;
            }
            bool give = ModeOk(c, sh.rectype) && speed < 2 && InMask(c, sh.ch) &&
                        c->ch_owned[sh.ch] != 0;
            if (give && PayloadFits(c, f, payload_pos, sh.framesize)) {
                uint8_t ab[SIZEOF_ASTREAM_HDR];
                AudioStreamHeader ah;
                if (!ReadAt(c->hbkt, pos + int64_t(SIZEOF_STREAM_HDR), ab, sizeof ab)) {
                    PutLogs("**** <%s> failed read audio stream header\n", "Rmp");
                    return -1;
                }
                BktDecodeAudioStreamHeader(ab, sizeof ab, &ah);
                if (!ReadAt(c->hbkt, payload_pos, f->buf, size_t(sh.framesize))) {
                    PutLogs("**** <%s> failed read audio stream, size(%d)\n", "Rmp", sh.framesize);
                    return -1;
                }
                f->key = 0;
                f->ch = sh.ch;
                f->sec = sh.sec;
                f->usec = sh.usec;
                f->size = uint32_t(sh.framesize);
                f->kind = 2;
                f->sample_rate = ah.sample_rate;
                f->frame_type = 0;
                f->rectype = sh.rectype;
                f->bid = c->bid;
                f->fpos = next;
                f->timestamp_us = int64_t(sh.dev_sec) * 1000000 + sh.dev_usec;
                f->dev_ch = sh.dev_ch;
                c->fpos = next;
                c->last_fail_pos = -1;
                c->SearchDeep = 0;
                return 1;
            }
            c->fpos = next;
            continue;
        }
        if (sh.id != kBktIdEnd) {
            LogFailOnce(c, pos,
                        "<Rmp> maybe appeared broken stream .Search next i-frame. shd.id:0x%08lx, "
                        "framesize:%ld\n",
                        static_cast<unsigned long>(sh.id), long(sh.framesize));
        }
        break;
    }
    if (last_id == kBktIdEnd) {
        return BKTRMP_ReadNextFirstFrame(c, f, kind, speed < 2 ? 1 : 0);
    }
    return BKTRMP_ReadNextIFrame(c, f, kind);
}

int BKTRMP_ReadNextIFrame(BktReader* c, PlaybackFrame* f, int kind)
{
    if (!c->is_open) {
        return -1;
    }
    bool recording = Recording(c);
    if (recording) {
        c->totiframe = LiveCount(c);
        if (c->last_fail_pos != -2) {
            PutLogs("**** <Rmp> Found Recording Basket\n");
        }
    }
    // Entries before curiframe may still lie after the position (the count of I-frames met is
    // approximate over damaged stretches); the fpos test below skips the ones behind it.
    int n = std::max(c->curiframe - 1, 0);
    for (; n < c->totiframe; ++n) {
        IndexEntry e;
        if (!ReadIndexEntry(c->hidx, n, &e)) {
            continue;
        }
        if (!InMask(c, e.ch) || e.fpos < c->fpos || e.fpos < int32_t(kBasketHeaderSize)) {
            continue;
        }
        uint8_t hb[SIZEOF_STREAM_HDR];
        StreamHeader sh;
        int64_t pos = e.fpos;
        if (pos + int64_t(SIZEOF_STREAM_HDR) > c->bkt_size) {
            continue;
        }
        if (!ReadAt(c->hbkt, pos, hb, sizeof hb)) {
            RMP_ERR("failed read next stream header (short read).CH:%ld, SHID:0x%08lx\n",
                    long(e.ch), 0UL);
            continue;
        }
        BktDecodeStreamHeader(hb, sizeof hb, &sh);
        if (sh.id != kBktIdVideo || sh.frame_type != 0 || sh.ch != e.ch) {
            RMP_ERR("failed read next stream header.CH:%ld, SHID:0x%08lx\n", long(e.ch),
                    static_cast<unsigned long>(sh.id));
            continue;
        }
        int64_t payload_pos = pos + int64_t(SIZEOF_STREAM_HDR) + int64_t(kVideoStreamHeaderSize);
        if (!ModeOk(c, sh.rectype) || sh.stream_kind != kind || sh.dev_ch != c->dev_ch ||
            !PayloadFits(c, f, payload_pos, sh.framesize)) {
            continue;
        }
        uint8_t vb[kVideoStreamHeaderSize];
        VideoStreamHeader vh;
        if (!ReadAt(c->hbkt, pos + int64_t(SIZEOF_STREAM_HDR), vb, sizeof vb)) {
            continue;
        }
        BktDecodeVideoStreamHeader(vb, sizeof vb, &vh);
        if (!OwnerOk(c, vh)) {
            continue;
        }
        if (!ReadAt(c->hbkt, payload_pos, f->buf, size_t(sh.framesize))) {
            continue;
        }
        c->ch_owned[sh.ch] = 1;
        FillVideo(c, f, sh, vh, vb, payload_pos + sh.framesize);
        c->curiframe = n + 1;
        c->SearchDeep = 0;
        return 1;
    }
    if (recording) {
        // The live edge of the basket being recorded: wait for the recorder, stay open.
        c->last_fail_pos = -2;
        return -1;
    }
    if (BKTRMP_OpenContinueNext(c) == 1) {
        PutLogs("**** <Rmp> Too Deep, So Return, gBKTMD_Ctrl.SearchDeep = %d\n", c->SearchDeep);
    }
    return -1;
}

int BKTRMP_ReadNextFirstFrame(BktReader* c, PlaybackFrame* f, int kind, int audio)
{
    static const char* kName = "<Rmp> BKTRMP_ReadNextFirstFrame";
    int deep = c->SearchDeep++;
    if (deep != 0) {
        PutLogs("**** %s Too Deep, So Return, gBKTMD_CtrlV.SearchDeep = %d\n", kName, deep);
        c->SearchDeep = 0;
        return -1;
    }
    if (Recording(c)) {
        PutLogs("**** %s This is the one which Recording\n", kName);
        c->SearchDeep = 0;
        return -1;
    }
    if (BKTRMP_OpenContinueNext(c) != 1) {
        PutLogs("**** %s, Failed\n", kName);
        c->SearchDeep = 0;
        return -1;
    }
    PutLogs("%s Open Next Basket OK\n", kName);
    int rv = BKTRMP_ReadNextFrame(c, f, kind, audio ? 1 : 2);
    c->SearchDeep = 0;
    return rv;
}

// ---------------------------------------------------------------- crossing baskets

int BKTRMP_OpenContinueNext(BktReader* c)
{
    PutLogs("<Rmp> BKTRMP_OpenContinueNext, now bid = [%d]\n", int(c->bid));
    long next = c->cover ? c->bid + 1 : BKTRMP_SearchNextBID(c);
    if (next <= 0 || (c->cover && c->bkt_cnt > 0 && next > c->bkt_cnt)) {
        BKTRMP_Close(c);
        return -1;
    }
    int32_t prev_sec = c->sec;
    int prev_valid = c->sec_valid;
    if (!OpenFiles(c, next, "failed open basket file", "failed open index file")) {
        return -1;
    }
    c->sec = prev_sec;
    c->sec_valid = prev_valid;
    IndexHeader ih;
    if (!ReadIndexHeader(c->hidx, &ih)) {
        RMP_ERR("failed read index hdr\n");
        BKTRMP_Close(c);
        return -1;
    }
    if (c->bkt_size < int64_t(kBasketHeaderSize)) {
        RMP_ERR("failed seek basket.\n");
        BKTRMP_Close(c);
        return -1;
    }
    c->totiframe = IndexTotal(c, ih);
    c->curiframe = 0;
    uint8_t bb[kBasketHeaderSize];
    BasketHeader bh;
    int32_t start = 0;
    if (ReadAt(c->hbkt, 0, bb, sizeof bb) && BktDecodeBasketHeader(bb, sizeof bb, &bh)) {
        start = BKT_GetMinTS(bh.first);
    }
    // The header's times are unset while the basket is recorded: the last second handed out
    // then stays the reference of the 2-second rule (a gap resynchronises on the index).
    if (start > 0 && start != 2147483647) {
        c->sec = start;
        c->sec_valid = 1;
    }
    c->fpos = int64_t(kBasketHeaderSize);
    c->is_open = 1;
    c->last_fail_pos = -1;
    memset(c->ch_owned, 0, sizeof c->ch_owned);
    PutLogs("<Rmp> open next basket. BID:%ld, iframe-cur:%d, iframe_total:%d, sec:%ld\n", c->bid,
            c->curiframe, c->totiframe, long(c->sec));
    return 1;
}

long BKTRMP_SearchNextBID(BktReader* c)
{
    PutLogs("<Rmp> BKTRMP_SearchNextBID, Current pRmpCtrl->bid = %d\n", int(c->bid));
    if (Recording(c)) {
        PutLogs("**** <Rmp> There is no a next basekt. BID:%ld is recording.\n", c->bid);
        return -1;
    }
    char path[128];
    BktRdbName(path, sizeof path, c->target_path, time_t(c->sec), false);
    int fd = OpenRo(path);
    if (fd < 0) {
        RMP_ERR("failed open rdb %s\n", path);
        return -1;
    }
    std::vector<uint8_t> rdbs(kRdbRdbsSize);
    if (!ReadAt(fd, int64_t(kRdbRdbsOffset), rdbs.data(), rdbs.size())) {
        RMP_ERR("failed read rdb data %s\n", path);
        close(fd);
        return -1;
    }
    close(fd);
    // The minute of the last second counts too, for a basket that starts after it (the rest of
    // a minute recorded after a basket change would be lost otherwise); a basket of that minute
    // that started earlier (a predecessor) does not.
    int first_minute = MinuteOf(time_t(c->sec));
    for (int minute = first_minute; minute < kBktMinutesPerDay; ++minute) {
        for (int ch = 0; ch < kBktChannels; ++ch) {
            // Only the entry's first word (bid) is needed here.
            size_t off = (size_t(ch) * kBktMinutesPerDay + size_t(minute)) * kRdbEntrySize;
            int32_t bid = int32_t(GetU32LE(rdbs.data() + off));
            if (bid > 0 && bid != c->bid && (c->bkt_cnt <= 0 || bid <= c->bkt_cnt) &&
                (minute != first_minute || StartsAfter(c, bid, c->sec))) {
                PutLogs("<Rmp> found next bid %ld, CH:%d\n", long(bid), ch);
                return bid;
            }
        }
    }
    // A basket that began inside the last recorded minute is named by no minute of the day
    // file (the minute's first mark wins). The recorder fills baskets in number order, so the
    // following number is taken when its index starts at that point and on the same day.
    long succ = c->bkt_cnt > 0 && c->bid >= c->bkt_cnt ? 1 : c->bid + 1;
    if (succ != c->bid && StartsAfter(c, succ, c->sec) && SameDay(c, succ, c->sec)) {
        PutLogs("<Rmp> found next bid %ld, CH:%d\n", succ, -1);
        return succ;
    }
    return -1;
}

void BKTRMP_Close(BktReader* c)
{
    if (c->hbkt >= 0 || c->hidx >= 0 || c->is_open) {
        PutLogs("<Rmp> BKTRMP_Close, ClientId(%d)\n", c->ClientId);
    }
    if (c->hbkt >= 0) {
        close(c->hbkt);
    }
    if (c->hidx >= 0) {
        close(c->hidx);
    }
    c->hbkt = -1;
    c->hidx = -1;
    c->bid = 0;
    c->fpos = 0;
    c->totiframe = 0;
    c->curiframe = 0;
    c->is_open = 0;
    c->sec_valid = 0;
    c->bkt_size = 0;
    c->SearchDeep = 0;
    c->last_fail_pos = -1;
    memset(c->ch_owned, 0, sizeof c->ch_owned);
}
