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

// The tests write a network configuration into a sandbox, call SystemGetWanIp, and read the
// outcome back from gWanIp, the stored wanip option and the log. A return of 1 means that a check
// server supplied the address; 0 covers a fixed address, a kept one and a failed search. Discovery
// runs as a chain of ping, name look-up, HTTP request and reply parsing, and the later tests
// replace each outside part with a fake or call one link directly. gWanIp is shared by the whole
// process, so tests of SystemGetWanIp start by giving it a known value.
TEST_F(WanIp, FixedAddressIsUsedStoredAndCommitted)
{
    // The text has no wanip option, so finding one afterwards shows that the call stored it.
    Write("network",
          "config interface 'eth0'\n\toption enable_server_ip '1'\n"
          "\toption server_ip '203.0.113.7'\n");
    memset(gWanIp, 0, sizeof gWanIp);
    EXPECT_EQ(SystemGetWanIp(), 0) << "a fixed address is not a discovered one";
    EXPECT_STREQ(gWanIp, "203.0.113.7");
    char buf[20];
    // Read once through the configuration interface and once from the file's own text; a value
    // that was set but not committed would fail the second check.
    LIB_uci_get_str("network.eth0.wanip", buf, sizeof buf, "");
    EXPECT_STREQ(buf, "203.0.113.7");
    EXPECT_NE(ReadAll(Conf("network")).find("option wanip '203.0.113.7'"), std::string::npos)
        << "committed";

    // 999 exceeds the 255 limit of an IPv4 part. This text has no wanip option either, and gWanIp
    // is deliberately not cleared, so the address from the first call has to survive the refusal.
    Write("network",
          "config interface 'eth0'\n\toption enable_server_ip '1'\n"
          "\toption server_ip '999.1.1.1'\n");
    EXPECT_EQ(SystemGetWanIp(), 0);
    EXPECT_STREQ(gWanIp, "203.0.113.7") << "kept";
    EXPECT_NE(Log().find("**** <SystemGetWanIp> server_ip[999.1.1.1] format is wrong"),
              std::string::npos);
}

TEST_F(WanIp, OverlongAddressIsRefusedNotCut)
{
    // Its first 15 characters would make another, valid address.
    Write("network",
          "config interface 'eth0'\n\toption enable_server_ip '1'\n"
          "\toption server_ip '192.168.100.1001'\n\toption wanip '198.51.100.4'\n");
    // Memory and the stored option hold the same address, so the check passes whether a refusal
    // leaves gWanIp alone or reloads it. Cutting the 16-character text would show up as
    // 192.168.100.100.
    strcpy(gWanIp, "198.51.100.4");
    EXPECT_EQ(SystemGetWanIp(), 0);
    EXPECT_STREQ(gWanIp, "198.51.100.4");
    EXPECT_NE(Log().find("**** <SystemGetWanIp> server_ip[192.168.100.1001] format is wrong"),
              std::string::npos);
}

TEST_F(WanIp, WithoutFixedAddressTheStoredOneIsKept)
{
    Write("network", "config interface 'eth0'\n\toption wanip '198.51.100.4'\n");
    // With the global emptied, the address can only have been loaded from the configuration.
    memset(gWanIp, 0, sizeof gWanIp);
    EXPECT_EQ(SystemGetWanIp(), 0);
    EXPECT_STREQ(gWanIp, "198.51.100.4");
}

}  // namespace

// ---- discovery through the check servers -------------------------------------------------------
#include "netsvc_fakes.h"

namespace {

class WanCheck : public StoreSandbox {
protected:
    void SetUp() override
    {
        StoreSandbox::SetUp();
        // Status 0 lets the fake ping succeed, so discovery gets past its first step; the test of
        // unreachable DNS servers overwrites it with 1.
        WritePing(root_, 0);
        memset(gWanIp, 0, sizeof gWanIp);
    }
    // Network settings with the DNS servers on 127.0.0.1:dns_port and the two check servers.
    void Network(int dns_port, const std::string& s0, const std::string& s1,
                 const std::string& extra = "")
    {
        // Both DNS entries name the same address, so one fake can serve both and a failing search
        // reaches it twice. The extra text goes in before the wancheck section starts, which makes
        // its options part of eth0.
        Write("network",
              "config interface 'eth0'\n\toption enable_server_ip '0'\n"
              "\toption dns0 '127.0.0.1'\n\toption dns1 '127.0.0.1'\n"
              "\toption dns_port '" +
                  std::to_string(dns_port) + "'\n" + extra +
                  "\nconfig wancheck 'wancheck'\n\toption server0 '" + s0 +
                  "'\n\toption server1 '" + s1 + "'\n");
    }
    int Count(const std::string& what)
    {
        std::string log = Log();
        int n = 0;
        // The search resumes one character after each hit, so overlapping matches count too: "aa"
        // is found twice in "aaa".
        for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) {
            n++;
        }
        return n;
    }
};

TEST_F(WanCheck, AddressLearnedFromCheckServerFoundThroughDns)
{
    FakeHttp check({"HTTP/1.1 200 OK\r\n\r\n<html><body>Current IP Address: 198.51.100.23"
                    "</body></html>"},
                   "127.0.0.2");
    FakeDns dns(std::map<std::string, std::string>{{"checkip.test", "127.0.0.2"}});
    Network(dns.port(), "checkip.test:" + std::to_string(check.port()), "nothere.test:1");
    EXPECT_EQ(SystemGetWanIp(), 1);
    EXPECT_STREQ(gWanIp, "198.51.100.23");
    char stored[20];
    LIB_uci_get_str("network.eth0.wanip", stored, sizeof stored, "");
    EXPECT_STREQ(stored, "198.51.100.23");
    // Must stop the test on failure, since the next check reads the first request.
    ASSERT_EQ(check.count(), 1u);
    // The Host line keeps the configured name and port, not the address the name resolved to.
    EXPECT_EQ(check.requests()[0],
              "GET / HTTP/1.1\r\nHost: checkip.test:" + std::to_string(check.port()) +
                  "\r\nUser-Agent: Mozilla/5.0\r\n\r\n");
    EXPECT_EQ(Count("<NsLooKUp> [checkip.test] -> [127.0.0.2]"), 1);
    EXPECT_EQ(Count("<GetWanIp> Wan Ip = [198.51.100.23]"), 1);
}

TEST_F(WanCheck, BadRepliesFailAndKeepTheStoredAddress)
{
    std::string junk(1024, 'x');
    struct Case {
        const char* what;
        std::vector<std::string> reply;
    } cases[] = {
        {"no phrase", {"HTTP/1.1 200 OK\r\n\r\nYour address: 198.51.100.23<br>"}},
        {"15 characters, no address", {"Current IP Address: 123.456.789.012</b>"}},
        {"0.0.0.0", {"Current IP Address: 0.0.0.0</b>"}},
        {"longer than 15", {"Current IP Address: 1111.2222.3333.44</b>"}},
        {"no '<' after it", {"Current IP Address: 198.51.100.23"}},
        {"21 reads of junk", std::vector<std::string>(30, junk)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // New servers for each case start their request counts at zero, and both give the same bad
        // reply so that the second cannot rescue the search.
        FakeHttp a(c.reply);
        FakeHttp b(c.reply);
        // Numeric check server addresses take name resolution out of this test; no fake DNS server
        // runs here.
        Network(53, "127.0.0.1:" + std::to_string(a.port()),
                "127.0.0.1:" + std::to_string(b.port()), "\toption wanip '203.0.113.9'\n");
        memset(gWanIp, 0, sizeof gWanIp);
        EXPECT_EQ(SystemGetWanIp(), 0);
        EXPECT_STREQ(gWanIp, "203.0.113.9") << "the stored address stands";
        EXPECT_NE(Log().find("**** <GetWanIp> Failed"), std::string::npos);
        EXPECT_EQ(a.count(), 2u) << "asked once through each DNS server";
    }
}

TEST_F(WanCheck, UnreachableDnsPingedThreeTimesEach)
{
    WritePing(root_, 1);
    FakeHttp check({"Current IP Address: 198.51.100.23</b>"});
    // The check server would give a usable answer, so its zero count shows that the failed pings
    // ended the search. Pings go by DNS server, not by check server: 2 servers with 3 tries make
    // 6, although two names are configured.
    Network(53, "checkip.test:" + std::to_string(check.port()), "other.test");
    EXPECT_EQ(SystemGetWanIp(), 0);
    EXPECT_EQ(Count("**** <NsLooKUp> ping 127.0.0.1 failed!"), 6) << "three for each DNS server";
    EXPECT_EQ(Count("<NsLooKUp> try cmd[ping -c 1 -W 5 127.0.0.1] ... 3"), 2);
    EXPECT_EQ(Count("<NSLookUp> cmd["), 0) << "no look-up after a failed ping";
    EXPECT_EQ(check.count(), 0u);
}

TEST_F(WanCheck, LookUpToolOutputsTable)
{
    struct Case {
        const char* what;
        const char* output;
        // The field is both input and output: it carries the name in, is replaced by the address
        // on success, and must still hold the name after a failure.
        const char* field_after;
        int result;
    } cases[] = {
        {"nothing", "", "name.test", 0},
        {"garbage", "\x01\x02zz Address\nAddress: ::1\nAddressless\n", "name.test", 0},
        {"server line only", "Server:\t127.0.0.1\nAddress:\t127.0.0.1#53\n", "name.test", 0},
        {"answer after server",
         "Server:\t127.0.0.1\nAddress:\t127.0.0.1#53\n\nName:\tname.test\nAddress: 10.1.2.3\n",
         "10.1.2.3", 1},
        {"busybox form", "Address 1: 127.0.0.1\nName: name.test\nAddress 1: 10.9.8.7 x\n",
         "10.9.8.7", 1},
        {"address too long", "Address: 10.10.10.100000000\n", "name.test", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string out = c.output;
        std::string body = "printf '%s' '";
        // Inside single quotes the shell takes everything literally except a quote, so each one is
        // written as close, escaped quote, reopen: it's becomes it'\''s. With printf '%s', percent
        // signs and backslashes in a row also come out unchanged.
        for (char ch : out) {
            if (ch == '\'') {
                body += "'\\''";
            } else {
                body += ch;
            }
        }
        body += "'\n";
        WriteTool(root_, "nslookup", body);
        char field[64] = "name.test";
        EXPECT_EQ(NsLookUpCommand(field, sizeof field, "127.0.0.1"), c.result);
        EXPECT_STREQ(field, c.field_after);
    }
}

TEST_F(WanCheck, LookUpArgumentsAreSeparateWordsAndNamesAreChecked)
{
    // The fake tool logs each argument in brackets on its own line, which exposes wrongly split or
    // joined words. It appends, so every run leaves a trace.
    WriteTool(root_, "nslookup",
              "for a in \"$@\"; do echo \"[$a]\" >> \"$(dirname \"$0\")/../tmp/ns.log\"; done\n"
              "echo 'Address: 10.0.0.5'\n");
    Write("network", "config interface 'eth0'\n\toption dns_port '5353'\n");
    char field[64] = "host-1.example.test";
    EXPECT_EQ(NsLookUpCommand(field, sizeof field, "127.0.0.1"), 1);
    EXPECT_STREQ(field, "10.0.0.5");
    EXPECT_EQ(ReadAll(root_ + "/tmp/ns.log"), "[-port=5353]\n[host-1.example.test]\n[127.0.0.1]\n");
    // Texts that are no host name never reach the tool (an option, a shell word, a space).
    for (const char* bad : {"-type=any", "a;reboot", "a b", "$(x)", ""}) {
        char f[64];
        snprintf(f, sizeof f, "%s", bad);
        EXPECT_EQ(NsLookUpCommand(f, sizeof f, "127.0.0.1"), 0) << bad;
    }
    // The name is valid in the last two calls, so only the DNS server argument can cause the
    // refusal.
    char f2[64] = "ok.test";
    EXPECT_EQ(NsLookUpCommand(f2, sizeof f2, "-x"), 0) << "a DNS server must be an address";
    char f3[64] = "ok.test";
    EXPECT_EQ(NsLookUpCommand(f3, sizeof f3, "8.8.8.8"), 0) << "outside loopback in the sandbox";
    EXPECT_EQ(ReadAll(root_ + "/tmp/ns.log"), "[-port=5353]\n[host-1.example.test]\n[127.0.0.1]\n")
        << "the tool ran once only";
}

TEST(WanIpParse, ReplyAndEndpointTables)
{
    // Fifteen characters for the longest dotted address, plus the terminator.
    char out[16];
    std::string r = "xx Current IP Address: 203.0.113.77</body>";
    EXPECT_TRUE(WanIpFromReply(r.data(), r.size(), out));
    EXPECT_STREQ(out, "203.0.113.77");
    r = "Current IP Address:<b>x 10.0.0.1 </b>";
    EXPECT_FALSE(WanIpFromReply(r.data(), r.size(), out)) << "the '<' comes first";
    char host[64];
    int port = 0;
    EXPECT_TRUE(NetEndpointParse("a.test:8080", host, sizeof host, &port));
    EXPECT_STREQ(host, "a.test");
    EXPECT_EQ(port, 8080);
    // port still holds 8080 from the call before, so 80 must have been written as the default.
    EXPECT_TRUE(NetEndpointParse("a.test", host, sizeof host, &port));
    EXPECT_EQ(port, 80);
    // Ports run from 1 to 65535 with digits only and nothing left over; an empty host, a leading
    // dash and a slash are refused as well.
    for (const char* bad : {"a.test:", "a.test:0", "a.test:65536", "a.test:8x", ":80", "-a", "a/b",
                            "a.test:123456"}) {
        EXPECT_FALSE(NetEndpointParse(bad, host, sizeof host, &port)) << bad;
    }
}

}  // namespace
