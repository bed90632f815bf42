// Configuration store operations of the server (LIB_uci_*): an in-memory view per package over
// the files of uci_store, reloaded when the committed file or the staged changes change.
//
// Threads: any thread. gUciLib.lock guards every field of gUciLib (dirs, the cached views);
// it is held across the file work of a set or commit (at most kUciLockWaitMs waiting on another
// process), never while calling out of this file except into uci_store and the log.
// A read stats the package's two files (no parse) and answers from the cached view.
// Not done here: the file format (uci_store.cpp); list edits by position go through the tool.
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <list>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/log.h"
#include "foundation/config.h"
#include "foundation/database.h"
#include "foundation/mutex.h"
#include "foundation/platform.h"
#include "foundation/uci_store.h"

namespace {

constexpr const char* kUciConfigDir = "/etc/config";
constexpr const char* kUciSaveDir = "/tmp/.uci";
constexpr int kRefusedLogFirst = 20;      // refused keys logged one by one at first,
constexpr int kRefusedLogEvery = 1000;    // then one line per this many

// A file changed within this time of its load may change again with the same stamp (the file
// system's time stamps are coarser than a write): such a view is loaded again on next use.
constexpr int64_t kRacyStampNs = 50 * 1000 * 1000;

struct UciView {
    std::string package;
    UciPackage pkg;
    UciPackageStamp stamp;
    bool valid = false;
    bool racy = false;  // a file was modified too recently to trust its stamp
    bool missing_logged = false;
};

// File-system time now, to compare with file stamps (not the server's time of day).
int64_t FileTimeNowNs()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

bool IsRacy(const UciPackageStamp& s)
{
    int64_t newest = s.config.mtime_ns > s.delta.mtime_ns ? s.config.mtime_ns : s.delta.mtime_ns;
    newest = newest > s.config.ctime_ns ? newest : s.config.ctime_ns;
    return FileTimeNowNs() - newest < kRacyStampNs;
}

struct UciLib {
    OSA_MutexHndl lock;
    bool custom_dirs = false;  // LIB_uci_set_dirs was called
    UciDirs dirs;              // custom folders, or the mapped profile folders of the last call
    std::list<UciView> views;  // a list: views stay in place while others are added
};

UciLib gUciLib;
std::atomic<int> gRefusedCount{0};

void LogRefused(const char* what, const char* key)
{
    int n = ++gRefusedCount;
    if (n <= kRefusedLogFirst || n % kRefusedLogEvery == 0) {
        // The key may hold outside text: bounded, control bytes shown as '?', never a format.
        char shown[81];
        size_t len = 0;
        for (const char* p = key != nullptr ? key : "(null)"; *p != '\0' && len < 80; ++p) {
            unsigned char c = static_cast<unsigned char>(*p);
            shown[len++] = (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
        }
        shown[len] = '\0';
        PutLogs("**** <uci> %s refused, invalid key [%s] (%d refused)\n", what, shown, n);
    }
}

// Current folders (caller holds the lock). A change of folders drops the cached views.
const UciDirs& Dirs()
{
    if (!gUciLib.custom_dirs) {
        std::string c = PlatformPath(kUciConfigDir);
        std::string s = PlatformPath(kUciSaveDir);
        if (c != gUciLib.dirs.config_dir || s != gUciLib.dirs.save_dir) {
            gUciLib.dirs = UciDirs{c, s};
            gUciLib.views.clear();
        }
    }
    return gUciLib.dirs;
}

// The current view of package (caller holds the lock); reloads when a file changed.
UciView& View(const std::string& package)
{
    const UciDirs& dirs = Dirs();
    UciView* v = nullptr;
    for (UciView& one : gUciLib.views) {
        if (one.package == package) {
            v = &one;
        }
    }
    if (v == nullptr) {
        gUciLib.views.push_back(UciView{});
        v = &gUciLib.views.back();
        v->package = package;
    }
    UciPackageStamp now = UciStampOf(dirs, package);
    if (!v->valid || v->racy || !(now == v->stamp)) {
        if (now.config.exists) {
            v->missing_logged = false;
        } else if (!v->missing_logged) {
            v->missing_logged = true;
            struct stat sb;
            if (stat(dirs.config_dir.c_str(), &sb) != 0) {
                PutLogs("**** <uci> config folder [%s] missing, defaults used for [%s]\n",
                        dirs.config_dir.c_str(), package.c_str());
            } else {
                PutLogs("<uci> [%s/%s] missing, defaults used\n", dirs.config_dir.c_str(),
                        package.c_str());
            }
        }
        if (UciLoad(dirs, package, true, &v->pkg, &v->stamp) == 0) {
            PutLogs("**** <uci> package [%s] unreadable, defaults used\n", package.c_str());
        }
        v->valid = true;
        v->racy = IsRacy(v->stamp);
    }
    return *v;
}

void Invalidate(const std::string& package)
{
    for (UciView& one : gUciLib.views) {
        if (one.package == package) {
            one.valid = false;
        }
    }
}

// The option addressed by key, or null. Caller holds the lock.
const UciOption* Lookup(const UciKey& k)
{
    UciView& v = View(k.package);
    const UciSection* s = UciFindSection(&v.pkg, k.section);
    if (s == nullptr) {
        return nullptr;
    }
    return UciFindOption(s, k.option);
}

bool ParseGetKey(const char* key, const char* what, UciKey* k)
{
    if (key == nullptr || !UciParseKey(key, false, k) || k->section.empty()) {
        LogRefused(what, key);
        return false;
    }
    return true;
}

std::string Joined(const UciOption& o)
{
    std::string out;
    for (size_t i = 0; i < o.values.size(); ++i) {
        if (i > 0) {
            out += ' ';
        }
        out += o.values[i];
    }
    return out;
}

void CopyCut(char* buf, int size, const char* text)
{
    if (buf == nullptr || size <= 0) {
        return;
    }
    size_t n = text != nullptr ? strlen(text) : 0;
    if (n > static_cast<size_t>(size - 1)) {
        n = static_cast<size_t>(size - 1);
    }
    if (n > 0) {
        memcpy(buf, text, n);
    }
    buf[n] = '\0';
}

// The text of key: the value (list joined) or, for "pkg.sec", the section type.
bool GetText(const char* key, const char* what, std::string* out)
{
    UciKey k;
    if (!ParseGetKey(key, what, &k)) {
        return false;
    }
    OsaLock guard(&gUciLib.lock);
    if (k.option.empty()) {
        const UciSection* s = UciFindSection(&View(k.package).pkg, k.section);
        if (s == nullptr) {
            return false;
        }
        *out = s->type;
        return true;
    }
    const UciOption* o = Lookup(k);
    if (o == nullptr) {
        return false;
    }
    *out = Joined(*o);
    return true;
}

bool ParseInt(const std::string& text, int* out)
{
    const char* p = text.c_str();
    while (*p == ' ' || *p == '\t') {
        ++p;
    }
    if (*p == '\0') {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    long v = strtol(p, &end, 10);
    if (end == p || errno == ERANGE || v < INT_MIN || v > INT_MAX) {
        return false;
    }
    while (*end == ' ' || *end == '\t') {
        ++end;
    }
    if (*end != '\0') {
        return false;
    }
    *out = static_cast<int>(v);
    return true;
}

int SetText(const char* key, const char* value)
{
    UciKey k;
    if (key == nullptr || !UciParseKey(key, false, &k) || k.section.empty()) {
        LogRefused("set", key);
        return -1;
    }
    if (value == nullptr) {
        value = "";
    }
    size_t len = strlen(value);
    if (!UciValidValue(value)) {
        PutLogs("**** <uci> set [%s] refused: value of %zu bytes with control bytes or too long\n",
                key, len);
        return -1;
    }
    OsaLock guard(&gUciLib.lock);
    UciView& v = View(k.package);
    const UciSection* s = UciFindSection(&v.pkg, k.section);
    std::vector<UciDelta> ds;
    if (k.option.empty()) {
        if (!UciValidName(value)) {
            LogRefused("set section type", value);
            return -1;
        }
        if (s != nullptr && s->type == value) {
            return 0;
        }
        std::string name = s != nullptr ? s->name : k.section;
        if (name[0] == '@') {
            LogRefused("set (no such section)", key);
            return -1;
        }
        ds.push_back(UciDelta{UciCmd::kSection, name, "", value, true});
    } else {
        std::string name;
        if (s == nullptr) {
            if (k.section[0] == '@') {
                LogRefused("set (no such section)", key);
                return -1;
            }
            name = k.section;
            ds.push_back(UciDelta{UciCmd::kSection, name, "", name, true});
        } else {
            name = s->name;
            const UciOption* o = UciFindOption(s, k.option);
            if (o != nullptr && !o->is_list && o->values.size() == 1 && o->values[0] == value) {
                return 0;  // unchanged: nothing staged
            }
        }
        ds.push_back(UciDelta{UciCmd::kSet, name, k.option, value, true});
    }
    const UciDirs& dirs = Dirs();
    uint64_t before = v.stamp.delta.exists ? v.stamp.delta.size : 0;
    if (!UciStage(dirs, k.package, ds)) {
        PutLogs("**** <uci> set [%s] failed\n", key);
        return -1;
    }
    // Keep the view when the delta file grew by exactly our lines (nobody else wrote).
    uint64_t ours = 0;
    for (const UciDelta& d : ds) {
        UciApply(&v.pkg, d);
        ours += UciDeltaLine(k.package, d).size() + 1;
    }
    UciPackageStamp now = UciStampOf(dirs, k.package);
    if (now.config == v.stamp.config && now.delta.size == before + ours) {
        v.stamp = now;
        v.racy = IsRacy(now);
    } else {
        v.valid = false;
    }
    return 0;
}

}  // namespace

int LIB_uci_get_int(const char* key, int* value, int def)
{
    std::string text;
    int parsed = 0;
    if (GetText(key, "get", &text) && ParseInt(text, &parsed)) {
        if (value != nullptr) {
            *value = parsed;
        }
        return 0;
    }
    if (value != nullptr) {
        *value = def;
    }
    return -1;
}

int ConfigReadInt(const ConfigIntSetting& s, const char* tag)
{
    int v = s.def;
    LIB_uci_get_int(s.key, &v, s.def);
    if (v < s.min || v > s.max) {
        PutLogs("**** <%s> setting [%s] = %d out of range %d..%d, %d used\n",
                tag != nullptr ? tag : "Config", s.key, v, s.min, s.max, s.def);
        v = s.def;
    }
    return v;
}

int LIB_uci_get_str(const char* key, char* buf, int size, const char* def)
{
    std::string text;
    if (GetText(key, "get", &text)) {
        CopyCut(buf, size, text.c_str());
        return 0;
    }
    CopyCut(buf, size, def);
    return -1;
}

int LIB_uci_get_list(const char* key, char* buf, int size)
{
    std::string text;
    UciKey k;
    if (key != nullptr && UciParseKey(key, false, &k) && k.option.empty()) {
        LogRefused("get list", key);
        CopyCut(buf, size, "");
        return -1;
    }
    if (GetText(key, "get list", &text)) {
        CopyCut(buf, size, text.c_str());
        return 0;
    }
    CopyCut(buf, size, "");
    return -1;
}

int LIB_uci_set_int(const char* key, int value)
{
    return SetText(key, std::to_string(value).c_str());
}

int LIB_uci_set_str(const char* key, const char* value)
{
    return SetText(key, value);
}

int LIB_uci_commit(const char* package)
{
    if (package == nullptr || !UciValidPackageName(package)) {
        LogRefused("commit", package);
        return -1;
    }
    OsaLock guard(&gUciLib.lock);
    int r = UciCommit(Dirs(), package);
    Invalidate(package);
    return r;
}

void LIB_uci_set_dirs(const char* config_dir, const char* save_dir)
{
    OsaLock guard(&gUciLib.lock);
    gUciLib.views.clear();
    if (config_dir == nullptr || save_dir == nullptr) {
        gUciLib.custom_dirs = false;
        gUciLib.dirs = UciDirs{};
        return;
    }
    gUciLib.custom_dirs = true;
    gUciLib.dirs = UciDirs{config_dir, save_dir};
}

bool LIB_uci_valid_name(const char* name)
{
    return name != nullptr && UciValidName(name);
}

std::vector<std::string> LIB_uci_tool_argv()
{
    OsaLock guard(&gUciLib.lock);
    const UciDirs& d = Dirs();
    return {"uci", "-c", d.config_dir, "-P", d.save_dir};
}
