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
// How the other stream-port modules hook in (they live in the same folder but are built by other
// people, so the manager never names their functions directly):
//   StreamManagerInit fills gStreamHooks by calling, when they are linked in, the extern "C"
//   register functions below (StreamWebRegister from stream_web.cpp, StreamRtspRegister from
//   stream_rtsp.cpp, StreamRecRegister from record_writer.cpp / rec_index.cpp, StreamCoverRegister
//   from the clip receiver, StreamPlaybackRegister from playback). Each sets the members it
//   provides. The stream library's link options force these symbols to be pulled from the
//   archives when they exist, and the references are weak, so a missing module leaves its
//   members null: a null text login counts as "not mine", a null fan-out sends nothing, the
//   unrecognised text request is then closed by the manager itself. Tests replace members
//   through StreamMgr::adjustHooks, which Init calls before any thread starts.
#pragma once

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <netinet/in.h>

#include "foundation/list.h"
#include "foundation/mutex.h"
#include "foundation/thread.h"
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
constexpr size_t kStreamChannelBufferSize = 256 * 1024;
constexpr size_t kStreamPositionTrailerSize = 80;
constexpr size_t kStreamParamSetRoom = 64;
constexpr int kStreamReplyAccepted = 128;
constexpr int kStreamReplyRefused = 130;
constexpr uint32_t kServiceTypeCar = 1;
constexpr uint32_t kServiceTypeApp = 2;

// ---- wire heads (all integers 32-bit little-endian, texts NUL-padded) ----------------------
constexpr size_t kServiceHeadSize = 16;
constexpr size_t kDevItemSize = 148;     // including its Service_Head
constexpr size_t kAppItemSize = 180;     // including its Service_Head
constexpr size_t kCoverHeadSize = 48;    // the first 16 bytes were read as a Service_Head
constexpr size_t kStreamReplySize = 16;
constexpr size_t kFrameHeadSize = 36;
constexpr uint32_t kFramePayloadMax = 262028;
static_assert(kFrameHeadSize + kFramePayloadMax + kStreamPositionTrailerSize ==
              kStreamChannelBufferSize);

// Service_Head: 0 magic "3GTX" (ignored on receipt), 4 version "V100" (ignored), 8 type,
// 12 length of the item that follows (132 DevItem, 164 AppItem; ignored on receipt).
struct ServiceHead {
    char magic[4] = {'3', 'G', 'T', 'X'};
    char version[4] = {'V', '1', '0', '0'};
    uint32_t type = 0;
    uint32_t length = 0;
};
void ServiceHeadEncode(const ServiceHead& h, uint8_t out[kServiceHeadSize]);
ServiceHead ServiceHeadDecode(const uint8_t in[kServiceHeadSize]);

// DevItem (vehicle login): 0 Service_Head type 1, 16 id[64], 80 user[32], 112 password[32],
// 144 b144, 145 b145, 146 channel (0-9), 147 b147.
struct DevItem {
    ServiceHead head;
    char id[65] = {};
    char user[33] = {};
    char password[33] = {};
    uint8_t b144 = 0;
    uint8_t b145 = 0;
    uint8_t channel = 0;
    uint8_t b147 = 0;
};
void DevItemEncode(const DevItem& d, uint8_t out[kDevItemSize]);
DevItem DevItemDecode(const uint8_t in[kDevItemSize]);

// AppItem (application viewer): 0 Service_Head type 2, 16 name[32], 48 password[32],
// 80 user id[32], 112 device id[32], 144 playback text[33], 177 source, 178 channel, 179 b179.
struct AppItem {
    ServiceHead head;
    char name[33] = {};
    char password[33] = {};
    char user_id[33] = {};
    char device_id[33] = {};
    char playback[34] = {};
    uint8_t source = 0;     // 1 live video, 2 or 19 listen, 33 talk
    uint8_t channel = 0;
    uint8_t b179 = 0;
};
void AppItemEncode(const AppItem& a, uint8_t out[kAppItemSize]);
AppItem AppItemDecode(const uint8_t in[kAppItemSize]);

// CoverHead (clip upload): 0 device id[24], 24 begin, 28 end, 32 serial, 36 kind, 37 pad[3],
// 40 file size, 44 time-zone bias (signed seconds).
struct CoverHead {
    char device_id[25] = {};
    uint32_t begin = 0;
    uint32_t end = 0;
    uint32_t serial = 0;
    uint8_t kind = 0;       // 1 or 4 video clip, 5 event range
    uint32_t file_size = 0;
    int32_t tz_bias = 0;
};
void CoverHeadEncode(const CoverHead& c, uint8_t out[kCoverHeadSize]);
CoverHead CoverHeadDecode(const uint8_t in[kCoverHeadSize]);

// StreamReply: 0 "3GTX", 4 "V100", 8 result (128 accepted, 130 refused), 12 zero.
void StreamReplyEncode(uint32_t result, uint8_t out[kStreamReplySize]);
// Result of a received reply, or -1 when the magic is not "3GTX".
int64_t StreamReplyDecode(const uint8_t in[kStreamReplySize]);

// FrameHead (precedes every frame from a vehicle): 0 lead[8] (passed on unchanged), 8 sequence
// (overwritten by the server), 12 capture seconds, 16 payload length (1-262028), 20 b20,
// 21 content kind (clip uploads: 1/2 media, 4 GPS), 22 channel (1-8), 23 b23, 24 type 'V'/'A',
// 25 codec (5 G.711, 8 AAC), 26 frame rate, 27 b27, 28 capture microseconds, 32 tail[4].
struct FrameHead {
    uint8_t lead[8] = {};
    uint32_t seq = 0;
    uint32_t sec = 0;
    uint32_t length = 0;
    uint8_t b20 = 0;
    uint8_t content = 0;
    uint8_t channel = 0;
    uint8_t b23 = 0;
    uint8_t type = 0;
    uint8_t codec = 0;
    uint8_t fps = 0;
    uint8_t b27 = 0;
    uint32_t usec = 0;
    uint8_t tail[4] = {};
};
void FrameHeadEncode(const FrameHead& f, uint8_t out[kFrameHeadSize]);
FrameHead FrameHeadDecode(const uint8_t in[kFrameHeadSize]);
// Writes seq into an encoded head in place (offset 8).
void FrameHeadSetSeq(uint8_t head[kFrameHeadSize], uint32_t seq);
// Frame rate as used by the server: 0 -> 1, above 29 -> 30.
int FrameRateClamp(int fps);
// True for a video payload whose fifth byte is 0x67 (SPS first: a key frame).
bool FrameIsKey(const uint8_t* payload, uint32_t len);

// Resumable reader of one channel's frames: feed bytes as they arrive. Never touches a socket.
enum class FrameReadStatus { kNeedMore, kFrame, kBadSize };
struct FrameReader {
    uint32_t have = 0;          // bytes of the current head + payload held in buf
    bool head_done = false;
    FrameHead head;
    uint32_t need() const;      // bytes still missing for the current head or frame
};
// Takes up to n bytes from data into buf (capacity kStreamChannelBufferSize) and reports
// *used. kFrame: buf holds head + payload (36 + head.length bytes); call FrameReaderReset
// before feeding the next frame. kBadSize: the head's length is 0 or above 262028.
FrameReadStatus FrameReaderFeed(FrameReader* r, uint8_t* buf, const uint8_t* data, size_t n,
                                size_t* used);
void FrameReaderReset(FrameReader* r);
// Zero-copy form: the caller has already put n bytes (at most need()) at buf + have.
FrameReadStatus FrameReaderAdvance(FrameReader* r, const uint8_t* buf, size_t n);

// Finds SPS and PPS in a key frame: 1 found (copied, lengths 1-64), 0 not found.
int FrameFindParamSets(const uint8_t* payload, uint32_t len, uint8_t sps[kStreamParamSetRoom],
                       uint32_t* sps_len, uint8_t pps[kStreamParamSetRoom], uint32_t* pps_len);
extern const uint8_t kDefaultSps[9];
extern const uint8_t kDefaultPps[4];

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
    OSA_MutexHndl* lock = nullptr; // ClientMutex or AudioMutex of the list holding it
    uint8_t Source = 0;            // application viewers: AppItem source byte
    uint32_t sentBytes = 0;        // bytes sent in the current 10-minute window
    time_t windowStart = 0;
    int32_t rtspSeq = 0;           // RTSP viewers (type 4)
    int32_t rtspState = 0;
    int32_t rtspPlaying = 0;
    void* ext = nullptr;           // owned by the viewer kind's module (free it where dropped)
};
int ClientConnComparator(const void* key, const void* el);  // "%s:%d" (ip, port) equal -> 0
size_t ClientConnMeter(const void* el);

// ---- device slot ---------------------------------------------------------------------------
// Fields that several threads read and write are atomics (loads and stores of single values);
// everything else follows the lock named beside it or is the device thread's own.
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
};

// ---- manager -------------------------------------------------------------------------------
struct StreamHooks;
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
    // Called by StreamManagerInit after the modules registered their hooks and before any
    // thread starts (tests replace hooks here). May be null.
    void (*adjustHooks)(StreamHooks* hooks) = nullptr;
    // Web side (console, API, /metrics, /healthz): tried after the WebSocket login and before
    // the RTSP login, given the same arguments (a StreamLoginFn); set by start-up, may be null.
    bool (*webLogin)(int sock, uint8_t* buf, const sockaddr_in* peer, StreamMgr* mgr) = nullptr;
    std::atomic<uint8_t> started = 0;              // Init finished (Quit safe after failed Init)
};

extern StreamMgr gStreamManager;
extern StreamMgr* gStreamMgr;
// Set by any thread after a vehicle or viewer connection appeared or vanished; the supervision
// loop rewrites the status file and clears it (no lock). Defined in pz_transfproto.cpp.
extern volatile int gUpdateJSON;
// Sets gUpdateJSON with an atomic store (several threads set it).
inline void StreamMarkUpdate()
{
    __atomic_store_n(&gUpdateJSON, 1, __ATOMIC_RELAXED);
}

// ---- hooks for the other stream-port modules -------------------------------------------------
// A login handler: sock, buf (kStreamLoginBufferSize bytes, the first 16 already read), the peer
// address, the manager. True when it accepted or finished (answered/closed) the connection.
using StreamLoginFn = bool (*)(int sock, uint8_t* buf, const sockaddr_in* peer, StreamMgr* mgr);
struct StreamHooks {
    // Text logins in chain order. The first (mp4Login) reads the rest of the text request into
    // buf behind the 16 bytes and NUL-terminates it; the later ones search that same text.
    StreamLoginFn mp4Login = nullptr;     // "video.cgi" (stream_web)
    StreamLoginFn wsLogin = nullptr;      // "ws.cgi" (stream_web)
    StreamLoginFn rtspLogin = nullptr;    // "video.sdp"; closes what nobody recognised (rtsp)
    // Clip-upload test for a head of another type (StreamServer_CheckIsCover).
    StreamLoginFn coverCheck = nullptr;
    // Clip receiver thread body, given the slot (DeviceCoverThd); detaches itself.
    void* (*coverThd)(void* slot) = nullptr;
    // Record writer thread body, given the manager (WriterRecordThd).
    void* (*writerThd)(void* mgr) = nullptr;
    // Fan-out senders (each takes the slot's ClientMutex itself).
    void (*sendMp4)(StreamDevice* dev, const uint8_t* frame, int payload_len, int key,
                    int audio, int fps, int ch, int duration_ms) = nullptr;  // StreamSendClientMp4
    void (*sendWs)(StreamDevice* dev, const uint8_t* payload, int len, int ch, int audio,
                   int codec) = nullptr;                                     // StreamSendWSClient
    void (*sendRtsp)(StreamDevice* dev, const uint8_t* payload, int len, int ch, uint32_t ms,
                     uint32_t ssrc, const uint8_t* sps, int sps_len, const uint8_t* pps,
                     int pps_len) = nullptr;                                 // StreamSendRtspClient
    // Recording index map: channel 0-19 or -1 (date null: today's live file, stored in the
    // slot's map index; cover 1: "_COVER" files). StreamMapIdx.
    int (*mapIdx)(StreamDevice* dev, const char* date, int cover) = nullptr;
    // Remote playback.
    int (*rmpInit)() = nullptr;           // 1 ok (RmpInit)
    void (*rmpQuit)() = nullptr;
    void (*playbackRequest)(int sock, int client_id, const char* id, const char* date, int map_idx,
                            int stream_type, double speed, int minutes, int event_clip,
                            int dev_ch, int ch_count) = nullptr;         // MediaPlaybackRequest
    // Releases what a viewer kind keeps per viewer (HTTP-MP4: Mp4Quit) when a sender or the
    // sweep drops it. Called with the list lock held.
    void (*dropClient)(StreamClient* c) = nullptr;
};
extern StreamHooks gStreamHooks;
extern "C" {
void StreamWebRegister(StreamHooks* hooks);       // stream_web.cpp
void StreamRtspRegister(StreamHooks* hooks);      // stream_rtsp.cpp
void StreamRecRegister(StreamHooks* hooks);       // rec_index.cpp / record_writer.cpp
void StreamCoverRegister(StreamHooks* hooks);     // clip receiver
void StreamPlaybackRegister(StreamHooks* hooks);  // playback
}

// ---- manager functions -----------------------------------------------------------------------
// Creates the media ring, the listener, the writer, the 60 slots and their threads, remote
// playback. True; a creation failure ends the process (after its log line).
bool StreamManagerInit(StreamMgr* mgr);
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

// Takes a channel socket out of use (caller holds DeviceMutex and has already cleared or
// replaced the Sock entry): closes it, or, when the device thread owns it, shuts it down and
// leaves the close to that thread.
void StreamRetireSocketLocked(StreamDevice* dev, int ch, int fd);

// Adds a viewer to the slot's live list (live true) or audio list; makes sock blocking with
// 10 s send/receive limits. user: at most 64 characters, never a password. True.
bool StreamServer_LoginAddClient(int sock, const sockaddr_in* peer, const char* user,
                                 StreamDevice* dev, int channel, int live_total, int type,
                                 bool live, uint8_t source = 0);
// Live fan-out to application viewers (type 1) of channel ch: frame = head + payload.
void StreamSendClient(StreamDevice* dev, const uint8_t* frame, int len, int ch);
// Drops the viewer at pos (close its socket, gStreamHooks.dropClient, delete, gUpdateJSON when
// set_update); caller holds the list lock. The next viewer then sits at pos.
void StreamDropClientAt(StreamDevice* dev, list_t* list, unsigned pos, bool set_update = true);
// The stale rule for senders: last send more than 3 s ago and login more than 10 s ago.
bool StreamClientIsStale(const StreamClient* c, time_t now);
// Counts bytes into the viewer's 10-minute window and notes the send time (and the slot's last
// live send when dev is not null).
void StreamClientCountSend(StreamDevice* dev, StreamClient* c, int len, time_t now);
// Total of the 60 live lists' counts (advisory, read without locks).
int StreamLiveTotal(StreamMgr* mgr);
// The slot whose id matches (first 12 characters, or failing that the first 8) and that has a
// connection on any channel 1..count; the last such slot in slot order, or nullptr.
StreamDevice* StreamFindOnlineSlot(StreamMgr* mgr, const char* id);

// The vcp stream check's view of the slots (installed by StreamManagerInit with
// BindSetStreamSlotQuery).
bool StreamSlotQuery(const char* id, int recaudio, StreamSlotStatus* out);
