// G.711 to Opus: packet counts and durations for frames of any size, the declared pre-skip,
// an encoder that refuses frames, oversized frames, and packets libopus decodes.
#include "mp4/audio_transcode.h"

#include <gtest/gtest.h>
#include <opus.h>

#include <cmath>
#include <string>
#include <vector>

#include "foundation/g711.h"
#include "mp4/pack_mp4.h"
#include "stream/stream_test_util.h"

namespace {

int CountIn(const std::string& text, const std::string& what)
{
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) {
        ++n;
    }
    return n;
}

int Refuse(OpusEncoder*, const int16_t*, int, uint8_t*, int) { return OPUS_INTERNAL_ERROR; }

std::vector<uint8_t> Tone(G711Law law, size_t n, uint64_t* phase)
{
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i, ++*phase) {
        int16_t v = int16_t(8000 * std::sin(2 * M_PI * 1000.0 * double(*phase) / 8000));
        G711Encode(law, &v, 1, &out[i]);
    }
    return out;
}

}  // namespace

// Odd sizes (0, 1, 321 bytes and more) add up: every 160 samples give one 960-unit packet, the
// rest waits for the next frame.
TEST(AudioTranscoder, PacketsAddUpToTheSamplesThatWentIn)
{
    AudioTranscoder tx;
    ASSERT_TRUE(tx.Open(G711Law::kAlaw, "VEH ch1"));
    EXPECT_GT(tx.PreSkip(), 0);
    EXPECT_EQ(tx.PreSkip(), OpusEncoderPreSkip());
    EXPECT_EQ(tx.PreSkip() % 6, 0);  // 8 kHz look-ahead counted at 48 kHz
    const size_t sizes[] = {0, 1, 321, 160, 159, 1, 320, 7, 1000};
    uint64_t phase = 0;
    size_t in = 0;
    size_t packets = 0;
    for (size_t n : sizes) {
        auto g = Tone(G711Law::kAlaw, n, &phase);
        int k = tx.Push(n ? g.data() : nullptr, n, 1000000);
        in += n;
        packets += size_t(k);
        for (int i = 0; i < k; ++i) {
            EXPECT_EQ(tx.Packet(i).duration, 960u);
            EXPECT_GT(tx.Packet(i).len, 0);
            EXPECT_LE(size_t(tx.Packet(i).len), kMp4OpusMaxPacketBytes);
            EXPECT_FALSE(tx.Packet(i).silence);
        }
        EXPECT_EQ(packets, in / 160) << n;
        EXPECT_EQ(tx.pending_samples(), in % 160);
    }
    EXPECT_EQ(tx.refused(), 0u);
}

// The packets are Opus that libopus decodes back to the tone (after the pre-skip).
TEST(AudioTranscoder, PacketsDecodeBackToTheTone)
{
    AudioTranscoder tx;
    ASSERT_TRUE(tx.Open(G711Law::kUlaw, "VEH ch1"));
    int err = 0;
    OpusDecoder* dec = opus_decoder_create(8000, 1, &err);
    ASSERT_NE(dec, nullptr);
    uint64_t phase = 0;
    std::vector<int16_t> pcm;
    for (int f = 0; f < 50; ++f) {
        auto g = Tone(G711Law::kUlaw, 320, &phase);
        int k = tx.Push(g.data(), g.size(), uint64_t(f) * 40000);
        for (int i = 0; i < k; ++i) {
            int16_t out[960];
            int n = opus_decode(dec, tx.Packet(i).data, tx.Packet(i).len, out, 960, 0);
            ASSERT_EQ(n, 160);
            pcm.insert(pcm.end(), out, out + n);
        }
    }
    opus_decoder_destroy(dec);
    ASSERT_EQ(pcm.size(), 16000u);
    // Skip the pre-skip, then compare to the input sine (its phase known): strongly correlated.
    size_t skip = tx.PreSkip() / 6;
    double dot = 0, ee = 0, xx = 0;
    for (size_t i = 4000; i < 12000; ++i) {
        double ref = 8000 * std::sin(2 * M_PI * 1000.0 * double(i - skip) / 8000);
        dot += ref * pcm[i];
        ee += ref * ref;
        xx += double(pcm[i]) * pcm[i];
    }
    EXPECT_GT(dot / std::sqrt(ee * xx), 0.9);
}

// A refusing encoder: every 20 ms still comes out, as silence with the right duration, and the
// reason is logged once.
TEST(AudioTranscoder, RefusedFramesBecomeSilenceLoggedOnce)
{
    streamtest::LogCapture log;
    AudioTranscoder tx;
    ASSERT_TRUE(tx.Open(G711Law::kAlaw, "VEH00009 ch2", Refuse));
    uint64_t phase = 0;
    int total = 0;
    for (int f = 0; f < 10; ++f) {
        auto g = Tone(G711Law::kAlaw, 320, &phase);
        int k = tx.Push(g.data(), g.size(), 0);
        for (int i = 0; i < k; ++i) {
            EXPECT_TRUE(tx.Packet(i).silence);
            EXPECT_EQ(tx.Packet(i).duration, 960u);
            EXPECT_GT(tx.Packet(i).len, 0);
        }
        total += k;
    }
    EXPECT_EQ(total, 20);
    EXPECT_EQ(tx.refused(), 20u);
    EXPECT_EQ(CountIn(log.All(), "[VEH00009 ch2] Opus encoder refused a frame"), 1) << log.All();
}

// A frame above one second keeps its first second; logged once.
TEST(AudioTranscoder, OversizedFrameKeepsItsFirstSecond)
{
    streamtest::LogCapture log;
    AudioTranscoder tx;
    ASSERT_TRUE(tx.Open(G711Law::kAlaw, "VEH ch1"));
    std::vector<uint8_t> big(262028, 0xD5);
    EXPECT_EQ(tx.Push(big.data(), big.size(), 0), 50);
    EXPECT_EQ(tx.Push(big.data(), big.size(), 0), 50);
    EXPECT_EQ(tx.truncated_bytes(), 2u * (262028u - 8000u));
    EXPECT_EQ(CountIn(log.All(), "G.711 frame of 262028 bytes"), 1);
    tx.Close();
    EXPECT_FALSE(tx.IsOpen());
    EXPECT_EQ(tx.Push(big.data(), 10, 0), 0);
}
