// Decode times of a live HTTP-MP4 viewer's video track, taken from the frames' capture times.
//
// A live fragment leaves as soon as its frame arrives (Mp4WriteVideoSampleAt), before the next
// frame tells how long this one lasts. Its duration is therefore an estimate: the mean frame
// interval of the stream so far (the frame rate's interval for the first frame). Its decode
// time is exact: the capture time since the viewer's first frame, in timescale units, so the
// next fragment's decode time absorbs whatever the estimate missed and the track never drifts.
//
// A capture time that goes back or leaps ahead by more than kLiveClockMaxStepUs (a clock set
// back or forward) is not trusted for that frame: the frame is timed one estimate after the
// previous one and later frames count from there. A clock that cannot time frames at all (the
// same capture time twice in a row, or whole seconds only) puts the stream on the frame rate's
// grid (k * timescale / fps) for good.
//
// Threads: a clock belongs to one viewer and is used under its slot's ClientMutex.
#pragma once

#include <cstdint>

constexpr uint64_t kLiveClockMaxStepUs = 5000000;

struct LiveVideoClock {
    bool started = false;
    int64_t baseUs = 0;        // capture time of decode time 0 (moved when the clock is not used)
    uint64_t lastCaptureUs = 0;
    uint64_t lastDecode = 0;
    uint32_t lastDuration = 0;
    uint32_t frames = 0;       // frames timed so far
    bool coarse = false;       // on the frame rate's grid (no usable capture clock)
};

struct LiveVideoTime {
    uint64_t decodeTime = 0;   // timescale units since the viewer's first frame
    uint32_t duration = 0;     // estimate, at least 1
};

// Times the next frame of the stream (capture time in microseconds, the frame rate its head
// gives, 0 taken as 1, and the track's timescale).
LiveVideoTime LiveVideoClockNext(LiveVideoClock* clock, uint64_t capture_us, int fps,
                                 uint32_t timescale);
