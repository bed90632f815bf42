// G.711 A-law and mu-law codecs: table decoding, segment-search encoding.
//
// A code is the sign bit, a 3-bit segment and a 4-bit step. A-law codes are sent with the even
// bits inverted (XOR 0x55) and a set sign bit meaning positive; mu-law codes are sent inverted
// (XOR 0xFF) and a set sign bit (after inversion) meaning negative, with a bias of 33 (132 in the
// 16-bit scale) that makes every segment start at a power of two.
//
// Threads: any; the two 256-entry tables are filled by a static constructor and never written
// again.
#include "foundation/g711.h"

namespace {

constexpr int kUlawBias = 0x84;   // 33 in the 14-bit scale, shifted by 2
constexpr int kUlawClip = 32635;  // largest magnitude before the bias overflows the top segment

int16_t AlawFormula(uint8_t code)
{
    int a = code ^ 0x55;
    int step = a & 0x0F;
    int seg = (a & 0x70) >> 4;
    int mag = (step << 4) + 8;  // middle of the step, in the 16-bit scale
    if (seg >= 1) {
        mag += 0x100;
    }
    if (seg > 1) {
        mag <<= seg - 1;
    }
    return int16_t((a & 0x80) ? mag : -mag);
}

int16_t UlawFormula(uint8_t code)
{
    int u = ~code & 0xFF;
    int t = ((u & 0x0F) << 3) + kUlawBias;
    t <<= (u & 0x70) >> 4;
    return int16_t((u & 0x80) ? (kUlawBias - t) : (t - kUlawBias));
}

struct Tables {
    int16_t alaw[256];
    int16_t ulaw[256];
    Tables()
    {
        for (int i = 0; i < 256; ++i) {
            alaw[i] = AlawFormula(uint8_t(i));
            ulaw[i] = UlawFormula(uint8_t(i));
        }
    }
};

const Tables gTables;

// Index of the segment holding magnitude v: the number of bits above the step's 4 bits, where
// segment s covers [base << s, base << (s + 1)).
int Segment(int v, int base)
{
    int seg = 0;
    while (seg < 7 && v >= (base << (seg + 1))) {
        ++seg;
    }
    return seg;
}

}  // namespace

int16_t G711AlawToLinear(uint8_t code) { return gTables.alaw[code]; }
int16_t G711UlawToLinear(uint8_t code) { return gTables.ulaw[code]; }

uint8_t G711LinearToAlaw(int16_t pcm)
{
    int v = pcm >> 3;  // 13-bit
    int sign = 0x80;
    if (v < 0) {
        sign = 0;
        v = -v - 1;  // A-law is symmetric around -0.5: -1 codes like 0
    }
    if (v > 0xFFF) {
        v = 0xFFF;
    }
    int code;
    if (v < 32) {
        code = v >> 1;  // segment 0: step of 2
    } else {
        int seg = Segment(v, 32) + 1;
        code = (seg << 4) | ((v >> seg) & 0x0F);
    }
    return uint8_t((code | sign) ^ 0x55);
}

uint8_t G711LinearToUlaw(int16_t pcm)
{
    int v = pcm;
    int sign = 0;
    if (v < 0) {
        v = -v;
        sign = 0x80;
    }
    if (v > kUlawClip) {
        v = kUlawClip;
    }
    v += kUlawBias;
    int seg = Segment(v, 0x80);
    int code = (seg << 4) | ((v >> (seg + 3)) & 0x0F);
    return uint8_t(~(code | sign) & 0xFF);
}

void G711Decode(G711Law law, const uint8_t* codes, size_t n, int16_t* out)
{
    const int16_t* t = law == G711Law::kAlaw ? gTables.alaw : gTables.ulaw;
    for (size_t i = 0; i < n; ++i) {
        out[i] = t[codes[i]];
    }
}

void G711Encode(G711Law law, const int16_t* pcm, size_t n, uint8_t* out)
{
    for (size_t i = 0; i < n; ++i) {
        out[i] = law == G711Law::kAlaw ? G711LinearToAlaw(pcm[i]) : G711LinearToUlaw(pcm[i]);
    }
}
