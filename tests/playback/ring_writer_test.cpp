// The ring-buffer writer and the play-position accounting: the worked
// examples to the byte, wraps, failed locks, and the pure ring arithmetic.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "audio/ring_math.h"
#include "support/control_internals.h"
#include "support/playback_fixture.h"

using namespace tavel_test;

namespace {

TEST(RingMath, Table) {
    EXPECT_EQ(tavel::NotifyIntervalBytes(176400, 10, 4), 17640u);
    EXPECT_EQ(tavel::NotifyIntervalBytes(29371, 10, 2), 2936u);
    EXPECT_EQ(tavel::NotifyIntervalBytes(36, 10, 4), 0u);
    EXPECT_EQ(tavel::NotifyIntervalBytes(176400, 0, 4), 0u);
    EXPECT_EQ(tavel::PlayedDeltaBytes(10000, 27640, 176400), 17640);
    EXPECT_EQ(tavel::PlayedDeltaBytes(170000, 6000, 176400), 12400);
    EXPECT_EQ(tavel::PlayedDeltaBytes(5000, 5000, 176400), 0);
    // The worked example: the bytes just played, 4096 behind the cursor.
    tavel::ClearPlan p = tavel::PlanPlayedClear(10000, 27640, 176400, 0);
    ASSERT_EQ(p.parts, 1);
    EXPECT_EQ(p.part[0].offset, 5904u);
    EXPECT_EQ(p.part[0].bytes, 17640u);
    // Near the start of the ring the region wraps back to its end.
    p = tavel::PlanPlayedClear(1000, 3000, 176400, 0);
    ASSERT_EQ(p.parts, 1);
    EXPECT_EQ(p.part[0].offset, 176400u - 3096u);
    EXPECT_EQ(p.part[0].bytes, 2000u);
    p = tavel::PlanPlayedClear(1000, 5000, 176400, 0);
    ASSERT_EQ(p.parts, 2);
    EXPECT_EQ(p.part[0].offset, 176400u - 3096u);
    EXPECT_EQ(p.part[0].bytes, 3096u);
    EXPECT_EQ(p.part[1].offset, 0u);
    EXPECT_EQ(p.part[1].bytes, 904u);
    // A cursor that wrapped still clears what it played.
    p = tavel::PlanPlayedClear(170000, 6000, 176400, 0);
    ASSERT_EQ(p.parts, 2);
    EXPECT_EQ(p.part[0].offset, 165904u);
    EXPECT_EQ(p.part[0].bytes, 10496u);
    EXPECT_EQ(p.part[1].offset, 0u);
    EXPECT_EQ(p.part[1].bytes, 1904u);
    EXPECT_EQ(tavel::PlanPlayedClear(6000, 6000, 176400, 0).parts, 0);
    // Bytes written ahead for the coming lap are never cleared: with 14000
    // unplayed bytes in a 17640-byte ring only 17640 - 14000 - 4096 < 0 is free.
    EXPECT_EQ(tavel::PlanPlayedClear(0, 1764, 17640, 14000).parts, 0);
    p = tavel::PlanPlayedClear(0, 1764, 17640, 12000);
    ASSERT_EQ(p.parts, 1);
    EXPECT_EQ(p.part[0].offset, 1764u + 17640u - 5640u);  // the farthest byte is 17640 - 12000 behind
    EXPECT_EQ(p.part[0].bytes, 5640u - 4096u);
    // A ring too short for 4096 bytes trails by a quarter of itself: 441 of 1764.
    EXPECT_EQ(tavel::ClearLagBytes(176400), 4096u);
    EXPECT_EQ(tavel::ClearLagBytes(16384), 4096u);
    EXPECT_EQ(tavel::ClearLagBytes(4060), 1015u);
    EXPECT_EQ(tavel::ClearLagBytes(1764), 441u);
    p = tavel::PlanPlayedClear(0, 176, 1764, 0);
    ASSERT_EQ(p.parts, 1);
    EXPECT_EQ(p.part[0].offset, 176u + 1764u - 441u - 176u);
    EXPECT_EQ(p.part[0].bytes, 176u);
    // With nothing of ours left to play, all but the trailing bytes is old
    // audio, cleared whatever the cursor did (here it came round a whole lap).
    p = tavel::PlanPlayedClear(176, 176, 1764, 0, true);
    ASSERT_EQ(p.parts, 1);
    EXPECT_EQ(p.part[0].offset, 176u);
    EXPECT_EQ(p.part[0].bytes, 1764u - 441u);
    // Up to the cursor, no trailing distance: what was just played, all of
    // it, and only what is not still to play; nothing when the cursor stands;
    // with nothing left to play, the whole ring from the cursor.
    p = tavel::PlanPlayedClear(1764, 3528, 7056, 0, false, true);
    ASSERT_EQ(p.parts, 1);
    EXPECT_EQ(p.part[0].offset, 1764u);
    EXPECT_EQ(p.part[0].bytes, 1764u);
    p = tavel::PlanPlayedClear(1764, 3528, 7056, 6000, false, true);
    ASSERT_EQ(p.parts, 1);
    EXPECT_EQ(p.part[0].offset, 3528u - 1056u);
    EXPECT_EQ(p.part[0].bytes, 1056u);
    EXPECT_EQ(tavel::PlanPlayedClear(3528, 3528, 7056, 1764, false, true).parts, 0);
    p = tavel::PlanPlayedClear(3528, 3528, 176400, 0, true, true);
    ASSERT_EQ(p.parts, 2);
    EXPECT_EQ(p.part[0].offset, 3528u);
    EXPECT_EQ(p.part[0].bytes + p.part[1].bytes, 176400u);
    p = tavel::PlanPlayedClear(1000, 1500, 1764, 0, true);
    ASSERT_EQ(p.parts, 2);
    EXPECT_EQ(p.part[0].offset, 1500u);
    EXPECT_EQ(p.part[0].bytes, 264u);
    EXPECT_EQ(p.part[1].offset, 0u);
    EXPECT_EQ(p.part[1].bytes, 1764u - 441u - 264u);
    // A ring long enough for the full trailing distance clears only what was
    // just played, dry or not: a look costs what the cursor moved.
    p = tavel::PlanPlayedClear(10000, 27640, 176400, 0, true);
    ASSERT_EQ(p.parts, 1);
    EXPECT_EQ(p.part[0].offset, 5904u);
    EXPECT_EQ(p.part[0].bytes, 17640u);
    EXPECT_EQ(tavel::PlanPlayedClear(6000, 6000, 176400, 0, true).parts, 0);
    EXPECT_EQ(tavel::RingDistanceBytes(20000, 50000, 176400), 30000u);
    EXPECT_EQ(tavel::RingDistanceBytes(170000, 1000, 176400), 7400u);
    EXPECT_EQ(tavel::RingDistanceBytes(20000, 20000, 176400), 0u);
    const tavel::WriteSplit s = tavel::SplitWrite(170000, 10000, 176400);
    EXPECT_EQ(s.first, 6400u);
    EXPECT_EQ(s.second, 3600u);
    EXPECT_EQ(tavel::AdvanceOffset(170000, 6400, 176400), 0u);
}

class RingWriter : public PlaybackTest {
protected:
    // Starts a run whose ring exists and whose queue is empty again.
    void StartWithRing() {
        ASSERT_EQ(c->StartPlay(), S_OK);
        ASSERT_EQ(Send(400, 200), S_OK);
        ASSERT_TRUE(c->Intake().Blocks().Empty());
        firstLock = ds.locks.size();
    }
    void Queue(size_t bytes, BYTE seed) {
        TestBlock* b = MakeBlock(MakeFormat(WAVE_FORMAT_PCM, 44100, 2, 16), bytes, seed);
        ASSERT_EQ(c->Intake().Blocks().QueueBlock(b->bytes.data(), static_cast<LONG>(bytes),
                                                  tavel::ComPtr<IDataBlock>(static_cast<IDataBlock*>(b))),
                  S_OK);
        b->Release();
    }
    // Moves the write offset to `offset` as a ring that ran dry does: the
    // play cursor passes everything written and the writer catches up with
    // the write cursor. Locks from here on are the test's.
    void CatchUpTo(DWORD offset) {
        ds.playCursor = offset - 7000;
        ds.writeCursor = offset;
        c->Ring().UpdatePlayPosition();
        ASSERT_EQ(c->Ring().WriteOffset(), offset);
        firstLock = ds.locks.size();
    }
    size_t firstLock = 0;
};

TEST_F(RingWriter, FirstBlockPrefillsTwoIntervals) {
    ASSERT_EQ(c->StartPlay(), S_OK);
    ASSERT_EQ(Send(100000, 3), S_OK);
    EXPECT_EQ(c->Ring().FramesWritten(), 8820);
    EXPECT_EQ(c->Intake().Blocks().QueuedBytes(), 64720u);
    ASSERT_EQ(c->Intake().Blocks().Count(), 1);
    EXPECT_EQ(c->Intake().Blocks().At(0).remaining, 64720);
    EXPECT_EQ(c->Ring().WriteOffset(), 35280u);
    double duration = 0;
    c->get_BufferDuration(&duration);
    EXPECT_DOUBLE_EQ(duration, 64720.0 * 1000.0 / 4 / 44100);
}

TEST_F(RingWriter, WholeBlockThenPartOfTheNext) {
    StartWithRing();
    const DWORD start = c->Ring().WriteOffset();
    Queue(1000, 11);
    Queue(50000, 22);
    c->Ring().WriteRingBuffer(c->Intake().Blocks());
    const auto locks = ds.LocksSince(firstLock);
    ASSERT_EQ(locks.size(), 2u);
    EXPECT_EQ(locks[0].offset, start);
    EXPECT_EQ(locks[0].bytes, 1000u);
    EXPECT_EQ(locks[1].offset, start + 1000);
    EXPECT_EQ(locks[1].bytes, 34280u);
    ASSERT_EQ(c->Intake().Blocks().Count(), 1);
    EXPECT_EQ(c->Intake().Blocks().At(0).remaining, 50000 - 34280);
    EXPECT_EQ(c->Intake().Blocks().QueuedBytes(), 15720u);
    for (size_t i = 0; i < 1000; ++i) ASSERT_EQ(ds.ring.bytes[start + i], PatternByte(11, i));
    for (size_t i = 0; i < 34280; ++i) ASSERT_EQ(ds.ring.bytes[start + 1000 + i], PatternByte(22, i));
}

TEST_F(RingWriter, WrapSplitsAtTheEnd) {
    StartWithRing();
    CatchUpTo(170000);
    Queue(10000, 5);
    c->Ring().WriteRingBuffer(c->Intake().Blocks());
    const auto locks = ds.LocksSince(firstLock);
    ASSERT_EQ(locks.size(), 2u);
    EXPECT_EQ(locks[0].offset, 170000u);
    EXPECT_EQ(locks[0].bytes, 6400u);
    EXPECT_EQ(locks[1].offset, 0u);
    EXPECT_EQ(locks[1].bytes, 3600u);
    EXPECT_EQ(c->Ring().WriteOffset(), 3600u);
    for (size_t i = 0; i < 6400; ++i) ASSERT_EQ(ds.ring.bytes[170000 + i], PatternByte(5, i));
    for (size_t i = 0; i < 3600; ++i) ASSERT_EQ(ds.ring.bytes[i], PatternByte(5, 6400 + i));
    EXPECT_TRUE(c->Intake().Blocks().Empty());
}

TEST_F(RingWriter, FailedFirstLockChangesNothing) {
    StartWithRing();
    Queue(8000, 5);
    const int64_t written = c->Ring().FramesWritten();
    const DWORD offset = c->Ring().WriteOffset();
    ds.lockHook = [](const LockCall&) { return DSERR_BUFFERLOST; };
    c->Ring().WriteRingBuffer(c->Intake().Blocks());
    EXPECT_EQ(c->Ring().FramesWritten(), written);
    EXPECT_EQ(c->Ring().WriteOffset(), offset);
    EXPECT_EQ(c->Intake().Blocks().QueuedBytes(), 8000u);
    EXPECT_EQ(c->Intake().Blocks().At(0).remaining, 8000);
}

TEST_F(RingWriter, FailedSecondLockKeepsWhatReachedTheRing) {
    StartWithRing();
    CatchUpTo(170000);
    const int64_t written = c->Ring().FramesWritten();
    Queue(10000, 5);
    ds.lockHook = [](const LockCall& l) { return l.offset == 0 ? DSERR_BUFFERLOST : DS_OK; };
    c->Ring().WriteRingBuffer(c->Intake().Blocks());
    // The 6400 bytes at the end of the ring count as written; only the
    // rest is written later, from where the ring continues.
    EXPECT_EQ(c->Ring().WriteOffset(), 0u);
    EXPECT_EQ(c->Ring().FramesWritten(), written + 1600);
    EXPECT_EQ(c->Intake().Blocks().At(0).remaining, 3600);
    EXPECT_EQ(c->Intake().Blocks().QueuedBytes(), 3600u);
    ds.lockHook = nullptr;
    c->Ring().WriteRingBuffer(c->Intake().Blocks());
    EXPECT_EQ(c->Ring().FramesWritten(), written + 2500);
    for (size_t i = 0; i < 3600; ++i) ASSERT_EQ(ds.ring.bytes[i], PatternByte(5, 6400 + i));
    EXPECT_EQ(c->Ring().WriteOffset(), 3600u);
}

TEST_F(RingWriter, PlayPositionWorkedExamples) {
    ASSERT_EQ(c->StartPlay(), S_OK);
    ASSERT_EQ(Send(800000, 7), S_OK);
    // Written more than a lap ahead (the writer never looks at the play
    // cursor), so nothing runs dry; the write offset is back at 35280.
    for (int i = 0; i < 5; ++i) c->Ring().WriteRingBuffer(c->Intake().Blocks());
    ASSERT_EQ(c->Ring().FramesWritten(), 6 * 8820);
    ASSERT_EQ(c->Ring().WriteOffset(), 35280u);
    ds.playCursor = 10000;
    ds.writeCursor = 17000;
    c->Ring().UpdatePlayPosition();
    ASSERT_EQ(c->Ring().LastPlayCursor(), 10000u);
    const size_t first = ds.locks.size();
    std::fill(ds.ring.bytes.begin(), ds.ring.bytes.end(), BYTE(0x77));
    ds.playCursor = 27640;
    ds.writeCursor = 27640 + 7000;
    const int64_t before = c->Ring().FramesPlayed();
    c->Ring().UpdatePlayPosition();
    EXPECT_EQ(c->Ring().FramesPlayed(), before + 4410);
    EXPECT_EQ(c->Ring().LastPlayCursor(), 27640u);
    auto locks = ds.LocksSince(first);
    ASSERT_EQ(locks.size(), 1u);
    EXPECT_EQ(locks[0].offset, 5904u);
    EXPECT_EQ(locks[0].bytes, 17640u);
    EXPECT_EQ(ds.ring.bytes[5903], 0x77);
    EXPECT_EQ(ds.ring.bytes[5904], 0);
    EXPECT_EQ(ds.ring.bytes[23543], 0);
    EXPECT_EQ(ds.ring.bytes[23544], 0x77);

    // On round to 170000, then across the end of the ring.
    ds.playCursor = 170000;
    ds.writeCursor = 600;
    c->Ring().UpdatePlayPosition();
    ASSERT_EQ(c->Ring().LastPlayCursor(), 170000u);
    const int64_t beforeWrap = c->Ring().FramesPlayed();
    ds.playCursor = 6000;
    ds.writeCursor = 13000;
    const size_t second = ds.locks.size();
    c->Ring().UpdatePlayPosition();
    EXPECT_EQ(c->Ring().FramesPlayed(), beforeWrap + 3100);
    // Across the wrap the played bytes are cleared too, in two parts, so the
    // end of a lap never keeps stale audio.
    locks = ds.LocksSince(second);
    ASSERT_EQ(locks.size(), 2u);
    EXPECT_EQ(locks[0].offset, 165904u);
    EXPECT_EQ(locks[0].bytes, 10496u);
    EXPECT_EQ(locks[1].offset, 0u);
    EXPECT_EQ(locks[1].bytes, 1904u);
}

TEST_F(RingWriter, DryRingHoldsPositionAtWrittenAndCatchesUp) {
    ASSERT_EQ(c->StartPlay(), S_OK);
    ASSERT_EQ(Send(4000), S_OK);  // 1000 frames written
    ds.playCursor = 40000;        // played far past the data
    ds.writeCursor = 47000;
    LONGLONG sample = 0;
    c->get_CurrentSample(&sample);
    EXPECT_EQ(sample, 1000);
    EXPECT_EQ(c->Ring().WriteOffset(), 47000u);
}

TEST_F(RingWriter, FailedCursorReadChangesNothing) {
    ASSERT_EQ(c->StartPlay(), S_OK);
    ASSERT_EQ(Send(40000), S_OK);
    ds.playCursor = 8000;
    ds.Fail(DsStep::GetCurrentPosition);
    LONGLONG sample = -1;
    c->get_CurrentSample(&sample);
    EXPECT_EQ(sample, 0);
    EXPECT_EQ(c->Ring().LastPlayCursor(), 0u);
}

TEST_F(RingWriter, PositionsBeforeDataAndTimeUnits) {
    ASSERT_EQ(c->StartPlay(), S_OK);
    LONGLONG sample = -1;
    double time = -1;
    c->get_CurrentSample(&sample);
    c->get_CurrentTime(&time);
    EXPECT_EQ(sample, 0);
    EXPECT_EQ(time, 0.0);
    // Two intervals go into the ring; a second's worth stays queued.
    ASSERT_EQ(Send(176400 + 35280), S_OK);
    ASSERT_EQ(c->Intake().Blocks().QueuedBytes(), 176400u);
    c->get_BufferDuration(&time);
    EXPECT_DOUBLE_EQ(time, 1000.0);
    // All of it written, then played up to 44100 frames in two looks.
    for (int i = 0; i < 5; ++i) c->Ring().WriteRingBuffer(c->Intake().Blocks());
    ASSERT_EQ(c->Ring().FramesWritten(), 8820 + 44100);
    ds.playCursor = 100000;
    ds.writeCursor = 107000;
    c->Ring().UpdatePlayPosition();
    ds.playCursor = 0;
    ds.writeCursor = 7000;
    c->get_CurrentTime(&time);
    EXPECT_EQ(c->Ring().FramesPlayed(), 44100);
    EXPECT_DOUBLE_EQ(time, 1000.0);
}

}  // namespace

namespace {

TEST_F(RingWriter, ShortRingIsPrefilledBeyondTwoIntervals) {
    // A 100 ms ring: two intervals are 20 ms, gone before the first
    // notification under a real device (which takes 10 ms or more per
    // pass); it gets all it holds, up to 100 ms, but the frame under the
    // play cursor.
    c->put_DSBufferSize(100);
    ASSERT_EQ(c->StartPlay(), S_OK);
    ASSERT_EQ(Send(88200, 4), S_OK);
    EXPECT_EQ(c->Ring().NotifyBytes(), 1764u);
    EXPECT_EQ(c->Ring().WriteOffset(), 17640u - 4);
    EXPECT_EQ(c->Ring().FramesWritten(), (17640 - 4) / 4);
    for (size_t i = 0; i < 17636; ++i) ASSERT_EQ(ds.ring.bytes[i], PatternByte(4, i)) << i;
    for (size_t i = 17636; i < 17640; ++i) ASSERT_EQ(ds.ring.bytes[i], 0) << i;
    // A first block smaller than that is written whole.
    c->StopPlay();
    ASSERT_EQ(c->StartPlay(), S_OK);
    ASSERT_EQ(Send(6000, 4), S_OK);
    EXPECT_EQ(c->Ring().WriteOffset(), 6000u);
    EXPECT_TRUE(c->Intake().Blocks().Empty());
    // A ring longer than 100 ms gets 100 ms.
    c->StopPlay();
    c->put_DSBufferSize(300);
    ASSERT_EQ(c->StartPlay(), S_OK);
    ASSERT_EQ(Send(88200, 4), S_OK);
    EXPECT_EQ(c->Ring().WriteOffset(), 17640u);
}

// A device opened a moment ago may not have mixed yet; under Wine its first
// pass then takes a whole buffer of the sound system at once (several laps
// of a short ring). So the first block of a short ring waits for the
// device's first mix, but never past kDeviceStartWaitMs after the opening;
// a long ring never waits; and a primary buffer that stays still until a
// ring plays (Windows, where there is nothing to wait for) is waited for
// once at most, by the first block that comes within that bound, and by none
// after it in this process (unless one that mixes alone was seen first).
// Time is the scripted device's; the reads of the
// primary buffer's position during SendData show any wait.
TEST_F(RingWriter, AShortRingWaitsForTheFirstMixOnlyWhileOneCanCome) {
    struct Case {
        const char* name;
        LONG ringMs;
        DWORD step;          // the primary moves at each read before the ring plays
        double firstPassMs;  // or once, this long after the opening (0: never)
        bool failPosition;
        double waitedMs;
        tavel::RingMode mode;
    };
    const Case cases[] = {
        {"first_pass_after_6ms", 20, 0, 6, false, 6, tavel::RingMode::ShortRing},
        {"mixing_since_the_open", 20, 4, 0, false, 0, tavel::RingMode::ShortRing},
        {"one_pass_ring_on_a_mixing_device", 10, 4, 0, false, 0, tavel::RingMode::OnePass},
        {"long_ring_never_waits", 1000, 0, 0, false, 0, tavel::RingMode::Plain},
        {"still_primary_until_the_bound", 20, 0, 0, false, tavel::kDeviceStartWaitMs, tavel::RingMode::ShortRing},
        {"still_primary_seen_before_no_wait", 10, 0, 0, false, 0, tavel::RingMode::ShortRing},
        {"position_unreadable", 20, 4, 0, true, 0, tavel::RingMode::ShortRing},
    };
    tavel::ForgetPrimaryKindForTests();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // What this process saw of primaries so far decides no more: the
        // first kind seen stays (a device that mixes alone, seen once, is
        // waited for from then on).
        if (std::string(k.name) == "still_primary_until_the_bound") tavel::ForgetPrimaryKindForTests();
        ds.primaryBufferBytes = 65536;
        ds.primaryCursorStep = k.step;
        ds.primaryCursor = 0;
        if (k.failPosition) ds.Fail(DsStep::PrimaryPosition);
        c->put_DSBufferSize(k.ringMs);
        ASSERT_EQ(c->StartPlay(), S_OK);
        const uint64_t opened = ds.nowUs;
        ds.onPause = [&](FakeDirectSound& d, DWORD) {
            if (k.firstPassMs > 0 && d.nowUs - opened >= static_cast<uint64_t>(k.firstPassMs * 1000)) d.primaryCursor = 7056;
        };
        const int readsBefore = ds.primaryPositionReads;
        ASSERT_EQ(Send(8000), S_OK);
        EXPECT_TRUE(ds.ring.playing);
        EXPECT_EQ(c->Ring().Mode(), k.mode);
        EXPECT_EQ(static_cast<double>(ds.nowUs - opened) / 1000.0, k.waitedMs);
        if (k.waitedMs == 0) {
            EXPECT_LE(ds.primaryPositionReads - readsBefore, 3) << "waited for the primary buffer";
        }
        c->StopPlay();
        ds.Clear(DsStep::PrimaryPosition);
        ds.onPause = nullptr;
    }
    tavel::ForgetPrimaryKindForTests();
}

}  // namespace

namespace {

// One block that plays out in a ring of the given length, the cursor moving
// half an interval per look and a notification at each look: every byte of
// the block is heard once, and afterwards, for three more laps, only
// silence; then the whole ring is silent (0x80 for 8-bit samples). Small
// rings included, down to a few dozen bytes.
struct PlayedOutCase {
    const char* name;
    DWORD rate;
    WORD channels, bits;
    LONG ms;
    DWORD blockBytes;
};

class PlayedOutRing : public PlaybackTest, public ::testing::WithParamInterface<PlayedOutCase> {};

TEST_P(PlayedOutRing, PlaysSilenceOnceItsDataHasPlayed) {
    const PlayedOutCase& pc = GetParam();
    const tavel::FormatRecord format =
        MakeFormat(pc.channels > 1 ? WAVE_FORMAT_EXTENSIBLE : WAVE_FORMAT_PCM, pc.rate, pc.channels, pc.bits);
    ControlInternals::OutputFormatObject(c)->SetWaveFormat(
        MakeFormat(WAVE_FORMAT_PCM, pc.rate, pc.channels, pc.bits).bytes);
    ControlInternals::OutputFormatObject(c)->SetChannelMask(0);
    c->put_DSBufferSize(pc.ms);
    ASSERT_EQ(c->StartPlay(), S_OK);
    TestBlock* b = MakeBlock(format, pc.blockBytes);
    // Never a byte of silence: 0, or 0x80 for 8 bits.
    for (size_t i = 0; i < b->bytes.size(); ++i) b->bytes[i] = static_cast<BYTE>(1 + i % 127);
    const BYTE silence = pc.bits == 8 ? 0x80 : 0;
    ASSERT_EQ(c->SendData(static_cast<IDataBlock*>(b)), S_OK);
    b->Release();
    const DWORD ringBytes = static_cast<DWORD>(ds.ring.bytes.size());
    const DWORD frameBytes = ControlInternals::PlayFormat(c).Wfx()->nBlockAlign;
    const DWORD step = std::max(frameBytes, c->Ring().NotifyBytes() / 2 / frameBytes * frameBytes);
    const DWORD lead = std::max(frameBytes, ringBytes / 4 / frameBytes * frameBytes);

    uint64_t heardBytes = 0;  // bytes of the block the device played, repeats included
    DWORD play = 0;
    auto look = [&] {
        for (DWORD i = 0; i < step; ++i) heardBytes += ds.ring.bytes[(play + i) % ringBytes] != silence;
        play = (play + step) % ringBytes;
        ds.playCursor = play;
        ds.writeCursor = (play + lead) % ringBytes;
        c->DSNotify();
    };
    int looks = 0;
    for (; looks < 200000 && c->Ring().FramesPlayed() < c->Intake().FramesSent(); ++looks) look();
    ASSERT_EQ(c->Ring().FramesPlayed(), c->Intake().FramesSent()) << "never played out";
    for (int i = 0; i < 3 * static_cast<int>(ringBytes / step + 1); ++i) look();
    EXPECT_EQ(heardBytes, pc.blockBytes) << "ring " << ringBytes << " bytes";
    for (DWORD i = 0; i < ringBytes; ++i)
        ASSERT_EQ(ds.ring.bytes[i], silence) << "stale byte at " << i << " of " << ringBytes;
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, PlayedOutRing,
    ::testing::Values(PlayedOutCase{"stereo16_10ms_1764", 44100, 2, 16, 10, 40000},
                      PlayedOutCase{"stereo16_23ms_4060", 44100, 2, 16, 23, 40000},
                      PlayedOutCase{"stereo16_26ms_4588", 44100, 2, 16, 26, 40000},
                      PlayedOutCase{"stereo16_1000ms", 44100, 2, 16, 1000, 400000},
                      PlayedOutCase{"mono16_22k_92ms_4058", 22050, 1, 16, 92, 20000},
                      PlayedOutCase{"mono8_8k_512ms_4096", 8000, 1, 8, 512, 12000},
                      PlayedOutCase{"mono8_8k_10ms_80", 8000, 1, 8, 10, 2000}),
    [](const ::testing::TestParamInfo<PlayedOutCase>& info) { return std::string(info.param.name); });

}  // namespace
