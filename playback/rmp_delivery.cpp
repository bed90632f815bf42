// Delivery of played frames to the receivers of a slot: the client application's own stream
// (stream head, then stored frames without their position trailer), HTTP-MP4 (the MP4 writer's
// output through Mp4PlaybackCallback; a finished download file with its HTTP head), WebSocket
// (H.264 payloads scrambled as for live viewers, one binary message each; keep-alive while
// paused) and RTSP (the dialogue served per frame, then RTP packets interleaved in the RTSP
// connection).
//
// Each frame is encoded once for its kind into a shared buffer, and each receiver has its own
// bounded output queue of such buffers (foundation/send_queue.h). Sends are non-blocking: what
// the socket does not take stays queued and goes out when the reader thread's wait sees write
// readiness (Rmp_PendingFds, Rmp_FlushAgents). A receiver whose queue holds its bound
// ("protocol.stream.viewer_queue_bytes", the live viewers' setting) loses whole frames up to the
// next key frame, counted and logged once; one that stays behind longer than
// "protocol.stream.viewer_behind_ms" is closed with a log line. So a receiver that stops
// reading costs its own memory, bounded, and no time of the reader thread, of the slot lock the
// requests and the position poll walk, or of any other receiver.
//
// Settings (read at each request and every 30 s, under the slot lock):
//   key                                   type  default   range
//   "protocol.stream.viewer_queue_bytes"  int   4194304   65536..67108864
//   "protocol.stream.viewer_behind_ms"    int   10000     500..600000
//
// Threads: the slot's reader thread, with the slot lock held; every walk of the receiver list,
// every queue and every send is under the agent lock. A finished download file is sent by a
// download sender thread of its own (one receiver, bounded blocking sends, no lock held), so
// that neither the reader thread nor a request that releases a stale slot waits for it.
// Does not: read frames, pace, or choose slots.
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/log.h"
#include "foundation/platform.h"
#include "foundation/rtp_h264.h"
#include "foundation/websocket.h"
#include "playback/rmp_internal.h"
#include "stream/stream_rtsp.h"

namespace {

constexpr const char* kMp4StreamHead =
    "HTTP/1.1 200 OK\r\nPragma: no-cache\r\nCache-Control: no-store\r\nContent-Type: "
    "video/mp4\r\nConnection: keep-alive\r\n\r\n";
constexpr const char* kMp4DownloadHead =
    "HTTP/1.1 200 OK\r\nContent-Disposition: attachment; filename=\"video.mp4\" "
    "\r\nAccept-Ranges: bytes\r\nCache-Control: public, max-age=0\r\nLast-Modified: Wed, 23 Nov "
    "2016 08:31:17 GMT\r\nETag: W/\"41e-158904f7808\"\r\nContent-Type: "
    "application/octet-stream\r\nDate: Wed, 23 Nov 2016 08:31:17 GMT\r\nConnection: "
    "keep-alive\r\n\r\n";
constexpr const char* kDone = "done\r\n";
constexpr uint8_t kWsKeepAlive = 0x7F;
constexpr size_t kDownloadChunkBytes = 64 * 1024;
constexpr const char* kH264Tag = "Rmp_StreamIteratorH264";

constexpr ConfigIntSetting kQueueBytesSetting = {"protocol.stream.viewer_queue_bytes",
                                                 kRmpQueueBytesDefault, 64 * 1024,
                                                 64 * 1024 * 1024};
constexpr ConfigIntSetting kBehindMsSetting = {"protocol.stream.viewer_behind_ms",
                                               kRmpBehindMsDefault, 500, 600000};

// What a queued piece is, for the log line of a failed send.
enum OutTag : int {
    kOutStreamHead = 1,
    kOutAppFrame,
    kOutWsFrame,
    kOutRtpFrame,
    kOutWsKeepAlive,
    kOutMp4Head,
    kOutMp4Data,
};

// RmpAgent::head_sent: 0 not yet, 1 queued, 2 sent (and logged).
constexpr int kHeadQueued = 1;
constexpr int kHeadSent = 2;

bool IsDownload(float s) { return s == kRmpSpeedRangeDownload || s == kRmpSpeedClipDownload; }

// Returns the position of the first receiver with this channel, or -1. The position holds only
// while the agent lock is kept, because a deletion shifts the later entries.
int AgentAt(RmpCtrl* p, int ch)
{
    for (unsigned i = 0; i < p->agent_list.count; ++i) {
        auto* a = static_cast<RmpAgent*>(list_get_at(&p->agent_list, i));
        if (a != nullptr && a->ch == ch) {
            return int(i);
        }
    }
    return -1;
}

SendQueue* OutOf(RmpAgent* a)
{
    if (a->out == nullptr) {
        a->out = new SendQueue();
    }
    return a->out;
}

SendBufRef Copy(const void* data, size_t n)
{
    const auto* d = static_cast<const uint8_t*>(data);
    return std::make_shared<const SendBuf>(d, d + n);
}

void Settings(RmpCtrl* p)
{
    if (p->settings_at_ms < 0 || MonotonicMs() - p->settings_at_ms >= kRmpSettingsRefreshMs) {
        Rmp_ReadSettings(p);
    }
}

// The drop rule for one whole frame to the agent; logs the start of a drop run once.
bool Admit(RmpCtrl* p, RmpAgent* a, bool key)
{
    Settings(p);
    SendAdmit r = SendQueueAdmit(OutOf(a), key, size_t(p->queue_bytes), MonotonicMs());
    if (r == SendAdmit::kStartedDropping) {
        PutLogs("#### <Rmp> [%s] receiver Ch%d Sock(%d) falls behind, dropping to the next key "
                "frame\n",
                p->device_id, a->ch, a->sock);
    }
    return r == SendAdmit::kTake;
}

void LogFailure(RmpCtrl* p, const RmpAgent* a, const SendItem& it)
{
    switch (it.tag) {
    case kOutStreamHead:
        PutLogs("**** <Rmp> Send ServiceHead to Ch%d Sock(%d) failed, len(%d)\n", a->ch, a->sock,
                it.note);
        PutLogs("**** <Rmp> delete agent, Ch(%d)\n", a->ch);
        break;
    case kOutAppFrame:
        PutLogs("**** <Rmp> Send FrameData to Ch%d Sock(%d) failed, size(%d)\n", a->ch, a->sock,
                it.note);
        PutLogs("**** <Rmp> delete agent, Ch(%d)\n", a->ch);
        break;
    case kOutWsFrame:
    case kOutRtpFrame: {
        const char* kind = it.tag == kOutWsFrame ? "Ws" : "Rtsp";
        PutLogs("**** <%s> %s Send FrameData to Ch%d Sock(%d) failed, size(%d)\n", kH264Tag,
                kind, a->ch, a->sock, it.note);
        PutLogs("**** <%s> %s delete agent, Ch(%d)\n", kH264Tag, kind, a->ch);
        break;
    }
    case kOutWsKeepAlive:
        PutLogs("**** <%s> Pause, Send FrameData to Ch%d Sock(%d) failed, size(%d)\n", kH264Tag,
                a->ch, a->sock, it.note);
        PutLogs("**** <%s> Pause, delete agent, Ch(%d)\n", kH264Tag, a->ch);
        break;
    case kOutMp4Head:
        PutLogs("**** <Device> Send(%d) [%s] Mp4 Head failed, len(%d)\n", a->sock, p->device_id,
                it.note);
        break;
    default:
        PutLogs("**** <Device> Send(%d) [%s] Mp4 Data failed,len(%d)\n", a->sock, p->device_id,
                it.note);
        break;
    }
}

// The head went out whole: logged once, as the direct send logged it.
void NoteHeadSent(RmpCtrl* p, RmpAgent* a)
{
    if (a->head_sent != kHeadQueued) {
        return;
    }
    const SendQueue* q = a->out;
    if (q != nullptr && !q->items.empty() &&
        (q->items.front().tag == kOutStreamHead || q->items.front().tag == kOutMp4Head)) {
        return;
    }
    a->head_sent = kHeadSent;
    if (p->stream_type.load() == kRmpStreamMp4) {
        PutLogs("<Device> Send(%d) [%s] Mp4 Head\n", a->sock, p->device_id);
    } else {
        PutLogs("<Rmp> Send header to ch%d OK\n", a->ch);
    }
}

// Sends what the agent at pos has queued without waiting. false when the agent was dropped
// (its peer is gone, or it stayed behind past the bound). Caller holds the agent lock.
bool FlushAt(RmpCtrl* p, unsigned pos)
{
    auto* a = static_cast<RmpAgent*>(list_get_at(&p->agent_list, pos));
    if (a == nullptr || a->out == nullptr) {
        return true;
    }
    SendFlush fl = SendQueueFlush(a->sock, a->out, nullptr);
    if (fl == SendFlush::kFailed) {
        LogFailure(p, a, a->out->items.front());
        Rmp_DropAgentAt(p, pos);
        return false;
    }
    NoteHeadSent(p, a);
    Settings(p);
    if (SendQueueBehindPast(*a->out, MonotonicMs(), p->behind_ms)) {
        PutLogs("**** <Rmp> [%s] receiver Ch%d Sock(%d) stayed behind more than %d ms, %u frames "
                "dropped, closed\n",
                p->device_id, a->ch, a->sock, p->behind_ms, a->out->dropped);
        Rmp_DropAgentAt(p, pos);
        return false;
    }
    return true;
}

void NoteSent(RmpCtrl* p, RmpAgent* a, const PlaybackFrame* f)
{
    time_t now = ClockNow();
    a->last_send = int32_t(now);
    p->last_active = int32_t(now);
    p->frames_sent++;
    if (f != nullptr) {
        // The trailer is the last 80 bytes of a video record: with size 1000, bytes 920 to 999 are
        // copied and the NUL goes to pos_text[80]. The size test keeps short records from being
        // read before their start.
        if (f->kind == 1 && f->size >= 160) {
            memcpy(p->pos_text, f->buf + f->size - kRmpRecordTrailerBytes,
                   kRmpRecordTrailerBytes);
            p->pos_text[kRmpRecordTrailerBytes] = '\0';
            // Only 1 moves on to 2; a flag of 0 stays 0, and 2 stays as it is.
            if (p->gps_flag == 1) {
                p->gps_flag = 2;
            }
        }
        p->cur_ts = f->timestamp_us;
    }
}

// The frame has no receiver: the channel's flag is cleared; with nobody left the reader stops.
void NoAgent(RmpCtrl* p, const PlaybackFrame* f, const char* tag)
{
    // The reader lets channel 20 through, but ch_flags has entries 0 to 19 only, so the index is
    // tested here again.
    if (f->ch >= 0 && f->ch < kRmpChannels) {
        p->ch_flags[f->ch] = 0;
    }
    PutLogs("**** <%s> Agent %d not found, %s\n", tag, f->ch, f->kind == 1 ? "Video" : "Audio");
    if (p->agent_list.count == 0) {
        PutLogs("<%s> agent_list->numels == 0\n", tag);
        Rmp_CloseBasket(p);
        p->next_state = RMP_STATE_IDLE;
    }
}

// ---- download sender ------------------------------------------------------------------------

std::mutex gDlMu;
std::condition_variable gDlCv;
int gDlRunning = 0;   // guarded by gDlMu

struct DownloadJob {
    int sock = -1;
    int file = -1;    // the finished MP4 file, -1: "done\r\n" only
};

void RunDownload(DownloadJob* job)
{
    int ok = 1;
    if (job->file >= 0) {
        ok = Rmp_SendAll(job->sock, kMp4DownloadHead, strlen(kMp4DownloadHead), kRmpSendBudgetMs);
        std::vector<uint8_t> chunk(kDownloadChunkBytes);
        while (ok && !gReadFrameTerminated.load()) {
            ssize_t n = read(job->file, chunk.data(), chunk.size());
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            ok = Rmp_SendAll(job->sock, chunk.data(), size_t(n), kRmpSendBudgetMs);
        }
        close(job->file);
    }
    if (ok) {
        Rmp_SendAll(job->sock, kDone, strlen(kDone), kRmpSendBudgetMs);
    }
    close(job->sock);
}

void* DownloadSenderThd(void* arg)
{
    std::unique_ptr<DownloadJob> job(static_cast<DownloadJob*>(arg));
    RunDownload(job.get());
    std::lock_guard<std::mutex> g(gDlMu);
    --gDlRunning;
    gDlCv.notify_all();
    return nullptr;
}

// Hands a download receiver's socket (and the finished file, when there is one) to a sender
// thread; sent here only when no thread can be started.
void StartDownloadSender(int sock, int file)
{
    auto* job = new DownloadJob();
    job->sock = sock;
    job->file = file;
    {
        std::lock_guard<std::mutex> g(gDlMu);
        ++gDlRunning;
    }
    OSA_ThrHndl thr;
    if (OSA_thrCreate(&thr, DownloadSenderThd, 1, 0, job) == 0) {
        pthread_detach(thr.hndl);
        return;
    }
    PutLogs("**** <Rmp> download sender thread not started, sending on this thread\n");
    DownloadSenderThd(job);
}

}  // namespace

void RmpEncodeStreamHead(const char* device_id, uint8_t out[kRmpStreamHeadBytes])
{
    memset(out, 0, kRmpStreamHeadBytes);
    memcpy(out, "3GTX", 4);
    memcpy(out + 4, "V100", 4);
    PutU32LE(out + 8, 1);
    // 132 is the number of bytes that follow this 16-byte part: 148 - 16.
    PutU32LE(out + 12, 132);
    // At most 12 characters are taken, and a shorter id keeps the zeros from the memset as
    // padding.
    memcpy(out + 16, device_id, strnlen(device_id, 12));
    out[144] = 1;
    out[145] = 1;
    out[146] = 0;
}

// Loops over partial sends and polls only when the socket has no room. The budget counts from the
// start of the call: if 3000 of 5000 ms have passed, the next poll waits at most 2000. With n of 0
// it returns 1 for a valid socket. A return of 0 doesn't mean nothing was sent.
int Rmp_SendAll(int sock, const void* data, size_t n, int budget_ms)
{
    if (sock < 0) {
        return 0;
    }
    const auto* d = static_cast<const uint8_t*>(data);
    int64_t start = MonotonicUs();
    while (n > 0) {
        // MSG_NOSIGNAL makes a closed peer show up as an error return; without it SIGPIPE would by
        // default end the whole process.
        ssize_t w = send(sock, d, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) {
            d += w;
            n -= size_t(w);
            continue;
        }
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            return 0;
        }
        int left = MonotonicBudgetLeftMs(start, budget_ms);
        if (left <= 0) {
            return 0;
        }
        struct pollfd pfd = {sock, POLLOUT, 0};
        if (poll(&pfd, 1, left) <= 0 || (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            return 0;
        }
    }
    return 1;
}

void Rmp_WaitDownloadSenders(int budget_ms)
{
    std::unique_lock<std::mutex> g(gDlMu);
    gDlCv.wait_for(g, std::chrono::milliseconds(budget_ms), [] { return gDlRunning == 0; });
}

void Rmp_ReadSettings(RmpCtrl* p)
{
    p->queue_bytes = ConfigReadInt(kQueueBytesSetting, "Rmp");
    p->behind_ms = ConfigReadInt(kBehindMsSetting, "Rmp");
    p->settings_at_ms = MonotonicMs();
}

void Rmp_ReleaseAgent(RmpAgent* a)
{
    if (a->sock >= 0) {
        close(a->sock);
        a->sock = -1;
    }
    delete a->out;
    a->out = nullptr;
}

void Rmp_DropAgentAt(RmpCtrl* p, unsigned pos)
{
    auto* a = static_cast<RmpAgent*>(list_get_at(&p->agent_list, pos));
    if (a == nullptr) {
        return;
    }
    if (a->ch >= 0 && a->ch < kRmpChannels) {
        p->ch_flags[a->ch] = 0;
    }
    Rmp_ReleaseAgent(a);
    list_delete_at(&p->agent_list, pos);
    if (p->agent_list.count == 0) {
        Rmp_CloseBasket(p);
        p->next_state = RMP_STATE_IDLE;
    }
}

void Rmp_CloseClient(RmpCtrl* p)
{
    float s = p->speed.load();
    bool download = IsDownload(s);
    OsaLock l(&p->agent_lock);
    while (p->agent_list.count > 0) {
        auto* a = static_cast<RmpAgent*>(list_get_at(&p->agent_list, 0));
        if (a == nullptr) {
            break;
        }
        if (a->out != nullptr && a->sock >= 0) {
            SendQueueFlush(a->sock, a->out, nullptr);   // what the socket takes now, no wait
        }
        if (a->sock >= 0 && download) {
            int file = -1;
            if (p->dl_ready && p->stream_type.load() == kRmpStreamMp4) {
                std::string mapped = PlatformPath(p->dl_path);
                file = open(mapped.c_str(), O_RDONLY | O_CLOEXEC);
                if (file < 0) {
                    PutLogs("**** <Rmp> Can't open file (%s)\n", p->dl_path);
                }
            }
            StartDownloadSender(a->sock, file);
            a->sock = -1;   // the sender owns it now
        }
        Rmp_ReleaseAgent(a);
        list_delete_at(&p->agent_list, 0);
    }
    p->dl_ready = 0;
    memset(p->ch_flags, 0, sizeof p->ch_flags);
}

bool Rmp_AdmitFrame(RmpCtrl* p, int ch, bool key)
{
    OsaLock l(&p->agent_lock);
    int at = AgentAt(p, ch);
    if (at < 0) {
        return true;
    }
    auto* a = static_cast<RmpAgent*>(list_get_at(&p->agent_list, unsigned(at)));
    if (Admit(p, a, key)) {
        return true;
    }
    FlushAt(p, unsigned(at));
    return false;
}

void Rmp_PendingFds(RmpCtrl* p, std::vector<struct pollfd>* fds)
{
    OsaLock l(&p->agent_lock);
    for (unsigned i = 0; i < p->agent_list.count; ++i) {
        auto* a = static_cast<RmpAgent*>(list_get_at(&p->agent_list, i));
        if (a != nullptr && a->sock >= 0 && a->out != nullptr && !a->out->items.empty()) {
            fds->push_back({a->sock, POLLOUT, 0});
        }
    }
}

void Rmp_FlushAgents(RmpCtrl* p)
{
    OsaLock l(&p->agent_lock);
    unsigned pos = 0;
    while (pos < p->agent_list.count) {
        auto* a = static_cast<RmpAgent*>(list_get_at(&p->agent_list, pos));
        if (a != nullptr && a->out != nullptr && !a->out->items.empty() && !FlushAt(p, pos)) {
            continue;
        }
        ++pos;
    }
}

// ---------------------------------------------------------------- client application

void Rmp_StreamIterator(RmpCtrl* p, const PlaybackFrame* f)
{
    p->last_active = int32_t(ClockNow());
    OsaLock l(&p->agent_lock);
    int at = AgentAt(p, f->ch);
    if (at < 0) {
        NoAgent(p, f, "Rmp");
        return;
    }
    auto* a = static_cast<RmpAgent*>(list_get_at(&p->agent_list, unsigned(at)));
    if (!(a->dev_ch == f->dev_ch || (f->kind == 2 && a->dev_ch == 1))) {
        return;
    }
    if (!a->head_sent) {
        uint8_t head[kRmpStreamHeadBytes];
        RmpEncodeStreamHead(p->device_id, head);
        SendQueuePush(OutOf(a), Copy(head, sizeof head), kOutStreamHead, int(sizeof head));
        a->head_sent = kHeadQueued;
    }
    uint32_t n = f->size > uint32_t(kRmpRecordTrailerBytes) ? f->size - kRmpRecordTrailerBytes
                                                           : f->size;
    if (Admit(p, a, f->kind == 1 && f->key)) {
        SendQueuePush(OutOf(a), Copy(f->buf, n), kOutAppFrame, int(n));
        NoteSent(p, a, f);
    }
    FlushAt(p, unsigned(at));
}

// ---------------------------------------------------------------- WebSocket and RTSP

namespace {

// True when the socket would take bytes now (the RTSP dialogue answers only then, so that its
// reply never waits for room).
bool WritableNow(int sock)
{
    struct pollfd pfd = {sock, POLLOUT, 0};
    return poll(&pfd, 1, 0) == 1 && (pfd.revents & POLLOUT) != 0;
}

const SendBufRef& WsKeepAliveMessage()
{
    static const SendBufRef msg = [] {
        auto m = std::make_shared<SendBuf>();
        WsEncodeMessage(&kWsKeepAlive, 1, m.get());
        return SendBufRef(std::move(m));
    }();
    return msg;
}

}  // namespace

void Rmp_StreamIteratorH264(RmpCtrl* p, const PlaybackFrame* f)
{
    time_t now = ClockNow();
    p->last_active = int32_t(now);
    OsaLock l(&p->agent_lock);
    if (f == nullptr || p->speed.load() == 0) {
        // Paused: WebSocket receivers get a one-byte message after 2 s without a send.
        for (unsigned i = 0; i < p->agent_list.count; ++i) {
            auto* a = static_cast<RmpAgent*>(list_get_at(&p->agent_list, i));
            if (a == nullptr || p->stream_type.load() != kRmpStreamWs ||
                now - a->last_send <= kRmpWsKeepAliveSec) {
                continue;
            }
            SendQueuePush(OutOf(a), WsKeepAliveMessage(), kOutWsKeepAlive, 1);
            a->last_send = int32_t(now);
            if (!FlushAt(p, i)) {
                break;
            }
        }
        return;
    }
    if (f->kind != 1) {
        return;
    }
    int at = AgentAt(p, f->ch);
    if (at < 0) {
        NoAgent(p, f, kH264Tag);
        return;
    }
    auto* a = static_cast<RmpAgent*>(list_get_at(&p->agent_list, unsigned(at)));
    const uint8_t* payload = f->buf + kRmpRecordHeadBytes;
    uint32_t len = f->size - uint32_t(kRmpRecordHeadBytes + kRmpRecordTrailerBytes);
    bool ws = p->stream_type.load() == kRmpStreamWs;
    SendBufRef out;
    int tag = ws ? kOutWsFrame : kOutRtpFrame;
    if (ws) {
        if (!Admit(p, a, f->key)) {
            FlushAt(p, unsigned(at));
            return;
        }
        // Scrambled in a copy: the record stays as read.
        SendBuf copy(payload, payload + len);
        WsScrambleSettings sc = WsScrambleSettingsCurrent();
        if (int(len) > sc.threshold && sc.bytes > 0) {
            WsScramble(copy.data(), copy.size(), size_t(sc.bytes));
        }
        auto msg = std::make_shared<SendBuf>();
        if (len > 0 && WsEncodeMessage(copy.data(), copy.size(), msg.get())) {
            out = std::move(msg);
        }
    } else {
        // The dialogue is served between whole items only, and only when its answer fits now.
        int hs = kRtspHandshakeIdle;
        if (a->out == nullptr || a->out->items.empty()) {
            if (WritableNow(a->sock)) {
                hs = RtspHandshake(a->sock, &a->rtsp_method, &a->rtsp_seq, p->sps,
                                   int(p->sps_len), p->pps, int(p->pps_len), &a->rtsp_playing,
                                   RtpTimestamp(uint32_t(f->timestamp_us / 1000)));
            }
        }
        if (hs != kRtspHandshakeClosed) {
            if (!a->rtsp_playing) {
                a->rtsp_key_sent = 0;
                return;   // nothing sent until PLAY, and nothing failed
            }
            if (!a->rtsp_key_sent && !f->key) {
                return;   // a player starts at a key frame
            }
            if (!Admit(p, a, f->key)) {
                FlushAt(p, unsigned(at));
                return;
            }
            a->rtsp_key_sent = 1;
            uint8_t* work = RtpThreadFrameBuffer();
            size_t n = 0;
            if (work != nullptr && len > 0) {
                n = RtpPacketizeH264(work, kRtpFrameBufferBytes, kRtpH264PayloadType, payload,
                                     len, uint32_t(f->timestamp_us / 1000), p->ssrc);
            }
            if (n > 0 && RtpStampSequence(work, n) > 0) {
                out = Copy(work, n);
            }
        }
    }
    if (!out) {
        SendItem it;
        it.tag = tag;
        it.note = int(len);
        LogFailure(p, a, it);
        Rmp_DropAgentAt(p, unsigned(at));
        return;
    }
    SendQueuePush(OutOf(a), std::move(out), tag, int(len));
    NoteSent(p, a, f);
    FlushAt(p, unsigned(at));
}

// ---------------------------------------------------------------- MP4 stream output

int Mp4PlaybackCallback(int session, int kind, const uint8_t* data, int len, void* arg)
{
    (void)session;
    auto* p = static_cast<RmpCtrl*>(arg);
    if (p == nullptr || p->next_state.load() != RMP_STATE_START || len <= 0) {
        return 0;
    }
    OsaLock l(&p->agent_lock);
    int at = AgentAt(p, p->mp4_ch_key.load());
    if (at < 0) {
        return 0;
    }
    auto* a = static_cast<RmpAgent*>(list_get_at(&p->agent_list, unsigned(at)));
    if (!a->head_sent) {
        const char* head = p->dl_start == 0 ? kMp4StreamHead : kMp4DownloadHead;
        SendQueuePush(OutOf(a), Copy(head, strlen(head)), kOutMp4Head, int(strlen(head)));
        a->head_sent = kHeadQueued;
    }
    // The writer's bytes are valid only during the call: one copy, shared by nobody else.
    SendQueuePush(OutOf(a), Copy(data, size_t(len)), kOutMp4Data, len);
    time_t now = ClockNow();
    a->last_send = int32_t(now);
    p->last_active = int32_t(now);
    if (kind == kMp4KindSegment) {
        p->frames_sent++;
    }
    FlushAt(p, unsigned(at));
    return 0;
}
