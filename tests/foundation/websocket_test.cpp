// WebSocket on the server side: the accept value, the framing of the server's messages (piece
// sizes, lengths, continuation bit, result codes) and the scrambling of video payloads.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/websocket.h"

namespace {

// Plays the client end of a WebSocket connection to check what the server puts on the wire, then
// covers the handshake's accept value and the payload scrambling. A message goes into one end of a
// socket pair, Drain collects the raw bytes at the other, and DecodeFrames splits them into frames
// that are compared piece by piece. Each frame's payload starts with a prefix byte, kept apart
// from the message bytes so that the pieces join back into the original.
struct Frame {
    bool fin = false;
    int opcode = 0;
    uint8_t prefix = 0;
    std::vector<uint8_t> piece;
};

// Decodes server frames (unmasked, 7- or 16-bit lengths) from a byte string.
bool DecodeFrames(const std::vector<uint8_t>& b, std::vector<Frame>* out)
{
    size_t pos = 0;
    while (pos < b.size()) {
        if (pos + 2 > b.size()) {
            return false;
        }
        Frame f;
        f.fin = (b[pos] & 0x80) != 0;
        f.opcode = b[pos] & 0x0F;
        size_t len = b[pos + 1] & 0x7F;
        if ((b[pos + 1] & 0x80) != 0) {
            return false;  // servers never mask
        }
        pos += 2;
        if (len == 126) {
            if (pos + 2 > b.size()) {
                return false;
            }
            len = GetU16BE(b.data() + pos);
            pos += 2;
        } else if (len == 127) {
            return false;
        }
        // The length counts the prefix byte, so it is at least 1; a payload of 126 bytes carries
        // 125 bytes of message.
        if (len < 1 || pos + len > b.size()) {
            return false;
        }
        f.prefix = b[pos];
        f.piece.assign(b.begin() + long(pos + 1), b.begin() + long(pos + len));
        pos += len;
        out->push_back(f);
    }
    return true;
}

// Stops after 100 ms without data, or when the peer closes or recv fails. That suits a sender that
// has already finished, as in the framing test.
std::vector<uint8_t> Drain(int s)
{
    std::vector<uint8_t> all;
    uint8_t buf[65536];
    while (true) {
        struct pollfd pfd = {s, POLLIN, 0};
        if (poll(&pfd, 1, 100) <= 0) {
            break;
        }
        ssize_t k = recv(s, buf, sizeof buf, 0);
        if (k <= 0) {
            break;
        }
        all.insert(all.end(), buf, buf + k);
    }
    return all;
}

}  // namespace

TEST(WebSocketFraming, PieceSizesLengthsAndContinuationBit)
{
    // A message is cut into pieces of at most 20480 bytes, so 50000 gives 20480, 20480 and 9040.
    // The sizes 124 and 125 lie on either side of the switch to 16-bit lengths.
    struct Case {
        int n;
        std::vector<int> pieces;
    } cases[] = {
        {1, {1}},          {124, {124}},         {125, {125}},
        {20480, {20480}},  {20481, {20480, 1}},  {40960, {20480, 20480}},
        {50000, {20480, 20480, 9040}},
    };
    for (const Case& c : cases) {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        int big = 1 << 20;
        // One thread sends the whole message before it reads, so the socket buffer has to hold all
        // of it.
        setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
        std::vector<uint8_t> msg(size_t(c.n));
        for (size_t i = 0; i < msg.size(); ++i) {
            // Neighbouring bytes differ, so a dropped or shifted byte breaks the final comparison.
            msg[i] = uint8_t(i * 7 + 3);
        }
        EXPECT_EQ(SocketWsSendLen(sv[0], msg.data(), c.n), 1) << c.n;
        std::vector<uint8_t> wire = Drain(sv[1]);
        std::vector<Frame> frames;
        ASSERT_TRUE(DecodeFrames(wire, &frames)) << c.n;
        ASSERT_EQ(frames.size(), c.pieces.size()) << c.n;
        std::vector<uint8_t> joined;
        for (size_t i = 0; i < frames.size(); ++i) {
            const Frame& f = frames[i];
            // Each piece travels as a finished binary frame. That more pieces follow is told by
            // bit 0 of the prefix, not by the protocol's own continuation frames.
            EXPECT_TRUE(f.fin);
            EXPECT_EQ(f.opcode, 2);
            EXPECT_EQ(int(f.piece.size()), c.pieces[i]);
            bool more = i + 1 < frames.size();
            // 124 bytes plus the prefix make 125, the largest length the 7-bit field can state
            // directly; in these short frames the whole prefix must be 0.
            if (f.piece.size() <= 124) {
                EXPECT_EQ(f.prefix, 0);
            } else {
                EXPECT_EQ(f.prefix & 1, more ? 1 : 0) << c.n << " frame " << i;
            }
            joined.insert(joined.end(), f.piece.begin(), f.piece.end());
        }
        EXPECT_EQ(joined, msg) << c.n;
        // The 16-bit length of a 20480-byte piece is 20481.
        if (c.n == 20480) {
            // A length field of 126 says the real length follows in the next two bytes, high byte
            // first.
            EXPECT_EQ(wire[1], 126);
            EXPECT_EQ(GetU16BE(wire.data() + 2), 20481);
        }
        close(sv[0]);
        close(sv[1]);
    }
}

TEST(WebSocketFraming, ResultCodes)
{
    uint8_t b[4] = {1, 2, 3, 4};
    // Descriptor 0, a null buffer and a length of zero or less are refused with 0, the same code
    // as a failed send.
    EXPECT_EQ(SocketWsSendLen(0, b, 4), 0);
    EXPECT_EQ(SocketWsSendLen(5, nullptr, 4), 0);
    EXPECT_EQ(SocketWsSendLen(5, b, 0), 0);
    EXPECT_EQ(SocketWsSendLen(5, b, -3), 0);

    // A peer that never reads: once the socket buffer is full the writable wait fails (-1).
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    int small = 4096;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::vector<uint8_t> msg(100, 0x55);
    int rc = 1;
    // The bound of 100000 messages, about 10 MB, ends the loop even if the buffer never fills.
    for (int i = 0; i < 100000 && rc == 1; ++i) {
        rc = SocketWsSendLen(sv[0], msg.data(), int(msg.size()));
    }
    EXPECT_EQ(rc, -1);
    // A peer that went away: the send fails (0).
    close(sv[1]);
    int sv2[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv2), 0);
    close(sv2[1]);
    // Sending to a closed peer raises SIGPIPE by default, which would end the test program; the
    // call has to return 0 instead.
    EXPECT_EQ(SocketWsSendLen(sv2[0], b, 4), 0);
    close(sv[0]);
    close(sv2[0]);
}

TEST(WebSocketAccept, Rfc6455ExampleAndRefusals)
{
    const char* req =
        "GET /ws.cgi?x HTTP/1.1\r\nHost: server.example.com\r\nUpgrade: websocket\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    // The result is allocated with malloc or its kin, and the caller releases it with free.
    char* a = WsAcceptKey(req);
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    std::free(a);

    // Header names are case-insensitive.
    a = WsAcceptKey("GET / HTTP/1.1\r\nsec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    std::free(a);

    EXPECT_EQ(WsAcceptKey("GET / HTTP/1.1\r\nHost: x\r\n\r\n"), nullptr);
    EXPECT_EQ(WsAcceptKey(nullptr), nullptr);
    // A header that is present but has an empty value counts as no key.
    EXPECT_EQ(WsAcceptKey("GET / HTTP/1.1\r\nSec-WebSocket-Key: \r\n\r\n"), nullptr);
    // Key plus the 36-character constant must fit the 256-byte work text.
    std::string fits = "GET / HTTP/1.1\r\nSec-WebSocket-Key: " + std::string(219, 'k') + "\r\n";
    // 219 key characters plus 36 make 255, which leaves one byte for the terminator.
    a = WsAcceptKey(fits.c_str());
    EXPECT_NE(a, nullptr);
    std::free(a);
    std::string too_long =
        "GET / HTTP/1.1\r\nSec-WebSocket-Key: " + std::string(220, 'k') + "\r\n";
    // One character more needs 257 bytes with the terminator, so the key is refused rather than
    // cut.
    EXPECT_EQ(WsAcceptKey(too_long.c_str()), nullptr);
    EXPECT_FALSE(WsHandShake(5, nullptr));
    EXPECT_FALSE(WsHandShake(0, "x"));
}

TEST(WebSocketScramble, XorsLeadingWithReversedTrailingBytesAndIsItsOwnInverse)
{
    uint8_t d[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    WsScramble(d, sizeof d, 3);
    // Byte i is combined with byte n-1-i. The trailing bytes are only read, so a second pass meets
    // the same values and cancels the first.
    const uint8_t expect[8] = {1 ^ 8, 2 ^ 7, 3 ^ 6, 4, 5, 6, 7, 8};
    EXPECT_EQ(0, std::memcmp(d, expect, sizeof d));
    WsScramble(d, sizeof d, 3);
    const uint8_t orig[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(0, std::memcmp(d, orig, sizeof d));
    // A count beyond half the length is cut to half, so the operation stays reversible.
    uint8_t e[5] = {9, 8, 7, 6, 5};
    // For 5 bytes the count 100 becomes 2 and the middle byte stays as it is. Going further would
    // mix byte 4 with the already changed byte 0, and a second pass would no longer restore the
    // data.
    WsScramble(e, sizeof e, 100);
    WsScramble(e, sizeof e, 100);
    const uint8_t e0[5] = {9, 8, 7, 6, 5};
    EXPECT_EQ(0, std::memcmp(e, e0, sizeof e));
}

