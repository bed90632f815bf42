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
#include "foundation/text.h"
#include "foundation/log.h"
#include "foundation/config.h"
#include "foundation/database.h"
#include "foundation/media_buffer.h"
#include "stream/pz_transfproto.h"
#include "stream/stream_internal.h"
#include "vcp/bind_manager.h"
#include "vcp/pz_mdvrproto.h"

// Weak references: a module that is not linked in leaves its register function null.
extern "C" {
__attribute__((weak)) void StreamWebRegister(StreamHooks* hooks);
__attribute__((weak)) void StreamRtspRegister(StreamHooks* hooks);
__attribute__((weak)) void StreamRecRegister(StreamHooks* hooks);
__attribute__((weak)) void StreamCoverRegister(StreamHooks* hooks);
__attribute__((weak)) void StreamPlaybackRegister(StreamHooks* hooks);
}

namespace {

constexpr int kListenBacklog = 20;
constexpr int kListenPollMs = 500;
constexpr int kAcceptRetryMs = 100;     // after accept failed for want of descriptors or memory
constexpr int kServiceHeadBudgetMs = 1000;
constexpr int kTextFallbackBudgetMs = 200;
constexpr int kReplyBudgetMs = 1000;

[[noreturn]] void StreamFatal(int code)
{
    std::exit(code);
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

int StreamSendAll(int sock, const void* data, int n, int timeout_ms)
{
    const auto* p = static_cast<const uint8_t*>(data);
    int sent = 0;
    int64_t start = StreamMonotonicUs();
    while (sent < n) {
        ssize_t k = send(sock, p + sent, size_t(n - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (k > 0) {
            sent += int(k);
            continue;
        }
        if (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            return 0;
        }
        int left = StreamBudgetLeftMs(start, timeout_ms);
        if (left <= 0) {
            return 0;
        }
        struct pollfd pfd = {sock, POLLOUT, 0};
        if (poll(&pfd, 1, left) < 0 && errno != EINTR) {
            return 0;
        }
    }
    return 1;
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
    return std::strncmp(slot_id, id, 12) == 0 || std::strncmp(slot_id, id, 8) == 0;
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
    return mgr->bindMutex != nullptr ? mgr->bindMutex : &gBindMgr->BindMutex;
}

bool StreamBindPosition(StreamMgr* mgr, const char* id, uint8_t gps80[80], uint8_t* event_mark)
{
    OsaLock lock(StreamBindMutex(mgr));
    BindDevice* b = BindFindById(gBindMgr, id);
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
        PutLogs("**** <%s> dev[%s] isn't correct, set to NULL\n", "StreamMapBindDev", id);
        OsaLock lock(&dev->DeviceMutex);
        dev->bindDevice = nullptr;
        return;
    }
    {
        OsaLock bind(StreamBindMutex(mgr));
        BindDevice* b = BindFindById(gBindMgr, id);
        if (b == nullptr) {
            PutLogs("**** <%s> Device, Bind Mapping ID[%s] not found, failed\n", "StreamMapBindDev",
                    id);
        } else {
            OsaLock lock(&dev->DeviceMutex);
            b->channelCount = dev->channelCount;
            dev->bindDevice = b;
            PutLogs("<%s> Device, Bind Mapping ID[%s] OK\n", "StreamMapBindDev", b->beat.id);
        }
    }
    PutLogs("<%s> Device, Bind Mapping ID[%s] End\n", "StreamMapBindDev", id);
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
    if (gStreamHooks.mp4Login == nullptr) {
        // Nobody reads the rest of the text request: take what is already there so that the
        // later logins can search it.
        int got = StreamRecvFull(sock, buf + kServiceHeadSize, 4096, kTextFallbackBudgetMs);
        buf[kServiceHeadSize + size_t(got)] = 0;
    } else if (gStreamHooks.mp4Login(sock, buf, peer, mgr)) {
        return true;
    }
    if (gStreamHooks.wsLogin != nullptr && gStreamHooks.wsLogin(sock, buf, peer, mgr)) {
        return true;
    }
    if (mgr->webLogin != nullptr && mgr->webLogin(sock, buf, peer, mgr)) {
        return true;
    }
    if (gStreamHooks.rtspLogin != nullptr) {
        return gStreamHooks.rtspLogin(sock, buf, peer, mgr);
    }
    // No RTSP login linked: close what nobody recognised, as it would.
    close(sock);
    return false;
}

static bool StreamDispatchWithBuffer(StreamMgr* mgr, int sock, const sockaddr_in* peer,
                                     uint8_t* buf)
{
    int got = StreamRecvFull(sock, buf, int(kServiceHeadSize), kServiceHeadBudgetMs);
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
    if (gStreamHooks.coverCheck != nullptr && gStreamHooks.coverCheck(sock, buf, peer, mgr)) {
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

void* StreamServerThd(void* arg)
{
    auto* mgr = static_cast<StreamMgr*>(arg);
    if (mgr->startDelayMs > 0) {
        poll(nullptr, 0, int(mgr->startDelayMs));
    }
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        std::perror("socket failed");
        StreamFatal(1);
    }
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(uint16_t(gStreamPort));
    if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
        std::perror("bind failed");
        StreamFatal(1);
    }
    if (listen(s, kListenBacklog) < 0) {
        std::perror("listen failed");
        StreamFatal(1);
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
        StreamFatal(1);
    }
    unsigned acceptFailures = 0;
    while (!mgr->quit) {
        mgr->loopCount.fetch_add(1, std::memory_order_relaxed);
        struct pollfd pfd = {s, POLLIN, 0};
        int r = poll(&pfd, 1, kListenPollMs);
        if (r <= 0) {
            continue;
        }
        sockaddr_in peer{};
        socklen_t plen = sizeof peer;
        int c = accept4(s, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
        if (c < 0) {
            if (mgr->quit) {
                break;
            }
            int e = errno;
            if (e == EINTR || e == EAGAIN || e == ECONNABORTED) {
                continue;
            }
            // Out of descriptors or memory: the connection stays queued and the socket stays
            // readable, so wait before the next try; logged once per run of failures.
            if (acceptFailures++ == 0) {
                std::perror("could not accept call");
            }
            poll(nullptr, 0, kAcceptRetryMs);
            continue;
        }
        if (acceptFailures > 1) {
            PutLogs("**** <Stream> accept failed %u times before this connection\n",
                    acceptFailures);
        }
        acceptFailures = 0;
        std::memset(buf, 0, kServiceHeadSize + 1);
        if (StreamDispatchWithBuffer(mgr, c, &peer, buf)) {
            StreamMarkUpdate();
        }
    }
    std::free(buf);
    close(s);
    mgr->listenSock = -1;
    mgr->listening = 0;
    return nullptr;
}

// ---- start and stop --------------------------------------------------------------------------
static void StreamFillHooks()
{
    if (StreamWebRegister != nullptr) {
        StreamWebRegister(&gStreamHooks);
    }
    if (StreamRtspRegister != nullptr) {
        StreamRtspRegister(&gStreamHooks);
    }
    if (StreamRecRegister != nullptr) {
        StreamRecRegister(&gStreamHooks);
    }
    if (StreamCoverRegister != nullptr) {
        StreamCoverRegister(&gStreamHooks);
    }
    if (StreamPlaybackRegister != nullptr) {
        StreamPlaybackRegister(&gStreamHooks);
    }
}

static StreamDevice* StreamSlotCreate(int i)
{
    auto* dev = new (std::nothrow) StreamDevice();
    if (dev == nullptr) {
        PutLogs("**** <%s> malloc dev [%d] failed\n", "StreamManagerInit", i);
        StreamFatal(0);
    }
    dev->index = uint8_t(i);
    dev->mapIndex = i;
    dev->REC_V = 0;
    dev->unregistered = i >= kStreamRegisteredSlots ? 1 : 0;
    list_init(&dev->clientList);
    list_attributes_copy(&dev->clientList, ClientConnMeter, 1);
    list_attributes_comparator(&dev->clientList, ClientConnComparator);
    list_init(&dev->audioList);
    list_attributes_copy(&dev->audioList, ClientConnMeter, 1);
    list_attributes_comparator(&dev->audioList, ClientConnComparator);
    if (OSA_mutexCreate(&dev->DeviceMutex) != 0) {
        PutLogs("**** <Stream> Create DeviceMutex Failed\n");
        StreamFatal(0);
    }
    if (OSA_mutexCreate(&dev->ClientMutex) != 0) {
        PutLogs("**** <Stream> Create ClientMutex Failed\n");
        StreamFatal(0);
    }
    if (OSA_mutexCreate(&dev->AudioMutex) != 0) {
        PutLogs("**** <Stream> Create AudioMutex Failed\n");
        StreamFatal(0);
    }
    dev->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (dev->wakeFd < 0) {
        PutLogs("**** <Stream> Create [%d] wake event failed: %s\n", i, std::strerror(errno));
        StreamFatal(errno);
    }
    return dev;
}

bool StreamManagerInit(StreamMgr* mgr)
{
    std::signal(SIGPIPE, SIG_IGN);
    if (InitBufferChunk(&gMediaBuf, kMediaRingSize)) {
        PutLogs("<%s> Create Buffer ok\n", "StreamManagerInit");
    } else {
        PutLogs("**** <%s> Init Media Buffer failed\n", "StreamManagerInit");
    }
    StreamFillHooks();
    if (mgr->adjustHooks != nullptr) {
        mgr->adjustHooks(&gStreamHooks);
    }
    if (mgr->bindList == nullptr) {
        mgr->bindList = &gBindMgr->deviceList;
    }
    if (mgr->bindMutex == nullptr) {
        mgr->bindMutex = &gBindMgr->BindMutex;
    }
    mgr->quit = 0;
    // The slots exist before the listener can route a connection into one.
    for (int i = 0; i < kStreamSlotCount; ++i) {
        mgr->slots[i] = StreamSlotCreate(i);
    }
    int rc = OSA_thrCreate(&mgr->listenThread, StreamServerThd, OSA_thrMiddlePri(), 0, mgr);
    if (rc != 0) {
        PutLogs("**** <Stream> Create App Manager Thread Fail\n");
        std::fprintf(stderr, "%s\n", std::strerror(rc));
        StreamFatal(rc);
    }
    PutLogs("Create App Manager Thread ok\n");
    if (gStreamHooks.writerThd != nullptr && mgr->startWriter) {
        rc = OSA_thrCreate(&mgr->writerThread, gStreamHooks.writerThd, OSA_thrMiddlePri(), 0,
                           mgr);
        if (rc != 0) {
            PutLogs("**** <Stream> Create Writer_RecordThd Thread Fail\n");
            std::fprintf(stderr, "%s\n", std::strerror(rc));
            StreamFatal(rc);
        }
        mgr->writerRunning = 1;
        PutLogs("Create Writer_RecordThd Thread ok\n");
    }
    for (int i = 0; i < kStreamSlotCount; ++i) {
        rc = OSA_thrCreate(&mgr->deviceThread[i], DeviceServiceThd, OSA_thrMiddlePri(), 0,
                           mgr->slots[i]);
        if (rc != 0) {
            PutLogs("**** <Stream> Create [%d] DeviceServiceThd Fail\n", i);
            StreamFatal(rc);
        }
        PutLogs("<Stream> Create [%d] DeviceServiceThd ok\n", i);
    }
    if (gStreamHooks.rmpInit != nullptr && gStreamHooks.rmpInit() != 1) {
        PutLogs("**** <Rmp> Init Failed\n");
        StreamFatal(0);
    }
    BindSetStreamSlotQuery(StreamSlotQuery);
    mgr->started = 1;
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
    pthread_join(mgr->listenThread.hndl, nullptr);
    for (int i = 0; i < kStreamSlotCount; ++i) {
        pthread_join(mgr->deviceThread[i].hndl, nullptr);
    }
    if (mgr->writerRunning) {
        // Its waits on the ring and its start delay are bounded and watch quit.
        pthread_join(mgr->writerThread.hndl, nullptr);
        mgr->writerRunning = 0;
    }
    if (gStreamHooks.rmpQuit != nullptr) {
        gStreamHooks.rmpQuit();
    }
    // Unlike the recorder, which leaves the process right after, the sockets are closed here so
    // that a test can start the manager again.
    for (int i = 0; i < kStreamSlotCount; ++i) {
        StreamDevice* dev = mgr->slots[i];
        if (dev == nullptr) {
            continue;
        }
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
        mgr->slots[i] = nullptr;
    }
    FreeBufferChunk(&gMediaBuf);
    mgr->started = 0;
    mgr->loopCount = 0;
    return true;
}
