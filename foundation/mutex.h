// Mutex wrappers: default (non-recursive) POSIX mutexes embedded in the structures they guard.
// Callers never test lock results; use OsaLock so every early return unlocks.
#pragma once

#include <pthread.h>

struct OSA_MutexHndl {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
};

int OSA_mutexCreate(OSA_MutexHndl* m);   // 0 or the error code (logged to stderr)
int OSA_mutexDelete(OSA_MutexHndl* m);   // always 0
int OSA_mutexLock(OSA_MutexHndl* m);     // 0 or the error code
int OSA_mutexUnlock(OSA_MutexHndl* m);   // 0 or the error code
int OSA_mutexTryLock(OSA_MutexHndl* m);  // 0 when taken, the busy code otherwise
// As Lock/Unlock; caller and lock names are for diagnostics only, nothing is written.
int OSA_mutexLockLog(OSA_MutexHndl* m, const char* caller, const char* lock_name);
int OSA_mutexUnlockLog(OSA_MutexHndl* m, const char* caller, const char* lock_name);

// Scoped lock over an OSA_MutexHndl.
class OsaLock {
public:
    explicit OsaLock(OSA_MutexHndl* m) : m_(m) { OSA_mutexLock(m_); }
    ~OsaLock() { OSA_mutexUnlock(m_); }
    OsaLock(const OsaLock&) = delete;
    OsaLock& operator=(const OsaLock&) = delete;

private:
    OSA_MutexHndl* m_;
};
