// The output device on its own: it opens as one (device, cooperative level,
// primary buffer in the format) or not at all, whichever step fails, and
// closes as one; and it tells whether its mixer runs before any ring plays,
// waiting for a device opened a moment ago only as long as that can be.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "audio/output_device.h"
#include "com/comptr.h"
#include "support/fake_dsound.h"
#include "support/test_media.h"

using namespace tavel_test;

namespace {

TEST(OutputDevice, OpensWholeAndClosesWhole) {
    FakeDirectSound ds;
    const tavel::FormatRecord format = MakeFormat(WAVE_FORMAT_PCM, 48000, 2, 16);
    tavel::OutputDevice device;
    const HWND window = reinterpret_cast<HWND>(0x1234);
    ASSERT_EQ(device.OpenDevice(&ds.devices[1].guid, window, format.Wfx()), S_OK);
    EXPECT_TRUE(device.IsOpen());
    EXPECT_TRUE(ds.lastCreateHadGuid);
    EXPECT_TRUE(::IsEqualGUID(ds.lastCreateGuid, ds.devices[1].guid));
    EXPECT_EQ(ds.cooperativeWindow, window);
    EXPECT_EQ(ds.cooperativeLevel, static_cast<DWORD>(DSSCL_PRIORITY));
    EXPECT_EQ(ds.primaryDesc.dwFlags, static_cast<DWORD>(DSBCAPS_PRIMARYBUFFER | DSBCAPS_STICKYFOCUS));
    ASSERT_EQ(ds.primaryFormat.size(), 18u);
    EXPECT_EQ(0, std::memcmp(ds.primaryFormat.data(), format.bytes, 18));
    EXPECT_EQ(ds.deviceRefs, 1);
    EXPECT_EQ(ds.primaryRefs, 1);
    device.Close();
    EXPECT_FALSE(device.IsOpen());
    EXPECT_EQ(ds.LiveObjects(), 0);
    // Null is the default device.
    ASSERT_EQ(device.OpenDevice(nullptr, window, format.Wfx()), S_OK);
    EXPECT_FALSE(ds.lastCreateHadGuid);
}

TEST(OutputDevice, AFailingStepLeavesNothingOpen) {
    const DsStep steps[] = {DsStep::Create, DsStep::CooperativeLevel, DsStep::PrimaryBuffer, DsStep::SetFormat};
    const tavel::FormatRecord format = MakeFormat(WAVE_FORMAT_PCM, 44100, 2, 16);
    for (DsStep step : steps) {
        FakeDirectSound ds;
        ds.Fail(step, DSERR_GENERIC);
        tavel::OutputDevice device;
        EXPECT_EQ(device.OpenDevice(nullptr, nullptr, format.Wfx()), DSERR_GENERIC) << static_cast<int>(step);
        EXPECT_FALSE(device.IsOpen());
        EXPECT_EQ(device.DirectSound(), nullptr);
        EXPECT_EQ(device.PrimaryBuffer(), nullptr);
        EXPECT_EQ(ds.LiveObjects(), 0) << static_cast<int>(step);
        // And it opens once the step works again.
        ds.Clear(step);
        EXPECT_EQ(device.OpenDevice(nullptr, nullptr, format.Wfx()), S_OK);
    }
}

// Whether the device's mixer runs before any ring plays: a primary buffer
// whose cursor has moved since the opening does (no wait); one opened a
// moment ago is waited for until it moves, but never past kDeviceStartWaitMs
// after the opening (long enough for Wine's first pass on a loaded machine),
// or kKnownMixerStartWaitMs once this process has seen one move; one still
// after that, in a process that has seen none move, is a primary that waits
// for a ring, and from then on this process waits for no primary at all.
// The cases run in order: each one's process memory is what the ones before
// left, unless it starts afresh. Time is the scripted device's.
TEST(OutputDevice, TellsWhetherItsMixerRunsAloneWaitingOnlyWhileThatCanBe) {
    const tavel::FormatRecord format = MakeFormat(WAVE_FORMAT_PCM, 44100, 2, 16);
    struct Case {
        const char* name;
        bool afresh;          // a process that has seen no primary buffer yet
        DWORD step;           // the primary's cursor moves this much at each read
        double firstPassMs;   // or moves once, this long after the opening (0: never)
        double openedAgoMs;   // the device was opened this long before the question
        bool mayWait;
        bool failPosition;
        bool alone;
        double waitedMs;
    };
    const double bound = tavel::kDeviceStartWaitMs, knownBound = tavel::kKnownMixerStartWaitMs;
    const Case cases[] = {
        {"moving", true, 4, 0, 0, true, false, true, 0},
        {"first_pass_after_6ms", false, 0, 6, 0, true, false, true, 6},
        {"first_pass_after_150ms_once_one_was_seen_moving", false, 0, 150, 0, true, false, true, 150},
        {"first_pass_not_waited_for", false, 0, 6, 0, false, false, false, 0},
        {"opened_long_ago_and_still", false, 0, 0, knownBound + 10, true, false, false, 0},
        {"still_until_the_known_bound", false, 0, 0, 0, true, false, false, knownBound},
        // Under Wine on two busy cores the first pass comes up to 22 ms
        // after the opening.
        {"first_pass_after_25ms_in_a_new_process", true, 0, 25, 0, true, false, true, 25},
        {"still_until_the_bound", true, 0, 0, 0, true, false, false, bound},
        {"after_a_still_one_no_wait", false, 0, 6, 0, true, false, false, 0},
        {"position_unreadable", false, 4, 0, 0, true, true, false, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        if (k.afresh) tavel::ForgetPrimaryKindForTests();
        FakeDirectSound ds;
        ds.primaryCursorStep = k.step;
        if (k.failPosition) ds.Fail(DsStep::PrimaryPosition);
        tavel::OutputDevice device;
        ASSERT_EQ(device.OpenDevice(nullptr, nullptr, format.Wfx()), S_OK);
        const uint64_t opened = ds.nowUs;
        if (k.firstPassMs > 0)
            ds.onPause = [&](FakeDirectSound& d, DWORD) {
                if (d.nowUs - opened >= static_cast<uint64_t>(k.firstPassMs * 1000)) d.primaryCursor = 7056;
            };
        ds.AdvanceMs(k.openedAgoMs);
        const uint64_t asked = ds.nowUs;
        EXPECT_EQ(device.MixerRunsAlone(k.mayWait), k.alone);
        EXPECT_EQ(static_cast<double>(ds.nowUs - asked) / 1000.0, k.waitedMs);
        // Asked again, the answer holds without a wait.
        const uint64_t again = ds.nowUs;
        EXPECT_EQ(device.MixerRunsAlone(k.mayWait), k.alone);
        EXPECT_EQ(ds.nowUs, again);
    }
    tavel::ForgetPrimaryKindForTests();
}

}  // namespace
