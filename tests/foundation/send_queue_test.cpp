// The bounded output queue: the drop rule (bound, whole frames to the next key frame, behind
// until empty) as a table, and flushing over a real socket pair whose peer reads late or goes.
#include "foundation/send_queue.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace {

SendBufRef Buf(size_t n, uint8_t v = 0x41) { return std::make_shared<const SendBuf>(n, v); }

}  // namespace

TEST(SendQueueAdmit, DropsWholeFramesFromTheBoundToTheNextKeyFrameAndIsBehindUntilEmpty)
{
    // Each step offers one frame (key or not) of 400 bytes to a queue bound at 1000 bytes.
    struct Step {
        bool key;
        SendAdmit want;
        bool behind;
    };
    const Step steps[] = {
        {true, SendAdmit::kTake, false},              // 400
        {false, SendAdmit::kTake, false},             // 800
        {false, SendAdmit::kTake, false},             // 1200: under the bound when offered
        {false, SendAdmit::kStartedDropping, true},   // at the bound: the run starts
        {false, SendAdmit::kDrop, true},
        {true, SendAdmit::kDrop, true},               // a key frame, but still at the bound
    };
    SendQueue q;
    int64_t now = 1000;
    uint32_t dropped = 0;
    for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
        SCOPED_TRACE(i);
        SendAdmit r = SendQueueAdmit(&q, steps[i].key, 1000, now + int64_t(i));
        EXPECT_EQ(r, steps[i].want);
        EXPECT_EQ(q.behind, steps[i].behind);
        if (r == SendAdmit::kTake) {
            SendQueuePush(&q, Buf(400));
        } else {
            ++dropped;
        }
    }
    EXPECT_EQ(q.dropped, dropped);
    EXPECT_EQ(q.behindSinceMs, now + 3) << "the first drop of the run";
    EXPECT_TRUE(SendQueueBehindPast(q, now + 3 + 501, 500));
    EXPECT_FALSE(SendQueueBehindPast(q, now + 3 + 500, 500));
    // The socket took part: under the bound again, but delta frames still wait for a key frame.
    q.items.pop_front();
    q.bytes -= 400;
    EXPECT_EQ(SendQueueAdmit(&q, false, 1000, now + 10), SendAdmit::kDrop);
    EXPECT_EQ(SendQueueAdmit(&q, true, 1000, now + 11), SendAdmit::kTake);
    EXPECT_TRUE(q.behind) << "behind until the queue empties";
    EXPECT_EQ(SendQueueAdmit(&q, false, 1000, now + 12), SendAdmit::kTake);
}

TEST(SendQueueFlush, SendsWithoutWaitingKeepsTheRestAndTellsAPeerThatWent)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    int small = 4096;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    SendQueue q;
    SendBufRef shared = Buf(300000, 0x5A);   // far more than the socket takes
    SendQueuePush(&q, shared, 7, 1);
    SendQueuePush(&q, Buf(10, 0x33), 8, 2);
    size_t sent = 0;
    EXPECT_EQ(SendQueueFlush(sv[0], &q, &sent), SendFlush::kPending);
    EXPECT_GT(sent, 0u);
    EXPECT_LT(sent, 300010u);
    EXPECT_EQ(q.bytes, 300010u - sent);
    EXPECT_EQ(q.items.front().tag, 7);
    EXPECT_EQ(shared->size(), 300000u) << "the shared buffer is never changed";
    // The peer reads everything while the queue is flushed on write readiness.
    std::string got;
    for (int rounds = 0; rounds < 100000 && got.size() < 300010; ++rounds) {
        char b[65536];
        struct pollfd pf[2] = {{sv[1], POLLIN, 0}, {sv[0], POLLOUT, 0}};
        ASSERT_GT(poll(pf, 2, 2000), 0) << "one side is ready within the deadline";
        if (pf[1].revents & POLLOUT) {
            SendQueueFlush(sv[0], &q, &sent);
        }
        if (pf[0].revents & POLLIN) {
            ssize_t n = read(sv[1], b, sizeof b);
            ASSERT_GT(n, 0);
            got.append(b, size_t(n));
        }
    }
    ASSERT_EQ(got.size(), 300010u);
    EXPECT_EQ(got.substr(0, 300000), std::string(300000, 'Z'));
    EXPECT_EQ(got.substr(300000), std::string(10, '3'));
    EXPECT_EQ(SendQueueFlush(sv[0], &q, &sent), SendFlush::kIdle);
    EXPECT_EQ(q.bytes, 0u);
    // A peer that is gone: the failing item stays at the front for the caller's log line.
    close(sv[1]);
    SendQueuePush(&q, Buf(100), 9, 3);
    EXPECT_EQ(SendQueueFlush(sv[0], &q, &sent), SendFlush::kFailed);
    EXPECT_EQ(q.items.front().tag, 9);
    close(sv[0]);
}
