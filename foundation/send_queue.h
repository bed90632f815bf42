// A receiver's bounded output queue: references to shared buffers that were encoded once for
// every receiver of their kind, sent without ever waiting for the receiver's socket.
//
// Drop policy: a frame offered while the queue holds its bound or more is dropped, and so is
// every frame after it up to the next key frame (whole frames only, each counted). From the
// first drop the receiver counts as behind until its queue empties; a caller closes one that
// stays behind past its own bound. Bytes that must reach the receiver whole and in order (stream
// heads, HTTP heads, MP4 initialization segments and fragments) are queued beyond the bound.
//
// Threads: a queue has no lock of its own; its owner's lock guards it. Buffers are immutable
// once queued and may sit in many queues at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

using SendBuf = std::vector<uint8_t>;
using SendBufRef = std::shared_ptr<const SendBuf>;

// One queued piece; tag and note are the owner's (what it is, a length for its log lines).
struct SendItem {
    SendBufRef buf;
    size_t sent = 0;
    int tag = 0;
    int note = 0;
};

struct SendQueue {
    std::deque<SendItem> items;
    size_t bytes = 0;            // queued and not yet sent
    bool waitKey = false;        // dropping frames until the next key frame
    bool behind = false;         // dropped since the queue last emptied
    int64_t behindSinceMs = 0;   // monotonic ms of the first drop while behind
    uint32_t dropped = 0;        // whole frames dropped, for the queue's life
};

enum class SendAdmit {
    kTake,             // produce and queue the frame
    kDrop,             // leave it out (waiting for a key frame, or still at the bound)
    kStartedDropping,  // leave it out: this is the first drop since the queue last emptied
};
// The drop rule for one whole frame about to be offered; now_ms: MonotonicMs().
SendAdmit SendQueueAdmit(SendQueue* q, bool key, size_t bound_bytes, int64_t now_ms);
// Appends buf (empty or null: nothing) whatever the bound.
void SendQueuePush(SendQueue* q, SendBufRef buf, int tag = 0, int note = 0);

enum class SendFlush { kIdle, kPending, kFailed };
// Sends what the queue holds with non-blocking sends until the socket takes no more: kIdle all
// sent (behind cleared), kPending some left for write readiness, kFailed the peer is gone (the
// item that failed is left at the front). *sent (may be null) is increased by the bytes sent.
SendFlush SendQueueFlush(int fd, SendQueue* q, size_t* sent);
// True when the queue has been behind for more than bound_ms.
bool SendQueueBehindPast(const SendQueue& q, int64_t now_ms, int bound_ms);
