// Disk preparation: the start-up check of the recorder's disks and the format of one disk
// (partitions, file system, mount, baskets, tag file), all through the platform layer.
//
// Thread: the main thread during start-up, before the stream manager starts the record writer;
// no lock is taken. Recording is stopped before a format and stays closed afterwards.
//
// Commands: each command is logged as the shell text the recorder's tools know ("<Format> %s")
// and run through the tool runner with its words as separate arguments (no shell), so a mount
// path read from the mount table or the mount script's answer can never become shell syntax.
// Device words go to the tools as the system names them (/dev/sdb); files the server itself
// removes or creates (topmgr.udf, the tag file) are mapped first. Tool results are ignored as
// the recorder's firmware expects, except that a file system made in under 5 seconds fails the
// format. Elapsed seconds are measured on the monotonic clock (the time of day may be set by
// NTP while a disk is being prepared).
//
// Does not: decide which disks to record on (the disk chain does), or parse tool output.
#include "storage/disk_prepare.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/log.h"
#include "foundation/platform.h"
#include "storage/bkt_rec.h"

namespace {

constexpr const char* kTagName = "pz728c.tag";
constexpr const char* kTopMgrName = "topmgr.udf";
constexpr const char* kMountAnswer = "/tmp/format_mount_media_sdx";
constexpr const char* kMountScript = "/lib/functions/check-hddx-mount.sh";
constexpr size_t kMountPathLen = 11;            // "/media/sdX1"
constexpr long long kMinDiskGiB = 100;          // larger disks are prepared
constexpr long long kMaxDiskMb = 16777216;
constexpr long long kBigDiskMb = 10485760;
constexpr long long kSwapBigMb = 1024;
constexpr long long kSwapMb = 512;
constexpr int kMinMkfsSec = 5;                  // a faster file system is a failed one
constexpr int kMaxPartitions = 9;
constexpr int kSettleMs = 1000;                 // the waits after unmounting and partitioning
constexpr int kToolTimeoutMs = 5 * 60 * 1000;
constexpr int kMkfsTimeoutMs = 60 * 60 * 1000;  // a 16 TB file system takes minutes
constexpr int kDbLevel = 2;
constexpr int kDbKindFormat = 6;
constexpr int kDbKindFailed = 2;

// Writes dirty data to the disks: the whole system on a recorder, the sandbox's own file
// system in the sandbox (the host's other disks are none of its business).
void SyncDisks()
{
    if (!PlatformIsSandbox()) {
        sync();
        return;
    }
    int fd = open(PlatformRoot().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        syncfs(fd);
        close(fd);
    }
}

void PauseMs(int ms)
{
    struct timespec ts = {ms / 1000, long(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

int SecsSince(int64_t start_ms) { return int((MonotonicMs() - start_ms) / 1000); }

std::string Join(const std::vector<std::string>& words)
{
    std::string s;
    for (const std::string& w : words) {
        if (!s.empty()) {
            s += ' ';
        }
        s += w;
    }
    return s;
}

// Logs the command's text with the given format ("<Format> %s\n") and runs it.
int RunLogged(const char* logfmt, const std::vector<std::string>& words,
              int timeout_ms = kToolTimeoutMs)
{
    PutLogs(logfmt, Join(words).c_str());
    return PlatformRunTool(words, true, timeout_ms);
}

int RunFormat(const std::vector<std::string>& words, int timeout_ms = kToolTimeoutMs)
{
    return RunLogged("<Format> %s\n", words, timeout_ms);
}

std::string Part(const std::string& disk, int n) { return disk + std::to_string(n); }

void DbFormat(const char* fmt, const std::string& disk, int kind = kDbKindFormat)
{
    char msg[160];
    snprintf(msg, sizeof msg, fmt, disk.c_str());
    LogToDbMsg(kDbLevel, kind, msg);
}

// Removes mount/topmgr.udf when it exists ("rm -f %s/%s", logged as a system command).
void RemoveTopMgr(const std::string& mount)
{
    std::string file = mount + "/" + kTopMgrName;
    PutLogs("<system> rm -f %s\n", file.c_str());
    PlatformRunTool({"rm", "-f", PlatformPath(file)}, true, kToolTimeoutMs);
}

// First line of a small system file (at most size-1 bytes, newline kept); "" when missing.
bool ReadFirstLine(const char* path, char* out, size_t size)
{
    out[0] = '\0';
    FILE* f = fopen(PlatformPath(path).c_str(), "re");
    if (f == nullptr) {
        return false;
    }
    if (fgets(out, int(size), f) == nullptr) {
        out[0] = '\0';
    }
    fclose(f);
    return true;
}

// Steps 6-10: partitions. Returns false when the disk's size is unknown.
bool MakePartitions(const std::string& disk)
{
    if (FileIsThere(Part(disk, 2).c_str())) {
        RunFormat({"swapoff", Part(disk, 2)});
    }
    for (int n = 1; n <= kMaxPartitions; ++n) {
        if (FileIsThere(Part(disk, n).c_str())) {
            RunFormat({"umount", "-l", Part(disk, n)});
        }
    }
    SyncDisks();
    PauseMs(kSettleMs);
    for (int n = kMaxPartitions; n >= 1; --n) {
        if (FileIsThere(Part(disk, n).c_str())) {
            RunFormat({"parted", "-s", disk, "rm", std::to_string(n)});
        }
    }
    RunFormat({"parted", disk, "print"});
    RunFormat({"parted", "-s", disk, "mklabel", "gpt"});

    long long disk_mb = blkdev_QV_GetSize(disk.c_str());
    DiskPlan plan = DVR_PlanPartitions(disk_mb);
    char swaps[256];
    ReadFirstLine("/proc/swaps", swaps, sizeof swaps);
    if (swaps[0] == '\0') {
        PutLogs("**** <Format> fgets /proc/swaps = 0\n");
    }
    PutLogs("<Format> disk_size is : %lld, swap_size: %lld \n", plan.size_mb, plan.swap_mb);
    PutLogs("BUF : %s\n", swaps);
    if (disk_mb <= plan.swap_mb) {
        // An unknown size would give parted a negative end: nothing sane can be made.
        PutLogs("**** <Format> size of %s unknown (%lld MB)\n", disk.c_str(), disk_mb);
        return false;
    }
    if (strstr(swaps, "/dev") != nullptr) {
        RunFormat({"parted", "-s", disk, "mkpart", "primary", "0%", "100%"});
    } else {
        std::string data_end = std::to_string(plan.size_mb - plan.swap_mb);
        RunFormat({"parted", "-s", disk, "mkpart", "primary", "0%", data_end});
        RunFormat({"parted", "-s", disk, "mkpart", "linux-swap", data_end,
                   std::to_string(plan.size_mb)});
        RunFormat({"parted", disk, "print"});
        SyncDisks();
        PauseMs(kSettleMs);
        RunFormat({"mkswap", Part(disk, 2)});
        RunFormat({"swapon", Part(disk, 2)});
    }
    return true;
}

// Step 13: the mount path the mount script wrote; "" when it wrote none that is one.
std::string ReadMountAnswer(const std::string& disk)
{
    char buf[kMountPathLen + 1] = {};
    FILE* f = fopen(PlatformPath(kMountAnswer).c_str(), "re");
    if (f == nullptr) {
        PutLogs("## Error <Format> read /tmp/format_mount_media_sdx fail");
        PutLogs("## Error <Format> read /tmp/format_mount_media_sdx fail");
        return "";
    }
    if (fgets(buf, sizeof buf, f) == nullptr) {
        buf[0] = '\0';
        PutLogs("**** <Format> fgets /tmp/format_mount_media_sdx  = 0\n");
    }
    fclose(f);
    PutLogs("<Format> /tmp/format_mount_media_sdx:#%s#\n", buf);
    PutLogs("<Format> format dev:%s mount to media:%s\n", Part(disk, 1).c_str(), buf);
    // The answer names where baskets go: only a mount path of the recorder's form is taken.
    if (strlen(buf) != kMountPathLen || strncmp(buf, "/media/sd", 9) != 0 ||
        strchr(buf, '.') != nullptr) {
        PutLogs("**** <Format> mount answer [%s] is not a mount path\n", buf);
        return "";
    }
    return buf;
}

}  // namespace

DiskPlan DVR_PlanPartitions(long long disk_mb)
{
    DiskPlan p;
    p.size_mb = disk_mb;
    if (disk_mb > kMaxDiskMb) {
        p.size_mb = kMaxDiskMb;
        p.swap_mb = kSwapBigMb;
    } else if (disk_mb > kBigDiskMb) {
        p.swap_mb = kSwapBigMb;
    } else {
        p.swap_mb = kSwapMb;
    }
    return p;
}

bool FileIsThere(const char* path)
{
    if (path == nullptr || path[0] == '\0') {
        return false;
    }
    struct stat st;
    return stat(PlatformPath(path).c_str(), &st) == 0;
}

int system_user(const char* command)
{
    if (command == nullptr) {
        return -1;
    }
    return PlatformRunShell(command, kToolTimeoutMs);
}

long long blkdev_QV_GetSize(const char* dev_path)
{
    if (dev_path == nullptr) {
        return -1;
    }
    int64_t bytes = PlatformBlockDeviceSize(dev_path);
    return bytes < 0 ? -1 : (long long)(bytes / 1000000);
}

long long getDiskSize(const char* name)
{
    if (name == nullptr || name[0] == '\0') {
        return 0;
    }
    FILE* f = fopen(PlatformPath("/proc/partitions").c_str(), "re");
    if (f == nullptr) {
        return 0;
    }
    long long gib = 0;
    char line[256];
    while (fgets(line, sizeof line, f) != nullptr) {
        if (strstr(line, name) == nullptr) {
            continue;
        }
        char c1[32], c2[32];
        unsigned long long kib = 0;
        if (sscanf(line, "%31s %31s %llu", c1, c2, &kib) == 3) {
            gib = (long long)(kib / 1048576);
        }
        break;
    }
    fclose(f);
    return gib;
}

int getMountInfo(char* buf, int* count)
{
    *count = 0;
    buf[0] = '\0';
    FILE* f = fopen(PlatformPath("/proc/mounts").c_str(), "re");
    if (f == nullptr) {
        PutLogs("**** <%s> Can't open /proc/mounts !\n", __func__);
        LogToDbMsg(kDbLevel, 0, "Can't open /proc/mounts");
        return -1;
    }
    size_t n = fread(buf, 1, kMountInfoBufSize - 1, f);
    fclose(f);
    buf[n] = '\0';
    for (const char* p = strstr(buf, "/media/sd"); p != nullptr; p = strstr(p + 1, "/media/sd")) {
        ++*count;
    }
    return 0;
}

void DVR_autoFormatHddCheck()
{
    const ConfigIntSetting prepare = {kPrepareDisksKey, PlatformIsSandbox() ? 0 : 1, 0, 1};
    if (ConfigReadInt(prepare, "Format") != 1) {
        PutLogs("<Format> disk preparation off (%s = 0)\n", kPrepareDisksKey);
        return;
    }
    char mounts[kMountInfoBufSize];
    int count = 0;
    if (getMountInfo(mounts, &count) != 0) {
        return;
    }
    for (char letter = 'a'; letter <= 'j'; ++letter) {
        char dev[16];
        snprintf(dev, sizeof dev, "/dev/sd%c", letter);
        PutLogs("[%s] check device :%s \n", __func__, dev);
        if (!FileIsThere(dev)) {
            PutLogs("[%s] no media need check!\n", __func__);
            return;
        }
        if (getDiskSize(dev + 5) <= kMinDiskGiB) {
            PutLogs("[%s] volume is smaller than 100GB !\n", __func__);
            continue;
        }
        const char* at = strstr(mounts, dev);
        if (at != nullptr) {
            // "/dev/sda1 /media/sda1 ...": the partition digit and the blank are skipped.
            size_t off = size_t(at - mounts) + strlen(dev) + 2;
            std::string mnt;
            if (off < strlen(mounts)) {
                mnt.assign(mounts + off, strnlen(mounts + off, kMountPathLen));
            }
            std::string tag = mnt + "/" + kTagName;
            if (!FileIsThere(tag.c_str())) {
                PutLogs("[%s] need format path:%s !\n", __func__, mnt.c_str());
                DVR_FormatHDD(mnt.c_str(), dev, 0);
            }
        } else {
            char mnt[16];
            snprintf(mnt, sizeof mnt, "/media/sd%c1", char('a' + count));
            ++count;
            DVR_FormatHDD(mnt, dev, 0);
        }
    }
}

int DVR_FormatHDD(const char* mntpath, const char* dev_path, int cdrom)
{
    PutLogs("%s (%s), (%s), %d, \n", __func__, mntpath ? mntpath : "", dev_path ? dev_path : "",
            cdrom);
    if (cdrom == 1) {
        PutLogs("**** <Format> Can't Format, CD-ROM\n");
        return 0;
    }
    if (dev_path == nullptr || dev_path[0] == '\0') {
        PutLogs("**** <Format> Can't Format, path is NULL\n");
        return 0;
    }
    const std::string mnt = mntpath != nullptr ? mntpath : "";
    // The disk path: the device path cut before its first digit (/dev/sda for /dev/sda1).
    std::string disk = dev_path;
    size_t digit = disk.find_first_of("0123456789");
    if (digit != std::string::npos) {
        disk.resize(digit);
    }

    WriterFileSaveExit();
    SyncDisks();
    // Written before the first command that changes the disk (the topmgr.udf removal).
    DbFormat("FORMAT HDD %s", disk);

    if (mnt.size() == kMountPathLen && mnt.compare(0, 9, "/media/sd") == 0) {
        PutLogs("check topmgr file:%s\n", mnt.c_str());
        if (FileIsThere((mnt + "/" + kTopMgrName).c_str())) {
            RemoveTopMgr(mnt);
        }
    } else if (!mnt.empty()) {
        PutLogs("<%s> (mntpath:%s) Error\n", __func__, mnt.c_str());
    }

    RunFormat({"killall", "-9", "udevd"});
    PutLogs("<Format> ==================================================================== "
            "Parted Begin\n");
    const int64_t start_ms = MonotonicMs();

    if (!MakePartitions(disk)) {
        DbFormat("FORMAT HDD %s FAILED", disk, kDbKindFailed);
        return 1;
    }
    PutLogs("<Format> ==================================================================== "
            "Parted End, %d Secs\n",
            SecsSince(start_ms));
    DbFormat("FORMAT HDD %s: MAKE PARTITIONS", disk);

    PutLogs("<Format> ==================================================================== "
            "MKFS Begin\n");
    SyncDisks();
    RunLogged("<Format> 0. %s\n", {"umount", "-l", Part(disk, 1)});
    SyncDisks();
    const int64_t mkfs_ms = MonotonicMs();
    RunFormat({"mkfs.ext4", "-q", "-T", "largefile", Part(disk, 1)}, kMkfsTimeoutMs);
    SyncDisks();
    PutLogs("<Format> ==================================================================== "
            "MKFS End, %d Secs\n",
            SecsSince(start_ms));
    if (MonotonicMs() - mkfs_ms < int64_t(kMinMkfsSec) * 1000) {
        PutLogs("<Format> fail, reboot..\n");
        return 1;
    }

    PutLogs("<Format> ==================================================================== "
            "Force Mount Begin\n");
    RunFormat({"/bin/udevd", "--daemon"});
    RunFormat({"/bin/udevstart"});
    // A stale answer (an earlier format in this boot) must not be taken for this disk's.
    unlink(PlatformPath(kMountAnswer).c_str());
    PutLogs("<Format> %s format_done %s\n\n", kMountScript, Part(disk, 1).c_str());
    PlatformRunTool({kMountScript, "format_done", Part(disk, 1)}, true, kToolTimeoutMs);
    PutLogs("<Format> ==================================================================== "
            "Force Mount End, %d Secs\n",
            SecsSince(start_ms));
    DbFormat("FORMAT HDD %s: CREATE FILE SYSTEM", disk);

    const std::string media = ReadMountAnswer(disk);
    if (media.empty()) {
        return 1;
    }

    PutLogs("<Format> ==================================================================== "
            "WriterUpdateMount Begin\n");
    WriterUpdateMountInfo();
    PutLogs("<Format> ==================================================================== "
            "WriterUpdateMount End, %d Secs\n",
            SecsSince(start_ms));

    PutLogs("<Format> ==================================================================== "
            "Basket Create Begin\n");
    if (gbkt_mount_info.hddCnt < kBktMaxHdd) {
        DbFormat("FORMAT HDD %s: CREATE BASKETS", disk);
        int r = BKTREC_CreateBasket(media.c_str());
        SyncDisks();
        if (r < 0) {
            PutLogs("app: basket creation ... done %d\n", r);
            PutLogs("**** <Format> Basket Create Fail!!! %s\n", media.c_str());
            RemoveTopMgr(media);
            DbFormat("FORMAT HDD %s FAILED", disk, kDbKindFailed);
            return 1;
        }
        WriterUpdateMountInfo();
        BKTREC_getTargetDisk();
        PutLogs("app: basket creation ... done %d\n", r);
    }

    std::string tag = media + "/" + kTagName;
    PutLogs("<Format> touch %s\n", tag.c_str());
    PlatformRunTool({"touch", PlatformPath(tag)}, true, kToolTimeoutMs);
    PutLogs("<Format> ==================================================================== "
            "Basket Create End, %d Secs\n",
            SecsSince(start_ms));
    DbFormat("FORMAT HDD %s SUCCESS", disk);
    return 0;
}
