#include "events/workers.h"

#include "events/event_codes.h"

namespace tavel {
namespace {

// A wait on a missing event fails at once; pausing keeps the notification
// thread's loop from spinning a core while it still looks at its stop flag.
constexpr DWORD kFailedWaitPauseMs = 10;
// The longest the dispatcher goes without a look at the queue and the flag.
constexpr DWORD kDispatchWaitMs = 500;

}  // namespace

void Workers::StartWorkers(const WorkerCalls& calls) noexcept {
    m_calls = calls;
    m_dispatcherThread.SetWaitMs(kDispatchWaitMs);
    // Only this process wakes the dispatcher and the timer: they wait on
    // in-process signals, so that an event code (one per tick, one per
    // refill) costs no round trip to the system's object manager.
    m_dispatcherThread.Start(&DispatchPass, this, Worker::Wake::Signal);
    m_eventCodes.SetWakeSignal(m_dispatcherThread.Signal());
    m_notifyThread.Start(&NotifyPass, this);
}

HRESULT Workers::StartTimer(LONG intervalMs) noexcept {
    m_timerThread.SetWaitMs(static_cast<DWORD>(intervalMs));
    if (m_timerThread.Started() || m_timerThread.StopRequested()) return S_OK;
    m_timerThread.Start(&TimerPass, this, Worker::Wake::Signal);
    return S_OK;
}

void Workers::StopTimer() noexcept { m_timerThread.Stop(); }

void Workers::SetNotifyWaitMs(DWORD waitMs, bool timeoutNotifies) noexcept {
    m_timeoutNotifies.store(timeoutNotifies);
    m_notifyThread.SetWaitMs(waitMs);
    // A wait that is a look wakes the wait in progress, which had no limit;
    // a wait that is a check takes over at the next notification (a wake-up
    // now would be taken for one).
    const HANDLE wake = m_notifyThread.WakeEvent();
    if (waitMs != INFINITE && timeoutNotifies && wake) ::SetEvent(wake);
}

void Workers::StopWorkers() noexcept {
    // Both see the stop before either is waited for: the dispatcher fires
    // nothing more while the notification thread is being stopped.
    m_notifyThread.RequestStop();
    m_dispatcherThread.RequestStop();
    m_notifyThread.Stop();
    m_notifyThread.Close();
    m_dispatcherThread.Stop();
    m_eventCodes.SetWakeSignal(nullptr);
    const bool forced =
        m_timerThread.EndedByForce() || m_notifyThread.EndedByForce() || m_dispatcherThread.EndedByForce();
    // A thread ended by force may have died inside the event lock (or the
    // heap's): the codes' storage is left behind rather than waited for.
    if (forced)
        m_eventCodes.Abandon();
    else
        m_eventCodes.Discard();
    m_dispatcherThread.Close();
}

void Workers::WaitTimerThreadEnd() noexcept {
    m_timerThread.WaitForEnd();
    m_timerThread.Close();
}

bool Workers::DeferDestruction(void (*destroy)(void*), void* object) noexcept {
    return m_dispatcherThread.DeferDestruction(destroy, object) || m_notifyThread.DeferDestruction(destroy, object) ||
           m_timerThread.DeferDestruction(destroy, object);
}

void Workers::DispatchPass(Worker& worker, void* context, DWORD) {
    auto* self = static_cast<Workers*>(context);
    // Codes queued while this drain runs are fired in the same drain. The
    // stop flag is looked at before every code, so a backlog at release ends
    // with the sink call in progress; what is left is dropped.
    while (!worker.StopRequested()) {
        uint32_t run = 0;
        const LONG code = self->m_eventCodes.PopEventCode(&run);
        if (code == kEventNone) break;
        self->m_calls.fire(self->m_calls.object, code, run);
        worker.LeaveIfReleased();
    }
}

void Workers::NotifyPass(Worker& worker, void* context, DWORD waitResult) {
    auto* self = static_cast<Workers*>(context);
    // The wait is finite only while the object asks for looks that no
    // notification brings (SetNotifyWaitMs): then its end is a look too.
    if (waitResult != WAIT_OBJECT_0 && waitResult != WAIT_TIMEOUT) {
        ::Sleep(kFailedWaitPauseMs);
        return;
    }
    if (waitResult == WAIT_TIMEOUT && !self->m_timeoutNotifies.load()) {
        if (self->m_calls.check) self->m_calls.check(self->m_calls.object);
    } else {
        self->m_calls.notify(self->m_calls.object);
    }
    worker.LeaveIfReleased();
}

void Workers::TimerPass(Worker& worker, void* context, DWORD waitResult) {
    auto* self = static_cast<Workers*>(context);
    if (waitResult == WAIT_OBJECT_0) return;  // the stop ended the pause
    self->m_calls.request(self->m_calls.object);
    worker.LeaveIfReleased();
}

}  // namespace tavel
