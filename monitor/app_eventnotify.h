// Cloud event push: producers queue fixed-size push records; one sender thread drains the
// queue over one TCP connection per batch, one HTTP POST per record, while
// "protocol.cloud.enable" is set. The queue holds at most 500 records.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

#include "foundation/list.h"
#include "foundation/mutex.h"
#include "foundation/thread.h"

struct PushRecord {
    char serial[6] = {};     // always "000"
    char code[6] = {};       // "181", "180", "191", "192" or empty
    uint32_t time = 0;       // when the event happened or ended
    char address[16] = {};   // the server's WAN address
    char channel[32] = {};   // device id, or "%s+%d" for vehicle alarms of raw type 0..3
    char status[12] = {};    // "start", "stop" or "none"
    int32_t stream_port = 0;
    char account[260] = {};  // followers, each name followed by ";"
    char location[64] = {};  // fence or route title
};

struct PushManager {
    uint8_t initialized = 0;  // producers test it
    list_t queue;             // PushRecord copies, guarded by mutex
    OSA_MutexHndl mutex;
    OSA_ThrHndl thread;
    std::atomic<uint8_t> quit{0};
    std::atomic<uint32_t> sendFailures{0};  // records lost to a failed send (tests wait on it)
};

constexpr unsigned kPushQueueMax = 500;

extern PushManager gPushManager;
extern PushManager* gPushMgr;

int PushMgrStart(PushManager* mgr);   // 1 started, 0 failed
void PushMgrQuit(PushManager* mgr);   // stops the sender thread (tests, console shutdown)
int PushAddEvent(PushManager* mgr, const PushRecord* rec);  // 1
// The initialized flag, read safely from any thread (producers test it).
bool PushMgrRunning(PushManager* mgr);
// kind 1 entered (code "191"), otherwise left ("192").
void PushEventNotify(const char* title, const char* id, int kind, const char* users, time_t t);
// One POST of rec on the connected socket; 1 sent, 0 failed.
int Push_SendCommand(int sock, const char* server_ip, const PushRecord* rec);
