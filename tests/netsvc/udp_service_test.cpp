// The UDP services (event notifier, talk relay, discovery responder) sleep while nothing
// arrives and stop at once: each one's thread, found by its name, wakes at most a couple of
// times in a second of idleness, still answers right after it, and is gone within a short bound
// of its Quit.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include "foundation/bytes.h"
#include "foundation/file_fixture.h"
#include "foundation/task_probe.h"
#include "netsvc/event_notify.h"
#include "netsvc/searcher.h"
#include "netsvc/talk_relay.h"
#include "netsvc_fakes.h"
#include "stream/stream_manager.h"

namespace {

constexpr int kIdleWindowMs = 1000;
constexpr int64_t kIdleWakesMax = 2;  // a 100 ms poll would wake about 10 times
constexpr int kQuitBoundMs = 500;     // the long wait is cut short by the wake event
constexpr int kSettleMs = 3000;

std::atomic<int> gPending{0};
StreamMgr gNoSlots;

class UdpServiceIdle : public StoreSandbox {
protected:
    void SetUp() override
    {
        StoreSandbox::SetUp();
        // The responder listens on a free loopback-tested port, never on the real one.
        int port = 0;
        int probe = BindLoopback(SOCK_DGRAM, "127.0.0.1", &port);
        close(probe);
        Write("network", "config searcher 'searcher'\n\toption port '" + std::to_string(port) +
                             "'\n\toption reply_ip '127.0.0.1'\n");
    }
};

struct Service {
    const char* thread;  // the serving thread's name
    std::function<bool()> start;
    std::function<void()> quit;
};

std::vector<Service> Services()
{
    return {
        {"EventThdRoutine",
         [] {
             EventServices s;
             s.pendingEvents = [] { return gPending.load(); };
             s.port = 0;
             return EventMgrStart(&s) == 1;
         },
         [] { EventMgrQuit(); }},
        {"AudioThdRoutine",
         [] {
             TalkServices s;
             s.mgr = &gNoSlots;
             s.port = 0;
             return AudioMgrStart(&s) == 1;
         },
         [] { AudioMgrQuit(); }},
        {"SearcherThd", [] { return SearcherStart() == 1; }, [] { SearcherQuit(); }},
    };
}

TEST_F(UdpServiceIdle, EachServiceSleepsWhileIdleAndStopsAtOnce)
{
    for (const Service& svc : Services()) {
        SCOPED_TRACE(svc.thread);
        ASSERT_TRUE(svc.start());
        int tid = 0;
        ASSERT_TRUE(WaitFor([&] { return (tid = TaskByName(svc.thread)) != 0; }, kSettleMs))
            << "threads: " << TaskNames();
        ASSERT_TRUE(WaitTaskIdle(tid, kSettleMs)) << "the thread never reached its wait";
        int64_t wakes = TaskWakesOver(tid, kIdleWindowMs);
        EXPECT_GE(wakes, 0);
        EXPECT_LE(wakes, kIdleWakesMax) << "woke " << wakes << " times in an idle second";

        auto t0 = std::chrono::steady_clock::now();
        svc.quit();
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - t0)
                      .count();
        EXPECT_LT(ms, kQuitBoundMs) << "Quit took " << ms << " ms";
        EXPECT_EQ(TaskSwitches(tid), -1) << "the thread still exists after Quit";
    }
}

TEST_F(UdpServiceIdle, APollAfterAnIdleSpellIsAnsweredAtOnce)
{
    EventServices s;
    s.pendingEvents = [] { return gPending.load(); };
    s.port = 0;
    ASSERT_EQ(EventMgrStart(&s), 1);
    int tid = 0;
    ASSERT_TRUE(WaitFor([&] { return (tid = TaskByName("EventThdRoutine")) != 0; }, kSettleMs));
    ASSERT_TRUE(WaitTaskIdle(tid, kSettleMs));
    gPending = 1;
    int port = 0;
    int sock = BindLoopback(SOCK_DGRAM, "127.0.0.1", &port);
    ASSERT_GE(sock, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(EventMgrPort()));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    uint8_t poll_dgram[kEventPollSize] = {};
    auto t0 = std::chrono::steady_clock::now();
    sendto(sock, poll_dgram, sizeof poll_dgram, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    int answers = 0;
    while (answers < 3) {
        pollfd p{sock, POLLIN, 0};
        if (poll(&p, 1, kSettleMs) != 1) {
            break;
        }
        uint8_t buf[128];
        if (recv(sock, buf, sizeof buf, 0) == ssize_t(kEventPollSize)) {
            answers++;
        }
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - t0)
                  .count();
    EventMgrQuit();
    close(sock);
    gPending = 0;
    EXPECT_EQ(answers, 3);
    // The sleeping thread is woken by the datagram itself, not by a timer.
    EXPECT_LT(ms, kQuitBoundMs) << "answered after " << ms << " ms";
}

}  // namespace
