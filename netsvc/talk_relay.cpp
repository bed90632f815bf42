// Talk relay (AudioThdRoutine): one UDP socket on the stream port's number.
//
// Thread: AudioThdRoutine only; it sleeps on its socket and on the service's wake event
// (udp_service.h), so an idle relay does not wake and a stop (gAudioStop with the wake) is seen
// at once. Locks: a slot's DeviceMutex just to read its id, then (not nested) its AudioMutex
// around the audio list and every send to it; talkActive is set through the services after both
// are released (BindMutex is never taken under a slot lock). The talk addresses (gTalk) belong
// to this thread alone. Sends to viewers are non-blocking: a listener whose socket cannot take
// a whole block at once is dropped, so the relay never waits on one client. Reads from talkers
// are non-blocking, one whole block (36-byte head and the payload it announces, at most 1032
// bytes) at a time, and bounded per vehicle datagram.
// Refused datagrams (short, bad length, unknown sender, no slot) are counted and logged at
// most once per kRefusedLogEvery.
#include "netsvc/talk_relay.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include "foundation/bytes.h"
#include "foundation/clock.h"
#include "foundation/list.h"
#include "foundation/log.h"
#include "foundation/platform.h"
#include "foundation/mutex.h"
#include "foundation/socket.h"
#include "foundation/thread.h"
#include "netsvc/udp_service.h"
#include "stream/stream_manager.h"
#include "stream/stream_wire.h"

std::atomic<bool> gAudioStop{false};

namespace {

constexpr size_t kRecvMax = 2048;
static_assert(kRecvMax <= kUdpServiceRecvMax);
constexpr int kAudioPri = 2;
constexpr int kTalkerReadsMax = 32;
constexpr long kTalkerReadWaitNs = 100000;  // 100 microseconds
constexpr time_t kTalkerBadFormatSec = 1;
constexpr uint32_t kRefusedLogEvery = 1000;
constexpr uint8_t kSourceListen = 2;
constexpr uint8_t kSourceListen2 = 19;
constexpr uint8_t kSourceTalk = 33;

struct TalkAddr {
    bool set = false;
    char id[13] = {};  // the slot's id when the address was stored (a reused slot forgets it)
    sockaddr_in addr{};
};

TalkServices gServices;
TalkAddr gTalk[kStreamSlotCount];
std::atomic<bool> gRunning{false};
std::atomic<uint32_t> gRefused{0};
UdpService gService;
int gPort = 0;
OSA_ThrHndl gThread;

void Refused(const char* why, const char* id, const sockaddr_in* from)
{
    uint32_t n = gRefused.fetch_add(1) + 1;
    if (n % kRefusedLogEvery == 1) {
        char ip[INET_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET, &from->sin_addr, ip, sizeof ip);
        PutLogs("**** <Audio> datagram refused (%s) id[%.12s] from %s:%d, %u refused so far\n", why,
                id, ip, ntohs(from->sin_port), n);
    }
}

bool IdMatch(const char* slot_id, const char* id)
{
    if (slot_id[0] == '\0' || id[0] == '\0') {
        return false;
    }
    return strncmp(slot_id, id, 12) == 0 || strncmp(slot_id, id, 8) == 0;
}

void SlotId(StreamDevice* dev, char out[13])
{
    OsaLock lock(&dev->DeviceMutex);
    memcpy(out, dev->id, 13);
    out[12] = '\0';
}

void Drop(StreamDevice* dev, unsigned pos)
{
    if (gServices.dropClient != nullptr) {
        gServices.dropClient(dev, &dev->audioList, pos);
        return;
    }
    auto* c = static_cast<StreamClient*>(list_get_at(&dev->audioList, pos));
    if (c != nullptr && c->fd > 0) {
        close(c->fd);
    }
    list_delete_at(&dev->audioList, pos);
}

void MarkUpdate()
{
    if (gServices.markUpdate != nullptr) {
        gServices.markUpdate();
    }
}

// The slot's talk address, when one was stored for its current vehicle.
bool TalkAddress(StreamDevice* dev, sockaddr_in* out)
{
    if (dev->index >= kStreamSlotCount) {
        return false;
    }
    const TalkAddr& t = gTalk[dev->index];
    char id[13];
    SlotId(dev, id);
    if (!t.set || strncmp(t.id, id, 12) != 0) {
        return false;
    }
    *out = t.addr;
    return true;
}

// Reads the talker's blocks and sends the valid ones to the vehicle. false when the talker
// was dropped (pos then holds the next viewer). *sent set when a block went out.
bool ServeTalker(StreamDevice* dev, unsigned pos, unsigned count, const uint8_t* dgram, int sock,
                 bool have_addr, const sockaddr_in* to, bool* sent)
{
    auto* c = static_cast<StreamClient*>(list_get_at(&dev->audioList, pos));
    uint8_t block[kTalkBlockMax];
    for (int i = 0; i < kTalkerReadsMax; i++) {
        pollfd p{c->fd, POLLIN, 0};
        struct timespec wait = {0, kTalkerReadWaitNs};
        if (ppoll(&p, 1, &wait, nullptr) != 1 || (p.revents & POLLIN) == 0) {
            return true;
        }
        // One block at a time: its head, then the payload it announces, taken only once the
        // whole block is there (blocks are glued together on the TCP stream).
        ssize_t n = recv(c->fd, block, kTalkBlockHeadSize, MSG_DONTWAIT | MSG_PEEK);
        if (n <= 0) {
            return true;  // nothing more now (a closed talker goes silent and is swept)
        }
        if (size_t(n) < kTalkBlockHeadSize) {
            return true;  // the rest of the head comes later
        }
        uint32_t announced = GetU32LE(block + 16);
        size_t want = announced <= kTalkBlockMax - kTalkBlockHeadSize
                          ? kTalkBlockHeadSize + announced
                          : kTalkBlockHeadSize;  // an impossible length: the head alone
        n = recv(c->fd, block, want, MSG_DONTWAIT | MSG_PEEK);
        if (n < ssize_t(want)) {
            return true;  // the payload comes later
        }
        n = recv(c->fd, block, want, MSG_DONTWAIT);
        if (n <= 0) {
            return true;
        }
        PutLogs("<Talk> [%d] <-- %d, %u/%u Client\n", c->fd, int(n), pos + 1, count);
        uint32_t format = GetU32LE(block + 24);
        if (format != kTalkFormatClient || announced > kTalkBlockMax - kTalkBlockHeadSize) {
            PutLogs("\n\n Not A , format = [%c] \n\n", char(format & 0xff));
            if (ClockNow() - c->lastSend > kTalkerBadFormatSec) {
                Drop(dev, pos);
                return false;
            }
            continue;
        }
        if (!have_addr) {
            Refused("no talk address yet", "", to);
            continue;
        }
        uint8_t out[kTalkToVehicleSize];
        TalkBuildToVehicle(dgram, block, size_t(n), out);
        if (SocketSendTo(sock, out, sizeof out, to) == long(sizeof out)) {
            PutLogs("<Talk> --> %d, %u/%u Device\n", int(sizeof out), pos + 1, count);
            c->lastSend = ClockNow();
            *sent = true;
        } else {
            PutLogs("**** <Audio> --> failed\n");
            MarkUpdate();
        }
    }
    return true;
}

void Serve(const uint8_t* d, size_t len, const sockaddr_in* from)
{
    TalkDatagram t;
    if (!TalkParse(d, len, &t)) {
        Refused("short or bad length", "", from);
        return;
    }
    if (t.type != kTalkTypeRegister && t.type != kTalkTypeFromVehicle) {
        return;
    }
    uint32_t beat_ip = 0;
    if (gServices.vehicleAddr == nullptr || !gServices.vehicleAddr(t.id, &beat_ip) ||
        beat_ip != from->sin_addr.s_addr) {
        Refused("not the vehicle's heartbeat address", t.id, from);
        return;
    }
    StreamMgr* mgr = gServices.mgr;
    if (mgr == nullptr) {
        return;
    }
    if (t.type == kTalkTypeRegister) {
        char ip[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &from->sin_addr, ip, sizeof ip);
        PutLogs("\n\nTalk <-- Type(%02x) Size(%d) Id[%s] Size(%d) %s:%d\n\n", t.type, int(t.size),
                t.id, int(t.payloadLen), ip, ntohs(from->sin_port));
        for (int i = 0; i < kStreamSlotCount; i++) {
            StreamDevice* dev = mgr->slots[i];
            if (dev == nullptr) {
                continue;
            }
            char id[13];
            SlotId(dev, id);
            if (IdMatch(id, t.id)) {
                gTalk[i].set = true;
                memcpy(gTalk[i].id, id, sizeof id);
                gTalk[i].addr = *from;
            }
        }
        return;
    }
    for (int i = 0; i < kStreamSlotCount; i++) {
        StreamDevice* dev = mgr->slots[i];
        if (dev == nullptr) {
            continue;
        }
        char id[13];
        SlotId(dev, id);
        if (!IdMatch(id, t.id)) {
            continue;
        }
        bool any = false;
        {
            OsaLock lock(&dev->AudioMutex);
            any = dev->audioList.count > 0;
        }
        int sent = any ? AudioSendClient(dev, d, len, gService.sock) : 0;
        if (gServices.setTalkActive != nullptr && (!any || sent == 1)) {
            gServices.setTalkActive(t.id, sent == 1 ? 1 : 0);
        }
        return;
    }
    Refused("no slot", t.id, from);
}

void* AudioThdRoutine(void*)
{
    pthread_setname_np(pthread_self(), "AudioThdRoutine");
    UdpServiceRun(&gService, "Audio", "relay", kRecvMax, 0, Serve);
    return nullptr;
}

}  // namespace

bool TalkParse(const uint8_t* d, size_t len, TalkDatagram* out)
{
    if (d == nullptr || len < kTalkMinSize) {
        return false;
    }
    out->type = GetU32LE(d + 8);
    out->size = GetU32LE(d + 12);
    memcpy(out->id, d + 16, 12);
    out->id[12] = '\0';
    out->payloadLen = GetU32LE(d + kTalkHeadSize + 16);
    out->format = GetU32LE(d + kTalkHeadSize + 24);
    return out->payloadLen <= len - kTalkMinSize;
}

void TalkBuildToVehicle(const uint8_t head[kTalkHeadSize], const uint8_t* block, size_t block_len,
                        uint8_t out[kTalkToVehicleSize])
{
    memset(out, 0, kTalkToVehicleSize);
    memcpy(out, head, kTalkHeadSize);
    PutU32LE(out + 8, kTalkTypeToVehicle);
    PutU32LE(out + 12, 132);
    out[144] = 2;
    out[145] = '0';
    out[146] = 1;
    size_t n = block_len < kTalkBlockMax ? block_len : kTalkBlockMax;
    memcpy(out + kTalkHeadSize, block, n);
}

int AudioSendClient(StreamDevice* dev, const uint8_t* dgram, size_t len, int sock)
{
    TalkDatagram t;
    if (!TalkParse(dgram, len, &t)) {
        return 0;
    }
    sockaddr_in to{};
    bool have_addr = TalkAddress(dev, &to);
    const uint8_t* block = dgram + kTalkHeadSize;
    size_t block_len = kTalkBlockHeadSize + t.payloadLen;
    bool sent = false;
    OsaLock lock(&dev->AudioMutex);
    unsigned pos = 0;
    while (pos < dev->audioList.count) {
        auto* c = static_cast<StreamClient*>(list_get_at(&dev->audioList, pos));
        unsigned count = dev->audioList.count;
        if (c == nullptr) {
            pos++;
            continue;
        }
        if (c->fd <= 0) {
            PutLogs("**** <Audio> socket fd is null %s:%d, removed\n", c->ip, c->port);
            Drop(dev, pos);
            continue;
        }
        if (c->Source == kSourceListen || c->Source == kSourceListen2) {
            ssize_t n = send(c->fd, block, block_len, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n != ssize_t(block_len)) {
                PutLogs("**** <Audio> Send Client Failed, %s:%d len(%d)\n", c->ip, c->port,
                        int(block_len));
                Drop(dev, pos);
                MarkUpdate();
                continue;
            }
            c->lastSend = ClockNow();
        } else if (c->Source == kSourceTalk) {
            if (!ServeTalker(dev, pos, count, dgram, sock, have_addr, &to, &sent)) {
                continue;
            }
        } else {
            PutLogs("**** unknown c->Source = [%02x]\n", c->Source);
        }
        pos++;
    }
    return sent ? 1 : 0;
}

int AudioMgrStart(const TalkServices* services)
{
    if (gRunning.load()) {
        return 1;
    }
    gServices = services != nullptr ? *services : TalkServices{};
    for (TalkAddr& t : gTalk) {
        t = TalkAddr{};
    }
    gService.sock = UdpServiceBind("audio", PlatformListenAddress(), gServices.port, &gPort);
    if (gService.sock < 0) {
        return 0;
    }
    if (UdpServiceOpen(&gService, &gAudioStop) != 1 ||
        OSA_thrCreate(&gThread, AudioThdRoutine, kAudioPri, 0, nullptr) != 0) {
        PutLogs("**** <Audio> Create Audio Thread Failed\n");
        UdpServiceClose(&gService);
        return 0;
    }
    gRunning = true;
    PutLogs("<Audio> Init ok\n");
    return 1;
}

void AudioMgrQuit()
{
    if (!gRunning.load()) {
        return;
    }
    UdpServiceWake(&gService);
    pthread_join(gThread.hndl, nullptr);
    UdpServiceClose(&gService);
    gRunning = false;
}

int AudioMgrPort()
{
    return gPort;
}
