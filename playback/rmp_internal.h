// Internal to remote playback: the slot and receiver records and the steps the playback files
// share (and tests drive one at a time). Not for other modules.
//
// Locks: per slot `slot_lock` (the slot record, its reader context and its MP4 output; held by
// the reader thread for a whole read step, released while it waits), then `agent_lock` (the
// receiver list, each receiver's output queue and every send to a receiver). Lock order: slot
// lock, then agent lock; adding a receiver takes only the agent lock. ClientId, speed,
// last_active, dev_ch and next_state are atomics written by requests without the slot lock and
// read by the reader thread once a step.
#pragma once

#include <atomic>
#include <cstdint>
#include <poll.h>
#include <pthread.h>
#include <vector>

#include "foundation/list.h"
#include "foundation/mutex.h"
#include "foundation/send_queue.h"
#include "foundation/thread.h"
#include "mp4/pack_mp4.h"
#include "playback/pz_media.h"
#include "storage/bkt_reader.h"

constexpr int RMP_STATE_IDLE = 0;
constexpr int RMP_STATE_START = 1;

constexpr int kRmpChannels = 20;
constexpr int kRmpMaxFrameChannel = 20;           // frames of a higher channel are skipped
constexpr uint32_t kRmpFrameBufferBytes = 256 * 1024;
constexpr int kRmpRecordHeadBytes = 36;            // stored record: frame head ...
constexpr int kRmpRecordTrailerBytes = 80;         // ... payload ... position trailer
constexpr int kRmpGpsEntries = 600;
constexpr int kRmpGpsEntryBytes = 100;
constexpr int kRmpGpsRowsMax = 180;
constexpr int kRmpPaceChannels = 9;                // vehicle channels 0-8 are paced
constexpr float kRmpPaceStart = 0.5f;
constexpr float kRmpPaceStep = 0.03f;
constexpr int kRmpDefaultFps = 7;
constexpr int kRmpStaleSlotSec = 5;
constexpr int kRmpClipEndMarginSec = 60;
constexpr int kRmpRangeEndMarginSec = 120;
constexpr int kRmpWsKeepAliveSec = 2;
constexpr int kRmpSilentPerSecondMax = 8;
constexpr int kRmpJoinLimitSec = 3;
constexpr int kRmpEventClipLeadSec = 30;
constexpr int kRmpSkipMaxSec = 10;
constexpr int kRmpSendBudgetMs = 5000;             // one send of a finished download file
constexpr int kRmpQueueBytesDefault = 4 * 1024 * 1024;   // a receiver's output queue bound
constexpr int kRmpBehindMsDefault = 10000;         // behind longer than this: closed
constexpr int64_t kRmpSettingsRefreshMs = 30000;
// Bound of an idle reader's wait. Every request, seek and quit wakes the slot (Rmp_Wake), so the
// bound only keeps the wait finite: an idle reader wakes once a minute.
constexpr int kRmpIdleWaitMs = 60000;
constexpr int kRmpPauseWaitMs = 100;
constexpr int kRmpLiveEdgeWaitMs = 100;            // reader at the live edge / basket change
constexpr int kRmpFrameFaultLimit = 1000;          // failed reads in a row before giving up

// Stream head sent to a client-application receiver before its first frame (148 bytes):
//   0   4  "3GTX"        4  4  "V100"       8  4  type 1 (LE)     12 4  length 132 (LE)
//   16  12 device id (NUL-padded)           28 116 zero
//   144 1  1             145 1  1           146 1  0              147 1  zero
constexpr size_t kRmpStreamHeadBytes = 148;
static_assert(kRmpStreamHeadBytes == 16 + 12 + 116 + 1 + 1 + 1 + 1, "Service_Head + 132-byte item");
void RmpEncodeStreamHead(const char* device_id, uint8_t out[kRmpStreamHeadBytes]);

// One receiver of a slot, kept by value in the slot's agent list; compared by channel.
struct RmpAgent {
    int ch = 0;                  // recording channel (map index)
    float speed = 0;
    int32_t joined = 0;
    int32_t requested = 0;
    int sock = -1;               // owned by the slot
    int head_sent = 0;           // stream head (application) / HTTP head (MP4) sent
    int32_t last_send = 0;
    int dev_ch = 0;
    int rtsp_method = 0;         // RTSP dialogue state
    int rtsp_seq = 0;
    int rtsp_playing = 0;
    int rtsp_key_sent = 0;       // a key frame went out since PLAY
    // Output not yet taken by the socket (made on first use; freed with Rmp_ReleaseAgent). The
    // list copies agents by value: the pointer is the only owner.
    SendQueue* out = nullptr;
};

struct RmpCtrl {
    BktReader rd;                        // reader context (first part of the slot)
    int index = 0;
    std::atomic<int32_t> cur_time{0};    // time of the last frame read
    int frame_ch = 0;                    // channel being written as MP4 (callback key)
    int basket_open = 0;
    int started[kRmpChannels] = {};
    std::atomic<int> next_state{RMP_STATE_IDLE};
    int ch_flags[kRmpChannels] = {};
    std::atomic<int> ClientId{0};
    std::atomic<float> speed{0};
    std::atomic<int32_t> last_active{0};
    char pos_text[256] = {};
    char device_id[13] = {};
    uint8_t gps_flag = 0;
    uint8_t sps[64] = {};
    uint8_t pps[64] = {};
    uint32_t sps_len = 0;
    uint32_t pps_len = 0;
    uint8_t params_known = 0;
    int Mp4SessionIdx = -1;
    uint8_t mp4_started = 0;
    std::atomic<int> stream_type{kRmpStreamApp};
    int32_t dl_start = 0;                // download start (speed -1/-2), 0 otherwise
    int dl_minutes = 0;
    Mp4FileHandle mp4_file = 0;
    char dl_path[160] = {};              // system path of the finished download file
    int dl_ready = 0;                    // the file is complete and waits to be sent
    int32_t last_audio_sec = 0;
    int audio_missing = 0;
    int silent_count = 0;
    int event_clip = 0;
    std::atomic<int> dev_ch{1};
    int ch_count = 1;
    uint32_t last_vtime = 0;
    uint32_t last_atime = 0;
    int64_t cur_ts = 0;
    char (*gps)[kRmpGpsEntryBytes] = nullptr;   // kRmpGpsEntries entries
    int gps_count = 0;
    int gps_cursor = 0;
    int32_t pace_sec[kRmpPaceChannels] = {};
    int pace_cnt[kRmpPaceChannels] = {};
    float factor = kRmpPaceStart;
    OSA_MutexHndl slot_lock;
    OSA_MutexHndl agent_lock;
    list_t agent_list;
    int wake_fd = -1;                    // eventfd: wakes the reader thread's wait
    OSA_ThrHndl thr;
    int thread_running = 0;
    // Step state of the reader thread.
    int64_t wait_us = 0;                 // wait after this step (pacing or back-off)
    int idle_reads = 0;
    uint32_t ssrc = 0;                   // RTP source of this playback
    uint64_t frames_sent = 0;
    uint8_t* frame_buf = nullptr;        // kRmpFrameBufferBytes
    std::atomic<int> mp4_ch_key{0};
    // Receiver output bounds (settings, read under the slot lock at a request and every 30 s).
    int queue_bytes = kRmpQueueBytesDefault;
    int behind_ms = kRmpBehindMsDefault;
    int64_t settings_at_ms = -1;
};

extern RmpCtrl* gRmpCtrl[kRmpSlotCount];
extern std::atomic<int> gReadFrameTerminated;

// Slot steps (caller holds the slot lock unless noted).
int Rmp_OpenBasket(int slot, time_t t, float speed, int event_clip, int ch);
void Rmp_CloseBasket(RmpCtrl* p);
// Closes every receiver ("done\r\n" first for -1/-2, and a finished download file before it);
// takes the agent lock itself.
void Rmp_CloseClient(RmpCtrl* p);
// One read step: 1 go on, 0 the slot must stop. Sets p->wait_us.
int Rmp_StreamRead(RmpCtrl* p);
void Rmp_StreamIterator(RmpCtrl* p, const PlaybackFrame* f);
void Rmp_StreamIteratorH264(RmpCtrl* p, const PlaybackFrame* f);
int Mp4PlaybackCallback(int session, int kind, const uint8_t* data, int len, void* arg);
// Pacing of one video frame: updates the per-channel counters and the factor, returns the
// sleep in microseconds.
int64_t Rmp_PaceFrame(RmpCtrl* p, int vch, int frame_rate, time_t now);
// GPS list of a slot from the database (values bound). Rows appended; count returned.
int Rmp_ReadGpsDb(RmpCtrl* p, const char* device_id, const char* time_text);
// Ends the MP4 output of a slot (file closed and kept for sending, or session ended).
void Rmp_EndMp4(RmpCtrl* p);
// Sends n bytes within the budget (non-blocking sends, poll for room). 1 sent, 0 not. Only the
// download sender uses it, on a thread of its own.
int Rmp_SendAll(int sock, const void* data, size_t n, int budget_ms);
// Removes the agent at pos (socket closed) and closes the basket when none is left. Caller
// holds the agent lock.
void Rmp_DropAgentAt(RmpCtrl* p, unsigned pos);
// Closes an agent's socket and frees its output queue (the list element itself stays).
void Rmp_ReleaseAgent(RmpAgent* a);
// Wakes the slot's reader thread (caller holds the slot lock).
void Rmp_Wake(RmpCtrl* p);
// Re-reads the receiver output settings now (caller holds the slot lock).
void Rmp_ReadSettings(RmpCtrl* p);
// The drop rule for a frame the slot produces itself for the receiver of channel ch (the MP4
// stream writer): false when the frame is to be left out. Takes the agent lock.
bool Rmp_AdmitFrame(RmpCtrl* p, int ch, bool key);
// Appends to fds (POLLOUT) the sockets of the receivers with output pending. Takes the agent
// lock.
void Rmp_PendingFds(RmpCtrl* p, std::vector<struct pollfd>* fds);
// Sends what every receiver has pending without waiting; closes those whose peer is gone and
// those behind past the bound. Takes the agent lock.
void Rmp_FlushAgents(RmpCtrl* p);
// Finished downloads are sent by a thread of their own (bounded blocking sends of the file,
// then "done\r\n"): a bounded wait for the running ones to end (RmpQuit).
void Rmp_WaitDownloadSenders(int budget_ms);
