// Load tool for the heartbeat port: N simulated vehicles send VCP heartbeats, events and GPS
// resends (every message with an A line, so every one is acknowledged) at a total rate for a
// number of seconds; reports datagrams/s, lost acknowledgements and the server's CPU per
// 1,000 datagrams. With --rate 0 it measures idle CPU instead.
//
//   vcp_load [--vehicles 60] [--rate 2000] [--seconds 30] [--pid PID --port PORT]
//
// Without --pid the bind manager runs in this process, in a temporary sandbox with its GPS
// database, and the CPU reported is that of its three threads. With --pid/--port the load
// goes to a running pzapp on 127.0.0.1:PORT and the CPU is read from /proc/PID/stat.
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench/load/load_util.h"
#include "foundation/clock.h"
#include "foundation/log.h"
#include "foundation/config.h"
#include "foundation/database.h"
#include "foundation/platform.h"
#include "vcp/bind_manager.h"

namespace {

// A pid of 0 selects the bind manager inside this process, and port is then overwritten with the
// one that manager reports. A rate of 0 sends nothing.
struct Options {
    int vehicles = 60;
    int rate = 2000;
    int seconds = 30;
    int pid = 0;
    int port = 0;
};

// Returns the CPU time thread t has used so far, or 0 when its clock can't be read, so a failed
// reading lowers the total without any message.
double ThreadCpuSec(pthread_t t)
{
    clockid_t cid;
    timespec ts{};
    if (pthread_getcpuclockid(t, &cid) != 0 || clock_gettime(cid, &ts) != 0) {
        return 0;
    }
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// The value is a running total, so only the difference of two readings means anything. In-process
// it adds up the manager's own threads, which keeps this tool's sending and receiving threads out
// of the figure.
double ServerCpu(const Options& o)
{
    if (o.pid != 0) {
        return pzload::PidCpuSeconds(o.pid);
    }
    return ThreadCpuSec(gBindMgr->thrRoutine.hndl) + ThreadCpuSec(gBindMgr->thrExecmd.hndl) +
           ThreadCpuSec(gBindMgr->thrTurnOnOff.hndl);
}

// The main loop raises seq by one per datagram and takes the vehicles in turn, so seq / vehicles
// is the round number and all vehicles send the same kind within a round. With 60 vehicles, seq
// 180 to 239 is round 3 (events) and 420 to 479 is round 7 (resends); the other eight rounds of
// ten are heartbeats. vehicles must not be 0.
std::string Message(int vehicle, uint32_t seq, int vehicles)
{
    char id[16];
    std::snprintf(id, sizeof id, "LD%06d", vehicle);
    long t = long(ClockNow());
    std::string p = "P:0,A,2404.7163,N,12031.7121,E,0.34,338.57\n";
    std::string common = "S:" + std::to_string(seq) + "\nI:" + id + "\nT:" + std::to_string(t) +
                         "\n";
    switch ((seq / uint32_t(vehicles)) % 10) {
    case 3:
        return VcpFrame("M:ev\n" + common + "E:1\nR:2\nA:1\n");
    case 7:
        return VcpFrame("M:rs\n" + common + p + "A:1\n");
    default:
        return VcpFrame("M:hb\n" + common + p + "A:0,12,0\nD:0\n");
    }
}

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    // Options are read as name and value pairs: an unknown name is skipped with its value, and a
    // last name without a value is ignored. Text that is no number reads as 0, so a mistyped
    // --rate gives an idle measurement.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i];
        int v = std::atoi(argv[i + 1]);
        if (k == "--vehicles") {
            o.vehicles = v > 0 ? v : 1;
        } else if (k == "--rate") {
            o.rate = v >= 0 ? v : 0;
        } else if (k == "--seconds") {
            o.seconds = v > 0 ? v : 1;
        } else if (k == "--pid") {
            o.pid = v;
        } else if (k == "--port") {
            o.port = v;
        }
    }
    std::string root;
    sqlite3* db = nullptr;
    if (o.pid == 0) {
        gLogDebugEnable = 0;
        root = pzload::MakeTempRoot("/tmp/pz_vcpload",
                                    {"/etc/config", "/tmp/.uci", "/media/sda1", "/mnt/log", "/bin"});
        if (root.empty()) {
            return 1;
        }
        PlatformSetRoot(root);
        SystemOpenDB(&db);
        // Port and start delay must be set before BindManagerInit. The port really in use is asked
        // for afterwards with BindManagerWaitPort.
        gBindPort = 0;
        gBindStartDelayMs = 0;
        if (BindManagerInit(gBindMgr) != 1) {
            std::fprintf(stderr, "bind manager did not start\n");
            PlatformSetRoot("");
            pzload::RemoveRoot(root);
            return 1;
        }
        o.port = BindManagerWaitPort(gBindMgr, 3000);
    }
    if (o.port == 0) {
        std::fprintf(stderr, "no port (give --port with --pid)\n");
        if (o.pid == 0) {
            BindManagerQuit(gBindMgr);
            PlatformSetRoot("");
            pzload::RemoveRoot(root);
        }
        return 1;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(uint16_t(o.port));
    // One socket per vehicle gives each its own source port, since binding to port 0 lets the
    // system pick a free one.
    std::vector<int> socks(size_t(o.vehicles), -1);
    for (int& s : socks) {
        s = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        // Asks for 1 MiB of receive buffer, as acknowledgements dropped on a full socket would be
        // counted as lost. The system may grant less.
        int big = 1 << 20;
        setsockopt(s, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    }
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> acks{0};
    std::atomic<uint64_t> others{0};   // commands the server sends on its own (A08, A02)
    // This thread reads socks by reference, so it must be joined before the sockets are closed.
    // The 100 ms poll timeout bounds how long it takes to notice stop.
    std::thread rx([&] {
        std::vector<pollfd> p;
        for (int s : socks) {
            p.push_back({s, POLLIN, 0});
        }
        char buf[2048];
        while (!stop.load()) {
            if (poll(p.data(), p.size(), 100) <= 0) {
                continue;
            }
            for (pollfd& e : p) {
                if (e.revents & POLLIN) {
                    ssize_t n;
                    // The sockets don't block, so this empties one until recv finds nothing more.
                    // One byte of buf stays free for the terminator strstr needs.
                    while ((n = recv(e.fd, buf, sizeof buf - 1, 0)) > 0) {
                        buf[n] = '\0';
                        bool ack = std::strstr(buf, "\nM:hb\nS:") ||
                                   std::strstr(buf, "\nM:rs\nS:") ||
                                   std::strstr(buf, "\nM:ev\nS:");
                        (ack ? acks : others).fetch_add(1);
                    }
                }
            }
        }
    });

    double cpu0 = ServerCpu(o);
    auto t0 = std::chrono::steady_clock::now();
    uint64_t sent = 0;
    uint64_t send_fail = 0;
    if (o.rate == 0) {
        std::this_thread::sleep_for(std::chrono::seconds(o.seconds));
    } else {
        // Batches every 5 ms on absolute deadlines: rate/200 datagrams per batch.
        const auto step = std::chrono::milliseconds(5);
        auto next = t0;
        auto end = t0 + std::chrono::seconds(o.seconds);
        uint64_t due = 0;
        uint32_t seq = 0;
        while (std::chrono::steady_clock::now() < end) {
            next += step;
            auto elapsed = std::chrono::duration<double>(next - t0).count();
            // The target is counted from t0, not per batch, so fractions aren't lost: at 300/s the
            // first batch brings the total to 1 (1.5 cut down) and the second to 3. After a delay,
            // sleep_until returns at once and the loop catches up.
            uint64_t target = uint64_t(elapsed * o.rate);
            for (; due < target; ++due) {
                int v = int(due % uint64_t(o.vehicles));
                std::string m = Message(v, seq++, o.vehicles);
                if (sendto(socks[size_t(v)], m.data(), m.size(), 0,
                           reinterpret_cast<sockaddr*>(&to), sizeof to) == ssize_t(m.size())) {
                    ++sent;
                } else {
                    // A failed send still uses up its turn and sequence number; it is not repeated
                    // and not counted as lost.
                    ++send_fail;
                }
            }
            std::this_thread::sleep_until(next);
        }
    }
    // Taken before the wait of up to 2 s below, so the wait doesn't lower the reported send rate.
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Let the last acknowledgements arrive.
    for (int i = 0; i < 40 && acks.load() < sent; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Read after the wait, so work on the last datagrams is included, and before BindManagerQuit,
    // while the threads measured still exist.
    double cpu = ServerCpu(o) - cpu0;
    stop.store(true);
    rx.join();
    for (int s : socks) {
        close(s);
    }
    uint64_t got = acks.load();
    std::printf("vehicles %d, %d s, target %d datagrams/s\n", o.vehicles, o.seconds, o.rate);
    std::printf("sent %llu (%.0f/s), send failures %llu, acknowledged %llu, lost %lld\n",
                (unsigned long long)sent, double(sent) / wall, (unsigned long long)send_fail,
                (unsigned long long)got, (long long)sent - (long long)got);
    std::printf("other datagrams from the server %llu\n", (unsigned long long)others.load());
    std::printf("server CPU %.3f s over %.1f s = %.2f%% of one core", cpu, wall,
                100.0 * cpu / wall);
    if (sent > 0) {
        std::printf(", %.2f ms per 1,000 datagrams", 1000.0 * cpu / (double(sent) / 1000.0));
    }
    std::printf("\n");
    if (o.pid == 0) {
        std::printf("bound devices %d\n", BindDeviceCount(gBindMgr));
        // The manager is stopped before its database is closed, and its pointer is cleared so that
        // it doesn't keep a closed handle.
        BindManagerQuit(gBindMgr);
        gBindMgr->db = nullptr;
        if (db != nullptr) {
            LIB_closeDataBase(db);
        }
        PlatformSetRoot("");
        pzload::RemoveRoot(root);
    }
    // One missing acknowledgement is enough for status 2; failed sends don't affect it, and an
    // idle run returns 0.
    return (o.rate > 0 && got < sent) ? 2 : 0;
}
