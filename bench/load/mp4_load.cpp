// mp4_load: HTTP-MP4 egress figures of the stream port.
//
// One vehicle pushes 1080p-sized video (4 Mbit/s, 25 fps, a 60 KiB key frame every 25 frames)
// to the stream port and 100 HTTP-MP4 viewers ("video.cgi") read it through one light
// raw-socket reader (poll over all sockets, a box walker per connection; no decoding). The
// stream manager runs in this process in a fresh sandbox; vehicle and viewers run in a child
// forked before the manager starts, so the CPU time this process reports over the measuring
// window (getrusage) is the server's alone. The child tells the parent over a pipe when the
// window starts and ends, then sends its byte count and latencies.
//
// Latency: fragment n (one video frame) leaves the server when frame n arrives. The added latency
// of a viewer's complete fragment is the time from the vehicle's write of frame n to the viewer's
// read of the last byte of fragment n. Frame n is found from the fragment's tfdt (n * 3600 at
// 90 kHz).
//
// usage: mp4_load [--viewers N] [--seconds N]
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/load/load_util.h"
#include "foundation/bytes.h"
#include "foundation/clock.h"
#include "foundation/log.h"
#include "stream/stream_internal.h"
#include "vcp/bind_manager.h"

namespace {

using pzload::Clock;
using pzload::NowUs;
using pzload::SendAll;

constexpr int kFps = 25;
constexpr int kGop = 25;
constexpr size_t kKeyBytes = 60 * 1024;
constexpr size_t kDeltaBytes = (4000000 / 8 - kKeyBytes) / (kGop - 1);
constexpr int kWarmupS = 2;
constexpr int kMaxFrames = kFps * 600;
constexpr uint32_t kTicksPerFrame = 90000 / kFps;
// The writer's moof payload holds the 32-bit tfdt time at this offset; nothing after it is read.
constexpr size_t kTfdtOffset = 52;
constexpr size_t kMoofKeepBytes = kTfdtOffset + 4;
const char* kId = "MP4LOAD1";

std::vector<std::atomic<int64_t>> gSentUs(kMaxFrames);
std::atomic<bool> gGo{false};
std::atomic<bool> gStop{false};

void Vehicle(int port)
{
    int s = pzload::VehicleLogin(port, kId, 1);
    if (s < 0) {
        std::fprintf(stderr, "mp4_load: vehicle login failed\n");
        return;
    }
    const uint8_t key_head[] = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x28, 0x95, 0xA0, 0x1E, 0x00, 0x89,
                                0xF9, 0x50, 0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80, 0, 0, 0, 1, 0x65};
    const uint8_t delta_head[] = {0, 0, 0, 1, 0x41};
    std::vector<uint8_t> key(kFrameHeadSize + kKeyBytes, 0x5A);
    std::memcpy(key.data() + kFrameHeadSize, key_head, sizeof key_head);
    std::vector<uint8_t> delta(kFrameHeadSize + kDeltaBytes, 0x3C);
    std::memcpy(delta.data() + kFrameHeadSize, delta_head, sizeof delta_head);
    while (!gGo && !gStop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One AAC frame first: the channel's audio codec is known, so every viewer starts at
    // frame 0 (a channel that never showed audio waits a second for it) and tfdt n * 3600 is
    // frame n.
    std::vector<uint8_t> aac(kFrameHeadSize + 8, 0);
    const uint8_t adts[] = {0xFF, 0xF1, 0x6C, 0x40, 0x01, 0x1F, 0xFC, 0x00};
    std::memcpy(aac.data() + kFrameHeadSize, adts, sizeof adts);
    FrameHead ah;
    ah.length = sizeof adts;
    ah.channel = 1;
    ah.type = 'A';
    ah.codec = 8;
    ah.fps = kFps;
    FrameHeadEncode(ah, aac.data());
    SendAll(s, aac.data(), aac.size());
    auto next = Clock::now();
    for (int n = 0; !gStop && n < kMaxFrames; ++n) {
        std::this_thread::sleep_until(next);
        next += std::chrono::milliseconds(1000 / kFps);
        std::vector<uint8_t>& f = n % kGop == 0 ? key : delta;
        FrameHead h;
        h.length = uint32_t(f.size() - kFrameHeadSize);
        h.channel = 1;
        h.type = 'V';
        h.fps = kFps;
        h.sec = uint32_t(ClockNow());
        FrameHeadEncode(h, f.data());
        if (!SendAll(s, f.data(), f.size())) {
            break;
        }
        gSentUs[size_t(n)] = NowUs();
    }
    close(s);
}

// Per-connection stream walker: HTTP head, then boxes.
struct Conn {
    int fd = -1;
    bool head_done = false;
    std::string head;
    uint8_t box_head[8];
    size_t box_have = 0;       // bytes of the 8-byte box head held
    uint64_t box_left = 0;     // payload bytes still to come of the current box
    bool in_moof = false;
    std::vector<uint8_t> moof;
    uint32_t last_tfdt = 0;
    bool in_mdat = false;
};

struct Results {
    uint64_t window_bytes = 0;
    std::vector<int64_t> lat;
};

void Feed(Conn* c, const uint8_t* p, size_t n, bool counting, std::vector<int64_t>* lat)
{
    size_t i = 0;
    if (!c->head_done) {
        while (i < n && !c->head_done) {
            c->head += char(p[i++]);
            if (c->head.size() >= 4 && c->head.compare(c->head.size() - 4, 4, "\r\n\r\n") == 0) {
                c->head_done = true;
            } else if (c->head.size() > 8) {
                c->head.erase(0, c->head.size() - 4);   // only the terminator is looked for
            }
        }
    }
    while (i < n) {
        if (c->box_left == 0 && c->box_have < 8) {
            size_t k = std::min(n - i, 8 - c->box_have);
            std::memcpy(c->box_head + c->box_have, p + i, k);
            c->box_have += k;
            i += k;
            if (c->box_have == 8) {
                uint32_t size = GetU32BE(c->box_head);
                c->box_left = size >= 8 ? size - 8 : 0;
                c->in_moof = std::memcmp(c->box_head + 4, "moof", 4) == 0;
                c->in_mdat = std::memcmp(c->box_head + 4, "mdat", 4) == 0;
                c->moof.clear();
                c->box_have = 0;
            }
            continue;
        }
        size_t k = size_t(std::min<uint64_t>(n - i, c->box_left));
        if (c->in_moof && c->moof.size() < kMoofKeepBytes) {
            size_t keep = std::min(k, kMoofKeepBytes - c->moof.size());
            c->moof.insert(c->moof.end(), p + i, p + i + keep);
        }
        i += k;
        c->box_left -= k;
        if (c->box_left == 0) {
            if (c->in_moof && c->moof.size() >= kMoofKeepBytes) {
                c->last_tfdt = GetU32BE(c->moof.data() + kTfdtOffset);
            }
            if (c->in_mdat && counting) {
                size_t frame = c->last_tfdt / kTicksPerFrame;
                if (frame < size_t(kMaxFrames)) {
                    int64_t sent = gSentUs[frame];
                    if (sent > 0) {
                        lat->push_back(NowUs() - sent);
                    }
                }
            }
            c->in_moof = false;
            c->in_mdat = false;
        }
    }
}

void Readers(int port, int viewers, std::atomic<bool>* counting, Results* res)
{
    std::vector<Conn> conns(static_cast<size_t>(viewers));
    std::string req = std::string("GET /video.cgi?deviceid=") + kId +
                      "&user=admin&password=admin&channel=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    for (auto& c : conns) {
        c.fd = pzload::ConnectLoopback(port);
        if (c.fd >= 0) {
            SendAll(c.fd, req.data(), req.size());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::vector<uint8_t> buf(256 * 1024);
    std::vector<pollfd> pfds(conns.size());
    while (!gStop) {
        for (size_t i = 0; i < conns.size(); ++i) {
            pfds[i] = {conns[i].fd, POLLIN, 0};
        }
        if (poll(pfds.data(), pfds.size(), 100) <= 0) {
            continue;
        }
        for (size_t i = 0; i < conns.size(); ++i) {
            if ((pfds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            ssize_t k = recv(conns[i].fd, buf.data(), buf.size(), MSG_DONTWAIT);
            if (k <= 0) {
                if (k == 0) {
                    close(conns[i].fd);
                    conns[i].fd = -1;
                }
                continue;
            }
            bool on = counting->load();
            if (on) {
                res->window_bytes += uint64_t(k);
            }
            Feed(&conns[i], buf.data(), size_t(k), on, &res->lat);
        }
    }
    for (auto& c : conns) {
        if (c.fd >= 0) {
            close(c.fd);
        }
    }
}

int RunLoad(int port, int viewers, int seconds, int pipe_fd)
{
    std::atomic<bool> counting{false};
    Results res;
    std::thread veh(Vehicle, port);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::thread rd(Readers, port, viewers, &counting, &res);
    std::this_thread::sleep_for(std::chrono::milliseconds(200 + 3 * viewers));
    gGo = true;
    std::this_thread::sleep_for(std::chrono::seconds(kWarmupS));
    counting = true;
    if (write(pipe_fd, "S", 1) != 1) {
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    counting = false;
    if (write(pipe_fd, "E", 1) != 1) {
        return 1;
    }
    gStop = true;
    veh.join();
    rd.join();
    std::sort(res.lat.begin(), res.lat.end());
    double p50 = pzload::PercentileMs(res.lat, 0.5);
    double p99 = pzload::PercentileMs(res.lat, 0.99);
    char line[256];
    int n = std::snprintf(line, sizeof line, "%llu %zu %.3f %.3f\n",
                          static_cast<unsigned long long>(res.window_bytes), res.lat.size(), p50,
                          p99);
    return write(pipe_fd, line, size_t(n)) == n ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    int viewers = 100;
    int seconds = 10;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--viewers") == 0) {
            viewers = std::atoi(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--seconds") == 0) {
            seconds = std::atoi(argv[i + 1]);
        }
    }
    viewers = std::max(1, viewers);
    seconds = std::max(1, seconds);
    std::string root = pzload::MakeTempRoot("/tmp/pzmp4load", {"/etc/config", "/tmp/.uci"});
    int port = pzload::FreeLoopbackPort();
    if (root.empty() || port == 0) {
        return 1;
    }
    pzload::WriteAdminLogin(root);
    int fds[2];
    if (pipe(fds) != 0) {
        pzload::RemoveRoot(root);
        return 1;
    }
    std::fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // manager start
        std::_Exit(RunLoad(port, viewers, seconds, fds[1]));
    }
    close(fds[1]);
    ConsolePutEnable(0);
    if (!pzload::StartStreamManager(root, port)) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        pzload::RemoveRoot(root);
        return 1;
    }
    pzload::RingDrain drain;
    char c = 0;
    double cpu0 = 0;
    double cpu1 = 0;
    auto t0 = Clock::now();
    auto t1 = t0;
    if (read(fds[0], &c, 1) == 1 && c == 'S') {
        cpu0 = pzload::ProcessCpuSeconds();
        t0 = Clock::now();
    }
    if (read(fds[0], &c, 1) == 1 && c == 'E') {
        cpu1 = pzload::ProcessCpuSeconds();
        t1 = Clock::now();
    }
    char line[256] = {};
    size_t got = 0;
    ssize_t k;
    while (got < sizeof line - 1 && (k = read(fds[0], line + got, sizeof line - 1 - got)) > 0) {
        got += size_t(k);
    }
    int status = 0;
    waitpid(child, &status, 0);
    drain.Stop();
    unsigned long long bytes = 0;
    size_t samples = 0;
    double p50 = 0;
    double p99 = 0;
    std::sscanf(line, "%llu %zu %lf %lf", &bytes, &samples, &p50, &p99);
    double wall = std::chrono::duration<double>(t1 - t0).count();
    double cpu = cpu1 - cpu0;
    double gbit = double(bytes) * 8 / 1e9;
    std::printf("| viewers | window s | egress Gbit/s | server CPU cores | Gbit/s per core | "
                "fragments timed | added latency p50 ms | p99 ms |\n");
    std::printf("|---|---|---|---|---|---|---|---|\n");
    std::printf("| %d | %.1f | %.3f | %.3f | %.2f | %zu | %.3f | %.3f |\n", viewers, wall,
                wall > 0 ? gbit / wall : 0, wall > 0 ? cpu / wall : 0, cpu > 0 ? gbit / cpu : 0,
                samples, p50, p99);
    StreamManagerQuit(&gStreamManager);
    pzload::RemoveRoot(root);
    return 0;
}
