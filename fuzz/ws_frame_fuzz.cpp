// Fuzz target for the command port's WebSocket request reader: any byte stream, fed in chunks
// the input chooses, is either refused frame by frame or yields unmasked headers; the reader
// never reads past its input and never consumes payload bytes behind a header. Also checks that
// the server's frame heads carry the length they announce.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "command/relay_head.h"
#include "foundation/bytes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 9) {
        return 0;
    }
    uint64_t len = GetU64LE(data) & 0xFFFFFFFFull;
    uint8_t head[kWsMaxHeadSize];
    size_t hn = WsServerFrameHead(len, head);
    uint64_t back = head[1] & 0x7F;
    if (hn == 4) {
        back = GetU16BE(head + 2);
    } else if (hn == 10) {
        back = (uint64_t(GetU32BE(head + 2)) << 32) | GetU32BE(head + 6);
    }
    if (back != len || head[0] != 0x82) {
        std::abort();
    }
    size_t chunk = size_t(data[8] % 64) + 1;
    const uint8_t* p = data + 9;
    size_t n = size - 9;
    RelayReader r;
    r.websocket = true;
    size_t pos = 0;
    while (pos < n) {
        size_t take = n - pos < chunk ? n - pos : chunk;
        size_t used = 0;
        RelayReadStatus st = RelayReaderFeed(&r, p + pos, take, &used);
        if (used > take || !r.websocket) {
            std::abort();
        }
        pos += used;
        if (st == RelayReadStatus::kHeader) {
            if (r.headHave != kRelayHeadSize || r.maskHave != 4) {
                std::abort();
            }
            (void)RelayHeadDecode(r.head);
            RelayReaderReset(&r);
        } else if (st == RelayReadStatus::kNeedMore && used != take) {
            std::abort();
        } else if (st != RelayReadStatus::kNeedMore && r.Started()) {
            std::abort();  // a refused frame leaves nothing behind
        }
    }
    return 0;
}
