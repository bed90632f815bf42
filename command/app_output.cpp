// Output queue of one command-port connection: the bytes of replies accepted for a client and
// not yet taken by the kernel, sent without waiting as the socket becomes writable, within a
// bound; the send and reply primitives of the command port built on it.
//
// Threads: the service thread queues its replies (never waits) and flushes queues on write
// readiness; record-query threads stream long replies piece by piece (a piece may wait, on its
// own client's socket only, for room in the queue).
// Locks: outMutex guards out, outOff, deferred, streaming, outSent and the writes of state and
// pending; it is held around copies and non-blocking sends only, never across a wait. sendMutex
// is taken by query threads only, from a streamed reply's header to its last piece, so that two
// streamed replies never interleave; replies queued meanwhile by another thread go to deferred
// and follow the streamed one whole. Order: sendMutex, then outMutex.
// Bound: out (what waits for the kernel) never passes limit through a whole reply queued by
// AppConnPut, nor limit/2 through a streamed piece; deferred never passes limit. A reply that
// would pass it is refused whole, the state leaves kAppOutOpen and the service thread closes the
// client: the protocol is request/answer, so a reply is never cut short or partly dropped.
// Not done here: which client is flushed when (app_manager.cpp polls the sockets).
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "command/app_internal.h"
#include "foundation/clock.h"
#include "foundation/log.h"

namespace {

constexpr size_t kSendGather = 64 * 1024;      // a streamed reply's piece
constexpr size_t kKeepCapacity = 256 * 1024;   // an emptied queue keeps at most this much memory
constexpr size_t kCompactBytes = 64 * 1024;    // sent bytes at the front worth moving out
constexpr int kStreamPollMs = 1000;            // one wait of a streamed piece (then re-checked)

size_t WaitingLocked(const AppConn* c)
{
    return c->out.size() - c->outOff;
}

// Only out is published: deferred bytes cannot go before the streamed reply ends, so the
// service thread must not poll for write readiness on their account (it would spin).
void PublishLocked(AppConn* c)
{
    c->pending.store(WaitingLocked(c));
}

void WakeService(const AppConn* c)
{
    if (c->wakeFd >= 0) {
        uint64_t one = 1;
        ssize_t n = write(c->wakeFd, &one, sizeof one);
        (void)n;
    }
}

void DropQueuedLocked(AppConn* c)
{
    std::vector<uint8_t>().swap(c->out);
    std::vector<uint8_t>().swap(c->deferred);
    c->outOff = 0;
    PublishLocked(c);
}

// The connection leaves kAppOutOpen: logged once (the reply that failed, then why), queues
// dropped, the service thread woken to close it.
void FailLocked(AppConn* c, AppOutState st, const char* what, size_t wanted, int err)
{
    if (c->state.load() != kAppOutOpen) {
        return;
    }
    c->state.store(st);
    c->sendFailures.fetch_add(1);
    PutLogs("**** <App> #%d ---> %s Failed\n", c->fd, what != nullptr ? what : "");
    if (st == kAppOutOverBound) {
        PutLogs("**** <App> #%d %s does not read: %zu bytes queued, %zu more refused (bound %zu)\n",
                c->fd, c->peer, WaitingLocked(c) + c->deferred.size(), wanted, c->limit);
    } else if (st == kAppOutStalled) {
        PutLogs("**** <App> #%d %s took nothing for %d s of a reply (%zu bytes queued)\n", c->fd,
                c->peer, kAppSendTimeoutSec, WaitingLocked(c));
    } else {
        PutLogs("**** <App> #%d %s send: %s\n", c->fd, c->peer, strerror(err));
    }
    DropQueuedLocked(c);
    WakeService(c);
}

// Non-blocking send of data[0, n): bytes the kernel took, or -1 after FailLocked.
ssize_t SendNowLocked(AppConn* c, const uint8_t* data, size_t n, const char* what)
{
    size_t done = 0;
    while (done < n) {
        ssize_t k = send(c->fd, data + done, n - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (k > 0) {
            done += size_t(k);
            continue;
        }
        if (k < 0 && errno == EINTR) {
            continue;
        }
        if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        }
        FailLocked(c, kAppOutFailed, what, n - done, k == 0 ? EPIPE : errno);
        return -1;
    }
    if (done > 0) {
        c->outSent += done;
        c->lastSent.store(ClockNow());
    }
    return ssize_t(done);
}

// Sends what the kernel takes of out. False after FailLocked.
bool SendQueuedLocked(AppConn* c, const char* what)
{
    if (c->outOff < c->out.size()) {
        ssize_t k = SendNowLocked(c, c->out.data() + c->outOff, c->out.size() - c->outOff, what);
        if (k < 0) {
            return false;
        }
        c->outOff += size_t(k);
    }
    if (c->outOff == c->out.size()) {
        c->out.clear();
        c->outOff = 0;
        if (c->out.capacity() > kKeepCapacity) {
            std::vector<uint8_t>().swap(c->out);
        }
    } else if (c->outOff >= kCompactBytes && c->outOff * 2 >= c->out.size()) {
        c->out.erase(c->out.begin(), c->out.begin() + long(c->outOff));
        c->outOff = 0;
    }
    PublishLocked(c);
    return true;
}

// Puts data behind what waits in out; when nothing waited, the kernel gets it first and only
// the rest is copied. Wakes the service thread when out stops being empty (it then polls for
// write readiness). False after FailLocked.
bool AppendLocked(AppConn* c, const uint8_t* data, size_t n, const char* what)
{
    size_t taken = 0;
    bool was_empty = WaitingLocked(c) == 0;
    if (was_empty) {
        ssize_t k = SendNowLocked(c, data, n, what);
        if (k < 0) {
            return false;
        }
        taken = size_t(k);
    }
    if (taken < n) {
        c->out.insert(c->out.end(), data + taken, data + n);
        if (was_empty) {
            WakeService(c);
        }
    }
    PublishLocked(c);
    return true;
}

void FrameInto(const AppConn* c, const void* data, size_t len, std::vector<uint8_t>* out)
{
    if (c->websocket.load() != 0) {
        uint8_t head[kWsMaxHeadSize];
        size_t hn = WsServerFrameHead(len, head);
        out->insert(out->end(), head, head + hn);
    }
    const uint8_t* p = static_cast<const uint8_t*>(data);
    out->insert(out->end(), p, p + len);
}

}  // namespace

int AppConnPut(AppConn* c, const uint8_t* bytes, size_t len, const char* what)
{
    OsaLock lock(&c->outMutex);
    if (c->state.load() != kAppOutOpen) {
        PutLogs("**** <App> #%d ---> %s Failed\n", c->fd, what != nullptr ? what : "");
        return 0;
    }
    if (c->streaming) {
        // A query thread's reply is going out: this one follows it whole.
        if (c->deferred.size() + len > c->limit) {
            FailLocked(c, kAppOutOverBound, what, len, 0);
            return 0;
        }
        c->deferred.insert(c->deferred.end(), bytes, bytes + len);
        PublishLocked(c);
        return 1;
    }
    size_t waiting = WaitingLocked(c);
    if (waiting > 0 && waiting + len > c->limit) {
        FailLocked(c, kAppOutOverBound, what, len, 0);
        return 0;
    }
    return AppendLocked(c, bytes, len, what) ? 1 : 0;
}

void AppConnFlush(AppConn* c)
{
    OsaLock lock(&c->outMutex);
    if (c->state.load() == kAppOutOpen) {
        SendQueuedLocked(c, "");
    }
}

void AppConnShut(AppConn* c)
{
    OsaLock lock(&c->outMutex);
    if (c->state.load() == kAppOutOpen) {
        c->state.store(kAppOutClosed);
    }
    DropQueuedLocked(c);
}

bool AppConnBeginDirect(AppConn* c)
{
    OSA_mutexLock(&c->outMutex);
    if (c->state.load() != kAppOutOpen || c->streaming || WaitingLocked(c) > 0 ||
        !c->deferred.empty()) {
        return false;
    }
    struct pollfd p = {c->fd, POLLOUT, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0;
}

void AppConnEndDirect(AppConn* c)
{
    OSA_mutexUnlock(&c->outMutex);
}

const char* AppOutStateText(uint8_t state)
{
    switch (state) {
        case kAppOutOverBound:
            return "output queue full";
        case kAppOutStalled:
            return "reply not read";
        case kAppOutFailed:
            return "send failed";
        case kAppOutClosed:
            return "closed";
        default:
            return "open";
    }
}

// ---- send primitives -------------------------------------------------------------------------

int Relay_SendRBack(AppConn* conn, const void* bytes, size_t len, const char* what)
{
    std::vector<uint8_t> framed;
    framed.reserve(len + kWsMaxHeadSize);
    FrameInto(conn, bytes, len, &framed);
    return AppConnPut(conn, framed.data(), framed.size(), what);
}

void AppReply(AppConn* conn, const RelayHead& req, uint32_t code, uint32_t result,
              uint32_t item_size, uint32_t count, const uint8_t* payload, size_t len,
              const char* what, bool one_block)
{
    uint8_t head[kRelayRHeadSize];
    Relay_BuildRHead(head, req, code, result, item_size, count);
    std::vector<uint8_t> framed;
    framed.reserve(sizeof head + len + 2 * kWsMaxHeadSize);
    if (one_block && len > 0) {
        std::vector<uint8_t> all(head, head + kRelayRHeadSize);
        all.insert(all.end(), payload, payload + len);
        FrameInto(conn, all.data(), all.size(), &framed);
    } else {
        FrameInto(conn, head, sizeof head, &framed);
        if (len > 0) {
            FrameInto(conn, payload, len, &framed);
        }
    }
    AppConnPut(conn, framed.data(), framed.size(), what);
}

AppReplySender::AppReplySender(AppConn* conn, const char* what) : conn_(conn), what_(what)
{
    OSA_mutexLock(&conn_->sendMutex);
    OsaLock lock(&conn_->outMutex);
    conn_->streaming = true;
}

AppReplySender::~AppReplySender()
{
    Flush();
    {
        OsaLock lock(&conn_->outMutex);
        conn_->streaming = false;
        if (conn_->state.load() == kAppOutOpen && !conn_->deferred.empty()) {
            std::vector<uint8_t> later;
            later.swap(conn_->deferred);
            AppendLocked(conn_, later.data(), later.size(), what_);
        }
        PublishLocked(conn_);
    }
    OSA_mutexUnlock(&conn_->sendMutex);
}

void AppReplySender::Block(const void* data, size_t len)
{
    if (!ok_) {
        return;
    }
    FrameInto(conn_, data, len, &buf_);
    if (buf_.size() >= kSendGather) {
        Flush();
    }
}

void AppReplySender::Flush()
{
    if (!ok_ || buf_.empty()) {
        buf_.clear();
        return;
    }
    int64_t since = MonotonicUs();  // the last progress of the kernel on this connection
    uint64_t sent_seen = 0;
    for (bool first = true;; first = false) {
        {
            OsaLock lock(&conn_->outMutex);
            if (conn_->state.load() != kAppOutOpen) {
                if (first) {
                    PutLogs("**** <App> #%d ---> %s Failed\n", conn_->fd,
                            what_ != nullptr ? what_ : "");
                }
                ok_ = false;
                break;
            }
            SendQueuedLocked(conn_, what_);
            size_t waiting = WaitingLocked(conn_);
            if (conn_->state.load() == kAppOutOpen &&
                (waiting == 0 || waiting + buf_.size() <= conn_->limit / 2)) {
                ok_ = AppendLocked(conn_, buf_.data(), buf_.size(), what_);
                break;
            }
            if (conn_->state.load() != kAppOutOpen) {
                ok_ = false;
                break;
            }
            if (first || conn_->outSent != sent_seen) {
                sent_seen = conn_->outSent;
                since = MonotonicUs();
            }
            if (MonotonicBudgetLeftMs(since, kAppSendTimeoutSec * 1000) <= 0) {
                FailLocked(conn_, kAppOutStalled, what_, buf_.size(), 0);
                ok_ = false;
                break;
            }
        }
        // Room comes when this client reads: wait on its socket only (the close by the service
        // thread shuts the socket down, which ends the wait).
        int left = MonotonicBudgetLeftMs(since, kAppSendTimeoutSec * 1000);
        struct pollfd p = {conn_->fd, POLLOUT, 0};
        poll(&p, 1, left < kStreamPollMs ? (left > 0 ? left : 1) : kStreamPollMs);
    }
    buf_.clear();
}
