// Fuzz target for the command port's plain-mode request reader: any byte stream, cut into
// chunks by the input itself, must yield headers that decode and re-encode to the bytes read,
// never read past what it was given, and never take more than one header per call.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "command/relay_head.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    size_t chunk = size_t(data[0] % 130) + 1;
    const uint8_t* p = data + 1;
    size_t n = size - 1;
    RelayReader r;
    size_t pos = 0;
    size_t header_start = 0;
    while (pos < n) {
        size_t take = n - pos < chunk ? n - pos : chunk;
        size_t used = 0;
        RelayReadStatus st = RelayReaderFeed(&r, p + pos, take, &used);
        if (used > take) {
            std::abort();
        }
        pos += used;
        if (st == RelayReadStatus::kHeader) {
            if (pos - header_start != kRelayHeadSize ||
                std::memcmp(r.head, p + header_start, kRelayHeadSize) != 0) {
                std::abort();
            }
            RelayHead h = RelayHeadDecode(r.head);
            uint8_t out[kRelayRHeadSize];
            Relay_BuildRHead(out, h, kRelayReplyCode, 0, h.size, h.count);
            RelayRHead back = RelayRHeadDecode(out);
            if (back.tag != h.tag || std::strcmp(back.text, h.echo) != 0) {
                std::abort();
            }
            RelayReaderReset(&r);
            header_start = pos;
        } else if (st != RelayReadStatus::kNeedMore || used != take) {
            std::abort();  // plain mode only ever needs more
        }
    }
    return 0;
}
