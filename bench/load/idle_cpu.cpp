// idle_cpu: CPU use of an idle pzapp, then of pzapp serving N simulated vehicles.
//
// Makes a fresh sandbox (scripts/sandbox-init) with free loopback ports, starts
// `pzapp --root DIR`, waits for the end of start-up, lets it settle, and reads the process's
// user+system CPU time from /proc/PID/stat over the measuring window (default 10 s), and how
// often its threads woke (context switches of every thread, /proc/PID/task/*/status). Then
// starts N vehicle simulators (tools/pzsim) against it and measures again. Prints a Markdown
// table (the README's benchmark section takes these figures); --threads N adds the N threads
// that woke most in the idle window (name, wake-ups per second, CPU from their schedstat), which
// shows what keeps an idle server busy.
//
// usage: idle_cpu [--vehicles N] [--seconds S] [--threads N] [--pzapp PATH] [--pzsim PATH]
//                 [--sandbox-init PATH] [--keep]
// Defaults find the programs beside this one in the build tree (../server/pzapp,
// ../tools/pzsim) and the script in the source tree above the build folder.
#include <arpa/inet.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/load/load_util.h"

namespace {

constexpr int kStartTimeoutMs = 30000;
constexpr int kSettleMs = 3000;
constexpr int kStreamTimeoutMs = 40000;  // bind, check cycle, stream start and channel logins

// Process helpers shared by the load tools.
using pzload::ExeDir;
const auto& Exists = pzload::PathExists;
const auto& ReadFile = pzload::ReadWholeFile;
const auto& Spawn = pzload::SpawnLogged;
void Stop(pid_t pid)
{
    pzload::StopChild(pid);
}

struct TaskSample {
    std::string name;
    long long switches = 0;  // voluntary + involuntary context switches so far
    long long cpuNs = 0;     // run time so far (schedstat)
};

// Every thread of pid now, by thread id.
std::map<int, TaskSample> SampleTasks(pid_t pid)
{
    std::map<int, TaskSample> out;
    std::string base = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(base.c_str());
    if (d == nullptr) {
        return out;
    }
    while (dirent* e = readdir(d)) {
        int tid = atoi(e->d_name);
        if (tid <= 0) {
            continue;
        }
        std::string dir = base + "/" + e->d_name;
        TaskSample t;
        std::istringstream comm(ReadFile(dir + "/comm"));
        std::getline(comm, t.name);
        std::istringstream status(ReadFile(dir + "/status"));
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
                line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
                t.switches += atoll(line.c_str() + line.find(':') + 1);
            }
        }
        t.cpuNs = atoll(ReadFile(dir + "/schedstat").c_str());
        out[tid] = t;
    }
    closedir(d);
    return out;
}

struct Window {
    double cpuPct = -1;      // percent of one core (utime + stime); -1 when the process is gone
    double runPct = -1;      // the same from the threads' run times (ns; threads alive at the end)
    double wakesPerSec = 0;  // context switches of all threads per second
    struct Busy {
        int tid;
        std::string name;
        double wakesPerSec;
        double cpuMs;
    };
    std::vector<Busy> busiest;  // threads by wake-ups, most first
};

// CPU use and wake-ups of pid over ms milliseconds.
Window Measure(pid_t pid, int ms)
{
    Window w;
    std::map<int, TaskSample> before = SampleTasks(pid);
    double t0 = pzload::PidCpuSeconds(pid);
    auto w0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    double t1 = pzload::PidCpuSeconds(pid);
    std::map<int, TaskSample> after = SampleTasks(pid);
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    if (kill(pid, 0) != 0 || wall <= 0) {
        return w;
    }
    w.cpuPct = 100.0 * (t1 - t0) / wall;
    long long wakes = 0;
    long long run_ns = 0;
    for (const auto& [tid, a] : after) {
        auto b = before.find(tid);
        long long dw = a.switches - (b != before.end() ? b->second.switches : 0);
        long long dc = a.cpuNs - (b != before.end() ? b->second.cpuNs : 0);
        wakes += dw;
        run_ns += dc;
        if (dw > 0) {
            w.busiest.push_back({tid, a.name, double(dw) / wall, double(dc) / 1e6});
        }
    }
    w.wakesPerSec = double(wakes) / wall;
    w.runPct = 100.0 * double(run_ns) / 1e9 / wall;
    std::sort(w.busiest.begin(), w.busiest.end(),
              [](const Window::Busy& x, const Window::Busy& y) {
                  return x.wakesPerSec > y.wakesPerSec;
              });
    return w;
}

bool WaitForText(const std::string& file, const std::string& needle, int timeout_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (ReadFile(file).find(needle) != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

int CountText(const std::string& file, const std::string& needle)
{
    std::string text = ReadFile(file);
    int n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) {
        n++;
    }
    return n;
}

bool WaitForCount(const std::string& file, const std::string& needle, int count, int timeout_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (CountText(file, needle) >= count) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string exe = ExeDir();
    std::string pzapp = exe + "/../server/pzapp";
    std::string pzsim = exe + "/../tools/pzsim";
    std::string init = exe + "/../../scripts/sandbox-init";
    int vehicles = 4;
    int seconds = 10;
    int threads = 0;
    bool keep = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto next = [&](void) -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--vehicles") {
            vehicles = atoi(next().c_str());
        } else if (a == "--seconds") {
            seconds = atoi(next().c_str());
        } else if (a == "--threads") {
            threads = atoi(next().c_str());
        } else if (a == "--pzapp") {
            pzapp = next();
        } else if (a == "--pzsim") {
            pzsim = next();
        } else if (a == "--sandbox-init") {
            init = next();
        } else if (a == "--keep") {
            keep = true;
        } else {
            fprintf(stderr,
                    "usage: idle_cpu [--vehicles N] [--seconds S] [--threads N] [--pzapp PATH] "
                    "[--pzsim PATH] [--sandbox-init PATH] [--keep]\n");
            return 2;
        }
    }
    if (seconds < 1 || vehicles < 0 || vehicles > 20 || !Exists(pzapp) || !Exists(init)) {
        fprintf(stderr, "idle_cpu: need 0..20 vehicles, pzapp (%s) and sandbox-init (%s)\n",
                pzapp.c_str(), init.c_str());
        return 2;
    }

    std::string dir = pzload::MakeTempRoot("/tmp/pzidle", {});
    if (dir.empty()) {
        return 1;
    }
    // The script runs without a shell, so no folder name can be read as shell text.
    pid_t init_pid = Spawn({init, dir, "--disk-gib", "1"}, "/dev/null");
    int init_status = 0;
    if (init_pid < 0 || waitpid(init_pid, &init_status, 0) != init_pid || !WIFEXITED(init_status) ||
        WEXITSTATUS(init_status) != 0) {
        fprintf(stderr, "idle_cpu: sandbox-init failed\n");
        pzload::RemoveRoot(dir);
        return 1;
    }
    int bind_port = pzload::FreeLoopbackPort(SOCK_DGRAM);
    int cmd_port = pzload::FreeLoopbackPort();
    int stream_port = pzload::FreeLoopbackPort();
    {
        std::ofstream f(dir + "/etc/config/protocol", std::ios::trunc);
        f << "config port 'port'\n\toption heartbeat '" << bind_port << "'\n\toption appcommand '"
          << cmd_port << "'\n\toption streaming '" << stream_port << "'\n";
    }
    {
        // Every simulated vehicle registered with recording on, so each one streams.
        std::ofstream f(dir + "/etc/config/car", std::ios::trunc);
        f << "config reg 'reg'\n";
        for (int v = 1; v <= vehicles; v++) {
            f << "\tlist id 'TT" << std::string(6 - std::to_string(v).size(), '0') << v << "'\n";
        }
        for (int v = 1; v <= vehicles; v++) {
            f << "\nconfig car 'TT" << std::string(6 - std::to_string(v).size(), '0') << v
              << "'\n\toption channel '2'\n\toption recenable '1'\n";
        }
    }

    std::string log = dir + "/tmp/pzapp.out";
    pid_t app = Spawn({pzapp, "--root", dir}, log);
    if (!WaitForText(log, "start-up done", kStartTimeoutMs)) {
        fprintf(stderr, "idle_cpu: pzapp did not finish start-up; see %s\n", log.c_str());
        Stop(app);
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMs));
    Window idle = Measure(app, seconds * 1000);

    Window loaded;
    std::vector<pid_t> sims;
    if (vehicles > 0 && Exists(pzsim)) {
        // One simulator process runs all vehicles (ids TT000001, TT000002, ...).
        sims.push_back(
            Spawn({pzsim, "--server", "127.0.0.1", "--bind-port", std::to_string(bind_port),
                   "--stream-port", std::to_string(stream_port), "--id", "TT000001", "--vehicles",
                   std::to_string(vehicles), "--channels", "2", "--seconds",
                   std::to_string(seconds + 120), "--quiet"},
                  dir + "/tmp/pzsim.log"));
        // Vehicles stream once the bind manager's check cycle asked them to: wait until every
        // channel connection was logged in (bounded), then let the rates settle.
        int want = vehicles * 2;
        if (!WaitForCount(log, "Connected In", want, kStreamTimeoutMs)) {
            fprintf(stderr,
                    "idle_cpu: not all %d channels connected within %d s; measuring anyway\n", want,
                    kStreamTimeoutMs / 1000);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMs));
        loaded = Measure(app, seconds * 1000);
        int connected = CountText(log, "Connected In");
        int closed = CountText(log, "Close Client");
        printf("channel logins %d, channel closes %d during the run\n", connected, closed);
    } else if (vehicles > 0) {
        fprintf(stderr, "idle_cpu: no vehicle simulator at %s, loaded run skipped\n",
                pzsim.c_str());
    }
    for (pid_t s : sims) {
        Stop(s);
    }
    Stop(app);

    // CPU of one core: utime + stime (clock ticks of 10 ms, coarse for an idle process), and
    // the threads' own run times (nanoseconds).
    printf("| pzapp state | vehicles | window | CPU of one core | CPU, thread run times | "
           "thread wake-ups per second |\n");
    printf("|---|---|---|---|---|---|\n");
    printf("| idle | 0 | %d s | %.2f %% | %.3f %% | %.1f |\n", seconds, idle.cpuPct, idle.runPct,
           idle.wakesPerSec);
    if (loaded.cpuPct >= 0) {
        printf("| live streaming, 2 channels each | %d | %d s | %.2f %% | %.3f %% | %.1f |\n",
               vehicles, seconds, loaded.cpuPct, loaded.runPct, loaded.wakesPerSec);
    }
    if (threads > 0) {
        // Unnamed threads show the program's name; their thread id tells them apart.
        printf("\nthreads that woke most while idle:\n\n");
        printf("| thread | id | wake-ups per second | CPU ms in %d s |\n", seconds);
        printf("|---|---|---|---|\n");
        for (size_t i = 0; i < idle.busiest.size() && int(i) < threads; i++) {
            const Window::Busy& b = idle.busiest[i];
            printf("| %s | %d | %.1f | %.2f |\n", b.name.c_str(), b.tid, b.wakesPerSec, b.cpuMs);
        }
    }
    if (keep) {
        printf("sandbox kept: %s\n", dir.c_str());
    } else {
        pzload::RemoveRoot(dir);
    }
    return 0;
}
