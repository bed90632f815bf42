// Bind manager and device commands: the public face of the vehicle link.
//
// Threads: BindThdRoutine (UDP receive, sweep, check cycle), BindThdExecmd and BindThdTurnOnOff
// (command senders). Lock order: a command-list mutex, then BindMutex, then a stream-slot
// mutex, then SendMutex; BindMutex and EventListMutex are never held together.
#pragma once

#include <cstdint>
#include <ctime>

#include "foundation/list.h"
#include "foundation/osa_mutex.h"
#include "foundation/osa_thr.h"
#include "vcp/pz_mdvrproto.h"

struct sqlite3;

struct BindManager {
    volatile uint32_t loopCount = 0;
    int sock = -1;
    OSA_ThrHndl thrRoutine, thrExecmd, thrTurnOnOff;
    time_t stateTime = 0;
    list_t deviceList;     // BindDevice, guarded by BindMutex
    list_t commandList;    // CommandMutex
    list_t turnOffList;    // TurnOffMutex
    list_t turnOnList;     // TurnOnMutex
    OSA_MutexHndl BindMutex, CommandMutex, TurnOnMutex, TurnOffMutex, SendMutex;
    uint8_t running = 0;
    volatile uint8_t forceCheck = 0;
    uint8_t state = 0;     // 0 sweep, 1 receive, 2 check cycle
    volatile uint8_t quit = 0;
    sqlite3* db = nullptr;
    list_t eventList;      // BindEvent, guarded by EventListMutex
    uint32_t eventCounter = 0;
    OSA_MutexHndl EventListMutex;
    int port = 0;          // heartbeat port bound by the receive thread (tests read it)
};

extern BindManager gBindManager;
extern BindManager* gBindMgr;
extern int gBindPort;
extern int gStreamPort;
extern int gCoverSec;
extern volatile uint32_t gBeatNum;
extern volatile uint32_t gDBErrorCount;

int BindManagerInit(BindManager* mgr);   // 1 when the threads started
int BindManagerQuit(BindManager* mgr);   // 1

// Caller holds BindMutex: the record of id (first-12/first-8 rule not used: ids equal in their
// first 12 characters), or nullptr.
BindDevice* BindFindById(BindManager* mgr, const char* id);

// Producers (Part of the device-command set); none reports a result.
void BindControlVideoAudio(const char* id, int video, int talk, int audio);
void BindDisableVideoAudio(const char* id);
void BindRebootDevice(const char* id);
void BindGetFwVersion(const char* id);
void BindSetParameter(const char* id, int ch, int res, int fps, int pic_level, int bps);
void BindGetParameter(const char* id, int ch);
void BindSetFwVersion(const char* id, const char* url);
void BindGetSetParameter(const char* id, const char* text, int kind);
void BindAskDataCovering(const char* id, time_t begin, time_t end, int kind, int ch);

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
