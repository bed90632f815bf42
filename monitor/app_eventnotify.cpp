// Cloud event push: the bounded push queue, its producers, and the sender thread that opens
// one TCP connection per batch and posts one HTTP request per record.
//
// Threads: producers (bind manager, fence and route monitors) append under mgr->mutex; the
// sender Push_SendEventThd removes under the same mutex and sends without it. The sender
// sleeps on a condition (woken by a new record or by quit): 60 s when the queue is empty, 1 s
// while it is disabled (to see the setting), so an idle push costs no wake-ups. Queue policy: at most kPushQueueMax records; a
// new record beyond that is dropped and logged. Texts that come from outside (device ids,
// fence titles, user names, host name) are escaped for the JSON string and the form field
// they travel in; ordinary values are sent byte for byte unchanged.
#include "monitor/app_eventnotify.h"

#include <arpa/inet.h>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "foundation/log.h"
#include "foundation/socket.h"
#include "foundation/time_text.h"
#include "foundation/config.h"
#include "foundation/database.h"
#include "foundation/platform.h"
#include "netsvc/wanip.h"

extern int gStreamPort;

PushManager gPushManager;
PushManager* gPushMgr = &gPushManager;

namespace {

constexpr int kConnectTimeoutMs = 5000;
constexpr int kReplyWaitMs = 100;
constexpr int kBetweenPostsMs = 10;
constexpr int kIdleWaitMs = 60000;   // an enabled push with an empty queue
constexpr size_t kBodyMax = 2047;

// Wake-up of the sender (new record, quit). gWakeMutex guards gWakeFlag.
std::mutex gWakeMutex;
std::condition_variable gWakeCond;
bool gWakeFlag = false;

bool Quitting(PushManager* mgr) { return mgr->quit.load(std::memory_order_acquire) != 0; }

void WaitWake(PushManager* mgr, int ms)
{
    std::unique_lock<std::mutex> lock(gWakeMutex);
    gWakeCond.wait_for(lock, std::chrono::milliseconds(ms),
                       [&] { return gWakeFlag || Quitting(mgr); });
    gWakeFlag = false;
}

void Wake()
{
    {
        std::lock_guard<std::mutex> lock(gWakeMutex);
        gWakeFlag = true;
    }
    gWakeCond.notify_all();
}

size_t Push_ListMeter(const void*) { return sizeof(PushRecord); }

int Push_ListComparator(const void* a, const void* b)
{
    return std::strncmp(static_cast<const PushRecord*>(a)->channel,
                        static_cast<const PushRecord*>(b)->channel,
                        sizeof(PushRecord::channel));
}

// A text field as it goes into a JSON string inside a form value: quote, backslash and
// control characters JSON-escaped; '&' and '%' percent-encoded (they would cut or corrupt
// the form field). '+' stays as it is: alarm names ("%s+%d") are sent that way.
std::string Esc(const char* s, size_t max)
{
    std::string out;
    for (size_t i = 0; i < max && s[i] != '\0'; ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        char buf[8];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else if (c == '&' || c == '%') {
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        } else {
            out += char(c);
        }
    }
    return out;
}

bool PopHead(PushManager* mgr, PushRecord* out)
{
    OsaLock lock(&mgr->mutex);
    if (mgr->queue.count == 0) {
        return false;
    }
    std::memcpy(out, list_get_at(&mgr->queue, 0), sizeof *out);
    list_delete_at(&mgr->queue, 0);
    return true;
}

unsigned QueueCount(PushManager* mgr)
{
    OsaLock lock(&mgr->mutex);
    return mgr->queue.count;
}

// Non-blocking connect bounded by kConnectTimeoutMs; the socket is left blocking with send
// and receive limits. -1 on failure (socket closed).
int ConnectTo(int sock, const char* ip, int port)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    if (inet_pton(AF_INET, ip, &to.sin_addr) != 1 ||
        !PlatformOutboundAllowed(to.sin_addr.s_addr)) {
        return -1;
    }
    int fl = fcntl(sock, F_GETFL, 0);
    fcntl(sock, F_SETFL, fl | O_NONBLOCK);
    int r = connect(sock, reinterpret_cast<sockaddr*>(&to), sizeof to);
    if (r != 0 && errno != EINPROGRESS) {
        return -1;
    }
    if (r != 0) {
        pollfd p{sock, POLLOUT, 0};
        if (poll(&p, 1, kConnectTimeoutMs) != 1) {
            return -1;
        }
        int err = 0;
        socklen_t elen = sizeof err;
        getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &elen);
        if (err != 0) {
            return -1;
        }
    }
    fcntl(sock, F_SETFL, fl & ~O_NONBLOCK);
    SocketSetTimeout(sock, 5, 5);
    return 0;
}

void* Push_SendEventThd(void* arg)
{
    PushManager* mgr = static_cast<PushManager*>(arg);
    WaitWake(mgr, 1000);
    while (!Quitting(mgr)) {
        int enable = 0;
        LIB_uci_get_int("protocol.cloud.enable", &enable, 0);
        if (enable == 0) {
            WaitWake(mgr, 1000);
            continue;
        }
        if (!PushMgrRunning(mgr)) {
            PutLogs("**** <Event> Push cloud thread doesn't init nicely\n");
            WaitWake(mgr, 1000);
            continue;
        }
        if (QueueCount(mgr) == 0) {
            WaitWake(mgr, kIdleWaitMs);   // a new record and quit wake it at once
            continue;
        }
        char ip[16] = "";
        int port = 80;
        LIB_uci_get_str("protocol.cloud.ip", ip, sizeof ip, "");
        LIB_uci_get_int("protocol.cloud.port", &port, 80);
        if (!CheckStrIsIp(ip)) {
            PutLogs("<Event> %s, ip[%s] isn't legal\n", "Push_SendEventThd", ip);
            WaitWake(mgr, 1000);
            continue;
        }
        if (port < 1 || port > 65535) {
            // Cut to 16 bits it would name some other port of the server.
            PutLogs("<Event> %s, port[%d] isn't legal\n", "Push_SendEventThd", port);
            WaitWake(mgr, 1000);
            continue;
        }
        int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (sock < 0) {
            PutLogs("**** <Event> %s, %s, Open Socket Failed\n", "Push_OpenAndSend", "Cloud");
            WaitWake(mgr, 1000);
            continue;
        }
        PutLogs("<Evnet> %s, %s, Conect to %s:%d\n", "Push_OpenAndSend", "Cloud", ip, port);
        if (ConnectTo(sock, ip, port) != 0) {
            PutLogs("**** <Evnet> %s, %s, Connect to %s:%d Failed\n", "Push_OpenAndSend",
                    "Cloud", ip, port);
            close(sock);
            WaitWake(mgr, 1000);
            continue;
        }
        PushRecord rec;
        while (!Quitting(mgr) && PopHead(mgr, &rec)) {
            if (Push_SendCommand(sock, ip, &rec) == 0) {
                mgr->sendFailures.fetch_add(1, std::memory_order_release);
                break;   // that record is lost; the rest wait for the next connection
            }
            if (QueueCount(mgr) > 0) {
                WaitWake(mgr, kBetweenPostsMs);
            }
        }
        close(sock);
    }
    return nullptr;
}

}  // namespace

bool PushMgrRunning(PushManager* mgr)
{
    return __atomic_load_n(&mgr->initialized, __ATOMIC_ACQUIRE) != 0;
}

int PushMgrStart(PushManager* mgr)
{
    if (PushMgrRunning(mgr)) {
        return 1;
    }
    if (OSA_mutexCreate(&mgr->mutex) != 0) {
        PutLogs("**** <Event> Create PushListMutex Failed\n");
        return 0;
    }
    list_init(&mgr->queue);
    list_attributes_copy(&mgr->queue, Push_ListMeter, 1);
    list_attributes_comparator(&mgr->queue, Push_ListComparator);
    mgr->quit.store(0, std::memory_order_release);
    mgr->sendFailures.store(0, std::memory_order_release);
    {
        std::lock_guard<std::mutex> lock(gWakeMutex);
        gWakeFlag = false;
    }
    __atomic_store_n(&mgr->initialized, 1, __ATOMIC_RELEASE);
    if (OSA_thrCreate(&mgr->thread, Push_SendEventThd, OSA_thrMiddlePri(), 0, mgr) != 0) {
        __atomic_store_n(&mgr->initialized, 0, __ATOMIC_RELEASE);
        list_destroy(&mgr->queue);
        return 0;
    }
    return 1;
}

void PushMgrQuit(PushManager* mgr)
{
    if (!PushMgrRunning(mgr)) {
        return;
    }
    mgr->quit.store(1, std::memory_order_release);
    Wake();
    pthread_join(mgr->thread.hndl, nullptr);
    OsaLock lock(&mgr->mutex);
    __atomic_store_n(&mgr->initialized, 0, __ATOMIC_RELEASE);
    list_destroy(&mgr->queue);
}

int PushAddEvent(PushManager* mgr, const PushRecord* rec)
{
    PutLogs("<Event> %s, Event %s\n", "PushAddEvent", rec->code);
    if (!PushMgrRunning(mgr)) {
        return 1;
    }
    {
        OsaLock lock(&mgr->mutex);
        if (!PushMgrRunning(mgr)) {
            return 1;   // stopped meanwhile: the queue is gone
        }
        if (mgr->queue.count < kPushQueueMax) {
            list_append(&mgr->queue, rec);
            PutLogs("<Event> %s, Add Event OK, Total = %d\n", "PushAddEvent",
                    int(mgr->queue.count));
        } else {
            PutLogs("**** <Event> %s, Too much event, now is %d\n", "PushAddEvent",
                    int(mgr->queue.count));
        }
    }
    Wake();
    return 1;
}

void PushEventNotify(const char* title, const char* id, int kind, const char* users, time_t t)
{
    PushRecord r;
    std::snprintf(r.serial, sizeof r.serial, "000");
    std::snprintf(r.code, sizeof r.code, "%s", kind == 1 ? "191" : "192");
    std::snprintf(r.channel, sizeof r.channel, "%s", id ? id : "");
    std::snprintf(r.status, sizeof r.status, "none");
    std::snprintf(r.address, sizeof r.address, "%.15s", gWanIp);
    std::snprintf(r.account, sizeof r.account, "%s", users ? users : "");
    std::snprintf(r.location, sizeof r.location, "%s", title ? title : "");
    r.stream_port = gStreamPort;
    r.time = uint32_t(t);
    PushAddEvent(gPushMgr, &r);
}

int Push_SendCommand(int sock, const char* server_ip, const PushRecord* rec)
{
    char host[32] = "";
    char mac[18] = "";
    LIB_uci_get_str("system.ini.hostname", host, sizeof host, "");
    LIB_uci_get_str("system.info.mac_addr", mac, sizeof mac, "");
    char when[32];
    ToolGetTimeStrSet(time_t(rec->time), 4, when, sizeof when);
    std::string m = Esc(mac, sizeof mac);
    std::string body =
        "method=pushvideo&version=001&messageid=1100&devicetype=009&detailtype=" +
        Esc(host, sizeof host) + "&dataformat=json&jsondata={\"serialno\":\"" +
        Esc(rec->serial, sizeof rec->serial) + "\",\"mac\":[{\"address\":\"" + m +
        "\"},{\"address\":\"" + m + "\"}],\"userid\":\"\",\"alarmdatas\":[{\"eventnum\":\"" +
        Esc(rec->code, sizeof rec->code) + "\",\"eventtime\":\"" + when +
        "\",\"address\":\"" + Esc(rec->address, sizeof rec->address) + "\",\"channel\":\"" +
        Esc(rec->channel, sizeof rec->channel) + "\",\"status\":\"" +
        Esc(rec->status, sizeof rec->status) + "\",\"streamport\":\"" +
        std::to_string(rec->stream_port) + "\",\"account\":\"" +
        Esc(rec->account, sizeof rec->account) + "\",\"location\":\"" +
        Esc(rec->location, sizeof rec->location) + "\"}]}";
    if (body.size() > kBodyMax) {
        body.resize(kBodyMax);
    }
    char head[512];
    std::snprintf(head, sizeof head,
                  "POST /keloCloudWeb/pushAction.do HTTP/1.1\r\nHost: %s\r\nConnection: "
                  "keep-alive\r\nContent-Length: %d\r\nAccept: application/json, "
                  "text/javascript, */*; q=0.01\r\nOrigin: http://%s\r\nContent-Type: "
                  "application/x-www-form-urlencoded\r\n\r\n",
                  server_ip, int(body.size()), server_ip);
    std::string all = std::string(head) + body;
    PutLogs("<PushEvent> ==> \n");
    PutLogs0("%s%s\n", head, body.c_str());
    if (SocketSendLen(sock, all.data(), int(all.size())) != 1) {
        PutLogs("**** <Event> %s, %s Send Event Failed\n", "Push_SendCommand", rec->channel);
        return 0;
    }
    PutLogs("<Event> %s, Send Event Ok, length = %d\n", "Push_SendCommand", int(all.size()));
    PutLogs("<PushEvent> <== \n");
    char reply[2048];
    pollfd p{sock, POLLIN, 0};
    if (poll(&p, 1, kReplyWaitMs) == 1) {
        ssize_t n = recv(sock, reply, sizeof reply - 1, 0);
        if (n > 0) {
            reply[n] = '\0';
            PutLogs0("%s\n", reply);
        }
    }
    return 1;
}
