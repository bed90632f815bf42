// The server's clock: the real time of day plus a test offset in microseconds.
//
// Threads: any. The offset is one atomic; reads never lock. Only the time of day moves; waits
// keep using the monotonic clock of the system.
#include "foundation/clock.h"

#include <atomic>

namespace {

constexpr int64_t kUsPerSec = 1000000;
constexpr int64_t kUsPerMs = 1000;

std::atomic<int64_t> g_offset_us{0};

int64_t RealUs()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return int64_t(tv.tv_sec) * kUsPerSec + tv.tv_usec;
}

}  // namespace

struct timeval ClockNowTv()
{
    int64_t us = RealUs() + g_offset_us.load(std::memory_order_relaxed);
    struct timeval tv;
    int64_t sec = us / kUsPerSec;
    int64_t rem = us % kUsPerSec;
    if (rem < 0) {
        rem += kUsPerSec;
        --sec;
    }
    tv.tv_sec = time_t(sec);
    tv.tv_usec = suseconds_t(rem);
    return tv;
}

time_t ClockNow() { return ClockNowTv().tv_sec; }

void ClockAdvanceMs(int64_t delta_ms)
{
    g_offset_us.fetch_add(delta_ms * kUsPerMs, std::memory_order_relaxed);
}

void ClockSet(time_t t)
{
    g_offset_us.store(int64_t(t) * kUsPerSec - RealUs(), std::memory_order_relaxed);
}

void ClockReset() { g_offset_us.store(0, std::memory_order_relaxed); }

int64_t MonotonicUs()
{
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * kUsPerSec + ts.tv_nsec / 1000;
}

struct timespec MonotonicDeadline(int64_t at_us)
{
    if (at_us < 0) {
        at_us = 0;
    }
    struct timespec ts {};
    ts.tv_sec = time_t(at_us / kUsPerSec);
    ts.tv_nsec = long(at_us % kUsPerSec) * 1000L;
    return ts;
}

int MonotonicBudgetLeftMs(int64_t start_us, int budget_ms)
{
    int64_t left_us = int64_t(budget_ms) * kUsPerMs - (MonotonicUs() - start_us);
    if (left_us <= 0) {
        return 0;
    }
    return int((left_us + kUsPerMs - 1) / kUsPerMs);
}
