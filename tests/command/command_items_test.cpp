// Every payload record of the command port byte for byte: fields at their offsets, both ways.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "command/command_items.h"
#include "foundation/bytes.h"

namespace {

// Buffers start zeroed, so the whole-buffer comparisons below can rely on the bytes a test does
// not set.
std::vector<uint8_t> Bytes(size_t n)
{
    return std::vector<uint8_t>(n, 0);
}

bool Zero(const uint8_t* p, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        if (p[i] != 0) {
            return false;
        }
    }
    return true;
}

// Offsets are written as plain numbers on purpose of the check: the wire layout is pinned
// independently of the struct's own member order.
TEST(CommandItems, DevInfoItemLayout)
{
    DevInfoItem d;
    // Twelve characters, the longest id used in these tests; records with a 12-byte id field have
    // no room for a terminator.
    snprintf(d.id, sizeof d.id, "ABCDEFGHIJKL");
    snprintf(d.vehicleId, sizeof d.vehicleId, "VEH-1");
    snprintf(d.driver, sizeof d.driver, "Unknown");
    d.channels = 4;
    d.time = 1700000000;
    d.time2 = 1700000000;
    snprintf(d.position, sizeof d.position, "$GPRMC,x");
    d.allForm = 1;
    d.onlineForm = 0;
    d.talk = 1;
    d.voltage = -5;
    d.online = 1;
    auto b = Bytes(kDevInfoItemSize);
    DevInfoItemEncode(d, b.data());
    // The record begins with its own length: the last field checked is at 292 and takes 4 bytes,
    // which gives 296.
    EXPECT_EQ(GetU32LE(&b[0]), 296u);
    EXPECT_EQ(0, memcmp(&b[4], "ABCDEFGHIJKL", 12));
    EXPECT_TRUE(Zero(&b[16], 52));
    EXPECT_EQ(0, memcmp(&b[68], "VEH-1\0", 6));
    EXPECT_EQ(0, memcmp(&b[100], "Unknown\0", 8));
    EXPECT_EQ(GetU32LE(&b[132]), 4u);
    EXPECT_EQ(GetU32LE(&b[136]), 1700000000u);
    EXPECT_EQ(b[140], 'G');
    EXPECT_EQ(b[141], 'R');
    EXPECT_EQ(b[142], 1);
    EXPECT_EQ(b[143], 0);
    EXPECT_EQ(GetU32LE(&b[144]), 1700000000u);
    // The getter returns an unsigned value, so the cast restores the sign: -480 is stored as
    // 65056, and the voltage of -5 below as 65531.
    EXPECT_EQ(int16_t(GetU16LE(&b[148])), -480);
    EXPECT_EQ(0, memcmp(&b[152], "$GPRMC,x\0", 9));
    EXPECT_EQ(b[280], 1);
    EXPECT_EQ(b[281], 0);
    EXPECT_EQ(b[282], 1);
    // Bytes 283 to 289 are a gap between the one-byte fields and the 16-bit voltage at 290.
    EXPECT_TRUE(Zero(&b[283], 7));
    EXPECT_EQ(int16_t(GetU16LE(&b[290])), -5);
    EXPECT_EQ(GetU32LE(&b[292]), 1u);
    DevInfoItem r = DevInfoItemDecode(b.data());
    EXPECT_STREQ(r.id, "ABCDEFGHIJKL");
    EXPECT_STREQ(r.position, "$GPRMC,x");
    EXPECT_EQ(r.voltage, -5);
    EXPECT_EQ(r.talk, 1);
}

TEST(CommandItems, CtrlItemLayoutEchoesTheMiddle)
{
    auto b = Bytes(kCtrlItemSize);
    PutU32LE(&b[4], 16);
    memcpy(&b[8], "TT000001", 8);
    // Bytes 20 to 71 get their own index as value, so a middle part that is shifted, cut or
    // cleared shows in the final comparison. The struct has to carry these bytes from decode to
    // encode.
    for (int i = 20; i < 72; ++i) {
        b[size_t(i)] = uint8_t(i);
    }
    PutU32LE(&b[72], 1);
    PutU32LE(&b[76], 204800);
    CtrlItem c = CtrlItemDecode(b.data());
    EXPECT_EQ(c.code, 16u);
    EXPECT_STREQ(c.id, "TT000001");
    EXPECT_EQ(c.channel, 1u);
    EXPECT_EQ(c.value, 204800u);
    auto out = Bytes(kCtrlItemSize);
    CtrlItemEncode(c, out.data());
    EXPECT_EQ(out, b);
}

TEST(CommandItems, EventItemLayout)
{
    EventItem e;
    // Eight different bytes, so a swapped byte order or a wrong offset can't pass unnoticed.
    e.sequence = 0x0102030405060708ull;
    e.time = 77;
    snprintf(e.id, sizeof e.id, "TT000001");
    e.marker = 1;
    e.flags[9] = 1;
    auto b = Bytes(kEventItemSize);
    EventItemEncode(e, b.data());
    EXPECT_TRUE(Zero(&b[0], 8));
    EXPECT_EQ(GetU64LE(&b[8]), 0x0102030405060708ull);
    EXPECT_EQ(GetU32LE(&b[16]), 77u);
    EXPECT_EQ(0, memcmp(&b[24], "TT000001\0\0\0\0", 12));
    EXPECT_TRUE(Zero(&b[36], 276));
    EXPECT_EQ(GetU32LE(&b[312]), 1u);
    // Flags are 4 bytes wide from offset 316: flag 9 is at 352, and flag 8 at 348 must stay 0.
    EXPECT_EQ(GetU32LE(&b[316 + 9 * 4]), 1u);
    EXPECT_EQ(GetU32LE(&b[316 + 8 * 4]), 0u);
    EXPECT_TRUE(Zero(&b[400], 256));
    EventItem r = EventItemDecode(b.data());
    EXPECT_EQ(r.sequence, e.sequence);
    EXPECT_EQ(r.flags[9], 1u);
}

TEST(CommandItems, PZDeviceInfoLayout)
{
    auto b = Bytes(kPZDeviceInfoSize);
    PutU32LE(&b[0], 2);
    memcpy(&b[4], "ABCDEFGHIJKL", 12);  // 12 characters, no terminator
    memcpy(&b[16], "VEH", 3);
    memcpy(&b[48], "Driver", 6);
    b[80] = 4;
    b[81] = 1;
    b[82] = 1;
    memcpy(&b[83], "POS", 3);
    b[163] = 3;
    b[164] = 2;
    b[165] = 25;
    b[166] = 3;
    PutU32LE(&b[168], 512);
    PutU32LE(&b[172], 99);
    PZDeviceInfo p = PZDeviceInfoDecode(b.data());
    EXPECT_EQ(p.type, 2u);
    // The 12 bytes on the wire fill the field, so this comparison holds only if the decoder adds
    // the terminator.
    EXPECT_STREQ(p.id, "ABCDEFGHIJKL");
    EXPECT_STREQ(p.vehicleId, "VEH");
    EXPECT_STREQ(p.driver, "Driver");
    EXPECT_EQ(p.channels, 4);
    EXPECT_EQ(p.result, 3);
    EXPECT_EQ(p.fps, 25);
    EXPECT_EQ(p.kbps, 512u);
    EXPECT_EQ(p.playbackClient, 99u);
    auto out = Bytes(kPZDeviceInfoSize);
    PZDeviceInfoEncode(p, out.data());
    // Comparing whole buffers also covers the bytes that have no check of their own above, such as
    // 81, 82, 164 and 166.
    EXPECT_EQ(out, b);
}

TEST(CommandItems, QueryFormsLayout)
{
    auto b = Bytes(kSearchEventItemSize);
    // This value and the one at offset 80 do not appear in the checks by field; the round trip has
    // to bring them back all the same.
    PutU32LE(&b[0], 0xAAAA);
    memcpy(&b[4], "TT000001", 8);
    PutU32LE(&b[68], 100);
    PutU32LE(&b[72], 200);
    PutU32LE(&b[76], 53);
    PutU32LE(&b[80], 0xBBBB);
    QueryForm e = SearchEventItemDecode(b.data());
    EXPECT_STREQ(e.id, "TT000001");
    EXPECT_EQ(e.start, 100u);
    EXPECT_EQ(e.end, 200u);
    EXPECT_EQ(e.filter, 53u);
    auto out = Bytes(kSearchEventItemSize);
    SearchEventItemEncode(e, out.data());
    EXPECT_EQ(out, b);
    // The same bytes read as the other form: the word at offset 76 is the filter in the search
    // layout and the tail here, so 53 appears under both names.
    QueryForm q = FormQItemDecode(b.data());
    EXPECT_EQ(q.start, 100u);
    EXPECT_EQ(q.tail, 53u);
    auto out80 = Bytes(kFormQItemSize);
    FormQItemEncode(q, out80.data());
    EXPECT_EQ(0, memcmp(out80.data(), b.data(), kFormQItemSize));
}

TEST(CommandItems, QueryReplyItemsLayout)
{
    // Longer than the text field, to force the cut: the field runs from byte 12 for 128 bytes, so
    // 139 is its last byte.
    std::string nmea(200, 'N');
    auto g = Bytes(kGpsTrackItemSize);
    GpsTrackItemEncode(nmea.c_str(), g.data());
    EXPECT_TRUE(Zero(&g[0], 12));
    EXPECT_EQ(g[12], 'N');
    EXPECT_EQ(g[139], 'N');  // cut to 128, no terminator

    auto d = Bytes(kGpsDeviceItemSize);
    GpsDeviceItemEncode("VEH-9", "ABCDEFGHIJKL", d.data());
    EXPECT_TRUE(Zero(&d[0], 4));
    EXPECT_EQ(0, memcmp(&d[4], "VEH-9\0", 6));
    EXPECT_EQ(0, memcmp(&d[56], "ABCDEFGHIJKL\0", 13));

    auto i = Bytes(kEventDeviceItemSize);
    EventDeviceItemEncode("ABCDEFGHIJKL", i.data());
    // Just the 12 id bytes are compared here, while the device item above has room for a
    // terminator after them.
    EXPECT_EQ(0, memcmp(i.data(), "ABCDEFGHIJKL", 12));

    EventRecord e;
    e.type = 2;
    snprintf(e.id, sizeof e.id, "TT000001");
    e.eventTime = 1577836800;
    e.updateTime = 1577836801;
    e.download = 1;
    e.tries = 2;
    e.sec = 15;
    auto r = Bytes(kEventRecordSize);
    EventRecordEncode(e, r.data());
    EXPECT_EQ(GetU32LE(&r[0]), 2u);
    EXPECT_EQ(GetU32LE(&r[16]), 1577836800u);
    EXPECT_EQ(GetU32LE(&r[24]), 1u);
    EXPECT_EQ(GetU32LE(&r[32]), 15u);
    EXPECT_TRUE(Zero(&r[36], 20));
    EXPECT_EQ(EventRecordDecode(r.data()).sec, 15u);

    e.type = 51;
    e.fenceId = 7;
    snprintf(e.fenceName, sizeof e.fenceName, "Depot");
    e.vehicleX = 121.5;
    e.vehicleY = -24.25;
    auto f = Bytes(kFenceEventRecordSize);
    FenceEventRecordEncode(e, f.data());
    // Offset 24 holds the fence id in this layout, where the plain event record above has its
    // download value. A reader must choose the layout by event type.
    EXPECT_EQ(GetU32LE(&f[24]), 7u);
    EXPECT_EQ(0, memcmp(&f[28], "Depot\0", 6));
    // The name field ends at 156, and these four bytes bring the first coordinate to offset 160, a
    // multiple of 8.
    EXPECT_TRUE(Zero(&f[156], 4));
    double x = 0;
    uint64_t u = GetU64LE(&f[160]);
    // Copies the bits instead of converting the number. 121.5 and -24.25 are exact in binary, so
    // comparing for equality is sound.
    memcpy(&x, &u, 8);
    EXPECT_EQ(x, 121.5);
    EventRecord back = FenceEventRecordDecode(f.data());
    EXPECT_EQ(back.vehicleY, -24.25);
    EXPECT_STREQ(back.fenceName, "Depot");

    RecordDayMap m;
    snprintf(m.id, sizeof m.id, "ABCDEFGHIJKL");
    m.start = 1700000000;
    // Minute 495 is 08:15, as 8 * 60 + 15. The marks start at byte 16 with one byte per minute, so
    // it lands at 511.
    m.minutes[495] = 3;
    auto mb = Bytes(kRecordDayMapSize);
    RecordDayMapEncode(m, mb.data());
    EXPECT_EQ(0, memcmp(&mb[0], "ABCDEFGHIJKL", 12));
    EXPECT_EQ(GetU32LE(&mb[12]), 1700000000u);
    EXPECT_EQ(mb[16 + 495], 3);
    EXPECT_EQ(RecordDayMapDecode(mb.data()).minutes[495], 3);
}

TEST(CommandItems, FixedRecords)
{
    auto n = Bytes(kClientEventNoticeSize);
    ClientEventNoticeEncode(5, n.data());
    EXPECT_EQ(GetU32LE(&n[12]), 0x8002u);
    EXPECT_EQ(GetU64LE(&n[48]), 5u);

    auto u = Bytes(kUserRecordSize);
    UserRecordEncode("viewername", "pw", false, u.data());
    // The first five characters of the name are overwritten by fixed bytes, and the rest stays in
    // place: "viewername" keeps "rname" from offset 4 + 5 = 9.
    EXPECT_EQ(0, memcmp(&u[4], "\x7F\x7F\x7F\x7F\x01", 5));
    EXPECT_EQ(0, memcmp(&u[9], "rname", 5));
    EXPECT_EQ(0, memcmp(&u[36], "pw\0", 3));
    EXPECT_EQ(GetU32LE(&u[68]), 2u);
    // The buffer is reused and still holds 2 at offset 68, so the encoder has to write the 0 for
    // an administrator and can't leave the field alone.
    UserRecordEncode("admin", "pw", true, u.data());
    EXPECT_EQ(GetU32LE(&u[68]), 0u);

    auto s = Bytes(kServerInfoSize);
    ServerInfoEncode(s.data());
    EXPECT_EQ(GetU32LE(&s[0]), 116u);
    EXPECT_EQ(0, memcmp(&s[4], "5.0.0.0.\0", 9));
    EXPECT_EQ(GetU32LE(&s[36]), 50000u);
    EXPECT_EQ(GetU32LE(&s[40]), 0xF48494FFu);

    auto x = Bytes(kDeviceInfoExSize);
    DeviceInfoExEncode("TT000001", true, 3, "fw-1.2", x.data());
    EXPECT_EQ(GetU32LE(&x[0]), 200u);
    EXPECT_EQ(GetU32LE(&x[4]), 3u);
    EXPECT_EQ(0, memcmp(&x[8], "fw-1.2\0", 7));
    EXPECT_EQ(0, memcmp(&x[136], "TT000001\0", 9));

    FwUrlItem f;
    snprintf(f.id, sizeof f.id, "TT000001");
    snprintf(f.url, sizeof f.url, "http://h/fw.bin");
    auto fb = Bytes(kFwUrlItemSize);
    FwUrlItemEncode(f, fb.data());
    EXPECT_EQ(0, memcmp(&fb[4], "TT000001", 8));
    EXPECT_EQ(0, memcmp(&fb[68], "http://h/fw.bin", 15));
    EXPECT_STREQ(FwUrlItemDecode(fb.data()).url, "http://h/fw.bin");

    auto l = Bytes(kRemoteLogItemSize);
    // 18 characters where the decoder keeps 15, the length of the longest dotted IPv4 address; the
    // rest must not run on into ip.
    memcpy(&l[0], "192.168.100.200.99", 18);
    // Above 32767, so a port read as a signed 16-bit number would fail the check.
    PutU32LE(&l[20], 55555);
    l[24] = 1;
    RemoteLogItem rl = RemoteLogItemDecode(l.data());
    EXPECT_STREQ(rl.ip, "192.168.100.200");
    EXPECT_EQ(rl.port, 55555);
    EXPECT_EQ(rl.enable, 1);
}

}  // namespace
