// Device commands: the three command lists, their two sender threads, every producer, the
// direct sends, the VCP translations, the channel configuration reply and the stream check.
//
// Threads: BindThdExecmd drains the command list 50 ms after it got an entry (so commands for
// one device within 50 ms collapse into one); BindThdTurnOnOff passes over the turn-off and
// turn-on lists every 150 ms while they hold entries and sleeps on a condition otherwise.
// Producers run on any thread. Lock order: a list mutex, BindMutex, (a stream slot mutex,
// taken by the slot query hook), SendMutex. The stream check collects what each device needs
// under BindMutex and queues it after releasing it. Does not: retry a failed send.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/clock.h"
#include "foundation/text.h"
#include "foundation/log.h"
#include "foundation/socket.h"
#include "foundation/time_text.h"
#include "foundation/config.h"
#include "foundation/database.h"
#include "monitor/app_eventnotify.h"
#include "netsvc/wanip.h"
#include "vcp/bind_manager.h"

namespace {

constexpr int kExecDelayMs = 50;
constexpr int kTurnOffToOnMs = 50;
constexpr int kTurnOnToOffMs = 100;
constexpr int kIdleWaitMs = 60000;   // an empty list's wait: producers and quit wake at once
constexpr int kEventMarkAgeSec = 60;
constexpr int kMaxDefaultChannels = 8;

uint32_t gCmdSerial = 0;   // atomic access (three list mutexes share it)
uint32_t gFwSerial = 0;    // atomic access
BindStreamSlotQuery gSlotQuery = nullptr;

// Caller holds BindMutex (so peerAddr is stable); takes SendMutex.
bool SendTo(BindManager* mgr, const void* data, size_t len, const sockaddr_in* to)
{
    OsaLock lock(&mgr->SendMutex);
    return SocketSendTo(__atomic_load_n(&mgr->sock, __ATOMIC_ACQUIRE), data, len, to) ==
           long(len);
}

// Waits on cond (with wakeMutex) until *flag is set, quit, or ms passed; clears the flag.
// The deadline is on the monotonic clock (BindManagerInitTables sets the conditions up so): a
// wall clock set back, as a time sync at boot does, cannot stretch the wait.
void WaitWake(BindManager* mgr, pthread_cond_t* cond, uint8_t* flag, int ms)
{
    timespec ts = MonotonicDeadline(MonotonicUs() + int64_t(ms) * 1000);
    pthread_mutex_lock(&mgr->wakeMutex);
    while (*flag == 0 && !BindQuitting(mgr)) {
        if (pthread_cond_timedwait(cond, &mgr->wakeMutex, &ts) == ETIMEDOUT) {
            break;
        }
    }
    *flag = 0;
    pthread_mutex_unlock(&mgr->wakeMutex);
}

void Wake(BindManager* mgr, pthread_cond_t* cond, uint8_t* flag)
{
    pthread_mutex_lock(&mgr->wakeMutex);
    *flag = 1;
    pthread_cond_broadcast(cond);
    pthread_mutex_unlock(&mgr->wakeMutex);
}

// Replaces the password of a URL ("scheme://user:password@host/...") held in text[0, n) by
// '*', so that a dump of a firmware packet never shows it.
void MaskUrlPassword(uint8_t* text, size_t n)
{
    size_t len = strnlen(reinterpret_cast<const char*>(text), n);
    std::string url(reinterpret_cast<const char*>(text), len);
    size_t from = url.find("://");
    if (from == std::string::npos) {
        return;
    }
    from += 3;
    size_t host_end = url.find('/', from);
    size_t at = url.rfind('@', host_end == std::string::npos ? std::string::npos : host_end);
    if (at == std::string::npos || at < from) {
        return;
    }
    size_t colon = url.find(':', from);
    if (colon == std::string::npos || colon > at) {
        return;
    }
    std::memset(text + colon + 1, '*', at - colon - 1);
}

// A plain sleep that ends early on quit.
void SleepMs(BindManager* mgr, int ms)
{
    uint8_t never = 0;
    WaitWake(mgr, &mgr->turnCond, &never, ms);
}

int CarInt(const char* id, const char* option, int def)
{
    char key[64];
    int v = def;
    if (BindCarKey(key, sizeof key, id, option)) {
        LIB_uci_get_int(key, &v, def);
    }
    return v;
}

void StreamStart(const char* id, bool video, int talk, bool audio)
{
    StreamCtrlBody b;
    std::snprintf(b.id, sizeof b.id, "%.12s", id);
    if (video) {
        const uint8_t modes[8] = {5, 1, 1, 1, 1, 1, 1, 1};
        std::memcpy(b.modes, modes, 8);
    }
    b.audio = audio ? 2 : 0;
    b.talk = uint8_t(talk);
    b.stream_port = uint32_t(gStreamPort);
    std::snprintf(b.wan, sizeof b.wan, "%s", gWanIp);
    uint8_t pkt[kStreamCtrlPacketSize];
    StreamCtrlEncode(0, b, pkt);
    BindAddCommand(gBindMgr, pkt, sizeof pkt, 1);
}

// Ids with a pending stop (taken under TurnOffMutex alone; list mutexes never nest).
std::vector<std::string> PendingStops(BindManager* mgr)
{
    std::vector<std::string> ids;
    OsaLock lock(&mgr->TurnOffMutex);
    for (unsigned i = 0; i < mgr->turnOffList.count; ++i) {
        auto* c = static_cast<BindCommand*>(list_get_at(&mgr->turnOffList, i));
        ids.emplace_back(c->id, strnlen(c->id, 12));
    }
    return ids;
}

// One pass over a stream list (turn-on or turn-off) under its mutex. A start waits while a
// stop for the same device is pending, so a stop and start queued together never arrive
// start first (which would leave the device stopped).
void TurnPass(BindManager* mgr, list_t* l, OSA_MutexHndl* m, bool on)
{
    std::vector<std::string> stops;
    if (on) {
        stops = PendingStops(mgr);
    }
    OsaLock list_lock(m);
    unsigned i = 0;
    while (i < l->count) {
        auto* c = static_cast<BindCommand*>(list_get_at(l, i));
        char id[13];
        std::snprintf(id, sizeof id, "%.12s", c->id);
        bool stop_first = false;
        for (const std::string& s : stops) {
            stop_first = stop_first || s == id;
        }
        if (stop_first) {
            ++i;
            continue;
        }
        OsaLock bind_lock(&mgr->BindMutex);
        BindDevice* d = BindFindById(mgr, id);
        if (d == nullptr) {
            PutLogs("**** <Bind> Command Search ID[%s] not found\n", LogPeerText(id).c_str());
            list_delete_at(l, i);
            continue;
        }
        time_t now = ClockNow();
        if (d->lastSeen != now) {
            ++i;
            continue;
        }
        bool ok;
        if (d->isVcp) {
            std::string text;
            if (on) {
                StreamCtrlBody b = StreamCtrlDecode(c->packet, kStreamCtrlPacketSize);
                text = VcpA02On(b.wan, int(b.stream_port));
            } else {
                text = kVcpA02Off;
            }
            ok = SendTo(mgr, text.data(), text.size(), &d->peerAddr);
            char ip[INET_ADDRSTRLEN];
            if (ok) {
                PutLogs("<%s> [%s] ---> cmd[%s] %s:%d\n", "BindThdTurnOnOff", id, "A02",
                        BindAddrText(&d->peerAddr, ip, sizeof ip), ntohs(d->peerAddr.sin_port));
            } else {
                PutLogs("**** <%s> [%s] cmd[%s] send failed\n", "BindThdTurnOnOff", id, "A02");
            }
        } else {
            ok = SendTo(mgr, c->packet, kStreamCtrlPacketSize, &d->peerAddr);
        }
        if (ok) {
            d->lastStreamCmdTime = now;
        }
        list_delete_at(l, i);
    }
}

}  // namespace

void BindSetStreamSlotQuery(BindStreamSlotQuery query)
{
    __atomic_store_n(&gSlotQuery, query, __ATOMIC_RELEASE);
}

int BindAddCommand(BindManager* mgr, const uint8_t* packet, size_t len, int kind)
{
    list_t* l = &mgr->commandList;
    OSA_MutexHndl* m = &mgr->CommandMutex;
    if (kind == 1) {
        l = &mgr->turnOnList;
        m = &mgr->TurnOnMutex;
    } else if (kind == 2) {
        l = &mgr->turnOffList;
        m = &mgr->TurnOffMutex;
    }
    BindCommand c;
    size_t n = len < kCommandCopySize ? len : kCommandCopySize;
    std::memcpy(c.packet, packet, n);
    std::memcpy(c.id, c.packet + kMdvrHeadSize, 12);
    {
        OsaLock lock(m);
        if (list_locate(l, &c) >= 0) {
            return 0;
        }
        PutU32LE(c.packet + 8, __atomic_fetch_add(&gCmdSerial, 1, __ATOMIC_RELAXED));
        if (list_append(l, &c) < 0) {
            return 0;
        }
    }
    if (kind == 0) {
        Wake(mgr, &mgr->cmdCond, &mgr->cmdWake);
    } else {
        Wake(mgr, &mgr->turnCond, &mgr->turnWake);
    }
    return 1;
}

int BindPendingCommands(BindManager* mgr, int kind)
{
    list_t* l = kind == 1 ? &mgr->turnOnList : kind == 2 ? &mgr->turnOffList : &mgr->commandList;
    OSA_MutexHndl* m = kind == 1   ? &mgr->TurnOnMutex
                       : kind == 2 ? &mgr->TurnOffMutex
                                   : &mgr->CommandMutex;
    OsaLock lock(m);
    return int(l->count);
}

void* BindThdExecmd(void* arg)
{
    BindManager* mgr = static_cast<BindManager*>(arg);
    while (!BindQuitting(mgr)) {
        if (BindPendingCommands(mgr, 0) == 0) {
            WaitWake(mgr, &mgr->cmdCond, &mgr->cmdWake, kIdleWaitMs);
            continue;
        }
        SleepMs(mgr, kExecDelayMs);
        if (BindQuitting(mgr)) {
            break;
        }
        OsaLock list_lock(&mgr->CommandMutex);
        for (unsigned i = 0; i < mgr->commandList.count; ++i) {
            auto* c = static_cast<BindCommand*>(list_get_at(&mgr->commandList, i));
            char id[13];
            std::snprintf(id, sizeof id, "%.12s", c->id);
            uint32_t type = GetU32LE(c->packet + 12);
            OsaLock bind_lock(&mgr->BindMutex);
            BindDevice* d = BindFindById(mgr, id);
            if (d == nullptr) {
                PutLogs("**** <Bind> Command Match ID[%s] not found\n", LogPeerText(id).c_str());
                continue;
            }
            bool ok = false;
            if (d->isVcp) {
                const char* text = nullptr;
                const char* name = nullptr;
                if (type == kMdvrGetFwVersion) {
                    text = d->fwUrlSent ? kVcpA06 : kVcpA01;
                    name = d->fwUrlSent ? "A06" : "A01";
                } else if (type == kMdvrStreamCtrl) {
                    text = kVcpA07;
                    name = "A07";
                } else {
                    PutLogs("**** <%s> Not support yet for packettype(0x%0x)\n", "BindThdExecmd",
                            type);
                    continue;
                }
                ok = SendTo(mgr, text, std::strlen(text), &d->peerAddr);
                if (ok) {
                    PutLogs("<%s> [%s] ---> cmd[%s]\n", "BindThdExecmd", id, name);
                } else {
                    PutLogs("**** <%s> [%s] cmd[%s] send failed\n", "BindThdExecmd", id, name);
                }
            } else {
                size_t n = (type == kMdvrSetParam || type == kMdvrChannelConfig)
                               ? kChannelPacketSize
                               : kCommandCopySize;
                ok = SendTo(mgr, c->packet, n, &d->peerAddr);
            }
            if (ok) {
                d->lastCmdTime = ClockNow();
            }
        }
        list_clear(&mgr->commandList);
    }
    return nullptr;
}

void* BindThdTurnOnOff(void* arg)
{
    BindManager* mgr = static_cast<BindManager*>(arg);
    while (!BindQuitting(mgr)) {
        if (BindPendingCommands(mgr, 1) == 0 && BindPendingCommands(mgr, 2) == 0) {
            WaitWake(mgr, &mgr->turnCond, &mgr->turnWake, kIdleWaitMs);
            continue;
        }
        TurnPass(mgr, &mgr->turnOffList, &mgr->TurnOffMutex, false);
        SleepMs(mgr, kTurnOffToOnMs);
        TurnPass(mgr, &mgr->turnOnList, &mgr->TurnOnMutex, true);
        SleepMs(mgr, kTurnOnToOffMs);
    }
    return nullptr;
}

// ---- producers ---------------------------------------------------------------------------

void BindControlVideoAudio(const char* id, int video, int talk, int audio)
{
    if (DeviceIdValidLen(id) == 0) {
        PutLogs("**** <BindControlVideoAudio> ID[%s] is wrong length\n", LogPeerText(id).c_str());
        return;
    }
    PutLogs("\n\n  %s [%s] video[%d] talk[%d] audio[%d]\n\n", "BindControlVideoAudio",
            LogPeerText(id).c_str(), video, talk, audio);
    bool v = video > 0 || CarInt(id, "recenable", 0) != 0;
    bool a = audio > 0 || CarInt(id, "recaudio", 0) != 0;
    StreamStart(id, v, talk, a);
}

void BindStartStream(const char* id, int talk, int audio)
{
    if (DeviceIdValidLen(id) == 0) {
        PutLogs("**** <BindControlVideoAudio> ID[%s] is wrong length\n", LogPeerText(id).c_str());
        return;
    }
    StreamStart(id, true, talk, audio > 0);
}

void BindDisableVideoAudio(const char* id)
{
    if (DeviceIdValidLen(id) == 0) {
        PutLogs("**** <BindDisableVideo> ID[%s] is wrong length\n", LogPeerText(id).c_str());
        return;
    }
    PutLogs("\n\n  %s [%s]\n\n", "BindDisableVideoAudio", LogPeerText(id).c_str());
    StreamCtrlBody b;
    std::snprintf(b.id, sizeof b.id, "%.12s", id);
    b.stream_port = uint32_t(gStreamPort);
    std::snprintf(b.wan, sizeof b.wan, "%s", gWanIp);
    uint8_t pkt[kStreamCtrlPacketSize];
    StreamCtrlEncode(0, b, pkt);
    BindAddCommand(gBindMgr, pkt, sizeof pkt, 2);
}

void BindRebootDevice(const char* id)
{
    if (DeviceIdValidLen(id) == 0) {
        PutLogs("**** <BindRebootDevice> ID[%s] is wrong length\n", LogPeerText(id).c_str());
        return;
    }
    StreamCtrlBody b;
    std::snprintf(b.id, sizeof b.id, "%.12s", id);
    b.reboot = 1;
    uint8_t pkt[kStreamCtrlPacketSize];
    StreamCtrlEncode(0, b, pkt);
    BindAddCommand(gBindMgr, pkt, sizeof pkt, 0);
}

void BindGetFwVersion(const char* id)
{
    if (DeviceIdValidLen(id) == 0) {
        PutLogs("**** <%s> ID[%s] is wrong length\n", "BindGetFwVersion", LogPeerText(id).c_str());
        return;
    }
    uint8_t pkt[kGetFwPacketSize];
    GetFwEncode(__atomic_fetch_add(&gFwSerial, 1, __ATOMIC_RELAXED), id, pkt);
    BindAddCommand(gBindMgr, pkt, sizeof pkt, 0);
}

void BindSetParameter(const char* id, int ch, int res, int fps, int pic_level, int bps)
{
    if (DeviceIdValidLen(id) == 0) {
        PutLogs("**** <BindSetParameter> ID[%s] length is wrong\n", LogPeerText(id).c_str());
        return;
    }
    ChannelConfigBody b;
    std::snprintf(b.id, sizeof b.id, "%.12s", id);
    b.channel = uint8_t(ch - 1);
    b.resolution = uint8_t(res);
    b.fps = uint8_t(fps);
    b.pic_level = uint8_t(pic_level);
    b.bps = uint32_t(bps);
    uint8_t pkt[kChannelPacketSize];
    ChannelConfigEncode(0, kMdvrSetParam, b, pkt);
    BindAddCommand(gBindMgr, pkt, sizeof pkt, 0);
}

void BindGetParameter(const char* id, int ch)
{
    if (DeviceIdValidLen(id) == 0) {
        PutLogs("**** <BindGetParameter> ID[%s] legnth is wrong\n", LogPeerText(id).c_str());
        return;
    }
    ChannelConfigBody b;
    std::snprintf(b.id, sizeof b.id, "%.12s", id);
    b.channel = uint8_t(ch);
    b.resolution = 32;
    uint8_t pkt[kChannelPacketSize];
    ChannelConfigEncode(0, kMdvrChannelConfig, b, pkt);
    BindAddCommand(gBindMgr, pkt, sizeof pkt, 0);
}

void BindSetFwVersion(const char* id, const char* url)
{
    if (DeviceIdValidLen(id) == 0) {
        PutLogs("\n\n**** <%s> ID[%s] is wrong length\n\n\n", "BindSetFwVersion", LogPeerText(id).c_str());
        return;
    }
    uint8_t pkt[kSetFwUrlPacketSize];
    SetFwUrlEncode(__atomic_fetch_add(&gFwSerial, 1, __ATOMIC_RELAXED), url, pkt);
    BindSendCmdDirectly(gBindMgr, id, pkt, sizeof pkt, 1);
    MaskUrlPassword(pkt + kSetFwUrlPacketSize - kFwUrlSize, kFwUrlSize);
    HexDumpBytes(pkt, int(sizeof pkt));
}

void BindGetSetParameter(const char* id, const char* text, int kind)
{
    if (DeviceIdValidLen(id) == 0) {
        int n = id ? int(strnlen(id, 16)) : 0;
        PutLogs("**** <%s> ID[%s] length (%d) is wrong\n", "BindGetSetParameter", LogPeerText(id).c_str(), n);
        if (n > 0) {
            HexDumpBytes(id, n);
        }
        return;
    }
    size_t tlen = text ? std::strlen(text) : 0;
    if (tlen == 0) {
        PutLogs("<%s> length of command is zero\n", "BindGetSetParameter");
        return;
    }
    std::vector<uint8_t> pkt(kMdvrHeadSize + tlen);
    size_t n = ParamTextEncode(0, uint32_t(kind), text, tlen, pkt.data(), pkt.size());
    if (n == 0) {
        return;
    }
    BindSendCmdDirectly(gBindMgr, id, pkt.data(), n, 3);
}

void BindAskDataCovering(const char* id, time_t begin, time_t end, int kind, int ch)
{
    char b_text[32];
    char e_text[32];
    ToolGetTimeStrSet(begin, 5, b_text, sizeof b_text);
    ToolGetTimeStrSet(end, 5, e_text, sizeof e_text);
    PutLogs("#### <%s> Id[%s] Download .... Ch[%d], [%s] [%s]\n", "BindAskDataCovering",
            LogPeerText(id).c_str(), ch, b_text, e_text);
    UploadReqBody b;
    b.begin = uint32_t(begin);
    b.end = uint32_t(end);
    b.kind = kind;
    b.channel = uint16_t(ch);
    std::snprintf(b.wan, sizeof b.wan, "%s", gWanIp);
    b.stream_port = uint16_t(gStreamPort);
    uint8_t pkt[kUploadReqPacketSize];
    UploadReqEncode(0, b, pkt);
    BindSendCmdDirectly(gBindMgr, id, pkt, sizeof pkt, 0);
}

int BindSendCmdDirectly(BindManager* mgr, const char* id, const uint8_t* packet, size_t len,
                        int kind)
{
    if (len < kMdvrHeadSize || id == nullptr) {
        return 1;
    }
    uint32_t type = GetU32LE(packet + 12);
    char idc[13];
    std::snprintf(idc, sizeof idc, "%.12s", id);
    OsaLock lock(&mgr->BindMutex);
    BindDevice* d = BindFindById(mgr, idc);
    if (d == nullptr) {
        PutLogs("**** <%s> Can't find dev[%s]\n", "BindSendCmdDirectly", LogPeerText(idc).c_str());
        return 1;
    }
    std::string text;         // VCP text to send
    std::vector<uint8_t> raw;  // MDVR bytes to send
    std::string label;
    bool vcp = d->isVcp != 0;
    time_t now = ClockNow();
    if (kind == 1 && type == kMdvrSetFwUrl) {
        char url[kFwUrlSize + 1];
        ByteReader r(packet, len);
        r.Seek(24);
        r.Text(url, sizeof url, kFwUrlSize);
        if (vcp) {
            text = VcpA05(url);
            d->fwUrlSent = 1;
            label = "Set_FW_URL(VCP)";
        } else {
            raw.assign(packet, packet + len);
            label = "Set_FW_URL";
        }
    } else if (kind == 3 && type == kMdvrParamText) {
        if (vcp) {
            text = kVcpA08;
            label = "Get_Parameter(VCP)";
        } else {
            raw.assign(packet, packet + len);
            label = "Set_Parameter";
        }
    } else if (kind == 3 && type == kMdvrSetParamText) {
        if (vcp) {
            std::string t(reinterpret_cast<const char*>(packet + kMdvrHeadSize),
                          len - kMdvrHeadSize);
            text = VcpA09(t.c_str());
            label = "Set_Parameter(VCP)";
        } else {
            raw.assign(packet, packet + len);
            label = "Set_Parameter";
        }
    } else if (kind == 3 && type == kMdvrGetFileList) {
        if (vcp) {
            text = VcpA04(long(d->fileListBegin), long(now));
        }
        label = "Get_File_List(VCP)";
    } else if (kind == 0 && type == kMdvrUploadReq) {
        UploadReqBody b = UploadReqDecode(packet, len);
        if (vcp) {
            text = VcpA10(b.kind, long(b.begin), long(b.end), b.wan, b.stream_port);
            d->coverRefTime = time_t(b.begin);
            label = "Cover Event/Video(VCP)";
        } else {
            raw.assign(packet, packet + len);
            if (d->tzOffset != -1 && raw.size() >= 32) {
                PutU32LE(raw.data() + 28, uint32_t(int32_t(d->tzOffset)));
                b.tz = int32_t(d->tzOffset);
            }
            d->coverRefTime = time_t(b.begin) + gCoverSec;
            char bt[32];
            char et[32];
            ToolGetTimeStrSet(time_t(b.begin), 5, bt, sizeof bt);
            ToolGetTimeStrSet(time_t(b.end), 5, et, sizeof et);
            char buf[256];
            std::snprintf(buf, sizeof buf,
                          " ................ %s,\n [%s][%ld] to\n [%s][%ld] tz[%ld]",
                          b.kind == 4 ? "Video" : "Event", bt, long(b.begin), et, long(b.end),
                          long(b.tz));
            label = buf;
        }
    } else {
        label = "Unknown";
    }
    bool ok = false;
    if (!text.empty()) {
        ok = SendTo(mgr, text.data(), text.size(), &d->peerAddr);
    } else if (!raw.empty()) {
        ok = SendTo(mgr, raw.data(), raw.size(), &d->peerAddr);
    }
    if (ok) {
        d->lastCmdTime = now;
        if (vcp) {
            char ip[INET_ADDRSTRLEN];
            PutLogs("<%s> Send VCP cmd [%s] to %s:%d\n", "BindSendCmdDirectly", label.c_str(),
                    BindAddrText(&d->peerAddr, ip, sizeof ip), ntohs(d->peerAddr.sin_port));
        }
    }
    PutLogs("<%s> Bind Cmd ID[%s], %s\n", "BindSendCmdDirectly", LogPeerText(idc).c_str(),
            label.c_str());
    return 1;
}

int BindReq_GetChannelConfig(BindManager* mgr, const uint8_t* pkt, size_t len,
                             const sockaddr_in* from, int sock, int is_vcp)
{
    (void)sock;
    (void)is_vcp;
    if (MdvrHeadDecodeN(pkt, len).type != kMdvrChannelConfig) {
        return 0;
    }
    ChannelConfigBody b = ChannelConfigDecode(pkt, len);
    char id[13] = {};
    {
        OsaLock lock(&mgr->BindMutex);
        BindDevice* d = nullptr;
        for (unsigned i = 0; i < mgr->deviceList.count; ++i) {
            auto* e = static_cast<BindDevice*>(list_get_at(&mgr->deviceList, i));
            if (e->peerAddr.sin_addr.s_addr == from->sin_addr.s_addr &&
                e->peerAddr.sin_port == from->sin_port) {
                d = e;
                break;
            }
        }
        if (d == nullptr) {
            return 1;
        }
        // The arrays hold 9 entries: an index they cannot hold goes to entry 0.
        unsigned ix = b.channel < 9 ? b.channel : 0;
        d->chBps[ix] = int32_t(b.bps);
        d->chFps[ix] = b.fps;
        d->chResolution[ix] = b.resolution;
        d->chPicLevel[ix] = b.pic_level;
        std::memcpy(id, d->beat.id, 12);
    }
    const char* func = "BindReq_GetChannelConfig";
    const std::string shown = LogPeerText(id).c_str();
    if (b.channel == 1) {
        // The stored bit rate is in units of 1024 bit/s (the unit SetDefaultParas reads back).
        // Registered vehicles only; package "car" is committed at most once a second.
        int kbps = int(b.bps / 1024);
        if (kbps > 0 && BindCarSetInt(mgr, id, "bps", kbps)) {
            PutLogs("#### %s Dev[%s] --> PZ, ch(%d) Bps(%d)\n", func, shown.c_str(), b.channel,
                    kbps);
        }
        if (b.fps > 0 && BindCarSetInt(mgr, id, "fps", b.fps)) {
            PutLogs("#### %s Dev[%s] --> PZ, ch(%d) Fps(%d)\n", func, shown.c_str(), b.channel,
                    b.fps);
        }
        if (b.resolution > 0 && BindCarSetInt(mgr, id, "resolution", b.resolution)) {
            PutLogs("#### %s Dev[%s] --> PZ, ch(%d) Res(%d)\n", func, shown.c_str(), b.channel,
                    b.resolution);
        }
        if (b.pic_level > 0 && BindCarSetInt(mgr, id, "piclevel", b.pic_level)) {
            PutLogs("#### %s Dev[%s] --> PZ, ch(%d) PicLevel(%d)\n", func, shown.c_str(),
                    b.channel, b.pic_level);
        }
    }
    PutLogs("<%s> %s Get ch(%d) bps(%d) fps(%d) res(%d) pic(%d)\n", func, shown.c_str(),
            b.channel, int(b.bps), b.fps, b.resolution, b.pic_level);
    return 1;
}

// ---- stream check ------------------------------------------------------------------------

namespace {

void CheckStreamEnable(const char* id, bool need_version)
{
    if (CarInt(id, "recenable", 0) == 0) {
        return;
    }
    int recaudio = CarInt(id, "recaudio", 0);
    StreamSlotStatus st;
    BindStreamSlotQuery q = __atomic_load_n(&gSlotQuery, __ATOMIC_ACQUIRE);
    bool found = q != nullptr && q(id, recaudio, &st);
    bool running = found && st.running;
    if (!running) {
        BindDisableVideoAudio(id);
        int talk = found && st.talk ? 1 : 0;
        int audio = ((found && st.audio) || recaudio != 0) ? 1 : 0;
        BindStartStream(id, talk, audio);
    }
    if (need_version && found) {
        BindGetFwVersion(id);
    }
}

}  // namespace

void BindChk_StreamEnable(BindManager* mgr)
{
    struct Need {
        char id[13];
        bool version;
        bool defaults;
    };
    std::vector<Need> needs;
    time_t now = ClockNow();
    {
        OsaLock lock(&mgr->BindMutex);
        for (unsigned i = 0; i < mgr->deviceList.count; ++i) {
            auto* d = static_cast<BindDevice*>(list_get_at(&mgr->deviceList, i));
            Need n{};
            std::memcpy(n.id, d->beat.id, 12);
            n.version = d->fwVersion[0] == '\0' || now - d->lastSeen > 40;
            // Ageing of the alarm marker: the alarm ends 60 s after the last event.
            // (An event time far ahead of now means the clock was set back: as old.)
            time_t since = now - d->lastEventTime;
            if (d->eventMark != 0 && (since > kEventMarkAgeSec || since < -kEventMarkAgeSec)) {
                d->eventMark = 0;
                if (std::strcmp(d->pushEvent.status, "start") == 0) {
                    std::snprintf(d->pushEvent.status, sizeof d->pushEvent.status, "stop");
                    d->pushEvent.time = uint32_t(now);
                    if (PushMgrRunning(gPushMgr)) {
                        PushAddEvent(gPushMgr, &d->pushEvent);
                    }
                }
            }
            if (d->defaultsSent == 0) {
                n.defaults = true;
                d->defaultsSent = 1;
            }
            needs.push_back(n);
        }
    }
    for (const Need& n : needs) {
        CheckStreamEnable(n.id, n.version);
        if (n.defaults) {
            SetDefaultParas(n.id);
        }
    }
}

void SetDefaultParas(const char* id)
{
    int fps = CarInt(id, "fps", 7);
    int bps = CarInt(id, "bps", 96);
    int pic = CarInt(id, "piclevel", 2);
    int res = CarInt(id, "resolution", 2);
    int count = CarInt(id, "channel", 1);
    fps = fps == 0 ? 7 : fps;
    bps = bps == 0 ? 96 : bps;
    pic = pic == 0 ? 2 : pic;
    res = res == 0 ? 2 : res;
    char key[64];
    if (!BindCarKey(key, sizeof key, id, "channel")) {
        return;
    }
    PutLogs("<%s> [%s] = %d\n", "SetDefaultParas", key, count);
    if (count > kMaxDefaultChannels) {
        count = kMaxDefaultChannels;
    }
    if (bps < 0 || bps > INT32_MAX / 1024) {
        bps = 96;
    }
    for (int ch = 1; ch <= count; ++ch) {
        PutLogs("<%s> id[%s] ch[%d] res[%d] fps[%d] pic_level[%d] bps[%d]\n", "SetDefaultParas",
                id, ch, res, fps, pic, bps * 1024);
        BindSetParameter(id, ch, res, fps, pic, bps * 1024);
    }
}
