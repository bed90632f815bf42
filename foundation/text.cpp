// Text and byte helpers: null-safe length, bounded decimal reading, pattern search, hex dump,
// trimming and the whole-file loader.
//
// Threads: any; no shared state. Every helper takes lengths from untrusted peers at face value
// only after checking them against the buffer it was given.
#include "foundation/text.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/log.h"

namespace {

// Independent helpers with no data passed between them; callers combine them as needed. Arguments
// are checked before use, so a null input gives a fixed result instead of being dereferenced.
// Trimming and upper-casing edit the caller's text in place and never lengthen it. The file loader
// is the one helper that hands out memory, and its caller must free it.
constexpr int kStrToIntWorkChars = 32;
constexpr long kFileLoadMaxBytes = 256L * 1024 * 1024;  // no file the server loads is larger
constexpr int kHexBytesPerLine = 16;

}  // namespace

int StrLen(const char* s)
{
    if (s == nullptr) {
        return 0;
    }
    size_t n = strlen(s);
    return n > size_t(INT_MAX) ? INT_MAX : int(n);
}

int StrToInt(const char* s, int n)
{
    if (s == nullptr || n <= 0) {
        return 0;
    }
    // strtol needs a terminator, which s may lack within n characters, so the digits are parsed
    // from a zeroed copy with one spare byte. "12345" with n = 3 gives 123.
    char work[kStrToIntWorkChars + 1];
    memset(work, 0, sizeof work);
    size_t take = strnlen(s, size_t(n < kStrToIntWorkChars ? n : kStrToIntWorkChars));
    memcpy(work, s, take);
    errno = 0;
    // Leading white space and a sign are accepted and parsing stops at the first other character:
    // "12ab" gives 12, "abc" gives 0. An overflowing number comes back as LONG_MAX or LONG_MIN,
    // which the checks below turn into the int limits.
    long v = strtol(work, nullptr, 10);
    if (v > INT_MAX) {
        return INT_MAX;
    }
    if (v < INT_MIN) {
        return INT_MIN;
    }
    return int(v);
}

int FindStrFromBuf(const void* buf, int buf_len, const void* pattern, int pattern_len,
                   int direction)
{
    if (buf == nullptr || pattern == nullptr || buf_len <= 0 || pattern_len <= 0 ||
        pattern_len > buf_len) {
        return -1;
    }
    const uint8_t* b = static_cast<const uint8_t*>(buf);
    const uint8_t* p = static_cast<const uint8_t*>(pattern);
    if (direction == 0) {
        const void* hit = memmem(b, size_t(buf_len), p, size_t(pattern_len));
        return hit ? int(static_cast<const uint8_t*>(hit) - b) : -1;
    }
    // Starts at the last position where the whole pattern still fits, so memcmp stays inside buf:
    // 10 bytes and a pattern of 4 start at 6.
    for (int pos = buf_len - pattern_len; pos >= 0; --pos) {
        if (b[pos] == p[0] && memcmp(b + pos, p, size_t(pattern_len)) == 0) {
            return pos;
        }
    }
    return -1;
}

void HexDumpBytes(const void* buf, int len)
{
    if (buf == nullptr || len <= 0) {
        return;
    }
    const uint8_t* b = static_cast<const uint8_t*>(buf);
    PutLogs("%s", "--------------  -----------------------------------------------  "
                  "----------------\n");
    for (int off = 0; off < len; off += kHexBytesPerLine) {
        // 15 + 16*3 + 2 + 16 + 1 + NUL fits well within 128.
        char line[128];
        int pos = snprintf(line, sizeof line, "%5d %08lx  ", off, static_cast<unsigned long>(off));
        int in_line = len - off < kHexBytesPerLine ? len - off : kHexBytesPerLine;
        for (int i = 0; i < kHexBytesPerLine; ++i) {
            if (i < in_line) {
                pos += snprintf(line + pos, sizeof line - size_t(pos), "%02x ", b[off + i]);
            } else {
                // Blanks as wide as a hex pair keep the text column aligned on a short last line:
                // 20 bytes leave 12 such gaps on the second.
                pos += snprintf(line + pos, sizeof line - size_t(pos), "   ");
            }
        }
        line[pos++] = ' ';
        line[pos++] = ' ';
        for (int i = 0; i < in_line; ++i) {
            uint8_t c = b[off + i];
            line[pos++] = (c >= 32 && c <= 126) ? char(c) : '.';
        }
        line[pos++] = '\n';
        line[pos] = '\0';
        PutLogs("%s", line);  // the dumped bytes are text, never a format
    }
}

int StrTrimLineEnd(char* s)
{
    if (s == nullptr) {
        return 0;
    }
    size_t len = strlen(s);
    // The order matters: "abc\r\n" loses both characters, while "abc\n\r" loses just the '\r'. At
    // most one of each is removed.
    if (len > 0 && s[len - 1] == '\n') {
        s[--len] = '\0';
    }
    if (len > 0 && s[len - 1] == '\r') {
        s[--len] = '\0';
    }
    return len > size_t(INT_MAX) ? INT_MAX : int(len);
}

void StrTrimSpaceEnd(char* s)
{
    if (s == nullptr) {
        return;
    }
    size_t len = strlen(s);
    // The first character is always kept, so a text of three spaces becomes one space. Tabs stay.
    while (len > 1 && s[len - 1] == ' ') {
        s[--len] = '\0';
    }
}

void StrToUpper(char* s)
{
    if (s == nullptr) {
        return;
    }
    for (; *s; ++s) {
        if (*s >= 'a' && *s <= 'z') {
            *s = char(*s - 'a' + 'A');
        }
    }
}

// A sign, blank or decimal point gives false. Since "" passes, a caller that needs a number must
// check for emptiness separately.
bool StrIsDigital(const char* s)
{
    if (s == nullptr) {
        return true;
    }
    for (; *s; ++s) {
        if (*s < '0' || *s > '9') {
            return false;
        }
    }
    return true;
}

char* FileLoadMemory(const char* path, long* size)
{
    if (size != nullptr) {
        *size = 0;
    }
    if (path == nullptr) {
        return nullptr;
    }
    // Non-blocking open: a FIFO without a writer (or a device) must not hold the caller; only
    // regular files are read.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return nullptr;
    }
    struct stat st;
    // Checking the open descriptor, not the path, ensures that the file examined is the one read.
    // An empty file is refused like an unreadable one.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
        st.st_size > kFileLoadMaxBytes) {
        close(fd);
        return nullptr;
    }
    long want = long(st.st_size);
    // One extra zero byte so that text files can be used as C texts.
    char* data = static_cast<char*>(malloc(size_t(want) + 1));
    if (data == nullptr) {
        close(fd);
        return nullptr;
    }
    long got = 0;
    while (got < want) {
        ssize_t r = read(fd, data + got, size_t(want - got));
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            break;
        }
        got += long(r);
    }
    close(fd);
    // A file that shrank after fstat, or a read error, discards the partial data; *size is still 0
    // then.
    if (got != want) {
        free(data);
        return nullptr;
    }
    data[want] = '\0';
    if (size != nullptr) {
        *size = want;
    }
    return data;
}

char* StrCopyN(char* dst, const char* src, size_t size)
{
    if (dst == nullptr || size == 0) {
        return dst;
    }
    // One byte is reserved for the terminator: size 4 and "abcdef" give "abc". A null src gives
    // "".
    size_t n = src ? strnlen(src, size - 1) : 0;
    if (n > 0) {
        memcpy(dst, src, n);
    }
    dst[n] = '\0';
    return dst;
}
