// Signal handlers and their main-thread half (see signals.h).
//
// Threads: the handlers run on whichever thread the kernel picks and touch only the pipe's write
// end and errno; ServerSignalsServe and ServerTerminate run on the main thread.
// Deliberately not done in a handler: logging (the log takes a lock), closing the database
// (SQLite takes locks), exit() (runs destructors under running threads).
#include "server/signals.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "foundation/log.h"
#include "foundation/config.h"
#include "foundation/database.h"

namespace {

int gSigPipe[2] = {-1, -1};

constexpr char kByteTerm = 'T';
constexpr char kByteInt = 'I';
constexpr char kByteHup = 'H';

void WriteByte(char b)
{
    if (gSigPipe[1] >= 0) {
        // Non-blocking: a full pipe already holds a pending wake-up, losing this byte is harmless.
        ssize_t n = write(gSigPipe[1], &b, 1);
        (void)n;
    }
}

void OnTerm(int sig)
{
    int saved = errno;
    WriteByte(sig == SIGINT ? kByteInt : kByteTerm);
    errno = saved;
}

void OnHup(int)
{
    int saved = errno;
    WriteByte(kByteHup);
    errno = saved;
}

void OnSegv(int sig)
{
    static const char kLine[] = "[handleTerm] Terminate !\n";
    ssize_t n = write(STDERR_FILENO, kLine, sizeof(kLine) - 1);
    (void)n;
    // SA_RESETHAND restored the default action: a fault re-executes and dumps, a raised signal
    // needs raising again.
    signal(sig, SIG_DFL);
    raise(sig);
}

bool SetHandler(int sig, void (*fn)(int), int flags)
{
    struct sigaction sa {};
    sa.sa_handler = fn;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = flags;
    return sigaction(sig, &sa, nullptr) == 0;
}

}  // namespace

int ServerSignalsInstall()
{
    if (gSigPipe[0] < 0) {
        if (pipe2(gSigPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
            PutLogs("**** <Main> signal pipe: pipe2 failed: %s\n", strerror(errno));
            gSigPipe[0] = gSigPipe[1] = -1;
            return 0;
        }
    }
    signal(SIGPIPE, SIG_IGN);
    SetHandler(SIGHUP, OnHup, SA_RESTART);
    SetHandler(SIGINT, OnTerm, SA_RESTART);
    SetHandler(SIGTERM, OnTerm, SA_RESTART);
    // An alternate stack lets the crash line be written even after a stack overflow.
    static char altStack[64 * 1024];
    stack_t ss{};
    ss.ss_sp = altStack;
    ss.ss_size = sizeof(altStack);
    sigaltstack(&ss, nullptr);
    SetHandler(SIGSEGV, OnSegv, SA_RESETHAND | SA_NODEFER | SA_ONSTACK);
    return 1;
}

int ServerSignalFd()
{
    return gSigPipe[0];
}

int ServerSignalsServe()
{
    int term = 0;
    if (gSigPipe[0] < 0) {
        return 0;
    }
    // Draining ends with EAGAIN; the caller's errno (printed by ServerTerminate) stays as it was.
    int saved = errno;
    char buf[64];
    for (;;) {
        ssize_t n = read(gSigPipe[0], buf, sizeof(buf));
        if (n <= 0) {
            break;
        }
        for (ssize_t i = 0; i < n; i++) {
            if (buf[i] == kByteHup) {
                PutLogs("signal hup received!\n");
            } else if (buf[i] == kByteInt) {
                term = SIGINT;
            } else if (buf[i] == kByteTerm) {
                term = SIGTERM;
            }
        }
    }
    errno = saved;
    return term;
}

void ServerTerminate(sqlite3** db)
{
    PutLogs("[%s] Terminate !\n", "handleTerm");
    perror("");
    if (db != nullptr && *db != nullptr) {
        LIB_closeDataBase(*db);
        *db = nullptr;
    }
    ServerExit(0);
}

void ServerExit(int status)
{
    CloseLog();
    fflush(stdout);
    fflush(stderr);
    _exit(status);
}
