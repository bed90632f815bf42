// UCI files (see uci_store.h): reading a package's files, their stamps, loading a package with
// its staged changes, listing packages, and the warn sink. The parser is in uci_parse.cpp, the
// staged changes in uci_changes.cpp, the atomic commit in uci_commit.cpp.
//
// Threads: every function works on the caller's objects and on files; the only state is the
// warn sink (gUciStore, set once at start). Processes: the delta file of a package is the
// lock; staging and committing hold flock(LOCK_EX) on it, reading it LOCK_SH. The delta file
// is emptied (never removed) so that a writer waiting on the old file cannot lose lines.
//
// Not done here: caching (config.cpp keeps the in-memory view), sandbox path mapping.
#include "foundation/uci_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/log.h"
#include "foundation/uci_store_internal.h"

using namespace ucistore;

UciStoreState gUciStore;

namespace ucistore {

void DefaultWarn(const char* line)
{
    PutLogs("%s", line);
}

void Warn(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Warn(const char* fmt, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (gUciStore.warn != nullptr) {
        gUciStore.warn(buf);
    }
}

ReadResult ReadFd(int fd, const std::string& path, std::string* out)
{
    struct stat sb;
    if (fstat(fd, &sb) != 0) {
        Warn("**** <uci> fstat [%s] failed: %s\n", path.c_str(), strerror(errno));
        return ReadResult::kError;
    }
    if (!S_ISREG(sb.st_mode)) {
        Warn("**** <uci> [%s] is not a regular file: not read\n", path.c_str());
        return ReadResult::kError;
    }
    if (static_cast<uint64_t>(sb.st_size) > kUciMaxFileBytes) {
        Warn("**** <uci> [%s] is %lld bytes, more than %zu: not read\n", path.c_str(),
             static_cast<long long>(sb.st_size), kUciMaxFileBytes);
        return ReadResult::kError;
    }
    out->clear();
    char buf[16384];
    off_t off = 0;
    for (;;) {
        ssize_t r = pread(fd, buf, sizeof buf, off);
        if (r < 0) {
            if (errno == EINTR) {
                continue;
            }
            Warn("**** <uci> read [%s] failed: %s\n", path.c_str(), strerror(errno));
            return ReadResult::kError;
        }
        if (r == 0) {
            break;
        }
        if (out->size() + static_cast<size_t>(r) > kUciMaxFileBytes) {
            Warn("**** <uci> [%s] grew past %zu bytes: not read\n", path.c_str(),
                 kUciMaxFileBytes);
            return ReadResult::kError;
        }
        out->append(buf, static_cast<size_t>(r));
        off += r;
    }
    return ReadResult::kOk;
}

ReadResult ReadFile(const std::string& path, std::string* out)
{
    // Non-blocking: a FIFO in place of the file must not hold the caller in open().
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) {
            out->clear();
            return ReadResult::kMissing;
        }
        Warn("**** <uci> open [%s] failed: %s\n", path.c_str(), strerror(errno));
        return ReadResult::kError;
    }
    ReadResult r = ReadFd(fd, path, out);
    close(fd);
    return r;
}

bool WriteAll(int fd, const char* p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool MakeDirs(const std::string& dir, mode_t mode)
{
    if (dir.empty()) {
        return false;
    }
    std::string cur;
    size_t pos = 0;
    while (pos <= dir.size()) {
        size_t slash = dir.find('/', pos);
        if (slash == std::string::npos) {
            slash = dir.size();
        }
        cur = dir.substr(0, slash);
        pos = slash + 1;
        if (cur.empty()) {
            continue;
        }
        if (mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) {
            return false;
        }
    }
    struct stat sb;
    return stat(dir.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode);
}

// flock with a bound: retries a non-blocking lock with growing pauses, kUciLockWaitMs in all.
bool LockFd(int fd, int op, const std::string& path)
{
    int waited = 0;
    int pause = 1;
    for (;;) {
        if (flock(fd, op | LOCK_NB) == 0) {
            return true;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            Warn("**** <uci> flock [%s] failed: %s\n", path.c_str(), strerror(errno));
            return false;
        }
        if (waited >= kUciLockWaitMs) {
            Warn("**** <uci> [%s] stayed locked for %d ms\n", path.c_str(), waited);
            return false;
        }
        poll(nullptr, 0, pause);
        waited += pause;
        pause = std::min(pause * 2, 50);
    }
}

std::string DeltaPath(const UciDirs& dirs, const std::string& package)
{
    return dirs.save_dir + "/" + package;
}

std::string ConfigPath(const UciDirs& dirs, const std::string& package)
{
    return dirs.config_dir + "/" + package;
}

UciStamp StampPath(const std::string& path)
{
    UciStamp s;
    struct stat sb;
    if (stat(path.c_str(), &sb) == 0) {
        s.exists = true;
        s.dev = sb.st_dev;
        s.ino = sb.st_ino;
        s.size = static_cast<uint64_t>(sb.st_size);
        s.mtime_ns = int64_t(sb.st_mtim.tv_sec) * 1000000000 + sb.st_mtim.tv_nsec;
        s.ctime_ns = int64_t(sb.st_ctim.tv_sec) * 1000000000 + sb.st_ctim.tv_nsec;
    }
    return s;
}

std::vector<std::string> ListFiles(const std::string& dir, bool non_empty)
{
    std::vector<std::string> out;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        return out;
    }
    while (struct dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name.empty() || name[0] == '.' || !UciValidPackageName(name)) {
            continue;
        }
        struct stat sb;
        std::string path = dir + "/" + name;
        if (stat(path.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) {
            continue;
        }
        if (non_empty && sb.st_size == 0) {
            continue;
        }
        out.push_back(name);
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace ucistore

void UciSetWarnSink(void (*sink)(const char* line))
{
    gUciStore.warn = sink;
}
// ---- files ------------------------------------------------------------------------------------

UciPackageStamp UciStampOf(const UciDirs& dirs, const std::string& package)
{
    UciPackageStamp s;
    s.config = StampPath(ConfigPath(dirs, package));
    s.delta = StampPath(DeltaPath(dirs, package));
    return s;
}

int UciLoad(const UciDirs& dirs, const std::string& package, bool staged, UciPackage* pkg,
            UciPackageStamp* stamp)
{
    *pkg = UciPackage{};
    pkg->name = package;
    if (stamp != nullptr) {
        *stamp = UciStampOf(dirs, package);
    }
    if (!UciValidPackageName(package)) {
        return 0;
    }
    std::string path = ConfigPath(dirs, package);
    std::string text;
    ReadResult r = ReadFile(path, &text);
    if (r == ReadResult::kError) {
        return 0;
    }
    UciParse(text, path.c_str(), pkg, nullptr);
    if (staged) {
        for (const UciDelta& d : UciReadDeltas(dirs, package)) {
            UciApply(pkg, d);
        }
    }
    return 1;
}

std::vector<std::string> UciListPackages(const UciDirs& dirs)
{
    return ListFiles(dirs.config_dir, false);
}
