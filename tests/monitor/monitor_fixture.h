// Shared pieces of the monitor tests: a sandbox with the GPS/event database, a cloud stand-in
// with the push manager posting to it, the users ann (TT000001) and bob (others), and helpers
// that read the Events table and place a vehicle a given distance north of a point.
#pragma once

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/clock.h"
#include "foundation/database.h"
#include "foundation/log.h"
#include "monitor/app_eventnotify.h"
#include "monitor/push_sink.h"
#include "netsvc/wanip.h"
#include "vcp/bind_manager.h"
#include "vcp/vcp_fixture.h"

namespace montest {

// Latitude of the point m metres north of lat (the monitor's earth radius; exact along a
// meridian).
inline double North(double lat, double m)
{
    return lat + m / (6378137.0 * 3.14159265359 / 180.0);
}

struct EventRow {
    int type;
    std::string id;
    int fence;
    std::string name;
    double radius;
};

class MonitorFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        gLogDebugEnable = 0;
        ClockSet(1700000000);
        std::snprintf(gWanIp, sizeof gWanIp, "127.0.0.1");
        ASSERT_EQ(LIB_openDataBase("/media/sda1/gps.db", &db_), 0);
        Write("/etc/config/protocol",
              "config cloud 'cloud'\n\toption enable '1'\n\toption ip '127.0.0.1'\n"
              "\toption port '" + std::to_string(sink_.port()) + "'\n");
        Write("/etc/config/password",
              "config user\n\toption name 'ann'\n\tlist devices 'TT000001'\n\n"
              "config user\n\toption name 'bob'\n\tlist devices 'TT000002'\n");
        ASSERT_EQ(PushMgrStart(gPushMgr), 1);
    }
    void TearDown() override
    {
        LogSetTestHook(nullptr);
        PushMgrQuit(gPushMgr);
        LIB_closeDataBase(db_);
        ClockReset();
        gLogDebugEnable = 1;
    }
    void Write(const std::string& rel, const std::string& text)
    {
        std::ofstream f(sandbox_.root() + rel, std::ios::trunc);
        f << text;
    }
    std::vector<EventRow> Events()
    {
        std::vector<EventRow> rows;
        LIB_QueryData(
            db_, "SELECT Type, DeviceID, FenceId, FenceName, Radius FROM Events ORDER BY rowid",
            [](void* arg, int, char** v, char**) {
                static_cast<std::vector<EventRow>*>(arg)->push_back(
                    {std::atoi(v[0]), v[1] ? v[1] : "", std::atoi(v[2]), v[3] ? v[3] : "",
                     std::atof(v[4] ? v[4] : "0")});
                return 0;
            },
            &rows);
        return rows;
    }
    // Collects log lines that contain text.
    void CatchLogs(const std::string& text)
    {
        LogSetTestHook([this, text](std::string_view line) {
            if (line.find(text) != std::string_view::npos) {
                std::lock_guard<std::mutex> g(logMutex_);
                logs_.emplace_back(line);
            }
        });
    }
    size_t Logged()
    {
        std::lock_guard<std::mutex> g(logMutex_);
        return logs_.size();
    }

    vcptest::Sandbox sandbox_;
    pztest::PushSink sink_;
    sqlite3* db_ = nullptr;
    std::mutex logMutex_;
    std::vector<std::string> logs_;
};

}  // namespace montest
