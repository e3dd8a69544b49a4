// The intake of one block on its own, with a scripted player around it: a
// playable block is queued and counted, the first whole frame of a run starts
// the ring once, a block of another format goes through the converter, and a
// run that ends while a host object is being read drops the block.
#include <windows.h>

#include <gtest/gtest.h>

#include <functional>

#include "intake/intake.h"
#include "support/test_media.h"

using namespace tavel_test;

namespace {

const tavel::FormatRecord kPcm = MakeFormat(WAVE_FORMAT_PCM, 44100, 2, 16);
const tavel::FormatRecord kFloat = MakeFormat(WAVE_FORMAT_IEEE_FLOAT, 44100, 2, 32);

class ScriptedPlayer : public tavel::IntakeHost {
public:
    bool RunEndedSince(uint32_t run) const noexcept override { return ended || run != currentRun; }
    bool RingExists() const noexcept override { return ringStarts > 0; }
    HRESULT StartRing() noexcept override {
        ++ringStarts;
        return startResult;
    }
    void BlockQueued() noexcept override { ++queued; }

    uint32_t currentRun = 1;
    bool ended = false;
    int ringStarts = 0;
    int queued = 0;
    HRESULT startResult = S_OK;
};

class IntakePart : public ::testing::Test {
protected:
    void SetUp() override {
        tavel::CComObject<TestConverter>* conv = nullptr;
        tavel::CreateComObject(&conv);
        converter.Attach(conv);
        tavel::CComObject<TestFormat>* fmt = nullptr;
        tavel::CreateComObject(&fmt);
        outputFormat.Attach(fmt);
        intake.StartRun();
    }
    HRESULT Send(const tavel::FormatRecord& format, size_t bytes, tavel::IntakeEnd& end, BYTE seed = 1) {
        TestBlock* b = MakeBlock(format, bytes, seed);
        const HRESULT hr = intake.SendData(static_cast<IDataBlock*>(b), player.currentRun, Formats(), player, end);
        b->Release();
        return hr;
    }
    tavel::IntakeFormats Formats() { return {converter.Get(), outputFormat.Get(), &kPcm}; }
    TestConverter* Converter() { return static_cast<TestConverter*>(converter.Get()); }

    tavel::ComPtr<IFormatConverter> converter;
    tavel::ComPtr<IAudioFormat> outputFormat;
    ScriptedPlayer player;
    tavel::Intake intake;
};

TEST_F(IntakePart, PlayableBlocksAreQueuedCountedAndStartTheRingOnce) {
    tavel::IntakeEnd end = tavel::IntakeEnd::RingFailed;
    // Shorter than a frame: queued, no frame counted, no ring yet.
    EXPECT_EQ(Send(kPcm, 2, end), S_OK);
    EXPECT_EQ(end, tavel::IntakeEnd::Done);
    EXPECT_EQ(intake.FramesSent(), 0);
    EXPECT_EQ(player.ringStarts, 0);
    EXPECT_EQ(Send(kPcm, 4002, end, 5), S_OK);
    EXPECT_EQ(intake.FramesSent(), 1000);
    EXPECT_EQ(player.ringStarts, 1);
    EXPECT_EQ(Send(kPcm, 4000, end), S_OK);
    EXPECT_EQ(player.ringStarts, 1);
    EXPECT_EQ(intake.FramesSent(), 2000);
    EXPECT_EQ(player.queued, 3);
    ASSERT_EQ(intake.Blocks().Count(), 3);
    EXPECT_EQ(intake.Blocks().QueuedBytes(), 8004u);
    EXPECT_EQ(intake.Blocks().At(1).data[0], PatternByte(5, 0));
    EXPECT_TRUE(tavel::SameFormat(intake.LastBlockFormat(), kPcm));
    EXPECT_EQ(Converter()->inputs, 0);

    // A new run forgets the count and the last format.
    intake.StartRun();
    EXPECT_EQ(intake.FramesSent(), 0);
    EXPECT_FALSE(tavel::SameFormat(intake.LastBlockFormat(), kPcm));
}

TEST_F(IntakePart, OtherFormatsGoThroughTheConverterResetOnlyOnAChange) {
    Converter()->convert = [](IDataBlock*) {
        return std::vector<IUnknown*>{static_cast<IDataBlock*>(MakeBlock(kPcm, 400, 2)),
                                      static_cast<IDataBlock*>(MakeBlock(kPcm, 800, 3))};
    };
    tavel::IntakeEnd end = tavel::IntakeEnd::RingFailed;
    EXPECT_EQ(Send(kFloat, 1600, end), S_OK);
    EXPECT_EQ(Send(kFloat, 1600, end), S_OK);
    EXPECT_EQ(end, tavel::IntakeEnd::Done);
    EXPECT_EQ(Converter()->inputs, 2);
    EXPECT_EQ(Converter()->resets, 1);
    ASSERT_EQ(intake.Blocks().Count(), 4);
    EXPECT_EQ(intake.Blocks().At(1).data[0], PatternByte(3, 0));
    EXPECT_EQ(intake.FramesSent(), 600);
    EXPECT_TRUE(tavel::SameFormat(intake.LastBlockFormat(), kFloat));
}

// The run ends inside the converter (a host object's method stopped
// playback): nothing of the block is queued or counted, and what it gave the
// converter is dropped.
TEST_F(IntakePart, ARunThatEndsInsideTheConverterDropsTheBlock) {
    Converter()->convert = [this](IDataBlock*) {
        player.ended = true;
        return std::vector<IUnknown*>{static_cast<IDataBlock*>(MakeBlock(kPcm, 400, 2))};
    };
    tavel::IntakeEnd end = tavel::IntakeEnd::RingFailed;
    EXPECT_EQ(Send(kFloat, 1600, end), S_OK);
    EXPECT_EQ(end, tavel::IntakeEnd::Done);
    EXPECT_TRUE(intake.Blocks().Empty());
    EXPECT_EQ(intake.FramesSent(), 0);
    EXPECT_TRUE(Converter()->pending.empty());
    EXPECT_EQ(player.ringStarts, 0);
}

TEST_F(IntakePart, WhatTheCallerReportsItselfIsToldApart) {
    tavel::IntakeEnd end = tavel::IntakeEnd::Done;
    // Not a data block.
    tavel::CComObject<TestFormat>* notABlock = nullptr;
    tavel::CreateComObject(&notABlock);
    intake.SendData(static_cast<IAudioFormat*>(notABlock), player.currentRun, Formats(), player, end);
    EXPECT_EQ(end, tavel::IntakeEnd::NotADataBlock);
    notABlock->Release();
    // The ring cannot be made to play.
    player.startResult = E_FAIL;
    EXPECT_EQ(Send(kPcm, 4000, end), E_FAIL);
    EXPECT_EQ(end, tavel::IntakeEnd::RingFailed);
    // A converter failure is passed on as it is.
    Converter()->processResult = static_cast<HRESULT>(0x80040302);
    EXPECT_EQ(Send(kFloat, 1600, end), static_cast<HRESULT>(0x80040302));
    EXPECT_EQ(end, tavel::IntakeEnd::Done);
}

}  // namespace
