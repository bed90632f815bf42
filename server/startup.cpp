// Start-up of pzapp: banner, storage start, boot counter, port repair, WAN address and disk check,
// signals, log sink, database, the managers in their fixed order, wiring, late services, then the
// supervision loop or the console (see server.h).
//
// Thread: the main thread only; the managers it starts create their own threads. Nothing here
// takes a lock of its own. The manager objects are static (one each, never freed); the process
// ends through ServerExit (no static destructors under running threads).
// Not done here: any manager's work, and an orderly shutdown in supervision mode (there is none:
// a termination signal ends the process after closing the database).
#include "server/server.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/clock.h"
#include "foundation/log.h"
#include "foundation/config.h"
#include "foundation/database.h"
#include "foundation/platform.h"
#include "monitor/app_eventnotify.h"
#include "netsvc/users.h"
#include "netsvc/wanip.h"
#include "server/console.h"
#include "server/signals.h"
#include "server/supervise.h"
#include "storage/bkt_rec.h"
#include "stream/pz_transfproto.h"
#include "vcp/bind_manager.h"
#include "web/web_api.h"

int gCommandPort = kDefaultCommandPort;
sqlite3* gDb = nullptr;

namespace {

constexpr const char* kBootKey = "system.info.bootcnt";
constexpr char kRootJoined[] = "--root=";
constexpr size_t kRootJoinedLen = sizeof(kRootJoined) - 1;

// ---- start table -----------------------------------------------------------------------------
// One line per manager, in the fixed start order. required: a failure ends the process.
// Managers whose modules are not built yet are listed as comments where they belong.
struct StartEntry {
    const char* name;
    int (*start)();  // 1 = started
    bool required;
};

// The web side (API, /metrics, /healthz): its services, and the stream port's hand-over.
bool ServerStartWeb()
{
    WebServices s;
    s.bind = gBindMgr;
    s.stream = gStreamMgr;
    s.db = gDb;
    s.alive = SuperviseAlive;
    s.checkUser = CheckUserGetList;
    if (!WebServerStart(s, 0)) {
        return false;
    }
    return true;
}

const StartEntry kStartTable[] = {
    {"BindManagerInit", [] { return BindManagerInit(gBindMgr) != 0 ? 1 : 0; }, true},
    // {"AppManagerInit", [] { return AppManagerInit(gAppMgr) ? 1 : 0; }, true},
    {"StreamManagerInit", [] { return StreamManagerInit(gStreamMgr) ? 1 : 0; }, true},
    // {"EventMgrStart", [] { return EventMgrStart() ? 1 : 0; }, true},
    // {"AudioMgrStart", [] { return AudioMgrStart() ? 1 : 0; }, true},
    {"PushMgrStart", [] { return PushMgrStart(gPushMgr); }, false},
    {"WebServerStart", [] { return ServerStartWeb() ? 1 : 0; }, false},
    // {"FenceInit", [] { return FenceInit(gFenceMgr); }, false},
    // {"RouteInit", [] { return RouteInit(gRouteMgr); }, false},
    // {"KlspMgrStart", [] { return KlspMgrStart(gBindMgr); }, false},
};

struct PortSetting {
    const char* key;
    int def;
    const char* repairLog;  // printf text with the default
    int* target;
};

int ReadPort(const PortSetting& p, bool* repaired)
{
    int v = p.def;
    LIB_uci_get_int(p.key, &v, p.def);
    if (v < 1 || v > 65535) {
        // Above 65535 is no port either; it gets the same repair as a value below 1.
        v = p.def;
        PutLogs(p.repairLog, p.def);
        if (LIB_uci_set_int(p.key, p.def) != 0) {
            PutLogs("**** <Main> could not store %s\n", p.key);
        }
        *repaired = true;
    }
    *p.target = v;
    return v;
}

// The folder of the project's own tools (the `uci` program): beside pzapp when installed, or
// the build tree's tools folder (pzapp in BUILD/server, the tools in BUILD/tools).
void SetToolDirFromExe()
{
    char exe[PATH_MAX] = {};
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n <= 0) {
        return;
    }
    exe[n] = '\0';
    std::string dir(exe);
    size_t slash = dir.rfind('/');
    if (slash == std::string::npos) {
        return;
    }
    dir.resize(slash);
    struct stat st {};
    std::string built = dir + "/../tools";
    if (stat((dir + "/uci").c_str(), &st) != 0 && stat((built + "/uci").c_str(), &st) == 0) {
        PlatformSetToolDir(built);
    } else {
        PlatformSetToolDir(dir);
    }
}

// A termination signal. The bind manager's receive thread writes GPS rows through gDb: its
// threads are stopped (joined, each wait bounded) before the handle is closed, so no statement
// can run on a closed or freed handle. The stream manager holds the handle but never uses it.
[[noreturn]] void Terminate()
{
    // The web thread answers track and event queries through gDb: it stops first (its wait is
    // bounded by one wake-up).
    WebServerStop();
    BindManagerQuit(gBindMgr);
    gBindMgr->db = nullptr;
    gStreamMgr->db = nullptr;
    ServerTerminate(&gDb);
}

// Waits kSupervisePassMs on the signal pipe (a SIGHUP only shortens one wait's slice).
void SuperviseWait()
{
    const uint64_t kNsPerMs = 1000000;
    struct timespec start {};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        struct timespec now {};
        clock_gettime(CLOCK_MONOTONIC, &now);
        int64_t spent = (static_cast<int64_t>(now.tv_sec - start.tv_sec) * 1000) +
                        ((now.tv_nsec - start.tv_nsec) / static_cast<int64_t>(kNsPerMs));
        int left = kSupervisePassMs - static_cast<int>(spent);
        if (left <= 0) {
            return;
        }
        struct pollfd pfd = {ServerSignalFd(), POLLIN, 0};
        int rc = poll(&pfd, pfd.fd >= 0 ? 1 : 0, left);
        if (rc > 0 && (pfd.revents & POLLIN) != 0) {
            if (ServerSignalsServe() != 0) {
                Terminate();
            }
        }
    }
}

[[noreturn]] void SuperviseForever()
{
    PutLogs("<Main> start-up done, supervising\n");
    SuperviseState st;
    SuperviseHooks hooks = ServerSuperviseHooks();
    for (;;) {
        if (SupervisePass(&st, hooks, &gUpdateJSON, ClockNow()) == SuperviseResult::kHang) {
            ServerExit(0);
        }
        SuperviseWait();
    }
}

int ConsoleAndShutdown()
{
    ConsolePrintHelp();
    int sig = ConsoleRun(STDIN_FILENO, ServerSignalFd(), ServerConsoleHooks());
    if (sig != 0) {
        Terminate();
    }
    PutLogs("Sleep 2 Sec for Bind Manager Quit ...\n");
    BindManagerQuit(gBindMgr);
    PutLogs("Sleep 2 Sec for App Manager Quit ...\n");
    // AppManagerQuit(gAppMgr): the command service is not built yet.
    // The web side reads the slots and the database: it stops before them.
    WebServerStop();
    PutLogs("Sleep 2 Sec for Stream Manager Quit ...\n");
    StreamManagerQuit(gStreamMgr);
    // EventMgrQuit(): the event notifier is not built yet.
    PushMgrQuit(gPushMgr);
    if (gDb != nullptr) {
        LIB_closeDataBase(gDb);
        gDb = nullptr;
    }
    CloseLog();
    return 1;
}

}  // namespace

bool ServerParseArgs(int argc, const char* const* argv, ServerArgs* out, std::string* error)
{
    *out = ServerArgs{};
    int rest = 0;
    const char* only = nullptr;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--root") == 0) {
            if (i + 1 >= argc || argv[i + 1][0] == '\0') {
                *error = "--root needs a folder";
                return false;
            }
            out->root = argv[++i];
            continue;
        }
        // "--root=DIR" too: taken as a plain argument it would select the recorder profile.
        if (strncmp(argv[i], kRootJoined, kRootJoinedLen) == 0) {
            if (argv[i][kRootJoinedLen] == '\0') {
                *error = "--root needs a folder";
                return false;
            }
            out->root = argv[i] + kRootJoinedLen;
            continue;
        }
        rest++;
        only = argv[i];
    }
    out->debug = rest == 1 && strcmp(only, "-debug") == 0;
    return true;
}

void ServerLogBanner()
{
    PutLogs("\n\n");
    PutLogs("===============================================\n");
    PutLogs("\t\tDrivon Server    \n");
    PutLogs("===============================================\n");
}

int ServerCountBoot()
{
    int count = 0;
    LIB_uci_get_int(kBootKey, &count, 0);
    if (count < 0 || count == INT_MAX) {
        count = 0;  // a damaged counter starts again rather than overflowing
    }
    count++;
    LIB_uci_set_int(kBootKey, count);
    if (LIB_uci_commit("system") != 0) {
        PutLogs("**** <Main> commit system failed (boot count %d)\n", count);
    }
    return count;
}

int ServerReadPorts()
{
    const PortSetting ports[] = {
        {"protocol.port.heartbeat", kDefaultBindPort, "**** HeartBeat port error, set to %d\n",
         &gBindPort},
        {"protocol.port.appcommand", kDefaultCommandPort, "**** Command port error, set to %d\n",
         &gCommandPort},
        {"protocol.port.streaming", kDefaultStreamPort, "**** Stream port error, set to %d\n",
         &gStreamPort},
    };
    int repaired = 0;
    for (const PortSetting& p : ports) {
        bool r = false;
        ReadPort(p, &r);
        repaired += r ? 1 : 0;
    }
    int cover = kDefaultCoverSec;
    LIB_uci_get_int("event.event.duration", &cover, kDefaultCoverSec);
    gCoverSec = cover;
    if (repaired > 0 && LIB_uci_commit("protocol") != 0) {
        PutLogs("**** commit protocol failed\n");
    }
    PutLogs("Port Listen, HeartBeat[%d] Command[%d] Stream[%d]\n", gBindPort, gCommandPort,
            gStreamPort);
    return repaired;
}

void ServerApplyOutboundPolicy()
{
    if (!PlatformIsSandbox()) {
        PlatformSetOutboundAllowed(true);
        return;
    }
    int allow = 0;
    LIB_uci_get_int(kOutboundKey, &allow, 0);
    PlatformSetOutboundAllowed(allow == 1);
    PutLogs("<Main> sandbox %s, outbound %s\n", PlatformRoot().c_str(),
            allow == 1 ? "allowed" : "loopback only");
}

void ServerOpenDatabase()
{
    if (initHddLogClient(1) != 0) {
        PutLogs("**** <Main> local log sink not available\n");
    }
    if (SystemOpenDB(&gDb) == 1 && gDb != nullptr) {
        PutLogs("#### Sqlite is thread-safe = %d\n", LIB_CheckThdSave());
    }
    // The handle's owners: bind manager (GPS intake) and stream manager (clip marks).
    gBindMgr->db = gDb;
    gStreamMgr->db = gDb;
}

int ServerStartManagers()
{
    bool ok = true;
    for (const StartEntry& e : kStartTable) {
        int started = e.start();
        if (e.required && started == 0) {
            PutLogs("**** <Main> %s failed\n", e.name);
            ok = false;
        }
    }
    if (!ok) {
        PutLogs("**** Starting System Failed\n");
        return 0;
    }
    return 1;
}

void ServerWireManagers()
{
    gStreamMgr->bindList = &gBindMgr->deviceList;
    gStreamMgr->bindMutex = &gBindMgr->BindMutex;
    // Command manager: device list, its lock and the 60 stream slots (not built yet).
}

void ServerLateStart()
{
    CountTotalDevice();
    if (gDb != nullptr) {
        LIB_deleteOldInfo(gDb);
    }
    // DdnsUpdateNow() and SearcherStart(): DDNS updater and discovery are not built yet.
    std::string status = PlatformPath(kStatusFilePath);
    if (unlink(status.c_str()) != 0 && errno != ENOENT) {
        PutLogs("**** <Main> could not remove %s: %s\n", status.c_str(), strerror(errno));
    }
}

int ServerMain(int argc, char** argv)
{
    ServerArgs args;
    std::string error;
    if (!ServerParseArgs(argc, argv, &args, &error)) {
        fprintf(stderr, "pzapp: %s\nusage: pzapp [--root DIR] [-debug]\n", error.c_str());
        return 2;
    }
    PlatformSetRoot(args.root);
    SetToolDirFromExe();

    ServerLogBanner();
    StartStorage();
    ServerCountBoot();
    ServerReadPorts();
    ServerApplyOutboundPolicy();
    StartSystem();
    // DVR_autoFormatHddCheck(): disk preparation is not built yet.
    if (args.debug) {
        ConsolePutEnable(1);
    }
    ServerSignalsInstall();
    ServerOpenDatabase();
    // Linked before the managers start (and again after, should a start reset them), so no
    // manager thread can ever see the links missing.
    ServerWireManagers();
    // Before the stream listener runs; the hand-over declines while the web thread is down.
    gStreamMgr->webLogin = StreamServer_WebLogin;
    if (ServerStartManagers() == 0) {
        ServerExit(0);
    }
    ServerWireManagers();
    ServerLateStart();
    if (!args.debug) {
        SuperviseForever();
    }
    return ConsoleAndShutdown();
}
