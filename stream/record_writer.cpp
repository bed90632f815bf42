// Record writer thread (WriterRecordThd): drains the media ring into the basket recorder.
//
// Thread: this one thread alone drives the recorder after start-up. The ring lock is held
// only inside TakeMediaBuf while one record is copied out, never during the recorder call, so
// intake never waits for the disk. When the ring is empty the thread sleeps in WaitMediaBuf
// (woken by the next put, bounded), and while no basket is open it leaves the records in the
// ring and sleeps a bounded interval: it never spins.
// Does not: retry a refused frame (it is counted in gWriteHddErrCnt and dropped).
#include "stream/record_writer.h"

#include <cstring>
#include <ctime>
#include <time.h>

#include "foundation/clock.h"
#include "foundation/log.h"
#include "stream/stream_manager.h"
#include "stream/rec_index.h"

std::atomic<uint64_t> gHddBytes{0};
std::atomic<time_t> gHddBytesStartTime{0};
std::atomic<uint32_t> gWriteHddErrCnt{0};

namespace {

constexpr uint32_t kCopyBufSize = 1048576;
constexpr int kWaitRecordMs = 5000;      // bound of one wait for a put while nothing is buffered
constexpr int kClosedSleepMs = 200;      // no basket open: records stay in the ring
constexpr int kWindowMaxSec = 600;
constexpr int kWindowIdleSec = 2;
constexpr int kStartDelayMs = 1000;
// Frames wait in the write buffer at most this long before they are handed to the kernel
// (written, not synced): a killed process loses nothing older. Power loss is left to the
// kernel's own write-back, as before.
constexpr int kIdleFlushMs = 250;

uint8_t* gCopyBuf = nullptr;
std::atomic<int> gWriterActive{0};
uint64_t gPrevBytes = 0;
uint64_t gTooLarge = 0;

bool BasketOpen() { return BKTREC_IsOpenBasket() != 0; }

void SleepMs(int ms)
{
    struct timespec ts = {ms / 1000, long(ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

void UpdateWindow()
{
    time_t now = ClockNow();
    if (now - gHddBytesStartTime > kWindowMaxSec ||
        (now - gHddBytesStartTime >= kWindowIdleSec && gHddBytes == gPrevBytes)) {
        gHddBytesStartTime = now;
        gHddBytes = 0;
    }
    gPrevBytes = gHddBytes;
}

}  // namespace

int RecTypeFromEventMark(uint32_t mark)
{
    if (mark == 1) {
        return kRecEvent;
    }
    if (mark <= 100) {
        return kRecContinuous;
    }
    return int(mark);
}

void RecFrameFromRecord(const MediaRecord& rec, const uint8_t* data, const timeval& tv,
                        RecordedFrame* f)
{
    *f = RecordedFrame{};
    f->ch = rec.map_index;
    f->size = rec.data_len;
    f->sec = int32_t(tv.tv_sec);
    f->usec = int32_t(tv.tv_usec);
    f->rectype = RecTypeFromEventMark(rec.event_mark);
    f->frame_type = rec.tag.kind;
    f->frame_rate = rec.tag.frame_rate;
    f->width = 640;
    f->height = 480;
    f->data = data;
    memcpy(f->devid, rec.device_id, 16);
    f->devid[16] = '\0';
    f->dev_sec = int32_t(rec.tag.sec);
    f->dev_usec = int32_t(rec.tag.usec);
    f->stream_kind = int(rec.stream_kind);
    f->clip_serial = rec.clip_serial;
    f->dev_ch = int(rec.tag.channel);
}

void RecAudioFromRecord(const MediaRecord& rec, const uint8_t* data, const timeval& tv,
                        RecordedAudio* a)
{
    *a = RecordedAudio{};
    a->ch = rec.map_index;
    a->size = rec.data_len;
    a->sec = int32_t(tv.tv_sec);
    a->usec = int32_t(tv.tv_usec);
    a->sample_rate = 8000;
    a->stream_kind = 1;
    a->data = data;
}

int WriterRecordPass(BufferChunk* ring, int wait_ms)
{
    if (ring == nullptr) {
        SleepMs(wait_ms < kClosedSleepMs ? wait_ms : kClosedSleepMs);   // no ring: never recorded
        return 0;
    }
    if (gCopyBuf == nullptr) {
        gCopyBuf = new (std::nothrow) uint8_t[kCopyBufSize];
        if (gCopyBuf == nullptr) {
            SleepMs(wait_ms < kClosedSleepMs ? wait_ms : kClosedSleepMs);
            return 0;
        }
    }
    UpdateWindow();
    if (!BasketOpen()) {
        SleepMs(wait_ms < kClosedSleepMs ? wait_ms : kClosedSleepMs);
        return 0;
    }
    if (WaitMediaBuf(ring, wait_ms) == 0) {
        return 0;
    }
    MediaRecord rec;
    int r = TakeMediaBuf(ring, &rec, gCopyBuf, kCopyBufSize, BasketOpen);
    if (r == 0) {
        return 0;
    }
    if (r < 0) {
        ++gTooLarge;
        ++gWriteHddErrCnt;
        if (gTooLarge == 1 || gTooLarge % 1000 == 0) {
            PutLogs("**** <Writer> record larger than %u bytes skipped, %llu so far\n",
                    kCopyBufSize, (unsigned long long)gTooLarge);
        }
        return 1;
    }
    struct timeval tv = ClockNowTv();
    int result;
    if (rec.map_index < 0 || rec.map_index >= kBktChannels) {
        result = -1;  // a vehicle without a channel of the day file is not recorded
    } else if (rec.tag.kind == 0 || rec.tag.kind == 1) {
        RecordedFrame f;
        RecFrameFromRecord(rec, gCopyBuf, tv, &f);
        result = BKTREC_WriteVideoStream(&f);
    } else {
        RecordedAudio a;
        RecAudioFromRecord(rec, gCopyBuf, tv, &a);
        result = BKTREC_WriteAudioStream(&a);
    }
    if (result == 1) {
        gHddBytes += rec.data_len;
    } else {
        ++gWriteHddErrCnt;
    }
    return 1;
}

int WriterRecordStep(BufferChunk* ring)
{
    // The wait for the next record ends when the oldest buffered frame is due at the kernel.
    int due = BKTREC_FlushIdleDueMs(kIdleFlushMs);
    int r = WriterRecordPass(ring, due >= 0 && due < kWaitRecordMs ? due : kWaitRecordMs);
    BKTREC_FlushIdle(kIdleFlushMs);
    return r;
}

void* WriterRecordThd(void* arg)
{
    auto* mgr = static_cast<StreamMgr*>(arg);
    for (int waited = 0; waited < kStartDelayMs && !mgr->quit; waited += 100) {
        SleepMs(100);
    }
    while (gWriterActive.exchange(1) != 0) {
        if (mgr->quit) {
            return nullptr;
        }
        SleepMs(50);
    }
    gHddBytesStartTime = ClockNow();
    while (!mgr->quit) {
        WriterRecordStep(mgr->services.mediaRing);
    }
    gWriterActive = 0;
    return nullptr;
}
