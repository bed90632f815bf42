// Fuzz target for the event poll answer: a datagram is answered only when it holds a whole
// poll; the answer is built from its first 56 bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "netsvc/event_notify.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> d(data, data + size);
    if (d.size() < kEventPollSize) {
        return 0;
    }
    uint8_t out[kEventPollSize];
    for (uint64_t n = 1; n <= 3; n++) {
        EventBuildAnswer(d.data(), n, out);
    }
    return 0;
}
