// The ring's policy: its decisions as tables (the mode a ring runs in, when
// the clock or the device's cursor tells of laps gone round unseen, when the
// device's cursor may be followed), and the ring writer's looks over a ring
// on the scripted DirectSound, its clock moved by hand.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "audio/output_device.h"
#include "audio/ring_policy.h"
#include "audio/ring_writer.h"
#include "support/fake_dsound.h"
#include "support/test_media.h"

using namespace tavel_test;

namespace {

constexpr DWORD kCdBytesPerSec = 176400;

TEST(RingPolicy, ModeTable) {
    struct Case {
        DWORD ringBytes;
        bool mixerRunsAlone;
        tavel::RingMode mode;
    };
    const Case cases[] = {
        {1764, true, tavel::RingMode::OnePass},        // 10 ms on Wine
        {1764, false, tavel::RingMode::ShortRing},     // 10 ms where the mixer waits for a ring
        {1768, true, tavel::RingMode::ShortRing},      // a frame more than a pass
        {3528, true, tavel::RingMode::ShortRing},      // 20 ms
        {17640, false, tavel::RingMode::ShortRing},    // 100 ms
        {17644, true, tavel::RingMode::Plain},         // a frame more
        {176400, true, tavel::RingMode::Plain},        // 1000 ms
    };
    for (const Case& k : cases)
        EXPECT_EQ(tavel::ChooseRingMode(k.ringBytes, kCdBytesPerSec, k.mixerRunsAlone), k.mode) << k.ringBytes;
    EXPECT_EQ(tavel::LooksFor(tavel::RingMode::OnePass, 10).everyMs, 2u);
    EXPECT_TRUE(tavel::LooksFor(tavel::RingMode::OnePass, 10).asNotification);
    EXPECT_EQ(tavel::LooksFor(tavel::RingMode::OnePass, 3).everyMs, 1u);
    EXPECT_EQ(tavel::LooksFor(tavel::RingMode::ShortRing, 20).everyMs, tavel::kStillLookMs);
    EXPECT_FALSE(tavel::LooksFor(tavel::RingMode::ShortRing, 20).asNotification);
    EXPECT_FALSE(tavel::LooksFor(tavel::RingMode::Plain, 1000).asNotification);
}

// The clock tells of laps when the time elapsed exceeds the cursor's way by
// at least a lap less one period, for rings of two periods and more; the
// device's laps are taken only where they fit the time.
TEST(RingPolicy, ClockLapsTable) {
    struct Case {
        double elapsedMs;
        DWORD movedBytes, ringBytes, laps;
    };
    const Case cases[] = {
        {10, 1764, 3528, 0},    // 20 ms ring, one pass in 10 ms
        {19.9, 0, 3528, 1},     // the cursor where it was, a lap's time later
        {9.9, 0, 3528, 0},      // less than a lap less a period
        {30, 1764, 3528, 1},    // a lap and a half
        {20, 1764, 3528, 0},    // one pass shown, two passes' time: within a period
        {50, 1764, 5292, 1},    // 30 ms ring: 40 ms unseen
        {34, 1764, 5292, 0},    // 24 ms unseen: less than a lap less a period
        {12, 0, 2116, 0},       // 12 ms ring: shorter than two periods, never
        {2000, 0, 176400, 2},   // a long ring, two laps
    };
    for (const Case& k : cases)
        EXPECT_EQ(tavel::ClockLaps(static_cast<uint64_t>(k.elapsedMs * 1000), k.movedBytes, k.ringBytes,
                                   kCdBytesPerSec),
                  k.laps)
            << k.elapsedMs << " ms, " << k.movedBytes << " of " << k.ringBytes;
    EXPECT_TRUE(tavel::LapsFitTime(1, 20000, 0, 3528, kCdBytesPerSec));
    EXPECT_TRUE(tavel::LapsFitTime(1, 10000, 0, 3528, kCdBytesPerSec));  // within a pass
    EXPECT_FALSE(tavel::LapsFitTime(1, 9000, 0, 3528, kCdBytesPerSec));
    EXPECT_FALSE(tavel::LapsFitTime(2, 25000, 1764, 3528, kCdBytesPerSec));
}
// The ratio of the device's bytes to the ring's is learnt from five ordinary
// looks (the middle one, so one look that missed a lap cannot teach it);
// then a device that moved on by about whole laps beyond the ring's cursor
// counts them, and one that differs from it by about half a ring counts none.
TEST(LapEstimator, CountsTheNearestWholeLapsOnceTheRatioIsLearnt) {
    constexpr DWORD kRing = 3528, kPass = 1764;  // a 20 ms ring, passes of 10 ms
    tavel::LapEstimator laps;
    // A look that missed a lap among the learning ones, and a look with no
    // ring movement (nothing to learn from).
    const DWORD learning[][2] = {{2 * kPass, kPass}, {6 * kPass, kPass}, {0, kPass}, {2 * kPass, 0},
                                 {2 * kPass, kPass}, {4 * kPass, 2 * kPass}, {2 * kPass, kPass}};
    for (const auto& look : learning) EXPECT_EQ(laps.MissedLaps(look[0], look[1], kRing), 0u);
    ASSERT_TRUE(laps.Learnt());
    struct Case {
        DWORD deviceMoved, ringMoved, laps;
    };
    const Case cases[] = {{2 * kPass, kPass, 0},          // one pass
                          {4 * kPass, 0, 1},              // two passes: a lap, the cursor where it was
                          {6 * kPass, kPass, 1},          // three passes: a lap and a half
                          {10 * kPass, kPass, 2},         // five passes
                          {2 * kPass + 4, kPass, 0},      // a frame more than a pass
                          {2 * kPass + 2 * kPass, kPass, 0},      // half a ring beyond: no whole lap
                          {2 * kPass + 3 * kPass, kPass, 1},      // a lap less a quarter ring: one
                          {2 * kPass + 3 * kPass - 8, kPass, 0},  // just short of that
                          {2 * kPass + 5 * kPass, kPass, 1},      // a lap and a quarter ring
                          {2, 0, 0}};
    for (const Case& k : cases)
        EXPECT_EQ(laps.MissedLaps(k.deviceMoved, k.ringMoved, kRing), k.laps)
            << k.deviceMoved << " " << k.ringMoved;
    laps.Reset();
    EXPECT_FALSE(laps.Learnt());
    EXPECT_EQ(laps.MissedLaps(4 * kPass, 0, kRing), 0u);
}

// The device's cursor is followed only once the first looks show it stepping
// with the ring's: five looks learn the ratio of their bytes, five more must
// agree within a quarter of the ring. A look where one moves and the other
// does not, or where they disagree, and it is never followed.
TEST(RingPolicy, FollowCheckTable) {
    constexpr DWORD kRing = 3528, kPass = 1764;
    struct Look {
        DWORD device, ring;
    };
    struct Case {
        const char* name;
        std::vector<Look> looks;
        tavel::FollowCheck::State state;
    };
    const std::vector<Look> wine(10, Look{2 * kPass, kPass});  // float: twice the ring's bytes
    std::vector<Look> wineThenLate = wine;
    wineThenLate.insert(wineThenLate.begin() + 7, Look{4 * kPass, 0});
    std::vector<Look> disagreeing = wine;
    disagreeing[7] = Look{3 * kPass + 40, kPass};  // more than a quarter ring off what the ratio says
    const Case cases[] = {
        {"wine", wine, tavel::FollowCheck::State::On},
        {"still_learning", std::vector<Look>(wine.begin(), wine.begin() + 9), tavel::FollowCheck::State::Learning},
        {"no_pass_looks_change_nothing", {{0, 0}, {0, 0}}, tavel::FollowCheck::State::Learning},
        {"smooth_device", {{700, 0}}, tavel::FollowCheck::State::Off},
        {"ring_moved_device_not", {{2 * kPass, kPass}, {0, kPass}}, tavel::FollowCheck::State::Off},
        {"a_late_look_while_confirming", wineThenLate, tavel::FollowCheck::State::Off},
        {"disagreeing", disagreeing, tavel::FollowCheck::State::Off},
    };
    for (const Case& k : cases) {
        tavel::FollowCheck check;
        check.Reset(true);
        for (const Look& l : k.looks) check.Observe(l.device, l.ring, kRing);
        EXPECT_EQ(check.Now(), k.state) << k.name;
    }
    tavel::FollowCheck impossible;
    impossible.Reset(false);
    impossible.Observe(2 * kPass, kPass, kRing);
    EXPECT_EQ(impossible.Now(), tavel::FollowCheck::State::Off);
}

const tavel::FormatRecord kPcm = MakeFormat(WAVE_FORMAT_PCM, 44100, 2, 16);

// A ring writer over a ring of the scripted DirectSound on a device whose
// mixer runs before any ring plays (Wine's: its primary buffer moves by
// itself until the ring plays), as the control primes and looks at it.
class RingLooks : public ::testing::Test {
protected:
    void Start(DWORD ringBytes, size_t queuedBytes) {
        tavel::ForgetPrimaryKindForTests();
        ds.primaryBufferBytes = 65536;
        ds.primaryCursor = 65536 - 5000;  // the device's cursor wraps during the test
        ASSERT_EQ(device.OpenDevice(nullptr, nullptr, kPcm.Wfx()), S_OK);
        writer.StartRun(ringBytes, kPcm);
        event.reset(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
        ASSERT_EQ(writer.CreateRingBuffer(device.DirectSound(), 10, event.get()), S_OK);
        TestBlock* b = MakeBlock(kPcm, queuedBytes, 7);
        ASSERT_EQ(blocks.QueueBlock(b->bytes.data(), static_cast<LONG>(queuedBytes),
                                    tavel::ComPtr<IDataBlock>(static_cast<IDataBlock*>(b))),
                  S_OK);
        b->Release();
        tavel::LookSchedule looks;
        ASSERT_EQ(writer.Prime(blocks, device, looks), S_OK);
        ASSERT_TRUE(ds.ring.playing);
        ds.playCursor = 0;
        ds.writeCursor = kPass;
    }
    void TearDown() override {
        writer.ReleaseRing();
        device.Close();
        blocks.ClearAndLetGo();
        tavel::ForgetPrimaryKindForTests();
    }
    // `passes` passes of Wine's mixer, `ms` milliseconds apart in all: the
    // device's cursor counts twice the ring's bytes (32-bit float).
    void Pass(int passes, double ms) {
        const DWORD ringBytes = static_cast<DWORD>(ds.ring.bytes.size());
        ds.primaryCursor += passes * 2 * kPass;
        ds.playCursor = (ds.playCursor + passes * kPass) % ringBytes;
        ds.writeCursor = (ds.playCursor + kPass) % ringBytes;
        ds.AdvanceMs(ms);
    }
    tavel::LookResult Look() { return writer.Look(tavel::LookKind::Notification, &device, &blocks); }

    static constexpr DWORD kPass = 1764;
    FakeDirectSound ds;
    tavel::OutputDevice device;
    tavel::RingWriter writer;
    tavel::BlockQueue blocks;
    tavel::UniqueHandle event;
};

// A short ring of two passes on Wine: once the device is followed, a look a
// pass late (the ring's cursor where it was, the device two passes on, 20 ms
// later) is a lap: all written has played, the ring is written again from
// the play cursor. The same readings after only 5 ms are none: the device's
// cursor is not believed against the clock. A device that started afresh
// tells nothing.
TEST_F(RingLooks, ALookThatMissedALapOfAFollowedShortRingIsALap) {
    Start(2 * kPass, 200000);
    ASSERT_EQ(writer.Mode(), tavel::RingMode::ShortRing);
    ASSERT_EQ(writer.Following(), tavel::FollowCheck::State::Learning);
    for (int i = 0; i < 10; ++i) {
        Pass(1, 10);
        Look();
        ASSERT_EQ(writer.FramesPlayed(), (i + 1) * kPass / 4) << i;
    }
    ASSERT_EQ(writer.Following(), tavel::FollowCheck::State::On);
    const int64_t before = writer.FramesPlayed();
    Pass(2, 20);  // a look a pass late: the cursor where it was
    Look();
    EXPECT_EQ(writer.FramesPlayed(), before + (2 * kPass - 4) / 4) << "the lap is counted: all that was written";
    EXPECT_EQ(writer.WriteOffset(), (ds.playCursor + 2 * kPass - 4) % (2 * kPass)) << "written again, full";
    EXPECT_EQ(writer.StaleFramesHeard(), 0);

    const int64_t at = writer.FramesPlayed();
    ds.primaryCursor += 4 * kPass;  // the device two passes on, but only 5 ms later
    ds.AdvanceMs(5);
    Look();
    EXPECT_EQ(writer.FramesPlayed(), at) << "no lap that the time does not fit";

    Pass(1, 10);
    Look();
    ds.primaryCursor -= 30000;  // started afresh: nothing is concluded
    ds.AdvanceMs(10);
    Look();
    EXPECT_EQ(writer.Following(), tavel::FollowCheck::State::On);
    Pass(2, 20);
    const int64_t beforeLap = writer.FramesPlayed();
    Look();
    EXPECT_EQ(writer.FramesPlayed(), beforeLap + (2 * kPass - 4) / 4) << "followed again from the new position";
}

// A look in the device's fall back just before a pass keeps the device's
// reading before it; the next look then measures the device's movement from
// there. A lap it tells of fits the time since that reading, not only the
// (shorter) time since the last look: it is taken (missed, the ring would
// play its last lap again).
TEST_F(RingLooks, TheDevicesMovementCountsFromItsLastForwardReading) {
    Start(2 * kPass, 200000);
    for (int i = 0; i < 10; ++i) {
        Pass(1, 10);
        Look();
    }
    ASSERT_EQ(writer.Following(), tavel::FollowCheck::State::On);
    const int64_t written = writer.FramesWritten();
    ds.primaryCursor -= 2 * kPass;  // falls back by a pass, 8 ms on: the reading before is kept
    ds.AdvanceMs(8);
    Look();
    ASSERT_LT(writer.FramesPlayed(), written);
    ds.primaryCursor += 2 * 2 * kPass + 2 * kPass;  // two passes on from the kept reading, 5.7 ms later
    ds.AdvanceMs(5.7);
    Look();
    EXPECT_EQ(writer.FramesPlayed(), written) << "the lap was not taken";
}

// With a 60 ms latency asked of the sound server, Wine mixes passes of 720
// frames (16.3 ms) round a 20 ms ring. While the device is still being
// learnt, a look 16 ms after the last that comes before the next pass (the
// ring's cursor where it was, the device's fallen back by a pass, or not
// moved) found no pass: no lap, nothing counted as played, nothing written
// again. A look as late whose device did move on is still told by the clock.
TEST_F(RingLooks, ALookBeforeTheNextOfLongerPassesIsNoLapWhileLearning) {
    constexpr DWORD kLongPass = 2880, kRing = 2 * kPass;
    Start(kRing, 200000);
    ASSERT_EQ(writer.Following(), tavel::FollowCheck::State::Learning);
    const auto longPass = [&](double ms) {
        ds.primaryCursor += 2 * kLongPass;
        ds.playCursor = (ds.playCursor + kLongPass) % kRing;
        ds.writeCursor = (ds.playCursor + kPass) % kRing;
        ds.AdvanceMs(ms);
    };
    longPass(16.3);
    Look();
    ASSERT_EQ(writer.FramesPlayed(), kLongPass / 4);
    const DWORD writeOffset = writer.WriteOffset();

    ds.primaryCursor -= 2 * kLongPass;  // in the fall back before the next pass, 16.1 ms on
    ds.AdvanceMs(16.1);
    Look();
    EXPECT_EQ(writer.FramesPlayed(), kLongPass / 4) << "no pass came: no lap";
    EXPECT_EQ(writer.WriteOffset(), writeOffset) << "not written again";
    EXPECT_EQ(writer.Underruns(), 0);

    ds.primaryCursor += 2 * kLongPass;  // back where it was, then the pass
    longPass(0.2);
    Look();
    const int64_t played = writer.FramesPlayed();
    ASSERT_GT(played, kLongPass / 4);
    ds.AdvanceMs(16);  // not moved at all
    Look();
    EXPECT_EQ(writer.FramesPlayed(), played) << "no pass came: no lap";
    EXPECT_EQ(writer.Underruns(), 0);
    EXPECT_EQ(writer.Following(), tavel::FollowCheck::State::Learning);

    const int64_t written = writer.FramesWritten();
    ds.primaryCursor += 2 * kLongPass;  // two passes, 32.6 ms: the ring's cursor 12.7 ms on, a lap by the clock
    longPass(32.6);
    ds.playCursor = (ds.playCursor + kLongPass) % kRing;
    ds.writeCursor = (ds.playCursor + kPass) % kRing;
    Look();
    EXPECT_EQ(writer.FramesPlayed(), written) << "all written counts as played";
}

// A look three passes after the last round a full ring of two passes: the
// device played the ring whole and one pass of it again. That pass is
// counted as stale audio heard; the frames played are still the frames
// written, and nothing is counted twice.
TEST_F(RingLooks, APassPlayedAgainIsCountedAsStale) {
    Start(2 * kPass, 200000);
    for (int i = 0; i < 10; ++i) {
        Pass(1, 10);
        Look();
    }
    ASSERT_EQ(writer.Following(), tavel::FollowCheck::State::On);
    ASSERT_EQ(writer.UnplayedBytes(ds.playCursor), 2 * kPass - 4) << "kept full";
    const int64_t before = writer.FramesPlayed();
    Pass(3, 30);
    Look();
    EXPECT_EQ(writer.FramesPlayed(), before + (2 * kPass - 4) / 4);
    EXPECT_EQ(writer.StaleFramesHeard(), kPass / 4) << "the third pass played the first again";
    EXPECT_EQ(writer.Underruns(), 1);
}

// A look later than the ring lasts whose readings contradict each other:
// the ring's cursor a pass on, the followed device's exactly where the last
// look read it. One pass or a lap and a pass may have played; no lap is
// taken (that would drop what waits to play), the pass is counted as
// played, and the frames the look could not judge are counted as unsure.
// Readings that agree (the device a pass on too, or neither moving) leave
// nothing unsure.
TEST_F(RingLooks, ALateLookWhoseReadingsContradictEachOtherCountsWhatItCannotJudge) {
    struct Case {
        const char* name;
        int ringPasses;    // the ring's cursor moves this many passes
        int devicePasses;  // the device's this many
        double ms;
        int64_t unsure;
    };
    const Case cases[] = {
        {"ring_a_pass_on_device_still", 1, 0, 20.5, kPass / 4 + 1},
        {"both_a_pass_on", 1, 1, 20.5, 0},
        {"neither_moved", 0, 0, 20.5, 0},
        {"ring_a_pass_on_device_still_in_time", 1, 0, 12, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Start(2 * kPass, 200000);
        for (int i = 0; i < 10; ++i) {
            Pass(1, 10);
            Look();
        }
        ASSERT_EQ(writer.Following(), tavel::FollowCheck::State::On);
        const int64_t before = writer.FramesPlayed();
        ds.primaryCursor += k.devicePasses * 2 * kPass;
        ds.playCursor = (ds.playCursor + k.ringPasses * kPass) % (2 * kPass);
        ds.writeCursor = (ds.playCursor + kPass) % (2 * kPass);
        ds.AdvanceMs(k.ms);
        Look();
        EXPECT_EQ(writer.FramesPlayed(), before + k.ringPasses * kPass / 4) << "no lap taken";
        EXPECT_EQ(writer.UnsureFrames(), k.unsure);
        TearDown();
    }
}

// A ring one pass of the device plays round whole: each pass is told by the
// device's cursor with the ring's where it stood; a step back (the device
// drains between passes) or no pass is none.
TEST_F(RingLooks, APassOfAOnePassRingIsToldByTheDevice) {
    Start(kPass, 200000);
    ASSERT_EQ(writer.Mode(), tavel::RingMode::OnePass);
    ds.writeCursor = kPass / 2;
    const int64_t written = writer.FramesWritten();
    Look();
    EXPECT_EQ(writer.FramesPlayed(), 0) << "no pass yet";
    ds.primaryCursor += 2 * kPass;  // a pass, across the device's end
    ds.AdvanceMs(10);
    Look();
    EXPECT_EQ(writer.FramesPlayed(), written) << "the pass played all that was written";
    const int64_t refilled = writer.FramesWritten();
    ds.primaryCursor -= kPass;  // drained, no pass
    ds.AdvanceMs(2);
    Look();
    EXPECT_EQ(writer.FramesPlayed(), written);
    ds.AdvanceMs(2);
    Look();
    EXPECT_EQ(writer.FramesPlayed(), written);
    ds.primaryCursor += 3 * kPass;
    ds.AdvanceMs(6);
    Look();
    EXPECT_EQ(writer.FramesPlayed(), refilled);
    EXPECT_EQ(writer.StaleFramesHeard(), 0);
}

// Two passes of the device between two looks round a ring of one pass (its
// mixer caught up after it was held up): the ring played what it held
// twice, and the second time is counted as heard again, once.
TEST_F(RingLooks, TwoPassesOfAOnePassRingBetweenLooksCountOneHeardAgain) {
    Start(kPass, 200000);
    ASSERT_EQ(writer.Mode(), tavel::RingMode::OnePass);
    for (int i = 0; i < 3; ++i) {
        ds.primaryCursor += 2 * kPass;
        ds.AdvanceMs(10);
        Look();
    }
    ASSERT_EQ(writer.StaleFramesHeard(), 0);
    const int64_t written = writer.FramesWritten();
    ds.primaryCursor += 4 * kPass;
    ds.AdvanceMs(14);
    Look();
    EXPECT_EQ(writer.FramesPlayed(), written) << "what was written played";
    EXPECT_EQ(writer.StaleFramesHeard(), kPass / 4) << "and was heard once more";
    ds.primaryCursor += 2 * kPass;
    ds.AdvanceMs(10);
    Look();
    EXPECT_EQ(writer.StaleFramesHeard(), kPass / 4) << "one pass is none again";
}

}  // namespace
