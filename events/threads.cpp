#include "events/threads.h"

#include <atomic>

namespace tavel {
namespace {
std::atomic<bool> g_suppressed{false};
std::atomic<bool> g_failEvents{false};

struct WorkerStart {
    LPTHREAD_START_ROUTINE routine;
    void* argument;
};

// The module this code lives in (the control's DLL, or a test executable
// that links the control statically).
HMODULE ThisModule() noexcept {
    HMODULE module = nullptr;
    ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         reinterpret_cast<LPCWSTR>(&ThisModule), &module);
    return module;
}

DWORD WINAPI RunWorker(void* parameter) {
    const WorkerStart start = *static_cast<WorkerStart*>(parameter);
    ::HeapFree(::GetProcessHeap(), 0, parameter);
    ExitWorkerThread(start.routine(start.argument));
}

}  // namespace

HANDLE CreateWorkerEvent() noexcept {
    if (g_failEvents.load()) return nullptr;
    return ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
}

void FailWorkerEvents(bool fail) noexcept { g_failEvents.store(fail); }

HANDLE CreateWorkerThread(LPTHREAD_START_ROUTINE routine, void* argument, DWORD* threadId) noexcept {
    if (threadId) *threadId = 0;
    if (g_suppressed.load()) return nullptr;
    auto* start = static_cast<WorkerStart*>(::HeapAlloc(::GetProcessHeap(), 0, sizeof(WorkerStart)));
    if (!start) return nullptr;
    *start = WorkerStart{routine, argument};
    // The thread's module reference, taken here so that it exists from the
    // thread's first instruction on; ExitWorkerThread gives it back.
    HMODULE pinned = nullptr;
    if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&RunWorker),
                              &pinned)) {
        ::HeapFree(::GetProcessHeap(), 0, start);
        return nullptr;
    }
    // Created suspended, so the id is stored before the thread can look for it.
    DWORD id = 0;
    HANDLE thread = ::CreateThread(nullptr, 0, &RunWorker, start, CREATE_SUSPENDED, &id);
    if (!thread) {
        ::FreeLibrary(pinned);
        ::HeapFree(::GetProcessHeap(), 0, start);
        return nullptr;
    }
    if (threadId) *threadId = id;
    ::ResumeThread(thread);
    return thread;
}

void ExitWorkerThread(DWORD exitCode) noexcept { ::FreeLibraryAndExitThread(ThisModule(), exitCode); }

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
