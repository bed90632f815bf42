// Live video decode times from capture times, with a mean-interval duration estimate (see
// live_clock.h). Pure arithmetic on the caller's clock record; no locks, no I/O.
#include "mp4/live_clock.h"

namespace {

constexpr uint64_t kUsPerSecond = 1000000;

// The first point of the frame rate's grid (k * timescale / fps) beyond end.
uint64_t GridAfter(uint64_t end, int fps, uint32_t timescale)
{
    uint64_t rate = fps < 1 ? 1u : uint64_t(fps);
    unsigned __int128 k = ((unsigned __int128)(end + 1) * rate + timescale - 1) / timescale;
    return uint64_t(k * timescale / rate);
}

// Capture time (µs past the base) in timescale units, rounded to the nearest unit.
uint64_t ToUnits(uint64_t us, uint32_t timescale)
{
    unsigned __int128 p = (unsigned __int128)us * timescale + kUsPerSecond / 2;
    return uint64_t(p / kUsPerSecond);
}

}  // namespace

LiveVideoTime LiveVideoClockNext(LiveVideoClock* clock, uint64_t capture_us, int fps,
                                 uint32_t timescale)
{
    LiveVideoTime t;
    uint64_t prev_capture_us = clock->lastCaptureUs;
    if (!clock->started) {
        clock->started = true;
        clock->baseUs = int64_t(capture_us);
        clock->lastCaptureUs = capture_us;
        clock->lastDecode = 0;
        clock->frames = 1;
        clock->lastDuration = uint32_t(GridAfter(0, fps, timescale));
        t.decodeTime = 0;
        t.duration = clock->lastDuration;
        return t;
    }
    // A clock that does not advance from frame to frame, or gives whole seconds only, cannot
    // time frames: the stream goes on the frame rate's grid for good.
    if (capture_us == clock->lastCaptureUs ||
        (capture_us % kUsPerSecond == 0 && clock->lastCaptureUs % kUsPerSecond == 0)) {
        clock->coarse = true;
    }
    clock->lastCaptureUs = capture_us;
    if (clock->coarse) {
        uint64_t dt = GridAfter(clock->lastDecode, fps, timescale);
        clock->lastDecode = dt;
        clock->frames = clock->frames < UINT32_MAX ? clock->frames + 1 : clock->frames;
        clock->lastDuration = uint32_t(GridAfter(dt, fps, timescale) - dt);
        t.decodeTime = dt;
        t.duration = clock->lastDuration;
        return t;
    }
    bool trusted = capture_us > prev_capture_us &&
                   capture_us - prev_capture_us <= kLiveClockMaxStepUs &&
                   int64_t(capture_us) >= clock->baseUs;
    uint64_t dt;
    if (trusted) {
        dt = ToUnits(uint64_t(int64_t(capture_us) - clock->baseUs), timescale);
        if (dt <= clock->lastDecode) {
            dt = clock->lastDecode + 1;
        }
    } else {
        dt = clock->lastDecode + clock->lastDuration;
        // Later frames count from this one.
        unsigned __int128 us = (unsigned __int128)dt * kUsPerSecond / timescale;
        clock->baseUs = int64_t(capture_us) - int64_t(uint64_t(us));
    }
    clock->lastDecode = dt;
    // Mean interval so far: `frames` frames came before this one, so dt spans that many.
    uint64_t est = (dt + clock->frames / 2) / clock->frames;
    clock->frames = clock->frames < UINT32_MAX ? clock->frames + 1 : clock->frames;
    clock->lastDuration = est > 0 ? (est > UINT32_MAX ? UINT32_MAX : uint32_t(est)) : 1u;
    t.decodeTime = dt;
    t.duration = clock->lastDuration;
    return t;
}
