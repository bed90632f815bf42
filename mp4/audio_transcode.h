// G.711 to Opus for browser viewers: one AudioTranscoder per vehicle channel, shared by all the
// channel's HTTP-MP4 viewers (their writers take the same packets). G.711 frames of any size go
// in with their capture time; every complete 20 ms of audio (160 samples at 8 kHz) comes out
// as one Opus packet lasting 960 units of the 48 kHz Opus timescale, so the packets' durations
// add up to exactly the samples that went in. The encoder's delay is PreSkip(), which the MP4
// Opus sample entry declares so that players drop it.
//
// Bad input never stops the audio: an empty frame adds nothing, odd sizes are carried over to
// the next frame, a frame above kTranscodeMaxInputBytes keeps only its first second, and a
// packet the encoder refuses is replaced by a packet of silence of the same duration (the
// reason is logged once per transcoder).
//
// Threads: a transcoder belongs to the thread that feeds it (the vehicle's device thread).
// OpusSilencePacket may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "foundation/g711.h"

struct OpusEncoder;

constexpr uint32_t kOpusFrameSamples8k = 160;    // 20 ms at 8 kHz
constexpr uint32_t kOpusFrameDuration48k = 960;  // the same 20 ms at 48 kHz
constexpr size_t kTranscodeMaxInputBytes = 8000; // one second of G.711 per frame
constexpr int kOpusBitrateBps = 24000;
constexpr int kOpusComplexity = 5;

struct AudioPacket {
    const uint8_t* data = nullptr;  // valid until the next Push
    int len = 0;
    uint32_t duration = 0;          // 48 kHz units
    uint64_t capture_us = 0;        // capture time of the packet's first sample
    bool silence = false;           // stands in for a packet the encoder refused
};

// The encoder call (libopus' opus_encode); tests hand one that refuses.
typedef int (*OpusEncodeFn)(OpusEncoder* enc, const int16_t* pcm, int frame_size,
                            uint8_t* out, int max_bytes);

class AudioTranscoder {
public:
    AudioTranscoder() = default;
    ~AudioTranscoder();
    AudioTranscoder(const AudioTranscoder&) = delete;
    AudioTranscoder& operator=(const AudioTranscoder&) = delete;

    // Creates the encoder (8 kHz mono in). who names the channel in log lines. false (logged)
    // when libopus cannot make an encoder.
    bool Open(G711Law law, const char* who, OpusEncodeFn encode = nullptr);
    void Close();
    bool IsOpen() const { return enc_ != nullptr; }
    G711Law law() const { return law_; }
    uint16_t PreSkip() const { return pre_skip_; }  // 48 kHz samples

    // Decodes one G.711 frame and encodes every complete 20 ms. Returns the number of packets
    // now in Packet(0..n).
    int Push(const uint8_t* g711, size_t n, uint64_t capture_us);
    const AudioPacket& Packet(int i) const { return packets_[size_t(i)]; }

    uint64_t refused() const { return refused_; }
    uint64_t truncated_bytes() const { return truncated_; }
    size_t pending_samples() const { return pcm_fill_; }

private:
    OpusEncoder* enc_ = nullptr;
    OpusEncodeFn encode_ = nullptr;
    G711Law law_ = G711Law::kAlaw;
    uint16_t pre_skip_ = 0;
    char who_[48] = {};
    int16_t pcm_[kOpusFrameSamples8k] = {};
    size_t pcm_fill_ = 0;
    uint64_t pcm_start_us_ = 0;  // capture time of pcm_[0]
    std::vector<uint8_t> bytes_;
    std::vector<AudioPacket> packets_;
    std::vector<size_t> offsets_;  // of each packet in bytes_ (kept: no allocation per frame)
    uint64_t refused_ = 0;
    uint64_t truncated_ = 0;
    bool refusal_logged_ = false;
    bool truncation_logged_ = false;
};

// A 20 ms Opus packet (mono) that decodes to silence; len receives its size.
const uint8_t* OpusSilencePacket(int* len);

// The pre-skip every transcoder declares (the encoder's look-ahead at 48 kHz), known before
// any transcoder is opened.
uint16_t OpusEncoderPreSkip();
