// Read-only scanners of baskets, indexes and day files (see bkt_scan.h).
// No state, no locks, no writes; every length read from the file is checked before use.
#include "storage/bkt_scan.h"

#include <cstring>

#include "foundation/bytes.h"

namespace {
constexpr uint32_t kMaxPayload = 1048455;  // the largest payload the recorder ever stores
}

// Each pass checks one frame in full before the callback sees it, and end_pos moves only once the
// callback has accepted it. Whatever the reason for stopping, end_pos is therefore the offset of
// the first frame not accepted, or `from` when there was none.
BktScanResult BktScanBasket(const BktReadFn& read, uint64_t file_size, int64_t from,
                            const std::function<bool(const BktFrameInfo&)>& cb)
{
    BktScanResult res;
    res.end_pos = from;
    int64_t pos = from;
    bool first = true;
    StreamHeader prev;
    for (;;) {
        uint8_t hb[SIZEOF_STREAM_HDR];
        // The sign test comes first because a small negative pos, cast to unsigned, would wrap
        // past zero in the addition and pass the size test. A file that ends exactly after its
        // last frame also stops here, as kShortRead.
        if (pos < 0 || uint64_t(pos) + SIZEOF_STREAM_HDR > file_size || !read(pos, hb, sizeof hb)) {
            res.why = BktScanEnd::kShortRead;
            return res;
        }
        BktFrameInfo fi;
        fi.pos = pos;
        BktDecodeStreamHeader(hb, sizeof hb, &fi.sh);
        const StreamHeader& h = fi.sh;
        size_t second = 0;
        if (h.id == kBktIdVideo) {
            second = kVideoStreamHeaderSize;
        } else if (h.id == kBktIdAudio) {
            second = SIZEOF_ASTREAM_HDR;
        } else {
            res.why = h.id == kBktIdEnd ? BktScanEnd::kEndMarker : BktScanEnd::kEndOfData;
            return res;
        }
        // Equal times pass. The first frame has no predecessor, so prev is not consulted until one
        // frame has been accepted.
        if (!first && (h.sec < prev.sec || (h.sec == prev.sec && h.usec < prev.usec))) {
            res.why = BktScanEnd::kTimeBackwards;
            return res;
        }
        if (h.framesize < 0 || uint32_t(h.framesize) > kMaxPayload) {
            res.why = BktScanEnd::kBadLength;
            return res;
        }
        int64_t next = pos + int64_t(SIZEOF_STREAM_HDR) + int64_t(second) + h.framesize;
        // The payload is only measured against file_size, not read; a frame ending exactly at
        // file_size is accepted.
        if (uint64_t(next) > file_size) {
            res.why = BktScanEnd::kBadLength;
            return res;
        }
        uint8_t sb[kVideoStreamHeaderSize];
        if (!read(pos + int64_t(SIZEOF_STREAM_HDR), sb, second)) {
            res.why = BktScanEnd::kShortRead;
            return res;
        }
        if (h.id == kBktIdVideo) {
            BktDecodeVideoStreamHeader(sb, second, &fi.vh);
        } else {
            BktDecodeAudioStreamHeader(sb, second, &fi.ah);
        }
        fi.payload_pos = pos + int64_t(SIZEOF_STREAM_HDR) + int64_t(second);
        // A frame the callback refuses is not counted and end_pos stays at its start, so a later
        // scan from end_pos meets it again.
        if (cb && !cb(fi)) {
            res.why = BktScanEnd::kStopped;
            return res;
        }
        prev = h;
        first = false;
        pos = next;
        res.frames++;
        res.end_pos = pos;
    }
}

std::vector<IndexEntry> BktScanIndex(const uint8_t* data, size_t n)
{
    std::vector<IndexEntry> out;
    // A partial entry at the tail is ignored, and an image no longer than the header gives an
    // empty list.
    for (size_t off = kIndexHeaderSize; off + kIndexEntrySize <= n; off += kIndexEntrySize) {
        IndexEntry e;
        BktDecodeIndexEntry(data + off, n - off, &e);
        if (e.id != kBktIdIndexEntry) {
            break;
        }
        if (!out.empty()) {
            const IndexEntry& p = out.back();
            // Repeated times and positions are allowed; only a step back ends the list. Unlike
            // ScanIndex, neither fpos nor ch is range-checked, so callers must do that before
            // using them.
            if (e.sec < p.sec || (e.sec == p.sec && e.usec < p.usec) || e.fpos < p.fpos) {
                break;
            }
        }
        out.push_back(e);
    }
    return out;
}

bool BktParseDayFile(const uint8_t* data, size_t n, BktDayChannel out[kBktChannels])
{
    // The offsets computed below rely on this exact size; on a mismatch out is left untouched.
    if (n != kRdbFileSize) {
        return false;
    }
    for (int ch = 0; ch < kBktChannels; ++ch) {
        BktDayChannel& c = out[ch];
        c = BktDayChannel{};
        memcpy(c.devid, data + size_t(ch) * kBktIdSlotSize, kBktIdSlotSize);
        for (int m = 0; m < kBktMinutesPerDay; ++m) {
            // Both marks are needed: a minute with only one of them set counts as unrecorded.
            if (data[BktRdbEvtOffset(ch, m)] == 0 ||
                GetU32LE(data + BktRdbEntryOffset(ch, m)) == 0) {
                continue;
            }
            c.minutes++;
            // Minutes 5, 6 and 9 marked give minutes 3, first 5, last 9, so a gap shows only as a
            // count below the span.
            if (c.first_minute < 0) {
                c.first_minute = m;
            }
            c.last_minute = m;
        }
    }
    return true;
}
