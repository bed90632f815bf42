// Record writer: ring records become recorder frames with the right RecType and fields, the
// read position stays while no basket is open, and the throughput window restarts after a
// pause.
#include "storage/rec_fixture.h"

#include <cstring>

#include "storage/bkt_internal.h"
#include "stream/record_writer.h"

namespace {

class RecWriter : public RecDisk {
public:
    void SetUp() override
    {
        RecDisk::SetUp();
        ASSERT_TRUE(InitBufferChunk(&ring_, 4u << 20));
        MakeBaskets("/media/sda1", 2);
    }
    void TearDown() override
    {
        FreeBufferChunk(&ring_);
        RecDisk::TearDown();
    }
    void Put(uint8_t kind, uint32_t mark, uint32_t serial, uint32_t len, int map = 2)
    {
        std::vector<uint8_t> data(len, 0x5A);
        MediaTag tag;
        tag.kind = kind;
        tag.frame_rate = 25;
        tag.sec = uint32_t(kT0 - 5);
        tag.usec = 77;
        tag.length = len;
        tag.channel = 3;
        uint8_t tb[kMediaTagSize];
        MediaTagEncode(tag, tb);
        char id16[16] = {};
        memcpy(id16, "CAR9", 4);
        ASSERT_TRUE(AddMediaBuf(&ring_, map, id16, data.data(), len, tb, mark, serial, nullptr));
    }
    BufferChunk ring_;
};

}  // namespace

TEST(RecWriterMap, RecTypeFollowsEventMark)
{
    struct {
        uint32_t mark;
        int want;
    } cases[] = {{0, 1}, {1, 2}, {2, 1}, {100, 1}, {101, 101}, {150, 150}};
    for (auto c : cases) {
        EXPECT_EQ(RecTypeFromEventMark(c.mark), c.want) << c.mark;
    }
}

TEST_F(RecWriter, RecordsStayInRingWhileNoBasketIsOpen)
{
    Put(0, 0, 0, 1000);
    uint8_t* read_before = ring_.read;
    EXPECT_EQ(WriterRecordPass(&ring_, 5), 0);
    EXPECT_EQ(ring_.read, read_before);
    OpenRecorder();
    uint32_t errs = gWriteHddErrCnt;
    EXPECT_EQ(WriterRecordPass(&ring_, 5), 1);
    EXPECT_NE(ring_.read, read_before);
    EXPECT_EQ(gWriteHddErrCnt, errs);
    EXPECT_EQ(WriterRecordPass(&ring_, 5), 0);   // empty ring: returns after the bound
}

TEST_F(RecWriter, FramesReachTheBasketWithRecordFields)
{
    OpenRecorder();
    ClockSet(kT0);
    Put(0, 1, 0, 1000);          // live event I-frame
    Put(1, 0, 0, 500);           // live P-frame
    Put(3, 0, 0, 320);           // audio
    Put(0, 101, 42, 800);        // uploaded clip I-frame
    Put(0, 0, 0, 100, -1);       // a vehicle without a channel: refused, counted
    uint32_t errs = gWriteHddErrCnt;
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(WriterRecordPass(&ring_, 5), 1);
    }
    EXPECT_EQ(gWriteHddErrCnt, errs + 1);
    ASSERT_EQ(BKTREC_exit(kBasketStopped, 1), 1);
    std::vector<BktFrameInfo> fr = Frames(BasketName(1));
    ASSERT_EQ(fr.size(), 4u);
    EXPECT_EQ(fr[0].sh.rectype, kRecEvent);
    EXPECT_EQ(fr[0].sh.ch, 2);
    EXPECT_EQ(fr[0].sh.sec, int32_t(kT0));            // the server clock at the take
    EXPECT_EQ(fr[0].sh.dev_sec, int32_t(kT0 - 5));    // the vehicle's own time
    EXPECT_EQ(fr[0].sh.dev_usec, 77);
    EXPECT_EQ(fr[0].sh.dev_ch, 3);
    EXPECT_EQ(fr[0].sh.framesize, 1000);
    EXPECT_EQ(fr[0].vh.frame_rate, 25);
    EXPECT_EQ(fr[0].vh.width, 640);
    EXPECT_EQ(memcmp(fr[0].vh.devid, "CAR9", 5), 0);
    EXPECT_EQ(fr[1].sh.frame_type, 1);
    EXPECT_EQ(fr[1].sh.rectype, kRecContinuous);
    EXPECT_EQ(fr[2].sh.id, kBktIdAudio);
    EXPECT_EQ(fr[3].sh.rectype, kRecClip);
    char cover[128];
    BktRdbName(cover, sizeof cover, "/media/sda1", kT0 - 5, true);
    EXPECT_EQ(ReadAll(cover).size(), kRdbFileSize);
}

TEST_F(RecWriter, ThroughputWindowRestartsAfterAPause)
{
    OpenRecorder();
    gHddBytesStartTime = kT0;
    gHddBytes = 0;
    Put(1, 0, 0, 4000);
    EXPECT_EQ(WriterRecordPass(&ring_, 5), 1);
    EXPECT_EQ(gHddBytes.load(), 4000u);
    ClockAdvanceMs(3000);
    // Idle passes during the pause: the second sees no bytes added since the first.
    EXPECT_EQ(WriterRecordPass(&ring_, 5), 0);
    EXPECT_EQ(WriterRecordPass(&ring_, 5), 0);
    EXPECT_EQ(gHddBytes.load(), 0u);
    EXPECT_EQ(gHddBytesStartTime.load(), kT0 + 3);
    Put(1, 0, 0, 1500);
    EXPECT_EQ(WriterRecordPass(&ring_, 5), 1);
    EXPECT_EQ(gHddBytes.load(), 1500u);
}

// A slow stream's frame is written to the basket file (handed to the kernel; a killed process
// loses nothing written) by the writer's own idle step, without waiting for the buffer to fill
// or for another frame.
TEST_F(RecWriter, IdleStepHandsABufferedFrameToTheKernelWithinTheBound)
{
    OpenRecorder();
    EXPECT_EQ(BKTREC_FlushIdleDueMs(250), -1);   // nothing buffered
    Put(0, 0, 0, 1000);
    EXPECT_EQ(WriterRecordStep(&ring_), 1);
    int due = BKTREC_FlushIdleDueMs(250);
    EXPECT_GE(due, 0);
    EXPECT_LE(due, 250);
    EXPECT_TRUE(Frames(BasketName(1)).empty());  // still in the write buffer
    // The next step waits for a record at most until the frame is due, then writes it.
    for (int i = 0; i < 20 && BKTREC_FlushIdleDueMs(250) >= 0; ++i) {
        WriterRecordStep(&ring_);
    }
    EXPECT_EQ(BKTREC_FlushIdleDueMs(250), -1);
    ASSERT_EQ(Frames(BasketName(1)).size(), 1u);  // read from the file while still open
}
