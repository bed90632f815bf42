// Loopback peers for the network-service tests: a DNS responder (A records from a table), an
// HTTP server that records each request and answers with a scripted reply, and stand-in tools
// written into a sandbox's bin folder. Everything binds to 127.0.0.0/8 on ephemeral ports.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/clock.h"

// Waits until cond() holds or ms pass (real time). True when it held.
inline bool WaitFor(const std::function<bool()>& cond, int ms = 5000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
}

inline int BindLoopback(int type, const char* ip, int* port)
{
    int s = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &a.sin_addr);
    a.sin_port = htons(uint16_t(*port));
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return s;
}

// DNS over UDP on 127.0.0.1: A queries for names of the table get their address, other names
// NXDOMAIN, other query types an empty answer.
class FakeDns {
public:
    explicit FakeDns(const std::map<std::string, std::string> table) : table_(table)
    {
        sock_ = BindLoopback(SOCK_DGRAM, "127.0.0.1", &port_);
        thread_ = std::thread([this] { Run(); });
    }
    ~FakeDns()
    {
        stop_ = true;
        thread_.join();
        close(sock_);
    }
    int port() const { return port_; }
    int queries() const { return queries_; }

private:
    void Run()
    {
        while (!stop_) {
            pollfd p{sock_, POLLIN, 0};
            if (poll(&p, 1, 20) != 1) {
                continue;
            }
            uint8_t q[512];
            sockaddr_in from{};
            socklen_t fl = sizeof from;
            ssize_t n = recvfrom(sock_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &fl);
            if (n < 17) {
                continue;
            }
            queries_++;
            size_t i = 12;
            std::string name;
            while (i < size_t(n) && q[i] != 0) {
                size_t l = q[i];
                if (i + 1 + l > size_t(n)) {
                    break;
                }
                if (!name.empty()) {
                    name += '.';
                }
                name.append(reinterpret_cast<char*>(q + i + 1), l);
                i += 1 + l;
            }
            i++;
            if (i + 4 > size_t(n)) {
                continue;
            }
            int qtype = (q[i] << 8) | q[i + 1];
            size_t qend = i + 4;
            std::vector<uint8_t> r(q, q + qend);
            r[2] = 0x81;
            r[3] = 0x80;
            r[6] = r[7] = r[8] = r[9] = r[10] = r[11] = 0;
            auto it = table_.find(name);
            if (it == table_.end()) {
                r[3] = 0x83;  // NXDOMAIN
            } else if (qtype == 1) {
                r[7] = 1;
                in_addr a{};
                inet_pton(AF_INET, it->second.c_str(), &a);
                const uint8_t* ab = reinterpret_cast<const uint8_t*>(&a);
                uint8_t rr[] = {0xc0, 0x0c, 0, 1, 0,     1,     0,     0,
                                0,    60,   0, 4, ab[0], ab[1], ab[2], ab[3]};
                r.insert(r.end(), rr, rr + sizeof rr);
            }
            sendto(sock_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
        }
    }
    std::map<std::string, std::string> table_;
    int sock_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> queries_{0};
    std::thread thread_;
};

// HTTP on ip:ephemeral port: each connection's request head is kept; the reply chunks are sent
// in order and the connection is closed.
class FakeHttp {
public:
    explicit FakeHttp(std::vector<std::string> reply, const char* ip = "127.0.0.1")
        : reply_(std::move(reply))
    {
        sock_ = BindLoopback(SOCK_STREAM, ip, &port_);
        listen(sock_, 8);
        thread_ = std::thread([this] { Run(); });
    }
    ~FakeHttp()
    {
        stop_ = true;
        thread_.join();
        close(sock_);
    }
    int port() const { return port_; }
    std::vector<std::string> requests()
    {
        std::lock_guard<std::mutex> g(m_);
        return requests_;
    }
    size_t count()
    {
        std::lock_guard<std::mutex> g(m_);
        return requests_.size();
    }

private:
    void Run()
    {
        while (!stop_) {
            pollfd p{sock_, POLLIN, 0};
            if (poll(&p, 1, 20) != 1) {
                continue;
            }
            int c = accept(sock_, nullptr, nullptr);
            if (c < 0) {
                continue;
            }
            std::string req;
            char buf[2048];
            while (req.find("\r\n\r\n") == std::string::npos && req.size() < 16384) {
                pollfd pc{c, POLLIN, 0};
                if (poll(&pc, 1, 2000) != 1) {
                    break;
                }
                ssize_t n = recv(c, buf, sizeof buf, 0);
                if (n <= 0) {
                    break;
                }
                req.append(buf, size_t(n));
            }
            {
                std::lock_guard<std::mutex> g(m_);
                requests_.push_back(req);
            }
            for (const std::string& chunk : reply_) {
                send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL);
            }
            close(c);
        }
    }
    std::vector<std::string> reply_;
    int sock_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex m_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

// Writes an executable shell script root/bin/name.
inline void WriteTool(const std::string& root, const std::string& name, const std::string& body)
{
    mkdir((root + "/bin").c_str(), 0755);
    mkdir((root + "/tmp").c_str(), 0755);
    std::string path = root + "/bin/" + name;
    std::ofstream f(path, std::ios::trunc);
    f << "#!/bin/sh\n" << body;
    f.close();
    chmod(path.c_str(), 0755);
}

// A ping stand-in that notes each call in root/tmp/ping.log and exits with status.
inline void WritePing(const std::string& root, int status)
{
    WriteTool(root, "ping",
              "echo \"$@\" >> \"$(dirname \"$0\")/../tmp/ping.log\"\nexit " +
                  std::to_string(status) + "\n");
}
