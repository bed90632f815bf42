// GPS row inserts per second through the database layer (one row per call, as the GPS intake
// does), on a fresh WAL database in /tmp; and a device-and-time query on the filled table.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "foundation/log.h"
#include "foundation/config.h"
#include "foundation/database.h"
#include "foundation/platform.h"

namespace {

// A fresh GPS database in its own temporary folder, closed and removed at the end.
struct TempDb {
    std::string dir;
    sqlite3* db = nullptr;

    // A failed step only marks the run as skipped, so both benchmarks test db before they go on.
    // If mkdtemp fails, dir stays empty and the destructor removes nothing.
    explicit TempDb(benchmark::State& state)
    {
        gLogDebugEnable = 0;
        char tmpl[] = "/tmp/pz_db_bench_XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            state.SkipWithError("mkdtemp failed");
            return;
        }
        dir = tmpl;
        if (LIB_openDataBase((dir + "/gps.db").c_str(), &db) != 0) {
            state.SkipWithError("open failed");
        }
    }
    ~TempDb()
    {
        // The database is closed before its folder is deleted, and the error_code overload keeps a
        // file system error from being thrown out of the destructor.
        if (db != nullptr) {
            LIB_closeDataBase(db);
        }
        if (!dir.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    }
};

void BM_DbInsertGpsRow(benchmark::State& state)
{
    TempDb tmp(state);
    sqlite3* db = tmp.db;
    if (db == nullptr) {
        return;
    }
    GpsRow r;
    snprintf(r.line, sizeof r.line, "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394");
    int failures = 0;
    int64_t n = 0;
    for (auto _ : state) {
        // n is raised here, so the latitude below already uses the new value: the first row is
        // TT000000 at 48.1001. Ids repeat after 20 rows, latitudes after 100.
        snprintf(r.id, sizeof r.id, "TT%06d", static_cast<int>(n++ % 20));
        r.lat = 48.1 + static_cast<double>(n % 100) * 1e-4;
        failures += LIB_insertGPSLoationTable(db, &r, "", "") != 0;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["failures"] = failures;
    state.counters["rows/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    char out[32];
    LIB_QueryString(db, "SELECT COUNT(*) FROM GPSLocations", out, sizeof out);
}
BENCHMARK(BM_DbInsertGpsRow)->MinTime(2.0)->UseRealTime();

void BM_DbQueryDeviceDay(benchmark::State& state)
{
    TempDb tmp(state);
    sqlite3* db = tmp.db;
    if (db == nullptr) {
        return;
    }
    // One transaction around the 100000 inserts avoids a commit per row. The fill is done before
    // the timed loop, so it does not count in the result.
    LIB_QueryData(db, "BEGIN", nullptr, nullptr);
    GpsRow r;
    snprintf(r.line, sizeof r.line, "$GPRMC,123519,A");
    for (int i = 0; i < 100000; ++i) {
        char when[32];
        snprintf(r.id, sizeof r.id, "TT%06d", i % 20);
        // Every 5000 rows move on one day, from December 1 to 20. For example i = 23456 gives
        // "2026-12-05 06:56:56".
        snprintf(when, sizeof when, "2026-12-%02d %02d:%02d:%02d", 1 + i / 5000, (i / 60) % 24,
                 i % 60, i % 60);
        LIB_insertGPSLoationTable(db, &r, when, "");
    }
    LIB_QueryData(db, "COMMIT", nullptr, nullptr);
    // Day 5 holds i = 20000 to 24999 and one row in 20 belongs to TT000007, so 250 of the inserts
    // match this filter.
    const LIB_Value v[] = {{LIB_Value::kText, 0, "TT000007", 0},
                           {LIB_Value::kText, 0, "2026-12-05 00:00:00", 0},
                           {LIB_Value::kText, 0, "2026-12-05 23:59:59", 0}};
    int rows = 0;
    auto cb = [](void* a, int, char**, char**) -> int {
        ++*static_cast<int*>(a);
        return 0;
    };
    for (auto _ : state) {
        // Reset per query, so the counter shows the rows of one query and not a sum over all
        // iterations.
        rows = 0;
        LIB_queryBound(db,
                       "SELECT UpdateTime, NMEA FROM GPSLocations WHERE DeviceID = ?1 AND "
                       "UpdateTime BETWEEN ?2 AND ?3",
                       v, 3, cb, &rows);
    }
    state.counters["rows"] = rows;
}
BENCHMARK(BM_DbQueryDeviceDay);

}  // namespace

BENCHMARK_MAIN();
