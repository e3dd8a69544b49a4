// A run that host code ends (a block's method or Release, an event handler,
// a host thread) leaves nothing of itself behind: no write goes on into the
// next run's queue or ring, and no event of the ended run reaches a sink
// once its StopPlay has returned. And a block's Release never runs while the
// control holds its lock: a Release that waits for a thread calling into the
// control does not deadlock.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "events/event_codes.h"
#include "hostile_data/host_objects.h"
#include "support/control_internals.h"
#include "support/playback_fixture.h"
#include "support/recording_sink.h"

using namespace tavel_test;

namespace {

const tavel::FormatRecord kPcm = MakeFormat(WAVE_FORMAT_PCM, 44100, 2, 16);
constexpr BYTE kOldSeed = 1;
constexpr BYTE kFreshSeed = 77;

class RunEnd : public PlaybackTest {
protected:
    HRESULT SendHost(HostBlock* b) { return c->SendData(static_cast<IDataBlock*>(b)); }
    // The codes still waiting for the dispatcher (none runs here).
    std::vector<LONG> Queued() {
        std::vector<LONG> out;
        for (LONG code; (code = c->Workers().EventCodes().PopEventCode()) != tavel::kEventNone;) out.push_back(code);
        return out;
    }

    // A 1000 ms ring pre-filled with its two intervals (35280 bytes), then a
    // host block of 4000 bytes whose last Release runs `onRelease`, and 8000
    // bytes after it. One interval has played: the notification writes the
    // rest, using the host block up on the way.
    void PlayUpToTheHostBlock(std::function<void()> onRelease) {
        ASSERT_EQ(c->StartPlay(), S_OK);
        ASSERT_EQ(Send(35280, kOldSeed), S_OK);
        ASSERT_EQ(ds.ringCreates, 1);
        ASSERT_EQ(c->Ring().WriteOffset(), 35280u);
        HostBlock* hostile = MakeHostBlock(kPcm, 4000, kOldSeed);
        hostile->onDestroy = std::move(onRelease);
        ASSERT_EQ(SendHost(hostile), S_OK);
        hostile->Release();  // the queue holds the last reference
        ASSERT_EQ(Send(8000, kOldSeed), S_OK);
        c->DSRequest();  // a tick of the run: its codes wait in the queue
        ds.playCursor = 17640;
        ds.writeCursor = 17640 + 7056;
    }
};

// The block's Release stops the run, or stops it, starts a new one and sends
// into it, or waits for another thread that calls into the control. Each
// happens once the notification's writing is over and its lock is left:
// the old run's writing is whole, the new run has only its own data, and the
// other thread gets in at once.
enum class Then { Stop, RestartWithLessThanAFrame, RestartWithFrames, WaitForAReader };
class BlockLetGo : public RunEnd, public ::testing::WithParamInterface<Then> {};

TEST_P(BlockLetGo, ByANotificationItsReleaseRunsAfterTheWriting) {
    const Then then = GetParam();
    {
        bool released = false;
        bool lockHeldAtRelease = true;
        HRESULT restarted = E_FAIL, sent = E_FAIL;
        std::atomic<bool> readerGotIn{false};
        DWORD readerWaitMs = 0;
        std::thread reader;
        PlayUpToTheHostBlock([&] {
            released = true;
            lockHeldAtRelease = ControlInternals::ObjectLock(c).HeldByCurrentThread();
            switch (then) {
                case Then::Stop: c->StopPlay(); break;
                case Then::RestartWithLessThanAFrame:
                case Then::RestartWithFrames:
                    c->StopPlay();
                    restarted = c->StartPlay();
                    sent = Send(then == Then::RestartWithFrames ? 8000 : 2, kFreshSeed);
                    break;
                case Then::WaitForAReader: {
                    // Another thread of the host reads the position while
                    // this Release waits for it.
                    // (Joined after the notification: a reader kept out by a
                    // lock held here gets in only once it is left.)
                    const DWORD start = ::GetTickCount();
                    reader = std::thread([&] {
                        LONGLONG v = 0;
                        c->get_CurrentSample(&v);
                        readerGotIn = true;
                    });
                    while (!readerGotIn.load() && ::GetTickCount() - start < 2000) ::Sleep(1);
                    readerWaitMs = ::GetTickCount() - start;
                    break;
                }
            }
        });
        if (HasFatalFailure()) return;
        ASSERT_EQ(c->DSNotify(), S_OK);
        if (reader.joinable()) reader.join();
        EXPECT_TRUE(released);
        EXPECT_FALSE(lockHeldAtRelease);
        switch (then) {
            case Then::Stop:
                EXPECT_FALSE(Started());
                EXPECT_TRUE(c->Intake().Blocks().Empty());
                EXPECT_EQ(ds.LiveObjects(), 0);
                break;
            case Then::RestartWithLessThanAFrame:
                EXPECT_EQ(restarted, S_OK);
                EXPECT_EQ(sent, S_OK);
                EXPECT_TRUE(Started());
                EXPECT_EQ(c->Ring().Buffer(), nullptr);  // no whole frame yet
                ASSERT_EQ(c->Intake().Blocks().Count(), 1);
                EXPECT_EQ(c->Intake().Blocks().QueuedBytes(), 2u);
                EXPECT_EQ(SamplesSend(), 0);
                EXPECT_EQ(ds.ringCreates, 1);
                break;
            case Then::RestartWithFrames:
                EXPECT_EQ(restarted, S_OK);
                EXPECT_EQ(sent, S_OK);
                EXPECT_EQ(ds.ringCreates, 2);
                EXPECT_EQ(SamplesSend(), 2000);
                EXPECT_EQ(c->Ring().FramesWritten(), 2000);
                EXPECT_EQ(c->Ring().WriteOffset(), 8000u);
                ASSERT_GE(ds.ring.bytes.size(), 16000u);
                EXPECT_EQ(ds.ring.bytes[0], PatternByte(kFreshSeed, 0));
                EXPECT_EQ(ds.ring.bytes[7999], PatternByte(kFreshSeed, 7999));
                for (DWORD i = 8000; i < 16000; ++i) ASSERT_EQ(ds.ring.bytes[i], 0) << "old data in the new ring at " << i;
                break;
            case Then::WaitForAReader:
                EXPECT_LT(readerWaitMs, 2000u) << "the reader got in only once the notification had left its lock";
                // The old run's writing went on to its end: the block after
                // the host's one is in the ring.
                EXPECT_EQ(c->Ring().FramesWritten(), (35280 + 4000 + 8000) / 4);
                break;
        }
    }
}
std::string ThenName(const ::testing::TestParamInfo<Then>& info) {
    static const char* const kNames[] = {"Stop", "RestartWithLessThanAFrame", "RestartWithFrames", "WaitForAReader"};
    return kNames[static_cast<int>(info.param)];
}
INSTANTIATE_TEST_SUITE_P(Then, BlockLetGo,
                         ::testing::Values(Then::Stop, Then::RestartWithLessThanAFrame, Then::RestartWithFrames,
                                           Then::WaitForAReader),
                         ThenName);

// Host code that ends the run while codes of that run wait for the
// dispatcher: a block's method during SendData, a block's Release after a
// notification (which has just queued OnEndData), a host thread. What the
// run queued is never fired; what comes after belongs to the next run.
enum class Where { BlockMethod, BlockRelease, HostThread };
class EndedBy : public RunEnd, public ::testing::WithParamInterface<Where> {};

TEST_P(EndedBy, NoEventOfTheRunIsFiredAfterwards) {
    const Where where = GetParam();
    {
        bool stopped = false;
        if (where == Where::BlockRelease) {
            PlayUpToTheHostBlock([&] {
                c->StopPlay();
                stopped = true;
            });
            if (HasFatalFailure()) return;
            ASSERT_EQ(c->DSNotify(), S_OK);
        } else {
            ASSERT_EQ(c->StartPlay(), S_OK);
            ASSERT_EQ(Send(40000, kOldSeed), S_OK);
            c->DSRequest();
            ds.playCursor = 17640;
            ds.writeCursor = 17640 + 7056;
            c->DSNotify();
            c->DSRequest();
            ASSERT_FALSE(TakeEvents().empty());
            if (where == Where::BlockMethod) {
                HostBlock* b = MakeHostBlock(kPcm, 4000, kOldSeed, [&](HostCall call) {
                    if (call == HostCall::GetSize && !stopped) {
                        c->StopPlay();
                        stopped = true;
                    }
                });
                EXPECT_EQ(SendHost(b), S_OK);
                EXPECT_EQ(b->Release(), 0u);
            } else {
                c->StopPlay();
                stopped = true;
            }
        }
        EXPECT_TRUE(stopped);
        EXPECT_FALSE(Started());
        EXPECT_EQ(Queued(), std::vector<LONG>{});
        // The stopped control queues nothing more for the run.
        c->DSRequest();
        c->DSNotify();
        EXPECT_EQ(Queued(), std::vector<LONG>{});
    }
}
std::string WhereName(const ::testing::TestParamInfo<Where>& info) {
    static const char* const kNames[] = {"BlockMethod", "BlockRelease", "HostThread"};
    return kNames[static_cast<int>(info.param)];
}
INSTANTIATE_TEST_SUITE_P(Where, EndedBy, ::testing::Values(Where::BlockMethod, Where::BlockRelease, Where::HostThread),
                         WhereName);

// On the control's own threads: a handler, or a host thread while a handler
// is busy, stops the run with a backlog of its OnTimer events queued behind
// the one in progress. The backlog is never fired, nor the event in progress
// to the sinks after the one that stopped it.
TEST(RunEndOnThreads, NoEventOfTheRunAfterItsStopPlay) {
    for (const bool fromHandler : {true, false}) {
        SCOPED_TRACE(fromHandler ? "handler" : "host thread");
        FakeDirectSound ds;
        tavel::CComObject<CRIRevuvu2>* c = nullptr;
        ASSERT_EQ(CreateControl(&c), S_OK);
        EventLog log;
        RecordingSink first(1, log), second(2, log);
        std::atomic<bool> stopped{false};
        std::atomic<int> afterStop{0};
        tavel::UniqueHandle busy(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        tavel::UniqueHandle release(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        std::atomic<int> timers{0};
        first.onEvent = [&](DISPID id) {
            if (stopped.load()) ++afterStop;
            if (id != DISPID_ONTIMER || ++timers != 1) return;
            // The first OnTimer keeps the dispatcher busy while ticks queue
            // more behind it.
            ::SetEvent(busy.get());
            if (fromHandler) {
                ::Sleep(150);
                c->StopPlay();
                stopped = true;
            } else {
                ::WaitForSingleObject(release.get(), 5000);
            }
        };
        second.onEvent = [&](DISPID) {
            if (stopped.load()) ++afterStop;
        };
        const DWORD c1 = Connect(static_cast<IRIRevuvu2*>(c), static_cast<IDispatch*>(&first));
        const DWORD c2 = Connect(static_cast<IRIRevuvu2*>(c), static_cast<IDispatch*>(&second));
        ASSERT_NE(c1, 0u);
        ASSERT_NE(c2, 0u);
        ASSERT_EQ(c->put_RequestInterval(2), S_OK);
        ASSERT_EQ(c->StartPlay(), S_OK);
        TestBlock* b = MakeBlock(kPcm, 8000, kOldSeed);
        ASSERT_EQ(c->SendData(static_cast<IDataBlock*>(b)), S_OK);  // written: a stopped run then queues nothing
        b->Release();
        ASSERT_EQ(::WaitForSingleObject(busy.get(), 5000), WAIT_OBJECT_0);
        if (!fromHandler) {
            ::Sleep(150);
            c->StopPlay();
            stopped = true;
            ::SetEvent(release.get());
        }
        ::Sleep(200);  // time for any backlog to be fired
        EXPECT_TRUE(stopped.load());
        EXPECT_EQ(afterStop.load(), 0);
        EXPECT_EQ(ReleaseLast(c), 0u);
        EXPECT_EQ(ds.LiveObjects(), 0);
    }
}

}  // namespace
