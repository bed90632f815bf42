// Vehicle alarms and clip scheduling: the event list of 50 and its APP_EventItem records, the
// alarm pushes by raw type (received by a cloud stand-in), the "stop" 60 s after the last
// event, the scheduling pass (event range from 30 days back, clip turns, kinds 5/8 for VCP and
// 5 for MDVR, nothing while covering or without a time zone), at most four clip requests, the
// upload marks and the file-list pass. The bind manager's tables run without its threads; the
// test drives datagrams and passes itself and moves the clock.
#include "vcp/bind_event.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <string>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/time_text.h"
#include "monitor/app_eventnotify.h"
#include "monitor/push_sink.h"
#include "netsvc/users.h"
#include "vcp/vcp_fixture.h"

namespace {

using vcptest::SetConf;

constexpr time_t kNow = 1700000000;

class EventTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        gLogDebugEnable = 0;
        ClockSet(kNow);
        std::snprintf(gWanIp, sizeof gWanIp, "127.0.0.1");
        gStreamPort = 18900;
        gCoverSec = 15;
        BindManagerInitTables(gBindMgr);
        server_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(server_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t alen = sizeof a;
        getsockname(server_, reinterpret_cast<sockaddr*>(&a), &alen);
        gBindMgr->sock = server_;
        vehicle_ = std::make_unique<vcptest::Vehicle>(ntohs(a.sin_port));
        alen = sizeof from_;
        getsockname(vehicle_->sock(), reinterpret_cast<sockaddr*>(&from_), &alen);
        ASSERT_EQ(LIB_openDataBase("/media/sda1/gps.db", &db_), 0);
        gBindMgr->db = db_;
        SetConf("protocol.cloud.enable", "1");
        SetConf("protocol.cloud.ip", "127.0.0.1");
        SetConf("protocol.cloud.port", std::to_string(sink_.port()));
        std::snprintf(gUserName[0], sizeof gUserName[0], "ann");
        std::snprintf(gUserDevices[0], sizeof gUserDevices[0], "TT000001 TT000002");
        std::snprintf(gUserName[1], sizeof gUserName[1], "bob");
        std::snprintf(gUserDevices[1], sizeof gUserDevices[1], "TT000001");
        ASSERT_EQ(PushMgrStart(gPushMgr), 1);
    }
    void TearDown() override
    {
        PushMgrQuit(gPushMgr);
        gBindMgr->sock = -1;   // closed here, not by the manager
        BindManagerQuit(gBindMgr);
        close(server_);
        gBindMgr->db = nullptr;
        LIB_closeDataBase(db_);
        for (int i = 0; i < kMaxUsers; ++i) {
            gUserName[i][0] = '\0';
            gUserDevices[i][0] = '\0';
        }
        ClockReset();
        gLogDebugEnable = 1;
    }
    void Deliver(std::string text) { Deliver(std::vector<uint8_t>(text.begin(), text.end())); }
    void Deliver(std::vector<uint8_t> d)
    {
        size_t len = d.size();
        d.resize(len + 64);
        BindHandleDatagram(gBindMgr, d.data(), len, d.size(), &from_, server_);
    }
    void Bind(const std::string& id, bool vcp = true)
    {
        if (vcp) {
            Deliver(vcptest::Hb(id, 1, false));
        } else {
            Deliver(vcptest::MdvrHeartbeat(id.c_str(), 1));
        }
        vehicle_->Drain();
    }
    void Event(const char* id, uint32_t raw)
    {
        EventBody b;
        std::snprintf(b.id, sizeof b.id, "%s", id);
        b.time = uint32_t(ClockNow());
        b.type = raw;
        std::vector<uint8_t> pkt(kEventPacketSize);
        EventEncode(7, b, pkt.data());
        Deliver(pkt);
    }
    template <typename F>
    auto WithDevice(const std::string& id, F f)
    {
        OsaLock lock(&gBindMgr->BindMutex);
        BindDevice* d = BindFindById(gBindMgr, id.c_str());
        EXPECT_NE(d, nullptr);
        return f(d);
    }
    void AlarmRow(const char* id, int type, time_t t)
    {
        char when[32];
        ToolGetTimeStrSet(t, 5, when, sizeof when);
        ASSERT_EQ(LIB_insertEventsTableVehicle(db_, id, type, when, 0, 0), 0);
    }
    int RowInt(const std::string& sql)
    {
        char out[32] = "";
        LIB_QueryString(db_, sql.c_str(), out, sizeof out);
        return std::atoi(out);
    }
    // Upload requests the vehicle received now: VCP A10 texts as "T B E", MDVR 37 likewise.
    std::vector<std::string> Asks()
    {
        std::vector<std::string> out;
        std::vector<uint8_t> d;
        while (vehicle_->Recv(&d, 50)) {
            std::string s(d.begin(), d.end());
            if (s.find("M:A10\n") != std::string::npos) {
                VcpMessage m;
                std::vector<uint8_t> buf(d);
                buf.resize(d.size() + 64);
                if (VcpParse(buf.data(), d.size(), buf.size(), &m)) {
                    out.push_back(std::to_string(VcpNumber(buf.data(), m, 'T')) + " " +
                                  std::to_string(VcpNumber(buf.data(), m, 'B')) + " " +
                                  std::to_string(VcpNumber(buf.data(), m, 'E')));
                }
            } else if (d.size() == kUploadReqPacketSize && GetU32LE(d.data() + 12) == 37) {
                UploadReqBody b = UploadReqDecode(d.data(), d.size());
                out.push_back(std::to_string(b.kind) + " " + std::to_string(b.begin) + " " +
                              std::to_string(b.end) + " tz" + std::to_string(b.tz));
            }
        }
        return out;
    }

    vcptest::Sandbox sandbox_;
    pztest::PushSink sink_;
    int server_ = -1;
    std::unique_ptr<vcptest::Vehicle> vehicle_;
    sockaddr_in from_{};
    sqlite3* db_ = nullptr;
};

std::string Num(time_t t) { return std::to_string(long(t)); }

TEST_F(EventTest, ListKeepsTheNewest50AndHandsThemOutAsEventItems)
{
    for (int i = 0; i <= 50; ++i) {
        char id[16];
        std::snprintf(id, sizeof id, "EV%06d", i);
        Event(id, i == 1 ? 7u : 99u);
    }
    // Every MDVR event is answered with its head.
    std::vector<uint8_t> ack;
    ASSERT_TRUE(vehicle_->Recv(&ack, 1000));
    EXPECT_EQ(ack.size(), kMdvrHeadSize);
    EXPECT_EQ(BindEventCount(gBindMgr), 50);

    std::vector<uint8_t> out(60 * kAppEventItemSize, 0xEE);
    ClockAdvanceMs(5000);
    ASSERT_EQ(CatchQueryEvent(gBindMgr, out.data(), 60, 1000), 50);
    EXPECT_EQ(BindEventCount(gBindMgr), 0);
    // The first is the second event sent (the oldest went), raw type 7: code 16.
    std::vector<uint8_t> want(kAppEventItemSize, 0);
    PutU64LE(want.data() + 8, 1001);
    PutU32LE(want.data() + 16, uint32_t(kNow + 5));
    std::memcpy(want.data() + 24, "EV000001", 8);
    PutU32LE(want.data() + 312, 1);
    PutU32LE(want.data() + 316 + 4 * 16, 1);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + kAppEventItemSize), want);
    // The last: serial 1050, an unmapped type has code 20.
    const uint8_t* last = out.data() + 49 * kAppEventItemSize;
    EXPECT_EQ(GetU64LE(last + 8), 1050u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(last + 24)), "EV000050");
    EXPECT_EQ(GetU32LE(last + 316 + 4 * 20), 1u);
    EXPECT_EQ(out[50 * kAppEventItemSize], 0xEE);   // nothing written past the records
    EXPECT_EQ(CatchQueryEvent(gBindMgr, out.data(), 60, 0), 0);
}

TEST_F(EventTest, AlarmPushesByRawTypeAndMarks)
{
    Bind("TT000001");
    struct Case {
        uint32_t raw;
        const char* code;
        const char* name;
        int mark;
        int listCode;
        int detail;
    };
    const Case cases[] = {
        {0, "181", "TT000001+0", 2, 8, 1},  {1, "", "TT000001+1", 9, 9, 1},
        {2, "", "TT000001+2", 10, 10, 1},   {3, "", "TT000001+3", 11, 11, 1},
        {4, "", "TT000001", 6, 12, 1},      {7, "180", "TT000001", 7, 16, 1},
        {201, "", "TT000001", 0, 20, 201},
    };
    size_t pushed = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.raw);
        Event("TT000001", c.raw);
        ++pushed;
        EXPECT_EQ(WithDevice("TT000001", [](BindDevice* d) { return int(d->eventMark); }), c.mark);
        {
            OsaLock lock(&gBindMgr->EventListMutex);
            auto* e = static_cast<BindEvent*>(
                list_get_at(&gBindMgr->eventList, gBindMgr->eventList.count - 1));
            EXPECT_EQ(e->code, c.listCode);
            EXPECT_EQ(e->detail, c.detail);
        }
        EXPECT_TRUE(sink_.WaitMatching({std::string("\"eventnum\":\"") + c.code + "\"",
                                        std::string("\"channel\":\"") + c.name + "\"",
                                        "\"status\":\"start\"", "\"account\":\"ann;bob;\"",
                                        "\"streamport\":\"18900\"", "\"location\":\"\""},
                                       1, 5000));
        EXPECT_TRUE(sink_.WaitMatching({"TT000001"}, pushed, 5000));
    }
    // A vehicle that is not bound: queued for clients, no push.
    size_t before = sink_.Requests().size();
    Event("TT000002", 7);
    EXPECT_EQ(BindEventCount(gBindMgr), 8);
    Event("TT000001", 7);
    EXPECT_TRUE(sink_.WaitMatching({"TT000001"}, before + 1, 5000));
    EXPECT_EQ(sink_.Requests().size(), before + 1);
    EXPECT_TRUE(sink_.Matching({"TT000002"}).empty());
}

TEST_F(EventTest, StopIsPushedOnceMoreThan60SecondsAfterTheLastEvent)
{
    Bind("TT000001");
    Event("TT000001", 2);
    ASSERT_TRUE(sink_.WaitMatching({"\"status\":\"start\""}, 1, 5000));
    ClockAdvanceMs(30000);
    Event("TT000001", 2);   // the alarm goes on: the 60 s count again from here
    ASSERT_TRUE(sink_.WaitMatching({"\"status\":\"start\""}, 2, 5000));
    ClockAdvanceMs(59000);
    BindChk_StreamEnable(gBindMgr);
    ClockAdvanceMs(2000);
    BindChk_StreamEnable(gBindMgr);
    ASSERT_TRUE(sink_.WaitMatching({"\"status\":\"stop\"", "\"channel\":\"TT000001+2\""}, 1, 5000));
    ClockAdvanceMs(12000);
    BindChk_StreamEnable(gBindMgr);
    EXPECT_EQ(WithDevice("TT000001", [](BindDevice* d) { return int(d->eventMark); }), 0);
    // The stop carries the time it was decided.
    std::string when = ToolGetTimeStr(kNow + 91, 4);
    EXPECT_EQ(sink_.Matching({"\"status\":\"stop\"", when}).size(), 1u);
    EXPECT_EQ(sink_.Matching({"\"status\":\"stop\""}).size(), 1u);
}

TEST_F(EventTest, SchedulingTurnsKindsAndAtMostFourClipRequests)
{
    SetConf("event.event.videoDownload", "1");
    Bind("TT000001");
    time_t alarm = kNow - 3600;
    AlarmRow("TT000001", 2, alarm);
    BindChk_AskCover(gBindMgr);
    EXPECT_TRUE(Asks().empty());   // no time zone yet
    WithDevice("TT000001", [](BindDevice* d) { return d->tzOffset = 0; });

    std::vector<std::string> got;
    time_t t0 = ClockNow();
    for (int cycle = 0; cycle <= 13; ++cycle) {   // a check cycle every 12 s
        BindChk_AskCover(gBindMgr);
        for (const std::string& a : Asks()) {
            got.push_back(std::to_string((ClockNow() - t0)) + ": " + a);
        }
        ClockAdvanceMs(12000);
        if (cycle == 7) {
            // An upload of the event range reported its last event.
            WithDevice("TT000001", [&](BindDevice* d) { return d->eventResumeTime = t0 + 50; });
        }
    }
    const std::vector<std::string> want = {
        "0: 5 " + Num(t0 - 2592000) + " " + Num(t0),
        "12: 4 " + Num(alarm - 15) + " " + Num(alarm + 15),
        "24: 4 " + Num(alarm - 15) + " " + Num(alarm + 15),
        "36: 4 " + Num(alarm - 15) + " " + Num(alarm + 15),
        "48: 4 " + Num(alarm - 15) + " " + Num(alarm + 15),
        // 60: a clip turn, but the alarm was asked four times
        "72: 8 " + Num(t0 + 72 - 2592000) + " " + Num(t0 + 72),
        "144: 5 " + Num(t0 + 50 - 43199) + " " + Num(t0 + 144),
    };
    EXPECT_EQ(got, want);
    EXPECT_EQ(RowInt("SELECT Try FROM Events"), 4);
    EXPECT_EQ(BindDownloadVideo(gBindMgr, "TT000001"), 0);

    // Nothing while an upload runs.
    WithDevice("TT000001", [](BindDevice* d) { return d->covering = 1; });
    ClockAdvanceMs(120000);
    BindChk_AskCover(gBindMgr);
    EXPECT_TRUE(Asks().empty());
}

TEST_F(EventTest, MdvrVehiclesAlwaysGetKind5WithTheirTimeZone)
{
    SetConf("event.event.videoDownload", "1");
    Bind("MD000001", false);
    WithDevice("MD000001", [](BindDevice* d) { return d->tzOffset = 3600; });
    std::vector<std::string> got;
    for (int i = 0; i <= 12; ++i) {   // event ranges at 0, 72 and 144 s
        BindChk_AskCover(gBindMgr);
        for (const std::string& a : Asks()) {
            got.push_back(a.substr(0, 2) + a.substr(a.rfind(' ')));
        }
        ClockAdvanceMs(12000);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"5  tz3600", "5  tz3600", "5  tz3600"}));
}

TEST_F(EventTest, DownloadModeIsReadAtMostOnceAMinute)
{
    Bind("TT000001");
    WithDevice("TT000001", [](BindDevice* d) { return d->tzOffset = 0; });
    BindChk_AskCover(gBindMgr);   // mode 0 read now
    SetConf("event.event.videoDownload", "1");
    ClockAdvanceMs(30000);
    BindChk_AskCover(gBindMgr);
    EXPECT_TRUE(Asks().empty());
    ClockAdvanceMs(31000);
    BindChk_AskCover(gBindMgr);
    EXPECT_EQ(Asks().size(), 1u);
}

TEST_F(EventTest, UploadMarksAndRowsThatCannotBeAsked)
{
    Bind("TT000001");
    AlarmRow("TT000001", 3, kNow - 100);
    AlarmRow("TT000001", 3, kNow - 50);
    AlarmRow("TT000001", 5, kNow - 40);    // not an alarm type that has clips
    AlarmRow("TT000002", 3, kNow - 100);
    std::string from = ToolGetTimeStr(kNow - 120, 5);
    std::string to = ToolGetTimeStr(kNow - 60, 5);
    ASSERT_EQ(Db_MarkEventDone(db_, "TT000001", from.c_str(), to.c_str(), 30), 0);
    EXPECT_EQ(RowInt("SELECT COUNT(*) FROM Events WHERE Download = 1 AND Sec = 30"), 1);
    // The marked row is not asked; the next one is.
    ASSERT_EQ(BindDownloadVideo(gBindMgr, "TT000001"), 1);
    EXPECT_EQ(Asks(), (std::vector<std::string>{"4 " + Num(kNow - 65) + " " + Num(kNow - 35)}));
    // An id made to look like SQL is only a value.
    EXPECT_EQ(Db_MarkEventDone(db_, "x' OR '1'='1", "0", "9", 1), 0);
    EXPECT_EQ(RowInt("SELECT COUNT(*) FROM Events WHERE Download = 1"), 1);
    // A row whose time is no time still uses up its tries instead of blocking the others.
    const char* bad = "INSERT INTO Events(Type, DeviceID, EventTime, UpdateTime) VALUES(2,"
                      " 'TT000003', 'garbage', '')";
    ASSERT_EQ(LIB_QueryData(db_, bad, nullptr, nullptr), 0);
    AlarmRow("TT000003", 2, kNow - 10);
    LIB_QueryData(db_, "UPDATE Events SET UpdateTime = 'z' WHERE EventTime != 'garbage'",
                  nullptr, nullptr);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(BindDownloadVideo(gBindMgr, "TT000003"), 0);
    }
    EXPECT_EQ(BindDownloadVideo(gBindMgr, "TT000003"), 1);
}

TEST_F(EventTest, FileListsOnlyInMode2AndEvery120Seconds)
{
    Bind("TT000001");
    auto a04 = [&] {
        int n = 0;
        std::vector<uint8_t> d;
        while (vehicle_->Recv(&d, 50)) {
            n += std::string(d.begin(), d.end()).find("M:A04\nB:0\nE:") != std::string::npos;
        }
        return n;
    };
    SetConf("event.event.videoDownload", "1");
    BindChk_GetFileList(gBindMgr);
    EXPECT_EQ(a04(), 0);
    SetConf("event.event.videoDownload", "2");
    BindChk_GetFileList(gBindMgr);
    EXPECT_EQ(a04(), 1);
    ClockAdvanceMs(100000);
    BindChk_GetFileList(gBindMgr);
    EXPECT_EQ(a04(), 0);
    ClockAdvanceMs(21000);
    BindChk_GetFileList(gBindMgr);
    EXPECT_EQ(a04(), 1);
}

}  // namespace
