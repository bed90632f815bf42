// HTTP-MP4 delivery: the video.cgi login, the per-viewer MP4 fan-out (two viewers of one
// channel, silent audio feeding, a viewer that goes away) and ffmpeg reading the live stream of
// a simulated vehicle over HTTP.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/clock.h"
#include "mp4/mp4_fixture.h"
#include "mp4/pack_mp4.h"
#include "stream/stream_test_util.h"
#include "stream/stream_web.h"
#include "vcp/bind_manager.h"
#include "vcp/pz_mdvrproto.h"

using mp4test::Bytes;
using streamtest::LogCapture;

namespace {

// Mp4Of compares this byte for byte with the start of what a viewer received, so a changed header
// or header order on the server fails there. The blank line ends the head, and the first MP4 box
// follows directly.
const char* kHead =
    "HTTP/1.1 200 OK\r\nPragma: no-cache\r\nCache-Control: no-store\r\n"
    "Content-Type: video/mp4\r\nConnection: keep-alive\r\n\r\n";

// Appends whatever is already queued on s and returns without waiting, so the test thread can be
// both sender and reader.
void DrainInto(int s, Bytes* out)
{
    uint8_t buf[65536];
    while (true) {
        ssize_t k = recv(s, buf, sizeof buf, MSG_DONTWAIT);
        // An empty queue, an end of stream and an error all end the loop alike; callers cannot
        // tell from here whether the peer has closed.
        if (k <= 0) {
            break;
        }
        out->insert(out->end(), buf, buf + k);
    }
}

// Total audio samples over all media segments of an MP4 byte stream (after the HTTP head).
int CountAudioSamples(const Bytes& mp4, int* max_per_fragment)
{
    // A sample here is one coded audio frame as listed in a trun box, not a PCM sample. The input
    // has to start on a box boundary, which is why callers pass the result of Mp4Of and not the
    // raw socket bytes.
    int total = 0;
    *max_per_fragment = 0;
    for (const mp4test::Box& b : mp4test::Children(mp4.data(), 0, mp4.size())) {
        if (b.type != "moof") {
            continue;
        }
        // The 8 bytes skipped are the box's size and type; its children start right after them.
        auto trafs = mp4test::Children(mp4.data(), b.offset + 8, b.offset + b.size);
        for (const auto& t : trafs) {
            if (t.type != "traf") {
                continue;
            }
            auto kids = mp4test::Children(mp4.data(), t.offset + 8, t.offset + t.size);
            // Relies on each traf holding exactly tfhd, tfdt and trun in that order. Offset 12 is
            // 8 bytes of box header plus 4 of version and flags: in tfhd the track id stands there
            // (2 is the audio track), in trun the sample count. A writer that adds a box to traf
            // would make this count zero.
            if (kids.size() == 3 && GetU32BE(mp4.data() + kids[0].offset + 12) == 2) {
                int n = int(GetU32BE(mp4.data() + kids[2].offset + 12));
                total += n;
                *max_per_fragment = std::max(*max_per_fragment, n);
            }
        }
    }
    return total;
}

// A slot and HTTP-MP4 viewers on socket pairs, driven directly on the test thread.
class Mp4FanOut : public ::testing::Test {
protected:
    void SetUp() override
    {
        list_init(&dev_.clientList);
        list_attributes_copy(&dev_.clientList, ClientConnMeter, 1);
        list_attributes_comparator(&dev_.clientList, ClientConnComparator);
        std::snprintf(dev_.id, sizeof dev_.id, "VEH00001");
        ClockSet(1800000000);
        dir_ = mp4test::TempDir();
        sessions_before_ = Mp4SessionsInUse();
        // The channel has been sending video without audio for a second before the viewers
        // come (a channel's very first second waits for its audio codec to show).
        Bytes f(kFrameHeadSize + 5, 0);
        for (int i = 0; i < 25; ++i) {
            StreamSendClientMp4(&dev_, f.data(), 5, 0, 0, 25, 1, 40);
        }
    }
    void TearDown() override
    {
        while (dev_.clientList.count > 0) {
            StreamDropClientAt(&dev_, &dev_.clientList, 0, false);
        }
        list_destroy(&dev_.clientList);
        for (int s : readers_) {
            if (s >= 0) {
                close(s);
            }
        }
        ClockReset();
        EXPECT_EQ(Mp4SessionsInUse(), sessions_before_);
        std::string rm = "rm -rf " + dir_;
        EXPECT_EQ(std::system(rm.c_str()), 0);
    }
    // Adds a viewer of channel ch; returns the index of its reading end.
    size_t AddViewer(int ch, int port)
    {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        int big = 4 << 20;
        setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
        StreamClient c;
        c.fd = sv[0];
        std::snprintf(c.ip, sizeof c.ip, "127.0.0.1");
        c.port = port;
        c.channel = ch;
        c.type = kClientTypeMp4;
        c.flag = 1;
        c.loginTime = ClockNow();
        c.windowStart = c.loginTime;
        c.lock = &dev_.ClientMutex;
        list_append(&dev_.clientList, &c);
        readers_.push_back(sv[1]);
        got_.emplace_back();
        return readers_.size() - 1;
    }
    void LearnParamSets(const Bytes& key)
    {
        auto nals = mp4test::NalUnits(key);
        ASSERT_GE(nals.size(), 2u);
        dev_.spsLen = uint32_t(nals[0].size());
        std::memcpy(dev_.sps, nals[0].data(), nals[0].size());
        dev_.ppsLen = uint32_t(nals[1].size());
        std::memcpy(dev_.pps, nals[1].data(), nals[1].size());
        dev_.paramSetsKnown = 1;
    }
    void SendVideo(const mp4test::AccessUnit& au, int ch = 1)
    {
        Bytes frame(kFrameHeadSize, 0);
        frame.insert(frame.end(), au.bytes.begin(), au.bytes.end());
        StreamSendClientMp4(&dev_, frame.data(), int(au.bytes.size()), au.key, 0, 25, ch, 40);
        Drain();
    }
    // One video frame of channel 1 with its capture time, handed over as the device thread
    // does: the one walk (which keeps the GOP cache) when through_walk, then the MP4 fan-out.
    void SendAt(const mp4test::AccessUnit& au, uint64_t capture_us, bool through_walk)
    {
        Bytes frame(kFrameHeadSize, 0);
        PutU32LE(frame.data() + 12, uint32_t(capture_us / 1000000u));
        PutU32LE(frame.data() + 16, uint32_t(au.bytes.size()));
        frame[22] = 1;
        frame[24] = 'V';
        frame[26] = 25;
        PutU32LE(frame.data() + 28, uint32_t(capture_us % 1000000u));
        frame.insert(frame.end(), au.bytes.begin(), au.bytes.end());
        if (through_walk) {
            StreamFrameIn in;
            in.frame = frame.data();
            in.payloadLen = uint32_t(au.bytes.size());
            in.ch = 1;
            in.video = true;
            in.key = au.key;
            StreamDeliverFrame(&dev_, in);
        }
        StreamSendClientMp4(&dev_, frame.data(), int(au.bytes.size()), au.key, 0, 25, 1, 40);
        Drain();
    }
    void Drain()
    {
        for (size_t i = 0; i < readers_.size(); ++i) {
            if (readers_[i] >= 0) {
                DrainInto(readers_[i], &got_[i]);
            }
        }
    }
    // The viewer's bytes after the HTTP head, checked to start with it.
    Bytes Mp4Of(size_t i)
    {
        size_t hl = std::strlen(kHead);
        EXPECT_GE(got_[i].size(), hl);
        EXPECT_EQ(0, std::memcmp(got_[i].data(), kHead, std::min(hl, got_[i].size())));
        return Bytes(got_[i].begin() + long(std::min(hl, got_[i].size())), got_[i].end());
    }
    void ExpectDecodes(const Bytes& mp4, int frames)
    {
        std::string path = dir_ + "/v" + std::to_string(files_++) + ".mp4";
        mp4test::WriteFile(path, mp4);
        std::string out;
        EXPECT_EQ(mp4test::RunCapture("ffmpeg -v error -i " + path + " -f null -", &out), 0);
        EXPECT_EQ(out, "");
        EXPECT_EQ(mp4test::RunCapture("ffprobe -v error -select_streams v -count_frames "
                                      "-show_entries stream=nb_read_frames -of csv=p=0 " + path,
                                      &out),
                  0);
        EXPECT_EQ(std::atoi(out.c_str()), frames) << out;
    }

    StreamDevice dev_;
    // Reading ends by viewer index; -1 means Drain and TearDown must leave the entry alone.
    std::vector<int> readers_;
    // All bytes each viewer has received so far, HTTP head included.
    std::vector<Bytes> got_;
    std::string dir_;
    int files_ = 0;
    int sessions_before_ = 0;
};

}  // namespace

TEST_F(Mp4FanOut, TwoViewersOfOneChannelEachGetADecodableStream)
{
    if (!mp4test::HaveTool("ffmpeg") || !mp4test::HaveTool("ffprobe")) {
        GTEST_SKIP() << "ffmpeg missing";
    }
    auto video = mp4test::MakeH264(dir_, 50);
    ASSERT_EQ(video.size(), 50u);
    // The first viewer arrives before the parameter sets are known, the second mid-GOP.
    AddViewer(1, 4001);
    SendVideo(video[0]);  // nothing known yet: no writer
    LearnParamSets(video[0].bytes);
    AddViewer(2, 4002);   // another channel: never served by channel 1 frames
    for (size_t i = 1; i < 10; ++i) {
        SendVideo(video[i]);
        ClockAdvanceMs(40);
    }
    AddViewer(1, 4003);
    for (size_t i = 10; i < 50; ++i) {
        SendVideo(video[i]);
        ClockAdvanceMs(40);
    }
    // The stream starts at a key frame: viewer 0 got frames 25..49 (the first key frame
    // after its writer was made), viewer 2 as well; the last one's fragment left when it came.
    ExpectDecodes(Mp4Of(0), 25);
    ExpectDecodes(Mp4Of(2), 25);
    EXPECT_TRUE(got_[1].empty());
}

TEST_F(Mp4FanOut, SilentAudioIsPacedBySamples)
{
    if (!mp4test::HaveTool("ffmpeg")) {
        GTEST_SKIP() << "ffmpeg missing";
    }
    auto video = mp4test::MakeH264(dir_, 90);
    ASSERT_EQ(video.size(), 90u);
    LearnParamSets(video[0].bytes);
    ClockSet(1800000000);
    AddViewer(1, 4001);
    for (const auto& au : video) {
        SendVideo(au);
        ClockAdvanceMs(40);  // 25 frames per second
    }
    StreamDropClientAt(&dev_, &dev_.clientList, 0, false);  // emits the open fragment
    Drain();
    Bytes mp4 = Mp4Of(0);
    int max_per_fragment = 0;
    int silent = CountAudioSamples(mp4, &max_per_fragment);
    // Silence from the stream's start (the vehicle sends no audio), paced by samples
    // (8000 / 1024 a second, at most five in a fragment), so it ends within one AAC frame
    // after the video: not 8 frames a second, which ran 2.4% ahead.
    int fragments = 0;
    for (const mp4test::Box& b : mp4test::Children(mp4.data(), 0, mp4.size())) {
        fragments += b.type == "moof" ? 1 : 0;
    }
    ASSERT_GT(fragments, 60);
    // Audio written after a frame travels in the next frame's fragment: the silence covers the
    // video up to the start of the last fragment.
    EXPECT_EQ(silent, int(std::ceil((fragments - 1) * 0.040 * 8000 / 1024)));
    EXPECT_LE(max_per_fragment, 5);
    std::string path = dir_ + "/silent.mp4";
    mp4test::WriteFile(path, mp4);
    std::string out;
    EXPECT_EQ(mp4test::RunCapture("ffmpeg -v error -i " + path + " -map 0:a -f null -", &out), 0);
    EXPECT_EQ(out, "");
}

// A closed browser must cost only its own place in the list; the viewer beside it has to receive
// every frame.
TEST_F(Mp4FanOut, ViewerThatGoesAwayIsDroppedAndTheOtherContinues)
{
    if (!mp4test::HaveTool("ffmpeg")) {
        GTEST_SKIP() << "ffmpeg missing";
    }
    auto video = mp4test::MakeH264(dir_, 50);
    ASSERT_EQ(video.size(), 50u);
    LearnParamSets(video[0].bytes);
    AddViewer(1, 4001);
    AddViewer(1, 4002);
    LogCapture log;
    for (size_t i = 0; i < 50; ++i) {
        if (i == 10) {
            close(readers_[1]);
            // The descriptor number may be reused once closed, so it is marked to keep Drain from
            // reading it and TearDown from closing it again.
            readers_[1] = -1;
        }
        SendVideo(video[i]);
        ClockAdvanceMs(40);
    }
    EXPECT_EQ(dev_.clientList.count, 1u);
    // The port in the log line shows that the right one of the two viewers was dropped.
    EXPECT_TRUE(log.Has("Mp4 Data failed, 127.0.0.1:4002"));
    StreamDropClientAt(&dev_, &dev_.clientList, 0, false);
    Drain();
    // All 50 frames are expected here, not 49, because dropping the viewer first sent out its open
    // fragment.
    ExpectDecodes(Mp4Of(0), 50);
}

// Two clocks are at work: the simulated one decides when the stuck viewer is stale, the real one
// proves that no send blocked on it.
TEST_F(Mp4FanOut, BrowserThatNeverReadsCostsNoWaitAndIsDroppedWhenStale)
{
    if (!mp4test::HaveTool("ffmpeg")) {
        GTEST_SKIP() << "ffmpeg missing";
    }
    auto video = mp4test::MakeH264(dir_, 50, 25, "640x480");
    ASSERT_EQ(video.size(), 50u);
    LearnParamSets(video[0].bytes);
    AddViewer(1, 4001);
    AddViewer(1, 4002);  // never read below
    // Points at the list's own element, which is needed for its descriptor. It must not be used
    // after the viewer has been dropped.
    auto* stuck = static_cast<StreamClient*>(list_get_at(&dev_.clientList, 1));
    // Replaces the large buffer that AddViewer asked for, so the socket is full after very little
    // video.
    int small = 4096;
    setsockopt(stuck->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    // The reading end stays open until the drop has been seen. If it were closed earlier, the
    // viewer would go because of a broken connection and not because it is stale.
    int stuck_reader = readers_[1];
    readers_[1] = -1;  // Drain skips it
    auto start = std::chrono::steady_clock::now();
    time_t login = ClockNow();
    size_t frames = 0;
    // 12 s of a 25 fps stream: the stuck browser takes nothing after its socket buffer filled,
    // so it is dropped once its login is 10 s old (last send more than 3 s ago).
    for (; frames < 300 && dev_.clientList.count == 2; ++frames) {
        // The clip repeats every 50 frames and starts with a key frame, so the jump back to its
        // beginning still decodes.
        SendVideo(video[frames % 50]);
        ClockAdvanceMs(40);
    }
    // Real time, while the stream's 12 s pass on the simulated clock only. A send that waited for
    // the full socket would show up here.
    double waited =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(waited, 5.0) << "no send waits for a browser that does not read";
    EXPECT_EQ(dev_.clientList.count, 1u);
    // At 40 ms a frame, 10 s are reached after 250 frames, well before the loop's limit of 300.
    // The upper bound of 11 checks that the drop comes promptly.
    EXPECT_GE(ClockNow() - login, 10);
    EXPECT_LE(ClockNow() - login, 11);
    EXPECT_EQ(static_cast<StreamClient*>(list_get_at(&dev_.clientList, 0))->port, 4001);
    close(stuck_reader);
    // The other viewer still gets a stream that decodes.
    for (size_t i = 0; i < 50; ++i) {
        // Starts again at the clip's key frame, so the picture does not depend on where the loop
        // above stopped.
        SendVideo(video[i]);
        ClockAdvanceMs(40);
    }
    StreamDropClientAt(&dev_, &dev_.clientList, 0, false);
    Drain();
    std::string path = dir_ + "/healthy.mp4";
    mp4test::WriteFile(path, Mp4Of(0));
    std::string out;
    // Only decoding is checked, without a frame count, because the number of frames sent depends
    // on when the stuck viewer was dropped.
    EXPECT_EQ(mp4test::RunCapture("ffmpeg -v error -i " + path + " -f null -", &out), 0);
    EXPECT_EQ(out, "");
}

// The browser reads part of the key frame's fragment and goes away while the server is still
// sending it: that viewer is dropped at once (not after the send limit), the other continues.
TEST_F(Mp4FanOut, ViewerThatGoesAwayMidFragmentIsDroppedAtOnce)
{
    if (!mp4test::HaveTool("ffmpeg")) {
        GTEST_SKIP() << "ffmpeg missing";
    }
    auto video = mp4test::MakeH264(dir_, 50, 25, "640x480");
    ASSERT_EQ(video.size(), 50u);
    // The key frame has to be much larger than the 3000 bytes the browser reads, so that the
    // browser leaves in the middle of its fragment.
    ASSERT_GT(video[0].bytes.size(), 8000u);
    LearnParamSets(video[0].bytes);
    AddViewer(1, 4001);
    AddViewer(1, 4002);
    auto* leaving = static_cast<StreamClient*>(list_get_at(&dev_.clientList, 1));
    int small = 4096;
    setsockopt(leaving->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    int reader = readers_[1];
    // From here on the browser thread alone owns this descriptor and closes it; Drain must not
    // take bytes away from it.
    readers_[1] = -1;
    std::atomic<size_t> read_before_close{0};
    std::thread browser([&] {
        // The timeout lets the thread finish, and join return, even if the server sends fewer than
        // 3000 bytes.
        timeval tv = {5, 0};
        setsockopt(reader, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        uint8_t buf[512];
        size_t total = 0;
        // The HTTP head counts towards the 3000 bytes too. Reading in pieces of at most 512 can
        // overshoot the mark by less than one piece.
        while (total < 3000) {
            ssize_t k = recv(reader, buf, sizeof buf, 0);
            if (k <= 0) {
                break;
            }
            total += size_t(k);
        }
        read_before_close = total;
        close(reader);
    });
    LogCapture log;
    auto start = std::chrono::steady_clock::now();
    // This frame only opens a fragment; nothing of the picture is sent until the next frame closes
    // it.
    SendVideo(video[0]);
    ClockAdvanceMs(40);
    SendVideo(video[1]);   // closes the key frame's fragment, which goes out now
    double waited =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Waiting for the thread makes sure that the peer is closed before frame 2 is sent, and makes
    // the count it stored final.
    browser.join();
    EXPECT_GE(read_before_close.load(), 3000u);
    // Sends never wait: the closed peer is seen at the next send to it.
    ClockAdvanceMs(40);
    SendVideo(video[2]);
    EXPECT_EQ(dev_.clientList.count, 1u);
    EXPECT_TRUE(log.Has("Mp4 Data failed, 127.0.0.1:4002"));
    // Measured over the first two sends only, so the time spent waiting for the browser thread is
    // not included.
    EXPECT_LT(waited, 5.0);
    ClockAdvanceMs(40);
    // Frames 0 to 2 have been sent above. Going on at 3 gives the remaining viewer the whole clip,
    // hence the 50 frames expected below.
    for (size_t i = 3; i < 50; ++i) {
        SendVideo(video[i]);
        ClockAdvanceMs(40);
    }
    StreamDropClientAt(&dev_, &dev_.clientList, 0, false);
    Drain();
    ExpectDecodes(Mp4Of(0), 50);
}

namespace {

// What one video fragment of a viewer's stream says.
struct VideoFragment {
    uint32_t tfdt = 0;
    uint32_t duration = 0;
    uint32_t size = 0;
    uint32_t flags = 0;
};

std::vector<VideoFragment> VideoFragments(const Bytes& mp4)
{
    std::vector<VideoFragment> out;
    for (const mp4test::Box& b : mp4test::Children(mp4.data(), 0, mp4.size())) {
        if (b.type != "moof") {
            continue;
        }
        mp4test::Box tfdt;
        mp4test::Box trun;
        const uint8_t* m = mp4.data() + b.offset;
        if (!mp4test::FindBox(m, b.size, "moof/traf/tfdt", &tfdt) ||
            !mp4test::FindBox(m, b.size, "moof/traf/trun", &trun)) {
            ADD_FAILURE() << "moof without video traf";
            continue;
        }
        VideoFragment f;
        f.tfdt = GetU32BE(m + tfdt.offset + 12);
        f.duration = GetU32BE(m + trun.offset + 20);
        f.size = GetU32BE(m + trun.offset + 24);
        f.flags = GetU32BE(m + trun.offset + 28);
        out.push_back(f);
    }
    return out;
}

const uint8_t kTestSps[] = {0x67, 0x42, 0x00, 0x1E, 0x95, 0xA8, 0x28, 0x0F, 0x64};
const uint8_t kTestPps[] = {0x68, 0xCE, 0x3C, 0x80};

mp4test::AccessUnit TestFrame(bool key, size_t slice_bytes)
{
    mp4test::AccessUnit au;
    au.key = key;
    if (key) {
        au.bytes = {0, 0, 0, 1};
        au.bytes.insert(au.bytes.end(), kTestSps, kTestSps + sizeof kTestSps);
        au.bytes.insert(au.bytes.end(), {0, 0, 0, 1});
        au.bytes.insert(au.bytes.end(), kTestPps, kTestPps + sizeof kTestPps);
    }
    au.bytes.insert(au.bytes.end(), {0, 0, 0, 1, uint8_t(key ? 0x65 : 0x41)});
    for (size_t i = 1; i < slice_bytes; ++i) {
        au.bytes.push_back(uint8_t(0x80 + i % 64));
    }
    return au;
}

constexpr uint64_t kCaptureT0Us = 1800000000ull * 1000000u;

}  // namespace

// A frame's fragment is on the viewer's socket when the fan-out call for that frame returns,
// not one frame later; its decode time is the frame's capture time since the stream's start,
// its duration the mean frame interval so far (the frame rate's for the first frame).
TEST_F(Mp4FanOut, FragmentLeavesWhenItsFrameArrives)
{
    struct Step {
        bool key;
        uint64_t captureMs;
        uint32_t tfdt;
        uint32_t duration;
    };
    const Step steps[] = {
        {true, 0, 0, 3600},
        {false, 40, 3600, 3600},
        {false, 85, 7650, 3825},   // 5 ms late: exact time, mean interval 42.5 ms
        {false, 120, 10800, 3600}, // back on time: the decode time absorbs the difference
        {false, 160, 14400, 3600},
    };
    mp4test::AccessUnit first = TestFrame(true, 30);
    LearnParamSets(first.bytes);
    AddViewer(1, 4001);
    for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
        mp4test::AccessUnit au = TestFrame(steps[i].key, 30 + i * 7);
        SendAt(au, kCaptureT0Us + steps[i].captureMs * 1000, false);
        std::vector<VideoFragment> frags = VideoFragments(Mp4Of(0));
        ASSERT_EQ(frags.size(), i + 1) << "the fragment of frame " << i << " is not out";
        const VideoFragment& f = frags.back();
        EXPECT_EQ(f.tfdt, steps[i].tfdt) << i;
        EXPECT_EQ(f.duration, steps[i].duration) << i;
        EXPECT_EQ(f.size, uint32_t(au.bytes.size())) << i;  // start codes became lengths
        EXPECT_EQ(f.flags, steps[i].key ? 0x02000000u : 0x00010000u) << i;
    }
}

// A viewer that comes mid-GOP gets the channel's frames since its last key frame at once, with
// their own capture times, then the live frames; without the cache it would wait for the next
// key frame (25 frames on).
TEST_F(Mp4FanOut, NewViewerGetsTheChannelsGopAtOnce)
{
    mp4test::AccessUnit key = TestFrame(true, 30);
    LearnParamSets(key.bytes);
    const int kCached = 5;
    for (int i = 0; i < kCached; ++i) {
        SendAt(i == 0 ? key : TestFrame(false, 20 + size_t(i)), kCaptureT0Us + uint64_t(i) * 40000,
               true);
    }
    AddViewer(1, 4001);
    SendAt(TestFrame(false, 40), kCaptureT0Us + uint64_t(kCached) * 40000, true);
    std::vector<VideoFragment> frags = VideoFragments(Mp4Of(0));
    ASSERT_EQ(frags.size(), size_t(kCached + 1));
    EXPECT_EQ(frags[0].flags, 0x02000000u);
    EXPECT_EQ(frags[0].size, uint32_t(key.bytes.size()));
    for (size_t i = 0; i < frags.size(); ++i) {
        EXPECT_EQ(frags[i].tfdt, uint32_t(i * 3600)) << i;
        if (i > 0) {
            EXPECT_EQ(frags[i].flags, 0x00010000u) << i;
        }
    }
    SendAt(TestFrame(false, 41), kCaptureT0Us + uint64_t(kCached + 1) * 40000, true);
    frags = VideoFragments(Mp4Of(0));
    ASSERT_EQ(frags.size(), size_t(kCached + 2));
    EXPECT_EQ(frags.back().tfdt, uint32_t((kCached + 1) * 3600));
}

// A PPS that fits the slot can still be too long for the MP4 setup. Such a viewer is removed at
// its first key frame and must leave no session behind.
TEST_F(Mp4FanOut, PpsLongerThanTheSetupRoomIsRefusedForTheViewer)
{
    LogCapture log;
    dev_.spsLen = 9;
    dev_.ppsLen = 12;  // the slot holds up to 64, the MP4 setup 8
    std::memset(dev_.pps, 0x68, sizeof dev_.pps);
    dev_.paramSetsKnown = 1;
    AddViewer(1, 4001);
    mp4test::AccessUnit au;
    // A start code and a NAL unit of type 5 (0x65 & 0x1f), an IDR slice. The refusal comes from
    // the setup, so the slice does not need to be decodable.
    au.bytes = {0, 0, 0, 1, 0x65, 1, 2, 3};
    au.key = true;
    SendVideo(au);
    EXPECT_EQ(dev_.clientList.count, 0u);
    EXPECT_TRUE(log.Has("PPS 12 bytes do not fit the MP4 setup"));
    EXPECT_EQ(Mp4SessionsInUse(), sessions_before_);
}

// ---- login over the stream port -----------------------------------------------------------

class Mp4LoginTest : public streamtest::StreamFixture {
protected:
    // Sends a video.cgi request and returns the socket without waiting for an answer. The query is
    // inserted as it is, unescaped, and the result of the send is not checked: the server may
    // close while a very long request is still on its way.
    int Request(const std::string& query)
    {
        int s = streamtest::Connect(port_);
        std::string req = "GET /video.cgi?" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        streamtest::SendAll(s, req.data(), req.size());
        return Keep(s);
    }
};

// A bound vehicle that is not streaming: HTTP-MP4 and RTSP viewers wait in the slot its own
// login will use (20-59 for an unregistered one) instead of being closed, and its login then
// lands in that slot.
TEST_F(Mp4LoginTest, BoundSilentVehicleIsStartedForHttpMp4AndRtspViewers)
{
    // The vehicle has to be bound before the requests arrive. The heartbeat is handed straight to
    // the bind manager, so no real vehicle connection exists yet.
    BindManagerInitTables(&gBindManager);
    MdvrHead head;
    HeartbeatBody body;
    std::snprintf(body.id, sizeof body.id, "VEH00003");
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(BindThd_Renew(&gBindManager, &head, &body, &from, nullptr, true, 1), 1);
    int mp4 = Request("deviceid=VEH00003&user=admin&password=adminpw&channel=1");
    int rtsp = Keep(streamtest::Connect(port_));
    std::string req = "OPTIONS rtsp://127.0.0.1/video.sdp?deviceid=VEH00003&user=admin&"
                      "password=adminpw&channel=1 RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    ASSERT_TRUE(streamtest::SendAll(rtsp, req.data(), req.size()));
    int slot = -1;
    // Both viewers have to be in one slot, so a count of 2 is looked for. Each list is read under
    // its own mutex because the listener thread adds to it.
    ASSERT_TRUE(streamtest::WaitFor([&] {
        for (int i = 0; i < kStreamSlotCount; ++i) {
            OsaLock lock(&Slot(i)->ClientMutex);
            if (Slot(i)->clientList.count == 2) {
                slot = i;
                return true;
            }
        }
        return false;
    }));
    // VEH00003 is not a registered vehicle, so its slot has to lie above the registered range.
    EXPECT_GE(slot, kStreamRegisteredSlots);
    EXPECT_FALSE(streamtest::ClosedByPeer(mp4, 200));
    int64_t reply = 0;
    Keep(streamtest::VehicleLogin(port_, "VEH00003", 1, &reply));
    ASSERT_EQ(reply, kStreamReplyAccepted);
    // Checks the very slot in which the viewers wait. A login that landed elsewhere would leave
    // them without video.
    EXPECT_TRUE(streamtest::WaitFor([&] { return Slot(slot)->Sock[1].load() != 0; }));
    BindManagerQuit(&gBindManager);
}

// A new HTTP-MP4 viewer of a streaming vehicle gets its head, init segment and the channel's
// GOP as soon as its request is read: the login wakes the slot's thread, no new frame needed.
TEST_F(Mp4LoginTest, NewViewerGetsTheGopWithoutWaitingForTheNextFrame)
{
    int64_t reply = 0;
    int car = Keep(streamtest::VehicleLogin(port_, "VEH00001", 1, &reply));
    ASSERT_EQ(reply, kStreamReplyAccepted);
    // A second of video (a channel's first second without audio would make the viewer wait).
    const int kFrames = 30;
    uint32_t all = 0;
    for (int i = 0; i < kFrames; ++i) {
        auto f = streamtest::MakeFrame(1, 'V', TestFrame(i == 0, 20 + size_t(i)).bytes);
        all += uint32_t(f.size());
        ASSERT_TRUE(streamtest::SendAll(car, f.data(), f.size()));
    }
    ASSERT_TRUE(streamtest::WaitFor([&] { return Slot(0)->recvBytes.load() == all; }));
    auto t0 = std::chrono::steady_clock::now();
    int s = Request("deviceid=VEH00001&user=bob&password=bobpw&channel=1");
    Bytes got;
    std::vector<VideoFragment> frags;
    ASSERT_TRUE(streamtest::WaitFor(
        [&] {
            DrainInto(s, &got);
            size_t hl = std::strlen(kHead);
            if (got.size() < hl) {
                return false;
            }
            frags = VideoFragments(Bytes(got.begin() + long(hl), got.end()));
            return frags.size() >= size_t(kFrames);
        },
        2000))
        << frags.size() << " fragments";
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                    .count();
    EXPECT_LT(ms, 100.0);
    EXPECT_EQ(0, std::memcmp(got.data(), kHead, std::strlen(kHead)));
    ASSERT_EQ(frags.size(), size_t(kFrames));
    EXPECT_EQ(frags[0].flags, 0x02000000u);
    for (size_t i = 0; i < frags.size(); ++i) {
        EXPECT_EQ(frags[i].tfdt, uint32_t(i * 3600)) << i;   // whole-second heads: the grid
    }
}

TEST_F(Mp4LoginTest, RefusalsCloseWithoutAnswer)
{
    LogCapture log;
    // Each query breaks one rule: no password, a device the user may not see (bob's password is
    // accepted for VEH00001 in the tests below), an unknown device. In the last case the password
    // exists but lies behind 10,240 filler bytes, so it is treated as missing.
    struct Case {
        std::string query;
        const char* line;
    } cases[] = {
        {"deviceid=VEH00001&user=bob&channel=1", "**** <Mp4> Parameter is illegal"},
        {"deviceid=VEH00002&user=bob&password=bobpw&channel=1",
         "**** <Mp4> user/pass error or none of the devices"},
        {"deviceid=NOBODY99&user=admin&password=adminpw&channel=1",
         "**** <Mp4> Live, Dev[NOBODY99] not found"},
        // Requests longer than the 10,240 bytes read: what lies beyond is not seen.
        {"deviceid=NOBODY98&user=admin&password=adminpw&" + std::string(20000, 'x'),
         "**** <Mp4> Live, Dev[NOBODY98] not found"},
        {"deviceid=VEH00001&user=bob&" + std::string(10240, '&') + "password=bobpw",
         "**** <Mp4> Parameter is illegal"},
    };
    for (const auto& c : cases) {
        int s = Request(c.query);
        uint8_t b[16];
        EXPECT_EQ(streamtest::RecvAll(s, b, sizeof b, 2000), 0u) << c.query.substr(0, 60);
        // The line is written by another thread, so it is waited for instead of being looked up
        // once.
        EXPECT_TRUE(log.WaitHas(c.line)) << c.line;
    }
    // Checked after all cases have run, so no refusal may have written a password to the log.
    EXPECT_FALSE(log.Has("adminpw"));
    EXPECT_FALSE(log.Has("bobpw"));
}

// An out-of-range channel is logged but does not refuse the viewer; channel=9 ends up as 1.
TEST_F(Mp4LoginTest, IllegalChannelIsServedAsChannelOne)
{
    LogCapture log;
    int64_t reply = 0;
    Keep(streamtest::VehicleLogin(port_, "VEH00001", 1, &reply));
    ASSERT_EQ(reply, kStreamReplyAccepted);
    Request("deviceid=VEH00001&user=bob&password=bobpw&channel=9");
    ASSERT_TRUE(log.WaitHas("**** <Mp4> channel[9] is illegal"));
    ASSERT_TRUE(streamtest::WaitFor([&] {
        OsaLock lock(&Slot(0)->ClientMutex);
        return Slot(0)->clientList.count == 1;
    }));
    // Held until the end of the test, because c points into a list that the listener thread can
    // change.
    OsaLock lock(&Slot(0)->ClientMutex);
    auto* c = static_cast<StreamClient*>(list_get_at(&Slot(0)->clientList, 0));
    EXPECT_EQ(c->type, kClientTypeMp4);
    EXPECT_EQ(c->channel, 1);
    EXPECT_TRUE(log.Has("<Mp4> Live, Dev[VEH00001] accept client"));
}

// Quitting the manager while a viewer has an open writer must release that writer's session.
TEST_F(Mp4LoginTest, ManagerQuitReleasesTheViewersWriters)
{
    int sessions_before = Mp4SessionsInUse();
    int64_t reply = 0;
    Keep(streamtest::VehicleLogin(port_, "VEH00001", 1, &reply));
    ASSERT_EQ(reply, kStreamReplyAccepted);
    Request("deviceid=VEH00001&user=bob&password=bobpw&channel=1");
    ASSERT_TRUE(streamtest::WaitFor([&] {
        OsaLock lock(&Slot(0)->ClientMutex);
        return Slot(0)->clientList.count == 1;
    }));
    // A key frame makes the viewer's writer (the vehicle's socket stays silent meanwhile).
    StreamDevice* dev = Slot(0);
    // The parameter sets are written into the slot by hand because the logged-in vehicle sends no
    // video here. Without them a key frame makes no writer.
    std::memcpy(dev->sps, kDefaultSps, sizeof kDefaultSps);
    dev->spsLen = sizeof kDefaultSps;
    std::memcpy(dev->pps, kDefaultPps, sizeof kDefaultPps);
    dev->ppsLen = sizeof kDefaultPps;
    dev->paramSetsKnown = 1;
    // The channel's audio (AAC) has been seen, so the viewer's track is known at once.
    Bytes audio(kFrameHeadSize + 8, 0);
    audio[25] = 8;
    // 128 ms is one AAC frame of 1024 samples at 8000 Hz. Without this frame the channel would
    // still be in its first second, waiting to learn its audio codec.
    StreamSendClientMp4(dev, audio.data(), 8, 0, 1, 25, 1, 128);
    Bytes frame(kFrameHeadSize, 0);
    const uint8_t idr[] = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00};
    frame.insert(frame.end(), idr, idr + sizeof idr);
    StreamSendClientMp4(dev, frame.data(), int(sizeof idr), 1, 0, 25, 1, 40);
    // Proves that the writer exists before the manager quits; otherwise the last check would pass
    // without testing anything.
    ASSERT_EQ(Mp4SessionsInUse(), sessions_before + 1);
    StreamManagerQuit(&gStreamManager);
    EXPECT_EQ(Mp4SessionsInUse(), sessions_before);
}

TEST_F(Mp4LoginTest, JunkRequestsAreNotTakenForVideo)
{
    LogCapture log;
    int s = Keep(streamtest::Connect(port_));
    // Longer than the 10,240 bytes read of a request and without any line end, so no complete
    // request line is ever found.
    std::string junk(16 + 10240, 'j');
    streamtest::SendAll(s, junk.data(), junk.size());
    EXPECT_TRUE(streamtest::ClosedByPeer(s));
    EXPECT_FALSE(log.Has("<Mp4> DeviceId"));
    // A request line that mentions video.cgi only in its query is not a video request.
    int t = Keep(streamtest::Connect(port_));
    std::string req = "GET /index.html?x=video.cgi HTTP/1.1\r\n\r\n";
    streamtest::SendAll(t, req.data(), req.size());
    EXPECT_TRUE(streamtest::ClosedByPeer(t));
    EXPECT_FALSE(log.Has("<Mp4> DeviceId"));
}

// A manager in a fresh sandbox and a simulated vehicle (H.264 + AAC) streaming at once.
class LiveSim : public ::testing::Test {
protected:
    // The order matters: the sandbox and its password file come before the manager starts, and the
    // manager has to be listening before the simulator gets its port.
    void SetUp() override
    {
        std::string sim = std::string(PZ_BINARY_DIR) + "/tools/pzsim";
        // Comes before dir_ is set, so TearDown finds it empty and has nothing to undo.
        ASSERT_EQ(access(sim.c_str(), X_OK), 0)
            << sim << ": the vehicle simulator is missing (build the pzsim target)";
        dir_ = mp4test::TempDir();
        for (const char* d : {"/etc", "/etc/config", "/tmp", "/tmp/.uci"}) {
            mkdir((dir_ + d).c_str(), 0755);
        }
        std::ofstream(dir_ + "/etc/config/password") << "config login 'admin'\n"
                                                        "\toption name 'admin'\n"
                                                        "\toption password 'adminpw'\n";
        PlatformSetRoot(dir_);
        gLogDebugEnable = 0;
        // Port 0 lets the system choose a free port; the real number is read back once the manager
        // is listening.
        gStreamPort = 0;
        gStreamManager.startDelayMs = 0;
        streamtest::StreamFixture::BindQueues(true);
        ASSERT_TRUE(StreamManagerInit(&gStreamManager, streamtest::RealServices()));
        started_ = true;
        ASSERT_TRUE(streamtest::WaitFor([] { return gStreamManager.listening != 0; }));
        port_ = gStreamManager.port;
        // The simulator runs in the background, so the command returns at once. Its process id
        // goes to sim.pid for TearDown, and the 60 seconds end it even if TearDown never runs.
        std::string cmd = "( " + sim + " --direct --quiet --audio aac --id MP000001 " +
                          "--stream-port " + std::to_string(port_) +
                          " --bind-port 0 --seconds 60 & echo $! > " + dir_ + "/sim.pid )";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        // A viewer can only be served once a slot carries the vehicle's name, so the tests start
        // after that.
        ASSERT_TRUE(streamtest::WaitFor([] { return streamtest::SlotNamed("MP000001"); }, 5000));
    }
    // Also runs when SetUp stopped halfway, hence the checks of dir_, of the pid file and of
    // started_ before each is relied on.
    void TearDown() override
    {
        if (dir_.empty()) {
            return;
        }
        std::ifstream pidf(dir_ + "/sim.pid");
        long pid = 0;
        // Ids of 1 and below are skipped: kill treats 0 and negative numbers as process groups,
        // and 1 is the init process.
        if (pidf >> pid && pid > 1) {
            kill(pid_t(pid), SIGTERM);
        }
        if (started_) {
            StreamManagerQuit(&gStreamManager);
        }
        streamtest::StreamFixture::BindQueues(false);
        PlatformSetRoot("");
        std::string rm = "rm -rf " + dir_;
        EXPECT_EQ(std::system(rm.c_str()), 0);
    }
    // Contains & characters, so it has to be quoted when it becomes part of a shell command.
    std::string Url() const
    {
        return "http://127.0.0.1:" + std::to_string(port_) +
               "/video.cgi?deviceid=MP000001&user=admin&password=adminpw&channel=1";
    }
    std::string dir_;
    int port_ = 0;
    bool started_ = false;
};

// Real peer: ffmpeg reads the live HTTP-MP4 stream of a simulated vehicle and decodes it.
TEST_F(LiveSim, FfmpegDecodesTheLiveStream)
{
    if (!mp4test::HaveTool("ffmpeg")) {
        GTEST_SKIP() << "ffmpeg missing";
    }
    std::string out;
    // The live stream has no end of its own: -t 4 stops after four seconds of media, and timeout
    // gives a non-zero status if they never come. framecrc writes one line per decoded frame,
    // starting with the stream index.
    int st = mp4test::RunCapture("timeout 40 ffmpeg -nostdin -v error -i '" + Url() +
                                     "' -t 4 -f framecrc " + dir_ + "/crc.txt",
                                 &out);
    EXPECT_EQ(st, 0) << out;
    EXPECT_EQ(out, "");
    mp4test::Bytes crc = mp4test::ReadFile(dir_ + "/crc.txt");
    std::string text(crc.begin(), crc.end());
    size_t video_lines = 0;
    size_t audio_lines = 0;
    // Looks at the text behind each line break, so the first line, a header, is not counted. After
    // the last line break the comparison finds an empty rest and counts nothing.
    for (size_t p = 0; (p = text.find('\n', p)) != std::string::npos; ++p) {
        if (text.compare(p + 1, 2, "0,") == 0) {
            ++video_lines;
        } else if (text.compare(p + 1, 2, "1,") == 0) {
            ++audio_lines;
        }
    }
    EXPECT_GT(video_lines, 50u) << text.substr(0, 400);
    EXPECT_GT(audio_lines, 10u);
}

// Real peer: headless Chromium plays the live stream in a plain video element: its current
// time advances and the picture is not black. Driven over the DevTools protocol.
TEST_F(LiveSim, HeadlessChromiumPlaysTheLiveStream)
{
    std::string browser;
    for (const char* b : {"chromium", "chromium-browser", "google-chrome"}) {
        if (mp4test::HaveTool(b)) {
            browser = b;
            break;
        }
    }
    std::string out;
    // The browser check comes first, so Python is not started when no browser was found.
    if (browser.empty() ||
        mp4test::RunCapture("/usr/bin/python3 -c 'import websockets'", &out) != 0) {
        GTEST_SKIP() << "chromium or python3-websockets missing";
    }
    // probe() shrinks the current picture to 64x48 and averages red, green and blue over all
    // pixels, giving 0 for black up to 255. It returns -2 if the canvas cannot be read. The video
    // is muted because browsers block autoplay with sound.
    std::ofstream(dir_ + "/page.html")
        << "<!doctype html><html><body>"
           "<video id='v' muted autoplay playsinline width='320' height='240' src='"
        << Url()
        << "'></video><canvas id='c' width='64' height='48'></canvas><script>"
           "function probe() {"
           "  const v = document.getElementById('v');"
           "  const c = document.getElementById('c').getContext('2d');"
           "  let mean = -1;"
           "  try {"
           "    c.drawImage(v, 0, 0, 64, 48);"
           "    const d = c.getImageData(0, 0, 64, 48).data; let sum = 0;"
           "    for (let i = 0; i < d.length; i += 4) { sum += d[i] + d[i + 1] + d[i + 2]; }"
           "    mean = sum / (d.length / 4) / 3;"
           "  } catch (e) { mean = -2; }"
           "  return JSON.stringify({t: v.currentTime, mean: mean, err: v.error ? v.error.code : 0,"
           "                         w: v.videoWidth});"
           "}"
           "</script></body></html>";
    // The script reads the DevTools port from the browser's stderr, as port 0 lets the browser
    // choose it. It then calls probe() up to 60 times, half a second apart, until the time is
    // above 2 s and the mean above 10, and prints the last result. Web security is switched off
    // because the page is a local file and the video comes over HTTP; the canvas would otherwise
    // refuse to give out its pixels.
    std::ofstream(dir_ + "/drive.py")
        << "import asyncio, json, subprocess, sys, time, urllib.request, websockets\n"
           "browser, page, prof = sys.argv[1], sys.argv[2], sys.argv[3]\n"
           "p = subprocess.Popen([browser, '--headless=new', '--no-sandbox', '--disable-gpu',\n"
           "    '--mute-audio', '--autoplay-policy=no-user-gesture-required',\n"
           "    '--disable-web-security', '--allow-file-access-from-files',\n"
           "    '--user-data-dir=' + prof, '--remote-debugging-port=0', 'file://' + page],\n"
           "    stderr=subprocess.PIPE, stdout=subprocess.DEVNULL, text=True)\n"
           "try:\n"
           "    port = None\n"
           "    deadline = time.time() + 20\n"
           "    while port is None and time.time() < deadline:\n"
           "        line = p.stderr.readline()\n"
           "        if 'DevTools listening on ws://' in line:\n"
           "            port = int(line.split('ws://')[1].split('/')[0].split(':')[1])\n"
           "    targets = json.load(urllib.request.urlopen('http://127.0.0.1:%d/json' % port))\n"
           "    ws_url = [t for t in targets if t['type'] == 'page'][0]['webSocketDebuggerUrl']\n"
           "    async def run():\n"
           "        async with websockets.connect(ws_url, max_size=None) as ws:\n"
           "            best = None\n"
           "            for i in range(60):\n"
           "                await ws.send(json.dumps({'id': i + 1, 'method': 'Runtime.evaluate',\n"
           "                    'params': {'expression': 'probe()', 'returnByValue': True}}))\n"
           "                while True:\n"
           "                    m = json.loads(await ws.recv())\n"
           "                    if m.get('id') == i + 1:\n"
           "                        break\n"
           "                v = m.get('result', {}).get('result', {}).get('value')\n"
           "                if v:\n"
           "                    best = json.loads(v)\n"
           "                    if best['t'] > 2.0 and best['mean'] > 10:\n"
           "                        break\n"
           "                await asyncio.sleep(0.5)\n"
           "            print(json.dumps(best))\n"
           "    asyncio.run(run())\n"
           "finally:\n"
           "    p.kill()\n";
    int st = mp4test::RunCapture("timeout 60 /usr/bin/python3 " + dir_ + "/drive.py " + browser +
                                     " " + dir_ + "/page.html " + dir_ + "/profile",
                                 &out);
    ASSERT_EQ(st, 0) << out;
    // The result is one flat JSON object printed last, so the last brace is its start and earlier
    // output is ignored. If no probe ever answered, the script prints null and there is no brace.
    size_t brace = out.rfind('{');
    ASSERT_NE(brace, std::string::npos) << out;
    std::string json = out.substr(brace);
    // json.dumps puts a space after the colon, so the numbers start 5 characters after the
    // beginning of the "t" key and 8 after that of "mean".
    double t = std::atof(json.substr(json.find("\"t\": ") + 5).c_str());
    double mean = std::atof(json.substr(json.find("\"mean\": ") + 8).c_str());
    RecordProperty("chromium_probe", json);
    EXPECT_GT(t, 2.0) << json;
    EXPECT_GT(mean, 10.0) << json;
}

// ---- playback requests: handed over with their parameters checked --------------------------

namespace {

// Written by the listener thread; the test reads the fields after calls turned 1 (the atomic
// store publishes them).
struct PlaybackCall {
    int client_id = 0;
    std::string id;
    std::string date;
    int map_idx = 0;
    int stream_type = 0;
    double speed = 0;
    int minutes = 0;
    int event_clip = 0;
    int dev_ch = 0;
};
PlaybackCall gCall;
std::atomic<int> gCalls{0};

// Stands in for the record lookup: one known start time gives index 3, any other gives -1, which
// the server has to treat as not found.
int StubMapIdx(StreamDevice* /*dev*/, const char* date, int /*cover*/)
{
    return std::strcmp(date, "20261218100000") == 0 ? 3 : -1;
}

// Records the call and takes over the socket. Closing it is what the test sees as the end of the
// connection.
void StubPlayback(int sock, int client_id, const char* id, const char* date, int map_idx,
                  int stream_type, double speed, int minutes, int event_clip, int dev_ch,
                  int /*ch_count*/)
{
    gCall.client_id = client_id;
    // Kept as std::string, so the test does not depend on how long the caller's buffers live.
    gCall.id = id;
    gCall.date = date;
    gCall.map_idx = map_idx;
    gCall.stream_type = stream_type;
    gCall.speed = speed;
    gCall.minutes = minutes;
    gCall.event_clip = event_clip;
    gCall.dev_ch = dev_ch;
    close(sock);
    // Has to stay the last step: once the test sees 1, it reads gCall without a lock.
    gCalls.fetch_add(1);
}

}  // namespace

TEST_F(Mp4LoginTest, PlaybackIsHandedOverWithCheckedParameters)
{
    // The manager is global, so its services are put back at the end of the test.
    StreamServices saved = gStreamManager.services;
    gStreamManager.services.mapIdx = StubMapIdx;
    gStreamManager.services.playbackRequest = StubPlayback;
    LogCapture log;
    // Bad values are logged and replaced instead of refusing the request: speeds 0 and 40 become
    // 1.0, and a duration of 9 becomes 1 minute. A speed of -1 or -2 is kept, and -2 also sets
    // event_clip. Without a streamId the id comes from the counter.
    struct Case {
        std::string path;     // "video.cgi" or "ws.cgi"
        std::string query;
        int stream_type;
        double speed;
        int minutes;
        int event_clip;
        bool counter_id;      // stream id taken from the counter (1000 and up)
        const char* line;
    } cases[] = {
        {"video.cgi", "spbtime=20261218100000&speed=0&streamId=77", 1, 1.0, 0, 0, false,
         "**** <Mp4> Playback speed[0.000000] is illegal"},
        {"video.cgi", "spbtime=20261218100000&speed=-1&duration=9", 1, -1.0, 1, 0, true,
         "**** <Mp4> Playback backup duration[9] is illegal"},
        {"video.cgi", "spbtime=20261218100000&speed=-2&streamId=5", 1, -2.0, 0, 1, false,
         "<Stream> Mp4 Playback, Dev(VEH00001) Date(20261218100000) ch(3)"},
        {"ws.cgi", "spbtime=20261218100000&speed=40&streamId=6", 2, 1.0, 0, 0, false,
         "**** <Ws> Playback speed[40] is illegal"},
    };
    for (const auto& c : cases) {
        // Cleared before the request is sent, while no call is running, so values of the previous
        // case cannot satisfy the checks.
        gCall = PlaybackCall{};
        gCalls = 0;
        int s = Keep(streamtest::Connect(port_));
        std::string req = "GET /" + c.path +
                          "?deviceid=VEH00001&user=admin&password=adminpw&" + c.query +
                          " HTTP/1.1\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
        streamtest::SendAll(s, req.data(), req.size());
        EXPECT_TRUE(streamtest::ClosedByPeer(s)) << c.query;
        // The stub closes the socket before it counts the call, so seeing the close is not enough
        // to read gCall.
        ASSERT_TRUE(streamtest::WaitFor([] { return gCalls.load() == 1; })) << c.query;
        EXPECT_EQ(gCall.stream_type, c.stream_type) << c.query;
        EXPECT_EQ(gCall.speed, c.speed) << c.query;
        EXPECT_EQ(gCall.minutes, c.minutes) << c.query;
        EXPECT_EQ(gCall.event_clip, c.event_clip) << c.query;
        EXPECT_EQ(gCall.map_idx, 3);
        EXPECT_EQ(gCall.id, "VEH00001");
        EXPECT_EQ(gCall.date, "20261218100000");
        if (c.counter_id) {
            EXPECT_GE(gCall.client_id, 1000) << c.query;
        }
        EXPECT_TRUE(log.WaitHas(c.line)) << c.line;
    }
    // A start the record database does not know is closed with its log line.
    gCalls = 0;
    // Speed and streamId are valid here, so only the failed lookup of the start time can stop this
    // request.
    int s = Keep(streamtest::Connect(port_));
    std::string req = "GET /video.cgi?deviceid=VEH00001&user=admin&password=adminpw&"
                      "spbtime=20200101000000&speed=1&streamId=9 HTTP/1.1\r\n\r\n";
    streamtest::SendAll(s, req.data(), req.size());
    EXPECT_TRUE(streamtest::ClosedByPeer(s));
    EXPECT_TRUE(log.WaitHas("**** <Stream> Mp4 Playback, Dev[VEH00001] Can't find idx in RDB"));
    // Read after the log line has appeared, when the request has been decided; the playback
    // handler must not have been called.
    EXPECT_EQ(gCalls.load(), 0);
    gStreamManager.services = saved;
}
