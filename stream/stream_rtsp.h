// RTSP on the stream port: the login of RTSP players ("video.sdp"), the per-frame RTSP dialogue
// served on the device thread, and the H.264 RTP packetizer (RFC 6184, RTP interleaved in the
// RTSP connection, RFC 2326 section 10.12). Remote playback uses the handshake and the packetizer
// for its RTSP receivers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/time.h>

#include "foundation/rtp_h264.h"

struct sockaddr_in;
struct StreamMgr;
struct StreamDevice;

// ---- fixed values of the dialogue ------------------------------------------------------------
constexpr int kRtspPayloadType = kRtpH264PayloadType;
constexpr int kRtspProfileLevelId = 0x4D001E;
constexpr const char* kRtspServerAddrText = "192.168.22.63";  // announced whatever the real one
constexpr unsigned kRtspServerPortText = 8900;
constexpr const char* kRtspLoginDate = "Mon, 04 Jun 2018 23:16:04 GMT";
constexpr size_t kRtspRequestMaxBytes = 500;    // one read of pending request bytes
constexpr int kRtspJunkReplyMinBytes = 53;      // unrecognised reads this long get CSeq 9
constexpr int kRtspJunkReplyCSeq = 9;          // ... while the viewer sent no CSeq yet
constexpr int kRtspViewerType = 4;              // StreamClient type of an RTSP viewer
constexpr int kRtspMaxLiveViewers = 100;        // live total (all slots) still accepted

// Method numbers; the first word found in this search order wins: OPTIONS, GET_PARAMETER,
// DESCRIBE, SETUP, PLAY, PAUSE, TEARDOWN, SET_PARAMETER, ANNOUNCE.
enum RtspMethod : int {
    kRtspMethodNone = 0,
    kRtspMethodOptions = 3,
    kRtspMethodDescribe = 4,
    kRtspMethodSetup = 5,
    kRtspMethodPlay = 6,
    kRtspMethodPause = 7,
    kRtspMethodTeardown = 8,
    kRtspMethodGetParameter = 9,
    kRtspMethodSetParameter = 10,
    kRtspMethodAnnounce = 11,
};

// ---- request text (pure) ---------------------------------------------------------------------
// Method number of a received text of len bytes (may hold NULs and interleaved binary data).
int RtspFindMethod(const char* text, size_t len);
// Value of the first line starting "CSeq: " (any letter case, one space) before the empty line,
// as a decimal number, into *seq. 1 when found, 0 otherwise (*seq untouched).
int HttpdParseHeaders(int* seq, const char* text, size_t len);

// ---- reply texts (pure) ----------------------------------------------------------------------
struct RtspDate {
    char text[64];
};
// The current local time as "%a, %d %b %Y %H:%M:%S GMT" (English names), in storage of the call.
RtspDate MyRtspDate();
// The DESCRIBE body, with now as session id and version and the SPS/PPS in Base64.
std::string RtspBuildSdp(const uint8_t* sps, int sps_len, const uint8_t* pps, int pps_len,
                         const struct timeval& now);
// What a reply must say beyond the method.
struct RtspReplyInput {
    int cseq = 0;
    const char* date = "";
    const uint8_t* sps = nullptr;
    int sps_len = 0;
    const uint8_t* pps = nullptr;
    int pps_len = 0;
    struct timeval now {};       // SDP session id and version
    uint16_t play_seq = 0;       // RTP-Info: sequence number of the first packet after PLAY
    uint32_t play_rtptime = 0;   // RTP-Info: its timestamp
};
// The reply text of method; "" for the methods that get none (SET_PARAMETER, ANNOUNCE). PAUSE
// is answered like GET_PARAMETER.
std::string RtspBuildReply(int method, const RtspReplyInput& in);

// ---- dialogue ----------------------------------------------------------------------------
enum RtspHandshakeResult : int {
    kRtspHandshakeIdle = 0,      // nothing pending
    kRtspHandshakeServed = 1,    // one pending read was handled
    kRtspHandshakeClosed = -1,   // the peer closed the connection or the read failed
};
// Serves at most one pending request on sock without waiting: reads what is pending (at most
// kRtspRequestMaxBytes), updates *seq and *method, answers, and sets or clears *playing
// (PLAY sets 1; PAUSE and TEARDOWN clear it).
// next_rtptime: the RTP timestamp of the frame the viewer gets next (RTP-Info of PLAY).
int RtspHandshake(int sock, int* method, int* seq, const uint8_t* sps, int sps_len,
                  const uint8_t* pps, int pps_len, int* playing, uint32_t next_rtptime = 0);

// ---- stream-port integration ---------------------------------------------------------------
// The last login of the chain: false when text is not an RTSP request for "video.sdp" (the
// connection is closed), true when the player was answered and kept, refused or handed over.
// buf holds the request text read by the first text login (NUL-terminated).
bool StreamServer_RtspLogin(int sock, uint8_t* buf, const struct sockaddr_in* peer,
                            StreamMgr* mgr);
// Per video frame of channel ch, on the slot's device thread: serves one pending request of
// each RTSP viewer of ch and sends the frame to those that play. Takes the slot's ClientMutex.
void StreamSendRtspClient(StreamDevice* dev, const uint8_t* payload, int len, int ch,
                          uint32_t time_ms, uint32_t ssrc, const uint8_t* sps, int sps_len,
                          const uint8_t* pps, int pps_len);
