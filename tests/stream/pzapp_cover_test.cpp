// End to end in a sandboxed pzapp with download mode 1: a simulated vehicle (pzsim, MDVR
// dialect) raises a stored alarm and, once streaming, uploads its event range on its own
// (which tells the server its time zone); the server then asks the alarm's clip, the vehicle
// uploads it over the stream port, the clip is filed under the vehicle in the day's "_COVER"
// record database and the alarm's Events row is marked downloaded. The filed clip then plays
// back in clip mode: an HTTP-MP4 event-clip download for the alarm's time answers an MP4 that
// holds the clip's video.
#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <poll.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "server/server_test_util.h"
#include "storage/tool_run.h"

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

std::string Text(const std::string& db_path, const char* sql)
{
    sqlite3* db = nullptr;
    std::string v;
    if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 1000);
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0) != nullptr) {
            v = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return v;
}

// Sends request to the loopback port and reads until the server closes (or the budget ends).
std::string Fetch(int port, const std::string& request, int budget_ms, bool* closed)
{
    *closed = false;
    std::string body;
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    if (s < 0 || connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        send(s, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) {
        if (s >= 0) {
            close(s);
        }
        return body;
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(budget_ms);
    char buf[65536];
    while (std::chrono::steady_clock::now() < until) {
        struct pollfd pfd = {s, POLLIN, 0};
        if (poll(&pfd, 1, 200) <= 0) {
            continue;
        }
        ssize_t n = recv(s, buf, sizeof buf, 0);
        if (n <= 0) {
            *closed = true;
            break;
        }
        body.append(buf, size_t(n));
    }
    close(s);
    return body;
}

}  // namespace

TEST(PzappCover, StoredAlarmIsAskedUploadedFiledAsClipMarkedDownloadedAndPlaysAsClip)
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
    ASSERT_NE(out.find("<BKTREC_Flush_RDBDATA_COVER> Found"), std::string::npos) << tail();

    // The clip plays back in clip mode: the event-clip download (speed -2) for the alarm's
    // time is answered with the download head, an MP4 of the clip's frames and "done".
    std::string when = Text(db, "SELECT EventTime FROM Events WHERE DeviceID = 'TT000001' AND"
                                " Type = 2 AND Download > 0 ORDER BY ID LIMIT 1");
    ASSERT_EQ(when.size(), 19u) << when;
    when[10] = '+';
    const std::string request = "GET /video.cgi?deviceid=TT000001&user=admin&password=admin"
                                "&spbtime=" + when + "&speed=-2&streamId=9001&channel=1"
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::string body;
    bool closed = false;
    std::thread client([&] { body = Fetch(st, request, 150000, &closed); });
    until = std::chrono::steady_clock::now() + std::chrono::seconds(150);
    while (!app.WaitFor("Event Clip Backup Finished", 500) &&
           std::chrono::steady_clock::now() < until) {
    }
    client.join();
    EXPECT_NE(out.find("Mp4 Playback, Dev(TT000001)"), std::string::npos) << tail();
    ASSERT_TRUE(closed) << tail();
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Disposition: attachment;";
    ASSERT_EQ(body.compare(0, head.size(), head), 0) << body.substr(0, 200) << tail();
    ASSERT_GE(body.size(), 6u);
    EXPECT_EQ(body.substr(body.size() - 6), "done\r\n");
    size_t at = body.find("\r\n\r\n");
    ASSERT_NE(at, std::string::npos);
    ASSERT_GT(body.size(), at + 4 + 6 + 1000) << "no MP4 in the answer" << tail();
    const std::string file = sb.path("/clip.mp4");
    FILE* f = fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(body.data() + at + 4, 1, body.size() - at - 4 - 6, f);
    fclose(f);
    kill(sim, SIGTERM);
    waitpid(sim, nullptr, 0);
    kill(app.pid(), SIGTERM);
    int status = 0;
    app.WaitExit(10000, &status);
    if (RunTool("sh -c 'command -v ffprobe'").empty()) {
        GTEST_SKIP() << "ffprobe not installed";
    }
    std::string frames = RunTool("ffprobe -v error -count_frames -select_streams v:0"
                                 " -show_entries stream=nb_read_frames -of csv=p=0 '" + file +
                                 "'", false);
    ASSERT_FALSE(frames.empty()) << RunTool("ffprobe '" + file + "'");
    EXPECT_GE(std::atol(frames.c_str()), 1) << frames;
}
