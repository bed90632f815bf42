// Fuzzes the RTSP request side: method search, CSeq parsing and one handshake step on a socket
// pair holding the input as the pending request (replies are drained and checked for shape).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "foundation/log.h"
#include "stream/stream_rtsp.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    gLogDebugEnable = 0;
    // The handshake prints each method to standard output; keep the fuzzer's output readable.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) {
        return 0;
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    int method = RtspFindMethod(text, size);
    if (method != kRtspMethodNone &&
        (method < kRtspMethodOptions || method > kRtspMethodAnnounce)) {
        __builtin_trap();
    }
    int seq = -7;
    if (HttpdParseHeaders(&seq, text, size) == 0 && seq != -7) {
        __builtin_trap();  // untouched when not found
    }
    if (size == 0 || size > kRtspRequestMaxBytes) {
        return 0;
    }
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
        return 0;
    }
    if (write(sv[1], data, size) == ssize_t(size)) {
        static const uint8_t kSps[] = {0x67, 0x4d, 0x00, 0x1e};
        static const uint8_t kPps[] = {0x68, 0xee};
        int m = -1;
        int s = 0;
        int playing = 0;
        int r = RtspHandshake(sv[0], &m, &s, kSps, sizeof kSps, kPps, sizeof kPps, &playing, 0);
        if (r != kRtspHandshakeServed || (playing != 0 && playing != 1)) {
            __builtin_trap();
        }
        char reply[4096];
        ssize_t n = recv(sv[1], reply, sizeof reply, MSG_DONTWAIT);
        if (n > 0 && std::memcmp(reply, "RTSP/1.0 200 OK\r\n", n < 17 ? size_t(n) : 17) != 0) {
            __builtin_trap();
        }
    }
    close(sv[0]);
    close(sv[1]);
    return 0;
}
