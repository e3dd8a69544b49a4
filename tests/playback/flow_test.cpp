// Flow control: which event codes a request tick and a notification queue.
#include <gtest/gtest.h>

#include "events/event_codes.h"
#include "control/flow_rules.h"
#include "support/control_internals.h"
#include "support/playback_fixture.h"

using namespace tavel_test;
using tavel::kEventEndData;
using tavel::kEventRequest;
using tavel::kEventStopPlay;
using tavel::kEventTimer;

namespace {

using Flow = PlaybackTest;
using Codes = std::vector<LONG>;

// The thresholds of one request tick, for a one-second ring of 44100 Hz
// stereo 16-bit (intervals of 17640 bytes) with a block still queued.
TEST(FlowRules, RequestTickTable) {
    struct Row {
        const char* what;
        int64_t sent, played;
        DWORD queued;
        LONG starved;
        Codes want;
        LONG starvedAfter;
    } table[] = {
        {"well fed", 100000, 1000, 200000, 0, {kEventTimer}, 0},
        {"a fifth of a second left", 9820, 1000, 200000, 0, {kEventRequest, kEventTimer}, 0},
        {"just over a fifth", 9821, 1000, 200000, 0, {kEventTimer}, 0},
        {"under three intervals queued", 100000, 1000, 52919, 0, {kEventRequest, kEventTimer}, 0},
        {"three intervals queued", 100000, 1000, 52920, 0, {kEventTimer}, 0},
        {"starving", 100000, 1000, 200000, 1, {kEventRequest, kEventTimer}, 1},
        {"sixth starved tick", 100000, 1000, 200000, 6, {kEventRequest, kEventTimer, kEventStopPlay}, 6},
        {"sent behind played counts", 10, 1000, 200000, 0, {kEventRequest, kEventTimer}, 0},
    };
    for (const Row& row : table) {
        tavel::StreamCounts s;
        s.sentFrames = row.sent;
        s.writtenFrames = 8820;
        s.playedFrames = row.played;
        s.queuedBytes = row.queued;
        s.queueEmpty = false;
        const tavel::RequestTick tick = tavel::DecideRequestTick(s, 44100, 10, 17640, row.starved);
        Codes got;
        if (tick.request) got.push_back(kEventRequest);
        got.push_back(kEventTimer);
        if (tick.stopPlay) got.push_back(kEventStopPlay);
        EXPECT_EQ(got, row.want) << row.what;
        EXPECT_EQ(tick.starvedTicks, row.starvedAfter) << row.what;
    }
}

// Dry and played out need every frame sent to have been written: frames
// counted differently on the way in and into the ring (blocks that are not
// whole frames) never look finished.
TEST(FlowRules, UnequalSentAndWrittenNeverLookDry) {
    struct Row {
        const char* what;
        int64_t sent, written, played;
        bool queueEmpty;
        bool dry, playedOut;
    } table[] = {
        {"all played, nothing queued", 3, 3, 3, true, true, true},
        {"all played, a part frame queued", 3, 3, 3, false, false, true},
        {"sent one more than written", 4, 3, 3, true, false, false},
        {"written one more than sent", 3, 4, 4, true, false, false},
        {"not all played", 3, 3, 2, true, false, false},
        {"nothing written", 0, 0, 0, true, false, false},
    };
    for (const Row& row : table) {
        tavel::StreamCounts s;
        s.sentFrames = row.sent;
        s.writtenFrames = row.written;
        s.playedFrames = row.played;
        s.queueEmpty = row.queueEmpty;
        EXPECT_EQ(tavel::IsDry(s), row.dry) << row.what;
        EXPECT_EQ(tavel::IsPlayedOut(s), row.playedOut) << row.what;
    }
}

// The tick's decision on the control itself, with real counters: requests
// while nothing was sent, none but OnTimer once well fed, and none at all
// while disabled (any nonzero value enables).
TEST_F(Flow, RequestTickOnTheControl) {
    ASSERT_EQ(c->StartPlay(), S_OK);
    c->DSRequest();
    EXPECT_EQ(TakeEvents(), (Codes{kEventRequest, kEventTimer}));
    ASSERT_EQ(Send(400000), S_OK);  // 100000 frames sent, most of them queued
    c->DSRequest();
    EXPECT_EQ(TakeEvents(), Codes{kEventTimer});
    c->put_RequestEnabled(5);
    c->DSRequest();
    EXPECT_EQ(TakeEvents(), Codes{kEventTimer});
    c->put_RequestEnabled(0);
    c->DSRequest();
    EXPECT_EQ(TakeEvents(), Codes{});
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
        EXPECT_EQ(ControlInternals::StarvedTicks(c), tick);
    }
    // A new block ends the starving: K back to 0, no OnStopPlay for six more ticks.
    ASSERT_EQ(Send(200000), S_OK);
    EXPECT_EQ(ControlInternals::StarvedTicks(c), 0);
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
    // Two more writes (the writer never looks at the cursors): the write
    // offset is at 105840.
    c->Ring().WriteRingBuffer(c->Intake().Blocks());
    c->Ring().WriteRingBuffer(c->Intake().Blocks());
    ASSERT_EQ(c->Ring().WriteOffset(), 105840u);
    TakeEvents();
    // Write cursor at 35279: 70561 bytes ahead of it, no refill.
    ds.playCursor = 0;
    ds.writeCursor = 35279;
    c->DSNotify();
    EXPECT_EQ(TakeEvents(), Codes{});
    // Exactly four intervals ahead: refill two intervals, then OnEndData.
    ds.writeCursor = 35280;
    const int64_t written = c->Ring().FramesWritten();
    c->DSNotify();
    EXPECT_EQ(TakeEvents(), Codes{kEventEndData});
    EXPECT_EQ(c->Ring().FramesWritten(), written + 8820);
    EXPECT_EQ(c->Ring().WriteOffset(), 105840u + 35280u);
}

TEST_F(Flow, NotifyRaisesStopPlayOnceEverythingHasPlayed) {
    ASSERT_EQ(c->StartPlay(), S_OK);
    ASSERT_EQ(Send(8000), S_OK);
    ds.playCursor = 8000;
    ds.writeCursor = 12000;
    TakeEvents();
    c->DSNotify();
    EXPECT_EQ(TakeEvents(), Codes{kEventStopPlay});
    // With more queued, OnStopPlay comes before the refill's OnEndData: a
    // block shorter than a frame counts no frame, so everything sent has
    // still played.
    ASSERT_EQ(Send(2), S_OK);
    ds.writeCursor = c->Ring().WriteOffset();  // nothing ahead of the write cursor
    c->DSNotify();
    EXPECT_EQ(TakeEvents(), (Codes{kEventStopPlay, kEventEndData}));
}

TEST_F(Flow, NotifyWithFailedCursorReadDoesNothing) {
    ASSERT_EQ(c->StartPlay(), S_OK);
    ASSERT_EQ(Send(200000), S_OK);
    ds.Fail(DsStep::GetCurrentPosition);
    const int64_t written = c->Ring().FramesWritten();
    TakeEvents();
    EXPECT_EQ(c->DSNotify(), S_OK);
    EXPECT_EQ(TakeEvents(), Codes{});
    EXPECT_EQ(c->Ring().FramesWritten(), written);
}

TEST_F(Flow, PartFramesAreCountedAlikeOnTheWayInAndIntoTheRing) {
    ASSERT_EQ(c->StartPlay(), S_OK);
    ASSERT_EQ(Send(10), S_OK);  // 2 frames counted, 2 frames written, 2 bytes over
    ASSERT_EQ(Send(6), S_OK);   // 1 frame counted; written later as 6 bytes: 1 frame
    ds.playCursor = 16;
    ds.writeCursor = 20;
    c->DSNotify();  // refills the 6 bytes: W = 3, S = 3 now
    EXPECT_EQ(c->Ring().FramesWritten(), c->Intake().FramesSent());
}

}  // namespace
