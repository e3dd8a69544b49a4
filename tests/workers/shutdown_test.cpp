// The worker threads and the release protocol: every worker ends, in bounded
// time, and nothing of the object is left behind.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "events/threads.h"
#include "support/fake_dsound.h"
#include "support/test_media.h"

using namespace tavel_test;
using Clock = std::chrono::steady_clock;

namespace {

double SecondsSince(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Threads and handles of the process before a control exists; compared
// after its release.
struct ProcessSnapshot {
    int threads = CountProcessThreads();
    DWORD handles = CountProcessHandles();
};

void ExpectNothingLeft(const ProcessSnapshot& before) {
    // Thread exit is reported a moment after the handle is signalled.
    for (int i = 0; i < 50 && CountProcessThreads() > before.threads; ++i) ::Sleep(10);
    EXPECT_EQ(CountProcessThreads(), before.threads);
    EXPECT_LE(CountProcessHandles(), before.handles);
}

HRESULT SendPcm(IRIRevuvu2* c, size_t bytes) {
    TestBlock* b = MakeBlock(MakeFormat(WAVE_FORMAT_PCM, 44100, 2, 16), bytes);
    const HRESULT hr = c->SendData(static_cast<IDataBlock*>(b));
    b->Release();
    return hr;
}

class Shutdown : public ::testing::Test {
protected:
    void SetUp() override {
        // Warm up the platform's own threads and caches before counting.
        tavel::CComObject<CRIRevuvu2>* warm = nullptr;
        ASSERT_EQ(CreateControl(&warm), S_OK);
        warm->Release();
        ::Sleep(50);
    }
    FakeDirectSound ds;
};

TEST_F(Shutdown, NeverPlayed) {
    ProcessSnapshot before;
    tavel::CComObject<CRIRevuvu2>* c = nullptr;
    ASSERT_EQ(CreateControl(&c), S_OK);
    EXPECT_NE(c->Workers().Dispatcher().Thread(), nullptr);
    EXPECT_NE(c->Workers().Notifier().Thread(), nullptr);
    EXPECT_EQ(CountProcessThreads(), before.threads + 2);
    const auto t0 = Clock::now();
    EXPECT_EQ(ReleaseLast(c), 0u);
    EXPECT_LT(SecondsSince(t0), 1.0);
    ExpectNothingLeft(before);
}

TEST_F(Shutdown, AfterStartAndStopTheTimerIsStillStopped) {
    ProcessSnapshot before;
    tavel::CComObject<CRIRevuvu2>* c = nullptr;
    ASSERT_EQ(CreateControl(&c), S_OK);
    ASSERT_EQ(c->StartPlay(), S_OK);
    EXPECT_EQ(c->StopPlay(), S_OK);
    EXPECT_EQ(CountProcessThreads(), before.threads + 3);  // the timer keeps running
    EXPECT_NE(c->Workers().RequestTimer().Thread(), nullptr);
    const auto t0 = Clock::now();
    EXPECT_EQ(ReleaseLast(c), 0u);
    EXPECT_LT(SecondsSince(t0), 1.0);
    ExpectNothingLeft(before);
}

TEST_F(Shutdown, WhilePlaying) {
    ProcessSnapshot before;
    tavel::CComObject<CRIRevuvu2>* c = nullptr;
    ASSERT_EQ(CreateControl(&c), S_OK);
    c->put_RequestInterval(10);
    ASSERT_EQ(c->StartPlay(), S_OK);
    ASSERT_EQ(SendPcm(c, 200000), S_OK);
    ::SetEvent(c->Workers().NotifyEvent());  // a notification in flight
    ::Sleep(60);
    const auto t0 = Clock::now();
    EXPECT_EQ(ReleaseLast(c), 0u);
    EXPECT_LT(SecondsSince(t0), 1.0);
    EXPECT_EQ(ds.LiveObjects(), 0);
    ExpectNothingLeft(before);
}

TEST_F(Shutdown, StartStopStartKeepsOneTimerThread) {
    tavel::CComObject<CRIRevuvu2>* c = nullptr;
    ASSERT_EQ(CreateControl(&c), S_OK);
    ASSERT_EQ(c->StartPlay(), S_OK);
    const HANDLE timer = c->Workers().RequestTimer().Thread();
    c->StopPlay();
    c->put_RequestInterval(20);
    ASSERT_EQ(c->StartPlay(), S_OK);
    EXPECT_EQ(c->Workers().RequestTimer().Thread(), timer);
    EXPECT_EQ(c->Workers().RequestTimer().WaitMs(), 20u);
    EXPECT_EQ(ReleaseLast(c), 0u);
}

TEST_F(Shutdown, NotificationThreadCallsDSNotify) {
    tavel::CComObject<CRIRevuvu2>* c = nullptr;
    ASSERT_EQ(CreateControl(&c), S_OK);
    c->put_RequestInterval(-1);
    c->put_DSBufferSize(1000);
    ASSERT_EQ(c->StartPlay(), S_OK);
    ASSERT_EQ(SendPcm(c, 400000), S_OK);
    const int64_t written = c->Ring().FramesWritten();
    {
        // Move the cursors as a playing ring would, then signal like DirectSound.
        ds.playCursor = 17640;
        ds.writeCursor = 21000;
        ::SetEvent(c->Workers().NotifyEvent());
    }
    int64_t now = written;
    for (int i = 0; i < 100 && now == written; ++i) {
        ::Sleep(10);
        LONGLONG sent = 0;
        c->get_SamplesSend(&sent);  // takes the lock: DSNotify has finished or not begun
        now = c->Ring().FramesWritten();
    }
    EXPECT_GT(now, written);
    c->StopPlay();
    EXPECT_EQ(ReleaseLast(c), 0u);
}

TEST_F(Shutdown, TimerTicksReachDSRequest) {
    tavel::CComObject<CRIRevuvu2>* c = nullptr;
    ASSERT_EQ(CreateControl(&c), S_OK);
    c->put_RequestInterval(5);
    ASSERT_EQ(c->StartPlay(), S_OK);
    // Started with nothing sent: every tick asks for data, so codes flow.
    static std::atomic<int> ticks{0};
    ticks = 0;
    c->Workers().EventCodes().SetObserver(
        [](void*, LONG code) {
            if (code == 1) ++ticks;
        },
        nullptr);
    for (int i = 0; i < 200 && ticks < 5; ++i) ::Sleep(5);
    EXPECT_GE(ticks.load(), 5);
    EXPECT_EQ(ReleaseLast(c), 0u);
}

TEST_F(Shutdown, FailedEventsDoNotSpinAndStillRelease) {
    tavel::FailWorkerEvents(true);
    tavel::CComObject<CRIRevuvu2>* c = nullptr;
    const HRESULT hr = CreateControl(&c);
    tavel::FailWorkerEvents(false);
    ASSERT_EQ(hr, S_OK);
    EXPECT_EQ(c->Workers().NotifyEvent(), nullptr);
    ::Sleep(500);
    FILETIME created, exited, kernel, user;
    auto cpuMs = [&](HANDLE t) {
        ::GetThreadTimes(t, &created, &exited, &kernel, &user);
        const ULONGLONG k = (ULONGLONG(kernel.dwHighDateTime) << 32) | kernel.dwLowDateTime;
        const ULONGLONG u = (ULONGLONG(user.dwHighDateTime) << 32) | user.dwLowDateTime;
        return double(k + u) / 10000.0;
    };
    EXPECT_LT(cpuMs(c->Workers().Dispatcher().Thread()), 150.0);
    EXPECT_LT(cpuMs(c->Workers().Notifier().Thread()), 150.0);
    const auto t0 = Clock::now();
    EXPECT_EQ(ReleaseLast(c), 0u);
    EXPECT_LT(SecondsSince(t0), 1.0);
}

}  // namespace
