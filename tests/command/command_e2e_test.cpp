// End to end: a sandboxed pzapp, a pzsim vehicle on the vehicle link, and clients of the command
// port over plain TCP and WebSocket: log in, register the vehicle, see it online, change its
// frame rate (the vehicle receives the command), fetch its GPS track, events and day map.
// And the supervision: a command thread that stops advancing ends the process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "command/app_manager.h"
#include "command/command_items.h"
#include "server/server_test_util.h"
#include "server/supervise.h"
#include "tests/command/command_client.h"

namespace {

using namespace cmdtest;

// pzsim with its standard output on a pipe.
class Sim {
public:
    // If pipe fails, pid_ and fd_ stay -1: the destructor then skips both clean-up steps, and Saw
    // finds nothing because reading from descriptor -1 fails.
    explicit Sim(const std::vector<std::string>& args)
    {
        int out[2];
        if (pipe(out) != 0) {
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            // Standard output alone goes to the pipe; standard error stays that of the test
            // process. After the copy onto descriptor 1 both original ends can be closed.
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            std::string prog = std::string(PZ_BINARY_DIR) + "/tools/pzsim";
            // execv takes pointers to writable characters, so the const arguments are copied
            // first. argv points into prog and copy, which must stay alive and unchanged until the
            // call.
            std::vector<std::string> copy = args;
            std::vector<char*> argv{prog.data()};
            for (auto& a : copy) {
                argv.push_back(a.data());
            }
            argv.push_back(nullptr);
            execv(prog.c_str(), argv.data());
            // Reached when execv fails. _exit ends the forked child without running the test
            // process's exit handlers or flushing its duplicated stdio buffers.
            _exit(127);
        }
        // The parent gives up its write end, so that a read can report end of file once the
        // simulator has gone.
        close(out[1]);
        fd_ = out[0];
        // Without this, Saw would block while the simulator is silent, and the deadlines of the
        // polling loops would not hold.
        fcntl(fd_, F_SETFL, O_NONBLOCK);
    }
    ~Sim()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    // Drains what the pipe holds now, then searches all text read since the start. Text split
    // between two reads is still found, and a match from an earlier call stays a match.
    bool Saw(const std::string& needle)
    {
        char buf[4096];
        ssize_t n = 0;
        while ((n = read(fd_, buf, sizeof buf)) > 0) {
            text_.append(buf, size_t(n));
        }
        return text_.find(needle) != std::string::npos;
    }
    // Returns what earlier Saw calls have collected; it reads nothing from the pipe itself.
    const std::string& text() const { return text_; }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string text_;
};

// Formats t in the local time zone of the test process. The result must fit in 64 bytes with its
// terminator.
std::string Today(const char* fmt, time_t t)
{
    struct tm tmv {};
    localtime_r(&t, &tmv);
    char buf[64];
    strftime(buf, sizeof buf, fmt, &tmv);
    return buf;
}

TEST(CommandEndToEnd, ClientDrivesARegisteredSimulatedVehicle)
{
    std::string sim_bin = std::string(PZ_BINARY_DIR) + "/tools/pzsim";
    ASSERT_EQ(access(pztest::PzappPath().c_str(), X_OK), 0) << "pzapp not built";
    ASSERT_EQ(access(sim_bin.c_str(), X_OK), 0) << "pzsim not built";
    pztest::Sandbox sb;
    ASSERT_TRUE(sb.ok());
    // The vehicle link is a datagram port, the other two are stream ports. SetPorts takes them as
    // hb, cmd, st, which is not the order of declaration here.
    int hb = pztest::FreePort(SOCK_DGRAM);
    int st = pztest::FreePort(SOCK_STREAM);
    int cmd = pztest::FreePort(SOCK_STREAM);
    sb.SetPorts(hb, cmd, st);
    pztest::Child app({"--root", sb.dir()});
    ASSERT_TRUE(app.WaitFor("<App> Mgr, Stream Thread Started", 15000)) << app.out();
    // The result is dropped: the polling loops call this for its effect on app, not to find the
    // text.
    auto pump = [&] { app.WaitFor("\x01", 1); };
    const char* id = "PZSIM001";

    Client plain;
    ASSERT_TRUE(plain.Connect(cmd));
    Reply r = plain.Call(Client::Head(0x0000, "admin", "admin"));
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.head.code, 0x8001u);

    PZDeviceInfo reg;
    reg.type = 0;
    snprintf(reg.id, sizeof reg.id, "%s", id);
    snprintf(reg.vehicleId, sizeof reg.vehicleId, "BUS-1");
    reg.channels = 1;
    std::vector<uint8_t> p(kPZDeviceInfoSize);
    PZDeviceInfoEncode(reg, p.data());
    r = plain.Call(Client::Head(0x9000, "admin", "admin", uint32_t(p.size()), 1), p, 10000);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(PZDeviceInfoDecode(r.payload.data()).result, 1);

    // Started after the registration was answered, with the same id. Its 40 seconds cover the
    // waits of up to 15 and 10 seconds for online and for the frame rate.
    Sim sim({"--server", "127.0.0.1", "--bind-port", std::to_string(hb), "--stream-port",
             std::to_string(st), "--id", id, "--dialect", "mdvr", "--seconds", "40", "--heartbeat",
             "1"});
    bool online = false;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!online && std::chrono::steady_clock::now() < end) {
        pump();
        r = plain.Call(Client::Head(0x0082, "admin", "admin"));
        ASSERT_TRUE(r.ok);
        // The payload is a run of fixed-size records without separators. The bound is checked for
        // a whole record, so a trailing partial one would not be decoded.
        for (size_t off = 0; off + kDevInfoItemSize <= r.payload.size(); off += kDevInfoItemSize) {
            DevInfoItem d = DevInfoItemDecode(r.payload.data() + off);
            online = online || (std::string(d.id) == id && d.online == 1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_TRUE(online) << sim.text();

    // WebSocket client: login, the registry with the vehicle online, the frame-rate change.
    Client ws;
    ASSERT_TRUE(ws.Connect(cmd));
    ASSERT_TRUE(ws.Upgrade());
    r = ws.Call(Client::Head(0x0000, "admin", "admin"));
    ASSERT_EQ(r.head.code, 0x8001u);
    r = ws.Call(Client::Head(0x0083, "admin", "admin"));
    bool listed = false;
    for (size_t off = 0; off + kDevInfoItemSize <= r.payload.size(); off += kDevInfoItemSize) {
        DevInfoItem d = DevInfoItemDecode(r.payload.data() + off);
        if (std::string(d.id) == id) {
            listed = true;
            EXPECT_EQ(d.online, 1u);
            EXPECT_STREQ(d.vehicleId, "BUS-1");
        }
    }
    EXPECT_TRUE(listed);

    CtrlItem q;
    q.code = 12;
    snprintf(q.id, sizeof q.id, "%s", id);
    q.channel = 1;
    q.value = 20;
    std::vector<uint8_t> cp(kCtrlItemSize);
    CtrlItemEncode(q, cp.data());
    r = ws.Call(Client::Head(0x0086, "admin", "admin", uint32_t(cp.size()), 1), cp);
    ASSERT_TRUE(r.ok);
    // The reply echoes the item, which shows that the server took the request. That the vehicle
    // got it is shown by the simulator's output below.
    EXPECT_EQ(CtrlItemDecode(r.payload.data()).value, 20u);
    bool got = false;
    end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!got && std::chrono::steady_clock::now() < end) {
        pump();
        got = sim.Saw("set parameter ch1 res 2 fps 20");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(got) << sim.text();

    // GPS track of today (rows reach the database in groups: ask until one is there).
    time_t now = time(nullptr);
    QueryForm f;
    snprintf(f.id, sizeof f.id, "%s", id);
    // The window reaches an hour to both sides of now, so rows written while the test runs fall
    // inside it, and so does the event inserted further down.
    f.start = uint32_t(now - 3600);
    f.end = uint32_t(now + 3600);
    std::vector<uint8_t> fp(kFormQItemSize);
    FormQItemEncode(f, fp.data());
    uint32_t rows = 0;
    end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (rows == 0 && std::chrono::steady_clock::now() < end) {
        pump();
        r = ws.Call(Client::Head(0x0011, "admin", "admin", uint32_t(fp.size()), 1), fp, 5000);
        ASSERT_TRUE(r.ok);
        rows = r.head.count;
        if (rows == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }
    ASSERT_GT(rows, 0u);
    EXPECT_EQ(r.head.size, rows * kGpsTrackItemSize);
    // The sentence starts at byte 12 of a track item; the bytes before it are not text.
    EXPECT_EQ(0, memcmp(r.payload.data() + 12, "$GPRMC", 6));

    // An event of the vehicle in the database, fetched back.
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(sb.path("/media/sda1/gps.db").c_str(), &db), SQLITE_OK);
        // pzapp is running on the same database file. The timeout lets the insert wait up to two
        // seconds for a lock instead of failing at once as busy.
        sqlite3_busy_timeout(db, 2000);
        std::string when = Today("%Y-%m-%d %H:%M:%S", now);
        std::string sql =
            "INSERT INTO Events(Type, DeviceID, EventTime, UpdateTime, Sec) VALUES(2,'" +
            std::string(id) + "','" + when + "','" + when + "',15)";
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    std::vector<uint8_t> ep(kSearchEventItemSize);
    SearchEventItemEncode(f, ep.data());
    // Same form values as the track query, but in the search layout and over the plain connection.
    // The count of an event reply is not the number of records, so the size is what proves that
    // one record came.
    r = plain.Call(Client::Head(0x9005, "admin", "admin", uint32_t(ep.size()), 1), ep, 5000);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.head.count, 1u);
    ASSERT_EQ(r.head.size, kEventRecordSize);
    EXPECT_EQ(EventRecordDecode(r.payload.data()).type, 2u);

    // The day map: today's minutes with positions are marked (3, or a recording mark).
    r = ws.Call(Client::Head(0x9004, "admin", "admin", uint32_t(fp.size()), 1), fp, 5000);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.head.result, 1u);
    ASSERT_EQ(r.head.size, kRecordDayMapSize);
    RecordDayMap m = RecordDayMapDecode(r.payload.data());
    int marked = 0;
    for (uint8_t b : m.minutes) {
        marked += b != 0 ? 1 : 0;
    }
    EXPECT_GT(marked, 0);

    // The exit status is collected but not compared; the test asks for an exit within ten seconds
    // of SIGTERM.
    kill(app.pid(), SIGTERM);
    int status = 0;
    EXPECT_TRUE(app.WaitExit(10000, &status));
}

// The supervision's hang check with the real command manager: its service thread is held on
// the client mutex, its counter stops, and the pass reports the hang (the process then exits).
void RunStoppedServiceThread()
{
    gCommandPort = 0;
    gAppMgr->startDelayMs = 0;
    AppManagerInit(gAppMgr);
    AppManagerWaitPort(gAppMgr, 3000);
    // The mutex is not released again. Both ways out of this function are _exit calls, which end
    // the process without waiting for the blocked thread.
    OSA_mutexLock(&gAppMgr->clientMutex);  // the service thread stops at its next pass
    // Declared outside the loop because a stopped counter can be told only by comparing one pass
    // with earlier ones.
    SuperviseState st;
    SuperviseHooks hooks = ServerSuperviseHooks();
    // These actions are taken out so that the passes run without them; the remaining hooks are the
    // server's own.
    hooks.reboot = nullptr;
    hooks.walk = nullptr;
    hooks.dbLog = nullptr;
    // 200 passes with 20 ms between them give the check about four seconds to report the hang. If
    // it does not, exit code 3 makes the death test fail.
    for (int i = 0; i < 200; ++i) {
        if (SupervisePass(&st, hooks, nullptr, time(nullptr)) == SuperviseResult::kHang) {
            fprintf(stderr, "supervision: hang detected\n");
            _exit(0);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    _exit(3);
}

TEST(CommandSupervision, StoppedCommandThreadEndsTheProcess)
{
    // The threadsafe style runs the test binary anew for the child instead of continuing from a
    // bare fork, which matters because the statement starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(RunStoppedServiceThread(), ::testing::ExitedWithCode(0), "hang detected");
}

}  // namespace
