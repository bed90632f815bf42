// Vehicle stream intake: the vehicle login (StreamServer_CarLogin) and the per-slot device
// thread (DeviceServiceThd) that reads frames from every channel socket of its slot.
//
// Threads: the listener runs the login; one DeviceServiceThd per slot. The device thread waits
// in one poll() on all of its channel sockets plus the slot's wake event (a login writes it),
// with a 500 ms upper bound so that the silence (30 s), sweep (30 s) and key-reload (30 s)
// rules are checked against the movable clock. Reads are non-blocking and resumable: a partial
// head or payload stays in the channel's buffer until the rest arrives.
// Locks: the thread reads Sock without a lock and changes it under DeviceMutex; fan-out senders
// take ClientMutex; bound-device data is copied under BindMutex (never while a slot lock is
// held).
// Memory: a channel's 256 KiB buffer is allocated when that channel first has a socket and kept
// for the life of the thread; frames are never copied between read and fan-out.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <vector>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "foundation/clock.h"
#include "foundation/text.h"
#include "foundation/log.h"
#include "foundation/config.h"
#include "foundation/database.h"
#include "foundation/media_buffer.h"
#include "foundation/rtp_h264.h"
#include "netsvc/users.h"
#include "stream/stream_internal.h"
#include "stream/stream_status.h"
#include "stream/stream_rtsp.h"
#include "stream/stream_web.h"
#include "vcp/bind_manager.h"

namespace {

constexpr int kDevItemBudgetMs = 1000;
constexpr int kDevicePollMaxMs = 500;
// A slot with no channel socket, no viewer and no pending output has nothing to time: it waits
// on its wake event only (a login, a clip upload and quit write it).
constexpr int kDeviceIdlePollMs = 60000;
constexpr time_t kSilenceSec = 30;
constexpr time_t kSweepSec = 30;
constexpr time_t kKeysSec = 30;
constexpr time_t kSweepStaleSec = 20;
constexpr int kFramesPerTurn = 16;       // fairness between the channels of one slot
constexpr int kReplyBudgetMs = 1000;
constexpr size_t kDevItemPasswordAt = 112;    // DevItem password field, masked in dumps
constexpr size_t kDevItemPasswordBytes = 32;

struct ChannelState {
    uint8_t* buf = nullptr;     // kStreamChannelBufferSize, allocated on first connect
    FrameReader rd;
    time_t lastFrame = 0;       // 0 until the first complete frame
    int sock = 0;               // the socket the reader state belongs to
};

struct DeviceThreadState {
    ChannelState ch[kStreamSockCount];
    time_t lastSweep = 0;
    time_t lastKeys = 0;
    bool haveBase = false;
    uint64_t baseMs = 0;
    uint32_t ssrc = 0;
    uint32_t putFailures = 0;   // ring refusals (logged on the first after a success)
    bool lastPutFailed = false;
    std::vector<int> pendingFds;        // viewers with output pending (this pass)
    std::vector<struct pollfd> pfds;    // the pass's poll set: channels, wake event, viewers
};

int ReadKeysIntoSlot(StreamDevice* dev)
{
    dev->REC_V = StreamDeviceKeyInt(dev->id, "recenable", 0);
    dev->REC_A = StreamDeviceKeyInt(dev->id, "recaudio", 0);
    dev->channelCount = StreamDeviceKeyInt(dev->id, "channel", 1);
    return 1;
}

// Reads the slot's keys, logs the login ("found" or "add") and stores the accepted socket, the
// login time and record in the slot; in the unregistered range the channel count is raised to
// the login channel. Caller holds DeviceMutex.
void StoreLogin(StreamDevice* dev, const char* how, int sock, const DevItem& item,
                const uint8_t* raw, const sockaddr_in* peer)
{
    int ch = item.channel;
    ReadKeysIntoSlot(dev);
    PutLogs("<Device> Login %s, Id[%s] REC_V[%d] REC_A[%d] Ch[%d]\n", how,
            LogPeerText(dev->id).c_str(), dev->REC_V.load(), dev->REC_A.load(), ch);
    int old = dev->Sock[ch];
    dev->Sock[ch] = sock;
    if (old != 0 && old != sock) {
        StreamRetireSocketLocked(dev, ch, old);
    }
    dev->loginTime = ClockNow();
    dev->recvBytes = 0;
    if (peer != nullptr) {
        dev->peerAddr = *peer;
    }
    std::memcpy(dev->loginRecord, raw, kDevItemSize);
    if (dev->unregistered && dev->channelCount < ch) {
        dev->channelCount = ch;
    }
}

// Answers 128 to a stored login; when the answer cannot be sent the socket is taken out of the
// slot again before it is closed, so no other connection can inherit its number there.
bool AcceptLogin(StreamMgr* mgr, StreamDevice* dev, int sock, int ch)
{
    StreamMapBindDev(mgr, dev);
    uint8_t out[kStreamReplySize];
    StreamReplyEncode(kStreamReplyAccepted, out);
    if (!StreamSendAll(sock, out, int(sizeof out), kReplyBudgetMs)) {
        PutLogs("\n\n\n**** <Client> Reply OK Failed\n\n\n");
        OsaLock lock(&dev->DeviceMutex);
        if (dev->Sock[ch] == sock) {
            dev->Sock[ch] = 0;
            StreamRetireSocketLocked(dev, ch, sock);
        }
        return true;
    }
    StreamWakeDevice(dev);
    return true;
}

}  // namespace

void StreamRetireSocketLocked(StreamDevice* dev, int ch, int fd)
{
    if (ch >= 0 && ch < kStreamSockCount && dev->ownedSock[ch] == fd) {
        shutdown(fd, SHUT_RDWR);   // the device thread sees the change and closes it
        return;
    }
    close(fd);
}

// ---- vehicle login ---------------------------------------------------------------------------
bool StreamServer_CarLogin(int sock, uint8_t* buf, const sockaddr_in* peer, StreamMgr* mgr)
{
    constexpr int kRest = int(kDevItemSize - kServiceHeadSize);
    int got = StreamLoginRecv(mgr, sock, buf, kServiceHeadSize, kRest, kDevItemBudgetMs);
    if (got < kRest) {
        PutLogs("**** <Device> DevItem %d/%d Data isn't enough\n", got, kRest);
        StreamHexDumpMasked(buf + kServiceHeadSize, got, kDevItemPasswordAt - kServiceHeadSize,
                            kDevItemPasswordBytes);
        close(sock);
        return false;
    }
    DevItem item = DevItemDecode(buf);
    char ip[INET_ADDRSTRLEN] = "0.0.0.0";
    int port = 0;
    if (peer != nullptr) {
        inet_ntop(AF_INET, &peer->sin_addr, ip, sizeof ip);
        port = ntohs(peer->sin_port);
    }
    PutLogs("<Device> Id(%s) User(%s) Pass(%s) Ch(%d) Connected In ... %s:%d\n",
            LogPeerText(item.id).c_str(), LogPeerText(item.user).c_str(),
            LogMaskSecret(item.password), item.channel, ip, port);
    if (item.channel > 9) {
        PutLogs("\n\n**** <Device> devitem channel = %d, it is ilegal\n\n", item.channel);
        StreamHexDumpMasked(buf, int(kDevItemSize), kDevItemPasswordAt, kDevItemPasswordBytes);
        close(sock);
        return false;
    }
    char id12[13] = {};
    std::memcpy(id12, item.id, 12);
    // Channel 0 is never served (channels 1 to the channel count are): refused, so that no
    // slot keeps a socket that nobody reads or closes.
    if (item.channel == 0) {
        PutLogs("**** <Device> Id[%s] channel %d is not served, refused\n",
                LogPeerText(id12).c_str(), item.channel);
        uint8_t no[kStreamReplySize];
        StreamReplyEncode(kStreamReplyRefused, no);
        StreamSendAll(sock, no, int(sizeof no), kReplyBudgetMs);
        close(sock);
        return true;
    }

    // A whole-entry match of the registered list: an id that is only part of a listed id is
    // not registered.
    bool registered = IsRegisteredDevice(id12);
    int first = registered ? 0 : kStreamRegisteredSlots;
    int last = registered ? kStreamRegisteredSlots : kStreamSlotCount;
    if (registered) {
        PutLogs("<Device> device[%s] is registered\n", LogPeerText(id12).c_str());
    } else {
        PutLogs("**** <Device> device[%s] isn't registered\n", LogPeerText(id12).c_str());
    }
    int ch = item.channel;

    // Known device: the slot that already carries its id, an exact match first.
    for (int pass = 0; pass < 2; ++pass) {
        for (int i = first; i < last; ++i) {
            StreamDevice* dev = mgr->slots[i];
            bool found = false;
            {
                OsaLock lock(&dev->DeviceMutex);
                if (pass == 0 ? StreamIdExact(dev->id, id12) : StreamIdMatch(dev->id, id12)) {
                    found = true;
                    StoreLogin(dev, "found", sock, item, buf, peer);
                    // A slot a viewer named before the vehicle came has no day-file channel:
                    // without one its recording would be filed under nobody's id.
                    if (dev->mapIndex < 0 && dev->REC_V != 0 && !dev->unregistered &&
                        mgr->services.mapIdx != nullptr) {
                        int idx = mgr->services.mapIdx(dev, nullptr, 0);
                        PutLogs("<Device> [%s] map to idx[%d]\n", LogPeerText(dev->id).c_str(),
                                idx);
                    }
                }
            }
            if (found) {
                return AcceptLogin(mgr, dev, sock, ch);
            }
        }
    }

    // New device: the first slot of the range with no connection at all.
    if (std::strlen(id12) >= 8) {
        for (int i = first; i < last; ++i) {
            StreamDevice* dev = mgr->slots[i];
            bool taken = false;
            {
                OsaLock lock(&dev->DeviceMutex);
                if (StreamSlotFree(dev)) {
                    taken = true;
                    StreamSlotNameLocked(dev, id12);
                    // Only a registered vehicle that records takes a channel of the day file
                    // (20 at most): others would use them up for good.
                    bool records = !dev->unregistered &&
                                   StreamDeviceKeyInt(id12, "recenable", 0) != 0;
                    if (!records) {
                        dev->mapIndex = -1;
                    } else if (mgr->services.mapIdx != nullptr) {
                        int idx = mgr->services.mapIdx(dev, nullptr, 0);
                        if (idx < 0) {
                            PutLogs("**** <Device> Id[%s] map idx failed.\n",
                                    LogPeerText(dev->id).c_str());
                        } else {
                            PutLogs("<Device> [%s] map to idx[%d]\n", LogPeerText(dev->id).c_str(),
                                    idx);
                        }
                    }
                    StoreLogin(dev, "add", sock, item, buf, peer);
                }
            }
            if (taken) {
                return AcceptLogin(mgr, dev, sock, ch);
            }
        }
    } else {
        PutLogs("**** <Device> Id[%s] length is not right\n", LogPeerText(id12).c_str());
    }
    uint8_t out[kStreamReplySize];
    StreamReplyEncode(kStreamReplyRefused, out);
    StreamSendAll(sock, out, int(sizeof out), kReplyBudgetMs);
    PutLogs("**** <Device> Not enough service thread\n");
    close(sock);
    return true;
}

// ---- stale-viewer sweep ----------------------------------------------------------------------
void CloseAllClient(StreamDevice* dev)
{
    time_t now = ClockNow();
    OsaLock lock(&dev->ClientMutex);
    unsigned pos = 0;
    while (pos < dev->clientList.count) {
        auto* c = static_cast<StreamClient*>(list_get_at(&dev->clientList, pos));
        // A viewer that was never sent anything counts from its login, so a sweep right after
        // it joined does not drop it.
        time_t last = c->lastSend != 0 ? c->lastSend : c->loginTime;
        if (now - last > kSweepStaleSec) {
            StreamDropClientAt(dev, &dev->clientList, pos, true);
            continue;
        }
        ++pos;
    }
}

namespace {

// True when the peer of sock closed its side or the connection failed (nothing is consumed).
bool PeerGone(int sock)
{
    uint8_t b;
    ssize_t k = recv(sock, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    return k == 0 || (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

}  // namespace

void StreamSweepAudioList(StreamDevice* dev)
{
    time_t now = ClockNow();
    OsaLock lock(&dev->AudioMutex);
    unsigned pos = 0;
    while (pos < dev->audioList.count) {
        auto* c = static_cast<StreamClient*>(list_get_at(&dev->audioList, pos));
        time_t last = c->lastSend != 0 ? c->lastSend : c->loginTime;
        if (c->fd <= 0 || PeerGone(c->fd) || now - last > kSweepStaleSec) {
            StreamDropClientAt(dev, &dev->audioList, pos, true);
            continue;
        }
        ++pos;
    }
}

// ---- device thread ---------------------------------------------------------------------------
namespace {

void ChannelForget(ChannelState* cs)
{
    FrameReaderReset(&cs->rd);
    cs->lastFrame = 0;
}

void CloseChannel(StreamDevice* dev, DeviceThreadState* st, int d, const char* reason,
                  bool pause)
{
    ChannelState* cs = &st->ch[d];
    int fd = cs->sock;
    ChannelForget(cs);
    PutLogs("**** <Device> [%d][%s] ch%d Close fd[%d], Close Client [%s]\n", dev->index,
            LogPeerText(dev->id).c_str(), d, fd, reason);
    CloseAllClient(dev);
    {
        OsaLock lock(&dev->DeviceMutex);
        if (dev->Sock[d] == fd) {
            dev->Sock[d] = 0;
        }
        dev->ownedSock[d] = 0;
        dev->bindDevice = nullptr;
    }
    if (fd > 0) {
        close(fd);
    }
    cs->sock = 0;
    StreamMarkUpdate();
    if (pause) {
        poll(nullptr, 0, 1);
    }
}

void LearnParamSets(StreamDevice* dev, const uint8_t* payload, uint32_t len)
{
    uint8_t sps[kStreamParamSetRoom];
    uint8_t pps[kStreamParamSetRoom];
    uint32_t sl = 0;
    uint32_t pl = 0;
    if (FrameFindParamSets(payload, len, sps, &sl, pps, &pl)) {
        std::memcpy(dev->sps, sps, sl);
        std::memcpy(dev->pps, pps, pl);
        dev->spsLen = sl;
        dev->ppsLen = pl;
    } else {
        PutLogs("**** <Device> %s, [%d][%s] can't find sps/pps, use default\n", "DeviceServiceThd",
                dev->index, LogPeerText(dev->id).c_str());
        std::memcpy(dev->sps, kDefaultSps, sizeof kDefaultSps);
        std::memcpy(dev->pps, kDefaultPps, sizeof kDefaultPps);
        dev->spsLen = sizeof kDefaultSps;
        dev->ppsLen = sizeof kDefaultPps;
    }
    dev->paramSetsKnown = 1;
}

void RecordFrame(StreamMgr* mgr, StreamDevice* dev, DeviceThreadState* st, uint8_t* buf,
                 uint32_t frame_len, const FrameHead& head, int kind, int fps)
{
    uint8_t gps[kStreamPositionTrailerSize] = {};
    uint8_t event_mark = 0;
    StreamBindPosition(mgr, dev->id, gps, &event_mark);
    // The buffer has room for the trailer behind the largest payload.
    std::memcpy(buf + frame_len, gps, sizeof gps);
    uint32_t total = frame_len + uint32_t(sizeof gps);
    if (dev->unregistered) {
        return;
    }
    MediaTag tag;
    tag.kind = uint8_t(kind);
    tag.frame_rate = uint16_t(fps);
    tag.sec = head.sec;
    tag.usec = head.usec;
    tag.length = total;
    tag.channel = head.channel;
    uint8_t tag_bytes[kMediaTagSize];
    MediaTagEncode(tag, tag_bytes);
    char id16[16] = {};
    std::memcpy(id16, dev->id, strnlen(dev->id, 12));
    int full = 0;
    if (mgr->services.mediaRing == nullptr) {
        return;
    }
    AddMediaBuf(mgr->services.mediaRing, dev->mapIndex, id16, buf, total, tag_bytes, event_mark, 0, &full);
    if (full) {
        dev->bufferFull = 1;
        ++st->putFailures;
        if (!st->lastPutFailed) {
            PutLogs("**** <Device> Put Buffer Failed [%s], Full\n", LogPeerText(dev->id).c_str());
        }
        st->lastPutFailed = true;
    } else {
        st->lastPutFailed = false;
    }
}

// One complete frame in cs->buf. Returns false when the channel was closed.
bool HandleFrame(StreamMgr* mgr, StreamDevice* dev, DeviceThreadState* st, int d)
{
    ChannelState* cs = &st->ch[d];
    uint8_t* buf = cs->buf;
    const FrameHead head = cs->rd.head;
    uint32_t len = head.length;
    uint32_t frame_len = uint32_t(kFrameHeadSize) + len;
    const uint8_t* payload = buf + kFrameHeadSize;
    time_t now = ClockNow();
    cs->lastFrame = now;
    dev->lastFrameTime = now;
    FrameReaderReset(&cs->rd);

    int fps = FrameRateClamp(head.fps);
    bool video = head.type == 'V';
    bool key = video && FrameIsKey(payload, len);
    int kind = video ? (key ? 0 : 1) : 3;
    if (video) {
        FrameHeadSetSeq(buf, dev->videoSeq[d]++);
    } else {
        FrameHeadSetSeq(buf, dev->audioSeq[d]++);
    }
    if (key && !dev->paramSetsKnown) {
        LearnParamSets(dev, payload, len);
    }

    int ch = head.channel;
    uint64_t cap_us = uint64_t(head.sec) * 1000000u + head.usec;
    // One walk over the viewers for every kind but HTTP-MP4 (each of those has its own
    // writer); each frame is encoded once per kind and queued by reference.
    StreamFrameIn in;
    in.frame = buf;
    in.payloadLen = len;
    in.ch = ch;
    in.video = video;
    in.key = video && (key || H264FrameHasIdr(payload, len));
    in.codec = head.codec;
    in.ssrc = st->ssrc;
    if (video) {
        uint64_t ms = uint64_t(head.sec) * 1000u + head.usec / 1000u;
        if (!st->haveBase) {
            st->haveBase = true;
            st->baseMs = ms;
        }
        in.rtpTimeMs = uint32_t(ms - st->baseMs);
        if (ch >= 0 && ch < kStreamSockCount) {
            dev->lastVideoTime[ch] = uint32_t(cap_us);
        }
    } else if (ch >= 0 && ch < kStreamSockCount) {
        dev->lastAudioTime[ch] = uint32_t(cap_us);
    }
    StreamDeliverFrame(dev, in);
    if (ch != 0 && (video || head.codec == 5 || head.codec == 8)) {
        int duration = video ? 1000 / fps : 128;
        StreamSendClientMp4(dev, buf, int(len), key ? 1 : 0, video ? 0 : 1, fps, ch, duration);
    }

    unsigned viewers = 0;
    {
        OsaLock lock(&dev->ClientMutex);
        viewers = dev->clientList.count;
    }
    if (dev->REC_V == 0 && viewers == 0) {
        dev->lastLiveSend = 0;
        BindDisableVideoAudio(dev->id);
        CloseChannel(dev, st, d, "No Record + No watch", false);
        PutLogs("<%s> dev->Sock[%d] = %d\n", "DeviceServiceThd", d, dev->Sock[d].load());
        return false;
    }
    if (dev->REC_V != 0 && dev->mapIndex >= 0) {
        RecordFrame(mgr, dev, st, buf, frame_len, head, kind, fps);
    }
    dev->recvBytes += frame_len;
    return true;
}

// Reads what the socket has for channel d (non-blocking). Returns false when it was closed.
bool ServeChannel(StreamMgr* mgr, StreamDevice* dev, DeviceThreadState* st, int d)
{
    ChannelState* cs = &st->ch[d];
    for (int frames = 0; frames < kFramesPerTurn;) {
        uint32_t want = cs->rd.need();
        ssize_t k = recv(cs->sock, cs->buf + cs->rd.have, want, MSG_DONTWAIT);
        if (k < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                // Acknowledge what was read at once. A vehicle that sends with Nagle's rule holds
                // the tail of a frame until its last segment is acknowledged, and a delayed
                // acknowledgement (up to 40 ms) would hold that frame for every viewer.
                int one = 1;
                setsockopt(cs->sock, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
                return true;
            }
            CloseChannel(dev, st, d, cs->rd.head_done ? "dev timeout 3" : "dev timeout 2", true);
            return false;
        }
        if (k == 0) {
            // Orderly close: poll would report the socket readable forever, so the channel is
            // closed now rather than by the silence rule.
            CloseChannel(dev, st, d, "dev closed", true);
            return false;
        }
        gStreamBytesReceived.fetch_add(uint64_t(k), std::memory_order_relaxed);
        FrameReadStatus s = FrameReaderAdvance(&cs->rd, cs->buf, size_t(k));
        if (s == FrameReadStatus::kBadSize) {
            CloseChannel(dev, st, d, "dev size failed", true);
            return false;
        }
        if (s == FrameReadStatus::kFrame) {
            ++frames;
            if (!HandleFrame(mgr, dev, st, d)) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace

void* DeviceServiceThd(void* arg)
{
    auto* dev = static_cast<StreamDevice*>(arg);
    StreamMgr* mgr = dev->manager != nullptr ? dev->manager : gStreamMgr;
    auto* st = new DeviceThreadState();
    dev->thread = st;
    st->ssrc = (uint32_t(std::rand()) << 16) | uint32_t(std::rand() & 0xFFFF);
    if (mgr->startDelayMs > 0) {
        struct pollfd w = {dev->wakeFd, POLLIN, 0};
        poll(&w, 1, int(mgr->startDelayMs));
    }
    PutLogs("<Device> [%d] Thread Started\n", dev->index);
    st->lastSweep = ClockNow();
    st->lastKeys = ClockNow();

    while (!dev->quit) {
        dev->loopCount.fetch_add(1, std::memory_order_relaxed);
        time_t now = ClockNow();
        int count = StreamServedChannels(dev->channelCount);

        // Clip upload: started by this thread, run by the clip receiver.
        if (dev->Sock[kStreamClipSock] != 0 && dev->clipIsUpload != 0 && dev->coverRunning == 0 &&
            mgr->services.coverThd != nullptr && mgr->services.coverCheck != nullptr) {
            // Marked running, counted and the vehicle marked covering before the receiver
            // exists: a receiver that ends at once clears the marks after they were set.
            dev->coverRunning = dev->coverType;
            dev->clipIsUpload = 0;   // the receiver owns this upload; the next one marks anew
            ++dev->coverCount;
            StreamMapBindDev(mgr, dev);
            {
                OsaLock bind(StreamBindMutex(mgr));
                BindDevice* b = BindFindById(mgr->services.bind, dev->id);
                if (b != nullptr) {
                    PutLogs("<Device> Mark dev[%s] is covering\n", LogPeerText(dev->id).c_str());
                    b->covering = dev->coverType;
                }
            }
            OSA_ThrHndl thr;
            int rc = OSA_thrCreate(&thr, mgr->services.coverThd, OSA_thrMiddlePri(), 0, dev);
            if (rc != 0) {
                PutLogs("**** <Stream> Create App Service Thread Fail\n");
                std::fprintf(stderr, "%s\n", std::strerror(rc));
                if (mgr->services.fatal != nullptr) {
                    mgr->services.fatal(rc);
                }
                continue;   // without an exit service: the next pass tries again
            }
            dev->coverThread = thr;
            PutLogs("<Device> Create DeviceCoverThd ok\n");
        }
        if (now - st->lastSweep > kSweepSec) {
            CloseAllClient(dev);
            StreamSweepAudioList(dev);
            st->lastSweep = now;
        }
        if (now - st->lastKeys > kKeysSec) {
            char id[13];
            {
                OsaLock lock(&dev->DeviceMutex);
                std::memcpy(id, dev->id, sizeof id);
            }
            dev->REC_V = StreamDeviceKeyInt(id, "recenable", 0);
            dev->REC_A = StreamDeviceKeyInt(id, "recaudio", 0);
            if (dev->REC_V != 0 && !dev->unregistered && dev->mapIndex < 0 &&
                mgr->services.mapIdx != nullptr) {
                // Recording switched on since the login: the day-file channel now.
                OsaLock lock(&dev->DeviceMutex);
                int idx = mgr->services.mapIdx(dev, nullptr, 0);
                PutLogs("<Device> [%s] map to idx[%d]\n", LogPeerText(dev->id).c_str(), idx);
            }
            st->lastKeys = now;
            PutLogs("#### <%s> [%s] RV[%d] RA[%d]\n", "DeviceServiceThd", LogPeerText(id).c_str(),
                    dev->REC_V.load(), dev->REC_A.load());
        }

        struct pollfd pfds[kStreamSockCount + 1];
        int chan[kStreamSockCount + 1];
        int n = 0;
        pfds[n] = {dev->wakeFd, POLLIN, 0};
        chan[n++] = 0;
        for (int d = 1; d <= count; ++d) {
            int fd = dev->Sock[d];
            ChannelState* cs = &st->ch[d];
            if (d == kStreamClipSock && dev->coverRunning != 0) {
                continue;   // entry 9 belongs to the clip receiver while it runs
            }
            if (fd != cs->sock) {
                // Replaced or taken away: the old socket was shut down for this thread to
                // close; a new connection starts with a fresh head.
                OsaLock lock(&dev->DeviceMutex);
                fd = dev->Sock[d];
                if (cs->sock != 0) {
                    close(cs->sock);
                }
                ChannelForget(cs);
                cs->sock = fd;
                dev->ownedSock[d] = fd;
            }
            if (fd == 0) {
                continue;
            }
            if (cs->buf == nullptr) {
                cs->buf = static_cast<uint8_t*>(std::malloc(kStreamChannelBufferSize));
                if (cs->buf == nullptr) {
                    CloseChannel(dev, st, d, "no memory", true);
                    continue;
                }
            }
            if (cs->lastFrame != 0 && now - cs->lastFrame > kSilenceSec) {
                CloseChannel(dev, st, d, "timeout 1", true);
                continue;
            }
            pfds[n] = {fd, POLLIN, 0};
            chan[n++] = d;
        }
        // Viewers with output pending: their write readiness wakes this thread too.
        StreamDeliverPendingFds(dev, &st->pendingFds);
        st->pfds.assign(pfds, pfds + n);
        for (int fd : st->pendingFds) {
            st->pfds.push_back({fd, POLLOUT, 0});
        }
        int wait = kDevicePollMaxMs;
        if (n == 1 && st->pendingFds.empty() && dev->coverRunning == 0) {
            bool viewers;
            {
                OsaLock lock(&dev->ClientMutex);
                viewers = dev->clientList.count != 0;
            }
            if (!viewers) {
                OsaLock lock(&dev->AudioMutex);
                viewers = dev->audioList.count != 0;
            }
            if (!viewers) {
                wait = kDeviceIdlePollMs;
            }
        }
        int r = poll(st->pfds.data(), nfds_t(st->pfds.size()), wait);
        if (r <= 0) {
            if (!st->pendingFds.empty()) {
                StreamDeliverFlushAll(dev);
            }
            continue;
        }
        std::copy(st->pfds.begin(), st->pfds.begin() + n, pfds);
        // Viewers with output pending are flushed when writable, and checked against the
        // behind bound at every pass (a viewer that stopped reading never becomes writable).
        if (!st->pendingFds.empty()) {
            StreamDeliverFlushAll(dev);
        }
        if (pfds[0].revents & POLLIN) {
            uint64_t v;
            ssize_t k = read(dev->wakeFd, &v, sizeof v);
            (void)k;
            // A viewer's login wakes the thread: it gets the channel's GOP now.
            StreamDeliverStartWaiting(dev);
            StreamMp4StartWaiting(dev);
        }
        for (int i = 1; i < n; ++i) {
            if (pfds[i].revents == 0) {
                continue;
            }
            int d = chan[i];
            if (dev->Sock[d] != st->ch[d].sock) {
                continue;   // replaced meanwhile; the next pass starts it fresh
            }
            ServeChannel(mgr, dev, st, d);
        }
    }
    PutLogs("<Device> [%d][%s] Thread Closed\n", dev->index, LogPeerText(dev->id).c_str());
    {
        OsaLock lock(&dev->DeviceMutex);
        for (int d = 0; d < kStreamSockCount; ++d) {
            ChannelState& cs = st->ch[d];
            if (cs.sock != 0 && cs.sock != dev->Sock[d]) {
                close(cs.sock);   // retired to this thread, not yet closed
            }
            dev->ownedSock[d] = 0;
            std::free(cs.buf);
        }
    }
    dev->thread = nullptr;
    delete st;
    return nullptr;
}
