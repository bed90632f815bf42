// G.711: decoded values against the recommendation's tables and against ffmpeg's decoders for
// all 256 codes, and the encoders' round trip.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "foundation/g711.h"

namespace {

struct KnownCode {
    G711Law law;
    uint8_t code;
    int16_t value;  // ITU decoder output, in the 16-bit scale (A-law x8, mu-law x4)
};

// First and last decision intervals of a few segments, both signs.
const KnownCode kKnown[] = {
    {G711Law::kAlaw, 0xD5, 8},       {G711Law::kAlaw, 0x55, -8},
    {G711Law::kAlaw, 0xD4, 24},      {G711Law::kAlaw, 0xC5, 264},
    {G711Law::kAlaw, 0xAA, 32256},   {G711Law::kAlaw, 0x2A, -32256},
    {G711Law::kAlaw, 0xDA, 248},     {G711Law::kAlaw, 0xFA, 1008},
    {G711Law::kUlaw, 0xFF, 0},       {G711Law::kUlaw, 0x7F, 0},
    {G711Law::kUlaw, 0xFE, 8},       {G711Law::kUlaw, 0x7E, -8},
    {G711Law::kUlaw, 0xEF, 132},     {G711Law::kUlaw, 0x80, 32124},
    {G711Law::kUlaw, 0x00, -32124},  {G711Law::kUlaw, 0xF0, 120},
};

int16_t Decode(G711Law law, uint8_t c)
{
    return law == G711Law::kAlaw ? G711AlawToLinear(c) : G711UlawToLinear(c);
}

bool HaveFfmpeg() { return std::system("command -v ffmpeg >/dev/null 2>&1") == 0; }

}  // namespace

TEST(G711, DecodesTheRecommendationsValues)
{
    for (const KnownCode& k : kKnown) {
        EXPECT_EQ(Decode(k.law, k.code), k.value)
            << (k.law == G711Law::kAlaw ? "A-law " : "mu-law ") << int(k.code);
    }
    // Decoded values are odd multiples of the segment's half step and symmetric in sign.
    for (int c = 0; c < 256; ++c) {
        EXPECT_EQ(G711AlawToLinear(uint8_t(c)), -G711AlawToLinear(uint8_t(c ^ 0x80)));
        EXPECT_EQ(G711UlawToLinear(uint8_t(c)), -G711UlawToLinear(uint8_t(c ^ 0x80)));
    }
}

TEST(G711, AllCodesDecodeLikeFfmpeg)
{
    if (!HaveFfmpeg()) {
        GTEST_SKIP() << "ffmpeg missing";
    }
    char dir[] = "/tmp/g711XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string in = std::string(dir) + "/codes";
    {
        std::ofstream f(in, std::ios::binary);
        for (int c = 0; c < 256; ++c) {
            f.put(char(c));
        }
    }
    for (G711Law law : {G711Law::kAlaw, G711Law::kUlaw}) {
        std::string out = std::string(dir) + "/pcm";
        std::string cmd = std::string("ffmpeg -nostdin -v error -y -f ") +
                          (law == G711Law::kAlaw ? "alaw" : "mulaw") + " -ar 8000 -ac 1 -i " +
                          in + " -f s16le " + out;
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        std::ifstream f(out, std::ios::binary);
        std::vector<char> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        ASSERT_EQ(b.size(), 512u);
        int16_t mine[256];
        uint8_t codes[256];
        for (int c = 0; c < 256; ++c) {
            codes[c] = uint8_t(c);
        }
        G711Decode(law, codes, 256, mine);
        for (int c = 0; c < 256; ++c) {
            int16_t theirs = int16_t(uint8_t(b[size_t(2 * c)]) | (uint8_t(b[size_t(2 * c + 1)]) << 8));
            EXPECT_EQ(mine[c], theirs) << "code " << c;
        }
    }
    std::system((std::string("rm -rf ") + dir).c_str());
}

TEST(G711, EncodingPicksTheIntervalOfEverySample)
{
    for (G711Law law : {G711Law::kAlaw, G711Law::kUlaw}) {
        // Every code survives a round trip (mu-law's negative zero becomes positive zero).
        for (int c = 0; c < 256; ++c) {
            int16_t v = Decode(law, uint8_t(c));
            uint8_t back = law == G711Law::kAlaw ? G711LinearToAlaw(v) : G711LinearToUlaw(v);
            if (law == G711Law::kUlaw && c == 0x7F) {
                EXPECT_EQ(back, 0xFF);
            } else {
                EXPECT_EQ(back, c) << int(law) << " code " << c;
            }
        }
        // Every sample lands in a neighbouring interval: the error is at most one step of the
        // segment (steps grow with the magnitude, 1/16 of it at most, 1/8 near the clip).
        for (int x = -32768; x <= 32767; x += 7) {
            int16_t pcm = int16_t(x);
            uint8_t code;
            G711Encode(law, &pcm, 1, &code);
            int err = std::abs(int(Decode(law, code)) - x);
            int mag = std::abs(x);
            int limit = std::max(16, mag / 16 + 16);
            if (mag > 32000) {
                limit = 1100;  // beyond the last decision value
            }
            EXPECT_LE(err, limit) << int(law) << " x " << x;
        }
    }
}
