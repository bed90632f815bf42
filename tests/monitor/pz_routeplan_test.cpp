// Route monitor: the cell rule on a 4 x 2 bitmap, silent first state then "IN" and "OUT"
// events, a deleted file that only logs, files that are too short or too large, cell sizes that
// are no number, and a replaced file taking effect at the next pass (the cache).
#include "monitor/pz_routeplan.h"

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "monitor/monitor_fixture.h"

namespace {

constexpr double kLat = 24.0;
constexpr double kLng = 120.0;
constexpr double kAcc = 0.001;

TEST(RouteCell, FourByTwoBitmap)
{
    const uint8_t bits[2] = {0x04, 0x00};   // only cell 2 (x = 2, y = 0) is set
    struct Case {
        double dx;   // cells from the origin along latitude
        double dy;   // along longitude
        int on;
    };
    const Case cases[] = {
        {2, 0, 1},     {2, 1, 0},      // bit 6: clear
        {2.4, 0.4, 1}, {1.6, -0.4, 1},  // rounded to the nearest cell
        {2.6, 0, 0},   {0, 0, 0},
        {-1, 0, 0},    {2, -1, 0},      // south-west of the origin
        {4, 0, 0},     {2, 2, 0},       // past the grid
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.dx) + "," + std::to_string(c.dy));
        EXPECT_EQ(RouteCellOnRoute(bits, sizeof bits, 4, 2, kLat, kLng, kAcc,
                                   kLat + c.dx * kAcc, kLng + c.dy * kAcc),
                  c.on);
    }
    // A bit past the data is off; nonsense inputs are off.
    const uint8_t all[1] = {0xFF};
    EXPECT_EQ(RouteCellOnRoute(all, 1, 4, 4, kLat, kLng, kAcc, kLat + 1 * kAcc, kLng + 1 * kAcc),
              1);
    EXPECT_EQ(RouteCellOnRoute(all, 1, 4, 4, kLat, kLng, kAcc, kLat + 1 * kAcc, kLng + 2 * kAcc),
              0);
    EXPECT_EQ(RouteCellOnRoute(all, 1, 4, 2, kLat, kLng, 0, kLat, kLng), 0);
    EXPECT_EQ(RouteCellOnRoute(all, 1, 4, 2, kLat, kLng, kAcc, NAN, kLng), 0);
    EXPECT_EQ(RouteCellOnRoute(all, 1, 4, 2, kLat, kLng, kAcc, 1e300, kLng), 0);
}

class RouteTest : public montest::MonitorFixture {
protected:
    void SetUp() override
    {
        MonitorFixture::SetUp();
        gRouteMgr->svc = {db_, gprmc_decode};
        mkdir((sandbox_.root() + "/media/sda1/track").c_str(), 0755);
        RouteSetFileCache(true);
    }
    void Route(const std::string& accuracy = "0.001", int width = 4, int height = 2)
    {
        Write("/etc/config/track",
              "config global 'global'\n\toption need_apply '0'\n\n"
              "config routes\n\toption enable '1'\n\toption title 'Line 5'\n"
              "\toption lat '24.0'\n\toption lng '120.0'\n\toption accuracy '" + accuracy +
                  "'\n\toption width '" + std::to_string(width) + "'\n\toption height '" +
                  std::to_string(height) + "'\n\tlist devices 'TT000001'\n");
    }
    std::string File() { return sandbox_.root() + "/media/sda1/track/0"; }
    void Bits(const std::string& bytes)
    {
        // Written beside and renamed: a reader never sees a half-written file.
        std::string tmp = File() + ".new";
        Write("/media/sda1/track/0.new", bytes);
        ASSERT_EQ(rename(tmp.c_str(), File().c_str()), 0);
    }
    void Init() { ASSERT_EQ(RouteInitTables(gRouteMgr), 1); }
    void Pass()
    {
        ClockAdvanceMs(1000);
        RouteRunPass();
    }
    void Cell(double x, double y) { RouteAddList("TT000001", kLat + x * kAcc, kLng + y * kAcc); }
};

TEST_F(RouteTest, FirstSeenOffIsSilentThenInThenOut)
{
    Route();
    Bits(std::string("\x04\x00", 2));
    Init();
    CatchLogs("PushNotifyAndSaveDB");
    Cell(2, 1);
    Pass();
    EXPECT_EQ(RouteVehicleState("TT000001", 0), 2);
    EXPECT_TRUE(Events().empty());
    Cell(2, 0);
    Pass();
    EXPECT_EQ(RouteVehicleState("TT000001", 0), 1);
    Pass();   // no change, no event
    Cell(-1, 0);
    Pass();
    EXPECT_EQ(RouteVehicleState("TT000001", 0), 2);
    std::vector<montest::EventRow> rows = Events();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].type, 51);
    EXPECT_EQ(rows[1].type, 52);
    EXPECT_EQ(rows[0].name, "Line 5");
    EXPECT_EQ(rows[0].radius, 0);
    ASSERT_EQ(Logged(), 2u);
    EXPECT_NE(logs_[0].find("idx(0) [TT000001] IN Line 5"), std::string::npos);
    EXPECT_NE(logs_[1].find("idx(0) [TT000001] OUT Line 5"), std::string::npos);
    EXPECT_TRUE(sink_.WaitMatching({"\"eventnum\":\"191\"", "\"location\":\"Line 5\"",
                                    "\"account\":\"ann;\""},
                                   1, 5000));
    EXPECT_TRUE(sink_.WaitMatching({"\"eventnum\":\"192\"", "\"channel\":\"TT000001\""}, 1, 5000));
}

TEST_F(RouteTest, DeletedFileOnlyLogsEachPass)
{
    Route();
    Bits(std::string("\x04\x00", 2));
    Init();
    Cell(2, 0);
    Pass();
    EXPECT_EQ(RouteVehicleState("TT000001", 0), 1);
    ASSERT_EQ(unlink(File().c_str()), 0);
    CatchLogs("Load [");
    Cell(3, 1);
    Pass();
    Pass();
    EXPECT_EQ(Logged(), 2u);
    EXPECT_EQ(RouteVehicleState("TT000001", 0), 1);
    EXPECT_TRUE(Events().empty());
}

TEST_F(RouteTest, ReplacedFileTakesEffectAtTheNextPass)
{
    for (bool cache : {true, false}) {
        SCOPED_TRACE(cache ? "cached" : "read every test");
        RouteSetFileCache(cache);
        ClockReset();   // file times and the clock must agree for the cache
        Route();
        Bits(std::string("\x04\x00", 2));
        Init();
        Cell(2, 0);
        Pass();
        EXPECT_EQ(RouteVehicleState("TT000001", 0), 1);
        Pass();   // the file is recent: read again
        Pass();
        uint64_t loads = RouteFileLoads();
        Pass();
        Pass();
        EXPECT_EQ(RouteFileLoads() - loads, cache ? 0u : 2u);
        Bits(std::string("\x00\x00", 2));   // same size, same second
        Pass();
        EXPECT_EQ(RouteVehicleState("TT000001", 0), 2);
        // Rewritten in place (same inode and size): the modification time tells.
        Write("/media/sda1/track/0", std::string("\x04\x00", 2));
        Pass();
        EXPECT_EQ(RouteVehicleState("TT000001", 0), 1);
    }
}

TEST_F(RouteTest, FilesTooShortOrTooLargeAndBadCellSizesAreRefused)
{
    struct Case {
        const char* what;
        std::string accuracy;
        int width;
        int height;
        long fileBytes;
        const char* log;
    };
    const Case cases[] = {
        {"short", "0.001", 100, 100, 100, "refused (grid needs 1250)"},
        {"100 MB", "0.001", 4, 2, 100L * 1024 * 1024, "refused (limit"},
        {"cell 0", "0", 4, 2, 2, "accuracy [0] is not above 0"},
        {"cell abc", "abc", 4, 2, 2, "accuracy [abc] is not above 0"},
        {"cell -1", "-0.5", 4, 2, 2, "accuracy [-0.5] is not above 0"},
        {"no grid", "0.001", 0, 2, 2, "Route[0] skipped"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Route(c.accuracy, c.width, c.height);
        int fd = open(File().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "\xff", 1), 1);
        ASSERT_EQ(ftruncate(fd, c.fileBytes), 0);   // sparse: no disk is filled
        close(fd);
        logs_.clear();
        CatchLogs(c.log);
        Init();
        Cell(0, 0);
        Pass();
        Pass();
        EXPECT_EQ(RouteVehicleState("TT000001", 0), 0);
        EXPECT_EQ(Logged(), 1u);   // once, not every pass
    }
    EXPECT_TRUE(Events().empty());
}

}  // namespace

namespace {

TEST_F(RouteTest, MonitorThreadSeesPositionsAddedWhileItRuns)
{
    Route();
    Bits(std::string("\x04\x00", 2));
    ASSERT_EQ(RouteInit(gRouteMgr), 1);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (RouteVehicleState("TT000001", 0) != 2 && std::chrono::steady_clock::now() < end) {
        Cell(0, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    while (Events().empty() && std::chrono::steady_clock::now() < end) {
        Cell(2, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    auto t = std::chrono::steady_clock::now();
    RouteQuit();
    EXPECT_LT(std::chrono::steady_clock::now() - t, std::chrono::milliseconds(500));
    ASSERT_EQ(Events().size(), 1u);
    EXPECT_EQ(Events()[0].type, 51);
}

}  // namespace
