// Sinks that a host gets wrong on purpose or by accident, and workers whose
// events or threads cannot be created: the control keeps going or reports,
// and the release stays bounded and leaves nothing behind.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "support/process_start.h"
#include "com/bstr.h"
#include "control/errors.h"
#include "events/event_codes.h"
#include "events/threads.h"
#include "support/fake_dsound.h"
#include "support/recording_sink.h"
#include "support/test_media.h"
#include "workers/worker_util.h"

using namespace tavel_test;
using Clock = std::chrono::steady_clock;

namespace {

double SecondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

const tavel::FormatRecord kPcm = MakeFormat(WAVE_FORMAT_PCM, 44100, 2, 16);

HRESULT SendPcm(IRIRevuvu2* c, size_t bytes) {
    TestBlock* b = MakeBlock(kPcm, bytes);
    const HRESULT hr = c->SendData(static_cast<IDataBlock*>(b));
    b->Release();
    return hr;
}

class HostileSink : public ::testing::Test {
protected:
    void SetUp() override {
        tavel::CComObject<CRIRevuvu2>* warm = nullptr;
        ASSERT_EQ(CreateControl(&warm), S_OK);
        ASSERT_EQ(warm->StartPlay(), S_OK);
        warm->Release();
        ::Sleep(30);
        threadsBefore = CountProcessThreads();
    }
    void ExpectAllGone() {
        EXPECT_EQ(TakeFiguresSettled(threadsBefore).threads, threadsBefore);
        EXPECT_EQ(ds.LiveObjects(), 0);
    }
    FakeDirectSound ds;
    EventLog log;
    int threadsBefore = 0;
};

// A handler that takes two seconds while the host releases: the release waits
// for it to return (no forced end, the sink's reference comes back), and no
// later event is fired.
TEST_F(HostileSink, SlowHandlerDelaysTheReleaseOnlyUntilItReturns) {
    RecordingSink sink(1, log);
    tavel::CComObject<CRIRevuvu2>* c = nullptr;
    ASSERT_EQ(CreateControl(&c), S_OK);
    c->put_RequestInterval(10);
    HANDLE entered = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<bool> first{true};
    sink.onEvent = [&](DISPID) {
        if (!first.exchange(false)) return;
        ::SetEvent(entered);
        ::Sleep(2000);
    };
    ASSERT_NE(Connect(c->Self(), &sink), 0u);
    ASSERT_EQ(c->StartPlay(), S_OK);
    ASSERT_EQ(::WaitForSingleObject(entered, 2000), WAIT_OBJECT_0);
    ::CloseHandle(entered);
    ::Sleep(500);
    const auto t0 = Clock::now();
    ASSERT_TRUE(RunWithin(6000, [&] { c->Release(); }));
    const double took = SecondsSince(t0);
    EXPECT_GT(took, 1.2);
    EXPECT_LT(took, 3.0);  // far from the 5000 ms of a forced end
    const size_t delivered = log.Count();
    ::Sleep(100);
    EXPECT_EQ(log.Count(), delivered);
    EXPECT_EQ(sink.Refs(), 1);
    ExpectAllGone();
}

// Calls every member of the control, with ordinary and awkward arguments.
// Returns how many calls failed with a code outside the control's own.
int CallEveryMember(IRIRevuvu2* c) {
    int odd = 0;
    auto check = [&](HRESULT hr) {
        if (SUCCEEDED(hr) || hr == tavel::kHrBusy || hr == tavel::kHrUnexpected || hr == tavel::kHrOutputDriver ||
            hr == tavel::kHrMemory || hr == E_INVALIDARG || hr == E_POINTER || hr == DISP_E_BADINDEX)
            return;
        ++odd;
    };
    LONGLONG ll = 0;
    LONG l = 0;
    VARIANT_BOOL vb = 0;
    DOUBLE d = 0;
    check(c->get_WindowHandle(&ll));
    check(c->put_WindowHandle(0));
    check(c->get_DevicesCount(&l));
    for (LONG device : {0L, 1L, 99L, -1L}) {
        BSTR name = nullptr;
        check(c->get_DeviceName(device, &name));
        ::SysFreeString(name);
    }
    check(c->get_CurentDevice(&l));
    check(c->put_CurentDevice(-1));
    IUnknown* format = nullptr;
    check(c->get_audioFormat(&format));
    check(c->put_audioFormat(format));
    if (format) format->Release();
    check(c->IsStarted(&vb));
    check(c->StopPlay());
    check(c->StartPlay());
    check(c->StartPlay());  // already playing: busy
    check(SendPcm(c, 8000));
    check(c->SendData(nullptr));
    check(c->get_Volume(&l));
    check(c->put_Volume(-600));
    check(c->get_VolumeBalance(&l));
    check(c->put_VolumeBalance(20000));
    check(c->get_LevelDynamicRange(&l));
    check(c->put_LevelDynamicRange(3));
    check(c->get_LevelTimeRange(&l));
    check(c->put_LevelTimeRange(30));
    check(c->GetChannelLevel(0, &l));
    check(c->get_SampleRate(&l));
    check(c->get_Channels(&l));
    check(c->get_SampleSize(&l));
    check(c->get_DSBufferSize(&l));
    check(c->put_DSBufferSize(1000));
    check(c->get_CurrentSample(&ll));
    check(c->get_CurrentTime(&d));
    check(c->get_BufferDuration(&d));
    check(c->get_SamplesSend(&ll));
    check(c->get_RequestInterval(&l));
    check(c->put_RequestInterval(10));
    check(c->get_RequestEnabled(&vb));
    check(c->put_RequestEnabled(VARIANT_TRUE));
    tavel::UniqueBstr name(::SysAllocString(L"Gain"));
    VARIANT value;
    ::VariantInit(&value);
    value.vt = VT_I4;
    value.lVal = 3;
    check(c->SetParam(name.Get(), value));
    check(c->GetParam(name.Get(), &value));
    ::VariantClear(&value);
    check(c->DSRequest());
    check(c->DSNotify());
    return odd;
}

// A handler that calls every member from inside every event, then, in the
// end, drops the host's last reference there: no deadlock, no crash, only the
// control's own codes, and everything is released.
TEST_F(HostileSink, HandlerReenteringEveryMember) {
    RecordingSink sink(1, log), other(2, log);
    tavel::CComObject<CRIRevuvu2>* c = nullptr;
    ASSERT_EQ(CreateControl(&c), S_OK);
    c->put_RequestInterval(10);
    IRIRevuvu2* uncounted = c->Self();
    std::atomic<int> rounds{0}, odd{0};
    std::atomic<IUnknown*> handOver{nullptr};
    HANDLE released = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    tavel::ComPtr<IConnectionPoint> point;
    {
        tavel::ComPtr<IConnectionPointContainer> container;
        ASSERT_EQ(c->QueryInterface(IID_IConnectionPointContainer, container.PutVoid()), S_OK);
        ASSERT_EQ(container->FindConnectionPoint(DIID__IRIRevuvu2Events, point.Put()), S_OK);
    }
    IConnectionPoint* rawPoint = point.Get();
    sink.onEvent = [&](DISPID) {
        if (IUnknown* last = handOver.exchange(nullptr)) {
            odd += CallEveryMember(uncounted);
            last->Release();  // the last reference, inside the handler
            ::SetEvent(released);
            return;
        }
        if (::WaitForSingleObject(released, 0) == WAIT_OBJECT_0) return;
        odd += CallEveryMember(uncounted);
        DWORD cookie = 0;
        if (SUCCEEDED(rawPoint->Advise(&other, &cookie))) rawPoint->Unadvise(cookie);
        ++rounds;
    };
    ASSERT_NE(Connect(c->Self(), &sink), 0u);
    ASSERT_EQ(c->StartPlay(), S_OK);
    ASSERT_EQ(SendPcm(c->Self(), 40000), S_OK);
    for (int i = 0; i < 300 && rounds < 30; ++i) ::Sleep(10);
    EXPECT_GE(rounds.load(), 30);
    point.Reset();
    handOver = c->Self();
    c = nullptr;
    EXPECT_EQ(::WaitForSingleObject(released, 5000), WAIT_OBJECT_0);
    ::CloseHandle(released);
    EXPECT_EQ(odd.load(), 0);
    ExpectAllGone();
    EXPECT_EQ(sink.Refs(), 1);
    EXPECT_EQ(other.Refs(), 1);
}

// ---------------------------------------------------------------- workers that cannot be created

enum class Missing { EventsAtCreation, ThreadsAtCreation, EventsAtStart, ThreadsAtStart };

class MissingWorkers : public HostileSink, public ::testing::WithParamInterface<Missing> {};

// Whatever could not be created, the control plays what it is sent, the
// timer ticks when it has a thread (with or without its stop signal), and the
// release is prompt and complete.
TEST_P(MissingWorkers, ControlKeepsGoingAndReleasesPromptly) {
    const Missing what = GetParam();
    auto fail = [&](bool on, bool atCreation) {
        const bool events = what == Missing::EventsAtCreation || what == Missing::EventsAtStart;
        const bool creation = what == Missing::EventsAtCreation || what == Missing::ThreadsAtCreation;
        if (creation != atCreation) return;
        if (events)
            tavel::FailWorkerEvents(on);
        else
            tavel::SuppressWorkerThreads(on);
    };
    tavel::CComObject<CRIRevuvu2>* c = nullptr;
    fail(true, true);
    const HRESULT created = CreateControl(&c);
    fail(false, true);
    ASSERT_EQ(created, S_OK);
    struct Ticks {
        std::atomic<int> count{0};
    } ticks;
    c->Workers().EventCodes().SetObserver(
        [](void* context, LONG code) {
            if (code == tavel::kEventTimer) ++static_cast<Ticks*>(context)->count;
        },
        &ticks);
    c->put_RequestInterval(20);
    fail(true, false);
    const HRESULT started = c->StartPlay();
    fail(false, false);
    ASSERT_EQ(started, S_OK);
    ASSERT_EQ(SendPcm(c->Self(), 40000), S_OK);
    const int64_t written = c->Ring().FramesWritten();
    ds.playCursor = 0;
    ds.writeCursor = 0;
    EXPECT_EQ(c->DSNotify(), S_OK);  // the refill works with or without a notification thread
    EXPECT_GT(c->Ring().FramesWritten(), written);
    ::Sleep(300);
    if (what == Missing::ThreadsAtStart) {
        EXPECT_EQ(c->Workers().RequestTimer().Thread(), nullptr);
        EXPECT_EQ(ticks.count.load(), 0);
    } else {
        EXPECT_GE(ticks.count.load(), 5);  // about 15 in 300 ms
    }
    c->StopPlay();
    ASSERT_EQ(c->StartPlay(), S_OK);  // a restart still works, still one timer at most
    const auto t0 = Clock::now();
    ASSERT_TRUE(RunWithin(4000, [&] { c->Release(); }));
    EXPECT_LT(SecondsSince(t0), 0.5);
    ExpectAllGone();
}

INSTANTIATE_TEST_SUITE_P(Creation, MissingWorkers,
                         ::testing::Values(Missing::EventsAtCreation, Missing::ThreadsAtCreation,
                                           Missing::EventsAtStart, Missing::ThreadsAtStart),
                         [](const ::testing::TestParamInfo<Missing>& info) {
                             switch (info.param) {
                                 case Missing::EventsAtCreation: return std::string("EventsAtCreation");
                                 case Missing::ThreadsAtCreation: return std::string("ThreadsAtCreation");
                                 case Missing::EventsAtStart: return std::string("EventsAtStart");
                                 default: return std::string("ThreadsAtStart");
                             }
                         });

}  // namespace

namespace {

// The control does not catch what a host's handler raises and does not
// handle: it reaches the host's unhandled-exception filter as it would on any
// thread of the host's, with no lock of the control held (the filter calls
// into the control). Run in a process of its own, which the filter ends.
TEST(HostileSinkProcess, StructuredExceptionReachesTheHostsFilter) {
    wchar_t path[MAX_PATH];
    const DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    ASSERT_GT(n, 0u);
    std::wstring exe(path, n);
    exe = exe.substr(0, exe.find_last_of(L"\\/") + 1) + L"worker_seh_host.exe";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    std::wstring commandLine = L"\"" + exe + L"\"";
    ASSERT_EQ(tavel_test::StartProcess(commandLine, FALSE, si, pi, exe.c_str()), 0u)
        << "cannot start " << std::string(exe.begin(), exe.end());
    const DWORD waited = ::WaitForSingleObject(pi.hProcess, 15000);
    DWORD code = 0;
    ::GetExitCodeProcess(pi.hProcess, &code);
    if (waited != WAIT_OBJECT_0) ::TerminateProcess(pi.hProcess, 99);
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    ASSERT_EQ(waited, WAIT_OBJECT_0) << "the host process hung";
    EXPECT_EQ(code, 0x5Eu);
}

}  // namespace
