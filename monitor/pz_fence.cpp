// Geofence monitor: the vehicle list fed by the heartbeat path, the fence settings reloaded on
// request, and the monitor thread FenceRoundThd that tests vehicles against fences.
//
// Threads: FenceAddList runs on the bind manager's receive thread; FenceRoundThd owns the
// fence table (gFences, touched by no other thread while it runs) and reads and writes vehicle
// elements under DeviceListMutex, one vehicle at a time. The thread waits on a condition with
// a 1 s deadline between passes (woken early only by FenceQuit). Events are written and pushed
// after DeviceListMutex is released. Does not: remove vehicles, retry a failed insert or push.
#include "monitor/pz_fence.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/database.h"
#include "foundation/list.h"
#include "foundation/log.h"
#include "foundation/mutex.h"
#include "foundation/time_text.h"
#include "monitor/app_eventnotify.h"
#include "monitor/watch_common.h"
#include "netsvc/users.h"

// Turns the last known position of each vehicle into entry and exit events for circular fences.
// Positions arrive through Seed at start-up and FenceAddList afterwards, both ending in
// DeviceList. A pass lets Reload refresh gFences, has TestOne compare the listed vehicles with the
// usable fences, and hands the collected crossings to Raise. State and hold-off per fence live in
// the vehicle's entry, so a new position does not erase them. FenceInitTables has to run first:
// until it sets gTablesReady, positions are dropped, passes do nothing and queries report no
// vehicle.
FenceManager gFenceManager;
// FenceQuit and Raise work through this pointer while FenceInit uses its argument, so FenceInit
// must be given the manager this points to; otherwise its thread is not joined and its db is not
// used.
FenceManager* gFenceMgr = &gFenceManager;

namespace {

constexpr double kPi = 3.14159265359;
constexpr double kEarthRadiusM = 6378137.0;
constexpr int kReloadEverySec = 60;
constexpr int kPassEveryMs = 1000;
constexpr int kCrossSpeedMps = 50;   // hold-off: no vehicle crosses a fence line faster
constexpr int kRegIdBytes = 261;

// The heartbeat side writes only the position and updated; state, holdOff and lastTick belong to
// TestOne, which keeps one slot per fence index.
struct FenceEntry {
    char id[16];
    double lat;
    double lon;
    uint8_t state[kFenceCount];      // 0 unknown, 1 inside, 2 outside
    uint32_t updated;
    int32_t holdOff[kFenceCount];    // ms before the next test
    uint32_t lastTick[kFenceCount];  // GetTickMs of the last hold-off update
};

// The defaults describe a disabled fence, so assigning Fence{} is enough to take a slot out of the
// tests.
struct Fence {
    int enable = 0;
    char title[128] = {};
    int triggerIn = 0;
    int triggerOut = 0;
    double lat = 0;
    double lng = 0;
    int radius = 0;
    char devices[260] = {};
};

list_t DeviceList;                 // FenceEntry, guarded by DeviceListMutex
OSA_MutexHndl DeviceListMutex;
bool gTablesReady = false;         // set once by FenceInitTables (start-up thread)
volatile int gFenceTerminated = 0;
std::mutex gWaitMutex;             // guards nothing but the wait below
std::condition_variable gWaitCond;

// Fence table of the monitor thread (FenceRunPass callers only).
Fence gFences[kFenceCount];
// Forces the first Reload to read the fences even when no apply request is pending.
bool gFirstLook = true;
time_t gLastLook = 0;

// With copying switched on, the list uses this size to duplicate each appended element, which is
// why AppendLocked may pass a local variable.
size_t DeviceEntryMeter(const void*) { return sizeof(FenceEntry); }

// Compares ids alone, so list_locate finds an entry from a key whose other fields are zero.
int DeviceEntryComparator(const void* a, const void* b)
{
    return std::strcmp(static_cast<const FenceEntry*>(a)->id,
                       static_cast<const FenceEntry*>(b)->id);
}

bool Terminated() { return __atomic_load_n(&gFenceTerminated, __ATOMIC_ACQUIRE) != 0; }

// Appends id (caller holds DeviceListMutex); false when the append failed.
bool AppendLocked(const char* id, double lat, double lon)
{
    FenceEntry e;
    // Zeroing gives state 0 and hold-off 0 for every fence, so a new vehicle is tested at the next
    // pass that covers it.
    std::memset(&e, 0, sizeof e);
    // Ids are cut to 15 characters plus NUL; FindLocked cuts its key the same way, so a longer id
    // still finds its entry.
    std::snprintf(e.id, sizeof e.id, "%s", id);
    e.lat = lat;
    e.lon = lon;
    e.updated = uint32_t(ClockNow());
    return list_append(&DeviceList, &e) >= 0;
}

// Gives vehicles a position from their stored GPS text, so fences can be judged before the first
// heartbeat. Ids without a valid, non-zero position are left out and join later through
// FenceAddList.
void Seed(const FenceServices& svc)
{
    char ids[kRegIdBytes] = {};
    LIB_uci_get_list("car.reg.id", ids, sizeof ids);
    PutLogs("<%s> id_str = [%s]\n", "FenceInit", ids);
    char* save = nullptr;
    for (char* id = strtok_r(ids, " ", &save); id != nullptr; id = strtok_r(nullptr, " ", &save)) {
        // The id becomes part of a settings key below, so it has to be a valid name first.
        if (svc.decodeRmc == nullptr || !LIB_uci_valid_name(id)) {
            continue;
        }
        char key[64];
        char gps[128];
        std::snprintf(key, sizeof key, "car.%s.gps", id);
        LIB_uci_get_str(key, gps, sizeof gps, "0");
        // The sentence may stand anywhere in the stored text; the default "0" contains none and
        // skips the vehicle.
        const char* rmc = std::strstr(gps, "$GPRMC");
        double lat = 0;
        double lon = 0;
        if (rmc == nullptr || svc.decodeRmc(rmc, &lat, &lon, nullptr, nullptr) != 1 ||
            lat == 0 || lon == 0) {
            continue;
        }
        // Taken per vehicle and only after the settings lookup and decoding, so the heartbeat path
        // waits for one append at most.
        OsaLock lock(&DeviceListMutex);
        if (AppendLocked(id, lat, lon)) {
            PutLogs("<%s> Append [%s] %f %f\n", "FenceInit", id, lat, lon);
        } else {
            PutLogs("**** <%s> List append dev[%s] failed\n", "FenceInit", id);
        }
    }
}

// Reads fence i; a fence with settings that make no sense is disabled with a log line.
void ReadFence(int i, Fence* f)
{
    *f = Fence{};
    char key[64];
    std::snprintf(key, sizeof key, "fence.@regions[%d].enable", i);
    LIB_uci_get_int(key, &f->enable, 0);
    if (f->enable == 0) {
        return;
    }
    char lat_text[20];
    char lng_text[20];
    std::snprintf(key, sizeof key, "fence.@regions[%d].title", i);
    LIB_uci_get_str(key, f->title, sizeof f->title, "");
    std::snprintf(key, sizeof key, "fence.@regions[%d].trigger_in", i);
    LIB_uci_get_int(key, &f->triggerIn, 0);
    std::snprintf(key, sizeof key, "fence.@regions[%d].trigger_out", i);
    LIB_uci_get_int(key, &f->triggerOut, 0);
    std::snprintf(key, sizeof key, "fence.@regions[%d].lat", i);
    LIB_uci_get_str(key, lat_text, sizeof lat_text, "");
    std::snprintf(key, sizeof key, "fence.@regions[%d].lng", i);
    LIB_uci_get_str(key, lng_text, sizeof lng_text, "");
    std::snprintf(key, sizeof key, "fence.@regions[%d].radius", i);
    char radius_text[24];
    LIB_uci_get_str(key, radius_text, sizeof radius_text, "0");
    std::snprintf(key, sizeof key, "fence.@regions[%d].devices", i);
    LIB_uci_get_list(key, f->devices, sizeof f->devices);
    double radius = 0;
    bool ok = WatchParseDouble(lat_text, &f->lat) && WatchParseDouble(lng_text, &f->lng) &&
              WatchParseDouble(radius_text, &radius);
    // The radius must be a whole number from 1 to 20000000: "150.0" becomes 150, while "150.5"
    // disables the fence. The upper bound also keeps the conversion to int in range.
    if (!ok || f->lat < -90 || f->lat > 90 || f->lng < -180 || f->lng > 180 || radius < 1 ||
        radius > 2.0e7 || radius != std::floor(radius)) {
        PutLogs("**** <Fence> fence[%d] skipped: lat[%s] lng[%s] radius[%s]\n", i, lat_text,
                lng_text, radius_text);
        f->enable = 0;
        return;
    }
    f->radius = int(radius);
    PutLogs("fence[%d], title = [%s], fence_device[%s] lat[%f] lng[%f]\n", i, f->title,
            f->devices, f->lat, f->lng);
    UpdateUserDevice();
    char what[32];
    std::snprintf(what, sizeof what, "fence[%d]", i);
    WatchReportAmbiguity("Fence", what, f->devices);
}

void Reload()
{
    time_t now = ClockNow();
    // Looks at the settings at most once in 60 s: after a look at 1000, a pass at 1060 returns and
    // one at 1061 goes on. A clock set back also goes on, since otherwise reloads would stall
    // until it caught up.
    if (!gFirstLook && now - gLastLook <= kReloadEverySec && now >= gLastLook) {
        return;
    }
    gLastLook = now;
    int need = 0;
    LIB_uci_get_int("fence.global.need_apply", &need, 0);
    if (!gFirstLook && need == 0) {
        return;
    }
    gFirstLook = false;
    // The request is cleared before the fences are read, so one made during the reading stays set
    // for the next look. A failure here is logged and the fences are read all the same.
    if (LIB_uci_set_int("fence.global.need_apply", 0) != 0 || LIB_uci_commit("fence") != 0) {
        PutLogs("**** <%s> set fence.global.need_apply = 0, failed\n", "FenceRoundThd");
    }
    for (int i = 0; i < kFenceCount; ++i) {
        ReadFence(i, &gFences[i]);
    }
    for (int u = 0; u < kMaxUsers; ++u) {
        char what[32];
        std::snprintf(what, sizeof what, "user[%d]", u);
        WatchReportAmbiguity("Fence", what, gUserDevices[u]);
    }
}

// Holds copies of the id and position because the entry may be updated by a heartbeat once the
// lock is released.
struct Crossing {
    char id[16];
    int fence;
    int kind;   // 1 entry, 2 exit
    double lat;
    double lon;
};

void Raise(const Crossing& c)
{
    // Still the fence that was tested: Reload runs only at the start of a pass, before the
    // crossings are collected.
    const Fence& f = gFences[c.fence];
    // One time value serves both the push and the table row, so the two carry the same moment.
    time_t now = ClockNow();
    char when[32];
    ToolGetTimeStrSet(now, 5, when, sizeof when);
    char users[260];
    WatchUserList(c.id, users, sizeof users);
    PushEventNotify(f.title, c.id, c.kind, users, now);
    if (gFenceMgr->svc.db != nullptr) {
        LIB_insertEventsTableFence(gFenceMgr->svc.db, c.id, c.kind == 1 ? 51 : 52, when, c.fence,
                                   f.title, double(f.radius), f.lat, f.lng, c.lat, c.lon);
    }
    PutLogs(c.kind == 1 ? "<Fence> idx(%d) In %s %s\n" : "<Fence> idx(%d) Out %s %s\n", c.fence,
            f.title, when);
}

// Tests vehicle e against fence fi (caller holds DeviceListMutex); a crossing goes to out.
void TestOne(FenceEntry* e, int fi, uint32_t tick, std::vector<Crossing>* out)
{
    const Fence& f = gFences[fi];
    if (e->holdOff[fi] > 0) {
        // Unsigned subtraction yields minus the elapsed time even when the tick counter wraps:
        // lastTick 5000 and tick 6000 add -1000. The pass that uses up the hold-off still returns;
        // the test follows in the next one.
        e->holdOff[fi] += int32_t(e->lastTick[fi] - tick);
        e->lastTick[fi] = tick;
        return;
    }
    double d = FenceDistanceM(f.lat, f.lng, e->lat, e->lon);
    auto cross = [&](int kind) {
        Crossing c{};
        std::memcpy(c.id, e->id, sizeof c.id);
        c.fence = fi;
        c.kind = kind;
        c.lat = e->lat;
        c.lon = e->lon;
        out->push_back(c);
    };
    bool changed = false;
    // An event needs the opposite state beforehand, so the first verdict after state 0 is stored
    // silently. At d equal to the radius neither comparison holds and the state stays as it was.
    if (f.triggerIn != 0 && e->state[fi] != 1 && d < f.radius) {
        if (e->state[fi] == 2) {
            cross(1);
        }
        e->state[fi] = 1;
        changed = true;
    }
    if (!changed && f.triggerOut != 0 && e->state[fi] != 2 && d > f.radius) {
        if (e->state[fi] == 1) {
            cross(2);
        }
        e->state[fi] = 2;
    }
    // Distance to the fence line, from either side; it sets how long the vehicle can be left
    // alone.
    double off = std::fabs(d - f.radius);
    // Far beyond any fence (or a nonsense position) still gives a finite hold-off.
    if (!(off < 1.0e9)) {
        off = 1.0e9;
    }
    // Whole seconds needed to reach the line at 50 m/s: 1260 m from the centre of a 1000 m fence
    // leaves 260 m, 260 / 50 = 5, so 5000 ms. Under 50 m the result is 0 and the vehicle is tested
    // every pass.
    int64_t hold = (int64_t(off) / kCrossSpeedMps) * 1000;
    // The capped 1.0e9 m would give 20000000000 ms, beyond int32_t, hence the second limit.
    e->holdOff[fi] = int32_t(hold > INT32_MAX ? INT32_MAX : hold);
    e->lastTick[fi] = tick;
}

void* FenceRoundThd(void*)
{
    auto wait = [](int ms) {
        std::unique_lock<std::mutex> lock(gWaitMutex);
        // The predicate ends the wait at once if termination was already requested and ignores
        // spurious wake-ups.
        gWaitCond.wait_for(lock, std::chrono::milliseconds(ms), [] { return Terminated(); });
    };
    // Waiting first delays the opening pass by a second; later passes start a second after the
    // previous one ended.
    wait(kPassEveryMs);
    while (!Terminated()) {
        FenceRunPass();
        wait(kPassEveryMs);
    }
    return nullptr;
}

FenceEntry* FindLocked(const char* id)
{
    FenceEntry key;
    std::memset(&key, 0, sizeof key);
    std::snprintf(key.id, sizeof key.id, "%s", id);
    int pos = list_locate(&DeviceList, &key);
    // Points into the list's own copy, so changes through it persist, but it may be used only
    // while the caller holds DeviceListMutex.
    return pos < 0 ? nullptr : static_cast<FenceEntry*>(list_get_at(&DeviceList, unsigned(pos)));
}

}  // namespace

double FenceDistanceM(double lat1, double lon1, double lat2, double lon2)
{
    double rl1 = lat1 * kPi / 180;
    double rl2 = lat2 * kPi / 180;
    double dlat = rl2 - rl1;
    // Needs no wrap at the date line: 179.9 to -179.9 gives -359.8 degrees, whose half has the
    // same squared sine as half of 0.2 degrees.
    double dlng = (lon2 - lon1) * kPi / 180;
    double s1 = std::sin(dlat / 2);
    double s2 = std::sin(dlng / 2);
    double h = s1 * s1 + std::cos(rl1) * std::cos(rl2) * s2 * s2;
    if (h > 1) {
        // asin of a value above 1 would return NaN.
        h = 1;   // rounding near the antipode
    }
    double d = 2 * kEarthRadiusM * std::asin(std::sqrt(h));
    // One degree of latitude, for example, comes out as 111319.4908.
    return std::round(d * 10000) / 10000;
}

int FenceInitTables(FenceManager* mgr)
{
    // The mutex and list are created once per process; later calls only empty and refill them.
    if (!gTablesReady) {
        if (OSA_mutexCreate(&DeviceListMutex) != 0) {
            PutLogs("**** <Fence> Create DeviceListMutex Failed\n");
            return 0;
        }
        list_init(&DeviceList);
        list_attributes_copy(&DeviceList, DeviceEntryMeter, 1);
        list_attributes_comparator(&DeviceList, DeviceEntryComparator);
        // Published last, with release order, so a thread that reads true also sees the finished
        // mutex and list.
        __atomic_store_n(&gTablesReady, true, __ATOMIC_RELEASE);
    }
    {
        OsaLock lock(&DeviceListMutex);
        list_clear(&DeviceList);
    }
    // gFences has no lock, so this must not run while the monitor thread does.
    for (Fence& f : gFences) {
        f = Fence{};
    }
    gFirstLook = true;
    gLastLook = 0;
    Seed(mgr->svc);
    return 1;
}

int FenceInit(FenceManager* mgr)
{
    if (mgr->threadStarted != 0) {
        return 1;
    }
    if (FenceInitTables(mgr) == 0) {
        return 0;
    }
    // Cleared before the thread is created; after an earlier FenceQuit the new thread would
    // otherwise end at once.
    __atomic_store_n(&gFenceTerminated, 0, __ATOMIC_RELEASE);
    if (OSA_thrCreate(&mgr->thread, FenceRoundThd, 1, 0, mgr) != 0) {
        PutLogs("**** <Fence> Create Fence Thd Failed\n");
        return 0;
    }
    mgr->threadStarted = 1;
    PutLogs("<Fence> Init OK\n");
    return 1;
}

void FenceQuit()
{
    {
        // Setting the flag under the wait mutex keeps it from falling between the thread's check
        // and its sleep, where the notification would be lost.
        std::lock_guard<std::mutex> lock(gWaitMutex);
        __atomic_store_n(&gFenceTerminated, 1, __ATOMIC_RELEASE);
    }
    gWaitCond.notify_all();
    if (gFenceMgr->threadStarted != 0) {
        // Returns only after a pass already under way has finished, including its events.
        pthread_join(gFenceMgr->thread.hndl, nullptr);
        gFenceMgr->threadStarted = 0;
    }
    PutLogs("<Fence> Quit OK\n");
}

int FenceAddList(const char* id, double lat, double lon)
{
    if (id == nullptr || id[0] == '\0' || !__atomic_load_n(&gTablesReady, __ATOMIC_ACQUIRE)) {
        return 1;
    }
    OsaLock lock(&DeviceListMutex);
    FenceEntry* e = FindLocked(id);
    // State and hold-off stay untouched, so a new position is judged only once the running
    // hold-off has ended.
    if (e != nullptr) {
        e->lat = lat;
        e->lon = lon;
        e->updated = uint32_t(ClockNow());
        return 1;
    }
    // The limit stops new ids only; vehicles already listed keep being updated.
    if (DeviceList.count >= unsigned(kFenceMaxDevices)) {
        PutLogs("**** <%s> Too much device\n", "FenceAddList");
        return 1;
    }
    if (AppendLocked(id, lat, lon)) {
        PutLogs("<%s> Append [%s] %f %f\n", "FenceAddList", id, lat, lon);
    } else {
        PutLogs("**** <Fence> List append dev[%s] failed\n", id);
    }
    return 1;
}

void FenceRunPass()
{
    if (!__atomic_load_n(&gTablesReady, __ATOMIC_ACQUIRE)) {
        return;
    }
    Reload();
    std::vector<Crossing> crossings;
    for (int fi = 0; fi < kFenceCount; ++fi) {
        const Fence& f = gFences[fi];
        // A centre coordinate of exactly 0 counts as unset, and a fence without triggers or
        // devices has nothing to report.
        if (f.enable == 0 || f.lat == 0 || f.lng == 0 || (f.triggerIn == 0 && f.triggerOut == 0) ||
            f.devices[0] == '\0') {
            continue;
        }
        for (unsigned i = 0;; ++i) {
            // Locked anew for each vehicle so heartbeats can get in between. The count is read
            // again each time, so a vehicle appended meanwhile is still covered.
            OsaLock lock(&DeviceListMutex);
            if (i >= DeviceList.count) {
                break;
            }
            auto* e = static_cast<FenceEntry*>(list_get_at(&DeviceList, i));
            if (WatchListNames(f.devices, e->id)) {
                TestOne(e, fi, GetTickMs(), &crossings);
            }
        }
    }
    // Raised in fence order, then list order, with no lock held during the push and the insert.
    for (const Crossing& c : crossings) {
        Raise(c);
    }
}

int FenceVehicleState(const char* id, int f)
{
    if (!gTablesReady || f < 0 || f >= kFenceCount) {
        return -1;
    }
    OsaLock lock(&DeviceListMutex);
    FenceEntry* e = FindLocked(id);
    return e == nullptr ? -1 : e->state[f];
}

int FenceVehicleHoldOffMs(const char* id, int f)
{
    if (!gTablesReady || f < 0 || f >= kFenceCount) {
        return -1;
    }
    OsaLock lock(&DeviceListMutex);
    FenceEntry* e = FindLocked(id);
    // The value left by the last pass, not brought up to the present; it can be 0 or lower once
    // the hold-off has run out.
    return e == nullptr ? -1 : e->holdOff[f];
}

int FenceVehicleCount()
{
    if (!gTablesReady) {
        return 0;
    }
    OsaLock lock(&DeviceListMutex);
    return int(DeviceList.count);
}
