// Supervision passes of the main thread (see supervise.h).
//
// Thread: the main thread only. The bind manager's loop counter and state byte are written by
// its receive thread and read here with atomic loads; the command manager's liveness counters
// come through its hook. No lock is taken. gUpdateJSON is set by many threads (atomic stores)
// and taken here with one atomic exchange before the report, so a set during the rewrite is
// served on the next pass.
// Not done here: sleeping between passes (the caller waits on its signal pipe for up to a second)
// and the exit after a hang (the caller owns the process's end).
#include "server/supervise.h"

#include <atomic>

#include "command/app_manager.h"
#include "foundation/clock.h"
#include "foundation/log.h"
#include "foundation/config.h"
#include "foundation/database.h"
#include "foundation/platform.h"
#include "stream/stream_manager.h"
#include "stream/stream_wire.h"
#include "stream/stream_status.h"
#include "vcp/bind_manager.h"

namespace {

// Time of day of the last pass (0: none yet) and whether the last liveness check failed.
std::atomic<time_t> gLastPass{0};
std::atomic<bool> gHangSeen{false};

constexpr const char* kBootCountKey = "system.info.bootcnt";

long LocalDayNumber(const struct tm& tmv)
{
    return static_cast<long>(tmv.tm_year) * 400 + tmv.tm_yday;
}

void CheckLiveness(SuperviseState* st, const SuperviseHooks& hooks, bool* hang)
{
    uint32_t accept = 0;
    uint32_t service = 0;
    if (hooks.appCounters == nullptr || !hooks.appCounters(&accept, &service)) {
        return;
    }
    if (st->havePrev) {
        const char* which = nullptr;
        if (accept == st->prevAccept) {
            PutLogs("**** <%s> gAppMgr thread-1 is hang up\n", "main");
            which = "AppManager thread-1 is slow response";
        } else if (service == st->prevService) {
            PutLogs("**** <%s> gAppMgr thread-2 is hang up\n", "main");
            which = "AppManager thread-2 is slow response";
        }
        if (which != nullptr) {
            if (hooks.dbLog != nullptr) {
                hooks.dbLog(1, 4, which);
            }
            *hang = true;
            gHangSeen = true;
            return;
        }
    }
    gHangSeen = false;
    st->havePrev = true;
    st->prevAccept = accept;
    st->prevService = service;
}

void DailyReboot(SuperviseState* st, const SuperviseHooks& hooks, time_t now)
{
    struct tm tmv {};
    if (localtime_r(&now, &tmv) == nullptr) {
        return;
    }
    // One request per window: the recorder goes down within seconds; a failed request (the
    // tool missing or refusing) is tried again on the next pass of the same window.
    if (st->rebootDay == LocalDayNumber(tmv)) {
        return;
    }
    LIB_uci_set_int(kBootCountKey, 0);
    LIB_uci_commit("system");
    PutLogs("Time to sync NTP time\n");
    int rc = hooks.reboot != nullptr ? hooks.reboot() : -1;
    if (rc == 0) {
        st->rebootDay = LocalDayNumber(tmv);
    } else {
        PutLogs("**** <Main> reboot tool failed, status %d\n", rc);
    }
}

bool RealBindHeartbeat(uint32_t* loop, int* state)
{
    if (gBindMgr == nullptr) {
        return false;
    }
    // Both fields are written by the bind manager's receive thread while this runs: atomic
    // loads, so the read is defined and the compiler cannot tear or cache it.
    *loop = gBindMgr->loopCount.load(std::memory_order_relaxed);
    *state = __atomic_load_n(&gBindMgr->state, __ATOMIC_RELAXED);
    return true;
}

bool RealAppCounters(uint32_t* accept, uint32_t* service)
{
    if (gAppMgr == nullptr || gAppMgr->started.load() == 0) {
        return false;
    }
    *accept = gAppMgr->listenCount.load(std::memory_order_relaxed);
    *service = gAppMgr->serviceCount.load(std::memory_order_relaxed);
    return true;
}

int RealReboot()
{
    return PlatformRunTool({"reboot"}, true, 10000);
}

}  // namespace

bool SuperviseInRebootWindow(time_t t)
{
    struct tm tmv {};
    if (localtime_r(&t, &tmv) == nullptr) {
        return false;
    }
    return tmv.tm_hour == 0 && tmv.tm_min == 1 && tmv.tm_sec >= 0 && tmv.tm_sec <= 19;
}

SuperviseResult SupervisePass(SuperviseState* st, const SuperviseHooks& hooks,
                              volatile int* update_flag, time_t now)
{
    st->pass++;
    gLastPass = now;
    bool periodic = (st->pass % kSuperviseReportPasses) == 0;
    // Taken and cleared in one atomic step before the report: a set by another thread during
    // the rewrite stays for the next pass.
    bool flagged =
        update_flag != nullptr && __atomic_exchange_n(update_flag, 0, __ATOMIC_ACQ_REL) != 0;
    if (periodic || flagged) {
        if (hooks.walk != nullptr) {
            hooks.walk();
        }
        uint32_t loop = 0;
        int state = 0;
        if (hooks.bindHeartbeat != nullptr && hooks.bindHeartbeat(&loop, &state)) {
            PutLogs("<Main> BIND HB = %d, State = %d\n", static_cast<int>(loop), state);
        }
    }
    if ((st->pass % kSuperviseHangPasses) == kSuperviseHangOffset) {
        bool hang = false;
        CheckLiveness(st, hooks, &hang);
        if (hang) {
            return SuperviseResult::kHang;
        }
    }
    if (SuperviseInRebootWindow(now)) {
        DailyReboot(st, hooks, now);
    }
    return SuperviseResult::kGoOn;
}

bool SuperviseAlive()
{
    time_t last = gLastPass.load();
    return !gHangSeen.load() && last != 0 && ClockNow() - last <= kSuperviseAliveSec;
}

SuperviseHooks ServerSuperviseHooks()
{
    SuperviseHooks h;
    h.walk = [] { StreamManagerWalk(gStreamMgr); };
    h.bindHeartbeat = RealBindHeartbeat;
    h.appCounters = RealAppCounters;
    h.dbLog = LogToDbMsg;
    h.reboot = RealReboot;
    return h;
}
