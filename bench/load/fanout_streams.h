// The viewer side of fanout_load: the frame stamp the load's vehicles embed, and one stream
// parser per viewer kind (application, HTTP-MP4, WebSocket, RTSP) that cuts a viewer's bytes
// into units (one frame each) and notes, at a unit's last byte, the stamped frame it held and
// its added latency. The parsers never touch a socket: bytes in, state and results in the
// Viewer out (an RTSP parser leaves its next request in outText for the reader to send).
// Nothing here is shared between threads but the Window, whose two stamps are atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/load/load_util.h"
#include "foundation/bytes.h"
#include "stream/stream_wire.h"

namespace pzfanout {

using pzload::NowUs;

constexpr size_t kScanBytes = 1024;        // a unit's bytes searched for the stamp
constexpr const char kStampMagic[] = "PZFL";
// "PZFL" vv c ffffffff tttttttttttttttt: vehicle (2 hex), channel (1), frame (8), send us (16).
constexpr size_t kStampBytes = 4 + 2 + 1 + 8 + 16;

enum Kind { kApp = 0, kMp4 = 1, kWs = 2, kRtsp = 3, kKinds = 4 };
const char* const kKindName[kKinds] = {"application", "HTTP-MP4", "WebSocket", "RTSP"};
const char* const kKindKey[kKinds] = {"app", "mp4", "ws", "rtsp"};

// ---- the stamp -----------------------------------------------------------------------------
inline void PutHex(uint8_t* p, uint64_t v, int digits)
{
    static const char kHex[] = "0123456789abcdef";
    for (int i = digits - 1; i >= 0; --i) {
        p[i] = uint8_t(kHex[v & 15]);
        v >>= 4;
    }
}

inline bool GetHex(const uint8_t* p, int digits, uint64_t* v)
{
    uint64_t r = 0;
    for (int i = 0; i < digits; ++i) {
        uint8_t c = p[i];
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (d < 0) {
            return false;
        }
        r = (r << 4) | uint64_t(d);
    }
    *v = r;
    return true;
}

struct Stamp {
    int vehicle = -1;
    int channel = -1;
    uint32_t frame = 0;
    int64_t sentUs = 0;
};

inline void WriteStamp(uint8_t* p, const Stamp& s)
{
    std::memcpy(p, kStampMagic, 4);
    PutHex(p + 4, uint64_t(s.vehicle), 2);
    PutHex(p + 6, uint64_t(s.channel), 1);
    PutHex(p + 7, s.frame, 8);
    PutHex(p + 15, uint64_t(s.sentUs), 16);
}

// The first stamp in data[0..n), if any.
inline bool FindStamp(const uint8_t* data, size_t n, Stamp* out)
{
    const uint8_t* p = static_cast<const uint8_t*>(memmem(data, n, kStampMagic, 4));
    if (p == nullptr || size_t(data + n - p) < kStampBytes) {
        return false;
    }
    uint64_t v, c, f, t;
    if (!GetHex(p + 4, 2, &v) || !GetHex(p + 6, 1, &c) || !GetHex(p + 7, 8, &f) ||
        !GetHex(p + 15, 16, &t)) {
        return false;
    }
    out->vehicle = int(v);
    out->channel = int(c);
    out->frame = uint32_t(f);
    out->sentUs = int64_t(t);
    return true;
}

// The reporting window: frames whose send stamp lies in [fromUs, toUs) are timed (0: not
// open yet / still open).
struct Window {
    std::atomic<int64_t> fromUs{0};
    std::atomic<int64_t> toUs{0};
};

// ---- viewers -----------------------------------------------------------------------------------
// A viewer's stream parser: bytes in, units out. No socket here; the reader owns it.
struct Viewer {
    Kind kind = kApp;
    int vehicle = 0;
    int channel = 1;
    bool stalled = false;
    int fd = -1;
    // outcome
    bool accepted = false;     // got the answer that admits it
    bool refused = false;      // refused or closed before its first frame
    bool closedLate = false;   // closed by the server after its first frame
    bool stopped = false;      // a stalled viewer after its first frame: no longer read
    uint64_t units = 0;        // stamped units received
    uint64_t foreign = 0;      // stamped units of another vehicle or channel
    std::vector<bool> got;     // [frame]
    std::vector<int64_t> lat;  // window frames, us
    std::vector<uint32_t> latFrame;   // the frame of each lat entry
    std::string error;
    // parser state
    int phase = 0;             // per kind: see Feed*
    std::string text;          // a text head being collected
    uint8_t head[kFrameHeadSize] = {};   // the largest fixed head of any kind
    size_t headHave = 0;
    size_t headWant = 0;
    uint64_t left = 0;         // bytes of the current payload still to come
    bool inUnit = false;
    std::vector<uint8_t> scan; // the current unit's first bytes
    bool unitPayload = false;  // the current payload belongs to a unit (mdat, RTP ch 0)
    bool wsMore = false;       // WebSocket: the message goes on in the next frame
    bool rtpMarker = false;
    int rtspCseq = 1;
    std::string outText;       // RTSP: the next request, for the reader to send
    size_t rtspBody = 0;
};

inline void UnitBytes(Viewer* v, const uint8_t* p, size_t n)
{
    if (!v->inUnit) {
        v->inUnit = true;
        v->scan.clear();
    }
    if (v->scan.size() < kScanBytes) {
        size_t k = std::min(n, kScanBytes - v->scan.size());
        v->scan.insert(v->scan.end(), p, p + k);
    }
}

inline void UnitEnd(Viewer* v, const Window* win)
{
    if (!v->inUnit) {
        return;
    }
    v->inUnit = false;
    Stamp st;
    if (!FindStamp(v->scan.data(), v->scan.size(), &st)) {
        return;   // parameter sets alone, or a unit without a frame of this load
    }
    int64_t now = NowUs();
    if (st.vehicle != v->vehicle || st.channel != v->channel) {
        ++v->foreign;
        return;
    }
    ++v->units;
    if (st.frame < v->got.size()) {
        v->got[st.frame] = true;
    }
    int64_t from = win->fromUs.load();
    int64_t to = win->toUs.load();
    if (from > 0 && st.sentUs >= from && (to == 0 || st.sentUs < to)) {
        v->lat.push_back(now - st.sentUs);
        v->latFrame.push_back(st.frame);
    }
    if (v->stalled && !v->stopped) {
        v->stopped = true;   // the reader stops reading it
    }
}

// Collects a text head up to "\r\n\r\n" from p; returns the bytes used, sets *done.
inline size_t TakeTextHead(Viewer* v, const uint8_t* p, size_t n, bool* done)
{
    constexpr size_t kTextMax = 8192;
    size_t i = 0;
    *done = false;
    while (i < n) {
        v->text.push_back(char(p[i++]));
        size_t t = v->text.size();
        if (t >= 4 && v->text.compare(t - 4, 4, "\r\n\r\n") == 0) {
            *done = true;
            break;
        }
        if (t > kTextMax) {
            v->error = "text head too long";
            break;
        }
    }
    return i;
}

// Fixed-size head: collect headWant bytes into head; returns the bytes used.
inline size_t TakeHead(Viewer* v, const uint8_t* p, size_t n)
{
    if (v->headWant > sizeof v->head) {
        v->error = "head size";
        return n;
    }
    size_t k = std::min(n, v->headWant - v->headHave);
    std::memcpy(v->head + v->headHave, p, k);
    v->headHave += k;
    return k;
}

// Application viewer: 16-byte StreamReply, then FrameHead + payload per frame.
inline void FeedApp(Viewer* v, const Window* win, const uint8_t* p, size_t n)
{
    size_t i = 0;
    while (i < n && v->error.empty()) {
        if (v->phase == 0) {   // the reply
            v->headWant = kStreamReplySize;
            i += TakeHead(v, p + i, n - i);
            if (v->headHave < v->headWant) {
                return;
            }
            if (StreamReplyDecode(v->head) != kStreamReplyAccepted) {
                v->refused = true;
                v->error = "refused";
                return;
            }
            v->accepted = true;
            v->phase = 1;
            v->headHave = 0;
        } else if (v->phase == 1) {   // a frame head
            v->headWant = kFrameHeadSize;
            i += TakeHead(v, p + i, n - i);
            if (v->headHave < v->headWant) {
                return;
            }
            FrameHead h = FrameHeadDecode(v->head);
            if (h.length > kFramePayloadMax) {
                v->error = "frame length";
                return;
            }
            v->left = h.length;
            v->headHave = 0;
            v->phase = 2;
            v->inUnit = false;
            UnitBytes(v, p + i, 0);
            if (v->left == 0) {
                UnitEnd(v, win);
                v->phase = 1;
            }
        } else {   // its payload
            size_t k = size_t(std::min<uint64_t>(n - i, v->left));
            UnitBytes(v, p + i, k);
            i += k;
            v->left -= k;
            if (v->left == 0) {
                UnitEnd(v, win);
                v->phase = 1;
            }
        }
    }
}

// HTTP-MP4: the response head, then boxes; a unit is one mdat's payload.
inline void FeedMp4(Viewer* v, const Window* win, const uint8_t* p, size_t n)
{
    size_t i = 0;
    while (i < n && v->error.empty()) {
        if (v->phase == 0) {
            bool done = false;
            i += TakeTextHead(v, p + i, n - i, &done);
            if (!done) {
                continue;
            }
            if (v->text.compare(0, 12, "HTTP/1.1 200") != 0) {
                v->error = "not 200";
                return;
            }
            v->accepted = true;
            v->phase = 1;
            v->headHave = 0;
            v->headWant = 8;
        } else if (v->phase == 1) {   // box head (8, or 16 with a 64-bit size)
            i += TakeHead(v, p + i, n - i);
            if (v->headHave < v->headWant) {
                return;
            }
            uint64_t size = GetU32BE(v->head);
            size_t hl = 8;
            if (size == 1) {
                if (v->headWant == 8) {
                    v->headWant = 16;
                    continue;
                }
                size = (uint64_t(GetU32BE(v->head + 8)) << 32) | GetU32BE(v->head + 12);
                hl = 16;
            }
            if (size < hl) {
                v->error = "box size";
                return;
            }
            v->unitPayload = std::memcmp(v->head + 4, "mdat", 4) == 0;
            v->left = size - hl;
            v->headHave = 0;
            v->headWant = 8;
            v->phase = 2;
            if (v->unitPayload) {
                UnitBytes(v, p + i, 0);
            }
            if (v->left == 0) {
                if (v->unitPayload) {
                    UnitEnd(v, win);
                }
                v->phase = 1;
            }
        } else {
            size_t k = size_t(std::min<uint64_t>(n - i, v->left));
            if (v->unitPayload) {
                UnitBytes(v, p + i, k);
            }
            i += k;
            v->left -= k;
            if (v->left == 0) {
                if (v->unitPayload) {
                    UnitEnd(v, win);
                }
                v->phase = 1;
            }
        }
    }
}

// WebSocket: the 101 head, then frames (unmasked, binary); each frame's payload starts with
// the prefix byte, whose bit 0 says the message goes on. A unit is one message.
inline void FeedWs(Viewer* v, const Window* win, const uint8_t* p, size_t n)
{
    size_t i = 0;
    while (i < n && v->error.empty()) {
        if (v->phase == 0) {
            bool done = false;
            i += TakeTextHead(v, p + i, n - i, &done);
            if (!done) {
                continue;
            }
            if (v->text.compare(0, 12, "HTTP/1.1 101") != 0) {
                v->error = "not 101";
                return;
            }
            v->phase = 1;
            v->headHave = 0;
            v->headWant = 2;
        } else if (v->phase == 1) {   // frame head: 2, 4 or 10 bytes
            i += TakeHead(v, p + i, n - i);
            if (v->headHave < v->headWant) {
                return;
            }
            uint8_t l7 = v->head[1] & 0x7f;
            if ((v->head[1] & 0x80) != 0) {
                v->error = "masked frame from the server";
                return;
            }
            size_t want = l7 == 126 ? 4 : l7 == 127 ? 10 : 2;
            if (v->headWant < want) {
                v->headWant = want;
                continue;
            }
            uint64_t len = l7 < 126 ? l7 : l7 == 126 ? GetU16BE(v->head + 2)
                                                     : (uint64_t(GetU32BE(v->head + 2)) << 32) |
                                                           GetU32BE(v->head + 6);
            if ((v->head[0] & 0x0f) == 8) {
                v->error = "closed by the server";
                return;
            }
            v->unitPayload = (v->head[0] & 0x0f) == 2 || (v->head[0] & 0x0f) == 0;
            v->left = len;
            v->headHave = 0;
            v->headWant = 2;
            v->phase = len > 0 ? 2 : 1;
        } else if (v->phase == 2) {   // the prefix byte
            v->wsMore = (p[i] & 1) != 0;
            ++i;
            --v->left;
            v->phase = 3;
            v->accepted = true;
            if (v->unitPayload) {
                UnitBytes(v, p + i, 0);
            }
            if (v->left == 0) {
                if (v->unitPayload && !v->wsMore) {
                    UnitEnd(v, win);
                }
                v->phase = 1;
            }
        } else {
            size_t k = size_t(std::min<uint64_t>(n - i, v->left));
            if (v->unitPayload) {
                UnitBytes(v, p + i, k);
            }
            i += k;
            v->left -= k;
            if (v->left == 0) {
                if (v->unitPayload && !v->wsMore) {
                    UnitEnd(v, win);
                }
                v->phase = 1;
            }
        }
    }
}

inline std::string RtspRequest(const char* method, int cseq)
{
    char req[256];
    std::snprintf(req, sizeof req,
                  "%s rtsp://127.0.0.1/channels/video1.sdp/ RTSP/1.0\r\nCSeq: %d\r\n"
                  "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\nSession: 1\r\n\r\n",
                  method, cseq);
    return req;
}

// RTSP: replies (text) and interleaved packets ('$'); after each reply of the dialogue the next
// request goes out (DESCRIBE, SETUP, PLAY). A unit runs to an RTP packet with the marker bit.
inline void FeedRtsp(Viewer* v, const Window* win, const uint8_t* p, size_t n)
{
    size_t i = 0;
    while (i < n && v->error.empty()) {
        if (v->phase == 0) {   // between messages
            if (p[i] == '$') {
                v->phase = 3;
                v->headHave = 0;
                v->headWant = 4;
                continue;
            }
            v->text.clear();
            v->phase = 1;
        } else if (v->phase == 1) {   // a reply head
            bool done = false;
            i += TakeTextHead(v, p + i, n - i, &done);
            if (!done) {
                continue;
            }
            v->rtspBody = 0;
            size_t cl = v->text.find("Content-Length: ");
            if (cl != std::string::npos) {
                v->rtspBody = size_t(std::atoi(v->text.c_str() + cl + 16));
            }
            v->phase = 2;
            if (v->rtspBody == 0) {
                v->phase = 0;
            }
            const char* next[] = {"DESCRIBE", "SETUP", "PLAY"};
            if (v->rtspCseq <= 3) {
                v->outText.append(RtspRequest(next[v->rtspCseq - 1], v->rtspCseq + 1));
                ++v->rtspCseq;
            } else if (v->rtspCseq == 4) {
                ++v->rtspCseq;   // the PLAY reply: media follows
            }
        } else if (v->phase == 2) {   // a reply body
            size_t k = std::min(n - i, v->rtspBody);
            i += k;
            v->rtspBody -= k;
            if (v->rtspBody == 0) {
                v->phase = 0;
            }
        } else if (v->phase == 3) {   // interleave head, then (channel 0) the RTP head
            i += TakeHead(v, p + i, n - i);
            if (v->headHave < v->headWant) {
                return;
            }
            size_t len = GetU16BE(v->head + 2);
            bool rtp = v->head[1] == 0;
            if (v->headWant == 4 && rtp && len >= 12) {
                v->headWant = 16;
                continue;
            }
            v->accepted = v->accepted || rtp;
            v->unitPayload = rtp && v->headWant == 16;
            v->rtpMarker = v->unitPayload && (v->head[5] & 0x80) != 0;
            size_t csrc = v->unitPayload ? size_t(v->head[4] & 0x0f) * 4 : 0;
            v->left = v->unitPayload ? len - 12 : len;
            if (csrc > v->left) {
                v->error = "RTP head";
                return;
            }
            v->headHave = 0;
            v->phase = 4;
            if (v->unitPayload) {
                UnitBytes(v, p + i, 0);
            }
            if (v->left == 0) {
                if (v->rtpMarker) {
                    UnitEnd(v, win);
                }
                v->phase = 0;
            }
        } else {   // packet payload
            size_t k = size_t(std::min<uint64_t>(n - i, v->left));
            if (v->unitPayload) {
                UnitBytes(v, p + i, k);
            }
            i += k;
            v->left -= k;
            if (v->left == 0) {
                if (v->unitPayload && v->rtpMarker) {
                    UnitEnd(v, win);
                }
                v->phase = 0;
            }
        }
    }
}

inline void Feed(Viewer* v, const Window* win, const uint8_t* p, size_t n)
{
    switch (v->kind) {
    case kApp:
        FeedApp(v, win, p, n);
        break;
    case kMp4:
        FeedMp4(v, win, p, n);
        break;
    case kWs:
        FeedWs(v, win, p, n);
        break;
    default:
        FeedRtsp(v, win, p, n);
        break;
    }
}

}  // namespace pzfanout
