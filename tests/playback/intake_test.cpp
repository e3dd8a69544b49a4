// SendData: what is queued, what is converted, the first-data step and its
// failures.
#include <gtest/gtest.h>

#include "control/errors.h"
#include "support/control_internals.h"
#include "support/playback_fixture.h"

using namespace tavel_test;

namespace {

using Intake = PlaybackTest;

// A frame of this format is 4 bytes, so the counts expected below are bytes divided by 4, rounded
// down: 4000 bytes are 1000 frames.
const tavel::FormatRecord kPcm = MakeFormat(WAVE_FORMAT_PCM, 44100, 2, 16);
// Differs from kPcm in the format tag alone, which is enough to send a block through the
// converter.
const tavel::FormatRecord kFloat = MakeFormat(WAVE_FORMAT_IEEE_FLOAT, 44100, 2, 16);

// Starts from -1, so a getter that writes nothing can't pass for a count of 0.
LONGLONG Sent(IRIRevuvu2* c) {
    LONGLONG v = -1;
    c->get_SamplesSend(&v);
    return v;
}

// A block sent while stopped is accepted with S_OK and dropped. Only the middle send counts, 4000
// / 4 = 1000 frames, and that total outlives StopPlay while the queue does not.
TEST_F(Intake, IgnoredWhileStopped) {
    EXPECT_EQ(Send(4000), S_OK);
    EXPECT_EQ(Sent(c), 0);
    ASSERT_EQ(c->StartPlay(), S_OK);
    ASSERT_EQ(Send(4000), S_OK);
    c->StopPlay();
    EXPECT_EQ(Send(4000), S_OK);
    EXPECT_EQ(Sent(c), 1000);
    EXPECT_TRUE(c->Intake().Blocks().Empty());
}

TEST_F(Intake, BadArguments) {
    ASSERT_EQ(c->StartPlay(), S_OK);
    EXPECT_EQ(c->SendData(nullptr), S_OK);
    // A live COM object that is no data block, so the failure comes from asking it for the
    // interface. The final Release giving 0 shows that the control kept no reference.
    tavel::CComObject<TestFormat>* notBlock = nullptr;
    tavel::CreateComObject(&notBlock);
    ::SetErrorInfo(0, nullptr);
    EXPECT_EQ(c->SendData(static_cast<IAudioFormat*>(notBlock)), tavel::kHrMemory);
    EXPECT_EQ(TakeErrorInfo().description, L"Memory error.");
    EXPECT_EQ(notBlock->Release(), 0u);

    // Blocks that do not describe their bytes are refused, nothing queued.
    TestBlock* noFormat = MakeBlock(kPcm, 400);
    // The block's raw pointer owns a reference, so that is given up before the pointer is cleared
    // or replaced.
    noFormat->format->Release();
    noFormat->format = nullptr;
    EXPECT_EQ(c->SendData(static_cast<IDataBlock*>(noFormat)), E_INVALIDARG);
    TestBlock* wrongFormat = MakeBlock(kPcm, 400);
    wrongFormat->format->Release();
    tavel::CComObject<TestBlock>* other = nullptr;
    tavel::CreateComObject(&other);
    // The block takes over the creation reference of `other`, which therefore needs no Release
    // here.
    wrongFormat->format = static_cast<IDataBlock*>(other);
    EXPECT_EQ(c->SendData(static_cast<IDataBlock*>(wrongFormat)), E_NOINTERFACE);
    tavel::FormatRecord huge = kPcm;
    huge.Wfx()->cbSize = 163;
    EXPECT_EQ(SendIn(huge, 400), E_INVALIDARG);
    // Every refusal above comes before any counting and before the ring is made.
    EXPECT_EQ(Sent(c), 0);
    EXPECT_EQ(ds.ringCreates, 0);
    EXPECT_EQ(noFormat->Release(), 0u);
    EXPECT_EQ(wrongFormat->Release(), 0u);
}

TEST_F(Intake, EmptyBlockDoesNotResetStarvedTicks) {
    ASSERT_EQ(c->StartPlay(), S_OK);
    ASSERT_EQ(Send(4000), S_OK);  // 1000 frames, all written
    ds.playCursor = 4000;         // all played
    ds.writeCursor = 8000;
    // Each tick finds all 1000 frames sent, written and played with nothing queued, so the starved
    // count goes up by one.
    for (int tick = 0; tick < 3; ++tick) c->DSRequest();  // three dry ticks
    ASSERT_EQ(ControlInternals::StarvedTicks(c), 3);
    // An empty block succeeds but brings nothing to play, so the count stays at 3; the 400 bytes
    // after it end the starving.
    EXPECT_EQ(Send(0), S_OK);
    EXPECT_EQ(ControlInternals::StarvedTicks(c), 3);
    EXPECT_EQ(Send(400), S_OK);
    EXPECT_EQ(ControlInternals::StarvedTicks(c), 0);
}

TEST_F(Intake, DirectBlocksQueueWholeAndCountWholeFrames) {
    ASSERT_EQ(c->StartPlay(), S_OK);
    // 30000 bytes fit in the 35280 that the first write can take, so the queue is empty again and
    // the next block is entry 0.
    ASSERT_EQ(Send(30000), S_OK);  // first block: prefilled, nothing left queued
    ASSERT_EQ(Send(8000, 3), S_OK);
    ASSERT_EQ(c->Intake().Blocks().Count(), 1);
    EXPECT_EQ(c->Intake().Blocks().At(0).remaining, 8000);
    // 7500 frames from the first block and 2000 from the second.
    EXPECT_EQ(Sent(c), 9500);
    ASSERT_EQ(Send(10, 4), S_OK);  // 2 whole frames, all 10 bytes queued
    EXPECT_EQ(Sent(c), 9502);
    EXPECT_EQ(c->Intake().Blocks().QueuedBytes(), 8010u);
    EXPECT_EQ(ds.ringCreates, 1);  // later blocks only lengthen the queue
    // The block is held until its bytes reach the ring.
    TestBlock* b = MakeBlock(kPcm, 400);
    c->SendData(static_cast<IDataBlock*>(b));
    // The one reference left is the queue's.
    EXPECT_EQ(b->Release(), 1u);
    c->StopPlay();  // frees the queue and its blocks
}

// Neither a differing tag nor 0xFFFE settles it: 0xFFFE and 16-bit PCM pass directly both ways,
// while float, 24-bit 0xFFFE into PCM, or another sample rate is converted.
TEST_F(Intake, WhichBlocksGoThroughTheConverter) {
    ASSERT_EQ(c->StartPlay(), S_OK);
    TestConverter* conv = UseTestConverter();
    struct {
        tavel::FormatRecord play, block;
        bool converted;
    } table[] = {
        {MakeFormat(0xFFFE, 44100, 2, 16), MakeFormat(WAVE_FORMAT_IEEE_FLOAT, 44100, 2, 16), true},
        {MakeFormat(0xFFFE, 44100, 2, 16), MakeFormat(WAVE_FORMAT_PCM, 44100, 2, 16), false},
        {MakeFormat(WAVE_FORMAT_PCM, 44100, 1, 24), MakeFormat(0xFFFE, 44100, 1, 24), true},
        {MakeFormat(WAVE_FORMAT_PCM, 44100, 1, 16), MakeFormat(0xFFFE, 44100, 1, 16), false},
        {MakeFormat(0xFFFE, 44100, 2, 16), MakeFormat(WAVE_FORMAT_PCM, 48000, 2, 16), true},
    };
    for (auto& row : table) {
        // Set behind the control's back so that one run can try several play formats.
        ControlInternals::PlayFormat(c) = row.play;
        // The converter's count runs on across rows, so only the difference belongs to this one.
        const int before = conv->inputs;
        EXPECT_EQ(SendIn(row.block, 64), S_OK);
        EXPECT_EQ(conv->inputs - before, row.converted ? 1 : 0);
    }
}

// The comparison is with the last block sent, converted or not. That is why kPcm, which never
// reaches the converter, still makes the following `a` reset it again. The output format is set
// once with each reset.
TEST_F(Intake, ConverterResetsOnlyWhenTheInputFormatChanges) {
    ASSERT_EQ(c->StartPlay(), S_OK);
    TestConverter* conv = UseTestConverter();
    const auto a = MakeFormat(WAVE_FORMAT_IEEE_FLOAT, 48000, 2, 32);
    const auto b = MakeFormat(WAVE_FORMAT_IEEE_FLOAT, 22050, 1, 32);
    auto resetsAfter = [&](const tavel::FormatRecord& f) {
        SendIn(f, 64);
        return conv->resets;
    };
    EXPECT_EQ(resetsAfter(a), 1);
    EXPECT_EQ(resetsAfter(a), 1);
    EXPECT_EQ(resetsAfter(a), 1);
    EXPECT_EQ(resetsAfter(b), 2);
    EXPECT_EQ(resetsAfter(a), 3);
    EXPECT_EQ(resetsAfter(kPcm), 3);  // playable: no conversion, but it is the last format now
    EXPECT_EQ(resetsAfter(a), 4);
    EXPECT_EQ(conv->setOutputs, conv->resets);
}

TEST_F(Intake, ConverterOutputsQueueInOrder) {
    ASSERT_EQ(c->StartPlay(), S_OK);
    TestConverter* conv = UseTestConverter();
    // One input block becomes three of 40000 bytes, told apart by their seeds.
    conv->convert = [](IDataBlock*) {
        std::vector<IUnknown*> out;
        for (BYTE seed : {10, 20, 30}) out.push_back(static_cast<IDataBlock*>(MakeBlock(kPcm, 40000, seed)));
        return out;
    };
    ASSERT_EQ(SendIn(kFloat, 1000), S_OK);
    EXPECT_EQ(ds.ringCreates, 1);
    // Frames are counted from the converter's output, 3 * 40000 / 4, and not from the 1000 bytes
    // sent.
    EXPECT_EQ(Sent(c), 30000);
    // The first output filled the ring's first 35280 bytes; the rest queues in order.
    EXPECT_EQ(ds.ring.bytes[0], PatternByte(10, 0));
    ASSERT_EQ(c->Intake().Blocks().Count(), 3);
    // The partly written block stays at the head with 4720 bytes left.
    EXPECT_EQ(c->Intake().Blocks().At(0).remaining, 40000 - 35280);
    EXPECT_EQ(c->Intake().Blocks().At(1).data[0], PatternByte(20, 0));
    EXPECT_EQ(c->Intake().Blocks().At(2).data[0], PatternByte(30, 0));

    conv->convert = nullptr;  // gives nothing
    EXPECT_EQ(SendIn(kFloat, 1000), S_OK);
    EXPECT_EQ(c->Intake().Blocks().Count(), 3);
}

TEST_F(Intake, ConverterFailureIsPassedThroughWithoutDescription) {
    ASSERT_EQ(c->StartPlay(), S_OK);
    TestConverter* conv = UseTestConverter();
    conv->processResult = static_cast<HRESULT>(0x80041234);
    ::SetErrorInfo(0, nullptr);
    // The converter's own code comes back unchanged, and the error info cleared just before stays
    // empty, unlike the control's own errors.
    EXPECT_EQ(SendIn(kFloat, 64), static_cast<HRESULT>(0x80041234));
    EXPECT_FALSE(TakeErrorInfo().present);
    // The input format is recorded even though the conversion failed.
    EXPECT_TRUE(tavel::SameFormat(c->Intake().LastBlockFormat(), kFloat));
    EXPECT_TRUE(c->Intake().Blocks().Empty());
    EXPECT_EQ(Sent(c), 0);
}

// Each step of making and starting the ring fails in turn on the same control, so every pass also
// shows that StartPlay works after the failure before it.
TEST_F(Intake, RingFailuresStopPlaybackWithOutputDriverError) {
    for (DsStep step : {DsStep::RingBuffer, DsStep::NotifyQuery, DsStep::SetNotificationPositions, DsStep::Play}) {
        ds.Fail(step, DSERR_GENERIC);
        ASSERT_EQ(c->StartPlay(), S_OK);
        ::SetErrorInfo(0, nullptr);
        EXPECT_EQ(Send(8000), tavel::kHrOutputDriver) << int(step);
        EXPECT_EQ(TakeErrorInfo().description, L"Output Driver error.");
        // Set to a nonzero value first, so VARIANT_FALSE must have been written by the call.
        VARIANT_BOOL started = 1;
        c->IsStarted(&started);
        EXPECT_EQ(started, VARIANT_FALSE);
        EXPECT_EQ(ds.LiveObjects(), 0);
        EXPECT_TRUE(c->Intake().Blocks().Empty());
        EXPECT_EQ(c->Intake().Blocks().QueuedBytes(), 0u);
        // 8000 / 4 frames, counted before the ring failed. The same 2000 in each pass shows that
        // the count starts afresh with a new run.
        EXPECT_EQ(Sent(c), 2000);  // the frames just counted stay counted
        EXPECT_EQ(Send(8000), S_OK);  // ignored until the next start
        EXPECT_EQ(Sent(c), 2000);
        // Lets the next pass get as far as its own failing step.
        ds.Clear(step);
    }
}

TEST_F(Intake, FirstBlockShorterThanAFrameMakesTheRingOnce) {
    ASSERT_EQ(c->StartPlay(), S_OK);
    ASSERT_EQ(Send(3), S_OK);
    EXPECT_EQ(ds.ringCreates, 0);  // not a whole frame yet: it waits in the queue
    EXPECT_EQ(c->Intake().Blocks().QueuedBytes(), 3u);
    ASSERT_EQ(Send(60000, 5), S_OK);
    EXPECT_EQ(ds.ringCreates, 1);
    EXPECT_GT(c->Ring().FramesWritten(), 0);
    // The 3 waiting bytes go in first and the new block follows at offset 3 without padding, so
    // the first frame is made of bytes from both blocks.
    EXPECT_EQ(ds.ring.bytes[2], PatternByte(1, 2));
    EXPECT_EQ(ds.ring.bytes[3], PatternByte(5, 0));
    ASSERT_EQ(Send(60000, 6), S_OK);
    EXPECT_EQ(ds.ringCreates, 1);
}

}  // namespace
