// Crash recovery of the basket recorder (FAULT_TOLERANT): an interrupted basket is resumed
// after its index and frames are checked against each other; frames after the last index entry
// are indexed again, and the marks the basket left in its day file are erased so that they are
// set again from what is really on disk.
//
// Thread: the one that opens the recorder (main at start-up, or the record writer when it
// opens the next basket). State: gBKTREC_Ctrl and gBktRec (bkt_rec_internal.h).
// Does not: choose which basket to resume (bkt_disk.cpp).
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
#include "storage/bkt_rec_internal.h"

using namespace bktrec;

namespace bktrec {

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
    gBktRec.handle_bkt = bfd;
    gBktRec.handle_idx = ifd;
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

}  // namespace bktrec
