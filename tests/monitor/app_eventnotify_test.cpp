// Cloud push: the bounded queue, and a batch of three records posted on one connection to a
// small HTTP server on loopback inside the test.
#include "monitor/app_eventnotify.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "foundation/log.h"
#include "foundation/config.h"
#include "foundation/database.h"
#include "foundation/platform.h"

namespace {

// Each test gets its own directory tree and a running push manager with the cloud switched off, so
// records stay queued until the test supplies an address and enables it. The manager is the global
// gPushMgr, which is why SetUp's start is matched by a quit in TearDown.
class PushTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/pz_push_XXXXXX";
        // mkdtemp writes the final name into its argument, so tmpl is a writable array and root_
        // is copied from it afterwards.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        // mkdir creates one level at a time, so each parent comes before its child.
        mkdir((root_ + "/etc").c_str(), 0755);
        mkdir((root_ + "/etc/config").c_str(), 0755);
        mkdir((root_ + "/tmp").c_str(), 0755);
        mkdir((root_ + "/tmp/.uci").c_str(), 0755);
        // Both redirections come before the first Set and before the manager starts, so the
        // settings are written inside the temporary tree.
        PlatformSetRoot(root_);
        LIB_uci_set_dirs((root_ + "/etc/config").c_str(), (root_ + "/tmp/.uci").c_str());
        gLogDebugEnable = 0;
        Set("protocol.cloud.enable", "0");
        ASSERT_EQ(PushMgrStart(gPushMgr), 1);
    }
    void TearDown() override
    {
        // The manager is stopped while its settings directories still exist; the tree is removed
        // only after the paths have been pointed away from it.
        PushMgrQuit(gPushMgr);
        LIB_uci_set_dirs(nullptr, nullptr);
        PlatformSetRoot("");
        PlatformRunTool({"rm", "-rf", root_});
        gLogDebugEnable = 1;
    }
    // Only the protocol package is committed, so key must begin with "protocol.". A failed ASSERT
    // leaves this helper alone; the calling test carries on.
    void Set(const char* key, const std::string& v)
    {
        ASSERT_EQ(LIB_uci_set_str(key, v.c_str()), 0);
        ASSERT_EQ(LIB_uci_commit("protocol"), 0);
    }
    unsigned Queued()
    {
        // Records are added and sent at the same time, so the count is read under the manager's
        // own mutex.
        OsaLock lock(&gPushMgr->mutex);
        return gPushMgr->queue.count;
    }
    std::string root_;
};

// The record leaves code unset; the three-record test expects that to travel as an empty eventnum.
// The account text holds two user names, each ended by a semicolon.
PushRecord Alarm(const char* channel)
{
    PushRecord r;
    std::snprintf(r.serial, sizeof r.serial, "000");
    std::snprintf(r.channel, sizeof r.channel, "%s", channel);
    std::snprintf(r.status, sizeof r.status, "start");
    std::snprintf(r.address, sizeof r.address, "127.0.0.1");
    std::snprintf(r.account, sizeof r.account, "ann;bob;");
    r.stream_port = 8900;
    r.time = 1454317137;
    return r;
}

// A TCP listener on 127.0.0.1 at a port the system chooses; -1 on failure.
int Listen(int* port)
{
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof a;
    // The calls run left to right and stop at the first failure. getsockname must come last: the
    // address asks for port 0, and the real number exists only after bind.
    if (l < 0 || bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 4) != 0 ||
        getsockname(l, reinterpret_cast<sockaddr*>(&a), &alen) != 0) {
        if (l >= 0) {
            close(l);
        }
        return -1;
    }
    *port = ntohs(a.sin_port);
    return l;
}

// Reads HTTP requests (head + Content-Length body) from one connection; answers each.
std::vector<std::string> ServeOne(int listener, int want, int timeout_ms, int* connections)
{
    std::vector<std::string> bodies;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    pollfd lp{listener, POLLIN, 0};
    // With no connection within the timeout the result is empty and the connection count stays
    // unchanged.
    if (poll(&lp, 1, timeout_ms) != 1) {
        return bodies;
    }
    // One connection is accepted per call, so requests sent over a second one are not collected
    // and the caller gets fewer than it wants.
    int c = accept(listener, nullptr, nullptr);
    ++*connections;
    std::string in;
    while (int(bodies.size()) < want && std::chrono::steady_clock::now() < end) {
        // Buffered bytes are examined before more are read, so several requests arriving in one
        // recv are all answered without another wait.
        size_t he = in.find("\r\n\r\n");
        if (he != std::string::npos) {
            size_t cl = in.find("Content-Length: ");
            // A missing header gives npos, which is never below he, so the length becomes 0; a
            // match inside the body is ignored in the same way. The 16 skips the header name,
            // colon and space. With he = 200 and a length of 50, the request is complete at 254
            // bytes.
            size_t len = cl < he ? std::stoul(in.substr(cl + 16)) : 0;
            if (in.size() >= he + 4 + len) {
                bodies.push_back(in.substr(0, he + 4 + len));
                // Exactly one request is removed, so bytes of the next one stay at the front of
                // the buffer.
                in.erase(0, he + 4 + len);
                const char* ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";
                // MSG_NOSIGNAL turns a write to a closed connection into an error return; SIGPIPE
                // would end the whole test program.
                send(c, ok, std::strlen(ok), MSG_NOSIGNAL);
                continue;
            }
        }
        pollfd p{c, POLLIN, 0};
        // The short wait lets the loop check its overall deadline about ten times a second.
        if (poll(&p, 1, 100) == 1) {
            char buf[4096];
            ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0) {
                break;
            }
            in.append(buf, size_t(n));
        }
    }
    // The sender closes after the batch.
    pollfd p{c, POLLIN, 0};
    char b;
    // Reads and discards until the peer closes, an error occurs or 1.5 s pass in silence, so the
    // connection is not cut from this side first.
    while (poll(&p, 1, 1500) == 1 && recv(c, &b, 1, 0) > 0) {
    }
    close(c);
    return bodies;
}

}  // namespace

TEST_F(PushTest, DisabledQueueHoldsAtMost500)
{
    PushRecord r = Alarm("TT001122");
    // One more than the limit. With the cloud disabled nothing leaves the queue, so the count
    // shows the bound alone, not which record was given up.
    for (int i = 0; i < 501; ++i) {
        PushAddEvent(gPushMgr, &r);
    }
    EXPECT_EQ(Queued(), 500u);
}

TEST_F(PushTest, ThreeRecordsThreePostsOneConnection)
{
    int port = 0;
    int l = Listen(&port);
    ASSERT_GE(l, 0);

    PushRecord r1 = Alarm("TT001122+2");
    PushRecord r2 = Alarm("TT001122");
    std::snprintf(r2.code, sizeof r2.code, "180");
    PushAddEvent(gPushMgr, &r1);
    PushAddEvent(gPushMgr, &r2);
    // This call builds its record from arguments; type 1 is expected to come out as eventnum 191
    // with status "none".
    PushEventNotify("Depot & yard", "TT003344", 1, "ann;", 1454317137);
    ASSERT_EQ(Queued(), 3u);

    // Address and port are stored before the enable flag, so the sender does not find the cloud
    // switched on with half an address.
    Set("protocol.cloud.ip", "127.0.0.1");
    Set("protocol.cloud.port", std::to_string(port));
    Set("protocol.cloud.enable", "1");
    int connections = 0;
    // The sender may connect before this call starts; the connection then waits in the listener's
    // backlog.
    std::vector<std::string> got = ServeOne(l, 3, 5000, &connections);
    close(l);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(connections, 1);
    EXPECT_EQ(Queued(), 0u);
    for (const std::string& req : got) {
        // rfind with position 0 can match only at the very start, so this tests the prefix without
        // searching the body.
        EXPECT_EQ(req.rfind("POST /keloCloudWeb/pushAction.do HTTP/1.1\r\nHost: 127.0.0.1\r\n", 0),
                  0u);
        EXPECT_NE(req.find("Content-Type: application/x-www-form-urlencoded\r\n"),
                  std::string::npos);
        EXPECT_NE(req.find("method=pushvideo&version=001&messageid=1100&devicetype=009"),
                  std::string::npos);
    }
    EXPECT_NE(got[0].find("\"eventnum\":\"\",\"eventtime\":\""), std::string::npos);
    // The text runs through the closing brackets, which also fixes location as the last field.
    EXPECT_NE(got[0].find("\"channel\":\"TT001122+2\",\"status\":\"start\",\"streamport\":"
                          "\"8900\",\"account\":\"ann;bob;\",\"location\":\"\"}]}"),
              std::string::npos);
    EXPECT_NE(got[1].find("\"eventnum\":\"180\""), std::string::npos);
    EXPECT_NE(got[2].find("\"eventnum\":\"191\""), std::string::npos);
    EXPECT_NE(got[2].find("\"status\":\"none\""), std::string::npos);
    // '&' in a fence title would split the form: it travels escaped.
    EXPECT_NE(got[2].find("\"location\":\"Depot %26 yard\""), std::string::npos);
}

TEST_F(PushTest, FailedSendLosesOnlyThatRecord)
{
    // The cloud takes one request, then drops the connection and stops listening.
    int port = 0;
    int l = Listen(&port);
    ASSERT_GE(l, 0);
    PushRecord r = Alarm("TT001122");
    for (int i = 0; i < 40; ++i) {   // 10 ms apart: 400 ms to send them all
        PushAddEvent(gPushMgr, &r);
    }
    Set("protocol.cloud.ip", "127.0.0.1");
    Set("protocol.cloud.port", std::to_string(port));
    Set("protocol.cloud.enable", "1");
    pollfd lp{l, POLLIN, 0};
    ASSERT_EQ(poll(&lp, 1, 5000), 1);
    int c = accept(l, nullptr, nullptr);
    // The accepted socket c stays usable; only new connections are refused from here on.
    close(l);
    std::string in;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    // Waits for text near the end of the body, so the first request has practically arrived before
    // the connection is cut. No reply is sent.
    while (in.find("\"location\"") == std::string::npos &&
           std::chrono::steady_clock::now() < end) {
        pollfd p{c, POLLIN, 0};
        char buf[4096];
        if (poll(&p, 1, 100) == 1) {
            ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0) {
                break;
            }
            in.append(buf, size_t(n));
        }
    }
    // Linger switched on with a time of zero makes close send a reset in place of an orderly
    // shutdown.
    linger hard{1, 0};
    setsockopt(c, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close(c);   // reset: the next send on that connection fails
    // Some went out and one died with the connection; the rest wait for the next one (which
    // cannot be made: the listener is closed).
    auto failed = [] { return gPushMgr->sendFailures.load(std::memory_order_acquire); };
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (failed() == 0 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One failure is counted although many records wait: later attempts cannot connect, and that
    // must not count as a failed send.
    ASSERT_EQ(failed(), 1u);
    unsigned left = Queued();
    // How many records left before the reset depends on timing, so only the bounds are fixed: at
    // least one gone and at least one kept.
    EXPECT_GE(left, 1u);
    EXPECT_LT(left, 40u);
}

TEST_F(PushTest, HostNameOrPortPast65535IsRefused)
{
    // A listener that must see no connection: a port past 65535 would wrap onto it.
    int port = 0;
    int l = Listen(&port);
    ASSERT_GE(l, 0);
    struct Case {
        std::string ip;
        std::string port;
    } cases[] = {
        {"cloud.example", "80"},
        {"127.0.0.1", std::to_string(port + 65536)},
    };
    // Enabling first is harmless here because the queue is still empty.
    Set("protocol.cloud.enable", "1");
    unsigned queued = 0;
    for (const Case& c : cases) {
        Set("protocol.cloud.ip", c.ip);
        Set("protocol.cloud.port", c.port);
        PushRecord r = Alarm("TT001122");
        PushAddEvent(gPushMgr, &r);
        // Refused records pile up across the cases: one is expected after the first case, two
        // after the second.
        ++queued;
        pollfd p{l, POLLIN, 0};
        // Silence for the full 1.5 s is the passing result. If the listener has port 40000, the
        // second case asks for 105536, whose low 16 bits are 40000 again.
        EXPECT_EQ(poll(&p, 1, 1500), 0) << c.ip << ":" << c.port;
        EXPECT_EQ(Queued(), queued) << c.ip << ":" << c.port;   // kept for a right address
    }
    close(l);
}
