// Fuzz target for the basket reader of playback: the input becomes a basket, its index, the
// next basket's index and entries of the day file on a sandbox disk; a reader positions in it
// and reads frames. Whatever the bytes, it must never read past its buffer, hand out a frame of
// a channel it did not ask for, or one carrying another vehicle's id.
//
// Input layout: byte 0 flags (bit 0 clip mode, bits 1-3 requested second / 8), u16 index length,
// u16 next-index length, u32 basket length, then those bytes, then day file entries of 12 bytes
// each (u16 minute, u8 channel, u8 evts byte, u32 bid, u32 ipos).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/log.h"
#include "foundation/platform.h"
#include "storage/bkt_internal.h"
#include "storage/bkt_reader.h"
#include "storage/bkt_rec.h"

namespace {

constexpr time_t kDay = 1765000800 - 6 * 3600;   // 2025-12-06 00:00:00 UTC
constexpr uint32_t kBufBytes = 4096;
constexpr size_t kMaxBasket = 512 * 1024;

std::string gRoot;

void RemoveRoot()
{
    if (!gRoot.empty()) {
        std::string cmd = "rm -rf '" + gRoot + "'";
        if (system(cmd.c_str()) != 0) {
            gRoot.clear();
        }
    }
}

void Prepare()
{
    if (!gRoot.empty()) {
        return;
    }
    setenv("TZ", "UTC", 1);
    tzset();
    char tmpl[] = "/tmp/bkt_reader_fuzz_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        abort();
    }
    gRoot = tmpl;
    atexit(RemoveRoot);
    mkdir((gRoot + "/media").c_str(), 0755);
    mkdir((gRoot + "/media/sda1").c_str(), 0755);
    mkdir((gRoot + "/media/sda1/rdb").c_str(), 0755);
    PlatformSetRoot(gRoot);
    gLogDebugEnable = 0;
    BKTREC_SetBasketSizeForTest(1u << 20);
    BKTREC_ResetForTest();
    if (BKTREC_CreateBasketFiles("/media/sda1", 600, 2) != 2) {
        abort();
    }
}

void WriteFile(const char* path, const uint8_t* d, size_t n)
{
    std::string full = gRoot + path;
    FILE* f = fopen(full.c_str(), "wb");
    if (f == nullptr) {
        abort();
    }
    if (n > 0 && fwrite(d, 1, n, f) != n) {
        abort();
    }
    fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Prepare();
    if (size < 9) {
        return 0;
    }
    uint8_t flags = data[0];
    size_t ilen = GetU16LE(data + 1);
    size_t nlen = GetU16LE(data + 3);
    size_t blen = GetU32LE(data + 5) % kMaxBasket;
    const uint8_t* d = data + 9;
    size_t n = size - 9;
    ilen = ilen < n ? ilen : n;
    const uint8_t* idx = d;
    d += ilen;
    n -= ilen;
    nlen = nlen < n ? nlen : n;
    const uint8_t* nidx = d;
    d += nlen;
    n -= nlen;
    blen = blen < n ? blen : n;
    const uint8_t* bkt = d;
    d += blen;
    n -= blen;

    WriteFile("/media/sda1/00000001.idx", idx, ilen);
    WriteFile("/media/sda1/00000002.idx", nidx, nlen);
    // The basket keeps a valid header so the frames start at 352 as on a real disk.
    std::vector<uint8_t> b(kBasketHeaderSize + blen, 0);
    BasketHeader bh;
    bh.bid = 1;
    BktEncodeBasketHeader(bh, b.data());
    memcpy(b.data() + kBasketHeaderSize, bkt, blen);
    WriteFile("/media/sda1/00000001.bkt", b.data(), b.size());

    // The day files stay on disk between inputs: the entries the last input set are zeroed
    // again and this input's are written (a whole 3 MB file per input would be most of the cost).
    static std::vector<size_t> touched;
    for (const char* name : {"/media/sda1/rdb/20251206", "/media/sda1/rdb/20251206_COVER"}) {
        int fd = open((gRoot + name).c_str(), O_RDWR | O_CREAT, 0644);
        if (fd < 0 || ftruncate(fd, off_t(kRdbFileSize)) != 0) {
            abort();
        }
        uint8_t zero[8] = {};
        for (size_t off : touched) {
            BktWriteAt(fd, int64_t(off), zero, off >= kRdbRdbsOffset ? 8 : 1);
        }
        for (size_t k = 0; k + 12 <= n; k += 12) {
            const uint8_t* e = d + k;
            int minute = GetU16LE(e) % kBktMinutesPerDay;
            int ch = e[2] % kBktChannels;
            BktWriteAt(fd, int64_t(BktRdbEvtOffset(ch, minute)), e + 3, 1);
            BktWriteAt(fd, int64_t(BktRdbEntryOffset(ch, minute)), e + 4, 8);
        }
        close(fd);
    }
    touched.clear();
    for (size_t k = 0; k + 12 <= n; k += 12) {
        int minute = GetU16LE(d + k) % kBktMinutesPerDay;
        int ch = d[k + 2] % kBktChannels;
        touched.push_back(BktRdbEvtOffset(ch, minute));
        touched.push_back(BktRdbEntryOffset(ch, minute));
    }

    gbkt_mount_info = MountInfo{};
    gbkt_mount_info.hddCnt = 1;
    gbkt_mount_info.hddInfo[0].isMounted = 1;
    snprintf(gbkt_mount_info.hddInfo[0].mount_path, 64, "/media/sda1");

    BktReader r;
    r.ch_mask[0] = 1;
    r.ch_mask[3] = 1;
    r.dev_ch = 1;
    r.cover = flags & 1;
    snprintf(r.devid, sizeof r.devid, "FUZZCAR");
    time_t t = kDay + time_t((flags >> 1) & 7) * 3600 * 3;
    if (BKTRMP_getTargetDisk(&r, t, r.cover) == 1 && BKTRMP_OpenSec(&r, t, r.cover, 0) == 1) {
        std::vector<uint8_t> buf(kBufBytes);
        for (int i = 0; i < 400; ++i) {
            PlaybackFrame f;
            f.buf = buf.data();
            f.buf_size = kBufBytes;
            int rv = BKTRMP_ReadNextFrame(&r, &f, 1, i & 3);
            if (rv == 1) {
                if (f.size > kBufBytes || (f.ch != 0 && f.ch != 3)) {
                    abort();
                }
                if (f.kind == 1 && f.devid[0] != 0 && strcmp(f.devid, "FUZZCAR") != 0) {
                    abort();
                }
                if (r.cover ? f.rectype < 100 : f.rectype >= 100) {
                    abort();
                }
            } else if (!r.is_open) {
                break;
            }
        }
    }
    BKTRMP_Close(&r);
    return 0;
}
