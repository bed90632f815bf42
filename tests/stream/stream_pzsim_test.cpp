// End to end with the vehicle simulator: pzsim logs a registered vehicle in on two channels and
// streams its clip; an application viewer of channel 1 receives every frame in order, byte for
// byte, and the recorded frames fill the media ring.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "foundation/media_buffer.h"
#include "stream/stream_internal.h"
#include "tests/stream/stream_test_util.h"
#include "tools/pzsim/pzsim_clip.h"
#include "vcp/bind_manager.h"

extern char** environ;

namespace {

using namespace streamtest;

class StreamPzsim : public StreamFixture {
protected:
    pid_t Spawn(const std::vector<std::string>& args)
    {
        std::vector<char*> argv;
        for (const auto& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        pid_t pid = 0;
        if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
            return -1;
        }
        return pid;
    }
    void Reap(pid_t pid)
    {
        kill(pid, SIGTERM);
        int st = 0;
        waitpid(pid, &st, 0);
    }
};

TEST_F(StreamPzsim, ViewerReceivesEveryFrameInOrder)
{
    std::string bin = std::string(PZ_BINARY_DIR) + "/tools/pzsim";
    ASSERT_EQ(access(bin.c_str(), X_OK), 0)
        << bin << ": the vehicle simulator is missing (build the pzsim target)";
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(pzsim::ReadFile(std::string(PZ_SOURCE_DIR) + "/tools/pzsim/clip.h264", &bytes));
    pzsim::Clip clip = pzsim::ClipFromAnnexB(bytes);
    ASSERT_GE(clip.frames.size(), 50u);
    ASSERT_TRUE(clip.key[0]);
    EXPECT_EQ(clip.frames[0][4], 0x67);

    pid_t pid = Spawn({bin, "--server", "127.0.0.1", "--bind-port", "0", "--stream-port",
                       std::to_string(port_), "--id", "VEH00001", "--channels", "2",
                       "--seconds", "6", "--direct", "--quiet"});
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(WaitFor([&] { return Slot(0)->Sock[1] != 0 && Slot(0)->Sock[2] != 0; }, 5000));
    int64_t reply = 0;
    int v = Keep(ViewerLogin(port_, "admin", "adminpw", "VEH00001", 1, 1, &reply));
    ASSERT_EQ(reply, kStreamReplyAccepted);

    constexpr int kFrames = 40;   // 1.6 s at 25 fps, across a key frame
    uint32_t prev_seq = 0;
    std::vector<uint8_t> payload;
    for (int i = 0; i < kFrames; ++i) {
        uint8_t head[kFrameHeadSize];
        ASSERT_EQ(RecvAll(v, head, sizeof head), sizeof head) << i;
        FrameHead h = FrameHeadDecode(head);
        ASSERT_EQ(h.type, 'V');
        ASSERT_EQ(h.channel, 1);
        ASSERT_LE(h.length, kFramePayloadMax);
        payload.resize(h.length);
        ASSERT_EQ(RecvAll(v, payload.data(), payload.size()), payload.size()) << i;
        uint32_t counter = uint32_t(h.lead[0]) | uint32_t(h.lead[1]) << 8 |
                           uint32_t(h.lead[2]) << 16 | uint32_t(h.lead[3]) << 24;
        // The server numbers the channel's frames from 0 as the simulator does.
        EXPECT_EQ(h.seq, counter);
        if (i > 0) {
            ASSERT_EQ(h.seq, prev_seq + 1) << "frame lost or reordered";
        }
        prev_seq = h.seq;
        ASSERT_EQ(payload, clip.frames[counter % clip.frames.size()]) << "frame " << counter;
    }
    EXPECT_EQ(Slot(0)->paramSetsKnown, 1);
    EXPECT_EQ(Slot(0)->sps[0], 0x67);
    EXPECT_NE(0, std::memcmp(Slot(0)->sps, kDefaultSps, sizeof kDefaultSps));

    std::vector<uint8_t> out(kStreamChannelBufferSize);
    MediaRecord rec;
    int taken = 0;
    while (TakeMediaBuf(&gMediaBuf, &rec, out.data(), uint32_t(out.size())) == 1) {
        EXPECT_STREQ(rec.device_id, "VEH00001");
        ++taken;
    }
    EXPECT_GE(taken, kFrames);
    Reap(pid);
}

// Options that cannot work are refused at start with the usage text (exit 2): a padded frame
// above the stream port's payload limit would be refused by the server at every reconnect.
TEST(PzsimOptions, ImpossibleSettingsAreRefused)
{
    std::string bin = std::string(PZ_BINARY_DIR) + "/tools/pzsim";
    ASSERT_EQ(access(bin.c_str(), X_OK), 0)
        << bin << ": the vehicle simulator is missing (build the pzsim target)";
    const std::vector<std::vector<std::string>> cases = {
        {"--kbps", "60000"},   // 300,000-byte frames at 25 fps
        {"--kbps", "-5"},
        {"--channels", "9"},
        {"--id", "SHORT"},
    };
    for (const auto& extra : cases) {
        std::vector<std::string> args = {bin, "--seconds", "1", "--quiet"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (const auto& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 2) << extra[0] << " " << extra[1];
    }
}

// The vehicle is bound over UDP but not streaming (no recording): a live request reserves a
// slot, is answered 128, the bind manager sends the stream start, and the frames arrive.
class StreamPzsimDialect : public StreamPzsim, public ::testing::WithParamInterface<const char*> {
};

TEST_P(StreamPzsimDialect, LiveRequestStartsABoundSilentVehicle)
{
    std::string bin = std::string(PZ_BINARY_DIR) + "/tools/pzsim";
    ASSERT_EQ(access(bin.c_str(), X_OK), 0)
        << bin << ": the vehicle simulator is missing (build the pzsim target)";
    gBindStartDelayMs = 0;
    gBindPort = 0;
    ASSERT_EQ(BindManagerInit(&gBindManager), 1);
    int bind_port = BindManagerWaitPort(&gBindManager, 3000);
    ASSERT_GT(bind_port, 0);
    pid_t pid = Spawn({bin, "--server", "127.0.0.1", "--bind-port", std::to_string(bind_port),
                       "--stream-port", std::to_string(port_), "--id", "VEH00002",
                       "--heartbeat", "1", "--seconds", "15", "--dialect", GetParam(),
                       "--quiet"});
    ASSERT_GT(pid, 0);
    bool bound = WaitFor(
        [] {
            OsaLock lock(&gBindManager.BindMutex);
            return BindFindById(&gBindManager, "VEH00002") != nullptr;
        },
        5000);
    ASSERT_TRUE(bound);
    EXPECT_EQ(StreamFindOnlineSlot(&gStreamManager, "VEH00002"), nullptr);

    int64_t reply = 0;
    int v = Keep(ViewerLogin(port_, "admin", "adminpw", "VEH00002", 1, 1, &reply));
    ASSERT_EQ(reply, kStreamReplyAccepted);
    // The viewer is listed by the listener's thread; the answer may reach the test first.
    EXPECT_TRUE(WaitFor([&] { return Id(0) == "VEH00002" && Live(0) == 1u; }, 5000))
        << Id(0) << " " << Live(0);

    uint8_t head[kFrameHeadSize];
    ASSERT_EQ(RecvAll(v, head, sizeof head, 10000), sizeof head) << "no stream start";
    FrameHead h = FrameHeadDecode(head);
    EXPECT_EQ(h.type, 'V');
    EXPECT_EQ(h.channel, 1);
    Reap(pid);
    BindManagerQuit(&gBindManager);
}

INSTANTIATE_TEST_SUITE_P(Dialects, StreamPzsimDialect, ::testing::Values("vcp", "mdvr"));

}  // namespace
