// Record queries over loopback against the GPS/event database and the day files of two disks.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "command/command_items.h"
#include "storage/bkt_format.h"
#include "tests/command/command_fixture.h"

namespace {

using namespace cmdtest;

class RecordQuery : public CommandFixture {
protected:
    void SetUp() override
    {
        // The zone is set before the base class starts the manager, so its threads do not run
        // while the environment changes.
        setenv("TZ", tz_, 1);
        tzset();
        CommandFixture::SetUp();
        ASSERT_TRUE(c_.Connect(port_));
    }
    // The manager is stopped first for the same reason. The zone is then set to UTC for later
    // tests, not to what it was before.
    void TearDown() override
    {
        CommandFixture::TearDown();
        setenv("TZ", "UTC", 1);
        tzset();
    }
    Reply Query(uint32_t code, const char* id, uint32_t start, uint32_t end, uint32_t filter = 0,
                const char* user = kAdmin, const char* pw = kAdminPw)
    {
        QueryForm f;
        snprintf(f.id, sizeof f.id, "%s", id);
        f.start = start;
        f.end = end;
        f.filter = filter;
        // These two codes take the search form, which carries the filter; the other codes take the
        // track form.
        bool event = code == 0x9005 || code == 0x9006;
        std::vector<uint8_t> p(event ? kSearchEventItemSize : kFormQItemSize);
        if (event) {
            SearchEventItemEncode(f, p.data());
        } else {
            FormQItemEncode(f, p.data());
        }
        return c_.Call(Client::Head(code, user, pw, uint32_t(p.size()), 1), p, 10000);
    }
    // Values are bound, so an id with quotes in it is stored as it stands. One test depends on
    // that.
    void Gps(const char* id, const char* when, const char* nmea)
    {
        LIB_Value v[3] = {{LIB_Value::kText, 0, id, 0},
                          {LIB_Value::kText, 0, when, 0},
                          {LIB_Value::kText, 0, nmea, 0}};
        ASSERT_EQ(LIB_execBound(db_,
                                "INSERT INTO GPSLocations(DeviceID, UpdateTime, NMEA)"
                                " VALUES(?1, ?2, ?3)",
                                v, 3),
                  0);
    }
    // The statement is put together as text, so id and when must not contain a single quote. Both
    // times are the same, and fence 3 gets the name "Fence3".
    void Event(const char* id, int type, const char* when, int fence = 0)
    {
        Exec(std::string("INSERT INTO Events(Type, DeviceID, EventTime, UpdateTime, Sec, FenceId,"
                         " FenceName, VehicleX, VehicleY) VALUES(") +
             std::to_string(type) + ",'" + id + "','" + when + "','" + when + "', 15, " +
             std::to_string(fence) + ", 'Fence" + std::to_string(fence) + "', 121.5, 24.25)");
    }
    // A day file of disk dir with id in slot and the given minute marks.
    void DayFile(const char* disk, int slot, const char* id,
                 const std::vector<std::pair<int, uint8_t>>& marks)
    {
        std::string path = root_ + "/media/" + disk + "/rdb/20251206";
        // The file is not truncated on opening, so a second call for the same disk can add another
        // slot to it.
        int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        // Extending the file fills it with zeros, so minutes without a mark read as 0.
        ASSERT_EQ(ftruncate(fd, off_t(kRdbFileSize)), 0);
        uint8_t sid[kBktIdSlotSize] = {};
        memcpy(sid, id, strlen(id));
        // Slots are 16 bytes apart at the start of the file: slot 3 begins at byte 48. The id is
        // padded with zeros to the slot size.
        ASSERT_EQ(pwrite(fd, sid, sizeof sid, off_t(slot) * 16), ssize_t(sizeof sid));
        for (auto& m : marks) {
            ASSERT_EQ(pwrite(fd, &m.second, 1, off_t(BktRdbEvtOffset(slot, m.first))), 1);
        }
        close(fd);
    }
    // Read in SetUp, so a derived fixture has to change it in its constructor.
    const char* tz_ = "UTC";
    Client c_;
};

constexpr uint32_t kDay = 1764979200;  // 2025-12-06 00:00:00 UTC

TEST_F(RecordQuery, EmptyRangeAnswersOneHeader)
{
    Gps("TT000001", "2025-12-06 08:15:00", "$GPRMC,a");
    for (uint32_t code : {0x0011u, 0x0012u, 0x9005u, 0x9006u}) {
        // The range is the day before and ends one second before the stored row's day begins, so
        // nothing matches.
        Reply r = Query(code, "TT000001", kDay - 86400, kDay - 1);
        ASSERT_TRUE(r.ok) << code;
        EXPECT_EQ(r.head.result, 0u);
        EXPECT_EQ(r.head.size, 0u);
        EXPECT_EQ(r.head.count, 0u);
    }
    // Nothing may follow the header: an extra reply would be taken for the answer to the next
    // request.
    EXPECT_TRUE(c_.Quiet(100));
}

TEST_F(RecordQuery, GpsTrackAndDevicesWithinRights)
{
    Gps("TT000001", "2025-12-06 08:15:00", "$GPRMC,a");
    Gps("TT000001", "2025-12-06 08:16:00", "$GPRMC,b");
    Gps("TT000002", "2025-12-06 08:17:00", "$GPRMC,c");
    Gps("TT000001'; DROP TABLE GPSLocations; --", "2025-12-06 08:17:00", "$GPRMC,x");
    Reply r = Query(0x0011, "TT000001", kDay, kDay + 86399);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.head.count, 2u);
    EXPECT_EQ(r.head.size, 2 * kGpsTrackItemSize);
    // Reading up to a terminator works because this text is shorter than its 128-byte field.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.payload.data() + 12)), "$GPRMC,a");
    r = Query(0x0011, "TT000001'; DROP TABLE GPSLocations; --", kDay, kDay + 86399);
    EXPECT_EQ(r.head.count, 1u) << "the id is bound, never part of the statement";
    r = Query(0x0012, "", kDay, kDay + 86399);
    // Four rows but three different ids, so devices are listed once however many rows they have.
    EXPECT_EQ(r.head.count, 3u);
    r = Query(0x0012, "", kDay, kDay + 86399, 0, kUser, kUserPw);
    ASSERT_EQ(r.head.count, 1u);
    EXPECT_EQ(0, memcmp(r.payload.data() + 56, "TT000001", 8));
    r = Query(0x0011, "TT000002", kDay, kDay + 86399, 0, kUser, kUserPw);
    // For this code a refusal is result 1, while a permitted query without rows gives 0. The day
    // map uses 1 for a normal answer.
    EXPECT_EQ(r.head.result, 1u) << "outside the user's rights";
}

TEST_F(RecordQuery, SearchEventHeaderAndFilters)
{
    // Rows go in from latest to earliest, so the ascending order checked below can't come from the
    // order of insertion.
    Event("TT000001", 2, "2025-12-06 08:00:00");
    Event("TT000001", 52, "2025-12-06 07:00:00", 4);
    Event("TT000001", 51, "2025-12-06 06:00:00", 3);
    Event("TT000001", 9, "2025-12-06 05:00:00");
    Reply r = Query(0x9005, "TT000001", kDay, kDay + 86399, 0);
    ASSERT_TRUE(r.ok);
    // Count is 1 although three records follow; a client has to work through the payload by size
    // and type. Type 9 has no record in the reply and is logged instead.
    EXPECT_EQ(r.head.count, 1u);
    EXPECT_EQ(r.head.size, kEventRecordSize + 2 * kFenceEventRecordSize);
    EXPECT_EQ(LoggedCount("**** event query result unknow eventType"), 2);

    // Filter 53 selects both fence types, 51 and 52. The 06:00 event comes before the 07:00 one.
    r = Query(0x9005, "TT000001", kDay, kDay + 86399, 53);
    ASSERT_EQ(r.head.size, 2 * kFenceEventRecordSize);
    EventRecord a = FenceEventRecordDecode(r.payload.data());
    EventRecord b = FenceEventRecordDecode(r.payload.data() + kFenceEventRecordSize);
    EXPECT_EQ(a.type, 51u);
    EXPECT_EQ(a.fenceId, 3u);
    EXPECT_STREQ(a.fenceName, "Fence3");
    EXPECT_EQ(a.vehicleX, 121.5);
    EXPECT_EQ(b.type, 52u);
    EXPECT_LT(a.eventTime, b.eventTime);

    r = Query(0x9005, "TT000001", kDay, kDay + 86399, 2);
    ASSERT_EQ(r.head.size, kEventRecordSize);
    EXPECT_EQ(EventRecordDecode(r.payload.data()).sec, 15u);

    // No event of type 7 is stored, so this gives the same bare header as an empty range.
    r = Query(0x9005, "TT000001", kDay, kDay + 86399, 7);
    EXPECT_EQ(r.head.size, 0u);
    EXPECT_EQ(r.head.count, 0u);

    // Four events of one vehicle give one device entry.
    r = Query(0x9006, "", kDay, kDay + 86399);
    ASSERT_EQ(r.head.count, 1u);
    EXPECT_EQ(0, memcmp(r.payload.data(), "TT000001", 8));
}

class RecordQueryTokyo : public RecordQuery {
protected:
    RecordQueryTokyo() { tz_ = "Asia/Tokyo"; }
};

TEST_F(RecordQueryTokyo, EventTimeIsTheWallClockCountedAsUtc)
{
    Event("TT000001", 3, "2020-01-01 00:00:00");
    // Midnight in Tokyo is really 1577804400, nine hours before the expected value. The range
    // covers both numbers, so a wrong conversion shows as a wrong time and not as an empty reply.
    Reply r = Query(0x9005, "TT000001", 1577800000, 1577900000);
    ASSERT_EQ(r.head.size, kEventRecordSize);
    EXPECT_EQ(EventRecordDecode(r.payload.data()).eventTime, 1577836800u);
}

TEST_F(RecordQuery, DayMapFromBothDisksAndGpsMinutes)
{
    // The id is in slot 3 on one disk and slot 0 on the other, so it must be looked up on each.
    // Minute 100 is marked on both.
    DayFile("sda1", 3, "ABCDEFGHIJKL", {{100, 1}, {200, 1}, {495, 0}});
    DayFile("sdb1", 0, "ABCDEFGHIJKL", {{100, 2}, {300, 1}});
    Gps("ABCDEFGHIJKL", "2025-12-06 08:15:30", "$GPRMC,a");  // minute 495, no recording
    Gps("ABCDEFGHIJKL", "2025-12-06 03:20:00", "$GPRMC,b");  // minute 200, recorded
    Reply r = Query(0x9004, "ABCDEFGHIJKL", kDay + 3600, 0);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.head.result, 1u);
    EXPECT_EQ(r.head.count, 1u);
    ASSERT_EQ(r.head.size, kRecordDayMapSize);
    EXPECT_EQ(0, memcmp(r.payload.data(), "ABCDEFGHIJKL", 12)) << "12 characters, no terminator";
    RecordDayMap m = RecordDayMapDecode(r.payload.data());
    // The start is echoed as sent, at 01:00, but minutes count from midnight: the mark for 01:40
    // stays at index 100.
    EXPECT_EQ(m.start, kDay + 3600);
    // Marks 1 and 2 meet in this minute and the result is 2.
    EXPECT_EQ(m.minutes[100], 2);
    // A position does not replace a recording mark: this stays 1, while minute 495, with a
    // position alone, becomes 3.
    EXPECT_EQ(m.minutes[200], 1);
    EXPECT_EQ(m.minutes[300], 1);
    EXPECT_EQ(m.minutes[495], 3);
    EXPECT_EQ(m.minutes[0], 0);

    // An unknown id on a day without files still gets result 1 and a full map, with all minutes 0.
    r = Query(0x9004, "TT000404", kDay - 86400, 0);
    ASSERT_EQ(r.head.size, kRecordDayMapSize);
    EXPECT_EQ(r.head.result, 1u);
    RecordDayMap none = RecordDayMapDecode(r.payload.data());
    for (uint8_t b : none.minutes) {
        ASSERT_EQ(b, 0);
    }
}

TEST_F(RecordQuery, RepliesOfConcurrentQueriesDoNotInterleave)
{
    for (int i = 0; i < 2000; ++i) {
        char t[32];
        // One row per second from midnight: i = 1999 becomes 00:33:19, well inside the queried
        // day.
        snprintf(t, sizeof t, "2025-12-06 %02d:%02d:%02d", i / 3600, (i / 60) % 60, i % 60);
        Gps("TT000001", t, "$GPRMC,row");
    }
    QueryForm f;
    snprintf(f.id, sizeof f.id, "TT000001");
    f.start = kDay;
    f.end = kDay + 86399;
    std::vector<uint8_t> p(kFormQItemSize);
    FormQItemEncode(f, p.data());
    // All ten requests go out before a reply is read, so long track replies and short ones can be
    // under way on one connection together.
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(c_.Send(Client::Head(0x0011, kAdmin, kAdminPw, uint32_t(p.size()), 1), p));
        ASSERT_TRUE(c_.Send(Client::Head(0x0070, kAdmin, kAdminPw)));
    }
    int tracks = 0;
    int infos = 0;
    for (int i = 0; i < 10; ++i) {
        Reply r = c_.RecvReply(10000);
        ASSERT_TRUE(r.ok) << i;
        // The short reply is told apart by its size of 116, as a track reply holds 2000 items. The
        // order of the two kinds is left open.
        if (r.head.size == 116) {
            infos++;
        } else {
            ASSERT_EQ(r.head.count, 2000u);
            for (size_t off = 0; off < r.payload.size(); off += kGpsTrackItemSize) {
                // Bytes of another reply inside this payload would shift the items, and the text
                // would no longer be found at offset 12.
                ASSERT_EQ(0, memcmp(r.payload.data() + off + 12, "$GPRMC,row", 10));
            }
            tracks++;
        }
    }
    EXPECT_EQ(tracks, 5);
    EXPECT_EQ(infos, 5);
}

}  // namespace
