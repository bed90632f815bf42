// Shared helpers of the start-up tests: a fresh sandbox made by scripts/sandbox-init in a temp
// folder, free loopback ports, and a child pzapp whose output is read with deadlines.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace pztest {

inline std::string ReadFile(const std::string& path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream f(path, std::ios::trunc);
    f << text;
}

// Runs scripts/sandbox-init DIR --disk-gib GIB without a shell, its output dropped. The exit
// status, or -1 when it did not end normally.
inline int RunSandboxInit(const std::string& dir, const std::string& gib)
{
    std::string script = std::string(PZ_SOURCE_DIR) + "/scripts/sandbox-init";
    pid_t pid = fork();
    if (pid == 0) {
        int devnull = open("/dev/null", O_WRONLY);
        if (devnull >= 0) {
            dup2(devnull, 1);
            dup2(devnull, 2);
        }
        execl(script.c_str(), script.c_str(), dir.c_str(), "--disk-gib", gib.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    if (pid <= 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

// A temp folder holding a complete sandbox; removed at the end.
class Sandbox {
public:
    Sandbox()
    {
        char tmpl[] = "/tmp/pzsrv-XXXXXX";
        char* d = mkdtemp(tmpl);
        if (d != nullptr) {
            dir_ = d;
            ok_ = RunSandboxInit(dir_, "1") == 0;
        }
    }
    ~Sandbox()
    {
        if (!dir_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
        }
    }
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    bool ok() const { return ok_; }
    const std::string& dir() const { return dir_; }
    std::string path(const std::string& rel) const { return dir_ + rel; }

    // Rewrites the protocol package with the given ports (the server must not collide with
    // other test runs on the well-known defaults).
    void SetPorts(int heartbeat, int command, int streaming) const
    {
        std::ostringstream os;
        os << "config port 'port'\n"
           << "\toption heartbeat '" << heartbeat << "'\n"
           << "\toption appcommand '" << command << "'\n"
           << "\toption streaming '" << streaming << "'\n\n"
           << "config cloud 'cloud'\n\toption enable '0'\n\toption ip '127.0.0.1'\n"
           << "\toption port '8080'\n\n"
           << "config gpsrelay 'gpsrelay'\n\toption enable '0'\n\toption ip '127.0.0.1'\n"
           << "\toption port '9010'\n";
        WriteFile(path("/etc/config/protocol"), os.str());
    }

private:
    std::string dir_;
    bool ok_ = false;
};

// A port that was free a moment ago (bound to 0 and released).
inline int FreePort(int type)
{
    int s = socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    int port = 0;
    if (s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
        socklen_t len = sizeof(a);
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    if (s >= 0) {
        close(s);
    }
    return port;
}

inline std::string PzappPath()
{
    return std::string(PZ_BINARY_DIR) + "/server/pzapp";
}

// pzapp as a child with pipes on its standard input, output and error.
class Child {
public:
    // cwd: the child's working folder ("" keeps the test's).
    explicit Child(const std::vector<std::string>& args, const std::string& cwd = "")
    {
        int in[2], out[2], err[2];
        if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) {
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(err[1], 2);
            for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
                close(fd);
            }
            if (!cwd.empty() && chdir(cwd.c_str()) != 0) {
                _exit(126);
            }
            std::vector<char*> argv;
            std::string prog = PzappPath();
            argv.push_back(prog.data());
            std::vector<std::string> copy = args;
            for (std::string& a : copy) {
                argv.push_back(a.data());
            }
            argv.push_back(nullptr);
            execv(prog.c_str(), argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        close(err[1]);
        in_ = in[1];
        out_ = out[0];
        err_ = err[0];
        fcntl(out_, F_SETFL, O_NONBLOCK);
        fcntl(err_, F_SETFL, O_NONBLOCK);
    }
    ~Child()
    {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        for (int fd : {in_, out_, err_}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    const std::string& out() const { return outText_; }
    const std::string& err() const { return errText_; }

    void Send(const std::string& text)
    {
        ssize_t n = write(in_, text.data(), text.size());
        (void)n;
    }
    void CloseInput()
    {
        close(in_);
        in_ = -1;
    }

    // Reads output until needle appears in standard output (or error when in_err), or until
    // timeout_ms passed. True when seen.
    bool WaitFor(const std::string& needle, int timeout_ms, bool in_err = false)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            const std::string& hay = in_err ? errText_ : outText_;
            if (hay.find(needle) != std::string::npos) {
                return true;
            }
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            deadline - std::chrono::steady_clock::now())
                                            .count());
            if (left <= 0 || !Pump(left)) {
                const std::string& h = in_err ? errText_ : outText_;
                return h.find(needle) != std::string::npos;
            }
        }
    }

    // Standard output read so far.
    const std::string& output() const { return outText_; }

    // Waits at most timeout_ms for the exit; collects the rest of the output. True when it
    // ended; *status is the waitpid status.
    bool WaitExit(int timeout_ms, int* status)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            pid_t r = waitpid(pid_, status, WNOHANG);
            if (r == pid_) {
                reaped_ = true;
                while (Pump(50)) {
                }
                return true;
            }
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            deadline - std::chrono::steady_clock::now())
                                            .count());
            if (left <= 0) {
                return false;
            }
            // The output pipes close when the child ends; waiting on them bounds each step.
            if (!Pump(left < 50 ? left : 50)) {
                struct timespec ts = {0, 10 * 1000 * 1000};
                nanosleep(&ts, nullptr);
            }
        }
    }

private:
    // One bounded wait for output. False when both pipes are at their end or nothing came.
    bool Pump(int timeout_ms)
    {
        struct pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        int rc = poll(fds, 2, timeout_ms);
        if (rc <= 0) {
            return false;
        }
        bool any = false;
        char buf[4096];
        for (int i = 0; i < 2; i++) {
            if ((fds[i].revents & (POLLIN | POLLHUP)) == 0) {
                continue;
            }
            ssize_t n = read(fds[i].fd, buf, sizeof(buf));
            if (n > 0) {
                (i == 0 ? outText_ : errText_).append(buf, static_cast<size_t>(n));
                any = true;
            }
        }
        return any;
    }

    pid_t pid_ = -1;
    bool reaped_ = false;
    int in_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::string outText_;
    std::string errText_;
};

}  // namespace pztest
