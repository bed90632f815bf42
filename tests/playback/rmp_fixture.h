// Fixture of the playback tests: the storage sandbox disk (tests/storage/rec_fixture.h) with a
// recording of the simulator's clip written by the real recorder (stored records: 36-byte frame
// head, the H.264 access unit, the 80-byte position trailer), remote playback started, and
// receivers on socket pairs read with deadlines.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "playback/pz_media.h"
#include "playback/rmp_internal.h"
#include "storage/rec_fixture.h"
#include "stream/stream_manager.h"
#include "stream/stream_wire.h"
#include "tools/pzsim/pzsim_clip.h"

class RmpTest : public RecDisk {
public:
    void SetUp() override
    {
        RecDisk::SetUp();
        std::vector<uint8_t> raw;
        ASSERT_TRUE(pzsim::ReadFile(std::string(PZ_SOURCE_DIR) + "/tools/pzsim/clip.h264", &raw));
        clip_ = pzsim::ClipFromAnnexB(raw);
        ASSERT_GT(clip_.frames.size(), 2u);
        ASSERT_TRUE(clip_.key[0]);
        MakeBaskets("/media/sda1", 3);
        OpenRecorder();
    }
    void TearDown() override
    {
        RmpQuit();
        for (int fd : fds_) {
            close(fd);
        }
        RecDisk::TearDown();
    }

    // The stored record of one access unit: frame head, the unit, a position trailer.
    static std::vector<uint8_t> Record(const std::vector<uint8_t>& au, int fps, uint32_t sec)
    {
        FrameHead h;
        h.sec = sec;
        h.length = uint32_t(au.size());
        h.channel = 1;
        h.type = 'V';
        h.fps = uint8_t(fps);
        std::vector<uint8_t> rec(kFrameHeadSize);
        FrameHeadEncode(h, rec.data());
        rec.insert(rec.end(), au.begin(), au.end());
        std::string gps = "$GPRMC,060000.00,A,2503.7,N,12138.7,E,0.0,0.0,061225,,,A*00";
        gps.resize(80, '\0');
        rec.insert(rec.end(), gps.begin(), gps.end());
        return rec;
    }

    // secs seconds of the clip (looped) at fps frames a second for vehicle devid on channel ch;
    // returns the number of frames. rectype 100 and above files it as an uploaded clip, written
    // lag seconds after its capture time.
    int RecordClip(int ch, const char* devid, time_t t0, int secs, int fps = 10,
                   int rectype = kRecContinuous, int lag = 0)
    {
        int n = secs * fps;
        for (int i = 0; i < n; ++i) {
            size_t k = size_t(i) % clip_.frames.size();
            time_t sec = t0 + i / fps;
            int usec = (i % fps) * (1000000 / fps);
            std::vector<uint8_t> rec = Record(clip_.frames[k], fps, uint32_t(sec));
            RecordedFrame f;
            f.ch = ch;
            f.size = uint32_t(rec.size());
            f.sec = int32_t(sec + lag);
            f.usec = usec;
            f.rectype = rectype;
            f.frame_type = clip_.key[k] ? 0 : 1;
            f.frame_rate = fps;
            f.data = rec.data();
            snprintf(f.devid, sizeof f.devid, "%s", devid);
            f.dev_sec = int32_t(sec);
            f.dev_usec = usec;
            f.dev_ch = 1;
            EXPECT_EQ(BKTREC_WriteVideoStream(&f), 1);
        }
        EXPECT_EQ(BKTREC_FlushWriteBuffer(), 1);
        BKTREC_Flush_RDBDATA();
        return n;
    }

    // One receiver socket: playback gets one end, the test reads the other.
    int Pair(int* mine)
    {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        *mine = sv[0];
        fds_.push_back(sv[0]);
        return sv[1];
    }

    // Reads exactly n bytes within timeout_ms; false on time-out or end.
    static bool ReadN(int fd, void* buf, size_t n, int timeout_ms = 5000)
    {
        auto* d = static_cast<uint8_t*>(buf);
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (n > 0) {
            int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                               until - std::chrono::steady_clock::now())
                               .count());
            if (left <= 0) {
                return false;
            }
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, left) <= 0) {
                return false;
            }
            ssize_t r = read(fd, d, n);
            if (r <= 0) {
                return false;
            }
            d += r;
            n -= size_t(r);
        }
        return true;
    }
    // Everything until the peer closes (or the deadline); *closed tells which.
    static std::string ReadToEnd(int fd, int timeout_ms, bool* closed)
    {
        std::string out;
        *closed = false;
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        char buf[65536];
        for (;;) {
            int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                               until - std::chrono::steady_clock::now())
                               .count());
            if (left <= 0) {
                return out;
            }
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, left) <= 0) {
                return out;
            }
            ssize_t r = read(fd, buf, sizeof buf);
            if (r <= 0) {
                *closed = true;
                return out;
            }
            out.append(buf, size_t(r));
        }
    }
    // The peer closed the connection within timeout_ms (whatever it sent before).
    static bool ClosedWithin(int fd, int timeout_ms)
    {
        bool closed = false;
        ReadToEnd(fd, timeout_ms, &closed);
        return closed;
    }
    // One client-application frame: its head and the access unit.
    static bool ReadAppFrame(int fd, FrameHead* h, std::vector<uint8_t>* au, int timeout_ms = 5000)
    {
        uint8_t hb[kFrameHeadSize];
        if (!ReadN(fd, hb, sizeof hb, timeout_ms)) {
            return false;
        }
        *h = FrameHeadDecode(hb);
        au->resize(h->length);
        return ReadN(fd, au->data(), au->size(), timeout_ms);
    }
    // One WebSocket message sent by the server (binary frames; pieces joined).
    static bool ReadWsMessage(int fd, std::vector<uint8_t>* msg, int timeout_ms = 5000)
    {
        msg->clear();
        for (;;) {
            uint8_t h[2];
            if (!ReadN(fd, h, 2, timeout_ms)) {
                return false;
            }
            size_t len = h[1] & 0x7F;
            if (len == 126) {
                uint8_t l[2];
                if (!ReadN(fd, l, 2, timeout_ms)) {
                    return false;
                }
                len = size_t(l[0]) << 8 | l[1];
            }
            std::vector<uint8_t> body(len);
            if (!ReadN(fd, body.data(), len, timeout_ms) || len == 0) {
                return false;
            }
            msg->insert(msg->end(), body.begin() + 1, body.end());
            if ((body[0] & 1) == 0) {
                return true;
            }
        }
    }

    static bool WaitFor(const std::function<bool()>& cond, int timeout_ms = 5000)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < until) {
            if (cond()) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return cond();
    }
    std::string LogText()
    {
        std::lock_guard<std::mutex> g(log_mu_);
        std::string all;
        for (const std::string& l : log_) {
            all += l;
        }
        return all;
    }
    int LogCount(const std::string& needle)
    {
        std::lock_guard<std::mutex> g(log_mu_);
        int n = 0;
        for (const std::string& l : log_) {
            if (l.find(needle) != std::string::npos) {
                ++n;
            }
        }
        return n;
    }
    static std::string When(time_t t)
    {
        char b[32];
        struct tm tmv;
        localtime_r(&t, &tmv);
        strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S", &tmv);
        return b;
    }
    RmpSlotStatus Status(int client)
    {
        RmpSlotStatus s;
        RmpGetSlotStatus(RmpFindSlot(client), &s);
        return s;
    }

    pzsim::Clip clip_;
    std::vector<int> fds_;
};
