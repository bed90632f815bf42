// Platform layer: path mapping in both profiles, tool lookup and the runner with stand-in
// scripts in a temporary root (exit status, separate words, time-out kill, not found, output
// capture, detached start), the outbound guard and block-device sizes of image files.
#include "foundation/platform.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "foundation/file_fixture.h"

namespace {

class PlatformTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char dir[] = "/tmp/pz_plat_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        root_ = dir;
        mkdir((root_ + "/bin").c_str(), 0755);
        mkdir((root_ + "/sbin").c_str(), 0755);
        mkdir((root_ + "/tmp").c_str(), 0755);
        PlatformSetRoot(root_);
    }
    void TearDown() override
    {
        PlatformSetRoot("");
        PlatformSetOutboundAllowed(false);
        std::vector<std::string> rm = {"rm", "-rf", root_};
        PlatformRunTool(rm);
    }
    // A stand-in script in DIR/<sub>/<name>.
    void Script(const std::string& sub, const std::string& name, const std::string& body)
    {
        std::string path = root_ + "/" + sub + "/" + name;
        std::ofstream f(path);
        f << "#!/bin/sh\n" << body << "\n";
        f.close();
        chmod(path.c_str(), 0755);
    }
    std::string root_;
};

}  // namespace

TEST(PlatformPathTest, MappingTable)
{
    PlatformSetRoot("/srv/box/");
    EXPECT_TRUE(PlatformIsSandbox());
    EXPECT_EQ(PlatformRoot(), "/srv/box");
    struct Case {
        const char* in;
        const char* want;
    };
    const Case cases[] = {
        {"/media/sda1/gps.db", "/srv/box/media/sda1/gps.db"},
        {"/proc/partitions", "/srv/box/proc/partitions"},
        {"/dev/sda1", "/srv/box/dev/sda1"},
        {"./log/20261218.log", "/srv/box/log/20261218.log"},
        {"log/20261218.log", "/srv/box/log/20261218.log"},
        {"log", "/srv/box/log"},
        {"/tmp/record-and-stream-status.json", "/srv/box/tmp/record-and-stream-status.json"},
        {"/media/sda1/../../../etc/passwd", "/srv/box/etc/passwd"},  // never leaves the root
        {"../../etc/shadow", "/srv/box/etc/shadow"},
        {"//mnt//cfg/./hddmgr.udf", "/srv/box/mnt/cfg/hddmgr.udf"},
        {"/", "/srv/box"},
        {"/srv/box/media/sda1", "/srv/box/media/sda1"},  // mapped once already
        {"/srv/box/../x", "/srv/box/srv/x"},
        {"/srv/boxer/a", "/srv/box/srv/boxer/a"},
        {"/media/", "/srv/box/media/"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PlatformPath(c.in), c.want) << c.in;
    }
    PlatformSetRoot("");
    EXPECT_FALSE(PlatformIsSandbox());
    EXPECT_EQ(PlatformPath("/media/sda1/gps.db"), "/media/sda1/gps.db");
    EXPECT_EQ(PlatformPath("./log/x.log"), "./log/x.log");
}

TEST_F(PlatformTest, ToolRunsWithSeparateWordsAndExitStatus)
{
    Script("bin", "reboot",
           "for a in \"$@\"; do echo \"[$a]\" >> " + root_ + "/tmp/tools.log; done\nexit 3");
    EXPECT_EQ(PlatformFindTool("reboot"), root_ + "/bin/reboot");
    std::string evil = "x; touch " + root_ + "/tmp/pwned";
    EXPECT_EQ(PlatformRunTool({"reboot", "-f", "two words", evil}), 3);
    EXPECT_EQ(ReadAll(root_ + "/tmp/tools.log"), "[-f]\n[two words]\n[" + evil + "]\n");
    EXPECT_NE(access((root_ + "/tmp/pwned").c_str(), F_OK), 0);
    Script("sbin", "mkswap", "exit 0");
    EXPECT_EQ(PlatformRunTool({"mkswap", "/dev/sda2"}), 0);
}

TEST_F(PlatformTest, DestructiveToolWithoutStandInIsNotFound)
{
    // Present on most hosts, but in the sandbox only DIR/bin and DIR/sbin count.
    EXPECT_EQ(PlatformFindTool("umount"), "");
    EXPECT_EQ(PlatformRunTool({"umount", "/media/sda1"}), -1);
    EXPECT_EQ(PlatformRunTool({"no-such-tool-pz"}), -1);
    EXPECT_EQ(PlatformRunTool({}), -1);
    // A harmless host tool is still found on PATH.
    EXPECT_NE(PlatformFindTool("sh"), "");
    // A named program path is mapped, not searched.
    mkdir((root_ + "/lib").c_str(), 0755);
    mkdir((root_ + "/lib/functions").c_str(), 0755);
    Script("lib/functions", "check-hddx-mount.sh", "exit 5");
    EXPECT_EQ(PlatformRunTool({"/lib/functions/check-hddx-mount.sh"}), 5);
}

TEST_F(PlatformTest, ExecFailureIsReportedAsNotStarted)
{
    Script("bin", "broken", "");
    std::ofstream(root_ + "/bin/broken") << "#!/nonexistent/interpreter\n";
    EXPECT_EQ(PlatformRunTool({"broken"}), -1);
}

TEST_F(PlatformTest, ExitStatusThatCannotBeCollectedIsAFailure)
{
    // With SIGCHLD ignored the kernel reaps the tool itself: its status is unknown, never 0.
    Script("bin", "fails", "exit 3");
    struct sigaction ign = {};
    ign.sa_handler = SIG_IGN;
    struct sigaction old = {};
    ASSERT_EQ(sigaction(SIGCHLD, &ign, &old), 0);
    int r = PlatformRunTool({"fails"});
    sigaction(SIGCHLD, &old, nullptr);
    EXPECT_EQ(r, -1);
}

TEST_F(PlatformTest, TimeOutKillsTheToolAndItsChildren)
{
    Script("bin", "udevstart", "sleep 30 &\nsleep 30");
    auto t0 = std::chrono::steady_clock::now();
    int r = PlatformRunTool({"udevstart"}, true, 300);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(r, 128 + 9);
    EXPECT_LT(took, std::chrono::seconds(10));
    // Output capture with a time-out: the pipe is not held open by the killed grandchild.
    std::string out;
    t0 = std::chrono::steady_clock::now();
    r = PlatformRunToolOutput({"udevstart"}, &out, 100, 300);
    EXPECT_EQ(r, 128 + 9);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

TEST_F(PlatformTest, OutputIsCapturedAndCut)
{
    Script("bin", "top", "echo line1\necho line2\nexit 0");
    std::string out;
    EXPECT_EQ(PlatformRunToolOutput({"top", "-n", "1"}, &out), 0);
    EXPECT_EQ(out, "line1\nline2\n");
    EXPECT_EQ(PlatformRunToolOutput({"top"}, &out, 3), 0);
    EXPECT_EQ(out, "lin");
    EXPECT_EQ(PlatformRunToolOutput({"missing-pz"}, &out), -1);
    EXPECT_EQ(out, "");
    // The tool inherits no descriptor of the server (sockets, files) beyond 0, 1 and 2.
    int leak = open("/dev/null", O_RDONLY);
    ASSERT_GE(leak, 3);
    Script("bin", "fds", "exec ls /proc/self/fd");
    EXPECT_EQ(PlatformRunToolOutput({"fds"}, &out), 0);
    EXPECT_EQ(out, "0\n1\n2\n3\n");  // 3: the folder ls itself reads
    close(leak);
}

TEST_F(PlatformTest, DetachedStartAndShellText)
{
    std::string mark = root_ + "/tmp/started";
    Script("sbin", "udevd", "echo up > " + mark);
    EXPECT_EQ(PlatformRunTool({"udevd", "--daemon"}, false), 0);
    for (int i = 0; i < 500 && ReadAll(mark).empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(ReadAll(mark), "up\n");
    // Fixed shell text: the sandbox's stand-ins come first on its PATH.
    Script("bin", "killall", "echo \"killall $*\" >> " + root_ + "/tmp/tools.log");
    EXPECT_EQ(PlatformRunShell("killall udevd | cat > /dev/null; exit 4"), 4);
    EXPECT_EQ(ReadAll(root_ + "/tmp/tools.log"), "killall udevd\n");
}

TEST_F(PlatformTest, OutboundGuardAndImageSizes)
{
    in_addr a{};
    inet_pton(AF_INET, "127.0.0.1", &a);
    EXPECT_TRUE(PlatformOutboundAllowed(a.s_addr));
    inet_pton(AF_INET, "127.200.1.1", &a);
    EXPECT_TRUE(PlatformOutboundAllowed(a.s_addr));
    inet_pton(AF_INET, "192.0.2.1", &a);
    EXPECT_FALSE(PlatformOutboundAllowed(a.s_addr));
    PlatformSetOutboundAllowed(true);
    EXPECT_TRUE(PlatformOutboundAllowed(a.s_addr));

    mkdir((root_ + "/dev").c_str(), 0755);
    std::string img = root_ + "/dev/sda";
    { std::ofstream f(img); }
    ASSERT_EQ(truncate(img.c_str(), 8LL << 20), 0);
    EXPECT_EQ(PlatformBlockDeviceSize("/dev/sda"), 8LL << 20);
    EXPECT_EQ(PlatformBlockDeviceSize("/dev/sdz"), -1);
}

// Listeners: every interface on the recorder, loopback in the sandbox unless its settings name
// another address (a new sandbox starts at loopback again).
TEST_F(PlatformTest, ListenAddressIsLoopbackInTheSandbox)
{
    EXPECT_EQ(PlatformListenAddress(), htonl(INADDR_LOOPBACK));
    PlatformSetSandboxListenAddress(htonl(INADDR_ANY));
    EXPECT_EQ(PlatformListenAddress(), htonl(INADDR_ANY));
    PlatformSetRoot(root_);
    EXPECT_EQ(PlatformListenAddress(), htonl(INADDR_LOOPBACK));
    PlatformSetRoot("");
    EXPECT_EQ(PlatformListenAddress(), htonl(INADDR_ANY));
    PlatformSetRoot(root_);
}
