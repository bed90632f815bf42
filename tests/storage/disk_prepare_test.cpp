// Disk preparation in a sandbox made by scripts/sandbox-init: image files under DIR/dev stand
// for the disks and the stand-in tools of DIR/bin (parted, mkfs.ext4, the mount script, ...)
// act on them and record their argument lists in DIR/tmp/tools.log. No real partitioning tool
// ever runs: the sandbox profile takes those tools only from DIR/bin and DIR/sbin.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/log.h"
#include "foundation/platform.h"
#include "server/server_test_util.h"
#include "storage/bkt_rec.h"
#include "storage/disk_prepare.h"
#include "tool_run.h"

namespace {

constexpr uint64_t kGiB = 1ull << 30;
constexpr time_t kT0 = 1765000800;

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) {
            nl = text.size();
        }
        out.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

class DiskPrepare : public ::testing::Test {
public:
    void SetUp() override
    {
        setenv("TZ", "UTC", 1);
        tzset();
        char tmpl[] = "/tmp/pz_prep_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        log_.clear();
        ASSERT_EQ(pztest::RunSandboxInit(root_, "8"), 0);
        PlatformSetRoot(root_);
        LIB_uci_set_dirs(nullptr, nullptr);
        gLogDebugEnable = 0;
        LogSetTestHook([this](std::string_view l) {
            std::lock_guard<std::mutex> g(log_mu_);
            log_ += std::string(l);
        });
        BKTREC_ResetForTest();
        BKTREC_SetBasketSizeForTest(4u << 20);
        ClockSet(kT0);
    }

    void TearDown() override
    {
        BKTREC_ResetForTest();
        gWRITER_ctrl = WriterCtrl{};
        BKTREC_SetBasketSizeForTest(0);
        LogSetTestHook(nullptr);
        gLogDebugEnable = 1;
        ClockReset();
        PlatformSetRoot("");
        LIB_uci_set_dirs(nullptr, nullptr);
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
        if (!shm_.empty()) {
            unlink(shm_.c_str());
        }
    }

    void SetPrepare(const char* value)
    {
        std::string sys = pztest::ReadFile(root_ + "/etc/config/system");
        size_t at = sys.find("option prepare_disks '0'");
        ASSERT_NE(at, std::string::npos);
        sys.replace(at, 24, std::string("option prepare_disks '") + value + "'");
        pztest::WriteFile(root_ + "/etc/config/system", sys);
    }

    // A disk image sdX of `bytes` (sparse) listed in /proc/partitions; its partitions listed too
    // (image files of 1 GiB each). image_at: where the image lives (a symbolic link from
    // DIR/dev then), for sizes the sandbox's own file system cannot hold.
    void AddDisk(char letter, uint64_t bytes, int partitions = 0, const std::string& image_at = "")
    {
        std::string name = std::string("sd") + letter;
        std::string img = root_ + "/dev/" + name;
        if (!image_at.empty()) {
            ASSERT_EQ(truncate(image_at.c_str(), off_t(bytes)), 0);
            ASSERT_EQ(symlink(image_at.c_str(), img.c_str()), 0);
        } else {
            pztest::WriteFile(img, "");
            ASSERT_EQ(truncate(img.c_str(), off_t(bytes)), 0);
        }
        std::string parts = pztest::ReadFile(root_ + "/proc/partitions");
        parts += "   8 16 " + std::to_string(bytes / 1024) + " " + name + "\n";
        for (int n = 1; n <= partitions; ++n) {
            std::string p = img + std::to_string(n);
            pztest::WriteFile(p, "");
            ASSERT_EQ(truncate(p.c_str(), off_t(kGiB)), 0);
            parts += "   8 " + std::to_string(16 + n) + " 1048576 " + name + std::to_string(n) +
                     "\n";
        }
        pztest::WriteFile(root_ + "/proc/partitions", parts);
    }

    void Mount(char letter, bool tagged)
    {
        std::string name = std::string("sd") + letter + "1";
        std::string mounts = pztest::ReadFile(root_ + "/proc/mounts");
        mounts += "/dev/" + name + " /media/" + name + " ext4 rw,relatime 0 0\n";
        pztest::WriteFile(root_ + "/proc/mounts", mounts);
        mkdir((root_ + "/media/" + name).c_str(), 0755);
        if (tagged) {
            pztest::WriteFile(root_ + "/media/" + name + "/pz728c.tag", "");
        }
    }

    // A mkfs.ext4 stand-in that ends at once (a file system made "in under 5 seconds"), or one
    // that runs `extra` and takes 5 s.
    void ReplaceMkfs(const std::string& extra = "", bool slow = false)
    {
        std::string body = "#!/bin/sh\nroot=$(cd \"$(dirname \"$0\")/..\" && pwd)\n"
                           "echo \"mkfs.ext4 $*\" >> \"$root/tmp/tools.log\"\n" +
                           extra + (slow ? "sleep 5\n" : "") + "exit 0\n";
        std::string p = root_ + "/bin/mkfs.ext4";
        pztest::WriteFile(p, body);
        chmod(p.c_str(), 0755);
    }

    std::vector<std::string> Tools() { return Lines(pztest::ReadFile(root_ + "/tmp/tools.log")); }

    // Rows of the log database as "level|kind|message", read by the sqlite3 tool.
    std::vector<std::string> DbRows()
    {
        return Lines(RunTool("sqlite3 '" + root_ + "/mnt/log/logs.db' "
                             "'SELECT Level, Kind, Message FROM logs ORDER BY rowid'",
                             false));
    }

    bool LogHas(const std::string& needle)
    {
        std::lock_guard<std::mutex> g(log_mu_);
        return log_.find(needle) != std::string::npos;
    }
    std::string LogText()
    {
        std::lock_guard<std::mutex> g(log_mu_);
        return log_;
    }

    bool Exists(const std::string& p)
    {
        struct stat st;
        return stat((root_ + p).c_str(), &st) == 0;
    }

    std::string root_;
    std::string shm_;
    std::mutex log_mu_;
    std::string log_;
};

}  // namespace

TEST(DiskPlan, SwapAndDataSizesFollowTheDiskSize)
{
    struct Case {
        long long disk_mb, size_mb, swap_mb;
    } cases[] = {
        {20000000, 16777216, 1024}, {16777217, 16777216, 1024}, {16777216, 16777216, 1024},
        {10485761, 10485761, 1024}, {10485760, 10485760, 512},  {128849, 128849, 512},
    };
    for (const Case& c : cases) {
        DiskPlan p = DVR_PlanPartitions(c.disk_mb);
        EXPECT_EQ(p.size_mb, c.size_mb) << c.disk_mb;
        EXPECT_EQ(p.swap_mb, c.swap_mb) << c.disk_mb;
    }
}

TEST_F(DiskPrepare, PlatformQueriesAnswerFromTheSandboxFiles)
{
    AddDisk('b', 120 * kGiB);
    EXPECT_EQ(getDiskSize("sda"), 8);
    EXPECT_EQ(getDiskSize("sdb"), 120);
    EXPECT_EQ(getDiskSize("sdq"), 0);
    EXPECT_EQ(blkdev_QV_GetSize("/dev/sdb"), 128849);  // 128849018880 bytes
    EXPECT_EQ(blkdev_QV_GetSize("/dev/sdq"), -1);
    EXPECT_TRUE(FileIsThere("/dev/sdb"));
    EXPECT_TRUE(FileIsThere("/media/sda1/pz728c.tag"));
    EXPECT_FALSE(FileIsThere("/dev/sdb1"));

    char buf[kMountInfoBufSize];
    int count = -1;
    Mount('b', false);
    ASSERT_EQ(getMountInfo(buf, &count), 0);
    EXPECT_EQ(count, 2);
    EXPECT_NE(strstr(buf, "/dev/sdb1 /media/sdb1"), nullptr);
    unlink((root_ + "/proc/mounts").c_str());
    EXPECT_EQ(getMountInfo(buf, &count), -1);
    EXPECT_TRUE(LogHas("**** <getMountInfo> Can't open /proc/mounts !\n"));
    EXPECT_EQ(DbRows(), std::vector<std::string>{"2|0|Can't open /proc/mounts"});

    // The shell runner finds the sandbox's stand-ins first and returns the status.
    EXPECT_EQ(system_user("parted -s /dev/sdz print"), 0);
    EXPECT_EQ(Tools().back(), "parted -s /dev/sdz print");
    EXPECT_EQ(system_user("exit 3"), 3);
}

// The check's decisions: which disks it formats, which it only logs, where it stops, and the
// safety setting. mkfs ends at once here, so a format that starts fails after the file system.
TEST_F(DiskPrepare, CheckFormatsOnlyLargeUntaggedDisksAndOnlyWhenAllowed)
{
    struct Case {
        const char* name;
        const char* setting;      // nullptr: key removed
        uint64_t b_bytes;         // 0: no sdb
        bool b_mounted, b_tagged;
        uint64_t c_bytes;         // 0: no sdc
        bool formats;             // the tools ran
        const char* log;          // a line the check wrote
    } cases[] = {
        {"large untagged unmounted", "1", 120 * kGiB, false, false, 0, true,
         "DVR_FormatHDD (/media/sdb1), (/dev/sdb), 0, \n"},
        {"large untagged mounted", "1", 120 * kGiB, true, false, 0, true,
         "[DVR_autoFormatHddCheck] need format path:/media/sdb1 !\n"},
        {"small disk only logged", "1", 80 * kGiB, false, false, 0, false,
         "[DVR_autoFormatHddCheck] volume is smaller than 100GB !\n"},
        {"tagged disk never touched", "1", 120 * kGiB, true, true, 0, false,
         "[DVR_autoFormatHddCheck] check device :/dev/sdc \n"},
        {"scan stops at the first missing letter", "1", 0, false, false, 120 * kGiB, false,
         "[DVR_autoFormatHddCheck] no media need check!\n"},
        {"setting 0", "0", 120 * kGiB, false, false, 0, false,
         "<Format> disk preparation off (system.storage.prepare_disks = 0)\n"},
        {"setting missing in the sandbox", nullptr, 120 * kGiB, false, false, 0, false,
         "<Format> disk preparation off"},
        {"setting out of range", "7", 120 * kGiB, false, false, 0, false,
         "**** <Format> setting [system.storage.prepare_disks] = 7 out of range 0..1, 0 used\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        ReplaceMkfs();
        if (c.setting != nullptr) {
            SetPrepare(c.setting);
        } else {
            std::string sys = pztest::ReadFile(root_ + "/etc/config/system");
            size_t at = sys.find("\toption prepare_disks '0'\n");
            ASSERT_NE(at, std::string::npos);
            sys.erase(at, 26);
            pztest::WriteFile(root_ + "/etc/config/system", sys);
        }
        if (c.b_bytes != 0) {
            AddDisk('b', c.b_bytes, c.b_mounted ? 1 : 0);
            if (c.b_mounted) {
                Mount('b', c.b_tagged);
            }
        }
        if (c.c_bytes != 0) {
            AddDisk('c', c.c_bytes);
        }
        DVR_autoFormatHddCheck();
        std::vector<std::string> tools = Tools();
        EXPECT_EQ(!tools.empty(), c.formats) << pztest::ReadFile(root_ + "/tmp/tools.log");
        if (c.formats) {
            EXPECT_EQ(tools.front(), "killall -9 udevd");
        }
        EXPECT_TRUE(LogHas(c.log)) << LogText();
        EXPECT_FALSE(LogHas("check device :/dev/sdd"));
        if (c.c_bytes != 0) {
            EXPECT_FALSE(LogHas("check device :/dev/sdc"));
        }
        if (c.b_tagged) {
            EXPECT_TRUE(Exists("/media/sdb1/pz728c.tag"));
            EXPECT_TRUE(Exists("/dev/sdb1"));
        }
    }
}

TEST_F(DiskPrepare, LargeUntaggedDiskIsPreparedWithBasketsAndTag)
{
    SetPrepare("1");
    ASSERT_EQ(BKTREC_CreateBasketFiles("/media/sda1", 600, 3), 3);   // the recording disk
    AddDisk('b', 120 * kGiB);
    DVR_autoFormatHddCheck();

    const std::vector<std::string> want = {
        "killall -9 udevd",
        "parted /dev/sdb print",
        "parted -s /dev/sdb mklabel gpt",
        "parted -s /dev/sdb mkpart primary 0% 128337",
        "parted -s /dev/sdb mkpart linux-swap 128337 128849",
        "parted /dev/sdb print",
        "mkswap /dev/sdb2",
        "swapon /dev/sdb2",
        "umount -l /dev/sdb1",
        "mkfs.ext4 -q -T largefile /dev/sdb1",
        "udevd --daemon",
        "udevstart",
        "check-hddx-mount.sh format_done /dev/sdb1",
    };
    EXPECT_EQ(Tools(), want);
    EXPECT_TRUE(Exists("/media/sdb1/pz728c.tag"));
    EXPECT_TRUE(Exists("/media/sdb1/topmgr.udf"));
    EXPECT_TRUE(Exists("/media/sdb1/bktmgr.udf"));
    EXPECT_TRUE(Exists("/media/sdb1/00000001.bkt"));
    EXPECT_TRUE(Exists("/media/sdb1/00000021.bkt"));   // 128337 MB of file system: 21 baskets
    EXPECT_FALSE(Exists("/media/sdb1/00000022.bkt"));
    EXPECT_EQ(gbkt_mount_info.hddCnt, 2);
    EXPECT_TRUE(LogHas("<Format> disk_size is : 128849, swap_size: 512 \n"));
    EXPECT_TRUE(LogHas("<Format> /tmp/format_mount_media_sdx:#/media/sdb1#\n"));
    EXPECT_TRUE(LogHas("app: basket creation ... done 21\n"));
    EXPECT_TRUE(LogHas("[DVR_autoFormatHddCheck] volume is smaller than 100GB !\n"));  // sda
    EXPECT_TRUE(LogHas("[DVR_autoFormatHddCheck] no media need check!\n"));           // sdc
    const std::vector<std::string> rows = {
        "2|6|FORMAT HDD /dev/sdb",
        "2|6|FORMAT HDD /dev/sdb: MAKE PARTITIONS",
        "2|6|FORMAT HDD /dev/sdb: CREATE FILE SYSTEM",
        "2|6|FORMAT HDD /dev/sdb: CREATE BASKETS",
        "2|6|FORMAT HDD /dev/sdb SUCCESS",
    };
    EXPECT_EQ(DbRows(), rows);
    // The first disk and its tag are untouched.
    EXPECT_TRUE(Exists("/media/sda1/pz728c.tag"));
}

TEST_F(DiskPrepare, HugeDiskGetsCappedDataPartitionAndLargeSwap)
{
    // 20,000,000 MB: a sparse image on a file system that holds files of that size.
    shm_ = "/dev/shm/pz_prep_" + std::to_string(getpid()) + ".img";
    pztest::WriteFile(shm_, "");
    if (truncate(shm_.c_str(), off_t(20000000ll * 1000000ll)) != 0) {
        GTEST_SKIP() << "no file system here holds a sparse image of 20 TB";
    }
    ReplaceMkfs();
    AddDisk('b', 20000000ull * 1000000ull, 0, shm_);
    EXPECT_EQ(DVR_FormatHDD("/media/sdb1", "/dev/sdb", 0), 1);   // mkfs "in under 5 seconds"
    std::vector<std::string> tools = Tools();
    ASSERT_GE(tools.size(), 6u);
    EXPECT_EQ(tools[3], "parted -s /dev/sdb mkpart primary 0% 16776192");
    EXPECT_EQ(tools[4], "parted -s /dev/sdb mkpart linux-swap 16776192 16777216");
    EXPECT_TRUE(LogHas("<Format> disk_size is : 16777216, swap_size: 1024 \n"));
}

TEST_F(DiskPrepare, UnmountedSecondDiskCleansUpItsOwnMountPathOnly)
{
    SetPrepare("1");
    ReplaceMkfs();
    // The first disk records (its topmgr.udf), the second is new and was never mounted; a stale
    // manager file sits in the folder the second disk will be mounted on.
    ASSERT_EQ(BKTREC_CreateBasketFiles("/media/sda1", 600, 3), 3);
    AddDisk('b', 120 * kGiB, 2);
    mkdir((root_ + "/media/sdb1").c_str(), 0755);
    pztest::WriteFile(root_ + "/media/sdb1/topmgr.udf", "stale");
    DVR_autoFormatHddCheck();
    EXPECT_TRUE(LogHas("check topmgr file:/media/sdb1\n"));
    EXPECT_TRUE(LogHas("<system> rm -f /media/sdb1/topmgr.udf\n"));
    EXPECT_FALSE(Exists("/media/sdb1/topmgr.udf"));
    EXPECT_TRUE(Exists("/media/sda1/topmgr.udf"));
    EXPECT_FALSE(LogHas("check topmgr file:/media/sda1"));
    // The existing partitions were taken down before the new label, highest first.
    std::vector<std::string> tools = Tools();
    const std::vector<std::string> head = {
        "killall -9 udevd",       "swapoff /dev/sdb2",        "umount -l /dev/sdb1",
        "umount -l /dev/sdb2",    "parted -s /dev/sdb rm 2",  "parted -s /dev/sdb rm 1",
        "parted /dev/sdb print", "parted -s /dev/sdb mklabel gpt",
    };
    ASSERT_GE(tools.size(), head.size());
    EXPECT_EQ(std::vector<std::string>(tools.begin(), tools.begin() + long(head.size())), head);
}

TEST_F(DiskPrepare, FileSystemMadeInUnderFiveSecondsFailsTheFormat)
{
    ReplaceMkfs();
    AddDisk('b', 120 * kGiB);
    EXPECT_EQ(DVR_FormatHDD("/media/sdb1", "/dev/sdb", 0), 1);
    EXPECT_TRUE(LogHas("<Format> fail, reboot..\n"));
    EXPECT_EQ(Tools().back(), "mkfs.ext4 -q -T largefile /dev/sdb1");   // not mounted
    EXPECT_FALSE(Exists("/media/sdb1/pz728c.tag"));
    const std::vector<std::string> rows = {
        "2|6|FORMAT HDD /dev/sdb",
        "2|6|FORMAT HDD /dev/sdb: MAKE PARTITIONS",
    };
    EXPECT_EQ(DbRows(), rows);
    // The refused cases change nothing and report success.
    EXPECT_EQ(DVR_FormatHDD("/media/sdc1", "/dev/sdc", 1), 0);
    EXPECT_TRUE(LogHas("**** <Format> Can't Format, CD-ROM\n"));
    EXPECT_EQ(DVR_FormatHDD("/media/sdc1", nullptr, 0), 0);
    EXPECT_TRUE(LogHas("**** <Format> Can't Format, path is NULL\n"));
    EXPECT_EQ(DbRows().size(), 2u);
}

TEST_F(DiskPrepare, BasketCreationFailureRemovesTopMgrAndWritesFailedRow)
{
    // A 2 GiB disk leaves too little room for baskets; the file system step leaves a manager
    // file behind (as a disk that held one before), which the failure must remove.
    ReplaceMkfs("mkdir -p \"$root/media/sdb1\"; echo x > \"$root/media/sdb1/topmgr.udf\"\n", true);
    AddDisk('b', 2 * kGiB);
    EXPECT_EQ(DVR_FormatHDD("/media/sdb1", "/dev/sdb", 0), 1);
    EXPECT_TRUE(LogHas("**** <Format> Basket Create Fail!!! /media/sdb1\n")) << LogText();
    EXPECT_TRUE(LogHas("app: basket creation ... done -1\n"));
    EXPECT_FALSE(Exists("/media/sdb1/topmgr.udf"));
    EXPECT_FALSE(Exists("/media/sdb1/pz728c.tag"));
    std::vector<std::string> rows = DbRows();
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back(), "2|2|FORMAT HDD /dev/sdb FAILED");
    EXPECT_EQ(rows[rows.size() - 2], "2|6|FORMAT HDD /dev/sdb: CREATE BASKETS");
}
