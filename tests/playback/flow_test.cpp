// Flow control: which event codes a request tick and a notification queue.
#include <gtest/gtest.h>

#include "events/event_codes.h"
#include "support/playback_fixture.h"

using namespace tavel_test;
using tavel::kEventEndData;
using tavel::kEventRequest;
using tavel::kEventStopPlay;
using tavel::kEventTimer;

namespace {

using Flow = PlaybackTest;
using Codes = std::vector<LONG>;

TEST_F(Flow, RequestTickTable) {
    ASSERT_EQ(c->StartPlay(), S_OK);
    ASSERT_EQ(Send(176400), S_OK);  // plenty: W = 8820
    struct Row {
        const char* what;
        int64_t sent, played;
        DWORD queued;
        LONG starved;
        VARIANT_BOOL enabled;
        Codes want;
        LONG starvedAfter;
    } table[] = {
        {"well fed", 100000, 1000, 200000, 0, 1, {kEventTimer}, 0},
        {"a fifth of a second left", 9820, 1000, 200000, 0, 1, {kEventRequest, kEventTimer}, 0},
        {"just over a fifth", 9821, 1000, 200000, 0, 1, {kEventTimer}, 0},
        {"under three intervals queued", 100000, 1000, 52919, 0, 1, {kEventRequest, kEventTimer}, 0},
        {"three intervals queued", 100000, 1000, 52920, 0, 1, {kEventTimer}, 0},
        {"starving", 100000, 1000, 200000, 1, 1, {kEventRequest, kEventTimer}, 1},
        {"sixth starved tick", 100000, 1000, 200000, 6, 1, {kEventRequest, kEventTimer, kEventStopPlay}, 6},
        {"disabled", 1000, 1000, 0, 9, 0, {}, 9},
        {"any nonzero enables", 100000, 1000, 200000, 0, 5, {kEventTimer}, 0},
        {"sent behind played counts", 10, 1000, 200000, 0, 1, {kEventRequest, kEventTimer}, 0},
    };
    for (const Row& row : table) {
        c->m_samplesSent = row.sent;
        c->m_samplesPlayed = row.played;
        c->m_samplesWritten = 8820;
        c->m_queuedBytes = row.queued;
        c->m_starvedTicks = row.starved;
        c->m_requestEnabled = row.enabled;
        c->m_lastPlayCursor = ds.playCursor;  // no movement
        TakeEvents();
        EXPECT_EQ(c->DSRequest(), S_OK);
        EXPECT_EQ(TakeEvents(), row.want) << row.what;
        EXPECT_EQ(c->m_starvedTicks, row.starvedAfter) << row.what;
    }
    c->m_queuedBytes = 0;
    c->StopPlay();
}

TEST_F(Flow, DryTicksCountAndSixthRaisesStopPlay) {
    ASSERT_EQ(c->StartPlay(), S_OK);
    ASSERT_EQ(Send(4000), S_OK);  // 1000 frames, all written
    ds.playCursor = 4000;         // all played
    ds.writeCursor = 8000;
    for (int tick = 1; tick <= 7; ++tick) {
        TakeEvents();
        c->DSRequest();
        Codes want = {kEventRequest, kEventTimer};
        if (tick >= 6) want.push_back(kEventStopPlay);
        EXPECT_EQ(TakeEvents(), want) << tick;
        EXPECT_EQ(c->m_starvedTicks, tick);
    }
    // A new block ends the starving: K back to 0, no OnStopPlay for six more ticks.
    ASSERT_EQ(Send(200000), S_OK);
    EXPECT_EQ(c->m_starvedTicks, 0);
    TakeEvents();
    c->DSRequest();
    for (LONG code : TakeEvents()) EXPECT_NE(code, kEventStopPlay);
}

TEST_F(Flow, RightAfterStartEveryTickAsksForData) {
    ASSERT_EQ(c->StartPlay(), S_OK);
    for (int i = 0; i < 3; ++i) {
        c->DSRequest();
        EXPECT_EQ(TakeEvents(), (Codes{kEventRequest, kEventTimer}));
    }
    c->put_RequestEnabled(0);
    c->DSRequest();
    EXPECT_EQ(TakeEvents(), Codes{});
}

TEST_F(Flow, AfterStopTicksDependOnWhetherAnythingWasWritten) {
    ASSERT_EQ(c->StartPlay(), S_OK);
    c->StopPlay();
    c->put_RequestEnabled(0);
    c->DSRequest();
    EXPECT_EQ(TakeEvents(), Codes{kEventRequest});  // whatever RequestEnabled says
    c->DSNotify();
    EXPECT_EQ(TakeEvents(), Codes{});

    c->put_RequestEnabled(1);
    ASSERT_EQ(c->StartPlay(), S_OK);
    ASSERT_EQ(Send(4000), S_OK);
    c->StopPlay();
    TakeEvents();
    c->DSRequest();
    c->DSNotify();
    EXPECT_EQ(TakeEvents(), Codes{});
}

TEST_F(Flow, NotifyRefillsWhenFourIntervalsOrLessAreAhead) {
    ASSERT_EQ(c->StartPlay(), S_OK);
    ASSERT_EQ(Send(400000, 3), S_OK);  // writes 35280 at 0
    TakeEvents();
    // Write cursor 35280 - 70560 behind the write offset: ahead 70561, no refill.
    ds.playCursor = 0;
    ds.writeCursor = 0;
    c->m_writeOffset = 70561;
    c->DSNotify();
    EXPECT_EQ(TakeEvents(), Codes{});
    // Exactly four intervals ahead: refill two intervals, then OnEndData.
    c->m_writeOffset = 70560;
    const int64_t written = c->m_samplesWritten;
    c->DSNotify();
    EXPECT_EQ(TakeEvents(), Codes{kEventEndData});
    EXPECT_EQ(c->m_samplesWritten, written + 8820);
    EXPECT_EQ(c->m_writeOffset, 70560u + 35280u);
}

TEST_F(Flow, NotifyRaisesStopPlayOnceEverythingHasPlayed) {
    ASSERT_EQ(c->StartPlay(), S_OK);
    ASSERT_EQ(Send(8000), S_OK);
    ds.playCursor = 8000;
    ds.writeCursor = 12000;
    TakeEvents();
    c->DSNotify();
    EXPECT_EQ(TakeEvents(), Codes{kEventStopPlay});
    // With more queued, OnStopPlay comes before the refill's OnEndData.
    ASSERT_EQ(Send(4000), S_OK);
    c->m_samplesSent = c->m_samplesWritten;  // pretend the new block has not been counted
    c->m_samplesPlayed = c->m_samplesWritten;
    c->m_lastPlayCursor = ds.playCursor;
    ds.writeCursor = c->m_writeOffset;  // nothing ahead of the write cursor
    c->DSNotify();
    EXPECT_EQ(TakeEvents(), (Codes{kEventStopPlay, kEventEndData}));
}

TEST_F(Flow, NotifyWithFailedCursorReadDoesNothing) {
    ASSERT_EQ(c->StartPlay(), S_OK);
    ASSERT_EQ(Send(200000), S_OK);
    ds.Fail(DsStep::GetCurrentPosition);
    const int64_t written = c->m_samplesWritten;
    TakeEvents();
    EXPECT_EQ(c->DSNotify(), S_OK);
    EXPECT_EQ(TakeEvents(), Codes{});
    EXPECT_EQ(c->m_samplesWritten, written);
}

TEST_F(Flow, UnequalSentAndWrittenNeverLookDry) {
    ASSERT_EQ(c->StartPlay(), S_OK);
    ASSERT_EQ(Send(10), S_OK);  // 2 frames counted, 2 frames written, 2 bytes over
    ASSERT_EQ(Send(6), S_OK);   // 1 frame counted; written later as 6 bytes: 1 frame
    ds.playCursor = 16;
    ds.writeCursor = 20;
    c->DSNotify();  // refills the 6 bytes: W = 3, S = 3 now
    EXPECT_EQ(c->m_samplesWritten, c->m_samplesSent);
    c->m_samplesSent += 1;  // a block whose partial frame did not count the same way
    TakeEvents();
    c->DSNotify();
    c->DSRequest();
    for (LONG code : TakeEvents()) EXPECT_NE(code, kEventStopPlay);
    EXPECT_EQ(c->m_starvedTicks, 0);
}

}  // namespace
