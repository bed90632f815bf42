// Thread and mutex wrappers: priority clamp, creation where real-time scheduling is refused,
// lock results.
#include "foundation/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <sched.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/log.h"

#include "foundation/mutex.h"

namespace {

std::atomic<int> g_ran{0};
void* Entry(void* prm)
{
    g_ran.store(*static_cast<int*>(prm));
    return nullptr;
}

void* PolicyEntry(void* prm)
{
    int policy = -1;
    sched_param sp{};
    pthread_getschedparam(pthread_self(), &policy, &sp);
    static_cast<std::atomic<int>*>(prm)->store(policy);
    return nullptr;
}

}  // namespace

TEST(OsaThr, PriorityIsClampedToTheFifoRange)
{
    int min_pri = sched_get_priority_min(SCHED_FIFO);
    int max_pri = sched_get_priority_max(SCHED_FIFO);
    EXPECT_EQ(OSA_thrClampPri(0), min_pri);
    EXPECT_EQ(OSA_thrClampPri(200), max_pri);
    EXPECT_EQ(OSA_thrClampPri(2), 2 < min_pri ? min_pri : 2);
    EXPECT_EQ(OSA_thrMiddlePri(), uint32_t(min_pri + (max_pri - min_pri) / 2));
    if (min_pri == 1 && max_pri == 99) {
        EXPECT_EQ(OSA_thrMiddlePri(), 50u);
    }
}

TEST(OsaThr, CreatesAndRunsTheEntryWithItsArgument)
{
    // Runs with FIFO where allowed, with the default policy where the system refuses it.
    int value = 42;
    OSA_ThrHndl thr;
    ASSERT_EQ(OSA_thrCreate(&thr, Entry, 200, 256 * 1024, &value), 0);
    ASSERT_EQ(pthread_join(thr.hndl, nullptr), 0);
    EXPECT_EQ(g_ran.load(), 42);
    value = 7;
    ASSERT_EQ(OSA_thrCreate(&thr, Entry, 0, 0, &value), 0);
    ASSERT_EQ(pthread_join(thr.hndl, nullptr), 0);
    EXPECT_EQ(g_ran.load(), 7);
}

// Where real-time scheduling is refused (no right, RTPRIO limit 0), threads are still made,
// with the default policy, and the refusal is logged once however many threads follow.
TEST(OsaThr, RefusedRealTimeFallsBackAndLogsOnce)
{
    // The note is once per process and a fork inherits it: when this process was refused
    // already (its threads run without FIFO), the child must log nothing more.
    std::atomic<int> policy{-1};
    OSA_ThrHndl probe;
    ASSERT_EQ(OSA_thrCreate(&probe, PolicyEntry, 60, 0, &policy), 0);
    ASSERT_EQ(pthread_join(probe.hndl, nullptr), 0);
    const int want_lines = policy.load() == SCHED_FIFO ? 1 : 0;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (geteuid() == 0 && setuid(65534) != 0) {
            _exit(10);  // root keeps the right to real-time: drop it
        }
        rlimit none{0, 0};
        if (setrlimit(RLIMIT_RTPRIO, &none) != 0) {
            _exit(11);
        }
        int lines = 0;
        LogSetTestHook([&lines](std::string_view l) {
            lines += l.find("real-time scheduling refused") != std::string_view::npos;
        });
        for (int i = 0; i < 3; ++i) {
            int value = 100 + i;
            OSA_ThrHndl thr;
            if (OSA_thrCreate(&thr, Entry, 60, 0, &value) != 0 ||
                pthread_join(thr.hndl, nullptr) != 0 || g_ran.load() != value) {
                _exit(12);
            }
        }
        LogSetTestHook(nullptr);
        _exit(lines == want_lines ? 0 : 20 + lines);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10-12: set-up or creation failed; 20+n: n lines";
}

TEST(OsaMutex, LockResultsAndTryLockBusy)
{
    OSA_MutexHndl m;
    ASSERT_EQ(OSA_mutexCreate(&m), 0);
    EXPECT_EQ(OSA_mutexLockLog(&m, "Test", "BindMutex"), 0);
    EXPECT_EQ(OSA_mutexTryLock(&m), EBUSY);
    EXPECT_EQ(OSA_mutexUnlockLog(&m, "Test", "BindMutex"), 0);
    EXPECT_EQ(OSA_mutexTryLock(&m), 0);
    EXPECT_EQ(OSA_mutexUnlock(&m), 0);
    {
        OsaLock g(&m);
        EXPECT_EQ(OSA_mutexTryLock(&m), EBUSY);
    }
    EXPECT_EQ(OSA_mutexTryLock(&m), 0);
    OSA_mutexUnlock(&m);
    EXPECT_EQ(OSA_mutexDelete(&m), 0);
}
