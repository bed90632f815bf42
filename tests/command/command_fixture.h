// Test fixture of the command service: a sandbox root (configuration store, emulated disks at
// /media/sda1 and /media/sdb1, the GPS/event database), the bind manager's tables without its
// threads, two fake stream slots, and a running command manager on a system-chosen port.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "command/app_manager.h"
#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/database.h"
#include "foundation/log.h"
#include "foundation/platform.h"
#include "netsvc/wanip.h"
#include "storage/bkt_rec.h"
#include "stream/stream_manager.h"
#include "stream/stream_wire.h"
#include "tests/command/command_client.h"
#include "vcp/bind_manager.h"

namespace cmdtest {

// These four must match the password file written in SetUp. That file lists the device TT000001
// for the viewer, which is what tests of user rights rely on.
constexpr const char* kAdmin = "admin";
constexpr const char* kAdminPw = "adminpw";
constexpr const char* kUser = "viewer";
constexpr const char* kUserPw = "viewerpw";

// Replaces the file's content. A path that cannot be opened is skipped without a report, so its
// directory must exist first.
inline void WriteText(const std::string& path, const std::string& text)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (f != nullptr) {
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
    }
}

// Checks pred about every 5 ms and once more after the deadline, so a timeout of 0 still gives one
// check. The steady clock keeps the limit independent of changes to the wall clock.
inline bool WaitFor(const std::function<bool()>& pred, int timeout_ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

class CommandFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/pzcmd-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        // Parents come before their children because mkdir creates one level at a time.
        for (const char* d : {"/etc", "/etc/config", "/tmp", "/tmp/.uci", "/media", "/media/sda1",
                              "/media/sdb1", "/media/sda1/rdb", "/media/sdb1/rdb"}) {
            mkdir((root_ + d).c_str(), 0755);
        }
        // Must come before the database is opened below, since PlatformPath is what places gps.db
        // under this root.
        PlatformSetRoot(root_);
        PlatformSetToolDir(std::string(PZ_BINARY_DIR) + "/tools");
        LIB_uci_set_dirs(nullptr, nullptr);
        WriteText(root_ + "/etc/config/password",
                  "config admin 'admin'\n\toption name 'admin'\n\toption password 'adminpw'\n\n"
                  "config user 'user0'\n\toption name 'viewer'\n\toption password 'viewerpw'\n"
                  "\tlist devices 'TT000001'\n");
        WriteText(root_ + "/etc/config/car", "config reg 'reg'\n");
        gLogDebugEnable = 0;
        // The hook captures this and may be called from the manager's threads, hence the lock.
        // TearDown removes it before the fixture's members are destroyed.
        LogSetTestHook([this](std::string_view l) {
            std::lock_guard<std::mutex> g(logMu_);
            log_.emplace_back(l);
        });
        snprintf(gWanIp, sizeof gWanIp, "127.0.0.1");
        gStreamPort = 18900;
        BindManagerInitTables(gBindMgr);
        gbkt_mount_info = MountInfo{};
        // One disk is entered in the mount table, although the directories of both sda1 and sdb1
        // exist.
        gbkt_mount_info.hddCnt = 1;
        snprintf(gbkt_mount_info.hddInfo[0].mount_path,
                 sizeof gbkt_mount_info.hddInfo[0].mount_path, "/media/sda1");
        ASSERT_EQ(LIB_openDataBase(PlatformPath("/media/sda1/gps.db").c_str(), &db_), 0);
        for (auto& s : slots_) {
            s = nullptr;
        }
        slots_[0] = new StreamDevice;
        slots_[1] = new StreamDevice;
        // Last step, because the manager is handed pointers to the bind tables, the slots and the
        // database prepared above.
        StartManager();
    }

    void StartManager()
    {
        // Port 0 lets the system choose. The real number is known once the manager listens, so
        // AppManagerWaitPort fetches it, and 0 from there means failure.
        gCommandPort = 0;
        AppMgr* m = gAppMgr;
        m->startDelayMs = 0;
        m->services = AppManagerDefaultServices();
        m->bindList = &gBindMgr->deviceList;
        m->bindMutex = &gBindMgr->BindMutex;
        m->streamSlots = slots_;
        m->db = db_;
        ASSERT_EQ(AppManagerInit(m), 1);
        port_ = AppManagerWaitPort(m, 3000);
        ASSERT_NE(port_, 0);
    }

    // Undoes SetUp from the users to the used: the manager stops first, and the slots, the
    // database and the directory go after it.
    void TearDown() override
    {
        AppManagerQuit(gAppMgr);
        // Waits up to five seconds for the GPS thread count to reach 0 before the database is
        // closed below.
        WaitFor([] { return gGpsThdCount.load() == 0; }, 5000);
        gAppMgr->db = nullptr;
        gAppMgr->streamSlots = nullptr;
        BindManagerQuit(gBindMgr);
        for (auto& s : slots_) {
            delete s;
            s = nullptr;
        }
        LIB_closeDataBase(db_);
        LogSetTestHook(nullptr);
        gLogDebugEnable = 1;
        ClockReset();
        gbkt_mount_info = MountInfo{};
        PlatformSetRoot("");
        LIB_uci_set_dirs(nullptr, nullptr);
        std::string cmd = "rm -rf '" + root_ + "'";
        if (system(cmd.c_str()) != 0) {
            ADD_FAILURE() << "cleanup failed";
        }
    }

    bool Logged(const std::string& needle)
    {
        std::lock_guard<std::mutex> g(logMu_);
        for (const auto& l : log_) {
            if (l.find(needle) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    // Counts matching lines, not occurrences: a line that holds needle twice adds 1.
    int LoggedCount(const std::string& needle)
    {
        std::lock_guard<std::mutex> g(logMu_);
        int n = 0;
        for (const auto& l : log_) {
            n += l.find(needle) != std::string::npos ? 1 : 0;
        }
        return n;
    }

    // A bound vehicle record in the bind manager's table.
    void Bind(const char* id, const char* gps = "$GPRMC,test")
    {
        BindDevice d;
        snprintf(d.beat.id, sizeof d.beat.id, "%s", id);
        snprintf(d.beat.gps, sizeof d.beat.gps, "%s", gps);
        // The record is stamped with the current service clock, so it starts out as just seen.
        d.lastSeen = ClockNow();
        d.channelCount = 2;
        // The manager got this list and this mutex in StartManager and can read the list at the
        // same time, so the append needs the lock.
        OsaLock lock(&gBindMgr->BindMutex);
        list_append(&gBindMgr->deviceList, &d);
    }

    // Takes a complete statement without bound values. A failed assertion here returns from Exec
    // and marks the test as failed, but the caller goes on.
    void Exec(const std::string& sql)
    {
        ASSERT_EQ(LIB_execBound(db_, sql.c_str(), nullptr, 0), 0) << sql;
    }

    std::string root_;
    int port_ = 0;
    sqlite3* db_ = nullptr;
    StreamDevice* slots_[kStreamSlotCount] = {};
    std::mutex logMu_;
    std::vector<std::string> log_;
};

}  // namespace cmdtest
