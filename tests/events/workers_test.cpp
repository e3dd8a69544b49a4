// The notification thread of the three workers: it calls the object at each
// notification, and while it is given a finite wait (a ring that passes no
// notification position) at the end of every such wait too; a finite wait
// set while it waits without limit wakes it at once, and INFINITE ends the
// looks that no notification brings.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>

#include "com/handle.h"
#include "events/workers.h"

namespace {

struct Calls {
    std::atomic<int> notifies{0};
    tavel::UniqueHandle notified{::CreateEventW(nullptr, FALSE, FALSE, nullptr)};
};

void CountNotify(void* object) {
    auto* calls = static_cast<Calls*>(object);
    ++calls->notifies;
    ::SetEvent(calls->notified.get());
}
void NoRequest(void*) {}
void NoFire(void*, LONG, uint32_t) {}

// Waits until `calls` has seen at least `count` notifications, at most `ms`.
bool NotifiesReach(const Calls& calls, int count, int ms) {
    for (int i = 0; i < ms && calls.notifies.load() < count; ++i) ::Sleep(1);
    return calls.notifies.load() >= count;
}

TEST(Workers, AFiniteNotifyWaitWakesTheNotifierAndEachTimeOutIsALook) {
    Calls calls;
    tavel::Workers workers;
    workers.StartWorkers(tavel::WorkerCalls{&calls, &CountNotify, &NoRequest, &NoFire});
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

    // Back to notifications only: at most the look under way still comes.
    workers.SetNotifyWaitMs(INFINITE);
    ::Sleep(50);
    const int settled = calls.notifies.load();
    ::Sleep(100);
    EXPECT_EQ(calls.notifies.load(), settled);
    ::SetEvent(workers.NotifyEvent());
    EXPECT_TRUE(NotifiesReach(calls, settled + 1, 2000));

    workers.StopWorkers();
    EXPECT_FALSE(workers.Notifier().EndedByForce());
    EXPECT_FALSE(workers.Dispatcher().EndedByForce());
}

}  // namespace
