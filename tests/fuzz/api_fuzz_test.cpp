// The API fuzz on the scripted DirectSound: many calls, one thread and four,
// every result and invariant checked; then the release, which must be the
// last, bounded and leave nothing behind.
#include <gtest/gtest.h>

#include <chrono>

#include "fuzz/fuzz_fixture.h"

#include "com/event_sink.h"
#include "com/handle.h"
#include "com/module.h"
#include "support/control_internals.h"
#include "support/test_media.h"

namespace fuzz {
namespace {

using FuzzFake = FuzzTest;

Options Base(uint64_t seed, long calls, int threads) {
    Options o;
    o.seed = seed;
    o.calls = calls;
    o.threads = threads;
    o.safeFormatsOnly = false;
    return o;
}

TEST_F(FuzzFake, OneThread) {
    Make(Base(20261224, 60000, 1));
    RunAndCheck();
    const double took = ReleaseControl();
    EXPECT_LT(took, 2.0);
    ExpectNothingLeft();
}

TEST_F(FuzzFake, FourThreadsOnOneControl) {
    Make(Base(4242, 60000, 4));
    RunAndCheck();
    const double took = ReleaseControl();
    EXPECT_LT(took, 2.0);
    ExpectNothingLeft();
}

// A host that gives its last reference to a sink, which drops it inside a
// handler: the control is destroyed on its own dispatcher thread, after a
// stretch of fuzz, round after round.
TEST_F(FuzzFake, LastReferenceDroppedInsideAHandler) {
    const LONG locksBefore = tavel::Module::LockCount();
    for (int round = 0; round < 6; ++round) {
        Options o = Base(777 + round, 2000, 1);
        o.sinksDropReference = false;  // the host hands its own over below
        Make(o);
        RunAndCheck();
        fuzzer->Quiesce();
        // Settings under which events keep coming: a short tick, playing.
        PlayPlainly(5);
        HANDLE dispatcher = nullptr;
        ::DuplicateHandle(::GetCurrentProcess(), c->Workers().Dispatcher().Thread(), ::GetCurrentProcess(), &dispatcher, SYNCHRONIZE,
                          FALSE, 0);
        ASSERT_NE(dispatcher, nullptr);
        struct Holder final : tavel::StackEventSink<_IRIRevuvu2Events, &DIID__IRIRevuvu2Events> {
            std::atomic<IRIRevuvu2*> held{nullptr};
            std::atomic<LONG> lastCount{-1};
            STDMETHOD(Invoke)(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) noexcept override {
                if (IRIRevuvu2* p = held.exchange(nullptr)) lastCount = static_cast<LONG>(p->Release());
                return S_OK;
            }
        } holder;
        IConnectionPointContainer* cpc = nullptr;
        IConnectionPoint* cp = nullptr;
        c->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&cpc));
        cpc->FindConnectionPoint(DIID__IRIRevuvu2Events, &cp);
        cpc->Release();
        DWORD cookie = 0;
        ASSERT_EQ(cp->Advise(&holder, &cookie), S_OK);
        cp->Release();
        // The sink's reference; then the host lets go of its own.
        c->AddRef();
        fuzzer.reset();
        EXPECT_EQ(c->Release(), 1u);
        holder.held = c;
        c = nullptr;
        EXPECT_EQ(::WaitForSingleObject(dispatcher, kCallBoundMs), WAIT_OBJECT_0) << "the dispatcher did not end";
        ::CloseHandle(dispatcher);
        EXPECT_EQ(holder.lastCount.load(), 0) << "round " << round;
        ExpectSinksFreed();
        for (int i = 0; i < 100 && tavel::Module::LockCount() != locksBefore; ++i) ::Sleep(10);
        EXPECT_EQ(tavel::Module::LockCount(), locksBefore) << "the control was not destroyed";
        EXPECT_EQ(holder.Refs(), 1) << "the sink's own count";
    }
    ExpectNothingLeft();
}

// The engine ends while one of its sinks is inside a call (held in the
// object-lock hook of a probe it makes, on the dispatcher thread): the end
// must not wait for that call, the sink must finish it on what it shares with
// the engine (the hooks, the counts, the control), and it must be freed once
// the control lets go of it. Then the host's Release is the last.
TEST_F(FuzzFake, EngineEndsWhileASinkIsInsideACall) {
    struct Gate {
        tavel::UniqueHandle inside{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
        tavel::UniqueHandle engineGone{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
        std::atomic<bool> taken{false};
        std::atomic<long> checksAfterTheEngine{0};
    };
    auto gate = std::make_shared<Gate>();
    const DWORD testThread = ::GetCurrentThreadId();
    Options o = Base(4711, 0, 1);
    o.sinksDropReference = false;
    Make(o, [gate, testThread](Hooks& hooks) {
        hooks.lock = [gate, testThread, lock = hooks.lock] {
            if (::GetCurrentThreadId() != testThread && !gate->taken.exchange(true)) {
                ::SetEvent(gate->inside.get());
                ::WaitForSingleObject(gate->engineGone.get(), kCallBoundMs);
            }
            lock();
        };
        hooks.checkState = [gate, check = hooks.checkState](std::vector<std::string>& problems) {
            if (::WaitForSingleObject(gate->engineGone.get(), 0) == WAIT_OBJECT_0) ++gate->checksAfterTheEngine;
            check(problems);
        };
    });
    ASSERT_TRUE(gate->inside && gate->engineGone);
    fuzzer->SetQuiet(true);
    PlayPlainly(5);
    fuzzer->SetQuiet(false);
    // The sinks stop and restart playback as they like; the host keeps it
    // going until a sink's probe is held.
    bool held = false;
    for (int i = 0; i < 500 && !held; ++i) {
        held = ::WaitForSingleObject(gate->inside.get(), 10) == WAIT_OBJECT_0;
        VARIANT_BOOL started = VARIANT_FALSE;
        if (!held && c->IsStarted(&started) == S_OK && started != VARIANT_TRUE) c->StartPlay();
    }
    ASSERT_TRUE(held) << "no sink made a probe within 5 s";
    for (const auto& f : fuzzer->Failures()) ADD_FAILURE() << f;
    const auto t0 = std::chrono::steady_clock::now();
    fuzzer.reset();
    const double endedIn = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ::SetEvent(gate->engineGone.get());
    EXPECT_LT(endedIn, 0.5) << "the engine's end waited for a sink's call";
    ExpectSinksFreed();
    EXPECT_EQ(gate->checksAfterTheEngine.load(), 1) << "the held probe did not finish after the engine had gone";
    c->StopPlay();
    ReleaseWithin(c, slot);
    ExpectNothingLeft();
}

// Data blocks whose GetFormat, GetSize or GetBuffer stop (or stop and
// restart) playback from inside SendData.
TEST_F(FuzzFake, BlocksThatCallBackIntoSendData) {
    Options o = Base(3300, 30000, 1);
    o.blocksThatCallBack = true;
    Make(o);
    RunAndCheck();
    ReleaseControl();
    ExpectNothingLeft();
}

// Output formats and ring sizes far outside anything playable: StartPlay
// must refuse them, never play a format that contradicts itself or a ring of
// a few bytes.
TEST_F(FuzzFake, WildFormatsAreRefused) {
    Options o = Base(6600, 30000, 1);
    o.wildFormats = true;
    Make(o);
    RunAndCheck();
    ReleaseControl();
    ExpectNothingLeft();
}

// ---- release in its hard moments, with the fuzz run before it.

// Sinks that restart playback (StopPlay then StartPlay from OnRequest and
// OnTimer) while the host releases the control: the release must neither
// open the device again nor start a second timer, and must end. A sink's
// call may still hold the control when the host lets go; the control must
// go as soon as that call has left, and give back every sink as it goes.
TEST_F(FuzzFake, ReleaseWhileSinksRestartPlayback) {
    for (int round = 0; round < 30; ++round) {
        const LONG locksBefore = tavel::Module::LockCount();
        Options o = Base(9100 + round, 500, 1);
        o.sinksDropReference = false;
        o.restartPercent = 100;
        Make(o);
        RunAndCheck();
        // Keep events coming, and the sinks acting, into the release.
        fuzzer->SetQuiet(true);
        PlayPlainly(1);
        fuzzer->SetQuiet(false);
        const auto t0 = std::chrono::steady_clock::now();
        ReleaseWithin(c, slot, SinkCalls::MayBeInside);
        fuzzer->ControlReleased();
        // The engine ends at once, the control perhaps still inside a sink.
        fuzzer.reset();
        ExpectSinksFreed();
        EXPECT_TRUE(Within(kCallBoundMs, [&] { return tavel::Module::LockCount() == locksBefore; }))
            << "the control outlived the sink's call, round " << round;
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_LT(took, 1.0) << "round " << round;
    }
    ExpectNothingLeft();
}

// RequestInterval -1, INT_MIN, INT_MAX or above 5000 at StartPlay: the
// release must not wait out the pause nor end the timer by force.
TEST_F(FuzzFake, LongTimerPausesDoNotHoldUpRelease) {
    for (int round = 0; round < 4; ++round) {
        Options o = Base(5100 + round, 3000, 2);
        o.longTimerPauses = true;
        Make(o);
        RunAndCheck();
        fuzzer->Quiesce();
        PlayPlainly(round % 2 ? -1 : 10000);
        ::Sleep(300);  // into the long pause
        const double took = ReleaseControl();
        EXPECT_LT(took, 1.0) << "round " << round;
    }
    ExpectNothingLeft();
}

// A block that holds the control's last reference: the control releases it
// when its bytes have gone into the ring (on the notification thread, under
// the object lock), or when StopPlay empties the queue (here from a sink, on
// the dispatcher thread). Either way the control must end up destroyed, once
// and completely.
class ReferenceBlock : public tavel_test::TestBlock {
public:
    IRIRevuvu2* held = nullptr;
    ~ReferenceBlock() {
        if (held) held->Release();
    }
};

struct StopOnEvent final : tavel::StackEventSink<_IRIRevuvu2Events, &DIID__IRIRevuvu2Events> {
    std::atomic<IRIRevuvu2*> target{nullptr};  // uncounted, as a host's handler would hold it
    STDMETHOD(Invoke)(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) noexcept override {
        if (IRIRevuvu2* p = target.exchange(nullptr)) p->StopPlay();
        return S_OK;
    }
};

TEST_F(FuzzFake, LastReferenceHeldByAQueuedBlock) {
    const LONG locksBefore = tavel::Module::LockCount();
    for (int round = 0; round < 4; ++round) {
        const bool byStopPlay = round % 2 == 1;
        const char* how = byStopPlay ? "released by StopPlay from a sink" : "released when written into the ring";
        Make(Base(8800 + round, 1000, 1));
        RunAndCheck();
        fuzzer->Quiesce();
        fuzzer.reset();
        PlayPlainly(5);
        // 100 ms that the pre-fill writes at once, then the block that holds
        // the reference, which waits in the queue.
        auto* first = tavel_test::MakeBlock(tavel_test::MakeFormat(WAVE_FORMAT_PCM, 44100, 2, 16), 17640);
        ASSERT_EQ(c->SendData(static_cast<IDataBlock*>(first)), S_OK);
        first->Release();
        tavel::CComObject<ReferenceBlock>* block = nullptr;
        tavel::CreateComObject(&block);
        block->bytes.assign(8820, 1);
        auto* carrier = tavel_test::MakeBlock(tavel_test::MakeFormat(WAVE_FORMAT_PCM, 44100, 2, 16), 0);
        block->format = carrier->format;
        block->format->AddRef();
        carrier->Release();
        c->AddRef();
        block->held = c;
        IRIRevuvu2* raw = c;
        HANDLE notifyEvent = nullptr;
        StopOnEvent stopper;
        {
            // Held until the host has let go: a request tick (every 5 ms here)
            // could otherwise write the block into the ring, and release it with
            // the last reference but one, before the host's own Release.
            tavel::ScopedLock holdWriters(ControlInternals::ObjectLock(c));
            ASSERT_EQ(c->SendData(static_cast<IDataBlock*>(block)), S_OK);
            block->Release();  // only the queue holds the block now
            ASSERT_EQ(c->Intake().Blocks().Count(), 1);
            ::DuplicateHandle(::GetCurrentProcess(), c->Workers().NotifyEvent(), ::GetCurrentProcess(), &notifyEvent, 0, FALSE,
                              DUPLICATE_SAME_ACCESS);
            IConnectionPointContainer* cpc = nullptr;
            IConnectionPoint* cp = nullptr;
            c->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&cpc));
            cpc->FindConnectionPoint(DIID__IRIRevuvu2Events, &cp);
            cpc->Release();
            DWORD cookie = 0;
            if (byStopPlay) cp->Advise(&stopper, &cookie);
            cp->Release();
            EXPECT_EQ(c->Release(), 1u);  // the block's reference is the last
            c = nullptr;
            if (!byStopPlay) {
                // The device plays on: the data written so far is nearly played.
                // Set while the lock is still held: once it is let go, the block
                // may be written and the control go at any moment.
                ds->playCursor = 13000;
                ds->writeCursor = 16000;
            }
        }
        if (byStopPlay)
            stopper.target = raw;
        else
            ::SetEvent(notifyEvent);
        for (int i = 0; i < 1000 && tavel::Module::LockCount() != locksBefore; ++i) ::Sleep(10);
        ::CloseHandle(notifyEvent);
        ASSERT_EQ(tavel::Module::LockCount(), locksBefore) << "the control was not destroyed within 10 s, " << how;
        ExpectSinksFreed();
    }
    ExpectNothingLeft();
}

}  // namespace
}  // namespace fuzz
