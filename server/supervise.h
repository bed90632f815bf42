// Supervision loop of the main thread: one pass per second for the life of the process.
// A pass rewrites the stream status file (when gUpdateJSON is set, else every 15 passes), checks
// every 15 passes (offset from the report) that the command manager's two threads still advance
// their liveness counters, and reboots the recorder in the window 00:01:00..00:01:19 local time.
// The managers are reached through SuperviseHooks so a test can drive passes with fakes and a
// moved clock; ServerSuperviseHooks() returns the ones wired to the real managers.
#pragma once

#include <cstdint>
#include <ctime>

constexpr int kSuperviseReportPasses = 15;  // periodic status report, in passes
constexpr int kSuperviseHangPasses = 15;    // liveness check, in passes
constexpr int kSuperviseHangOffset = 7;     // the check runs 7 passes after a report
constexpr int kSupervisePassMs = 1000;

struct SuperviseHooks {
    // Rewrites the stream status file (StreamManagerWalk); null when no stream side is built.
    void (*walk)() = nullptr;
    // The bind manager's loop counter and state byte; false when there is none.
    bool (*bindHeartbeat)(uint32_t* loop, int* state) = nullptr;
    // The command manager's accept ("thread-1") and service ("thread-2") counters; false when
    // no command manager runs (the hang check is then skipped).
    bool (*appCounters)(uint32_t* accept, uint32_t* service) = nullptr;
    // One log-database row (LogToDbMsg).
    void (*dbLog)(int level, int kind, const char* msg) = nullptr;
    // Runs the reboot tool; returns its exit status (the pass has reset the boot counter).
    int (*reboot)() = nullptr;
};

struct SuperviseState {
    uint32_t pass = 0;
    bool havePrev = false;  // a liveness check already ran
    uint32_t prevAccept = 0;
    uint32_t prevService = 0;
    long rebootDay = -1;  // local day number of the last successful reboot request
};

enum class SuperviseResult { kGoOn, kHang };

// True when local time t lies in the daily reboot window 00:01:00..00:01:19.
bool SuperviseInRebootWindow(time_t t);

// One pass at time of day now (ClockNow() in the loop). update_flag is gUpdateJSON (taken and
// cleared with one atomic exchange, no lock). kHang: a command manager thread stopped; the caller
// exits with 0.
SuperviseResult SupervisePass(SuperviseState* st, const SuperviseHooks& hooks,
                              volatile int* update_flag, time_t now);

// True while the supervision's checks hold: a pass ran within the last kSuperviseAliveSec (time
// of day, ClockNow) and the last liveness check found no stopped thread. Any thread (atomics).
constexpr int kSuperviseAliveSec = 5;
bool SuperviseAlive();

// The hooks wired to the managers this build contains.
SuperviseHooks ServerSuperviseHooks();
