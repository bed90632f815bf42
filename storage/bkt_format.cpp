// Encoders and decoders of the recording disk records (see bkt_format.h).
// Pure functions over byte buffers: no files, no locks, no global state. Each encoder writes
// every byte of its record (reserved words as 0) so a record never carries stale memory.
#include "storage/bkt_format.h"

#include <cstring>

#include "foundation/bytes.h"

namespace {

// One BktTime on disk is a 4-byte sec followed by a 4-byte usec. The size static_asserts below
// build on this, so widening either word breaks them at compile time.
constexpr size_t kTimeSize = 8;
constexpr size_t kTimeArraySize = kTimeSize * kBktChannels;  // 160

// tv must point at kBktChannels elements, because the loop takes no count. Writing field by field
// fixes the byte order and keeps the layout independent of how the compiler lays out BktTime.
void PutTimes(ByteWriter& w, const BktTime* tv)
{
    for (int i = 0; i < kBktChannels; ++i) {
        w.I32LE(tv[i].sec);
        w.I32LE(tv[i].usec);
    }
}

// Mirror of PutTimes: it consumes the same 160 bytes in the same sec, usec order, so the two must
// change together.
void GetTimes(ByteReader& r, BktTime* tv)
{
    for (int i = 0; i < kBktChannels; ++i) {
        tv[i].sec = r.I32LE();
        tv[i].usec = r.I32LE();
    }
}

// Restores the sign that the uint16_t casts in the encoders carry as plain bits: -1 is stored as
// 0xFFFF, read as 65535 and turned back into -1.
int16_t I16(ByteReader& r) { return int16_t(r.U16LE()); }

}  // namespace

// TopMgrRecord (88)
// | 0 id | 4 disk index | 8 next disk index | 12 format time | 16 initial size | 20 last use |
// | 24 char[20] MAC text | 44 reserved 44 |
static_assert(kTopMgrSize == 6 * 4 + 20 + 44);
// out must have room for 88 bytes. The order of the writes is the layout, since no offsets are
// given, so moving one line shifts fields on disk. The id comes from the record, whose default is
// kBktIdTopMgr.
void BktEncodeTopMgr(const TopMgrRecord& r, uint8_t* out)
{
    ByteWriter w(out, kTopMgrSize);
    w.U32LE(r.id);
    w.I32LE(r.disk_idx);
    w.I32LE(r.next_idx);
    w.I32LE(r.format_date);
    w.I32LE(r.init_size);
    w.I32LE(r.last_use);
    w.Text(r.mac, 20);
    w.Zeros(44);
}
bool BktDecodeTopMgr(const uint8_t* in, size_t n, TopMgrRecord* r)
{
    // Tested before the first assignment, so short input leaves *r exactly as the caller passed
    // it. A larger n is fine: the reader is limited to the first 88 bytes.
    if (n < kTopMgrSize) {
        return false;
    }
    ByteReader b(in, kTopMgrSize);
    r->id = b.U32LE();
    r->disk_idx = b.I32LE();
    r->next_idx = b.I32LE();
    r->format_date = b.I32LE();
    r->init_size = b.I32LE();
    r->last_use = b.I32LE();
    // The destination size (21) and the field width on disk (20) differ, which leaves a spare byte
    // for a terminator when the text fills the field.
    b.Text(r->mac, sizeof r->mac, 20);
    // Six words, 20 text bytes and these 44 add up to 88, so a complete decode accounts for the
    // whole record.
    return b.Skip(44);
}

// HddMgrRecord (148)
// | 0 target slot | 4 reserved (kept) | 8 hddCnt | 12 reserved 8 (kept) | 20 char[64] desc 1 |
// | 84 char[64] desc 2 |
static_assert(kHddMgrSize == 3 * 4 + 8 + 64 + 64);
// This record has no id word; its first word is target, so a reader cannot tell its kind from the
// content.
void BktEncodeHddMgr(const HddMgrRecord& r, uint8_t* out)
{
    ByteWriter w(out, kHddMgrSize);
    w.I32LE(r.target);
    // Unlike the reserved words of the other records, this one and reserved12 are written back
    // from the struct, so decoding, editing and encoding again preserves what was on disk.
    w.I32LE(r.reserved4);
    w.I32LE(r.hdd_cnt);
    w.Bytes(r.reserved12, 8);
    w.Text(r.desc1, 64);
    w.Text(r.desc2, 64);
}
bool BktDecodeHddMgr(const uint8_t* in, size_t n, HddMgrRecord* r)
{
    if (n < kHddMgrSize) {
        return false;
    }
    ByteReader b(in, kHddMgrSize);
    r->target = b.I32LE();
    r->reserved4 = b.I32LE();
    r->hdd_cnt = b.I32LE();
    b.Bytes(r->reserved12, 8);
    b.Text(r->desc1, sizeof r->desc1, 64);
    b.Text(r->desc2, sizeof r->desc2, 64);
    return b.ok();
}

// BasketMgrHeader (24)
// | 0 id | 4 disk index at creation | 8 creation time | 12 creation time | 16 bkt_cnt | 20 res |
static_assert(kBasketMgrHeaderSize == 6 * 4);
void BktEncodeBasketMgrHeader(const BasketMgrHeader& r, uint8_t* out)
{
    ByteWriter w(out, kBasketMgrHeaderSize);
    w.U32LE(r.id);
    w.I32LE(r.disk_idx);
    w.I32LE(r.ctime);
    w.I32LE(r.ctime2);
    w.I32LE(r.bkt_cnt);
    // The reserved word has no struct field: it is written as 0 here and skipped when decoding.
    w.I32LE(0);
}
bool BktDecodeBasketMgrHeader(const uint8_t* in, size_t n, BasketMgrHeader* r)
{
    if (n < kBasketMgrHeaderSize) {
        return false;
    }
    ByteReader b(in, kBasketMgrHeaderSize);
    r->id = b.U32LE();
    r->disk_idx = b.I32LE();
    r->ctime = b.I32LE();
    r->ctime2 = b.I32LE();
    r->bkt_cnt = b.I32LE();
    return b.Skip(4);
}

// BasketMgrBody (416), number bid at 24 + (bid - 1) * 416
// | 0 reserved | 4 bid | 8 char[64] path | 72 status change time | 76 reserved 8 |
// | 84 timeval[20] first I-frame | 244 timeval[20] last frame | 404 status | 408 reserved 8 |
static_assert(kBasketMgrBodySize == 2 * 4 + 64 + 4 + 8 + 2 * kTimeArraySize + 4 + 8);
// Encodes one body only; the caller places it in the file. For bid 3 the position is 24 + 2 * 416
// = 856.
void BktEncodeBasketMgrBody(const BasketMgrBody& r, uint8_t* out)
{
    ByteWriter w(out, kBasketMgrBodySize);
    w.I32LE(0);
    w.I32LE(r.bid);
    w.Text(r.path, 64);
    w.I32LE(r.status_time);
    w.Zeros(8);
    // The fields so far take 4 + 4 + 64 + 4 + 8 = 84 bytes. Two arrays of 160 follow, which puts
    // status at 404.
    PutTimes(w, r.first);
    PutTimes(w, r.last);
    w.I32LE(r.status);
    w.Zeros(8);
}
bool BktDecodeBasketMgrBody(const uint8_t* in, size_t n, BasketMgrBody* r)
{
    if (n < kBasketMgrBodySize) {
        return false;
    }
    ByteReader b(in, kBasketMgrBodySize);
    // The skipped words must stay in step with the encoder's zeros; dropping one would make each
    // later field read from the wrong offset.
    b.Skip(4);
    r->bid = b.I32LE();
    b.Text(r->path, sizeof r->path, 64);
    r->status_time = b.I32LE();
    b.Skip(8);
    GetTimes(b, r->first);
    GetTimes(b, r->last);
    r->status = b.I32LE();
    return b.Skip(8);
}

// BasketRecInfo (72)
// | 0 status | 4 bid | 8 char[64] target path |
static_assert(kBasketRecInfoSize == 2 * 4 + 64);
// Here status comes before bid, the reverse of their order in BasketMgrBody.
void BktEncodeBasketRecInfo(const BasketRecInfo& r, uint8_t* out)
{
    ByteWriter w(out, kBasketRecInfoSize);
    w.I32LE(r.status);
    w.I32LE(r.bid);
    w.Text(r.path, 64);
}
bool BktDecodeBasketRecInfo(const uint8_t* in, size_t n, BasketRecInfo* r)
{
    if (n < kBasketRecInfoSize) {
        return false;
    }
    ByteReader b(in, kBasketRecInfoSize);
    r->status = b.I32LE();
    r->bid = b.I32LE();
    // The path is the last field and no reserved tail follows, so its result is the result of the
    // decode.
    return b.Text(r->path, sizeof r->path, 64);
}

// BasketHeader (352)
// | 0 id | 4 bid | 8 time written | 12 reserved | 16 successor flag | 20 timeval[20] first I |
// | 180 timeval[20] last frame | 340 status | 344 reserved | 348 0xBBBBBBBB at open |
static_assert(kBasketHeaderSize == 5 * 4 + 2 * kTimeArraySize + 3 * 4);
void BktEncodeBasketHeader(const BasketHeader& r, uint8_t* out)
{
    ByteWriter w(out, kBasketHeaderSize);
    w.U32LE(r.id);
    w.I32LE(r.bid);
    w.I32LE(r.time);
    w.I32LE(0);
    w.I32LE(r.successor);
    PutTimes(w, r.first);
    PutTimes(w, r.last);
    w.I32LE(r.status);
    w.I32LE(0);
    w.U32LE(r.magic);
}
// The magic is handed back as stored and not compared with kBktBasketOpenMagic, so a true result
// says nothing about its value.
bool BktDecodeBasketHeader(const uint8_t* in, size_t n, BasketHeader* r)
{
    if (n < kBasketHeaderSize) {
        return false;
    }
    ByteReader b(in, kBasketHeaderSize);
    r->id = b.U32LE();
    r->bid = b.I32LE();
    r->time = b.I32LE();
    b.Skip(4);
    r->successor = b.I32LE();
    GetTimes(b, r->first);
    GetTimes(b, r->last);
    r->status = b.I32LE();
    b.Skip(4);
    r->magic = b.U32LE();
    return b.ok();
}

// StreamHeader (48)
// | 0 id | 4 ch | 8 framesize | 12 sec | 16 usec | 20 frame type | 24 fpos of previous header |
// | 28 dev_sec | 32 dev_usec | 36 stream_kind | 40 RecType | 44 dev_ch |
static_assert(SIZEOF_STREAM_HDR == 12 * 4);
// Twelve 4-byte words. The id defaults to kBktIdVideo, so a caller writing another kind of stream
// record must set it first.
void BktEncodeStreamHeader(const StreamHeader& r, uint8_t* out)
{
    ByteWriter w(out, SIZEOF_STREAM_HDR);
    w.U32LE(r.id);
    w.I32LE(r.ch);
    w.I32LE(r.framesize);
    w.I32LE(r.sec);
    w.I32LE(r.usec);
    w.I32LE(r.frame_type);
    // A signed 32-bit position is wide enough: a basket holds 629145600 bytes, below the limit of
    // 2147483647.
    w.I32LE(r.fpos);
    w.I32LE(r.dev_sec);
    w.I32LE(r.dev_usec);
    w.I32LE(r.stream_kind);
    w.I32LE(r.rectype);
    w.I32LE(r.dev_ch);
}
bool BktDecodeStreamHeader(const uint8_t* in, size_t n, StreamHeader* r)
{
    if (n < SIZEOF_STREAM_HDR) {
        return false;
    }
    ByteReader b(in, SIZEOF_STREAM_HDR);
    r->id = b.U32LE();
    r->ch = b.I32LE();
    r->framesize = b.I32LE();
    r->sec = b.I32LE();
    r->usec = b.I32LE();
    r->frame_type = b.I32LE();
    r->fpos = b.I32LE();
    r->dev_sec = b.I32LE();
    r->dev_usec = b.I32LE();
    r->stream_kind = b.I32LE();
    r->rectype = b.I32LE();
    r->dev_ch = b.I32LE();
    return b.ok();
}

// VideoStreamHeader (40)
// | 0 int16 0 | 2 int16 frame rate | 4 RecType | 8 int16 width | 10 int16 height |
// | 12 char[16] device id | 28 reserved 12 |
static_assert(kVideoStreamHeaderSize == 2 + 2 + 4 + 2 + 2 + 16 + 12);
void BktEncodeVideoStreamHeader(const VideoStreamHeader& r, uint8_t* out)
{
    ByteWriter w(out, kVideoStreamHeaderSize);
    // The 16-bit fields come in pairs, which keeps rectype at offset 4 and the device id at 12.
    w.U16LE(0);
    w.U16LE(uint16_t(r.frame_rate));
    w.I32LE(r.rectype);
    w.U16LE(uint16_t(r.width));
    w.U16LE(uint16_t(r.height));
    w.Bytes(r.devid, kBktIdSlotSize);
    w.Zeros(12);
}
bool BktDecodeVideoStreamHeader(const uint8_t* in, size_t n, VideoStreamHeader* r)
{
    if (n < kVideoStreamHeaderSize) {
        return false;
    }
    ByteReader b(in, kVideoStreamHeaderSize);
    b.Skip(2);
    r->frame_rate = I16(b);
    r->rectype = b.I32LE();
    r->width = I16(b);
    r->height = I16(b);
    // Copied as raw bytes into a 16-byte array with no room for a terminator, so code that treats
    // devid as text has to limit the length to kBktIdSlotSize.
    b.Bytes(r->devid, kBktIdSlotSize);
    return b.Skip(12);
}

// AudioStreamHeader (24)
// | 0 sample rate | 4 reserved 20 |
static_assert(SIZEOF_ASTREAM_HDR == 4 + 20);
void BktEncodeAudioStreamHeader(const AudioStreamHeader& r, uint8_t* out)
{
    ByteWriter w(out, SIZEOF_ASTREAM_HDR);
    w.I32LE(r.sample_rate);
    w.Zeros(20);
}
bool BktDecodeAudioStreamHeader(const uint8_t* in, size_t n, AudioStreamHeader* r)
{
    if (n < SIZEOF_ASTREAM_HDR) {
        return false;
    }
    ByteReader b(in, SIZEOF_ASTREAM_HDR);
    r->sample_rate = b.I32LE();
    // Only the first 4 bytes carry data; the other 20 are consumed to reach the record's full 24.
    return b.Skip(20);
}

// IndexHeader (336)
// | 0 id | 4 bid | 8 count | 12 timeval[20] first I-frame | 172 timeval[20] last I-frame |
// | 332 0xDDDDDDDD at open, 0x7FFFFFFF when full |
static_assert(kIndexHeaderSize == 3 * 4 + 2 * kTimeArraySize + 4);
// count and magic are written as given. Keeping count in line with the entries and choosing the
// open or full magic is up to the caller.
void BktEncodeIndexHeader(const IndexHeader& r, uint8_t* out)
{
    ByteWriter w(out, kIndexHeaderSize);
    w.U32LE(r.id);
    w.I32LE(r.bid);
    w.I32LE(r.count);
    PutTimes(w, r.first);
    PutTimes(w, r.last);
    w.U32LE(r.magic);
}
bool BktDecodeIndexHeader(const uint8_t* in, size_t n, IndexHeader* r)
{
    if (n < kIndexHeaderSize) {
        return false;
    }
    ByteReader b(in, kIndexHeaderSize);
    r->id = b.U32LE();
    r->bid = b.I32LE();
    r->count = b.I32LE();
    GetTimes(b, r->first);
    GetTimes(b, r->last);
    r->magic = b.U32LE();
    return b.ok();
}

// IndexEntry (44)
// | 0 id | 4 sec | 8 usec | 12 fpos | 16 ch | 20 1 | 24 RecType | 28 int16 width |
// | 30 int16 height | 32 0 | 36 stream_kind | 40 reserved |
static_assert(kIndexEntrySize == 7 * 4 + 2 + 2 + 3 * 4);
void BktEncodeIndexEntry(const IndexEntry& r, uint8_t* out)
{
    ByteWriter w(out, kIndexEntrySize);
    w.U32LE(r.id);
    w.I32LE(r.sec);
    w.I32LE(r.usec);
    w.I32LE(r.fpos);
    w.I32LE(r.ch);
    // A constant without a field in IndexEntry. The decoder skips it, so encoding a decoded entry
    // always puts 1 here.
    w.I32LE(1);
    w.I32LE(r.rectype);
    w.U16LE(uint16_t(r.width));
    w.U16LE(uint16_t(r.height));
    w.I32LE(0);
    w.I32LE(r.stream_kind);
    w.I32LE(0);
}
bool BktDecodeIndexEntry(const uint8_t* in, size_t n, IndexEntry* r)
{
    if (n < kIndexEntrySize) {
        return false;
    }
    ByteReader b(in, kIndexEntrySize);
    r->id = b.U32LE();
    r->sec = b.I32LE();
    r->usec = b.I32LE();
    r->fpos = b.I32LE();
    r->ch = b.I32LE();
    b.Skip(4);
    r->rectype = b.I32LE();
    r->width = I16(b);
    r->height = I16(b);
    b.Skip(4);
    r->stream_kind = b.I32LE();
    return b.Skip(4);
}

// RdbEntry (108)
// | 0 bid (0 = empty) | 4 ipos (live) / bpos (_COVER) | 8 ipos of kind 0 | 12 int32[24] events |
static_assert(kRdbEntrySize == 3 * 4 + 24 * 4);
// A default RdbEntry encodes to 108 zero bytes, so a zero-filled area decodes as empty entries
// (bid 0).
void BktEncodeRdbEntry(const RdbEntry& r, uint8_t* out)
{
    ByteWriter w(out, kRdbEntrySize);
    w.I32LE(r.bid);
    w.I32LE(r.ipos);
    w.I32LE(r.ipos0);
    for (int e : r.events) {
        w.I32LE(e);
    }
}
bool BktDecodeRdbEntry(const uint8_t* in, size_t n, RdbEntry* r)
{
    if (n < kRdbEntrySize) {
        return false;
    }
    ByteReader b(in, kRdbEntrySize);
    r->bid = b.I32LE();
    r->ipos = b.I32LE();
    r->ipos0 = b.I32LE();
    // Iterating by reference stores into the record; the array's 24 elements set how many words
    // are read, matching the 96 bytes in the size check.
    for (int& e : r->events) {
        e = b.I32LE();
    }
    return b.ok();
}

// id_array (320): 20 slots of 16 bytes, NUL-padded device ids.
static_assert(X_IDX_ARRAY_SIZE == kBktChannels * kBktIdSlotSize);

// Builds the form in which ids are stored and compared. "cam1" becomes 4 characters and 12 zeros,
// so it differs from "cam10" at the fifth byte. An id of 16 characters fills the slot with no
// terminator, and a longer one is cut to 16. A null devid gives an all-zero slot.
static void PadId(const char* devid, uint8_t slot[kBktIdSlotSize])
{
    std::memset(slot, 0, kBktIdSlotSize);
    if (devid != nullptr) {
        std::memcpy(slot, devid, strnlen(devid, kBktIdSlotSize));
    }
}

int BktIdArrayFind(const uint8_t ids[X_IDX_ARRAY_SIZE], const char* devid)
{
    uint8_t want[kBktIdSlotSize];
    PadId(devid, want);
    // A null or empty id pads to all zeros, which is also what a free slot holds; without this
    // test the search would report a free slot as a match.
    if (want[0] == 0) {
        return -1;
    }
    for (int i = 0; i < kBktChannels; ++i) {
        if (std::memcmp(ids + i * kBktIdSlotSize, want, kBktIdSlotSize) == 0) {
            return i;
        }
    }
    return -1;
}

int BktIdArrayAssign(uint8_t ids[X_IDX_ARRAY_SIZE], const char* devid, bool* changed)
{
    // Cleared before any return, so the flag is valid on each path. Callers that don't need it may
    // pass null.
    if (changed != nullptr) {
        *changed = false;
    }
    // The whole table is searched before a free slot is taken; otherwise an id stored behind a gap
    // would be entered a second time.
    int found = BktIdArrayFind(ids, devid);
    if (found >= 0 || devid == nullptr || devid[0] == '\0') {
        return found;
    }
    static const uint8_t kFree[kBktIdSlotSize] = {};
    for (int i = 0; i < kBktChannels; ++i) {
        uint8_t* slot = ids + i * kBktIdSlotSize;
        // All 16 bytes must be zero for a slot to count as free.
        if (std::memcmp(slot, kFree, kBktIdSlotSize) == 0) {
            PadId(devid, slot);
            if (changed != nullptr) {
                *changed = true;
            }
            return i;
        }
    }
    return -1;
}

int32_t BKT_GetMinTS(const BktTime tv[kBktChannels])
{
    // Starting at the int32_t maximum lets any smaller sec replace it, and leaves that value as
    // the result when no channel has a time.
    int32_t m = 2147483647;
    for (int i = 0; i < kBktChannels; ++i) {
        // A sec of 0 means no time set, and would otherwise win every comparison. Seconds 0, 500,
        // 300 give 500 and then 300. The usec part is ignored.
        if (tv[i].sec != 0 && tv[i].sec < m) {
            m = tv[i].sec;
        }
    }
    return m;
}

// Zero entries need no special test here, since they can never exceed the starting value of 0.
int32_t BKT_GetMaxTS(const BktTime tv[kBktChannels])
{
    int32_t m = 0;
    for (int i = 0; i < kBktChannels; ++i) {
        if (tv[i].sec > m) {
            m = tv[i].sec;
        }
    }
    return m;
}
