// Fuzzes the H.264 RTP packetizer: any frame either yields nothing or a well-formed run of
// interleaved packets whose last one alone carries the marker, and never more payload bytes
// than the frame plus FU-A overhead.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/rtp_h264.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static std::vector<uint8_t> out(kRtpFrameBufferBytes);
    // The first input byte picks a small output room now and then, to reach the bound checks.
    size_t cap = out.size();
    if (size > 0 && data[0] == 0xff) {
        cap = size / 2;
    }
    size_t n = RtpPacketizeH264(out.data(), cap, kRtpH264PayloadType, data, size, 40, 0x1234);
    if (n > cap) {
        __builtin_trap();
    }
    if (n == 0) {
        return 0;
    }
    size_t pos = 0;
    int packets = 0;
    size_t payload = 0;
    bool marker_seen = false;
    while (pos < n) {
        if (n - pos < kRtpPacketHeadBytes || out[pos] != '$' || out[pos + 1] != 0 ||
            out[pos + 4] != 0x80 || marker_seen) {
            __builtin_trap();
        }
        size_t rtp_len = GetU16BE(&out[pos + 2]);
        if (rtp_len <= kRtpHeadBytes || pos + 4 + rtp_len > n) {
            __builtin_trap();
        }
        marker_seen = (out[pos + 5] & 0x80) != 0;
        payload += rtp_len - kRtpHeadBytes;
        pos += 4 + rtp_len;
        ++packets;
    }
    if (!marker_seen || payload > size + 2 * size_t(packets)) {
        __builtin_trap();
    }
    if (RtpStampSequence(out.data(), n) != packets) {
        __builtin_trap();
    }
    return 0;
}
