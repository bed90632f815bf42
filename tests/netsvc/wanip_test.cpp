// The server's WAN address from a fixed configured address.
#include "netsvc/wanip.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "foundation/kelo_log.h"
#include "foundation/libapp.h"
#include "foundation/platform.h"

namespace {

class WanIp : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/pz_wanip_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        ASSERT_EQ(system(("mkdir -p " + root_ + "/etc/config").c_str()), 0);
        PlatformSetRoot(root_);
        LIB_uci_set_dirs(nullptr, nullptr);
        LogSetTestHook([this](std::string_view l) { log_ += std::string(l); });
    }
    void TearDown() override
    {
        LogSetTestHook(nullptr);
        PlatformSetRoot("");
        LIB_uci_set_dirs(nullptr, nullptr);
        (void)system(("rm -rf " + root_).c_str());
    }
    void Write(const std::string& pkg, const std::string& text)
    {
        std::ofstream(root_ + "/etc/config/" + pkg, std::ios::trunc) << text;
    }
    std::string root_;
    std::string log_;
};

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
    std::ifstream f(root_ + "/etc/config/network");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("option wanip '203.0.113.7'"), std::string::npos) << "committed";

    Write("network", "config interface 'eth0'\n\toption enable_server_ip '1'\n"
                     "\toption server_ip '999.1.1.1'\n");
    EXPECT_EQ(SystemGetWanIp(), 0);
    EXPECT_STREQ(gWanIp, "203.0.113.7") << "kept";
    EXPECT_NE(log_.find("**** <SystemGetWanIp> server_ip[999.1.1.1] format is wrong"),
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
    EXPECT_NE(log_.find("**** <SystemGetWanIp> server_ip[192.168.100.1001] format is wrong"),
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
