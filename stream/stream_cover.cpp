// Clip and event-range uploads (see stream_cover.h).
//
// Threads: StreamServer_CheckIsCover runs on the listener; it holds one slot's DeviceMutex
// while it reads the rest of the cover head (at most 1 s), then takes BindMutex (before the
// slot mutex, the lock order) to store the socket. DeviceCoverThd runs beside the slot's device
// thread, which started it and leaves the clip socket (Sock entry 9) alone while cover running
// is set; the receiver owns and closes that socket. It changes the slot's clip fields under
// DeviceMutex and the bound device (covering, eventResumeTime) under BindMutex, never both the
// other way round. The "_COVER" id_array is updated under the day file's BktRdbLock, shared
// with the recorder. Each read has a 3 s budget; the whole upload 2 x gCoverSec seconds (the
// movable clock) and, without a waiting client, 60 s of clip time. Every failure ends only this
// upload; what was received stays recorded.
// Does not: retry a failed upload (the scheduling pass asks again), check the head's file size.
#include "stream/stream_cover.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/clock.h"
#include "foundation/log.h"
#include "foundation/media_buffer.h"
#include "foundation/platform.h"
#include "foundation/socket.h"
#include "foundation/text.h"
#include "foundation/time_text.h"
#include "foundation/database.h"
#include "storage/bkt_format.h"
#include "storage/bkt_rec.h"
#include "stream/stream_internal.h"
#include "vcp/bind_event.h"
#include "vcp/bind_manager.h"

namespace {

// The listener has already read the first 16 bytes into the same buffer, so only the remaining
// part of the 48-byte cover head is awaited.
constexpr int kCoverHeadRestBytes = int(kCoverHeadSize - kServiceHeadSize);   // 32
constexpr int kCoverHeadBudgetMs = 1000;
// Counted in frame timestamps from the clip's first frame, not in elapsed time: with a first frame
// at 1000, a frame at 1060 still passes and one at 1061 ends the upload.
constexpr time_t kClipTimeMaxSec = 60;
constexpr int kEventMarkClip = 101;
constexpr uint8_t kContentVideo = 1;
constexpr uint8_t kContentAudio = 2;
constexpr uint8_t kContentGps = 4;
// Four characters without a terminating NUL, so it has to be compared with memcmp over 4 bytes and
// not as a string.
constexpr const char kEndMarker[4] = {'3', 'G', 'D', 'E'};

// Event record (128 bytes): 12 event time, 16 event type, 32..127 NMEA text (a "$GPRMC"
// sentence somewhere in it, not necessarily NUL-terminated).
constexpr size_t kEventTimeOff = 12;
constexpr size_t kEventTypeOff = 16;
constexpr size_t kEventTextOff = 32;
// The text fills the record to its end: 32 + 97 - 1 = 128. The one extra byte of eventText is room
// for the terminator that the record itself may lack.
static_assert(kEventTextOff + sizeof(CoverUnit::eventText) - 1 == kCoverEventRecordSize);

void ClearClipSock(StreamDevice* dev)
{
    // Only the slot's entry is cleared here. The descriptor stays open until DeviceCoverThd closes
    // its own copy after Receive returns.
    OsaLock lock(&dev->DeviceMutex);
    dev->Sock[kStreamClipSock] = 0;
}

// Per-upload state of the receiver.
struct Upload {
    StreamDevice* dev;
    // Copied from the slot at the start, so the logs and database rows of this upload keep one id
    // even if the slot's id changes meanwhile.
    char id[13];
    int sock;
    int kind;
    time_t started;
    // The latest GPS payload, cut or zero-padded to this fixed size. It is appended to each audio
    // or video frame that follows, and stays all zero until the first GPS unit arrives.
    char position[kStreamPositionTrailerSize];
    // Set by the first audio or video frame. Finish uses it to choose between marking a clip as
    // done and storing the resume time of an event range.
    bool media;
    time_t clipBegin;
    time_t clipEnd;
    time_t lastEvent;
    bool client;       // a client application waits for the clip
    int clientSock;
};

bool TooLong(const Upload& u)
{
    // With gCoverSec at 30, the upload may run 60 seconds and is stopped at 61. The test runs
    // between units, so a read in progress is first finished or timed out.
    time_t now = ClockNow();
    // A clock set back to before the start would make the elapsed time negative and keep the limit
    // from being reached, so that case ends the upload too.
    if (now - u.started > 2 * time_t(gCoverSec) || now < u.started) {
        PutLogs("**** <Device> %s, [%s] Running too long time of covering procedure, forced "
                "stop\n",
                "DeviceCoverThd", u.id);
        return true;
    }
    return false;
}

// One media frame of a clip; false ends the upload.
bool ClipFrame(Upload* u, const FrameHead& h, uint8_t* frame)
{
    // The buffer already holds the encoded head followed by the payload. This method adds the
    // position trailer in place, then hands the whole piece either to the recording buffer or to
    // the waiting client.
    StreamDevice* dev = u->dev;
    uint32_t len = h.length;
    time_t t = time_t(h.sec);
    // The first frame fixes the clip's begin and the day-file entry. DeviceCover_SetCh is called
    // once per upload, so a clip that crosses midnight keeps the index of the day it began in.
    if (!u->media) {
        u->media = true;
        u->clipBegin = t;
        if (!DeviceCover_SetCh(dev, t)) {
            ClearClipSock(dev);
            return false;
        }
    }
    u->clipEnd = t;
    // A waiting client may take a clip of greater length, so this limit holds for recorded uploads
    // alone. A timestamp before the first frame's is refused as well.
    if (!u->client && (t - u->clipBegin > kClipTimeMaxSec || t < u->clipBegin)) {
        char b[32];
        char n[32];
        ToolGetTimeStrSet(u->clipBegin, 5, b, sizeof b);
        ToolGetTimeStrSet(t, 5, n, sizeof n);
        PutLogs("**** <Device> %s, [%s] Recv the timestamp out of the range, begin[%s] now[%s]\n",
                "DeviceCoverThd", u->id, b, n);
        ClearClipSock(dev);
        return false;
    }
    int fps = FrameRateClamp(h.fps);
    bool video = h.type == 'V';
    const uint8_t* payload = frame + kFrameHeadSize;
    // 0 marks a key frame, 1 another video frame and 3 audio.
    int kind = video ? (FrameIsKey(payload, len) ? 0 : 1) : 3;
    if (video) {
        // The number goes into the encoded head, so Receive has to write that head before calling
        // here; encoding it afterwards would overwrite the number. Audio does not advance the
        // counter.
        FrameHeadSetSeq(frame, dev->videoSeq[0]++);
    }
    char when[32];
    ToolGetTimeStrSet(t, 5, when, sizeof when);
    PutLogs("<Device> CoverCh(%d) %s, %s DevCh[%d][%s][%s] <-- %d\n", dev->coverMapIndex,
            "DeviceCoverThd", video ? "Video" : "Audio", h.channel, u->id, when, int(len));
    // The trailer goes directly behind the payload so that one contiguous block can be stored or
    // sent. The buffer must therefore hold head, largest payload and trailer together.
    std::memcpy(frame + kFrameHeadSize + len, u->position, sizeof u->position);
    uint32_t total = uint32_t(kFrameHeadSize) + len + uint32_t(sizeof u->position);
    if (!u->client) {
        MediaTag tag;
        tag.kind = uint8_t(kind);
        tag.frame_rate = uint16_t(fps);
        tag.sec = h.sec;
        tag.usec = h.usec;
        tag.length = total;
        tag.channel = h.channel;
        uint8_t tag_bytes[kMediaTagSize];
        MediaTagEncode(tag, tag_bytes);
        char id16[16] = {};
        // At most 12 characters are copied into the zero-filled 16-byte array, which keeps the id
        // terminated.
        std::memcpy(id16, u->id, strnlen(u->id, 12));
        int full = 0;
        AddMediaBuf(&gMediaBuf, dev->coverMapIndex, id16, frame, total, tag_bytes,
                    kEventMarkClip, dev->coverCount, &full);
        // A full buffer costs this one frame; the upload goes on and still counts as having media.
        if (full) {
            PutLogs("**** <Device> %s, Put Buffer Failed [%s], Full\n", "DeviceCoverThd", u->id);
        }
        return true;
    }
    // For the client, the value at offset 16 is raised to payload plus trailer. On the recording
    // path the head keeps the bare payload length, and the total is carried in the media tag.
    PutU32LE(frame + 16, len + uint32_t(sizeof u->position));
    if (StreamSendAll(u->clientSock, frame, int(total), kCoverReadBudgetMs) != 1) {
        PutLogs("**** <Device> %s, Playback [%s] client disconnected\n", "DeviceCoverThd", u->id);
        // The clip entry is left as it is here, because Finish clears it together with the
        // playback socket when a client was waiting.
        return false;
    }
    PutLogs("<Device> [%s] Playback ---> %d\n", u->id, int(total));
    return true;
}

void EventRecord(Upload* u, const CoverUnit& e)
{
    char when[32];
    ToolGetTimeStrSet(time_t(e.eventTime), 5, when, sizeof when);
    PutLogs("\n\n<Device> %s, %s, Event(%d) <-- %s\n\n", "DeviceCoverThd", u->id,
            int(e.eventType), when);
    // A record without a time is logged but neither stored nor used as the resume point.
    if (e.eventTime == 0) {
        return;
    }
    double x = 0;
    double y = 0;
    const char* rmc = std::strstr(e.eventText, "$GPRMC");
    // A missing or undecodable sentence, or a coordinate of exactly 0, sets both values to 0. The
    // event is still stored, and no half position gets into the table.
    if (rmc == nullptr || gprmc_decode(rmc, &x, &y, nullptr, nullptr) != 1 || x == 0 || y == 0) {
        x = 0;
        y = 0;
    }
    if (gStreamMgr->db != nullptr) {
        LIB_insertEventsTableVehicle(gStreamMgr->db, u->id, int(e.eventType), when, x, y);
    }
    // This is the time of the last record received, not the greatest one. It advances even without
    // a database.
    u->lastEvent = time_t(e.eventTime);
}

void Receive(Upload* u)
{
    // One buffer serves the whole upload. Payloads are read at an offset of kFrameHeadSize, which
    // leaves room to write the head in front without moving the payload.
    std::vector<uint8_t> frame(kStreamChannelBufferSize);
    CoverReadFn read = [u](uint8_t* buf, int n, int budget_ms) {
        return StreamRecvFull(u->sock, buf, n, budget_ms);
    };
    StreamDevice* dev = u->dev;
    // An unknown kind is refused before any byte is read. The caller still closes the socket and
    // runs Finish, so the vehicle does not stay marked as covering.
    if (!CoverIsClip(u->kind) && !CoverIsEventRange(u->kind)) {
        PutLogs("**** <Device> %s Cover wrong type [0x%02X]\n", "DeviceCoverThd", u->kind);
        return;
    }
    for (;;) {
        CoverUnit unit = CoverReadUnit(read, u->kind, frame.data() + kFrameHeadSize);
        const char* what = CoverIsClip(u->kind) ? "Video" : "Event";
        switch (unit.kind) {
        case CoverUnitKind::kEnd:
            if (CoverIsClip(u->kind)) {
                PutLogs("<Device> %s, Video [%d][%s] Receive End\n", "DeviceCoverThd",
                        dev->index, u->id);
            } else {
                PutLogs("\n\n<Device> %s, Event [%d][%s] Receive End\n\n\n", "DeviceCoverThd",
                        dev->index, u->id);
            }
            return;
        case CoverUnitKind::kShort:
            PutLogs("**** <Device> %s, %s [%d][%s] Receive head failed, ret[%d] != %d\n",
                    "DeviceCoverThd", what, dev->index, u->id, unit.got,
                    CoverIsClip(u->kind) ? int(kFrameHeadSize) : int(kCoverEventRecordSize));
            ClearClipSock(dev);
            return;
        case CoverUnitKind::kBadSize:
            PutLogs("**** <Device> %s, Video [%d][%s] Receive data failed, data size(%d)\n",
                    "DeviceCoverThd", dev->index, u->id, unit.got);
            ClearClipSock(dev);
            return;
        case CoverUnitKind::kEvent:
            EventRecord(u, unit);
            if (TooLong(*u)) {
                return;
            }
            break;
        case CoverUnitKind::kFrame: {
            const FrameHead& h = unit.head;
            if (h.content == kContentGps) {
                // Zeroing first matters when the new payload is shorter than the trailer:
                // otherwise the tail of the previous position would remain behind it.
                std::memset(u->position, 0, sizeof u->position);
                std::memcpy(u->position, frame.data() + kFrameHeadSize,
                            h.length < sizeof u->position ? h.length : sizeof u->position);
                PutLogs("<Device> %s, GPS [%d][%s] <-- %d\n", "DeviceCoverThd", dev->index,
                        u->id, int(h.length));
                break;
            }
            // Other content values have been read in full by now, so skipping them keeps the
            // stream aligned on the next head.
            if (h.content != kContentVideo && h.content != kContentAudio) {
                break;
            }
            // CoverReadUnit reads the head into an array of its own, so the head is written again
            // here into the gap before the payload.
            FrameHeadEncode(h, frame.data());
            if (!ClipFrame(u, h, frame.data())) {
                return;
            }
            if (TooLong(*u)) {
                return;
            }
            break;
        }
        }
    }
}

void Finish(Upload* u)
{
    StreamDevice* dev = u->dev;
    // A clip played to a client is not marked as downloaded, and the bound device is left
    // untouched; only the slot's sockets and running mark are reset.
    if (u->client) {
        {
            OsaLock lock(&dev->DeviceMutex);
            if (dev->playbackSock > 0) {
                close(dev->playbackSock);
            }
            dev->playbackSock = 0;
            dev->Sock[kStreamClipSock] = 0;
        }
        dev->coverRunning = 0;   // the last touch of the slot
        return;
    }
    if (u->media) {
        time_t ref;
        {
            // Reading and zeroing the asking event's time in one hold of the lock makes it widen
            // this clip alone and not a later one.
            OsaLock lock(&dev->DeviceMutex);
            ref = dev->coverRefTime;
            dev->coverRefTime = 0;
        }
        time_t from = 0;
        time_t to = 0;
        int sec = 0;
        CoverMarkSpan(u->clipBegin, u->clipEnd, ref, gCoverSec, &from, &to, &sec);
        char ft[32];
        char tt[32];
        ToolGetTimeStrSet(from, 5, ft, sizeof ft);
        ToolGetTimeStrSet(to, 5, tt, sizeof tt);
        if (gStreamMgr->db != nullptr) {
            Db_MarkEventDone(gStreamMgr->db, u->id, ft, tt, sec);
        }
        PutLogs("<Device> %s, Mark download finished [%s] ~ [%s]\n", "DeviceCoverThd", ft, tt);
    }
    StreamMapBindDev(gStreamMgr, dev);
    {
        OsaLock bind(StreamBindMutex(gStreamMgr));
        BindDevice* b = BindFindById(gBindMgr, u->id);
        if (b == nullptr) {
            PutLogs("**** <Device> %s [%s] lost binding device\n", "DeviceCoverThd", u->id);
        } else {
            // Only an upload without media that delivered at least one timed event moves the
            // resume point; an empty or failed event range leaves the former value.
            if (!u->media && u->lastEvent > 0) {
                b->eventResumeTime = u->lastEvent;
            }
            // Cleared whatever the outcome, including an upload of a wrong kind.
            b->covering = 0;
        }
    }
    // The socket entry goes before the running mark: the device thread starts a receiver only
    // when a clip socket is set and none runs.
    {
        OsaLock lock(&dev->DeviceMutex);
        dev->Sock[kStreamClipSock] = 0;
    }
    dev->coverRunning = 0;
}

}  // namespace

// Up to three reads make one unit: the first 4 bytes, the rest of the head or record, and a clip's
// payload. Each has its own 3 s budget, so a slow unit can take about 9 s. After kShort or
// kBadSize the position in the stream is no longer known, so the caller has to stop.
CoverUnit CoverReadUnit(const CoverReadFn& read, int kind, uint8_t* payload)
{
    CoverUnit u;
    uint8_t head[kCoverEventRecordSize];
    size_t want = CoverIsClip(kind) ? kFrameHeadSize : kCoverEventRecordSize;
    // The end marker is tested on its own first four bytes: a vehicle that sends "3GDE" and
    // keeps the connection open is done at once.
    int got = read(head, 4, kCoverReadBudgetMs);
    if (got == 4 && std::memcmp(head, kEndMarker, 4) == 0) {
        u.kind = CoverUnitKind::kEnd;
        return u;
    }
    // If even the first four bytes are missing, no further read is tried. A negative result of the
    // second read counts as no bytes.
    if (got == 4) {
        int more = read(head + 4, int(want - 4), kCoverReadBudgetMs);
        got += more > 0 ? more : 0;
    }
    if (got < int(want)) {
        u.kind = CoverUnitKind::kShort;
        u.got = got < 0 ? 0 : got;
        return u;
    }
    if (!CoverIsClip(kind)) {
        u.kind = CoverUnitKind::kEvent;
        u.eventTime = GetU32LE(head + kEventTimeOff);
        u.eventType = GetU32LE(head + kEventTypeOff);
        // 96 bytes are copied and the 97th is set to NUL, which EventRecord relies on when it
        // searches the text.
        std::memcpy(u.eventText, head + kEventTextOff, sizeof u.eventText - 1);
        u.eventText[sizeof u.eventText - 1] = '\0';
        return u;
    }
    u.head = FrameHeadDecode(head);
    uint32_t len = u.head.length;
    // The announced length is unsigned, so 4000000000 is reported as INT32_MAX and not as a
    // negative number in the log.
    u.got = int(len > uint32_t(INT32_MAX) ? INT32_MAX : len);
    // The length is checked before the read because it comes from the sender and the payload area
    // holds no more than kFramePayloadMax bytes.
    if (len < 1 || len > kFramePayloadMax) {
        u.kind = CoverUnitKind::kBadSize;
        return u;
    }
    int n = read(payload, int(len), kCoverReadBudgetMs);
    if (n != int(len)) {
        u.kind = CoverUnitKind::kBadSize;
        return u;
    }
    u.kind = CoverUnitKind::kFrame;
    return u;
}

// With a capture of 1000 to 1010 and cover_sec 30, ref 990 gives 960 to 1010 and ref 1020 gives
// 1000 to 1050, both with a length of 50. A ref inside the capture changes nothing.
void CoverMarkSpan(time_t begin, time_t end, time_t ref, int cover_sec, time_t* from,
                   time_t* to, int* sec)
{
    if (ref > 0 && ref < begin) {
        begin = ref - cover_sec;
    }
    if (ref > 0 && end < ref) {
        end = ref + cover_sec;
    }
    *from = begin;
    *sec = int(end - begin);
    // The length in *sec is set before this test and is not adjusted to the replaced end: 1000 to
    // 1400 yields 400 there while the end becomes 1060.
    if (end - begin >= 1 && end - begin <= 299) {
        *to = end;
    } else {
        char t[32];
        ToolGetTimeStrSet(end, 5, t, sizeof t);
        PutLogs("**** <Device> %s, end time error [%s]\n", "DeviceCoverThd", t);
        *to = begin + 60;
    }
}

// The disk is chosen first, then the day file is made if missing, and the vehicle's entry is found
// or assigned. Failure leaves coverMapIndex at 0 or at its old value, so callers must go by the
// result and not by the index.
bool DeviceCover_SetCh(StreamDevice* dev, time_t clip_time)
{
    char mount[64];
    BKT_GetTargetPath(mount, sizeof mount);
    // Without a target path, the current disk of the mount list is used, provided at least one
    // disk is listed.
    if (mount[0] == '\0' && gbkt_mount_info.hddCnt > 0) {
        std::snprintf(mount, sizeof mount, "%s",
                      gbkt_mount_info.hddInfo[gbkt_mount_info.curHddIdx].mount_path);
    }
    if (mount[0] == '\0') {
        PutLogs("**** <%s> failed open rdb file:%s\n", "DeviceCover_SetCh", "(no disk)");
        dev->coverMapIndex = 0;
        return false;
    }
    char name[128];
    BktRdbName(name, sizeof name, mount, clip_time, true);
    std::string path = PlatformPath(name);
    char id[13];
    {
        // The id is copied and DeviceMutex released before the day-file lock is taken, so the two
        // are not held together here.
        OsaLock lock(&dev->DeviceMutex);
        std::memcpy(id, dev->id, sizeof id);
    }
    // Held from the existence test to the write of id_array, so two users of this lock cannot
    // assign entries from the same old contents.
    BktRdbLock lock(name);
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        std::string dir = PlatformPath(std::string(mount) + "/rdb");
        if (stat(dir.c_str(), &st) != 0) {
            if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
                PutLogs("**** <%s> failed create rdb directory:%s\n", "DeviceCover_SetCh",
                        dir.c_str());
                return false;
            }
            PutLogs("<%s> success create rdb directory:%s\n", "DeviceCover_SetCh", dir.c_str());
        }
        // Made at the size of a day file: the recorder refuses a short one.
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        // A file that could not be brought to full size is removed again, so the next attempt
        // creates it anew and does not find a short one.
        if (fd < 0 || ftruncate(fd, off_t(kRdbFileSize)) != 0) {
            if (fd >= 0) {
                close(fd);
                unlink(path.c_str());
            }
            PutLogs("**** failed create rdb file:%s\n", name);
            return false;
        }
        close(fd);
    }
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        PutLogs("**** <%s> failed open rdb file:%s\n", "DeviceCover_SetCh", name);
        dev->coverMapIndex = 0;
        return false;
    }
    uint8_t ids[X_IDX_ARRAY_SIZE] = {};
    if (!BktReadAt(fd, 0, ids, sizeof ids)) {
        PutLogs("**** <%s> MapIdx, failed read id_array data\n", "DeviceCover_SetCh");
        std::memset(ids, 0, sizeof ids);
    }
    // An id already listed keeps its index, so several clips of one vehicle on one day share the
    // entry.
    int idx = BktIdArrayFind(ids, id);
    bool changed = false;
    if (idx < 0) {
        idx = BktIdArrayAssign(ids, id, &changed);
    }
    if (idx < 0) {
        close(fd);
        PutLogs("**** <%s> id_array of %s is full, [%s]\n", "DeviceCover_SetCh", name,
                LogPeerText(id).c_str());
        return false;
    }
    PutLogs("<%s> Found [%s] id[%s], idx = [%d]\n", "DeviceCover_SetCh", name,
            LogPeerText(id).c_str(), idx);
    bool ok = true;
    // The array is written back only when an entry was added. If that write fails, the new index
    // is not put into the slot, since no other user of the file would know it.
    if (changed && !BktWriteAt(fd, 0, ids, sizeof ids)) {
        PutLogs("**** <%s> failed write id_array.\n", "DeviceCover_SetCh");
        ok = false;
    }
    close(fd);
    if (ok) {
        dev->coverMapIndex = idx;
    }
    return ok;
}

bool StreamServer_CheckIsCover(int sock, uint8_t* buf, const sockaddr_in* peer, StreamMgr* mgr)
{
    (void)peer;
    char head_id[13] = {};
    std::memcpy(head_id, buf, 12);
    StreamDevice* dev = nullptr;
    CoverHead c;
    // The first slot with a matching id and a free clip entry is taken. A slot that is already
    // receiving is passed over, so a second upload for the same vehicle normally ends with false.
    for (int i = 0; i < kStreamSlotCount && dev == nullptr; ++i) {
        StreamDevice* d = mgr->slots[i];
        if (d == nullptr) {
            continue;
        }
        OsaLock lock(&d->DeviceMutex);
        if (d->Sock[kStreamClipSock] != 0 || !StreamIdMatch(d->id, head_id)) {
            continue;
        }
        dev = d;
        int got = StreamLoginRecv(mgr, sock, buf, kServiceHeadSize, kCoverHeadRestBytes,
                                  kCoverHeadBudgetMs);
        if (got != kCoverHeadRestBytes) {
            PutLogs("**** <Device> %s, Service_Head %d/%d Data isn't enough\n",
                    "StreamServer_CheckIsCover", got < 0 ? 0 : got, kCoverHeadRestBytes);
            HexDumpBytes(buf, int(kCoverHeadSize));
            close(sock);
            return true;
        }
        c = CoverHeadDecode(buf);
        // The kind is stored before the socket is, and the device thread starts a receiver only
        // once it sees the socket, so DeviceCoverThd finds the kind in place.
        d->coverType = c.kind;
        char bt[32];
        char et[32];
        ToolGetTimeStrSet(time_t(c.begin), 5, bt, sizeof bt);
        ToolGetTimeStrSet(time_t(c.end), 5, et, sizeof et);
        PutLogs("<Device> %s, got head, CoverType = [%d]\n", "StreamServer_CheckIsCover",
                int(c.kind));
        PutLogs("\n\ndeviceid = [%s]\n", LogPeerText(c.device_id).c_str());
        PutLogs("dst_startTime = [%s]\n", bt);
        PutLogs("dst_endTime = [%s]\n", et);
        PutLogs("SerialNumber_Server = [%d]\n", int(c.serial));
        PutLogs("source = [%d]\n", int(c.kind));
        PutLogs("FileSize = [%d]\n", int(c.file_size));
        PutLogs("timezone_bias = [%d]\n\n\n", int(c.tz_bias));
    }
    if (dev == nullptr) {
        // Reached only when no slot matched, which means nothing beyond the first 16 bytes was
        // read and the socket still belongs to the caller.
        return false;
    }
    StreamMapBindDev(mgr, dev);
    bool stored = false;
    {
        OsaLock bind(StreamBindMutex(mgr));
        OsaLock lock(&dev->DeviceMutex);
        BindDevice* b = BindFindById(mgr->services.bind, dev->id);
        // DeviceMutex was released after the head was read, so the clip entry is tested again
        // before the socket is stored. A vehicle without a bound device is turned away too.
        if (b != nullptr && dev->Sock[kStreamClipSock] == 0) {
            b->tzOffset = int64_t(c.tz_bias);
            dev->Sock[kStreamClipSock] = sock;
            dev->clipIsUpload = 1;
            dev->coverRefTime = b->coverRefTime;
            stored = true;
        }
    }
    if (!stored) {
        close(sock);
        return true;
    }
    SocketSetTimeout(sock, 5, 5);
    // The wake-up follows the storing of the socket; done earlier, the device thread could look
    // and find no clip to start on.
    StreamWakeDevice(dev);
    return true;
}

void* DeviceCoverThd(void* slot)
{
    // The thread is detached because nothing joins it; its end shows in coverRunning.
    pthread_detach(pthread_self());
    auto* dev = static_cast<StreamDevice*>(slot);
    Upload u{};
    u.dev = dev;
    {
        // Socket, kind, id and playback socket are copied in one hold of the lock, so they
        // describe the same upload.
        OsaLock lock(&dev->DeviceMutex);
        std::memcpy(u.id, dev->id, sizeof u.id);
        u.sock = dev->Sock[kStreamClipSock];
        u.kind = dev->coverType;
        u.clientSock = dev->playbackSock;
    }
    u.client = u.clientSock > 0;
    u.started = ClockNow();
    // Without a socket nothing is received, but Finish still runs, since the running mark and the
    // covering state must be cleared either way.
    if (u.sock > 0) {
        PutLogs("<Device> %s, [%d][%s] Receive Begin\n", "DeviceCoverThd", dev->index, u.id);
        Receive(&u);
        close(u.sock);
    }
    Finish(&u);
    return nullptr;
}
