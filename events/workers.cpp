// The notification and dispatcher threads, and their part of the release.
#include "control/player.h"

#include <objbase.h>

#include "events/event_codes.h"
#include "events/threads.h"

namespace {

// A wait on a missing event fails at once; pausing keeps such a loop from
// spinning a core while it still looks at the stop flag and the queue.
constexpr DWORD kFailedWaitPauseMs = 10;
constexpr DWORD kDispatchWaitMs = 500;

void StopWorker(HANDLE thread, HANDLE wakeEvent) noexcept {
    if (!thread) return;
    if (wakeEvent) ::SetEvent(wakeEvent);
    if (::WaitForSingleObject(thread, tavel::kWorkerStopWaitMs) == WAIT_TIMEOUT) tavel::EndThreadByForce(thread);
}

void CloseAndNull(HANDLE& h) noexcept {
    if (h) {
        ::CloseHandle(h);
        h = nullptr;
    }
}

}  // namespace

void CRIRevuvu2::StartWorkers() noexcept {
    // Creation results are not reported: a worker that could not be created
    // simply does not run, and release skips it.
    m_dispatchEvent = tavel::CreateWorkerEvent();
    m_dispatcherThread = tavel::CreateWorkerThread(&DispatcherThreadProc, this, &m_dispatcherThreadId);
    m_notifyEvent = tavel::CreateWorkerEvent();
    m_notifyThread = tavel::CreateWorkerThread(&NotifyThreadProc, this, &m_notifyThreadId);
}

void CRIRevuvu2::StopWorkers() noexcept {
    // The producers go first (the notification thread), then the one consumer.
    StopWorker(m_notifyThread, m_notifyEvent);
    CloseAndNull(m_notifyThread);
    CloseAndNull(m_notifyEvent);

    // Released from inside one of our own event handlers: the dispatcher is
    // this very thread, so it is neither waited for nor ended; it leaves its
    // loop once the firing in progress has returned.
    const bool onDispatcher = m_dispatcherThread && ::GetCurrentThreadId() == m_dispatcherThreadId;
    if (!onDispatcher) StopWorker(m_dispatcherThread, m_dispatchEvent);
    {
        tavel::ScopedLock lock(m_eventLock);
        m_eventCodes.Free();  // codes still queued are dropped
    }
    CloseAndNull(m_dispatcherThread);
    CloseAndNull(m_dispatchEvent);
}

void CRIRevuvu2::WaitTimerThread() noexcept { WaitTimerThreadEnd(); }

bool CRIRevuvu2::DeferDestruction(void (*destroy)(void*), void* object) noexcept {
    // The last reference went inside a handler that the dispatcher is calling:
    // the firing loop still has the object on its stack. The dispatcher
    // destroys the object once the firing has returned.
    if (!m_dispatcherThread || ::GetCurrentThreadId() != m_dispatcherThreadId) return false;
    m_pendingDestroy = destroy;
    m_pendingDestroyObject = object;
    return true;
}

HRESULT CRIRevuvu2::DispatchEventCode(LONG code) noexcept {
    switch (code) {
        case tavel::kEventTimer: return Fire_OnTimer();
        case tavel::kEventRequest: return Fire_OnRequest();
        case tavel::kEventEndData: return Fire_OnEndData();
        case tavel::kEventStopPlay: return Fire_OnStopPlay();
        default: return S_FALSE;
    }
}

DWORD WINAPI CRIRevuvu2::DispatcherThreadProc(void* object) {
    auto* self = static_cast<CRIRevuvu2*>(object);
    ::CoInitialize(nullptr);
    while (!self->m_stopThreads.load()) {
        const DWORD wait = ::WaitForSingleObject(self->m_dispatchEvent, kDispatchWaitMs);
        if (wait == WAIT_FAILED) ::Sleep(kFailedWaitPauseMs);
        if (self->m_stopThreads.load()) break;
        // Codes queued while this drain runs are fired in the same drain.
        for (LONG code = self->PopEventCode(); code != tavel::kEventNone; code = self->PopEventCode()) {
            self->DispatchEventCode(code);
            if (self->m_pendingDestroy) {
                // Our handler dropped the last reference. Keep this module
                // loaded until the thread has left its code: once the object
                // is gone nothing else holds it.
                HMODULE module = nullptr;
                ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                     reinterpret_cast<LPCWSTR>(&DispatcherThreadProc), &module);
                self->m_pendingDestroy(self->m_pendingDestroyObject);
                ::CoUninitialize();
                if (module) ::FreeLibraryAndExitThread(module, 0);
                return 0;
            }
        }
    }
    ::CoUninitialize();
    return 0;
}

DWORD WINAPI CRIRevuvu2::NotifyThreadProc(void* object) {
    auto* self = static_cast<CRIRevuvu2*>(object);
    ::CoInitialize(nullptr);
    while (!self->m_stopThreads.load()) {
        const DWORD wait = ::WaitForSingleObject(self->m_notifyEvent, INFINITE);
        if (self->m_stopThreads.load()) break;
        if (wait == WAIT_OBJECT_0)
            self->Self()->DSNotify();
        else
            ::Sleep(kFailedWaitPauseMs);
    }
    ::CoUninitialize();
    return 0;
}
