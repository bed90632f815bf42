// Route monitor: the vehicle list fed by the heartbeat path, the route settings reloaded on
// request, the route bitmaps and the monitor thread RouteRoundThd.
//
// Threads: RouteAddList runs on the bind manager's receive thread; RouteRoundThd owns the route
// table and the file cache (no other thread touches them while it runs) and reads and writes
// vehicle elements under RtDeviceListMutex, one vehicle at a time. The thread waits on a
// condition with a 1 s deadline between passes (woken early only by RouteQuit).
// Route files: each test needs the current file. Reading it anew for every vehicle costs one
// open/read/close of the whole bitmap per test; instead the bytes are kept while the file's
// modification time (ns), size and inode stay the same, checked once per route and pass, so a
// replaced file takes effect at the next pass as before (a file modified within the last second
// is not kept: a second change in the same time stamp would go unseen). Files larger than kRouteFileMaxBytes
// or shorter than width x height bits are refused with a log line (state unchanged).
// Does not: remove vehicles, retry a failed insert or push.
#include "monitor/pz_routeplan.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/database.h"
#include "foundation/list.h"
#include "foundation/log.h"
#include "foundation/mutex.h"
#include "foundation/platform.h"
#include "foundation/time_text.h"
#include "monitor/app_eventnotify.h"
#include "monitor/watch_common.h"
#include "netsvc/users.h"

RouteManager gRouteManager;
RouteManager* gRouteMgr = &gRouteManager;

namespace {

constexpr int kReloadEverySec = 60;
constexpr int kPassEveryMs = 1000;
constexpr int kRegIdBytes = 261;
constexpr int kGridMaxSide = 1 << 20;
constexpr const char* kRouteFileForm = "/media/sda1/track/%d";

struct RtEntry {
    char id[16];
    double lat;
    double lon;
    uint8_t state[kRouteCount];      // 0 unknown, 1 on the route, 2 off
    uint32_t updated;
    uint32_t lastTick[kRouteCount];  // GetTickMs of the last test
};

struct Route {
    int enable = 0;
    char title[128] = {};
    double lat = 0;
    double lng = 0;
    double accuracy = 0;
    int width = 0;
    int height = 0;
    char devices[260] = {};
};

// The bytes of one route file and what identified them.
struct RouteFile {
    bool valid = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtimeNs = 0;
    std::vector<uint8_t> data;
    int lastProblem = 0;   // last refusal logged (1 too large, 2 too short), 0 none
};

list_t RtDeviceList;               // RtEntry, guarded by RtDeviceListMutex
OSA_MutexHndl RtDeviceListMutex;
bool gTablesReady = false;
volatile int gRouteTerminated = 0;
std::mutex gWaitMutex;
std::condition_variable gWaitCond;

// Monitor thread state (RouteRunPass callers only).
Route gRoutes[kRouteCount];
RouteFile gFiles[kRouteCount];
bool gFirstLook = true;
time_t gLastLook = 0;
bool gCacheOn = true;
uint64_t gLoads = 0;

size_t DevEntryMeter(const void*) { return sizeof(RtEntry); }

int DevEntryComparator(const void* a, const void* b)
{
    return std::strcmp(static_cast<const RtEntry*>(a)->id, static_cast<const RtEntry*>(b)->id);
}

bool Terminated() { return __atomic_load_n(&gRouteTerminated, __ATOMIC_ACQUIRE) != 0; }

bool AppendLocked(const char* id, double lat, double lon)
{
    RtEntry e;
    std::memset(&e, 0, sizeof e);
    std::snprintf(e.id, sizeof e.id, "%s", id);
    e.lat = lat;
    e.lon = lon;
    e.updated = uint32_t(ClockNow());
    return list_append(&RtDeviceList, &e) >= 0;
}

RtEntry* FindLocked(const char* id)
{
    RtEntry key;
    std::memset(&key, 0, sizeof key);
    std::snprintf(key.id, sizeof key.id, "%s", id);
    int pos = list_locate(&RtDeviceList, &key);
    return pos < 0 ? nullptr : static_cast<RtEntry*>(list_get_at(&RtDeviceList, unsigned(pos)));
}

void Seed(const FenceServices& svc)
{
    char ids[kRegIdBytes] = {};
    LIB_uci_get_list("car.reg.id", ids, sizeof ids);
    PutLogs("<%s> id_str = [%s]\n", "RouteInit", ids);
    char* save = nullptr;
    for (char* id = strtok_r(ids, " ", &save); id != nullptr; id = strtok_r(nullptr, " ", &save)) {
        if (svc.decodeRmc == nullptr || !LIB_uci_valid_name(id)) {
            continue;
        }
        char key[64];
        char gps[128];
        std::snprintf(key, sizeof key, "car.%s.gps", id);
        LIB_uci_get_str(key, gps, sizeof gps, "0");
        const char* rmc = std::strstr(gps, "$GPRMC");
        double lat = 0;
        double lon = 0;
        if (rmc == nullptr || svc.decodeRmc(rmc, &lat, &lon, nullptr, nullptr) != 1 ||
            lat == 0 || lon == 0) {
            continue;
        }
        OsaLock lock(&RtDeviceListMutex);
        if (AppendLocked(id, lat, lon)) {
            PutLogs("<%s> Append [%s] %f %f\n", "RouteInit", id, lat, lon);
        } else {
            PutLogs("**** <%s> List append dev[%s] failed\n", "RouteInit", id);
        }
    }
}

void ReadRoute(int i, Route* r)
{
    *r = Route{};
    char key[64];
    std::snprintf(key, sizeof key, "track.@routes[%d].enable", i);
    LIB_uci_get_int(key, &r->enable, 0);
    if (r->enable == 0) {
        return;
    }
    char lat_text[20];
    char lng_text[20];
    char acc_text[32];
    std::snprintf(key, sizeof key, "track.@routes[%d].title", i);
    LIB_uci_get_str(key, r->title, sizeof r->title, "");
    std::snprintf(key, sizeof key, "track.@routes[%d].lat", i);
    LIB_uci_get_str(key, lat_text, sizeof lat_text, "");
    std::snprintf(key, sizeof key, "track.@routes[%d].lng", i);
    LIB_uci_get_str(key, lng_text, sizeof lng_text, "");
    std::snprintf(key, sizeof key, "track.@routes[%d].accuracy", i);
    LIB_uci_get_str(key, acc_text, sizeof acc_text, "");
    std::snprintf(key, sizeof key, "track.@routes[%d].width", i);
    LIB_uci_get_int(key, &r->width, 0);
    std::snprintf(key, sizeof key, "track.@routes[%d].height", i);
    LIB_uci_get_int(key, &r->height, 0);
    std::snprintf(key, sizeof key, "track.@routes[%d].devices", i);
    LIB_uci_get_list(key, r->devices, sizeof r->devices);
    bool ok = WatchParseDouble(lat_text, &r->lat) && WatchParseDouble(lng_text, &r->lng) &&
              r->lat >= -90 && r->lat <= 90 && r->lng >= -180 && r->lng <= 180 &&
              r->width > 0 && r->height > 0 && r->width <= kGridMaxSide &&
              r->height <= kGridMaxSide &&
              (int64_t(r->width) * r->height + 7) / 8 <= kRouteFileMaxBytes;
    if (!ok) {
        PutLogs("**** <Route> Route[%d] skipped: lat[%s] lng[%s] width[%d] height[%d]\n", i,
                lat_text, lng_text, r->width, r->height);
        r->enable = 0;
        return;
    }
    // A cell size that is no number or not above 0 leaves the route without tests (logged).
    if (!WatchParseDouble(acc_text, &r->accuracy) || !(r->accuracy > 0)) {
        PutLogs("**** <Route> Route[%d] accuracy [%s] is not above 0, not tested\n", i, acc_text);
        r->accuracy = 0;
    }
    PutLogs("Route[%d], title = [%s], route_device[%s] lat[%f] lng[%f]\n", i, r->title,
            r->devices, r->lat, r->lng);
    UpdateUserDevice();
    char what[32];
    std::snprintf(what, sizeof what, "Route[%d]", i);
    WatchReportAmbiguity("Route", what, r->devices);
}

void Reload()
{
    time_t now = ClockNow();
    if (!gFirstLook && now - gLastLook <= kReloadEverySec && now >= gLastLook) {
        return;
    }
    gLastLook = now;
    int need = 0;
    LIB_uci_get_int("track.global.need_apply", &need, 0);
    if (!gFirstLook && need == 0) {
        return;
    }
    gFirstLook = false;
    if (LIB_uci_set_int("track.global.need_apply", 0) != 0 || LIB_uci_commit("track") != 0) {
        PutLogs("**** <%s> set track.global.need_apply = 0, failed\n", "RouteRoundThd");
    }
    for (int i = 0; i < kRouteCount; ++i) {
        ReadRoute(i, &gRoutes[i]);
        gFiles[i].valid = false;
        gFiles[i].lastProblem = 0;
    }
    for (int u = 0; u < kMaxUsers; ++u) {
        char what[32];
        std::snprintf(what, sizeof what, "user[%d]", u);
        WatchReportAmbiguity("Route", what, gUserDevices[u]);
    }
}

// Makes gFiles[i] hold the current bytes of route file i; false (logged) when the file is
// missing, empty, unreadable, too large or shorter than the grid.
bool LoadRouteFile(int i)
{
    RouteFile& rf = gFiles[i];
    const Route& r = gRoutes[i];
    char rel[64];
    std::snprintf(rel, sizeof rel, kRouteFileForm, i);
    std::string path = PlatformPath(rel);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
        if (fd >= 0) {
            close(fd);
        }
        rf.valid = false;
        PutLogs("**** <%s> Load [%s] failed\n", "RouteRoundThd", path.c_str());
        return false;
    }
    int64_t mtime_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    if (gCacheOn && rf.valid && rf.dev == st.st_dev && rf.ino == st.st_ino &&
        rf.size == st.st_size && rf.mtimeNs == mtime_ns) {
        close(fd);
        return true;
    }
    rf.valid = false;
    int64_t need = (int64_t(r.width) * r.height + 7) / 8;
    int problem = st.st_size > kRouteFileMaxBytes ? 1 : st.st_size < need ? 2 : 0;
    if (problem != 0) {
        close(fd);
        if (rf.lastProblem != problem) {
            PutLogs("**** <Route> Route[%d] file [%s] of %lld bytes refused (%s %lld)\n", i,
                    path.c_str(), (long long)st.st_size, problem == 1 ? "limit" : "grid needs",
                    (long long)(problem == 1 ? kRouteFileMaxBytes : need));
        }
        rf.lastProblem = problem;
        return false;
    }
    rf.data.resize(size_t(st.st_size));
    size_t got = 0;
    while (got < rf.data.size()) {
        ssize_t n = read(fd, rf.data.data() + got, rf.data.size() - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        got += size_t(n);
    }
    close(fd);
    ++gLoads;
    if (got != rf.data.size()) {
        PutLogs("**** <%s> Load [%s] failed\n", "RouteRoundThd", path.c_str());
        return false;
    }
    // A file changed within the last second may change again within the same time stamp:
    // its bytes serve this pass only, the next pass reads it again.
    rf.valid = st.st_mtim.tv_sec < ClockNow() - 1;
    rf.lastProblem = 0;
    rf.dev = st.st_dev;
    rf.ino = st.st_ino;
    rf.size = st.st_size;
    rf.mtimeNs = mtime_ns;
    return true;
}

struct Change {
    char id[16];
    int route;
    int kind;   // 1 back on the route, 2 off
};

void PushNotifyAndSaveDB(int i, const RtEntry& e, const char* title, double olat, double olon,
                         int kind)
{
    time_t now = ClockNow();
    char when[32];
    ToolGetTimeStrSet(now, 5, when, sizeof when);
    char users[260];
    WatchUserList(e.id, users, sizeof users);
    PushEventNotify(title, e.id, kind, users, now);
    if (gRouteMgr->svc.db != nullptr) {
        LIB_insertEventsTableFence(gRouteMgr->svc.db, e.id, kind == 1 ? 51 : 52, when, i, title,
                                   0, olat, olon, e.lat, e.lon);
    }
    PutLogs("<%s> idx(%d) [%s] %s %s %s\n", "PushNotifyAndSaveDB", i, e.id,
            kind == 1 ? "IN" : "OUT", title, when);
}

void* RouteRoundThd(void*)
{
    auto wait = [](int ms) {
        std::unique_lock<std::mutex> lock(gWaitMutex);
        gWaitCond.wait_for(lock, std::chrono::milliseconds(ms), [] { return Terminated(); });
    };
    wait(kPassEveryMs);
    while (!Terminated()) {
        RouteRunPass();
        wait(kPassEveryMs);
    }
    return nullptr;
}

}  // namespace

int RouteCellOnRoute(const uint8_t* bits, size_t size, int width, int height, double olat,
                     double olon, double acc, double lat, double lon)
{
    if (bits == nullptr || width <= 0 || height <= 0 || !(acc > 0)) {
        return 0;
    }
    double fx = std::round((lat - olat) / acc);
    double fy = std::round((lon - olon) / acc);
    if (!(fx >= 0 && fx < width) || !(fy >= 0 && fy < height)) {
        return 0;   // also NaN
    }
    int64_t k = int64_t(fy) * width + int64_t(fx);
    if (uint64_t(k / 8) >= size) {
        return 0;
    }
    return (bits[k / 8] >> (k % 8)) & 1;
}

int RouteInitTables(RouteManager* mgr)
{
    if (!gTablesReady) {
        if (OSA_mutexCreate(&RtDeviceListMutex) != 0) {
            PutLogs("**** <Route> Create RtDeviceListMutex Failed\n");
            return 0;
        }
        list_init(&RtDeviceList);
        list_attributes_copy(&RtDeviceList, DevEntryMeter, 1);
        list_attributes_comparator(&RtDeviceList, DevEntryComparator);
        __atomic_store_n(&gTablesReady, true, __ATOMIC_RELEASE);
    }
    {
        OsaLock lock(&RtDeviceListMutex);
        list_clear(&RtDeviceList);
    }
    for (int i = 0; i < kRouteCount; ++i) {
        gRoutes[i] = Route{};
        gFiles[i] = RouteFile{};
    }
    gFirstLook = true;
    gLastLook = 0;
    Seed(mgr->svc);
    return 1;
}

int RouteInit(RouteManager* mgr)
{
    if (mgr->threadStarted != 0) {
        return 1;
    }
    if (RouteInitTables(mgr) == 0) {
        return 0;
    }
    __atomic_store_n(&gRouteTerminated, 0, __ATOMIC_RELEASE);
    if (OSA_thrCreate(&mgr->thread, RouteRoundThd, 1, 0, mgr) != 0) {
        PutLogs("**** <Route> Create ROute Thd Failed\n");
        return 0;
    }
    mgr->threadStarted = 1;
    PutLogs("<Route> Init OK\n");
    return 1;
}

void RouteQuit()
{
    {
        std::lock_guard<std::mutex> lock(gWaitMutex);
        __atomic_store_n(&gRouteTerminated, 1, __ATOMIC_RELEASE);
    }
    gWaitCond.notify_all();
    if (gRouteMgr->threadStarted != 0) {
        pthread_join(gRouteMgr->thread.hndl, nullptr);
        gRouteMgr->threadStarted = 0;
    }
    PutLogs("<Route> Quit OK\n");
}

int RouteAddList(const char* id, double lat, double lon)
{
    if (id == nullptr || id[0] == '\0' || !__atomic_load_n(&gTablesReady, __ATOMIC_ACQUIRE)) {
        return 1;
    }
    OsaLock lock(&RtDeviceListMutex);
    RtEntry* e = FindLocked(id);
    if (e != nullptr) {
        e->lat = lat;
        e->lon = lon;
        e->updated = uint32_t(ClockNow());
        return 1;
    }
    if (RtDeviceList.count >= unsigned(kRouteMaxDevices)) {
        PutLogs("**** <%s> Too much device\n", "RouteAddList");
        return 1;
    }
    if (AppendLocked(id, lat, lon)) {
        PutLogs("<%s> Append [%s] %f %f\n", "RouteAddList", id, lat, lon);
    } else {
        PutLogs("**** <Route> List append dev[%s] failed\n", id);
    }
    return 1;
}

void RouteRunPass()
{
    if (!__atomic_load_n(&gTablesReady, __ATOMIC_ACQUIRE)) {
        return;
    }
    Reload();
    std::vector<Change> changes;
    std::vector<RtEntry> snap;
    for (int ri = 0; ri < kRouteCount; ++ri) {
        const Route& r = gRoutes[ri];
        if (r.enable == 0 || r.lat == 0 || r.lng == 0 || r.devices[0] == '\0' ||
            !(r.accuracy > 0)) {
            continue;
        }
        bool loaded = false;   // this pass (cache on: one check per route and pass)
        bool have = false;
        for (unsigned i = 0;; ++i) {
            RtEntry e;
            {
                OsaLock lock(&RtDeviceListMutex);
                if (i >= RtDeviceList.count) {
                    break;
                }
                e = *static_cast<RtEntry*>(list_get_at(&RtDeviceList, i));
            }
            if (!WatchListNames(r.devices, e.id)) {
                continue;
            }
            // The file is read without the list lock: the heartbeat path never waits on a disk.
            if (!gCacheOn || !loaded) {
                have = LoadRouteFile(ri);
                loaded = true;
            }
            if (!have) {
                continue;
            }
            const RouteFile& rf = gFiles[ri];
            bool on = RouteCellOnRoute(rf.data.data(), rf.data.size(), r.width, r.height, r.lat,
                                       r.lng, r.accuracy, e.lat, e.lon) == 1;
            OsaLock lock(&RtDeviceListMutex);
            // Vehicles are only ever appended, so index i still holds the same vehicle.
            auto* cur = static_cast<RtEntry*>(list_get_at(&RtDeviceList, i));
            if (cur == nullptr || std::strcmp(cur->id, e.id) != 0) {
                continue;
            }
            int kind = 0;
            if (on) {
                kind = cur->state[ri] == 2 ? 1 : 0;
                cur->state[ri] = 1;
            } else {
                kind = cur->state[ri] == 1 ? 2 : 0;
                cur->state[ri] = 2;
            }
            cur->lastTick[ri] = GetTickMs();
            if (kind != 0) {
                changes.push_back({{}, ri, kind});
                std::memcpy(changes.back().id, cur->id, sizeof cur->id);
                snap.push_back(*cur);
            }
        }
    }
    for (size_t k = 0; k < changes.size(); ++k) {
        const Route& r = gRoutes[changes[k].route];
        PushNotifyAndSaveDB(changes[k].route, snap[k], r.title, r.lat, r.lng, changes[k].kind);
    }
}

int RouteVehicleState(const char* id, int i)
{
    if (!gTablesReady || i < 0 || i >= kRouteCount) {
        return -1;
    }
    OsaLock lock(&RtDeviceListMutex);
    RtEntry* e = FindLocked(id);
    return e == nullptr ? -1 : e->state[i];
}

void RouteSetFileCache(bool on) { gCacheOn = on; }

uint64_t RouteFileLoads() { return gLoads; }
