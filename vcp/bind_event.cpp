// Vehicle alarms and clip-download scheduling (see bind_event.h).
//
// Threads: BindReq_EventNotify, BindChk_AskCover, BindChk_GetFileList and BindDownloadVideo
// run on the bind manager's receive thread; CatchQueryEvent on a client command thread;
// Db_MarkEventDone on a stream thread. Locks: EventListMutex guards the event list and the
// event counter; BindMutex every BindDevice; the two are never held together. The push queue's
// own mutex is taken while BindMutex is held (allowed by the lock order). Upload requests are
// sent after BindMutex is released (the sender takes it itself). Every outside text that
// reaches the database is a bound value.
// Does not: store alarm rows in the Events table (the event-range upload brings them), retry a
// request that was lost.
#include "vcp/bind_event.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/database.h"
#include "foundation/log.h"
#include "foundation/text.h"
#include "foundation/time_text.h"
#include "monitor/app_eventnotify.h"
#include "monitor/watch_common.h"
#include "netsvc/wanip.h"
#include "vcp/bind_manager.h"

namespace {

constexpr int kModeReadEverySec = 60;
constexpr int kEventRangeEverySec = 60;
constexpr int kClipEverySec = 10;
constexpr time_t kFirstRangeBackSec = 2592000;   // 30 days
constexpr time_t kResumeBackSec = 43199;
constexpr int kFileListEverySec = 120;
constexpr int kMaxClipTries = 3;                 // Try 0..3: four requests at most

// Scheduling pass state (receive thread only).
time_t gModeReadTime = 0;
int gDownloadMode = 0;
bool gModeKnown = false;

// APP_EventItem (656 bytes):
//   0   8  zero
//   8   8  sequence number (u64 LE)
//  16   4  time the item was built
//  20   4  zero
//  24  12  device id (first 12 bytes of the queued event)
//  36 276  zero
// 312   4  1
// 316  84  21 flags of 4 bytes by event code 0..20
// 400 256  zero
constexpr size_t kItemSeqOff = 8;
constexpr size_t kItemTimeOff = 16;
constexpr size_t kItemIdOff = 24;
constexpr size_t kItemMarkOff = 312;
constexpr size_t kItemFlagsOff = 316;
constexpr int kItemFlagCount = 21;
static_assert(kItemFlagsOff + 4 * kItemFlagCount + 256 == kAppEventItemSize);
static_assert(kItemIdOff + 12 + 276 == kItemMarkOff);

struct EventMap {
    int code;
    uint8_t mark;
    const char* push;   // cloud push code, "" for none
};

// Raw type from the device -> list code, eventMark of the device, cloud push code.
EventMap MapEvent(uint32_t raw)
{
    switch (raw) {
    case 0: return {8, 2, "181"};
    case 1: return {9, 9, ""};
    case 2: return {10, 10, ""};
    case 3: return {11, 11, ""};
    case 4: return {12, 6, ""};
    case 7: return {16, 7, "180"};
    default: return {20, 0, ""};
    }
}

void EncodeItem(uint8_t* out, uint64_t seq, time_t now, const BindEvent& e)
{
    std::memset(out, 0, kAppEventItemSize);
    PutU64LE(out + kItemSeqOff, seq);
    PutU32LE(out + kItemTimeOff, uint32_t(now));
    std::memcpy(out + kItemIdOff, e.id, 12);
    PutU32LE(out + kItemMarkOff, 1);
    int code = e.code;
    if (code > 20 || code < 0) {
        PutLogs("<%s> e->Event = %d\n", "CatchQueryEvent", code);
        code = 0;
    }
    PutU32LE(out + kItemFlagsOff + 4 * size_t(code), 1);
}

struct ClipRow {
    std::string id;
    std::string when;   // UTC seconds as text
    long long rowid = 0;
    bool found = false;
};

int ClipRowCb(void* arg, int ncol, char** v, char**)
{
    auto* r = static_cast<ClipRow*>(arg);
    if (ncol >= 3) {
        r->id = v[0] ? v[0] : "";
        r->when = v[1] ? v[1] : "";
        r->rowid = v[2] ? std::atoll(v[2]) : 0;
        r->found = true;
    }
    return 1;   // the first row only
}

int DownloadMode()
{
    time_t now = ClockNow();
    if (!gModeKnown || now - gModeReadTime > kModeReadEverySec || now < gModeReadTime) {
        gModeReadTime = now;
        gModeKnown = true;
        LIB_uci_get_int("event.event.videoDownload", &gDownloadMode, 0);
    }
    return gDownloadMode;
}

}  // namespace

void BindCoverReset()
{
    gModeReadTime = 0;
    gDownloadMode = 0;
    gModeKnown = false;
}

int BindReq_EventNotify(BindManager* mgr, const uint8_t* pkt, size_t len,
                        const sockaddr_in* from, int sock, int is_vcp)
{
    MdvrHead h = MdvrHeadDecodeN(pkt, len);
    if (h.type != kMdvrEventNotify) {
        return 0;
    }
    EventBody b = EventDecode(pkt, len);
    EventMap m = MapEvent(b.type);
    time_t now = ClockNow();
    {
        OsaLock lock(&mgr->EventListMutex);
        bool room = true;
        if (mgr->eventList.count >= unsigned(kEventListMax) &&
            list_delete_at(&mgr->eventList, 0) != 0) {
            PutLogs("\n\n**** <Bind> 3RAvuRuzavi EventList overflow, Max[%d]\n\n", kEventListMax);
            room = false;
        }
        if (room) {
            BindEvent e;
            std::snprintf(e.id, sizeof e.id, "%s", b.id);
            e.code = m.code;
            e.received = now;
            e.serial = ++mgr->eventCounter;
            e.detail = m.code == 20 ? int32_t(b.type) : 1;
            list_append(&mgr->eventList, &e);
        }
    }
    PutLogs("\n\n <Event> ID[%s] Event[%d] Time[%d]\n\n", b.id, int(b.type), int(b.time));
    int cloud = 0;
    LIB_uci_get_int("protocol.cloud.enable", &cloud, 0);
    {
        OsaLock lock(&mgr->BindMutex);
        BindDevice* d = DeviceIdValidLen(b.id) != 0 ? BindFindById(mgr, b.id) : nullptr;
        if (d != nullptr) {
            d->eventMark = m.mark;
            d->lastEventTime = now;
            if (cloud != 0 && PushMgrRunning(gPushMgr)) {
                PushRecord& p = d->pushEvent;
                p = PushRecord{};
                std::snprintf(p.serial, sizeof p.serial, "000");
                std::snprintf(p.code, sizeof p.code, "%s", m.push);
                std::snprintf(p.address, sizeof p.address, "%.15s", gWanIp);
                if (b.type <= 3) {
                    std::snprintf(p.channel, sizeof p.channel, "%s+%d", b.id, int(b.type));
                } else {
                    std::snprintf(p.channel, sizeof p.channel, "%s", b.id);
                }
                std::snprintf(p.status, sizeof p.status, "start");
                WatchUserList(b.id, p.account, sizeof p.account);
                p.stream_port = gStreamPort;
                p.time = uint32_t(now);
                PushAddEvent(gPushMgr, &p);
            }
        }
    }
    if (!is_vcp) {
        BindSendHead(mgr, sock, pkt, len, false, from);
    }
    return 1;
}

int BindEventCount(BindManager* mgr)
{
    OsaLock lock(&mgr->EventListMutex);
    return int(mgr->eventList.count);
}

int CatchQueryEvent(BindManager* mgr, uint8_t* out, int max_items, uint64_t base)
{
    int limit = max_items < kEventQueryMax ? max_items : kEventQueryMax;
    int n = 0;
    time_t now = ClockNow();
    {
        OsaLock lock(&mgr->EventListMutex);
        PutLogs("<%s> Event count = %d\n", "CatchQueryEvent", int(mgr->eventList.count));
        while (n < limit && mgr->eventList.count > 0 && out != nullptr) {
            const auto* e = static_cast<const BindEvent*>(list_get_at(&mgr->eventList, 0));
            EncodeItem(out + size_t(n) * kAppEventItemSize, base + uint64_t(n) + 1, now, *e);
            list_delete_at(&mgr->eventList, 0);
            ++n;
        }
    }
    PutLogs("<%s> count = %d, offset = %d\n", "CatchQueryEvent", n,
            int(size_t(n) * kAppEventItemSize));
    return n;
}

void BindChk_AskCover(BindManager* mgr)
{
    int mode = DownloadMode();
    if (mode == 0) {
        return;
    }
    PutLogs("#### <%s> download_mode = [%d]\n", "BindChk_AskCover", mode);
    struct Ask {
        char id[13];
        bool clip;
        time_t begin;
        int kind;
    };
    std::vector<Ask> asks;
    time_t now = ClockNow();
    {
        OsaLock lock(&mgr->BindMutex);
        for (unsigned i = 0; i < mgr->deviceList.count; ++i) {
            auto* d = static_cast<BindDevice*>(list_get_at(&mgr->deviceList, i));
            if (strnlen(d->beat.id, sizeof d->beat.id) <= 7) {
                continue;
            }
            if (d->covering != 0) {
                char et[32];
                char vt[32];
                ToolGetTimeStrSet(d->eventAskTime, 5, et, sizeof et);
                ToolGetTimeStrSet(d->videoAskTime, 5, vt, sizeof vt);
                PutLogs("**** <%s> dev[%s] is Covering, evt[%s] video[%s]\n", "BindChk_AskCover",
                        d->beat.id, et, vt);
                continue;
            }
            if (d->tzOffset == -1) {
                continue;
            }
            time_t since_event = now - d->eventAskTime;
            time_t since_video = now - d->videoAskTime;
            Ask a{};
            std::memcpy(a.id, d->beat.id, sizeof a.id);
            if (since_event < since_video || since_event <= kEventRangeEverySec) {
                if (since_video <= kClipEverySec) {
                    continue;
                }
                PutLogs("#### <%s> [%s] try to download (video)\n", "BindChk_AskCover", a.id);
                a.clip = true;
                d->videoAskTime = now;
            } else {
                a.begin = now - kFirstRangeBackSec;
                if (d->eventResumeTime > 0) {
                    a.begin = d->eventResumeTime - kResumeBackSec;
                    PutLogs("#### <%s> [%s] try to download (event) ... continue\n",
                            "BindChk_AskCover", a.id);
                } else {
                    PutLogs("#### <%s> [%s] try to download (event) ... firsttime\n",
                            "BindChk_AskCover", a.id);
                }
                if (d->isVcp != 0) {
                    d->eventMode = d->eventMode == 5 ? 8 : 5;
                    a.kind = d->eventMode;
                } else {
                    a.kind = 5;
                }
                d->eventAskTime = now;
            }
            asks.push_back(a);
        }
    }
    for (const Ask& a : asks) {
        if (a.clip) {
            BindDownloadVideo(mgr, a.id);
        } else {
            BindAskDataCovering(a.id, a.begin, now, a.kind, 1);
        }
    }
}

int BindDownloadVideo(BindManager* mgr, const char* id)
{
    sqlite3* db = mgr->db;
    if (db == nullptr || id == nullptr) {
        return 0;
    }
    const char* sel =
        "SELECT DeviceID, strftime('%s', EventTime, 'utc'), rowid FROM Events WHERE DeviceID = ?1"
        " AND Download = 0 AND Try <= ?2 AND (Type = 2 OR Type = 3) ORDER BY UpdateTime LIMIT 1";
    PutLogs("<%s> cmd_s[%s]\n", "BindDownloadVideo", sel);
    const LIB_Value sv[] = {{LIB_Value::kText, 0, id, 0}, {LIB_Value::kInt, kMaxClipTries, nullptr, 0}};
    ClipRow row;
    if (LIB_queryBound(db, sel, sv, 2, ClipRowCb, &row) != 0 || !row.found) {
        return 0;
    }
    std::string now_text = ToolGetTimeStr(ClockNow(), 5);
    bool bad = true;
    time_t t = 0;
    if (row.id.size() < 8) {
        PutLogs("**** <%s> DeviceId error\n", "BindDownloadVideo");
    } else if (row.when.empty() || !StrIsDigital(row.when.c_str())) {
        PutLogs("**** <%s> Updatetime error\n", "BindDownloadVideo");
    } else {
        t = time_t(std::atoll(row.when.c_str()));
        if (t == 0) {
            PutLogs("**** <%s> device[%s] time[%d]\n", "BindDownloadVideo", row.id.c_str(), 0);
        } else {
            bad = false;
        }
    }
    if (bad) {
        // A row that can never be asked still counts its turn, so that it cannot hold the
        // device's other alarms back for ever.
        const char* upd = "UPDATE Events SET Try = Try + 1, UpdateTime = ?2 WHERE rowid = ?1";
        const LIB_Value uv[] = {{LIB_Value::kInt, row.rowid, nullptr, 0},
                                {LIB_Value::kText, 0, now_text.c_str(), 0}};
        PutLogs("<%s> cmd_s[%s]\n", "BindDownloadVideo", upd);
        LIB_execBound(db, upd, uv, 2);
        return 0;
    }
    BindAskDataCovering(row.id.c_str(), t - gCoverSec, t + gCoverSec, 4, 1);
    char when[32];
    ToolGetTimeStrSet(t, 5, when, sizeof when);
    const char* upd = "UPDATE Events SET Try = Try + 1, UpdateTime = ?3 WHERE DeviceID = ?1 AND"
                      " EventTime = ?2";
    PutLogs("<%s> cmd_s[%s]\n", "BindDownloadVideo", upd);
    const LIB_Value uv[] = {{LIB_Value::kText, 0, row.id.c_str(), 0},
                            {LIB_Value::kText, 0, when, 0},
                            {LIB_Value::kText, 0, now_text.c_str(), 0}};
    LIB_execBound(db, upd, uv, 3);
    return 1;
}

int Db_MarkEventDone(sqlite3* db, const char* id, const char* from, const char* to, int sec)
{
    if (db == nullptr || id == nullptr || from == nullptr || to == nullptr) {
        return -1;
    }
    std::string now_text = ToolGetTimeStr(ClockNow(), 5);
    const char* upd = "UPDATE Events SET Download = Download + 1, UpdateTime = ?4, Sec = ?5"
                      " WHERE DeviceID = ?1 AND EventTime BETWEEN ?2 AND ?3";
    PutLogs("<%s> cmd_s[%s]\n", "Db_MarkEventDone", upd);
    const LIB_Value v[] = {{LIB_Value::kText, 0, id, 0},
                           {LIB_Value::kText, 0, from, 0},
                           {LIB_Value::kText, 0, to, 0},
                           {LIB_Value::kText, 0, now_text.c_str(), 0},
                           {LIB_Value::kInt, sec, nullptr, 0}};
    return LIB_execBound(db, upd, v, 5) == 0 ? 0 : -1;
}

void BindChk_GetFileList(BindManager* mgr)
{
    int mode = 0;
    LIB_uci_get_int("event.event.videoDownload", &mode, 0);
    if (mode != 2) {
        return;
    }
    std::vector<std::string> ids;
    time_t now = ClockNow();
    {
        OsaLock lock(&mgr->BindMutex);
        for (unsigned i = 0; i < mgr->deviceList.count; ++i) {
            auto* d = static_cast<BindDevice*>(list_get_at(&mgr->deviceList, i));
            time_t since = now - d->fileListTime;
            if (since <= kFileListEverySec && since >= 0) {
                continue;
            }
            if (strnlen(d->beat.id, sizeof d->beat.id) > 7) {
                ids.emplace_back(d->beat.id);
            }
            d->fileListTime = now;
        }
    }
    for (const std::string& id : ids) {
        BindGetSetParameter(id.c_str(), "VCP", kMdvrGetFileList);
    }
}
