// Fuzz target for the text and time helpers that take peer and client bytes: pattern search,
// decimal reading, trimming, the IPv4 checks, the date-text reader and the hex dump.
// The first input byte picks the helper's mode (direction, layout, count); the rest is the
// text. Every helper gets exactly the bytes of the input (copies without a terminator where a
// helper takes a length), so ASan sees any read past them.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/text.h"
#include "foundation/log.h"
#include "foundation/socket.h"
#include "foundation/time_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool quiet = [] {
        ConsolePutEnable(0);  // no console output per input
        return true;
    }();
    (void)quiet;
    if (size == 0) {
        return 0;
    }
    const uint8_t mode = data[0];
    const uint8_t* body = data + 1;
    const size_t n = size - 1;

    // Length-taking helpers on an exact-size heap copy.
    std::vector<uint8_t> exact(body, body + n);
    int pattern_len = int(mode % 8);
    if (size_t(pattern_len) <= n) {
        int pos = FindStrFromBuf(exact.data(), int(n), exact.data() + n - size_t(pattern_len),
                                 pattern_len, mode & 0x80);
        if (pos >= 0 && (pattern_len == 0 || size_t(pos) + size_t(pattern_len) > n)) {
            __builtin_trap();
        }
    }
    static const uint8_t kStartCode[4] = {0, 0, 0, 1};
    FindStrFromBuf(exact.data(), int(n), kStartCode, 4, mode & 1);
    // StrToInt reads at most n characters (or up to a NUL): n never beyond the bytes here.
    int count = int(mode % 40) - 4;
    if (count > int(n)) {
        count = int(n);
    }
    (void)StrToInt(reinterpret_cast<const char*>(exact.data()), count);
    if (n <= 256) {
        HexDumpBytes(exact.data(), int(n));
    }

    // Text helpers on a terminated copy.
    std::string text(reinterpret_cast<const char*>(body), n);
    std::vector<char> c(text.begin(), text.end());
    c.push_back('\0');
    (void)StrLen(c.data());
    (void)StrIsDigital(c.data());
    (void)CheckStrIsIp(c.data());
    if (n <= 64) {
        (void)CheckStrIsIpRegExp(c.data());  // prints each text: keep them short
    }
    time_t t = 0;
    (void)DateTimeStrToTime(c.data(), &t, int(mode % 5));
    char out[30];
    ToolGetTimeStrSet(t, int(mode % 7), out, sizeof out);
    std::vector<char> d = c;
    int len = StrTrimLineEnd(d.data());
    if (len < 0 || size_t(len) > n) {
        __builtin_trap();
    }
    StrTrimSpaceEnd(d.data());
    StrToUpper(d.data());
    char small[8];
    StrCopyN(small, c.data(), sizeof small);
    return 0;
}
