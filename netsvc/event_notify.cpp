// Event notifier (EventThdRoutine): one UDP socket; a poll datagram is answered three times
// while the event list is not empty, otherwise not at all.
//
// Thread: EventThdRoutine; it reads only the event-list count (through its services). It sleeps
// on its socket and on the service's wake event (udp_service.h), so a poll is answered as soon
// as it arrives and an idle notifier does not wake; gEventStop is the stop request (console
// shutdown, tests), set together with the wake. A datagram shorter than a poll is
// ignored; a longer one is read as its first 56 bytes.
#include "netsvc/event_notify.h"

#include <atomic>
#include <cstring>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include "foundation/bytes.h"
#include "foundation/log.h"
#include "foundation/platform.h"
#include "foundation/socket.h"
#include "foundation/thread.h"
#include "netsvc/udp_service.h"

std::atomic<bool> gEventStop{false};

namespace {

constexpr int kEventPri = 2;
constexpr int kAnswers = 3;

EventServices gServices;
std::atomic<bool> gRunning{false};
UdpService gService;
int gPort = 0;
OSA_ThrHndl gThread;

void Answer(const uint8_t* buf, size_t n, const sockaddr_in* from)
{
    if (n < kEventPollSize) {
        return;  // no poll: nothing to answer
    }
    if (gServices.pendingEvents == nullptr || gServices.pendingEvents() <= 0) {
        return;
    }
    long sent = 0;
    for (int i = 1; i <= kAnswers; i++) {
        uint8_t out[kEventPollSize];
        EventBuildAnswer(buf, uint64_t(i), out);
        sent = SocketSendTo(gService.sock, out, sizeof out, from);
    }
    if (sent == long(kEventPollSize)) {
        PutLogs("<Event> Notify 3RAvuRuzavi ok\n");
    } else {
        PutLogs("**** <Event> ACK --> %d, failed\n", int(kEventPollSize));
    }
}

void* EventThdRoutine(void*)
{
    pthread_setname_np(pthread_self(), "EventThdRoutine");
    UdpServiceRun(&gService, "Event", "notifier", kEventPollSize, MSG_TRUNC, Answer);
    return nullptr;
}

}  // namespace

void EventBuildAnswer(const uint8_t poll_in[kEventPollSize], uint64_t n,
                      uint8_t out[kEventPollSize])
{
    memcpy(out, poll_in, kEventPollSize);
    PutU32LE(out + 12, kEventAnswerCode);
    PutU64LE(out + 48, GetU64LE(poll_in + 48) + n);
}

int EventMgrStart(const EventServices* services)
{
    if (gRunning.load()) {
        return 1;
    }
    gServices = services != nullptr ? *services : EventServices{};
    gService.sock = UdpServiceBind("event", PlatformListenAddress(), gServices.port, &gPort);
    if (gService.sock < 0) {
        return 0;
    }
    if (UdpServiceOpen(&gService, &gEventStop) != 1 ||
        OSA_thrCreate(&gThread, EventThdRoutine, kEventPri, 0, nullptr) != 0) {
        PutLogs("**** <Event> Create Event Thread Failed\n");
        UdpServiceClose(&gService);
        return 0;
    }
    gRunning = true;
    PutLogs("<Event> Init ok\n");
    return 1;
}

int EventMgrQuit()
{
    gEventStop = true;
    if (gRunning.load()) {
        UdpServiceWake(&gService);
        pthread_join(gThread.hndl, nullptr);
        UdpServiceClose(&gService);
        gRunning = false;
    }
    PutLogs("<Event> Quit ok\n");
    return 1;
}

int EventMgrPort()
{
    return gPort;
}
