// The command port's framing: the 120-byte request header (RelayHead), the 124-byte reply header
// (RelayRHead), the WebSocket frame heads that carry them in WebSocket mode, and the resumable
// reader that assembles one request header per client from whatever bytes have arrived.
//
// All integers are 32-bit little-endian, texts NUL-padded. Nothing here touches a socket.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t kRelayHeadSize = 120;
constexpr size_t kRelayRHeadSize = 124;
constexpr size_t kRelayTextSize = 32;
constexpr uint32_t kRelayMagic = 0x50414733;    // "3GAP"
constexpr uint32_t kRelayVersion = 0x35303156;  // "V105"
constexpr uint32_t kRelayReplyCode = 0x8001;
constexpr uint32_t kRelayLoginRefused = 0x8000;
constexpr size_t kRelayWorkSize = 0x80000;  // the 512 KiB work area of one request

// Request header. Texts are kept as received (32 bytes, NUL added for use as C text).
struct RelayHead {
    uint32_t magic = kRelayMagic;
    uint32_t version = kRelayVersion;
    uint32_t tag = 0;
    uint32_t code = 0;
    uint32_t size = 0;
    char user[kRelayTextSize + 1] = {};
    char password[kRelayTextSize + 1] = {};
    char echo[kRelayTextSize + 1] = {};
    uint32_t count = 0;
};
void RelayHeadEncode(const RelayHead& h, uint8_t out[kRelayHeadSize]);
RelayHead RelayHeadDecode(const uint8_t in[kRelayHeadSize]);

// Reply header as decoded (tests and clients).
struct RelayRHead {
    uint32_t magic = 0;
    uint32_t version = 0;
    uint32_t tag = 0;
    uint32_t code = 0;
    uint32_t size = 0;
    char text[kRelayTextSize + 1] = {};
    uint32_t result = 0;
    uint32_t count = 0;
};
// Fills out (124 bytes) for a reply to req: size = item_size * count (saturated at 2^32-1).
void Relay_BuildRHead(uint8_t out[kRelayRHeadSize], const RelayHead& req, uint32_t code,
                      uint32_t result, uint32_t item_size, uint32_t count);
RelayRHead RelayRHeadDecode(const uint8_t in[kRelayRHeadSize]);

// ---- WebSocket frames -------------------------------------------------------------------------
// Server to client: FIN + binary (0x82), no mask; length in 7 bits (< 126), 126 + 16-bit BE
// (< 65535) or 127 + 64-bit BE. Writes the head (2, 4 or 10 bytes) into out and returns its size.
constexpr size_t kWsMaxHeadSize = 10;
size_t WsServerFrameHead(uint64_t payload_len, uint8_t out[kWsMaxHeadSize]);

// ---- request assembly -------------------------------------------------------------------------
// One client's partial request: fed with the bytes that arrived, it answers "need more", "a
// header is complete" or "this frame is refused". Plain mode collects 120 bytes. WebSocket mode
// first collects the frame head (2 bytes, then 2 more for length code 126, then the 4-byte mask),
// then 120 masked header bytes, which it unmasks.
enum class RelayReadStatus { kNeedMore, kHeader, kBadFrameFlags, kBigFrame };
struct RelayReader {
    bool websocket = false;
    uint8_t frame[8] = {};  // frame head bytes collected (2 or 4)
    size_t frameHave = 0;
    size_t frameNeed = 2;
    uint8_t mask[4] = {};
    size_t maskHave = 0;
    uint8_t head[kRelayHeadSize] = {};
    size_t headHave = 0;
    uint64_t frameLength = 0;  // the frame's payload length as announced (not relied on)
    bool Started() const { return frameHave > 0 || maskHave > 0 || headHave > 0; }
};
// Takes bytes from data[0, n), sets *used. kHeader: r->head holds the unmasked 120 bytes and
// r->mask the frame's mask (WebSocket mode); call RelayReaderReset before the next request.
// kBadFrameFlags / kBigFrame: the frame head (FIN or MASK missing / length code 127) consumed
// so far is refused; the reader resets itself.
RelayReadStatus RelayReaderFeed(RelayReader* r, const uint8_t* data, size_t n, size_t* used);
void RelayReaderReset(RelayReader* r);
// XORs data[i] with mask[(phase + i) % 4].
void RelayUnmask(uint8_t* data, size_t n, const uint8_t mask[4], size_t phase);
