// Bounded per-receiver output queues of shared buffers, flushed with non-blocking sends.
//
// Threads: none of its own; the owner's lock guards each queue. Does not: poll (the owner waits
// for write readiness in its own poll), encode, or close sockets.
#include "foundation/send_queue.h"

#include <sys/socket.h>

#include <cerrno>

SendAdmit SendQueueAdmit(SendQueue* q, bool key, size_t bound_bytes, int64_t now_ms)
{
    if (q->bytes >= bound_bytes) {
        bool first = !q->behind;
        if (first) {
            q->behind = true;
            q->behindSinceMs = now_ms;
        }
        q->waitKey = true;
        ++q->dropped;
        return first ? SendAdmit::kStartedDropping : SendAdmit::kDrop;
    }
    if (q->waitKey) {
        if (!key) {
            ++q->dropped;
            return SendAdmit::kDrop;
        }
        q->waitKey = false;
    }
    return SendAdmit::kTake;
}

void SendQueuePush(SendQueue* q, SendBufRef buf, int tag, int note)
{
    if (!buf || buf->empty()) {
        return;
    }
    q->bytes += buf->size();
    SendItem it;
    it.buf = std::move(buf);
    it.tag = tag;
    it.note = note;
    q->items.push_back(std::move(it));
}

SendFlush SendQueueFlush(int fd, SendQueue* q, size_t* sent)
{
    if (q->items.empty()) {
        q->bytes = 0;
        q->behind = false;
        return SendFlush::kIdle;
    }
    if (fd < 0) {
        return SendFlush::kFailed;
    }
    while (!q->items.empty()) {
        SendItem& it = q->items.front();
        size_t size = it.buf->size();
        ssize_t k = send(fd, it.buf->data() + it.sent, size - it.sent,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
        if (k > 0) {
            it.sent += size_t(k);
            q->bytes -= size_t(k);
            if (sent != nullptr) {
                *sent += size_t(k);
            }
            if (it.sent >= size) {
                q->items.pop_front();
            }
            continue;
        }
        if (k < 0 && errno == EINTR) {
            continue;
        }
        if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return SendFlush::kPending;
        }
        return SendFlush::kFailed;
    }
    q->bytes = 0;
    q->behind = false;
    return SendFlush::kIdle;
}

bool SendQueueBehindPast(const SendQueue& q, int64_t now_ms, int bound_ms)
{
    return q.behind && now_ms - q.behindSinceMs > int64_t(bound_ms);
}
