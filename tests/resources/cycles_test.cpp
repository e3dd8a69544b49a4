// Thousands of controls created, played and released one after another on
// the scripted DirectSound, with every worker running and a sink connected:
// the process holds no more threads, handles or memory at the end than after
// the first few.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "com/handle.h"
#include "resources/resource_check.h"
#include "support/control_internals.h"
#include "support/fake_dsound.h"
#include "support/recording_sink.h"
#include "support/test_media.h"

using namespace tavel_test;
using Clock = std::chrono::steady_clock;

namespace {

constexpr DWORD kIntervalBytes = 17640;  // a tenth of the default one-second ring

HRESULT SendPcm(IRIRevuvu2* c, size_t bytes, BYTE seed) {
    TestBlock* b = MakeBlock(MakeFormat(WAVE_FORMAT_PCM, 44100, 2, 16), bytes, seed);
    const HRESULT hr = c->SendData(static_cast<IDataBlock*>(b));
    b->Release();
    return hr;
}

// One life of a control: create, connect the sink, start, three blocks, two
// notification intervals played by the notification thread, release (with
// or without stopping first).
struct CycleSetup {
    LONG requestIntervalMs;
    bool stopBeforeRelease;
};

void OneCycle(FakeDirectSound& ds, RecordingSink& sink, const CycleSetup& setup) {
    tavel::CComObject<CRIRevuvu2>* c = nullptr;
    ASSERT_EQ(CreateControl(&c), S_OK);
    ASSERT_NE(Connect(c->Self(), &sink), 0u);
    c->put_RequestInterval(setup.requestIntervalMs);
    c->put_Volume(-600);
    ds.playCursor = ds.writeCursor = 0;
    ASSERT_EQ(c->StartPlay(), S_OK);
    for (BYTE k = 0; k < 3; ++k) ASSERT_EQ(SendPcm(c, 4 * kIntervalBytes, k), S_OK);
    for (DWORD k = 1; k <= 2; ++k) {
        {
            // The timer's DSRequest reads the cursors under the same lock.
            tavel::ScopedLock lock(ControlInternals::ObjectLock(c));
            ds.playCursor = k * kIntervalBytes;
            ds.writeCursor = ds.playCursor + 3528;
        }
        ::SetEvent(c->Workers().NotifyEvent());  // as the ring does at a notification position
        LONGLONG played = 0;
        for (int i = 0; i < 500 && played < k * kIntervalBytes / 4; ++i) {
            c->get_CurrentSample(&played);
            if (played < k * kIntervalBytes / 4) ::Sleep(1);
        }
        ASSERT_EQ(played, k * kIntervalBytes / 4) << "the notification thread did not play the interval";
    }
    if (setup.stopBeforeRelease) {
        EXPECT_EQ(c->StopPlay(), S_OK);
    }
    EXPECT_EQ(ReleaseLast(c), 0u);
    EXPECT_EQ(ds.LiveObjects(), 0);
    EXPECT_EQ(sink.Refs(), 1) << "the control kept a reference to its sink";
}

class Cycles : public ::testing::Test {
protected:
    FakeDirectSound ds;
    EventLog log;
    RecordingSink sink{1, log};
};

TEST_F(Cycles, ThousandsOfCreatePlayReleaseLeaveNothing) {
    const CycleSetup setups[] = {{1, false}, {2, true}, {1, true}, {3, false}};
    for (int i = 0; i < 20; ++i) OneCycle(ds, sink, setups[i % 4]);  // warm-up
    log.Take();
    const ProcessCounts before = TakeProcessCounts();
    const auto t0 = Clock::now();
    constexpr int kCycles = 2000;
    for (int i = 0; i < kCycles; ++i) {
        OneCycle(ds, sink, setups[i % 4]);
        if (HasFatalFailure() || HasNonfatalFailure()) FAIL() << "cycle " << i;
        if (i % 200 == 199) {
            log.Take();
            std::printf("%s\n", Describe("cycle", before, TakeProcessCounts()).c_str());
        }
    }
    std::printf("%d cycles in %.2f s\n", kCycles, std::chrono::duration<double>(Clock::now() - t0).count());
    EXPECT_TRUE(CameBackTo("create-play-release", before, Tolerance{0, 0, kHeapStepBytes}));
}

// Request timers whose pause outlasts the release's wait for a worker: a
// release must end the pause, not wait it out and end the thread by force
// (which leaks the thread's stack and whatever it held, every time: about
// 3.3 MB per release).
TEST_F(Cycles, LongTimerPausesReleaseQuicklyAndLeaveNothing) {
    const CycleSetup setups[] = {{-1, false}, {10000, true}, {-1, true}, {10000, false}};
    // Warm-up: the heap takes its first steps over the first few lives.
    for (int i = 0; i < 8; ++i) {
        const auto t0 = Clock::now();
        OneCycle(ds, sink, setups[i % 4]);
        ASSERT_LT(std::chrono::duration<double>(Clock::now() - t0).count(), 1.0)
            << "warm-up cycle " << i << " with RequestInterval " << setups[i % 4].requestIntervalMs;
    }
    log.Take();
    const ProcessCounts before = TakeProcessCounts();
    for (int i = 0; i < 100; ++i) {
        const auto t0 = Clock::now();
        OneCycle(ds, sink, setups[i % 4]);
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        if (i % 25 == 24) {
            log.Take();
            std::printf("cycle %d: %.3f s, %s\n", i, seconds, Describe("now", before, TakeProcessCounts()).c_str());
        }
        ASSERT_FALSE(HasFailure()) << "cycle " << i;
        ASSERT_LT(seconds, 1.0) << "cycle " << i << " with RequestInterval " << setups[i % 4].requestIntervalMs;
    }
    EXPECT_TRUE(CameBackTo("long timer pauses", before, Tolerance{0, 0, kHeapStepBytes}));
}

}  // namespace
