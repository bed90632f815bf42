// HTTP-MP4 ("video.cgi") and WebSocket ("ws.cgi") delivery on the stream port.
//
// Browsers ask the stream port for
//   GET /video.cgi?deviceid=ID&user=U&password=P&channel=N HTTP/1.1   -> endless fragmented MP4
//       (audio track: the vehicle's AAC, or its G.711 as Opus or silent AAC: mp4/live_audio.h)
//   GET /ws.cgi?deviceid=ID&user=U&password=P&channel=N HTTP/1.1      -> WebSocket, one binary
//       message per H.264 access unit (Annex B, as the vehicle sent it) or audio frame
// (spbtime=... adds a recording request, handed to remote playback when it is linked).
//
// The listener calls the two logins in its text chain; the device thread calls the two senders
// for every frame; each takes the slot's ClientMutex itself. Releasing a dropped HTTP-MP4
// viewer's writer is done by StreamDropClientAt (Mp4Quit on its session).
//
// WebSocket framing and scrambling (and their two settings): foundation/websocket.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

#include "foundation/websocket.h"
#include "stream/stream_internal.h"

constexpr int kWebSendLimitMs = 10000;       // one send to a browser (never-reading browsers)
constexpr int kWebRequestReadBytes = 10240;  // text request behind the first 16 bytes
constexpr int kWebRequestReadUs = 10000;
constexpr size_t kSilentAacBytes = 512;
constexpr uint32_t kLiveAudioRateHz = 8000;

// Query parameters of a video.cgi / ws.cgi (and RTSP) request.
struct StreamUrlParams {
    char deviceId[13] = {};
    char user[32] = {};
    char password[32] = {};
    char spbtime[21] = {};  // empty = live
    float speed = 0;
    int duration = 0;
    int streamId = 0;
    int channel = 0;        // the caller's default when the query has none
    int forward = 0;
};

// Parses the query of the request line in text[0..len). Keys are recognised right after "?"
// or "&", each once (its first occurrence); a value ends at "&" or at the space before
// " HTTP/" / " RTSP/"; a value without either terminator, or longer than its field, is not
// taken. Text values have their %XX escapes decoded (a decoded NUL refuses the value). Numbers
// out of the int range are not taken. false when the line has no "?".
bool StreamRequestURLParse(const char* text, size_t len, StreamUrlParams* out,
                           int default_channel);

// Login handlers of the text chain (see stream_manager.h). Mp4Login reads the rest of the
// request (up to 10240 bytes within 10 ms, stopping at the end of the head) into buf behind
// the 16 bytes and NUL-terminates it; WsLogin searches that text.
bool StreamServer_Mp4Login(int sock, uint8_t* buf, const sockaddr_in* peer, StreamMgr* mgr);
bool StreamServer_WsLogin(int sock, uint8_t* buf, const sockaddr_in* peer, StreamMgr* mgr);

// Fan-out, called by the device thread for each frame (frame = FrameHead + payload).
void StreamSendClientMp4(StreamDevice* dev, const uint8_t* frame, int payload_len, int key,
                         int audio, int fps, int ch, int duration_ms);
void StreamSendWSClient(StreamDevice* dev, const uint8_t* payload, int len, int ch, int audio,
                        int codec);
// The MP4 writer's output for an HTTP-MP4 viewer (arg: its StreamClient in the live list).
int Mp4StreamCallback(int session, int kind, const uint8_t* data, int len, void* arg);
// Starts the HTTP-MP4 viewers that joined since their channel's last frame from its GOP cache
// at once (the device thread calls it when a login woke it); others wait for the channel's next
// frame as before. Takes the slot's ClientMutex.
void StreamMp4StartWaiting(StreamDevice* dev);

// The 512-byte ADTS AAC-LC 8 kHz mono frame of silence fed to HTTP-MP4 viewers whose vehicle
// sends no AAC audio.
const uint8_t* SilentAacFrame();

