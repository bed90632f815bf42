// Bind manager over real loopback UDP with the clock moved by the test: acknowledgements,
// MDVR echoes, renewal by id, the 60-record limit and the sweep, version replies by address,
// the stop push of a swept alarm, and every datagram length the port can carry.
#include "vcp_fixture.h"

#include <fstream>
#include <mutex>
#include <random>
#include <sstream>

#include "foundation/bytes.h"
#include "monitor/app_eventnotify.h"

using vcptest::BindFixture;
using vcptest::GetConf;
using vcptest::Hb;
using vcptest::MdvrHeartbeat;
using vcptest::SetConf;
using vcptest::Vehicle;
using vcptest::WaitFor;

namespace {

std::string ReadFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

}  // namespace

TEST_F(BindFixture, VcpHeartbeatAckExactAndOnlyWithALine)
{
    Vehicle v(port_);
    v.Send(Hb("TT001122", 17, true));
    std::vector<uint8_t> got;
    ASSERT_TRUE(v.Recv(&got));
    EXPECT_EQ(std::string(got.begin(), got.end()), "VCP\nL:9\nM:hb\nS:17");
    ASSERT_TRUE(WaitFor([&] { return Bound("TT001122"); }));

    v.Send(Hb("TT001133", 18, false));
    ASSERT_TRUE(WaitFor([&] { return Bound("TT001133"); }));
    EXPECT_FALSE(v.Recv(&got, 200));
    // Unknown name and no M: dropped silently, nothing bound.
    v.Send(VcpFrame("M:zz\nI:TT001144\nA:1"));
    v.Send(VcpFrame("I:TT001155\nA:1"));
    EXPECT_FALSE(v.Recv(&got, 200));
    // Ids outside 8 to 12 characters are acknowledged but bound to nothing; a non-numeric
    // S counts as 0.
    v.Send(VcpFrame("M:hb\nS:x1\nI:TT00112\nA:0,12"));
    ASSERT_TRUE(v.Recv(&got));
    EXPECT_EQ(std::string(got.begin(), got.end()), "VCP\nL:8\nM:hb\nS:0");
    v.Send(VcpFrame("M:hb\nS:3\nI:TT0011223344X\nA:0,12"));
    ASSERT_TRUE(v.Recv(&got));
    v.Send(Hb("TT001133", 19, false));   // a marker: handled after the two above
    ASSERT_TRUE(WaitFor([&] {
        OsaLock lock(&gBindMgr->BindMutex);
        BindDevice* d = BindFindById(gBindMgr, "TT001133");
        return d != nullptr && d->lastHead.seq == 19;
    }));
    EXPECT_EQ(BindDeviceCount(gBindMgr), 2);
    EXPECT_FALSE(Bound("TT0011223344"));
    // Both devices share one address and port: each has its own record, matched by id.
    {
        OsaLock lock(&gBindMgr->BindMutex);
        BindDevice* d = BindFindById(gBindMgr, "TT001122");
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->isVcp, 1);
        EXPECT_EQ(d->tzOffset, -1);
        EXPECT_EQ(d->beat.acc, 0);
        EXPECT_EQ(d->beat.voltage, 120);
        EXPECT_NE(d->beat.gps[0], '\0');   // the composed sentence decodes as valid
    }
    EXPECT_EQ(GetConf("car.TT001122.voltage"), "120");
}

// A device id is part of the setting keys it writes: an id that is no valid name ("TT01.fps"
// would make "car.TT01.fps.voltage") writes nothing, on the heartbeat and on the sweep.
TEST_F(BindFixture, IdThatIsNoSettingNameWritesNoSettings)
{
    SetConf("car.TT01.fps", "5");
    const std::string before = ReadFile(sandbox_.root() + "/etc/config/car");
    Vehicle v(port_);
    v.Send(Hb("TT01.fps", 1, true));
    std::vector<uint8_t> got;
    ASSERT_TRUE(v.Recv(&got));
    ASSERT_TRUE(WaitFor([&] { return Bound("TT01.fps"); }));
    Advance(41000);
    ASSERT_TRUE(WaitFor([&] { return !Bound("TT01.fps"); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));   // past the sweep's writes
    EXPECT_EQ(GetConf("car.TT01.fps"), "5");
    EXPECT_EQ(ReadFile(sandbox_.root() + "/etc/config/car"), before);
}

TEST_F(BindFixture, MdvrHeadEchoAndWholeEchoOfUnknownType)
{
    Vehicle v(port_);
    auto hb = MdvrHeartbeat("TT002233", 42);
    v.Send(hb.data(), hb.size());
    std::vector<uint8_t> got;
    ASSERT_TRUE(v.Recv(&got));
    EXPECT_EQ(got, std::vector<uint8_t>(hb.begin(), hb.begin() + 20));
    EXPECT_TRUE(Bound("TT002233"));

    std::vector<uint8_t> odd(40, 0xab);
    std::memcpy(odd.data(), "MDVRV103", 8);
    PutU32LE(odd.data() + 12, 0x5555);
    v.Send(odd.data(), odd.size());
    ASSERT_TRUE(v.Recv(&got));
    EXPECT_EQ(got, odd);

    // GPS resend: head back with length 20; parameter text: head back; nothing renewed.
    GpsResendBody r;
    std::strcpy(r.id, "TT002299");
    std::vector<uint8_t> rs(kGpsResendPacketSize);
    GpsResendEncode(5, r, rs.data());
    v.Send(rs.data(), rs.size());
    ASSERT_TRUE(v.Recv(&got));
    ASSERT_EQ(got.size(), 20u);
    EXPECT_EQ(GetU32LE(got.data() + 16), 20u);
    EXPECT_EQ(GetU32LE(got.data() + 12), 4101u);
    EXPECT_FALSE(Bound("TT002299"));
}

TEST_F(BindFixture, SixtyFirstDeviceRefusedUntilSweepFreesAPlace)
{
    Vehicle v(port_);
    for (int i = 0; i < 60; ++i) {
        char id[16];
        std::snprintf(id, sizeof id, "TT%06d", i);
        v.Send(Hb(id, i, false));
    }
    ASSERT_TRUE(WaitFor([&] { return BindDeviceCount(gBindMgr) == 60; }));
    std::mutex log_mutex;
    std::string log;
    LogSetTestHook([&](std::string_view l) {
        std::lock_guard<std::mutex> g(log_mutex);
        log += std::string(l);
    });
    v.Send(Hb("TT999999", 99, true));
    std::vector<uint8_t> got;
    ASSERT_TRUE(v.Recv(&got));   // still acknowledged
    const std::string refused = "**** <Bind> Can't accept binding device more than 60 >= 60\n";
    EXPECT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> g(log_mutex);
        return log.find(refused) != std::string::npos;
    }));
    LogSetTestHook(nullptr);
    EXPECT_FALSE(Bound("TT999999"));
    EXPECT_EQ(BindDeviceCount(gBindMgr), 60);

    Advance(30000);
    for (int i = 1; i < 60; ++i) {
        char id[16];
        std::snprintf(id, sizeof id, "TT%06d", i);
        v.Send(Hb(id, i, false));
    }
    ASSERT_TRUE(WaitFor([&] {
        OsaLock lock(&gBindMgr->BindMutex);
        BindDevice* d = BindFindById(gBindMgr, "TT000059");
        return d != nullptr && d->lastSeen == ClockNow();
    }));
    Advance(11000);   // TT000000 is now 41 s silent
    ASSERT_TRUE(WaitFor([&] { return !Bound("TT000000"); }));
    EXPECT_EQ(BindDeviceCount(gBindMgr), 59);
    v.Send(Hb("TT999999", 100, false));
    ASSERT_TRUE(WaitFor([&] { return Bound("TT999999"); }));
}

TEST_F(BindFixture, SweepAfterFortySecondsWritesLastSeenAndPosition)
{
    Vehicle v(port_);
    time_t seen = ClockNow();
    v.Send(Hb("TT003344", 1, false));
    ASSERT_TRUE(WaitFor([&] { return Bound("TT003344"); }));
    std::string gps;
    {
        OsaLock lock(&gBindMgr->BindMutex);
        gps = BindFindById(gBindMgr, "TT003344")->beat.gps;
    }
    Advance(40000);   // exactly 40 s: stays
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(Bound("TT003344"));
    Advance(1500);
    ASSERT_TRUE(WaitFor([&] { return !Bound("TT003344"); }));
    // The store is written right after the record left the table.
    EXPECT_TRUE(WaitFor([&] { return GetConf("car.TT003344.gps") == gps; }));
    EXPECT_EQ(GetConf("car.TT003344.updatetime"), std::to_string(long(seen)));
    EXPECT_EQ(GetConf("car.TT003344.gps"), gps);
}

TEST_F(BindFixture, SweptAlarmPushesOneStop)
{
    ASSERT_EQ(PushMgrStart(gPushMgr), 1);   // cloud disabled: records stay queued
    Vehicle v(port_);
    v.Send(Hb("TT004455", 1, false));
    ASSERT_TRUE(WaitFor([&] { return Bound("TT004455"); }));
    {
        OsaLock lock(&gBindMgr->BindMutex);
        BindDevice* d = BindFindById(gBindMgr, "TT004455");
        std::strcpy(d->pushEvent.status, "start");
        std::strcpy(d->pushEvent.channel, "TT004455+2");
    }
    Advance(41000);
    ASSERT_TRUE(WaitFor([&] { return !Bound("TT004455"); }));
    {
        OsaLock lock(&gPushMgr->mutex);
        ASSERT_EQ(gPushMgr->queue.count, 1u);
        auto* r = static_cast<PushRecord*>(list_get_at(&gPushMgr->queue, 0));
        EXPECT_STREQ(r->status, "stop");
        EXPECT_STREQ(r->channel, "TT004455+2");
        EXPECT_EQ(r->time, uint32_t(ClockNow()));
    }
    PushMgrQuit(gPushMgr);
}

TEST_F(BindFixture, AlarmEndsSixtySecondsAfterTheLastEvent)
{
    ASSERT_EQ(PushMgrStart(gPushMgr), 1);   // cloud disabled: records stay queued
    Vehicle v(port_);
    auto alarm = [&] {
        OsaLock lock(&gBindMgr->BindMutex);
        BindDevice* d = BindFindById(gBindMgr, "TT004466");
        d->eventMark = 1;
        d->lastEventTime = ClockNow();
        std::strcpy(d->pushEvent.status, "start");
    };
    // Moves the clock, runs one check cycle in place of the sweep, renews the device; the
    // marker the check left.
    auto check_after = [&](int64_t ms) {
        {
            OsaLock lock(&gBindMgr->BindMutex);
            BindFindById(gBindMgr, "TT004466")->defaultsSent = 0;
        }
        BindForceCheck(gBindMgr);
        Advance(ms);
        int mark = -1;
        EXPECT_TRUE(WaitFor([&] {
            OsaLock lock(&gBindMgr->BindMutex);
            BindDevice* d = BindFindById(gBindMgr, "TT004466");
            mark = d->eventMark;
            return d->defaultsSent == 1;   // set by the check cycle
        }));
        v.Send(Hb("TT004466", 2, false));
        EXPECT_TRUE(WaitFor([&] {
            OsaLock lock(&gBindMgr->BindMutex);
            return BindFindById(gBindMgr, "TT004466")->lastSeen == ClockNow();
        }));
        return mark;
    };
    auto queued = [] {
        OsaLock lock(&gPushMgr->mutex);
        return gPushMgr->queue.count;
    };
    v.Send(Hb("TT004466", 1, false));
    ASSERT_TRUE(WaitFor([&] { return Bound("TT004466"); }));
    alarm();
    EXPECT_EQ(check_after(30000), 1);
    EXPECT_EQ(queued(), 0u);
    EXPECT_EQ(check_after(31000), 0);   // 61 s after the event: the alarm ends
    EXPECT_EQ(queued(), 1u);            // one "stop"
    // The clock set back an hour: the event is an hour away, the alarm ends at once.
    alarm();
    ClockSet(ClockNow() - 3600);
    EXPECT_EQ(check_after(2000), 0);
    EXPECT_EQ(queued(), 2u);
    PushMgrQuit(gPushMgr);
}

TEST_F(BindFixture, VersionReplyMatchesAddressRenewedWithin39Seconds)
{
    Vehicle v(port_);
    auto hb = MdvrHeartbeat("TT005566", 1);
    v.Send(hb.data(), hb.size());
    std::vector<uint8_t> got;
    ASSERT_TRUE(v.Recv(&got));
    auto reply = [&](const char* ver) {
        VersionReplyBody b;
        std::snprintf(b.version, sizeof b.version, "%s", ver);
        std::vector<uint8_t> p(kVersionPacketSize);
        VersionReplyEncode(2, kMdvrDevInfoResp, b, p.data());
        v.Send(p.data(), p.size());
        ASSERT_TRUE(v.Recv(&got));   // head back
    };
    auto version = [&] {
        OsaLock lock(&gBindMgr->BindMutex);
        BindDevice* d = BindFindById(gBindMgr, "TT005566");
        return d ? std::string(d->fwVersion) : std::string("<gone>");
    };
    ClockAdvanceMs(20000);
    reply("V1.20");
    EXPECT_EQ(version(), "V1.20");
    ClockAdvanceMs(25000);   // 45 s after the renewal
    reply("V9.99");
    std::string now = version();
    EXPECT_TRUE(now == "V1.20" || now == "<gone>") << now;
    // A VCP version reply from another address never creates a record.
    Vehicle w(port_);
    w.Send(VcpFrame("M:A01\nV:X"));
    EXPECT_FALSE(w.Recv(&got, 200));
}

TEST_F(BindFixture, DatagramsOfEveryLengthAreHandled)
{
    // Through the same path as the socket, with random bytes and a VCP prefix, at lengths
    // around every field boundary and up to the largest UDP payload.
    std::mt19937 rng(7);
    std::vector<uint8_t> buf(kVcpBufferSize + 64);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    from.sin_port = htons(9);   // discard port: replies go nowhere
    std::vector<size_t> lens = {0, 1, 2, 3, 4, 19, 20, 21, 36, 40, 47, 48, 127, 128, 129, 183,
                                184, 1000, 65507};
    for (size_t len : lens) {
        for (int variant = 0; variant < 3; ++variant) {
            for (size_t i = 0; i < len; ++i) {
                buf[i] = uint8_t(rng());
            }
            if (variant == 1 && len >= 3) {
                std::memcpy(buf.data(), "VCP", 3);
            }
            if (variant == 2 && len >= 16) {
                PutU32LE(buf.data() + 12, 4096 + uint32_t(rng() % 12));
            }
            BindHandleDatagram(gBindMgr, buf.data(), len, buf.size(), &from, gBindMgr->sock);
        }
    }
    // An "ev" whose R value is the datagram's last byte.
    std::string ev = VcpFrame("M:ev\nI:TT001122\nE:1\nR:");
    std::memcpy(buf.data(), ev.data(), ev.size());
    BindHandleDatagram(gBindMgr, buf.data(), ev.size(), buf.size(), &from, gBindMgr->sock);
    SUCCEED();
}

TEST_F(BindFixture, SweepsGoOnAfterTheClockWentBack)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(50));   // first sweep done
    ClockSet(ClockNow() - 3600);
    BindManagerWake(gBindMgr);
    Vehicle v(port_);
    v.Send(Hb("TT013579", 1, false));
    ASSERT_TRUE(WaitFor([&] { return Bound("TT013579"); }));
    Advance(41000);
    EXPECT_TRUE(WaitFor([&] { return !Bound("TT013579"); }));

    // A device last seen before the clock went back an hour is stale, not seen in the future:
    // the sweep removes it instead of keeping its place for an hour.
    v.Send(Hb("TT024680", 1, false));
    ASSERT_TRUE(WaitFor([&] { return Bound("TT024680"); }));
    ClockSet(ClockNow() - 3600);
    Advance(3000);
    EXPECT_TRUE(WaitFor([&] { return !Bound("TT024680"); }));
}
