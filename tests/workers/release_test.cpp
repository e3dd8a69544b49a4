// Releasing the control in the hard moments: a handler that restarts playback
// while the release runs, the last reference dropped by the control itself on
// one of its workers or inside one of its methods, a backlog of events, a
// worker that dies holding a lock, and a request timer in a long pause.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "control/errors.h"
#include "events/event_codes.h"
#include "support/control_internals.h"
#include "support/fake_dsound.h"
#include "support/recording_sink.h"
#include "support/test_media.h"
#include "workers/worker_util.h"

using namespace tavel_test;
using Clock = std::chrono::steady_clock;

namespace {

double SecondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

const tavel::FormatRecord kPcm = MakeFormat(WAVE_FORMAT_PCM, 44100, 2, 16);
constexpr DWORD kIntervalBytes = 17640;  // a 1000 ms ring at 44.1 kHz stereo 16-bit, ten intervals

HRESULT SendPcm(IRIRevuvu2* c, size_t bytes) {
    TestBlock* b = MakeBlock(kPcm, bytes);
    const HRESULT hr = c->SendData(static_cast<IDataBlock*>(b));
    b->Release();
    return hr;
}

// Queues what one request tick on a stream dry for more than five ticks
// queues, as that tick would (under the object lock): OnRequest, OnTimer and
// OnStopPlay.
void QueueDryTick(CRIRevuvu2* c) {
    tavel::ScopedLock lock(ControlInternals::ObjectLock(c));
    tavel::EventCodeQueue& codes = c->Workers().EventCodes();
    codes.PushEventCode(tavel::kEventRequest);
    codes.PushEventCode(tavel::kEventTimer);
    codes.PushEventCode(tavel::kEventStopPlay);
}

class UniqueEvent {
public:
    UniqueEvent() : m_h(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~UniqueEvent() { ::CloseHandle(m_h); }
    UniqueEvent(const UniqueEvent&) = delete;
    UniqueEvent& operator=(const UniqueEvent&) = delete;
    HANDLE get() const { return m_h; }
    bool WaitMs(DWORD ms) const { return ::WaitForSingleObject(m_h, ms) == WAIT_OBJECT_0; }

private:
    HANDLE m_h;
};

class Release : public ::testing::Test {
protected:
    void SetUp() override {
        // The platform's own threads and caches settle before anything is counted.
        tavel::CComObject<CRIRevuvu2>* warm = nullptr;
        ASSERT_EQ(CreateControl(&warm), S_OK);
        ASSERT_EQ(warm->StartPlay(), S_OK);
        ASSERT_EQ(SendPcm(warm, 8000), S_OK);
        warm->Release();
        ::Sleep(30);
        threadsBefore = CountProcessThreads();
    }
    // Every worker of every control gone, every DirectSound object released.
    void ExpectAllGone() {
        EXPECT_EQ(TakeFiguresSettled(threadsBefore).threads, threadsBefore);
        EXPECT_EQ(ds.LiveObjects(), 0);
    }
    FakeDirectSound ds;
    EventLog log;
    int threadsBefore = 0;
};

// ---------------------------------------------------------------- restart during release

// A sink holding an uncounted pointer restarts playback from inside an event
// while the release is stopping the workers. The release must still finish,
// and the restart must open nothing.
class RestartDuringRelease : public Release, public ::testing::WithParamInterface<DISPID> {};

TEST_P(RestartDuringRelease, IsRefusedAndTheReleaseEnds) {
    RecordingSink sink(1, log);
    tavel::CComObject<CRIRevuvu2>* c = nullptr;
    ASSERT_EQ(CreateControl(&c), S_OK);
    c->put_RequestInterval(10);
    IRIRevuvu2* uncounted = c->Self();
    std::atomic<bool> armed{false};
    std::atomic<HRESULT> restart{S_FALSE};
    UniqueEvent entered;
    const DISPID trigger = GetParam();
    sink.onEvent = [&](DISPID id) {
        if (id != trigger || !armed.exchange(false)) return;
        ::SetEvent(entered.get());
        ::Sleep(200);  // the release stops playback and the timer meanwhile
        restart = uncounted->StartPlay();
    };
    ASSERT_NE(Connect(c->Self(), &sink), 0u);
    ASSERT_EQ(c->StartPlay(), S_OK);  // nothing sent: every tick asks for data
    armed = true;
    ASSERT_TRUE(entered.WaitMs(2000));
    const int creates = ds.createCalls;
    const auto t0 = Clock::now();
    ASSERT_TRUE(RunWithin(4000, [&] { c->Release(); })) << "the release did not return";
    EXPECT_LT(SecondsSince(t0), 1.0);
    EXPECT_EQ(restart.load(), tavel::kHrUnexpected);
    EXPECT_EQ(ds.createCalls, creates);  // no device opened by the refused start
    ExpectAllGone();
    EXPECT_EQ(sink.Refs(), 1);
}

INSTANTIATE_TEST_SUITE_P(Events, RestartDuringRelease, ::testing::Values(DISPID_ONREQUEST, DISPID_ONTIMER),
                         [](const ::testing::TestParamInfo<DISPID>& info) {
                             return info.param == DISPID_ONREQUEST ? std::string("OnRequest") : std::string("OnTimer");
                         });

// ---------------------------------------------------------------- the last reference held by the control itself

// A host block owns the host's last reference to the control. The control
// lets go of the block on some thread; the object must be destroyed once that
// thread has left it, never inside its own call.
enum class LetGo { NotificationThread, HostStopPlay, HandlerStopPlay, TimerThread };

class LastReference : public Release, public ::testing::WithParamInterface<LetGo> {};

TEST_P(LastReference, GoesWhenTheThreadHasLeftTheObject) {
    RecordingSink sink(1, log);
    tavel::CComObject<CRIRevuvu2>* c = nullptr;
    ASSERT_EQ(CreateControl(&c), S_OK);
    const LetGo how = GetParam();
    c->put_RequestInterval(how == LetGo::HandlerStopPlay || how == LetGo::TimerThread ? 10 : -1);
    ASSERT_NE(Connect(c->Self(), &sink), 0u);
    ASSERT_EQ(c->StartPlay(), S_OK);
    // Two intervals of the first block go into the ring at once; the rest of
    // it and the holding block wait in the queue.
    ASSERT_EQ(SendPcm(c->Self(), 2 * kIntervalBytes + 4000), S_OK);
    UniqueEvent gone;
    DWORD goneThread = 0;
    // On the timer's thread the host's own reference is the last one; the
    // block then only tells when the queue was emptied.
    HoldingBlock* holder = MakeHoldingBlock(kPcm, 4000, how == LetGo::TimerThread ? nullptr : c->Self(), gone.get());
    ASSERT_NE(holder, nullptr);
    holder->goneThreadId = &goneThread;
    ASSERT_EQ(c->SendData(static_cast<IDataBlock*>(holder)), S_OK);
    holder->Release();

    IRIRevuvu2* viaBlock = c->Self();  // the reference the block owns
    const HANDLE notifyEvent = c->Workers().NotifyEvent();
    const DWORD notifyId = c->Workers().Notifier().ThreadId(), dispatcherId = c->Workers().Dispatcher().ThreadId();
    const DWORD timerId = c->Workers().RequestTimer().ThreadId();
    std::atomic<HRESULT> stopped{S_FALSE};
    struct TimerRelease {
        DWORD timerId;
        std::atomic<IUnknown*> ref;
    } timerRelease{timerId, {nullptr}};
    std::atomic<bool> armed{false};
    if (how == LetGo::HandlerStopPlay) {
        sink.onEvent = [&](DISPID id) {
            if (id == DISPID_ONREQUEST && armed.exchange(false)) stopped = viaBlock->StopPlay();
        };
    }
    if (how == LetGo::TimerThread) {
        // The host's reference is handed to the timer's thread, which drops it
        // while the tick is inside the object.
        timerRelease.ref = c->Self();
        c->Workers().EventCodes().SetObserver(
            [](void* context, LONG) {
                auto* t = static_cast<TimerRelease*>(context);
                if (::GetCurrentThreadId() != t->timerId) return;
                if (IUnknown* r = t->ref.exchange(nullptr)) r->Release();
            },
            &timerRelease);
    }
    if (how == LetGo::TimerThread)
        c = nullptr;
    else
        EXPECT_EQ(ReleaseLast(c), 1u);

    switch (how) {
        case LetGo::NotificationThread:
            // Ahead of the write cursor are two intervals: the writer tops up
            // from the queue and lets go of both blocks.
            ds.playCursor = 0;
            ds.writeCursor = 0;
            ::SetEvent(notifyEvent);
            break;
        case LetGo::HostStopPlay:
            ASSERT_TRUE(RunWithin(3000, [&] { stopped = viaBlock->StopPlay(); })) << "StopPlay did not return";
            EXPECT_EQ(stopped.load(), S_OK);
            break;
        case LetGo::HandlerStopPlay:
            armed = true;
            break;
        case LetGo::TimerThread:
            break;
    }
    ASSERT_TRUE(gone.WaitMs(3000)) << "the block was never let go";
    ExpectAllGone();
    EXPECT_EQ(sink.Refs(), 1);  // the destruction released the sink
    switch (how) {
        case LetGo::NotificationThread: EXPECT_EQ(goneThread, notifyId); break;
        case LetGo::HandlerStopPlay:
            EXPECT_EQ(goneThread, dispatcherId);
            EXPECT_EQ(stopped.load(), S_OK);
            break;
        case LetGo::HostStopPlay: EXPECT_NE(goneThread, 0u); break;
        case LetGo::TimerThread: EXPECT_EQ(goneThread, timerId); break;
    }
}

INSTANTIATE_TEST_SUITE_P(Threads, LastReference,
                         ::testing::Values(LetGo::NotificationThread, LetGo::HostStopPlay, LetGo::HandlerStopPlay,
                                           LetGo::TimerThread),
                         [](const ::testing::TestParamInfo<LetGo>& info) {
                             switch (info.param) {
                                 case LetGo::NotificationThread: return std::string("NotificationThread");
                                 case LetGo::HostStopPlay: return std::string("HostStopPlay");
                                 case LetGo::HandlerStopPlay: return std::string("HandlerStopPlay");
                                 default: return std::string("TimerThread");
                             }
                         });

// ---------------------------------------------------------------- backlog, stuck sinks

// Sixty codes wait behind a sink that takes 100 ms per event. The release
// ends with the call in progress; the rest is dropped, nothing is ended by
// force, and no event comes after the release has returned.
TEST_F(Release, BacklogEndsWithTheCallInProgress) {
    RecordingSink sink(1, log);
    tavel::CComObject<CRIRevuvu2>* c = nullptr;
    ASSERT_EQ(CreateControl(&c), S_OK);
    c->put_RequestEnabled(0);
    UniqueEvent entered;
    sink.onEvent = [&](DISPID) {
        ::SetEvent(entered.get());
        ::Sleep(100);
    };
    ASSERT_NE(Connect(c->Self(), &sink), 0u);
    for (int i = 0; i < 20; ++i) QueueDryTick(c);
    ASSERT_TRUE(entered.WaitMs(2000));
    const auto t0 = Clock::now();
    ASSERT_TRUE(RunWithin(8000, [&] { c->Release(); }));
    EXPECT_LT(SecondsSince(t0), 0.5);
    const size_t delivered = log.Count();
    ::Sleep(150);
    EXPECT_EQ(log.Count(), delivered);
    EXPECT_LE(delivered, 3u);
    EXPECT_EQ(sink.Refs(), 1);  // the dispatcher's reference to the sink was given back
    ExpectAllGone();
}

// A sink that never returns, and dies holding the event lock once it is
// ended by force: the release ends it after 5000 ms and goes on without that
// lock. What the dead thread held stays held (here: its reference to the sink).
TEST_F(Release, StuckSinkIsEndedByForceAndTheReleaseGoesOn) {
    RecordingSink sink(1, log);
    tavel::CComObject<CRIRevuvu2>* c = nullptr;
    ASSERT_EQ(CreateControl(&c), S_OK);
    c->put_RequestEnabled(0);
    UniqueEvent queued, entered;
    sink.onEvent = [&](DISPID) {
        queued.WaitMs(INFINITE);  // the test's own pushes need the lock first
        c->Workers().EventCodes().EventLock().Enter();
        ::SetEvent(entered.get());
        ::Sleep(INFINITE);
    };
    ASSERT_NE(Connect(c->Self(), &sink), 0u);
    QueueDryTick(c);
    ::SetEvent(queued.get());
    ASSERT_TRUE(entered.WaitMs(2000));
    const auto t0 = Clock::now();
    ASSERT_TRUE(RunWithin(9000, [&] { c->Release(); })) << "the release hung after the forced end";
    const double took = SecondsSince(t0);
    EXPECT_GT(took, 4.5);
    EXPECT_LT(took, 7.0);
    EXPECT_EQ(sink.Refs(), 2);
    ExpectAllGone();
}

// ---------------------------------------------------------------- the request timer's pause

// With no tick due for a long time, a release ends the pause at once: no
// forced end, nothing left behind, round after round.
class LongPause : public Release, public ::testing::WithParamInterface<LONG> {};

TEST_P(LongPause, ReleaseEndsThePauseAtOnce) {
    auto round = [&] {
        tavel::CComObject<CRIRevuvu2>* c = nullptr;
        ASSERT_EQ(CreateControl(&c), S_OK);
        c->put_RequestInterval(GetParam());
        ASSERT_EQ(c->StartPlay(), S_OK);
        ASSERT_EQ(SendPcm(c->Self(), 20000), S_OK);
        ::Sleep(30);
        const auto t0 = Clock::now();
        EXPECT_EQ(ReleaseLast(c), 0u);
        EXPECT_LT(SecondsSince(t0), 0.5);
    };
    round();
    const ResourceFigures before = TakeFiguresSettled(threadsBefore);
    for (int i = 0; i < 4; ++i) round();
    const ResourceFigures after = TakeFiguresSettled(before.threads);
    EXPECT_EQ(after.threads, before.threads);
    // A forced end leaves a thread's stack behind (about 1 MB each).
    EXPECT_LT(static_cast<double>(after.privateBytes), static_cast<double>(before.privateBytes) + 512 * 1024.0);
    EXPECT_EQ(ds.LiveObjects(), 0);
}

INSTANTIATE_TEST_SUITE_P(Intervals, LongPause, ::testing::Values(10000L, -1L),
                         [](const ::testing::TestParamInfo<LONG>& info) {
                             return info.param < 0 ? std::string("Infinite") : std::to_string(info.param) + "ms";
                         });

// The stop signal does not change the ticks' timing.
TEST_F(Release, TicksKeepTheirInterval) {
    tavel::CComObject<CRIRevuvu2>* c = nullptr;
    ASSERT_EQ(CreateControl(&c), S_OK);
    c->put_RequestInterval(40);
    struct Ticks {
        std::atomic<int> count{0};
        std::atomic<DWORD> first{0}, last{0};
    } ticks;
    c->Workers().EventCodes().SetObserver(
        [](void* context, LONG code) {
            if (code != tavel::kEventTimer) return;
            auto* t = static_cast<Ticks*>(context);
            const DWORD now = ::GetTickCount();
            if (t->count++ == 0) t->first = now;
            t->last = now;
        },
        &ticks);
    ASSERT_EQ(c->StartPlay(), S_OK);
    ::Sleep(650);
    c->StopPlay();
    const int n = ticks.count.load();
    ASSERT_GE(n, 10);
    const double meanMs = double(ticks.last - ticks.first) / (n - 1);
    EXPECT_GT(meanMs, 36.0);
    EXPECT_LT(meanMs, 80.0);
    EXPECT_EQ(ReleaseLast(c), 0u);
}

}  // namespace
