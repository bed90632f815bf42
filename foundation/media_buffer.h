// The media chunk buffer: one 50 MiB ring between the threads that receive frames from
// vehicles (puts) and the record writer (takes). Records are a 92-byte head followed by the
// data; the reader finds a record by the "BOUNDARY" marker in its tag and follows "SAVEFULL"
// wrap markers to the head. One lock guards the whole ring.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/mutex.h"

constexpr uint32_t kMediaRingSize = 52428800;      // 50 MiB
constexpr uint32_t kMediaRingGuard = 1048576;      // last MiB never starts a record
constexpr size_t kMediaRecordHeadSize = 92;
constexpr size_t kMediaTagSize = 60;

// Record tag (60 bytes): "BOUNDARY", frame kind (0 key, 1 delta, 3 audio), frame rate,
// capture time seconds and microseconds, data length, channel.
struct MediaTag {
    uint8_t kind = 0;
    uint16_t frame_rate = 0;
    uint32_t sec = 0;
    uint32_t usec = 0;
    uint32_t length = 0;
    uint32_t channel = 0;
};
void MediaTagEncode(const MediaTag& tag, uint8_t out[kMediaTagSize]);
bool MediaTagDecode(const uint8_t in[kMediaTagSize], MediaTag* tag);  // false without marker

// Record head (92 bytes): map index, the value 1, event mark, clip serial (4 each, LE), device
// id (16, NUL-padded), tag (60).
constexpr size_t kMediaIdBytes = 16;
static_assert(4 + 4 + 4 + 4 + kMediaIdBytes + kMediaTagSize == kMediaRecordHeadSize);
// Largest data length one record may carry (the guard leaves room for it and a wrap marker).
constexpr uint32_t kMediaMaxDataLen = kMediaRingGuard - kMediaRecordHeadSize - 8;

struct BufferChunk {
    OSA_MutexHndl lock;
    uint8_t* head = nullptr;
    uint8_t* end = nullptr;
    uint8_t* write = nullptr;
    uint8_t* read = nullptr;
    uint8_t* memory = nullptr;
    uint32_t size = 0;
    // Guarded by lock. Records stored and not yet taken: the ring is empty exactly when this is
    // 0, so stale bytes at the read position (old laps, peer payloads that happen to hold a
    // marker text) are never taken for a record.
    uint32_t pending = 0;
    pthread_cond_t put_cond = PTHREAD_COND_INITIALIZER;  // signalled after each put
    bool cond_monotonic = false;                         // put_cond uses CLOCK_MONOTONIC
    bool woken = false;                                  // WakeMediaBuf: next wait returns
};

extern BufferChunk gMediaBuf;
extern int gIsFull;                 // set once the ring refused a record
extern uint32_t gMediaFullCount;    // refusals since start

// A record taken out of the ring by the reader.
struct MediaRecord {
    int32_t map_index = 0;
    uint32_t stream_kind = 0;      // the value 1
    uint32_t event_mark = 0;
    uint32_t clip_serial = 0;
    char device_id[17] = {};       // 16 bytes, NUL-padded, plus terminator
    MediaTag tag;
    uint32_t data_len = 0;
};

bool InitBufferChunk(BufferChunk* buf, uint32_t size);
void FreeBufferChunk(BufferChunk* buf);
// Puts one record. map_index is the slot's map index (its cover map index when event_mark is
// 101); device_id16 the slot's 16-byte id field; tag the 60-byte tag. *slot_full (may be null)
// is set when the ring refused the record. Returns false only for a refusal that wrote a
// log-database row (the 1st, 1000th, 100000th, ... refusal).
bool AddMediaBuf(BufferChunk* buf, int32_t map_index, const char* device_id16, const void* data,
                 uint32_t n, const uint8_t tag[kMediaTagSize], uint32_t event_mark,
                 uint32_t clip_serial, int* slot_full);
// Reader protocol under the lock: copies the next record's head into *rec and its data into
// out (capacity out_size) and advances; 1 taken, 0 nothing ready, -1 record larger than
// out_size (skipped). When ready_check is given and returns false, nothing is taken.
int TakeMediaBuf(BufferChunk* buf, MediaRecord* rec, uint8_t* out, uint32_t out_size,
                 bool (*ready_check)() = nullptr);
// Waits up to timeout_ms while the ring is empty (the writer sleeps here instead of polling);
// returns at once when a record is pending. 1 when a record is pending on return, else 0.
int WaitMediaBuf(BufferChunk* buf, int timeout_ms);
// Ends the current or next WaitMediaBuf at once (a stop request: set the caller's quit first).
void WakeMediaBuf(BufferChunk* buf);
