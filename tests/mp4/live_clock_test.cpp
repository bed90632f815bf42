// Decode times of live HTTP-MP4 video from capture times: a table of capture sequences with the
// decode times and duration estimates each frame must get.
#include "mp4/live_clock.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Frame {
    uint64_t captureUs;
    uint64_t decode;     // expected, 90 kHz
    uint32_t duration;   // expected estimate
};

struct Case {
    const char* name;
    int fps;
    std::vector<Frame> frames;
};

constexpr uint64_t kT0 = 1800000000ull * 1000000u;

}  // namespace

TEST(LiveVideoClock, DecodeTimesFollowCaptureTimesAndEstimatesFollowTheMeanInterval)
{
    const std::vector<Case> cases = {
        {"steady 25 fps", 25,
         {{kT0, 0, 3600}, {kT0 + 40000, 3600, 3600}, {kT0 + 80000, 7200, 3600}}},
        // The second frame came 5 ms late: its time is exact, the estimate the mean so far.
        {"jitter", 25,
         {{kT0, 0, 3600}, {kT0 + 45000, 4050, 4050}, {kT0 + 80000, 7200, 3600},
          {kT0 + 125000, 11250, 3750}}},
        // A stream that really runs at 24 frames a second while its heads say 25.
        {"slower than announced", 25,
         {{kT0, 0, 3600}, {kT0 + 41667, 3750, 3750}, {kT0 + 83333, 7500, 3750}}},
        // No capture clock: the frame rate's grid, frame after frame, for good.
        {"capture time standing still", 30,
         {{0, 0, 3000}, {0, 3000, 3000}, {0, 6000, 3000}, {0, 9000, 3000}}},
        {"standing still at 7 fps", 7, {{0, 0, 12857}, {0, 12857, 12857}, {0, 25714, 12857}}},
        // Whole seconds only: 25 frames share each capture time.
        {"whole-second clock", 25,
         {{kT0, 0, 3600}, {kT0, 3600, 3600}, {kT0 + 1000000, 7200, 3600},
          {kT0 + 1000000, 10800, 3600}, {kT0 + 1040000, 14400, 3600}}},
        // The vehicle's clock leaps 10 s ahead: that frame follows the last by one estimate,
        // later ones count from it.
        {"clock leaps ahead", 25,
         {{kT0, 0, 3600}, {kT0 + 40000, 3600, 3600}, {kT0 + 10040000, 7200, 3600},
          {kT0 + 10080000, 10800, 3600}}},
        // ...or goes back half a second.
        {"clock set back", 25,
         {{kT0, 0, 3600}, {kT0 + 40000, 3600, 3600}, {kT0 - 500000, 7200, 3600},
          {kT0 - 460000, 10800, 3600}}},
        // Less than one unit apart: still one unit later.
        {"same tick", 25, {{kT0, 0, 3600}, {kT0 + 5, 1, 1}, {kT0 + 40000, 3600, 1800}}},
        {"frame rate 0 counts as 1", 0, {{kT0, 0, 90000}, {kT0 + 1000000, 90000, 90000}}},
    };
    for (const Case& c : cases) {
        LiveVideoClock clock;
        for (size_t i = 0; i < c.frames.size(); ++i) {
            LiveVideoTime t = LiveVideoClockNext(&clock, c.frames[i].captureUs, c.fps, 90000);
            EXPECT_EQ(t.decodeTime, c.frames[i].decode) << c.name << " frame " << i;
            EXPECT_EQ(t.duration, c.frames[i].duration) << c.name << " frame " << i;
        }
    }
}

// A day at 7 frames a second (an interval of 12857.14 units) keeps the decode times on the
// capture times: no drift from rounding the estimate.
TEST(LiveVideoClock, ADayOfFramesDoesNotDrift)
{
    LiveVideoClock clock;
    const uint64_t frames = 7ull * 86400;
    LiveVideoTime t;
    for (uint64_t i = 0; i < frames; ++i) {
        uint64_t us = kT0 + i * 1000000 / 7;
        t = LiveVideoClockNext(&clock, us, 7, 90000);
        ASSERT_LE(t.decodeTime > (i * 90000 / 7) ? t.decodeTime - i * 90000 / 7
                                                 : i * 90000 / 7 - t.decodeTime,
                  1u)
            << i;
    }
    EXPECT_NEAR(double(t.duration), 90000.0 / 7, 1.0);
}
