// One worker on its own: its passes run on its thread after each wait, a stop
// ends it at once, a pass that never returns is ended by force within the
// bound, a stop from its own thread does not wait for itself, and a release
// deferred to it runs there and ends the thread.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "com/handle.h"
#include "events/threads.h"
#include "events/worker.h"

namespace {

using Clock = std::chrono::steady_clock;
double SecondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

struct Passes {
    std::atomic<int> count{0};
    std::atomic<DWORD> thread{0};
    std::atomic<DWORD> lastWait{0xFFFFFFFFu};
    tavel::UniqueHandle ran{::CreateEventW(nullptr, FALSE, FALSE, nullptr)};
};

void CountPass(tavel::Worker&, void* context, DWORD waitResult) {
    auto* p = static_cast<Passes*>(context);
    p->thread.store(::GetCurrentThreadId());
    p->lastWait.store(waitResult);
    ++p->count;
    ::SetEvent(p->ran.get());
}

// Each way a worker is woken: an event object, or an in-process signal.
class WorkerWakes : public ::testing::TestWithParam<tavel::Worker::Wake> {};

TEST_P(WorkerWakes, PassesRunOnItsThreadWhenWokenAndStopEndsItAtOnce) {
    Passes passes;
    tavel::Worker worker;
    const bool bySignal = GetParam() == tavel::Worker::Wake::Signal;
    worker.Start(&CountPass, &passes, GetParam());
    ASSERT_TRUE(worker.Started());
    ASSERT_NE(worker.Thread(), nullptr);
    EXPECT_EQ(worker.WakeEvent() == nullptr, bySignal);
    EXPECT_EQ(worker.Signal() != nullptr, bySignal);
    ::Sleep(30);
    EXPECT_EQ(passes.count.load(), 0);  // an infinite wait: nothing without a wake-up
    worker.WakeUp();
    ASSERT_EQ(::WaitForSingleObject(passes.ran.get(), 2000), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(passes.count.load(), 1);
    EXPECT_EQ(passes.lastWait.load(), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(passes.thread.load(), worker.ThreadId());
    EXPECT_NE(worker.ThreadId(), ::GetCurrentThreadId());
    EXPECT_FALSE(worker.OnThread());

    const auto t0 = Clock::now();
    worker.Stop();
    EXPECT_LT(SecondsSince(t0), 1.0);
    EXPECT_FALSE(worker.EndedByForce());
    EXPECT_EQ(::WaitForSingleObject(worker.Thread(), 0), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(passes.count.load(), 1);  // the stop's wake-up runs no pass
    DWORD code = 1;
    EXPECT_TRUE(::GetExitCodeThread(worker.Thread(), &code));
    EXPECT_EQ(code, 0u);
    worker.Close();
    EXPECT_EQ(worker.Thread(), nullptr);
}

TEST_P(WorkerWakes, AWaitTimeMakesTimedPasses) {
    Passes passes;
    tavel::Worker worker;
    worker.SetWaitMs(5);
    worker.Start(&CountPass, &passes, GetParam());
    for (int i = 0; i < 200 && passes.count.load() < 3; ++i) ::Sleep(5);
    EXPECT_GE(passes.count.load(), 3);
    EXPECT_EQ(passes.lastWait.load(), static_cast<DWORD>(WAIT_TIMEOUT));
    worker.Stop();
    EXPECT_FALSE(worker.EndedByForce());
}

// Failing event objects leave a worker woken by its signal as it is.
TEST(Worker, ASignalWorkerNeedsNoEventObject) {
    tavel::FailWorkerEvents(true);
    Passes passes;
    tavel::Worker worker;
    worker.Start(&CountPass, &passes, tavel::Worker::Wake::Signal);
    tavel::FailWorkerEvents(false);
    worker.WakeUp();
    ASSERT_EQ(::WaitForSingleObject(passes.ran.get(), 2000), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(passes.lastWait.load(), static_cast<DWORD>(WAIT_OBJECT_0));
    worker.Stop();
    EXPECT_FALSE(worker.EndedByForce());
}

INSTANTIATE_TEST_SUITE_P(Wakes, WorkerWakes, ::testing::Values(tavel::Worker::Wake::Event, tavel::Worker::Wake::Signal),
                         [](const ::testing::TestParamInfo<tavel::Worker::Wake>& info) {
                             return std::string(info.param == tavel::Worker::Wake::Event ? "Event" : "Signal");
                         });

TEST(Worker, AMissingEventMakesFailedPasses) {
    {
        tavel::FailWorkerEvents(true);
        Passes passes;
        tavel::Worker worker;
        worker.Start(&CountPass, &passes);
        tavel::FailWorkerEvents(false);
        EXPECT_EQ(worker.WakeEvent(), nullptr);
        ASSERT_EQ(::WaitForSingleObject(passes.ran.get(), 2000), static_cast<DWORD>(WAIT_OBJECT_0));
        EXPECT_EQ(passes.lastWait.load(), static_cast<DWORD>(WAIT_FAILED));
        // The pass paused as a caller must; the stop still ends it.
        worker.Stop();
        EXPECT_FALSE(worker.EndedByForce());
    }
}

TEST(Worker, NoThreadMeansNothingRunsAndStopHasNothingToWaitFor) {
    tavel::SuppressWorkerThreads(true);
    Passes passes;
    tavel::Worker worker;
    worker.Start(&CountPass, &passes);
    tavel::SuppressWorkerThreads(false);
    EXPECT_TRUE(worker.Started());
    EXPECT_EQ(worker.Thread(), nullptr);
    ::SetEvent(worker.WakeEvent());
    ::Sleep(30);
    EXPECT_EQ(passes.count.load(), 0);
    worker.Stop();
    EXPECT_FALSE(worker.EndedByForce());
    EXPECT_TRUE(worker.StopRequested());
}

void StuckPass(tavel::Worker&, void* context, DWORD) {
    ::SetEvent(static_cast<HANDLE>(context));
    ::Sleep(INFINITE);
}

TEST(Worker, APassThatNeverReturnsIsEndedByForceAfterTheBound) {
    tavel::UniqueHandle entered(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
    tavel::Worker worker;
    worker.Start(&StuckPass, entered.get());
    ::SetEvent(worker.WakeEvent());
    ASSERT_EQ(::WaitForSingleObject(entered.get(), 2000), static_cast<DWORD>(WAIT_OBJECT_0));
    const auto t0 = Clock::now();
    worker.Stop();
    const double took = SecondsSince(t0);
    EXPECT_GT(took, tavel::kWorkerStopWaitMs / 1000.0 - 0.5);
    EXPECT_LT(took, tavel::kWorkerStopWaitMs / 1000.0 + 2.0);
    EXPECT_TRUE(worker.EndedByForce());
    EXPECT_EQ(::WaitForSingleObject(worker.Thread(), 0), static_cast<DWORD>(WAIT_OBJECT_0));
}

// An owner released from inside the pass: it defers its destruction to the
// worker, whose own Stop (run by that destruction) waits for nothing; the
// destruction runs on the worker's thread once the call has returned, and
// the thread ends there without going back into the pass.
struct Owner {
    tavel::Worker worker;
    std::atomic<DWORD>* destroyedOn;
    std::atomic<bool>* returnedIntoPass;
};

void DestroyOwner(void* object) {
    auto* owner = static_cast<Owner*>(object);
    owner->destroyedOn->store(::GetCurrentThreadId());
    const auto t0 = Clock::now();
    owner->worker.Stop();  // on its own thread: returns at once
    if (SecondsSince(t0) > 1.0) owner->destroyedOn->store(0);
    delete owner;
}

void ReleasingPass(tavel::Worker& worker, void* context, DWORD waitResult) {
    if (waitResult != WAIT_OBJECT_0) return;
    auto* owner = static_cast<Owner*>(context);
    std::atomic<bool>* returned = owner->returnedIntoPass;
    // The last reference goes inside the call into the object.
    if (!worker.DeferDestruction(&DestroyOwner, owner)) return;
    worker.LeaveIfReleased();
    returned->store(true);
}

TEST(Worker, AReleaseDeferredToTheWorkerRunsThereAndEndsTheThread) {
    std::atomic<DWORD> destroyedOn{0};
    std::atomic<bool> returnedIntoPass{false};
    tavel::UniqueHandle thread;
    auto* owner = new Owner{{}, &destroyedOn, &returnedIntoPass};
    EXPECT_FALSE(owner->worker.DeferDestruction(&DestroyOwner, owner));  // not on the worker's thread
    owner->worker.Start(&ReleasingPass, owner);
    ASSERT_NE(owner->worker.Thread(), nullptr);
    HANDLE copy = nullptr;
    ASSERT_TRUE(::DuplicateHandle(::GetCurrentProcess(), owner->worker.Thread(), ::GetCurrentProcess(), &copy,
                                  SYNCHRONIZE | THREAD_QUERY_INFORMATION, FALSE, 0));
    thread.reset(copy);
    const DWORD workerId = owner->worker.ThreadId();
    ::SetEvent(owner->worker.WakeEvent());
    ASSERT_EQ(::WaitForSingleObject(thread.get(), 3000), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(destroyedOn.load(), workerId);
    EXPECT_FALSE(returnedIntoPass.load());
    DWORD code = 1;
    EXPECT_TRUE(::GetExitCodeThread(thread.get(), &code));
    EXPECT_EQ(code, 0u);
}

}  // namespace
