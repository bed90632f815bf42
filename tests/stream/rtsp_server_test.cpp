// RTSP players on the stream port: the login (first reply before the rights check, viewer of
// type 4), the per-frame dialogue and RTP delivery on one slot, and real players (ffmpeg,
// GStreamer) against a server fed by the vehicle simulator.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/clock.h"
#include "foundation/log.h"
#include "foundation/list.h"
#include "foundation/platform.h"
#include "stream/stream_internal.h"
#include "stream/stream_rtsp.h"
#include "tests/stream/stream_test_util.h"
#include "vcp/bind_manager.h"

namespace {

// The server asks vehicles to start and stop streaming through the bind manager's queues, which
// nobody consumes here: both fixtures prepare them and empty them again, so that no command is
// left behind for a later test (one program runs every test of the module).
struct BindQueueAccess : streamtest::StreamFixture {
    using StreamFixture::BindQueues;
};

// Kept free of start codes, because KeyFrame adds those itself and StreamSendRtspClient takes the
// bare sets as separate arguments.
const uint8_t kSps[] = {0x67, 0x4d, 0x00, 0x1e, 0x9a, 0x66, 0x02, 0x80, 0x2d};
const uint8_t kPps[] = {0x68, 0xee, 0x3c, 0x80};
// The same id is registered in the sandbox's car file, given to the hand-made slot and passed to
// the simulator; logins fail if these drift apart.
constexpr const char* kId = "TT000001";

// Builds a private configuration tree for one test. The user admin may see the device, while
// viewer is limited to OTHER001 and so serves as the account without rights to TT000001.
std::string MakeSandbox()
{
    // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
    // array and not a pointer to a literal.
    char tmpl[] = "/tmp/pz_rtsp_XXXXXX";
    const char* d = mkdtemp(tmpl);
    std::string dir = d ? d : "/tmp";
    // mkdir creates one level at a time, so etc must exist before etc/config. The streams below
    // are temporaries that close at the end of their statement, so both files are complete on
    // return.
    mkdir((dir + "/etc").c_str(), 0755);
    mkdir((dir + "/etc/config").c_str(), 0755);
    std::ofstream(dir + "/etc/config/password")
        << "config admin 'admin'\n\toption name 'admin'\n\toption password 'secret'\n\n"
           "config user 'user0'\n\toption name 'viewer'\n\toption password 'viewer'\n"
           "\tlist devices 'OTHER001'\n";
    std::ofstream(dir + "/etc/config/car")
        << "config reg 'reg'\n\tlist id 'TT000001'\n\n"
           "config car 'TT000001'\n\toption channel '1'\n\toption recenable '0'\n"
           "\toption recaudio '0'\n";
    return dir;
}

// Three NAL units, each behind a 4-byte start code: SPS, PPS and one slice starting with 0x65. The
// filler 0x33 contains no zeros, so no further start code can appear inside the slice, and the
// sender makes exactly three packets of it.
std::vector<uint8_t> KeyFrame()
{
    std::vector<uint8_t> f = {0, 0, 0, 1};
    f.insert(f.end(), kSps, kSps + sizeof kSps);
    f.insert(f.end(), {0, 0, 0, 1});
    f.insert(f.end(), kPps, kPps + sizeof kPps);
    f.insert(f.end(), {0, 0, 0, 1, 0x65});
    f.resize(f.size() + 3000, 0x33);
    return f;
}

std::vector<uint8_t> DeltaFrame()
{
    std::vector<uint8_t> f = {0, 0, 0, 1, 0x41};
    // The size includes the start code and the NAL header byte, so the frame is 1000 bytes long
    // and its NAL 996, the payload size the tests expect in the packet.
    f.resize(1000, 0x44);
    return f;
}

// What is readable on fd within wait_ms (then everything that follows without waiting).
std::string ReadSome(int fd, int wait_ms)
{
    std::string out;
    struct pollfd pfd = {fd, POLLIN, 0};
    if (poll(&pfd, 1, wait_ms) <= 0) {
        return out;
    }
    char buf[65536];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) {
            break;
        }
        out.append(buf, size_t(n));
    }
    return out;
}

// Discards pending bytes until recv returns 0, the sign of an orderly close. Running out of data
// gives a negative result instead and means the connection is still open; a full second without
// any event counts as open too.
bool PeerClosed(int fd)
{
    struct pollfd pfd = {fd, POLLIN, 0};
    if (poll(&pfd, 1, 1000) <= 0) {
        return false;
    }
    char buf[4096];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0) {
            return true;
        }
        if (n < 0) {
            return false;
        }
    }
}

// One slot of a hand-made manager, and player sockets connected to the login.
class RtspSlotTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = MakeSandbox();
        // The root has to point to the sandbox before any login, because users and devices are
        // looked up under it.
        PlatformSetRoot(dir_);
        BindQueueAccess::BindQueues(true);
        dev_ = new StreamDevice();
        // The device is built by hand, so its client list must get its meter and comparator here
        // before a login adds the first viewer.
        list_init(&dev_->clientList);
        list_attributes_copy(&dev_->clientList, ClientConnMeter, 1);
        list_attributes_comparator(&dev_->clientList, ClientConnComparator);
        std::snprintf(dev_->id, sizeof dev_->id, "%s", kId);
        mgr_ = new StreamMgr();
        // A slot other than the first makes sure the login finds the device by the id in the URL
        // and does not just take slot 0.
        mgr_->slots[3] = dev_;
        buf_.assign(kStreamLoginBufferSize, 0);
    }
    void TearDown() override
    {
        for (int fd : players_) {
            close(fd);
        }
        // The viewers' sockets and queues are released while the list still exists, since the
        // client pointers come out of it; the list goes next and the device that holds it last.
        for (unsigned i = 0; i < dev_->clientList.count; ++i) {
            auto* c = static_cast<StreamClient*>(list_get_at(&dev_->clientList, i));
            close(c->fd);
            StreamViewerOutFree(c);   // the viewer's output queue
        }
        list_destroy(&dev_->clientList);
        delete dev_;
        delete mgr_;
        BindQueueAccess::BindQueues(false);
        PlatformSetRoot("");
        std::string cmd = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
    // Runs the login for a request; returns the player's end (or -1) and the login's result.
    int Login(const std::string& request, bool* result, int port = 40000)
    {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
            return -1;
        }
        // Clearing the whole buffer removes the rest of a longer earlier request and leaves zeros
        // behind the new text, which must be shorter than the buffer.
        std::fill(buf_.begin(), buf_.end(), 0);
        std::memcpy(buf_.data(), request.data(), request.size());
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_addr.s_addr = htonl(0x7f000001);
        peer.sin_port = htons(uint16_t(port));
        *result = StreamServer_RtspLogin(sv[0], buf_.data(), &peer, mgr_);
        players_.push_back(sv[1]);
        return sv[1];
    }
    // Viewers are kept in login order, so index 0 is the first one accepted; when one is dropped,
    // the later ones move down.
    StreamClient* Viewer(unsigned i)
    {
        return static_cast<StreamClient*>(list_get_at(&dev_->clientList, i));
    }
    // Stands for one video frame arriving from the vehicle. This single call drives everything: it
    // serves at most one waiting request per viewer of channel ch and sends the frame to those
    // that are playing. The time ms becomes the RTP timestamp at 90 ticks per millisecond.
    void Frame(const std::vector<uint8_t>& f, int ch = 1, uint32_t ms = 40)
    {
        StreamSendRtspClient(dev_, f.data(), int(f.size()), ch, ms, 0xabcd0001, kSps,
                             sizeof kSps, kPps, sizeof kPps);
    }
    static std::string Req(const std::string& method, int cseq)
    {
        return method + " rtsp://127.0.0.1:8900/channels/video1.sdp/ RTSP/1.0\r\nCSeq: " +
               std::to_string(cseq) + "\r\nSession: 1\r\n\r\n";
    }
    static void Say(int fd, const std::string& s)
    {
        ASSERT_EQ(write(fd, s.data(), s.size()), ssize_t(s.size()));
    }

    std::string dir_;
    StreamDevice* dev_ = nullptr;
    StreamMgr* mgr_ = nullptr;
    std::vector<uint8_t> buf_;
    std::vector<int> players_;
};

std::string Url(const std::string& query)
{
    return "rtsp://127.0.0.1:8900/video.sdp?" + query;
}

TEST_F(RtspSlotTest, OptionsIsAnsweredWithItsCSeqAndPublicBeforeTheRightsCheck)
{
    bool result = false;
    int p = Login("OPTIONS " + Url("deviceid=TT000001&user=admin&password=wrong&channel=1") +
                      " RTSP/1.0\r\nCSeq: 2\r\nUser-Agent: test\r\n\r\n",
                  &result);
    // A true result means that the request was taken as an RTSP login, not that the user was
    // admitted; here the password is wrong and it is still true.
    EXPECT_TRUE(result);
    EXPECT_EQ(ReadSome(p, 1000),
              "RTSP/1.0 200 OK\r\nCSeq: 2\r\nDate: Mon, 04 Jun 2018 23:16:04 GMT\r\nPublic: "
              "OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY, PAUSE, GET_PARAMETER, "
              "SET_PARAMETER\r\n\r\n");
    EXPECT_TRUE(PeerClosed(p)) << "no rights: closed after the first answer";
    EXPECT_EQ(dev_->clientList.count, 0u);
}

TEST_F(RtspSlotTest, LoginOutcomes)
{
    // The field result is what the login call reports and kept is whether a viewer remains
    // afterwards. They differ for refused users, which give true and are not kept.
    struct Case {
        const char* name;
        std::string request;
        bool result;
        bool kept;
        int channel;
    };
    // Covers the three outcomes: not RTSP at all, RTSP but refused, and accepted. The accepted
    // ones also show that an unreadable CSeq does not block a login and that channel 9 falls back
    // to 1.
    const Case cases[] = {
        {"not an RTSP request for video.sdp", "GET /index.html HTTP/1.1\r\n\r\n", false, false, 0},
        {"junk", std::string(500, 'z'), false, false, 0},
        {"missing password", "OPTIONS " + Url("deviceid=TT000001&user=admin") + " RTSP/1.0\r\n"
         "CSeq: 1\r\n\r\n", true, false, 0},
        {"user without the device", "OPTIONS " + Url("deviceid=TT000001&user=viewer&password="
         "viewer") + " RTSP/1.0\r\nCSeq: 1\r\n\r\n", true, false, 0},
        {"unknown device", "OPTIONS " + Url("deviceid=NOPE0001&user=admin&password=secret") +
         " RTSP/1.0\r\nCSeq: 1\r\n\r\n", true, false, 0},
        {"CSeq not a number", "OPTIONS " + Url("deviceid=TT000001&user=admin&password=secret"
         "&channel=2") + " RTSP/1.0\r\nCSeq: x\r\n\r\n", true, true, 2},
        {"illegal channel becomes 1", "DESCRIBE " + Url("deviceid=TT000001&user=admin&password="
         "secret&channel=9") + " RTSP/1.0\r\nCSeq: 1\r\n\r\n", true, true, 1},
    };
    unsigned expect_count = 0;
    int port = 41000;
    for (const Case& c : cases) {
        // Preset to the opposite of the expected value, so a login that never writes its result
        // fails the check.
        bool result = !c.result;
        int p = Login(c.request, &result, port++);
        EXPECT_EQ(result, c.result) << c.name;
        if (c.kept) {
            ++expect_count;
            // Stops the test if the viewer is missing, because the lines below read through the
            // pointer for that index.
            ASSERT_EQ(dev_->clientList.count, expect_count) << c.name;
            StreamClient* v = Viewer(expect_count - 1);
            EXPECT_EQ(v->type, kClientTypeRtsp) << c.name;
            EXPECT_EQ(v->channel, c.channel) << c.name;
            EXPECT_STREQ(v->user, "admin");
            EXPECT_EQ(v->rtspPlaying, 0);
            // One accepted viewer is enough to mark the device's video as wanted.
            EXPECT_EQ(dev_->videoWanted, 1);
        } else {
            EXPECT_EQ(dev_->clientList.count, expect_count) << c.name;
            EXPECT_TRUE(PeerClosed(p)) << c.name;
        }
    }
}

TEST_F(RtspSlotTest, LoginLogShowsNoSecret)
{
    // The capture has to exist before the login runs, otherwise the request's log line would be
    // missed.
    streamtest::LogCapture logs;
    bool result = false;
    // "YWUkaM59x0YpbvG0" is admin:secret in Base64.
    Login("DESCRIBE " + Url("deviceid=TT000001&user=admin&password=secret&channel=1") +
              " RTSP/1.0\r\nCSeq: 2\r\nauthorization: Basic YWUkaM59x0YpbvG0\r\n\r\n",
          &result);
    // Confirms that the login was accepted, so the real password went through the code whose log
    // output is searched next.
    ASSERT_EQ(dev_->clientList.count, 1u);
    std::string all = logs.All();
    EXPECT_NE(all.find("password=******"), std::string::npos) << all;
    // The request is logged as one escaped line: its line ends cannot start lines of their own.
    EXPECT_NE(all.find("authorization: ******\\x0d\\x0a"), std::string::npos) << all;
    EXPECT_EQ(all.find("secret"), std::string::npos) << all;
    EXPECT_EQ(all.find("YWUkaM59x0YpbvG0"), std::string::npos) << all;
}

TEST_F(RtspSlotTest, DialogueIsServedOneRequestPerFrameAndMediaStartsAtAKeyFrame)
{
    bool result = false;
    int p = Login("OPTIONS " + Url("deviceid=TT000001&user=admin&password=secret&channel=1") +
                      " RTSP/1.0\r\nCSeq: 1\r\n\r\n",
                  &result);
    int other = Login("OPTIONS " + Url("deviceid=TT000001&user=admin&password=secret&channel=2") +
                          " RTSP/1.0\r\nCSeq: 1\r\n\r\n",
                      &result, 40001);
    ASSERT_EQ(dev_->clientList.count, 2u);
    ReadSome(p, 1000);
    ReadSome(other, 1000);
    // This request waits unread for the whole test, since only frames of channel 1 are sent; the
    // silence checked near the end depends on it.
    Say(other, Req("DESCRIBE", 2));

    Say(p, Req("DESCRIBE", 2));
    // The frame is only the trigger for serving DESCRIBE here. No media may follow, as the viewer
    // is not playing yet.
    Frame(DeltaFrame());
    std::string r = ReadSome(p, 1000);
    EXPECT_EQ(r.rfind("RTSP/1.0 200 OK\r\nCSeq: 2\r\n", 0), 0u) << r;
    EXPECT_NE(r.find("sprop-parameter-sets=Z00AHppmAoAt,aO48gA=="), std::string::npos) << r;

    Say(p, Req("SETUP", 3));
    Frame(DeltaFrame());
    EXPECT_NE(ReadSome(p, 1000).find("CSeq: 3\r\nDate: "), std::string::npos);

    Say(p, Req("PLAY", 4));
    Frame(DeltaFrame(), 1, 80);
    r = ReadSome(p, 1000);
    EXPECT_EQ(r.rfind("RTSP/1.0 200 OK\r\nCSeq: 4\r\n", 0), 0u) << r;
    // Each interleaved packet starts with a dollar sign and the reply text contains none, so its
    // absence proves that no media was sent along with the PLAY answer.
    EXPECT_EQ(r.find('$'), std::string::npos) << "no delta frame before the first key frame";
    // The frame that served PLAY carried the time 80 ms, and 80 * 90 = 7200.
    EXPECT_NE(r.find("rtptime=7200;"), std::string::npos) << r;
    // The viewer numbers its own packets: the first one carries the number PLAY announced.
    size_t at = r.find("track1;seq=");
    ASSERT_NE(at, std::string::npos) << r;
    // atoi stops at the semicolon after the number, so the text need not be cut out first.
    uint16_t first = uint16_t(std::atoi(r.c_str() + at + std::strlen("track1;seq=")));
    uint16_t shared = RtpPeekNextSequence();

    Frame(KeyFrame(), 1, 120);
    r = ReadSome(p, 1000);
    // Sixteen bytes are the 4-byte interleaved prefix plus the 12-byte RTP header. Within them the
    // sequence number is at 6, the timestamp at 8 and the source id at 12; the payload, here the
    // SPS, begins at 16.
    ASSERT_GE(r.size(), 16u);
    const uint8_t* b = reinterpret_cast<const uint8_t*>(r.data());
    EXPECT_EQ(b[0], '$');
    EXPECT_EQ(GetU16BE(b + 6), first);
    EXPECT_EQ(GetU32BE(b + 8), 120u * 90u);
    EXPECT_EQ(GetU32BE(b + 12), 0xabcd0001u);
    EXPECT_EQ(std::string(r.data() + 16, sizeof kSps),
              std::string(reinterpret_cast<const char*>(kSps), sizeof kSps));
    EXPECT_EQ(Viewer(0)->lastSend, ClockNow());
    EXPECT_EQ(RtpPeekNextSequence(), shared) << "the process-wide counter is not used";

    Frame(DeltaFrame(), 1, 160);
    r = ReadSome(p, 1000);
    ASSERT_EQ(r.size(), 16u + 996u) << "one packet for a 1,000-byte delta frame";
    // The second RTP byte combines the marker bit 0x80, set on the last packet of a picture, with
    // payload type 96, the one named in the SDP.
    EXPECT_EQ(uint8_t(r[5]), 0x80 | 96);
    EXPECT_EQ(ReadSome(other, 20), "") << "a viewer of channel 2 is not served by channel 1";

    // A player that goes away is dropped at the next frame of its channel.
    close(p);
    // The first login put p at the front of the list; removing it keeps TearDown from closing the
    // same descriptor twice.
    players_.erase(players_.begin());
    Frame(DeltaFrame());
    ASSERT_EQ(dev_->clientList.count, 1u);
    EXPECT_EQ(Viewer(0)->channel, 2);
}

TEST_F(RtspSlotTest, PlayerThatNeverReadsCostsNoWaitFallsBehindAndIsDroppedWhenStale)
{
    bool result = false;
    std::string login = "OPTIONS " + Url("deviceid=TT000001&user=admin&password=secret") +
                        " RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    int good = Login(login, &result, 42000);
    int stuck = Login(login, &result, 42001);
    ASSERT_EQ(dev_->clientList.count, 2u);
    int small = 4096;
    // A small send buffer on the server's end fills after a few packets, so the unread data soon
    // piles up in the viewer's own queue, which is what the test is about.
    setsockopt(Viewer(1)->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    int seq = 2;
    // Both players go through the full dialogue, so the stuck one is really playing; it merely
    // never reads, not even its replies.
    for (const char* m : {"DESCRIBE", "SETUP", "PLAY"}) {
        Say(good, Req(m, seq));
        Say(stuck, Req(m, seq));
        Frame(DeltaFrame());
        ReadSome(good, 1000);
        ++seq;
    }
    std::vector<uint8_t> key = KeyFrame();
    // Small enough for the reading pair's socket buffer: the test reads after each frame.
    key.resize(100000, 0x33);
    size_t received = 0;
    auto t0 = std::chrono::steady_clock::now();
    // Past the stuck viewer's queue bound (4 MiB): it drops whole frames from then on.
    for (int i = 0; i < 60; ++i) {
        Frame(key, 1, uint32_t(200 + 40 * i));
        received += ReadSome(good, 1000).size();
    }
    // The stuck player cost no wait at all.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    // The lower bound holds although start codes are not sent: a frame loses 12 bytes for its
    // three start codes but gains at least three headers of 16 bytes.
    EXPECT_GE(received, 60u * 100000u) << "every frame reached the reading player";
    ASSERT_EQ(dev_->clientList.count, 2u);
    ASSERT_NE(Viewer(1)->out, nullptr);
    EXPECT_GT(Viewer(1)->out->dropped, 0u);
    // The bound must hold at all times, so a frame that does not fit is refused as a whole rather
    // than let the queue grow past it.
    EXPECT_LE(Viewer(1)->out->bytes, size_t(kStreamViewerQueueBytesDefault));
    // Nothing sent to it for more than 3 s (and logged in more than 10 s ago): dropped.
    ClockAdvanceMs(11000);
    Frame(key, 1, 3000);
    received += ReadSome(good, 1000).size();
    ASSERT_EQ(dev_->clientList.count, 1u);
    EXPECT_EQ(Viewer(0)->port, 42000);
}

TEST_F(RtspSlotTest, EachViewerNumbersItsOwnPacketsWithoutGaps)
{
    bool result = false;
    std::string login = "OPTIONS " + Url("deviceid=TT000001&user=admin&password=secret") +
                        " RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    // Elements in braces are evaluated from left to right, so players[0] is the first login and
    // viewer 0 of the slot.
    int players[2] = {Login(login, &result, 43000), Login(login, &result, 43001)};
    ASSERT_EQ(dev_->clientList.count, 2u);
    int seq = 2;
    uint16_t announced[2] = {0, 0};
    for (const char* m : {"DESCRIBE", "SETUP", "PLAY"}) {
        for (int p : players) {
            Say(p, Req(m, seq));
        }
        Frame(DeltaFrame());
        for (int v = 0; v < 2; ++v) {
            std::string r = ReadSome(players[v], 1000);
            size_t at = r.find("track1;seq=");
            // Only the PLAY answer contains this text, so the DESCRIBE and SETUP rounds leave the
            // announced number alone.
            if (at != std::string::npos) {
                announced[v] = uint16_t(std::atoi(r.c_str() + at + std::strlen("track1;seq=")));
            }
        }
        ++seq;
    }
    // Three key frames of SPS, PPS and one slice: nine packets per viewer, numbered on from the
    // number its PLAY answer announced, whatever the other viewer got.
    uint16_t shared = RtpPeekNextSequence();
    for (int f = 0; f < 3; ++f) {
        Frame(KeyFrame(), 1, uint32_t(200 + 40 * f));
    }
    for (int v = 0; v < 2; ++v) {
        std::string r = ReadSome(players[v], 1000);
        size_t pos = 0;
        for (int k = 0; k < 9; ++k) {
            // Makes sure a whole header is present before its fields are read at the current
            // position.
            ASSERT_GE(r.size(), pos + 16) << "viewer " << v << " packet " << k;
            const uint8_t* b = reinterpret_cast<const uint8_t*>(r.data()) + pos;
            ASSERT_EQ(b[0], '$');
            // Sequence numbers have 16 bits and the start is not fixed, so the cast lets the
            // expected value wrap from 65535 to 0 as the sender's does.
            EXPECT_EQ(GetU16BE(b + 6), uint16_t(announced[v] + k)) << "viewer " << v;
            // The length field counts the RTP packet without the 4-byte prefix. For the SPS packet
            // it is 12 + 9 = 21, so the next prefix lies 25 bytes further on.
            pos += 4 + GetU16BE(b + 2);
        }
        // Landing exactly on the end shows that the nine packets are all there is, with no partial
        // or additional one behind them.
        EXPECT_EQ(pos, r.size()) << "viewer " << v;
    }
    EXPECT_EQ(RtpPeekNextSequence(), shared);
}

TEST_F(RtspSlotTest, FramesWithoutStartCodesStartAtTheirKeyFrame)
{
    // A vehicle that sends each picture as one NAL behind a 4-byte length instead of a start
    // code: the packetizer takes the NAL from byte 4, and so must the wait for the key frame.
    bool result = false;
    int p = Login("OPTIONS " + Url("deviceid=TT000001&user=admin&password=secret") +
                      " RTSP/1.0\r\nCSeq: 1\r\n\r\n",
                  &result);
    ASSERT_EQ(dev_->clientList.count, 1u);
    // The length prefix 0x0bb8 is 3000 and counts the NAL including its 0x65 byte, so the buffer
    // is 3004 bytes. The delta frame follows the same pattern with 0x03e4, which is 996.
    std::vector<uint8_t> key = {0, 0, 0x0b, 0xb8, 0x65};
    key.resize(4 + 3000, 0x33);
    std::vector<uint8_t> delta = {0, 0, 0x03, 0xe4, 0x41};
    delta.resize(4 + 996, 0x44);
    int seq = 2;
    for (const char* m : {"DESCRIBE", "SETUP", "PLAY"}) {
        Say(p, Req(m, seq++));
        Frame(delta);
        ReadSome(p, 1000);
    }
    // The player is in the playing state by now, so only the wait for a key frame can hold this
    // frame back.
    Frame(delta);
    EXPECT_EQ(ReadSome(p, 20), "") << "no delta frame before the first key frame";
    Frame(key, 1, 200);
    std::string r = ReadSome(p, 1000);
    ASSERT_EQ(r.size(), 16u + 3000u) << "the key frame is one packet of its NAL";
    EXPECT_EQ(uint8_t(r[16]), 0x65);
    Frame(delta, 1, 240);
    EXPECT_EQ(ReadSome(p, 1000).size(), 16u + 996u);
}

// Keeps the arguments of the last playback call and the number of calls. The stub lambdas capture
// nothing, so they need a global object to write to.
struct HandedOver {
    int calls = 0;
    int sock = 0;
    int client_id = 0;
    std::string id, date;
    int map_idx = 0;
    int stream_type = 0;
    double speed = 0;
    int minutes = 0;
    int event_clip = 0;
    int dev_ch = 0;
};
HandedOver gHanded;

TEST_F(RtspSlotTest, PlaybackRequestsAreHandedToRemotePlaybackWithTheirSocket)
{
    // Starts from a clean record, because the global outlives a single run of the test.
    gHanded = HandedOver();
    // Knows one recording only and returns index 7 for it; -1 tells the login that there is none
    // for the requested date.
    mgr_->services.mapIdx = [](StreamDevice* dev, const char* date, int) {
        return std::strcmp(dev->id, kId) == 0 && std::strcmp(date, "2026-12-01+10:00:00") == 0
                   ? 7
                   : -1;
    };
    mgr_->services.playbackRequest = [](int sock, int client_id, const char* id, const char* date,
                                      int map_idx, int stream_type, double speed, int minutes,
                                      int event_clip, int dev_ch, int) {
        gHanded.calls++;
        gHanded.sock = sock;
        gHanded.client_id = client_id;
        gHanded.id = id;
        gHanded.date = date;
        gHanded.map_idx = map_idx;
        gHanded.stream_type = stream_type;
        gHanded.speed = speed;
        gHanded.minutes = minutes;
        gHanded.event_clip = event_clip;
        gHanded.dev_ch = dev_ch;
    };
    bool result = false;
    int p = Login("DESCRIBE " + Url("deviceid=TT000001&user=admin&password=secret&channel=2&"
                                    "spbtime=2026-12-01+10:00:00&speed=40") +
                      " RTSP/1.0\r\nCSeq: 2\r\n\r\n",
                  &result);
    EXPECT_TRUE(result);
    ASSERT_EQ(gHanded.calls, 1);
    EXPECT_GT(gHanded.sock, 0);
    EXPECT_EQ(gHanded.id, kId);
    EXPECT_EQ(gHanded.date, "2026-12-01+10:00:00");
    EXPECT_EQ(gHanded.map_idx, 7);
    EXPECT_EQ(gHanded.stream_type, 3);
    EXPECT_EQ(gHanded.speed, 1.0) << "speed above 16 becomes 1";
    // The request has no streamId, so the login has to make up an id itself, counting from 1000.
    EXPECT_GE(gHanded.client_id, 1000) << "no streamId: the RTSP counter";
    EXPECT_EQ(gHanded.event_clip, 0);
    EXPECT_EQ(gHanded.dev_ch, 2);
    // A playback request must not leave a live viewer behind: its socket now belongs to the
    // playback side.
    EXPECT_EQ(dev_->clientList.count, 0u);
    EXPECT_NE(ReadSome(p, 1000).find("CSeq: 2\r\n"), std::string::npos);
    // The stub took the socket over in place of the real playback code, so the test has to close
    // it.
    close(gHanded.sock);

    // No recording of that date: closed, nothing handed over.
    p = Login("DESCRIBE " + Url("deviceid=TT000001&user=admin&password=secret&"
                                "spbtime=2026-12-02+10:00:00&speed=1&streamId=5") +
                  " RTSP/1.0\r\nCSeq: 2\r\n\r\n",
              &result, 40002);
    EXPECT_TRUE(result);
    EXPECT_EQ(gHanded.calls, 1);
    EXPECT_TRUE(PeerClosed(p));
}

TEST_F(RtspSlotTest, ViewerThatNeverPlaysIsDroppedByTheStaleRule)
{
    bool result = false;
    // No request follows the login, so the viewer never reaches the playing state. The first frame
    // must leave it in place, and only the one after the clock jump of 11 s may remove it.
    Login("OPTIONS " + Url("deviceid=TT000001&user=admin&password=secret") +
              " RTSP/1.0\r\nCSeq: 1\r\n\r\n",
          &result);
    ASSERT_EQ(dev_->clientList.count, 1u);
    Frame(DeltaFrame());
    EXPECT_EQ(dev_->clientList.count, 1u);
    ClockAdvanceMs(11000);
    Frame(DeltaFrame());
    ClockReset();
    EXPECT_EQ(dev_->clientList.count, 0u);
}

// ---- real players ----------------------------------------------------------------------------

bool HaveTool(const char* name)
{
    // command -v is the shell's own lookup and its exit status is 0 only when the name can be run,
    // so nothing needs to be started to find out.
    std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// Runs a shell command line (test only), stdout and stderr into one text; returns the status.
int RunCapture(const std::string& cmd, std::string* out)
{
    FILE* f = popen((cmd + " 2>&1").c_str(), "r");
    if (f == nullptr) {
        return -1;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
        out->append(buf, n);
    }
    int st = pclose(f);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Runs the real stream manager with a simulated vehicle as a separate process. It changes global
// settings of the manager and the log, so the old values are kept in members and put back in
// TearDown.
class RtspPlayersTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim_ = std::string(PZ_BINARY_DIR) + "/tools/pzsim";
        ASSERT_EQ(access(sim_.c_str(), X_OK), 0)
            << sim_ << ": the vehicle simulator is missing (build the pzsim target)";
        dir_ = MakeSandbox();
        PlatformSetRoot(dir_);
        BindQueueAccess::BindQueues(true);
        saved_log_debug_ = gLogDebugEnable;
        gLogDebugEnable = 0;
        // Port 0 lets the system choose a free one, which avoids clashes between test runs; the
        // actual number is read back from the manager once it listens.
        gStreamPort = 0;
        gStreamManager.startDelayMs = 0;
        // No recording here (and the manager's quit does not join the writer thread).
        saved_start_writer_ = gStreamManager.startWriter;
        gStreamManager.startWriter = 0;
        ASSERT_TRUE(StreamManagerInit(&gStreamManager, streamtest::RealServices()));
        // The manager starts listening in the background, so this waits in steps of 10 ms, for 5 s
        // at most.
        for (int i = 0; i < 500 && !gStreamManager.listening; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(gStreamManager.listening);
        port_ = gStreamManager.port;
        // The vehicle streams at once; without a viewer the server closes its channel and the
        // simulator reconnects, so it keeps its slot until a player arrives.
        std::string cmd = sim_ + " --direct --quiet --id " + kId + " --stream-port " +
                          std::to_string(port_) + " --bind-port 1 --seconds 60 &";
        // The background start and the echo share one subshell, so the process id written to the
        // file is the simulator's. The status only says that the shell did its part, which is why
        // the wait for the slot follows.
        sim_started_ = std::system(("( " + cmd + " echo $! > " + dir_ + "/sim.pid )").c_str()) == 0;
        ASSERT_TRUE(streamtest::WaitFor([] { return streamtest::SlotNamed(kId); }, 5000))
            << "the simulated vehicle never logged in";
    }
    void TearDown() override
    {
        // SetUp stops before making the sandbox when the simulator is missing; TearDown still runs
        // then and has nothing to undo.
        if (dir_.empty()) {
            return;
        }
        std::ifstream pidf(dir_ + "/sim.pid");
        long pid = 0;
        // kill treats 0 and negative numbers as process groups and 1 is the init process, so an
        // empty or damaged file must not lead to a signal.
        if (pidf >> pid && pid > 1) {
            kill(pid_t(pid), SIGTERM);
        }
        StreamManagerQuit(&gStreamManager);
        BindQueueAccess::BindQueues(false);
        gLogDebugEnable = saved_log_debug_;
        gStreamManager.startWriter = saved_start_writer_;
        PlatformSetRoot("");
        std::string cmd = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
    std::string PlayerUrl() const
    {
        return "rtsp://127.0.0.1:" + std::to_string(port_) +
               "/video.sdp?deviceid=TT000001&user=admin&password=secret&channel=1";
    }
    std::string sim_;
    std::string dir_;
    int port_ = 0;
    bool sim_started_ = false;
    int saved_log_debug_ = 1;
    uint8_t saved_start_writer_ = 1;
};

TEST_F(RtspPlayersTest, FfmpegDecodesTenSecondsWithoutErrorAndGStreamerPlays)
{
    if (!HaveTool("ffmpeg")) {
        GTEST_SKIP() << "ffmpeg missing";
    }
    ASSERT_TRUE(sim_started_);
    std::string out;
    std::string err_file = dir_ + "/ffmpeg.err";
    int st = RunCapture("timeout 40 ffmpeg -nostdin -v error -rtsp_transport tcp -i '" +
                            PlayerUrl() + "' -t 10 -f framecrc - 2>" + err_file,
                        &out);
    std::ifstream ef(err_file);
    std::string errors((std::istreambuf_iterator<char>(ef)), std::istreambuf_iterator<char>());
    EXPECT_EQ(st, 0) << errors;
    EXPECT_EQ(errors, "") << "ffmpeg reported decode or stream errors";
    size_t frames = 0;
    size_t pos = 0;
    // Counts the lines that follow a newline and do not start with a hash sign, which framecrc
    // uses for its header. The very first line is never counted, being part of that header.
    while ((pos = out.find('\n', pos)) != std::string::npos) {
        ++pos;
        if (pos < out.size() && out[pos] != '#') {
            ++frames;
        }
    }
    // Ten seconds at 25 frames per second would be about 250, so 200 leaves room for the start of
    // the stream.
    EXPECT_GE(frames, 200u) << "10 s at 25 fps";

    if (!HaveTool("gst-launch-1.0")) {
        GTEST_SKIP() << "gst-launch-1.0 missing";
    }
    out.clear();
    st = RunCapture("timeout 40 gst-launch-1.0 rtspsrc location='" + PlayerUrl() +
                        "' protocols=tcp latency=100 ! rtph264depay ! h264parse ! avdec_h264 ! "
                        "identity eos-after=50 ! fakesink sync=false",
                    &out);
    // 50 decoded frames end the pipeline with EOS. What rtspsrc reports while gst-launch then
    // tears the pipeline down (it races its own PAUSE against the shutdown now and then) is
    // not part of playing; any error before the EOS is.
    size_t eos = out.find("Got EOS from element");
    ASSERT_NE(eos, std::string::npos) << "status " << st << "\n" << out;
    // Only the part before the EOS message is searched, so messages from the shutdown cannot fail
    // the test.
    EXPECT_EQ(out.substr(0, eos).find("ERROR"), std::string::npos) << out;
}

}  // namespace

// Two vehicles streaming at once, each watched by its own ffmpeg player: every player sees its
// packets numbered without a gap (ffmpeg warns "RTP: missed N packets" otherwise).
TEST_F(RtspPlayersTest, FfmpegReadingTwoVehiclesAtOnceMissesNoPacket)
{
    if (!HaveTool("ffmpeg")) {
        GTEST_SKIP() << "ffmpeg missing";
    }
    ASSERT_TRUE(sim_started_);
    // The second vehicle gets its own id and pid file. TearDown knows only the first file, so this
    // test stops the second simulator itself.
    std::string cmd = sim_ + " --direct --quiet --id TT000002 --stream-port " +
                      std::to_string(port_) + " --bind-port 1 --seconds 60 &";
    ASSERT_EQ(std::system(("( " + cmd + " echo $! > " + dir_ + "/sim2.pid )").c_str()), 0);
    ASSERT_TRUE(streamtest::WaitFor([] { return streamtest::SlotNamed("TT000002"); }, 5000));
    std::string url2 = PlayerUrl();
    // Both ids are eight characters long, and the rest of the URL, including user and channel,
    // stays the same.
    url2.replace(url2.find("TT000001"), 8, "TT000002");
    std::string run;
    for (int v = 0; v < 2; ++v) {
        // The closing ampersand puts each player in the background, so both read at the same time,
        // and each writes its messages to its own file.
        run += "timeout 40 ffmpeg -nostdin -v warning -rtsp_transport tcp -i '" +
               (v == 0 ? PlayerUrl() : url2) + "' -t 6 -f null - 2>" + dir_ + "/p" +
               std::to_string(v) + ".err & ";
    }
    // Without this the shell would return while the players still run, and their message files
    // would be read half written.
    run += "wait";
    std::string out;
    RunCapture(run, &out);
    std::ifstream p2(dir_ + "/sim2.pid");
    long pid = 0;
    if (p2 >> pid && pid > 1) {
        kill(pid_t(pid), SIGTERM);
    }
    for (int v = 0; v < 2; ++v) {
        std::ifstream ef(dir_ + "/p" + std::to_string(v) + ".err");
        std::string errors((std::istreambuf_iterator<char>(ef)),
                           std::istreambuf_iterator<char>());
        EXPECT_EQ(errors.find("missed"), std::string::npos) << "player " << v << ":\n" << errors;
        // Leaving out the first letter matches both "Error" and "error".
        EXPECT_EQ(errors.find("rror"), std::string::npos) << "player " << v << ":\n" << errors;
    }
}
