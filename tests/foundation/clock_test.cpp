// The movable clock: set, advance by milliseconds, reset.
#include "foundation/clock.h"

#include <gtest/gtest.h>

// The set clock keeps running, so the checks allow a second to pass.
TEST(Clock, SetAdvanceAndReset)
{
    ClockSet(1000);
    EXPECT_GE(ClockNow(), 1000);
    EXPECT_LE(ClockNow(), 1001);
    ClockAdvanceMs(40000);
    EXPECT_GE(ClockNow(), 1040);
    EXPECT_LE(ClockNow(), 1041);
    // 1000 + 40 - 41 gives 999, or 1000 after a tick.
    ClockAdvanceMs(-41000);
    EXPECT_LE(ClockNow(), 1000);
    ClockSet(5000);
    struct timeval tv = ClockNowTv();
    ClockAdvanceMs(250);
    struct timeval tv2 = ClockNowTv();
    int64_t diff_us = (int64_t(tv2.tv_sec) - tv.tv_sec) * 1000000 + (tv2.tv_usec - tv.tv_usec);
    EXPECT_GE(diff_us, 250000);
    EXPECT_LT(diff_us, 250000 + 500000);
    // Adding milliseconds must carry into the seconds and keep the microseconds below one million.
    EXPECT_GE(tv2.tv_usec, 0);
    EXPECT_LT(tv2.tv_usec, 1000000);
    ClockReset();
    EXPECT_GT(ClockNow(), 1700000000);
}
