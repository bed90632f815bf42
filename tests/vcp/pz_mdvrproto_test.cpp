// Wire formats of the vehicle link: MDVR heads and bodies at their byte offsets (both ways),
// short datagrams reading as zero, the VCP parser rules, the VCP to MDVR conversion, the
// acknowledgement and command texts, and the table comparators.
#include "vcp/pz_mdvrproto.h"

#include <gtest/gtest.h>

#include "foundation/bytes.h"

#include <arpa/inet.h>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Copies the characters without a terminating NUL; the zeros already in b end the string. There is
// no bounds check, so b must hold at least off + s.size() bytes.
void Put(Bytes& b, size_t off, const std::string& s)
{
    std::memcpy(b.data() + off, s.data(), s.size());
}
// Least significant byte first, independent of the host's byte order: 98304 (0x18000) becomes 00
// 80 01 00.
void Put32(Bytes& b, size_t off, uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        b[off + i] = uint8_t(v >> (8 * i));
    }
}
void Put16(Bytes& b, size_t off, uint16_t v)
{
    b[off] = uint8_t(v);
    b[off + 1] = uint8_t(v >> 8);
}
// size is the buffer to allocate and length the value stored at offset 16. They are separate
// arguments because the length field need not equal the packet size. The tag fills bytes 0 to 7
// and the body starts at 20; whatever a test does not Put stays zero, so unset fields are expected
// as zero.
Bytes Head(size_t size, uint32_t seq, uint32_t type, uint32_t length)
{
    Bytes b(size, 0);
    Put(b, 0, "MDVRV103");
    Put32(b, 8, seq);
    Put32(b, 12, type);
    Put32(b, 16, length);
    return b;
}

// Parses text as one datagram in a zeroed buffer, as the receive thread does.
struct Parsed {
    // m locates values by their position in this buffer, so both must be kept together and buf
    // must not change after the parse.
    Bytes buf;
    VcpMessage m;
    bool ok;
    // The 64 zero bytes after the text give a conversion that reads a few bytes past the last
    // value defined contents. VcpParse receives the datagram length and the larger buffer size
    // separately.
    explicit Parsed(const std::string& text) : buf(text.size() + 64, 0)
    {
        std::memcpy(buf.data(), text.data(), text.size());
        ok = VcpParse(buf.data(), text.size(), buf.size(), &m);
    }
    std::string Value(char k) const
    {
        char out[512];
        VcpValue(buf.data(), m, k, out, sizeof out);
        return out;
    }
};

}  // namespace

// The expected packet is laid out by hand and used for both directions. Decoding reads want, not
// the encoder's output, so a wrong offset shared by encoder and decoder cannot cancel out.
TEST(MdvrFormat, HeartbeatGoldenBothWays)
{
    Bytes want = Head(kHeartbeatPacketSize, 7, 4096, 128);
    Put(want, 20, "TT001122");
    want[32] = 10;   // Itv
    want[33] = 1;    // loss
    want[34] = 2;    // Acc
    want[35] = 4;    // ChCnt
    want[36] = 'G';
    want[37] = 'R';
    want[38] = 1;
    Put16(want, 42, 126);
    Put32(want, 44, 1454317137);
    Put(want, 48, "$GPRMC,1");

    HeartbeatBody b;
    std::strcpy(b.id, "TT001122");
    b.itv = 10;
    b.loss = 1;
    b.acc = 2;
    b.ch_cnt = 4;
    b.g = 'G';
    b.gps_kind = 'R';
    b.gps_present = 1;
    b.voltage = 126;
    b.dev_time = 1454317137;
    std::strcpy(b.gps, "$GPRMC,1");
    Bytes got(kHeartbeatPacketSize);
    ASSERT_EQ(HeartbeatEncode(7, b, got.data()), kHeartbeatPacketSize);
    EXPECT_EQ(got, want);

    HeartbeatBody d = HeartbeatDecode(want.data(), want.size());
    EXPECT_STREQ(d.id, "TT001122");
    EXPECT_EQ(d.itv, 10);
    EXPECT_EQ(d.acc, 2);
    EXPECT_EQ(d.ch_cnt, 4);
    EXPECT_EQ(d.gps_kind, 'R');
    EXPECT_EQ(d.voltage, 126);
    EXPECT_EQ(d.dev_time, 1454317137u);
    EXPECT_STREQ(d.gps, "$GPRMC,1");
    MdvrHead h = MdvrHeadDecodeN(want.data(), want.size());
    EXPECT_EQ(h.seq, 7u);
    EXPECT_EQ(h.type, 4096u);
    EXPECT_EQ(h.length, 128u);
}

TEST(MdvrFormat, CommandPacketsGolden)
{
    // Stream start 4098 (184 bytes).
    Bytes want = Head(kStreamCtrlPacketSize, 3, 4098, 184);
    Put(want, 20, "TT001122");
    const uint8_t modes[8] = {5, 1, 1, 1, 1, 1, 1, 1};
    std::memcpy(want.data() + 32, modes, 8);
    want[40] = 2;
    want[49] = 1;
    // The stream port takes four bytes here but two in the upload request below, so the two
    // layouts cannot share a port writer.
    Put32(want, 52, 8900);
    Put(want, 56, "10.0.0.1");
    StreamCtrlBody s;
    std::strcpy(s.id, "TT001122");
    std::memcpy(s.modes, modes, 8);
    s.audio = 2;
    s.talk = 1;
    s.stream_port = 8900;
    std::strcpy(s.wan, "10.0.0.1");
    Bytes got(kStreamCtrlPacketSize);
    ASSERT_EQ(StreamCtrlEncode(3, s, got.data()), kStreamCtrlPacketSize);
    EXPECT_EQ(got, want);
    StreamCtrlBody sd = StreamCtrlDecode(want.data(), want.size());
    EXPECT_EQ(sd.audio, 2);
    EXPECT_EQ(sd.talk, 1);
    EXPECT_EQ(sd.stream_port, 8900u);
    EXPECT_STREQ(sd.wan, "10.0.0.1");

    // Set parameters 4100 (64 bytes).
    want = Head(kChannelPacketSize, 0, 4100, 64);
    Put(want, 20, "TT001122");
    want[32] = 0;
    // The marks 'V', 'A' and 'P' and the 3 at offset 49 are not set on c below, so they have to
    // come from the body's defaults or the encoder.
    want[36] = 'V';
    want[37] = 2;
    want[38] = 7;
    want[39] = 2;
    Put32(want, 40, 98304);
    want[48] = 'A';
    want[49] = 3;
    want[56] = 'P';
    ChannelConfigBody c;
    std::strcpy(c.id, "TT001122");
    c.resolution = 2;
    c.fps = 7;
    c.pic_level = 2;
    c.bps = 98304;
    // Filling with 0xee makes a byte the encoder leaves unwritten show up as a mismatch, where a
    // zeroed buffer would hide it.
    got.assign(kChannelPacketSize, 0xee);
    ASSERT_EQ(ChannelConfigEncode(0, 4100, c, got.data()), kChannelPacketSize);
    EXPECT_EQ(got, want);

    // Upload request 37 (180 bytes).
    want = Head(kUploadReqPacketSize, 0, 37, 180);
    Put32(want, 20, 1000);
    Put32(want, 24, 2000);
    // u does not set tz; 28800 is what an untouched UploadReqBody must produce on the wire, and
    // the decode below reads it back.
    Put32(want, 28, 28800);
    Put32(want, 40, 5);
    Put16(want, 44, 1);
    Put(want, 48, "10.0.0.1");
    Put16(want, 176, 8900);
    UploadReqBody u;
    u.begin = 1000;
    u.end = 2000;
    u.kind = 5;
    u.channel = 1;
    std::strcpy(u.wan, "10.0.0.1");
    u.stream_port = 8900;
    got.assign(kUploadReqPacketSize, 0xee);
    ASSERT_EQ(UploadReqEncode(0, u, got.data()), kUploadReqPacketSize);
    EXPECT_EQ(got, want);
    UploadReqBody ud = UploadReqDecode(want.data(), want.size());
    EXPECT_EQ(ud.tz, 28800);
    EXPECT_EQ(ud.stream_port, 8900);

    // Firmware URL 13 (152 bytes) and get version 11 (184 bytes).
    want = Head(kSetFwUrlPacketSize, 9, 13, 152);
    // 128 is the room for the URL, 152 - 24, and not the 15 characters of this URL.
    Put32(want, 20, 128);
    Put(want, 24, "http://fw/x.bin");
    got.assign(kSetFwUrlPacketSize, 0xee);
    ASSERT_EQ(SetFwUrlEncode(9, "http://fw/x.bin", got.data()), kSetFwUrlPacketSize);
    EXPECT_EQ(got, want);
    want = Head(kGetFwPacketSize, 4, 11, 184);
    Put(want, 20, "TT001122");
    got.assign(kGetFwPacketSize, 0xee);
    ASSERT_EQ(GetFwEncode(4, "TT001122", got.data()), kGetFwPacketSize);
    EXPECT_EQ(got, want);

    // Parameter text: length = text + 20.
    uint8_t pt[64];
    // 20 bytes of head plus 6 of text give 26, with no terminator counted. With room for 25 the
    // call further down must return 0 instead of a truncated packet.
    ASSERT_EQ(ParamTextEncode(0, 40, "[all]\n", 6, pt, sizeof pt), 26u);
    EXPECT_EQ(pt[16], 26);
    EXPECT_EQ(std::memcmp(pt + 20, "[all]\n", 6), 0);
    EXPECT_EQ(ParamTextEncode(0, 40, "[all]\n", 6, pt, 25), 0u);
}

TEST(MdvrFormat, ShortDatagramsReadAsZero)
{
    // The buffer holds a complete event packet whatever len says, so a decoder that ignores len
    // would return real values here instead of zero.
    Bytes full = Head(kEventPacketSize, 1, 4099, 128);
    Put(full, 20, "TT001122");
    Put32(full, 32, 55);
    Put32(full, 36, 0x01020304);
    // The lengths fall on both sides of the field limits. The head type lies at 12 to 15 and the
    // event type at 36 to 39, so 35 bytes hold nothing of the event type and 38 hold its two low
    // bytes, 04 03, giving 0x0304. With 25 bytes the id from offset 20 has five characters.
    for (size_t len : {size_t(0), size_t(3), size_t(19), size_t(25), size_t(35), size_t(38)}) {
        EventBody e = EventDecode(full.data(), len);
        MdvrHead h = MdvrHeadDecodeN(full.data(), len);
        if (len < 16) {
            EXPECT_EQ(h.type, 0u) << len;
        }
        if (len < 36) {
            EXPECT_EQ(e.type, 0u) << len;
        }
        if (len == 38) {
            EXPECT_EQ(e.type, 0x0304u);
        }
        if (len == 25) {
            EXPECT_STREQ(e.id, "TT001");
        }
    }
    VersionReplyBody v = VersionReplyDecode(full.data(), 0);
    EXPECT_STREQ(v.version, "");
}

TEST(VcpParser, LineRules)
{
    // Repeated key: the last wins; a line without a colon and lower-case keys are ignored;
    // W/B/H/F are parsed but unused; the M name is compared whole.
    Parsed p("VCP\nL:40\nM:hb\nS:1\nS:17\nnocolon\nx:1\nI:TT001122\nW:9");
    ASSERT_TRUE(p.ok);
    // The unknown lower-case key x and the unused W must not disturb the other keys.
    EXPECT_EQ(p.m.name, VcpName::kHb);
    EXPECT_EQ(p.Value('S'), "17");
    EXPECT_EQ(VcpNumber(p.buf.data(), p.m, 'S'), 17);
    EXPECT_EQ(p.Value('I'), "TT001122");

    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {"VCP\nL:4\nS:1", false},             // no M
        {"VCP\nL:6\nM:hbx", false},           // unknown name
        {"VCP\nL:5\nM:A0", false},
        {"VCP\nL:5\nM:A10", true},
        {"VCP", false},
        {"VCP\nM:hb", true},                  // L is not checked
        {"VCP\nL:5\nM:h\0b", false},           // parsing stops at the first NUL
    };
    // These texts are C strings, so Parsed receives the one with an embedded NUL as "M:h", which
    // is not a known name.
    for (const Case& c : cases) {
        Parsed q(c.text);
        EXPECT_EQ(q.ok, c.ok) << c.text;
    }
    // A NUL ends the data: keys after it do not exist.
    std::string t("VCP\nM:hb\n\0I:TT001122", 20);
    // The explicit length 20 keeps the NUL and the ten characters after it in the string, so they
    // do reach the buffer.
    Parsed n(t);
    EXPECT_TRUE(n.ok);
    // has is indexed by letter, 'A' being 0, so it has a place for upper-case keys alone.
    EXPECT_FALSE(n.m.has['I' - 'A']);
    EXPECT_EQ(VcpNumber(n.buf.data(), n.m, 'I'), 0);
}

TEST(VcpParser, ZPayloadKeptWhole)
{
    Parsed p("VCP\nL:30\nM:A08\nZ:\n[all]\nA=1\nB=2\nM:x");
    ASSERT_TRUE(p.ok);
    // The payload starts after the line feed that follows "Z:" and runs to the end of the
    // datagram.
    std::string payload(reinterpret_cast<const char*>(p.buf.data() + p.m.payloadOff),
                        p.m.payloadLen);
    EXPECT_EQ(payload, "[all]\nA=1\nB=2\nM:x");   // lines after Z are not keys
    // A repeated key would normally replace the earlier one; the M:x inside the payload must leave
    // the name at A08.
    EXPECT_EQ(p.m.name, VcpName::kA08);
    Parsed none("VCP\nL:9\nM:A08\nZ:");           // Z is the last line: empty payload
    ASSERT_TRUE(none.ok);
    EXPECT_EQ(none.m.payloadLen, 0u);
    std::vector<uint8_t> pkt;
    char o[128];
    // The length argument is 0, yet the full payload must come out: its extent is taken from m, so
    // m has to belong to this buffer.
    ASSERT_EQ(VcpToMdvr(p.buf.data(), 0, p.m, &pkt, o), uint32_t(kMdvrParamText));
    // The payload is 17 bytes, giving a packet of 37. Unlike the converted heartbeat, the head's
    // length field here includes the 20 head bytes.
    EXPECT_EQ(pkt.size(), 20u + payload.size());
    EXPECT_EQ(GetU32LE(pkt.data() + 16), 20u + payload.size());
    // No Z line at all: an empty parameter text, never bytes from elsewhere in the buffer.
    Parsed noz("VCP\nL:6\nM:A08\nV:1");
    ASSERT_TRUE(noz.ok);
    EXPECT_EQ(noz.m.payloadLen, 0u);
    ASSERT_EQ(VcpToMdvr(noz.buf.data(), 0, noz.m, &pkt, o), uint32_t(kMdvrParamText));
    // pkt still held the 37 bytes of the previous conversion, so the converter has to resize it
    // rather than append or leave old text behind.
    EXPECT_EQ(pkt.size(), 20u);
    EXPECT_EQ(GetU32LE(pkt.data() + 16), 20u);
}

namespace {

// Uses EXPECT because the ASSERT macros return without a value and do not compile in a function
// that returns one. The type is read back from the finished packet, so conversion and event layout
// are checked together.
uint32_t EvType(const std::string& text)
{
    Parsed p(text);
    EXPECT_TRUE(p.ok) << text;
    std::vector<uint8_t> pkt;
    char o[128];
    EXPECT_EQ(VcpToMdvr(p.buf.data(), text.size(), p.m, &pkt, o), uint32_t(kMdvrEventNotify));
    return EventDecode(pkt.data(), pkt.size()).type;
}

}  // namespace

TEST(VcpConvert, EventTypeFromFourBytesAtR)
{
    struct Case {
        std::string text;
        // The four bytes at the start of R's value are read least significant first: "1234" is 31
        // 32 33 34 and gives 0x34333231. In the second case the line feed after '2' has become
        // NUL, so the bytes are 32 00 45 3a. A missing E line decides first, then G, then R.
        uint32_t type;
    } cases[] = {
        // R is the last line: '1' then zeros past the datagram.
        {"VCP\nL:0\nM:ev\nI:TT001122\nE:x\nR:1", 49},
        // R then another line: '2', NUL (its line feed), then 'E', ':'.
        {"VCP\nL:0\nM:ev\nI:TT001122\nR:2\nE:x", 0x3a450032u},
        {"VCP\nL:0\nM:ev\nI:TT001122\nE:x\nR:1234", 0x34333231u},
        {"VCP\nL:0\nM:ev\nI:TT001122\nE:x\nR:", 0},           // R value empty, last byte
        {"VCP\nL:0\nM:ev\nI:TT001122\nE:x\nG:1\nR:1", 7},     // G: GPS event
        {"VCP\nL:0\nM:ev\nI:TT001122\nR:1", 201},             // no E line
        {"VCP\nL:0\nM:ev\nI:TT001122\nG:1\nR:1", 201},        // no E wins over G
    };
    for (const Case& c : cases) {
        EXPECT_EQ(EvType(c.text), c.type) << c.text;
    }
}

TEST(VcpConvert, HeartbeatFields)
{
    std::string text = VcpFrame(
        "M:hb\nS:5\nI:TT001122\nT:0\nP:0,A,2404.7163,N,12031.7121,E,0.34,338.57\nA:1,12.7,3\n"
        "D:0\nO:note");
    Parsed p(text);
    ASSERT_TRUE(p.ok);
    std::vector<uint8_t> pkt;
    char o[128];
    ASSERT_EQ(VcpToMdvr(p.buf.data(), text.size(), p.m, &pkt, o), uint32_t(kMdvrHeartBeat));
    ASSERT_EQ(pkt.size(), kHeartbeatPacketSize);
    MdvrHead h = MdvrHeadDecodeN(pkt.data(), pkt.size());
    EXPECT_EQ(h.seq, 5u);
    // 108 is 128 less the 20-byte head, whereas HeartbeatEncode called directly stores 128 for the
    // same layout.
    EXPECT_EQ(h.length, 108u);   // converted packets carry the body length
    HeartbeatBody b = HeartbeatDecode(pkt.data(), pkt.size());
    EXPECT_STREQ(b.id, "TT001122");
    // D:0 becomes 2, while the second message below shows D:1 becoming 0.
    EXPECT_EQ(b.acc, 2);
    // Voltage is the second item of A in tenths, with the fraction dropped before scaling: 12.7
    // becomes 12, then 120.
    EXPECT_EQ(b.voltage, 120);
    EXPECT_EQ(b.g, 'G');
    EXPECT_EQ(b.gps_kind, 'R');
    EXPECT_EQ(b.gps_present, 1);
    // The first item of P is left out and the rest is copied unchanged. T:0 supplies both the time
    // 000000.000 and the date 010170.
    std::string rmc = "$GPRMC,000000.000,A,2404.7163,N,12031.7121,E,0.34,338.57,010170,,,A";
    char sum[4];
    // The sum comes from NmeaChecksum itself, so the comparison covers its placement after '*' and
    // the two upper-case hex digits, not the checksum algorithm.
    std::snprintf(sum, sizeof sum, "%02X", NmeaChecksum(rmc.c_str()));
    EXPECT_EQ(std::string(b.gps), rmc + "*" + sum);
    EXPECT_STREQ(o, "note");

    // No P line: no position; D other than 0: Acc 0; an id over 12 characters: refused (empty).
    Parsed q(VcpFrame("M:hb\nI:TT0011223344556\nD:1"));
    ASSERT_TRUE(q.ok);
    ASSERT_EQ(VcpToMdvr(q.buf.data(), 0, q.m, &pkt, o), uint32_t(kMdvrHeartBeat));
    b = HeartbeatDecode(pkt.data(), pkt.size());
    EXPECT_STREQ(b.gps, "");
    EXPECT_EQ(b.acc, 0);
    // The id has 15 characters. It is dropped whole rather than cut to 12, since a cut id could
    // equal that of another vehicle.
    EXPECT_STREQ(b.id, "");
}

// Values that do not parse as numbers count as 0, wherever the number is used.
TEST(VcpConvert, NonNumericValuesCountAsZero)
{
    struct Case {
        const char* lines;
        uint32_t seq;
        uint16_t voltage;
        uint32_t dev_time;
        uint8_t acc;
    } cases[] = {
        {"M:hb\nS:abc\nI:TT001122\nT:x9\nA:1,volts\nD:no", 0, 0, 0, 2},
        {"M:hb\nS:\nI:TT001122\nT:\nA:1,\nD:", 0, 0, 0, 2},
        {"M:hb\nS:7z\nI:TT001122\nT:12q\nA:1,13v\nD:1x", 7, 130, 12, 0},
        {"M:hb\nS:1\nI:TT001122\nA:1,-12\nD:0", 1, 0, 0, 2},   // no negative volts
        {"M:hb\nS:1\nI:TT001122\nA:x\nT:+5", 1, 0, 5, 0},       // A without a second item
    };
    // Leading digits count and the rest is ignored: "7z" is 7 and "13v" gives 130. An unreadable D
    // counts as 0 and so gives acc 2, but a message without a D line, as in the last two cases,
    // gives acc 0.
    for (const Case& c : cases) {
        Parsed p(VcpFrame(c.lines));
        ASSERT_TRUE(p.ok) << c.lines;
        std::vector<uint8_t> pkt;
        char o[128];
        ASSERT_EQ(VcpToMdvr(p.buf.data(), 0, p.m, &pkt, o), uint32_t(kMdvrHeartBeat)) << c.lines;
        EXPECT_EQ(MdvrHeadDecodeN(pkt.data(), pkt.size()).seq, c.seq) << c.lines;
        HeartbeatBody b = HeartbeatDecode(pkt.data(), pkt.size());
        EXPECT_EQ(b.voltage, c.voltage) << c.lines;
        EXPECT_EQ(b.dev_time, c.dev_time) << c.lines;
        EXPECT_EQ(b.acc, c.acc) << c.lines;
        EXPECT_STREQ(b.id, "TT001122");
    }
    // A non-numeric result of a firmware reply is result 0; T:x dates the position at 0.
    Parsed fw(VcpFrame("M:A06\nR:ok\nV:fw-2"));
    std::vector<uint8_t> pkt;
    char o[128];
    ASSERT_EQ(VcpToMdvr(fw.buf.data(), 0, fw.m, &pkt, o), uint32_t(kMdvrFwResp));
    EXPECT_EQ(VersionReplyDecode(pkt.data(), pkt.size()).result, 0);
    Parsed rs(VcpFrame("M:rs\nI:TT001122\nT:x\nP:0,A,2404.7163,N,12031.7121,E,0,0"));
    ASSERT_EQ(VcpToMdvr(rs.buf.data(), 0, rs.m, &pkt, o), uint32_t(kMdvrGpsResend));
    // The packet is searched as raw bytes, with its NULs kept by the explicit size, so the check
    // does not depend on where the position is stored. The closing '*' shows that a checksum
    // follows without fixing its value.
    std::string text(reinterpret_cast<const char*>(pkt.data()), pkt.size());
    EXPECT_NE(text.find("$GPRMC,000000.000,A,2404.7163,N,12031.7121,E,0,0,010170,,,A*"),
              std::string::npos);
}

TEST(VcpConvert, VersionRepliesAndOthers)
{
    std::vector<uint8_t> pkt;
    char o[128];
    Parsed a(VcpFrame("M:A06\nR:3\nV:fw-1.2"));
    ASSERT_EQ(VcpToMdvr(a.buf.data(), 0, a.m, &pkt, o), uint32_t(kMdvrFwResp));
    VersionReplyBody v = VersionReplyDecode(pkt.data(), pkt.size());
    EXPECT_EQ(v.result, 3);
    EXPECT_STREQ(v.version, "fw-1.2");
    Parsed b(VcpFrame("M:A01\nR:3\nV:" + std::string(300, 'v')));
    ASSERT_EQ(VcpToMdvr(b.buf.data(), 0, b.m, &pkt, o), uint32_t(kMdvrDevInfoResp));
    v = VersionReplyDecode(pkt.data(), pkt.size());
    // An A01 reply reports 0 although R is 3; R is carried over for A06. The reused pkt held
    // result 3 before, so the 0 must have been written.
    EXPECT_EQ(v.result, 0);
    // The 300 characters are cut to 127, leaving room for the terminator in 128 bytes.
    EXPECT_EQ(std::strlen(v.version), 127u);
    Parsed c(VcpFrame("M:A10\nR:1"));
    ASSERT_EQ(VcpToMdvr(c.buf.data(), 0, c.m, &pkt, o), uint32_t(kMdvrUploadResp));
    Parsed d(VcpFrame("M:A04\nI:TT001122"));
    // A04 has no MDVR counterpart here, and 0 tells the caller that no packet was made.
    EXPECT_EQ(VcpToMdvr(d.buf.data(), 0, d.m, &pkt, o), 0u);
}

TEST(VcpTexts, AckAndCommands)
{
    Parsed hb(VcpFrame("M:hb\nS:17\nI:TT001122\nT:1\nP:0,A\nA:0,12"));
    // L counts the bytes after its own line: "M:hb", a line feed and "S:17" make 9. An A line is
    // what asks for the reply; its value 0 does not suppress it, and without the line the result
    // is empty.
    EXPECT_EQ(VcpBuildAck(hb.buf.data(), hb.m), "VCP\nL:9\nM:hb\nS:17");
    Parsed noa(VcpFrame("M:hb\nS:17\nI:TT001122"));
    EXPECT_EQ(VcpBuildAck(noa.buf.data(), noa.m), "");
    Parsed rs(VcpFrame("M:rs\nA:1"));
    EXPECT_EQ(VcpBuildAck(rs.buf.data(), rs.m), "VCP\nL:8\nM:rs\nS:0");
    Parsed a01(VcpFrame("M:A01\nA:1"));
    // Even with an A line, a reply to a command such as A01 is not acknowledged.
    EXPECT_EQ(VcpBuildAck(a01.buf.data(), a01.m), "");
    // A 32-bit sequence counter past 2^31 is echoed as the device sent it.
    Parsed big(VcpFrame("M:ev\nS:3000000000\nA:1"));
    EXPECT_EQ(VcpBuildAck(big.buf.data(), big.m), "VCP\nL:17\nM:ev\nS:3000000000");

    EXPECT_EQ(VcpA02On("127.0.0.1", 8900), "VCP\nL:33\nM:A02\nV:51111111\nD:127.0.0.1:8900");
    // The closing line feed is part of the text and is counted: 6 + 4 + 6 = 16.
    EXPECT_EQ(VcpA04(0, 100), "VCP\nL:16\nM:A04\nB:0\nE:100\n");
    EXPECT_EQ(VcpA05("http://x"), "VCP\nL:16\nM:A05\nD:http://x");
    EXPECT_EQ(VcpA09("a=1"), "VCP\nL:12\nM:A09\nZ:\na=1");
    EXPECT_EQ(VcpA10(4, 10, 20, "1.2.3.4", 8900),
              "VCP\nL:51\nM:A10\nT:4\nB:10\nE:20\nK:100\nD:1.2.3.4:8900\nV:00000000");
    // The ready-made command constants must equal what VcpFrame builds, which catches a wrong L
    // after someone edits their text.
    EXPECT_EQ(VcpFrame("M:A08\nZ:\n[all]"), kVcpA08);
    EXPECT_EQ(VcpFrame("M:A02\nV:00000000"), kVcpA02Off);
    EXPECT_EQ(VcpFrame("M:A07"), kVcpA07);
}

TEST(BindTable, Comparators)
{
    BindDevice rec;
    std::strcpy(rec.beat.id, "TT001122");
    rec.lastSeen = 1000;
    rec.peerAddr.sin_addr.s_addr = htonl(0x7f000001);
    rec.peerAddr.sin_port = htons(5000);

    BindDevice by_id;
    std::strcpy(by_id.beat.id, "TT001122");
    EXPECT_EQ(DeviceComparator(&by_id, &rec), 0);
    std::strcpy(by_id.beat.id, "TT001123");
    EXPECT_NE(DeviceComparator(&by_id, &rec), 0);

    // A key with an empty id is compared by address, port and time instead. Its lastSeen is the
    // moment of the lookup, so a stale record no longer matches a sender that reuses the address.
    BindDevice by_addr;
    by_addr.peerAddr = rec.peerAddr;
    // The gap to 1000 must stay below 40 seconds: 39 matches in either direction, 40 does not.
    for (auto [t, match] : {std::pair{1039, true}, {961, true}, {1040, false}, {1045, false}}) {
        by_addr.lastSeen = t;
        EXPECT_EQ(DeviceComparator(&by_addr, &rec) == 0, match) << t;
    }
    by_addr.lastSeen = 1000;
    by_addr.peerAddr.sin_port = htons(5001);
    EXPECT_NE(DeviceComparator(&by_addr, &rec), 0);

    BindCommand c1;
    BindCommand c2;
    // The 12 characters are copied without a terminator, so the comparison must work on a fixed
    // width and not as a C string.
    std::memcpy(c1.id, "TT001122AAAA", 12);
    std::memcpy(c2.id, "TT001122AAAA", 12);
    c2.packet[0] = 1;
    // The packet contents are not part of the key: commands for the same id compare equal whatever
    // they carry.
    EXPECT_EQ(CommandComparator(&c1, &c2), 0);
    c2.id[11] = 'B';
    EXPECT_NE(CommandComparator(&c1, &c2), 0);

    EXPECT_TRUE(DeviceIdMatch("TT001122X", "TT001122Y"));   // first 8
    EXPECT_FALSE(DeviceIdMatch("TT001121", "TT001122"));
    // Lengths 8 and 12 are accepted and returned, while 7 and 13 give 0, so the result serves both
    // as the length and as a validity test.
    EXPECT_EQ(DeviceIdValidLen("TT00112"), 0u);
    EXPECT_EQ(DeviceIdValidLen("TT001122"), 8u);
    EXPECT_EQ(DeviceIdValidLen("TT0011223344"), 12u);
    EXPECT_EQ(DeviceIdValidLen("TT00112233445"), 0u);
    EXPECT_EQ(StrFindLineEnd("ab\ncd"), 2);
    // Without a line feed the result is the text length, so the last line needs no special
    // handling by the caller.
    EXPECT_EQ(StrFindLineEnd("abc"), 3);
}
