// Signal handling of pzapp. The handlers only do async-signal-safe work: SIGINT, SIGTERM and
// SIGHUP write one byte into a pipe that the main thread waits on (supervision loop and console),
// and the main thread then logs, closes the database and exits on a normal stack. SIGSEGV writes
// its line with write(2) and ends the process by the signal itself, so a supervisor sees the
// crash. SIGPIPE is ignored.
#pragma once

struct sqlite3;

// Installs the handlers (call once). Returns 1, or 0 when the pipe could not be made.
int ServerSignalsInstall();
// Read end of the signal pipe (readable when a signal arrived), -1 before install.
int ServerSignalFd();
// Drains the pipe; logs "signal hup received!" for each SIGHUP. Returns the number of a
// termination signal that arrived (SIGINT or SIGTERM), else 0.
int ServerSignalsServe();
// handleTerm's work on the main thread: logs "[handleTerm] Terminate !", prints the system error
// text, closes *db when open, and ends the process with status 0.
[[noreturn]] void ServerTerminate(sqlite3** db);
// Ends the process with status after closing the log and flushing standard output and error.
// The manager threads are never joined, so static destructors must not run under them (no
// exit()).
[[noreturn]] void ServerExit(int status);
