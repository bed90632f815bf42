// H.264 over RTP (RFC 6184) interleaved in an RTSP connection (RFC 2326 section 10.12): the
// packetizer (single NAL units and FU-A pieces), the sequence stamping and the send of one
// frame's packets. Used by the stream port's live RTSP viewers and by remote playback.
//
// Threads: any. The process-wide sequence counter is one atomic; everything else works on the
// caller's buffers (RtspSendFrameH264 keeps one packet buffer per calling thread).
// Not here: the RTSP dialogue (stream/stream_rtsp.h), any socket ownership.
#include "foundation/rtp_h264.h"

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "foundation/bytes.h"
#include "foundation/clock.h"
#include "foundation/socket.h"

namespace {

// ---- RTP packets -------------------------------------------------------------------------------

// Interleaved RTP packet (all multi-byte fields big-endian):
//   offset width field
//   0      1     '$'
//   1      1     interleave channel (0: RTP of the video track)
//   2      2     length of the RTP packet (12 + payload)
//   4      1     0x80: version 2, no padding, no extension, no CSRC
//   5      1     marker bit (0x80) | payload type
//   6      2     sequence number (stamped per viewer, RtpStampSequence)
//   8      4     timestamp, 90 kHz
//   12     4     SSRC
//   16     n     payload
constexpr size_t kRtpSeqOffset = 6;
constexpr uint8_t kRtpVersionByte = 0x80;
constexpr uint8_t kRtpMarkerBit = 0x80;
constexpr uint8_t kInterleaveRtpChannel = 0;
constexpr uint8_t kNalTypeMask = 0x1f;
constexpr uint8_t kNalNriMask = 0x60;
constexpr uint8_t kNalTypeSps = 7;
constexpr uint8_t kNalTypePps = 8;
constexpr uint8_t kNalTypeIdr = 5;
constexpr uint8_t kNalTypeLastPicture = 5;   // 0-5: coded slice NAL units start the picture
constexpr uint8_t kNalTypeFuA = 28;
constexpr uint8_t kFuStartBit = 0x80;
constexpr uint8_t kFuEndBit = 0x40;
constexpr size_t kFrameNoStartCodeSkip = 4;  // a frame without start codes: NAL from byte 4
static_assert(kRtpSingleNalMaxBytes == kRtpFuFragmentBytes + 2,
              "a FU-A packet carries indicator, header and one fragment");
static_assert(kRtpPacketHeadBytes + kRtpSingleNalMaxBytes <= 0xffff + kRtpInterleaveHeadBytes,
              "interleave length is 16 bits");

std::atomic<uint32_t> gRtpSequence{0};  // process-wide; low 16 bits are the RTP sequence

struct PacketWriter {
    ByteWriter w;
    size_t last_head = SIZE_MAX;
    int count = 0;
    int payload_type;
    uint32_t timestamp;
    uint32_t ssrc;

    // Writes one packet head for a payload of n bytes; false when it does not fit.
    bool Head(size_t n)
    {
        size_t start = w.pos();
        w.U8('$');
        w.U8(kInterleaveRtpChannel);
        w.U16BE(uint16_t(kRtpHeadBytes + n));
        w.U8(kRtpVersionByte);
        w.U8(uint8_t(payload_type & 0x7f));
        w.U16BE(0);
        w.U32BE(timestamp);
        w.U32BE(ssrc);
        if (!w.ok()) {
            return false;
        }
        last_head = start;
        ++count;
        return true;
    }

    bool Nal(const uint8_t* nal, size_t n)
    {
        if (n == 0) {
            return true;
        }
        if (n <= kRtpSingleNalMaxBytes) {
            if (!Head(n)) {
                return false;
            }
            w.Bytes(nal, n);
            return w.ok();
        }
        const uint8_t indicator = uint8_t((nal[0] & kNalNriMask) | kNalTypeFuA);
        const uint8_t type = uint8_t(nal[0] & kNalTypeMask);
        const uint8_t* rest = nal + 1;
        size_t left = n - 1;
        bool first = true;
        while (left > 0) {
            size_t piece = left > kRtpFuFragmentBytes ? kRtpFuFragmentBytes : left;
            uint8_t fu_header = type;
            if (first) {
                fu_header |= kFuStartBit;
            }
            if (piece == left) {
                fu_header |= kFuEndBit;
            }
            if (!Head(piece + 2)) {
                return false;
            }
            w.U8(indicator);
            w.U8(fu_header);
            w.Bytes(rest, piece);
            if (!w.ok()) {
                return false;
            }
            rest += piece;
            left -= piece;
            first = false;
        }
        return true;
    }
};

// Position of the next start code (00 00 01, or 00 00 00 01) at or after from; len when none.
// *code_len gets 3 or 4.
size_t NextStartCode(const uint8_t* d, size_t len, size_t from, size_t* code_len)
{
    // Look for the 01 byte of a code (memchr is far faster than a byte loop) and check the two
    // zeros before it.
    size_t i = from + 2;
    while (i < len) {
        const void* hit = memchr(d + i, 1, len - i);
        if (hit == nullptr) {
            break;
        }
        size_t k = size_t(static_cast<const uint8_t*>(hit) - d);
        if (d[k - 1] == 0 && d[k - 2] == 0) {
            size_t sc = k - 2;
            if (sc > from && d[sc - 1] == 0) {
                *code_len = 4;
                return sc - 1;
            }
            *code_len = 3;
            return sc;
        }
        i = k + 1;
    }
    *code_len = 0;
    return len;
}

}  // namespace

bool H264FrameHasIdr(const uint8_t* d, size_t len)
{
    if (d == nullptr) {
        return false;
    }
    size_t code_len = 0;
    size_t sc = NextStartCode(d, len, 0, &code_len);
    if (sc >= len) {
        return len > kFrameNoStartCodeSkip &&
               (d[kFrameNoStartCodeSkip] & kNalTypeMask) == kNalTypeIdr;
    }
    while (sc < len) {
        size_t nal = sc + code_len;
        if (nal < len && (d[nal] & kNalTypeMask) == kNalTypeIdr) {
            return true;
        }
        sc = NextStartCode(d, len, nal, &code_len);
    }
    return false;
}

// ---- RTP packetizer ----------------------------------------------------------------------------

size_t RtpPacketizeH264(uint8_t* out, size_t cap, int payload_type, const uint8_t* frame,
                        size_t len, uint32_t time_ms, uint32_t ssrc)
{
    if (out == nullptr || frame == nullptr || len == 0) {
        return 0;
    }
    PacketWriter pw{ByteWriter(out, cap), SIZE_MAX, 0, payload_type, RtpTimestamp(time_ms),
                    ssrc};
    bool any_start_code = false;
    bool picture = false;      // from the first coded slice on, every NAL is sent
    bool sps_sent = false;
    bool pps_sent = false;
    size_t code_len = 0;
    size_t sc = NextStartCode(frame, len, 0, &code_len);
    while (sc < len) {
        any_start_code = true;
        size_t nal = sc + code_len;
        size_t next_len = 0;
        size_t next = NextStartCode(frame, len, nal, &next_len);
        size_t nal_len = next - nal;
        if (nal_len > 0) {
            uint8_t type = frame[nal] & kNalTypeMask;
            bool send = picture;
            if (!picture) {
                if (type <= kNalTypeLastPicture) {
                    picture = true;
                    send = true;
                } else if (type == kNalTypeSps && !sps_sent) {
                    sps_sent = true;
                    send = true;
                } else if (type == kNalTypePps && !pps_sent) {
                    pps_sent = true;
                    send = true;
                }
            }
            if (send && !pw.Nal(frame + nal, nal_len)) {
                return 0;
            }
        }
        sc = next;
        code_len = next_len;
    }
    if (!any_start_code) {
        if (len <= kFrameNoStartCodeSkip) {
            return 0;
        }
        if (!pw.Nal(frame + kFrameNoStartCodeSkip, len - kFrameNoStartCodeSkip)) {
            return 0;
        }
        picture = true;
    }
    if (!picture || pw.count == 0) {
        return 0;  // parameter sets alone (or nothing) make no picture to send
    }
    out[pw.last_head + 5] |= kRtpMarkerBit;
    return pw.w.pos();
}

size_t RtpPacketizeAccessUnit(uint8_t* out, size_t cap, int payload_type, const uint8_t* frame,
                              size_t len, uint32_t time_ms, uint32_t ssrc)
{
    if (out == nullptr || frame == nullptr || len == 0) {
        return 0;
    }
    PacketWriter pw{ByteWriter(out, cap), SIZE_MAX, 0, payload_type, RtpTimestamp(time_ms),
                    ssrc};
    bool any_start_code = false;
    bool picture = false;
    size_t code_len = 0;
    size_t sc = NextStartCode(frame, len, 0, &code_len);
    while (sc < len) {
        any_start_code = true;
        size_t nal = sc + code_len;
        size_t next_len = 0;
        size_t next = NextStartCode(frame, len, nal, &next_len);
        size_t nal_len = next - nal;
        if (nal_len > 0) {
            uint8_t type = frame[nal] & kNalTypeMask;
            if (type <= kNalTypeLastPicture) {
                picture = true;
            }
            if (!pw.Nal(frame + nal, nal_len)) {
                return 0;
            }
        }
        sc = next;
        code_len = next_len;
    }
    if (!any_start_code) {
        if (len <= kFrameNoStartCodeSkip) {
            return 0;
        }
        if (!pw.Nal(frame + kFrameNoStartCodeSkip, len - kFrameNoStartCodeSkip)) {
            return 0;
        }
        picture = true;
    }
    if (!picture || pw.count == 0) {
        return 0;  // parameter sets alone (or nothing) make no picture to send
    }
    out[pw.last_head + 5] |= kRtpMarkerBit;
    return pw.w.pos();
}

int RtpStampSequence(uint8_t* buf, size_t len)
{
    int count = 0;
    size_t pos = 0;
    while (pos < len) {
        if (len - pos < kRtpPacketHeadBytes || buf[pos] != '$') {
            return 0;
        }
        size_t rtp_len = GetU16BE(buf + pos + 2);
        if (rtp_len < kRtpHeadBytes || rtp_len > len - pos - kRtpInterleaveHeadBytes) {
            return 0;
        }
        pos += kRtpInterleaveHeadBytes + rtp_len;
        ++count;
    }
    uint32_t base = gRtpSequence.fetch_add(uint32_t(count), std::memory_order_relaxed);
    pos = 0;
    for (int i = 0; i < count; ++i) {
        PutU16BE(buf + pos + kRtpSeqOffset, uint16_t(base + 1 + uint32_t(i)));
        pos += kRtpInterleaveHeadBytes + GetU16BE(buf + pos + 2);
    }
    return count;
}

int RtpStampSequenceFrom(uint8_t* buf, size_t len, uint16_t* next)
{
    if (buf == nullptr || next == nullptr) {
        return 0;
    }
    int count = 0;
    size_t pos = 0;
    while (pos < len) {
        if (len - pos < kRtpPacketHeadBytes || buf[pos] != '$') {
            return 0;
        }
        size_t rtp_len = GetU16BE(buf + pos + 2);
        if (rtp_len < kRtpHeadBytes || rtp_len > len - pos - kRtpInterleaveHeadBytes) {
            return 0;
        }
        pos += kRtpInterleaveHeadBytes + rtp_len;
        ++count;
    }
    pos = 0;
    for (int i = 0; i < count; ++i) {
        PutU16BE(buf + pos + kRtpSeqOffset, *next);
        *next = uint16_t(*next + 1);
        pos += kRtpInterleaveHeadBytes + GetU16BE(buf + pos + 2);
    }
    return count;
}

uint16_t RtpPeekNextSequence()
{
    return uint16_t(gRtpSequence.load(std::memory_order_relaxed) + 1);
}

int RtspSendAll(int sock, const void* data, size_t len, int budget_ms)
{
    if (sock < 1 || data == nullptr || len == 0) {
        return 0;
    }
    return SocketSendAll(sock, data, len, budget_ms) == len ? 1 : 0;
}

uint8_t* RtpThreadFrameBuffer()
{
    // One packet buffer per thread that packetizes (device threads, playback readers).
    // Freed when the thread ends.
    thread_local std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[kRtpFrameBufferBytes]);
    return buf.get();
}

int RtspSendFrameH264(int sock, int payload_type, const uint8_t* frame, int len,
                      uint32_t time_ms, uint32_t ssrc)
{
    uint8_t* buf = RtpThreadFrameBuffer();
    if (buf == nullptr || len <= 0) {
        return 0;
    }
    size_t n = RtpPacketizeH264(buf, kRtpFrameBufferBytes, payload_type, frame, size_t(len),
                                time_ms, ssrc);
    if (n == 0 || RtpStampSequence(buf, n) == 0) {
        return 0;
    }
    return RtspSendAll(sock, buf, n, kRtspSendBudgetMs);
}
