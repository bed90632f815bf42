// The "-debug" console (see console.h).
//
// Thread: the main thread, after start-up. Waits on standard input and the signal pipe with poll,
// each wait bounded by kConsoleWaitMs; no lock is taken here (the actions take their own).
// Not done here: the shutdown sequence after 'q' (ServerMain runs it).
#include "server/console.h"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

#include "command/app_manager.h"
#include "foundation/log.h"
#include "server/signals.h"
#include "stream/stream_manager.h"
#include "stream/stream_wire.h"
#include "stream/stream_status.h"
#include "vcp/bind_manager.h"

namespace {

enum class Input { kChar, kEnd, kSignal };

// Waits for one character of in_fd, watching sig_fd too.
Input ReadChar(int in_fd, int sig_fd, const ConsoleHooks& hooks, char* out, int* sig)
{
    for (;;) {
        struct pollfd fds[2] = {{in_fd, POLLIN, 0}, {sig_fd, POLLIN, 0}};
        int nfds = sig_fd >= 0 ? 2 : 1;
        int rc = poll(fds, nfds, kConsoleWaitMs);
        if (rc < 0) {
            if (errno == EINTR) {
                continue;
            }
            PutLogs("**** <Main> console: poll failed: errno %d\n", errno);
            return Input::kEnd;
        }
        if (nfds == 2 && (fds[1].revents & POLLIN) != 0 && hooks.serveSignals != nullptr) {
            int s = hooks.serveSignals();
            if (s != 0) {
                *sig = s;
                return Input::kSignal;
            }
        }
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) == 0) {
            continue;
        }
        ssize_t n = read(in_fd, out, 1);
        if (n == 1) {
            return Input::kChar;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        return Input::kEnd;
    }
}

void Run(void (*fn)())
{
    if (fn != nullptr) {
        fn();
    } else {
        PutLogs("<Main> console: this action is not part of this build\n");
    }
}

}  // namespace

void ConsolePrintHelp()
{
    PutLogs("Press 'a' to register TT001011\n");
    PutLogs("Press 'b' to show Bind list.\n");
    PutLogs("Press 'd' to unregister TT001011\n");
    PutLogs("Press 'g' to get device config.\n");
    PutLogs("Press 's' to set device config.\n");
    PutLogs("Press 't' to show Stream List.\n");
    PutLogs("Press 'q' to quit...\n");
}

int ConsoleRun(int in_fd, int sig_fd, const ConsoleHooks& hooks)
{
    for (;;) {
        char key = 0;
        int sig = 0;
        Input in = ReadChar(in_fd, sig_fd, hooks, &key, &sig);
        if (in == Input::kSignal) {
            return sig;
        }
        if (in == Input::kEnd) {
            PutLogs("<Main> console: end of input, quitting\n");
            return 0;
        }
        // The character after a command (the end of line) is read and discarded.
        char discard = 0;
        Input next = ReadChar(in_fd, sig_fd, hooks, &discard, &sig);
        if (next == Input::kSignal) {
            return sig;
        }
        switch (key) {
            case 'a':
                if (hooks.registry != nullptr) {
                    hooks.registry(0);
                }
                break;
            case 'd':
                if (hooks.registry != nullptr) {
                    hooks.registry(1);
                }
                break;
            case 'b':
                Run(hooks.bindList);
                break;
            case 'g':
                Run(hooks.getParam);
                break;
            case 's':
                Run(hooks.setParam);
                break;
            case 't':
                Run(hooks.walk);
                break;
            case 'q':
                return 0;
            default:
                break;
        }
        PutLogs("\n");
        if (next == Input::kEnd) {
            PutLogs("<Main> console: end of input, quitting\n");
            return 0;
        }
    }
}

ConsoleHooks ServerConsoleHooks()
{
    ConsoleHooks h;
    h.registry = AppConsoleRegistry;
    h.bindList = BindConsolePrintRequest;
    h.getParam = BindConsoleGetConfig;
    h.setParam = BindConsoleSetConfig;
    h.walk = [] {
        StreamManagerWalk(gStreamMgr);
        PutLogs0("%s", gStatusJSON);  // the stream list, as written to the status file
    };
    h.serveSignals = ServerSignalsServe;
    return h;
}
