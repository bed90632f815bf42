// stream_load: load figures of the stream port.
//
// The stream manager runs in this process, in a fresh sandbox, on a free loopback port. The
// load (vehicles and viewers) runs in a child forked before the manager starts, so the CPU
// time this process reports (getrusage over the measuring window) is the server's alone. Both
// timestamps of the relay latency are taken in the child: a vehicle thread notes when a frame
// was fully written to its socket, the viewer thread when it fully read it (frames carry their
// number in the head's first bytes, which the server passes on unchanged).
//
// Scenarios (each run in its own child; all stop by themselves):
//   relay   one vehicle, 8 channels at 4 Mbit/s, 100 application viewers: CPU, latency p50/p99
//   record  20 registered vehicles x 4 channels at 1 Mbit/s, recording on, no viewers: CPU
//           (a drain thread standing in for the record writer empties the ring; it is counted)
//   idle    60 device threads with nothing connected: CPU
// usage: stream_load [--scenario relay|record|idle|all] [--seconds N] [--idle-seconds N]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/kelo_log.h"
#include "foundation/media_buffer.h"
#include "foundation/platform.h"
#include "stream/pz_transfproto.h"
#include "vcp/app_common.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t NowUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               Clock::now().time_since_epoch())
        .count();
}

double CpuSeconds()
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

int Connect(int port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

bool SendAll(int s, const uint8_t* p, size_t n)
{
    while (n > 0) {
        ssize_t k = send(s, p, n, MSG_NOSIGNAL);
        if (k <= 0) {
            return false;
        }
        p += k;
        n -= size_t(k);
    }
    return true;
}

bool RecvAll(int s, uint8_t* p, size_t n, int timeout_ms)
{
    auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (n > 0) {
        int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now())
                           .count());
        struct pollfd pfd = {s, POLLIN, 0};
        if (left <= 0 || poll(&pfd, 1, left) <= 0) {
            return false;
        }
        ssize_t k = recv(s, p, n, 0);
        if (k <= 0) {
            return false;
        }
        p += k;
        n -= size_t(k);
    }
    return true;
}

struct Load {
    int port = 0;
    int seconds = 10;
    std::vector<std::string> ids;
    int channels = 1;
    int kbps = 1000;
    int viewers = 0;
};

constexpr int kMaxFramesPerChannel = 25 * 600;
std::vector<std::atomic<int64_t>>* gSentUs = nullptr;   // [channel * max + frame]
std::atomic<bool> gGo{false};   // frames start once the viewers are in (no viewer: stopped)

void VehicleChannel(const Load* L, std::string id, int ch, std::atomic<bool>* stop)
{
    int s = Connect(L->port);
    DevItem d;
    d.head.type = kServiceTypeCar;
    d.head.length = 132;
    std::snprintf(d.id, sizeof d.id, "%s", id.c_str());
    d.channel = uint8_t(ch);
    uint8_t login[kDevItemSize];
    DevItemEncode(d, login);
    uint8_t reply[kStreamReplySize];
    if (s < 0 || !SendAll(s, login, sizeof login) || !RecvAll(s, reply, sizeof reply, 3000) ||
        StreamReplyDecode(reply) != kStreamReplyAccepted) {
        std::fprintf(stderr, "stream_load: login of %s ch%d failed\n", id.c_str(), ch);
        if (s >= 0) {
            close(s);
        }
        return;
    }
    size_t bytes = size_t(L->kbps) * 1000 / 8 / 25;
    std::vector<uint8_t> frame(kFrameHeadSize + bytes, 0x5A);
    uint8_t* payload = frame.data() + kFrameHeadSize;
    std::memcpy(payload, "\x00\x00\x00\x01\x41", 5);
    while (!gGo && !*stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto next = Clock::now();
    for (uint32_t n = 0; !*stop && n < kMaxFramesPerChannel; ++n) {
        std::this_thread::sleep_until(next);
        next += std::chrono::milliseconds(40);
        FrameHead h;
        PutU32LE(h.lead, n);
        h.length = uint32_t(bytes);
        h.channel = uint8_t(ch);
        h.type = 'V';
        h.fps = 25;
        h.sec = uint32_t(time(nullptr));
        FrameHeadEncode(h, frame.data());
        if (!SendAll(s, frame.data(), frame.size())) {
            break;
        }
        if (gSentUs != nullptr) {
            (*gSentUs)[size_t(ch) * kMaxFramesPerChannel + n] = NowUs();
        }
    }
    close(s);
}

void Viewer(const Load* L, int ch, std::atomic<bool>* stop, std::vector<int64_t>* lat,
            std::atomic<int>* joined)
{
    int s = Connect(L->port);
    AppItem a;
    a.head.type = kServiceTypeApp;
    a.head.length = 164;
    std::snprintf(a.user_id, sizeof a.user_id, "admin");
    std::snprintf(a.password, sizeof a.password, "admin");
    std::snprintf(a.device_id, sizeof a.device_id, "%s", L->ids[0].c_str());
    a.source = 1;
    a.channel = uint8_t(ch);
    uint8_t item[kAppItemSize];
    AppItemEncode(a, item);
    uint8_t reply[kStreamReplySize];
    if (s < 0 || !SendAll(s, item, sizeof item) || !RecvAll(s, reply, sizeof reply, 3000) ||
        StreamReplyDecode(reply) != kStreamReplyAccepted) {
        std::fprintf(stderr, "stream_load: viewer of ch%d refused\n", ch);
        if (s >= 0) {
            close(s);
        }
        return;
    }
    ++*joined;
    std::vector<uint8_t> buf(kStreamChannelBufferSize);
    while (!*stop) {
        if (!RecvAll(s, buf.data(), kFrameHeadSize, 2000)) {
            continue;
        }
        FrameHead h = FrameHeadDecode(buf.data());
        if (h.length > kFramePayloadMax || !RecvAll(s, buf.data(), h.length, 2000)) {
            break;
        }
        int64_t got = NowUs();
        uint32_t n = GetU32LE(h.lead);
        if (n < kMaxFramesPerChannel) {
            int64_t sent = (*gSentUs)[size_t(ch) * kMaxFramesPerChannel + n];
            if (sent > 0) {
                lat->push_back(got - sent);
            }
        }
    }
    close(s);
}

// The load side (child process). Prints its latency figures.
int RunLoad(const Load& L, int warmup_s)
{
    std::vector<std::atomic<int64_t>> sent(size_t(10) * kMaxFramesPerChannel);
    gSentUs = &sent;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    std::vector<std::vector<int64_t>> lats(size_t(L.viewers));
    std::atomic<int> joined{0};
    for (const auto& id : L.ids) {
        for (int ch = 1; ch <= L.channels; ++ch) {
            threads.emplace_back(VehicleChannel, &L, id, ch, &stop);
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (int v = 0; v < L.viewers; ++v) {
        threads.emplace_back(Viewer, &L, 1 + v % L.channels, &stop, &lats[size_t(v)], &joined);
    }
    for (int i = 0; i < 300 && joined < L.viewers; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    gGo = true;
    std::this_thread::sleep_for(std::chrono::seconds(warmup_s + L.seconds));
    stop = true;
    for (auto& t : threads) {
        t.join();
    }
    if (L.viewers > 0) {
        std::vector<int64_t> all;
        for (auto& l : lats) {
            all.insert(all.end(), l.begin(), l.end());
        }
        std::sort(all.begin(), all.end());
        if (all.empty()) {
            std::printf("| relay latency | no frames received |\n");
            return 1;
        }
        auto pct = [&](double p) { return double(all[size_t(p * double(all.size() - 1))]) / 1000; };
        std::printf("| relay latency (%d viewers joined, %zu frames) | p50 %.2f ms | p99 %.2f ms "
                    "| max %.2f ms |\n",
                    joined.load(), all.size(), pct(0.5), pct(0.99), double(all.back()) / 1000);
    }
    std::fflush(stdout);
    return 0;
}

std::string MakeSandbox(const std::vector<std::string>& recorded, int rec_channels)
{
    char tmpl[] = "/tmp/pzload-XXXXXX";
    std::string root = mkdtemp(tmpl);
    std::filesystem::create_directories(root + "/etc/config");
    std::filesystem::create_directories(root + "/tmp/.uci");
    std::ofstream car(root + "/etc/config/car");
    car << "config car 'reg'\n";
    for (const auto& id : recorded) {
        car << "\tlist id '" << id << "'\n";
    }
    for (const auto& id : recorded) {
        car << "config car '" << id << "'\n\toption recenable '1'\n\toption channel '"
            << rec_channels << "'\n";
    }
    car << "config car 'RELAY0001'\n\toption channel '8'\n";
    std::ofstream(root + "/etc/config/password")
        << "config login 'admin'\n\toption name 'admin'\n\toption password 'admin'\n";
    return root;
}

int FreePort()
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

// Runs one scenario: forks the load, starts the manager, measures this process's CPU over
// the window after warm-up.
void RunScenario(const char* name, Load L, const std::vector<std::string>& recorded,
                 int rec_channels)
{
    constexpr int kWarmupS = 2;
    std::string root = MakeSandbox(recorded, rec_channels);
    L.port = FreePort();
    std::fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));   // manager start
        std::_Exit(L.ids.empty() ? 0 : RunLoad(L, kWarmupS));
    }
    PlatformSetRoot(root);
    gStreamPort = L.port;
    gStreamManager.startDelayMs = 0;
    gStreamManager.startWriter = 0;
    // No recording disk in the sandbox: record under the slot index instead of the day file's.
    gStreamManager.adjustHooks = [](StreamHooks* h) { h->mapIdx = nullptr; };
    StreamManagerInit(&gStreamManager);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> drained{0};
    std::thread drain([&] {
        std::vector<uint8_t> out(kStreamChannelBufferSize);
        MediaRecord rec;
        while (!stop) {
            if (WaitMediaBuf(&gMediaBuf, 200) == 1) {
                while (TakeMediaBuf(&gMediaBuf, &rec, out.data(), uint32_t(out.size())) == 1) {
                    ++drained;
                }
            }
        }
    });
    std::this_thread::sleep_for(std::chrono::seconds(kWarmupS) + std::chrono::milliseconds(500));
    double c0 = CpuSeconds();
    auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(L.seconds));
    double cpu = CpuSeconds() - c0;
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    int st = 0;
    waitpid(child, &st, 0);
    stop = true;
    drain.join();
    std::printf("| %s | server CPU %.2f%% of one core over %.0f s | ring records %llu | "
                "ring refusals %u |\n",
                name, 100.0 * cpu / wall, wall, (unsigned long long)drained.load(),
                gMediaFullCount);
    std::fflush(stdout);
    StreamManagerQuit(&gStreamManager);
    PlatformSetRoot("");
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}

}  // namespace

int main(int argc, char** argv)
{
    std::string scenario = "all";
    int seconds = 10;
    int idle_seconds = 30;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--scenario" && i + 1 < argc) {
            scenario = argv[++i];
        } else if (a == "--seconds" && i + 1 < argc) {
            seconds = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--idle-seconds" && i + 1 < argc) {
            idle_seconds = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: stream_load [--scenario relay|record|idle|all] "
                                 "[--seconds N] [--idle-seconds N]\n");
            return 2;
        }
    }
    ConsolePutEnable(0);
    std::printf("| scenario | figure | | |\n|---|---|---|---|\n");
    if (scenario == "relay" || scenario == "all") {
        Load L;
        L.seconds = seconds;
        L.ids = {"RELAY0001"};
        L.channels = 8;
        L.kbps = 4000;
        L.viewers = 100;
        RunScenario("relay: 1 vehicle x 8 ch x 4 Mbit/s, 100 viewers", L, {}, 8);
    }
    if (scenario == "record" || scenario == "all") {
        Load L;
        L.seconds = seconds;
        for (int i = 0; i < 20; ++i) {
            char id[16];
            std::snprintf(id, sizeof id, "R%02dRECORD", i);
            L.ids.push_back(id);
        }
        L.channels = 4;
        L.kbps = 1000;
        RunScenario("record: 20 vehicles x 4 ch x 1 Mbit/s, recording", L, L.ids, 4);
    }
    if (scenario == "idle" || scenario == "all") {
        Load L;
        L.seconds = idle_seconds;
        RunScenario("idle: 60 device threads", L, {}, 1);
    }
    return 0;
}
