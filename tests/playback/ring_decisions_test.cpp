// What the ring decides, shown where a rule taken from one platform would
// go wrong on another: the mode comes from the ring that exists, not from a
// setting read again; a device cursor that moves unlike the ring's tells of
// no laps; after a lap, writing resumes where the device will still take
// it; a host reading the position changes nothing; a long ring is topped up
// one write per notification.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "events/event_codes.h"
#include "support/device_model.h"
#include "support/playback_fixture.h"

using namespace tavel_test;

namespace {

using RingDecisions = PlaybackTest;

// DSBufferSize changed between StartPlay and the first block: the ring is
// the one StartPlay sized, and it runs as that ring. A 1000 ms ring made
// before DSBufferSize 10 is a long ring (one write of two intervals at a
// notification, no OnStopPlay storm while it plays out); a 20 ms ring made
// before DSBufferSize 1000 is kept full at every look.
TEST_F(RingDecisions, TheModeIsTheRingsNotTheSettingsAfterStartPlay) {
    ASSERT_EQ(c->put_DSBufferSize(1000), S_OK);
    ASSERT_EQ(c->StartPlay(), S_OK);
    ASSERT_EQ(c->put_DSBufferSize(10), S_OK);
    ASSERT_EQ(Send(100000), S_OK);
    ASSERT_EQ(c->Ring().BufferBytes(), 176400u);
    EXPECT_EQ(c->Ring().WriteOffset(), 35280u) << "pre-filled with two intervals";
    // A notification at each interval: never more than two intervals written
    // at one (a ring one pass plays round whole would be filled whole).
    for (DWORD play = 17640; play <= 176400; play += 17640) {
        const DWORD before = c->Ring().WriteOffset();
        ds.playCursor = play % 176400;
        ds.writeCursor = (play + 7056) % 176400;
        c->DSNotify();
        EXPECT_LE((c->Ring().WriteOffset() + 176400 - before) % 176400, 35280u) << "at " << play;
    }
    EXPECT_EQ(c->Ring().FramesWritten(), 25000);
    c->StopPlay();

    ASSERT_EQ(c->put_DSBufferSize(20), S_OK);
    ASSERT_EQ(c->StartPlay(), S_OK);
    ASSERT_EQ(c->put_DSBufferSize(1000), S_OK);
    ASSERT_EQ(Send(40000), S_OK);
    ASSERT_EQ(c->Ring().BufferBytes(), 3528u);
    ds.playCursor = 1764;
    ds.writeCursor = 3528 - 4;
    c->DSNotify();
    EXPECT_EQ(c->Ring().UnplayedBytes(ds.playCursor), 3528u - 4) << "a short ring is kept full";
}

// A device cursor that moves smoothly with the clock beside a ring cursor
// that moves in 10 ms steps (the Windows audio engine): looks between steps
// must not be taken for laps. The 12 ms ring counts no more than was heard
// and keeps what is queued; the 10 ms ring does not count 100 ms of passes
// that never played.
TEST(RingDecisionsOnWindows, ASmoothDeviceCursorTellsOfNoLaps) {
    for (const LONG ringMs : {10, 12}) {
        SCOPED_TRACE(ringMs);
        tavel::SuppressWorkerThreads(true);
        {
            FakeDirectSound ds;
            tavel::CComObject<CRIRevuvu2>* c = nullptr;
            ASSERT_EQ(CreateControl(&c), S_OK);
            DeviceModel model(ds, kWindows10ms, 176400, 4);
            c->put_DSBufferSize(ringMs);
            ASSERT_EQ(c->StartPlay(), S_OK);
            TestBlock* b = MakeBlock(MakeFormat(WAVE_FORMAT_PCM, 44100, 2, 16), 400000, 3);
            ASSERT_EQ(c->SendData(static_cast<IDataBlock*>(b)), S_OK);
            b->Release();
            const uint64_t start = ds.nowUs;
            const DWORD queuedAtStart = c->Intake().Blocks().QueuedBytes();
            // Looks every 2.5 ms, between and at the engine's steps.
            for (uint64_t t = start + 2500; t <= start + 100000; t += 2500) {
                model.RunUntil(t);
                c->DSNotify();
                LONGLONG played = 0;
                c->get_CurrentSample(&played);
                EXPECT_LE(played, static_cast<LONGLONG>((t - start) * 441 / 10000 + 441))
                    << "more counted than 100 ms could play";
            }
            EXPECT_LE(c->Ring().FramesPlayed(), 4410 + 441);
            EXPECT_GE(c->Intake().Blocks().QueuedBytes() + c->Ring().FramesWritten() * 4, queuedAtStart)
                << "queued audio was dropped";
            c->StopPlay();
            ReleaseLast(c);
        }
        tavel::SuppressWorkerThreads(false);
    }
}

// A look that came a lap late on the documented platform: everything
// written has played, and the device has taken the bytes up to its write
// cursor already. Writing resumes at the write cursor, so no new audio is
// written where it would not be heard: every frame after the late look is
// heard, and CurrentSample is what was heard.
TEST(RingDecisionsOnWindows, AfterALateLookWritingResumesWhereTheDeviceWillTakeIt) {
    tavel::SuppressWorkerThreads(true);
    {
        FakeDirectSound ds;
        tavel::CComObject<CRIRevuvu2>* c = nullptr;
        ASSERT_EQ(CreateControl(&c), S_OK);
        DeviceModel model(ds, kWindows10ms, 176400, 4);
        c->put_DSBufferSize(40);
        c->put_RequestInterval(-1);
        ASSERT_EQ(c->StartPlay(), S_OK);
        // Frame n holds n + 1.
        TestBlock* b = MakeBlock(MakeFormat(WAVE_FORMAT_PCM, 44100, 2, 16), 4 * 20000, 0);
        for (uint32_t i = 0; i < 20000; ++i) {
            const uint32_t v = i + 1;
            std::memcpy(&b->bytes[4 * i], &v, 4);
        }
        ASSERT_EQ(c->SendData(static_cast<IDataBlock*>(b)), S_OK);
        b->Release();
        const uint64_t start = ds.nowUs;
        uint64_t t = start;
        auto lookEvery10ms = [&](int looks) {
            for (int i = 0; i < looks; ++i) {
                t += 10000;
                model.RunUntil(t + 200);
                c->DSNotify();
            }
        };
        lookEvery10ms(10);
        t += 55000;  // a look 55 ms late: longer than the 40 ms ring
        model.RunUntil(t);
        c->DSNotify();
        lookEvery10ms(30);
        // Every frame up to the last one heard was heard (what the device
        // played again at the late look aside): none written where the
        // device had already taken the ring.
        std::vector<bool> heard(20001, false);
        uint32_t last = 0;
        for (uint32_t v : model.Heard()) {
            if (v == 0 || v > 20000) continue;
            heard[v] = true;
            last = std::max(last, v);
        }
        ASSERT_GT(last, 2000u);
        uint32_t holes = 0;
        for (uint32_t v = 1; v <= last; ++v) holes += !heard[v];
        EXPECT_EQ(holes, 0u) << "frames never heard";
        EXPECT_EQ(c->Ring().FramesPlayed(), static_cast<int64_t>(last)) << "CurrentSample is what was heard";
        c->StopPlay();
        ReleaseLast(c);
    }
    tavel::SuppressWorkerThreads(false);
}

// A host that reads CurrentSample of a short ring while the device's cursor
// tells of a pass (Wine's primary two passes on, the ring's cursor where it
// was): the count may come up to date, but nothing queued is silenced or
// dropped, and the next look of the control's own decides.
TEST_F(RingDecisions, APositionReadNeverSilencesTheRing) {
    ds.primaryBufferBytes = 65536;
    c->put_DSBufferSize(20);
    ASSERT_EQ(c->StartPlay(), S_OK);
    ASSERT_EQ(Send(40000, 9), S_OK);
    const DWORD ringBytes = c->Ring().BufferBytes();
    for (int pass = 1; pass <= 12; ++pass) {  // the device is learnt and followed
        ds.primaryCursor += 2 * 1764;
        ds.playCursor = (ds.playCursor + 1764) % ringBytes;
        ds.writeCursor = (ds.playCursor + 1764) % ringBytes;
        ds.AdvanceMs(10);
        c->DSNotify();
    }
    const std::vector<BYTE> before = ds.ring.bytes;
    const int64_t written = c->Ring().FramesWritten();
    const DWORD queued = c->Intake().Blocks().QueuedBytes();
    ds.primaryCursor += 4 * 1764;  // two passes by the device's cursor; the ring's shows none
    for (int i = 0; i < 3; ++i) {
        LONGLONG v = 0;
        c->get_CurrentSample(&v);
        double ms = 0;
        c->get_CurrentTime(&ms);
    }
    EXPECT_EQ(ds.ring.bytes, before) << "a position read changed the ring";
    EXPECT_EQ(c->Ring().FramesWritten(), written);
    EXPECT_EQ(c->Intake().Blocks().QueuedBytes(), queued);
}

// A long ring, as flow control tops it up: one write of at most two
// intervals at a notification, once four or fewer are ahead of the write
// cursor. A second ring at the first notification writes 35280 bytes (two
// intervals), and OnEndData follows eight of the first twelve notifications.
TEST_F(RingDecisions, ALongRingIsToppedUpOneWriteANotification) {
    ASSERT_EQ(c->StartPlay(), S_OK);
    ASSERT_EQ(Send(800000), S_OK);
    ASSERT_EQ(c->Ring().WriteOffset(), 35280u);
    TakeEvents();
    int endDatas = 0;
    for (int n = 1; n <= 12; ++n) {
        const DWORD before = c->Ring().WriteOffset();
        ds.playCursor = (17640u * n) % 176400;
        ds.writeCursor = (ds.playCursor + 7056) % 176400;
        c->DSNotify();
        const DWORD wrote = (c->Ring().WriteOffset() + 176400 - before) % 176400;
        if (n == 1) {
            EXPECT_EQ(wrote, 35280u) << "the first notification's write";
        }
        EXPECT_LE(wrote, 35280u) << "notification " << n;
        for (LONG code : TakeEvents()) endDatas += code == tavel::kEventEndData;
    }
    EXPECT_EQ(endDatas, 8);
}

}  // namespace
