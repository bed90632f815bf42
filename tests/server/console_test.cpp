// The "-debug" console on a pipe: each key runs its action once, the character after a key is
// discarded, 'q' and the end of input leave, a termination signal ends it with its number.
#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

#include "server/console.h"

namespace {

std::string gActions;
int gSignal = 0;

ConsoleHooks RecordingHooks()
{
    ConsoleHooks h;
    h.registry = [](int op) { gActions += op == 0 ? "A" : "D"; };
    h.bindList = [] { gActions += "B"; };
    h.getParam = [] { gActions += "G"; };
    h.setParam = [] { gActions += "S"; };
    h.walk = [] { gActions += "T"; };
    h.serveSignals = [] { return gSignal; };
    return h;
}

struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() { EXPECT_EQ(pipe(fd), 0); }
    ~Pipe()
    {
        for (int f : fd) {
            if (f >= 0) {
                close(f);
            }
        }
    }
    void Write(const std::string& s)
    {
        ASSERT_EQ(write(fd[1], s.data(), s.size()), static_cast<ssize_t>(s.size()));
    }
    void CloseWrite()
    {
        close(fd[1]);
        fd[1] = -1;
    }
};

TEST(Console, KeysRunTheirActionsInOrder)
{
    struct Case {
        const char* input;
        const char* actions;
    };
    const Case cases[] = {
        {"t\nq\n", "T"},
        {"a\nd\nb\ng\ns\nt\nq\n", "ADBGST"},
        {"x\n?\nt\nq\n", "T"},  // unknown keys do nothing
        {"tt", "T"},            // the second 't' is the discarded end of line
        {"tqt\nq\n", "TT"},     // "q" as the discarded character does not quit
        {"q\nt\n", ""},         // nothing after 'q' is read
        {"t\n", "T"},           // end of input quits as well
        {"", ""},
    };
    for (const Case& c : cases) {
        gActions.clear();
        gSignal = 0;
        Pipe in;
        in.Write(c.input);
        in.CloseWrite();
        EXPECT_EQ(ConsoleRun(in.fd[0], -1, RecordingHooks()), 0) << c.input;
        EXPECT_EQ(gActions, c.actions) << c.input;
    }
}

TEST(Console, TerminationSignalEndsTheConsoleWithItsNumber)
{
    gActions.clear();
    gSignal = SIGTERM;
    Pipe in;
    Pipe sig;
    in.Write("t\n");  // pending input does not delay the signal
    sig.Write("T");
    int rc = ConsoleRun(in.fd[0], sig.fd[0], RecordingHooks());
    EXPECT_EQ(rc, SIGTERM);
}

TEST(Console, HupLikeWakeupsDoNotEndTheConsole)
{
    gActions.clear();
    gSignal = 0;  // the pipe is readable but carries no termination
    Pipe in;
    Pipe sig;
    sig.Write("H");
    in.Write("b\nq\n");
    in.CloseWrite();
    EXPECT_EQ(ConsoleRun(in.fd[0], sig.fd[0], RecordingHooks()), 0);
    EXPECT_EQ(gActions, "B");
}

}  // namespace
