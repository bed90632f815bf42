// Device commands over loopback: one pending command per device, the VCP translations of the
// command thread, the stream check's stop and start that wait for the second of the next
// heartbeat, the firmware URL and parameter texts sent at once.
#include "vcp_fixture.h"

#include <atomic>
#include <mutex>

#include "foundation/bytes.h"

using vcptest::BindFixture;
using vcptest::GetConf;
using vcptest::Hb;
using vcptest::MdvrHeartbeat;
using vcptest::SetConf;
using vcptest::Vehicle;
using vcptest::WaitFor;

namespace {

bool Starts(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

TEST_F(BindFixture, TwoRebootsWithin50msQueueOne)
{
    Vehicle v(port_);
    std::vector<uint8_t> hb = MdvrHeartbeat("TT006677", 1);
    v.Send(hb.data(), hb.size());
    std::vector<uint8_t> got;
    ASSERT_TRUE(v.Recv(&got));
    BindRebootDevice("TT006677");
    BindRebootDevice("TT006677");
    auto is_reboot = [](const std::string& s) {
        return s.size() == kStreamCtrlPacketSize &&
               GetU32LE(reinterpret_cast<const uint8_t*>(s.data()) + 12) == kMdvrStreamCtrl &&
               s[48] == 1;
    };
    std::string s;
    ASSERT_TRUE(v.RecvMatch(is_reboot, &s));
    EXPECT_EQ(s.substr(20, 8), "TT006677");
    EXPECT_FALSE(v.RecvMatch(is_reboot, &s, 400));
    // A set-parameters command for a VCP device sends nothing; a file list to MDVR neither.
    BindGetSetParameter("TT006677", "VCP", kMdvrGetFileList);
    EXPECT_FALSE(v.RecvMatch([](const std::string&) { return true; }, &s, 200));
}

TEST_F(BindFixture, VcpVersionRequestIsA01ThenA06AfterFirmwareUrl)
{
    Vehicle v(port_);
    v.Send(Hb("TT007788", 1, false));
    ASSERT_TRUE(WaitFor([&] { return Bound("TT007788"); }));
    std::string s;
    BindGetFwVersion("TT007788");
    ASSERT_TRUE(v.RecvMatch([](const std::string& t) { return Starts(t, "VCP\nL:5\nM:A0"); },
                            &s));
    EXPECT_EQ(s, "VCP\nL:5\nM:A01");
    // The device gets the URL whole; the packet dump in the log hides its password.
    std::vector<std::string> lines;
    LogSetTestHook([&](std::string_view l) { lines.emplace_back(l); });
    BindSetFwVersion("TT007788", "ftp://fw:s3cret@127.0.0.1/fw.bin");
    LogSetTestHook(nullptr);
    ASSERT_TRUE(v.RecvMatch([](const std::string& t) { return t.find("M:A05") != t.npos; },
                            &s));
    EXPECT_EQ(s, "VCP\nL:40\nM:A05\nD:ftp://fw:s3cret@127.0.0.1/fw.bin");
    bool dumped = false;
    for (const std::string& l : lines) {
        EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
        dumped = dumped || l.find("******@127.0.0.") != std::string::npos;
    }
    EXPECT_TRUE(dumped);   // the secret sits in one dump line (packet bytes 32..47)
    BindGetFwVersion("TT007788");
    ASSERT_TRUE(v.RecvMatch([](const std::string& t) { return Starts(t, "VCP\nL:5\nM:A0"); },
                            &s));
    EXPECT_EQ(s, "VCP\nL:5\nM:A06");
    BindRebootDevice("TT007788");
    ASSERT_TRUE(v.RecvMatch([](const std::string& t) { return Starts(t, "VCP\nL:5\nM:A0"); },
                            &s));
    EXPECT_EQ(s, "VCP\nL:5\nM:A07");
    BindGetSetParameter("TT007788", "a=1\n", kMdvrSetParamText);
    ASSERT_TRUE(v.RecvMatch([](const std::string& t) { return t.find("M:A09") != t.npos; },
                            &s));
    EXPECT_EQ(s, "VCP\nL:13\nM:A09\nZ:\na=1\n");
}

TEST_F(BindFixture, StreamStartLeavesInTheSecondOfTheNextHeartbeat)
{
    SetConf("car.TT008899.recenable", "1");
    Vehicle v(port_);
    v.Send(Hb("TT008899", 1, false));
    ASSERT_TRUE(WaitFor([&] { return Bound("TT008899"); }));
    ClockSet(ClockNow() + 10);   // a whole second later: the record is 10 s old
    BindForceCheck(gBindMgr);
    ASSERT_TRUE(WaitFor([&] { return BindPendingCommands(gBindMgr, 1) == 1; }));
    std::string s;
    auto is_a02 = [](const std::string& t) { return t.find("M:A02") != t.npos; };
    EXPECT_FALSE(v.RecvMatch(is_a02, &s, 300));
    ClockSet(ClockNow());   // at the start of a second: the pass falls inside it
    v.Send(Hb("TT008899", 2, false));
    ASSERT_TRUE(v.RecvMatch(is_a02, &s));
    EXPECT_EQ(s, "VCP\nL:16\nM:A02\nV:00000000");   // the stop first
    ASSERT_TRUE(v.RecvMatch(is_a02, &s));
    EXPECT_EQ(s, VcpA02On("127.0.0.1", 18900));
    EXPECT_EQ(s, "VCP\nL:34\nM:A02\nV:51111111\nD:127.0.0.1:18900");
    EXPECT_EQ(BindPendingCommands(gBindMgr, 1), 0);
}

namespace {

std::atomic<bool> gSlotRunning{false};
std::atomic<int> gSlotRecaudio{-1};
bool FakeSlot(const char* id, int recaudio, StreamSlotStatus* out)
{
    if (std::strncmp(id, "TT009900", 8) != 0) {
        return false;
    }
    gSlotRecaudio = recaudio;
    out->running = gSlotRunning;
    out->talk = true;
    out->audio = false;
    return true;
}

}  // namespace

TEST_F(BindFixture, StreamCheckAsksTheSlotAndQueuesDefaultsOnce)
{
    SetConf("car.TT009900.recenable", "1");
    SetConf("car.TT009900.recaudio", "1");
    SetConf("car.TT009900.channel", "2");
    BindSetStreamSlotQuery(FakeSlot);
    gSlotRunning = true;
    Vehicle v(port_);
    std::vector<uint8_t> hb = MdvrHeartbeat("TT009900", 1);
    v.Send(hb.data(), hb.size());
    ASSERT_TRUE(WaitFor([&] { return Bound("TT009900"); }));
    {
        // A known version: the check asks none, so the defaults are not crowded out.
        OsaLock lock(&gBindMgr->BindMutex);
        std::strcpy(BindFindById(gBindMgr, "TT009900")->fwVersion, "V1");
    }
    BindChk_StreamEnable(gBindMgr);
    EXPECT_EQ(gSlotRecaudio, 1);
    EXPECT_EQ(BindPendingCommands(gBindMgr, 1), 0);   // running: nothing to start
    // Defaults: channel 1's set-parameters; the second channel's is dropped while the first
    // is pending (one command per device).
    std::string s;
    auto is_set = [](const std::string& t) {
        return t.size() == kChannelPacketSize &&
               GetU32LE(reinterpret_cast<const uint8_t*>(t.data()) + 12) == kMdvrSetParam;
    };
    ASSERT_TRUE(v.RecvMatch(is_set, &s));
    ChannelConfigBody c = ChannelConfigDecode(reinterpret_cast<const uint8_t*>(s.data()),
                                              s.size());
    EXPECT_EQ(c.channel, 0);
    EXPECT_EQ(c.fps, 7);
    EXPECT_EQ(c.bps, 96u * 1024u);
    EXPECT_EQ(c.resolution, 2);
    EXPECT_EQ(c.pic_level, 2);
    gSlotRunning = false;
    ClockSet(ClockNow() + 10);   // not renewed this second: the queued pair stays queued
    BindChk_StreamEnable(gBindMgr);
    ASSERT_EQ(BindPendingCommands(gBindMgr, 1), 1);
    {
        OsaLock lock(&gBindMgr->TurnOnMutex);
        auto* cmd = static_cast<BindCommand*>(list_get_at(&gBindMgr->turnOnList, 0));
        StreamCtrlBody sc = StreamCtrlDecode(cmd->packet, kStreamCtrlPacketSize);
        EXPECT_EQ(sc.modes[0], 5);
        EXPECT_EQ(sc.modes[7], 1);
        EXPECT_EQ(sc.talk, 1);
        EXPECT_EQ(sc.audio, 2);   // recaudio
        EXPECT_EQ(sc.stream_port, 18900u);
    }
    EXPECT_EQ(BindPendingCommands(gBindMgr, 2), 1);
}

TEST_F(BindFixture, ChannelConfigReplyStoresValuesAndConfigForChannelOne)
{
    vcptest::RegisterIds(sandbox_.root(), {"TT010101"});
    Vehicle v(port_);
    std::vector<uint8_t> hb = MdvrHeartbeat("TT010101", 1);
    v.Send(hb.data(), hb.size());
    std::vector<uint8_t> got;
    ASSERT_TRUE(v.Recv(&got));
    for (uint8_t ch : {uint8_t(1), uint8_t(200)}) {
        ChannelConfigBody c;
        std::strcpy(c.id, "TT010101");
        c.channel = ch;
        c.resolution = 3;
        c.fps = 15;
        c.pic_level = 1;
        c.bps = 512 * 1024;
        std::vector<uint8_t> p(kChannelPacketSize);
        ChannelConfigEncode(0, kMdvrChannelConfig, c, p.data());
        v.Send(p.data(), p.size());
    }
    ASSERT_TRUE(WaitFor([&] {
        OsaLock lock(&gBindMgr->BindMutex);
        BindDevice* d = BindFindById(gBindMgr, "TT010101");
        return d != nullptr && d->chFps[1] == 15 && d->chFps[0] == 15;
    }));
    EXPECT_EQ(GetConf("car.TT010101.bps"), "512");
    EXPECT_EQ(GetConf("car.TT010101.fps"), "15");
    EXPECT_EQ(GetConf("car.TT010101.resolution"), "3");
    EXPECT_EQ(GetConf("car.TT010101.piclevel"), "1");
    EXPECT_FALSE(v.Recv(&got, 100));   // no acknowledgement
}

// Every producer refuses an id outside 8 to 12 characters with its own line and queues or
// sends nothing, also when the id's first 8 characters name a bound device.
TEST_F(BindFixture, ProducersRefuseIdsOfTheWrongLength)
{
    Vehicle v(port_);
    std::vector<uint8_t> hb = MdvrHeartbeat("TT001122", 1);
    v.Send(hb.data(), hb.size());
    std::vector<uint8_t> got;
    ASSERT_TRUE(v.Recv(&got));
    ASSERT_TRUE(WaitFor([&] { return Bound("TT001122"); }));
    std::mutex log_mutex;
    std::string log;
    LogSetTestHook([&](std::string_view l) {
        std::lock_guard<std::mutex> g(log_mutex);
        log += std::string(l);
    });
    for (const std::string id : {"TT00112", "TT001122ABCDE"}) {
        SCOPED_TRACE(id);
        {
            std::lock_guard<std::mutex> g(log_mutex);
            log.clear();
        }
        const char* c = id.c_str();
        BindControlVideoAudio(c, 1, 0, 0);
        BindStartStream(c, 0, 0);
        BindDisableVideoAudio(c);
        BindRebootDevice(c);
        BindGetFwVersion(c);
        BindSetParameter(c, 1, 1, 25, 1, 512);
        BindGetParameter(c, 1);
        BindSetFwVersion(c, "http://127.0.0.1/fw.bin");
        BindGetSetParameter(c, "a=1\n", kMdvrSetParamText);
        std::lock_guard<std::mutex> g(log_mutex);
        const std::string lines[] = {
            "**** <BindControlVideoAudio> ID[" + id + "] is wrong length\n",
            "**** <BindDisableVideo> ID[" + id + "] is wrong length\n",
            "**** <BindRebootDevice> ID[" + id + "] is wrong length\n",
            "**** <BindGetFwVersion> ID[" + id + "] is wrong length\n",
            "**** <BindSetParameter> ID[" + id + "] length is wrong\n",
            "**** <BindGetParameter> ID[" + id + "] legnth is wrong\n",
            "\n\n**** <BindSetFwVersion> ID[" + id + "] is wrong length\n\n\n",
            "**** <BindGetSetParameter> ID[" + id + "] length (" + std::to_string(id.size()) +
                ") is wrong\n",
        };
        for (const std::string& want : lines) {
            EXPECT_NE(log.find(want), std::string::npos) << want;
        }
        EXPECT_NE(log.find(lines[0], log.find(lines[0]) + 1), std::string::npos)
            << "the stream start logs the same line";
    }
    LogSetTestHook(nullptr);
    for (int kind = 0; kind < 3; ++kind) {
        EXPECT_EQ(BindPendingCommands(gBindMgr, kind), 0) << kind;
    }
    std::string s;
    EXPECT_FALSE(v.RecvMatch([](const std::string&) { return true; }, &s, 300));
    BindRebootDevice(nullptr);   // no id at all: refused, no crash
    EXPECT_EQ(BindPendingCommands(gBindMgr, 0), 0);
}

// The same reply from a vehicle that is not registered: its record gets the values, the
// configuration store nothing.
TEST_F(BindFixture, ChannelConfigReplyOfAnUnregisteredVehicleWritesNoSetting)
{
    Vehicle v(port_);
    std::vector<uint8_t> hb = MdvrHeartbeat("TT020202", 1);
    v.Send(hb.data(), hb.size());
    std::vector<uint8_t> got;
    ASSERT_TRUE(v.Recv(&got));
    ChannelConfigBody c;
    std::strcpy(c.id, "TT020202");
    c.channel = 1;
    c.fps = 15;
    c.bps = 512 * 1024;
    std::vector<uint8_t> p(kChannelPacketSize);
    ChannelConfigEncode(0, kMdvrChannelConfig, c, p.data());
    v.Send(p.data(), p.size());
    ASSERT_TRUE(WaitFor([&] {
        OsaLock lock(&gBindMgr->BindMutex);
        BindDevice* d = BindFindById(gBindMgr, "TT020202");
        return d != nullptr && d->chFps[1] == 15;
    }));
    ClockAdvanceMs(1100);
    BindManagerWake(gBindMgr);
    v.Send(hb.data(), hb.size());   // one more pass of the receive thread in a later second
    ASSERT_TRUE(v.Recv(&got));
    EXPECT_EQ(GetConf("car.TT020202.fps"), "");
    EXPECT_EQ(GetConf("car.TT020202.bps"), "");
}
