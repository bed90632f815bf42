// Audio of live HTTP-MP4 viewers: the choice of track codec, the shared G.711 to Opus
// transcoding and the sample-paced filler (see live_audio.h for the rules and settings).
//
// Threads: the device thread of a slot, under its ClientMutex. The settings are read through
// the configuration store's in-memory view.
#include "mp4/live_audio.h"

#include <cstdio>
#include <cstring>

#include "foundation/config.h"
#include "foundation/log.h"

namespace {

constexpr int64_t kOpusLagUnits = int64_t(kMp4OpusTimescale) * kLiveAudioLagMs / 1000;
constexpr int64_t kOpusLeadUnits = int64_t(kMp4OpusTimescale) * kLiveAudioLeadMs / 1000;

// A text setting that must be one of two words; anything else is logged and the default used.
bool ReadChoice(const char* key, const char* yes, const char* no, bool def)
{
    char v[16] = {};
    LIB_uci_get_str(key, v, int(sizeof v), def ? yes : no);
    if (std::strcmp(v, yes) == 0) {
        return true;
    }
    if (std::strcmp(v, no) == 0) {
        return false;
    }
    PutLogs("**** <Mp4> setting %s = '%s' is neither '%s' nor '%s', using '%s'\n", key, v, yes,
            no, def ? yes : no);
    return def;
}

}  // namespace

bool LiveAudioOpusForG711() { return ReadChoice("protocol.mp4.g711_audio", "opus", "aac", true); }

G711Law LiveAudioG711Law()
{
    return ReadChoice("protocol.mp4.g711_law", "ulaw", "alaw", false) ? G711Law::kUlaw
                                                                      : G711Law::kAlaw;
}

void LiveAudioNote(LiveAudioChannel* ch, const char* id, bool audio, int codec)
{
    if (std::strncmp(ch->id, id, sizeof ch->id - 1) != 0) {
        ch->opus.Close();
        std::snprintf(ch->id, sizeof ch->id, "%s", id);
        ch->codec = 0;
        ch->videoFrames = 0;
        ch->switchLogged = 0;
    }
    if (!audio) {
        if (ch->videoFrames < UINT32_MAX) {
            ++ch->videoFrames;
        }
        return;
    }
    if (codec != kFrameCodecG711 && codec != kFrameCodecAac) {
        return;
    }
    if (ch->codec != 0 && ch->codec != codec && !ch->switchLogged) {
        ch->switchLogged = 1;
        PutLogs("**** <Mp4> Dev[%s] audio codec changed from %d to %d: viewers keep their "
                "track and get silence until they reconnect\n",
                ch->id, ch->codec, codec);
    }
    ch->codec = uint8_t(codec);
}

int LiveAudioTrackFor(const LiveAudioChannel& ch, int fps)
{
    if (ch.codec == kFrameCodecG711) {
        return LiveAudioOpusForG711() ? kMp4AudioOpus : kMp4AudioAac;
    }
    if (ch.codec == kFrameCodecAac) {
        return kMp4AudioAac;
    }
    // No audio yet: wait for it during the channel's first second of video, then silent AAC.
    return ch.videoFrames >= uint32_t(fps > 0 ? fps : 1) ? kMp4AudioAac : -1;
}

void LiveAudioSetup(Mp4Setup* setup, int track)
{
    if (track == kMp4AudioOpus) {
        setup->audio_codec = kMp4AudioOpus;
        setup->audio_sample_rate = kMp4OpusTimescale;
        setup->audio_samples_per_frame = kOpusFrameDuration48k;
        setup->opus_channels = 1;
        setup->opus_pre_skip = OpusEncoderPreSkip();
        setup->opus_input_rate = kG711RateHz;
        setup->audio_config_len = 0;
        return;
    }
    // AAC-LC, 8000 Hz, one channel (the vehicles' AAC and the silent frames alike).
    setup->audio_codec = kMp4AudioAac;
    setup->audio_sample_rate = kLiveAacRateHz;
    setup->audio_samples_per_frame = kLiveAacSamplesPerFrame;
    setup->audio_config_len = 3;
    setup->audio_config[0] = 0x15;
    setup->audio_config[1] = 0x88;
    setup->audio_config[2] = 0x00;
}

int LiveAudioTranscode(LiveAudioChannel* ch, const char* who, const uint8_t* g711, int len,
                       uint64_t capture_us)
{
    if (!ch->opus.IsOpen() && !ch->opus.Open(LiveAudioG711Law(), who)) {
        return 0;
    }
    return ch->opus.Push(g711, len > 0 ? size_t(len) : 0, capture_us);
}

int LiveAudioWriteOpus(int session, const AudioTranscoder& opus, int n)
{
    int written = 0;
    for (int i = 0; i < n; ++i) {
        if (Mp4AudioLag(session) < -kOpusLeadUnits) {
            continue;
        }
        const AudioPacket& p = opus.Packet(i);
        Mp4WriteAudioPacket(session, p.data, p.len, p.duration);
        ++written;
    }
    return written;
}

int LiveAudioFill(int session, bool missing, const uint8_t* silent_aac, int silent_aac_len)
{
    int codec = Mp4AudioCodec(session);
    if (codec == kMp4AudioOpus) {
        int len = 0;
        const uint8_t* silence = OpusSilencePacket(&len);
        return Mp4FillAudio(session, silence, len, kOpusFrameDuration48k,
                            missing ? 0 : kOpusLagUnits);
    }
    if (codec == kMp4AudioAac) {
        // Real AAC is kept in step by the writer's own rule at key frames; silence only
        // stands in where no AAC comes.
        return missing ? Mp4FillAudio(session, silent_aac, silent_aac_len, 0, 0) : 0;
    }
    return 0;
}
