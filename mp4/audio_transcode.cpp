// G.711 to Opus transcoding (libopus does the Opus encoding: a well-kept codec of the IETF
// that this project does not write itself; G.711 decoding is ours, foundation/g711).
//
// Threads: a transcoder is used by one thread; the silence packet is made once under
// std::call_once. Not here: resampling (Opus takes 8 kHz input as it is), stereo, DTX.
#include "mp4/audio_transcode.h"

#include <opus.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "foundation/log.h"
#include "mp4/pack_mp4.h"

namespace {

constexpr int kOpusRateIn = int(kG711RateHz);
constexpr int kRate48Ratio = int(kMp4OpusTimescale / kG711RateHz);  // 6

static_assert(kOpusFrameDuration48k == kOpusFrameSamples8k * kRate48Ratio, "20 ms at 48 kHz");
static_assert(kMp4OpusMaxPacketBytes <= 1275 + 1, "an Opus packet is at most 1275 bytes");

int LibOpusEncode(OpusEncoder* enc, const int16_t* pcm, int frame_size, uint8_t* out,
                  int max_bytes)
{
    return opus_encode(enc, pcm, frame_size, out, max_bytes);
}

OpusEncoder* MakeEncoder(int* error)
{
    OpusEncoder* enc = opus_encoder_create(kOpusRateIn, 1, OPUS_APPLICATION_AUDIO, error);
    if (enc != nullptr) {
        opus_encoder_ctl(enc, OPUS_SET_BITRATE(kOpusBitrateBps));
        opus_encoder_ctl(enc, OPUS_SET_COMPLEXITY(kOpusComplexity));
    }
    return enc;
}

struct SilencePacket {
    uint8_t bytes[kMp4OpusMaxPacketBytes] = {};
    int len = 0;
};

SilencePacket gSilence;
std::once_flag gSilenceOnce;

void MakeSilence()
{
    int error = 0;
    OpusEncoder* enc = MakeEncoder(&error);
    const int16_t zeros[kOpusFrameSamples8k] = {};
    // A few frames first: the packet of a settled encoder fed silence.
    for (int i = 0; i < 4 && enc != nullptr; ++i) {
        int n = opus_encode(enc, zeros, int(kOpusFrameSamples8k), gSilence.bytes,
                            int(sizeof gSilence.bytes));
        gSilence.len = n > 0 ? n : 0;
    }
    if (enc != nullptr) {
        opus_encoder_destroy(enc);
    }
    if (gSilence.len == 0) {
        // An Opus packet of one CELT-only 20 ms frame of zero bytes decodes as a lost frame;
        // libopus did not give one of its own, so this is the least that still parses.
        gSilence.bytes[0] = 0x78;  // config 15 (CELT FB 20 ms), mono, one frame
        gSilence.len = 1;
        PutLogs("**** <Mp4> Opus encoder unavailable (%s): silence packets are empty frames\n",
                opus_strerror(error));
    }
}

}  // namespace

const uint8_t* OpusSilencePacket(int* len)
{
    std::call_once(gSilenceOnce, MakeSilence);
    *len = gSilence.len;
    return gSilence.bytes;
}

AudioTranscoder::~AudioTranscoder() { Close(); }

bool AudioTranscoder::Open(G711Law law, const char* who, OpusEncodeFn encode)
{
    Close();
    std::snprintf(who_, sizeof who_, "%s", who != nullptr ? who : "");
    int error = 0;
    enc_ = MakeEncoder(&error);
    if (enc_ == nullptr) {
        PutLogs("**** <Mp4> [%s] opus_encoder_create failed: %s\n", who_, opus_strerror(error));
        return false;
    }
    opus_int32 lookahead = 0;
    opus_encoder_ctl(enc_, OPUS_GET_LOOKAHEAD(&lookahead));
    pre_skip_ = uint16_t(lookahead * kRate48Ratio);
    law_ = law;
    encode_ = encode != nullptr ? encode : LibOpusEncode;
    pcm_fill_ = 0;
    refused_ = 0;
    truncated_ = 0;
    refusal_logged_ = false;
    truncation_logged_ = false;
    return true;
}

void AudioTranscoder::Close()
{
    if (enc_ != nullptr) {
        opus_encoder_destroy(enc_);
        enc_ = nullptr;
    }
    pcm_fill_ = 0;
}

int AudioTranscoder::Push(const uint8_t* g711, size_t n, uint64_t capture_us)
{
    packets_.clear();
    bytes_.clear();
    if (enc_ == nullptr || g711 == nullptr || n == 0) {
        return 0;
    }
    if (n > kTranscodeMaxInputBytes) {
        truncated_ += n - kTranscodeMaxInputBytes;
        if (!truncation_logged_) {
            truncation_logged_ = true;
            PutLogs("**** <Mp4> [%s] G.711 frame of %zu bytes, only the first %zu taken\n", who_,
                    n, kTranscodeMaxInputBytes);
        }
        n = kTranscodeMaxInputBytes;
    }
    if (pcm_fill_ == 0) {
        pcm_start_us_ = capture_us;
    }
    size_t max_packets = (pcm_fill_ + n) / kOpusFrameSamples8k;
    bytes_.resize(max_packets * kMp4OpusMaxPacketBytes);
    offsets_.clear();
    size_t used = 0;
    size_t pos = 0;
    while (pos < n) {
        size_t take = std::min(n - pos, size_t(kOpusFrameSamples8k) - pcm_fill_);
        G711Decode(law_, g711 + pos, take, pcm_ + pcm_fill_);
        pcm_fill_ += take;
        pos += take;
        if (pcm_fill_ < kOpusFrameSamples8k) {
            break;
        }
        AudioPacket p;
        p.duration = kOpusFrameDuration48k;
        p.capture_us = pcm_start_us_;
        uint8_t* out = bytes_.data() + used;
        int k = encode_(enc_, pcm_, int(kOpusFrameSamples8k), out, int(kMp4OpusMaxPacketBytes));
        if (k <= 0) {
            ++refused_;
            if (!refusal_logged_) {
                refusal_logged_ = true;
                PutLogs("**** <Mp4> [%s] Opus encoder refused a frame (%s), sending silence\n",
                        who_, k < 0 ? opus_strerror(k) : "empty packet");
            }
            int sl = 0;
            const uint8_t* silence = OpusSilencePacket(&sl);
            std::memcpy(out, silence, size_t(sl));
            k = sl;
            p.silence = true;
        }
        p.len = k;
        offsets_.push_back(used);
        used += size_t(k);
        packets_.push_back(p);
        pcm_fill_ = 0;
        // The next packet starts 20 ms later in the frame's own time line.
        pcm_start_us_ = capture_us + (pos * 1000000u) / kG711RateHz;
    }
    for (size_t i = 0; i < packets_.size(); ++i) {
        packets_[i].data = bytes_.data() + offsets_[i];
    }
    return int(packets_.size());
}

uint16_t OpusEncoderPreSkip()
{
    static std::once_flag once;
    static uint16_t pre_skip = 0;
    std::call_once(once, [] {
        int error = 0;
        OpusEncoder* enc = MakeEncoder(&error);
        if (enc != nullptr) {
            opus_int32 lookahead = 0;
            opus_encoder_ctl(enc, OPUS_GET_LOOKAHEAD(&lookahead));
            pre_skip = uint16_t(lookahead * kRate48Ratio);
            opus_encoder_destroy(enc);
        }
    });
    return pre_skip;
}
