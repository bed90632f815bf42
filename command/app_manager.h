// Client command service: the TCP command port of the operators' client application.
//
// A client connects, optionally upgrades to WebSocket with one HTTP request, then sends requests:
// a 120-byte RelayHead and a payload; every answer is a 124-byte RelayRHead and a payload
// (command/relay_head.h, command/command_items.h). AppManagerThd accepts connections,
// AppServiceThd waits on all client sockets at once (poll: requests, and write readiness of
// clients with queued replies) and serves one request of each ready client per pass; record
// queries run on short-lived threads of their own (at most 10).
//
// Replies never wait on a client's socket on the service thread: each connection has a bounded
// output queue (bytes the kernel did not take yet), sent as the socket becomes writable. A
// client whose queue passes the bound is closed with a log line; a reply is queued whole or not
// at all (the protocol is request/answer: no part of a reply is dropped).
//
// Locks: clientMutex guards the client list and everything done to a client while it is served;
// each connection's outMutex guards its output queue (held around copies and non-blocking sends
// only); its sendMutex is held by a query thread from a streamed reply's header to its last
// item. Lock order: clientMutex, then the bind manager's BindMutex, then a stream slot's
// DeviceMutex, then a connection's sendMutex, then its outMutex.
//
// Settings (configuration store, read on use: at each accept):
//   key                                 type  default  range
//   "protocol.port.appcommand"          int   24680    1..65535 (read by start-up: gCommandPort)
//   "protocol.appcommand.maxclients"    int   256      1..4096 (connections beyond are closed)
//   "protocol.appcommand.maxqueue"      int   2097152  1048576..67108864 bytes of replies queued
//                                                     for one client (past it: closed)
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "command/command_items.h"
#include "command/relay_head.h"
#include "foundation/list.h"
#include "foundation/mutex.h"
#include "foundation/thread.h"

struct sqlite3;
struct StreamDevice;

extern int gCommandPort;  // TCP command port (0: the system picks one; mgr->port tells it)

constexpr int kAppSilenceSec = 5;  // a client silent longer than this is closed
constexpr int kAppMaxClientsDefault = 256;
constexpr int kAppMaxClientsLimit = 4096;
constexpr int kAppQueryThreadLimit = 10;  // running record queries, all kinds together
constexpr int kAppSendTimeoutSec = 2;  // a streamed reply the client takes nothing of
constexpr const char* kAppMaxClientsKey = "protocol.appcommand.maxclients";
// The bound's floor leaves room for one whole inline reply (the 512 KiB work area, its header
// and frame heads) on top of a streamed reply's half (see AppReplySender).
constexpr int kAppMaxQueueDefault = 2 * 1024 * 1024;
constexpr int kAppMaxQueueMin = 1024 * 1024;
constexpr int kAppMaxQueueMax = 64 * 1024 * 1024;
constexpr const char* kAppMaxQueueKey = "protocol.appcommand.maxqueue";

// What became of a connection's output. Anything but kOpen: nothing more is queued and the
// service thread closes the client at its next pass.
enum AppOutState : uint8_t {
    kAppOutOpen = 0,
    kAppOutOverBound,  // a reply would have passed the queue bound
    kAppOutStalled,    // a streamed reply: the kernel took nothing for kAppSendTimeoutSec
    kAppOutFailed,     // a send failed (peer reset or gone)
    kAppOutClosed,     // the service thread or Quit closed it
};

// One connection as shared by the service thread and the query threads answering it. The last
// release closes the socket, so a query thread never sends on a descriptor reused by another
// connection.
struct AppConn {
    std::atomic<int> refs{1};
    int fd = -1;
    std::atomic<int> websocket{0};
    std::atomic<int> sending{0};  // a query thread holds sendMutex for a reply
    std::atomic<uint32_t> sendFailures{0};
    OSA_MutexHndl sendMutex;  // query threads: one streamed reply at a time
    char peer[32] = {};       // "ip:port" for logs
    int wakeFd = -1;          // the service thread's eventfd (-1: none): output waits
    size_t limit = size_t(kAppMaxQueueDefault);  // queue bound, bytes (set at accept)
    // Output queue, outMutex (command/app_output.cpp). out[outOff, end) waits for the kernel;
    // deferred holds whole replies queued while a streamed reply is open, sent after it.
    OSA_MutexHndl outMutex;
    std::vector<uint8_t> out;
    size_t outOff = 0;
    std::vector<uint8_t> deferred;
    bool streaming = false;
    uint64_t outSent = 0;                   // bytes the kernel took, all time
    std::atomic<uint8_t> state{kAppOutOpen};  // AppOutState; written under outMutex
    std::atomic<size_t> pending{0};         // bytes in out (read without the lock)
    std::atomic<time_t> lastSent{0};        // ClockNow() of the last bytes the kernel took
};
void AppConnRetain(AppConn* c);
void AppConnRelease(AppConn* c);

// One request between its header and its dispatch (service thread only): the header, the
// plan of its payload, the form bytes that arrived and the deadline of the current read; or an
// HTTP upgrade request between its first bytes and its answer.
struct AppPayload {
    bool active = false;
    RelayHead head;
    uint8_t mask[4] = {};
    uint32_t formNeed = 0;
    uint32_t drainNeed = 0;
    int level = 0;
    std::vector<uint8_t> form;  // as received (masked in WebSocket mode)
    size_t formTaken = 0;       // bytes of form handed to the command
    uint32_t drained = 0;
    bool draining = false;      // the form is whole; the drain is under way
    int64_t deadlineUs = 0;     // MonotonicUs(): the current read ends here, whole or not
    // An HTTP upgrade request being read instead (form holds its bytes): it also ends at
    // quietUs, a quiet second after its last bytes.
    bool upgrading = false;
    size_t httpSearched = 0;
    int64_t quietUs = 0;
};

// One accepted connection, stored by value in the client list.
struct AppClient {
    int fd = -1;
    char ip[16] = {};
    int port = 0;
    time_t accepted = 0;
    time_t lastRequest = 0;         // 0 until the first request header
    int ocx = 0;                    // "#OCX" seen in a user field; never cleared
    int websocket = 0;              // upgraded; never cleared
    AppConn* conn = nullptr;        // owned reference
    RelayReader* reader = nullptr;  // the partial request header (owned)
    AppPayload* payload = nullptr;  // the request waiting for its payload (owned)
    uint8_t eof = 0;                // the peer closed its side
};
int ClientComparator(const void* key, const void* el);  // "%s:%d" (ip, port) equal -> 0
size_t ClientMeter(const void* el);

struct AppMgr;
// What the command service calls outside itself; start-up hands the table over, tests their own.
struct AppServices {
    // Takes up to max queued vehicle events off the front of the event queue as APP_EventItem
    // records numbered base+1, base+2, ...; returns how many.
    int (*takeEvents)(AppMgr* mgr, EventItem* out, int max, uint64_t base) = nullptr;
    // Number of events waiting in the queue.
    uint64_t (*waitingEvents)(AppMgr* mgr) = nullptr;
    // Playback position poll of a PZDeviceInfo type-3 item (remote playback); null: result 0.
    void (*playbackPosition)(PZDeviceInfo* item) = nullptr;
    // Runs a tool with separate argument words (PlatformRunTool); its exit status.
    int (*runTool)(const std::vector<std::string>& argv) = nullptr;
};
// The command service's own table: the bind manager's event list, the platform tool runner,
// no playback position yet.
AppServices AppManagerDefaultServices();

struct AppMgr {
    OSA_ThrHndl listenThread;
    std::atomic<uint32_t> listenCount{0};  // thread-1 liveness, read by the supervision
    OSA_ThrHndl serviceThread;
    std::atomic<uint32_t> serviceCount{0};  // thread-2 liveness
    list_t clientList;                      // AppClient, clientMutex
    OSA_MutexHndl clientMutex;
    std::atomic<uint8_t> quit{0};
    list_t* bindList = nullptr;            // the bind manager's BindDevice list
    OSA_MutexHndl* bindMutex = nullptr;    // its BindMutex
    StreamDevice** streamSlots = nullptr;  // the stream manager's 60 slots
    sqlite3* db = nullptr;                 // the GPS/event database
    AppServices services;
    // Additions of this implementation:
    std::atomic<int> listenSock{-1};
    std::atomic<int> port{0};  // port bound (gCommandPort, or the system's choice)
    std::atomic<uint8_t> listening{0};
    uint32_t startDelayMs = 1000;  // both threads wait this long first; tests use 0
    int wakeFd = -1;               // eventfd: cuts the service thread's wait short (drained)
    int quitFd = -1;               // eventfd written once by Quit, never drained: both threads
                                   // wait on it, so quit ends any wait at once
    uint8_t* work = nullptr;       // the 512 KiB work area (service thread only)
    std::atomic<uint8_t> started{0};
    std::atomic<uint32_t> clientsRefused{0};
    std::atomic<uint32_t> clientsOverBound{0};  // closed for a full queue or a stalled reply
    uint8_t threadsStarted = 0;
};

extern AppMgr gAppManager;
extern AppMgr* gAppMgr;
extern std::atomic<int> gGpsThdCount;  // running record-query threads

// Creates the client list, its mutex, the listener and the service thread. Returns 1; a failed
// thread creation ends the process (status 0) after its message.
int AppManagerInit(AppMgr* mgr);
// Stops both threads (joined, bounded), frees the client list and releases every connection.
// Safe after a failed or no Init.
int AppManagerQuit(AppMgr* mgr);
void* AppManagerThd(void* mgr);
void* AppServiceThd(void* mgr);
// Waits at most timeout_ms until the listener listens; the port, or 0.
int AppManagerWaitPort(AppMgr* mgr, int timeout_ms);
// Number of listed clients (takes clientMutex).
int AppClientCount(AppMgr* mgr);

// Sends one block (WebSocket mode: one unmasked binary frame) through the connection's output
// queue, never waiting. 1 taken (sent, or queued within the bound); else logs
// "**** <App> #%d ---> %s Failed\n" and returns 0 (the client is then closed).
int Relay_SendRBack(AppConn* conn, const void* bytes, size_t len, const char* what);
// The payload of a request is assembled before its dispatch, never waited for: the service
// thread reads what each socket has, and a request is dispatched once its payload is whole or
// its client passed kAppPayloadBudgetMs for one read (then with what arrived, as a read that
// ran out of time).
constexpr int kAppPayloadBudgetMs = 1000;
// Takes up to n bytes of the request's assembled form (what arrived of it); WebSocket mode
// XORs byte i with mask[i % 4]. Returns the number of bytes taken.
int Relay_RecvParam(AppClient* client, const uint8_t mask[4], uint8_t* buf, int n);
// Reads and discards what the socket has now of n bytes (scratch holds n bytes), never waits.
// The bytes taken; -1 when the peer closed or the socket failed. n outside 1..0x80000: 0.
int Relay_SockRecvIgnore(int fd, uint8_t* scratch, uint32_t n);

// Serves the client's pending bytes: completes a request header (kept across calls) and runs
// its command. Caller holds clientMutex.
void AppServiceThd_Process(AppMgr* mgr, AppClient* client);

// ---- registry edits --------------------------------------------------------------------------
// One PZDeviceInfo item: 1 handled (item->result tells the outcome), 0 refused before any change.
int AppServicePZDevice(AppMgr* mgr, PZDeviceInfo* item);
// Adds (action 1) or removes (0) id in today's day file (cover 0) or "_COVER" file (cover 1)
// on the recorder's current disk, under the file's BktRdbLock. True when the file was updated.
bool AppServiceEditIdArray(const char* id, int action, int cover);
// Refreshes the recording settings of the stream slot of id from the configuration.
void AppServiceSetDevArray(AppMgr* mgr, const char* id);
// Console keys 'a' (op 0) and 'd' (op 1): register / unregister the test vehicle "TT001011".
void AppConsoleRegistry(int op);

// The day map of vehicle id for the local day of t: the larger mark of both disks' day files
// for each minute, and 3 for a minute with GPS positions and no recording. db may be null (no
// GPS minutes). Any thread.
void RecordDayMapBuild(sqlite3* db, const char* id, time_t t, RecordDayMap* map);
