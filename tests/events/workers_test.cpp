// The notification thread of the three workers: it calls the object at each
// notification, and while it is given a finite wait at the end of every such
// wait too, as a notification (a ring that passes no notification position)
// or as a check of the device; a finite wait set while it waits without
// limit wakes it at once, and INFINITE ends the looks that no notification
// brings.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>

#include "com/handle.h"
#include "events/workers.h"

namespace {

struct Calls {
    std::atomic<int> notifies{0};
    std::atomic<int> checks{0};
    tavel::UniqueHandle notified{::CreateEventW(nullptr, FALSE, FALSE, nullptr)};
};

void CountNotify(void* object) {
    auto* calls = static_cast<Calls*>(object);
    ++calls->notifies;
    ::SetEvent(calls->notified.get());
}
void NoRequest(void*) {}
void CountCheck(void* object) { ++static_cast<Calls*>(object)->checks; }
void NoFire(void*, LONG, uint32_t) {}

// Waits until `calls` has seen at least `count` notifications, at most `ms`.
bool NotifiesReach(const Calls& calls, int count, int ms) {
    for (int i = 0; i < ms && calls.notifies.load() < count; ++i) ::Sleep(1);
    return calls.notifies.load() >= count;
}

TEST(Workers, AFiniteNotifyWaitWakesTheNotifierAndEachTimeOutIsALook) {
    Calls calls;
    tavel::Workers workers;
    workers.StartWorkers(tavel::WorkerCalls{&calls, &CountNotify, &NoRequest, &NoFire, &CountCheck});
    ASSERT_NE(workers.NotifyEvent(), nullptr);
    EXPECT_EQ(workers.Notifier().WaitMs(), INFINITE);
    ::Sleep(30);
    EXPECT_EQ(calls.notifies.load(), 0);  // no notification, no look

    // The wait in progress has no limit: only the wake-up ends it, long
    // before a wait of a second would.
    workers.SetNotifyWaitMs(1000);
    EXPECT_EQ(workers.Notifier().WaitMs(), 1000u);
    ASSERT_EQ(::WaitForSingleObject(calls.notified.get(), 500), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(calls.notifies.load(), 1);

    // Short waits: looks keep coming with nothing signalled.
    workers.SetNotifyWaitMs(2);
    const int before = calls.notifies.load();
    EXPECT_TRUE(NotifiesReach(calls, before + 5, 2000)) << calls.notifies.load() - before << " looks";

    EXPECT_EQ(calls.checks.load(), 0);

    // Short waits that are no notification: each one's end is a check, and
    // a notification still notifies.
    workers.SetNotifyWaitMs(2, false);
    ::Sleep(20);
    const int notifiesWhileChecking = calls.notifies.load();
    for (int i = 0; i < 2000 && calls.checks.load() < 5; ++i) ::Sleep(1);
    EXPECT_GE(calls.checks.load(), 5);
    EXPECT_LE(calls.notifies.load(), notifiesWhileChecking + 1);  // the look under way at the switch
    ::SetEvent(workers.NotifyEvent());
    EXPECT_TRUE(NotifiesReach(calls, notifiesWhileChecking + 1, 2000));

    // Back to notifications only: at most the look under way still comes.
    workers.SetNotifyWaitMs(INFINITE);
    ::Sleep(50);
    const int settled = calls.notifies.load();
    ::Sleep(100);
    EXPECT_EQ(calls.notifies.load(), settled);
    ::SetEvent(workers.NotifyEvent());
    EXPECT_TRUE(NotifiesReach(calls, settled + 1, 2000));

    // Checks set while the wait has no limit do not wake it (a wake-up would
    // be taken for a notification): they begin after the next notification.
    ::Sleep(20);
    const int checksBefore = calls.checks.load(), notifiesBefore = calls.notifies.load();
    workers.SetNotifyWaitMs(2, false);
    ::Sleep(50);
    EXPECT_EQ(calls.checks.load(), checksBefore);
    EXPECT_EQ(calls.notifies.load(), notifiesBefore);
    ::SetEvent(workers.NotifyEvent());
    EXPECT_TRUE(NotifiesReach(calls, notifiesBefore + 1, 2000));
    for (int i = 0; i < 2000 && calls.checks.load() < checksBefore + 3; ++i) ::Sleep(1);
    EXPECT_GE(calls.checks.load(), checksBefore + 3);

    workers.StopWorkers();
    EXPECT_FALSE(workers.Notifier().EndedByForce());
    EXPECT_FALSE(workers.Dispatcher().EndedByForce());
}

}  // namespace
