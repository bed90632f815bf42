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

// The fixed text RFC 6455 has a server append to the client's key before hashing. A client checks
// the answer against the same text, so changing a character makes handshakes fail.
constexpr const char* kWsGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr const char* kWsKeyHeader = "Sec-WebSocket-Key:";
constexpr size_t kWsHeadMaxBytes = 5;  // 0x82, 126, 16-bit length, prefix

// Falls back to def rather than clamping to the nearer bound: with 0..4096 and def 32, a stored
// 5000 gives 32, not 4096. v starts as def, so it stays valid if the lookup does not write it.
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

// One xorshift step on the shared state. The seed must not be zero, because zero maps to itself
// and the prefix would stay constant. The mask clears bit 0, which SocketWsSendLen uses for its
// "more frames follow" flag.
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

// 1 sent, 0 send failed or peer gone; the socket was writable when called.
int SendFrame(int sock, const uint8_t* head, size_t head_len, const uint8_t* piece, size_t n)
{
    // Head and piece are counted as one byte range, so a partial send can resume anywhere. With a
    // 5-byte head, sent = 3 resumes at head + 3 followed by the whole piece, and sent = 12 resumes
    // at piece + 7.
    size_t total = head_len + n;
    size_t sent = 0;
    int64_t start = MonotonicUs();
    while (sent < total) {
        struct iovec iov[2];
        int cnt = 0;
        if (sent < head_len) {
            iov[cnt++] = {const_cast<uint8_t*>(head + sent), head_len - sent};
            iov[cnt++] = {const_cast<uint8_t*>(piece), n};
        } else {
            iov[cnt++] = {const_cast<uint8_t*>(piece + (sent - head_len)), total - sent};
        }
        struct msghdr msg {};
        msg.msg_iov = iov;
        msg.msg_iovlen = size_t(cnt);
        ssize_t k = sendmsg(sock, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (k > 0) {
            sent += size_t(k);
            continue;
        }
        // k == 0 is tested first because errno is only meaningful after a negative result.
        if (k == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            return 0;
        }
        // The limit runs from the start of the frame, not from the last progress. A poll that
        // times out returns here through one more send attempt.
        int left = MonotonicBudgetLeftMs(start, kWsSendLimitMs);
        if (left <= 0) {
            return 0;
        }
        struct pollfd pfd = {sock, POLLOUT, 0};
        if (poll(&pfd, 1, left) < 0 && errno != EINTR) {
            return 0;
        }
    }
    return 1;
}

}  // namespace

WsScrambleSettings WsScrambleSettingsCurrent()
{
    return WsScrambleSettings{
        ReadIntSetting("protocol.ws.scramble_threshold", kWsScrambleThresholdDefault, 0,
                       kWsScrambleThresholdMax),
        ReadIntSetting("protocol.ws.scramble_bytes", kWsScrambleBytesDefault, 0,
                       kWsScrambleBytesMax)};
}

char* WsAcceptKey(const char* request)
{
    if (request == nullptr) {
        return nullptr;
    }
    // Bounds the search, and the match loop below keeps i + hn within len, so the comparison stays
    // inside the measured text.
    size_t len = strnlen(request, kWsRequestMaxBytes);
    size_t hn = std::strlen(kWsKeyHeader);
    const char* key = nullptr;
    // Header names are case-insensitive; the key line starts a line.
    for (size_t i = 0; i + hn <= len; ++i) {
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
    // With the 36-byte GUID and one spare byte in 256, the longest accepted key is 219 bytes. An
    // empty value is refused like a missing header.
    if (klen == 0 || klen + glen + 1 > kWsKeyWorkBytes) {
        return nullptr;
    }
    char work[kWsKeyWorkBytes];
    std::memcpy(work, key, klen);
    std::memcpy(work + klen, kWsGuid, glen);
    uint8_t digest[kSha1DigestSize];
    Sha1(work, klen + glen, digest);
    // The 20-byte digest becomes 28 characters of base64; the copy below takes the terminator too.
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
    // A result of sizeof head or more means the text was cut, and a cut answer must not be sent.
    if (n <= 0 || size_t(n) >= sizeof head) {
        return false;
    }
    // The whole answer goes out as the head with an empty piece, which reuses the partial-send
    // handling and the time limit.
    return SendFrame(sock, reinterpret_cast<const uint8_t*>(head), size_t(n), nullptr, 0) == 1;
}

// Cuts buf into pieces, each sent as a complete message with its own prefix byte. For len 50000
// the pieces are 20480, 20480 and 9040, with prefix bit 0 set to 1, 1 and 0. After 0 or -1,
// earlier pieces may already have gone out.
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
        // The length field counts the prefix byte too, and 125 is the largest length the 7-bit
        // field holds directly, hence 124. Such a short piece is always the last one, so a zero
        // prefix correctly says nothing follows.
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
        // Checked before any byte of the frame is sent, so -1 leaves the stream on a frame
        // boundary, while 0 from SendFrame can leave a frame partly written.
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
    // Keeps the changed front bytes apart from the tail bytes they are XORed with; an overlap
    // would stop a second pass from restoring the data. For len 10 and count 8, count becomes 5
    // and bytes 0..4 are combined with bytes 9..5.
    if (count > len / 2) {
        count = len / 2;
    }
    for (size_t i = 0; i < count; ++i) {
        data[i] ^= data[len - 1 - i];
    }
}

