// MP4 writer: fragmented stream form (initialization segment + one media segment per video
// frame, handed to an output callback) and progressive file form (ftyp, mdat, moov at the end).
//
// Threads: any. The session table and the file table are shared by all callers (playback
// reader threads, live delivery on device threads); gMp4Lock guards claiming and releasing
// entries (the in_use marks and the file slots' session links). Everything else in a session
// belongs to the one thread that created it and is used without a lock.
//
// Sample conversion: Annex B (00 00 01 / 00 00 00 01 start codes) to 4-byte big-endian NAL
// lengths, done while copying the frame into the writer's own buffer; the caller's bytes are
// never modified, so one frame can feed several sessions. Every start code is converted
// (SPS, PPS, SEI, IDR, slices alike), which gives the SPS-PPS-IDR key frame and the
// single-slice frame the expected layout and also keeps frames with other NAL units intact.
//
// Audio tracks: AAC (mp4a/esds, every sample lasting the setup's samples per frame) or Opus
// (Opus/dOps, stream form only, every packet with its own duration at 48 kHz). AAC media
// segments keep their fixed moof size (216 bytes, a free box filling the rest); Opus ones are
// as large as their up to 64 packets need. The headers of a segment are written right in front
// of its video sample, whose place in the work buffer is fixed: the sidx starts as far into the
// reserved area as the 64-bit decode-time forms leave free.
//
// Not done here: no socket or path handling (callers map paths through PlatformPath), no
// B-frame composition offsets (the vehicles send none), no Opus in the file form.
#include "mp4/pack_mp4.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/clock.h"
#include "foundation/log.h"
#include "foundation/mutex.h"

namespace {

constexpr uint32_t kMp4EpochOffsetSec = 2082844800;  // 1904-01-01 to 1970-01-01
constexpr size_t kFtypBytes = 28;
constexpr size_t kSidxBytes = 44;
constexpr size_t kMfhdBytes = 16;
constexpr size_t kTrafFixedBytes = 8 + 16 + 16 + 20;  // traf, tfhd, tfdt, trun without samples
constexpr size_t kTrunSampleBytes = 12;                // duration, size, flags
constexpr size_t kMoofVideoBytes = 8 + kMfhdBytes + kTrafFixedBytes + kTrunSampleBytes;
constexpr size_t kMoofAudioBytes =
    kMoofVideoBytes + kTrafFixedBytes + kTrunSampleBytes * kMp4MaxAudioPerFragment;
constexpr size_t kMdatHeadBytes = 8;
constexpr size_t kWideExtraBytes = 8 + 4 + 4;  // sidx v1 (+8), two tfdt v1 (+4 each)
constexpr size_t kAudioTrafFixedBytes = kTrafFixedBytes;
constexpr int kMaxAudioSlots = kMp4MaxOpusPerFragment;
constexpr size_t kOpusEntryBytes = 8 + 28 + 19;  // sample entry head, audio fields, dOps
constexpr size_t kDopsBytes = 8 + 1 + 1 + 2 + 4 + 2 + 1;
constexpr size_t kMaxMoovBytes = 4096;  // stream-form moov; SPS/PPS bounded by the setup
constexpr size_t kAdtsHeadBytes = 7;
constexpr size_t kAdtsCrcHeadBytes = 9;
constexpr uint64_t kMaxFileBytes = 0xFFFFFFF0ULL;  // stco holds 32-bit offsets

static_assert(kMoofVideoBytes == 96, "moof without audio is 96 bytes");
static_assert(kMoofAudioBytes == 216, "moof with five audio samples is 216 bytes");
static_assert(kSidxBytes == 8 + 4 + 4 + 4 + 4 + 4 + 2 + 2 + 12, "sidx layout");
static_assert(kDopsBytes == 19, "dOps with channel mapping family 0 is 19 bytes");
static_assert(kOpusEntryBytes == 8 + 6 + 2 + 8 + 2 + 2 + 2 + 2 + 4 + kDopsBytes, "Opus entry");
static_assert(kMp4MaxAudioPerFragment <= kMaxAudioSlots, "audio slots");

// trun flags: data offset present, sample duration, sample size and sample flags present.
constexpr uint32_t kTrunFlags = 0x000001 | 0x000100 | 0x000200 | 0x000400;
constexpr uint32_t kSampleFlagsKey = 0x02000000;     // depends on no other sample
constexpr uint32_t kSampleFlagsDelta = 0x00010000;   // non-sync sample
constexpr uint32_t kTfhdDefaultBaseIsMoof = 0x020000;

struct Session {
    std::atomic<bool> in_use{false};
    bool file_form = false;
    Mp4Setup setup{};
    Mp4OutputCallback cb = nullptr;
    void* arg = nullptr;
    uint32_t creation = 0;  // seconds since 1904

    // Stream form.
    uint8_t* work = nullptr;  // kMp4WorkBufferBytes
    size_t moof_bytes = 0;    // fixed moof size for this setup
    size_t video_room_begin = 0;
    size_t audio_stage_begin = 0;
    uint64_t video_dt = 0;
    uint64_t audio_dt = 0;
    uint64_t video_sum = 0;  // sum of all video sample durations written (the track's length)
    uint32_t sequence = 0;
    uint32_t latest_duration = 0;
    bool fragment_open = false;
    bool frag_has_video = false;   // false: open for audio only (behind an emitted sample)
    bool emitted_any = false;      // Mp4WriteVideoSampleAt: a fragment went out
    uint64_t last_emitted_dt = 0;  // its video decode time
    uint32_t frag_video_size = 0;
    uint32_t frag_video_duration = 0;
    bool frag_key = false;
    int frag_audio_count = 0;
    uint32_t frag_audio_bytes = 0;
    uint32_t frag_audio_sizes[kMaxAudioSlots] = {};
    uint32_t frag_audio_durations[kMaxAudioSlots] = {};
    uint64_t frag_audio_total = 0;  // sum of the staged durations
    int audio_cap = 0;              // audio samples one fragment takes
    bool fixed_moof = true;         // AAC: moof padded to moof_bytes (+ the wide forms)

    // File form.
    FILE* file = nullptr;
    bool file_error = false;
    uint64_t file_end = 0;  // next append offset
    std::vector<uint8_t> scratch;
    std::vector<uint32_t> video_sizes;
    std::vector<uint32_t> video_offsets;
    std::vector<uint32_t> key_numbers;
    std::vector<uint32_t> audio_sizes;
    std::vector<uint32_t> audio_offsets;
    uint64_t total_video_duration = 0;
    uint32_t last_video_duration = 0;
};

struct FileSlot {
    bool in_use = false;
    int generation = 0;
    int session = -1;
    char path[kMp4MaxPathChars + 1] = {};
};

OSA_MutexHndl gMp4Lock;
Session gSessions[kMp4MaxSessions];
FileSlot gFiles[kMp4MaxFiles];

// ---------------------------------------------------------------------------------------------
// Sample conversion

size_t FindStartCode(const uint8_t* p, size_t len, size_t from, size_t* code_len)
{
    size_t i = from;
    while (i + 3 <= len) {
        const void* hit = std::memchr(p + i + 2, 0x01, len - i - 2);
        if (hit == nullptr) {
            return len;
        }
        size_t k = size_t(static_cast<const uint8_t*>(hit) - p);  // position of the 01
        if (p[k - 1] == 0 && p[k - 2] == 0) {
            size_t start = k - 2;
            if (start > from && p[start - 1] == 0) {
                *code_len = 4;
                return start - 1;
            }
            *code_len = 3;
            return start;
        }
        i = k - 1;
    }
    return len;
}

// Upper bound of a converted frame: every 3-byte start code grows by one byte, a frame without
// a leading start code gains a 4-byte length.
size_t ConvertedBound(size_t len) { return len + len / 3 + 8; }

// Writes the frame as 4-byte-length-prefixed NAL units into dst (capacity cap). Returns the
// converted size, or 0 when the frame holds no NAL bytes or does not fit.
size_t ConvertAnnexB(const uint8_t* src, size_t len, uint8_t* dst, size_t cap)
{
    size_t code_len = 0;
    size_t pos = FindStartCode(src, len, 0, &code_len);
    size_t out = 0;
    if (pos != 0) {
        // No leading start code: the bytes before the first start code form one NAL unit.
        pos = 0;
        code_len = 0;
    }
    while (pos < len) {
        size_t nal = pos + code_len;
        size_t next_len = 0;
        size_t next = FindStartCode(src, len, nal, &next_len);
        size_t n = next - nal;
        if (n > 0) {
            if (out + 4 + n > cap) {
                return 0;
            }
            PutU32BE(dst + out, uint32_t(n));
            std::memcpy(dst + out + 4, src + nal, n);
            out += 4 + n;
        }
        pos = next;
        code_len = next_len;
    }
    return out;
}

// ADTS head length of an AAC frame: 7, or 9 with CRC; 7 when no sync word (taken as given).
size_t AdtsHeadLen(const uint8_t* p, size_t len)
{
    if (len >= 2 && p[0] == 0xFF && (p[1] & 0xF0) == 0xF0 && (p[1] & 0x01) == 0) {
        return kAdtsCrcHeadBytes;
    }
    return kAdtsHeadBytes;
}

// ---------------------------------------------------------------------------------------------
// Box helpers

size_t BoxBegin(ByteWriter& w, const char* type)
{
    size_t at = w.pos();
    w.U32BE(0);
    w.Bytes(type, 4);
    return at;
}

void BoxEnd(ByteWriter& w, size_t at)
{
    if (w.ok()) {
        PutU32BE(w.at(at), uint32_t(w.pos() - at));
    }
}

void FullBoxHead(ByteWriter& w, uint8_t version, uint32_t flags)
{
    w.U32BE((uint32_t(version) << 24) | (flags & 0xFFFFFF));
}

void Matrix(ByteWriter& w)
{
    // Identity: a=1.0, d=1.0 (16.16), w=1.0 (2.30).
    const uint32_t m[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
    for (uint32_t v : m) {
        w.U32BE(v);
    }
}

// Durations and tables of one moov; empty tables in the stream form.
struct TrackTables {
    uint32_t tkhd_duration = 0;
    uint32_t mdhd_duration = 0;
    uint32_t stts_count = 0;
    uint32_t stts_delta = 0;
    const std::vector<uint32_t>* sizes = nullptr;
    const std::vector<uint32_t>* offsets = nullptr;
    const std::vector<uint32_t>* keys = nullptr;
};

// ftyp (28): size, "ftyp", major brand, minor version 0, three compatible brands.
void WriteFtyp(ByteWriter& w, const char* major, const char* c1, const char* c2, const char* c3)
{
    size_t b = BoxBegin(w, "ftyp");
    w.Bytes(major, 4);
    w.U32BE(0);
    w.Bytes(c1, 4);
    w.Bytes(c2, 4);
    w.Bytes(c3, 4);
    BoxEnd(w, b);
}

// mvhd (108): ver/flags, creation, modification, timescale, duration, rate 1.0, volume 1.0,
// 10 reserved, matrix (36), pre-defined (24), next track id.
void WriteMvhd(ByteWriter& w, const Session& s, uint32_t modification, uint32_t duration)
{
    size_t b = BoxBegin(w, "mvhd");
    FullBoxHead(w, 0, 0);
    w.U32BE(s.creation);
    w.U32BE(modification);
    w.U32BE(s.setup.video_timescale);
    w.U32BE(duration);
    w.U32BE(0x00010000);
    w.U16BE(0x0100);
    w.Zeros(10);
    Matrix(w);
    w.Zeros(24);
    w.U32BE(s.setup.audio_sample_rate != 0 ? 3 : 2);
    BoxEnd(w, b);
}

// tkhd (92): ver/flags 1 (enabled), creation, modification, track id, reserved, duration,
// 8 reserved, layer, alternate group, volume, reserved, matrix (36), width, height (16.16).
void WriteTkhd(ByteWriter& w, const Session& s, uint32_t modification, uint32_t track,
               uint32_t duration, uint32_t width, uint32_t height)
{
    size_t b = BoxBegin(w, "tkhd");
    FullBoxHead(w, 0, 0x000001);
    w.U32BE(s.creation);
    w.U32BE(modification);
    w.U32BE(track);
    w.U32BE(0);
    w.U32BE(duration);
    w.Zeros(8);
    w.U16BE(0);
    w.U16BE(0);
    w.U16BE(0x0100);
    w.U16BE(0);
    Matrix(w);
    w.U32BE(width << 16);
    w.U32BE(height << 16);
    BoxEnd(w, b);
}

// mdhd (32): ver/flags, creation, modification, timescale, duration, language "und", 0.
void WriteMdhd(ByteWriter& w, const Session& s, uint32_t modification, uint32_t timescale,
               uint32_t duration)
{
    size_t b = BoxBegin(w, "mdhd");
    FullBoxHead(w, 0, 0);
    w.U32BE(s.creation);
    w.U32BE(modification);
    w.U32BE(timescale);
    w.U32BE(duration);
    w.U16BE(0x55C4);
    w.U16BE(0);
    BoxEnd(w, b);
}

// hdlr (33): ver/flags, pre-defined, handler type, 12 reserved, empty name.
void WriteHdlr(ByteWriter& w, const char* handler)
{
    size_t b = BoxBegin(w, "hdlr");
    FullBoxHead(w, 0, 0);
    w.U32BE(0);
    w.Bytes(handler, 4);
    w.Zeros(12);
    w.U8(0);
    BoxEnd(w, b);
}

// dinf (36) / dref (28): one "url " entry with flags 1 (media in this file).
void WriteDinf(ByteWriter& w)
{
    size_t d = BoxBegin(w, "dinf");
    size_t r = BoxBegin(w, "dref");
    FullBoxHead(w, 0, 0);
    w.U32BE(1);
    size_t u = BoxBegin(w, "url ");
    FullBoxHead(w, 0, 1);
    BoxEnd(w, u);
    BoxEnd(w, r);
    BoxEnd(w, d);
}

// avc1 sample entry with its avcC.
void WriteAvc1(ByteWriter& w, const Mp4Setup& st)
{
    size_t b = BoxBegin(w, "avc1");
    w.Zeros(6);
    w.U16BE(1);
    w.Zeros(16);
    w.U16BE(uint16_t(st.width));
    w.U16BE(uint16_t(st.height));
    w.U32BE(0x00480000);
    w.U32BE(0x00480000);
    w.U32BE(0);
    w.U16BE(1);
    uint8_t compressor[32] = {};
    compressor[0] = 14;
    std::memcpy(compressor + 1, "JVT/AVC Coding", 14);
    w.Bytes(compressor, sizeof compressor);
    w.U16BE(0x0018);
    w.U16BE(0x0000);
    size_t c = BoxBegin(w, "avcC");
    w.U8(1);
    w.U8(st.sps_len > 1 ? st.sps[1] : 0);
    w.U8(st.sps_len > 2 ? st.sps[2] : 0);
    w.U8(st.sps_len > 3 ? st.sps[3] : 0);
    w.U8(0xFF);
    w.U8(0xE1);
    w.U16BE(st.sps_len);
    w.Bytes(st.sps, st.sps_len);
    w.U8(1);
    w.U16BE(st.pps_len);
    w.Bytes(st.pps, st.pps_len);
    BoxEnd(w, c);
    BoxEnd(w, b);
}

// mp4a sample entry with its esds; descriptor lengths are single bytes.
void WriteMp4a(ByteWriter& w, const Mp4Setup& st)
{
    size_t cfg = st.audio_config_len > 0 ? st.audio_config_len - 1u : 0u;
    if (cfg > kMp4AudioConfigRoom) {
        cfg = kMp4AudioConfigRoom;
    }
    size_t b = BoxBegin(w, "mp4a");
    w.Zeros(6);
    w.U16BE(1);
    w.Zeros(8);
    w.U16BE(1);   // channel count: the AAC configuration is mono
    w.U16BE(16);
    w.U16BE(0);
    w.U16BE(0);
    w.U32BE(st.audio_sample_rate << 16);
    size_t e = BoxBegin(w, "esds");
    FullBoxHead(w, 0, 0);
    w.U8(0x03);
    w.U8(uint8_t(3 + 2 + 13 + 2 + cfg + 3));
    w.U16BE(0);  // ES id
    w.U8(0);     // flags
    w.U8(0x04);
    w.U8(uint8_t(13 + 2 + cfg));
    w.U8(0x40);  // MPEG-4 audio
    w.U8(0x15);  // audio stream
    w.U8(0x00);
    w.U16BE(0x0600);  // buffer size 0x000600 (24 bits)
    w.U32BE(64000);
    w.U32BE(64000);
    w.U8(0x05);
    w.U8(uint8_t(cfg));
    w.Bytes(st.audio_config, cfg);
    w.U8(0x06);
    w.U8(1);
    w.U8(2);
    BoxEnd(w, e);
    BoxEnd(w, b);
}

// Opus sample entry (55 bytes): the audio sample entry fields (6 reserved, data reference
// index 1, 8 reserved, channel count, sample size 16, pre-defined 0, reserved 0, sample rate
// 48000 as 16.16), then dOps (19):
//   offset size field
//   0      4    box size 19
//   4      4    "dOps"
//   8      1    version 0
//   9      1    output channel count
//   10     2    pre-skip (48 kHz samples)
//   12     4    input sample rate (Hz)
//   16     2    output gain 0 (Q7.8 dB)
//   18     1    channel mapping family 0 (mono or stereo, no table)
void WriteOpus(ByteWriter& w, const Mp4Setup& st)
{
    size_t b = BoxBegin(w, "Opus");
    w.Zeros(6);
    w.U16BE(1);
    w.Zeros(8);
    w.U16BE(st.opus_channels);
    w.U16BE(16);
    w.U16BE(0);
    w.U16BE(0);
    w.U32BE(kMp4OpusTimescale << 16);
    size_t d = BoxBegin(w, "dOps");
    w.U8(0);
    w.U8(st.opus_channels);
    w.U16BE(st.opus_pre_skip);
    w.U32BE(st.opus_input_rate);
    w.U16BE(0);
    w.U8(0);
    BoxEnd(w, d);
    BoxEnd(w, b);
}

void WriteSampleTables(ByteWriter& w, const TrackTables& t, bool video)
{
    size_t b = BoxBegin(w, "stts");
    FullBoxHead(w, 0, 0);
    if (t.stts_count > 0) {
        w.U32BE(1);
        w.U32BE(t.stts_count);
        w.U32BE(t.stts_delta);
    } else {
        w.U32BE(0);
    }
    BoxEnd(w, b);

    size_t n = t.sizes ? t.sizes->size() : 0;
    b = BoxBegin(w, "stsc");
    FullBoxHead(w, 0, 0);
    if (n > 0) {
        w.U32BE(1);
        w.U32BE(1);
        w.U32BE(1);
        w.U32BE(1);
    } else {
        w.U32BE(0);
    }
    BoxEnd(w, b);

    b = BoxBegin(w, "stsz");
    FullBoxHead(w, 0, 0);
    w.U32BE(0);
    w.U32BE(uint32_t(n));
    for (size_t i = 0; i < n; ++i) {
        w.U32BE((*t.sizes)[i]);
    }
    BoxEnd(w, b);

    b = BoxBegin(w, "stco");
    FullBoxHead(w, 0, 0);
    w.U32BE(uint32_t(n));
    for (size_t i = 0; i < n; ++i) {
        w.U32BE((*t.offsets)[i]);
    }
    BoxEnd(w, b);

    if (video) {
        size_t k = t.keys ? t.keys->size() : 0;
        b = BoxBegin(w, "stss");
        FullBoxHead(w, 0, 0);
        w.U32BE(uint32_t(k));
        for (size_t i = 0; i < k; ++i) {
            w.U32BE((*t.keys)[i]);
        }
        BoxEnd(w, b);
    }
}

void WriteTrak(ByteWriter& w, const Session& s, uint32_t modification, bool video,
               const TrackTables& t)
{
    const Mp4Setup& st = s.setup;
    size_t trak = BoxBegin(w, "trak");
    if (video) {
        WriteTkhd(w, s, modification, 1, t.tkhd_duration, st.width, st.height);
    } else {
        WriteTkhd(w, s, modification, 2, t.tkhd_duration, 0, 0);
    }
    size_t mdia = BoxBegin(w, "mdia");
    WriteMdhd(w, s, modification, video ? st.video_timescale : st.audio_sample_rate,
              t.mdhd_duration);
    WriteHdlr(w, video ? "vide" : "soun");
    size_t minf = BoxBegin(w, "minf");
    if (video) {
        size_t v = BoxBegin(w, "vmhd");
        FullBoxHead(w, 0, 1);
        w.Zeros(8);
        BoxEnd(w, v);
    } else {
        size_t m = BoxBegin(w, "smhd");
        FullBoxHead(w, 0, 0);
        w.U32BE(0);
        BoxEnd(w, m);
    }
    WriteDinf(w);
    size_t stbl = BoxBegin(w, "stbl");
    size_t stsd = BoxBegin(w, "stsd");
    FullBoxHead(w, 0, 0);
    w.U32BE(1);
    if (video) {
        WriteAvc1(w, st);
    } else if (st.audio_codec == kMp4AudioOpus) {
        WriteOpus(w, st);
    } else {
        WriteMp4a(w, st);
    }
    BoxEnd(w, stsd);
    WriteSampleTables(w, t, video);
    BoxEnd(w, stbl);
    BoxEnd(w, minf);
    BoxEnd(w, mdia);
    BoxEnd(w, trak);
}

// mvex: mehd (16), trex (32) per track, trep (16) per track.
void WriteMvex(ByteWriter& w, const Session& s)
{
    const Mp4Setup& st = s.setup;
    bool audio = st.audio_sample_rate != 0;
    size_t b = BoxBegin(w, "mvex");
    size_t m = BoxBegin(w, "mehd");
    FullBoxHead(w, 0, 0);
    w.U32BE(0);
    BoxEnd(w, m);
    for (uint32_t track = 1; track <= (audio ? 2u : 1u); ++track) {
        size_t t = BoxBegin(w, "trex");
        FullBoxHead(w, 0, 0);
        w.U32BE(track);
        w.U32BE(1);
        if (track == 1) {
            w.U32BE(st.default_frame_rate ? st.video_timescale / st.default_frame_rate : 0);
        } else {
            w.U32BE(st.audio_samples_per_frame);
        }
        w.U32BE(0);
        w.U32BE(0x02000000);
        BoxEnd(w, t);
    }
    for (uint32_t track = 1; track <= (audio ? 2u : 1u); ++track) {
        size_t t = BoxBegin(w, "trep");
        FullBoxHead(w, 0, 0);
        w.U32BE(track);
        BoxEnd(w, t);
    }
    BoxEnd(w, b);
}

void WriteMoov(ByteWriter& w, const Session& s, bool with_mvex, uint32_t movie_duration,
               const TrackTables& video, const TrackTables& audio)
{
    uint32_t now = uint32_t(ClockNow()) + kMp4EpochOffsetSec;
    size_t b = BoxBegin(w, "moov");
    WriteMvhd(w, s, now, movie_duration);
    if (with_mvex) {
        WriteMvex(w, s);
    }
    WriteTrak(w, s, now, true, video);
    if (s.setup.audio_sample_rate != 0) {
        WriteTrak(w, s, now, false, audio);
    }
    BoxEnd(w, b);
}

bool SetupValid(const Mp4Setup* st)
{
    if (st == nullptr || st->sps_len > kMp4SpsRoom || st->pps_len > kMp4PpsRoom ||
        st->audio_config_len > kMp4AudioConfigRoom + 1 || st->video_timescale == 0) {
        return false;
    }
    if (st->audio_sample_rate != 0 && st->audio_codec == kMp4AudioOpus &&
        (st->stream_form != 1 || st->audio_sample_rate != kMp4OpusTimescale ||
         st->audio_samples_per_frame == 0 || st->opus_channels < 1 || st->opus_channels > 2)) {
        return false;
    }
    if (st->audio_codec != kMp4AudioAac && st->audio_codec != kMp4AudioOpus) {
        return false;
    }
    // The audio staging area must leave room for video.
    if (st->audio_sample_rate != 0 && st->audio_codec == kMp4AudioAac &&
        (st->audio_samples_per_frame == 0 ||
         size_t(st->audio_samples_per_frame) * kMp4MaxAudioPerFragment >
             kMp4WorkBufferBytes / 4)) {
        return false;
    }
    return true;
}

int ClaimSession(const Mp4Setup* setup, bool file_form)
{
    OsaLock lock(&gMp4Lock);
    for (int i = 0; i < kMp4MaxSessions; ++i) {
        Session& s = gSessions[i];
        if (!s.in_use.load()) {
            s.file_form = file_form;
            s.setup = *setup;
            s.cb = nullptr;
            s.arg = nullptr;
            s.creation = uint32_t(ClockNow()) + kMp4EpochOffsetSec;
            s.video_dt = 0;
            s.audio_dt = 0;
            s.video_sum = 0;
            s.sequence = 0;
            s.latest_duration = 0;
            s.fragment_open = false;
            s.frag_has_video = false;
            s.emitted_any = false;
            s.last_emitted_dt = 0;
            s.frag_audio_count = 0;
            s.frag_audio_bytes = 0;
            s.frag_audio_total = 0;
            s.file = nullptr;
            s.file_error = false;
            s.file_end = 0;
            s.video_sizes.clear();
            s.video_offsets.clear();
            s.key_numbers.clear();
            s.audio_sizes.clear();
            s.audio_offsets.clear();
            s.total_video_duration = 0;
            s.last_video_duration = 0;
            s.in_use.store(true);
            return i;
        }
    }
    return kMp4ErrNoSession;
}

void ReleaseSession(int index)
{
    Session& s = gSessions[index];
    std::free(s.work);
    s.work = nullptr;
    std::vector<uint8_t>().swap(s.scratch);
    std::vector<uint32_t>().swap(s.video_sizes);
    std::vector<uint32_t>().swap(s.video_offsets);
    std::vector<uint32_t>().swap(s.key_numbers);
    std::vector<uint32_t>().swap(s.audio_sizes);
    std::vector<uint32_t>().swap(s.audio_offsets);
    OsaLock lock(&gMp4Lock);
    s.in_use.store(false);
}

int CheckSession(int index)
{
    if (index < 0 || index >= kMp4MaxSessions) {
        return kMp4ErrIndex;
    }
    if (!gSessions[index].in_use.load() || gSessions[index].file_form) {
        return kMp4ErrNotInUse;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Stream form

// sidx (44, or 52 in version 1): ver/flags, reference id 1, timescale, earliest presentation
// time (32 or 64 bits), first offset (32 or 64 bits), reserved, reference count 1,
// type|referenced size, subsegment duration, SAP bits.
// moof: mfhd (16), video traf (72, +4 with a 64-bit tfdt), audio traf (60 + 12 per sample,
// +4 with a 64-bit tfdt); AAC segments: a free box fills the moof to its fixed size.
// tfdt (16 or 20): ver/flags, base media decode time (32 or 64 bits).
constexpr uint64_t kU32Max = 0xFFFFFFFFULL;

void WriteTfdt(ByteWriter& w, uint64_t t)
{
    size_t b = BoxBegin(w, "tfdt");
    if (t > kU32Max) {
        FullBoxHead(w, 1, 0);
        w.U64BE(t);
    } else {
        FullBoxHead(w, 0, 0);
        w.U32BE(uint32_t(t));
    }
    BoxEnd(w, b);
}

void EmitFragment(int index, Session& s)
{
    const Mp4Setup& st = s.setup;
    uint8_t* buf = s.work;
    size_t video_at = s.video_room_begin;
    bool audio = s.frag_audio_count > 0;
    bool sidx_wide = s.video_dt > kU32Max;
    size_t video_tfdt = s.video_dt > kU32Max ? 4 : 0;
    size_t audio_tfdt = st.audio_sample_rate != 0 && s.audio_dt > kU32Max ? 4 : 0;
    size_t moof = 8 + kMfhdBytes + kTrafFixedBytes + kTrunSampleBytes + video_tfdt;
    if (audio) {
        moof += kAudioTrafFixedBytes + audio_tfdt + kTrunSampleBytes * size_t(s.frag_audio_count);
    }
    if (s.fixed_moof) {
        size_t target = s.moof_bytes + video_tfdt + audio_tfdt;
        if (target >= moof + 8) {
            moof = target;  // room for the free box
        }
    }
    size_t sidx_bytes = kSidxBytes + (sidx_wide ? 8 : 0);
    size_t head_bytes = sidx_bytes + moof + kMdatHeadBytes;
    size_t lead = video_at - head_bytes;
    // Audio moves from its staging area to right behind the video sample.
    if (audio) {
        std::memmove(buf + video_at + s.frag_video_size, buf + s.audio_stage_begin,
                     s.frag_audio_bytes);
    }
    uint32_t mdat_size = uint32_t(kMdatHeadBytes + s.frag_video_size + s.frag_audio_bytes);
    ByteWriter w(buf + lead, head_bytes);

    size_t sidx = BoxBegin(w, "sidx");
    FullBoxHead(w, sidx_wide ? 1 : 0, 0);
    w.U32BE(1);
    w.U32BE(st.video_timescale);
    if (sidx_wide) {
        w.U64BE(s.video_dt);
        w.U64BE(0);
    } else {
        w.U32BE(uint32_t(s.video_dt));
        w.U32BE(0);
    }
    w.U16BE(0);
    w.U16BE(1);
    w.U32BE(uint32_t(moof + mdat_size) & 0x7FFFFFFF);
    w.U32BE(s.frag_video_duration);
    w.U32BE(0x90000000);
    BoxEnd(w, sidx);

    size_t moof_at = BoxBegin(w, "moof");
    size_t mfhd = BoxBegin(w, "mfhd");
    FullBoxHead(w, 0, 0);
    w.U32BE(++s.sequence);
    BoxEnd(w, mfhd);

    size_t traf = BoxBegin(w, "traf");
    size_t tfhd = BoxBegin(w, "tfhd");
    FullBoxHead(w, 0, kTfhdDefaultBaseIsMoof);
    w.U32BE(1);
    BoxEnd(w, tfhd);
    WriteTfdt(w, s.video_dt);
    size_t trun = BoxBegin(w, "trun");
    FullBoxHead(w, 0, kTrunFlags);
    w.U32BE(1);
    w.U32BE(uint32_t(moof + kMdatHeadBytes));
    w.U32BE(s.frag_video_duration);
    w.U32BE(s.frag_video_size);
    w.U32BE(s.frag_key ? kSampleFlagsKey : kSampleFlagsDelta);
    BoxEnd(w, trun);
    BoxEnd(w, traf);

    if (audio) {
        traf = BoxBegin(w, "traf");
        tfhd = BoxBegin(w, "tfhd");
        FullBoxHead(w, 0, kTfhdDefaultBaseIsMoof);
        w.U32BE(2);
        BoxEnd(w, tfhd);
        WriteTfdt(w, s.audio_dt);
        trun = BoxBegin(w, "trun");
        FullBoxHead(w, 0, kTrunFlags);
        w.U32BE(uint32_t(s.frag_audio_count));
        w.U32BE(uint32_t(moof + kMdatHeadBytes + s.frag_video_size));
        for (int i = 0; i < s.frag_audio_count; ++i) {
            w.U32BE(s.frag_audio_durations[i]);
            w.U32BE(s.frag_audio_sizes[i]);
            w.U32BE(0);
        }
        BoxEnd(w, trun);
        BoxEnd(w, traf);
    }
    size_t used = w.pos() - moof_at;
    if (used + 8 <= moof) {
        size_t fr = BoxBegin(w, "free");
        w.Zeros(moof - used - 8);
        BoxEnd(w, fr);
    }
    BoxEnd(w, moof_at);
    size_t mdat = BoxBegin(w, "mdat");
    PutU32BE(w.at(mdat), mdat_size);

    if (w.ok() && w.pos() == head_bytes && s.cb != nullptr) {
        s.cb(index, kMp4KindSegment, buf + lead, int(head_bytes - kMdatHeadBytes + mdat_size),
             s.arg);
    }
    s.video_dt += s.latest_duration;
    s.audio_dt += s.frag_audio_total;
    s.fragment_open = false;
    s.frag_has_video = false;
    s.frag_audio_count = 0;
    s.frag_audio_bytes = 0;
    s.frag_audio_total = 0;
}

void AlignAudio(Session& s)
{
    const Mp4Setup& st = s.setup;
    uint64_t audio_tenths = s.audio_dt * 10 / st.audio_sample_rate;
    uint64_t video_tenths = s.video_dt * 10 / st.video_timescale;
    if (audio_tenths + 1 < video_tenths) {
        s.audio_dt = video_tenths * st.audio_sample_rate / 10;
    }
}

// ---------------------------------------------------------------------------------------------
// File form

int CheckFile(Mp4FileHandle handle)
{
    int slot = (handle & 0xFF) - 1;
    int generation = handle >> 8;
    if (handle <= 0 || slot < 0 || slot >= kMp4MaxFiles) {
        return -1;
    }
    OsaLock lock(&gMp4Lock);
    if (!gFiles[slot].in_use || gFiles[slot].generation != generation) {
        return -1;
    }
    return slot;
}

bool FileWriteAt(Session& s, uint64_t offset, const void* data, size_t n)
{
    if (s.file_error) {
        return false;
    }
    if (fseeko(s.file, off_t(offset), SEEK_SET) != 0 || fwrite(data, 1, n, s.file) != n) {
        s.file_error = true;
        PutLogs("**** PACK_MP4: write of %zu bytes at %llu failed: %s\n", n,
                static_cast<unsigned long long>(offset), strerror(errno));
        return false;
    }
    return true;
}

// Appends one sample behind the mdat and rewrites the mdat size (the data is in place before
// the size that counts it, so a torn file still has a consistent mdat).
bool FileAppend(Session& s, const uint8_t* data, size_t n, uint32_t* offset)
{
    if (s.file_end + n > kMaxFileBytes) {
        return false;
    }
    if (!FileWriteAt(s, s.file_end, data, n)) {
        return false;
    }
    *offset = uint32_t(s.file_end);
    s.file_end += n;
    uint8_t size[4];
    PutU32BE(size, uint32_t(s.file_end - kFtypBytes));
    return FileWriteAt(s, kFtypBytes, size, sizeof size);
}

}  // namespace

int Mp4Init(const Mp4Setup* setup, Mp4OutputCallback cb, void* arg)
{
    if (!SetupValid(setup)) {
        PutLogs("**** PACK_MP4: bad setup (sps %d, pps %d, timescale %u)\n",
                setup ? setup->sps_len : -1, setup ? setup->pps_len : -1,
                setup ? setup->video_timescale : 0);
        return kMp4ErrSetup;
    }
    int index = ClaimSession(setup, false);
    if (index < 0) {
        return index;
    }
    Session& s = gSessions[index];
    s.work = static_cast<uint8_t*>(std::malloc(kMp4WorkBufferBytes));
    if (s.work == nullptr) {
        PutLogs("PACK_MP4: fail of memory allocation for fragment header !!!\n");
        ReleaseSession(index);
        return kMp4ErrMemory;
    }
    s.cb = cb;
    s.arg = arg;
    bool audio = setup->audio_sample_rate != 0;
    bool opus = audio && setup->audio_codec == kMp4AudioOpus;
    s.fixed_moof = !opus;
    s.audio_cap = !audio ? 0 : (opus ? kMp4MaxOpusPerFragment : kMp4MaxAudioPerFragment);
    s.moof_bytes = !audio ? kMoofVideoBytes
                          : kMoofVideoBytes + kTrafFixedBytes + kTrunSampleBytes * size_t(s.audio_cap);
    // The video sample sits behind the largest head a segment can have: sidx and moof in their
    // 64-bit forms and the mdat head.
    s.video_room_begin = kSidxBytes + s.moof_bytes + kWideExtraBytes + kMdatHeadBytes;
    size_t stage = !audio ? 0
                   : opus ? kMp4OpusMaxPacketBytes * size_t(kMp4MaxOpusPerFragment)
                          : size_t(setup->audio_samples_per_frame) * kMp4MaxAudioPerFragment;
    s.audio_stage_begin = kMp4WorkBufferBytes - stage;

    ByteWriter w(s.work, kMaxMoovBytes);
    WriteFtyp(w, "iso5", "MSNV", "iso5", "dash");
    TrackTables empty;
    WriteMoov(w, s, true, 0, empty, empty);
    if (w.ok() && cb != nullptr) {
        cb(index, kMp4KindInit, s.work, int(w.pos()), arg);
    }
    return index;
}

int Mp4WriteVideoSample(int session, const uint8_t* frame, int len, uint32_t duration,
                        int key_frame)
{
    int rc = CheckSession(session);
    if (rc != 0) {
        return rc;
    }
    Session& s = gSessions[session];
    s.latest_duration = duration;
    if (s.fragment_open && s.frag_has_video) {
        // Opus tracks are kept in step by their callers' filler (Mp4FillAudio), never by a
        // jump that would leave a hole in the audio.
        if (key_frame && s.setup.audio_sample_rate != 0 && s.setup.audio_codec == kMp4AudioAac) {
            AlignAudio(s);
        }
        EmitFragment(session, s);
    }
    if (frame == nullptr || len <= 0) {
        return 0;
    }
    size_t n = ConvertAnnexB(frame, size_t(len), s.work + s.video_room_begin,
                             s.audio_stage_begin - s.video_room_begin);
    if (n == 0) {
        return 0;  // empty or too large for the work buffer: dropped
    }
    bool keep_audio = s.fragment_open;   // audio staged behind a sample already sent
    s.fragment_open = true;
    s.frag_has_video = true;
    s.video_sum += duration;
    s.frag_video_size = uint32_t(n);
    s.frag_video_duration = duration;
    s.frag_key = key_frame != 0;
    if (!keep_audio) {
        s.frag_audio_count = 0;
        s.frag_audio_bytes = 0;
        s.frag_audio_total = 0;
    }
    return 0;
}

int Mp4WriteVideoSampleAt(int session, const uint8_t* frame, int len, uint64_t decode_time,
                          uint32_t duration, int key_frame)
{
    int rc = CheckSession(session);
    if (rc != 0) {
        return rc;
    }
    Session& s = gSessions[session];
    if (s.fragment_open && s.frag_has_video) {
        // A sample of Mp4WriteVideoSample still open: it goes out first, with its own duration.
        s.latest_duration = s.frag_video_duration;
        EmitFragment(session, s);
    }
    if (frame == nullptr || len <= 0 || duration == 0) {
        return 0;
    }
    // Decode times only grow: a time at or before the last fragment's follows it by one unit.
    if (s.emitted_any && decode_time <= s.last_emitted_dt) {
        decode_time = s.last_emitted_dt + 1;
    }
    size_t n = ConvertAnnexB(frame, size_t(len), s.work + s.video_room_begin,
                             s.audio_stage_begin - s.video_room_begin);
    if (n == 0) {
        return 0;  // empty or too large for the work buffer: dropped
    }
    if (!s.fragment_open) {
        s.frag_audio_count = 0;
        s.frag_audio_bytes = 0;
        s.frag_audio_total = 0;
    }
    if (key_frame && s.setup.audio_sample_rate != 0 && s.setup.audio_codec == kMp4AudioAac) {
        // The staged audio came after the previous sample: it is measured against that one's
        // decode time, as a fragment's audio is against its own video sample.
        s.video_dt = s.emitted_any ? s.last_emitted_dt : decode_time;
        AlignAudio(s);
    }
    // The exact time of this sample replaces the end the previous estimate gave.
    s.video_dt = decode_time;
    s.fragment_open = true;
    s.frag_has_video = true;
    s.frag_video_size = uint32_t(n);
    s.frag_video_duration = duration;
    s.frag_key = key_frame != 0;
    s.latest_duration = duration;
    s.video_sum = decode_time + duration;
    EmitFragment(session, s);
    s.emitted_any = true;
    s.last_emitted_dt = decode_time;
    // Open for the audio that comes before the next sample; it travels in that sample's
    // fragment. The video track now ends at decode_time + duration (video_dt).
    s.fragment_open = true;
    s.frag_has_video = false;
    s.frag_video_size = 0;
    s.frag_video_duration = 0;
    return 0;
}

namespace {

// Stages one raw audio sample in the open fragment. Dropped when it does not fit.
void StageAudio(Session& s, const uint8_t* data, size_t n, uint32_t duration)
{
    if (!s.fragment_open || s.setup.audio_sample_rate == 0 || data == nullptr || n == 0 ||
        s.frag_audio_count >= s.audio_cap) {
        return;
    }
    size_t room = kMp4WorkBufferBytes - s.audio_stage_begin - s.frag_audio_bytes;
    if (n > room || (s.setup.audio_codec == kMp4AudioOpus && n > kMp4OpusMaxPacketBytes)) {
        return;
    }
    std::memcpy(s.work + s.audio_stage_begin + s.frag_audio_bytes, data, n);
    s.frag_audio_sizes[s.frag_audio_count] = uint32_t(n);
    s.frag_audio_durations[s.frag_audio_count] = duration;
    ++s.frag_audio_count;
    s.frag_audio_bytes += uint32_t(n);
    s.frag_audio_total += duration;
}

}  // namespace

int Mp4WriteAudioSample(int session, const uint8_t* frame, int len, uint32_t duration)
{
    (void)duration;
    int rc = CheckSession(session);
    if (rc != 0) {
        return rc;
    }
    Session& s = gSessions[session];
    if (frame == nullptr || len <= 0 || s.setup.audio_codec != kMp4AudioAac) {
        return 0;
    }
    size_t head = AdtsHeadLen(frame, size_t(len));
    if (size_t(len) <= head) {
        return 0;
    }
    StageAudio(s, frame + head, size_t(len) - head, s.setup.audio_samples_per_frame);
    return 0;
}

int Mp4WriteAudioPacket(int session, const uint8_t* packet, int len, uint32_t duration)
{
    int rc = CheckSession(session);
    if (rc != 0) {
        return rc;
    }
    if (packet != nullptr && len > 0) {
        StageAudio(gSessions[session], packet, size_t(len), duration);
    }
    return 0;
}

int64_t Mp4AudioLag(int session)
{
    if (CheckSession(session) != 0) {
        return 0;
    }
    const Session& s = gSessions[session];
    const Mp4Setup& st = s.setup;
    if (st.audio_sample_rate == 0) {
        return 0;
    }
    uint64_t video_end = s.video_dt + (s.fragment_open ? s.frag_video_duration : 0);
    // 128-bit product: a 64-bit decode time times a rate of up to 32 bits.
    unsigned __int128 scaled = (unsigned __int128)video_end * st.audio_sample_rate;
    uint64_t video_in_audio = uint64_t(scaled / st.video_timescale);
    uint64_t audio_end = s.audio_dt + s.frag_audio_total;
    return int64_t(video_in_audio) - int64_t(audio_end);
}

int Mp4FillAudio(int session, const uint8_t* frame, int len, uint32_t duration,
                 int64_t keep_lag)
{
    if (CheckSession(session) != 0 || frame == nullptr || len <= 0) {
        return 0;
    }
    Session& s = gSessions[session];
    bool aac = s.setup.audio_codec == kMp4AudioAac;
    int written = 0;
    while (s.fragment_open && s.frag_audio_count < s.audio_cap &&
           Mp4AudioLag(session) > keep_lag) {
        int before = s.frag_audio_count;
        if (aac) {
            Mp4WriteAudioSample(session, frame, len, 0);
        } else {
            Mp4WriteAudioPacket(session, frame, len, duration);
        }
        if (s.frag_audio_count == before) {
            break;  // refused (too large)
        }
        ++written;
    }
    return written;
}

int Mp4Quit(int session)
{
    int rc = CheckSession(session);
    if (rc != 0) {
        return rc;
    }
    Session& s = gSessions[session];
    if (s.fragment_open && s.frag_has_video) {
        s.latest_duration = s.frag_video_duration;
        EmitFragment(session, s);
    }
    ReleaseSession(session);
    return 0;
}

Mp4FileHandle Mp4FileCreate(const char* path, const Mp4Setup* setup)
{
    if (path == nullptr || strnlen(path, kMp4MaxPathChars + 1) > kMp4MaxPathChars ||
        path[0] == '\0' || !SetupValid(setup)) {
        return 0;
    }
    int slot = -1;
    int generation = 0;
    {
        OsaLock lock(&gMp4Lock);
        for (int i = 0; i < kMp4MaxFiles; ++i) {
            if (!gFiles[i].in_use) {
                slot = i;
                gFiles[i].in_use = true;
                gFiles[i].generation = (gFiles[i].generation + 1) & 0x7FFFFF;
                generation = gFiles[i].generation;
                gFiles[i].session = -1;
                std::snprintf(gFiles[i].path, sizeof gFiles[i].path, "%s", path);
                break;
            }
        }
    }
    if (slot < 0) {
        return 0;
    }
    int index = ClaimSession(setup, true);
    FILE* f = index >= 0 ? std::fopen(path, "wb+") : nullptr;
    if (f == nullptr) {
        if (index >= 0) {
            PutLogs("**** PACK_MP4: cannot create %s: %s\n", path, strerror(errno));
            ReleaseSession(index);
        }
        OsaLock lock(&gMp4Lock);
        gFiles[slot].in_use = false;
        return 0;
    }
    Session& s = gSessions[index];
    s.file = f;
    {
        OsaLock lock(&gMp4Lock);
        gFiles[slot].session = index;
    }
    PutLogs("PACK_MP4 (%s): file %s opened\n", kMp4WriterVersion, path);
    uint8_t head[kFtypBytes + kMdatHeadBytes];
    ByteWriter w(head, sizeof head);
    WriteFtyp(w, "MSNV", "MSNV", "isom", "mp42");
    size_t mdat = BoxBegin(w, "mdat");
    BoxEnd(w, mdat);
    static_assert(sizeof head == 36, "ftyp + mdat head");
    FileWriteAt(s, 0, head, sizeof head);
    s.file_end = sizeof head;
    return (generation << 8) | (slot + 1);
}

int Mp4FileWriteVideoSample(Mp4FileHandle file, const uint8_t* frame, int len,
                            uint32_t duration, int key_frame)
{
    int slot = CheckFile(file);
    if (slot < 0) {
        return kMp4ErrHandle;
    }
    Session& s = gSessions[gFiles[slot].session];
    if (frame == nullptr || len <= 0) {
        return 0;
    }
    s.scratch.resize(ConvertedBound(size_t(len)));
    size_t n = ConvertAnnexB(frame, size_t(len), s.scratch.data(), s.scratch.size());
    uint32_t offset = 0;
    if (n == 0 || !FileAppend(s, s.scratch.data(), n, &offset)) {
        return 0;
    }
    s.video_sizes.push_back(uint32_t(n));
    s.video_offsets.push_back(offset);
    if (key_frame) {
        s.key_numbers.push_back(uint32_t(s.video_sizes.size()));
    }
    s.total_video_duration += duration;
    s.last_video_duration = duration;
    return 0;
}

int Mp4FileWriteAudioSample(Mp4FileHandle file, const uint8_t* frame, int len,
                            uint32_t duration)
{
    (void)duration;
    int slot = CheckFile(file);
    if (slot < 0) {
        return kMp4ErrHandle;
    }
    Session& s = gSessions[gFiles[slot].session];
    if (s.setup.audio_sample_rate == 0 || frame == nullptr || len <= 0) {
        return 0;
    }
    size_t head = AdtsHeadLen(frame, size_t(len));
    if (size_t(len) <= head) {
        return 0;
    }
    uint32_t offset = 0;
    if (!FileAppend(s, frame + head, size_t(len) - head, &offset)) {
        return 0;
    }
    s.audio_sizes.push_back(uint32_t(size_t(len) - head));
    s.audio_offsets.push_back(offset);
    return 0;
}

int Mp4FileClose(Mp4FileHandle file)
{
    int slot = CheckFile(file);
    if (slot < 0) {
        return kMp4ErrHandle;
    }
    int index = gFiles[slot].session;
    Session& s = gSessions[index];
    const Mp4Setup& st = s.setup;

    uint32_t video_total = uint32_t(s.total_video_duration);
    uint64_t audio_samples = uint64_t(s.audio_sizes.size()) * st.audio_samples_per_frame;
    TrackTables video;
    video.tkhd_duration = video_total;
    video.mdhd_duration = video_total;
    video.stts_count = uint32_t(s.video_sizes.size());
    video.stts_delta = s.last_video_duration;
    video.sizes = &s.video_sizes;
    video.offsets = &s.video_offsets;
    video.keys = &s.key_numbers;
    TrackTables audio;
    if (st.audio_sample_rate != 0) {
        audio.tkhd_duration =
            uint32_t(audio_samples * st.video_timescale / st.audio_sample_rate);
        audio.mdhd_duration = uint32_t(audio_samples);
        audio.stts_count = uint32_t(s.audio_sizes.size());
        audio.stts_delta = st.audio_samples_per_frame;
        audio.sizes = &s.audio_sizes;
        audio.offsets = &s.audio_offsets;
    }
    size_t moov_cap = kMaxMoovBytes + 12 * (s.video_sizes.size() + s.audio_sizes.size());
    uint8_t* moov = static_cast<uint8_t*>(std::malloc(moov_cap));
    if (moov == nullptr) {
        PutLogs("PACK_MP4: memory allocation not successful !!!\n");
    } else {
        ByteWriter w(moov, moov_cap);
        WriteMoov(w, s, false, video_total, video, audio);
        if (w.ok()) {
            FileWriteAt(s, s.file_end, moov, w.pos());
        }
        std::free(moov);
    }
    PutLogs("PACK_MP4: file %s closed, duration %d seconds\n", gFiles[slot].path,
            int(s.total_video_duration / st.video_timescale));
    if (std::fflush(s.file) != 0 && !s.file_error) {
        PutLogs("**** PACK_MP4: flush of %s failed: %s\n", gFiles[slot].path, strerror(errno));
    }
    std::fclose(s.file);
    s.file = nullptr;
    ReleaseSession(index);
    OsaLock lock(&gMp4Lock);
    gFiles[slot].in_use = false;
    gFiles[slot].session = -1;
    return 0;
}

uint32_t Mp4NextVideoDuration(int session, int fps)
{
    if (CheckSession(session) != 0) {
        return 0;
    }
    const Session& s = gSessions[session];
    uint64_t rate = uint64_t(fps < 1 ? 1 : fps);
    uint64_t ts = s.setup.video_timescale;
    uint64_t end = s.video_sum;
    // The first grid point k * ts / rate beyond end (k = ceil((end + 1) * rate / ts)).
    unsigned __int128 k = ((unsigned __int128)(end + 1) * rate + ts - 1) / ts;
    uint64_t next = uint64_t(k * ts / rate);
    return uint32_t(next - end);
}

int Mp4AudioCodec(int session)
{
    if (CheckSession(session) != 0 || gSessions[session].setup.audio_sample_rate == 0) {
        return -1;
    }
    return gSessions[session].setup.audio_codec;
}

int Mp4SessionsInUse()
{
    OsaLock lock(&gMp4Lock);
    int n = 0;
    for (const Session& s : gSessions) {
        if (s.in_use.load()) {
            ++n;
        }
    }
    return n;
}
