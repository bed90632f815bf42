// `uci`: command-line tool over the configuration store (UCI syntax files, staged changes in a
// save folder shared with the server's library, atomic commits).
//
//   uci [-c CONFDIR] [-P SAVEDIR] [-q] COMMAND [ARGS]
//     get      pkg.sec[.opt]              value (list entries joined by spaces) or section type
//     set      pkg.sec=type | pkg.sec.opt=value
//     add      pkg type                   new anonymous section, prints its name
//     add_list pkg.sec.opt=value
//     del_list pkg.sec.opt=value          removes every entry equal to value
//     delete   pkg.sec[.opt[=N]]          N: 0-based position of a list entry
//     show     [pkg[.sec[.opt]]]
//     changes  [pkg]
//     commit   [pkg]
//     revert   pkg
// Sections may be given as @type[n]. Exit status 0 on success, 1 with a message on stderr.
// Single-threaded; each run loads the files it needs and exits. Messages of the store go to
// stderr (standard output carries only the answer).
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/log.h"
#include "foundation/platform.h"
#include "foundation/uci_store.h"

namespace {

// Set by -q in main and read by Fail and WarnToStderr at the moment each prints, so it silences
// messages but never changes an exit status.
bool gQuiet = false;

// Sink that main hands to the store for its warnings. It adds no newline, so the text is written
// exactly as the store passes it.
void WarnToStderr(const char* line)
{
    if (!gQuiet) {
        fputs(line, stderr);
    }
}

// Returns 1 even when quiet, so a command can end with "return Fail(...)" and the exit status
// still shows the failure.
int Fail(const char* what)
{
    if (!gQuiet) {
        fprintf(stderr, "uci: %s\n", what);
    }
    return 1;
}

// Ignores gQuiet: a malformed command line prints this text even after -q.
void Usage()
{
    fputs("Usage: uci [-c <confdir>] [-P <savedir>] [-q] <command> [<arguments>]\n"
          "Commands:\n"
          "\tget      <config>.<section>[.<option>]\n"
          "\tset      <config>.<section>[.<option>]=<value>\n"
          "\tadd      <config> <section-type>\n"
          "\tadd_list <config>.<section>.<option>=<string>\n"
          "\tdel_list <config>.<section>.<option>=<string>\n"
          "\tdelete   <config>.<section>[.<option>[=<index>]]\n"
          "\tshow     [<config>[.<section>[.<option>]]]\n"
          "\tchanges  [<config>]\n"
          "\tcommit   [<config>]\n"
          "\trevert   <config>\n",
          stderr);
}

// With quoted set, each entry goes through UciQuote on its own before the spaces are added, which
// keeps entries apart from each other. Get passes false and prints raw text, so there an entry
// containing a space looks the same as two entries.
std::string Joined(const UciOption& o, bool quoted)
{
    std::string out;
    for (size_t i = 0; i < o.values.size(); ++i) {
        if (i > 0) {
            out += ' ';
        }
        out += quoted ? UciQuote(o.values[i]) : o.values[i];
    }
    return out;
}

// With only_option null it prints the type line and then every option; otherwise just the matching
// option, without the type line. A name that matches nothing prints nothing, so Show checks that
// the option exists before calling.
void ShowSection(const UciPackage& p, const UciSection& s, const char* only_option)
{
    std::string ref = p.name + "." + UciSectionRef(p, s);
    if (only_option == nullptr) {
        printf("%s=%s\n", ref.c_str(), s.type.c_str());
    }
    for (const UciOption& o : s.options) {
        if (only_option == nullptr || o.name == only_option) {
            printf("%s.%s=%s\n", ref.c_str(), o.name.c_str(), Joined(o, true).c_str());
        }
    }
}

// Renders one staged change as a line. For package net, section lan, option mtu, a set gives
// net.lan.mtu= and the quoted value, a delete gives -net.lan.mtu, and list changes use += or -=.
// When the option is empty, the key stops at the section.
std::string ChangeText(const std::string& pkg, const UciDelta& d)
{
    std::string key = pkg + "." + d.section + (d.option.empty() ? "" : "." + d.option);
    switch (d.cmd) {
    case UciCmd::kSection:
    case UciCmd::kAddSection:
    case UciCmd::kSet:
        return key + "=" + UciQuote(d.value);
    case UciCmd::kDelete:
        return "-" + key;
    case UciCmd::kListAdd:
        return key + "+=" + UciQuote(d.value);
    case UciCmd::kListDel:
        return key + "-=" + UciQuote(d.value);
    }
    // Reached only if cmd holds none of the values listed above; the bare key is then the answer.
    return key;
}

// One command per method, with the return value serving as the process exit status; Load and
// PackagesOf are helpers that return bool. The directories are the only state, and main must fill
// them in before calling a command.
struct Tool {
    UciDirs dirs;

    // Loads the package of key with staged changes; false when the package cannot be read.
    bool Load(const std::string& package, UciPackage* p)
    {
        // Only a result of 1 counts as loaded; callers turn any other result into "I/O error".
        return UciLoad(dirs, package, true, p, nullptr) == 1;
    }

    int Get(const char* arg)
    {
        UciKey k;
        if (!UciParseKey(arg, false, &k) || k.section.empty()) {
            return Fail("Invalid argument");
        }
        UciPackage p;
        if (!Load(k.package, &p)) {
            return Fail("I/O error");
        }
        // The pointer refers into p, so p has to stay alive and unmodified while s is in use.
        const UciSection* s = UciFindSection(&p, k.section);
        if (s == nullptr) {
            return Fail("Entry not found");
        }
        if (k.option.empty()) {
            printf("%s\n", s->type.c_str());
            return 0;
        }
        const UciOption* o = UciFindOption(s, k.option);
        if (o == nullptr) {
            return Fail("Entry not found");
        }
        printf("%s\n", Joined(*o, false).c_str());
        return 0;
    }

    // set, add_list, del_list, delete: one staged change against the current view.
    int Change(const std::string& cmd, const char* arg)
    {
        UciKey k;
        if (!UciParseKey(arg, true, &k) || k.section.empty()) {
            return Fail("Invalid argument");
        }
        // Checked for all four commands before anything is loaded, so a rejected value leaves the
        // save folder untouched.
        if (!UciValidValue(k.value)) {
            return Fail("Invalid argument");
        }
        UciPackage p;
        if (!Load(k.package, &p)) {
            return Fail("I/O error");
        }
        const UciSection* s = UciFindSection(&p, k.section);
        // The parts common to all commands are copied from the key here; the branches below add
        // cmd and the section name, and some return early without staging anything.
        UciDelta d;
        d.option = k.option;
        d.value = k.value;
        d.has_value = k.has_value;
        if (cmd == "set") {
            if (!k.has_value) {
                return Fail("Invalid argument");
            }
            if (k.option.empty()) {
                if (!UciValidName(k.value)) {
                    return Fail("Invalid argument");
                }
                // A plain name that is not found creates a new section, but an @type[n] reference
                // only points at an existing one and gives no name to create.
                if (s == nullptr && k.section[0] == '@') {
                    return Fail("Entry not found");
                }
                // The section already has this type, so the command succeeds without staging a
                // change.
                if (s != nullptr && s->type == k.value) {
                    return 0;
                }
                d.cmd = UciCmd::kSection;
                // An existing section is staged under its own name rather than the reference
                // typed, so an @type[n] argument is resolved once, against the view loaded here.
                d.section = s != nullptr ? s->name : k.section;
            } else {
                if (s == nullptr) {
                    return Fail("Entry not found");
                }
                const UciOption* o = UciFindOption(s, k.option);
                // Only a plain option counts as unchanged. A list whose single entry equals the
                // value is still staged.
                if (o != nullptr && !o->is_list && o->values.size() == 1 &&
                    o->values[0] == k.value) {
                    return 0;  // unchanged: nothing staged
                }
                d.cmd = UciCmd::kSet;
                d.section = s->name;
            }
        } else if (cmd == "add_list" || cmd == "del_list") {
            if (!k.has_value || k.option.empty()) {
                return Fail("Invalid argument");
            }
            if (s == nullptr) {
                return Fail("Entry not found");
            }
            // Removing from an option that does not exist succeeds with nothing staged, whereas a
            // missing section is an error.
            if (cmd == "del_list" && UciFindOption(s, k.option) == nullptr) {
                return 0;
            }
            d.cmd = cmd == "add_list" ? UciCmd::kListAdd : UciCmd::kListDel;
            d.section = s->name;
        } else {  // delete
            if (s == nullptr) {
                return Fail("Entry not found");
            }
            d.cmd = UciCmd::kDelete;
            d.section = s->name;
            if (!k.option.empty()) {
                const UciOption* o = UciFindOption(s, k.option);
                if (o == nullptr) {
                    return Fail("Entry not found");
                }
                if (k.has_value && !k.value.empty()) {
                    // The delete is tried on a copy to learn whether the list has an entry at that
                    // position. The copy is then dropped: s and o still point into p, and only the
                    // delta d is staged.
                    UciPackage trial = p;
                    if (!o->is_list || !UciApply(&trial, d)) {
                        return Fail("Entry not found");
                    }
                }
            } else if (k.has_value) {
                // An index makes sense only for an option, so pkg.sec=N is refused.
                return Fail("Invalid argument");
            }
        }
        if (!UciStage(dirs, k.package, {d})) {
            return Fail("I/O error");
        }
        return 0;
    }

    int Add(const char* package, const char* type)
    {
        if (!UciValidPackageName(package) || !UciValidName(type)) {
            return Fail("Invalid argument");
        }
        UciPackage p;
        if (!Load(package, &p)) {
            return Fail("I/O error");
        }
        UciDelta d;
        d.cmd = UciCmd::kAddSection;
        // The name is chosen against the loaded view, which includes staged changes, so sections
        // added by earlier uncommitted runs are taken into account.
        d.section = UciNewAnonymousName(p, type);
        d.value = type;
        d.has_value = true;
        if (!UciStage(dirs, package, {d})) {
            return Fail("I/O error");
        }
        // Printed only after staging succeeded, so a script that captures the output never gets
        // the name of a section that was not stored.
        printf("%s\n", d.section.c_str());
        return 0;
    }

    int Show(const char* arg)
    {
        std::vector<std::string> packages;
        UciKey k;
        if (arg != nullptr) {
            if (!UciParseKey(arg, false, &k)) {
                return Fail("Invalid argument");
            }
            packages.push_back(k.package);
        } else {
            packages = UciListPackages(dirs);
            // Adds packages that have staged changes but were not in the first list. With a and b
            // listed and b and c staged, the result is a, b, c, and b is shown once.
            for (const std::string& s : UciStagedPackages(dirs)) {
                bool seen = false;
                for (const std::string& q : packages) {
                    seen = seen || q == s;
                }
                if (!seen) {
                    packages.push_back(s);
                }
            }
        }
        for (const std::string& name : packages) {
            UciPackage p;
            if (!Load(name, &p)) {
                // Ends the whole command; packages printed before this one stay on the output.
                return Fail("I/O error");
            }
            // Without an argument k keeps its empty section, so this branch serves both a bare
            // package name and the full listing.
            if (k.section.empty()) {
                for (const UciSection& s : p.sections) {
                    ShowSection(p, s, nullptr);
                }
                continue;
            }
            const UciSection* s = UciFindSection(&p, k.section);
            if (s == nullptr || (!k.option.empty() && UciFindOption(s, k.option) == nullptr)) {
                return Fail("Entry not found");
            }
            ShowSection(p, *s, k.option.empty() ? nullptr : k.option.c_str());
        }
        return 0;
    }

    // The named package, or every package with staged changes; false for an invalid name.
    bool PackagesOf(const char* package, std::vector<std::string>* packages)
    {
        if (package == nullptr) {
            *packages = UciStagedPackages(dirs);
            return true;
        }
        // Only the form of the name is checked; a valid name is passed on even if nothing is
        // staged for it.
        if (!UciValidPackageName(package)) {
            return false;
        }
        packages->assign(1, package);
        return true;
    }

    // Prints the staged deltas in the order UciReadDeltas returns them and does not load the
    // packages themselves.
    int Changes(const char* package)
    {
        std::vector<std::string> packages;
        if (!PackagesOf(package, &packages)) {
            return Fail("Invalid argument");
        }
        for (const std::string& name : packages) {
            for (const UciDelta& d : UciReadDeltas(dirs, name)) {
                printf("%s\n", ChangeText(name, d).c_str());
            }
        }
        return 0;
    }

    int Commit(const char* package)
    {
        std::vector<std::string> packages;
        if (!PackagesOf(package, &packages)) {
            return Fail("Invalid argument");
        }
        // A failed package does not stop the loop: the others are still committed, each failure
        // prints its own message, and the status ends as 1 if at least one failed.
        int rc = 0;
        for (const std::string& name : packages) {
            if (UciCommit(dirs, name) != 0) {
                rc = Fail("I/O error");
            }
        }
        return rc;
    }

    int Revert(const char* arg)
    {
        UciKey k;
        // Only a whole package can be reverted; a key that names a section is refused.
        if (!UciParseKey(arg, false, &k) || !k.section.empty()) {
            return Fail("Invalid argument");
        }
        return UciRevert(dirs, k.package) ? 0 : Fail("I/O error");
    }
};

}  // namespace

int main(int argc, char** argv)
{
    ConsolePutEnable(0);
    // Installed before the options are parsed, yet -q still applies because the sink reads gQuiet
    // on each call.
    UciSetWarnSink(WarnToStderr);
    Tool tool;
    tool.dirs.config_dir = PlatformPath("/etc/config");
    tool.dirs.save_dir = PlatformPath("/tmp/.uci");
    int i = 1;
    // Options must come before the command. The loop stops at the first argument that does not
    // start with '-', and a lone "-" is taken as the command.
    for (; i < argc && argv[i][0] == '-' && argv[i][1] != '\0'; ++i) {
        std::string opt = argv[i];
        // -p acts the same as -P. When the directory is missing at the end of the line, the test
        // fails and the argument falls through to the usage text.
        if ((opt == "-c" || opt == "-P" || opt == "-p") && i + 1 < argc) {
            std::string dir = argv[++i];
            // Trailing slashes are removed but the root is kept: /tmp/x// becomes /tmp/x, and /
            // stays /.
            while (dir.size() > 1 && dir.back() == '/') {
                dir.pop_back();
            }
            (opt == "-c" ? tool.dirs.config_dir : tool.dirs.save_dir) = dir;
        } else if (opt == "-q") {
            gQuiet = true;
        } else if (opt == "-X" || opt == "-n" || opt == "-N" || opt == "-S") {
            // accepted for compatibility; names are always shown as @type[n]
        } else {
            Usage();
            return 1;
        }
    }
    if (i >= argc) {
        Usage();
        return 1;
    }
    std::string cmd = argv[i++];
    // Arguments left after the command. Each test below requires an exact or maximum count, so a
    // wrong number falls through to Usage just like an unknown command, and a0 and a1 are null
    // only where the method accepts null.
    int nargs = argc - i;
    const char* a0 = nargs > 0 ? argv[i] : nullptr;
    const char* a1 = nargs > 1 ? argv[i + 1] : nullptr;
    if (cmd == "get" && nargs == 1) {
        return tool.Get(a0);
    }
    if ((cmd == "set" || cmd == "add_list" || cmd == "del_list" || cmd == "delete") &&
        nargs == 1) {
        return tool.Change(cmd, a0);
    }
    if (cmd == "add" && nargs == 2) {
        return tool.Add(a0, a1);
    }
    if (cmd == "show" && nargs <= 1) {
        return tool.Show(a0);
    }
    if (cmd == "changes" && nargs <= 1) {
        return tool.Changes(a0);
    }
    if (cmd == "commit" && nargs <= 1) {
        return tool.Commit(a0);
    }
    if (cmd == "revert" && nargs == 1) {
        return tool.Revert(a0);
    }
    Usage();
    return 1;
}
