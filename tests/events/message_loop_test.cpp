// Waits of a host's thread for a worker: they serve the thread's messages, so
// a worker waiting for the host's window to answer can finish; their time
// limit holds however often messages wake them; a quit message taken out
// meanwhile is left for the host's own loop. And a worker whose pass sends a
// message to a window of the thread that stops it ends by itself.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "com/handle.h"
#include "events/threads.h"
#include "events/worker.h"
#include "support/hang_guard.h"
#include "support/host_window.h"

using tavel_test::HangGuard;
using tavel_test::HostWindow;

namespace {

using Clock = std::chrono::steady_clock;
double SecondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// A thread that sends kAskMessage to a window and keeps the answer.
struct Asker {
    HWND window;
    std::atomic<LRESULT> answer{0};
};

DWORD WINAPI AskOnce(void* parameter) {
    auto* asker = static_cast<Asker*>(parameter);
    asker->answer.store(::SendMessageW(asker->window, HostWindow::kAskMessage, 0, 0));
    return 0;
}

TEST(WaitWithMessageLoop, ServesAMessageSentByTheThreadItWaitsFor) {
    HangGuard guard("a wait for a thread that sends to the waiting thread's window", 20000);
    HostWindow window;
    ASSERT_NE(window.Handle(), nullptr);
    Asker asker{window.Handle()};
    tavel::UniqueHandle thread(::CreateThread(nullptr, 0, &AskOnce, &asker, 0, nullptr));
    ASSERT_NE(thread.get(), nullptr);
    ASSERT_TRUE(HostWindow::WaitForSentMessage(3000));
    const auto t0 = Clock::now();
    EXPECT_EQ(tavel::WaitWithMessageLoop(thread.get(), 5000), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_LT(SecondsSince(t0), 1.0);
    EXPECT_EQ(window.Asked(), 1);
    EXPECT_EQ(window.AskedOnThread(), ::GetCurrentThreadId());
    EXPECT_EQ(asker.answer.load(), HostWindow::kAnswer);
    // Without a limit too.
    Asker again{window.Handle()};
    tavel::UniqueHandle second(::CreateThread(nullptr, 0, &AskOnce, &again, 0, nullptr));
    ASSERT_NE(second.get(), nullptr);
    ASSERT_TRUE(HostWindow::WaitForSentMessage(3000));
    EXPECT_EQ(tavel::WaitWithMessageLoop(second.get(), INFINITE), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(again.answer.load(), HostWindow::kAnswer);
}

// Posts to a window as fast as it can until told to stop.
struct Poster {
    HWND window;
    std::atomic<bool> stop{false};
};

DWORD WINAPI PostUntilStopped(void* parameter) {
    auto* poster = static_cast<Poster*>(parameter);
    while (!poster->stop.load()) {
        ::PostMessageW(poster->window, HostWindow::kPingMessage, 0, 0);
        ::Sleep(0);
    }
    return 0;
}

// Waits 400 ms for an event that is never set; the wait's result and how
// long it took.
struct TimedWait {
    DWORD result;
    double seconds;
};
TimedWait WaitForNothing(DWORD limitMs) {
    tavel::UniqueHandle never(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    const auto t0 = Clock::now();
    const DWORD result = tavel::WaitWithMessageLoop(never.get(), limitMs);
    return {result, SecondsSince(t0)};
}

// The window's timer, and then a thread posting without pause, wake the wait
// again and again; it still ends at its limit, counted from the call.
TEST(WaitWithMessageLoop, TheLimitHoldsWhileMessagesKeepComing) {
    HangGuard guard("a 400 ms wait woken by messages again and again", 20000);
    HostWindow window;
    ASSERT_NE(window.Handle(), nullptr);
    ASSERT_TRUE(window.StartTimer(10));
    window.ResetTimers();
    const TimedWait timed = WaitForNothing(400);
    EXPECT_EQ(timed.result, static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_GT(timed.seconds, 0.38);
    EXPECT_LT(timed.seconds, 1.5);
    EXPECT_GE(window.Timers(), 5);  // about 40

    // A queue that never empties (timer messages then wait their turn).
    Poster poster{window.Handle()};
    tavel::UniqueHandle thread(::CreateThread(nullptr, 0, &PostUntilStopped, &poster, 0, nullptr));
    ASSERT_NE(thread.get(), nullptr);
    // The poster is under way once its first message waits in the queue.
    for (int i = 0; i < 2000 && !(HIWORD(::GetQueueStatus(QS_POSTMESSAGE)) & QS_POSTMESSAGE); ++i) ::Sleep(1);
    const TimedWait flooded = WaitForNothing(400);
    const int pings = window.Pings();
    poster.stop.store(true);
    ::WaitForSingleObject(thread.get(), 5000);
    EXPECT_EQ(flooded.result, static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_GT(flooded.seconds, 0.38);
    EXPECT_LT(flooded.seconds, 1.5);
    EXPECT_GE(pings, 20);

    // An event set meanwhile ends the wait as signalled.
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    }
    tavel::UniqueHandle later(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::thread setter([&] {
        ::Sleep(100);
        ::SetEvent(later.get());
    });
    EXPECT_EQ(tavel::WaitWithMessageLoop(later.get(), 5000), static_cast<DWORD>(WAIT_OBJECT_0));
    setter.join();
}

TEST(WaitWithMessageLoop, AQuitMessageTakenOutIsPostedAgain) {
    HangGuard guard("a 50 ms wait with a quit message queued", 20000);
    tavel::UniqueHandle never(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ::PostQuitMessage(7);
    EXPECT_EQ(tavel::WaitWithMessageLoop(never.get(), 50), static_cast<DWORD>(WAIT_TIMEOUT));
    MSG msg{};
    ASSERT_TRUE(::PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
    EXPECT_EQ(msg.message, static_cast<UINT>(WM_QUIT));
    EXPECT_EQ(msg.wParam, 7u);
}

struct SendingPass {
    HWND window;
    std::atomic<int> passes{0};
    std::atomic<LRESULT> answer{0};
};

void SendToWindow(tavel::Worker&, void* context, DWORD waitResult) {
    auto* pass = static_cast<SendingPass*>(context);
    if (waitResult != WAIT_OBJECT_0 || pass->passes++ != 0) return;
    pass->answer.store(::SendMessageW(pass->window, HostWindow::kAskMessage, 0, 0));
}

// The pass is inside SendMessage to a window of the stopping thread when the
// stop comes: the stop serves it, the pass returns, and the worker ends by
// itself at once.
TEST(Worker, APassSendingToTheStoppingThreadsWindowIsAnsweredAndEndsByItself) {
    HangGuard guard("the stop of a worker whose pass sends to the stopping thread's window", 20000);
    HostWindow window;
    ASSERT_NE(window.Handle(), nullptr);
    SendingPass pass{window.Handle()};
    tavel::Worker worker;
    worker.Start(&SendToWindow, &pass);
    ASSERT_NE(worker.Thread(), nullptr);
    ::SetEvent(worker.WakeEvent());
    ASSERT_TRUE(HostWindow::WaitForSentMessage(3000));
    const auto t0 = Clock::now();
    worker.Stop();
    const double took = SecondsSince(t0);
    EXPECT_LT(took, 1.0);
    EXPECT_FALSE(worker.EndedByForce());
    EXPECT_EQ(window.Asked(), 1);
    EXPECT_EQ(pass.answer.load(), HostWindow::kAnswer);
    ASSERT_EQ(::WaitForSingleObject(worker.Thread(), 0), static_cast<DWORD>(WAIT_OBJECT_0));
    DWORD code = 1;
    EXPECT_TRUE(::GetExitCodeThread(worker.Thread(), &code));
    EXPECT_EQ(code, 0u);
    worker.Close();
}

}  // namespace
