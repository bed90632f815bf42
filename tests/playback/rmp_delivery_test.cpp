// Receivers that stop reading: each kind of playback receiver (client application, WebSocket,
// HTTP-MP4, RTSP) that stops reading beside a client-application receiver that reads. The
// reader gets every frame in order and at pace, the calls that walk every slot (a new request,
// the position poll, a speed change) return at once meanwhile, and the one that stopped loses
// frames and is closed past the bound with its log lines.
#include "rmp_fixture.h"

#include <atomic>
#include <sys/stat.h>

namespace {

constexpr int kReader = 5101;
constexpr int kStopped = 5102;
constexpr int kLater = 5103;
const char* kCar = "CAR07";
constexpr int kBehindMs = 500;

int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The peer closed its end within timeout_ms, seen without reading what it sent.
bool HangUpWithin(int fd, int timeout_ms)
{
    int64_t until = NowMs() + timeout_ms;
    for (;;) {
        int left = int(until - NowMs());
        if (left <= 0) {
            return false;
        }
        struct pollfd p = {fd, 0, 0};
        if (poll(&p, 1, left) > 0 && (p.revents & POLLHUP) != 0) {
            return true;
        }
    }
}

// The RTSP dialogue of a player up to PLAY: each request answered within the deadline.
void RtspPlay(int fd)
{
    const std::string url = "rtsp://127.0.0.1/video.sdp";
    const std::string reqs[] = {
        "DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 2\r\n\r\n",
        "SETUP " + url + "/track1 RTSP/1.0\r\nCSeq: 3\r\nTransport: RTP/AVP/TCP;interleaved=0-1"
                         "\r\n\r\n",
        "PLAY " + url + " RTSP/1.0\r\nCSeq: 4\r\nSession: 1\r\n\r\n",
    };
    for (const std::string& req : reqs) {
        ASSERT_EQ(write(fd, req.data(), req.size()), ssize_t(req.size()));
        std::string got;
        char c;
        while (got.find("\r\n\r\n") == std::string::npos && RmpTest::ReadN(fd, &c, 1, 3000)) {
            got += c;
        }
        ASSERT_NE(got.find("200 OK"), std::string::npos) << req << got;
        size_t cl = got.find("Content-Length: ");
        if (cl != std::string::npos) {
            std::string body(size_t(std::atoi(got.c_str() + cl + 16)), '\0');
            ASSERT_TRUE(RmpTest::ReadN(fd, body.data(), body.size()));
        }
    }
}

}  // namespace

class RmpSlowReceiver : public RmpTest, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override
    {
        RmpTest::SetUp();
        mkdir((root_ + "/etc").c_str(), 0755);
        mkdir((root_ + "/etc/config").c_str(), 0755);
        WriteText("/etc/config/protocol", "config stream 'stream'\n"
                                          "\toption viewer_queue_bytes '65536'\n"
                                          "\toption viewer_behind_ms '" +
                                              std::to_string(kBehindMs) + "'\n");
        // Frames of 8 KB: the stopped receiver's queue reaches its bound within a second.
        for (auto& f : clip_.frames) {
            pzsim::PadFrame(&f, 8000);
        }
    }
};

TEST_P(RmpSlowReceiver, CostsTheOthersNoTimeAndIsClosedPastTheBound)
{
    const int kind = GetParam();
    RecordClip(0, kCar, kT0, 60);
    ASSERT_EQ(RmpInit(), 1);

    // The receiver that stops reading: 16x, a small socket buffer, never read.
    int stopped;
    int theirs = Pair(&stopped);
    int small = 8192;
    setsockopt(theirs, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(stopped, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    MediaPlaybackRequest(theirs, kStopped, kCar, When(kT0 + 1).c_str(), 0, kind, 16.0, 0, 0, 1,
                         1);
    if (kind == kRmpStreamRtsp) {
        ASSERT_NO_FATAL_FAILURE(RtspPlay(stopped));   // a player that starts, then stops reading
    }
    // The one that reads, at 1x (10 fps).
    int reader;
    MediaPlaybackRequest(Pair(&reader), kReader, kCar, When(kT0 + 1).c_str(), 0, kRmpStreamApp,
                         1.0, 0, 0, 1, 1);

    // Meanwhile, on a thread of their own (as the command service and the stream listener
    // call them): the calls that walk every slot's lock, each timed.
    std::atomic<bool> stop{false};
    std::atomic<int64_t> worst_call_ms{0};
    std::atomic<int> calls{0};
    std::thread caller([&] {
        while (!stop.load()) {
            int64_t t0 = NowMs();
            char pos[96];
            uint8_t result = 1;
            RmpPlaybackPosition(kReader, pos, sizeof pos, &result);
            MediaPlaybackChangeSpeed(kStopped, kCar, 0, 0, 1);   // audio channel: the walk only
            int64_t d = NowMs() - t0;
            if (d > worst_call_ms.load()) {
                worst_call_ms = d;
            }
            ++calls;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });

    uint8_t head[kRmpStreamHeadBytes];
    ASSERT_TRUE(ReadN(reader, head, sizeof head, 2000));
    FrameHead h;
    std::vector<uint8_t> au;
    ASSERT_TRUE(ReadAppFrame(reader, &h, &au, 2000));
    size_t k = 0;
    while (k < clip_.frames.size() && clip_.frames[k] != au) {
        ++k;
    }
    ASSERT_LT(k, clip_.frames.size());
    // 3 s of frames: every one in recorded order, none later than 400 ms after the one before
    // (the pacing asks about 50-100 ms at 10 fps).
    int64_t last = NowMs();
    int64_t worst_gap = 0;
    int frames = 0;
    bool stopped_closed_while_reading = false;
    while (frames < 30) {
        ASSERT_TRUE(ReadAppFrame(reader, &h, &au, 400)) << "frame " << frames << " late";
        int64_t now = NowMs();
        worst_gap = std::max(worst_gap, now - last);
        last = now;
        ++frames;
        EXPECT_EQ(au, clip_.frames[(k + size_t(frames)) % clip_.frames.size()]) << frames;
        struct pollfd p = {stopped, 0, 0};
        stopped_closed_while_reading |= poll(&p, 1, 0) > 0 && (p.revents & POLLHUP) != 0;
    }
    EXPECT_EQ(frames, 30);
    EXPECT_LT(worst_gap, 400);

    // A new request is taken at once and plays.
    int later;
    int64_t t0 = NowMs();
    MediaPlaybackRequest(Pair(&later), kLater, kCar, When(kT0 + 20).c_str(), 0, kRmpStreamApp,
                         1.0, 0, 0, 1, 1);
    EXPECT_LT(NowMs() - t0, 200);
    ASSERT_TRUE(ReadN(later, head, sizeof head, 1000));

    // The stopped one is closed past the bound, having lost frames to a key frame first.
    EXPECT_TRUE(stopped_closed_while_reading || HangUpWithin(stopped, 5000));
    stop = true;
    caller.join();
    EXPECT_GT(calls.load(), 10);
    EXPECT_LT(worst_call_ms.load(), 100) << "a call that walks the slots waited";
    EXPECT_EQ(LogCount("falls behind, dropping to the next key frame"), 1) << LogText();
    EXPECT_EQ(LogCount("stayed behind more than 500 ms"), 1);
    EXPECT_TRUE(WaitFor([&] { return Status(kStopped).agents == 0; }, 2000));
    EXPECT_GE(Status(kReader).agents, 1) << "the reader is still served";
}

INSTANTIATE_TEST_SUITE_P(Kinds, RmpSlowReceiver,
                         ::testing::Values(kRmpStreamApp, kRmpStreamWs, kRmpStreamMp4,
                                           kRmpStreamRtsp),
                         [](const ::testing::TestParamInfo<int>& i) {
                             switch (i.param) {
                             case kRmpStreamApp:
                                 return std::string("App");
                             case kRmpStreamWs:
                                 return std::string("WebSocket");
                             case kRmpStreamMp4:
                                 return std::string("Mp4");
                             default:
                                 return std::string("Rtsp");
                             }
                         });
