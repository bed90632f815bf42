// Thread wrapper: joinable threads with real-time FIFO scheduling at a clamped priority.
//
// Threads: any thread may create threads. The one piece of shared state is the "real-time
// refused" note, an atomic flag so that the fallback is logged once per process.
//
// Where the system refuses FIFO scheduling (pthread_create gives EPERM: containers, desktops
// without the right), the thread is created again with the default attributes and that is
// logged once: otherwise the server could not start there at all.
#include "foundation/thread.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <sched.h>
#include <time.h>

#include "foundation/log.h"

namespace {

std::atomic<bool> g_rt_refused_logged{false};

void ErrorHead(int line)
{
    fprintf(stderr, " ERROR  (%s|%s|%d): ", "osa_thr.c", "OSA_thrCreate", line);
}

}  // namespace

int OSA_thrCreate(OSA_ThrHndl* thr, OSA_ThrEntryFunc entry, uint32_t pri, uint32_t stack_size,
                  void* prm)
{
    pthread_attr_t attr;
    int status = pthread_attr_init(&attr);
    if (status != 0) {
        ErrorHead(18);
        fprintf(stderr, "OSA_thrCreate() - Could not initialize thread attributes\n");
        return status;
    }
    if (stack_size != 0) {
        pthread_attr_setstacksize(&attr, stack_size);
    }
    status = pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    status |= pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
    struct sched_param param = {};
    param.sched_priority = OSA_thrClampPri(pri);
    status |= pthread_attr_setschedparam(&attr, &param);
    if (status != 0) {
        ErrorHead(38);
        fprintf(stderr, "OSA_thrCreate() - Could not initialize thread attributes\n");
        pthread_attr_destroy(&attr);
        return status;
    }
    status = pthread_create(&thr->hndl, &attr, entry, prm);
    if (status == EPERM) {
        // No right to real-time scheduling: same thread, default policy.
        pthread_attr_setinheritsched(&attr, PTHREAD_INHERIT_SCHED);
        status = pthread_create(&thr->hndl, &attr, entry, prm);
        if (status == 0 && !g_rt_refused_logged.exchange(true)) {
            PutLogs("<Thread> real-time scheduling refused (EPERM): threads run with the "
                    "default policy\n");
        }
    }
    if (status != 0) {
        ErrorHead(46);
        fprintf(stderr, "OSA_thrCreate() - Could not create thread [%d]\n", status);
    }
    pthread_attr_destroy(&attr);
    return status;
}

int OSA_thrClampPri(uint32_t pri)
{
    int min_pri = sched_get_priority_min(SCHED_FIFO);
    int max_pri = sched_get_priority_max(SCHED_FIFO);
    int64_t want = int64_t(pri);
    if (want < min_pri) {
        want = min_pri;
    }
    if (want > max_pri) {
        want = max_pri;
    }
    return int(want);
}

uint32_t OSA_thrMiddlePri()
{
    int min_pri = sched_get_priority_min(SCHED_FIFO);
    int max_pri = sched_get_priority_max(SCHED_FIFO);
    return uint32_t(min_pri + (max_pri - min_pri) / 2);
}

void OSA_waitUs(uint32_t us)
{
    struct timespec ts;
    ts.tv_sec = us / 1000000;
    ts.tv_nsec = long(us % 1000000) * 1000;
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}
