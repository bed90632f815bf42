// Live client sessions: the client application's viewer login (StreamServer_AppLogin), adding a
// viewer to a slot, the live fan-out to application viewers and the rules that drop viewers.
//
// Threads: the listener runs the login; the device threads run the fan-out.
// Locks: ClientMutex of a slot for its live list and every send to it; AudioMutex for its audio
// list; BindMutex alone (no slot lock held) for the bound-but-silent look-up; DeviceMutex of one
// slot while a free slot is claimed. Totals and online tests read other slots without locks:
// they are advisory.
// Not here: recordings (handed to remote playback through a hook; closed when none is linked),
// the talk relay's use of the audio list.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "foundation/clock.h"
#include "foundation/text.h"
#include "foundation/log.h"
#include "foundation/socket.h"
#include "foundation/time_text.h"
#include "mp4/pack_mp4.h"
#include "netsvc/users.h"
#include "stream/stream_internal.h"
#include "stream/stream_status.h"
#include "vcp/bind_manager.h"

namespace {

constexpr int kAppItemBudgetMs = 1000;
constexpr size_t kAppItemPasswordAt = 48;     // AppItem password field, masked in dumps
constexpr size_t kAppItemPasswordBytes = 32;
// StreamClientIsStale requires both this silence and the login age below to be exceeded before it
// calls a viewer stale.
constexpr time_t kStaleSendSec = 3;
constexpr time_t kStaleLoginSec = 10;
constexpr time_t kByteWindowSec = 600;
constexpr int kViewerTimeoutSec = 10;
// Shortest playback text that turns a login into a recording request; anything shorter, the empty
// text included, goes on as a live login. "2024-05-01+10:20:30" is exactly 19 characters, so it
// passes here, but AppPlayback still refuses it because no window handle follows.
constexpr size_t kPlaybackTextMin = 19;
constexpr time_t kClipSpanSec = 300;
// Values of AppItem.source that StreamServer_AppLogin dispatches on. Its log line prints them in
// hex, so 19 appears as 13 and 33 as 21.
constexpr uint8_t kSourceLive = 1;
constexpr uint8_t kSourceListen = 2;
constexpr uint8_t kSourceListen2 = 19;
constexpr uint8_t kSourceTalk = 33;

// Recording request: date, window handle and optional type joined by underscores.
bool AppPlayback(int sock, const AppItem& item, const sockaddr_in* peer, StreamMgr* mgr)
{
    // Each buffer is one byte larger than the 33-character limit in the sscanf format below,
    // leaving room for the terminator.
    char date[34] = {};
    char hwnd[34] = {};
    char type[34] = {};
    // "2024-05-01+10:20:30_1234_2" gives n = 3 with handle 1234 and type 2; without the last part
    // n = 2 and the type counts as 0. A date part longer than 33 characters stops before its
    // underscore, so n = 1 and the request is refused.
    int n = std::sscanf(item.playback, "%33[^_]_%33[^_]_%33s", date, hwnd, type);
    if (n < 2) {
        PutLogs("**** <Client> Playback, wrong parameters p(%s)\n", item.playback);
        close(sock);
        return false;
    }
    int kind = n == 3 ? std::atoi(type) : 0;
    int handle = std::atoi(hwnd);
    // Only carries the id into the index look-up; it is not one of the manager's slots. At most 12
    // bytes of the id are used, and strnlen ends the copy earlier for a shorter one. A missing
    // mapIdx hook is treated like a vehicle that was not found.
    StreamDevice scratch;
    std::memcpy(scratch.id, item.device_id, strnlen(item.device_id, 12));
    int idx = mgr->services.mapIdx != nullptr ? mgr->services.mapIdx(&scratch, date, 0) : -1;
    if (idx < 0) {
        PutLogs("**** <App> Playback, Dev[%s] Can't find idx in RDB, Date(%s)\n",
                LogPeerText(item.device_id).c_str(), date);
        close(sock);
        return false;
    }
    char ip[INET_ADDRSTRLEN];
    int port = 0;
    StreamPeerText(peer, ip, &port);
    PutLogs(
        "<App> Playback, Dev(%s) Date(%s) DevCh(%d) Hwnd(%d) Type(%d) Connected ... %s:%d ... "
        "MapIdx(%d)\n",
        LogPeerText(item.device_id).c_str(), date, item.channel, handle, kind, ip, port, idx);
    int ch_count = StreamDeviceKeyInt(scratch.id, "channel", 1);
    if (kind == 0) {
        // Type 0 is served through the hook. Once the hook has been called, sock belongs to it and
        // is neither used nor closed here.
        if (mgr->services.playbackRequest == nullptr) {
            close(sock);   // remote playback is not linked in
            return false;
        }
        mgr->services.playbackRequest(sock, handle, scratch.id, date, idx, 0, 1.0, 0, 0,
                                      item.channel, ch_count);
        return false;
    }
    if (kind != 2) {
        PutLogs("**** <App> Playback, Wrong Type(%d)\n", kind);
        close(sock);
        return false;
    }
    // Type 2: the vehicle uploads the clip and the clip receiver forwards it to this socket.
    StreamDevice* dev = StreamFindSlotById(mgr, scratch.id, false);
    if (dev == nullptr) {
        close(sock);
        return false;
    }
    // Copied under DeviceMutex because another login may swap the socket. A running cover job
    // refuses the newcomer only when no client socket is waiting; if one is, the newcomer goes on
    // and takes its place below.
    int waiting = 0;
    {
        OsaLock lock(&dev->DeviceMutex);
        waiting = dev->playbackSock;
    }
    if (dev->coverRunning != 0 && waiting == 0) {
        // Logged before the answer: a client that reads the 130 finds the reason already there.
        PutLogs("\n\n <App> [%s] Remote Playback is running\n", LogPeerText(dev->id).c_str());
        if (StreamServer_Reply(sock, kStreamReplyRefused)) {
            close(sock);
        }
        return false;
    }
    if (!StreamServer_Reply(sock, kStreamReplyAccepted)) {
        return false;
    }
    time_t t = 0;
    DateTimeStrToTime(date, &t, 1);
    PutLogs("<Client> Remote Playback device[%s] begin[%s]\n", LogPeerText(dev->id).c_str(), date);
    // The requested span starts at the parsed date and covers 300 seconds: a begin of 10:20:30
    // asks for the clip up to 10:25:30.
    BindAskDataCovering(dev->id, t, t + kClipSpanSec, 4, 1);
    int old = 0;
    {
        // From here the slot owns sock. The exchange is one step under the lock, so two clients
        // arriving together cannot both take the same old socket and close it twice. The close
        // itself waits until the lock is released.
        OsaLock lock(&dev->DeviceMutex);
        old = dev->playbackSock;
        dev->playbackSock = sock;
    }
    if (old > 0 && old != sock) {
        close(old);   // an earlier client that still waited for its clip
    }
    return false;
}

}  // namespace

// ---- helpers shared with the web logins ----------------------------------------------------
void StreamPeerText(const sockaddr_in* peer, char ip[INET_ADDRSTRLEN], int* port)
{
    // Filled in first, so a null peer still yields printable text and port 0, and callers can log
    // the result without a check.
    std::strcpy(ip, "0.0.0.0");
    *port = 0;
    if (peer != nullptr) {
        inet_ntop(AF_INET, &peer->sin_addr, ip, INET_ADDRSTRLEN);
        *port = ntohs(peer->sin_port);
    }
}

// The caller holds the slot's DeviceMutex, as StreamClaimSilentSlot does. Only the first 12 bytes
// decide whether this is a rename; giving a slot the name it already has keeps its parameter sets
// and leaves nameGen unchanged.
void StreamSlotNameLocked(StreamDevice* dev, const char* id)
{
    if (std::strncmp(dev->id, id, 12) != 0) {
        // Renamed: what the slot learned belongs to another vehicle.
        dev->paramSetsKnown = 0;
        dev->spsLen = 0;
        dev->ppsLen = 0;
        dev->nameGen.fetch_add(1);
    }
    // Clearing the whole field first removes the tail of a longer earlier id. It also means id
    // must not point into dev->id, since it would be wiped before the copy.
    std::memset(dev->id, 0, sizeof dev->id);
    std::memcpy(dev->id, id, strnlen(id, 12));
}

// Gives back a bool rather than the entry found, so no pointer into the bind list outlives
// BindMutex. The answer may already be outdated when the caller acts on it.
bool StreamIdIsBound(StreamMgr* mgr, const char* id)
{
    if (mgr == nullptr || mgr->services.bind == nullptr || StreamBindMutex(mgr) == nullptr) {
        return false;   // no bind manager handed over: nothing is bound
    }
    OsaLock bind(StreamBindMutex(mgr));
    return BindFindById(mgr->services.bind, id) != nullptr;
}

StreamDevice* StreamClaimSilentSlot(StreamMgr* mgr, const char* id)
{
    bool registered = IsRegisteredDevice(id);
    int first = registered ? 0 : kStreamRegisteredSlots;
    int last = registered ? kStreamRegisteredSlots : kStreamSlotCount;
    for (int pass = 0; pass < 2; ++pass) {
        for (int i = first; i < last; ++i) {
            StreamDevice* dev = mgr->slots[i];
            if (dev == nullptr) {
                continue;
            }
            OsaLock lock(&dev->DeviceMutex);
            if (!StreamSlotFree(dev) || (pass == 0 && !StreamIdMatch(dev->id, id))) {
                continue;
            }
            StreamSlotNameLocked(dev, id);
            // No day-file channel yet: the vehicle's login maps one (a slot's initial map index
            // is its own number, whose day-file entry may belong to another vehicle or none).
            dev->mapIndex = -1;
            return dev;
        }
    }
    return nullptr;
}

StreamClient StreamViewerRecord(int sock, const sockaddr_in* peer, const char* user, int channel,
                                int type, OSA_MutexHndl* list_lock)
{
    int flags = fcntl(sock, F_GETFL, 0);
    if (flags >= 0) {
        fcntl(sock, F_SETFL, flags & ~O_NONBLOCK);
    }
    struct timeval tv = {kViewerTimeoutSec, 0};
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // A reply (RTSP PLAY, the HTTP head) and the first frames behind it leave at once, not
    // after the peer's delayed acknowledgement of the reply.
    SocketSetNoDelay(sock);

    StreamClient c;
    c.fd = sock;
    char ip[INET_ADDRSTRLEN];
    int port = 0;
    StreamPeerText(peer, ip, &port);
    if (peer != nullptr) {
        c.addr = *peer;
    }
    StrCopyN(c.ip, ip, sizeof c.ip);
    c.port = port;
    c.loginTime = ClockNow();
    c.windowStart = c.loginTime;
    StrCopyN(c.user, user != nullptr ? user : "", sizeof c.user);
    c.channel = channel;
    c.type = uint8_t(type);
    c.flag = 1;
    c.lock = list_lock;
    return c;
}

// ---- drop rules ------------------------------------------------------------------------------
bool StreamClientIsStale(const StreamClient* c, time_t now)
{
    // Both limits are strict. With a login at 100 and the last send at 108, the viewer is kept at
    // 111 (only 3 seconds silent) and is stale at 112. The login age gives a new viewer time to
    // receive its first data.
    return now - c->lastSend > kStaleSendSec && now - c->loginTime > kStaleLoginSec;
}

void StreamClientCountSend(StreamDevice* dev, StreamClient* c, int len, time_t now)
{
    if (len > 0) {
        gStreamBytesSent.fetch_add(uint64_t(len), std::memory_order_relaxed);
    }
    c->lastSend = now;
    if (dev != nullptr) {
        dev->lastLiveSend = now;
    }
    if (now - c->windowStart >= kByteWindowSec) {
        c->windowStart = now;
        c->sentBytes = uint32_t(len);
    } else {
        c->sentBytes += uint32_t(len);
    }
}

// The caller must keep the list locked from choosing pos until this returns. Later entries move
// down by one after the delete, so a loop dropping several viewers must run backwards or stay at
// the same position. A position without an entry is ignored.
void StreamDropClientAt(StreamDevice* /*dev*/, list_t* list, unsigned pos, bool set_update)
{
    auto* c = static_cast<StreamClient*>(list_get_at(list, pos));
    if (c == nullptr) {
        return;
    }
    // Session 0 is a valid one, hence the test against negative values.
    if (c->type == kClientTypeMp4 && c->mp4Session >= 0) {
        Mp4Quit(c->mp4Session);
        c->mp4Session = -1;
        c->mp4Ready = 0;
    }
    if (c->fd > 0) {
        close(c->fd);
    }
    // Everything the record owns is released before list_delete_at, because c refers to the list's
    // element and must not be read after the delete.
    StreamViewerOutFree(c);
    list_delete_at(list, pos);
    if (set_update) {
        StreamMarkUpdate();
    }
}

// Locks the ClientMutex of each slot in turn, so call it without holding one: two callers that
// each held a slot could wait for each other. The sum is no snapshot, since lists already counted
// may change meanwhile. Audio lists are not included.
int StreamLiveTotal(StreamMgr* mgr)
{
    int total = 0;
    for (int i = 0; i < kStreamSlotCount; ++i) {
        StreamDevice* dev = mgr->slots[i];
        if (dev != nullptr) {
            OsaLock lock(&dev->ClientMutex);
            total += int(dev->clientList.count);
        }
    }
    return total;
}

StreamDevice* StreamFindOnlineSlot(StreamMgr* mgr, const char* id)
{
    return StreamFindSlotById(mgr, id, true);
}

// ---- adding a viewer -------------------------------------------------------------------------
bool StreamServer_LoginAddClient(int sock, const sockaddr_in* peer, const char* user,
                                 StreamDevice* dev, int channel, int live_total, int type,
                                 bool live, uint8_t source, const char* asked_id)
{
    StreamClient c = StreamViewerRecord(sock, peer, user, channel, type,
                                        live ? &dev->ClientMutex : &dev->AudioMutex);
    c.Source = type == kClientTypeApp ? source : 0;
    if (asked_id != nullptr) {
        StrCopyN(c.askedId, asked_id, sizeof c.askedId);
    }

    list_t* list = live ? &dev->clientList : &dev->audioList;
    {
        OsaLock lock(c.lock);
        list_append(list, &c);
        dev->videoWanted = 1;
        dev->voiceWanted = 1;
        PutLogs("<%s> Live, Dev[%s] accept client #%d(%s:%d), count[%d], live-total[%d]\n",
                type == kClientTypeWs ? "Ws" : "AppClient", LogPeerText(dev->id).c_str(), sock,
                c.ip, c.port, int(list->count), live_total);
    }
    if (live) {
        StreamWakeDevice(dev);   // its first frames go out now (the channel's GOP cache)
    }
    return true;
}

// ---- application login -----------------------------------------------------------------------
bool StreamServer_AppLogin(int sock, uint8_t* buf, const sockaddr_in* peer, StreamMgr* mgr)
{
    // The service head is already in buf; the rest is received behind it, and AppItemDecode then
    // reads the item from the start of buf. The buffer therefore has to hold kAppItemSize bytes.
    constexpr int kRest = int(kAppItemSize - kServiceHeadSize);
    int got = StreamLoginRecv(mgr, sock, buf, kServiceHeadSize, kRest, kAppItemBudgetMs);
    if (got < kRest) {
        PutLogs("**** <Client> AppItem %d/%d Data isn't enough\n", got, kRest);
        // The dump starts after the head, so the password offset, 48 from the start of the item,
        // is reduced by the head size to mask the right bytes.
        StreamHexDumpMasked(buf + kServiceHeadSize, got, kAppItemPasswordAt - kServiceHeadSize,
                            kAppItemPasswordBytes);
        close(sock);
        return false;
    }
    AppItem item = AppItemDecode(buf);
    char ip[INET_ADDRSTRLEN];
    int port = 0;
    StreamPeerText(peer, ip, &port);

    // Checked before the playback branch, so recordings need the same right to the vehicle as live
    // viewing.
    if (!UserHasDevice(item.user_id, item.password, item.device_id, nullptr)) {
        PutLogs("**** <Client> User(%s) Pass(%s) has no right to Dev(%s), refused ... %s:%d\n",
                LogPeerText(item.user_id).c_str(), LogMaskSecret(item.password),
                LogPeerText(item.device_id).c_str(), ip, port);
        if (StreamServer_Reply(sock, kStreamReplyRefused)) {
            close(sock);
        }
        return true;
    }
    if (std::strlen(item.playback) >= kPlaybackTextMin) {
        return AppPlayback(sock, item, peer, mgr);
    }

    PutLogs("<App> Live, Id(%s) Pass(%s) DeviceId(%s) ch(%d) src(%02x) Connected ... %s:%d\n",
            LogPeerText(item.user_id).c_str(), LogMaskSecret(item.password),
            LogPeerText(item.device_id).c_str(), item.channel, item.source, ip, port);
    int total = StreamLiveTotal(mgr);
    StreamDevice* target = StreamFindOnlineSlot(mgr, item.device_id);
    char id12[13] = {};
    std::memcpy(id12, item.device_id, 12);

    // The vehicle is online and there is room. The accepted reply must go out before the viewer
    // joins a list, because from then on a device thread may send media to the same socket and the
    // client would read that first.
    if (target != nullptr && total < kStreamMaxLiveViewers) {
        if (!StreamServer_Reply(sock, kStreamReplyAccepted)) {
            return true;
        }
        switch (item.source) {
        case kSourceLive:
            target->videoWanted = 1;
            StreamServer_LoginAddClient(sock, peer, item.name, target, item.channel, total,
                                        kClientTypeApp, true, item.source, item.device_id);
            return true;
        case kSourceListen:
        case kSourceListen2:
            StreamServer_LoginAddClient(sock, peer, item.name, target, item.channel, total,
                                        kClientTypeApp, false, item.source, item.device_id);
            target->voiceWanted = 1;
            BindControlVideoAudio(target->id, target->videoWanted, target->talkWanted, 1);
            return true;
        case kSourceTalk:
            StreamServer_LoginAddClient(sock, peer, item.name, target, item.channel, total,
                                        kClientTypeApp, false, item.source, item.device_id);
            target->talkWanted = 1;
            BindControlVideoAudio(target->id, target->videoWanted, 1, 1);
            return true;
        default:
            close(sock);
            return true;
        }
    }
    // Reached when the viewer limit is met, whether or not the vehicle is online. Only a live
    // request gets a refusal reply; other sources are just closed.
    if (total >= kStreamMaxLiveViewers) {
        if (item.source == kSourceLive) {
            PutLogs("**** <Client> Live, cline count[%d] Dev[%s] can't accept more client\n", total,
                    LogPeerText(item.device_id).c_str());
            if (StreamServer_Reply(sock, kStreamReplyRefused)) {
                close(sock);
            }
            return true;
        }
        close(sock);
        return true;
    }
    // Listening and talking need an online vehicle; only a live viewer may wait on a slot for one
    // that is bound but silent.
    if (item.source != kSourceLive) {
        close(sock);
        return true;
    }
    PutLogs("#### <App> Check device id[%s] if exists in bind list \n",
            LogPeerText(item.device_id).c_str());
    if (!StreamIdIsBound(mgr, id12)) {
        close(sock);
        PutLogs("**** <App> Live, Dev[%s] not found, no bind either, live cnt = [%d]\n",
                LogPeerText(item.device_id).c_str(), total);
        return true;
    }
    StreamDevice* dev = StreamClaimSilentSlot(mgr, id12);
    if (dev == nullptr) {
        if (StreamServer_Reply(sock, kStreamReplyRefused)) {
            close(sock);
        }
        return true;
    }
    // The slot has been named by now, and the reply again comes before the viewer is added, for
    // the same reason as with an online vehicle.
    if (!StreamServer_Reply(sock, kStreamReplyAccepted)) {
        return true;
    }
    StreamServer_LoginAddClient(sock, peer, item.name, dev, item.channel, total, kClientTypeApp,
                                true, item.source, item.device_id);
    BindControlVideoAudio(dev->id, 1, 0, 0);
    return true;
}

// ---- viewer list callbacks ---------------------------------------------------------------------
int ClientConnComparator(const void* key, const void* el)
{
    const auto* a = static_cast<const StreamClient*>(key);
    const auto* b = static_cast<const StreamClient*>(el);
    char ta[30];
    char tb[30];
    // The longest text is 16 + 1 + 11 characters plus the terminator, 29 bytes, so it fits. The
    // precision also stops the read at 16 bytes of the ip field.
    std::snprintf(ta, sizeof ta, "%.16s:%d", a->ip, a->port);
    std::snprintf(tb, sizeof tb, "%.16s:%d", b->ip, b->port);
    return std::strcmp(ta, tb);
}

size_t ClientConnMeter(const void* /*el*/)
{
    return sizeof(StreamClient);
}
