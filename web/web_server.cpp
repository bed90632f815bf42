// The web thread: answers the requests of the web side (see web_api.h).
//
// One thread, WebServerThd, waits with poll() on its own listening socket (when a port is set),
// on an eventfd that the stream port's hand-over rings, and on every open connection. Each
// connection has its own receive buffer (at most kWebHeadMaxBytes), its own output (at most
// kWebOutMaxBytes) sent as the socket becomes writable, and its own idle deadline; all sockets
// are non-blocking, so a slow or silent client costs its own memory and nobody's time.
// Locks: gWebServer.queueMutex guards the hand-over queue (the stream listener pushes, the web
// thread takes); everything else is the web thread's own.
// Not done here: TLS, bodies other than a POST's bounded one, more than one request in flight
// per connection.
#include "web/web_api.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/platform.h"
#include "foundation/log.h"
#include "web/web_session.h"

namespace {

struct Pending {
    int fd = -1;
    std::string have;
};

struct Conn {
    int fd = -1;
    std::string in;
    std::string out;
    size_t sent = 0;
    bool closeAfter = false;
    int64_t deadlineMs = 0;
};

struct WebServer {
    WebServices services;
    std::thread thread;
    std::atomic<bool> running{false};
    std::atomic<bool> quit{false};
    int listenFd = -1;
    std::atomic<int> port{0};
    int wakeFd = -1;
    std::mutex queueMutex;
    std::vector<Pending> queue;  // queueMutex; at most kWebHandOverQueue
    std::atomic<uint32_t> refused{0};
};

WebServer gWebServer;

void SetNonBlocking(int fd)
{
    int fl = fcntl(fd, F_GETFL, 0);
    if (fl >= 0) {
        fcntl(fd, F_SETFL, fl | O_NONBLOCK);
    }
}

void CloseConn(Conn* c)
{
    if (c->fd >= 0) {
        close(c->fd);
    }
    c->fd = -1;
}

void Answer(Conn* c, const WebResponse& r, bool keep_alive, bool head_only)
{
    c->out = WebResponseHead(r, keep_alive);
    if (!head_only) {
        c->out += r.body;
    }
    if (c->out.size() > kWebOutMaxBytes) {
        WebResponse e;
        e.status = 503;
        e.body = "{\"error\":{\"code\":\"too_large\",\"message\":\"answer too large\"}}";
        c->out = WebResponseHead(e, false) + e.body;
        keep_alive = false;
    }
    c->sent = 0;
    c->closeAfter = !keep_alive;
}

// Parses what c has; answers at most one request.
void Serve(Conn* c)
{
    if (!c->out.empty()) {
        return;
    }
    WebRequest req;
    int status = 400;
    WebParse r = WebHttpParse(c->in.data(), c->in.size(), &req, &status);
    if (r == WebParse::kNeedMore) {
        return;
    }
    WebResponse resp;
    if (r == WebParse::kError) {
        resp.status = status;
        resp.body = "{\"error\":{\"code\":\"bad_request\",\"message\":\"malformed request\"}}";
        Answer(c, resp, false, false);
        c->in.clear();
        return;
    }
    c->in.erase(0, req.requestBytes);
    WebHandleRequest(gWebServer.services, req, &resp);
    // Every answer closes its connection: a browser reuses an open connection for its next
    // request to the same port, and a video.cgi or ws.cgi request must reach the stream port's
    // own dispatch, which sees only new connections.
    Answer(c, resp, false, req.method == "HEAD");
}

// Reads what is there; false when the connection is to close.
bool ReadSome(Conn* c)
{
    char buf[4096];
    for (;;) {
        ssize_t n = recv(c->fd, buf, sizeof buf, 0);
        if (n > 0) {
            if (c->in.size() + size_t(n) > kWebHeadMaxBytes + kWebBodyMaxBytes + 4096) {
                return false;  // far past any head we would accept: the parser already refused
            }
            c->in.append(buf, size_t(n));
            continue;
        }
        if (n == 0) {
            return false;
        }
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    }
}

// Sends what is pending; false when the connection is to close.
bool WriteSome(Conn* c)
{
    while (c->sent < c->out.size()) {
        ssize_t n = send(c->fd, c->out.data() + c->sent, c->out.size() - c->sent, MSG_NOSIGNAL);
        if (n > 0) {
            c->sent += size_t(n);
            continue;
        }
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
    }
    c->out.clear();
    c->sent = 0;
    return !c->closeAfter;
}

void Admit(std::vector<Conn>* conns, int fd, std::string have)
{
    if (int(conns->size()) >= kWebMaxConnections) {
        // Full: the connection idle the longest (earliest deadline) makes room.
        size_t oldest = 0;
        for (size_t i = 1; i < conns->size(); ++i) {
            if ((*conns)[i].deadlineMs < (*conns)[oldest].deadlineMs) {
                oldest = i;
            }
        }
        CloseConn(&(*conns)[oldest]);
        conns->erase(conns->begin() + long(oldest));
        gWebServer.refused++;
    }
    SetNonBlocking(fd);
    Conn c;
    c.fd = fd;
    c.in = std::move(have);
    c.deadlineMs = MonotonicMs() + kWebIdleTimeoutMs;
    conns->push_back(std::move(c));
}

void WebServerThd()
{
    std::vector<Conn> conns;
    std::vector<pollfd> fds;
    while (!gWebServer.quit.load()) {
        fds.clear();
        fds.push_back({gWebServer.wakeFd, POLLIN, 0});
        fds.push_back({gWebServer.listenFd, POLLIN, 0});
        int64_t now = MonotonicMs();
        int wait = 1000;
        for (Conn& c : conns) {
            short ev = c.out.empty() ? POLLIN : POLLOUT;
            fds.push_back({c.fd, ev, 0});
            int left = int(c.deadlineMs - now);
            wait = left < wait ? (left < 0 ? 0 : left) : wait;
        }
        int rc = poll(fds.data(), nfds_t(fds.size()), wait);
        if (rc < 0 && errno != EINTR) {
            PutLogs("**** <Web> poll: %s\n", std::strerror(errno));
            break;
        }
        now = MonotonicMs();
        std::vector<Conn> next;
        next.reserve(conns.size());
        for (size_t i = 0; i < conns.size(); ++i) {
            Conn& c = conns[i];
            short re = rc > 0 ? fds[i + 2].revents : 0;
            bool keep = true;
            if ((re & (POLLERR | POLLNVAL)) != 0) {
                keep = false;
            } else if ((re & (POLLIN | POLLHUP)) != 0 && c.out.empty()) {
                keep = ReadSome(&c);
                Serve(&c);
                if (!c.out.empty()) {
                    keep = WriteSome(&c) && keep;
                    c.deadlineMs = now + kWebIdleTimeoutMs;
                }
            } else if ((re & POLLOUT) != 0) {
                keep = WriteSome(&c);
                c.deadlineMs = now + kWebIdleTimeoutMs;
                if (keep && c.out.empty() && !c.in.empty()) {
                    Serve(&c);  // a request that arrived behind the last one
                }
            } else if (now >= c.deadlineMs) {
                keep = false;
            }
            if (keep) {
                next.push_back(std::move(c));
            } else {
                CloseConn(&c);
            }
        }
        conns.swap(next);
        if (rc > 0 && (fds[0].revents & POLLIN) != 0) {
            uint64_t v;
            ssize_t n = read(gWebServer.wakeFd, &v, sizeof v);
            (void)n;
            std::vector<Pending> taken;
            {
                std::lock_guard<std::mutex> g(gWebServer.queueMutex);
                taken.swap(gWebServer.queue);
            }
            for (Pending& p : taken) {
                Admit(&conns, p.fd, std::move(p.have));
                Serve(&conns.back());
                if (!conns.back().out.empty() && !WriteSome(&conns.back())) {
                    CloseConn(&conns.back());
                    conns.pop_back();
                }
            }
        }
        if (rc > 0 && gWebServer.listenFd >= 0 && (fds[1].revents & POLLIN) != 0) {
            for (int k = 0; k < 8; ++k) {
                int fd = accept4(gWebServer.listenFd, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) {
                    break;
                }
                Admit(&conns, fd, std::string());
            }
        }
    }
    for (Conn& c : conns) {
        CloseConn(&c);
    }
}

int OpenListener(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return -1;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port < 0 ? 0 : port));
    a.sin_addr.s_addr = port < 0 ? htonl(INADDR_LOOPBACK) : PlatformListenAddress();
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 64) != 0) {
        PutLogs("**** <Web> listen on port %d: %s\n", port, std::strerror(errno));
        close(fd);
        return -1;
    }
    socklen_t al = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &al);
    gWebServer.port = ntohs(a.sin_port);
    return fd;
}

}  // namespace

bool WebServerStart(const WebServices& services, int port)
{
    if (gWebServer.running.load()) {
        return true;
    }
    gWebServer.services = services;
    gWebServer.quit = false;
    gWebServer.port = 0;
    if (port == 0) {
        LIB_uci_get_int("protocol.web.port", &port, 0);
        if (port < 0 || port > 65535) {
            PutLogs("**** <Web> protocol.web.port %d out of range, using 0\n", port);
            port = 0;
        }
    }
    gWebServer.listenFd = -1;
    if (port != 0) {
        gWebServer.listenFd = OpenListener(port);
        if (gWebServer.listenFd < 0) {
            return false;
        }
    }
    gWebServer.wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (gWebServer.wakeFd < 0) {
        if (gWebServer.listenFd >= 0) {
            close(gWebServer.listenFd);
            gWebServer.listenFd = -1;
        }
        return false;
    }
    gWebServer.thread = std::thread(WebServerThd);
    gWebServer.running = true;
    PutLogs("<Web> serving /api/v1/, /metrics, /healthz%s%d\n",
            gWebServer.listenFd >= 0 ? " on port " : ", own port ", gWebServer.port.load());
    return true;
}

void WebServerStop()
{
    if (!gWebServer.running.load()) {
        return;
    }
    gWebServer.quit = true;
    uint64_t one = 1;
    ssize_t n = write(gWebServer.wakeFd, &one, sizeof one);
    (void)n;
    gWebServer.thread.join();
    gWebServer.running = false;
    {
        std::lock_guard<std::mutex> g(gWebServer.queueMutex);
        for (Pending& p : gWebServer.queue) {
            close(p.fd);
        }
        gWebServer.queue.clear();
    }
    if (gWebServer.listenFd >= 0) {
        close(gWebServer.listenFd);
        gWebServer.listenFd = -1;
    }
    close(gWebServer.wakeFd);
    gWebServer.wakeFd = -1;
    gWebServer.port = 0;
    WebSessionClear();
}

int WebServerPort()
{
    return gWebServer.port.load();
}

bool StreamServer_WebLogin(int sock, uint8_t* buf, const sockaddr_in*, StreamMgr*)
{
    const char* text = reinterpret_cast<const char*>(buf);
    size_t len = strnlen(text, kWebHeadMaxBytes + kWebBodyMaxBytes + 4096);
    if (!WebIsWebRequest(text, len)) {
        return false;
    }
    int enable = 1;
    LIB_uci_get_int("protocol.web.enable", &enable, 1);
    if (enable != 1 || !gWebServer.running.load()) {
        return false;  // the chain goes on and refuses it as before
    }
    {
        std::lock_guard<std::mutex> g(gWebServer.queueMutex);
        if (int(gWebServer.queue.size()) >= kWebHandOverQueue) {
            gWebServer.refused++;
            close(sock);
            return true;
        }
        gWebServer.queue.push_back({sock, std::string(text, len)});
    }
    uint64_t one = 1;
    ssize_t n = write(gWebServer.wakeFd, &one, sizeof one);
    (void)n;
    return true;
}
