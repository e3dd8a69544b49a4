// A platform that fails: every DirectSound step of setting up a run fails in
// turn, the ring's position and locks fail while playing, and events and
// threads cannot be created. Each time the control reports its error or
// keeps going, holds nothing of the platform afterwards, releases in
// bounded time, and the process gets back every thread, handle and byte.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "com/handle.h"
#include "control/errors.h"
#include "events/threads.h"
#include "resources/resource_check.h"
#include "support/control_internals.h"
#include "support/fake_dsound.h"
#include "support/recording_sink.h"
#include "support/test_media.h"

using namespace tavel_test;
using Clock = std::chrono::steady_clock;

namespace {

constexpr DWORD kIntervalBytes = 17640;  // a tenth of the default one-second ring

double SecondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

HRESULT SendPcm(IRIRevuvu2* c, size_t bytes, BYTE seed = 1) {
    TestBlock* b = MakeBlock(MakeFormat(WAVE_FORMAT_PCM, 44100, 2, 16), bytes, seed);
    const HRESULT hr = c->SendData(static_cast<IDataBlock*>(b));
    b->Release();
    return hr;
}

bool IsStarted(IRIRevuvu2* c) {
    VARIANT_BOOL v = 0x5a5a;
    EXPECT_EQ(c->IsStarted(&v), S_OK);
    return v == VARIANT_TRUE;
}

LONGLONG CurrentSample(IRIRevuvu2* c) {
    LONGLONG v = -1;
    EXPECT_EQ(c->get_CurrentSample(&v), S_OK);
    return v;
}

class PlatformFault : public ::testing::Test {
protected:
    void TearDown() override {
        tavel::SuppressWorkerThreads(false);
        tavel::FailWorkerEvents(false);
        if (c) ReleaseLast(c);
    }
    void Create() {
        ASSERT_EQ(CreateControl(&c), S_OK);
        ASSERT_NE(Connect(c->Self(), &sink), 0u);
        c->put_RequestInterval(5);
    }
    // Moves the fake's cursors as a playing ring would, under the lock the
    // control's own position reads take.
    void MoveCursors(DWORD play) {
        tavel::ScopedLock lock(ControlInternals::ObjectLock(c));
        ds.playCursor = play;
        ds.writeCursor = play + 3528;
    }
    // The control is released in bounded time and holds nothing of the
    // platform or of its sink afterwards.
    void ReleaseBounded() {
        const auto t0 = Clock::now();
        EXPECT_EQ(ReleaseLast(c), 0u);
        EXPECT_LT(SecondsSince(t0), 1.0) << "release took too long";
        EXPECT_EQ(ds.LiveObjects(), 0);
        EXPECT_EQ(sink.Refs(), 1);
    }
    // Runs a whole life three times to warm up (the first runs of a path
    // load libraries and grow heaps), then six more: the process must end
    // with what it had after the warm-up. The heap still grows in one jump
    // now and then: measured up to 192 KB at once (at the fifth life of a
    // failing ring, then flat for 21 more lives), so 256 KB may stay; a
    // queued block of a failed run (70 KB) or a thread's stack (3.2 MB) kept
    // per life would exceed it within the six.
    template <class Life>
    void RepeatedLivesLeaveNothing(const char* label, Life life) {
        for (int i = 0; i < 3 && !HasFailure(); ++i) life();
        if (HasFailure()) return;
        const ProcessCounts before = SettledCounts(TakeProcessCounts(), Tolerance{});
        for (int i = 0; i < 6 && !HasFailure(); ++i) life();
        EXPECT_TRUE(CameBackTo(label, before, Tolerance{0, 0, 4 * kHeapStepBytes}));
    }

    FakeDirectSound ds;
    EventLog log;
    RecordingSink sink{1, log};
    tavel::CComObject<CRIRevuvu2>* c = nullptr;
};

// ---- each step of setting up a run fails in turn

struct StepCase {
    DsStep step;
    const char* name;
    bool reportedByStart;  // else by the first SendData
};

const StepCase kSteps[] = {
    {DsStep::Create, "Create", true},
    {DsStep::CooperativeLevel, "CooperativeLevel", true},
    {DsStep::PrimaryBuffer, "PrimaryBuffer", true},
    {DsStep::SetFormat, "SetFormat", true},
    {DsStep::RingBuffer, "RingBuffer", false},
    {DsStep::NotifyQuery, "NotifyQuery", false},
    {DsStep::SetNotificationPositions, "SetNotificationPositions", false},
    {DsStep::Play, "Play", false},
};

class FailingStep : public PlatformFault, public ::testing::WithParamInterface<StepCase> {};

TEST_P(FailingStep, ReportsTheControlsErrorHoldsNothingAndTheNextRunPlays) {
    const StepCase& step = GetParam();
    RepeatedLivesLeaveNothing(step.name, [&] {
        Create();
        ds.Fail(step.step, DSERR_GENERIC);
        ::SetErrorInfo(0, nullptr);
        if (step.reportedByStart) {
            EXPECT_EQ(c->StartPlay(), tavel::kHrUnexpected);
            const ErrorInfoText err = TakeErrorInfo();
            EXPECT_TRUE(err.present);
            EXPECT_EQ(err.description, L"Unexpected error.");
        } else {
            ASSERT_EQ(c->StartPlay(), S_OK);
            EXPECT_EQ(SendPcm(c, 4 * kIntervalBytes), tavel::kHrOutputDriver);
            const ErrorInfoText err = TakeErrorInfo();
            EXPECT_TRUE(err.present);
            EXPECT_EQ(err.description, L"Output Driver error.");
            double queuedMs = -1;
            EXPECT_EQ(c->get_BufferDuration(&queuedMs), S_OK);
            EXPECT_EQ(queuedMs, 0.0) << "the failed run's data stayed queued";
        }
        EXPECT_FALSE(IsStarted(c));
        EXPECT_EQ(ds.LiveObjects(), 0) << "a DirectSound object of the failed run is still held";

        // The same control plays once the platform recovers.
        ds.Clear(step.step);
        ds.playCursor = ds.writeCursor = 0;
        ASSERT_EQ(c->StartPlay(), S_OK);
        ASSERT_EQ(SendPcm(c, 4 * kIntervalBytes), S_OK);
        EXPECT_TRUE(ds.ring.playing);
        MoveCursors(kIntervalBytes);
        ::SetEvent(c->Workers().NotifyEvent());
        for (int i = 0; i < 500 && CurrentSample(c) < kIntervalBytes / 4; ++i) ::Sleep(1);
        EXPECT_EQ(CurrentSample(c), kIntervalBytes / 4);
        EXPECT_EQ(c->StopPlay(), S_OK);
        EXPECT_EQ(ds.LiveObjects(), 0);
        ReleaseBounded();
    });
}

INSTANTIATE_TEST_SUITE_P(Steps, FailingStep, ::testing::ValuesIn(kSteps),
                         [](const ::testing::TestParamInfo<StepCase>& info) { return std::string(info.param.name); });

// ---- the ring misbehaves while it plays

TEST_F(PlatformFault, PositionReadsFailingWhilePlayingChangeNothingAndPlaybackResumes) {
    RepeatedLivesLeaveNothing("position reads failing", [&] {
        Create();
        ds.playCursor = ds.writeCursor = 0;
        ASSERT_EQ(c->StartPlay(), S_OK);
        ASSERT_EQ(SendPcm(c, 6 * kIntervalBytes), S_OK);
        int64_t written = 0;
        {
            tavel::ScopedLock lock(ControlInternals::ObjectLock(c));
            ds.Fail(DsStep::GetCurrentPosition, DSERR_BUFFERLOST);
            written = c->Ring().FramesWritten();
        }
        MoveCursors(kIntervalBytes);
        ::SetEvent(c->Workers().NotifyEvent());
        ::Sleep(50);  // ten request ticks and the notification
        EXPECT_EQ(CurrentSample(c), 0);
        EXPECT_TRUE(IsStarted(c));
        {
            tavel::ScopedLock lock(ControlInternals::ObjectLock(c));
            EXPECT_EQ(c->Ring().FramesWritten(), written);
            ds.Clear(DsStep::GetCurrentPosition);
        }
        ::SetEvent(c->Workers().NotifyEvent());
        for (int i = 0; i < 500 && CurrentSample(c) < kIntervalBytes / 4; ++i) ::Sleep(1);
        EXPECT_EQ(CurrentSample(c), kIntervalBytes / 4);
        ReleaseBounded();
    });
}

// Locks that fail from the first block on: the pre-fill writes nothing.
TEST_F(PlatformFault, LocksFailingFromTheStartKeepOneRingAndPlaybackResumes) {
    bool failLocks = true;  // read by the hook under the object lock
    ds.lockHook = [&](const LockCall&) { return failLocks ? DSERR_BUFFERLOST : DS_OK; };
    RepeatedLivesLeaveNothing("locks failing", [&] {
        Create();
        failLocks = true;
        ds.playCursor = ds.writeCursor = 0;
        const int ringsBefore = ds.ringCreates;
        ASSERT_EQ(c->StartPlay(), S_OK);
        // No frame is written yet: later blocks must not take that for the
        // first block of the run and make another ring.
        EXPECT_EQ(SendPcm(c, 3 * kIntervalBytes, 1), S_OK);
        EXPECT_EQ(SendPcm(c, 3 * kIntervalBytes, 2), S_OK);
        EXPECT_EQ(ds.ringCreates, ringsBefore + 1);
        EXPECT_TRUE(IsStarted(c));
        {
            tavel::ScopedLock lock(ControlInternals::ObjectLock(c));
            EXPECT_EQ(c->Ring().FramesWritten(), 0);
            failLocks = false;
        }
        // The ring plays on (silence, from its clear); within one lap the
        // refills find room again and the queued data goes in.
        int64_t written = 0;
        for (DWORD k = 1; k <= 10 && written == 0; ++k) {
            MoveCursors(k * kIntervalBytes % (10 * kIntervalBytes));
            ::SetEvent(c->Workers().NotifyEvent());
            for (int i = 0; i < 100 && written == 0; ++i) {
                ::Sleep(1);
                tavel::ScopedLock lock(ControlInternals::ObjectLock(c));
                written = c->Ring().FramesWritten();
            }
        }
        EXPECT_GT(written, 0) << "the refill did not resume within a lap once locks worked";
        EXPECT_EQ(ds.ringCreates, ringsBefore + 1);
        ReleaseBounded();
    });
}

// ---- events and threads cannot be created

struct WorkerCase {
    const char* name;
    bool noThreadsAtCreation;
    bool noThreadAtStart;  // the request timer's
    bool noEventsAtCreation;
};

const WorkerCase kWorkerCases[] = {
    {"NoThreadsAtAll", true, true, false},
    {"NoWorkersButATimer", true, false, false},
    {"WorkersButNoTimer", false, true, false},
    {"NoEvents", false, false, true},
    {"NoEventsNoThreads", true, true, true},
};

class FailingWorkers : public PlatformFault, public ::testing::WithParamInterface<WorkerCase> {};

TEST_P(FailingWorkers, CreationSucceedsPlaybackAnswersReleaseIsBounded) {
    const WorkerCase& w = GetParam();
    RepeatedLivesLeaveNothing(w.name, [&] {
        const int threadsBefore = CountProcessThreads();
        tavel::SuppressWorkerThreads(w.noThreadsAtCreation);
        tavel::FailWorkerEvents(w.noEventsAtCreation);
        Create();
        tavel::FailWorkerEvents(false);
        EXPECT_EQ(c->Workers().Dispatcher().Thread() == nullptr, w.noThreadsAtCreation);
        EXPECT_EQ(c->Workers().Notifier().Thread() == nullptr, w.noThreadsAtCreation);
        EXPECT_EQ(c->Workers().NotifyEvent() == nullptr, w.noEventsAtCreation);

        tavel::SuppressWorkerThreads(w.noThreadAtStart);
        ds.playCursor = ds.writeCursor = 0;
        ASSERT_EQ(c->StartPlay(), S_OK);
        tavel::SuppressWorkerThreads(false);
        EXPECT_EQ(c->Workers().RequestTimer().Thread() == nullptr, w.noThreadAtStart);
        const int workers = (w.noThreadsAtCreation ? 0 : 2) + (w.noThreadAtStart ? 0 : 1);
        EXPECT_EQ(CountProcessThreads(), threadsBefore + workers);

        ASSERT_EQ(SendPcm(c, 6 * kIntervalBytes), S_OK);
        EXPECT_TRUE(ds.ring.playing);
        // The host's own calls still play, whichever workers are missing.
        MoveCursors(kIntervalBytes);
        EXPECT_EQ(c->DSNotify(), S_OK);
        EXPECT_EQ(CurrentSample(c), kIntervalBytes / 4);
        EXPECT_EQ(c->DSRequest(), S_OK);
        ::Sleep(30);
        ReleaseBounded();
    });
}

INSTANTIATE_TEST_SUITE_P(Workers, FailingWorkers, ::testing::ValuesIn(kWorkerCases),
                         [](const ::testing::TestParamInfo<WorkerCase>& info) { return std::string(info.param.name); });

}  // namespace
