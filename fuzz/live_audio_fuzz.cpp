// Fuzz target for the audio of live HTTP-MP4 viewers: G.711 frames of any size and content
// through the transcoder into an Opus session, audio samples of any size and duration into an
// AAC session, video samples with any duration (decode times that leave the 32-bit range), the
// filler and the lag measure between them. Input: a list of commands, each an op byte and its
// arguments taken from the following bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "foundation/bytes.h"
#include "foundation/log.h"
#include "mp4/audio_transcode.h"
#include "mp4/pack_mp4.h"

namespace {

const uint8_t kSps[] = {0x67, 0x42, 0x00, 0x1E, 0x95, 0xA8, 0x28, 0x0F, 0x64};
const uint8_t kPps[] = {0x68, 0xCE, 0x3C, 0x80};

int Sink(int, int, const uint8_t* data, int len, void*)
{
    // Touch every byte handed out so ASan sees a bad length.
    volatile uint8_t x = 0;
    for (int i = 0; i < len; ++i) {
        x = uint8_t(x ^ data[i]);
    }
    return 0;
}

Mp4Setup Setup(bool opus)
{
    Mp4Setup s;
    s.sps_len = sizeof kSps;
    std::memcpy(s.sps, kSps, sizeof kSps);
    s.pps_len = sizeof kPps;
    std::memcpy(s.pps, kPps, sizeof kPps);
    if (opus) {
        s.audio_codec = kMp4AudioOpus;
        s.audio_sample_rate = kMp4OpusTimescale;
        s.audio_samples_per_frame = 960;
        s.opus_pre_skip = OpusEncoderPreSkip();
    } else {
        s.audio_sample_rate = 8000;
    }
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool quiet = [] {
        ConsolePutEnable(0);
        return true;
    }();
    (void)quiet;
    Mp4Setup so = Setup(true);
    Mp4Setup sa = Setup(false);
    int opus = Mp4Init(&so, Sink, nullptr);
    int aac = Mp4Init(&sa, Sink, nullptr);
    AudioTranscoder tx;
    tx.Open(G711Law::kAlaw, "fuzz");
    const uint8_t video[] = {0, 0, 0, 1, 0x41, 0x9A, 0x01, 0x02};
    size_t pos = 0;
    int steps = 0;
    while (pos + 3 <= size && steps++ < 256) {
        uint8_t op = data[pos];
        uint16_t arg = GetU16LE(data + pos + 1);
        pos += 3;
        size_t n = arg % 2048u;
        if (n > size - pos) {
            n = size - pos;
        }
        const uint8_t* body = data + pos;
        switch (op % 6) {
        case 0: {  // video sample, duration up to about 12 hours in one step
            uint32_t d = uint32_t(arg) * (op & 0x80 ? 60000u : 1u);
            Mp4WriteVideoSample(opus, video, sizeof video, d, op & 0x40);
            Mp4WriteVideoSample(aac, video, sizeof video, d, op & 0x40);
            break;
        }
        case 1: {  // G.711 frame through the transcoder into the Opus session
            int k = tx.Push(body, n, 0);
            for (int i = 0; i < k; ++i) {
                Mp4WriteAudioPacket(opus, tx.Packet(i).data, tx.Packet(i).len,
                                    tx.Packet(i).duration);
            }
            pos += n;
            break;
        }
        case 2:  // raw packet of any size and duration
            Mp4WriteAudioPacket(opus, body, int(n), arg);
            Mp4WriteAudioPacket(aac, body, int(n), arg);
            pos += n;
            break;
        case 3:  // ADTS-looking frame of any size
            Mp4WriteAudioSample(aac, body, int(n), 0);
            pos += n;
            break;
        case 4: {  // filler with a threshold
            int len = 0;
            const uint8_t* silence = OpusSilencePacket(&len);
            Mp4FillAudio(opus, silence, len, 960, int64_t(arg) - 32768);
            if (n >= 8) {
                Mp4FillAudio(aac, body, int(n), 0, int64_t(arg) - 32768);
            }
            pos += n;
            break;
        }
        default:
            (void)Mp4AudioLag(opus);
            (void)Mp4AudioLag(aac);
            (void)Mp4NextVideoDuration(opus, arg % 64);
            break;
        }
    }
    Mp4Quit(opus);
    Mp4Quit(aac);
    return 0;
}
