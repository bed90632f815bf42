// rtsp_load: RTSP egress figures of the stream port.
//
// One vehicle pushes 1080p-sized H.264 frames (25 fps, 4 Mbit/s: a 100 KB key frame each
// second, 16.7 KB delta frames) and N RTSP-over-TCP players (default 100) watch it. The stream
// manager runs in this process, in a fresh sandbox, on a free loopback port; the vehicle and the
// players run in a child forked before the manager starts, so this process's CPU time over the
// measuring window (getrusage) is the server's alone. The players are light raw-socket readers
// (OPTIONS, DESCRIBE, SETUP, PLAY, then interleaved RTP), a few threads polling many sockets.
//
// Latency: the vehicle notes when frame i was fully written to its socket, a player when it read
// the packet with the marker bit of the frame whose RTP timestamp is i * 3600 (the server's time
// base is the first frame; frames carry capture times 40 ms apart). Both clocks are the child's.
//
// usage: rtsp_load [--viewers N] [--seconds N] [--kbps N]
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/load/load_util.h"
#include "foundation/bytes.h"
#include "foundation/log.h"
#include "foundation/platform.h"
#include "stream/stream_internal.h"
#include "vcp/bind_manager.h"

namespace {

using pzload::Clock;
using pzload::NowUs;
using pzload::SendAll;

constexpr const char* kId = "RTSPLOAD1";
constexpr int kFps = 25;
constexpr int kFrameMs = 1000 / kFps;
constexpr int kMaxFrames = kFps * 600;
constexpr int kWarmupS = 3;
constexpr int kReaderThreads = 4;
constexpr int kKeyFrameShare = 5;              // a key frame is this many average frames
constexpr int kManagerStartMs = 500;           // the child's wait for the manager to listen
constexpr int kSendTimeoutMs = 2000;           // a blocked send to the server gives up
constexpr size_t kPlayerBufStart = 256 * 1024;
constexpr size_t kPlayerBufMax = 4 * 1024 * 1024;  // a player holding more is dropped
constexpr int kChildSpareS = 30;               // the load's own bound past its planned end

// Bounds every send on s, so that a server that stops reading cannot hold the load forever.
void BoundSends(int s)
{
    struct timeval tv = {kSendTimeoutMs / 1000, (kSendTimeoutMs % 1000) * 1000};
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// The one vehicle the players watch, recording off.
void WriteCarConfig(const std::string& root)
{
    std::ofstream(root + "/etc/config/car")
        << "config reg 'reg'\n\tlist id '" << kId << "'\n\nconfig car '" << kId
        << "'\n\toption channel '1'\n\toption recenable '0'\n\toption recaudio '0'\n";
}

// Synthetic H.264 access units of the target sizes (no start-code patterns inside).
std::vector<uint8_t> MakeFrame(size_t bytes, bool key)
{
    std::vector<uint8_t> f;
    if (key) {
        const uint8_t sets[] = {0, 0, 0, 1, 0x67, 0x64, 0x00, 0x28, 0xac, 0xd9, 0x40, 0x78,
                                0x02, 0x27, 0xe5, 0, 0, 0, 1, 0x68, 0xeb, 0xe3, 0xcb};
        f.insert(f.end(), sets, sets + sizeof sets);
    }
    f.insert(f.end(), {0, 0, 0, 1, uint8_t(key ? 0x65 : 0x41)});
    uint32_t x = 12345;
    while (f.size() < bytes) {
        x = x * 1103515245u + 12345u;
        f.push_back(uint8_t(0x10 | ((x >> 16) & 0xef)));
    }
    return f;
}

// ---- the load (child) ----------------------------------------------------------------------

struct Shared {
    std::vector<std::atomic<int64_t>> sentUs = std::vector<std::atomic<int64_t>>(kMaxFrames);
    std::atomic<int> loggedIn{0};
    std::atomic<int> playing{0};
    std::atomic<bool> stop{false};
};

struct Player {
    int fd = -1;
    int phase = 0;  // 0 OPTIONS sent, 1 DESCRIBE sent, 2 SETUP sent, 3 PLAY sent, 4 media
    std::vector<uint8_t> buf;
    size_t have = 0;
    uint64_t bytes = 0;
};

void SendRequest(Player* p, const char* method, int cseq)
{
    char req[256];
    int n = std::snprintf(req, sizeof req,
                          "%s rtsp://127.0.0.1/channels/video1.sdp/ RTSP/1.0\r\nCSeq: %d\r\n"
                          "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\nSession: 1\r\n\r\n",
                          method, cseq);
    SendAll(p->fd, req, size_t(n));
}

// Consumes whole messages from the player's buffer; records frame completions.
void Consume(Player* p, Shared* sh, std::vector<int64_t>* lat, bool measuring)
{
    size_t pos = 0;
    for (;;) {
        size_t left = p->have - pos;
        const uint8_t* d = p->buf.data() + pos;
        if (left >= 4 && d[0] == '$') {
            size_t len = GetU16BE(d + 2);
            if (left < 4 + len) {
                break;
            }
            if (len >= 12 && (d[5] & 0x80)) {
                uint32_t ts = GetU32BE(d + 8);
                uint32_t idx = ts / (90u * kFrameMs);
                if (idx < uint32_t(kMaxFrames) && measuring) {
                    int64_t sent = sh->sentUs[idx].load();
                    if (sent > 0) {
                        lat->push_back(NowUs() - sent);
                    }
                }
            }
            pos += 4 + len;
            continue;
        }
        if (left == 0) {
            break;
        }
        const char* text = reinterpret_cast<const char*>(d);
        const void* end = memmem(text, left, "\r\n\r\n", 4);
        if (end == nullptr) {
            break;
        }
        size_t head = size_t(static_cast<const char*>(end) - text) + 4;
        size_t body = 0;
        const void* cl = memmem(text, head, "Content-Length: ", 16);
        if (cl != nullptr) {
            body = size_t(std::atoi(static_cast<const char*>(cl) + 16));
        }
        if (left < head + body) {
            break;
        }
        pos += head + body;
        if (p->phase == 0) {
            SendRequest(p, "DESCRIBE", 2);
            p->phase = 1;
        } else if (p->phase == 1) {
            SendRequest(p, "SETUP", 3);
            p->phase = 2;
        } else if (p->phase == 2) {
            SendRequest(p, "PLAY", 4);
            p->phase = 3;
        } else if (p->phase == 3) {
            p->phase = 4;
            sh->playing++;
        }
    }
    if (pos > 0) {
        std::memmove(p->buf.data(), p->buf.data() + pos, p->have - pos);
        p->have -= pos;
    }
}

struct ReaderResult {
    std::vector<int64_t> lat;
    uint64_t bytes = 0;
};

void Reader(std::vector<Player>* players, Shared* sh, std::atomic<bool>* measuring,
            ReaderResult* out)
{
    std::vector<struct pollfd> pfd(players->size());
    while (!sh->stop) {
        for (size_t i = 0; i < players->size(); ++i) {
            pfd[i] = {(*players)[i].fd, POLLIN, 0};
        }
        if (poll(pfd.data(), pfd.size(), 100) <= 0) {
            continue;
        }
        bool m = *measuring;
        for (size_t i = 0; i < players->size(); ++i) {
            if (!(pfd[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                continue;
            }
            Player& p = (*players)[i];
            if (p.buf.size() - p.have < 65536 && p.buf.size() < kPlayerBufMax) {
                p.buf.resize(p.buf.size() * 2);
            }
            ssize_t k = recv(p.fd, p.buf.data() + p.have, p.buf.size() - p.have, MSG_DONTWAIT);
            if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                continue;
            }
            if (k > 0) {
                p.have += size_t(k);
                if (m) {
                    out->bytes += uint64_t(k);
                }
                Consume(&p, sh, &out->lat, m);
            }
            if (k <= 0 || (p.have == p.buf.size() && p.buf.size() >= kPlayerBufMax)) {
                // Closed, failed, or a message larger than a player holds: this player is done
                // (poll skips a negative fd, so a dead socket cannot spin the loop).
                close(p.fd);
                p.fd = -1;
            }
        }
    }
}

int RunLoad(int port, int viewers, int seconds, int kbps, const std::string& result)
{
    Shared sh;
    // The vehicle logs in first so that its slot carries the id the players ask for.
    int car = pzload::VehicleLogin(port, kId, 1);
    if (car < 0) {
        std::fprintf(stderr, "rtsp_load: vehicle login failed\n");
        return 1;
    }
    BoundSends(car);
    std::vector<std::vector<Player>> groups(kReaderThreads);
    for (int i = 0; i < viewers; ++i) {
        Player p;
        p.fd = pzload::ConnectLoopback(port);
        p.buf.resize(kPlayerBufStart);
        char req[256];
        int n = std::snprintf(req, sizeof req,
                              "OPTIONS rtsp://127.0.0.1:%d/video.sdp?deviceid=%s&user=admin&"
                              "password=admin&channel=1 RTSP/1.0\r\nCSeq: 1\r\n\r\n",
                              port, kId);
        if (p.fd < 0 || !SendAll(p.fd, req, size_t(n))) {
            std::fprintf(stderr, "rtsp_load: player %d could not connect\n", i);
            return 1;
        }
        BoundSends(p.fd);
        groups[size_t(i % kReaderThreads)].push_back(std::move(p));
        // The listener serves one connection at a time; let it take each login.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::atomic<bool> measuring{false};
    std::vector<ReaderResult> results(kReaderThreads);
    std::vector<std::thread> readers;
    for (int t = 0; t < kReaderThreads; ++t) {
        readers.emplace_back(Reader, &groups[size_t(t)], &sh, &measuring, &results[size_t(t)]);
    }

    size_t frame_bytes = size_t(kbps) * 1000 / 8 / kFps;
    size_t key_bytes = frame_bytes * kKeyFrameShare;
    size_t delta_bytes = (frame_bytes * kFps - key_bytes) / (kFps - 1);
    std::vector<uint8_t> key = MakeFrame(key_bytes, true);
    std::vector<uint8_t> delta = MakeFrame(delta_bytes, false);
    const uint32_t base_sec = 1700000000;
    auto next = Clock::now();
    auto measure_from = next + std::chrono::seconds(kWarmupS);
    auto measure_to = measure_from + std::chrono::seconds(seconds);
    for (int i = 0; i < kMaxFrames && Clock::now() < measure_to; ++i) {
        std::this_thread::sleep_until(next);
        next += std::chrono::milliseconds(kFrameMs);
        measuring = Clock::now() >= measure_from;
        const std::vector<uint8_t>& f = (i % kFps == 0) ? key : delta;
        FrameHead h;
        uint64_t cap_ms = uint64_t(i) * kFrameMs;
        h.sec = base_sec + uint32_t(cap_ms / 1000);
        h.usec = uint32_t(cap_ms % 1000) * 1000;
        h.length = uint32_t(f.size());
        h.channel = 1;
        h.type = 'V';
        h.fps = kFps;
        uint8_t head[kFrameHeadSize];
        FrameHeadEncode(h, head);
        if (!SendAll(car, head, sizeof head) || !SendAll(car, f.data(), f.size())) {
            std::fprintf(stderr, "rtsp_load: vehicle connection lost at frame %d\n", i);
            break;
        }
        sh.sentUs[size_t(i)] = NowUs();
    }
    measuring = false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    sh.stop = true;
    for (auto& t : readers) {
        t.join();
    }
    std::vector<int64_t> lat;
    uint64_t bytes = 0;
    for (auto& r : results) {
        lat.insert(lat.end(), r.lat.begin(), r.lat.end());
        bytes += r.bytes;
    }
    std::sort(lat.begin(), lat.end());
    auto pct = [&](double q) { return lat.empty() ? 0.0 : pzload::PercentileMs(lat, q); };
    std::printf("players playing: %d of %d; frames received in window: %zu\n", sh.playing.load(),
                viewers, lat.size());
    std::printf("latency vehicle frame -> player complete frame: median %.2f ms, p99 %.2f ms, "
                "max %.2f ms\n",
                pct(0.5), pct(0.99), pct(1.0));
    // The parent reads these two figures from the result file.
    std::FILE* f = std::fopen(result.c_str(), "w");
    if (f != nullptr) {
        std::fprintf(f, "%llu %d\n", (unsigned long long)bytes, seconds);
        std::fclose(f);
    }
    close(car);
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    int viewers = 100;
    int seconds = 10;
    int kbps = 4000;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--viewers" && i + 1 < argc) {
            viewers = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--seconds" && i + 1 < argc) {
            seconds = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--kbps" && i + 1 < argc) {
            kbps = std::max(100, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: rtsp_load [--viewers N] [--seconds N] [--kbps N]\n");
            return 2;
        }
    }
    // The key frame is the largest payload; the stream port refuses one above its limit.
    if (size_t(kbps) * 1000 / 8 / kFps * kKeyFrameShare > kFramePayloadMax) {
        std::fprintf(stderr, "rtsp_load: --kbps %d makes key frames above the %u-byte payload "
                     "limit\n", kbps, kFramePayloadMax);
        return 2;
    }
    ConsolePutEnable(0);
    gLogDebugEnable = 0;
    std::string root = pzload::MakeTempRoot("/tmp/pz_rtsp_load", {"/etc/config", "/tmp/.uci"});
    if (root.empty()) {
        return 1;
    }
    int port = pzload::FreeLoopbackPort();
    if (port == 0) {
        std::fprintf(stderr, "rtsp_load: no free loopback port\n");
        pzload::RemoveRoot(root);
        return 1;
    }
    pzload::WriteAdminLogin(root);
    WriteCarConfig(root);
    std::string result = root + "/result";
    std::fflush(stdout);
    pid_t child = fork();
    if (child < 0) {
        std::fprintf(stderr, "rtsp_load: fork failed: %s\n", std::strerror(errno));
        pzload::RemoveRoot(root);
        return 1;
    }
    if (child == 0) {
        // Whatever happens to the server, the load ends: SIGALRM past its planned end.
        alarm(unsigned(kManagerStartMs / 1000 + 1 + kWarmupS + seconds + kChildSpareS));
        std::this_thread::sleep_for(std::chrono::milliseconds(kManagerStartMs));
        std::_Exit(RunLoad(port, viewers, seconds, kbps, result));
    }
    // The server keeps its record writer (recording is off for the vehicle), as in service.
    PlatformSetRoot(root);
    gStreamPort = port;
    gStreamManager.startDelayMs = 0;
    if (!StreamManagerInit(&gStreamManager, pzload::ServerServices())) {
        std::fprintf(stderr, "rtsp_load: stream manager did not start on port %d\n", port);
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        PlatformSetRoot("");
        pzload::RemoveRoot(root);
        return 1;
    }
    // Warm-up: logins, the dialogue and the first frames.
    std::this_thread::sleep_for(std::chrono::milliseconds(kManagerStartMs) +
                                std::chrono::seconds(kWarmupS));
    double c0 = pzload::ProcessCpuSeconds();
    auto t0 = Clock::now();
    int st = 0;
    while (waitpid(child, &st, 0) < 0 && errno == EINTR) {
    }
    double cpu = pzload::ProcessCpuSeconds() - c0;
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    unsigned long long bytes = 0;
    int window_s = 1;
    std::ifstream(result) >> bytes >> window_s;
    double egress_gbit_s = double(bytes) * 8 / 1e9 / std::max(1, window_s);
    double cores = cpu / wall;
    std::printf("server CPU %.2f%% of one core over %.1f s; egress %.1f Mbit/s; "
                "%.2f Gbit/s of egress per core of CPU\n",
                100.0 * cores, wall, egress_gbit_s * 1000, cores > 0 ? egress_gbit_s / cores : 0.0);
    StreamManagerQuit(&gStreamManager);
    PlatformSetRoot("");
    pzload::RemoveRoot(root);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 1;
}
