// MP4 writer: H.264 frames (Annex B, 00 00 00 01 start codes) and AAC frames (7-byte ADTS
// head) into ISO base media files, in two forms.
//  - Stream form (setup.stream_form 1): Mp4Init hands the initialization segment (ftyp+moov)
//    to the output callback as kind 1; then every video sample closes the open fragment and
//    hands sidx+moof+mdat (one video sample and the audio samples written after it) as kind 2.
//    Live delivery uses Mp4WriteVideoSampleAt instead: the segment of a sample leaves at once
//    (with the audio written before it), its decode time given by the caller.
//  - File form (Mp4FileCreate): a progressive file "ftyp mdat moov", moov written at close.
// The writer never modifies the caller's frame bytes: the Annex B to length-prefixed
// conversion happens while the sample is copied into the writer's own buffer, so one frame
// can be handed to several sessions (one per viewer) in turn.
//
// Decode times: each track's fragment decode time (tfdt) and the sidx earliest presentation
// time are written in their 32-bit form while they fit and in their 64-bit form (version 1)
// from the first fragment where they would wrap (a 90 kHz video track after 13.25 hours).
//
// Threads: the session and file tables are shared by all callers; claiming and releasing an
// entry happen under the writer's one lock. A session is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int kMp4MaxSessions = 100;
constexpr int kMp4MaxFiles = 100;
constexpr size_t kMp4WorkBufferBytes = 256 * 1024;  // per stream-form session
constexpr size_t kMp4SpsRoom = 64;
constexpr size_t kMp4PpsRoom = 8;
constexpr size_t kMp4AudioConfigRoom = 8;
constexpr size_t kMp4MaxPathChars = 127;
constexpr int kMp4MaxAudioPerFragment = 5;     // AAC samples in one media segment
constexpr int kMp4MaxOpusPerFragment = 64;     // Opus packets in one media segment (1.28 s)
constexpr size_t kMp4OpusMaxPacketBytes = 512; // largest Opus packet the writer takes
constexpr uint32_t kMp4OpusTimescale = 48000;  // Opus tracks always count 48 kHz samples

// Audio codecs of the audio track (Mp4Setup::audio_codec).
constexpr uint8_t kMp4AudioAac = 0;   // mp4a/esds; samples are ADTS frames, fixed duration
constexpr uint8_t kMp4AudioOpus = 1;  // Opus/dOps; samples are Opus packets with durations
constexpr const char* kMp4WriterVersion = "20170329A";

// Output callback kinds.
constexpr int kMp4KindInit = 1;     // ftyp + moov
constexpr int kMp4KindSegment = 2;  // sidx + moof + mdat

// Result codes.
constexpr int kMp4ErrIndex = -1;      // session index outside 0..99
constexpr int kMp4ErrNotInUse = -2;   // session not in use
constexpr int kMp4ErrMemory = -3;     // work buffer could not be allocated
constexpr int kMp4ErrNoSession = -4;  // all 100 sessions in use
constexpr int kMp4ErrHandle = -5;     // unknown file handle
constexpr int kMp4ErrSetup = -6;      // SPS/PPS/config length beyond the setup's room

// The session description, copied by Mp4Init / Mp4FileCreate.
struct Mp4Setup {
    uint32_t video_timescale = 90000;
    uint32_t default_frame_rate = 10;   // trex default duration = timescale / rate
    uint32_t width = 640;
    uint32_t height = 480;
    uint16_t sps_len = 0;               // at most kMp4SpsRoom
    uint8_t sps[kMp4SpsRoom] = {};      // without start code
    uint16_t pps_len = 0;               // at most kMp4PpsRoom
    uint8_t pps[kMp4PpsRoom] = {};      // without start code
    uint32_t audio_sample_rate = 0;     // 0 = no audio track
    uint32_t audio_samples_per_frame = 1024;
    uint8_t audio_config_len = 3;       // one more than the config bytes used
    uint8_t audio_config[kMp4AudioConfigRoom] = {0x15, 0x88, 0x00};
    uint8_t stream_form = 1;            // 1 fragmented with callback, 0 progressive file
    // Opus (stream form only): audio_sample_rate must be kMp4OpusTimescale and
    // audio_samples_per_frame the usual packet duration (960 = 20 ms); the sample entry is
    // "Opus" with a dOps box declaring the encoder delay and the rate of the source audio.
    uint8_t audio_codec = kMp4AudioAac;
    uint8_t opus_channels = 1;
    uint16_t opus_pre_skip = 0;         // encoder delay, 48 kHz samples, dropped by players
    uint32_t opus_input_rate = 8000;    // rate of the audio before encoding (informational)
};

// Receives the writer's output: kind kMp4KindInit or kMp4KindSegment; bytes valid only during
// the call. The result is not used.
typedef int (*Mp4OutputCallback)(int session, int kind, const uint8_t* data, int len,
                                 void* arg);

// Starts a stream-form session and emits the initialization segment through cb before
// returning. Returns the session index 0..99, or kMp4ErrNoSession / kMp4ErrMemory /
// kMp4ErrSetup.
int Mp4Init(const Mp4Setup* setup, Mp4OutputCallback cb, void* arg);
// One H.264 frame (Annex B). duration in video timescale units. 0, or kMp4ErrIndex /
// kMp4ErrNotInUse. A sample that does not fit the work buffer is dropped (still 0).
int Mp4WriteVideoSample(int session, const uint8_t* frame, int len, uint32_t duration,
                        int key_frame);
// Stream form, for live delivery: one H.264 frame (Annex B) whose media segment is handed to
// the callback before returning, instead of waiting for the next sample. decode_time is the
// sample's exact decode time (video timescale units; raised to one past the previous segment's
// when it is not later); duration is the caller's estimate of how long it lasts (its trun
// duration and the sidx subsegment duration). The next call's decode time absorbs any
// difference, so decode times never drift. Audio samples written after this call travel in the
// next segment. 0, or kMp4ErrIndex / kMp4ErrNotInUse; an empty sample, a zero duration or a
// sample too large for the work buffer is dropped (still 0).
int Mp4WriteVideoSampleAt(int session, const uint8_t* frame, int len, uint64_t decode_time,
                          uint32_t duration, int key_frame);
// One AAC frame with its 7-byte ADTS head; duration is ignored (samples per frame is used).
int Mp4WriteAudioSample(int session, const uint8_t* frame, int len, uint32_t duration);
// One raw audio sample (an Opus packet, or an AAC frame without ADTS head) lasting duration
// units of the audio timescale. Joins the open fragment; dropped (still 0) when no fragment is
// open, the fragment is full or the packet is larger than kMp4OpusMaxPacketBytes (Opus).
int Mp4WriteAudioPacket(int session, const uint8_t* packet, int len, uint32_t duration);
// How far the audio track ends behind the video track, in audio timescale units (negative:
// audio ahead), counting the open fragment's video sample and staged audio. 0 for a bad session
// or a setup without audio.
int64_t Mp4AudioLag(int session);
// Writes copies of one filler sample (ADTS AAC frame for AAC setups, raw packet of `duration`
// units for Opus) while the audio lag is above keep_lag and the open fragment has room.
// Returns the number written. The filler is paced by audio samples, not by video frames.
int Mp4FillAudio(int session, const uint8_t* frame, int len, uint32_t duration,
                 int64_t keep_lag);
// Ends a session; the stream form first emits the open fragment. 0 or kMp4ErrIndex /
// kMp4ErrNotInUse.
int Mp4Quit(int session);

// Progressive file. Returns an opaque non-zero handle, 0 when no file slot or session is free,
// the setup is bad or the file cannot be created (truncated if it exists). path is used as
// given (callers map it through PlatformPath) and is at most kMp4MaxPathChars characters.
typedef int Mp4FileHandle;
Mp4FileHandle Mp4FileCreate(const char* path, const Mp4Setup* setup);
int Mp4FileWriteVideoSample(Mp4FileHandle file, const uint8_t* frame, int len,
                            uint32_t duration, int key_frame);   // 0 or kMp4ErrHandle
int Mp4FileWriteAudioSample(Mp4FileHandle file, const uint8_t* frame, int len,
                            uint32_t duration);                  // 0 or kMp4ErrHandle
// Writes the moov, closes the file and ends the session. 0 or kMp4ErrHandle.
int Mp4FileClose(Mp4FileHandle file);

// Duration (video timescale units) for the next video sample of a stream at fps frames per
// second, so that the track's time stays on the exact grid of k * timescale / fps: 3000 for
// 30 fps at 90 kHz, 12857 or 12858 for 7 fps. fps below 1 counts as 1. 0 for a bad session.
uint32_t Mp4NextVideoDuration(int session, int fps);

// The audio codec of a stream-form session (kMp4AudioAac / kMp4AudioOpus), -1 without audio
// track or for a bad session.
int Mp4AudioCodec(int session);

// Number of sessions in use (diagnostics and tests).
int Mp4SessionsInUse();
