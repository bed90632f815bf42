// Replies that do not wait on a client: a client that stops reading, over loopback, while another
// is answered; a streamed record-query reply read slowly, or not at all; the queue bound and the
// order of replies on one connection (socket pairs); the idle waits and a prompt quit.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "command/app_internal.h"
#include "tests/command/command_fixture.h"

namespace {

using namespace cmdtest;
using Steady = std::chrono::steady_clock;

int64_t MsSince(Steady::time_point t0)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - t0).count();
}

constexpr int kSlowRcvBuf = 4096;        // the slow clients' receive buffer
constexpr int64_t kPromptMs = 100;       // each answer to the client that reads
constexpr size_t kStatusBytes = 400 * 1024;
// 8 MiB of GPS items: more than the kernel buffers of a connection (4 MiB at most here) and the
// bound together, so a client that does not read stalls the reply.
constexpr int kStalledRows = 60000;

class AppSlowClient : public CommandFixture {
protected:
    void SetUp() override
    {
        CommandFixture::SetUp();
        // The smallest bound: fewer unread replies pass it. Read at accept.
        LIB_uci_set_int(kAppMaxQueueKey, kAppMaxQueueMin);
        WriteText(root_ + "/tmp/record-and-stream-status.json", std::string(kStatusBytes, 'j'));
    }

    // One Server Main Info call of the reading client; its time in ms, or -1 when unanswered.
    int64_t TimedCall(Client* c)
    {
        auto t0 = Steady::now();
        Reply r = c->Call(Client::Head(0x0070, kAdmin, kAdminPw), {}, 2000);
        if (!r.ok || r.head.size != kServerInfoSize) {
            return -1;
        }
        return MsSince(t0);
    }

    void AddGpsRows(int n)
    {
        Exec("BEGIN");
        for (int i = 0; i < n; ++i) {
            char t[32];
            snprintf(t, sizeof t, "2025-12-06 %02d:%02d:%02d", (i / 3600) % 24, (i / 60) % 60,
                     i % 60);
            char nmea[48];
            snprintf(nmea, sizeof nmea, "$GPRMC,row%06d", i);
            LIB_Value v[2] = {{LIB_Value::kText, 0, t, 0}, {LIB_Value::kText, 0, nmea, 0}};
            ASSERT_EQ(LIB_execBound(db_,
                                    "INSERT INTO GPSLocations(DeviceID, UpdateTime, NMEA)"
                                    " VALUES('TT000001', ?1, ?2)",
                                    v, 2),
                      0);
        }
        Exec("COMMIT");
    }

    static std::vector<uint8_t> TrackForm()
    {
        QueryForm f;
        snprintf(f.id, sizeof f.id, "TT000001");
        f.start = 86400;  // the whole range, whatever the time zone
        f.end = 0x7FFF0000u;
        std::vector<uint8_t> p(kFormQItemSize);
        FormQItemEncode(f, p.data());
        return p;
    }
};

TEST_F(AppSlowClient, OthersAreAnsweredPromptlyAndTheSlowOneIsClosedPastItsBound)
{
    for (bool ws : {false, true}) {
        SCOPED_TRACE(ws ? "WebSocket" : "plain");
        uint32_t closed_before = gAppMgr->clientsOverBound.load();
        Client slow;
        ASSERT_TRUE(slow.Connect(port_, kSlowRcvBuf));
        if (ws) {
            ASSERT_TRUE(slow.Upgrade());
        }
        Client reader;
        ASSERT_TRUE(reader.Connect(port_));
        int64_t worst = 0;
        int asked = 0;
        auto t0 = Steady::now();
        // Each unread 400 KiB answer adds to the slow client's queue until the bound is passed.
        while (!slow.PeerGone() && MsSince(t0) < 20000) {
            if (!slow.Send(Client::Head(0x9003, kAdmin, kAdminPw))) {
                break;
            }
            asked++;
            int64_t ms = TimedCall(&reader);
            ASSERT_GE(ms, 0) << "the reading client was not answered (request " << asked << ")";
            worst = std::max(worst, ms);
        }
        EXPECT_TRUE(WaitFor([&] { return slow.PeerGone(); }, 3000)) << asked << " requests";
        EXPECT_LT(worst, kPromptMs) << "an answer waited on the slow client";
        EXPECT_GE(asked, 2) << "one unread answer does not pass a 1 MiB bound";
        EXPECT_TRUE(Logged("closed (output queue full)"));
        EXPECT_TRUE(Logged("---> Send record-and-stream-status Failed"));
        EXPECT_EQ(gAppMgr->clientsOverBound.load(), closed_before + 1);
        EXPECT_GE(TimedCall(&reader), 0) << "the reader stays";
        EXPECT_TRUE(WaitFor([] { return AppClientCount(gAppMgr) == 1; }, 2000));
    }
}

TEST_F(AppSlowClient, StreamedReplyReadSlowlyArrivesWholeAndOneNotReadIsClosed)
{
    constexpr int kRows = kStalledRows;
    AddGpsRows(kRows);
    std::vector<uint8_t> form = TrackForm();
    Client steady;
    Client stalled;
    Client reader;
    ASSERT_TRUE(steady.Connect(port_, kSlowRcvBuf));
    ASSERT_TRUE(stalled.Connect(port_, kSlowRcvBuf));
    ASSERT_TRUE(reader.Connect(port_));
    RelayHead q = Client::Head(0x0011, kAdmin, kAdminPw, uint32_t(form.size()), 1);
    ASSERT_TRUE(stalled.Send(q, form));
    ASSERT_TRUE(steady.Send(q, form));
    // The steady client reads 64 KiB every 20 ms (about 3 MiB/s): the bytes the kernel takes
    // keep it from the silence rule.
    std::atomic<bool> steady_done{false};
    std::atomic<bool> steady_ok{false};
    std::thread st([&] {
        uint8_t h[kRelayRHeadSize];
        if (!steady.RecvRaw(h, sizeof h, 10000)) {
            steady_done = true;
            return;
        }
        RelayRHead rh = RelayRHeadDecode(h);
        std::vector<uint8_t> items(rh.size);
        size_t have = 0;
        bool ok = rh.count == uint32_t(kRows) && rh.size == kRows * kGpsTrackItemSize;
        while (ok && have < items.size()) {
            size_t n = std::min<size_t>(64 * 1024, items.size() - have);
            ok = steady.RecvRaw(items.data() + have, n, 5000);
            have += n;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        for (int i = 0; ok && i < kRows; ++i) {
            char want[32];
            snprintf(want, sizeof want, "$GPRMC,row%06d", i);
            ok = memcmp(items.data() + size_t(i) * kGpsTrackItemSize + 12, want, 16) == 0;
        }
        steady_ok = ok;
        steady_done = true;
    });
    int64_t worst = 0;
    auto t0 = Steady::now();
    while ((!steady_done || !stalled.PeerGone()) && MsSince(t0) < 20000) {
        int64_t ms = TimedCall(&reader);
        ASSERT_GE(ms, 0);
        worst = std::max(worst, ms);
        ASSERT_TRUE(reader.Quiet(10));
    }
    st.join();
    EXPECT_TRUE(steady_ok) << "every item, in order, to the client that reads slowly";
    EXPECT_TRUE(stalled.PeerGone());
    EXPECT_TRUE(Logged("closed (reply not read)"));
    EXPECT_LT(worst, kPromptMs);
    EXPECT_TRUE(WaitFor([] { return gGpsThdCount.load() == 0; }, 3000));
    Reply r = steady.Call(Client::Head(0x0001, kAdmin, kAdminPw));
    EXPECT_EQ(r.head.code, 0x8001u) << "the steady client stays";
}

TEST_F(AppSlowClient, QuitIsPromptWithAFullQueueAndAStreamedReplyWaiting)
{
    AddGpsRows(kStalledRows);
    std::vector<uint8_t> form = TrackForm();
    Client stalled;
    Client full;
    ASSERT_TRUE(stalled.Connect(port_, kSlowRcvBuf));
    ASSERT_TRUE(full.Connect(port_, kSlowRcvBuf));
    ASSERT_TRUE(stalled.Send(Client::Head(0x0011, kAdmin, kAdminPw, uint32_t(form.size()), 1),
                             form));
    auto waiting = [] {
        OsaLock lock(&gAppMgr->clientMutex);
        int n = 0;
        for (unsigned i = 0; i < gAppMgr->clientList.count; ++i) {
            auto* c = static_cast<AppClient*>(list_get_at(&gAppMgr->clientList, i));
            n += c->conn->pending.load() > 0 ? 1 : 0;
        }
        return n;
    };
    // The query thread waits for room in its client's queue...
    ASSERT_TRUE(WaitFor([&] { return waiting() == 1 && gGpsThdCount.load() == 1; }, 10000));
    // ...and the other client's answers wait in its queue once its kernel buffers are full.
    for (int i = 0; i < 40 && waiting() < 2; ++i) {
        ASSERT_TRUE(full.Send(Client::Head(0x9003, kAdmin, kAdminPw)));
        WaitFor([&] { return waiting() == 2; }, 200);
    }
    ASSERT_EQ(waiting(), 2);
    ASSERT_EQ(gGpsThdCount.load(), 1);
    auto t0 = Steady::now();
    AppManagerQuit(gAppMgr);
    EXPECT_LT(MsSince(t0), 300);
    EXPECT_TRUE(WaitFor([] { return gGpsThdCount.load() == 0; }, 1000))
        << "the waiting query thread ends with its connection";
    EXPECT_TRUE(WaitFor([&] { return stalled.PeerGone() && full.PeerGone(); }, 1000));
}

class AppIdle : public CommandFixture {};

TEST_F(AppIdle, CountersAdvanceAboutOnceASecondAndQuitEndsTheWaitsAtOnce)
{
    uint32_t l0 = gAppMgr->listenCount.load();
    uint32_t s0 = gAppMgr->serviceCount.load();
    auto t0 = Steady::now();
    ASSERT_TRUE(WaitFor(
        [&] {
            return gAppMgr->listenCount.load() - l0 >= 3 && gAppMgr->serviceCount.load() - s0 >= 3;
        },
        5000))
        << "the supervision's hang check needs both counters to move while idle";
    // Three passes take two whole waits: a thread with nothing to do sleeps a second at a time.
    EXPECT_GE(MsSince(t0), 1500);
    auto t1 = Steady::now();
    AppManagerQuit(gAppMgr);
    EXPECT_LT(MsSince(t1), 200);
}

// ---- one connection's queue, over a socket pair ----------------------------------------------

class AppOutput : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv_), 0);
        int small = 16 * 1024;
        setsockopt(sv_[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        conn_ = new AppConn;
        conn_->fd = sv_[0];
        conn_->limit = kAppMaxQueueMin;
        LogSetTestHook([this](std::string_view l) {
            std::lock_guard<std::mutex> g(mu_);
            log_.emplace_back(l);
        });
    }
    void TearDown() override
    {
        LogSetTestHook(nullptr);
        AppConnRelease(conn_);  // closes sv_[0]
        close(sv_[1]);
    }
    // Reads what is there now from the peer end.
    void Drain(std::vector<uint8_t>* got)
    {
        uint8_t b[65536];
        for (;;) {
            ssize_t n = recv(sv_[1], b, sizeof b, MSG_DONTWAIT);
            if (n <= 0) {
                return;
            }
            got->insert(got->end(), b, b + n);
        }
    }
    bool Logged(const std::string& needle)
    {
        std::lock_guard<std::mutex> g(mu_);
        return std::any_of(log_.begin(), log_.end(),
                           [&](const std::string& l) { return l.find(needle) != l.npos; });
    }
    int sv_[2] = {-1, -1};
    AppConn* conn_ = nullptr;
    std::mutex mu_;
    std::vector<std::string> log_;
};

TEST_F(AppOutput, ReplyPastTheBoundIsRefusedWholeAndTheConnectionFails)
{
    constexpr size_t kReply = 100 * 1024;
    int accepted = 0;
    int refused_at = -1;
    for (int i = 0; i < 40 && refused_at < 0; ++i) {
        std::vector<uint8_t> r(kReply, uint8_t(i + 1));
        if (AppConnPut(conn_, r.data(), r.size(), "Big") == 1) {
            accepted++;
            EXPECT_LE(conn_->pending.load(), size_t(kAppMaxQueueMin));
        } else {
            refused_at = i;
        }
    }
    ASSERT_GE(refused_at, 1);
    EXPECT_EQ(conn_->state.load(), kAppOutOverBound);
    EXPECT_EQ(conn_->pending.load(), 0u) << "the queue of a failed connection is dropped";
    EXPECT_TRUE(Logged("---> Big Failed"));
    std::vector<uint8_t> got;
    Drain(&got);
    // What reached the peer is a prefix of the accepted replies, and nothing of the refused one.
    ASSERT_LE(got.size(), size_t(accepted) * kReply);
    for (size_t k = 0; k < got.size(); ++k) {
        ASSERT_EQ(got[k], uint8_t(k / kReply + 1)) << k;
    }
    uint8_t one = 0;
    EXPECT_EQ(AppConnPut(conn_, &one, 1, "After"), 0);
    EXPECT_EQ(Relay_SendRBack(conn_, &one, 1, "After"), 0);
}

TEST_F(AppOutput, ReplyQueuedWhileAnotherStreamsFollowsItWhole)
{
    constexpr size_t kPiece = 1000;
    constexpr int kPieces = 300;  // 300 KB: more than the socket takes at once
    std::atomic<int> stage{0};    // 1: half streamed, 2: the other reply queued
    std::thread streamer([&] {
        AppReplySender s(conn_, "Stream");
        std::vector<uint8_t> piece(kPiece, 'S');
        for (int i = 0; i < kPieces; ++i) {
            s.Block(piece.data(), piece.size());
            if (i == kPieces / 2) {
                stage = 1;
                WaitFor([&] { return stage.load() == 2; }, 5000);
            }
        }
    });
    ASSERT_TRUE(WaitFor([&] { return stage.load() == 1; }, 5000));
    std::vector<uint8_t> other(500, 'I');
    EXPECT_EQ(AppConnPut(conn_, other.data(), other.size(), "Inline"), 1)
        << "the service thread's reply is taken without a wait";
    stage = 2;
    // This test plays the service thread: flush on write readiness, and read the peer end.
    std::vector<uint8_t> got;
    size_t total = kPiece * kPieces + other.size();
    auto t0 = Steady::now();
    while (got.size() < total && MsSince(t0) < 5000) {
        pollfd p[2] = {{sv_[0], POLLOUT, 0}, {sv_[1], POLLIN, 0}};
        poll(p, 2, 50);
        if (conn_->pending.load() > 0 && (p[0].revents & POLLOUT) != 0) {
            AppConnFlush(conn_);
        }
        Drain(&got);
    }
    streamer.join();
    Drain(&got);
    ASSERT_EQ(got.size(), total);
    EXPECT_EQ(std::count(got.begin(), got.begin() + long(kPiece * kPieces), 'S'),
              long(kPiece * kPieces));
    EXPECT_EQ(std::count(got.end() - long(other.size()), got.end(), 'I'), long(other.size()));
    EXPECT_EQ(conn_->state.load(), kAppOutOpen);
}

TEST_F(AppOutput, ReplyHeldBehindAStreamIsNotPolledForOnAWritableSocket)
{
    std::atomic<int> stage{0};  // 1: the stream is open with nothing sent yet, 2: go on
    std::thread streamer([&] {
        AppReplySender s(conn_, "Stream");
        s.Block("head", 4);  // gathered, not queued yet
        stage = 1;
        WaitFor([&] { return stage.load() == 2; }, 5000);
    });
    ASSERT_TRUE(WaitFor([&] { return stage.load() == 1; }, 5000));
    EXPECT_EQ(AppConnPut(conn_, reinterpret_cast<const uint8_t*>("late"), 4, "Inline"), 1);
    pollfd p{sv_[0], POLLOUT, 0};
    ASSERT_EQ(poll(&p, 1, 0), 1) << "the socket takes bytes";
    // The service thread polls for write readiness while pending > 0: a reply that cannot go
    // before the stream ends must not count, or the thread would spin until it does.
    EXPECT_EQ(conn_->pending.load(), 0u);
    stage = 2;
    streamer.join();
    std::vector<uint8_t> got;
    ASSERT_TRUE(WaitFor(
        [&] {
            Drain(&got);
            return got.size() >= 8;
        },
        2000));
    EXPECT_EQ(std::string(got.begin(), got.end()), "headlate");
}

}  // namespace
