// Platform layer: run profile, path mapping, tool runner, outbound guard.
//
// Threads: any thread may map paths and run tools. The profile (root, tool folder) is set once
// by main before other threads start; a mutex guards it anyway so tests may switch roots.
// The outbound flag is an atomic.
//
// Tool runner: fork, then exec of the resolved program with the caller's words as separate
// arguments; no shell, except PlatformRunShell for the server's own fixed texts. The child runs
// in its own process group so that a time-out kills the tool and anything it started. An exec
// failure is reported back over a close-on-exec pipe, so "could not start" is told apart from
// an exit status. Waiting uses a pidfd and poll (bounded); where pidfds are missing, a bounded
// 20 ms nap between reaps.
//
// Deliberately not done here: reading configuration, logging through PutLogs (the log module
// maps its own paths through this one, so this file writes nothing but standard error).
#include "foundation/platform.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <mutex>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "foundation/clock.h"

extern char** environ;

namespace {

constexpr int kReapNapMs = 20;          // fallback wait step where pidfds are missing
constexpr int kExecReportWaitMs = 5000;  // bound on the exec-error pipe read

std::mutex g_profile_mutex;             // guards g_root and g_tool_dir
std::string g_root;                     // "" recorder, absolute folder in the sandbox
std::string g_tool_dir;
std::atomic<bool> g_outbound_allowed{false};
std::atomic<int64_t> g_sandbox_listen_be{-1};   // -1 = not set: loopback

// Tools that change disks, the network or the machine: in the sandbox they are only taken from
// DIR/bin and DIR/sbin (the stand-ins), never from the host's PATH.
const char* const kSandboxOnlyTools[] = {
    "reboot",  "halt",   "poweroff", "shutdown", "parted",  "mkfs.ext4", "mkfs",
    "mkswap",  "swapon", "swapoff",  "umount",   "mount",   "killall",   "udevd",
    "udevstart", "ez-ipupdate", "fdisk", "dd",   "ifconfig", "ip",       "route",
};

// Lexically normalises an absolute path: collapses "//", "." and ".." (".." never climbs above
// "/"), so a mapped path cannot leave the sandbox root.
std::string NormaliseAbsolute(std::string_view path)
{
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && path[i] == '/') {
            ++i;
        }
        size_t j = i;
        while (j < path.size() && path[j] != '/') {
            ++j;
        }
        std::string_view part = path.substr(i, j - i);
        if (part.empty() || part == ".") {
            // skip
        } else if (part == "..") {
            if (!parts.empty()) {
                parts.pop_back();
            }
        } else {
            parts.push_back(part);
        }
        i = j;
    }
    std::string out;
    for (std::string_view p : parts) {
        out += '/';
        out += p;
    }
    if (out.empty()) {
        out.push_back('/');
    }
    if (path.size() > 1 && path.back() == '/' && out != "/") {
        out += '/';
    }
    return out;
}

bool IsExecutableFile(const std::string& path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    return access(path.c_str(), X_OK) == 0;
}

bool IsSandboxOnlyTool(std::string_view name)
{
    for (const char* t : kSandboxOnlyTools) {
        if (name == t) {
            return true;
        }
    }
    return false;
}

std::string FindOnPath(std::string_view name)
{
    const char* path = getenv("PATH");
    std::string_view rest =
        path ? path : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    while (!rest.empty()) {
        size_t c = rest.find(':');
        std::string_view dir = rest.substr(0, c);
        rest = c == std::string_view::npos ? std::string_view() : rest.substr(c + 1);
        if (dir.empty()) {
            continue;
        }
        std::string cand = std::string(dir) + "/" + std::string(name);
        if (IsExecutableFile(cand)) {
            return cand;
        }
    }
    return "";
}

// A prepared child: everything the child needs is built before fork (only async-signal-safe
// calls happen between fork and exec).
struct ChildSpec {
    std::string program;
    std::vector<std::string> words;
    std::vector<std::string> env;  // empty: inherit environ
    int stdout_fd = -1;            // -1 keeps the parent's
    bool detach = false;           // double fork, nobody waits
};

void ChildExec(const ChildSpec& spec, char* const* argv, char* const* envp, int report_fd)
{
    setpgid(0, 0);
    signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) {
        dup2(devnull, 0);
        if (devnull != 0) {
            close(devnull);
        }
    }
    if (spec.stdout_fd >= 0) {
        dup2(spec.stdout_fd, 1);
    }
    // Close every other descriptor (sockets, files) except the exec report pipe, which is
    // close-on-exec and disappears by itself.
    bool ranged;
    if (report_fd <= 3) {
        ranged = syscall(SYS_close_range, unsigned(report_fd < 3 ? 3 : 4), ~0u, 0u) == 0;
    } else {
        ranged = syscall(SYS_close_range, 3u, unsigned(report_fd - 1), 0u) == 0 &&
                 syscall(SYS_close_range, unsigned(report_fd + 1), ~0u, 0u) == 0;
    }
    if (!ranged) {
        for (int fd = 3; fd < 4096; ++fd) {
            if (fd != report_fd) {
                close(fd);
            }
        }
    }
    execve(spec.program.c_str(), argv, envp);
    int err = errno;
    ssize_t w = write(report_fd, &err, sizeof err);
    (void)w;
    _exit(127);
}

// Waits for pid to end within timeout_ms; kills its process group after that.
// Returns the exit status, 128+signal, or -1 on a wait error. A wait error (the child was
// reaped elsewhere, e.g. with SIGCHLD ignored) leaves the status unknown: it is reported as
// a failure, and nothing is killed, since the pid may already belong to another process.
int WaitChild(pid_t pid, int timeout_ms)
{
    int64_t deadline = MonotonicMs() + (timeout_ms < 0 ? 0 : timeout_ms);
    int pidfd = int(syscall(SYS_pidfd_open, pid, 0));
    int status = 0;
    bool done = false;
    bool wait_failed = false;
    int wait_errno = 0;
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            done = true;
            break;
        }
        if (r < 0 && errno != EINTR) {
            wait_failed = true;
            wait_errno = errno;
            break;
        }
        int64_t left = deadline - MonotonicMs();
        if (left <= 0) {
            break;
        }
        if (pidfd >= 0) {
            struct pollfd pfd = {pidfd, POLLIN, 0};
            poll(&pfd, 1, int(left));
        } else {
            struct timespec nap = {0, long(left < kReapNapMs ? left : kReapNapMs) * 1000000L};
            nanosleep(&nap, nullptr);
        }
    }
    if (pidfd >= 0) {
        close(pidfd);
    }
    if (wait_failed) {
        fprintf(stderr, "**** <Platform> exit status of pid %d lost: %s\n", int(pid),
                strerror(wait_errno));
        return -1;
    }
    if (!done) {
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        pid_t r;
        while ((r = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
        }
        if (r != pid) {
            return -1;
        }
    }
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return -1;
}

// Reads the exec report pipe: true when exec failed.
bool ExecFailed(int report_rd)
{
    int err = 0;
    struct pollfd pfd = {report_rd, POLLIN, 0};
    int64_t deadline = MonotonicMs() + kExecReportWaitMs;
    for (;;) {
        int64_t left = deadline - MonotonicMs();
        if (left <= 0) {
            return false;
        }
        int pr = poll(&pfd, 1, int(left));
        if (pr < 0 && errno == EINTR) {
            continue;
        }
        if (pr <= 0) {
            return false;
        }
        ssize_t r = read(report_rd, &err, sizeof err);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        return r > 0;
    }
}

// Starts the child. Returns its pid (0 for a detached start), or -1 when it could not start.
pid_t StartChild(const ChildSpec& spec)
{
    std::vector<char*> argv;
    for (const std::string& w : spec.words) {
        argv.push_back(const_cast<char*>(w.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    char* const* envp_ptr = environ;
    if (!spec.env.empty()) {
        for (const std::string& e : spec.env) {
            envp.push_back(const_cast<char*>(e.c_str()));
        }
        envp.push_back(nullptr);
        envp_ptr = envp.data();
    }
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        fprintf(stderr, "**** <Platform> pipe2 failed: %s\n", strerror(errno));
        return -1;
    }
    pid_t pid = fork();
    if (pid < 0) {
        fprintf(stderr, "**** <Platform> fork failed: %s\n", strerror(errno));
        close(report[0]);
        close(report[1]);
        return -1;
    }
    if (pid == 0) {
        close(report[0]);
        if (spec.detach) {
            pid_t g = fork();
            if (g != 0) {
                _exit(g < 0 ? 127 : 0);
            }
            setsid();
        }
        ChildExec(spec, argv.data(), envp_ptr, report[1]);
    }
    close(report[1]);
    bool failed = ExecFailed(report[0]);
    close(report[0]);
    if (spec.detach) {
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return failed ? -1 : 0;
    }
    if (failed) {
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return -1;
    }
    return pid;
}

std::vector<std::string> SandboxShellEnv()
{
    std::vector<std::string> env;
    std::string root = PlatformRoot();
    if (root.empty()) {
        return env;
    }
    const char* path = getenv("PATH");
    for (char** e = environ; e && *e; ++e) {
        if (strncmp(*e, "PATH=", 5) != 0) {
            env.emplace_back(*e);
        }
    }
    env.push_back("PATH=" + root + "/bin:" + root + "/sbin:" +
                  (path ? path : "/usr/sbin:/usr/bin:/sbin:/bin"));
    return env;
}

// Resolves argv[0] into spec (program and words); false (logged) when there is no such tool.
bool ToolSpec(const std::vector<std::string>& argv, ChildSpec* spec)
{
    if (argv.empty()) {
        return false;
    }
    spec->program = PlatformFindTool(argv[0]);
    if (spec->program.empty()) {
        fprintf(stderr, "**** <Platform> tool not found: %s\n", argv[0].c_str());
        return false;
    }
    spec->words = argv;
    return true;
}

}  // namespace

void PlatformSetRoot(const std::string& dir)
{
    std::string root;
    if (!dir.empty()) {
        if (dir[0] == '/') {
            root = NormaliseAbsolute(dir);
        } else {
            char cwd[4096];
            if (getcwd(cwd, sizeof cwd) == nullptr) {
                cwd[0] = '\0';
            }
            root = NormaliseAbsolute(std::string(cwd) + "/" + dir);
        }
        while (root.size() > 1 && root.back() == '/') {
            root.pop_back();
        }
    }
    std::lock_guard<std::mutex> g(g_profile_mutex);
    g_root = root;
    g_sandbox_listen_be.store(-1);   // a new profile listens where its own settings say
}

const std::string& PlatformRoot()
{
    // The root is set before threads start; the reference stays valid until the next set.
    std::lock_guard<std::mutex> g(g_profile_mutex);
    return g_root;
}

bool PlatformIsSandbox()
{
    std::lock_guard<std::mutex> g(g_profile_mutex);
    return !g_root.empty();
}

std::string PlatformPath(std::string_view path)
{
    std::string root;
    {
        std::lock_guard<std::mutex> g(g_profile_mutex);
        root = g_root;
    }
    if (root.empty() || path.empty()) {
        return std::string(path);
    }
    std::string abs;
    if (path[0] == '/') {
        // A path already under the root (mapped once before) stays as it is.
        if (path.size() >= root.size() && path.substr(0, root.size()) == root &&
            (path.size() == root.size() || path[root.size()] == '/')) {
            std::string norm = NormaliseAbsolute(path);
            if (norm.compare(0, root.size(), root) == 0 &&
                (norm.size() == root.size() || norm[root.size()] == '/')) {
                return norm;
            }
            // Climbed out of the root: what is left is a system path like any other.
            return norm == "/" ? root : root + norm;
        }
        abs = NormaliseAbsolute(path);
    } else {
        // Relative paths (the daily log folder) are taken under the root as well.
        std::string rooted;
        rooted.reserve(path.size() + 1);
        rooted.push_back('/');
        rooted.append(path);
        abs = NormaliseAbsolute(rooted);
    }
    if (abs == "/") {
        return root;
    }
    return root + abs;
}

void PlatformSetToolDir(const std::string& dir)
{
    std::lock_guard<std::mutex> g(g_profile_mutex);
    g_tool_dir = dir;
}

std::string PlatformFindTool(std::string_view name)
{
    if (name.empty()) {
        return "";
    }
    std::string root;
    std::string tool_dir;
    {
        std::lock_guard<std::mutex> g(g_profile_mutex);
        root = g_root;
        tool_dir = g_tool_dir;
    }
    if (name.find('/') != std::string_view::npos) {
        // A named program path ("/lib/functions/check-hddx-mount.sh"): mapped, never searched.
        std::string p = name[0] == '/' ? PlatformPath(name) : std::string(name);
        return IsExecutableFile(p) ? p : "";
    }
    if (!root.empty()) {
        for (const char* sub : {"/bin/", "/sbin/"}) {
            std::string cand = root + sub + std::string(name);
            if (IsExecutableFile(cand)) {
                return cand;
            }
        }
        if (IsSandboxOnlyTool(name)) {
            return "";
        }
    }
    if (!tool_dir.empty()) {
        std::string cand = tool_dir + "/" + std::string(name);
        if (IsExecutableFile(cand)) {
            return cand;
        }
    }
    return FindOnPath(name);
}

int PlatformRunTool(const std::vector<std::string>& argv, bool wait, int timeout_ms)
{
    ChildSpec spec;
    if (!ToolSpec(argv, &spec)) {
        return -1;
    }
    spec.detach = !wait;
    pid_t pid = StartChild(spec);
    if (pid < 0) {
        fprintf(stderr, "**** <Platform> could not start %s\n", spec.program.c_str());
        return -1;
    }
    if (!wait) {
        return 0;
    }
    return WaitChild(pid, timeout_ms);
}

int PlatformRunToolOutput(const std::vector<std::string>& argv, std::string* out,
                          size_t max_bytes, int timeout_ms)
{
    if (out) {
        out->clear();
    }
    ChildSpec spec;
    if (!ToolSpec(argv, &spec)) {
        return -1;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return -1;
    }
    spec.stdout_fd = fds[1];
    int64_t deadline = MonotonicMs() + (timeout_ms < 0 ? 0 : timeout_ms);
    pid_t pid = StartChild(spec);
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return -1;
    }
    // Drain until end of file or the deadline; bytes beyond max_bytes are read and dropped so
    // that the tool never blocks on a full pipe.
    char chunk[4096];
    for (;;) {
        int64_t left = deadline - MonotonicMs();
        if (left <= 0) {
            break;
        }
        struct pollfd pfd = {fds[0], POLLIN, 0};
        int pr = poll(&pfd, 1, int(left));
        if (pr < 0 && errno == EINTR) {
            continue;
        }
        if (pr <= 0) {
            break;
        }
        ssize_t r = read(fds[0], chunk, sizeof chunk);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            break;
        }
        if (out && out->size() < max_bytes) {
            size_t take = std::min(size_t(r), max_bytes - out->size());
            out->append(chunk, take);
        }
    }
    close(fds[0]);
    int64_t left = deadline - MonotonicMs();
    return WaitChild(pid, int(left < 0 ? 0 : left));
}

int PlatformRunShell(const std::string& fixed_text, int timeout_ms)
{
    ChildSpec spec;
    spec.program = "/bin/sh";
    spec.words = {"sh", "-c", fixed_text};
    spec.env = SandboxShellEnv();
    pid_t pid = StartChild(spec);
    if (pid < 0) {
        return -1;
    }
    return WaitChild(pid, timeout_ms);
}

void PlatformSetOutboundAllowed(bool allowed) { g_outbound_allowed.store(allowed); }

bool PlatformOutboundAllowed(uint32_t ip_be)
{
    const uint8_t first = uint8_t(ntohl(ip_be) >> 24);
    if (first == 127) {
        return true;
    }
    if (!PlatformIsSandbox()) {
        return true;
    }
    return g_outbound_allowed.load();
}

uint32_t PlatformListenAddress()
{
    if (!PlatformIsSandbox()) {
        return htonl(INADDR_ANY);
    }
    int64_t set = g_sandbox_listen_be.load();
    return set >= 0 ? uint32_t(set) : htonl(INADDR_LOOPBACK);
}

void PlatformSetSandboxListenAddress(uint32_t ip_be) { g_sandbox_listen_be.store(int64_t(ip_be)); }

int64_t PlatformBlockDeviceSize(std::string_view dev_path)
{
    std::string p = PlatformPath(dev_path);
    struct stat st;
    if (stat(p.c_str(), &st) != 0) {
        return -1;
    }
    if (S_ISREG(st.st_mode)) {
        return int64_t(st.st_size);  // sandbox image file
    }
    if (!S_ISBLK(st.st_mode)) {
        return -1;
    }
    int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    uint64_t bytes = 0;
    int r = ioctl(fd, BLKGETSIZE64, &bytes);
    close(fd);
    return r == 0 ? int64_t(bytes) : -1;
}
