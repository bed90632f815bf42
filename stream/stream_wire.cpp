// Stream-port wire heads, the resumable frame reader and the parameter-set search.
//
// Every head is encoded and decoded field by field through the byte cursors of foundation/
// bytes.h; nothing here touches a socket or takes a lock. Callers own the buffers.
#include "stream/stream_wire.h"

#include <cstdio>
#include <cstring>

#include "foundation/bytes.h"

// Converts the stream port's fixed-size heads between structs and little-endian bytes, collects
// frames that arrive in pieces, and pulls the parameter sets out of a video payload. Each encoder
// and its decoder walk the same offsets in the same order, so a field changed in one must change
// in the other and in the table above them. FrameReader relies on FrameHeadDecode to learn the
// payload length, then counts head and payload bytes in a single running total. Nothing is kept
// between calls except the FrameReader and the buffer, which the caller passes in together each
// time.
const uint8_t kDefaultSps[9] = {0x67, 0x64, 0x00, 0x1E, 0xAC, 0xE8, 0x0A, 0x03, 0xD9};
const uint8_t kDefaultPps[4] = {0x68, 0xEE, 0x3C, 0x30};

// ---- Service_Head ------------------------------------------------------------------------------
// | off | size | field                 |
// |   0 |    4 | magic "3GTX"          |
// |   4 |    4 | version "V100"        |
// |   8 |    4 | service type (LE)     |
// |  12 |    4 | item length (LE)      |
static_assert(kServiceHeadSize == 4 + 4 + 4 + 4);

void ServiceHeadEncode(const ServiceHead& h, uint8_t out[kServiceHeadSize])
{
    ByteWriter w(out, kServiceHeadSize);
    w.Bytes(h.magic, 4);
    w.Bytes(h.version, 4);
    w.U32LE(h.type);
    w.U32LE(h.length);
}

// Takes the fields as they come: magic and version are copied out without being compared, so a
// caller that cares must check them itself.
ServiceHead ServiceHeadDecode(const uint8_t in[kServiceHeadSize])
{
    ByteReader r(in, kServiceHeadSize);
    ServiceHead h;
    r.Bytes(h.magic, 4);
    r.Bytes(h.version, 4);
    h.type = r.U32LE();
    h.length = r.U32LE();
    return h;
}

// ---- DevItem -----------------------------------------------------------------------------------
// | off | size | field                       |
// |   0 |   16 | Service_Head (type 1)       |
// |  16 |   64 | device id text              |
// |  80 |   32 | user text                   |
// | 112 |   32 | password text               |
// | 144 |    1 | not interpreted             |
// | 145 |    1 | not interpreted             |
// | 146 |    1 | channel 0-9                 |
// | 147 |    1 | not interpreted             |
static_assert(kDevItemSize == kServiceHeadSize + 64 + 32 + 32 + 1 + 1 + 1 + 1);

// The head goes out exactly as given in d.head; neither the service type nor the item length is
// filled in here, so the caller sets both beforehand.
void DevItemEncode(const DevItem& d, uint8_t out[kDevItemSize])
{
    ServiceHeadEncode(d.head, out);
    ByteWriter w(out, kDevItemSize);
    // This second writer starts at offset 0 of the same buffer, so it has to step over the 16 head
    // bytes just written; without the seek the device id would overwrite them.
    w.Seek(kServiceHeadSize);
    w.Text(d.id, 64);
    w.Text(d.user, 32);
    w.Text(d.password, 32);
    w.U8(d.b144);
    w.U8(d.b145);
    w.U8(d.channel);
    w.U8(d.b147);
}

DevItem DevItemDecode(const uint8_t in[kDevItemSize])
{
    DevItem d;
    d.head = ServiceHeadDecode(in);
    ByteReader r(in, kDevItemSize);
    r.Seek(kServiceHeadSize);
    // The last argument is the width on the wire, the middle one the room in the struct. The wire
    // width must match the encoder's, or every later field shifts: 16 + 64 + 32 + 32 + 2 puts the
    // channel at 146.
    r.Text(d.id, sizeof d.id, 64);
    r.Text(d.user, sizeof d.user, 32);
    r.Text(d.password, sizeof d.password, 32);
    d.b144 = r.U8();
    d.b145 = r.U8();
    d.channel = r.U8();
    d.b147 = r.U8();
    return d;
}

// ---- AppItem -----------------------------------------------------------------------------------
// | off | size | field                       |
// |   0 |   16 | Service_Head (type 2)       |
// |  16 |   32 | viewer name text            |
// |  48 |   32 | password                    |
// |  80 |   32 | user id                     |
// | 112 |   32 | device id text              |
// | 144 |   33 | playback text               |
// | 177 |    1 | source                      |
// | 178 |    1 | channel                     |
// | 179 |    1 | not interpreted             |
static_assert(kAppItemSize == kServiceHeadSize + 32 + 32 + 32 + 32 + 33 + 1 + 1 + 1);

void AppItemEncode(const AppItem& a, uint8_t out[kAppItemSize])
{
    ServiceHeadEncode(a.head, out);
    ByteWriter w(out, kAppItemSize);
    w.Seek(kServiceHeadSize);
    w.Text(a.name, 32);
    w.Text(a.password, 32);
    w.Text(a.user_id, 32);
    w.Text(a.device_id, 32);
    // The odd width of 33 is part of the layout: the text begins at 16 + 4 * 32 = 144, which
    // places source at 177 and channel at 178.
    w.Text(a.playback, 33);
    w.U8(a.source);
    w.U8(a.channel);
    w.U8(a.b179);
}

AppItem AppItemDecode(const uint8_t in[kAppItemSize])
{
    AppItem a;
    a.head = ServiceHeadDecode(in);
    ByteReader r(in, kAppItemSize);
    r.Seek(kServiceHeadSize);
    r.Text(a.name, sizeof a.name, 32);
    r.Text(a.password, sizeof a.password, 32);
    r.Text(a.user_id, sizeof a.user_id, 32);
    r.Text(a.device_id, sizeof a.device_id, 32);
    r.Text(a.playback, sizeof a.playback, 33);
    a.source = r.U8();
    a.channel = r.U8();
    a.b179 = r.U8();
    return a;
}

// ---- CoverHead ---------------------------------------------------------------------------------
// | off | size | field                          |
// |   0 |   24 | device id text                 |
// |  24 |    4 | begin, UTC seconds             |
// |  28 |    4 | end, UTC seconds               |
// |  32 |    4 | server's request serial        |
// |  36 |    1 | kind (1/4 clip, 5 event range) |
// |  37 |    3 | not interpreted                |
// |  40 |    4 | file size                      |
// |  44 |    4 | time-zone bias, signed seconds |
static_assert(kCoverHeadSize == 24 + 4 + 4 + 4 + 1 + 3 + 4 + 4);

void CoverHeadEncode(const CoverHead& c, uint8_t out[kCoverHeadSize])
{
    ByteWriter w(out, kCoverHeadSize);
    w.Text(c.device_id, 24);
    w.U32LE(c.begin);
    w.U32LE(c.end);
    w.U32LE(c.serial);
    w.U8(c.kind);
    // The three uninterpreted bytes go out as zeros and are skipped on decode, so whatever a peer
    // put there does not survive decoding and encoding again.
    w.Zeros(3);
    w.U32LE(c.file_size);
    w.I32LE(c.tz_bias);
}

CoverHead CoverHeadDecode(const uint8_t in[kCoverHeadSize])
{
    CoverHead c;
    ByteReader r(in, kCoverHeadSize);
    r.Text(c.device_id, sizeof c.device_id, 24);
    c.begin = r.U32LE();
    c.end = r.U32LE();
    c.serial = r.U32LE();
    c.kind = r.U8();
    r.Skip(3);
    c.file_size = r.U32LE();
    // Read as signed, since a bias may be negative; an unsigned read would turn -3600 into
    // 4294963696.
    c.tz_bias = r.I32LE();
    return c;
}

// ---- StreamReply -------------------------------------------------------------------------------
// | off | size | field           |
// |   0 |    4 | "3GTX"          |
// |   4 |    4 | "V100"          |
// |   8 |    4 | result (LE)     |
// |  12 |    4 | 0               |
static_assert(kStreamReplySize == 4 + 4 + 4 + 4);

void StreamReplyEncode(uint32_t result, uint8_t out[kStreamReplySize])
{
    ByteWriter w(out, kStreamReplySize);
    w.Bytes("3GTX", 4);
    w.Bytes("V100", 4);
    w.U32LE(result);
    w.U32LE(0);
}

// Returns the result widened to 64 bits, so that -1 for a wrong magic cannot be confused with a
// result of 0xFFFFFFFF. Only the magic is tested; the version and the last word are ignored.
int64_t StreamReplyDecode(const uint8_t in[kStreamReplySize])
{
    if (std::memcmp(in, "3GTX", 4) != 0) {
        return -1;
    }
    ByteReader r(in, kStreamReplySize);
    r.Skip(8);
    return r.U32LE();
}

// ---- FrameHead ---------------------------------------------------------------------------------
// | off | size | field                                   |
// |   0 |    8 | not interpreted                         |
// |   8 |    4 | sequence (server's count)               |
// |  12 |    4 | capture seconds                         |
// |  16 |    4 | payload length                          |
// |  20 |    1 | not interpreted                         |
// |  21 |    1 | content kind (clip uploads)             |
// |  22 |    1 | channel                                 |
// |  23 |    1 | not interpreted                         |
// |  24 |    1 | 'V' / 'A'                               |
// |  25 |    1 | audio codec                             |
// |  26 |    1 | frame rate                              |
// |  27 |    1 | not interpreted                         |
// |  28 |    4 | capture microseconds                    |
// |  32 |    4 | not interpreted                         |
static_assert(kFrameHeadSize == 8 + 4 + 4 + 4 + 1 + 1 + 1 + 1 + 1 + 1 + 1 + 1 + 4 + 4);

// The uninterpreted bytes (lead, b20, b23, b27, tail) are carried along too, so a decoded head
// encodes back to the same 36 bytes.
void FrameHeadEncode(const FrameHead& f, uint8_t out[kFrameHeadSize])
{
    ByteWriter w(out, kFrameHeadSize);
    w.Bytes(f.lead, 8);
    w.U32LE(f.seq);
    w.U32LE(f.sec);
    w.U32LE(f.length);
    w.U8(f.b20);
    w.U8(f.content);
    w.U8(f.channel);
    w.U8(f.b23);
    w.U8(f.type);
    w.U8(f.codec);
    w.U8(f.fps);
    w.U8(f.b27);
    w.U32LE(f.usec);
    w.Bytes(f.tail, 4);
}

FrameHead FrameHeadDecode(const uint8_t in[kFrameHeadSize])
{
    FrameHead f;
    ByteReader r(in, kFrameHeadSize);
    r.Bytes(f.lead, 8);
    f.seq = r.U32LE();
    f.sec = r.U32LE();
    f.length = r.U32LE();
    f.b20 = r.U8();
    f.content = r.U8();
    f.channel = r.U8();
    f.b23 = r.U8();
    f.type = r.U8();
    f.codec = r.U8();
    f.fps = r.U8();
    f.b27 = r.U8();
    f.usec = r.U32LE();
    r.Bytes(f.tail, 4);
    return f;
}

// Overwrites bytes 8 to 11 of an already encoded head in place, so a new sequence number needs no
// decoding and encoding of the rest.
void FrameHeadSetSeq(uint8_t head[kFrameHeadSize], uint32_t seq)
{
    PutU32LE(head + 8, seq);
}

// Keeps the result within 1 to 30: 0 and negative rates become 1, 25 stays 25, and 60 becomes 30.
int FrameRateClamp(int fps)
{
    if (fps <= 0) {
        return 1;
    }
    if (fps > 29) {
        return 30;
    }
    return fps;
}

// Looks at the byte behind a four-byte start code, where 0x67 marks an H.264 sequence parameter
// set. The start code itself is not verified, and a payload of four bytes or fewer is never key.
bool FrameIsKey(const uint8_t* payload, uint32_t len)
{
    return len > 4 && payload[4] == 0x67;
}

// ---- resumable frame reader ------------------------------------------------------------------
uint32_t FrameReader::need() const
{
    // have counts head and payload together. Until the head is decoded the target is the 36 head
    // bytes; afterwards it is 36 + length, so with length 100 and have 36 the answer is 100.
    if (!head_done) {
        return uint32_t(kFrameHeadSize) - have;
    }
    return uint32_t(kFrameHeadSize) + head.length - have;
}

// Must be called after each finished frame: until then need() stays 0 and the reader reports the
// same frame again. head may keep its old values, as it is not consulted while head_done is false.
void FrameReaderReset(FrameReader* r)
{
    r->have = 0;
    r->head_done = false;
}

// Accounts for n bytes the caller has already placed at buf + have. n must not exceed need(),
// because the subtraction there is unsigned and would wrap to a huge count.
FrameReadStatus FrameReaderAdvance(FrameReader* r, const uint8_t* buf, size_t n)
{
    r->have += uint32_t(n);
    if (r->need() > 0) {
        return FrameReadStatus::kNeedMore;
    }
    if (r->head_done) {
        return FrameReadStatus::kFrame;
    }
    r->head = FrameHeadDecode(buf);
    // Checked before the length is used in need(), which bounds the buffer to kFrameHeadSize +
    // kFramePayloadMax bytes. Refusing 0 also guarantees that payload is still due once a head is
    // accepted.
    if (r->head.length == 0 || r->head.length > kFramePayloadMax) {
        return FrameReadStatus::kBadSize;
    }
    r->head_done = true;
    return FrameReadStatus::kNeedMore;
}

// Copies from a chunk of any size and stops at the end of one frame. With length 100 and a chunk
// of 200 bytes, the first pass takes 36, the second 100, and it returns kFrame with *used at 136;
// the caller resets the reader and feeds the remaining 64.
FrameReadStatus FrameReaderFeed(FrameReader* r, uint8_t* buf, const uint8_t* data, size_t n,
                                size_t* used)
{
    *used = 0;
    while (true) {
        uint32_t want = r->need();
        size_t take = n - *used < want ? n - *used : want;
        if (take > 0) {
            // Has to come before FrameReaderAdvance, which moves have forward and may decode the
            // head from buf.
            std::memcpy(buf + r->have, data + *used, take);
            *used += take;
        }
        FrameReadStatus s = FrameReaderAdvance(r, buf, take);
        if (s != FrameReadStatus::kNeedMore) {
            return s;
        }
        // When the head is complete but input remains, the loop goes round again to take payload;
        // it leaves only once the chunk is used up.
        if (*used == n && r->need() > 0) {
            return FrameReadStatus::kNeedMore;
        }
    }
}

// ---- parameter sets ----------------------------------------------------------------------------
constexpr uint32_t kParamSearchBytes = 256;

// Offset of the first 00 00 00 01 starting within [from, from + 256) and fully inside len,
// or -1.
static int64_t FindStartCode(const uint8_t* p, uint32_t len, uint32_t from)
{
    uint32_t stop = from + kParamSearchBytes;
    // The 64-bit return type keeps -1 apart from any 32-bit offset. The second condition keeps all
    // four compared bytes inside the payload.
    for (uint32_t i = from; i < stop && i + 4 <= len; ++i) {
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 0 && p[i + 3] == 1) {
            return i;
        }
    }
    return -1;
}

// Takes the first two units of the payload, by position and not by type. A third start code is
// required, because it marks where the second unit ends. Returns 1 on success; on 0 the outputs
// are left untouched.
int FrameFindParamSets(const uint8_t* payload, uint32_t len, uint8_t sps[kStreamParamSetRoom],
                       uint32_t* sps_len, uint8_t pps[kStreamParamSetRoom], uint32_t* pps_len)
{
    int64_t s1 = FindStartCode(payload, len, 0);
    if (s1 < 0) {
        return 0;
    }
    uint32_t sps_at = uint32_t(s1) + 4;
    int64_t s2 = FindStartCode(payload, len, sps_at);
    if (s2 < 0) {
        return 0;
    }
    uint32_t pps_at = uint32_t(s2) + 4;
    int64_t s3 = FindStartCode(payload, len, pps_at);
    if (s3 < 0) {
        return 0;
    }
    // Each length runs from behind one start code to the beginning of the next. With a 9-byte and
    // a 4-byte unit the codes lie at 0, 13 and 21, giving 13 - 4 = 9 and 21 - 17 = 4.
    uint32_t sl = uint32_t(s2) - sps_at;
    uint32_t pl = uint32_t(s3) - pps_at;
    // Two start codes back to back give length 0, which is refused. Both lengths are tested before
    // either copy, so the caller never gets one set without the other.
    if (sl < 1 || sl > kStreamParamSetRoom || pl < 1 || pl > kStreamParamSetRoom) {
        return 0;
    }
    std::memcpy(sps, payload + sps_at, sl);
    std::memcpy(pps, payload + pps_at, pl);
    *sps_len = sl;
    *pps_len = pl;
    return 1;
}
