// RTSP request parsing, reply texts, SDP, and the one-request-per-call handshake on a socket.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "foundation/base64.h"
#include "foundation/bytes.h"
#include "foundation/clock.h"
#include "stream/stream_rtsp.h"

namespace {

// The bytes are the bare NAL unit without a start code, as the reply builder expects. Its second
// to fourth bytes return as profile-level-id=4D001E in the SDP check below, so a change here has
// to be made there too.
const uint8_t kSps[] = {0x67, 0x4d, 0x00, 0x1e, 0x9a, 0x66, 0x02, 0x80, 0x2d};
const uint8_t kPps[] = {0x68, 0xee, 0x3c, 0x80};

TEST(RtspRequest, MethodIsTheFirstWordFoundInSearchOrder)
{
    struct Case {
        const char* text;
        int method;
    };
    const Case cases[] = {
        {"OPTIONS rtsp://h/video.sdp RTSP/1.0\r\nCSeq: 2\r\n\r\n", kRtspMethodOptions},
        {"DESCRIBE rtsp://h/video.sdp RTSP/1.0\r\nAccept: application/sdp\r\n\r\n",
         kRtspMethodDescribe},
        {"SETUP rtsp://h/track1 RTSP/1.0\r\n\r\n", kRtspMethodSetup},
        {"PLAY rtsp://h/ RTSP/1.0\r\n\r\n", kRtspMethodPlay},
        {"PAUSE rtsp://h/ RTSP/1.0\r\n\r\n", kRtspMethodPause},
        {"TEARDOWN rtsp://h/ RTSP/1.0\r\n\r\n", kRtspMethodTeardown},
        {"GET_PARAMETER rtsp://h/ RTSP/1.0\r\n\r\n", kRtspMethodGetParameter},
        {"SET_PARAMETER rtsp://h/ RTSP/1.0\r\n\r\n", kRtspMethodSetParameter},
        {"ANNOUNCE rtsp://h/ RTSP/1.0\r\n\r\n", kRtspMethodAnnounce},
        // A PLAY whose URL mentions SETUP is taken for SETUP: search order, not position.
        {"PLAY rtsp://h/SETUP RTSP/1.0\r\n\r\n", kRtspMethodSetup},
        {"options rtsp://h/video.sdp RTSP/1.0\r\n\r\n", kRtspMethodNone},
        {"", kRtspMethodNone},
    };
    for (const Case& c : cases) {
        // The length is passed apart from the text, so the search does not depend on a terminator;
        // the empty text gives length 0 and must yield kRtspMethodNone.
        EXPECT_EQ(RtspFindMethod(c.text, strlen(c.text)), c.method) << c.text;
    }
    // Words behind NUL bytes (binary RTCP before a request) are still found.
    const char mixed[] = "$\x01\x00\x08\x81\xc9\x00\x01\x00\x00\x00\x00PLAY r RTSP/1.0\r\n\r\n";
    // sizeof counts the literal's closing NUL, hence the minus one. strlen would stop at the third
    // byte, which is already zero, and PLAY would lie outside the searched range.
    EXPECT_EQ(RtspFindMethod(mixed, sizeof mixed - 1), kRtspMethodPlay);
}

TEST(RtspRequest, CSeqIsTheFirstMatchingHeaderLine)
{
    struct Case {
        const char* text;
        int found;
        int seq;
    };
    // The table fixes the header rules: the name matches in any case, must start its line and
    // needs a space after the colon, and a blank line ends the search. A value without digits
    // counts as found with 0, and one too large for an int is clamped to 2147483647. Lines may end
    // in a bare newline, or the text may simply stop.
    const Case cases[] = {
        {"OPTIONS x RTSP/1.0\r\nCSeq: 2\r\n\r\n", 1, 2},
        {"OPTIONS x RTSP/1.0\r\ncseq: 17\r\nCSeq: 3\r\n\r\n", 1, 17},
        {"OPTIONS x RTSP/1.0\nCSEQ: 44\n\n", 1, 44},
        {"OPTIONS x RTSP/1.0\r\nCSeq: abc\r\n\r\n", 1, 0},
        {"OPTIONS x RTSP/1.0\r\nCSeq: 99999999999999\r\n\r\n", 1, 2147483647},
        {"OPTIONS x RTSP/1.0\r\nCSeq:5\r\n\r\n", 0, -1},
        {"OPTIONS x RTSP/1.0\r\nX-CSeq: 5\r\n\r\n", 0, -1},
        {"OPTIONS x RTSP/1.0\r\n\r\nCSeq: 5\r\n", 0, -1},
        {"CSeq: 8", 1, 8},
        {"", 0, -1},
    };
    for (const Case& c : cases) {
        // Starting from -1 shows that the parser leaves the output alone when no line matches,
        // because 0 is a legitimate result for "CSeq: abc".
        int seq = -1;
        EXPECT_EQ(HttpdParseHeaders(&seq, c.text, strlen(c.text)), c.found) << c.text;
        EXPECT_EQ(seq, c.seq) << c.text;
    }
}

// Pins the time zone to UTC for the date tests and puts the process back as it was, since both TZ
// and the settable clock are shared by all tests in the program.
class RtspClockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* tz = getenv("TZ");
        saved_tz_ = tz ? tz : "";
        had_tz_ = tz != nullptr;
        setenv("TZ", "UTC", 1);
        // setenv alone changes only the environment; tzset makes the C library take the new zone
        // over, so it follows each change of TZ here and in TearDown.
        tzset();
    }
    void TearDown() override
    {
        ClockReset();
        if (had_tz_) {
            setenv("TZ", saved_tz_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    std::string saved_tz_;
    // Records whether TZ existed at all, which saved_tz_ alone cannot tell; without it TearDown
    // could not choose between restoring and unsetting the variable.
    bool had_tz_ = false;
};

TEST_F(RtspClockTest, DateTextUsesEnglishNamesAndOwnStorage)
{
    ClockSet(1528154164);  // the date of the login reply
    RtspDate a = MyRtspDate();
    ClockSet(0);
    // The second date is made before the first is compared. If both calls wrote to one shared
    // buffer, a.text would now show the 1970 date and the next check would fail.
    RtspDate b = MyRtspDate();
    EXPECT_STREQ(a.text, kRtspLoginDate);
    EXPECT_STREQ(b.text, "Thu, 01 Jan 1970 00:00:00 GMT");
}

TEST(RtspReply, FixedTexts)
{
    RtspReplyInput in;
    in.cseq = 2;
    // A placeholder date keeps the expected replies constant, as the builder copies the text it is
    // given and does not read the clock.
    in.date = "D";
    EXPECT_EQ(RtspBuildReply(kRtspMethodOptions, in),
              "RTSP/1.0 200 OK\r\nCSeq: 2\r\nDate: D\r\nPublic: OPTIONS, DESCRIBE, SETUP, "
              "TEARDOWN, PLAY, PAUSE, GET_PARAMETER, SET_PARAMETER\r\n\r\n");
    in.cseq = 4;
    EXPECT_EQ(RtspBuildReply(kRtspMethodSetup, in),
              "RTSP/1.0 200 OK\r\nCSeq: 4\r\nDate: D\r\nTransport: RTP/AVP/TCP;unicast;"
              "destination=192.168.22.63;source=192.168.22.63;interleaved=0-1\r\n"
              "Session: 1; timeout=60\r\n\r\n");
    // Both numbers must show up twice in the PLAY reply, once for track1 and once for track2. The
    // CSeq stays at 4 from here on because the same input object is reused.
    in.play_seq = 513;
    in.play_rtptime = 90000;
    EXPECT_EQ(RtspBuildReply(kRtspMethodPlay, in),
              "RTSP/1.0 200 OK\r\nCSeq: 4\r\nDate: D\r\nRange: npt=0.000-\r\nSession: 1\r\n"
              "RTP-Info: url=rtsp://192.168.22.63:8900/channels/video0.sdp/track1;seq=513;"
              "rtptime=90000;url=rtsp://192.168.22.63:8900/channels/video1.sdp/track2;"
              "seq=513;rtptime=90000\r\n\r\n");
    EXPECT_EQ(RtspBuildReply(kRtspMethodTeardown, in),
              "RTSP/1.0 200 OK\r\nCSeq: 4\r\nDate: D\r\n\r\n");
    EXPECT_EQ(RtspBuildReply(kRtspMethodGetParameter, in),
              "RTSP/1.0 200 OK\r\nCSeq: 4\r\nDate: D\r\nSession: 1\r\n\r\n");
    EXPECT_EQ(RtspBuildReply(kRtspMethodPause, in), RtspBuildReply(kRtspMethodGetParameter, in));
    // An empty string means that the request gets no answer; the handshake test below sees the
    // same for SET_PARAMETER as silence on the socket.
    EXPECT_EQ(RtspBuildReply(kRtspMethodSetParameter, in), "");
    EXPECT_EQ(RtspBuildReply(kRtspMethodAnnounce, in), "");
}

TEST(RtspReply, DescribeContentLengthIsTheSdpLengthAndSdpCarriesParameterSets)
{
    RtspReplyInput in;
    in.cseq = 3;
    in.date = "D";
    in.sps = kSps;
    in.sps_len = sizeof kSps;
    in.pps = kPps;
    in.pps_len = sizeof kPps;
    // Seconds and microseconds are joined into one number for the SDP origin line: 1700000000 *
    // 1000000 + 42 gives 1700000000000042, used as both session id and version.
    in.now.tv_sec = 1700000000;
    in.now.tv_usec = 42;
    std::string r = RtspBuildReply(kRtspMethodDescribe, in);
    // The first blank line separates the header from the body. Its four bytes belong to the
    // header, so Content-Length must equal exactly what follows them.
    size_t body = r.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    std::string head = r.substr(0, body + 4);
    std::string sdp = r.substr(body + 4);
    EXPECT_EQ(head, "RTSP/1.0 200 OK\r\nCSeq: 3\r\nDate: D\r\nContent-Base: "
                    "rtsp://192.168.22.63:8900/channels/video1.sdp/\r\nContent-Type: "
                    "application/sdp\r\nContent-Length: " +
                        std::to_string(sdp.size()) + "\r\n\r\n");
    std::string sets = "sprop-parameter-sets=" + Base64Encode(kSps, sizeof kSps) + "," +
                       Base64Encode(kPps, sizeof kPps) + "\r\n";
    EXPECT_EQ(sdp, "v=0\r\no=- 1700000000000042 1700000000000042 IN IP4 192.168.22.63\r\n"
                   "s=RTSP/RTP stream from ZAVE\r\nt=0 0\r\n"
                   "a=tool:LIVE555 Streaming Media v2011.05.25\r\na=control:*\r\n"
                   "a=range:npt=0-\r\nm=video 0 RTP/AVP 96\r\nc=IN IP4 0.0.0.0\r\n"
                   "b=AS:12000\r\na=rtpmap:96 H264/90000\r\n"
                   "a=fmtp:96 packetization-mode=1;profile-level-id=4D001E;" +
                       sets + "a=control:track1\r\n");
}

// ---- handshake over a socket pair ------------------------------------------------------------

class RtspHandshakeTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv_), 0); }
    void TearDown() override
    {
        // A descriptor of -1 marks an end that was never opened or that a test has closed itself,
        // which prevents a second close of a number that may be in use again.
        if (sv_[0] >= 0) {
            close(sv_[0]);
        }
        if (sv_[1] >= 0) {
            close(sv_[1]);
        }
    }
    void Send(const std::string& s)
    {
        ASSERT_EQ(write(sv_[1], s.data(), s.size()), ssize_t(s.size()));
    }
    // Whatever the server side sent (waits up to wait_ms for the first byte; the handshake
    // answers before it returns, so a short wait is enough to see that nothing came).
    std::string Reply(int wait_ms = 1000)
    {
        std::string out;
        struct pollfd pfd = {sv_[1], POLLIN, 0};
        if (poll(&pfd, 1, wait_ms) <= 0) {
            return out;
        }
        char buf[4096];
        ssize_t n;
        // MSG_DONTWAIT drains what has arrived and then stops with an error instead of blocking,
        // so only the poll above can wait.
        while ((n = recv(sv_[1], buf, sizeof buf, MSG_DONTWAIT)) > 0) {
            out.append(buf, size_t(n));
        }
        return out;
    }
    int Serve(uint32_t rtptime = 0)
    {
        return RtspHandshake(sv_[0], &method_, &seq_, kSps, sizeof kSps, kPps, sizeof kPps,
                             &playing_, rtptime);
    }
    int sv_[2] = {-1, -1};
    // No real call result is expected to be -1 here, so a test can tell an untouched method from
    // kRtspMethodNone.
    int method_ = -1;
    int seq_ = 0;
    int playing_ = 0;
};

TEST_F(RtspHandshakeTest, NothingPendingReturnsAtOnce)
{
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(Serve(), kRtspHandshakeIdle);
    }
    // A hundred idle viewers cost no waiting (the old rule waited 30 ms each: 3 s).
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
    EXPECT_EQ(method_, -1) << "untouched when nothing was read";
    // Descriptor 0 stands for no connection and is reported as idle without any read. The literals
    // 9 and 4 are the sizes of kSps and kPps.
    EXPECT_EQ(RtspHandshake(0, &method_, &seq_, kSps, 9, kPps, 4, &playing_), kRtspHandshakeIdle);
}

TEST_F(RtspHandshakeTest, DialogueOfAPlayer)
{
    Send("DESCRIBE rtsp://127.0.0.1/video.sdp RTSP/1.0\r\nCSeq: 3\r\n\r\n");
    EXPECT_EQ(Serve(), kRtspHandshakeServed);
    EXPECT_EQ(method_, kRtspMethodDescribe);
    EXPECT_EQ(seq_, 3);
    std::string r = Reply();
    EXPECT_EQ(r.rfind("RTSP/1.0 200 OK\r\nCSeq: 3\r\n", 0), 0u) << r;
    EXPECT_NE(r.find(Base64Encode(kSps, sizeof kSps)), std::string::npos);

    Send("SETUP rtsp://192.168.22.63:8900/channels/video1.sdp/track1 RTSP/1.0\r\nCSeq: 4\r\n"
         "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n");
    EXPECT_EQ(Serve(), kRtspHandshakeServed);
    EXPECT_NE(Reply().find("CSeq: 4\r\n"), std::string::npos);
    EXPECT_EQ(playing_, 0);

    // Peeking does not use the number up, so the PLAY reply must announce this same value as its
    // seq.
    uint16_t next = RtpPeekNextSequence();
    Send("PLAY rtsp://192.168.22.63:8900/channels/video1.sdp/ RTSP/1.0\r\nCSeq: 5\r\n"
         "Session: 1\r\n\r\n");
    // The RTP clock runs at 90 ticks per millisecond, so 2000 ms becomes the rtptime=180000 looked
    // for below.
    EXPECT_EQ(Serve(RtpTimestamp(2000)), kRtspHandshakeServed);
    EXPECT_EQ(playing_, 1);
    r = Reply();
    EXPECT_NE(r.find("track1;seq=" + std::to_string(next) + ";rtptime=180000;"),
              std::string::npos)
        << r;

    Send("PAUSE rtsp://x/ RTSP/1.0\r\nCSeq: 6\r\n\r\n");
    EXPECT_EQ(Serve(), kRtspHandshakeServed);
    EXPECT_EQ(method_, kRtspMethodPause);
    EXPECT_NE(Reply().find("CSeq: 6\r\n"), std::string::npos) << "players wait for it";
    EXPECT_EQ(playing_, 0);

    Send("SET_PARAMETER rtsp://x/ RTSP/1.0\r\nCSeq: 7\r\n\r\n");
    EXPECT_EQ(Serve(), kRtspHandshakeServed);
    // The call above still counts as served although nothing is sent, so silence has to be checked
    // on the socket, with a 20 ms wait to keep the test quick.
    EXPECT_EQ(Reply(20), "") << "SET_PARAMETER gets no answer";
    Send("PLAY rtsp://x/ RTSP/1.0\r\nCSeq: 8\r\n\r\n");
    EXPECT_EQ(Serve(), kRtspHandshakeServed);
    // Takes the PLAY answer off the socket, so that the later read holds the TEARDOWN answer
    // alone.
    Reply();
    EXPECT_EQ(playing_, 1);

    Send("TEARDOWN rtsp://x/ RTSP/1.0\r\nCSeq: 9\r\n\r\n");
    EXPECT_EQ(Serve(), kRtspHandshakeServed);
    EXPECT_EQ(playing_, 0);
    EXPECT_NE(Reply().find("CSeq: 9\r\n"), std::string::npos);

    // Closing the player's end makes the server's next read report end of stream, which must come
    // back as closed and not as idle.
    close(sv_[1]);
    sv_[1] = -1;
    EXPECT_EQ(Serve(), kRtspHandshakeClosed);
}

TEST_F(RtspHandshakeTest, OnlyOnePendingReadIsServedPerCall)
{
    Send("OPTIONS rtsp://x/video.sdp RTSP/1.0\r\nCSeq: 2\r\n\r\n");
    EXPECT_EQ(Serve(), kRtspHandshakeServed);
    std::string r = Reply();
    EXPECT_EQ(r.rfind("RTSP/1.0 200 OK\r\nCSeq: 2\r\n", 0), 0u);
    EXPECT_NE(r.find("\r\nPublic: OPTIONS, DESCRIBE"), std::string::npos);
    // The first call consumed the request, so a second one finds nothing to read and must not
    // answer again.
    EXPECT_EQ(Serve(), kRtspHandshakeIdle);
}

TEST_F(RtspHandshakeTest, InterleavedRtcpReportGetsTheReplyWithCSeq9)
{
    // A receiver report with SDES, 60 bytes in all, on interleaved channel 1.
    uint8_t rtcp[60] = {'$', 1, 0, 56, 0x81, 201, 0, 7};
    for (size_t i = 8; i < sizeof rtcp; ++i) {
        rtcp[i] = uint8_t(i * 3);
    }
    // The length is given explicitly because the report contains zero bytes, at which a plain C
    // string conversion would end.
    const std::string report(reinterpret_cast<char*>(rtcp), sizeof rtcp);
    Send(report);
    EXPECT_EQ(Serve(), kRtspHandshakeServed);
    std::string r = Reply();
    EXPECT_EQ(r.rfind("RTSP/1.0 200 OK\r\nCSeq: 9\r\nDate: ", 0), 0u) << r;
    EXPECT_EQ(r.substr(r.size() - 16), "\r\nSession: 1\r\n\r\n") << r;
    EXPECT_EQ(seq_, 0);
    // Once the player sent requests, the answer repeats the last CSeq (GStreamer drops the
    // connection on a response to a CSeq it never sent).
    Send("PLAY rtsp://x/ RTSP/1.0\r\nCSeq: 5\r\n\r\n");
    EXPECT_EQ(Serve(), kRtspHandshakeServed);
    Reply();
    Send(report);
    EXPECT_EQ(Serve(), kRtspHandshakeServed);
    EXPECT_NE(Reply().find("RTSP/1.0 200 OK\r\nCSeq: 5\r\n"), std::string::npos);
    EXPECT_EQ(playing_, 1) << "an RTCP report changes nothing";
}

TEST_F(RtspHandshakeTest, ShortJunkAndLowerCaseMethodsAreIgnored)
{
    // The order matters: the second text is not recognised as a method, yet its CSeq 2 is
    // remembered and is what the long junk further down is answered with.
    const std::string inputs[] = {
        std::string(52, 'x'),
        "options rtsp://x/ RTSP/1.0\r\nCSeq: 2\r\n\r\n",  // 39 bytes, no method word
    };
    for (const std::string& s : inputs) {
        Send(s);
        EXPECT_EQ(Serve(), kRtspHandshakeServed);
        EXPECT_EQ(Reply(20), "") << s;
        EXPECT_EQ(method_, kRtspMethodNone);
    }
    Send(std::string(500, 'j'));
    EXPECT_EQ(Serve(), kRtspHandshakeServed);
    // Long junk is answered, with the CSeq the lower-case request carried.
    EXPECT_NE(Reply().find("CSeq: 2\r\n"), std::string::npos);
    EXPECT_EQ(seq_, 2);
}

}  // namespace
