// The stream port's door: logins of all new connections are read at once, so silent and
// trickling connections delay nobody, and the number of connections in login is bounded.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "stream/stream_internal.h"
#include "tests/stream/stream_test_util.h"

namespace {

using streamtest::ClosedByPeer;
using streamtest::Connect;
using streamtest::LogCapture;
using streamtest::SendAll;
using streamtest::WaitFor;

class StreamDoor : public streamtest::StreamFixture {
protected:
    void TearDown() override
    {
        for (int s : crowd_) {
            close(s);
        }
        StreamFixture::TearDown();
    }
    // Opens up to n connections that each send the first byte of a head and then nothing; as
    // many as the descriptor limit (raised to its hard limit) leaves room for.
    void Crowd(size_t n)
    {
        rlimit rl{};
        getrlimit(RLIMIT_NOFILE, &rl);
        rlim_t want = rlim_t(2 * n + 256);
        if (rl.rlim_cur < want) {
            rl.rlim_cur = rl.rlim_max < want ? rl.rlim_max : want;
            setrlimit(RLIMIT_NOFILE, &rl);
        }
        getrlimit(RLIMIT_NOFILE, &rl);
        size_t room = rl.rlim_cur > 400 ? size_t(rl.rlim_cur - 300) / 2 : 50;
        n = n < room ? n : room;
        for (size_t i = 0; i < n; ++i) {
            int s = Connect(port_);
            ASSERT_GE(s, 0) << i;
            ASSERT_TRUE(SendAll(s, "3", 1));
            crowd_.push_back(s);
        }
    }
    std::vector<int> crowd_;
};

// A viewer of a streaming vehicle, logging in among 3,000 slow connections (as many as the
// descriptor limit allows) that send a byte now and then, gets video within 1 s.
TEST_F(StreamDoor, ViewerAmongThousandsOfTricklingConnectionsGetsVideoWithinASecond)
{
    int64_t reply = 0;
    int car = Keep(streamtest::VehicleLogin(port_, "VEH00001", 1, &reply));
    ASSERT_EQ(reply, kStreamReplyAccepted);
    Crowd(3000);
    ASSERT_GE(crowd_.size(), 500u) << "descriptor limit too low for the test";
    // The crowd trickles: one more byte each, while the viewer logs in.
    for (size_t i = 0; i < crowd_.size(); i += 2) {
        send(crowd_[i], "G", 1, MSG_NOSIGNAL);
    }
    auto t0 = std::chrono::steady_clock::now();
    int v = Keep(streamtest::ViewerLogin(port_, "admin", "adminpw", "VEH00001", 1, 1, &reply));
    ASSERT_EQ(reply, kStreamReplyAccepted);
    std::vector<uint8_t> key = {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 1, 0, 0, 0, 1, 0x65, 9};
    auto f = streamtest::MakeFrame(1, 'V', key);
    // Frames keep coming (25 a second) until the viewer has one.
    std::vector<uint8_t> got(f.size());
    size_t n = 0;
    for (int i = 0; i < 50 && n == 0; ++i) {
        ASSERT_TRUE(SendAll(car, f.data(), f.size()));
        n = streamtest::RecvAll(v, got.data(), got.size(), 40);
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_EQ(n, f.size());
    EXPECT_LT(s, 1.0) << "login and first frame took " << s << " s";
}

class StreamDoorBound : public StreamDoor {
protected:
    std::string ProtocolConfig() override
    {
        return "config stream 'stream'\n\toption login_pending_max '16'\n";
    }
};

TEST_F(StreamDoorBound, OldestConnectionInLoginIsClosedWhenTheDoorIsFull)
{
    LogCapture log;
    Crowd(16);
    ASSERT_TRUE(WaitFor([&] { return gStreamManager.loginsPending == 16; }));
    std::vector<int> late;
    for (int i = 0; i < 4; ++i) {
        int s = Connect(port_);
        ASSERT_GE(s, 0);
        late.push_back(Keep(s));
    }
    // Still 16 in login: the four oldest made room (their 1 s budget has not run out yet).
    EXPECT_TRUE(log.WaitHas("connections in login, the oldest"));
    EXPECT_EQ(gStreamManager.loginsPending, 16);
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(ClosedByPeer(crowd_[size_t(i)], 500)) << "oldest " << i;
    }
    // The door still serves a vehicle at once.
    int64_t reply = 0;
    Keep(streamtest::VehicleLogin(port_, "VEH00001", 1, &reply));
    EXPECT_EQ(reply, kStreamReplyAccepted);
    // A silent connection is closed after its 1 s budget with the Part's line.
    EXPECT_TRUE(ClosedByPeer(late.back(), 3000));
    EXPECT_TRUE(log.WaitHas("Service_Head 0/16 Data isn't enough"));
}

}  // namespace
