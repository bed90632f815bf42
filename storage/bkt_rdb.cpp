// Day-file marks of the basket recorder: the live day file ("%s/rdb/%04d%02d%02d") gets one
// entry per channel-minute pointing at the index, the "_COVER" file one per clip minute; a
// basket that is recycled has its marks removed; every update of one day file is made under
// its BktRdbLock (a small table of locks keyed by the file's path).
//
// Threads: the marks are written by the recorder's thread; BktRdbLock is taken by any thread
// that updates a day file (the index map, the clip intake, the registry edits).
// Does not: decide what is marked (the recorder queues the marks).
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/clock.h"
#include "foundation/platform.h"
#include "storage/bkt_rec_internal.h"

using namespace bktrec;

namespace bktrec {

// ---------------------------------------------------------------- rdb

// Reads a "_COVER" day file into img (kRdbFileSize bytes). Such a file starts empty and may
// hold only its id_array (the clip intake writes just that): past its end it reads as zeros.
// False when it cannot be read, or is cut inside its id_array (then it is not a day file and
// is kept as it is).
bool ReadDayFile(const std::string& mapped, std::vector<uint8_t>& img, bool* exists)
{
    img.assign(kRdbFileSize, 0);
    int fd = open(mapped.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *exists = errno != ENOENT;
        return errno == ENOENT;
    }
    *exists = true;
    struct stat st;
    bool ok = fstat(fd, &st) == 0;
    size_t len = ok ? size_t(std::min<off_t>(st.st_size, off_t(kRdbFileSize))) : 0;
    ok = ok && (st.st_size == 0 || st.st_size >= off_t(X_IDX_ARRAY_SIZE)) &&
         BktReadAt(fd, 0, img.data(), len);
    close(fd);
    return ok;
}

bool EnsureRdbDir(const char* mount)
{
    std::string dir = BktMap(std::string(mount) + "/rdb");
    struct stat st;
    if (stat(dir.c_str(), &st) == 0) {
        return true;
    }
    return mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST;
}

// Applies the pending marks of the first mark's day; the rest stay queued.
int FlushMarksOnce()
{
    BktRecCtrl& c = gBKTREC_Ctrl;
    if (c.mark_cnt == 0) {
        BKT_ERR("failed update rdb. maybe failed create rdb file.\n");
        return -1;
    }
    char name[128];
    BktRdbName(name, sizeof name, c.target_path, time_t(c.marks[0].sec), false);
    PutLogs("BKTREC_Flush_RDBDATA %s\n", name);
    int day = LocalYmd(time_t(c.marks[0].sec));
    int handled = 0;
    while (handled < c.mark_cnt && LocalYmd(time_t(c.marks[handled].sec)) == day) {
        ++handled;
    }
    const int first_handled = handled;
    auto drop_handled = [&]() {
        memmove(c.marks, c.marks + first_handled,
                sizeof(MinuteMark) * size_t(c.mark_cnt - first_handled));
        c.mark_cnt -= first_handled;
    };
    std::string mapped = BktMap(name);
    BktRdbLock lock(name);
    int fd = open(mapped.c_str(), O_RDWR | O_CLOEXEC);
    bool exists = fd >= 0;
    if (!exists && errno != ENOENT) {
        BKT_ERR("failed open rdb file:%s", name);
        gBktRec.stats.marks_dropped += uint64_t(handled);
        drop_handled();
        return -1;
    }
    struct stat st;
    if (exists && (fstat(fd, &st) != 0 || uint64_t(st.st_size) < kRdbFileSize)) {
        // Rewriting the file from empty arrays would erase the day's marks: keep it as it is.
        close(fd);
        gBktRec.stats.marks_dropped += uint64_t(handled);
        BKT_ERR("failed read rdb data\n");
        PutLogs("<BKTREC> day file %s kept as is, %d marks dropped\n", name, handled);
        drop_handled();
        return -1;
    }
    // A new file is written whole (cached id_array, zero arrays, the marks); an existing one
    // gets only the evts bytes and entries of the marks it takes, each after checking that
    // the minute is still free (the first mark of a minute wins).
    std::vector<uint8_t>& img = gBktRec.rdb_img;
    if (!exists) {
        img.assign(kRdbFileSize, 0);
        BKTREC_GetCachedIdArray(img.data());
    }
    bool changed = false;
    bool ok = true;
    for (int i = 0; i < handled && ok; ++i) {
        const MinuteMark& m = c.marks[i];
        if (m.ch < 0 || m.ch >= kBktChannels) {
            continue;
        }
        int minute = LocalMinute(time_t(m.sec));
        size_t eo = BktRdbEntryOffset(m.ch, minute);
        size_t vo = BktRdbEvtOffset(m.ch, minute);
        uint8_t cur[4] = {};
        if (exists) {
            if (!BktReadAt(fd, int64_t(eo), cur, sizeof cur)) {
                BKT_ERR("failed read rdb data\n");
                ok = false;
                break;
            }
        } else {
            memcpy(cur, img.data() + eo, sizeof cur);
        }
        if (GetU32LE(cur) != 0) {
            continue;
        }
        RdbEntry e;
        e.bid = m.bid;
        e.ipos = m.ipos1;
        e.ipos0 = m.ipos0;
        memcpy(e.events, m.events, sizeof e.events);
        uint8_t eb[kRdbEntrySize];
        BktEncodeRdbEntry(e, eb);
        uint8_t type = uint8_t(m.type);
        if (exists) {
            // Entry before its evts byte: a reader never sees a marked minute without entry.
            ok = BktWriteAt(fd, int64_t(eo), eb, sizeof eb) &&
                 BktWriteAt(fd, int64_t(vo), &type, 1);
            if (!ok) {
                BKT_ERR("failed write rdbs");
            }
        } else {
            memcpy(img.data() + eo, eb, sizeof eb);
            img[vo] = type;
        }
        changed = true;
    }
    drop_handled();
    auto lost = [&]() {
        gBktRec.stats.marks_dropped += uint64_t(handled);
        return -1;
    };
    if (!ok) {
        close(fd);
        return lost();
    }
    if (!changed) {
        if (exists) {
            close(fd);
        }
        return 1;
    }
    if (!exists) {
        if (!EnsureRdbDir(c.target_path)) {
            BKT_ERR("failed create rdb directory:%s", name);
            return lost();
        }
        fd = open(mapped.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
            BKT_ERR("failed create rdb file:%s", name);
            return lost();
        }
        ok = BktWriteAt(fd, 0, img.data(), kRdbFileSize);
        if (!ok) {
            BKT_ERR("failed write rdbs");
        }
    }
    if (close(fd) != 0) {
        ok = false;
    }
    if (!ok) {
        if (!exists) {
            // A cut-short new file would refuse every later mark of the day: the next flush
            // creates it again.
            unlink(mapped.c_str());
        }
        return lost();
    }
    BktTouchTopMgr(c.target_path);
    return 1;
}

void AddMark(const MinuteMark& m)
{
    BktRecCtrl& c = gBKTREC_Ctrl;
    if (c.mark_cnt >= kBktMaxMarks) {
        // Cannot happen with the flush thresholds (22 index entries per flush); drop, count.
        gBktRec.stats.marks_dropped++;
        return;
    }
    c.marks[c.mark_cnt++] = m;
}

}  // namespace bktrec

void BKT_GetLocalTime(time_t t, int* year, int* mon, int* day, int* hour, int* min, int* sec)
{
    struct tm tmv;
    localtime_r(&t, &tmv);
    *year = tmv.tm_year + 1900;
    *mon = tmv.tm_mon + 1;
    *day = tmv.tm_mday;
    *hour = tmv.tm_hour;
    *min = tmv.tm_min;
    *sec = tmv.tm_sec;
}
void BktRdbName(char* out, size_t size, const char* mount_path, time_t t, bool cover)
{
    int y, mo, d, h, mi, s;
    BKT_GetLocalTime(t, &y, &mo, &d, &h, &mi, &s);
    snprintf(out, size, "%.63s/rdb/%04d%02d%02d%s", mount_path, y, mo, d, cover ? "_COVER" : "");
}
int BKTREC_Flush_RDBDATA() { return FlushMarksOnce(); }

int BKTREC_Flush_RDBDATA_COVER(const RecordedFrame* f, long bid, long bpos)
{
    const char* mount = gBKTREC_Ctrl.target_path;
    char name[128];
    BktRdbName(name, sizeof name, mount, time_t(f->dev_sec), true);
    if (!EnsureRdbDir(mount)) {
        PutLogs("**** failed create rdb file:%s\n", name);
        return -1;
    }
    std::string mapped = BktMap(name);
    BktRdbLock lock(name);
    std::vector<uint8_t>& img = gBktRec.cover_img;
    bool exists = false;
    if (!ReadDayFile(mapped, img, &exists)) {
        PutLogs("**** <%s> failed read rdb data\n", __func__);
        PutLogs("<BKTREC> day file %s kept as is, clip mark dropped\n", name);
        gBktRec.stats.marks_dropped++;
        return -1;
    }
    bool changed = false;
    int slot = BktIdArrayAssign(img.data(), f->devid, &changed);
    if (slot < 0) {
        PutLogs("**** <%s> Can't find out ID[%s] in id_array \n", __func__, f->devid);
        return -1;
    }
    PutLogs("<%s> Found [%s] id[%s], idx = [%d]\n", __func__, name, f->devid, slot);
    int minute = LocalMinute(time_t(f->dev_sec));
    img[BktRdbEvtOffset(slot, minute)] = uint8_t(f->rectype);
    size_t eo = BktRdbEntryOffset(slot, minute);
    PutU32LE(img.data() + eo, uint32_t(bid));
    PutU32LE(img.data() + eo + 4, uint32_t(bpos));
    PutLogs("#### %s, CoverCh[%d] rdbs[%d] bid[%d] bpos = [%d]\n", __func__, slot, minute,
            int(bid), int(bpos));
    int fd = open(mapped.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        PutLogs("**** failed create rdb file:%s\n", name);
        gBktRec.stats.marks_dropped++;
        return -1;
    }
    bool ok = BktWriteAt(fd, 0, img.data(), img.size());
    if (close(fd) != 0) {
        ok = false;
    }
    if (!ok) {
        PutLogs("**** <%s> failed write rdb file:%s\n", __func__, name);
        if (!exists) {
            // A new file cut short inside its id_array would refuse every later clip mark.
            unlink(mapped.c_str());
        }
        gBktRec.stats.marks_dropped++;
        return -1;
    }
    return 1;
}

// ---------------------------------------------------------------- recycling

int BktRdbEraseBasket(const std::string& rdb_path, long bid, int* erased, bool fault_log)
{
    *erased = 0;
    std::string mapped = BktMap(rdb_path);
    BktRdbLock lock(rdb_path.c_str());
    int fd = open(mapped.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT && !fault_log) {
            return 0;
        }
        PutLogs(fault_log ? "**** <FAULT_TOLERANT> failed open rdb [%s]\n"
                          : "**** <%s> failed open rdb %s\n",
                fault_log ? rdb_path.c_str() : "BKTREC_removeRDB", rdb_path.c_str());
        return errno == ENOENT ? 0 : -1;
    }
    struct stat st;
    if (fstat(fd, &st) == 0 && uint64_t(st.st_size) < kRdbFileSize) {
        // Not a day file (cut short): it holds no whole mark of the basket, so there is
        // nothing to erase; it is kept as it is and the basket may be reused.
        PutLogs("<BKTREC> day file %s of %lld bytes kept as is, no marks erased\n",
                rdb_path.c_str(), (long long)st.st_size);
        close(fd);
        return 0;
    }
    std::vector<uint8_t> body(kRdbFileSize - kRdbEvtsOffset);
    if (!BktReadAt(fd, int64_t(kRdbEvtsOffset), body.data(), body.size())) {
        PutLogs(fault_log ? "**** <FAULT_TOLERANT> failed read evt data\n"
                          : "**** <%s> failed read rdb %s\n",
                "BKTREC_removeRDB", rdb_path.c_str());
        close(fd);
        return -1;
    }
    uint8_t* evts = body.data();
    uint8_t* rdbs = body.data() + kRdbEvtsSize;
    for (int ch = 0; ch < kBktChannels; ++ch) {
        for (int m = 0; m < kBktMinutesPerDay; ++m) {
            uint8_t* e = rdbs + (size_t(ch) * kBktMinutesPerDay + size_t(m)) * kRdbEntrySize;
            if (GetU32LE(e) == uint32_t(bid)) {
                evts[ch * kBktMinutesPerDay + m] = 0;
                if (fault_log) {
                    PutLogs("\n **** <FAULT_TOLERANT> Erease ch(%d) min(%d)\n", ch, m);
                    memset(e, 0, kRdbEntrySize);
                } else {
                    memset(e, 0, 8);
                }
                ++*erased;
            }
        }
    }
    bool ok = true;
    if (*erased > 0) {
        ok = BktWriteAt(fd, int64_t(kRdbEvtsOffset), body.data(), body.size());
        if (fault_log) {
            PutLogs(ok ? "<FAULT_TOLERANT> Write evts OK\n"
                       : "**** <FAULT_TOLERANT> failed write events.\n");
            PutLogs(ok ? "<FAULT_TOLERANT> Write rdbs OK\n"
                       : "**** <FAULT_TOLERANT> failed write rdbs\n");
        }
    }
    close(fd);
    if (!ok) {
        return -1;
    }
    if (!fault_log) {
        bool any = false;
        for (size_t i = 0; i < kRdbEvtsSize && !any; ++i) {
            any = evts[i] != 0;
        }
        if (!any) {
            PutLogs("<%s> remove old rdb file.%s\n", "BKTREC_removeRDB", rdb_path.c_str());
            unlink(mapped.c_str());
        }
    }
    return 1;
}

int BKTREC_removeRDB(long bid, time_t t)
{
    const char* mount = gBKTREC_Ctrl.target_path;
    std::string dir = std::string(mount) + "/rdb";
    DIR* d = opendir(BktMap(dir).c_str());
    if (d == nullptr) {
        PutLogs("**** There is no rdb directory %s.\n", dir.c_str());
        return -1;
    }
    int limit = LocalYmd(t);
    std::vector<std::string> old;
    while (struct dirent* de = readdir(d)) {
        if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0) {
            continue;
        }
        char num[9] = {};
        memcpy(num, de->d_name, strnlen(de->d_name, 8));
        bool digits = strlen(num) == 8;
        for (int i = 0; i < 8 && digits; ++i) {
            digits = num[i] >= '0' && num[i] <= '9';
        }
        if (digits && atoi(num) < limit) {
            old.emplace_back(de->d_name);
        }
    }
    closedir(d);
    for (const std::string& n : old) {
        std::string p = dir + "/" + n;
        BktRdbLock lock(p.c_str());
        PutLogs("<%s> remove old rdb file.[%s]\n", __func__, p.c_str());
        unlink(BktMap(p).c_str());
    }
    char name[128];
    BktRdbName(name, sizeof name, mount, t, false);
    int erased = 0;
    return BktRdbEraseBasket(name, bid, &erased, false) < 0 ? -1 : 1;
}

// ---------------------------------------------------------------- rdb lock table

namespace {

uint32_t PathHash(const char* p)
{
    uint32_t h = 2166136261u;
    for (; p != nullptr && *p != '\0'; ++p) {
        h = (h ^ uint8_t(*p)) * 16777619u;
    }
    return h;
}
}  // namespace

BktRdbLock::BktRdbLock(const char* path)
    : m_(&gBktRec.rdb_locks[PathHash(path) % BktRecState::kRdbLockCount])
{
    OSA_mutexLock(m_);
}

BktRdbLock::~BktRdbLock() { OSA_mutexUnlock(m_); }
