// Clip and event-range uploads: the unit reader on golden and malformed streams (heads in
// pieces, cut short, bad lengths, "3GDE" inside a payload, event texts without a NUL), the
// marked span, and the receiver thread over a socket pair against the emulated disk, the media
// ring, the bound-device table and the Events table.
#include "stream/stream_cover.h"

#include <sqlite3.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "foundation/database.h"
#include "foundation/media_buffer.h"
#include "foundation/time_text.h"
#include "storage/bkt_format.h"
#include "storage/rec_fixture.h"
#include "vcp/bind_event.h"

namespace {

// A reader over bytes handed out in pieces of at most `piece`.
CoverReadFn MemReader(const std::vector<uint8_t>& bytes, size_t* pos, size_t piece)
{
    // Bytes and pos are held by reference, so both must outlive the reader, and pos carries the
    // place from one call to the next. The count returned is below n only when the bytes run out,
    // which is how a cut stream shows itself. A request for 36 with piece 7 is filled by five
    // copies of 7 and one of 1.
    return [&bytes, pos, piece](uint8_t* buf, int n, int) {
        int got = 0;
        while (got < n && *pos < bytes.size()) {
            size_t take = std::min({piece, size_t(n - got), bytes.size() - *pos});
            std::memcpy(buf + got, bytes.data() + *pos, take);
            *pos += take;
            got += int(take);
        }
        return got;
    };
}

// The head's length comes from the payload, so frames built here are consistent. Tests that need a
// wrong length overwrite the four bytes at offset 16 afterwards, or shorten the vector.
std::vector<uint8_t> UpFrame(uint32_t sec, uint8_t content, std::vector<uint8_t> payload,
                           uint8_t type = 'V')
{
    FrameHead h;
    h.sec = sec;
    h.length = uint32_t(payload.size());
    h.content = content;
    h.channel = 1;
    h.type = type;
    h.fps = 25;
    std::vector<uint8_t> out(kFrameHeadSize);
    FrameHeadEncode(h, out.data());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

std::vector<uint8_t> EventRec(uint32_t t, uint32_t type, const std::string& text)
{
    // The record starts zeroed, so a short text is followed by NULs. A text of 96 characters fills
    // its field and leaves no NUL in it; longer ones are cut to 96.
    std::vector<uint8_t> r(kCoverEventRecordSize, 0);
    PutU32LE(r.data() + 12, t);
    PutU32LE(r.data() + 16, type);
    std::memcpy(r.data() + 32, text.data(), std::min(text.size(), size_t(96)));
    return r;
}

void Append(std::vector<uint8_t>* a, const std::vector<uint8_t>& b)
{
    a->insert(a->end(), b.begin(), b.end());
}

// This marker stands where the next frame head or event record would begin, so it ends both clip
// and event streams.
const std::vector<uint8_t> kEnd = {'3', 'G', 'D', 'E'};

TEST(CoverReader, UnitsWholeOrInPiecesAndTheEndMarker)
{
    std::vector<uint8_t> up;
    std::vector<uint8_t> key = {0, 0, 0, 1, 0x67, 1, 2, 3};
    // "3GDE" inside a payload is data, not the end.
    std::vector<uint8_t> tricky = {'3', 'G', 'D', 'E', 9, 9};
    Append(&up, UpFrame(100, 1, key));
    Append(&up, UpFrame(101, 1, tricky));
    Append(&up, kEnd);
    // The same stream has to give the same units however the copies are split: single bytes,
    // pieces that straddle the head, pieces of exactly one 36-byte head, and everything at once.
    for (size_t piece : {size_t(1), size_t(7), size_t(36), size_t(4096)}) {
        SCOPED_TRACE(piece);
        size_t pos = 0;
        CoverReadFn read = MemReader(up, &pos, piece);
        // One buffer serves each read and is overwritten by the next, so a payload must be checked
        // before the following CoverReadUnit call.
        std::vector<uint8_t> payload(kFramePayloadMax);
        CoverUnit a = CoverReadUnit(read, 4, payload.data());
        ASSERT_EQ(a.kind, CoverUnitKind::kFrame);
        EXPECT_EQ(a.head.sec, 100u);
        EXPECT_EQ(std::vector<uint8_t>(payload.begin(), payload.begin() + 8), key);
        CoverUnit b = CoverReadUnit(read, 4, payload.data());
        ASSERT_EQ(b.kind, CoverUnitKind::kFrame);
        EXPECT_EQ(std::vector<uint8_t>(payload.begin(), payload.begin() + 6), tricky);
        EXPECT_EQ(CoverReadUnit(read, 4, payload.data()).kind, CoverUnitKind::kEnd);
    }
}

TEST(CoverReader, MalformedStreamsEndTheUpload)
{
    std::vector<uint8_t> payload(kFramePayloadMax);
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        int kind;
        CoverUnitKind want;
        // For kShort this is the number of bytes that came. For kBadSize it is the length the head
        // announced, held to INT32_MAX.
        int got;
    };
    std::vector<uint8_t> cut = UpFrame(1, 1, {1, 2, 3});
    cut.resize(20);
    std::vector<uint8_t> zero = UpFrame(1, 1, {});
    std::vector<uint8_t> huge = UpFrame(1, 1, {1});
    // 2^31 does not fit in a signed int, so the expected value is INT32_MAX and not a negative
    // number.
    PutU32LE(huge.data() + 16, 0x80000000u);
    std::vector<uint8_t> over = UpFrame(1, 1, {1});
    PutU32LE(over.data() + 16, kFramePayloadMax + 1);
    std::vector<uint8_t> shortpay = UpFrame(1, 1, {1, 2, 3, 4});
    // The head still announces 4 bytes but only 3 follow. The expected result is kBadSize with got
    // 4, the announced length, not the 3 bytes received.
    shortpay.resize(shortpay.size() - 1);
    std::vector<uint8_t> shortrec = EventRec(5, 2, "x");
    shortrec.resize(100);
    const Case cases[] = {
        {"empty", {}, 4, CoverUnitKind::kShort, 0},
        {"head stops after 20 bytes", cut, 4, CoverUnitKind::kShort, 20},
        {"payload length 0", zero, 4, CoverUnitKind::kBadSize, 0},
        {"payload length 2^31", huge, 4, CoverUnitKind::kBadSize, INT32_MAX},
        {"payload length above the limit", over, 1, CoverUnitKind::kBadSize,
         int(kFramePayloadMax + 1)},
        {"payload cut short", shortpay, 4, CoverUnitKind::kBadSize, 4},
        {"event record cut short", shortrec, 5, CoverUnitKind::kShort, 100},
        {"end marker at once (events)", kEnd, 8, CoverUnitKind::kEnd, 0},
        {"three bytes of the marker", {'3', 'G', 'D'}, 4, CoverUnitKind::kShort, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts its own stream from the first byte, so a broken one cannot shift the
        // next.
        size_t pos = 0;
        CoverUnit u = CoverReadUnit(MemReader(c.bytes, &pos, 5), c.kind, payload.data());
        EXPECT_EQ(u.kind, c.want);
        EXPECT_EQ(u.got, c.got);
    }
    // An event text that fills its field without a NUL is cut, not read past.
    std::vector<uint8_t> full = EventRec(7, 3, std::string(96, 'A'));
    size_t pos = 0;
    CoverUnit e = CoverReadUnit(MemReader(full, &pos, 128), 5, payload.data());
    ASSERT_EQ(e.kind, CoverUnitKind::kEvent);
    EXPECT_EQ(e.eventTime, 7u);
    EXPECT_EQ(e.eventType, 3u);
    EXPECT_EQ(std::string(e.eventText), std::string(96, 'A'));
}

TEST(CoverSpan, WidenedToTheAskingEvent)
{
    const time_t t10 = 1765015200;   // 10:00:00 UTC
    time_t from = 0;
    time_t to = 0;
    int sec = 0;
    // The event lies before the begin, so the span starts 15 s ahead of the event: -10 - 15 = -25.
    // The length is then 25 + 19 = 44 s.
    CoverMarkSpan(t10, t10 + 19, t10 - 10, 15, &from, &to, &sec);   // event 09:59:50
    EXPECT_EQ(from, t10 - 25);
    EXPECT_EQ(to, t10 + 19);
    EXPECT_EQ(sec, 44);
    // An event inside the clip does not move the start, although 10 - 15 would reach 5 s before
    // the begin.
    CoverMarkSpan(t10, t10 + 19, t10 + 10, 15, &from, &to, &sec);   // event 10:00:10
    EXPECT_EQ(from, t10);
    EXPECT_EQ(to, t10 + 19);
    // With begin equal to end, the end is set 60 s later, while the reported length stays 0.
    CoverMarkSpan(t10, t10, 0, 15, &from, &to, &sec);               // one instant: begin + 60
    EXPECT_EQ(to, t10 + 60);
    EXPECT_EQ(sec, 0);
}

// The receiver against the emulated disk.
class CoverRecv : public RecDisk {
public:
    void SetUp() override
    {
        RecDisk::SetUp();
        MakeBaskets("/media/sda1", 2);
        ASSERT_EQ(BKTREC_getTargetDisk(), 1);
        ASSERT_TRUE(InitBufferChunk(&gMediaBuf, 4u << 20));
        ASSERT_EQ(LIB_openDataBase("/media/sda1/gps.db", &db_), 0);
        // The manager only borrows the database, the bound list and its mutex from this fixture,
        // so TearDown has to clear these pointers before it closes what they point to.
        gStreamMgr->db = db_;
        gStreamMgr->bindList = &gBindMgr->deviceList;
        gStreamMgr->bindMutex = &gBindMgr->BindMutex;
        // The tests' numbers rest on this value: the clip test's span starts 15 s before the
        // asking event, and an endless upload is stopped after 2 x 15 s.
        gCoverSec = 15;
        BindManagerInitTables(gBindMgr);
        HeartbeatBody b;
        std::snprintf(b.id, sizeof b.id, "TT000001");
        MdvrHead h;
        sockaddr_in from{};
        // Upload and Bound use the result of BindFindById without a null check, so this record
        // must exist before either runs.
        ASSERT_EQ(BindThd_Renew(gBindMgr, &h, &b, &from, nullptr, false, 1), 1);
        dev_ = new StreamDevice();
        // The index shows up in the log tags, which is why the tests look for "[3][TT000001]".
        dev_->index = 3;
        std::snprintf(dev_->id, sizeof dev_->id, "TT000001");
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0);
    }
    void TearDown() override
    {
        // Upload sets this to -1 when it closes the vehicle's end, so only an end left open is
        // closed here.
        if (fds_[1] >= 0) {
            close(fds_[1]);
        }
        gStreamMgr->db = nullptr;
        gStreamMgr->bindList = nullptr;
        gStreamMgr->bindMutex = nullptr;
        BindManagerQuit(gBindMgr);
        LIB_closeDataBase(db_);
        FreeBufferChunk(&gMediaBuf);
        // The receiver thread works on this object. It may be deleted only because Upload has
        // waited for coverRunning to become 0.
        delete dev_;
        RecDisk::TearDown();
    }
    // Runs one upload of kind with the bytes written by the vehicle; waits for its end.
    void Upload(int kind, const std::vector<uint8_t>& bytes, bool close_after = true)
    {
        // The socket, the kind and the running mark are set before the thread starts, as it works
        // from this device. The socket is handed over with it and the field must read 0 at the
        // end.
        dev_->Sock[kStreamClipSock] = fds_[0];
        dev_->coverType = kind;
        dev_->coverRunning = kind;
        {
            // The lock ends with this block, before the thread is created, so the receiver can
            // take the same mutex.
            OsaLock lock(&gBindMgr->BindMutex);
            BindFindById(gBindMgr, "TT000001")->covering = kind;
        }
        pthread_t t;
        // The thread is not joined; coverRunning going back to 0 is the sign that it is done.
        ASSERT_EQ(pthread_create(&t, nullptr, DeviceCoverThd, dev_), 0);
        if (!bytes.empty()) {
            // Sending starts after the receiver does, so an upload larger than the socket buffer
            // is drained while this blocking call runs.
            ASSERT_EQ(send(fds_[1], bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
        }
        // Bytes already sent can still be read after the close; then the receiver sees the end of
        // the stream. Cut uploads therefore end without waiting for more data.
        if (close_after) {
            close(fds_[1]);
            fds_[1] = -1;
        }
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (dev_->coverRunning != 0 && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_EQ(dev_->coverRunning, 0);
        EXPECT_EQ(dev_->Sock[kStreamClipSock], 0);
    }
    template <typename F>
    auto Bound(F f)
    {
        // The record is looked up and used under the mutex, so f should return a plain value and
        // not the pointer.
        OsaLock lock(&gBindMgr->BindMutex);
        return f(BindFindById(gBindMgr, "TT000001"));
    }
    int Count(const std::string& sql)
    {
        // The buffer starts empty, so a query that writes nothing counts as 0.
        char out[32] = "";
        LIB_QueryString(db_, sql.c_str(), out, sizeof out);
        return std::atoi(out);
    }
    std::vector<MediaRecord> Ring()
    {
        std::vector<MediaRecord> out;
        std::vector<uint8_t> data(kStreamChannelBufferSize + 256);
        MediaRecord r;
        // Records are taken out as they are read, so a second call returns only what was added
        // since.
        while (TakeMediaBuf(&gMediaBuf, &r, data.data(), uint32_t(data.size())) == 1) {
            out.push_back(r);
        }
        return out;
    }
    bool Logged(const std::string& text)
    {
        // The receiver logs from its own thread, so the list is read under its mutex. Lines from
        // earlier uploads in the same test are still in it.
        std::lock_guard<std::mutex> g(log_mu_);
        for (const std::string& l : log_) {
            if (l.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    // Alarm rows and expected log lines both use this form, so their times compare as equal text.
    std::string Text(time_t t) { return ToolGetTimeStr(t, 5); }
    void Alarm(time_t t)
    {
        ASSERT_EQ(LIB_insertEventsTableVehicle(db_, "TT000001", 2, Text(t).c_str(), 0, 0), 0);
    }
    std::string CoverFile()
    {
        char n[128];
        BktRdbName(n, sizeof n, "/media/sda1", kT0, true);
        return n;
    }

    sqlite3* db_ = nullptr;
    StreamDevice* dev_ = nullptr;
    // Entry 0 is the receiver's end and entry 1 the vehicle's. Upload uses up the pair, so a test
    // with another upload must make a new one.
    int fds_[2] = {-1, -1};
};

TEST_F(CoverRecv, EndMarkerAtOnceRecordsAndMarksNothing)
{
    // This alarm would be there to mark, but with no frame received there is no span, so its
    // Download stays 0.
    Alarm(kT0);
    Upload(4, kEnd);
    EXPECT_TRUE(Logged("Video [3][TT000001] Receive End"));
    EXPECT_TRUE(Ring().empty());
    EXPECT_EQ(Count("SELECT COUNT(*) FROM Events WHERE Download > 0"), 0);
    EXPECT_EQ(Bound([](BindDevice* b) { return b->covering; }), 0);
}

TEST_F(CoverRecv, ClipIsRecordedAsClipDataAndItsWidenedSpanMarked)
{
    const time_t begin = kT0;   // 06:00:00
    // The asking event is 10 s before the first frame, so the span runs from begin - 25 to begin +
    // 19. The alarm at begin - 10 falls inside it, the one at begin - 40 outside.
    dev_->coverRefTime = begin - 10;
    Alarm(begin - 10);           // the asking alarm, inside the widened span
    Alarm(begin - 40);           // before it: not covered
    std::vector<uint8_t> up;
    std::string rmc = "$GPRMC,060000.000,A,2404.7163,N,12031.7121,E,0.34,338.57,061225,,,A*62";
    // This position frame has time 0 and gives no record of its own: 22 frames are sent and 21
    // recorded.
    Append(&up, UpFrame(0, 4, std::vector<uint8_t>(rmc.begin(), rmc.end())));
    for (int i = 0; i < 20; ++i) {
        // In H.264, 0x67 is a sequence parameter set and 0x41 a slice of a non-key picture, so the
        // first frame must be tagged 0 and the others 1.
        Append(&up, UpFrame(uint32_t(begin + i), 1, {0, 0, 0, 1, uint8_t(i == 0 ? 0x67 : 0x41), 5}));
    }
    Append(&up, UpFrame(uint32_t(begin + 19), 2, {1, 2, 3}, 'A'));
    Append(&up, kEnd);
    Upload(4, up);
    std::vector<MediaRecord> ring = Ring();
    ASSERT_EQ(ring.size(), 21u);
    EXPECT_EQ(ring[0].event_mark, 101u);
    EXPECT_EQ(ring[0].map_index, 0);
    EXPECT_EQ(ring[0].tag.kind, 0);   // key frame
    EXPECT_EQ(ring[1].tag.kind, 1);
    EXPECT_EQ(ring[20].tag.kind, 3);  // audio
    // Each stored frame grows by 80 bytes after its payload. The client test sees the same 80
    // bytes without any position frame sent.
    EXPECT_EQ(ring[0].data_len, kFrameHeadSize + 6 + 80);
    // The "_COVER" day file names the vehicle in entry 0 and has a day file's size.
    std::vector<uint8_t> img = ReadAll(CoverFile());
    ASSERT_EQ(img.size(), kRdbFileSize);
    // The id entry is 16 bytes wide, and the comparison includes its NUL padding.
    EXPECT_EQ(std::memcmp(img.data(), "TT000001\0\0\0\0\0\0\0\0", 16), 0);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM Events WHERE Download = 1 AND Sec = 44"), 1);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM Events WHERE Download = 0"), 1);
    EXPECT_TRUE(Logged("Mark download finished [" + Text(begin - 25) + "] ~ [" +
                       Text(begin + 19) + "]"));
    EXPECT_EQ(Bound([](BindDevice* b) { return b->covering; }), 0);
}

TEST_F(CoverRecv, FrameMoreThan60SecondsAfterTheBeginStopsTheUpload)
{
    std::vector<uint8_t> up;
    Append(&up, UpFrame(uint32_t(kT0), 1, {0, 0, 0, 1, 0x67}));
    // 61 s is just over the limit. Neither this frame nor the one after it is recorded, while the
    // first one stays.
    Append(&up, UpFrame(uint32_t(kT0 + 61), 1, {0, 0, 0, 1, 0x41}));
    Append(&up, UpFrame(uint32_t(kT0 + 62), 1, {0, 0, 0, 1, 0x41}));
    Upload(4, up);
    EXPECT_TRUE(Logged("Recv the timestamp out of the range"));
    EXPECT_EQ(Ring().size(), 1u);
}

TEST_F(CoverRecv, FullCoverIdArrayStopsAtTheFirstFrame)
{
    // CoverFile gives the path without the emulated root, so root_ is put in front by hand here.
    mkdir((root_ + "/media/sda1/rdb").c_str(), 0755);
    std::vector<uint8_t> img(kRdbFileSize, 0);
    // Twenty entries of 16 bytes, OTHER000 to OTHER019, take up the whole id array, and none
    // belongs to TT000001. The upload then finds neither its own entry nor a free one.
    for (int i = 0; i < 20; ++i) {
        std::snprintf(reinterpret_cast<char*>(img.data() + 16 * i), 16, "OTHER%03d", i);
    }
    WriteText(CoverFile(), std::string(img.begin(), img.end()));
    std::vector<uint8_t> up;
    Append(&up, UpFrame(uint32_t(kT0), 1, {0, 0, 0, 1, 0x67}));
    Append(&up, UpFrame(uint32_t(kT0 + 1), 1, {0, 0, 0, 1, 0x41}));
    Upload(4, up);
    EXPECT_TRUE(Ring().empty());
    EXPECT_TRUE(Logged("is full"));
}

TEST_F(CoverRecv, EventRangeStoresEachRecordAndTheResumeTime)
{
    std::vector<uint8_t> up;
    // The sentence must be found behind the leading "xx". 2404.7163 N means 24 degrees 4.7163
    // minutes, about 24.0786, and 12031.7121 E is about 120.5285, so this is the one row above 24
    // and 120.
    Append(&up, EventRec(uint32_t(kT0 - 300), 2,
                         "xx$GPRMC,060000.000,A,2404.7163,N,12031.7121,E,0.34,338.57,061225,,,A*62"));
    Append(&up, EventRec(uint32_t(kT0 - 200), 3, std::string(96, 'Z')));   // no NUL, no RMC
    Append(&up, EventRec(uint32_t(kT0 - 100), 2, ""));
    Append(&up, EventRec(0, 2, ""));   // a time of 0 is only logged
    Append(&up, kEnd);
    Upload(5, up);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM Events WHERE DeviceID = 'TT000001'"), 3);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM Events WHERE VehicleX > 24 AND VehicleY > 120"), 1);
    // The resume time is that of the last record with a real time; the record with time 0 after it
    // must not reset it.
    EXPECT_EQ(Bound([](BindDevice* b) { return long(b->eventResumeTime); }), long(kT0 - 100));
    EXPECT_TRUE(Logged("Event [3][TT000001] Receive End"));
}

TEST_F(CoverRecv, BrokenUploadsEndOnlyThemselvesAndKeepWhatCame)
{
    std::vector<uint8_t> head_cut = UpFrame(uint32_t(kT0), 1, {0, 0, 0, 1, 0x67});
    std::vector<uint8_t> second = UpFrame(uint32_t(kT0 + 1), 1, {0, 0, 0, 1, 0x41});
    // The second head stops after 20 of its 36 bytes, which gives the "ret[20] != 36" line.
    second.resize(20);
    Append(&head_cut, second);
    Upload(4, head_cut);
    EXPECT_TRUE(Logged("Receive head failed, ret[20] != 36"));
    EXPECT_EQ(Ring().size(), 1u);   // the frame before the break stays recorded

    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0);
    std::vector<uint8_t> zero = UpFrame(uint32_t(kT0), 1, {});
    Upload(4, zero);
    EXPECT_TRUE(Logged("Receive data failed, data size(0)"));

    // An upload that never ends: stopped 2 x 15 s after its start (clock moved).
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0);
    std::atomic<bool> done{false};
    std::thread mover([this, &done] {
        // Each frame carries the same time, so the 60 s range check never fires and only the
        // running time can end this upload.
        std::vector<uint8_t> f = UpFrame(uint32_t(kT0), 1, {0, 0, 0, 1, 0x67});
        // Each round moves the clock 100 ms, so 30 s takes about 300 rounds; the cap of 1000 keeps
        // the loop finite. A failed send means the receiver has closed its end.
        for (int i = 0; i < 1000 && !done; ++i) {
            if (send(fds_[1], f.data(), f.size(), MSG_NOSIGNAL) < 0) {
                break;
            }
            ClockAdvanceMs(100);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    // The vehicle's end stays open because the mover is still sending on it, and a close would end
    // the stream before the time limit.
    Upload(4, {}, false);
    // The flag is set before the join so the mover leaves its loop early, and the join must come
    // before done goes out of scope.
    done = true;
    mover.join();
    EXPECT_TRUE(Logged("Running too long time of covering procedure, forced stop"));
}

TEST_F(CoverRecv, WaitingClientGetsTheFramesAndItsDisconnectEndsTheUpload)
{
    int client[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, client), 0);
    // With a client socket set, frames go to the client instead of the media ring, which must stay
    // empty.
    dev_->playbackSock = client[0];
    std::vector<uint8_t> up;
    Append(&up, UpFrame(uint32_t(kT0), 1, {0, 0, 0, 1, 0x67}));
    Append(&up, kEnd);
    Upload(4, up);
    std::vector<uint8_t> got(kFrameHeadSize + 5 + 80);
    ASSERT_EQ(recv(client[1], got.data(), got.size(), MSG_WAITALL), ssize_t(got.size()));
    // The length in the forwarded head covers the 80 added bytes: 5 becomes 85, so the client can
    // still find the next head.
    EXPECT_EQ(GetU32LE(got.data() + 16), 5u + 80u);
    EXPECT_TRUE(Ring().empty());
    EXPECT_EQ(dev_->playbackSock, 0);

    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0);
    int gone[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, gone), 0);
    // The client's far end is closed before the upload starts, so the receiver meets the
    // disconnect while forwarding.
    close(gone[1]);
    dev_->playbackSock = gone[0];
    Upload(4, up);
    EXPECT_TRUE(Logged("Playback [TT000001] client disconnected"));
    close(client[1]);
}

}  // namespace
