// Internal to the configuration store's files (uci_store.cpp: files, stamps, loading;
// uci_parse.cpp: parser and writer; uci_changes.cpp: staged changes; uci_commit.cpp: the atomic
// commit): the store's file-scope state in one record and the helpers the files share.
// Not for other modules: they use uci_store.h.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "foundation/uci_store.h"

namespace ucistore {
// The default warn sink: PutLogs.
void DefaultWarn(const char* line);
}  // namespace ucistore

// The store's state: the warn sink (set once at start, before other threads run; null drops
// the warnings).
struct UciStoreState {
    void (*warn)(const char* line) = ucistore::DefaultWarn;
};
extern UciStoreState gUciStore;

namespace ucistore {

// ---- uci_store.cpp
// Reports one warning line to the sink.
void Warn(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
enum class ReadResult { kOk, kMissing, kError };
ReadResult ReadFd(int fd, const std::string& path, std::string* out);
ReadResult ReadFile(const std::string& path, std::string* out);
bool WriteAll(int fd, const char* p, size_t n);
bool MakeDirs(const std::string& dir, mode_t mode);
bool LockFd(int fd, int op, const std::string& path);
std::string DeltaPath(const UciDirs& dirs, const std::string& package);
std::string ConfigPath(const UciDirs& dirs, const std::string& package);
UciStamp StampPath(const std::string& path);
std::vector<std::string> ListFiles(const std::string& dir, bool non_empty);

// ---- uci_parse.cpp
// One statement of a file: its words, or an error; [begin, end) is its source text.
struct Statement {
    std::vector<std::string> words;
    size_t begin = 0;
    size_t end = 0;
    bool comment = false;  // the statement holds a comment
    bool open_quote = false;  // error: a quote that nothing behind it closes
    const char* error = nullptr;
};
// Scans one statement starting at pos (quotes may span lines).
Statement ScanStatement(std::string_view t, size_t pos);

// ---- uci_changes.cpp
bool ParseDeltaWord(std::string_view word, std::string* package, UciDelta* d);
std::vector<UciDelta> ParseDeltaText(std::string_view text, const std::string& package,
                                     const std::string& origin);

}  // namespace ucistore
