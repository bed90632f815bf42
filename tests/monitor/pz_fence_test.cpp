// Geofence monitor: the distance formula, the hold-off, silent first states, exit and entry
// events in the Events table and at the cloud stand-in, reload only on request, text matching
// of device lists with its ambiguity report, and refused settings. Passes are run by the test
// with the clock moved (the thread is not started).
#include "monitor/pz_fence.h"

#include "monitor/monitor_fixture.h"

namespace {

constexpr double kLat = 24.0;
constexpr double kLng = 120.0;

class FenceTest : public montest::MonitorFixture {
protected:
    void SetUp() override
    {
        MonitorFixture::SetUp();
        gFenceMgr->svc = {db_, gprmc_decode};
    }
    // Fence 0 at (kLat, kLng) with the given settings text of its section.
    void Fence(const std::string& options, int need_apply = 0)
    {
        Write("/etc/config/fence", "config global 'global'\n\toption need_apply '" +
                                       std::to_string(need_apply) +
                                       "'\n\nconfig regions\n" + options);
    }
    void StdFence(const std::string& devices = "TT000001", int radius = 500)
    {
        Fence("\toption enable '1'\n\toption title 'Depot'\n\toption trigger_in '1'\n"
              "\toption trigger_out '1'\n\toption lat '24.0'\n\toption lng '120.0'\n"
              "\toption radius '" + std::to_string(radius) + "'\n\tlist devices '" + devices +
              "'\n");
    }
    void Init() { ASSERT_EQ(FenceInitTables(gFenceMgr), 1); }
    void Pass(int64_t after_ms = 1000)
    {
        ClockAdvanceMs(after_ms);
        FenceRunPass();
    }
    void At(const char* id, double metres_north)
    {
        FenceAddList(id, montest::North(kLat, metres_north), kLng);
    }
};

TEST(FenceDistance, HaversineRoundedToFourDecimals)
{
    // One degree of latitude: 2 pi R / 360 with the monitor's pi and radius.
    EXPECT_DOUBLE_EQ(FenceDistanceM(0, 0, 1, 0), 111319.4908);
    EXPECT_DOUBLE_EQ(FenceDistanceM(24, 120, 24, 120), 0);
    // Along a parallel the cosine of the latitude enters.
    double d = FenceDistanceM(60, 10, 60, 11);
    EXPECT_NEAR(d, 55660.0, 5.0);
    EXPECT_DOUBLE_EQ(d * 10000, std::round(d * 10000));
    EXPECT_DOUBLE_EQ(FenceDistanceM(0, 0, 0, 180), FenceDistanceM(0, 180, 0, 0));
}

TEST_F(FenceTest, HoldOffIsTheTimeToReachTheLineAt50MetresPerSecond)
{
    StdFence("TT000001 TT000002");
    Init();
    At("TT000001", 600);    // 100 m outside: 2 s
    At("TT000002", 1500);   // 1000 m outside: 20 s
    Pass(0);
    EXPECT_EQ(FenceVehicleState("TT000001", 0), 2);
    EXPECT_EQ(FenceVehicleHoldOffMs("TT000001", 0), 2000);
    EXPECT_EQ(FenceVehicleHoldOffMs("TT000002", 0), 20000);
    // Both jump inside at once; each is noticed only when its hold-off has run out.
    At("TT000001", 0);
    At("TT000002", 0);
    Pass(1000);
    Pass(1000);
    EXPECT_EQ(FenceVehicleState("TT000001", 0), 2);   // hold-off down to 0 at this pass
    Pass(1000);
    EXPECT_EQ(FenceVehicleState("TT000001", 0), 1);
    EXPECT_EQ(FenceVehicleState("TT000002", 0), 2);
    Pass(16000);
    EXPECT_EQ(FenceVehicleState("TT000002", 0), 2);   // 19 s: still held off
    Pass(1000);
    Pass(1000);
    EXPECT_EQ(FenceVehicleState("TT000002", 0), 1);
}

TEST_F(FenceTest, FirstPositionInsideIsSilentLeavingGives52ReenteringGives51)
{
    StdFence();
    Init();
    At("TT000001", 100);
    Pass(0);
    EXPECT_EQ(FenceVehicleState("TT000001", 0), 1);
    EXPECT_TRUE(Events().empty());
    At("TT000001", 2000);
    Pass(8000);   // hold-off of 400 m spent
    Pass(1000);
    EXPECT_EQ(FenceVehicleState("TT000001", 0), 2);
    At("TT000001", 0);
    Pass(31000);   // 1500 m away: 30 s
    Pass(1000);
    EXPECT_EQ(FenceVehicleState("TT000001", 0), 1);
    std::vector<montest::EventRow> rows = Events();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].type, 52);
    EXPECT_EQ(rows[1].type, 51);
    for (const auto& r : rows) {
        EXPECT_EQ(r.id, "TT000001");
        EXPECT_EQ(r.fence, 0);
        EXPECT_EQ(r.name, "Depot");
        EXPECT_EQ(r.radius, 500);
    }
    const std::string common = "\"channel\":\"TT000001\",\"status\":\"none\"";
    EXPECT_TRUE(sink_.WaitMatching({"\"eventnum\":\"192\"", common, "\"account\":\"ann;\"",
                                    "\"location\":\"Depot\""},
                                   1, 5000));
    EXPECT_TRUE(sink_.WaitMatching({"\"eventnum\":\"191\"", common}, 1, 5000));
    EXPECT_EQ(sink_.Requests().size(), 2u);
}

TEST_F(FenceTest, SettingsChangeOnlyWhenAskedAndAtMostOnceAMinute)
{
    StdFence("TT000001", 500);
    Init();
    At("TT000001", 800);
    Pass(0);
    EXPECT_EQ(FenceVehicleState("TT000001", 0), 2);
    // A larger fence without the apply flag: no effect, even long after.
    StdFence("TT000001", 1000);
    Pass(61000);
    Pass(61000);
    EXPECT_EQ(FenceVehicleState("TT000001", 0), 2);
    // With the flag: read at the next look (a minute after the last), flag written back to 0.
    Fence("\toption enable '1'\n\toption title 'Depot'\n\toption trigger_in '1'\n"
          "\toption trigger_out '1'\n\toption lat '24.0'\n\toption lng '120.0'\n"
          "\toption radius '1000'\n\tlist devices 'TT000001'\n",
          1);
    Pass(10000);
    EXPECT_EQ(FenceVehicleState("TT000001", 0), 2);
    Pass(61000);
    EXPECT_EQ(FenceVehicleState("TT000001", 0), 1);
    EXPECT_EQ(vcptest::GetConf("fence.global.need_apply"), "0");
    ASSERT_EQ(Events().size(), 1u);
    EXPECT_EQ(Events()[0].type, 51);
}

TEST_F(FenceTest, ListsMatchAsTextAndTheAmbiguityIsLoggedOncePerReload)
{
    Write("/etc/config/car", "config reg 'reg'\n\tlist id 'BUS-1'\n\tlist id 'BUS-10'\n"
                             "\tlist id 'BUS-11'\n");
    StdFence("BUS-10 BUS-11");
    CatchLogs("also names [BUS-1]");
    Init();
    At("BUS-1", 100);
    At("BUS-7", 100);
    Pass(0);
    EXPECT_EQ(FenceVehicleState("BUS-1", 0), 1);   // named by "BUS-10" as text
    EXPECT_EQ(FenceVehicleState("BUS-7", 0), 0);
    EXPECT_EQ(Logged(), 1u);
    Pass(1000);
    Pass(61000);
    EXPECT_EQ(Logged(), 1u);   // no reload asked
    LIB_uci_set_int("fence.global.need_apply", 1);
    LIB_uci_commit("fence");
    Pass(61000);
    EXPECT_EQ(Logged(), 2u);
}

TEST_F(FenceTest, FencesWithSettingsThatMakeNoSenseAreSkipped)
{
    struct Case {
        const char* lat;
        const char* lng;
        const char* radius;
    };
    const Case cases[] = {
        {"abc", "120.0", "500"}, {"24.0", "", "500"},   {"24.0", "120.0", "0"},
        {"24.0", "120.0", "-5"}, {"91", "120.0", "500"}, {"24.0", "181", "500"},
        {"24.0", "120.0", "abc"}, {"24.0", "120.0", "1.5"}, {"24.0x", "120.0", "500"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.lat) + " " + c.lng + " " + c.radius);
        Fence(std::string("\toption enable '1'\n\toption trigger_in '1'\n\toption trigger_out "
                          "'1'\n\toption lat '") +
              c.lat + "'\n\toption lng '" + c.lng + "'\n\toption radius '" + c.radius +
              "'\n\tlist devices 'TT000001'\n");
        logs_.clear();
        CatchLogs("fence[0] skipped");
        Init();
        At("TT000001", 0);
        Pass(0);
        EXPECT_EQ(FenceVehicleState("TT000001", 0), 0);
        EXPECT_EQ(Logged(), 1u);
    }
    EXPECT_TRUE(Events().empty());
}

TEST_F(FenceTest, FortyVehiclesAtMostAndSeedingFromTheRegistry)
{
    Write("/etc/config/car",
          "config reg 'reg'\n\tlist id 'TT000009'\n\tlist id 'TT000008'\n\n"
          "config car 'TT000009'\n\toption gps '$GPRMC,000000.000,A,2400.0000,N,12000.0000,E,"
          "0.0,0.0,010170,,,A*6C'\n\n"
          "config car 'TT000008'\n\toption gps '0'\n");
    StdFence("TT000009");
    Init();
    EXPECT_EQ(FenceVehicleCount(), 1);   // TT000008 has no stored position
    Pass(0);
    EXPECT_EQ(FenceVehicleState("TT000009", 0), 1);
    for (int i = 0; i < 45; ++i) {
        char id[16];
        std::snprintf(id, sizeof id, "XX%06d", i);
        At(id, 5000);
    }
    EXPECT_EQ(FenceVehicleCount(), 40);
}

}  // namespace

namespace {

// The monitor thread against the heartbeat path: positions arrive while passes run; the
// crossing is seen within the real pass period, and quitting ends the thread at once.
TEST_F(FenceTest, MonitorThreadSeesPositionsAddedWhileItRuns)
{
    StdFence();
    ASSERT_EQ(FenceInit(gFenceMgr), 1);
    At("TT000001", 600);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (FenceVehicleState("TT000001", 0) != 2 && std::chrono::steady_clock::now() < end) {
        At("TT000001", 600);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(FenceVehicleState("TT000001", 0), 2);
    ClockAdvanceMs(60000);   // the hold-off is spent at the next pass
    while (Events().empty() && std::chrono::steady_clock::now() < end) {
        At("TT000001", 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    auto t = std::chrono::steady_clock::now();
    FenceQuit();
    EXPECT_LT(std::chrono::steady_clock::now() - t, std::chrono::milliseconds(500));
    ASSERT_EQ(Events().size(), 1u);
    EXPECT_EQ(Events()[0].type, 51);
}

}  // namespace
