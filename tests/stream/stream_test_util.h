// Loopback helpers for the stream-port tests: a sandboxed manager on a run-time port, vehicle
// and viewer clients speaking the port's heads, and a log capture.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/clock.h"
#include "foundation/log.h"
#include "foundation/platform.h"
#include "foundation/media_buffer.h"
#include "stream/rec_index.h"
#include "stream/record_writer.h"
#include "stream/stream_cover.h"
#include "stream/stream_internal.h"
#include "vcp/bind_manager.h"

namespace streamtest {

// What the fixture's stand-ins for the recording index map and remote playback answer and saw.
inline std::atomic<int> gTestMapIdx{-1};
inline std::atomic<int> gTestMapLive{0};   // recording-mode calls (date null) of the index map
inline std::atomic<int> gPlaybackSock{-1};
inline std::atomic<int> gPlaybackHandle{0};

// The services of the server itself (bind manager, media ring, recording index map, record
// writer), without the process exit: a start failure makes StreamManagerInit return false.
inline StreamServices RealServices()
{
    StreamServices s;
    s.bind = gBindMgr;
    s.mediaRing = &gMediaBuf;
    s.mapIdx = StreamMapIdx;
    s.writerThd = WriterRecordThd;
    s.coverCheck = StreamServer_CheckIsCover;
    s.coverThd = DeviceCoverThd;
    return s;
}

inline StreamServices FixtureServices()
{
    StreamServices s = RealServices();
    // No recording disk here: the map index stays the slot index, and a playback date has
    // the entry the test sets.
    s.mapIdx = [](StreamDevice*, const char* date, int) {
        if (date == nullptr) {
            ++gTestMapLive;
        }
        return date == nullptr ? -1 : gTestMapIdx.load();
    };
    s.playbackRequest = [](int sock, int handle, const char*, const char*, int, int, double, int,
                           int, int, int) {
        gPlaybackHandle = handle;
        shutdown(sock, SHUT_RDWR);   // the viewer sees the end at once; the test closes it
        gPlaybackSock = sock;
    };
    return s;
}

inline bool WaitFor(const std::function<bool()>& cond, int timeout_ms = 3000)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < until) {
        if (cond()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
}

// True once a slot of the running manager carries the vehicle id (read under the slot's lock, which
// the login thread renames slots under).
inline bool SlotNamed(const char* id)
{
    for (int i = 0; i < kStreamSlotCount; ++i) {
        StreamDevice* d = gStreamManager.slots[i];
        if (d == nullptr) {
            continue;
        }
        OsaLock lock(&d->DeviceMutex);
        if (std::strncmp(d->id, id, 12) == 0) {
            return true;
        }
    }
    return false;
}

inline int Connect(int port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

inline bool SendAll(int s, const void* p, size_t n)
{
    const auto* b = static_cast<const uint8_t*>(p);
    while (n > 0) {
        ssize_t k = send(s, b, n, MSG_NOSIGNAL);
        if (k <= 0) {
            return false;
        }
        b += k;
        n -= size_t(k);
    }
    return true;
}

// Exactly n bytes within timeout_ms; returns the count received.
inline size_t RecvAll(int s, void* p, size_t n, int timeout_ms = 3000)
{
    auto* b = static_cast<uint8_t*>(p);
    size_t got = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (got < n) {
        int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                           until - std::chrono::steady_clock::now())
                           .count());
        if (left <= 0) {
            break;
        }
        struct pollfd pfd = {s, POLLIN, 0};
        if (poll(&pfd, 1, left) <= 0) {
            break;
        }
        ssize_t k = recv(s, b + got, n - got, 0);
        if (k <= 0) {
            break;
        }
        got += size_t(k);
    }
    return got;
}

// True when the peer closed the connection (orderly or reset) within timeout_ms.
inline bool ClosedByPeer(int s, int timeout_ms = 3000)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    uint8_t b[4096];
    while (std::chrono::steady_clock::now() < until) {
        struct pollfd pfd = {s, POLLIN, 0};
        if (poll(&pfd, 1, 50) > 0) {
            ssize_t k = recv(s, b, sizeof b, 0);
            if (k <= 0) {
                return true;
            }
        }
    }
    return false;
}

inline int64_t ReadReply(int s)
{
    uint8_t r[kStreamReplySize];
    if (RecvAll(s, r, sizeof r) != sizeof r) {
        return -2;
    }
    return StreamReplyDecode(r);
}

// Opens a vehicle channel connection and logs in; *reply gets the reply (-2 none).
inline int VehicleLogin(int port, const char* id, int ch, int64_t* reply)
{
    int s = Connect(port);
    DevItem d;
    d.head.type = kServiceTypeCar;
    d.head.length = 132;
    std::snprintf(d.id, sizeof d.id, "%s", id);
    std::snprintf(d.password, sizeof d.password, "secret");
    d.channel = uint8_t(ch);
    uint8_t out[kDevItemSize];
    DevItemEncode(d, out);
    SendAll(s, out, sizeof out);
    *reply = ReadReply(s);
    return s;
}

inline int ViewerLogin(int port, const char* user, const char* pass, const char* id, int ch,
                       int source, int64_t* reply, const char* playback = "")
{
    int s = Connect(port);
    AppItem a;
    a.head.type = kServiceTypeApp;
    a.head.length = 164;
    std::snprintf(a.name, sizeof a.name, "win-%d", ch);
    std::snprintf(a.user_id, sizeof a.user_id, "%s", user);
    std::snprintf(a.password, sizeof a.password, "%s", pass);
    std::snprintf(a.device_id, sizeof a.device_id, "%s", id);
    std::snprintf(a.playback, sizeof a.playback, "%s", playback);
    a.source = uint8_t(source);
    a.channel = uint8_t(ch);
    uint8_t out[kAppItemSize];
    AppItemEncode(a, out);
    SendAll(s, out, sizeof out);
    *reply = ReadReply(s);
    return s;
}

inline std::vector<uint8_t> MakeFrame(int ch, uint8_t type, const std::vector<uint8_t>& payload,
                                      uint32_t tag = 0)
{
    FrameHead h;
    h.lead[0] = uint8_t(tag);
    h.lead[1] = uint8_t(tag >> 8);
    h.sec = uint32_t(ClockNow());
    h.usec = 1000;
    h.length = uint32_t(payload.size());
    h.channel = uint8_t(ch);
    h.type = type;
    h.fps = 25;
    std::vector<uint8_t> out(kFrameHeadSize);
    FrameHeadEncode(h, out.data());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Captures every log line while alive.
class LogCapture {
public:
    LogCapture()
    {
        LogSetTestHook([this](std::string_view line) {
            std::lock_guard<std::mutex> g(m_);
            lines_.emplace_back(line);
        });
    }
    ~LogCapture() { LogSetTestHook(nullptr); }
    bool Has(const std::string& text)
    {
        std::lock_guard<std::mutex> g(m_);
        for (const auto& l : lines_) {
            if (l.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    bool WaitHas(const std::string& text, int timeout_ms = 3000)
    {
        return WaitFor([&] { return Has(text); }, timeout_ms);
    }
    std::string All()
    {
        std::lock_guard<std::mutex> g(m_);
        std::string s;
        for (const auto& l : lines_) {
            s += l;
        }
        return s;
    }

private:
    std::mutex m_;
    std::vector<std::string> lines_;
};

// A sandbox with the vehicle registry and users, and the manager listening on a free port.
class StreamFixture : public ::testing::Test {
protected:
    // Registered vehicles with recording on unless listed in norec; VEH00003 is not
    // registered. Users: admin/adminpw (all devices), bob/bobpw (VEH00001 only).
    virtual std::string CarConfig()
    {
        return "config car 'reg'\n"
               "\tlist id 'VEH00001'\n"
               "\tlist id 'VEH00002'\n"
               "config car 'VEH00001'\n"
               "\toption recenable '1'\n"
               "\toption channel '2'\n"
               "config car 'VEH00002'\n"
               "\toption recenable '0'\n"
               "\toption channel '1'\n";
    }

    // The "protocol" package (stream-port settings); none by default.
    virtual std::string ProtocolConfig() { return ""; }
    // The services the fixture's stream manager is started with.
    virtual StreamServices Services() { return FixtureServices(); }

    void SetUp() override
    {
        char tmpl[] = "/tmp/pzstream-XXXXXX";
        root_ = mkdtemp(tmpl);
        std::string cfg = root_ + "/etc/config";
        std::string cmd_dirs[] = {root_ + "/etc", cfg, root_ + "/tmp", root_ + "/tmp/.uci"};
        for (const auto& d : cmd_dirs) {
            mkdir(d.c_str(), 0755);
        }
        std::ofstream(cfg + "/car") << CarConfig();
        if (!ProtocolConfig().empty()) {
            std::ofstream(cfg + "/protocol") << ProtocolConfig();
        }
        std::ofstream(cfg + "/password") << "config login 'admin'\n"
                                            "\toption name 'admin'\n"
                                            "\toption password 'adminpw'\n"
                                            "config user 'user0'\n"
                                            "\toption name 'bob'\n"
                                            "\toption password 'bobpw'\n"
                                            "\tlist devices 'VEH00001'\n";
        PlatformSetRoot(root_);
        ClockReset();
        BindQueues(true);
        gStreamPort = 0;
        gStreamManager.startDelayMs = 0;
        gStreamManager.startWriter = 0;
        gTestMapIdx = -1;
        gTestMapLive = 0;
        gPlaybackSock = -1;
        ASSERT_TRUE(StreamManagerInit(&gStreamManager, Services()));
        ASSERT_TRUE(WaitFor([] { return gStreamManager.listening != 0; }));
        port_ = gStreamManager.port;
    }

    void TearDown() override
    {
        for (int s : socks_) {
            close(s);
        }
        StreamManagerQuit(&gStreamManager);
        // Drop the vehicle commands the stream side queued for the bind manager that is not
        // running here, so that a later start of it begins with empty lists.
        BindQueues(false);
        ClockReset();
        PlatformSetRoot("");
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

public:
    // The bind manager's command queues as its start prepares them (the stream side queues
    // stream start and stop there); at the end they are emptied again. Every test that runs the
    // manager calls it at both ends, or the commands it leaves are lost (leaked) when the next
    // test prepares the queues.
    static void BindQueues(bool prepare)
    {
        struct {
            list_t* list;
            OSA_MutexHndl* mutex;
        } queues[] = {{&gBindManager.commandList, &gBindManager.CommandMutex},
                      {&gBindManager.turnOnList, &gBindManager.TurnOnMutex},
                      {&gBindManager.turnOffList, &gBindManager.TurnOffMutex}};
        for (auto& q : queues) {
            OsaLock lock(q.mutex);
            if (!prepare) {
                list_destroy(q.list);
            }
            list_init(q.list);
            list_attributes_copy(q.list, CommandEntryMeter, 1);
            list_attributes_comparator(q.list, CommandComparator);
        }
    }

protected:
    int Keep(int s)
    {
        socks_.push_back(s);
        return s;
    }

    StreamDevice* Slot(int i) { return gStreamManager.slots[i]; }
    // Reads of slot state the server's threads change, under the lock that guards it.
    unsigned Live(int i)
    {
        OsaLock lock(&Slot(i)->ClientMutex);
        return Slot(i)->clientList.count;
    }
    unsigned Audio(int i)
    {
        OsaLock lock(&Slot(i)->AudioMutex);
        return Slot(i)->audioList.count;
    }
    std::string Id(int i)
    {
        OsaLock lock(&Slot(i)->DeviceMutex);
        return Slot(i)->id;
    }
    int PlaybackSock(int i)
    {
        OsaLock lock(&Slot(i)->DeviceMutex);
        return Slot(i)->playbackSock;
    }

    std::string root_;
    int port_ = 0;
    std::vector<int> socks_;
};

}  // namespace streamtest
