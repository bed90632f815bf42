// Record writer: the one thread (WriterRecordThd) that moves recorded frames from the media
// ring into the basket recorder, stamping each with the server clock at the hand-over, and
// the throughput figures the status report shows.
// Started by StreamManagerInit when start-up hands it over (StreamServices::writerThd).
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

#include "foundation/media_buffer.h"
#include "storage/bkt_rec.h"

// Written only by the writer thread; others read them as plain words.
extern std::atomic<uint64_t> gHddBytes;          // bytes stored in the current window
extern std::atomic<time_t> gHddBytesStartTime;   // start of that window (seconds)
extern std::atomic<uint32_t> gWriteHddErrCnt;    // frames the recorder refused since start

// Event mark of a ring record -> RecType: 1 -> 2 (event), 0..100 -> 1, above 100 -> the mark.
int RecTypeFromEventMark(uint32_t mark);
// Fills the recorder's frame description from a ring record and its copied data, stamped with
// the server clock tv. Video for tag kinds 0 and 1, audio otherwise.
void RecFrameFromRecord(const MediaRecord& rec, const uint8_t* data, const timeval& tv,
                        RecordedFrame* f);
void RecAudioFromRecord(const MediaRecord& rec, const uint8_t* data, const timeval& tv,
                        RecordedAudio* a);

// One pass of the writer over ring (the manager's media ring for the thread): waits at most wait_ms for a
// record (or sleeps that bound while no basket is open) and hands it to the recorder.
// 1 a record was taken, 0 nothing to do.
int WriterRecordPass(BufferChunk* ring, int wait_ms);
// One turn of the writer thread: a pass that waits at most until the oldest buffered frame is
// due (250 ms after it was buffered), then the flush of what is due. The pass's result.
int WriterRecordStep(BufferChunk* ring);

// Thread body; arg is the StreamMgr whose quit flag ends it. At most one runs at a time: a
// writer started again (a manager restarted in tests) waits for the previous one to end.
void* WriterRecordThd(void* arg);
