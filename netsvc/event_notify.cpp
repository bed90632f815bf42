// Event notifier (EventThdRoutine): one UDP socket; a poll datagram is answered three times
// while the event list is not empty, otherwise not at all.
//
// Thread: EventThdRoutine; it reads only the event-list count (through its services). gEventStop
// is the stop request (console shutdown, tests). A datagram shorter than a poll is ignored; a
// longer one is read as its first 56 bytes.
#include "netsvc/event_notify.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "foundation/bytes.h"
#include "foundation/log.h"
#include "foundation/platform.h"
#include "foundation/socket.h"
#include "foundation/thread.h"

std::atomic<bool> gEventStop{false};

namespace {

constexpr int kPassWaitMs = 100;
constexpr int kEventPri = 2;
constexpr int kAnswers = 3;

EventServices gServices;
std::atomic<bool> gRunning{false};
int gSock = -1;
int gPort = 0;
OSA_ThrHndl gThread;

void* EventThdRoutine(void*)
{
    uint8_t buf[kEventPollSize];
    while (!gEventStop.load()) {
        pollfd p{gSock, POLLIN, 0};
        if (poll(&p, 1, kPassWaitMs) <= 0) {
            continue;
        }
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n =
            recvfrom(gSock, buf, sizeof buf, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n < ssize_t(kEventPollSize)) {
            continue;  // no poll (or an error): nothing to answer
        }
        if (gServices.pendingEvents == nullptr || gServices.pendingEvents() <= 0) {
            continue;
        }
        long sent = 0;
        for (int i = 1; i <= kAnswers; i++) {
            uint8_t out[kEventPollSize];
            EventBuildAnswer(buf, uint64_t(i), out);
            sent = SocketSendTo(gSock, out, sizeof out, &from);
        }
        if (sent == long(kEventPollSize)) {
            PutLogs("<Event> Notify 3RAvuRuzavi ok\n");
        } else {
            PutLogs("**** <Event> ACK --> %d, failed\n", int(kEventPollSize));
        }
    }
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
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        PutLogs("**** <Bind> socket failed\n");
        return 0;
    }
    SocketSetReuse(s);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = PlatformListenAddress();
    a.sin_port = htons(uint16_t(gServices.port));
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        PutLogs("**** <Bind> bind event udp failed! [%d]\n", gServices.port);
        PutLogs("bind failed\n: %s\n", strerror(errno));
        close(s);
        return 0;
    }
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    gPort = ntohs(a.sin_port);
    gSock = s;
    gEventStop = false;
    if (OSA_thrCreate(&gThread, EventThdRoutine, kEventPri, 0, nullptr) != 0) {
        PutLogs("**** <Event> Create Event Thread Failed\n");
        close(s);
        gSock = -1;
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
        pthread_join(gThread.hndl, nullptr);
        close(gSock);
        gSock = -1;
        gRunning = false;
    }
    PutLogs("<Event> Quit ok\n");
    return 1;
}

int EventMgrPort()
{
    return gPort;
}
