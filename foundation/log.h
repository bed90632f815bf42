// Logging: PutLogs stamps each line with the local time of day ("%02d:%02d:%02d ") and copies
// it to the enabled sinks in order: daily file ("./log/%04d%02d%02d.log"), remote UDP receiver,
// console, local UDP collector (127.0.0.1:9033). A lock guards the sink state. Passwords never
// reach a log: format them with LogMaskSecret; as a last guard every line is passed through
// LogMaskSecrets before it reaches any sink. Text that came from a peer (device ids, user names,
// URLs, request lines) is logged through LogPeerText, so a control byte in it cannot forge or
// break a line.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <functional>
#include <string>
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

// A copy of text in which the value of every parameter that carries a secret is "******": a
// name ending in "password", "passwd", "pass" or "pwd" (any letter case; a longer name only after
// '_' or '-', so "bypass=" stays) followed by '=' or ':', up to the next '&', ';', ',', blank,
// quote or line end; and the rest of every "Authorization:" header line. Used by PutLogs on every
// line; callers that log a request dump may use it to keep a secret out of their own buffers.
std::string LogMaskSecrets(std::string_view text);

// Peer text made safe for one log line: every byte below 0x20, 0x7f and the backslash are
// written as \xNN (the backslash as "\\"), other bytes as they are; the text ends at its first
// NUL or after max_bytes source bytes. For printf-style use:
//   PutLogs("<Bind> ID[%s]\n", LogPeerText(id).c_str());
// The temporary lives to the end of the full expression, so no buffer is shared.
constexpr size_t kLogPeerTextMax = 256;
class LogPeerText {
public:
    explicit LogPeerText(const char* text, size_t max_bytes = kLogPeerTextMax);
    const char* c_str() const { return buf_; }

private:
    char buf_[kLogPeerTextMax * 4 + 1];
};
// The same escaping for a text of any length (request dumps).
std::string LogEscapePeerText(std::string_view text);

// Tests: every line of PutLogs (stamped) and PutLogs0 is also handed to hook, whatever sinks are
// on; nullptr removes it. The hook runs under the log lock (calls are serialized); it must not
// log itself.
void LogSetTestHook(std::function<void(std::string_view line)> hook);
