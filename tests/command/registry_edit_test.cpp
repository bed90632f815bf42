// Registry edits through PZ_ControlDevice over loopback, with the real uci tool and today's day
// files on the emulated disk.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "command/command_items.h"
#include "storage/bkt_format.h"
#include "tests/command/command_fixture.h"

namespace {

using namespace cmdtest;

// Each test sends device records over one client connection, then compares the answer with the two
// places a registration lands: the config list car.reg.id and the id arrays at the head of the day
// files. The checks read both stores directly, so a wrong answer and a wrong store show up
// separately.
class RegistryEdit : public CommandFixture {
protected:
    void SetUp() override
    {
        // Local time is pinned to UTC so that the fixed clock converts to the date SlotOf has in
        // its path. At UTC-8 the same instant would still be 5 December.
        setenv("TZ", "UTC", 1);
        tzset();
        CommandFixture::SetUp();
        ClockSet(1765000800);  // 2025-12-06 06:00:00 UTC
        // A fatal failure in SetUp makes gtest skip the test body, so a missing tool gives one
        // clear message instead of many failed edits.
        if (access((std::string(PZ_BINARY_DIR) + "/tools/uci").c_str(), X_OK) != 0) {
            FAIL() << "the uci tool is not built";
        }
        ASSERT_TRUE(c_.Connect(port_));
    }
    // Packs the items back to back into one 0x9000 request as the administrator and returns the
    // records from the answer. EXPECT is used because the ASSERT macros need a function returning
    // void, so a failed call can yield fewer records than were sent.
    std::vector<PZDeviceInfo> Edit(const std::vector<PZDeviceInfo>& items)
    {
        std::vector<uint8_t> p(items.size() * kPZDeviceInfoSize);
        for (size_t i = 0; i < items.size(); ++i) {
            PZDeviceInfoEncode(items[i], p.data() + i * kPZDeviceInfoSize);
        }
        Reply r = c_.Call(
            Client::Head(0x9000, kAdmin, kAdminPw, uint32_t(p.size()), uint32_t(items.size())), p,
            10000);
        std::vector<PZDeviceInfo> out;
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.head.count, items.size());
        // Only whole records are decoded; a payload shorter than one record gives an empty vector.
        for (size_t off = 0; off + kPZDeviceInfoSize <= r.payload.size();
             off += kPZDeviceInfoSize) {
            out.push_back(PZDeviceInfoDecode(r.payload.data() + off));
        }
        return out;
    }
    // The type selects the operation. The tests use 0 to register, 1 to unregister, 2 to edit, 3
    // for the playback position and 5 to read back; 6 is refused.
    static PZDeviceInfo Item(uint32_t type, const std::string& id)
    {
        PZDeviceInfo p;
        p.type = type;
        snprintf(p.id, sizeof p.id, "%s", id.c_str());
        snprintf(p.vehicleId, sizeof p.vehicleId, "V-%s", id.c_str());
        snprintf(p.driver, sizeof p.driver, "Driver");
        p.channels = 2;
        p.recVideo = 1;
        return p;
    }
    // Splits the space-joined list into ids, in list order. The buffer starts zeroed and a missing
    // list reads as empty text, so no registration gives an empty vector.
    std::vector<std::string> RegList()
    {
        char buf[1024] = {};
        LIB_uci_get_list("car.reg.id", buf, sizeof buf);
        std::vector<std::string> out;
        std::string s(buf);
        size_t pos = 0;
        while (pos < s.size()) {
            size_t sp = s.find(' ', pos);
            // The last id has no space after it: substr then takes the rest, and pos moves to the
            // end to stop the loop.
            out.push_back(s.substr(pos, sp == std::string::npos ? sp : sp - pos));
            pos = sp == std::string::npos ? s.size() : sp + 1;
        }
        return out;
    }
    // Returns the id's slot in the day file or its _COVER twin, -1 when the array lacks the id,
    // and -2 when the file cannot be opened or is too short. An absent file is thus not mistaken
    // for an absent id.
    int SlotOf(const std::string& id, bool cover)
    {
        std::string path = root_ + "/media/sda1/rdb/20251206" + (cover ? "_COVER" : "");
        int fd = open(path.c_str(), O_RDONLY);
        if (fd < 0) {
            return -2;
        }
        uint8_t ids[X_IDX_ARRAY_SIZE];
        bool ok = pread(fd, ids, sizeof ids, 0) == ssize_t(sizeof ids);
        close(fd);
        return ok ? BktIdArrayFind(ids, id.c_str()) : -2;
    }
    Client c_;
};

TEST_F(RegistryEdit, RegisterWritesKeysListAndBothIdArrays)
{
    PZDeviceInfo p = Item(0, "TT000001");
    auto out = Edit({p});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].result, 1);
    EXPECT_EQ(RegList(), std::vector<std::string>{"TT000001"});
    int fps = 0;
    int bps = 0;
    LIB_uci_get_int("car.TT000001.fps", &fps, -1);
    LIB_uci_get_int("car.TT000001.bps", &bps, -1);
    EXPECT_EQ(fps, 7);
    EXPECT_EQ(bps, 96);
    EXPECT_EQ(SlotOf("TT000001", false), 0);
    EXPECT_EQ(SlotOf("TT000001", true), 0);
    struct stat st {};
    ASSERT_EQ(stat((root_ + "/media/sda1/rdb/20251206").c_str(), &st), 0);
    // The day file has its full size after a single registration.
    EXPECT_EQ(size_t(st.st_size), kRdbFileSize);

    // Item sets neither fps nor kbps, so the 7 and 96 checked here come from the stored keys.
    auto read = Edit({Item(5, "TT000001")});
    EXPECT_EQ(read[0].fps, 7);
    EXPECT_EQ(read[0].kbps, 96u);
    EXPECT_EQ(read[0].channels, 2);
    EXPECT_STREQ(read[0].vehicleId, "V-TT000001");

    // Registering again rewrites the keys without a second list entry.
    p.fps = 15;
    EXPECT_EQ(Edit({p})[0].result, 1);
    EXPECT_EQ(RegList().size(), 1u);
    EXPECT_EQ(Edit({Item(5, "TT000001")})[0].fps, 15);
}

TEST_F(RegistryEdit, TwentyFirstIsRefusedAndEditStillWorks)
{
    std::vector<PZDeviceInfo> items;
    for (int i = 0; i < 20; ++i) {
        char id[16];
        snprintf(id, sizeof id, "TT%06d", i);
        items.push_back(Item(0, id));
    }
    for (const auto& r : Edit(items)) {
        EXPECT_EQ(r.result, 1) << r.id;
    }
    EXPECT_EQ(RegList().size(), 20u);
    auto out = Edit({Item(0, "TT999999")});
    EXPECT_EQ(out[0].result, 0);
    EXPECT_TRUE(Logged("**** <PZCmd> Can't register device more than 20"));
    EXPECT_EQ(RegList().size(), 20u);
    // The limit stops new ids only; TT000003 is among the twenty, so its edit goes through.
    PZDeviceInfo e = Item(2, "TT000003");
    e.fps = 20;
    EXPECT_EQ(Edit({e})[0].result, 1);
    EXPECT_EQ(Edit({Item(5, "TT000003")})[0].fps, 20);
}

// 0x55 is neither success (1) nor failure (0), so finding it again proves the byte was not
// written. The cases are an id of 7 characters, one of 8 with a dot, and a good id with an unknown
// type.
TEST_F(RegistryEdit, RefusedItemsLeaveTheirResultByte)
{
    struct Case {
        const char* id;
        uint32_t type;
    } cases[] = {{"TT00001", 0}, {"TT.00001", 0}, {"TT000001", 6}};
    for (const Case& k : cases) {
        PZDeviceInfo p = Item(k.type, k.id);
        p.result = 0x55;
        EXPECT_EQ(Edit({p})[0].result, 0x55) << k.id << " " << k.type;
    }
    EXPECT_TRUE(Logged("**** <PZCmd> Device Id[TT00001] wrong length"));
    EXPECT_TRUE(Logged("**** <PZCmd> cmd[6] is out of Range"));
    EXPECT_TRUE(RegList().empty());
}

TEST_F(RegistryEdit, UnregisterRemovesAndFailsWhenTheIdArrayLacksIt)
{
    Edit({Item(0, "TT000001"), Item(0, "TT000002")});
    auto out = Edit({Item(1, "TT000001")});
    EXPECT_EQ(out[0].result, 1);
    EXPECT_EQ(RegList(), std::vector<std::string>{"TT000002"});
    EXPECT_EQ(SlotOf("TT000001", false), -1);
    // Removing slot 0 does not shift the others: TT000002 stays in slot 1.
    EXPECT_EQ(SlotOf("TT000002", false), 1);
    char v[32] = {};
    EXPECT_NE(LIB_uci_get_str("car.TT000001.vehicleid", v, sizeof v, ""), 0);
    out = Edit({Item(1, "TT000001")});
    EXPECT_EQ(out[0].result, 0) << "not in today's id array any more";
}

TEST_F(RegistryEdit, PlaybackPositionAnswersZeroWithoutPlayback)
{
    PZDeviceInfo p = Item(3, "TT000001");
    // Preset to 1, so the 0 in the answer must have been written by the service.
    p.result = 1;
    p.playbackClient = 7;
    EXPECT_EQ(Edit({p})[0].result, 0);
}

TEST_F(RegistryEdit, UserCannotRegisterOutsideTheRights)
{
    // Built by hand because Edit always logs in as the administrator. The request as a whole is
    // answered; the refusal shows only in the item's result, which starts at 1.
    std::vector<uint8_t> p(kPZDeviceInfoSize);
    PZDeviceInfo item = Item(0, "TT000002");
    item.result = 1;
    PZDeviceInfoEncode(item, p.data());
    Reply r = c_.Call(Client::Head(0x9000, kUser, kUserPw, uint32_t(p.size()), 1), p, 10000);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(PZDeviceInfoDecode(r.payload.data()).result, 0);
    EXPECT_TRUE(RegList().empty());
}

TEST_F(RegistryEdit, ConsoleKeysRegisterAndUnregisterTheTestVehicle)
{
    // Called directly, without the client connection: 0 registers the built-in vehicle and 1
    // removes it.
    AppConsoleRegistry(0);
    EXPECT_EQ(RegList(), std::vector<std::string>{"TT001011"});
    char v[32] = {};
    LIB_uci_get_str("car.TT001011.vehicleid", v, sizeof v, "");
    EXPECT_STREQ(v, "ACD-9099");
    AppConsoleRegistry(1);
    EXPECT_TRUE(RegList().empty());
}

}  // namespace
