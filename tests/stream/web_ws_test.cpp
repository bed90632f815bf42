// The ws.cgi login and the live WebSocket fan-out,
// including a real WebSocket client (python3-websockets) against a simulated vehicle.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/bytes.h"
#include "mp4/mp4_fixture.h"
#include "stream/stream_test_util.h"
#include "stream/stream_web.h"

using streamtest::LogCapture;

namespace {

// One decoded server frame. The first payload byte is split off into prefix and piece holds the
// rest, so a test can compare piece directly with the bytes the vehicle sent.
struct Frame {
    bool fin = false;
    int opcode = 0;
    uint8_t prefix = 0;
    std::vector<uint8_t> piece;
};

// Decodes server frames (unmasked, 7- or 16-bit lengths) from a byte string.
bool DecodeFrames(const std::vector<uint8_t>& b, std::vector<Frame>* out)
{
    // Frames are appended to out as they are decoded and a false return leaves the ones already
    // found there, so a caller that decodes again clears out first. False also covers a frame that
    // has not fully arrived, which lets polling loops simply read more and retry. Empty input
    // returns true with no frames.
    size_t pos = 0;
    while (pos < b.size()) {
        if (pos + 2 > b.size()) {
            return false;
        }
        Frame f;
        f.fin = (b[pos] & 0x80) != 0;
        f.opcode = b[pos] & 0x0F;
        size_t len = b[pos + 1] & 0x7F;
        if ((b[pos + 1] & 0x80) != 0) {
            return false;  // servers never mask
        }
        pos += 2;
        // A 7-bit length of 126 means the real length follows in two big-endian bytes. An audio
        // message of 1 prefix byte, a 4-byte tag and 160 samples has 165 bytes, so its header ends
        // in 7E 00 A5 and len becomes 165.
        if (len == 126) {
            if (pos + 2 > b.size()) {
                return false;
            }
            len = GetU16BE(b.data() + pos);
            pos += 2;
        } else if (len == 127) {
            return false;
        }
        // A payload needs at least the prefix byte, so a zero length is refused before b[pos] is
        // read. The second test catches a payload that is cut off at the end of the buffer.
        if (len < 1 || pos + len > b.size()) {
            return false;
        }
        f.prefix = b[pos];
        // len counts the prefix, so piece gets len - 1 bytes: a payload of 17 yields the prefix
        // and a 16-byte piece.
        f.piece.assign(b.begin() + long(pos + 1), b.begin() + long(pos + len));
        pos += len;
        out->push_back(f);
    }
    return true;
}

// Collects what the socket delivers until 100 ms pass without data, or until the peer closes or an
// error occurs. The caller cannot tell these endings apart. Each call that ends in silence costs
// at least those 100 ms, so it does not suit tests that measure short delays.
std::vector<uint8_t> Drain(int s)
{
    std::vector<uint8_t> all;
    uint8_t buf[65536];
    while (true) {
        struct pollfd pfd = {s, POLLIN, 0};
        if (poll(&pfd, 1, 100) <= 0) {
            break;
        }
        ssize_t k = recv(s, buf, sizeof buf, 0);
        if (k <= 0) {
            break;
        }
        all.insert(all.end(), buf, buf + k);
    }
    return all;
}

}  // namespace

// ---- login and fan-out over the stream port ----------------------------------------------------

class WsLoginTest : public streamtest::StreamFixture {
protected:
    // Opens ws.cgi with the query; returns the socket after the 101 (or -1).
    int OpenWs(const std::string& query, std::string* answer)
    {
        int s = streamtest::Connect(port_);
        // The key is the sample from the WebSocket standard, so the accept value in the answer is
        // a known constant that the refusal test can compare.
        std::string req = "GET /ws.cgi?" + query +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                          "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                          "Sec-WebSocket-Version: 13\r\n\r\n";
        streamtest::SendAll(s, req.data(), req.size());
        char buf[512] = {};
        size_t got = 0;
        while (got < sizeof buf - 1) {
            // Reads a single byte at a time so that nothing after the blank line is consumed. A
            // frame that the server sends right behind its answer stays in the socket for the test
            // to decode.
            size_t k = streamtest::RecvAll(s, buf + got, 1, 2000);
            if (k == 0) {
                break;
            }
            ++got;
            // The answer ends at the empty line. The check for four bytes keeps buf + got - 4 from
            // pointing before the buffer.
            if (got >= 4 && std::memcmp(buf + got - 4, "\r\n\r\n", 4) == 0) {
                break;
            }
        }
        // Whatever arrived is handed over, even if the read stopped early, so callers look for the
        // 101 in the answer themselves before they rely on the socket.
        answer->assign(buf, got);
        return Keep(s);
    }
};

TEST_F(WsLoginTest, RefusalsCloseTheConnectionAfterTheHandshake)
{
    LogCapture log;
    struct Case {
        const char* query;
        const char* line;
    } cases[] = {
        {"deviceid=VEH00001&user=bob&password=", "**** <Ws> Parameter is illegal"},
        {"deviceid=VEH00002&user=bob&password=bobpw&channel=1",
         "**** <Ws> user/pass error or none of the devices"},
        {"deviceid=VEH00001&user=bob&password=wrong&channel=1",
         "**** <Ws> user/pass error or none of the devices"},
        {"deviceid=NOBODY99&user=admin&password=adminpw&channel=1",
         "**** <Ws> Live, Dev[NOBODY99] not found, no bind either"},
    };
    // The rows are an empty password without a channel, a vehicle refused to bob although his
    // password is right, a wrong password, and an unknown device asked for by admin. The second
    // and third must give the same log line, which does not reveal which part failed.
    for (const auto& c : cases) {
        std::string answer;
        int s = OpenWs(c.query, &answer);
        // The upgrade is answered before the query is judged, so even a refused login sees a 101
        // and is told of the refusal only by the close.
        EXPECT_NE(answer.find("101 Switching Protocols"), std::string::npos) << c.query;
        EXPECT_NE(answer.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="),
                  std::string::npos);
        EXPECT_TRUE(streamtest::ClosedByPeer(s)) << c.query;
        EXPECT_TRUE(log.WaitHas(c.line)) << c.line;
    }
    // The second and fourth rows carry valid passwords, and neither may show up in the log.
    EXPECT_FALSE(log.Has("bobpw"));
    EXPECT_FALSE(log.Has("adminpw"));
}

TEST_F(WsLoginTest, LiveViewerGetsScrambledVideoAndTaggedAudio)
{
    // The low limits let a 16-byte frame be scrambled while a 6-byte one is not, both still small
    // enough to write out in the test.
    std::ofstream(root_ + "/etc/config/protocol")
        << "config ws 'ws'\n\toption scramble_threshold '8'\n\toption scramble_bytes '4'\n";
    int64_t reply = 0;
    int car = Keep(streamtest::VehicleLogin(port_, "VEH00001", 1, &reply));
    ASSERT_EQ(reply, kStreamReplyAccepted);
    std::string answer;
    int ws = OpenWs("deviceid=VEH00001&user=bob&password=bobpw&channel=1", &answer);
    ASSERT_NE(answer.find("101"), std::string::npos);
    // The 101 only proves the handshake, since refused logins get one too. Waiting for the entry
    // in clientList makes sure the viewer is attached before the vehicle sends. The list is read
    // under ClientMutex because server threads change it.
    ASSERT_TRUE(streamtest::WaitFor([&] {
        OsaLock lock(&Slot(0)->ClientMutex);
        return Slot(0)->clientList.count == 1;
    }));

    // A new viewer starts at a key frame (SPS first).
    std::vector<uint8_t> video = {0, 0, 0, 1, 0x67, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    std::vector<uint8_t> small = {0, 0, 0, 1, 0x41, 7};  // not above the threshold
    std::vector<uint8_t> audio(160, 0xD5);
    auto vf = streamtest::MakeFrame(1, 'V', video);
    auto sf = streamtest::MakeFrame(1, 'V', small);
    auto af = streamtest::MakeFrame(1, 'A', audio);
    // Stores the audio length in the frame head as little-endian, so 160 becomes A0 00 00 00 at
    // offset 16.
    PutU32LE(af.data() + 16, uint32_t(audio.size()));
    af[25] = 5;  // G.711
    ASSERT_TRUE(streamtest::SendAll(car, vf.data(), vf.size()));
    ASSERT_TRUE(streamtest::SendAll(car, sf.data(), sf.size()));
    ASSERT_TRUE(streamtest::SendAll(car, af.data(), af.size()));

    std::vector<uint8_t> wire;
    std::vector<Frame> frames;
    // One read may end in the middle of a frame, so the bytes pile up in wire and are decoded
    // again from the start on each try. Without the clear, frames from the previous try would be
    // counted twice.
    ASSERT_TRUE(streamtest::WaitFor([&] {
        std::vector<uint8_t> more = Drain(ws);
        wire.insert(wire.end(), more.begin(), more.end());
        frames.clear();
        return DecodeFrames(wire, &frames) && frames.size() >= 3;
    }));
    // The wait accepts three or more frames, so this is what rules out an extra one.
    ASSERT_EQ(frames.size(), 3u);
    std::vector<uint8_t> v = frames[0].piece;
    // Scrambling is its own inverse, so applying it again with the same byte count restores the
    // frame. By the XOR rule written out in the Python client below, the first bytes 0 0 0 1
    // combine with the last bytes 11 10 9 8, taken from the end, to 11 10 9 9, and a second pass
    // gives 0 0 0 1 again.
    WsScramble(v.data(), v.size(), 4);
    EXPECT_EQ(v, video);
    // If the scrambling changed nothing, the comparison above would still pass. This one shows
    // that the bytes really differed on the wire.
    EXPECT_NE(frames[0].piece, video);
    EXPECT_EQ(frames[1].piece, small);
    ASSERT_EQ(frames[2].piece.size(), 4 + audio.size());  // tag plus the whole payload
    EXPECT_EQ(0, std::memcmp(frames[2].piece.data(), "G711", 4));
    EXPECT_EQ(std::vector<uint8_t>(frames[2].piece.begin() + 4, frames[2].piece.end()), audio);
}

// A byte count of 0 turns scrambling off, whatever the threshold.
TEST_F(WsLoginTest, ScrambleByteCountZeroSendsVideoAsIs)
{
    // With a threshold of 0 the 16-byte frame is above the limit, so only the byte count can keep
    // it unchanged.
    std::ofstream(root_ + "/etc/config/protocol")
        << "config ws 'ws'\n\toption scramble_threshold '0'\n\toption scramble_bytes '0'\n";
    int64_t reply = 0;
    int car = Keep(streamtest::VehicleLogin(port_, "VEH00001", 1, &reply));
    ASSERT_EQ(reply, kStreamReplyAccepted);
    std::string answer;
    int ws = OpenWs("deviceid=VEH00001&user=bob&password=bobpw&channel=1", &answer);
    ASSERT_NE(answer.find("101"), std::string::npos);
    // The frame is sent only once the viewer is counted in the slot, because the handshake answer
    // alone does not show that the login succeeded.
    ASSERT_TRUE(streamtest::WaitFor([&] { return Live(0) == 1; }));
    std::vector<uint8_t> video = {0, 0, 0, 1, 0x67, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    auto vf = streamtest::MakeFrame(1, 'V', video);
    ASSERT_TRUE(streamtest::SendAll(car, vf.data(), vf.size()));
    std::vector<uint8_t> wire;
    std::vector<Frame> frames;
    ASSERT_TRUE(streamtest::WaitFor([&] {
        std::vector<uint8_t> more = Drain(ws);
        wire.insert(wire.end(), more.begin(), more.end());
        frames.clear();
        return DecodeFrames(wire, &frames) && !frames.empty();
    }));
    EXPECT_EQ(frames[0].piece, video);
}

TEST_F(WsLoginTest, BoundSilentVehicleGetsASlotOfTheRangeItsLoginUses)
{
    // VEH00003 is bound (heartbeats) but not registered: its stream login uses slots 20-59.
    BindManagerInitTables(&gBindManager);
    MdvrHead head;
    HeartbeatBody body;
    std::snprintf(body.id, sizeof body.id, "VEH00003");
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Renews the binding as a heartbeat from the loopback address would, so the viewer's login
    // finds a vehicle that is known but has no stream connection yet.
    ASSERT_EQ(BindThd_Renew(&gBindManager, &head, &body, &from, nullptr, true, 1), 1);
    std::string answer;
    // The returned socket is not needed here, as the viewer is observed through the slot tables
    // instead.
    OpenWs("deviceid=VEH00003&user=admin&password=adminpw&channel=1", &answer);
    ASSERT_NE(answer.find("101"), std::string::npos);
    int slot = -1;
    // The slot number is not known in advance, so all slots are searched for the one that has
    // gained a viewer.
    ASSERT_TRUE(streamtest::WaitFor([&] {
        for (int i = 0; i < kStreamSlotCount; ++i) {
            if (Live(i) == 1) {
                slot = i;
                return true;
            }
        }
        return false;
    }));
    EXPECT_GE(slot, kStreamRegisteredSlots);
    EXPECT_EQ(Id(0), "");   // a registered vehicle's slot is not renamed
    // The vehicle connects after its viewer. Its login has to land in the slot already chosen for
    // the viewer, otherwise the two would sit in different slots and no frame would reach the
    // viewer.
    int64_t reply = 0;
    Keep(streamtest::VehicleLogin(port_, "VEH00003", 1, &reply));
    ASSERT_EQ(reply, kStreamReplyAccepted);
    EXPECT_NE(Slot(slot)->Sock[1].load(), 0);   // the viewer's slot carries its frames
    BindManagerQuit(&gBindManager);
}

TEST_F(WsLoginTest, PlaybackControlWithOnlyAStreamIdIsClosed)
{
    std::string answer;
    // The query has valid credentials, a streamId and a speed but no channel. The handshake still
    // succeeds, and then the connection is closed without a viewer being added to slot 0.
    int s = OpenWs("deviceid=VEH00001&user=admin&password=adminpw&streamId=1001&speed=2", &answer);
    EXPECT_NE(answer.find("101"), std::string::npos);
    EXPECT_TRUE(streamtest::ClosedByPeer(s));
    OsaLock lock(&Slot(0)->ClientMutex);
    EXPECT_EQ(Slot(0)->clientList.count, 0u);
}

TEST_F(WsLoginTest, RequestWithoutKeyIsNotAWebSocket)
{
    LogCapture log;
    // The request is written by hand because OpenWs always adds the upgrade headers and a key.
    int s = Keep(streamtest::Connect(port_));
    std::string req = "GET /ws.cgi?deviceid=VEH00001 HTTP/1.1\r\nHost: x\r\n\r\n";
    streamtest::SendAll(s, req.data(), req.size());
    EXPECT_TRUE(streamtest::ClosedByPeer(s));
    EXPECT_TRUE(log.WaitHas("**** <StreamServer_WsLogin> ws_key is null"));
}

// A key too long for the accept computation's work text: no handshake, no viewer, closed.
TEST_F(WsLoginTest, KeyLongerThanTheWorkTextIsRefused)
{
    // The vehicle is online and the credentials in the request are valid, so a missing viewer at
    // the end is due to the key and not to a login that would have failed anyway.
    int64_t reply = 0;
    Keep(streamtest::VehicleLogin(port_, "VEH00001", 1, &reply));
    ASSERT_EQ(reply, kStreamReplyAccepted);
    int s = Keep(streamtest::Connect(port_));
    std::string req = "GET /ws.cgi?deviceid=VEH00001&user=admin&password=adminpw&channel=1 "
                      "HTTP/1.1\r\nUpgrade: websocket\r\nSec-WebSocket-Key: " +
                      std::string(4000, 'k') + "\r\nSec-WebSocket-Version: 13\r\n\r\n";
    ASSERT_TRUE(streamtest::SendAll(s, req.data(), req.size()));
    char b[64];
    // Not a single byte may come back, unlike the refused logins, which do get a 101 before the
    // close.
    EXPECT_EQ(streamtest::RecvAll(s, b, sizeof b, 2000), 0u);
    EXPECT_TRUE(streamtest::ClosedByPeer(s));
    EXPECT_EQ(Live(0), 0u);
}

// Real peer: python3-websockets receives the simulated vehicle's access units over ws.cgi,
// unscrambles them with the default settings and ffmpeg decodes the result.
TEST(WsRealClient, WebsocketsClientReceivesDecodableAccessUnits)
{
    std::string sim = std::string(PZ_BINARY_DIR) + "/tools/pzsim";
    // A missing simulator fails the test because it is a target of this build, while missing
    // Python or ffmpeg packages only skip it.
    ASSERT_EQ(access(sim.c_str(), X_OK), 0)
        << sim << ": the vehicle simulator is missing (build the pzsim target)";
    std::string out;
    if (mp4test::RunCapture("/usr/bin/python3 -c 'import websockets'", &out) != 0 ||
        !mp4test::HaveTool("ffmpeg")) {
        GTEST_SKIP() << "python3-websockets or ffmpeg missing";
    }
    std::string dir = mp4test::TempDir();
    // The order matters, since mkdir creates one level at a time and each parent has to exist
    // first.
    for (const char* d : {"/etc", "/etc/config", "/tmp", "/tmp/.uci"}) {
        mkdir((dir + d).c_str(), 0755);
    }
    std::ofstream(dir + "/etc/config/password") << "config login 'admin'\n"
                                                   "\toption name 'admin'\n"
                                                   "\toption password 'adminpw'\n";
    // A registered vehicle that records: an unregistered one with nobody watching is closed at
    // its first frame, before a viewer could ask for it.
    std::ofstream(dir + "/etc/config/car") << "config reg 'reg'\n\tlist id 'WS000001'\n\n"
                                              "config car 'WS000001'\n\toption channel '1'\n"
                                              "\toption recenable '1'\n";
    // Makes the server use the configuration written above. It comes before StreamManagerInit and
    // is set back to an empty root once the manager has stopped.
    PlatformSetRoot(dir);
    gLogDebugEnable = 0;
    // Port 0 lets the system choose a free port. The actual number is read from
    // gStreamManager.port only after listening is set, and is then passed to the simulator and the
    // client.
    gStreamPort = 0;
    gStreamManager.startDelayMs = 0;
    streamtest::StreamFixture::BindQueues(true);
    ASSERT_TRUE(StreamManagerInit(&gStreamManager, streamtest::RealServices()));
    ASSERT_TRUE(streamtest::WaitFor([] { return gStreamManager.listening != 0; }));
    int port = gStreamManager.port;
    // The simulator runs in the background so that std::system returns at once, and its process id
    // goes to a file for the teardown. The limit of 30 seconds is also passed to it in case the
    // test never gets to stop it.
    std::string cmd = "( " + sim + " --direct --quiet --id WS000001 --stream-port " +
                      std::to_string(port) + " --bind-port 0 --seconds 30 & echo $! > " + dir +
                      "/sim.pid )";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    // An EXPECT lets the test go on after a failure, so the simulator and the manager are still
    // stopped below.
    EXPECT_TRUE(streamtest::WaitFor([] { return streamtest::SlotNamed("WS000001"); }, 5000));

    std::string script = dir + "/client.py";
    // A message over 125 bytes with bit 0 of its prefix set has more to follow, so pieces are
    // joined first and unscrambling works on the whole unit. In a unit of 2000 bytes, bytes 0 to
    // 31 are XORed with bytes 1999 down to 1968; one of 1024 or fewer stays as it is. Tagged audio
    // is dropped. Units before the first SPS (0x67 & 0x1f is 7) are removed, as a decoder cannot
    // start without it.
    std::ofstream(script)
        << "import asyncio, sys, websockets\n"
           "THRESHOLD, COUNT = 1024, 32\n"
           "def unscramble(b):\n"
           "    b = bytearray(b)\n"
           "    if len(b) > THRESHOLD:\n"
           "        for i in range(min(COUNT, len(b) // 2)):\n"
           "            b[i] ^= b[len(b) - 1 - i]\n"
           "    return bytes(b)\n"
           "async def receive(url, units):\n"
           "    part = b''\n"
           "    ws = await websockets.connect(url, max_size=None)\n"
           "    try:\n"
           "        while len(units) < 60:\n"
           "            m = await asyncio.wait_for(ws.recv(), 10)\n"
           "            prefix, body = m[0], m[1:]\n"
           "            part += body\n"
           "            if len(m) > 125 and prefix & 1:\n"
           "                continue\n"
           "            if part[:4] != b'G711' and part[:4] != b'ACC\\0':\n"
           "                units.append(unscramble(part))\n"
           "            part = b''\n"
           "    finally:\n"
           "        ws.transport.close()  # the server sends no close frame\n"
           "async def main(url, path):\n"
           "    # The vehicle may be between two connections: try again like a browser.\n"
           "    units = []\n"
           "    for attempt in range(40):\n"
           "        try:\n"
           "            await receive(url, units)\n"
           "            break\n"
           "        except websockets.exceptions.ConnectionClosed:\n"
           "            units.clear()\n"
           "            await asyncio.sleep(0.1)\n"
           "    while units and (units[0][4] & 0x1f) != 7:\n"
           "        units.pop(0)\n"
           "    open(path, 'wb').write(b''.join(units))\n"
           "    print(len(units))\n"
           "asyncio.run(main(sys.argv[1], sys.argv[2]))\n";
    std::string url = "ws://127.0.0.1:" + std::to_string(port) +
                      "/ws.cgi?deviceid=WS000001&user=admin&password=adminpw&channel=1";
    int st = mp4test::RunCapture("timeout 30 /usr/bin/python3 " + script + " '" + url + "' " +
                                     dir + "/ws.h264",
                                 &out);
    EXPECT_EQ(st, 0) << out;
    // The script prints how many units remain after those before the first SPS are dropped. Output
    // that does not start with a number converts to 0 and fails here too.
    EXPECT_GT(std::atoi(out.c_str()), 10) << out;
    std::string err;
    // ffmpeg can report damaged frames and still exit with 0, so both the status and the captured
    // output are checked.
    EXPECT_EQ(mp4test::RunCapture("ffmpeg -v error -f h264 -i " + dir + "/ws.h264 -f null -",
                                  &err),
              0);
    EXPECT_EQ(err, "");

    std::ifstream pidf(dir + "/sim.pid");
    long pid = 0;
    // kill treats 0 and negative numbers as process groups or as every process it may signal, and
    // 1 is the init process, so an empty or odd pid file must not get through.
    if (pidf >> pid && pid > 1) {
        kill(pid_t(pid), SIGTERM);
    }
    // The manager is stopped before the root is reset and the directory removed, so the server
    // does not lose its files while it is still running.
    StreamManagerQuit(&gStreamManager);
    streamtest::StreamFixture::BindQueues(false);
    PlatformSetRoot("");
    std::string rm = "rm -rf " + dir;
    EXPECT_EQ(std::system(rm.c_str()), 0);
}

// A new WebSocket viewer gets the channel's frames since its last key frame at once (the GOP
// cache), the key frame first, well within 100 ms of its answer, with no new frame needed.
TEST_F(WsLoginTest, NewViewerGetsTheGopAtOnceStartingAtItsKeyFrame)
{
    int64_t reply = 0;
    int car = Keep(streamtest::VehicleLogin(port_, "VEH00001", 1, &reply));
    ASSERT_EQ(reply, kStreamReplyAccepted);
    std::vector<uint8_t> key = {0, 0, 0, 1, 0x67, 1, 2, 3};
    std::vector<uint8_t> delta = {0, 0, 0, 1, 0x41, 5, 6};
    auto kf = streamtest::MakeFrame(1, 'V', key);
    ASSERT_TRUE(streamtest::SendAll(car, kf.data(), kf.size()));
    for (int i = 0; i < 10; ++i) {
        auto df = streamtest::MakeFrame(1, 'V', delta);
        ASSERT_TRUE(streamtest::SendAll(car, df.data(), df.size()));
    }
    // The total is one key frame and ten delta frames, heads included. Waiting until recvBytes
    // reaches it means that all eleven were received before the viewer logs in, so they can reach
    // the viewer only from the cache.
    const uint32_t all = uint32_t(kf.size() + 10 * (kFrameHeadSize + delta.size()));
    ASSERT_TRUE(streamtest::WaitFor([&] { return Slot(0)->recvBytes.load() == all; }));
    std::string answer;
    int ws = OpenWs("deviceid=VEH00001&user=bob&password=bobpw&channel=1", &answer);
    ASSERT_NE(answer.find("101"), std::string::npos);
    auto t0 = std::chrono::steady_clock::now();
    std::vector<uint8_t> wire;
    std::vector<Frame> frames;
    // The GOP goes out with the viewer's first frame of the channel: one more delta frame.
    ASSERT_TRUE(streamtest::WaitFor([&] { return Live(0) == 1; }));
    auto df = streamtest::MakeFrame(1, 'V', delta);
    ASSERT_TRUE(streamtest::SendAll(car, df.data(), df.size()));
    ASSERT_TRUE(streamtest::WaitFor(
        [&] {
            uint8_t b[4096];
            // The read does not block and gives -1 when nothing is there. Drain would wait for 100
            // ms of silence and use up the whole time limit checked below.
            ssize_t k = recv(ws, b, sizeof b, MSG_DONTWAIT);
            if (k > 0) {
                wire.insert(wire.end(), b, b + k);
            }
            frames.clear();
            // Twelve frames are the key frame, the ten cached deltas and the one just sent.
            return DecodeFrames(wire, &frames) && frames.size() >= 12;
        },
        2000));
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                    .count();
    EXPECT_LT(ms, 100.0);
    // The pieces can be compared without unscrambling because these frames of 7 and 8 bytes are
    // far below the default threshold.
    EXPECT_EQ(frames[0].piece, key);
    for (size_t i = 1; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].piece, delta) << i;
    }
}

// The same without any new frame: the login wakes the slot's thread, which sends the viewer the
// cached GOP at once (a channel at 1 frame per second would otherwise keep it waiting 1 s).
TEST_F(WsLoginTest, NewViewerGetsTheGopWithoutWaitingForTheNextFrame)
{
    int64_t reply = 0;
    int car = Keep(streamtest::VehicleLogin(port_, "VEH00001", 1, &reply));
    ASSERT_EQ(reply, kStreamReplyAccepted);
    std::vector<uint8_t> key = {0, 0, 0, 1, 0x67, 1, 2, 3};
    std::vector<uint8_t> delta = {0, 0, 0, 1, 0x41, 5, 6};
    auto kf = streamtest::MakeFrame(1, 'V', key);
    ASSERT_TRUE(streamtest::SendAll(car, kf.data(), kf.size()));
    for (int i = 0; i < 10; ++i) {
        auto df = streamtest::MakeFrame(1, 'V', delta);
        ASSERT_TRUE(streamtest::SendAll(car, df.data(), df.size()));
    }
    const uint32_t all = uint32_t(kf.size() + 10 * (kFrameHeadSize + delta.size()));
    // All eleven frames must be in before the viewer arrives. The vehicle sends nothing
    // afterwards, so whatever the viewer receives comes from the cache.
    ASSERT_TRUE(streamtest::WaitFor([&] { return Slot(0)->recvBytes.load() == all; }));
    std::string answer;
    int ws = OpenWs("deviceid=VEH00001&user=bob&password=bobpw&channel=1", &answer);
    ASSERT_NE(answer.find("101"), std::string::npos);
    // The clock starts once the handshake answer has been read, so the measured time covers the
    // login's remaining work and the delivery of the GOP, not the connection setup.
    auto t0 = std::chrono::steady_clock::now();
    std::vector<uint8_t> wire;
    std::vector<Frame> frames;
    ASSERT_TRUE(streamtest::WaitFor(
        [&] {
            uint8_t b[4096];
            ssize_t k = recv(ws, b, sizeof b, MSG_DONTWAIT);
            if (k > 0) {
                wire.insert(wire.end(), b, b + k);
            }
            frames.clear();
            // Eleven frames are the key frame and its ten deltas. The loop stops as soon as they
            // are decoded, which keeps the measured time close to the real delay.
            return DecodeFrames(wire, &frames) && frames.size() >= 11;
        },
        2000))
        << frames.size() << " frames";
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                    .count();
    EXPECT_LT(ms, 100.0);
    // No frame was sent after the login, so a twelfth would mean that part of the cache was sent
    // twice.
    EXPECT_EQ(frames.size(), 11u);
    EXPECT_EQ(frames[0].piece, key);
    for (size_t i = 1; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].piece, delta) << i;
    }
}
