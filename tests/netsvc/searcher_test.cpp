// Discovery: the query rules, the reply items, and the responder over loopback.
#include "netsvc/searcher.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/bytes.h"
#include "foundation/file_fixture.h"
#include "netsvc_fakes.h"

namespace {

// Exercises the discovery responder at three levels: the check that accepts or refuses a datagram
// as a query, the building of the reply from stored configuration, and the running service over
// loopback UDP. Queries and expected replies are both encoded through SearcherPutItem, so one
// fixed byte string in the reply test pins that encoding independently. In the loopback test the
// configuration is written before SearcherStart, because it names the ports to listen on and to
// answer to.
std::string Item(uint32_t code, const std::string& value)
{
    std::string s;
    SearcherPutItem(&s, code, value);
    return s;
}

bool IsQuery(const std::string& d)
{
    return SearcherIsQuery(reinterpret_cast<const uint8_t*>(d.data()), d.size());
}

// In these rows a query is accepted when two complete items follow each other, the second has code
// 3 and neither value exceeds 255 bytes. The limit is tried on each item separately, so a check on
// one alone would not pass.
TEST(SearcherQuery, RulesTable)
{
    std::string v255(255, 'v');
    struct Case {
        const char* what;
        std::string data;
        bool query;
    } cases[] = {
        {"two items, second code 3", Item(1, "hello") + Item(3, ""), true},
        {"second code 4", Item(1, "hello") + Item(4, ""), false},
        {"first value of 255", Item(1, v255) + Item(3, "x"), true},
        {"first value of 256", Item(1, v255 + "v") + Item(3, "x"), false},
        {"second value of 256", Item(1, "") + Item(3, v255 + "v"), false},
        {"no line feed at all", std::string("FSRC\1\0\0\0abc"), false},
        {"second value without line feed", Item(1, "a") + std::string("FSRC\3\0\0\0abc"), false},
        {"only 8 bytes after the first item", Item(1, "a") + std::string("FSRC\3\0\0\0"), false},
        {"empty", "", false},
        {"8 bytes", "FSRC\3\0\0\0", false},
        {"head of a second item cut", Item(1, "a") + "FSRC\3", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsQuery(c.data), c.query) << c.what;
    }
}

using SearcherReply = StoreSandbox;

TEST_F(SearcherReply, ItemsInOrderWithTheHostNameInUpperCase)
{
    Write("system",
          "config info 'info'\n\toption mac_addr '02:00:00:00:00:01'\n"
          "config ini 'ini'\n\toption hostname 'box'\n");
    Write("network",
          "config interface 'eth0'\n\toption ip '10.0.0.5'\n"
          "\toption netmask '255.255.255.0'\n\toption gateway '10.0.0.1'\n");
    // The comparison covers order as well as content, and the order does not follow the codes: 609
    // comes before 601. Items with an empty value are still present, and 603 and 604 are 80 and
    // 554 although neither file above sets them.
    std::string want = Item(2, "215a8014") + Item(4, "") + Item(609, "02:00:00:00:00:01") +
                       Item(601, "BOX") + Item(602, "10.0.0.5") + Item(606, "255.255.255.0") +
                       Item(605, "10.0.0.1") + Item(607, "") + Item(608, "") + Item(603, "80") +
                       Item(604, "554") + Item(610, "") + Item(611, "ZN_PT410") + Item(612, "16") +
                       Item(613, "");
    EXPECT_EQ(SearcherBuildReply(), want);
    // Golden bytes of one item: "FSRC", code little-endian, value, line feed.
    EXPECT_EQ(Item(601, "BOX"), std::string("FSRC\x59\x02\0\0BOX\n", 12));

    Write("system", "config ini 'ini'\n\toption hostname ''\n");
    std::string r = SearcherBuildReply();
    EXPECT_NE(r.find(Item(601, "")), std::string::npos) << "an empty host name still has 601";
}

TEST_F(SearcherReply, TwoQueriesOverLoopbackGetTwoReplies)
{
    int reply_port = 0;
    int rx = BindLoopback(SOCK_DGRAM, "127.0.0.1", &reply_port);
    ASSERT_GE(rx, 0);
    int listen_port = 0;
    // Bound only to learn a free port, then closed so that the responder can bind the same number.
    int probe = BindLoopback(SOCK_DGRAM, "127.0.0.1", &listen_port);
    close(probe);
    Write("system", "config ini 'ini'\n\toption hostname 'box'\n");
    // Replies go to reply_ip and reply_port, not to the sender, so queries leave from tx and
    // replies arrive on rx.
    Write("network", "config searcher 'searcher'\n\toption port '" + std::to_string(listen_port) +
                         "'\n\toption reply_ip '127.0.0.1'\n"
                         "\toption reply_port '" +
                         std::to_string(reply_port) + "'\n");
    ASSERT_EQ(SearcherStart(), 1);
    ASSERT_TRUE(WaitFor([&] { return Log().find("<Searcher> Init ok") != std::string::npos; }));
    int tx = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(listen_port));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    std::string junk(65507, 'F');
    for (size_t n : {size_t(0), size_t(8), size_t(65507)}) {
        sendto(tx, junk.data(), n, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    std::string q = Item(1, "who") + Item(3, "");
    std::string bad = Item(1, "who") + Item(4, "");
    int replies = 0;
    std::string last;
    // Each try sends the refused query ahead of the valid one, so an answer to it would be left
    // over as a surplus datagram for the poll after the loop.
    for (int round = 0; round < 2; round++) {
        // The responder may still be binding: repeat the first query until one reply came.
        bool got = WaitFor(
            [&] {
                sendto(tx, bad.data(), bad.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
                sendto(tx, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
                pollfd p{rx, POLLIN, 0};
                if (poll(&p, 1, 200) != 1) {
                    return false;
                }
                char buf[2048];
                ssize_t n = recv(rx, buf, sizeof buf, 0);
                last.assign(buf, n > 0 ? size_t(n) : 0);
                return true;
            },
            3000);
        ASSERT_TRUE(got);
        replies++;
    }
    SearcherQuit();
    EXPECT_EQ(replies, 2);
    EXPECT_EQ(last, SearcherBuildReply());
    EXPECT_NE(last.find(Item(601, "BOX")), std::string::npos);
    pollfd p{rx, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 200), 0) << "a query of code 4 got no reply, each query one";
    int n = 0;
    std::string log = Log();
    for (size_t at = log.find("REPLAY_CMD_QUERY"); at != std::string::npos;
         at = log.find("REPLAY_CMD_QUERY", at + 1)) {
        n++;
    }
    EXPECT_EQ(n, 2);
    close(tx);
    close(rx);
}

}  // namespace
