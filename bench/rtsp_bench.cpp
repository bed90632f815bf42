// Packetization cost of live video: frames of a 4 Mbit/s, 25 fps stream (one 60 KiB key frame
// per second, 18 KiB delta frames) cut into interleaved RTP packets, against a plain memcpy of
// the same bytes. Reports frames/s and bytes/s.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "stream/stream_rtsp.h"

namespace {

std::vector<uint8_t> MakeFrame(size_t nal_len, bool key)
{
    std::vector<uint8_t> f;
    if (key) {
        const uint8_t sets[] = {0, 0, 0, 1, 0x67, 0x4d, 0x00, 0x1e, 0x9a, 0x66, 0x02, 0x80,
                                0x2d, 0, 0, 0, 1, 0x68, 0xee, 0x3c, 0x80};
        f.insert(f.end(), sets, sets + sizeof sets);
    }
    f.insert(f.end(), {0, 0, 0, 1, uint8_t(key ? 0x65 : 0x41)});
    for (size_t i = 1; i < nal_len; ++i) {
        f.push_back(uint8_t(0x20 + i % 0xd0));
    }
    return f;
}

// 4 Mbit/s at 25 fps: 500,000 bytes a second = one 60 KiB key frame + 24 deltas of ~18 KiB.
std::vector<std::vector<uint8_t>> Gop()
{
    std::vector<std::vector<uint8_t>> g;
    g.push_back(MakeFrame(60 * 1024, true));
    for (int i = 0; i < 24; ++i) {
        g.push_back(MakeFrame(18 * 1024, false));
    }
    return g;
}

void BM_RtpPacketizeH264(benchmark::State& state)
{
    auto gop = Gop();
    std::vector<uint8_t> out(kRtpFrameBufferBytes);
    size_t bytes = 0;
    size_t i = 0;
    for (auto _ : state) {
        const auto& f = gop[i++ % gop.size()];
        size_t n = RtpPacketizeH264(out.data(), out.size(), 96, f.data(), f.size(), 40, 7);
        RtpStampSequence(out.data(), n);
        benchmark::DoNotOptimize(out.data());
        bytes += f.size();
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(BM_RtpPacketizeH264);

// Per extra viewer the server only re-stamps the sequence numbers of the built packets.
void BM_RtpStampSequence(benchmark::State& state)
{
    auto gop = Gop();
    std::vector<uint8_t> out(kRtpFrameBufferBytes);
    size_t n = RtpPacketizeH264(out.data(), out.size(), 96, gop[1].data(), gop[1].size(), 40, 7);
    for (auto _ : state) {
        benchmark::DoNotOptimize(RtpStampSequence(out.data(), n));
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(gop[1].size()));
}
BENCHMARK(BM_RtpStampSequence);

void BM_MemcpySameBytes(benchmark::State& state)
{
    auto gop = Gop();
    std::vector<uint8_t> out(kRtpFrameBufferBytes);
    size_t bytes = 0;
    size_t i = 0;
    for (auto _ : state) {
        const auto& f = gop[i++ % gop.size()];
        std::memcpy(out.data(), f.data(), f.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
        bytes += f.size();
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(BM_MemcpySameBytes);

}  // namespace

BENCHMARK_MAIN();
