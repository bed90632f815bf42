// The audio track of a live HTTP-MP4 viewer: which codec it carries, and how it is kept in step
// with the video.
//
//   vehicle sends    "protocol.mp4.g711_audio"   viewer's audio track
//   AAC (codec 8)    any                          AAC, the vehicle's frames as they are
//   G.711 (codec 5)  "opus" (default)             Opus, transcoded once per vehicle channel
//   G.711 (codec 5)  "aac"                        silent AAC (for players that only take AAC)
//   nothing yet      any                          silent AAC, after the channel's first second
//
// The codec a channel last sent is remembered for the slot's vehicle, so a viewer that starts
// at the first key frame of a later connection gets the track of the codec that will come; only
// during the first second of video a channel ever gave, with no audio seen yet, a viewer waits
// (for the next key frame) so that the audio has a chance to show its codec.
//
// A viewer keeps the codec its stream started with. Audio of the other codec (a vehicle that
// switches between G.711 and AAC) is not written to it; its track goes on with silence instead.
// Silence is paced by audio samples against the video track's time (Mp4FillAudio), so the audio
// track ends within one audio frame of the video. On Opus tracks real audio that falls behind
// by more than kLiveAudioLagMs is topped up with silence to that limit and real audio more than
// kLiveAudioLeadMs ahead of the video is dropped, so neither drifts over a long stream (AAC
// tracks keep the writer's own realignment at key frames).
//
// Settings (configuration store, read when a viewer's writer is made or a transcoder opened):
//   key                        type  default  values
//   "protocol.mp4.g711_audio"  text  "opus"   "opus" or "aac"
//   "protocol.mp4.g711_law"    text  "alaw"   "alaw" or "ulaw" (the vehicles' G.711 law)
//
// Threads: a LiveAudioChannel belongs to its slot and is used under the slot's ClientMutex
// (the fan-out on the device thread holds it).
#pragma once

#include <cstdint>

#include "mp4/audio_transcode.h"
#include "mp4/pack_mp4.h"

constexpr uint8_t kFrameCodecG711 = 5;
constexpr uint8_t kFrameCodecAac = 8;
constexpr int kLiveAudioLagMs = 250;
constexpr int kLiveAudioLeadMs = 250;
constexpr uint32_t kLiveAacRateHz = 8000;
constexpr uint32_t kLiveAacSamplesPerFrame = 1024;

// What one vehicle channel has shown of its audio, and its shared transcoder.
struct LiveAudioChannel {
    char id[13] = {};            // vehicle the state belongs to (a renamed slot starts afresh)
    uint8_t codec = 0;           // last audio codec seen: 0 none yet, 5 G.711, 8 AAC
    uint32_t videoFrames = 0;    // video frames seen since the state began
    uint8_t switchLogged = 0;
    AudioTranscoder opus;
};

// Starts the state afresh when the slot now serves another vehicle; counts video frames and
// notes an audio frame's codec (a change is logged once).
void LiveAudioNote(LiveAudioChannel* ch, const char* id, bool audio, int codec);

// The audio codec (kMp4AudioAac or kMp4AudioOpus) for a viewer starting now, or -1 (wait)
// when the channel has shown no audio yet and less than one second (fps frames) of video.
int LiveAudioTrackFor(const LiveAudioChannel& ch, int fps);

// Fills the audio fields of a live setup for the given track.
void LiveAudioSetup(Mp4Setup* setup, int track);

// Feeds one G.711 frame to the channel's transcoder (opened on first use with the configured
// law; who names the channel in log lines). Returns the number of packets now in ch->opus.
int LiveAudioTranscode(LiveAudioChannel* ch, const char* who, const uint8_t* g711, int len,
                       uint64_t capture_us);

// Writes the transcoder's n packets to one Opus viewer's session, dropping those that would
// put the audio more than kLiveAudioLeadMs ahead of the video. Returns the number written.
int LiveAudioWriteOpus(int session, const AudioTranscoder& opus, int n);

// After a video sample: silence up to the video's end when the viewer has no real audio
// (missing), else only down to kLiveAudioLagMs behind it. silent_aac is the 512-byte ADTS
// frame of silence used by AAC tracks. Returns the number of filler samples written.
int LiveAudioFill(int session, bool missing, const uint8_t* silent_aac, int silent_aac_len);

// Whether "protocol.mp4.g711_audio" asks for Opus, and the configured G.711 law.
bool LiveAudioOpusForG711();
G711Law LiveAudioG711Law();
