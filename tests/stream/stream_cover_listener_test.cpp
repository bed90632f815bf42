// The listener's cover-head test over loopback: a cover head (sent in pieces) from a vehicle
// with a slot and a bound record becomes the slot's clip socket and tells the server the
// vehicle's time zone; a head whose id matches a slot only in its first 8 characters is taken;
// without a bound record, or with a cover head cut short, only that connection is closed.
#include "stream/stream_cover.h"

#include "stream/stream_test_util.h"

namespace {

using namespace streamtest;

class CoverListener : public StreamFixture {
protected:
    void SetUp() override
    {
        StreamFixture::SetUp();
        OsaLock lock(&gBindManager.BindMutex);
        list_destroy(&gBindManager.deviceList);
        list_init(&gBindManager.deviceList);
        list_attributes_copy(&gBindManager.deviceList, DeviceMeter, 1);
        list_attributes_comparator(&gBindManager.deviceList, DeviceComparator);
    }
    void TearDown() override
    {
        StreamFixture::TearDown();
        OsaLock lock(&gBindManager.BindMutex);
        list_destroy(&gBindManager.deviceList);
        list_init(&gBindManager.deviceList);
    }
    void BindVehicle(const char* id)
    {
        HeartbeatBody b;
        std::snprintf(b.id, sizeof b.id, "%s", id);
        MdvrHead h;
        sockaddr_in from{};
        ASSERT_EQ(BindThd_Renew(&gBindManager, &h, &b, &from, nullptr, false, 1), 1);
    }
    template <typename F>
    auto Bound(const char* id, F f)
    {
        OsaLock lock(&gBindManager.BindMutex);
        return f(BindFindById(&gBindManager, id));
    }
    std::vector<uint8_t> Head(const char* id, uint8_t kind, int32_t tz)
    {
        CoverHead c;
        std::snprintf(c.device_id, sizeof c.device_id, "%s", id);
        c.begin = 1765000000;
        c.end = 1765000030;
        c.kind = kind;
        c.tz_bias = tz;
        std::vector<uint8_t> out(kCoverHeadSize);
        CoverHeadEncode(c, out.data());
        return out;
    }
    int SlotOf(const char* id)
    {
        for (int i = 0; i < kStreamSlotCount; ++i) {
            if (Id(i) == id) {
                return i;
            }
        }
        return -1;
    }
    int ClipSock(int slot)
    {
        OsaLock lock(&Slot(slot)->DeviceMutex);
        return Slot(slot)->Sock[kStreamClipSock];
    }
};

TEST_F(CoverListener, CoverHeadInPiecesBecomesTheClipUploadOfTheSlot)
{
    LogCapture logs;
    BindVehicle("VEH00001");
    int64_t reply = 0;
    Keep(VehicleLogin(port_, "VEH00001", 1, &reply));
    ASSERT_EQ(reply, kStreamReplyAccepted);
    const int slot = SlotOf("VEH00001");
    ASSERT_GE(slot, 0);
    const std::string tag = "[" + std::to_string(slot) + "][VEH00001]";
    int s = Keep(Connect(port_));
    std::vector<uint8_t> h = Head("VEH00001", 5, -3600);
    ASSERT_TRUE(SendAll(s, h.data(), 16));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));   // the head arrives in pieces
    ASSERT_TRUE(SendAll(s, h.data() + 16, 20));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(SendAll(s, h.data() + 36, 12));
    ASSERT_TRUE(logs.WaitHas("Receive Begin"));
    EXPECT_TRUE(logs.Has("got head, CoverType = [5]"));
    EXPECT_EQ(Bound("VEH00001", [](BindDevice* b) { return b->tzOffset; }), -3600);
    EXPECT_TRUE(WaitFor([&] {
        return Bound("VEH00001", [](BindDevice* b) { return b->covering; }) == 5;
    }));
    ASSERT_TRUE(SendAll(s, "3GDE", 4));
    ASSERT_TRUE(logs.WaitHas("Event " + tag + " Receive End"));
    EXPECT_TRUE(WaitFor([&] {
        return Bound("VEH00001", [](BindDevice* b) { return b->covering; }) == 0 &&
               Slot(slot)->coverRunning == 0 && ClipSock(slot) == 0;
    }));
    EXPECT_TRUE(ClosedByPeer(s));
    // The slot takes the next upload.
    int s2 = Keep(Connect(port_));
    std::vector<uint8_t> h2 = Head("VEH00001XYZ", 4, 0);   // matches on the first 8 characters
    ASSERT_TRUE(SendAll(s2, h2.data(), h2.size()));
    ASSERT_TRUE(SendAll(s2, "3GDE", 4));
    ASSERT_TRUE(logs.WaitHas("Video " + tag + " Receive End"));
    // The receiver is detached: the slot outlives it only once it is done.
    EXPECT_TRUE(WaitFor([&] { return Slot(slot)->coverRunning == 0; }));
}

TEST_F(CoverListener, WithoutABoundRecordOrWithAShortHeadOnlyThatConnectionCloses)
{
    LogCapture logs;
    int64_t reply = 0;
    Keep(VehicleLogin(port_, "VEH00002", 1, &reply));
    ASSERT_EQ(reply, kStreamReplyAccepted);
    const int slot = SlotOf("VEH00002");
    ASSERT_GE(slot, 0);
    const std::string tag = "[" + std::to_string(slot) + "][VEH00002]";
    int s = Keep(Connect(port_));
    std::vector<uint8_t> h = Head("VEH00002", 4, 0);
    ASSERT_TRUE(SendAll(s, h.data(), h.size()));
    EXPECT_TRUE(ClosedByPeer(s));
    EXPECT_EQ(ClipSock(slot), 0);

    BindVehicle("VEH00002");
    int cut = Keep(Connect(port_));
    ASSERT_TRUE(SendAll(cut, h.data(), 26));   // stops after 26 of 48 bytes
    EXPECT_TRUE(ClosedByPeer(cut, 4000));
    EXPECT_TRUE(logs.Has("Service_Head 10/32 Data isn't enough"));
    EXPECT_EQ(ClipSock(slot), 0);
    // The listener and the slot go on: a whole head is taken.
    int ok = Keep(Connect(port_));
    ASSERT_TRUE(SendAll(ok, h.data(), h.size()));
    ASSERT_TRUE(logs.WaitHas("Receive Begin"));
    ASSERT_TRUE(SendAll(ok, "3GDE", 4));
    EXPECT_TRUE(logs.WaitHas("Video " + tag + " Receive End"));
    EXPECT_TRUE(WaitFor([&] { return Slot(slot)->coverRunning == 0; }));
}

}  // namespace
