// The web API's recordings on a sandboxed pzapp that records a simulated vehicle (pzsim):
// a non-administrator signs in with the form and uses only the session cookie; the day map
// shows the recorded minute, the playback URL of that minute plays to ffmpeg, and the export of
// that minute follows its redirect to an MP4 file that ffprobe reads; /metrics counts the bytes.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <regex>

#include "tests/server/server_test_util.h"
#include "tests/web/web_client.h"

extern char** environ;

namespace {

using nlohmann::json;

std::string Bin(const char* rel) { return std::string(PZ_BINARY_DIR) + rel; }

pid_t Spawn(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    std::vector<std::string> copy = args;
    for (std::string& a : copy) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        return -1;
    }
    return pid;
}

// Polls cond until it holds or timeout_ms passed; between polls the server's output is read
// (its pipe must not fill) for up to 200 ms.
bool Until(pztest::Child& app, const std::function<bool()>& cond, int timeout_ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) {
            return true;
        }
        app.WaitFor("\x01never\x01", 200);
    }
    return cond();
}

// Waits for a child process (reading the server's output meanwhile); kills it at the deadline.
bool Reap(pztest::Child& app, pid_t pid, int timeout_ms)
{
    int status = 0;
    bool done = Until(app, [&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeout_ms);
    if (!done) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    return done;
}

// GET target on the port and everything until the server closes, within timeout_ms.
std::string Fetch(pztest::Child& app, int port, const std::string& target, int timeout_ms)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string all;
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return all;
    }
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (send(s, req.data(), req.size(), MSG_NOSIGNAL) != ssize_t(req.size())) {
        close(s);
        return all;
    }
    bool closed = false;
    Until(app,
          [&] {
              char buf[65536];
              pollfd p{s, POLLIN, 0};
              while (poll(&p, 1, 0) > 0) {
                  ssize_t n = recv(s, buf, sizeof buf, 0);
                  if (n <= 0) {
                      closed = true;
                      return true;
                  }
                  all.append(buf, size_t(n));
              }
              return false;
          },
          timeout_ms);
    close(s);
    return closed ? all : std::string();
}

std::string Capture(const std::string& cmd)
{
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        return out;
    }
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr) {
        out += buf;
    }
    pclose(p);
    return out;
}

long LastFrameCount(const std::string& out)
{
    long n = -1;
    static const std::regex re("frame= *([0-9]+)");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), re); it != std::sregex_iterator();
         ++it) {
        n = std::stol((*it)[1]);
    }
    return n;
}

double MetricValue(const std::string& text, const std::string& name)
{
    size_t at = text.find("\n" + name + " ");
    return at == std::string::npos ? -1 : std::atof(text.c_str() + at + name.size() + 2);
}

TEST(PzappWebPlayback, SignedInViewerPlaysAndExportsARecordedMinute)
{
    const std::string sim = Bin("/tools/pzsim");
    struct stat st {};
    ASSERT_EQ(stat(pztest::PzappPath().c_str(), &st), 0) << "pzapp is built with the tests";
    ASSERT_EQ(stat(sim.c_str(), &st), 0) << "pzsim is built with the tests";
    if (access("/usr/bin/ffmpeg", X_OK) != 0 || access("/usr/bin/ffprobe", X_OK) != 0) {
        GTEST_SKIP() << "ffmpeg missing";
    }
    pztest::Sandbox box;
    ASSERT_TRUE(box.ok());
    int hb = pztest::FreePort(SOCK_DGRAM);
    int sp = pztest::FreePort(SOCK_STREAM);
    box.SetPorts(hb, pztest::FreePort(SOCK_STREAM), sp);
    pztest::Child app({"--root", box.dir()});
    ASSERT_TRUE(app.WaitFor("start-up done, supervising", 20000)) << app.out();
    pid_t vehicle = Spawn({sim, "--server", "127.0.0.1", "--bind-port", std::to_string(hb),
                           "--stream-port", std::to_string(sp), "--id", "TT000001",
                           "--channels", "1", "--seconds", "150", "--quiet"});
    ASSERT_GT(vehicle, 0);

    // The stream port serves once its listener's start delay is over.
    webtest::Reply in;
    Until(app, [&] {
        in = webtest::Post(sp, "/api/v1/signin", "application/x-www-form-urlencoded",
                           "user=viewer&password=viewer");
        return in.answered;
    }, 10000);
    ASSERT_EQ(in.status, 200) << in.body;
    const std::string cookie = "Cookie: pzsession=" + webtest::SessionCookieOf(in) +
                               "\r\nX-Requested-With: fetch\r\n";
    auto get = [&](const std::string& target) { return webtest::Get(sp, target, "", cookie); };

    // The day map of today shows the first recorded minute.
    time_t now = time(nullptr);
    struct tm tmv {};
    localtime_r(&now, &tmv);
    char date[16];
    strftime(date, sizeof date, "%Y-%m-%d", &tmv);
    int minute = -1;
    bool recorded = Until(app, [&] {
        webtest::Reply r = get(std::string("/api/v1/vehicles/TT000001/daymap?date=") + date);
        json j = json::parse(r.body, nullptr, false);
        if (r.status != 200 || j.is_discarded()) {
            return false;
        }
        for (int m = 0; m < 1440; ++m) {
            if (j["minutes"][size_t(m)] == 1) {
                minute = m;
                return true;
            }
        }
        return false;
    }, 60000);
    ASSERT_TRUE(recorded) << app.out().substr(app.out().size() > 4000 ? app.out().size() - 4000 : 0);
    char start[32];
    std::snprintf(start, sizeof start, "%sT%02d:%02d:00", date, minute / 60, minute % 60);

    // Playback of that minute to ffmpeg through the URL the API gave.
    webtest::Reply pb = get(std::string("/api/v1/vehicles/TT000001/playback?channel=1&start=") +
                            start);
    ASSERT_EQ(pb.status, 200) << pb.body;
    std::string mp4 = json::parse(pb.body)["mp4"];
    EXPECT_EQ(mp4.find("password=viewer"), std::string::npos) << mp4;
    std::string log = box.path("/tmp/playback.txt");
    pid_t ff = Spawn({"/bin/sh", "-c",
                      "timeout 40 ffmpeg -nostdin -hide_banner -t 3 -i 'http://127.0.0.1:" +
                          std::to_string(sp) + mp4 + "' -f null - > '" + log + "' 2>&1"});
    ASSERT_GT(ff, 0);
    Reap(app, ff, 45000);
    std::string out = pztest::ReadFile(log);
    EXPECT_GT(LastFrameCount(out), 10) << out;
    EXPECT_NE(out.find("h264"), std::string::npos) << out;

    // The export of that minute: a redirect to the download, which ffprobe reads as H.264.
    std::string range = std::string("from=") + start + "&to=" + start;
    range.replace(range.size() - 2, 2, "30");  // to = 30 s later: one whole minute
    webtest::Reply ex = get("/api/v1/vehicles/TT000001/export?channel=1&" + range);
    ASSERT_EQ(ex.status, 302) << ex.body;
    size_t loc = ex.head.find("\r\nLocation: ");
    ASSERT_NE(loc, std::string::npos) << ex.head;
    std::string target = ex.head.substr(loc + 12, ex.head.find("\r\n", loc + 12) - loc - 12);
    EXPECT_EQ(target, json::parse(ex.body)["mp4"]);
    EXPECT_EQ(json::parse(ex.body)["minutes"], 1);
    std::string download = Fetch(app, sp, target, 150000);
    size_t body = download.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos) << download.substr(0, 300);
    EXPECT_NE(download.substr(0, body).find("Content-Disposition: attachment"), std::string::npos);
    std::string file = box.path("/tmp/export.mp4");
    std::ofstream(file, std::ios::binary) << download.substr(body + 4);
    std::string probe = Capture("ffprobe -v error -select_streams v:0 -count_frames -show_entries "
                                "stream=codec_name,nb_read_frames -of csv=p=0 '" + file + "' 2>&1");
    EXPECT_EQ(probe.compare(0, 5, "h264,"), 0) << probe;
    EXPECT_GT(std::atol(probe.c_str() + 5), 10) << probe;

    // Outside the viewer's rights, and without the cookie.
    EXPECT_EQ(get("/api/v1/vehicles/TT000002/export?" + range).status, 404);
    EXPECT_EQ(webtest::Get(sp, "/api/v1/vehicles/TT000001/export?" + range).status, 401);

    webtest::Reply m = webtest::Get(sp, "/metrics");
    // Every recorded frame came in with its 36-byte head at least.
    double frames = MetricValue(m.body, "pzapp_recorder_frames_written_total");
    EXPECT_GT(frames, 0) << m.body;
    EXPECT_GE(MetricValue(m.body, "pzapp_bytes_received_total"), 36 * frames) << m.body;
    EXPECT_NE(m.body.find("\npzapp_recorder_basket{disk=\"/media/sda1\"} "), std::string::npos);
    EXPECT_GT(MetricValue(m.body, "pzapp_recorder_flush_seconds_count"), 0) << m.body;

    kill(vehicle, SIGTERM);
    waitpid(vehicle, nullptr, 0);
    kill(app.pid(), SIGTERM);
    int status = 0;
    EXPECT_TRUE(app.WaitExit(5000, &status));
}

}  // namespace
