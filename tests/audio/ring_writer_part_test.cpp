// The ring writer on its own, over a ring on the scripted DirectSound and a
// block queue: the ring as created, the budget of one write, the wrap, and
// the play position's accounting and clearing.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "audio/output_device.h"
#include "audio/ring_writer.h"
#include "support/fake_dsound.h"
#include "support/test_media.h"

using namespace tavel_test;

namespace {

const tavel::FormatRecord kPcm = MakeFormat(WAVE_FORMAT_PCM, 44100, 2, 16);
constexpr DWORD kRingBytes = 176400;  // one second
constexpr DWORD kIntervalBytes = 17640;

class RingWriterPart : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(device.OpenDevice(nullptr, nullptr, kPcm.Wfx()), S_OK);
        writer.StartRun(kRingBytes, kPcm);
        event.reset(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
        ASSERT_EQ(writer.CreateRingBuffer(device.DirectSound(), 10, event.get()), S_OK);
    }
    void TearDown() override {
        writer.ReleaseRing();
        device.Close();
        blocks.ClearBlockQueue();
        EXPECT_EQ(ds.LiveObjects(), 0);
    }
    void Queue(size_t bytes, BYTE seed) {
        TestBlock* b = MakeBlock(kPcm, bytes, seed);
        ASSERT_EQ(blocks.QueueBlock(b->bytes.data(), static_cast<LONG>(bytes),
                                    tavel::ComPtr<IDataBlock>(static_cast<IDataBlock*>(b))),
                  S_OK);
        b->Release();
    }

    FakeDirectSound ds;
    tavel::OutputDevice device;
    tavel::RingWriter writer;
    tavel::BlockQueue blocks;
    tavel::UniqueHandle event;
};

TEST_F(RingWriterPart, TheRingAsCreated) {
    EXPECT_TRUE(writer.Exists());
    EXPECT_EQ(ds.ring.desc.dwBufferBytes, kRingBytes);
    EXPECT_EQ(writer.NotifyBytes(), kIntervalBytes);
    EXPECT_EQ(writer.NotifyCount(), 10);
    ASSERT_EQ(ds.ring.positions.size(), 10u);
    for (DWORD k = 1; k <= 10; ++k) {
        EXPECT_EQ(ds.ring.positions[k - 1].dwOffset, kIntervalBytes * k - 1);
        EXPECT_EQ(ds.ring.positions[k - 1].hEventNotify, event.get());
    }
    EXPECT_EQ(ds.notifyRefs, 0);
    EXPECT_TRUE(std::all_of(ds.ring.bytes.begin(), ds.ring.bytes.end(), [](BYTE b) { return b == 0; }));
    ASSERT_EQ(writer.Play(), S_OK);
    EXPECT_TRUE(ds.ring.playing);
    EXPECT_EQ(ds.ring.playFlags, static_cast<DWORD>(DSBPLAY_LOOPING));
    writer.ReleaseRing();
    EXPECT_FALSE(writer.Exists());
    EXPECT_EQ(ds.ring.stopCalls, 1);
    EXPECT_EQ(ds.ring.refs, 0);
}

TEST_F(RingWriterPart, OneWriteMovesTwoIntervalsAndWrapsAtTheEnd) {
    Queue(100000, 3);
    writer.WriteRingBuffer(blocks);
    EXPECT_EQ(writer.WriteOffset(), 2 * kIntervalBytes);
    EXPECT_EQ(writer.FramesWritten(), 8820);
    EXPECT_EQ(blocks.QueuedBytes(), 100000u - 2 * kIntervalBytes);
    // A limit below the budget is kept to.
    writer.WriteRingBuffer(blocks, 1000);
    EXPECT_EQ(writer.WriteOffset(), 2 * kIntervalBytes + 1000);
    for (size_t i = 0; i < 2 * kIntervalBytes + 1000; ++i) ASSERT_EQ(ds.ring.bytes[i], PatternByte(3, i)) << i;
    // Round the end: the rest of the ring, then from 0.
    blocks.ClearBlockQueue();
    Queue(kRingBytes, 9);
    for (int i = 0; i < 4; ++i) writer.WriteRingBuffer(blocks);
    const DWORD offset = writer.WriteOffset();
    ASSERT_EQ(offset, (2 * kIntervalBytes + 1000 + 4 * 2 * kIntervalBytes) % kRingBytes);
    EXPECT_EQ(ds.ring.bytes[kRingBytes - 1], PatternByte(9, kRingBytes - 1 - (2 * kIntervalBytes + 1000)));
    EXPECT_EQ(ds.ring.bytes[0], PatternByte(9, kRingBytes - (2 * kIntervalBytes + 1000)));
}

TEST_F(RingWriterPart, PlayedFramesNeverPassWrittenOnesAndPlayedBytesAreCleared) {
    Queue(40000, 5);
    writer.WriteRingBuffer(blocks);  // 35280 bytes, 8820 frames
    ds.playCursor = 17640;
    ds.writeCursor = 24640;
    writer.UpdatePlayPosition();
    EXPECT_EQ(writer.FramesPlayed(), 4410);
    EXPECT_EQ(writer.LastPlayCursor(), 17640u);
    // Played up to 4096 bytes behind the cursor is silence again.
    EXPECT_EQ(ds.ring.bytes[17640 - 4097], 0);
    EXPECT_EQ(ds.ring.bytes[17640 - 4096], PatternByte(5, 17640 - 4096));
    // Far past the end of the data: held at what was written, and writing
    // goes on at the write cursor.
    ds.playCursor = 60000;
    ds.writeCursor = 67000;
    writer.UpdatePlayPosition();
    EXPECT_EQ(writer.FramesPlayed(), writer.FramesWritten());
    EXPECT_EQ(writer.WriteOffset(), 67000u);
    // A failed reading changes nothing.
    ds.Fail(DsStep::GetCurrentPosition);
    ds.playCursor = 70000;
    writer.UpdatePlayPosition();
    EXPECT_EQ(writer.LastPlayCursor(), 60000u);
}

}  // namespace
