// End to end in a sandboxed pzapp: a simulated vehicle (pzsim) drives through a configured
// fence and off a route corridor and raises one alarm. The Events table gets the fence's entry
// and exit (51, 52) and the route's "OUT" and "IN" rows, and the cloud stand-in on loopback
// receives the matching pushes and the alarm's "start" and, 60 s after it, its "stop"; a client
// application's Query Event on the command port takes the alarm from the event list.
#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "command/command_client.h"
#include "command/command_items.h"
#include "monitor/push_sink.h"
#include "server/server_test_util.h"

namespace {

constexpr double kFenceLat = 24.0;
constexpr double kFenceLng = 120.0;

double North(double m) { return kFenceLat + m / (6378137.0 * 3.14159265359 / 180.0); }

pid_t Spawn(const std::vector<std::string>& args)
{
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (const std::string& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

struct Row {
    int type;
    std::string name;
};

std::vector<Row> Rows(const std::string& db_path)
{
    std::vector<Row> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 1000);
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db,
                               "SELECT Type, FenceName FROM Events WHERE DeviceID = 'PZSIM001'"
                               " ORDER BY rowid",
                               -1, &st, nullptr) == SQLITE_OK) {
            while (sqlite3_step(st) == SQLITE_ROW) {
                const unsigned char* n = sqlite3_column_text(st, 1);
                rows.push_back({sqlite3_column_int(st, 0), n ? reinterpret_cast<const char*>(n) : ""});
            }
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return rows;
}

std::string Fmt(double v)
{
    char b[32];
    std::snprintf(b, sizeof b, "%.6f", v);
    return b;
}

}  // namespace

TEST(PzappAlarms, FenceRouteAndAlarmReachTheEventsTableAndTheCloud)
{
    const std::string pzsim = std::string(PZ_BINARY_DIR) + "/tools/pzsim";
    ASSERT_EQ(access(pztest::PzappPath().c_str(), X_OK), 0) << "pzapp not built";
    ASSERT_EQ(access(pzsim.c_str(), X_OK), 0) << "pzsim not built";
    pztest::Sandbox sb;
    ASSERT_TRUE(sb.ok());
    pztest::PushSink cloud;
    int hb = pztest::FreePort(SOCK_DGRAM);
    int cmd = pztest::FreePort(SOCK_STREAM);
    int st = pztest::FreePort(SOCK_STREAM);
    pztest::WriteFile(sb.path("/etc/config/protocol"),
                      "config port 'port'\n\toption heartbeat '" + std::to_string(hb) +
                          "'\n\toption appcommand '" + std::to_string(cmd) +
                          "'\n\toption streaming '" + std::to_string(st) +
                          "'\n\nconfig cloud 'cloud'\n\toption enable '1'\n\toption ip "
                          "'127.0.0.1'\n\toption port '" + std::to_string(cloud.port()) + "'\n");
    pztest::WriteFile(sb.path("/etc/config/password"),
                      "config admin 'admin'\n\toption name 'admin'\n\toption password 'admin'\n\n"
                      "config user 'user0'\n\toption name 'viewer'\n\toption password 'viewer'\n"
                      "\tlist devices 'PZSIM001'\n");
    // Fence 0: 200 m around the centre. Route 0: a 5 x 5 grid of 0.001 degree cells from
    // 0.001 degree south-west of the centre; the column of the centre's longitude (y = 1) is
    // the corridor, every other cell is off it.
    pztest::WriteFile(sb.path("/etc/config/fence"),
                      "config global 'global'\n\toption need_apply '1'\n\nconfig regions\n"
                      "\toption enable '1'\n\toption title 'Gate'\n\toption trigger_in '1'\n"
                      "\toption trigger_out '1'\n\toption lat '24.0'\n\toption lng '120.0'\n"
                      "\toption radius '200'\n\tlist devices 'PZSIM001'\n");
    pztest::WriteFile(sb.path("/etc/config/track"),
                      "config global 'global'\n\toption need_apply '1'\n\nconfig routes\n"
                      "\toption enable '1'\n\toption title 'Line 5'\n\toption lat '23.999'\n"
                      "\toption lng '119.999'\n\toption accuracy '0.001'\n\toption width '5'\n"
                      "\toption height '5'\n\tlist devices 'PZSIM001'\n");
    // Cells y * 5 + x for y = 1: bits 5..9.
    pztest::WriteFile(sb.path("/media/sda1/track/0"), std::string("\xE0\x03\x00\x00", 4));

    // Outside the fence on the corridor, inside the fence, outside again, off the corridor
    // (0.003 degree east: y = 4), back onto it. One point a second; hold-offs are 2 s.
    const std::string out_on = Fmt(North(300)) + "," + Fmt(kFenceLng);
    const std::string in_on = Fmt(North(100)) + "," + Fmt(kFenceLng);
    const std::string out_off = Fmt(North(300)) + "," + Fmt(kFenceLng + 0.003);
    std::string path;
    auto add = [&](const std::string& p, int n) {
        for (int i = 0; i < n; ++i) {
            path += (path.empty() ? "" : ";") + p;
        }
    };
    add(out_on, 4);
    add(in_on, 5);
    add(out_on, 5);
    add(out_off, 4);
    add(out_on, 1);

    pztest::Child app({"--root", sb.dir()});
    ASSERT_TRUE(app.WaitFor("<Route> Init OK", 15000)) << app.out();
    ASSERT_NE(app.out().find("<Fence> Init OK"), std::string::npos);
    pid_t sim = Spawn({pzsim, "--server", "127.0.0.1", "--bind-port", std::to_string(hb),
                       "--stream-port", std::to_string(st), "--id", "PZSIM001", "--heartbeat",
                       "1", "--seconds", "100", "--event-at", "2", "--alarm", "7", "--path",
                       path});
    ASSERT_GT(sim, 0);

    // The crossings, in the order they happened.
    auto want_rows = [&] {
        std::vector<Row> r = Rows(sb.path("/media/sda1/gps.db"));
        return r.size() >= 4;
    };
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    while (!want_rows() && std::chrono::steady_clock::now() < until) {
        app.WaitFor("\x01never\x01", 200);   // keeps the server's output drained
    }
    std::vector<Row> rows = Rows(sb.path("/media/sda1/gps.db"));
    ASSERT_EQ(rows.size(), 4u) << app.out().substr(app.out().size() > 20000 ? app.out().size() - 20000 : 0);
    EXPECT_EQ(rows[0].type, 51);
    EXPECT_EQ(rows[0].name, "Gate");
    EXPECT_EQ(rows[1].type, 52);
    EXPECT_EQ(rows[1].name, "Gate");
    EXPECT_EQ(rows[2].type, 52);
    EXPECT_EQ(rows[2].name, "Line 5");
    EXPECT_EQ(rows[3].type, 51);
    EXPECT_EQ(rows[3].name, "Line 5");
    // The row is written before its log line reaches the output pipe.
    app.WaitFor("[PZSIM001] IN Line 5", 5000);
    EXPECT_NE(app.out().find("[PZSIM001] OUT Line 5"), std::string::npos);
    EXPECT_NE(app.out().find("[PZSIM001] IN Line 5"), std::string::npos);
    // The alarm reached the event list: a client application's Query Event takes it (raw
    // type 7 is list code 16).
    EXPECT_NE(app.out().find("<Event> ID[PZSIM001] Event[7]"), std::string::npos);
    {
        cmdtest::Client c;
        ASSERT_TRUE(c.Connect(cmd));
        EventItem q;
        q.sequence = 100;
        std::vector<uint8_t> p(kEventItemSize);
        EventItemEncode(q, p.data());
        cmdtest::Reply r =
            c.Call(cmdtest::Client::Head(0x00C0, "admin", "admin", uint32_t(p.size()), 1), p);
        ASSERT_TRUE(r.ok);
        ASSERT_EQ(r.head.count, 1u);
        EventItem got = EventItemDecode(r.payload.data());
        EXPECT_STREQ(got.id, "PZSIM001");
        EXPECT_EQ(got.sequence, 101u);
        EXPECT_EQ(got.flags[16], 1u);
    }

    const std::string who = "\"channel\":\"PZSIM001\"";
    EXPECT_TRUE(cloud.WaitMatching({"\"eventnum\":\"191\"", who, "\"location\":\"Gate\"",
                                    "\"account\":\"viewer;\"", "\"status\":\"none\""},
                                   1, 10000));
    EXPECT_TRUE(cloud.WaitMatching({"\"eventnum\":\"192\"", who, "\"location\":\"Gate\""}, 1,
                                   10000));
    EXPECT_TRUE(cloud.WaitMatching({"\"eventnum\":\"192\"", who, "\"location\":\"Line 5\""}, 1,
                                   10000));
    EXPECT_TRUE(cloud.WaitMatching({"\"eventnum\":\"191\"", who, "\"location\":\"Line 5\""}, 1,
                                   10000));
    EXPECT_TRUE(cloud.WaitMatching({"\"eventnum\":\"180\"", who, "\"status\":\"start\"",
                                    "\"account\":\"viewer;\""},
                                   1, 10000));
    // The alarm ends 60 s after it came, at the next check cycle (about every 12 s).
    bool stopped = false;
    until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (!stopped && std::chrono::steady_clock::now() < until) {
        app.WaitFor("\x01never\x01", 500);
        stopped = !cloud.Matching({"\"eventnum\":\"180\"", who, "\"status\":\"stop\""}).empty();
    }
    EXPECT_TRUE(stopped);
    EXPECT_EQ(cloud.Matching({"\"status\":\"stop\""}).size(), 1u);
    kill(sim, SIGTERM);
    waitpid(sim, nullptr, 0);
    kill(app.pid(), SIGTERM);
    int status = 0;
    app.WaitExit(10000, &status);
}
