// Socket helpers on real loopback sockets: receive budgets and their results for silence,
// short data and closed peers; sends; the connect helper; the IPv4 text checks.
#include "foundation/socket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <string>
#include <thread>
#include <vector>
#include <unistd.h>

#include "foundation/log.h"

namespace {

using Clock = std::chrono::steady_clock;

// Opens a loopback listener on a port the kernel picks: the address starts zeroed, so sin_port
// stays 0, and getsockname gives the real number afterwards. Returns -1 when bind or listen fails.
int Listener(int* port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 4) != 0) {
        close(s);
        return -1;
    }
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return s;
}

// A connected loopback pair.
class SocketPair : public ::testing::Test {
protected:
    void SetUp() override
    {
        int port = 0;
        lst_ = Listener(&port);
        ASSERT_GE(lst_, 0);
        EXPECT_EQ(IsSocketConnectIn(lst_), 0);
        // The kernel completes the connection from the listen queue, so the connect returns before
        // accept is called, and the waiting connection is what makes the listener readable.
        ASSERT_EQ(SocketTcpOpenAndConnect(&cli_, "127.0.0.1", port), 1);
        ASSERT_EQ(SocketWaitReadable(lst_, 2000000), 1);
        EXPECT_EQ(IsSocketConnectIn(lst_), 1);
        srv_ = accept(lst_, nullptr, nullptr);
        ASSERT_GE(srv_, 0);
        ConsolePutEnable(0);
    }
    // Googletest calls this even after a failed ASSERT in SetUp. A test that closes cli_ or srv_
    // itself must set it to -1, or the number would be closed twice.
    void TearDown() override
    {
        ConsolePutEnable(1);
        if (cli_ >= 0) {
            close(cli_);
        }
        if (srv_ >= 0) {
            close(srv_);
        }
        close(lst_);
    }
    int lst_ = -1;
    int cli_ = -1;
    int srv_ = -1;
};

}  // namespace

TEST_F(SocketPair, RecvLenReturnsShortCountAfterItsOneSecondBudget)
{
    const char data[10] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
    ASSERT_EQ(SocketSendLen(cli_, data, 10), 1);
    char buf[16];
    auto t0 = Clock::now();
    // Six bytes never come, so the call waits out its second and returns the ten it has instead of
    // an error.
    EXPECT_EQ(SocketRecvLen(srv_, buf, 16), 10);
    auto took = Clock::now() - t0;
    EXPECT_GE(took, std::chrono::milliseconds(950));
    EXPECT_LT(took, std::chrono::milliseconds(3000));
    EXPECT_EQ(std::string(buf, 10), "0123456789");
}

TEST_F(SocketPair, RecvLenTimeoutBudgetIsSharedAcrossWaits)
{
    // Data arriving in pieces does not restart the budget: 5 sends 100 ms apart with a 250 ms
    // budget end the call after about 250 ms with what came so far.
    std::thread feeder([this] {
        for (int i = 0; i < 5; ++i) {
            SocketSendLen(cli_, "ab", 2);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    char buf[64];
    auto t0 = Clock::now();
    // Sends fall at about 0, 100 and 200 ms, so at most three pairs, 6 bytes, arrive within the
    // budget. A budget renewed by each arrival would collect all 10.
    int got = SocketRecvLenTimeout(srv_, buf, 64, 0, 250000);
    auto took = Clock::now() - t0;
    // The feeder uses cli_ and needs about 500 ms, so it is joined after the time is taken and
    // before TearDown closes the socket.
    feeder.join();
    EXPECT_GE(got, 2);
    EXPECT_LE(got, 6);
    EXPECT_LT(took, std::chrono::milliseconds(1000));
}

TEST_F(SocketPair, IdleAndClosedPeersReadAlike)
{
    char buf[8];
    EXPECT_EQ(SocketRecvLenTimeout(srv_, buf, 8, 0, 100), 0);  // idle, 100 us
    SocketSendLen(cli_, "xyz", 3);
    close(cli_);
    cli_ = -1;
    EXPECT_EQ(SocketRecvLenTimeout(srv_, buf, 8, 1, 0), 3);  // bytes so far, then the close
    EXPECT_EQ(SocketRecvLenTimeout(srv_, buf, 8, 1, 0), 0);  // orderly close = time-out
    EXPECT_EQ(SocketRecvLen(srv_, buf, 8), -1);              // RecvLen: -1 with nothing
    // Length 0 gives 0 even on the closed connection, where a real request gives -1.
    EXPECT_EQ(SocketRecvLen(srv_, buf, 0), 0);
    EXPECT_EQ(SocketRecvLenTimeout(srv_, nullptr, 8, 0, 100), 0);
}

TEST_F(SocketPair, SendHelpers)
{
    // Zero bytes give 0, the value that also means failure; 1 means that all was sent.
    EXPECT_EQ(SocketSendLen(cli_, "abc", 0), 0);
    EXPECT_EQ(SocketSend(cli_, "hello", 5), 5);
    char buf[5];
    EXPECT_EQ(SocketRecvLenTimeout(srv_, buf, 5, 1, 0), 5);
    EXPECT_EQ(SocketSend(-1, "x", 1), -1);
    // A send to a closed peer fails without ending the process (no SIGPIPE).
    close(srv_);
    srv_ = -1;
    std::string big(1 << 20, 'x');
    int r = 1;
    // The first sends may still succeed, since they only fill local buffers until the peer's reset
    // arrives; the loop goes on until one reports failure.
    for (int i = 0; i < 20 && r == 1; ++i) {
        r = SocketSendLen(cli_, big.data(), int(big.size()));
    }
    EXPECT_EQ(r, 0);
}

// The one send-all loop by budget: a peer that does not read lets a budget of 0 return at once
// with what the socket took and a budget of 150 ms return after about that long, neither
// counted as a failure; a peer that reads gets everything, in order, head before body; a peer
// that went away is a failure.
TEST_F(SocketPair, SendAllKeepsItsBudget)
{
    int small = 16 * 1024;
    setsockopt(cli_, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(srv_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::string big(4 << 20, 'b');
    struct Case {
        int budgetMs;
        int minMs;
        int maxMs;
    } cases[] = {{0, 0, 50}, {150, 140, 1000}};
    for (const Case& c : cases) {
        bool failed = true;
        auto t0 = Clock::now();
        size_t sent = SocketSendAll(cli_, big.data(), big.size(), c.budgetMs, &failed);
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
        EXPECT_FALSE(failed) << c.budgetMs;
        EXPECT_LT(sent, big.size()) << c.budgetMs;
        EXPECT_GE(ms, c.minMs) << c.budgetMs;
        EXPECT_LE(ms, c.maxMs) << c.budgetMs;
        // Drain what was sent so the next case starts with empty buffers.
        std::vector<char> sink(sent);
        EXPECT_EQ(SocketRecvLenTimeout(srv_, sink.data(), int(sent), 2, 0), int(sent));
    }
    // A reading peer: head then body, whole, within the budget (and with blocking sends).
    std::string head = "HEAD:";
    std::string body(300000, 'x');
    for (int budget : {2000, -1}) {
        std::string got;
        std::thread reader([&] {
            std::vector<char> b(head.size() + body.size());
            int n = SocketRecvLenTimeout(srv_, b.data(), int(b.size()), 5, 0);
            got.assign(b.data(), size_t(n > 0 ? n : 0));
        });
        bool failed = true;
        size_t sent = SocketSendAll2(cli_, head.data(), head.size(), body.data(), body.size(),
                                     budget, &failed);
        reader.join();
        EXPECT_FALSE(failed) << budget;
        EXPECT_EQ(sent, head.size() + body.size()) << budget;
        EXPECT_EQ(got, head + body) << budget;
    }
    close(srv_);
    srv_ = -1;
    bool failed = false;
    size_t sent = 0;
    for (int i = 0; i < 20 && !failed; ++i) {
        sent = SocketSendAll(cli_, big.data(), big.size(), 100, &failed);
    }
    EXPECT_TRUE(failed);
    EXPECT_LT(sent, big.size());
}

TEST_F(SocketPair, OptionsAndBlockingMode)
{
    int fl = fcntl(srv_, F_GETFL);
    // O_NONBLOCK lies above the low eight bits on Linux, so the call below drops it.
    fcntl(srv_, F_SETFL, fl | O_NONBLOCK);
    SocketSetNonBlocking(srv_);  // keeps the low eight bits: ends up blocking
    EXPECT_EQ(fcntl(srv_, F_GETFL) & O_NONBLOCK, 0);
    fcntl(srv_, F_SETFL, fl | O_NONBLOCK);
    SocketSetBlock(&srv_);
    EXPECT_EQ(fcntl(srv_, F_GETFL) & O_NONBLOCK, 0);
    // The last argument is the send time-out, as reading back SO_SNDTIMEO shows.
    EXPECT_EQ(SocketSetTimeout(srv_, 3, 4), 0);
    timeval tv{};
    socklen_t len = sizeof tv;
    getsockopt(srv_, SOL_SOCKET, SO_SNDTIMEO, &tv, &len);
    EXPECT_EQ(tv.tv_sec, 4);
    SocketSetReuse(srv_);
    EXPECT_EQ(SocketWaitWritable(cli_, 100000), 1);
    EXPECT_EQ(SocketWaitReadable(cli_, 1000), 0);
}

TEST(SocketConnect, RefusedAndBadAddressFail)
{
    int port = 0;
    int l = Listener(&port);
    ASSERT_GE(l, 0);
    close(l);  // nobody listens there now
    // A marker value: a refused connect must leave the caller's variable alone.
    int s = -7;
    EXPECT_EQ(SocketTcpOpenAndConnect(&s, "127.0.0.1", port), 0);
    EXPECT_EQ(s, -7);
    EXPECT_EQ(SocketTcpOpenAndConnect(&s, "not-an-ip", port), 0);
    EXPECT_EQ(SocketTcpOpenAndConnect(&s, nullptr, port), 0);
}

TEST(SocketText, Ipv4Checks)
{
    struct Case {
        const char* text;
        bool ip;
        bool regexp;
    };
    const Case cases[] = {
        {"192.168.1.10", true, true},  {"192x168x1x10", false, true}, {"256.1.1.1", false, false},
        {"0.0.0.0", false, false},     {"0.0.0.0.1", false, false},   {"10.0.0.1", true, true},
        {"1.2.3", false, false},       {"255.255.255.255", true, true},
        {"1.2.3.4 ", false, false},    {"", false, false},            {"01.2.3.4", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CheckStrIsIp(c.text), c.ip) << c.text;
        EXPECT_EQ(CheckStrIsIpRegExp(c.text), c.regexp) << c.text;
    }
    EXPECT_FALSE(CheckStrIsIp(nullptr));
    EXPECT_FALSE(CheckStrIsIpRegExp(nullptr));
}
