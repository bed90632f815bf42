// End to end: a sandboxed pzapp records a simulated, registered vehicle (pzsim) into baskets;
// the day file marks its minutes; a kill -9 and restart resumes recording in the same basket
// without losing what was on disk; bktdump lists it and exports a minute that ffprobe decodes.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "server/server_test_util.h"
#include "tool_run.h"

namespace {

std::string Bin(const char* rel) { return std::string(PZ_BINARY_DIR) + rel; }

bool IsExec(const std::string& p) { return access(p.c_str(), X_OK) == 0; }

pid_t Spawn(const std::vector<std::string>& args)
{
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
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

// Frames on disk of the basket being recorded, from bktdump's listing (-1 when none).
long FramesOnDisk(const std::string& listing, std::string* bid)
{
    std::smatch m;
    static const std::regex re("([0-9]{8}) recording .*\\(([0-9]+) frames on disk\\)");
    if (!std::regex_search(listing, m, re)) {
        return -1;
    }
    *bid = m[1];
    return std::stol(m[2]);
}

}  // namespace

TEST(RecE2e, SimulatedVehicleIsRecordedAndSurvivesKill9)
{
    const std::string pzsim = Bin("/tools/pzsim");
    const std::string bktdump = Bin("/tools/bktdump");
    // The project's own programs: their absence is a failure, never a skip.
    ASSERT_TRUE(IsExec(pztest::PzappPath())) << pztest::PzappPath() << " not built";
    ASSERT_TRUE(IsExec(pzsim)) << pzsim << " not built";
    ASSERT_TRUE(IsExec(bktdump)) << bktdump << " not built";
    pztest::Sandbox sb;
    ASSERT_TRUE(sb.ok());
    int hb = pztest::FreePort(SOCK_DGRAM);
    int cmd = pztest::FreePort(SOCK_STREAM);
    int st = pztest::FreePort(SOCK_STREAM);
    sb.SetPorts(hb, cmd, st);
    const std::string list_cmd = bktdump + " --root '" + sb.dir() + "' /media/sda1";
    const std::vector<std::string> sim = {pzsim, "--server", "127.0.0.1", "--bind-port",
                                          std::to_string(hb), "--stream-port", std::to_string(st),
                                          "--id", "TT000001", "--channels", "1", "--seconds",
                                          "120"};
    // Waits (pumping the server's output so it never blocks) until the recording basket holds
    // more than `above` frames; returns the count, -1 at the deadline.
    auto wait_frames = [&](pztest::Child& app, long above, std::string* bid) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
        while (std::chrono::steady_clock::now() < deadline) {
            app.WaitFor("\x01never\x01", 500);
            long n = FramesOnDisk(RunTool(list_cmd, false), bid);
            if (n > above) {
                return n;
            }
        }
        return -1L;
    };

    std::string bid1, bid2;
    long before = 0;
    pid_t sim_pid;
    {
        pztest::Child app({"--root", sb.dir()});
        sim_pid = Spawn(sim);
        before = wait_frames(app, 50, &bid1);
        ASSERT_GT(before, 50) << app.out();
        kill(app.pid(), SIGKILL);
        int status;
        ASSERT_TRUE(app.WaitExit(5000, &status));
    }
    long after_kill = FramesOnDisk(RunTool(list_cmd, false), &bid1);
    EXPECT_GE(after_kill, before);   // nothing that was on disk is lost by the kill
    {
        pztest::Child app({"--root", sb.dir()});
        long resumed = wait_frames(app, after_kill, &bid2);
        EXPECT_GT(resumed, after_kill) << app.out();
        EXPECT_EQ(bid2, bid1);       // the same basket continues
        EXPECT_NE(app.out().find("FAULT_TOLERANT"), std::string::npos);
        kill(sim_pid, SIGTERM);
        waitpid(sim_pid, nullptr, 0);
        app.WaitFor("\x01never\x01", 2500);   // the idle flush puts the rest on disk
        kill(app.pid(), SIGTERM);
        int status;
        app.WaitExit(10000, &status);
    }
    std::string listing = RunTool(list_cmd, false);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(listing, m, std::regex("day file ([0-9]{8}):\\n  ch00 TT000001 +"
                                                         "([0-9]+) minutes  ([0-9]{2}):([0-9]{2})")))
        << listing;
    std::string out = sb.path("/tmp/minute.h264");
    std::string exp = RunTool(bktdump + " --root '" + sb.dir() + "' /media/sda1 --export --id TT000001"
                          " --date " + m[1].str() + " --minute " + m[3].str() + m[4].str() +
                          " --out '" + out + "'");
    ASSERT_NE(exp.find("exported ch0"), std::string::npos) << exp;
    if (!HaveFfprobe()) {
        GTEST_SKIP() << "ffprobe not installed";
    }
    std::string probe = ProbeVideoFrames(out);
    std::smatch pm;
    ASSERT_TRUE(std::regex_search(probe, pm, std::regex("h264,([0-9]+)"))) << probe;
    EXPECT_GT(std::stol(pm[1]), 10);
}
