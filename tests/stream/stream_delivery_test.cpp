// Live delivery with real slow viewers over loopback: a viewer that stops reading and one that
// reads at half the stream's rate cost the others nothing, the recorder gets every frame, the
// slow ones lose whole frames up to key frames and the stopped one is closed past its bound.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/clock.h"
#include "foundation/media_buffer.h"
#include "stream/stream_internal.h"
#include "tests/stream/stream_test_util.h"

namespace {

using Clock = std::chrono::steady_clock;
using streamtest::LogCapture;

constexpr int kFrames = 100;
constexpr int kGop = 25;
constexpr int kFrameMs = 40;
constexpr size_t kPayload = 120000;

// Reads FrameHead + payload units from a viewer socket, noting each frame's tag and arrival.
class Reader {
public:
    // bytes_per_s 0: as fast as the frames come.
    Reader(int fd, size_t bytes_per_s) : fd_(fd), rate_(bytes_per_s), t_([this] { Run(); }) {}
    ~Reader() { Stop(); }
    void Stop()
    {
        stop_ = true;
        if (t_.joinable()) {
            t_.join();
        }
    }
    std::vector<std::pair<int, Clock::time_point>> Frames()
    {
        std::lock_guard<std::mutex> g(mu_);
        return frames_;
    }
    bool Closed() const { return closed_; }

private:
    void Run()
    {
        std::vector<uint8_t> buf;
        uint8_t tmp[8192];
        auto start = Clock::now();
        size_t taken = 0;
        while (!stop_) {
            size_t want = sizeof tmp;
            if (rate_ > 0) {
                double s = std::chrono::duration<double>(Clock::now() - start).count();
                size_t allowed = size_t(s * double(rate_));
                if (allowed <= taken) {
                    poll(nullptr, 0, 5);   // paced reading: the next bytes are due in 5 ms
                    continue;
                }
                want = std::min(want, allowed - taken);
            }
            pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) {
                continue;
            }
            ssize_t k = recv(fd_, tmp, want, 0);
            if (k <= 0) {
                closed_ = true;
                return;
            }
            taken += size_t(k);
            buf.insert(buf.end(), tmp, tmp + k);
            while (buf.size() >= kFrameHeadSize) {
                FrameHead h = FrameHeadDecode(buf.data());
                size_t n = kFrameHeadSize + h.length;
                if (buf.size() < n) {
                    break;
                }
                std::lock_guard<std::mutex> g(mu_);
                frames_.push_back({int(h.lead[0] | (h.lead[1] << 8)), Clock::now()});
                buf.erase(buf.begin(), buf.begin() + long(n));
            }
        }
    }
    int fd_;
    size_t rate_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> closed_{false};
    std::mutex mu_;
    std::vector<std::pair<int, Clock::time_point>> frames_;
    std::thread t_;
};

class StreamSlowViewers : public streamtest::StreamFixture {
protected:
    std::string ProtocolConfig() override
    {
        return "config stream 'stream'\n\toption viewer_queue_bytes '262144'\n"
               "\toption viewer_behind_ms '1500'\n";
    }
    int Viewer(int rcvbuf)
    {
        int64_t reply = 0;
        int s = streamtest::ViewerLogin(port_, "admin", "adminpw", "VEH00001", 1, 1, &reply);
        EXPECT_EQ(reply, kStreamReplyAccepted);
        if (rcvbuf > 0) {
            setsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        }
        return Keep(s);
    }
};

TEST_F(StreamSlowViewers, StoppedAndHalfRateViewersCostOthersNothing)
{
    LogCapture log;
    int64_t reply = 0;
    int car = Keep(streamtest::VehicleLogin(port_, "VEH00001", 1, &reply));
    ASSERT_EQ(reply, kStreamReplyAccepted);
    int good1 = Viewer(0);
    int good2 = Viewer(0);
    int stopped = Viewer(4096);   // never read
    int half = Viewer(4096);
    ASSERT_TRUE(streamtest::WaitFor([&] {
        OsaLock lock(&Slot(0)->ClientMutex);
        return Slot(0)->clientList.count == 4;
    }));
    const size_t rate = (kFrameHeadSize + kPayload) * (1000 / kFrameMs);
    Reader r1(good1, 0), r2(good2, 0), rh(half, rate / 2);

    std::vector<Clock::time_point> sent(kFrames);
    auto t0 = Clock::now();
    for (int i = 0; i < kFrames; ++i) {
        std::vector<uint8_t> p(kPayload, uint8_t(i));
        p[0] = 0, p[1] = 0, p[2] = 0, p[3] = 1;
        p[4] = i % kGop == 0 ? 0x67 : 0x41;   // key frame every second
        auto f = streamtest::MakeFrame(1, 'V', p, uint32_t(i));
        // Paced like a vehicle: frame i leaves at i * 40 ms.
        auto due = t0 + std::chrono::milliseconds(i * kFrameMs);
        while (Clock::now() < due) {
            poll(nullptr, 0, int(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     due - Clock::now()).count()) + 1);
        }
        sent[size_t(i)] = Clock::now();
        ASSERT_TRUE(streamtest::SendAll(car, f.data(), f.size()));
    }
    // The good viewers got every frame, in order, each soon after it was sent.
    for (Reader* r : {&r1, &r2}) {
        ASSERT_TRUE(streamtest::WaitFor([&] { return r->Frames().size() == size_t(kFrames); }));
        auto got = r->Frames();
        double worst_ms = 0;
        for (int i = 0; i < kFrames; ++i) {
            ASSERT_EQ(got[size_t(i)].first, i);
            double late = std::chrono::duration<double, std::milli>(got[size_t(i)].second -
                                                                    sent[size_t(i)]).count();
            worst_ms = std::max(worst_ms, late);
        }
        EXPECT_LT(worst_ms, 2.0 * kFrameMs) << "a good viewer waited on a slow one";
    }
    // The recorder got every frame.
    std::vector<uint8_t> out(kStreamChannelBufferSize);
    int recorded = 0;
    MediaRecord rec;
    while (TakeMediaBuf(&gMediaBuf, &rec, out.data(), uint32_t(out.size())) == 1) {
        EXPECT_EQ(out[8 - 8] | (out[1] << 8), recorded);
        ++recorded;
    }
    EXPECT_EQ(recorded, kFrames);
    // The half-rate viewer lost whole frames: after every gap it starts again at a key frame.
    rh.Stop();
    auto hf = rh.Frames();
    ASSERT_FALSE(hf.empty());
    EXPECT_LT(hf.size(), size_t(kFrames));
    EXPECT_EQ(hf[0].first, 0);
    for (size_t i = 1; i < hf.size(); ++i) {
        if (hf[i].first != hf[i - 1].first + 1) {
            EXPECT_EQ(hf[i].first % kGop, 0) << "resumed at frame " << hf[i].first;
        }
    }
    EXPECT_TRUE(log.Has("falls behind, dropping to the next key frame"));
    // The stopped viewer was closed once it had been behind past its bound (1.5 s), with a
    // line that names it.
    sockaddr_in me{};
    socklen_t ml = sizeof me;
    getsockname(stopped, reinterpret_cast<sockaddr*>(&me), &ml);
    std::string who = "127.0.0.1:" + std::to_string(ntohs(me.sin_port)) + " (StreamSendClient) stayed behind";
    EXPECT_TRUE(log.WaitHas(who, 5000)) << who;
    OsaLock lock(&Slot(0)->ClientMutex);
    for (unsigned i = 0; i < Slot(0)->clientList.count; ++i) {
        auto* c = static_cast<StreamClient*>(list_get_at(&Slot(0)->clientList, i));
        EXPECT_NE(c->port, int(ntohs(me.sin_port)));
    }
}

// A viewer whose socket takes nothing for 3 s is closed by the stale rule before its queue
// reaches its bound, and the close names it.
class StreamStaleViewer : public StreamSlowViewers {
protected:
    std::string ProtocolConfig() override
    {
        return "config stream 'stream'\n\toption viewer_queue_bytes '67108864'\n"
               "\toption viewer_behind_ms '600000'\n";
    }
};

TEST_F(StreamStaleViewer, ViewerThatTakesNothingIsClosedWithALogLine)
{
    LogCapture log;
    int64_t reply = 0;
    int car = Keep(streamtest::VehicleLogin(port_, "VEH00001", 1, &reply));
    ASSERT_EQ(reply, kStreamReplyAccepted);
    int stopped = Viewer(4096);   // never read
    ASSERT_TRUE(streamtest::WaitFor([&] {
        OsaLock lock(&Slot(0)->ClientMutex);
        return Slot(0)->clientList.count == 1;
    }));
    auto send_frame = [&](int i) {
        std::vector<uint8_t> p(kPayload, uint8_t(i));
        p[0] = 0, p[1] = 0, p[2] = 0, p[3] = 1;
        p[4] = i % kGop == 0 ? 0x67 : 0x41;
        auto f = streamtest::MakeFrame(1, 'V', p, uint32_t(i));
        return streamtest::SendAll(car, f.data(), f.size());
    };
    // Until the viewer's socket refuses and its queue holds bytes.
    bool backed_up = false;
    for (int i = 0; i < 400 && !backed_up; ++i) {
        ASSERT_TRUE(send_frame(i));
        backed_up = streamtest::WaitFor(
            [&] {
                OsaLock lock(&Slot(0)->ClientMutex);
                auto* c = static_cast<StreamClient*>(list_get_at(&Slot(0)->clientList, 0));
                return c != nullptr && StreamViewerPending(c);
            },
            20);
    }
    ASSERT_TRUE(backed_up);
    ClockAdvanceMs(15000);   // past the stale rule's 3 s (and the 10 s since login)
    ASSERT_TRUE(send_frame(400));
    sockaddr_in me{};
    socklen_t ml = sizeof me;
    getsockname(stopped, reinterpret_cast<sockaddr*>(&me), &ml);
    std::string who = "127.0.0.1:" + std::to_string(ntohs(me.sin_port)) +
                      " (StreamSendClient) took nothing for 3 s";
    EXPECT_TRUE(log.WaitHas(who, 5000)) << who;
    EXPECT_TRUE(streamtest::WaitFor([&] {
        OsaLock lock(&Slot(0)->ClientMutex);
        return Slot(0)->clientList.count == 0;
    }));
}

}  // namespace
