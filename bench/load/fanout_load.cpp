// fanout_load: live fan-out figures of a sandboxed pzapp, every viewer kind at once.
//
// Makes a fresh sandbox (scripts/sandbox-init of the source tree, free loopback ports, one
// emulated disk), registers the load's vehicles with recording on, starts `pzapp --root DIR`
// and drives it from this process:
//   vehicles  one thread per vehicle channel logs in on the stream port (DevItem) and sends
//             25 fps H.264-shaped frames at --kbps (a key frame of 5 average frames every 25).
//             Each frame carries, inside its slice NAL at payload offset kStampOffset, a stamp
//             of ASCII hex (no zero byte, so never a start code): vehicle, channel, frame
//             number and the steady-clock microsecond just before its first byte was sent.
//   viewers   application viewers (AppItem), HTTP-MP4 ("video.cgi"), WebSocket ("ws.cgi") and
//             RTSP ("video.sdp", RTP interleaved), read by a few epoll threads. Every stream is
//             cut into its units (application: one frame; HTTP-MP4: one mdat; WebSocket: one
//             message; RTSP: the packets up to a marker bit); a unit's first bytes are searched
//             for the stamp, and at the unit's last byte the reader notes the frame as received
//             and its added latency (receipt of the last byte minus the stamp).
//   stalled   every --stall-every-th viewer of each kind (default 10th: 10 of 100) logs in and
//             takes its first frame, then never reads again.
// After warm-up, one window of --seconds: per kind the readers' latency p50/p99/max over the
// frames sent in the window, the frames of the window each reader missed, the viewers the server
// closed; the server's CPU (utime + stime of /proc/PID/stat over the window). At the end the
// vehicles stop, the recorder is given time to put the rest on disk (the recorder's frame
// counter of /metrics stands still), pzapp is stopped and every basket of the sandbox is read
// with the storage scanner: each frame any vehicle sent must be on disk once.
//
// Scenarios (defaults; every figure can be changed):
//   one    1 vehicle x 1 channel x 4000 kbit/s, 100 viewers of each kind (--viewers 400)
//   fleet  20 vehicles x 4 channels x 1000 kbit/s (4 Mbit/s a vehicle), 10 viewers a channel,
//          kinds mixed (--viewers 800)
// Viewers connect in an order that mixes kinds and channels, so a server that accepts only
// some of them accepts a mix; every refusal is counted and shown. The stamp and the per-kind
// stream parsers are in fanout_streams.h.
//
// Threads: one per vehicle channel (its own socket and send stamps, atomics), the reader
// threads (each owns its viewers until it is joined), and main (start, window, report).
//
// usage: fanout_load [--scenario one|fleet] [--seconds N] [--warmup N] [--vehicles N]
//                    [--channels N] [--kbps N] [--viewers N] [--kinds app,mp4,ws,rtsp]
//                    [--stall-every N] [--readers N] [--pzapp PATH] [--sandbox-init PATH]
//                    [--samples FILE] [--vehicle-nodelay] [--keep]
// --samples writes every timed frame (kind, viewer, vehicle, channel, frame, microseconds).
// --vehicle-nodelay: the vehicles send with Nagle's algorithm off (by default they keep it, as
// a vehicle that does not set TCP_NODELAY does).
// Exit status: 0 when every kind met p50 <= 2 ms and p99 <= 10 ms and no sent frame is missing
// from the recording, 3 when not, 1 when the run could not be made, 2 for a bad command line
// or a program of this project that is missing.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/load/fanout_streams.h"
#include "bench/load/load_util.h"
#include "foundation/bytes.h"
#include "foundation/clock.h"
#include "storage/bkt_format.h"
#include "storage/bkt_scan.h"
#include "stream/stream_wire.h"

namespace {

using namespace pzfanout;
using pzload::Clock;
using pzload::NowUs;
using pzload::SendAll;

constexpr int kFps = 25;
constexpr int kFrameMs = 1000 / kFps;
constexpr int kGop = 25;
constexpr int kKeyFrameShare = 5;          // a key frame is this many average frames
constexpr size_t kStampOffset = 256;       // in the payload: past the WebSocket scramble bytes
constexpr int kStartTimeoutMs = 30000;     // pzapp's "start-up done"
constexpr int kPortWaitMs = 10000;         // the stream port answering after start-up
constexpr int kJoinTimeoutMs = 15000;      // every viewer accepted or refused
constexpr int kSendTimeoutMs = 2000;       // a vehicle's blocked send gives up
constexpr int kGraceMs = 2000;             // a window frame still counts when it arrives late
constexpr int kRecorderSettleMs = 1500;    // the recorder's counter unchanged this long
constexpr int kRecorderWaitMs = 20000;
constexpr int kConnectGapUs = 1500;        // between viewer logins (keeps their order)
constexpr size_t kRecvChunk = 256 * 1024;
constexpr double kTargetP50Ms = 2.0;
constexpr double kTargetP99Ms = 10.0;


struct Options {
    std::string scenario = "one";
    int seconds = 30;
    int warmup = 5;
    int vehicles = -1;
    int channels = -1;
    int kbps = -1;
    int viewers = -1;
    std::vector<int> kinds = {kApp, kMp4, kWs, kRtsp};
    int stallEvery = 10;
    int readers = 8;
    std::string pzapp;
    std::string init;
    std::string samples;   // "" = no sample file
    bool vehicleNoDelay = false;   // vehicles send with TCP_NODELAY (Nagle off)
    bool keep = false;
};

std::string VehicleId(int v)
{
    char id[16];
    std::snprintf(id, sizeof id, "FL%06d", v + 1);
    return id;
}


// ---- synthetic frames ------------------------------------------------------------------------
// An access unit of `bytes` payload bytes: SPS and PPS before a key frame's slice, filler that
// holds no zero byte (never a start code), room for the stamp at kStampOffset.
std::vector<uint8_t> MakePayload(size_t bytes, bool key)
{
    std::vector<uint8_t> f;
    if (key) {
        const uint8_t sets[] = {0, 0, 0, 1, 0x67, 0x64, 0x00, 0x28, 0xac, 0xd9, 0x40, 0x78,
                                0x02, 0x27, 0xe5, 0, 0, 0, 1, 0x68, 0xeb, 0xe3, 0xcb};
        f.insert(f.end(), sets, sets + sizeof sets);
    }
    f.insert(f.end(), {0, 0, 0, 1, uint8_t(key ? 0x65 : 0x41)});
    uint32_t x = key ? 777u : 12345u;
    bytes = std::max(bytes, kStampOffset + kStampBytes + 64);
    while (f.size() < bytes) {
        x = x * 1103515245u + 12345u;
        f.push_back(uint8_t(0x10 | ((x >> 16) & 0xef)));
    }
    return f;
}

// ---- shared state of the load ----------------------------------------------------------------
struct Channel {
    int vehicle = 0;
    int channel = 0;
    std::vector<std::atomic<int64_t>> sentUs;   // [frame]: 0 = not sent
    std::atomic<uint32_t> frames{0};            // frames sent
    std::atomic<bool> lost{false};              // the vehicle's connection failed
    explicit Channel(size_t max_frames)
        : sentUs(max_frames)
    {
    }
};

struct Shared {
    std::vector<std::unique_ptr<Channel>> channels;   // [vehicle * per_vehicle + channel - 1]
    int perVehicle = 1;
    size_t maxFrames = 0;
    std::atomic<bool> stopVehicles{false};
    std::atomic<bool> stopReaders{false};
    Window window;
    Channel* Of(int vehicle, int channel)
    {
        size_t i = size_t(vehicle) * size_t(perVehicle) + size_t(channel - 1);
        return i < channels.size() ? channels[i].get() : nullptr;
    }
};

void VehicleChannel(Shared* sh, int port, int kbps, bool nodelay, Channel* chan)
{
    int s = pzload::VehicleLogin(port, VehicleId(chan->vehicle), chan->channel);
    if (s < 0) {
        std::fprintf(stderr, "fanout_load: login of %s ch%d refused\n",
                     VehicleId(chan->vehicle).c_str(), chan->channel);
        chan->lost = true;
        return;
    }
    struct timeval tv = {kSendTimeoutMs / 1000, (kSendTimeoutMs % 1000) * 1000};
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (nodelay) {
        int one = 1;
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    size_t avg = size_t(kbps) * 1000 / 8 / kFps;
    size_t key_bytes = avg * kKeyFrameShare;
    size_t delta_bytes = (avg * kGop - key_bytes) / (kGop - 1);
    std::vector<uint8_t> key(kFrameHeadSize);
    std::vector<uint8_t> delta(kFrameHeadSize);
    for (uint8_t b : MakePayload(key_bytes, true)) {
        key.push_back(b);
    }
    for (uint8_t b : MakePayload(delta_bytes, false)) {
        delta.push_back(b);
    }
    const uint32_t base_sec = uint32_t(ClockNow());
    auto next = Clock::now();
    for (uint32_t n = 0; !sh->stopVehicles && n < sh->maxFrames; ++n) {
        std::this_thread::sleep_until(next);   // pacing of the stream, not a wait on anything
        next += std::chrono::milliseconds(kFrameMs);
        std::vector<uint8_t>& f = n % kGop == 0 ? key : delta;
        FrameHead h;
        uint64_t cap_ms = uint64_t(n) * kFrameMs;
        h.sec = base_sec + uint32_t(cap_ms / 1000);
        h.usec = uint32_t(cap_ms % 1000) * 1000;
        h.length = uint32_t(f.size() - kFrameHeadSize);
        h.channel = uint8_t(chan->channel);
        h.type = 'V';
        h.fps = kFps;
        FrameHeadEncode(h, f.data());
        Stamp st;
        st.vehicle = chan->vehicle;
        st.channel = chan->channel;
        st.frame = n;
        st.sentUs = NowUs();
        WriteStamp(f.data() + kFrameHeadSize + kStampOffset, st);
        chan->sentUs[n] = st.sentUs;
        if (!SendAll(s, f.data(), f.size())) {
            std::fprintf(stderr, "fanout_load: %s ch%d lost its connection at frame %u\n",
                         VehicleId(chan->vehicle).c_str(), chan->channel, n);
            chan->lost = true;
            break;
        }
        chan->frames = n + 1;
    }
    close(s);
}


// Connects the viewer and sends its login; false when the connection failed.
bool ViewerLogin(Viewer* v, int port)
{
    v->fd = pzload::ConnectLoopback(port);
    if (v->fd < 0) {
        v->error = "connect failed";
        v->refused = true;
        return false;
    }
    std::string id = VehicleId(v->vehicle);
    std::string query = "deviceid=" + id + "&user=admin&password=admin&channel=" +
                        std::to_string(v->channel);
    if (v->kind == kApp) {
        AppItem a;
        a.head.type = kServiceTypeApp;
        a.head.length = 164;
        std::snprintf(a.user_id, sizeof a.user_id, "admin");
        std::snprintf(a.password, sizeof a.password, "admin");
        std::snprintf(a.device_id, sizeof a.device_id, "%s", id.c_str());
        a.source = 1;
        a.channel = uint8_t(v->channel);
        uint8_t item[kAppItemSize];
        AppItemEncode(a, item);
        return SendAll(v->fd, item, sizeof item);
    }
    std::string req;
    if (v->kind == kMp4) {
        req = "GET /video.cgi?" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    } else if (v->kind == kWs) {
        req = "GET /ws.cgi?" + query +
              " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    } else {
        req = "OPTIONS rtsp://127.0.0.1:" + std::to_string(port) + "/video.sdp?" + query +
              " RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    }
    return SendAll(v->fd, req.data(), req.size());
}

// One reader thread: epoll over its viewers until stopReaders. A stalled viewer leaves the set
// after its first frame; a viewer whose peer closed or whose stream broke leaves it too.
void Reader(Shared* sh, std::vector<Viewer*> mine)
{
    int ep = epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) {
        return;
    }
    for (Viewer* v : mine) {
        if (v->fd >= 0) {
            epoll_event e{};
            e.events = EPOLLIN | EPOLLRDHUP;
            e.data.ptr = v;
            epoll_ctl(ep, EPOLL_CTL_ADD, v->fd, &e);
        }
    }
    std::vector<uint8_t> buf(kRecvChunk);
    std::vector<epoll_event> evs(256);
    while (!sh->stopReaders) {
        int k = epoll_wait(ep, evs.data(), int(evs.size()), 100);
        for (int i = 0; i < k; ++i) {
            auto* v = static_cast<Viewer*>(evs[size_t(i)].data.ptr);
            if (v->stopped) {
                continue;
            }
            ssize_t r = recv(v->fd, buf.data(), buf.size(), MSG_DONTWAIT);
            if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                continue;
            }
            if (r > 0) {
                Feed(v, &sh->window, buf.data(), size_t(r));
                if (!v->outText.empty()) {
                    if (!SendAll(v->fd, v->outText.data(), v->outText.size())) {
                        v->error = "send failed";
                    }
                    v->outText.clear();
                }
            }
            bool gone = r <= 0 || !v->error.empty();
            if (gone) {
                if (v->units == 0) {
                    v->refused = true;
                } else {
                    v->closedLate = true;
                }
                if (v->error.empty()) {
                    v->error = r == 0 ? "closed by the server" : std::strerror(errno);
                }
            }
            if (gone || v->stopped) {
                epoll_ctl(ep, EPOLL_CTL_DEL, v->fd, nullptr);
            }
        }
    }
    close(ep);
}

// ---- pzapp and its sandbox ---------------------------------------------------------------------
// GET path on 127.0.0.1:port, the whole answer ("" on failure), within timeout_ms.
std::string HttpGet(int port, const std::string& path, int timeout_ms)
{
    int s = pzload::ConnectLoopback(port);
    if (s < 0) {
        return "";
    }
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    std::string out;
    if (SendAll(s, req.data(), req.size())) {
        auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
        char buf[4096];
        for (;;) {
            int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                               until - Clock::now())
                               .count());
            pollfd p{s, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, left) <= 0) {
                break;
            }
            ssize_t k = recv(s, buf, sizeof buf, 0);
            if (k <= 0) {
                break;
            }
            out.append(buf, size_t(k));
        }
    }
    close(s);
    return out;
}

// A counter of the /metrics text (-1 when absent).
long long MetricValue(const std::string& text, const std::string& name)
{
    size_t p = text.find("\n" + name + " ");
    if (p == std::string::npos) {
        return -1;
    }
    return std::atoll(text.c_str() + p + name.size() + 2);
}

int CountText(const std::string& text, const std::string& needle)
{
    int n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) {
        ++n;
    }
    return n;
}

bool WaitForText(const std::string& file, const std::string& needle, int timeout_ms)
{
    auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (Clock::now() < until) {
        if (pzload::ReadWholeFile(file).find(needle) != std::string::npos) {
            return true;
        }
        // A log file offers nothing to wait on: look again after a pause, up to the deadline.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

bool RunInit(const std::string& init, const std::string& dir, int gib)
{
    pid_t p = pzload::SpawnLogged({init, dir, "--disk-gib", std::to_string(gib)}, "/dev/null");
    int st = 0;
    return p > 0 && waitpid(p, &st, 0) == p && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// The sandbox's configuration for this load: ports, the load's vehicles registered with
// recording on, admin/admin (sandbox-init's default).
void WriteConfig(const std::string& dir, int hb, int cmd, int stream, int vehicles, int channels)
{
    {
        std::ofstream f(dir + "/etc/config/protocol", std::ios::trunc);
        f << "config port 'port'\n\toption heartbeat '" << hb << "'\n\toption appcommand '" << cmd
          << "'\n\toption streaming '" << stream << "'\n\nconfig cloud 'cloud'\n\toption enable "
             "'0'\n\toption ip '127.0.0.1'\n\toption port '8080'\n\nconfig gpsrelay "
             "'gpsrelay'\n\toption enable '0'\n\toption ip '127.0.0.1'\n\toption port '9010'\n";
    }
    std::ofstream f(dir + "/etc/config/car", std::ios::trunc);
    f << "config reg 'reg'\n";
    for (int v = 0; v < vehicles; ++v) {
        f << "\tlist id '" << VehicleId(v) << "'\n";
    }
    for (int v = 0; v < vehicles; ++v) {
        f << "\nconfig car '" << VehicleId(v) << "'\n\toption channel '" << channels
          << "'\n\toption recenable '1'\n\toption recaudio '0'\n";
    }
}

// Every frame of the load found in the sandbox's baskets: [channel index] -> frames seen
// (counted, so a frame stored twice shows).
struct DiskFrames {
    std::vector<std::vector<uint8_t>> seen;
    uint64_t frames = 0;   // video frames read from the baskets
    uint64_t foreign = 0;  // frames without a stamp of this load
};

DiskFrames ScanRecording(Shared* sh, const std::string& mount)
{
    DiskFrames out;
    out.seen.resize(sh->channels.size());
    for (auto& s : out.seen) {
        s.assign(sh->maxFrames, 0);
    }
    DIR* d = opendir(mount.c_str());
    if (d == nullptr) {
        return out;
    }
    std::vector<std::string> baskets;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n.size() == 12 && n.compare(8, 4, ".bkt") == 0) {
            baskets.push_back(mount + "/" + n);
        }
    }
    closedir(d);
    std::sort(baskets.begin(), baskets.end());
    std::vector<uint8_t> payload;
    for (const std::string& path : baskets) {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        struct stat st {};
        fstat(fd, &st);
        auto read = [fd](int64_t off, void* b, size_t n) {
            return pread(fd, b, n, off) == ssize_t(n);
        };
        BktScanBasket(read, uint64_t(st.st_size), int64_t(kBasketHeaderSize),
                      [&](const BktFrameInfo& fi) {
                          if (fi.sh.id != kBktIdVideo || fi.sh.framesize <= 0) {
                              return true;
                          }
                          ++out.frames;
                          size_t want = std::min<size_t>(size_t(fi.sh.framesize),
                                                         kFrameHeadSize + kScanBytes);
                          payload.resize(want);
                          Stamp s;
                          if (pread(fd, payload.data(), want, fi.payload_pos) != ssize_t(want) ||
                              !FindStamp(payload.data(), want, &s)) {
                              ++out.foreign;
                              return true;
                          }
                          Channel* c = sh->Of(s.vehicle, s.channel);
                          if (c == nullptr || s.frame >= sh->maxFrames) {
                              ++out.foreign;
                              return true;
                          }
                          size_t ci = size_t(s.vehicle) * size_t(sh->perVehicle) +
                                      size_t(s.channel - 1);
                          uint8_t& k = out.seen[ci][s.frame];
                          k = uint8_t(std::min(255, k + 1));
                          return true;
                      });
        close(fd);
    }
    return out;
}

// ---- the report --------------------------------------------------------------------------------
struct KindReport {
    int asked = 0, accepted = 0, refused = 0, waiting = 0, readers = 0, stalled = 0;
    int stalledClosed = 0, readersClosed = 0, readersMissing = 0;
    uint64_t expected = 0, missed = 0, maxMissed = 0, foreign = 0;
    std::vector<int64_t> lat;
};

bool ParseKinds(const std::string& s, std::vector<int>* out)
{
    out->clear();
    size_t p = 0;
    while (p <= s.size()) {
        size_t q = s.find(',', p);
        std::string k = s.substr(p, q == std::string::npos ? std::string::npos : q - p);
        int found = -1;
        for (int i = 0; i < kKinds; ++i) {
            if (k == kKindKey[i]) {
                found = i;
            }
        }
        if (found < 0 || std::find(out->begin(), out->end(), found) != out->end()) {
            return false;
        }
        out->push_back(found);
        if (q == std::string::npos) {
            break;
        }
        p = q + 1;
    }
    return !out->empty();
}

// What a run leaves for its report.
struct RunFacts {
    const Options* o = nullptr;
    int vehicles = 0;
    int channels = 0;
    int kbps = 0;
    int viewers = 0;
    Shared* sh = nullptr;
    const std::vector<std::unique_ptr<Viewer>>* all = nullptr;
    DiskFrames disk;
    std::string metrics0, metrics1, metrics2;   // /metrics at window start, end, after the run
    std::string appLog;
    double wall = 0;
    double cpu0 = 0;
    double cpu1 = 0;
    pid_t app = -1;
};

// The per-kind table; true when every kind met the targets.
bool ReportKinds(const RunFacts& f)
{
    const Options& o = *f.o;
    Shared& sh = *f.sh;
    const std::vector<std::unique_ptr<Viewer>>& all = *f.all;
    const int vehicles = f.vehicles, channels = f.channels, kbps = f.kbps, viewers = f.viewers;
    const double wall = f.wall;
    KindReport rep[kKinds];
    int64_t from = sh.window.fromUs, to = sh.window.toUs;
    for (auto& vp : all) {
        Viewer* v = vp.get();
        KindReport& r = rep[v->kind];
        ++r.asked;
        r.foreign += v->foreign;
        if (v->units == 0) {
            if (v->refused || !v->error.empty()) {
                ++r.refused;
            } else {
                ++r.waiting;
            }
            continue;
        }
        ++r.accepted;
        if (v->stalled) {
            ++r.stalled;
            r.stalledClosed += v->closedLate ? 1 : 0;
            continue;
        }
        ++r.readers;
        r.readersClosed += v->closedLate ? 1 : 0;
        r.lat.insert(r.lat.end(), v->lat.begin(), v->lat.end());
        Channel* c = sh.Of(v->vehicle, v->channel);
        uint64_t miss = 0;
        for (uint32_t n = 0; c != nullptr && n < c->frames; ++n) {
            int64_t s = c->sentUs[n];
            if (s >= from && s < to) {
                ++r.expected;
                miss += v->got[n] ? 0 : 1;
            }
        }
        r.missed += miss;
        r.maxMissed = std::max(r.maxMissed, miss);
        r.readersMissing += miss > 0 ? 1 : 0;
    }
    std::printf("fanout_load --scenario %s: %d vehicle(s) x %d channel(s) x %d kbit/s, %d "
                "viewers asked (every %d%s of a kind stalled), window %.1f s after %d s warm-up\n",
                o.scenario.c_str(), vehicles, channels, kbps, viewers, o.stallEvery,
                o.stallEvery == 1 ? "st" : o.stallEvery == 2 ? "nd" : o.stallEvery == 3 ? "rd"
                                                                                        : "th",
                wall, o.warmup);
    std::printf("\n| kind | asked | accepted | refused | no answer | readers | stalled | "
                "frames timed | p50 ms | p99 ms | max ms | frames missed (readers with any, "
                "worst reader) | readers closed | stalled closed | target |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    bool all_met = true;
    for (int k : o.kinds) {
        KindReport& r = rep[k];
        std::sort(r.lat.begin(), r.lat.end());
        double p50 = pzload::PercentileMs(r.lat, 0.5);
        double p99 = pzload::PercentileMs(r.lat, 0.99);
        double mx = r.lat.empty() ? -1 : double(r.lat.back()) / 1000;
        bool met = !r.lat.empty() && p50 <= kTargetP50Ms && p99 <= kTargetP99Ms;
        all_met = all_met && met;
        std::printf("| %s | %d | %d | %d | %d | %d | %d | %zu | %.2f | %.2f | %.2f | %llu of "
                    "%llu (%d, %llu) | %d | %d of %d | %s |\n",
                    kKindName[k], r.asked, r.accepted, r.refused, r.waiting, r.readers, r.stalled,
                    r.lat.size(), p50, p99, mx, (unsigned long long)r.missed,
                    (unsigned long long)r.expected, r.readersMissing,
                    (unsigned long long)r.maxMissed, r.readersClosed, r.stalledClosed, r.stalled,
                    met ? "met" : "MISSED");
        if (r.foreign > 0) {
            std::printf("| %s | frames of another vehicle or channel received: %llu |\n",
                        kKindName[k], (unsigned long long)r.foreign);
            all_met = false;
        }
    }
    return all_met;
}

// Per-kind notes: the sample file, p50 by login order, why viewers ended.
void ReportViewers(const RunFacts& f)
{
    const Options& o = *f.o;
    const std::vector<std::unique_ptr<Viewer>>& all = *f.all;
    if (!o.samples.empty()) {
        // One line per timed frame: kind, viewer (login order), vehicle, channel, frame, us.
        std::FILE* out = std::fopen(o.samples.c_str(), "w");
        for (size_t i = 0; out != nullptr && i < all.size(); ++i) {
            const Viewer* v = all[i].get();
            for (size_t k = 0; k < v->lat.size(); ++k) {
                std::fprintf(out, "%s %zu %d %d %u %lld\n", kKindKey[v->kind], i, v->vehicle,
                             v->channel, v->latFrame[k], (long long)v->lat[k]);
            }
        }
        if (out != nullptr) {
            std::fclose(out);
        }
    }
    // The walk over a slot's viewers is in login order: the first and the last tenth of each
    // kind's readers (by login) show what the place in it costs.
    for (int k : o.kinds) {
        std::vector<const Viewer*> rd;
        for (auto& v : all) {
            if (v->kind == k && v->units > 0 && !v->stalled) {
                rd.push_back(v.get());
            }
        }
        size_t tenth = rd.size() / 10;
        if (tenth == 0) {
            continue;
        }
        auto p50_of = [](std::vector<const Viewer*>::const_iterator a,
                         std::vector<const Viewer*>::const_iterator b) {
            std::vector<int64_t> l;
            for (; a != b; ++a) {
                l.insert(l.end(), (*a)->lat.begin(), (*a)->lat.end());
            }
            std::sort(l.begin(), l.end());
            return pzload::PercentileMs(l, 0.5);
        };
        std::printf("%s p50 by login order: first tenth %.2f ms, last tenth %.2f ms\n",
                    kKindName[k], p50_of(rd.begin(), rd.begin() + long(tenth)),
                    p50_of(rd.end() - long(tenth), rd.end()));
    }
    // Why viewers ended (refused, closed), by kind.
    for (int k : o.kinds) {
        std::vector<std::pair<std::string, int>> why;
        for (auto& v : all) {
            if (v->kind != k || v->error.empty()) {
                continue;
            }
            std::string e = v->error + (v->units == 0 ? " before its first frame" : "");
            auto it = std::find_if(why.begin(), why.end(),
                                   [&](const std::pair<std::string, int>& w) {
                                       return w.first == e;
                                   });
            if (it == why.end()) {
                why.emplace_back(e, 1);
            } else {
                ++it->second;
            }
        }
        if (!why.empty()) {
            std::printf("%s viewers ended:", kKindName[k]);
            for (auto& w : why) {
                std::printf(" %d %s;", w.second, w.first.c_str());
            }
            std::printf("\n");
        }
    }
}

// The server's side and the recording; true when no sent frame is missing and no vehicle link
// was lost.
bool ReportServer(const RunFacts& f)
{
    Shared& sh = *f.sh;
    const DiskFrames& disk = f.disk;
    const std::string& metrics0 = f.metrics0;
    const std::string& metrics1 = f.metrics1;
    const std::string& metrics2 = f.metrics2;
    const std::string& app_log = f.appLog;
    const double wall = f.wall, cpu0 = f.cpu0, cpu1 = f.cpu1;
    const pid_t app = f.app;
    uint64_t sent = 0, lost = 0, dup = 0;
    int lost_channels = 0;
    for (size_t ci = 0; ci < sh.channels.size(); ++ci) {
        Channel* c = sh.channels[ci].get();
        bool any = false;
        for (uint32_t n = 0; n < c->frames; ++n) {
            ++sent;
            uint8_t k = disk.seen[ci][n];
            if (k == 0) {
                ++lost;
                any = true;
            } else if (k > 1) {
                ++dup;
            }
        }
        lost_channels += any ? 1 : 0;
    }
    int lost_links = 0;
    for (auto& c : sh.channels) {
        lost_links += c->lost ? 1 : 0;
    }

    long long ring0 = MetricValue(metrics0, "pzapp_ring_refused_frames_total");
    long long ring2 = MetricValue(metrics2, "pzapp_ring_refused_frames_total");
    long long rrf = MetricValue(metrics2, "pzapp_recorder_refused_frames_total");
    long long w1 = MetricValue(metrics1, "pzapp_recorder_frames_written_total");
    long long w0m = MetricValue(metrics0, "pzapp_recorder_frames_written_total");
    std::printf("\nserver CPU: %.1f %% of one core over the %.1f s window (pzapp pid %d)\n",
                wall > 0 ? 100.0 * (cpu1 - cpu0) / wall : 0.0, wall, int(app));
    std::printf("recording: %llu frames sent by the vehicles, %llu of them not on disk (%d "
                "channel(s) with a gap), %llu stored twice; baskets hold %llu video frames "
                "(%llu without a stamp of this load)\n",
                (unsigned long long)sent, (unsigned long long)lost, lost_channels,
                (unsigned long long)dup, (unsigned long long)disk.frames,
                (unsigned long long)disk.foreign);
    std::printf("server counters: ring refusals %lld (%lld in the window), recorder refusals "
                "%lld, recorder frames in the window %lld, vehicle links lost %d\n",
                ring2, ring2 >= 0 && ring0 >= 0 ? ring2 - ring0 : -1, rrf,
                w1 >= 0 && w0m >= 0 ? w1 - w0m : -1, lost_links);
    auto viewers_line = [](const std::string& m) {
        std::string r;
        for (const char* k : {"application", "http_mp4", "websocket", "rtsp"}) {
            std::string name = "pzapp_viewers{kind=\"";
            name.append(k).append("\"}");
            r.append(" ").append(k).append(" ").append(std::to_string(MetricValue(m, name)));
        }
        return r;
    };
    std::printf("server's viewers (/metrics): window start%s; window end%s\n",
                viewers_line(metrics0).c_str(), viewers_line(metrics1).c_str());
    std::printf("server log: \"falls behind\" %d, \"stayed behind\" %d, \"Put Buffer Failed\" "
                "%d, \"can't accept more client\" %d, \"not found, live cnt\" %d\n",
                CountText(app_log, "falls behind"), CountText(app_log, "stayed behind"),
                CountText(app_log, "Put Buffer Failed"),
                CountText(app_log, "can't accept more client"),
                CountText(app_log, "not found, live cnt"));
    return lost == 0 && lost_links == 0;
}

int Usage()
{
    std::fprintf(stderr,
                 "usage: fanout_load [--scenario one|fleet] [--seconds N] [--warmup N] "
                 "[--vehicles N] [--channels N] [--kbps N] [--viewers N] "
                 "[--kinds app,mp4,ws,rtsp] [--stall-every N] [--readers N] [--pzapp PATH] "
                 "[--sandbox-init PATH] [--samples FILE] [--vehicle-nodelay] [--keep]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    std::string exe = pzload::ExeDir();
    o.pzapp = exe + "/../server/pzapp";
    o.init = exe + "/../../scripts/sandbox-init";
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--keep") {
            o.keep = true;
            continue;
        }
        if (a == "--vehicle-nodelay") {
            o.vehicleNoDelay = true;
            continue;
        }
        if (i + 1 >= argc) {
            return Usage();
        }
        std::string val = argv[++i];
        int num = std::atoi(val.c_str());
        if (a == "--scenario" && (val == "one" || val == "fleet")) {
            o.scenario = val;
        } else if (a == "--seconds" && num >= 1 && num <= 600) {
            o.seconds = num;
        } else if (a == "--warmup" && num >= 1 && num <= 60) {
            o.warmup = num;
        } else if (a == "--vehicles" && num >= 1 && num <= 20) {
            o.vehicles = num;
        } else if (a == "--channels" && num >= 1 && num <= 8) {
            o.channels = num;
        } else if (a == "--kbps" && num >= 100 && num <= 20000) {
            o.kbps = num;
        } else if (a == "--viewers" && num >= 0 && num <= 4000) {
            o.viewers = num;
        } else if (a == "--kinds" && ParseKinds(val, &o.kinds)) {
        } else if (a == "--stall-every" && num >= 0) {
            o.stallEvery = num;
        } else if (a == "--readers" && num >= 1 && num <= 64) {
            o.readers = num;
        } else if (a == "--pzapp") {
            o.pzapp = val;
        } else if (a == "--sandbox-init") {
            o.init = val;
        } else if (a == "--samples") {
            o.samples = val;
        } else {
            return Usage();
        }
    }
    bool fleet = o.scenario == "fleet";
    int vehicles = o.vehicles > 0 ? o.vehicles : fleet ? 20 : 1;
    int channels = o.channels > 0 ? o.channels : fleet ? 4 : 1;
    int kbps = o.kbps > 0 ? o.kbps : fleet ? 1000 : 4000;
    int nk = int(o.kinds.size());
    int viewers = o.viewers >= 0 ? o.viewers : fleet ? vehicles * channels * 10 : 100 * nk;
    if (size_t(kbps) * 1000 / 8 / kFps * kKeyFrameShare > kFramePayloadMax) {
        std::fprintf(stderr, "fanout_load: --kbps %d makes key frames above %u bytes\n", kbps,
                     kFramePayloadMax);
        return 2;
    }
    // The programs of this project the run needs: missing is an error, never a skip.
    if (!pzload::PathExists(o.pzapp) || !pzload::PathExists(o.init)) {
        std::fprintf(stderr, "fanout_load: pzapp (%s) or sandbox-init (%s) not found\n",
                     o.pzapp.c_str(), o.init.c_str());
        return 2;
    }
    // Descriptors for every viewer here and in pzapp (which inherits the limit).
    struct rlimit rl {};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }

    std::string dir = pzload::MakeTempRoot("/tmp/pzfanout", {});
    int gib = 1 + int(uint64_t(vehicles) * uint64_t(channels) * uint64_t(kbps) *
                      uint64_t(o.seconds + o.warmup + 30) / 8 / 1000 / 1000 / 500);
    if (dir.empty() || !RunInit(o.init, dir, std::max(2, gib))) {
        std::fprintf(stderr, "fanout_load: sandbox-init failed\n");
        pzload::RemoveRoot(dir);
        return 1;
    }
    int hb = pzload::FreeLoopbackPort(SOCK_DGRAM);
    int cmd = pzload::FreeLoopbackPort();
    int port = pzload::FreeLoopbackPort();
    WriteConfig(dir, hb, cmd, port, vehicles, channels);
    const std::string log = dir + "/tmp/pzapp.out";
    pid_t app = pzload::SpawnLogged({o.pzapp, "--root", dir}, log);
    auto fail = [&](const char* why) {
        std::fprintf(stderr, "fanout_load: %s (log %s)\n", why, log.c_str());
        pzload::StopChild(app);
        if (!o.keep) {
            pzload::RemoveRoot(dir);
        }
        return 1;
    };
    if (app < 0 || !WaitForText(log, "start-up done", kStartTimeoutMs)) {
        return fail("pzapp did not finish start-up");
    }
    // The stream port listens a moment after start-up: /healthz answers then.
    {
        auto until = Clock::now() + std::chrono::milliseconds(kPortWaitMs);
        bool up = false;
        while (!up && Clock::now() < until) {
            up = HttpGet(port, "/healthz", 500).find("HTTP/1.1") == 0;
            if (!up) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
        if (!up) {
            return fail("the stream port did not answer");
        }
    }

    Shared sh;
    sh.perVehicle = channels;
    sh.maxFrames = size_t(kFps) * size_t(o.seconds + o.warmup + 60);
    for (int v = 0; v < vehicles; ++v) {
        for (int c = 1; c <= channels; ++c) {
            auto ch = std::make_unique<Channel>(sh.maxFrames);
            ch->vehicle = v;
            ch->channel = c;
            sh.channels.push_back(std::move(ch));
        }
    }
    std::vector<std::thread> cars;
    for (auto& ch : sh.channels) {
        cars.emplace_back(VehicleChannel, &sh, port, kbps, o.vehicleNoDelay, ch.get());
    }
    // The vehicles are in once each channel sent its first frame.
    {
        auto until = Clock::now() + std::chrono::seconds(5);
        auto all_in = [&] {
            for (auto& ch : sh.channels) {
                if (ch->frames == 0 && !ch->lost) {
                    return false;
                }
            }
            return true;
        };
        while (!all_in() && Clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // Viewers: viewer i watches vehicle channel i % VC; its kind rotates per channel, so any
    // prefix of the order mixes kinds and channels.
    int vc = vehicles * channels;
    std::vector<std::unique_ptr<Viewer>> all;
    int per_kind[kKinds] = {};
    for (int i = 0; i < viewers; ++i) {
        auto v = std::make_unique<Viewer>();
        int c = i % vc;
        int j = i / vc;
        v->kind = Kind(o.kinds[size_t((j + c) % nk)]);
        v->vehicle = c / channels;
        v->channel = 1 + c % channels;
        v->stalled = o.stallEvery > 0 && per_kind[v->kind] % o.stallEvery == 0;
        ++per_kind[v->kind];
        v->got.assign(sh.maxFrames, false);
        all.push_back(std::move(v));
    }
    auto next = Clock::now();
    for (auto& v : all) {
        std::this_thread::sleep_until(next);   // login order is kept by spacing them
        next += std::chrono::microseconds(kConnectGapUs);
        ViewerLogin(v.get(), port);
    }
    std::vector<std::vector<Viewer*>> groups(size_t(o.readers));
    for (size_t i = 0; i < all.size(); ++i) {
        groups[i % groups.size()].push_back(all[i].get());
    }
    std::vector<std::thread> readers;
    for (auto& g : groups) {
        readers.emplace_back(Reader, &sh, g);
    }
    // Every viewer has its first frame, or was refused or closed (bounded).
    {
        auto until = Clock::now() + std::chrono::milliseconds(kJoinTimeoutMs);
        auto settled = [&] {
            for (auto& v : all) {
                if (v->units == 0 && v->error.empty()) {
                    return false;
                }
            }
            return true;
        };
        while (!settled() && Clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    std::this_thread::sleep_for(std::chrono::seconds(o.warmup));
    std::string metrics0 = HttpGet(port, "/metrics", 2000);
    double cpu0 = pzload::PidCpuSeconds(app);
    auto w0 = Clock::now();
    sh.window.fromUs = NowUs();
    std::this_thread::sleep_for(std::chrono::seconds(o.seconds));
    sh.window.toUs = NowUs();
    double cpu1 = pzload::PidCpuSeconds(app);
    double wall = std::chrono::duration<double>(Clock::now() - w0).count();
    std::string metrics1 = HttpGet(port, "/metrics", 2000);
    // Late frames of the window still arrive (and count) during the grace time.
    std::this_thread::sleep_for(std::chrono::milliseconds(kGraceMs));
    sh.stopVehicles = true;
    for (auto& t : cars) {
        t.join();
    }
    sh.stopReaders = true;
    for (auto& t : readers) {
        t.join();
    }

    // The recorder puts the rest on disk: its frame counter stands still for a while.
    long long written = -1;
    {
        auto until = Clock::now() + std::chrono::milliseconds(kRecorderWaitMs);
        auto same_since = Clock::now();
        while (Clock::now() < until) {
            long long w = MetricValue(HttpGet(port, "/metrics", 1000),
                                      "pzapp_recorder_frames_written_total");
            if (w != written) {
                written = w;
                same_since = Clock::now();
            } else if (Clock::now() - same_since >= std::chrono::milliseconds(kRecorderSettleMs)) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
    }
    std::string metrics2 = HttpGet(port, "/metrics", 2000);
    // Stalled viewers: did the server close them? (EOF after what it had queued.)
    std::vector<uint8_t> sink(kRecvChunk);
    for (auto& v : all) {
        if (!v->stopped || v->fd < 0) {
            continue;
        }
        auto until = Clock::now() + std::chrono::milliseconds(200);
        for (;;) {
            int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                               until - Clock::now())
                               .count());
            pollfd p{v->fd, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, left) <= 0) {
                break;
            }
            ssize_t r = recv(v->fd, sink.data(), sink.size(), MSG_DONTWAIT);
            if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) {
                v->closedLate = true;
                break;
            }
        }
    }
    for (auto& v : all) {
        if (v->fd >= 0) {
            close(v->fd);
            v->fd = -1;
        }
    }
    pzload::StopChild(app, 10000);
    std::string app_log = pzload::ReadWholeFile(log);
    DiskFrames disk = ScanRecording(&sh, dir + "/media/sda1");

    RunFacts facts;
    facts.o = &o;
    facts.vehicles = vehicles;
    facts.channels = channels;
    facts.kbps = kbps;
    facts.viewers = viewers;
    facts.sh = &sh;
    facts.all = &all;
    facts.disk = std::move(disk);
    facts.metrics0 = metrics0;
    facts.metrics1 = metrics1;
    facts.metrics2 = metrics2;
    facts.appLog = app_log;
    facts.wall = wall;
    facts.cpu0 = cpu0;
    facts.cpu1 = cpu1;
    facts.app = app;
    bool all_met = ReportKinds(facts);
    ReportViewers(facts);
    bool recorded = ReportServer(facts);
    if (o.keep) {
        std::printf("sandbox kept: %s\n", dir.c_str());
    } else {
        pzload::RemoveRoot(dir);
    }
    bool ok = all_met && recorded;
    std::printf("%s\n", ok ? "PASS" : "FAIL");
    return ok ? 0 : 3;
}
