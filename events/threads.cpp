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
    WaitWithMessageLoop(thread, kWorkerStopWaitMs);
}

DWORD WaitWithMessageLoop(HANDLE handle, DWORD timeoutMs) noexcept {
    const ULONGLONG startMs = ::GetTickCount64();
    // Left for the wait: INFINITE stays so; otherwise what remains of the
    // limit, 0 once it has passed.
    auto leftMs = [&]() -> DWORD {
        if (timeoutMs == INFINITE) return INFINITE;
        const ULONGLONG elapsedMs = ::GetTickCount64() - startMs;
        return elapsedMs >= timeoutMs ? 0 : static_cast<DWORD>(timeoutMs - elapsedMs);
    };
    bool quitTaken = false;
    WPARAM quitCode = 0;
    DWORD result = WAIT_FAILED;
    for (;;) {
        const DWORD waitMs = leftMs();
        // MWMO_INPUTAVAILABLE: messages already in the queue wake the wait
        // too, not only those that arrived since the queue was last looked at.
        result = ::MsgWaitForMultipleObjectsEx(1, &handle, waitMs, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
        if (result != WAIT_OBJECT_0 + 1) break;  // signalled, timed out, or the wait failed
        // Messages that keep coming must not hold the caller beyond the limit.
        if (waitMs == 0) {
            result = ::WaitForSingleObject(handle, 0);
            break;
        }
        MSG msg;
        while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT) {
                quitTaken = true;
                quitCode = msg.wParam;
            } else {
                ::TranslateMessage(&msg);
                ::DispatchMessageW(&msg);
            }
            if (leftMs() == 0) break;
        }
    }
    if (quitTaken) ::PostQuitMessage(static_cast<int>(quitCode));
    return result;
}

void SuppressWorkerThreads(bool suppress) noexcept { g_suppressed.store(suppress); }

}  // namespace tavel
