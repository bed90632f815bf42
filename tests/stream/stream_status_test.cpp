// The stream status report over hand-made slots: the JSON file, the streaming rule, the
// published rates, the audio-viewer clean-up with its stop command, and escaping.
#include "stream/stream_status.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "foundation/clock.h"
#include "foundation/log.h"
#include "foundation/platform.h"
#include "stream/stream_manager.h"
#include "stream/stream_wire.h"
#include "stream/record_writer.h"
#include "vcp/bind_manager.h"

namespace {

// All times in these tests are offsets from this fixed instant, which is why the expected text can
// hold literal stamps: a login at kNow - 50 prints as 1699999950.
constexpr time_t kNow = 1700000000;

// Each test builds its own StreamMgr by hand under a temporary root, with the clock held at kNow,
// and produces a report by calling StreamManagerWalk directly. Results are read back from the JSON
// file, the published global rates and the captured log. The bind manager and the rate counters
// are process-wide, so SetUp puts the counters back to known values.
class StatusReport : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/pz_status_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        std::filesystem::create_directories(root_ + "/tmp");
        PlatformSetRoot(root_);
        // The bind tables belong to a global that outlives each fixture, so they are initialised
        // once per process.
        static bool tables = false;
        if (!tables) {
            BindManagerInitTables(&gBindManager);
            tables = true;
        }
        ClockSet(kNow);
        gHddBytes = 0;
        // The disk rate is averaged from this moment: 5000 bytes over these 100 s gives 50 per
        // second.
        gHddBytesStartTime = kNow - 100;
        mgr_.bindList = &gBindManager.deviceList;
        mgr_.bindMutex = &gBindManager.BindMutex;
        LogSetTestHook([this](std::string_view line) {
            std::lock_guard<std::mutex> g(log_mutex_);
            log_ += std::string(line);
        });
        // Start from an empty carried upload sum.
        StreamManagerWalk(&mgr_);
    }
    void TearDown() override
    {
        // The hook captures this fixture, so it has to be removed before the fixture is destroyed.
        LogSetTestHook(nullptr);
        for (StreamDevice*& d : mgr_.slots) {
            if (d != nullptr) {
                for (list_t* l : {&d->clientList, &d->audioList}) {
                    while (l->count > 0) {
                        auto* c = static_cast<StreamClient*>(list_get_at(l, 0));
                        // Entries from Viewer() carry -1 and are skipped here. The descriptor is
                        // read before the deletion, which ends the life of the list's entry.
                        if (c->fd > 0) {
                            close(c->fd);
                        }
                        list_delete_at(l, 0);
                    }
                    list_destroy(l);
                }
                delete d;
                d = nullptr;
            }
        }
        ClockReset();
        PlatformSetRoot("");
        std::filesystem::remove_all(root_);
    }
    // Fills slot i with a two-channel vehicle that logged in 50 s ago. The slot table keeps the
    // pointer and TearDown deletes it, so callers must not.
    StreamDevice* Slot(int i, const char* id, time_t last_frame)
    {
        auto* d = new StreamDevice;
        d->index = uint8_t(i);
        snprintf(d->id, sizeof d->id, "%s", id);
        OSA_mutexCreate(&d->DeviceMutex);
        OSA_mutexCreate(&d->ClientMutex);
        OSA_mutexCreate(&d->AudioMutex);
        for (list_t* l : {&d->clientList, &d->audioList}) {
            list_init(l);
            // The lists store copies of their elements, so a test can append a local StreamClient,
            // but must set its fields before appending.
            list_attributes_copy(l, ClientConnMeter, 1);
            list_attributes_comparator(l, ClientConnComparator);
        }
        d->channelCount = 2;
        d->Sock[1] = 1000 + i;  // never used as a socket here
        d->loginTime = kNow - 50;
        d->lastFrameTime = last_frame;
        mgr_.slots[i] = d;
        return d;
    }
    // Ports count up from 40000 in order of creation within a test, and the expected rows depend
    // on that. Starting the window at login makes the upload rate an average since login.
    StreamClient Viewer(const char* user, uint8_t type, uint8_t source, time_t login,
                        time_t last_send)
    {
        StreamClient c;
        c.fd = -1;
        snprintf(c.ip, sizeof c.ip, "127.0.0.1");
        c.port = 40000 + int(next_++);
        snprintf(c.user, sizeof c.user, "%s", user);
        c.type = type;
        c.Source = source;
        c.loginTime = login;
        c.lastSend = last_send;
        c.windowStart = login;
        return c;
    }
    // Reads the report afresh on each call; a file that cannot be opened gives an empty string.
    std::string File() const
    {
        std::ifstream f(root_ + "/tmp/record-and-stream-status.json", std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    // Returns a copy taken under the mutex that the log hook also holds while appending.
    std::string Log()
    {
        std::lock_guard<std::mutex> g(log_mutex_);
        return log_;
    }

    std::string root_;
    StreamMgr mgr_;
    unsigned next_ = 0;
    std::mutex log_mutex_;
    std::string log_;
};

TEST_F(StatusReport, NoVehicleGivesTheRateLinesAndAnEmptyList)
{
    gHddBytes = 5000;
    EXPECT_EQ(StreamManagerWalk(&mgr_), 1);
    EXPECT_EQ(File(),
              "{\"now\":1700000000,\n\"hddBps\":50,\n\"uploadBps\":0,\n"
              "\"downloadBps\":0,\n\"streamList\":[\n]}\n");
    EXPECT_EQ(gDevStreamNum.load(), 0);
    EXPECT_EQ(gHddBps.load(), 50);
}

// Pins both sides of the limit: a last frame 30 s old drops the vehicle, 29 s keeps it. The gap
// between slots 0 and 3 also shows that empty slots are passed over.
TEST_F(StatusReport, VehicleSilentFor30sIsNotListed)
{
    Slot(0, "TT000001", kNow - 30);
    StreamDevice* live = Slot(3, "TT000003", kNow - 29);
    live->recvBytes = 5000;  // over the 50 s since login
    StreamClient v = Viewer("ann", kClientTypeWs, 0, kNow - 20, kNow - 1);
    v.sentBytes = 2000;
    list_append(&live->clientList, &v);
    StreamManagerWalk(&mgr_);
    std::string f = File();
    EXPECT_EQ(f.find("TT000001"), std::string::npos);
    EXPECT_NE(f.find("{\n\"deviceId\":\"TT000003\",\n\"info\": [\n[\"Status\",1699999950,\"\"]\n"
                     ",[\"WS\",\"ann\",\"127.0.0.1:40000\",1699999980,1699999999]\n]}\n]}\n"),
              std::string::npos)
        << f;
    // 5000 bytes over the 50 s since login.
    EXPECT_NE(f.find("\"downloadBps\":100,\n"), std::string::npos);
    EXPECT_NE(f.find("\"uploadBps\":0,\n"), std::string::npos) << "one report behind";
    EXPECT_EQ(gDevStreamNum.load(), 1);
    EXPECT_EQ(gLiveCount.load(), 1);
    EXPECT_EQ(gDownloadBps.load(), 100);

    // The second report carries the first one's upload sum (2000 bytes over 20 s); the one
    // after it, with no viewer left, 0 (the published rate keeps its last non-zero value).
    StreamManagerWalk(&mgr_);
    EXPECT_NE(File().find("\"uploadBps\":100,\n"), std::string::npos);
    EXPECT_EQ(gUploadBps.load(), 100);
    list_delete_at(&live->clientList, 0);
    // Uploads are written one report late, so this walk gathers the empty sum and the next one
    // writes it.
    StreamManagerWalk(&mgr_);
    ClockAdvanceMs(1000);
    StreamManagerWalk(&mgr_);
    EXPECT_NE(File().find("\"uploadBps\":0,\n"), std::string::npos);
    EXPECT_EQ(gUploadBps.load(), 100);
}

// The limit for a listener lies between 10 s, which stays, and 11 s, which is removed. Removing
// the last one clears voiceWanted and logs a command with all three flags at 0.
TEST_F(StatusReport, SilentListenerRemovedAndVehicleToldToStopAudio)
{
    StreamDevice* d = Slot(5, "TT000005", kNow - 1);
    d->voiceWanted = 1;
    StreamClient stale = Viewer("old", kClientTypeApp, 19, kNow - 20, kNow - 11);
    list_append(&d->audioList, &stale);
    StreamManagerWalk(&mgr_);
    EXPECT_EQ(d->audioList.count, 0u);
    EXPECT_EQ(d->voiceWanted.load(), 0);
    EXPECT_NE(Log().find("BindControlVideoAudio [TT000005] video[0] talk[0] audio[0]"),
              std::string::npos);
    EXPECT_EQ(File().find("Voice"), std::string::npos);

    // One sent audio 10 s ago stays, is listed, and keeps the vehicle's audio on.
    d->voiceWanted = 1;
    StreamClient recent = Viewer("new", kClientTypeApp, 2, kNow - 20, kNow - 10);
    list_append(&d->audioList, &recent);
    // A talker with source 33 is kept although its lastSend is 0, so the silence limit that
    // removed the listener is not applied to it.
    StreamClient talker = Viewer("t", kClientTypeApp, 33, kNow - 5, 0);
    list_append(&d->audioList, &talker);
    StreamManagerWalk(&mgr_);
    EXPECT_EQ(d->audioList.count, 2u);
    EXPECT_EQ(d->voiceWanted.load(), 1);
    std::string f = File();
    // The port is 40001 because the removed listener had already taken 40000.
    EXPECT_NE(f.find(",[\"Voice\",\"new\",\"127.0.0.1:40001\",1699999980,1699999990]\n"),
              std::string::npos);
    EXPECT_NE(f.find(",[\"Talk\",\"t\","), std::string::npos);
}

TEST_F(StatusReport, IdsAndUserNamesAreEscapedAndTheFileParses)
{
    StreamDevice* d = Slot(7, "TT\"00\\07", kNow - 1);
    StreamClient v = Viewer("a\"b\\c\nd", kClientTypeRtsp, 0, kNow - 3, kNow - 1);
    list_append(&d->clientList, &v);
    StreamManagerWalk(&mgr_);
    // Parsing undoes the escaping, so the fields are compared with the raw strings. An unescaped
    // quote or newline would make the parse throw and fail the test.
    nlohmann::json j = nlohmann::json::parse(File());
    ASSERT_EQ(j["streamList"].size(), 1u);
    EXPECT_EQ(j["streamList"][0]["deviceId"], "TT\"00\\07");
    // Row 0 of info is the vehicle's Status row, so the viewer is row 1.
    EXPECT_EQ(j["streamList"][0]["info"][1][0], "Rtsp");
    EXPECT_EQ(j["streamList"][0]["info"][1][1], "a\"b\\c\nd");
}

TEST_F(StatusReport, PiecesBeyondTheBufferAreDropped)
{
    gOffset = 0;
    std::string piece(1000, 'x');
    // 70 pieces of 1000 would need 70000 bytes. The first 65 are kept, and each later one is
    // dropped whole, leaving the offset at 65000 and not at a partly written piece.
    for (int i = 0; i < 70; i++) {
        PackJSON("%s", piece.c_str());
    }
    EXPECT_EQ(gOffset, 65000u);
    std::string big(3000, 'y');
    gOffset = 0;
    PackJSON("%s", big.c_str());
    EXPECT_EQ(gOffset, 1023u) << "a piece is cut to 1023 characters";
    char out[8];
    // Each quote becomes two characters. Three take 6 bytes plus the terminator, 7 of the 8; a
    // fourth would need 9, so it is left out entirely and no lone backslash is written.
    StatusJsonEscape("\"\"\"\"", 4, out, sizeof out);
    EXPECT_STREQ(out, "\\\"\\\"\\\"") << "only whole escapes fit";
}

}  // namespace
