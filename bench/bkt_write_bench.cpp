// Recorder throughput against the raw sequential write speed of the same disk.
//
// BM_RecorderWrite: 20 channels of 1 Mbit/s video (25 fps, an I-frame of 20 kB each second,
// P-frames of the rest) written through BKTREC_WriteVideoStream into real 600 MiB baskets.
// BM_RawSequentialWrite: 1 MiB write() calls into a pre-sized file in the same folder.
// Both write the same number of bytes per iteration and end each iteration with syncfs() of
// the folder, so both are measured at the speed the disk takes the data (the /cached variants
// skip the sync and show the copy cost alone). Folder: the current directory.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "foundation/clock.h"
#include "foundation/log.h"
#include "foundation/platform.h"
#include "storage/bkt_rec.h"

namespace {

constexpr uint64_t kBytesPerIter = 256ull << 20;
constexpr int kChannels = 20;
constexpr int kFps = 25;
constexpr uint32_t kIFrame = 20000;
constexpr uint32_t kPFrame = (1000000 / 8 - kIFrame) / (kFps - 1);   // ~4375

std::string MakeDisk()
{
    char cwd[512];
    if (getcwd(cwd, sizeof cwd) == nullptr) {
        abort();
    }
    std::string root = std::string(cwd) + "/bkt_bench_root";
    std::string cmd = "rm -rf '" + root + "'";
    if (system(cmd.c_str()) != 0) {
        abort();
    }
    mkdir(root.c_str(), 0755);
    mkdir((root + "/media").c_str(), 0755);
    mkdir((root + "/media/sda1").c_str(), 0755);
    return root;
}

void SyncDir(const std::string& dir)
{
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd >= 0) {
        syncfs(fd);
        close(fd);
    }
}

void BM_RecorderWrite(benchmark::State& state)
{
    const bool sync = state.range(0) != 0;
    gLogDebugEnable = 0;
    std::string root = MakeDisk();
    PlatformSetRoot(root);
    BKTREC_ResetForTest();
    BKTREC_SetBasketSizeForTest(0);
    if (BKTREC_CreateBasketFiles("/media/sda1", 600, 3) != 3 || BKTREC_open("/media/sda1") != 1) {
        state.SkipWithError("no basket");
        return;
    }
    std::vector<uint8_t> payload(kIFrame, 0x42);
    time_t t = ClockNow();
    uint64_t n = 0, bytes = 0, frames = 0;
    for (auto _ : state) {
        uint64_t done = 0;
        while (done < kBytesPerIter) {
            RecordedFrame f;
            f.ch = int(n % kChannels);
            uint64_t k = n / kChannels;
            f.frame_type = k % kFps == 0 ? 0 : 1;
            f.size = f.frame_type == 0 ? kIFrame : kPFrame;
            f.sec = int32_t(t + int64_t(k / kFps) % 3600);
            f.usec = int32_t((k % kFps) * 40000);
            f.data = payload.data();
            snprintf(f.devid, sizeof f.devid, "CAR%02d", f.ch);
            if (BKTREC_WriteVideoStream(&f) != 1) {
                state.SkipWithError("write failed");
                return;
            }
            done += f.size;
            ++n;
            ++frames;
        }
        if (sync) {
            BKTREC_FlushWriteBuffer();
            SyncDir(root);
        }
        bytes += done;
    }
    BKTREC_exit(kBasketStopped, 1);
    state.SetBytesProcessed(int64_t(bytes));
    state.counters["frames/s"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
    PlatformSetRoot("");
    std::string cmd = "rm -rf '" + root + "'";
    if (system(cmd.c_str()) != 0) {
        state.SkipWithError("cleanup");
    }
}

void BM_RawSequentialWrite(benchmark::State& state)
{
    const bool sync = state.range(0) != 0;
    std::string root = MakeDisk();
    std::string file = root + "/raw.bin";
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Sparse like the recorder's three baskets, so both pay the same block allocation.
    const off_t span = off_t(3 * 600) << 20;
    if (fd < 0 || ftruncate(fd, span) != 0) {
        state.SkipWithError("no file");
        return;
    }
    std::vector<uint8_t> block(1 << 20, 0x42);
    off_t pos = 0;
    uint64_t bytes = 0;
    for (auto _ : state) {
        for (uint64_t done = 0; done < kBytesPerIter; done += block.size()) {
            if (pos + off_t(block.size()) > span) {
                pos = 0;
            }
            if (pwrite(fd, block.data(), block.size(), pos) != ssize_t(block.size())) {
                state.SkipWithError("write failed");
                return;
            }
            pos += off_t(block.size());
        }
        if (sync) {
            SyncDir(root);
        }
        bytes += kBytesPerIter;
    }
    close(fd);
    state.SetBytesProcessed(int64_t(bytes));
    std::string cmd = "rm -rf '" + root + "'";
    if (system(cmd.c_str()) != 0) {
        state.SkipWithError("cleanup");
    }
}

}  // namespace

// Argument: 1 = synced to the disk, 0 = page cache only.
BENCHMARK(BM_RawSequentialWrite)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_RecorderWrite)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK_MAIN();
