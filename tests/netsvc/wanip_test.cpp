// The server's WAN address from a fixed configured address.
#include "netsvc/wanip.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/file_fixture.h"
#include "foundation/log.h"
#include "foundation/config.h"
#include "foundation/database.h"
#include "foundation/platform.h"

namespace {

using WanIp = StoreSandbox;

TEST_F(WanIp, FixedAddressIsUsedStoredAndCommitted)
{
    Write("network", "config interface 'eth0'\n\toption enable_server_ip '1'\n"
                     "\toption server_ip '203.0.113.7'\n");
    memset(gWanIp, 0, sizeof gWanIp);
    EXPECT_EQ(SystemGetWanIp(), 0) << "a fixed address is not a discovered one";
    EXPECT_STREQ(gWanIp, "203.0.113.7");
    char buf[20];
    LIB_uci_get_str("network.eth0.wanip", buf, sizeof buf, "");
    EXPECT_STREQ(buf, "203.0.113.7");
    EXPECT_NE(ReadAll(Conf("network")).find("option wanip '203.0.113.7'"), std::string::npos)
        << "committed";

    Write("network", "config interface 'eth0'\n\toption enable_server_ip '1'\n"
                     "\toption server_ip '999.1.1.1'\n");
    EXPECT_EQ(SystemGetWanIp(), 0);
    EXPECT_STREQ(gWanIp, "203.0.113.7") << "kept";
    EXPECT_NE(Log().find("**** <SystemGetWanIp> server_ip[999.1.1.1] format is wrong"),
              std::string::npos);
}

TEST_F(WanIp, OverlongAddressIsRefusedNotCut)
{
    // Its first 15 characters would make another, valid address.
    Write("network", "config interface 'eth0'\n\toption enable_server_ip '1'\n"
                     "\toption server_ip '192.168.100.1001'\n\toption wanip '198.51.100.4'\n");
    strcpy(gWanIp, "198.51.100.4");
    EXPECT_EQ(SystemGetWanIp(), 0);
    EXPECT_STREQ(gWanIp, "198.51.100.4");
    EXPECT_NE(Log().find("**** <SystemGetWanIp> server_ip[192.168.100.1001] format is wrong"),
              std::string::npos);
}

TEST_F(WanIp, WithoutFixedAddressTheStoredOneIsKept)
{
    Write("network", "config interface 'eth0'\n\toption wanip '198.51.100.4'\n");
    memset(gWanIp, 0, sizeof gWanIp);
    EXPECT_EQ(SystemGetWanIp(), 0);
    EXPECT_STREQ(gWanIp, "198.51.100.4");
}

}  // namespace
