// Disk chain, basket creation and basket selection over an emulated sandbox disk.
#include "rec_fixture.h"

#include <cstring>

#include "storage/bkt_internal.h"

// Checks the sizing arithmetic on plain numbers, with no disk involved. In both sized disks the
// reserve is a twentieth of the total: 20000 blocks of 1 MiB give 1000 MiB, and 10^12 bytes are
// 953674 MiB and give 47683.
TEST(BktDiskCount, BasketCountFollowsFreeSpaceAndReserve)
{
    struct Case {
        // Sizes are in blocks of bsize bytes, so the first row, with bsize 1, states its free
        // space in bytes, while the 1 MiB rows can be read directly as MiB.
        uint64_t bsize, blocks, bavail;
        long want;
        long baskets;   // created by BKTREC_CreateBasket, -1 refused
    } cases[] = {
        // 10^12-byte disk, 905990 MiB free: reserve 47683, create 858307, 1430 - 171 = 1259.
        {1, 1000000000000ull, 905990ull * 1048576, 1259, 1258},
        // 1 MiB blocks, reserve 1000: 1800 MiB after it gives 3 (2 baskets), 1799 gives 2
        // (refused).
        {1048576, 20000, 2800, 3, 2},
        {1048576, 20000, 2799, 2, -1},
        // reserve not below the free space: refused.
        {1048576, 20000, 1000, -1, -1},
    };
    for (const Case& c : cases) {
        // The two results differ by one where creation is accepted (1259 and 1258, 3 and 2). A
        // count of 2 would leave a single basket, and that is refused with -1.
        EXPECT_EQ(BKTREC_BasketCountFor(c.bsize, c.blocks, c.bavail), c.want) << c.bavail;
        EXPECT_EQ(BKTREC_BasketsToCreateFor(c.bsize, c.blocks, c.bavail), c.baskets) << c.bavail;
    }
}

// Formats one disk and reads each kind of file back through the decoders, then tries the refused
// calls. The files are examined before those calls, so the checks see the result of the successful
// creation alone.
TEST_F(RecDisk, CreateBasketFilesWritesManagersAndSparseBaskets)
{
    MakeBaskets("/media/sda1", 3);
    std::vector<uint8_t> top = ReadAll("/media/sda1/topmgr.udf");
    TopMgrRecord t;
    ASSERT_TRUE(BktDecodeTopMgr(top.data(), top.size(), &t));
    EXPECT_EQ(top.size(), kTopMgrSize);
    EXPECT_EQ(t.id, kBktIdTopMgr);
    EXPECT_EQ(t.format_date, int32_t(kT0));
    EXPECT_EQ(t.last_use, 0);
    std::vector<uint8_t> mgr = ReadAll("/media/sda1/bktmgr.udf");
    // One header and one body per basket: 24 + 3 * 416 = 1272 bytes. The exact size matters
    // because bodies are found by position, not by searching.
    ASSERT_EQ(mgr.size(), kBasketMgrHeaderSize + 3 * kBasketMgrBodySize);
    BasketMgrHeader h;
    ASSERT_TRUE(BktDecodeBasketMgrHeader(mgr.data(), mgr.size(), &h));
    EXPECT_EQ(h.bkt_cnt, 3);
    for (int bid = 1; bid <= 3; ++bid) {
        BasketMgrBody b;
        // Basket numbers start at 1 and body positions at 0, hence bid - 1: the body of basket 3
        // starts at 24 + 2 * 416 = 856.
        ASSERT_TRUE(BktDecodeBasketMgrBody(mgr.data() + 24 + (bid - 1) * 416, 416, &b));
        EXPECT_EQ(b.bid, bid);
        EXPECT_STREQ(b.path, "/media/sda1");
        EXPECT_EQ(b.status, kBasketEmpty);
        char name[64];
        snprintf(name, sizeof name, "/media/sda1/%08d", bid);
        struct stat st;
        // stat works on the real file system and needs the sandbox root in front, whereas ReadAll
        // takes the path as the recorder sees it.
        ASSERT_EQ(stat((root_ + name + ".bkt").c_str(), &st), 0);
        // st_size is the apparent length and includes holes, so a sparse basket must already
        // report its full size here.
        EXPECT_EQ(uint64_t(st.st_size), kTestBasketSize);
        ASSERT_EQ(stat((root_ + name + ".idx").c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 0);
        BasketHeader bh;
        std::vector<uint8_t> b0 = ReadAll(std::string(name) + ".bkt");
        ASSERT_TRUE(BktDecodeBasketHeader(b0.data(), b0.size(), &bh));
        EXPECT_EQ(bh.bid, bid);
        EXPECT_EQ(bh.status, 0);
    }
    EXPECT_TRUE(Exists("/media/sda1/cfg"));
    // A single basket and an empty mount path are both refused with -1, a different result from
    // the one for a full disk table below.
    EXPECT_EQ(BKTREC_CreateBasketFiles("/media/sda1", 600, 1), -1);
    EXPECT_EQ(BKTREC_CreateBasketFiles("", 600, 3), -1);
    // Marks all slots of the disk table as mounted, so that the next creation finds no free one
    // and answers 5.
    for (HddInfo& hi : gbkt_mount_info.hddInfo) {
        hi.isMounted = 1;
    }
    EXPECT_EQ(BKTREC_CreateBasketFiles("/media/sda1", 600, 3), 5);
}

// The list has two sources: the mount table for sda1 and the partition table in the first sector
// for sdb, which no mount line mentions. The rootfs line must not become an entry.
TEST_F(RecDisk, PartitionListTakesMountsAndMbrTypes)
{
    WriteDisks({"sda", "sdb"});
    // sdb carries an MBR with a Linux partition; it is listed but not placed (not mounted).
    WriteText("/proc/mounts", "rootfs / rootfs rw 0 0\n/dev/sda1 /media/sda1 ext4 rw 0 0\n");
    std::vector<uint8_t> mbr(512, 0);
    // The partition table of an MBR starts at byte 446 and the type is byte 4 of an entry; 0x83 is
    // the Linux type. The bytes 0x55 0xAA at 510 mark the sector as a valid MBR.
    mbr[446 + 4] = 0x83;
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    FILE* f = fopen((root_ + "/dev/sdb").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(mbr.data(), 1, mbr.size(), f);
    fclose(f);
    DiskPartitionList l;
    ASSERT_EQ(Get_QV_DvrDiskInfo(&l), 0);
    ASSERT_EQ(l.cnt, 2);
    EXPECT_STREQ(l.part[0].dev_path, "/dev/sda1");
    EXPECT_STREQ(l.part[0].mount_path, "/media/sda1");
    EXPECT_STREQ(l.part[0].type_name, "ext4");
    EXPECT_EQ(l.part[0].mounted, 1);
    EXPECT_GT(l.part[0].total_mb, 0u);
    EXPECT_STREQ(l.part[1].dev_path, "/dev/sdb1");
    EXPECT_STREQ(l.part[1].type_name, "Linux");
    EXPECT_EQ(l.part[1].mounted, 0);
    // Without the mount table the call fails as a whole instead of returning the partitions it
    // could still read from the devices.
    unlink((root_ + "/proc/mounts").c_str());
    EXPECT_EQ(Get_QV_DvrDiskInfo(&l), -1);
}

// The disk made first gets the later use time, so neither creation order nor device name can
// produce the expected slots by accident.
TEST_F(RecDisk, RingOrdersDisksByLastUseAndTargetsTheLatest)
{
    WriteDisks({"sda", "sdb"});
    MakeBaskets("/media/sda1", 2);
    MakeBaskets("/media/sdb1", 2);
    // Reads, changes and rewrites the whole record, so that the other fields of topmgr.udf keep
    // what creation stored in them.
    auto set_use = [&](const char* mount, int32_t use) {
        std::string p = std::string(mount) + "/topmgr.udf";
        std::vector<uint8_t> b = ReadAll(p);
        TopMgrRecord t;
        ASSERT_TRUE(BktDecodeTopMgr(b.data(), b.size(), &t));
        t.last_use = use;
        BktEncodeTopMgr(t, b.data());
        ASSERT_TRUE(BktWriteFileAt(p, 0, b.data(), b.size(), false));
    };
    set_use("/media/sda1", 200);
    set_use("/media/sdb1", 100);
    ASSERT_EQ(BKTREC_getTargetDisk(), 1);
    // A reference to the global table, not a copy, so the checks below see what the recorder
    // itself works with.
    const MountInfo& mi = gbkt_mount_info;
    ASSERT_EQ(mi.hddCnt, 2);
    EXPECT_STREQ(mi.hddInfo[0].mount_path, "/media/sdb1");
    EXPECT_STREQ(mi.hddInfo[1].mount_path, "/media/sda1");
    // The links form a closed ring: the last slot leads back to slot 0. With two disks the
    // previous and the next slot are the same.
    EXPECT_EQ(mi.hddInfo[0].next, 1);
    EXPECT_EQ(mi.hddInfo[1].next, 0);
    EXPECT_EQ(mi.hddInfo[0].prev, 1);
    EXPECT_EQ(mi.curHddIdx, 1);
    // The ring is also stored on the disks: sdb1 must now carry its new slot 0 and its neighbour
    // 1.
    std::vector<uint8_t> b = ReadAll("/media/sdb1/topmgr.udf");
    TopMgrRecord t;
    ASSERT_TRUE(BktDecodeTopMgr(b.data(), b.size(), &t));
    EXPECT_EQ(t.disk_idx, 0);
    EXPECT_EQ(t.next_idx, 1);
    // The target record on the flash names slot 1 of two disks.
    ASSERT_EQ(BKTREC_setTargetDisk(mi.curHddIdx), 1);
    std::vector<uint8_t> hm = ReadAll("/mnt/cfg/hddmgr.udf");
    HddMgrRecord r;
    ASSERT_TRUE(BktDecodeHddMgr(hm.data(), hm.size(), &r));
    EXPECT_EQ(r.target, 1);
    EXPECT_EQ(r.hdd_cnt, 2);
}

TEST_F(RecDisk, DiskWithUnreadableTopMgrIsNotPlaced)
{
    WriteDisks({"sda", "sdb"});
    MakeBaskets("/media/sda1", 2);
    MakeBaskets("/media/sdb1", 2);
    // Five bytes are fewer than the 88 the decoder requires, so the record is refused. The other
    // disk must still be placed and the call still succeed.
    WriteText("/media/sda1/topmgr.udf", "short");
    ASSERT_EQ(BKTREC_getTargetDisk(), 1);
    EXPECT_EQ(gbkt_mount_info.hddCnt, 1);
    EXPECT_STREQ(gbkt_mount_info.hddInfo[0].mount_path, "/media/sdb1");
}

// The result tells why a basket was chosen: 0 empty, 1 left in recording state, 2 stopped, 3 full
// and recycled. The steps build on each other, since each state change stays in the manager file
// for the next search.
TEST_F(RecDisk, SearchPrefersInterruptedThenEmptyThenOldestFull)
{
    MakeBaskets("/media/sda1", 3);
    ASSERT_EQ(BKTREC_getTargetDisk(), 1);
    ASSERT_EQ(BKTREC_setTargetDisk(0), 1);
    char name[96];
    long bid = 0;
    EXPECT_EQ(BKTREC_searchBasket(name, sizeof name, &bid, 1), 0);
    EXPECT_EQ(bid, 1);
    EXPECT_STREQ(name, "/media/sda1/00000001");
    ASSERT_EQ(BKTREC_setBasketRecinfo(2, kBasketRecording), 1);
    EXPECT_EQ(BKTREC_searchBasket(name, sizeof name, &bid, 1), 1);
    EXPECT_EQ(bid, 2);
    ASSERT_EQ(BKTREC_setBasketRecinfo(2, kBasketStopped), 1);
    EXPECT_EQ(BKTREC_searchBasket(name, sizeof name, &bid, 1), 2);
    // Without the interrupted-first flag the stopped basket is not taken.
    EXPECT_EQ(BKTREC_searchBasket(name, sizeof name, &bid, 0), 0);
    EXPECT_EQ(bid, 1);

    // All full: the one with the oldest last frame is recycled, with its marks and older days.
    std::string mgr = "/media/sda1/bktmgr.udf";
    std::vector<uint8_t> m = ReadAll(mgr);
    // Basket 2 ends two days before the others, so the choice cannot be explained by basket order:
    // it is neither the first nor the last.
    int32_t lasts[3] = {int32_t(kT0 + 200), int32_t(kT0 - 86400 * 2), int32_t(kT0 + 100)};
    for (int i = 0; i < 3; ++i) {
        BasketMgrBody b;
        BktDecodeBasketMgrBody(m.data() + 24 + i * 416, 416, &b);
        b.status = kBasketFull;
        // The time is set at channel index 3 alone, so the age of a basket cannot be judged by
        // channel 0.
        b.last[3].sec = lasts[i];
        BktEncodeBasketMgrBody(b, m.data() + 24 + i * 416);
    }
    ASSERT_TRUE(BktWriteFileAt(mgr, 0, m.data(), m.size(), false));
    mkdir((root_ + "/media/sda1/rdb").c_str(), 0755);
    char old_day[128], day[128];
    // This day lies before the last frame of the basket to be recycled, so its whole file must go.
    // The day of that last frame is shared with basket 3 and must stay.
    BktRdbName(old_day, sizeof old_day, "/media/sda1", kT0 - 86400 * 3, false);
    BktRdbName(day, sizeof day, "/media/sda1", kT0 - 86400 * 2, false);
    std::vector<uint8_t> img(kRdbFileSize, 0);
    ASSERT_TRUE(BktWriteFileAt(old_day, 0, img.data(), img.size(), true));
    // Day file of the recycled basket: minute 5 of channel 0 is basket 2's, minute 6 basket 3's.
    img[BktRdbEvtOffset(0, 5)] = 1;
    PutU32LE(img.data() + BktRdbEntryOffset(0, 5), 2);
    img[BktRdbEvtOffset(0, 6)] = 1;
    PutU32LE(img.data() + BktRdbEntryOffset(0, 6), 3);
    ASSERT_TRUE(BktWriteFileAt(day, 0, img.data(), img.size(), true));
    unlink((root_ + "/media/sda1/bkt_rec_info.udf").c_str());
    g_bkt_rec_space = 1;
    EXPECT_EQ(BKTREC_searchBasket(name, sizeof name, &bid, 0), 3);
    EXPECT_EQ(bid, 2);
    EXPECT_FALSE(Exists(old_day));
    std::vector<uint8_t> after = ReadAll(day);
    ASSERT_EQ(after.size(), kRdbFileSize);
    // Both the event byte and the basket number of minute 5 are cleared, while minute 6 keeps its
    // mark because its entry names basket 3.
    EXPECT_EQ(after[BktRdbEvtOffset(0, 5)], 0);
    EXPECT_EQ(GetU32LE(after.data() + BktRdbEntryOffset(0, 5)), 0u);
    EXPECT_EQ(after[BktRdbEvtOffset(0, 6)], 1);
}

TEST_F(RecDisk, FullLastBasketMovesRecordingToTheNextDisk)
{
    WriteDisks({"sda", "sdb"});
    MakeBaskets("/media/sda1", 2);
    gbkt_mount_info.hddInfo[0].isMounted = 1;   // sdb1 is the second disk of the chain
    MakeBaskets("/media/sdb1", 2);
    // Clears the table that was filled by hand above, so that opening the recorder has to build
    // the chain from the disks themselves.
    gbkt_mount_info = MountInfo{};
    OpenRecorder();
    char first[64];
    BKT_GetTargetPath(first, sizeof first);
    // The test does not assume which disk comes first, as neither has been recorded on yet; it
    // derives the expected successor from the actual start.
    const std::string other = std::string(first) == "/media/sda1" ? "/media/sdb1" : "/media/sda1";
    std::vector<uint8_t> payload(200000, 1);
    bool moved = false;
    // The bound ends the test if the recorder never moves: 200 frames of 200000 bytes are 40 MB,
    // which has to exceed both baskets of the first disk.
    for (int n = 0; n < 200 && !moved; ++n) {
        RecordedFrame f;
        f.ch = 0;
        f.size = uint32_t(payload.size());
        f.sec = int32_t(kT0 + n);
        f.frame_type = 0;
        f.data = payload.data();
        ASSERT_EQ(BKTREC_WriteVideoStream(&f), 1) << n;
        char now[64];
        BKT_GetTargetPath(now, sizeof now);
        moved = other == now;
    }
    ASSERT_TRUE(moved);
    EXPECT_EQ(gBKTREC_Ctrl.bid.load(), 1);
    // Basket number 1 exists on both disks, so the number alone does not identify a basket; the
    // query must also compare the path.
    EXPECT_TRUE(BKT_isRecording(1, other.c_str()));
    EXPECT_FALSE(BKT_isRecording(1, first));
    // Both baskets of the first disk are full; the flash record names the new target.
    std::vector<uint8_t> mgr = ReadAll(std::string(first) + "/bktmgr.udf");
    for (int i = 0; i < 2; ++i) {
        BasketMgrBody b;
        ASSERT_TRUE(BktDecodeBasketMgrBody(mgr.data() + 24 + i * 416, 416, &b));
        EXPECT_EQ(b.status, kBasketFull) << i;
    }
    std::vector<uint8_t> hm = ReadAll("/mnt/cfg/hddmgr.udf");
    HddMgrRecord r;
    ASSERT_TRUE(BktDecodeHddMgr(hm.data(), hm.size(), &r));
    EXPECT_EQ(r.target, gbkt_mount_info.curHddIdx);
    EXPECT_STREQ(gbkt_mount_info.hddInfo[gbkt_mount_info.curHddIdx].mount_path, other.c_str());
}
