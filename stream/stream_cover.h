// Clip and event-range uploads from vehicles on the stream port: the cover-head test of the
// listener, the receiver thread of one upload, the "_COVER" day-file entry of the vehicle,
// and the unit reader of the upload stream (separate from any socket so it can be fuzzed).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>

#include "stream/stream_internal.h"

constexpr size_t kCoverEventRecordSize = 128;
constexpr int kCoverReadBudgetMs = 3000;

// One unit of an upload stream.
enum class CoverUnitKind : uint8_t {
    kEnd,       // "3GDE" where the next head or record would be
    kShort,     // fewer bytes than a head or record within the budget (closed or silent)
    kBadSize,   // payload length outside 1..kFramePayloadMax, or payload cut short
    kFrame,     // FrameHead + payload (video clip kinds)
    kEvent,     // one 128-byte event record (event range)
};
struct CoverUnit {
    CoverUnitKind kind = CoverUnitKind::kShort;
    int got = 0;                 // bytes of the head / record read (kShort), payload size
    FrameHead head;              // kFrame
    uint32_t eventTime = 0;      // kEvent: UTC seconds
    uint32_t eventType = 0;
    char eventText[97] = {};     // kEvent: bytes 32..127, NUL-terminated here
};
// Reads up to n bytes within budget_ms into buf; the count read (less on time-out or close).
using CoverReadFn = std::function<int(uint8_t* buf, int n, int budget_ms)>;
// Reads the next unit of an upload of cover kind (1 or 4 clip, 5 or 8 event range). A frame's
// payload goes to payload[0, head.length) (payload holds kFramePayloadMax bytes).
CoverUnit CoverReadUnit(const CoverReadFn& read, int kind, uint8_t* payload);
// True for the cover kinds of a video clip (1, 4) and of an event range (5, 8).
inline bool CoverIsClip(int kind) { return kind == 1 || kind == 4; }
inline bool CoverIsEventRange(int kind) { return kind == 5 || kind == 8; }

// The listener's test of a connection whose head type is neither 1 nor 2 (buf holds the first
// 16 bytes). True when it was taken as an upload (socket stored in the slot or closed).
bool StreamServer_CheckIsCover(int sock, uint8_t* buf, const sockaddr_in* peer, StreamMgr* mgr);
// Receiver of one upload, given the slot; detaches itself and ends on its own.
void* DeviceCoverThd(void* slot);
// The slot's entry in the "_COVER" day file of clip_time's day (created when missing, at full
// size); true when dev->coverMapIndex was set.
bool DeviceCover_SetCh(StreamDevice* dev, time_t clip_time);
// The marked span of a finished clip: the capture span widened to the asking event (ref 0:
// none) by gCoverSec; when the span is not 1..299 s the end becomes begin + 60. *sec is the
// widened span's length.
void CoverMarkSpan(time_t begin, time_t end, time_t ref, int cover_sec, time_t* from,
                   time_t* to, int* sec);
