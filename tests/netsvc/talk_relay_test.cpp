// Talk relay over loopback with hand-made stream slots: vehicle audio to listeners, talkers'
// blocks to the vehicle, and the heartbeat-address rule.
#include "netsvc/talk_relay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "foundation/bytes.h"
#include "foundation/clock.h"
#include "foundation/log.h"
#include "netsvc_fakes.h"
#include "stream/stream_manager.h"
#include "stream/stream_wire.h"

namespace {

// Runs the talk relay against a fake device in slot 4, with UDP sockets standing in for vehicles
// and socket pairs for viewers. Audio sent by the vehicle socket should come out of the listeners'
// pairs without its datagram header, and blocks written into a talker's pair should reach the
// vehicle's registered address inside a full datagram. The relay reports back through the
// callbacks given in TalkServices, which record their effect in the two counters here. They run
// apart from the test body, so tests wait for a value with WaitFor. In gTalkActive, -1 means that
// no call has come yet.
std::atomic<int> gTalkActive{-1};
// Raised by both dropClient and markUpdate, so a test can only tell that at least one of them ran.
std::atomic<int> gUpdates{0};

class TalkRelay : public ::testing::Test {
protected:
    void SetUp() override
    {
        dev_ = new StreamDevice;
        dev_->index = 4;
        snprintf(dev_->id, sizeof dev_->id, "TT000001");
        OSA_mutexCreate(&dev_->DeviceMutex);
        OSA_mutexCreate(&dev_->ClientMutex);
        OSA_mutexCreate(&dev_->AudioMutex);
        list_init(&dev_->audioList);
        // Makes the list store its own copy of each element, with the size given by
        // ClientConnMeter. AddViewer depends on this, because it appends the address of a local
        // variable.
        list_attributes_copy(&dev_->audioList, ClientConnMeter, 1);
        mgr_.slots[4] = dev_;
        TalkServices s;
        s.mgr = &mgr_;
        s.port = 0;
        s.vehicleAddr = [](const char* id, uint32_t* ip) {
            if (strncmp(id, "TT000001", 12) != 0) {
                return false;
            }
            inet_pton(AF_INET, "127.0.0.1", ip);
            return true;
        };
        s.setTalkActive = [](const char*, int on) { gTalkActive = on; };
        s.dropClient = [](StreamDevice*, list_t* list, unsigned pos) {
            // c points into the list's own storage, so the descriptor must be closed before the
            // element is deleted.
            auto* c = static_cast<StreamClient*>(list_get_at(list, pos));
            close(c->fd);
            list_delete_at(list, pos);
            gUpdates++;
        };
        s.markUpdate = [] { gUpdates++; };
        ASSERT_EQ(AudioMgrStart(&s), 1);
        relay_.sin_family = AF_INET;
        relay_.sin_port = htons(uint16_t(AudioMgrPort()));
        inet_pton(AF_INET, "127.0.0.1", &relay_.sin_addr);
        int port = 0;
        car_ = BindLoopback(SOCK_DGRAM, "127.0.0.1", &port);
        port = 0;
        stranger_ = BindLoopback(SOCK_DGRAM, "127.0.0.2", &port);
        LogSetTestHook([this](std::string_view line) {
            std::lock_guard<std::mutex> g(log_mutex_);
            log_ += std::string(line);
        });
    }
    void TearDown() override
    {
        // The relay stops first, since it works on the device, the list and the descriptors
        // released below. The log hook goes next, because it captures this fixture.
        AudioMgrQuit();
        LogSetTestHook(nullptr);
        while (dev_->audioList.count > 0) {
            auto* c = static_cast<StreamClient*>(list_get_at(&dev_->audioList, 0));
            close(c->fd);
            list_delete_at(&dev_->audioList, 0);
        }
        list_destroy(&dev_->audioList);
        delete dev_;
        for (int fd : peers_) {
            close(fd);
        }
        close(car_);
        close(stranger_);
        gTalkActive = -1;
        gUpdates = 0;
    }
    // Adds an audio viewer of source on one end of a socket pair; returns the other end.
    int AddViewer(uint8_t source)
    {
        int sv[2];
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
        StreamClient c;
        c.fd = sv[0];
        snprintf(c.ip, sizeof c.ip, "127.0.0.1");
        // Numbers viewers by their place in the list: the first gets 50000, the second 50001. The
        // log check for the failed listener relies on that.
        c.port = 50000 + int(dev_->audioList.count);
        c.Source = source;
        c.loginTime = ClockNow();
        c.lastSend = ClockNow();
        {
            OsaLock lock(&dev_->AudioMutex);
            list_append(&dev_->audioList, &c);
        }
        peers_.push_back(sv[1]);
        return sv[1];
    }
    // Builds a whole datagram: the tag, the type at 8, the id at 16 in a field of 12 bytes, then a
    // block header at kTalkHeadSize with the payload length at +16 and the format at +24. Bytes
    // not set stay zero. Callers overwrite the length afterwards to make a malformed one.
    std::vector<uint8_t> Datagram(uint32_t type, const char* id, const std::string& payload)
    {
        std::vector<uint8_t> d(kTalkMinSize + payload.size(), 0);
        memcpy(d.data(), "HEAD1234", 8);
        PutU32LE(d.data() + 8, type);
        PutU32LE(d.data() + 12, 132);
        memcpy(d.data() + 16, id, strnlen(id, 12));
        // Each filler byte equals its own offset, so a header copied with a shift or a gap no
        // longer compares equal.
        for (size_t i = 28; i < kTalkHeadSize; i++) {
            d[i] = uint8_t(i);
        }
        PutU32LE(d.data() + kTalkHeadSize + 16, uint32_t(payload.size()));
        PutU32LE(d.data() + kTalkHeadSize + 24, 5);
        memcpy(d.data() + kTalkMinSize, payload.data(), payload.size());
        return d;
    }
    void SendFrom(int sock, const std::vector<uint8_t>& d)
    {
        sendto(sock, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&relay_), sizeof relay_);
    }
    // Collects until n bytes have come, the peer closes or the time is up, since a stream may
    // deliver a block in pieces. The result can be shorter than n, and also longer, because a read
    // takes whatever is queued. Asking for 1 byte with a short time is how tests show that nothing
    // arrives.
    std::string ReadPeer(int fd, size_t n, int ms = 2000)
    {
        std::string got;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (got.size() < n && std::chrono::steady_clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 20) != 1) {
                continue;
            }
            char buf[4096];
            ssize_t r = recv(fd, buf, sizeof buf, 0);
            if (r <= 0) {
                break;
            }
            got.append(buf, size_t(r));
        }
        return got;
    }
    // An empty result means a timeout, a failed read or a datagram of no bytes; callers can't tell
    // them apart.
    std::vector<uint8_t> RecvDgram(int sock, int ms)
    {
        pollfd p{sock, POLLIN, 0};
        if (poll(&p, 1, ms) != 1) {
            return {};
        }
        uint8_t buf[4096];
        ssize_t n = recv(sock, buf, sizeof buf, 0);
        return std::vector<uint8_t>(buf, buf + (n > 0 ? n : 0));
    }
    // A talker's block has the same length and format fields as in Datagram but no datagram
    // header, because the stream carries bare blocks.
    std::string Block(uint32_t format, const std::string& payload)
    {
        std::string b(kTalkBlockHeadSize, '\0');
        PutU32LE(reinterpret_cast<uint8_t*>(b.data()) + 16, uint32_t(payload.size()));
        PutU32LE(reinterpret_cast<uint8_t*>(b.data()) + 24, format);
        return b + payload;
    }
    std::string Log()
    {
        std::lock_guard<std::mutex> g(log_mutex_);
        return log_;
    }

    StreamMgr mgr_;
    StreamDevice* dev_ = nullptr;
    std::vector<int> peers_;
    int car_ = -1;
    int stranger_ = -1;
    sockaddr_in relay_{};
    std::mutex log_mutex_;
    std::string log_;
};

TEST_F(TalkRelay, VehicleAudioReachesBothListenersAndAFailedOneIsDropped)
{
    int a = AddViewer(2);
    int dead = AddViewer(19);
    int b = AddViewer(19);
    close(dead);  // its send fails
    // Already closed above, so it must leave peers_ or TearDown would close the same number again,
    // perhaps after it was reused.
    peers_.erase(std::find(peers_.begin(), peers_.end(), dead));
    auto d = Datagram(kTalkTypeFromVehicle, "TT000001", "voice-bytes");
    SendFrom(car_, d);
    // Listeners get the block header and the 11 payload bytes, with the datagram header stripped.
    // The failed send is logged with len(47), that is 36 + 11.
    std::string want(reinterpret_cast<const char*>(d.data()) + kTalkHeadSize,
                     kTalkBlockHeadSize + 11);
    EXPECT_EQ(ReadPeer(a, want.size()), want);
    EXPECT_EQ(ReadPeer(b, want.size()), want);
    EXPECT_TRUE(WaitFor([&] { return gUpdates.load() >= 1; }));
    {
        OsaLock lock(&dev_->AudioMutex);
        EXPECT_EQ(dev_->audioList.count, 2u);
    }
    EXPECT_NE(Log().find("**** <Audio> Send Client Failed, 127.0.0.1:50001 len(47)"),
              std::string::npos);
    // The same audio from another address is not relayed.
    SendFrom(stranger_, Datagram(kTalkTypeFromVehicle, "TT000001", "injected"));
    EXPECT_EQ(ReadPeer(a, 1, 300), "");
}

TEST_F(TalkRelay, TalkerBlocksGoToTheRegisteredVehicleOnly833)
{
    int talker = AddViewer(33);
    // A registration from another address is refused: the talk address stays unknown.
    SendFrom(stranger_, Datagram(kTalkTypeRegister, "TT000001", ""));
    std::string ok = Block(833, std::string(100, 'a'));
    // This block is sent while no talk address is known. It must be dropped, not kept: a late copy
    // would spoil the padding check or the empty read further down.
    send(talker, ok.data(), ok.size(), 0);
    SendFrom(car_, Datagram(kTalkTypeFromVehicle, "TT000001", "x"));
    EXPECT_TRUE(RecvDgram(stranger_, 300).empty());
    EXPECT_TRUE(RecvDgram(car_, 100).empty());

    SendFrom(car_, Datagram(kTalkTypeRegister, "TT000001", ""));
    // The address has to be in force before the next block is sent, or that block would be lost
    // like the first.
    ASSERT_TRUE(WaitFor([&] { return Log().find("Talk <-- Type(85)") != std::string::npos; }));
    send(talker, ok.data(), ok.size(), 0);
    auto head = Datagram(kTalkTypeFromVehicle, "TT000001", "x");
    SendFrom(car_, head);
    auto got = RecvDgram(car_, 2000);
    ASSERT_EQ(got.size(), kTalkToVehicleSize);
    EXPECT_EQ(GetU32LE(got.data() + 8), kTalkTypeToVehicle);
    EXPECT_EQ(GetU32LE(got.data() + 12), 132u);
    EXPECT_EQ(memcmp(got.data(), "HEAD1234", 8), 0);
    // The header sent to the vehicle repeats bytes 16 to 143 of the vehicle's own latest datagram.
    // Bytes 144 to 146 are set by the relay instead of keeping the filler values.
    EXPECT_EQ(memcmp(got.data() + 16, head.data() + 16, 128), 0);
    EXPECT_EQ(got[144], 2);
    EXPECT_EQ(got[145], '0');
    EXPECT_EQ(got[146], 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(got.data()) + kTalkHeadSize, ok.size()), ok);
    EXPECT_EQ(got[kTalkHeadSize + ok.size()], 0) << "zero-padded";
    EXPECT_TRUE(WaitFor([] { return gTalkActive.load() == 1; }));

    std::string bad = Block(834, std::string(100, 'b'));
    send(talker, bad.data(), bad.size(), 0);
    SendFrom(car_, Datagram(kTalkTypeFromVehicle, "TT000001", "x"));
    EXPECT_TRUE(RecvDgram(car_, 300).empty()) << "format 834 is not forwarded";
    EXPECT_TRUE(WaitFor([&] { return Log().find("Not A , format") != std::string::npos; }));
}

TEST_F(TalkRelay, DatagramsOfAnySizeAreIgnoredUnlessWhole)
{
    int a = AddViewer(2);
    std::vector<uint8_t> junk(65507, 0xff);
    for (size_t n : {size_t(0), size_t(1), kTalkMinSize - 1, size_t(65507)}) {
        sendto(car_, junk.data(), n, 0, reinterpret_cast<sockaddr*>(&relay_), sizeof relay_);
    }
    // A block announcing one byte more than the datagram holds.
    auto over = Datagram(kTalkTypeFromVehicle, "TT000001", "abc");
    PutU32LE(over.data() + kTalkHeadSize + 16, 4);
    SendFrom(car_, over);
    EXPECT_EQ(ReadPeer(a, 1, 300), "");
    auto d = Datagram(kTalkTypeFromVehicle, "TT000001", "ok");
    SendFrom(car_, d);
    EXPECT_EQ(ReadPeer(a, kTalkBlockHeadSize + 2).size(), kTalkBlockHeadSize + 2)
        << "the relay still serves";
}

TEST_F(TalkRelay, NoViewersClearsTalkActiveAndUnknownIdsAreIgnored)
{
    SendFrom(car_, Datagram(kTalkTypeFromVehicle, "TT000001", "x"));
    EXPECT_TRUE(WaitFor([] { return gTalkActive.load() == 0; }));
    // Back to -1, so that a call with either value for the unknown id would be noticed.
    gTalkActive = -1;
    SendFrom(car_, Datagram(kTalkTypeFromVehicle, "TT999999", "x"));
    EXPECT_FALSE(WaitFor([] { return gTalkActive.load() != -1; }, 300));
}

TEST(TalkParse, ShortAndOverlongDatagramsAreRefused)
{
    std::vector<uint8_t> d(kTalkMinSize + 10, 0);
    TalkDatagram t;
    PutU32LE(d.data() + kTalkHeadSize + 16, 10);
    EXPECT_TRUE(TalkParse(d.data(), d.size(), &t));
    PutU32LE(d.data() + kTalkHeadSize + 16, 11);
    EXPECT_FALSE(TalkParse(d.data(), d.size(), &t)) << "announces more than it holds";
    // Added to kTalkMinSize in 32 bits, this length would wrap to kTalkMinSize - 1 and seem to
    // fit, so the bound must be checked without wrapping.
    PutU32LE(d.data() + kTalkHeadSize + 16, 0xffffffffu);
    EXPECT_FALSE(TalkParse(d.data(), d.size(), &t));
    EXPECT_FALSE(TalkParse(d.data(), kTalkMinSize - 1, &t));
    uint8_t out[kTalkToVehicleSize];
    std::vector<uint8_t> big(5000, 9);
    TalkBuildToVehicle(d.data(), big.data(), big.size(), out);
    // The input of 5000 bytes is longer than the room left in out, so the last byte being 9 shows
    // that the block fills it to the end.
    EXPECT_EQ(out[kTalkToVehicleSize - 1], 9) << "a block is cut to 1032 bytes";
}

}  // namespace
