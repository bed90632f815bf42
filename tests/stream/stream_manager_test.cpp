// The stream port over loopback: dispatch, vehicle logins, frame intake rules, application
// viewers, limits and drop rules. The manager runs on a run-time port in a sandbox; time rules
// are tested by moving the clock.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include "foundation/media_buffer.h"
#include "stream/stream_internal.h"
#include "tests/stream/stream_test_util.h"
#include "vcp/bind_manager.h"
#include "vcp/pz_mdvrproto.h"

namespace {

using namespace streamtest;

std::vector<uint8_t> Payload(size_t n, uint8_t seed)
{
    std::vector<uint8_t> p(n);
    for (size_t i = 0; i < n; ++i) {
        p[i] = uint8_t(seed + i * 7);
    }
    if (n > 4) {
        p[4] = 0x41;  // a delta frame
    }
    return p;
}

// A frame sent on the vehicle's channel reaches the viewer whole: the slot and the viewer have
// survived whatever happened before.
void ExpectRelayed(int vehicle, int viewer, int ch, uint8_t seed)
{
    auto f = MakeFrame(ch, 'V', Payload(400, seed));
    ASSERT_TRUE(SendAll(vehicle, f.data(), f.size()));
    std::vector<uint8_t> got(f.size());
    ASSERT_EQ(RecvAll(viewer, got.data(), got.size()), got.size());
    EXPECT_TRUE(std::equal(got.begin() + kFrameHeadSize, got.end(), f.begin() + kFrameHeadSize));
}

using StreamPort = StreamFixture;

TEST_F(StreamPort, ShortServiceHeadIsClosedAfterItsBudget)
{
    LogCapture log;
    int s = Keep(Connect(port_));
    ASSERT_TRUE(SendAll(s, "3GTXV100\x01\x00\x00\x00\x84\x00\x00", 15));
    EXPECT_TRUE(ClosedByPeer(s, 3000));
    EXPECT_TRUE(log.Has("Service_Head 15/16 Data isn't enough"));
}

TEST_F(StreamPort, ManyDroppedConnectionsLeaveTheListenerServing)
{
    for (int i = 0; i < 1000; ++i) {
        int s = Connect(port_);
        ASSERT_GE(s, 0);
        if (i % 3 == 0) {
            SendAll(s, "3GTX", 4);
        }
        close(s);
    }
    int64_t reply = 0;
    Keep(VehicleLogin(port_, "VEH00001", 1, &reply));
    EXPECT_EQ(reply, kStreamReplyAccepted);
}

// Thousands of connections opened together and dropped together (closed, reset, or cut after
// part of a head): the vehicle already streaming and its viewer are not touched.
TEST_F(StreamPort, BurstOfDroppedConnectionsLeavesSlotAndViewerServing)
{
    int64_t reply = 0;
    int veh = Keep(VehicleLogin(port_, "VEH00001", 1, &reply));
    ASSERT_EQ(reply, kStreamReplyAccepted);
    int v = Keep(ViewerLogin(port_, "admin", "adminpw", "VEH00001", 1, 1, &reply));
    ASSERT_EQ(reply, kStreamReplyAccepted);
    ASSERT_TRUE(WaitFor([&] { return Live(0) == 1; }));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int round = 0; round < 2; ++round) {
        std::vector<int> burst;
        for (int i = 0; i < 1000; ++i) {
            int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ASSERT_GE(c, 0);
            connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);   // in progress is fine
            burst.push_back(c);
        }
        for (size_t i = 0; i < burst.size(); ++i) {
            if (i % 3 == 1) {
                send(burst[i], "3GTXV100\x01\x00", 10, MSG_NOSIGNAL);
            } else if (i % 3 == 2) {
                struct linger lg = {1, 0};
                setsockopt(burst[i], SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
            }
        }
        for (int c : burst) {
            close(c);
        }
        ExpectRelayed(veh, v, 1, uint8_t(round));
    }
    EXPECT_EQ(Id(0), "VEH00001");
    EXPECT_EQ(Live(0), 1u);
    Keep(VehicleLogin(port_, "VEH00001", 2, &reply));
    EXPECT_EQ(reply, kStreamReplyAccepted);
    EXPECT_FALSE(ClosedByPeer(veh, 100));
}

TEST_F(StreamPort, ListenerOutOfDescriptorsWaitsInsteadOfSpinning)
{
    // No descriptor left for accept: the queued connections keep the listening socket
    // readable, so a listener that retries at once would spin.
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    int lowest = dup(0);
    ASSERT_GE(lowest, 0);
    close(lowest);
    rlimit low = old;
    low.rlim_cur = rlim_t(lowest);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    pid_t pid = fork();
    if (pid == 0) {
        // Only system calls here (the parent has threads).
        setrlimit(RLIMIT_NOFILE, &old);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port_));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (int i = 0; i < 3; ++i) {
            int c = socket(AF_INET, SOCK_STREAM, 0);
            connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
        poll(nullptr, 0, 3000);
        _exit(0);
    }
    uint32_t before = gStreamManager.loopCount;
    poll(nullptr, 0, 1000);
    uint32_t passes = gStreamManager.loopCount - before;
    setrlimit(RLIMIT_NOFILE, &old);
    ASSERT_GT(pid, 0);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    EXPECT_LT(passes, 50u);
    // And it serves again once descriptors are back.
    int64_t reply = 0;
    Keep(VehicleLogin(port_, "VEH00001", 1, &reply));
    EXPECT_EQ(reply, kStreamReplyAccepted);
}

TEST_F(StreamPort, LoginChannelAboveNineIsRefusedNineAccepted)
{
    LogCapture log;
    int64_t reply = 0;
    int s = Keep(VehicleLogin(port_, "VEH00001", 10, &reply));
    EXPECT_EQ(reply, -2);
    EXPECT_TRUE(ClosedByPeer(s));
    EXPECT_TRUE(log.Has("devitem channel = 10, it is ilegal"));
    Keep(VehicleLogin(port_, "VEH00001", 9, &reply));
    EXPECT_EQ(reply, kStreamReplyAccepted);
    EXPECT_TRUE(WaitFor([&] { return Slot(0)->Sock[9] != 0; }));
    // Entry 9 also holds clip uploads: a live channel 9 is never taken for one.
    EXPECT_FALSE(log.Has("Create DeviceCoverThd ok")) << log.All();
    EXPECT_EQ(Slot(0)->coverRunning.load(), 0);
}

// Peer text in a log line: a line feed in a vehicle's id cannot start a line of its own.
TEST_F(StreamPort, VehicleIdWithALineFeedIsLoggedEscaped)
{
    LogCapture log;
    int64_t reply = 0;
    Keep(VehicleLogin(port_, "VEH\n0001", 1, &reply));
    ASSERT_TRUE(log.WaitHas("Id(VEH\\x0a0001)")) << log.All();
    EXPECT_EQ(log.All().find("VEH\n0001"), std::string::npos);
}

TEST_F(StreamPort, RefusedLoginHexDumpsHideThePassword)
{
    DevItem d;
    d.head.type = kServiceTypeCar;
    std::snprintf(d.id, sizeof d.id, "VEH00001");
    std::snprintf(d.password, sizeof d.password, "Dpass-4711");
    d.channel = 10;
    uint8_t dev[kDevItemSize];
    DevItemEncode(d, dev);
    AppItem a;
    a.head.type = kServiceTypeApp;
    std::snprintf(a.user_id, sizeof a.user_id, "admin");
    std::snprintf(a.password, sizeof a.password, "Apass-4711");
    uint8_t app[kAppItemSize];
    AppItemEncode(a, app);
    struct Case {
        const uint8_t* bytes;
        size_t n;
        const char* line;
        const char* secret;
    } cases[] = {
        {dev, sizeof dev, "devitem channel = 10, it is ilegal", "Dpass-4711"},
        {dev, 140, "DevItem 124/132 Data isn't enough", "Dpass-4711"},
        {app, 90, "AppItem 74/164 Data isn't enough", "Apass-4711"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        int s = Keep(Connect(port_));
        ASSERT_TRUE(SendAll(s, c.bytes, c.n));
        shutdown(s, SHUT_WR);
        EXPECT_TRUE(ClosedByPeer(s));
        EXPECT_TRUE(log.WaitHas(c.line)) << c.line;
        EXPECT_TRUE(log.Has("00000040"));   // the dump itself is there
        EXPECT_FALSE(log.Has(c.secret)) << c.line;
    }
}

TEST_F(StreamPort, RegisteredVehicleKeepsItsSlotAndSecondLoginReplacesFirst)
{
    int64_t reply = 0;
    int first = Keep(VehicleLogin(port_, "VEH00002", 1, &reply));
    ASSERT_EQ(reply, kStreamReplyAccepted);
    int veh1 = Keep(VehicleLogin(port_, "VEH00001", 1, &reply));
    ASSERT_EQ(reply, kStreamReplyAccepted);
    EXPECT_EQ(Id(0), "VEH00002");
    EXPECT_EQ(Id(1), "VEH00001");
    int old_fd = Slot(0)->Sock[1];
    Keep(VehicleLogin(port_, "VEH00002", 1, &reply));
    EXPECT_EQ(reply, kStreamReplyAccepted);
    EXPECT_TRUE(ClosedByPeer(first));
    EXPECT_EQ(Id(0), "VEH00002");
    EXPECT_NE(Slot(0)->Sock[1], 0);
    EXPECT_FALSE(ClosedByPeer(veh1, 100));
    (void)old_fd;
    for (int i = 2; i < kStreamSlotCount; ++i) {
        EXPECT_NE(Id(i), "VEH00002") << i;
    }
    // The vehicle drops every connection, then logs in again: the same slot, nobody renamed.
    for (int s : {first, socks_.back()}) {
        shutdown(s, SHUT_RDWR);
    }
    ASSERT_TRUE(WaitFor([&] { return Slot(0)->Sock[1] == 0; }));
    Keep(VehicleLogin(port_, "VEH00002", 1, &reply));
    EXPECT_EQ(reply, kStreamReplyAccepted);
    EXPECT_TRUE(WaitFor([&] { return Slot(0)->Sock[1] != 0; }));
    EXPECT_EQ(Id(0), "VEH00002");
    EXPECT_EQ(Id(1), "VEH00001");
    for (int i = 2; i < kStreamSlotCount; ++i) {
        EXPECT_NE(Id(i), "VEH00002") << i;
    }
}

TEST_F(StreamPort, UnregisteredRangeFullAnswers130)
{
    LogCapture log;
    int64_t reply = 0;
    for (int i = 0; i < kStreamSlotCount - kStreamRegisteredSlots; ++i) {
        char id[16];
        std::snprintf(id, sizeof id, "U%03dUNREG", i);
        Keep(VehicleLogin(port_, id, 1 + i % 3, &reply));
        ASSERT_EQ(reply, kStreamReplyAccepted) << id;
    }
    EXPECT_EQ(Id(20), "U000UNREG");
    EXPECT_EQ(Slot(20)->unregistered, 1);
    EXPECT_EQ(Id(59), "U039UNREG");
    int s = Keep(VehicleLogin(port_, "UXXXUNREG", 1, &reply));
    EXPECT_EQ(reply, kStreamReplyRefused);
    EXPECT_TRUE(ClosedByPeer(s));
    EXPECT_TRUE(log.Has("Not enough service thread"));
    // A known vehicle still finds its slot, on another channel too.
    Keep(VehicleLogin(port_, "U005UNREG", 4, &reply));
    EXPECT_EQ(reply, kStreamReplyAccepted);
    EXPECT_GE(Slot(25)->channelCount, 4);
    // Short ids are refused whatever the range.
    s = Keep(VehicleLogin(port_, "SHORT", 1, &reply));
    EXPECT_EQ(reply, kStreamReplyRefused);
}

// Bad frame heads close only their own channel: the slot, its other channel and its id stay.
TEST_F(StreamPort, FrameLengthLimitsCloseOnlyTheirChannel)
{
    LogCapture log;
    int64_t reply = 0;
    int ch2 = Keep(VehicleLogin(port_, "VEH00001", 2, &reply));
    ASSERT_EQ(reply, kStreamReplyAccepted);
    int v2 = Keep(ViewerLogin(port_, "admin", "adminpw", "VEH00001", 2, 1, &reply));
    ASSERT_EQ(reply, kStreamReplyAccepted);
    int s = Keep(VehicleLogin(port_, "VEH00001", 1, &reply));
    ASSERT_EQ(reply, kStreamReplyAccepted);
    int v1 = Keep(ViewerLogin(port_, "admin", "adminpw", "VEH00001", 1, 1, &reply));
    ASSERT_EQ(reply, kStreamReplyAccepted);
    ASSERT_TRUE(WaitFor([&] { return Live(0) == 2; }));
    // The largest payload, with its head and the position trailer, fills the channel buffer
    // exactly: the viewer and the media ring get it whole.
    auto big = MakeFrame(1, 'V', Payload(kFramePayloadMax, 3));
    ASSERT_EQ(big.size() + kStreamPositionTrailerSize, kStreamChannelBufferSize);
    ASSERT_TRUE(SendAll(s, big.data(), big.size()));
    EXPECT_TRUE(WaitFor([&] { return Slot(0)->recvBytes >= big.size(); }));
    EXPECT_FALSE(ClosedByPeer(s, 100));
    std::vector<uint8_t> got(big.size());
    ASSERT_EQ(RecvAll(v1, got.data(), got.size()), got.size());
    EXPECT_TRUE(std::equal(got.begin() + kFrameHeadSize, got.end(), big.begin() + kFrameHeadSize));
    std::vector<uint8_t> out(kStreamChannelBufferSize);
    MediaRecord rec;
    int r = 0;
    ASSERT_TRUE(WaitFor([&] {
        r = TakeMediaBuf(&gMediaBuf, &rec, out.data(), uint32_t(out.size()));
        return r != 0;
    }));
    ASSERT_EQ(r, 1);
    ASSERT_EQ(rec.data_len, kStreamChannelBufferSize);
    EXPECT_TRUE(std::equal(big.begin() + kFrameHeadSize, big.end(), out.begin() + kFrameHeadSize));

    for (uint32_t len : {kFramePayloadMax + 1, 0u, 0x80000000u}) {
        int c = Keep(VehicleLogin(port_, "VEH00001", 1, &reply));
        ASSERT_EQ(reply, kStreamReplyAccepted);
        FrameHead h;
        h.length = len;
        h.channel = 1;
        h.type = 'V';
        uint8_t head[kFrameHeadSize];
        FrameHeadEncode(h, head);
        ASSERT_TRUE(SendAll(c, head, sizeof head));
        EXPECT_TRUE(ClosedByPeer(c)) << len;
    }
    EXPECT_TRUE(log.Has("Close Client [dev size failed]"));
    EXPECT_EQ(Id(0), "VEH00001");
    EXPECT_NE(Slot(0)->Sock[2], 0);
    EXPECT_FALSE(ClosedByPeer(ch2, 100));
    ExpectRelayed(ch2, v2, 2, 7);
}

TEST_F(StreamPort, PeerResetMidFrameClosesOnlyThatChannel)
{
    LogCapture log;
    int64_t reply = 0;
    int other = Keep(VehicleLogin(port_, "VEH00001", 2, &reply));
    ASSERT_EQ(reply, kStreamReplyAccepted);
    int v2 = Keep(ViewerLogin(port_, "admin", "adminpw", "VEH00001", 2, 1, &reply));
    ASSERT_EQ(reply, kStreamReplyAccepted);
    int s = VehicleLogin(port_, "VEH00001", 1, &reply);
    ASSERT_EQ(reply, kStreamReplyAccepted);
    auto f = MakeFrame(1, 'V', Payload(5000, 2));
    ASSERT_TRUE(SendAll(s, f.data(), 2000));
    ASSERT_TRUE(WaitFor([&] { return Slot(0)->Sock[1] != 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    struct linger lg = {1, 0};
    setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(s);   // reset
    EXPECT_TRUE(log.WaitHas("ch1 Close fd"));
    EXPECT_TRUE(log.Has("Close Client [dev timeout 3]"));
    EXPECT_TRUE(WaitFor([&] { return Slot(0)->Sock[1] == 0; }));
    EXPECT_NE(Slot(0)->Sock[2], 0);
    EXPECT_FALSE(ClosedByPeer(other, 100));
    EXPECT_EQ(Id(0), "VEH00001");
    ExpectRelayed(other, v2, 2, 8);
}

TEST_F(StreamPort, HeadSplitAcrossWritesIsResumed)
{
    int64_t reply = 0;
    int s = Keep(VehicleLogin(port_, "VEH00001", 1, &reply));
    ASSERT_EQ(reply, kStreamReplyAccepted);
    int v = Keep(ViewerLogin(port_, "admin", "adminpw", "VEH00001", 1, 1, &reply));
    ASSERT_EQ(reply, kStreamReplyAccepted);
    auto f = MakeFrame(1, 'V', Payload(1000, 9));
    for (size_t cut : {size_t(5), size_t(20), size_t(36), size_t(500)}) {
        ASSERT_TRUE(SendAll(s, f.data(), cut));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(SendAll(s, f.data() + cut, f.size() - cut));
        std::vector<uint8_t> got(f.size());
        ASSERT_EQ(RecvAll(v, got.data(), got.size()), got.size());
        EXPECT_TRUE(std::equal(got.begin() + 36, got.end(), f.begin() + 36));
    }
}

TEST_F(StreamPort, SilenceAfterAFrameClosesWithTimeout1)
{
    LogCapture log;
    int64_t reply = 0;
    int idle = Keep(VehicleLogin(port_, "VEH00001", 2, &reply));
    ASSERT_EQ(reply, kStreamReplyAccepted);
    int s = Keep(VehicleLogin(port_, "VEH00001", 1, &reply));
    ASSERT_EQ(reply, kStreamReplyAccepted);
    auto f = MakeFrame(1, 'V', Payload(100, 1));
    ASSERT_TRUE(SendAll(s, f.data(), f.size()));
    ASSERT_TRUE(WaitFor([&] { return Slot(0)->recvBytes > 0; }));
    ClockAdvanceMs(20000);
    EXPECT_FALSE(ClosedByPeer(s, 700));
    ClockAdvanceMs(11000);
    EXPECT_TRUE(ClosedByPeer(s));
    EXPECT_TRUE(log.Has("ch1 Close fd"));
    EXPECT_TRUE(log.Has("Close Client [timeout 1]"));
    // The channel that never delivered a frame is not closed by the silence rule.
    EXPECT_FALSE(ClosedByPeer(idle, 200));
    EXPECT_NE(Slot(0)->Sock[2], 0);
}

TEST_F(StreamPort, ParameterSetsLearnedOrDefaulted)
{
    LogCapture log;
    int64_t reply = 0;
    int s = Keep(VehicleLogin(port_, "VEH00001", 1, &reply));
    ASSERT_EQ(reply, kStreamReplyAccepted);
    std::vector<uint8_t> lone = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1E};
    lone.resize(600, 0x33);
    auto f = MakeFrame(1, 'V', lone);
    ASSERT_TRUE(SendAll(s, f.data(), f.size()));
    ASSERT_TRUE(WaitFor([&] { return Slot(0)->paramSetsKnown != 0; }));
    EXPECT_EQ(Slot(0)->spsLen, sizeof kDefaultSps);
    EXPECT_EQ(0, std::memcmp(Slot(0)->sps, kDefaultSps, sizeof kDefaultSps));
    EXPECT_EQ(0, std::memcmp(Slot(0)->pps, kDefaultPps, sizeof kDefaultPps));
    EXPECT_TRUE(log.Has("can't find sps/pps, use default"));

    // VEH00002 records nothing and has no viewer: its first frame also stops it.
    int t = Keep(VehicleLogin(port_, "VEH00002", 1, &reply));
    ASSERT_EQ(reply, kStreamReplyAccepted);
    std::vector<uint8_t> key = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x0D, 0xAB, 0, 0, 0, 1, 0x68,
                                0xCE, 0x3C, 0x80, 0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21};
    f = MakeFrame(1, 'V', key);
    ASSERT_TRUE(SendAll(t, f.data(), f.size()));
    ASSERT_TRUE(WaitFor([&] { return Slot(1)->paramSetsKnown != 0; }));
    EXPECT_EQ(Slot(1)->spsLen, 5u);
    EXPECT_EQ(Slot(1)->sps[4], 0xAB);
    EXPECT_EQ(Slot(1)->ppsLen, 4u);
    EXPECT_TRUE(ClosedByPeer(t));
    EXPECT_TRUE(log.Has("Close Client [No Record + No watch]"));
}

// A viewer of channel 2 gets channel 2's frames byte for byte (sequence rewritten by the
// server) and none of channel 1's.
TEST_F(StreamPort, ViewerReceivesOnlyItsChannelByteForByte)
{
    int64_t reply = 0;
    int c1 = Keep(VehicleLogin(port_, "VEH00001", 1, &reply));
    ASSERT_EQ(reply, kStreamReplyAccepted);
    int c2 = Keep(VehicleLogin(port_, "VEH00001", 2, &reply));
    ASSERT_EQ(reply, kStreamReplyAccepted);
    int v = Keep(ViewerLogin(port_, "bob", "bobpw", "VEH00001", 2, 1, &reply));
    ASSERT_EQ(reply, kStreamReplyAccepted);
    ASSERT_TRUE(WaitFor([&] { return Live(0) == 1; }));
    std::vector<std::vector<uint8_t>> want;
    for (uint32_t i = 0; i < 6; ++i) {
        auto a = MakeFrame(1, 'V', Payload(300 + i, uint8_t(i)), i);
        ASSERT_TRUE(SendAll(c1, a.data(), a.size()));
        auto b = MakeFrame(2, 'V', Payload(700 + i * 50, uint8_t(i + 100)), i);
        ASSERT_TRUE(SendAll(c2, b.data(), b.size()));
        FrameHeadSetSeq(b.data(), i);  // the server's own count of the channel's video frames
        want.push_back(b);
    }
    for (const auto& w : want) {
        std::vector<uint8_t> got(w.size());
        ASSERT_EQ(RecvAll(v, got.data(), got.size()), got.size());
        EXPECT_EQ(got, w);
    }
    uint8_t extra;
    EXPECT_EQ(RecvAll(v, &extra, 1, 300), 0u);
}

TEST_F(StreamPort, ViewerWithoutRightsIsRefused)
{
    int64_t reply = 0;
    Keep(VehicleLogin(port_, "VEH00002", 1, &reply));
    ASSERT_EQ(reply, kStreamReplyAccepted);
    int v = Keep(ViewerLogin(port_, "bob", "bobpw", "VEH00002", 1, 1, &reply));
    EXPECT_EQ(reply, kStreamReplyRefused);
    EXPECT_TRUE(ClosedByPeer(v));
    v = Keep(ViewerLogin(port_, "bob", "wrong", "VEH00001", 1, 1, &reply));
    EXPECT_EQ(reply, kStreamReplyRefused);
    EXPECT_EQ(Live(0), 0u);
}

TEST_F(StreamPort, HundredViewerLimit)
{
    LogCapture log;
    int64_t reply = 0;
    Keep(VehicleLogin(port_, "VEH00001", 1, &reply));
    ASSERT_EQ(reply, kStreamReplyAccepted);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < 99; ++i) {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        Keep(sv[1]);
        peer.sin_port = htons(uint16_t(20000 + i));
        StreamServer_LoginAddClient(sv[0], &peer, "fake", Slot(i % 3), 5, i, kClientTypeApp, true,
                                    1);
    }
    EXPECT_EQ(StreamLiveTotal(&gStreamManager), 99);
    Keep(ViewerLogin(port_, "admin", "adminpw", "VEH00001", 1, 1, &reply));
    EXPECT_EQ(reply, kStreamReplyAccepted);
    int v = Keep(ViewerLogin(port_, "admin", "adminpw", "VEH00001", 1, 1, &reply));
    EXPECT_EQ(reply, kStreamReplyRefused);
    EXPECT_TRUE(ClosedByPeer(v));
    EXPECT_TRUE(log.Has("cline count[100] Dev[VEH00001] can't accept more client"));
}

TEST_F(StreamPort, StaleViewersAreDropped)
{
    int64_t reply = 0;
    int c1 = Keep(VehicleLogin(port_, "VEH00001", 1, &reply));
    ASSERT_EQ(reply, kStreamReplyAccepted);
    int idle = Keep(ViewerLogin(port_, "admin", "adminpw", "VEH00001", 2, 1, &reply));
    ASSERT_EQ(reply, kStreamReplyAccepted);
    int live = Keep(ViewerLogin(port_, "admin", "adminpw", "VEH00001", 1, 1, &reply));
    ASSERT_EQ(reply, kStreamReplyAccepted);
    ASSERT_TRUE(WaitFor([&] { return Live(0) == 2; }));

    // Within 10 s of login nobody is stale; after that a viewer not sent to for 3 s goes at
    // the next frame of any channel.
    auto f = MakeFrame(1, 'V', Payload(50, 1));
    ASSERT_TRUE(SendAll(c1, f.data(), f.size()));
    std::vector<uint8_t> got(f.size());
    ASSERT_EQ(RecvAll(live, got.data(), got.size()), got.size());
    EXPECT_FALSE(ClosedByPeer(idle, 100));
    ClockAdvanceMs(2000);
    ASSERT_TRUE(SendAll(c1, f.data(), f.size()));
    ASSERT_EQ(RecvAll(live, got.data(), got.size()), got.size());
    ClockAdvanceMs(9000);
    ASSERT_TRUE(SendAll(c1, f.data(), f.size()));
    ASSERT_EQ(RecvAll(live, got.data(), got.size()), got.size());
    EXPECT_TRUE(ClosedByPeer(idle));
    EXPECT_EQ(Live(0), 1u);

    // The sweep drops a viewer not sent to for more than 20 s.
    ClockAdvanceMs(21000);
    CloseAllClient(Slot(0));
    EXPECT_TRUE(ClosedByPeer(live));
    EXPECT_EQ(Live(0), 0u);
}

TEST_F(StreamPort, SweepKeepsAViewerThatJustJoined)
{
    int64_t reply = 0;
    Keep(VehicleLogin(port_, "VEH00001", 1, &reply));
    int v = Keep(ViewerLogin(port_, "admin", "adminpw", "VEH00001", 1, 1, &reply));
    ASSERT_EQ(reply, kStreamReplyAccepted);
    ASSERT_TRUE(WaitFor([&] { return Live(0) == 1; }));
    CloseAllClient(Slot(0));
    EXPECT_EQ(Live(0), 1u);
    EXPECT_FALSE(ClosedByPeer(v, 100));
}

TEST_F(StreamPort, UnknownTextRequestIsClosed)
{
    int s = Keep(Connect(port_));
    const char req[] = "OPTIONS rtsp://127.0.0.1/none RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    ASSERT_TRUE(SendAll(s, req, sizeof req - 1));
    EXPECT_TRUE(ClosedByPeer(s, 4000));
}

TEST_F(StreamPort, LiveRequestForUnknownSilentVehicleIsClosed)
{
    LogCapture log;
    int64_t reply = 0;
    int v = Keep(ViewerLogin(port_, "admin", "adminpw", "NOSUCH001", 1, 1, &reply));
    EXPECT_EQ(reply, -2);
    EXPECT_TRUE(ClosedByPeer(v));
    // The line is written just after the close: wait for it.
    EXPECT_TRUE(log.WaitHas("Dev[NOSUCH001] not found, no bind either", 5000));
}

TEST_F(StreamPort, RecordedFramesReachTheMediaRing)
{
    int64_t reply = 0;
    int s = Keep(VehicleLogin(port_, "VEH00001", 1, &reply));
    ASSERT_EQ(reply, kStreamReplyAccepted);
    std::vector<std::vector<uint8_t>> sent;
    for (int i = 0; i < 3; ++i) {
        auto f = MakeFrame(1, 'V', Payload(200 + i, uint8_t(i)), i);
        sent.push_back(f);
        ASSERT_TRUE(SendAll(s, f.data(), f.size()));
    }
    std::vector<uint8_t> out(kStreamChannelBufferSize);
    for (int i = 0; i < 3; ++i) {
        MediaRecord rec;
        int r = 0;
        ASSERT_TRUE(WaitFor([&] {
            r = TakeMediaBuf(&gMediaBuf, &rec, out.data(), uint32_t(out.size()));
            return r != 0;
        }));
        ASSERT_EQ(r, 1);
        EXPECT_STREQ(rec.device_id, "VEH00001");
        EXPECT_EQ(rec.map_index, 0);
        EXPECT_EQ(rec.tag.kind, 1);   // delta frames
        EXPECT_EQ(rec.tag.channel, 1u);
        ASSERT_EQ(rec.data_len, sent[i].size() + kStreamPositionTrailerSize);
        EXPECT_TRUE(std::equal(sent[i].begin() + 36, sent[i].end(), out.begin() + 36));
    }
}

TEST_F(StreamPort, ListenAndTalkViewersJoinTheAudioList)
{
    int64_t reply = 0;
    Keep(VehicleLogin(port_, "VEH00001", 1, &reply));
    ASSERT_EQ(reply, kStreamReplyAccepted);
    Keep(ViewerLogin(port_, "admin", "adminpw", "VEH00001", 1, 2, &reply));
    EXPECT_EQ(reply, kStreamReplyAccepted);
    Keep(ViewerLogin(port_, "admin", "adminpw", "VEH00001", 1, 33, &reply));
    EXPECT_EQ(reply, kStreamReplyAccepted);
    int odd = Keep(ViewerLogin(port_, "admin", "adminpw", "VEH00001", 1, 7, &reply));
    EXPECT_EQ(reply, kStreamReplyAccepted);   // answered, then closed: unknown source
    EXPECT_TRUE(ClosedByPeer(odd));
    EXPECT_EQ(Audio(0), 2u);
    EXPECT_EQ(Live(0), 0u);
    EXPECT_EQ(Slot(0)->voiceWanted, 1);
    EXPECT_EQ(Slot(0)->talkWanted, 1);
    OsaLock lock(&Slot(0)->AudioMutex);
    auto* c = static_cast<StreamClient*>(list_get_at(&Slot(0)->audioList, 1));
    EXPECT_EQ(c->Source, 33);
    EXPECT_STREQ(c->user, "win-1");
    EXPECT_EQ(c->lock, &Slot(0)->AudioMutex);
}

// Recording requests: no record-database entry closes without an answer; a bad text too; a
// date and a window handle without type go to remote playback as type 0; type 2 asks the
// vehicle for the clip and waits for it on this socket.
TEST_F(StreamPort, RecordingRequests)
{
    LogCapture log;
    int64_t reply = 0;
    int s = Keep(ViewerLogin(port_, "admin", "adminpw", "VEH00001", 1, 1, &reply,
                             "2026-12-18+10:00:00_7"));
    EXPECT_EQ(reply, -2);
    EXPECT_TRUE(ClosedByPeer(s));
    EXPECT_TRUE(log.Has("Can't find idx in RDB"));
    s = Keep(ViewerLogin(port_, "admin", "adminpw", "VEH00001", 1, 1, &reply,
                         "2026-12-18+10:00:00-7"));
    EXPECT_EQ(reply, -2);
    EXPECT_TRUE(log.Has("Playback, wrong parameters"));

    gTestMapIdx = 3;
    s = Keep(ViewerLogin(port_, "admin", "adminpw", "VEH00001", 1, 1, &reply,
                         "2026-12-18+10:00:00_7"));
    EXPECT_EQ(reply, -2);   // playback answers for itself
    EXPECT_TRUE(WaitFor([] { return gPlaybackSock > 0; }));
    EXPECT_EQ(gPlaybackHandle, 7);
    close(gPlaybackSock);

    // Type 2 needs the vehicle's slot.
    Keep(VehicleLogin(port_, "VEH00001", 1, &reply));
    s = Keep(ViewerLogin(port_, "admin", "adminpw", "VEH00001", 1, 1, &reply,
                         "2026-12-18+10:00:00_8_2"));
    EXPECT_EQ(reply, kStreamReplyAccepted);
    EXPECT_TRUE(WaitFor([&] { return PlaybackSock(0) > 0; }));
    EXPECT_TRUE(log.Has("Remote Playback device[VEH00001]"));
    // An upload already running that nobody waits for: refused.
    {
        OsaLock lock(&Slot(0)->DeviceMutex);
        close(Slot(0)->playbackSock);
        Slot(0)->playbackSock = 0;
        Slot(0)->coverRunning = 4;
    }
    s = Keep(ViewerLogin(port_, "admin", "adminpw", "VEH00001", 1, 1, &reply,
                         "2026-12-18+10:00:00_8_2"));
    EXPECT_EQ(reply, kStreamReplyRefused);
    EXPECT_TRUE(log.Has("Remote Playback is running"));
    Slot(0)->coverRunning = 0;
}

TEST_F(StreamPort, ManagerQuitClosesAClientStillWaitingForItsClip)
{
    gTestMapIdx = 3;
    int64_t reply = 0;
    Keep(VehicleLogin(port_, "VEH00001", 1, &reply));
    ASSERT_EQ(reply, kStreamReplyAccepted);
    int s = Keep(ViewerLogin(port_, "admin", "adminpw", "VEH00001", 1, 1, &reply,
                             "2026-12-18+10:00:00_8_2"));
    ASSERT_EQ(reply, kStreamReplyAccepted);
    ASSERT_TRUE(WaitFor([&] { return PlaybackSock(0) > 0; }));
    StreamManagerQuit(&gStreamManager);
    EXPECT_TRUE(ClosedByPeer(s));
}

TEST_F(StreamPort, BindManagerSlotQuery)
{
    StreamSlotStatus st;
    EXPECT_FALSE(StreamSlotQuery("VEH00001", 1, &st));
    int64_t reply = 0;
    Keep(VehicleLogin(port_, "VEH00001", 1, &reply));
    ASSERT_EQ(reply, kStreamReplyAccepted);
    ASSERT_TRUE(StreamSlotQuery("VEH00001", 1, &st));
    EXPECT_FALSE(st.running);   // two channels configured, one connected
    EXPECT_EQ(Slot(0)->checked, 1);
    EXPECT_EQ(Slot(0)->REC_A, 1);
    Keep(VehicleLogin(port_, "VEH00001", 2, &reply));
    ASSERT_TRUE(WaitFor([&] { return Slot(0)->Sock[2] != 0; }));
    ASSERT_TRUE(StreamSlotQuery("VEH00001", 0, &st));
    EXPECT_TRUE(st.running);
}

TEST(StreamIds, ExactFirstTwelveOrTheFirstEightOfAnEightCharacterId)
{
    struct Case {
        const char* slot;
        const char* id;
        bool match;
    } cases[] = {
        {"TT0000011", "TT0000011", true},   {"TT0000011", "TT0000012", false},
        {"TT000001", "TT0000011", true},    {"TT0000011", "TT000001", true},
        {"TT000001", "TT000002", false},    {"ABCDEFGHIJKL", "ABCDEFGHIJKLM", true},
        {"", "TT000001", false},            {"TT000001", "", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StreamIdMatch(c.slot, c.id), c.match) << c.slot << " " << c.id;
    }
}

// A slot whose vehicle went away and that the next new vehicle takes over never sends the new
// vehicle's frames to the viewers of the old one: they are closed.
TEST_F(StreamPort, ViewersOfAVehicleNeverGetTheFramesOfTheNextOneInItsSlot)
{
    LogCapture log;
    int64_t reply = 0;
    int a = VehicleLogin(port_, "UNREG0001", 1, &reply);
    ASSERT_EQ(reply, kStreamReplyAccepted);
    ASSERT_TRUE(WaitFor([&] { return Slot(20)->Sock[1] != 0; }));
    int v = Keep(ViewerLogin(port_, "admin", "adminpw", "UNREG0001", 1, 1, &reply));
    ASSERT_EQ(reply, kStreamReplyAccepted);
    ASSERT_TRUE(WaitFor([&] {
        OsaLock lock(&Slot(20)->ClientMutex);
        return Slot(20)->clientList.count == 1;
    }));
    close(a);
    ASSERT_TRUE(WaitFor([&] { return Slot(20)->Sock[1] == 0; }));
    // Nine characters each: two vehicles, so the next one takes the free slot as a new device.
    int b = Keep(VehicleLogin(port_, "UNREG0002", 1, &reply));
    ASSERT_EQ(reply, kStreamReplyAccepted);
    ASSERT_EQ(Id(20), "UNREG0002");
    auto f = MakeFrame(1, 'V', Payload(300, 7));
    ASSERT_TRUE(SendAll(b, f.data(), f.size()));
    EXPECT_TRUE(log.WaitHas("asked for [UNREG0001]: the slot went to another vehicle"));
    uint8_t got[16];
    EXPECT_EQ(RecvAll(v, got, sizeof got, 500), 0u) << "no byte of the other vehicle";
    EXPECT_TRUE(ClosedByPeer(v, 1000));
}

// Unregistered vehicles, and registered ones that do not record, never take a channel of the
// day file: twenty unregistered logins leave every channel to the vehicles that record.
TEST_F(StreamPort, OnlyRegisteredVehiclesThatRecordTakeADayFileChannel)
{
    int64_t reply = 0;
    for (int i = 0; i < 20; ++i) {
        char id[16];
        std::snprintf(id, sizeof id, "UNREG%04d", i);
        int s = VehicleLogin(port_, id, 1, &reply);
        ASSERT_EQ(reply, kStreamReplyAccepted) << id;
        close(s);
    }
    EXPECT_EQ(gTestMapLive.load(), 0);
    Keep(VehicleLogin(port_, "VEH00002", 1, &reply));   // registered, recording off
    ASSERT_EQ(reply, kStreamReplyAccepted);
    EXPECT_EQ(gTestMapLive.load(), 0);
    Keep(VehicleLogin(port_, "VEH00001", 1, &reply));   // registered, recording on
    ASSERT_EQ(reply, kStreamReplyAccepted);
    EXPECT_EQ(gTestMapLive.load(), 1);
}

// A login on channel 0 is refused and closed: forty of them leave the unregistered slots free.
TEST_F(StreamPort, ChannelZeroLoginsAreRefusedAndTakeNoSlot)
{
    LogCapture log;
    int64_t reply = 0;
    for (int i = 0; i < 41; ++i) {
        char id[16];
        std::snprintf(id, sizeof id, "ZERO%04d", i);
        int s = VehicleLogin(port_, id, 0, &reply);
        EXPECT_EQ(reply, kStreamReplyRefused) << id;
        EXPECT_TRUE(ClosedByPeer(s, 1000)) << id;
        close(s);
    }
    EXPECT_TRUE(log.Has("channel 0 is not served, refused"));
    Keep(VehicleLogin(port_, "UNREG0001", 1, &reply));
    EXPECT_EQ(reply, kStreamReplyAccepted);
    for (int i = kStreamRegisteredSlots + 1; i < kStreamSlotCount; ++i) {
        EXPECT_EQ(Id(i), "") << i;
    }
}

// Listen and talk viewers whose peer went away, or that got nothing for 20 s, are swept out of
// the audio list (their descriptors come back).
TEST_F(StreamPort, AudioListIsSweptOfGoneAndSilentViewers)
{
    int64_t reply = 0;
    Keep(VehicleLogin(port_, "VEH00001", 1, &reply));
    ASSERT_EQ(reply, kStreamReplyAccepted);
    int gone = ViewerLogin(port_, "admin", "adminpw", "VEH00001", 1, 2, &reply);
    ASSERT_EQ(reply, kStreamReplyAccepted);
    Keep(ViewerLogin(port_, "admin", "adminpw", "VEH00001", 1, 33, &reply));
    ASSERT_EQ(reply, kStreamReplyAccepted);
    ASSERT_TRUE(WaitFor([&] { return Audio(0) == 2u; }));   // appended after the answer
    close(gone);
    {
        // The talker is being served (the talk relay's last send, due when the clock moves).
        OsaLock lock(&Slot(0)->AudioMutex);
        auto* c = static_cast<StreamClient*>(list_get_at(&Slot(0)->audioList, 1));
        c->lastSend = ClockNow() + 31;
    }
    ClockAdvanceMs(31000);   // the next sweep: the closed one goes
    EXPECT_TRUE(WaitFor([&] { return Audio(0) == 1u; }));
    {
        OsaLock lock(&Slot(0)->AudioMutex);
        auto* c = static_cast<StreamClient*>(list_get_at(&Slot(0)->audioList, 0));
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->Source, 33);
    }
    ClockAdvanceMs(31000);   // the talker got nothing for more than 20 s
    EXPECT_TRUE(WaitFor([&] { return Audio(0) == 0u; }));
}

// The manager calls other modules only through the table it was given: a listener that cannot
// bind calls the given exit (and the process goes on without one), the recording requests of a
// table without playback are closed.
std::atomic<int> gFatalCode{-1};

TEST(StreamServicesWiring, ListenFailureCallsTheGivenExitInsteadOfEndingTheProcess)
{
    int busy = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(busy, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(busy, 1), 0);
    socklen_t alen = sizeof a;
    getsockname(busy, reinterpret_cast<sockaddr*>(&a), &alen);
    gStreamPort = ntohs(a.sin_port);
    gStreamManager.startDelayMs = 0;
    gStreamManager.startWriter = 0;
    StreamServices services;   // nothing but the exit: no ring, no index, no writer, no playback
    services.bind = gBindMgr;
    services.fatal = [](int code) { gFatalCode = code; };
    gFatalCode = -1;
    ASSERT_TRUE(StreamManagerInit(&gStreamManager, services));
    EXPECT_TRUE(WaitFor([] { return gFatalCode.load() == 1; }));
    EXPECT_EQ(gStreamManager.listening, 0);
    EXPECT_EQ(gStreamManager.services.mediaRing, nullptr);
    StreamManagerQuit(&gStreamManager);
    close(busy);
}

}  // namespace
