// The server's WAN address (gWanIp): the fixed address from the configuration.
//
// Threads: start-up and the DDNS updater call SystemGetWanIp; gWanIp is written here without a
// lock and read as text by the command builders (a reader may see a half-written address only
// while it changes). The address is first composed in a local buffer and copied whole.
// Not done here: discovery through the check servers and the name look-up (a later step); until
// then, without a fixed address, the address last stored ("network.eth0.wanip") is kept and the
// call reports that nothing was discovered. Nothing here sends a packet.
#include "netsvc/wanip.h"

#include <cstring>

#include "foundation/log.h"
#include "foundation/socket.h"
#include "foundation/config.h"
#include "foundation/database.h"

char gWanIp[20];

namespace {

constexpr size_t kAddressMaxChars = 15;  // "255.255.255.255"
constexpr size_t kAddressReadBytes = 64;

}  // namespace

int SystemGetWanIp()
{
    int fixed = 0;
    LIB_uci_get_int("network.eth0.enable_server_ip", &fixed, 0);
    // Read beyond the 15 characters of an address: a longer text is refused whole, never cut
    // into another, valid address.
    char ip[kAddressReadBytes] = {};
    if (fixed != 0) {
        LIB_uci_get_str("network.eth0.server_ip", ip, sizeof ip, "");
        if (strlen(ip) > kAddressMaxChars || !CheckStrIsIp(ip)) {
            PutLogs("**** <%s> server_ip[%s] format is wrong\n", "SystemGetWanIp", ip);
            return 0;
        }
        memcpy(gWanIp, ip, kAddressMaxChars + 1);
        LIB_uci_set_str("network.eth0.wanip", gWanIp);
        if (LIB_uci_commit("network") != 0) {
            PutLogs("**** <%s> commit network failed\n", "SystemGetWanIp");
        }
        return 0;
    }
    LIB_uci_get_str("network.eth0.wanip", ip, sizeof ip, "");
    if (strlen(ip) <= kAddressMaxChars && CheckStrIsIp(ip)) {
        memcpy(gWanIp, ip, kAddressMaxChars + 1);
    }
    return 0;
}
