// UCI configuration files and their staged changes, shared by the library (config.cpp) and
// the `uci` command-line tool.
//
// A package is one file CONFIG_DIR/PACKAGE in UCI syntax:
//
//     config TYPE 'NAME'          a section (NAME may be left out: an anonymous section)
//         option NAME 'VALUE'     one value
//         list NAME 'VALUE'       one more entry of a list option
//     # comment
//
// Words are separated by blanks; a word may be quoted with '...' (literal) or "..." (backslash
// escapes) and quotes may span lines. Lines that do not parse (and comments) are kept verbatim
// and written back by a commit, so that a commit never destroys what the parser could not read
// (a statement whose quote never closes is written at the end of the file).
//
// Staged changes are lines appended to SAVE_DIR/PACKAGE ("delta" file), one change per line:
//     pkg.sec='type'          create the section / set its type
//     +pkg.sec='type'         add an anonymous section under its generated name
//     pkg.sec.opt='value'     set an option
//     -pkg.sec[.opt]          delete a section or an option
//     -pkg.sec.opt='N'        delete entry N (0-based) of a list option
//     |pkg.sec.opt='value'    append to a list option
//     ~pkg.sec.opt='value'    remove every entry equal to value from a list option
// Every process that uses the same save folder sees the same staged changes; a commit applies
// them to the file atomically (temporary file in the same folder, fsync, rename, fsync of the
// folder) and empties the delta file. The delta file's flock() serialises staging and commits.
//
// Anonymous sections get the generated name "cfgIIHHHH" (II position, HHHH hash of the type)
// when a file is loaded; "@type[n]" (n may be negative: -1 is the last) addresses them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

constexpr size_t kUciMaxFileBytes = 4 * 1024 * 1024;  // larger files are refused, not cut
constexpr size_t kUciMaxValueBytes = 65536;           // longer values are refused
constexpr size_t kUciMaxNameBytes = 64;               // longest package/section/option name
constexpr int kUciLockWaitMs = 5000;                  // longest wait for another writer

struct UciOption {
    std::string name;
    bool is_list = false;
    std::vector<std::string> values;  // exactly one for a plain option
};

struct UciSection {
    std::string type;
    std::string name;  // generated "cfg..." name for an anonymous section
    bool anonymous = false;
    std::vector<UciOption> options;
    std::vector<std::string> kept_lines;  // unparsed lines and comments found in this section
};

struct UciPackage {
    std::string name;
    std::vector<std::string> kept_lines;  // unparsed lines and comments before the first section
    std::vector<UciSection> sections;
    // Statements whose quote never closes: written after every section, where no quote of a
    // written value can close them and take in the lines behind.
    std::vector<std::string> open_quote_lines;
};

// A key "package[.section[.option]][=value]"; section may be "@type[n]".
struct UciKey {
    std::string package;
    std::string section;
    std::string option;
    std::string value;
    bool has_value = false;
};

enum class UciCmd { kSection, kAddSection, kSet, kDelete, kListAdd, kListDel };

// One staged change; section is a real (possibly generated) name, never "@type[n]".
struct UciDelta {
    UciCmd cmd = UciCmd::kSet;
    std::string section;
    std::string option;
    std::string value;
    bool has_value = false;
};

// Where the files live. Both folders are used as given (callers map them with PlatformPath).
struct UciDirs {
    std::string config_dir;
    std::string save_dir;
};

// Identity of the two files of a package, to tell whether a cached view is still current.
struct UciStamp {
    uint64_t dev = 0, ino = 0, size = 0;
    int64_t mtime_ns = 0, ctime_ns = 0;
    bool exists = false;
    bool operator==(const UciStamp&) const = default;
};
struct UciPackageStamp {
    UciStamp config;
    UciStamp delta;
    bool operator==(const UciPackageStamp&) const = default;
};

// Warnings of the store (bad lines, refused names, failed calls) go here; PutLogs by default.
void UciSetWarnSink(void (*sink)(const char* line));

// [A-Za-z0-9_]+, at most kUciMaxNameBytes.
bool UciValidName(std::string_view name);
// Like UciValidName, '-' also allowed (package names).
bool UciValidPackageName(std::string_view name);
// A value the files can hold: at most kUciMaxValueBytes, no control byte but tab and line ends.
bool UciValidValue(std::string_view value);

// Parses text into pkg (name set by the caller). Never fails: bad statements are kept verbatim
// in kept_lines and counted in *bad (may be null); each is reported to the warn sink with its
// line number. origin names the file in those reports.
void UciParse(std::string_view text, const char* origin, UciPackage* pkg, int* bad);
// The file text of pkg (canonical form: blank line, "config", tab-indented options).
std::string UciSerialize(const UciPackage& pkg);
// The value quoted for a file or delta line: 'it'\''s'.
std::string UciQuote(std::string_view value);

// Splits "pkg.sec.opt=value". Returns false (nothing logged) for a malformed key or a name
// with characters UCI does not allow; "@type[n]" is accepted as a section.
bool UciParseKey(std::string_view text, bool allow_value, UciKey* key);

// The section addressed by name or "@type[n]", or null.
UciSection* UciFindSection(UciPackage* pkg, std::string_view ref);
const UciSection* UciFindSection(const UciPackage* pkg, std::string_view ref);
UciOption* UciFindOption(UciSection* sec, std::string_view name);
const UciOption* UciFindOption(const UciSection* sec, std::string_view name);
// "@type[i]" of an anonymous section (for show), else its name.
std::string UciSectionRef(const UciPackage& pkg, const UciSection& sec);
// A generated name not used by any section of pkg.
std::string UciNewAnonymousName(const UciPackage& pkg, std::string_view type);

// Applies one change in memory. False when it does not apply (missing section, bad index).
bool UciApply(UciPackage* pkg, const UciDelta& d);
// The delta-file line of d (without line end) and its reverse.
std::string UciDeltaLine(const std::string& package, const UciDelta& d);
bool UciParseDeltaLine(std::string_view line, std::string* package, UciDelta* d);

// ---- files ---------------------------------------------------------------------------------
UciPackageStamp UciStampOf(const UciDirs& dirs, const std::string& package);
// Loads the committed file (missing file = empty package) and, with staged, applies the
// staged changes. 1 loaded, 0 the file exists but could not be read (pkg then empty).
int UciLoad(const UciDirs& dirs, const std::string& package, bool staged, UciPackage* pkg,
            UciPackageStamp* stamp);
// The staged changes of a package, in order.
std::vector<UciDelta> UciReadDeltas(const UciDirs& dirs, const std::string& package);
// Appends changes to the package's delta file (creating the save folder). 1 or 0.
int UciStage(const UciDirs& dirs, const std::string& package, const std::vector<UciDelta>& d);
// Applies the staged changes to the file atomically and empties the delta file. Nothing staged,
// or no change in the resulting text: nothing is written. 0 on success, -1 on failure.
int UciCommit(const UciDirs& dirs, const std::string& package);
// Drops the staged changes of a package. 1 or 0.
int UciRevert(const UciDirs& dirs, const std::string& package);
// Names of the packages that have staged changes (sorted).
std::vector<std::string> UciStagedPackages(const UciDirs& dirs);
// Names of the packages in the config folder (sorted).
std::vector<std::string> UciListPackages(const UciDirs& dirs);
