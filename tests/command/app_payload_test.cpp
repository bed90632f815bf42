// Request payloads and upgrade requests that arrive slowly, over loopback: a client that
// announces a payload and stalls (or trickles it) holds only itself while another client is
// answered promptly, and gets what a read that ran out of time gives; a payload or an upgrade
// request in many small pieces is assembled and answered.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/command/command_fixture.h"

namespace {

using namespace cmdtest;
using Steady = std::chrono::steady_clock;

int64_t MsSince(Steady::time_point t0)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - t0).count();
}

constexpr int64_t kPromptMs = 100;    // each answer to the client that is not stalled
constexpr int64_t kBudgetMs = 1000;   // a payload read's budget
constexpr int64_t kLateMs = 2500;     // the stalled client's answer comes by then
constexpr int kTrickleMs = 300;

const char* const kFwId = "TT000001";
const char* const kFwUrl = "http://fw.example/pz-5.1.bin";

// A payload of size bytes: a firmware-URL form first when it fits, then filler.
std::vector<uint8_t> Payload(uint32_t size)
{
    std::vector<uint8_t> p(size, 0x5A);
    if (size >= kFwUrlItemSize) {
        FwUrlItem f;
        snprintf(f.id, sizeof f.id, "%s", kFwId);
        snprintf(f.url, sizeof f.url, "%s", kFwUrl);
        FwUrlItemEncode(f, p.data());
    }
    return p;
}

class AppPayload : public CommandFixture {
protected:
    // One Server Main Info call; its time in ms, or -1 when unanswered.
    static int64_t TimedCall(Client* c)
    {
        auto t0 = Steady::now();
        Reply r = c->Call(Client::Head(0x0070, kAdmin, kAdminPw), {}, 2000);
        return r.ok && r.head.size == kServerInfoSize ? MsSince(t0) : -1;
    }

    // Calls on other until waiting has bytes to read (or kLateMs passed): the worst answer time,
    // -1 when one went unanswered; *calls counts them.
    static int64_t CallWhileWaiting(Client* other, Client* waiting, int* calls)
    {
        int64_t worst = 0;
        *calls = 0;
        auto t0 = Steady::now();
        while (!waiting->Readable() && MsSince(t0) < kLateMs) {
            int64_t ms = TimedCall(other);
            if (ms < 0) {
                return -1;
            }
            worst = std::max(worst, ms);
            ++*calls;
        }
        return worst;
    }
};

// Bytes sent one at a time, kTrickleMs apart, from a thread of its own until stopped.
class Trickler {
public:
    Trickler(Client* c, std::vector<uint8_t> bytes) : thread_([this, c, bytes] {
        for (size_t i = 0; i < bytes.size() && !stop_.load(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(kTrickleMs));
            if (stop_.load() || !c->SendRaw(&bytes[i], 1)) {
                return;
            }
        }
    })
    {
    }
    ~Trickler()
    {
        stop_.store(true);
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST_F(AppPayload, StalledOrTricklingPayloadHoldsOnlyItsClientAndEndsAsATimedRead)
{
    struct Case {
        const char* name;
        bool ws;
        uint32_t code;
        uint32_t size;
        uint32_t count;
        size_t sent;   // payload bytes sent at once
        bool trickle;  // the rest a byte every kTrickleMs
        uint32_t result;
        const char* log;  // a line the answer comes with (nullptr: none to look for)
    } cases[] = {
        {"firmware form, 10 of 196 bytes", false, 0x00E1, 196, 1, 10, false, 1, nullptr},
        {"registry items, 100 of 352 bytes", false, 0x9000, 352, 2, 100, false, 1,
         "count = [2], size [100] != [352]"},
        {"registry items over WebSocket, 100 of 352 bytes", true, 0x9000, 352, 2, 100, false, 1,
         "count = [2], size [100] != [352]"},
        {"unknown code, 3 of 8 bytes to drain", false, 0x7777, 8, 0, 3, false, 0,
         "Unknown Query(0x7777)"},
        {"firmware form whole, 10 of 50 bytes behind it to drain", false, 0x00E1, 246, 1, 206,
         false, 0, "Set URL <--- [TT000001]"},
        {"event form trickled", false, 0x00C0, 656, 1, 1, true, 1, nullptr},
        {"login payload trickled", false, 0x0000, 64, 0, 0, true, 0, nullptr},
    };
    Client other;
    ASSERT_TRUE(other.Connect(port_));
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Client stalled;
        ASSERT_TRUE(stalled.Connect(port_));
        if (k.ws) {
            ASSERT_TRUE(stalled.Upgrade());
        }
        RelayHead h = Client::Head(k.code, kAdmin, kAdminPw, k.size, k.count);
        std::vector<uint8_t> payload = Payload(k.size);
        std::vector<uint8_t> wire = stalled.RequestWire(h, payload);
        size_t first = wire.size() - (payload.size() - k.sent);
        ASSERT_TRUE(stalled.SendRaw(wire.data(), first));
        auto t0 = Steady::now();
        int64_t worst = 0;
        int calls = 0;
        {
            std::unique_ptr<Trickler> trickle;
            if (k.trickle) {
                trickle = std::make_unique<Trickler>(
                    &stalled, std::vector<uint8_t>(wire.begin() + long(first), wire.end()));
            }
            worst = CallWhileWaiting(&other, &stalled, &calls);
        }
        int64_t answered = MsSince(t0);
        ASSERT_GE(worst, 0) << "the other client went unanswered";
        EXPECT_LT(worst, kPromptMs) << "the other client waited on the stalled one";
        EXPECT_GE(calls, 5);
        Reply r = stalled.RecvReply(1000);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.head.code, 0x8001u);
        EXPECT_EQ(r.head.result, k.result);
        EXPECT_EQ(r.head.size, 0u);
        EXPECT_EQ(r.head.tag, h.tag);
        EXPECT_GE(answered, kBudgetMs - 50) << "answered before the read's budget was spent";
        EXPECT_LT(answered, kLateMs);
        if (k.log != nullptr) {
            EXPECT_TRUE(Logged(k.log));
        }
        if (!k.trickle) {
            // What arrived was taken, nothing more: the next request is read where it starts.
            Reply next = stalled.Call(Client::Head(0x0001, kAdmin, kAdminPw));
            ASSERT_TRUE(next.ok);
            EXPECT_EQ(next.head.code, 0x8001u);
            EXPECT_STREQ(next.head.text, "echo-1");
        }
    }
}

TEST_F(AppPayload, PayloadInManySmallPiecesIsAssembledAndAnswered)
{
    for (bool ws : {false, true}) {
        SCOPED_TRACE(ws ? "WebSocket" : "plain");
        {
            std::lock_guard<std::mutex> g(logMu_);
            log_.clear();
        }
        Client c;
        ASSERT_TRUE(c.Connect(port_));
        if (ws) {
            ASSERT_TRUE(c.Upgrade());
        }
        // A firmware form with 20 bytes behind it to drain, then a Logout: 7-byte pieces.
        RelayHead h = Client::Head(0x00E1, kAdmin, kAdminPw, uint32_t(kFwUrlItemSize) + 20, 1);
        std::vector<uint8_t> wire = c.RequestWire(h, Payload(h.size));
        std::vector<uint8_t> logout = c.RequestWire(Client::Head(0x0001, kAdmin, kAdminPw), {});
        wire.insert(wire.end(), logout.begin(), logout.end());
        for (size_t at = 0; at < wire.size(); at += 7) {
            ASSERT_TRUE(c.SendRaw(wire.data() + at, std::min<size_t>(7, wire.size() - at)));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));  // pieces of their own
        }
        Reply r = c.RecvReply(2000);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.head.result, 0u);
        EXPECT_EQ(r.head.tag, h.tag);
        std::string line = std::string("Set URL <--- [") + kFwId + "][" + kFwUrl + "]";
        EXPECT_TRUE(Logged(line)) << "the form arrived whole and in order (unmasked)";
        Reply next = c.RecvReply(2000);
        ASSERT_TRUE(next.ok);
        EXPECT_EQ(next.head.code, 0x8001u);
        EXPECT_STREQ(next.head.text, "echo-1");
    }
}

std::string UpgradeRequest(bool blank_line)
{
    std::string req =
        "GET /cmd HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\nX-Pad: " +
        std::string(100, 'p') + "\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    if (blank_line) {
        req += "\r\n";
    }
    return req;
}

// The handshake answer, or "" when none came within ms.
std::string HandshakeAnswer(Client* c, int ms)
{
    std::string got;
    uint8_t b = 0;
    while (got.find("\r\n\r\n") == std::string::npos) {
        if (!c->RecvRaw(&b, 1, ms)) {
            return "";
        }
        got.push_back(char(b));
    }
    return got;
}

TEST_F(AppPayload, UpgradeRequestInPiecesIsAnswered)
{
    Client c;
    ASSERT_TRUE(c.Connect(port_));
    std::string req = UpgradeRequest(true);
    for (size_t at = 0; at < req.size(); at += 9) {
        ASSERT_TRUE(c.SendRaw(req.data() + at, std::min<size_t>(9, req.size() - at)));
        std::this_thread::sleep_for(std::chrono::milliseconds(3));  // pieces of their own
    }
    std::string answer = HandshakeAnswer(&c, 2000);
    ASSERT_NE(answer.find(" 101 "), std::string::npos) << answer;
    EXPECT_NE(answer.find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos) << answer;
    c.UseWebSocket();
    Reply r = c.Call(Client::Head(0x0000, kAdmin, kAdminPw));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.head.code, 0x8001u);
}

TEST_F(AppPayload, StalledUpgradeRequestHoldsOnlyItsClientAndEndsAfterAQuietSecond)
{
    Client other;
    ASSERT_TRUE(other.Connect(port_));
    Client stalled;
    ASSERT_TRUE(stalled.Connect(port_));
    std::string req = UpgradeRequest(false);  // the key, but no blank line: it never ends
    ASSERT_TRUE(stalled.SendRaw(req.data(), req.size()));
    auto t0 = Steady::now();
    int calls = 0;
    int64_t worst = CallWhileWaiting(&other, &stalled, &calls);
    int64_t answered = MsSince(t0);
    ASSERT_GE(worst, 0) << "the other client went unanswered";
    EXPECT_LT(worst, kPromptMs) << "the other client waited on the stalled upgrade";
    EXPECT_GE(calls, 5);
    // A quiet second ends the request; the key that arrived is answered.
    std::string answer = HandshakeAnswer(&stalled, 1000);
    EXPECT_NE(answer.find(" 101 "), std::string::npos) << answer;
    EXPECT_GE(answered, kBudgetMs - 50);
    EXPECT_LT(answered, kLateMs);
    EXPECT_TRUE(Logged("<AppServiceThd_Process> Ws HandShake ok"));
}

}  // namespace
