// The stream module's table of integer settings: every key read with its range, the default
// when missing or out of range (logged once with the key), in-range values as stored.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "foundation/platform.h"
#include "stream/stream_internal.h"
#include "stream/stream_test_util.h"

namespace {

class StreamSettings : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/pz_streamset_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        for (const char* d : {"/etc", "/etc/config", "/tmp", "/tmp/.uci"}) {
            mkdir((root_ + d).c_str(), 0755);
        }
        PlatformSetRoot(root_);
    }
    void TearDown() override
    {
        PlatformSetRoot("");
        std::string rm = "rm -rf '" + root_ + "'";
        EXPECT_EQ(std::system(rm.c_str()), 0);
    }
    void Write(const std::string& options)
    {
        std::ofstream(root_ + "/etc/config/protocol") << "config stream 'stream'\n" << options;
    }
    std::string root_;
};

}  // namespace

TEST_F(StreamSettings, EachKeyIsReadWithItsRangeAndDefault)
{
    struct Case {
        StreamSetting s;
        const char* option;
        const char* stored;   // nullptr: missing
        int want;
        const char* log;      // nullptr: nothing logged
    } cases[] = {
        {StreamSetting::kViewerQueueBytes, "viewer_queue_bytes", nullptr, 4194304, nullptr},
        {StreamSetting::kViewerQueueBytes, "viewer_queue_bytes", "65536", 65536, nullptr},
        {StreamSetting::kViewerQueueBytes, "viewer_queue_bytes", "65535", 4194304,
         "**** <Stream> setting [protocol.stream.viewer_queue_bytes] = 65535 out of range "
         "65536..67108864, 4194304 used"},
        {StreamSetting::kViewerBehindMs, "viewer_behind_ms", "600000", 600000, nullptr},
        {StreamSetting::kViewerBehindMs, "viewer_behind_ms", "499", 10000,
         "**** <Stream> setting [protocol.stream.viewer_behind_ms] = 499 out of range "
         "500..600000, 10000 used"},
        {StreamSetting::kGopCache, "gop_cache", "0", 0, nullptr},
        {StreamSetting::kGopCache, "gop_cache", "2", 1,
         "**** <Stream> setting [protocol.stream.gop_cache] = 2 out of range 0..1, 1 used"},
        {StreamSetting::kLoginPendingMax, "login_pending_max", nullptr, 512, nullptr},
        {StreamSetting::kLoginPendingMax, "login_pending_max", "7", 512,
         "**** <Stream> setting [protocol.stream.login_pending_max] = 7 out of range 8..65536, "
         "512 used"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.option) + "=" + (c.stored ? c.stored : "(missing)"));
        // A fresh store for each case (the view reloads on a changed file).
        TearDown();
        SetUp();
        Write(c.stored ? std::string("\toption ") + c.option + " '" + c.stored + "'\n" : "");
        streamtest::LogCapture log;
        EXPECT_EQ(StreamSettingInt(c.s), c.want);
        if (c.log != nullptr) {
            EXPECT_TRUE(log.Has(c.log)) << log.All();
        } else {
            EXPECT_EQ(log.All().find("out of range"), std::string::npos) << log.All();
        }
    }
}
