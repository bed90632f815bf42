// Playback slots: start and stop, the choice of a slot for a request (join a running playback
// or move it to the new time), speed, pause, seek and audio channel changes, the GPS list.
//
// Threads: requests and speed changes run on the stream server's threads; each slot's reader
// thread (rmp_read_thread.cpp) runs beside them. Each slot is changed under its slot lock (the
// reader thread releases it between steps and while it waits), its receivers under the agent
// lock. A request wakes the slot's reader through the slot's condition, so playback starts at
// once instead of at the reader's next poll.
// Does not: read frames or send them (rmp_read_thread.cpp, rmp_delivery.cpp).
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <sys/eventfd.h>
#include <unistd.h>

#include "foundation/clock.h"
#include "foundation/database.h"
#include "foundation/log.h"
#include "playback/rmp_internal.h"
#include "storage/bkt_rec.h"

// Keeps a fixed array of playback slots, each with its own reader thread, and steers those readers
// by writing slot state. A request that cannot join, or a seek, closes the open recording and
// positions the slot at a new time through Rmp_OpenBasket. Both then refill the GPS list, leave
// next_state at RMP_STATE_START and signal the condition. Where both locks are needed, the slot
// lock is taken first and the agent lock inside it. RmpInit must succeed before requests are
// accepted, and RmpQuit joins the readers before it frees what they use.
RmpCtrl* gRmpCtrl[kRmpSlotCount] = {};
std::atomic<int> gReadFrameTerminated{0};

void* Rmp_ReadFrameThd(void* arg);   // rmp_read_thread.cpp

namespace {

sqlite3* gGpsDb = nullptr;
std::atomic<int> gRmpStarted{0};

// Two receivers count as equal when their ch is equal, whatever their socket or speed, so
// list_locate finds the receiver a new one replaces. The order is that of text: CH10 comes before
// CH2.
int AgentComparator(const void* key, const void* el)
{
    char a[16], b[16];
    snprintf(a, sizeof a, "CH%d", static_cast<const RmpAgent*>(key)->ch);
    snprintf(b, sizeof b, "CH%d", static_cast<const RmpAgent*>(el)->ch);
    return strcmp(a, b);
}

// Gives the list the element size, so that it keeps its own copy of each RmpAgent and the caller
// may append one from its stack.
size_t AgentMeter(const void*) { return sizeof(RmpAgent); }

// Writes local time as 19 characters, the same layout Rmp_DateTimeStrToStructTm reads and the GPS
// query compares with.
void TimeText(time_t t, char* out, size_t size)
{
    struct tm tmv;
    localtime_r(&t, &tmv);
    strftime(out, size, "%Y-%m-%d %H:%M:%S", &tmv);
}

void FreeSlot(int i)
{
    RmpCtrl* p = gRmpCtrl[i];
    if (p == nullptr) {
        return;
    }
    list_destroy(&p->agent_list);
    if (p->wake_fd >= 0) {
        close(p->wake_fd);
        p->wake_fd = -1;
    }
    delete[] p->gps;
    delete[] p->frame_buf;
    delete p;
    gRmpCtrl[i] = nullptr;
}

// Stops what a slot reads and writes (caller holds the slot lock): the MP4 output, the reader.
void StopReading(RmpCtrl* p)
{
    if (p->basket_open || p->rd.is_open) {
        Rmp_CloseBasket(p);
    }
    // A reopen depends on this: Rmp_OpenBasket returns at once, without moving, while the state is
    // still RMP_STATE_START.
    p->next_state = RMP_STATE_IDLE;
    memset(p->started, 0, sizeof p->started);
    Rmp_EndMp4(p);
}

// Releases a slot nobody requested and nobody was served by for more than 5 s (caller holds
// the slot lock).
void ReleaseIfStale(RmpCtrl* p, time_t now)
{
    if (p->ClientId.load() == 0 || now - p->last_active.load() <= kRmpStaleSlotSec) {
        return;
    }
    // The output is ended before the client is closed, so the last MP4 fragment still has its
    // receiver. ClientId goes to 0 last, which marks the slot as free.
    StopReading(p);
    Rmp_CloseClient(p);
    p->ClientId = 0;
}

// Restarts the pacing count of each pace channel at now, so frames counted at an earlier speed or
// position do not weigh on the new one.
void StartPacing(RmpCtrl* p, time_t now)
{
    for (int c = 0; c < kRmpPaceChannels; ++c) {
        p->pace_sec[c] = int32_t(now);
        p->pace_cnt[c] = 0;
    }
    p->factor = kRmpPaceStart;
}

void FillGps(RmpCtrl* p, time_t t)
{
    char text[32];
    TimeText(t, text, sizeof text);
    // The row callback appends at gps_count, so it must be 0 before the query or the new rows
    // would land behind the old list.
    p->gps_count = 0;
    p->gps_cursor = 0;
    Rmp_ReadGpsDb(p, p->device_id, text);
}

// Both bounds are inclusive, and NaN and infinities are refused. Negative speeds from -2 pass
// here; MediaPlaybackChangeSpeed refuses them with a test of its own.
bool SpeedUsable(double speed)
{
    return std::isfinite(speed) && speed >= -2 && speed <= kRmpSpeedMax;
}

}  // namespace

// ---------------------------------------------------------------- start and stop

int RmpInit()
{
    if (gRmpStarted.load()) {
        return 1;
    }
    gReadFrameTerminated = 0;
    for (int i = 0; i < kRmpSlotCount; ++i) {
        auto* p = new (std::nothrow) RmpCtrl();
        if (p == nullptr) {
            PutLogs("**** <Rmp> Create gPRmpCtrlMutex[%d] Failed\n", i);
            RmpQuit();
            return 0;
        }
        gRmpCtrl[i] = p;
        p->index = i;
        p->gps = new (std::nothrow) char[kRmpGpsEntries][kRmpGpsEntryBytes];
        p->frame_buf = new (std::nothrow) uint8_t[kRmpFrameBufferBytes];
        list_init(&p->agent_list);
        list_attributes_copy(&p->agent_list, AgentMeter, 1);
        list_attributes_comparator(&p->agent_list, AgentComparator);
        p->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (p->gps == nullptr || p->frame_buf == nullptr || p->wake_fd < 0 ||
            OSA_mutexCreate(&p->agent_lock) != 0) {
            PutLogs("**** <Rmp> Create gPAgentListMutex Failed\n");
            RmpQuit();
            return 0;
        }
        if (OSA_mutexCreate(&p->slot_lock) != 0) {
            PutLogs("**** <Rmp> Create gPRmpCtrlMutex[%d] Failed\n", i);
            RmpQuit();
            return 0;
        }
        p->Mp4SessionIdx = -1;
        p->ssrc = (uint32_t(rand()) << 16) | uint32_t(rand() & 0xFFFF);
        if (OSA_thrCreate(&p->thr, Rmp_ReadFrameThd, 1, 0, p) != 0) {
            PutLogs("**** <Rmp> Create Rmp_ReadFrameThd Failed\n");
            RmpQuit();
            return 0;
        }
        p->thread_running = 1;
    }
    gRmpStarted = 1;
    PutLogs("<Rmp> Init OK\n");
    return 1;
}

int RmpQuit()
{
    gReadFrameTerminated = 1;
    for (int i = 0; i < kRmpSlotCount; ++i) {
        RmpCtrl* p = gRmpCtrl[i];
        if (p != nullptr && p->thread_running) {
            {
                OsaLock l(&p->slot_lock);
                Rmp_Wake(p);
            }
            pthread_join(p->thr.hndl, nullptr);
            p->thread_running = 0;
        }
    }
    for (int i = 0; i < kRmpSlotCount; ++i) {
        RmpCtrl* p = gRmpCtrl[i];
        if (p == nullptr) {
            continue;
        }
        {
            OsaLock l(&p->slot_lock);
            StopReading(p);
            Rmp_CloseClient(p);
            p->ClientId = 0;
        }
        FreeSlot(i);
    }
    // Senders of finished downloads stop at their next chunk once gReadFrameTerminated is set.
    Rmp_WaitDownloadSenders(2 * kRmpSendBudgetMs);
    if (gRmpStarted.exchange(0)) {
        PutLogs("<Rmp> Quit OK\n");
    }
    return 1;
}

// The handle is borrowed and is not closed here. While it is null, Rmp_ReadGpsDb returns 0 and the
// GPS list stays empty.
void RmpSetGpsDatabase(sqlite3* db) { gGpsDb = db; }

// ---------------------------------------------------------------- date text

bool Rmp_DateTimeStrToStructTm(const char* text, struct tm* out)
{
    // Only the first 19 characters count and the rest is ignored. The separators are not checked,
    // so a date and time joined by '+', 'T' or a blank parse alike.
    if (text == nullptr || strnlen(text, 19) < 19) {
        return false;
    }
    // Accepts digits only, so a sign or blank inside a field fails the whole text. This is also
    // why hour, minute and second need no lower bound below.
    auto num = [&](int at, int width, int* v) {
        *v = 0;
        for (int i = 0; i < width; ++i) {
            char c = text[at + i];
            if (c < '0' || c > '9') {
                return false;
            }
            *v = *v * 10 + (c - '0');
        }
        return true;
    };
    int y, mo, d, h, mi, s;
    if (!num(0, 4, &y) || !num(5, 2, &mo) || !num(8, 2, &d) || !num(11, 2, &h) ||
        !num(14, 2, &mi) || !num(17, 2, &s)) {
        return false;
    }
    if (y < 1970 || y > 2100 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 ||
        s > 59) {
        return false;
    }
    *out = tm{};
    // struct tm counts years from 1900 and months from 0: 2024-05 becomes tm_year 124 and tm_mon
    // 4.
    out->tm_year = y - 1900;
    out->tm_mon = mo - 1;
    out->tm_mday = d;
    out->tm_hour = h;
    out->tm_min = mi;
    out->tm_sec = s;
    // -1 lets mktime decide whether daylight saving applies at that local time.
    out->tm_isdst = -1;
    return true;
}

bool Rmp_DateTimeStrToTime(const char* text, time_t* out)
{
    struct tm tmv;
    if (!Rmp_DateTimeStrToStructTm(text, &tmv)) {
        return false;
    }
    time_t t = mktime(&tmv);
    if (t == time_t(-1)) {
        return false;
    }
    *out = t;
    return true;
}

// ---------------------------------------------------------------- opening and closing

int Rmp_OpenBasket(int slot, time_t t, float speed, int event_clip, int ch)
{
    (void)speed;
    RmpCtrl* p = gRmpCtrl[slot];
    char when[32];
    TimeText(t, when, sizeof when);
    PutLogs("<Rmp> Rmp_OpenBasket search [%s], Begin CH = (%d) \n", when, ch);
    // To move a running slot, the caller has to run StopReading first; with the state still at
    // start, the time and channel passed in are ignored.
    if (p->next_state.load() == RMP_STATE_START) {
        PutLogs("<Rmp> Rmp_OpenBasket, No need to open basket, query time is in the same minute, "
                "End\n");
        return 0;
    }
    if (p->rd.is_open) {
        BKTRMP_Close(&p->rd);
    }
    // The mask is emptied first, so at most one channel is read. A ch out of range leaves it
    // empty.
    memset(p->rd.ch_mask, 0, sizeof p->rd.ch_mask);
    if (ch >= 0 && ch < kRmpChannels) {
        p->rd.ch_mask[ch] = 1;
    }
    p->rd.dev_ch = p->dev_ch.load();
    p->rd.ClientId = p->ClientId.load();
    p->rd.cover = event_clip ? 1 : 0;
    snprintf(p->rd.devid, sizeof p->rd.devid, "%s", p->device_id);
    // Picks the disk for the time before the open below uses the same reader. Either failure
    // returns -4 before next_state is set, so the slot does not count as playing through this
    // function.
    if (BKTRMP_getTargetDisk(&p->rd, t, p->rd.cover) != 1) {
        PutLogs("**** <Rmp> BKTRMP_getTargetDisk Failed ... %s\n", when);
        PutLogs("<Rmp> Rmp_OpenBasket 2\n");
        PutLogs("<Rmp> Rmp_OpenBasket End\n");
        return -4;
    }
    if (BKTRMP_OpenSec(&p->rd, t, p->rd.cover, ch) != 1) {
        PutLogs("**** <Rmp> BKTRMP_Open Failed ... %s End\n", when);
        return -4;
    }
    p->basket_open = 1;
    p->idle_reads = 0;
    // Taken from the opened reader, not from t. Later requests measure their distance from this
    // value, and seeks add their offset to it.
    p->cur_time = p->rd.sec;
    p->next_state = RMP_STATE_START;
    PutLogs("<Rmp> pPb->next_state = RMP_STATE_START\n");
    PutLogs("<Rmp> Rmp_OpenBasket End\n");
    return 0;
}

void Rmp_CloseBasket(RmpCtrl* p)
{
    // Closing a recording ends the MP4 output only for the two download speeds. Other MP4 playback
    // keeps its output here, and StopReading ends it separately.
    if (p->basket_open || p->rd.is_open) {
        if (p->stream_type.load() == kRmpStreamMp4) {
            float s = p->speed.load();
            if (s == kRmpSpeedRangeDownload || s == kRmpSpeedClipDownload) {
                Rmp_EndMp4(p);
            }
        }
        p->mp4_started = 0;
        p->params_known = 0;
        p->last_vtime = 0;
        p->last_atime = 0;
        BKTRMP_Close(&p->rd);
    }
    p->basket_open = 0;
}

void Rmp_Wake(RmpCtrl* p)
{
    if (p->wake_fd >= 0) {
        uint64_t one = 1;
        ssize_t w = write(p->wake_fd, &one, sizeof one);
        (void)w;   // a full counter already wakes the reader
    }
}

// ---------------------------------------------------------------- requests

void MediaPlaybackRequest(int sock, int client_id, const char* device_id, const char* date,
                          int map_idx, int stream_type, double speed, int minutes, int event_clip,
                          int dev_ch, int ch_count)
{
    const char* id = device_id != nullptr ? device_id : "";
    const char* dt = date != nullptr ? date : "";
    PutLogs("<Rmp> fd(%d) stream_id[%d] Id[%s] date[%s] ch[%d] dev_ch[%d] pb_stream_type[%d] %s\n",
            sock, client_id, id, dt, map_idx, dev_ch, stream_type, event_clip ? "Cover" : "");
    time_t req = 0;
    if (sock < 0 || !gRmpStarted.load() || client_id == 0 || id[0] == '\0' ||
        map_idx < 0 || map_idx >= kRmpChannels || stream_type < kRmpStreamApp ||
        stream_type > kRmpStreamRtsp || !Rmp_DateTimeStrToTime(dt, &req)) {
        PutLogs("**** <Rmp> request refused: fd(%d) stream_id[%d] date[%s] ch[%d] type[%d]\n",
                sock, client_id, dt, map_idx, stream_type);
        if (sock >= 0) {
            close(sock);
        }
        return;
    }
    if (!SpeedUsable(speed)) {
        PutLogs("**** <Rmp> stream_id[%d] speed[%f] is illegal, use 1\n", client_id, speed);
        speed = 1;
    }
    float spd = float(speed);
    if (spd == kRmpSpeedRangeDownload && (minutes < 1 || minutes > 5)) {
        minutes = 1;
    }
    if (dev_ch < 1 || dev_ch > 8) {
        dev_ch = 1;
    }
    time_t now = ClockNow();

    // Slot choice: the slot of this client id, else the last free one.
    int chosen = -1;
    int candidate = -1;
    for (int i = 0; i < kRmpSlotCount && chosen < 0; ++i) {
        RmpCtrl* p = gRmpCtrl[i];
        OsaLock l(&p->slot_lock);
        ReleaseIfStale(p, now);
        PutLogs("<Rmp> [ID] Compare Client(%d).ID(%d) (%s) <-> Request ID(%d)\n", i,
                p->ClientId.load(), p->device_id, client_id);
        if (p->ClientId.load() == client_id) {
            PutLogs("<Rmp> [ID] Found Client(%d).ID = %d\n", i, client_id);
            chosen = i;
        } else if (p->ClientId.load() == 0) {
            PutLogs("<Rmp> [ID] Temporary assign Empty Client(%d).ClientId = %d\n", i, client_id);
            candidate = i;
        }
    }
    if (chosen < 0) {
        chosen = candidate;
    }
    if (chosen < 0) {
        PutLogs("**** <Rmp> [ID] Client ID is full, Total = %d, Can't accept anymore\n",
                kRmpSlotCount);
        close(sock);   // playback owns the socket it was handed; nobody else would close it
        return;
    }
    RmpCtrl* p = gRmpCtrl[chosen];
    OsaLock slot(&p->slot_lock);
    if (p->ClientId.load() != 0 && p->ClientId.load() != client_id) {
        PutLogs("**** <Rmp> [ID] Client ID is full, Total = %d, Can't accept anymore\n",
                kRmpSlotCount);
        close(sock);
        return;
    }
    Rmp_ReadSettings(p);
    bool same_vehicle = strncmp(p->device_id, id, 12) == 0;
    snprintf(p->device_id, sizeof p->device_id, "%.12s", id);
    p->ClientId = client_id;
    p->stream_type = stream_type;
    p->ch_count = ch_count > 0 ? ch_count : 1;
    p->last_active = int32_t(now);

    int ip = int(spd);
    int limit = ip == 0 ? kRmpJoinLimitSec : kRmpJoinLimitSec * std::abs(ip);
    int diff = int(p->cur_time.load() - int32_t(req));
    char cur[32], want[32];
    TimeText(time_t(p->cur_time.load()), cur, sizeof cur);
    TimeText(req, want, sizeof want);
    PutLogs("<Rmp> Cur(%s) - Search(%s) = %d, Limit(%d)\n", cur, want, diff, limit);
    unsigned agents;
    {
        OsaLock a(&p->agent_lock);
        agents = p->agent_list.count;
    }
    // Another vehicle in the same slot never joins what plays: it always reopens.
    if (std::abs(diff) > limit || agents == 0 || event_clip || !same_vehicle ||
        p->next_state.load() != RMP_STATE_START) {
        PutLogs("<Rmp> SecLocate Cur(%s) - Search(%s) = %d > %d? or numels = %d, Doing Sec "
                "Locate!!!\n",
                cur, want, diff, limit, int(agents));
        if (event_clip) {
            req -= kRmpEventClipLeadSec;
        }
        StopReading(p);
        memset(p->ch_flags, 0, sizeof p->ch_flags);
        p->ch_flags[map_idx] = 1;
        p->dev_ch = dev_ch;
        p->speed = spd == 0 ? 1.0f : spd;
        p->event_clip = event_clip ? 1 : 0;
        p->params_known = 0;
        Rmp_OpenBasket(chosen, req, spd, event_clip, map_idx);
        p->ClientId = client_id;
        p->last_active = int32_t(now);
        PutLogs("<Rmp> [ID] RmpCtrl[%d] <-- Added Client ID(%d), Total = %d\n", chosen, client_id,
                int(agents));
    } else if (stream_type == kRmpStreamMp4 && spd != kRmpSpeedRangeDownload &&
               spd != kRmpSpeedClipDownload) {
        // A receiver joining an MP4 stream needs the HTTP head and the initialization segment:
        // the output restarts at the next key frame (the last fragment still goes to the
        // receiver being replaced).
        Rmp_EndMp4(p);
        memset(p->started, 0, sizeof p->started);
    }

    // The receiver.
    p->gps_flag = 1;
    RmpAgent ag;
    ag.ch = map_idx;
    ag.speed = spd;
    ag.joined = int32_t(now);
    ag.requested = int32_t(req);
    ag.sock = sock;
    ag.dev_ch = dev_ch;
    {
        OsaLock a(&p->agent_lock);
        int old = list_locate(&p->agent_list, &ag);
        if (old >= 0) {
            PutLogs("**** <Rmp> found old one, delete, Ch(%d)\n", map_idx);
            auto* o = static_cast<RmpAgent*>(list_get_at(&p->agent_list, unsigned(old)));
            if (o != nullptr) {
                if (o->sock == sock) {
                    o->sock = -1;   // the same socket handed again: it stays open
                }
                Rmp_ReleaseAgent(o);
            }
            list_delete_at(&p->agent_list, unsigned(old));
            memset(p->ch_flags, 0, sizeof p->ch_flags);
        }
        if (list_append(&p->agent_list, &ag) < 0) {
            PutLogs("**** <Rmp> <--, Add Agent CH(%d) Fail\n", map_idx);
            close(sock);
            return;
        }
        PutLogs("<Rmp> <--, Add Agent CH(%d) OK, Total: %d\n", map_idx,
                int(p->agent_list.count));
    }
    memset(p->ch_flags, 0, sizeof p->ch_flags);
    p->ch_flags[map_idx] = 1;
    if (spd == kRmpSpeedRangeDownload || spd == kRmpSpeedClipDownload) {
        p->dl_start = int32_t(req);
        p->dl_minutes = minutes;
    } else {
        p->dl_start = 0;
        p->dl_minutes = 0;
    }

    // Start. A failed open leaves the reader closed: the reader thread then ends the slot and
    // closes the receiver at once.
    p->next_state = RMP_STATE_START;
    p->speed = spd == 0 ? 1.0f : spd;
    StartPacing(p, now);
    memset(p->pos_text, 0, sizeof p->pos_text);
    FillGps(p, req);
    p->cur_ts = int64_t(req) * 1000000;
    p->frames_sent = 0;
    Rmp_Wake(p);
}

// One call does one of three things. With skip 0 and dev_ch from 1 to 8 it only switches dev_ch
// and ignores the speed; with skip 0 and another dev_ch it sets the speed; with any other skip it
// seeks by that many seconds. An unknown client is ignored.
void MediaPlaybackChangeSpeed(int client_id, const char* device_id, double speed, int skip,
                              int dev_ch)
{
    (void)device_id;
    time_t now = ClockNow();
    int found = -1;
    for (int i = 0; i < kRmpSlotCount && found < 0; ++i) {
        RmpCtrl* p = gRmpCtrl[i];
        if (p == nullptr) {
            return;
        }
        OsaLock l(&p->slot_lock);
        ReleaseIfStale(p, now);
        if (client_id != 0 && p->ClientId.load() == client_id) {
            found = i;
        }
    }
    if (found < 0) {
        return;
    }
    RmpCtrl* p = gRmpCtrl[found];
    if (skip == 0 && dev_ch >= 1 && dev_ch <= 8) {
        p->dev_ch = dev_ch;
        return;
    }
    if (skip == 0) {
        // Speed 0 passes and is stored as 0, unlike in a request, where it becomes 1. A refused
        // speed leaves the current one running.
        if (!SpeedUsable(speed) || speed < 0) {
            PutLogs("**** <Rmp> stream_id[%d] speed[%f] is illegal, kept\n", client_id, speed);
            return;
        }
        OsaLock l(&p->slot_lock);
        p->speed = float(speed);
        StartPacing(p, now);
        PutLogs("#### <%s> Set StreamId (%d) Speed = %f\n", "MediaPlaybackChangeSpeed", client_id,
                speed);
        Rmp_Wake(p);
        return;
    }
    int32_t cur = p->cur_time.load();
    // Zero means no recorded time is known yet, so there is nothing to add the offset to.
    if (cur == 0) {
        return;
    }
    if (skip > kRmpSkipMaxSec) {
        skip = kRmpSkipMaxSec;
    } else if (skip < -kRmpSkipMaxSec) {
        skip = -kRmpSkipMaxSec;
    }
    time_t t = time_t(cur) + skip;
    OsaLock l(&p->slot_lock);
    StopReading(p);
    // The lowest flagged channel is used; with none flagged the seek opens channel 0.
    int ch = 0;
    for (int c = 0; c < kRmpChannels; ++c) {
        if (p->ch_flags[c]) {
            ch = c;
            break;
        }
    }
    // The playing receivers' channel (the recording channel of the vehicle) is kept: a seek
    // never moves the slot onto another vehicle's channel.
    Rmp_OpenBasket(found, t, p->speed.load(), 0, ch);
    // Counts the seek as activity, so ReleaseIfStale does not free the slot while the new position
    // starts.
    p->last_active = int32_t(now);
    memset(p->pos_text, 0, sizeof p->pos_text);
    FillGps(p, t);
    if (p->next_state.load() != RMP_STATE_START) {
        p->next_state = RMP_STATE_START;   // nothing there: the reader ends the slot
    }
    Rmp_Wake(p);
}

// ---------------------------------------------------------------- GPS list

namespace {

// Has the form of an sqlite3_exec callback, where a nonzero return ends the query. It returns 1
// when the list is full or the row lacks a column, and also after storing the last row wanted.
int GpsListRow(void* arg, int ncol, char** values, char**)
{
    auto* p = static_cast<RmpCtrl*>(arg);
    if (p->gps == nullptr || p->gps_count >= kRmpGpsEntries || ncol < 2) {
        return 1;
    }
    // Time and position are joined without a separator. RmpPlaybackPosition relies on this when it
    // skips the first 19 characters. Null columns become empty text and a long row is cut to the
    // entry size.
    snprintf(p->gps[p->gps_count], kRmpGpsEntryBytes, "%s%s", values[0] ? values[0] : "",
             values[1] ? values[1] : "");
    p->gps_count++;
    return p->gps_count >= kRmpGpsRowsMax ? 1 : 0;
}

}  // namespace

// Appends to the list and returns its total length, not the rows added by this call; FillGps
// empties the list beforehand.
int Rmp_ReadGpsDb(RmpCtrl* p, const char* device_id, const char* time_text)
{
    if (gGpsDb == nullptr || p->gps == nullptr) {
        return 0;
    }
    char t[32];
    snprintf(t, sizeof t, "%s", time_text);
    // Works on a copy because the time may arrive in URL form, as in 2024-05-01+10:00:00.
    // UpdateTime is compared with this text, so the separator has to be a blank.
    char* plus = strchr(t, '+');
    if (plus != nullptr) {
        *plus = ' ';
    }
    static const char* kSql =
        "SELECT UpdateTime, NMEA FROM GPSLocations WHERE DeviceID = ?1 AND UpdateTime >= ?2 "
        "LIMIT 180";
    PutLogs("<%s> cmd_s[%s]\n", "Db_GetPlaybackGps", kSql);
    LIB_Value v[2] = {{LIB_Value::kText, 0, device_id, 0}, {LIB_Value::kText, 0, t, 0}};
    LIB_queryBound(gGpsDb, kSql, v, 2, GpsListRow, p);
    return p->gps_count;
}

// ---------------------------------------------------------------- diagnostics

int RmpFindSlot(int client_id)
{
    // Takes no slot lock and reads the atomic ClientId only, so the slot may change hands by the
    // time the caller uses the index. Id 0 gives -1, as it would otherwise match a free slot.
    for (int i = 0; i < kRmpSlotCount; ++i) {
        if (gRmpCtrl[i] != nullptr && client_id != 0 && gRmpCtrl[i]->ClientId.load() == client_id) {
            return i;
        }
    }
    return -1;
}

bool RmpGetSlotStatus(int slot, RmpSlotStatus* out)
{
    if (slot < 0 || slot >= kRmpSlotCount || gRmpCtrl[slot] == nullptr) {
        return false;
    }
    RmpCtrl* p = gRmpCtrl[slot];
    // Holding the slot lock throughout makes the figures belong to one moment of the slot. When
    // false is returned, out is left untouched.
    OsaLock l(&p->slot_lock);
    out->client_id = p->ClientId.load();
    out->reading = p->next_state.load() == RMP_STATE_START ? 1 : 0;
    out->speed = p->speed.load();
    {
        OsaLock a(&p->agent_lock);
        out->agents = int(p->agent_list.count);
    }
    out->cur_sec = p->cur_time.load();
    out->bid = p->rd.bid;
    out->frames_sent = p->frames_sent;
    return true;
}

// Returns 1 on each path, so the return value does not tell whether a position was written; pos
// keeps its content when there is none. The buffer needs one byte beyond kRmpRecordTrailerBytes
// for the terminator.
int RmpPlaybackPosition(int client_id, char* pos, size_t pos_size, uint8_t* result)
{
    if (pos == nullptr || result == nullptr || pos_size < kRmpRecordTrailerBytes + 1) {
        return 1;
    }
    for (int i = 0; i < kRmpSlotCount; ++i) {
        RmpCtrl* p = gRmpCtrl[i];
        if (p == nullptr || client_id == 0) {
            continue;
        }
        OsaLock l(&p->slot_lock);
        if (p->ClientId.load() != client_id) {
            continue;
        }
        if (p->pos_text[0] != '\0') {
            memcpy(pos, p->pos_text, kRmpRecordTrailerBytes);
            pos[kRmpRecordTrailerBytes] = '\0';
            PutLogs("@@@@ STORAGE [%s]\n", pos);
        } else if (p->gps != nullptr && p->gps_cursor >= 0 && p->gps_cursor < p->gps_count &&
                   p->gps[p->gps_cursor][0] != '\0') {
            // An entry is the 19-character time text, then the position line.
            const char* entry = p->gps[p->gps_cursor];
            size_t n = strnlen(entry, kRmpGpsEntryBytes);
            // An entry of 80 characters gives from 19 and up to 61 characters of position. One of
            // 19 or fewer gives take 0 and an empty text.
            size_t from = n > 19 ? 19 : n;
            size_t take = std::min<size_t>(n - from, kRmpRecordTrailerBytes);
            memcpy(pos, entry + from, take);
            pos[take] = '\0';
            PutLogs("@@@@ DB [%s]\n", pos);
            // Each call served from the list moves one entry on and stops at the last filled one,
            // which is then repeated.
            if (p->gps_cursor + 1 < p->gps_count && p->gps[p->gps_cursor + 1][0] != '\0') {
                ++p->gps_cursor;
            }
            if (p->gps_flag == 1) {
                p->gps_flag = 2;
            }
        }
        // result is read as well as written: a 3 coming in ends the reports. Otherwise gps_flag
        // counts from 2 to 10, answering 2 each time, so nine calls report it before 11 resets the
        // flag to 0. It then stays silent until a new request arms it.
        if (*result == 3) {
            p->gps_flag = 0;
        } else if (p->gps_flag >= 2) {
            *result = 2;
            ++p->gps_flag;
            if (p->gps_flag > 10) {
                p->gps_flag = 0;
            }
        }
    }
    return 1;
}
