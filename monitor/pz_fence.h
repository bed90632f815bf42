// Geofence monitor: up to 20 circular fences of the "fence" package; once a second every
// vehicle heard of is tested against each fence whose device list names it, and entering or
// leaving is written to the Events table (types 51 and 52) and pushed to the cloud.
#pragma once

#include <cstdint>
#include <ctime>

#include "foundation/thread.h"

struct sqlite3;

constexpr int kFenceCount = 20;
constexpr int kFenceMaxDevices = 40;

// Services the monitor calls, handed over by start-up (tests hand their own).
struct FenceServices {
    sqlite3* db = nullptr;  // GPS/event database; null: events are only logged and pushed
    // RMC sentence decoder of the vehicle link (1 = valid position); null: no seeding.
    int (*decodeRmc)(const char* line, double* lat, double* lon, double* speed,
                     double* course) = nullptr;
};

struct FenceManager {
    FenceServices svc;
    OSA_ThrHndl thread;
    uint8_t threadStarted = 0;
};

extern FenceManager gFenceManager;
extern FenceManager* gFenceMgr;

// Seeds the vehicle list from the registry and starts FenceRoundThd. 1, or 0 (logged).
int FenceInit(FenceManager* mgr);
// Ends the monitor thread (joined; its waits are bounded) and logs "<Fence> Quit OK".
void FenceQuit();
// Last valid position of a vehicle (heartbeat path). Always 1.
int FenceAddList(const char* id, double lat, double lon);

// ---- internals used by tests and benchmarks ------------------------------------------------
// FenceInit without the thread (the list is emptied and seeded anew).
int FenceInitTables(FenceManager* mgr);
// One monitor pass at the current (movable) clock: reload when due, then the tests.
void FenceRunPass();
// Haversine distance in metres, rounded to 4 decimals (the monitor's own formula).
double FenceDistanceM(double lat1, double lon1, double lat2, double lon2);
// State (0 unknown, 1 inside, 2 outside) and hold-off (ms) of id for fence f; -1: no vehicle.
int FenceVehicleState(const char* id, int f);
int FenceVehicleHoldOffMs(const char* id, int f);
int FenceVehicleCount();
