// Helpers shared by the load tools in bench/load (plain measuring programs, not server code):
// loopback TCP with bounded waits, CPU clocks, a throw-away sandbox root, the vehicle login of
// the stream port, the in-process stream manager and a thread that empties its media ring.
//
// Every wait has a deadline (poll). The functions keep no state of their own; RingDrain owns
// one thread, started by its constructor and joined by Stop() or its destructor.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "foundation/media_buffer.h"
#include "foundation/platform.h"
#include "stream/rec_index.h"
#include "stream/record_writer.h"
#include "stream/stream_internal.h"
#include "vcp/bind_manager.h"

namespace pzload {

using Clock = std::chrono::steady_clock;

constexpr int kLoginTimeoutMs = 3000;   // a login reply of the stream port
constexpr int kDrainWaitMs = 200;       // RingDrain's wait for the next record

// Steady-clock microseconds: latency stamps compared within one process.
inline int64_t NowUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
        .count();
}

// User + system CPU seconds of this whole process (every thread).
inline double ProcessCpuSeconds()
{
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// utime + stime of another process from /proc/PID/stat, in seconds; 0 when unreadable.
inline double PidCpuSeconds(int pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE* f = std::fopen(path, "r");
    if (f == nullptr) {
        return 0;
    }
    char buf[1024];
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    // The command (field 2) may hold spaces and ')': the fields resume after the last ')'.
    const char* p = std::strrchr(buf, ')');
    if (p == nullptr || p[1] == '\0') {
        return 0;
    }
    unsigned long ut = 0;
    unsigned long st = 0;
    // Fields after the command: state(3) ... utime(14) stime(15).
    if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &ut, &st) != 2) {
        return 0;
    }
    return double(ut + st) / double(sysconf(_SC_CLK_TCK));
}

// A TCP (or, with SOCK_DGRAM, UDP) port free on 127.0.0.1 at the time of the call (bound to
// port 0, read, released); 0 when no socket could be bound.
inline int FreeLoopbackPort(int type = SOCK_STREAM)
{
    int s = socket(AF_INET, type, 0);
    if (s < 0) {
        return 0;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
        port = ntohs(a.sin_port);
    }
    close(s);
    return port;
}

// A blocking TCP connection to 127.0.0.1:port, or -1.
inline int ConnectLoopback(int port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) {
        return -1;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// Sends all n bytes (EINTR retried); false when the peer is gone.
inline bool SendAll(int s, const void* data, size_t n)
{
    const auto* p = static_cast<const uint8_t*>(data);
    while (n > 0) {
        ssize_t k = send(s, p, n, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR) {
            continue;
        }
        if (k <= 0) {
            return false;
        }
        p += k;
        n -= size_t(k);
    }
    return true;
}

// Reads exactly n bytes within timeout_ms in all; false on timeout, close or error (the bytes
// read so far are then lost to the caller).
inline bool RecvAll(int s, void* data, size_t n, int timeout_ms)
{
    auto* p = static_cast<uint8_t*>(data);
    auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (n > 0) {
        int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now())
                           .count());
        struct pollfd pfd = {s, POLLIN, 0};
        if (left <= 0 || poll(&pfd, 1, left) <= 0) {
            return false;
        }
        ssize_t k = recv(s, p, n, 0);
        if (k < 0 && errno == EINTR) {
            continue;
        }
        if (k <= 0) {
            return false;
        }
        p += k;
        n -= size_t(k);
    }
    return true;
}

// Logs a vehicle channel in on the stream port (DevItem, then the reply within
// kLoginTimeoutMs). Returns the socket when the server accepted it, else -1 (socket closed).
inline int VehicleLogin(int port, const std::string& id, int channel)
{
    int s = ConnectLoopback(port);
    if (s < 0) {
        return -1;
    }
    DevItem d;
    d.head.type = kServiceTypeCar;
    d.head.length = 132;
    std::snprintf(d.id, sizeof d.id, "%s", id.c_str());
    d.channel = uint8_t(channel);
    uint8_t login[kDevItemSize];
    DevItemEncode(d, login);
    uint8_t reply[kStreamReplySize];
    if (!SendAll(s, login, sizeof login) || !RecvAll(s, reply, sizeof reply, kLoginTimeoutMs) ||
        StreamReplyDecode(reply) != kStreamReplyAccepted) {
        close(s);
        return -1;
    }
    return s;
}

// A fresh directory prefix-XXXXXX (prefix is an absolute path) with the given subdirectories
// (absolute below the root, parents made as needed). "" when it cannot be made.
inline std::string MakeTempRoot(const std::string& prefix,
                               std::initializer_list<const char*> subdirs)
{
    std::vector<char> tmpl(prefix.begin(), prefix.end());
    for (char c : std::string("-XXXXXX")) {
        tmpl.push_back(c);
    }
    tmpl.push_back('\0');
    if (mkdtemp(tmpl.data()) == nullptr) {
        std::fprintf(stderr, "cannot make a sandbox under %s: %s\n", prefix.c_str(),
                     std::strerror(errno));
        return "";
    }
    std::string root = tmpl.data();
    for (const char* sub : subdirs) {
        std::error_code ec;
        std::filesystem::create_directories(root + sub, ec);
    }
    return root;
}

// The folder of this program (the build tree's bench/ or bench/load/ folder), "." when unknown.
inline std::string ExeDir()
{
    char buf[PATH_MAX] = {};
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) {
        return ".";
    }
    std::string s(buf, size_t(n));
    return s.substr(0, s.rfind('/'));
}

inline bool PathExists(const std::string& p)
{
    struct stat st {};
    return stat(p.c_str(), &st) == 0;
}

// The whole file as text ("" when unreadable).
inline std::string ReadWholeFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Starts args[0] with args (no shell), standard output and error appended to log, standard
// input from /dev/null. The pid, or -1.
inline pid_t SpawnLogged(const std::vector<std::string>& args, const std::string& log)
{
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        int devnull = open("/dev/null", O_RDONLY);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        if (devnull >= 0) {
            dup2(devnull, 0);
        }
        std::vector<std::string> copy = args;
        std::vector<char*> argv;
        for (std::string& a : copy) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// SIGTERM, then SIGKILL when the child has not ended within wait_ms; reaps it. Its exit
// status (as waitpid gives it), or -1.
inline int StopChild(pid_t pid, int wait_ms = 5000)
{
    if (pid <= 0) {
        return -1;
    }
    kill(pid, SIGTERM);
    int status = 0;
    auto until = Clock::now() + std::chrono::milliseconds(wait_ms);
    while (Clock::now() < until) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            return status;
        }
        // Reaping has no descriptor to wait on: a short pause between looks, bounded above.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return status;
}

// The load tools' one login: admin / admin, in the sandbox's password store.
inline void WriteAdminLogin(const std::string& root)
{
    std::ofstream(root + "/etc/config/password")
        << "config login 'admin'\n\toption name 'admin'\n\toption password 'admin'\n";
}

// Removes a sandbox tree (never follows a link out of it); errors are ignored.
inline void RemoveRoot(const std::string& root)
{
    if (root.empty() || root == "/") {
        return;
    }
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}

// Starts the stream manager in this process on 127.0.0.1:port inside the sandbox root, with
// no start delay and no record writer (RingDrain empties the ring instead), with the server's
// own services; adjust, when given, edits them before any thread starts. False (and a line on
// stderr) on failure.
inline StreamServices ServerServices()
{
    StreamServices s;
    s.bind = gBindMgr;
    s.mediaRing = &gMediaBuf;
    s.mapIdx = StreamMapIdx;
    s.writerThd = WriterRecordThd;
    return s;
}

inline bool StartStreamManager(const std::string& root, int port,
                               void (*adjust)(StreamServices*) = nullptr)
{
    PlatformSetRoot(root);
    gStreamPort = port;
    gStreamManager.startDelayMs = 0;
    gStreamManager.startWriter = 0;
    StreamServices services = ServerServices();
    if (adjust != nullptr) {
        adjust(&services);
    }
    if (!StreamManagerInit(&gStreamManager, services)) {
        std::fprintf(stderr, "stream manager did not start on port %d\n", port);
        return false;
    }
    return true;
}

// Empties gMediaBuf on its own thread from construction to Stop() (or destruction), counting
// the records taken. Stands in for the record writer.
class RingDrain {
public:
    RingDrain()
        : thread_([this] { Run(); })
    {
    }
    ~RingDrain() { Stop(); }
    RingDrain(const RingDrain&) = delete;
    RingDrain& operator=(const RingDrain&) = delete;

    void Stop()
    {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    uint64_t Records() const { return records_.load(); }

private:
    void Run()
    {
        std::vector<uint8_t> out(kStreamChannelBufferSize);
        MediaRecord rec;
        while (!stop_) {
            if (WaitMediaBuf(&gMediaBuf, kDrainWaitMs) == 1) {
                while (TakeMediaBuf(&gMediaBuf, &rec, out.data(), uint32_t(out.size())) == 1) {
                    ++records_;
                }
            }
        }
    }

    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> records_{0};
    std::thread thread_;   // last: starts after the flags exist
};

// The p-quantile (0..1) of ascending microsecond samples, in milliseconds; -1 when empty.
inline double PercentileMs(const std::vector<int64_t>& sorted_us, double p)
{
    if (sorted_us.empty()) {
        return -1;
    }
    return double(sorted_us[size_t(p * double(sorted_us.size() - 1))]) / 1000;
}

}  // namespace pzload
