// Test fixture of the storage tests: a sandbox root with an emulated disk mounted at
// /media/sda1 (optionally /media/sdb1), small baskets (the on-disk format is unchanged, only
// the basket size limit shrinks), the clock on a fixed UTC time, log lines captured.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/clock.h"
#include "foundation/log.h"
#include "foundation/platform.h"
#include "storage/bkt_rec.h"
#include "storage/bkt_scan.h"

// Gives each derived test its own throw-away directory tree that stands in for the machine's root,
// with hand-written partition and mount tables, a fixed clock and the log kept in memory. Setup
// builds the tree and points the platform layer at it before a test creates baskets and opens the
// recorder; teardown undoes the process-wide settings so the next test starts from the same state.
// Helpers take paths as the server sees them, such as /media/sda1, and prepend the sandbox root
// themselves.
constexpr uint32_t kTestBasketSize = 4u << 20;   // 4 MiB
constexpr time_t kT0 = 1765000800;               // 2025-12-06 06:00:00 UTC

// A derived fixture that overrides SetUp or TearDown must call these versions too: SetUp first,
// because baskets need the root and the mount, and TearDown last, because it deletes the tree.
class RecDisk : public ::testing::Test {
public:
    void SetUp() override
    {
        // Day file names and minute slots depend on the calendar, so the zone is pinned; tzset
        // makes the C library pick up the change.
        setenv("TZ", "UTC", 1);
        tzset();
        char tmpl[] = "/tmp/pz_store_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        // mkdir creates one level at a time, so parents stand before their children in this list.
        for (const char* d : {"/proc", "/dev", "/media", "/media/sda1", "/mnt", "/mnt/cfg"}) {
            mkdir((root_ + d).c_str(), 0755);
        }
        PlatformSetRoot(root_);
        WriteDisks({"sda"});
        gLogDebugEnable = 0;
        LogSetTestHook([this](std::string_view l) {
            // The lock lets log lines arrive from a thread other than the one searching them in
            // LogHas.
            std::lock_guard<std::mutex> g(log_mu_);
            log_.emplace_back(l);
        });
        BKTREC_ResetForTest();
        BKTREC_SetBasketSizeForTest(kTestBasketSize);
        ClockSet(kT0);
    }

    void TearDown() override
    {
        // The recorder is reset while the sandbox root is still set, and the tree is removed only
        // at the end.
        BKTREC_ResetForTest();
        gWRITER_ctrl = WriterCtrl{};
        BKTREC_SetBasketSizeForTest(0);
        // The hook captured this fixture's address, so it must be gone before the object is
        // destroyed.
        LogSetTestHook(nullptr);
        gLogDebugEnable = 1;
        ClockReset();
        PlatformSetRoot("");
        std::string cmd = "rm -rf '" + root_ + "'";
        if (system(cmd.c_str()) != 0) {
            ADD_FAILURE() << "cleanup failed";
        }
    }

    // Emulated disks sdX with one partition sdX1 mounted at /media/sdX1.
    void WriteDisks(const std::vector<std::string>& disks)
    {
        std::string parts = "major minor  #blocks  name\n\n";
        std::string mounts = "rootfs / rootfs rw 0 0\n";
        int minor = 0;
        for (const std::string& d : disks) {
            parts += "   8 " + std::to_string(minor) + " 1000000 " + d + "\n";
            parts += "   8 " + std::to_string(minor + 1) + " 999000 " + d + "1\n";
            mounts += "/dev/" + d + "1 /media/" + d + "1 ext4 rw 0 0\n";
            // Each disk takes a block of 16 minor numbers: sda gets 0 and its partition 1, sdb
            // gets 16 and 17.
            minor += 16;
            Touch("/dev/" + d);
            Touch("/dev/" + d + "1");
            mkdir((root_ + "/media/" + d + "1").c_str(), 0755);
        }
        // Both tables are rewritten whole, so a later call replaces the list of disks instead of
        // adding to it.
        WriteText("/proc/partitions", parts);
        WriteText("/proc/mounts", mounts);
    }

    void Touch(const std::string& p)
    {
        int fd = open((root_ + p).c_str(), O_WRONLY | O_CREAT, 0644);
        if (fd >= 0) {
            close(fd);
        }
    }

    void WriteText(const std::string& p, const std::string& text)
    {
        FILE* f = fopen((root_ + p).c_str(), "w");
        ASSERT_NE(f, nullptr);
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
    }

    // A file that can't be opened gives an empty vector, the same as an empty file; use Exists to
    // tell them apart.
    std::vector<uint8_t> ReadAll(const std::string& p)
    {
        std::vector<uint8_t> out;
        FILE* f = fopen((root_ + p).c_str(), "rb");
        if (f == nullptr) {
            return out;
        }
        uint8_t buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
            out.insert(out.end(), buf, buf + n);
        }
        fclose(f);
        return out;
    }

    bool Exists(const std::string& p)
    {
        struct stat st;
        return stat((root_ + p).c_str(), &st) == 0;
    }

    void MakeBaskets(const char* mount, int n)
    {
        ASSERT_EQ(BKTREC_CreateBasketFiles(mount, 600, n), n);
    }

    void OpenRecorder()
    {
        // The target disk is chosen first, since the open below takes its path from the current
        // index in gbkt_mount_info.
        ASSERT_EQ(BKTREC_getTargetDisk(), 1);
        ASSERT_GE(gbkt_mount_info.hddCnt, 1);
        ASSERT_EQ(BKTREC_open(gbkt_mount_info.hddInfo[gbkt_mount_info.curHddIdx].mount_path), 1);
    }

    // The returned frame points into payload_, which the next call overwrites and may reallocate,
    // so hand over one frame before building another.
    RecordedFrame Frame(int ch, time_t sec, int usec, int type, uint32_t size, int rectype = 1)
    {
        payload_.resize(std::max<size_t>(payload_.size(), size));
        for (uint32_t i = 0; i < size; ++i) {
            // The pattern wraps at 256 and differs by channel: byte 40 of channel 2 is 282, stored
            // as 26.
            payload_[i] = uint8_t(i * 7 + ch);
        }
        RecordedFrame f;
        f.ch = ch;
        f.size = size;
        f.sec = int32_t(sec);
        f.usec = usec;
        f.rectype = rectype;
        f.frame_type = type;
        f.frame_rate = 25;
        f.data = payload_.data();
        snprintf(f.devid, sizeof f.devid, "CAR%02d", ch);
        f.dev_sec = int32_t(sec);
        f.dev_usec = usec;
        f.dev_ch = 1;
        return f;
    }

    // Frames of a whole basket file.
    std::vector<BktFrameInfo> Frames(const std::string& bkt, BktScanResult* res = nullptr)
    {
        std::vector<uint8_t> img = ReadAll(bkt);
        std::vector<BktFrameInfo> out;
        BktScanResult r = BktScanBasket(
            [&](int64_t off, void* buf, size_t n) {
                // The sign is tested before the cast, and a read that would run past the end fails
                // whole: offset 96 with 8 bytes fails on a 100-byte image.
                if (off < 0 || uint64_t(off) + n > img.size()) {
                    return false;
                }
                memcpy(buf, img.data() + off, n);
                return true;
            },
            img.size(), int64_t(kBasketHeaderSize), [&](const BktFrameInfo& fi) {
                out.push_back(fi);
                return true;
            });
        if (res != nullptr) {
            *res = r;
        }
        return out;
    }

    static std::string BasketName(long bid, const char* ext = "bkt")
    {
        char n[64];
        snprintf(n, sizeof n, "/media/sda1/%08ld.%s", bid, ext);
        return n;
    }

    bool LogHas(const std::string& needle)
    {
        std::lock_guard<std::mutex> g(log_mu_);
        for (const std::string& l : log_) {
            if (l.find(needle) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    // Runs body in a child process whose writes past `limit` bytes of a file fail (a disk that
    // fills up; SIGXFSZ ignored), so the limit never touches the test runner. body may lift
    // the limit again with LiftFileLimit(). The child's exit code (body's result), or -1.
    static int InChildWithFileLimit(rlim_t limit, const std::function<int()>& body)
    {
        pid_t pid = fork();
        if (pid < 0) {
            return -1;
        }
        if (pid == 0) {
            // By default this signal kills the process at the limit; ignored, the write returns an
            // error the code under test can handle.
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit rl;
            getrlimit(RLIMIT_FSIZE, &rl);
            // Only the soft limit drops; the hard limit stays, which lets LiftFileLimit raise it
            // again.
            rl.rlim_cur = limit;
            setrlimit(RLIMIT_FSIZE, &rl);
            // Leaves without running the exit handlers or flushing the stdio buffers copied from
            // the test runner. Only the low 8 bits of the result survive, so 256 would read as 0,
            // and test failures noted in the child don't reach the parent.
            _exit(body());
        }
        int st = 0;
        if (waitpid(pid, &st, 0) != pid || !WIFEXITED(st)) {
            return -1;
        }
        return WEXITSTATUS(st);
    }
    static void LiftFileLimit()
    {
        struct rlimit rl;
        getrlimit(RLIMIT_FSIZE, &rl);
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_FSIZE, &rl);
    }

    std::string root_;
    std::vector<uint8_t> payload_;
    std::mutex log_mu_;
    std::vector<std::string> log_;
};
