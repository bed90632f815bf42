// Event notifier over loopback: answered three times only while events wait.
#include "netsvc/event_notify.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "foundation/bytes.h"
#include "netsvc_fakes.h"

namespace {

std::atomic<int> gPending{0};

class EventPoll : public ::testing::Test {
protected:
    void SetUp() override
    {
        EventServices s;
        s.pendingEvents = [] { return gPending.load(); };
        s.port = 0;
        ASSERT_EQ(EventMgrStart(&s), 1);
        int port = 0;
        sock_ = BindLoopback(SOCK_DGRAM, "127.0.0.1", &port);
        to_.sin_family = AF_INET;
        to_.sin_port = htons(uint16_t(EventMgrPort()));
        inet_pton(AF_INET, "127.0.0.1", &to_.sin_addr);
    }
    void TearDown() override
    {
        EventMgrQuit();
        close(sock_);
        gPending = 0;
    }
    void Send(const uint8_t* d, size_t n)
    {
        sendto(sock_, d, n, 0, reinterpret_cast<sockaddr*>(&to_), sizeof to_);
    }
    // Datagrams received within ms.
    std::vector<std::vector<uint8_t>> Receive(int ms)
    {
        std::vector<std::vector<uint8_t>> got;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{sock_, POLLIN, 0};
            if (poll(&p, 1, 20) != 1) {
                continue;
            }
            uint8_t buf[128];
            ssize_t n = recv(sock_, buf, sizeof buf, 0);
            got.emplace_back(buf, buf + (n > 0 ? n : 0));
        }
        return got;
    }
    int sock_ = -1;
    sockaddr_in to_{};
};

TEST_F(EventPoll, AnsweredThreeTimesOnlyWhenEventsWait)
{
    uint8_t poll_dgram[kEventPollSize];
    for (size_t i = 0; i < sizeof poll_dgram; i++) {
        poll_dgram[i] = uint8_t(i);
    }
    PutU64LE(poll_dgram + 48, 41);
    Send(poll_dgram, sizeof poll_dgram);
    EXPECT_TRUE(Receive(300).empty()) << "empty event list: no answer";

    gPending = 1;
    Send(poll_dgram, sizeof poll_dgram);
    auto got = Receive(400);
    ASSERT_EQ(got.size(), 3u);
    for (size_t i = 0; i < 3; i++) {
        ASSERT_EQ(got[i].size(), kEventPollSize);
        EXPECT_EQ(GetU32LE(got[i].data() + 12), kEventAnswerCode);
        EXPECT_EQ(GetU64LE(got[i].data() + 48), 42u + i) << "counters one apart";
        EXPECT_EQ(memcmp(got[i].data(), poll_dgram, 12), 0);
        EXPECT_EQ(memcmp(got[i].data() + 16, poll_dgram + 16, 32), 0);
    }
    // Shorter than a poll: ignored; longer: its first 56 bytes answered.
    Send(poll_dgram, 10);
    EXPECT_TRUE(Receive(200).empty());
    Send(poll_dgram, 0);
    EXPECT_TRUE(Receive(200).empty());
    std::vector<uint8_t> big(65507, 7);
    memcpy(big.data(), poll_dgram, sizeof poll_dgram);
    Send(big.data(), big.size());
    EXPECT_EQ(Receive(300).size(), 3u);
}

TEST(EventAnswer, GoldenBytes)
{
    uint8_t in[kEventPollSize] = {};
    PutU64LE(in + 48, 0xffffffffffffffffull);
    uint8_t out[kEventPollSize];
    EventBuildAnswer(in, 1, out);
    EXPECT_EQ(out[12], 0x02);
    EXPECT_EQ(out[13], 0x80);
    EXPECT_EQ(GetU64LE(out + 48), 0u) << "the counter wraps";
}

}  // namespace
