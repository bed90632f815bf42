// UCI files: parser, writer, staged changes and the atomic commit (see uci_store.h).
//
// Threads: every function works on the caller's objects and on files; nothing here keeps state
// except the warn sink pointer (set once at start). Processes: the delta file of a package is
// the lock; staging and committing hold flock(LOCK_EX) on it, reading it LOCK_SH. The delta
// file is emptied (never removed) so that a writer waiting on the old file cannot lose lines.
//
// Not done here: caching (config.cpp keeps the in-memory view), sandbox path mapping.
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
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/log.h"

namespace {

void DefaultWarn(const char* line)
{
    PutLogs("%s", line);
}

void (*gWarn)(const char*) = DefaultWarn;

void Warn(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Warn(const char* fmt, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (gWarn != nullptr) {
        gWarn(buf);
    }
}

bool IsNameChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Bytes refused inside values: control bytes other than tab and line ends, and DEL.
bool IsBadByte(char c)
{
    unsigned char b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t' && b != '\n' && b != '\r') || b == 0x7f;
}

// One statement of a file: its words, or an error; [begin, end) is its source text.
struct Statement {
    std::vector<std::string> words;
    size_t begin = 0;
    size_t end = 0;
    bool comment = false;  // the statement holds a comment
    bool open_quote = false;  // error: a quote that nothing behind it closes
    const char* error = nullptr;
};

size_t LineEnd(std::string_view t, size_t from)
{
    size_t nl = t.find('\n', from);
    return nl == std::string_view::npos ? t.size() : nl + 1;
}

// Scans one statement starting at pos (quotes may span lines).
Statement ScanStatement(std::string_view t, size_t pos)
{
    Statement st;
    st.begin = pos;
    std::string cur;
    bool in_word = false;
    size_t i = pos;
    const size_t n = t.size();
    auto finish = [&]() {
        if (in_word) {
            st.words.push_back(std::move(cur));
            cur.clear();
            in_word = false;
        }
    };
    auto fail = [&](const char* why, size_t at) {
        st.error = why;
        st.end = LineEnd(t, at);
        st.words.clear();
        return st;
    };
    while (i < n) {
        char c = t[i];
        if (cur.size() > kUciMaxValueBytes) {
            return fail("value too long", i);
        }
        if (c == '\n') {
            ++i;
            break;
        }
        if (c == ' ' || c == '\t' || c == '\r') {
            finish();
            ++i;
            continue;
        }
        if (c == '#' && !in_word) {
            st.comment = true;
            i = LineEnd(t, i);
            break;
        }
        // Inside quotes a bad byte fails the statement where it stands, so that the kept text
        // reaches it and reads the same wherever a commit writes it.
        if (c == '\'') {
            size_t close = i + 1;
            while (close < n && t[close] != '\'') {
                if (IsBadByte(t[close])) {
                    return fail("control byte", close);
                }
                ++close;
            }
            if (close == n) {
                st.open_quote = true;
                return fail("unterminated quote", i);
            }
            cur.append(t.substr(i + 1, close - i - 1));
            in_word = true;
            i = close + 1;
            continue;
        }
        if (c == '"') {
            size_t k = i + 1;
            bool closed = false;
            while (k < n) {
                char d = t[k];
                if (d == '\\' && k + 1 < n) {
                    if (IsBadByte(t[k + 1])) {
                        return fail("control byte", k + 1);
                    }
                    if (t[k + 1] != '\n') {
                        cur.push_back(t[k + 1]);
                    }
                    k += 2;
                    continue;
                }
                if (d == '"') {
                    closed = true;
                    break;
                }
                if (IsBadByte(d)) {
                    return fail("control byte", k);
                }
                cur.push_back(d);
                ++k;
            }
            if (!closed) {
                st.open_quote = true;
                return fail("unterminated quote", i);
            }
            in_word = true;
            i = k + 1;
            continue;
        }
        if (c == '\\') {
            if (i + 1 < n && t[i + 1] == '\n') {
                i += 2;  // line continuation
                continue;
            }
            if (i + 1 < n) {
                if (IsBadByte(t[i + 1])) {
                    return fail("control byte", i);
                }
                cur.push_back(t[i + 1]);
                in_word = true;
            }
            i += 2;
            continue;
        }
        unsigned char b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7f) {
            return fail("control byte", i);
        }
        cur.push_back(c);
        in_word = true;
        ++i;
    }
    finish();
    if (cur.size() > kUciMaxValueBytes) {
        return fail("value too long", i > 0 ? i - 1 : 0);
    }
    for (const std::string& w : st.words) {
        if (w.size() > kUciMaxValueBytes) {
            return fail("value too long", pos);
        }
    }
    st.end = std::min(i, n);
    return st;
}

uint16_t Hash16(std::string_view s)
{
    uint32_t h = 2166136261u;
    for (char c : s) {
        h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
    }
    return static_cast<uint16_t>(h ^ (h >> 16));
}

std::string GeneratedName(size_t index, std::string_view type)
{
    char buf[16];
    snprintf(buf, sizeof buf, "cfg%02x%04x", static_cast<unsigned>(index & 0xff), Hash16(type));
    return buf;
}

// The statement's text without the one line feed that ended it. A carriage return before it is
// part of the statement (after a backslash it is an escaped character): dropping it could turn
// the backslash into a line continuation that takes in the next line once written back.
std::string TrimLineEnd(std::string_view s)
{
    if (!s.empty() && s.back() == '\n') {
        s.remove_suffix(1);
    }
    return std::string(s);
}

// Parses "@type[n]"; false when ref is not of that form.
bool ParseTypeRef(std::string_view ref, std::string* type, long* index)
{
    if (ref.size() < 4 || ref[0] != '@' || ref.back() != ']') {
        return false;
    }
    size_t lb = ref.find('[');
    if (lb == std::string_view::npos || lb < 2) {
        return false;
    }
    std::string_view ty = ref.substr(1, lb - 1);
    std::string_view num = ref.substr(lb + 1, ref.size() - lb - 2);
    if (!UciValidName(ty) || num.empty() || num.size() > 6) {
        return false;
    }
    size_t k = (num[0] == '-') ? 1 : 0;
    if (k == num.size()) {
        return false;
    }
    long v = 0;
    for (; k < num.size(); ++k) {
        if (num[k] < '0' || num[k] > '9') {
            return false;
        }
        v = v * 10 + (num[k] - '0');
    }
    *type = std::string(ty);
    *index = (num[0] == '-') ? -v : v;
    return true;
}

// ---- file helpers ---------------------------------------------------------------------------

enum class ReadResult { kOk, kMissing, kError };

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

bool ParseDeltaWord(std::string_view word, std::string* package, UciDelta* d)
{
    if (word.empty()) {
        return false;
    }
    char prefix = word[0];
    bool has_prefix = prefix == '+' || prefix == '-' || prefix == '|' || prefix == '~';
    if (has_prefix) {
        word.remove_prefix(1);
    }
    UciKey key;
    if (!UciParseKey(word, true, &key) || key.section.empty() || key.section[0] == '@') {
        return false;
    }
    *package = key.package;
    d->section = key.section;
    d->option = key.option;
    d->value = key.value;
    d->has_value = key.has_value;
    switch (has_prefix ? prefix : 0) {
    case '+':
        d->cmd = UciCmd::kAddSection;
        return key.option.empty() && key.has_value;
    case '-':
        d->cmd = UciCmd::kDelete;
        return true;
    case '|':
        d->cmd = UciCmd::kListAdd;
        return !key.option.empty() && key.has_value;
    case '~':
        d->cmd = UciCmd::kListDel;
        return !key.option.empty() && key.has_value;
    default:
        d->cmd = key.option.empty() ? UciCmd::kSection : UciCmd::kSet;
        return key.has_value;
    }
}

std::vector<UciDelta> ParseDeltaText(std::string_view text, const std::string& package,
                                     const std::string& origin)
{
    std::vector<UciDelta> out;
    size_t pos = 0;
    while (pos < text.size()) {
        Statement st = ScanStatement(text, pos);
        pos = st.end > pos ? st.end : pos + 1;
        if (st.error != nullptr) {
            Warn("**** <uci> %s: bad change line skipped (%s)\n", origin.c_str(), st.error);
            continue;
        }
        if (st.words.empty()) {
            continue;
        }
        std::string pkg;
        UciDelta d;
        if (st.words.size() != 1 || !ParseDeltaWord(st.words[0], &pkg, &d) || pkg != package) {
            Warn("**** <uci> %s: bad change line skipped\n", origin.c_str());
            continue;
        }
        out.push_back(std::move(d));
    }
    return out;
}

}  // namespace

void UciSetWarnSink(void (*sink)(const char* line))
{
    gWarn = sink;
}

bool UciValidName(std::string_view name)
{
    if (name.empty() || name.size() > kUciMaxNameBytes) {
        return false;
    }
    return std::all_of(name.begin(), name.end(), IsNameChar);
}

bool UciValidPackageName(std::string_view name)
{
    if (name.empty() || name.size() > kUciMaxNameBytes) {
        return false;
    }
    return std::all_of(name.begin(), name.end(), [](char c) { return IsNameChar(c) || c == '-'; });
}

bool UciValidValue(std::string_view value)
{
    return value.size() <= kUciMaxValueBytes &&
           std::none_of(value.begin(), value.end(), IsBadByte);
}

std::string UciQuote(std::string_view value)
{
    std::string out = "'";
    for (char c : value) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out.push_back(c);
        }
    }
    out.push_back('\'');
    return out;
}

void UciParse(std::string_view text, const char* origin, UciPackage* pkg, int* bad)
{
    int bad_count = 0;
    size_t pos = 0;
    int line = 1;
    size_t line_pos = 0;  // text up to here is counted in line
    UciSection* cur = nullptr;
    size_t cur_index = 0;
    auto keep = [&](std::string raw) {
        if (cur != nullptr) {
            cur->kept_lines.push_back(std::move(raw));
        } else {
            pkg->kept_lines.push_back(std::move(raw));
        }
    };
    while (pos < text.size()) {
        line += static_cast<int>(std::count(text.begin() + line_pos, text.begin() + pos, '\n'));
        line_pos = pos;
        Statement st = ScanStatement(text, pos);
        size_t next = st.end > pos ? st.end : pos + 1;
        std::string raw = TrimLineEnd(text.substr(st.begin, next - st.begin));
        pos = next;
        const char* why = st.error;
        if (why == nullptr && st.words.empty()) {
            if (st.comment) {
                keep(std::move(raw));
            }
            continue;
        }
        const std::vector<std::string>& w = st.words;
        if (why == nullptr) {
            if (w[0] == "package") {
                if (w.size() != 2) {
                    why = "bad package line";
                }
            } else if (w[0] == "config") {
                if (w.size() < 2 || w.size() > 3) {
                    why = "bad config line";
                } else if (!UciValidName(w[1])) {
                    why = "invalid section type";
                } else if (w.size() == 3 && !UciValidName(w[2])) {
                    why = "invalid section name";
                } else {
                    UciSection* found = nullptr;
                    if (w.size() == 3) {
                        for (UciSection& s : pkg->sections) {
                            if (s.name == w[2]) {
                                found = &s;
                            }
                        }
                    }
                    if (found != nullptr) {
                        found->type = w[1];
                        found->anonymous = false;
                        cur = found;
                    } else {
                        UciSection s;
                        s.type = w[1];
                        if (w.size() == 3) {
                            s.name = w[2];
                        } else {
                            s.anonymous = true;
                            size_t idx = cur_index;
                            do {
                                s.name = GeneratedName(idx++, s.type);
                            } while (UciFindSection(pkg, s.name) != nullptr);
                        }
                        pkg->sections.push_back(std::move(s));
                        cur = &pkg->sections.back();
                    }
                    ++cur_index;
                }
            } else if (w[0] == "option" || w[0] == "list") {
                if (cur == nullptr) {
                    why = "option outside a section";
                } else if (w.size() != 3) {
                    why = "bad option line";
                } else if (!UciValidName(w[1])) {
                    why = "invalid option name";
                } else {
                    UciDelta d;
                    d.cmd = w[0] == "list" ? UciCmd::kListAdd : UciCmd::kSet;
                    d.section = cur->name;
                    d.option = w[1];
                    d.value = w[2];
                    d.has_value = true;
                    UciApply(pkg, d);
                }
            } else {
                why = "unknown line";
            }
        }
        if (why != nullptr) {
            ++bad_count;
            Warn("**** <uci> %s:%d: %s, line kept as it is\n", origin ? origin : "?", line, why);
            if (st.open_quote) {
                pkg->open_quote_lines.push_back(std::move(raw));
            } else {
                keep(std::move(raw));
            }
        }
    }
    if (bad != nullptr) {
        *bad = bad_count;
    }
}

std::string UciSerialize(const UciPackage& pkg)
{
    std::string out;
    for (const std::string& k : pkg.kept_lines) {
        out += k;
        out += '\n';
    }
    for (const UciSection& s : pkg.sections) {
        out += "\nconfig ";
        out += s.type;
        if (!s.anonymous) {
            out += ' ';
            out += UciQuote(s.name);
        }
        out += '\n';
        for (const UciOption& o : s.options) {
            for (const std::string& v : o.values) {
                out += o.is_list ? "\tlist " : "\toption ";
                out += o.name;
                out += ' ';
                out += UciQuote(v);
                out += '\n';
            }
        }
        for (const std::string& k : s.kept_lines) {
            out += k;
            out += '\n';
        }
    }
    if (!pkg.open_quote_lines.empty()) {
        out += '\n';
    }
    for (const std::string& k : pkg.open_quote_lines) {
        out += k;
        out += '\n';
    }
    out += '\n';
    return out;
}

bool UciParseKey(std::string_view text, bool allow_value, UciKey* key)
{
    *key = UciKey{};
    std::string_view path = text;
    size_t eq = text.find('=');
    if (eq != std::string_view::npos) {
        if (!allow_value) {
            return false;
        }
        path = text.substr(0, eq);
        key->value = std::string(text.substr(eq + 1));
        key->has_value = true;
    }
    std::string_view parts[3];
    int count = 0;
    size_t start = 0;
    for (;;) {
        size_t dot = path.find('.', start);
        if (count == 3) {
            return false;
        }
        if (dot == std::string_view::npos) {
            parts[count++] = path.substr(start);
            break;
        }
        parts[count++] = path.substr(start, dot - start);
        start = dot + 1;
    }
    if (!UciValidPackageName(parts[0])) {
        return false;
    }
    key->package = std::string(parts[0]);
    if (count >= 2) {
        std::string type;
        long idx = 0;
        if (!UciValidName(parts[1]) && !ParseTypeRef(parts[1], &type, &idx)) {
            return false;
        }
        key->section = std::string(parts[1]);
    }
    if (count == 3) {
        if (!UciValidName(parts[2])) {
            return false;
        }
        key->option = std::string(parts[2]);
    }
    return true;
}

const UciSection* UciFindSection(const UciPackage* pkg, std::string_view ref)
{
    std::string type;
    long idx = 0;
    if (ParseTypeRef(ref, &type, &idx)) {
        std::vector<const UciSection*> of_type;
        for (const UciSection& s : pkg->sections) {
            if (s.type == type) {
                of_type.push_back(&s);
            }
        }
        long n = static_cast<long>(of_type.size());
        if (idx < 0) {
            idx += n;
        }
        return (idx >= 0 && idx < n) ? of_type[static_cast<size_t>(idx)] : nullptr;
    }
    for (const UciSection& s : pkg->sections) {
        if (s.name == ref) {
            return &s;
        }
    }
    return nullptr;
}

UciSection* UciFindSection(UciPackage* pkg, std::string_view ref)
{
    return const_cast<UciSection*>(UciFindSection(static_cast<const UciPackage*>(pkg), ref));
}

const UciOption* UciFindOption(const UciSection* sec, std::string_view name)
{
    for (const UciOption& o : sec->options) {
        if (o.name == name) {
            return &o;
        }
    }
    return nullptr;
}

UciOption* UciFindOption(UciSection* sec, std::string_view name)
{
    return const_cast<UciOption*>(UciFindOption(static_cast<const UciSection*>(sec), name));
}

std::string UciSectionRef(const UciPackage& pkg, const UciSection& sec)
{
    if (!sec.anonymous) {
        return sec.name;
    }
    int idx = 0;
    for (const UciSection& s : pkg.sections) {
        if (&s == &sec) {
            break;
        }
        if (s.type == sec.type) {
            ++idx;
        }
    }
    return "@" + sec.type + "[" + std::to_string(idx) + "]";
}

std::string UciNewAnonymousName(const UciPackage& pkg, std::string_view type)
{
    size_t idx = pkg.sections.size();
    std::string name;
    do {
        name = GeneratedName(idx++, type);
    } while (UciFindSection(&pkg, name) != nullptr);
    return name;
}

bool UciApply(UciPackage* pkg, const UciDelta& d)
{
    if (!UciValidName(d.section)) {
        return false;
    }
    UciSection* sec = UciFindSection(pkg, d.section);
    switch (d.cmd) {
    case UciCmd::kSection:
        if (!UciValidName(d.value)) {
            return false;
        }
        if (sec != nullptr) {
            sec->type = d.value;
        } else {
            UciSection s;
            s.type = d.value;
            s.name = d.section;
            pkg->sections.push_back(std::move(s));
        }
        return true;
    case UciCmd::kAddSection: {
        if (sec != nullptr || !UciValidName(d.value)) {
            return false;
        }
        UciSection s;
        s.type = d.value;
        s.name = d.section;
        s.anonymous = true;
        pkg->sections.push_back(std::move(s));
        return true;
    }
    default:
        break;
    }
    if (sec == nullptr) {
        return false;
    }
    if (d.option.empty()) {
        if (d.cmd != UciCmd::kDelete) {
            return false;
        }
        pkg->sections.erase(pkg->sections.begin() + (sec - pkg->sections.data()));
        return true;
    }
    if (!UciValidName(d.option)) {
        return false;
    }
    UciOption* opt = UciFindOption(sec, d.option);
    auto erase_opt = [&]() {
        sec->options.erase(sec->options.begin() + (opt - sec->options.data()));
    };
    switch (d.cmd) {
    case UciCmd::kSet:
        if (opt != nullptr) {
            opt->is_list = false;
            opt->values.assign(1, d.value);
        } else {
            sec->options.push_back(UciOption{d.option, false, {d.value}});
        }
        return true;
    case UciCmd::kListAdd:
        if (opt != nullptr) {
            opt->is_list = true;
            opt->values.push_back(d.value);
        } else {
            sec->options.push_back(UciOption{d.option, true, {d.value}});
        }
        return true;
    case UciCmd::kListDel: {
        if (opt == nullptr) {
            return false;
        }
        auto& v = opt->values;
        v.erase(std::remove(v.begin(), v.end(), d.value), v.end());
        if (v.empty()) {
            erase_opt();
        }
        return true;
    }
    case UciCmd::kDelete: {
        if (opt == nullptr) {
            return false;
        }
        if (d.has_value && !d.value.empty() && opt->is_list) {
            char* end = nullptr;
            long idx = strtol(d.value.c_str(), &end, 10);
            if (end == d.value.c_str() || *end != '\0' || idx < 0 ||
                idx >= static_cast<long>(opt->values.size())) {
                return false;
            }
            opt->values.erase(opt->values.begin() + idx);
            if (opt->values.empty()) {
                erase_opt();
            }
            return true;
        }
        erase_opt();
        return true;
    }
    default:
        return false;
    }
}

std::string UciDeltaLine(const std::string& package, const UciDelta& d)
{
    std::string out;
    switch (d.cmd) {
    case UciCmd::kAddSection:
        out = "+";
        break;
    case UciCmd::kDelete:
        out = "-";
        break;
    case UciCmd::kListAdd:
        out = "|";
        break;
    case UciCmd::kListDel:
        out = "~";
        break;
    default:
        break;
    }
    out += package;
    out += '.';
    out += d.section;
    if (!d.option.empty()) {
        out += '.';
        out += d.option;
    }
    if (d.has_value || d.cmd == UciCmd::kSection || d.cmd == UciCmd::kAddSection ||
        d.cmd == UciCmd::kSet || d.cmd == UciCmd::kListAdd || d.cmd == UciCmd::kListDel) {
        out += '=';
        out += UciQuote(d.value);
    }
    return out;
}

bool UciParseDeltaLine(std::string_view line, std::string* package, UciDelta* d)
{
    Statement st = ScanStatement(line, 0);
    if (st.error != nullptr || st.words.size() != 1) {
        return false;
    }
    return ParseDeltaWord(st.words[0], package, d);
}

// ---- files ------------------------------------------------------------------------------------

UciPackageStamp UciStampOf(const UciDirs& dirs, const std::string& package)
{
    UciPackageStamp s;
    s.config = StampPath(ConfigPath(dirs, package));
    s.delta = StampPath(DeltaPath(dirs, package));
    return s;
}

std::vector<UciDelta> UciReadDeltas(const UciDirs& dirs, const std::string& package)
{
    std::string path = DeltaPath(dirs, package);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return {};
    }
    std::string text;
    bool ok = LockFd(fd, LOCK_SH, path) && ReadFd(fd, path, &text) == ReadResult::kOk;
    close(fd);  // releases the lock
    if (!ok) {
        return {};
    }
    return ParseDeltaText(text, package, path);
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

int UciStage(const UciDirs& dirs, const std::string& package, const std::vector<UciDelta>& d)
{
    if (!UciValidPackageName(package)) {
        return 0;
    }
    if (d.empty()) {
        return 1;
    }
    if (!MakeDirs(dirs.save_dir, 0700)) {
        Warn("**** <uci> cannot make save folder [%s]: %s\n", dirs.save_dir.c_str(),
             strerror(errno));
        return 0;
    }
    std::string text;
    for (const UciDelta& one : d) {
        text += UciDeltaLine(package, one);
        text += '\n';
    }
    std::string path = DeltaPath(dirs, package);
    // Non-blocking: a FIFO in place of the change file fails here instead of waiting.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) {
        Warn("**** <uci> open [%s] failed: %s\n", path.c_str(), strerror(errno));
        return 0;
    }
    bool ok = LockFd(fd, LOCK_EX, path);
    if (ok) {
        ok = WriteAll(fd, text.data(), text.size());
        if (!ok) {
            Warn("**** <uci> write [%s] failed: %s\n", path.c_str(), strerror(errno));
        }
    }
    close(fd);
    return ok ? 1 : 0;
}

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

int UciRevert(const UciDirs& dirs, const std::string& package)
{
    if (!UciValidPackageName(package)) {
        return 0;
    }
    std::string path = DeltaPath(dirs, package);
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return errno == ENOENT ? 1 : 0;
    }
    bool ok = LockFd(fd, LOCK_EX, path) && ftruncate(fd, 0) == 0;
    close(fd);
    return ok ? 1 : 0;
}

namespace {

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

}  // namespace

std::vector<std::string> UciStagedPackages(const UciDirs& dirs)
{
    return ListFiles(dirs.save_dir, true);
}

std::vector<std::string> UciListPackages(const UciDirs& dirs)
{
    return ListFiles(dirs.config_dir, false);
}
