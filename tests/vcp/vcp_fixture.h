// Shared test pieces of the vehicle link: a sandbox with its own configuration folders, a
// running bind manager on a port chosen at run time, and a simulated vehicle on a loopback
// UDP socket with deadline-bounded receives.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "foundation/clock.h"
#include "foundation/log.h"
#include "foundation/config.h"
#include "foundation/database.h"
#include "foundation/platform.h"
#include "netsvc/wanip.h"
#include "vcp/bind_manager.h"

namespace vcptest {

inline bool WaitFor(const std::function<bool()>& pred, int timeout_ms = 3000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

// A temporary sandbox root with etc/config, tmp/.uci, media/sda1 and bin.
class Sandbox {
public:
    Sandbox()
    {
        char tmpl[] = "/tmp/pz_vcp_XXXXXX";
        char* d = mkdtemp(tmpl);
        root_ = d ? d : "/tmp/pz_vcp_fallback";
        for (const char* sub : {"/etc", "/etc/config", "/tmp", "/tmp/.uci", "/media",
                                "/media/sda1", "/bin", "/sbin", "/mnt", "/mnt/log"}) {
            mkdir((root_ + sub).c_str(), 0755);
        }
        PlatformSetRoot(root_);
        LIB_uci_set_dirs((root_ + "/etc/config").c_str(), (root_ + "/tmp/.uci").c_str());
    }
    ~Sandbox()
    {
        LIB_uci_set_dirs(nullptr, nullptr);
        PlatformSetRoot("");
        PlatformRunTool({"rm", "-rf", root_});
    }
    const std::string& root() const { return root_; }

private:
    std::string root_;
};

inline void SetConf(const std::string& key, const std::string& value)
{
    ASSERT_EQ(LIB_uci_set_str(key.c_str(), value.c_str()), 0) << key;
    std::string pkg = key.substr(0, key.find('.'));
    ASSERT_EQ(LIB_uci_commit(pkg.c_str()), 0) << key;
}

// Makes ids the registered vehicles: package "car" holds only the list car.reg.id (written as a
// new file, so the store reloads it). Call before other "car" settings of a test.
inline void RegisterIds(const std::string& root, const std::vector<std::string>& ids)
{
    std::string text = "config reg 'reg'\n";
    for (const std::string& id : ids) {
        text += "\tlist id '" + id + "'\n";
    }
    std::string path = root + "/etc/config/car";
    std::string tmp = path + ".new";
    FILE* f = std::fopen(tmp.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    ASSERT_EQ(std::rename(tmp.c_str(), path.c_str()), 0);
}

inline std::string GetConf(const std::string& key)
{
    char buf[256];
    LIB_uci_get_str(key.c_str(), buf, sizeof buf, "");
    return buf;
}

// A vehicle: one UDP socket on 127.0.0.1 sending to the bind port.
class Vehicle {
public:
    explicit Vehicle(int port)
    {
        sock_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(sock_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        to_ = a;
        to_.sin_port = htons(uint16_t(port));
    }
    ~Vehicle() { close(sock_); }
    void Send(const void* data, size_t len)
    {
        sendto(sock_, data, len, 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
    }
    void Send(const std::string& s) { Send(s.data(), s.size()); }
    // One datagram within timeout_ms, or false.
    bool Recv(std::vector<uint8_t>* out, int timeout_ms = 2000)
    {
        pollfd p{sock_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) != 1) {
            return false;
        }
        out->resize(70000);
        ssize_t n = recv(sock_, out->data(), out->size(), 0);
        if (n < 0) {
            return false;
        }
        out->resize(size_t(n));
        return true;
    }
    // The first datagram that satisfies pred within timeout_ms (others are skipped).
    bool RecvMatch(const std::function<bool(const std::string&)>& pred, std::string* got,
                   int timeout_ms = 3000)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (true) {
            int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                               end - std::chrono::steady_clock::now())
                               .count());
            if (left <= 0) {
                return false;
            }
            std::vector<uint8_t> d;
            if (!Recv(&d, left)) {
                return false;
            }
            std::string s(d.begin(), d.end());
            if (pred(s)) {
                *got = s;
                return true;
            }
        }
    }
    void Drain()
    {
        std::vector<uint8_t> d;
        while (Recv(&d, 0)) {
        }
    }
    int sock() const { return sock_; }

private:
    int sock_ = -1;
    sockaddr_in to_{};
};

inline std::string Hb(const std::string& id, int seq, bool with_a = true,
                      const std::string& p = "0,A,2404.7163,N,12031.7121,E,0.34,338.57")
{
    std::string body = "M:hb\nS:" + std::to_string(seq) + "\nI:" + id + "\nT:" +
                       std::to_string(long(ClockNow())) + "\n";
    if (!p.empty()) {
        body += "P:" + p + "\n";
    }
    if (with_a) {
        body += "A:0,12,0\n";
    }
    return VcpFrame(body);
}

// An MDVR heartbeat packet of id (no position).
inline std::vector<uint8_t> MdvrHeartbeat(const char* id, uint32_t seq)
{
    HeartbeatBody b;
    std::snprintf(b.id, sizeof b.id, "%s", id);
    b.g = 'G';
    b.gps_kind = 'R';
    std::vector<uint8_t> pkt(kHeartbeatPacketSize);
    HeartbeatEncode(seq, b, pkt.data());
    return pkt;
}

// A running bind manager in a sandbox (port chosen by the system), console log off.
class BindFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        gLogDebugEnable = 0;
        ClockSet(1700000000);
        std::snprintf(gWanIp, sizeof gWanIp, "127.0.0.1");
        gStreamPort = 18900;
        gBindPort = 0;
        gBindStartDelayMs = 0;
        BindGpsRelayReset();
        BindGpsLimitReset();
        ASSERT_EQ(BindManagerInit(gBindMgr), 1);
        port_ = BindManagerWaitPort(gBindMgr, 3000);
        ASSERT_NE(port_, 0);
    }
    void TearDown() override
    {
        BindManagerQuit(gBindMgr);
        BindSetStreamSlotQuery(nullptr);
        gBindMgr->db = nullptr;
        ClockReset();
        gLogDebugEnable = 1;
    }
    // Moves the clock and lets the receive thread see it at once.
    void Advance(int64_t ms)
    {
        ClockAdvanceMs(ms);
        BindManagerWake(gBindMgr);
    }
    bool Bound(const std::string& id)
    {
        OsaLock lock(&gBindMgr->BindMutex);
        return BindFindById(gBindMgr, id.c_str()) != nullptr;
    }
    Sandbox sandbox_;
    int port_ = 0;
};

}  // namespace vcptest
