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
#include <fstream>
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
using pzload::RecvAll;
using pzload::SendAll;

struct Load {
    int port = 0;
    int seconds = 10;
    std::vector<std::string> ids;
    int channels = 1;
    int kbps = 1000;
    int viewers = 0;
};

constexpr int kMaxFramesPerChannel = 25 * 600;
constexpr int kMaxTimedChannel = 9;   // channels 0..9 have send stamps; higher ones are not timed

// The send stamp slot of frame n of channel ch in gSentUs.
size_t SentSlot(int ch, uint32_t n)
{
    return size_t(ch) * kMaxFramesPerChannel + n;
}

std::vector<std::atomic<int64_t>>* gSentUs = nullptr;   // [SentSlot(channel, frame)]
std::atomic<bool> gGo{false};   // frames start once the viewers are in (no viewer: stopped)

void VehicleChannel(const Load* L, std::string id, int ch, std::atomic<bool>* stop)
{
    int s = pzload::VehicleLogin(L->port, id, ch);
    if (s < 0) {
        std::fprintf(stderr, "stream_load: login of %s ch%d failed\n", id.c_str(), ch);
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
        h.sec = uint32_t(ClockNow());
        FrameHeadEncode(h, frame.data());
        if (!SendAll(s, frame.data(), frame.size())) {
            break;
        }
        if (gSentUs != nullptr && ch <= kMaxTimedChannel) {
            (*gSentUs)[SentSlot(ch, n)] = NowUs();
        }
    }
    close(s);
}

void Viewer(const Load* L, int ch, std::atomic<bool>* stop, std::vector<int64_t>* lat,
            std::atomic<int>* joined)
{
    int s = pzload::ConnectLoopback(L->port);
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
    if (s < 0 || !SendAll(s, item, sizeof item) ||
        !RecvAll(s, reply, sizeof reply, pzload::kLoginTimeoutMs) ||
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
        if (n < kMaxFramesPerChannel && ch <= kMaxTimedChannel) {
            int64_t sent = (*gSentUs)[SentSlot(ch, n)];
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
    std::vector<std::atomic<int64_t>> sent(SentSlot(kMaxTimedChannel + 1, 0));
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
        std::printf("| relay latency (%d viewers joined, %zu frames) | p50 %.2f ms | p99 %.2f ms "
                    "| max %.2f ms |\n",
                    joined.load(), all.size(), pzload::PercentileMs(all, 0.5),
                    pzload::PercentileMs(all, 0.99), double(all.back()) / 1000);
    }
    std::fflush(stdout);
    return 0;
}

std::string MakeSandbox(const std::vector<std::string>& recorded, int rec_channels)
{
    std::string root = pzload::MakeTempRoot("/tmp/pzload", {"/etc/config", "/tmp/.uci"});
    if (root.empty()) {
        return root;
    }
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
    pzload::WriteAdminLogin(root);
    return root;
}

// Runs one scenario: forks the load, starts the manager, measures this process's CPU over
// the window after warm-up. False when the sandbox or the manager could not be set up.
bool RunScenario(const char* name, Load L, const std::vector<std::string>& recorded,
                 int rec_channels)
{
    constexpr int kWarmupS = 2;
    std::string root = MakeSandbox(recorded, rec_channels);
    L.port = pzload::FreeLoopbackPort();
    if (root.empty() || L.port == 0) {
        return false;
    }
    std::fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));   // manager start
        std::_Exit(L.ids.empty() ? 0 : RunLoad(L, kWarmupS));
    }
    // No recording disk in the sandbox: record under the slot index instead of the day file's.
    if (!pzload::StartStreamManager(root, L.port, [](StreamServices* s) { s->mapIdx = nullptr; })) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        PlatformSetRoot("");
        pzload::RemoveRoot(root);
        return false;
    }
    pzload::RingDrain drain;
    std::this_thread::sleep_for(std::chrono::seconds(kWarmupS) + std::chrono::milliseconds(500));
    double c0 = pzload::ProcessCpuSeconds();
    auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(L.seconds));
    double cpu = pzload::ProcessCpuSeconds() - c0;
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    int st = 0;
    waitpid(child, &st, 0);
    drain.Stop();
    std::printf("| %s | server CPU %.2f%% of one core over %.0f s | ring records %llu | "
                "ring refusals %u |\n",
                name, 100.0 * cpu / wall, wall, (unsigned long long)drain.Records(),
                gMediaFullCount);
    std::fflush(stdout);
    StreamManagerQuit(&gStreamManager);
    PlatformSetRoot("");
    pzload::RemoveRoot(root);
    return true;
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
    bool ok = true;
    std::printf("| scenario | figure | | |\n|---|---|---|---|\n");
    if (scenario == "relay" || scenario == "all") {
        Load L;
        L.seconds = seconds;
        L.ids = {"RELAY0001"};
        L.channels = 8;
        L.kbps = 4000;
        L.viewers = 100;
        ok = RunScenario("relay: 1 vehicle x 8 ch x 4 Mbit/s, 100 viewers", L, {}, 8) && ok;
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
        ok = RunScenario("record: 20 vehicles x 4 ch x 1 Mbit/s, recording", L, L.ids, 4) && ok;
    }
    if (scenario == "idle" || scenario == "all") {
        Load L;
        L.seconds = idle_seconds;
        ok = RunScenario("idle: 60 device threads", L, {}, 1) && ok;
    }
    return ok ? 0 : 1;
}
