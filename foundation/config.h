// Configuration store: the operations the rest of the server calls.
//
// UCI-syntax files, one per package, in PlatformPath("/etc/config"); staged changes live in
// change files of a save folder (PlatformPath("/tmp/.uci")) shared with the `uci` command-line
// tool. Keys are "package.section.option"; anonymous sections are addressed as "@type[n]".
// Reads come from an in-memory view that reloads when a file changes. A section or option name
// with characters UCI does not allow is refused and logged.
#pragma once

#include <string>
#include <vector>

// *value = stored value, or def when missing or not a number. Returns 0 found, -1 default used.
int LIB_uci_get_int(const char* key, int* value, int def);
// One integer setting of a module's table: key, default, valid range (min..max inclusive).
struct ConfigIntSetting {
    const char* key;
    int def;
    int min;
    int max;
};
// The value of s.key: s.def when missing or not a number; s.def too when out of range, logged
// with its key as "**** <TAG> setting [KEY] = V out of range MIN..MAX, DEF used".
int ConfigReadInt(const ConfigIntSetting& s, const char* tag = "Config");
// buf = stored value cut to size-1, or def. Returns 0 found, -1 default used.
int LIB_uci_get_str(const char* key, char* buf, int size, const char* def);
// buf = all values of a list option joined by single spaces ("" when missing). 0 or -1.
int LIB_uci_get_list(const char* key, char* buf, int size);
// Stages a value (a section named in the key is created when missing). 0, or -1 refused.
int LIB_uci_set_int(const char* key, int value);
int LIB_uci_set_str(const char* key, const char* value);
// Writes the package's staged changes atomically. 0 when written (or nothing was staged).
int LIB_uci_commit(const char* package);
// Tests and tools: use other folders than the profile's (config dir, save dir); two nulls go
// back to the profile's PlatformPath("/etc/config") and PlatformPath("/tmp/.uci").
void LIB_uci_set_dirs(const char* config_dir, const char* save_dir);
// The first words for running the `uci` tool on the same store (and staged changes) as the
// library: {"uci", "-c", CONFIG_DIR, "-P", SAVE_DIR}; append the command and its arguments and
// pass the whole to PlatformRunTool (one outside text per word, never a shell).
std::vector<std::string> LIB_uci_tool_argv();
// True when name is a valid UCI section or option name ([A-Za-z0-9_]+).
bool LIB_uci_valid_name(const char* name);
