// The control's accounting over whole simulated playbacks, on both platforms
// it is known to meet (tests/support/device_model.h) and at every ring size
// from 10 to 1000 ms: a host fed from OnRequest, the notification and
// request looks a worker would make, at the times they would come. What the
// device plays is captured frame by frame. Where the platform can play the
// ring at all, every frame sent is heard once, in order, with silence after,
// CurrentSample is what has been heard at every look, and OnStopPlay comes;
// at any size, nothing is ever heard twice (but what a look too late for
// the whole ring made the device play again, which the control counts).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "audio/output_device.h"
#include "support/playback_simulation.h"

using namespace tavel_test;

namespace {

const LONG kRingSizesMs[] = {10, 12, 15, 20, 23, 30, 40, 60, 100, 200, 500, 1000};

// Per profile and feed: the smallest ring that plays every frame once.
struct PlatformCase {
    const DeviceProfile* profile;
    const Feed* feed;
    LONG smallestExactMs;  // every ring from this size on must be exact
};

class Platform : public ::testing::TestWithParam<PlatformCase> {};

TEST_P(Platform, EveryRingSizeFromTheSmallestThePlatformPlaysIsExact) {
    const PlatformCase& pc = GetParam();
    LONG smallest = 0;
    for (LONG ringMs : kRingSizesMs) {
        SCOPED_TRACE(std::string(pc.profile->name) + "/" + pc.feed->name + " " + std::to_string(ringMs) + " ms");
        tavel::ForgetPrimaryKindForTests();
        PlaybackResult r;
        {
            PlaybackSimulation sim;
            r = sim.Run(*pc.profile, *pc.feed, ringMs, 60000);
        }
        std::printf("%-18s %-10s %5ld ms  %-10s exact=%d heard=%llu/%llu out_of_order=%llu stale_counted=%lld "
                    "silent_inside=%llu mismatches=%lld %s\n",
                    pc.profile->name, pc.feed->name, static_cast<long>(ringMs), tavel::RingModeName(r.mode),
                    r.Exact() ? 1 : 0, static_cast<unsigned long long>(r.heard),
                    static_cast<unsigned long long>(r.sent), static_cast<unsigned long long>(r.outOfOrder),
                    static_cast<long long>(r.staleCounted), static_cast<unsigned long long>(r.silentInside),
                    static_cast<long long>(r.positionMismatches), r.firstMismatch.c_str());
        // Never heard twice, at any size the device can play at all (longer
        // than one period beyond where it takes the ring's bytes): a frame
        // heard out of turn is only one that a look too late for the whole
        // ring let the device play again, and the control counted those.
        const DeviceProfile& p = *pc.profile;
        const uint64_t takesAheadUs = (p.takenAtWriteCursor ? p.writeLeadUs : 0) + p.periodUs + p.periodSpreadUs;
        if (static_cast<uint64_t>(ringMs) * 1000 > takesAheadUs) {
            EXPECT_LE(static_cast<int64_t>(r.outOfOrder), r.staleCounted);
            if (pc.feed->lateEvery == 0) EXPECT_EQ(r.staleCounted, 0);
            EXPECT_EQ(r.afterEnd, 0u) << "stale audio after the end";
        }
        const bool good = pc.feed == &kVeryLate ? r.Whole() : r.Exact();
        if (good && smallest == 0) smallest = ringMs;
        if (!good) smallest = 0;
        if (ringMs >= pc.smallestExactMs) {
            EXPECT_TRUE(r.stopSeen) << "never played out";
            EXPECT_EQ(r.heard - r.outOfOrder, r.sent) << "frames lost";
            if (pc.feed != &kVeryLate) EXPECT_EQ(r.outOfOrder, 0u);
            EXPECT_EQ(r.positionMismatches, 0) << r.firstMismatch;
            EXPECT_EQ(r.framesPlayed, static_cast<int64_t>(r.sent));
            EXPECT_TRUE(r.ringSilentAtEnd);
        }
    }
    std::printf("%-18s %-10s smallest ring that plays every frame once%s: %ld ms\n", pc.profile->name,
                pc.feed->name, pc.feed == &kVeryLate ? " (or again, where a look came too late, counted)" : "",
                static_cast<long>(smallest));
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, Platform,
    ::testing::Values(PlatformCase{&kWineAsMeasured, &kFed, 10}, PlatformCase{&kWineAsMeasured, &kStarved, 10},
                      PlatformCase{&kWineAsMeasured, &kLateLooks, 20}, PlatformCase{&kWindows10ms, &kFed, 30},
                      PlatformCase{&kWindows10ms, &kStarved, 30}, PlatformCase{&kWindows10ms, &kLateLooks, 40},
                      PlatformCase{&kWindows5To9ms, &kFed, 30}, PlatformCase{&kWindowsNoPrimary, &kFed, 30},
                      PlatformCase{&kWineAsMeasured, &kVeryLate, 20}, PlatformCase{&kWindows10ms, &kVeryLate, 30}),
    [](const ::testing::TestParamInfo<PlatformCase>& info) {
        return std::string(info.param.profile->name) + "_" + info.param.feed->name;
    });

}  // namespace
