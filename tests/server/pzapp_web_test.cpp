// The web side of a sandboxed pzapp with a simulated vehicle (pzsim) that binds over the
// heartbeat port and streams: its row in the vehicle list for a non-administrator, its GPS
// track, /healthz once the supervision runs, and /metrics, all through the stream port.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <thread>

#include "tests/server/server_test_util.h"
#include "tests/web/web_client.h"

// One test drives the whole chain: it starts the server in its own sandbox, spawns the simulator
// against the server's ports, then checks each result over HTTP on the stream port. Since both
// processes work at their own pace, results that take time to appear are polled through a helper
// with a deadline, and the row and track from the last poll stay in locals for the later checks
// and failure messages. The order matters: ports are written before the server starts, and the
// simulator starts only once the server reports that it is up.
extern char** environ;

namespace {

using nlohmann::json;

constexpr int kStartMs = 20000;

bool Eventually(const std::function<bool()>& cond, int timeout_ms)
{
    // The steady clock keeps the deadline right when the wall clock is changed.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) {
            return true;
        }
        // Between polls of a server that works in its own time (heartbeats every few seconds).
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // One last check after the deadline catches a condition that came true during the final sleep,
    // and gives a timeout of 0 one try.
    return cond();
}

std::string LocalText(time_t t)
{
    // Local time without a zone suffix; the 19 characters and the terminator fit the buffer.
    struct tm tmv {};
    localtime_r(&t, &tmv);
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tmv);
    return buf;
}

TEST(PzappWeb, SimulatedVehicleInListTrackHealthAndMetrics)
{
    std::string sim = std::string(PZ_BINARY_DIR) + "/tools/pzsim";
    struct stat st {};
    ASSERT_EQ(stat(pztest::PzappPath().c_str(), &st), 0) << "build pzapp first";
    ASSERT_EQ(stat(sim.c_str(), &st), 0) << "build pzsim first";
    // Declared before the child, so on any return the server is gone before its folder is removed.
    pztest::Sandbox box;
    ASSERT_TRUE(box.ok());
    int hb = pztest::FreePort(SOCK_DGRAM);
    int sp = pztest::FreePort(SOCK_STREAM);
    box.SetPorts(hb, pztest::FreePort(SOCK_STREAM), sp);
    pztest::Child app({"--root", box.dir()});
    ASSERT_TRUE(app.WaitFor("start-up done, supervising", kStartMs)) << app.out();
    time_t t0 = time(nullptr);

    std::vector<std::string> args = {sim, "--server", "127.0.0.1", "--bind-port",
                                     std::to_string(hb), "--stream-port", std::to_string(sp),
                                     "--id", "TT000001", "--channels", "2", "--seconds", "60",
                                     "--quiet"};
    std::vector<char*> argv;
    // The pointers refer to the strings in args, which must stay unchanged until the spawn.
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);

    json row;
    bool listed = Eventually(
        [&] {
            webtest::Reply r = webtest::Get(sp, "/api/v1/vehicles", "viewer:viewer");
            if (r.status != 200) {
                return false;
            }
            // With exceptions off, a malformed body gives a discarded value and counts as one more
            // failed poll.
            json j = json::parse(r.body, nullptr, false);
            if (j.is_discarded() || j["vehicles"].size() != 1) {
                return false;
            }
            row = j["vehicles"][0];
            // One streaming channel is enough here, although the simulator is started with two.
            return row["bound"] == true && row["streamingChannels"].get<int>() >= 1 &&
                   row["position"].is_object();
        },
        40000);  // a vehicle streams about 10 s after it binds (more under load)
    EXPECT_TRUE(listed) << row.dump() << app.out();
    EXPECT_EQ(row["id"], "TT000001");
    EXPECT_EQ(row["name"], "SIM-0001");
    EXPECT_EQ(row["driver"], "Sandbox");
    EXPECT_EQ(row["channels"], 2);

    // With t0 at 12:00:00 the range is 11:50:00 to 12:10:00, so points recorded after t0 still
    // fall inside it.
    std::string range = "from=" + LocalText(t0 - 600) + "&to=" + LocalText(t0 + 600);
    json track;
    EXPECT_TRUE(Eventually(
        [&] {
            webtest::Reply r =
                webtest::Get(sp, "/api/v1/vehicles/TT000001/track?" + range, "viewer:viewer");
            track = json::parse(r.body, nullptr, false);
            return r.status == 200 && !track["points"].empty();
        },
        15000))
        << track.dump();

    EXPECT_TRUE(Eventually([&] { return webtest::Get(sp, "/healthz").status == 200; }, 5000));
    webtest::Reply m = webtest::Get(sp, "/metrics");
    EXPECT_EQ(m.status, 200);
    // The newlines on both sides match a whole line, so a value of 10 does not pass as 1.
    EXPECT_NE(m.body.find("\npzapp_vehicles_bound 1\n"), std::string::npos) << m.body;
    EXPECT_EQ(webtest::Get(sp, "/api/v1/vehicles", "viewer:wrong").status, 401);

    // The console in headless Chromium, signed in as the viewer: both cameras play (their time
    // advances, the frames have a size). Screenshot kept in the build tree.
    if (access("/usr/bin/chromium", X_OK) == 0 &&
        std::system("/usr/bin/python3 -c 'import websockets' 2>/dev/null") == 0) {
        std::string shot = std::string(PZ_BINARY_DIR) + "/web-console-live.png";
        // done needs exactly two videos, each past 1 s with a nonzero width; a single playing
        // camera gives false.
        std::string expr =
            "JSON.stringify((()=>{const v=[...document.querySelectorAll('#grid video')].map("
            "x=>({t:x.currentTime,w:x.videoWidth}));return {v:v,done:v.length==2&&"
            "v.every(x=>x.t>1&&x.w>0)};})())";
        // The expression holds single quotes, so the shell gets it in double quotes.
        std::string cmd = "timeout 90 /usr/bin/python3 " + std::string(PZ_SOURCE_DIR) +
                          "/tests/web/console_drive.py /usr/bin/chromium 'http://viewer:viewer@"
                          "127.0.0.1:" + std::to_string(sp) + "/?auth=basic' " + box.dir() + "/chromium " +
                          shot + " \"" + expr + "\" 30";
        std::string out;
        FILE* p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        char buf[1024];
        while (std::fgets(buf, sizeof buf, p) != nullptr) {
            out += buf;
        }
        pclose(p);
        json j = json::parse(out, nullptr, false);
        EXPECT_TRUE(!j.is_discarded() && j["done"] == true) << out;
    }

    // The simulator is stopped and reaped first, then the server gets 5 s to end on SIGTERM.
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    kill(app.pid(), SIGTERM);
    int status = 0;
    EXPECT_TRUE(app.WaitExit(5000, &status));
}

}  // namespace
