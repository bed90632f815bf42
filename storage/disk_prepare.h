// Disk preparation: at start-up every SCSI-style disk larger than 100 GiB that does not carry
// the tag file "pz728c.tag" is repartitioned (data + swap), given an ext4 file system, mounted
// by the recorder's own mount script, given baskets and tagged.
//
// Every path goes through PlatformPath and every program through the tool runner: in the
// recorder profile the real tools act on the real devices; in the sandbox the stand-ins of
// DIR/bin and DIR/lib/functions act on the image files under DIR/dev. Preparation runs only
// when the setting "system.storage.prepare_disks" is 1 (default 1 on a recorder, 0 in the
// sandbox): on any machine but a recorder it would destroy data.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t kMountInfoBufSize = 2048;
constexpr const char* kPrepareDisksKey = "system.storage.prepare_disks";

// Formats every untagged disk above 100 GiB (start-up calls it once, after recording opened).
void DVR_autoFormatHddCheck();
// Prepares the disk of dev_path ("/dev/sdb") for mount path mntpath ("/media/sdb1"): 0 success
// (also for a refused CD-ROM and a missing device path), 1 failure.
int DVR_FormatHDD(const char* mntpath, const char* dev_path, int cdrom);
// buf (kMountInfoBufSize bytes) receives the start of "/proc/mounts" (NUL-terminated), *count
// the number of "/media/sd" in it. 0, or -1 when the file cannot be opened.
int getMountInfo(char* buf, int* count);
// Size in GiB of disk name ("sda") from "/proc/partitions" (third column of the first line
// holding the name, KiB / 1048576); 0 when not listed.
long long getDiskSize(const char* name);
// Size of the block device in units of 1000000 bytes; -1 when unknown.
long long blkdev_QV_GetSize(const char* dev_path);
// True when path (a system path, mapped) exists.
bool FileIsThere(const char* path);
// Runs a fixed command text built by the server through the shell; its exit status (-1 when it
// could not run). Never given outside text.
int system_user(const char* command);

// The partition plan of a disk of disk_mb (units of 1000000 bytes): the size used (capped at
// 16777216) and the swap size (1024 above 10485760, else 512).
struct DiskPlan {
    long long size_mb = 0;
    long long swap_mb = 0;
};
DiskPlan DVR_PlanPartitions(long long disk_mb);
