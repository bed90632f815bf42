// Cost of hearing a G.711 vehicle in a browser: G.711 decoding plus Opus encoding (libopus,
// 8 kHz mono, 24 kbit/s, complexity 5) per 20 ms frame of one vehicle channel, fed a 1 kHz tone
// and speech-like noise. One transcoder serves all viewers of a channel, so this is the cost
// per channel, not per viewer; writing the packets into each viewer's fragments is the MP4
// writer's (mp4_bench). Also the G.711 decoding alone, for scale.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "foundation/g711.h"
#include "foundation/log.h"
#include "mp4/audio_transcode.h"

namespace {

constexpr size_t kSeconds = 10;

std::vector<uint8_t> Signal(bool noise)
{
    std::vector<int16_t> pcm(kG711RateHz * kSeconds);
    uint32_t r = 12345;
    for (size_t i = 0; i < pcm.size(); ++i) {
        double v = 10000 * std::sin(2 * M_PI * 1000.0 * double(i) / kG711RateHz);
        if (noise) {
            r = r * 1103515245u + 12345u;
            // Noise shaped by a slow envelope, roughly the level changes of speech.
            double env = 0.5 + 0.5 * std::sin(2 * M_PI * 3.0 * double(i) / kG711RateHz);
            v = env * (double(int32_t(r >> 16) - 32768) / 3.0);
        }
        pcm[i] = int16_t(v);
    }
    std::vector<uint8_t> out(pcm.size());
    G711Encode(G711Law::kAlaw, pcm.data(), pcm.size(), out.data());
    return out;
}

// One 20 ms frame (160 bytes) per iteration, the time reported per frame.
void BM_TranscodeG711To20msOpus(benchmark::State& state)
{
    gLogDebugEnable = 0;
    std::vector<uint8_t> in = Signal(state.range(0) != 0);
    AudioTranscoder tx;
    if (!tx.Open(G711Law::kAlaw, "bench")) {
        state.SkipWithError("no Opus encoder");
        return;
    }
    size_t pos = 0;
    size_t bytes_out = 0;
    for (auto _ : state) {
        int n = tx.Push(in.data() + pos, kOpusFrameSamples8k, 0);
        benchmark::DoNotOptimize(n);
        if (n > 0) {
            bytes_out += size_t(tx.Packet(0).len);
        }
        pos = (pos + kOpusFrameSamples8k) % (in.size() - kOpusFrameSamples8k);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.counters["opus_bytes_per_frame"] =
        benchmark::Counter(double(bytes_out) / double(state.iterations()));
}
BENCHMARK(BM_TranscodeG711To20msOpus)->Arg(0)->Arg(1)->ArgName("noise");

void BM_G711Decode20ms(benchmark::State& state)
{
    std::vector<uint8_t> in = Signal(false);
    int16_t out[kOpusFrameSamples8k];
    for (auto _ : state) {
        G711Decode(G711Law::kAlaw, in.data(), kOpusFrameSamples8k, out);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_G711Decode20ms);

}  // namespace

BENCHMARK_MAIN();
