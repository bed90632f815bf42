// The command port as a client sees it: logins, unknown codes, split headers, the silence rule
// with a moved clock, the client bound, WebSocket upgrades and reply framing, refused frames.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <vector>

#include "tests/command/command_fixture.h"

namespace {

using namespace cmdtest;

class AppSession : public CommandFixture {};

TEST_F(AppSession, LoginCodes)
{
    Client c;
    ASSERT_TRUE(c.Connect(port_));
    struct Case {
        const char* user;
        const char* pass;
        uint32_t code;
    } cases[] = {{kAdmin, kAdminPw, 0x8001}, {kAdmin, "wrong", 0x8000}, {kUser, kUserPw, 0x8001},
                 {"", kAdminPw, 0x8000},     {kAdmin, "", 0x8000},      {"nobody", "x", 0x8000}};
    for (const Case& k : cases) {
        Reply r = c.Call(Client::Head(0x0000, k.user, k.pass));
        ASSERT_TRUE(r.ok) << k.user;
        EXPECT_EQ(r.head.code, k.code) << k.user << "/" << k.pass;
        EXPECT_EQ(r.head.result, 0u);
        EXPECT_EQ(r.head.size, 0u);
    }
    // Any other command with a refused pair gets the refusal and its payload drained.
    RelayHead h = Client::Head(0x0083, kAdmin, "wrong", 8);
    Reply r = c.Call(h, std::vector<uint8_t>(8, 0x41));
    EXPECT_EQ(r.head.code, 0x8000u);
    r = c.Call(Client::Head(0x0001, kAdmin, kAdminPw));
    EXPECT_EQ(r.head.code, 0x8001u) << "the drained bytes did not desynchronise the stream";
}

TEST_F(AppSession, UnknownCodeIsDrainedAndAnsweredWithTagAndEcho)
{
    Client c;
    ASSERT_TRUE(c.Connect(port_));
    RelayHead h = Client::Head(0x7777, "", "", 8);
    Reply r = c.Call(h, std::vector<uint8_t>(8, 0xEE));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.head.code, 0x8001u);
    EXPECT_EQ(r.head.result, 0u);
    EXPECT_EQ(r.head.size, 0u);
    EXPECT_EQ(r.head.count, 0u);
    EXPECT_EQ(r.head.tag, h.tag);
    EXPECT_STREQ(r.head.text, h.echo);
    EXPECT_TRUE(Logged("Unknown Query(0x7777)"));
    r = c.Call(Client::Head(0x0070, kAdmin, kAdminPw));
    EXPECT_EQ(r.head.size, 116u);
}

TEST_F(AppSession, HeaderSplitAcrossSegmentsIsCompletedLater)
{
    Client c;
    ASSERT_TRUE(c.Connect(port_));
    uint8_t b[kRelayHeadSize];
    RelayHeadEncode(Client::Head(0x0070, kAdmin, kAdminPw), b);
    for (size_t cut : {1u, 37u, 119u}) {
        ASSERT_TRUE(c.SendRaw(b, cut));
        EXPECT_TRUE(c.Quiet(150)) << "no answer to a partial header";
        ASSERT_TRUE(c.SendRaw(b + cut, sizeof b - cut));
        Reply r = c.RecvReply();
        ASSERT_TRUE(r.ok) << cut;
        EXPECT_EQ(r.head.size, 116u);
        EXPECT_EQ(GetU32LE(r.payload.data() + 36), 50000u);
    }
}

TEST_F(AppSession, SilentClientIsClosedBetweenFiveAndSevenSeconds)
{
    Client quiet;
    Client talker;
    ASSERT_TRUE(quiet.Connect(port_));
    ASSERT_TRUE(talker.Connect(port_));
    ASSERT_TRUE(WaitFor([] { return AppClientCount(gAppMgr) == 2; }, 2000));
    ClockAdvanceMs(4000);
    ASSERT_TRUE(talker.Call(Client::Head(0x0001, kAdmin, kAdminPw)).ok);
    EXPECT_FALSE(quiet.ClosedWithin(300)) << "still within 5 s";
    // The service thread sees a moved clock at its next pass, at most one idle wait (1 s) later;
    // the rest of the margin is for a loaded machine.
    ClockAdvanceMs(3000);  // 7 s after the accept
    EXPECT_TRUE(quiet.ClosedWithin(4000));
    EXPECT_TRUE(talker.Call(Client::Head(0x0001, kAdmin, kAdminPw)).ok)
        << "its request 3 s ago keeps it";
    ClockAdvanceMs(6000);
    EXPECT_TRUE(talker.ClosedWithin(4000));
}

TEST_F(AppSession, ClientBoundClosesTheNextConnectionOnly)
{
    LIB_uci_set_int(kAppMaxClientsKey, 3);
    std::vector<std::unique_ptr<Client>> cs;
    for (int i = 0; i < 3; ++i) {
        cs.push_back(std::make_unique<Client>());
        ASSERT_TRUE(cs.back()->Connect(port_));
    }
    ASSERT_TRUE(WaitFor([] { return AppClientCount(gAppMgr) == 3; }, 2000));
    Client extra;
    ASSERT_TRUE(extra.Connect(port_));
    EXPECT_TRUE(extra.ClosedWithin(2000));
    EXPECT_TRUE(Logged("refused, 3 clients connected (limit 3)"));
    for (auto& c : cs) {
        EXPECT_EQ(c->Call(Client::Head(0x0001, kAdmin, kAdminPw)).head.code, 0x8001u);
    }
}

TEST_F(AppSession, ManyIdleConnectionsDoNotSlowAnActiveClient)
{
    // The server's clock stands still while the crowd connects (slow builds take seconds).
    time_t frozen = ClockNow();
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 200; ++i) {
        idle.push_back(std::make_unique<Client>());
        ASSERT_TRUE(idle.back()->Connect(port_));
        ClockSet(frozen);
    }
    ASSERT_TRUE(WaitFor(
        [&] {
            ClockSet(frozen);
            return AppClientCount(gAppMgr) == 200;
        },
        10000));
    Client c;
    ASSERT_TRUE(c.Connect(port_));
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(c.Call(Client::Head(0x0001, kAdmin, kAdminPw)).ok);
    }
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    // A 10 ms window per idle client would need 2 s per request.
    EXPECT_LT(ms, 2000);
}

TEST_F(AppSession, PeerThatLeavesIsRemoved)
{
    {
        Client c;
        ASSERT_TRUE(c.Connect(port_));
        ASSERT_TRUE(WaitFor([] { return AppClientCount(gAppMgr) == 1; }, 2000));
    }
    EXPECT_TRUE(WaitFor([] { return AppClientCount(gAppMgr) == 0; }, 2000));
}

TEST_F(AppSession, WebSocketLoginAndReplyFrameHeads)
{
    struct Case {
        size_t len;
        size_t head;
    } cases[] = {{125, 2}, {126, 4}, {65534, 4}, {65535, 10}};
    Client c;
    ASSERT_TRUE(c.Connect(port_));
    ASSERT_TRUE(c.Upgrade());
    EXPECT_TRUE(Logged("<AppServiceThd_Process> Ws HandShake ok"));
    Reply r = c.Call(Client::Head(0x0000, kAdmin, kAdminPw));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.head.code, 0x8001u);
    for (const Case& k : cases) {
        WriteText(root_ + "/tmp/record-and-stream-status.json", std::string(k.len, 'j'));
        ASSERT_TRUE(c.Send(Client::Head(0x9003, kAdmin, kAdminPw)));
        std::vector<uint8_t> f;
        size_t hs = 0;
        ASSERT_TRUE(c.RecvFrame(&f, &hs, 3000));
        EXPECT_EQ(hs, 2u) << "the reply header is a frame of its own";
        ASSERT_EQ(f.size(), kRelayRHeadSize);
        EXPECT_EQ(RelayRHeadDecode(f.data()).size, k.len);
        ASSERT_TRUE(c.RecvFrame(&f, &hs, 3000));
        EXPECT_EQ(hs, k.head) << k.len;
        EXPECT_EQ(f.size(), k.len);
    }
}

TEST_F(AppSession, WebSocketFramesRefused)
{
    Client c;
    ASSERT_TRUE(c.Connect(port_));
    ASSERT_TRUE(c.Upgrade());
    const uint8_t big[] = {0x82, 0xFF};
    ASSERT_TRUE(c.SendRaw(big, sizeof big));
    ASSERT_TRUE(WaitFor([this] { return Logged("**** <WS> Error big recv date"); }, 2000));
    const uint8_t unmasked[] = {0x82, 0x78};
    ASSERT_TRUE(c.SendRaw(unmasked, sizeof unmasked));
    EXPECT_TRUE(c.Quiet(200));
    Reply r = c.Call(Client::Head(0x0001, kAdmin, kAdminPw));
    EXPECT_EQ(r.head.code, 0x8001u) << "a refused frame head does not poison the next one";
}

TEST_F(AppSession, UpgradeWithoutKeyIsRefused)
{
    Client c;
    ASSERT_TRUE(c.Connect(port_));
    std::string req =
        "GET /cmd HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n\r\n";
    ASSERT_TRUE(c.SendRaw(req.data(), req.size()));
    EXPECT_TRUE(
        WaitFor([this] { return Logged("**** <AppServiceThd_Process> ws_key is null"); }, 2000));
    EXPECT_TRUE(c.Quiet(100)) << "no handshake answer";
}

TEST_F(AppSession, TricklingUpgradeRequestIsCutOff)
{
    Client slow;
    ASSERT_TRUE(slow.Connect(port_));
    std::string head =
        "GET /cmd HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\nX-Pad: ";
    head += std::string(120, 'p');
    ASSERT_TRUE(slow.SendRaw(head.data(), head.size()));
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 25 && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(3);
         ++i) {
        ASSERT_TRUE(slow.SendRaw("q", 1));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(WaitFor([this] { return Logged("ws_key is null"); }, 3000))
        << "the request read ended within its total budget";
    Client other;
    ASSERT_TRUE(other.Connect(port_));
    EXPECT_EQ(other.Call(Client::Head(0x0001, kAdmin, kAdminPw)).head.code, 0x8001u);
}

TEST_F(AppSession, HugeAnnouncedSizeNeitherBlocksNorOverruns)
{
    Client c;
    ASSERT_TRUE(c.Connect(port_));
    Client other;
    ASSERT_TRUE(other.Connect(port_));
    RelayHead h = Client::Head(0x9000, kAdmin, kAdminPw, 0x80000000u, 1000000);
    Reply r = c.Call(h);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.head.result, 1u);
    EXPECT_TRUE(Logged("PZ_ContrlDevice") || Logged("count = [1000000]"));
    h = Client::Head(0x9000, kAdmin, kAdminPw, 0, 0);
    r = c.Call(h);
    EXPECT_EQ(r.head.result, 1u);
    EXPECT_EQ(other.Call(Client::Head(0x0001, kAdmin, kAdminPw)).head.code, 0x8001u);
}

TEST(AppClientList, ComparatorUsesAddressAndPort)
{
    AppClient a;
    AppClient b;
    snprintf(a.ip, sizeof a.ip, "10.0.0.1");
    snprintf(b.ip, sizeof b.ip, "10.0.0.1");
    a.port = 5000;
    b.port = 5000;
    EXPECT_EQ(ClientComparator(&a, &b), 0);
    b.port = 5001;
    EXPECT_NE(ClientComparator(&a, &b), 0);
    list_t l;
    list_init(&l);
    list_attributes_copy(&l, ClientMeter, 1);
    list_attributes_comparator(&l, ClientComparator);
    list_append(&l, &a);
    EXPECT_GE(list_locate(&l, &a), 0) << "the listener skips a second entry for the same peer";
    EXPECT_LT(list_locate(&l, &b), 0);
    list_destroy(&l);
}

}  // namespace
