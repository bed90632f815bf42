// Fuzz target for the readers of recorded files: every record decoder, the basket, index and
// day file scanners over the input, and the recorder's crash recovery opening a basket whose
// index and data are the input (written into a sandbox disk).
//
// Input layout: byte 0 selects what the rest is read as; the recovery case splits the rest at
// a 16-bit length into index bytes and basket bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/log.h"
#include "foundation/platform.h"
#include "storage/bkt_format.h"
#include "storage/bkt_internal.h"
#include "storage/bkt_rec.h"
#include "storage/bkt_scan.h"

namespace {

void DecodeAll(const uint8_t* d, size_t n)
{
    TopMgrRecord t;
    HddMgrRecord h;
    BasketMgrHeader mh;
    BasketMgrBody mb;
    BasketRecInfo ri;
    BasketHeader bh;
    StreamHeader sh;
    VideoStreamHeader vh;
    AudioStreamHeader ah;
    IndexHeader ih;
    IndexEntry ie;
    RdbEntry re;
    BktDecodeTopMgr(d, n, &t);
    BktDecodeHddMgr(d, n, &h);
    BktDecodeBasketMgrHeader(d, n, &mh);
    BktDecodeBasketMgrBody(d, n, &mb);
    BktDecodeBasketRecInfo(d, n, &ri);
    BktDecodeBasketHeader(d, n, &bh);
    BktDecodeStreamHeader(d, n, &sh);
    BktDecodeVideoStreamHeader(d, n, &vh);
    BktDecodeAudioStreamHeader(d, n, &ah);
    BktDecodeIndexHeader(d, n, &ih);
    BktDecodeIndexEntry(d, n, &ie);
    BktDecodeRdbEntry(d, n, &re);
    if (n >= X_IDX_ARRAY_SIZE) {
        uint8_t ids[X_IDX_ARRAY_SIZE];
        memcpy(ids, d, sizeof ids);
        bool changed;
        BktIdArrayAssign(ids, "FUZZCAR", &changed);
    }
}

void ScanAll(const uint8_t* d, size_t n)
{
    BktScanBasket(
        [&](int64_t off, void* buf, size_t len) {
            if (off < 0 || uint64_t(off) + len > n) {
                return false;
            }
            memcpy(buf, d + off, len);
            return true;
        },
        n, 0, [](const BktFrameInfo&) { return true; });
    BktScanIndex(d, n);
    std::vector<uint8_t> day(kRdbFileSize, 0);
    memcpy(day.data(), d, n < day.size() ? n : day.size());
    BktDayChannel ch[kBktChannels];
    BktParseDayFile(day.data(), day.size(), ch);
}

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

void Recover(const uint8_t* d, size_t n)
{
    if (gRoot.empty()) {
        char tmpl[] = "/tmp/bkt_fuzz_XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            abort();
        }
        gRoot = tmpl;
        atexit(RemoveRoot);
        mkdir((gRoot + "/media").c_str(), 0755);
        mkdir((gRoot + "/media/sda1").c_str(), 0755);
        PlatformSetRoot(gRoot);
        gLogDebugEnable = 0;
        BKTREC_SetBasketSizeForTest(1u << 20);
        BKTREC_ResetForTest();
        if (BKTREC_CreateBasketFiles("/media/sda1", 600, 2) != 2) {
            abort();
        }
    }
    size_t ilen = n >= 2 ? GetU16LE(d) : 0;
    d += n >= 2 ? 2 : n;
    n -= n >= 2 ? 2 : n;
    if (ilen > n) {
        ilen = n;
    }
    BKTREC_ResetForTest();
    BktWriteFileAt("/media/sda1/00000001.idx", 0, d, ilen, true);
    truncate((gRoot + "/media/sda1/00000001.idx").c_str(), off_t(ilen));
    std::vector<uint8_t> bkt(1u << 20, 0);
    memcpy(bkt.data(), d + ilen, n - ilen < bkt.size() ? n - ilen : bkt.size());
    BktWriteFileAt("/media/sda1/00000001.bkt", 0, bkt.data(), bkt.size(), true);
    BasketRecInfo ri;
    ri.status = kBasketRecording;
    ri.bid = 1;
    uint8_t rb[kBasketRecInfoSize];
    BktEncodeBasketRecInfo(ri, rb);
    BktWriteFileAt("/media/sda1/bkt_rec_info.udf", 0, rb, sizeof rb, true);
    if (BKTREC_open("/media/sda1") == 1) {
        // The position must stay inside the basket, whatever the files said.
        if (gBKTREC_Ctrl.bkt_fpos < 352 || gBKTREC_Ctrl.bkt_fpos > (1 << 20) ||
            gBKTREC_Ctrl.idx_fpos < 336) {
            abort();
        }
        BKTREC_exit(kBasketStopped, 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    const uint8_t* d = data + 1;
    size_t n = size - 1;
    switch (data[0] % 3) {
    case 0: DecodeAll(d, n); break;
    case 1: ScanAll(d, n); break;
    default: Recover(d, n); break;
    }
    return 0;
}
