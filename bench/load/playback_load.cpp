// Playback load: two minutes of 20 vehicles (25 fps, one I-frame a second) are written into real
// 600 MiB baskets; then, while the same 20 vehicles go on recording in real time through the
// media ring and the record writer's pass, remote playback serves client-application receivers
// the earlier recordings of ten of them.
//
//   playback_load [--seconds S] [--dir DIR]
//       prints the first-frame latency of a request (20 requests), the time a +10 s seek takes
//       until the first frame of the new time arrives (20 seeks), and for 10 concurrent
//       playbacks at 4x over S seconds (default 40) the delivered frame rate of the second half
//       against the asked 100 frames a second, the ring's and recorder's drop counters, and the
//       time from an HTTP-MP4 playback request over the stream port (TCP, login, day-file look-up)
//       to its first MP4 fragment (20 requests); and, with one of ten 4x receivers not reading
//       for S/2 seconds (at least 30), the other nine's rate and largest gap, the time the
//       slot-walking calls (position poll, speed change) take meanwhile, and when the stalled one
//       is closed.
//
// DIR (default: the current directory) holds a throw-away sandbox root.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "bench/load/load_util.h"
#include "foundation/bytes.h"
#include "foundation/clock.h"
#include "foundation/log.h"
#include "foundation/media_buffer.h"
#include "foundation/platform.h"
#include "playback/pz_media.h"
#include "storage/bkt_rec.h"
#include "stream/record_writer.h"

namespace {

constexpr int kFps = 25;
// Vehicles 0 to 9 are both recorded and played back; 10 to 19 only add recording load.
constexpr int kPlayed = 10;
constexpr int kRecording = 20;
constexpr int kRecordedSec = 120;
// Payload bytes without head and trailer. One second of a vehicle is 20116 + 24 * 4116 = 118900
// bytes, so 20 vehicles give about 2.4 MB/s, and the 120 s written beforehand come to about 272
// MiB.
constexpr uint32_t kIFrame = 20000;
constexpr uint32_t kPFrame = 4000;
// Record builds a head of this size, and Receiver expects the same size and field offsets in front
// of each frame it is sent.
constexpr size_t kHead = 36;
constexpr size_t kTrailer = 80;
constexpr size_t kStreamHead = 148;

// Set once, at the end of main. Producer and Writer test it between rounds, so a join waits for
// the round in progress.
std::atomic<bool> gStop{false};

// Builds one stored record: head, payload, trailer. Only the head fields set below are non-zero,
// and the rest of the payload stays 0x5A, which cannot form a false start code.
std::vector<uint8_t> Record(uint32_t sec, bool key)
{
    uint32_t n = key ? kIFrame : kPFrame;
    std::vector<uint8_t> r(kHead + n + kTrailer, 0x5A);
    memset(r.data(), 0, kHead);
    PutU32LE(r.data() + 12, sec);
    // The length field counts the payload alone. For a key frame it says 20000 while the whole
    // record is 20116 bytes, the size that Prerecord and Producer pass on separately.
    PutU32LE(r.data() + 16, n);
    r[22] = 1;
    r[24] = 'V';
    r[26] = kFps;
    // H.264 start codes and NAL types: a key frame opens with SPS (0x67), PPS (0x68) and an IDR
    // slice (0x65), a delta frame with a non-IDR slice (0x41). The bytes after them are filler and
    // do not decode.
    static const uint8_t kKey[] = {0, 0, 0, 1, 0x67, 0x42, 0, 0x1E, 0, 0, 0, 1, 0x68, 0xCE, 0,
                                   0, 0, 1, 0x65};
    static const uint8_t kDelta[] = {0, 0, 0, 1, 0x41};
    memcpy(r.data() + kHead, key ? kKey : kDelta, key ? sizeof kKey : sizeof kDelta);
    return r;
}

// Writes the recording as fast as the disk takes it, with times computed from the frame number
// instead of the clock. The vehicles are interleaved frame by frame, as they would arrive live.
void Prerecord(time_t t0)
{
    // The day file names the vehicles in its id_array (the stream side finds them there).
    uint8_t ids[X_IDX_ARRAY_SIZE] = {};
    for (int v = 0; v < kRecording; ++v) {
        char id[16];
        snprintf(id, sizeof id, "CAR%04d", v);
        bool changed = false;
        BktIdArrayAssign(ids, id, &changed);
    }
    BKTREC_SetCachedIdArray(ids);
    for (int i = 0; i < kRecordedSec * kFps; ++i) {
        // Frame i = 30 gets second t0 + 1 and, below, 5 * 40000 = 200000 microseconds; it is a
        // delta frame, as only multiples of 25 are key frames.
        time_t sec = t0 + i / kFps;
        for (int v = 0; v < kRecording; ++v) {
            bool key = i % kFps == 0;
            std::vector<uint8_t> rec = Record(uint32_t(sec), key);
            RecordedFrame f;
            f.ch = v;
            f.size = uint32_t(rec.size());
            f.sec = int32_t(sec);
            f.usec = (i % kFps) * (1000000 / kFps);
            f.frame_type = key ? 0 : 1;
            f.frame_rate = kFps;
            f.data = rec.data();
            snprintf(f.devid, sizeof f.devid, "CAR%04d", v);
            f.dev_sec = f.sec;
            f.dev_usec = f.usec;
            f.dev_ch = 1;
            BKTREC_WriteVideoStream(&f);
        }
    }
    // Both flushes run before any playback is requested, so the requests do not depend on data
    // still held in the recorder's buffers.
    BKTREC_FlushWriteBuffer();
    BKTREC_Flush_RDBDATA();
}

// Plays the 20 live vehicles: each round adds one record per vehicle to the ring, under the same
// numbers and ids that Prerecord used, but stamped with the current time.
void Producer(BufferChunk* ring)
{
    struct timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (uint64_t k = 0; !gStop; ++k) {
        for (int v = 0; v < kRecording; ++v) {
            std::vector<uint8_t> rec = Record(uint32_t(ClockNow()), k % kFps == 0);
            MediaTag tag;
            tag.kind = k % kFps == 0 ? 0 : 1;
            tag.frame_rate = kFps;
            // This is the full record with head and trailer, unlike the length inside the record's
            // own head.
            tag.length = uint32_t(rec.size());
            tag.sec = uint32_t(ClockNow());
            tag.channel = 1;
            uint8_t tb[kMediaTagSize];
            MediaTagEncode(tag, tb);
            char id16[16] = {};
            snprintf(id16, sizeof id16, "CAR%04d", v);
            AddMediaBuf(ring, v, id16, rec.data(), tag.length, tb, 0, 0, nullptr);
        }
        // The deadline advances by a fixed 40 ms and the sleep is absolute, so the time spent
        // building records does not lower the frame rate; a late round is followed by shorter
        // sleeps. One carry is enough because a step is below a second.
        next.tv_nsec += 1000000000L / kFps;
        if (next.tv_nsec >= 1000000000L) {
            next.tv_nsec -= 1000000000L;
            next.tv_sec += 1;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
}

// The consuming side of the ring, run on its own thread in place of the server's writer thread: it
// moves records from the ring to the baskets, then gives the recorder its idle flush.
void Writer(BufferChunk* ring)
{
    while (!gStop) {
        WriterRecordPass(ring, 200);
        BKTREC_FlushIdle(2000);
    }
}

// Local time, the same zone as the midnight check in main.
std::string Date(time_t t)
{
    char b[32];
    struct tm tmv;
    localtime_r(&t, &tmv);
    strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S", &tmv);
    return b;
}

// One client-application receiver: reads the stream head, then frame heads and payloads.
struct Receiver {
    // A small state machine: buf collects the current unit until it holds need bytes. With in_head
    // and in_frame_head both false, the unit is a frame payload.
    int fd = -1;
    std::vector<uint8_t> buf;
    size_t need = kStreamHead;
    bool in_head = true;      // reading the stream head
    bool in_frame_head = false;
    // Taken from a frame's head, so it is already set while that frame's payload is still
    // arriving.
    uint32_t last_sec = 0;
    std::vector<int64_t> arrivals_us;

    // Feeds what is readable; returns frames completed.
    int Pump()
    {
        int frames = 0;
        uint8_t tmp[65536];
        // One non-blocking read per call. With nothing to read, or a closed or failed socket, n is
        // 0 or less, the loop is skipped and the result is 0.
        ssize_t n = recv(fd, tmp, sizeof tmp, MSG_DONTWAIT);
        for (ssize_t i = 0; i < n;) {
            // One read may hold several units or part of one. The first 200 bytes, for example,
            // split into 148 for the stream head, 36 for a frame head and 16 of payload, which
            // wait in buf for the next call.
            size_t take = std::min(need - buf.size(), size_t(n - i));
            buf.insert(buf.end(), tmp + i, tmp + i + take);
            i += ssize_t(take);
            if (buf.size() < need) {
                break;
            }
            if (in_head) {
                in_head = false;
                in_frame_head = true;
                need = kHead;
            } else if (in_frame_head) {
                last_sec = GetU32LE(buf.data() + 12);
                need = GetU32LE(buf.data() + 16);
                in_frame_head = false;
                // A head without payload is followed directly by the next head; it must not count
                // as a frame or leave an arrival time.
                if (need == 0) {
                    in_frame_head = true;
                    need = kHead;
                }
            } else {
                ++frames;
                arrivals_us.push_back(pzload::NowUs());
                in_frame_head = true;
                need = kHead;
            }
            buf.clear();
        }
        return frames;
    }
};

// Makes a connected local socket pair: the caller reads from *mine, and the returned end is handed
// to the playback request.
int Pair(int* mine)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
        exit(1);
    }
    *mine = sv[0];
    return sv[1];
}

// Waits for the receiver's next frame whose time is at least min_sec; microseconds, -1 timeout.
int64_t WaitFrame(Receiver* r, uint32_t min_sec, int timeout_ms)
{
    int64_t start = pzload::NowUs();
    while (pzload::NowUs() - start < int64_t(timeout_ms) * 1000) {
        struct pollfd p = {r->fd, POLLIN, 0};
        poll(&p, 1, 50);
        // Frames with an earlier time are read and dropped, which is how data queued before a seek
        // gets passed over. A closed stream shows up as a timeout.
        if (r->Pump() > 0 && r->last_sec >= min_sec) {
            return pzload::NowUs() - start;
        }
    }
    return -1;
}


// One receiver that stops reading (a small socket buffer, never read) beside nine that read, all
// at 4x, for S/2 seconds: the readers' delivered rate and largest gap between frames, how long
// the calls that walk every slot take meanwhile (the client application's position poll, a speed
// change), and when the stalled receiver is closed.
void StalledReceiver(time_t t0, double seconds)
{
    std::vector<Receiver> rx(kPlayed);
    int stalled_theirs = -1;
    for (int v = 0; v < kPlayed; ++v) {
        char id[16];
        snprintf(id, sizeof id, "CAR%04d", v);
        int theirs = Pair(&rx[size_t(v)].fd);
        if (v == 0) {
            int small = 16 * 1024;
            setsockopt(theirs, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
            stalled_theirs = theirs;
        }
        MediaPlaybackRequest(theirs, 100 + v, id, Date(t0 + 2).c_str(), v, kRmpStreamApp, 4.0, 0,
                             0, 1, 1);
    }
    (void)stalled_theirs;
    int64_t start = pzload::NowUs();
    int64_t end = start + int64_t(seconds * 1e6);
    int64_t warm = start + 2000000;
    int64_t closed_us = -1;
    // The slot-walking calls run on a thread of their own (as on the command service's and the
    // stream listener's), so that a call that waits never keeps this thread from reading.
    std::vector<int64_t> poll_us, speed_us;
    std::thread caller([&] {
        while (pzload::NowUs() < end) {
            char pos[96];
            uint8_t result = 1;
            int64_t c0 = pzload::NowUs();
            RmpPlaybackPosition(105, pos, sizeof pos, &result);
            int64_t c1 = pzload::NowUs();
            MediaPlaybackChangeSpeed(105, "", 0, 0, 1);   // audio channel 1: the walk only
            int64_t c2 = pzload::NowUs();
            poll_us.push_back(c1 - c0);
            speed_us.push_back(c2 - c1);
            struct timespec ts = {0, 50 * 1000000L};
            nanosleep(&ts, nullptr);
        }
    });
    while (pzload::NowUs() < end) {
        std::vector<struct pollfd> pf;
        for (Receiver& r : rx) {
            pf.push_back({r.fd, short(&r == &rx[0] ? 0 : POLLIN), 0});
        }
        poll(pf.data(), pf.size(), 20);
        if (closed_us < 0 && (pf[0].revents & POLLHUP) != 0) {
            closed_us = pzload::NowUs() - start;
        }
        for (size_t i = 1; i < rx.size(); ++i) {
            while (rx[i].Pump() > 0) {
            }
        }
    }
    caller.join();
    double worst_rate = 1e9, sum = 0;
    int64_t worst_gap = 0;
    for (size_t i = 1; i < rx.size(); ++i) {
        std::vector<int64_t>& a = rx[i].arrivals_us;
        size_t n = 0;
        int64_t prev = -1;
        for (int64_t t : a) {
            if (t < warm || t >= end) {
                continue;
            }
            ++n;
            if (prev >= 0) {
                worst_gap = std::max(worst_gap, t - prev);
            }
            prev = t;
        }
        double rate = double(n) / (double(end - warm) / 1e6);
        worst_rate = std::min(worst_rate, rate);
        sum += rate;
    }
    std::sort(poll_us.begin(), poll_us.end());
    std::sort(speed_us.begin(), speed_us.end());
    printf("1 of 10 receivers stops reading, 9 read at 4x (asked %d frames/s) for %.0f s: mean "
           "%.1f, min %.1f frames/s, largest gap %.1f ms\n",
           4 * kFps, seconds, sum / (kPlayed - 1), worst_rate, double(worst_gap) / 1000.0);
    printf("  meanwhile: position poll p50 %.2f ms, max %.1f ms; speed change p50 %.2f ms, max "
           "%.1f ms (%zu calls); stalled receiver closed after %s\n",
           pzload::PercentileMs(poll_us, 0.5), pzload::PercentileMs(poll_us, 1.0),
           pzload::PercentileMs(speed_us, 0.5), pzload::PercentileMs(speed_us, 1.0),
           poll_us.size(),
           closed_us < 0 ? "(not closed)" : (std::to_string(closed_us / 1000) + " ms").c_str());
    for (Receiver& r : rx) {
        close(r.fd);
    }
}
}  // namespace

int main(int argc, char** argv)
{
    double seconds = 40;
    std::string dir = ".";
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc) {
            seconds = atof(argv[++i]);
        } else if (a == "--dir" && i + 1 < argc) {
            dir = argv[++i];
        } else {
            fprintf(stderr, "usage: playback_load [--seconds S] [--dir DIR]\n");
            return 2;
        }
    }
    std::string root = dir + "/playback_load_root";
    pzload::RemoveRoot(root);
    std::string made = pzload::MakeTempRoot(root, {"/media/sda1", "/etc/config"});
    if (made.empty()) {
        return 1;
    }
    root = made;
    gLogDebugEnable = 0;
    PlatformSetRoot(root);
    BKTREC_ResetForTest();
    if (BKTREC_CreateBasketFiles("/media/sda1", 600, 4) != 4 || BKTREC_open("/media/sda1") != 1) {
        fprintf(stderr, "playback_load: basket creation failed\n");
        return 1;
    }
    gbkt_mount_info.hddCnt = 1;
    gbkt_mount_info.hddInfo[0].isMounted = 1;
    snprintf(gbkt_mount_info.hddInfo[0].mount_path, 64, "/media/sda1");
    time_t t0 = ClockNow() - kRecordedSec - 5;
    // Keep the recording on one local day.
    struct tm tmv;
    localtime_r(&t0, &tmv);
    if (tmv.tm_hour == 23 && tmv.tm_min >= 50) {
        fprintf(stderr, "playback_load: too close to midnight, run again after 00:00\n");
        return 1;
    }
    Prerecord(t0);

    BufferChunk ring;
    if (!InitBufferChunk(&ring, kMediaRingSize)) {
        return 1;
    }
    uint32_t full0 = gMediaFullCount;
    uint32_t err0 = gWriteHddErrCnt;
    std::thread w(Writer, &ring);
    std::thread p(Producer, &ring);
    if (RmpInit() != 1) {
        return 1;
    }

    // First frame after a request, and a +10 s seek.
    std::vector<int64_t> first_us, seek_us;
    for (int i = 0; i < 20; ++i) {
        Receiver r;
        int client = 100 + i % kPlayed;
        time_t at = t0 + 5 + (i * 37) % (kRecordedSec - 30);
        int theirs = Pair(&r.fd);
        char id[16];
        snprintf(id, sizeof id, "CAR%04d", i % kPlayed);
        int64_t start = pzload::NowUs();
        MediaPlaybackRequest(theirs, client, id, Date(at).c_str(), i % kPlayed, kRmpStreamApp, 1.0,
                             0, 0, 1, 1);
        if (WaitFrame(&r, 0, 3000) >= 0) {
            first_us.push_back(pzload::NowUs() - start);
            uint32_t target = r.last_sec + 10;
            int64_t s0 = pzload::NowUs();
            MediaPlaybackChangeSpeed(client, "", 1, 10, 0);
            if (WaitFrame(&r, target, 3000) >= 0) {
                seek_us.push_back(pzload::NowUs() - s0);
            }
        }
        close(r.fd);
    }
    std::sort(first_us.begin(), first_us.end());
    std::sort(seek_us.begin(), seek_us.end());
    printf("first frame after a request: %zu/20, median %.1f ms, max %.1f ms\n", first_us.size(),
           pzload::PercentileMs(first_us, 0.5), pzload::PercentileMs(first_us, 1.0));
    printf("+10 s seek to its first frame: %zu/20, median %.1f ms, max %.1f ms\n",
           seek_us.size(), pzload::PercentileMs(seek_us, 0.5), pzload::PercentileMs(seek_us, 1.0));

    // Ten playbacks at 4x.
    std::vector<Receiver> rx(kPlayed);
    for (int v = 0; v < kPlayed; ++v) {
        char id[16];
        snprintf(id, sizeof id, "CAR%04d", v);
        int theirs = Pair(&rx[size_t(v)].fd);
        MediaPlaybackRequest(theirs, 100 + v, id, Date(t0 + 1).c_str(), v, kRmpStreamApp, 4.0, 0,
                             0, 1, 1);
    }
    int64_t start = pzload::NowUs();
    int64_t end = start + int64_t(seconds * 1e6);
    while (pzload::NowUs() < end) {
        std::vector<struct pollfd> pf;
        for (Receiver& r : rx) {
            pf.push_back({r.fd, POLLIN, 0});
        }
        poll(pf.data(), pf.size(), 50);
        for (Receiver& r : rx) {
            r.Pump();
        }
    }
    int64_t half = start + int64_t(seconds * 1e6 / 2);
    double worst = 1e9, best = 0, sum = 0;
    for (Receiver& r : rx) {
        size_t n = size_t(std::count_if(r.arrivals_us.begin(), r.arrivals_us.end(),
                                        [&](int64_t t) { return t >= half && t < end; }));
        double rate = double(n) / (seconds / 2);
        worst = std::min(worst, rate);
        best = std::max(best, rate);
        sum += rate;
    }
    printf("10 playbacks at 4x (asked %d frames/s), second half of %.0f s: mean %.1f, min %.1f, "
           "max %.1f frames/s (%.1f%% of the asked rate)\n",
           4 * kFps, seconds, sum / kPlayed, worst, best, 100.0 * sum / kPlayed / (4 * kFps));
    for (Receiver& r : rx) {
        close(r.fd);
    }
    // Long enough to see the stalled one closed at the default bounds (4 MiB fill up in about
    // 10 s of this stream, then 10 s behind).
    StalledReceiver(t0, std::max(seconds / 2, 30.0));

    // Through the stream port: an HTTP-MP4 playback request until its first MP4 bytes.
    pzload::WriteAdminLogin(root);
    gLogDebugEnable = getenv("PZ_LOAD_LOG") != nullptr ? 1 : 0;
    int port = pzload::FreeLoopbackPort();
    std::vector<int64_t> http_us;
    if (pzload::StartStreamManager(root, port, [](StreamServices* h) {
            h->playbackRequest = MediaPlaybackRequest;
        })) {
        for (int k = 0; k < 200; ++k) {
            int probe = pzload::ConnectLoopback(port);
            if (probe >= 0) {
                close(probe);
                break;
            }
            usleep(10000);
        }
        for (int i = 0; i < 20; ++i) {
            time_t at = t0 + 5 + (i * 37) % (kRecordedSec - 30);
            struct tm tmv;
            localtime_r(&at, &tmv);
            char when[32];
            strftime(when, sizeof when, "%Y-%m-%d+%H:%M:%S", &tmv);
            char req[512];
            snprintf(req, sizeof req,
                     "GET /video.cgi?deviceid=CAR%04d&user=admin&password=admin&spbtime=%s"
                     "&speed=1&streamId=%d&channel=1 HTTP/1.1\r\nHost: x\r\n\r\n",
                     i % kPlayed, when, 100 + i % kPlayed);
            int s = pzload::ConnectLoopback(port);
            if (s < 0) {
                continue;
            }
            int64_t t_start = pzload::NowUs();
            pzload::SendAll(s, req, strlen(req));
            std::string got;
            while (got.find("moof") == std::string::npos &&
                   pzload::NowUs() - t_start < 3000000) {
                struct pollfd pf = {s, POLLIN, 0};
                if (poll(&pf, 1, 100) > 0) {
                    char b[65536];
                    ssize_t n = recv(s, b, sizeof b, 0);
                    if (n <= 0) {
                        break;
                    }
                    got.append(b, size_t(n));
                }
            }
            if (got.find("moof") != std::string::npos) {
                http_us.push_back(pzload::NowUs() - t_start);
            }
            close(s);
        }
        StreamManagerQuit(&gStreamManager);
    }
    std::sort(http_us.begin(), http_us.end());
    printf("HTTP-MP4 request over TCP until its first fragment: %zu/20, median %.1f ms, max %.1f "
           "ms\n",
           http_us.size(), pzload::PercentileMs(http_us, 0.5), pzload::PercentileMs(http_us, 1.0));
    RmpQuit();
    gStop = true;
    p.join();
    w.join();
    printf("while 20 vehicles recorded: ring refusals %u, recorder refusals %u\n",
           gMediaFullCount - full0, gWriteHddErrCnt.load() - err0);
    BKTREC_exit(kBasketStopped, 1);
    FreeBufferChunk(&ring);
    pzload::RemoveRoot(root);
    return 0;
}
