// Disk chain, target disk, basket creation and basket selection, plus the storage module's
// file helpers.
//
// Threads: the main thread at start-up and formatting, then the record writer thread (which
// alone drives the recorder). gbkt_mount_info is rebuilt here and read by other threads without
// a lock (plain words; a reader may see a table in the middle of a rebuild, as designed).
// Every file name is a system-named path mapped through PlatformPath; the disk's own bytes
// are untrusted (short reads, wrong ids and counts are logged and skipped).
// Does not: partition or format disks, or read recordings for playback.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/hdreg.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <vector>

#include "foundation/clock.h"
#include "foundation/platform.h"
#include "storage/bkt_internal.h"

// Slots are filled from 0 without gaps by BKTREC_updateHddInfo, so hddCnt is also the index of the
// first free one. BKTREC_getTargetDisk then sets curHddIdx, and BKTREC_CreateBasketFiles looks
// here for a free slot.
MountInfo gbkt_mount_info;

namespace {

constexpr const char* kHddMgrDir = "/mnt/cfg";
constexpr const char* kHddMgrName = "hddmgr.udf";
// Counts only the mount lines that get past the filters in Get_QV_DvrDiskInfo; skipped lines such
// as proc or tmpfs do not use it up.
constexpr int kMaxMountLines = 9;

// Cuts text that does not fit and terminates the result whenever size is above 0. A null input
// gives an empty string.
void CopyText(char* out, size_t size, const char* in)
{
    if (size == 0) {
        return;
    }
    snprintf(out, size, "%s", in != nullptr ? in : "");
}

std::string Join(const char* dir, const char* name) { return std::string(dir) + "/" + name; }

// Part of the usual MBR system-type list; other type bytes read as "Unknown".
const char* MbrTypeName(uint8_t t)
{
    switch (t) {
    case 0x00: return "Empty";
    case 0x01: return "FAT12";
    case 0x04: return "FAT16 <32M";
    case 0x05: return "Extended";
    case 0x06: return "FAT16";
    case 0x07: return "HPFS/NTFS/exFAT";
    case 0x0b: return "W95 FAT32";
    case 0x0c: return "W95 FAT32 (LBA)";
    case 0x0e: return "W95 FAT16 (LBA)";
    case 0x0f: return "W95 Ext'd (LBA)";
    case 0x82: return "Linux swap / Solaris";
    case 0x83: return "Linux";
    case 0x85: return "Linux extended";
    case 0x8e: return "Linux LVM";
    case 0xee: return "GPT";
    case 0xef: return "EFI (FAT-12/16/32)";
    case 0xfd: return "Linux raid autodetect";
    case 0xff: return "BBT";
    default: return "Unknown";
    }
}

// A device node answers the geometry query; in the sandbox a regular file stands for it.
bool NodeAnswersGeometry(const std::string& node)
{
    struct stat st;
    if (stat(node.c_str(), &st) != 0) {
        return false;
    }
    // The path is already mapped by the caller, so it must not go through PlatformPath again here.
    if (S_ISREG(st.st_mode)) {
        return true;
    }
    if (!S_ISBLK(st.st_mode)) {
        return false;
    }
    int fd = open(node.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return false;
    }
    struct hd_geometry geo;
    bool ok = ioctl(fd, HDIO_GETGEO, &geo) == 0;
    close(fd);
    return ok;
}

// Type bytes of the four primary MBR entries (0 when unreadable or not an MBR).
void ReadMbrTypes(const std::string& node, uint8_t types[4])
{
    // Cleared first so that every early return below leaves four zero types, which MbrTypeName
    // turns into "Empty".
    std::memset(types, 0, 4);
    uint8_t mbr[512];
    int fd = open(node.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    bool ok = BktReadAt(fd, 0, mbr, sizeof mbr);
    close(fd);
    // A sector counts as an MBR only with the signature bytes 55 AA at its end; without them the
    // table bytes would be arbitrary data.
    if (!ok || mbr[510] != 0x55 || mbr[511] != 0xAA) {
        return;
    }
    for (int i = 0; i < 4; ++i) {
        // The partition table starts at byte 446 with 16 bytes per entry, and the type is byte 4
        // of an entry. For the second entry (i = 1) this reads byte 446 + 16 + 4 = 466.
        types[i] = mbr[446 + 16 * i + 4];
    }
}

// Tells partitions such as sda1 from whole disks such as sda. The empty test has to come first
// because back() on an empty string is undefined.
bool EndsInDigit(const std::string& s) { return !s.empty() && s.back() >= '0' && s.back() <= '9'; }

// False for a missing or short file, a failed decode or a wrong record id, so callers can treat
// all of these as a disk without a usable top record.
bool ReadTopMgr(const char* mount, TopMgrRecord* r)
{
    uint8_t buf[kTopMgrSize];
    if (!BktReadFileAt(Join(mount, "topmgr.udf"), 0, buf, sizeof buf)) {
        return false;
    }
    return BktDecodeTopMgr(buf, sizeof buf, r) && r->id == kBktIdTopMgr;
}

// Overwrites the record in place and does not create the file, so topmgr.udf must already exist;
// BKTREC_CreateBasketFiles is what makes it.
bool WriteTopMgr(const char* mount, const TopMgrRecord& r)
{
    uint8_t buf[kTopMgrSize];
    BktEncodeTopMgr(r, buf);
    return BktWriteFileAt(Join(mount, "topmgr.udf"), 0, buf, sizeof buf, false);
}

// Returns the caller's buffer so that it can stand directly in a PutLogs argument list. Two times
// in one call need two buffers, or both would print the same text.
const char* TimeText(int32_t t, char* buf, size_t size)
{
    time_t tt = t;
    struct tm tmv;
    localtime_r(&tt, &tmv);
    strftime(buf, size, "%Y/%m/%d %H:%M:%S", &tmv);
    return buf;
}

bool ReadMgrHeader(const char* mount, BasketMgrHeader* h)
{
    uint8_t buf[kBasketMgrHeaderSize];
    if (!BktReadFileAt(Join(mount, "bktmgr.udf"), 0, buf, sizeof buf)) {
        return false;
    }
    return BktDecodeBasketMgrHeader(buf, sizeof buf, h);
}

// n counts from 0 while basket ids count from 1, so basket 5 is read with n = 4. An entry beyond
// the end of the file gives false, which the searches use to stop.
bool ReadMgrBody(int fd, long n, BasketMgrBody* b)
{
    uint8_t buf[kBasketMgrBodySize];
    if (!BktReadAt(fd, int64_t(kBasketMgrHeaderSize + n * kBasketMgrBodySize), buf, sizeof buf)) {
        return false;
    }
    return BktDecodeBasketMgrBody(buf, sizeof buf, b);
}

// Basket counts the manager may claim: at most what a 32-bit offset can address.
constexpr int32_t kMaxBasketCount = 100000;

}  // namespace

// ---------------------------------------------------------------- file helpers

std::string BktMap(const std::string& path) { return PlatformPath(path); }

// Takes a system path and maps it itself. Every stat failure reads as absent, not only a missing
// file, and directories count as existing.
bool BktExists(const std::string& path)
{
    struct stat st;
    return stat(BktMap(path).c_str(), &st) == 0;
}

// All or nothing: a partial pread is continued from where it stopped, and reaching the end of the
// file before n bytes is a failure. On false the buffer may be partly filled. The descriptor's own
// file position does not move.
bool BktReadAt(int fd, int64_t off, void* buf, size_t n)
{
    size_t done = 0;
    while (done < n) {
        ssize_t r = pread(fd, static_cast<uint8_t*>(buf) + done, n - done, off + int64_t(done));
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            return false;
        }
        done += size_t(r);
    }
    return true;
}

// Continues after partial writes and interrupted calls. A return of 0 counts as failure, since
// retrying it could loop forever. On false some of the bytes may already be in the file.
bool BktWriteAt(int fd, int64_t off, const void* buf, size_t n)
{
    size_t done = 0;
    while (done < n) {
        ssize_t r =
            pwrite(fd, static_cast<const uint8_t*>(buf) + done, n - done, off + int64_t(done));
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            return false;
        }
        done += size_t(r);
    }
    return true;
}

bool BktReadFileAt(const std::string& path, int64_t off, void* buf, size_t n)
{
    int fd = open(BktMap(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bool ok = BktReadAt(fd, off, buf, n);
    close(fd);
    return ok;
}

// Does not truncate: bytes outside off..off + n keep their old content, which lets callers replace
// one record inside a file. Without create, a missing file is a failure.
bool BktWriteFileAt(const std::string& path, int64_t off, const void* buf, size_t n, bool create)
{
    int flags = O_WRONLY | O_CLOEXEC | (create ? O_CREAT : 0);
    int fd = open(BktMap(path).c_str(), flags, 0644);
    if (fd < 0) {
        return false;
    }
    bool ok = BktWriteAt(fd, off, buf, n);
    // A write error can surface only at close, so a failed close turns the result into a failure
    // too.
    if (close(fd) != 0) {
        ok = false;
    }
    return ok;
}

// Stamps the disk as used now. BKTREC_updateHddInfo orders the chain by this time and
// BKTREC_getTargetDisk picks the latest one, so the touch affects which disk is chosen next.
int BktTouchTopMgr(const char* mount_path)
{
    std::string p = Join(mount_path, "topmgr.udf");
    if (!BktExists(p)) {
        // A disk without a top record has nothing to stamp and is not an error; -1 is kept for a
        // file that exists but cannot be read or written.
        return 1;
    }
    TopMgrRecord r;
    if (!ReadTopMgr(mount_path, &r)) {
        PutLogs("**** SAVE topmgr.udf failed\n");
        return -1;
    }
    // The record is read, changed and written back whole so that the format date and chain indexes
    // survive.
    r.last_use = int32_t(ClockNow());
    if (!WriteTopMgr(mount_path, r)) {
        PutLogs("**** SAVE topmgr.udf failed\n");
        return -1;
    }
    PutLogs("SAVE [%s] ok\n", p.c_str());
    return 1;
}

// Every failure gives 0, the same as a disk without baskets. With that count
// BKTREC_searchEmptyBasket scans nothing and the record-info searches accept no basket id.
int BktLoadBasketCount(const char* mount_path)
{
    PutLogs("#### %s\n", "BKTREC_get_count");
    std::string p = Join(mount_path, "bktmgr.udf");
    if (!BktExists(p)) {
        BKT_ERR("can't finid basket manager file. %s. ", p.c_str());
        return 0;
    }
    BasketMgrHeader h;
    if (!ReadMgrHeader(mount_path, &h)) {
        BKT_ERR("failed read basket manager header.");
        return 0;
    }
    // The count comes from the disk and later bounds loops and basket ids, so a negative or huge
    // value is refused here.
    if (h.bkt_cnt < 0 || h.bkt_cnt > kMaxBasketCount) {
        BKT_ERR("failed read basket manager header.");
        return 0;
    }
    return h.bkt_cnt;
}

// ---------------------------------------------------------------- partitions

int Get_QV_DvrDiskInfo(DiskPartitionList* list)
{
    *list = DiskPartitionList{};
    FILE* fp = fopen(PlatformPath("/proc/partitions").c_str(), "re");
    if (fp == nullptr) {
        return -1;
    }
    std::vector<std::string> names;
    char line[256];
    while (fgets(line, sizeof line, fp) != nullptr) {
        unsigned major = 0, minor = 0;
        unsigned long long kib = 0;
        char name[64];
        // Also drops the heading and the blank line of /proc/partitions, which do not yield three
        // numbers and a name.
        if (sscanf(line, "%u %u %llu %63s", &major, &minor, &kib, name) != 4) {
            continue;
        }
        if (strncmp(name, "mtd", 3) == 0 || strncmp(name, "rom", 3) == 0) {
            continue;
        }
        names.emplace_back(name);
    }
    fclose(fp);

    // Whole disks: nodes that answer the geometry query and do not end in a digit. Their
    // partitions are the names the kernel lists under them, typed from the disk's MBR.
    for (const std::string& disk : names) {
        // The digit test runs first, so partitions are never opened for the geometry query.
        if (EndsInDigit(disk) || !NodeAnswersGeometry(PlatformPath("/dev/" + disk))) {
            continue;
        }
        if (!BktExists("/dev/" + disk + "1")) {
            PutLogs("No partitions!\n");
            continue;
        }
        uint8_t types[4];
        ReadMbrTypes(PlatformPath("/dev/" + disk), types);
        for (const std::string& part : names) {
            // For disk sda the name sda itself fails the length test, while sda1 passes all three
            // name tests. The count test keeps the write below inside the array.
            if (part.size() <= disk.size() || part.compare(0, disk.size(), disk) != 0 ||
                !EndsInDigit(part) || list->cnt >= kBktMaxPartitions) {
                continue;
            }
            // The digits after the disk name give the partition number: sda2 gives 2 and takes
            // types[1]. Numbers above 4 are logical partitions with no entry in the primary table,
            // hence "Unknown".
            int num = atoi(part.c_str() + disk.size());
            DiskPartition& e = list->part[list->cnt++];
            CopyText(e.dev_path, sizeof e.dev_path, ("/dev/" + part).c_str());
            CopyText(e.type_name, sizeof e.type_name,
                     (num >= 1 && num <= 4) ? MbrTypeName(types[num - 1]) : "Unknown");
        }
    }

    // The mount table is needed for mount paths and sizes. When it cannot be opened the call
    // fails, although the list already holds the scanned partitions.
    fp = fopen(PlatformPath("/proc/mounts").c_str(), "re");
    if (fp == nullptr) {
        return -1;
    }
    int mounted = 0;
    while (fgets(line, sizeof line, fp) != nullptr && mounted < kMaxMountLines) {
        char dev[128], mnt[128], type[32];
        if (sscanf(line, "%127s %127s %31s", dev, mnt, type) != 3) {
            continue;
        }
        if (strcmp(mnt, "/") == 0 && strncmp(type, "nfs", 3) == 0) {
            continue;
        }
        // Keeps mounts whose device name starts with /dev/s, as sda1 does, and whose node exists.
        if (strncmp(dev, "/dev/s", 6) != 0 || !BktExists(dev)) {
            continue;
        }
        // When statfs fails the sizes stay 0, but the partition is still listed as mounted.
        struct statfs sf;
        uint64_t total = 0, avail = 0;
        if (statfs(PlatformPath(mnt).c_str(), &sf) == 0) {
            // Integer steps from left to right: a block size of 4096 first becomes 4, so 1000000
            // blocks give 4 * 1000000 / 1000 = 4000. Widening to 64 bits first keeps the product
            // from overflowing on large disks.
            total = uint64_t(sf.f_bsize) / 1000 * sf.f_blocks / 1000;
            avail = uint64_t(sf.f_bsize) / 1000 * sf.f_bavail / 1000;
        }
        ++mounted;
        DiskPartition* e = nullptr;
        for (int i = 0; i < list->cnt; ++i) {
            if (strcmp(list->part[i].dev_path, dev) == 0) {
                e = &list->part[i];
                break;
            }
        }
        // A mounted device the partition scan did not list (no readable disk node) is still
        // a partition: take it from the mount table.
        if (e == nullptr) {
            // Goes on rather than stopping, because a later mount line may belong to a partition
            // that is already listed and still needs its mount path.
            if (list->cnt >= kBktMaxPartitions) {
                continue;
            }
            e = &list->part[list->cnt++];
            CopyText(e->dev_path, sizeof e->dev_path, dev);
        }
        CopyText(e->mount_path, sizeof e->mount_path, mnt);
        // Replaces the name derived from the MBR type byte with the file system type from the
        // mount table, such as ext3.
        CopyText(e->type_name, sizeof e->type_name, type);
        e->total_mb = uint32_t(total);
        e->avail_mb = uint32_t(avail);
        // avail counts blocks open to ordinary users, so blocks the file system reserves for root
        // show up as used.
        e->used_mb = uint32_t(total - avail);
        e->mounted = 1;
    }
    fclose(fp);
    return 0;
}

// ---------------------------------------------------------------- ring

int BKTREC_updateHddInfo()
{
    // Cleared before the scan, so a failed scan leaves an empty table instead of disks that may be
    // gone. This also drops an earlier curHddIdx, which BKTREC_getTargetDisk sets again.
    gbkt_mount_info = MountInfo{};
    DiskPartitionList mp;
    if (Get_QV_DvrDiskInfo(&mp) != 0) {
        PutLogs("**** [BKTREC] - %s(%d):\t%s:**** <%s> failed get disk info.\n", __FILE_NAME__,
                __LINE__, __func__, __func__);
        return -1;
    }
    PutLogs("================================================================ Begin, mp.cnt = "
            "%d\n",
            mp.cnt);
    bool placed[kBktMaxPartitions] = {};
    MountInfo& mi = gbkt_mount_info;
    int last_slot = -1;
    // A selection sort by last_use: each turn gives the slot to the least recently used partition
    // not yet placed. With times 300, 100 and 200 for partitions 0, 1 and 2, slots 0, 1 and 2
    // receive partitions 1, 2 and 0.
    for (int slot = 0; slot < kBktMaxHdd; ++slot) {
        PutLogs("******************* %d\n", slot);
        int best = -1;
        TopMgrRecord best_rec;
        for (int i = 0; i < mp.cnt; ++i) {
            const DiskPartition& p = mp.part[i];
            if (placed[i]) {
                PutLogs("%d. %d is EXT3\n", slot, i);
                continue;
            }
            // A partition that is not mounted has no path to read the top record from. Mount paths
            // containing "sdi" are kept out of the chain.
            if (p.mount_path[0] == '\0' || strstr(p.mount_path, "sdi") != nullptr) {
                continue;
            }
            TopMgrRecord r;
            if (!BktExists(Join(p.mount_path, "topmgr.udf"))) {
                PutLogs("**** <%s> OPEN_RDWR [%s/topmgr.udf] failed!\n", __func__, p.mount_path);
                continue;
            }
            if (!ReadTopMgr(p.mount_path, &r)) {
                PutLogs("**** <%s> READ_ST failed\n", __func__);
                continue;
            }
            // Each turn reads the remaining records again, so they are logged in the first turn
            // only.
            if (slot == 0) {
                char f[32], l[32];
                PutLogs("<TMG> H(%d) N(%d) U(%d) P(%s) M(%s) F(%s) L(%s)\n", r.disk_idx,
                        r.next_idx, r.init_size, p.dev_path, p.mount_path,
                        TimeText(r.format_date, f, sizeof f), TimeText(r.last_use, l, sizeof l));
            }
            if (best < 0) {
                PutLogs("set %d = EXT3\n", i);
                PutLogs("-----------> %d = %d \n", slot, i);
                best = i;
                best_rec = r;
            } else if (r.last_use < best_rec.last_use) {
                PutLogs("set %d = IDLE\n", best);
                PutLogs("X-----------> %d = %d \n", slot, i);
                best = i;
                best_rec = r;
            }
        }
        // No candidate for this slot means none for later slots either; stopping here keeps the
        // used slots contiguous.
        if (best < 0) {
            break;
        }
        placed[best] = true;
        HddInfo& h = mi.hddInfo[slot];
        // Holds the partition index plus 1, so partition 0 can be told from an unused slot, whose
        // value is 0.
        h.isMounted = best + 1;
        CopyText(h.mount_path, sizeof h.mount_path, mp.part[best].mount_path);
        CopyText(h.dev_path, sizeof h.dev_path, mp.part[best].dev_path);
        h.format_date = best_rec.format_date;
        h.init_size = best_rec.init_size;
        h.last_use = best_rec.last_use;
        mi.hddCnt++;
        // Links the new disk behind the previous one; the first disk gets its prev when the ring
        // is closed after the loop.
        if (last_slot >= 0) {
            h.prev = last_slot;
            mi.hddInfo[last_slot].next = slot;
        }
        last_slot = slot;
    }
    // Closes the ring. Three disks get next 1, 2, 0 and prev 2, 0, 1; a single disk points to
    // itself. The test matters because last_slot is still -1 when no disk was found.
    if (mi.hddCnt > 0) {
        mi.hddInfo[last_slot].next = 0;
        mi.hddInfo[0].prev = last_slot;
    }
    PutLogs("================================================================ End, mp.cnt = "
            "%d\n",
            mp.cnt);
    PutLogs("================================================================ Save "
            "topmgr.udf\n");
    // A separate pass, because a disk's next is final only once the ring is closed. Just the two
    // indexes change: last_use is left alone, so rebuilding the table does not alter the order. A
    // disk that cannot be saved is logged and stays in the table.
    for (int s = 0; s < mi.hddCnt; ++s) {
        HddInfo& h = mi.hddInfo[s];
        TopMgrRecord r;
        PutLogs("open %s/topmgr.udf\n", h.mount_path);
        if (!ReadTopMgr(h.mount_path, &r)) {
            PutLogs("**** SAVE topmgr.udf failed\n");
            continue;
        }
        r.disk_idx = s;
        r.next_idx = h.next;
        char f[32];
        PutLogs("SAV <TMG> Hdd(%d) NXT(%d) FMT(%s) UDS(%d) P(%s)\n", s, h.next,
                TimeText(r.format_date, f, sizeof f), r.init_size, h.mount_path);
        if (!WriteTopMgr(h.mount_path, r)) {
            PutLogs("**** SAVE topmgr.udf failed\n");
        }
    }
    PutLogs("gbkt_mount_info.hddCnt = %d\n", mi.hddCnt);
    PutLogs("==============================================================\n");
    PutLogs("\t\t  UPDATE MULTI-HDD INFORMATION\t\t\t  \n");
    PutLogs("==============================================================\n");
    PutLogs(" IDX\t   Date \t\t   Path \t  Prev\t Next \n");
    for (int s = 0; s < kBktMaxHdd; ++s) {
        const HddInfo& h = mi.hddInfo[s];
        char f[32], l[32];
        PutLogs("M(%d) H(%d) N(%d) P(%d) U(%d) P(%s) M(%s)(%s) LD(%s)\n", h.isMounted, s, h.next,
                h.prev, h.init_size, h.dev_path, h.mount_path,
                TimeText(h.format_date, f, sizeof f), TimeText(h.last_use, l, sizeof l));
    }
    return 1;
}

// Rebuilds the chain and then chooses the disk with the latest last_use, which continues on the
// disk that was recorded last. One unreadable top record makes the whole call fail.
int BKTREC_getTargetDisk()
{
    if (BKTREC_updateHddInfo() < 0) {
        return -1;
    }
    MountInfo& mi = gbkt_mount_info;
    int32_t best_use = 0;
    bool have = false;
    for (int s = 0; s < mi.hddCnt; ++s) {
        TopMgrRecord r;
        if (!ReadTopMgr(mi.hddInfo[s].mount_path, &r)) {
            PutLogs("**** <GETTAR> failed read hdd topmgr file. [%s]\n", mi.hddInfo[s].mount_path);
            return -1;
        }
        char f[32], l[32];
        PutLogs("Open [%s] ok (%s)(%s) hddidx = %d\n", mi.hddInfo[s].mount_path,
                TimeText(r.format_date, f, sizeof f), TimeText(r.last_use, l, sizeof l),
                r.disk_idx);
        // The index was saved by the rebuild just before, but that save may have failed and left
        // an old value in the file. A number outside the table falls back to the slot being read.
        int idx = (r.disk_idx >= 0 && r.disk_idx < kBktMaxHdd) ? r.disk_idx : s;
        if (!have) {
            mi.curHddIdx = idx;
            best_use = r.last_use;
            have = true;
            PutLogs("set to %d - %s\n", idx, mi.hddInfo[s].mount_path);
        } else if (r.last_use > best_use) {
            mi.curHddIdx = idx;
            best_use = r.last_use;
            PutLogs("x.set to %d - %s\n", idx, mi.hddInfo[s].mount_path);
        }
    }
    PutLogs("           GET TARGET DISK INFORMATION           \n");
    PutLogs("  IDX        Path  \n");
    PutLogs("   %02d     %s\n", mi.curHddIdx, mi.hddInfo[mi.curHddIdx].mount_path);
    return 1;
}

// Stores the choice in the disk manager file first and switches the recorder only after that write
// succeeded, so a failed save leaves the target path and basket count as they were. The mount
// table must have been built before, since the slot's paths are taken from it.
int BKTREC_setTargetDisk(int slot)
{
    if (slot < 0 || slot >= kBktMaxHdd) {
        return -1;
    }
    MountInfo& mi = gbkt_mount_info;
    std::string mgr = Join(kHddMgrDir, kHddMgrName);
    HddMgrRecord r;
    uint8_t buf[kHddMgrSize] = {};
    if (!BktExists(mgr)) {
        BKT_ERR("can't find hdd manager file. %s. \n", mgr.c_str());
        PutLogs("In setTargetDisk can't find hdd manager file. %s. \n", mgr.c_str());
        // The results are ignored because the directories may already exist; a real problem shows
        // up when the file is created just below.
        mkdir(PlatformPath("/mnt").c_str(), 0755);
        mkdir(PlatformPath(kHddMgrDir).c_str(), 0755);
        // Creates the file at full size with zero bytes, because the final write further down
        // opens it without the create flag.
        if (!BktWriteFileAt(mgr, 0, buf, sizeof buf, true)) {
            BKT_ERR("Failed create hdd manager.\n");
            return -1;
        }
    } else if (!BktReadFileAt(mgr, 0, buf, sizeof buf) ||
               !BktDecodeHddMgr(buf, sizeof buf, &r)) {
        // A file cut short must not keep the disk from being recorded: it is rewritten whole
        // from a fresh record below.
        BKT_ERR("failed read hdd manager header.\n");
        // A failed decode may have filled some fields, so none of them are carried over.
        r = HddMgrRecord{};
    }
    r.target = slot;
    r.hdd_cnt = mi.hddCnt;
    CopyText(r.desc1, sizeof r.desc1, mi.hddInfo[slot].text1);
    CopyText(r.desc2, sizeof r.desc2, mi.hddInfo[slot].text2);
    BktEncodeHddMgr(r, buf);
    if (!BktWriteFileAt(mgr, 0, buf, sizeof buf, false)) {
        BKT_ERR("failed write hdd mgr\n");
        return -1;
    }
    BktSetTargetPath(mi.hddInfo[slot].mount_path);
    // The basket searches use this count as their upper bound for ids, so it has to be reloaded
    // whenever the target disk changes.
    gBKTREC_Ctrl.bkt_cnt = BktLoadBasketCount(mi.hddInfo[slot].mount_path);
    // Makes this the most recently used disk, so the next BKTREC_getTargetDisk tends to return to
    // it. Its result does not affect the return value.
    BktTouchTopMgr(mi.hddInfo[slot].mount_path);
    return 1;
}

// ---------------------------------------------------------------- basket creation

long BKTREC_BasketCountFor(uint64_t bsize, uint64_t blocks, uint64_t bavail)
{
    uint64_t total_mb = bsize * blocks / 1048576;
    uint64_t avail_mb = bsize * bavail / 1048576;
    // 20971520 is 20 * 1048576, so the reserve is one twentieth of the disk in MiB.
    uint64_t reserve_mb = bsize * blocks / 20971520;
    // Tested before the subtraction below, which is unsigned and would wrap to a huge size.
    if (reserve_mb >= avail_mb) {
        PutLogs("total_size_mb:%09lu, avail_size_mb:%09lu, reserve_size_mb:%09lu, "
                "bkt_create_size_mb:%09lu\n",
                (unsigned long)total_mb, (unsigned long)avail_mb, (unsigned long)reserve_mb, 0ul);
        return -1;
    }
    uint64_t create_mb = avail_mb - reserve_mb;
    PutLogs("total_size_mb:%09lu, avail_size_mb:%09lu, reserve_size_mb:%09lu, "
            "bkt_create_size_mb:%09lu\n",
            (unsigned long)total_mb, (unsigned long)avail_mb, (unsigned long)reserve_mb,
            (unsigned long)create_mb);
    // One basket per 600 MiB, rounded down. An empty disk of 102400 MiB keeps 5120 in reserve and
    // gives 97280 / 600 = 162.
    long count = long(create_mb / 600);
    // Counts up to 171 stay as they are. An empty disk of 204800 MiB gives 194560 / 600 = 324,
    // which becomes 153.
    if (count > 171) {
        count -= 171;
    }
    return count;
}

// Sandbox profile: the emulated disk's mount path is a folder of the host, whose free space says
// nothing about the disk. When the mount table names an image file (of non-zero size) for it,
// the figures are those of a fresh file system filling that image.
static void SandboxFsFigures(const char* mount_path, uint64_t* bsize, uint64_t* blocks,
                             uint64_t* bavail)
{
    if (!PlatformIsSandbox()) {
        return;
    }
    FILE* fp = fopen(PlatformPath("/proc/mounts").c_str(), "re");
    if (fp == nullptr) {
        return;
    }
    char line[256];
    std::string dev;
    while (fgets(line, sizeof line, fp) != nullptr) {
        char d[128], m[128];
        if (sscanf(line, "%127s %127s", d, m) == 2 && strcmp(m, mount_path) == 0) {
            // The loop does not stop at the first match, so the last line for this path wins, as
            // the latest mount on a path hides earlier ones.
            dev = d;
        }
    }
    fclose(fp);
    struct stat st;
    // Whenever no usable image file is found, the caller's statfs figures stay unchanged.
    if (dev.empty() || stat(PlatformPath(dev).c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size <= 0) {
        return;
    }
    *bsize = 4096;
    *blocks = uint64_t(st.st_size) / 4096;
    *bavail = *blocks;
}

// Turns the free space of the mounted disk into a basket count and hands it to
// BKTREC_CreateBasketFiles, whose result it returns. Nothing is written to the disk when the space
// is too small.
int BKTREC_CreateBasket(const char* mount_path)
{
    struct statfs sf;
    if (mount_path == nullptr || statfs(PlatformPath(mount_path).c_str(), &sf) != 0) {
        PutLogs("total_size_mb:%09lu, avail_size_mb:%09lu, reserve_size_mb:%09lu, "
                "bkt_create_size_mb:%09lu\n",
                0ul, 0ul, 0ul, 0ul);
        return -1;
    }
    uint64_t bsize = uint64_t(sf.f_bsize);
    uint64_t blocks = sf.f_blocks;
    uint64_t bavail = sf.f_bavail;
    SandboxFsFigures(mount_path, &bsize, &blocks, &bavail);
    long baskets = BKTREC_BasketsToCreateFor(bsize, blocks, bavail);
    if (baskets < 0) {
        return -1;
    }
    return BKTREC_CreateBasketFiles(mount_path, 600, int(baskets));
}

// Creates one basket fewer than the space allows: a computed 162 becomes 161. A successful result
// lies between 2 and kMaxBasketCount.
long BKTREC_BasketsToCreateFor(uint64_t bsize, uint64_t blocks, uint64_t bavail)
{
    long count = BKTREC_BasketCountFor(bsize, blocks, bavail);
    if (count < 0) {
        return -1;
    }
    // With 2 the result would be a single basket, which BKTREC_CreateBasketFiles refuses; 3 is the
    // smallest count that passes.
    if (count <= 2) {
        BKT_ERR("failed create basket files. basket count=%d ( < 2).\n", int(count));
        return -1;
    }
    // Set one above the limit because 1 is subtracted on return. A larger count would be written
    // to the manager header and then rejected by BktLoadBasketCount.
    if (count - 1 > kMaxBasketCount) {
        count = kMaxBasketCount + 1;
    }
    return count - 1;
}

// A macro rather than a function, so that the line number and function name logged are those of
// the failing call. The ## drops the comma when a message has no arguments.
#define BKT_CREATE_ERR(fmt, ...)                                                               \
    PutLogs("**** [BKTREC] - %s(%d):\t%s:**** <BKTREC_CreateBasketFiles> " fmt, __FILE_NAME__,  \
            __LINE__, __func__, ##__VA_ARGS__)

// Writes the manager header, then for each basket its data file, empty index and manager entry,
// and the top record last. Existing files of the same names are emptied, so earlier recordings in
// them are lost. Returns the count on success.
int BKTREC_CreateBasketFiles(const char* mount_path, int size_mb, int count)
{
    (void)size_mb;  // baskets always take the recorder's basket size
    PutLogs("#### %s\n", __func__);
    if (mount_path == nullptr || mount_path[0] == '\0') {
        BKT_CREATE_ERR("target disk path's length is zero.\n");
        return -1;
    }
    if (count < 2) {
        BKT_CREATE_ERR("failed create basket files. basket count=%d ( < 2).\n", count);
        return -1;
    }
    std::string cfg = Join(mount_path, "cfg");
    // A failure here is only logged, and the baskets are still created.
    if (!BktExists(cfg) && mkdir(BktMap(cfg).c_str(), 0755) != 0) {
        PutLogs("**** failed create cfg directory:%s\n", cfg.c_str());
    }
    int disk_idx = -1;
    // The new disk takes the first unused slot of the mount table, so the table should be current.
    // The number is provisional: the next BKTREC_updateHddInfo renumbers the disks by last use.
    for (int s = 0; s < kBktMaxHdd; ++s) {
        if (gbkt_mount_info.hddInfo[s].isMounted == 0) {
            disk_idx = s;
            break;
        }
    }
    if (disk_idx < 0) {
        BKT_CREATE_ERR("Create Basket file system -- OVER_THE_HDD_COUNT !!\n");
        return 5;
    }
    int32_t now = int32_t(ClockNow());
    TopMgrRecord top;
    top.disk_idx = disk_idx;
    top.format_date = now;
    std::string mgr = Join(mount_path, "bktmgr.udf");
    // Truncation removes entries of an earlier, larger set that would otherwise remain behind the
    // new ones.
    int mfd = open(BktMap(mgr).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (mfd < 0) {
        BKT_CREATE_ERR("Failed create basket manager. %s\n", mgr.c_str());
        return -1;
    }
    BasketMgrHeader mh;
    mh.disk_idx = disk_idx;
    mh.ctime = now;
    mh.ctime2 = now;
    // The header states the full count before the entries exist. If the loop below stops early,
    // reading an entry that was not written fails, and the searches end there.
    mh.bkt_cnt = count;
    uint8_t hb[kBasketMgrHeaderSize];
    BktEncodeBasketMgrHeader(mh, hb);
    if (!BktWriteAt(mfd, 0, hb, sizeof hb)) {
        BKT_CREATE_ERR("failed write basket mgr header\n");
        close(mfd);
        return -1;
    }
    const uint32_t bsize = BKTREC_BasketSize();
    // Ids start at 1 and name the files: basket 1 is 00000001.bkt with 00000001.idx.
    for (int bid = 1; bid <= count; ++bid) {
        char base[96];
        snprintf(base, sizeof base, "%s/%08d", mount_path, bid);
        std::string bkt = std::string(base) + ".bkt";
        std::string idx = std::string(base) + ".idx";
        int fd = open(BktMap(bkt).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) {
            BKT_CREATE_ERR("failed making basket bkt file. %s\n", bkt.c_str());
            close(mfd);
            return -1;
        }
        PutLogs("Created .... %s, (%d/%d)\n", bkt.c_str(), bid, count);
        BasketHeader bh;
        bh.bid = bid;
        bh.time = now;
        uint8_t b[kBasketHeaderSize];
        BktEncodeBasketHeader(bh, b);
        bool ok = BktWriteAt(fd, 0, b, sizeof b);
        close(fd);
        if (!ok) {
            BKT_CREATE_ERR("failed write basket header\n");
            close(mfd);
            return -1;
        }
        // Extends the file to the full basket size after the header is in place; the added range
        // reads as zeros. A failure is logged and does not stop the creation.
        if (truncate(BktMap(bkt).c_str(), off_t(bsize)) != 0) {
            PutLogs("**** <<BKTREC_CreateBasketFiles>> truncate [%s] failed\n", bkt.c_str());
        }
        fd = open(BktMap(idx).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) {
            BKT_CREATE_ERR("failed create index.%s\n", idx.c_str());
            close(mfd);
            return -1;
        }
        close(fd);
        BasketMgrBody body;
        body.bid = bid;
        CopyText(body.path, sizeof body.path, mount_path);
        uint8_t bb[kBasketMgrBodySize];
        BktEncodeBasketMgrBody(body, bb);
        // Entry position is bid - 1, the layout ReadMgrBody expects. The 64-bit casts keep the
        // offset arithmetic from being done in int.
        if (!BktWriteAt(mfd, int64_t(kBasketMgrHeaderSize) + int64_t(bid - 1) * kBasketMgrBodySize,
                        bb, sizeof bb)) {
            BKT_CREATE_ERR("failed write basket mgr body\n");
            close(mfd);
            return -1;
        }
    }
    close(mfd);
    uint8_t tb[kTopMgrSize];
    BktEncodeTopMgr(top, tb);
    std::string topp = Join(mount_path, "topmgr.udf");
    // Written last because BKTREC_updateHddInfo takes only disks with a readable top record. A
    // disk that had none before therefore stays out of the chain if creation fails partway.
    int tfd = open(BktMap(topp).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = tfd >= 0 && BktWriteAt(tfd, 0, tb, sizeof tb);
    if (tfd >= 0) {
        close(tfd);
    }
    if (!ok) {
        BKT_CREATE_ERR("failed write top mgr file\n");
        return -1;
    }
    // Lets BKTREC_searchBasket look for empty baskets again after it had marked the disk as full.
    g_bkt_rec_space = 0;
    return count;
}

// ---------------------------------------------------------------- basket selection

static void BaseName(char* name, size_t size, const char* mount, long bid)
{
    // The path has no extension; callers add .bkt or .idx. Basket 12 becomes 00000012 under the
    // mount path, matching the names BKTREC_CreateBasketFiles gives.
    snprintf(name, size, "%s/%08ld", mount, bid);
}

static bool ReadRecInfo(const char* mount, BasketRecInfo* ri)
{
    uint8_t b[kBasketRecInfoSize];
    if (!BktReadFileAt(Join(mount, "bkt_rec_info.udf"), 0, b, sizeof b)) {
        return false;
    }
    return BktDecodeBasketRecInfo(b, sizeof b, ri);
}

// The basket BasketRecInfo names when its status is want (and its bid is on the disk).
static long SearchRecInfoBasket(int want, char* name, size_t name_size)
{
    BasketRecInfo ri;
    const char* mount = gBKTREC_Ctrl.target_path;
    // The status and id come from a file on the disk, so the id is checked against the loaded
    // basket count before a name is built. On failure name is left untouched.
    if (!ReadRecInfo(mount, &ri) || ri.status != want || ri.bid < 1 ||
        ri.bid > gBKTREC_Ctrl.bkt_cnt) {
        return -1;
    }
    BaseName(name, name_size, mount, ri.bid);
    return ri.bid;
}

long BKTREC_searchUsingBasket(char* name, size_t name_size)
{
    return SearchRecInfoBasket(kBasketRecording, name, name_size);
}

long BKTREC_searchStoppedBasket(char* name, size_t name_size)
{
    return SearchRecInfoBasket(kBasketStopped, name, name_size);
}

// Returns the first empty basket in id order, or -1. name is written only when one is found.
long BKTREC_searchEmptyBasket(char* name, size_t name_size)
{
    const char* mount = gBKTREC_Ctrl.target_path;
    int fd = open(BktMap(Join(mount, "bktmgr.udf")).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    long found = -1;
    for (long n = 0; n < gBKTREC_Ctrl.bkt_cnt; ++n) {
        BasketMgrBody b;
        if (!ReadMgrBody(fd, n, &b)) {
            break;
        }
        // The stored id must match the entry's position, so a damaged or misplaced entry is passed
        // over instead of naming the wrong file.
        if (b.status != kBasketEmpty || b.bid != n + 1) {
            continue;
        }
        char base[96];
        BaseName(base, sizeof base, mount, b.bid);
        if (!BktExists(std::string(base) + ".bkt")) {
            PutLogs("**** (EMPTY) <BKTREC_searchEmptyBasket> file[%s.bkt] not found\n", base);
            // A listed basket without its data file ends the search instead of moving to the next
            // entry. BKTREC_searchBasket then falls back to the oldest basket.
            break;
        }
        PutLogs("#### (EMPTY) <BKTREC_searchEmptyBasket> found! empty basket id:%08ld, file:%s\n",
                long(b.bid), base);
        snprintf(name, name_size, "%s", base);
        found = b.bid;
        break;
    }
    close(fd);
    return found;
}

// Picks the basket to overwrite and, as a side effect, removes its rdb traces, so call it only
// when the basket will really be reused.
long BKTREC_searchOldestBasket(char* name, size_t name_size)
{
    const char* mount = gBKTREC_Ctrl.target_path;
    std::string mgr = Join(mount, "bktmgr.udf");
    int fd = open(BktMap(mgr).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        BKT_ERR("failed open basket manager. path:%s\n", mgr.c_str());
        return -1;
    }
    uint8_t hb[kBasketMgrHeaderSize];
    BasketMgrHeader h;
    if (!BktReadAt(fd, 0, hb, sizeof hb) || !BktDecodeBasketMgrHeader(hb, sizeof hb, &h)) {
        BKT_ERR("failed read basket manager header\n");
        close(fd);
        return -1;
    }
    long cnt = h.bkt_cnt;
    // This count comes straight from the file, not from gBKTREC_Ctrl, so it gets its own range
    // check before it bounds the loop.
    if (cnt < 1 || cnt > kMaxBasketCount) {
        BKT_ERR("failed read basket manager header. bkt count:%ld, read bid:%d\n", cnt, 0);
        close(fd);
        return -1;
    }
    BasketMgrBody b;
    if (!ReadMgrBody(fd, 0, &b)) {
        BKT_ERR("failed read basket manager first body\n");
        close(fd);
        return -1;
    }
    // The first entry is the starting candidate whatever its status; later ones must be full and
    // strictly older to replace it. With times 500, 300 (full), 200 (not full) and 400 (full),
    // basket 2 is chosen.
    long cand = b.bid;
    int32_t cand_t = BKT_GetMinTS(b.last);
    for (long n = 1; n < cnt; ++n) {
        // One unreadable entry fails the whole search, because the oldest basket cannot be known
        // from part of the list.
        if (!ReadMgrBody(fd, n, &b)) {
            BKT_ERR("failed read basket manager header. bkt count:%ld, read bid:%d\n", cnt,
                    int(n + 1));
            close(fd);
            return -1;
        }
        int32_t t = BKT_GetMinTS(b.last);
        if (b.status == kBasketFull && t < cand_t) {
            cand = b.bid;
            cand_t = t;
        }
    }
    close(fd);
    // An id outside the disk's range would name a file that was never created, so the choice falls
    // back to basket 1.
    if (cand < 1 || cand > cnt) {
        cand = 1;
    }
    // A basket without any frame time has no rdb traces to remove; asking for the removal with
    // the "no time" value would delete every day file before 2038.
    if (cand_t != 2147483647) {
        BKTREC_removeRDB(cand, time_t(cand_t));
    }
    BaseName(name, name_size, mount, cand);
    return cand;
}

// Chooses where recording goes on. Returns 1 for a basket still marked as recording, 2 for a
// stopped one, 0 for an empty one, 3 for the oldest one to overwrite and -1 when there is none.
// name and bid are valid only for results of 0 or more.
int BKTREC_searchBasket(char* name, size_t name_size, long* bid, int interrupted_first)
{
    const char* mount = gBKTREC_Ctrl.target_path;
    PutLogs("#### %s old_id[%d] Isall[%d]\n", __func__, int(gBKTREC_Ctrl.bid.load()),
            interrupted_first);
    PutLogs("<BKTREC_searchBasket> ---- [%s]\n", mount);
    std::string mgr = Join(mount, "bktmgr.udf");
    if (!BktExists(mgr)) {
        BKT_ERR("There is no basket manager file.Please verify target directory. path:%s\n",
                mgr.c_str());
        return -1;
    }
    // Tried first so that an interrupted recording can continue in its own basket instead of using
    // up a new one.
    if (interrupted_first) {
        BasketRecInfo ri;
        std::string rip = Join(mount, "bkt_rec_info.udf");
        if (!BktExists(rip)) {
            PutLogs("**** File is not exists [%s]\n", rip.c_str());
            // Without a record-info file the full mark is dropped, so the empty baskets are
            // searched again below.
            g_bkt_rec_space = 0;
        } else if (ReadRecInfo(mount, &ri)) {
            // The same id check as in SearchRecInfoBasket, but accepting both statuses with a
            // single read. Other contents are logged and the normal search follows.
            if (ri.bid >= 1 && ri.bid <= gBKTREC_Ctrl.bkt_cnt &&
                (ri.status == kBasketRecording || ri.status == kBasketStopped)) {
                BaseName(name, name_size, mount, ri.bid);
                *bid = ri.bid;
                if (ri.status == kBasketRecording) {
                    PutLogs("(USING) found using basket:%s\n", name);
                    return 1;
                }
                PutLogs("(STOP) found stop basket:%s\n", name);
                return 2;
            }
            PutLogs("flag(%d) bid(%d)\n", ri.status, ri.bid);
        }
    }
    PutLogs("#### SpaceStatus (%s)\n", g_bkt_rec_space ? "Full" : "Empty");
    // Once the disk is marked full the manager file is not scanned for empty baskets each time.
    if (g_bkt_rec_space == 0) {
        long b = BKTREC_searchEmptyBasket(name, name_size);
        if (b > 0) {
            *bid = b;
            return 0;
        }
    }
    // Reached when no empty basket was found or the disk was already marked full. The mark stays
    // until new baskets are created or the record-info file is found missing.
    g_bkt_rec_space = 1;
    long b = BKTREC_searchOldestBasket(name, name_size);
    if (b < 0) {
        return -1;
    }
    *bid = b;
    // Tells the caller that the basket may hold old recordings, unlike result 0.
    return 3;
}
