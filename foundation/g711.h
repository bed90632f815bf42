// G.711 (ITU-T G.711, 1988) A-law and mu-law: one 8-bit code per sample at 8000 Hz, decoded to
// 16-bit linear PCM with the recommendation's decision values (A-law codes carry 13 bits and
// mu-law codes 14 bits of amplitude, shifted up to 16 bits as usual: A-law 0xD5 -> +8, mu-law
// 0xFF -> 0, 0x80 -> +32124). The encoders are the recommendation's segment search; decoding an
// encoded sample gives the value of its quantisation interval.
//
// Threads: any (the decoding tables are built once, before main, and only read).
#pragma once

#include <cstddef>
#include <cstdint>

enum class G711Law : uint8_t { kAlaw = 0, kUlaw = 1 };

constexpr uint32_t kG711RateHz = 8000;

int16_t G711AlawToLinear(uint8_t code);
int16_t G711UlawToLinear(uint8_t code);
uint8_t G711LinearToAlaw(int16_t pcm);
uint8_t G711LinearToUlaw(int16_t pcm);

// Decodes n codes into out[0..n) (one sample per byte).
void G711Decode(G711Law law, const uint8_t* codes, size_t n, int16_t* out);
// Encodes n samples into out[0..n).
void G711Encode(G711Law law, const int16_t* pcm, size_t n, uint8_t* out);
