// Delivery of live frames to viewers: each frame is encoded once per viewer kind into a shared,
// reference-counted buffer (application: FrameHead + payload as received; WebSocket: the framed
// message; RTSP: the interleaved RTP packets, numbered per viewer while they are sent; HTTP-MP4:
// the fragments of the viewer's own MP4 writer), and every viewer has its own bounded queue of
// references to such buffers. Sends are non-blocking: what the socket does not take stays in
// the queue, and the device thread waits for write readiness of the viewers that have output
// pending in the same poll as for its channel sockets. No viewer's socket is ever waited on.
//
// A viewer whose queue would pass "protocol.stream.viewer_queue_bytes" drops whole frames up to
// the next key frame (counted, logged once when it starts); one that stays behind (its queue has
// not emptied since it started dropping) longer than "protocol.stream.viewer_behind_ms" is
// closed with a log line. Each channel keeps the frames since its last key frame (the GOP cache,
// "protocol.stream.gop_cache", at most kStreamGopCacheBytes); a new viewer of any kind gets them
// at once, then live frames (HTTP-MP4 viewers through their own writer, StreamDeliverGopFrames).
//
// Settings (the stream module's table, stream_settings.cpp; read when a slot's delivery state
// is made and every 30 s):
//   key                                   type  default   range
//   "protocol.stream.viewer_queue_bytes"  int   4194304   65536..67108864
//   "protocol.stream.viewer_behind_ms"    int   10000     500..600000
//   "protocol.stream.gop_cache"           int   1         0..1
//
// Threads and locks: everything here runs on the slot's device thread (or a test's thread
// driving the senders) with the slot's ClientMutex held; the viewer records and their queues
// are guarded by it. The listener only appends viewer records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

struct StreamDevice;
struct StreamClient;

constexpr int kStreamViewerQueueBytesDefault = 4 * 1024 * 1024;
constexpr int kStreamViewerBehindMsDefault = 10000;
constexpr size_t kStreamGopCacheBytes = 8 * 1024 * 1024;   // per channel; beyond: not cached
constexpr size_t kStreamGopCacheFrames = 600;

using StreamBuf = std::vector<uint8_t>;
using StreamBufRef = std::shared_ptr<const StreamBuf>;

// One queued piece of output. RTP items carry the viewer's number of their first packet; the
// sequence fields of the shared packets are written with the viewer's numbers just before each
// send to it (the only bytes of a shared buffer that change, and only on the sending thread).
struct StreamOutItem {
    StreamBufRef buf;
    size_t sent = 0;
    bool rtp = false;
    uint16_t rtpSeqBase = 0;
};

// A viewer's output state (StreamClient::out), made on first use and freed with the viewer.
struct StreamViewerOut {
    std::deque<StreamOutItem> items;
    size_t bytes = 0;            // queued and not yet sent
    bool started = false;        // has had its start (GOP cache, first key frame)
    bool waitKey = false;        // dropping frames until the next key frame
    bool behind = false;         // dropped since the queue last emptied
    int64_t behindSinceMs = 0;
    uint32_t dropped = 0;        // whole frames dropped
    uint16_t rtpNextSeq = 0;     // RTSP: the number of its next packet
    StreamDevice* dev = nullptr; // HTTP-MP4: the slot, for its writer's output callback
};

// Result of a flush: all sent, some left for write readiness, or the peer is gone.
enum class StreamFlush { kIdle, kPending, kFailed };

// The viewer's output state (made when missing).
StreamViewerOut* StreamViewerOutOf(StreamClient* c);
// Frees what StreamViewerOutOf made (StreamDropClientAt calls it).
void StreamViewerOutFree(StreamClient* c);
// Queues bytes that must reach the viewer whole and in order (HTTP head, MP4 init segment and
// fragments), beyond the queue bound, and tries to send. false when the peer is gone.
bool StreamViewerQueueControl(StreamDevice* dev, StreamClient* c, StreamBufRef buf);
// The same for bytes valid only during the call (an MP4 writer's output): sent at once when the
// queue is empty and the socket takes them, only what is left is copied into the queue.
bool StreamViewerSendControl(StreamDevice* dev, StreamClient* c, const uint8_t* data, size_t len);
// Sends what the viewer's queue holds without waiting; counts the bytes sent as the viewer's
// sends (StreamClientCountSend).
StreamFlush StreamViewerFlush(StreamDevice* dev, StreamClient* c);
// True when the viewer has bytes queued.
bool StreamViewerPending(const StreamClient* c);
// True when the viewer's queue holds at least the bound: a producer of its own (HTTP-MP4
// writer) feeds it nothing but the next key frame.
bool StreamViewerOverBound(StreamDevice* dev, const StreamClient* c);
// The drop rule for a viewer that produces its own output (HTTP-MP4 writer): false when this
// frame is to be left out (queue at its bound, or waiting for the key frame after that).
bool StreamViewerAdmit(StreamDevice* dev, StreamClient* c, bool video_key);
// Logs "**** <Stream> [ID] viewer IP:PORT (kind) WHY, N frames dropped, closed" for a viewer
// about to be dropped by the delivery's rules (the stale rule uses kStreamStaleWhy).
void StreamViewerLogClosed(StreamDevice* dev, const StreamClient* c, const char* why);
constexpr const char* kStreamStaleWhy = "took nothing for 3 s";

// What the device thread hands to the delivery for one complete frame.
struct StreamFrameIn {
    const uint8_t* frame = nullptr;  // FrameHead + payload
    uint32_t payloadLen = 0;
    int ch = 0;
    bool video = false;
    bool key = false;
    int codec = 0;
    uint32_t rtpTimeMs = 0;          // RTSP time base of the slot's device thread
    uint32_t ssrc = 0;
    // Parameter sets for the RTSP dialogue (DESCRIBE); null: the slot's.
    const uint8_t* sps = nullptr;
    int spsLen = 0;
    const uint8_t* pps = nullptr;
    int ppsLen = 0;
};

// The one fan-out walk over the slot's live list for application, WebSocket and RTSP viewers
// (HTTP-MP4 viewers are fed by StreamSendClientMp4, each through its own writer). Takes the
// slot's ClientMutex.
void StreamDeliverFrame(StreamDevice* dev, const StreamFrameIn& in);
// True while the slot still serves the id the viewer asked for; a slot given to another
// vehicle (renamed) never sends that vehicle's frames to it. Caller holds ClientMutex (takes
// DeviceMutex only after a rename, to read the id).
bool StreamViewerStillMine(StreamDevice* dev, StreamClient* c);
// Drops the viewer at pos of the live list with the log line of a slot that changed hands.
void StreamDropForeignViewer(StreamDevice* dev, unsigned pos);
// The same walk for the viewers of one kind only (the Part's per-kind senders).
void StreamDeliverKind(StreamDevice* dev, const StreamFrameIn& in, uint8_t type);
// Flushes every viewer of the slot with output pending (write readiness seen); drops those
// whose peer is gone and those behind past the bound. Takes ClientMutex.
void StreamDeliverFlushAll(StreamDevice* dev);
// Starts the application and WebSocket viewers that joined since the channel's last frame
// from its GOP cache at once (the device thread calls it when a login woke it), instead of at
// the channel's next frame. Viewers of a channel without a whole GOP cached wait for its next
// frame as before. Takes ClientMutex.
void StreamDeliverStartWaiting(StreamDevice* dev);
// The sockets of the slot's viewers with output pending, for the device thread's poll.
void StreamDeliverPendingFds(StreamDevice* dev, std::vector<int>* fds);
// One frame of a channel's GOP cache: its bytes as received (FrameHead + payload).
struct StreamGopFrame {
    StreamBufRef raw;
    bool video = false;
    bool key = false;
};
// The channel's frames since its last key frame, oldest first (the first one a key frame);
// empty when the cache is off or holds no whole GOP. For viewers that encode on their own
// (HTTP-MP4 writers). Caller holds ClientMutex.
void StreamDeliverGopFrames(StreamDevice* dev, int ch, std::vector<StreamGopFrame>* out);
// Forgets the slot's GOP cache (the slot changed hands or the channel closed).
void StreamDeliverForget(StreamDevice* dev, int ch);

// The slot's delivery state (GOP cache, settings), owned by the slot.
struct StreamDelivery;
struct StreamDeliveryDeleter {
    void operator()(StreamDelivery* d) const;
};
