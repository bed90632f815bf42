// One pass of the geofence and route monitors at 40 vehicles x 20 fences x 20 routes. A device
// list holds at most 259 characters, so each fence and route names 32 of the 40 vehicles (the
// ids written without separators, matched as text): 640 vehicle tests per pass of each monitor
// (the "tests" counter), every vehicle in at least 12 of each. Fences: vehicles on the fence lines (hold-off 0,
// every pair computed) and vehicles 1 km away (the usual case: held off). Routes: grids of
// 100 x 100 and 1000 x 1000 cells, with the route files kept while unchanged (cache 1) or read
// anew for every test (cache 0). CPU per minute of the monitor is 60 x the time of one pass.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/log.h"
#include "foundation/platform.h"
#include "monitor/pz_fence.h"
#include "monitor/pz_routeplan.h"

namespace {

constexpr int kVehicles = 40;

std::string gRoot;

void MakeSandbox()
{
    if (!gRoot.empty()) {
        return;
    }
    gLogDebugEnable = getenv("PZ_BENCH_LOG") != nullptr;
    char tmpl[] = "/tmp/pz_monitor_bench_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        abort();
    }
    gRoot = tmpl;
    std::filesystem::create_directories(gRoot + "/etc/config");
    std::filesystem::create_directories(gRoot + "/tmp/.uci");
    std::filesystem::create_directories(gRoot + "/media/sda1/track");
    PlatformSetRoot(gRoot);
    LIB_uci_set_dirs((gRoot + "/etc/config").c_str(), (gRoot + "/tmp/.uci").c_str());
}

void Write(const std::string& rel, const std::string& text)
{
    std::ofstream f(gRoot + rel, std::ios::trunc);
    f << text;
}

std::string Id(int i)
{
    char id[16];
    std::snprintf(id, sizeof id, "TT0000%02d", i);
    return id;
}

// Vehicles 0..31 for even numbers, 8..39 for odd ones: 256 characters.
std::string Devices(int n)
{
    std::string s;
    for (int i = 0; i < 32; ++i) {
        s += Id((n % 2) * 8 + i);
    }
    return s;
}

constexpr int kTestsPerPass = 20 * 32;

void Fences()
{
    std::string t = "config global 'global'\n\toption need_apply '1'\n";
    for (int f = 0; f < kFenceCount; ++f) {
        t += "\nconfig regions\n\toption enable '1'\n\toption title 'F" + std::to_string(f) +
             "'\n\toption trigger_in '1'\n\toption trigger_out '1'\n\toption lat '24." +
             std::to_string(10 + f) + "'\n\toption lng '120.5'\n\toption radius '1000'\n"
             "\tlist devices '" + Devices(f) + "'\n";
    }
    Write("/etc/config/fence", t);
}

void Routes(int side)
{
    std::string t = "config global 'global'\n\toption need_apply '1'\n";
    for (int r = 0; r < kRouteCount; ++r) {
        t += "\nconfig routes\n\toption enable '1'\n\toption title 'R" + std::to_string(r) +
             "'\n\toption lat '24.0'\n\toption lng '120.0'\n\toption accuracy '0.001'\n"
             "\toption width '" + std::to_string(side) + "'\n\toption height '" +
             std::to_string(side) + "'\n\tlist devices '" + Devices(r) + "'\n";
        std::string bits(size_t(side) * side / 8 + 1, '\x55');
        Write("/media/sda1/track/" + std::to_string(r), bits);
    }
    Write("/etc/config/track", t);
}

void BM_FencePass(benchmark::State& state)
{
    MakeSandbox();
    Fences();
    FenceInitTables(gFenceMgr);
    bool on_line = state.range(0) == 0;
    for (int i = 0; i < kVehicles; ++i) {
        // 1000 m from fence 0 (on its line) or 2000 m (held off for 20 s)
        double lat = 24.10 + (on_line ? 1000.0 : 2000.0) / 111319.4908;
        FenceAddList(Id(i).c_str(), lat, 120.5);
    }
    ClockSet(1700000000);
    FenceRunPass();   // reload and first states
    for (auto _ : state) {
        if (on_line) {
            for (int i = 0; i < kVehicles; ++i) {   // hold-off back to 0: every pair computed
                FenceAddList(Id(i).c_str(), 24.10 + 1000.0 / 111319.4908, 120.5);
            }
            ClockAdvanceMs(100000000);
        } else {
            ClockAdvanceMs(1000);
        }
        FenceRunPass();
    }
    ClockReset();
    state.counters["tests"] = kTestsPerPass;
    state.SetLabel(on_line ? "on the lines" : "1 km away");
}
BENCHMARK(BM_FencePass)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_RoutePass(benchmark::State& state)
{
    MakeSandbox();
    int side = int(state.range(0));
    Routes(side);
    RouteSetFileCache(state.range(1) != 0);
    ClockReset();
    RouteInitTables(gRouteMgr);
    for (int i = 0; i < kVehicles; ++i) {
        RouteAddList(Id(i).c_str(), 24.0 + 0.001 * i, 120.0 + 0.001 * i);
    }
    // The route files must look older than a second for the cache to keep them.
    ClockAdvanceMs(5000);
    RouteRunPass();
    uint64_t loads = RouteFileLoads();
    for (auto _ : state) {
        RouteRunPass();
    }
    state.counters["tests"] = kTestsPerPass;
    state.counters["loads/pass"] =
        double(RouteFileLoads() - loads) / double(state.iterations() > 0 ? state.iterations() : 1);
    ClockReset();
    state.SetLabel(std::to_string(side) + "x" + std::to_string(side) +
                   (state.range(1) != 0 ? " cached" : " read every test"));
}
BENCHMARK(BM_RoutePass)
    ->Args({100, 0})
    ->Args({100, 1})
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
