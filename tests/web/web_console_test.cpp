// The operator console in headless Chromium against a sandboxed pzapp with a simulated vehicle
// (pzsim) that binds, streams two cameras and records: tests/web/console_drive.py walks the
// page as an operator does (sign-in form, live cameras, the recorded minute on the timeline,
// its playback with pause and 4x, the track, the export link, the phone-sized layout,
// sign-out) and reports every step; each step's screenshot stays in the build tree
// (console-walk/). The first contentful paint of the page is measured by the browser.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/server/server_test_util.h"

namespace {

using nlohmann::json;

constexpr int kStartMs = 20000;
constexpr int kWalkMs = 170000;  // the walk's own step deadlines add up to less
constexpr double kFirstPaintMaxMs = 1000;
constexpr int kPageMaxBytes = 100 * 1024;

// A user of the sandbox's own, with a password that appears nowhere else in the page, so that
// finding it in the page or a URL means it leaked.
constexpr const char* kUser = "dispatch";
constexpr const char* kPassword = "Kx7-pass-q2";

bool IsExec(const std::string& p) { return access(p.c_str(), X_OK) == 0; }

// A child with its standard output in a file and its error dropped.
pid_t Spawn(const std::vector<std::string>& args, const std::string& out_path)
{
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(null, 0);
        dup2(out >= 0 ? out : null, 1);
        dup2(null, 2);
        std::vector<char*> argv;
        std::vector<std::string> copy = args;
        for (std::string& a : copy) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// Waits for pid to end, reading the server's output meanwhile (its pipe must not fill up).
// False when it was still running at the deadline (it is then killed).
bool RunOut(pid_t pid, pztest::Child& app, int timeout_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            return true;
        }
        app.WaitFor("\x01never\x01", 200);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return false;
}

TEST(ConsoleInChromium, OperatorSignsInWatchesLiveFindsTheRecordedMinuteAndPlaysItBack)
{
    const std::string sim = std::string(PZ_BINARY_DIR) + "/tools/pzsim";
    ASSERT_TRUE(IsExec(pztest::PzappPath())) << pztest::PzappPath() << " not built";
    ASSERT_TRUE(IsExec(sim)) << sim << " not built";
    if (!IsExec("/usr/bin/chromium")) {
        GTEST_SKIP() << "chromium not installed";
    }
    if (std::system("/usr/bin/python3 -c 'import websockets' 2>/dev/null") != 0) {
        GTEST_SKIP() << "python3-websockets not installed";
    }
    pztest::Sandbox box;
    ASSERT_TRUE(box.ok());
    int hb = pztest::FreePort(SOCK_DGRAM);
    int sp = pztest::FreePort(SOCK_STREAM);
    box.SetPorts(hb, pztest::FreePort(SOCK_STREAM), sp);
    std::string users = pztest::ReadFile(box.path("/etc/config/password"));
    ASSERT_NE(users.find("TT000001"), std::string::npos) << users;
    pztest::WriteFile(box.path("/etc/config/password"),
                      users + "\nconfig user 'user1'\n\toption name '" + kUser +
                          "'\n\toption password '" + kPassword + "'\n\tlist devices 'TT000001'\n");

    pztest::Child app({"--root", box.dir()});
    ASSERT_TRUE(app.WaitFor("start-up done, supervising", kStartMs)) << app.out();
    pid_t vehicle = Spawn({sim, "--server", "127.0.0.1", "--bind-port", std::to_string(hb),
                           "--stream-port", std::to_string(sp), "--id", "TT000001", "--channels",
                           "2", "--seconds", "240", "--quiet"},
                          box.path("/tmp/pzsim.txt"));
    ASSERT_GT(vehicle, 0);

    const std::string shots = std::string(PZ_BINARY_DIR) + "/console-walk";
    std::error_code ec;
    std::filesystem::remove_all(shots, ec);
    const std::string report_path = box.path("/tmp/walk.json");
    pid_t walk = Spawn({"/usr/bin/python3", std::string(PZ_SOURCE_DIR) + "/tests/web/console_drive.py",
                        "--console", "/usr/bin/chromium",
                        "http://127.0.0.1:" + std::to_string(sp) + "/", box.path("/chromium"),
                        shots, kUser, kPassword, "TT000001"},
                       report_path);
    ASSERT_GT(walk, 0);
    bool ended = RunOut(walk, app, kWalkMs);
    kill(vehicle, SIGTERM);
    waitpid(vehicle, nullptr, 0);
    std::string text = pztest::ReadFile(report_path);
    ASSERT_TRUE(ended) << "the walk did not end in time\n" << text;

    json report = json::parse(text, nullptr, false);
    ASSERT_TRUE(report.is_object() && report.contains("steps")) << text;
    const char* expected[] = {"signin-form", "wrong-password", "signed-in", "live", "timeline",
                              "playback", "pause", "speed-4x", "track", "export", "phone",
                              "desktop", "signed-out"};
    const json& steps = report["steps"];
    for (size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(expected[i]);
        ASSERT_LT(i, steps.size()) << "the walk stopped before this step";
        EXPECT_EQ(steps[i]["name"], expected[i]);
        EXPECT_TRUE(steps[i]["ok"].get<bool>())
            << steps[i].dump(1) << "\nserver output (end):\n"
            << app.out().substr(app.out().size() > 4000 ? app.out().size() - 4000 : 0);
        RecordProperty(std::string("step_ms_") + expected[i], steps[i]["ms"].get<int>());
    }
    ASSERT_TRUE(report["fcp_ms"].is_number()) << text;
    double fcp = report["fcp_ms"].get<double>();
    RecordProperty("first_contentful_paint_ms", std::to_string(fcp));
    RecordProperty("page_bytes", report["page_bytes"].dump());
    EXPECT_LT(fcp, kFirstPaintMaxMs);
    EXPECT_LE(report["page_bytes"].get<int>(), kPageMaxBytes);
    std::printf("console: first contentful paint %.0f ms, page %d bytes, screenshots in %s\n", fcp,
                report["page_bytes"].get<int>(), shots.c_str());

    kill(app.pid(), SIGTERM);
    int status = 0;
    EXPECT_TRUE(app.WaitExit(10000, &status));
}

}  // namespace
