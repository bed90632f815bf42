// Codecs of the command port's payload records (see command_items.h).
//
// Threads: any; only the caller's memory is touched. No locks.
#include "command/command_items.h"

#include <cstring>

#include "foundation/bytes.h"

namespace {

void Text(ByteReader& r, char* out, size_t cap, size_t width)
{
    r.Text(out, cap, width);
}

}  // namespace

// APP_DevInfoItem, 296 bytes:
//   0 item size (296) | 4 id[12] | 16 zero[52] | 68 vehicle id[32] | 100 driver[32]
//   132 channels | 136 time | 140 'G' | 141 'R' | 142 1 | 143 0 | 144 time (bound/all form)
//   148 int16 -480 | 150 zero[2] | 152 position[128] | 280 all form | 281 online form
//   282 talk | 283 zero[3] | 286 zero[4] | 290 int16 voltage | 292 online
static_assert(4 + 12 + 52 + 32 + 32 + 4 + 4 + 4 + 4 + 2 + 2 + 128 + 3 + 3 + 4 + 2 + 4 ==
              kDevInfoItemSize);

void DevInfoItemEncode(const DevInfoItem& d, uint8_t out[kDevInfoItemSize])
{
    ByteWriter w(out, kDevInfoItemSize);
    w.U32LE(uint32_t(kDevInfoItemSize));
    w.Text(d.id, 12);
    w.Zeros(52);
    w.Text(d.vehicleId, 32);
    w.Text(d.driver, 32);
    w.U32LE(d.channels);
    w.U32LE(d.time);
    w.U8('G');
    w.U8('R');
    w.U8(1);
    w.U8(0);
    w.U32LE(d.time2);
    w.U16LE(uint16_t(int16_t(-480)));
    w.Zeros(2);
    w.Text(d.position, 128);
    w.U8(d.allForm);
    w.U8(d.onlineForm);
    w.U8(d.talk);
    w.Zeros(3);
    w.Zeros(4);
    w.U16LE(uint16_t(d.voltage));
    w.U32LE(d.online);
}

DevInfoItem DevInfoItemDecode(const uint8_t in[kDevInfoItemSize])
{
    ByteReader r(in, kDevInfoItemSize);
    DevInfoItem d;
    r.Skip(4);
    Text(r, d.id, sizeof d.id, 12);
    r.Skip(52);
    Text(r, d.vehicleId, sizeof d.vehicleId, 32);
    Text(r, d.driver, sizeof d.driver, 32);
    d.channels = r.U32LE();
    d.time = r.U32LE();
    r.Skip(4);
    d.time2 = r.U32LE();
    r.Skip(4);
    Text(r, d.position, sizeof d.position, 128);
    d.allForm = r.U8();
    d.onlineForm = r.U8();
    d.talk = r.U8();
    r.Skip(7);
    d.voltage = int16_t(r.U16LE());
    d.online = r.U32LE();
    return d;
}

// CtrlItem, 84 bytes:
//   0 unused | 4 control code | 8 id[12] | 20 echoed[52] | 72 channel | 76 value | 80 port
static_assert(4 + 4 + 12 + 52 + 4 + 4 + 4 == kCtrlItemSize);

void CtrlItemEncode(const CtrlItem& c, uint8_t out[kCtrlItemSize])
{
    ByteWriter w(out, kCtrlItemSize);
    w.U32LE(c.unused0);
    w.U32LE(c.code);
    w.Text(c.id, 12);
    w.Bytes(c.echo, sizeof c.echo);
    w.U32LE(c.channel);
    w.U32LE(c.value);
    w.U32LE(c.port);
}

CtrlItem CtrlItemDecode(const uint8_t in[kCtrlItemSize])
{
    ByteReader r(in, kCtrlItemSize);
    CtrlItem c;
    c.unused0 = r.U32LE();
    c.code = r.U32LE();
    Text(r, c.id, sizeof c.id, 12);
    r.Bytes(c.echo, sizeof c.echo);
    c.channel = r.U32LE();
    c.value = r.U32LE();
    c.port = r.U32LE();
    return c;
}

// APP_EventItem, 656 bytes:
//   0 zero[8] | 8 u64 sequence | 16 time | 20 zero | 24 id[12] | 36 zero[276] | 312 marker 1
//   316 flags[21] of 4 bytes (by event type) | 400 zero[256]
static_assert(8 + 8 + 4 + 4 + 12 + 276 + 4 + 4 * kEventFlagCount + 256 == kEventItemSize);

void EventItemEncode(const EventItem& e, uint8_t out[kEventItemSize])
{
    ByteWriter w(out, kEventItemSize);
    w.Zeros(8);
    w.U64LE(e.sequence);
    w.U32LE(e.time);
    w.Zeros(4);
    w.Text(e.id, 12);
    w.Zeros(276);
    w.U32LE(e.marker);
    for (uint32_t f : e.flags) {
        w.U32LE(f);
    }
    w.Zeros(256);
}

EventItem EventItemDecode(const uint8_t in[kEventItemSize])
{
    ByteReader r(in, kEventItemSize);
    EventItem e;
    r.Skip(8);
    e.sequence = r.U64LE();
    e.time = r.U32LE();
    r.Skip(4);
    Text(r, e.id, sizeof e.id, 12);
    r.Skip(276);
    e.marker = r.U32LE();
    for (uint32_t& f : e.flags) {
        f = r.U32LE();
    }
    return e;
}

// PZDeviceInfo, 176 bytes:
//   0 type | 4 id[12] | 16 vehicle id[32] | 48 driver[32] | 80 u8 channels | 81 u8 rec video
//   82 u8 rec audio | 83 position[80] | 163 u8 result | 164 u8 resolution | 165 u8 fps
//   166 u8 picture level | 167 u8 reserved | 168 kbps | 172 playback client id
static_assert(4 + 12 + 32 + 32 + 1 + 1 + 1 + 80 + 1 + 1 + 1 + 1 + 1 + 4 + 4 == kPZDeviceInfoSize);

void PZDeviceInfoEncode(const PZDeviceInfo& p, uint8_t out[kPZDeviceInfoSize])
{
    ByteWriter w(out, kPZDeviceInfoSize);
    w.U32LE(p.type);
    w.Text(p.id, 12);
    w.Text(p.vehicleId, 32);
    w.Text(p.driver, 32);
    w.U8(p.channels);
    w.U8(p.recVideo);
    w.U8(p.recAudio);
    w.Text(p.position, 80);
    w.U8(p.result);
    w.U8(p.resolution);
    w.U8(p.fps);
    w.U8(p.picLevel);
    w.U8(p.reserved);
    w.U32LE(p.kbps);
    w.U32LE(p.playbackClient);
}

PZDeviceInfo PZDeviceInfoDecode(const uint8_t in[kPZDeviceInfoSize])
{
    ByteReader r(in, kPZDeviceInfoSize);
    PZDeviceInfo p;
    p.type = r.U32LE();
    Text(r, p.id, sizeof p.id, 12);
    Text(r, p.vehicleId, sizeof p.vehicleId, 32);
    Text(r, p.driver, sizeof p.driver, 32);
    p.channels = r.U8();
    p.recVideo = r.U8();
    p.recAudio = r.U8();
    Text(r, p.position, sizeof p.position, 80);
    p.result = r.U8();
    p.resolution = r.U8();
    p.fps = r.U8();
    p.picLevel = r.U8();
    p.reserved = r.U8();
    p.kbps = r.U32LE();
    p.playbackClient = r.U32LE();
    return p;
}

// APP_FORM_QItem, 80 bytes: 0 not read | 4 id[64] | 68 start | 72 end | 76 not read
// APP_SearchQueryEventItem, 84 bytes: the same, 76 type filter | 80 not read
static_assert(4 + 64 + 4 + 4 + 4 == kFormQItemSize);
static_assert(kFormQItemSize + 4 == kSearchEventItemSize);

void FormQItemEncode(const QueryForm& f, uint8_t out[kFormQItemSize])
{
    ByteWriter w(out, kFormQItemSize);
    w.U32LE(f.lead);
    w.Text(f.id, 64);
    w.U32LE(f.start);
    w.U32LE(f.end);
    w.U32LE(f.tail);
}

QueryForm FormQItemDecode(const uint8_t in[kFormQItemSize])
{
    ByteReader r(in, kFormQItemSize);
    QueryForm f;
    f.lead = r.U32LE();
    Text(r, f.id, sizeof f.id, 64);
    f.start = r.U32LE();
    f.end = r.U32LE();
    f.tail = r.U32LE();
    return f;
}

void SearchEventItemEncode(const QueryForm& f, uint8_t out[kSearchEventItemSize])
{
    ByteWriter w(out, kSearchEventItemSize);
    w.U32LE(f.lead);
    w.Text(f.id, 64);
    w.U32LE(f.start);
    w.U32LE(f.end);
    w.U32LE(f.filter);
    w.U32LE(f.tail);
}

QueryForm SearchEventItemDecode(const uint8_t in[kSearchEventItemSize])
{
    ByteReader r(in, kSearchEventItemSize);
    QueryForm f;
    f.lead = r.U32LE();
    Text(r, f.id, sizeof f.id, 64);
    f.start = r.U32LE();
    f.end = r.U32LE();
    f.filter = r.U32LE();
    f.tail = r.U32LE();
    return f;
}

// GpsTrackItem, 140 bytes: 0 zero[12] | 12 NMEA text[128] (no terminator when it fills them)
static_assert(12 + 128 == kGpsTrackItemSize);
void GpsTrackItemEncode(const char* nmea, uint8_t out[kGpsTrackItemSize])
{
    ByteWriter w(out, kGpsTrackItemSize);
    w.Zeros(12);
    w.Text(nmea, 128);
}

// GpsDeviceItem, 80 bytes: 0 zero[4] | 4 vehicle id[52] | 56 device id[24]
static_assert(4 + 52 + 24 == kGpsDeviceItemSize);
void GpsDeviceItemEncode(const char* vehicle_id, const char* device_id,
                         uint8_t out[kGpsDeviceItemSize])
{
    ByteWriter w(out, kGpsDeviceItemSize);
    w.Zeros(4);
    w.Text(vehicle_id, 52);
    w.Text(device_id, 24);
}

// Event device id item, 12 bytes: the id cut to 12 bytes (no terminator at 12 characters).
void EventDeviceItemEncode(const char* device_id, uint8_t out[kEventDeviceItemSize])
{
    ByteWriter w(out, kEventDeviceItemSize);
    w.Text(device_id, 12);
}

// EventRecord, 56 bytes: 0 type | 4 id[12] | 16 event time | 20 update time | 24 download
//   28 try | 32 sec | 36 zero[20]
static_assert(4 + 12 + 4 + 4 + 4 + 4 + 4 + 20 == kEventRecordSize);
void EventRecordEncode(const EventRecord& e, uint8_t out[kEventRecordSize])
{
    ByteWriter w(out, kEventRecordSize);
    w.U32LE(e.type);
    w.Text(e.id, 12);
    w.U32LE(e.eventTime);
    w.U32LE(e.updateTime);
    w.U32LE(e.download);
    w.U32LE(e.tries);
    w.U32LE(e.sec);
    w.Zeros(20);
}

EventRecord EventRecordDecode(const uint8_t in[kEventRecordSize])
{
    ByteReader r(in, kEventRecordSize);
    EventRecord e;
    e.type = r.U32LE();
    Text(r, e.id, sizeof e.id, 12);
    e.eventTime = r.U32LE();
    e.updateTime = r.U32LE();
    e.download = r.U32LE();
    e.tries = r.U32LE();
    e.sec = r.U32LE();
    return e;
}

// FenceEventRecord, 176 bytes: 0 type | 4 id[12] | 16 event time | 20 update time | 24 fence id
//   28 fence name[128] | 156 zero | 160 f64 vehicle x | 168 f64 vehicle y
static_assert(4 + 12 + 4 + 4 + 4 + 128 + 4 + 8 + 8 == kFenceEventRecordSize);
void FenceEventRecordEncode(const EventRecord& e, uint8_t out[kFenceEventRecordSize])
{
    ByteWriter w(out, kFenceEventRecordSize);
    w.U32LE(e.type);
    w.Text(e.id, 12);
    w.U32LE(e.eventTime);
    w.U32LE(e.updateTime);
    w.U32LE(e.fenceId);
    w.Text(e.fenceName, 128);
    w.Zeros(4);
    w.F64LE(e.vehicleX);
    w.F64LE(e.vehicleY);
}

EventRecord FenceEventRecordDecode(const uint8_t in[kFenceEventRecordSize])
{
    ByteReader r(in, kFenceEventRecordSize);
    EventRecord e;
    e.type = r.U32LE();
    Text(r, e.id, sizeof e.id, 12);
    e.eventTime = r.U32LE();
    e.updateTime = r.U32LE();
    e.fenceId = r.U32LE();
    Text(r, e.fenceName, sizeof e.fenceName, 128);
    r.Skip(4);
    e.vehicleX = r.F64LE();
    e.vehicleY = r.F64LE();
    return e;
}

// RecordDayMap, 1456 bytes: 0 id[12] | 12 start as sent | 16 one byte per minute[1440]
static_assert(12 + 4 + kDayMinutes == kRecordDayMapSize);
void RecordDayMapEncode(const RecordDayMap& m, uint8_t out[kRecordDayMapSize])
{
    ByteWriter w(out, kRecordDayMapSize);
    w.Text(m.id, 12);
    w.U32LE(m.start);
    w.Bytes(m.minutes, kDayMinutes);
}

RecordDayMap RecordDayMapDecode(const uint8_t in[kRecordDayMapSize])
{
    ByteReader r(in, kRecordDayMapSize);
    RecordDayMap m;
    Text(r, m.id, sizeof m.id, 12);
    m.start = r.U32LE();
    r.Bytes(m.minutes, kDayMinutes);
    return m;
}

// ClientEvent notice, 56 bytes: zero except 12 = 0x8002 and 48 = u64 events waiting.
void ClientEventNoticeEncode(uint64_t waiting, uint8_t out[kClientEventNoticeSize])
{
    std::memset(out, 0, kClientEventNoticeSize);
    PutU32LE(out + 12, 0x8002);
    PutU64LE(out + 48, waiting);
}

// User record, 172 bytes: 4 user[32] | 36 password[32] | 68 = 2 for a non-administrator; then
// bytes 4..7 = 0x7F and byte 8 = 1 (over the start of the copied name).
void UserRecordEncode(const char* user, const char* password, bool admin,
                      uint8_t out[kUserRecordSize])
{
    std::memset(out, 0, kUserRecordSize);
    ByteWriter w(out, kUserRecordSize);
    w.Seek(4);
    w.Text(user, 32);
    w.Text(password, 32);
    w.U32LE(admin ? 0 : 2);
    std::memset(out + 4, 0x7F, 4);
    out[8] = 1;
}

// Server Main Info, 116 bytes: 0 = 116 | 4 "5.0.0.0." | 36 = 50000 | 40 = 0xF48494FF
void ServerInfoEncode(uint8_t out[kServerInfoSize])
{
    std::memset(out, 0, kServerInfoSize);
    PutU32LE(out, uint32_t(kServerInfoSize));
    std::memcpy(out + 4, "5.0.0.0.", 9);
    PutU32LE(out + 36, 50000);
    PutU32LE(out + 40, 0xF48494FFu);
}

// GetDeviceInfoEx record, 200 bytes: 0 = 200 | 4 last firmware result | 8 version[128]
//   136 id[12] | 148 zero[52]
static_assert(4 + 4 + 128 + 12 + 52 == kDeviceInfoExSize);
void DeviceInfoExEncode(const char* id, bool bound, int32_t fw_result, const char* fw_version,
                        uint8_t out[kDeviceInfoExSize])
{
    std::memset(out, 0, kDeviceInfoExSize);
    ByteWriter w(out, kDeviceInfoExSize);
    w.U32LE(uint32_t(kDeviceInfoExSize));
    if (bound) {
        w.I32LE(fw_result);
        w.Text(fw_version, 128);
    }
    w.Seek(136);
    w.Text(id, 12);
}

// Firmware URL form, 196 bytes: 0 not read | 4 id[64] | 68 URL[128]
static_assert(4 + 64 + 128 == kFwUrlItemSize);
FwUrlItem FwUrlItemDecode(const uint8_t in[kFwUrlItemSize])
{
    ByteReader r(in, kFwUrlItemSize);
    FwUrlItem f;
    r.Skip(4);
    Text(r, f.id, sizeof f.id, 64);
    Text(r, f.url, sizeof f.url, 128);
    return f;
}

void FwUrlItemEncode(const FwUrlItem& f, uint8_t out[kFwUrlItemSize])
{
    ByteWriter w(out, kFwUrlItemSize);
    w.Zeros(4);
    w.Text(f.id, 64);
    w.Text(f.url, 128);
}

// Remote log form, 28 bytes: 0 address text[20] (first 15 characters used) | 20 port
//   24 u8 enable | 25 zero[3]
static_assert(20 + 4 + 1 + 3 == kRemoteLogItemSize);
RemoteLogItem RemoteLogItemDecode(const uint8_t in[kRemoteLogItemSize])
{
    ByteReader r(in, kRemoteLogItemSize);
    RemoteLogItem l;
    Text(r, l.ip, sizeof l.ip, 20);
    l.port = r.I32LE();
    l.enable = r.U8();
    return l;
}
