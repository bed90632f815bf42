// MP4 stream form throughput: media segments per second for 4 Mbit/s, 25 fps video (a key frame
// of 60 KiB every 25 frames, delta frames making up the rest of the rate) with 8 kHz AAC audio
// (one 200-byte frame about every third video frame), against a plain memcpy of the same
// bytes. The writer copies each sample once (converting start codes on the way) and builds the
// 44 + 216-byte head in place, so it should run close to memcpy speed.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "foundation/log.h"
#include "mp4/pack_mp4.h"

namespace {

constexpr int kGop = 25;
constexpr size_t kKeyBytes = 60 * 1024;
constexpr size_t kRateBytesPerSec = 4000000 / 8;
constexpr size_t kDeltaBytes = (kRateBytesPerSec - kKeyBytes) / (kGop - 1);
constexpr size_t kAudioBytes = 200;

struct Source {
    std::vector<std::vector<uint8_t>> video;  // one GOP
    std::vector<uint8_t> audio;
    size_t gop_bytes = 0;
    Source()
    {
        for (int i = 0; i < kGop; ++i) {
            std::vector<uint8_t> f;
            if (i == 0) {
                const uint8_t head[] = {0, 0, 0, 1, 0x67, 0x42, 0, 0x1E, 0x95, 0, 0, 0, 1, 0x68,
                                        0xCE, 0x3C, 0x80, 0, 0, 0, 1, 0x65};
                f.assign(head, head + sizeof head);
                f.resize(kKeyBytes, 0x5A);
            } else {
                const uint8_t head[] = {0, 0, 0, 1, 0x41};
                f.assign(head, head + sizeof head);
                f.resize(kDeltaBytes, 0x3C);
            }
            gop_bytes += f.size();
            video.push_back(std::move(f));
        }
        audio.assign(kAudioBytes + 7, 0x21);
        const uint8_t adts[7] = {0xFF, 0xF1, 0x6C, 0x40, 0x19, 0x7F, 0xFC};
        std::memcpy(audio.data(), adts, sizeof adts);
    }
};

int Sink(int, int, const uint8_t* data, int len, void* arg)
{
    auto* n = static_cast<size_t*>(arg);
    *n += size_t(len);
    benchmark::DoNotOptimize(data);
    return 0;
}

void StreamFormSegments(benchmark::State& state)
{
    ConsolePutEnable(0);
    static Source src;
    Mp4Setup setup;
    const uint8_t sps[] = {0x67, 0x42, 0, 0x1E, 0x95};
    std::memcpy(setup.sps, sps, sizeof sps);
    setup.sps_len = sizeof sps;
    setup.pps[0] = 0x68;
    setup.pps_len = 1;
    setup.default_frame_rate = 25;
    setup.audio_sample_rate = 8000;
    size_t out = 0;
    int s = Mp4Init(&setup, Sink, &out);
    size_t frame = 0;
    size_t in_bytes = 0;
    for (auto _ : state) {
        const auto& f = src.video[frame % kGop];
        Mp4WriteVideoSample(s, f.data(), int(f.size()), 3600, frame % kGop == 0);
        in_bytes += f.size();
        if (frame % 3 == 0) {
            Mp4WriteAudioSample(s, src.audio.data(), int(src.audio.size()), 0);
            in_bytes += src.audio.size();
        }
        ++frame;
    }
    Mp4Quit(s);
    state.SetBytesProcessed(int64_t(in_bytes));
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.counters["segments/s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(StreamFormSegments);

void MemcpySameBytes(benchmark::State& state)
{
    static Source src;
    std::vector<uint8_t> dst(kKeyBytes + 4096);
    size_t frame = 0;
    size_t in_bytes = 0;
    for (auto _ : state) {
        const auto& f = src.video[frame % kGop];
        std::memcpy(dst.data(), f.data(), f.size());
        in_bytes += f.size();
        if (frame % 3 == 0) {
            std::memcpy(dst.data() + 8, src.audio.data(), src.audio.size());
            in_bytes += src.audio.size();
        }
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
        ++frame;
    }
    state.SetBytesProcessed(int64_t(in_bytes));
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(MemcpySameBytes);

}  // namespace

BENCHMARK_MAIN();
