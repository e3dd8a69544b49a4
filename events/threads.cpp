#include "events/threads.h"

#include <atomic>

namespace tavel {
namespace {
std::atomic<bool> g_suppressed{false};
std::atomic<bool> g_failEvents{false};
}  // namespace

HANDLE CreateWorkerEvent() noexcept {
    if (g_failEvents.load()) return nullptr;
    return ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
}

void FailWorkerEvents(bool fail) noexcept { g_failEvents.store(fail); }

HANDLE CreateWorkerThread(LPTHREAD_START_ROUTINE routine, void* argument, DWORD* threadId) noexcept {
    if (threadId) *threadId = 0;
    if (g_suppressed.load()) return nullptr;
    return ::CreateThread(nullptr, 0, routine, argument, 0, threadId);
}

void EndThreadByForce(HANDLE thread) noexcept {
    ::SuspendThread(thread);
    DWORD code = 0;
    ::GetExitCodeThread(thread, &code);
    ::TerminateThread(thread, code);
    // Termination is asynchronous; the handle is signalled once it is done.
    ::WaitForSingleObject(thread, kWorkerStopWaitMs);
}

void WaitWithMessageLoop(HANDLE handle) noexcept {
    for (;;) {
        const DWORD r = ::MsgWaitForMultipleObjects(1, &handle, FALSE, INFINITE, QS_ALLINPUT);
        if (r != WAIT_OBJECT_0 + 1) return;  // signalled, or the wait itself failed
        MSG msg;
        while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            ::TranslateMessage(&msg);
            ::DispatchMessageW(&msg);
        }
    }
}

void SuppressWorkerThreads(bool suppress) noexcept { g_suppressed.store(suppress); }

}  // namespace tavel
