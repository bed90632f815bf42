// KLSP status reporter (Klsp_Routine) and one report (Klsp_OpenAndSend).
//
// Thread: Klsp_Routine only; the figures are read without locks (plain published values) through
// the sources table. gWakeMutex guards the stop request, an eventfd wakes the thread; it polls in
// 1 s steps and compares the time of day (ClockNow), so tests move the clock. The reply wait is a
// poll of at most 10 s (the 5 s pause and the 5 s wait), cut short by a stop request.
// The CPU figure comes from one batch run of the process monitor (tool runner, its output
// parsed here); free memory from /proc/meminfo (through PlatformPath). No shell is used.
#include "monitor/app_klsp.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "foundation/bytes.h"
#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/database.h"
#include "foundation/log.h"
#include "foundation/platform.h"
#include "foundation/socket.h"
#include "foundation/text.h"
#include "foundation/thread.h"
#include "netsvc/wanip.h"

namespace {

constexpr int kKlspPri = 2;
constexpr int kReplyWaitMs = 10000;
constexpr int kReplyMax = 512;
constexpr int kTopBudgetMs = 10000;
// Longest version text KlspEncode copies. It is well below the 24-byte field, so the rest of that
// field stays zero.
constexpr size_t kVersionChars = 11;
constexpr const char* kTag = "Klsp_OpenAndSend";

// Copied by value in KlspMgrStart, so the caller's table need not outlive the call, though the
// functions it points to must.
KlspSources gSources;
std::mutex gWakeMutex;
// Opened by the first KlspMgrStart and kept open across stop and restart; -1 means not opened yet.
int gWakeFd = -1;       // eventfd written by KlspMgrQuit
bool gQuit = false;     // gWakeMutex
// Stays true until KlspMgrQuit has joined the thread, so a start during shutdown creates no second
// reporter.
bool gRunning = false;  // gWakeMutex
OSA_ThrHndl gThread;
int gSock = -1;               // reporter thread only
char gServerIp[64] = {};      // reporter thread only
int gServerPort = kKlspPort;  // reporter thread only
time_t gStartTime = 0;        // set by KlspMgrStart before the thread starts

// Copies at most max_chars bytes and writes no terminator. Callers pass a zeroed field and a
// max_chars below width, so at least one zero byte always follows the text. strnlen stops at
// width, so a longer source is cut, not overrun.
void PutText(uint8_t* field, size_t width, const char* text, size_t max_chars)
{
    size_t n = strnlen(text, width);
    if (n > max_chars) {
        n = max_chars;
    }
    memcpy(field, text, n);
}

bool Stopping()
{
    std::lock_guard<std::mutex> g(gWakeMutex);
    return gQuit;
}

// Column col (1-based) of the first line of top's batch output that mentions the server.
std::string TopColumn(const std::string& out, int col)
{
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        // The first line naming the server decides: if it has fewer than col words the result is
        // empty, and later lines are not tried.
        if (line.find("pzapp") == std::string::npos) {
            continue;
        }
        std::istringstream words(line);
        std::string w;
        for (int i = 1; words >> w; i++) {
            if (i == col) {
                return w.substr(0, 31);
            }
        }
        return "";
    }
    return "";
}

uint8_t CpuPercent()
{
    PutLogs("<NSLookUp> cmd[%s]\n", "top -b -n 1 | grep 'pzapp' | awk '{print $8; exit}'");
    std::string out;
    if (PlatformRunToolOutput({"top", "-b", "-n", "1"}, &out, 1 << 20, kTopBudgetMs) != 0) {
        return 0;
    }
    // atof gives 0 for empty or non-numeric text, so a missing line, a word in column 8 and a real
    // zero all lead to column 9. That second look parses the same output again; top is not run
    // twice.
    double v = atof(TopColumn(out, 8).c_str());
    if (v == 0) {
        PutLogs("<NSLookUp> cmd[%s]\n", "top -b -n 1 | grep 'pzapp' | awk '{print $9; exit}'");
        v = atof(TopColumn(out, 9).c_str());
    }
    if (v < 0) {
        v = 0;
    }
    // Clamped before the cast, because converting a double outside the range of uint8_t is
    // undefined. Fractions are dropped: 99.7 becomes 99.
    return uint8_t(v > 255 ? 255 : v);
}

uint32_t FreeMiB()
{
    PutLogs("<NSLookUp> cmd[%s]\n", "grep MemFree /proc/meminfo | awk '{print $2}'");
    std::ifstream f(PlatformPath("/proc/meminfo"));
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("MemFree:", 0) == 0) {
            // Skips the 8 characters of "MemFree:"; strtoul then passes over the padding and stops
            // at the unit. The kernel reports KiB, so 204800 gives 200.
            return uint32_t(strtoul(line.c_str() + 8, nullptr, 10) / 1024);
        }
    }
    return 0;
}

// Looks the status server up; false when it cannot be resolved.
bool ResolveServer()
{
    char endpoint[80] = {};
    LIB_uci_get_str("network.klsp.server", endpoint, sizeof endpoint, "klsp.drivon.net");
    char host[64];
    int port = 0;
    if (!NetEndpointParse(endpoint, host, sizeof host, &port)) {
        PutLogs("**** <%s> network.klsp.server [%s] is no host[:port]\n", kTag, endpoint);
        return false;
    }
    // Without a colon in the setting the port falls back to kKlspPort, whatever the parser left in
    // port.
    if (strchr(endpoint, ':') == nullptr) {
        port = kKlspPort;
    }
    char dns[2][64] = {};
    LIB_uci_get_str("network.eth0.dns0", dns[0], sizeof dns[0], "8.8.8.8");
    LIB_uci_get_str("network.eth0.dns1", dns[1], sizeof dns[1], "168.95.1.1");
    // The second DNS server is asked only when the first gives no answer. The look-up replaces the
    // name in ip with the address, so each pass starts from a fresh copy of host.
    for (const char* d : dns) {
        char ip[64];
        snprintf(ip, sizeof ip, "%s", host);
        if (NsLookUpCommand(ip, sizeof ip, d) == 1) {
            // The stored address and its log line change only when the result differs, so an
            // unchanged server is not logged every hour.
            if (strcmp(ip, gServerIp) != 0 || port != gServerPort) {
                snprintf(gServerIp, sizeof gServerIp, "%s", ip);
                gServerPort = port;
                PutLogs("<%s> Server Ip [%s]\n", kTag, gServerIp);
            }
            return true;
        }
    }
    PutLogs("**** <%s> status server [%s] not resolved, no report\n", kTag, host);
    return false;
}

void* Klsp_Routine(void*)
{
    time_t start = gStartTime;
    time_t last = 0;
    bool first_sent = false;
    for (;;) {
        pollfd p{gWakeFd, POLLIN, 0};
        (void)poll(&p, 1, 1000);
        if (Stopping()) {
            return nullptr;
        }
        // Both the first delay and the interval are measured on ClockNow, while the poll above
        // only sets how often they are checked.
        time_t now = ClockNow();
        if (!first_sent) {
            if (now - start >= kKlspFirstDelaySec) {
                first_sent = true;
                last = now;  // the hour counts from the start of a report
                Klsp_OpenAndSend();
            }
        } else if (now - last > kKlspIntervalSec || now < last) {
            // Also reached when the clock was set back behind last; otherwise the next report
            // would wait until the clock had caught up and a further interval had passed.
            last = now;
            Klsp_OpenAndSend();
        }
    }
}

}  // namespace

// Builds the fixed-layout packet. Zeroing it first supplies the text terminators and the two
// unused bytes at 110 and 111.
void KlspEncode(const KlspReport& r, uint8_t out[kKlspSize])
{
    memset(out, 0, kKlspSize);
    memcpy(out, "KLSP", 4);
    memcpy(out + 4, "0001", 4);
    PutText(out + 8, 20, r.mac, 19);
    PutText(out + 28, 16, r.lan, 15);
    PutText(out + 44, 16, r.wan, 15);
    // The order here is the wire order: entry i lands at 60 + 4 * i, so interval is at 60, streams
    // (i = 7) at 88 and hddErrors at 104. Inserting or moving an entry shifts the figures behind
    // it.
    const uint32_t words[] = {r.interval,      r.freeMiB,      r.hddKiBps,          r.uploadKiBps,
                              r.downloadKiBps, r.boundDevices, r.registeredDevices, r.streams,
                              r.liveSessions,  r.beats,        r.gpsErrors,         r.hddErrors};
    for (size_t i = 0; i < sizeof words / sizeof words[0]; i++) {
        PutU32LE(out + 60 + 4 * i, words[i]);
    }
    out[108] = r.cpu;
    out[109] = r.bootCount;
    PutText(out + 112, 24, r.version, kVersionChars);
    PutU32LE(out + 136, r.now);
    PutText(out + 140, 32, r.zone, 31);
}
// Adds up the field widths, 172 bytes in all. It does not check the literal offsets in KlspEncode,
// which must be changed together with it.
static_assert(kKlspSize == 8 + 20 + 16 + 16 + 12 * 4 + 1 + 1 + 2 + 24 + 4 + 32);

// Sends one report and waits for a reply. Returns 0 only when the socket cannot be opened; an
// unresolved server, a failed send and a missing reply all return 1. The socket is kept for later
// reports until KlspMgrQuit closes it.
int Klsp_OpenAndSend()
{
    bool resolved = ResolveServer();
    if (gSock < 0) {
        gSock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (gSock < 0) {
            PutLogs("**** <%s> socket open failed\n", kTag);
            return 0;
        }
        SocketSetReuse(gSock);
        SocketSetNonBlocking(gSock);
    }
    if (!resolved) {
        return 1;
    }
    KlspReport r;
    LIB_uci_get_str("system.info.mac_addr", r.mac, sizeof r.mac, "");
    LIB_uci_get_str("network.eth0.ip", r.lan, sizeof r.lan, "");
    LIB_uci_get_str("network.eth0.wanip", r.wan, sizeof r.wan, "");
    int boot = 0;
    LIB_uci_get_int("system.info.bootcnt", &boot, 0);
    // Only the low byte travels, so the count wraps: 300 is sent as 44.
    r.bootCount = uint8_t(boot & 0xff);
    LIB_uci_get_str("system.release.ver", r.version, sizeof r.version, "");
    LIB_uci_get_str("network.ntp.zonename", r.zone, sizeof r.zone, "");
    // Runs before the assignments below, so cpu, freeMiB, interval and now hold the values set
    // here even if the callback touched them.
    if (gSources.counters != nullptr) {
        gSources.counters(&r);
    }
    r.cpu = CpuPercent();
    r.freeMiB = FreeMiB();
    r.interval = kKlspIntervalSec;
    r.now = uint32_t(ClockNow());
    uint8_t pkt[kKlspSize];
    KlspEncode(r, pkt);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(gServerPort));
    inet_pton(AF_INET, gServerIp, &to.sin_addr);
    if (SocketSendTo(gSock, pkt, sizeof pkt, &to) == long(sizeof pkt)) {
        PutLogs("<%s> Send KLSP ok\n", kTag);
    } else {
        PutLogs("**** <%s> sendto error! [%s:%d]\n", kTag, gServerIp, gServerPort);
        return 1;
    }
    int64_t start = MonotonicUs();
    for (;;) {
        // Recomputed on each pass, so unrelated datagrams cannot stretch the wait beyond
        // kReplyWaitMs in total.
        int left = MonotonicBudgetLeftMs(start, kReplyWaitMs);
        if (left <= 0 || Stopping()) {
            break;
        }
        pollfd p[2] = {{gSock, POLLIN, 0}, {gWakeFd, POLLIN, 0}};
        // A stop request wakes this poll through gWakeFd; the loop then goes round and leaves at
        // the Stopping() check.
        if (poll(p, 2, left) < 1 || (p[0].revents & POLLIN) == 0) {
            continue;
        }
        uint8_t reply[kReplyMax];
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n =
            recvfrom(gSock, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        // A datagram from another address is dropped and the wait goes on. An accepted reply is
        // only dumped to the log; its content changes nothing.
        if (n > 0 && from.sin_addr.s_addr == to.sin_addr.s_addr) {
            HexDumpBytes(reply, int(n));
            break;
        }
    }
    return 1;
}

int KlspMgrStart(const KlspSources* sources)
{
    std::lock_guard<std::mutex> lock(gWakeMutex);
    if (gRunning) {
        return 1;
    }
    gSources = sources != nullptr ? *sources : KlspSources{};
    gQuit = false;
    // Must precede thread creation, since Klsp_Routine reads it once on entry.
    gStartTime = ClockNow();
    if (gWakeFd < 0) {
        gWakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
    if (gWakeFd < 0 || OSA_thrCreate(&gThread, Klsp_Routine, kKlspPri, 0, nullptr) != 0) {
        PutLogs("**** <%s> Create KLSP Thread Failed\n", kTag);
        return 0;
    }
    gRunning = true;
    return 1;
}

void KlspMgrQuit()
{
    {
        std::lock_guard<std::mutex> lock(gWakeMutex);
        if (!gRunning) {
            return;
        }
        gQuit = true;
        uint64_t one = 1;
        (void)write(gWakeFd, &one, sizeof one);
    }
    // Joined with gWakeMutex released: the thread takes that mutex in Stopping(), so holding it
    // here would deadlock.
    pthread_join(gThread.hndl, nullptr);
    std::lock_guard<std::mutex> lock(gWakeMutex);
    gRunning = false;
    // Reading resets the eventfd counter. Left set, it would make every poll of a restarted
    // reporter return at once.
    uint64_t n = 0;
    (void)read(gWakeFd, &n, sizeof n);
    if (gSock >= 0) {
        close(gSock);
        gSock = -1;
    }
    // Forgetting the address makes the next start store and log the resolved server again.
    gServerIp[0] = '\0';
}
