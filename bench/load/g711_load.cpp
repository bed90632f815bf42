// g711_load: CPU of the server for browser viewers of G.711 vehicles.
//
// N vehicles with C channels each push 25 fps video (about 512 kbit/s: a 16 KiB key frame
// every 25 frames) and, with every video frame, 320 bytes of A-law G.711 (a 1 kHz tone) to the
// stream port; one HTTP-MP4 viewer ("video.cgi") per vehicle channel reads its stream through
// one light raw-socket reader (no decoding; it checks that the init segment carries the audio
// track asked for). "--audio opus" (the default setting) gives the viewers Opus transcoded once
// per channel, "--audio aac" the silent AAC track, so the difference of the two runs is the
// cost of the transcoding. The stream manager runs in this process in a fresh sandbox;
// vehicles and viewers run in a child forked before the manager starts, so the CPU time this
// process reports over the window (getrusage) is the server's alone.
//
// usage: g711_load [--vehicles N] [--channels C] [--seconds S] [--audio opus|aac]
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/load/load_util.h"
#include "foundation/clock.h"
#include "foundation/g711.h"
#include "foundation/log.h"
#include "stream/stream_manager.h"
#include "stream/stream_wire.h"

namespace {

using pzload::Clock;
using pzload::SendAll;

constexpr int kFps = 25;
constexpr int kGop = 25;
constexpr size_t kKeyBytes = 16 * 1024;
// Spreads what the key frame leaves of one second over the other 24 frames: (64000 - 16384) / 24 =
// 1984 bytes. A change of rate or key size must keep this positive.
constexpr size_t kDeltaBytes = (512000 / 8 - kKeyBytes) / (kGop - 1);
constexpr size_t kG711Bytes = 320;  // 40 ms at 8 kHz
constexpr int kWarmupS = 3;

// These flags work inside the forked child. gGo holds the logged-in vehicles silent until the
// viewers have had time to connect, and gStop ends both the channel and reader loops.
std::atomic<bool> gGo{false};
std::atomic<bool> gStop{false};

std::string VehicleId(int v)
{
    char id[16];
    std::snprintf(id, sizeof id, "G711L%03d", v);
    return id;
}

void Channel(int port, int v, int ch)
{
    // Channel 1 first: a new vehicle's first login sets the slot's channel count, and only a
    // later login of a higher channel raises it.
    std::this_thread::sleep_for(std::chrono::milliseconds(150 * (ch - 1)));
    int s = pzload::VehicleLogin(port, VehicleId(v), ch);
    if (s < 0) {
        std::fprintf(stderr, "g711_load: login of %s ch%d failed\n", VehicleId(v).c_str(), ch);
        return;
    }
    const uint8_t key_head[] = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1E, 0x95, 0xA0, 0x1E, 0x00, 0x89,
                                0xF9, 0x50, 0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80, 0, 0, 0, 1, 0x65};
    const uint8_t delta_head[] = {0, 0, 0, 1, 0x41};
    // Both frames are built once with room for the frame head in front; only that head is
    // rewritten per send. Beyond the leading bytes the payload is constant filler, as no viewer
    // decodes it.
    std::vector<uint8_t> key(kFrameHeadSize + kKeyBytes, 0x5A);
    std::memcpy(key.data() + kFrameHeadSize, key_head, sizeof key_head);
    std::vector<uint8_t> delta(kFrameHeadSize + kDeltaBytes, 0x3C);
    std::memcpy(delta.data() + kFrameHeadSize, delta_head, sizeof delta_head);
    std::vector<uint8_t> audio(kFrameHeadSize + kG711Bytes);
    // G.711 uses one byte per sample, so the byte count is also the number of PCM samples.
    int16_t pcm[kG711Bytes];
    uint64_t phase = 0;
    while (!gGo && !gStop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The clock starts after the go signal, so the time spent waiting causes no burst of overdue
    // frames. Adding 40 ms to an absolute time keeps the rate at 25 fps regardless of the work
    // done per frame.
    auto next = Clock::now();
    for (int n = 0; !gStop; ++n) {
        std::this_thread::sleep_until(next);
        next += std::chrono::milliseconds(1000 / kFps);
        // Frames 0, 25, 50 and so on are key frames, so the first frame after the go signal is
        // one.
        std::vector<uint8_t>& f = n % kGop == 0 ? key : delta;
        FrameHead h;
        // The length field counts the payload only, without the frame head.
        h.length = uint32_t(f.size() - kFrameHeadSize);
        h.channel = uint8_t(ch);
        h.type = 'V';
        h.fps = kFps;
        h.sec = uint32_t(ClockNow());
        FrameHeadEncode(h, f.data());
        // phase runs on across frames, so the tone has no jump at a frame border. One period is 8
        // samples; sample 2, for example, is a quarter period in and gives the peak of 10000.
        for (size_t i = 0; i < kG711Bytes; ++i, ++phase) {
            pcm[i] = int16_t(10000 * std::sin(2 * M_PI * 1000.0 * double(phase) / 8000));
        }
        G711Encode(G711Law::kAlaw, pcm, kG711Bytes, audio.data() + kFrameHeadSize);
        FrameHead a;
        a.length = uint32_t(kG711Bytes);
        a.channel = uint8_t(ch);
        a.type = 'A';
        a.codec = 5;
        a.fps = kFps;
        a.sec = h.sec;
        FrameHeadEncode(a, audio.data());
        // Video and its audio go out back to back on the same connection. A failed send ends this
        // channel only; the others keep running.
        if (!SendAll(s, f.data(), f.size()) || !SendAll(s, audio.data(), audio.size())) {
            break;
        }
    }
    close(s);
}

struct Viewer {
    int fd = -1;
    std::string start;  // the first bytes (HTTP head and init segment)
};

// One thread serves all viewers, to keep the reading side light. The results go through plain
// pointers, so the caller may read them only after joining this thread.
void Readers(int port, int vehicles, int channels, std::atomic<bool>* counting,
             uint64_t* window_bytes, int* with_entry, const char* entry)
{
    std::vector<Viewer> vs;
    for (int v = 0; v < vehicles; ++v) {
        for (int ch = 1; ch <= channels; ++ch) {
            Viewer w;
            w.fd = pzload::ConnectLoopback(port);
            std::string req = "GET /video.cgi?deviceid=" + VehicleId(v) +
                              "&user=admin&password=admin&channel=" + std::to_string(ch) +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
            if (w.fd >= 0) {
                SendAll(w.fd, req.data(), req.size());
            }
            // A viewer that failed to connect is kept with fd -1. poll ignores negative
            // descriptors, and the viewer still shows up at the end as one without the track.
            vs.push_back(w);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    std::vector<uint8_t> buf(256 * 1024);
    std::vector<pollfd> pfds(vs.size());
    while (!gStop) {
        for (size_t i = 0; i < vs.size(); ++i) {
            // Rebuilt on each pass because a closed viewer's descriptor changes to -1.
            pfds[i] = {vs[i].fd, POLLIN, 0};
        }
        // The 100 ms limit lets the loop notice gStop even when no stream sends data.
        if (poll(pfds.data(), pfds.size(), 100) <= 0) {
            continue;
        }
        for (size_t i = 0; i < vs.size(); ++i) {
            if ((pfds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            // MSG_DONTWAIT keeps one socket without data from stalling all other viewers.
            ssize_t k = recv(vs[i].fd, buf.data(), buf.size(), MSG_DONTWAIT);
            if (k <= 0) {
                if (k == 0) {
                    close(vs[i].fd);
                    vs[i].fd = -1;
                }
                continue;
            }
            // Only the first 4096 bytes are kept for the track check. With 3000 stored and 2000
            // arriving, 1096 are appended and the rest is only counted.
            if (vs[i].start.size() < 4096) {
                vs[i].start.append(reinterpret_cast<const char*>(buf.data()),
                                   std::min<size_t>(size_t(k), 4096 - vs[i].start.size()));
            }
            // Bytes that arrive during connection and warm-up are read but left out of the egress
            // figure.
            if (counting->load()) {
                *window_bytes += uint64_t(k);
            }
        }
    }
    *with_entry = 0;
    // The search runs over the collected start, so a name split between two receives is still
    // found.
    for (auto& w : vs) {
        *with_entry += w.start.find(entry) != std::string::npos ? 1 : 0;
        if (w.start.find(entry) == std::string::npos) {
            std::fprintf(stderr, "viewer without %s: %zu bytes, fd %d: %.60s\n", entry,
                         w.start.size(), w.fd, w.start.c_str());
        }
        if (w.fd >= 0) {
            close(w.fd);
        }
    }
}

// Runs in the child. The order matters: vehicles log in, viewers connect, gGo starts the video,
// and the window opens after the warm-up. "S" and "E" on the pipe tell the parent when to sample
// its CPU time; the result line follows them.
int RunLoad(int port, int vehicles, int channels, int seconds, const char* entry, int pipe_fd)
{
    std::vector<std::thread> chans;
    for (int v = 0; v < vehicles; ++v) {
        for (int ch = 1; ch <= channels; ++ch) {
            chans.emplace_back(Channel, port, v, ch);
        }
    }
    // Leaves 500 ms beyond the staggered logins: 800 ms for 2 channels, where the second channel
    // starts its login after 150 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(500 + 150 * channels));
    std::atomic<bool> counting{false};
    uint64_t bytes = 0;
    int with_entry = 0;
    std::thread rd(Readers, port, vehicles, channels, &counting, &bytes, &with_entry, entry);
    // Readers pauses 2 ms per viewer, so 3 ms each plus 300 ms covers it: 420 ms for 40 viewers,
    // of which 80 ms are pauses.
    std::this_thread::sleep_for(std::chrono::milliseconds(300 + 3 * vehicles * channels));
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
    // Set only after "E", so the cost of closing the connections falls outside the measured
    // window.
    gStop = true;
    for (auto& t : chans) {
        t.join();
    }
    // bytes and with_entry are not atomic; the join makes the reader's last values visible here.
    rd.join();
    char line[128];
    int n = std::snprintf(line, sizeof line, "%llu %d\n", static_cast<unsigned long long>(bytes),
                          with_entry);
    return write(pipe_fd, line, size_t(n)) == n ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    int vehicles = 20;
    int channels = 2;
    int seconds = 10;
    std::string audio = "opus";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--vehicles") == 0) {
            vehicles = std::atoi(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--channels") == 0) {
            channels = std::atoi(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--seconds") == 0) {
            seconds = std::atoi(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--audio") == 0) {
            audio = argv[i + 1];
        }
    }
    // Out-of-range numbers are pulled into range rather than refused, which limits a run to 160
    // channels and as many viewers.
    vehicles = std::clamp(vehicles, 1, 40);
    channels = std::clamp(channels, 1, 4);
    seconds = std::max(1, seconds);
    // The word goes into the configuration file and also selects the box to look for, so no other
    // value may pass.
    if (audio != "opus" && audio != "aac") {
        std::fprintf(stderr, "usage: g711_load [--vehicles N] [--channels C] [--seconds S] "
                             "[--audio opus|aac]\n");
        return 2;
    }
    std::string root = pzload::MakeTempRoot("/tmp/pzg711load", {"/etc/config", "/tmp/.uci"});
    // Chosen before the fork, so that the child's connections and the manager use the same port.
    int port = pzload::FreeLoopbackPort();
    if (root.empty() || port == 0) {
        return 1;
    }
    pzload::WriteAdminLogin(root);
    std::ofstream(root + "/etc/config/protocol")
        << "config mp4 'mp4'\n\toption g711_audio '" << audio << "'\n";
    // These are the MP4 box names that carry the decoder set-up of an Opus and an AAC track;
    // finding one in the init segment shows which track the viewer got.
    const char* entry = audio == "opus" ? "dOps" : "esds";
    int fds[2];
    if (pipe(fds) != 0) {
        pzload::RemoveRoot(root);
        return 1;
    }
    // Empties the stdio buffer so that the child does not inherit a copy of pending output.
    std::fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // manager start
        std::_Exit(RunLoad(port, vehicles, channels, seconds, entry, fds[1]));
    }
    // Without this the read loop below would never see end of file, as the parent itself would
    // hold the pipe open for writing.
    close(fds[1]);
    ConsolePutEnable(std::getenv("G711_LOAD_LOG") != nullptr ? 1 : 0);
    if (!pzload::StartStreamManager(root, port)) {
        // The child would otherwise go on with its load against a port without a server; it is
        // killed and reaped before the sandbox goes.
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        pzload::RemoveRoot(root);
        return 1;
    }
    pzload::RingDrain drain;
    char c = 0;
    double cpu0 = 0;
    double cpu1 = 0;
    // Equal start values make wall zero if the child ends without its marks. If only "E" is
    // missing, wall is negative; in both cases the table prints 0 for the rates instead of
    // dividing.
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
    char line[128] = {};
    size_t got = 0;
    ssize_t k;
    // Reads until end of file because one read may return only part of the line. The last byte of
    // the buffer stays zero to end the string for sscanf.
    while (got < sizeof line - 1 && (k = read(fds[0], line + got, sizeof line - 1 - got)) > 0) {
        got += size_t(k);
    }
    int status = 0;
    waitpid(child, &status, 0);
    drain.Stop();
    unsigned long long bytes = 0;
    int with_entry = 0;
    std::sscanf(line, "%llu %d", &bytes, &with_entry);
    double wall = std::chrono::duration<double>(t1 - t0).count();
    double cpu = cpu1 - cpu0;
    std::printf("| vehicles x channels | audio | viewers with that track | window s | "
                "egress Mbit/s | server CPU (cores) |\n");
    std::printf("|---|---|---|---|---|---|\n");
    // For example 25600000 bytes in a 10 s window are 20.5 Mbit/s, and 1.5 s of CPU time in it are
    // 0.150 cores.
    std::printf("| %d x %d | %s | %d | %.1f | %.1f | %.3f |\n", vehicles, channels,
                audio.c_str(), with_entry, wall, wall > 0 ? double(bytes) * 8 / 1e6 / wall : 0,
                wall > 0 ? cpu / wall : 0);
    // The manager runs on the files of the sandbox, so it is stopped before the folder is removed.
    StreamManagerQuit(&gStreamManager);
    pzload::RemoveRoot(root);
    return 0;
}
