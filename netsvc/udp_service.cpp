// The receive loop shared by the UDP services of this folder.
//
// Threads: UdpServiceRun runs on the service's own thread; UdpServiceWake may be called from
// any thread. The stop request is an atomic; the eventfd makes the sleeping poll() return, and
// stays readable once written, so a wake that comes before the loop reaches poll() is not lost.
// The loop never sleeps on a timer of its own: an idle service wakes only at the long bound.
#include "netsvc/udp_service.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "foundation/log.h"
#include "foundation/socket.h"

int UdpServiceBind(const char* what, uint32_t addr_be, int port, int* bound_port)
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        PutLogs("**** <Bind> socket failed\n");
        return -1;
    }
    SocketSetReuse(s);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = addr_be;
    a.sin_port = htons(uint16_t(port));
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        PutLogs("**** <Bind> bind %s udp failed! [%d]\n", what, port);
        PutLogs("bind failed\n: %s\n", strerror(errno));
        close(s);
        return -1;
    }
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    if (bound_port != nullptr) {
        *bound_port = ntohs(a.sin_port);
    }
    return s;
}

int UdpServiceOpen(UdpService* s, std::atomic<bool>* stop)
{
    s->stop = stop;
    *stop = false;
    if (s->wakeFd < 0) {
        s->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
    return s->wakeFd >= 0 ? 1 : 0;
}

void UdpServiceRun(UdpService* s, const char* tag, const char* role, size_t recv_max, int flags,
                   UdpServeFunc serve)
{
    uint8_t buf[kUdpServiceRecvMax];
    size_t want = recv_max < sizeof buf ? recv_max : sizeof buf;
    while (!s->stop->load()) {
        pollfd p[2] = {{s->sock, POLLIN, 0}, {s->wakeFd, POLLIN, 0}};
        int r = poll(p, 2, kUdpServiceWaitMs);
        if (s->stop->load()) {
            break;
        }
        if (r <= 0 || (p[0].revents & (POLLIN | POLLERR)) == 0) {
            continue;  // the bound passed (or EINTR): wait again
        }
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = recvfrom(s->sock, buf, want, flags | MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&from), &fl);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
                continue;
            }
            PutLogs("**** <%s> recv: %s, %s ends\n", tag, strerror(errno), role);
            break;
        }
        serve(buf, size_t(n), &from);
    }
}

void UdpServiceWake(UdpService* s)
{
    if (s->stop != nullptr) {
        *s->stop = true;
    }
    if (s->wakeFd >= 0) {
        uint64_t one = 1;
        (void)write(s->wakeFd, &one, sizeof one);
    }
}

void UdpServiceClose(UdpService* s)
{
    if (s->sock >= 0) {
        close(s->sock);
        s->sock = -1;
    }
    if (s->wakeFd >= 0) {
        close(s->wakeFd);
        s->wakeFd = -1;
    }
}
