// A device that is lost for a while or gone for good, in simulated time on
// both platforms. A lost ring buffer (another program took the device) is
// restored and what it still had to play is written again: every frame is
// heard once. A device that stops playing (its cursor still for good, or
// every call failing, or a buffer that cannot be restored) ends the run
// within a second with OnStopPlay, and a later StartPlay plays again.
#include <gtest/gtest.h>

#include <string>

#include "support/playback_simulation.h"

using namespace tavel_test;

namespace {

constexpr uint64_t kFaultAtUs = 500000;  // half a second into the stream

struct LossCase {
    const char* name;
    const DeviceProfile* profile;
    LONG ringMs;
    int restoreFailures;  // Restores that fail before one works
};

class LostBuffer : public ::testing::TestWithParam<LossCase> {};

TEST_P(LostBuffer, IsRestoredAndEveryFrameIsHeardOnce) {
    const LossCase& k = GetParam();
    PlaybackSimulation sim;
    bool lost = false;
    sim.ds.restoreFailures = k.restoreFailures;
    sim.onPass = [&](FakeDirectSound& ds, DeviceModel&, uint64_t sinceStartUs) {
        if (!lost && sinceStartUs >= kFaultAtUs) {
            lost = true;
            ds.LoseRing();
        }
    };
    const PlaybackResult r = sim.Run(*k.profile, kFed, k.ringMs, 60000);
    EXPECT_TRUE(lost);
    EXPECT_GE(sim.ds.restoreCalls, k.restoreFailures + 1);
    EXPECT_FALSE(r.endedByTheControl) << "a buffer restored is no device gone";
    EXPECT_TRUE(r.stopSeen);
    EXPECT_EQ(r.heard, r.sent);
    EXPECT_EQ(r.outOfOrder, 0u);
    EXPECT_EQ(r.positionMismatches, 0) << r.firstMismatch;
    EXPECT_EQ(r.framesPlayed, static_cast<int64_t>(r.sent));
}

INSTANTIATE_TEST_SUITE_P(Cases, LostBuffer,
                         ::testing::Values(LossCase{"windows_100ms", &kWindows10ms, 100, 0},
                                           LossCase{"windows_1000ms", &kWindows10ms, 1000, 0},
                                           LossCase{"windows_60ms_restore_fails_four_times", &kWindows10ms, 60, 4},
                                           LossCase{"wine_30ms", &kWineAsMeasured, 30, 0},
                                           LossCase{"wine_1000ms_restore_fails_twice", &kWineAsMeasured, 1000, 2}),
                         [](const ::testing::TestParamInfo<LossCase>& info) { return std::string(info.param.name); });

enum class Gone { CursorStill, EveryCallFails, RestoreFailsForGood };
struct GoneCase {
    const char* name;
    const DeviceProfile* profile;
    LONG ringMs;
    LONG requestMs;  // -1: no request ticks (only the notification thread looks)
    Gone how;
};

class GoneDevice : public ::testing::TestWithParam<GoneCase> {};

TEST_P(GoneDevice, EndsTheRunWithinASecondAndALaterStartPlayPlays) {
    const GoneCase& k = GetParam();
    PlaybackSimulation sim;
    bool faulted = false;
    sim.onPass = [&](FakeDirectSound& ds, DeviceModel& model, uint64_t sinceStartUs) {
        if (faulted || sinceStartUs < kFaultAtUs) return;
        faulted = true;
        switch (k.how) {
            case Gone::CursorStill: model.StopForGood(); break;
            case Gone::EveryCallFails:
                model.StopForGood();
                ds.Fail(DsStep::GetCurrentPosition, DSERR_NODRIVER);
                ds.Fail(DsStep::Play, DSERR_NODRIVER);
                ds.lockHook = [](const LockCall&) { return DSERR_NODRIVER; };
                break;
            case Gone::RestoreFailsForGood:
                ds.restoreFailures = 1000000;
                ds.LoseRing();
                break;
        }
    };
    sim.requestMs = k.requestMs;
    const PlaybackResult r = sim.Run(*k.profile, kFed, k.ringMs, 200000);
    ASSERT_TRUE(faulted);
    EXPECT_TRUE(r.endedByTheControl) << "the host would wait for ever";
    EXPECT_TRUE(r.stopPlayAfterTheEnd) << "OnStopPlay tells the host that nothing more will play";
    // Noticed within a second of the fault.
    EXPECT_LE(r.endedAtUs, kFaultAtUs + 1000000) << r.endedAtUs / 1000 << " ms";
    EXPECT_GE(r.endedAtUs, kFaultAtUs + 500000) << "a device still for half a second is not gone yet";
    VARIANT_BOOL started = VARIANT_TRUE;
    sim.c->IsStarted(&started);
    EXPECT_EQ(started, VARIANT_FALSE);
    EXPECT_EQ(sim.ds.LiveObjects(), 0) << "the device is released";
    EXPECT_EQ(sim.c->StopPlay(), S_OK);

    // The device is back: a new run plays every frame once.
    sim.ds.Clear(DsStep::GetCurrentPosition);
    sim.ds.Clear(DsStep::Play);
    sim.ds.lockHook = nullptr;
    sim.ds.restoreFailures = 0;
    sim.ds.ringLost = false;
    sim.onPass = nullptr;
    sim.requestMs = k.requestMs < 0 ? 50 : k.requestMs;
    const PlaybackResult again = sim.Run(*k.profile, kFed, k.ringMs, 40000);
    EXPECT_FALSE(again.endedByTheControl);
    EXPECT_TRUE(again.Exact()) << "heard " << again.heard << " of " << again.sent << ", " << again.firstMismatch;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GoneDevice,
    ::testing::Values(GoneCase{"wine_server_killed_100ms", &kWineAsMeasured, 100, 50, Gone::CursorStill},
                      GoneCase{"wine_server_killed_no_ticks", &kWineAsMeasured, 1000, -1, Gone::CursorStill},
                      GoneCase{"wine_server_killed_20ms", &kWineAsMeasured, 20, 10, Gone::CursorStill},
                      GoneCase{"windows_device_removed", &kWindows10ms, 200, 50, Gone::EveryCallFails},
                      GoneCase{"windows_device_removed_no_ticks", &kWindows10ms, 60, -1, Gone::EveryCallFails},
                      GoneCase{"windows_buffer_never_restored", &kWindows10ms, 100, 50, Gone::RestoreFailsForGood}),
    [](const ::testing::TestParamInfo<GoneCase>& info) { return std::string(info.param.name); });

}  // namespace
