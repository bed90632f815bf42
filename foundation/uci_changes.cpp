// UCI files: staged changes. A change is one line of the package's delta file in the save
// folder (see uci_store.h); it is applied in memory by UciApply, appended by UciStage under
// the delta file's flock, and dropped by UciRevert.
//
// Threads: any; processes share the delta file, whose flock serialises staging and commits.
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

namespace ucistore {

// Staged changes travel between text and memory here. Going out, UciStage turns each UciDelta into
// a line through UciDeltaLine and appends the lines under an exclusive lock. Coming back,
// UciReadDeltas takes a shared lock, reads the file and hands the text to ParseDeltaText, which
// splits it with ScanStatement and decodes each word with ParseDeltaWord. UciApply then carries
// out one decoded change on a UciPackage in memory and touches no file. Changes must be applied in
// file order, since later ones may build on sections or values made by earlier ones.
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
    // A change must name its section outright. An "@type[n]" reference counts positions, so it
    // could point at another section once earlier changes have been applied.
    if (!UciParseKey(word, true, &key) || key.section.empty() || key.section[0] == '@') {
        return false;
    }
    *package = key.package;
    d->section = key.section;
    d->option = key.option;
    d->value = key.value;
    d->has_value = key.has_value;
    // The prefix picks the command and each case checks the parts it needs. For example
    // |net.lan.dns='a b' reaches here as one unquoted word and becomes kListAdd with the value "a
    // b". Only a delete may come without a value.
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
        // Without a prefix the option decides: net.lan=iface sets the section's type,
        // net.lan.mtu=1500 sets an option.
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
        // The scan must move forward even if no end was found, or this loop would not finish.
        // After an error st.end lies behind the bad line, so the following lines are still read.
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
}  // namespace ucistore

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
        // An existing section only changes its type; its options and its place in the file stay.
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
        // A taken name is refused, so applying the same add twice does not create a second
        // section.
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
        // The pointer is turned into an index for erase; sec and any other pointer to this or a
        // later section is invalid afterwards.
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
            // Setting a list replaces all its values with the single new one.
            opt->is_list = false;
            opt->values.assign(1, d.value);
        } else {
            sec->options.push_back(UciOption{d.option, false, {d.value}});
        }
        return true;
    case UciCmd::kListAdd:
        if (opt != nullptr) {
            // A plain option becomes a list and keeps its old value first: 'x' plus an added 'y'
            // gives x, y. Duplicates are not filtered.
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
        // Every equal value goes, and finding none still counts as success. An option left without
        // values is removed, since UciSerialize would write no line for it.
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
        // On a list, a delete's value is a zero-based index, not text to match: 1 on a, b, c
        // leaves a, c. Trailing characters, negative numbers and indexes past the end are refused.
        // With no value, an empty one, or a plain option, the whole option is erased below.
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

// Inverse of ParseDeltaWord: deleting index 2 of a list gives -net.lan.dns='2'. The value is
// quoted, so blanks and line feeds in it stay within one statement. The closing line feed is left
// to UciStage.
std::string UciDeltaLine(const std::string& package, const UciDelta& d)
{
    // One prefix character; appended rather than assigned from a literal, which g++ 12 at -O2
    // misreads as an overlapping copy.
    char prefix = 0;
    switch (d.cmd) {
    case UciCmd::kAddSection:
        prefix = '+';
        break;
    case UciCmd::kDelete:
        prefix = '-';
        break;
    case UciCmd::kListAdd:
        prefix = '|';
        break;
    case UciCmd::kListDel:
        prefix = '~';
        break;
    default:
        break;
    }
    std::string out;
    if (prefix != 0) {
        out.push_back(prefix);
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

// Reads only the first statement of line and reports the package it names without comparing it to
// anything. On false the outputs may be partly filled.
bool UciParseDeltaLine(std::string_view line, std::string* package, UciDelta* d)
{
    Statement st = ScanStatement(line, 0);
    if (st.error != nullptr || st.words.size() != 1) {
        return false;
    }
    return ParseDeltaWord(st.words[0], package, d);
}
std::vector<UciDelta> UciReadDeltas(const UciDirs& dirs, const std::string& package)
{
    std::string path = DeltaPath(dirs, package);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return {};
    }
    std::string text;
    // The shared lock keeps a half-appended block from being read. A failed lock or read gives the
    // same empty result as a missing file.
    bool ok = LockFd(fd, LOCK_SH, path) && ReadFd(fd, path, &text) == ReadResult::kOk;
    close(fd);  // releases the lock
    if (!ok) {
        return {};
    }
    return ParseDeltaText(text, package, path);
}

int UciStage(const UciDirs& dirs, const std::string& package, const std::vector<UciDelta>& d)
{
    if (!UciValidPackageName(package)) {
        return 0;
    }
    // Nothing to stage is a success and creates neither folder nor file.
    if (d.empty()) {
        return 1;
    }
    if (!MakeDirs(dirs.save_dir, 0700)) {
        Warn("**** <uci> cannot make save folder [%s]: %s\n", dirs.save_dir.c_str(),
             strerror(errno));
        return 0;
    }
    // All lines are built before the file is opened, so they go out as one block under one lock.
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
int UciRevert(const UciDirs& dirs, const std::string& package)
{
    if (!UciValidPackageName(package)) {
        return 0;
    }
    std::string path = DeltaPath(dirs, package);
    // No O_CREAT: with no delta file there is nothing to drop, which counts as success. The file
    // is emptied and not unlinked, because a process waiting for the lock on a removed file would
    // go on to write where nobody reads.
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return errno == ENOENT ? 1 : 0;
    }
    bool ok = LockFd(fd, LOCK_EX, path) && ftruncate(fd, 0) == 0;
    close(fd);
    return ok ? 1 : 0;
}
std::vector<std::string> UciStagedPackages(const UciDirs& dirs)
{
    return ListFiles(dirs.save_dir, true);
}
