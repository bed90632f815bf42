// Live delivery: the per-kind encoders, the viewers' bounded output queues, the non-blocking
// sends, the drop-to-key-frame and behind rules, and the GOP cache of each channel.
//
// Threads: the slot's device thread (or a test thread driving the senders), always with the
// slot's ClientMutex held; the viewer records, their queues and the slot's delivery state are
// guarded by it. The HTTP-MP4 writer callback runs inside the MP4 fan-out under the same lock.
// Not here: reading frames (stream_intake.cpp), the logins, the MP4 writer itself.
#include "stream/stream_delivery.h"

#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "foundation/bytes.h"
#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/log.h"
#include "foundation/rtp_h264.h"
#include "foundation/socket.h"
#include "foundation/websocket.h"
#include "stream/stream_internal.h"
#include "stream/stream_rtsp.h"

namespace {

constexpr int64_t kSettingsRefreshMs = 30000;
constexpr size_t kAudioTagBytes = 4;
constexpr int kCodecG711 = 5;
constexpr int kCodecAac = 8;
constexpr int kRtspPlayWaitKey = 1;    // PLAY seen, media starts at a key frame
constexpr int kRtspPlayStreaming = 2;
// The sequence number sits at byte 2 of the RTP header, which follows the 4-byte interleave
// prefix.
constexpr size_t kRtpSeqOffset = 6;

// One frame as kept for delivery: its bytes as received and, made on first use, its encodings.
struct CachedFrame {
    StreamBufRef raw;       // FrameHead + payload
    StreamFrameIn in;       // in.frame points into raw
    StreamBufRef ws;        // the framed WebSocket message
    StreamBufRef rtp;       // the interleaved RTP packets (sequence fields 0)
    // Each viewer's next sequence number advances by this count when the frame is queued for it.
    uint16_t rtpPackets = 0;
    // Set on the first attempt whatever its result, so a frame that yields no packets is not
    // packetized again for each viewer.
    bool rtpTried = false;
};
using FrameRef = std::shared_ptr<CachedFrame>;

// Holds the frames since the last key frame. Queue items keep their own references to the buffers,
// so clearing a cache does not affect what viewers still have to receive.
struct GopCache {
    std::vector<FrameRef> frames;
    // Counts the raw frames alone; the encodings made from them are not included in the limit.
    size_t bytes = 0;
    bool valid = false;     // frames[0] is a key frame and nothing since was left out
};

const char* KindSender(uint8_t type)
{
    switch (type) {
    case kClientTypeApp:
        return "StreamSendClient";
    case kClientTypeWs:
        return "StreamSendWSClient";
    case kClientTypeRtsp:
        return "StreamSendRtspClient";
    default:
        return "StreamSendClientMp4";
    }
}

}  // namespace

void StreamViewerLogClosed(StreamDevice* dev, const StreamClient* c, const char* why)
{
    PutLogs("**** <Stream> [%s] viewer %s:%d (%s) %s, %u frames dropped, closed\n",
            LogPeerText(dev->id).c_str(), c->ip, c->port, KindSender(c->type), why,
            c->out != nullptr ? c->out->dropped : 0u);
}

// Made on first use and kept per slot. Everything in it is read and changed with the slot's
// ClientMutex held.
struct StreamDelivery {
    GopCache gop[kStreamSockCount];
    int queueBytes = kStreamViewerQueueBytesDefault;
    int behindMs = kStreamViewerBehindMsDefault;
    bool gopOn = true;
    // Negative until the settings have been read once, which forces a read on the first use.
    int64_t settingsAtMs = -1;
    uint32_t nameGen = 0;
};

// The delete is placed here because StreamDelivery is complete only in this file; elsewhere the
// slot can own one through an incomplete type.
void StreamDeliveryDeleter::operator()(StreamDelivery* d) const
{
    delete d;
}

namespace {

StreamDelivery* DeliveryOf(StreamDevice* dev)
{
    if (!dev->delivery) {
        dev->delivery.reset(new StreamDelivery());
        dev->delivery->nameGen = dev->nameGen.load();
    }
    StreamDelivery* d = dev->delivery.get();
    int64_t now = MonotonicMs();
    if (d->settingsAtMs < 0 || now - d->settingsAtMs >= kSettingsRefreshMs) {
        d->queueBytes = StreamSettingInt(StreamSetting::kViewerQueueBytes);
        d->behindMs = StreamSettingInt(StreamSetting::kViewerBehindMs);
        d->gopOn = StreamSettingInt(StreamSetting::kGopCache) != 0;
        d->settingsAtMs = now;
    }
    uint32_t gen = dev->nameGen.load();
    if (gen != d->nameGen) {
        // The slot was given to another vehicle: nothing of the old one is sent again.
        for (GopCache& g : d->gop) {
            g = GopCache();
        }
        d->nameGen = gen;
    }
    return d;
}

FrameRef MakeFrame(const StreamFrameIn& in)
{
    // The head and payload are copied once and then shared by cache and queues, so the frame
    // outlives the caller's buffer.
    auto f = std::make_shared<CachedFrame>();
    size_t n = kFrameHeadSize + size_t(in.payloadLen);
    auto raw = std::make_shared<StreamBuf>(in.frame, in.frame + n);
    f->in = in;
    // The copied description still points to the caller's bytes and has to be redirected to the
    // copy. Moving the shared pointer afterwards does not move those bytes.
    f->in.frame = raw->data();
    f->raw = std::move(raw);
    return f;
}

// A key video frame starts a new cache, and later frames of the channel, audio included, are
// appended to it. Frames before the first key frame are left out, because a decoder could not
// start on them.
void CacheFrame(StreamDelivery* d, const FrameRef& f)
{
    int ch = f->in.ch;
    if (ch < 0 || ch >= kStreamSockCount) {
        return;
    }
    GopCache& g = d->gop[ch];
    // Switching the setting off also releases what was cached, at the channel's next frame.
    if (!d->gopOn) {
        g = GopCache();
        return;
    }
    if (f->in.video && f->in.key) {
        g = GopCache();
        g.valid = true;
    }
    if (!g.valid) {
        return;
    }
    size_t n = f->raw->size();
    if (g.bytes + n > kStreamGopCacheBytes || g.frames.size() >= kStreamGopCacheFrames) {
        g = GopCache();   // too long a GOP: nothing until the next key frame
        return;
    }
    g.frames.push_back(f);
    g.bytes += n;
}

// ---- per-kind encoders ----------------------------------------------------------------------
bool KindWants(uint8_t type, const StreamFrameIn& in)
{
    switch (type) {
    case kClientTypeApp:
    case kClientTypeRtsp:
        return in.video;
    case kClientTypeWs:
        // WebSocket viewers get audio from channel 1 alone, and only in codecs 5 and 8. App and
        // RTSP viewers get no audio at all, and MP4 viewers are not served by this path.
        return in.video || (in.ch == 1 && (in.codec == kCodecG711 || in.codec == kCodecAac));
    default:
        return false;
    }
}

// The message is built for the first viewer that needs it and shared by the others. A cached frame
// therefore keeps the scramble settings that were current at that moment, even when it is replayed
// to a later viewer.
StreamBufRef EncodeWs(CachedFrame* f)
{
    if (!f->ws) {
        const uint8_t* payload = f->in.frame + kFrameHeadSize;
        size_t len = f->in.payloadLen;
        StreamBuf work;
        if (f->in.video) {
            // Scrambling changes bytes in place, so it works on a copy; the raw buffer is also
            // sent to app viewers and must stay as received.
            work.assign(payload, payload + len);
            WsScrambleSettings st = WsScrambleSettingsCurrent();
            // Only a payload longer than the threshold is scrambled, and a byte count of 0 turns
            // the step off.
            if (st.bytes > 0 && len > size_t(st.threshold)) {
                WsScramble(work.data(), work.size(), size_t(st.bytes));
            }
        } else {
            static const uint8_t kG711[kAudioTagBytes] = {'G', '7', '1', '1'};
            static const uint8_t kAcc[kAudioTagBytes] = {'A', 'C', 'C', 0};
            const uint8_t* tag = f->in.codec == kCodecG711 ? kG711 : kAcc;
            // Audio is sent behind a 4-byte tag naming its codec, and is not scrambled.
            work.assign(tag, tag + kAudioTagBytes);
            work.insert(work.end(), payload, payload + len);
        }
        auto msg = std::make_shared<StreamBuf>();
        WsEncodeMessage(work.data(), work.size(), msg.get());
        f->ws = std::move(msg);
    }
    return f->ws;
}

// Packets are built in the thread's work buffer and then copied to a shared one. Null means there
// is nothing to send, either because no buffer was available or because no packet came out.
StreamBufRef EncodeRtp(CachedFrame* f)
{
    if (!f->rtpTried) {
        f->rtpTried = true;
        uint8_t* work = RtpThreadFrameBuffer();
        if (work == nullptr) {
            return nullptr;
        }
        size_t n = RtpPacketizeAccessUnit(work, kRtpFrameBufferBytes, kRtspPayloadType,
                                          f->in.frame + kFrameHeadSize, f->in.payloadLen,
                                          f->in.rtpTimeMs, f->in.ssrc);
        if (n > 0) {
            uint16_t probe = 0;
            auto pk = std::make_shared<StreamBuf>(work, work + n);
            // Called for the packet count. Whatever it leaves in the sequence fields is replaced
            // in SendRtpItem by each viewer's own numbers.
            f->rtpPackets = uint16_t(RtpStampSequenceFrom(pk->data(), pk->size(), &probe));
            if (f->rtpPackets > 0) {
                f->rtp = std::move(pk);
            }
        }
    }
    return f->rtp;
}

// ---- queue and sends ------------------------------------------------------------------------
void Enqueue(StreamViewerOut* out, StreamOutItem item)
{
    // The size is added before the move, because the item's buffer reference is empty afterwards.
    // The total stands for bytes not yet sent, as the flush subtracts what the socket accepts.
    out->bytes += item.buf->size();
    out->items.push_back(std::move(item));
}

// Sends the head item of an RTP kind: the shared packets get this viewer's sequence numbers
// written in just before the send (every send copies the bytes into the socket at once, and
// only the device thread sends, so the next viewer's numbers never reach this one), then go out
// in one contiguous send.
ssize_t SendRtpItem(int fd, const StreamOutItem& it)
{
    auto* b = const_cast<uint8_t*>(it.buf->data());
    size_t size = it.buf->size();
    size_t pos = 0;
    // Numbering starts from the item's base on every call, so a resumed send gives each packet the
    // number it had before. With base 65534, three packets get 65534, 65535 and 0.
    uint16_t seq = it.rtpSeqBase;
    while (pos < size) {
        // A packet that does not fit the remaining bytes makes the call fail with EPROTO, which
        // the flush treats as a lost connection and not as a full socket.
        if (size - pos < kRtpPacketHeadBytes) {
            errno = EPROTO;
            return -1;
        }
        // The 16-bit big-endian length at offset 2 covers the RTP packet without its interleave
        // prefix, so the prefix is added to reach the next packet.
        size_t plen = kRtpInterleaveHeadBytes + GetU16BE(b + pos + 2);
        if (plen > size - pos) {
            errno = EPROTO;
            return -1;
        }
        // Packets already sent in full are left alone. One that was cut in the middle is stamped
        // again, because another viewer's send may have changed its number since.
        if (pos + plen > it.sent) {
            PutU16BE(b + pos + kRtpSeqOffset, seq);
        }
        pos += plen;
        seq = uint16_t(seq + 1);
    }
    return send(fd, b + it.sent, size - it.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
}

// The drop-to-key rule for one frame offered to a viewer; true when it is queued.
bool OfferItem(StreamDelivery* d, StreamDevice* dev, StreamClient* c, const StreamFrameIn& in,
               StreamOutItem item)
{
    StreamViewerOut* out = StreamViewerOutOf(c);
    // After a drop, everything up to the next key frame is refused, audio included, since later
    // delta frames would refer to a picture the viewer did not get.
    if (out->waitKey) {
        if (!(in.video && in.key)) {
            ++out->dropped;
            return false;
        }
        out->waitKey = false;
    }
    // The bound holds whole frames: one frame always fits an empty queue.
    if (out->bytes > 0 && out->bytes + item.buf->size() > size_t(d->queueBytes)) {
        // The start time is taken at the first drop only, so it measures the whole spell until the
        // queue runs empty.
        if (!out->behind) {
            out->behind = true;
            out->behindSinceMs = MonotonicMs();
            PutLogs(
                "#### <Stream> [%s] viewer %s:%d (%s) falls behind, dropping to the next key "
                "frame\n",
                LogPeerText(dev->id).c_str(), c->ip, c->port, KindSender(c->type));
        }
        out->waitKey = true;
        ++out->dropped;
        return false;
    }
    if (item.rtp) {
        // The number is fixed when the frame is queued. Dropped frames use up none, so the viewer
        // sees an unbroken sequence.
        item.rtpSeqBase = out->rtpNextSeq;
    }
    Enqueue(out, std::move(item));
    return true;
}

// Picks the encoding for the viewer's kind and passes it to OfferItem. The result is true even for
// a frame that was dropped or not wanted; a failed connection shows only in the flush.
bool OfferFrame(StreamDelivery* d, StreamDevice* dev, StreamClient* c, CachedFrame* f)
{
    if (!KindWants(c->type, f->in)) {
        return true;
    }
    StreamOutItem item;
    if (c->type == kClientTypeApp) {
        item.buf = f->raw;
    } else if (c->type == kClientTypeWs) {
        item.buf = EncodeWs(f);
    } else {
        item.buf = EncodeRtp(f);
        item.rtp = true;
        if (!item.buf) {
            return true;   // no picture in it: skipped for every viewer
        }
    }
    if (!item.buf || item.buf->empty()) {
        return true;
    }
    bool rtp = item.rtp;
    // The next number moves on only if the frame was really queued, and by its number of packets.
    if (OfferItem(d, dev, c, f->in, std::move(item)) && rtp) {
        StreamViewerOut* out = StreamViewerOutOf(c);
        out->rtpNextSeq = uint16_t(out->rtpNextSeq + f->rtpPackets);
    }
    return true;
}

// A viewer's first frames: the channel's GOP cache when there is one (it ends with the current
// frame), else the current frame under the kind's start rule.
void StartViewer(StreamDelivery* d, StreamDevice* dev, StreamClient* c, CachedFrame* cur)
{
    StreamViewerOut* out = StreamViewerOutOf(c);
    out->started = true;
    int ch = cur->in.ch;
    const GopCache* g = (ch >= 0 && ch < kStreamSockCount) ? &d->gop[ch] : nullptr;
    // The cache is used only if it ends with the current frame. If caching is off or the group
    // grew too long, replaying it would leave the current frame out.
    if (g != nullptr && g->valid && !g->frames.empty() && g->frames.back().get() == cur) {
        for (const FrameRef& f : g->frames) {
            // Cached frames pass through the same limit as live ones. A group larger than the
            // queue is cut at the limit, and the viewer then waits for the next key frame.
            OfferFrame(d, dev, c, f.get());
        }
        return;
    }
    if (c->type == kClientTypeWs || c->type == kClientTypeRtsp) {
        out->waitKey = true;   // a decoder cannot start on a delta frame
    }
    OfferFrame(d, dev, c, cur);
}

// The RTSP dialogue of one viewer for this frame; false when the viewer was dropped.
bool ServeRtsp(StreamDelivery* d, StreamDevice* dev, StreamClient* c, CachedFrame* cur,
               unsigned pos)
{
    StreamViewerOut* out = StreamViewerOutOf(c);
    // Replies go straight to the socket: only between whole items, never inside one.
    if (!StreamViewerPending(c)) {
        // The handshake is given the time of the first frame the viewer will get. For one not yet
        // started that is the oldest cached frame, not the current one.
        uint32_t next_rtptime = RtpTimestamp(cur->in.rtpTimeMs);
        int ch = cur->in.ch;
        const GopCache* g = (ch >= 0 && ch < kStreamSockCount) ? &d->gop[ch] : nullptr;
        if (!out->started && g != nullptr && g->valid && !g->frames.empty()) {
            next_rtptime = RtpTimestamp(g->frames.front()->in.rtpTimeMs);
        }
        const StreamFrameIn& in = cur->in;
        // Parameter sets found in this frame take precedence over those remembered in the slot.
        const uint8_t* sps = in.sps != nullptr ? in.sps : dev->sps;
        int sps_len = in.sps != nullptr ? in.spsLen : int(dev->spsLen);
        const uint8_t* pps = in.pps != nullptr ? in.pps : dev->pps;
        int pps_len = in.pps != nullptr ? in.ppsLen : int(dev->ppsLen);
        int r = RtspHandshake(c->fd, &c->rtspState, &c->rtspSeq, sps, sps_len, pps, pps_len,
                              &c->rtspPlaying, next_rtptime, out->rtpNextSeq);
        if (r == kRtspHandshakeClosed) {
            PutLogs("**** <%s> [%s] Rtsp peer closed, %s:%d\n", "StreamSendRtspClient",
                    LogPeerText(dev->id).c_str(), c->ip, c->port);
            // The drop takes the viewer out of the list at this position. Returning false tells
            // the walk not to advance, and c must not be used afterwards.
            StreamDropClientAt(dev, &dev->clientList, pos, true);
            return false;
        }
    }
    if (c->rtspPlaying == 0) {
        out->started = false;   // a PLAY after TEARDOWN or PAUSE starts again
        return true;
    }
    if (!out->started) {
        // The state becomes streaming at once; a wait for a key frame, if needed, is kept in the
        // queue's waitKey.
        c->rtspPlaying = kRtspPlayStreaming;
        StartViewer(d, dev, c, cur);
        return true;
    }
    if (c->rtspPlaying == kRtspPlayWaitKey) {
        c->rtspPlaying = kRtspPlayStreaming;
    }
    OfferFrame(d, dev, c, cur);
    return true;
}

// Flush, behind and stale rules after a viewer was offered a frame (or saw write readiness).
// false when it was dropped.
bool AfterOffer(StreamDelivery* d, StreamDevice* dev, StreamClient* c, unsigned pos,
                bool set_update)
{
    StreamFlush fl = StreamViewerFlush(dev, c);
    if (fl == StreamFlush::kFailed) {
        if (c->type == kClientTypeMp4) {
            PutLogs("**** <Device> Send(%d) Mp4 Data failed, %s:%d len(%d)\n", c->fd, c->ip,
                    c->port, int(c->out != nullptr ? c->out->bytes : 0));
        } else {
            PutLogs("**** <%s> [%s] Send Client Failed, %s:%d len(%d)\n", KindSender(c->type),
                    LogPeerText(dev->id).c_str(), c->ip, c->port,
                    int(c->out != nullptr ? c->out->bytes : 0));
        }
        StreamDropClientAt(dev, &dev->clientList, pos, true);
        return false;
    }
    if (c->out != nullptr && c->out->behind &&
        MonotonicMs() - c->out->behindSinceMs > int64_t(d->behindMs)) {
        StreamViewerLogClosed(dev, c, "stayed behind");
        StreamDropClientAt(dev, &dev->clientList, pos, true);
        return false;
    }
    if (c->type != kClientTypeMp4 && StreamClientIsStale(c, ClockNow())) {
        StreamViewerLogClosed(dev, c, kStreamStaleWhy);
        StreamDropClientAt(dev, &dev->clientList, pos, set_update);
        return false;
    }
    return true;
}

void Walk(StreamDevice* dev, const StreamFrameIn& in, uint8_t only_type)
{
    // One lock hold covers the caching and all viewers, so the list and the queues cannot change
    // in between. Positions are advanced only past viewers that stay, because removing one moves
    // the next into its place.
    OsaLock lock(&dev->ClientMutex);
    StreamDelivery* d = DeliveryOf(dev);
    FrameRef cur = MakeFrame(in);
    if (only_type == 0 || only_type == kClientTypeApp) {
        // Cached once per frame: the whole walk (or, driven kind by kind, the first kind).
        CacheFrame(d, cur);
    }
    unsigned pos = 0;
    while (pos < dev->clientList.count) {
        auto* c = static_cast<StreamClient*>(list_get_at(&dev->clientList, pos));
        if (c == nullptr || c->type == kClientTypeMp4 ||
            (only_type != 0 && c->type != only_type)) {
            ++pos;
            continue;
        }
        // Checked before anything is queued, so a viewer left over from the slot's former vehicle
        // gets no frame of the new one.
        if (!StreamViewerStillMine(dev, c)) {
            StreamDropForeignViewer(dev, pos);
            continue;
        }
        // Viewers of other channels are offered nothing but still reach AfterOffer, which sends
        // their queued bytes and applies the time limits.
        bool mine = c->channel == in.ch && c->fd > 0;
        if (mine) {
            if (c->type == kClientTypeRtsp) {
                // Video frames alone drive the RTSP dialogue, so its requests are answered at the
                // pace of the video.
                if (in.video && !ServeRtsp(d, dev, c, cur.get(), pos)) {
                    continue;
                }
            } else if ((c->type != kClientTypeWs || c->flag) && KindWants(c->type, in)) {
                StreamViewerOut* out = StreamViewerOutOf(c);
                // The first wanted frame goes through StartViewer, which can replay the cached
                // group; later ones are offered one at a time.
                if (!out->started) {
                    StartViewer(d, dev, c, cur.get());
                } else {
                    OfferFrame(d, dev, c, cur.get());
                }
            }
        }
        if (!AfterOffer(d, dev, c, pos, c->channel == in.ch)) {
            continue;
        }
        ++pos;
    }
}

}  // namespace

// ---- slot handover ----------------------------------------------------------------------------
bool StreamViewerStillMine(StreamDevice* dev, StreamClient* c)
{
    uint32_t gen = dev->nameGen.load();
    // While the slot's generation is unchanged, the answer comes without taking DeviceMutex, which
    // keeps this cheap enough to ask for every frame.
    if (c->checkedGen == gen) {
        return true;
    }
    // The generation is noted before the ids are compared, so a second call would answer true. A
    // caller that gets false has to drop the viewer at once.
    c->checkedGen = gen;
    // A viewer that named no vehicle stays with the slot whichever one it holds.
    if (c->askedId[0] == '\0') {
        return true;
    }
    char id[13];
    {
        // Taken while ClientMutex is held, which sets the order: ClientMutex before DeviceMutex.
        OsaLock lock(&dev->DeviceMutex);
        std::memcpy(id, dev->id, sizeof id);
    }
    return StreamIdMatch(id, c->askedId);
}

void StreamDropForeignViewer(StreamDevice* dev, unsigned pos)
{
    auto* c = static_cast<StreamClient*>(list_get_at(&dev->clientList, pos));
    if (c == nullptr) {
        return;
    }
    PutLogs(
        "**** <Stream> [%s] viewer %s:%d asked for [%s]: the slot went to another vehicle, "
        "closed\n",
        LogPeerText(dev->id).c_str(), c->ip, c->port, c->askedId);
    StreamDropClientAt(dev, &dev->clientList, pos, true);
}

// ---- viewer output --------------------------------------------------------------------------
StreamViewerOut* StreamViewerOutOf(StreamClient* c)
{
    // The record is created when the viewer first needs one. Its RTP numbering starts at a random
    // value, as is usual for RTP.
    if (c->out == nullptr) {
        c->out = new StreamViewerOut();
        c->out->rtpNextSeq = uint16_t(std::rand());
    }
    return c->out;
}

void StreamViewerOutFree(StreamClient* c)
{
    // Unsent items are released with the record. The cleared pointer makes later calls see an
    // empty queue, and a second call does nothing.
    delete c->out;
    c->out = nullptr;
}

bool StreamViewerPending(const StreamClient* c)
{
    return c->out != nullptr && !c->out->items.empty();
}

bool StreamViewerOverBound(StreamDevice* dev, const StreamClient* c)
{
    if (c->out == nullptr) {
        return false;
    }
    StreamDelivery* d = DeliveryOf(dev);
    // This looks at what is already queued and not at the size of the next item, so the queue can
    // pass the limit by one item.
    return c->out->bytes >= size_t(d->queueBytes);
}

// Applies the drop-to-key rule before the data exists, for callers that queue it themselves. The
// limit is tested ahead of the key frame, so a key frame that meets a full queue is dropped too
// and the wait goes on.
bool StreamViewerAdmit(StreamDevice* dev, StreamClient* c, bool video_key)
{
    StreamViewerOut* out = StreamViewerOutOf(c);
    out->dev = dev;
    if (StreamViewerOverBound(dev, c)) {
        if (!out->behind) {
            out->behind = true;
            out->behindSinceMs = MonotonicMs();
            PutLogs(
                "#### <Stream> [%s] viewer %s:%d (%s) falls behind, dropping to the next key "
                "frame\n",
                LogPeerText(dev->id).c_str(), c->ip, c->port, KindSender(c->type));
        }
        out->waitKey = true;
        ++out->dropped;
        return false;
    }
    if (out->waitKey) {
        if (!video_key) {
            ++out->dropped;
            return false;
        }
        out->waitKey = false;
    }
    return true;
}

bool StreamViewerSendControl(StreamDevice* dev, StreamClient* c, const uint8_t* data, size_t len)
{
    if (data == nullptr || len == 0) {
        return true;
    }
    size_t sent = 0;
    if (!StreamViewerPending(c)) {
        if (c->fd <= 0) {
            return false;
        }
        bool failed = false;
        sent = SocketSendAll(c->fd, data, len, 0, &failed);   // what the socket takes now
        if (failed) {
            return false;
        }
        if (sent > 0) {
            StreamClientCountSend(dev, c, int(sent), ClockNow());
        }
        if (sent == len) {
            return true;
        }
    }
    auto rest = std::make_shared<StreamBuf>(data + sent, data + len);
    StreamOutItem item;
    item.buf = std::move(rest);
    Enqueue(StreamViewerOutOf(c), std::move(item));
    // Behind earlier bytes: they go first (and a peer that went away is seen now).
    return sent > 0 || StreamViewerFlush(dev, c) != StreamFlush::kFailed;
}

bool StreamViewerQueueControl(StreamDevice* dev, StreamClient* c, StreamBufRef buf)
{
    if (!buf || buf->empty()) {
        return true;
    }
    // Unlike StreamViewerSendControl, this queues the shared buffer without copying it and then
    // flushes, so earlier items keep their place.
    StreamOutItem item;
    item.buf = std::move(buf);
    Enqueue(StreamViewerOutOf(c), std::move(item));
    return StreamViewerFlush(dev, c) != StreamFlush::kFailed;
}

StreamFlush StreamViewerFlush(StreamDevice* dev, StreamClient* c)
{
    StreamViewerOut* out = c->out;
    if (out == nullptr || out->items.empty()) {
        return StreamFlush::kIdle;
    }
    // Queued data without a valid socket can no longer be delivered, so it counts as a failure and
    // leads to a drop.
    if (c->fd <= 0) {
        return StreamFlush::kFailed;
    }
    time_t now = ClockNow();
    while (!out->items.empty()) {
        StreamOutItem& it = out->items.front();
        size_t size = it.buf->size();
        ssize_t k;
        if (it.rtp) {
            k = SendRtpItem(c->fd, it);
        } else {
            k = send(c->fd, it.buf->data() + it.sent, size - it.sent,
                     MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        if (k > 0) {
            // A partial send leaves the item at the front with its offset moved on, and the next
            // flush continues from that byte.
            it.sent += size_t(k);
            out->bytes -= size_t(k);
            StreamClientCountSend(dev, c, int(k), now);
            if (it.sent >= size) {
                // This destroys the item that the reference points to, so it is not used again in
                // this round.
                out->items.pop_front();
            }
            continue;
        }
        if (k < 0 && errno == EINTR) {
            continue;
        }
        if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The behind state is kept here, because its time runs on until the queue is empty.
            return StreamFlush::kPending;
        }
        return StreamFlush::kFailed;
    }
    out->bytes = 0;
    // The wait for a key frame is not lifted along with it: frames were dropped, so the viewer
    // still needs a new starting point.
    out->behind = false;
    return StreamFlush::kIdle;
}

// ---- the walk -------------------------------------------------------------------------------
void StreamDeliverFrame(StreamDevice* dev, const StreamFrameIn& in)
{
    if (dev == nullptr || in.frame == nullptr || in.payloadLen == 0) {
        return;
    }
    // Type 0 selects all the kinds this walk serves.
    Walk(dev, in, 0);
}

void StreamDeliverKind(StreamDevice* dev, const StreamFrameIn& in, uint8_t type)
{
    if (dev == nullptr || in.frame == nullptr || in.payloadLen == 0) {
        return;
    }
    Walk(dev, in, type);
}

void StreamDeliverFlushAll(StreamDevice* dev)
{
    OsaLock lock(&dev->ClientMutex);
    StreamDelivery* d = DeliveryOf(dev);
    unsigned pos = 0;
    while (pos < dev->clientList.count) {
        auto* c = static_cast<StreamClient*>(list_get_at(&dev->clientList, pos));
        if (c != nullptr && StreamViewerPending(c)) {
            StreamFlush fl = StreamViewerFlush(dev, c);
            if (fl == StreamFlush::kFailed ||
                (c->out->behind &&
                 MonotonicMs() - c->out->behindSinceMs > int64_t(d->behindMs))) {
                if (fl == StreamFlush::kFailed) {
                    PutLogs("**** <%s> [%s] Send Client Failed, %s:%d len(%d)\n",
                            KindSender(c->type), LogPeerText(dev->id).c_str(), c->ip, c->port,
                            int(c->out->bytes));
                } else {
                    StreamViewerLogClosed(dev, c, "stayed behind");
                }
                StreamDropClientAt(dev, &dev->clientList, pos, true);
                continue;
            }
        }
        ++pos;
    }
}

void StreamDeliverStartWaiting(StreamDevice* dev)
{
    OsaLock lock(&dev->ClientMutex);
    if (!dev->delivery) {
        return;   // no frame seen yet: nothing cached
    }
    StreamDelivery* d = DeliveryOf(dev);
    unsigned pos = 0;
    while (pos < dev->clientList.count) {
        auto* c = static_cast<StreamClient*>(list_get_at(&dev->clientList, pos));
        bool kind = c != nullptr && (c->type == kClientTypeApp ||
                                     (c->type == kClientTypeWs && c->flag));
        int ch = kind ? c->channel : -1;
        if (!kind || c->fd <= 0 || (c->out != nullptr && c->out->started) || ch < 0 ||
            ch >= kStreamSockCount || !d->gopOn || !d->gop[ch].valid ||
            d->gop[ch].frames.empty()) {
            ++pos;
            continue;
        }
        if (!StreamViewerStillMine(dev, c)) {
            StreamDropForeignViewer(dev, pos);
            continue;
        }
        // The cache ends with the channel's latest frame: the viewer starts as it would have
        // with that frame.
        StartViewer(d, dev, c, d->gop[ch].frames.back().get());
        if (!AfterOffer(d, dev, c, pos, true)) {
            continue;
        }
        ++pos;
    }
}

void StreamDeliverPendingFds(StreamDevice* dev, std::vector<int>* fds)
{
    fds->clear();
    // The list is a snapshot: once the lock is released a viewer may be dropped and its descriptor
    // closed, so results for these descriptors must be matched against the viewer list again.
    OsaLock lock(&dev->ClientMutex);
    for (unsigned i = 0; i < dev->clientList.count; ++i) {
        auto* c = static_cast<StreamClient*>(list_get_at(&dev->clientList, i));
        if (c != nullptr && c->fd > 0 && StreamViewerPending(c)) {
            fds->push_back(c->fd);
        }
    }
}

void StreamDeliverGopFrames(StreamDevice* dev, int ch, std::vector<StreamGopFrame>* out)
{
    out->clear();
    if (!dev->delivery || ch < 0 || ch >= kStreamSockCount) {
        return;
    }
    const StreamDelivery* d = dev->delivery.get();
    const GopCache& g = d->gop[ch];
    if (!d->gopOn || !g.valid || g.frames.empty() || d->nameGen != dev->nameGen.load()) {
        return;
    }
    out->reserve(g.frames.size());
    for (const FrameRef& f : g.frames) {
        StreamGopFrame gf;
        gf.raw = f->raw;
        gf.video = f->in.video;
        gf.key = f->in.key;
        out->push_back(std::move(gf));
    }
}

void StreamDeliverForget(StreamDevice* dev, int ch)
{
    OsaLock lock(&dev->ClientMutex);
    // Without delivery state there is nothing to forget, and none is created for it. After
    // clearing, the channel is cached again from its next key frame.
    if (!dev->delivery || ch < 0 || ch >= kStreamSockCount) {
        return;
    }
    dev->delivery->gop[ch] = GopCache();
}

// ---- the Part's per-kind senders --------------------------------------------------------------
void StreamSendClient(StreamDevice* dev, const uint8_t* frame, int len, int ch)
{
    // At least one payload byte must follow the head, which also keeps the subtraction below from
    // wrapping.
    if (dev == nullptr || frame == nullptr || len <= int(kFrameHeadSize)) {
        return;
    }
    StreamFrameIn in;
    in.frame = frame;
    in.payloadLen = uint32_t(len) - uint32_t(kFrameHeadSize);
    in.ch = ch;
    in.video = true;
    // Either test is enough to treat the frame as a key frame, which starts a new cached group and
    // ends a viewer's wait.
    in.key = FrameIsKey(frame + kFrameHeadSize, in.payloadLen) ||
             H264FrameHasIdr(frame + kFrameHeadSize, in.payloadLen);
    Walk(dev, in, kClientTypeApp);
}
