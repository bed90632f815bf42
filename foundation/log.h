// Logging: PutLogs stamps each line with the local time of day ("%02d:%02d:%02d ") and copies
// it to the enabled sinks in order: daily file ("./log/%04d%02d%02d.log"), remote UDP receiver,
// console, local UDP collector (127.0.0.1:9033). A lock guards the sink state. Passwords never
// reach a log: format them with LogMaskSecret.
#pragma once

#include <cstdarg>
#include <functional>
#include <string_view>

extern int gLogDebugEnable;  // console sink, initially 1
extern int gLogFileEnable;   // daily file sink, initially 0
extern int gLogEnable;       // remote UDP sink, initially 0
extern int gHddLogEnable;    // local collector sink, initially 0
extern int gHddLogSockfd;    // -1 when none

void PutLogs(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The caller's text without stamp, cut at 4095 bytes, to the file and console sinks only.
void PutLogs0(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// One log-database row in "/mnt/log/logs.db": time, level, kind, message (values bound).
void LogToDbMsg(int level, int kind, const char* msg);

void ConsolePutEnable(int flag);
void ConsoleLogEnable(int flag);
int initHddLogClient(int flag);  // 0, or -1 when no socket could be made
void RemoteLogInit(const char* ip, int port, int flag);
void CloseLog();

// The text shown in place of a secret: "******" for a non-empty one, "" otherwise.
const char* LogMaskSecret(const char* secret);

// Tests: every line of PutLogs (stamped) and PutLogs0 is also handed to hook, whatever sinks are
// on; nullptr removes it. The hook runs under the log lock (calls are serialized); it must not
// log itself.
void LogSetTestHook(std::function<void(std::string_view line)> hook);
