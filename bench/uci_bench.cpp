// Configuration store reads on a warm store (the server reads settings on every use), sets
// that change nothing (the heartbeat path), and a set+commit cycle.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/log.h"
#include "foundation/config.h"
#include "foundation/database.h"
#include "foundation/platform.h"

namespace {

// Builds a throwaway store in a new directory under /tmp and points the platform root at it. The
// car file lists ids TT000010 to TT000029 and gives each a section of its own, so the TT000019
// used by the benchmarks is the entry with i = 9. The caller passes the returned root to Cleanup.
std::string MakeStore()
{
    gLogDebugEnable = 0;
    char tmpl[] = "/tmp/pz_uci_bench_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        abort();
    }
    std::string root = tmpl;
    std::error_code ec;
    // The directory is new, so a false return, even without an error code, means nothing was
    // created.
    if (!std::filesystem::create_directories(root + "/etc/config", ec)) {
        abort();
    }
    std::ofstream car(root + "/etc/config/car");
    car << "\nconfig reg 'reg'\n";
    for (int i = 0; i < 20; ++i) {
        car << "\tlist id 'TT0000" << (10 + i) << "'\n";
    }
    for (int i = 0; i < 20; ++i) {
        car << "\nconfig TT0000" << (10 + i) << " 'TT0000" << (10 + i) << "'\n"
            << "\toption fps '7'\n\toption bps '96'\n\toption channel '4'\n"
            << "\toption recenable '1'\n\toption voltage '120'\n";
    }
    // Closed before the root is switched, so buffered text is on file before the first read.
    car.close();
    PlatformSetRoot(root);
    LIB_uci_set_dirs(nullptr, nullptr);
    return root;
}

// Moves the platform off the sandbox before deleting it.
void Cleanup(const std::string& root)
{
    PlatformSetRoot("");
    LIB_uci_set_dirs(nullptr, nullptr);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}

void BM_UciGetIntWarm(benchmark::State& state)
{
    std::string root = MakeStore();
    int v = 0;
    // The first read happens outside the timed loop, so the cost of loading the file is not
    // measured.
    LIB_uci_get_int("car.TT000019.fps", &v, 0);
    for (auto _ : state) {
        LIB_uci_get_int("car.TT000019.fps", &v, 0);
        benchmark::DoNotOptimize(v);
    }
    state.SetItemsProcessed(state.iterations());
    Cleanup(root);
}
BENCHMARK(BM_UciGetIntWarm);

void BM_UciSetUnchanged(benchmark::State& state)
{
    std::string root = MakeStore();
    for (auto _ : state) {
        // MakeStore wrote 120, so each set repeats the stored value.
        LIB_uci_set_int("car.TT000019.voltage", 120);
    }
    state.SetItemsProcessed(state.iterations());
    Cleanup(root);
}
BENCHMARK(BM_UciSetUnchanged);

void BM_UciSetCommit(benchmark::State& state)
{
    std::string root = MakeStore();
    int n = 0;
    for (auto _ : state) {
        // Values run from 100 to 149 and wrap, so neighbours differ and each commit has a change
        // to write.
        LIB_uci_set_int("car.TT000019.voltage", 100 + (n++ % 50));
        LIB_uci_commit("car");
    }
    state.SetItemsProcessed(state.iterations());
    Cleanup(root);
}
BENCHMARK(BM_UciSetCommit)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
