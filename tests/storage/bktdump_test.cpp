// bktdump over a recording made here: the listing shows the baskets and the day file's channel
// with its minutes, and the export of one minute is the H.264 stream that went in (checked
// byte for byte, and decoded by ffprobe when it is installed).
#include "rec_fixture.h"

#include <regex>

#include "../../tools/pzsim/pzsim_clip.h"
#include "stream/stream_wire.h"
#include "tool_run.h"

TEST_F(RecDisk, BktdumpListsRecordingAndExportsAMinuteAsH264)
{
    const std::string tool = std::string(PZ_BINARY_DIR) + "/tools/bktdump";
    // The project's own tool: its absence is a failure, never a skip.
    ASSERT_EQ(access(tool.c_str(), X_OK), 0) << tool << " not built";
    std::vector<uint8_t> annexb;
    ASSERT_TRUE(pzsim::ReadFile(std::string(PZ_SOURCE_DIR) + "/tools/pzsim/clip.h264", &annexb));
    pzsim::Clip clip = pzsim::ClipFromAnnexB(annexb);
    ASSERT_GT(clip.frames.size(), 10u);
    MakeBaskets("/media/sda1", 2);
    OpenRecorder();
    uint8_t ids[X_IDX_ARRAY_SIZE] = {};
    bool changed;
    BktIdArrayAssign(ids, "CAR00", &changed);
    BKTREC_SetCachedIdArray(ids);   // as the index map leaves it at the vehicle's login
    // Minute 06:00 gets the whole clip on vehicle channel 1; 06:01 one more key frame.
    std::vector<uint8_t> want;
    auto put = [&](size_t i, time_t sec, int usec) {
        const std::vector<uint8_t>& au = clip.frames[i];
        std::vector<uint8_t> payload(kFrameHeadSize + au.size() + kStreamPositionTrailerSize, 0);
        FrameHead fh;
        fh.length = uint32_t(au.size());
        fh.channel = 1;
        FrameHeadEncode(fh, payload.data());
        memcpy(payload.data() + kFrameHeadSize, au.data(), au.size());
        RecordedFrame f = Frame(0, sec, usec, clip.key[i] ? 0 : 1, 0);
        f.size = uint32_t(payload.size());
        f.data = payload.data();
        ASSERT_EQ(BKTREC_WriteVideoStream(&f), 1);
    };
    for (size_t i = 0; i < clip.frames.size(); ++i) {
        put(i, kT0 + time_t(i / 25), int(i % 25) * 40000);
        want.insert(want.end(), clip.frames[i].begin(), clip.frames[i].end());
    }
    put(0, kT0 + 61, 0);
    ASSERT_EQ(BKTREC_exit(kBasketStopped, 1), 1);

    std::string listing = RunTool(tool + " --root '" + root_ + "' /media/sda1");
    EXPECT_NE(listing.find("00000001 stopped"), std::string::npos) << listing;
    EXPECT_NE(listing.find("(1 empty baskets not listed)"), std::string::npos) << listing;
    EXPECT_TRUE(std::regex_search(listing, std::regex("ch00 CAR00 +2 minutes  06:00 - 06:01")))
        << listing;

    std::string out = root_ + "/minute.h264";
    std::string exp = RunTool(tool + " --root '" + root_ + "' /media/sda1 --export --id CAR00 "
                              "--date 20251206 --minute 0600 --out '" + out + "'");
    EXPECT_NE(exp.find(std::to_string(clip.frames.size()) + " frames"), std::string::npos) << exp;
    std::vector<uint8_t> got;
    ASSERT_TRUE(pzsim::ReadFile(out, &got));
    EXPECT_EQ(got, want);
    EXPECT_NE(RunTool(tool + " --root '" + root_ + "' /media/sda1 --export --id NOSUCH "
                      "--date 20251206 --minute 0600 --out '" + out + "'")
                  .find("has no channel"),
              std::string::npos);
    EXPECT_NE(RunTool(tool + " --root '" + root_ + "' /media/sda1 --export --ch 0 "
                      "--date 20251206 --minute 0700 --out '" + out + "'")
                  .find("no recording"),
              std::string::npos);
    // The date names a file under rdb/: only eight digits are taken.
    EXPECT_NE(RunTool(tool + " --root '" + root_ + "' /media/sda1 --export --ch 0 "
                      "--date ../../x1 --minute 0600 --out '" + out + "'")
                  .find("usage:"),
              std::string::npos);

    if (!HaveFfprobe()) {
        GTEST_SKIP() << "ffprobe not installed";
    }
    std::string probe = ProbeVideoFrames(out);
    EXPECT_NE(probe.find("h264," + std::to_string(clip.frames.size())), std::string::npos)
        << probe;
}
