// Recording storage: the disk chain (up to four recording disks used as a ring), basket creation
// and selection, and the basket recorder that writes all recorded frames into one open basket
// at a time. Formats: storage/bkt_format.h.
//
// Threads: StartStorage and formatting run in the main thread; afterwards the recorder is
// driven only by the record writer thread. Other threads read gbkt_mount_info, BKT_isRecording
// and BKT_GetLiveIndexCount without the recorder's cooperation (plain reads of words).
// Every update of one rdb day file (recorder, index map, clip intake, registry edits) is made
// under that file's BktRdbLock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "foundation/mutex.h"
#include "storage/bkt_format.h"

constexpr int kBktMaxHdd = 4;
constexpr uint32_t BKT_BBUF_SIZE = 1048576;                  // frame write buffer
constexpr uint32_t kBktMaxVideoPayload = 1048439;            // headers + end marker must fit
constexpr uint32_t kBktMaxAudioPayload = 1048455;

// RecType values.
constexpr int kRecContinuous = 1;
constexpr int kRecEvent = 2;
constexpr int kRecClip = 101;

// ---- disk chain (Part of the recorder: gbkt_mount_info) ----

struct HddInfo {
    int isMounted = 0;            // 1-based partition number; 0 = slot empty
    int prev = 0;
    int next = 0;
    int32_t format_date = 0;
    int32_t init_size = 0;
    char mount_path[64] = {};
    char dev_path[64] = {};
    char text1[64] = {};
    char text2[64] = {};
    int32_t last_use = 0;
};

struct MountInfo {
    int hddCnt = 0;
    int curHddIdx = 0;
    HddInfo hddInfo[kBktMaxHdd];
};
extern MountInfo gbkt_mount_info;

// One partition found on the recorder's disks.
struct DiskPartition {
    char dev_path[64] = {};       // "/dev/sda1"
    char mount_path[64] = {};     // "" when not mounted
    char type_name[32] = {};
    uint32_t total_mb = 0;        // units of 1000000 bytes
    uint32_t avail_mb = 0;
    uint32_t used_mb = 0;
    int mounted = 0;
};
constexpr int kBktMaxPartitions = 32;
struct DiskPartitionList {
    int cnt = 0;
    DiskPartition part[kBktMaxPartitions];
};

// Lists partitions from "/proc/partitions", device MBRs and "/proc/mounts" (all through
// PlatformPath: the sandbox answers from its own files; a regular file under DIR/dev stands for
// a device node). 0 with the list filled, -1 when either proc file cannot be read.
int Get_QV_DvrDiskInfo(DiskPartitionList* list);
// Rebuilds gbkt_mount_info and rewrites every placed disk's chain words; 1 or -1.
int BKTREC_updateHddInfo();
// Rebuilds the ring and picks the disk used last as curHddIdx; 1 or -1.
int BKTREC_getTargetDisk();
// Makes slot the recording target (hddmgr.udf, target path, bkt_cnt, last-use time); 1 or -1.
int BKTREC_setTargetDisk(int slot);
// The basket count the free space of a file system allows (before the "count - 1" rule), from
// statfs figures; <= 2 means refused.
long BKTREC_BasketCountFor(uint64_t bsize, uint64_t blocks, uint64_t bavail);
// The baskets BKTREC_CreateBasket makes from those figures ("count - 1", capped), or -1 when
// the space is refused.
long BKTREC_BasketsToCreateFor(uint64_t bsize, uint64_t blocks, uint64_t bavail);
// Sizes and creates the baskets of a formatted, mounted disk: the count created or -1.
int BKTREC_CreateBasket(const char* mount_path);
// Creates manager files and count baskets of size_mb (600); count, 5 when all four chain slots
// are taken, -1 on error.
int BKTREC_CreateBasketFiles(const char* mount_path, int size_mb, int count);
// Chooses the next basket on the target disk: 0 empty, 1 interrupted, 2 stopped, 3 oldest full
// (its rdb traces removed), -1 none. name receives "%s/%08ld" (capacity name_size).
int BKTREC_searchBasket(char* name, size_t name_size, long* bid, int interrupted_first);
long BKTREC_searchEmptyBasket(char* name, size_t name_size);
long BKTREC_searchUsingBasket(char* name, size_t name_size);
long BKTREC_searchStoppedBasket(char* name, size_t name_size);
long BKTREC_searchOldestBasket(char* name, size_t name_size);

// ---- recorder ----

// A video frame handed to the recorder (see the record writer).
struct RecordedFrame {
    int ch = 0;                   // channel in the day's id_array, 0..19
    uint32_t size = 0;
    int32_t sec = 0;              // server clock at the hand-over
    int32_t usec = 0;
    int rectype = kRecContinuous;
    int frame_type = 0;           // 0 I-frame, 1 P-frame
    int frame_rate = 0;
    int width = 640;
    int height = 480;
    const uint8_t* data = nullptr;
    char devid[17] = {};
    int32_t dev_sec = 0;
    int32_t dev_usec = 0;
    int stream_kind = 1;
    uint32_t clip_serial = 0;
    int dev_ch = 0;
};

struct RecordedAudio {
    int ch = 0;
    uint32_t size = 0;
    int32_t sec = 0;
    int32_t usec = 0;
    int sample_rate = 8000;
    int stream_kind = 1;
    const uint8_t* data = nullptr;
};

extern std::atomic<int> g_bkt_rec_status;  // 0 closed, 1 open, 3 full disk in "once" mode
extern int g_bkt_rec_space;       // 0 "Empty", 1 "Full"
extern int g_bkt_recycle;         // 0 overwrite oldest, 1 "once"

// 1 opened (also when already open), 2 all full in "once" mode, -1 failure.
int BKTREC_open(const char* target_path);
int BKTREC_IsOpenBasket();
// 1 stored, -1 failure/closed/refused, 2 disk full in "once" mode.
int BKTREC_WriteVideoStream(const RecordedFrame* f);
int BKTREC_WriteAudioStream(const RecordedAudio* a);
int BKTREC_FlushWriteBuffer();
int BKTREC_Flush_RDBDATA();
// Flushes frames (and pending marks) that have waited in the write buffer for max_age_ms or
// more, so that a slow stream reaches the disk within that bound. 1 flushed, 0 nothing due,
// -1 the flush failed (data kept for the next try).
int BKTREC_FlushIdle(int max_age_ms);
// Milliseconds until BKTREC_FlushIdle(max_age_ms) has something due (0: due now), -1 when
// nothing waits in the write buffer.
int BKTREC_FlushIdleDueMs(int max_age_ms);
int BKTREC_Flush_RDBDATA_COVER(const RecordedFrame* f, long bid, long bpos);
int BKTREC_SaveFull();
int BKTREC_OpenFullBasket();
// Orderly stop with the closing status (2 stopped); flush first when flush is 1.
int BKTREC_exit(int status, int flush);
// Recycling basket bid whose oldest last frame is at time t: drops old day files and its marks.
int BKTREC_removeRDB(long bid, time_t t);
int BKTREC_updateBasketManager(long bid, int status);
int BKTREC_setBasketStatus(long bid);
int BKTREC_setBasketRecinfo(long bid, int status);

// Local calendar parts of t (system time zone).
void BKT_GetLocalTime(time_t t, int* year, int* mon, int* day, int* hour, int* min, int* sec);
// True when basket bid on the disk at path is the one open for recording.
bool BKT_isRecording(long bid, const char* path);
// Index entries of the basket being recorded that are on disk now (0 when bid is not it).
int BKT_GetLiveIndexCount(long bid);
// Mount path of the disk being recorded ("" when closed); copied into out.
void BKT_GetTargetPath(char* out, size_t size);

// The id_array cached by the index map and copied into new live day files.
void BKTREC_SetCachedIdArray(const uint8_t ids[X_IDX_ARRAY_SIZE]);
void BKTREC_GetCachedIdArray(uint8_t ids[X_IDX_ARRAY_SIZE]);

// Counters since start (read by the status report; written by the recorder's thread).
struct BktRecStats {
    uint64_t frames_refused_oversize = 0;  // payload larger than the write buffer allows
    uint64_t flush_failures = 0;           // basket or index write failed
    uint64_t marks_dropped = 0;            // rdb marks lost (day file unreadable or not writable)
    uint64_t frames_written = 0;           // frames accepted into the write buffer
};
BktRecStats BKTREC_GetStats();

// Times of the write-buffer flushes that wrote something (basket data, index, day-file marks),
// since start: count, sum, the longest and the last, and a histogram whose bucket i counts the
// flushes of at most kBktFlushBucketUs[i] microseconds (not cumulative; longer ones only in the
// count). Written by the recorder's thread, read by any thread.
constexpr int kBktFlushBuckets = 8;
constexpr int64_t kBktFlushBucketUs[kBktFlushBuckets] = {1000,   5000,   10000,   50000,
                                                         100000, 500000, 1000000, 5000000};
struct BktFlushTimes {
    uint64_t count = 0;
    uint64_t sum_us = 0;
    uint64_t max_us = 0;
    uint64_t last_us = 0;
    uint64_t buckets[kBktFlushBuckets] = {};
};
BktFlushTimes BKTREC_GetFlushTimes();
// The basket open for recording: its id and the mount path of its disk. False when closed.
bool BKTREC_GetCurrentBasket(long* bid, char* disk, size_t disk_size);

// ---- rdb day files ----

// Positioned whole reads and writes of an open file (EINTR and short transfers retried): true
// only when all n bytes at off were transferred.
bool BktReadAt(int fd, int64_t off, void* buf, size_t n);
bool BktWriteAt(int fd, int64_t off, const void* buf, size_t n);

// "%s/rdb/%04d%02d%02d" (+ "_COVER") of local date of t under mount_path (unmapped path as the
// system names it; callers map it with PlatformPath when opening).
void BktRdbName(char* out, size_t size, const char* mount_path, time_t t, bool cover);

// Serialises every update of one rdb day file across threads. Keyed by the file's path; two
// different files may share a lock (a small fixed table), never one file two locks.
class BktRdbLock {
public:
    explicit BktRdbLock(const char* path);
    ~BktRdbLock();
    BktRdbLock(const BktRdbLock&) = delete;
    BktRdbLock& operator=(const BktRdbLock&) = delete;

private:
    OSA_MutexHndl* m_;
};

// ---- writer control and start-up ----

struct WriterChannel {
    int enable = 0;
    int set1 = 0;
    int set2 = 0;
    char name[17] = {};
};
struct WriterCtrl {
    WriterChannel ch[kBktChannels];
    int is_basket_opened = 0;
};
extern WriterCtrl gWRITER_ctrl;

int WriterEnableChSave(int ch, int enable, int set1, int set2, const char* name);
int WriterUpdateMountInfo();
void WriterFileSaveExit();
// Opens recording for channels 0..19 at start-up and empties "/media/sda1/backup".
void StartStorage();

// ---- test hooks (keep the on-disk format; only sizes/limits shrink) ----

// Basket size limit used by the full test and by basket creation (0 restores 600 MiB).
void BKTREC_SetBasketSizeForTest(uint32_t bytes);
uint32_t BKTREC_BasketSize();
// Forget all recorder state (closed, no disks) without touching files.
void BKTREC_ResetForTest();
