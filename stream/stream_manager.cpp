// Stream manager: start and stop, the listener thread and its dispatch by the first 16 bytes,
// the stream reply, the link of a slot to its bound-device record, and the bind manager's view
// of the slots.
//
// Threads: StreamServerThd (one) accepts and runs every login handler inline, each bounded by
// its own 1 s read budget. It waits in poll() on the listening socket (500 ms upper bound so
// it sees the quit flag), never in a sleep loop; an accept that fails for want of descriptors
// or memory waits 100 ms before the next try, as the queued connection keeps the socket readable.
// Locks: BindMutex (the bind manager's) around bound-device lookups, then a slot's DeviceMutex
// to store the pointer; never the other way round.
// Not here: the clip-upload test and receiver, HTTP-MP4/WebSocket and RTSP logins (hooks).
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "foundation/clock.h"
#include "foundation/socket.h"
#include "foundation/text.h"
#include "foundation/log.h"
#include "foundation/platform.h"
#include "foundation/config.h"
#include "foundation/database.h"
#include "foundation/media_buffer.h"
#include "foundation/websocket.h"
#include "stream/stream_internal.h"
#include "stream/stream_rtsp.h"
#include "stream/stream_web.h"
#include "vcp/bind_manager.h"
#include "vcp/pz_mdvrproto.h"

// Weak references: a module that is not linked in leaves its register function null.

StreamMgr gStreamManager;
StreamMgr* gStreamMgr = &gStreamManager;
volatile int gUpdateJSON = 0;

namespace {

constexpr int kListenBacklog = 20;
constexpr int kListenPollMs = 60000;   // quit shuts the listening socket down, which ends it
constexpr int kAcceptRetryMs = 100;     // after accept failed for want of descriptors or memory
constexpr int kServiceHeadBudgetMs = 1000;
constexpr int kReplyBudgetMs = 1000;

// A failure the Parts make fatal: the server's exit when start-up gave one; otherwise the
// caller undoes what it made.
void StreamFatal(const StreamMgr* mgr, int code)
{
    if (mgr != nullptr && mgr->services.fatal != nullptr) {
        mgr->services.fatal(code);
    }
}

}  // namespace

// ---- helpers shared by the stream files ------------------------------------------------------
int64_t StreamMonotonicUs()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

int StreamBudgetLeftMs(int64_t start_us, int budget_ms)
{
    int64_t left = int64_t(budget_ms) - (StreamMonotonicUs() - start_us) / 1000;
    return left > 0 ? int(left) : 0;
}

int StreamRecvFull(int sock, void* buf, int n, int timeout_ms)
{
    auto* p = static_cast<uint8_t*>(buf);
    int got = 0;
    int64_t start = StreamMonotonicUs();
    while (got < n) {
        int left = StreamBudgetLeftMs(start, timeout_ms);
        if (left <= 0) {
            break;
        }
        struct pollfd pfd = {sock, POLLIN, 0};
        int r = poll(&pfd, 1, left);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            break;
        }
        ssize_t k = recv(sock, p + got, size_t(n - got), MSG_DONTWAIT);
        if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            continue;
        }
        if (k <= 0) {
            break;
        }
        got += int(k);
    }
    return got;
}

int StreamLoginRecv(StreamMgr* mgr, int sock, uint8_t* buf, size_t at, int n, int timeout_ms)
{
    size_t have = mgr != nullptr ? mgr->loginHave : 0;
    size_t end = at + size_t(n);
    if (have >= end) {
        return n;
    }
    size_t from = have > at ? have : at;
    int got = StreamRecvFull(sock, buf + from, int(end - from), timeout_ms);
    return int(from - at) + got;
}

int StreamSendAll(int sock, const void* data, int n, int timeout_ms)
{
    if (n < 0) {
        return 0;
    }
    return SocketSendAll(sock, data, size_t(n), timeout_ms > 0 ? timeout_ms : 0) == size_t(n)
               ? 1
               : 0;
}

void StreamHexDumpMasked(const uint8_t* buf, int len, size_t secret_at, size_t secret_len)
{
    if (buf == nullptr || len <= 0) {
        return;
    }
    std::vector<uint8_t> copy(buf, buf + len);
    for (size_t i = secret_at; i < secret_at + secret_len && i < copy.size(); ++i) {
        copy[i] = '*';
    }
    HexDumpBytes(copy.data(), len);
}

bool StreamIdMatch(const char* slot_id, const char* id)
{
    if (slot_id == nullptr || id == nullptr || slot_id[0] == '\0' || id[0] == '\0') {
        return false;
    }
    if (std::strncmp(slot_id, id, 12) == 0) {
        return true;
    }
    // The 8-character rule serves 8-character ids only: TT0000011 and TT0000012 are two
    // vehicles, TT000001 and TT0000011 may be one.
    bool short_id = strnlen(slot_id, 12) == 8 || strnlen(id, 12) == 8;
    return short_id && std::strncmp(slot_id, id, 8) == 0;
}

bool StreamIdExact(const char* slot_id, const char* id)
{
    return slot_id != nullptr && id != nullptr && slot_id[0] != '\0' &&
           std::strncmp(slot_id, id, 12) == 0;
}

StreamDevice* StreamFindSlotById(StreamMgr* mgr, const char* id, bool online)
{
    StreamDevice* exact = nullptr;
    StreamDevice* near = nullptr;
    for (int i = 0; mgr != nullptr && i < kStreamSlotCount; ++i) {
        StreamDevice* dev = mgr->slots[i];
        if (dev == nullptr || (online && !StreamSlotOnline(dev))) {
            continue;
        }
        if (StreamIdExact(dev->id, id)) {
            exact = dev;
        } else if (StreamIdMatch(dev->id, id)) {
            near = dev;
        }
    }
    return exact != nullptr ? exact : near;
}

int StreamServedChannels(int count)
{
    if (count >= 10 || count < 0) {
        return 1;
    }
    return count;
}

bool StreamSlotOnline(const StreamDevice* dev)
{
    int count = StreamServedChannels(dev->channelCount);
    for (int d = 1; d <= count; ++d) {
        if (dev->Sock[d] != 0) {
            return true;
        }
    }
    return false;
}

bool StreamSlotFree(const StreamDevice* dev)
{
    for (int i = 0; i < kStreamSockCount; ++i) {
        if (dev->Sock[i] != 0) {
            return false;
        }
    }
    return true;
}

int StreamDeviceKeyInt(const char* id, const char* option, int def)
{
    if (id == nullptr || !LIB_uci_valid_name(id)) {
        return def;
    }
    char key[96];
    std::snprintf(key, sizeof key, "car.%s.%s", id, option);
    int value = def;
    LIB_uci_get_int(key, &value, def);
    return value;
}

void StreamWakeDevice(StreamDevice* dev)
{
    if (dev->wakeFd >= 0) {
        uint64_t one = 1;
        ssize_t k = write(dev->wakeFd, &one, sizeof one);
        (void)k;
    }
}

OSA_MutexHndl* StreamBindMutex(StreamMgr* mgr)
{
    if (mgr->bindMutex != nullptr) {
        return mgr->bindMutex;
    }
    return mgr->services.bind != nullptr ? &mgr->services.bind->BindMutex : nullptr;
}

bool StreamBindPosition(StreamMgr* mgr, const char* id, uint8_t gps80[80], uint8_t* event_mark)
{
    if (mgr->services.bind == nullptr || StreamBindMutex(mgr) == nullptr) {
        return false;
    }
    OsaLock lock(StreamBindMutex(mgr));
    BindDevice* b = BindFindById(mgr->services.bind, id);
    if (b == nullptr) {
        return false;
    }
    std::memset(gps80, 0, 80);
    std::memcpy(gps80, b->beat.gps, strnlen(b->beat.gps, 80));
    *event_mark = b->eventMark;
    return true;
}

// ---- reply and bound-device link -------------------------------------------------------------
bool StreamServer_Reply(int sock, int result)
{
    uint8_t out[kStreamReplySize];
    StreamReplyEncode(uint32_t(result), out);
    if (!StreamSendAll(sock, out, int(sizeof out), kReplyBudgetMs)) {
        PutLogs("\n\n\n**** <Client> Reply OK Failed\n\n\n");
        close(sock);
        return false;
    }
    return true;
}

void StreamMapBindDev(StreamMgr* mgr, StreamDevice* dev)
{
    char id[13];
    {
        OsaLock lock(&dev->DeviceMutex);
        std::memcpy(id, dev->id, sizeof id);
    }
    size_t len = strnlen(id, sizeof id);
    if (len < 8 || len > 12) {
        PutLogs("**** <%s> dev[%s] isn't correct, set to NULL\n", "StreamMapBindDev",
                LogPeerText(id).c_str());
        OsaLock lock(&dev->DeviceMutex);
        dev->bindDevice = nullptr;
        return;
    }
    if (mgr->services.bind == nullptr || StreamBindMutex(mgr) == nullptr) {
        return;
    }
    {
        OsaLock bind(StreamBindMutex(mgr));
        BindDevice* b = BindFindById(mgr->services.bind, id);
        if (b == nullptr) {
            PutLogs("**** <%s> Device, Bind Mapping ID[%s] not found, failed\n", "StreamMapBindDev",
                    LogPeerText(id).c_str());
        } else {
            OsaLock lock(&dev->DeviceMutex);
            b->channelCount = dev->channelCount;
            dev->bindDevice = b;
            PutLogs("<%s> Device, Bind Mapping ID[%s] OK\n", "StreamMapBindDev",
                    LogPeerText(b->beat.id).c_str());
        }
    }
    PutLogs("<%s> Device, Bind Mapping ID[%s] End\n", "StreamMapBindDev", LogPeerText(id).c_str());
}

// ---- the bind manager's stream check ---------------------------------------------------------
static bool StreamSlotQueryImpl(const char* id, int recaudio, StreamSlotStatus* out)
{
    StreamMgr* mgr = gStreamMgr;
    for (int i = 0; i < kStreamSlotCount; ++i) {
        StreamDevice* dev = mgr->slots[i];
        if (dev == nullptr) {
            continue;
        }
        OsaLock lock(&dev->DeviceMutex);
        if (!StreamIdMatch(dev->id, id)) {
            continue;
        }
        int count = dev->channelCount;
        bool running = false;
        if (count == 1) {
            running = dev->Sock[1] != 0;
        } else if (count >= 2 && count <= 9) {
            running = true;
            for (int d = 1; d <= count; ++d) {
                if (dev->Sock[d] == 0) {
                    running = false;
                }
            }
        }
        dev->checked = 1;
        dev->REC_A = recaudio;
        if (out != nullptr) {
            out->running = running;
            out->talk = dev->talkWanted != 0;
            out->audio = dev->voiceWanted != 0;
        }
        return true;
    }
    return false;
}

bool StreamSlotQuery(const char* id, int recaudio, StreamSlotStatus* out)
{
    return StreamSlotQueryImpl(id, recaudio, out);
}

// ---- dispatch --------------------------------------------------------------------------------
static bool StreamTextLogins(StreamMgr* mgr, int sock, uint8_t* buf, const sockaddr_in* peer)
{
    // The HTTP-MP4 login reads the rest of the text request; the later ones search it. The
    // RTSP login is the last and closes what nobody recognised.
    if (StreamServer_Mp4Login(sock, buf, peer, mgr)) {
        return true;
    }
    if (StreamServer_WsLogin(sock, buf, peer, mgr)) {
        return true;
    }
    if (mgr->services.webLogin != nullptr && mgr->services.webLogin(sock, buf, peer, mgr)) {
        return true;
    }
    return StreamServer_RtspLogin(sock, buf, peer, mgr);
}

static bool StreamDispatchWithBuffer(StreamMgr* mgr, int sock, const sockaddr_in* peer,
                                     uint8_t* buf)
{
    int got = StreamLoginRecv(mgr, sock, buf, 0, int(kServiceHeadSize), kServiceHeadBudgetMs);
    if (got < int(kServiceHeadSize)) {
        PutLogs("**** <Stream> Service_Head %d/%d Data isn't enough\n", got,
                int(kServiceHeadSize));
        HexDumpBytes(buf, got);
        close(sock);
        return false;
    }
    ServiceHead head = ServiceHeadDecode(buf);
    if (head.type == kServiceTypeCar) {
        PutLogs("\n\n<%s> <--- Car Login\n\n", "StreamServerThd");
        return StreamServer_CarLogin(sock, buf, peer, mgr);
    }
    if (head.type == kServiceTypeApp) {
        PutLogs("<------------------- 3ZEzaVaroz\n");
        return StreamServer_AppLogin(sock, buf, peer, mgr);
    }
    if (mgr->services.coverCheck != nullptr && mgr->services.coverCheck(sock, buf, peer, mgr)) {
        return true;
    }
    return StreamTextLogins(mgr, sock, buf, peer);
}

bool StreamDispatchConnection(StreamMgr* mgr, int sock, const sockaddr_in* peer)
{
    // One buffer per call keeps the function usable from tests and fuzzers; the listener keeps
    // its own for the life of the thread.
    auto* buf = static_cast<uint8_t*>(std::calloc(1, kStreamLoginBufferSize + 1));
    if (buf == nullptr) {
        close(sock);
        return false;
    }
    bool r = StreamDispatchWithBuffer(mgr, sock, peer, buf);
    std::free(buf);
    return r;
}

// ---- the door: logins of all new connections at once ------------------------------------------
// Every accepted connection is read without waiting, into its own small buffer, until its login
// is whole: the 16-byte Service_Head, then the DevItem or AppItem, the CoverHead of a clip
// upload, or a text request up to the end of its head (at most 16 + 10240 bytes). Each stage
// has its own deadline (1 s, the Part's budget for each read); a connection that misses it, or
// whose peer stops sending, is handed to its login handler with what it sent, its read side
// shut so that no handler waits on it. No byte beyond the login is read (frames of a vehicle,
// a clip, follow at once). At most "protocol.stream.login_pending_max" connections are in
// login; when full, the oldest is closed.
namespace {

constexpr int kLoginPendingDefault = 512;
constexpr int kLoginStageMs = 1000;
constexpr int kAcceptBurst = 64;
constexpr size_t kTextLoginMax = kServiceHeadSize + size_t(kWebRequestReadBytes);

struct LoginConn {
    int fd = -1;
    sockaddr_in peer{};
    std::vector<uint8_t> bytes;
    int64_t stageStartMs = 0;
    bool headDone = false;
};

class StreamDoor {
public:
    StreamDoor(StreamMgr* mgr, int listen_fd, uint8_t* buf)
        : mgr_(mgr), listen_(listen_fd), buf_(buf)
    {
        int v = StreamSettingInt(StreamSetting::kLoginPendingMax);
        max_ = size_t(v);
    }
    ~StreamDoor()
    {
        for (LoginConn& c : conns_) {
            close(c.fd);
        }
        mgr_->loginsPending = 0;
    }

    void Run()
    {
        std::vector<struct pollfd> pfds;
        while (!mgr_->quit) {
            mgr_->loopCount.fetch_add(1, std::memory_order_relaxed);
            pfds.clear();
            pfds.push_back({listen_, POLLIN, 0});
            for (const LoginConn& c : conns_) {
                pfds.push_back({c.fd, POLLIN | POLLRDHUP, 0});
            }
            int r = poll(pfds.data(), nfds_t(pfds.size()), WaitMs());
            if (r < 0 && errno != EINTR) {
                poll(nullptr, 0, kAcceptRetryMs);
                continue;
            }
            // Newest last: serve what is readable (indices stay valid until the sweep below).
            std::vector<size_t> done;
            for (size_t i = 1; i < pfds.size() && r > 0; ++i) {
                if (pfds[i].revents != 0 && Read(&conns_[i - 1], pfds[i].revents)) {
                    done.push_back(i - 1);
                }
            }
            int64_t now = MonotonicMs();
            for (size_t i = 0; i < conns_.size(); ++i) {
                if (now - conns_[i].stageStartMs >= kLoginStageMs &&
                    (done.empty() || done.back() != i)) {
                    bool listed = false;
                    for (size_t d : done) {
                        listed = listed || d == i;
                    }
                    if (!listed) {
                        shutdown(conns_[i].fd, SHUT_RD);   // late: its handler reads what came
                        done.push_back(i);
                    }
                }
            }
            Dispatch(&done);
            if (r > 0 && (pfds[0].revents & POLLIN)) {
                Accept();
            }
        }
    }

private:
    int WaitMs() const
    {
        int wait = kListenPollMs;
        int64_t now = MonotonicMs();
        for (const LoginConn& c : conns_) {
            int64_t left = c.stageStartMs + kLoginStageMs - now;
            if (left < wait) {
                wait = left > 0 ? int(left) : 0;
            }
        }
        return wait;
    }

    void Accept()
    {
        for (int k = 0; k < kAcceptBurst; ++k) {
            sockaddr_in peer{};
            socklen_t plen = sizeof peer;
            int c = accept4(listen_, reinterpret_cast<sockaddr*>(&peer), &plen,
                            SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (c < 0) {
                int e = errno;
                if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ECONNABORTED ||
                    mgr_->quit) {
                    break;
                }
                // Out of descriptors or memory: the connection stays queued and the socket
                // stays readable, so wait before the next try; logged once per run.
                if (acceptFailures_++ == 0) {
                    std::perror("could not accept call");
                }
                poll(nullptr, 0, kAcceptRetryMs);
                break;
            }
            if (acceptFailures_ > 1) {
                PutLogs("**** <Stream> accept failed %u times before this connection\n",
                        acceptFailures_);
            }
            acceptFailures_ = 0;
            if (conns_.size() >= max_) {
                LoginConn& old = conns_.front();
                int64_t now = MonotonicMs();
                if (now - lastFullLogMs_ >= 1000) {
                    char ip[INET_ADDRSTRLEN];
                    int port = 0;
                    StreamPeerText(&old.peer, ip, &port);
                    PutLogs("**** <Stream> %d connections in login, the oldest (%s:%d) closed\n",
                            int(conns_.size()), ip, port);
                    lastFullLogMs_ = now;
                }
                close(old.fd);
                conns_.erase(conns_.begin());
            }
            LoginConn lc;
            lc.fd = c;
            lc.peer = peer;
            lc.stageStartMs = MonotonicMs();
            conns_.push_back(std::move(lc));
        }
        mgr_->loginsPending = int(conns_.size());
    }

    // How many bytes the login of c needs in all (0: still unknown).
    size_t Want(const LoginConn& c) const
    {
        if (c.bytes.size() < kServiceHeadSize) {
            return kServiceHeadSize;
        }
        ServiceHead h = ServiceHeadDecode(c.bytes.data());
        if (h.type == kServiceTypeCar) {
            return kDevItemSize;
        }
        if (h.type == kServiceTypeApp) {
            return kAppItemSize;
        }
        if (c.bytes.size() < kServiceHeadSize + kCoverHeadSize - kServiceHeadSize) {
            return kCoverHeadSize;   // a clip upload's head is 48 bytes; a text request longer
        }
        return kTextLoginMax;
    }

    // Whether the login of c is whole.
    bool Whole(const LoginConn& c) const
    {
        size_t n = c.bytes.size();
        if (n < kServiceHeadSize) {
            return false;
        }
        ServiceHead h = ServiceHeadDecode(c.bytes.data());
        if (h.type == kServiceTypeCar) {
            return n >= kDevItemSize;
        }
        if (h.type == kServiceTypeApp) {
            return n >= kAppItemSize;
        }
        if (n >= kCoverHeadSize && mgr_->services.coverCheck != nullptr && LooksLikeCover(c)) {
            return true;
        }
        if (n >= kTextLoginMax) {
            return true;
        }
        const uint8_t* p = c.bytes.data();
        for (size_t i = 0; i + 4 <= n; ++i) {
            if (p[i] == '\r' && p[i + 1] == '\n' && p[i + 2] == '\r' && p[i + 3] == '\n') {
                return true;
            }
        }
        return false;
    }

    // A clip upload begins with the id of a slot that has no clip connection (advisory).
    bool LooksLikeCover(const LoginConn& c) const
    {
        char id[13] = {};
        std::memcpy(id, c.bytes.data(), 12);
        for (int i = 0; i < kStreamSlotCount; ++i) {
            const StreamDevice* dev = mgr_->slots[i];
            if (dev != nullptr && dev->Sock[kStreamClipSock] == 0 && StreamIdMatch(dev->id, id)) {
                return true;
            }
        }
        return false;
    }

    // Reads what c has (never past its login). True when it is ready to be dispatched.
    bool Read(LoginConn* c, short revents)
    {
        for (;;) {
            size_t want = Want(*c);
            size_t have = c->bytes.size();
            if (have >= want) {
                break;
            }
            c->bytes.resize(want);
            ssize_t k = recv(c->fd, c->bytes.data() + have, want - have, MSG_DONTWAIT);
            if (k <= 0) {
                c->bytes.resize(have);
                if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                    break;
                }
                shutdown(c->fd, SHUT_RD);   // closed or failed: its handler sees the end
                return true;
            }
            c->bytes.resize(have + size_t(k));
            if (!c->headDone && c->bytes.size() >= kServiceHeadSize) {
                c->headDone = true;
                c->stageStartMs = MonotonicMs();   // the next read has its own budget
            }
            if (Whole(*c)) {
                return true;
            }
        }
        if (Whole(*c)) {
            return true;
        }
        if (revents & (POLLRDHUP | POLLHUP | POLLERR)) {
            shutdown(c->fd, SHUT_RD);
            return true;
        }
        return false;
    }

    // Hands the connections at the given indices to their login handlers, in arrival order.
    void Dispatch(std::vector<size_t>* idx)
    {
        if (idx->empty()) {
            return;
        }
        std::sort(idx->begin(), idx->end());
        idx->erase(std::unique(idx->begin(), idx->end()), idx->end());
        std::vector<LoginConn> ready;
        for (size_t k = idx->size(); k-- > 0;) {
            ready.push_back(std::move(conns_[(*idx)[k]]));
            conns_.erase(conns_.begin() + long((*idx)[k]));
        }
        mgr_->loginsPending = int(conns_.size());
        for (size_t k = ready.size(); k-- > 0;) {
            LoginConn& c = ready[k];
            // The handlers (and the sockets they keep) expect blocking sockets.
            int flags = fcntl(c.fd, F_GETFL, 0);
            if (flags >= 0) {
                fcntl(c.fd, F_SETFL, flags & ~O_NONBLOCK);
            }
            size_t n = c.bytes.size();
            if (n > 0) {
                std::memcpy(buf_, c.bytes.data(), n);
            }
            buf_[n] = 0;
            mgr_->loginHave = n;
            bool taken = StreamDispatchWithBuffer(mgr_, c.fd, &c.peer, buf_);
            mgr_->loginHave = 0;
            if (taken) {
                StreamMarkUpdate();
            }
            if (mgr_->quit) {
                break;
            }
        }
    }

    StreamMgr* mgr_;
    int listen_;
    uint8_t* buf_;
    size_t max_ = kLoginPendingDefault;
    std::vector<LoginConn> conns_;
    unsigned acceptFailures_ = 0;
    int64_t lastFullLogMs_ = -1000000;
};

}  // namespace

void* StreamServerThd(void* arg)
{
    auto* mgr = static_cast<StreamMgr*>(arg);
    if (mgr->startDelayMs > 0) {
        poll(nullptr, 0, int(mgr->startDelayMs));
    }
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        std::perror("socket failed");
        StreamFatal(mgr, 1);
        return nullptr;
    }
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = PlatformListenAddress();
    addr.sin_port = htons(uint16_t(gStreamPort));
    if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
        std::perror("bind failed");
        StreamFatal(mgr, 1);
        close(s);
        return nullptr;
    }
    if (listen(s, kListenBacklog) < 0) {
        std::perror("listen failed");
        StreamFatal(mgr, 1);
        close(s);
        return nullptr;
    }
    socklen_t alen = sizeof addr;
    getsockname(s, reinterpret_cast<sockaddr*>(&addr), &alen);
    mgr->listenSock = s;
    mgr->port = ntohs(addr.sin_port);
    mgr->listening = 1;
    PutLogs("<Stream> Thread Started\n");

    auto* buf = static_cast<uint8_t*>(std::calloc(1, kStreamLoginBufferSize + 1));
    if (buf == nullptr) {
        PutLogs("**** <Stream> listener buffer failed\n");
        StreamFatal(mgr, 1);
        close(s);
        mgr->listenSock = -1;
        mgr->listening = 0;
        return nullptr;
    }
    int lflags = fcntl(s, F_GETFL, 0);   // the door accepts in bursts until none is left
    if (lflags >= 0) {
        fcntl(s, F_SETFL, lflags | O_NONBLOCK);
    }
    StreamDoor door(mgr, s, buf);
    door.Run();
    std::free(buf);
    close(s);
    mgr->listenSock = -1;
    mgr->listening = 0;
    return nullptr;
}

// ---- start and stop --------------------------------------------------------------------------
static StreamDevice* StreamSlotCreate(StreamMgr* mgr, int i)
{
    auto* dev = new (std::nothrow) StreamDevice();
    if (dev == nullptr) {
        PutLogs("**** <%s> malloc dev [%d] failed\n", "StreamManagerInit", i);
        StreamFatal(mgr, 0);
        return nullptr;
    }
    dev->index = uint8_t(i);
    dev->manager = mgr;
    dev->mapIndex = i;
    dev->REC_V = 0;
    dev->unregistered = i >= kStreamRegisteredSlots ? 1 : 0;
    list_init(&dev->clientList);
    list_attributes_copy(&dev->clientList, ClientConnMeter, 1);
    list_attributes_comparator(&dev->clientList, ClientConnComparator);
    list_init(&dev->audioList);
    list_attributes_copy(&dev->audioList, ClientConnMeter, 1);
    list_attributes_comparator(&dev->audioList, ClientConnComparator);
    const char* failed = nullptr;
    int code = 0;
    if (OSA_mutexCreate(&dev->DeviceMutex) != 0) {
        failed = "**** <Stream> Create DeviceMutex Failed\n";
    } else if (OSA_mutexCreate(&dev->ClientMutex) != 0) {
        OSA_mutexDelete(&dev->DeviceMutex);
        failed = "**** <Stream> Create ClientMutex Failed\n";
    } else if (OSA_mutexCreate(&dev->AudioMutex) != 0) {
        OSA_mutexDelete(&dev->DeviceMutex);
        OSA_mutexDelete(&dev->ClientMutex);
        failed = "**** <Stream> Create AudioMutex Failed\n";
    }
    if (failed == nullptr) {
        dev->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (dev->wakeFd < 0) {
            code = errno;
            PutLogs("**** <Stream> Create [%d] wake event failed: %s\n", i, std::strerror(errno));
            OSA_mutexDelete(&dev->DeviceMutex);
            OSA_mutexDelete(&dev->ClientMutex);
            OSA_mutexDelete(&dev->AudioMutex);
            StreamFatal(mgr, code);
            list_destroy(&dev->clientList);
            list_destroy(&dev->audioList);
            delete dev;
            return nullptr;
        }
        return dev;
    }
    PutLogs("%s", failed);
    StreamFatal(mgr, 0);
    list_destroy(&dev->clientList);
    list_destroy(&dev->audioList);
    delete dev;
    return nullptr;
}

// Frees a slot made by StreamSlotCreate (its thread has ended or never started).
static void StreamSlotFreeAll(StreamDevice* dev);

bool StreamManagerInit(StreamMgr* mgr, const StreamServices& services)
{
    std::signal(SIGPIPE, SIG_IGN);
    mgr->services = services;
    WsScrambleSettingsInvalidate();
    if (mgr->services.mediaRing != nullptr) {
        if (InitBufferChunk(mgr->services.mediaRing, kMediaRingSize)) {
            PutLogs("<%s> Create Buffer ok\n", "StreamManagerInit");
        } else {
            PutLogs("**** <%s> Init Media Buffer failed\n", "StreamManagerInit");
        }
    }
    if (mgr->bindList == nullptr && mgr->services.bind != nullptr) {
        mgr->bindList = &mgr->services.bind->deviceList;
    }
    if (mgr->bindMutex == nullptr && mgr->services.bind != nullptr) {
        mgr->bindMutex = &mgr->services.bind->BindMutex;
    }
    mgr->quit = 0;
    mgr->deviceThreads = 0;
    mgr->listenRunning = 0;
    mgr->writerRunning = 0;
    // From here on a failure without a fatal service stops what was started and returns false.
    mgr->started = 1;
    // The slots exist before the listener can route a connection into one.
    for (int i = 0; i < kStreamSlotCount; ++i) {
        mgr->slots[i] = StreamSlotCreate(mgr, i);
        if (mgr->slots[i] == nullptr) {
            StreamManagerQuit(mgr);
            return false;
        }
    }
    int rc = OSA_thrCreate(&mgr->listenThread, StreamServerThd, OSA_thrMiddlePri(), 0, mgr);
    if (rc != 0) {
        PutLogs("**** <Stream> Create App Manager Thread Fail\n");
        std::fprintf(stderr, "%s\n", std::strerror(rc));
        StreamFatal(mgr, rc);
        StreamManagerQuit(mgr);
        return false;
    }
    mgr->listenRunning = 1;
    PutLogs("Create App Manager Thread ok\n");
    if (mgr->services.writerThd != nullptr && mgr->startWriter) {
        rc = OSA_thrCreate(&mgr->writerThread, mgr->services.writerThd, OSA_thrMiddlePri(), 0,
                           mgr);
        if (rc != 0) {
            PutLogs("**** <Stream> Create Writer_RecordThd Thread Fail\n");
            std::fprintf(stderr, "%s\n", std::strerror(rc));
            StreamFatal(mgr, rc);
            StreamManagerQuit(mgr);
            return false;
        }
        mgr->writerRunning = 1;
        PutLogs("Create Writer_RecordThd Thread ok\n");
    }
    for (int i = 0; i < kStreamSlotCount; ++i) {
        rc = OSA_thrCreate(&mgr->deviceThread[i], DeviceServiceThd, OSA_thrMiddlePri(), 0,
                           mgr->slots[i]);
        if (rc != 0) {
            PutLogs("**** <Stream> Create [%d] DeviceServiceThd Fail\n", i);
            StreamFatal(mgr, rc);
            StreamManagerQuit(mgr);
            return false;
        }
        mgr->deviceThreads = i + 1;
        PutLogs("<Stream> Create [%d] DeviceServiceThd ok\n", i);
    }
    if (mgr->services.rmpInit != nullptr) {
        if (mgr->services.rmpInit() != 1) {
            PutLogs("**** <Rmp> Init Failed\n");
            StreamFatal(mgr, 0);
            StreamManagerQuit(mgr);
            return false;
        }
        mgr->rmpRunning = 1;
    }
    BindSetStreamSlotQuery(StreamSlotQuery);
    PutLogs("<Stream> Manager Init ok\n");
    return true;
}

// Drops every viewer the way a sender does, so that what each viewer kind keeps (an HTTP-MP4
// viewer's writer session, a module's ext) is released; the socket is closed first so that no
// last fragment is sent while the manager stops. Caller holds the list's lock.
static void StreamCloseList(StreamDevice* dev, list_t* list)
{
    while (list->count > 0) {
        auto* c = static_cast<StreamClient*>(list_get_at(list, 0));
        if (c == nullptr) {
            break;
        }
        if (c->fd > 0) {
            close(c->fd);
            c->fd = -1;
        }
        unsigned before = list->count;
        StreamDropClientAt(dev, list, 0, false);
        if (list->count == before) {
            break;   // not removable now; list_destroy frees what is left
        }
    }
    list_destroy(list);
}

// A running clip receiver (detached) touches its slot last when it clears coverRunning: its
// socket is cut so that its read ends, and the slot is freed only after that store (or after
// the bound, logged).
static void StreamWaitUploadReceivers(StreamMgr* mgr)
{
    constexpr int kReceiverQuitMs = 6000;   // one read budget of the receiver and some margin
    const int64_t start = MonotonicUs();
    for (int i = 0; i < kStreamSlotCount; ++i) {
        StreamDevice* dev = mgr->slots[i];
        if (dev == nullptr || dev->coverRunning.load(std::memory_order_acquire) == 0) {
            continue;
        }
        {
            OsaLock lock(&dev->DeviceMutex);
            if (dev->Sock[kStreamClipSock] > 0) {
                shutdown(dev->Sock[kStreamClipSock], SHUT_RDWR);
            }
        }
        while (dev->coverRunning.load(std::memory_order_acquire) != 0) {
            if (MonotonicBudgetLeftMs(start, kReceiverQuitMs) == 0) {
                PutLogs("**** <Stream> [%d] upload receiver still running at quit\n", i);
                break;
            }
            poll(nullptr, 0, 5);   // quit only, bounded above
        }
    }
}

bool StreamManagerQuit(StreamMgr* mgr)
{
    if (!mgr->started) {
        return true;
    }
    BindSetStreamSlotQuery(nullptr);
    mgr->quit = 1;
    for (int i = 0; i < kStreamSlotCount; ++i) {
        StreamDevice* dev = mgr->slots[i];
        if (dev != nullptr) {
            dev->quit = 1;
            StreamWakeDevice(dev);
        }
    }
    if (mgr->listenSock >= 0) {
        shutdown(mgr->listenSock, SHUT_RDWR);   // cuts the listener's poll short
    }
    if (mgr->listenRunning) {
        pthread_join(mgr->listenThread.hndl, nullptr);
        mgr->listenRunning = 0;
    }
    for (int i = 0; i < mgr->deviceThreads; ++i) {
        pthread_join(mgr->deviceThread[i].hndl, nullptr);
    }
    mgr->deviceThreads = 0;
    StreamWaitUploadReceivers(mgr);
    if (mgr->writerRunning) {
        // Its start delay is short and watches quit; its wait on the ring is ended here.
        if (mgr->services.mediaRing != nullptr) {
            WakeMediaBuf(mgr->services.mediaRing);
        }
        pthread_join(mgr->writerThread.hndl, nullptr);
        mgr->writerRunning = 0;
    }
    if (mgr->rmpRunning && mgr->services.rmpQuit != nullptr) {
        mgr->services.rmpQuit();
    }
    mgr->rmpRunning = 0;
    // Unlike the recorder, which leaves the process right after, the sockets are closed here so
    // that a test can start the manager again.
    for (int i = 0; i < kStreamSlotCount; ++i) {
        StreamDevice* dev = mgr->slots[i];
        if (dev == nullptr) {
            continue;
        }
        StreamSlotFreeAll(dev);
        mgr->slots[i] = nullptr;
    }
    if (mgr->services.mediaRing != nullptr) {
        FreeBufferChunk(mgr->services.mediaRing);
    }
    mgr->started = 0;
    mgr->loopCount = 0;
    return true;
}

static void StreamSlotFreeAll(StreamDevice* dev)
{
    {
        OsaLock lock(&dev->ClientMutex);
        StreamCloseList(dev, &dev->clientList);
    }
    {
        OsaLock lock(&dev->AudioMutex);
        StreamCloseList(dev, &dev->audioList);
    }
    for (int s = 0; s < kStreamSockCount; ++s) {
        if (dev->Sock[s] > 0) {
            close(dev->Sock[s]);
        }
    }
    if (dev->playbackSock > 0) {
        close(dev->playbackSock);   // a client still waiting for its clip
        dev->playbackSock = 0;
    }
    if (dev->wakeFd >= 0) {
        close(dev->wakeFd);
    }
    OSA_mutexDelete(&dev->DeviceMutex);
    OSA_mutexDelete(&dev->ClientMutex);
    OSA_mutexDelete(&dev->AudioMutex);
    delete dev;
}
