// Logging: PutLogs and PutLogs0 with their four sinks (daily file, remote UDP receiver, console,
// local UDP collector), the enable switches and the secret mask.
//
// Threads: every thread logs. Each call formats into its own stack buffer; one mutex
// (g_sink_mutex) guards the sink state: the open file and its path, both sockets, the remote
// address. The enable flags are plain ints written by start-up and the command service and
// read under the lock. The sink code's own messages go to standard output, never through
// PutLogs. LogToDbMsg lives in log_db.cpp (it needs the database layer).
//
// Every line passes the secret mask (MaskSecretsInto) before any sink sees it: a second stack
// buffer, used only when the line holds a secret's name.
//
// Deliberately not done: no allocation per line (the test hook aside), no retry of a failed
// datagram; a failing sink never stops the others.
#include "foundation/log.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/clock.h"
#include "foundation/text.h"
#include "foundation/platform.h"

int gLogDebugEnable = 1;
int gLogFileEnable = 0;
int gLogEnable = 0;
int gHddLogEnable = 0;
int gHddLogSockfd = -1;

namespace {

constexpr size_t kLogLineBytes = 4096;
constexpr size_t kStampChars = 9;  // "hh:mm:ss "
constexpr int kRemoteLogDefaultPort = 55555;
constexpr int kHddLogPort = 9033;
constexpr size_t kIpTextChars = 15;

std::mutex g_sink_mutex;
FILE* g_log_file = nullptr;             // guarded by g_sink_mutex
char g_log_path[512] = {};              // path of g_log_file
int g_remote_sock = -1;                 // guarded by g_sink_mutex
struct sockaddr_in g_remote_addr = {};
char g_remote_ip[kIpTextChars + 1] = {};
int g_remote_port = kRemoteLogDefaultPort;
struct sockaddr_in g_hdd_addr = {};
std::function<void(std::string_view)> g_test_hook;

constexpr char kMask[] = "******";
constexpr size_t kMaskLen = sizeof kMask - 1;

char Lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

bool NameChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-';
}

// text[from, to) ends with word (lower case), case-insensitively.
bool EndsWithWord(const char* text, size_t from, size_t to, const char* word)
{
    size_t n = strlen(word);
    if (to - from < n) {
        return false;
    }
    for (size_t k = 0; k < n; ++k) {
        if (Lower(text[to - n + k]) != word[k]) {
            return false;
        }
    }
    // The word is the whole name, or follows a separator inside it ("new_password").
    return to - from == n || text[to - n - 1] == '_' || text[to - n - 1] == '-';
}

enum class SecretKind { kNone, kValue, kHeader };

// What the name that ends at text[at] (the '=' or ':' there) announces.
SecretKind SecretBefore(const char* text, size_t at)
{
    size_t from = at;
    while (from > 0 && NameChar(text[from - 1])) {
        --from;
    }
    if (from == at) {
        return SecretKind::kNone;
    }
    if (text[at] == ':' && at - from == 13 && EndsWithWord(text, from, at, "authorization")) {
        return SecretKind::kHeader;
    }
    for (const char* w : {"password", "passwd", "pass", "pwd"}) {
        if (EndsWithWord(text, from, at, w)) {
            return SecretKind::kValue;
        }
    }
    return SecretKind::kNone;
}

bool ValueEnd(char c, bool header)
{
    if (c == '\r' || c == '\n' || c == '\0') {
        return true;
    }
    return !header && (c == '&' || c == ';' || c == ',' || c == ' ' || c == '\t' || c == '"' ||
                       c == '\'' || c == ']' || c == ')');
}

// Quick test: could text hold a secret's name at all ("pass", "pwd", "authorization")?
bool MayHoldSecret(const char* text, size_t len)
{
    for (size_t i = 0; i + 3 <= len; ++i) {
        char a = Lower(text[i]);
        if ((a == 'p' && ((Lower(text[i + 1]) == 'a' && i + 4 <= len &&
                           Lower(text[i + 2]) == 's' && Lower(text[i + 3]) == 's') ||
                          (Lower(text[i + 1]) == 'w' && Lower(text[i + 2]) == 'd'))) ||
            (a == 'a' && i + 13 <= len && Lower(text[i + 1]) == 'u' &&
             Lower(text[i + 2]) == 't' && Lower(text[i + 3]) == 'h')) {
            return true;
        }
    }
    return false;
}

// Copies text[0, len) to out (cap bytes, NUL-terminated, cut when full) with every secret value
// masked. Returns the length written.
size_t MaskSecretsInto(const char* text, size_t len, char* out, size_t cap)
{
    if (cap == 0) {
        return 0;
    }
    size_t o = 0;
    auto put = [&](char c) {
        if (o + 1 < cap) {
            out[o++] = c;
        }
    };
    size_t i = 0;
    while (i < len) {
        char c = text[i];
        put(c);
        ++i;
        if (c != '=' && c != ':') {
            continue;
        }
        SecretKind kind = SecretBefore(text, i - 1);
        if (kind == SecretKind::kNone) {
            continue;
        }
        bool header = kind == SecretKind::kHeader;
        if (c == ':') {
            while (i < len && (text[i] == ' ' || text[i] == '\t')) {
                put(text[i++]);
            }
        }
        size_t v = i;
        while (i < len && !ValueEnd(text[i], header)) {
            ++i;
        }
        if (i > v) {
            for (size_t k = 0; k < kMaskLen; ++k) {
                put(kMask[k]);
            }
        }
    }
    out[o] = '\0';
    return o;
}

// The line as the sinks get it: line itself, or masked into spare.
const char* MaskedLine(const char* line, size_t* len, char* spare, size_t cap)
{
    if (!MayHoldSecret(line, *len)) {
        return line;
    }
    *len = MaskSecretsInto(line, *len, spare, cap);
    return spare;
}

void AppendEscaped(char c, char* out, size_t cap, size_t* o)
{
    static const char kHex[] = "0123456789abcdef";
    unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u != 0x7f && u != '\\') {
        if (*o + 1 < cap) {
            out[(*o)++] = c;
        }
        return;
    }
    if (u == '\\') {
        if (*o + 2 < cap) {
            out[(*o)++] = '\\';
            out[(*o)++] = '\\';
        }
        return;
    }
    if (*o + 4 < cap) {
        out[(*o)++] = '\\';
        out[(*o)++] = 'x';
        out[(*o)++] = kHex[u >> 4];
        out[(*o)++] = kHex[u & 15];
    }
}

// initHddLogClient with g_sink_mutex held.
int HddLogClientLocked(int flag)
{
    if (flag == 0) {
        gHddLogEnable = 0;
        printf("<HddLog> Disable \n");
        return 0;
    }
    if (gHddLogSockfd >= 0) {
        close(gHddLogSockfd);
        gHddLogSockfd = -1;
    }
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        printf("<initHddLogClient> get socket failed! %s\n", strerror(errno));
        return -1;
    }
    gHddLogSockfd = s;
    memset(&g_hdd_addr, 0, sizeof g_hdd_addr);
    g_hdd_addr.sin_family = AF_INET;
    g_hdd_addr.sin_port = htons(kHddLogPort);
    g_hdd_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    gHddLogEnable = 1;
    printf("<HddLog> Enable OK\n");
    return 0;
}

// Makes sure the file of the day named by tm is the open one. Lock held.
void FileSinkPrepare(const struct tm& tm)
{
    char name[64];
    snprintf(name, sizeof name, "./log/%04d%02d%02d.log", tm.tm_year + 1900, tm.tm_mon + 1,
             tm.tm_mday);
    std::string path = PlatformPath(name);
    struct stat st;
    bool exists = stat(path.c_str(), &st) == 0;
    bool same = g_log_file != nullptr && path == g_log_path;
    if (exists && same) {
        return;
    }
    if (!exists) {
        std::string dir = PlatformPath("log");
        mkdir(dir.c_str(), 0755);
    }
    if (g_log_file != nullptr) {
        fclose(g_log_file);
        g_log_file = nullptr;
        g_log_path[0] = '\0';
    }
    g_log_file = fopen(path.c_str(), "a");
    if (g_log_file != nullptr) {
        StrCopyN(g_log_path, path.c_str(), sizeof g_log_path);
    }
}

void FileSinkWrite(const char* line, size_t len)
{
    if (g_log_file != nullptr) {
        fwrite(line, 1, len, g_log_file);
        fflush(g_log_file);
    }
}

void RemoteSinkSend(const char* line, size_t len)
{
    if (!gLogEnable || g_remote_sock < 0) {
        return;
    }
    bool allowed = PlatformOutboundAllowed(g_remote_addr.sin_addr.s_addr);
    if (!allowed || sendto(g_remote_sock, line, len, MSG_NOSIGNAL,
                           reinterpret_cast<const struct sockaddr*>(&g_remote_addr),
                           sizeof g_remote_addr) < 0) {
        printf("**** <Binding> sendto error! [%s:%d]\n", g_remote_ip, g_remote_port);
    }
}

void HddSinkSend(const char* line, size_t len)
{
    if (!gHddLogEnable) {
        return;
    }
    if (gHddLogSockfd < 0) {
        printf("[%s] no sockfd \n", "hddLogSend");
        HddLogClientLocked(1);
        return;
    }
    if (sendto(gHddLogSockfd, line, len, MSG_NOSIGNAL,
               reinterpret_cast<const struct sockaddr*>(&g_hdd_addr), sizeof g_hdd_addr) < 0) {
        printf("[%s] send to log server failed !\n", "hddLogSend");
        close(gHddLogSockfd);
        gHddLogSockfd = -1;
        HddLogClientLocked(1);
    }
}

}  // namespace

void PutLogs(const char* fmt, ...)
{
    char line[kLogLineBytes];
    time_t now = ClockNow();
    struct tm tm;
    localtime_r(&now, &tm);
    snprintf(line, sizeof line, "%02d:%02d:%02d ", tm.tm_hour, tm.tm_min, tm.tm_sec);
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line + kStampChars, sizeof line - kStampChars, fmt, ap);
    va_end(ap);
    size_t len = strnlen(line, sizeof line);
    char spare[kLogLineBytes];
    const char* out = MaskedLine(line, &len, spare, sizeof spare);

    std::lock_guard<std::mutex> g(g_sink_mutex);
    if (gLogFileEnable) {
        FileSinkPrepare(tm);
        FileSinkWrite(out, len);
    }
    RemoteSinkSend(out, len);
    if (gLogDebugEnable) {
        fwrite(out, 1, len, stdout);
        fflush(stdout);
    }
    HddSinkSend(out, len);
    if (g_test_hook) {
        g_test_hook(std::string_view(out, len));
    }
}

void PutLogs0(const char* fmt, ...)
{
    char line[kLogLineBytes];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    size_t len = strnlen(line, sizeof line);
    char spare[kLogLineBytes];
    const char* out = MaskedLine(line, &len, spare, sizeof spare);

    std::lock_guard<std::mutex> g(g_sink_mutex);
    if (gLogFileEnable) {
        time_t now = ClockNow();
        struct tm tm;
        localtime_r(&now, &tm);
        FileSinkPrepare(tm);
        FileSinkWrite(out, len);
    }
    if (gLogDebugEnable) {
        fwrite(out, 1, len, stdout);
        fflush(stdout);
    }
    if (g_test_hook) {
        g_test_hook(std::string_view(out, len));
    }
}

void ConsolePutEnable(int flag)
{
    std::lock_guard<std::mutex> g(g_sink_mutex);
    gLogDebugEnable = flag;
}

void ConsoleLogEnable(int flag)
{
    std::lock_guard<std::mutex> g(g_sink_mutex);
    gLogFileEnable = flag;
}

int initHddLogClient(int flag)
{
    std::lock_guard<std::mutex> g(g_sink_mutex);
    return HddLogClientLocked(flag);
}

void RemoteLogInit(const char* ip, int port, int flag)
{
    std::lock_guard<std::mutex> g(g_sink_mutex);
    if (flag == 0) {
        gLogEnable = 0;
        printf("<RemoteLog> Disable \n");
        return;
    }
    gLogEnable = 0;
    // The whole text must be an address: cutting a longer one to 15 characters first could
    // make another, valid address and send the log there.
    struct in_addr whole = {};
    bool valid = ip != nullptr && strnlen(ip, kIpTextChars + 1) <= kIpTextChars &&
                 inet_pton(AF_INET, ip, &whole) == 1;
    StrCopyN(g_remote_ip, ip ? ip : "", sizeof g_remote_ip);
    if (port > 65535 || port <= 0) {
        port = kRemoteLogDefaultPort;
    }
    g_remote_port = port;
    if (g_remote_sock < 0) {
        g_remote_sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (g_remote_sock < 0) {
            printf("**** <RemoteLog> socket failed\n");
            return;
        }
    }
    memset(&g_remote_addr, 0, sizeof g_remote_addr);
    g_remote_addr.sin_family = AF_INET;
    g_remote_addr.sin_port = htons(uint16_t(port));
    g_remote_addr.sin_addr = whole;
    if (!valid) {
        // A text that is no IPv4 address leaves the sink off instead of sending to 0.0.0.0.
        printf("**** <RemoteLog> bad address [%s]\n", g_remote_ip);
        return;
    }
    gLogEnable = 1;
    printf("<RemoteLog> Enable [%s]\n", g_remote_ip);
}

void CloseLog()
{
    std::lock_guard<std::mutex> g(g_sink_mutex);
    if (g_log_file != nullptr) {
        fclose(g_log_file);
        g_log_file = nullptr;
        g_log_path[0] = '\0';
    }
    if (gHddLogEnable && gHddLogSockfd >= 0) {
        close(gHddLogSockfd);
        gHddLogSockfd = -1;
    }
}

const char* LogMaskSecret(const char* secret)
{
    return (secret != nullptr && secret[0] != '\0') ? "******" : "";
}

std::string LogMaskSecrets(std::string_view text)
{
    // A mask is at most kMaskLen bytes longer than the value it replaces (an empty value stays
    // empty), and a value follows a name of at least 3 bytes and its '=': twice the input
    // always holds the result.
    std::string out(text.size() * 2 + 1, '\0');
    size_t n = MaskSecretsInto(text.data(), text.size(), out.data(), out.size());
    out.resize(n);
    return out;
}

LogPeerText::LogPeerText(const char* text, size_t max_bytes)
{
    size_t o = 0;
    if (max_bytes > kLogPeerTextMax) {
        max_bytes = kLogPeerTextMax;
    }
    for (size_t i = 0; text != nullptr && i < max_bytes && text[i] != '\0'; ++i) {
        AppendEscaped(text[i], buf_, sizeof buf_, &o);
    }
    buf_[o] = '\0';
}

std::string LogEscapePeerText(std::string_view text)
{
    std::string out(text.size() * 4 + 1, '\0');
    size_t o = 0;
    for (char c : text) {
        AppendEscaped(c, out.data(), out.size(), &o);
    }
    out.resize(o);
    return out;
}

void LogSetTestHook(std::function<void(std::string_view line)> hook)
{
    std::lock_guard<std::mutex> g(g_sink_mutex);
    g_test_hook = std::move(hook);
}
