// The media chunk buffer: one ring of variable-sized records between the frame receivers
// (60 device threads and the clip receivers put) and the record writer (takes).
//
// Threads: any number of putters, one taker. buf->lock guards the positions, the pending count
// and the ring memory; each put and each take holds it only for the copy of one record. The
// taker sleeps in WaitMediaBuf on put_cond (bounded), never in a poll loop. The log-database
// row of a refused put is written after the lock is released (it touches SQLite).
//
// Ring rules: a record (92-byte head + data) starts only where it ends before end - 1 MiB; when
// it would not, "SAVEFULL" is written at the write position and writing continues at the
// head. A record is refused when it would overwrite an untaken one. The marker "BOUNDARY" in
// the tag shows a record ready to be taken; the taker zeroes it behind itself. Besides the
// markers, the count of pending records tells empty from full: without it a lapped ring whose
// write position meets the read position exactly would overwrite untaken records, and a wrap
// while the taker is behind would overwrite the records at the head.
//
// Deliberately not done: no blocking put (intake never waits for the disk), no resizing.
#include "foundation/media_buffer.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <time.h>

#include "foundation/bytes.h"
#include "foundation/clock.h"
#include "foundation/log.h"

BufferChunk gMediaBuf;
int gIsFull = 0;
uint32_t gMediaFullCount = 0;

namespace {

constexpr char kBoundary[8] = {'B', 'O', 'U', 'N', 'D', 'A', 'R', 'Y'};
constexpr char kSaveFull[8] = {'S', 'A', 'V', 'E', 'F', 'U', 'L', 'L'};
constexpr size_t kMarkerBytes = 8;
constexpr size_t kTagOffset = 32;      // tag within the record head
constexpr size_t kTagLengthOffset = 28;
constexpr uint32_t kLogRowCounts[] = {1, 1000, 100000, 1000000, 10000000};

// Tag layout (60 bytes, zero where not listed):
//   off size field
//     0    8 "BOUNDARY"
//     8    1 frame kind (0 key, 1 delta, 3 audio)
//    10    2 frame rate (LE)
//    20    4 capture time, UTC seconds (LE)
//    24    4 capture time, microseconds (LE)
//    28    4 data length n (LE)
//    48    4 channel (LE)
static_assert(48 + 4 + 8 == kMediaTagSize);

bool IsLogRowCount(uint32_t count)
{
    for (uint32_t c : kLogRowCounts) {
        if (c == count) {
            return true;
        }
    }
    return false;
}

// Room check and wrap with the lock held. Returns false when the record must be refused.
bool MakeRoom(BufferChunk* buf, size_t need)
{
    uint8_t* limit = buf->end - kMediaRingGuard;
    if (buf->pending == 0) {
        // Empty: whatever the positions, start the next record where the writer stands.
        buf->read = buf->write;
    }
    if (buf->write + need > limit) {
        if (buf->pending > 0 && buf->read >= buf->write) {
            return false;  // the head still holds untaken records
        }
        memcpy(buf->write, kSaveFull, kMarkerBytes);
        buf->write = buf->head;
        if (buf->pending == 0) {
            buf->read = buf->head;
        }
    }
    if (buf->pending == 0) {
        return true;
    }
    if (buf->read == buf->write) {
        return false;  // lapped exactly: the record at read is untaken
    }
    if (buf->read > buf->write && size_t(buf->read - buf->write) < need) {
        return false;
    }
    return true;
}

}  // namespace

void MediaTagEncode(const MediaTag& tag, uint8_t out[kMediaTagSize])
{
    ByteWriter w(out, kMediaTagSize);
    w.Bytes(kBoundary, kMarkerBytes);
    w.U8(tag.kind);
    w.Zeros(1);
    w.U16LE(tag.frame_rate);
    w.Zeros(8);
    w.U32LE(tag.sec);
    w.U32LE(tag.usec);
    w.U32LE(tag.length);
    w.Zeros(16);
    w.U32LE(tag.channel);
    w.Zeros(8);
}

bool MediaTagDecode(const uint8_t in[kMediaTagSize], MediaTag* tag)
{
    ByteReader r(in, kMediaTagSize);
    char marker[kMarkerBytes];
    r.Bytes(marker, kMarkerBytes);
    if (memcmp(marker, kBoundary, kMarkerBytes) != 0) {
        return false;
    }
    MediaTag t;
    t.kind = r.U8();
    r.Skip(1);
    t.frame_rate = r.U16LE();
    r.Skip(8);
    t.sec = r.U32LE();
    t.usec = r.U32LE();
    t.length = r.U32LE();
    r.Skip(16);
    t.channel = r.U32LE();
    if (!r.ok()) {
        return false;
    }
    if (tag != nullptr) {
        *tag = t;
    }
    return true;
}

bool InitBufferChunk(BufferChunk* buf, uint32_t size)
{
    if (buf == nullptr || size <= kMediaRingGuard + kMediaRecordHeadSize + kMarkerBytes) {
        return false;
    }
    if (buf->memory != nullptr) {
        // Already set up (a manager started again while its writer kept the ring): keep it.
        return buf->size == size;
    }
    uint8_t* mem = static_cast<uint8_t*>(calloc(1, size));
    if (mem == nullptr) {
        return false;
    }
    if (OSA_mutexCreate(&buf->lock) != 0) {
        free(mem);
        return false;
    }
    pthread_condattr_t ca;
    buf->cond_monotonic = false;
    if (pthread_condattr_init(&ca) == 0) {
        if (pthread_condattr_setclock(&ca, CLOCK_MONOTONIC) == 0 &&
            pthread_cond_init(&buf->put_cond, &ca) == 0) {
            buf->cond_monotonic = true;
        }
        pthread_condattr_destroy(&ca);
    }
    if (!buf->cond_monotonic) {
        pthread_cond_init(&buf->put_cond, nullptr);
    }
    buf->memory = mem;
    buf->head = mem;
    buf->end = mem + size;
    buf->write = mem;
    buf->read = mem;
    buf->size = size;
    buf->pending = 0;
    printf("<%s> H(%d) T(%d)\n", "InitBufferChunk", int(reinterpret_cast<uintptr_t>(buf->head)),
           int(reinterpret_cast<uintptr_t>(buf->end)));
    return true;
}

void FreeBufferChunk(BufferChunk* buf)
{
    if (buf == nullptr || buf->memory == nullptr) {
        return;
    }
    {
        OsaLock g(&buf->lock);
        free(buf->memory);
        buf->memory = nullptr;
        buf->head = buf->end = buf->write = buf->read = nullptr;
        buf->size = 0;
        buf->pending = 0;
    }
    pthread_cond_broadcast(&buf->put_cond);
}

bool AddMediaBuf(BufferChunk* buf, int32_t map_index, const char* device_id16, const void* data,
                 uint32_t n, const uint8_t tag[kMediaTagSize], uint32_t event_mark,
                 uint32_t clip_serial, int* slot_full)
{
    if (buf == nullptr || tag == nullptr || (data == nullptr && n > 0)) {
        return true;
    }
    if (n > kMediaMaxDataLen) {
        // Larger than any frame the intake builds: it could break the guard rule. Dropped.
        return true;
    }
    const size_t need = kMediaRecordHeadSize + n;
    uint32_t log_count = 0;
    {
        OsaLock g(&buf->lock);
        if (buf->memory == nullptr) {
            return true;  // no ring: recording is off, puts are refused silently
        }
        if (!MakeRoom(buf, need)) {
            gIsFull = 1;
            if (slot_full != nullptr) {
                *slot_full = 1;
            }
            ++gMediaFullCount;
            if (!IsLogRowCount(gMediaFullCount)) {
                return true;
            }
            log_count = gMediaFullCount;
        } else {
            // Record head layout:
            //   off size field
            //     0    4 map index (LE)
            //     4    4 the value 1 (LE)
            //     8    4 event mark (LE)
            //    12    4 clip serial (LE)
            //    16   16 device id, NUL-padded
            //    32   60 tag; its marker and length are set here, so the taker's step always
            //            matches what was stored
            ByteWriter w(buf->write, need);
            w.I32LE(map_index);
            w.U32LE(1);
            w.U32LE(event_mark);
            w.U32LE(clip_serial);
            char id[kMediaIdBytes] = {};
            if (device_id16 != nullptr) {
                memcpy(id, device_id16, strnlen(device_id16, kMediaIdBytes));
            }
            w.Bytes(id, kMediaIdBytes);
            uint8_t stored_tag[kMediaTagSize];
            memcpy(stored_tag, tag, kMediaTagSize);
            memcpy(stored_tag, kBoundary, kMarkerBytes);
            PutU32LE(stored_tag + kTagLengthOffset, n);
            w.Bytes(stored_tag, kMediaTagSize);
            w.Bytes(data, n);
            buf->write += need;
            ++buf->pending;
        }
    }
    if (log_count == 0) {
        pthread_cond_signal(&buf->put_cond);
        return true;
    }
    char msg[96];
    snprintf(msg, sizeof msg, "Buffer full, flush hdd failed, count(%u)\n", log_count);
    LogToDbMsg(2, 0, msg);
    return false;
}

int TakeMediaBuf(BufferChunk* buf, MediaRecord* rec, uint8_t* out, uint32_t out_size,
                 bool (*ready_check)())
{
    if (buf == nullptr) {
        return 0;
    }
    OsaLock g(&buf->lock);
    if (buf->memory == nullptr || buf->pending == 0) {
        return 0;
    }
    if (memcmp(buf->read, kSaveFull, kMarkerBytes) == 0) {
        buf->read = buf->head;
    }
    if (memcmp(buf->read + kTagOffset, kBoundary, kMarkerBytes) != 0) {
        // Cannot happen while the rules above hold; start over rather than read garbage.
        fprintf(stderr, "**** <MediaBuf> no record marker at offset %ld with %u pending\n",
                long(buf->read - buf->head), buf->pending);
        buf->pending = 0;
        buf->read = buf->write;
        return 0;
    }
    uint32_t n = GetU32LE(buf->read + kTagOffset + kTagLengthOffset);
    if (n > kMediaMaxDataLen || buf->read + kMediaRecordHeadSize + n > buf->end) {
        fprintf(stderr, "**** <MediaBuf> bad record length %u at offset %ld\n", n,
                long(buf->read - buf->head));
        buf->pending = 0;
        buf->read = buf->write;
        return 0;
    }
    if (ready_check != nullptr && !ready_check()) {
        return 0;
    }
    uint8_t* at = buf->read;
    int result = 1;
    if (n > out_size || (out == nullptr && n > 0)) {
        result = -1;
    } else {
        if (rec != nullptr) {
            ByteReader r(at, kMediaRecordHeadSize);
            rec->map_index = r.I32LE();
            rec->stream_kind = r.U32LE();
            rec->event_mark = r.U32LE();
            rec->clip_serial = r.U32LE();
            r.Text(rec->device_id, sizeof rec->device_id, kMediaIdBytes);
            MediaTagDecode(at + kTagOffset, &rec->tag);
            rec->data_len = n;
        }
        if (n > 0) {
            memcpy(out, at + kMediaRecordHeadSize, n);
        }
    }
    memset(at + kTagOffset, 0, kMarkerBytes);
    buf->read = at + kMediaRecordHeadSize + n;
    --buf->pending;
    return result;
}

int WaitMediaBuf(BufferChunk* buf, int timeout_ms)
{
    if (buf == nullptr) {
        return 0;
    }
    if (timeout_ms < 0) {
        timeout_ms = 0;
    }
    OsaLock g(&buf->lock);
    if (buf->memory == nullptr) {
        // No ring: sleep the bound so that a caller's loop never spins.
        struct timespec ts = {timeout_ms / 1000, long(timeout_ms % 1000) * 1000000L};
        OSA_mutexUnlock(&buf->lock);
        nanosleep(&ts, nullptr);
        OSA_mutexLock(&buf->lock);
        return 0;
    }
    if (buf->pending > 0) {
        return 1;
    }
    if (buf->woken) {
        buf->woken = false;
        return 0;
    }
    struct timespec deadline;
    if (buf->cond_monotonic) {
        deadline = MonotonicDeadline(MonotonicUs() + int64_t(timeout_ms) * 1000);
    } else {
        clock_gettime(CLOCK_REALTIME, &deadline);
        int64_t at = int64_t(deadline.tv_sec) * 1000000000 + deadline.tv_nsec +
                     int64_t(timeout_ms) * 1000000;
        deadline.tv_sec = time_t(at / 1000000000);
        deadline.tv_nsec = long(at % 1000000000);
    }
    while (buf->pending == 0 && buf->memory != nullptr && !buf->woken) {
        int r = pthread_cond_timedwait(&buf->put_cond, &buf->lock.lock, &deadline);
        if (r == ETIMEDOUT) {
            break;
        }
    }
    buf->woken = false;
    return buf->pending > 0 ? 1 : 0;
}

void WakeMediaBuf(BufferChunk* buf)
{
    if (buf == nullptr) {
        return;
    }
    {
        OsaLock g(&buf->lock);
        buf->woken = true;
    }
    pthread_cond_broadcast(&buf->put_cond);
}
