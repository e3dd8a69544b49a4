// Event delivery through the dispatcher thread: order, all sinks before the
// next event, handlers that call back into the control, and a handler that
// drops the last reference.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "com/comptr.h"
#include "events/event_codes.h"
#include "support/control_internals.h"
#include "support/fake_dsound.h"
#include "support/recording_sink.h"
#include "support/test_media.h"

using namespace tavel_test;

namespace {

std::vector<std::pair<int, DISPID>> Pairs(const std::vector<ReceivedEvent>& events) {
    std::vector<std::pair<int, DISPID>> out;
    for (auto& e : events) out.push_back({e.sink, e.dispid});
    return out;
}

class Delivery : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(CreateControl(&c), S_OK);
        // No timer ticks interfere: the tests make every decision themselves.
        c->put_RequestEnabled(0);
        c->put_RequestInterval(20);
    }
    void TearDown() override {
        if (c) {
            c->StopPlay();
            EXPECT_EQ(ReleaseLast(c), 0u);
        }
    }
    // What one request tick on a stream dry for more than five ticks queues,
    // queued as that tick would (under the object lock): OnRequest, OnTimer
    // and OnStopPlay.
    void DryTick() {
        tavel::ScopedLock lock(ControlInternals::ObjectLock(c));
        tavel::EventCodeQueue& codes = c->Workers().EventCodes();
        codes.PushEventCode(tavel::kEventRequest);
        codes.PushEventCode(tavel::kEventTimer);
        codes.PushEventCode(tavel::kEventStopPlay);
    }
    FakeDirectSound ds;
    EventLog log;
    // Sinks outlive the control: its destruction releases those still connected.
    RecordingSink a{1, log}, b{2, log};
    tavel::CComObject<CRIRevuvu2>* c = nullptr;
};

TEST_F(Delivery, OneTickArrivesInOrderEachToAllSinksFirst) {
    ASSERT_EQ(Connect(c->Self(), &a), 1u);
    ASSERT_EQ(Connect(c->Self(), &b), 2u);
    DryTick();
    ASSERT_TRUE(log.WaitFor(6));
    const auto got = log.Take();
    const std::vector<std::pair<int, DISPID>> want = {{1, 2}, {2, 2}, {1, 1}, {2, 1}, {1, 4}, {2, 4}};
    EXPECT_EQ(Pairs(got), want);
    for (auto& e : got) EXPECT_EQ(e.threadId, c->Workers().Dispatcher().ThreadId());  // never the deciding thread
}

TEST_F(Delivery, OneNotificationArrivesStopPlayThenEndData) {
    Connect(c->Self(), &a);
    ASSERT_EQ(c->StartPlay(), S_OK);
    TestBlock* first = MakeBlock(MakeFormat(WAVE_FORMAT_PCM, 44100, 2, 16), 8000);
    ASSERT_EQ(c->SendData(static_cast<IDataBlock*>(first)), S_OK);
    first->Release();
    // Everything sent has played, and one more block waits with nothing ahead.
    ds.playCursor = 8000;
    ds.writeCursor = 8000;
    // Shorter than a frame, it counts no frame: everything sent has played.
    TestBlock* more = MakeBlock(MakeFormat(WAVE_FORMAT_PCM, 44100, 2, 16), 2);
    c->SendData(static_cast<IDataBlock*>(more));
    more->Release();
    log.Take();
    c->DSNotify();
    ASSERT_TRUE(log.WaitFor(2));
    ::Sleep(50);
    EXPECT_EQ(Pairs(log.Take()), (std::vector<std::pair<int, DISPID>>{{1, 4}, {1, 3}}));
}

TEST_F(Delivery, HandlerMaySendDataIntoTheControl) {
    HRESULT sent = E_FAIL;
    a.onEvent = [&](DISPID id) {
        if (id != DISPID_ONREQUEST) return;
        TestBlock* b = MakeBlock(MakeFormat(WAVE_FORMAT_PCM, 44100, 2, 16), 40000);
        sent = c->SendData(static_cast<IDataBlock*>(b));
        b->Release();
    };
    Connect(c->Self(), &a);
    ASSERT_EQ(c->StartPlay(), S_OK);
    c->put_RequestEnabled(1);
    c->DSRequest();  // nothing sent yet: OnRequest, OnTimer
    ASSERT_TRUE(log.WaitFor(2));
    EXPECT_EQ(sent, S_OK);
    LONGLONG frames = 0;
    c->get_SamplesSend(&frames);
    EXPECT_EQ(frames, 10000);
    c->put_RequestEnabled(0);
}

TEST_F(Delivery, SinkThatConnectsLaterGetsOnlyLaterEvents) {
    DryTick();  // nobody listening: consumed and lost
    ::Sleep(100);
    Connect(c->Self(), &a);
    c->DSRequest();  // stopped, nothing written: OnRequest
    ASSERT_TRUE(log.WaitFor(1));
    ::Sleep(50);
    EXPECT_EQ(Pairs(log.Take()), (std::vector<std::pair<int, DISPID>>{{1, 2}}));
}

TEST_F(Delivery, HandlerUnadvisingItselfGetsNoMore) {
    DWORD cookieA = Connect(c->Self(), &a);
    Connect(c->Self(), &b);
    tavel::ComPtr<IConnectionPointContainer> container;
    c->QueryInterface(IID_IConnectionPointContainer, container.PutVoid());
    tavel::ComPtr<IConnectionPoint> point;
    container->FindConnectionPoint(DIID__IRIRevuvu2Events, point.Put());
    HRESULT unadvised = E_FAIL;
    a.onEvent = [&](DISPID) {
        if (cookieA) unadvised = point->Unadvise(cookieA);
        cookieA = 0;
    };
    DryTick();
    ASSERT_TRUE(log.WaitFor(4));
    ::Sleep(50);
    EXPECT_EQ(unadvised, S_OK);
    EXPECT_EQ(Pairs(log.Take()), (std::vector<std::pair<int, DISPID>>{{1, 2}, {2, 2}, {2, 1}, {2, 4}}));
    point.Reset();
    container.Reset();
}

// The host's last reference dropped from inside an event handler, on the
// dispatcher thread: the release may neither wait for nor end that thread,
// and the firing in progress must finish on a live object.
class ReleaseInsideHandler : public ::testing::TestWithParam<DISPID> {};

TEST_P(ReleaseInsideHandler, NoCrashNoLeakNoHang) {
    FakeDirectSound ds;
    EventLog log;
    const int threadsBefore = CountProcessThreads();
    tavel::CComObject<CRIRevuvu2>* c = nullptr;
    ASSERT_EQ(CreateControl(&c), S_OK);
    RecordingSink first(1, log), second(2, log);
    const DISPID trigger = GetParam();
    std::atomic<ULONG> lastRelease{99};
    HANDLE released = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    first.onEvent = [&](DISPID id) {
        if (id != trigger || !c) return;
        auto* mine = c;
        c = nullptr;
        lastRelease = mine->Release();
        ::SetEvent(released);
    };
    Connect(c->Self(), &first);
    Connect(c->Self(), &second);
    // The tick queues OnRequest, OnTimer, OnStopPlay. The handler may drop
    // the last reference (and clear c) as soon as the tick has queued them;
    // the object lock keeps the control whole until all three are queued.
    {
        auto* control = c;
        tavel::ScopedLock lock(ControlInternals::ObjectLock(control));
        tavel::EventCodeQueue& codes = control->Workers().EventCodes();
        codes.PushEventCode(tavel::kEventRequest);
        codes.PushEventCode(tavel::kEventTimer);
        codes.PushEventCode(tavel::kEventStopPlay);
    }
    ASSERT_EQ(::WaitForSingleObject(released, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(lastRelease.load(), 0u);
    ::CloseHandle(released);
    // The rest of that firing still reached the second sink; nothing after it.
    for (int i = 0; i < 100 && CountProcessThreads() > threadsBefore; ++i) ::Sleep(10);
    EXPECT_EQ(CountProcessThreads(), threadsBefore);
    const auto got = Pairs(log.Take());
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), (std::pair<int, DISPID>{2, trigger}));
    // Both sinks were released by the object's destruction.
    EXPECT_EQ(first.Refs(), 1);
    EXPECT_EQ(second.Refs(), 1);
}

INSTANTIATE_TEST_SUITE_P(Events, ReleaseInsideHandler, ::testing::Values(DISPID_ONREQUEST, DISPID_ONSTOPPLAY),
                         [](const ::testing::TestParamInfo<DISPID>& info) {
                             return info.param == DISPID_ONREQUEST ? std::string("OnRequest") : std::string("OnStopPlay");
                         });

}  // namespace
