/*
 * Runs the MP4 writer through its C-style calls and reads the resulting boxes back from memory or
 * from a finished file. A stream session is opened with a setup and a callback, fed video and
 * audio samples, and closed with Mp4Quit; the callback collects the init segment and the media
 * segments, which the tests then measure at fixed byte offsets. File sessions take the same
 * samples but are checked by reading the file after Mp4FileClose. In the plain stream form a video
 * sample stays pending until the next one or the quit closes its fragment, so checks on segments
 * come after that call.
 */
#include "mp4/pack_mp4.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/platform.h"
#include "mp4/mp4_fixture.h"

using mp4test::Box;
using mp4test::Bytes;
using mp4test::FindBox;

namespace {

// Collects what one session hands to its callback, with init and media output kept apart so that
// tests can count each kind separately. It must outlive the session, because the callback gets a
// raw pointer to it.
struct Capture {
    std::vector<Bytes> init;
    std::vector<Bytes> segments;
};

int CaptureCb(int, int kind, const uint8_t* data, int len, void* arg)
{
    auto* c = static_cast<Capture*>(arg);
    // The bytes are copied at once, so later checks do not depend on how long the writer keeps its
    // buffer. Whatever kind is not kMp4KindInit ends up in segments.
    Bytes b(data, data + len);
    (kind == kMp4KindInit ? c->init : c->segments).push_back(b);
    return 0;
}

const uint8_t kSps[] = {0x67, 0x42, 0x00, 0x1E, 0x95, 0xA8, 0x28, 0x0F, 0x64};
const uint8_t kPps[] = {0x68, 0xCE, 0x3C, 0x80};

// An audio rate of 0 leaves the output with a video track alone, while 8000 adds an audio track.
// With a timescale of 90000 and 25 frames per second the default video sample duration is 90000 /
// 25 = 3600. Tests that write a file must set stream_form to 0 afterwards.
Mp4Setup MakeSetup(uint32_t audio_rate)
{
    Mp4Setup s;
    s.video_timescale = 90000;
    s.default_frame_rate = 25;
    s.width = 640;
    s.height = 480;
    s.sps_len = sizeof kSps;
    std::memcpy(s.sps, kSps, sizeof kSps);
    s.pps_len = sizeof kPps;
    std::memcpy(s.pps, kPps, sizeof kPps);
    s.audio_sample_rate = audio_rate;
    s.stream_form = 1;
    return s;
}

// SPS PPS IDR key frame, each after a 4-byte start code.
Bytes KeyFrame(size_t idr_bytes = 20)
{
    Bytes f = {0, 0, 0, 1};
    f.insert(f.end(), kSps, kSps + sizeof kSps);
    f.insert(f.end(), {0, 0, 0, 1});
    f.insert(f.end(), kPps, kPps + sizeof kPps);
    f.insert(f.end(), {0, 0, 0, 1, 0x65});
    // The filler bytes stay in 0x80 to 0xBF, so they never contain a zero that could form a start
    // code inside the NAL. The loop starts at 1 because the 0x65 header counts as the first byte:
    // KeyFrame(4) is 13 + 8 + 8 = 29 bytes in total.
    for (size_t i = 1; i < idr_bytes; ++i) {
        f.push_back(uint8_t(0x80 + i % 64));
    }
    return f;
}

// The size counts the NAL without its start code, so the default of 12 gives a frame of 16 bytes.
// As in the key frame, the filler is never zero.
Bytes DeltaFrame(size_t bytes = 12)
{
    Bytes f = {0, 0, 0, 1, 0x41};
    for (size_t i = 1; i < bytes; ++i) {
        f.push_back(uint8_t(0x90 + i % 32));
    }
    return f;
}

// The 7 header bytes are the same for every payload size, so the sample size expected in the
// output can only follow from the length passed with the call. The payload starts with 0x21, which
// lets a test see that the header was stripped.
Bytes AudioFrame(size_t payload)
{
    Bytes f = {0xFF, 0xF1, 0x6C, 0x40, 0x00, 0x1F, 0xFC};  // ADTS, no CRC
    for (size_t i = 0; i < payload; ++i) {
        f.push_back(uint8_t(0x21 + i));
    }
    return f;
}

uint32_t U32At(const Bytes& b, size_t off) { return GetU32BE(b.data() + off); }

// Uses EXPECT rather than ASSERT because ASSERT cannot be used in a function that returns a value.
// When the box is missing the test is marked as failed but goes on with a default Box. The index
// counts from 0, so 1 asks for the second match, such as the audio track.
Box Must(const Bytes& b, const std::string& path, int index = 0)
{
    Box box;
    EXPECT_TRUE(FindBox(b.data(), b.size(), path, &box, index)) << path;
    return box;
}

// The child box of a container box found at top level.
Box ChildBox(const Bytes& b, const Box& parent, const std::string& type)
{
    // Starts 8 bytes into the parent to skip its size and type, so the parent must be a plain
    // container without version and flags fields. Its offset must be relative to the start of b.
    // This reaches into one particular traf, such as the second one.
    for (const Box& k : mp4test::Children(b.data(), parent.offset + 8, parent.offset + parent.size)) {
        if (k.type == type) {
            return k;
        }
    }
    ADD_FAILURE() << "no " << type;
    return Box{};
}

// After each test the count of open sessions must be back to zero, which makes a leaked session
// show up in the test that caused it. An ASSERT that leaves a test before its Mp4Quit therefore
// reports a second failure here.
class Mp4Writer : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_EQ(Mp4SessionsInUse(), 0); }
};

}  // namespace

TEST_F(Mp4Writer, InitSegmentWithoutAudioHasOneTrackAndStatedSizes)
{
    Capture cap;
    Mp4Setup setup = MakeSetup(0);
    int s = Mp4Init(&setup, CaptureCb, &cap);
    ASSERT_GE(s, 0);
    ASSERT_EQ(cap.init.size(), 1u);
    const Bytes& b = cap.init[0];
    // The size of 28 is made of 8 header bytes, 4 for the major brand, 4 for the minor version and
    // three compatible brands of 4 bytes each.
    const uint8_t ftyp[28] = {0, 0, 0, 28, 'f', 't', 'y', 'p', 'i', 's', 'o', '5', 0, 0,
                              0, 0, 'M', 'S', 'N', 'V', 'i', 's', 'o', '5', 'd', 'a', 's', 'h'};
    ASSERT_GE(b.size(), 28u);
    EXPECT_EQ(0, std::memcmp(b.data(), ftyp, 28));

    Box mvhd = Must(b, "moov/mvhd");
    EXPECT_EQ(mvhd.size, 108u);
    EXPECT_EQ(U32At(b, mvhd.offset + 20), 90000u);
    EXPECT_EQ(U32At(b, mvhd.offset + 104), 2u);  // next track id
    // Identity matrix at offset 44 of the box.
    const uint32_t identity[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(U32At(b, mvhd.offset + 44 + 4 * i), identity[i]) << i;
    }
    EXPECT_EQ(Must(b, "moov/mvex").size, 72u);
    Box trex = Must(b, "moov/mvex/trex");
    EXPECT_EQ(U32At(b, trex.offset + 12), 1u);     // track
    EXPECT_EQ(U32At(b, trex.offset + 20), 3600u);  // 90000 / 25
    EXPECT_EQ(U32At(b, trex.offset + 28), 0x02000000u);
    Box trak;
    EXPECT_FALSE(FindBox(b.data(), b.size(), "moov/trak", &trak, 1));
    Box tkhd = Must(b, "moov/trak/tkhd");
    EXPECT_EQ(tkhd.size, 92u);
    EXPECT_EQ(U32At(b, tkhd.offset + 48), 0x00010000u);  // matrix a
    EXPECT_EQ(U32At(b, tkhd.offset + 64), 0x00010000u);  // matrix d
    // Width and height are 16.16 fixed-point numbers, hence the shift by 16.
    EXPECT_EQ(U32At(b, tkhd.offset + 84), 640u << 16);
    EXPECT_EQ(U32At(b, tkhd.offset + 88), 480u << 16);
    EXPECT_EQ(Must(b, "moov/trak/mdia/mdhd").size, 32u);
    EXPECT_EQ(Must(b, "moov/trak/mdia/hdlr").size, 33u);
    EXPECT_EQ(Must(b, "moov/trak/mdia/minf/vmhd").size, 20u);
    EXPECT_EQ(Must(b, "moov/trak/mdia/minf/dinf/dref").size, 28u);
    Box avcc = Must(b, "moov/trak/mdia/minf/stbl/stsd/avc1/avcC");
    // The three bytes after the version repeat bytes 1 to 3 of the SPS, and the last two hold its
    // length of 9. The SPS itself therefore starts at offset 16 of the box.
    const uint8_t expect_avcc_head[] = {1, 0x42, 0x00, 0x1E, 0xFF, 0xE1, 0, 9};
    EXPECT_EQ(0, std::memcmp(b.data() + avcc.offset + 8, expect_avcc_head, 8));
    EXPECT_EQ(0, std::memcmp(b.data() + avcc.offset + 16, kSps, sizeof kSps));
    // Beyond the 8-byte header, 11 bytes are fixed: 6 up to and including the SPS count, 2 for the
    // SPS length, 1 for the PPS count and 2 for the PPS length. With 9 and 4 bytes of parameter
    // sets the box is 32 bytes.
    EXPECT_EQ(avcc.size, 8u + 11 + sizeof kSps + sizeof kPps);
    // The sample count in stsz is zero because a fragmented stream describes its samples in each
    // moof instead.
    EXPECT_EQ(U32At(b, Must(b, "moov/trak/mdia/minf/stbl/stsz").offset + 16), 0u);
    // Quitting with no sample pending must not produce an empty segment.
    EXPECT_EQ(Mp4Quit(s), 0);
    EXPECT_TRUE(cap.segments.empty());
}

TEST_F(Mp4Writer, MediaSegmentWithoutAudioIsByteExact)
{
    Capture cap;
    Mp4Setup setup = MakeSetup(0);
    int s = Mp4Init(&setup, CaptureCb, &cap);
    ASSERT_GE(s, 0);
    Bytes key = KeyFrame(4);  // IDR NAL of 4 bytes: 65 81 82 83
    ASSERT_EQ(Mp4WriteVideoSample(s, key.data(), int(key.size()), 3600, 1), 0);
    ASSERT_EQ(Mp4Quit(s), 0);
    ASSERT_EQ(cap.segments.size(), 1u);
    const Bytes& g = cap.segments[0];
    // Sample: 4+9 SPS, 4+4 PPS, 4+4 IDR = 29 bytes; mdat 37; moof 96; sidx references 133.
    const uint8_t expect[] = {
        0, 0, 0, 44, 's', 'i', 'd', 'x', 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0x5F, 0x90,  //
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 133, 0, 0, 0x0E, 0x10,         //
        0x90, 0, 0, 0,                                                              //
        0, 0, 0, 96, 'm', 'o', 'o', 'f',                                            //
        0, 0, 0, 16, 'm', 'f', 'h', 'd', 0, 0, 0, 0, 0, 0, 0, 1,                    //
        0, 0, 0, 72, 't', 'r', 'a', 'f',                                            //
        0, 0, 0, 16, 't', 'f', 'h', 'd', 0, 0x02, 0, 0, 0, 0, 0, 1,                 //
        0, 0, 0, 16, 't', 'f', 'd', 't', 0, 0, 0, 0, 0, 0, 0, 0,                    //
        0, 0, 0, 32, 't', 'r', 'u', 'n', 0, 0, 0x07, 0x01, 0, 0, 0, 1, 0, 0, 0, 104, //
        0, 0, 0x0E, 0x10, 0, 0, 0, 29, 0x02, 0, 0, 0,                               //
        0, 0, 0, 37, 'm', 'd', 'a', 't',                                            //
        0, 0, 0, 9, 0x67, 0x42, 0x00, 0x1E, 0x95, 0xA8, 0x28, 0x0F, 0x64,           //
        0, 0, 0, 4, 0x68, 0xCE, 0x3C, 0x80,                                         //
        0, 0, 0, 4, 0x65, 0x81, 0x82, 0x83,
    };
    // The size is asserted first so that the loop below cannot read past the end of a shorter
    // segment.
    ASSERT_EQ(g.size(), sizeof expect);
    for (size_t i = 0; i < sizeof expect; ++i) {
        ASSERT_EQ(g[i], expect[i]) << "offset " << i;
    }
}

TEST_F(Mp4Writer, DecodeTimesFollowTheClosingSampleDuration)
{
    Capture cap;
    Mp4Setup setup = MakeSetup(0);
    int s = Mp4Init(&setup, CaptureCb, &cap);
    Bytes key = KeyFrame();
    Bytes delta = DeltaFrame();
    Mp4WriteVideoSample(s, key.data(), int(key.size()), 3600, 1);
    Mp4WriteVideoSample(s, delta.data(), int(delta.size()), 3000, 0);
    Mp4WriteVideoSample(s, delta.data(), int(delta.size()), 3000, 0);
    Mp4Quit(s);
    ASSERT_EQ(cap.segments.size(), 3u);
    // The decode clock moves on by the duration given with the sample that closes a fragment, not
    // by that of the sample inside it. The second sample closes the first fragment with 3000, so
    // the second fragment starts at 3000 although the first lists 3600; the third starts at 3000 +
    // 3000 = 6000.
    const uint32_t tfdt[] = {0, 3000, 6000};
    const uint32_t dur[] = {3600, 3000, 3000};
    for (size_t i = 0; i < 3; ++i) {
        const Bytes& g = cap.segments[i];
        Box t = Must(g, "moof/traf/tfdt");
        EXPECT_EQ(U32At(g, t.offset + 12), tfdt[i]);
        Box sidx = Must(g, "sidx");
        EXPECT_EQ(U32At(g, sidx.offset + 20), tfdt[i]);  // earliest presentation time
        EXPECT_EQ(U32At(g, sidx.offset + 36), dur[i]);
        Box trun = Must(g, "moof/traf/trun");
        // These flags announce a data offset and, for each sample, a duration, size and flags
        // word. That layout puts the first sample's duration at offset 20, its size at 24 and its
        // flags at 28, where the checks here and in the other tests read them.
        EXPECT_EQ(U32At(g, trun.offset + 8), 0x000701u);
        EXPECT_EQ(U32At(g, trun.offset + 20), dur[i]);  // sample-duration slot
        EXPECT_EQ(U32At(g, trun.offset + 28), i == 0 ? 0x02000000u : 0x00010000u);
        EXPECT_EQ(U32At(g, Must(g, "moof/mfhd").offset + 12), uint32_t(i + 1));
    }
}

// Live form: every sample's segment is handed over during its own call, with the decode time
// the caller gives (a later exact time absorbs what the previous duration estimate missed, a
// time that is not later is raised by one unit); audio written after a sample rides in the next
// sample's segment. A lone key frame gives the same bytes as the closing form.
TEST_F(Mp4Writer, LiveSamplesLeaveAtOnceWithTheGivenDecodeTimes)
{
    Bytes key = KeyFrame(4);
    Bytes delta = DeltaFrame();
    {
        Capture closing;
        Capture live;
        Mp4Setup setup = MakeSetup(0);
        // Both sessions are open at the same time and get the same frame, one through each call,
        // so that their output can be compared byte for byte.
        int a = Mp4Init(&setup, CaptureCb, &closing);
        int b = Mp4Init(&setup, CaptureCb, &live);
        ASSERT_EQ(Mp4WriteVideoSample(a, key.data(), int(key.size()), 3600, 1), 0);
        ASSERT_EQ(Mp4Quit(a), 0);
        ASSERT_EQ(Mp4WriteVideoSampleAt(b, key.data(), int(key.size()), 0, 3600, 1), 0);
        ASSERT_EQ(live.segments.size(), 1u);
        ASSERT_EQ(Mp4Quit(b), 0);
        EXPECT_EQ(live.segments.size(), 1u);  // nothing held back for the end
        ASSERT_EQ(closing.segments.size(), 1u);
        EXPECT_EQ(live.segments[0], closing.segments[0]);
    }
    // One video sample with its inputs and the values expected in its segment. Audio written in
    // one row is expected in the next: the 2 frames after the first sample appear as audio_in of
    // the second.
    struct Step {
        uint64_t decode;
        uint32_t duration;
        bool key;
        int audio_after;     // audio frames written after the sample
        uint32_t tfdt;       // expected
        int audio_in;        // audio samples expected in its segment
    };
    const Step steps[] = {
        {0, 3600, true, 2, 0, 0},
        {3700, 3600, false, 0, 3700, 2},     // the estimate was 100 short: absorbed here
        {7150, 3575, false, 1, 7150, 0},     // 150 too long: absorbed here
        {7150, 3575, false, 0, 7151, 1},     // not later than the last: one unit after it
    };
    Capture cap;
    Mp4Setup setup = MakeSetup(8000);
    int s = Mp4Init(&setup, CaptureCb, &cap);
    ASSERT_GE(s, 0);
    Bytes aac = AudioFrame(10);
    for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
        const Step& st = steps[i];
        const Bytes& f = st.key ? key : delta;
        ASSERT_EQ(Mp4WriteVideoSampleAt(s, f.data(), int(f.size()), st.decode, st.duration,
                                        st.key ? 1 : 0),
                  0);
        // Checked right after the write, before any other call, to prove that the segment left
        // during that call.
        ASSERT_EQ(cap.segments.size(), i + 1) << "segment of sample " << i << " not out";
        const Bytes& g = cap.segments[i];
        Box tfdt = Must(g, "moof/traf/tfdt");
        EXPECT_EQ(U32At(g, tfdt.offset + 12), st.tfdt) << i;
        Box sidx = Must(g, "sidx");
        EXPECT_EQ(U32At(g, sidx.offset + 20), st.tfdt) << i;       // earliest presentation
        EXPECT_EQ(U32At(g, sidx.offset + 36), st.duration) << i;   // subsegment duration
        Box trun = Must(g, "moof/traf/trun");
        EXPECT_EQ(U32At(g, trun.offset + 12), 1u) << i;            // one video sample
        EXPECT_EQ(U32At(g, trun.offset + 20), st.duration) << i;   // its duration
        // The size matches the input frame because each 4-byte start code is replaced by a 4-byte
        // length. Frames with 3-byte start codes would come out larger.
        EXPECT_EQ(U32At(g, trun.offset + 24), uint32_t(f.size())) << i;
        EXPECT_EQ(U32At(g, trun.offset + 28), st.key ? 0x02000000u : 0x00010000u) << i;
        // The moof has room for five audio samples: 8 + 16 + 72 for video and 120 for a full audio
        // traf. With fewer samples or none it keeps the same 216 bytes.
        EXPECT_EQ(Must(g, "moof").size, 216u) << i;                // fixed moof either way
        Box audio_traf;
        bool has_audio = FindBox(g.data(), g.size(), "moof/traf", &audio_traf, 1);
        EXPECT_EQ(has_audio, st.audio_in > 0) << i;
        if (has_audio) {
            Box atrun = ChildBox(g, audio_traf, "trun");
            EXPECT_EQ(U32At(g, atrun.offset + 12), uint32_t(st.audio_in)) << i;
        }
        for (int k = 0; k < st.audio_after; ++k) {
            ASSERT_EQ(Mp4WriteAudioSample(s, aac.data(), int(aac.size()), 0), 0);
        }
        EXPECT_EQ(cap.segments.size(), i + 1);  // audio alone sends nothing
    }
    // The last row writes no audio after its sample, and its segment is already out, so quitting
    // must leave the count at four.
    ASSERT_EQ(Mp4Quit(s), 0);
    EXPECT_EQ(cap.segments.size(), 4u);
}

TEST_F(Mp4Writer, FragmentKeepsFiveOfSevenAudioSamplesAndFillsMoofOtherwise)
{
    Capture cap;
    Mp4Setup setup = MakeSetup(8000);
    int s = Mp4Init(&setup, CaptureCb, &cap);
    Bytes key = KeyFrame();
    Bytes delta = DeltaFrame();
    Mp4WriteVideoSample(s, key.data(), int(key.size()), 3600, 1);
    // Seven audio frames of 10 to 16 payload bytes are queued behind one video sample, two more
    // than a fragment holds. The distinct sizes show that the first five are kept and the last two
    // dropped.
    for (int i = 0; i < 7; ++i) {
        Bytes a = AudioFrame(10 + size_t(i));
        Mp4WriteAudioSample(s, a.data(), int(a.size()), 0);
    }
    Mp4WriteVideoSample(s, delta.data(), int(delta.size()), 3600, 0);
    Bytes a = AudioFrame(30);
    Mp4WriteAudioSample(s, a.data(), int(a.size()), 0);
    Mp4Quit(s);
    ASSERT_EQ(cap.segments.size(), 2u);

    const Bytes& g0 = cap.segments[0];
    Box moof = Must(g0, "moof");
    EXPECT_EQ(moof.size, 216u);
    Box free_box;
    // Five audio samples use up the whole moof, so no padding box remains.
    EXPECT_FALSE(FindBox(g0.data(), g0.size(), "moof/free", &free_box));
    // Despite its name, this is the trun of the first traf, which belongs to video. The audio one
    // is trun_a below.
    Box atrun = Must(g0, "moof/traf/trun", 0);
    Box traf_a = Must(g0, "moof/traf", 1);
    ASSERT_TRUE(FindBox(g0.data() + 0, g0.size(), "moof/traf", &traf_a, 1));
    Box trun_a;
    ASSERT_TRUE(mp4test::Children(g0.data(), traf_a.offset + 8, traf_a.offset + traf_a.size)
                    .size() == 3);
    // The children of the audio traf come in the order tfhd, tfdt, trun, so index 2 is the trun.
    // The lambda and the lookup of the decode time elsewhere use index 1 for the same reason.
    trun_a = mp4test::Children(g0.data(), traf_a.offset + 8, traf_a.offset + traf_a.size)[2];
    EXPECT_EQ(U32At(g0, trun_a.offset + 12), 5u);  // sample count
    uint32_t video_size = U32At(g0, atrun.offset + 24);
    // The audio data starts after the moof, the mdat header and the video sample. With a 45-byte
    // key frame this is 216 + 8 + 45 = 269.
    EXPECT_EQ(U32At(g0, trun_a.offset + 16), 216u + 8 + video_size);
    uint32_t audio_bytes = 0;
    for (int i = 0; i < 5; ++i) {
        // Each sample entry takes 12 bytes, with its duration at 20 and its size at 24 for the
        // first one. Every audio sample lasts 1024 units of the audio timescale.
        EXPECT_EQ(U32At(g0, trun_a.offset + 20 + 12 * size_t(i)), 1024u);
        EXPECT_EQ(U32At(g0, trun_a.offset + 24 + 12 * size_t(i)), 10u + uint32_t(i));
        audio_bytes += 10 + uint32_t(i);
    }
    Box mdat = Must(g0, "mdat");
    EXPECT_EQ(mdat.size, 8 + video_size + audio_bytes);
    // The first audio sample follows the video sample, its ADTS head removed.
    EXPECT_EQ(g0[mdat.offset + 8 + video_size], 0x21);

    const Bytes& g1 = cap.segments[1];
    EXPECT_EQ(Must(g1, "moof").size, 216u);
    // The second fragment has one audio sample: 96 bytes are the moof with video alone, 60 the
    // audio traf before its sample entries and 12 the single entry. The remaining 48 bytes are
    // filled by a free box.
    EXPECT_EQ(Must(g1, "moof/free").size, 216u - 96 - 60 - 12);
    // The range runs to the end of the segment instead of the end of the traf, so later sibling
    // boxes are listed too. This does not matter, since only the second child is taken.
    Box tfdt_a = mp4test::Children(g1.data(), Must(g1, "moof/traf", 1).offset + 8,
                                   g1.size())[1];
    // The clock counts only the five samples that were written. The two dropped ones do not move
    // it, otherwise it would stand at 7 * 1024.
    EXPECT_EQ(U32At(g1, tfdt_a.offset + 12), 5u * 1024);
}

TEST_F(Mp4Writer, LaggingAudioIsRealignedAtTheNextKeyFrame)
{
    Capture cap;
    Mp4Setup setup = MakeSetup(8000);
    int s = Mp4Init(&setup, CaptureCb, &cap);
    Bytes key = KeyFrame();
    Bytes delta = DeltaFrame();
    Bytes a = AudioFrame(16);
    Mp4WriteVideoSample(s, key.data(), int(key.size()), 3600, 1);
    // These samples advance video without any audio, so the audio clock is still at 0 when the
    // first audio frame arrives in fragment 125. That fragment is closed by a delta frame and
    // keeps the lag.
    for (int i = 0; i < 125; ++i) {  // 5 s of video without audio
        Mp4WriteVideoSample(s, delta.data(), int(delta.size()), 3600, 0);
    }
    Mp4WriteAudioSample(s, a.data(), int(a.size()), 0);
    Mp4WriteVideoSample(s, delta.data(), int(delta.size()), 3600, 0);  // not a key: no realign
    Mp4WriteAudioSample(s, a.data(), int(a.size()), 0);
    Mp4WriteVideoSample(s, key.data(), int(key.size()), 3600, 1);
    Mp4WriteAudioSample(s, a.data(), int(a.size()), 0);
    Mp4Quit(s);
    // One key, 125 delta, one delta and one key frame make 128 samples, each in a segment of its
    // own.
    ASSERT_EQ(cap.segments.size(), 128u);
    auto audio_tfdt = [&](const Bytes& g) {
        Box traf = Must(g, "moof/traf", 1);
        return U32At(g, mp4test::Children(g.data(), traf.offset + 8, g.size())[1].offset + 12);
    };
    EXPECT_EQ(audio_tfdt(cap.segments[125]), 0u);
    // Fragment 126 was closed by the key frame: its video time 126 * 3600 = 5.04 s, so the
    // audio (1024 samples written so far) moves to 5.0 s (in tenths) = 40000 samples.
    EXPECT_EQ(audio_tfdt(cap.segments[126]), 40000u);
    // After the realignment the clock counts on normally: 40000 + 1024.
    EXPECT_EQ(audio_tfdt(cap.segments[127]), 41024u);
}

TEST_F(Mp4Writer, AudioTrackEntryIsMonoWithTwoConfigBytes)
{
    Capture cap;
    Mp4Setup setup = MakeSetup(8000);
    int s = Mp4Init(&setup, CaptureCb, &cap);
    const Bytes& b = cap.init.at(0);
    EXPECT_EQ(U32At(b, Must(b, "moov/mvhd").offset + 104), 3u);
    // A second track adds 48 bytes to the 72 of the video-only form.
    EXPECT_EQ(Must(b, "moov/mvex").size, 120u);
    Box trak = Must(b, "moov/trak", 1);
    Box entry;
    // The search begins at the trak, so the offsets found are relative to it. Each one needs
    // trak.offset added before it is used on the full buffer, as in the next lines.
    ASSERT_TRUE(FindBox(b.data() + trak.offset, trak.size, "trak/mdia/minf/stbl/stsd/mp4a",
                        &entry));
    size_t e = trak.offset + entry.offset;
    EXPECT_EQ(GetU16BE(b.data() + e + 24), 1u);   // channel count
    EXPECT_EQ(GetU16BE(b.data() + e + 26), 16u);  // sample size
    EXPECT_EQ(U32At(b, e + 32), 8000u << 16);
    Box esds;
    ASSERT_TRUE(FindBox(b.data() + trak.offset, trak.size,
                        "trak/mdia/minf/stbl/stsd/mp4a/esds", &esds));
    // The nested lengths have to agree with each other: 17 covers 13 bytes plus the 4 of the
    // config descriptor, and 25 covers 3 + 19 + 3. Adding the 2 bytes in front and the 12-byte box
    // head gives 39. A config of another size would change all of them.
    const uint8_t expect[] = {0, 0, 0, 39, 'e', 's', 'd', 's', 0, 0, 0, 0,
                              0x03, 25, 0, 0, 0,
                              0x04, 17, 0x40, 0x15, 0x00, 0x06, 0x00, 0, 0, 0xFA, 0, 0, 0,
                              0xFA, 0,
                              0x05, 2, 0x15, 0x88,
                              0x06, 1, 2};
    ASSERT_EQ(esds.size, sizeof expect);
    EXPECT_EQ(0, std::memcmp(b.data() + trak.offset + esds.offset, expect, sizeof expect));
    Box smhd;
    ASSERT_TRUE(FindBox(b.data() + trak.offset, trak.size, "trak/mdia/minf/smhd", &smhd));
    EXPECT_EQ(smhd.size, 16u);
    Mp4Quit(s);
}

TEST_F(Mp4Writer, ConversionLeavesTheCallersFrameUntouched)
{
    // One frame handed to two sessions in turn (two viewers of one channel): both must get
    // identical, correctly converted samples.
    Capture a;
    Capture b;
    Mp4Setup setup = MakeSetup(0);
    int sa = Mp4Init(&setup, CaptureCb, &a);
    int sb = Mp4Init(&setup, CaptureCb, &b);
    Bytes key = KeyFrame();
    // Kept to detect conversion in place. If the first session overwrote the start code 0 0 0 1
    // with the length 0 0 0 9, the second would no longer find the NAL boundaries.
    Bytes copy = key;
    Mp4WriteVideoSample(sa, key.data(), int(key.size()), 3600, 1);
    Mp4WriteVideoSample(sb, key.data(), int(key.size()), 3600, 1);
    EXPECT_EQ(key, copy);
    Mp4Quit(sa);
    Mp4Quit(sb);
    ASSERT_EQ(a.segments.size(), 1u);
    ASSERT_EQ(b.segments.size(), 1u);
    EXPECT_EQ(a.segments[0], b.segments[0]);
}

TEST_F(Mp4Writer, SampleConversionTable)
{
    // Input in start-code form and the length-prefixed sample expected in the mdat. The two empty
    // vectors of the 300-byte SPS row are filled in below, before the loop runs; left empty they
    // would mean a dropped sample.
    struct Case {
        const char* name;
        Bytes in;
        Bytes out;  // empty: dropped
    } cases[] = {
        {"delta 4-byte", {0, 0, 0, 1, 0x41, 1, 2}, {0, 0, 0, 3, 0x41, 1, 2}},
        {"3-byte start codes grow",
         {0, 0, 1, 0x06, 5, 0, 0, 1, 0x41, 7},
         {0, 0, 0, 2, 0x06, 5, 0, 0, 0, 2, 0x41, 7}},
        {"no start code: one NAL", {0x41, 9, 9}, {0, 0, 0, 3, 0x41, 9, 9}},
        {"SPS of 300 bytes keeps a full length", {}, {}},
        {"only a start code", {0, 0, 0, 1}, {}},
        {"truncated start code", {0, 0, 1}, {}},
    };
    Bytes big = {0, 0, 0, 1, 0x67};
    big.resize(5 + 299, 0x11);
    big.insert(big.end(), {0, 0, 0, 1, 0x68, 0x22, 0, 0, 0, 1, 0x65, 0x33});
    cases[3].in = big;
    // The NAL is 300 bytes, one header byte and 299 of filler, which is 0x012C. A length kept in a
    // single byte would come out as 0x2C = 44.
    Bytes big_out = {0, 0, 0x01, 0x2C, 0x67};
    big_out.resize(5 + 299, 0x11);
    big_out.insert(big_out.end(), {0, 0, 0, 2, 0x68, 0x22, 0, 0, 0, 2, 0x65, 0x33});
    cases[3].out = big_out;
    for (const Case& c : cases) {
        Capture cap;
        Mp4Setup setup = MakeSetup(0);
        int s = Mp4Init(&setup, CaptureCb, &cap);
        Mp4WriteVideoSample(s, c.in.data(), int(c.in.size()), 3600, 1);
        Mp4Quit(s);
        // A sample that holds no NAL data must not even open a fragment, so the quit has nothing
        // to send.
        if (c.out.empty()) {
            EXPECT_TRUE(cap.segments.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(cap.segments.size(), 1u) << c.name;
        const Bytes& g = cap.segments[0];
        Box mdat = Must(g, "mdat");
        // Only the 8-byte box header is cut off. The setup has no audio, so the rest of the mdat
        // is exactly the converted video sample.
        Bytes got(g.begin() + long(mdat.offset + 8), g.begin() + long(mdat.offset + mdat.size));
        EXPECT_EQ(got, c.out) << c.name;
    }
}

TEST_F(Mp4Writer, OversizedSampleIsDroppedWithoutTouchingTheBuffer)
{
    Capture cap;
    Mp4Setup setup = MakeSetup(8000);
    int s = Mp4Init(&setup, CaptureCb, &cap);
    // With its start code the frame is 4 bytes longer than the work buffer. The call still returns
    // 0, so a caller cannot tell from the result that the sample was dropped.
    Bytes huge = DeltaFrame(kMp4WorkBufferBytes);
    EXPECT_EQ(Mp4WriteVideoSample(s, huge.data(), int(huge.size()), 3600, 0), 0);
    // The frame with its header is 5007 bytes, under 5 * 1024 = 5120. It is accepted, but without
    // a video sample the quit sends no segment.
    Bytes a = AudioFrame(5000);  // larger than one staging slot of 1024: still within five
    EXPECT_EQ(Mp4WriteAudioSample(s, a.data(), int(a.size()), 0), 0);
    Mp4Quit(s);
    EXPECT_TRUE(cap.segments.empty());
}

TEST_F(Mp4Writer, BadIndexesAndFullTable)
{
    Bytes f = DeltaFrame();
    EXPECT_EQ(Mp4WriteVideoSample(100, f.data(), int(f.size()), 1, 0), kMp4ErrIndex);
    EXPECT_EQ(Mp4WriteVideoSample(-1, f.data(), int(f.size()), 1, 0), kMp4ErrIndex);
    // Index 7 is within the table but not open, which gives a different error from an index
    // outside it. This relies on earlier tests having closed their sessions.
    EXPECT_EQ(Mp4WriteAudioSample(7, f.data(), int(f.size()), 1), kMp4ErrNotInUse);
    EXPECT_EQ(Mp4Quit(7), kMp4ErrNotInUse);
    Mp4Setup setup = MakeSetup(0);
    std::vector<int> all;
    for (int i = 0; i < kMp4MaxSessions; ++i) {
        // A null callback is accepted, since this test only needs to occupy every slot.
        int s = Mp4Init(&setup, nullptr, nullptr);
        ASSERT_GE(s, 0);
        all.push_back(s);
    }
    EXPECT_EQ(Mp4Init(&setup, nullptr, nullptr), kMp4ErrNoSession);
    // A file handle of 0 means failure, unlike a stream session, where index 0 is valid and errors
    // are negative.
    EXPECT_EQ(Mp4FileCreate("/tmp/pz_never.mp4", &setup), 0);
    for (int s : all) {
        EXPECT_EQ(Mp4Quit(s), 0);
    }
    // Tested only after all slots are free again, so the error cannot come from a full table.
    setup.pps_len = 9;
    EXPECT_EQ(Mp4Init(&setup, nullptr, nullptr), kMp4ErrSetup);
    EXPECT_EQ(Mp4FileClose(12345), kMp4ErrHandle);
    EXPECT_EQ(Mp4FileWriteVideoSample(0, f.data(), int(f.size()), 1, 0), kMp4ErrHandle);
}

TEST_F(Mp4Writer, FileFormTablesAndDurations)
{
    std::string dir = mp4test::TempDir();
    std::string path = dir + "/clip.mp4";
    Mp4Setup setup = MakeSetup(8000);
    setup.stream_form = 0;
    Mp4FileHandle h = Mp4FileCreate(path.c_str(), &setup);
    ASSERT_NE(h, 0);
    Bytes key = KeyFrame();
    Bytes delta = DeltaFrame();
    Bytes a = AudioFrame(9);
    const uint32_t durations[] = {3600, 3000, 3000, 4000};
    for (int i = 0; i < 4; ++i) {
        const Bytes& f = i == 0 ? key : delta;
        EXPECT_EQ(Mp4FileWriteVideoSample(h, f.data(), int(f.size()), durations[i], i == 0), 0);
        EXPECT_EQ(Mp4FileWriteAudioSample(h, a.data(), int(a.size()), 0), 0);
    }
    EXPECT_EQ(Mp4FileClose(h), 0);
    // A closed handle must be recognised as stale, so a second close gives an error.
    EXPECT_EQ(Mp4FileClose(h), kMp4ErrHandle);  // stale handle

    Bytes b = mp4test::ReadFile(path);
    const uint8_t ftyp[] = {0, 0, 0, 28, 'f', 't', 'y', 'p', 'M', 'S', 'N', 'V', 0, 0, 0, 0,
                            'M', 'S', 'N', 'V', 'i', 's', 'o', 'm', 'm', 'p', '4', '2'};
    ASSERT_GT(b.size(), sizeof ftyp);
    EXPECT_EQ(0, std::memcmp(b.data(), ftyp, sizeof ftyp));
    Box mdat = Must(b, "mdat");
    EXPECT_EQ(mdat.offset, 28u);
    Box moov = Must(b, "moov");
    EXPECT_EQ(moov.offset, mdat.offset + mdat.size);
    EXPECT_EQ(moov.offset + moov.size, b.size());
    Box mv;
    EXPECT_FALSE(FindBox(b.data(), b.size(), "moov/mvex", &mv));
    // The movie duration is the sum of the four samples: 3600 + 3000 + 3000 + 4000 = 13600.
    EXPECT_EQ(U32At(b, Must(b, "moov/mvhd").offset + 24), 13600u);
    Box stts = Must(b, "moov/trak/mdia/minf/stbl/stts");
    // One stts entry covers all four video samples with a single duration, the 4000 passed with
    // the last one.
    EXPECT_EQ(U32At(b, stts.offset + 12), 1u);
    EXPECT_EQ(U32At(b, stts.offset + 16), 4u);
    EXPECT_EQ(U32At(b, stts.offset + 20), 4000u);
    Box stss = Must(b, "moov/trak/mdia/minf/stbl/stss");
    // There is one sync sample, and samples are numbered from 1.
    EXPECT_EQ(U32At(b, stss.offset + 12), 1u);
    EXPECT_EQ(U32At(b, stss.offset + 16), 1u);
    // stco points at each sample: the first video sample starts with the SPS length.
    Box stco = Must(b, "moov/trak/mdia/minf/stbl/stco");
    Box stsz = Must(b, "moov/trak/mdia/minf/stbl/stsz");
    ASSERT_EQ(U32At(b, stco.offset + 12), 4u);
    uint32_t off0 = U32At(b, stco.offset + 16);
    // The mdat starts at 28 and its header takes 8 bytes, so the first sample is at 36. The
    // following reads go through the offsets in stco, which shows that they really lead to the
    // sample data.
    EXPECT_EQ(off0, 36u);
    EXPECT_EQ(U32At(b, off0), 9u);
    EXPECT_EQ(b[off0 + 4], 0x67);
    uint32_t off1 = U32At(b, stco.offset + 20);
    EXPECT_EQ(U32At(b, off1), uint32_t(delta.size() - 4));
    EXPECT_EQ(U32At(b, stsz.offset + 20), uint32_t(key.size()));
    // Audio track: mdhd 4 * 1024 samples, tkhd in the video timescale.
    Box trak = Must(b, "moov/trak", 1);
    Box mdhd;
    ASSERT_TRUE(FindBox(b.data() + trak.offset, trak.size, "trak/mdia/mdhd", &mdhd));
    EXPECT_EQ(U32At(b, trak.offset + mdhd.offset + 24), 4096u);
    Box tkhd;
    ASSERT_TRUE(FindBox(b.data() + trak.offset, trak.size, "trak/tkhd", &tkhd));
    // The same length in two timescales: 4096 samples at 8000 per second are 4096 * 90000 / 8000 =
    // 46080 video units. The product stays within 32 bits.
    EXPECT_EQ(U32At(b, trak.offset + tkhd.offset + 28), 4096u * 90000 / 8000);
}

TEST_F(Mp4Writer, FileThatCannotBeCreatedFreesItsSlot)
{
    Mp4Setup setup = MakeSetup(0);
    // No handle is returned to close, so the writer must free the slot itself. The fixture checks
    // this after the test.
    EXPECT_EQ(Mp4FileCreate("/nonexistent-dir/x/clip.mp4", &setup), 0);
    std::string long_path(200, 'a');
    EXPECT_EQ(Mp4FileCreate(long_path.c_str(), &setup), 0);
}

// Real peers: ffmpeg decodes the fragmented stream and the progressive file made from real
// H.264 and AAC frames.
TEST_F(Mp4Writer, FfmpegDecodesStreamAndFileForms)
{
    if (!mp4test::HaveTool("ffmpeg") || !mp4test::HaveTool("ffprobe")) {
        GTEST_SKIP() << "ffmpeg/ffprobe missing";
    }
    std::string dir = mp4test::TempDir();
    auto video = mp4test::MakeH264(dir, 50);
    auto audio = mp4test::MakeAac(dir, 2.0);
    ASSERT_EQ(video.size(), 50u);
    ASSERT_GT(audio.size(), 10u);
    ASSERT_TRUE(video[0].key);

    Mp4Setup setup = MakeSetup(8000);
    auto nals = mp4test::NalUnits(video[0].bytes);
    ASSERT_GE(nals.size(), 3u);
    ASSERT_EQ(nals[0][0] & 0x1F, 7);
    ASSERT_EQ(nals[1][0] & 0x1F, 8);
    // The sizes are asserted before the copies below, because the setup holds both parameter sets
    // in fixed arrays.
    ASSERT_LE(nals[0].size(), kMp4SpsRoom);
    ASSERT_LE(nals[1].size(), kMp4PpsRoom);
    setup.sps_len = uint16_t(nals[0].size());
    std::memcpy(setup.sps, nals[0].data(), setup.sps_len);
    setup.pps_len = uint16_t(nals[1].size());
    std::memcpy(setup.pps, nals[1].data(), setup.pps_len);
    setup.width = 320;
    setup.height = 240;

    Capture cap;
    int s = Mp4Init(&setup, CaptureCb, &cap);
    // The stream session is already open at this point, so the same setup can be switched to the
    // file form for the second one.
    setup.stream_form = 0;
    Mp4FileHandle h = Mp4FileCreate((dir + "/file.mp4").c_str(), &setup);
    ASSERT_NE(h, 0);
    // Next audio frame to write. Frame ai starts at ai * 1024 / 8000 seconds and is due once that
    // is before the end of video frame i, (i + 1) / 25; the loop compares cross products to stay
    // in integers. The second audio frame needs 25600 < (i + 1) * 8000, so it follows the fourth
    // video frame. No fragment comes near the limit of five.
    size_t ai = 0;
    for (size_t i = 0; i < video.size(); ++i) {
        const Bytes& f = video[i].bytes;
        Mp4WriteVideoSample(s, f.data(), int(f.size()), 3600, video[i].key);
        Mp4FileWriteVideoSample(h, f.data(), int(f.size()), 3600, video[i].key);
        // 8000 / 1024 = 7.8 audio frames per second, video at 25: about one in three.
        while (ai < audio.size() && ai * 1024 * 25 < (i + 1) * 8000) {
            Mp4WriteAudioSample(s, audio[ai].data(), int(audio[ai].size()), 0);
            Mp4FileWriteAudioSample(h, audio[ai].data(), int(audio[ai].size()), 0);
            ++ai;
        }
    }
    Mp4Quit(s);
    Mp4FileClose(h);
    // The init segment followed by the media segments in order forms a complete fragmented file
    // that can be read from disk.
    Bytes stream;
    for (const Bytes& b : cap.init) {
        stream.insert(stream.end(), b.begin(), b.end());
    }
    for (const Bytes& b : cap.segments) {
        stream.insert(stream.end(), b.begin(), b.end());
    }
    mp4test::WriteFile(dir + "/stream.mp4", stream);

    for (const char* name : {"/stream.mp4", "/file.mp4"}) {
        std::string out;
        std::string path = dir + name;
        EXPECT_EQ(mp4test::RunCapture("ffmpeg -v error -i " + path + " -f null -", &out), 0)
            << out;
        EXPECT_EQ(out, "") << name;
        EXPECT_EQ(mp4test::RunCapture("ffprobe -v error -select_streams v -count_frames "
                                      "-show_entries stream=nb_read_frames,width,codec_name "
                                      "-of csv=p=0 " + path, &out), 0);
        // ffprobe prints fields in its own order, not in the order requested, so the codec comes
        // first and the frame count last. The count of 50 shows that no frame was lost in either
        // form.
        EXPECT_EQ(out, "h264,320,50\n") << name;
        EXPECT_EQ(mp4test::RunCapture("ffprobe -v error -select_streams a "
                                      "-show_entries stream=codec_name,channels,sample_rate "
                                      "-of csv=p=0 " + path, &out), 0);
        EXPECT_EQ(out, "aac,8000,1\n") << name;
    }
    std::string cmd = "rm -rf " + dir;
    EXPECT_EQ(std::system(cmd.c_str()), 0);
}
