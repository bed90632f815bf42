// WebSocket on the server side (RFC 6455): the accept value and the 101 answer of the
// handshake, the framing of the server's binary messages and the scrambling of video payloads.
// Used by the stream port's live WebSocket viewers and by remote playback.
//
// Threads: any. The random prefix bits come from one atomic state; the scramble settings are
// read from the configuration store's in-memory view.
// Not here: parsing requests beyond the key line, reading client frames, owning sockets.
#include "foundation/websocket.h"

#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/base64.h"
#include "foundation/bytes.h"
#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/log.h"
#include "foundation/sha1.h"
#include "foundation/socket.h"

namespace {

// Fixed by the WebSocket protocol: the client appends the same text to its own key and compares
// the hash, so any change here makes browsers reject the handshake.
constexpr const char* kWsGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr const char* kWsKeyHeader = "Sec-WebSocket-Key:";
constexpr size_t kWsHeadMaxBytes = 5;  // 0x82, 126, 16-bit length, prefix

// An out-of-range setting falls back to def instead of being clamped to lo or hi. def itself is
// not checked, so callers must pass one inside the range.
int ReadIntSetting(const char* key, int def, int lo, int hi)
{
    int v = def;
    LIB_uci_get_int(key, &v, def);
    if (v < lo || v > hi) {
        PutLogs("**** <Ws> setting %s = %d out of range %d..%d, using %d\n", key, v, lo, hi, def);
        v = def;
    }
    return v;
}

// Xorshift step over a shared state, which stays nonzero because the seed is nonzero. Bit 0 is
// masked off so that callers can put the "more frames follow" flag there.
uint8_t RandomBits()
{
    static std::atomic<uint32_t> state{0x9E3779B9u};
    uint32_t x = state.load();
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    state.store(x);
    return uint8_t(x & 0xFE);
}

// 1 sent, 0 send failed, peer gone or kWsSendLimitMs passed; the socket was writable when
// called.
int SendFrame(int sock, const uint8_t* head, size_t head_len, const uint8_t* piece, size_t n)
{
    return SocketSendAll2(sock, head, head_len, piece, n, kWsSendLimitMs) == head_len + n ? 1
                                                                                         : 0;
}

}  // namespace

// One cached pair for the process; the refresh races are harmless (both readers store values
// read from the same store).
std::atomic<int64_t> gScrambleReadAtMs{-1};

// A negative time makes the next WsScrambleSettingsCurrent call reread both settings, however
// recent the last read was.
void WsScrambleSettingsInvalidate()
{
    gScrambleReadAtMs.store(-1);
}

WsScrambleSettings WsScrambleSettingsCurrent()
{
    std::atomic<int64_t>& read_at_ms = gScrambleReadAtMs;
    static std::atomic<int> threshold{kWsScrambleThresholdDefault};
    static std::atomic<int> bytes{kWsScrambleBytesDefault};
    int64_t now = MonotonicMs();
    int64_t at = read_at_ms.load(std::memory_order_acquire);
    if (at < 0 || now - at >= kWsSettingsRefreshMs) {
        threshold = ReadIntSetting("protocol.ws.scramble_threshold", kWsScrambleThresholdDefault,
                                   0, kWsScrambleThresholdMax);
        bytes = ReadIntSetting("protocol.ws.scramble_bytes", kWsScrambleBytesDefault, 0,
                               kWsScrambleBytesMax);
        // Stored after both values: the release pairs with the acquire load above, so a thread
        // that sees the new time also sees the values read with it.
        read_at_ms.store(now, std::memory_order_release);
    }
    return WsScrambleSettings{threshold.load(), bytes.load()};
}

// Appends to out and keeps what it already holds. The framing must stay the same as in
// SocketWsSendLen, which sends its frames directly. For example, 20600 bytes become a piece of
// 20480 (length field 20481, prefix bit 0 set) and one of 120 (length byte 121, prefix 0).
bool WsEncodeMessage(const uint8_t* buf, size_t len, std::vector<uint8_t>* out)
{
    if (buf == nullptr || len == 0 || out == nullptr) {
        return false;
    }
    size_t pieces = (len + size_t(kWsPieceBytes) - 1) / size_t(kWsPieceBytes);
    out->reserve(out->size() + len + pieces * kWsHeadMaxBytes);
    size_t off = 0;
    while (off < len) {
        size_t n = len - off > size_t(kWsPieceBytes) ? size_t(kWsPieceBytes) : len - off;
        bool more = off + n < len;
        // The prefix byte counts as payload, so 124 bytes give length 125, the largest the 7-bit
        // field can hold; 126 announces a 16-bit length. So short a piece is always the last one,
        // which is why its prefix can be a constant 0 with no "more" flag.
        if (n <= 124) {
            out->push_back(0x82);
            out->push_back(uint8_t(n + 1));
            out->push_back(0x00);
        } else {
            uint8_t head[kWsHeadMaxBytes];
            head[0] = 0x82;
            head[1] = 126;
            PutU16BE(head + 2, uint16_t(n + 1));
            head[4] = uint8_t(RandomBits() | (more ? 1 : 0));
            out->insert(out->end(), head, head + kWsHeadMaxBytes);
        }
        out->insert(out->end(), buf + off, buf + off + n);
        off += n;
    }
    return true;
}

char* WsAcceptKey(const char* request)
{
    if (request == nullptr) {
        return nullptr;
    }
    size_t len = strnlen(request, kWsRequestMaxBytes);
    size_t hn = std::strlen(kWsKeyHeader);
    const char* key = nullptr;
    // Header names are case-insensitive; the key line starts a line.
    for (size_t i = 0; i + hn <= len; ++i) {
        // Matching only at a line start keeps the header name from being found inside another
        // header's value.
        if ((i == 0 || request[i - 1] == '\n') && strncasecmp(request + i, kWsKeyHeader, hn) == 0) {
            key = request + i + hn;
            break;
        }
    }
    if (key == nullptr) {
        return nullptr;
    }
    const char* end_all = request + len;
    while (key < end_all && (*key == ' ' || *key == '\t')) {
        ++key;
    }
    const char* end = key;
    while (end < end_all && *end != '\r' && *end != '\n') {
        ++end;
    }
    while (end > key && (end[-1] == ' ' || end[-1] == '\t')) {
        --end;
    }
    size_t klen = size_t(end - key);
    size_t glen = std::strlen(kWsGuid);
    // With the 36-byte suffix and one spare byte, a key may be at most 219 bytes long. The check
    // must come before the copies into work.
    if (klen == 0 || klen + glen + 1 > kWsKeyWorkBytes) {
        return nullptr;
    }
    char work[kWsKeyWorkBytes];
    std::memcpy(work, key, klen);
    std::memcpy(work + klen, kWsGuid, glen);
    uint8_t digest[kSha1DigestSize];
    Sha1(work, klen + glen, digest);
    std::string accept = Base64Encode(digest, sizeof digest);
    char* out = static_cast<char*>(std::malloc(accept.size() + 1));
    if (out != nullptr) {
        std::memcpy(out, accept.c_str(), accept.size() + 1);
    }
    return out;
}

bool WsHandShake(int sock, const char* accept)
{
    if (sock <= 0 || accept == nullptr) {
        return false;
    }
    char head[256];
    int n = std::snprintf(head, sizeof head,
                          "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                          "Connection: Upgrade\r\nSec-WebSocket-Accept: %s\r\n\r\n",
                          accept);
    // A truncated answer would lack the blank line that ends the headers, so it is refused before
    // anything is sent.
    if (n <= 0 || size_t(n) >= sizeof head) {
        return false;
    }
    return SendFrame(sock, reinterpret_cast<const uint8_t*>(head), size_t(n), nullptr, 0) == 1;
}

// Frames go out one by one, so after 0 or -1 the peer may already hold earlier pieces of an
// unfinished message.
int SocketWsSendLen(int sock, const uint8_t* buf, int len)
{
    if (sock <= 0 || buf == nullptr || len <= 0) {
        return 0;
    }
    int off = 0;
    while (off < len) {
        int n = len - off > kWsPieceBytes ? kWsPieceBytes : len - off;
        bool more = off + n < len;
        uint8_t head[kWsHeadMaxBytes];
        size_t hl;
        if (n <= 124) {
            head[0] = 0x82;
            head[1] = uint8_t(n + 1);
            head[2] = 0x00;
            hl = 3;
        } else {
            head[0] = 0x82;
            head[1] = 126;
            PutU16BE(head + 2, uint16_t(n + 1));
            head[4] = uint8_t(RandomBits() | (more ? 1 : 0));
            hl = 5;
        }
        // Checked before every frame, so a stalled peer is reported as -1 before any byte of this
        // frame is written.
        if (SocketWaitWritable(sock, kWsWritableWaitUs) != 1) {
            return -1;
        }
        if (SendFrame(sock, head, hl, buf + off, size_t(n)) != 1) {
            return 0;
        }
        off += n;
    }
    return 1;
}

void WsScramble(uint8_t* data, size_t len, size_t count)
{
    if (data == nullptr) {
        return;
    }
    // Capping at half keeps the source bytes unmodified, which the second, restoring pass depends
    // on. With len 10 and count 8, only bytes 0 to 4 change, using bytes 9 down to 5; going on to
    // i = 5 would mix in the already changed byte 4.
    if (count > len / 2) {
        count = len / 2;
    }
    for (size_t i = 0; i < count; ++i) {
        data[i] ^= data[len - 1 - i];
    }
}

