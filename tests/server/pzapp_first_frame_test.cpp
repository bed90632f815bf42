// First frames of new live viewers of a sandboxed pzapp fed by the vehicle simulator: an RTSP,
// an HTTP-MP4 and a WebSocket viewer that arrive while the vehicle streams each have the bytes
// of a whole key frame within 100 ms of their answer (the PLAY reply, the HTTP head, the
// WebSocket handshake's answer), and what arrived by then decodes (ffprobe counts the frame).
// The vehicle's frames since its last key frame go to a new viewer at once (the GOP cache);
// without it a viewer would wait up to a GOP.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/bytes.h"
#include "tests/server/server_test_util.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

constexpr int kStartMs = 20000;
constexpr int kStreamingMs = 30000;     // until the bound vehicle streams for the first viewer
constexpr double kFirstFrameMs = 100.0; // answer to the whole first key frame
constexpr int kReplyMs = 5000;          // one RTSP reply (served at the channel's next frame)
constexpr const char* kId = "TT000001";

int Connect(int port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s >= 0 && connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

bool SendText(int s, const std::string& text)
{
    size_t off = 0;
    while (off < text.size()) {
        ssize_t n = send(s, text.data() + off, text.size() - off, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        off += size_t(n);
    }
    return true;
}

// Appends what arrives within wait_ms (one poll). False when the peer closed or failed.
bool RecvSome(int s, Bytes* into, int wait_ms)
{
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, wait_ms < 0 ? 0 : wait_ms) <= 0) {
        return true;
    }
    uint8_t buf[65536];
    ssize_t n = recv(s, buf, sizeof buf, 0);
    if (n <= 0) {
        return false;
    }
    into->insert(into->end(), buf, buf + n);
    return true;
}

// Reads until cond(buffer) holds or the deadline passes; the time cond first held.
bool ReadUntil(int s, Bytes* buf, const std::function<bool(const Bytes&)>& cond, int timeout_ms,
               Clock::time_point* when)
{
    auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!cond(*buf)) {
        int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now())
                           .count());
        if (left <= 0 || !RecvSome(s, buf, left)) {
            return cond(*buf) && (*when = Clock::now(), true);
        }
    }
    *when = Clock::now();
    return true;
}

size_t Find(const Bytes& b, const std::string& text, size_t from = 0)
{
    if (b.size() < text.size()) {
        return std::string::npos;
    }
    for (size_t i = from; i + text.size() <= b.size(); ++i) {
        if (std::memcmp(b.data() + i, text.data(), text.size()) == 0) {
            return i;
        }
    }
    return std::string::npos;
}

void WriteBytes(const std::string& path, const Bytes& b, size_t from = 0)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    if (b.size() > from) {
        std::fwrite(b.data() + from, 1, b.size() - from, f);
    }
    std::fclose(f);
}

std::string RunText(const std::string& cmd)
{
    std::string out;
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (p == nullptr) {
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
        out.append(buf, n);
    }
    pclose(p);
    return out;
}

// Video frames ffprobe decodes in a file (of the given input format, "" = probe).
int DecodedFrames(const std::string& path, const std::string& format)
{
    std::string f = format.empty() ? "" : "-f " + format + " ";
    std::string out = RunText("timeout 30 ffprobe -v error " + f + "-select_streams v:0 -count_frames "
                          "-show_entries stream=nb_read_frames -of csv=p=0 '" + path + "'");
    return std::atoi(out.c_str());
}

bool HaveTool(const char* name)
{
    return RunText(std::string("command -v ") + name).find(name) != std::string::npos;
}

// ---- HTTP-MP4 -----------------------------------------------------------------------------
// True when the MP4 bytes behind the head hold a whole mdat (the first frame's fragment).
bool HasWholeMdat(const Bytes& b, size_t from)
{
    size_t pos = from;
    while (pos + 8 <= b.size()) {
        size_t size = GetU32BE(b.data() + pos);
        if (size < 8) {
            return false;
        }
        if (pos + size > b.size()) {
            return false;
        }
        if (std::memcmp(b.data() + pos + 4, "mdat", 4) == 0) {
            return true;
        }
        pos += size;
    }
    return false;
}

// ---- RTSP ---------------------------------------------------------------------------------
// The interleaved RTP packets of channel 0 behind `from`, turned into an Annex B stream; true
// (with *end_at the bytes used) once a packet with the marker bit (an access unit's end) came.
bool RtpToAnnexB(const Bytes& b, size_t from, Bytes* annexb, size_t* end_at)
{
    annexb->clear();
    size_t pos = from;
    static const uint8_t kStart[4] = {0, 0, 0, 1};
    while (pos + 4 <= b.size() && b[pos] == '$') {
        size_t len = GetU16BE(b.data() + pos + 2);
        if (pos + 4 + len > b.size()) {
            return false;
        }
        const uint8_t* rtp = b.data() + pos + 4;
        pos += 4 + len;
        if (b[pos - 4 - len + 1] != 0 || len < 13) {
            continue;   // not the video channel
        }
        bool marker = (rtp[1] & 0x80) != 0;
        const uint8_t* pl = rtp + 12;
        size_t n = len - 12;
        uint8_t type = pl[0] & 0x1F;
        if (type == 28 && n >= 2) {   // FU-A
            if (pl[1] & 0x80) {
                annexb->insert(annexb->end(), kStart, kStart + 4);
                annexb->push_back(uint8_t((pl[0] & 0xE0) | (pl[1] & 0x1F)));
            }
            annexb->insert(annexb->end(), pl + 2, pl + n);
        } else if (type == 24) {      // STAP-A
            size_t q = 1;
            while (q + 2 <= n) {
                size_t nl = GetU16BE(pl + q);
                q += 2;
                if (q + nl > n) {
                    break;
                }
                annexb->insert(annexb->end(), kStart, kStart + 4);
                annexb->insert(annexb->end(), pl + q, pl + q + nl);
                q += nl;
            }
        } else {
            annexb->insert(annexb->end(), kStart, kStart + 4);
            annexb->insert(annexb->end(), pl, pl + n);
        }
        if (marker) {
            *end_at = pos;
            return true;
        }
    }
    return false;
}

class FirstFrame : public ::testing::Test {
protected:
    void SetUp() override
    {
        struct stat st {};
        ASSERT_EQ(stat(pztest::PzappPath().c_str(), &st), 0) << "build pzapp first";
        sim_ = std::string(PZ_BINARY_DIR) + "/tools/pzsim";
        ASSERT_EQ(stat(sim_.c_str(), &st), 0) << "build pzsim first: " << sim_;
        ASSERT_TRUE(box_.ok()) << "scripts/sandbox-init failed";
        hb_ = pztest::FreePort(SOCK_DGRAM);
        sp_ = pztest::FreePort(SOCK_STREAM);
        box_.SetPorts(hb_, pztest::FreePort(SOCK_STREAM), sp_);
        app_ = std::make_unique<pztest::Child>(std::vector<std::string>{"--root", box_.dir()});
        ASSERT_TRUE(app_->WaitFor("start-up done, supervising", kStartMs)) << app_->out();
        ASSERT_TRUE(app_->WaitFor("<Stream> Thread Started", kStartMs)) << app_->out();
        std::vector<std::string> args = {sim_, "--server", "127.0.0.1", "--bind-port",
                                         std::to_string(hb_), "--stream-port",
                                         std::to_string(sp_), "--id", kId, "--channels", "1",
                                         "--seconds", "120", "--quiet"};
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        ASSERT_EQ(posix_spawn(&simPid_, argv[0], nullptr, nullptr, argv.data(), environ), 0);
        // A first viewer that keeps the vehicle streaming while the others come and go; it is
        // read all along so that it never falls behind. Until the vehicle has bound, the
        // server closes it (and asks the vehicle to stream): it tries again, as a browser does.
        auto until = Clock::now() + std::chrono::milliseconds(kStreamingMs);
        bool streaming = false;
        while (!streaming && Clock::now() < until) {
            warm_ = Connect(sp_);
            ASSERT_GE(warm_, 0);
            ASSERT_TRUE(SendText(warm_, "GET /video.cgi?" + Query() + " HTTP/1.1\r\n\r\n"));
            Bytes got;
            Clock::time_point when;
            int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                               until - Clock::now()).count());
            streaming = ReadUntil(
                warm_, &got, [](const Bytes& b) { return Find(b, "mdat") != std::string::npos; },
                left, &when);
            if (!streaming) {
                close(warm_);
                warm_ = -1;
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
        }
        ASSERT_TRUE(streaming) << "the simulated vehicle never streamed to the first viewer\n"
                               << app_->out();
        reader_ = std::thread([this] {
            Bytes sink;
            while (!stop_.load()) {
                sink.clear();
                if (!RecvSome(warm_, &sink, 100)) {
                    break;
                }
            }
        });
        // Let a GOP pass so that the channel's cache holds one from its key frame.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    }
    void TearDown() override
    {
        stop_.store(true);
        if (reader_.joinable()) {
            reader_.join();
        }
        if (warm_ >= 0) {
            close(warm_);
        }
        if (simPid_ > 0) {
            kill(simPid_, SIGTERM);
            waitpid(simPid_, nullptr, 0);
        }
        if (app_) {
            kill(app_->pid(), SIGTERM);
            int status = 0;
            EXPECT_TRUE(app_->WaitExit(5000, &status));
        }
    }
    static std::string Query()
    {
        return std::string("deviceid=") + kId + "&user=admin&password=admin&channel=1";
    }
    std::string Path(const std::string& name) const { return box_.path("/tmp/" + name); }

    pztest::Sandbox box_;
    std::unique_ptr<pztest::Child> app_;
    std::string sim_;
    pid_t simPid_ = 0;
    int hb_ = 0;
    int sp_ = 0;
    int warm_ = -1;
    std::atomic<bool> stop_{false};
    std::thread reader_;
};

}  // namespace

TEST_F(FirstFrame, NewRtspHttpMp4AndWebSocketViewersHaveAKeyFrameWithin100ms)
{
    if (!HaveTool("ffprobe")) {
        GTEST_SKIP() << "ffprobe missing";
    }
    // RTSP: the dialogue is served one request per frame; the clock starts at the PLAY reply.
    {
        int s = Connect(sp_);
        ASSERT_GE(s, 0);
        std::string url = "rtsp://127.0.0.1:" + std::to_string(sp_) + "/video.sdp?" + Query();
        const char* methods[] = {"OPTIONS", "DESCRIBE", "SETUP", "PLAY"};
        Bytes buf;
        size_t reply_end = 0;
        Clock::time_point answered;
        for (int i = 0; i < 4; ++i) {
            std::string req = std::string(methods[i]) + " " + url + " RTSP/1.0\r\nCSeq: " +
                              std::to_string(i + 1) + "\r\n";
            if (i == 2) {
                req += "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n";
            }
            if (i == 3) {
                req += "Session: 1\r\n";
            }
            ASSERT_TRUE(SendText(s, req + "\r\n"));
            std::string cseq = "CSeq: " + std::to_string(i + 1) + "\r\n";
            // A reply is whole at its blank line; DESCRIBE's carries the SDP behind it.
            size_t end = 0;
            auto whole = [&](const Bytes& b) {
                size_t at = Find(b, cseq, reply_end);
                size_t blank = at == std::string::npos ? at : Find(b, "\r\n\r\n", at);
                if (blank == std::string::npos) {
                    return false;
                }
                end = blank + 4;
                size_t cl = Find(b, "Content-Length: ", at);
                if (cl != std::string::npos && cl < blank) {
                    std::string v(b.begin() + long(cl) + 16, b.begin() + long(blank));
                    end += size_t(std::atoi(v.c_str()));
                }
                return b.size() >= end;
            };
            ASSERT_TRUE(ReadUntil(s, &buf, whole, kReplyMs, &answered)) << methods[i];
            reply_end = end;
        }
        Bytes annexb;
        size_t used = 0;
        Clock::time_point first;
        bool got = ReadUntil(
            s, &buf, [&](const Bytes& b) { return RtpToAnnexB(b, reply_end, &annexb, &used); },
            2000, &first);
        double ms = std::chrono::duration<double, std::milli>(first - answered).count();
        close(s);
        ASSERT_TRUE(got) << "no whole access unit after PLAY";
        EXPECT_LE(ms, kFirstFrameMs) << "RTSP: PLAY reply to the first whole access unit";
        ASSERT_GE(annexb.size(), 5u);
        EXPECT_EQ(annexb[4] & 0x1F, 7) << "the first unit starts with its SPS";
        WriteBytes(Path("rtsp.h264"), annexb);
        EXPECT_GE(DecodedFrames(Path("rtsp.h264"), "h264"), 1) << "RTSP first unit";
        std::printf("first frame: RTSP %.1f ms after the PLAY reply\n", ms);
    }
    // HTTP-MP4: the clock starts at the HTTP head, the first frame is the first whole mdat.
    {
        int s = Connect(sp_);
        ASSERT_GE(s, 0);
        auto asked = Clock::now();
        ASSERT_TRUE(SendText(s, "GET /video.cgi?" + Query() + " HTTP/1.1\r\n\r\n"));
        Bytes buf;
        Clock::time_point answered;
        ASSERT_TRUE(ReadUntil(
            s, &buf, [](const Bytes& b) { return Find(b, "\r\n\r\n") != std::string::npos; },
            5000, &answered));
        size_t body = Find(buf, "\r\n\r\n") + 4;
        ASSERT_EQ(Find(buf, "HTTP/1.1 200 OK\r\n"), 0u);
        Clock::time_point first;
        bool got = ReadUntil(
            s, &buf, [&](const Bytes& b) { return HasWholeMdat(b, body); }, 2000, &first);
        double ms = std::chrono::duration<double, std::milli>(first - answered).count();
        close(s);
        ASSERT_TRUE(got) << "no whole fragment after the HTTP head";
        EXPECT_LE(ms, kFirstFrameMs) << "HTTP-MP4: head to the first whole fragment";
        WriteBytes(Path("first.mp4"), buf, body);
        EXPECT_GE(DecodedFrames(Path("first.mp4"), ""), 1) << "HTTP-MP4 first fragment";
        std::printf("first frame: HTTP-MP4 %.1f ms after the HTTP head, which came %.1f ms "
                    "after the request\n",
                    ms, std::chrono::duration<double, std::milli>(answered - asked).count());
    }
    // For the record (not asserted): real players, from their start to the first decoded
    // frame, dialogue and probing included.
    for (const std::string& u :
         {"rtsp://127.0.0.1:" + std::to_string(sp_) + "/video.sdp?" + Query(),
          "http://127.0.0.1:" + std::to_string(sp_) + "/video.cgi?" + Query()}) {
        auto t0 = Clock::now();
        std::string out = RunText("timeout 30 ffmpeg -nostdin -v error " +
                                  std::string(u[0] == 'r' ? "-rtsp_transport tcp " : "") +
                                  "-i '" + u + "' -frames:v 1 -f null -");
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        EXPECT_EQ(out, "") << u;
        std::printf("ffmpeg start to first decoded frame (%s): %.0f ms\n",
                    u[0] == 'r' ? "RTSP" : "HTTP-MP4", ms);
    }
    // WebSocket: a python3-websockets viewer times its first key-frame message.
    if (std::system("/usr/bin/python3 -c 'import websockets' 2>/dev/null") != 0) {
        GTEST_SKIP() << "python3-websockets missing";
    }
    std::string url = "ws://127.0.0.1:" + std::to_string(sp_) + "/ws.cgi?" + Query();
    std::string out = RunText("timeout 30 /usr/bin/python3 " + std::string(PZ_SOURCE_DIR) +
                          "/tests/server/ws_first_frame.py '" + url + "' " + Path("ws.h264"));
    nlohmann::json j = nlohmann::json::parse(out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << out;
    double ms = j["answer_to_key_ms"].get<double>();
    EXPECT_LE(ms, kFirstFrameMs) << "WebSocket: handshake answer to the first key frame";
    EXPECT_EQ(j["units_before"].get<int>(), 0) << "the first message is the key frame";
    EXPECT_GE(DecodedFrames(Path("ws.h264"), "h264"), 1) << "WebSocket key frame";
    std::printf("first frame: WebSocket %.1f ms after the handshake answer\n", ms);
}
