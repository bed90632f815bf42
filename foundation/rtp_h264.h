// H.264 over RTP (RFC 6184) interleaved in an RTSP connection (RFC 2326 section 10.12).
// One frame (an access unit in Annex B form, or one NAL without start codes from byte 4) is
// cut into packets once; each receiver gets the same packets numbered by RtpStampSequence.
//
// Interleaved RTP packet (all multi-byte fields big-endian):
//   offset width field
//   0      1     '$'
//   1      1     interleave channel (0: RTP of the video track)
//   2      2     length of the RTP packet (12 + payload)
//   4      1     0x80: version 2, no padding, no extension, no CSRC
//   5      1     marker bit (0x80, last packet of the frame) | payload type
//   6      2     sequence number
//   8      4     timestamp, 90 kHz
//   12     4     SSRC
//   16     n     payload: one NAL unit, or FU-A indicator + header + piece
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int kRtpH264PayloadType = 96;
constexpr size_t kRtpInterleaveHeadBytes = 4;
constexpr size_t kRtpHeadBytes = 12;
constexpr size_t kRtpPacketHeadBytes = kRtpInterleaveHeadBytes + kRtpHeadBytes;
static_assert(kRtpPacketHeadBytes == 16, "interleave head 1+1+2, RTP head 1+1+2+4+4");
constexpr size_t kRtpSingleNalMaxBytes = 20468;   // larger NALs go out as FU-A
constexpr size_t kRtpFuFragmentBytes = 20466;     // FU-A piece (without indicator and header)
constexpr size_t kRtpFrameBufferBytes = 512 * 1024;

// Builds the interleaved RTP packets of one H.264 frame into out (cap bytes), sequence fields
// 0. Returns the bytes written; 0 when the frame yields no picture packet (for example only
// SPS and PPS) or the packets would not fit.
size_t RtpPacketizeH264(uint8_t* out, size_t cap, int payload_type, const uint8_t* frame,
                        size_t len, uint32_t time_ms, uint32_t ssrc);
// Numbers the packets of a built buffer from the process-wide counter (one block per call,
// counter incremented before each packet). Returns the packet count (0 for a malformed buffer).
int RtpStampSequence(uint8_t* buf, size_t len);
// Numbers the packets of a built buffer from a receiver's own counter: the first packet gets
// *next, and *next ends one past the last. Returns the packet count (0 for a malformed buffer,
// *next untouched).
int RtpStampSequenceFrom(uint8_t* buf, size_t len, uint16_t* next);
// The number the process-wide counter will give the next packet.
uint16_t RtpPeekNextSequence();
// RTP timestamp of a frame time in milliseconds (90 kHz, modulo 2^32).
inline uint32_t RtpTimestamp(uint32_t time_ms) { return uint32_t(uint64_t(time_ms) * 90u); }

// Sends len bytes within budget_ms (non-blocking sends, poll for room). 1 all sent, 0 otherwise.
int RtspSendAll(int sock, const void* data, size_t len, int budget_ms);
constexpr int kRtspSendBudgetMs = 500;

// Packetizes and sends one frame; 1 when everything was sent, 0 when nothing to send or a send
// failed.
int RtspSendFrameH264(int sock, int payload_type, const uint8_t* frame, int len,
                      uint32_t time_ms, uint32_t ssrc);

// The packet buffer of the calling thread (kRtpFrameBufferBytes; freed when the thread ends), or
// nullptr when it could not be allocated.
uint8_t* RtpThreadFrameBuffer();
// True when the frame holds an IDR picture (found the way RtpPacketizeH264 finds pictures).
bool H264FrameHasIdr(const uint8_t* frame, size_t len);
