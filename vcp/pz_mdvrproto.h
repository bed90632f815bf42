// Vehicle link wire formats and the bound-device table types.
//
// Two dialects share the UDP heartbeat port: VCP text ("VCP\nL:%d\n..." lines) and binary MDVR
// packets (a 20-byte MdvrHead "MDVR" "V103" seq type length, then a body; integers 32-bit
// little-endian, texts NUL-padded). Every VCP message is converted to the equivalent MDVR
// packet so one set of handlers serves both. The bound-device table is a list of BindDevice
// records (at most 60) guarded by the bind manager's BindMutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <netinet/in.h>
#include <string>
#include <vector>

#include "monitor/app_eventnotify.h"

constexpr size_t kMdvrHeadSize = 20;
constexpr int kMaxBindDevices = 60;
constexpr size_t kVcpBufferSize = 256 * 1024;

// MDVR packet types.
enum MdvrType : uint32_t {
    kMdvrHeartBeat = 4096,
    kMdvrGpsResend = 4101,
    kMdvrEventNotify = 4099,
    kMdvrDevInfoResp = 8197,
    kMdvrFwResp = 12,
    kMdvrChannelConfig = 4107,
    kMdvrParamText = 40,
    kMdvrStreamCtrl = 4098,
    kMdvrSetParam = 4100,
    kMdvrGetFwVersion = 11,
    kMdvrSetFwUrl = 13,
    kMdvrUploadReq = 37,
    kMdvrUploadResp = 38,
    kMdvrSetParamText = 39,
    kMdvrGetFileList = 2,
};

struct MdvrHead {
    char magic[4] = {'M', 'D', 'V', 'R'};
    char version[4] = {'V', '1', '0', '3'};
    uint32_t seq = 0;
    uint32_t type = 0;
    uint32_t length = 0;
};
void MdvrHeadEncode(const MdvrHead& h, uint8_t out[kMdvrHeadSize]);
MdvrHead MdvrHeadDecode(const uint8_t in[kMdvrHeadSize]);

// Heartbeat body (packet offsets 20..127), decoded.
struct HeartbeatBody {
    char id[13] = {};
    uint8_t itv = 0;
    uint8_t loss = 0;
    uint8_t acc = 0;
    uint8_t ch_cnt = 0;
    uint8_t g = 0;            // 'G'
    uint8_t gps_kind = 0;     // 'R' RMC sentence, 'J' alternative line
    uint8_t gps_present = 0;
    uint16_t voltage = 0;     // tenths of a volt
    uint32_t dev_time = 0;
    char gps[81] = {};        // 80-byte text field
};

struct BindDevice {
    time_t lastSeen = 0;
    time_t videoAskTime = 0;
    time_t eventAskTime = 0;
    time_t eventResumeTime = 0;
    MdvrHead lastHead;
    HeartbeatBody beat;       // gps replaced only by a valid position
    uint8_t eventMark = 0;
    time_t lastEventTime = 0;
    sockaddr_in peerAddr{};
    time_t lastCmdTime = 0;
    time_t lastStreamCmdTime = 0;
    int32_t fwResult = 0;
    char fwVersion[129] = {};
    int64_t tzOffset = -1;
    time_t coverRefTime = 0;
    int32_t covering = 0;
    PushRecord pushEvent;
    int32_t channelCount = 0;
    int32_t chBps[9] = {};
    int32_t chFps[9] = {};
    int32_t chResolution[9] = {};
    int32_t chPicLevel[9] = {};
    int32_t talkActive = 0;
    int32_t defaultsSent = 0;
    int32_t paramsReceived = 0;
    int32_t isVcp = 0;
    int32_t fwUrlSent = 0;
    int32_t eventMode = 0;
    time_t fileListTime = 0;
    time_t fileListBegin = 0;
};

// One queued command: the device id and the first 184 bytes of the MDVR packet.
struct BindCommand {
    char id[12] = {};
    uint8_t packet[512] = {};
};

struct BindEvent {
    char id[16] = {};
    int32_t code = 0;
    int32_t reserved = 0;
    time_t received = 0;
    uint32_t serial = 0;
    int32_t detail = 0;
};

// ---- packet sizes (head included) -------------------------------------------------------
constexpr size_t kGpsTextSize = 80;
constexpr size_t kMdvrIdSize = 12;
constexpr size_t kHeartbeatPacketSize = 128;    // body 108
constexpr size_t kGpsResendPacketSize = 124;    // body 104
constexpr size_t kEventPacketSize = 128;        // body 108
constexpr size_t kVersionPacketSize = 156;      // body 136 (8197 and 12)
constexpr size_t kChannelPacketSize = 64;       // body 44 (4107 and 4100)
constexpr size_t kStreamCtrlPacketSize = 184;   // body 164 (4098)
constexpr size_t kGetFwPacketSize = 184;        // body 164 (11)
constexpr size_t kSetFwUrlPacketSize = 152;     // body 132 (13)
constexpr size_t kUploadReqPacketSize = 180;    // body 160 (37)
constexpr size_t kCommandCopySize = 184;        // bytes of a packet kept in a BindCommand
constexpr size_t kFwUrlSize = 128;
constexpr size_t kFwVersionSize = 128;

// ---- bodies ------------------------------------------------------------------------------
// Decoders take the whole received packet (head included) and its real length; a field that
// lies past the end of the datagram reads as zero. Encoders write a whole packet (head with
// length = packet size) into out, which must hold the packet size, and return that size.
struct GpsResendBody {
    char id[13] = {};
    uint8_t g = 0;
    uint8_t gps_kind = 0;
    uint8_t gps_present = 0;
    uint32_t time = 0;
    char gps[81] = {};
};

struct EventBody {
    char id[13] = {};
    uint32_t time = 0;
    uint32_t type = 0;
};

struct VersionReplyBody {
    int32_t result = 0;
    char version[129] = {};
};

struct ChannelConfigBody {
    char id[13] = {};
    uint8_t channel = 0;     // index; 4100 carries the channel number minus one
    uint8_t resolution = 0;
    uint8_t fps = 0;
    uint8_t pic_level = 0;
    uint32_t bps = 0;        // bits per second
};

struct StreamCtrlBody {
    char id[13] = {};
    uint8_t modes[8] = {};   // channels 1..8
    uint8_t audio = 0;       // 2 on, 0 off
    uint8_t reboot = 0;
    uint8_t talk = 0;
    uint32_t stream_port = 0;
    char wan[21] = {};
};

struct UploadReqBody {
    uint32_t begin = 0;
    uint32_t end = 0;
    int32_t tz = 28800;
    int32_t kind = 0;        // 4 clip, 5 or 8 event range
    uint16_t channel = 0;
    char wan[21] = {};
    uint16_t stream_port = 0;
};

HeartbeatBody HeartbeatDecode(const uint8_t* pkt, size_t len);
GpsResendBody GpsResendDecode(const uint8_t* pkt, size_t len);
EventBody EventDecode(const uint8_t* pkt, size_t len);
VersionReplyBody VersionReplyDecode(const uint8_t* pkt, size_t len);
ChannelConfigBody ChannelConfigDecode(const uint8_t* pkt, size_t len);
StreamCtrlBody StreamCtrlDecode(const uint8_t* pkt, size_t len);
UploadReqBody UploadReqDecode(const uint8_t* pkt, size_t len);
// Head of a received packet (missing bytes read as zero).
MdvrHead MdvrHeadDecodeN(const uint8_t* pkt, size_t len);

size_t HeartbeatEncode(uint32_t seq, const HeartbeatBody& b, uint8_t* out);
size_t GpsResendEncode(uint32_t seq, const GpsResendBody& b, uint8_t* out);
size_t EventEncode(uint32_t seq, const EventBody& b, uint8_t* out);
// type 8197 or 12
size_t VersionReplyEncode(uint32_t seq, uint32_t type, const VersionReplyBody& b, uint8_t* out);
// type 4107 or 4100
size_t ChannelConfigEncode(uint32_t seq, uint32_t type, const ChannelConfigBody& b,
                           uint8_t* out);
size_t StreamCtrlEncode(uint32_t seq, const StreamCtrlBody& b, uint8_t* out);
size_t GetFwEncode(uint32_t seq, const char* id, uint8_t* out);
size_t SetFwUrlEncode(uint32_t seq, const char* url, uint8_t* out);
size_t UploadReqEncode(uint32_t seq, const UploadReqBody& b, uint8_t* out);
// Parameter text packet (types 40, 39, 2): head + text; length field = text length + 20.
// Returns the packet size, or 0 when out_size is too small.
size_t ParamTextEncode(uint32_t seq, uint32_t type, const char* text, size_t text_len,
                       uint8_t* out, size_t out_size);

// ---- VCP text ----------------------------------------------------------------------------
enum class VcpName : uint8_t { kNone, kHb, kRs, kEv, kA01, kA04, kA05, kA06, kA08, kA09, kA10 };

// Result of parsing one VCP datagram. Values are (offset, length) into the parse buffer.
struct VcpMessage {
    bool has[26] = {};
    uint32_t off[26] = {};
    uint32_t len[26] = {};
    uint32_t payloadOff = 0;   // text after the line that ends the Z line
    uint32_t payloadLen = 0;
    VcpName name = VcpName::kNone;
    char nameText[8] = {};     // for logs
};

// True when the datagram is VCP (first three bytes "VCP").
bool VcpIsVcp(const uint8_t* data, size_t len);
// Parses the datagram held in buf[0, len). buf must have room for cap >= len + 8 bytes; the
// bytes from len on are zeroed here (the "zeroed buffer" the rules speak of), the line feeds
// of the head are replaced by NULs as lines are taken. Returns true when the message has a
// known M name.
bool VcpParse(uint8_t* buf, size_t len, size_t cap, VcpMessage* msg);
// The value of key (capital letter) cut to out_size-1, "" when absent. Returns presence.
bool VcpValue(const uint8_t* buf, const VcpMessage& m, char key, char* out, size_t out_size);
// Decimal value of key; 0 when absent or not a number (leading digits count, like atoi).
int64_t VcpNumber(const uint8_t* buf, const VcpMessage& m, char key);
// "VCP\nL:%d\n%s" around body.
std::string VcpFrame(const std::string& body);
// The acknowledgement of a hb/rs/ev message with an A line; "" when none is due.
std::string VcpBuildAck(const uint8_t* buf, const VcpMessage& m);
// The RMC sentence made of T and P ("" without a P line), cut to 80 bytes.
std::string VcpComposeRmc(int64_t t, const char* p_value);

// Conversion of a parsed message into its MDVR packet. otext receives the O value (at most 127
// characters). Returns the packet type (packet filled), 0 when the message converts to nothing
// (A04 or unknown).
uint32_t VcpToMdvr(const uint8_t* buf, size_t len, const VcpMessage& m,
                   std::vector<uint8_t>* packet, char otext[128]);

// Fixed VCP texts the server sends.
inline constexpr const char* kVcpA01 = "VCP\nL:5\nM:A01";
inline constexpr const char* kVcpA06 = "VCP\nL:5\nM:A06";
inline constexpr const char* kVcpA07 = "VCP\nL:5\nM:A07";
inline constexpr const char* kVcpA08 = "VCP\nL:14\nM:A08\nZ:\n[all]";
inline constexpr const char* kVcpA02Off = "VCP\nL:16\nM:A02\nV:00000000";
// The K value of every upload request (nothing reads it back).
constexpr int kVcpUploadKValue = 100;
std::string VcpA02On(const char* wan, int port);
std::string VcpA04(long begin, long end);
std::string VcpA05(const char* url);
std::string VcpA09(const char* text);
std::string VcpA10(int kind, long begin, long end, const char* wan, int port);

// NMEA checksum of the characters between "$" and "*" of s (or the end).
uint8_t NmeaChecksum(const char* s);
// Length of the id when it has 8 to 12 characters, else 0 (never reads past 16 bytes).
size_t DeviceIdValidLen(const char* id);

int DeviceComparator(const void* key, const void* el);
int CommandComparator(const void* key, const void* el);
int EventComparator(const void* key, const void* el);
size_t DeviceMeter(const void* el);
size_t CommandEntryMeter(const void* el);
size_t EventEntryMeter(const void* el);
int StrFindLineEnd(const char* s);

// True when two device ids are the same vehicle: first 12 characters equal, or failing that
// the first 8 (the stream side's slot rule).
bool DeviceIdMatch(const char* a, const char* b);
