// Media ring throughput: put then take of records of typical frame sizes (audio, delta and key
// frames), single-threaded and with one taker thread beside the putter.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

#include "foundation/log.h"
#include "foundation/media_buffer.h"

namespace {

// A server-sized ring with the console log off; false (benchmark skipped) when it cannot be had.
bool OpenRing(benchmark::State& state, BufferChunk* ring)
{
    ConsolePutEnable(0);
    if (!InitBufferChunk(ring, kMediaRingSize)) {
        state.SkipWithError("ring allocation failed");
        return false;
    }
    return true;
}

void PutTake(benchmark::State& state)
{
    const uint32_t len = uint32_t(state.range(0));
    BufferChunk ring;
    if (!OpenRing(state, &ring)) {
        return;
    }
    std::vector<uint8_t> data(len, 0x5A);
    std::vector<uint8_t> out(kMediaMaxDataLen);
    MediaTag t;
    t.length = len;
    uint8_t tag[kMediaTagSize];
    MediaTagEncode(t, tag);
    MediaRecord rec;
    for (auto _ : state) {
        AddMediaBuf(&ring, 1, "CAR00001", data.data(), len, tag, 0, 0, nullptr);
        benchmark::DoNotOptimize(TakeMediaBuf(&ring, &rec, out.data(), uint32_t(out.size())));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(len));
    FreeBufferChunk(&ring);
}
BENCHMARK(PutTake)->Arg(320)->Arg(8 * 1024)->Arg(64 * 1024)->Arg(256 * 1024);

void PutWithTakerThread(benchmark::State& state)
{
    const uint32_t len = uint32_t(state.range(0));
    BufferChunk ring;
    if (!OpenRing(state, &ring)) {
        return;
    }
    std::atomic<bool> stop{false};
    std::thread taker([&] {
        std::vector<uint8_t> out(kMediaMaxDataLen);
        MediaRecord rec;
        while (!stop.load()) {
            if (TakeMediaBuf(&ring, &rec, out.data(), uint32_t(out.size())) != 1) {
                WaitMediaBuf(&ring, 10);
            }
        }
    });
    std::vector<uint8_t> data(len, 0x5A);
    MediaTag t;
    t.length = len;
    uint8_t tag[kMediaTagSize];
    MediaTagEncode(t, tag);
    uint32_t before = gMediaFullCount;
    for (auto _ : state) {
        AddMediaBuf(&ring, 1, "CAR00001", data.data(), len, tag, 0, 0, nullptr);
    }
    stop.store(true);
    taker.join();
    // Only stored records count as processed; refusals (ring full) are reported apart.
    const int64_t refused = int64_t(gMediaFullCount - before);
    state.SetBytesProcessed((int64_t(state.iterations()) - refused) * int64_t(len));
    state.counters["refused"] = double(refused);
    FreeBufferChunk(&ring);
}
BENCHMARK(PutWithTakerThread)->Arg(8 * 1024)->Arg(64 * 1024)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
