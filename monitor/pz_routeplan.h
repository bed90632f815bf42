// Route monitor: up to 20 corridors of the "track" package, each a bitmap of latitude/longitude
// cells in the file "/media/sda1/track/<route number>" (one bit per cell, row by row, bit k is
// bit k mod 8 of byte k / 8, least significant first). Once a second every vehicle a route
// names is looked up in its cell; leaving the corridor ("OUT", type 52) and coming back ("IN",
// type 51) go to the Events table and the cloud push.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "foundation/thread.h"
#include "monitor/pz_fence.h"

constexpr int kRouteCount = 20;
constexpr int kRouteMaxDevices = 40;
// Largest route file accepted (64 Mi cells); a larger one is refused with a log line.
constexpr long kRouteFileMaxBytes = 8L * 1024 * 1024;

struct RouteManager {
    FenceServices svc;   // same services as the fence monitor
    OSA_ThrHndl thread;
    uint8_t threadStarted = 0;
};

extern RouteManager gRouteManager;
extern RouteManager* gRouteMgr;

// Seeds the vehicle list from the registry and starts RouteRoundThd. 1, or 0 (logged).
int RouteInit(RouteManager* mgr);
// Ends the monitor thread (joined) and logs "<Route> Quit OK".
void RouteQuit();
// Last valid position of a vehicle (heartbeat path). Always 1.
int RouteAddList(const char* id, double lat, double lon);

// ---- internals used by tests and benchmarks ------------------------------------------------
int RouteInitTables(RouteManager* mgr);
// One monitor pass at the current (movable) clock.
void RouteRunPass();
// The cell rule: 1 when (lat, lon) lies in a set cell of the bitmap bits[0, size) of a grid of
// width x height cells of acc degrees from (olat, olon); 0 otherwise (outside the grid, a bit
// past the data, a nonsense position).
int RouteCellOnRoute(const uint8_t* bits, size_t size, int width, int height, double olat,
                     double olon, double acc, double lat, double lon);
// State of id for route i (0 unknown, 1 on, 2 off); -1: no such vehicle.
int RouteVehicleState(const char* id, int i);
// Route files are kept in memory while their modification time, size and inode stay the same
// (default on); off reads the file anew for every test.
void RouteSetFileCache(bool on);
// Route file loads since start (reads of a file's bytes, cached or not).
uint64_t RouteFileLoads();
