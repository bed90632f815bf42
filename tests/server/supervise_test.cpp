// Supervision passes driven with fake managers and a moved time of day: the status report
// rhythm and gUpdateJSON, the hang check of the command manager's two threads, and the daily
// reboot window (boot counter reset in the sandbox's store, one reboot per window).
#include <gtest/gtest.h>

#include <mutex>

#include "foundation/clock.h"
#include "foundation/log.h"
#include "foundation/config.h"
#include "foundation/database.h"
#include "foundation/platform.h"
#include "server/supervise.h"
#include "tests/server/server_test_util.h"

namespace {

// Fake managers, reset by the fixture.
struct Fakes {
    int walks = 0;
    uint32_t accept = 0;
    uint32_t service = 0;
    // Clearing this freezes the accept counter, which the supervision reports as a hang of
    // thread-1; serviceMoves does the same for thread-2.
    bool acceptMoves = true;
    bool serviceMoves = true;
    // One string per row, in the form "level/kind message", such as "1/4 AppManager thread-1 is
    // slow response".
    std::vector<std::string> dbRows;
    int reboots = 0;
    // What the fake reboot returns: 0 is success, and -1 makes the next pass in the window try
    // again.
    int rebootStatus = 0;
};
// At file scope, so the hooks reach it without capturing anything.
Fakes gF;

// Builds hooks that read gF at each call, so a test can freeze a counter or change the reboot
// status after the hooks were made. The counters move once per call of appCounters, not once per
// pass.
SuperviseHooks FakeHooks()
{
    SuperviseHooks h;
    h.walk = [] { gF.walks++; };
    h.bindHeartbeat = [](uint32_t* loop, int* state) {
        *loop = 77;
        *state = 1;
        return true;
    };
    h.appCounters = [](uint32_t* a, uint32_t* s) {
        gF.accept += gF.acceptMoves ? 1 : 0;
        gF.service += gF.serviceMoves ? 1 : 0;
        *a = gF.accept;
        *s = gF.service;
        return true;
    };
    h.dbLog = [](int level, int kind, const char* msg) {
        gF.dbRows.push_back(std::to_string(level) + "/" + std::to_string(kind) + " " + msg);
    };
    h.reboot = [] {
        gF.reboots++;
        return gF.rebootStatus;
    };
    return h;
}

// Local time of day 12:00:00 of a fixed date, away from the reboot window.
time_t LocalTime(int hour, int min, int sec)
{
    struct tm tmv {};
    // tm_year counts from 1900 and tm_mon from 0, so 11 is December.
    tmv.tm_year = 2026 - 1900;
    tmv.tm_mon = 11;
    tmv.tm_mday = 18;
    tmv.tm_hour = hour;
    tmv.tm_min = min;
    tmv.tm_sec = sec;
    // Lets mktime decide on daylight saving, so the hour stays the local wall-clock hour in the
    // zone of the test machine.
    tmv.tm_isdst = -1;
    return mktime(&tmv);
}

class Supervise : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Fakes outlive a test because they are global, so counts and frozen counters are reset
        // here.
        gF = Fakes{};
        LogSetTestHook([this](std::string_view line) {
            std::lock_guard<std::mutex> g(mu_);
            log_.append(line);
        });
    }
    void TearDown() override { LogSetTestHook(nullptr); }
    std::string Log()
    {
        std::lock_guard<std::mutex> g(mu_);
        return log_;
    }
    // Runs n passes at midday; stops early at a hang. Returns the passes run.
    int Passes(SuperviseState* st, int n, volatile int* flag, SuperviseResult* last)
    {
        // The pass count lives in the caller's state, so successive calls continue one sequence.
        // The time handed over stays at noon, which shows that the rhythm counts passes and not
        // seconds.
        SuperviseHooks h = FakeHooks();
        for (int i = 1; i <= n; i++) {
            *last = SupervisePass(st, h, flag, LocalTime(12, 0, 0));
            if (*last == SuperviseResult::kHang) {
                return i;
            }
        }
        return n;
    }

    std::mutex mu_;
    std::string log_;
};

// Passes 1 to 14 are silent and pass 15 reports. The flag forces a report on pass 16, pass 17 is
// silent again, and 13 more passes reach 30. The forced report therefore does not shift the
// periodic one.
TEST_F(Supervise, ReportsEveryFifteenPassesAndAtOnceOnUpdateFlag)
{
    SuperviseState st;
    volatile int flag = 0;
    SuperviseResult r{};
    Passes(&st, 14, &flag, &r);
    EXPECT_EQ(gF.walks, 0);
    Passes(&st, 1, &flag, &r);
    EXPECT_EQ(gF.walks, 1);
    EXPECT_NE(Log().find("<Main> BIND HB = 77, State = 1\n"), std::string::npos);
    flag = 1;
    Passes(&st, 1, &flag, &r);
    EXPECT_EQ(gF.walks, 2);
    EXPECT_EQ(flag, 0) << "the flag is cleared by the report";
    Passes(&st, 1, &flag, &r);
    EXPECT_EQ(gF.walks, 2);
    Passes(&st, 13, &flag, &r);  // pass 30
    EXPECT_EQ(gF.walks, 3);
}

// A connection change while the status file is being rewritten (another thread sets the flag
// during the walk) is reported on the next pass, not lost until the periodic report.
TEST_F(Supervise, AnUpdateDuringTheReportIsKeptForTheNextPass)
{
    // Static storage lets the walk lambda set the flag without a capture.
    static volatile int flag = 0;
    flag = 1;
    SuperviseHooks h = FakeHooks();
    h.walk = [] {
        gF.walks++;
        if (gF.walks == 1) {
            flag = 1;
        }
    };
    SuperviseState st;
    // The walk sets the flag again while it runs. This survives only if the pass clears the flag
    // before it calls the walk; clearing afterwards would wipe out the new request.
    SupervisePass(&st, h, &flag, LocalTime(12, 0, 0));
    EXPECT_EQ(gF.walks, 1);
    SupervisePass(&st, h, &flag, LocalTime(12, 0, 1));
    EXPECT_EQ(gF.walks, 2);
    EXPECT_EQ(flag, 0);
    SupervisePass(&st, h, &flag, LocalTime(12, 0, 2));
    EXPECT_EQ(gF.walks, 2);
}

TEST_F(Supervise, HealthyCommandThreadsNeverEndTheProcess)
{
    SuperviseState st;
    volatile int flag = 0;
    SuperviseResult r{};
    // 120 passes include eight checks, on passes 7, 22 and so on up to 112, seven of which compare
    // against remembered counters.
    EXPECT_EQ(Passes(&st, 120, &flag, &r), 120);
    EXPECT_EQ(r, SuperviseResult::kGoOn);
    EXPECT_TRUE(gF.dbRows.empty());
}

struct HangCase {
    bool acceptMoves;
    bool serviceMoves;
    const char* line;
    const char* row;
};

// When both threads stand still only thread-1 is reported, with a single database row, so the
// first thread found ends the check.
TEST_F(Supervise, StoppedCommandThreadIsFoundAtTheSecondCheck)
{
    const HangCase cases[] = {
        {false, true, "**** <main> gAppMgr thread-1 is hang up\n",
         "1/4 AppManager thread-1 is slow response"},
        {true, false, "**** <main> gAppMgr thread-2 is hang up\n",
         "1/4 AppManager thread-2 is slow response"},
        {false, false, "**** <main> gAppMgr thread-1 is hang up\n",
         "1/4 AppManager thread-1 is slow response"},
    };
    for (const HangCase& c : cases) {
        gF = Fakes{};
        gF.acceptMoves = c.acceptMoves;
        gF.serviceMoves = c.serviceMoves;
        SuperviseState st;
        volatile int flag = 0;
        SuperviseResult r{};
        // The checks run on passes 7, 22, 37...: the first only remembers the counters.
        int ran = Passes(&st, 60, &flag, &r);
        EXPECT_EQ(r, SuperviseResult::kHang) << c.line;
        // With the offset of 7 and a distance of 15 passes, the hang shows on pass 22.
        EXPECT_EQ(ran, kSuperviseHangOffset + kSuperviseHangPasses) << c.line;
        EXPECT_LE(ran, 30) << "detected within about 30 s";
        EXPECT_NE(Log().find(c.line), std::string::npos) << c.line;
        ASSERT_EQ(gF.dbRows.size(), 1u) << c.line;
        EXPECT_EQ(gF.dbRows[0], c.row);
    }
}

// What /healthz reports: passes that keep coming and a last liveness check that held.
TEST_F(Supervise, AliveWhilePassesComeAndTheLastCheckHeld)
{
    // SuperviseAlive takes no time argument, so the test moves the shared clock and passes
    // ClockNow() to each pass.
    ClockSet(LocalTime(12, 0, 0));
    gF = Fakes{};
    SuperviseState st;
    SuperviseHooks h = FakeHooks();
    volatile int flag = 0;
    // Thirty passes take in the checks on passes 7 and 22, so one real comparison has held before
    // the first question.
    for (int i = 0; i < 2 * kSuperviseHangPasses; i++) {
        ASSERT_EQ(SupervisePass(&st, h, &flag, ClockNow()), SuperviseResult::kGoOn);
    }
    EXPECT_TRUE(SuperviseAlive());
    // One second beyond the limit; the cast widens the product to 64 bits before the
    // multiplication.
    ClockAdvanceMs(int64_t(kSuperviseAliveSec) * 1000 + 1000);  // the loop stopped passing
    EXPECT_FALSE(SuperviseAlive());
    ASSERT_EQ(SupervisePass(&st, h, &flag, ClockNow()), SuperviseResult::kGoOn);
    EXPECT_TRUE(SuperviseAlive());
    // The same state goes on, so the next check compares the frozen counter with the value
    // remembered earlier. The loop bound spans two check distances, enough to meet it.
    gF.serviceMoves = false;
    SuperviseResult r = SuperviseResult::kGoOn;
    for (int i = 0; i < 2 * kSuperviseHangPasses && r == SuperviseResult::kGoOn; i++) {
        r = SupervisePass(&st, h, &flag, ClockNow());
    }
    ASSERT_EQ(r, SuperviseResult::kHang);
    EXPECT_FALSE(SuperviseAlive());
    gF.serviceMoves = true;
    // A hang is not final for the liveness answer: once the counter moves again and a later check
    // holds, it turns true.
    for (int i = 0; i < 2 * kSuperviseHangPasses; i++) {
        SupervisePass(&st, h, &flag, ClockNow());
    }
    EXPECT_TRUE(SuperviseAlive());
    // The clock is shared by the whole process; later tests need it back.
    ClockReset();
}

TEST_F(Supervise, NoCommandManagerSkipsTheHangCheck)
{
    SuperviseState st;
    SuperviseHooks h = FakeHooks();
    // An empty hook means there are no counters to compare, even though 60 passes cross four check
    // points.
    h.appCounters = nullptr;
    volatile int flag = 0;
    for (int i = 0; i < 60; i++) {
        ASSERT_EQ(SupervisePass(&st, h, &flag, LocalTime(12, 0, 0)), SuperviseResult::kGoOn);
    }
}

// The window includes its first second and excludes its end: 00:01:00 and 00:01:19 are inside,
// 00:01:20 is not. The 12:01:05 case shows that the hour counts too.
TEST(SuperviseWindow, RebootWindowIsOneMinutePastMidnightForTwentySeconds)
{
    struct Case {
        int h, m, s;
        bool in;
    };
    const Case cases[] = {
        {0, 0, 59, false}, {0, 1, 0, true},  {0, 1, 5, true},   {0, 1, 19, true},
        {0, 1, 20, false}, {0, 2, 0, false}, {12, 1, 5, false}, {23, 59, 59, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SuperviseInRebootWindow(LocalTime(c.h, c.m, c.s)), c.in)
            << c.h << ":" << c.m << ":" << c.s;
    }
}

// Adds a sandboxed store to the base fixture, since the reboot path writes the boot counter. The
// base is set up first and torn down last, so the log is captured throughout.
class SuperviseReboot : public Supervise {
protected:
    void SetUp() override
    {
        Supervise::SetUp();
        ASSERT_TRUE(box_.ok());
        PlatformSetRoot(box_.dir());
        LIB_uci_set_dirs(box_.path("/etc/config").c_str(), box_.path("/tmp/.uci").c_str());
        // A count other than 0, so the reset can be told from an untouched store.
        ASSERT_EQ(LIB_uci_set_int("system.info.bootcnt", 41), 0);
        ASSERT_EQ(LIB_uci_commit("system"), 0);
    }
    void TearDown() override
    {
        PlatformSetRoot("");
        Supervise::TearDown();
    }
    int BootCount()
    {
        // Starts at -1 so that a failed read is not taken for a counter reset to 0.
        int v = -1;
        LIB_uci_get_int("system.info.bootcnt", &v, -1);
        return v;
    }
    pztest::Sandbox box_;
};

TEST_F(SuperviseReboot, RebootsOnceInTheWindowWithTheBootCounterReset)
{
    SuperviseState st;
    SuperviseHooks h = FakeHooks();
    volatile int flag = 0;
    SupervisePass(&st, h, &flag, LocalTime(0, 0, 59));
    EXPECT_EQ(gF.reboots, 0);
    EXPECT_EQ(BootCount(), 41);
    // Six passes fall inside the window, yet one reboot is expected: the state remembers that a
    // reboot succeeded.
    for (int s = 0; s <= 5; s++) {
        SupervisePass(&st, h, &flag, LocalTime(0, 1, s));
    }
    EXPECT_EQ(gF.reboots, 1);
    EXPECT_EQ(BootCount(), 0);
    // Reads the package file itself, because the store alone could also answer from a staged
    // change.
    EXPECT_NE(pztest::ReadFile(box_.path("/etc/config/system")).find("'0'"), std::string::npos)
        << "the reset is committed before the reboot";
    EXPECT_NE(Log().find("Time to sync NTP time\n"), std::string::npos);
    SupervisePass(&st, h, &flag, LocalTime(0, 1, 20));
    EXPECT_EQ(gF.reboots, 1);
}

// The fake counts attempts. Two fail, the third succeeds and the fourth pass makes none, so only a
// successful reboot closes the window.
TEST_F(SuperviseReboot, FailedRebootIsTriedAgainInTheSameWindow)
{
    SuperviseState st;
    SuperviseHooks h = FakeHooks();
    volatile int flag = 0;
    gF.rebootStatus = -1;
    SupervisePass(&st, h, &flag, LocalTime(0, 1, 0));
    SupervisePass(&st, h, &flag, LocalTime(0, 1, 1));
    EXPECT_EQ(gF.reboots, 2);
    gF.rebootStatus = 0;
    SupervisePass(&st, h, &flag, LocalTime(0, 1, 2));
    SupervisePass(&st, h, &flag, LocalTime(0, 1, 3));
    EXPECT_EQ(gF.reboots, 3);
}

TEST_F(SuperviseReboot, RealRebootRunsTheSandboxStandIn)
{
    SuperviseState st;
    SuperviseHooks h = ServerSuperviseHooks();
    // With these two hooks empty, the pass needs neither a status walk nor a command manager,
    // while the production reboot hook stays in place.
    h.walk = nullptr;
    h.appCounters = nullptr;
    volatile int flag = 0;
    SupervisePass(&st, h, &flag, LocalTime(0, 1, 5));
    EXPECT_EQ(BootCount(), 0);
    // Comparing the whole log proves exactly one reboot call, run through the sandbox's tools
    // because SetUp moved the platform root.
    EXPECT_EQ(pztest::ReadFile(box_.path("/tmp/tools.log")), "reboot\n");
}

}  // namespace
