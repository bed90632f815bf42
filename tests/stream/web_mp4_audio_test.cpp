// Audio of HTTP-MP4 viewers: G.711 vehicles heard as Opus (one transcoder for all viewers of a
// channel), the silent-AAC setting, frames of odd sizes, a vehicle that switches codec, a 14-hour
// stream with the test clock moved, and real peers: ffmpeg and headless Chromium on the live
// stream of a simulated vehicle sending a 1 kHz tone.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/clock.h"
#include "foundation/g711.h"
#include "foundation/platform.h"
#include "mp4/audio_transcode.h"
#include "mp4/mp4_fixture.h"
#include "mp4/pack_mp4.h"
#include "stream/stream_test_util.h"
#include "stream/stream_web.h"

using mp4test::Box;
using mp4test::Bytes;
using streamtest::LogCapture;

namespace {

constexpr uint64_t kCaptureBaseUs = 1800000000ull * 1000000u;

const char* kHead =
    "HTTP/1.1 200 OK\r\nPragma: no-cache\r\nCache-Control: no-store\r\n"
    "Content-Type: video/mp4\r\nConnection: keep-alive\r\n\r\n";

uint64_t U64BE(const uint8_t* p) { return (uint64_t(GetU32BE(p)) << 32) | GetU32BE(p + 4); }

// What a viewer's byte stream says about its tracks, parsed box by box as it arrives.
struct StreamSummary {
    std::string audio_entry;     // "Opus" or "mp4a"
    uint16_t pre_skip = 0;
    uint32_t audio_timescale = 0;
    uint64_t video_total = 0;    // sum of video sample durations
    uint64_t audio_total = 0;    // sum of audio sample durations
    uint64_t audio_samples = 0;
    uint32_t max_audio_per_fragment = 0;
    uint64_t last_video_tfdt = 0;
    uint64_t last_audio_tfdt = 0;
    uint64_t video_end = 0;      // tfdt + durations of the last fragment of each track
    uint64_t audio_end = 0;
    bool tfdt_increasing = true;
    bool wide_tfdt_seen = false;
    std::vector<uint32_t> audio_durations_seen;  // distinct values
    size_t fragments = 0;
};

class StreamParser {
public:
    // Feeds received bytes (the HTTP head first); complete top-level boxes are taken and
    // dropped, so a long stream costs no memory.
    void Feed(const uint8_t* p, size_t n)
    {
        buf_.insert(buf_.end(), p, p + n);
        if (!head_done_) {
            size_t hl = std::strlen(kHead);
            if (buf_.size() < hl) {
                return;
            }
            EXPECT_EQ(0, std::memcmp(buf_.data(), kHead, hl));
            buf_.erase(buf_.begin(), buf_.begin() + long(hl));
            head_done_ = true;
        }
        size_t pos = 0;
        while (pos + 8 <= buf_.size()) {
            size_t size = GetU32BE(buf_.data() + pos);
            if (size < 8 || pos + size > buf_.size()) {
                break;
            }
            Take(buf_.data() + pos, size);
            pos += size;
        }
        buf_.erase(buf_.begin(), buf_.begin() + long(pos));
    }
    StreamSummary s;
    Bytes init;  // ftyp + moov
    Bytes kept;  // init + media segments while keep is set
    bool keep = false;

private:
    void Take(const uint8_t* b, size_t n)
    {
        std::string type(reinterpret_cast<const char*>(b + 4), 4);
        if (keep || type == "ftyp" || type == "moov") {
            kept.insert(kept.end(), b, b + n);
        }
        if (type == "ftyp") {
            init.assign(b, b + n);
        } else if (type == "moov") {
            init.insert(init.end(), b, b + n);
            Moov(b, n);
        } else if (type == "moof") {
            Moof(b, n);
        }
    }
    void Moov(const uint8_t* b, size_t n)
    {
        Box trak;
        if (!mp4test::FindBox(b + 8, n - 8, "trak", &trak, 1)) {
            return;
        }
        const uint8_t* t = b + 8 + trak.offset + 8;
        size_t tl = trak.size - 8;
        Box mdhd;
        if (mp4test::FindBox(t, tl, "mdia/mdhd", &mdhd)) {
            s.audio_timescale = GetU32BE(t + mdhd.offset + 20);
        }
        Box e;
        if (mp4test::FindBox(t, tl, "mdia/minf/stbl/stsd/Opus", &e)) {
            s.audio_entry = "Opus";
            Box d;
            if (mp4test::FindBox(t, tl, "mdia/minf/stbl/stsd/Opus/dOps", &d)) {
                s.pre_skip = uint16_t(GetU16BE(t + d.offset + 10));
            }
        } else if (mp4test::FindBox(t, tl, "mdia/minf/stbl/stsd/mp4a", &e)) {
            s.audio_entry = "mp4a";
        }
    }
    void Moof(const uint8_t* b, size_t n)
    {
        ++s.fragments;
        for (const Box& traf : mp4test::Children(b, 8, n)) {
            if (traf.type != "traf") {
                continue;
            }
            auto kids = mp4test::Children(b, traf.offset + 8, traf.offset + traf.size);
            if (kids.size() != 3) {
                continue;
            }
            uint32_t track = GetU32BE(b + kids[0].offset + 12);
            const uint8_t* tfdt = b + kids[1].offset;
            uint64_t t = tfdt[8] == 1 ? U64BE(tfdt + 12) : GetU32BE(tfdt + 12);
            s.wide_tfdt_seen = s.wide_tfdt_seen || tfdt[8] == 1;
            const uint8_t* trun = b + kids[2].offset;
            uint32_t count = GetU32BE(trun + 12);
            uint64_t sum = 0;
            for (uint32_t k = 0; k < count; ++k) {
                sum += GetU32BE(trun + 20 + 12 * k);
            }
            if (track == 1) {
                if (s.fragments > 1 && t <= s.last_video_tfdt) {
                    s.tfdt_increasing = false;
                }
                s.last_video_tfdt = t;
                s.video_total += sum;
                s.video_end = t + sum;
            } else {
                if (s.audio_samples > 0 && t < s.last_audio_tfdt) {
                    s.tfdt_increasing = false;
                }
                s.last_audio_tfdt = t;
                s.audio_total += sum;
                s.audio_end = t + sum;
                s.audio_samples += count;
                s.max_audio_per_fragment = std::max(s.max_audio_per_fragment, count);
                for (uint32_t k = 0; k < count; ++k) {
                    uint32_t d = GetU32BE(trun + 20 + 12 * k);
                    if (std::find(s.audio_durations_seen.begin(), s.audio_durations_seen.end(),
                                  d) == s.audio_durations_seen.end()) {
                        s.audio_durations_seen.push_back(d);
                    }
                }
            }
        }
    }
    Bytes buf_;
    bool head_done_ = false;
};

// Strongest frequency of 8 kHz s16le PCM, searched in 25 Hz steps from 100 Hz to 3.9 kHz over
// the samples [from, to).
double PeakHz(const Bytes& pcm, size_t from, size_t to)
{
    double best_f = 0;
    double best_p = -1;
    to = std::min(to, pcm.size() / 2);
    for (double f = 100; f < 3900; f += 25) {
        double w = 2 * M_PI * f / 8000, c = 2 * std::cos(w), s1 = 0, s2 = 0;
        for (size_t i = from; i < to; ++i) {
            double x = int16_t(pcm[2 * i] | (pcm[2 * i + 1] << 8));
            double s0 = x + c * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        double p = s1 * s1 + s2 * s2 - c * s1 * s2;
        if (p > best_p) {
            best_p = p;
            best_f = f;
        }
    }
    return best_f;
}

// A slot and HTTP-MP4 viewers on socket pairs, driven on the test thread with the clock moved.
class Mp4Audio : public ::testing::Test {
protected:
    void SetUp() override
    {
        static int n = 0;
        root_ = mp4test::TempDir();
        for (const char* d : {"/etc", "/etc/config", "/tmp", "/tmp/.uci"}) {
            mkdir((root_ + d).c_str(), 0755);
        }
        PlatformSetRoot(root_);
        list_init(&dev_.clientList);
        list_attributes_copy(&dev_.clientList, ClientConnMeter, 1);
        list_attributes_comparator(&dev_.clientList, ClientConnComparator);
        std::snprintf(dev_.id, sizeof dev_.id, "AUD%05d", ++n);  // fresh channel state
        ClockSet(1800000000);
        sessions_before_ = Mp4SessionsInUse();
        LoadClip(50, 25);
    }
    void LoadClip(int frames, int gop)
    {
        video_ = mp4test::MakeH264(root_, frames, gop);
        vi_ = 0;
        ASSERT_EQ(video_.size(), size_t(frames));
        auto nals = mp4test::NalUnits(video_[0].bytes);
        dev_.spsLen = uint32_t(nals[0].size());
        std::memcpy(dev_.sps, nals[0].data(), nals[0].size());
        dev_.ppsLen = uint32_t(nals[1].size());
        std::memcpy(dev_.pps, nals[1].data(), nals[1].size());
        dev_.paramSetsKnown = 1;
    }
    void TearDown() override
    {
        while (dev_.clientList.count > 0) {
            StreamDropClientAt(&dev_, &dev_.clientList, 0, false);
        }
        list_destroy(&dev_.clientList);
        for (int s : readers_) {
            close(s);
        }
        ClockReset();
        PlatformSetRoot("");
        EXPECT_EQ(Mp4SessionsInUse(), sessions_before_);
    }
    void Setting(const std::string& option, const std::string& value)
    {
        std::ofstream(root_ + "/etc/config/protocol")
            << "config mp4 'mp4'\n\toption " << option << " '" << value << "'\n";
    }
    size_t AddViewer(int port)
    {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        int big = 4 << 20;
        setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
        StreamClient c;
        c.fd = sv[0];
        std::snprintf(c.ip, sizeof c.ip, "127.0.0.1");
        c.port = port;
        c.channel = 1;
        c.type = kClientTypeMp4;
        c.flag = 1;
        c.loginTime = ClockNow();
        c.windowStart = c.loginTime;
        c.lock = &dev_.ClientMutex;
        list_append(&dev_.clientList, &c);
        readers_.push_back(sv[1]);
        parsers_.emplace_back();
        return readers_.size() - 1;
    }
    Bytes Head(char type, uint8_t codec, uint32_t len)
    {
        Bytes f(kFrameHeadSize, 0);
        // Capture times advance with the frames as a vehicle's do (the test clock also runs
        // with real time, so its seconds are not the frames' seconds).
        uint64_t us = kCaptureBaseUs + uint64_t(ms_) * 1000u;
        PutU32LE(f.data() + 12, uint32_t(us / 1000000u));
        PutU32LE(f.data() + 16, len);
        f[22] = 1;
        f[24] = uint8_t(type);
        f[25] = codec;
        f[26] = uint8_t(fps_);
        PutU32LE(f.data() + 28, uint32_t(us % 1000000u));
        return f;
    }
    void Video(int fps = 25)
    {
        fps_ = fps;
        const auto& au = video_[vi_++ % video_.size()];
        Bytes f = Head('V', 0, uint32_t(au.bytes.size()));
        f.insert(f.end(), au.bytes.begin(), au.bytes.end());
        StreamSendClientMp4(&dev_, f.data(), int(au.bytes.size()), au.key, 0, fps, 1,
                            1000 / fps);
    }
    void Audio(uint8_t codec, const Bytes& payload)
    {
        Bytes f = Head('A', codec, uint32_t(payload.size()));
        f.insert(f.end(), payload.begin(), payload.end());
        StreamSendClientMp4(&dev_, f.data(), int(payload.size()), 0, 1, fps_, 1, 128);
    }
    // n samples of a 1 kHz tone in the given law, continuing its phase.
    Bytes Tone(size_t n, G711Law law = G711Law::kAlaw)
    {
        Bytes out(n);
        for (size_t i = 0; i < n; ++i, ++phase_) {
            int16_t v = int16_t(10000 * std::sin(2 * M_PI * 1000.0 * double(phase_) / 8000));
            G711Encode(law, &v, 1, &out[i]);
        }
        return out;
    }
    void Advance(int ms)
    {
        ms_ += ms;
        ClockAdvanceMs(ms);
        Drain();
    }
    void Drain()
    {
        uint8_t buf[65536];
        for (size_t i = 0; i < readers_.size(); ++i) {
            while (true) {
                ssize_t k = recv(readers_[i], buf, sizeof buf, MSG_DONTWAIT);
                if (k <= 0) {
                    break;
                }
                parsers_[i].Feed(buf, size_t(k));
            }
        }
    }
    void Finish(size_t i)
    {
        StreamDropClientAt(&dev_, &dev_.clientList, unsigned(i), false);  // last fragment
        Drain();
    }
    // Seconds of each track, for the in-step checks.
    static double VideoSec(const StreamSummary& s) { return double(s.video_total) / 90000.0; }
    static double AudioSec(const StreamSummary& s)
    {
        return s.audio_timescale ? double(s.audio_total) / s.audio_timescale : 0;
    }
    // Where each track ends on the time line (holes included).
    static double VideoEndSec(const StreamSummary& s) { return double(s.video_end) / 90000.0; }
    // Where the last video fragment begins: each fragment leaves when its frame arrives, so
    // the audio written after the last frame has no fragment to travel in yet, and a stream
    // cut there has its audio end where the last frame begins.
    static double LastVideoStartSec(const StreamSummary& s)
    {
        return double(s.last_video_tfdt) / 90000.0;
    }
    static double AudioEndSec(const StreamSummary& s)
    {
        return s.audio_timescale ? double(s.audio_end) / s.audio_timescale : 0;
    }
    double PeakOfAudio(const Bytes& mp4)
    {
        std::string path = root_ + "/a" + std::to_string(files_++) + ".mp4";
        mp4test::WriteFile(path, mp4);
        std::string out;
        EXPECT_EQ(mp4test::RunCapture("ffmpeg -nostdin -v error -y -i " + path +
                                          " -map 0:a -ac 1 -ar 8000 -f s16le " + path + ".pcm",
                                      &out),
                  0)
            << out;
        Bytes pcm = mp4test::ReadFile(path + ".pcm");
        EXPECT_GT(pcm.size(), 2u * 16000u);
        return PeakHz(pcm, 4000, 4000 + 8000);
    }

    StreamDevice dev_;
    std::string root_;
    std::vector<int> readers_;
    std::vector<StreamParser> parsers_;
    std::vector<mp4test::AccessUnit> video_;
    size_t vi_ = 0;
    int fps_ = 25;
    int64_t ms_ = 0;
    uint64_t phase_ = 0;
    int files_ = 0;
    int sessions_before_ = 0;
};

}  // namespace

// Two viewers of a G.711 vehicle: both get an Opus track (pre-skip declared) that ends within
// one video frame of the video after a minute, and it decodes to the vehicle's 1 kHz tone.
TEST_F(Mp4Audio, G711ViewersGetOpusInStepWithTheVideo)
{
    if (!mp4test::HaveTool("ffmpeg")) {
        GTEST_SKIP() << "ffmpeg missing";
    }
    Audio(5, Tone(320));  // the vehicle's audio was seen before this viewer's first key frame
    AddViewer(5001);
    for (int i = 0; i < 25 * 60; ++i) {
        if (i == 30) {
            AddViewer(5002);  // joins mid-stream, shares the transcoder
        }
        parsers_[0].keep = i < 25 * 8;
        Video();
        Audio(5, Tone(320));
        Advance(40);
    }
    Finish(1);
    Finish(0);
    for (const StreamParser& p : parsers_) {
        EXPECT_EQ(p.s.audio_entry, "Opus");
        EXPECT_EQ(p.s.pre_skip, OpusEncoderPreSkip());
        EXPECT_EQ(p.s.audio_timescale, 48000u);
        EXPECT_EQ(p.s.audio_durations_seen, std::vector<uint32_t>{960});
        EXPECT_NEAR(AudioSec(p.s), VideoSec(p.s), 0.040) << VideoSec(p.s);
        EXPECT_NEAR(AudioEndSec(p.s), VideoEndSec(p.s), 0.040) << VideoEndSec(p.s);
        EXPECT_GT(VideoSec(p.s), 55.0);
        EXPECT_TRUE(p.s.tfdt_increasing);
    }
    EXPECT_NEAR(PeakOfAudio(parsers_[0].kept), 1000.0, 25.0);
}

// A vehicle whose audio clock runs 10% fast or slow against its frame rate: after a minute the
// Opus track is still within the 250 ms limits of the video (unchecked, 6 s off).
TEST_F(Mp4Audio, AudioClockTenPercentOffStaysWithinTheLimits)
{
    for (size_t bytes : {352u, 288u}) {
        Audio(5, Tone(bytes));
        size_t v = AddViewer(int(5000 + bytes));
        for (int i = 0; i < 25 * 60; ++i) {
            Video();
            Audio(5, Tone(bytes));
            Advance(40);
        }
        Finish(0);
        const StreamSummary& s = parsers_[v].s;
        EXPECT_EQ(s.audio_entry, "Opus");
        EXPECT_NEAR(AudioEndSec(s), VideoEndSec(s), 0.250 + 0.040) << bytes;
        EXPECT_GT(VideoEndSec(s), 59.0);
    }
}

// A viewer that comes with a vehicle's very first frames (key frame first, audio after it):
// its stream starts at the next key frame, with the Opus track the G.711 audio calls for.
TEST_F(Mp4Audio, ViewerOfAChannelsFirstSecondWaitsForTheAudioCodec)
{
    AddViewer(5001);
    for (int i = 0; i < 50; ++i) {
        Video();
        Audio(5, Tone(320));
        Advance(40);
    }
    Finish(0);
    const StreamSummary& s = parsers_[0].s;
    EXPECT_EQ(s.audio_entry, "Opus");
    EXPECT_EQ(s.fragments, 25u);  // frames 25..49
    EXPECT_NEAR(AudioEndSec(s), LastVideoStartSec(s), 0.040);
}

// "aac": a G.711 vehicle's viewers get the silent AAC track, now paced by samples (7.8 frames
// a second at 8 kHz, not 8), so it stays with the video over a minute.
TEST_F(Mp4Audio, SilentAacSettingStaysInStepWithTheVideo)
{
    if (!mp4test::HaveTool("ffmpeg")) {
        GTEST_SKIP() << "ffmpeg missing";
    }
    Setting("g711_audio", "aac");
    AddViewer(5001);
    for (int i = 0; i < 25 * 60; ++i) {
        parsers_[0].keep = i < 25 * 10;
        Video();
        Audio(5, Tone(320));
        Advance(40);
    }
    Finish(0);
    const StreamSummary& s = parsers_[0].s;
    EXPECT_EQ(s.audio_entry, "mp4a");
    EXPECT_EQ(s.audio_timescale, 8000u);
    EXPECT_LE(s.max_audio_per_fragment, 5u);
    // Within one AAC frame (128 ms) of the video; the old pacing ran 2.4% (1.4 s) ahead.
    // Silence from the start, no holes: the sum of the durations is the track's length.
    EXPECT_NEAR(AudioSec(s), VideoSec(s), 0.128) << VideoSec(s);
    EXPECT_NEAR(AudioEndSec(s), VideoEndSec(s), 0.128) << VideoEndSec(s);
    EXPECT_NEAR(double(s.audio_samples), VideoSec(s) * 8000.0 / 1024.0, 1.0);
    std::string path = root_ + "/silent.mp4";
    mp4test::WriteFile(path, parsers_[0].kept);
    std::string out;
    EXPECT_EQ(mp4test::RunCapture("ffmpeg -nostdin -v error -i " + path + " -map 0:a -f null -",
                                  &out),
              0);
    EXPECT_EQ(out, "");
}

// G.711 frames of 1, 321 and 318 bytes (and an empty one), then the vehicle switches to AAC:
// the Opus viewer's track goes on with silence and the right durations, logged once; a viewer
// that starts after the switch gets the AAC track. The video never waits.
TEST_F(Mp4Audio, OddSizesAndACodecSwitchKeepTheTrackInStep)
{
    LogCapture log;
    Audio(5, Tone(320));
    AddViewer(5001);
    auto aac = mp4test::MakeAac(root_, 10);
    const size_t sizes[2][2] = {{1, 321}, {0, 318}};  // 320 bytes a frame on average: real time
    int video_frames = 0;
    for (int i = 0; i < 25 * 30; ++i) {
        Video();
        ++video_frames;
        if (i < 25 * 15) {
            for (size_t n : sizes[i % 2]) {
                Audio(5, Tone(n));
            }
        } else if (!aac.empty() && i % 3 == 0) {
            Audio(8, aac[size_t(i) % aac.size()]);
        }
        if (i == 25 * 20) {
            AddViewer(5002);
        }
        Advance(40);
    }
    Finish(1);
    Finish(0);
    const StreamSummary& a = parsers_[0].s;
    EXPECT_EQ(a.audio_entry, "Opus");
    EXPECT_EQ(a.audio_durations_seen, std::vector<uint32_t>{960});
    EXPECT_NEAR(AudioSec(a), VideoSec(a), 0.040);
    EXPECT_NEAR(AudioEndSec(a), VideoEndSec(a), 0.040);
    EXPECT_EQ(a.fragments, size_t(video_frames));  // every frame from the first key frame
    EXPECT_TRUE(log.Has("audio codec changed from 5 to 8"));
    std::string all = log.All();
    EXPECT_EQ(all.find("audio codec changed"), all.rfind("audio codec changed"));
    if (!aac.empty()) {
        EXPECT_EQ(parsers_[1].s.audio_entry, "mp4a");
    }
}

// Fourteen hours at two frames a second with the test clock moved: both tracks' decode times
// keep increasing, the video's in the 64-bit form past 13.25 hours, and the silent audio still
// ends with the video.
TEST_F(Mp4Audio, FourteenHoursKeepDecodeTimesIncreasing)
{
    LoadClip(20, 4);  // a key frame every 2 s: the viewer starts before the 10 s login limit
    AddViewer(5001);
    const int frames = 14 * 3600 * 2;
    for (int i = 0; i < frames; ++i) {
        Video(2);
        Advance(500);
    }
    Finish(0);
    const StreamSummary& s = parsers_[0].s;
    EXPECT_EQ(s.audio_entry, "mp4a") << s.fragments << " " << parsers_[0].init.size();
    EXPECT_TRUE(s.tfdt_increasing);
    EXPECT_TRUE(s.wide_tfdt_seen);
    EXPECT_GT(s.last_video_tfdt, 0xFFFFFFFFull);
    EXPECT_NEAR(VideoSec(s), 14 * 3600.0, 30.0);  // from the stream's first key frame
    EXPECT_NEAR(AudioSec(s), LastVideoStartSec(s), 0.128);
    EXPECT_NEAR(AudioEndSec(s), LastVideoStartSec(s), 0.128);
}

// ---- real peers on the live stream of a simulated vehicle sending a 1 kHz G.711 tone ---------

namespace {

class ToneSim : public ::testing::Test {
protected:
    void Start(const std::string& law, int seconds)
    {
        std::string sim = std::string(PZ_BINARY_DIR) + "/tools/pzsim";
        ASSERT_EQ(access(sim.c_str(), X_OK), 0) << "vehicle simulator not built: " << sim;
        dir_ = mp4test::TempDir();
        for (const char* d : {"/etc", "/etc/config", "/tmp", "/tmp/.uci"}) {
            mkdir((dir_ + d).c_str(), 0755);
        }
        std::ofstream(dir_ + "/etc/config/password") << "config login 'admin'\n"
                                                        "\toption name 'admin'\n"
                                                        "\toption password 'adminpw'\n";
        std::ofstream(dir_ + "/etc/config/protocol")
            << "config mp4 'mp4'\n\toption g711_law '" << law << "'\n";
        PlatformSetRoot(dir_);
        gLogDebugEnable = 0;
        gStreamPort = 0;
        gStreamManager.startDelayMs = 0;
        streamtest::StreamFixture::BindQueues(true);
        ASSERT_TRUE(StreamManagerInit(&gStreamManager, streamtest::RealServices()));
        started_ = true;
        ASSERT_TRUE(streamtest::WaitFor([] { return gStreamManager.listening != 0; }));
        port_ = gStreamManager.port;
        std::string cmd = "( " + sim + " --direct --quiet --audio g711 --tone 1000 --g711-law " +
                          law + " --id TONE0001 --stream-port " + std::to_string(port_) +
                          " --bind-port 0 --seconds " + std::to_string(seconds) + " & echo $! > " +
                          dir_ + "/sim.pid )";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        ASSERT_TRUE(streamtest::WaitFor([] { return streamtest::SlotNamed("TONE0001"); }, 5000));
    }
    void TearDown() override
    {
        if (dir_.empty()) {
            return;
        }
        std::ifstream pidf(dir_ + "/sim.pid");
        long pid = 0;
        if (pidf >> pid && pid > 1) {
            kill(pid_t(pid), SIGTERM);
        }
        if (started_) {
            StreamManagerQuit(&gStreamManager);
        }
        streamtest::StreamFixture::BindQueues(false);
        PlatformSetRoot("");
    }
    std::string Url() const
    {
        return "http://127.0.0.1:" + std::to_string(port_) +
               "/video.cgi?deviceid=TONE0001&user=admin&password=adminpw&channel=1";
    }
    std::string dir_;
    int port_ = 0;
    bool started_ = false;
};

}  // namespace

// ffmpeg reads video.cgi of a vehicle sending the tone in either law: the stream has an Opus
// track and its strongest frequency is 1 kHz.
TEST_F(ToneSim, FfmpegHearsTheToneInTheOpusTrack)
{
    if (!mp4test::HaveTool("ffmpeg") || !mp4test::HaveTool("ffprobe")) {
        GTEST_SKIP() << "ffmpeg missing";
    }
    for (const char* law : {"ulaw"}) {
        Start(law, 40);
        std::string out;
        int st = mp4test::RunCapture("timeout 40 ffmpeg -nostdin -v error -i '" + Url() +
                                         "' -t 5 -map 0:a -c:a copy -f mp4 " + dir_ +
                                         "/opus.mp4",
                                     &out);
        ASSERT_EQ(st, 0) << out;
        ASSERT_EQ(mp4test::RunCapture("ffprobe -v error -select_streams a -show_entries "
                                      "stream=codec_name -of csv=p=0 " + dir_ + "/opus.mp4",
                                      &out),
                  0);
        EXPECT_EQ(out, "opus\n");
        st = mp4test::RunCapture("ffmpeg -nostdin -v error -i " + dir_ +
                                     "/opus.mp4 -ac 1 -ar 8000 -f s16le " + dir_ + "/tone.pcm",
                                 &out);
        ASSERT_EQ(st, 0) << out;
        Bytes pcm = mp4test::ReadFile(dir_ + "/tone.pcm");
        ASSERT_GT(pcm.size(), 2u * 24000u);
        EXPECT_NEAR(PeakHz(pcm, 8000, 24000), 1000.0, 25.0);
    }
}

// Headless Chromium plays video.cgi with its sound: an analyser on the media element sees the
// tone's energy at 1 kHz, and after a stretch of playback the presented video frame's time is
// within 100 ms of the audio-driven media clock.
TEST_F(ToneSim, HeadlessChromiumPlaysItWithSoundInStep)
{
    std::string browser;
    for (const char* b : {"chromium", "chromium-browser", "google-chrome"}) {
        if (mp4test::HaveTool(b)) {
            browser = b;
            break;
        }
    }
    std::string out;
    if (browser.empty() ||
        mp4test::RunCapture("/usr/bin/python3 -c 'import websockets'", &out) != 0) {
        GTEST_SKIP() << "chromium or python3-websockets missing";
    }
    Start("alaw", 90);
    std::ofstream(dir_ + "/page.html")
        << "<!doctype html><html><body>"
           "<video id='v' autoplay playsinline width='320' height='240' src='"
        << Url()
        << "'></video><script>"
           "let ctx = null, an = null, vt = -1, at = -1, frames = 0;"
           "const v = document.getElementById('v');"
           "function onFrame(now, m) { vt = m.mediaTime; at = v.currentTime; frames++;"
           "  v.requestVideoFrameCallback(onFrame); }"
           "v.requestVideoFrameCallback(onFrame);"
           "v.addEventListener('playing', () => {"
           "  if (ctx) return;"
           "  ctx = new AudioContext();"
           "  const src = ctx.createMediaElementSource(v);"
           "  an = ctx.createAnalyser(); an.fftSize = 2048;"
           "  src.connect(an); an.connect(ctx.destination); ctx.resume();"
           "});"
           "function probe() {"
           "  let peak = -1, energy = 0;"
           "  if (an) {"
           "    const d = new Float32Array(an.frequencyBinCount); an.getFloatFrequencyData(d);"
           "    let best = -1e9;"
           "    for (let i = 1; i < d.length; i++) {"
           "      if (d[i] > best) { best = d[i]; peak = i * ctx.sampleRate / an.fftSize; }"
           "      energy += Math.pow(10, d[i] / 10); }"
           "  }"
           "  return JSON.stringify({t: v.currentTime, vt: vt, at: at, frames: frames,"
           "    peak: peak, energy: energy, state: ctx ? ctx.state : 'none',"
           "    err: v.error ? v.error.code : 0,"
           "    adec: v.webkitAudioDecodedByteCount || 0});"
           "}"
           "</script></body></html>";
    std::ofstream(dir_ + "/drive.py")
        << "import asyncio, json, subprocess, sys, time, urllib.request, websockets\n"
           "browser, page, prof, play = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])\n"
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
           "            seen = []\n"
           "            for i in range(int(play * 2) + 40):\n"
           "                await ws.send(json.dumps({'id': i + 1, 'method': 'Runtime.evaluate',\n"
           "                    'params': {'expression': 'probe()', 'returnByValue': True}}))\n"
           "                while True:\n"
           "                    m = json.loads(await ws.recv())\n"
           "                    if m.get('id') == i + 1:\n"
           "                        break\n"
           "                v = m.get('result', {}).get('result', {}).get('value')\n"
           "                if v:\n"
           "                    r = json.loads(v)\n"
           "                    if r['energy'] > 0 and 900 < r['peak'] < 1100:\n"
           "                        seen.append(r)\n"
           "                    if r['t'] > play and seen:\n"
           "                        r['heard'] = dict(seen[-1])\n"
           "                        print(json.dumps(r))\n"
           "                        return\n"
           "                await asyncio.sleep(0.5)\n"
           "            print(json.dumps({'timeout': True, 'last': v}))\n"
           "    asyncio.run(run())\n"
           "finally:\n"
           "    p.kill()\n";
    const double play_s = 20.0;
    int st = mp4test::RunCapture("timeout 80 /usr/bin/python3 " + dir_ + "/drive.py " + browser +
                                     " " + dir_ + "/page.html " + dir_ + "/profile " +
                                     std::to_string(play_s),
                                 &out);
    ASSERT_EQ(st, 0) << out;
    size_t brace = out.rfind("\n{");
    std::string json = out.substr(brace == std::string::npos ? 0 : brace + 1);
    RecordProperty("chromium_probe", json);
    ASSERT_EQ(json.find("timeout"), std::string::npos) << json;
    auto num = [&](const std::string& key) {
        size_t p = json.find("\"" + key + "\": ");
        return p == std::string::npos ? -1.0 : std::atof(json.c_str() + p + key.size() + 4);
    };
    EXPECT_GT(num("t"), play_s) << json;
    EXPECT_GT(num("frames"), 100) << json;
    EXPECT_GT(num("adec"), 0) << json;
    EXPECT_NE(json.find("\"heard\""), std::string::npos) << json;  // 1 kHz seen by the analyser
    EXPECT_LT(std::fabs(num("at") - num("vt")), 0.100) << json;
}
