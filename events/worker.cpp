#include "events/worker.h"

#include <objbase.h>

#include "com/trace.h"
#include "events/threads.h"

namespace tavel {

void Worker::Start(Pass pass, void* context, Wake wake) noexcept {
    if (m_started) return;
    m_started = true;
    m_pass = pass;
    m_context = context;
    m_wakesBySignal = wake == Wake::Signal;
    if (!m_wakesBySignal) m_wakeEvent.reset(CreateWorkerEvent());
    // The id is stored before the thread runs, so OnThread holds from its
    // first instruction on.
    m_thread.reset(CreateWorkerThread(&Run, this, &m_threadId));
}

DWORD WINAPI Worker::Run(void* parameter) {
    auto* self = static_cast<Worker*>(parameter);
    ::CoInitialize(nullptr);
    while (!self->StopRequested()) {
        const DWORD waitMs = self->m_waitMs.load();
        const HANDLE wake = self->m_wakeEvent.get();
        const DWORD wait = self->m_wakesBySignal ? self->m_wakeSignal.Wait(waitMs)
                           : wake               ? ::WaitForSingleObject(wake, waitMs)
                                                : WAIT_FAILED;
        if (self->StopRequested()) break;
        self->m_pass(*self, self->m_context, wait);
    }
    ::CoUninitialize();
    return 0;
}

void Worker::Stop() noexcept {
    RequestStop();
    if (!m_thread) return;
    WakeUp();
    if (OnThread()) return;
    // The caller is a host's thread (or a worker the release was deferred
    // to): a handler on this worker may be waiting for it to serve a message
    // sent to one of its windows, so it serves them while it waits.
    if (WaitWithMessageLoop(m_thread.get(), kWorkerStopWaitMs) != WAIT_TIMEOUT) return;
    TAVEL_TRACE(TraceChannel::Workers,
                "worker thread %lu did not end within %lu ms of being asked (a handler or a tick that does not "
                "return): ended by force",
                static_cast<unsigned long>(m_threadId), static_cast<unsigned long>(kWorkerStopWaitMs));
    EndThreadByForce(m_thread.get());
    m_endedByForce = true;
}

void Worker::WakeUp() noexcept {
    if (m_wakesBySignal)
        m_wakeSignal.Set();
    else if (m_wakeEvent)
        ::SetEvent(m_wakeEvent.get());
}

void Worker::WaitForEnd() noexcept {
    if (m_thread && !OnThread()) WaitWithMessageLoop(m_thread.get(), INFINITE);
}

void Worker::Close() noexcept {
    m_thread.reset();
    m_threadId = 0;
    m_wakeEvent.reset();
}

bool Worker::OnThread() const noexcept { return m_threadId != 0 && m_threadId == ::GetCurrentThreadId(); }

bool Worker::DeferDestruction(void (*destroy)(void*), void* object) noexcept {
    if (!OnThread()) return false;
    m_pendingDestroy = destroy;
    m_pendingDestroyObject = object;
    return true;
}

void Worker::LeaveIfReleased() noexcept {
    if (!m_pendingDestroy || !OnThread()) return;
    void (*const destroy)(void*) = m_pendingDestroy;
    void* const object = m_pendingDestroyObject;
    // The object may own this worker: nothing of *this is touched after it
    // is destroyed. The release neither waits for nor ends this thread.
    destroy(object);
    ::CoUninitialize();
    ExitWorkerThread(0);
}

}  // namespace tavel
