// WebSocket on the server side: handshake answer, framing of binary messages, scrambling.
//
// Messages (server to browser), each frame FIN + binary, unmasked:
//   piece <= 124 bytes: 0x82, n+1, 0x00, piece
//   piece <= 20480:     0x82, 126, (n+1) 16-bit BE, prefix, piece
//   prefix byte: bits 1-7 random, bit 0 = 1 when more frames of the same message follow.
// Video payloads longer than "protocol.ws.scramble_threshold" have their first
// "protocol.ws.scramble_bytes" bytes XORed with the same number of last bytes in reverse
// order (byte i with byte len-1-i); the operation is its own inverse.
//
// Settings (configuration store, read on use):
//   key                                type  default  range
//   "protocol.ws.scramble_threshold"   int   1024     0..262028 (payload bytes)
//   "protocol.ws.scramble_bytes"       int   32       0..4096 (0 = no scrambling); at most
//                                                     half the payload is scrambled
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int kWsPieceBytes = 20480;
constexpr int kWsWritableWaitUs = 50000;
constexpr int kWsSendLimitMs = 10000;          // one frame's send once the socket was writable
constexpr size_t kWsKeyWorkBytes = 256;
constexpr size_t kWsRequestMaxBytes = 512 * 1024;  // longest request text WsAcceptKey searches
constexpr int kWsScrambleThresholdDefault = 1024;
constexpr int kWsScrambleThresholdMax = 262028;
constexpr int kWsScrambleBytesDefault = 32;
constexpr int kWsScrambleBytesMax = 4096;

// WebSocket accept value for the request's "Sec-WebSocket-Key: " line: a malloc'd text the
// caller frees with free(), or nullptr without a key or with a key too long for the work text.
char* WsAcceptKey(const char* request);
// Sends the 101 answer with the accept value. false for a null argument or a failed send.
bool WsHandShake(int sock, const char* accept);
// Sends buf as binary WebSocket frames (pieces of 20480). 1 all sent; 0 a send failed, a zero
// length or bad arguments; -1 the socket did not become writable within 50 ms for a frame.
int SocketWsSendLen(int sock, const uint8_t* buf, int len);

// The scrambling of video payloads (in place; applying it twice restores the bytes).
void WsScramble(uint8_t* data, size_t len, size_t count);
struct WsScrambleSettings {
    int threshold;  // payloads longer than this are scrambled
    int bytes;      // how many leading bytes (0: none)
};
// The two scramble settings; a value out of range is logged and replaced by its default.
WsScrambleSettings WsScrambleSettingsCurrent();
