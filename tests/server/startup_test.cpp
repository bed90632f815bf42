// Start-up steps run in-process against a sandbox's configuration store: command line rule,
// port repair (only bad ports written, "protocol" committed only then), boot counter.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <sys/stat.h>

#include "foundation/log.h"
#include "foundation/config.h"
#include "foundation/database.h"
#include "foundation/platform.h"
#include "server/server.h"
#include "tests/server/server_test_util.h"
#include "vcp/bind_manager.h"

namespace {

using pztest::Sandbox;

// Calls the start-up functions directly, without a pzapp child, and checks their results, the
// globals they fill, the log and the files left behind. The argument cases need no sandbox, and
// the init test runs the script on folders of its own. The StartupStore tests each get a fresh
// sandbox, to which SetUp points the platform root and the configuration store. They read package
// files as well as store values where a commit matters, since a change that is only staged does
// not show in the file.
struct ArgCase {
    std::vector<std::string> args;
    bool ok;
    bool debug;
    std::string root;
};

// The debug flag counts only when it is the sole argument left once the root option is taken out:
// with "--root /tmp/sb -debug y" parsing succeeds and keeps the root, but debug stays false.
// Unknown arguments are no error; a root option without a value is.
TEST(ServerArgs, OnlyASingleDebugArgumentSelectsTheConsole)
{
    const ArgCase cases[] = {
        {{}, true, false, ""},
        {{"-debug"}, true, true, ""},
        {{"-debug", "-debug"}, true, false, ""},
        {{"-debug", "x"}, true, false, ""},
        {{"debug"}, true, false, ""},
        {{"--debug"}, true, false, ""},
        {{"-DEBUG"}, true, false, ""},
        {{"--root", "/tmp/sb"}, true, false, "/tmp/sb"},
        {{"--root", "/tmp/sb", "-debug"}, true, true, "/tmp/sb"},
        {{"-debug", "--root", "/tmp/sb"}, true, true, "/tmp/sb"},
        {{"--root", "/tmp/sb", "-debug", "y"}, true, false, "/tmp/sb"},
        {{"--root"}, false, false, ""},
        {{"--root", ""}, false, false, ""},
        // The joined form names the sandbox as well: read as a plain argument it would start
        // the recorder profile (real disks, real reboot) by mistake.
        {{"--root=/tmp/sb", "-debug"}, true, true, "/tmp/sb"},
        {{"--root="}, false, false, ""},
    };
    for (const ArgCase& c : cases) {
        // No null pointer ends this array, so the parser has to stay within the count it is given.
        // The pointers borrow from c.args, which outlives the call.
        std::vector<const char*> argv = {"pzapp"};
        std::string shown;
        for (const std::string& a : c.args) {
            argv.push_back(a.c_str());
            shown += "[" + a + "]";
        }
        ServerArgs out;
        std::string error;
        bool ok = ServerParseArgs(static_cast<int>(argv.size()), argv.data(), &out, &error);
        EXPECT_EQ(ok, c.ok) << shown;
        // The parsed fields are compared only on success; after a failure just the error text is
        // required.
        if (ok) {
            EXPECT_EQ(out.debug, c.debug) << shown;
            EXPECT_EQ(out.root, c.root) << shown;
        } else {
            EXPECT_FALSE(error.empty()) << shown;
        }
    }
}

// The emulated disk of a sandbox: its images and its partition table agree, and a disk size
// that leaves no room for the partition is refused.
TEST(SandboxInit, DiskSizeMustHoldThePartition)
{
    struct Case {
        const char* gib;
        int status;
    };
    const Case cases[] = {{"1", 0}, {"0", 2}, {"x", 2}, {"", 2}};
    char tmpl[] = "/tmp/pzsrv-init-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string parent = tmpl;
    int n = 0;
    for (const Case& c : cases) {
        // The subfolder does not exist yet, so the script has to create it; Sandbox, in contrast,
        // hands over a folder that mkdtemp already made.
        const std::string dir = parent + "/case" + std::to_string(n++);
        EXPECT_EQ(pztest::RunSandboxInit(dir, c.gib), c.status) << "[" << c.gib << "]";
        if (c.status != 0) {
            struct stat st {};
            // A refused size must not leave a partition image behind.
            EXPECT_NE(stat((dir + "/dev/sda1").c_str(), &st), 0) << "[" << c.gib << "]";
            continue;
        }
        // The table counts blocks of 1 KiB: 1 GiB is 1024 * 1024 = 1048576 blocks, and the
        // partition is 1024 blocks (1 MiB) smaller, 1047552.
        const std::string parts = pztest::ReadFile(dir + "/proc/partitions");
        EXPECT_NE(parts.find("   1048576 sda\n"), std::string::npos) << parts;
        EXPECT_NE(parts.find("   1047552 sda1\n"), std::string::npos) << parts;
    }
    std::error_code ec;
    std::filesystem::remove_all(parent, ec);
}

// Fixture that binds the process-wide platform root, store folders and log hook to one sandbox.
// GoogleTest builds a new object for each test, so box_ and log_ start fresh, while log_ keeps
// growing within a test.
class StartupStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here skips the test body, so no step runs against a half-made sandbox.
        ASSERT_TRUE(box_.ok());
        PlatformSetRoot(box_.dir());
        // Both store folders lie inside the sandbox, which keeps the host's own configuration out
        // of reach.
        LIB_uci_set_dirs(box_.path("/etc/config").c_str(), box_.path("/tmp/.uci").c_str());
        LogSetTestHook([this](std::string_view line) {
            std::lock_guard<std::mutex> g(mu_);
            log_.append(line);
        });
    }
    void TearDown() override
    {
        // The hook captures this, so it has to go before the fixture object is destroyed.
        LogSetTestHook(nullptr);
        PlatformSetRoot("");
    }
    std::string Log()
    {
        std::lock_guard<std::mutex> g(mu_);
        return log_;
    }
    // The protocol package with these three port texts.
    void WritePorts(const char* hb, const char* cmd, const char* stream)
    {
        // Replaces the whole package: sections other than the port section are gone afterwards.
        std::string text = std::string("config port 'port'\n\toption heartbeat '") + hb +
                           "'\n\toption appcommand '" + cmd + "'\n\toption streaming '" + stream +
                           "'\n";
        pztest::WriteFile(box_.path("/etc/config/protocol"), text);
    }

    Sandbox box_;
    std::mutex mu_;
    std::string log_;
};

TEST_F(StartupStore, BadStreamPortIsRepairedStoredAndCommitted)
{
    for (const char* bad : {"0", "-5"}) {
        WritePorts("13579", "24680", bad);
        // The result counts the repaired ports: 1 here, 3 when all are bad, 0 when nothing had to
        // be written.
        EXPECT_EQ(ServerReadPorts(), 1) << bad;
        EXPECT_EQ(gStreamPort, 8900);
        EXPECT_NE(Log().find("**** Stream port error, set to 8900\n"), std::string::npos);
        EXPECT_NE(Log().find("Port Listen, HeartBeat[13579] Command[24680] Stream[8900]\n"),
                  std::string::npos);
        // Committed: the file itself holds the repaired value, no staged change is left.
        std::string file = pztest::ReadFile(box_.path("/etc/config/protocol"));
        EXPECT_NE(file.find("8900"), std::string::npos) << file;
        // The quotes belong to the search text: a bare 0 would also match inside 24680 or 8900.
        EXPECT_EQ(file.find(std::string("'") + bad + "'"), std::string::npos) << file;
        int v = 0;
        EXPECT_EQ(LIB_uci_get_int("protocol.port.streaming", &v, -1), 0);
        EXPECT_EQ(v, 8900);
    }
}

TEST_F(StartupStore, EveryBadPortGetsItsOwnDefaultAndLine)
{
    WritePorts("0", "-1", "0");
    EXPECT_EQ(ServerReadPorts(), 3);
    EXPECT_EQ(gBindPort, 13579);
    EXPECT_EQ(gCommandPort, 24680);
    EXPECT_EQ(gStreamPort, 8900);
    std::string log = Log();
    EXPECT_NE(log.find("**** HeartBeat port error, set to 13579\n"), std::string::npos);
    EXPECT_NE(log.find("**** Command port error, set to 24680\n"), std::string::npos);
    EXPECT_NE(log.find("**** Stream port error, set to 8900\n"), std::string::npos);
}

// Equal text alone would not reveal a rewrite with the same content. The inode is compared too,
// since a package replaced by a new file normally gets another one.
TEST_F(StartupStore, ValidPortsWriteNothing)
{
    WritePorts("20001", "20002", "20003");
    const std::string before = pztest::ReadFile(box_.path("/etc/config/protocol"));
    struct stat st1 {};
    ASSERT_EQ(stat(box_.path("/etc/config/protocol").c_str(), &st1), 0);
    EXPECT_EQ(ServerReadPorts(), 0);
    EXPECT_EQ(gBindPort, 20001);
    EXPECT_EQ(gCommandPort, 20002);
    EXPECT_EQ(gStreamPort, 20003);
    EXPECT_EQ(Log().find("port error"), std::string::npos);
    struct stat st2 {};
    ASSERT_EQ(stat(box_.path("/etc/config/protocol").c_str(), &st2), 0);
    EXPECT_EQ(st1.st_ino, st2.st_ino) << "the package was rewritten";
    EXPECT_EQ(pztest::ReadFile(box_.path("/etc/config/protocol")), before);
}

TEST_F(StartupStore, MissingKeysUseDefaultsWithoutRepair)
{
    // An absent key differs from a bad value: the default is used in memory, but it does not count
    // as a repair.
    pztest::WriteFile(box_.path("/etc/config/protocol"), "");
    EXPECT_EQ(ServerReadPorts(), 0);
    EXPECT_EQ(gBindPort, 13579);
    EXPECT_EQ(gCommandPort, 24680);
    EXPECT_EQ(gStreamPort, 8900);
    EXPECT_EQ(gCoverSec, 15);
}

TEST_F(StartupStore, BootCounterIsIncrementedAndCommitted)
{
    // The call returns the new count, so a fresh sandbox gives 1 on its first boot.
    EXPECT_EQ(ServerCountBoot(), 1);
    EXPECT_EQ(ServerCountBoot(), 2);
    int v = 0;
    EXPECT_EQ(LIB_uci_get_int("system.info.bootcnt", &v, -1), 0);
    EXPECT_EQ(v, 2);
    std::string file = pztest::ReadFile(box_.path("/etc/config/system"));
    EXPECT_NE(file.find("'2'"), std::string::npos) << "not committed: " << file;
}

TEST_F(StartupStore, SandboxSendsOnlyToLoopbackUnlessConfigured)
{
    // Only the policy is asked about this address; the test sends nothing to it.
    const uint32_t outside = htonl(0x08080808);  // 8.8.8.8
    const uint32_t loop = htonl(0x7f000001);
    ServerApplyOutboundPolicy();
    EXPECT_FALSE(PlatformOutboundAllowed(outside));
    EXPECT_TRUE(PlatformOutboundAllowed(loop));
    ASSERT_EQ(LIB_uci_set_int(kOutboundKey, 1), 0);
    ASSERT_EQ(LIB_uci_commit("system"), 0);
    ServerApplyOutboundPolicy();
    EXPECT_TRUE(PlatformOutboundAllowed(outside));
    // The permission is process-wide and TearDown does not touch it, so it is closed again for
    // later tests.
    PlatformSetOutboundAllowed(false);
}

// The sandbox listens on loopback; its configuration may name another address; a text that is no
// address is logged and the default kept.
TEST_F(StartupStore, SandboxListensOnLoopbackUnlessConfigured)
{
    ServerApplyOutboundPolicy();
    EXPECT_EQ(PlatformListenAddress(), htonl(INADDR_LOOPBACK));
    EXPECT_NE(Log().find("listening on 127.0.0.1"), std::string::npos);
    ASSERT_EQ(LIB_uci_set_str(kListenKey, "0.0.0.0"), 0);
    ASSERT_EQ(LIB_uci_commit("system"), 0);
    ServerApplyOutboundPolicy();
    EXPECT_EQ(PlatformListenAddress(), htonl(INADDR_ANY));
    ASSERT_EQ(LIB_uci_set_str(kListenKey, "every\ninterface"), 0);
    ASSERT_EQ(LIB_uci_commit("system"), 0);
    ServerApplyOutboundPolicy();
    EXPECT_EQ(PlatformListenAddress(), htonl(INADDR_LOOPBACK));
    EXPECT_NE(Log().find("is no IPv4 address"), std::string::npos);
}

}  // namespace
