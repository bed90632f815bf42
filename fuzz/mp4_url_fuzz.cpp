// Fuzz target for the web delivery's request parsing and the MP4 writer's sample conversion.
// First byte: bit 0 picks the target.
//  - URL: the rest is a request text handed to StreamRequestURLParse with its exact length (a
//    copy without terminator, so ASan sees any read past it); every text field must come back
//    NUL-terminated within its size.
//  - MP4: the rest is cut into frames (2-byte length, 1 flag byte: key/audio) fed to one
//    stream-form and one file-form session; frames without start codes, truncated SPS/PPS and
//    oversized lengths must neither overrun nor crash.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/log.h"
#include "mp4/pack_mp4.h"
#include "stream/stream_web.h"

namespace {

int Sink(int, int, const uint8_t* data, int len, void* arg)
{
    // Touch every byte so ASan checks the whole output range.
    auto* sum = static_cast<uint32_t*>(arg);
    for (int i = 0; i < len; ++i) {
        *sum += data[i];
    }
    return 0;
}

void FuzzUrl(const uint8_t* body, size_t n)
{
    std::vector<char> copy(body, body + n);
    StreamUrlParams p;
    StreamRequestURLParse(copy.data(), copy.size(), &p, 1);
    if (strnlen(p.deviceId, sizeof p.deviceId) == sizeof p.deviceId ||
        strnlen(p.user, sizeof p.user) == sizeof p.user ||
        strnlen(p.password, sizeof p.password) == sizeof p.password ||
        strnlen(p.spbtime, sizeof p.spbtime) == sizeof p.spbtime) {
        std::abort();
    }
}

void FuzzMp4(const uint8_t* body, size_t n)
{
    Mp4Setup setup;
    setup.sps_len = 4;
    const uint8_t sps[4] = {0x67, 0x42, 0x00, 0x1E};
    std::memcpy(setup.sps, sps, sizeof sps);
    setup.pps_len = 2;
    setup.pps[0] = 0x68;
    setup.pps[1] = 0xCE;
    setup.audio_sample_rate = 8000;
    uint32_t sum = 0;
    int s = Mp4Init(&setup, Sink, &sum);
    setup.stream_form = 0;
    static const std::string path = "/tmp/mp4_url_fuzz." + std::to_string(getpid()) + ".mp4";
    Mp4FileHandle f = Mp4FileCreate(path.c_str(), &setup);
    size_t pos = 0;
    while (pos + 3 <= n) {
        size_t len = size_t(body[pos]) | (size_t(body[pos + 1]) << 8);
        uint8_t flags = body[pos + 2];
        pos += 3;
        if (len > n - pos) {
            len = n - pos;
        }
        std::vector<uint8_t> frame(body + pos, body + pos + len);
        pos += len;
        if (flags & 2) {
            Mp4WriteAudioSample(s, frame.data(), int(frame.size()), 0);
            Mp4FileWriteAudioSample(f, frame.data(), int(frame.size()), 0);
        } else {
            Mp4WriteVideoSample(s, frame.data(), int(frame.size()), 3600, flags & 1);
            Mp4FileWriteVideoSample(f, frame.data(), int(frame.size()), 3600, flags & 1);
        }
    }
    Mp4Quit(s);
    Mp4FileClose(f);
    unlink(path.c_str());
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
    if (data[0] & 1) {
        FuzzMp4(data + 1, size - 1);
    } else {
        FuzzUrl(data + 1, size - 1);
    }
    return 0;
}
