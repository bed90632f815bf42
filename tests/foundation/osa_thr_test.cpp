// Thread and mutex wrappers: priority clamp, creation where real-time scheduling is refused,
// lock results.
#include "foundation/osa_thr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <sched.h>

#include "foundation/osa_mutex.h"

namespace {

// Atomic because the started thread writes it and the test thread reads it.
std::atomic<int> g_ran{0};
// Reads through the pointer it is given, so the caller's int must stay alive and unchanged until
// the thread is joined.
void* Entry(void* prm)
{
    g_ran.store(*static_cast<int*>(prm));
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
    // The range 1 to 99 gives 1 + 98 / 2 = 50. The bounds come from the system, so the literal 50
    // is only checked for that range.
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
    // Joining first keeps the later change of value from racing with the thread that reads it.
    ASSERT_EQ(pthread_join(thr.hndl, nullptr), 0);
    EXPECT_EQ(g_ran.load(), 42);
    value = 7;
    // A stack size of 0 must be accepted as well.
    ASSERT_EQ(OSA_thrCreate(&thr, Entry, 0, 0, &value), 0);
    ASSERT_EQ(pthread_join(thr.hndl, nullptr), 0);
    EXPECT_EQ(g_ran.load(), 7);
}

TEST(OsaMutex, LockResultsAndTryLockBusy)
{
    OSA_MutexHndl m;
    ASSERT_EQ(OSA_mutexCreate(&m), 0);
    EXPECT_EQ(OSA_mutexLockLog(&m, "Test", "BindMutex"), 0);
    // The same thread already holds the lock, so EBUSY also shows that the mutex is not recursive.
    EXPECT_EQ(OSA_mutexTryLock(&m), EBUSY);
    EXPECT_EQ(OSA_mutexUnlockLog(&m, "Test", "BindMutex"), 0);
    EXPECT_EQ(OSA_mutexTryLock(&m), 0);
    EXPECT_EQ(OSA_mutexUnlock(&m), 0);
    {
        OsaLock g(&m);
        EXPECT_EQ(OSA_mutexTryLock(&m), EBUSY);
    }
    // Succeeds only if the guard released the mutex at the closing brace.
    EXPECT_EQ(OSA_mutexTryLock(&m), 0);
    // POSIX leaves destroying a locked mutex undefined, so it is unlocked before the delete.
    OSA_mutexUnlock(&m);
    EXPECT_EQ(OSA_mutexDelete(&m), 0);
}
