// Bind manager over real loopback UDP with the clock moved by the test: acknowledgements,
// MDVR echoes (the head only, a few a second per source), renewal by id, the 60-record limit
// and the place a registered vehicle always gets, the sweep, per-device settings written only
// for registered vehicles and committed at most once a second, version replies by address, the
// stop push of a swept alarm, and every datagram length the port can carry.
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
using vcptest::RegisterIds;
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

uint32_t Sweeps()
{
    return __atomic_load_n(&gBindMgr->sweepCount, __ATOMIC_ACQUIRE);
}

// Collects the log lines while it lives.
class LogCapture {
public:
    LogCapture()
    {
        LogSetTestHook([this](std::string_view l) {
            std::lock_guard<std::mutex> g(mutex_);
            text_ += std::string(l);
        });
    }
    ~LogCapture() { LogSetTestHook(nullptr); }
    std::string Text()
    {
        std::lock_guard<std::mutex> g(mutex_);
        return text_;
    }
    bool Has(const std::string& part) { return Text().find(part) != std::string::npos; }

private:
    std::mutex mutex_;
    std::string text_;
};

}  // namespace

TEST_F(BindFixture, VcpHeartbeatAckExactAndOnlyWithALine)
{
    RegisterIds(sandbox_.root(), {"TT001122"});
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
    RegisterIds(sandbox_.root(), {"TT01.fps"});
    SetConf("car.TT01.fps", "5");
    const std::string before = ReadFile(sandbox_.root() + "/etc/config/car");
    LogCapture log;
    Vehicle v(port_);
    v.Send(Hb("TT01.fps", 1, true));
    std::vector<uint8_t> got;
    ASSERT_TRUE(v.Recv(&got));
    ASSERT_TRUE(WaitFor([&] { return Bound("TT01.fps"); }));
    Advance(41000);
    // The sweep logs the removal after it wrote (or refused to write) the record's settings.
    ASSERT_TRUE(WaitFor([&] { return log.Has("Bind list, delete dev[TT01.fps]"); }));
    Advance(1100);   // a later second: anything staged would be committed by the next sweep
    uint32_t sweeps = Sweeps();
    ASSERT_TRUE(WaitFor([&] { return Sweeps() >= sweeps + 2; }, 8000));
    EXPECT_EQ(GetConf("car.TT01.fps"), "5");
    EXPECT_EQ(ReadFile(sandbox_.root() + "/etc/config/car"), before);
}

TEST_F(BindFixture, MdvrHeadEchoAndHeadOnlyEchoOfUnknownType)
{
    Vehicle v(port_);
    auto hb = MdvrHeartbeat("TT002233", 42);
    v.Send(hb.data(), hb.size());
    std::vector<uint8_t> got;
    ASSERT_TRUE(v.Recv(&got));
    EXPECT_EQ(got, std::vector<uint8_t>(hb.begin(), hb.begin() + 20));
    EXPECT_TRUE(Bound("TT002233"));

    // An unknown type: its 20-byte head comes back, never the rest of the datagram.
    std::vector<uint8_t> odd(65000, 0xab);
    std::memcpy(odd.data(), "MDVRV103", 8);
    PutU32LE(odd.data() + 12, 0x5555);
    v.Send(odd.data(), odd.size());
    ASSERT_TRUE(v.Recv(&got));
    EXPECT_EQ(got, std::vector<uint8_t>(odd.begin(), odd.begin() + 20));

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

// A flood of unknown packet types from one source: at most three heads come back in one second
// of the clock, and again three in the next.
TEST_F(BindFixture, UnknownTypeEchoesAreLimitedPerSource)
{
    ClockSet(ClockNow());   // the start of a second: the burst below stays inside it
    Vehicle v(port_);
    Vehicle other(port_);
    std::vector<uint8_t> odd(64, 0xcd);
    std::memcpy(odd.data(), "MDVRV103", 8);
    PutU32LE(odd.data() + 12, 0x7777);
    auto burst = [&](Vehicle& from, int n) {
        for (int i = 0; i < n; ++i) {
            PutU32LE(odd.data() + 8, uint32_t(i));
            from.Send(odd.data(), odd.size());
        }
        // A marker handled after the burst: its head comes back last.
        auto hb = MdvrHeartbeat("TT777777", 999);
        from.Send(hb.data(), hb.size());
        int echoes = 0;
        std::vector<uint8_t> got;
        while (from.Recv(&got, 2000)) {
            EXPECT_EQ(got.size(), 20u);
            if (GetU32LE(got.data() + 12) == 4096u) {
                break;   // the marker's acknowledgement
            }
            EXPECT_EQ(GetU32LE(got.data() + 12), 0x7777u);
            ++echoes;
        }
        return echoes;
    };
    EXPECT_EQ(burst(v, 20), 3);
    EXPECT_EQ(burst(v, 5), 0);       // the same second: the source had its share
    // Another port of the same address is the same source.
    EXPECT_EQ(burst(other, 5), 0);
    Advance(1000);
    EXPECT_EQ(burst(v, 5), 3);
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
    RegisterIds(sandbox_.root(), {"TT003344"});
    Vehicle v(port_);
    time_t seen = ClockNow();
    v.Send(Hb("TT003344", 1, false));
    ASSERT_TRUE(WaitFor([&] { return Bound("TT003344"); }));
    std::string gps;
    {
        OsaLock lock(&gBindMgr->BindMutex);
        gps = BindFindById(gBindMgr, "TT003344")->beat.gps;
    }
    // A sweep while the device is exactly 40 s silent keeps it (run here, in that second; the
    // receive thread's own sweeps of that second see the same).
    ClockSet(seen + 40);
    BindSweep(gBindMgr);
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
    // Replies go to a socket of the test, which reads them all at the end.
    Vehicle replier(port_);
    int big = 8 << 20;
    setsockopt(replier.sock(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    ASSERT_EQ(getsockname(replier.sock(), reinterpret_cast<sockaddr*>(&from), &flen), 0);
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

    // What came back: only acknowledgements (VCP texts) and MDVR heads of 20 bytes, never more
    // of a datagram than its head.
    std::vector<uint8_t> got;
    int replies = 0;
    while (replier.Recv(&got, 0)) {
        ++replies;
        std::string text(got.begin(), got.end());
        EXPECT_TRUE(got.size() == 20u || text.rfind("VCP\nL:", 0) == 0)
            << "reply of " << got.size() << " bytes";
    }
    EXPECT_LE(replies, int(lens.size()) * 3 + 1);
    // The table holds only records whose ids have 8 to 12 characters.
    {
        OsaLock lock(&gBindMgr->BindMutex);
        for (unsigned i = 0; i < gBindMgr->deviceList.count; ++i) {
            auto* d = static_cast<BindDevice*>(list_get_at(&gBindMgr->deviceList, i));
            size_t n = strnlen(d->beat.id, sizeof d->beat.id);
            EXPECT_TRUE(n >= 8 && n <= 12) << n;
        }
    }
    // And the receive thread still serves the port.
    Vehicle v(port_);
    v.Send(Hb("TT001199", 5, true));
    ASSERT_TRUE(v.Recv(&got));
    EXPECT_EQ(std::string(got.begin(), got.end()), "VCP\nL:8\nM:hb\nS:5");
}

TEST_F(BindFixture, SweepsGoOnAfterTheClockWentBack)
{
    ASSERT_TRUE(WaitFor([] { return Sweeps() >= 1; }));   // first sweep done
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

// Heartbeats of ids that are not registered write no setting, however many arrive and whatever
// their voltage; a registered vehicle's voltage is written when it changes, and the package is
// committed at most once a second for all vehicles together.
TEST_F(BindFixture, SettingsOnlyForRegisteredVehiclesAndOneCommitASecond)
{
    RegisterIds(sandbox_.root(), {"TT100001", "TT100002", "TT100003"});
    const std::string car = sandbox_.root() + "/etc/config/car";
    const std::string before = ReadFile(car);
    ClockSet(ClockNow());   // the start of a second
    Vehicle v(port_);
    auto beat = [&](const std::string& id, int seq, int volts) {
        v.Send(VcpFrame("M:hb\nS:" + std::to_string(seq) + "\nI:" + id +
                        "\nA:0," + std::to_string(volts) + ",0"));
        std::vector<uint8_t> got;
        ASSERT_TRUE(v.Recv(&got));
    };
    for (int i = 0; i < 200; ++i) {
        char id[16];
        std::snprintf(id, sizeof id, "FK%06d", i);
        beat(id, i, 10 + i % 7);
    }
    EXPECT_EQ(ReadFile(car), before);   // nothing for unknown ids, nothing committed

    beat("TT100001", 1, 12);   // the first write of this second: committed at once
    ASSERT_TRUE(WaitFor([&] { return ReadFile(car).find("'120'") != std::string::npos; }));
    beat("TT100002", 2, 13);   // the same second: staged, committed with the next second
    beat("TT100003", 3, 14);
    beat("TT100003", 4, 14);   // unchanged: nothing more to write
    std::string file = ReadFile(car);
    EXPECT_EQ(file.find("'130'"), std::string::npos) << file;
    EXPECT_EQ(GetConf("car.TT100002.voltage"), "130");   // but staged
    Advance(1000);
    EXPECT_TRUE(WaitFor([&] {
        std::string f = ReadFile(car);
        return f.find("'130'") != std::string::npos && f.find("'140'") != std::string::npos;
    }));
    for (int i = 0; i < 200; i += 37) {
        char key[32];
        std::snprintf(key, sizeof key, "car.FK%06d.voltage", i);
        EXPECT_EQ(GetConf(key), "");
    }
    // The sweep of unknown ids writes nothing either; the registered ones get their last-seen.
    Advance(41000);
    ASSERT_TRUE(WaitFor([&] { return BindDeviceCount(gBindMgr) == 0; }));
    Advance(1100);
    ASSERT_TRUE(WaitFor([&] { return ReadFile(car).find("updatetime") != std::string::npos; }));
    file = ReadFile(car);
    EXPECT_EQ(file.find("FK0"), std::string::npos);
    EXPECT_NE(file.find("updatetime"), std::string::npos);
}

// A table full of unregistered ids: a registered vehicle still binds, in the place of the
// longest-silent unregistered record; a further unknown id is still refused.
TEST_F(BindFixture, RegisteredVehicleBindsInAFullTable)
{
    RegisterIds(sandbox_.root(), {"TT200001"});
    Vehicle v(port_);
    for (int i = 0; i < 60; ++i) {
        char id[16];
        std::snprintf(id, sizeof id, "FK%06d", i);
        v.Send(Hb(id, i, false));
        if (i == 0) {
            ASSERT_TRUE(WaitFor([&] { return Bound("FK000000"); }));
            Advance(5000);   // FK000000 is the longest silent
        }
    }
    ASSERT_TRUE(WaitFor([&] { return BindDeviceCount(gBindMgr) == 60; }));
    LogCapture log;
    v.Send(Hb("FK999999", 99, false));
    v.Send(Hb("TT200001", 100, false));
    ASSERT_TRUE(WaitFor([&] { return Bound("TT200001"); }));
    EXPECT_FALSE(Bound("FK999999"));
    EXPECT_FALSE(Bound("FK000000"));
    EXPECT_TRUE(Bound("FK000001"));
    EXPECT_EQ(BindDeviceCount(gBindMgr), 60);
    EXPECT_TRUE(log.Has("gives way to registered dev[TT200001]"));
    EXPECT_TRUE(log.Has("**** <Bind> Can't accept binding device more than 60 >= 60\n"));
    // Renewed, it keeps its place.
    v.Send(Hb("TT200001", 101, false));
    v.Send(Hb("FK999998", 102, false));
    ASSERT_TRUE(WaitFor([&] {
        OsaLock lock(&gBindMgr->BindMutex);
        BindDevice* d = BindFindById(gBindMgr, "TT200001");
        return d != nullptr && d->lastHead.seq == 101;
    }));
    EXPECT_FALSE(Bound("FK999998"));
}

// Peer text in a log line: a line feed in an id cannot start a line of its own.
TEST_F(BindFixture, ControlBytesOfAnIdAreEscapedInTheLog)
{
    LogCapture log;
    Vehicle v(port_);
    v.Send(VcpFrame("M:hb\nS:1\nI:TT\r\x1b[2J01\nA:0,12"));
    std::vector<uint8_t> got;
    ASSERT_TRUE(v.Recv(&got));
    ASSERT_TRUE(WaitFor([&] { return log.Has("ID[TT\\x0d\\x1b[2J01]"); }));
    for (const std::string& line : {std::string("\x1b[2J"), std::string("TT\r")}) {
        EXPECT_EQ(log.Text().find(line), std::string::npos);
    }
}
