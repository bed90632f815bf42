// Opus audio tracks in the stream form: the sample entry and its dOps byte for byte, packet
// durations in the fragments, 64-bit decode times past the 32-bit range, the lag measure and the
// sample-paced filler; and ffmpeg decoding what the writer made.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/g711.h"
#include "mp4/audio_transcode.h"
#include "mp4/mp4_fixture.h"
#include "mp4/pack_mp4.h"

using mp4test::Box;
using mp4test::Bytes;
using mp4test::FindBox;

namespace {

struct Capture {
    Bytes init;
    std::vector<Bytes> segments;
};

int CaptureCb(int, int kind, const uint8_t* data, int len, void* arg)
{
    auto* c = static_cast<Capture*>(arg);
    if (kind == kMp4KindInit) {
        c->init.assign(data, data + len);
    } else {
        c->segments.emplace_back(data, data + len);
    }
    return 0;
}

const uint8_t kSps[] = {0x67, 0x42, 0x00, 0x1E, 0x95, 0xA8, 0x28, 0x0F, 0x64};
const uint8_t kPps[] = {0x68, 0xCE, 0x3C, 0x80};

Mp4Setup OpusSetup(uint16_t pre_skip = 312)
{
    Mp4Setup s;
    s.default_frame_rate = 25;
    s.sps_len = sizeof kSps;
    std::memcpy(s.sps, kSps, sizeof kSps);
    s.pps_len = sizeof kPps;
    std::memcpy(s.pps, kPps, sizeof kPps);
    s.audio_codec = kMp4AudioOpus;
    s.audio_sample_rate = kMp4OpusTimescale;
    s.audio_samples_per_frame = 960;
    s.opus_channels = 1;
    s.opus_pre_skip = pre_skip;
    s.opus_input_rate = 8000;
    return s;
}

uint64_t GetU64BE(const uint8_t* p) { return (uint64_t(GetU32BE(p)) << 32) | GetU32BE(p + 4); }

Bytes Delta()
{
    return {0, 0, 0, 1, 0x41, 0x9A, 0x02, 0x03};
}

Box Must(const Bytes& b, const std::string& path, int index = 0)
{
    Box box;
    EXPECT_TRUE(FindBox(b.data(), b.size(), path, &box, index)) << path;
    return box;
}

// Decode times of one track (1 video, 2 audio) over all segments, with the tfdt versions.
struct TrackTimes {
    std::vector<uint64_t> tfdt;
    std::vector<int> version;
    std::vector<std::vector<uint32_t>> durations;
};

TrackTimes TimesOf(const std::vector<Bytes>& segs, uint32_t track)
{
    TrackTimes t;
    for (const Bytes& seg : segs) {
        Box moof = Must(seg, "moof");
        for (int i = 0; i < 2; ++i) {
            Box traf;
            if (!FindBox(seg.data(), seg.size(), "moof/traf", &traf, i)) {
                break;
            }
            auto kids = mp4test::Children(seg.data(), traf.offset + 8, traf.offset + traf.size);
            if (kids.size() != 3 || GetU32BE(seg.data() + kids[0].offset + 12) != track) {
                continue;
            }
            const uint8_t* tfdt = seg.data() + kids[1].offset;
            int v = tfdt[8];
            t.version.push_back(v);
            t.tfdt.push_back(v == 1 ? GetU64BE(tfdt + 12) : GetU32BE(tfdt + 12));
            const uint8_t* trun = seg.data() + kids[2].offset;
            uint32_t n = GetU32BE(trun + 12);
            std::vector<uint32_t> d;
            for (uint32_t k = 0; k < n; ++k) {
                d.push_back(GetU32BE(trun + 20 + 12 * k));
            }
            t.durations.push_back(d);
        }
        (void)moof;
    }
    return t;
}

class OpusTrack : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_EQ(Mp4SessionsInUse(), 0); }
};

}  // namespace

// The sample entry as the Opus-in-ISO-BMFF encapsulation lays it out, byte for byte.
TEST_F(OpusTrack, SampleEntryAndDopsBytes)
{
    Capture cap;
    Mp4Setup setup = OpusSetup(0x0138);
    int s = Mp4Init(&setup, CaptureCb, &cap);
    ASSERT_GE(s, 0);
    Box trak = Must(cap.init, "moov/trak", 1);
    const uint8_t* t = cap.init.data() + trak.offset + 8;
    Box entry;
    ASSERT_TRUE(FindBox(t, trak.size - 8, "mdia/minf/stbl/stsd/Opus", &entry));
    entry.offset += trak.offset + 8;
    Box any;
    EXPECT_FALSE(FindBox(t, trak.size - 8, "mdia/minf/stbl/stsd/mp4a", &any));
    const uint8_t golden[55] = {
        0, 0, 0, 55, 'O', 'p', 'u', 's',
        0, 0, 0, 0, 0, 0, 0, 1,           // reserved, data reference index 1
        0, 0, 0, 0, 0, 0, 0, 0,           // reserved
        0, 1, 0, 16, 0, 0, 0, 0,          // channel count 1, sample size 16, 0, 0
        0xBB, 0x80, 0, 0,                 // 48000 as 16.16
        0, 0, 0, 19, 'd', 'O', 'p', 's',
        0,                                // version
        1,                                // output channel count
        0x01, 0x38,                       // pre-skip 312
        0, 0, 0x1F, 0x40,                 // input sample rate 8000
        0, 0,                             // output gain
        0,                                // channel mapping family
    };
    ASSERT_EQ(entry.size, sizeof golden);
    EXPECT_EQ(0, std::memcmp(cap.init.data() + entry.offset, golden, sizeof golden));
    // The audio track counts 48 kHz samples; its trex default duration is one 20 ms packet.
    Box mdhd;
    ASSERT_TRUE(FindBox(t, trak.size - 8, "mdia/mdhd", &mdhd));
    EXPECT_EQ(GetU32BE(t + mdhd.offset + 20), 48000u);
    Box trex = Must(cap.init, "moov/mvex/trex", 1);
    EXPECT_EQ(GetU32BE(cap.init.data() + trex.offset + 20), 960u);
    EXPECT_EQ(Mp4AudioCodec(s), kMp4AudioOpus);
    EXPECT_EQ(Mp4Quit(s), 0);
}

TEST_F(OpusTrack, OpusSetupsOutsideTheStreamFormOrAt8kHzAreRefused)
{
    Mp4Setup setup = OpusSetup();
    setup.audio_sample_rate = 8000;
    EXPECT_EQ(Mp4Init(&setup, CaptureCb, nullptr), kMp4ErrSetup);
    setup = OpusSetup();
    setup.stream_form = 0;
    EXPECT_EQ(Mp4FileCreate("/tmp/never-made.mp4", &setup), 0);
    setup = OpusSetup();
    setup.audio_codec = 7;
    EXPECT_EQ(Mp4Init(&setup, CaptureCb, nullptr), kMp4ErrSetup);
}

// Packets carry their own durations, a fragment takes up to 64 of them, the moof is as large as
// they need (no free box), and the audio decode time advances by what was written.
TEST_F(OpusTrack, PacketsKeepTheirDurationsAndTheMoofFitsThem)
{
    Capture cap;
    Mp4Setup setup = OpusSetup();
    int s = Mp4Init(&setup, CaptureCb, &cap);
    ASSERT_GE(s, 0);
    const uint8_t pkt[3] = {0x78, 0x01, 0x02};
    Bytes d = Delta();
    ASSERT_EQ(Mp4WriteVideoSample(s, d.data(), int(d.size()), 3600, 1), 0);
    const uint32_t durs[3] = {960, 480, 960};
    for (uint32_t du : durs) {
        EXPECT_EQ(Mp4WriteAudioPacket(s, pkt, sizeof pkt, du), 0);
    }
    Mp4WriteVideoSample(s, d.data(), int(d.size()), 3600, 0);
    for (int i = 0; i < 70; ++i) {
        Mp4WriteAudioPacket(s, pkt, sizeof pkt, 960);  // 6 beyond the fragment's 64
    }
    Bytes big(kMp4OpusMaxPacketBytes + 1, 0x78);
    Mp4WriteVideoSample(s, d.data(), int(d.size()), 3600, 0);
    Mp4WriteAudioPacket(s, big.data(), int(big.size()), 960);  // too large: dropped
    Mp4WriteAudioPacket(s, pkt, sizeof pkt, 960);
    EXPECT_EQ(Mp4Quit(s), 0);
    ASSERT_EQ(cap.segments.size(), 3u);
    TrackTimes a = TimesOf(cap.segments, 2);
    ASSERT_EQ(a.tfdt.size(), 3u);
    EXPECT_EQ(a.tfdt[0], 0u);
    EXPECT_EQ(a.tfdt[1], 2400u);
    EXPECT_EQ(a.tfdt[2], 2400u + 64u * 960u);
    EXPECT_EQ(a.durations[0], std::vector<uint32_t>(durs, durs + 3));
    EXPECT_EQ(a.durations[1].size(), 64u);
    EXPECT_EQ(a.durations[2].size(), 1u);
    for (const Bytes& seg : cap.segments) {
        Box free_box;
        EXPECT_FALSE(FindBox(seg.data(), seg.size(), "moof/free", &free_box));
        // The trun data offsets point into the mdat: the audio bytes follow the video sample.
        Box moof = Must(seg, "moof");
        Box mdat = Must(seg, "mdat");
        EXPECT_EQ(mdat.offset, moof.offset + moof.size);
        Box traf = Must(seg, "moof/traf", 1);
        auto kids = mp4test::Children(seg.data(), traf.offset + 8, traf.offset + traf.size);
        uint32_t off = GetU32BE(seg.data() + kids[2].offset + 16);
        EXPECT_EQ(0, std::memcmp(seg.data() + moof.offset + off, pkt, sizeof pkt));
    }
}

// Video frames of one minute each: after 14 hours both decode times have left the 32-bit range
// of the 90 kHz clock and keep increasing, in the 64-bit form from the first fragment that
// needs it; the sidx switches to version 1 with it. ffprobe reads the times across the wrap.
TEST_F(OpusTrack, FourteenHoursKeepDecodeTimesIncreasing)
{
    Capture cap;
    Mp4Setup setup = OpusSetup();
    int s = Mp4Init(&setup, CaptureCb, &cap);
    ASSERT_GE(s, 0);
    Bytes d = Delta();
    const uint32_t minute = 90000 * 60;
    const int minutes = 14 * 60;
    const uint8_t pkt[3] = {0x78, 0x01, 0x02};
    for (int m = 0; m < minutes; ++m) {
        Mp4WriteVideoSample(s, d.data(), int(d.size()), minute, m % 10 == 0);
        // One stand-in audio sample per minute keeps the audio track in step.
        Mp4WriteAudioPacket(s, pkt, sizeof pkt, 48000 * 60);
        EXPECT_LE(std::llabs(Mp4AudioLag(s)), 1) << m;
    }
    EXPECT_EQ(Mp4Quit(s), 0);
    ASSERT_EQ(cap.segments.size(), size_t(minutes));
    TrackTimes v = TimesOf(cap.segments, 1);
    TrackTimes a = TimesOf(cap.segments, 2);
    ASSERT_EQ(v.tfdt.size(), size_t(minutes));
    ASSERT_EQ(a.tfdt.size(), size_t(minutes));
    size_t first_wide = 0;
    for (size_t i = 0; i < v.tfdt.size(); ++i) {
        EXPECT_EQ(v.tfdt[i], uint64_t(minute) * i) << i;
        EXPECT_EQ(a.tfdt[i], uint64_t(48000 * 60) * i) << i;
        EXPECT_EQ(v.version[i], v.tfdt[i] > 0xFFFFFFFFull ? 1 : 0) << i;
        if (first_wide == 0 && v.version[i] == 1) {
            first_wide = i;
        }
    }
    ASSERT_EQ(first_wide, 796u);  // 796 minutes = 13 h 16 min > 2^32 / 90000 s
    const Bytes& wide = cap.segments[first_wide];
    Box sidx = Must(wide, "sidx");
    EXPECT_EQ(wide[sidx.offset + 8], 1);
    EXPECT_EQ(GetU64BE(wide.data() + sidx.offset + 20), uint64_t(minute) * first_wide);

    if (!mp4test::HaveTool("ffprobe")) {
        return;
    }
    // The init segment and the fragments around the wrap, as a player joining there sees them.
    Bytes file = cap.init;
    for (size_t i = first_wide - 3; i < first_wide + 3; ++i) {
        file.insert(file.end(), cap.segments[i].begin(), cap.segments[i].end());
    }
    std::string dir = mp4test::TempDir();
    mp4test::WriteFile(dir + "/wrap.mp4", file);
    std::string out;
    ASSERT_EQ(mp4test::RunCapture("ffprobe -v error -select_streams v -show_entries "
                                  "packet=pts -of csv=p=0 " + dir + "/wrap.mp4",
                                  &out),
              0);
    std::vector<uint64_t> pts;  // the numeric lines (the decoder's complaints about the
                                // stand-in slices come on the same output)
    for (size_t p = 0; p < out.size();) {
        size_t e = out.find('\n', p);
        std::string line = out.substr(p, e == std::string::npos ? std::string::npos : e - p);
        if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) {
            pts.push_back(std::strtoull(line.c_str(), nullptr, 10));
        }
        p = e == std::string::npos ? out.size() : e + 1;
    }
    ASSERT_EQ(pts.size(), 6u) << out << "|";
    for (size_t i = 0; i < pts.size(); ++i) {
        EXPECT_EQ(pts[i], uint64_t(minute) * (first_wide - 3 + i)) << out;
    }
}

// The lag measure and the filler: silence is paced by audio samples against the video's end.
TEST_F(OpusTrack, FillerPacesSilenceBySamples)
{
    Capture cap;
    Mp4Setup setup = OpusSetup();
    int s = Mp4Init(&setup, CaptureCb, &cap);
    ASSERT_GE(s, 0);
    int len = 0;
    const uint8_t* silence = OpusSilencePacket(&len);
    ASSERT_GT(len, 0);
    Bytes d = Delta();
    EXPECT_EQ(Mp4AudioLag(s), 0);  // nothing open yet
    // 30 fps on its exact grid: 3000 ticks per frame = 1600 audio units.
    int written = 0;
    for (int i = 0; i < 3000; ++i) {
        uint32_t dur = Mp4NextVideoDuration(s, 30);
        ASSERT_EQ(dur, 3000u);
        Mp4WriteVideoSample(s, d.data(), int(d.size()), dur, i % 30 == 0);
        written += Mp4FillAudio(s, silence, len, 960, 0);
        ASSERT_LE(Mp4AudioLag(s), 0);
        ASSERT_GT(Mp4AudioLag(s), -960);
    }
    // 100 s of video: 5000 packets of 20 ms (within one).
    EXPECT_NEAR(written, 5000, 1);
    EXPECT_EQ(Mp4Quit(s), 0);
    // A threshold keeps the filler away until the lag passes it.
    s = Mp4Init(&setup, CaptureCb, &cap);
    ASSERT_GE(s, 0);
    Mp4WriteVideoSample(s, d.data(), int(d.size()), 90000, 1);  // one second
    EXPECT_EQ(Mp4AudioLag(s), 48000);
    EXPECT_EQ(Mp4FillAudio(s, silence, len, 960, 48000), 0);
    EXPECT_EQ(Mp4FillAudio(s, silence, len, 960, 12000), 38);  // down to 250 ms behind
    EXPECT_EQ(Mp4AudioLag(s), 48000 - 38 * 960);
    EXPECT_EQ(Mp4Quit(s), 0);
}

// 7 fps does not divide 90 kHz: durations vary by a tick so the track stays on the exact grid.
TEST_F(OpusTrack, VideoDurationsStayOnTheFrameRateGrid)
{
    Capture cap;
    Mp4Setup setup = OpusSetup();
    int s = Mp4Init(&setup, CaptureCb, &cap);
    Bytes d = Delta();
    uint64_t total = 0;
    for (int i = 0; i < 7 * 3600; ++i) {
        uint32_t dur = Mp4NextVideoDuration(s, 7);
        // 12857 or 12858; one tick less where the writer's decode time took the previous
        // sample's extra tick (it advances by the duration of the sample that closes a fragment).
        ASSERT_TRUE(dur >= 12856u && dur <= 12858u) << dur << " at " << i;
        Mp4WriteVideoSample(s, d.data(), int(d.size()), dur, 0);
        total += dur;
    }
    // One hour of frames is one hour of track time, to the tick.
    EXPECT_NEAR(double(total), 3600.0 * 90000.0, 2.0);
    EXPECT_EQ(Mp4NextVideoDuration(99, 7), 0u);
    EXPECT_EQ(Mp4Quit(s), 0);
}

// Real peer: ffmpeg decodes an Opus track made from a G.711 tone to that tone.
TEST_F(OpusTrack, FfmpegDecodesTranscodedToneAtItsFrequency)
{
    if (!mp4test::HaveTool("ffmpeg")) {
        GTEST_SKIP() << "ffmpeg missing";
    }
    std::string dir = mp4test::TempDir();
    auto video = mp4test::MakeH264(dir, 100);
    ASSERT_EQ(video.size(), 100u);
    auto nals = mp4test::NalUnits(video[0].bytes);
    Mp4Setup setup = OpusSetup(OpusEncoderPreSkip());
    setup.sps_len = uint16_t(nals[0].size());
    std::memcpy(setup.sps, nals[0].data(), nals[0].size());
    setup.pps_len = uint16_t(nals[1].size());
    std::memcpy(setup.pps, nals[1].data(), nals[1].size());
    Capture cap;
    int s = Mp4Init(&setup, CaptureCb, &cap);
    ASSERT_GE(s, 0);
    AudioTranscoder tx;
    ASSERT_TRUE(tx.Open(G711Law::kUlaw, "test"));
    uint64_t n = 0;
    for (const auto& au : video) {
        Mp4WriteVideoSample(s, au.bytes.data(), int(au.bytes.size()), 3600, au.key);
        uint8_t g711[320];
        for (uint8_t& c : g711) {
            c = G711LinearToUlaw(int16_t(10000 * std::sin(2 * M_PI * 1000.0 * double(n++) / 8000)));
        }
        int k = tx.Push(g711, sizeof g711, 0);
        for (int i = 0; i < k; ++i) {
            Mp4WriteAudioPacket(s, tx.Packet(i).data, tx.Packet(i).len, tx.Packet(i).duration);
        }
    }
    EXPECT_EQ(Mp4Quit(s), 0);
    Bytes file = cap.init;
    for (const Bytes& seg : cap.segments) {
        file.insert(file.end(), seg.begin(), seg.end());
    }
    mp4test::WriteFile(dir + "/tone.mp4", file);
    std::string out;
    ASSERT_EQ(mp4test::RunCapture("ffmpeg -nostdin -v error -i " + dir +
                                      "/tone.mp4 -map 0:a -ac 1 -ar 8000 -f s16le " + dir +
                                      "/tone.pcm",
                                  &out),
              0)
        << out;
    Bytes pcm = mp4test::ReadFile(dir + "/tone.pcm");
    // 4 s of audio (within the pre-skip and the last partial packet).
    EXPECT_NEAR(double(pcm.size()) / 2.0, 32000.0, 400.0);
    // Goertzel power at 1 kHz against 600 Hz and 1.5 kHz over the middle two seconds.
    auto power = [&](double f) {
        double w = 2 * M_PI * f / 8000, c = 2 * std::cos(w), s1 = 0, s2 = 0;
        for (size_t i = 8000; i < 24000 && 2 * i + 1 < pcm.size(); ++i) {
            double x = int16_t(pcm[2 * i] | (pcm[2 * i + 1] << 8));
            double s0 = x + c * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        return s1 * s1 + s2 * s2 - c * s1 * s2;
    };
    EXPECT_GT(power(1000), 100 * power(600));
    EXPECT_GT(power(1000), 100 * power(1500));
}
