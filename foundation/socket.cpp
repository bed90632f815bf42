// Socket helpers with fixed time budgets, socket options, the client connect and the IPv4 text
// checks.
//
// Threads: any; no shared state except the compiled address expression (compiled once, then
// only read). Every wait is one ppoll() on the single socket; a receive's budget is one deadline
// on the monotonic clock shared by all its waits, so the total never exceeds the budget.
// Sends use MSG_NOSIGNAL so that a closed peer yields an error, never SIGPIPE.
#include "foundation/socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <regex.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include "foundation/clock.h"
#include "foundation/log.h"
#include "foundation/platform.h"

namespace {

constexpr int kRecvLenBudgetSec = 1;
constexpr int kConnectLimitSec = 5;

const char* const kIpv4Expr =
    "^([0-9]|[1-9][0-9]|1[0-9]{1,2}|2[0-4][0-9]|25[0-5])."
    "([0-9]|[1-9][0-9]|1[0-9]{1,2}|2[0-4][0-9]|25[0-5])."
    "([0-9]|[1-9][0-9]|1[0-9]{1,2}|2[0-4][0-9]|25[0-5])."
    "([0-9]|[1-9][0-9]|1[0-9]{1,2}|2[0-4][0-9]|25[0-5])$";

// One wait for events within timeout_us (ppoll: microsecond resolution, so the wait never
// exceeds the caller's budget). 1 ready, 0 none, -1 error.
int PollOne(int sock, short events, int64_t timeout_us)
{
    if (sock < 0) {
        return -1;
    }
    struct pollfd pfd = {sock, events, 0};
    int64_t deadline = MonotonicUs() + (timeout_us > 0 ? timeout_us : 0);
    for (;;) {
        int64_t left = deadline - MonotonicUs();
        if (left < 0) {
            left = 0;
        }
        struct timespec ts = {time_t(left / 1000000), long(left % 1000000) * 1000};
        int r = ppoll(&pfd, 1, &ts, nullptr);
        if (r < 0 && errno == EINTR) {
            if (deadline - MonotonicUs() > 0) {
                continue;
            }
            return 0;
        }
        if (r < 0) {
            return -1;
        }
        if (r == 0) {
            return 0;
        }
        if (pfd.revents & POLLNVAL) {
            return -1;
        }
        return 1;
    }
}

// Shared body of the two receives. close_none: result for a close/error with nothing received.
int RecvWithin(int sock, void* buf, int size, int64_t budget_us, bool orderly_close_is_zero)
{
    if (buf == nullptr || size <= 0) {
        return 0;
    }
    uint8_t* p = static_cast<uint8_t*>(buf);
    int got = 0;
    int64_t deadline = MonotonicUs() + budget_us;
    while (got < size) {
        int64_t left = deadline - MonotonicUs();
        if (PollOne(sock, POLLIN, left < 0 ? 0 : left) != 1) {
            return got;
        }
        ssize_t r = recv(sock, p + got, size_t(size - got), 0);
        if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
            continue;
        }
        if (r <= 0) {
            if (got > 0) {
                return got;
            }
            if (r == 0 && orderly_close_is_zero) {
                return 0;
            }
            return -1;
        }
        got += int(r);
    }
    return got;
}

// Sends all len bytes on the socket's own blocking sends (its send time limit); false (errno
// from the failed send) as soon as a send returns 0 or an error.
bool SendAll(int sock, const void* data, int len)
{
    return len >= 0 && SocketSendAll(sock, data, size_t(len), -1) == size_t(len);
}

}  // namespace

size_t SocketSendAll2(int sock, const void* head, size_t head_len, const void* body,
                      size_t body_len, int budget_ms, bool* failed)
{
    if (failed != nullptr) {
        *failed = false;
    }
    const auto* h = static_cast<const uint8_t*>(head);
    const auto* b = static_cast<const uint8_t*>(body);
    if (h == nullptr) {
        head_len = 0;
    }
    if (b == nullptr) {
        body_len = 0;
    }
    size_t total = head_len + body_len;
    int flags = MSG_NOSIGNAL | (budget_ms >= 0 ? MSG_DONTWAIT : 0);
    int64_t start = MonotonicUs();
    size_t sent = 0;
    while (sent < total) {
        struct iovec iov[2];
        int cnt = 0;
        if (sent < head_len) {
            iov[cnt++] = {const_cast<uint8_t*>(h + sent), head_len - sent};
            if (body_len > 0) {
                iov[cnt++] = {const_cast<uint8_t*>(b), body_len};
            }
        } else {
            iov[cnt++] = {const_cast<uint8_t*>(b + (sent - head_len)), total - sent};
        }
        struct msghdr msg {};
        msg.msg_iov = iov;
        msg.msg_iovlen = size_t(cnt);
        ssize_t k = sendmsg(sock, &msg, flags);
        if (k > 0) {
            sent += size_t(k);
            continue;
        }
        if (k < 0 && errno == EINTR) {
            continue;
        }
        bool would_block = k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        if (!would_block || budget_ms < 0) {
            if (failed != nullptr) {
                *failed = true;
            }
            return sent;   // a failed send, or the socket's own send limit ran out
        }
        int left = MonotonicBudgetLeftMs(start, budget_ms);
        if (left <= 0) {
            return sent;   // time is up (budget 0: what the socket took at once)
        }
        int r = PollOne(sock, POLLOUT, int64_t(left) * 1000);
        if (r < 0) {
            if (failed != nullptr) {
                *failed = true;
            }
            return sent;
        }
    }
    return sent;
}

size_t SocketSendAll(int sock, const void* data, size_t len, int budget_ms, bool* failed)
{
    return SocketSendAll2(sock, data, len, nullptr, 0, budget_ms, failed);
}

void SocketSetNoDelay(int sock)
{
    int one = 1;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int SocketSendLen(int sock, const void* data, int len)
{
    if (data == nullptr || len <= 0) {
        return 0;
    }
    return SendAll(sock, data, len) ? 1 : 0;
}

int SocketSend(int sock, const void* data, int len)
{
    int ready = PollOne(sock, POLLOUT, 0);
    if (ready != 1) {
        PutLogs("Socket#%d %s, ret = %d\n", sock, ready == 0 ? "closed" : "error", ready);
        return -1;
    }
    if (data == nullptr || len <= 0) {
        return 0;
    }
    if (!SendAll(sock, data, len)) {
        perror("send to client error");
        return -1;
    }
    return len;
}

int SocketRecvLen(int sock, void* buf, int size)
{
    return RecvWithin(sock, buf, size, int64_t(kRecvLenBudgetSec) * 1000000, false);
}

int SocketRecvLenTimeout(int sock, void* buf, int size, int sec, int usec)
{
    int64_t budget = int64_t(sec < 0 ? 0 : sec) * 1000000 + (usec < 0 ? 0 : usec);
    return RecvWithin(sock, buf, size, budget, true);
}

int IsSocketConnectIn(int listen_sock)
{
    return PollOne(listen_sock, POLLIN, 0) == 1 ? 1 : 0;
}

int SocketSetTimeout(int sock, int recv_sec, int send_sec)
{
    struct timeval tv = {recv_sec, 0};
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    tv.tv_sec = send_sec;
    setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return 0;
}

void SocketSetBlock(int* sock)
{
    if (sock == nullptr || *sock < 0) {
        return;
    }
    int flags = fcntl(*sock, F_GETFL, 0);
    if (flags >= 0) {
        fcntl(*sock, F_SETFL, flags & ~O_NONBLOCK);
    }
}

void SocketSetNonBlocking(int sock)
{
    // Keeps the low eight bits of the status flags only: O_NONBLOCK lies above them, so the
    // socket ends up blocking; its callers always wait with poll before reading.
    int flags = fcntl(sock, F_GETFL, 0);
    if (flags >= 0) {
        fcntl(sock, F_SETFL, flags & 0xff);
    }
}

void SocketSetReuse(int sock)
{
    int on = 1;
    if (setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) {
        perror("appp_sockfd setsockopt() error");
        exit(1);
    }
}

int SocketTcpOpenAndConnect(int* sock, const char* ip, int port)
{
    if (sock == nullptr) {
        return 0;
    }
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    if (ip == nullptr || port <= 0 || port > 65535 || inet_pton(AF_INET, ip, &addr.sin_addr) != 1) {
        PutLogs("**** %s:%d Open Socket Failed\n", ip ? ip : "(null)", port);
        return 0;
    }
    if (!PlatformOutboundAllowed(addr.sin_addr.s_addr)) {
        PutLogs("**** <Socket> connect to %s:%d refused: outside loopback in the sandbox\n", ip,
                port);
        return 0;
    }
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        PutLogs("**** %s:%d Open Socket Failed\n", ip, port);
        return 0;
    }
    // The send limit also bounds connect().
    SocketSetTimeout(s, kConnectLimitSec, kConnectLimitSec);
    int r;
    do {
        r = connect(s, reinterpret_cast<const struct sockaddr*>(&addr), sizeof addr);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        close(s);
        return 0;
    }
    SocketSetBlock(&s);
    *sock = s;
    return 1;
}

int SocketWaitWritable(int sock, int timeout_us) { return PollOne(sock, POLLOUT, timeout_us); }

int SocketWaitReadable(int sock, int timeout_us) { return PollOne(sock, POLLIN, timeout_us); }

long SocketSendTo(int sock, const void* data, size_t len, const void* sockaddr_in_dest)
{
    if (sockaddr_in_dest == nullptr) {
        errno = EINVAL;
        return -1;
    }
    struct sockaddr_in dest;
    memcpy(&dest, sockaddr_in_dest, sizeof dest);
    if (!PlatformOutboundAllowed(dest.sin_addr.s_addr)) {
        errno = EPERM;
        return -1;
    }
    return long(sendto(sock, data, len, MSG_NOSIGNAL,
                       reinterpret_cast<const struct sockaddr*>(&dest), sizeof dest));
}

bool CheckStrIsIp(const char* text)
{
    if (text == nullptr || strcmp(text, "0.0.0.0") == 0) {
        return false;
    }
    struct in_addr a;
    return inet_pton(AF_INET, text, &a) == 1;
}

bool CheckStrIsIpRegExp(const char* text)
{
    printf("<%s> ---> pIpv4=[%s]\n", "CheckStrIsIpRegExp", text ? text : "(null)");
    if (text == nullptr || strncmp(text, "0.0.0.0", 7) == 0) {
        return false;
    }
    // Compiled once; regexec on a shared compiled expression is safe across threads.
    static regex_t expr;
    static const bool compiled = regcomp(&expr, kIpv4Expr, REG_EXTENDED | REG_NOSUB) == 0;
    if (!compiled) {
        return false;
    }
    return regexec(&expr, text, 0, nullptr, 0) == 0;
}
