// Fuzz target for what the log does to peer text: the secret mask of every line (through
// PutLogs and PutLogs0, into the test hook, with the stamp and the 4096-byte line cut), the
// stand-alone mask and the control-byte escaping. Checks the promises of each: no mask grows a
// text beyond twice its size, an escaped text holds no control byte and unescapes to its source.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "foundation/log.h"

namespace {

// The escaping undone; "" for a malformed escape (never made by LogEscapePeerText).
std::string Unescape(const std::string& s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\') {
            out += s[i];
        } else if (i + 1 < s.size() && s[i + 1] == '\\') {
            out += '\\';
            ++i;
        } else if (i + 3 < s.size() && s[i + 1] == 'x') {
            out += char(std::strtol(s.substr(i + 2, 2).c_str(), nullptr, 16));
            i += 3;
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool quiet = [] {
        ConsolePutEnable(0);
        LogSetTestHook([](std::string_view line) {
            if (line.size() > 4095) {
                std::abort();   // a line never exceeds the formatting buffer
            }
        });
        return true;
    }();
    (void)quiet;
    std::string text(reinterpret_cast<const char*>(data), size);
    std::string masked = LogMaskSecrets(text);
    if (masked.size() > text.size() * 2) {
        std::abort();
    }
    std::string escaped = LogEscapePeerText(text);
    for (char c : escaped) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            std::abort();
        }
    }
    if (Unescape(escaped) != text) {
        std::abort();
    }
    LogPeerText cut(text.c_str());
    if (std::strlen(cut.c_str()) > kLogPeerTextMax * 4) {
        std::abort();
    }
    std::string line = text.substr(0, text.find('\0'));
    PutLogs("<Fuzz> %s\n", line.c_str());
    PutLogs0("%s", line.c_str());
    return 0;
}
