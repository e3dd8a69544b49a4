// The in-process wake-up alone: it is auto-reset, several sets before a wait
// count as one, a limit ends a wait that no set ends, and no set is lost when
// the two threads race: a ping-pong of two signals with seeded random pauses
// on both sides, where any one lost set leaves a wait to run into its limit.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <thread>

#include "events/wake_signal.h"

namespace {

TEST(WakeSignal, ASetIsTakenByOneWaitAndSetsBeforeItCountAsOne) {
    tavel::WakeSignal signal;
    EXPECT_EQ(signal.Wait(0), static_cast<DWORD>(WAIT_TIMEOUT));
    signal.Set();
    signal.Set();
    EXPECT_EQ(signal.Wait(0), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(signal.Wait(0), static_cast<DWORD>(WAIT_TIMEOUT));
    signal.Set();
    EXPECT_EQ(signal.Wait(INFINITE), static_cast<DWORD>(WAIT_OBJECT_0));
}

TEST(WakeSignal, ALimitEndsAWaitNoSetEnds) {
    tavel::WakeSignal signal;
    // The performance counter, not the tick count: under Wine the tick count
    // moves in steps of several milliseconds.
    LARGE_INTEGER frequency, t0, t1;
    ::QueryPerformanceFrequency(&frequency);
    ::QueryPerformanceCounter(&t0);
    EXPECT_EQ(signal.Wait(40), static_cast<DWORD>(WAIT_TIMEOUT));
    ::QueryPerformanceCounter(&t1);
    const double tookMs = 1000.0 * static_cast<double>(t1.QuadPart - t0.QuadPart) / static_cast<double>(frequency.QuadPart);
    EXPECT_GE(tookMs, 39.0);
    EXPECT_LT(tookMs, 2000.0);
}

TEST(WakeSignal, ASetFromAnotherThreadEndsAWaitInProgress) {
    tavel::WakeSignal signal;
    std::atomic<bool> woken{false};
    std::thread waiter([&] { woken.store(signal.Wait(10000) == WAIT_OBJECT_0); });
    ::Sleep(30);  // most runs: the waiter is asleep by now; either way the set must reach it
    signal.Set();
    waiter.join();
    EXPECT_TRUE(woken.load());
}

// Spins for a few hundred nanoseconds, or yields, or sleeps a millisecond now
// and then, as the seed decides: the sets land before, during and after the
// other side's waits.
void Pause(std::mt19937& random) {
    const uint32_t r = random() % 100;
    if (r < 60) {
        for (volatile uint32_t i = 0, n = random() % 2000; i < n; ++i) {
        }
    } else if (r < 95) {
        ::SwitchToThread();
    } else {
        ::Sleep(1);
    }
}

double NowMs() {
    LARGE_INTEGER frequency, now;
    ::QueryPerformanceFrequency(&frequency);
    ::QueryPerformanceCounter(&now);
    return 1000.0 * static_cast<double>(now.QuadPart) / static_cast<double>(frequency.QuadPart);
}

// One wait of the ping-pong: the other side sets within a millisecond or so,
// so a wait that lasts anywhere near its limit missed a set, even when the
// set's flag is found at the limit's end.
constexpr DWORD kLimitMs = 2000;
bool TakenInTime(tavel::WakeSignal& signal) {
    const double t0 = NowMs();
    return signal.Wait(kLimitMs) == WAIT_OBJECT_0 && NowMs() - t0 < kLimitMs / 2;
}

TEST(WakeSignal, NoSetIsLostWhenTwoThreadsRace) {
    constexpr int kRounds = 20000;
    for (const uint32_t seed : {1u, 2u, 3u}) {
        tavel::WakeSignal ping, pong;
        std::atomic<int> lost{0};
        std::thread other([&] {
            std::mt19937 random(seed * 7919u);
            for (int i = 0; i < kRounds && lost.load() == 0; ++i) {
                if (!TakenInTime(ping)) {
                    ++lost;
                    pong.Set();  // lets this side leave
                    return;
                }
                Pause(random);
                pong.Set();
            }
        });
        std::mt19937 random(seed);
        int rounds = 0;
        for (; rounds < kRounds && lost.load() == 0; ++rounds) {
            Pause(random);
            ping.Set();
            if (!TakenInTime(pong)) {
                ++lost;
                ping.Set();  // lets the other side leave
                break;
            }
        }
        other.join();
        EXPECT_EQ(lost.load(), 0) << "seed " << seed << ", round " << rounds;
        EXPECT_EQ(rounds, kRounds) << "seed " << seed;
    }
}

}  // namespace
