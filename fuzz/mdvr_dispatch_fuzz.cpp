// Whole datagram handling on arbitrary bytes, as the receive thread does it: VCP or MDVR,
// acknowledgement, conversion, dispatch to every handler, renewal of the bound-device table.
// Runs in a throw-away sandbox (configuration writes go there); replies go to a closed socket.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <vector>

#include "foundation/log.h"
#include "foundation/config.h"
#include "foundation/database.h"
#include "foundation/platform.h"
#include "vcp/bind_manager.h"

namespace {

std::string gRoot;

void RemoveRoot()
{
    if (!gRoot.empty()) {
        PlatformRunTool({"rm", "-rf", gRoot});
    }
}

struct Setup {
    int sock = -1;
    Setup()
    {
        gLogDebugEnable = 0;
        char tmpl[] = "/tmp/pz_fuzz_XXXXXX";
        std::string root = mkdtemp(tmpl) ? tmpl : "/tmp";
        for (const char* sub : {"/etc", "/etc/config", "/tmp", "/tmp/.uci"}) {
            mkdir((root + sub).c_str(), 0755);
        }
        gRoot = root;
        std::atexit(RemoveRoot);
        PlatformSetRoot(root);
        LIB_uci_set_dirs((root + "/etc/config").c_str(), (root + "/tmp/.uci").c_str());
        BindManagerInitTables(gBindMgr);
        sock = socket(AF_INET, SOCK_DGRAM, 0);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Setup setup;
    if (size > 65507) {
        return 0;
    }
    std::vector<uint8_t> buf(size + 8);
    if (size > 0) {
        std::memcpy(buf.data(), data, size);
    }
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    from.sin_port = htons(9);
    BindHandleDatagram(gBindMgr, buf.data(), size, buf.size(), &from, setup.sock);
    return 0;
}
