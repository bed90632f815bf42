// bktdump: inspector of a recording disk for integrators.
//
//   bktdump [--root DIR] MOUNT [--all]
//       lists the disk record, the baskets with status and time span (empty baskets counted,
//       listed with --all), and every rdb day file with each channel's device id and minutes
//   bktdump [--root DIR] MOUNT --export (--id ID | --ch N) --date YYYYMMDD --minute HHMM
//           [--dev-ch N] --out FILE
//       writes the H.264 elementary stream of one channel's video frames of that minute
//       (live recording), starting at the I-frame the day file names for the minute
//   bktdump [--root DIR] MOUNT --create N
//       creates N baskets on a mounted, empty disk (sandbox set-up)
//
// MOUNT is the disk's mount path as the server names it ("/media/sda1"); with --root it is
// taken under DIR as the server's sandbox profile does. Reads only, except --create.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/log.h"
#include "foundation/platform.h"
#include "storage/bkt_format.h"
#include "storage/bkt_rec.h"
#include "storage/bkt_scan.h"
#include "stream/stream_wire.h"

namespace {

struct Options {
    std::string root;
    std::string mount;
    bool all = false;
    bool do_export = false;
    std::string id;
    int ch = -1;
    std::string date;
    int minute_hhmm = -1;
    int dev_ch = -1;
    std::string out;
    int create = 0;
};

int Usage()
{
    fprintf(stderr,
            "usage: bktdump [--root DIR] MOUNT [--all]\n"
            "       bktdump [--root DIR] MOUNT --export (--id ID | --ch N) --date YYYYMMDD "
            "--minute HHMM [--dev-ch N] --out FILE\n"
            "       bktdump [--root DIR] MOUNT --create N\n");
    return 2;
}

std::string Path(const Options& o, const std::string& rel)
{
    return PlatformPath(o.mount + "/" + rel);
}

bool ReadWhole(const std::string& path, std::vector<uint8_t>* out, size_t max_bytes)
{
    out->clear();
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return false;
    }
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0 && out->size() < max_bytes) {
        out->insert(out->end(), buf, buf + n);
    }
    fclose(f);
    return true;
}

const char* TimeText(int32_t t, char* buf, size_t size)
{
    if (t == 0 || t == 2147483647) {
        snprintf(buf, size, "-");
        return buf;
    }
    time_t tt = t;
    struct tm tmv;
    localtime_r(&tt, &tmv);
    strftime(buf, size, "%Y-%m-%d %H:%M:%S", &tmv);
    return buf;
}

const char* StatusName(int s)
{
    switch (s) {
    case kBasketEmpty: return "empty";
    case kBasketRecording: return "recording";
    case kBasketStopped: return "stopped";
    case kBasketFull: return "full";
    default: return "unknown";
    }
}

struct FileReader {
    int fd = -1;
    uint64_t size = 0;
    bool Open(const std::string& p)
    {
        fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return false;
        }
        struct stat st;
        fstat(fd, &st);
        size = uint64_t(st.st_size);
        return true;
    }
    ~FileReader()
    {
        if (fd >= 0) {
            close(fd);
        }
    }
    BktReadFn Fn() const
    {
        int f = fd;
        return [f](int64_t off, void* buf, size_t n) {
            return pread(f, buf, n, off) == ssize_t(n);
        };
    }
};

// Span of the frames actually in a basket (for one being recorded: its manager entry has no
// times until it is closed).
bool ScanSpan(const Options& o, int bid, int32_t* first, int32_t* last, int64_t* frames)
{
    char name[32];
    snprintf(name, sizeof name, "%08d.bkt", bid);
    FileReader r;
    if (!r.Open(Path(o, name))) {
        return false;
    }
    *first = 0;
    *last = 0;
    BktScanResult res = BktScanBasket(r.Fn(), r.size, int64_t(kBasketHeaderSize),
                                      [&](const BktFrameInfo& fi) {
                                          if (*first == 0) {
                                              *first = fi.sh.sec;
                                          }
                                          *last = fi.sh.sec;
                                          return true;
                                      });
    *frames = res.frames;
    return true;
}

int List(const Options& o)
{
    char a[32], b[32];
    std::vector<uint8_t> buf;
    TopMgrRecord top;
    if (ReadWhole(Path(o, "topmgr.udf"), &buf, kTopMgrSize) &&
        BktDecodeTopMgr(buf.data(), buf.size(), &top) && top.id == kBktIdTopMgr) {
        printf("disk %s: index %d next %d formatted %s last use %s\n", o.mount.c_str(),
               top.disk_idx, top.next_idx, TimeText(top.format_date, a, sizeof a),
               TimeText(top.last_use, b, sizeof b));
    } else {
        printf("disk %s: no readable topmgr.udf\n", o.mount.c_str());
    }
    BasketRecInfo ri;
    if (ReadWhole(Path(o, "bkt_rec_info.udf"), &buf, kBasketRecInfoSize) &&
        BktDecodeBasketRecInfo(buf.data(), buf.size(), &ri)) {
        printf("last status change: basket %d %s\n", ri.bid, StatusName(ri.status));
    }
    std::vector<uint8_t> mgr;
    BasketMgrHeader mh;
    if (!ReadWhole(Path(o, "bktmgr.udf"), &mgr, 64u << 20) ||
        !BktDecodeBasketMgrHeader(mgr.data(), mgr.size(), &mh) || mh.id != kBktIdBasketMgr) {
        printf("no readable bktmgr.udf\n");
    } else {
        printf("baskets: %d\n", mh.bkt_cnt);
        printf("  %-8s %-9s %-19s   %-19s %s\n", "bid", "status", "first", "last", "channels");
        int empty = 0;
        for (int n = 0; n < mh.bkt_cnt; ++n) {
            BasketMgrBody body;
            size_t off = kBasketMgrHeaderSize + size_t(n) * kBasketMgrBodySize;
            if (off + kBasketMgrBodySize > mgr.size() ||
                !BktDecodeBasketMgrBody(mgr.data() + off, kBasketMgrBodySize, &body)) {
                printf("  (manager ends after %d entries)\n", n);
                break;
            }
            if (body.status == kBasketEmpty && !o.all) {
                ++empty;
                continue;
            }
            int32_t first = BKT_GetMinTS(body.first);
            int32_t last = BKT_GetMaxTS(body.last);
            int chans = 0;
            for (const BktTime& t : body.last) {
                chans += t.sec != 0 ? 1 : 0;
            }
            std::string extra;
            if (body.status == kBasketRecording) {
                int64_t frames = 0;
                if (ScanSpan(o, body.bid, &first, &last, &frames)) {
                    extra = " (" + std::to_string(frames) + " frames on disk)";
                }
            }
            printf("  %08d %-9s %-19s - %-19s %d%s\n", body.bid, StatusName(body.status),
                   TimeText(first, a, sizeof a), TimeText(last, b, sizeof b), chans,
                   extra.c_str());
        }
        if (empty > 0) {
            printf("  (%d empty baskets not listed)\n", empty);
        }
    }
    std::string rdb = Path(o, "rdb");
    DIR* d = opendir(rdb.c_str());
    if (d == nullptr) {
        printf("no rdb day files\n");
        return 0;
    }
    std::vector<std::string> names;
    while (struct dirent* de = readdir(d)) {
        if (de->d_name[0] != '.') {
            names.emplace_back(de->d_name);
        }
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
        std::vector<uint8_t> img;
        ReadWhole(rdb + "/" + n, &img, kRdbFileSize + 1);
        BktDayChannel chans[kBktChannels];
        if (!BktParseDayFile(img.data(), img.size(), chans)) {
            printf("day file %s: wrong size %zu\n", n.c_str(), img.size());
            continue;
        }
        printf("day file %s:\n", n.c_str());
        for (int ch = 0; ch < kBktChannels; ++ch) {
            const BktDayChannel& c = chans[ch];
            if (c.devid[0] == '\0' && c.minutes == 0) {
                continue;
            }
            if (c.minutes == 0) {
                printf("  ch%02d %-16s no minutes\n", ch, c.devid);
                continue;
            }
            printf("  ch%02d %-16s %4d minutes  %02d:%02d - %02d:%02d\n", ch, c.devid, c.minutes,
                   c.first_minute / 60, c.first_minute % 60, c.last_minute / 60,
                   c.last_minute % 60);
        }
    }
    return 0;
}

int Export(const Options& o)
{
    // The date names a file under rdb/: eight digits, never a path.
    bool digits = o.date.size() == 8 && std::all_of(o.date.begin(), o.date.end(), [](char c) {
                      return c >= '0' && c <= '9';
                  });
    if (!digits || o.minute_hhmm < 0 || o.out.empty() || (o.id.empty() && o.ch < 0)) {
        return Usage();
    }
    int hh = o.minute_hhmm / 100, mm = o.minute_hhmm % 100;
    if (hh > 23 || mm > 59) {
        return Usage();
    }
    int minute = hh * 60 + mm;
    std::vector<uint8_t> img;
    std::string day = Path(o, "rdb/" + o.date);
    if (!ReadWhole(day, &img, kRdbFileSize + 1) || img.size() != kRdbFileSize) {
        fprintf(stderr, "bktdump: no readable day file %s\n", day.c_str());
        return 1;
    }
    int ch = o.ch;
    if (!o.id.empty()) {
        ch = BktIdArrayFind(img.data(), o.id.c_str());
    }
    if (ch < 0 || ch >= kBktChannels) {
        fprintf(stderr, "bktdump: %s has no channel in %s\n", o.id.c_str(), o.date.c_str());
        return 1;
    }
    RdbEntry e;
    BktDecodeRdbEntry(img.data() + BktRdbEntryOffset(ch, minute), kRdbEntrySize, &e);
    if (e.bid <= 0 || img[BktRdbEvtOffset(ch, minute)] == 0) {
        fprintf(stderr, "bktdump: ch%d has no recording at %02d:%02d\n", ch, hh, mm);
        return 1;
    }
    struct tm tmv = {};
    tmv.tm_year = atoi(o.date.substr(0, 4).c_str()) - 1900;
    tmv.tm_mon = atoi(o.date.substr(4, 2).c_str()) - 1;
    tmv.tm_mday = atoi(o.date.substr(6, 2).c_str());
    tmv.tm_hour = hh;
    tmv.tm_min = mm;
    tmv.tm_isdst = -1;
    int32_t t0 = int32_t(mktime(&tmv));
    int32_t t1 = t0 + 60;

    char name[32];
    snprintf(name, sizeof name, "%08d.idx", e.bid);
    int64_t from = int64_t(kBasketHeaderSize);
    {
        FileReader idx;
        uint8_t eb[kIndexEntrySize];
        IndexEntry ie;
        if (idx.Open(Path(o, name)) && e.ipos >= int32_t(kIndexHeaderSize) &&
            pread(idx.fd, eb, sizeof eb, e.ipos) == ssize_t(sizeof eb) &&
            BktDecodeIndexEntry(eb, sizeof eb, &ie) && ie.id == kBktIdIndexEntry &&
            ie.ch == ch) {
            from = ie.fpos;
        }
    }
    FILE* out = fopen(o.out.c_str(), "wb");
    if (out == nullptr) {
        fprintf(stderr, "bktdump: cannot write %s: %s\n", o.out.c_str(), strerror(errno));
        return 1;
    }
    int dev_ch = o.dev_ch;
    long frames = 0;
    uint64_t bytes = 0;
    bool started = false;
    int bid = e.bid;
    for (int hop = 0; hop < 2; ++hop) {
        snprintf(name, sizeof name, "%08d.bkt", bid);
        FileReader bkt;
        if (!bkt.Open(Path(o, name))) {
            break;
        }
        std::vector<uint8_t> payload;
        bool past = false;
        BktScanResult res = BktScanBasket(
            bkt.Fn(), bkt.size, from, [&](const BktFrameInfo& fi) {
                const StreamHeader& h = fi.sh;
                if (h.id != kBktIdVideo || h.ch != ch || h.rectype >= 100) {
                    return true;
                }
                if (h.sec >= t1) {
                    past = true;
                    return false;
                }
                if (h.sec < t0) {
                    return true;
                }
                if (dev_ch < 0) {
                    dev_ch = h.dev_ch;
                }
                if (h.dev_ch != dev_ch || (!started && h.frame_type != 0)) {
                    return true;
                }
                started = true;
                payload.resize(size_t(h.framesize));
                if (pread(bkt.fd, payload.data(), payload.size(), fi.payload_pos) !=
                    ssize_t(payload.size())) {
                    return false;
                }
                if (payload.size() < kFrameHeadSize) {
                    return true;
                }
                FrameHead fh = FrameHeadDecode(payload.data());
                size_t len = std::min<size_t>(fh.length, payload.size() - kFrameHeadSize);
                fwrite(payload.data() + kFrameHeadSize, 1, len, out);
                ++frames;
                bytes += len;
                return true;
            });
        // A minute that continues in the successor of a full basket.
        if (past || res.why != BktScanEnd::kEndMarker) {
            break;
        }
        bid = bid + 1;
        from = int64_t(kBasketHeaderSize);
    }
    fclose(out);
    printf("exported ch%d dev_ch %d %s %02d:%02d: %ld frames, %llu bytes -> %s\n", ch, dev_ch,
           o.date.c_str(), hh, mm, frames, (unsigned long long)bytes, o.out.c_str());
    return frames > 0 ? 0 : 1;
}

int Create(const Options& o)
{
    BKTREC_updateHddInfo();
    // The chain slot of this disk: basket creation takes the first empty one.
    for (HddInfo& h : gbkt_mount_info.hddInfo) {
        if (strcmp(h.mount_path, o.mount.c_str()) == 0) {
            h = HddInfo{};
        }
    }
    int r = BKTREC_CreateBasketFiles(o.mount.c_str(), 600, o.create);
    if (r != o.create) {
        fprintf(stderr, "bktdump: basket creation failed (%d)\n", r);
        return 1;
    }
    printf("created %d baskets on %s\n", r, o.mount.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* v = nullptr;
        if (a == "--root" && (v = next())) {
            o.root = v;
        } else if (a == "--all") {
            o.all = true;
        } else if (a == "--export") {
            o.do_export = true;
        } else if (a == "--id" && (v = next())) {
            o.id = v;
        } else if (a == "--ch" && (v = next())) {
            o.ch = atoi(v);
        } else if (a == "--date" && (v = next())) {
            o.date = v;
        } else if (a == "--minute" && (v = next())) {
            o.minute_hhmm = atoi(v);
        } else if (a == "--dev-ch" && (v = next())) {
            o.dev_ch = atoi(v);
        } else if (a == "--out" && (v = next())) {
            o.out = v;
        } else if (a == "--create" && (v = next())) {
            o.create = atoi(v);
        } else if (!a.empty() && a[0] != '-' && o.mount.empty()) {
            o.mount = a;
        } else {
            return Usage();
        }
    }
    if (o.mount.empty()) {
        return Usage();
    }
    while (o.mount.size() > 1 && o.mount.back() == '/') {
        o.mount.pop_back();
    }
    gLogDebugEnable = 0;   // the recorder's own log lines stay out of the listing
    PlatformSetRoot(o.root);
    if (o.create > 0) {
        return Create(o);
    }
    return o.do_export ? Export(o) : List(o);
}
