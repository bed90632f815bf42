// The stream port: the public face of the stream manager.
//
// One TCP port carries every media connection. The listener (StreamServerThd) accepts, reads the
// first 16 bytes and routes: type 1 -> StreamServer_CarLogin (vehicle channel), type 2 ->
// StreamServer_AppLogin (client application viewer), anything else -> the clip-upload test, then
// the text logins in this order: HTTP-MP4, WebSocket, RTSP (the RTSP login closes what nobody
// recognised). Sixty device slots (0-19 registered vehicles, 20-59 any other) each have one
// DeviceServiceThd that waits with poll() on all of the slot's channel sockets, reads frames
// resumably, learns SPS/PPS, fans each frame out to every viewer kind and feeds the media ring.
//
// Locks: per slot DeviceMutex (id, Sock, bound-device pointer, cover fields), ClientMutex (live
// list and every send to it), AudioMutex (audio list). Lock order: a list's own mutex, then the
// bind manager's BindMutex, then a slot mutex; BindMutex is never taken while a slot mutex is
// held. No lock is recursive.
//
// Wiring: start-up hands StreamManagerInit one table of the services the stream port calls in
// other modules (StreamServices below: the bind manager's table, the media ring, the recording
// index map, the record writer, the clip receiver, remote playback, the process exit). The
// manager keeps a copy in StreamMgr::services and calls nothing of another module except
// through it; tests hand their own table. A null entry means the service is absent: no
// recording index (viewers are served, nothing is recorded or played back), no writer thread,
// no playback (recording requests are closed), no clip receiver.
#pragma once

#include <atomic>
#include <climits>
#include <memory>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <netinet/in.h>

#include "foundation/list.h"
#include "foundation/mutex.h"
#include "foundation/thread.h"
#include "mp4/live_clock.h"
#include "stream/stream_delivery.h"
#include "stream/stream_wire.h"
#include "vcp/bind_manager.h"

struct sqlite3;
struct BindDevice;

// ---- sizes and limits ----------------------------------------------------------------------
constexpr int kStreamSlotCount = 60;
constexpr int kStreamRegisteredSlots = 20;     // slots 0-19: vehicles listed in "car.reg.id"
constexpr int kStreamSockCount = 10;           // Sock[0..9]; entry 9 is also the clip socket
constexpr int kStreamClipSock = 9;
constexpr int kStreamChannelMax = 9;           // channels 1..9 are served
constexpr int kStreamMaxLiveViewers = 100;     // total over all 60 live lists
constexpr size_t kStreamLoginBufferSize = 512 * 1024;  // buffer handed to the login handlers

// ---- viewer record -------------------------------------------------------------------------
constexpr uint8_t kClientTypeApp = 1;
constexpr uint8_t kClientTypeMp4 = 2;
constexpr uint8_t kClientTypeWs = 3;
constexpr uint8_t kClientTypeRtsp = 4;

// One connected viewer, stored by value in a slot's list (guarded by that list's lock).
struct StreamClient {
    int fd = 0;
    char ip[16] = {};
    int32_t channel = 0;           // vehicle channel watched (1-8)
    int32_t port = 0;              // peer port, host order
    sockaddr_in addr{};
    char user[64] = {};            // never a password
    time_t loginTime = 0;
    time_t lastSend = 0;
    int32_t mp4Session = -1;       // HTTP-MP4: the viewer's MP4 writer session (Mp4Init)
    uint8_t mp4Ready = 0;
    uint8_t type = 0;              // kClientType*
    uint8_t flag = 0;              // 1 at login; WebSocket viewers get media only while set
    time_t lastAudio = 0;          // HTTP-MP4: second of the last audio sample
    int32_t audioMissing = 0;
    int32_t silentCount = 0;
    LiveVideoClock mp4Clock;       // HTTP-MP4: decode times of its video track
    OSA_MutexHndl* lock = nullptr; // ClientMutex or AudioMutex of the list holding it
    uint8_t Source = 0;            // application viewers: AppItem source byte
    uint32_t sentBytes = 0;        // bytes sent in the current 10-minute window
    time_t windowStart = 0;
    int32_t rtspSeq = 0;           // RTSP viewers (type 4)
    int32_t rtspState = 0;
    int32_t rtspPlaying = 0;
    void* ext = nullptr;           // owned by the viewer kind's module (free it where dropped)
    StreamViewerOut* out = nullptr;  // output queue (stream_delivery.h), freed when dropped
    char askedId[13] = {};         // the device id the viewer asked for ("" = the slot's)
    uint32_t checkedGen = UINT32_MAX;  // slot rename count when askedId was last checked
};
int ClientConnComparator(const void* key, const void* el);  // "%s:%d" (ip, port) equal -> 0
size_t ClientConnMeter(const void* el);

// ---- device slot ---------------------------------------------------------------------------
// Fields that several threads read and write are atomics (loads and stores of single values);
// everything else follows the lock named beside it or is the device thread's own.
struct StreamMgr;
struct StreamDevice {
    std::atomic<uint32_t> loopCount = 0;
    uint8_t index = 0;
    char id[13] = {};                          // DeviceMutex
    std::atomic<int> Sock[kStreamSockCount] = {};  // DeviceMutex for changes; 0 = none
    // The socket of each channel the device thread has taken over (DeviceMutex). A socket the
    // thread owns is never closed by another thread: a login that replaces it shuts it down
    // and the thread closes it (see StreamRetireSocketLocked).
    int ownedSock[kStreamSockCount] = {};
    int32_t coverType = 0;                     // DeviceMutex
    std::atomic<int32_t> coverRunning = 0;
    // Entry 9 of Sock holds either a vehicle's channel 9 or a clip upload: set (DeviceMutex) only
    // when the clip-upload test stored the socket, so a live channel 9 never becomes an upload.
    std::atomic<uint8_t> clipIsUpload = 0;
    OSA_ThrHndl coverThread;
    list_t clientList;                         // live viewers, ClientMutex
    list_t audioList;                          // audio viewers, AudioMutex
    OSA_MutexHndl DeviceMutex, ClientMutex, AudioMutex;
    uint8_t loginRecord[kDevItemSize] = {};    // last DevItem as received
    sockaddr_in peerAddr{};
    std::atomic<uint8_t> quit = 0;
    BindDevice* bindDevice = nullptr;          // DeviceMutex; follow only under BindMutex
    std::atomic<int32_t> REC_V = 0;
    std::atomic<int32_t> REC_A = 0;
    std::atomic<int32_t> mapIndex = 0;         // today's record-database channel; <0 none
    int32_t coverMapIndex = -1;
    std::atomic<time_t> loginTime = 0;
    std::atomic<uint32_t> recvBytes = 0;
    time_t rateWindowStart = 0;
    uint8_t sps[kStreamParamSetRoom] = {};
    uint8_t pps[kStreamParamSetRoom] = {};
    uint32_t spsLen = 0;
    uint32_t ppsLen = 0;
    std::atomic<uint8_t> paramSetsKnown = 0;   // set after sps/pps are written (publishes them)
    // Per channel number 0-9 (0: clip uploads). Ten entries, not nine, so that channel 9 has
    // its own counter and time.
    uint32_t videoSeq[kStreamSockCount] = {};
    uint32_t audioSeq[kStreamSockCount] = {};
    std::atomic<uint8_t> talkWanted = 0;
    std::atomic<uint8_t> voiceWanted = 0;
    std::atomic<uint8_t> videoWanted = 0;
    time_t coverRefTime = 0;
    uint32_t coverCount = 0;
    std::atomic<int32_t> channelCount = 0;       // "car.%s.channel"; >= 10 counts as 1
    int playbackSock = 0;                      // application client waiting for a clip
    int32_t unregistered = 0;                  // 1 for slots 20-59
    uint32_t lastVideoTime[kStreamSockCount] = {};  // sec * 1e6 + usec, modulo 2^32
    uint32_t lastAudioTime[kStreamSockCount] = {};
    std::atomic<time_t> lastFrameTime = 0;
    std::atomic<int32_t> bufferFull = 0;
    std::atomic<time_t> lastLiveSend = 0;
    std::atomic<uint8_t> checked = 0;                      // set by the bind manager's stream check
    int wakeFd = -1;                           // eventfd: a login wakes the device thread
    void* thread = nullptr;                    // the device thread's private state (owned there)
    StreamMgr* manager = nullptr;              // the manager the slot belongs to (set at creation)
    std::atomic<uint32_t> nameGen = 0;         // counts renames (a slot given to another id)
    // Delivery state (GOP cache, settings), ClientMutex; made on first use.
    std::unique_ptr<StreamDelivery, StreamDeliveryDeleter> delivery;
};

// ---- manager -------------------------------------------------------------------------------
struct BufferChunk;
struct StreamMgr;
// A login handler: sock, buf (kStreamLoginBufferSize bytes, the first 16 already read), the peer
// address, the manager. True when it accepted or finished (answered/closed) the connection.
using StreamLoginFn = bool (*)(int sock, uint8_t* buf, const sockaddr_in* peer, StreamMgr* mgr);

// The services of other modules the stream port calls, handed over by start-up.
struct StreamServices {
    // The bind manager (bound-device table and BindMutex, BindFindById).
    BindManager* bind = nullptr;
    // The media ring the device threads feed for recording (created by StreamManagerInit with
    // InitBufferChunk, freed by StreamManagerQuit).
    BufferChunk* mediaRing = nullptr;
    // Recording index map: channel 0-19 or -1 (date null: today's live file, stored in the
    // slot's map index; cover 1: "_COVER" files). StreamMapIdx.
    int (*mapIdx)(StreamDevice* dev, const char* date, int cover) = nullptr;
    // Record writer thread body, given the manager (WriterRecordThd).
    void* (*writerThd)(void* mgr) = nullptr;
    // Clip-upload test for a head of another type (StreamServer_CheckIsCover) and the clip
    // receiver thread body, given the slot (DeviceCoverThd; detaches itself).
    StreamLoginFn coverCheck = nullptr;
    void* (*coverThd)(void* slot) = nullptr;
    // Remote playback: start (1 ok, RmpInit), stop (RmpQuit), and the hand-over of a recording
    // request with its socket (MediaPlaybackRequest; the socket then belongs to playback).
    int (*rmpInit)() = nullptr;
    void (*rmpQuit)() = nullptr;
    void (*playbackRequest)(int sock, int client_id, const char* id, const char* date,
                            int map_idx, int stream_type, double speed, int minutes,
                            int event_clip, int dev_ch, int ch_count) = nullptr;
    // Web side (console, API, /metrics, /healthz): tried after the WebSocket login and before
    // the RTSP login, with the same arguments; true when it took the connection. May be null.
    StreamLoginFn webLogin = nullptr;
    // Ends the process after a start failure that the Parts make fatal (code as given there).
    // Null: StreamManagerInit returns false instead, a listener that cannot listen ends.
    void (*fatal)(int code) = nullptr;
};

struct StreamMgr {
    std::atomic<uint32_t> loopCount = 0;
    OSA_ThrHndl writerThread;
    OSA_ThrHndl listenThread;
    OSA_ThrHndl deviceThread[kStreamSlotCount];
    StreamDevice* slots[kStreamSlotCount] = {};
    std::atomic<uint8_t> quit = 0;
    list_t* bindList = nullptr;                // the bind manager's BindDevice list
    OSA_MutexHndl* bindMutex = nullptr;        // its BindMutex
    sqlite3* db = nullptr;
    // Not in the recorder's layout: the listening socket and the port it was bound to
    // (gStreamPort; 0 picks a free port, which tests read back here), and whether it listens.
    std::atomic<int> listenSock = -1;
    std::atomic<int> port = 0;
    std::atomic<uint8_t> listening = 0;
    uint32_t startDelayMs = 1000;              // listener's wait before binding; tests use 0
    uint8_t startWriter = 1;                   // tests that inspect the media ring set 0
    uint8_t writerRunning = 0;                 // the writer thread was started (Quit joins it)
    uint8_t listenRunning = 0;                 // the listener was started (Quit joins it)
    uint8_t rmpRunning = 0;                    // remote playback was started (Quit stops it)
    int deviceThreads = 0;                     // device threads started (Quit joins them)
    // What StreamManagerInit was given (kept for the life of the manager).
    StreamServices services;
    std::atomic<uint8_t> started = 0;              // Init finished (Quit safe after failed Init)
    // Listener only: bytes of the connection being dispatched that the door already read into
    // the login buffer (0 outside a dispatch). The login handlers take them before the socket.
    size_t loginHave = 0;
    std::atomic<int> loginsPending = 0;        // connections the door is reading (tests, status)
};

extern StreamMgr gStreamManager;
extern StreamMgr* gStreamMgr;
// Set by any thread after a vehicle or viewer connection appeared or vanished; the supervision
// loop rewrites the status file and clears it (no lock). Defined in stream_manager.cpp.
extern volatile int gUpdateJSON;
// Sets gUpdateJSON with an atomic store (several threads set it).
inline void StreamMarkUpdate()
{
    __atomic_store_n(&gUpdateJSON, 1, __ATOMIC_RELAXED);
}

// ---- manager functions -----------------------------------------------------------------------
// Keeps the services, creates the media ring, the listener, the writer, the 60 slots and their
// threads, remote playback. True; a creation failure calls services.fatal (after its log line),
// or returns false (after undoing what was made) when there is none.
bool StreamManagerInit(StreamMgr* mgr, const StreamServices& services);
// Stops the listener and the device threads, frees the slots. True. Safe after a failed Init.
bool StreamManagerQuit(StreamMgr* mgr);
void* StreamServerThd(void* mgr);
void* DeviceServiceThd(void* slot);
// Sends a StreamReply; on failure logs, closes sock and returns false.
bool StreamServer_Reply(int sock, int result);
// Links the slot to its BindDevice by id (takes BindMutex; caller holds no slot lock).
void StreamMapBindDev(StreamMgr* mgr, StreamDevice* dev);
// Drops the slot's live viewers whose last send is more than 20 s old.
void CloseAllClient(StreamDevice* dev);

// The login chain (see the top of this file). Each: sock, buf with the 16 bytes read, peer, mgr.
bool StreamServer_CarLogin(int sock, uint8_t* buf, const sockaddr_in* peer, StreamMgr* mgr);
bool StreamServer_AppLogin(int sock, uint8_t* buf, const sockaddr_in* peer, StreamMgr* mgr);
// Routes one accepted connection by its first 16 bytes (the listener's per-connection step).
// True when a handler accepted or finished it (the listener then sets gUpdateJSON).
bool StreamDispatchConnection(StreamMgr* mgr, int sock, const sockaddr_in* peer);

// The slot whose id matches (first 12 characters, or failing that the first 8) and that has a
// connection on any channel 1..count; the last such slot in slot order, or nullptr.
StreamDevice* StreamFindOnlineSlot(StreamMgr* mgr, const char* id);

// The vcp stream check's view of the slots (installed by StreamManagerInit with
// BindSetStreamSlotQuery).
bool StreamSlotQuery(const char* id, int recaudio, StreamSlotStatus* out);
