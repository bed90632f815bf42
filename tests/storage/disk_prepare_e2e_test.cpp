// End to end: a sandboxed pzapp that finds an untagged, large (sparse image) second disk at
// start-up prepares it through the sandbox's stand-in tools, ends with baskets and the tag file
// on the new disk, and records the format in the log database. A restart leaves the tagged disk
// alone and records on the disk chain that now holds both disks.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "server/server_test_util.h"
#include "tool_run.h"

namespace {

bool Exists(const std::string& p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

}  // namespace

TEST(DiskPrepareE2e, SandboxedStartPreparesUntaggedLargeDisk)
{
    ASSERT_EQ(access(pztest::PzappPath().c_str(), X_OK), 0) << "pzapp not built";
    pztest::Sandbox sb;
    ASSERT_TRUE(sb.ok());
    sb.SetPorts(pztest::FreePort(SOCK_DGRAM), pztest::FreePort(SOCK_STREAM),
                pztest::FreePort(SOCK_STREAM));
    std::string sys = pztest::ReadFile(sb.path("/etc/config/system"));
    size_t at = sys.find("option prepare_disks '0'");
    ASSERT_NE(at, std::string::npos);
    sys.replace(at, 24, "option prepare_disks '1'");
    pztest::WriteFile(sb.path("/etc/config/system"), sys);
    // A new 120 GiB disk: a sparse image the kernel lists, without partitions.
    pztest::WriteFile(sb.path("/dev/sdb"), "");
    ASSERT_EQ(truncate(sb.path("/dev/sdb").c_str(), off_t(120) << 30), 0);
    pztest::WriteFile(sb.path("/proc/partitions"),
                      pztest::ReadFile(sb.path("/proc/partitions")) + "   8       16  125829120 sdb\n");
    {
        pztest::Child app({"--root", sb.dir()});
        ASSERT_TRUE(app.WaitFor("start-up done", 90000)) << app.out();
        EXPECT_NE(app.out().find("DVR_FormatHDD (/media/sdb1), (/dev/sdb), 0, "), std::string::npos)
            << app.out();
        kill(app.pid(), SIGTERM);
        int status;
        app.WaitExit(10000, &status);
    }
    std::string tools = pztest::ReadFile(sb.path("/tmp/tools.log"));
    EXPECT_NE(tools.find("parted -s /dev/sdb mkpart primary 0% 128337\n"), std::string::npos)
        << tools;
    EXPECT_NE(tools.find("mkfs.ext4 -q -T largefile /dev/sdb1\n"), std::string::npos);
    EXPECT_NE(tools.find("check-hddx-mount.sh format_done /dev/sdb1\n"), std::string::npos);
    EXPECT_TRUE(Exists(sb.path("/media/sdb1/pz728c.tag")));
    EXPECT_TRUE(Exists(sb.path("/media/sdb1/topmgr.udf")));
    EXPECT_TRUE(Exists(sb.path("/media/sdb1/bktmgr.udf")));
    EXPECT_TRUE(Exists(sb.path("/media/sdb1/00000021.bkt")));
    EXPECT_TRUE(Exists(sb.path("/media/sda1/pz728c.tag")));
    std::string rows = RunTool("sqlite3 '" + sb.path("/mnt/log/logs.db") +
                                   "' \"SELECT Level, Kind, Message FROM logs WHERE Message LIKE "
                                   "'FORMAT HDD%' ORDER BY rowid\"",
                               false);
    EXPECT_EQ(rows,
              "2|6|FORMAT HDD /dev/sdb\n"
              "2|6|FORMAT HDD /dev/sdb: MAKE PARTITIONS\n"
              "2|6|FORMAT HDD /dev/sdb: CREATE FILE SYSTEM\n"
              "2|6|FORMAT HDD /dev/sdb: CREATE BASKETS\n"
              "2|6|FORMAT HDD /dev/sdb SUCCESS\n");

    // The next start finds both disks tagged: no tool runs, and recording opens on the chain.
    pztest::WriteFile(sb.path("/tmp/tools.log"), "");
    {
        pztest::Child app({"--root", sb.dir()});
        ASSERT_TRUE(app.WaitFor("start-up done", 60000)) << app.out();
        EXPECT_NE(app.out().find("gbkt_mount_info.hddCnt = 2"), std::string::npos) << app.out();
        EXPECT_NE(app.out().find("basket open success"), std::string::npos);
        kill(app.pid(), SIGTERM);
        int status;
        app.WaitExit(10000, &status);
    }
    EXPECT_EQ(pztest::ReadFile(sb.path("/tmp/tools.log")), "");
}
