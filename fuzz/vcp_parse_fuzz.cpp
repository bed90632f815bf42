// VCP parser and conversion on arbitrary bytes: parse in a buffer sized exactly as the rules
// allow (datagram + 8 bytes), build the acknowledgement and the MDVR packet, decode it back.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "vcp/pz_mdvrproto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 65507) {
        return 0;
    }
    std::vector<uint8_t> buf(size + 8);
    if (size > 0) {
        std::memcpy(buf.data(), data, size);
    }
    VcpMessage m;
    if (!VcpParse(buf.data(), size, buf.size(), &m)) {
        return 0;
    }
    std::string ack = VcpBuildAck(buf.data(), m);
    std::vector<uint8_t> pkt;
    char otext[128];
    uint32_t type = VcpToMdvr(buf.data(), size, m, &pkt, otext);
    if (type == kMdvrHeartBeat) {
        HeartbeatBody b = HeartbeatDecode(pkt.data(), pkt.size());
        if (strnlen(b.gps, sizeof b.gps) > kGpsTextSize) {
            __builtin_trap();
        }
    } else if (type == kMdvrEventNotify) {
        (void)EventDecode(pkt.data(), pkt.size());
    } else if (type == kMdvrParamText && pkt.size() < kMdvrHeadSize) {
        __builtin_trap();
    }
    return 0;
}
