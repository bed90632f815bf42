// The server's one clock. Every read of the time of day goes through these functions, so tests
// can move time (sweeps after 40 s, silences of 30 s) in milliseconds. Waits (poll, select,
// sleeps) keep using the real monotonic time; only the time of day is moved.
#pragma once

#include <cstdint>
#include <ctime>
#include <sys/time.h>

// Current time of day, UTC seconds.
time_t ClockNow();
// Current time of day with microseconds.
struct timeval ClockNowTv();
// Tests: move the clock by delta_ms (may be negative); the offset accumulates.
void ClockAdvanceMs(int64_t delta_ms);
// Tests: set the clock so that ClockNow() returns t now (keeps running from there).
void ClockSet(time_t t);
// Tests: back to the real time of day.
void ClockReset();

// Monotonic time (never moved by tests, never set back): deadlines and budgets of waits only,
// never a time of day. The one monotonic read of the server.
int64_t MonotonicUs();
inline int64_t MonotonicMs() { return MonotonicUs() / 1000; }
// Milliseconds left of a budget of budget_ms that started at start_us (MonotonicUs), 0 when spent.
int MonotonicBudgetLeftMs(int64_t start_us, int budget_ms);
// The CLOCK_MONOTONIC timespec of the MonotonicUs() time at_us: the deadline of a
// pthread_cond_timedwait on a condition whose clock is set to CLOCK_MONOTONIC.
struct timespec MonotonicDeadline(int64_t at_us);
