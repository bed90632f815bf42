// Recording index map (StreamMapIdx): the id_array lookups of the live and "_COVER" day files.
//
// Threads: callers of the stream port (logins, playback requests). Every update of a day file
// is made under that file's BktRdbLock, shared with the recorder and the registry edits.
// Ids are compared over the whole 16-byte slot (storage/bkt_format.h), so a vehicle whose id is
// a prefix of another's keeps its own channel. The date text of a playback request comes from
// a URL: it is parsed into numbers and the file name is built from them, never from the text.
// Does not: free slots (only the registry edit removes an id).
#include "stream/rec_index.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/clock.h"
#include "foundation/log.h"
#include "foundation/platform.h"
#include "storage/bkt_format.h"
#include "storage/bkt_rec.h"
#include "stream/stream_internal.h"

namespace {

int MapRecording(StreamDevice* dev)
{
    for (int i = 0; i < kBktMaxHdd; ++i) {
        PutLogs("#### <Stream> MapIdx, %d.[%s]\n", i, gbkt_mount_info.hddInfo[i].mount_path);
    }
    char mount[64];
    BKT_GetTargetPath(mount, sizeof mount);
    if (mount[0] == '\0' && gbkt_mount_info.hddCnt > 0) {
        // Not recording yet: the disk that will be recorded.
        snprintf(mount, sizeof mount, "%s",
                 gbkt_mount_info.hddInfo[gbkt_mount_info.curHddIdx].mount_path);
    }
    if (mount[0] == '\0') {
        PutLogs("**** <Stream> MapIdx, no recording disk\n");
        return -1;
    }
    char name[128];
    BktRdbName(name, sizeof name, mount, ClockNow(), false);
    std::string mapped = PlatformPath(name);
    uint8_t ids[X_IDX_ARRAY_SIZE] = {};
    BktRdbLock lock(name);
    struct stat st;
    if (stat(mapped.c_str(), &st) != 0) {
        std::string dir = std::string(mount) + "/rdb";
        std::string mdir = PlatformPath(dir);
        if (stat(mdir.c_str(), &st) != 0) {
            if (mkdir(mdir.c_str(), 0755) != 0 && errno != EEXIST) {
                PutLogs("**** <Stream> MapIdx, failed create rdb directory [%s]\n", dir.c_str());
                return -1;
            }
            PutLogs("<Stream> MapIdx, success create rdb directory [%s]\n", dir.c_str());
        }
        int fd = open(mapped.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) {
            PutLogs("**** <Stream> MapIdx, failed create rdb file [%s]\n", name);
            return -1;
        }
        PutLogs("<Stream> MapIdx, Success create rdb file [%s]\n", name);
        bool changed = false;
        BktIdArrayAssign(ids, dev->id, &changed);
        std::vector<uint8_t> img(kRdbFileSize, 0);
        memcpy(img.data(), ids, sizeof ids);
        bool ok = BktWriteAt(fd, 0, img.data(), img.size());
        if (close(fd) != 0) {
            ok = false;
        }
        if (!ok) {
            // A cut-short day file would be refused by the recorder for the rest of the day:
            // it is removed, so the next login creates it again.
            unlink(mapped.c_str());
            PutLogs("**** <Stream> MapIdx, failed write id_array. [%s]\n", name);
            return -1;
        }
        PutLogs("<Stream> MapIdx, Create File [%s][%d]\n", LogPeerText(dev->id).c_str(), 0);
        BKTREC_SetCachedIdArray(ids);
        return 0;
    }
    int fd = open(mapped.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        PutLogs("**** <Stream> MapIdx, failed to open rdb file [%s]\n", name);
        return -1;
    }
    if (!BktReadAt(fd, 0, ids, sizeof ids)) {
        PutLogs("**** <Stream> MapIdx, failed read id_array data\n");
        close(fd);
        return -1;
    }
    int idx = BktIdArrayFind(ids, dev->id);
    if (idx >= 0) {
        PutLogs("<Stream> MapIdx, found exist [%s][%d]\n", LogPeerText(dev->id).c_str(), idx);
    } else {
        bool changed = false;
        idx = BktIdArrayAssign(ids, dev->id, &changed);
        if (idx < 0) {
            PutLogs("**** <Stream> MapIdx, full of Index Array, [%s]\n",
                    LogPeerText(dev->id).c_str());
            close(fd);
            return -1;
        }
        PutLogs("<Stream> MapIdx, found empty [%s][%d]\n", LogPeerText(dev->id).c_str(), idx);
        if (!BktWriteAt(fd, 0, ids, sizeof ids)) {
            PutLogs("**** <Stream> MapIdx, failed write id_array. [%s]\n", name);
            close(fd);
            return -1;
        }
    }
    close(fd);
    BKTREC_SetCachedIdArray(ids);
    return idx;
}

// "Y-M-D+h:m:s" into numbers; false when a part is missing or out of range.
bool ParseDate(const char* date, int* y, int* mo, int* d, int* h, int* mi)
{
    int s = 0;
    char tail;
    int n = sscanf(date, "%d-%d-%d+%d:%d:%d%c", y, mo, d, h, mi, &s, &tail);
    if (n < 5 || n > 6) {
        return false;
    }
    return *y >= 1970 && *y <= 9999 && *mo >= 1 && *mo <= 12 && *d >= 1 && *d <= 31 &&
           *h >= 0 && *h <= 23 && *mi >= 0 && *mi <= 59;
}

int MapPlayback(StreamDevice* dev, const char* date, int cover)
{
    int y, mo, d, h, mi;
    if (!ParseDate(date, &y, &mo, &d, &h, &mi)) {
        PutLogs("**** <Stream> MapIdx(PB), bad date [%.40s]\n", date);
        return -1;
    }
    const int m = h * 60 + mi;
    int result = -1;
    for (int i = 0; i < kBktMaxHdd; ++i) {
        const char* mount = gbkt_mount_info.hddInfo[i].mount_path;
        if (mount[0] == '\0') {
            continue;
        }
        char name[128];
        snprintf(name, sizeof name, "%s/rdb/%04d%02d%02d%s", mount, y, mo, d,
                 cover ? "_COVER" : "");
        PutLogs("<Stream> MapIdx(PB), check %d.[%s]\n", i, name);
        std::string mapped = PlatformPath(name);
        struct stat st;
        if (stat(mapped.c_str(), &st) != 0) {
            PutLogs("<Stream> MapIdx(PB), [%s] is not exist\n", name);
            continue;
        }
        int fd = open(mapped.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            PutLogs("**** <Stream> MapIdx(PB), failed to open rdb file [%s]\n", name);
            continue;
        }
        uint8_t ids[X_IDX_ARRAY_SIZE];
        if (!BktReadAt(fd, 0, ids, sizeof ids)) {
            PutLogs("**** <Stream> MapIdx(PB), failed read id_array data\n");
            close(fd);
            continue;
        }
        // Each disk counts with its own channel of the vehicle.
        int ch = BktIdArrayFind(ids, dev->id);
        if (ch < 0) {
            close(fd);
            continue;
        }
        PutLogs("<Stream> MapIdx(PB), [%s] id[%s], idx = [%d]\n", name,
                LogPeerText(dev->id).c_str(), ch);
        result = ch;
        uint8_t evts[kBktMinutesPerDay];
        if (!BktReadAt(fd, int64_t(kRdbEvtsOffset) + int64_t(ch) * kBktMinutesPerDay, evts,
                       sizeof evts)) {
            PutLogs("**** <Stream> MapIdx(PB), [%s] id[%s], idx = [%d] read evt failed\n", name,
                    LogPeerText(dev->id).c_str(), ch);
            close(fd);
            continue;
        }
        close(fd);
        if (evts[m] != 0) {
            PutLogs("<Stream> MapIdx(PB), [%s] id[%s], idx[%d], %d:%d\n", name,
                    LogPeerText(dev->id).c_str(), ch, h, mi);
            return ch;
        }
        if (m == 0) {
            result = -1;
        } else if (cover && evts[m - 1] != 0) {
            PutLogs("<Stream> MapIdx(PB), [%s] id[%s], idx[%d]\n", name,
                    LogPeerText(dev->id).c_str(), ch);
            return ch;
        }
    }
    return result;
}

}  // namespace

int StreamMapIdx(StreamDevice* dev, const char* date, int cover)
{
    if (dev == nullptr || dev->id[0] == '\0') {
        return -1;
    }
    if (date != nullptr) {
        return MapPlayback(dev, date, cover);
    }
    int idx = MapRecording(dev);
    dev->mapIndex = idx;
    return idx;
}
