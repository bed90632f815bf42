// Stream-port wire heads: Service_Head, DevItem, AppItem, CoverHead, StreamReply and the
// vehicle's FrameHead, each with its encoder and decoder; the resumable frame reader and the
// parameter-set search. Nothing here touches a socket or takes a lock; callers own the buffers.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t kStreamChannelBufferSize = 256 * 1024;
constexpr size_t kStreamPositionTrailerSize = 80;
constexpr size_t kStreamParamSetRoom = 64;
constexpr int kStreamReplyAccepted = 128;
constexpr int kStreamReplyRefused = 130;
constexpr uint32_t kServiceTypeCar = 1;
constexpr uint32_t kServiceTypeApp = 2;

// ---- wire heads (all integers 32-bit little-endian, texts NUL-padded) ----------------------
constexpr size_t kServiceHeadSize = 16;
constexpr size_t kDevItemSize = 148;     // including its Service_Head
constexpr size_t kAppItemSize = 180;     // including its Service_Head
constexpr size_t kCoverHeadSize = 48;    // the first 16 bytes were read as a Service_Head
constexpr size_t kStreamReplySize = 16;
constexpr size_t kFrameHeadSize = 36;
constexpr uint32_t kFramePayloadMax = 262028;
static_assert(kFrameHeadSize + kFramePayloadMax + kStreamPositionTrailerSize ==
              kStreamChannelBufferSize);

// Service_Head: 0 magic "3GTX" (ignored on receipt), 4 version "V100" (ignored), 8 type,
// 12 length of the item that follows (132 DevItem, 164 AppItem; ignored on receipt).
struct ServiceHead {
    char magic[4] = {'3', 'G', 'T', 'X'};
    char version[4] = {'V', '1', '0', '0'};
    uint32_t type = 0;
    uint32_t length = 0;
};
void ServiceHeadEncode(const ServiceHead& h, uint8_t out[kServiceHeadSize]);
ServiceHead ServiceHeadDecode(const uint8_t in[kServiceHeadSize]);

// DevItem (vehicle login): 0 Service_Head type 1, 16 id[64], 80 user[32], 112 password[32],
// 144 b144, 145 b145, 146 channel (0-9), 147 b147.
struct DevItem {
    ServiceHead head;
    char id[65] = {};
    char user[33] = {};
    char password[33] = {};
    uint8_t b144 = 0;
    uint8_t b145 = 0;
    uint8_t channel = 0;
    uint8_t b147 = 0;
};
void DevItemEncode(const DevItem& d, uint8_t out[kDevItemSize]);
DevItem DevItemDecode(const uint8_t in[kDevItemSize]);

// AppItem (application viewer): 0 Service_Head type 2, 16 name[32], 48 password[32],
// 80 user id[32], 112 device id[32], 144 playback text[33], 177 source, 178 channel, 179 b179.
struct AppItem {
    ServiceHead head;
    char name[33] = {};
    char password[33] = {};
    char user_id[33] = {};
    char device_id[33] = {};
    char playback[34] = {};
    uint8_t source = 0;     // 1 live video, 2 or 19 listen, 33 talk
    uint8_t channel = 0;
    uint8_t b179 = 0;
};
void AppItemEncode(const AppItem& a, uint8_t out[kAppItemSize]);
AppItem AppItemDecode(const uint8_t in[kAppItemSize]);

// CoverHead (clip upload): 0 device id[24], 24 begin, 28 end, 32 serial, 36 kind, 37 pad[3],
// 40 file size, 44 time-zone bias (signed seconds).
struct CoverHead {
    char device_id[25] = {};
    uint32_t begin = 0;
    uint32_t end = 0;
    uint32_t serial = 0;
    uint8_t kind = 0;       // 1 or 4 video clip, 5 event range
    uint32_t file_size = 0;
    int32_t tz_bias = 0;
};
void CoverHeadEncode(const CoverHead& c, uint8_t out[kCoverHeadSize]);
CoverHead CoverHeadDecode(const uint8_t in[kCoverHeadSize]);

// StreamReply: 0 "3GTX", 4 "V100", 8 result (128 accepted, 130 refused), 12 zero.
void StreamReplyEncode(uint32_t result, uint8_t out[kStreamReplySize]);
// Result of a received reply, or -1 when the magic is not "3GTX".
int64_t StreamReplyDecode(const uint8_t in[kStreamReplySize]);

// FrameHead (precedes every frame from a vehicle): 0 lead[8] (passed on unchanged), 8 sequence
// (overwritten by the server), 12 capture seconds, 16 payload length (1-262028), 20 b20,
// 21 content kind (clip uploads: 1/2 media, 4 GPS), 22 channel (1-8), 23 b23, 24 type 'V'/'A',
// 25 codec (5 G.711, 8 AAC), 26 frame rate, 27 b27, 28 capture microseconds, 32 tail[4].
struct FrameHead {
    uint8_t lead[8] = {};
    uint32_t seq = 0;
    uint32_t sec = 0;
    uint32_t length = 0;
    uint8_t b20 = 0;
    uint8_t content = 0;
    uint8_t channel = 0;
    uint8_t b23 = 0;
    uint8_t type = 0;
    uint8_t codec = 0;
    uint8_t fps = 0;
    uint8_t b27 = 0;
    uint32_t usec = 0;
    uint8_t tail[4] = {};
};
void FrameHeadEncode(const FrameHead& f, uint8_t out[kFrameHeadSize]);
FrameHead FrameHeadDecode(const uint8_t in[kFrameHeadSize]);
// Writes seq into an encoded head in place (offset 8).
void FrameHeadSetSeq(uint8_t head[kFrameHeadSize], uint32_t seq);
// Frame rate as used by the server: 0 -> 1, above 29 -> 30.
int FrameRateClamp(int fps);
// True for a video payload whose fifth byte is 0x67 (SPS first: a key frame).
bool FrameIsKey(const uint8_t* payload, uint32_t len);

// Resumable reader of one channel's frames: feed bytes as they arrive. Never touches a socket.
enum class FrameReadStatus { kNeedMore, kFrame, kBadSize };
struct FrameReader {
    uint32_t have = 0;          // bytes of the current head + payload held in buf
    bool head_done = false;
    FrameHead head;
    uint32_t need() const;      // bytes still missing for the current head or frame
};
// Takes up to n bytes from data into buf (capacity kStreamChannelBufferSize) and reports
// *used. kFrame: buf holds head + payload (36 + head.length bytes); call FrameReaderReset
// before feeding the next frame. kBadSize: the head's length is 0 or above 262028.
FrameReadStatus FrameReaderFeed(FrameReader* r, uint8_t* buf, const uint8_t* data, size_t n,
                                size_t* used);
void FrameReaderReset(FrameReader* r);
// Zero-copy form: the caller has already put n bytes (at most need()) at buf + have.
FrameReadStatus FrameReaderAdvance(FrameReader* r, const uint8_t* buf, size_t n);

// Finds SPS and PPS in a key frame: 1 found (copied, lengths 1-64), 0 not found.
int FrameFindParamSets(const uint8_t* payload, uint32_t len, uint8_t sps[kStreamParamSetRoom],
                       uint32_t* sps_len, uint8_t pps[kStreamParamSetRoom], uint32_t* pps_len);
extern const uint8_t kDefaultSps[9];
extern const uint8_t kDefaultPps[4];

