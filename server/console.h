// The "-debug" test console: reads one command character at a time from standard input (each
// followed by one more character that is read and discarded, the end of line) and runs the
// action of that key. 'q' leaves the console; the caller then runs the shutdown sequence.
// End of input counts as 'q', so a closed standard input never spins.
#pragma once

constexpr const char* kConsoleTestDevice = "TT001011";  // keys 'a' and 'd'
constexpr const char* kConsoleTestVehicle = "ACD-9099";
constexpr const char* kConsoleTestDriver = "Console Test";
constexpr int kConsoleWaitMs = 1000;  // upper bound of one wait for input or a signal

struct ConsoleHooks {
    void (*registry)(int op) = nullptr;  // op 0 register, 1 unregister the test device
    void (*bindList)() = nullptr;        // the bind manager logs its bound-device list
    void (*getParam)() = nullptr;        // BindGetParameter of "TT888866", channel 1
    void (*setParam)() = nullptr;        // BindSetParameter of "TT888866", channel 1
    void (*walk)() = nullptr;            // StreamManagerWalk (stream list and status file)
    // Called when sig_fd is readable: the number of a termination signal, else 0.
    int (*serveSignals)() = nullptr;
};

// Logs the help lines.
void ConsolePrintHelp();
// Runs the console on in_fd; sig_fd (-1 for none) is watched as well. Returns 0 after 'q' or
// the end of input, or the number of the termination signal that ended it.
int ConsoleRun(int in_fd, int sig_fd, const ConsoleHooks& hooks);
// The hooks wired to the managers this build contains.
ConsoleHooks ServerConsoleHooks();
