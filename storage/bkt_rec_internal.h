// Internal to the basket recorder's three files (bkt_rec.cpp: the recorder; bkt_recovery.cpp:
// crash recovery of an interrupted basket; bkt_rdb.cpp: day-file marks and their locks): the
// recorder's file-scope state in one record and the helpers the three files share.
// Not for other modules, nor for the other storage files (they use bkt_internal.h).
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "foundation/mutex.h"
#include "storage/bkt_internal.h"

// The recorder's state beside gBKTREC_Ctrl. Written only by the thread that drives the
// recorder (main at start-up, then the record writer), except: target_shared under
// target_lock, cached_ids under id_lock, and the rdb_locks themselves (any thread).
struct BktRecState {
    int handle_bkt = -1;          // open basket file
    int handle_idx = -1;          // open index file
    int32_t prev_fpos = 0;        // position of the previous StreamHeader
    int event_idx[kBktChannels] = {};
    int32_t event_idx_pos[kBktChannels][kBktMaxEvents] = {};
    int32_t cover_t[kBktChannels] = {};
    uint32_t cover_serial[kBktChannels] = {};
    uint32_t basket_size = kBasketFileSize;
    int64_t pending_since_ms = 0; // monotonic time the write buffer last became non-empty
    bool end_queued = false;      // the write buffer ends with an end marker not yet written
    BktRecStats stats;
    OSA_MutexHndl target_lock;    // guards the copy of the target path read by other threads
    char target_shared[64] = {};
    OSA_MutexHndl id_lock;        // guards cached_ids
    uint8_t cached_ids[X_IDX_ARRAY_SIZE] = {};
    std::vector<uint8_t> rdb_img;    // day-file image of the mark flush (recorder's thread)
    std::vector<uint8_t> cover_img;  // day-file image of a clip mark (recorder's thread)
    static constexpr int kRdbLockCount = 16;
    OSA_MutexHndl rdb_locks[kRdbLockCount];  // BktRdbLock's table, keyed by a path hash
};
extern BktRecState gBktRec;

namespace bktrec {

// Local calendar of the frame times, cached per UTC minute: every time zone offset is a whole
// number of minutes, so one UTC minute is one local minute (localtime_r per frame is costly).
struct LocalMinuteCache {
    time_t utc_minute = -1;
    int mday = 0;
    int minute = 0;
};

// ---- bkt_rec.cpp
// Notes the time the write buffer became non-empty (call before adding to an empty buffer).
void NotePending();
bool LogThis(uint64_t n);
bool RefusedOversize(const char* what, int ch, uint32_t size, uint32_t limit);
const LocalMinuteCache& LocalOf(time_t t);
int LocalDay(time_t t);
int LocalMinute(time_t t);
int LocalYmd(time_t t);
bool TimeBefore(int32_t s1, int32_t u1, int32_t s0, int32_t u0);
void CloseHandles();
void ResetChannelTimes();
void ZeroState();
bool EnsureBuffer();
void SetPaths(const char* base);
int OpenRw(const char* path);
void UpdateLiveCount();
bool WriteBasketHeader(int fd, long bid, int successor, int status, uint32_t magic, bool arrays);
bool WriteIndexHeader(int fd, long bid, int count, uint32_t magic, bool arrays);
void ClearFirstRecords(int bfd, int ifd);
int StartAfresh(const char* base, long bid, int successor);

// ---- bkt_recovery.cpp
int ScanIndex(int ifd, uint32_t bsize, IndexEntry* last);
int64_t WalkFrames(int bfd, int ifd, int64_t pos, uint32_t bsize, int64_t* idx_pos,
                   bool index_first);
int EraseResumedMarks(long bid, const char* date_text);
int FaultTolerant(const char* base, long bid);

// ---- bkt_rdb.cpp
bool ReadDayFile(const std::string& mapped, std::vector<uint8_t>& img, bool* exists);
bool EnsureRdbDir(const char* mount);
int FlushMarksOnce();
void AddMark(const MinuteMark& m);

}  // namespace bktrec
