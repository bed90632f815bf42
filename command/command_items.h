// Payload records of the command port: the request forms and reply items of every command.
// One encode/decode pair per record; structs hold host values. Integers 32-bit little-endian
// unless a width is given, texts NUL-padded, doubles IEEE-754 little-endian. Layout tables sit
// above each encoder in command_items.cpp. Nothing here touches a socket.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t kDevInfoItemSize = 296;     // APP_DevInfoItem
constexpr size_t kCtrlItemSize = 84;         // CtrlItem
constexpr size_t kEventItemSize = 656;       // APP_EventItem
constexpr size_t kPZDeviceInfoSize = 176;    // PZDeviceInfo
constexpr size_t kFormQItemSize = 80;        // APP_FORM_QItem
constexpr size_t kSearchEventItemSize = 84;  // APP_SearchQueryEventItem
constexpr size_t kGpsTrackItemSize = 140;
constexpr size_t kGpsDeviceItemSize = 80;
constexpr size_t kEventDeviceItemSize = 12;
constexpr size_t kEventRecordSize = 56;
constexpr size_t kFenceEventRecordSize = 176;
constexpr size_t kRecordDayMapSize = 1456;
constexpr size_t kDayMinutes = 1440;
constexpr size_t kClientEventNoticeSize = 56;
constexpr size_t kUserRecordSize = 172;
constexpr size_t kServerInfoSize = 116;
constexpr size_t kDeviceInfoExSize = 200;
constexpr size_t kFwUrlItemSize = 196;
constexpr size_t kRemoteLogItemSize = 28;
constexpr int kEventFlagCount = 21;

// APP_DevInfoItem: one device of a device list (and the form whose device id filters).
struct DevInfoItem {
    char id[13] = {};
    char vehicleId[33] = {};
    char driver[33] = {};
    uint32_t channels = 0;
    uint32_t time = 0;
    uint32_t time2 = 0;  // offset 144
    char position[129] = {};
    uint8_t allForm = 0;     // offset 280
    uint8_t onlineForm = 0;  // offset 281
    uint8_t talk = 0;        // offset 282
    int16_t voltage = 0;     // offset 290
    uint32_t online = 0;     // offset 292
};
void DevInfoItemEncode(const DevInfoItem& d, uint8_t out[kDevInfoItemSize]);
DevInfoItem DevInfoItemDecode(const uint8_t in[kDevInfoItemSize]);

// CtrlItem: Control Device request and reply. Bytes 20..71 are echoed as received.
struct CtrlItem {
    uint32_t unused0 = 0;
    uint32_t code = 0;
    char id[13] = {};
    uint8_t echo[52] = {};
    uint32_t channel = 0;
    uint32_t value = 0;
    uint32_t port = 0;
};
void CtrlItemEncode(const CtrlItem& c, uint8_t out[kCtrlItemSize]);
CtrlItem CtrlItemDecode(const uint8_t in[kCtrlItemSize]);

// APP_EventItem: Query Event request (sequence) and reply items.
struct EventItem {
    uint64_t sequence = 0;
    uint32_t time = 0;
    char id[13] = {};     // first 12 bytes of the queued event
    uint32_t marker = 0;  // 1 in replies
    uint32_t flags[kEventFlagCount] = {};
};
void EventItemEncode(const EventItem& e, uint8_t out[kEventItemSize]);
EventItem EventItemDecode(const uint8_t in[kEventItemSize]);

// PZDeviceInfo: one registry edit item (type 0 register, 1 unregister, 2 edit, 3 playback
// position, 5 read settings).
struct PZDeviceInfo {
    uint32_t type = 0;
    char id[13] = {};
    char vehicleId[33] = {};
    char driver[33] = {};
    uint8_t channels = 0;
    uint8_t recVideo = 0;
    uint8_t recAudio = 0;
    char position[81] = {};
    uint8_t result = 0;
    uint8_t resolution = 0;
    uint8_t fps = 0;
    uint8_t picLevel = 0;
    uint8_t reserved = 0;
    uint32_t kbps = 0;
    uint32_t playbackClient = 0;
};
void PZDeviceInfoEncode(const PZDeviceInfo& p, uint8_t out[kPZDeviceInfoSize]);
PZDeviceInfo PZDeviceInfoDecode(const uint8_t in[kPZDeviceInfoSize]);

// APP_FORM_QItem (80 bytes) and APP_SearchQueryEventItem (84 bytes) share this view; filter
// is only in the 84-byte form. Unread bytes are kept for a faithful re-encode.
struct QueryForm {
    uint32_t lead = 0;  // offset 0, not read
    char id[65] = {};
    uint32_t start = 0;
    uint32_t end = 0;
    uint32_t filter = 0;  // 84-byte form, offset 76
    uint32_t tail = 0;    // offset 76 (80-byte form) / 80 (84-byte form), not read
};
void FormQItemEncode(const QueryForm& f, uint8_t out[kFormQItemSize]);
QueryForm FormQItemDecode(const uint8_t in[kFormQItemSize]);
void SearchEventItemEncode(const QueryForm& f, uint8_t out[kSearchEventItemSize]);
QueryForm SearchEventItemDecode(const uint8_t in[kSearchEventItemSize]);

// Reply items of the record queries.
void GpsTrackItemEncode(const char* nmea, uint8_t out[kGpsTrackItemSize]);
void GpsDeviceItemEncode(const char* vehicle_id, const char* device_id,
                         uint8_t out[kGpsDeviceItemSize]);
void EventDeviceItemEncode(const char* device_id, uint8_t out[kEventDeviceItemSize]);

struct EventRecord {  // types 2 and 3 (56 bytes) and 51, 52 (176 bytes)
    uint32_t type = 0;
    char id[13] = {};
    uint32_t eventTime = 0;
    uint32_t updateTime = 0;
    uint32_t download = 0;  // 56-byte form
    uint32_t tries = 0;
    uint32_t sec = 0;
    uint32_t fenceId = 0;  // 176-byte form
    char fenceName[129] = {};
    double vehicleX = 0;
    double vehicleY = 0;
};
void EventRecordEncode(const EventRecord& e, uint8_t out[kEventRecordSize]);
EventRecord EventRecordDecode(const uint8_t in[kEventRecordSize]);
void FenceEventRecordEncode(const EventRecord& e, uint8_t out[kFenceEventRecordSize]);
EventRecord FenceEventRecordDecode(const uint8_t in[kFenceEventRecordSize]);

struct RecordDayMap {
    char id[13] = {};
    uint32_t start = 0;
    uint8_t minutes[kDayMinutes] = {};
};
void RecordDayMapEncode(const RecordDayMap& m, uint8_t out[kRecordDayMapSize]);
RecordDayMap RecordDayMapDecode(const uint8_t in[kRecordDayMapSize]);

// Fixed replies of single commands.
void ClientEventNoticeEncode(uint64_t waiting, uint8_t out[kClientEventNoticeSize]);
void UserRecordEncode(const char* user, const char* password, bool admin,
                      uint8_t out[kUserRecordSize]);
void ServerInfoEncode(uint8_t out[kServerInfoSize]);
void DeviceInfoExEncode(const char* id, bool bound, int32_t fw_result, const char* fw_version,
                        uint8_t out[kDeviceInfoExSize]);

// SetDeviceFwUrl form: offset 4 device id (64), offset 68 URL (128).
struct FwUrlItem {
    char id[65] = {};
    char url[129] = {};
};
FwUrlItem FwUrlItemDecode(const uint8_t in[kFwUrlItemSize]);
void FwUrlItemEncode(const FwUrlItem& f, uint8_t out[kFwUrlItemSize]);

// Remote log form: offset 0 address text (first 15 characters used), 20 port, 24 enable byte.
struct RemoteLogItem {
    char ip[16] = {};
    int32_t port = 0;
    uint8_t enable = 0;
};
RemoteLogItem RemoteLogItemDecode(const uint8_t in[kRemoteLogItemSize]);
