// GPS intake: the RMC decoder table, the alternative line, storing rows in a real SQLite
// database, failure counting up to the reboot through the sandbox's stand-in tool, and the
// relay line received on a loopback UDP socket.
#include "vcp_fixture.h"

#include <cmath>
#include <csignal>
#include <fstream>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>

using vcptest::BindFixture;
using vcptest::Sandbox;
using vcptest::SetConf;
using vcptest::WaitFor;

namespace {

const char* kGood = "$GPRMC,085857.000,A,2404.7163,N,12031.7121,E,0.34,338.57,010216,,,A*65";

// kGood with one field replaced and a fresh checksum.
std::string Variant(const std::string& from, const std::string& to)
{
    std::string s = kGood;
    s = s.substr(0, s.find('*'));
    s.replace(s.find(from), from.size(), to);
    char sum[8];
    std::snprintf(sum, sizeof sum, "*%02X", NmeaChecksum(s.c_str()));
    return s + sum;
}

// The child of FailedGroupCommitCountsAsFailedStores: 0 when the 5 lost rows were counted.
int FailedCommitChild(const std::string& root)
{
    signal(SIGXFSZ, SIG_IGN);
    BindManager mgr;
    sqlite3* db = nullptr;
    if (SystemOpenDB(&db) != 1) {
        return 3;
    }
    mgr.db = db;
    BindInsertGpsDb(&mgr, "TT400001", kGood, 'R', 0, nullptr, nullptr, "");
    char count[32];
    LIB_QueryString(db, "SELECT COUNT(*) FROM GPSLocations", count, sizeof count);
    if (std::atoi(count) != 1) {
        return 4;   // the first group is committed before the limit
    }
    struct stat st {};
    std::string wal = root + "/media/sda1/gps.db-wal";
    off_t size = stat(wal.c_str(), &st) == 0 ? st.st_size : 0;
    struct rlimit rl = {rlim_t(size), rlim_t(size)};
    setrlimit(RLIMIT_FSIZE, &rl);
    uint32_t before = gDBErrorCount;
    for (int i = 0; i < 5; ++i) {
        BindInsertGpsDb(&mgr, "TT400002", kGood, 'R', 0, nullptr, nullptr, "");
    }
    bool counted = WaitFor(
        [&] {
            BindGpsCountLostRows(&mgr);
            return gDBErrorCount >= before + 5;
        },
        5000);
    if (!counted) {
        return 5;
    }
    return gDBErrorCount == before + 5 ? 0 : 6;
}

}  // namespace

TEST(GpsDecode, RmcTable)
{
    double lat = 1;
    double lon = 1;
    double speed = 1;
    double course = 1;
    ASSERT_EQ(gprmc_decode(kGood, &lat, &lon, &speed, &course), 1);
    EXPECT_NEAR(lat, 24.078605, 1e-6);
    EXPECT_NEAR(lon, 120.5285350, 1e-6);
    EXPECT_NEAR(speed, 0.62968, 1e-9);
    EXPECT_NEAR(course, 338.57, 1e-9);
    EXPECT_EQ(gprmc_decode(kGood, nullptr, nullptr, nullptr, nullptr), 1);

    struct Case {
        std::string line;
        int result;
    } cases[] = {
        {Variant(",A,2404", ",V,2404"), -1},                   // status V
        {Variant(",,,A", ",,,N"), 0},                          // mode N: not valid data
        {Variant("2404.7163", "2404.71630"), -1},              // five decimals
        {Variant("12031.7121", "1203.71210"), -1},             // point in the wrong place
        {Variant(",N,", ",X,"), -1},
        {Variant(",E,", ",Q,"), -1},
        {std::string(kGood).substr(0, std::strlen(kGood) - 2) + "66", -1},  // checksum
        {std::string(kGood).substr(0, std::strlen(kGood) - 1), -1},         // one digit
        {Variant("$GPRMC", "$GNRMC"), 1},
        {Variant(",N,", ",S,"), 1},
        {"", 0},
        {"no sentence here", 0},
        {"$GPRMC,085857.000,A,2404.7163", 0},                  // no '*'
        {"$GPRMC,1*00", -1},                                   // fields missing
        {std::string(130, 'x') + kGood, 0},                    // 128 characters or more
    };
    for (const Case& c : cases) {
        lat = 5;
        EXPECT_EQ(gprmc_decode(c.line.c_str(), &lat, &lon, &speed, &course), c.result)
            << c.line;
        if (c.result == -1) {
            EXPECT_EQ(lat, 0.0) << c.line;
        }
    }
    ASSERT_EQ(gprmc_decode(Variant(",N,12031.7121,E", ",S,12031.7121,W").c_str(), &lat, &lon,
                           nullptr, nullptr),
              1);
    EXPECT_LT(lat, 0);
    EXPECT_LT(lon, 0);
}

TEST(GpsDecode, AlternativeLine)
{
    double lat = 0;
    double lon = 0;
    double speed = 0;
    double course = 0;
    uint8_t flags[8];
    // Field 3 E + four-digit degrees + minutes without a point; field 4 N + two digits.
    ASSERT_EQ(Palto_gprmc_decode("$GPRMC,x,y,E01203171,N240471,10110001,125,90", &lat, &lon,
                                 &speed, &course, flags),
              1);
    EXPECT_NEAR(lon, 120 + 31.71 / 60, 1e-9);
    EXPECT_NEAR(lat, 24 + 4.71 / 60, 1e-9);
    EXPECT_NEAR(speed, 12.5, 1e-9);
    EXPECT_NEAR(course, 90, 1e-9);
    const uint8_t want[8] = {1, 0, 1, 1, 0, 0, 0, 1};
    EXPECT_EQ(std::memcmp(flags, want, 8), 0);
    EXPECT_EQ(Palto_gprmc_decode("", &lat, &lon, &speed, &course, flags), 0);
    EXPECT_EQ(Palto_gprmc_decode("a,b,c,X01203171,N240471", &lat, &lon, &speed, &course, flags),
              -1);
    EXPECT_EQ(lat, 0.0);
    EXPECT_EQ(Palto_gprmc_decode("a,b,c,W0120317,S24", &lat, &lon, &speed, &course, flags), -1);
    EXPECT_EQ(Palto_gprmc_decode("a,b,c", &lat, &lon, &speed, &course, flags), -1);
}

TEST(GpsStore, RowsFailuresAndReboot)
{
    Sandbox box;
    gLogDebugEnable = 0;
    BindManager mgr;
    sqlite3* db = nullptr;
    ASSERT_EQ(SystemOpenDB(&db), 1);
    mgr.db = db;
    double lat = 0;
    double lon = 0;
    EXPECT_EQ(BindInsertGpsDb(&mgr, "TT001122", kGood, 'R', 0, &lat, &lon, "note"), 1);
    EXPECT_NEAR(lat, 24.078605, 1e-6);
    EXPECT_EQ(BindInsertGpsDb(&mgr, "TT001122", Variant("$GPRMC", "$GNRMC").c_str(), 'R', 0,
                              nullptr, nullptr, ""),
              0);   // decodable, but storing needs "$GPRMC"
    // Status V, mode N, five latitude decimals and a wrong checksum are not stored.
    const std::string unstored[] = {
        Variant(",A,2404", ",V,2404"),
        Variant(",,,A", ",,,N"),
        Variant("2404.7163", "2404.71630"),
        std::string(kGood).substr(0, std::strlen(kGood) - 2) + "66",
    };
    for (const std::string& line : unstored) {
        EXPECT_LE(BindInsertGpsDb(&mgr, "TT001122", line.c_str(), 'R', 0, nullptr, nullptr, ""),
                  0)
            << line;
    }
    EXPECT_EQ(BindInsertGpsDb(&mgr, "TT001122", kGood, 'X', 0, nullptr, nullptr, ""), 0);
    EXPECT_EQ(BindInsertGpsDb(&mgr, "TT001122", kGood, 'R', 1454317137, nullptr, nullptr, ""), 1);
    char count[32];
    ASSERT_EQ(LIB_QueryString(db, "SELECT COUNT(*) FROM GPSLocations WHERE DeviceID='TT001122'",
                              count, sizeof count),
              0);
    EXPECT_STREQ(count, "2");
    LIB_closeDataBase(db);

    // A database without the table: every store fails and is counted.
    sqlite3* bare = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &bare), SQLITE_OK);
    mgr.db = bare;
    std::vector<std::string> lines;
    LogSetTestHook([&](std::string_view l) { lines.emplace_back(l); });
    gDBErrorCount = 100;
    EXPECT_EQ(BindInsertGpsDb(&mgr, "TT001122", kGood, 'R', 0, nullptr, nullptr, ""), 1);
    EXPECT_EQ(gDBErrorCount, 101u);
    BindInsertGpsDb(&mgr, "TT001122", kGood, 'R', 0, nullptr, nullptr, "");   // 101: quiet
    LogSetTestHook(nullptr);
    int logged = 0;
    for (const std::string& l : lines) {
        logged += l.find("GPS Insert DB failed, Total = 100") != std::string::npos;
        EXPECT_EQ(l.find("Total = 101"), std::string::npos);
    }
    EXPECT_EQ(logged, 1);

    // The reboot goes through the tool runner: the sandbox's stand-in records it.
    std::string marker = box.root() + "/tmp/reboot.ran";
    std::string tool = box.root() + "/bin/reboot";
    {
        std::ofstream f(tool);
        f << "#!/bin/sh\ntouch " << marker << "\n";
    }
    chmod(tool.c_str(), 0755);
    ASSERT_EQ(PlatformFindTool("reboot"), tool);   // never the real one
    gDBErrorCount = 100000;
    BindInsertGpsDb(&mgr, "TT001122", kGood, 'R', 0, nullptr, nullptr, "");
    EXPECT_TRUE(WaitFor([&] { return access(marker.c_str(), F_OK) == 0; }));
    sqlite3_close(bare);
    gDBErrorCount = 1;
    gLogDebugEnable = 1;
}

// One id stores at most the set number of rows in one second of the clock; another id has its
// own share; the next second gives a new share; the refused rows are counted and logged once.
TEST(GpsStore, RowsPerIdAreLimitedEachSecond)
{
    Sandbox box;
    gLogDebugEnable = 0;
    BindGpsLimitReset();
    BindManager mgr;
    sqlite3* db = nullptr;
    ASSERT_EQ(SystemOpenDB(&db), 1);
    mgr.db = db;
    auto rows = [&](const char* id) {
        char count[32];
        std::string sql = std::string("SELECT COUNT(*) FROM GPSLocations WHERE DeviceID='") +
                          id + "'";
        EXPECT_EQ(LIB_QueryString(db, sql.c_str(), count, sizeof count), 0);
        return std::atoi(count);
    };
    std::vector<std::string> lines;
    LogSetTestHook([&](std::string_view l) { lines.emplace_back(l); });
    ClockSet(1700000000);
    for (int i = 0; i < 15; ++i) {
        EXPECT_EQ(BindInsertGpsDb(&mgr, "TT300001", kGood, 'R', 0, nullptr, nullptr, ""), 1);
    }
    for (int i = 0; i < 3; ++i) {
        BindInsertGpsDb(&mgr, "TT300002", kGood, 'R', 0, nullptr, nullptr, "");
    }
    EXPECT_EQ(rows("TT300001"), 10);
    EXPECT_EQ(rows("TT300002"), 3);
    EXPECT_EQ(BindGpsRowsLimited(), 5u);
    // A smaller setting, read at the next second; the refused rows of the last second are
    // logged then, once.
    SetConf("protocol.gpsdb.id_rows_per_sec", "2");
    ClockSet(1700000001);
    for (int i = 0; i < 4; ++i) {
        BindInsertGpsDb(&mgr, "TT300001", kGood, 'R', 0, nullptr, nullptr, "");
    }
    EXPECT_EQ(rows("TT300001"), 12);
    EXPECT_EQ(BindGpsRowsLimited(), 7u);
    LogSetTestHook(nullptr);
    int logged = 0;
    for (const std::string& l : lines) {
        logged += l.find("GPS rows over 10 a second per vehicle: 5 not stored") !=
                  std::string::npos;
    }
    EXPECT_EQ(logged, 1);
    LIB_closeDataBase(db);
    ClockReset();
    gLogDebugEnable = 1;
}

// Rows whose group commit fails are failed stores: they count towards the reboot rule like a
// failed insert. The commit is made to fail by a file size limit on the database's journal
// (in a child process, so the limit touches nothing else).
TEST(GpsStore, FailedGroupCommitCountsAsFailedStores)
{
    Sandbox box;
    gLogDebugEnable = 0;
    BindGpsLimitReset();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(_exit(FailedCommitChild(box.root())), ::testing::ExitedWithCode(0), "");
    gLogDebugEnable = 1;
}

TEST(GpsRelay, LineForBus7)
{
    Sandbox box;
    gLogDebugEnable = 0;
    int rx = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t alen = sizeof a;
    getsockname(rx, reinterpret_cast<sockaddr*>(&a), &alen);
    SetConf("protocol.gpsrelay.enable", "1");
    SetConf("protocol.gpsrelay.ip", "127.0.0.1");
    SetConf("protocol.gpsrelay.port", std::to_string(ntohs(a.sin_port)));
    SetConf("car.TT001122.vehicleid", "BUS-7");
    BindGpsRelayReset();
    BindSendGpsRelay("TT001122", kGood, 2);
    BindSendGpsRelay("TT009999", kGood, 2);   // no vehicle id: not relayed
    pollfd p{rx, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    char buf[256];
    ssize_t n = recv(rx, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, size_t(n)),
              "KELO,BUS-7,2,085857.000,A,2404.7163,N,12031.7121,E,0.34,338.57,010216");
    EXPECT_EQ(poll(&p, 1, 200), 0);

    // A host name is not an address: the relay stays off until the next reading.
    SetConf("protocol.gpsrelay.ip", "relay.example");
    BindGpsRelayReset();
    BindSendGpsRelay("TT001122", kGood, 2);
    EXPECT_EQ(poll(&p, 1, 200), 0);
    // A port past 65535 is refused, not cut to 16 bits (which would land on this socket).
    SetConf("protocol.gpsrelay.ip", "127.0.0.1");
    SetConf("protocol.gpsrelay.port", std::to_string(ntohs(a.sin_port) + 65536));
    BindGpsRelayReset();
    BindSendGpsRelay("TT001122", kGood, 2);
    EXPECT_EQ(poll(&p, 1, 200), 0);

    // Settings are read again after a minute, and at once when the clock was set back.
    SetConf("protocol.gpsrelay.port", std::to_string(ntohs(a.sin_port)));
    ClockSet(1700000000);
    BindGpsRelayReset();
    BindSendGpsRelay("TT001122", kGood, 2);
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    recv(rx, buf, sizeof buf, 0);
    SetConf("protocol.gpsrelay.enable", "0");
    ClockSet(1700000000 + 30);
    BindSendGpsRelay("TT001122", kGood, 2);   // within the minute: the old reading holds
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    recv(rx, buf, sizeof buf, 0);
    ClockSet(1700000000 - 3600);
    BindSendGpsRelay("TT001122", kGood, 2);
    EXPECT_EQ(poll(&p, 1, 200), 0);
    ClockReset();
    BindGpsRelayReset();
    close(rx);
    gLogDebugEnable = 1;
}

TEST_F(BindFixture, HeartbeatPositionsBecomeRows)
{
    // Start-up order: the database is opened before the bind manager starts.
    BindManagerQuit(gBindMgr);
    sqlite3* db = nullptr;
    ASSERT_EQ(SystemOpenDB(&db), 1);   // sets gBindMgr->db
    ASSERT_EQ(BindManagerInit(gBindMgr), 1);
    port_ = BindManagerWaitPort(gBindMgr, 3000);
    vcptest::Vehicle v(port_);
    v.Send(vcptest::Hb("TT012345", 1, true));
    std::vector<uint8_t> got;
    ASSERT_TRUE(v.Recv(&got));
    v.Send(VcpFrame("M:rs\nI:TT012345\nT:1454317137\nP:0,A,2404.7163,N,12031.7121,E,0.34,338.57"
                    "\nA:1\nS:4"));
    ASSERT_TRUE(v.Recv(&got));
    EXPECT_EQ(std::string(got.begin(), got.end()), "VCP\nL:8\nM:rs\nS:4");
    char count[32] = "";
    EXPECT_TRUE(WaitFor([&] {
        LIB_QueryString(db, "SELECT COUNT(*) FROM GPSLocations WHERE DeviceID='TT012345'",
                        count, sizeof count);
        return std::strcmp(count, "2") == 0;
    }));
    BindManagerQuit(gBindMgr);   // no thread uses the handle any more
    gBindMgr->db = nullptr;
    LIB_closeDataBase(db);
    ASSERT_EQ(BindManagerInit(gBindMgr), 1);   // TearDown quits again
}

// A table full of unknown ids: a further unknown id's heartbeat is acknowledged but stores no
// position; a registered vehicle's heartbeat in the same table does.
TEST_F(BindFixture, HeartbeatTheFullTableRefusesStoresNoRow)
{
    BindManagerQuit(gBindMgr);
    vcptest::RegisterIds(sandbox_.root(), {"TT500001"});
    sqlite3* db = nullptr;
    ASSERT_EQ(SystemOpenDB(&db), 1);
    ASSERT_EQ(BindManagerInit(gBindMgr), 1);
    port_ = BindManagerWaitPort(gBindMgr, 3000);
    vcptest::Vehicle v(port_);
    for (int i = 0; i < 60; ++i) {
        char id[16];
        std::snprintf(id, sizeof id, "FK%06d", i);
        v.Send(vcptest::Hb(id, i, false, ""));
    }
    ASSERT_TRUE(WaitFor([&] { return BindDeviceCount(gBindMgr) == 60; }));
    std::vector<uint8_t> got;
    v.Send(vcptest::Hb("FK999999", 100, true));
    ASSERT_TRUE(v.Recv(&got));   // still acknowledged
    v.Send(vcptest::Hb("TT500001", 101, true));
    ASSERT_TRUE(v.Recv(&got));
    auto rows = [&](const char* id) {
        char count[32] = "";
        std::string sql =
            std::string("SELECT COUNT(*) FROM GPSLocations WHERE DeviceID='") + id + "'";
        LIB_QueryString(db, sql.c_str(), count, sizeof count);
        return std::string(count);
    };
    EXPECT_TRUE(WaitFor([&] { return rows("TT500001") == "1"; }));
    EXPECT_EQ(rows("FK999999"), "0");
    BindManagerQuit(gBindMgr);
    gBindMgr->db = nullptr;
    LIB_closeDataBase(db);
    ASSERT_EQ(BindManagerInit(gBindMgr), 1);
}
