// Fuzz target for the talk relay's datagram reading: the head and block-length check, then
// the datagram to the vehicle built from the checked head and the announced block.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "netsvc/talk_relay.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> d(data, data + size);
    TalkDatagram t;
    if (!TalkParse(d.data(), d.size(), &t)) {
        return 0;
    }
    uint8_t out[kTalkToVehicleSize];
    TalkBuildToVehicle(d.data(), d.data() + kTalkHeadSize, kTalkBlockHeadSize + t.payloadLen, out);
    return 0;
}
