// One UDP socket served by one thread (event notifier, talk relay, discovery responder): the
// thread sleeps in one poll() on its socket and on a wake event until a datagram arrives or it
// is told to stop, so an idle service costs no wake-ups and a stop is seen at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

// Upper bound of one wait. Only a stop request that bypassed UdpServiceWake would wait this
// long; the bound keeps every wait finite.
constexpr int kUdpServiceWaitMs = 60000;
// Largest datagram prefix a service reads.
constexpr size_t kUdpServiceRecvMax = 2048;

struct UdpService {
    int sock = -1;                  // the service's socket; closed by UdpServiceClose
    int wakeFd = -1;                // eventfd; UdpServiceWake writes it
    std::atomic<bool>* stop = nullptr;  // the module's stop request (UdpServiceOpen sets it)
};

// Handler of one datagram: n is what recvfrom returned (with MSG_TRUNC the datagram's whole
// length, of which at most the buffer size is in d).
using UdpServeFunc = void (*)(const uint8_t* d, size_t n, const sockaddr_in* from);

// A UDP socket with address reuse bound to addr_be:port (network byte order address; port 0
// takes a free one), its port in *bound_port. On failure logs "**** <Bind> socket failed\n" or
// "**** <Bind> bind <what> udp failed! [port]\n" and "bind failed\n: <errno text>\n"; -1.
int UdpServiceBind(const char* what, uint32_t addr_be, int port, int* bound_port);
// Before the thread starts: takes stop as the stop request (cleared here) and creates the wake
// event. 1 ok, 0 failed.
int UdpServiceOpen(UdpService* s, std::atomic<bool>* stop);
// The thread's loop: waits (at most kUdpServiceWaitMs at a time) for a datagram on s->sock or
// the wake event, reads at most recv_max bytes (<= kUdpServiceRecvMax) with flags and hands
// them to serve. Returns once the stop request is set, or after a receive error other than
// EINTR/EAGAIN, logged "**** <tag> recv: <errno text>, <role> ends\n".
void UdpServiceRun(UdpService* s, const char* tag, const char* role, size_t recv_max, int flags,
                   UdpServeFunc serve);
// Sets the stop request and wakes the loop (any thread; safe before the loop runs).
void UdpServiceWake(UdpService* s);
// Closes the socket and the wake event (after the serving thread was joined).
void UdpServiceClose(UdpService* s);
