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
