// HTTP-MP4 and WebSocket delivery: the query parser, the two text logins, the WebSocket
// handshake and framing, and the per-frame fan-out to both viewer kinds.
//
// Threads: the logins run on the stream listener thread; the fan-out and Mp4StreamCallback on
// the slot's device thread. Locks: the slot's ClientMutex guards its live list, every viewer
// record in it and every send to it (the fan-out holds it for its whole walk; the logins take
// it only to append). A viewer's MP4 writer session is only used under that lock. The
// stream-id counters are atomics.
//
// Not here: recordings (handed to remote playback through the manager's playback service; closed
// when none is linked), reading frames from vehicles, the status report.
#include "stream/stream_web.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "foundation/base64.h"
#include "foundation/bytes.h"
#include "foundation/clock.h"
#include "foundation/text.h"
#include "foundation/log.h"
#include "foundation/socket.h"
#include "foundation/config.h"
#include "foundation/database.h"
#include "foundation/rtp_h264.h"
#include "foundation/sha1.h"
#include "mp4/live_audio.h"
#include "mp4/pack_mp4.h"
#include "netsvc/users.h"
#include "playback/pz_media.h"
#include "stream/stream_internal.h"
#include "vcp/bind_manager.h"

namespace {

constexpr const char* kMp4ResponseHead =
    "HTTP/1.1 200 OK\r\nPragma: no-cache\r\nCache-Control: no-store\r\n"
    "Content-Type: video/mp4\r\nConnection: keep-alive\r\n\r\n";
constexpr int kStreamIdStart = 1000;
constexpr int kMp4ChannelMax = 8;
constexpr size_t kFrameHeadSecOffset = 12;    // capture time, UTC seconds
constexpr size_t kFrameHeadCodecOffset = 25;  // audio codec: 5 G.711, 8 AAC
constexpr size_t kFrameHeadFpsOffset = 26;    // frame rate
constexpr size_t kFrameHeadUsecOffset = 28;   // capture time, microseconds
constexpr uint32_t kVideoTimescale = 90000;
constexpr size_t kWebTextMax = kServiceHeadSize + size_t(kWebRequestReadBytes);

// HTTP-MP4 viewer states kept in StreamClient::mp4Ready.
constexpr uint8_t kMp4NoWriter = 0;
constexpr uint8_t kMp4WaitKey = 1;   // writer made, waiting for a key frame
constexpr uint8_t kMp4Streaming = 2;
constexpr uint8_t kMp4Failed = 3;    // a send failed: dropped at the next frame

std::atomic<int> gMp4StreamId{kStreamIdStart};
std::atomic<int> gWsStreamId{kStreamIdStart};


// ---------------------------------------------------------------------------------------------
// Silent AAC frame: ADTS head (no CRC, AAC-LC, 8000 Hz, mono, length 512) and one raw data
// block: a single channel element with global gain and no coded bands (all spectra zero),
// two fill elements that pad the block, and the end element.

class BitWriter {
public:
    BitWriter(uint8_t* p, size_t n) : p_(p), n_(n) { std::memset(p, 0, n); }
    void Put(uint32_t v, int bits)
    {
        for (int i = bits - 1; i >= 0; --i) {
            if (pos_ / 8 < n_ && ((v >> i) & 1u)) {
                p_[pos_ / 8] |= uint8_t(0x80u >> (pos_ % 8));
            }
            ++pos_;
        }
    }
    size_t bits() const { return pos_; }

private:
    uint8_t* p_;
    size_t n_;
    size_t pos_ = 0;
};

struct SilentFrame {
    uint8_t bytes[kSilentAacBytes];
    SilentFrame()
    {
        BitWriter w(bytes, sizeof bytes);
        // ADTS fixed and variable head (56 bits).
        w.Put(0xFFF, 12);  // sync
        w.Put(0, 1);       // MPEG-4
        w.Put(0, 2);       // layer
        w.Put(1, 1);       // protection absent
        w.Put(1, 2);       // profile: AAC LC (object type 2 - 1)
        w.Put(11, 4);      // sampling frequency index: 8000 Hz
        w.Put(0, 1);       // private
        w.Put(1, 3);       // channel configuration: mono
        w.Put(0, 4);       // original, home, copyright bits
        w.Put(uint32_t(kSilentAacBytes), 13);
        w.Put(0x7FF, 11);  // buffer fullness: variable rate
        w.Put(0, 2);       // one raw data block
        // single_channel_element: id 0, tag 0, global gain 160, ics_info (long window,
        // max_sfb 0, no prediction), no pulse/tns/gain-control data.
        w.Put(0, 3);
        w.Put(0, 4);
        w.Put(160, 8);
        w.Put(0, 1);   // ics reserved
        w.Put(0, 2);   // ONLY_LONG_SEQUENCE
        w.Put(1, 1);   // window shape
        w.Put(0, 6);   // max_sfb
        w.Put(0, 1);   // predictor data
        w.Put(0, 1);   // pulse
        w.Put(0, 1);   // tns
        w.Put(0, 1);   // gain control
        // Fill elements: 505 raw bytes = 29 + 2 * 15 head bits + 8 * 497 payload bits + 3 end
        // bits + 2 alignment bits. Payload: extension type EXT_FILL with fill nibble 0, then
        // fill bytes 0xA5.
        const int counts[2] = {269, 228};
        for (int count : counts) {
            w.Put(6, 3);
            w.Put(15, 4);
            w.Put(uint32_t(count - 14), 8);
            w.Put(0x00, 8);
            for (int i = 1; i < count; ++i) {
                w.Put(0xA5, 8);
            }
        }
        w.Put(7, 3);  // ID_END; the rest stays zero (byte alignment)
    }
};

const SilentFrame gSilentFrame;

// ---------------------------------------------------------------------------------------------
// Request text

const char* FindIn(const char* text, size_t len, const char* needle)
{
    size_t n = std::strlen(needle);
    if (n == 0 || len < n) {
        return nullptr;
    }
    for (size_t i = 0; i + n <= len; ++i) {
        if (text[i] == needle[0] && std::memcmp(text + i, needle, n) == 0) {
            return text + i;
        }
    }
    return nullptr;
}

// Length of the request line (up to the first CR, LF or NUL).
size_t RequestLineLen(const char* text, size_t len)
{
    size_t i = 0;
    while (i < len && text[i] != '\r' && text[i] != '\n' && text[i] != '\0') {
        ++i;
    }
    return i;
}

// True when the request line's path (before "?") names resource.
bool RequestNames(const char* text, const char* resource)
{
    size_t len = strnlen(text, kWebTextMax);
    size_t line = RequestLineLen(text, len);
    const char* q = static_cast<const char*>(std::memchr(text, '?', line));
    size_t path_len = q ? size_t(q - text) : line;
    return FindIn(text, path_len, resource) != nullptr;
}

bool ParseIntValue(const char* s, size_t n, int* out)
{
    if (n == 0 || n > 11) {
        return false;
    }
    char tmp[12];
    std::memcpy(tmp, s, n);
    tmp[n] = 0;
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(tmp, &end, 10);
    if (errno != 0 || end != tmp + n || v < INT32_MIN || v > INT32_MAX) {
        return false;
    }
    *out = int(v);
    return true;
}

bool ParseFloatValue(const char* s, size_t n, float* out)
{
    if (n == 0 || n > 31) {
        return false;
    }
    char tmp[32];
    std::memcpy(tmp, s, n);
    tmp[n] = 0;
    char* end = nullptr;
    errno = 0;
    float v = std::strtof(tmp, &end);
    if (errno != 0 || end != tmp + n || v != v) {
        return false;
    }
    *out = v;
    return true;
}

// Copies a text value with its %XX escapes decoded (browsers escape spaces and reserved
// characters). A value whose decoded form does not fit out (capacity cap, NUL included) or
// holds a NUL is not taken (out stays empty); a "%" without two hex digits is kept as it is.
void TextValue(const char* v, size_t n, char* out, size_t cap)
{
    auto hex = [](char c) {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        return -1;
    };
    size_t o = 0;
    for (size_t i = 0; i < n; ++i) {
        char c = v[i];
        if (c == '%' && i + 2 < n && hex(v[i + 1]) >= 0 && hex(v[i + 2]) >= 0) {
            c = char(hex(v[i + 1]) * 16 + hex(v[i + 2]));
            i += 2;
        }
        if (c == '\0' || o + 1 >= cap) {
            out[0] = '\0';
            return;
        }
        out[o++] = c;
    }
    out[o] = '\0';
}

// Reads the rest of a text request behind the first 16 bytes: stops at the end of the head,
// at max bytes or when budget_us has passed. Returns the bytes read.
int ReadRequestRest(int sock, uint8_t* buf, int max, int budget_us, size_t have)
{
    int64_t start = StreamMonotonicUs();
    int got = 0;
    if (have > kServiceHeadSize) {
        // Read by the listener's door already, up to the end of the head (or its limit).
        got = int(have - kServiceHeadSize) < max ? int(have - kServiceHeadSize) : max;
        buf[got] = 0;
        const char* all = reinterpret_cast<const char*>(buf) - kServiceHeadSize;
        if (std::strstr(all, "\r\n\r\n") != nullptr || got >= max) {
            return got;
        }
    }
    while (got < max) {
        int64_t left_us = budget_us - (StreamMonotonicUs() - start);
        if (left_us <= 0) {
            break;
        }
        struct pollfd pfd = {sock, POLLIN, 0};
        int rc = poll(&pfd, 1, int((left_us + 999) / 1000));
        if (rc < 0 && errno == EINTR) {
            continue;
        }
        if (rc <= 0) {
            break;
        }
        ssize_t k = recv(sock, buf + got, size_t(max - got), MSG_DONTWAIT);
        if (k < 0 && (errno == EAGAIN || errno == EINTR)) {
            continue;
        }
        if (k <= 0) {
            break;
        }
        got += int(k);
        buf[got] = 0;
        // End of the head: the 16 bytes already held may contain part of it.
        const char* all = reinterpret_cast<const char*>(buf) - kServiceHeadSize;
        if (std::strstr(all, "\r\n\r\n") != nullptr) {
            break;
        }
    }
    return got;
}

bool WantsAdmin(int is_admin) { return is_admin != 0; }

// ---------------------------------------------------------------------------------------------
// Adding viewers

void AddMp4Viewer(int sock, const sockaddr_in* peer, const char* user, StreamDevice* dev,
                  int channel, int total, const char* asked_id)
{
    StreamClient c =
        StreamViewerRecord(sock, peer, user, channel, kClientTypeMp4, &dev->ClientMutex);
    StrCopyN(c.askedId, asked_id, sizeof c.askedId);
    c.mp4Session = -1;
    c.mp4Ready = kMp4NoWriter;
    OsaLock lock(&dev->ClientMutex);
    list_append(&dev->clientList, &c);
    dev->videoWanted = 1;
    dev->voiceWanted = 1;
    PutLogs("<Mp4> Live, Dev[%s] accept client #%d, count[%d], total[%d]\n",
            LogPeerText(dev->id).c_str(), sock, int(dev->clientList.count), total);
}

// Playback request of either kind; always closes or hands over the socket.
void HandPlayback(StreamMgr* mgr, int sock, const StreamUrlParams& p, const sockaddr_in* peer,
                  bool ws)
{
    char ip[INET_ADDRSTRLEN];
    int port = 0;
    StreamPeerText(peer, ip, &port);
    const char* tag = ws ? "Ws" : "Mp4";
    float speed = p.speed;
    int minutes = p.duration;
    int stream_id = p.streamId;
    if (speed < -2 || speed > 16 || (!ws && speed == 0)) {
        if (ws) {
            PutLogs("**** <Ws> Playback speed[%d] is illegal ... %s:%d\n", int(speed), ip, port);
        } else {
            PutLogs("**** <Mp4> Playback speed[%f] is illegal ... %s:%d\n", double(speed), ip,
                    port);
        }
        speed = 1;
    }
    if (speed == -1 && (minutes < 1 || minutes > 5)) {
        PutLogs("**** <%s> Playback backup duration[%d] is illegal ... %s:%d\n", tag, minutes, ip,
                port);
        minutes = 1;
    }
    if (stream_id == 0) {
        PutLogs("**** <%s> Playback, streamId[%d] is illegal ... %s:%d\n", tag, stream_id, ip,
                port);
        stream_id = (ws ? gWsStreamId : gMp4StreamId).fetch_add(1);
    }
    int event_clip = speed == -2 ? 1 : 0;
    int idx = -1;
    StreamDevice scratch;
    std::memcpy(scratch.id, p.deviceId, strnlen(p.deviceId, 12));
    const StreamServices& svc = mgr->services;
    if (svc.mapIdx != nullptr && svc.playbackRequest != nullptr && (!ws || speed != 0)) {
        idx = svc.mapIdx(&scratch, p.spbtime, event_clip);
    }
    if (idx < 0) {
        close(sock);
        if (ws) {
            PutLogs(
                "**** <Ws> WS Playback, Dev[%s] Can't find idx in RDB, Date(%s) Speed(%f) "
                "Duration(%d) streamId(%d)\n",
                LogPeerText(p.deviceId).c_str(), LogPeerText(p.spbtime).c_str(), double(speed),
                minutes, stream_id);
        } else {
            PutLogs(
                "**** <Stream> Mp4 Playback, Dev[%s] Can't find idx in RDB, Date(%s) "
                "Speed(%f) Duration(%d) streamId(%d)\n",
                LogPeerText(p.deviceId).c_str(), LogPeerText(p.spbtime).c_str(), double(speed),
                minutes, stream_id);
        }
        return;
    }
    int channel = p.channel;
    if (ws) {
        PutLogs(
            "<Ws> WS Playback, Dev(%s) Date(%s) ch(%d) speed(%f) duration(%d) streamId(%d) "
            "Connected ... %s:%d ... MapIdx(%d)\n",
            LogPeerText(p.deviceId).c_str(), LogPeerText(p.spbtime).c_str(), idx, double(speed),
            minutes, stream_id, ip, port, idx);
        if (channel < 1 || channel > kMp4ChannelMax) {
            PutLogs("**** <Ws> channel[%d] is illegal ... %s:%d\n", channel, ip, port);
            channel = 1;
        }
    } else {
        PutLogs(
            "<Stream> Mp4 Playback, Dev(%s) Date(%s) ch(%d) speed(%f) duration(%d) "
            "streamId(%d) Connected ... %s:%d ... MapIdx(%d)\n",
            LogPeerText(p.deviceId).c_str(), LogPeerText(p.spbtime).c_str(), idx, double(speed),
            minutes, stream_id, ip, port, idx);
    }
    int ch_count = StreamDeviceKeyInt(scratch.id, "channel", 1);
    svc.playbackRequest(sock, stream_id, scratch.id, p.spbtime, idx, ws ? 2 : 1, double(speed),
                        minutes, event_clip, channel, ch_count);
}

// ---------------------------------------------------------------------------------------------
// MP4 fan-out

// The slot holds up to 64 bytes of each; the setup has room for 64 SPS and 8 PPS bytes.
bool ParamSetsFit(StreamDevice* dev, StreamClient* c)
{
    uint32_t sps_len = dev->spsLen;
    uint32_t pps_len = dev->ppsLen;
    if (sps_len == 0 || sps_len > kMp4SpsRoom || pps_len > kMp4PpsRoom) {
        PutLogs(
            "**** <Mp4> Dev[%s] ch[%d] SPS %u / PPS %u bytes do not fit the MP4 setup "
            "(room %zu / %zu), viewer %s:%d refused\n",
            LogPeerText(dev->id).c_str(), c->channel, sps_len, pps_len, kMp4SpsRoom, kMp4PpsRoom,
            c->ip, c->port);
        return false;
    }
    return true;
}

// Audio state of each vehicle channel (slot index, channel), under the slot's ClientMutex.
LiveAudioChannel gLiveAudio[kStreamSlotCount][kStreamSockCount];

LiveAudioChannel* LiveAudioOf(StreamDevice* dev, int ch)
{
    if (dev->index >= kStreamSlotCount || ch < 0 || ch >= kStreamSockCount) {
        return nullptr;
    }
    return &gLiveAudio[dev->index][ch];
}

// Whether a streaming viewer of channel ch has an Opus track (the transcoder runs only then).
bool AnyOpusViewer(StreamDevice* dev, int ch)
{
    for (unsigned i = 0; i < dev->clientList.count; ++i) {
        auto* c = static_cast<StreamClient*>(list_get_at(&dev->clientList, i));
        if (c != nullptr && c->type == kClientTypeMp4 && c->channel == ch &&
            c->mp4Ready == kMp4Streaming && Mp4AudioCodec(c->mp4Session) == kMp4AudioOpus) {
            return true;
        }
    }
    return false;
}

bool MakeWriter(StreamDevice* dev, StreamClient* c, int fps, int audio_track)
{
    uint32_t sps_len = dev->spsLen;
    uint32_t pps_len = dev->ppsLen;
    Mp4Setup setup;
    setup.video_timescale = kVideoTimescale;
    setup.default_frame_rate = uint32_t(fps > 0 ? fps : 1);
    setup.width = 640;
    setup.height = 480;
    setup.sps_len = uint16_t(sps_len);
    std::memcpy(setup.sps, dev->sps, sps_len);
    setup.pps_len = uint16_t(pps_len);
    std::memcpy(setup.pps, dev->pps, pps_len);
    LiveAudioSetup(&setup, audio_track);
    setup.stream_form = 1;
    c->mp4Ready = kMp4WaitKey;  // before Mp4Init: its callback sends the head
    int s = Mp4Init(&setup, Mp4StreamCallback, c);
    if (s < 0) {
        PutLogs("**** <Mp4> Dev[%s] ch[%d] Mp4Init failed (%d), viewer %s:%d refused\n",
                LogPeerText(dev->id).c_str(), c->channel, s, c->ip, c->port);
        c->mp4Ready = kMp4NoWriter;
        return false;
    }
    c->mp4Session = s;
    return c->mp4Ready != kMp4Failed;
}

// Keeps the audio track fed after each video sample: once a full second passed without audio
// of the track's codec, silence paced by samples up to the video's end (see live_audio.h).
void FeedSilence(StreamClient* c, time_t now)
{
    if (!c->audioMissing && c->lastAudio + 1 < now) {
        c->audioMissing = 1;
    }
    c->silentCount += LiveAudioFill(c->mp4Session, c->audioMissing != 0, gSilentFrame.bytes,
                                    int(kSilentAacBytes));
}

uint64_t CaptureUs(const uint8_t* frame)
{
    return uint64_t(GetU32LE(frame + kFrameHeadSecOffset)) * 1000000u +
           GetU32LE(frame + kFrameHeadUsecOffset);
}

// Writes one frame to a streaming viewer's writer. A video frame's fragment leaves at once,
// timed by the viewer's clock (mp4/live_clock.h); audio joins the next one. opus_packets < 0:
// no transcoded packets belong to this frame (a G.711 frame replayed from the GOP cache).
void WriteLiveFrame(StreamClient* c, LiveAudioChannel* la, const uint8_t* frame, int payload_len,
                    bool audio, bool key, int fps, int duration_ms, int opus_packets, time_t now)
{
    const uint8_t* payload = frame + kFrameHeadSize;
    const int codec = frame[kFrameHeadCodecOffset];
    int track = Mp4AudioCodec(c->mp4Session);
    if (audio && codec == kFrameCodecAac && track == kMp4AudioAac) {
        c->audioMissing = 0;
        Mp4WriteAudioSample(c->mp4Session, payload, payload_len, uint32_t(8 * duration_ms));
        c->lastAudio = now;
    } else if (audio && codec == kFrameCodecG711 && track == kMp4AudioOpus) {
        if (opus_packets >= 0) {
            c->audioMissing = 0;
            LiveAudioWriteOpus(c->mp4Session, la->opus, opus_packets);
            c->lastAudio = now;
        }
    } else if (!audio) {
        LiveVideoTime t = LiveVideoClockNext(&c->mp4Clock, CaptureUs(frame), fps, kVideoTimescale);
        Mp4WriteVideoSampleAt(c->mp4Session, payload, payload_len, t.decodeTime, t.duration,
                              key ? 1 : 0);
        FeedSilence(c, now);
    }
}

// The viewer's stream begins: from here on every frame of its channel is written.
void StartStreaming(StreamClient* c, const LiveAudioChannel& la, time_t now)
{
    c->mp4Ready = kMp4Streaming;
    c->lastAudio = now;
    // A track whose codec the vehicle does not send gets silence from its start.
    int track = Mp4AudioCodec(c->mp4Session);
    bool fed = (track == kMp4AudioAac && la.codec == kFrameCodecAac) ||
               (track == kMp4AudioOpus && la.codec == kFrameCodecG711);
    c->audioMissing = fed ? 0 : 1;
}

// True when the channel's GOP cache is there and ends with this very frame (the one walk
// caches each frame before the MP4 fan-out sees it).
bool GopEndsWith(const std::vector<StreamGopFrame>& gop, const uint8_t* frame, int payload_len)
{
    if (gop.empty() || !gop.front().key) {
        return false;
    }
    const StreamBuf& last = *gop.back().raw;
    size_t n = kFrameHeadSize + size_t(payload_len);
    return last.size() == n && std::memcmp(last.data(), frame, n) == 0;
}

// A new viewer's first frames: the channel's GOP cache, at once. Returns false when a send
// failed on the way.
bool ReplayGop(StreamDevice* dev, StreamClient* c, LiveAudioChannel* la,
               const std::vector<StreamGopFrame>& gop, time_t now)
{
    for (const StreamGopFrame& g : gop) {
        const uint8_t* f = g.raw->data();
        int len = int(g.raw->size() - kFrameHeadSize);
        bool audio = !g.video;
        bool key = g.video && FrameIsKey(f + kFrameHeadSize, uint32_t(len));
        if (!StreamViewerAdmit(dev, c, !audio && key)) {
            continue;
        }
        int fps = FrameRateClamp(f[kFrameHeadFpsOffset]);
        WriteLiveFrame(c, la, f, len, audio, key, fps, audio ? 128 : 1000 / fps, -1, now);
        if (c->mp4Ready == kMp4Failed) {
            return false;
        }
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Query parser

bool StreamRequestURLParse(const char* text, size_t len, StreamUrlParams* out,
                           int default_channel)
{
    if (text == nullptr || out == nullptr) {
        return false;
    }
    *out = StreamUrlParams{};
    out->channel = default_channel;
    size_t line = RequestLineLen(text, len);
    const char* q = static_cast<const char*>(std::memchr(text, '?', line));
    if (q == nullptr) {
        return false;
    }
    // The query ends at the space before " HTTP/" or " RTSP/" (that space terminates the last
    // value), or at the end of the line (the last value then has no terminator).
    size_t qstart = size_t(q - text) + 1;
    size_t qend = line;
    for (size_t i = qstart; i + 6 <= line; ++i) {
        if (text[i] == ' ' &&
            (std::memcmp(text + i, " HTTP/", 6) == 0 || std::memcmp(text + i, " RTSP/", 6) == 0)) {
            qend = i;
            break;
        }
    }
    bool terminated_by_space = qend < line;

    enum Key { kId, kUser, kPass, kTime, kSpeed, kDuration, kStream, kChannel, kForward, kCount };
    static const char* const kKeys[kCount] = {"deviceid=", "user=",    "password=",
                                              "spbtime=",  "speed=",   "duration=",
                                              "streamId=", "channel=", "forward="};
    bool taken[kCount] = {};
    size_t pos = qstart;
    while (pos < qend) {
        int key = -1;
        for (int k = 0; k < kCount; ++k) {
            size_t n = std::strlen(kKeys[k]);
            if (pos + n <= qend && std::memcmp(text + pos, kKeys[k], n) == 0) {
                key = k;
                break;
            }
        }
        if (key < 0) {
            // Not a key: skip to the next pair.
            const char* amp = static_cast<const char*>(std::memchr(text + pos, '&', qend - pos));
            pos = amp ? size_t(amp - text) + 1 : qend;
            continue;
        }
        size_t vstart = pos + std::strlen(kKeys[key]);
        const char* amp =
            static_cast<const char*>(std::memchr(text + vstart, '&', qend - vstart));
        size_t vend;
        bool ok;
        if (amp != nullptr) {
            vend = size_t(amp - text);
            ok = true;
        } else {
            vend = qend;
            ok = terminated_by_space;
        }
        const char* v = text + vstart;
        size_t n = vend - vstart;
        if (ok && !taken[key]) {
            taken[key] = true;
            switch (key) {
            case kId:
                TextValue(v, n, out->deviceId, sizeof out->deviceId);
                break;
            case kUser:
                TextValue(v, n, out->user, sizeof out->user);
                break;
            case kPass:
                TextValue(v, n, out->password, sizeof out->password);
                break;
            case kTime:
                TextValue(v, n, out->spbtime, sizeof out->spbtime);
                break;
            case kSpeed:
                ParseFloatValue(v, n, &out->speed);
                break;
            case kDuration:
                ParseIntValue(v, n, &out->duration);
                break;
            case kStream:
                ParseIntValue(v, n, &out->streamId);
                break;
            case kChannel:
                ParseIntValue(v, n, &out->channel);
                break;
            case kForward:
                ParseIntValue(v, n, &out->forward);
                break;
            default:
                break;
            }
        }
        pos = amp ? vend + 1 : qend;
    }
    return true;
}

const uint8_t* SilentAacFrame() { return gSilentFrame.bytes; }

// ---------------------------------------------------------------------------------------------
// Logins

bool StreamServer_Mp4Login(int sock, uint8_t* buf, const sockaddr_in* peer, StreamMgr* mgr)
{
    int got = ReadRequestRest(sock, buf + kServiceHeadSize, kWebRequestReadBytes,
                              kWebRequestReadUs, mgr->loginHave);
    buf[kServiceHeadSize + size_t(got)] = 0;
    const char* text = reinterpret_cast<const char*>(buf);
    size_t len = kServiceHeadSize + size_t(got);
    if (!RequestNames(text, "video.cgi")) {
        return false;
    }
    char ip[INET_ADDRSTRLEN];
    int port = 0;
    StreamPeerText(peer, ip, &port);
    StreamUrlParams p;
    StreamRequestURLParse(text, len, &p, 1);
    PutLogs(
        "<Mp4> DeviceId[%s], User[%s], Pass[%s], Spbtime[%s] Speed[%f] duration[%d] "
        "streamid[%d] ch[%d] forward[%d]\n",
        LogPeerText(p.deviceId).c_str(), LogPeerText(p.user).c_str(), LogMaskSecret(p.password),
        LogPeerText(p.spbtime).c_str(), double(p.speed), p.duration, p.streamId, p.channel,
        p.forward);
    if (p.channel < 1 || p.channel > kMp4ChannelMax) {
        PutLogs("**** <Mp4> channel[%d] is illegal ... %s:%d\n", p.channel, ip, port);
        p.channel = 1;
    }
    if (p.deviceId[0] == 0 || p.user[0] == 0 || p.password[0] == 0) {
        PutLogs("**** <Mp4> Parameter is illegal\n");
        close(sock);
        return true;
    }
    int admin = 0;
    if (!UserHasDevice(p.user, p.password, p.deviceId, &admin)) {
        PutLogs("**** <Mp4> user/pass error or none of the devices\n");
        close(sock);
        return true;
    }
    if (p.spbtime[0] != 0) {
        HandPlayback(mgr, sock, p, peer, false);
        return true;
    }
    PutLogs("\n\nmp4 liveview admin[%d] id[%s] channel[%d]\n\n\n", WantsAdmin(admin) ? 1 : 0,
            LogPeerText(p.deviceId).c_str(), p.channel);
    // The live total counts each list under its lock (the device threads change them).
    int total = StreamLiveTotal(mgr);
    StreamDevice* target = StreamFindSlotById(mgr, p.deviceId, false);
    // A bound vehicle that is not streaming is started for this viewer, which waits in the
    // slot its login will use (as application and WebSocket viewers do).
    bool bound = total < kStreamMaxLiveViewers &&
                 (target == nullptr || !StreamSlotOnline(target)) &&
                 StreamIdIsBound(mgr, p.deviceId);
    if (target == nullptr && bound) {
        target = StreamClaimSilentSlot(mgr, p.deviceId);
    }
    if (target != nullptr && total < kStreamMaxLiveViewers) {
        AddMp4Viewer(sock, peer, p.user, target, p.channel, total, p.deviceId);
        StreamWakeDevice(target);   // its stream starts now, from the channel's GOP cache
        if (bound) {
            BindControlVideoAudio(p.deviceId, 1, 0, 1);
        }
        return true;
    }
    close(sock);
    PutLogs("**** <Mp4> Live, Dev[%s] not found, live cnt = [%d]\n",
            LogPeerText(p.deviceId).c_str(), total);
    BindControlVideoAudio(p.deviceId, 1, 0, 1);
    return true;
}

bool StreamServer_WsLogin(int sock, uint8_t* buf, const sockaddr_in* peer, StreamMgr* mgr)
{
    const char* text = reinterpret_cast<const char*>(buf);
    size_t len = strnlen(text, kWebTextMax);
    if (!RequestNames(text, "ws.cgi")) {
        return false;
    }
    char* accept = WsAcceptKey(text);
    if (accept == nullptr) {
        PutLogs("**** <%s> ws_key is null\n", "StreamServer_WsLogin");
        return false;
    }
    bool sent = WsHandShake(sock, accept);
    std::free(accept);
    if (!sent) {
        PutLogs("**** <%s> Handshake failed\n", "StreamServer_WsLogin");
        return false;
    }
    char ip[INET_ADDRSTRLEN];
    int port = 0;
    StreamPeerText(peer, ip, &port);
    StreamUrlParams p;
    StreamRequestURLParse(text, len, &p, 0);
    PutLogs(
        "<Ws> DeviceId[%s], User[%s], Pass[%s], Spbtime[%s] Speed[%f] duration[%d] "
        "streamid[%d] ch[%d] forward[%d]\n",
        LogPeerText(p.deviceId).c_str(), LogPeerText(p.user).c_str(), LogMaskSecret(p.password),
        LogPeerText(p.spbtime).c_str(), double(p.speed), p.duration, p.streamId, p.channel,
        p.forward);
    if (p.deviceId[0] == 0 || p.user[0] == 0 || p.password[0] == 0) {
        PutLogs("**** <Ws> Parameter is illegal\n");
        close(sock);
        return true;
    }
    int admin = 0;
    if (!UserHasDevice(p.user, p.password, p.deviceId, &admin)) {
        PutLogs("**** <Ws> user/pass error or none of the devices\n");
        close(sock);
        return true;
    }
    if (p.spbtime[0] == 0 && p.streamId != 0) {
        // Control of a running playback (speed, pause, seek, audio channel).
        PutLogs("<Ws> Playback control, streamId[%d] speed[%f] forward[%d] ch[%d]\n", p.streamId,
                double(p.speed), p.forward, p.channel);
        MediaPlaybackChangeSpeed(p.streamId, p.deviceId, double(p.speed), p.forward, p.channel);
        close(sock);
        return true;
    }
    if (p.spbtime[0] != 0) {
        HandPlayback(mgr, sock, p, peer, true);
        return true;
    }
    // A live viewer without a channel watches channel 1 (channel 0 carries no video).
    int channel = p.channel == 0 ? 1 : p.channel;
    PutLogs("\nWs liveview admin[%d] id[%s] channel[%d]\n\n\n", WantsAdmin(admin) ? 1 : 0,
            LogPeerText(p.deviceId).c_str(), channel);
    int total = StreamLiveTotal(mgr);
    StreamDevice* dev = StreamFindOnlineSlot(mgr, p.deviceId);
    if (total >= kStreamMaxLiveViewers) {
        close(sock);
        return true;
    }
    if (dev != nullptr) {
        StreamServer_LoginAddClient(sock, peer, p.user, dev, channel, total, kClientTypeWs, true, 0,
                                    p.deviceId);
        return true;
    }
    PutLogs("####  Check device id[%s] if exists in bind list \n", LogPeerText(p.deviceId).c_str());
    if (!StreamIdIsBound(mgr, p.deviceId)) {
        close(sock);
        PutLogs("**** <Ws> Live, Dev[%s] not found, no bind either, live cnt = [%d]\n",
                LogPeerText(p.deviceId).c_str(), total);
        return true;
    }
    // In the range the vehicle's own login will use (an unregistered vehicle logs in to 20-59),
    // so that its frames reach this viewer.
    dev = StreamClaimSilentSlot(mgr, p.deviceId);
    if (dev == nullptr) {
        close(sock);
        return true;
    }
    StreamServer_LoginAddClient(sock, peer, p.user, dev, channel, total, kClientTypeWs, true, 0,
                                    p.deviceId);
    BindControlVideoAudio(p.deviceId, 1, 0, 1);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Fan-out

int Mp4StreamCallback(int /*session*/, int /*kind*/, const uint8_t* data, int len, void* arg)
{
    auto* c = static_cast<StreamClient*>(arg);
    if (c == nullptr || c->type != kClientTypeMp4 || c->fd <= 0 || c->mp4Ready == kMp4Failed) {
        return 0;
    }
    time_t now = ClockNow();
    if (c->lastSend != 0 && StreamClientIsStale(c, now)) {
        return 0;  // a stalled viewer (being dropped)
    }
    StreamDevice* dev = StreamViewerOutOf(c)->dev;
    if (c->lastSend == 0) {
        size_t hl = std::strlen(kMp4ResponseHead);
        auto head = std::make_shared<StreamBuf>(kMp4ResponseHead, kMp4ResponseHead + hl);
        if (!StreamViewerQueueControl(dev, c, std::move(head))) {
            PutLogs("**** <Device> Send Mp4 Head failed, %s:%d len(%d)\n", c->ip, c->port, int(hl));
            StreamMarkUpdate();
            c->mp4Ready = kMp4Failed;
            return 0;
        }
        PutLogs("<Device> Send(%d) Mp4 Head, %s:%d\n", c->fd, c->ip, c->port);
        c->lastSend = now;
    }
    // The writer's bytes are valid only during this call: what the socket does not take at
    // once is copied into the viewer's queue.
    if (!StreamViewerSendControl(dev, c, data, len > 0 ? size_t(len) : 0)) {
        PutLogs("**** <Device> Send(%d) Mp4 Data failed, %s:%d len(%d)\n", c->fd, c->ip, c->port,
                len);
        c->lastSend = 0;
        c->mp4Ready = kMp4Failed;
        StreamMarkUpdate();
        return 0;
    }
    return 0;
}

void StreamSendClientMp4(StreamDevice* dev, const uint8_t* frame, int payload_len, int key,
                         int audio, int fps, int ch, int duration_ms)
{
    if (dev == nullptr || frame == nullptr || payload_len <= 0) {
        return;
    }
    const uint8_t* payload = frame + kFrameHeadSize;
    const int codec = frame[kFrameHeadCodecOffset];
    OsaLock lock(&dev->ClientMutex);
    time_t now = ClockNow();
    LiveAudioChannel* la = LiveAudioOf(dev, ch);
    if (la == nullptr) {
        return;
    }
    LiveAudioNote(la, dev->id, audio != 0, codec);
    // G.711 is transcoded once for all Opus viewers of the channel.
    int opus_packets = 0;
    if (audio && codec == kFrameCodecG711) {
        if (AnyOpusViewer(dev, ch)) {
            char who[32];
            std::snprintf(who, sizeof who, "%s ch%d", dev->id, ch);
            opus_packets = LiveAudioTranscode(la, who, payload, payload_len, CaptureUs(frame));
        } else {
            la->opus.Close();
        }
    }
    std::vector<StreamGopFrame> gop;
    bool gop_read = false;
    unsigned pos = 0;
    while (pos < dev->clientList.count) {
        auto* c = static_cast<StreamClient*>(list_get_at(&dev->clientList, pos));
        if (c == nullptr || c->type != kClientTypeMp4 || c->channel != ch) {
            ++pos;
            continue;
        }
        if (!StreamViewerStillMine(dev, c)) {
            c->mp4Ready = kMp4Failed;  // nothing more of this slot reaches it
            StreamDropForeignViewer(dev, pos);
            continue;
        }
        StreamViewerOutOf(c)->dev = dev;
        bool drop = c->mp4Ready == kMp4Failed;
        bool written = false;
        if (!drop && c->mp4Ready == kMp4NoWriter && dev->paramSetsKnown) {
            // The writer is made at a key frame, or at once when the channel's GOP cache holds
            // the frames since the last one, with the audio track of the codec the channel
            // sends (or last sent); a channel that never showed audio gets a second to do so.
            int track = LiveAudioTrackFor(*la, fps);
            if (!gop_read) {
                StreamDeliverGopFrames(dev, ch, &gop);
                gop_read = true;
            }
            bool from_gop = GopEndsWith(gop, frame, payload_len);
            if (!ParamSetsFit(dev, c)) {
                drop = true;
            } else if (track >= 0 && ((!audio && key) || from_gop)) {
                drop = !MakeWriter(dev, c, fps, track);
                if (!drop && from_gop && !(!audio && key && gop.size() == 1)) {
                    StartStreaming(c, *la, now);
                    drop = !ReplayGop(dev, c, la, gop, now);
                    written = true;
                }
            }
        }
        if (!drop && c->mp4Ready == kMp4WaitKey && !audio && key) {
            StartStreaming(c, *la, now);
        }
        if (!drop && !written && c->mp4Ready == kMp4Streaming &&
            StreamViewerAdmit(dev, c, !audio && key)) {
            WriteLiveFrame(c, la, frame, payload_len, audio != 0, key != 0, fps, duration_ms,
                           opus_packets, now);
            drop = c->mp4Ready == kMp4Failed;
        }
        if (drop || StreamClientIsStale(c, now)) {
            if (!drop) {
                StreamViewerLogClosed(dev, c, kStreamStaleWhy);
            }
            c->mp4Ready = kMp4Failed;  // Mp4Quit's last fragment is not sent to it
            StreamDropClientAt(dev, &dev->clientList, pos);
            continue;
        }
        ++pos;
    }
}

void StreamMp4StartWaiting(StreamDevice* dev)
{
    if (dev == nullptr) {
        return;
    }
    OsaLock lock(&dev->ClientMutex);
    if (!dev->paramSetsKnown) {
        return;
    }
    time_t now = ClockNow();
    std::vector<StreamGopFrame> gop;
    int gop_ch = -1;
    unsigned pos = 0;
    while (pos < dev->clientList.count) {
        auto* c = static_cast<StreamClient*>(list_get_at(&dev->clientList, pos));
        if (c == nullptr || c->type != kClientTypeMp4 || c->mp4Ready != kMp4NoWriter ||
            c->fd <= 0) {
            ++pos;
            continue;
        }
        int ch = c->channel;
        LiveAudioChannel* la = LiveAudioOf(dev, ch);
        if (ch != gop_ch) {
            StreamDeliverGopFrames(dev, ch, &gop);
            gop_ch = ch;
        }
        if (la == nullptr || gop.empty() || !gop.front().key ||
            !StreamViewerStillMine(dev, c)) {
            ++pos;   // the channel's next frame decides (a foreign viewer is dropped there)
            continue;
        }
        const StreamBuf& last = *gop.back().raw;
        int fps = FrameRateClamp(last[kFrameHeadFpsOffset]);
        int track = LiveAudioTrackFor(*la, fps);
        if (track < 0) {
            ++pos;
            continue;
        }
        StreamViewerOutOf(c)->dev = dev;
        bool drop = !ParamSetsFit(dev, c) || !MakeWriter(dev, c, fps, track);
        if (!drop) {
            StartStreaming(c, *la, now);
            drop = !ReplayGop(dev, c, la, gop, now);
        }
        if (drop) {
            c->mp4Ready = kMp4Failed;
            StreamDropClientAt(dev, &dev->clientList, pos);
            continue;
        }
        ++pos;
    }
}

void StreamSendWSClient(StreamDevice* dev, const uint8_t* payload, int len, int ch, int audio,
                        int codec)
{
    if (dev == nullptr || payload == nullptr || len <= 0) {
        return;
    }
    // The device thread hands every frame to the one walk (StreamDeliverFrame); this form
    // serves the WebSocket viewers alone.
    StreamBuf frame(kFrameHeadSize, 0);
    frame.insert(frame.end(), payload, payload + len);
    StreamFrameIn in;
    in.frame = frame.data();
    in.payloadLen = uint32_t(len);
    in.ch = ch;
    in.video = audio == 0;
    in.key = in.video && (FrameIsKey(payload, uint32_t(len)) || H264FrameHasIdr(payload, size_t(len)));
    in.codec = codec;
    StreamDeliverKind(dev, in, kClientTypeWs);
}
