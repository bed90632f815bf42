// The vehicle link inside a sandboxed pzapp: a vehicle sending VCP heartbeats is acknowledged,
// bound, stored (GPS rows in the database) and, being registered with recording enabled and
// without a stream, told to stream to 127.0.0.1 and the stream port ("M:A02"). The 40 s sweep
// is covered with a moved clock in bind_manager_test.cpp.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <sqlite3.h>
#include <string>
#include <thread>

#include "server/server_test_util.h"

namespace {

std::string Heartbeat(int seq)
{
    std::string body = "M:hb\nS:" + std::to_string(seq) + "\nI:TT000001\nT:" +
                       std::to_string(long(time(nullptr))) +
                       "\nP:0,A,2404.7163,N,12031.7121,E,0.34,338.57\nA:0,12,0\n";
    return "VCP\nL:" + std::to_string(body.size()) + "\n" + body;
}

int GpsRows(const std::string& db_path)
{
    sqlite3* db = nullptr;
    int n = -1;
    if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM GPSLocations WHERE DeviceID=?1", -1,
                               &st, nullptr) == SQLITE_OK) {
            sqlite3_bind_text(st, 1, "TT000001", -1, SQLITE_STATIC);
            if (sqlite3_step(st) == SQLITE_ROW) {
                n = sqlite3_column_int(st, 0);
            }
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return n;
}

}  // namespace

TEST(PzappVcp, HeartbeatsAreAcknowledgedStoredAndAskedToStream)
{
    // The project's own program: its absence is a failure, never a skip.
    ASSERT_EQ(access(pztest::PzappPath().c_str(), X_OK), 0) << pztest::PzappPath() << " not built";
    pztest::Sandbox sb;
    ASSERT_TRUE(sb.ok());
    int hb = pztest::FreePort(SOCK_DGRAM);
    int st = pztest::FreePort(SOCK_STREAM);
    int cmd = pztest::FreePort(SOCK_STREAM);
    sb.SetPorts(hb, cmd, st);
    pztest::Child app({"--root", sb.dir()});
    ASSERT_TRUE(app.WaitFor("<Bind> TurnOnOffThd Init ok", 10000));

    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in me{};
    me.sin_family = AF_INET;
    me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&me), sizeof me), 0);
    sockaddr_in to = me;
    to.sin_port = htons(uint16_t(hb));
    std::string want_start = "M:A02\nV:51111111\nD:127.0.0.1:" + std::to_string(st);
    bool acked = false;
    bool started = false;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(25);
    for (int seq = 0; std::chrono::steady_clock::now() < end && !(acked && started); ++seq) {
        std::string m = Heartbeat(seq);
        sendto(s, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
        while (std::chrono::steady_clock::now() < next) {
            app.WaitFor("\x01", 1);   // keep the server's output pipe drained
            pollfd p{s, POLLIN, 0};
            if (poll(&p, 1, 50) != 1) {
                continue;
            }
            char buf[512];
            ssize_t n = recv(s, buf, sizeof buf - 1, 0);
            if (n <= 0) {
                continue;
            }
            std::string got(buf, size_t(n));
            acked = acked || got == "VCP\nL:" + std::to_string(7 + std::to_string(seq).size()) +
                                         "\nM:hb\nS:" + std::to_string(seq);
            started = started || got.find(want_start) != std::string::npos;
        }
    }
    close(s);
    EXPECT_TRUE(acked);
    EXPECT_TRUE(started) << "no " << want_start;
    // Rows are written by the database layer in groups: wait for them with a deadline.
    int rows = 0;
    for (int i = 0; i < 50 && rows <= 0; ++i) {
        rows = GpsRows(sb.path("/media/sda1/gps.db"));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_GT(rows, 0);
    kill(app.pid(), SIGTERM);
    int status = 0;
    EXPECT_TRUE(app.WaitExit(10000, &status));
}
