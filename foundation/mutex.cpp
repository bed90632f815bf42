// Mutex wrappers over default (non-recursive) POSIX mutexes.
//
// Threads: any. Results are returned, never logged, except a failed create, which is written
// to standard error with the system's fixed texts (no PutLogs: logging itself uses locks).
#include "foundation/mutex.h"

#include <cstdio>

int OSA_mutexCreate(OSA_MutexHndl* m)
{
    int status = pthread_mutex_init(&m->lock, nullptr);
    if (status != 0) {
        fprintf(stderr, " ERROR  (%s|%s|%d): ", "osa_mutex.c", "OSA_mutexCreate", 16);
        fprintf(stderr, "OSA_mutexCreate() = %d \r\n", status);
    }
    return status;
}

int OSA_mutexDelete(OSA_MutexHndl* m)
{
    pthread_mutex_destroy(&m->lock);
    return 0;
}

int OSA_mutexLock(OSA_MutexHndl* m) { return pthread_mutex_lock(&m->lock); }

int OSA_mutexUnlock(OSA_MutexHndl* m) { return pthread_mutex_unlock(&m->lock); }

int OSA_mutexTryLock(OSA_MutexHndl* m) { return pthread_mutex_trylock(&m->lock); }

int OSA_mutexLockLog(OSA_MutexHndl* m, const char* caller, const char* lock_name)
{
    (void)caller;
    (void)lock_name;
    return pthread_mutex_lock(&m->lock);
}

int OSA_mutexUnlockLog(OSA_MutexHndl* m, const char* caller, const char* lock_name)
{
    (void)caller;
    (void)lock_name;
    return pthread_mutex_unlock(&m->lock);
}
