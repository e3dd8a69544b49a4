// A host whose thread owns a window drops its last reference to the control
// while an event handler is inside SendMessage to that window (how WinForms,
// MFC and VB6 hosts hand a handler's work to their UI thread). The releasing
// thread serves the message while it waits for the dispatcher: the window
// answers, the handler returns, every worker ends by itself and the release
// takes milliseconds, in a single-threaded and in a multithreaded apartment.
// A handler that is truly stuck is still ended after the bound, though the
// window's messages keep waking the wait.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>

#include "com/handle.h"
#include "events/threads.h"
#include "support/control_fixture.h"
#include "support/fake_dsound.h"
#include "support/host_window.h"
#include "support/recording_sink.h"

using namespace tavel_test;
using Clock = std::chrono::steady_clock;

namespace {

enum class Apartment { SingleThreaded, MultiThreaded };
enum class Handler { SendsToTheWindow, StuckOnAnEvent };

struct Case {
    const char* name;
    Apartment apartment;
    Handler handler;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Worker threads, in the order their exit codes are kept.
enum WorkerIndex { kDispatcher, kNotifier, kTimer, kWorkerCount };
const char* const kWorkerNames[kWorkerCount] = {"dispatcher", "notification thread", "request timer"};
// What a thread still running reports as its exit code; a thread ended by
// force keeps the code it was read with, which is this one.
constexpr DWORD kStillRunning = STILL_ACTIVE;

// What the host's thread saw, checked on the test's thread.
struct Outcome {
    std::string failure;  // set-up that did not go through
    ULONG releaseResult = ~0u;
    double releaseMs = -1;
    int asked = 0;
    DWORD askedOn = 0;
    DWORD hostThread = 0;
    bool answered = false;
    LRESULT answer = 0;
    int timersDuringRelease = 0;
    DWORD exitCodes[kWorkerCount] = {kStillRunning, kStillRunning, kStillRunning};
    LONG sinkRefs = 0;
};

// Everything the host's thread and the handler share. On the heap, and left
// there if the host's thread hangs (the test has failed then).
struct HostRun {
    explicit HostRun(const Case& c) : testCase(c), sink(1, log) {}
    Case testCase;
    EventLog log;
    RecordingSink sink;
    std::atomic<bool> armed{true};
    tavel::UniqueHandle entered{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    tavel::UniqueHandle never{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    std::atomic<bool> answered{false};
    std::atomic<LRESULT> answer{0};
    Outcome outcome;
};

HANDLE Duplicate(HANDLE thread) {
    HANDLE copy = nullptr;
    if (!thread || !::DuplicateHandle(::GetCurrentProcess(), thread, ::GetCurrentProcess(), &copy,
                                      SYNCHRONIZE | THREAD_QUERY_INFORMATION, FALSE, 0))
        return nullptr;
    return copy;
}

void RunHost(HostRun& run) {
    Outcome& out = run.outcome;
    out.hostThread = ::GetCurrentThreadId();
    HostWindow window;
    if (!window.Handle()) {
        out.failure = "the host's window could not be created";
        return;
    }
    // A UI thread has messages coming in all the time.
    if (!window.StartTimer(10)) {
        out.failure = "the window's timer could not be started";
        return;
    }
    tavel::CComObject<CRIRevuvu2>* c = nullptr;
    if (CreateControl(&c) != S_OK) {
        out.failure = "the control could not be created";
        return;
    }
    c->put_RequestInterval(10);
    const HWND hwnd = window.Handle();
    run.sink.onEvent = [&run, hwnd](DISPID) {
        if (!run.armed.exchange(false)) return;
        ::SetEvent(run.entered.get());
        if (run.testCase.handler == Handler::StuckOnAnEvent) {
            ::WaitForSingleObject(run.never.get(), INFINITE);
            return;
        }
        run.answer.store(::SendMessageW(hwnd, HostWindow::kAskMessage, 0, 0));
        run.answered.store(true);
    };
    if (Connect(c->Self(), &run.sink) == 0) {
        out.failure = "the sink could not be connected";
        c->Release();
        return;
    }
    // Nothing is sent: every tick asks for data, so the first event comes
    // within a tick.
    if (c->StartPlay() != S_OK) {
        out.failure = "StartPlay failed";
        c->Release();
        return;
    }
    tavel::UniqueHandle threads[kWorkerCount] = {tavel::UniqueHandle(Duplicate(c->Workers().Dispatcher().Thread())),
                                                 tavel::UniqueHandle(Duplicate(c->Workers().Notifier().Thread())),
                                                 tavel::UniqueHandle(Duplicate(c->Workers().RequestTimer().Thread()))};
    for (const auto& t : threads) {
        if (!t) {
            out.failure = "a worker's thread could not be followed";
            c->Release();
            return;
        }
    }
    // The handler is inside the call when the last reference goes: its
    // message waits in this thread's queue (or it waits on its event).
    const bool inside = run.testCase.handler == Handler::SendsToTheWindow
                            ? HostWindow::WaitForSentMessage(3000)
                            : ::WaitForSingleObject(run.entered.get(), 3000) == WAIT_OBJECT_0;
    if (!inside) {
        out.failure = "the handler never reached its call";
        c->Release();
        return;
    }
    window.ResetTimers();
    const auto t0 = Clock::now();
    out.releaseResult = c->Release();
    out.releaseMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    out.timersDuringRelease = window.Timers();
    out.asked = window.Asked();
    out.askedOn = window.AskedOnThread();
    out.answered = run.answered.load();
    out.answer = run.answer.load();
    for (int i = 0; i < kWorkerCount; ++i) {
        if (::WaitForSingleObject(threads[i].get(), 0) == WAIT_OBJECT_0)
            ::GetExitCodeThread(threads[i].get(), &out.exitCodes[i]);
    }
    out.sinkRefs = run.sink.Refs();
}

DWORD WINAPI HostThread(void* parameter) {
    auto* run = static_cast<HostRun*>(parameter);
    const DWORD model =
        run->testCase.apartment == Apartment::SingleThreaded ? COINIT_APARTMENTTHREADED : COINIT_MULTITHREADED;
    if (FAILED(::CoInitializeEx(nullptr, model))) {
        run->outcome.failure = "the host's apartment could not be entered";
        return 0;
    }
    RunHost(*run);
    ::CoUninitialize();
    return 0;
}

class MessageLoopRelease : public ::testing::TestWithParam<Case> {
protected:
    FakeDirectSound ds;
};

TEST_P(MessageLoopRelease, TheReleasingThreadServesItsWindowWhileItWaits) {
    const Case& testCase = GetParam();
    auto run = std::make_unique<HostRun>(testCase);
    tavel::UniqueHandle host(::CreateThread(nullptr, 0, &HostThread, run.get(), 0, nullptr));
    ASSERT_NE(host.get(), nullptr);
    // A watchdog: a release that hangs fails here instead of hanging the run.
    if (::WaitForSingleObject(host.get(), 20000) != WAIT_OBJECT_0) {
        run.release();  // the host's thread still uses it
        FAIL() << "the host's thread did not come back within 20 s";
    }
    const Outcome& out = run->outcome;
    ASSERT_TRUE(out.failure.empty()) << out.failure;
    std::printf("%s: release took %.1f ms\n", testCase.name, out.releaseMs);
    EXPECT_EQ(out.releaseResult, 0u);
    if (testCase.handler == Handler::SendsToTheWindow) {
        EXPECT_LT(out.releaseMs, 1000.0);
        EXPECT_EQ(out.asked, 1);
        EXPECT_EQ(out.askedOn, out.hostThread);
        EXPECT_TRUE(out.answered) << "the handler's SendMessage never returned";
        EXPECT_EQ(out.answer, HostWindow::kAnswer);
        for (int i = 0; i < kWorkerCount; ++i)
            EXPECT_EQ(out.exitCodes[i], 0u) << "the " << kWorkerNames[i] << " did not end by itself";
        EXPECT_EQ(out.sinkRefs, 1);  // the dispatcher gave its reference back
    } else {
        EXPECT_GT(out.releaseMs, tavel::kWorkerStopWaitMs - 500.0);
        EXPECT_LT(out.releaseMs, tavel::kWorkerStopWaitMs + 2000.0);
        EXPECT_EQ(out.exitCodes[kDispatcher], kStillRunning) << "the stuck dispatcher was not ended by force";
        EXPECT_EQ(out.exitCodes[kNotifier], 0u);
        EXPECT_EQ(out.exitCodes[kTimer], 0u);
        // The window's timer went on being served, some 500 times, and the
        // bound still held.
        EXPECT_GE(out.timersDuringRelease, 50);
        EXPECT_EQ(out.sinkRefs, 2);  // what the dead thread held stays held
    }
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, MessageLoopRelease,
    ::testing::Values(Case{"SingleThreadedHandlerSends", Apartment::SingleThreaded, Handler::SendsToTheWindow},
                      Case{"MultiThreadedHandlerSends", Apartment::MultiThreaded, Handler::SendsToTheWindow},
                      Case{"SingleThreadedHandlerStuck", Apartment::SingleThreaded, Handler::StuckOnAnEvent},
                      Case{"MultiThreadedHandlerStuck", Apartment::MultiThreaded, Handler::StuckOnAnEvent}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
