// Load tool for the command port: many clients each sending one request a second (none may be
// dropped by the 5-second silence rule), reply times and the server's CPU; then a SearchGPS
// over a large track, timed to its last item, over plain TCP and WebSocket.
//
//   command_load [--clients 200] [--seconds 60] [--rows 100000] [--slow 0] [--idle 0]
//
// --idle S first measures the idle manager for S seconds: passes of its two loops per second
// (each pass is one wake-up) and its CPU.
// --slow N adds N clients that ask for the 256 KiB status file once a second and never read
// (receive buffer 4 KiB): the server must not let them hold up the others. A slow client the
// server closes connects again; the figures give how often that happened.
//
// The command manager runs in this process (temporary sandbox, its own GPS database); the
// clients run in a forked child, so the CPU figure (getrusage of this process) is the server's.
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "bench/load/load_util.h"
#include "command/app_manager.h"
#include "command/command_items.h"
#include "foundation/config.h"
#include "foundation/database.h"
#include "foundation/log.h"
#include "foundation/platform.h"
#include "tests/command/command_client.h"
#include "vcp/bind_manager.h"

namespace {

struct Options {
    int clients = 200;
    int seconds = 60;
    int rows = 100000;
    int slow = 0;
    int idle = 0;
};

constexpr size_t kSlowReplyBytes = 256 * 1024;  // the status file the slow clients ask for

constexpr int kClientThreads = 4;

void Write(const std::string& path, const std::string& text)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (f != nullptr) {
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
    }
}

// A client that never reads: 4 KiB receive buffer, set before the connection so the window
// stays small. -1 when the connection failed.
int SlowConnect(int port)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        return -1;
    }
    int small = 4096;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// The slow clients, all in one thread: one status-file request a second on each, nothing read.
// A connection the server closed (hang-up seen, or a send refused) is replaced; *closed counts.
void RunSlowClients(int port, const Options& o, std::atomic<long>* closed)
{
    std::vector<int> fds(size_t(o.slow), -1);
    auto end = pzload::Clock::now() + std::chrono::seconds(o.seconds);
    uint8_t req[kRelayHeadSize];
    RelayHeadEncode(cmdtest::Client::Head(0x9003, "admin", "adminpw"), req);
    while (pzload::Clock::now() < end) {
        auto next = pzload::Clock::now() + std::chrono::seconds(1);
        for (int& fd : fds) {
            if (fd >= 0) {
                pollfd p{fd, POLLRDHUP, 0};
                bool gone = poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
                if (!gone) {
                    // A full send buffer (the server stopped reading us) also counts as gone.
                    gone = send(fd, req, sizeof req, MSG_NOSIGNAL | MSG_DONTWAIT) !=
                           ssize_t(sizeof req);
                }
                if (gone) {
                    close(fd);
                    fd = -1;
                    (*closed)++;
                }
            }
            if (fd < 0) {
                fd = SlowConnect(port);
                if (fd >= 0) {
                    send(fd, req, sizeof req, MSG_NOSIGNAL | MSG_DONTWAIT);
                }
            }
        }
        std::this_thread::sleep_until(next);
    }
    for (int fd : fds) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

// Child: clients in kClientThreads threads, each connection one request a second, spread
// over the second; the slow clients in one more. Writes "sent replies dropped p50_us p99_us
// max_us slow_closed" to fd.
int RunClients(int port, const Options& o, int fd)
{
    std::atomic<long> sent{0};
    std::atomic<long> replies{0};
    std::atomic<long> dropped{0};
    std::atomic<long> slowClosed{0};
    std::vector<std::vector<int64_t>> lat(kClientThreads);
    std::vector<std::thread> threads;
    if (o.slow > 0) {
        threads.emplace_back([&] { RunSlowClients(port, o, &slowClosed); });
    }
    for (int t = 0; t < kClientThreads; ++t) {
        threads.emplace_back([&, t] {
            std::vector<std::unique_ptr<cmdtest::Client>> cs;
            for (int i = t; i < o.clients; i += kClientThreads) {
                cs.push_back(std::make_unique<cmdtest::Client>());
                if (!cs.back()->Connect(port)) {
                    dropped++;
                }
            }
            auto start = pzload::Clock::now();
            auto end = start + std::chrono::seconds(o.seconds);
            size_t n = cs.size();
            for (long round = 0; pzload::Clock::now() < end; ++round) {
                for (size_t i = 0; i < n && pzload::Clock::now() < end; ++i) {
                    auto due = start + std::chrono::microseconds(round * 1000000 +
                                                                 int64_t(i) * 1000000 / int64_t(n));
                    std::this_thread::sleep_until(due);
                    RelayHead h = cmdtest::Client::Head(0x0070, "admin", "adminpw");
                    int64_t t0 = pzload::NowUs();
                    sent++;
                    cmdtest::Reply r = cs[i]->Call(h, {}, 3000);
                    if (!r.ok) {
                        dropped++;
                        continue;
                    }
                    replies++;
                    lat[size_t(t)].push_back(pzload::NowUs() - t0);
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    std::vector<int64_t> all;
    for (auto& v : lat) {
        all.insert(all.end(), v.begin(), v.end());
    }
    std::sort(all.begin(), all.end());
    auto pct = [&](double p) { return all.empty() ? 0 : all[size_t(p * double(all.size() - 1))]; };
    char line[256];
    int len = snprintf(line, sizeof line, "%ld %ld %ld %lld %lld %lld %ld\n", sent.load(),
                       replies.load(), dropped.load(), (long long)pct(0.5), (long long)pct(0.99),
                       (long long)(all.empty() ? 0 : all.back()), slowClosed.load());
    ssize_t w = write(fd, line, size_t(len));
    (void)w;
    return 0;
}

void TimeSearch(int port, const Options& o, bool ws)
{
    cmdtest::Client c;
    if (!c.Connect(port) || (ws && !c.Upgrade())) {
        printf("SearchGPS: connect failed\n");
        return;
    }
    QueryForm f;
    snprintf(f.id, sizeof f.id, "LOAD0001");
    // The window starts at midnight UTC of 2025-12-06, the day main() stamps on its rows, and
    // spans two days, so the whole track lies inside it.
    f.start = 1764979200;
    f.end = 1764979200 + 86400 * 2;
    std::vector<uint8_t> p(kFormQItemSize);
    FormQItemEncode(f, p.data());
    int64_t t0 = pzload::NowUs();
    c.Send(cmdtest::Client::Head(0x0011, "admin", "adminpw", uint32_t(p.size()), 1), p);
    uint8_t h[kRelayRHeadSize];
    if (!c.RecvBytes(h, sizeof h, 60000)) {
        printf("SearchGPS: no header\n");
        return;
    }
    int64_t t_head = pzload::NowUs();
    RelayRHead rh = RelayRHeadDecode(h);
    // The header gives the byte length of the items. The last-item time is taken once that many
    // bytes have arrived or the receive has failed, which the output marks as incomplete.
    std::vector<uint8_t> items(rh.size);
    bool ok = c.RecvBytes(items.data(), items.size(), 60000);
    int64_t t_last = pzload::NowUs();
    printf("SearchGPS %s: %u rows (asked %d), header after %.1f ms, last item after %.1f ms%s\n",
           ws ? "WebSocket" : "plain", rh.count, o.rows, double(t_head - t0) / 1000.0,
           double(t_last - t0) / 1000.0, ok ? "" : " (incomplete)");
}

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        int v = atoi(argv[i + 1]);
        if (a == "--clients") {
            o.clients = v;
        } else if (a == "--seconds") {
            o.seconds = v;
        } else if (a == "--rows") {
            o.rows = v;
        } else if (a == "--slow") {
            o.slow = v;
        } else if (a == "--idle") {
            o.idle = v;
        }
    }
    char tmpl[] = "/tmp/pzcmdload-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        return 1;
    }
    std::string root = tmpl;
    for (const char* d : {"/etc", "/etc/config", "/tmp", "/tmp/.uci", "/media", "/media/sda1"}) {
        mkdir((root + d).c_str(), 0755);
    }
    PlatformSetRoot(root);
    Write(root + "/etc/config/password",
          "config admin 'admin'\n\toption name 'admin'\n\toption password 'adminpw'\n");
    Write(root + "/etc/config/car", "config reg 'reg'\n");
    Write(root + "/tmp/record-and-stream-status.json", std::string(kSlowReplyBytes, 's'));
    LIB_uci_set_int(kAppMaxClientsKey, o.clients + o.slow + 16);
    // PZ_BENCH_LOG=1 keeps the server's log on the console (for a run that goes wrong).
    bool log = getenv("PZ_BENCH_LOG") != nullptr;
    gLogDebugEnable = log ? 1 : 0;
    ConsoleLogEnable(log ? 1 : 0);
    // The server's closes by reason, counted from its log lines "closed (REASON)".
    static std::atomic<long> closed_silent{0};
    static std::atomic<long> closed_other{0};
    LogSetTestHook([](std::string_view l) {
        if (l.find("closed (silent)") != std::string_view::npos) {
            closed_silent++;
        } else if (l.find(" closed (") != std::string_view::npos &&
                   l.find("closed (peer left)") == std::string_view::npos) {
            closed_other++;
        }
    });
    sqlite3* db = nullptr;
    if (LIB_openDataBase(PlatformPath("/media/sda1/gps.db").c_str(), &db) != 0) {
        return 1;
    }
    LIB_execBound(db, "BEGIN", nullptr, 0);
    for (int i = 0; i < o.rows; ++i) {
        char t[32];
        int s = i % 86400;
        snprintf(t, sizeof t, "2025-12-06 %02d:%02d:%02d", s / 3600, (s / 60) % 60, s % 60);
        LIB_Value v[2] = {
            {LIB_Value::kText, 0, t, 0},
            {LIB_Value::kText, 0,
             "$GPRMC,060000.000,A,2404.7163,N,12031.7121,E,12.50,90.00,061225,,,A*6C", 0}};
        LIB_execBound(
            db, "INSERT INTO GPSLocations(DeviceID, UpdateTime, NMEA) VALUES('LOAD0001',?1,?2)", v,
            2);
    }
    LIB_execBound(db, "COMMIT", nullptr, 0);
    BindManagerInitTables(gBindMgr);
    gCommandPort = 0;
    gAppMgr->startDelayMs = 0;
    gAppMgr->services = AppManagerDefaultServices();
    gAppMgr->bindList = &gBindMgr->deviceList;
    gAppMgr->bindMutex = &gBindMgr->BindMutex;
    gAppMgr->db = db;
    AppManagerInit(gAppMgr);
    int port = AppManagerWaitPort(gAppMgr, 3000);
    setenv("TZ", "UTC", 1);
    tzset();
    if (o.idle > 0) {
        // Both loops have run their first pass once the port is known; a second to settle.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        uint32_t l0 = gAppMgr->listenCount.load();
        uint32_t s0 = gAppMgr->serviceCount.load();
        double c0 = pzload::ProcessCpuSeconds();
        auto i0 = pzload::Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(o.idle));
        double secs = std::chrono::duration<double>(pzload::Clock::now() - i0).count();
        double c1 = pzload::ProcessCpuSeconds();
        printf("idle %d s: listener %.1f passes/s, service %.1f passes/s, CPU %.3f %% of one core\n",
               o.idle, double(gAppMgr->listenCount.load() - l0) / secs,
               double(gAppMgr->serviceCount.load() - s0) / secs, 100.0 * (c1 - c0) / secs);
    }

    printf("command_load: %d clients x 1 request/s for %d s (Server Main Info)", o.clients,
           o.seconds);
    if (o.slow > 0) {
        printf(", %d clients asking for %zu KiB a second that never read", o.slow,
               kSlowReplyBytes / 1024);
    }
    printf("\n");
    int pipefd[2];
    if (pipe(pipefd) != 0) {
        return 1;
    }
    double cpu0 = pzload::ProcessCpuSeconds();
    auto w0 = pzload::Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        close(pipefd[0]);
        _exit(RunClients(port, o, pipefd[1]));
    }
    close(pipefd[1]);
    int st = 0;
    waitpid(pid, &st, 0);
    double wall = std::chrono::duration<double>(pzload::Clock::now() - w0).count();
    double cpu = pzload::ProcessCpuSeconds() - cpu0;
    char buf[256] = {};
    ssize_t n = read(pipefd[0], buf, sizeof buf - 1);
    close(pipefd[0]);
    long sent = 0, replies = 0, dropped = 0;
    long long p50 = 0, p99 = 0, mx = 0;
    long slow_closed = 0;
    if (n > 0) {
        sscanf(buf, "%ld %ld %ld %lld %lld %lld %ld", &sent, &replies, &dropped, &p50, &p99, &mx,
               &slow_closed);
    }
    printf("requests %ld, replies %ld, dropped or unanswered %ld, connections refused %u\n", sent,
           replies, dropped, gAppMgr->clientsRefused.load());
    printf("reply time: median %.3f ms, p99 %.3f ms, max %.3f ms\n", double(p50) / 1000.0,
           double(p99) / 1000.0, double(mx) / 1000.0);
    printf("server CPU: %.2f s over %.1f s = %.1f %% of one core\n", cpu, wall, 100.0 * cpu / wall);
    if (o.slow > 0) {
        printf("slow clients closed by the server (and connected again): %ld\n", slow_closed);
    }
    printf("server closes: %ld silent, %ld for their output (queue full, stalled, send failed)\n",
           closed_silent.load(), closed_other.load());
    TimeSearch(port, o, false);
    TimeSearch(port, o, true);
    AppManagerQuit(gAppMgr);
    LIB_closeDataBase(db);
    std::string cmd = "rm -rf '" + root + "'";
    int rc = system(cmd.c_str());
    (void)rc;
    return dropped == 0 ? 0 : 2;
}
