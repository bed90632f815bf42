// Writer control: the per-channel recording settings and the start-up of recording
// (StartStorage, WriterEnableChSave), and the orderly stop used before formatting.
//
// Threads: the main thread (start-up, formatting). gWRITER_ctrl is written here only.
// Does not: move frames (the record writer thread does, through the recorder).
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/platform.h"
#include "storage/bkt_internal.h"

WriterCtrl gWRITER_ctrl;

namespace {
constexpr const char* kBackupDir = "/media/sda1/backup";
constexpr int kSandboxBaskets = 3;   // sparse 600 MiB files on the emulated disk

// Sandbox profile only: an emulated disk that is mounted but carries no baskets yet gets a
// small set, so that a fresh sandbox records (a real disk gets them from disk preparation).
void PrepareSandboxDisks()
{
    if (!PlatformIsSandbox()) {
        return;
    }
    DiskPartitionList list;
    if (Get_QV_DvrDiskInfo(&list) != 0) {
        return;
    }
    for (int i = 0; i < list.cnt; ++i) {
        const DiskPartition& p = list.part[i];
        struct stat st;
        if (p.mount_path[0] == '\0' ||
            stat(PlatformPath(std::string(p.mount_path) + "/topmgr.udf").c_str(), &st) == 0) {
            continue;
        }
        BKTREC_updateHddInfo();
        int r = BKTREC_CreateBasketFiles(p.mount_path, 600, kSandboxBaskets);
        PutLogs("<Storage> sandbox disk %s: %d baskets created\n", p.mount_path, r);
    }
}
}  // namespace

int WriterUpdateMountInfo() { return BKTREC_getTargetDisk(); }

int WriterEnableChSave(int ch, int enable, int set1, int set2, const char* name)
{
    WriterCtrl& w = gWRITER_ctrl;
    PutLogs("<%s> (%d, %d, %d, %d, %s) is_basket_opened(%d)\n", __func__, ch, enable, set1, set2,
            name ? name : "", w.is_basket_opened);
    if (ch < 0 || ch >= kBktChannels) {
        return 0;
    }
    if (!w.is_basket_opened) {
        PutLogs("<%s> WriterUpdateMountInfo\n", __func__);
        WriterUpdateMountInfo();
        if (gbkt_mount_info.hddCnt < 1) {
            return 0;
        }
        const char* path = gbkt_mount_info.hddInfo[gbkt_mount_info.curHddIdx].mount_path;
        int r = BKTREC_open(path);
        if (r < 0) {
            sleep(1);
            PutLogs("\n\n\n**** <%s> Error open BASKET-DB(\"%s\") for Record !!\n\n\n", __func__,
                    path);
            return 0;
        }
        if (r == 2) {
            PutLogs("\n\n\n**** <%s> HDD FULL BASKET-DB(\"%s\") for Record !!\n\n\n", __func__,
                    path);
            return 0;
        }
        w.is_basket_opened = 1;
        PutLogs("\n\n\n<%s> recorder_start_rec... basket open success..\n\n\n", __func__);
    }
    WriterChannel& c = w.ch[ch];
    c.enable = enable;
    c.set1 = set1;
    c.set2 = set2;
    snprintf(c.name, sizeof c.name, "%s", name ? name : "");
    PutLogs("<%s> ch[%02d] enable[%d]\n", __func__, ch, enable);
    PutLogs("<%s> (%d) %s 1080P\n", __func__, ch, enable ? "enable" : "disable");
    return 1;
}

void WriterFileSaveExit()
{
    WriterCtrl& w = gWRITER_ctrl;
    for (WriterChannel& c : w.ch) {
        c = WriterChannel{};
    }
    if (BKTREC_exit(kBasketStopped, 1) < 0) {
        PutLogs("**** <WriterFileSaveExit> BKTREC_exit() Error !!!!\n");
    } else {
        PutLogs("<WriterFileSaveExit> Set is_basket_opened = 0\n");
    }
    w.is_basket_opened = 0;
}

void StartStorage()
{
    PrepareSandboxDisks();
    bool all = true;
    for (int ch = 0; ch < kBktChannels; ++ch) {
        if (WriterEnableChSave(ch, 1, 1, 1, "CH") != 1) {
            all = false;
        }
    }
    if (!all) {
        LogToDbMsg(2, 2, "Basket open failed");
    }
    std::string backup = PlatformPath(kBackupDir);
    struct stat st;
    if (stat(backup.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        // The files are removed one by one rather than by a shell "rm DIR/*": the folder's
        // name (under a sandbox root) never passes through a shell.
        if (DIR* d = opendir(backup.c_str())) {
            while (struct dirent* de = readdir(d)) {
                std::string f = backup + "/" + de->d_name;
                struct stat fs;
                if (de->d_name[0] != '.' && lstat(f.c_str(), &fs) == 0 && !S_ISDIR(fs.st_mode)) {
                    unlink(f.c_str());
                }
            }
            closedir(d);
        }
    } else if (mkdir(backup.c_str(), 0755) != 0) {
        PutLogs("**** Failed to create folder [%s]\n", backup.c_str());
    }
}
