// Bind manager: the heartbeat port's receive thread, the bound-device table (renewal and
// sweep), dispatch of every received packet to its handler, and the check cycle.
//
// Threads: BindThdRoutine (this file) is the only thread that adds or removes table records.
// It waits for a datagram with poll() until the next sweep is due by the movable clock, or
// until BindManagerWake() pokes its eventfd; there is no fixed-rate polling, so an idle
// server sits near 0% CPU. Locks: BindMutex guards deviceList and every BindDevice;
// SendMutex every send on the socket. Config writes and pushes of removed records are made
// after BindMutex is released. Does not: persist the table, retry failed sends.
//
// Floods: per-device settings are written only for registered vehicles and package "car" is
// committed at most once a second (BindCarSetInt); a registered vehicle always finds a place in
// the table (the longest-silent unregistered record gives way); the echo of an unknown packet
// type is its 20-byte head, at most kEchoPerSourcePerSec a second per source address; lines a
// peer can cause per packet beyond the system's own texts are rate-limited.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <initializer_list>
#include <vector>

#include "foundation/clock.h"
#include "foundation/log.h"
#include "foundation/socket.h"
#include "foundation/time_text.h"
#include "foundation/config.h"
#include "foundation/database.h"
#include "foundation/platform.h"
#include "monitor/app_eventnotify.h"
#include "vcp/bind_event.h"
#include "vcp/bind_manager.h"

BindManager gBindManager;
BindManager* gBindMgr = &gBindManager;
int gBindPort = 13579;
int gStreamPort = 8900;
int gCoverSec = 15;
std::atomic<uint32_t> gBeatNum{0};
std::atomic<uint32_t> gDBErrorCount{1};
int gBindStartDelayMs = 1000;

namespace {

constexpr int kSweepSilenceSec = 40;
constexpr int kStateChangeSec = 1;       // receive passes end once the clock moved past this
constexpr int kMaxWaitMs = 2000;         // bound of one wait for a datagram
constexpr int kRecvBufferBytes = 4 << 20;  // socket receive buffer asked for (load bursts)
constexpr int kCheckEveryPasses = 5;
constexpr int kEchoPerSourcePerSec = 3;   // echoes of unknown packet types per source address
constexpr size_t kEchoSources = 256;      // source addresses tracked in one second

BindPositionHook gPositionHook = nullptr;

// Rate limit for log lines that a peer can cause per packet: at most one a second.
bool LogAllowed(time_t* last)
{
    time_t now = ClockNow();
    if (*last == now) {
        return false;
    }
    *last = now;
    return true;
}

// Echoes of unknown packet types sent this second, per source address (receive thread only).
struct EchoCount {
    uint32_t addr;
    uint32_t count;
};
struct EchoLimit {
    time_t second = -1;
    size_t used = 0;
    EchoCount sources[kEchoSources];
} gEchoLimit;

bool EchoAllowed(const sockaddr_in* from)
{
    time_t now = ClockNow();
    if (now != gEchoLimit.second) {
        gEchoLimit.second = now;
        gEchoLimit.used = 0;
    }
    for (size_t i = 0; i < gEchoLimit.used; ++i) {
        EchoCount& e = gEchoLimit.sources[i];
        if (e.addr == from->sin_addr.s_addr) {
            return e.count < uint32_t(kEchoPerSourcePerSec) && ++e.count > 0;
        }
    }
    if (gEchoLimit.used == kEchoSources) {
        return false;   // more sources than tracked this second: no echo
    }
    gEchoLimit.sources[gEchoLimit.used++] = EchoCount{from->sin_addr.s_addr, 1};
    return true;
}

bool RegisteredNow(const char* id);

// Summaries of lines a flood would cause per packet (receive thread; reset by InitTables).
struct FloodLog {
    time_t fullLast = -1;          // last "Can't accept" line
    uint32_t refusedDevices = 0;   // refusals since
    time_t refusedBeatLast = -1;   // last summary of unlogged heartbeats
    uint32_t refusedBeats = 0;
} gFloodLog;

// Whether a heartbeat of id will have a place in the table: a bound or registered vehicle, or
// a newcomer while the table has room. A heartbeat the full table refuses (a flood of unknown
// ids) is acknowledged but neither logged line by line nor stored as a GPS row: it is counted
// and summed up in one line a second, so neither the log nor the database can starve the port.
bool HeartbeatHasPlace(BindManager* mgr, const char* id)
{
    time_t& last = gFloodLog.refusedBeatLast;
    uint32_t& skipped = gFloodLog.refusedBeats;
    bool due;
    {
        OsaLock lock(&mgr->BindMutex);
        due = mgr->deviceList.count < unsigned(kMaxBindDevices) ||
              BindFindById(mgr, id) != nullptr;
    }
    if (due || RegisteredNow(id)) {
        return true;
    }
    ++skipped;
    if (LogAllowed(&last)) {
        PutLogs("<Bind> %u heartbeats of ids the full table refuses: not logged, no GPS row\n",
                skipped);
        skipped = 0;
    }
    return false;
}

int BindReq_GetVersionResp(BindManager* mgr, const uint8_t* pkt, size_t len,
                           const sockaddr_in* from, int sock, int is_vcp)
{
    MdvrHead h = MdvrHeadDecodeN(pkt, len);
    if (h.type != kMdvrDevInfoResp && h.type != kMdvrFwResp) {
        return 0;
    }
    VersionReplyBody ver = VersionReplyDecode(pkt, len);
    BindThd_Renew(mgr, &h, nullptr, from, &ver, false, is_vcp);
    if (!is_vcp) {
        BindSendHead(mgr, sock, pkt, len, false, from);
    }
    return 1;
}

int BindReq_HeartBeat(BindManager* mgr, const uint8_t* pkt, size_t len,
                      const sockaddr_in* from, int sock, int is_vcp, const char* otext)
{
    MdvrHead h = MdvrHeadDecodeN(pkt, len);
    if (h.type != kMdvrHeartBeat) {
        return 0;
    }
    gBeatNum.fetch_add(1, std::memory_order_relaxed);
    HeartbeatBody b = HeartbeatDecode(pkt, len);
    const bool place = HeartbeatHasPlace(mgr, b.id);
    if (place) {
        char ip[INET_ADDRSTRLEN];
        PutLogs("<%s> ID[%s] Itv[%d] Loss[%d] Acc[%d] ChCnt[%d] GIntall[%d] Vot[%d] %s:%d\n",
                "Bind", LogPeerText(b.id).c_str(), b.itv, b.loss, b.acc, b.ch_cnt,
                b.gps_present, b.voltage, BindAddrText(from, ip, sizeof ip),
                ntohs(from->sin_port));
    }
    if (b.voltage != 0 && DeviceIdValidLen(b.id) != 0) {
        // Registered vehicles only, when it changed; committed with the other settings.
        BindCarSetInt(mgr, b.id, "voltage", b.voltage);
    }
    if (DeviceIdValidLen(b.id) == 0) {
        PutLogs("**** <%s> DeviceId[%s] is wrong\n", "Bind", LogPeerText(b.id).c_str());
    } else if (b.gps_present != 0 && place) {
        double lat = 0;
        double lon = 0;
        int r = BindInsertGpsDb(mgr, b.id, b.gps, b.gps_kind, 0, &lat, &lon, otext);
        bool valid = r == 1;
        BindThd_Renew(mgr, &h, &b, from, nullptr, valid, is_vcp);
        if (valid) {
            BindSendGpsRelay(b.id, b.gps, b.acc);
            BindPositionHook hook = __atomic_load_n(&gPositionHook, __ATOMIC_ACQUIRE);
            if (hook != nullptr) {
                hook(b.id, lat, lon, ClockNow());
            }
        }
    } else {
        BindThd_Renew(mgr, &h, &b, from, nullptr, false, is_vcp);
    }
    if (!is_vcp) {
        BindSendHead(mgr, sock, pkt, len, false, from);
    }
    return 1;
}

int BindReq_GetMediaStream(BindManager* mgr, const uint8_t* pkt, size_t len,
                           const sockaddr_in* from, int sock, int is_vcp)
{
    if (MdvrHeadDecodeN(pkt, len).type != kMdvrStreamCtrl) {
        return 0;
    }
    if (!is_vcp) {
        BindSendHead(mgr, sock, pkt, len, false, from);
    }
    return 1;
}

void BindDispatch(BindManager* mgr, const uint8_t* whole, size_t whole_len, const uint8_t* pkt,
                  size_t len, const sockaddr_in* from, int sock, int is_vcp, const char* otext)
{
    static time_t last_unknown_log = 0;
    MdvrHead h = MdvrHeadDecodeN(pkt, len);
    if (h.type == kMdvrParamText) {
        if (!is_vcp) {
            BindSendHead(mgr, sock, pkt, len, false, from);
        }
        return;
    }
    if (BindReq_GetVersionResp(mgr, pkt, len, from, sock, is_vcp) ||
        BindReq_EventNotify(mgr, pkt, len, from, sock, is_vcp) ||
        BindReq_GetChannelConfig(mgr, pkt, len, from, sock, is_vcp) ||
        BindReq_HeartBeat(mgr, pkt, len, from, sock, is_vcp, otext) ||
        BindReq_GpsResend(mgr, pkt, len, from, sock, is_vcp, otext) ||
        BindReq_GetMediaStream(mgr, pkt, len, from, sock, is_vcp)) {
        return;
    }
    if (!is_vcp) {
        if (LogAllowed(&last_unknown_log)) {
            PutLogs("**** <%s> Unknow packet type[0x%0x]\n", "Bind", h.type);
        }
        // The head only (a forged source must not get the whole datagram reflected at it), and
        // only a few a second per source. (whole/whole_len: the datagram as received, kept for
        // handlers that need more than the converted packet.)
        (void)whole;
        (void)whole_len;
        if (EchoAllowed(from)) {
            BindSendHead(mgr, sock, pkt, len, false, from);
        }
    }
}

void PrintList(BindManager* mgr)
{
    OsaLock lock(&mgr->BindMutex);
    PutLogs("<Bind> Bind list, %u device(s)\n", mgr->deviceList.count);
    for (unsigned i = 0; i < mgr->deviceList.count; ++i) {
        auto* d = static_cast<BindDevice*>(list_get_at(&mgr->deviceList, i));
        char ip[INET_ADDRSTRLEN];
        PutLogs("<Bind> [%u] ID[%s] %s:%d vcp[%d] seen[%s] ver[%s]\n", i,
                LogPeerText(d->beat.id).c_str(), BindAddrText(&d->peerAddr, ip, sizeof ip),
                ntohs(d->peerAddr.sin_port), d->isVcp, ToolGetTimeStr(d->lastSeen, 5),
                LogPeerText(d->fwVersion).c_str());
    }
}

// Check cycle (state 2).
void CheckCycle(BindManager* mgr)
{
    BindChk_StreamEnable(mgr);
    BindChk_AskCover(mgr);
    std::vector<std::string> ids;
    {
        OsaLock lock(&mgr->BindMutex);
        for (unsigned i = 0; i < mgr->deviceList.count; ++i) {
            auto* d = static_cast<BindDevice*>(list_get_at(&mgr->deviceList, i));
            if (d->paramsReceived == 0) {
                ids.emplace_back(d->beat.id);
            }
        }
    }
    for (const std::string& id : ids) {
        BindGetSetParameter(id.c_str(), "[all]\n", kMdvrParamText);
    }
    BindChk_GetFileList(mgr);
}

int WaitMsUntilSweep(BindManager* mgr)
{
    timeval tv = ClockNowTv();
    int64_t now_ms = int64_t(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
    int64_t due_ms = (int64_t(mgr->stateTime) + kStateChangeSec + 1) * 1000;
    int64_t wait = due_ms - now_ms + 1;
    if (wait < 0) {
        wait = 0;
    }
    if (wait > kMaxWaitMs) {
        wait = kMaxWaitMs;
    }
    return int(wait);
}

bool WaitQuitMs(BindManager* mgr, int ms)
{
    pollfd p{mgr->wakeFd, POLLIN, 0};
    if (mgr->wakeFd >= 0) {
        poll(&p, 1, ms);
    } else {
        OSA_waitUs(uint32_t(ms) * 1000);
    }
    return BindQuitting(mgr);
}

void DrainWake(BindManager* mgr)
{
    uint64_t v;
    if (mgr->wakeFd >= 0) {
        ssize_t r = read(mgr->wakeFd, &v, sizeof v);
        (void)r;
    }
}

void* BindThdRoutine(void* arg)
{
    BindManager* mgr = static_cast<BindManager*>(arg);
    if (WaitQuitMs(mgr, gBindStartDelayMs)) {
        return nullptr;
    }
    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0) {
        PutLogs("**** <Bind> socket failed\n");
        return nullptr;
    }
    SocketSetReuse(sock);
    SocketSetNonBlocking(sock);
    int rcvbuf = kRecvBufferBytes;
    if (setsockopt(sock, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf) != 0) {
        setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = PlatformListenAddress();
    addr.sin_port = htons(uint16_t(gBindPort));
    if (bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        PutLogs("**** <Bind> bind failed! [%d]\n", gBindPort);
        PutLogs("<Bind> bind: %s\n", strerror(errno));
        close(sock);
        return nullptr;
    }
    socklen_t alen = sizeof addr;
    getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &alen);
    __atomic_store_n(&mgr->sock, sock, __ATOMIC_RELEASE);
    __atomic_store_n(&mgr->port, int(ntohs(addr.sin_port)), __ATOMIC_RELEASE);
    if (BindQuitting(mgr)) {
        return nullptr;
    }
    std::vector<uint8_t> buf(kVcpBufferSize + 64, 0);
    const size_t max_dgram = kVcpBufferSize - 64;
    while (!BindQuitting(mgr)) {
        mgr->loopCount.fetch_add(1, std::memory_order_relaxed);  // read by the supervision
        if (mgr->printList.exchange(0, std::memory_order_acq_rel) != 0) {
            PrintList(mgr);
        }
        switch (mgr->state) {
        case 1: {
            pollfd p[2] = {{sock, POLLIN, 0}, {mgr->wakeFd, POLLIN, 0}};
            int n = poll(p, mgr->wakeFd >= 0 ? 2 : 1, WaitMsUntilSweep(mgr));
            if (n > 0 && (p[1].revents & POLLIN)) {
                DrainWake(mgr);
            }
            if (n > 0 && (p[0].revents & (POLLIN | POLLERR))) {
                sockaddr_in from{};
                socklen_t flen = sizeof from;
                ssize_t r = recvfrom(sock, buf.data(), max_dgram, 0,
                                     reinterpret_cast<sockaddr*>(&from), &flen);
                if (r >= 0 && flen >= sizeof(sockaddr_in) && from.sin_family == AF_INET) {
                    BindHandleDatagram(mgr, buf.data(), size_t(r), buf.size(), &from, sock);
                }
            }
            BindCarCommitDue(mgr, false);
            time_t now = ClockNow();
            if (now < mgr->stateTime) {
                mgr->stateTime = now;   // the clock went back: sweeps keep their rhythm
            }
            if (now - mgr->stateTime > kStateChangeSec) {
                mgr->stateTime = now;
                __atomic_store_n(&mgr->state, 0, __ATOMIC_RELAXED);
            }
            break;
        }
        case 2:
            CheckCycle(mgr);
            __atomic_store_n(&mgr->state, 1, __ATOMIC_RELAXED);
            break;
        default:
            if (mgr->passCount >= kCheckEveryPasses) {
                mgr->passCount = 0;
                __atomic_store_n(&mgr->state, 2, __ATOMIC_RELAXED);
            } else {
                mgr->passCount++;
                if (mgr->forceCheck.exchange(0, std::memory_order_acq_rel) != 0) {
                    __atomic_store_n(&mgr->state, 2, __ATOMIC_RELAXED);
                } else {
                    BindSweep(mgr);
                    BindGpsCountLostRows(mgr);
                    BindCarCommitDue(mgr, false);
                    mgr->stateTime = ClockNow();
                    __atomic_store_n(&mgr->state, 1, __ATOMIC_RELAXED);
                }
            }
            break;
        }
    }
    return nullptr;
}

}  // namespace

// Defined in bind_command.cpp.
void* BindThdExecmd(void* arg);
void* BindThdTurnOnOff(void* arg);

bool BindCarKey(char* out, size_t size, const char* id, const char* option)
{
    if (id == nullptr || id[0] == '\0' || !LIB_uci_valid_name(id)) {
        return false;
    }
    int n = std::snprintf(out, size, "car.%s.%s", id, option);
    return n > 0 && size_t(n) < size;
}

namespace {

// The registered ids ("car.reg.id"), read again at each new second of the clock: a flood of
// heartbeats asks for every one of them, and one reading a second keeps that cheap (a change
// of the registry is seen within the second). Receive thread only (gRegMutex for tests).
OSA_MutexHndl gRegMutex;
struct RegCache {
    time_t second = -1;
    std::string list;   // " id1 id2 ... " with a blank on both ends
} gReg;

bool RegisteredNow(const char* id)
{
    size_t n = id != nullptr ? strnlen(id, 16) : 0;
    if (n == 0) {
        return false;
    }
    OsaLock lock(&gRegMutex);
    time_t now = ClockNow();
    if (now != gReg.second) {
        static char list[8192];
        list[0] = '\0';
        LIB_uci_get_list("car.reg.id", list, sizeof list);
        // Blank on both ends, so that every entry is found as " id ". Appended piece by piece:
        // g++ 12 at -O2 misreads concatenated temporaries as overlapping copies.
        gReg.list.assign(1, ' ');
        gReg.list.append(list);
        gReg.list.push_back(' ');
        gReg.second = now;
    }
    std::string key(1, ' ');
    key.append(id, n);
    key.push_back(' ');
    return gReg.list.find(key) != std::string::npos;
}

// The key of a per-device setting that may be written: a registered vehicle's. False otherwise.
bool WritableCarKey(char* key, size_t size, const char* id, const char* option)
{
    return id != nullptr && DeviceIdValidLen(id) != 0 && BindCarKey(key, size, id, option) &&
           RegisteredNow(id);
}

}  // namespace

bool BindCarSetInt(BindManager* mgr, const char* id, const char* option, int value)
{
    char key[64];
    if (!WritableCarKey(key, sizeof key, id, option)) {
        return false;
    }
    int old = 0;
    if (LIB_uci_get_int(key, &old, 0) == 0 && old == value) {
        return false;   // stored already
    }
    LIB_uci_set_int(key, value);
    mgr->carDirty = 1;
    BindCarCommitDue(mgr, false);
    return true;
}

bool BindCarSetStr(BindManager* mgr, const char* id, const char* option, const char* value)
{
    char key[64];
    if (!WritableCarKey(key, sizeof key, id, option)) {
        return false;
    }
    char old[256];
    if (value != nullptr && LIB_uci_get_str(key, old, sizeof old, "") == 0 &&
        std::strcmp(old, value) == 0) {
        return false;   // stored already
    }
    LIB_uci_set_str(key, value != nullptr ? value : "");
    mgr->carDirty = 1;
    BindCarCommitDue(mgr, false);
    return true;
}

void BindCarCommitDue(BindManager* mgr, bool force)
{
    if (mgr->carDirty == 0) {
        return;
    }
    time_t now = ClockNow();
    if (!force && now == mgr->carCommitTime) {
        return;   // committed in this second already: the next pass of a later second commits
    }
    mgr->carDirty = 0;
    mgr->carCommitTime = now;
    if (LIB_uci_commit("car") != 0) {
        PutLogs("**** <Bind> commit car failed\n");
    }
}

void BindSetPositionHook(BindPositionHook hook)
{
    __atomic_store_n(&gPositionHook, hook, __ATOMIC_RELEASE);
}

void BindManagerWake(BindManager* mgr)
{
    if (mgr->wakeFd >= 0) {
        uint64_t one = 1;
        ssize_t r = write(mgr->wakeFd, &one, sizeof one);
        (void)r;
    }
}

void BindConsolePrintRequest()
{
    gBindMgr->printList.store(1, std::memory_order_release);
    BindManagerWake(gBindMgr);
}

bool BindQuitting(BindManager* mgr) { return mgr->quit.load(std::memory_order_acquire) != 0; }

void BindForceCheck(BindManager* mgr)
{
    mgr->forceCheck.store(1, std::memory_order_release);
    BindManagerWake(mgr);
}

void BindConsoleGetConfig() { BindGetParameter("TT888866", 1); }

void BindConsoleSetConfig() { BindSetParameter("TT888866", 1, 0, 0, 0, 102400); }

int BindManagerWaitPort(BindManager* mgr, int timeout_ms)
{
    for (int waited = 0; waited <= timeout_ms; waited += 5) {
        int p = __atomic_load_n(&mgr->port, __ATOMIC_ACQUIRE);
        if (p != 0) {
            return p;
        }
        OSA_waitUs(5000);
    }
    return 0;
}

int BindDeviceCount(BindManager* mgr)
{
    OsaLock lock(&mgr->BindMutex);
    return int(mgr->deviceList.count);
}

BindDevice* BindFindById(BindManager* mgr, const char* id)
{
    BindDevice key;
    std::snprintf(key.beat.id, sizeof key.beat.id, "%.12s", id);
    int pos = list_locate(&mgr->deviceList, &key);
    return pos < 0 ? nullptr : static_cast<BindDevice*>(list_get_at(&mgr->deviceList, pos));
}

const char* BindAddrText(const sockaddr_in* a, char* buf, size_t size)
{
    if (inet_ntop(AF_INET, &a->sin_addr, buf, socklen_t(size)) == nullptr) {
        std::snprintf(buf, size, "?");
    }
    return buf;
}

void BindSendHead(BindManager* mgr, int sock, const uint8_t* pkt, size_t len, bool length20,
                  const sockaddr_in* to)
{
    MdvrHead h = MdvrHeadDecodeN(pkt, len);
    if (length20) {
        h.length = uint32_t(kMdvrHeadSize);
    }
    uint8_t head[kMdvrHeadSize];
    MdvrHeadEncode(h, head);
    BindThd_Ack(mgr, sock, head, sizeof head, to);
}

int BindThd_Ack(BindManager* mgr, int sock, const void* data, size_t len, const sockaddr_in* to)
{
    long r;
    {
        OsaLock lock(&mgr->SendMutex);
        r = SocketSendTo(sock, data, len, to);
    }
    if (r != long(len)) {
        PutLogs("**** <Bind> ACK --> %d != %d, failed\n", 0, int(len));
        return 0;
    }
    return 1;
}

int BindThd_Renew(BindManager* mgr, const MdvrHead* head, const HeartbeatBody* body,
                  const sockaddr_in* from, const VersionReplyBody* ver, bool valid, int is_vcp)
{
    time_t now = ClockNow();
    if (ver != nullptr) {
        BindDevice key;
        key.peerAddr = *from;
        key.lastSeen = now;
        OsaLock lock(&mgr->BindMutex);
        int pos = list_locate(&mgr->deviceList, &key);
        if (pos < 0) {
            return 1;
        }
        auto* d = static_cast<BindDevice*>(list_get_at(&mgr->deviceList, pos));
        std::memcpy(d->fwVersion, ver->version, sizeof d->fwVersion);
        d->fwVersion[sizeof d->fwVersion - 1] = '\0';
        d->fwResult = ver->result;
        char ip[INET_ADDRSTRLEN];
        PutLogs("<%s> p_dev %s:%d id[%s] ver[%s]\n", "Bind", BindAddrText(from, ip, sizeof ip),
                ntohs(from->sin_port), LogPeerText(d->beat.id).c_str(),
                LogPeerText(d->fwVersion).c_str());
        return 1;
    }
    if (body == nullptr || strnlen(body->id, sizeof body->id) <= 7) {
        return 1;
    }
    bool full_for_new = false;
    {
        OsaLock lock(&mgr->BindMutex);
        full_for_new = BindFindById(mgr, body->id) == nullptr &&
                       mgr->deviceList.count >= unsigned(kMaxBindDevices);
    }
    // Only this thread adds or removes records, so what was seen above still holds below.
    if (full_for_new && !MakeRoomForRegistered(mgr, body->id)) {
        uint32_t& refused = gFloodLog.refusedDevices;
        ++refused;
        if (LogAllowed(&gFloodLog.fullLast)) {
            PutLogs("**** <Bind> Can't accept binding device more than %d >= %d\n",
                    BindDeviceCount(mgr), kMaxBindDevices);
            if (refused > 1) {
                PutLogs("<Bind> %u new devices refused since the last such line\n", refused);
            }
            refused = 0;
        }
        return 0;
    }
    OsaLock lock(&mgr->BindMutex);
    BindDevice* d = BindFindById(mgr, body->id);
    if (d == nullptr) {
        BindDevice rec;
        rec.lastHead = *head;
        rec.beat = *body;
        if (!valid) {
            std::memset(rec.beat.gps, 0, sizeof rec.beat.gps);
        }
        rec.peerAddr = *from;
        rec.lastSeen = now;
        rec.isVcp = is_vcp;
        rec.tzOffset = -1;
        if (list_append(&mgr->deviceList, &rec) < 0) {
            PutLogs("**** <Bind> Append Bind dev Error\n");
        }
        return 1;
    }
    char old_gps[sizeof d->beat.gps];
    std::memcpy(old_gps, d->beat.gps, sizeof old_gps);
    d->lastHead = *head;
    d->beat = *body;
    if (!valid) {
        std::memcpy(d->beat.gps, old_gps, sizeof old_gps);
    }
    d->peerAddr = *from;
    d->isVcp = is_vcp;
    d->lastSeen = now;
    return 1;
}

namespace {

// A removed record's alarm ends: one "stop" push (caller holds BindMutex).
void PushStopOfRemoved(BindDevice* d, time_t now)
{
    if (std::strcmp(d->pushEvent.status, "start") == 0) {
        std::snprintf(d->pushEvent.status, sizeof d->pushEvent.status, "stop");
        d->pushEvent.time = uint32_t(now);
        if (PushMgrRunning(gPushMgr)) {
            PushAddEvent(gPushMgr, &d->pushEvent);
        }
    }
}

}  // namespace

bool MakeRoomForRegistered(BindManager* mgr, const char* id)
{
    if (!RegisteredNow(id)) {
        return false;
    }
    std::vector<std::string> ids;
    {
        OsaLock lock(&mgr->BindMutex);
        for (unsigned i = 0; i < mgr->deviceList.count; ++i) {
            auto* d = static_cast<BindDevice*>(list_get_at(&mgr->deviceList, i));
            ids.emplace_back(d->beat.id, strnlen(d->beat.id, 12));
        }
    }
    std::vector<bool> registered(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
        registered[i] = RegisteredNow(ids[i].c_str());
    }
    time_t now = ClockNow();
    OsaLock lock(&mgr->BindMutex);
    int victim = -1;
    time_t oldest = 0;
    for (unsigned i = 0; i < mgr->deviceList.count && i < ids.size(); ++i) {
        auto* d = static_cast<BindDevice*>(list_get_at(&mgr->deviceList, i));
        if (registered[i] || ids[i] != std::string(d->beat.id, strnlen(d->beat.id, 12))) {
            continue;
        }
        if (victim < 0 || d->lastSeen < oldest) {
            victim = int(i);
            oldest = d->lastSeen;
        }
    }
    if (victim < 0) {
        return false;   // every record is a registered vehicle's
    }
    auto* d = static_cast<BindDevice*>(list_get_at(&mgr->deviceList, unsigned(victim)));
    PushStopOfRemoved(d, now);
    PutLogs("#### <Bind> Bind list full: unregistered dev[%s] (silent %ld s) gives way to "
            "registered dev[%s]\n",
            LogPeerText(d->beat.id).c_str(), long(now - d->lastSeen), LogPeerText(id).c_str());
    list_delete_at(&mgr->deviceList, unsigned(victim));
    return true;
}

void BindSweep(BindManager* mgr)
{
    time_t now = ClockNow();
    std::vector<BindDevice> gone;
    {
        OsaLock lock(&mgr->BindMutex);
        for (unsigned i = mgr->deviceList.count; i > 0; --i) {
            auto* d = static_cast<BindDevice*>(list_get_at(&mgr->deviceList, i - 1));
            // A last-seen time far ahead of now means the clock was set back since: the
            // record is as stale as one silent for that long.
            time_t silent = now - d->lastSeen;
            if (silent > kSweepSilenceSec || silent < -kSweepSilenceSec) {
                PushStopOfRemoved(d, now);
                gone.push_back(*d);
                list_delete_at(&mgr->deviceList, i - 1);
            }
        }
    }
    for (const BindDevice& d : gone) {
        // Registered vehicles only; committed with the other settings, at most once a second.
        BindCarSetStr(mgr, d.beat.id, "updatetime", std::to_string(long(d.lastSeen)).c_str());
        double lat = 0;
        double lon = 0;
        if (d.beat.gps[0] != '\0' &&
            gprmc_decode(d.beat.gps, &lat, &lon, nullptr, nullptr) == 1 && lat != 0 &&
            lon != 0) {
            BindCarSetStr(mgr, d.beat.id, "gps", d.beat.gps);
        }
        PutLogs("<%s> Bind list, delete dev[%s] %s\n", "Bind", LogPeerText(d.beat.id).c_str(),
                ToolGetTimeStr(d.lastSeen, 5));
    }
    __atomic_fetch_add(&mgr->sweepCount, 1, __ATOMIC_RELEASE);
}

void BindHandleDatagram(BindManager* mgr, uint8_t* buf, size_t len, size_t cap,
                        const sockaddr_in* from, int sock)
{
    if (cap < len + 8) {
        return;
    }
    if (!VcpIsVcp(buf, len)) {
        std::memset(buf + len, 0, 8);
        BindDispatch(mgr, buf, len, buf, len, from, sock, 0, "");
        return;
    }
    VcpMessage m;
    if (!VcpParse(buf, len, cap, &m)) {
        return;  // no M line, or an unknown name: dropped without an answer
    }
    std::string ack = VcpBuildAck(buf, m);
    if (!ack.empty()) {
        BindThd_Ack(mgr, sock, ack.data(), ack.size(), from);
    }
    if (m.name == VcpName::kA04) {
        char id[16];
        VcpValue(buf, m, 'I', id, sizeof id);
        PutLogs("<%s> [%s] <--- MDVR_VCP_A04\n", "Bind", LogPeerText(id).c_str());
        return;
    }
    std::vector<uint8_t> pkt;
    char otext[128];
    if (VcpToMdvr(buf, len, m, &pkt, otext) == 0) {
        return;
    }
    BindDispatch(mgr, buf, len, pkt.data(), pkt.size(), from, sock, 1, otext);
}

int BindManagerInit(BindManager* mgr)
{
    if (mgr->running) {
        return 1;
    }
    BindManagerInitTables(mgr);
    uint32_t pri = 2;
    if (OSA_thrCreate(&mgr->thrRoutine, BindThdRoutine, pri, 0, mgr) == 0) {
        mgr->threadsStarted |= 1;
        mgr->running = 1;
        PutLogs("<Bind> BindThdRoutine Init ok\n");
    }
    if (OSA_thrCreate(&mgr->thrExecmd, BindThdExecmd, pri, 0, mgr) == 0) {
        mgr->threadsStarted |= 2;
        mgr->running = 1;
        PutLogs("<Bind> BindThdExecmd Init ok\n");
    }
    if (OSA_thrCreate(&mgr->thrTurnOnOff, BindThdTurnOnOff, pri, 0, mgr) == 0) {
        mgr->threadsStarted |= 4;
        mgr->running = 1;
        PutLogs("<Bind> TurnOnOffThd Init ok\n");
        return 1;
    }
    return 0;
}

void BindManagerInitTables(BindManager* mgr)
{
    // Commands queued while the manager was stopped are dropped, not leaked.
    for (list_t* l : {&mgr->deviceList, &mgr->commandList, &mgr->turnOnList, &mgr->turnOffList,
                      &mgr->eventList}) {
        list_destroy(l);
    }
    list_init(&mgr->deviceList);
    list_attributes_copy(&mgr->deviceList, DeviceMeter, 1);
    list_attributes_comparator(&mgr->deviceList, DeviceComparator);
    list_t* cmd_lists[] = {&mgr->commandList, &mgr->turnOnList, &mgr->turnOffList};
    for (list_t* l : cmd_lists) {
        list_init(l);
        list_attributes_copy(l, CommandEntryMeter, 1);
        list_attributes_comparator(l, CommandComparator);
    }
    list_init(&mgr->eventList);
    list_attributes_copy(&mgr->eventList, EventEntryMeter, 1);
    list_attributes_comparator(&mgr->eventList, EventComparator);
    mgr->eventCounter = 0;
    BindCoverReset();
    struct {
        OSA_MutexHndl* m;
        const char* text;
    } mutexes[] = {
        {&mgr->BindMutex, "**** <Bind> Create BindMutex Failed\n"},
        {&mgr->CommandMutex, "**** <Bind> Create CommandMutex Failed\n"},
        {&mgr->TurnOnMutex, "**** <Bind> Create TurnOnMutex Failed\n"},
        {&mgr->TurnOffMutex, "**** <Bind> Create TurnOffMutex Failed\n"},
        {&mgr->SendMutex, "**** <Bind> Create SendMutex Failed\n"},
        {&mgr->EventListMutex, "**** <Bind> Create EventListMutex Failed\n"},
    };
    for (auto& e : mutexes) {
        if (OSA_mutexCreate(e.m) != 0) {
            PutLogs("%s", e.text);
        }
    }
    mgr->quit.store(0, std::memory_order_release);
    __atomic_store_n(&mgr->state, 0, __ATOMIC_RELAXED);
    mgr->passCount = 0;
    mgr->forceCheck = 0;
    mgr->printList = 0;
    mgr->stateTime = ClockNow();
    __atomic_store_n(&mgr->sock, -1, __ATOMIC_RELEASE);
    __atomic_store_n(&mgr->port, 0, __ATOMIC_RELEASE);
    mgr->cmdWake = 0;
    mgr->turnWake = 0;
    mgr->carDirty = 0;
    mgr->carCommitTime = 0;
    gEchoLimit.second = -1;   // no thread runs yet
    gFloodLog = FloodLog{};
    {
        OsaLock lock(&gRegMutex);
        gReg.second = -1;
    }
    __atomic_store_n(&mgr->sweepCount, 0, __ATOMIC_RELEASE);
    // No sender thread runs yet: the conditions are made anew, timed on the monotonic clock.
    pthread_condattr_t ca;
    pthread_condattr_init(&ca);
    pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
    for (pthread_cond_t* c : {&mgr->cmdCond, &mgr->turnCond}) {
        pthread_cond_destroy(c);
        pthread_cond_init(c, &ca);
    }
    pthread_condattr_destroy(&ca);
    mgr->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    mgr->threadsStarted = 0;
}

int BindManagerQuit(BindManager* mgr)
{
    mgr->quit.store(1, std::memory_order_release);
    BindManagerWake(mgr);
    pthread_mutex_lock(&mgr->wakeMutex);
    pthread_cond_broadcast(&mgr->cmdCond);
    pthread_cond_broadcast(&mgr->turnCond);
    pthread_mutex_unlock(&mgr->wakeMutex);
    // The threads are joined (each wait is bounded), so nothing touches the lists below.
    if (mgr->threadsStarted & 1) {
        pthread_join(mgr->thrRoutine.hndl, nullptr);
    }
    if (mgr->threadsStarted & 2) {
        pthread_join(mgr->thrExecmd.hndl, nullptr);
    }
    if (mgr->threadsStarted & 4) {
        pthread_join(mgr->thrTurnOnOff.hndl, nullptr);
    }
    mgr->threadsStarted = 0;
    BindCarCommitDue(mgr, true);   // settings staged in the last second
    {
        OsaLock lock(&mgr->BindMutex);
        list_destroy(&mgr->deviceList);
    }
    {
        OsaLock lock(&mgr->CommandMutex);
        list_destroy(&mgr->commandList);
    }
    {
        OsaLock lock(&mgr->TurnOnMutex);
        list_destroy(&mgr->turnOnList);
    }
    {
        OsaLock lock(&mgr->TurnOffMutex);
        list_destroy(&mgr->turnOffList);
    }
    {
        OsaLock lock(&mgr->EventListMutex);
        list_destroy(&mgr->eventList);
    }
    if (mgr->sock >= 0) {
        close(mgr->sock);
        mgr->sock = -1;
    }
    if (mgr->wakeFd >= 0) {
        close(mgr->wakeFd);
        mgr->wakeFd = -1;
    }
    __atomic_store_n(&mgr->port, 0, __ATOMIC_RELEASE);
    mgr->running = 0;
    return 1;
}
