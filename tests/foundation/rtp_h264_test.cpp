// H.264 RTP packetizer: packet layout, FU-A cutting, marker, the shared sequence counter.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/rtp_h264.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Packet {
    uint8_t channel;
    bool marker;
    uint8_t pt;
    uint16_t seq;
    uint32_t ts;
    uint32_t ssrc;
    Bytes payload;
};

// Splits an interleaved buffer into packets; fails the test on a malformed one.
std::vector<Packet> Split(const uint8_t* p, size_t n)
{
    std::vector<Packet> out;
    size_t pos = 0;
    while (pos < n) {
        EXPECT_GE(n - pos, kRtpPacketHeadBytes);
        // EXPECT_GE only records the failure and carries on, so the break is what keeps the reads
        // below inside the buffer.
        if (n - pos < kRtpPacketHeadBytes) {
            break;
        }
        EXPECT_EQ(p[pos], '$');
        // The 16-bit length counts the RTP header and payload but not the four framing bytes
        // before them, so the next packet starts 4 + rtp_len further on.
        size_t rtp_len = GetU16BE(p + pos + 2);
        EXPECT_LE(pos + 4 + rtp_len, n);
        // 0x80 is RTP version 2 with no padding, extension or contributing sources. Only then is
        // the header exactly 12 bytes and the payload at offset 4 + 12 = 16, as read below.
        EXPECT_EQ(p[pos + 4], 0x80);
        Packet k;
        k.channel = p[pos + 1];
        k.marker = (p[pos + 5] & 0x80) != 0;
        k.pt = p[pos + 5] & 0x7f;
        k.seq = GetU16BE(p + pos + 6);
        k.ts = GetU32BE(p + pos + 8);
        k.ssrc = GetU32BE(p + pos + 12);
        k.payload.assign(p + pos + 16, p + pos + 4 + rtp_len);
        out.push_back(k);
        pos += 4 + rtp_len;
    }
    return out;
}

// Appends a start code and a NAL of len bytes, where len counts the header byte but not the start
// code: 996 with the four-byte code adds 1000 bytes. The filler stays between 0x10 and 0xe9, so no
// false start code can appear inside the NAL or where it meets the next one.
void AddNal(Bytes* f, uint8_t header, size_t len, bool four_byte_code = true)
{
    if (four_byte_code) {
        f->push_back(0);
    }
    f->insert(f->end(), {0, 0, 1, header});
    for (size_t i = 1; i < len; ++i) {
        f->push_back(uint8_t(0x10 + (i * 7) % 0xe0));  // never 00 00 0x
    }
}

const Bytes kSps = {0x67, 0x4d, 0x00, 0x1e, 0x9a, 0x66, 0x02, 0x80, 0x2d};
const Bytes kPps = {0x68, 0xee, 0x3c, 0x80};

// The slice comes last, after 4 + 9 + 4 + 4 + 4 = 25 other bytes, so a test can find it as the
// last idr_len bytes of the frame.
Bytes KeyFrame(size_t idr_len)
{
    Bytes f;
    f.insert(f.end(), {0, 0, 0, 1});
    f.insert(f.end(), kSps.begin(), kSps.end());
    f.insert(f.end(), {0, 0, 0, 1});
    f.insert(f.end(), kPps.begin(), kPps.end());
    AddNal(&f, 0x65, idr_len);
    return f;
}

// A return of 0 from the packetizer gives an empty vector. Nothing is stamped here, so the seq
// fields say nothing about the counter.
std::vector<Packet> Packetize(const Bytes& f, uint32_t ms = 0, uint32_t ssrc = 0x11223344)
{
    std::vector<uint8_t> out(kRtpFrameBufferBytes);
    size_t n = RtpPacketizeH264(out.data(), out.size(), kRtpH264PayloadType, f.data(), f.size(),
                                ms, ssrc);
    return Split(out.data(), n);
}

TEST(RtpPacketizer, IdrAfterParameterSetsIsSpsPpsAndThreeFuAWithMarkerOnLast)
{
    Bytes f = KeyFrame(50000);
    std::vector<Packet> p = Packetize(f, 1234, 0xa1b2c3d4);
    ASSERT_EQ(p.size(), 5u);
    EXPECT_EQ(p[0].payload, kSps);
    EXPECT_EQ(p[1].payload, kPps);
    // The IDR header byte is not sent as such; its bits move into the two FU bytes. That leaves
    // 49999 bytes to cut: 20466 + 20466 + 9067. Each payload is two bytes longer than its piece.
    const size_t sizes[3] = {20466, 20466, 50000 - 1 - 2 * 20466};
    // Joins the NAL header again from both FU bytes: the top three bits of the indicator, 0x7c &
    // 0xe0 = 0x60, and the type from the FU header, 0x85 & 0x1f = 5, give 0x65.
    Bytes rebuilt = {uint8_t((p[2].payload[0] & 0xe0) | (p[2].payload[1] & 0x1f))};
    for (int i = 0; i < 3; ++i) {
        const Packet& k = p[size_t(2 + i)];
        ASSERT_EQ(k.payload.size(), sizes[i] + 2) << i;
        EXPECT_EQ(k.payload[0], 0x60 | 28) << "FU indicator keeps NRI 3, type 28";
        EXPECT_EQ(k.payload[1] & 0x1f, 5);
        EXPECT_EQ((k.payload[1] & 0x80) != 0, i == 0) << "start bit";
        EXPECT_EQ((k.payload[1] & 0x40) != 0, i == 2) << "end bit";
        EXPECT_EQ(k.payload[1] & 0x20, 0);
        rebuilt.insert(rebuilt.end(), k.payload.begin() + 2, k.payload.end());
    }
    EXPECT_EQ(rebuilt, Bytes(f.end() - 50000, f.end()));
    for (size_t i = 0; i < p.size(); ++i) {
        EXPECT_EQ(p[i].marker, i == p.size() - 1) << i;
        EXPECT_EQ(p[i].channel, 0);
        EXPECT_EQ(p[i].pt, 96);
        // Milliseconds become ticks of the 90 kHz video clock: 1234 * 90 = 111060, the same in
        // each packet of the frame.
        EXPECT_EQ(p[i].ts, 1234u * 90u);
        EXPECT_EQ(p[i].ssrc, 0xa1b2c3d4u);
    }
}

TEST(RtpPacketizer, DeltaFrameOfThousandBytesIsOnePacketWithMarker)
{
    Bytes f;
    AddNal(&f, 0x41, 996);
    ASSERT_EQ(f.size(), 1000u);
    std::vector<Packet> p = Packetize(f, 40);
    ASSERT_EQ(p.size(), 1u);
    EXPECT_TRUE(p[0].marker);
    EXPECT_EQ(p[0].payload, Bytes(f.begin() + 4, f.end()));
    EXPECT_EQ(p[0].ts, 3600u);
}

TEST(RtpPacketizer, TimestampWrapsModulo32Bits)
{
    Bytes f;
    AddNal(&f, 0x41, 10);
    std::vector<Packet> p = Packetize(f, 0xffffffffu);
    ASSERT_EQ(p.size(), 1u);
    // The product modulo 2^32 is 2^32 - 90, that is 0xffffffa6.
    EXPECT_EQ(p[0].ts, uint32_t(uint64_t(0xffffffffu) * 90u));
}

// Frame shapes: expected payload sizes of the packets (empty = nothing sent).
TEST(RtpPacketizer, FrameShapes)
{
    struct Case {
        const char* name;
        Bytes frame;
        std::vector<size_t> sizes;
    };
    std::vector<Case> cases;
    {
        Bytes f;
        f.insert(f.end(), {0, 0, 0, 1});
        f.insert(f.end(), kSps.begin(), kSps.end());
        f.insert(f.end(), {0, 0, 0, 1});
        f.insert(f.end(), kPps.begin(), kPps.end());
        cases.push_back({"only SPS and PPS", f, {}});
    }
    // With no start code the first four bytes are skipped and the rest is one NAL: 100 - 4 = 96.
    // The next case has nothing left after the skip.
    cases.push_back({"no start code: NAL from byte 4", Bytes(100, 0x41), {96}});
    cases.push_back({"four bytes without start code", Bytes(4, 0x41), {}});
    {
        Bytes f;
        AddNal(&f, 0x41, kRtpSingleNalMaxBytes);
        cases.push_back({"NAL of 20468 bytes is one packet", f, {20468}});
    }
    {
        Bytes f;
        AddNal(&f, 0x41, kRtpSingleNalMaxBytes + 1);
        // One byte over the limit: the header goes into the FU bytes, and the remaining 20468
        // bytes are cut into 20466 and 2, each with two FU bytes in front.
        cases.push_back({"NAL of 20469 bytes is two FU-A", f, {20468, 4}});
    }
    {
        Bytes f;
        AddNal(&f, 0x06, 20);  // SEI before the picture is left out
        AddNal(&f, 0x41, 300, false);
        cases.push_back({"SEI then 3-byte start code slice", f, {300}});
    }
    {
        Bytes f;
        AddNal(&f, 0x65, 500);
        AddNal(&f, 0x65, 700);
        // Each slice has its own packet, but the check below wants the marker on the second alone,
        // since it ends the frame and not the NAL.
        cases.push_back({"two slices are two NALs", f, {500, 700}});
    }
    {
        Bytes f;
        AddNal(&f, 0x09, 2);  // access unit delimiter only
        cases.push_back({"no picture NAL", f, {}});
    }
    cases.push_back({"start code at the very end", Bytes{0, 0, 0, 1}, {}});
    for (const Case& c : cases) {
        std::vector<Packet> p = Packetize(c.frame);
        ASSERT_EQ(p.size(), c.sizes.size()) << c.name;
        for (size_t i = 0; i < p.size(); ++i) {
            EXPECT_EQ(p[i].payload.size(), c.sizes[i]) << c.name << " packet " << i;
            EXPECT_EQ(p[i].marker, i + 1 == p.size()) << c.name << " packet " << i;
        }
    }
}

TEST(RtpPacketizer, TooSmallBufferYieldsNothing)
{
    Bytes f = KeyFrame(5000);
    std::vector<uint8_t> out(3000);
    // The two parameter sets would fit in 3000 bytes, the 5000-byte slice does not. The result is
    // 0 for the whole frame, not the length of what fits.
    EXPECT_EQ(RtpPacketizeH264(out.data(), out.size(), 96, f.data(), f.size(), 0, 1), 0u);
}

TEST(RtpSequence, EveryPacketTakesTheNextNumberOfTheOneCounter)
{
    Bytes f = KeyFrame(50000);
    std::vector<uint8_t> a(kRtpFrameBufferBytes), b(kRtpFrameBufferBytes);
    size_t na = RtpPacketizeH264(a.data(), a.size(), 96, f.data(), f.size(), 0, 1);
    size_t nb = RtpPacketizeH264(b.data(), b.size(), 96, f.data(), f.size(), 0, 2);
    ASSERT_GT(na, 0u);
    // Earlier tests may have moved the shared counter, so the test reads its value and checks
    // offsets from there.
    uint16_t first = RtpPeekNextSequence();
    ASSERT_EQ(RtpStampSequence(a.data(), na), 5);
    ASSERT_EQ(RtpStampSequence(b.data(), nb), 5);
    std::vector<Packet> pa = Split(a.data(), na), pb = Split(b.data(), nb);
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(pa[i].seq, uint16_t(first + i));
        EXPECT_EQ(pb[i].seq, uint16_t(first + 5 + i)) << "second viewer continues the count";
    }
    EXPECT_EQ(RtpPeekNextSequence(), uint16_t(first + 10));
    // The header announces 200 bytes after the first four, but the buffer holds only 16 more, so
    // nothing is stamped.
    uint8_t junk[20] = {'$', 0, 0, 200};
    EXPECT_EQ(RtpStampSequence(junk, sizeof junk), 0) << "length beyond the buffer";
}

TEST(RtpSequence, OwnCounterNumbersFromItsStartWrapsAndLeavesTheSharedOneAlone)
{
    Bytes f = KeyFrame(50000);
    std::vector<uint8_t> a(kRtpFrameBufferBytes);
    size_t na = RtpPacketizeH264(a.data(), a.size(), 96, f.data(), f.size(), 0, 1);
    ASSERT_GT(na, 0u);
    uint16_t shared = RtpPeekNextSequence();
    // Three numbers are left before the wrap. Five packets move the counter to 65538, which is 2
    // in 16 bits.
    uint16_t next = 65533;
    ASSERT_EQ(RtpStampSequenceFrom(a.data(), na, &next), 5);
    std::vector<Packet> pa = Split(a.data(), na);
    const uint16_t expect[5] = {65533, 65534, 65535, 0, 1};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(pa[i].seq, expect[i]);
    }
    EXPECT_EQ(next, 2);
    EXPECT_EQ(RtpPeekNextSequence(), shared);
    uint8_t junk[20] = {'$', 0, 0, 200};
    EXPECT_EQ(RtpStampSequenceFrom(junk, sizeof junk, &next), 0);
    EXPECT_EQ(next, 2) << "a malformed buffer leaves the counter";
}

TEST(RtpSend, FrameArrivesWholeOnAStreamSocket)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    Bytes f = KeyFrame(30000);
    std::vector<uint8_t> expect(kRtpFrameBufferBytes);
    size_t n = RtpPacketizeH264(expect.data(), expect.size(), 96, f.data(), f.size(), 7, 9);
    ASSERT_EQ(RtspSendFrameH264(sv[0], 96, f.data(), int(f.size()), 7, 9), 1);
    std::vector<uint8_t> got(n);
    size_t have = 0;
    // A stream socket keeps no message borders and recv may return any part, so the loop collects
    // until all n bytes are there.
    while (have < n) {
        ssize_t r = recv(sv[1], got.data() + have, n - have, 0);
        ASSERT_GT(r, 0);
        have += size_t(r);
    }
    std::vector<Packet> pg = Split(got.data(), n), pe = Split(expect.data(), n);
    ASSERT_EQ(pg.size(), pe.size());
    for (size_t i = 0; i < pg.size(); ++i) {
        EXPECT_EQ(pg[i].payload, pe[i].payload);
        EXPECT_EQ(pg[i].marker, pe[i].marker);
    }
    // Start code and SPS, then start code and PPS: 21 bytes with no picture. The send reports 0,
    // the same value as for the closed descriptor below.
    Bytes only_sets(f.begin(), f.begin() + 4 + 9 + 4 + 4);
    EXPECT_EQ(RtspSendFrameH264(sv[0], 96, only_sets.data(), int(only_sets.size()), 0, 1), 0);
    close(sv[0]);
    EXPECT_EQ(RtspSendFrameH264(sv[0], 96, f.data(), int(f.size()), 0, 1), 0);
    close(sv[1]);
}

TEST(RtpSend, PeerThatNeverReadsFailsWithinTheBudget)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    int small = 4096;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    // Nothing reads from sv[1], so 4 MiB cannot drain through the small send buffer and the call
    // can end only by its time limit.
    std::vector<uint8_t> big(4 * 1024 * 1024, 0x55);
    EXPECT_EQ(RtspSendAll(sv[0], big.data(), big.size(), 50), 0);
    close(sv[0]);
    close(sv[1]);
}

}  // namespace
