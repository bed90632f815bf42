// Codecs of the command port's request and reply headers and WebSocket frame heads, and the
// resumable request reader (see relay_head.h).
//
// Threads: any; everything here works on the caller's memory only. No locks.
#include "command/relay_head.h"

#include <cstring>

#include "foundation/bytes.h"

// RelayHead, 120 bytes:
//   off size field
//   0   4    magic "3GAP" (not checked)
//   4   4    version "V105" (not checked)
//   8   4    tag (copied into the reply)
//   12  4    code
//   16  4    size: payload bytes after the header
//   20  32   user
//   52  32   password
//   84  32   echo (copied into the reply's text)
//   116 4    count: payload items
static_assert(4 + 4 + 4 + 4 + 4 + 3 * kRelayTextSize + 4 == kRelayHeadSize);

void RelayHeadEncode(const RelayHead& h, uint8_t out[kRelayHeadSize])
{
    ByteWriter w(out, kRelayHeadSize);
    w.U32LE(h.magic);
    w.U32LE(h.version);
    w.U32LE(h.tag);
    w.U32LE(h.code);
    w.U32LE(h.size);
    w.Text(h.user, kRelayTextSize);
    w.Text(h.password, kRelayTextSize);
    w.Text(h.echo, kRelayTextSize);
    w.U32LE(h.count);
}

RelayHead RelayHeadDecode(const uint8_t in[kRelayHeadSize])
{
    ByteReader r(in, kRelayHeadSize);
    RelayHead h;
    h.magic = r.U32LE();
    h.version = r.U32LE();
    h.tag = r.U32LE();
    h.code = r.U32LE();
    h.size = r.U32LE();
    r.Text(h.user, sizeof h.user, kRelayTextSize);
    r.Text(h.password, sizeof h.password, kRelayTextSize);
    r.Text(h.echo, sizeof h.echo, kRelayTextSize);
    h.count = r.U32LE();
    return h;
}

// RelayRHead, 124 bytes:
//   off size field
//   0   4    magic "3GAP"
//   4   4    version "V105"
//   8   4    tag of the request
//   12  4    code: 0x8001, or 0x8000 for a refused login
//   16  4    size = item size x item count
//   20  32   text: the request's echo
//   52  64   reserved, zero
//   116 4    result: 0 success, 1 wrong request (a few replies carry another value)
//   120 4    count
constexpr size_t kRelayReservedSize = 64;
static_assert(4 + 4 + 4 + 4 + 4 + kRelayTextSize + kRelayReservedSize + 4 + 4 == kRelayRHeadSize);

void Relay_BuildRHead(uint8_t out[kRelayRHeadSize], const RelayHead& req, uint32_t code,
                      uint32_t result, uint32_t item_size, uint32_t count)
{
    std::memset(out, 0, kRelayRHeadSize);
    uint64_t size = uint64_t(item_size) * uint64_t(count);
    ByteWriter w(out, kRelayRHeadSize);
    w.U32LE(kRelayMagic);
    w.U32LE(kRelayVersion);
    w.U32LE(req.tag);
    w.U32LE(code);
    w.U32LE(size > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(size));
    w.Text(req.echo, kRelayTextSize);
    w.Zeros(kRelayReservedSize);
    w.U32LE(result);
    w.U32LE(count);
}

RelayRHead RelayRHeadDecode(const uint8_t in[kRelayRHeadSize])
{
    ByteReader r(in, kRelayRHeadSize);
    RelayRHead h;
    h.magic = r.U32LE();
    h.version = r.U32LE();
    h.tag = r.U32LE();
    h.code = r.U32LE();
    h.size = r.U32LE();
    r.Text(h.text, sizeof h.text, kRelayTextSize);
    r.Skip(kRelayReservedSize);
    h.result = r.U32LE();
    h.count = r.U32LE();
    return h;
}

size_t WsServerFrameHead(uint64_t payload_len, uint8_t out[kWsMaxHeadSize])
{
    out[0] = 0x82;
    if (payload_len < 126) {
        out[1] = uint8_t(payload_len);
        return 2;
    }
    if (payload_len < 65535) {
        out[1] = 126;
        PutU16BE(out + 2, uint16_t(payload_len));
        return 4;
    }
    out[1] = 127;
    PutU64BE(out + 2, payload_len & 0xFFFFFFFFull);  // upper 32 bits are 0
    return 10;
}

void RelayUnmask(uint8_t* data, size_t n, const uint8_t mask[4], size_t phase)
{
    for (size_t i = 0; i < n; ++i) {
        data[i] ^= mask[(phase + i) & 3];
    }
}

void RelayReaderReset(RelayReader* r)
{
    bool ws = r->websocket;
    *r = RelayReader{};
    r->websocket = ws;
}

RelayReadStatus RelayReaderFeed(RelayReader* r, const uint8_t* data, size_t n, size_t* used)
{
    size_t pos = 0;
    *used = 0;
    if (r->websocket) {
        // Frame head: 2 bytes, checked as soon as they are here.
        while (r->frameHave < r->frameNeed && pos < n) {
            r->frame[r->frameHave++] = data[pos++];
            if (r->frameHave == 2) {
                if ((r->frame[0] & 0x80) == 0 || (r->frame[1] & 0x80) == 0) {
                    *used = pos;
                    RelayReaderReset(r);
                    return RelayReadStatus::kBadFrameFlags;
                }
                uint8_t code = r->frame[1] & 0x7F;
                if (code == 127) {
                    *used = pos;
                    RelayReaderReset(r);
                    return RelayReadStatus::kBigFrame;
                }
                r->frameLength = code;
                r->frameNeed = code == 126 ? 4 : 2;
            }
        }
        if (r->frameHave < r->frameNeed) {
            *used = pos;
            return RelayReadStatus::kNeedMore;
        }
        if (r->frameNeed == 4) {
            r->frameLength = GetU16BE(r->frame + 2);
        }
        while (r->maskHave < 4 && pos < n) {
            r->mask[r->maskHave++] = data[pos++];
        }
        if (r->maskHave < 4) {
            *used = pos;
            return RelayReadStatus::kNeedMore;
        }
    }
    size_t take = kRelayHeadSize - r->headHave;
    if (take > n - pos) {
        take = n - pos;
    }
    if (take > 0) {
        std::memcpy(r->head + r->headHave, data + pos, take);
        if (r->websocket) {
            RelayUnmask(r->head + r->headHave, take, r->mask, r->headHave);
        }
        r->headHave += take;
        pos += take;
    }
    *used = pos;
    return r->headHave == kRelayHeadSize ? RelayReadStatus::kHeader : RelayReadStatus::kNeedMore;
}
