// Recording load: N simulated vehicles of 1 Mbit/s video (25 fps, a 20 kB I-frame each
// second) are put into a media ring in real time and drained by the record writer thread's own
// step (WriterRecordStep: a pass and the idle flush) into real 600 MiB baskets.
//
//   rec_load [--vehicles N] [--seconds S] [--dir DIR]
//       prints the writer thread's CPU share and the bytes and frames it stored
//   rec_load --loss [--vehicles N] [--kills K] [--dir DIR]
//       runs the load in a child, kills it with SIGKILL after 4-7 s, K times; after each kill
//       reopens the disk (crash recovery) and prints how many seconds of video before the
//       kill are not on disk (kill time minus the newest frame found)
//
// DIR (default: the current directory) holds a throw-away sandbox root.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench/load/load_util.h"
#include "foundation/clock.h"
#include "foundation/log.h"
#include "foundation/media_buffer.h"
#include "foundation/platform.h"
#include "storage/bkt_internal.h"
#include "storage/bkt_rec.h"
#include "storage/bkt_scan.h"
#include "stream/record_writer.h"

namespace {

constexpr int kFps = 25;
constexpr uint32_t kIFrame = 20000;
constexpr uint32_t kPFrame = (1000000 / 8 - kIFrame) / (kFps - 1);

std::atomic<bool> gStop{false};

// Time of day with fraction, on the clock the frames are stamped with.
double Now()
{
    struct timeval tv = ClockNowTv();
    return double(tv.tv_sec) + double(tv.tv_usec) / 1e6;
}

void Producer(BufferChunk* ring, int vehicles)
{
    std::vector<uint8_t> data(kIFrame, 0x33);
    struct timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (uint64_t k = 0; !gStop; ++k) {
        for (int v = 0; v < vehicles; ++v) {
            MediaTag tag;
            tag.kind = k % kFps == 0 ? 0 : 1;
            tag.frame_rate = kFps;
            tag.length = tag.kind == 0 ? kIFrame : kPFrame;
            tag.sec = uint32_t(ClockNow());
            tag.channel = 1;
            uint8_t tb[kMediaTagSize];
            MediaTagEncode(tag, tb);
            char id16[16] = {};
            snprintf(id16, sizeof id16, "LOAD%04d", v);
            AddMediaBuf(ring, v, id16, data.data(), tag.length, tb, 0, 0, nullptr);
        }
        next.tv_nsec += 1000000000L / kFps;
        if (next.tv_nsec >= 1000000000L) {
            next.tv_nsec -= 1000000000L;
            next.tv_sec += 1;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
}

struct WriterResult {
    double cpu_s = 0;
    uint64_t passes = 0;
};

void Writer(BufferChunk* ring, WriterResult* res)
{
    struct timespec a, b;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
    while (!gStop) {
        res->passes += uint64_t(WriterRecordStep(ring));
    }
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
    res->cpu_s = double(b.tv_sec - a.tv_sec) + (b.tv_nsec - a.tv_nsec) / 1e9;
}

std::string Setup(const std::string& dir, bool fresh)
{
    std::string root = dir + "/rec_load_root";
    if (fresh) {
        pzload::RemoveRoot(root);
        mkdir(root.c_str(), 0755);
        mkdir((root + "/media").c_str(), 0755);
        mkdir((root + "/media/sda1").c_str(), 0755);
    }
    gLogDebugEnable = 0;
    PlatformSetRoot(root);
    BKTREC_ResetForTest();
    if (fresh && BKTREC_CreateBasketFiles("/media/sda1", 600, 4) != 4) {
        fprintf(stderr, "rec_load: basket creation failed\n");
        exit(1);
    }
    return root;
}

void RunLoad(int vehicles, double seconds, bool print)
{
    BufferChunk ring;
    if (!InitBufferChunk(&ring, kMediaRingSize)) {
        exit(1);
    }
    if (BKTREC_open("/media/sda1") != 1) {
        fprintf(stderr, "rec_load: open failed\n");
        FreeBufferChunk(&ring);
        exit(1);
    }
    WriterResult wr;
    uint64_t bytes0 = gHddBytes;
    double t0 = Now();
    std::thread w(Writer, &ring, &wr);
    std::thread p(Producer, &ring, vehicles);
    if (seconds > 0) {
        struct timespec ts = {time_t(seconds), long((seconds - double(time_t(seconds))) * 1e9)};
        nanosleep(&ts, nullptr);
        gStop = true;
    }
    p.join();
    w.join();
    double wall = Now() - t0;
    if (print) {
        BktRecStats st = BKTREC_GetStats();
        printf("vehicles %d: %.1f s, writer thread CPU %.2f%% of one core, %.2f MB/s stored, "
               "%llu frames, %u refused, ring full %u\n",
               vehicles, wall, 100.0 * wr.cpu_s / wall, double(gHddBytes - bytes0) / wall / 1e6,
               (unsigned long long)st.frames_written, gWriteHddErrCnt.load(), gMediaFullCount);
    }
    BKTREC_exit(kBasketStopped, 1);
    FreeBufferChunk(&ring);
}

// Newest frame time (seconds with fraction) in any basket of the disk.
double NewestFrame(const std::string& root)
{
    double newest = 0;
    for (int bid = 1; bid <= 4; ++bid) {
        char name[64];
        snprintf(name, sizeof name, "/media/sda1/%08d.bkt", bid);
        int fd = open((root + name).c_str(), O_RDONLY);
        if (fd < 0) {
            continue;
        }
        struct stat st;
        if (fstat(fd, &st) != 0) {
            close(fd);
            continue;
        }
        BktScanBasket(
            [fd](int64_t off, void* buf, size_t n) { return pread(fd, buf, n, off) == ssize_t(n); },
            uint64_t(st.st_size), int64_t(kBasketHeaderSize), [&](const BktFrameInfo& fi) {
                double t = fi.sh.sec + fi.sh.usec / 1e6;
                newest = t > newest ? t : newest;
                return true;
            });
        close(fd);
    }
    return newest;
}

}  // namespace

int main(int argc, char** argv)
{
    int vehicles = 20;
    double seconds = 10;
    int kills = 5;
    bool loss = false;
    std::string dir = ".";
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--vehicles" && i + 1 < argc) {
            vehicles = atoi(argv[++i]);
        } else if (a == "--seconds" && i + 1 < argc) {
            seconds = atof(argv[++i]);
        } else if (a == "--kills" && i + 1 < argc) {
            kills = atoi(argv[++i]);
        } else if (a == "--dir" && i + 1 < argc) {
            dir = argv[++i];
        } else if (a == "--loss") {
            loss = true;
        } else {
            fprintf(stderr, "usage: rec_load [--loss] [--vehicles N] [--seconds S] [--kills K] "
                            "[--dir DIR]\n");
            return 2;
        }
    }
    if (vehicles < 1 || vehicles > kBktChannels) {
        vehicles = 20;
    }
    if (!(seconds > 0) || kills < 1) {
        fprintf(stderr, "rec_load: --seconds and --kills must be positive\n");
        return 2;
    }
    if (!loss) {
        std::string root = Setup(dir, true);
        RunLoad(vehicles, seconds, true);
        PlatformSetRoot("");
        pzload::RemoveRoot(root);
        return 0;
    }
    std::string root = Setup(dir, true);
    srand(unsigned(time(nullptr)));
    double worst = 0, sum = 0;
    for (int k = 0; k < kills; ++k) {
        pid_t pid = fork();
        if (pid == 0) {
            Setup(dir, false);
            RunLoad(vehicles, 0, false);
            _exit(0);
        }
        double run = 4.0 + (rand() % 3000) / 1000.0;
        struct timespec ts = {time_t(run), long((run - double(time_t(run))) * 1e9)};
        nanosleep(&ts, nullptr);
        double killed = Now();
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        Setup(dir, false);
        if (BKTREC_open("/media/sda1") != 1) {
            fprintf(stderr, "rec_load: reopen failed\n");
            return 1;
        }
        double newest = NewestFrame(root);
        double lost = killed - newest;
        printf("vehicles %d, kill %d: %.2f s of video before the kill not on disk\n", vehicles,
               k + 1, lost);
        worst = lost > worst ? lost : worst;
        sum += lost;
        BKTREC_ResetForTest();
    }
    printf("vehicles %d: loss window mean %.2f s, worst %.2f s over %d kills\n", vehicles,
           sum / kills, worst, kills);
    PlatformSetRoot("");
    pzload::RemoveRoot(root);
    return 0;
}
