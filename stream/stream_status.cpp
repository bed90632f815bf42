// Stream status report (StreamManagerWalk): walks the 60 slots, writes the JSON snapshot and
// publishes the rates.
//
// Thread: the main thread (supervision every 15 s or on gUpdateJSON, the console's 't').
// Locks: each slot's ClientMutex around its live list, AudioMutex around its audio list, one at
// a time; BindMutex then DeviceMutex for the firmware text (the documented order); nothing is
// held while the file is written. The streaming test reads the slot's atomics without
// DeviceMutex (advisory). The download window (rateWindowStart) is written only here.
// Texts that come from vehicles or clients (ids, user names, firmware) are JSON-escaped.
// Not done here: counting the bytes (the device thread, the senders and the record writer do).
#include "stream/stream_status.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>

#include "foundation/clock.h"
#include "foundation/log.h"
#include "foundation/platform.h"
#include "stream/stream_internal.h"
#include "stream/record_writer.h"
#include "stream/stream_internal.h"
#include "vcp/pz_mdvrproto.h"

// Builds the report as one growing text: PackJSON appends at gOffset, and StreamManagerWalk resets
// that offset at the start of each report. The walk passes over the slots twice, because the
// download total is printed above the vehicle list and so has to be known before the first vehicle
// is written. The second pass writes the vehicles and their viewers and sums the upload rate,
// which appears in the next report's head. WriteFile then stores the gOffset bytes gathered.
char gStatusJSON[kStatusJsonSize];
size_t gOffset = 0;
std::atomic<int32_t> gDevStreamNum{0};
std::atomic<int32_t> gLiveCount{0};
std::atomic<int32_t> gHddBps{0};
std::atomic<int32_t> gUploadBps{0};
std::atomic<int32_t> gDownloadBps{0};
std::atomic<uint64_t> gStreamBytesReceived{0};
std::atomic<uint64_t> gStreamBytesSent{0};

namespace {

constexpr time_t kStreamingSilenceSec = 30;
constexpr time_t kDownloadWindowSec = 600;
constexpr time_t kAudioSilenceSec = 10;
constexpr size_t kEscapedIdSize = 6 * 13 + 1;
constexpr size_t kEscapedUserSize = 6 * 64 + 1;
constexpr size_t kEscapedFwSize = 6 * 129 + 1;
constexpr uint8_t kSourceListen = 2;
constexpr uint8_t kSourceListen2 = 19;
constexpr uint8_t kSourceTalk = 33;

uint64_t gUploadSum = 0;  // gathered during the previous report, main thread only

bool IsStreaming(const StreamDevice* dev, time_t now)
{
    // A count outside 1..8 is taken as 1, so the loop index stays within 1..8; with 0 or 9 only
    // Sock[1] is looked at.
    int count = dev->channelCount.load();
    if (count < 1 || count > 8) {
        count = 1;
    }
    bool sock = false;
    for (int ch = 1; ch <= count; ch++) {
        if (dev->Sock[ch].load() != 0) {
            sock = true;
            break;
        }
    }
    // One open channel is not enough: the last frame must be less than 30 s old, so 29 s still
    // counts and 30 s does not.
    return sock && now - dev->lastFrameTime.load() < kStreamingSilenceSec;
}

const char* KindName(uint8_t type)
{
    switch (type) {
        case kClientTypeApp:
            return "Ocx";
        case kClientTypeMp4:
            return "Mp4";
        case kClientTypeWs:
            return "WS";
        default:
            return "Rtsp";
    }
}

void ViewerLine(const char* kind, const StreamClient* c)
{
    char user[kEscapedUserSize];
    StatusJsonEscape(c->user, sizeof c->user, user, sizeof user);
    // The leading comma is unconditional because the "Status" row always comes first in the same
    // array.
    PackJSON(",[\"%s\",\"%s\",\"%s:%d\",%d,%d]\n", kind, user, c->ip, c->port, int(c->loginTime),
             int(c->lastSend));
}

// The bound device's firmware text, escaped (empty without a bound device).
void FirmwareText(StreamMgr* mgr, StreamDevice* dev, char* out, size_t size)
{
    // Emptied first, so that each early return leaves the caller a valid empty string.
    out[0] = '\0';
    StreamMapBindDev(mgr, dev);
    OSA_MutexHndl* bind = StreamBindMutex(mgr);
    if (bind == nullptr) {
        return;
    }
    OsaLock b(bind);
    BindDevice* bd = nullptr;
    {
        // DeviceMutex covers only the pointer read; BindMutex stays held until the text behind the
        // pointer has been copied.
        OsaLock d(&dev->DeviceMutex);
        bd = dev->bindDevice;
    }
    if (bd != nullptr) {
        StatusJsonEscape(bd->fwVersion, sizeof bd->fwVersion, out, size);
    }
}

void WriteFile()
{
    std::string path = PlatformPath(kStreamStatusFile);
    FILE* f = fopen(path.c_str(), "w");
    if (f == nullptr) {
        return;
    }
    fwrite(gStatusJSON, 1, gOffset, f);
    fflush(f);
    fclose(f);
}

}  // namespace

void StatusJsonEscape(const char* text, size_t max, char* out, size_t out_size)
{
    size_t o = 0;
    for (size_t i = 0; i < max && text[i] != '\0'; i++) {
        // Unsigned, so that bytes from 0x80 up do not compare below 0x20 and pass through
        // unchanged, which keeps UTF-8 text intact.
        unsigned char c = static_cast<unsigned char>(text[i]);
        char piece[8];
        size_t n = 0;
        if (c == '"' || c == '\\') {
            piece[0] = '\\';
            piece[1] = char(c);
            n = 2;
        } else if (c < 0x20 || c == 0x7f) {
            n = size_t(snprintf(piece, sizeof piece, "\\u%04x", c));
        } else {
            piece[0] = char(c);
            n = 1;
        }
        // Stops before a piece that would not fit together with the NUL: with out_size 8 and o at
        // 2, a six-character escape needs 9 bytes and is left out whole. With out_size 0 nothing
        // is written at all.
        if (o + n + 1 > out_size) {
            break;
        }
        memcpy(out + o, piece, n);
        o += n;
    }
    if (out_size > 0) {
        out[o] = '\0';
    }
}

void PackJSON(const char* fmt, ...)
{
    char piece[kStatusPieceSize];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(piece, sizeof piece, fmt, ap);
    va_end(ap);
    if (n < 0) {
        return;
    }
    // vsnprintf returns the length the full text would have had, so 1500 becomes the 1023
    // characters really in piece.
    size_t len = size_t(n) < sizeof piece ? size_t(n) : sizeof piece - 1;
    if (gOffset + len > kStatusJsonSize - 1) {
        return;
    }
    memcpy(gStatusJSON + gOffset, piece, len);
    gOffset += len;
    gStatusJSON[gOffset] = '\0';
}

int StreamManagerWalk(StreamMgr* mgr)
{
    time_t now = ClockNow();
    if (now == gHddBytesStartTime.load()) {
        sleep(1);  // the disk rate divides by the difference
        now = ClockNow();
    }
    // Download pass.
    uint64_t download = 0;
    int streaming = 0;
    for (int i = 0; i < kStreamSlotCount; i++) {
        StreamDevice* dev = mgr->slots[i];
        if (dev == nullptr || !IsStreaming(dev, now)) {
            continue;
        }
        streaming++;
        // Zero means no window has been opened yet; the first one starts at the vehicle's login.
        if (dev->rateWindowStart == 0) {
            dev->rateWindowStart = dev->loginTime.load();
        }
        time_t secs = now - dev->rateWindowStart;
        if (secs >= 1) {
            // Average over the window so far: 6000000 bytes in 300 s add 20000.
            download += dev->recvBytes.load() / uint64_t(secs);
        }
        // The window restarts after the rate was taken, so this report still uses the old one. A
        // negative span, from a clock set back, adds no rate and also starts afresh.
        if (secs > kDownloadWindowSec || secs < 0) {
            dev->rateWindowStart = now;
            dev->recvBytes = 0;
        }
    }
    gDevStreamNum = streaming;

    time_t hdd_secs = now - gHddBytesStartTime.load();
    // Guards the division against a zero or negative span, as the start time is loaded anew here.
    uint64_t hdd = hdd_secs >= 1 ? gHddBytes.load() / uint64_t(hdd_secs) : 0;
    gOffset = 0;
    gStatusJSON[0] = '\0';
    PackJSON("{\"now\":%d,\n", int(now));
    PackJSON("\"hddBps\":%d,\n", int(hdd));
    // Still the sum of the previous walk; this walk's sum is complete only after every viewer list
    // below.
    PackJSON("\"uploadBps\":%llu,\n", static_cast<unsigned long long>(gUploadSum));
    PackJSON("\"downloadBps\":%llu,\n", static_cast<unsigned long long>(download));
    PackJSON("\"streamList\":[\n");
    // A zero rate shows in the JSON, while the published value keeps its last non-zero figure.
    if (hdd != 0) {
        gHddBps = int32_t(hdd);
    }
    if (gUploadSum != 0) {
        gUploadBps = int32_t(gUploadSum);
    }
    if (download != 0) {
        gDownloadBps = int32_t(download);
    }
    uint64_t upload = 0;
    int live_total = 0;
    bool first = true;
    for (int i = 0; i < kStreamSlotCount; i++) {
        StreamDevice* dev = mgr->slots[i];
        // Tested again with the same now, but sockets and frame times may have changed since the
        // first pass, so the list can differ from gDevStreamNum.
        if (dev == nullptr || !IsStreaming(dev, now)) {
            continue;
        }
        char fw[kEscapedFwSize];
        FirmwareText(mgr, dev, fw, sizeof fw);
        char raw_id[13];
        {
            // Copied under the lock so that the log lines and vehicle commands below can use the
            // id without it.
            OsaLock d(&dev->DeviceMutex);
            memcpy(raw_id, dev->id, sizeof raw_id);
        }
        char id[kEscapedIdSize];
        StatusJsonEscape(raw_id, sizeof raw_id - 1, id, sizeof id);
        if (!first) {
            PackJSON(",\n");
        }
        first = false;
        PackJSON("{\n");
        PackJSON("\"deviceId\":\"%s\",\n", id);
        PackJSON("\"info\": [\n");
        PackJSON("[\"Status\",%d,\"%s\"]\n", int(dev->loginTime.load()), fw);
        int live = 0;
        {
            OsaLock lock(&dev->ClientMutex);
            for (unsigned pos = 0; pos < dev->clientList.count; pos++) {
                auto* c = static_cast<StreamClient*>(list_get_at(&dev->clientList, pos));
                if (c == nullptr) {
                    continue;
                }
                ViewerLine(KindName(c->type), c);
                time_t secs = now - c->windowStart;
                // A viewer whose window is under a second old adds no rate but is still counted as
                // live.
                if (secs >= 1) {
                    upload += c->sentBytes / uint64_t(secs);
                }
                live++;
            }
        }
        int listeners = 0;
        int talkers = 0;
        {
            OsaLock lock(&dev->AudioMutex);
            unsigned pos = 0;
            while (pos < dev->audioList.count) {
                auto* c = static_cast<StreamClient*>(list_get_at(&dev->audioList, pos));
                if (c == nullptr) {
                    pos++;
                    continue;
                }
                // Both ages must exceed 10 s: a viewer that logged in 5 s ago stays even if
                // nothing was sent to it yet.
                if (now - c->lastSend > kAudioSilenceSec && now - c->loginTime > kAudioSilenceSec) {
                    PutLogs("<Stream> %s: audio viewer %s:%d silent, removed\n", raw_id, c->ip,
                            c->port);
                    StreamDropClientAt(dev, &dev->audioList, pos, true);
                    // pos stays put, because the removal moves the next entry into this place.
                    continue;
                }
                // Every other source is labelled "Talk", yet only kSourceTalk counts as a talker
                // below and keeps the talk audio wanted.
                bool listen = c->Source == kSourceListen || c->Source == kSourceListen2;
                ViewerLine(listen ? "Voice" : "Talk", c);
                if (listen) {
                    listeners++;
                } else if (c->Source == kSourceTalk) {
                    talkers++;
                }
                pos++;
            }
        }
        // Clearing the flag first means the command is not repeated on each walk. Both audio
        // counts are final here and AudioMutex is already released.
        if (dev->talkWanted.load() != 0 && talkers == 0) {
            dev->talkWanted = 0;
            BindControlVideoAudio(raw_id, live, 0, listeners > 0 ? 1 : 0);
        }
        if (dev->voiceWanted.load() != 0 && listeners == 0) {
            dev->voiceWanted = 0;
            BindControlVideoAudio(raw_id, live, 0, 0);
        }
        PackJSON("]}\n");
        live_total += live;
    }
    PackJSON("]}\n");
    gUploadSum = upload;
    WriteFile();
    gLiveCount = live_total;
    return 1;
}
