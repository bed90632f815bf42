// Delivery of played frames to the receivers of a slot: the client application's own stream
// (stream head, then stored frames without their position trailer), HTTP-MP4 (the MP4 writer's
// output through Mp4PlaybackCallback; a finished download file with its HTTP head), WebSocket
// (H.264 payloads scrambled as for live viewers, one binary message each; keep-alive while
// paused) and RTSP (the dialogue served per frame, then RTP packets interleaved in the RTSP
// connection).
//
// Threads: the slot's reader thread, with the slot lock held; every walk of the receiver list
// and every send happens under the agent lock. Sends are non-blocking with a bounded wait for
// room, so a receiver that stops reading costs its own slot at most that bound, then is dropped.
// Does not: read frames, pace, or choose slots.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/clock.h"
#include "foundation/log.h"
#include "foundation/platform.h"
#include "foundation/rtp_h264.h"
#include "foundation/websocket.h"
#include "playback/rmp_internal.h"
#include "stream/stream_rtsp.h"

namespace {

// Turns each frame read from storage into bytes on a receiver's socket. The reader thread calls an
// iterator with a frame, or the MP4 writer calls the callback with finished output; both look the
// receiver up by channel under the agent lock, send a head first where the protocol has one, then
// the data. A good send refreshes the activity times that the reader's idle checks rely on. A
// failed send may have cut the byte stream in the middle of a frame, so the receiver is dropped
// instead of retried, and losing the last one stops the slot.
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

// Sends the finished download file with its HTTP head. 1 sent, 0 not.
int SendDownload(RmpCtrl* p, int sock)
{
    std::string mapped = PlatformPath(p->dl_path);
    int fd = open(mapped.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        PutLogs("**** <Rmp> Can't open file (%s)\n", p->dl_path);
        return 0;
    }
    int ok = Rmp_SendAll(sock, kMp4DownloadHead, strlen(kMp4DownloadHead), kRmpSendBudgetMs);
    std::vector<uint8_t> chunk(64 * 1024);
    // The budget applies to each chunk, not to the file: a 1 MB file goes out as up to 16 full
    // chunks, each with its own 5 s. The agent lock is held by the caller all that time.
    while (ok) {
        ssize_t n = read(fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        ok = Rmp_SendAll(sock, chunk.data(), size_t(n), kRmpSendBudgetMs);
    }
    close(fd);
    return ok;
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

void Rmp_DropAgentAt(RmpCtrl* p, unsigned pos)
{
    auto* a = static_cast<RmpAgent*>(list_get_at(&p->agent_list, pos));
    if (a == nullptr) {
        return;
    }
    // The flag and the socket are dealt with before the deletion, since both are reached through
    // the entry. Callers must not use their own pointer to it afterwards.
    if (a->ch >= 0 && a->ch < kRmpChannels) {
        p->ch_flags[a->ch] = 0;
    }
    if (a->sock >= 0) {
        close(a->sock);
    }
    list_delete_at(&p->agent_list, pos);
    if (p->agent_list.count == 0) {
        Rmp_CloseBasket(p);
        p->next_state = RMP_STATE_IDLE;
    }
}

// Unlike Rmp_DropAgentAt this leaves the basket and next_state alone; StopSlot settles both before
// calling it. Speed is read once, so all receivers get the same kind of ending even if a request
// changes it meanwhile.
void Rmp_CloseClient(RmpCtrl* p)
{
    float s = p->speed.load();
    bool download = IsDownload(s);
    OsaLock l(&p->agent_lock);
    while (p->agent_list.count > 0) {
        auto* a = static_cast<RmpAgent*>(list_get_at(&p->agent_list, 0));
        // Without this break a null entry would keep the loop running for ever, as the count would
        // not fall.
        if (a == nullptr) {
            break;
        }
        if (a->sock >= 0) {
            if (download) {
                // dl_ready is set by Rmp_EndMp4 after it closes the file, so the MP4 output has to
                // be ended before this point for the file to be sent.
                if (p->dl_ready && p->stream_type.load() == kRmpStreamMp4) {
                    SendDownload(p, a->sock);
                }
                Rmp_SendAll(a->sock, kDone, strlen(kDone), kRmpSendBudgetMs);
            }
            close(a->sock);
        }
        list_delete_at(&p->agent_list, 0);
    }
    // Cleared after the loop, so that each receiver in the list gets the file but a later close
    // doesn't send it again.
    p->dl_ready = 0;
    memset(p->ch_flags, 0, sizeof p->ch_flags);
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
    // Video must match the receiver's device channel. Audio also goes to a receiver on device
    // channel 1, whatever channel it was recorded on. A mismatch skips the frame and keeps the
    // receiver.
    if (!(a->dev_ch == f->dev_ch || (f->kind == 2 && a->dev_ch == 1))) {
        return;
    }
    if (!a->head_sent) {
        uint8_t head[kRmpStreamHeadBytes];
        RmpEncodeStreamHead(p->device_id, head);
        if (!Rmp_SendAll(a->sock, head, sizeof head, kRmpSendBudgetMs)) {
            PutLogs("**** <Rmp> Send ServiceHead to Ch%d Sock(%d) failed, len(%d)\n", a->ch,
                    a->sock, int(sizeof head));
            PutLogs("**** <Rmp> delete agent, Ch(%d)\n", a->ch);
            Rmp_DropAgentAt(p, unsigned(at));
            return;
        }
        a->head_sent = 1;
        PutLogs("<Rmp> Send header to ch%d OK\n", a->ch);
    }
    // Only the trailer is cut; the 36-byte frame head stays in. A record of 1000 bytes goes out as
    // 920, and one of 80 bytes or less goes out whole, which avoids an unsigned wrap.
    uint32_t n = f->size > uint32_t(kRmpRecordTrailerBytes) ? f->size - kRmpRecordTrailerBytes
                                                           : f->size;
    if (!Rmp_SendAll(a->sock, f->buf, n, kRmpSendBudgetMs)) {
        PutLogs("**** <Rmp> Send FrameData to Ch%d Sock(%d) failed, size(%d)\n", a->ch, a->sock,
                int(n));
        PutLogs("**** <Rmp> delete agent, Ch(%d)\n", a->ch);
        Rmp_DropAgentAt(p, unsigned(at));
        return;
    }
    NoteSent(p, a, f);
}

// ---------------------------------------------------------------- WebSocket and RTSP

void Rmp_StreamIteratorH264(RmpCtrl* p, const PlaybackFrame* f)
{
    static const char* kTag = "Rmp_StreamIteratorH264";
    time_t now = ClockNow();
    // Refreshed even while paused or before an RTSP PLAY, so the idle limits in the reader don't
    // end a slot whose receiver is merely waiting.
    p->last_active = int32_t(now);
    OsaLock l(&p->agent_lock);
    if (f == nullptr || p->speed.load() == 0) {
        // Paused: WebSocket receivers get a one-byte message after 2 s without a send.
        for (unsigned i = 0; i < p->agent_list.count; ++i) {
            auto* a = static_cast<RmpAgent*>(list_get_at(&p->agent_list, i));
            // Times are whole seconds and the comparison is strict: after a send at second 100,
            // second 102 is still skipped and 103 sends.
            if (a == nullptr || p->stream_type.load() != kRmpStreamWs ||
                now - a->last_send <= kRmpWsKeepAliveSec) {
                continue;
            }
            if (SocketWsSendLen(a->sock, &kWsKeepAlive, 1) == 0) {
                PutLogs("**** <%s> Pause, Send FrameData to Ch%d Sock(%d) failed, size(%d)\n",
                        kTag, a->ch, a->sock, 1);
                PutLogs("**** <%s> Pause, delete agent, Ch(%d)\n", kTag, a->ch);
                Rmp_DropAgentAt(p, i);
                // The deletion has shifted the later positions, so the walk stops; the reader
                // calls again about 100 ms later while paused and reaches the rest.
                break;
            }
            a->last_send = int32_t(now);
        }
        return;
    }
    if (f->kind != 1) {
        return;
    }
    int at = AgentAt(p, f->ch);
    if (at < 0) {
        NoAgent(p, f, kTag);
        return;
    }
    auto* a = static_cast<RmpAgent*>(list_get_at(&p->agent_list, unsigned(at)));
    const uint8_t* payload = f->buf + kRmpRecordHeadBytes;
    // Rmp_StreamRead has already rejected video records under 116 bytes; without that the unsigned
    // subtraction would wrap. A record of 1000 bytes leaves 884.
    uint32_t len = f->size - uint32_t(kRmpRecordHeadBytes + kRmpRecordTrailerBytes);
    bool ws = p->stream_type.load() == kRmpStreamWs;
    int ok;
    if (ws) {
        // Scrambled in a copy: the record stays as read.
        std::vector<uint8_t> copy(payload, payload + len);
        WsScrambleSettings sc = WsScrambleSettingsCurrent();
        if (int(len) > sc.threshold && sc.bytes > 0) {
            WsScramble(copy.data(), copy.size(), size_t(sc.bytes));
        }
        ok = SocketWsSendLen(a->sock, copy.data(), int(copy.size())) != 0;
    } else {
        // The parameter sets passed here were learned, or set to defaults, by Rmp_StreamRead at a
        // key frame before this call. The handshake may change rtsp_playing, which decides the
        // branches below.
        int hs = RtspHandshake(a->sock, &a->rtsp_method, &a->rtsp_seq, p->sps, int(p->sps_len),
                               p->pps, int(p->pps_len), &a->rtsp_playing,
                               RtpTimestamp(uint32_t(f->timestamp_us / 1000)));
        if (hs == kRtspHandshakeClosed) {
            ok = 0;
        } else if (!a->rtsp_playing) {
            // Reset whenever playing is off, so that the next PLAY again waits for a key frame.
            a->rtsp_key_sent = 0;
            return;   // nothing sent until PLAY, and nothing failed
        } else if (!a->rtsp_key_sent && !f->key) {
            return;   // a player starts at a key frame
        } else {
            a->rtsp_key_sent = 1;
            ok = RtspSendFrameH264(a->sock, kRtpH264PayloadType, payload, int(len),
                                   uint32_t(f->timestamp_us / 1000), p->ssrc);
        }
    }
    if (!ok) {
        const char* kind = ws ? "Ws" : "Rtsp";
        PutLogs("**** <%s> %s Send FrameData to Ch%d Sock(%d) failed, size(%d)\n", kTag, kind,
                a->ch, a->sock, int(len));
        PutLogs("**** <%s> %s delete agent, Ch(%d)\n", kTag, kind, a->ch);
        Rmp_DropAgentAt(p, unsigned(at));
        return;
    }
    NoteSent(p, a, f);
}

// ---------------------------------------------------------------- MP4 stream output

int Mp4PlaybackCallback(int session, int kind, const uint8_t* data, int len, void* arg)
{
    (void)session;
    (void)kind;
    auto* p = static_cast<RmpCtrl*>(arg);
    // Output that arrives once the slot has left the START state is discarded. The length test
    // also keeps a negative value from becoming a huge size_t below.
    if (p == nullptr || p->next_state.load() != RMP_STATE_START || len <= 0) {
        return 0;
    }
    OsaLock l(&p->agent_lock);
    // Mp4Step stores the key before it writes a frame, so output goes to the receiver of the
    // latest video frame's channel.
    int at = AgentAt(p, p->mp4_ch_key.load());
    if (at < 0) {
        return 0;
    }
    auto* a = static_cast<RmpAgent*>(list_get_at(&p->agent_list, unsigned(at)));
    if (!a->head_sent) {
        const char* head = p->dl_start == 0 ? kMp4StreamHead : kMp4DownloadHead;
        if (!Rmp_SendAll(a->sock, head, strlen(head), kRmpSendBudgetMs)) {
            PutLogs("**** <Device> Send(%d) [%s] Mp4 Head failed, len(%d)\n", a->sock,
                    p->device_id, int(strlen(head)));
            Rmp_DropAgentAt(p, unsigned(at));
            return 0;
        }
        a->head_sent = 1;
        PutLogs("<Device> Send(%d) [%s] Mp4 Head\n", a->sock, p->device_id);
    }
    if (!Rmp_SendAll(a->sock, data, size_t(len), kRmpSendBudgetMs)) {
        PutLogs("**** <Device> Send(%d) [%s] Mp4 Data failed,len(%d)\n", a->sock, p->device_id,
                len);
        Rmp_DropAgentAt(p, unsigned(at));
        return 0;
    }
    time_t now = ClockNow();
    a->last_send = int32_t(now);
    p->last_active = int32_t(now);
    // Other kinds of output refresh the activity times but don't count as sent frames.
    if (kind == kMp4KindSegment) {
        p->frames_sent++;
    }
    return 0;
}
