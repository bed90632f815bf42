// End to end in a sandboxed pzapp with download mode 1: a simulated vehicle (pzsim, MDVR
// dialect) raises a stored alarm and, once streaming, uploads its event range on its own
// (which tells the server its time zone); the server then asks the alarm's clip, the vehicle
// uploads it over the stream port, the clip is filed under the vehicle in the day's "_COVER"
// record database and the alarm's Events row is marked downloaded.
#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <vector>

#include "server/server_test_util.h"

namespace {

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

int Count(const std::string& db_path, const char* sql)
{
    sqlite3* db = nullptr;
    int n = -1;
    if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 1000);
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW) {
            n = sqlite3_column_int(st, 0);
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return n;
}

}  // namespace

TEST(PzappCover, StoredAlarmIsAskedUploadedFiledAsClipAndMarkedDownloaded)
{
    const std::string pzsim = std::string(PZ_BINARY_DIR) + "/tools/pzsim";
    ASSERT_EQ(access(pztest::PzappPath().c_str(), X_OK), 0) << "pzapp not built";
    ASSERT_EQ(access(pzsim.c_str(), X_OK), 0) << "pzsim not built";
    pztest::Sandbox sb;
    ASSERT_TRUE(sb.ok());
    int hb = pztest::FreePort(SOCK_DGRAM);
    int cmd = pztest::FreePort(SOCK_STREAM);
    int st = pztest::FreePort(SOCK_STREAM);
    sb.SetPorts(hb, cmd, st);
    pztest::WriteFile(sb.path("/etc/config/event"),
                      "config event 'event'\n\toption duration '15'\n"
                      "\toption videoDownload '1'\n");
    pztest::Child app({"--root", sb.dir()});
    ASSERT_TRUE(app.WaitFor("<Bind> TurnOnOffThd Init ok", 15000)) << app.out();
    pid_t sim = Spawn({pzsim, "--server", "127.0.0.1", "--bind-port", std::to_string(hb),
                       "--stream-port", std::to_string(st), "--id", "TT000001", "--dialect",
                       "mdvr", "--channels", "2", "--heartbeat", "1", "--seconds", "150",
                       "--event-at", "1", "--alarm", "2", "--upload-at", "2"});
    ASSERT_GT(sim, 0);
    const std::string db = sb.path("/media/sda1/gps.db");
    const char* marked = "SELECT COUNT(*) FROM Events WHERE DeviceID = 'TT000001' AND Type = 2"
                         " AND Download > 0";
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (Count(db, marked) < 1 && std::chrono::steady_clock::now() < until) {
        app.WaitFor("\x01never\x01", 500);   // keeps the server's output drained
    }
    // The row is marked before the receiver's last log lines reach the output pipe.
    app.WaitFor("Mark download finished", 5000);
    const std::string& out = app.out();
    auto tail = [&] { return out.substr(out.size() > 30000 ? out.size() - 30000 : 0); };
    ASSERT_GE(Count(db, marked), 1) << tail();
    // The event range the vehicle sent on its own stored the alarm.
    EXPECT_NE(out.find("Event [0][TT000001] Receive End"), std::string::npos);
    // The clip request asked the alarm, the clip went to the "_COVER" day file.
    EXPECT_NE(out.find("try to download (video)"), std::string::npos);
    EXPECT_NE(out.find("Video [0][TT000001] Receive End"), std::string::npos);
    EXPECT_NE(out.find("Mark download finished"), std::string::npos);
    EXPECT_NE(out.find("<DeviceCover_SetCh> Found"), std::string::npos);
    // The recorder filed the clip data under the vehicle's entry of the "_COVER" day file.
    until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!app.WaitFor("<BKTREC_Flush_RDBDATA_COVER> Found", 500) &&
           std::chrono::steady_clock::now() < until) {
    }
    EXPECT_NE(out.find("_COVER] id[TT000001], idx = [0]"), std::string::npos);
    EXPECT_NE(out.find("<BKTREC_Flush_RDBDATA_COVER> Found"), std::string::npos) << tail();
    kill(sim, SIGTERM);
    waitpid(sim, nullptr, 0);
    kill(app.pid(), SIGTERM);
    int status = 0;
    app.WaitExit(10000, &status);
}
