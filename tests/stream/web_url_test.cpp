// Query parser and the silent AAC frame of the web delivery.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mp4/mp4_fixture.h"
#include "stream/stream_web.h"

namespace {

// Feeds hand-written request texts to the query parser and compares the resulting fields, then
// checks one fixed audio frame both bit by bit and through a real decoder. The helper here joins
// the parser tests: it fills a fresh parameter struct, passes the fallback channel on, and hands
// the return value out through an optional pointer. The parser tests need no server or files. The
// audio test needs ffmpeg for its second half and is skipped at that point without it, after the
// header checks have run.
StreamUrlParams Parse(const std::string& text, int def = 1, bool* ok = nullptr)
{
    StreamUrlParams p;
    bool r = StreamRequestURLParse(text.data(), text.size(), &p, def);
    if (ok != nullptr) {
        *ok = r;
    }
    return p;
}

}  // namespace

TEST(WebUrlParse, KeysAndValues)
{
    bool ok = false;
    // The whole request goes in, headers included, so the date must stop at the blank before
    // HTTP/1.1. The query names no channel, so the fallback of 1 has to appear in the result.
    StreamUrlParams p = Parse(
        "GET /video.cgi?deviceid=VEH00001&user=bob&password=bobpw&spbtime=2026-12-18 "
        "HTTP/1.1\r\nHost: x\r\n\r\n",
        1, &ok);
    EXPECT_TRUE(ok);
    EXPECT_STREQ(p.deviceId, "VEH00001");
    EXPECT_STREQ(p.user, "bob");
    EXPECT_STREQ(p.password, "bobpw");
    EXPECT_STREQ(p.spbtime, "2026-12-18");
    EXPECT_EQ(p.channel, 1);

    // The fallback is 0 here, so a channel of 4 can come from the query alone. Speed and forward
    // carry a minus sign, which must survive the number parsing.
    p = Parse("GET /ws.cgi?speed=-1.5&duration=3&streamId=1234&channel=4&forward=-20&user=u "
              "HTTP/1.1",
              0);
    EXPECT_FLOAT_EQ(p.speed, -1.5f);
    EXPECT_EQ(p.duration, 3);
    EXPECT_EQ(p.streamId, 1234);
    EXPECT_EQ(p.channel, 4);
    EXPECT_EQ(p.forward, -20);
    EXPECT_STREQ(p.user, "u");
}

TEST(WebUrlParse, MalformedQueries)
{
    // The ok field tells whether the request line holds a query at all, not whether its values are
    // good. A refused value leaves its field at the default while the rest of the pairs are still
    // read: the 14-character id is dropped, yet user=a after it is stored and ok stays true.
    // Length limits apply to decoded text, so twelve %41 escapes, 36 characters on the wire, still
    // fit an id of 12.
    struct Case {
        const char* name;
        std::string text;
        bool ok;
        const char* id;
        const char* user;
        int channel;
    } cases[] = {
        {"no question mark", "GET /video.cgi HTTP/1.1", false, "", "", 1},
        {"question mark on a later line", "GET /video.cgi HTTP/1.1\r\nX: ?deviceid=A ", false,
         "", "", 1},
        {"repeated key: first wins", "GET /v?deviceid=FIRST001&deviceid=SECOND01 HTTP/1.1",
         true, "FIRST001", "", 1},
        {"last pair without terminator", "GET /v?user=bob&deviceid=VEH00001", true, "", "bob",
         1},
        {"id longer than 12 is refused", "GET /v?deviceid=VEH0000100000X&user=a HTTP/1.1",
         true, "", "a", 1},
        {"user of 31 characters is kept",
         "GET /v?user=" + std::string(31, 'u') + " HTTP/1.1", true, "",
         "uuuuuuuuuuuuuuuuuuuuuuuuuuuuuuu", 1},
        {"user of 32 characters is refused",
         "GET /v?user=" + std::string(32, 'u') + " HTTP/1.1", true, "", "", 1},
        {"key only at a pair start", "GET /v?xdeviceid=EVIL0001&user=a HTTP/1.1", true, "", "a",
         1},
        {"channel not a number", "GET /v?channel=abc&user=a HTTP/1.1", true, "", "a", 1},
        {"channel overflow", "GET /v?channel=99999999999&user=a HTTP/1.1", true, "", "a", 1},
        {"empty values", "GET /v?deviceid=&user=& HTTP/1.1", true, "", "", 1},
        {"escapes decoded", "GET /v?user=a%20b%2Bc&deviceid=VEH%3000001 HTTP/1.1", true,
         "VEH000001", "a b+c", 1},
        {"escaped NUL refused", "GET /v?user=ab%00cd HTTP/1.1", true, "", "", 1},
        {"bad escape kept", "GET /v?user=50%&deviceid=%zz HTTP/1.1", true, "%zz", "50%", 1},
        {"escapes count after decoding", "GET /v?deviceid=%41%41%41%41%41%41%41%41%41%41%41%41 "
         "HTTP/1.1", true, "AAAAAAAAAAAA", "", 1},
        {"junk", "GET /v?" + std::string(10240, '#') + " HTTP/1.1", true, "", "", 1},
        {"junk with ampersands", "GET /v?" + std::string(5000, '&') + "user=z HTTP/1.1", true,
         "", "z", 1},
    };
    for (const Case& c : cases) {
        bool ok = false;
        StreamUrlParams p = Parse(c.text, 1, &ok);
        // The case name is added to each message because the loop shares these lines among all
        // rows.
        EXPECT_EQ(ok, c.ok) << c.name;
        EXPECT_STREQ(p.deviceId, c.id) << c.name;
        EXPECT_STREQ(p.user, c.user) << c.name;
        EXPECT_EQ(p.channel, c.channel) << c.name;
    }
    StreamUrlParams p;
    // A null text of length 0 must be answered with false, like a request without a query.
    EXPECT_FALSE(StreamRequestURLParse(nullptr, 0, &p, 1));
}

TEST(WebUrlParse, RtspRequestLineEndsTheQueryToo)
{
    // The fallback of 1 differs from the 2 in the query, so the last value must have been cut at
    // the blank before RTSP/1.0 and read as a number.
    StreamUrlParams p = Parse("DESCRIBE rtsp://h/video.sdp?deviceid=TT000001&channel=2 RTSP/1.0",
                              1);
    EXPECT_STREQ(p.deviceId, "TT000001");
    EXPECT_EQ(p.channel, 2);
}

TEST(SilentAac, IsA512ByteAdtsLcMonoFrameThatDecodesToSilence)
{
    const uint8_t* f = SilentAacFrame();
    EXPECT_EQ(f[0], 0xFF);
    EXPECT_EQ(f[1] & 0xF6, 0xF0);          // sync, MPEG-4, layer 0
    EXPECT_EQ(f[1] & 0x01, 1);             // no CRC
    EXPECT_EQ((f[2] >> 6) & 3, 1);         // AAC LC
    EXPECT_EQ((f[2] >> 2) & 15, 11);       // 8000 Hz
    // The channel field has three bits split over two bytes: its top bit is the lowest bit of byte
    // 2, the other two lead byte 3.
    EXPECT_EQ(((f[2] & 1) << 2) | (f[3] >> 6), 1);  // mono
    // The 13-bit frame length spans three bytes: 2 bits, 8 bits, then 3 bits. A length of 512 is
    // stored as 0, 0x40 and 0, since 0x40 << 3 is 512. It counts the header too.
    size_t len = ((f[3] & 3u) << 11) | (size_t(f[4]) << 3) | (f[5] >> 5);
    EXPECT_EQ(len, kSilentAacBytes);
    if (!mp4test::HaveTool("ffmpeg")) {
        GTEST_SKIP() << "ffmpeg missing";
    }
    std::string dir = mp4test::TempDir();
    mp4test::Bytes stream;
    // Identical frames laid end to end form a valid ADTS stream, as each one carries its own
    // header and length.
    for (int i = 0; i < 20; ++i) {
        stream.insert(stream.end(), f, f + kSilentAacBytes);
    }
    mp4test::WriteFile(dir + "/s.aac", stream);
    std::string out;
    ASSERT_EQ(mp4test::RunCapture("ffmpeg -v error -i " + dir + "/s.aac -f s16le -ac 1 " + dir +
                                      "/s.pcm",
                                  &out),
              0)
        << out;
    EXPECT_EQ(out, "");
    mp4test::Bytes pcm = mp4test::ReadFile(dir + "/s.pcm");
    // One frame decodes to 1024 samples of 2 bytes, so 20 frames give up to 40960 bytes. Asking
    // for 18 frames, 36864 bytes, leaves room for a decoder that drops some at the start or end.
    EXPECT_GE(pcm.size(), size_t(2 * 1024 * 18));
    size_t nonzero = 0;
    for (uint8_t b : pcm) {
        // The comparison adds 1 for a byte that is not zero, so the total must stay 0 for pure
        // silence.
        nonzero += b != 0;
    }
    EXPECT_EQ(nonzero, 0u);
    std::string rm = "rm -rf " + dir;
    EXPECT_EQ(std::system(rm.c_str()), 0);
}
