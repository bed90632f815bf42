// Bind manager and device commands: the public face of the vehicle link.
//
// Threads: BindThdRoutine (UDP receive, sweep, check cycle), BindThdExecmd and BindThdTurnOnOff
// (command senders). Lock order: a command-list mutex, then BindMutex, then a stream-slot
// mutex, then SendMutex; BindMutex and EventListMutex are never held together.
#pragma once

#include <cstdint>
#include <cstddef>
#include <atomic>
#include <ctime>
#include <netinet/in.h>

#include "foundation/list.h"
#include "foundation/mutex.h"
#include "foundation/thread.h"
#include "vcp/pz_mdvrproto.h"

struct sqlite3;

struct BindManager {
    std::atomic<uint32_t> loopCount{0};  // read by the supervision
    int sock = -1;
    OSA_ThrHndl thrRoutine, thrExecmd, thrTurnOnOff;
    time_t stateTime = 0;
    list_t deviceList;     // BindDevice, guarded by BindMutex
    list_t commandList;    // CommandMutex
    list_t turnOffList;    // TurnOffMutex
    list_t turnOnList;     // TurnOnMutex
    OSA_MutexHndl BindMutex, CommandMutex, TurnOnMutex, TurnOffMutex, SendMutex;
    uint8_t running = 0;
    std::atomic<uint8_t> forceCheck{0};
    uint8_t state = 0;     // 0 sweep, 1 receive, 2 check cycle
    std::atomic<uint8_t> quit{0};
    sqlite3* db = nullptr;
    list_t eventList;      // BindEvent, guarded by EventListMutex
    uint32_t eventCounter = 0;
    OSA_MutexHndl EventListMutex;
    int port = 0;          // heartbeat port bound by the receive thread (atomic access)
    // Additions of this implementation (not part of the record other modules rely on):
    int wakeFd = -1;                // eventfd that cuts the receive thread's wait short
    std::atomic<uint8_t> printList{0};  // console 'b': log the table on the next pass
    uint8_t passCount = 0;          // state-0 passes, 0..5 (receive thread only)
    uint8_t threadsStarted = 0;     // bit 0 routine, 1 execmd, 2 turn on/off
    // Sender wake-ups: wakeMutex guards cmdWake and turnWake; waited on by the sender threads.
    pthread_mutex_t wakeMutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cmdCond = PTHREAD_COND_INITIALIZER;
    pthread_cond_t turnCond = PTHREAD_COND_INITIALIZER;
    uint8_t cmdWake = 0;
    uint8_t turnWake = 0;
    // Per-device settings staged in package "car" and not yet committed, and the second of the
    // last commit (receive thread only; see BindCarSetInt).
    uint8_t carDirty = 0;
    time_t carCommitTime = 0;
    uint32_t sweepCount = 0;   // sweeps done (atomic access; tests wait on it)
};

// Delay of the receive thread before it opens the socket (lets start-up wire the managers);
// 1000 ms by default, tests set 0.
extern int gBindStartDelayMs;
// Waits at most timeout_ms for the receive thread to bind its socket; the port, or 0.
int BindManagerWaitPort(BindManager* mgr, int timeout_ms);

extern BindManager gBindManager;
extern BindManager* gBindMgr;
extern int gBindPort;
extern int gStreamPort;
extern int gCoverSec;
extern std::atomic<uint32_t> gBeatNum;
extern std::atomic<uint32_t> gDBErrorCount;

int BindManagerInit(BindManager* mgr);   // 1 when the threads started
int BindManagerQuit(BindManager* mgr);   // 1

// Caller holds BindMutex: the record of id (first-12/first-8 rule not used: ids equal in their
// first 12 characters), or nullptr.
BindDevice* BindFindById(BindManager* mgr, const char* id);

// Command producers: each checks the id (8 to 12 characters) and queues or sends one command;
// none reports a result.
void BindControlVideoAudio(const char* id, int video, int talk, int audio);
void BindDisableVideoAudio(const char* id);
void BindRebootDevice(const char* id);
void BindGetFwVersion(const char* id);
void BindSetParameter(const char* id, int ch, int res, int fps, int pic_level, int bps);
void BindGetParameter(const char* id, int ch);
void BindSetFwVersion(const char* id, const char* url);
void BindGetSetParameter(const char* id, const char* text, int kind);
void BindAskDataCovering(const char* id, time_t begin, time_t end, int kind, int ch);
// The stream check's start: video on, talk and audio as given (turn-on list).
void BindStartStream(const char* id, int talk, int audio);

// The stream check's narrow view of the stream slots: finds the slot of id (under the slot's
// mutex), marks it checked, stores recaudio in it, and reports whether all its channels are
// connected and its talk/voice flags. Returns false when no slot has the id.
struct StreamSlotStatus {
    bool running = false;
    bool talk = false;
    bool audio = false;
};
using BindStreamSlotQuery = bool (*)(const char* id, int recaudio, StreamSlotStatus* out);
void BindSetStreamSlotQuery(BindStreamSlotQuery query);

// GPS intake.
int SystemOpenDB(sqlite3** db);
int gprmc_decode(const char* line, double* lat, double* lon, double* speed, double* course);
int Palto_gprmc_decode(const char* line, double* lat, double* lon, double* speed,
                       double* course, uint8_t flags[8]);
// Decodes and stores one position (kind 'R' or 'J'; t 0 = now, else UTC seconds of the
// position). Returns the decoder's result: 1 valid (stored, or the store failed and was
// counted), 0 nothing decodable, -1 invalid. lat/lon may be null.
int BindInsertGpsDb(BindManager* mgr, const char* id, const char* line, int kind, time_t t,
                    double* lat, double* lon, const char* extra);
// One relay line "KELO,<vehicle id>,<acc>,..." when "protocol.gpsrelay.enable" is set.
void BindSendGpsRelay(const char* id, const char* line, int acc);
// Tests: forget the cached relay settings and close the relay socket.
void BindGpsRelayReset();
// Counts the rows of failed group commits (LIB_gpsRowsLost) not counted yet as failed stores
// (gDBErrorCount, its logs and its reboot rule). Receive thread: on each store and each sweep.
void BindGpsCountLostRows(BindManager* mgr);
// Valid positions not stored because their id passed its rows-per-second limit, since start.
uint64_t BindGpsRowsLimited();
// Tests: forget the limiter's counts.
void BindGpsLimitReset();

// ---- start-up and console (server start-up table, debug console) -------------------------
// Start-up table: BindManagerInit(gBindMgr) then, after SystemOpenDB, nothing else is needed;
// BindManagerQuit(gBindMgr) on shutdown. gBindPort must be set before BindManagerInit (0 lets
// the system choose; mgr->port tells the port bound).
// Console 'b': asks the receive thread to log the bound-device list on its next pass.
void BindConsolePrintRequest();
// Console 'g' and 's': the fixed test requests for device "TT888866", channel 1.
void BindConsoleGetConfig();
void BindConsoleSetConfig();
// Makes the next state-0 pass run the check cycle, now.
void BindForceCheck(BindManager* mgr);
bool BindQuitting(BindManager* mgr);
// Wakes the receive thread now (after a moved clock, a forced check or a quit).
void BindManagerWake(BindManager* mgr);
// Number of records in the bound-device table (takes BindMutex).
int BindDeviceCount(BindManager* mgr);

// ---- hook of the monitors ------------------------------------------------------------------
// Valid heartbeat positions (geofence and route monitors): called on the receive thread
// without any lock held.
using BindPositionHook = void (*)(const char* id, double lat, double lon, time_t t);
void BindSetPositionHook(BindPositionHook hook);

// ---- vehicle link internals used across its files and by tests ---------------------------
// The lists, mutexes and wake-up of BindManagerInit without its threads (fuzz targets, tests
// that drive BindHandleDatagram directly). BindManagerQuit undoes it.
void BindManagerInitTables(BindManager* mgr);
// Handles one received datagram held in buf[0, len) (cap >= len + 8, bytes past len are
// scratch): VCP parse, acknowledgement, conversion, dispatch. sock is the heartbeat socket.
void BindHandleDatagram(BindManager* mgr, uint8_t* buf, size_t len, size_t cap,
                        const sockaddr_in* from, int sock);
// Creates or renews a record (rules of the bound-device table); 0 when the table is full.
int BindThd_Renew(BindManager* mgr, const MdvrHead* head, const HeartbeatBody* body,
                  const sockaddr_in* from, const VersionReplyBody* ver, bool valid, int is_vcp);
int BindThd_Ack(BindManager* mgr, int sock, const void* data, size_t len,
                const sockaddr_in* to);
// Sends the 20-byte head of a received packet back to its sender (the MDVR acknowledgement);
// length20 sets its length field to 20.
void BindSendHead(BindManager* mgr, int sock, const uint8_t* pkt, size_t len, bool length20,
                  const sockaddr_in* to);
// The dotted address of a, for logs ("?" when it has none).
const char* BindAddrText(const sockaddr_in* a, char* buf, size_t size);
void BindSweep(BindManager* mgr);
// The table is full and id is new: when id is a registered vehicle's, removes the longest-silent
// unregistered record (an alarm of it is pushed as stopped) and returns true; else false.
bool MakeRoomForRegistered(BindManager* mgr, const char* id);
// Queues a packet (first 184 bytes kept) on list kind 0 command, 1 turn-on, 2 turn-off;
// 1 appended, 0 dropped (one pending per id) or the id is bad.
int BindAddCommand(BindManager* mgr, const uint8_t* packet, size_t len, int kind);
// Sends at once to the device's address; kind 0 upload, 1 firmware URL, 3 parameter text.
int BindSendCmdDirectly(BindManager* mgr, const char* id, const uint8_t* packet, size_t len,
                        int kind);
// Count of pending commands of list kind (0, 1, 2).
int BindPendingCommands(BindManager* mgr, int kind);
void BindChk_StreamEnable(BindManager* mgr);
void SetDefaultParas(const char* id);
int BindReq_GetChannelConfig(BindManager* mgr, const uint8_t* pkt, size_t len,
                             const sockaddr_in* from, int sock, int is_vcp);
int BindReq_GpsResend(BindManager* mgr, const uint8_t* pkt, size_t len,
                      const sockaddr_in* from, int sock, int is_vcp, const char* otext);
// Builds "car.<id>.<option>" into out; false when id is not a name the store accepts.
bool BindCarKey(char* out, size_t size, const char* id, const char* option);
// Per-device settings of package "car", receive thread only. Written only for a registered
// vehicle (id of 8 to 12 characters, listed in "car.reg.id") and only when the value changed;
// staged at once and committed by BindCarCommitDue, so the package is committed at most once a
// second for all vehicles together. True when the value was staged.
bool BindCarSetInt(BindManager* mgr, const char* id, const char* option, int value);
bool BindCarSetStr(BindManager* mgr, const char* id, const char* option, const char* value);
// Commits "car" when a value is staged and the last commit was in an earlier second of the
// clock (force: whenever a value is staged; at quit).
void BindCarCommitDue(BindManager* mgr, bool force);
