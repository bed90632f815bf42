// Fuzz target for the WebSocket side of the web delivery: the accept-key reader over any
// request text, the scrambling (must be its own inverse) and the server framing (the frames
// written to a socket pair must decode back to the input).
// First byte: bits 0-1 pick the target; the rest is the input.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/log.h"
#include "foundation/websocket.h"

namespace {

void FuzzKey(const uint8_t* body, size_t n)
{
    std::string text(reinterpret_cast<const char*>(body), n);  // NUL-terminated copy
    char* a = WsAcceptKey(text.c_str());
    if (a != nullptr) {
        if (std::strlen(a) != 28) {
            std::abort();  // Base64 of 20 bytes
        }
        std::free(a);
    }
}

void FuzzScramble(const uint8_t* body, size_t n)
{
    if (n == 0) {
        return;
    }
    size_t count = body[0];
    std::vector<uint8_t> v(body + 1, body + n);
    std::vector<uint8_t> orig = v;
    WsScramble(v.data(), v.size(), count);
    WsScramble(v.data(), v.size(), count);
    if (v != orig) {
        std::abort();
    }
}

void FuzzFraming(const uint8_t* body, size_t n)
{
    if (n == 0) {
        return;
    }
    // Repeat the input to reach multi-piece lengths now and then.
    size_t reps = (body[0] & 7) == 7 ? 64 : 1;
    std::vector<uint8_t> msg;
    for (size_t r = 0; r < reps; ++r) {
        msg.insert(msg.end(), body + 1, body + n);
    }
    if (msg.empty()) {
        return;
    }
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
        return;
    }
    int big = 4 << 20;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    if (SocketWsSendLen(sv[0], msg.data(), int(msg.size())) == 1) {
        std::vector<uint8_t> wire(msg.size() + 64 + msg.size() / 100);
        size_t got = 0;
        ssize_t k;
        while ((k = recv(sv[1], wire.data() + got, wire.size() - got, MSG_DONTWAIT)) > 0) {
            got += size_t(k);
        }
        std::vector<uint8_t> back;
        size_t pos = 0;
        while (pos + 2 <= got) {
            size_t len = wire[pos + 1] & 0x7F;
            pos += 2;
            if (len == 126) {
                len = GetU16BE(wire.data() + pos);
                pos += 2;
            }
            if (len == 0 || pos + len > got) {
                std::abort();
            }
            back.insert(back.end(), wire.begin() + long(pos + 1), wire.begin() + long(pos + len));
            pos += len;
        }
        if (back != msg) {
            std::abort();
        }
    }
    close(sv[0]);
    close(sv[1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool quiet = [] {
        ConsolePutEnable(0);
        return true;
    }();
    (void)quiet;
    if (size == 0) {
        return 0;
    }
    switch (data[0] & 3) {
    case 0:
        FuzzKey(data + 1, size - 1);
        break;
    case 1:
        FuzzScramble(data + 1, size - 1);
        break;
    default:
        FuzzFraming(data + 1, size - 1);
        break;
    }
    return 0;
}
