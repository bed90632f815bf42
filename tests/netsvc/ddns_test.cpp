// The DDNS updater against loopback peers: a check server for the WAN address, a DNS
// responder for the DDNS name and the update host, and an update server that records requests.
#include "netsvc/ddns.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "foundation/clock.h"
#include "foundation/file_fixture.h"
#include "netsvc/wanip.h"
#include "netsvc_fakes.h"

namespace {

constexpr const char* kWan = "198.51.100.7";
constexpr const char* kPass = "s3cr3t!pw";
constexpr const char* kCred64 = "YWxpY2U6czNjcjN0IXB3";  // "alice:s3cr3t!pw"

class Ddns : public StoreSandbox {
protected:
    void SetUp() override
    {
        StoreSandbox::SetUp();
        WritePing(root_, 0);
        memset(gWanIp, 0, sizeof gWanIp);
    }
    void TearDown() override
    {
        DdnsQuit();
        ClockReset();
        StoreSandbox::TearDown();
    }
    // name_ip: what the DNS answers for the DDNS name "car.test".
    void Settings(int enable, int type, int dns_port, int check_port, int update_port)
    {
        std::string up = std::to_string(update_port);
        Write("network",
              "config interface 'eth0'\n\toption enable_server_ip '0'\n"
              "\toption dns0 '127.0.0.1'\n\toption dns1 '127.0.0.1'\n\toption dns_port '" +
                  std::to_string(dns_port) +
                  "'\n\nconfig wancheck 'wancheck'\n\toption server0 '127.0.0.1:" +
                  std::to_string(check_port) +
                  "'\n\toption server1 '127.0.0.1:1'\n\nconfig ddns 'ddns'\n\toption enable '" +
                  std::to_string(enable) + "'\n\toption type '" + std::to_string(type) +
                  "'\n\toption server 'car.test'\n\toption user 'alice'\n\toption pass '" + kPass +
                  "'\n\toption noip_host 'update.test:" + up +
                  "'\n\toption mop_host 'update.test:" + up +
                  "'\n\toption qoradns_domain '.qora.test'\n"
                  "\toption qoradns_server 'gnudip.test'\n");
    }
    void ExpectNoSecretLogged()
    {
        EXPECT_EQ(Log().find(kPass), std::string::npos);
        EXPECT_EQ(Log().find(kCred64), std::string::npos);
    }
    int Count(const std::string& what)
    {
        std::string log = Log();
        int n = 0;
        for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) {
            n++;
        }
        return n;
    }
    std::string CheckReply() { return std::string("Current IP Address: ") + kWan + "</body>"; }
};

TEST_F(Ddns, NoIpAndMyOnlinePortalRequestsAsReceived)
{
    for (int type : {1, 2}) {
        SCOPED_TRACE(type);
        FakeHttp check({CheckReply()});
        FakeHttp update({"HTTP/1.1 200 OK\r\n\r\ngood 198.51.100.7"}, "127.0.0.3");
        FakeDns dns(std::map<std::string, std::string>{{"car.test", "127.0.0.55"},
                                                       {"update.test", "127.0.0.3"}});
        Settings(1, type, dns.port(), check.port(), update.port());
        EXPECT_EQ(DdnsUpdateOnce(), 1);
        ASSERT_EQ(update.count(), 1u);
        std::string host = "Host: update.test:" + std::to_string(update.port()) + "\r\n";
        std::string want;
        if (type == 1) {
            want = "GET /nic/update?hostname=car.test&myip=198.51.100.7 HTTP/1.1\r\n" + host +
                   "Connection: keep-alive\r\n"
                   "Authorization: Basic YWxpY2U6czNjcjN0IXB3\r\n"
                   "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/webp,"
                   "*/*;q=0.8\r\n"
                   "User-Agent: Mozilla/5.0 (Windows NT 6.1) AppleWebKit/536.5 (KHTML, like "
                   "Gecko) Chrome/19.0.1084.56 Safari/536.5\r\n"
                   "Accept-Encoding: gzip,deflate,sdch\r\n"
                   "Accept-Language: zh-TW,zh;q=0.8,en-US;q=0.6,en;q=0.4\r\n\r\n";
        } else {
            want = "GET /updateddns?hostname=car.test&ip=198.51.100.7 HTTP/1.1\r\n" + host +
                   "Connection: keep-alive\r\n"
                   "Authorization: Basic YWxpY2U6czNjcjN0IXB3\r\n"
                   "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/webp,"
                   "*/*;q=0.8\r\n"
                   "User-Agent: Mozilla/5.0 (Windows NT 6.2; WOW64) AppleWebKit/537.36 (KHTML, "
                   "like Gecko) Chrome/39.0.2171.71 Safari/537.36\r\n"
                   "Accept-Encoding: gzip, deflate, sdch\r\n"
                   "Accept-Language: zh-TW,zh;q=0.8,en-US;q=0.6,en;q=0.4\r\n"
                   "Cookie: JSESSIONID=9f41c7b02ad35e68c1f0b7d4a92e\r\n\r\n";
        }
        EXPECT_EQ(update.requests()[0], want);
        const char* svc = type == 1 ? "NO-IP" : "MyOnlinePortal";
        EXPECT_EQ(Count(std::string("<DDNS> ") + svc + ", car.test -> 198.51.100.7 update ok"), 1);
        EXPECT_EQ(Log().find("9f41c7b02ad35e68c1f0b7d4a92e"), std::string::npos)
            << "the cookie is not logged";
        ExpectNoSecretLogged();
    }
}

TEST_F(Ddns, RepliesDecideSuccess)
{
    struct Case {
        std::string reply;
        int ok;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\n\r\nnochg 198.51.100.7", 1},
        {"good", 1},
        {"Connectibility fine", 1},
        {"HTTP/1.1 401 Unauthorized\r\n\r\nbadauth", 0},
        {std::string(512, '\x07'), 0},
        {"", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply.substr(0, 20));
        FakeHttp check({CheckReply()});
        FakeHttp update({c.reply}, "127.0.0.3");
        FakeDns dns(std::map<std::string, std::string>{{"car.test", "127.0.0.55"},
                                                       {"update.test", "127.0.0.3"}});
        Settings(1, 1, dns.port(), check.port(), update.port());
        int before_ok = Count("update ok");
        int before_failed = Count("update failed");
        EXPECT_EQ(DdnsUpdateOnce(), c.ok);
        EXPECT_EQ(update.count(), 1u);
        EXPECT_EQ(Count("update ok") - before_ok, c.ok == 1 ? 1 : 0);
        EXPECT_EQ(Count("update failed") - before_failed, c.ok == 0 && !c.reply.empty() ? 1 : 0);
    }
    ExpectNoSecretLogged();
}

TEST_F(Ddns, NameAlreadyOnTheWanAddressSendsNothing)
{
    for (int type : {0, 1, 2}) {
        FakeHttp check({CheckReply()});
        FakeHttp update({"good"}, "127.0.0.3");
        FakeDns dns(std::map<std::string, std::string>{
            {"car.test", kWan}, {"alice.qora.test", kWan}, {"update.test", "127.0.0.3"}});
        WriteTool(root_, "ez-ipupdate", "echo \"$@\" >> \"$(dirname \"$0\")/../tmp/ez.log\"\n");
        Settings(1, type, dns.port(), check.port(), update.port());
        EXPECT_EQ(DdnsUpdateOnce(), 0);
        EXPECT_EQ(update.count(), 0u);
    }
    EXPECT_EQ(Count("<DDNS> QORADNS real wan_ip[198.51.100.7] == ip[198.51.100.7] from "
                    "FQDN[alice.qora.test]"),
              1);
    EXPECT_EQ(Count("<DDNS> NO-IP, real wan_ip[198.51.100.7] == ip[198.51.100.7] from NSLookup "
                    "name[car.test]"),
              1);
    EXPECT_EQ(Count("<DDNS> MyOnlinePortal, real wan_ip[198.51.100.7] =="), 1);
    EXPECT_EQ(ReadAll(root_ + "/tmp/ez.log"), "");
}

TEST_F(Ddns, QoradnsStaleNameStartsTheClientWithoutLoggingThePassword)
{
    WriteTool(root_, "ez-ipupdate",
              "for a in \"$@\"; do printf '[%s]' \"$a\" >> \"$(dirname \"$0\")/../tmp/ez.log\";"
              " done\n");
    WriteTool(root_, "killall", "echo \"$@\" >> \"$(dirname \"$0\")/../tmp/killall.log\"\n");
    FakeHttp check({CheckReply()});
    FakeDns dns(std::map<std::string, std::string>{{"alice.qora.test", "127.0.0.66"},
                                                   {"gnudip.test", "127.0.0.4"}});
    Settings(1, 0, dns.port(), check.port(), 1);
    DdnsUpdateOnce();
    ASSERT_TRUE(WaitFor([&] { return ReadAll(root_ + "/tmp/ez.log").size() > 0; }));
    WaitFor(
        [&] { return ReadAll(root_ + "/tmp/ez.log").find("[127.0.0.4]") != std::string::npos; });
    EXPECT_EQ(ReadAll(root_ + "/tmp/ez.log"),
              "[-i][eth0][-h][car.test][-S][gnudip][-u][alice:s3cr3t!pw][-a][198.51.100.7][-s]"
              "[127.0.0.4]");
    EXPECT_EQ(ReadAll(root_ + "/tmp/killall.log"), "ez-ipupdate\n");
    EXPECT_EQ(Count("**** <DDNS> QORADNS real wan_ip[198.51.100.7] != ip[127.0.0.66] from "
                    "NSLookup name[alice.qora.test]"),
              1);
    ExpectNoSecretLogged();
}

TEST_F(Ddns, UnreachableDnsServersNoUpdate)
{
    WritePing(root_, 1);
    FakeHttp check({CheckReply()});
    FakeHttp update({"good"}, "127.0.0.3");
    Settings(1, 1, 53, check.port(), update.port());
    EXPECT_EQ(DdnsUpdateOnce(), 0);
    EXPECT_STREQ(gWanIp, kWan) << "the check server is an address: no look-up needed";
    EXPECT_EQ(Count("**** <NsLooKUp> ping 127.0.0.1 failed!"), 6);
    EXPECT_EQ(Count("**** <DDNS> NO-IP, NsLookUpCommand [car.test] failed"), 1);
    EXPECT_EQ(update.count(), 0u);
}

TEST_F(Ddns, DisabledThreadRefreshesOnlyTheWanAddressEachMinute)
{
    FakeHttp check({CheckReply()});
    FakeHttp update({"good"}, "127.0.0.3");
    FakeDns dns(std::map<std::string, std::string>{{"car.test", "127.0.0.55"},
                                                   {"update.test", "127.0.0.3"}});
    Settings(0, 1, dns.port(), check.port(), update.port());
    ASSERT_EQ(DdnsUpdateNow(), 1);
    ASSERT_TRUE(WaitFor([&] { return check.count() == 1; }));
    // No second refresh before the idle minute is over.
    ClockAdvanceMs(50000);
    EXPECT_FALSE(WaitFor([&] { return check.count() > 1; }, 1500));
    ClockAdvanceMs(11000);
    EXPECT_TRUE(WaitFor([&] { return check.count() == 2; }, 3000));
    // A second DdnsUpdateNow asks at once and starts no second thread.
    ASSERT_EQ(DdnsUpdateNow(), 1);
    EXPECT_TRUE(WaitFor([&] { return check.count() == 3; }, 3000));
    DdnsQuit();
    EXPECT_STREQ(gWanIp, kWan);  // read once the thread is gone
    EXPECT_EQ(update.count(), 0u);
    EXPECT_EQ(dns.queries(), 0) << "no DDNS name looked up while disabled";
    EXPECT_EQ(Count("<DDNS> enable["), 0);
}

TEST(DdnsPieces, ReplyWordsAnywhereInBinaryReply)
{
    std::string r("\0\0nochg", 7);
    EXPECT_TRUE(DdnsReplyOk(r.data(), r.size()));
    EXPECT_FALSE(DdnsReplyOk("goo", 3));
    EXPECT_FALSE(DdnsReplyOk("Connecti", 8));
}

}  // namespace
