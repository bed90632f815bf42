// UCI files: the commit. The staged changes of a package are applied to its file atomically
// (temporary file in the same folder, fsync, rename, fsync of the folder) and the delta file is
// emptied, all under the delta file's flock.
//
// A crash between the rename of the new file and the emptying of the delta file leaves the
// changes staged; a later commit applies them again (sets are idempotent, a list add repeats).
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

namespace {

// Writes text as path through a temporary file in the same folder. 1 or 0 (logged).
int WriteAtomically(const std::string& dir, const std::string& path, const std::string& text,
                    mode_t mode)
{
    std::string tmpl = dir + "/." + path.substr(dir.size() + 1) + ".XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        Warn("**** <uci> create temporary file in [%s] failed: %s\n", dir.c_str(),
             strerror(errno));
        return 0;
    }
    const char* step = nullptr;
    if (fchmod(fd, mode) != 0) {
        step = "fchmod";
    } else if (!WriteAll(fd, text.data(), text.size())) {
        step = "write";
    } else if (fsync(fd) != 0) {
        step = "fsync";
    }
    if (close(fd) != 0 && step == nullptr) {
        step = "close";
    }
    if (step == nullptr && rename(name.data(), path.c_str()) != 0) {
        step = "rename";
    }
    if (step != nullptr) {
        Warn("**** <uci> commit [%s]: %s failed: %s\n", path.c_str(), step, strerror(errno));
        unlink(name.data());
        return 0;
    }
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return 1;
}

// Removes temporary files of package left by a writer that died before its rename. Called
// with the package's delta lock held: no live commit of this store has one open.
void RemoveStaleTemporaries(const std::string& dir, const std::string& package)
{
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        return;
    }
    const std::string prefix = "." + package + ".";
    while (struct dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0) {
            unlink((dir + "/" + name).c_str());
        }
    }
    closedir(d);
}

}  // namespace

int UciCommit(const UciDirs& dirs, const std::string& package)
{
    if (!UciValidPackageName(package)) {
        Warn("**** <uci> commit: invalid package name\n");
        return -1;
    }
    std::string dpath = DeltaPath(dirs, package);
    int dfd = open(dpath.c_str(), O_RDWR | O_CLOEXEC);
    if (dfd < 0) {
        if (errno == ENOENT) {
            return 0;  // nothing staged
        }
        Warn("**** <uci> open [%s] failed: %s\n", dpath.c_str(), strerror(errno));
        return -1;
    }
    int result = -1;
    std::string dtext;
    if (LockFd(dfd, LOCK_EX, dpath) && ReadFd(dfd, dpath, &dtext) == ReadResult::kOk) {
        RemoveStaleTemporaries(dirs.config_dir, package);
        std::vector<UciDelta> deltas = ParseDeltaText(dtext, package, dpath);
        if (deltas.empty()) {
            result = 0;
        } else {
            std::string cpath = ConfigPath(dirs, package);
            std::string old_text;
            ReadResult r = ReadFile(cpath, &old_text);
            struct stat sb;
            mode_t mode = (stat(cpath.c_str(), &sb) == 0) ? (sb.st_mode & 07777) : 0644;
            if (r != ReadResult::kError) {
                UciPackage pkg;
                pkg.name = package;
                UciParse(old_text, cpath.c_str(), &pkg, nullptr);
                for (const UciDelta& d : deltas) {
                    UciApply(&pkg, d);
                }
                std::string text = UciSerialize(pkg);
                if (r == ReadResult::kOk && text == old_text) {
                    result = 0;  // same text: the flash is not rewritten
                } else if (!MakeDirs(dirs.config_dir, 0755)) {
                    Warn("**** <uci> cannot make config folder [%s]: %s\n",
                         dirs.config_dir.c_str(), strerror(errno));
                } else if (WriteAtomically(dirs.config_dir, cpath, text, mode)) {
                    result = 0;
                }
            }
            if (result == 0 && ftruncate(dfd, 0) != 0) {
                Warn("**** <uci> empty [%s] failed: %s\n", dpath.c_str(), strerror(errno));
            }
        }
    }
    close(dfd);
    return result;
}
