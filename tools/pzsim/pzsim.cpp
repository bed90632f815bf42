// pzsim: a vehicle simulator for the server's vehicle link and stream port.
//
// Each simulated vehicle binds over UDP like a DVR (VCP text or MDVR binary heartbeats with a
// moving GPS track and a varying supply voltage), answers the commands it receives (device
// information, parameters, stream start and stop, uploads) and, on a stream start (or at once
// with --direct), opens one TCP connection per channel to the stream port, logs in with a
// DevItem and pushes a looping H.264 clip (plus optional AAC, or G.711 silence or a tone in
// A-law or mu-law) paced in real time.
// Heads are packed with the project's codecs (vcp/pz_mdvrproto.h, stream/stream_wire.h).
//
// Threads: one per vehicle (UDP), one per streaming channel. Every wait is a poll() or a timed
// sleep to the next frame's deadline. The program stops by itself after --seconds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cctype>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/g711.h"
#include "stream/stream_wire.h"
#include "tools/pzsim/pzsim_clip.h"
#include "vcp/pz_mdvrproto.h"

namespace {

using Clock = std::chrono::steady_clock;

// The --kbps byte budget and the capture times in UploadThread derive from this value, while the
// frame heads carry a literal 25 and a G.711 block is a fixed 320 samples (40 ms). Those must
// change with it.
constexpr size_t kFramesPerSecond = 25;   // video pacing: one access unit every 40 ms

// Filled by main while it is still the only thread and not written afterwards, so the vehicle,
// channel and upload threads read it without a lock.
struct Options {
    std::string server = "127.0.0.1";
    int bindPort = 13579;          // 0: no UDP link
    int streamPort = 8900;
    std::string id = "PZSIM001";
    int vehicles = 1;
    int channels = 1;
    // Length of the whole run; main turns it into gDeadline.
    int seconds = 10;
    bool mdvr = false;
    std::string audio = "none";    // none, g711, aac
    int toneHz = 0;                // g711: 0 = silence, else a sine of this frequency
    G711Law law = G711Law::kAlaw;  // g711: --g711-law alaw|ulaw
    bool direct = false;
    int kbps = 0;                  // 0: the clip's own rate; else frames padded to this rate
    int heartbeatSec = 5;
    // Seconds from the vehicle's start; a negative value means no alarm.
    int eventAtSec = -1;
    long alarmType = -1;           // -1: the VCP "R:1" event of --event-at; else this raw type
    std::vector<std::pair<double, double>> path;   // --path: one position per heartbeat
    // Counted from the moment the vehicle loop first sees a stream, not from program start;
    // negative disables it.
    int uploadAtSec = -1;          // --upload-at: unsolicited event-range upload after streaming
    std::string clipPath;
    std::string aacPath;
    bool quiet = false;
};

Options gOpt;
// Like gOpt, gClip, gAac and gDeadline are set before the first thread starts and are read-only
// from then on. Changing one later would need a lock.
pzsim::Clip gClip;
std::vector<std::vector<uint8_t>> gAac;
std::mutex gOutMutex;
Clock::time_point gDeadline;

// The attribute lets the compiler check the arguments from the second on against the format
// string.
void Say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Say(const char* fmt, ...)
{
    if (gOpt.quiet) {
        return;
    }
    // Held across both the print and the flush, so messages from different threads cannot mix
    // within a line.
    std::lock_guard<std::mutex> g(gOutMutex);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stdout, fmt, ap);
    va_end(ap);
    std::fflush(stdout);
}

bool Expired()
{
    // Uses the steady clock, so a change of the system time neither shortens nor lengthens the
    // run.
    return Clock::now() >= gDeadline;
}

// Loops because send() may accept only part of the buffer. False means the connection is unusable,
// possibly after some bytes went out, so callers drop the socket and do not resend.
bool SendAll(int s, const uint8_t* p, size_t n)
{
    while (n > 0) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE would end the whole simulator.
        ssize_t k = send(s, p, n, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR) {
            continue;
        }
        if (k <= 0) {
            return false;
        }
        p += k;
        n -= size_t(k);
    }
    return true;
}

// Reads exactly n bytes or fails. The timeout covers the whole read, not each piece: with 3000 ms,
// if the first bytes take 1000 ms, the rest have about 2000 ms left.
bool RecvAll(int s, uint8_t* p, size_t n, int timeout_ms)
{
    auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (n > 0) {
        int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now())
                           .count());
        // Also keeps a negative value away from poll(), which would take it as "wait without
        // limit".
        if (left <= 0) {
            return false;
        }
        struct pollfd pfd = {s, POLLIN, 0};
        if (poll(&pfd, 1, left) <= 0) {
            return false;
        }
        ssize_t k = recv(s, p, n, 0);
        // Zero means that the peer closed the connection; with bytes still owed, that is a failure
        // too.
        if (k <= 0) {
            return false;
        }
        p += k;
        n -= size_t(k);
    }
    return true;
}

// ---- one streaming channel ---------------------------------------------------------------------
struct Stream {
    // Raised by StreamStop and checked by each channel between frames and between connection
    // attempts. The struct is shared by raw pointer, so it must outlive the threads listed here.
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    std::atomic<uint64_t> framesSent{0};
};

// Sends one head and its payload on the channel's connection. The result replaces *ok, whatever it
// held before, so callers test ok before sending the next frame; otherwise a later success could
// hide a failure.
void SendFrame(int s, uint8_t type, uint8_t codec, int ch, uint32_t seq,
               const std::vector<uint8_t>& payload, bool* ok)
{
    FrameHead h;
    PutU32LE(h.lead, seq);   // the simulator's own frame counter (the server leaves it alone)
    h.seq = seq;
    struct timespec ts;
    // The head carries wall-clock time, whereas pacing runs on the steady clock.
    clock_gettime(CLOCK_REALTIME, &ts);
    h.sec = uint32_t(ts.tv_sec);
    h.usec = uint32_t(ts.tv_nsec / 1000);
    h.length = uint32_t(payload.size());
    h.channel = uint8_t(ch);
    h.type = type;
    h.codec = codec;
    h.fps = 25;
    h.content = 1;
    uint8_t head[kFrameHeadSize];
    FrameHeadEncode(h, head);
    *ok = SendAll(s, head, sizeof head) && SendAll(s, payload.data(), payload.size());
}

// Body of one channel's thread. The outer loop connects and logs in, the inner loop sends frames
// until a send fails, the stream is stopped or the run ends. A lost connection leads back to a
// fresh login.
void ChannelThread(Stream* st, std::string id, int ch, int port)
{
    // A private copy, because padding changes the frames while gClip is shared with the other
    // channels and with uploads.
    std::vector<std::vector<uint8_t>> frames = gClip.frames;
    if (gOpt.kbps > 0) {
        // Bytes per frame for the wanted rate: --kbps 1000 gives 1000 * 1000 / 8 / 25 = 5000. The
        // padding is done once here, so the sending loop does no extra work.
        size_t target = size_t(gOpt.kbps) * 1000 / 8 / kFramesPerSecond;
        for (auto& f : frames) {
            pzsim::PadFrame(&f, target);
        }
    }
    // G.711: 320 samples (40 ms at 8 kHz) with each video frame; a tone keeps its phase.
    std::vector<uint8_t> g711(320, gOpt.law == G711Law::kAlaw ? 0xD5 : 0xFF);
    // Counts samples across blocks and reconnections. Restarting it for each block would put a
    // jump in the sine every 40 ms.
    uint64_t tone_n = 0;
    // Refills g711 with the next 40 ms of tone. Without a tone it leaves the buffer alone, which
    // keeps the silence code it was created with: 0xD5 for A-law, 0xFF for mu-law.
    auto next_g711 = [&]() {
        if (gOpt.toneHz <= 0) {
            return;
        }
        int16_t pcm[320];
        for (size_t i = 0; i < 320; ++i, ++tone_n) {
            double t = double(tone_n) / 8000.0;
            // The peak of 12000 stays well inside the int16_t range. At 1000 Hz a cycle takes 8
            // samples, so sample 0 is 0 and sample 2 is 12000.
            pcm[i] = int16_t(std::lround(12000.0 * std::sin(2.0 * M_PI * gOpt.toneHz * t)));
        }
        G711Encode(gOpt.law, pcm, 320, g711.data());
    };
    while (!st->stop && !Expired()) {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        // The result needs no check, since main has already parsed the same address successfully.
        inet_pton(AF_INET, gOpt.server.c_str(), &a.sin_addr);
        if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(s);
            // The pause keeps an unreachable server from turning the outer loop into a busy loop.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            continue;
        }
        DevItem item;
        item.head.type = kServiceTypeCar;
        // The length counts what follows the service head, not the whole item.
        item.head.length = uint32_t(kDevItemSize - kServiceHeadSize);
        std::snprintf(item.id, sizeof item.id, "%s", id.c_str());
        std::snprintf(item.user, sizeof item.user, "pzsim");
        item.b144 = 1;
        item.b145 = 1;
        item.channel = uint8_t(ch);
        uint8_t login[kDevItemSize];
        DevItemEncode(item, login);
        uint8_t reply[kStreamReplySize];
        // Login must finish before any frame is sent. A failed send, no complete reply within 3
        // seconds and a reply other than "accepted" are treated alike: close, wait a second, try
        // again.
        if (!SendAll(s, login, sizeof login) || !RecvAll(s, reply, sizeof reply, 3000) ||
            StreamReplyDecode(reply) != kStreamReplyAccepted) {
            Say("pzsim: %s ch%d login refused\n", id.c_str(), ch);
            close(s);
            std::this_thread::sleep_for(std::chrono::milliseconds(1000));
            continue;
        }
        Say("pzsim: %s ch%d streaming to %s:%d\n", id.c_str(), ch, gOpt.server.c_str(), port);
        // Video and audio are numbered separately, and both restart with each connection. As vseq
        // also selects the clip frame, a new connection begins with the first frame of the clip.
        uint32_t vseq = 0;
        uint32_t aseq = 0;
        size_t aac_i = 0;
        // Taken after the login, so time lost in connecting is not made up with a burst of frames.
        auto next = Clock::now();
        auto next_aac = next;
        bool ok = true;
        while (ok && !st->stop && !Expired()) {
            std::this_thread::sleep_until(next);
            // Advances from the planned time, not from now, so small delays do not add up. If one
            // send blocks for 100 ms, the following frames go out without sleeping until the
            // schedule is met again.
            next += std::chrono::milliseconds(1000 / kFramesPerSecond);
            // Loops the clip. The modulo needs at least one frame, which main ensures before it
            // starts any thread.
            const auto& f = frames[vseq % frames.size()];
            SendFrame(s, 'V', 0, ch, vseq, f, &ok);
            ++vseq;
            st->framesSent++;
            if (ok && gOpt.audio == "g711") {
                // One 320-sample block per video frame gives 25 * 320 = 8000 samples a second, so
                // this audio needs no clock of its own.
                next_g711();
                SendFrame(s, 'A', 5, ch, aseq++, g711, &ok);
            }
            // AAC units are due every 128 ms but leave on the 40 ms video ticks. Units due at 0,
            // 128 and 256 ms go out at about 0, 160 and 280 ms; the loop sends several if the
            // thread has fallen behind.
            while (ok && gOpt.audio == "aac" && !gAac.empty() && Clock::now() >= next_aac) {
                SendFrame(s, 'A', 8, ch, aseq++, gAac[aac_i++ % gAac.size()], &ok);
                next_aac += std::chrono::milliseconds(128);
            }
        }
        close(s);
        // With ok still true the inner loop ended by stop or deadline, and the outer condition
        // ends the thread without this pause.
        if (!ok) {
            Say("pzsim: %s ch%d connection lost after %u frames\n", id.c_str(), ch, vseq);
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    }
}

// A null *st means "not streaming". A start while a stream runs is ignored, even with another
// port; the server has to stop it first. No lock is needed because a vehicle's stream pointer is
// touched only by that vehicle's own thread.
void StreamStart(Stream** st, const std::string& id, int port)
{
    if (*st != nullptr) {
        return;
    }
    *st = new Stream();
    // Channel numbers start at 1 on the wire.
    for (int ch = 1; ch <= gOpt.channels; ++ch) {
        (*st)->threads.emplace_back(ChannelThread, *st, id, ch, port);
    }
}

// Ends the stream and resets the pointer so that a later start works; does nothing when none runs.
// It blocks the vehicle's thread until the channels have noticed the flag, which can take up to 3
// seconds for one waiting on a login reply.
void StreamStop(Stream** st)
{
    if (*st == nullptr) {
        return;
    }
    (*st)->stop = true;
    for (auto& t : (*st)->threads) {
        t.join();
    }
    // Must come after the joins, since the channel threads use this object until they return.
    delete *st;
    *st = nullptr;
}

// ---- vehicle link ------------------------------------------------------------------------------
void NmeaCoord(double deg, bool lat, char* out, size_t n)
{
    // NMEA writes whole degrees and minutes run together: 24.07 becomes "2404.2000" (0.07 * 60 =
    // 4.2) and, with three degree digits, 120.53 becomes "12031.8000". The sign is dropped here,
    // so the caller has to add N/S or E/W.
    double a = std::fabs(deg);
    int d = int(a);
    double m = (a - d) * 60.0;
    std::snprintf(out, n, lat ? "%02d%07.4f" : "%03d%07.4f", d, m);
}

std::string VcpFrame(const std::string& body)
{
    // L counts the body alone, without the two lines before it: "M:A09\nR:0" goes out with L:9.
    return "VCP\nL:" + std::to_string(body.size()) + "\n" + body;
}

void SendUdp(int s, const std::string& text)
{
    // The socket is connected, so no address is given. A failed send is treated like a datagram
    // lost on the way: nothing is retried.
    ssize_t k = send(s, text.data(), text.size(), 0);
    (void)k;
}

void SendUdp(int s, const uint8_t* p, size_t n)
{
    ssize_t k = send(s, p, n, 0);
    (void)k;
}

// Sends the same state in the chosen dialect. volt_tenths is in tenths of a volt: 123 is written
// as "12.3" in VCP text and as the raw number 123 in the MDVR packet.
void Heartbeat(int s, const std::string& id, int seq, double lat, double lon, int volt_tenths)
{
    time_t now = std::time(nullptr);
    char la[16];
    char lo[16];
    NmeaCoord(lat, true, la, sizeof la);
    NmeaCoord(lon, false, lo, sizeof lo);
    const char* ns = lat < 0 ? "S" : "N";
    const char* ew = lon < 0 ? "W" : "E";
    if (!gOpt.mdvr) {
        char body[512];
        std::snprintf(body, sizeof body,
                      "M:hb\nS:%d\nI:%s\nT:%ld\nP:0,A,%s,%s,%s,%s,12.50,90.00\nA:0,%d.%d\nD:0",
                      seq, id.c_str(), long(now), la, ns, lo, ew, volt_tenths / 10,
                      volt_tenths % 10);
        SendUdp(s, VcpFrame(body));
        return;
    }
    // Zero-filled, so bytes not written below go out as zero. The offsets noted beside the fields
    // count from the start of the packet, head included.
    uint8_t pkt[kMdvrHeadSize + 108] = {};
    MdvrHead h;
    h.seq = uint32_t(seq);
    h.type = kMdvrHeartBeat;
    h.length = sizeof pkt;
    MdvrHeadEncode(h, pkt);
    ByteWriter w(pkt, sizeof pkt);
    // Moves past the head encoded above. The fields are then written in sequence, so adding or
    // resizing one shifts all that follow.
    w.Seek(20);
    w.Text(id.c_str(), 12);
    w.U8(uint8_t(gOpt.heartbeatSec));  // 32 interval
    w.U8(0);                            // 33 loss
    w.U8(0);                            // 34 acc
    w.U8(uint8_t(gOpt.channels));       // 35 channel count
    w.U8('G');                          // 36
    w.U8('R');                          // 37
    w.U8(1);                            // 38 GPS present
    w.Zeros(3);                         // 39..41
    w.U16LE(uint16_t(volt_tenths));     // 42
    w.U32LE(uint32_t(now));             // 44
    struct tm tmv;
    // RMC time and date are UTC, and the _r form keeps vehicle threads from sharing one static
    // result. The date needs tm_mon + 1 because months count from 0, and tm_year % 100 because
    // years count from 1900 (124 becomes 24).
    gmtime_r(&now, &tmv);
    char rmc[96];
    int n = std::snprintf(rmc, sizeof rmc,
                          "GPRMC,%02d%02d%02d.000,A,%s,%s,%s,%s,12.50,90.00,%02d%02d%02d,,,A",
                          tmv.tm_hour, tmv.tm_min, tmv.tm_sec, la, ns, lo, ew, tmv.tm_mday,
                          tmv.tm_mon + 1, tmv.tm_year % 100);
    // NMEA checksum: the XOR of the characters between "$" and "*", which is why rmc is built
    // without either of them.
    uint8_t sum = 0;
    for (int i = 0; i < n; ++i) {
        sum ^= uint8_t(rmc[i]);
    }
    char line[112];
    std::snprintf(line, sizeof line, "$%s*%02X", rmc, sum);
    // With the fixed-width fields the sentence is 70 characters long, within the 80 bytes
    // reserved. Longer fields would have to respect that limit.
    w.Text(line, 80);                   // 48 GPS text
    SendUdp(s, pkt, sizeof pkt);
}

// The value of key K in a VCP text ("" when absent).
std::string VcpValue(const std::string& text, char key)
{
    // Walks the text line by line and compares only at line starts, so "M:" inside another value
    // does not match. If a key occurs more than once, the last one wins.
    std::string k = std::string(1, key) + ":";
    size_t pos = 0;
    std::string last;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) {
            end = text.size();
        }
        if (text.compare(pos, 2, k) == 0) {
            last = text.substr(pos + 2, end - pos - 2);
            if (key == 'Z') {
                return text.substr(end < text.size() ? end + 1 : end);
            }
        }
        // On a last line without a newline this goes past the size, which ends the loop.
        pos = end + 1;
    }
    return last;
}

void StartUpload(const std::string& id, int kind, uint32_t begin, uint32_t end, int port);

// Handles one datagram on the vehicle's thread. The first bytes, not --dialect, select text or
// binary parsing, so a vehicle understands both. st is passed on so that commands can start or
// stop the vehicle's stream.
void HandleCommand(int s, const std::string& id, const uint8_t* p, size_t n, Stream** st)
{
    if (n >= 3 && std::memcmp(p, "VCP", 3) == 0) {
        std::string text(reinterpret_cast<const char*>(p), n);
        std::string m = VcpValue(text, 'M');
        if (m == "A02") {
            std::string v = VcpValue(text, 'V');
            // A02 serves for both start and stop: an absent, empty or all-zero V means stop,
            // anything else means start.
            if (v.empty() || v == "00000000") {
                Say("pzsim: %s stream stop\n", id.c_str());
                StreamStop(st);
            } else {
                std::string d = VcpValue(text, 'D');
                // Takes the number after the last colon: "host:8900" gives 8900. The host part is
                // ignored, as connections go to --server. No colon or no number gives 0, which
                // selects --stream-port.
                size_t colon = d.rfind(':');
                int port = colon != std::string::npos ? std::atoi(d.c_str() + colon + 1) : 0;
                if (port <= 0) {
                    port = gOpt.streamPort;
                }
                Say("pzsim: %s stream start (port %d)\n", id.c_str(), port);
                StreamStart(st, id, port);
            }
        } else if (m == "A01" || m == "A06") {
            SendUdp(s, VcpFrame("M:" + m + "\nR:0\nV:pzsim-1.0"));
        } else if (m == "A05") {
            SendUdp(s, VcpFrame("M:A05\nR:0\nV:pzsim-1.0"));
        } else if (m == "A08") {
            SendUdp(s, VcpFrame("M:A08\nZ:\n[all]\nch=" + std::to_string(gOpt.channels) +
                                "\nfps=25\nres=320x240"));
        } else if (m == "A09") {
            SendUdp(s, VcpFrame("M:A09\nR:0"));
        } else if (m == "A10") {
            // The request is acknowledged before the upload begins on its own thread and
            // connection.
            SendUdp(s, VcpFrame("M:A10\nR:0"));
            std::string d = VcpValue(text, 'D');
            size_t colon = d.rfind(':');
            int port = colon != std::string::npos ? std::atoi(d.c_str() + colon + 1) : 0;
            // A missing field reads as an empty string and becomes 0. UploadThread treats kind 0
            // as an event range, and StartUpload replaces port 0 with --stream-port.
            int kind = std::atoi(VcpValue(text, 'T').c_str());
            uint32_t b = uint32_t(std::strtoul(VcpValue(text, 'B').c_str(), nullptr, 10));
            uint32_t e = uint32_t(std::strtoul(VcpValue(text, 'E').c_str(), nullptr, 10));
            Say("pzsim: %s upload asked: kind %d %u..%u\n", id.c_str(), kind, b, e);
            StartUpload(id, kind, b, e, port);
        } else if (m == "A07") {
            // Only logged; the vehicle keeps running.
            Say("pzsim: %s reboot asked\n", id.c_str());
        }
        // Text stops here, known command or not, so it is never decoded as a binary head.
        return;
    }
    if (n < kMdvrHeadSize) {
        return;
    }
    MdvrHead h = MdvrHeadDecode(p);
    // 60 bytes cover the two fields read directly: the start flag at 32 and the port at 52 to 55.
    if (h.type == kMdvrStreamCtrl && n >= 60) {
        bool start = p[32] != 0;
        int port = int(GetU32LE(p + 52));
        if (start) {
            Say("pzsim: %s stream start (port %d)\n", id.c_str(), port);
            StreamStart(st, id, port > 0 ? port : gOpt.streamPort);
        } else {
            Say("pzsim: %s stream stop\n", id.c_str());
            StreamStop(st);
        }
    } else if (h.type == kMdvrUploadReq && n >= kUploadReqPacketSize) {
        UploadReqBody b = UploadReqDecode(p, n);
        Say("pzsim: %s upload asked: kind %d %u..%u\n", id.c_str(), b.kind, b.begin, b.end);
        StartUpload(id, b.kind, b.begin, b.end, b.stream_port);
    } else if (h.type == kMdvrSetParam) {
        ChannelConfigBody b = ChannelConfigDecode(p, n);
        // The new settings are printed but not applied to the stream. The packet counts channels
        // from 0, hence the + 1.
        Say("pzsim: %s set parameter ch%d res %d fps %d pic %d bps %u\n", id.c_str(),
            b.channel + 1, b.resolution, b.fps, b.pic_level, b.bps);
    } else if (h.type == kMdvrGetFwVersion) {
        uint8_t out[kMdvrHeadSize + 136] = {};
        MdvrHead r;
        // The answer repeats the request's sequence number instead of taking one from the
        // heartbeat counter.
        r.seq = h.seq;
        r.type = kMdvrDevInfoResp;
        r.length = sizeof out;
        MdvrHeadEncode(r, out);
        ByteWriter w(out, sizeof out);
        w.Seek(28);
        w.Text("pzsim-1.0", 128);
        SendUdp(s, out, sizeof out);
    }
}

// ---- uploads (clips of its own recording and event ranges) --------------------------------------
// Alarms this vehicle raised (time, raw type): its "recording" of events.
struct StoredAlarm {
    uint32_t time;
    uint32_t type;
};
// Guards gAlarms: vehicle threads append in SendAlarm while upload threads copy it.
std::mutex gAlarmMutex;
std::vector<StoredAlarm> gAlarms;
// Position of the latest heartbeat, 0 before the first one. Atomic because detached upload threads
// read it while vehicle threads write.
std::atomic<double> gLat{0};
std::atomic<double> gLon{0};

// Builds a complete "$GPRMC...*XX" sentence for time t, which need not be the present: uploads
// pass the start of the clip or the time of an alarm.
std::string RmcNow(double lat, double lon, time_t t)
{
    char la[16];
    char lo[16];
    NmeaCoord(lat, true, la, sizeof la);
    NmeaCoord(lon, false, lo, sizeof lo);
    struct tm tmv;
    gmtime_r(&t, &tmv);
    char rmc[112];
    int n = std::snprintf(rmc, sizeof rmc,
                          "GPRMC,%02d%02d%02d.000,A,%s,%s,%s,%s,12.50,90.00,%02d%02d%02d,,,A",
                          tmv.tm_hour, tmv.tm_min, tmv.tm_sec, la, lat < 0 ? "S" : "N", lo,
                          lon < 0 ? "W" : "E", tmv.tm_mday, tmv.tm_mon + 1, tmv.tm_year % 100);
    uint8_t sum = 0;
    for (int i = 0; i < n; ++i) {
        sum ^= uint8_t(rmc[i]);
    }
    char line[128];
    std::snprintf(line, sizeof line, "$%s*%02X", rmc, sum);
    return line;
}

// One upload on a new stream-port connection: the cover head, then for a clip (kind 4) a GPS
// block and the clip's frames with capture times from begin (25 a second, at most 60 s, never
// past end), for an event range (5 or 8) one 128-byte record per stored alarm in the span;
// then the end marker "3GDE".
void UploadThread(std::string id, int kind, uint32_t begin, uint32_t end, int port)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, gOpt.server.c_str(), &a.sin_addr);
    if (s < 0 || connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        Say("pzsim: %s upload: cannot connect to %d\n", id.c_str(), port);
        if (s >= 0) {
            close(s);
        }
        return;
    }
    // Kinds 1 and 4 both produce a clip, announced as 4. Any other kind, 8 and 0 included, is
    // answered with an event range announced as 5.
    bool clip = kind == 1 || kind == 4;
    CoverHead c;
    std::snprintf(c.device_id, sizeof c.device_id, "%s", id.c_str());
    c.begin = begin;
    c.end = end;
    c.kind = uint8_t(clip ? 4 : 5);
    c.tz_bias = 0;
    uint8_t head[kCoverHeadSize];
    // On this connection the cover head takes the place of the DevItem login, and the data follows
    // without waiting for a reply.
    CoverHeadEncode(c, head);
    bool ok = SendAll(s, head, sizeof head);
    int units = 0;
    if (ok && clip) {
        std::string rmc = RmcNow(gLat.load(), gLon.load(), time_t(begin));
        // The block has a fixed size: a shorter sentence is followed by zeros, a longer one is
        // cut.
        std::vector<uint8_t> gps(kStreamPositionTrailerSize, 0);
        std::memcpy(gps.data(), rmc.data(), std::min(rmc.size(), gps.size()));
        FrameHead g;
        g.sec = begin;
        g.length = uint32_t(gps.size());
        g.channel = 1;
        // Content 4 sets the GPS block apart from the video frames, which carry 1.
        g.content = 4;
        uint8_t gh[kFrameHeadSize];
        FrameHeadEncode(g, gh);
        ok = SendAll(s, gh, sizeof gh) && SendAll(s, gps.data(), gps.size());
    }
    if (ok && clip) {
        // The last second is included. A request for 1000..1010 yields 11 seconds or 275 frames;
        // 1000..2000 stops after 1059, which is 60 seconds or 1500 frames. With end before begin
        // the loop leaves at once and no frame is sent.
        uint32_t last = std::min(end, begin + 59);
        uint32_t seq = 0;
        for (uint32_t n = 0; ok; ++n) {
            uint32_t sec = begin + n / uint32_t(kFramesPerSecond);
            if (sec > last) {
                break;
            }
            FrameHead h;
            h.seq = seq++;
            h.sec = sec;
            // Capture times follow from the frame index, not from a clock, and frames go out as
            // fast as the connection takes them. Frame 30 gets begin + 1 second and 5 * 40000 =
            // 200000 microseconds.
            h.usec = (n % kFramesPerSecond) * (1000000 / kFramesPerSecond);
            const auto& f = gClip.frames[n % gClip.frames.size()];
            h.length = uint32_t(f.size());
            h.channel = 1;
            h.type = 'V';
            h.fps = 25;
            h.content = 1;
            uint8_t fh[kFrameHeadSize];
            FrameHeadEncode(h, fh);
            ok = SendAll(s, fh, sizeof fh) && SendAll(s, f.data(), f.size());
            ++units;
        }
    } else if (ok) {
        std::vector<StoredAlarm> alarms;
        {
            // Copies the list and releases the lock before sending, so a slow connection cannot
            // hold up a vehicle that is storing an alarm.
            std::lock_guard<std::mutex> g(gAlarmMutex);
            alarms = gAlarms;
        }
        for (const StoredAlarm& al : alarms) {
            // Both ends of the span are included.
            if (al.time < begin || al.time > end) {
                continue;
            }
            // Fixed layout: time at 12, type at 16, and from 32 to the end 96 bytes for the GPS
            // sentence. What is not written stays zero.
            uint8_t rec[128] = {};
            PutU32LE(rec + 12, al.time);
            PutU32LE(rec + 16, al.type);
            std::string rmc = RmcNow(gLat.load(), gLon.load(), time_t(al.time));
            std::memcpy(rec + 32, rmc.data(), std::min(rmc.size(), size_t(96)));
            ok = SendAll(s, rec, sizeof rec);
            ++units;
        }
    }
    if (ok) {
        // Four raw bytes without a frame head or terminating zero, sent only if everything before
        // went through.
        ok = SendAll(s, reinterpret_cast<const uint8_t*>("3GDE"), 4);
    }
    Say("pzsim: %s uploaded %s %u..%u, %d units%s\n", id.c_str(), clip ? "clip" : "events",
        begin, end, units, ok ? "" : " (connection lost)");
    // Lets the server read everything before the connection goes.
    struct pollfd pfd = {s, POLLIN, 0};
    // Returns early when the server closes its side or sends something, otherwise after 2 seconds.
    poll(&pfd, 1, 2000);
    close(s);
}

void StartUpload(const std::string& id, int kind, uint32_t begin, uint32_t end, int port)
{
    // Detached, so the vehicle goes on with heartbeats and commands during the transfer.
    // std::thread copies the arguments, so the caller's id string need not outlive this call.
    std::thread(UploadThread, id, kind, begin, end, port > 0 ? port : gOpt.streamPort).detach();
}

// One alarm: the VCP "ev" (type 7 as a GPS event with a G line, another type in its R line) or
// the MDVR event packet of type --alarm.
void SendAlarm(int s, const std::string& id, int seq)
{
    // Read once, so the stored record and the packet carry the same time and a later event upload
    // matches what was reported live.
    long now = long(std::time(nullptr));
    {
        std::lock_guard<std::mutex> g(gAlarmMutex);
        // Without --alarm the type is stored as 1, the same default that both dialects send below.
        gAlarms.push_back({uint32_t(now), uint32_t(gOpt.alarmType < 0 ? 1 : gOpt.alarmType)});
    }
    if (gOpt.mdvr) {
        EventBody b;
        std::snprintf(b.id, sizeof b.id, "%s", id.c_str());
        b.time = uint32_t(now);
        b.type = uint32_t(gOpt.alarmType < 0 ? 1 : gOpt.alarmType);
        uint8_t pkt[kEventPacketSize];
        EventEncode(uint32_t(seq), b, pkt);
        SendUdp(s, pkt, sizeof pkt);
        return;
    }
    char body[160];
    if (gOpt.alarmType == 7) {
        std::snprintf(body, sizeof body, "M:ev\nS:%d\nI:%s\nT:%ld\nE:alarm\nG:1\nA:1", seq,
                      id.c_str(), now);
    } else {
        std::snprintf(body, sizeof body, "M:ev\nS:%d\nI:%s\nT:%ld\nE:alarm\nR:%ld\nA:1", seq,
                      id.c_str(), now, gOpt.alarmType < 0 ? 1L : gOpt.alarmType);
    }
    SendUdp(s, VcpFrame(body));
}

// "lat,lon;lat,lon;..." (decimal degrees); false when malformed or out of range.
bool ParsePath(const std::string& text, std::vector<std::pair<double, double>>* out)
{
    // The output is cleared first and filled while parsing, so after a false return it may hold
    // the points before the bad one; main exits in that case.
    out->clear();
    size_t pos = 0;
    // The <= lets an empty last item be parsed and rejected, so both an empty text and a trailing
    // ";" give false.
    while (pos <= text.size()) {
        size_t end = text.find(';', pos);
        std::string item = text.substr(pos, end == std::string::npos ? std::string::npos
                                                                     : end - pos);
        char* rest = nullptr;
        double lat = std::strtod(item.c_str(), &rest);
        if (rest == item.c_str() || *rest != ',') {
            return false;
        }
        char* tail = nullptr;
        double lon = std::strtod(rest + 1, &tail);
        // Written as "not inside the range" so that NaN, which strtod accepts as input, fails as
        // well; a plain test for "outside" would let it through.
        if (tail == rest + 1 || *tail != '\0' || !(lat >= -90 && lat <= 90) ||
            !(lon >= -180 && lon <= 180)) {
            return false;
        }
        out->emplace_back(lat, lon);
        if (end == std::string::npos) {
            break;
        }
        pos = end + 1;
    }
    return !out->empty();
}

// One vehicle from start to deadline. Each pass sends what is due (heartbeat, alarm, upload) and
// then waits up to 200 ms for a command. The thread owns the UDP socket and the stream pointer.
void VehicleThread(std::string id, int index)
{
    Stream* st = nullptr;
    if (gOpt.direct) {
        StreamStart(&st, id, gOpt.streamPort);
    }
    // Stays -1 without a link. Heartbeats, alarms and commands are then skipped, while a --direct
    // stream and its --upload-at still work.
    int s = -1;
    if (gOpt.bindPort > 0) {
        s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(gOpt.bindPort));
        inet_pton(AF_INET, gOpt.server.c_str(), &a.sin_addr);
        // On UDP this sends nothing; it fixes the peer, so send() needs no address and recv()
        // delivers only datagrams from the server.
        if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            Say("pzsim: %s cannot reach %s:%d\n", id.c_str(), gOpt.server.c_str(), gOpt.bindPort);
            close(s);
            s = -1;
        }
    }
    // Spreads the vehicles out: index 0 starts at 24.07, index 3 at 24.10.
    double lat = 24.07 + 0.01 * index;
    double lon = 120.53;
    int seq = 0;
    size_t beats = 0;
    auto start = Clock::now();
    // Makes the first heartbeat due at once, before any command is read.
    auto next_beat = start;
    bool event_sent = false;
    bool streaming_seen = false;
    bool uploaded = false;
    auto stream_start = start;
    std::vector<uint8_t> rx(kVcpBufferSize);
    while (!Expired()) {
        if (s >= 0 && Clock::now() >= next_beat) {
            if (!gOpt.path.empty()) {
                // The given track, one point per heartbeat; the vehicle stays at the last one.
                size_t k = std::min(beats, gOpt.path.size() - 1);
                // The index is held at the last point: with three points, beats 0, 1, 2, 3 use
                // points 0, 1, 2, 2.
                lat = gOpt.path[k].first;
                lon = gOpt.path[k].second;
            } else {
                lat += 0.0001;
                lon += 0.0001;
            }
            // Cycles through 12.0 to 12.9 volts, in tenths.
            int volt = 120 + (seq % 10);
            Heartbeat(s, id, seq++, lat, lon, volt);
            ++beats;
            gLat = lat;
            gLon = lon;
            // Counted from the planned time. If stopping a stream held the thread up, the missed
            // heartbeats follow on the next passes.
            next_beat += std::chrono::seconds(gOpt.heartbeatSec);
        }
        if (s >= 0 && !event_sent && gOpt.eventAtSec >= 0 &&
            Clock::now() - start >= std::chrono::seconds(gOpt.eventAtSec)) {
            // Alarms draw from the same sequence counter as heartbeats, so a number is not used
            // twice by one vehicle.
            SendAlarm(s, id, seq++);
            Say("pzsim: %s alarm sent\n", id.c_str());
            event_sent = true;
        }
        // Covers both ways a stream can begin, --direct and a server command. It stays set after a
        // stop, so the upload still takes place if the stream has ended by then.
        if (st != nullptr && !streaming_seen) {
            streaming_seen = true;
            stream_start = Clock::now();
        }
        if (streaming_seen && !uploaded && gOpt.uploadAtSec >= 0 &&
            Clock::now() - stream_start >= std::chrono::seconds(gOpt.uploadAtSec)) {
            // Unsolicited: what a vehicle sends on its own after it came online.
            uint32_t now = uint32_t(std::time(nullptr));
            // Kind 5, an event range over the last 86400 seconds, one day.
            StartUpload(id, 5, now - 86400, now, gOpt.streamPort);
            uploaded = true;
        }
        if (s < 0) {
            // There is no poll() to wait in without a socket, so this keeps the loop from
            // spinning.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            continue;
        }
        struct pollfd pfd = {s, POLLIN, 0};
        // The 200 ms limit also decides how late the timed actions above, and the end of the run,
        // may be noticed.
        if (poll(&pfd, 1, 200) > 0) {
            ssize_t k = recv(s, rx.data(), rx.size() - 1, 0);
            // A connected UDP socket can report an unreachable server port as a receive error.
            // That is ignored and heartbeats continue, so the server may come up later.
            if (k > 0) {
                HandleCommand(s, id, rx.data(), size_t(k), &st);
            }
        }
    }
    // Has to be read before StreamStop, which deletes the object.
    uint64_t frames = st != nullptr ? st->framesSent.load() : 0;
    StreamStop(&st);
    if (s >= 0) {
        close(s);
    }
    Say("pzsim: %s done, %llu video frames sent\n", id.c_str(), (unsigned long long)frames);
}

// Derives the ids of further vehicles by counting up the trailing digits at the same width:
// PZSIM001 gives PZSIM002 for index 1. An id without trailing digits gets three: TRUCKABC becomes
// TRUCKABC001.
std::string VehicleId(int i)
{
    if (i == 0) {
        return gOpt.id;
    }
    std::string base = gOpt.id;
    size_t digits = 0;
    // The cast keeps characters above 127 from reaching isdigit() as negative values, which it
    // does not allow.
    while (digits < base.size() && std::isdigit(uint8_t(base[base.size() - 1 - digits]))) {
        ++digits;
    }
    long n = digits > 0 ? std::atol(base.c_str() + base.size() - digits) : 0;
    std::string prefix = base.substr(0, base.size() - digits);
    char num[24];
    std::snprintf(num, sizeof num, "%0*ld", int(digits > 0 ? digits : 3), n + i);
    return (prefix + num).substr(0, 12);
}

void Usage()
{
    std::fprintf(stderr,
                 "usage: pzsim [--server IP] [--bind-port N] [--stream-port N] [--id ID]\n"
                 "             [--vehicles N] [--channels N] [--seconds N] [--dialect vcp|mdvr]\n"
                 "             [--audio none|g711|aac] [--tone HZ] [--g711-law alaw|ulaw]\n"
                 "             [--direct] [--kbps N] [--heartbeat N]\n"
                 "             [--event-at S] [--alarm TYPE] [--path LAT,LON;LAT,LON;...]\n"
                 "             [--upload-at S] [--clip FILE] [--quiet]\n"
                 "  --event-at S  one alarm S seconds after the start (--alarm: its raw type;\n"
                 "                VCP sends type 7 as a GPS event)\n"
                 "  --path        one position per heartbeat, then the last one stays\n"
                 "  --upload-at S S seconds after its stream started, upload its alarms of the\n"
                 "                last day as an event range (upload requests, VCP A10 or MDVR\n"
                 "                type 37, are always answered with a clip or an event range)\n");
}

std::string SourceDir()
{
    // The path as the compiler was given it, so the default clip and audio are found only where
    // the source tree is still reachable under that path; a relative one depends on the working
    // directory.
    std::string f = __FILE__;
    size_t slash = f.rfind('/');
    return slash == std::string::npos ? "." : f.substr(0, slash);
}

}  // namespace

int main(int argc, char** argv)
{
    // Set before the options are parsed, so that --clip can replace it.
    gOpt.clipPath = SourceDir() + "/clip.h264";
    gOpt.aacPath = SourceDir() + "/audio.aac";
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the value after an option and moves i past it, so the loop does not read it as an
        // option. A missing value ends the program with status 2.
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                Usage();
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--server") {
            gOpt.server = next();
        } else if (a == "--bind-port") {
            gOpt.bindPort = std::atoi(next().c_str());
        } else if (a == "--stream-port") {
            gOpt.streamPort = std::atoi(next().c_str());
        } else if (a == "--id") {
            gOpt.id = next();
        } else if (a == "--vehicles") {
            gOpt.vehicles = std::atoi(next().c_str());
        } else if (a == "--channels") {
            gOpt.channels = std::atoi(next().c_str());
        } else if (a == "--seconds") {
            gOpt.seconds = std::atoi(next().c_str());
        } else if (a == "--dialect") {
            // Any value other than "mdvr" selects VCP.
            gOpt.mdvr = next() == "mdvr";
        } else if (a == "--audio") {
            gOpt.audio = next();
        } else if (a == "--tone") {
            gOpt.toneHz = std::atoi(next().c_str());
        } else if (a == "--g711-law") {
            std::string law = next();
            if (law != "alaw" && law != "ulaw") {
                Usage();
                return 2;
            }
            gOpt.law = law == "alaw" ? G711Law::kAlaw : G711Law::kUlaw;
        } else if (a == "--direct") {
            gOpt.direct = true;
        } else if (a == "--kbps") {
            gOpt.kbps = std::atoi(next().c_str());
        } else if (a == "--heartbeat") {
            gOpt.heartbeatSec = std::atoi(next().c_str());
        } else if (a == "--event-at") {
            gOpt.eventAtSec = std::atoi(next().c_str());
        } else if (a == "--alarm") {
            gOpt.alarmType = std::atol(next().c_str());
        } else if (a == "--path") {
            if (!ParsePath(next(), &gOpt.path)) {
                Usage();
                return 2;
            }
        } else if (a == "--upload-at") {
            gOpt.uploadAtSec = std::atoi(next().c_str());
        } else if (a == "--clip") {
            gOpt.clipPath = next();
        } else if (a == "--quiet") {
            gOpt.quiet = true;
        } else {
            Usage();
            return 2;
        }
    }
    in_addr probe{};
    // Accepts a numeric IPv4 address only, no host name, which lets the threads skip this check.
    // The 12-character id limit matches the id field of the MDVR heartbeat, and the --kbps test
    // repeats ChannelThread's formula so that the padding target stays within the largest payload.
    if (inet_pton(AF_INET, gOpt.server.c_str(), &probe) != 1 || gOpt.channels < 1 ||
        gOpt.channels > 8 || gOpt.vehicles < 1 || gOpt.vehicles > 60 || gOpt.seconds < 1 ||
        gOpt.heartbeatSec < 1 || gOpt.id.size() < 8 || gOpt.id.size() > 12 || gOpt.kbps < 0 ||
        size_t(gOpt.kbps) * 1000 / 8 / kFramesPerSecond > kFramePayloadMax) {
        Usage();
        return 2;
    }
    std::vector<uint8_t> bytes;
    if (!pzsim::ReadFile(gOpt.clipPath, &bytes)) {
        std::fprintf(stderr, "pzsim: cannot read %s\n", gOpt.clipPath.c_str());
        return 1;
    }
    gClip = pzsim::ClipFromAnnexB(bytes);
    // Both the channels and the clip upload take an index modulo the frame count, so an empty clip
    // has to stop here.
    if (gClip.frames.empty()) {
        std::fprintf(stderr, "pzsim: no frames in %s\n", gOpt.clipPath.c_str());
        return 1;
    }
    // Unlike the clip, the audio file is optional: if it cannot be read, gAac stays empty and the
    // channels send video alone.
    if (gOpt.audio == "aac" && pzsim::ReadFile(gOpt.aacPath, &bytes)) {
        gAac = pzsim::SplitAdts(bytes);
    }
    // Set after loading, so that reading the files does not use up run time, and before the
    // threads that test it.
    gDeadline = Clock::now() + std::chrono::seconds(gOpt.seconds);
    std::vector<std::thread> vehicles;
    for (int i = 0; i < gOpt.vehicles; ++i) {
        vehicles.emplace_back(VehicleThread, VehicleId(i), i);
    }
    for (auto& t : vehicles) {
        t.join();
    }
    // Refused logins and lost connections are only printed; the exit status does not reflect them.
    return 0;
}
