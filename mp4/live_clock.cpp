// Live video decode times from capture times, with a mean-interval duration estimate (see
// live_clock.h). Pure arithmetic on the caller's clock record; no locks, no I/O.
#include "mp4/live_clock.h"

namespace {

constexpr uint64_t kUsPerSecond = 1000000;

uint32_t FrameRateStep(int fps, uint32_t timescale)
{
    uint32_t rate = fps < 1 ? 1u : uint32_t(fps);
    uint32_t step = timescale / rate;
    return step > 0 ? step : 1;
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
    if (!clock->started) {
        clock->started = true;
        clock->baseUs = int64_t(capture_us);
        clock->lastCaptureUs = capture_us;
        clock->lastDecode = 0;
        clock->frames = 1;
        clock->lastDuration = FrameRateStep(fps, timescale);
        t.decodeTime = 0;
        t.duration = clock->lastDuration;
        return t;
    }
    bool trusted = capture_us > clock->lastCaptureUs &&
                   capture_us - clock->lastCaptureUs <= kLiveClockMaxStepUs &&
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
    clock->lastCaptureUs = capture_us;
    clock->lastDecode = dt;
    // Mean interval so far: `frames` frames came before this one, so dt spans that many.
    uint64_t est = (dt + clock->frames / 2) / clock->frames;
    clock->frames = clock->frames < UINT32_MAX ? clock->frames + 1 : clock->frames;
    clock->lastDuration = est > 0 ? (est > UINT32_MAX ? UINT32_MAX : uint32_t(est)) : 1u;
    t.decodeTime = dt;
    t.duration = clock->lastDuration;
    return t;
}
