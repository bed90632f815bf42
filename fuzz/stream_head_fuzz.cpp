// Fuzz target for the stream port's first bytes and frame heads.
//  - Even first byte: the rest is fed to the resumable frame reader in pieces whose sizes come
//    from the input, into a buffer of exactly the channel buffer's size (ASan sees any write
//    past it); every completed frame must hold its head plus its declared payload.
//  - Odd first byte: the rest is what a peer sends after connecting: it is written into one end
//    of a socket pair (then closed) and the other end goes through the listener's dispatch,
//    with the manager's 60 slots running in a sandbox.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/log.h"
#include "foundation/platform.h"
#include "foundation/media_buffer.h"
#include "stream/rec_index.h"
#include "stream/stream_internal.h"

namespace {

void FuzzReader(const uint8_t* data, size_t n)
{
    static std::vector<uint8_t> buf(kStreamChannelBufferSize);
    FrameReader r;
    size_t off = 0;
    size_t step = n > 0 ? data[0] % 64 + 1 : 1;
    while (off < n) {
        size_t piece = n - off < step ? n - off : step;
        size_t used = 0;
        FrameReadStatus s = FrameReaderFeed(&r, buf.data(), data + off, piece, &used);
        off += used;
        if (s == FrameReadStatus::kBadSize) {
            FrameReaderReset(&r);
            continue;
        }
        if (s == FrameReadStatus::kFrame) {
            if (r.have != kFrameHeadSize + r.head.length || r.head.length > kFramePayloadMax) {
                std::abort();
            }
            FrameReaderReset(&r);
        }
        if (used == 0 && s == FrameReadStatus::kNeedMore) {
            break;
        }
    }
}

void FuzzDispatch(const uint8_t* data, size_t n)
{
    static bool ready = [] {
        ConsolePutEnable(0);
        char tmpl[] = "/tmp/pzfuzz-XXXXXX";
        const char* root = mkdtemp(tmpl);
        PlatformSetRoot(root != nullptr ? root : "/tmp/pzfuzz");
        gStreamPort = 0;
        gStreamManager.startDelayMs = 0;
        gStreamManager.startWriter = 0;
        StreamServices services;   // the server's own, without a writer or playback
        services.bind = gBindMgr;
        services.mediaRing = &gMediaBuf;
        services.mapIdx = StreamMapIdx;
        StreamManagerInit(&gStreamManager, services);
        return true;
    }();
    (void)ready;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        return;
    }
    size_t len = n < 65536 ? n : 65536;
    ssize_t k = send(sv[1], data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)k;
    close(sv[1]);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    StreamDispatchConnection(&gStreamManager, sv[0], &peer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    if (data[0] & 1) {
        FuzzDispatch(data + 1, size - 1);
    } else {
        FuzzReader(data + 1, size - 1);
    }
    return 0;
}
