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

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "command/app_manager.h"
#include "foundation/clock.h"
#include "foundation/log.h"
#include "foundation/media_buffer.h"
#include "foundation/config.h"
#include "foundation/database.h"
#include "foundation/platform.h"
#include "monitor/app_eventnotify.h"
#include "monitor/app_klsp.h"
#include "monitor/pz_fence.h"
#include "monitor/pz_routeplan.h"
#include "netsvc/ddns.h"
#include "netsvc/event_notify.h"
#include "netsvc/searcher.h"
#include "netsvc/talk_relay.h"
#include "netsvc/users.h"
#include "netsvc/wanip.h"
#include "playback/pz_media.h"
#include "server/console.h"
#include "server/signals.h"
#include "server/supervise.h"
#include "storage/bkt_rec.h"
#include "storage/disk_prepare.h"
#include "stream/rec_index.h"
#include "stream/record_writer.h"
#include "stream/stream_cover.h"
#include "stream/stream_manager.h"
#include "stream/stream_status.h"
#include "vcp/bind_manager.h"
#include "web/web_api.h"

sqlite3* gDb = nullptr;

namespace {

constexpr const char* kBootKey = "system.info.bootcnt";
constexpr char kRootJoined[] = "--root=";
constexpr size_t kRootJoinedLen = sizeof(kRootJoined) - 1;

// ---- services handed to the managers ----------------------------------------------------------
// The stream port's table of what it calls in other modules.
StreamServices ServerStreamServices()
{
    StreamServices s;
    s.bind = gBindMgr;
    s.mediaRing = &gMediaBuf;
    s.mapIdx = StreamMapIdx;
    s.writerThd = WriterRecordThd;
    s.coverCheck = StreamServer_CheckIsCover;
    s.coverThd = DeviceCoverThd;
    s.rmpInit = RmpInit;
    s.rmpQuit = [] { RmpQuit(); };
    s.playbackRequest = MediaPlaybackRequest;
    // The hand-over declines while the web thread is down.
    s.webLogin = StreamServer_WebLogin;
    s.fatal = [](int code) { std::exit(code); };
    return s;
}

int PendingEvents()
{
    OsaLock lock(&gBindMgr->EventListMutex);
    return int(gBindMgr->eventList.count);
}

bool VehicleBeatAddr(const char* id, uint32_t* ip_be)
{
    OsaLock lock(&gBindMgr->BindMutex);
    BindDevice* b = BindFindById(gBindMgr, id);
    if (b == nullptr) {
        return false;
    }
    *ip_be = b->peerAddr.sin_addr.s_addr;
    return true;
}

void VehicleTalkActive(const char* id, int on)
{
    OsaLock lock(&gBindMgr->BindMutex);
    BindDevice* b = BindFindById(gBindMgr, id);
    if (b != nullptr) {
        b->talkActive = on;
    }
}

void KlspCounters(KlspReport* r)
{
    r->hddKiBps = uint32_t(gHddBps.load()) / 1024;
    r->uploadKiBps = uint32_t(gUploadBps.load()) / 1024;
    r->downloadKiBps = uint32_t(gDownloadBps.load()) / 1024;
    r->boundDevices = uint32_t(BindDeviceCount(gBindMgr));
    r->registeredDevices = uint32_t(gDeviceCount);
    r->streams = uint32_t(gDevStreamNum.load());
    r->liveSessions = uint32_t(gLiveCount.load());
    r->beats = gBeatNum;
    r->gpsErrors = gDBErrorCount;
    r->hddErrors = gWriteHddErrCnt.load();
}

int StartEvents()
{
    EventServices s;
    s.pendingEvents = PendingEvents;
    s.port = kEventPort;
    return EventMgrStart(&s);
}

int StartTalkRelay()
{
    TalkServices s;
    s.mgr = gStreamMgr;
    s.port = gStreamPort;
    s.vehicleAddr = VehicleBeatAddr;
    s.setTalkActive = VehicleTalkActive;
    s.dropClient = [](StreamDevice* dev, list_t* list, unsigned pos) {
        StreamDropClientAt(dev, list, pos, true);
    };
    s.markUpdate = StreamMarkUpdate;
    return AudioMgrStart(&s);
}

int StartKlsp()
{
    KlspSources s;
    s.counters = KlspCounters;
    return KlspMgrStart(&s);
}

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
    s.dayMap = [](const char* id, int year, int month, int day, uint8_t minutes[1440]) {
        struct tm tm {};
        tm.tm_year = year - 1900;
        tm.tm_mon = month - 1;
        tm.tm_mday = day;
        tm.tm_hour = 12;   // noon: the local day whatever the daylight-saving shift
        tm.tm_isdst = -1;
        time_t t = mktime(&tm);
        if (t == time_t(-1)) {
            return false;
        }
        RecordDayMap map;
        RecordDayMapBuild(gDb, id, t, &map);
        std::memcpy(minutes, map.minutes, sizeof map.minutes);
        return true;
    };
    s.playbackViewers = [] {
        int n = 0;
        for (int i = 0; i < kRmpSlotCount; ++i) {
            RmpSlotStatus st;
            if (RmpGetSlotStatus(i, &st)) {
                n += st.agents;
            }
        }
        return n;
    };
    s.commandClients = [] {
        // The command service holds clientMutex while it serves a client (its sends included):
        // the web thread never waits for it; a busy lock gives the count read last.
        static std::atomic<int> last{0};
        if (OSA_mutexTryLock(&gAppMgr->clientMutex) == 0) {
            last = int(gAppMgr->clientList.count);
            OSA_mutexUnlock(&gAppMgr->clientMutex);
        }
        return last.load();
    };
    if (!WebServerStart(s, 0)) {
        return false;
    }
    return true;
}

const StartEntry kStartTable[] = {
    {"BindManagerInit", [] { return BindManagerInit(gBindMgr) != 0 ? 1 : 0; }, true},
    {"AppManagerInit",
     [] {
         gAppMgr->services = AppManagerDefaultServices();
         gAppMgr->services.playbackPosition = [](PZDeviceInfo* item) {
             RmpPlaybackPosition(int(item->playbackClient), item->position,
                                 sizeof item->position, &item->result);
         };
         return AppManagerInit(gAppMgr) ? 1 : 0;
     },
     true},
    {"StreamManagerInit",
     [] {
         RmpSetGpsDatabase(gDb);
         return StreamManagerInit(gStreamMgr, ServerStreamServices()) ? 1 : 0;
     },
     true},
    {"EventMgrStart", StartEvents, true},
    {"AudioMgrStart", StartTalkRelay, true},
    {"PushMgrStart", [] { return PushMgrStart(gPushMgr); }, false},
    {"FenceInit", [] { return FenceInit(gFenceMgr); }, false},
    {"RouteInit", [] { return RouteInit(gRouteMgr); }, false},
    {"KlspMgrStart", StartKlsp, false},
    {"WebServerStart", [] { return ServerStartWeb() ? 1 : 0; }, false},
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

// Sanitizer builds end a termination signal with the orderly shutdown of the console's 'q'
// and a normal exit, so that LeakSanitizer checks the whole process at its end (the plain
// build ends through _exit after closing the database, as the recorder always did).
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kCleanExit = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kCleanExit = true;
#else
constexpr bool kCleanExit = false;
#endif
#else
constexpr bool kCleanExit = false;
#endif

// Every manager stopped (threads joined, each wait bounded) in the console's order, then the
// database and the log closed.
void OrderlyShutdown()
{
    PutLogs("Sleep 2 Sec for Bind Manager Quit ...\n");
    BindManagerQuit(gBindMgr);
    gBindMgr->db = nullptr;
    PutLogs("Sleep 2 Sec for App Manager Quit ...\n");
    AppManagerQuit(gAppMgr);
    gAppMgr->db = nullptr;
    // The web side reads the slots and the database: it stops before them.
    WebServerStop();
    PutLogs("Sleep 2 Sec for Stream Manager Quit ...\n");
    AudioMgrQuit();  // it walks the stream slots: stopped before they are freed
    StreamManagerQuit(gStreamMgr);
    gStreamMgr->db = nullptr;
    EventMgrQuit();
    FenceQuit();
    RouteQuit();
    PushMgrQuit(gPushMgr);
    DdnsQuit();
    SearcherQuit();
    KlspMgrQuit();
    if (gDb != nullptr) {
        LIB_closeDataBase(gDb);
        gDb = nullptr;
    }
    CloseLog();
}

// A termination signal. The bind manager's receive thread writes GPS rows through gDb: its
// threads are stopped (joined, each wait bounded) before the handle is closed, so no statement
// can run on a closed or freed handle. The stream manager holds the handle but never uses it.
[[noreturn]] void Terminate()
{
    // The web thread answers track and event queries through gDb: it stops first (its wait is
    // bounded by one wake-up).
    WebServerStop();
    if (kCleanExit) {
        PutLogs("[%s] Terminate !\n", "handleTerm");
        OrderlyShutdown();
        fflush(stdout);
        std::exit(0);   // LeakSanitizer's check runs at this exit
    }
    BindManagerQuit(gBindMgr);
    FenceQuit();
    RouteQuit();
    gBindMgr->db = nullptr;
    gStreamMgr->db = nullptr;
    gAppMgr->db = nullptr;
    ServerTerminate(&gDb);
}

// Waits kSupervisePassMs on the signal pipe (a SIGHUP only shortens one wait's slice).
void SuperviseWait()
{
    const int64_t start_us = MonotonicUs();
    for (;;) {
        int left = MonotonicBudgetLeftMs(start_us, kSupervisePassMs);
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
    OrderlyShutdown();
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
    // Listeners: loopback unless the sandbox's configuration names another address.
    char listen_text[16] = "";
    LIB_uci_get_str(kListenKey, listen_text, sizeof listen_text, kListenDefault);
    struct in_addr listen_addr {};
    if (inet_pton(AF_INET, listen_text, &listen_addr) != 1) {
        PutLogs("**** <Main> %s [%s] is no IPv4 address, using %s\n", kListenKey,
                LogPeerText(listen_text).c_str(), kListenDefault);
        inet_pton(AF_INET, kListenDefault, &listen_addr);
    }
    PlatformSetSandboxListenAddress(listen_addr.s_addr);
    char shown[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &listen_addr, shown, sizeof shown);
    PutLogs("<Main> sandbox %s, outbound %s, listening on %s\n", PlatformRoot().c_str(),
            allow == 1 ? "allowed" : "loopback only", shown);
}

void ServerOpenDatabase()
{
    if (initHddLogClient(1) != 0) {
        PutLogs("**** <Main> local log sink not available\n");
    }
    if (SystemOpenDB(&gDb) == 1 && gDb != nullptr) {
        PutLogs("#### Sqlite is thread-safe = %d\n", LIB_CheckThdSave());
    }
    // The handle's owners: bind manager (GPS intake) and stream manager (clip marks); the
    // monitors write their crossings through it.
    gBindMgr->db = gDb;
    gStreamMgr->db = gDb;
    gAppMgr->db = gDb;  // record queries
    gFenceMgr->svc = {gDb, gprmc_decode};
    gRouteMgr->svc = {gDb, gprmc_decode};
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
    gAppMgr->bindList = &gBindMgr->deviceList;
    gAppMgr->bindMutex = &gBindMgr->BindMutex;
    gAppMgr->streamSlots = gStreamMgr->slots;
    // Every valid heartbeat position goes to the geofence and route monitors.
    BindSetPositionHook([](const char* id, double lat, double lon, time_t) {
        FenceAddList(id, lat, lon);
        RouteAddList(id, lat, lon);
    });
}

void ServerLateStart()
{
    CountTotalDevice();
    if (gDb != nullptr) {
        LIB_deleteOldInfo(gDb);
    }
    DdnsUpdateNow();
    SearcherStart();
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
    DVR_autoFormatHddCheck();
    if (args.debug) {
        ConsolePutEnable(1);
    }
    ServerSignalsInstall();
    ServerOpenDatabase();
    // Linked before the managers start (and again after, should a start reset them), so no
    // manager thread can ever see the links missing.
    ServerWireManagers();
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
