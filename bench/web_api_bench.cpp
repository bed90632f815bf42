// The vehicle list of the web API at 60 bound vehicles (20 registered with their registry rows,
// 40 more bound only), answered in process as the web thread answers it: sign-in check, bound
// table copy, registry reads, JSON; signed in with HTTP Basic (/0) or a session cookie (/1).
// No stream slots (the slot walk adds 60 short lock holds).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/base64.h"
#include "foundation/log.h"
#include "foundation/platform.h"
#include "netsvc/users.h"
#include "vcp/bind_manager.h"
#include "web/web_api.h"
#include "web/web_session.h"

namespace {

// Element size callback for the list. Together with the copy flag set below, it makes the list
// keep its own copy of each record, so the loop can append the address of a local.
size_t Meter(const void*)
{
    return sizeof(BindDevice);
}

void BM_VehicleList60(benchmark::State& state)
{
    gLogDebugEnable = 0;
    char tmpl[] = "/tmp/pz_web_bench_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        abort();
    }
    std::string root = tmpl;
    std::filesystem::create_directories(root + "/etc/config");
    {
        std::ofstream car(root + "/etc/config/car");
        car << "config reg 'reg'\n";
        for (int i = 0; i < 20; ++i) {
            car << "\tlist id 'TT0000" << (10 + i) << "'\n";
        }
        for (int i = 0; i < 20; ++i) {
            car << "config car 'TT0000" << (10 + i) << "'\n\toption vehicleid 'Bus " << i
                << "'\n\toption driver 'D" << i << "'\n\toption channel '4'\n";
        }
        std::ofstream(root + "/etc/config/password")
            << "config admin 'admin'\n\toption name 'admin'\n\toption password 'admin'\n";
    }
    PlatformSetRoot(root);
    static BindManager bind;
    list_init(&bind.deviceList);
    list_attributes_copy(&bind.deviceList, Meter, 1);
    for (int i = 0; i < 60; ++i) {
        BindDevice d;
        std::snprintf(d.beat.id, sizeof d.beat.id, "TT0000%02d", 10 + i);
        d.lastSeen = 1767225600;
        d.beat.voltage = 121;
        std::snprintf(d.beat.gps, sizeof d.beat.gps,
                      "$GPRMC,123519,A,4807.0380,N,01131.0000,E,022.4,084.4,230394,003.1,W*6A");
        list_append(&bind.deviceList, &d);
    }
    WebServices s;
    s.bind = &bind;
    s.checkUser = CheckUserGetList;
    WebRequest req;
    req.method = "GET";
    req.path = "/api/v1/vehicles";
    // Argument 0: HTTP Basic on the request; 1: the session cookie of a sign-in.
    if (state.range(0) == 0) {
        std::string cred = "admin:admin";
        req.authorization =
            "Basic " + Base64Encode(reinterpret_cast<const uint8_t*>(cred.data()), cred.size());
    } else if (!WebSessionCreate("admin", "admin", &req.session)) {
        state.SkipWithError("no session");
    }
    WebResponse out;
    for (auto _ : state) {
        WebHandleRequest(s, req, &out);
        if (out.status != 200) {
            state.SkipWithError("not 200");
            break;
        }
        benchmark::DoNotOptimize(out.body.data());
    }
    state.counters["bytes"] = double(out.body.size());
    list_destroy(&bind.deviceList);
    WebSessionClear();
    PlatformSetRoot("");
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}
BENCHMARK(BM_VehicleList60)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
