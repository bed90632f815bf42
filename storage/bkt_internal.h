// Internal to the storage module: the recorder's state record and the small file helpers that
// the disk-chain, recorder and writer-control files share. Not for other modules.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/log.h"
#include "storage/bkt_rec.h"

// Storage errors carry the component prefix, the source position and the operation name.
#define BKT_ERR(fmt, ...)                                                                      \
    PutLogs("**** [BKTREC] - %s(%d):\t%s:" fmt, __FILE_NAME__, __LINE__, __func__,             \
            ##__VA_ARGS__)

constexpr uint32_t kBktIbufSize = 1024;       // index entries pending
constexpr uint32_t kBktIbufFlushAt = 980;
constexpr int kBktMaxMarks = 51;              // 6144-byte mark buffer of 120-byte marks
constexpr int kBktMaxEvents = 24;

struct MinuteMark {
    int ch = 0;
    int32_t sec = 0;
    int type = 0;
    int32_t bid = 0;
    int32_t ipos1 = 0;
    int32_t ipos0 = 0;
    int32_t events[kBktMaxEvents] = {};
};

// gBKTREC_Ctrl: written only by the thread that drives the recorder (main at start-up, then
// the record writer). The atomics are the words other threads read without a lock.
struct BktRecCtrl {
    char target_path[64] = {};
    std::atomic<long> bid{0};
    int64_t bkt_fpos = 0;
    int64_t idx_fpos = 0;
    std::atomic<int> live_index_count{0};
    int last_day = 0;
    char bkt_path[96] = {};       // "%s/%08ld.bkt", unmapped
    char idx_path[96] = {};
    uint8_t* wbuf = nullptr;      // BKT_BBUF_SIZE, allocated once
    uint32_t b_pos = 0;
    uint8_t ibuf[kBktIbufSize] = {};
    uint32_t i_pos = 0;
    MinuteMark marks[kBktMaxMarks];
    int mark_cnt = 0;
    int rdb_flush = 0;
    int bkt_cnt = 0;
    BktTime first[kBktChannels];        // first I-frame
    BktTime last[kBktChannels];         // last frame
    BktTime first_idx[kBktChannels];    // first indexed I-frame
    BktTime last_i[kBktChannels];       // last I-frame
    int last_min[kBktChannels] = {};
    int32_t ipos1[kBktChannels] = {};
    int32_t ipos0[kBktChannels] = {};
};
extern BktRecCtrl gBKTREC_Ctrl;

// Target path under the recorder's guard (other threads copy it with BKT_GetTargetPath).
void BktSetTargetPath(const char* path);

// File helpers over system-named paths (mapped with PlatformPath inside).
std::string BktMap(const std::string& path);
bool BktExists(const std::string& path);
// Whole small file helpers: read n bytes at off of path / write them (file must exist unless
// create). Return false on any failure.
bool BktReadFileAt(const std::string& path, int64_t off, void* buf, size_t n);
bool BktWriteFileAt(const std::string& path, int64_t off, const void* buf, size_t n,
                     bool create);
// Sets the disk's TopMgrRecord last-use time to now (missing file skipped); 1 or -1.
int BktTouchTopMgr(const char* mount_path);
// Loads the disk's basket count from its BasketMgrHeader (0 when unreadable).
int BktLoadBasketCount(const char* mount_path);
// Erases every mark of basket bid from the live day file at rdb_path (under its lock).
// erased: number of entries cleared. 1, 0 when the file is missing or too short to be a day
// file (kept as it is), -1 on error.
int BktRdbEraseBasket(const std::string& rdb_path, long bid, int* erased, bool fault_log);
