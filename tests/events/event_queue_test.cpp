// The event-code queue on its own: order, the wake-up after each push, the
// observer, discarding, and several producers against one consumer.
#include <windows.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "com/handle.h"
#include "events/event_codes.h"
#include "events/event_queue.h"

namespace {

// Runs on one thread with zero timeouts, so nothing here depends on scheduling: each effect of a
// push must be in place when the push returns.
TEST(EventCodeQueue, CodesComeOutInOrderAndEachPushWakesTheConsumer) {
    tavel::EventCodeQueue queue;
    tavel::WakeSignal wake;
    queue.SetWakeSignal(&wake);
    std::vector<LONG> seen;
    queue.SetObserver([](void* context, LONG code) { static_cast<std::vector<LONG>*>(context)->push_back(code); },
                      &seen);

    // An empty queue answers with kEventNone instead of blocking, and no wake is pending yet, so
    // the waits below can only succeed because of a push.
    EXPECT_EQ(queue.PopEventCode(), tavel::kEventNone);
    EXPECT_EQ(wake.Wait(0), static_cast<DWORD>(WAIT_TIMEOUT));
    const std::vector<LONG> pushed = {tavel::kEventRequest, tavel::kEventTimer, tavel::kEventStopPlay,
                                      tavel::kEventTimer};
    for (LONG code : pushed) {
        ASSERT_EQ(queue.PushEventCode(code), S_OK);
        EXPECT_EQ(wake.Wait(0), static_cast<DWORD>(WAIT_OBJECT_0)) << code;
    }
    // Nothing has been popped yet, so the observer must have run during the pushes.
    EXPECT_EQ(seen, pushed);
    EXPECT_EQ(queue.Count(), 4);
    std::vector<LONG> popped;
    // kEventNone ends the drain, so it cannot double as a queued code. Both kEventTimer entries
    // must come out: repeats are not merged.
    for (LONG code; (code = queue.PopEventCode()) != tavel::kEventNone;) popped.push_back(code);
    EXPECT_EQ(popped, pushed);
    EXPECT_EQ(queue.Count(), 0);
}

TEST(EventCodeQueue, DiscardDropsWhatIsQueuedAndTheQueueWorksOn) {
    tavel::EventCodeQueue queue;
    // No wake signal or observer is set here; pushing has to work without them.
    for (int i = 0; i < 100; ++i) ASSERT_EQ(queue.PushEventCode(tavel::kEventTimer), S_OK);
    queue.Discard();
    EXPECT_EQ(queue.Count(), 0);
    EXPECT_EQ(queue.PopEventCode(), tavel::kEventNone);
    ASSERT_EQ(queue.PushEventCode(tavel::kEventEndData), S_OK);
    EXPECT_EQ(queue.PopEventCode(), tavel::kEventEndData);
}

// Four producers and one consumer at once: every code arrives exactly once,
// and each producer's codes keep their order.
TEST(EventCodeQueue, ProducersOnSeveralThreadsLoseNothingAndKeepTheirOrder) {
    tavel::EventCodeQueue queue;
    constexpr int kProducers = 4, kEach = 5000;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
        producers.emplace_back([&queue, p] {
            // The code carries its producer: p = 2, i = 37 gives 200037, which the consumer splits
            // back into 2 and 37. This needs kEach below 100000.
            for (int i = 1; i <= kEach; ++i) queue.PushEventCode(p * 100000 + i);
        });
    std::vector<int> last(kProducers, 0);
    int received = 0, outOfOrder = 0;
    const DWORD start = ::GetTickCount();
    // The deadline turns a lost code into a failed count instead of an endless loop.
    while (received < kProducers * kEach && ::GetTickCount() - start < 20000) {
        const LONG code = queue.PopEventCode();
        if (code == tavel::kEventNone) continue;
        const int p = code / 100000, i = code % 100000;
        ASSERT_GE(p, 0);
        ASSERT_LT(p, kProducers);
        // Numbering starts at 1 to follow the initial 0. Taking over i after a mismatch counts a
        // gap once: 7, 9, 10 adds one.
        if (i != last[p] + 1) ++outOfOrder;
        last[p] = i;
        ++received;
    }
    for (auto& t : producers) t.join();
    EXPECT_EQ(received, kProducers * kEach);
    EXPECT_EQ(outOfOrder, 0);
    EXPECT_EQ(queue.PopEventCode(), tavel::kEventNone);
}

}  // namespace
