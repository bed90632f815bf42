// Command manager: the listener, the client list, the service thread that waits on all client
// sockets at once, the silence rule, request assembly and the WebSocket upgrade, and the receive
// primitives of the command port.
//
// Threads: AppManagerThd waits on the listening socket and the quit eventfd (at most
// kIdleWaitMs, so its liveness counter advances at least once a second) and appends clients;
// AppServiceThd sweeps silent and failed clients, ends the payload reads past their deadlines,
// polls every listed socket (for requests, and for write readiness when replies wait in its
// queue), its wake-up eventfd and the quit eventfd, at most until the next second, the next
// silence deadline or the next payload deadline, then flushes queues and serves one request of
// each ready client. Record-query threads (record_query.cpp) queue replies on a
// client's connection without clientMutex (app_output.cpp).
// Locks: clientMutex guards clientList and each AppClient; it is not held during the poll, so
// the listener never waits for a pass. Only the service thread removes clients, so the index
// of a client stays valid between the poll and its service.
// A request's payload is assembled per client before its dispatch (AppPayload): the service
// thread reads only what a socket has, and a client that announced bytes it does not send
// holds only itself; its read ends at its own deadline, checked at each pass.
// Not done here: the commands themselves (app_dispatch.cpp), the output queues (app_output.cpp).
#include "command/app_manager.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "command/app_internal.h"
#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/log.h"
#include "foundation/platform.h"
#include "foundation/socket.h"
#include "stream/stream_web.h"

int gCommandPort = 24680;
AppMgr gAppManager;
AppMgr* gAppMgr = &gAppManager;
std::atomic<int> gGpsThdCount{0};

namespace {

constexpr int kListenBacklog = 20;
constexpr int kAcceptBurst = 32;  // connections taken per wake-up of the listener
// Longest wait of either thread with nothing to do: the supervision's hang check compares the
// liveness counters 15 s apart, and the silence rule counts whole seconds.
constexpr int kIdleWaitMs = 1000;
constexpr int kUpgradeQuietMs = 1000;  // the rest of an HTTP upgrade request
constexpr int kUpgradeTotalMs = 2000;

// The module's integer settings (key, default, valid range), read with ConfigReadInt.
enum AppSetting { kSetMaxClients, kSetMaxQueue };
const ConfigIntSetting kAppSettings[] = {
    {kAppMaxClientsKey, kAppMaxClientsDefault, 1, kAppMaxClientsLimit},
    {kAppMaxQueueKey, kAppMaxQueueDefault, kAppMaxQueueMin, kAppMaxQueueMax},
};

int AppSettingValue(AppSetting which)
{
    return ConfigReadInt(kAppSettings[which], "App");
}

void Wake(AppMgr* mgr)
{
    if (mgr->wakeFd >= 0) {
        uint64_t one = 1;
        ssize_t n = write(mgr->wakeFd, &one, sizeof one);
        (void)n;
    }
}

void DrainWake(AppMgr* mgr)
{
    uint64_t v = 0;
    ssize_t n = read(mgr->wakeFd, &v, sizeof v);
    (void)n;
}

// Waits ms, or less when quit is set (the quit eventfd stays readable once written).
void SleepMsOrQuit(AppMgr* mgr, uint32_t ms)
{
    int64_t start = MonotonicUs();
    while (mgr->quit.load() == 0) {
        int left = MonotonicBudgetLeftMs(start, int(ms));
        if (left <= 0) {
            return;
        }
        struct pollfd p = {mgr->quitFd, POLLIN, 0};
        poll(&p, mgr->quitFd >= 0 ? 1 : 0, left);
    }
}

// Frees what a listed client owns; the socket closes with the last connection reference. A
// client closed with bytes still unsent (it stopped reading) is reset rather than closed: its
// FIN would wait behind them, and the kernel would keep them, for a peer that never reads.
void ClientFree(AppClient* c)
{
    if (c->conn != nullptr) {
        int unsent = 0;
        if (c->conn->pending.load() > 0 || c->conn->state.load() != kAppOutOpen ||
            (ioctl(c->conn->fd, SIOCOUTQ, &unsent) == 0 && unsent > 0)) {
            struct linger lg = {1, 0};
            setsockopt(c->conn->fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        }
        AppConnShut(c->conn);
        shutdown(c->conn->fd, SHUT_RDWR);
        AppConnRelease(c->conn);
        c->conn = nullptr;
    }
    delete c->reader;
    c->reader = nullptr;
    delete c->payload;
    c->payload = nullptr;
}

bool ReadUpgrade(AppMgr* mgr, AppClient* c);
void Upgrade(AppMgr* mgr, AppClient* c);

// Appends to the client's payload form what the socket has, at most want bytes, never waiting.
// 1 when bytes came, 0 when none are there yet, -1 when the peer closed or the socket failed
// (eof is then set).
int AppendArrived(AppMgr* mgr, AppClient* c, size_t want)
{
    for (;;) {
        ssize_t n = recv(c->fd, mgr->work, want, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return 0;
        }
        if (n <= 0) {
            c->eof = 1;
            return -1;
        }
        c->payload->form.insert(c->payload->form.end(), mgr->work, mgr->work + n);
        return 1;
    }
}

// Reads what the socket has of the request's payload, never waiting: the form, then the drain.
// True when the payload is whole, or can never be (the peer closed or the socket failed).
bool ReadPayload(AppMgr* mgr, AppClient* c)
{
    AppPayload* p = c->payload;
    for (;;) {
        if (!p->draining) {
            size_t left = p->formNeed - p->form.size();
            if (left == 0) {
                if (p->drainNeed == 0) {
                    return true;
                }
                // A read of its own: the drain gets a budget of its own, as a second read would.
                p->draining = true;
                p->deadlineUs = MonotonicUs() + int64_t(kAppPayloadBudgetMs) * 1000;
                continue;
            }
            int got = AppendArrived(mgr, c, left < kRelayWorkSize ? left : kRelayWorkSize);
            if (got <= 0) {
                return got < 0;
            }
        } else {
            if (p->drained >= p->drainNeed) {
                return true;
            }
            int n = Relay_SockRecvIgnore(c->fd, mgr->work, p->drainNeed - p->drained);
            if (n < 0) {
                c->eof = 1;
                return true;
            }
            if (n == 0) {
                return false;
            }
            p->drained += uint32_t(n);
        }
    }
}

// Dispatches the request with what arrived of its payload (or answers the upgrade request)
// and makes the client ready for its next header.
void FinishRequest(AppMgr* mgr, AppClient* c)
{
    AppPayload* p = c->payload;
    if (p->upgrading) {
        Upgrade(mgr, c);
    } else {
        AppDispatch(mgr, c, p->head, p->mask);
    }
    p->active = false;
    p->upgrading = false;
    if (p->form.capacity() > 64 * 1024) {
        std::vector<uint8_t>().swap(p->form);  // a large form's memory is not kept
    } else {
        p->form.clear();
    }
}

// A complete request header: plans its payload, reads what has arrived of it, and dispatches
// when it is whole; otherwise the client waits (its deadline in AppPayload) for the rest.
void StartPayload(AppMgr* mgr, AppClient* c, const RelayHead& head, const uint8_t mask[4])
{
    if (c->payload == nullptr) {
        c->payload = new AppPayload;
    }
    AppPayload* p = c->payload;
    AppPayloadPlan plan = AppPlanPayload(head);
    p->active = true;
    p->upgrading = false;
    p->head = head;
    std::memcpy(p->mask, mask, 4);
    p->formNeed = plan.form;
    p->drainNeed = plan.drain;
    p->level = plan.level;
    p->form.clear();
    p->formTaken = 0;
    p->drained = 0;
    p->draining = plan.form == 0;
    p->deadlineUs = MonotonicUs() + int64_t(kAppPayloadBudgetMs) * 1000;
    if (ReadPayload(mgr, c)) {
        FinishRequest(mgr, c);
    }
}

// Clients waiting for a payload: one past its deadline is dispatched with what arrived (what a
// read that ran out of time gave); *wait_ms is cut to the next deadline.
void ExpirePayloads(AppMgr* mgr, const std::vector<AppClient*>& live, int* wait_ms)
{
    for (AppClient* c : live) {
        AppPayload* p = c->payload;
        if (p == nullptr || !p->active) {
            continue;
        }
        // An upgrade request also ends after a quiet second.
        auto deadline = [p] {
            return p->upgrading && p->quietUs < p->deadlineUs ? p->quietUs : p->deadlineUs;
        };
        if (MonotonicUs() >= deadline()) {
            // The bytes there at the deadline still count, as the last look of a timed read.
            bool done = p->upgrading ? ReadUpgrade(mgr, c) : ReadPayload(mgr, c);
            if (done || MonotonicUs() >= deadline()) {
                FinishRequest(mgr, c);
                continue;
            }
        }
        int64_t left_us = deadline() - MonotonicUs();
        int ms = left_us <= 0 ? 0 : int((left_us + 999) / 1000);
        if (ms < *wait_ms) {
            *wait_ms = ms;
        }
    }
}

// The last second a client showed life: its last request (or its accept), or the last time the
// kernel took bytes of a reply to it, whichever is later.
time_t LastActive(const AppClient* c)
{
    time_t t = c->lastRequest != 0 ? c->lastRequest : c->accepted;
    time_t sent = c->conn->lastSent.load();
    return sent > t ? sent : t;
}

// Sweep: silent clients, clients whose peer has gone and clients whose output failed or passed
// its bound are closed and removed. The list is walked once with its iterator (positional
// access costs a walk of its own); the few removals go by position afterwards, last first.
// Fills live with the clients that stay; *wait_ms is cut to the time until the first of them
// falls silent.
void SweepClients(AppMgr* mgr, const struct timeval& now, std::vector<AppClient*>* live,
                  int* wait_ms)
{
    live->clear();
    std::vector<unsigned> gone;
    unsigned pos = 0;
    list_iterator_start(&mgr->clientList);
    while (list_iterator_hasnext(&mgr->clientList)) {
        AppClient* c = static_cast<AppClient*>(list_iterator_next(&mgr->clientList));
        time_t active = LastActive(c);
        bool silent = now.tv_sec - active > kAppSilenceSec;
        // A reply in progress on a query thread keeps the client.
        bool kept = c->conn->sending.load() != 0 && c->eof == 0;
        uint8_t out = c->conn->state.load();
        if (out != kAppOutOpen || c->eof != 0 || (silent && !kept)) {
            const char* why = out != kAppOutOpen ? AppOutStateText(out)
                              : c->eof != 0      ? "peer left"
                                                 : "silent";
            PutLogs("<App> #%d %s:%d closed (%s)\n", c->fd, c->ip, c->port, why);
            if (out == kAppOutOverBound || out == kAppOutStalled) {
                mgr->clientsOverBound.fetch_add(1);
            }
            ClientFree(c);
            gone.push_back(pos);
        } else {
            live->push_back(c);
            if (!kept) {
                // Silent once the whole-second clock reads active + kAppSilenceSec + 1.
                int64_t ms = (int64_t(active) + kAppSilenceSec + 1 - now.tv_sec) * 1000 -
                             now.tv_usec / 1000;
                if (ms < *wait_ms) {
                    *wait_ms = ms > 0 ? int(ms) : 0;
                }
            }
        }
        pos++;
    }
    list_iterator_stop(&mgr->clientList);
    for (size_t i = gone.size(); i > 0; --i) {
        list_delete_at(&mgr->clientList, gone[i - 1]);
    }
}

// Reads what the socket has of the rest of an HTTP upgrade request (its first bytes are in
// p->form), never waiting. True when it is complete: the blank line arrived, the work area is
// full, or the peer closed. The request also ends kUpgradeQuietMs after its last bytes, or
// kUpgradeTotalMs after it began (ExpirePayloads).
bool ReadUpgrade(AppMgr* mgr, AppClient* c)
{
    AppPayload* p = c->payload;
    const size_t cap = kRelayWorkSize - 1;
    for (;;) {
        // Only the bytes that arrived since the last look (and 3 before them) are searched, as
        // text (up to a NUL).
        size_t have = p->form.size();
        size_t from = p->httpSearched > 3 ? p->httpSearched - 3 : 0;
        p->form.push_back(0);
        bool blank = strstr(reinterpret_cast<const char*>(p->form.data()) + from, "\r\n\r\n") !=
                     nullptr;
        p->form.pop_back();
        p->httpSearched = have;
        if (blank || have >= cap) {
            return true;
        }
        int got = AppendArrived(mgr, c, cap - have);
        if (got <= 0) {
            return got < 0;
        }
        p->quietUs = MonotonicUs() + int64_t(kUpgradeQuietMs) * 1000;
    }
}

// An HTTP upgrade request began (bytes: what the header reader collected): its rest is read as
// it arrives (ReadUpgrade); the answer goes when it is complete.
void StartUpgrade(AppMgr* mgr, AppClient* c, const uint8_t* bytes, size_t have)
{
    if (c->payload == nullptr) {
        c->payload = new AppPayload;
    }
    AppPayload* p = c->payload;
    p->active = true;
    p->upgrading = true;
    p->form.assign(bytes, bytes + have);
    p->httpSearched = 0;
    int64_t now = MonotonicUs();
    p->deadlineUs = now + int64_t(kUpgradeTotalMs) * 1000;
    p->quietUs = now + int64_t(kUpgradeQuietMs) * 1000;
    if (ReadUpgrade(mgr, c)) {
        FinishRequest(mgr, c);
    }
}

void Upgrade(AppMgr* mgr, AppClient* c)
{
    AppPayload* p = c->payload;
    std::memcpy(mgr->work, p->form.data(), p->form.size());
    mgr->work[p->form.size()] = 0;
    char* accept = WsAcceptKey(reinterpret_cast<const char*>(mgr->work));
    if (accept == nullptr) {
        PutLogs("**** <%s> ws_key is null\n", "AppServiceThd_Process");
        return;
    }
    // The answer goes to the kernel directly, ahead of nothing queued, on a writable socket:
    // no wait on a client that stopped reading.
    bool ok = AppConnBeginDirect(c->conn) && WsHandShake(c->fd, accept);
    AppConnEndDirect(c->conn);
    free(accept);
    if (!ok) {
        PutLogs("**** <%s> Handshake failed\n", "AppServiceThd_Process");
        return;
    }
    c->websocket = 1;
    c->conn->websocket.store(1);
    c->reader->websocket = true;
    PutLogs("<%s> Ws HandShake ok\n", "AppServiceThd_Process");
}

// Bytes the reader takes next, so that nothing of the payload is read with the header.
size_t ReaderWant(const RelayReader* r)
{
    if (r->websocket) {
        if (r->frameHave < r->frameNeed) {
            return r->frameNeed - r->frameHave;
        }
        if (r->maskHave < 4) {
            return 4 - r->maskHave;
        }
    }
    return kRelayHeadSize - r->headHave;
}

bool LooksLikeShortHttp(const RelayReader* r)
{
    if (r->websocket || r->headHave < 4 || std::memcmp(r->head, "GET ", 4) != 0) {
        return false;
    }
    char text[kRelayHeadSize + 1];
    std::memcpy(text, r->head, r->headHave);
    text[r->headHave] = 0;
    return strstr(text, "\r\n\r\n") != nullptr;
}

}  // namespace

// ---- connections ---------------------------------------------------------------------------

void AppConnRetain(AppConn* c)
{
    c->refs.fetch_add(1);
}

void AppConnRelease(AppConn* c)
{
    if (c != nullptr && c->refs.fetch_sub(1) == 1) {
        close(c->fd);
        OSA_mutexDelete(&c->sendMutex);
        OSA_mutexDelete(&c->outMutex);
        delete c;
    }
}

int ClientComparator(const void* key, const void* el)
{
    const AppClient* a = static_cast<const AppClient*>(key);
    const AppClient* b = static_cast<const AppClient*>(el);
    char ta[30];
    char tb[30];
    snprintf(ta, sizeof ta, "%s:%d", a->ip, a->port);
    snprintf(tb, sizeof tb, "%s:%d", b->ip, b->port);
    return strcmp(ta, tb);
}

size_t ClientMeter(const void*)
{
    return sizeof(AppClient);
}

// ---- receive ----------------------------------------------------------------------------

int Relay_RecvParam(AppClient* client, const uint8_t mask[4], uint8_t* buf, int n)
{
    AppPayload* p = client->payload;
    if (n <= 0 || p == nullptr || p->formTaken >= p->form.size()) {
        return 0;
    }
    size_t got = p->form.size() - p->formTaken;
    if (got > size_t(n)) {
        got = size_t(n);
    }
    std::memcpy(buf, p->form.data() + p->formTaken, got);
    p->formTaken += got;
    if (client->websocket != 0 && mask != nullptr) {
        RelayUnmask(buf, got, mask, 0);
    }
    return int(got);
}

int Relay_SockRecvIgnore(int fd, uint8_t* scratch, uint32_t n)
{
    if (n < 1 || n > kRelayWorkSize) {
        return 0;
    }
    for (;;) {
        ssize_t k = recv(fd, scratch, n, MSG_DONTWAIT);
        if (k < 0 && errno == EINTR) {
            continue;
        }
        if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return 0;
        }
        return k > 0 ? int(k) : -1;
    }
}

// ---- manager ---------------------------------------------------------------------------------

int AppManagerWaitPort(AppMgr* mgr, int timeout_ms)
{
    int64_t start = MonotonicUs();
    while (mgr->listening.load() == 0) {
        if (MonotonicBudgetLeftMs(start, timeout_ms) <= 0) {
            return 0;
        }
        poll(nullptr, 0, 5);
    }
    return mgr->port.load();
}

int AppClientCount(AppMgr* mgr)
{
    OsaLock lock(&mgr->clientMutex);
    return int(mgr->clientList.count);
}

AppServices AppManagerDefaultServices()
{
    AppServices s;
    s.takeEvents = AppTakeBindEvents;
    s.waitingEvents = AppWaitingBindEvents;
    s.playbackPosition = nullptr;  // remote playback registers its position poll here
    s.runTool = [](const std::vector<std::string>& argv) {
        return PlatformRunTool(argv, true, 10000);
    };
    return s;
}

int AppManagerInit(AppMgr* mgr)
{
    mgr->quit.store(0);
    list_init(&mgr->clientList);
    list_attributes_copy(&mgr->clientList, ClientMeter, 1);
    list_attributes_comparator(&mgr->clientList, ClientComparator);
    if (OSA_mutexCreate(&mgr->clientMutex) != 0) {
        PutLogs("**** <App> Mgr, Create AppClientMutex Failed\n");
    }
    if (mgr->services.runTool == nullptr) {
        mgr->services = AppManagerDefaultServices();
    }
    if (mgr->work == nullptr) {
        mgr->work = new uint8_t[kRelayWorkSize + 1];
    }
    mgr->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    mgr->quitFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    uint32_t pri = OSA_thrMiddlePri();
    if (OSA_thrCreate(&mgr->listenThread, AppManagerThd, pri, 0, mgr) != 0) {
        fprintf(stderr, "**** <App> Mgr, Create App Manager Thread Fail\n");
        exit(0);
    }
    mgr->threadsStarted |= 1;
    PutLogs("<App> Create App Manager Thread ok\n");
    if (OSA_thrCreate(&mgr->serviceThread, AppServiceThd, pri, 0, mgr) != 0) {
        fprintf(stderr, "**** <App> Create App Service Thread Fail\n");
        exit(0);
    }
    mgr->threadsStarted |= 2;
    PutLogs("<App> Mgr, Create App Service Thread ok\n");
    mgr->started.store(1);
    PutLogs("<App> Mgr, Init ok\n");
    return 1;
}

int AppManagerQuit(AppMgr* mgr)
{
    mgr->quit.store(1);
    if (mgr->quitFd >= 0) {
        uint64_t one = 1;
        ssize_t n = write(mgr->quitFd, &one, sizeof one);
        (void)n;
    }
    // Both threads wait on quitFd: each ends within one request's bounded reads.
    if (mgr->threadsStarted & 1) {
        pthread_join(mgr->listenThread.hndl, nullptr);
    }
    if (mgr->threadsStarted & 2) {
        pthread_join(mgr->serviceThread.hndl, nullptr);
    }
    mgr->threadsStarted = 0;
    if (mgr->started.load() != 0) {
        OsaLock lock(&mgr->clientMutex);
        for (unsigned i = 0; i < mgr->clientList.count; ++i) {
            ClientFree(static_cast<AppClient*>(list_get_at(&mgr->clientList, i)));
        }
        list_destroy(&mgr->clientList);
    }
    for (int* fd : {&mgr->wakeFd, &mgr->quitFd}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
    mgr->started.store(0);
    mgr->listening.store(0);
    return 1;
}

namespace {
bool AcceptOne(AppMgr* mgr, int s, bool first);
}  // namespace

void* AppManagerThd(void* arg)
{
    AppMgr* mgr = static_cast<AppMgr*>(arg);
    SleepMsOrQuit(mgr, mgr->startDelayMs);
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        fprintf(stderr, "socket failed\n");
        exit(1);
    }
    SocketSetReuse(s);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = PlatformListenAddress();
    a.sin_port = htons(uint16_t(gCommandPort));
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        fprintf(stderr, "bind failed\n");
        exit(1);
    }
    if (listen(s, kListenBacklog) != 0) {
        fprintf(stderr, "listen failed\n");
        exit(1);
    }
    socklen_t al = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &al);
    fcntl(s, F_SETFL, fcntl(s, F_GETFL, 0) | O_NONBLOCK);
    mgr->listenSock.store(s);
    mgr->port.store(ntohs(a.sin_port));
    mgr->listening.store(1);
    PutLogs("<App> Mgr, Stream Thread Started\n");
    while (mgr->quit.load() == 0) {
        mgr->listenCount.fetch_add(1);
        struct pollfd p[2] = {{s, POLLIN, 0}, {mgr->quitFd, POLLIN, 0}};
        if (poll(p, mgr->quitFd >= 0 ? 2 : 1, kIdleWaitMs) <= 0 || (p[0].revents & POLLIN) == 0) {
            continue;
        }
        for (int burst = 0; burst < kAcceptBurst && mgr->quit.load() == 0; ++burst) {
            if (!AcceptOne(mgr, s, burst == 0)) {
                break;
            }
        }
    }
    close(s);
    mgr->listenSock.store(-1);
    PutLogs("<App> Mgr, Stream Thread Closed\n");
    return nullptr;
}

namespace {

// Accepts one pending connection (the listening socket is non-blocking) and lists it. False
// when none was pending.
bool AcceptOne(AppMgr* mgr, int s, bool first)
{
    {
        sockaddr_in peer{};
        socklen_t pl = sizeof peer;
        int fd = accept4(s, reinterpret_cast<sockaddr*>(&peer), &pl, SOCK_CLOEXEC);
        if (fd < 0) {
            if (first && errno != EAGAIN && errno != EWOULDBLOCK) {
                PutLogs("**** <App> Mgr, could not accept call");
            }
            return false;
        }
        SocketSetTimeout(fd, 0, kAppSendTimeoutSec);
        AppClient c;
        c.fd = fd;
        snprintf(c.ip, sizeof c.ip, "%s", inet_ntoa(peer.sin_addr));
        c.port = ntohs(peer.sin_port);
        c.accepted = ClockNow();
        int limit = AppSettingValue(kSetMaxClients);
        size_t queue_limit = size_t(AppSettingValue(kSetMaxQueue));
        OSA_mutexLock(&mgr->clientMutex);
        bool added = false;
        int count = int(mgr->clientList.count);
        if (count >= limit) {
            mgr->clientsRefused.fetch_add(1);
            PutLogs("**** <App> Mgr, Client[%s:%d] refused, %d clients connected (limit %d)\n",
                    c.ip, c.port, count, limit);
        } else if (list_locate(&mgr->clientList, &c) < 0) {
            c.conn = new AppConn;
            c.conn->fd = fd;
            c.conn->wakeFd = mgr->wakeFd;
            c.conn->limit = queue_limit;
            OSA_mutexCreate(&c.conn->sendMutex);
            OSA_mutexCreate(&c.conn->outMutex);
            snprintf(c.conn->peer, sizeof c.conn->peer, "%s:%d", c.ip, c.port);
            c.reader = new RelayReader;
            if (list_append(&mgr->clientList, &c) == 1) {
                added = true;
            } else {
                PutLogs("**** <App> Mgr, Added Client[%s:%d] Count(%d) failed\n", c.ip, c.port,
                        count);
                delete c.reader;
                c.conn->fd = -1;
                AppConnRelease(c.conn);
            }
        }
        OSA_mutexUnlock(&mgr->clientMutex);
        if (added) {
            Wake(mgr);
        } else {
            close(fd);
        }
    }
    return true;
}

}  // namespace

void* AppServiceThd(void* arg)
{
    AppMgr* mgr = static_cast<AppMgr*>(arg);
    SleepMsOrQuit(mgr, mgr->startDelayMs);
    PutLogs("<App> Created\n");
    std::vector<struct pollfd> fds;
    std::vector<AppClient*> live;
    std::vector<AppClient*> polled;
    constexpr size_t kFixed = 2;  // wakeFd, quitFd, then the clients
    while (mgr->quit.load() == 0) {
        mgr->serviceCount.fetch_add(1);
        fds.clear();
        polled.clear();
        fds.push_back({mgr->wakeFd, POLLIN, 0});
        fds.push_back({mgr->quitFd, POLLIN, 0});
        polled.assign(kFixed, nullptr);
        int wait_ms = kIdleWaitMs;
        {
            OsaLock lock(&mgr->clientMutex);
            SweepClients(mgr, ClockNowTv(), &live, &wait_ms);
            ExpirePayloads(mgr, live, &wait_ms);
            for (AppClient* c : live) {
                short ev = POLLIN;
                if (c->conn->pending.load() != 0) {
                    ev |= POLLOUT;
                }
                fds.push_back({c->fd, ev, 0});
                polled.push_back(c);
            }
        }
        int rc = poll(fds.data(), nfds_t(fds.size()), wait_ms);
        if (rc <= 0) {
            continue;
        }
        if ((fds[0].revents & POLLIN) != 0) {
            DrainWake(mgr);
        }
        // Only this thread removes clients and the listener only appends, so the records
        // polled are still listed (and at the same address) now.
        OsaLock lock(&mgr->clientMutex);
        for (size_t k = kFixed; k < fds.size() && mgr->quit.load() == 0; ++k) {
            short rev = fds[k].revents;
            if ((rev & POLLOUT) != 0) {
                AppConnFlush(polled[k]->conn);
            }
            if ((rev & ~POLLOUT) != 0) {
                AppServiceThd_Process(mgr, polled[k]);
            }
        }
    }
    PutLogs("<App> Closed\n");
    return nullptr;
}

void AppServiceThd_Process(AppMgr* mgr, AppClient* c)
{
    if (c->payload != nullptr && c->payload->active) {
        if (c->payload->upgrading ? ReadUpgrade(mgr, c) : ReadPayload(mgr, c)) {
            FinishRequest(mgr, c);
        }
        return;
    }
    RelayReader* r = c->reader;
    RelayReadStatus st = RelayReadStatus::kNeedMore;
    for (;;) {
        size_t want = ReaderWant(r);
        uint8_t tmp[kRelayHeadSize];
        ssize_t n = recv(c->fd, tmp, want, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n == 0) {
            c->eof = 1;
            return;
        }
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                c->eof = 1;
            }
            break;
        }
        size_t used = 0;
        bool had_frame = r->websocket && r->frameHave >= r->frameNeed;
        st = RelayReaderFeed(r, tmp, size_t(n), &used);
        if (r->websocket && !had_frame && r->frameHave >= r->frameNeed) {
            c->lastRequest = ClockNow();  // a complete frame head counts as a request
        }
        if (st == RelayReadStatus::kBigFrame) {
            c->lastRequest = ClockNow();
            PutLogs("**** <WS> Error big recv date");
            return;
        }
        if (st == RelayReadStatus::kBadFrameFlags) {
            c->lastRequest = ClockNow();
            return;
        }
        if (st == RelayReadStatus::kHeader) {
            break;
        }
    }
    if (st != RelayReadStatus::kHeader) {
        if (LooksLikeShortHttp(r)) {
            size_t have = r->headHave;
            c->lastRequest = ClockNow();
            uint8_t bytes[kRelayHeadSize];
            std::memcpy(bytes, r->head, have);
            RelayReaderReset(r);
            StartUpgrade(mgr, c, bytes, have);
        }
        return;
    }
    c->lastRequest = ClockNow();
    if (!r->websocket) {
        char text[kRelayHeadSize + 1];
        std::memcpy(text, r->head, kRelayHeadSize);
        text[kRelayHeadSize] = 0;
        if (strstr(text, "HTTP/1.1") != nullptr) {
            uint8_t bytes[kRelayHeadSize];
            std::memcpy(bytes, r->head, kRelayHeadSize);
            RelayReaderReset(r);
            StartUpgrade(mgr, c, bytes, kRelayHeadSize);
            return;
        }
    }
    RelayHead head = RelayHeadDecode(r->head);
    uint8_t mask[4];
    std::memcpy(mask, r->mask, 4);
    RelayReaderReset(r);
    if (strstr(head.user, "#OCX") != nullptr) {
        PutLogs("\n----------------------------------------------------> [%s]\n\n", head.user);
        c->ocx = 1;
    }
    StartPayload(mgr, c, head, mask);
}
