// Load tool: a flood of heartbeats from unknown device ids on the heartbeat port, with a real
// (registered) vehicle beside it and a second registered vehicle that arrives once the flood
// has filled the bound-device table. Loopback only, bounded in count and in time.
//
//   vcp_flood [--rate 20000] [--seconds 10] [--ids 1000] [--senders 8] [--pzapp PATH]
//             [--keep 1]
//
// Without --pzapp the bind manager runs in this process, in a temporary sandbox with its GPS
// database. With --pzapp the tool makes a sandbox (scripts/sandbox-init of the source tree),
// starts `PATH --root DIR` on free loopback ports with its log sinks as configured (console into
// DIR/pzapp.log, the 9033 collector) and floods that server; NEWV0001 counts as bound once the
// server sends it a command (the check cycle asks every bound vehicle for its parameters, at
// least every 12 s: give --seconds 20 or more). The two registered vehicles are REAL0001 (one
// heartbeat with an A line every 100 ms from the start) and NEWV0001 (every 200 ms from the
// second second of the flood). The flood sends VCP
// heartbeats with a position, an A line and a voltage that changes with every datagram, from
// --ids distinct ids ("FK" and six digits) in turn. Figures it must hold (exit status 2
// otherwise): at least 99% of REAL0001's heartbeats acknowledged, NEWV0001 bound, no setting
// of any flood id in the "car" package. Also printed: the car file's size before and after,
// GPS rows stored and refused by the per-id limit, the receive thread's CPU.
#include <arpa/inet.h>
#include <atomic>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <poll.h>
#include <pthread.h>
#include <sqlite3.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench/load/load_util.h"
#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/database.h"
#include "foundation/log.h"
#include "foundation/platform.h"
#include "vcp/bind_manager.h"

namespace {

// Process helpers shared by the load tools.
using pzload::ExeDir;
const auto& ReadFile = pzload::ReadWholeFile;
const auto& Spawn = pzload::SpawnLogged;
void Stop(pid_t pid)
{
    pzload::StopChild(pid);
}

constexpr int kMaxSeconds = 60;
constexpr int kMaxRate = 100000;
constexpr int kRealEveryMs = 100;
constexpr int kNewEveryMs = 200;

struct Options {
    int rate = 20000;
    int seconds = 10;
    int ids = 1000;
    int senders = 8;
    std::string pzapp;   // "" = the bind manager in this process
    bool keep = false;   // leave the sandbox (its pzapp.log) in place
};

const char kCarFile[] = "config reg 'reg'\n\tlist id 'REAL0001'\n\tlist id 'NEWV0001'\n\n"
                        "config car 'REAL0001'\n\toption channel '1'\n\n"
                        "config car 'NEWV0001'\n\toption channel '1'\n";

int UdpSocket()
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return s;
}

std::string Heartbeat(const std::string& id, uint32_t seq, int volts)
{
    return VcpFrame("M:hb\nS:" + std::to_string(seq) + "\nI:" + id + "\nT:" +
                    std::to_string(long(ClockNow())) +
                    "\nP:0,A,2404.7163,N,12031.7121,E,0.34,338.57\nA:0," +
                    std::to_string(volts) + ",0\nD:0\n");
}

double ThreadCpuSec(pthread_t t)
{
    clockid_t cid;
    timespec ts{};
    if (pthread_getcpuclockid(t, &cid) != 0 || clock_gettime(cid, &ts) != 0) {
        return 0;
    }
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

long long CountRows(const std::string& db_path, const char* sql)
{
    sqlite3* db = nullptr;
    long long n = -1;
    if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW) {
            n = sqlite3_column_int64(st, 0);
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return n;
}

double AppCpuSince(pid_t app, double cpu0)
{
    return pzload::PidCpuSeconds(app) - cpu0;
}

bool Bound(const char* id)
{
    OsaLock lock(&gBindMgr->BindMutex);
    return BindFindById(gBindMgr, id) != nullptr;
}

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i];
        int v = std::atoi(argv[i + 1]);
        if (k == "--rate") {
            o.rate = v < 1 ? 1 : v > kMaxRate ? kMaxRate : v;
        } else if (k == "--seconds") {
            o.seconds = v < 2 ? 2 : v > kMaxSeconds ? kMaxSeconds : v;
        } else if (k == "--ids") {
            o.ids = v < 1 ? 1 : v > 999999 ? 999999 : v;
        } else if (k == "--senders") {
            o.senders = v < 1 ? 1 : v > 64 ? 64 : v;
        } else if (k == "--pzapp") {
            o.pzapp = argv[i + 1];
        } else if (k == "--keep") {
            o.keep = v != 0;
        }
    }
    gLogDebugEnable = 0;
    std::string root = pzload::MakeTempRoot(
        "/tmp/pz_vcpflood", {"/etc/config", "/tmp/.uci", "/media/sda1", "/mnt/log", "/bin"});
    if (root.empty()) {
        return 1;
    }
    const std::string car = root + "/etc/config/car";
    sqlite3* db = nullptr;
    int port = 0;
    pid_t app = -1;
    const std::string app_log = root + "/pzapp.log";
    if (o.pzapp.empty()) {
        std::ofstream(car) << kCarFile;
        PlatformSetRoot(root);
        SystemOpenDB(&db);
        gBindPort = 0;
        gBindStartDelayMs = 0;
        if (BindManagerInit(gBindMgr) != 1) {
            std::fprintf(stderr, "bind manager did not start\n");
            return 1;
        }
        port = BindManagerWaitPort(gBindMgr, 3000);
    } else {
        std::string init = ExeDir() + "/../../scripts/sandbox-init";
        pid_t ip = Spawn({init, root, "--disk-gib", "1", "--force"}, "/dev/null");
        int st = 0;
        if (ip < 0 || waitpid(ip, &st, 0) != ip || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
            std::fprintf(stderr, "sandbox-init (%s) failed\n", init.c_str());
            return 1;
        }
        std::ofstream(car) << kCarFile;
        port = pzload::FreeLoopbackPort(SOCK_DGRAM);
        LIB_uci_set_dirs((root + "/etc/config").c_str(), (root + "/tmp/.uci").c_str());
        LIB_uci_set_int("protocol.port.heartbeat", port);
        LIB_uci_set_int("protocol.port.streaming", pzload::FreeLoopbackPort());
        LIB_uci_set_int("protocol.port.appcommand", pzload::FreeLoopbackPort());
        LIB_uci_commit("protocol");
        LIB_uci_set_dirs(nullptr, nullptr);
        app = Spawn({o.pzapp, "--root", root}, app_log);
        bool up = false;
        for (int i = 0; i < 300 && !up; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            up = ReadFile(app_log).find("start-up done") != std::string::npos;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));   // the port's delay
        if (!up) {
            std::fprintf(stderr, "pzapp did not start (log %s)\n", app_log.c_str());
            Stop(app);
            return 1;
        }
    }
    if (port == 0) {
        std::fprintf(stderr, "no port\n");
        return 1;
    }
    const size_t car_before = ReadFile(car).size();
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(uint16_t(port));

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> flood_sent{0};
    std::atomic<uint64_t> flood_fail{0};
    auto t0 = std::chrono::steady_clock::now();
    auto end = t0 + std::chrono::seconds(o.seconds);

    // Flood senders: batches every 5 ms on absolute deadlines, each its share of the rate.
    std::vector<std::thread> senders;
    for (int k = 0; k < o.senders; ++k) {
        senders.emplace_back([&, k] {
            int s = UdpSocket();
            const double share = double(o.rate) / o.senders;
            uint64_t due = 0;
            auto next = t0;
            uint32_t n = uint32_t(k);
            while (std::chrono::steady_clock::now() < end) {
                next += std::chrono::milliseconds(5);
                double elapsed = std::chrono::duration<double>(next - t0).count();
                uint64_t target = uint64_t(elapsed * share);
                for (; due < target; ++due, n += uint32_t(o.senders)) {
                    char id[16];
                    std::snprintf(id, sizeof id, "FK%06u", n % uint32_t(o.ids));
                    std::string m = Heartbeat(id, n, 100 + int(n % 97));
                    if (sendto(s, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&to),
                               sizeof to) == ssize_t(m.size())) {
                        flood_sent.fetch_add(1);
                    } else {
                        flood_fail.fetch_add(1);
                    }
                }
                std::this_thread::sleep_until(next);
            }
            close(s);
        });
    }

    // The real vehicle and the late registered one: heartbeats and their acknowledgements.
    int real = UdpSocket();
    int late = UdpSocket();
    uint64_t real_sent = 0;
    uint64_t real_acked = 0;
    int64_t late_bound_ms = -1;
    uint32_t late_sent = 0;
    uint32_t seq = 0;
    auto next_real = t0;
    auto next_late = t0 + std::chrono::seconds(1);
    auto late_start = next_late;
    // In-process the table tells; against pzapp, a command the server sends NEWV0001 does.
    auto late_bound = [&] {
        if (app < 0) {
            return Bound("NEWV0001");
        }
        char buf[512];
        bool got = false;
        ssize_t n;
        while ((n = recv(late, buf, sizeof buf - 1, 0)) > 0) {
            buf[n] = '\0';
            // A command (not the acknowledgement of its own heartbeat).
            got = got || (std::strncmp(buf, "VCP\nL:", 6) == 0 &&
                          std::strstr(buf, "\nM:hb\n") == nullptr);
        }
        return got;
    };
    double cpu0 = app > 0 ? pzload::PidCpuSeconds(app) : 0;
    while (std::chrono::steady_clock::now() < end + std::chrono::seconds(3)) {
        auto now = std::chrono::steady_clock::now();
        if (now < end && now >= next_real) {
            std::string m = Heartbeat("REAL0001", ++seq, 125);
            if (sendto(real, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&to),
                       sizeof to) == ssize_t(m.size())) {
                ++real_sent;
            }
            next_real += std::chrono::milliseconds(kRealEveryMs);
        }
        if (now < end && now >= next_late && late_bound_ms < 0) {
            std::string m = Heartbeat("NEWV0001", ++late_sent, 126);
            sendto(late, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            next_late += std::chrono::milliseconds(kNewEveryMs);
        }
        if (late_bound_ms < 0 && late_sent > 0 && late_bound()) {
            late_bound_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - late_start)
                                .count();
        }
        pollfd p{real, POLLIN, 0};
        if (poll(&p, 1, 10) == 1) {
            char buf[256];
            ssize_t n;
            while ((n = recv(real, buf, sizeof buf - 1, 0)) > 0) {
                buf[n] = '\0';
                if (std::strstr(buf, "\nM:hb\nS:") != nullptr) {
                    ++real_acked;   // not the commands the server sends on its own
                }
            }
        }
        if (now >= end && real_acked >= real_sent && late_bound_ms >= 0) {
            break;
        }
    }
    stop.store(true);
    for (std::thread& t : senders) {
        t.join();
    }
    double wall = std::chrono::duration<double>(end - t0).count();
    double cpu = 0;
    int bound = -1;
    if (app < 0) {
        cpu = ThreadCpuSec(gBindMgr->thrRoutine.hndl);
        bound = BindDeviceCount(gBindMgr);
        BindManagerQuit(gBindMgr);
        gBindMgr->db = nullptr;
        if (db != nullptr) {
            LIB_closeDataBase(db);
        }
    } else {
        cpu = AppCpuSince(app, cpu0);
        Stop(app);
    }
    close(real);
    close(late);
    const std::string car_after = ReadFile(car);
    bool fake_setting = car_after.find("FK") != std::string::npos;
    const std::string gps = root + "/media/sda1/gps.db";
    long long rows = CountRows(gps, "SELECT COUNT(*) FROM GPSLocations");
    long long fake_rows =
        CountRows(gps, "SELECT COUNT(*) FROM GPSLocations WHERE DeviceID LIKE 'FK%'");
    double acked_pct = real_sent > 0 ? 100.0 * double(real_acked) / double(real_sent) : 0;

    std::printf("flood: %llu unknown-id heartbeats in %.1f s (%.0f/s, %llu send failures), "
                "%d distinct ids\n",
                (unsigned long long)flood_sent.load(), wall, double(flood_sent.load()) / wall,
                (unsigned long long)flood_fail.load(), o.ids);
    std::printf("REAL0001: %llu heartbeats, %llu acknowledged (%.2f%%)\n",
                (unsigned long long)real_sent, (unsigned long long)real_acked, acked_pct);
    std::printf("NEWV0001: %s", late_bound_ms >= 0 ? "bound" : "NOT bound");
    if (late_bound_ms >= 0) {
        std::printf(" %lld ms after its first heartbeat (%u sent)", (long long)late_bound_ms,
                    late_sent);
    }
    if (bound >= 0) {
        std::printf("; table held %d records at the end", bound);
    }
    std::printf("\n");
    std::printf("car package: %zu bytes before, %zu after; settings of flood ids: %s\n",
                car_before, car_after.size(), fake_setting ? "YES" : "none");
    std::printf("GPS rows stored: %lld (%lld of flood ids)", rows, fake_rows);
    if (app < 0) {
        std::printf("; refused by the per-id limit: %llu",
                    (unsigned long long)BindGpsRowsLimited());
    }
    std::printf("\n");
    std::printf("%s CPU %.2f s over %.1f s (%.1f%% of one core)\n",
                app < 0 ? "receive thread" : "pzapp", cpu, wall, 100.0 * cpu / wall);
    PlatformSetRoot("");
    if (o.keep) {
        std::printf("sandbox kept: %s\n", root.c_str());
    } else {
        pzload::RemoveRoot(root);
    }
    bool ok = acked_pct >= 99.0 && late_bound_ms >= 0 && !fake_setting;
    std::printf("%s\n", ok ? "PASS" : "FAIL");
    return ok ? 0 : 2;
}
