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

// Wakes the worker and waits for it to end; true when it had to be ended by
// force. The calling thread itself (released from inside its own call) is
// neither waited for nor ended: it leaves once the release has returned.
bool StopWorker(HANDLE thread, DWORD threadId, HANDLE wakeEvent) noexcept {
    if (!thread) return false;
    if (wakeEvent) ::SetEvent(wakeEvent);
    if (threadId == ::GetCurrentThreadId()) return false;
    if (::WaitForSingleObject(thread, tavel::kWorkerStopWaitMs) != WAIT_TIMEOUT) return false;
    tavel::EndThreadByForce(thread);
    return true;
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
    bool forced = TimerEndedByForce();
    forced |= StopWorker(m_notifyThread, m_notifyThreadId, m_notifyEvent);
    CloseAndNull(m_notifyThread);
    CloseAndNull(m_notifyEvent);

    forced |= StopWorker(m_dispatcherThread, m_dispatcherThreadId, m_dispatchEvent);
    if (forced) {
        // A thread ended by force may have died inside the event lock (or the
        // heap's): the codes' storage is left behind rather than waited for.
        m_eventCodes.Abandon();
    } else {
        tavel::ScopedLock lock(m_eventLock);
        m_eventCodes.Free();  // codes still queued are dropped
    }
    CloseAndNull(m_dispatcherThread);
    CloseAndNull(m_dispatchEvent);
}

void CRIRevuvu2::WaitTimerThread() noexcept { WaitTimerThreadEnd(); }

bool CRIRevuvu2::IsOwnWorker(DWORD threadId) const noexcept {
    return (m_dispatcherThread && threadId == m_dispatcherThreadId) ||
           (m_notifyThread && threadId == m_notifyThreadId) || OnTimerThread();
}

bool CRIRevuvu2::DeferDestruction(void (*destroy)(void*), void* object) noexcept {
    const DWORD me = ::GetCurrentThreadId();
    if (IsOwnWorker(me)) {
        // The worker's call is still on this stack (a handler, or a block the
        // notification thread let go of): the worker destroys the object when
        // that call has returned, and then ends.
        m_pendingDestroy = destroy;
        m_pendingDestroyObject = object;
        m_pendingDestroyThread.store(me);
        return true;
    }
    if (m_objectLock.HeldByCurrentThread()) {
        // Inside one of our methods on a host's thread (StopPlay letting go of
        // a block that held the last reference): the method finishes on a live
        // object, and the object goes when the lock is left for the last time.
        m_objectLock.RunAfterLeave(destroy, object);
        return true;
    }
    return false;
}

void CRIRevuvu2::LeaveIfReleased() noexcept {
    if (m_pendingDestroyThread.load() != ::GetCurrentThreadId()) return;
    void (*const destroy)(void*) = m_pendingDestroy;
    void* const object = m_pendingDestroyObject;
    // The release runs here, on a thread that has left the object. It neither
    // waits for nor ends this thread, which then leaves without returning into
    // code that would touch the object.
    destroy(object);
    ::CoUninitialize();
    tavel::ExitWorkerThread(0);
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
        // Codes queued while this drain runs are fired in the same drain. The
        // stop flag is looked at before every code, so a backlog at release
        // ends with the sink call in progress; what is left is dropped.
        while (!self->m_stopThreads.load()) {
            const LONG code = self->PopEventCode();
            if (code == tavel::kEventNone) break;
            self->DispatchEventCode(code);
            self->LeaveIfReleased();
        }
    }
    ::CoUninitialize();
    return 0;
}

DWORD WINAPI CRIRevuvu2::NotifyThreadProc(void* object) {
    auto* self = static_cast<CRIRevuvu2*>(object);
    ::CoInitialize(nullptr);
    while (!self->m_stopThreads.load()) {
        // Finite only while a ring plays that signals no notification (see
        // RingPollMs): then a time-out is a look like any notification.
        const DWORD wait = ::WaitForSingleObject(self->m_notifyEvent, self->m_notifyPollMs.load());
        if (self->m_stopThreads.load()) break;
        if (wait == WAIT_OBJECT_0 || wait == WAIT_TIMEOUT) {
            self->Self()->DSNotify();
            self->LeaveIfReleased();
        } else {
            ::Sleep(kFailedWaitPauseMs);
        }
    }
    ::CoUninitialize();
    return 0;
}
