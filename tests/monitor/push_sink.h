// A cloud stand-in for tests: an HTTP server on 127.0.0.1 (port chosen by the system) that
// accepts any number of connections, answers every request with 200 and keeps each request
// (head and body) for the test to look at. One thread; every wait is a poll with a deadline.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pztest {

// The worker thread alone handles the connections and their buffers. It shares requests_ with the
// test under mutex_, and the test ends it through stop_.
class PushSink {
public:
    PushSink()
    {
        // SOCK_CLOEXEC keeps programs started by a test from inheriting the listener and holding
        // its port open.
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t alen = sizeof a;
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            listen(listener_, 8) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &alen) != 0) {
            // After a failed setup port() stays 0 and no thread runs; the destructor copes with
            // both that and a half-made listener.
            return;
        }
        // The port is set before the thread starts and does not change again, so port() needs no
        // lock.
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { Run(); });
    }
    ~PushSink()
    {
        // The worker notices the flag within one 50 ms poll. It is joined before the listener
        // closes because it still polls that descriptor.
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        if (listener_ >= 0) {
            close(listener_);
        }
    }
    PushSink(const PushSink&) = delete;
    PushSink& operator=(const PushSink&) = delete;

    int port() const { return port_; }
    std::vector<std::string> Requests()
    {
        // A copy is returned, so the caller can search it while the worker adds more.
        std::lock_guard<std::mutex> g(mutex_);
        return requests_;
    }
    // Requests containing every one of the texts.
    std::vector<std::string> Matching(const std::vector<std::string>& texts)
    {
        std::vector<std::string> out;
        // Requests() takes mutex_, so this must not be called with the mutex held. An empty list
        // of texts matches every request.
        for (const std::string& r : Requests()) {
            bool all = true;
            for (const std::string& t : texts) {
                all = all && r.find(t) != std::string::npos;
            }
            if (all) {
                out.push_back(r);
            }
        }
        return out;
    }
    // Waits until at least n requests contain all texts; false after timeout_ms.
    bool WaitMatching(const std::vector<std::string>& texts, size_t n, int timeout_ms)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < end) {
            if (Matching(texts).size() >= n) {
                return true;
            }
            std::unique_lock<std::mutex> g(mutex_);
            // A request stored between the check and this wait can miss its notification; the 50
            // ms limit makes the loop look again anyway.
            cond_.wait_for(g, std::chrono::milliseconds(50));
        }
        // One last look catches a request that arrived during the final wait.
        return Matching(texts).size() >= n;
    }

private:
    struct Conn {
        int fd;
        std::string in;
    };

    void Run()
    {
        std::vector<Conn> conns;
        while (!stop_) {
            // Rebuilt each round with the listener at index 0, so entry i belongs to conns[i - 1].
            std::vector<pollfd> p;
            p.push_back({listener_, POLLIN, 0});
            for (const Conn& c : conns) {
                p.push_back({c.fd, POLLIN, 0});
            }
            if (poll(p.data(), p.size(), 50) <= 0) {
                continue;
            }
            // Connections polled this round only (p holds one entry per such connection).
            for (size_t i = p.size() - 1; i > 0; --i) {
                Conn& c = conns[i - 1];
                // Hang-ups and errors also go on to recv, whose result of 0 or less removes the
                // connection.
                if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                    continue;
                }
                char buf[8192];
                ssize_t n = recv(c.fd, buf, sizeof buf, 0);
                if (n <= 0) {
                    close(c.fd);
                    conns.erase(conns.begin() + long(i - 1));
                    continue;
                }
                c.in.append(buf, size_t(n));
                Take(&c);
            }
            // Accepting comes after the loop because a connection added earlier would have no
            // entry in p.
            if (p[0].revents & POLLIN) {
                int c = accept(listener_, nullptr, nullptr);
                if (c >= 0) {
                    conns.push_back({c, ""});
                }
            }
        }
        for (const Conn& c : conns) {
            close(c.fd);
        }
    }
    // Takes each complete request off the buffer and answers it; an incomplete one stays until
    // more bytes arrive.
    void Take(Conn* c)
    {
        for (;;) {
            size_t he = c->in.find("\r\n\r\n");
            if (he == std::string::npos) {
                return;
            }
            size_t cl = c->in.find("Content-Length: ");
            // Without the header cl is npos, not below he, so the body length is 0. With he = 100
            // and a length of 20, the request needs 124 bytes.
            size_t len = cl < he ? std::stoul(c->in.substr(cl + 16)) : 0;
            if (c->in.size() < he + 4 + len) {
                return;
            }
            {
                std::lock_guard<std::mutex> g(mutex_);
                requests_.push_back(c->in.substr(0, he + 4 + len));
            }
            // Notified after the lock is released, so a woken waiter can take the mutex at once.
            cond_.notify_all();
            c->in.erase(0, he + 4 + len);
            const char* ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";
            send(c->fd, ok, std::strlen(ok), MSG_NOSIGNAL);
        }
    }

    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cond_;
    std::vector<std::string> requests_;
};

}  // namespace pztest
