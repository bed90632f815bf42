// Recording index map over an emulated sandbox disk: day file creation, slot lookup and
// assignment, the full id_array, playback lookups of live minutes and clips.
#include "storage/rec_fixture.h"

#include <cstring>
#include <sys/stat.h>

#include "storage/bkt_internal.h"
#include "stream/stream_internal.h"
#include "stream/rec_index.h"

namespace {

class RecIndex : public RecDisk {
public:
    void SetUp() override
    {
        RecDisk::SetUp();
        MakeBaskets("/media/sda1", 2);
        ASSERT_EQ(BKTREC_getTargetDisk(), 1);
    }
    int Map(const char* id, const char* date = nullptr, int cover = 0)
    {
        snprintf(dev_.id, sizeof dev_.id, "%s", id);
        dev_.mapIndex = 99;
        return StreamMapIdx(&dev_, date, cover);
    }
    std::string Today()
    {
        char n[128];
        BktRdbName(n, sizeof n, "/media/sda1", kT0, false);
        return n;
    }
    StreamDevice dev_;
};

}  // namespace

TEST_F(RecIndex, FirstDeviceCreatesDayFileWithItsIdInSlotZero)
{
    ASSERT_FALSE(Exists("/media/sda1/rdb"));
    EXPECT_EQ(Map("CAR12345"), 0);
    EXPECT_EQ(dev_.mapIndex, 0);
    std::vector<uint8_t> img = ReadAll(Today());
    ASSERT_EQ(img.size(), kRdbFileSize);
    EXPECT_EQ(memcmp(img.data(), "CAR12345\0\0\0\0\0\0\0\0", 16), 0);
    for (size_t i = 16; i < img.size(); ++i) {
        ASSERT_EQ(img[i], 0) << i;
    }
    uint8_t cached[X_IDX_ARRAY_SIZE];
    BKTREC_GetCachedIdArray(cached);
    EXPECT_EQ(memcmp(cached, img.data(), X_IDX_ARRAY_SIZE), 0);
}

// The day file's creation fails half way (the disk fills up): -1, and no cut-short file is
// left, which the recorder would refuse for the rest of the day. The next login creates it.
TEST_F(RecIndex, FailedDayFileCreationLeavesNoShortFile)
{
    EXPECT_EQ(InChildWithFileLimit(100000, [&]() { return Map("CAR12345") == -1 ? 0 : 2; }), 0);
    EXPECT_FALSE(Exists(Today()));
    EXPECT_EQ(Map("CAR12345"), 0);
    EXPECT_EQ(ReadAll(Today()).size(), kRdbFileSize);
}

TEST_F(RecIndex, ExistingSlotIsFoundAndFileLeftAlone)
{
    std::vector<uint8_t> img(kRdbFileSize, 0);
    for (int i = 0; i < 8; ++i) {
        snprintf(reinterpret_cast<char*>(img.data()) + 16 * i, 16, "V%d", i);
    }
    memcpy(img.data() + 16 * 7, "CAR7", 4);
    img[BktRdbEvtOffset(7, 10)] = 1;
    mkdir((root_ + "/media/sda1/rdb").c_str(), 0755);
    ASSERT_TRUE(BktWriteFileAt(Today(), 0, img.data(), img.size(), true));
    EXPECT_EQ(Map("CAR7"), 7);
    EXPECT_EQ(ReadAll(Today()), img);
    // A prefix of a stored id is another vehicle: it takes the lowest free slot.
    EXPECT_EQ(Map("CAR"), 8);
    EXPECT_EQ(Map("CAR7"), 7);
}

TEST_F(RecIndex, FullIdArrayRefusesANewDevice)
{
    std::vector<uint8_t> img(kRdbFileSize, 0);
    for (int i = 0; i < kBktChannels; ++i) {
        snprintf(reinterpret_cast<char*>(img.data()) + 16 * i, 16, "OTHER%02d", i);
    }
    mkdir((root_ + "/media/sda1/rdb").c_str(), 0755);
    ASSERT_TRUE(BktWriteFileAt(Today(), 0, img.data(), img.size(), true));
    EXPECT_EQ(Map("NEWCAR"), -1);
    EXPECT_EQ(dev_.mapIndex, -1);
    EXPECT_TRUE(LogHas("full of Index Array"));
    EXPECT_EQ(ReadAll(Today()), img);
}

// A day file too short to hold the id_array is damaged input: refused, and left as it is (never
// recreated empty over marks it might still hold).
TEST_F(RecIndex, DayFileTooShortForTheIdArrayIsRefusedAndKept)
{
    mkdir((root_ + "/media/sda1/rdb").c_str(), 0755);
    std::vector<uint8_t> img(100, 0xA5);
    ASSERT_TRUE(BktWriteFileAt(Today(), 0, img.data(), img.size(), true));
    EXPECT_EQ(Map("CAR12345"), -1);
    EXPECT_EQ(ReadAll(Today()), img);
}

TEST_F(RecIndex, PlaybackFindsRecordedMinutesAndClipsOneMinuteBack)
{
    // Live file: CAR1 in slot 3 with 10:00 recorded. Clip file: CAR1 in slot 0, clip at 10:04.
    mkdir((root_ + "/media/sda1/rdb").c_str(), 0755);
    std::vector<uint8_t> live(kRdbFileSize, 0), clip(kRdbFileSize, 0);
    memcpy(live.data() + 16 * 3, "CAR1", 4);
    live[BktRdbEvtOffset(3, 600)] = 1;
    memcpy(clip.data(), "CAR1", 4);
    clip[BktRdbEvtOffset(0, 604)] = kRecClip;
    char cover[128];
    BktRdbName(cover, sizeof cover, "/media/sda1", kT0, true);
    ASSERT_TRUE(BktWriteFileAt(Today(), 0, live.data(), live.size(), true));
    ASSERT_TRUE(BktWriteFileAt(cover, 0, clip.data(), clip.size(), true));
    EXPECT_EQ(Map("CAR1", "2025-12-06+10:00:30"), 3);
    // A minute without recording still names the channel the file knows ...
    EXPECT_EQ(Map("CAR1", "2025-12-06+11:00:00"), 3);
    // ... except minute 0, which yields -1 for that disk.
    EXPECT_EQ(Map("CAR1", "2025-12-06+00:00:00"), -1);
    EXPECT_EQ(Map("CAR1", "2025-12-06+10:05:00", 1), 0);
    EXPECT_EQ(Map("NOSUCH", "2025-12-06+10:00:00"), -1);
    EXPECT_EQ(Map("CAR1", "2025-12-07+10:00:00"), -1);
    // Date texts come from URLs: anything but numbers is refused, never used in a path.
    EXPECT_EQ(Map("CAR1", "../../x-1-1+1:1:1"), -1);
    EXPECT_EQ(Map("CAR1", "2025-12-06+25:00:00"), -1);
    EXPECT_EQ(Map("CAR1", ""), -1);
    EXPECT_EQ(dev_.mapIndex, 99);   // playback lookups leave the slot's map index alone
}
