// Vehicle link wire formats: MDVR packet heads and bodies, the VCP text parser, the VCP to
// MDVR conversion, the VCP texts the server sends, and the bound-device table callbacks.
//
// Pure functions; no thread, no lock, no socket. Every decoder copies the received bytes into
// a zeroed block of the body's size first, so a field past the end of a short datagram reads
// as zero and nothing is read past the datagram. The VCP parser works in place on the receive
// buffer, whose bytes after the datagram it zeroes itself (cheaper than zeroing 256 KiB per
// datagram, and the same as far as any rule can tell).
#include "vcp/pz_mdvrproto.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "foundation/bytes.h"

namespace {

// Copies at most n bytes of the packet into a zeroed block of n bytes.
template <size_t N>
struct Padded {
    uint8_t b[N] = {};
    Padded(const uint8_t* pkt, size_t len)
    {
        // The null test matters because memcpy with a null source is undefined even for zero
        // bytes. A null packet or a zero length leaves the block all zero, and bytes past N are
        // dropped.
        if (pkt != nullptr && len > 0) {
            std::memcpy(b, pkt, len < N ? len : N);
        }
    }
};

// Sets three of the five head fields; the magic and version stay as MdvrHead initialises them. The
// length is written exactly as given, and callers differ in what they count: the fixed-size
// encoders pass the whole packet size, head included, while VcpToMdvr later replaces that value in
// several of its packets.
void PutHead(ByteWriter& w, uint32_t seq, uint32_t type, uint32_t length)
{
    MdvrHead h;
    h.seq = seq;
    h.type = type;
    h.length = length;
    uint8_t head[kMdvrHeadSize];
    MdvrHeadEncode(h, head);
    w.Bytes(head, kMdvrHeadSize);
}

}  // namespace

// MdvrHead layout
// | off | size | field            |
// |   0 |    4 | magic "MDVR"     |
// |   4 |    4 | version "V103"   |
// |   8 |    4 | sequence (LE)    |
// |  12 |    4 | type (LE)        |
// |  16 |    4 | length (LE)      |
static_assert(4 + 4 + 4 + 4 + 4 == kMdvrHeadSize);

// The order of the writes is the wire format, so it must match both the layout table and
// MdvrHeadDecode. The output must hold kMdvrHeadSize bytes.
void MdvrHeadEncode(const MdvrHead& h, uint8_t out[kMdvrHeadSize])
{
    ByteWriter w(out, kMdvrHeadSize);
    w.Bytes(h.magic, 4);
    w.Bytes(h.version, 4);
    w.U32LE(h.seq);
    w.U32LE(h.type);
    w.U32LE(h.length);
}

// Reads exactly kMdvrHeadSize bytes and checks neither magic nor version, so the caller has to
// compare them. For input that may be shorter, use MdvrHeadDecodeN.
MdvrHead MdvrHeadDecode(const uint8_t in[kMdvrHeadSize])
{
    MdvrHead h;
    ByteReader r(in, kMdvrHeadSize);
    r.Bytes(h.magic, 4);
    r.Bytes(h.version, 4);
    h.seq = r.U32LE();
    h.type = r.U32LE();
    h.length = r.U32LE();
    return h;
}

// Length-tolerant form of MdvrHeadDecode. A 12-byte datagram, for example, yields its real magic,
// version and sequence, with type and length 0.
MdvrHead MdvrHeadDecodeN(const uint8_t* pkt, size_t len)
{
    Padded<kMdvrHeadSize> p(pkt, len);
    return MdvrHeadDecode(p.b);
}

// Heartbeat 4096 (128 bytes)
// | off | size | field                         |
// |  20 |   12 | device id                     |
// |  32 |    1 | Itv                           |
// |  33 |    1 | loss count                    |
// |  34 |    1 | Acc                           |
// |  35 |    1 | ChCnt                         |
// |  36 |    1 | 'G'                           |
// |  37 |    1 | GPS kind ('R' / 'J')          |
// |  38 |    1 | GPS present                   |
// |  39 |    3 | reserved                      |
// |  42 |    2 | voltage, tenths of a volt     |
// |  44 |    4 | device time                   |
// |  48 |   80 | GPS text                      |
static_assert(kMdvrHeadSize + 12 + 1 + 1 + 1 + 1 + 1 + 1 + 1 + 3 + 2 + 4 + 80 ==
              kHeartbeatPacketSize);

// Does not look at the head: the caller must already know from the type that this is a heartbeat.
// A datagram longer than the packet size is accepted and its tail ignored, and a shorter one gives
// zero fields rather than an error.
HeartbeatBody HeartbeatDecode(const uint8_t* pkt, size_t len)
{
    Padded<kHeartbeatPacketSize> p(pkt, len);
    HeartbeatBody b;
    ByteReader r(p.b, sizeof p.b);
    r.Seek(20);
    r.Text(b.id, sizeof b.id, 12);
    b.itv = r.U8();
    b.loss = r.U8();
    b.acc = r.U8();
    b.ch_cnt = r.U8();
    b.g = r.U8();
    b.gps_kind = r.U8();
    b.gps_present = r.U8();
    // Steps over the reserved bytes 39 to 41 so that the voltage is read at offset 42. The reads
    // are sequential, so dropping any one of them would shift every field after it.
    r.Skip(3);
    b.voltage = r.U16LE();
    b.dev_time = r.U32LE();
    r.Text(b.gps, sizeof b.gps, kGpsTextSize);
    return b;
}

// The writer is bounded by the packet constant, not by the real size of the caller's buffer, so
// out must have room for the full packet; the other fixed-size encoders here work the same way.
// The result is the number of bytes written, or 0 when the writer reports a failure.
size_t HeartbeatEncode(uint32_t seq, const HeartbeatBody& b, uint8_t* out)
{
    ByteWriter w(out, kHeartbeatPacketSize);
    PutHead(w, seq, kMdvrHeartBeat, kHeartbeatPacketSize);
    w.Text(b.id, 12);
    w.U8(b.itv);
    w.U8(b.loss);
    w.U8(b.acc);
    w.U8(b.ch_cnt);
    w.U8(b.g);
    w.U8(b.gps_kind);
    w.U8(b.gps_present);
    w.Zeros(3);
    w.U16LE(b.voltage);
    w.U32LE(b.dev_time);
    w.Text(b.gps, kGpsTextSize);
    return w.ok() ? w.pos() : 0;
}

// GPS resend 4101 (124 bytes)
// | off | size | field                |
// |  20 |   12 | device id            |
// |  32 |    1 | 'G'                  |
// |  33 |    1 | GPS kind             |
// |  34 |    1 | GPS present          |
// |  35 |    5 | reserved             |
// |  40 |    4 | time of the position |
// |  44 |   80 | GPS text             |
static_assert(kMdvrHeadSize + 12 + 1 + 1 + 1 + 5 + 4 + 80 == kGpsResendPacketSize);

// Unlike the heartbeat, the 'G' marker comes straight after the id and the time is that of the
// stored position. The two bodies share the GPS text size but not their offsets.
GpsResendBody GpsResendDecode(const uint8_t* pkt, size_t len)
{
    Padded<kGpsResendPacketSize> p(pkt, len);
    GpsResendBody b;
    ByteReader r(p.b, sizeof p.b);
    r.Seek(20);
    r.Text(b.id, sizeof b.id, 12);
    b.g = r.U8();
    b.gps_kind = r.U8();
    b.gps_present = r.U8();
    r.Skip(5);
    b.time = r.U32LE();
    r.Text(b.gps, sizeof b.gps, kGpsTextSize);
    return b;
}

size_t GpsResendEncode(uint32_t seq, const GpsResendBody& b, uint8_t* out)
{
    ByteWriter w(out, kGpsResendPacketSize);
    PutHead(w, seq, kMdvrGpsResend, kGpsResendPacketSize);
    w.Text(b.id, 12);
    w.U8(b.g);
    w.U8(b.gps_kind);
    w.U8(b.gps_present);
    // Fills offsets 35 to 39 so that the time lands at offset 40, where GpsResendDecode reads it
    // after its matching skip of five.
    w.Zeros(5);
    w.U32LE(b.time);
    w.Text(b.gps, kGpsTextSize);
    return w.ok() ? w.pos() : 0;
}

// Event notification 4099 (128 bytes)
// | off | size | field      |
// |  20 |   12 | device id  |
// |  32 |    4 | event time |
// |  36 |    4 | event type |
// |  40 |   88 | zero       |
static_assert(kMdvrHeadSize + 12 + 4 + 4 + 88 == kEventPacketSize);

// Reading stops after the type at offset 39; the 88 bytes behind it are neither checked nor
// returned.
EventBody EventDecode(const uint8_t* pkt, size_t len)
{
    Padded<kEventPacketSize> p(pkt, len);
    EventBody b;
    ByteReader r(p.b, sizeof p.b);
    r.Seek(20);
    r.Text(b.id, sizeof b.id, 12);
    b.time = r.U32LE();
    b.type = r.U32LE();
    return b;
}

size_t EventEncode(uint32_t seq, const EventBody& b, uint8_t* out)
{
    ByteWriter w(out, kEventPacketSize);
    PutHead(w, seq, kMdvrEventNotify, kEventPacketSize);
    w.Text(b.id, 12);
    w.U32LE(b.time);
    w.U32LE(b.type);
    w.Zeros(88);
    return w.ok() ? w.pos() : 0;
}

// Device information reply 8197 / firmware reply 12 (156 bytes)
// | off | size | field            |
// |  20 |    4 | reserved         |
// |  24 |    4 | result           |
// |  28 |  128 | firmware version |
static_assert(kMdvrHeadSize + 4 + 4 + kFwVersionSize == kVersionPacketSize);

VersionReplyBody VersionReplyDecode(const uint8_t* pkt, size_t len)
{
    Padded<kVersionPacketSize> p(pkt, len);
    VersionReplyBody b;
    ByteReader r(p.b, sizeof p.b);
    // Jumps over the head and the four reserved bytes at offset 20 in one go, so the next read is
    // the result at offset 24.
    r.Seek(24);
    b.result = r.I32LE();
    r.Text(b.version, sizeof b.version, kFwVersionSize);
    return b;
}

// The type is a parameter because the device information reply and the firmware reply share this
// layout; the caller picks which of the two goes into the head.
size_t VersionReplyEncode(uint32_t seq, uint32_t type, const VersionReplyBody& b, uint8_t* out)
{
    ByteWriter w(out, kVersionPacketSize);
    PutHead(w, seq, type, kVersionPacketSize);
    w.Zeros(4);
    w.I32LE(b.result);
    w.Text(b.version, kFwVersionSize);
    return w.ok() ? w.pos() : 0;
}

// Channel configuration 4107 / set parameters 4100 (64 bytes)
// | off | size | field                |
// |  20 |   12 | device id            |
// |  32 |    1 | channel index        |
// |  33 |    3 | zero                 |
// |  36 |    1 | 'V'                  |
// |  37 |    1 | resolution code      |
// |  38 |    1 | frame rate           |
// |  39 |    1 | picture level        |
// |  40 |    4 | bit rate (bit/s)     |
// |  44 |    4 | zero                 |
// |  48 |    1 | 'A'                  |
// |  49 |    1 | 3                    |
// |  50 |    6 | zero                 |
// |  56 |    1 | 'P'                  |
// |  57 |    7 | zero                 |
static_assert(kMdvrHeadSize + 12 + 1 + 3 + 1 + 1 + 1 + 1 + 4 + 4 + 1 + 1 + 6 + 1 + 7 ==
              kChannelPacketSize);

ChannelConfigBody ChannelConfigDecode(const uint8_t* pkt, size_t len)
{
    Padded<kChannelPacketSize> p(pkt, len);
    ChannelConfigBody b;
    ByteReader r(p.b, sizeof p.b);
    r.Seek(20);
    r.Text(b.id, sizeof b.id, 12);
    b.channel = r.U8();
    // Four bytes, not three: the zero bytes at 33 to 35 plus the 'V' marker at 36. The resolution
    // is then read at offset 37.
    r.Skip(4);
    b.resolution = r.U8();
    b.fps = r.U8();
    b.pic_level = r.U8();
    b.bps = r.U32LE();
    return b;
}

// Serves both packet types with this layout, chosen by the type argument. The 'V', 'A' and 'P'
// markers and the byte after 'A' are constants written here; ChannelConfigDecode does not return
// them, so a decode and encode round trip resets them to these values.
size_t ChannelConfigEncode(uint32_t seq, uint32_t type, const ChannelConfigBody& b,
                           uint8_t* out)
{
    ByteWriter w(out, kChannelPacketSize);
    PutHead(w, seq, type, kChannelPacketSize);
    w.Text(b.id, 12);
    w.U8(b.channel);
    w.Zeros(3);
    w.U8('V');
    w.U8(b.resolution);
    w.U8(b.fps);
    w.U8(b.pic_level);
    w.U32LE(b.bps);
    w.Zeros(4);
    w.U8('A');
    w.U8(3);
    w.Zeros(6);
    w.U8('P');
    w.Zeros(7);
    return w.ok() ? w.pos() : 0;
}

// Stream control 4098 (184 bytes)
// | off | size | field                        |
// |  20 |   12 | device id                    |
// |  32 |    8 | mode per channel 1..8        |
// |  40 |    1 | audio mode (2 on / 0 off)    |
// |  41 |    7 | zero                         |
// |  48 |    1 | reboot                       |
// |  49 |    1 | talk                         |
// |  50 |    2 | zero                         |
// |  52 |    4 | stream port                  |
// |  56 |   20 | WAN address text             |
// |  76 |  108 | zero                         |
static_assert(kMdvrHeadSize + 12 + 8 + 1 + 7 + 1 + 1 + 2 + 4 + 20 + 108 ==
              kStreamCtrlPacketSize);

StreamCtrlBody StreamCtrlDecode(const uint8_t* pkt, size_t len)
{
    Padded<kStreamCtrlPacketSize> p(pkt, len);
    StreamCtrlBody b;
    ByteReader r(p.b, sizeof p.b);
    r.Seek(20);
    r.Text(b.id, sizeof b.id, 12);
    // The eight modes are copied raw, index 0 being channel 1, whereas the id and the address go
    // through the text reader.
    r.Bytes(b.modes, 8);
    b.audio = r.U8();
    r.Skip(7);
    b.reboot = r.U8();
    b.talk = r.U8();
    r.Skip(2);
    b.stream_port = r.U32LE();
    r.Text(b.wan, sizeof b.wan, 20);
    return b;
}

size_t StreamCtrlEncode(uint32_t seq, const StreamCtrlBody& b, uint8_t* out)
{
    ByteWriter w(out, kStreamCtrlPacketSize);
    PutHead(w, seq, kMdvrStreamCtrl, kStreamCtrlPacketSize);
    w.Text(b.id, 12);
    w.Bytes(b.modes, 8);
    w.U8(b.audio);
    w.Zeros(7);
    w.U8(b.reboot);
    w.U8(b.talk);
    w.Zeros(2);
    // The port takes 32 bits in this packet but 16 bits in the upload request, so the two fields
    // cannot share one encoder.
    w.U32LE(b.stream_port);
    w.Text(b.wan, 20);
    w.Zeros(108);
    return w.ok() ? w.pos() : 0;
}

// Get firmware version 11 (184 bytes)
// | off | size | field     |
// |  20 |   12 | device id |
// |  32 |  152 | zero      |
static_assert(kMdvrHeadSize + 12 + 152 == kGetFwPacketSize);

size_t GetFwEncode(uint32_t seq, const char* id, uint8_t* out)
{
    ByteWriter w(out, kGetFwPacketSize);
    PutHead(w, seq, kMdvrGetFwVersion, kGetFwPacketSize);
    w.Text(id, 12);
    w.Zeros(152);
    return w.ok() ? w.pos() : 0;
}

// Set firmware URL 13 (152 bytes)
// | off | size | field                    |
// |  20 |    4 | URL field length, 128    |
// |  24 |  128 | firmware URL             |
static_assert(kMdvrHeadSize + 4 + kFwUrlSize == kSetFwUrlPacketSize);

size_t SetFwUrlEncode(uint32_t seq, const char* url, uint8_t* out)
{
    ByteWriter w(out, kSetFwUrlPacketSize);
    PutHead(w, seq, kMdvrSetFwUrl, kSetFwUrlPacketSize);
    // This is the size of the URL field, not the length of the text in it, so it is the same for
    // every URL.
    w.U32LE(uint32_t(kFwUrlSize));
    w.Text(url, kFwUrlSize);
    return w.ok() ? w.pos() : 0;
}

// Upload request 37 (180 bytes)
// | off | size | field                      |
// |  20 |    4 | begin (UTC s)              |
// |  24 |    4 | end (UTC s)                |
// |  28 |    4 | time-zone offset (s)       |
// |  32 |    8 | zero                       |
// |  40 |    4 | kind                       |
// |  44 |    2 | channel                    |
// |  46 |    2 | zero                       |
// |  48 |   20 | WAN address text           |
// |  68 |  108 | zero                       |
// | 176 |    2 | stream port                |
// | 178 |    2 | zero                       |
static_assert(kMdvrHeadSize + 4 + 4 + 4 + 8 + 4 + 2 + 2 + 20 + 108 + 2 + 2 ==
              kUploadReqPacketSize);

UploadReqBody UploadReqDecode(const uint8_t* pkt, size_t len)
{
    Padded<kUploadReqPacketSize> p(pkt, len);
    UploadReqBody b;
    ByteReader r(p.b, sizeof p.b);
    r.Seek(20);
    b.begin = r.U32LE();
    b.end = r.U32LE();
    b.tz = r.I32LE();
    r.Skip(8);
    b.kind = r.I32LE();
    b.channel = r.U16LE();
    r.Skip(2);
    r.Text(b.wan, sizeof b.wan, 20);
    // An absolute seek past the 108 zero bytes that follow the address text: the address ends at
    // offset 68, and 68 + 108 = 176.
    r.Seek(176);
    b.stream_port = r.U16LE();
    return b;
}

size_t UploadReqEncode(uint32_t seq, const UploadReqBody& b, uint8_t* out)
{
    ByteWriter w(out, kUploadReqPacketSize);
    PutHead(w, seq, kMdvrUploadReq, kUploadReqPacketSize);
    w.U32LE(b.begin);
    w.U32LE(b.end);
    w.I32LE(b.tz);
    w.Zeros(8);
    w.I32LE(b.kind);
    w.U16LE(b.channel);
    w.Zeros(2);
    w.Text(b.wan, 20);
    w.Zeros(108);
    w.U16LE(b.stream_port);
    w.Zeros(2);
    return w.ok() ? w.pos() : 0;
}

size_t ParamTextEncode(uint32_t seq, uint32_t type, const char* text, size_t text_len,
                       uint8_t* out, size_t out_size)
{
    // The order of the tests matters: the first keeps out_size - text_len from wrapping below
    // zero, the second then asks for room for the head, and the third keeps the sum within the
    // 32-bit length field. With out_size 100, a text of 80 bytes fits and gets length 100, while
    // 81 bytes leave 19 for the head and return 0.
    if (text_len > out_size || out_size - text_len < kMdvrHeadSize ||
        text_len > UINT32_MAX - kMdvrHeadSize) {
        return 0;
    }
    ByteWriter w(out, out_size);
    PutHead(w, seq, type, uint32_t(text_len + kMdvrHeadSize));
    w.Bytes(text, text_len);
    return w.ok() ? w.pos() : 0;
}

// ---- VCP ---------------------------------------------------------------------------------

bool VcpIsVcp(const uint8_t* data, size_t len)
{
    // The length is tested first, so no byte is read from a datagram shorter than three bytes.
    return len >= 3 && data[0] == 'V' && data[1] == 'C' && data[2] == 'P';
}

bool VcpParse(uint8_t* buf, size_t len, size_t cap, VcpMessage* msg)
{
    *msg = VcpMessage{};
    // The buffer must have at least 8 spare bytes after the datagram, since the parser writes
    // there. This refusal comes before any change to the buffer.
    if (buf == nullptr || cap < len + 8) {
        return false;
    }
    // Clears at most 64 bytes, and at least 8 given the check above, so the last value is followed
    // by a NUL even when the datagram ends without a line feed.
    std::memset(buf + len, 0, cap - len < 64 ? cap - len : 64);
    size_t pos = 0;
    // Walks the text line by line and stops at a NUL or at the end of the datagram. Each line feed
    // it passes becomes a NUL, so a buffer can be parsed once: a second run would meet the NUL
    // after the first line and stop there.
    while (pos < len && buf[pos] != 0) {
        size_t end = pos;
        while (end < len && buf[end] != '\n' && buf[end] != 0) {
            ++end;
        }
        size_t line_len = end - pos;
        bool at_lf = end < len && buf[end] == '\n';
        if (at_lf) {
            buf[end] = 0;
        }
        // Accepts lines of the form letter, colon, value and passes over others. In
        // "VCP\nM:hb\nS:5" the first line has 'C' where the colon should be and is skipped; M gets
        // offset 6 and length 2, and S gets offset 11 and length 1. A letter that occurs twice
        // keeps its last value.
        if (line_len >= 2 && buf[pos + 1] == ':' && buf[pos] >= 'A' && buf[pos] <= 'Z') {
            int k = buf[pos] - 'A';
            msg->has[k] = true;
            // Positions are stored as offsets from buf, so VcpValue, VcpBuildAck and VcpToMdvr
            // must be given the same buffer, still unchanged since the parse.
            msg->off[k] = uint32_t(pos + 2);
            msg->len[k] = uint32_t(line_len - 2);
            // Z ends the head. What follows its line is the payload, up to a NUL or the end of the
            // datagram, and its line feeds are kept because the loop is left here. A Z line
            // without a line feed gives an empty payload. Fields sent after Z are therefore never
            // seen as fields.
            if (buf[pos] == 'Z') {
                size_t p0 = at_lf ? end + 1 : end;
                size_t p1 = p0;
                while (p1 < len && buf[p1] != 0) {
                    ++p1;
                }
                msg->payloadOff = uint32_t(p0);
                msg->payloadLen = uint32_t(p1 - p0);
                break;
            }
        }
        if (!at_lf) {
            break;
        }
        pos = end + 1;
    }
    // Without an M line there is nothing to dispatch on. On this failure, as for an unknown name
    // below, msg may already hold parsed fields and the buffer has been changed.
    if (!msg->has['M' - 'A']) {
        return false;
    }
    struct NameEntry {
        const char* text;
        VcpName name;
    };
    static const NameEntry kNames[] = {
        {"hb", VcpName::kHb},   {"rs", VcpName::kRs},   {"ev", VcpName::kEv},
        {"A01", VcpName::kA01}, {"A04", VcpName::kA04}, {"A05", VcpName::kA05},
        {"A06", VcpName::kA06}, {"A08", VcpName::kA08}, {"A09", VcpName::kA09},
        {"A10", VcpName::kA10},
    };
    const char* v = reinterpret_cast<const char*>(buf + msg->off['M' - 'A']);
    size_t vlen = msg->len['M' - 'A'];
    for (const NameEntry& e : kNames) {
        // Comparing the lengths first makes the match exact: neither "h" nor "hbx" passes for
        // "hb". The comparison is case-sensitive.
        if (vlen == std::strlen(e.text) && std::memcmp(v, e.text, vlen) == 0) {
            msg->name = e.name;
            // The extra byte copies the terminating NUL of the table text.
            std::memcpy(msg->nameText, e.text, vlen + 1);
            return true;
        }
    }
    return false;
}

// Returns whether the field is present, not whether it fitted: a value too long for out is cut and
// still returns true. For an absent field out becomes an empty string, so callers may use it
// without testing the result.
bool VcpValue(const uint8_t* buf, const VcpMessage& m, char key, char* out, size_t out_size)
{
    if (out_size == 0) {
        return false;
    }
    out[0] = '\0';
    if (key < 'A' || key > 'Z' || !m.has[key - 'A']) {
        return false;
    }
    size_t n = m.len[key - 'A'];
    if (n > out_size - 1) {
        n = out_size - 1;
    }
    std::memcpy(out, buf + m.off[key - 'A'], n);
    out[n] = '\0';
    return true;
}

// An absent field, an empty value and a value without leading digits all give 0, so a caller that
// must tell absent from zero has to test m.has first. Parsing stops at the first non-digit: "12.6"
// gives 12.
int64_t VcpNumber(const uint8_t* buf, const VcpMessage& m, char key)
{
    char text[32];
    if (!VcpValue(buf, m, key, text, sizeof text)) {
        return 0;
    }
    const char* p = text;
    while (*p == ' ' || *p == '\t') {
        ++p;
    }
    bool neg = false;
    if (*p == '-' || *p == '+') {
        neg = *p == '-';
        ++p;
    }
    int64_t v = 0;
    while (*p >= '0' && *p <= '9') {
        // Tested before the multiplication so that v * 10 + 9 can never exceed INT64_MAX. As v is
        // never negative, negating it at the end cannot overflow either.
        if (v > (INT64_MAX - 9) / 10) {
            break;  // clamp: later digits ignored
        }
        v = v * 10 + (*p - '0');
        ++p;
    }
    return neg ? -v : v;
}

// L counts the bytes of the body alone, not those of the two lines before it. The 8-byte body
// "M:hb\nS:5" becomes "VCP\nL:8\nM:hb\nS:5".
std::string VcpFrame(const std::string& body)
{
    return "VCP\nL:" + std::to_string(body.size()) + "\n" + body;
}

std::string VcpBuildAck(const uint8_t* buf, const VcpMessage& m)
{
    // The sender asks for an acknowledgement by including an A field, whatever its value. An empty
    // result means that no reply is due; it is also returned for message names other than the
    // three below.
    if (!m.has['A' - 'A']) {
        return "";
    }
    const char* name = nullptr;
    switch (m.name) {
    case VcpName::kHb:
        name = "hb";
        break;
    case VcpName::kRs:
        name = "rs";
        break;
    case VcpName::kEv:
        name = "ev";
        break;
    default:
        return "";
    }
    char body[64];
    // The value as parsed: a cast to int would turn a 32-bit counter past 2^31 negative.
    std::snprintf(body, sizeof body, "M:%s\nS:%lld", name,
                  static_cast<long long>(VcpNumber(buf, m, 'S')));
    return VcpFrame(body);
}

// XORs the characters between '$' and '*', both excluded; a text without '$' is taken from its
// start. "$AB*" gives 0x41 ^ 0x42 = 0x03.
uint8_t NmeaChecksum(const char* s)
{
    const char* p = std::strchr(s, '$');
    p = p ? p + 1 : s;
    uint8_t x = 0;
    while (*p != 0 && *p != '*') {
        x ^= uint8_t(*p);
        ++p;
    }
    return x;
}

// Builds an RMC sentence from the P value by dropping everything up to its first comma and putting
// the sentence name and the UTC time from t in its place, then appending date and checksum. With t
// = 0 and "x,A,1" the text before the checksum is "$GPRMC,000000.000,A,1,010170,,,A". A value
// without a comma contributes nothing.
std::string VcpComposeRmc(int64_t t, const char* p_value)
{
    if (p_value == nullptr) {
        return "";
    }
    const char* rest = std::strchr(p_value, ',');
    rest = rest ? rest + 1 : "";
    struct tm tm {};
    time_t tt = time_t(t);
    if (gmtime_r(&tt, &tm) == nullptr) {
        // When the time cannot be converted, the fields are set to the epoch. Day and year need
        // setting because an all-zero tm would print day 00 and year 00 instead of 010170.
        tm = {};
        tm.tm_mday = 1;
        tm.tm_year = 70;
    }
    char head[32];
    std::snprintf(head, sizeof head, "$GPRMC,%02d%02d%02d.000,", tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    char date[32];
    std::snprintf(date, sizeof date, ",%02d%02d%02d,,,A", tm.tm_mday, tm.tm_mon + 1,
                  tm.tm_year % 100);
    std::string s = head;
    s += rest;
    s += date;
    char sum[8];
    std::snprintf(sum, sizeof sum, "*%02X", NmeaChecksum(s.c_str()));
    s += sum;
    // The heartbeat and resend cases of VcpToMdvr copy s.size() bytes into their gps field, so
    // this cut is what bounds those copies.
    if (s.size() > kGpsTextSize) {
        s.resize(kGpsTextSize);
    }
    return s;
}

namespace {

// The I value as a 12-byte id field; an id longer than 12 characters becomes empty so that
// every handler refuses it instead of acting on a cut id.
void VcpId(const uint8_t* buf, const VcpMessage& m, char out[13])
{
    // Deliberately larger than the 13-byte result: VcpValue cuts silently, so with a 13-byte
    // buffer a 13-character id would arrive as 12 characters and pass the length test. Here it
    // stays too long and is emptied.
    char id[32];
    VcpValue(buf, m, 'I', id, sizeof id);
    if (std::strlen(id) > kMdvrIdSize) {
        id[0] = '\0';
    }
    std::memcpy(out, id, std::strlen(id) + 1);
}

std::string VcpRmc(const uint8_t* buf, const VcpMessage& m)
{
    // Distinguishes no position at all, which gives an empty text, from an empty P value, which
    // still yields a sentence with time and date.
    if (!m.has['P' - 'A']) {
        return "";
    }
    std::string p(reinterpret_cast<const char*>(buf + m.off['P' - 'A']), m.len['P' - 'A']);
    return VcpComposeRmc(VcpNumber(buf, m, 'T'), p.c_str());
}

}  // namespace

// Rewrites a parsed message as the matching MDVR packet and returns its type. Names without a
// counterpart, such as A04, clear the packet and return 0. The heartbeat and resend cases fill
// otext from the O field; in the other cases it stays empty.
uint32_t VcpToMdvr(const uint8_t* buf, size_t len, const VcpMessage& m,
                   std::vector<uint8_t>* packet, char otext[128])
{
    otext[0] = '\0';
    uint32_t seq = uint32_t(VcpNumber(buf, m, 'S'));
    auto head = [&](uint32_t type, uint32_t body_len, size_t size) {
        packet->assign(size, 0);
        ByteWriter w(packet->data(), packet->size());
        PutHead(w, seq, type, body_len);
    };
    switch (m.name) {
    case VcpName::kHb: {
        HeartbeatBody b;
        VcpId(buf, m, b.id);
        // The presence test is needed because VcpNumber also gives 0 for a missing field. D:0
        // gives 2, while D:1 or no D gives 0.
        b.acc = (m.has['D' - 'A'] && VcpNumber(buf, m, 'D') == 0) ? 2 : 0;
        b.g = 'G';
        b.gps_kind = 'R';
        b.gps_present = 1;
        char a[64];
        if (VcpValue(buf, m, 'A', a, sizeof a)) {
            const char* second = std::strchr(a, ',');
            long volts = second ? std::strtol(second + 1, nullptr, 10) : 0;
            // The limit keeps the tenths within 16 bits: 6553 * 10 = 65530 fits, 6554 * 10 would
            // not. An A value of "85,12" is stored as 120, and one without a comma as 0.
            if (volts < 0 || volts > 6553) {
                volts = 0;
            }
            b.voltage = uint16_t(volts * 10);
        }
        b.dev_time = uint32_t(VcpNumber(buf, m, 'T'));
        std::string rmc = VcpRmc(buf, m);
        std::memcpy(b.gps, rmc.data(), rmc.size());
        VcpValue(buf, m, 'O', otext, 128);
        packet->assign(kHeartbeatPacketSize, 0);
        HeartbeatEncode(seq, b, packet->data());
        // Overwrites the head's length field at offset 16, which HeartbeatEncode has just set to
        // 128, with the body size 128 - 20 = 108. It must therefore come after the encoder; the
        // resend, event and version cases do the same.
        PutU32LE(packet->data() + 16, uint32_t(kHeartbeatPacketSize - kMdvrHeadSize));
        return kMdvrHeartBeat;
    }
    case VcpName::kRs: {
        GpsResendBody b;
        VcpId(buf, m, b.id);
        b.g = 'G';
        b.gps_kind = 'R';
        b.gps_present = 1;
        b.time = uint32_t(VcpNumber(buf, m, 'T'));
        std::string rmc = VcpRmc(buf, m);
        std::memcpy(b.gps, rmc.data(), rmc.size());
        VcpValue(buf, m, 'O', otext, 128);
        packet->assign(kGpsResendPacketSize, 0);
        GpsResendEncode(seq, b, packet->data());
        PutU32LE(packet->data() + 16, uint32_t(kGpsResendPacketSize - kMdvrHeadSize));
        return kMdvrGpsResend;
    }
    case VcpName::kEv: {
        EventBody b;
        VcpId(buf, m, b.id);
        b.time = uint32_t(VcpNumber(buf, m, 'T'));
        if (m.has['R' - 'A']) {
            // The four bytes at the R value, as they stand in the buffer (line feeds of the
            // head already NULs); bytes past the datagram read as zero.
            uint8_t four[4] = {};
            size_t off = m.off['R' - 'A'];
            for (size_t i = 0; i < 4; ++i) {
                if (off + i < len) {
                    four[i] = buf[off + i];
                }
            }
            b.type = GetU32LE(four);
        }
        if (m.has['G' - 'A']) {
            b.type = 7;
        }
        // The order of these overrides is a priority: a missing E gives 201 even when G is
        // present, and G gives 7 whatever R holds. The R bytes survive only when E is present and
        // G is not.
        if (!m.has['E' - 'A']) {
            b.type = 201;
        }
        packet->assign(kEventPacketSize, 0);
        EventEncode(seq, b, packet->data());
        PutU32LE(packet->data() + 16, uint32_t(kEventPacketSize - kMdvrHeadSize));
        return kMdvrEventNotify;
    }
    case VcpName::kA01:
    case VcpName::kA05:
    case VcpName::kA06: {
        VersionReplyBody b;
        VcpValue(buf, m, 'V', b.version, kFwVersionSize);  // at most 127 characters
        uint32_t type = kMdvrDevInfoResp;
        // A01 becomes a device information reply and leaves the result at its initial value; A05
        // and A06 become firmware replies and take the result from R.
        if (m.name != VcpName::kA01) {
            type = kMdvrFwResp;
            b.result = int32_t(VcpNumber(buf, m, 'R'));
        }
        packet->assign(kVersionPacketSize, 0);
        VersionReplyEncode(seq, type, b, packet->data());
        PutU32LE(packet->data() + 16, uint32_t(kVersionPacketSize - kMdvrHeadSize));
        return type;
    }
    case VcpName::kA08:
    case VcpName::kA09: {
        size_t n = m.name == VcpName::kA08 ? m.payloadLen : 0;
        // Here the length counts the head as well, as in ParamTextEncode: a 100-byte payload gives
        // 120. A09 carries no payload and becomes a bare head with length 20.
        head(kMdvrParamText, uint32_t(n + kMdvrHeadSize), kMdvrHeadSize + n);
        if (n > 0) {
            std::memcpy(packet->data() + kMdvrHeadSize, buf + m.payloadOff, n);
        }
        return kMdvrParamText;
    }
    case VcpName::kA10:
        // The length field is 0 although the packet has 20 bytes, so it must not be used as the
        // packet size.
        head(kMdvrUploadResp, 0, kMdvrHeadSize);
        return kMdvrUploadResp;
    default:
        packet->clear();
        return 0;
    }
}

std::string VcpA02On(const char* wan, int port)
{
    char body[96];
    std::snprintf(body, sizeof body, "M:A02\nV:51111111\nD:%s:%d", wan, port);
    return VcpFrame(body);
}

std::string VcpA04(long begin, long end)
{
    // The trailing line feed belongs to the body and is counted in L: begin 0 and end 60 give a
    // 15-byte body.
    char body[96];
    std::snprintf(body, sizeof body, "M:A04\nB:%ld\nE:%ld\n", begin, end);
    return VcpFrame(body);
}

std::string VcpA05(const char* url)
{
    char u[kFwUrlSize + 1];
    // A null URL becomes an empty one, and a longer URL is cut to kFwUrlSize characters, the size
    // of the URL field in SetFwUrlEncode.
    std::snprintf(u, sizeof u, "%s", url ? url : "");
    return VcpFrame(std::string("M:A05\nD:") + u);
}

std::string VcpA09(const char* text)
{
    // The Z line must stay last and empty: VcpParse takes everything after its line feed as
    // payload, so the text may itself contain line feeds.
    return VcpFrame(std::string("M:A09\nZ:\n") + (text ? text : ""));
}

std::string VcpA10(int kind, long begin, long end, const char* wan, int port)
{
    char body[192];
    // The wan text is passed straight to %s and must not be null. K is padded with zeros to at
    // least three digits.
    std::snprintf(body, sizeof body, "M:A10\nT:%d\nB:%ld\nE:%ld\nK:%03d\nD:%s:%d\nV:00000000",
                  kind, begin, end, kVcpUploadKValue, wan, port);
    return VcpFrame(body);
}

// ---- bound-device table ------------------------------------------------------------------

size_t DeviceIdValidLen(const char* id)
{
    if (id == nullptr) {
        return 0;
    }
    // Looks at 16 bytes at most, which is enough to tell an id of 12 characters from a longer one.
    // Lengths from 8 to 12 are returned and others give 0, so the result also serves as a yes or
    // no.
    size_t n = strnlen(id, 16);
    return (n >= 8 && n <= kMdvrIdSize) ? n : 0;
}

bool DeviceIdMatch(const char* a, const char* b)
{
    // Agreement in the first eight characters is enough: "123456780001" matches "123456780002".
    // Shorter ids must be equal in full, since strncmp also compares the terminating NUL.
    return std::strncmp(a, b, 12) == 0 || std::strncmp(a, b, 8) == 0;
}

// Returns 0 for a match and 1 otherwise, with no ordering, so it suits a linear search but not
// sorting or bsearch.
int DeviceComparator(const void* key, const void* el)
{
    const BindDevice* k = static_cast<const BindDevice*>(key);
    const BindDevice* d = static_cast<const BindDevice*>(el);
    time_t diff = k->lastSeen - d->lastSeen;
    if (diff < 0) {
        diff = -diff;
    }
    // The same address and port seen within 39 seconds count as the same device even if the ids
    // differ; at 40 seconds the id decides. A key with address zero skips this rule, so entries
    // without an address do not match each other by it.
    if (diff <= 39 && k->peerAddr.sin_addr.s_addr != 0 &&
        k->peerAddr.sin_addr.s_addr == d->peerAddr.sin_addr.s_addr &&
        k->peerAddr.sin_port == d->peerAddr.sin_port) {
        return 0;
    }
    return std::strncmp(k->beat.id, d->beat.id, 12) == 0 ? 0 : 1;
}

int CommandComparator(const void* key, const void* el)
{
    // Compares all 12 bytes, including those after a NUL, so shorter ids must be padded
    // identically in key and entry. DeviceComparator stops at the NUL instead.
    return std::memcmp(static_cast<const BindCommand*>(key)->id,
                       static_cast<const BindCommand*>(el)->id, 12) == 0
               ? 0
               : 1;
}

int EventComparator(const void* key, const void* el)
{
    return std::memcmp(static_cast<const BindEvent*>(key)->id,
                       static_cast<const BindEvent*>(el)->id, 12) == 0
               ? 0
               : 1;
}

// The entries have a fixed size, so the argument is ignored. Memory that a member owned outside
// the struct would not be counted by these three.
size_t DeviceMeter(const void*) { return sizeof(BindDevice); }
size_t CommandEntryMeter(const void*) { return sizeof(BindCommand); }
size_t EventEntryMeter(const void*) { return sizeof(BindEvent); }

// Returns the index of the first line feed, or of the terminating NUL if there is none, so the
// result is also the length of the first line: "A:1\nB" gives 3. The text must be non-null and
// terminated.
int StrFindLineEnd(const char* s)
{
    int i = 0;
    while (s[i] != 0 && s[i] != '\n') {
        ++i;
    }
    return i;
}
