// Server start-up: process entry of pzapp, the fixed start order of the managers, the port
// settings and their repair, the boot counter, and the choice between the one-second supervision
// loop and the "-debug" console. The steps are separate functions so tests can run them one at a
// time in a sandbox; ServerMain runs them all in order.
//
// Run profiles: `pzapp` is the recorder profile (paths and tools as named); `pzapp --root DIR` is
// the sandbox profile (PlatformSetRoot). After "--root DIR" is taken off, exactly one remaining
// argument "-debug" selects the console; anything else the supervision loop.
//
// Outbound traffic: the recorder profile allows every destination. The sandbox profile sends
// only to 127.0.0.0/8 unless "system.sandbox.allow_outbound" (default 0) is 1, and listens on
// 127.0.0.1 unless "system.sandbox.listen_address" names another address.
#pragma once

#include <string>

struct sqlite3;

constexpr int kDefaultBindPort = 13579;     // "protocol.port.heartbeat"
constexpr int kDefaultCommandPort = 24680;  // "protocol.port.appcommand"
constexpr int kDefaultStreamPort = 8900;    // "protocol.port.streaming"
constexpr int kDefaultCoverSec = 15;        // "event.event.duration"
constexpr const char* kOutboundKey = "system.sandbox.allow_outbound";
// Sandbox only: the address every listener binds to (dotted IPv4; "0.0.0.0" = every interface).
constexpr const char* kListenKey = "system.sandbox.listen_address";
constexpr const char* kListenDefault = "127.0.0.1";
constexpr const char* kStatusFilePath = "/tmp/record-and-stream-status.json";

extern int gCommandPort;  // TCP command port of the client command service
extern sqlite3* gDb;      // the GPS/event database, null when it could not be opened

struct ServerArgs {
    std::string root;    // "" = recorder profile
    bool debug = false;  // console mode
};

// Parses the command line ("--root DIR" or "--root=DIR"). False (with *error set) for "--root"
// without a folder.
bool ServerParseArgs(int argc, const char* const* argv, ServerArgs* out, std::string* error);

// Step 1: the banner lines.
void ServerLogBanner();
// Step 3: reads "system.info.bootcnt" (default 0), stores it plus one, commits "system".
// Returns the new count.
int ServerCountBoot();
// Steps 4-6: reads the three ports and the clip length into gBindPort, gCommandPort,
// gStreamPort and gCoverSec, repairs ports below 1 (logged, written back, "protocol" committed
// once), logs the listen line. Returns the number of ports repaired.
int ServerReadPorts();
// Sets the outbound guard for the current profile (see above).
void ServerApplyOutboundPolicy();
// Steps 10-11: the local log sink and the GPS/event database (gDb).
void ServerOpenDatabase();
// Step 12: starts the managers in their fixed order. Returns 1 when every required one (the
// first five of the order) started, else 0 after logging "**** Starting System Failed".
int ServerStartManagers();
// Step 13: hands the bind manager's device list and lock to the stream and command managers.
void ServerWireManagers();
// Steps 14-15: device count, database purge, DDNS, discovery, and the stale status file.
void ServerLateStart();

// The whole process: start-up, then supervision (never returns) or console (returns 1 after
// 'q'). Returns 2 for a bad command line.
int ServerMain(int argc, char** argv);
