// Remote playback over real recordings: slot choice, join and re-seek, speed, pause and seek,
// pacing, the client-application stream, WebSocket delivery, downloads, and bad requests.
#include "rmp_fixture.h"

#include <cmath>
#include <regex>
#include <set>

#include "foundation/task_probe.h"
#include "foundation/websocket.h"
#include "storage/tool_run.h"

namespace {

// Drives remote playback end to end and checks what a receiver gets. The playback tests write a
// clip with RecordClip, start the service with RmpInit, hand one end of a socket pair to
// MediaPlaybackRequest and read the other end as a viewer would. Results are judged by the
// received bytes, by Status of the client id and by counting log lines, so rewording a counted log
// message breaks tests. Frames are compared with clip_, which a recording repeats in a loop. The
// stream head, date text and pacing tests call their functions directly, and the idle test looks
// at the reader threads.
constexpr int kClient = 4711;
const char* kCar = "CAR07";

std::string Date(time_t t) { return RmpTest::When(t); }

}  // namespace

TEST(RmpStreamHead, LayoutIsByteExact)
{
    // Left uninitialised on purpose of the comparison: the encoder has to write all 148 bytes
    // itself, zeros included, or stack contents show up as a difference.
    uint8_t h[kRmpStreamHeadBytes];
    RmpEncodeStreamHead("TT000001XYZW", h);
    std::vector<uint8_t> want(148, 0);
    memcpy(want.data(), "3GTXV100", 8);
    want[8] = 1;
    want[12] = 132;
    memcpy(want.data() + 16, "TT000001XYZW", 12);
    want[144] = 1;
    want[145] = 1;
    EXPECT_EQ(std::vector<uint8_t>(h, h + 148), want);
}

TEST(RmpDateText, ParsesFixedPlacesAndRefusesWhatIsNotADate)
{
    // The expected epoch values hold only in UTC; without this the result would depend on the time
    // zone of the machine.
    setenv("TZ", "UTC", 1);
    tzset();
    time_t t = 0;
    EXPECT_TRUE(Rmp_DateTimeStrToTime("2025-12-06 06:00:07", &t));
    EXPECT_EQ(t, 1765000807);
    // The separator between date and time may be a plus sign as well as a space, as in a query
    // string that was not decoded.
    EXPECT_TRUE(Rmp_DateTimeStrToTime("2025-12-06+06:00:07", &t));
    EXPECT_EQ(t, 1765000807);
    // Covers empty and short text, month 13, hour 24, a letter inside the year and inside the
    // minute, and a text of exactly the right length (19 characters) that holds no date, so a
    // length check alone cannot pass.
    for (const char* bad : {"", "2025-12-06", "2025-13-06 06:00:07", "2025-12-06 24:00:00",
                            "20x5-12-06 06:00:07", "2025-12-06 06:0a:07", "garbage text here!!"}) {
        EXPECT_FALSE(Rmp_DateTimeStrToTime(bad, &t)) << bad;
    }
}

TEST_F(RmpTest, PacingStartsAtHalfAndStepsByThreeHundredths)
{
    RmpCtrl p;
    p.ch_count = 4;
    p.speed = 1;
    p.factor = kRmpPaceStart;
    time_t now = kT0;
    for (int c = 0; c < kRmpPaceChannels; ++c) {
        // With the current second already noted for each channel, the first call opens no new
        // second, judges nothing and leaves the factor at its start value.
        p.pace_sec[c] = int32_t(now);
    }
    // 25 fps, 4 channels, speed 1: 0.5 / 100 s.
    EXPECT_EQ(Rmp_PaceFrame(&p, 1, 25, now), 5000);
    // The next second judges the last: 1 frame < 25 -> factor 0.47.
    EXPECT_EQ(Rmp_PaceFrame(&p, 1, 25, now + 1), 4700);
    // One step down from the start: 0.50 - 0.03 = 0.47, and the wait above is 0.47 / 100 s = 4700
    // us.
    EXPECT_NEAR(p.factor, 0.47, 1e-6);
    // A frame rate field of 0 is paced as 7 fps.
    p.ch_count = 1;
    // Still the same second, so the factor stays at 0.47: 0.47 / 7 s is 67142.86 us, which the
    // added half rounds to 67143.
    EXPECT_EQ(Rmp_PaceFrame(&p, 1, 0, now + 1), int64_t(0.47 / 7 * 1e6 + 0.5));
    // A second that carried fps x speed frames raises the factor.
    p.speed = 2;
    for (int i = 0; i < 49; ++i) {
        Rmp_PaceFrame(&p, 1, 25, now + 1);   // with the two above: 50 frames counted
    }
    // At speed 2 a 25 fps channel has to deliver 50 frames in a second. That second is judged only
    // by the first call of the next one, which lifts 0.47 back to 0.50.
    Rmp_PaceFrame(&p, 1, 25, now + 2);
    EXPECT_NEAR(p.factor, 0.50, 1e-6);
    // Channels above 8 are not counted, but still wait.
    EXPECT_EQ(Rmp_PaceFrame(&p, 9, 25, now + 5), 20000);
    EXPECT_NEAR(p.factor, 0.50, 1e-6);
}

TEST_F(RmpTest, ClientApplicationGetsTheStreamHeadThenStoredFramesWithoutTheirTrailer)
{
    RecordClip(0, kCar, kT0, 10);
    ASSERT_EQ(RmpInit(), 1);
    int mine;
    // Pair returns the end that the playback side serves and stores the viewer's end in its
    // argument.
    int theirs = Pair(&mine);
    MediaPlaybackRequest(theirs, kClient, kCar, Date(kT0 + 2).c_str(), 0, kRmpStreamApp, 1.0, 0,
                         0, 1, 1);
    uint8_t head[kRmpStreamHeadBytes];
    ASSERT_TRUE(ReadN(mine, head, sizeof head, 2000)) << "first frame within the deadline";
    uint8_t want[kRmpStreamHeadBytes];
    RmpEncodeStreamHead(kCar, want);
    EXPECT_EQ(memcmp(head, want, sizeof head), 0);
    FrameHead h;
    std::vector<uint8_t> au;
    ASSERT_TRUE(ReadAppFrame(mine, &h, &au));
    // The first key frame at or after second 2 (10 fps: recorded frame 20 on).
    size_t i = 20;
    // The recording repeats the clip, so recorded frame i is clip frame i modulo the clip's
    // length.
    while (!clip_.key[i % clip_.frames.size()]) {
        ++i;
    }
    // Integer division gives the second of a frame: frames 20 to 29 all carry kT0 + 2.
    EXPECT_EQ(h.sec, uint32_t(kT0 + time_t(i / 10)));
    EXPECT_TRUE(FrameIsKey(au.data(), uint32_t(au.size())));
    size_t k = i % clip_.frames.size();
    // Equality of the whole vector also proves that no stored trailer bytes follow the frame.
    EXPECT_EQ(au, clip_.frames[k]);
    // The next five frames must follow without a gap or repeat; the modulo carries the comparison
    // over the end of the clip.
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(ReadAppFrame(mine, &h, &au));
        EXPECT_EQ(au, clip_.frames[(k + 1 + size_t(i)) % clip_.frames.size()]);
    }
}

TEST_F(RmpTest, JoinsWithinThreeTimesSpeedReopensBeyondAndAnEventClipAlwaysReopensEarlier)
{
    RecordClip(0, kCar, kT0, 90);
    ASSERT_EQ(RmpInit(), 1);
    int a, b, c;
    MediaPlaybackRequest(Pair(&a), kClient, kCar, Date(kT0 + 1).c_str(), 0, kRmpStreamApp, 1.0, 0,
                         0, 1, 1);
    uint8_t head[kRmpStreamHeadBytes];
    ASSERT_TRUE(ReadN(a, head, sizeof head));
    // The join limit is measured from the second being played, so playback must have reached the
    // requested second before cur is read.
    ASSERT_TRUE(WaitFor([&] { return Status(kClient).cur_sec >= kT0 + 1; }));
    // Serves as the baseline: a join leaves this count unchanged and a reopen adds one. It is read
    // right after each request, so the locate has to be logged before MediaPlaybackRequest
    // returns.
    int locates = LogCount("Doing Sec Locate");
    EXPECT_EQ(locates, 1);
    // Within 3 x speed of what plays: the new receiver joins (replacing the one of its channel).
    int32_t cur = Status(kClient).cur_sec;
    // At speed 1 the limit is 3 s, so cur + 2 lies inside it. Playback moving on in the meantime
    // only shortens the distance.
    MediaPlaybackRequest(Pair(&b), kClient, kCar, Date(cur + 2).c_str(), 0, kRmpStreamApp, 1.0, 0,
                         0, 1, 1);
    EXPECT_EQ(LogCount("Doing Sec Locate"), locates);
    EXPECT_TRUE(ClosedWithin(a, 2000)) << "the replaced receiver is closed";
    // A receiver that joins a running playback still gets a stream head of its own before its
    // frames.
    ASSERT_TRUE(ReadN(b, head, sizeof head));
    // Beyond the limit: re-seek.
    MediaPlaybackRequest(Pair(&c), kClient, kCar, Date(kT0 + 60).c_str(), 0, kRmpStreamApp, 1.0,
                         0, 0, 1, 1);
    EXPECT_EQ(LogCount("Doing Sec Locate"), locates + 1);
    FrameHead h;
    std::vector<uint8_t> au;
    ASSERT_TRUE(ReadN(c, head, sizeof head));
    ASSERT_TRUE(ReadAppFrame(c, &h, &au));
    // Playback starts at a key frame at or after the requested time, so the first frame may be
    // later than second 60 but not earlier.
    EXPECT_GE(h.sec, uint32_t(kT0 + 60));
    // An event clip always reopens, 30 s before the time asked.
    int d;
    // The first 1 after the zero marks the event clip. Playback already stands near kT0 + 60, so
    // without that mark this request would join instead of searching from kT0 + 30.
    MediaPlaybackRequest(Pair(&d), kClient, kCar, Date(kT0 + 60).c_str(), 0, kRmpStreamApp, 1.0,
                         0, 1, 1, 1);
    EXPECT_EQ(LogCount("Doing Sec Locate"), locates + 2);
    EXPECT_EQ(LogCount("Rmp_OpenBasket search [" + Date(kT0 + 30) + "]"), 1);
}

TEST_F(RmpTest, AReceiverJoiningAnMp4StreamGetsTheHttpHeadAndAnInitializationSegment)
{
    RecordClip(0, kCar, kT0, 30);
    ASSERT_EQ(RmpInit(), 1);
    int a, b;
    MediaPlaybackRequest(Pair(&a), kClient, kCar, Date(kT0).c_str(), 0, kRmpStreamMp4, 1.0, 0, 0,
                         1, 1);
    bool closed = false;
    std::string first = ReadToEnd(a, 500, &closed);
    // Seeing the first receiver's initialization segment shows that the stream runs, so the second
    // request has something to join.
    ASSERT_NE(first.find("ftyp"), std::string::npos);
    int32_t cur = Status(kClient).cur_sec;
    MediaPlaybackRequest(Pair(&b), kClient, kCar, Date(cur).c_str(), 0, kRmpStreamMp4, 1.0, 0, 0,
                         1, 1);
    EXPECT_EQ(LogCount("Doing Sec Locate"), 1) << "joined, not reopened";
    std::string second = ReadToEnd(b, 1500, &closed);
    const std::string head = "HTTP/1.1 200 OK\r\nPragma: no-cache\r\n";
    ASSERT_EQ(second.compare(0, head.size(), head), 0);
    size_t body = second.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    // Four bytes skip the blank line and four more the size field of the first box, which puts the
    // comparison on the box type.
    EXPECT_EQ(second.compare(body + 8, 4, "ftyp"), 0) << "the body starts with an init segment";
}

TEST_F(RmpTest, TheEleventhClientIdIsRefusedAndItsSocketClosed)
{
    RecordClip(0, kCar, kT0, 5);
    ASSERT_EQ(RmpInit(), 1);
    std::vector<int> mine(11);
    for (int i = 0; i < 11; ++i) {
        // Each request uses its own client id, because a repeated id would reach the slot it
        // already has. Ids 1000 to 1009 fill the ten slots and 1010 finds none.
        MediaPlaybackRequest(Pair(&mine[size_t(i)]), 1000 + i, kCar, Date(kT0).c_str(), 0,
                             kRmpStreamApp, 1.0, 0, 0, 1, 1);
    }
    EXPECT_EQ(LogCount("Client ID is full, Total = 10, Can't accept anymore"), 1);
    EXPECT_TRUE(ClosedWithin(mine[10], 1000));
    EXPECT_EQ(RmpFindSlot(1010), -1);
    for (int i = 0; i < 10; ++i) {
        EXPECT_GE(RmpFindSlot(1000 + i), 0);
    }
}

TEST_F(RmpTest, PauseResumeAndASeekOfTwentyFiveSecondsMovesTen)
{
    RecordClip(0, kCar, kT0, 60);
    ASSERT_EQ(RmpInit(), 1);
    int ws;
    MediaPlaybackRequest(Pair(&ws), kClient, kCar, Date(kT0 + 5).c_str(), 0, kRmpStreamWs, 1.0, 0,
                         0, 1, 1);
    std::vector<uint8_t> msg;
    // Waits for a first message so that the pause hits a playback that is really running.
    ASSERT_TRUE(ReadWsMessage(ws, &msg, 2000));
    // The arguments after the vehicle are speed, seek in seconds and a further value left at 0.
    // Speed 0 pauses.
    MediaPlaybackChangeSpeed(kClient, kCar, 0, 0, 0);
    ASSERT_TRUE(WaitFor([&] { return Status(kClient).speed == 0; }));
    // Drain what was under way, then nothing more arrives while paused ...
    bool closed = false;
    ReadToEnd(ws, 300, &closed);
    // Taken only after the drain; frames already queued when the pause came would otherwise count
    // as sent during it.
    uint64_t sent = Status(kClient).frames_sent;
    std::string quiet = ReadToEnd(ws, 400, &closed);
    EXPECT_EQ(Status(kClient).frames_sent, sent);
    EXPECT_TRUE(quiet.empty());
    // ... except a one-byte keep-alive once more than 2 s passed without a send.
    ClockAdvanceMs(3000);
    ASSERT_TRUE(ReadWsMessage(ws, &msg, 1000));
    EXPECT_EQ(msg, std::vector<uint8_t>{0x7F});
    // A seek of +25 s is clamped to +10 s from where the playback stands.
    int32_t cur = Status(kClient).cur_sec;
    // The seek is sent while paused, with speed 0 again, so it moves the position without
    // resuming. The search must name cur + 10, not cur + 25.
    MediaPlaybackChangeSpeed(kClient, kCar, 0, 25, 0);
    EXPECT_EQ(LogCount("Rmp_OpenBasket search [" + Date(cur + 10) + "]"), 1);
    // Resume at double speed.
    MediaPlaybackChangeSpeed(kClient, kCar, 2, 0, 0);
    ASSERT_TRUE(ReadWsMessage(ws, &msg, 2000));
    EXPECT_EQ(Status(kClient).speed, 2.0f);
    EXPECT_GE(Status(kClient).cur_sec, cur + 10);
    // Compares with the count taken during the pause, so only frames sent after the resume can
    // satisfy it.
    EXPECT_TRUE(WaitFor([&] { return Status(kClient).frames_sent > sent + 5; }));
}

TEST_F(RmpTest, WebSocketPayloadsAreScrambledOnlyAboveTheThreshold)
{
    mkdir((root_ + "/etc").c_str(), 0755);
    mkdir((root_ + "/etc/config").c_str(), 0755);
    WriteText("/etc/config/protocol", "config ws 'ws'\n\toption scramble_threshold '6000'\n"
                                      "\toption scramble_bytes '32'\n");
    WsScrambleSettingsInvalidate();   // another test of this process may have read them first
    WsScrambleSettings sc = WsScrambleSettingsCurrent();
    ASSERT_EQ(sc.threshold, 6000);
    ASSERT_EQ(sc.bytes, 32);
    // Two key frames: exactly the threshold, and one byte more.
    std::vector<uint8_t> k1 = clip_.frames[0];
    std::vector<uint8_t> k2 = clip_.frames[0];
    // The clip's key frame must be more than six bytes short of the threshold, so that PadFrame
    // has room to reach both 6000 and 6001 bytes by adding data.
    ASSERT_LT(k1.size() + 6, size_t(sc.threshold));
    pzsim::PadFrame(&k1, size_t(sc.threshold));
    pzsim::PadFrame(&k2, size_t(sc.threshold) + 1);
    ASSERT_EQ(k1.size(), size_t(sc.threshold));
    clip_.frames = {k1, k2};
    clip_.key = {true, true};
    // Two seconds at 2 fps store k1, k2, k1, k2, so the first two messages are the two sizes under
    // test.
    RecordClip(0, kCar, kT0, 2, 2);
    ASSERT_EQ(RmpInit(), 1);
    int ws;
    MediaPlaybackRequest(Pair(&ws), kClient, kCar, Date(kT0).c_str(), 0, kRmpStreamWs, 1.0, 0, 0,
                         1, 1);
    std::vector<uint8_t> m1, m2;
    ASSERT_TRUE(ReadWsMessage(ws, &m1));
    ASSERT_TRUE(ReadWsMessage(ws, &m2));
    EXPECT_EQ(m1, k1);
    ASSERT_EQ(m2.size(), k2.size());
    std::vector<uint8_t> back = m2;
    // Scrambling is its own inverse: a second pass with the same byte count restores the payload.
    WsScramble(back.data(), back.size(), size_t(sc.bytes));
    EXPECT_EQ(back, k2);
    // Needed beside the round trip, which would also succeed if WsScramble changed nothing.
    EXPECT_NE(m2, k2);
}

TEST_F(RmpTest, RtspReceiverIsServedItsDialogueThenRtpFromAKeyFrameWithFrameTimesAndOneSource)
{
    RecordClip(0, kCar, kT0, 20);
    ASSERT_EQ(RmpInit(), 1);
    int r;
    // Speed 4 shortens the test, and it shows that the timestamps follow the recorded frame times
    // and not the sending pace.
    MediaPlaybackRequest(Pair(&r), kClient, kCar, Date(kT0).c_str(), 0, kRmpStreamRtsp, 4.0, 0, 0,
                         1, 1);
    // Sends one request and checks its reply. A failing ASSERT in here leaves only the lambda, and
    // the test goes on with the next request.
    auto ask = [&](const std::string& req, const std::string& want) {
        ASSERT_EQ(write(r, req.data(), req.size()), ssize_t(req.size()));
        std::string got;
        char c;
        // Reads byte by byte to stop exactly at the blank line; a larger read could swallow the
        // body or the first RTP packets.
        while (got.find("\r\n\r\n") == std::string::npos && ReadN(r, &c, 1, 3000)) {
            got += c;
        }
        EXPECT_NE(got.find(want), std::string::npos) << got;
        size_t cl = got.find("Content-Length: ");
        if (cl != std::string::npos) {
            // 16 is the length of the header name with its colon and space. Only a reply with a
            // body gets here, and that body must be the SDP with the parameter sets.
            std::string body(size_t(std::atoi(got.c_str() + cl + 16)), '\0');
            ASSERT_TRUE(ReadN(r, body.data(), body.size()));
            EXPECT_NE(body.find("sprop-parameter-sets="), std::string::npos) << body;
        }
    };
    const std::string url = "rtsp://127.0.0.1/video.sdp";
    ask("DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 2\r\n\r\n", "CSeq: 2");
    ask("SETUP " + url + "/track1 RTSP/1.0\r\nCSeq: 3\r\nTransport: RTP/AVP/TCP;interleaved=0-1"
        "\r\n\r\n", "interleaved=0-1");
    ask("PLAY " + url + " RTSP/1.0\r\nCSeq: 4\r\nSession: 1\r\n\r\n", "RTP-Info:");
    // RTP packets: the first NAL sent is a parameter set of a key frame; timestamps follow the
    // frame times (90 kHz) and the source stays the same.
    std::vector<uint32_t> stamps;
    std::set<uint32_t> sources;
    int first_nal = -1;
    // Forty different timestamps are four seconds of video at 10 fps.
    while (stamps.size() < 40) {
        uint8_t h[4];
        ASSERT_TRUE(ReadN(r, h, 4));
        ASSERT_EQ(h[0], '$');
        // An interleaved packet starts with a dollar sign and a channel byte, followed by a 16-bit
        // big-endian length.
        std::vector<uint8_t> pkt(size_t(h[2]) << 8 | h[3]);
        ASSERT_TRUE(ReadN(r, pkt.data(), pkt.size()));
        // The fixed RTP header takes 12 bytes, so 13 guarantees the payload byte that is read
        // next.
        ASSERT_GE(pkt.size(), 13u);
        if (first_nal < 0) {
            // The low five bits of the first payload byte are the H.264 NAL unit type.
            first_nal = pkt[12] & 0x1F;
        }
        uint32_t ts = uint32_t(pkt[4]) << 24 | uint32_t(pkt[5]) << 16 | uint32_t(pkt[6]) << 8 | pkt[7];
        sources.insert(uint32_t(pkt[8]) << 24 | uint32_t(pkt[9]) << 16 | uint32_t(pkt[10]) << 8 |
                       pkt[11]);
        // The packets of one frame share a timestamp, so only a change is stored and stamps ends
        // up with one entry per frame.
        if (stamps.empty() || stamps.back() != ts) {
            stamps.push_back(ts);
        }
    }
    EXPECT_EQ(first_nal, 7) << "starts with the SPS of a key frame";
    EXPECT_EQ(sources.size(), 1u);
    for (size_t i = 1; i < stamps.size(); ++i) {
        EXPECT_EQ(stamps[i] - stamps[i - 1], 9000u) << i;   // 10 fps at 90 kHz
    }
}

TEST_F(RmpTest, ATwoMinuteRangeDownloadEndsWithDoneAndProbesAsTwoMinutes)
{
    RecordClip(0, kCar, kT0, 150);
    ASSERT_EQ(RmpInit(), 1);
    int dl;
    // Speed -1 selects the download and the 2 after it is the length in minutes. The range runs
    // from second 10 to 130, inside the 150 s recorded.
    MediaPlaybackRequest(Pair(&dl), kClient, kCar, Date(kT0 + 10).c_str(), 0, kRmpStreamMp4, -1.0,
                         2, 0, 1, 1);
    bool closed = false;
    std::string body = ReadToEnd(dl, 60000, &closed);
    ASSERT_TRUE(closed);
    EXPECT_EQ(LogCount("Normal Backup Finished"), 1);
    // Guards the substr below, whose start would wrap around for a body shorter than six bytes.
    ASSERT_GE(body.size(), 12u);
    EXPECT_EQ(body.substr(body.size() - 6), "done\r\n");
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Disposition: attachment;";
    ASSERT_EQ(body.compare(0, head.size(), head), 0);
    size_t at = body.find("\r\n\r\n");
    ASSERT_NE(at, std::string::npos);
    std::string file = root_ + "/download.mp4";
    FILE* f = fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(body.data() + at + 4, 1, body.size() - at - 4, f);
    fclose(f);
    // Comes after the checks of head, end mark and log, so those still count on a machine without
    // ffprobe.
    if (!HaveFfprobe()) {
        GTEST_SKIP() << "ffprobe not installed";
    }
    std::string dur = RunTool("ffprobe -v error -select_streams v:0 -show_entries stream=duration "
                              "-of csv=p=0 '" + file + "'", false);
    ASSERT_FALSE(dur.empty()) << RunTool("ffprobe '" + file + "'");
    EXPECT_NEAR(std::stod(dur), 120.0, 0.1) << dur;   // one frame at 10 fps
}

// An uploaded clip is filed when it arrives, here ten minutes after it was captured; the
// event-clip download for a time inside it holds all of its frames.
TEST_F(RmpTest, AnEventClipDownloadHoldsAClipFiledLongAfterItWasCaptured)
{
    // Twenty seconds at 10 fps; the last argument files the clip 600 s after its capture.
    RecordClip(0, kCar, kT0, 20, 10, 101, 600);
    ASSERT_EQ(BKTREC_exit(kBasketStopped, 1), 1);   // no live edge to wait at
    ASSERT_EQ(RmpInit(), 1);
    int dl;
    // Speed -2 together with the event mark asks for the whole event clip, so the minutes stay 0.
    MediaPlaybackRequest(Pair(&dl), kClient, kCar, Date(kT0 + 10).c_str(), 0, kRmpStreamMp4, -2.0,
                         0, 1, 1, 1);
    bool closed = false;
    std::string body = ReadToEnd(dl, 30000, &closed);
    ASSERT_TRUE(closed);
    // The search starts 30 s before the requested kT0 + 10, which is before the clip's own first
    // frame.
    EXPECT_EQ(LogCount("Rmp_OpenBasket search [" + Date(kT0 - 20) + "]"), 1);
    ASSERT_GE(body.size(), 12u) << LogText();
    EXPECT_EQ(body.substr(body.size() - 6), "done\r\n");
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Disposition: attachment;";
    ASSERT_EQ(body.compare(0, head.size(), head), 0) << body.substr(0, 100);
    size_t at = body.find("\r\n\r\n");
    ASSERT_NE(at, std::string::npos);
    // Makes sure that something lies between the head and the end mark, and that the length
    // computed for fwrite cannot wrap.
    ASSERT_GT(body.size(), at + 4 + 6);
    std::string file = root_ + "/clip.mp4";
    FILE* f = fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(body.data() + at + 4, 1, body.size() - at - 4 - 6, f);
    fclose(f);
    if (!HaveFfprobe()) {
        GTEST_SKIP() << "ffprobe not installed";
    }
    std::string frames = RunTool("ffprobe -v error -count_frames -select_streams v:0 "
                                 "-show_entries stream=nb_read_frames -of csv=p=0 '" + file + "'",
                                 false);
    ASSERT_FALSE(frames.empty()) << RunTool("ffprobe '" + file + "'");
    // All 200 frames are expected although the request names second 10, the middle of the clip.
    EXPECT_EQ(std::atol(frames.c_str()), 200) << frames;   // 20 s at 10 fps
}

TEST_F(RmpTest, BadRequestsAreClosedOrEndedAndNeverPlayAnotherVehicle)
{
    RecordClip(0, kCar, kT0, 10);
    // The other vehicle's recording begins the moment the first one ends, so a playback that ran
    // on without checking the vehicle would send its frames.
    RecordClip(1, "OTHERCAR", kT0 + 10, 10);
    ASSERT_EQ(BKTREC_exit(kBasketStopped, 1), 1);   // no live edge to wait at
    ASSERT_EQ(RmpInit(), 1);
    struct Case {
        const char* name;
        std::string date;
        int map_idx;
        double speed;
        int client;
        bool plays;
    };
    // kT0 is 06:00:00, so six hours earlier is midnight of the recorded day. The last case asks
    // for kT0 + 12, when only the other vehicle was recorded. The ids differ and the nine cases
    // fit into the ten slots, so no case is refused for lack of one.
    std::vector<Case> cases = {
        {"date text that does not parse", "yesterday at noon!!", 0, 1, 2001, false},
        {"day without files", Date(kT0 + 86400 * 3), 0, 1, 2002, false},
        {"00:00 of the recorded day", Date(kT0 - 6 * 3600), 0, 1, 2003, false},
        {"after the last recording", Date(kT0 + 3600), 0, 1, 2004, false},
        {"channel outside the day file", Date(kT0), 25, 1, 2005, false},
        {"speed NaN plays at 1", Date(kT0), 0, std::nan(""), 2006, true},
        {"speed 1e9 plays at 1", Date(kT0), 0, 1e9, 2007, true},
        {"stream id -1", Date(kT0), 0, 1, -1, true},
        {"the vehicle's channel holds no frames of it later", Date(kT0 + 12), 0, 1, 2008, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int mine;
        MediaPlaybackRequest(Pair(&mine), c.client, kCar, c.date.c_str(), c.map_idx,
                             kRmpStreamApp, c.speed, 0, 0, 1, 1);
        if (!c.plays) {
            // A refused request shows itself to the viewer only by the closed socket, within 3 s.
            EXPECT_TRUE(ClosedWithin(mine, 3000));
            continue;
        }
        uint8_t head[kRmpStreamHeadBytes];
        ASSERT_TRUE(ReadN(mine, head, sizeof head));
        EXPECT_EQ(Status(c.client).speed, 1.0f);
        FrameHead h;
        std::vector<uint8_t> au;
        ASSERT_TRUE(ReadAppFrame(mine, &h, &au));
        // This vehicle's frames end before kT0 + 10; a later second could only come from the other
        // recording.
        EXPECT_LT(h.sec, uint32_t(kT0 + 10)) << "frames of the other vehicle";
    }
}

TEST_F(RmpTest, PositionPollGivesThePositionOfThePlayedFramesOnlyToItsClient)
{
    RecordClip(0, kCar, kT0, 10);
    ASSERT_EQ(RmpInit(), 1);
    int mine;
    int theirs = Pair(&mine);
    MediaPlaybackRequest(theirs, kClient, kCar, Date(kT0 + 2).c_str(), 0, kRmpStreamApp, 1.0, 0,
                         0, 1, 1);
    uint8_t head[kRmpStreamHeadBytes];
    ASSERT_TRUE(ReadN(mine, head, sizeof head, 2000));
    FrameHead h;
    std::vector<uint8_t> au;
    // Receiving a frame first ensures that playback has reached a position to report before the
    // poll.
    ASSERT_TRUE(ReadAppFrame(mine, &h, &au));

    char pos[81] = {};
    uint8_t result = 1;
    EXPECT_EQ(RmpPlaybackPosition(kClient, pos, sizeof pos, &result), 1);
    EXPECT_STREQ(pos, "$GPRMC,060000.00,A,2503.7,N,12138.7,E,0.0,0.0,061225,,,A*00");

    char other[81] = {};
    uint8_t other_result = 1;
    // The call returns 1 for an unknown client too, so only the empty text tells the two apart.
    EXPECT_EQ(RmpPlaybackPosition(kClient + 1, other, sizeof other, &other_result), 1);
    EXPECT_STREQ(other, "") << "a client that plays nothing learns no position";
    EXPECT_EQ(other_result, 1);
}

TEST_F(RmpTest, IdleReadersSleepAndQuitJoinsThemAtOnce)
{
    ASSERT_EQ(RmpInit(), 1);
    std::vector<int> readers;
    for (int i = 0; i < kRmpSlotCount; ++i) {
        std::string name = "Rmp_ReadFrame" + std::to_string(i);
        int tid = 0;
        // The names have 14 characters for slots 0 to 9, within the 15 that Linux keeps of a
        // thread name, so each reader can be found by its full name.
        ASSERT_TRUE(WaitFor([&] { return (tid = TaskByName(name)) != 0; })) << "no reader thread for slot " << i << "; threads: " << TaskNames();
        readers.push_back(tid);
    }
    for (int tid : readers) {
        // Start-up work causes switches of its own; counting may begin only when each reader has
        // reached its wait.
        ASSERT_TRUE(WaitTaskIdle(tid, 3000)) << "reader " << tid << " never reached its wait";
    }
    std::vector<int64_t> start;
    for (int tid : readers) {
        start.push_back(TaskSwitches(tid));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // the measured idle second
    int64_t wakes = 0;
    for (size_t i = 0; i < readers.size(); ++i) {
        // The switch counter only grows while a thread runs, so the difference over the second is
        // how often the reader was woken.
        wakes += TaskSwitches(readers[i]) - start[i];
    }
    // A one-second idle wait would wake each of the ten readers once in that second.
    EXPECT_LE(wakes, 3) << wakes << " wake-ups of idle readers in one second";

    auto t0 = std::chrono::steady_clock::now();
    // The readers sleep without a short timeout, so quitting has to wake them itself; the limit of
    // 500 ms shows that it does not wait for one to expire.
    RmpQuit();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - t0)
                  .count();
    EXPECT_LT(ms, 500) << "RmpQuit took " << ms << " ms";
    for (int tid : readers) {
        // -1 means that the thread no longer exists, so RmpQuit returned only after the readers
        // had ended.
        EXPECT_EQ(TaskSwitches(tid), -1) << "reader " << tid << " still exists";
    }
}
