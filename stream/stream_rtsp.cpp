// RTSP players on the stream port (the H.264 RTP packetizer is foundation/rtp_h264).
//
// A player connects to the stream port and asks for "video.sdp" with the query of the HTTP-MP4
// requests (deviceid, user, password, channel, spbtime, ...). The listener's text login chain
// ends here: StreamServer_RtspLogin answers the first request at once with the OPTIONS reply,
// checks the rights and either appends the player to the slot's live list as a viewer of type
// 4 or hands the socket to remote playback. From then on the dialogue (DESCRIBE, SETUP, PLAY,
// PAUSE, GET_PARAMETER, TEARDOWN) is served by StreamSendRtspClient on the slot's device
// thread, one pending read per viewer per frame of the viewer's channel. After PLAY, from the
// next frame holding an IDR picture on, every frame goes to the viewer as RTP packets
// interleaved on channel 0 of the RTSP connection. A frame is packetized once; each playing
// viewer gets the same packets renumbered from the process-wide sequence counter.
//
// Sends never block the device thread for long: a viewer whose socket does not take a whole
// frame within kRtspSendBudgetMs is dropped (a player that stops reading costs one such wait).
//
// Threads: the login runs on the listener thread; StreamSendRtspClient on the slot's device
// thread with the slot's ClientMutex held for the whole walk (ClientMutex guards the live list
// and every send to its members). Remote playback calls RtspHandshake and RtspSendFrameH264 on
// its reader threads. The RTP sequence counter is one atomic for the whole process.
//
// Deliberately not done: the handshake never waits for a request (a pending read is tested
// without waiting), the server never looks at the URLs of later requests, and the announced
// address texts are fixed whatever address and port the server has.
#include "stream/stream_rtsp.h"

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "foundation/base64.h"
#include "foundation/bytes.h"
#include "foundation/clock.h"
#include "foundation/text.h"
#include "foundation/log.h"
#include "foundation/config.h"
#include "foundation/database.h"
#include "netsvc/users.h"
#include "stream/stream_internal.h"
#include "stream/stream_web.h"
#include "vcp/bind_manager.h"

namespace {

// ---- request text ------------------------------------------------------------------------------

const void* FindBytes(const char* hay, size_t hay_len, const char* needle)
{
    size_t n = std::strlen(needle);
    if (n == 0 || hay_len < n) {
        return nullptr;
    }
    return memmem(hay, hay_len, needle, n);
}

struct MethodWord {
    const char* word;
    int method;
};
// Search order: the first word found anywhere in the text decides.
constexpr MethodWord kMethodWords[] = {
    {"OPTIONS", kRtspMethodOptions},       {"GET_PARAMETER", kRtspMethodGetParameter},
    {"DESCRIBE", kRtspMethodDescribe},     {"SETUP", kRtspMethodSetup},
    {"PLAY", kRtspMethodPlay},             {"PAUSE", kRtspMethodPause},
    {"TEARDOWN", kRtspMethodTeardown},     {"SET_PARAMETER", kRtspMethodSetParameter},
    {"ANNOUNCE", kRtspMethodAnnounce},
};

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// ---- date text ---------------------------------------------------------------------------------

constexpr const char* kDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// ---- reading -----------------------------------------------------------------------------------

// Reads what is pending on sock without waiting. >0 bytes, 0 nothing pending, -1 closed/failed.
ssize_t ReadPending(int sock, char* buf, size_t cap)
{
    for (;;) {
        ssize_t n = recv(sock, buf, cap, MSG_DONTWAIT);
        if (n > 0) {
            return n;
        }
        if (n == 0) {
            return -1;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return 0;
        }
        return -1;
    }
}

}  // namespace

// ---- request text ----------------------------------------------------------------------------

int RtspFindMethod(const char* text, size_t len)
{
    if (text == nullptr) {
        return kRtspMethodNone;
    }
    for (const MethodWord& m : kMethodWords) {
        if (FindBytes(text, len, m.word) != nullptr) {
            return m.method;
        }
    }
    return kRtspMethodNone;
}

int HttpdParseHeaders(int* seq, const char* text, size_t len)
{
    static constexpr char kKey[] = "cseq: ";
    constexpr size_t kKeyLen = sizeof kKey - 1;
    if (seq == nullptr || text == nullptr) {
        return 0;
    }
    size_t line = 0;
    while (line < len) {
        const char* nl = static_cast<const char*>(memchr(text + line, '\n', len - line));
        size_t end = nl ? size_t(nl - text) : len;
        size_t line_len = end - line;
        if (line_len > 0 && text[end - 1] == '\r') {
            --line_len;
        }
        if (line_len == 0 && nl != nullptr) {
            return 0;  // the empty line ends the head
        }
        if (line_len >= kKeyLen) {
            bool match = true;
            for (size_t i = 0; i < kKeyLen; ++i) {
                if (LowerAscii(text[line + i]) != kKey[i]) {
                    match = false;
                    break;
                }
            }
            if (match) {
                // Decimal digits; overflow is clamped rather than wrapped.
                int64_t v = 0;
                bool neg = false;
                size_t i = line + kKeyLen;
                size_t stop = line + line_len;
                if (i < stop && (text[i] == '-' || text[i] == '+')) {
                    neg = text[i] == '-';
                    ++i;
                }
                for (; i < stop && text[i] >= '0' && text[i] <= '9'; ++i) {
                    if (v < INT32_MAX) {
                        v = v * 10 + (text[i] - '0');
                    }
                }
                if (v > INT32_MAX) {
                    v = INT32_MAX;
                }
                *seq = int(neg ? -v : v);
                return 1;
            }
        }
        if (nl == nullptr) {
            break;
        }
        line = end + 1;
    }
    return 0;
}

// ---- reply texts -------------------------------------------------------------------------------

RtspDate MyRtspDate()
{
    RtspDate d{};
    time_t now = ClockNow();
    struct tm tm_local;
    if (localtime_r(&now, &tm_local) == nullptr) {
        std::snprintf(d.text, sizeof d.text, "%s", kRtspLoginDate);
        return d;
    }
    std::snprintf(d.text, sizeof d.text, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                  kDayNames[tm_local.tm_wday % 7], tm_local.tm_mday,
                  kMonthNames[tm_local.tm_mon % 12], tm_local.tm_year + 1900, tm_local.tm_hour,
                  tm_local.tm_min, tm_local.tm_sec);
    return d;
}

std::string RtspBuildSdp(const uint8_t* sps, int sps_len, const uint8_t* pps, int pps_len,
                         const struct timeval& now)
{
    std::string sps64 = (sps && sps_len > 0) ? Base64Encode(sps, size_t(sps_len)) : "";
    std::string pps64 = (pps && pps_len > 0) ? Base64Encode(pps, size_t(pps_len)) : "";
    char head[512];
    std::snprintf(head, sizeof head,
                  "v=0\r\no=- %ld%06ld %ld%06ld IN IP4 %s\r\ns=RTSP/RTP stream from ZAVE\r\n"
                  "t=0 0\r\na=tool:LIVE555 Streaming Media v2011.05.25\r\na=control:*\r\n"
                  "a=range:npt=0-\r\nm=video 0 RTP/AVP %d\r\nc=IN IP4 0.0.0.0\r\nb=AS:12000\r\n"
                  "a=rtpmap:%d H264/90000\r\n"
                  "a=fmtp:%d packetization-mode=1;profile-level-id=%06X;sprop-parameter-sets=",
                  long(now.tv_sec), long(now.tv_usec), long(now.tv_sec), long(now.tv_usec),
                  kRtspServerAddrText, kRtspPayloadType, kRtspPayloadType, kRtspPayloadType,
                  unsigned(kRtspProfileLevelId));
    std::string sdp = head;
    sdp += sps64;
    sdp += ',';
    sdp += pps64;
    sdp += "\r\na=control:track1\r\n";
    return sdp;
}

std::string RtspBuildReply(int method, const RtspReplyInput& in)
{
    char addr[64];
    std::snprintf(addr, sizeof addr, "%s:%u", kRtspServerAddrText, kRtspServerPortText);
    const char* date = in.date ? in.date : "";
    char buf[1024];
    switch (method) {
    case kRtspMethodOptions:
        std::snprintf(buf, sizeof buf,
                      "RTSP/1.0 200 OK\r\nCSeq: %d\r\nDate: %s\r\nPublic: OPTIONS, DESCRIBE, "
                      "SETUP, TEARDOWN, PLAY, PAUSE, GET_PARAMETER, SET_PARAMETER\r\n\r\n",
                      in.cseq, date);
        return buf;
    case kRtspMethodDescribe: {
        std::string sdp = RtspBuildSdp(in.sps, in.sps_len, in.pps, in.pps_len, in.now);
        std::snprintf(buf, sizeof buf,
                      "RTSP/1.0 200 OK\r\nCSeq: %d\r\nDate: %s\r\nContent-Base: "
                      "rtsp://%s/channels/video%d.sdp/\r\nContent-Type: application/sdp\r\n"
                      "Content-Length: %d\r\n\r\n",
                      in.cseq, date, addr, 1, int(sdp.size()));
        return std::string(buf) + sdp;
    }
    case kRtspMethodSetup:
        std::snprintf(buf, sizeof buf,
                      "RTSP/1.0 200 OK\r\nCSeq: %d\r\nDate: %s\r\nTransport: "
                      "RTP/AVP/TCP;unicast;destination=%s;source=%s;interleaved=%d-%d\r\n"
                      "Session: 1; timeout=60\r\n\r\n",
                      in.cseq, date, kRtspServerAddrText, kRtspServerAddrText, 0, 1);
        return buf;
    case kRtspMethodPlay:
        // RTP-Info tells the sequence number and timestamp of the first packet the player
        // will receive (both url entries carry them, whichever one a player reads).
        std::snprintf(buf, sizeof buf,
                      "RTSP/1.0 200 OK\r\nCSeq: %d\r\nDate: %s\r\nRange: npt=0.000-\r\n"
                      "Session: 1\r\nRTP-Info: url=rtsp://%s/channels/video%d.sdp/track1;"
                      "seq=%u;rtptime=%u;url=rtsp://%s/channels/video%d.sdp/track2;seq=%u;"
                      "rtptime=%u\r\n\r\n",
                      in.cseq, date, addr, 0, unsigned(in.play_seq), unsigned(in.play_rtptime),
                      addr, 1, unsigned(in.play_seq), unsigned(in.play_rtptime));
        return buf;
    case kRtspMethodTeardown:
        std::snprintf(buf, sizeof buf, "RTSP/1.0 200 OK\r\nCSeq: %d\r\nDate: %s\r\n\r\n",
                      in.cseq, date);
        return buf;
    case kRtspMethodPause:  // players wait for this answer before they tear down
    case kRtspMethodGetParameter:
        std::snprintf(buf, sizeof buf,
                      "RTSP/1.0 200 OK\r\nCSeq: %d\r\nDate: %s\r\nSession: 1\r\n\r\n", in.cseq,
                      date);
        return buf;
    default:
        return std::string();
    }
}


// ---- dialogue ----------------------------------------------------------------------------------

int RtspHandshake(int sock, int* method, int* seq, const uint8_t* sps, int sps_len,
                  const uint8_t* pps, int pps_len, int* playing, uint32_t next_rtptime,
                  int next_seq)
{
    if (sock < 1 || method == nullptr || seq == nullptr || playing == nullptr) {
        return kRtspHandshakeIdle;
    }
    char text[kRtspRequestMaxBytes + 1];
    ssize_t n = ReadPending(sock, text, kRtspRequestMaxBytes);
    if (n == 0) {
        return kRtspHandshakeIdle;
    }
    if (n < 0) {
        return kRtspHandshakeClosed;
    }
    text[n] = '\0';
    HttpdParseHeaders(seq, text, size_t(n));
    *method = kRtspMethodNone;
    int m = RtspFindMethod(text, size_t(n));

    RtspDate date = MyRtspDate();
    RtspReplyInput in;
    in.cseq = *seq;
    in.date = date.text;
    in.sps = sps;
    in.sps_len = sps_len;
    in.pps = pps;
    in.pps_len = pps_len;
    in.now = ClockNowTv();
    in.play_seq = next_seq >= 0 ? uint16_t(next_seq) : RtpPeekNextSequence();
    in.play_rtptime = next_rtptime;

    if (m == kRtspMethodNone) {
        if (n >= kRtspJunkReplyMinBytes) {
            // Interleaved RTCP reports and other text without a method word. The answer repeats
            // the sequence of the viewer's last request: players reject a response whose CSeq
            // matches nothing they sent (CSeq 9 only while no request was seen).
            in.cseq = *seq > 0 ? *seq : kRtspJunkReplyCSeq;
            std::string reply = RtspBuildReply(kRtspMethodGetParameter, in);
            RtspSendAll(sock, reply.data(), reply.size(), kRtspSendBudgetMs);
        }
        return kRtspHandshakeServed;
    }
    *method = m;
    std::printf("<%s> Method = %d, seq = %d\n", "RtspProcessMethod", m, *seq);
    std::string reply = RtspBuildReply(m, in);
    if (reply.empty()) {
        std::printf("**** Not Found Method[%d]\n", m);
        return kRtspHandshakeServed;
    }
    int ok = RtspSendAll(sock, reply.data(), reply.size(), kRtspSendBudgetMs);
    switch (m) {
    case kRtspMethodPlay:
        // Also when the reply failed: the next RTP send tells. A repeated PLAY keeps a
        // running stream running.
        if (*playing == 0) {
            *playing = 1;
        }
        break;
    case kRtspMethodTeardown:
        *playing = 0;
        PutLogs("<%s> ---> \n[%s]\n", "RtspProcessMethod", reply.c_str());
        break;
    case kRtspMethodPause:
        *playing = 0;  // a player that paused stops reading; a new PLAY resumes at a key frame
        break;
    default:
        if (ok) {
            std::printf("<%s> ---> \n[%s]\n\n", "RtspProcessMethod", reply.c_str());
        }
        break;
    }
    return kRtspHandshakeServed;
}

// ---- stream-port login -------------------------------------------------------------------------

namespace {

constexpr const char* kLoginTag = "StreamServer_RtspLogin";
constexpr int kRtspChannelDefault = 1;
constexpr int kRtspChannelMax = 8;
constexpr double kPlaybackSpeedMin = -2.0;
constexpr double kPlaybackSpeedMax = 16.0;
constexpr double kPlaybackSpeedBackup = -1.0;
constexpr double kPlaybackSpeedEventClip = -2.0;
constexpr int kBackupMinutesMin = 1;
constexpr int kBackupMinutesMax = 5;
constexpr int kPlaybackStreamType = 3;
constexpr size_t kLoginTextMax = 10240;

std::atomic<int> gRtspStreamIdCounter{1000};

bool TextHas(const char* text, const char* word) { return std::strstr(text, word) != nullptr; }

// Appends an RTSP viewer of type 4 to the slot's live list. Returns the list's new count.
int AddRtspViewer(StreamDevice* dev, int sock, const sockaddr_in* peer, const char* user,
                  int channel, int cseq, const char* asked_id)
{
    StreamClient c = StreamViewerRecord(sock, peer, user, channel, kClientTypeRtsp,
                                        &dev->ClientMutex);
    StrCopyN(c.askedId, asked_id, sizeof c.askedId);
    c.rtspSeq = cseq;
    OsaLock lock(&dev->ClientMutex);
    if (list_append(&dev->clientList, &c) < 0) {
        return -1;
    }
    dev->videoWanted = 1;
    dev->voiceWanted = 1;
    return int(dev->clientList.count);
}

}  // namespace

bool StreamServer_RtspLogin(int sock, uint8_t* buf, const struct sockaddr_in* peer,
                            StreamMgr* mgr)
{
    // The request text starts at buf[0] (the 16 bytes of the head are its first characters).
    char text[kLoginTextMax + 1];
    size_t text_len = buf ? strnlen(reinterpret_cast<const char*>(buf), kLoginTextMax) : 0;
    if (text_len > 0) {
        std::memcpy(text, buf, text_len);
    }
    text[text_len] = '\0';
    PutLogs("<%s> <---\n[%s]\n", kLoginTag,
            LogEscapePeerText(LogMaskSecrets(std::string_view(text, text_len))).c_str());
    if (!TextHas(text, "video.sdp")) {
        PutLogs("**** <%s> Unknown head type \n", kLoginTag);
        close(sock);
        return false;
    }
    char ip[INET_ADDRSTRLEN];
    int port = 0;
    StreamPeerText(peer, ip, &port);

    int seq = 0;
    HttpdParseHeaders(&seq, text, text_len);
    RtspReplyInput in;
    in.cseq = seq;
    in.date = kRtspLoginDate;
    std::string reply = RtspBuildReply(kRtspMethodOptions, in);
    if (RtspSendAll(sock, reply.data(), reply.size(), kRtspSendBudgetMs)) {
        PutLogs("<%s> ---> \n[%s]\n\n", kLoginTag, reply.c_str());
    }

    // The shared parser ends the last query value at the space before " RTSP/".
    StreamUrlParams q;
    StreamRequestURLParse(text, text_len, &q, kRtspChannelDefault);
    PutLogs("<Rtsp> DeviceId[%s], User[%s], Pass[%s], Spbtime[%s] Speed[%f] duration[%d] "
            "streamid[%d] ch[%d] forward[%d]\n",
            q.deviceId, q.user, LogMaskSecret(q.password), q.spbtime, q.speed, q.duration,
            q.streamId, q.channel, q.forward);
    if (q.channel < kRtspChannelDefault || q.channel > kRtspChannelMax) {
        PutLogs("**** <Rtsp> channel[%d] is illegal ... %s:%d\n", q.channel, ip, port);
        q.channel = kRtspChannelDefault;
    }
    if (q.deviceId[0] == '\0' || q.user[0] == '\0' || q.password[0] == '\0') {
        PutLogs("**** <Rtsp> Parameter is illegal\n");
        close(sock);
        return true;
    }
    int admin = 0;
    if (!UserHasDevice(q.user, q.password, q.deviceId, &admin)) {
        PutLogs("**** <Rtsp> user/pass error or none of the devices\n");
        close(sock);
        return true;
    }

    if (q.spbtime[0] == '\0') {
        PutLogs("\nRTSP liveview admin[%d] id[%s] channel[%d]\n\n\n", admin,
                LogPeerText(q.deviceId).c_str(), q.channel);
        // Each slot's live count is read under its ClientMutex (device threads change it).
        int total = mgr != nullptr ? StreamLiveTotal(mgr) : 0;
        StreamDevice* slot = StreamFindSlotById(mgr, q.deviceId, false);
        // A bound vehicle that is not streaming is started for this player, which waits in
        // the slot its login will use (as application and WebSocket viewers do).
        bool bound = mgr != nullptr && total <= kRtspMaxLiveViewers &&
                     (slot == nullptr || !StreamSlotOnline(slot)) &&
                     StreamIdIsBound(mgr, q.deviceId);
        if (slot == nullptr && bound) {
            slot = StreamClaimSilentSlot(mgr, q.deviceId);
        }
        if (slot != nullptr && total <= kRtspMaxLiveViewers) {
            int count = AddRtspViewer(slot, sock, peer, q.user, q.channel, seq, q.deviceId);
            if (count > 0) {
                PutLogs("<Rtsp> Live, Dev[%s] accept client #%d, count[%d], total[%d]\n",
                        LogPeerText(q.deviceId).c_str(), sock, count, total);
                if (bound) {
                    BindControlVideoAudio(q.deviceId, 1, 0, 1);
                }
                return true;
            }
        }
        close(sock);
        PutLogs("**** <Rtsp> Live, Dev[%s] not found, live cnt = [%d]\n",
                LogPeerText(q.deviceId).c_str(), total);
        BindControlVideoAudio(q.deviceId, 1, 0, 1);
        return true;
    }

    if (q.speed < kPlaybackSpeedMin || q.speed > kPlaybackSpeedMax || q.speed == 0) {
        PutLogs("**** <Rtsp> Playback speed[%f] is illegal ... %s:%d\n", q.speed, ip,
                port);
        q.speed = 1;
    }
    if (q.speed == kPlaybackSpeedBackup &&
        (q.duration < kBackupMinutesMin || q.duration > kBackupMinutesMax)) {
        PutLogs("**** <Rtsp> Playback backup duration[%d] is illegal ... %s:%d\n", q.duration,
                ip, port);
        q.duration = 1;
    }
    if (q.streamId == 0) {
        PutLogs("**** <Rtsp> Playback, streamId[%d] is illegal ... %s:%d\n", q.streamId,
                ip, port);
        q.streamId = gRtspStreamIdCounter.fetch_add(1);
    }
    int event_clip = q.speed == kPlaybackSpeedEventClip ? 1 : 0;
    int map_idx = -1;
    const StreamServices& svc = mgr->services;
    if (svc.mapIdx != nullptr) {
        StreamDevice scratch;
        StrCopyN(scratch.id, q.deviceId, sizeof scratch.id);
        map_idx = svc.mapIdx(&scratch, q.spbtime, event_clip);
    }
    if (map_idx < 0 || svc.playbackRequest == nullptr) {
        close(sock);
        PutLogs("**** <Stream> Rtsp Playback, Dev[%s] Can't find idx in RDB, Date(%s) Speed(%f) "
                "Duration(%d) streamId(%d)\n",
                q.deviceId, q.spbtime, q.speed, q.duration, q.streamId);
        return true;
    }
    PutLogs("<Stream> Rtsp Playback, Dev(%s) Date(%s) ch(%d) speed(%f) duration(%d) "
            "streamId(%d) Connected ... %s:%d ... MapIdx(%d)\n",
            q.deviceId, q.spbtime, map_idx, q.speed, q.duration, q.streamId, ip, port,
            map_idx);
    int ch_count = StreamDeviceKeyInt(q.deviceId, "channel", 1);
    svc.playbackRequest(sock, q.streamId, q.deviceId, q.spbtime, map_idx, kPlaybackStreamType,
                        q.speed, q.duration, event_clip, q.channel, ch_count);
    return true;
}

// ---- per-frame service -------------------------------------------------------------------------

void StreamSendRtspClient(StreamDevice* dev, const uint8_t* payload, int len, int ch,
                          uint32_t time_ms, uint32_t ssrc, const uint8_t* sps, int sps_len,
                          const uint8_t* pps, int pps_len)
{
    if (dev == nullptr || payload == nullptr || len <= 0) {
        return;
    }
    // The device thread hands every frame to the one walk (StreamDeliverFrame), which serves
    // the dialogue with the slot's parameter sets; this form serves the RTSP viewers alone.
    StreamBuf frame(kFrameHeadSize, 0);
    frame.insert(frame.end(), payload, payload + len);
    StreamFrameIn in;
    in.frame = frame.data();
    in.payloadLen = uint32_t(len);
    in.ch = ch;
    in.video = true;
    in.key = FrameIsKey(payload, uint32_t(len)) || H264FrameHasIdr(payload, size_t(len));
    in.rtpTimeMs = time_ms;
    in.ssrc = ssrc;
    in.sps = sps;
    in.spsLen = sps_len;
    in.pps = pps;
    in.ppsLen = pps_len;
    StreamDeliverKind(dev, in, kClientTypeRtsp);
}
