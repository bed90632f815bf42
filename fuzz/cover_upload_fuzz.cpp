// The clip-upload reader on arbitrary bytes: the first byte picks the cover kind (clip or event
// range) and how the rest is cut into reads (1 to 64 bytes each); units are read until the end
// marker, a short read or a bad size. Every frame must fit the payload buffer and every event
// text must be terminated.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "stream/stream_cover.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    const int kinds[] = {1, 4, 5, 8};
    int kind = kinds[data[0] & 3];
    size_t piece = size_t((data[0] >> 2) & 63) + 1;
    size_t pos = 1;
    CoverReadFn read = [&](uint8_t* buf, int n, int) {
        int got = 0;
        while (got < n && pos < size) {
            size_t take = piece;
            if (take > size_t(n - got)) {
                take = size_t(n - got);
            }
            if (take > size - pos) {
                take = size - pos;
            }
            std::memcpy(buf + got, data + pos, take);
            pos += take;
            got += int(take);
        }
        return got;
    };
    static std::vector<uint8_t> payload(kFramePayloadMax);
    for (int units = 0; units < 10000; ++units) {
        CoverUnit u = CoverReadUnit(read, kind, payload.data());
        if (u.kind == CoverUnitKind::kFrame) {
            if (u.head.length < 1 || u.head.length > kFramePayloadMax) {
                __builtin_trap();
            }
            continue;
        }
        if (u.kind == CoverUnitKind::kEvent) {
            if (std::strlen(u.eventText) >= sizeof u.eventText) {
                __builtin_trap();
            }
            continue;
        }
        break;
    }
    return 0;
}
