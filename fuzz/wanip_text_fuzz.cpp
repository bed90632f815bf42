// Fuzz target for the texts of the WAN check and DDNS paths: the check server's reply, the
// look-up tool's output, the DDNS reply and an endpoint setting. The first byte picks one.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/log.h"
#include "netsvc/ddns.h"
#include "netsvc/wanip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool quiet = [] {
        ConsolePutEnable(0);
        return true;
    }();
    (void)quiet;
    if (size == 0) {
        return 0;
    }
    std::vector<char> t(data + 1, data + size);  // no terminator: lengths only
    char out[16];
    switch (data[0] % 4) {
        case 0:
            (void)WanIpFromReply(t.data(), t.size(), out);
            break;
        case 1:
            (void)NsLookUpParseOutput(t.data(), t.size(), "127.0.0.1", out);
            break;
        case 2:
            (void)DdnsReplyOk(t.data(), t.size());
            break;
        default: {
            std::string s(t.begin(), t.end());
            char host[64];
            int port = 0;
            (void)NetEndpointParse(s.c_str(), host, sizeof host, &port);
            break;
        }
    }
    return 0;
}
