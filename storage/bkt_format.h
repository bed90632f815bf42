// On-disk records of a recording disk: manager files, basket and index files, rdb day files.
// Every record has one encode/decode pair going through the byte cursors of foundation/bytes.h
// (all integers little-endian). Structs hold host values; the layout tables sit above each
// encoder in bkt_format.cpp and static_asserts there tie every size to its field widths.
// Decoders never look at the `id`: callers check it against the kBktId* value they expect.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int kBktChannels = 20;                 // per-channel arrays always have 20 elements
constexpr int kBktMinutesPerDay = 1440;

// Record kinds (first word of every header).
constexpr uint32_t kBktIdTopMgr = 0xA0000001u;
constexpr uint32_t kBktIdBasketMgr = 0xB0000001u;
constexpr uint32_t kBktIdBasket = 0xC0000001u;
constexpr uint32_t kBktIdVideo = 0xD0000001u;
constexpr uint32_t kBktIdAudio = 0xE0000001u;
constexpr uint32_t kBktIdEnd = 0xFFFFFFFFu;      // end marker of a basket that filled up
constexpr uint32_t kBktIdIndexHdr = 0xF0000001u;
constexpr uint32_t kBktIdIndexEntry = 0xF0000002u;

constexpr uint32_t kBktBasketOpenMagic = 0xBBBBBBBBu;   // BasketHeader offset 348
constexpr uint32_t kBktIndexOpenMagic = 0xDDDDDDDDu;    // IndexHeader offset 332 at open
constexpr uint32_t kBktIndexFullMagic = 0x7FFFFFFFu;    // IndexHeader offset 332 when full

// Record sizes (bytes); fixed by the format.
constexpr size_t kTopMgrSize = 88;
constexpr size_t kHddMgrSize = 148;
constexpr size_t kBasketMgrHeaderSize = 24;
constexpr size_t kBasketMgrBodySize = 416;
constexpr size_t kBasketRecInfoSize = 72;
constexpr size_t kBasketHeaderSize = 352;
constexpr size_t SIZEOF_STREAM_HDR = 48;
constexpr size_t kVideoStreamHeaderSize = 40;
constexpr size_t SIZEOF_ASTREAM_HDR = 24;
constexpr size_t kIndexHeaderSize = 336;
constexpr size_t kIndexEntrySize = 44;
constexpr size_t kRdbEntrySize = 108;
constexpr size_t X_IDX_ARRAY_SIZE = 320;
constexpr size_t kBktIdSlotSize = 16;
constexpr size_t kBktPathSize = 64;

// rdb day file: id_array, evts (20 x 1440 bytes), rdbs (20 x 1440 RdbEntry).
constexpr size_t kRdbEvtsOffset = X_IDX_ARRAY_SIZE;
constexpr size_t kRdbEvtsSize = size_t(kBktChannels) * kBktMinutesPerDay;
constexpr size_t kRdbRdbsOffset = kRdbEvtsOffset + kRdbEvtsSize;
constexpr size_t kRdbRdbsSize = size_t(kBktChannels) * kBktMinutesPerDay * kRdbEntrySize;
constexpr size_t kRdbFileSize = kRdbRdbsOffset + kRdbRdbsSize;
static_assert(kRdbEvtsOffset == 320 && kRdbRdbsOffset == 29120 && kRdbFileSize == 3139520);

constexpr uint32_t kBasketFileSize = 629145600;  // 600 MiB, pre-allocated

enum BasketStatus : int32_t {
    kBasketEmpty = 0,
    kBasketRecording = 1,
    kBasketStopped = 2,
    kBasketFull = 3,
};

struct BktTime {
    int32_t sec = 0;
    int32_t usec = 0;
};

struct TopMgrRecord {
    uint32_t id = kBktIdTopMgr;
    int32_t disk_idx = 0;
    int32_t next_idx = 0;
    int32_t format_date = 0;
    int32_t init_size = 0;
    int32_t last_use = 0;
    char mac[21] = {};            // 20-byte field
};

struct HddMgrRecord {
    int32_t target = 0;
    int32_t reserved4 = 0;        // kept as read
    int32_t hdd_cnt = 0;
    uint8_t reserved12[8] = {};   // kept as read
    char desc1[65] = {};          // 64-byte fields
    char desc2[65] = {};
};

struct BasketMgrHeader {
    uint32_t id = kBktIdBasketMgr;
    int32_t disk_idx = 0;
    int32_t ctime = 0;
    int32_t ctime2 = 0;
    int32_t bkt_cnt = 0;
};

struct BasketMgrBody {
    int32_t bid = 0;
    char path[65] = {};
    int32_t status_time = 0;
    BktTime first[kBktChannels];
    BktTime last[kBktChannels];
    int32_t status = kBasketEmpty;
};

struct BasketRecInfo {
    int32_t status = 0;
    int32_t bid = 0;
    char path[65] = {};
};

struct BasketHeader {
    uint32_t id = kBktIdBasket;
    int32_t bid = 0;
    int32_t time = 0;
    int32_t successor = 0;        // 1 when opened as the successor of a full basket
    BktTime first[kBktChannels];
    BktTime last[kBktChannels];
    int32_t status = 0;
    uint32_t magic = 0;           // kBktBasketOpenMagic at the start of recording
};

struct StreamHeader {
    uint32_t id = kBktIdVideo;
    int32_t ch = 0;
    int32_t framesize = 0;
    int32_t sec = 0;
    int32_t usec = 0;
    int32_t frame_type = 0;       // 0 I-frame, 1 P-frame (video)
    int32_t fpos = 0;             // position of the previous StreamHeader
    int32_t dev_sec = 0;
    int32_t dev_usec = 0;
    int32_t stream_kind = 0;
    int32_t rectype = 0;
    int32_t dev_ch = 0;
};

struct VideoStreamHeader {
    int16_t frame_rate = 0;
    int32_t rectype = 0;
    int16_t width = 0;
    int16_t height = 0;
    uint8_t devid[kBktIdSlotSize] = {};
};

struct AudioStreamHeader {
    int32_t sample_rate = 8000;
};

struct IndexHeader {
    uint32_t id = kBktIdIndexHdr;
    int32_t bid = 0;
    int32_t count = 0;
    BktTime first[kBktChannels];
    BktTime last[kBktChannels];
    uint32_t magic = 0;
};

struct IndexEntry {
    uint32_t id = kBktIdIndexEntry;
    int32_t sec = 0;
    int32_t usec = 0;
    int32_t fpos = 0;
    int32_t ch = 0;
    int32_t rectype = 0;
    int16_t width = 0;
    int16_t height = 0;
    int32_t stream_kind = 0;
};

struct RdbEntry {
    int32_t bid = 0;              // 0 = empty
    int32_t ipos = 0;             // live: index offset; _COVER: basket offset (bpos)
    int32_t ipos0 = 0;            // latest I-frame of stream kind 0 (always 0 here)
    int32_t events[24] = {};
};

// Each Encode writes exactly k*Size bytes into out; each Decode needs at least that many bytes
// in [in, in+n) and returns false (leaving *r default) when fewer are there.
void BktEncodeTopMgr(const TopMgrRecord& r, uint8_t* out);
bool BktDecodeTopMgr(const uint8_t* in, size_t n, TopMgrRecord* r);
void BktEncodeHddMgr(const HddMgrRecord& r, uint8_t* out);
bool BktDecodeHddMgr(const uint8_t* in, size_t n, HddMgrRecord* r);
void BktEncodeBasketMgrHeader(const BasketMgrHeader& r, uint8_t* out);
bool BktDecodeBasketMgrHeader(const uint8_t* in, size_t n, BasketMgrHeader* r);
void BktEncodeBasketMgrBody(const BasketMgrBody& r, uint8_t* out);
bool BktDecodeBasketMgrBody(const uint8_t* in, size_t n, BasketMgrBody* r);
void BktEncodeBasketRecInfo(const BasketRecInfo& r, uint8_t* out);
bool BktDecodeBasketRecInfo(const uint8_t* in, size_t n, BasketRecInfo* r);
void BktEncodeBasketHeader(const BasketHeader& r, uint8_t* out);
bool BktDecodeBasketHeader(const uint8_t* in, size_t n, BasketHeader* r);
void BktEncodeStreamHeader(const StreamHeader& r, uint8_t* out);
bool BktDecodeStreamHeader(const uint8_t* in, size_t n, StreamHeader* r);
void BktEncodeVideoStreamHeader(const VideoStreamHeader& r, uint8_t* out);
bool BktDecodeVideoStreamHeader(const uint8_t* in, size_t n, VideoStreamHeader* r);
void BktEncodeAudioStreamHeader(const AudioStreamHeader& r, uint8_t* out);
bool BktDecodeAudioStreamHeader(const uint8_t* in, size_t n, AudioStreamHeader* r);
void BktEncodeIndexHeader(const IndexHeader& r, uint8_t* out);
bool BktDecodeIndexHeader(const uint8_t* in, size_t n, IndexHeader* r);
void BktEncodeIndexEntry(const IndexEntry& r, uint8_t* out);
bool BktDecodeIndexEntry(const uint8_t* in, size_t n, IndexEntry* r);
void BktEncodeRdbEntry(const RdbEntry& r, uint8_t* out);
bool BktDecodeRdbEntry(const uint8_t* in, size_t n, RdbEntry* r);

// Position of the RdbEntry / evts byte of (ch, minute) inside a whole day file image.
constexpr size_t BktRdbEntryOffset(int ch, int minute)
{
    return kRdbRdbsOffset + (size_t(ch) * kBktMinutesPerDay + size_t(minute)) * kRdbEntrySize;
}
constexpr size_t BktRdbEvtOffset(int ch, int minute)
{
    return kRdbEvtsOffset + size_t(ch) * kBktMinutesPerDay + size_t(minute);
}

// id_array rules. A slot is 16 bytes; the id (at most 16 bytes used) is compared over the whole
// slot after NUL-padding, so a prefix of a stored id never matches it. Find: the slot, or -1.
// Assign: the existing slot, else writes the id into the lowest free slot (*changed = true);
// -1 when the id is empty or every slot is taken.
int BktIdArrayFind(const uint8_t ids[X_IDX_ARRAY_SIZE], const char* devid);
int BktIdArrayAssign(uint8_t ids[X_IDX_ARRAY_SIZE], const char* devid, bool* changed);

// Smallest non-zero sec (2147483647 when all are 0) / largest sec (0 when all are 0).
int32_t BKT_GetMinTS(const BktTime tv[kBktChannels]);
int32_t BKT_GetMaxTS(const BktTime tv[kBktChannels]);
